// Register access by descriptor, the interrupt-configuration byte and the
// transfer direction. C++-only: the OS layer reaches registers through
// kiv_get_register and the control codes, never directly.
#ifndef KIV_SET_H
#define KIV_SET_H

#include "Kiv_Dev.h"

extern "C" {

// ---- descriptors (kiv_regs.h holds the encoding) ----
void kiv_set(Kiv_Dev *dev, kiv_u32 desc, kiv_u32 value);
kiv_u32 kiv_get(Kiv_Dev *dev, kiv_u32 desc);
// The workers behind kiv_set/kiv_get; remote and indirect steps recurse
// through them (at most three levels deep).
void kiv_set_recursive(Kiv_Dev *dev, kiv_u32 desc, kiv_u32 value);

// Read-modify-write; each returns the value written. No lock: callers that
// share the register with the interrupt path hold the board critical section.
kiv_u32 kiv_and(Kiv_Dev *dev, kiv_u32 desc, kiv_u32 value);
kiv_u32 kiv_or(Kiv_Dev *dev, kiv_u32 desc, kiv_u32 value);
kiv_u32 kiv_clear(Kiv_Dev *dev, kiv_u32 desc, kiv_u32 value);
// One read, then two writes, inside the board critical section.
void kiv_reg_bit_setclear(Kiv_Dev *dev, kiv_u32 desc, kiv_u32 mask);
void kiv_reg_bit_clearset(Kiv_Dev *dev, kiv_u32 desc, kiv_u32 mask);

// Indirect register pair with status waits. *width: null or 0 = ask the
// board (0 gets the width stored back); 1-3 = that many bytes; else 4.
kiv_u32 kiv_set_indirect_2(Kiv_Dev *dev, kiv_u32 addr, kiv_u32 value, kiv_u32 *width);
kiv_u32 kiv_get_indirect_2(Kiv_Dev *dev, kiv_u32 addr, kiv_u32 *width);

// Register tracing. May allocate: never inside the critical section.
void kiv_reg_set_trace_mask(Kiv_Dev *dev, kiv_u32 desc);
int kiv_reg_tracable(Kiv_Dev *dev, kiv_u32 desc);
void kiv_time_reg_access(Kiv_Dev *dev);
void get_and_clear_reg_stats(kiv_u32 *sets, kiv_u32 *gets);

// ---- interrupt configuration (channel 0's copy) ----
void kiv_update_intcfg(Kiv_Dev *dev);
void kiv_refresh_intcfg(Kiv_Dev *dev);
void kiv_set_intcfg(Kiv_Dev *dev, kiv_u32 cfg);
kiv_u32 kiv_get_intcfg(Kiv_Dev *dev);
void kiv_set_intcfg_bits(Kiv_Dev *dev, kiv_u32 mask);
void kiv_clear_intcfg_bits(Kiv_Dev *dev, kiv_u32 mask);
void kiv_enable_interrupts(Kiv_Dev *dev);
void kiv_disable_interrupts(Kiv_Dev *dev);
kiv_u32 kiv_get_rfifo(Kiv_Dev *dev);
void kiv_set_rfifo(Kiv_Dev *dev, int value);
void kiv_set_interrupt_mask(Kiv_Dev *dev, kiv_u32 mask);
kiv_u32 kiv_get_interrupt_mask(Kiv_Dev *dev);
void kiv_enable_remote_interrupt(Kiv_Dev *dev);
void kiv_disable_remote_interrupt(Kiv_Dev *dev);
void kiv_enable_dma_interrupt(Kiv_Dev *dev);
void kiv_disable_dma_interrupt(Kiv_Dev *dev);

// ruk boards and 0x16: explicit transfer direction (clears m_AutoDir).
void kivdrv_set_direction(Kiv_Dev *dev, int direction);

} // extern "C"

#endif // KIV_SET_H
