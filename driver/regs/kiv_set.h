// Register access by descriptor, the interrupt-configuration byte and the
// transfer direction. C++-only: the OS layer reaches registers through
// kiv_get_register and the control codes, never directly.
#ifndef KIV_SET_H
#define KIV_SET_H

#include "Kiv_Dev.h"
#include "base/kiv_internal.h"
#include "kiv_io.h"
#include "kiv_regs.h"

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
// The interrupt entry's pair: the DMA interrupt enable of the mask only.
void kiv_intr_entry_disable(Kiv_Dev *dev);
void kiv_intr_entry_enable(Kiv_Dev *dev);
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

// ---- the rare parts of fixed-descriptor accesses (see kiv::reg::set) ----
// The channel's DMA block in the first window, worked out once per record.
void kiv_reg_bind_block(Kiv_Dev *dev);
// The level-4 register messages: 0 before a write, 1 before a read, 2 after
// a read (with its value).
void kiv_reg_log(Kiv_Dev *dev, int which, kiv_u32 desc, kiv_u32 value);
// The trace words of an access to a register marked for tracing.
void kiv_reg_trace(Kiv_Dev *dev, int write, kiv_u32 desc, kiv_u32 value);
// Channel 0's interrupt-configuration copy, from any channel.
void kiv_reg_note_intcfg(Kiv_Dev *dev, kiv_u8 cfg, int write);

} // extern "C"

// ---- fixed descriptors ---------------------------------------------------------
//
// Descriptors the core names in its own code are decoded at compile time:
// kiv::reg::get<D>(dev) and set<D>(dev, v) act exactly as kiv_get/kiv_set
// (same bus accesses, trace words and messages) but leave at run time only
// the window test, the read-back setting and the trace and message
// switches. Anything they cannot reach takes the general path, which
// also answers for every descriptor a user program sends.

