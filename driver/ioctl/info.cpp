// Debug, trace, version and board information codes. Blocks are copied
// into the stage, cut to the output size and to what the stage holds.
#include "info.h"

#include "dma/kiv_alloc.h"
#include "dma/kiv_dma.h"
#include "regs/kiv_set.h"

namespace kiv::ioctl {

namespace {

constexpr int kTagTimeType = 21;

constexpr kiv_u32 kDebugAllButLockAndRegs = 0xFFDBFF00; // KIV_DBG_LOCK, KIV_DBG_REGS out
constexpr kiv_u32 kLevelMask = 0xFF;
constexpr kiv_u32 kRefStampMark = 0x1025;
constexpr kiv_u32 kRefStampLevel = 2;
constexpr kiv_u32 kNoMem = (kiv_u32)-12;

constexpr kiv_u32 kVersionBytes = 128;
const char kBuildSuffix[] = " 64 bit";

// PCI configuration space as every board has it: 256 bytes of 32-bit words.
constexpr kiv_u32 kConfigSpaceBytes = 0x100;
constexpr kiv_u32 kPciDataBytes = sizeof(((Kiv_Dev *)nullptr)->m_PciData);

// buf_args of KG_TRACE_RANGE.
constexpr kiv_u32 kArgsAddr = 0;
constexpr kiv_u32 kArgsIndex = 8;
constexpr kiv_u32 kArgsSize = 12;

kiv_u32 min_u32(kiv_u32 a, kiv_u32 b) { return a < b ? a : b; }

// What a block may fill: the output size, cut to the stage.
kiv_u32 block_room(const Request &r) { return min_u32(r.out_size, r.arg.capacity()); }

// The block's length becomes bytes returned; no scalar follows it.
int answer_block(Request &r, kiv_u32 bytes)
{
    *r.bytes_returned = bytes;
    r.writeback = false;
    return 0;
}

bool config_offset_ok(kiv_u32 off) { return off < kConfigSpaceBytes && off % 4 == 0; }

} // namespace

int ks_debug(Request &r)
{
    const kiv_u32 level = r.scalar & 0xFFFF;
    kiv::store_relaxed(r.dev->m_DebugLevel, (int)level);
    kiv_set_debug_mask(r.dev, level, kDebugAllButLockAndRegs);
    kiv::store_relaxed(r.dev->m_TraceLevel, (int)(r.scalar >> 16));
    return 0;
}

int ks_debug_mask(Request &r)
{
    kiv_set_debug_mask(r.dev, r.scalar & kLevelMask, r.scalar & ~kLevelMask);
    return 0;
}

int kg_debug_mask(Request &r)
{
    r.scalar = kiv_get_debug_mask(r.dev, r.scalar & kLevelMask);
    return 0;
}

int kg_tracebuf(Request &r)
{
    return answer_block(r, kiv_trace_snapshot(r.dev, r.arg.bytes(), block_room(r)));
}

int ks_reftmstamp(Request &r)
{
    KivTrace(r.dev, kRefStampMark);
    KivTrace(r.dev, r.scalar);
    KivTraceTimeStamp(r.dev, nullptr, kRefStampLevel);
    return 0;
}

// May allocate: outside the critical section.
int ks_reg_trace(Request &r)
{
    kiv_reg_set_trace_mask(r.dev, r.scalar);
    return 0;
}

// The resize keeps the old ring when a new one cannot be had.
int ks_tracebuf_size(Request &r)
{
    (void)kiv_set_tracebuf_size(r.dev, r.scalar);
    return 0;
}

int kg_trace_range(Request &r)
{
    void *user = (void *)(kiv_uptr)r.arg.rd64(kArgsAddr);
    (void)kiv_get_tracebuf(r.dev, user, r.arg.rd(kArgsIndex, 4), r.arg.rd(kArgsSize, 4) / 4);
    return 0;
}

int ks_clear_tracebuf(Request &r)
{
    kiv_clear_tracebuf(r.dev);
    return 0;
}

int kg_reftime(Request &r)
{
    kiv_timespec_t ts;
    kiv_get_hres_time(r.dev, &ts);
    r.arg.wr(kivbuf::kValue, 4, ts.tv_sec);
    r.arg.wr(kivbuf::kValue + 4, 4, ts.tv_nsec);
    return 0;
}

int ks_timetype(Request &r)
{
    kiv_start_critical_src(r.dev, kTagTimeType);
    r.dev->m_timetype = r.scalar;
    kiv_end_critical_src(r.dev, kTagTimeType);
    return 0;
}

int ks_dump_sglist(Request &r)
{
    if (r.dev->m_Rbufs && r.dev->m_MaxRbufs > 0)
        dump_rbuf("Dump Rbufs[0]: ", &r.dev->m_Rbufs[0]);
    return 0;
}

int ks_dump_cache(Request &)
{
    dump_cache_values();
    return 0;
}

int kg_kernel_alloc(Request &r)
{
    r.scalar = (kiv_u32)kiv_get_kernel_alloc(r.scalar);
    return 0;
}

int kg_nomem(Request &r)
{
    r.scalar = kNoMem;
    return 0;
}

int kg_version(Request &r)
{
    return answer_block(r, r.arg.put(0, kiv_library_version, min_u32(block_room(r), kVersionBytes)));
}

// The build id, then " 64 bit" and a NUL as far as they fit in the bytes
// copied.
int kg_buildid(Request &r)
{
    const kiv_u32 n = r.arg.put(0, kiv_build_id, min_u32(block_room(r), kVersionBytes));
    kiv_u32 text = 0;
    while (text < kVersionBytes && kiv_build_id[text])
        ++text;
    for (kiv_u32 i = 0; i < sizeof(kBuildSuffix) && text + i < n; ++i)
        r.arg.wr(text + i, 1, (kiv_u8)kBuildSuffix[i]);
    return answer_block(r, n);
}

// The count is the call's result; 0 echoes.
int kg_maxchan(Request &r)
{
    const int n = kiv_channels_from_type((int)r.dev->devid);
    if (kiv::load_relaxed(r.dev->m_DebugLevel) >= 0)
        kiv_printk("NCHANNELS %d\n", n);
    return n;
}

int kg_driver_type(Request &r)
{
    r.scalar = kiv::load_relaxed(r.dev->m_DriverType);
    KIV_LOG(r.dev, 5, KIV_DBG_IOCTL, "get dtype %x\n", r.scalar);
    return 0;
}

int ks_driver_type(Request &r)
{
    KIV_LOG(r.dev, 5, KIV_DBG_IOCTL, "set dtype %x\n", r.scalar);
    kiv::store_relaxed(r.dev->m_DriverType, r.scalar);
    return 0;
}

// At most the record's first bytes arrive; the channel count it gives is
// not passed on.
int kg_dma_info(Request &r)
{
    const kiv_u32 room = block_room(r);
    (void)kiv_dma_chan_info(r.dev, r.arg.bytes(), room);
    return answer_block(r, min_u32(room, (kiv_u32)sizeof(kiv_dma_info)));
}

// An offset past the configuration space or between words is refused
// before any access.
int kg_config(Request &r)
{
    const kiv_u32 off = r.arg.rd(kivbuf::kDesc, 4);
    if (!config_offset_ok(off))
        return -22;
    r.arg.wr64(kivbuf::kValue, kiv_pci_read_config(r.dev->os.m_pci_dev, off));
    return 0;
}

int ks_config(Request &r)
{
    const kiv_u32 off = r.arg.rd(kivbuf::kDesc, 4);
    if (!config_offset_ok(off))
        return -22;
    kiv_pci_write_config(r.dev->os.m_pci_dev, off, r.arg.rd(kivbuf::kValue, 4));
    return 0;
}

// Bytes of the saved configuration header from an offset; the count is cut
// to the header's end without an addition that could wrap.
int kg_config_copy(Request &r)
{
    const kiv_u32 count = r.arg.rd(kivbuf::kValue, 4);
    const kiv_u32 off = r.arg.rd(kivbuf::kDesc, 4);
    KIV_LOG(r.dev, 4, KIV_DBG_IOCTL, "getting config %d bytes off %d", (int)count, (int)off);
    if (off >= kPciDataBytes)
        return answer_block(r, 0);
    const auto *data = reinterpret_cast<const kiv_u8 *>(r.dev->m_PciData);
    const kiv_u32 n = min_u32(min_u32(count, kPciDataBytes - off), block_room(r));
    return answer_block(r, r.arg.put(0, data + off, n));
}

int ks_resetcount(Request &r)
{
    kiv::store_relaxed(r.dev->m_timeout, 0u);
    kiv::store_relaxed(r.dev->m_Overflow, 0u);
    return 0;
}

int ks_inctimeout(Request &r)
{
    kiv::fetch_add_relaxed(r.dev->m_timeout, 1u);
    return 0;
}

} // namespace kiv::ioctl
