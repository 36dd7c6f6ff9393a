// FPGA configuration loads: the main FPGA's serial configuration port in
// DMACFG and the mezzanine FPGAs' configuration FIFO behind the remote
// window. The control codes are the only callers; every routine runs in the
// caller's process context and may sleep.
#ifndef KIV_FPGA_H
#define KIV_FPGA_H

#include "base/kiv_internal.h"
#include "regs/kiv_regs.h"

namespace kiv::fpga {

// ---- main FPGA: the configuration port, DMACFG bits 16-21 ------------------

constexpr kiv_u32 kPortOffset = 0xC4;         // DMACFG in the first window
constexpr kiv_u32 kPortClock0 = 0x000E0000u;  // bits 17-19 with data bit 0
constexpr kiv_u32 kPortClock1 = 0x000F0000u;  // bits 17-19 with data bit 1
constexpr kiv_u32 kPortProgram = 0x00000000u; // bits 16-19 low: start over
constexpr kiv_u32 kPortRelease = 0x000C0000u; // bits 18-19 high: configure
constexpr kiv_u32 kPortFinish = kPortClock1;  // idle clocks until DONE
constexpr kiv_u32 kPortDone = 0x00100000u;    // DONE, read
constexpr kiv_u32 kPortInit = 0x00200000u;    // INIT, read

// Bounds of the start and end handshakes, counted in port reads or writes.
constexpr kiv_u32 kDoneLowReads = 10000002;
constexpr kiv_u32 kInitHighReads = 1000002;
constexpr kiv_u32 kFinishWrites = 34;

// Work buffer of both loads: the file goes through it one block at a time.
constexpr kiv_u32 kBlockBytes = 4096;

// Load results, as the control codes report them in buf_args.index.
constexpr int kLoaded = 0;
constexpr int kFailed = 1;
constexpr int kNoWorkBuffer = 12;

// ---- mezzanine FPGA: remote registers ----------------------------------------

constexpr kiv_u32 MEZZ_FPGA_DATA = reg::remote(0x40);    // configuration FIFO, a byte per write
constexpr kiv_u32 MEZZ_FPGA_CONTROL = reg::remote(0x41); // PROG_L, data phase, id 17 strobe
constexpr kiv_u32 MEZZ_FPGA_STATUS = reg::remote(0x42);  // INIT, DONE, FIFO fill
constexpr kiv_u32 MEZZ_AUX_CONTROL = reg::remote(0x44);  // ids 23 and 31

namespace mezz {
constexpr kiv_u32 kFifoBytes = 15;
constexpr kiv_u32 kFillShift = 4; // status bits 4-7: bytes in the FIFO
constexpr kiv_u32 kFillMask = 0x0F;
constexpr kiv_u32 kDataPhase = 0x70;
constexpr kiv_u32 kDataPhaseChan0Clear = 0x10;
constexpr kiv_u32 kDataPhaseChan0Set = 0x60;
constexpr kiv_u32 kStrobe17 = 0x80;
// Status reads in a row that found the FIFO full before a block gives up.
constexpr kiv_u32 kFullPolls = 10000;
} // namespace mezz

// Progress lines print above a debug level; failures unless it is negative.
inline bool above(const Kiv_Dev *dev, int level) { return load_relaxed(dev->m_DebugLevel) > level; }
inline bool quiet(const Kiv_Dev *dev) { return load_relaxed(dev->m_DebugLevel) < 0; }

// A load's work buffer under the load's tag; null when none could be had
// (the message printed). Shared by the two loads only: not exported.
#pragma GCC visibility push(hidden)
kiv_u8 *take_work_buffer(Kiv_Dev *dev, const char *tag);
void drop_work_buffer(kiv_u8 *work, const char *tag);
#pragma GCC visibility pop

} // namespace kiv::fpga

namespace kiv::tag {
// Each remote access of a mezzanine load; no other code uses it.
constexpr int kMezzanineLoad = 56;
} // namespace kiv::tag

extern "C" {

// Clocks count bytes (kernel memory) into the main FPGA's configuration port,
// most significant bit first; with readback set each write is read back.
void kivdrv_program_flash(Kiv_Dev *dev, const kiv_u8 *bytes, int count, int readback);
// One direct port write; setget reads the port back after it.
void kiv_setget_prog(Kiv_Dev *dev, kiv_u32 value);
void kiv_set_prog(Kiv_Dev *dev, kiv_u32 value);
void kiv_prog_write(Kiv_Dev *dev, kiv_u32 value);
kiv_u32 kiv_prog_read(Kiv_Dev *dev);

// Loads the main FPGA from size bytes at a user address: 0 loaded, 1 failed,
// 12 no work buffer. No DMA may run on the board meanwhile: the port shares
// DMACFG with the remote index and the interrupt configuration.
int kiv_program_flash(Kiv_Dev *dev, const kiv_u8 *user, int size, int do_sleep);
int kiv_program_flash_start(Kiv_Dev *dev);
void kiv_program_flash_chunk(Kiv_Dev *dev, const kiv_u8 *bytes, int count, int do_sleep);
int kiv_program_flash_end(Kiv_Dev *dev);

// Loads the FPGA of the mezzanine that channel 0's descriptor names: 0, 1
// or 12 as above. channel picks the status bits and, for some ids, the
// control bits.
int kiv_program_mezzanine(Kiv_Dev *dev, const kiv_u8 *user, int size, int channel);
// One block into the FIFO: 0 all sent, 1 DONE rose, -1 INIT dropped or the
// FIFO stayed full.
int kiv_program_mezzanine_chunk(Kiv_Dev *dev, const kiv_u8 *bytes, int count, kiv_u32 init_mask,
                                kiv_u32 done_mask);
int kiv_mezzload_lock_regs(Kiv_Dev *dev, int on);

} // extern "C"

#endif // KIV_FPGA_H
