// The PROM, FPGA and configuration-file codes (prom.h).
#include "prom.h"

#include "dma/kiv_dma.h"
#include "prom/kiv_fpga.h"
#include "regs/kiv_set.h"

namespace kiv::ioctl {

namespace {

// kiv_buf and buf_args fields, by offset in the staged record.
constexpr kiv_u32 kBufValue = 0;
constexpr kiv_u32 kBufDesc = 8;
constexpr kiv_u32 kArgsAddr = 0;
constexpr kiv_u32 kArgsIndex = 8;
constexpr kiv_u32 kArgsSize = 12;
constexpr kiv_u32 kSizedData = 4; // kiv_sized_buffer: u32 size, then the bytes
constexpr kiv_u32 kSizedMax = sizeof(kiv_sized_buffer) - kSizedData;

static_assert(KIV_OFFSETOF(kiv_buf, desc) == kBufDesc && KIV_OFFSETOF(buf_args, index) == kArgsIndex &&
              KIV_OFFSETOF(buf_args, size) == kArgsSize &&
              KIV_OFFSETOF(kiv_sized_buffer, data) == kSizedData);

kiv_u32 min3(kiv_u32 a, kiv_u32 b, kiv_u32 c)
{
    const kiv_u32 m = a < b ? a : b;
    return m < c ? m : c;
}

// What the caller's input bytes can fill of a field: cut to the field, to
// the input size and to what the stage holds.
kiv_u32 input_bytes(const Request &r, kiv_u32 field) { return min3(r.in_size, r.arg.capacity(), field); }

kiv_u8 *user_addr(kiv_u64 a) { return reinterpret_cast<kiv_u8 *>((kiv_uptr)a); }

// A stored path: the old one goes entirely, the new one is cut to the field.
void store_path(Request &r, kiv_bitpath &path)
{
    kiv_memset(path, 0, sizeof path);
    kiv_memcpy(path, r.arg.bytes(), input_bytes(r, sizeof path));
}

void answer_block(Request &r, const void *src, kiv_u32 field)
{
    *r.bytes_returned = r.arg.put(0, src, r.out_size < field ? r.out_size : field);
    r.writeback = false;
}

bool ioctl_debug(const Kiv_Dev *dev) { return kiv::dbg_enabled(dev, 4, KIV_DBG_IOCTL); }

// A configuration load clocks the FPGA through DMACFG, interrupt
// configuration included, and leaves the board unconfigured until it
// ends: a transfer of any channel would never see its interrupt. Loads are
// refused while any engine may hold a buffer.
bool board_transfers(Request &r)
{
    kiv_start_critical_src(r.dev, kTagProgramFlash);
    const bool busy = kiv::dma::board_engine_may_hold(r.dev);
    kiv_end_critical_src(r.dev, kTagProgramFlash);
    if (busy)
        KIV_LOG(r.dev, 2, KIV_DBG_IOCTL, "FPGA load: a transfer runs on the board\n");
    return busy;
}

} // namespace

int ks_flash(Request &r)
{
    using namespace kiv::reg;
    const kiv_u32 addr = r.arg.rd(kBufDesc, 4);
    (void)kiv_get(r.dev, KIV_FLASHROM_ADDR);
    kiv_set(r.dev, KIV_FLASHROM_DATA, r.arg.rd(kBufValue, 4));
    (void)kiv_get(r.dev, KIV_FLASHROM_ADDR);
    kiv_set(r.dev, KIV_FLASHROM_ADDR, addr | flashrom_addr::kWriteStrobe);
    return 0;
}

int kg_flash(Request &r)
{
    using namespace kiv::reg;
    (void)kiv_get(r.dev, KIV_FLASHROM_ADDR);
    kiv_set(r.dev, KIV_FLASHROM_ADDR, r.arg.rd(kBufDesc, 4));
    (void)kiv_get(r.dev, KIV_FLASHROM_ADDR);
    r.arg.wr64(kBufValue, kiv_get(r.dev, KIV_FLASHROM_DATA));
    return 0;
}

// DMACFG also holds the remote index and the interrupt configuration.
int ks_prog(Request &r)
{
    kiv_start_critical_src(r.dev, kTagProg);
    kiv_set(r.dev, kiv::reg::DMACFG, r.scalar);
    kiv_end_critical_src(r.dev, kTagProg);
    return 0;
}

int kg_prog(Request &r)
{
    r.scalar = kiv_get(r.dev, kiv::reg::DMACFG);
    return 0;
}

int ks_xilinx_readback(Request &r)
{
    kiv::store_relaxed(r.dev->m_read_back_xilinx, (kiv_u8)r.scalar);
    return 0;
}

int kg_xilinx_readback(Request &r)
{
    r.scalar = kiv::load_relaxed(r.dev->m_read_back_xilinx);
    return 0;
}

int ks_prog_xilinx(Request &r)
{
    if (board_transfers(r))
        return -16;
    if (r.in_size < kSizedData || r.arg.capacity() < kSizedData)
        return 0;
    const kiv_u32 held = min3(r.in_size, r.arg.capacity(), sizeof(kiv_sized_buffer)) - kSizedData;
    const kiv_u32 n = min3(r.arg.rd(0, 4), held, kSizedMax);
    kivdrv_program_flash(r.dev, r.arg.bytes() + kSizedData, (int)n,
                         kiv::load_relaxed(r.dev->m_read_back_xilinx));
    return 0;
}

int ks_program_flash(Request &r)
{
    if (board_transfers(r))
        return -16;
    const kiv_u64 addr = r.arg.rd64(kArgsAddr);
    const kiv_u32 size = r.arg.rd(kArgsSize, 4);
    if (ioctl_debug(r.dev))
        kiv_printk("program_flash: index %d addr %llx size %x data %p\n",
                   (int)r.arg.rd(kArgsIndex, 4), (unsigned long long)addr, size,
                   (const void *)user_addr(addr));
    const int result = kiv_program_flash(r.dev, user_addr(addr), (int)size, 0);
    r.arg.wr(kArgsIndex, 4, (kiv_u32)result);
    if (ioctl_debug(r.dev))
        kiv_printk("program_flash: returns index %d \n", result);
    return 0;
}

int ks_program_mezzanine(Request &r)
{
    const kiv_u64 addr = r.arg.rd64(kArgsAddr);
    const kiv_u32 size = r.arg.rd(kArgsSize, 4);
    const int channel = (int)r.arg.rd(kArgsIndex, 4);
    if (ioctl_debug(r.dev))
        kiv_printk("program_mezzanine: addr %llx size %x data %p channel %d\n",
                   (unsigned long long)addr, size, (const void *)user_addr(addr), channel);
    const int result = kiv_program_mezzanine(r.dev, user_addr(addr), (int)size, channel);
    r.arg.wr(kArgsIndex, 4, (kiv_u32)result);
    return 0;
}

int ks_bitpath(Request &r)
{
    store_path(r, kiv::chan0(r.dev)->m_Bitpath);
    return 0;
}

int kg_bitpath(Request &r)
{
    answer_block(r, kiv::chan0(r.dev)->m_Bitpath, sizeof(kiv_bitpath));
    return 0;
}

int ks_mezz_bitpath(Request &r)
{
    store_path(r, kiv::chan0(r.dev)->m_MezzBitpath);
    return 0;
}

int kg_mezz_bitpath(Request &r)
{
    answer_block(r, kiv::chan0(r.dev)->m_MezzBitpath, sizeof(kiv_bitpath));
    return 0;
}

// The descriptor changes only whole: a copy that fails leaves it as it was.
int ks_mezz_id(Request &r)
{
    KivMezzDescriptor d;
    if (kiv_copy_from_user(&d, user_addr(r.arg.rd64(kBufValue)), sizeof d) != 0)
        return -14;
    kiv_memcpy(&kiv::chan0(r.dev)->mezz, &d, sizeof d);
    return 0;
}

int kg_mezz_id(Request &r)
{
    KivMezzDescriptor d;
    kiv_memcpy(&d, &kiv::chan0(r.dev)->mezz, sizeof d);
    if (kiv_copy_to_user(user_addr(r.arg.rd64(kBufValue)), &d, sizeof d) != 0)
        return -14;
    return 0;
}

int ks_dependent(Request &r)
{
    kiv_memcpy(r.dev->m_Dependent, r.arg.bytes(), input_bytes(r, sizeof r.dev->m_Dependent));
    return 0;
}

int kg_dependent(Request &r)
{
    answer_block(r, r.dev->m_Dependent, sizeof r.dev->m_Dependent);
    return 0;
}

} // namespace kiv::ioctl
