// Module start and stop: the device table, one record per DMA channel, the
// per-board resources owned by channel 0, and the buffer-table resize.
#include "dma/kiv_alloc.h"
#include "dma/kiv_dma.h"
#include "base/kiv_internal.h"
#include "regs/kiv_set.h"
#include "family/fyn.h"

namespace {

int kiv_nr_boards;
int kiv_num_minor_ids;
Kiv_Dev **kiv_devices;

const char kDevicesTag[] = "kiv_devices";
const char kRecordTag[] = "devices[i]";
const char kRbufsTag[] = "m_Rbufs";
const char kSerialTag[] = "m_serial";
const char kRegTraceTag[] = "reg_trace_mask";
constexpr unsigned long kRegTraceBytes = 256;
constexpr kiv_u32 kDefaultTimeoutMs = 5000;
constexpr kiv_u32 kDefaultIndRegBase = 0x60;
constexpr kiv_u32 kDefaultTraceWords = 1024;


unsigned long devices_bytes(int minors) { return (unsigned long)minors * sizeof(Kiv_Dev *); }

// Nothing of the OS layer's and no range table: the state the table was
// made in. Most records of a large table never held a buffer, and clearing
// one costs the buffer-mapping mutex and three OS calls.
bool holds_nothing(const rbuf &rb)
{
    const KivMemMapping &m = rb.os.map;
    return !rb.AllocatedSgList && !rb.os.m_MemP && !m.page_addresses && !m.vma && !m.os_sglist &&
           !m.pci_dev && !m.page_list_ptrs && !m.sg_list_ptrs && !m.chunks && !m.npages &&
           !m.sg_pages_allocated && !m.nalloc_chunks && !m.sglist_count && !m.is_mapped &&
           !m.is_dma_mapped && !m.own_pages && !m.user_mem;
}

// Resize the buffer table. `locked`: swap inside the board critical
// section, as a running channel needs; start and stop have no interrupt
// that could reach the record and no channel-0 link yet (or any more).
int resize_rbufs(Kiv_Dev *dev, int newmax, bool locked, bool as_caller = false)
{
    if (newmax < 0)
        newmax = 0;
    KIV_LOG(dev, 4, KIV_DBG_BUFFERS, " ==> set_max_rbufs newmax = %d\n", newmax);
    const kiv_u64 bytes = (kiv_u64)newmax * sizeof(rbuf);
    if (bytes > (kiv_u64)(unsigned long)-1)
        return -12;
    rbuf *fresh = nullptr;
    if (newmax > 0) {
        KIV_LOG(dev, 4, KIV_DBG_BUFFERS, "Set Max rbufs: Calling vmalloc for %d rbufs %d bytes\n",
                newmax, (int)bytes);
        fresh = static_cast<rbuf *>(kiv_vmalloc((unsigned long)bytes, kRbufsTag));
        if (!fresh)
            return -12;
        kiv_memset(fresh, 0, (unsigned long)bytes);
    }

    if (locked)
        kiv_start_critical_src(dev, kiv::tag::kRbufResize);
    // Read where the table is replaced: a resize that ran meanwhile has
    // freed the table seen before the section.
    rbuf *old = dev->m_Rbufs;
    const int oldmax = dev->m_MaxRbufs;
    const int keep = oldmax < newmax ? oldmax : newmax;
    if (locked) {
        // The table is the channel's DMA owner's to replace.
        if (as_caller && !kiv::dma_caller_may_change(dev)) {
            kiv_end_critical_src(dev, kiv::tag::kRbufResize);
            if (fresh)
                kiv_vfree(fresh, (unsigned long)bytes, kRbufsTag);
            KIV_LOG(dev, 2, KIV_DBG_BUFFERS, "set_max_rbufs: the channel's DMA belongs to %d\n",
                    (int)kiv::load_relaxed(dev->dma_pid));
            return -22;
        }
        // Nothing may hold a record of the old table: not the engine, not
        // another thread working on a buffer.
        if (kiv_ring_busy(dev)) {
            kiv_end_critical_src(dev, kiv::tag::kRbufResize);
            if (fresh)
                kiv_vfree(fresh, (unsigned long)bytes, kRbufsTag);
            KIV_LOG(dev, 2, KIV_DBG_BUFFERS, "set_max_rbufs: the ring is in use\n");
            return -22;
        }
        // A start waiting for the board's count queued buffers of the old
        // table: it ends here, and a wait on it with it.
        if (kiv::dma::start_waits(dev)) {
            kiv_drop_turn(dev);
            (void)kiv_wakeup_dma(dev);
        }
    }
    if (keep > 0)
        kiv_memcpy(fresh, old, (unsigned long)keep * sizeof(rbuf));
    // The loader's buffer moves with the table, or is forgotten with it.
    if (dev->m_CurSg)
        dev->m_CurSg = dev->m_CurSg >= old && dev->m_CurSg < old + keep
                           ? fresh + (dev->m_CurSg - old)
                           : nullptr;
    dev->m_Rbufs = fresh;
    dev->m_MaxRbufs = newmax;
    // Both are read outside the section, lock-free.
    if (kiv::load_relaxed(dev->m_Numbufs) > (kiv_u32)newmax) {
        kiv::store_relaxed(dev->m_Numbufs, (kiv_u32)newmax);
        kiv::store_relaxed(dev->m_ReportedNumbufs, (kiv_u32)newmax);
    }
    if (locked)
        kiv_end_critical_src(dev, kiv::tag::kRbufResize);

    for (int i = newmax; i < oldmax; ++i)
        if (!holds_nothing(old[i]))
            kiv_clear_rbuf(dev, &old[i]);
    if (old)
        kiv_vfree(old, (unsigned long)oldmax * sizeof(rbuf), kRbufsTag);
    KIV_LOG(dev, 4, KIV_DBG_BUFFERS, "<== set_max_rbufs\n");
    return 0;
}

int open_wait_handles(Kiv_Dev *dev)
{
    if (kiv_open_wait_handle(&dev->os.serial_wait) || kiv_open_wait_handle(&dev->os.wait) ||
        kiv_open_wait_handle(&dev->os.reglock_wait))
        return -12;
    for (KivWaitHandle &h : dev->os.event_wait)
        if (kiv_open_wait_handle(&h))
            return -12;
    return 0;
}

void close_wait_handle(KivWaitHandle &h)
{
    if (h)
        kiv_close_wait_handle(&h);
    h = nullptr;
}

void close_wait_handles(Kiv_Dev *dev)
{
    close_wait_handle(dev->os.serial_wait);
    close_wait_handle(dev->os.wait);
    close_wait_handle(dev->os.reglock_wait);
    for (KivWaitHandle &h : dev->os.event_wait)
        close_wait_handle(h);
}

void set_channel_defaults(Kiv_Dev *dev)
{
    const kiv_u32 traits = kiv::board_row(dev->devid).traits;

    kiv_SetVars(dev, 0);
    dev->m_Numbufs = 1;
    dev->m_ReportedNumbufs = 1;
    dev->m_TraceIdx = 2;
    dev->m_TraceEntrys = 0;
    dev->m_UseBurstEn = 1;
    dev->m_TimeoutGoodBits = 32;
    dev->m_reg_readback = 1;
    dev->m_IndRegBase = kDefaultIndRegBase;
    dev->mezz.id = KIV_MEZZ_NONE;
    const kiv_u32 flush = (traits & kiv::board::kNoFlushNoActions) ? 0 : 1;
    dev->m_FirstFlush = flush;
    dev->m_DoFlush = flush;
    const kiv_u32 action = (traits & kiv::board::kNoFlushNoActions) ? 0 : 2;
    dev->m_StartAction = action;
    dev->m_EndAction = action;
    dev->m_AutoDir = (traits & kiv::board::kNoAutoDir) ? 0 : 1;
    const kiv_u32 timeout = (traits & kiv::board::kCameraTimeout) ? kDefaultTimeoutMs : 0;
    dev->m_ReadTimeout = timeout;
    dev->m_WriteTimeout = timeout;

    dev->m_Curbuf = 0;
    dev->m_CurSg = nullptr;
    dev->m_Freerun = 0;
    dev->m_Abort = 0;
    dev->m_WaitIrp = 0;
    dev->m_Ints = 0;
    dev->m_timeout = 0;
    dev->m_hadcnt = 0;
    dev->m_Overflow = 0;
    dev->m_DmaIntMask = 0;
    dev->m_DoStartDma = 0;
    dev->m_DoEndDma = 0;
    dev->m_DoReadStart = 0;
    dev->m_DoReadEnd = 0;
    dev->m_DoWriteStart = 0;
    dev->m_DoWriteEnd = 0;
    dev->m_TimeoutAction = 0;
    dev->m_MultiDone = 0;
    dev->m_MergeParms.line_size = 0;
}

// Defaults and family. 0, -1 for a board id without family (the record
// stays, undriven), -12 when the serial record cannot be had.
int kiv_initialize_vars(Kiv_Dev *dev)
{
    KIV_LOG(dev, 4, KIV_DBG_INIT, "Initialize vars for channel %d\n", (int)dev->m_DmaChannel);
    if (kiv_init_board_functions(dev, (int)dev->devid) == -1) {
        KIV_LOG(dev, 2, KIV_DBG_INIT,
                "Unable to init board functions - big problems ahead (kiv_p %p, devid %02x, "
                "DmaChannel %d\n",
                (void *)dev, dev->devid, (int)dev->m_DmaChannel);
        return -1;
    }
    set_channel_defaults(dev);

    dev->m_serial = static_cast<kiv_serial *>(kiv_vmalloc(sizeof(kiv_serial), kSerialTag));
    if (!dev->m_serial)
        return -12;
    kiv_memset(dev->m_serial, 0, sizeof(kiv_serial));

    for (int i = 0; i < dev->m_MaxRbufs; ++i) {
        rbuf &rb = dev->m_Rbufs[i];
        rb.m_SglistSize = 0;
        rb.m_SgUsed = 0;
        rb.SgChunksList = nullptr;
        rb.is_adjusted = 0;
    }
    if (dev->m_MaxRbufs > 0)
        KIV_LOG(dev, 4, KIV_DBG_INIT, "init rbuf %x for max %x\n", 0, dev->m_MaxRbufs);
    else
        KIV_LOG(dev, 4, KIV_DBG_INIT, "skip init with rbuf 0\n");

    // A channel without ring traces nothing; the start goes on.
    (void)kiv_set_tracebuf_size(dev, kDefaultTraceWords);

    if (dev->m_MemBase)
        dev->m_kiv_hwctl(INIT_DEVICE, nullptr, dev);
    return 0;
}

// Fill one record. 0, or -12 when a lock, mutex, serial record or wait
// handle cannot be had.
int kiv_init_board(Kiv_Dev *dev, const BoardValues *bv, int channel, Kiv_Dev *c0, int unit)
{
    dev->m_Unitno = (kiv_u32)unit;
    dev->devid = (kiv_u32)bv->boardtype;
    dev->m_DmaChannel = (kiv_u32)channel;
    dev->os.m_pci_dev = bv->dev;
    kiv_reg_bind_block(dev);

    dev->os.abort_lock = kiv_create_spinlock();
    if (!dev->os.abort_lock)
        return -12;

    if (channel > 0) {
        dev->os.irq = c0->os.irq;
        dev->m_MemBase = c0->m_MemBase;
        dev->m_Mem2Base = c0->m_Mem2Base;
        dev->m_MemSize = c0->m_MemSize;
        dev->m_Mem2Size = c0->m_Mem2Size;
        dev->m_MemBasePhys = c0->m_MemBasePhys;
        dev->m_Mem2BasePhys = c0->m_Mem2BasePhys;
        dev->os.register_lock = c0->os.register_lock;
        dev->m_EventLock = c0->m_EventLock;
    } else {
        const int rc = kiv_map_pci_board(bv->dev, &dev->os.irq, &dev->m_MemBase, &dev->m_Mem2Base,
                                         &dev->m_MemSize, &dev->m_Mem2Size, &dev->m_MemBasePhys,
                                         &dev->m_Mem2BasePhys, unit);
        // A failed mapping leaves the board's records without windows;
        // kiv_init_board_specific_hw reports it.
        dev->m_board_mapped = rc == 0;
        if (rc != 0) {
            dev->m_MemBase = nullptr;
            dev->m_Mem2Base = nullptr;
            dev->m_MemSize = 0;
            dev->m_Mem2Size = 0;
        } else if (!dev->m_Mem2Base) {
            dev->m_Mem2Size = 0;
        }
        dev->os.crit_lock = kiv_create_spinlock();
        if (!dev->os.crit_lock)
            return -12;
        dev->os.crit_lock_ptr = dev->os.crit_lock;
        dev->os.register_lock = kiv_create_mutex();
        if (!dev->os.register_lock)
            return -12;
        dev->m_EventLock = kiv_create_mutex();
        if (!dev->m_EventLock)
            return -12;
    }

    KIV_LOG(dev, 4, KIV_DBG_INIT, "init_board: Going to kiv_initialize_vars for %d\n", channel);
    if (kiv_initialize_vars(dev) == -12)
        return -12;
    if (open_wait_handles(dev))
        return -12;
    dev->m_initialized = 1;
    return 0;
}

// The board's remaining records stop listing dev: their own releases walk
// the channel list (an abort gives back mask bits the other channels hold).
void unlist_record(Kiv_Dev *c0, Kiv_Dev *dev)
{
    for (Kiv_Dev *ch : c0->chan_p) {
        if (!ch)
            continue;
        for (Kiv_Dev *&slot : ch->chan_p)
            if (slot == dev)
                slot = nullptr;
    }
}

// Release one record; the walk goes from the last minor down, so channel 0
// of a board, which owns its shared resources, goes last.
void release_record(Kiv_Dev *dev)
{
    Kiv_Dev *c0 = kiv::chan0(dev);
    const bool is_chan0 = c0 == dev;

    if (c0->m_irq_registered) {
        kiv_free_irq(c0->os.irq, c0, c0->os.m_pci_dev);
        c0->m_irq_registered = 0;
    }
    if (dev->m_persistent_buffers) {
        dev->m_persistent_buffers = 0;
        KIV_LOG(dev, 4, KIV_DBG_OPEN, "cleanup_module: clear dma\n");
    }
    if (dev->m_initialized && c0->m_initialized) {
        kiv_disable_dma_interrupt(dev);
        (void)kiv_clear_dma_internal(dev);
    }
    if (is_chan0 && dev->m_board_mapped) {
        kiv_pci_clear_master(dev->os.m_pci_dev);
        if (dev->m_MemBase)
            kiv_unmap_pci_memory(dev->os.m_pci_dev, dev->m_MemBase);
        if (dev->m_Mem2Base)
            kiv_unmap_pci_memory(dev->os.m_pci_dev, dev->m_Mem2Base);
        kiv_pci_disable_device(dev->os.m_pci_dev);
        dev->m_board_mapped = 0;
    }
    dev->m_MemBase = nullptr;
    dev->m_Mem2Base = nullptr;

    KIV_LOG(dev, 4, KIV_DBG_OPEN, "cleanup_module: Clearing RBUFS\n");
    (void)resize_rbufs(dev, 0, false);
    if (dev->m_serial) {
        KIV_LOG(dev, 4, KIV_DBG_OPEN, "cleanup_module: Clearing serial_p\n");
        kiv_vfree(dev->m_serial, sizeof(kiv_serial), kSerialTag);
        dev->m_serial = nullptr;
    }
    close_wait_handles(dev);
    if (is_chan0 && dev->os.crit_lock)
        kiv_destroy_spinlock(dev->os.crit_lock);
    dev->os.crit_lock = nullptr;
    dev->os.crit_lock_ptr = nullptr;
    if (dev->os.abort_lock)
        kiv_destroy_spinlock(dev->os.abort_lock);
    dev->os.abort_lock = nullptr;
    if (is_chan0 && dev->os.register_lock)
        kiv_destroy_mutex(dev->os.register_lock);
    dev->os.register_lock = nullptr;
    if (is_chan0 && dev->m_EventLock)
        kiv_destroy_mutex(dev->m_EventLock);
    dev->m_EventLock = nullptr;

    kiv_free_tracebuf(dev);
    for (kiv_u8 *&mask : dev->reg_trace_mask) {
        if (mask)
            kiv_vfree(mask, kRegTraceBytes, kRegTraceTag);
        mask = nullptr;
    }
    KIV_LOG(dev, 4, KIV_DBG_OPEN, "cleanup_module: Clearing device \n");
    if (!is_chan0)
        unlist_record(c0, dev);
    kiv_vfree(dev, sizeof(Kiv_Dev), kRecordTag);
}

void release_all()
{
    for (int minor = kiv_num_minor_ids - 1; minor >= 0; --minor) {
        if (!kiv_devices || !kiv_devices[minor])
            continue;
        release_record(kiv_devices[minor]);
        kiv_devices[minor] = nullptr;
    }
    kiv_release_cache_list();
    if (kiv_devices)
        kiv_vfree(kiv_devices, devices_bytes(kiv_num_minor_ids), kDevicesTag);
    kiv_devices = nullptr;
    kiv_num_minor_ids = 0;
}

Kiv_Dev *new_record(int minor, Kiv_Dev *c0)
{
    auto *dev = static_cast<Kiv_Dev *>(kiv_vmalloc(sizeof(Kiv_Dev), kRecordTag));
    if (!dev)
        return nullptr;
    kiv_memset(dev, 0, sizeof(Kiv_Dev));
    kiv_devices[minor] = dev;
    // Linked at once, so a stop after a partial start finds the board.
    dev->m_chan0_p = c0 ? c0 : dev;
    dev->chan_p[0] = dev->m_chan0_p;
    dev->m_TraceLevel = 0;
    dev->m_DebugLevel = 3;
    kiv_set_debug_mask(dev, 2, KIV_DBG_ALL);
    kiv_set_debug_mask(dev, 3, KIV_DBG_BUFFERS);
    return dev;
}

int start_board(const BoardValues *bv, int unit, int first)
{
    const int count = kiv_channels_from_type(bv->boardtype);
    Kiv_Dev *c0 = nullptr;
    for (int c = 0; c < count; ++c) {
        Kiv_Dev *dev = new_record(first + c, c0);
        if (!dev)
            return -12;
        if (!c0)
            c0 = dev;
        KIV_LOG(dev, 4, KIV_DBG_INIT, "init_module: still Going to set max rbufs for %d\n", c);
        if (resize_rbufs(dev, kiv_default_rbufs_from_type(bv->boardtype), false))
            return -12;
        if (kiv_init_board(dev, bv, c, c0, unit))
            return -12;
        // After the board's critical section exists: the switch takes it.
        if (kiv_set_kernel_buffers(dev, 2))
            return -12;
        dev->m_chancnt = count;
    }
    for (int c = 0; c < count; ++c)
        for (int j = 0; j < count; ++j)
            kiv_devices[first + c]->chan_p[j] = kiv_devices[first + j];

    // Without a register window there is nothing to interrupt us.
    if (c0->m_MemBase) {
        KIV_LOG(c0, 4, KIV_DBG_INIT, "init_board: Register interrupt # %d\n", (int)c0->os.irq);
        const int rc = kiv_register_interrupt(&c0->os.irq, c0, c0->os.m_pci_dev, "kiv");
        c0->m_irq_registered = rc == 0;
        KIV_LOG(c0, 4, KIV_DBG_INIT, "init_board: Interrupt registered w/ result %d irq %d\n", rc,
                (int)c0->os.irq);
    }
    return 0;
}

} // namespace