namespace kiv::reg {

// An event source's enable in bits 5-6 of the interrupt-configuration byte
// rides in the board's mask as well: the mask routines, and with them every
// ring start, rewrite bits 5-7 from the mask and would otherwise switch an
// armed source off. The caller writes the byte itself; critical section held.
//
// Bits a running transfer's setup put in the mask are held by its channel
// (m_DmaIntHeld) and go again when that transfer ends. An explicit change
// here (a program's code, a handler's disarm) takes them over: from then on
// they are no transfer's to take out.

// Calls fn on every channel record of the board.
template <class Fn> inline void for_board_channels(Kiv_Dev *c0, Fn fn)
{
    const int n = c0->m_chancnt < KIV_MAX_CHANNELS ? c0->m_chancnt : KIV_MAX_CHANNELS;
    for (int i = 0; i < n; ++i)
        if (c0->chan_p[i])
            fn(c0->chan_p[i]);
    if (n <= 0)
        fn(c0);
}

inline void keep_in_mask(Kiv_Dev *dev, kiv_u8 bits, bool on)
{
    Kiv_Dev *c0 = kiv::chan0(dev);
    const kiv_u8 m = kiv::load_relaxed(c0->m_DmaIntMask);
    kiv::store_relaxed(c0->m_DmaIntMask, (kiv_u8)(on ? m | bits : m & ~bits));
    for_board_channels(c0, [bits](Kiv_Dev *ch) { ch->m_DmaIntHeld &= (kiv_u8)~bits; });
}

// A transfer's setup wants bits on until the transfer ends. Bits the mask
// already has from anything but a transfer stay that owner's.
inline void hold_in_mask(Kiv_Dev *dev, kiv_u8 bits)
{
    Kiv_Dev *c0 = kiv::chan0(dev);
    const kiv_u8 m = kiv::load_relaxed(c0->m_DmaIntMask);
    kiv_u8 held = 0;
    for_board_channels(c0, [&held](Kiv_Dev *ch) { held |= ch->m_DmaIntHeld; });
    const kiv_u8 mine = (kiv_u8)(bits & (~m | held));
    dev->m_DmaIntHeld |= mine;
    kiv::store_relaxed(c0->m_DmaIntMask, (kiv_u8)(m | bits));
}

// A control code's request for the remote interrupt. A board without one
// gets the DMA enable alone: there bit 6 would arm the count, which stays
// the program's and the outputs' to arm. Critical section held.
inline void request_remote_interrupt(Kiv_Dev *dev)
{
    if (kiv::board_has_remote_intr(dev->devid))
        kiv_enable_remote_interrupt(dev);
    else
        kiv_enable_dma_interrupt(dev);
}

// The channel's transfer ended: the bits it held and no other channel's
// transfer holds leave the mask. Returns them; the caller switches them off
// on the board. Critical section held.
[[nodiscard]] inline kiv_u8 release_held(Kiv_Dev *dev)
{
    kiv_u8 bits = dev->m_DmaIntHeld;
    if (!bits)
        return 0;
    dev->m_DmaIntHeld = 0;
    Kiv_Dev *c0 = kiv::chan0(dev);
    for_board_channels(c0, [&bits](Kiv_Dev *ch) { bits &= (kiv_u8)~ch->m_DmaIntHeld; });
    const kiv_u8 m = kiv::load_relaxed(c0->m_DmaIntMask);
    kiv::store_relaxed(c0->m_DmaIntMask, (kiv_u8)(m & ~bits));
    return bits;
}

// m_DmaBlockAt: set once the record's block offset is known.
constexpr kiv_u32 kBlockBound = 0x80000000u;
constexpr int kTraceLevelRegs = 0x1; // m_TraceLevel: register accesses

template <kiv_u32 D> struct Fixed {
    static constexpr kiv_u32 kSize = size_of(D);
    static constexpr kiv_u32 kOffset = offset_of(D);
    static constexpr bool kBlock = type_of(D) == (kiv_u32)Type::dma_block;
    // Where the interrupt-configuration byte sits in the value, if anywhere.
    static constexpr int kIntcfgShift = (D == DMACFG || D == DMACFG16) ? 8
                                        : D == KIV_DMA_INTCFG         ? 0
                                                                      : -1;
    static_assert(class_of(D) == (kiv_u32)Class::window, "first-window descriptors only");
    static_assert(type_of(D) == (kiv_u32)Type::direct || type_of(D) == (kiv_u32)Type::direct_alt ||
                      kBlock,
                  "direct or DMA-block descriptors only");
    static_assert(kSize == 1 || kSize == 2 || kSize == 4, "a bus width");
    // Block offsets step by 32, so alignment is the offset's own.
    static_assert(kOffset % kSize == 0, "naturally aligned");

    // The register's address, or null when the general path must decide.
    [[gnu::always_inline]] static inline kiv_u8 *address(const Kiv_Dev *dev)
    {
        kiv_u8 *base = dev->m_MemBase;
        if (!base)
            return nullptr;
        kiv_u32 at = kOffset;
        if constexpr (kBlock) {
            const kiv_u32 block = dev->m_DmaBlockAt;
            if (!(block & kBlockBound))
                return nullptr;
            at = (block + kOffset) & kOffsetMask;
        }
        if (dev->m_MemSize < (unsigned long)at + kSize)
            return nullptr;
        return base + at;
    }

    [[gnu::always_inline]] static inline void note_intcfg(Kiv_Dev *dev, kiv_u32 v, bool write)
    {
        if constexpr (kIntcfgShift >= 0) {
            const kiv_u8 cfg = (kiv_u8)(v >> kIntcfgShift);
            if (dev->m_DmaChannel == 0 && !(write && dbg_enabled(dev, 3, KIV_DBG_INTCFG)))
                store_relaxed(dev->m_DmaIntCfg, cfg);
            else
                kiv_reg_note_intcfg(dev, cfg, write ? 1 : 0);
        }
    }
};

// The access itself at the address Fixed<D>::address gave.
template <kiv_u32 D> [[gnu::always_inline]] inline void set_at(Kiv_Dev *dev, kiv_u8 *a, kiv_u32 v)
{
    using F = Fixed<D>;
    if (dbg_enabled(dev, 4, KIV_DBG_REGS)) [[unlikely]]
        kiv_reg_log(dev, 0, D, v);
    if constexpr (F::kSize == 1)
        kiv::io::wr8((kiv_u8)v, a);
    else if constexpr (F::kSize == 2)
        kiv::io::wr16((kiv_u16)v, a);
    else
        kiv::io::wr32(v, a);
    if (load_relaxed(dev->m_reg_readback))
        (void)kiv::io::rd8(dev->m_MemBase);
    F::note_intcfg(dev, v, true);
    if (load_relaxed(dev->m_TraceLevel) & kTraceLevelRegs) [[unlikely]]
        kiv_reg_trace(dev, 1, D, v);
}

template <kiv_u32 D> [[gnu::always_inline]] inline kiv_u32 get_at(Kiv_Dev *dev, const kiv_u8 *a)
{
    using F = Fixed<D>;
    if (dbg_enabled(dev, 4, KIV_DBG_REGS)) [[unlikely]]
        kiv_reg_log(dev, 1, D, 0);
    kiv_u32 v;
    if constexpr (F::kSize == 1)
        v = kiv::io::rd8(a);
    else if constexpr (F::kSize == 2)
        v = kiv::io::rd16(a);
    else
        v = kiv::io::rd32(a);
    F::note_intcfg(dev, v, false);
    if (dbg_enabled(dev, 4, KIV_DBG_REGS)) [[unlikely]]
        kiv_reg_log(dev, 2, D, v);
    if (load_relaxed(dev->m_TraceLevel) & kTraceLevelRegs) [[unlikely]]
        kiv_reg_trace(dev, 0, D, v);
    return v;
}

template <kiv_u32 D> [[gnu::always_inline]] inline void set(Kiv_Dev *dev, kiv_u32 v)
{
    kiv_u8 *a = Fixed<D>::address(dev);
    if (!a) [[unlikely]] {
        kiv_set(dev, D, v);
        return;
    }
    set_at<D>(dev, a, v);
}

template <kiv_u32 D> [[gnu::always_inline]] inline kiv_u32 get(Kiv_Dev *dev)
{
    const kiv_u8 *a = Fixed<D>::address(dev);
    if (!a) [[unlikely]]
        return kiv_get(dev, D);
    return get_at<D>(dev, a);
}

// A write and the read that checks it, the address worked out once.
template <kiv_u32 D> [[gnu::always_inline]] inline kiv_u32 set_and_get(Kiv_Dev *dev, kiv_u32 v)
{
    kiv_u8 *a = Fixed<D>::address(dev);
    if (!a) [[unlikely]] {
        kiv_set(dev, D, v);
        return kiv_get(dev, D);
    }
    set_at<D>(dev, a, v);
    return get_at<D>(dev, a);
}

} // namespace kiv::reg

#endif // KIV_SET_H
