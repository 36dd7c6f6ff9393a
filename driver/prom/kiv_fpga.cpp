// The prom/ folder owns what configures a board: loading configuration files
// into the main FPGA and into mezzanine FPGAs, the configuration PROM's flash
// families, and PROM detection and information blocks. Everything here runs
// in process context, may sleep, and is reached through the control codes or
// exported routines; nothing here runs in the interrupt path.
//
// This file: the main FPGA's configuration port and its load.
#include "kiv_fpga.h"

#include "regs/kiv_io.h"
#include "regs/kiv_set.h"

using namespace kiv::fpga;

namespace {

// The eight port words that clock a byte out, most significant bit first.
struct PortLut {
    kiv_u32 w[256][8];
};

constexpr PortLut make_lut()
{
    PortLut t{};
    for (kiv_u32 b = 0; b < 256; ++b)
        for (kiv_u32 j = 0; j < 8; ++j)
            t.w[b][j] = (b >> (7 - j)) & 1 ? kPortClock1 : kPortClock0;
    return t;
}

// Built by the compiler: no load can ever see a partly filled table, and
// loads on several boards share it without a lock.
constexpr PortLut kiv_xilinx_lut = make_lut();

static_assert(kiv_xilinx_lut.w[0xA5][0] == kPortClock1 && kiv_xilinx_lut.w[0xA5][1] == kPortClock0 &&
              kiv_xilinx_lut.w[0xA5][7] == kPortClock1 && kiv_xilinx_lut.w[0][0] == kPortClock0);

constexpr const char *kFlashTag = "program_flash";

bool progress(const Kiv_Dev *dev) { return above(dev, 1); }

// The port register, or null when the first window does not reach it.
volatile void *port(const Kiv_Dev *dev)
{
    if (!dev->m_MemBase || dev->m_MemSize < kPortOffset + sizeof(kiv_u32))
        return nullptr;
    return dev->m_MemBase + kPortOffset;
}

bool done(kiv_u32 cfg) { return (cfg & kPortDone) != 0; }
bool init(kiv_u32 cfg) { return (cfg & kPortInit) != 0; }

} // namespace

kiv_u8 *kiv::fpga::take_work_buffer(Kiv_Dev *dev, const char *tag)
{
    auto *work = static_cast<kiv_u8 *>(kiv_get_kernel_mem(kBlockBytes, tag));
    if (!work && !quiet(dev))
        kiv_printk("Unable to allocate %d bytes for work buffer in program_flash\n", (int)kBlockBytes);
    return work;
}

void kiv::fpga::drop_work_buffer(kiv_u8 *work, const char *tag)
{
    kiv_free_kernel_mem(work, kBlockBytes, tag);
}

extern "C" void kiv_set_prog(Kiv_Dev *dev, kiv_u32 value)
{
    if (volatile void *p = port(dev))
        kiv::io::wr32(value, p);
}

extern "C" void kiv_setget_prog(Kiv_Dev *dev, kiv_u32 value)
{
    if (volatile void *p = port(dev)) {
        kiv::io::wr32(value, p);
        (void)kiv::io::rd32(p);
    }
}

extern "C" void kiv_prog_write(Kiv_Dev *dev, kiv_u32 value) { kiv_set(dev, kiv::reg::DMACFG, value); }

extern "C" kiv_u32 kiv_prog_read(Kiv_Dev *dev) { return kiv_get(dev, kiv::reg::DMACFG); }

// The serialiser's writes bypass kiv_set: eight per byte, and the register
// trace would cost more than the load.
extern "C" void kivdrv_program_flash(Kiv_Dev *dev, const kiv_u8 *bytes, int count, int readback)
{
    volatile void *p = port(dev);
    if (!p || !bytes || count <= 0)
        return;
    for (int i = 0; i < count; ++i) {
        const kiv_u32 *words = kiv_xilinx_lut.w[bytes[i]];
        for (int j = 0; j < 8; ++j) {
            kiv::io::wr32(words[j], p);
            if (readback)
                (void)kiv::io::rd32(p);
        }
    }
}

extern "C" int kiv_program_flash_start(Kiv_Dev *dev)
{
    kiv_set(dev, kiv::reg::DMACFG, kPortProgram);
    if (progress(dev))
        kiv_printk("\nkiv_program_flash_start: waiting for DONE low\n");
    kiv_u32 high = 0;
    while (high < kDoneLowReads && done(kiv_get(dev, kiv::reg::DMACFG)))
        ++high;
    if (progress(dev))
        kiv_printk("loop %d\n", (int)high);
    if (high == kDoneLowReads)
        return kFailed;

    kiv_set(dev, kiv::reg::DMACFG, kPortRelease);
    if (progress(dev))
        kiv_printk("waiting for INIT high\n");
    kiv_u32 low = 0;
    while (low < kInitHighReads && !init(kiv_get(dev, kiv::reg::DMACFG)))
        ++low;
    if (progress(dev))
        kiv_printk("loop %d\n", (int)low);
    return low == kInitHighReads ? kFailed : kLoaded;
}

extern "C" void kiv_program_flash_chunk(Kiv_Dev *dev, const kiv_u8 *bytes, int count, int do_sleep)
{
    kivdrv_program_flash(dev, bytes, count, kiv::load_relaxed(dev->m_read_back_xilinx));
    if (do_sleep)
        kiv_delay(0);
}

extern "C" int kiv_program_flash_end(Kiv_Dev *dev)
{
    if (progress(dev))
        kiv_printk("kiv_program_flash_end: waiting for DONE high\n");
    if (done(kiv_get(dev, kiv::reg::DMACFG)))
        return kLoaded;
    for (kiv_u32 n = 1;; ++n) {
        kiv_set(dev, kiv::reg::DMACFG, kPortFinish);
        if (n == kFinishWrites)
            break;
        if (done(kiv_get(dev, kiv::reg::DMACFG)))
            return kLoaded;
    }
    if (progress(dev)) {
        kiv_printk("kiv_program_flash_end: prog_read %x DONE %x\n", kiv_get(dev, kiv::reg::DMACFG),
                   kPortDone);
        kiv_printk("> %d writes without done - fail\n", 32);
    }
    return kFailed;
}

// The file comes from user memory a block at a time. A block the user copy
// cannot fetch ends the load: clocking what the work buffer held instead
// would feed the FPGA a corrupt stream.
extern "C" int kiv_program_flash(Kiv_Dev *dev, const kiv_u8 *user, int size, int do_sleep)
{
    if (progress(dev))
        kiv_printk("kiv_program_flash %p (%d bytes) sleep = %d\n", (const void *)user, size,
                   do_sleep);
    kiv_u8 *work = take_work_buffer(dev, kFlashTag);
    if (!work)
        return kNoWorkBuffer;
    if (kiv_program_flash_start(dev) != kLoaded) {
        drop_work_buffer(work, kFlashTag);
        return kFailed;
    }
    const kiv_u32 total = size > 0 ? (kiv_u32)size : 0;
    int result = kLoaded;
    for (kiv_u32 off = 0; off < total; off += kBlockBytes) {
        const kiv_u32 n = total - off < kBlockBytes ? total - off : kBlockBytes;
        if (kiv_copy_from_user(work, user + off, n) != 0) {
            result = kFailed;
            break;
        }
        kiv_program_flash_chunk(dev, work, (int)n, do_sleep);
    }
    if (result == kLoaded)
        result = kiv_program_flash_end(dev);
    kiv_delay(10);
    drop_work_buffer(work, kFlashTag);
    return result;
}