extern "C" int kiv_private_init_module(BoardValues *boards, int count, unsigned int)
{
    kiv_num_minor_ids = 0;
    kiv_nr_boards = count;
    kiv_devices = nullptr;
    fyn_module_start();
    for (int u = 0; u < count; ++u)
        kiv_num_minor_ids += kiv_channels_from_type(boards[u].boardtype);
    if (kiv_num_minor_ids <= 0) {
        kiv_num_minor_ids = 0;
        return 0;
    }

    kiv_devices = static_cast<Kiv_Dev **>(kiv_vmalloc(devices_bytes(kiv_num_minor_ids), kDevicesTag));
    if (!kiv_devices) {
        kiv_num_minor_ids = 0;
        return -12;
    }
    kiv_memset(kiv_devices, 0, devices_bytes(kiv_num_minor_ids));

    int first = 0;
    for (int u = 0; u < count; ++u) {
        if (start_board(&boards[u], u, first)) {
            release_all();
            return -12;
        }
        first += kiv_channels_from_type(boards[u].boardtype);
    }
    return 0;
}

extern "C" int kiv_init_board_specific_hw(Kiv_Dev *dev)
{
    KIV_LOG(dev, 4, KIV_DBG_INIT, "--> kiv_init_board_specific_hw MemBase %p hwctl %p\n",
            (void *)dev->m_MemBase, (void *)dev->m_kiv_hwctl);
    if (dev->m_MemBase && dev->m_kiv_hwctl) {
        dev->m_kiv_hwctl(INIT_DEVICE, nullptr, dev);
        KIV_LOG(dev, 4, KIV_DBG_INIT, "<-- kiv_init_board_specific_hw\n");
        return 0;
    }
    if (!dev->m_MemBase && dev->m_DmaChannel == 0) {
        KIV_LOG(dev, 2, KIV_DBG_INIT, "FATAL:  kiv_p->MemBase %p; skipping kiv_hwctl(INIT_DEVICE)\n",
                (void *)dev->m_MemBase);
        return -12;
    }
    return 0;
}

extern "C" void kiv_private_cleanup_module(void)
{
    KIV_LOG_ALWAYS("private_cleanup_module ids=%d\n", kiv_num_minor_ids);
    release_all();
    kiv_nr_boards = 0;
}

extern "C" Kiv_Dev *kiv_get_dev_from_minor(int minor)
{
    if (minor < 0 || minor >= kiv_num_minor_ids || !kiv_devices) {
        KIV_LOG_ALWAYS("get_dev_from_minor: Invalid minor id %d\n", minor);
        return nullptr;
    }
    return kiv_devices[minor];
}

extern "C" int kiv_set_max_rbufs(Kiv_Dev *dev, int newmax)
{
    return resize_rbufs(dev, newmax, true);
}

extern "C" int kiv_set_max_rbufs_as_caller(Kiv_Dev *dev, int newmax)
{
    return resize_rbufs(dev, newmax, true, true);
}
