// Ring buffer codes. Every code that reaches a buffer record outside the
// board critical section counts itself a ring user first, so the buffer
// table cannot be replaced under it; the reports that only read a record
// read it inside the section instead.
#include "ring.h"

#include "dma/kiv_alloc.h"
#include "dma/kiv_dma.h"
#include "dma/kiv_sg_list.h"
#include "regs/kiv_set.h"

using kiv::load_relaxed;
using kiv::store_relaxed;

namespace kiv::ioctl {
namespace {

constexpr int kTagReport = 55; // reading a buffer record for a report
constexpr kiv_u32 kEntryBytes = sizeof(KivPCISg);
constexpr kiv_u32 kQueryLead = 0xFFFFFFFFu;
constexpr kiv_u32 kMaxTableSize = 0x7FFFFFFF;
constexpr char kListTag[] = "log_list";

// buf_args as it lies in the stage.
struct BufArgs {
    kiv_u64 addr;
    kiv_u32 index;
    kiv_u32 size;
    kiv_u32 writeflag;
};

BufArgs buf_args(const Request &r)
{
    return BufArgs{r.arg.rd64(0), r.arg.rd(8, 4), r.arg.rd(12, 4), r.arg.rd(16, 4)};
}

void *user_ptr(kiv_u64 addr) { return reinterpret_cast<void *>((kiv_uptr)addr); }

// A buffer number names a record of the table. The caller is a ring user
// or holds the section, so the table stays what it was tested against.
bool valid_buffer(const Kiv_Dev *dev, kiv_u32 n)
{
    return dev->m_Rbufs && dev->m_MaxRbufs > 0 && n < (kiv_u32)dev->m_MaxRbufs;
}

// A buffer number of the ring (below m_Numbufs) that names a record.
bool ring_buffer(const Kiv_Dev *dev, kiv_u32 n)
{
    return n < load_relaxed(dev->m_Numbufs) && valid_buffer(dev, n);
}

// No answer and nothing in the stage for the caller.
int answer_nothing(Request &r)
{
    *r.bytes_returned = 0;
    r.writeback = false;
    return 0;
}

int map(Request &r, const BufArgs &a)
{
    return kiv_map_buffer(r.dev, (int)a.index, user_ptr(a.addr), a.size, a.writeflag, r.irp);
}

using ListSetter = int (*)(Kiv_Dev *dev, kiv_u32 bufnum, const void *list, kiv_u32 entries);

int set_physical(Kiv_Dev *dev, kiv_u32 bufnum, const void *list, kiv_u32 entries)
{
    return kiv_set_sglist(dev, bufnum, static_cast<const KivPCISg *>(list), entries);
}

int set_logical(Kiv_Dev *dev, kiv_u32 bufnum, const void *list, kiv_u32 entries)
{
    return kiv_SetLogSgList(dev, (int)bufnum, static_cast<const KivLogSeg *>(list), entries);
}

// The list codes: the caller's entries, bounded by what the buffer's list
// can hold before anything is allocated, copied in and handed on.
int set_list(Request &r, ListSetter set)
{
    Kiv_Dev *dev = r.dev;
    const BufArgs a = buf_args(r);
    kiv::RingUse use(dev, kiv::RingUse::change);
    if (use.refused() || !valid_buffer(dev, a.index))
        return -22;
    const kiv_u32 capacity = load_relaxed(dev->m_Rbufs[a.index].m_SglistSize) / kEntryBytes;
    const kiv_u32 n = a.size < capacity ? a.size : capacity;
    if (n == 0)
        return set(dev, a.index, nullptr, 0);
    const unsigned long bytes = (unsigned long)n * kEntryBytes;
    void *list = kiv_get_kernel_mem(bytes, kListTag);
    if (!list)
        return -12;
    int rc = -14;
    if (kiv_copy_from_user(list, user_ptr(a.addr), bytes) == 0)
        rc = set(dev, a.index, list, n);
    else
        KIV_LOG(dev, 2, KIV_DBG_IOCTL, "sglist: copy from user failed\n");
    kiv_free_kernel_mem(list, bytes, kListTag);
    return rc;
}

} // namespace

// ---- ring size and buffer table ----------------------------------------------------------

int ks_numbufs(Request &r)
{
    Kiv_Dev *dev = r.dev;
    const kiv_u32 n = r.scalar;
    KIV_LOG(dev, 4, KIV_DBG_BUFFERS, "Setting numbufs to %d\n", (int)n);
    kiv_start_critical_src(dev, kTagNumbufs);
    if (dev->m_MaxRbufs < 0 || n > (kiv_u32)dev->m_MaxRbufs) {
        kiv_end_critical_src(dev, kTagNumbufs);
        return -22;
    }
    // The engine holds a buffer: its completion would count into the reset
    // ring (done ahead of anything loaded or queued). A one-buffer transfer,
    // a clear or a free holds the ring between its sections: set afresh
    // under it, a transfer is cut after its data came, and a clear's ring
    // sized while its owner still holds it.
    if (kiv::dma::engine_may_hold(dev) || load_relaxed(dev->m_RingHolds) != 0) {
        kiv_end_critical_src(dev, kTagNumbufs);
        KIV_LOG(dev, 2, KIV_DBG_BUFFERS, "numbufs: the engine is busy on this channel\n");
        return -22;
    }
    store_relaxed(dev->m_Freerun, 0u);
    dev->m_timeout = 0;
    store_relaxed(dev->m_Abort, 0u);
    store_relaxed(dev->m_Numbufs, n);
    store_relaxed(dev->m_ReportedNumbufs, n);
    dev->m_hadcnt = 0;
    dev->m_ContState = 0;
    store_relaxed(dev->m_WaitIrp, 0u);
    kiv_SetVars(dev, 0);
    // A wait on the old ring waits for nothing any more.
    (void)kiv_wakeup_dma(dev);
    kiv_end_critical_src(dev, kTagNumbufs);
    return 0;
}

// Replacing the table releases the records it drops: the owner's to do,
// decided where the resize decides.
int ks_max_buffers(Request &r)
{
    if (r.scalar > kMaxTableSize)
        return -22;
    return kiv_set_max_rbufs_as_caller(r.dev, (int)r.scalar);
}

int kg_max_buffers(Request &r)
{
    kiv_start_critical_src(r.dev, kTagReport);
    r.scalar = (kiv_u32)r.dev->m_MaxRbufs;
    kiv_end_critical_src(r.dev, kTagReport);
    return 0;
}

int ks_drv_buffer(Request &r)
{
    // The query is anyone's; a switch is the owner's.
    const bool query = r.scalar == kiv::buf::kModeQuery;
    kiv::RingUse use(r.dev, query ? kiv::RingUse::reading : kiv::RingUse::change);
    if (use.refused())
        return -22;
    const int old = kiv_set_kernel_buffers(r.dev, (int)r.scalar);
    if (old < 0)
        return old;
    r.scalar = (kiv_u32)old;
    return 0;
}

int ks_drv_buffer_lead(Request &r)
{
    if (r.scalar == kQueryLead)
        r.scalar = (kiv_u32)load_relaxed(r.dev->m_write_buffer_lead);
    else
        store_relaxed(r.dev->m_write_buffer_lead, (unsigned long)r.scalar);
    return 0;
}

// ---- mapping and release ---------------------------------------------------------------------

// Address 0 cuts the transfer, address and size map, an address alone
// points the whole buffer at one bus address.
int ks_buf(Request &r)
{
    Kiv_Dev *dev = r.dev;
    const BufArgs a = buf_args(r);
    kiv::RingUse use(dev, kiv::RingUse::change);
    if (use.refused() || !valid_buffer(dev, a.index))
        return -22;
    if (a.addr == 0) {
        const int rc = kiv_resize_sglist(dev, a.index, a.size, (int)a.writeflag);
        return rc > 0 ? -22 : rc;
    }
    if (a.size != 0)
        return map(r, a);
    return kiv_set_ringbuf_physical_addr(dev, a.index, a.addr);
}

int ks_buf_mmap(Request &r)
{
    Kiv_Dev *dev = r.dev;
    const BufArgs a = buf_args(r);
    KIV_LOG(dev, 4, KIV_DBG_IOCTL, "BUF_MMAP ADDR:buf %d addr %x size %x writeflag\t%d\n",
            (int)a.index, (unsigned)a.addr, (unsigned)a.size, (int)a.writeflag);
    kiv::RingUse use(dev, kiv::RingUse::change);
    if (use.refused() || !valid_buffer(dev, a.index))
        return -22;
    return map(r, a);
}

// The engine is stopped before the buffer goes; only the owner may stop it.
// The ring stays stopped, as after KS_STOPBUF 0: the buffer may be one it
// had queued, and only its owner knows whether the ring goes on.
int ks_freebuf(Request &r)
{
    Kiv_Dev *dev = r.dev;
    const kiv_u32 n = r.scalar;
    kiv::RingUse use(dev, kiv::RingUse::change);
    if (use.refused() || !valid_buffer(dev, n))
        return -22;
    kiv::dma::RingHold hold(dev); // no start loads the buffer before it goes
    kiv_start_critical_src(dev, kTagFreebuf);
    if (!kiv_may_change_dma(dev)) {
        kiv_end_critical_src(dev, kTagFreebuf);
        KIV_LOG(dev, 2, KIV_DBG_IOCTL, "Freebuf: the channel's DMA belongs to %d\n",
                (int)load_relaxed(dev->dma_pid));
        return -22;
    }
    hold.take();
    KIV_LOG(dev, 4, KIV_DBG_IOCTL, "Freebuf calling abort %x %x %x %x\n", dev->m_Done,
            dev->m_Loaded, dev->m_Todo, kiv_get(dev, kiv::dma::KIV_SG_CUR_ADDR));
    (void)kiv_abortdma_as(dev, kiv::dma::AbortBy::caller);
    // The transfer is ended: its waiter returns.
    (void)kiv_wakeup_dma(dev);
    kiv_end_critical_src(dev, kTagFreebuf);
    kiv_abort_dma_sleep();
    return kiv_unmap_buffer(dev, n);
}

int ks_clear_dmaid(Request &r)
{
    return kiv_clear_dma(r.dev);
}

int ks_setbuf(Request &r)
{
    if (kiv_set_current_buffer_idle(r.dev, r.scalar) != 0) {
        KIV_LOG(r.dev, 2, KIV_DBG_BUFFERS, "setbuf: the engine is busy on this channel\n");
        return -22;
    }
    return 0;
}

// ---- buffer reports ------------------------------------------------------------------------

// Read where the interrupt path counts: a program that sees a buffer done
// then finds its data in place and the interrupt that counted it served
// (the next buffer handed to the engine).
int kg_bufdone(Request &r)
{
    kiv_start_critical_src(r.dev, kTagReport);
    const bufcnt_t done = r.dev->m_Done;
    kiv_end_critical_src(r.dev, kTagReport);
    r.arg.wr(0, 4, done);
    r.writeback = false;
    return 0;
}

// The transfer size changes with the mapping, under the buffer-mapping mutex.
int kg_xfersize(Request &r)
{
    kiv::RingUse use(r.dev);
    if (ring_buffer(r.dev, r.scalar)) {
        kiv_map_buffer_mutex_lock();
        r.scalar = r.dev->m_Rbufs[r.scalar].m_XferSize;
        kiv_map_buffer_mutex_unlock();
    }
    return 0;
}

int kg_lines_xferred(Request &r)
{
    kiv_start_critical_src(r.dev, kTagReport);
    r.scalar = ring_buffer(r.dev, r.scalar) ? r.dev->m_Rbufs[r.scalar].m_LinesXferred : 0;
    kiv_end_critical_src(r.dev, kTagReport);
    return 0;
}

// The end time of the slot a buffer count falls in, with the done count.
int kg_tmstamp(Request &r)
{
    Kiv_Dev *dev = r.dev;
    const kiv_u32 count = r.arg.rd(0, 4);
    kiv_start_critical_src(dev, kTagReport);
    const kiv_u32 n = dev->m_Numbufs;
    const kiv_u32 slot = n ? count % n : 0;
    const bool ok = n != 0 && valid_buffer(dev, slot);
    kiv_timespec_t end{};
    if (ok)
        end = dev->m_Rbufs[slot].m_end_timeval;
    const kiv_u32 done = dev->m_Done;
    kiv_end_critical_src(dev, kTagReport);
    if (!ok)
        return answer_nothing(r);
    r.arg.wr(0, 4, done);
    r.arg.wr(4, 4, end.tv_sec);
    r.arg.wr(8, 4, end.tv_nsec);
    return 0;
}

// ---- scatter-gather lists -----------------------------------------------------------------

int kg_sginfo(Request &r)
{
    Kiv_Dev *dev = r.dev;
    const kiv_u32 buffer = r.arg.rd(0, 4);
    const kiv_u32 item = r.arg.rd(8, 4);
    kiv_u64 v = 0;
    kiv::RingUse use(dev);
    if (valid_buffer(dev, buffer)) {
        v = kiv_get_sginfo(dev, buffer, item);
        // Where the driver keeps the list is nobody's business outside it.
        if (item == kiv::sg::kInfoFirstSgPage || item == kiv::sg::kInfoChunkTable)
            v = 0;
    }
    r.arg.wr64(0, v);
    return 0;
}

// The chunk table of the buffer the last KG_SGINFO named.
int kg_sgtodo(Request &r)
{
    Kiv_Dev *dev = r.dev;
    kiv::RingUse use(dev);
    const kiv_u32 b = load_relaxed(dev->m_CurInfo);
    if (!valid_buffer(dev, b))
        return answer_nothing(r);
    const rbuf *rb = &dev->m_Rbufs[b];
    kiv_u32 copied = 0;
    kiv_map_buffer_mutex_lock();
    if (rb->m_nChunks != 0 && rb->SgChunksList) {
        const kiv_u64 bytes = (kiv_u64)rb->m_nChunks * kEntryBytes;
        const kiv_u32 want = bytes < r.out_size ? (kiv_u32)bytes : r.out_size;
        copied = r.arg.put(0, rb->SgChunksList, want);
    }
    kiv_map_buffer_mutex_unlock();
    *r.bytes_returned = copied;
    r.writeback = false;
    return 0;
}

int kg_sglist(Request &r)
{
    Kiv_Dev *dev = r.dev;
    const BufArgs a = buf_args(r);
    kiv::RingUse use(dev);
    if (!valid_buffer(dev, a.index) || load_relaxed(dev->m_Rbufs[a.index].m_SglistSize) == 0) {
        KIV_LOG(dev, 2, KIV_DBG_IOCTL, "zero sglist in get\n");
        return answer_nothing(r);
    }
    return kiv_read_sg_list(dev, a.index, user_ptr(a.addr), a.size);
}

int ks_sglist(Request &r)
{
    return set_list(r, set_logical);
}

int ks_sglist_phys(Request &r)
{
    return set_list(r, set_physical);
}

int ks_mergeparms(Request &r)
{
    Kiv_Dev *dev = r.dev;
    kiv_merge_args &m = dev->m_MergeParms;
    store_relaxed(m.line_size, r.arg.rd(0, 4));
    store_relaxed(m.line_span, (kiv_s32)r.arg.rd(4, 4));
    store_relaxed(m.line_offset, r.arg.rd(8, 4));
    store_relaxed(m.line_count, r.arg.rd(12, 4));
    KIV_LOG(dev, 4, KIV_DBG_IOCTL, "MERGE size %x span %x off %x count %x\n", m.line_size,
            (unsigned)m.line_span, m.line_offset, m.line_count);
    return 0;
}

} // namespace kiv::ioctl
