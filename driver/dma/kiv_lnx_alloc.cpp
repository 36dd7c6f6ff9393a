// Ring buffer memory: mapping and releasing buffers, the scatter-gather
// bookkeeping around the OS layer's lists, buffer modes, driver pages for
// mmap and the copy-mode transfers. See kiv_alloc.h for the locking rules.
#include "kiv_alloc.h"
#include "kiv_dma.h"

namespace {

using kiv::load_acquire;
using kiv::load_relaxed;
using kiv::store_relaxed;
using kiv::store_release;

const char kRangeTag[] = "AllocatedSgList";
constexpr kiv_u32 kEntryBytes = sizeof(KivPCISg);
constexpr int kEBUSY = -16;

// ---- page lookups versus mapping changes ------------------------------------
//
// The lookups run in the page-fault path and must not sleep, while the
// changes they race with run under the buffer-mapping mutex, where no other
// lock may be taken. A mapping change therefore hides the old page list
// with an atomic store and waits until every lookup that may have seen it
// is gone. Lookups announce themselves under the current epoch's parity; a
// writer flips the epoch and drains each parity in turn, so new lookups
// never hold it up.

kiv_u32 g_lookup_epoch;
kiv_u32 g_lookups[2];
// About a second of polls of 1 us; a lookup holds no lock that sleeps.
constexpr kiv_u32 kDrainPolls = 1000000;

class LookupGuard {
  public:
    LookupGuard()
    {
        parity_ = __atomic_load_n(&g_lookup_epoch, __ATOMIC_SEQ_CST) & 1u;
        __atomic_fetch_add(&g_lookups[parity_], 1u, __ATOMIC_SEQ_CST);
    }
    ~LookupGuard() { __atomic_fetch_sub(&g_lookups[parity_], 1u, __ATOMIC_RELEASE); }
    LookupGuard(const LookupGuard &) = delete;
    LookupGuard &operator=(const LookupGuard &) = delete;

  private:
    kiv_u32 parity_;
};

[[nodiscard]] bool drain_parity(kiv_u32 parity)
{
    for (kiv_u32 i = 0; i < kDrainPolls; ++i) {
        if (__atomic_load_n(&g_lookups[parity], __ATOMIC_ACQUIRE) == 0)
            return true;
        kiv_delay(1);
    }
    return false;
}

// Buffer-mapping mutex held, so there is one writer at a time.
[[nodiscard]] bool drain_lookups()
{
    const kiv_u32 first = __atomic_fetch_add(&g_lookup_epoch, 1u, __ATOMIC_SEQ_CST) & 1u;
    if (!drain_parity(first))
        return false;
    __atomic_fetch_add(&g_lookup_epoch, 1u, __ATOMIC_SEQ_CST);
    return drain_parity(first ^ 1u);
}

// ---- records, slots, the engine's use of a buffer ---------------------------

rbuf *record_of(Kiv_Dev *dev, long bufnum)
{
    if (!dev || !dev->m_Rbufs || bufnum < 0 || bufnum >= dev->m_MaxRbufs)
        return nullptr;
    return &dev->m_Rbufs[bufnum];
}

// Buffers of the ring that exist in the table.
kiv_u32 ring_size(const Kiv_Dev *dev)
{
    const kiv_u32 n = load_relaxed(dev->m_Numbufs);
    const kiv_u32 max = dev->m_MaxRbufs > 0 ? (kiv_u32)dev->m_MaxRbufs : 0;
    return n < max ? n : max;
}

kiv_u32 slot_of(const Kiv_Dev *dev, bufcnt_t count)
{
    const kiv_u32 n = load_relaxed(dev->m_Numbufs);
    return n == 0 ? 0 : count % n;
}

} // namespace

// Counted in inside the section the table is replaced in: a resize sees the
// user, or the user sees the new table. The owner rule is asked there too:
// a doomed change counted meanwhile would refuse the owner's resize.
extern "C" bool kiv_ring_user_enter(Kiv_Dev *dev, bool to_change)
{
    kiv_start_critical_src(dev, kiv::tag::kRingUser);
    const bool in = !to_change || kiv::dma_caller_may_change(dev);
    if (in)
        kiv::fetch_add_relaxed(dev->m_RingUsers, 1u);
    kiv_end_critical_src(dev, kiv::tag::kRingUser);
    return in;
}

// Released, so a resize that sees the count drop also sees what the user
// wrote into the records.
extern "C" void kiv_ring_user_leave(Kiv_Dev *dev)
{
    __atomic_fetch_sub(&dev->m_RingUsers, 1u, __ATOMIC_RELEASE);
}

extern "C" bool kiv_ring_busy(const Kiv_Dev *dev)
{
    return kiv::dma::engine_may_hold(dev) || kiv::load_acquire(dev->m_RingUsers) != 0;
}

// Board critical section held. Which of the buffers the engine may hold:
// one from its load to its completion or an abort (which clears its mark),
// and, while the engine may hold any buffer of the channel, every buffer
// still queued (all of them in a free run).
extern "C" bool kiv_engine_may_use(const Kiv_Dev *dev, const rbuf *rb, kiv_u32 slot)
{
    if (rb->m_Active || dev->m_CurSg == rb)
        return true;
    if (!kiv::dma::engine_may_hold(dev))
        return false;
    const kiv_u32 n = dev->m_Numbufs;
    // A free run reaches every buffer of the ring, and none past it.
    if (dev->m_Freerun)
        return n == 0 || slot < n;
    if (n == 0 || slot >= n)
        return false;
    if (kiv::ring_diff(dev->m_Todo, dev->m_Done) <= 0)
        return false;
    const kiv_u32 pending = dev->m_Todo - dev->m_Done;
    if (pending >= n)
        return true;
    const kiv_u32 first = dev->m_Done % n;
    const kiv_u32 distance = slot >= first ? slot - first : slot + n - first;
    return distance < pending;
}

namespace {

// Takes the buffer's list out of the engine's reach before it is changed:
// 0, or -22 when the engine may be using it. For a caller's own change the
// owner test is made in the same section: a process that mapped meanwhile
// owns the list, and a refused caller must leave it in place.
int retire_list(Kiv_Dev *dev, rbuf *rb, kiv_u32 slot, bool as_caller = false)
{
    kiv_start_critical_src(dev, kiv::tag::kBufferRetire);
    const bool refused = as_caller && !kiv::dma_caller_may_change(dev);
    const bool busy = !refused && kiv_engine_may_use(dev, rb, slot);
    if (!busy && !refused)
        store_relaxed(rb->m_SglistSize, 0u);
    kiv_end_critical_src(dev, kiv::tag::kBufferRetire);
    if (refused) {
        KIV_LOG(dev, 2, KIV_DBG_BUFFERS, "buffer %u: the channel's DMA belongs to another process\n",
                (unsigned)slot);
        return -22;
    }
    if (busy)
        KIV_LOG(dev, 2, KIV_DBG_BUFFERS, "buffer %u is still in use by the engine\n",
                (unsigned)slot);
    return busy ? -22 : 0;
}

bool uses_driver_pages(const Kiv_Dev *dev) { return load_relaxed(dev->m_use_kernel_buffers) != 0; }

bool persistent_driver_buffers(const Kiv_Dev *dev)
{
    return uses_driver_pages(dev) && load_relaxed(dev->m_persistent_buffers) != 0;
}

kiv_u64 pages_for(kiv_u64 offset, kiv_u64 size)
{
    return (offset + size + KIV_PAGE_SIZE - 1) / KIV_PAGE_SIZE;
}

// ---- the mapping as the lookups see it --------------------------------------

// Mutex held. Hides the page list from the lookups and waits until none
// uses it; the list comes back with publish_mapping.
[[nodiscard]] bool hide_pages(KivMemMapping *live, KivMemMapping *work)
{
    *work = *live;
    store_release(live->page_list_ptrs, static_cast<KivMemList **>(nullptr));
    if (drain_lookups())
        return true;
    store_release(live->page_list_ptrs, work->page_list_ptrs);
    KIV_LOG_ALWAYS("kiv: page lookups did not drain; mapping left as it was\n");
    return false;
}

// Mutex held. The lookups read npages and page_list_ptrs; the list goes
// last, so a lookup that finds it also finds its page count.
void publish_mapping(KivMemMapping *live, const KivMemMapping *work)
{
    live->size = work->size;
    live->user_addr = work->user_addr;
    live->page_addresses = work->page_addresses;
    live->vma = work->vma;
    live->offset = work->offset;
    live->sg_entries_needed = work->sg_entries_needed;
    live->sg_pages_allocated = work->sg_pages_allocated;
    live->user_mem = work->user_mem;
    live->own_pages = work->own_pages;
    live->is_mapped = work->is_mapped;
    live->rw = work->rw;
    live->is_dma_mapped = work->is_dma_mapped;
    live->os_sglist = work->os_sglist;
    live->sglist_count = work->sglist_count;
    live->pgsize = work->pgsize;
    live->sgsize = work->sgsize;
    live->pci_dev = work->pci_dev;
    live->sg_list_ptrs = work->sg_list_ptrs;
    live->chunks = work->chunks;
    live->nalloc_chunks = work->nalloc_chunks;
    live->nchunks = work->nchunks;
    store_relaxed(live->npages, work->npages);
    store_release(live->page_list_ptrs, work->page_list_ptrs);
}

// Gives the pages and the list back to the OS layer, DMA mapping first.
void release_mapping(KivPciDev pci, KivMemMapping *m)
{
    if (m->is_dma_mapped)
        kiv_pci_unmap_sg(pci ? pci : m->pci_dev, m);
    kiv_mem_map_release(m);
    kiv_mem_map_clear_sg(m);
}

// No list in place. Forgets everything taken over from the last list; the
// range table stays for the next mapping, its records naming no page.
void clear_list_state(rbuf *rb)
{
    rb->SgEntries = 0;
    rb->SgChunksList = nullptr;
    rb->m_nChunks = 0;
    rb->InitialChunks = 0;
    rb->m_SgUsed = 0;
    rb->m_Idx = 0;
    rb->m_FirstAddr = 0;
    rb->m_SgVirtAddr = nullptr;
    rb->is_adjusted = 0;
    rb->m_SgAdjustedEntry = 0;
    rb->m_SgAdjustedSize = 0;
    rb->SgArrayAdjustedChunk = 0;
    rb->SgArrayAdjustedSize = 0;
    if (rb->AllocatedSgList)
        kiv_memset(rb->AllocatedSgList, 0, rb->AllocatedEntries * sizeof(KivMemRange));
}

// Mutex held, list retired: releases the buffer's mapping and list.
[[nodiscard]] int release_locked(Kiv_Dev *dev, rbuf *rb)
{
    if (load_relaxed(rb->m_SglistSize) != 0)
        return -22; // mapped again since we retired it
    KivMemMapping work;
    if (!hide_pages(&rb->os.map, &work))
        return -22;
    release_mapping(dev->os.m_pci_dev, &work);
    publish_mapping(&rb->os.map, &work);
    clear_list_state(rb);
    return 0;
}

void set_mode(Kiv_Dev *dev, kiv_u32 bits)
{
    store_relaxed(dev->m_persistent_buffers, (kiv_u8)((bits >> 2) & 1u));
    store_relaxed(dev->m_mmap_buffers, (kiv_u8)((bits >> 1) & 1u));
    store_relaxed(dev->m_use_buffer_copy, (kiv_u8)(bits & 1u));
    store_relaxed(dev->m_use_kernel_buffers, (kiv_u8)((bits & 3u) ? 1 : 0));
}

kiv_u32 mode_bits(const Kiv_Dev *dev);

// Critical section held, where the mode is stored: a switch to these mode
// bits leaves the driver-buffer modes, and the ring's driver pages go.
bool leaves_driver_pages(const Kiv_Dev *dev, kiv_u32 bits)
{
    return uses_driver_pages(dev) && !(bits & 3u);
}

// For the caller, retires, then releases, the buffers 0..n-1 of the ring:
// 0, or -22 when the engine may still use one of them or the channel's DMA
// is another process's (then nothing is released). mode >= 0 is stored as
// the new buffer mode in the same critical section, the mode it replaced
// into *old; the ring goes with it only when the switch leaves the
// driver-buffer modes.
int release_ring(Kiv_Dev *dev, int mode, kiv_u32 *old = nullptr)
{
    const kiv_u32 n = ring_size(dev);
    bool busy = false;
    kiv_start_critical_src(dev, kiv::tag::kBufferRetire);
    // Tested with the retire: a process that mapped since the caller's own
    // test owns the lists now.
    const bool refused = !kiv::dma_caller_may_change(dev);
    // Decided with the store: a switch of another thread since may have
    // left already, and the ring be a mapping of the program's memory.
    const bool release = !refused && (mode < 0 || leaves_driver_pages(dev, (kiv_u32)mode));
    for (kiv_u32 b = 0; b < n && !busy && release; ++b)
        busy = kiv_engine_may_use(dev, &dev->m_Rbufs[b], b);
    if (!busy && !refused) {
        for (kiv_u32 b = 0; b < n && release; ++b)
            store_relaxed(dev->m_Rbufs[b].m_SglistSize, 0u);
        if (old)
            *old = mode_bits(dev);
        if (mode >= 0)
            set_mode(dev, (kiv_u32)mode);
    }
    kiv_end_critical_src(dev, kiv::tag::kBufferRetire);
    if (refused)
        return -22;
    if (busy) {
        KIV_LOG(dev, 2, KIV_DBG_BUFFERS, "clear_kernel_buffers: a buffer is still in the engine\n");
        return -22;
    }
    if (!release)
        return 0;
    KIV_LOG(dev, 4, KIV_DBG_BUFFERS, "clear_kernel_buffers for %d bufs \n", (int)n);
    kiv_map_buffer_mutex_lock();
    for (kiv_u32 b = 0; b < n; ++b)
        (void)release_locked(dev, &dev->m_Rbufs[b]);
    kiv_map_buffer_mutex_unlock();
    return 0;
}

kiv_u32 mode_bits(const Kiv_Dev *dev)
{
    return (load_relaxed(dev->m_use_buffer_copy) ? kiv::buf::kModeCopy : 0) |
           (load_relaxed(dev->m_mmap_buffers) ? kiv::buf::kModeMmap : 0) |
           (load_relaxed(dev->m_persistent_buffers) ? kiv::buf::kModePersistent : 0);
}

// Mutex held, list retired. Called by map_locked only.
int map_locked(Kiv_Dev *dev, int bufnum, rbuf *rb, void *buf, kiv_u32 size, kiv_u32 direction)
{
    if (load_relaxed(rb->m_SglistSize) != 0)
        return -22; // mapped again since we retired it
    // A channel nobody owns is taken with the test, before the list is
    // built: a one-buffer transfer claims it in the board critical
    // section, without this mutex, and must find it taken meanwhile.
    const kiv_pid_t me = kiv_get_current_pid();
    kiv_pid_t owner = 0;
    const bool took = __atomic_compare_exchange_n(&dev->dma_pid, &owner, me, false,
                                                  __ATOMIC_RELAXED, __ATOMIC_RELAXED);
    if (!took && owner != me) {
        KIV_LOG(dev, 2, KIV_DBG_BUFFERS,
                "map_buffer:  DMA ID already set to something different - UhOh!!\n");
        return -22;
    }
    // Read after the owner is taken, so a clear that reset the ring
    // before found this owner; stored before the list stands.
    const kiv_u32 gen_was = rb->m_MapGen;
    store_relaxed(rb->m_MapGen, load_relaxed(dev->m_RingGen));
    rb->m_WriteFlag = direction;
    rb->os.map.rw = (kiv_u8)direction;
    store_relaxed(dev->m_WriteFlag, direction);
    KIV_LOG(dev, 4, KIV_DBG_BUFFERS, "map_buffer:  Setting m->m_WriteFlag to %d\n", (int)direction);

    const int r = kiv_BuildSgList(dev, (kiv_u32)bufnum, buf, size);
    if (r != 0) {
        store_relaxed(rb->m_MapGen, gen_was);
        kiv_pid_t mine = me;
        if (took)
            (void)__atomic_compare_exchange_n(&dev->dma_pid, &mine, 0, false, __ATOMIC_RELAXED,
                                              __ATOMIC_RELAXED);
        return r;
    }
    if (took)
        KIV_LOG(dev, 4, KIV_DBG_BUFFERS, "Setting dma pid = %x\n", (unsigned)me);
    // A clear of the owner's other thread may have let the channel go meanwhile.
    store_relaxed(dev->dma_pid, me);
    return 0;
}

int unmap(Kiv_Dev *dev, kiv_u32 bufnum, bool as_caller)
{
    KIV_LOG(dev, 4, KIV_DBG_BUFFERS, "kiv_unmap_buffer %d\n", (int)bufnum);
    rbuf *rb = record_of(dev, (long)bufnum);
    if (!rb)
        return 0;
    if (as_caller && !kiv::dma_caller_may_change(dev)) {
        KIV_LOG(dev, 2, KIV_DBG_BUFFERS, "unmap_buffer: caller does not own the channel's DMA\n");
        return -22;
    }
    if (persistent_driver_buffers(dev)) {
        kiv_map_buffer_mutex_lock();
        // A ring kept over user memory is released as user memory. Kept
        // pages are the driver's: the memory of the caller that gave them
        // back is nobody's to copy to or from.
        const bool keep = kiv::buf::driver_pages(rb->os.map);
        if (keep) {
            rb->os.map.user_addr = 0;
            rb->m_user_address = nullptr;
        }
        kiv_map_buffer_mutex_unlock();
        if (keep) {
            KIV_LOG(dev, 4, KIV_DBG_BUFFERS, "unmap_buffer: persistent buffers\n");
            return 0;
        }
    }
    if (retire_list(dev, rb, bufnum, as_caller))
        return -22;
    kiv_map_buffer_mutex_lock();
    KIV_LOG(dev, 4, KIV_DBG_BUFFERS, "unmap_buffer mapped %d user_addr %p\n",
            (int)rb->os.map.is_dma_mapped, (void *)rb->os.map.user_addr);
    KIV_LOG(dev, 4, KIV_DBG_BUFFERS, "kiv_unmap_buffer: calling mem_map_release for buf %d\n",
            (int)bufnum);
    const int r = release_locked(dev, rb);
    kiv_map_buffer_mutex_unlock();
    return r;
}

} // namespace

// ---- ownership and ring slots -----------------------------------------------

extern "C" int kiv_may_change_dma(Kiv_Dev *dev) { return kiv::dma_caller_may_change(dev) ? 1 : 0; }

extern "C" int kiv_safe_bufnum(Kiv_Dev *dev, int bufnum)
{
    return (int)slot_of(dev, (bufcnt_t)bufnum);
}

// ---- entry lookup -----------------------------------------------------------

extern "C" KivPCISg *kiv_get_sg_address_for_page(Kiv_Dev *, rbuf *rec, int find_entry)
{
    if (!rec || !rec->AllocatedSgList || rec->m_nChunks == 0)
        return nullptr;
    // The walk stops at the chunks in use: a resize hides the ones it cut.
    const kiv_u32 ranges =
        rec->m_nChunks < rec->AllocatedEntries ? rec->m_nChunks : rec->AllocatedEntries;
    kiv_u32 n = (kiv_u32)find_entry;
    for (kiv_u32 i = 0; i < ranges; ++i) {
        const KivMemRange &r = rec->AllocatedSgList[i];
        const kiv_u32 entries = r.size / kEntryBytes;
        if (n < entries)
            return r.addr ? r.addr + n : nullptr;
        n -= entries;
    }
    return nullptr;
}

// ---- mapping ----------------------------------------------------------------

extern "C" int kiv_map_buffer(Kiv_Dev *dev, int bufnum, void *buf, kiv_u32 size,
                              kiv_u32 direction, void *)
{
    KIV_LOG(dev, 4, KIV_DBG_BUFFERS, " ==> map_buffer:  %3d addr %p length %x\n", bufnum, buf,
            size);
    rbuf *rb = record_of(dev, bufnum);
    if (!rb)
        return -22;
    // Tested again where the list is retired and under the mutex; this one
    // answers a plain refusal without a section.
    if (!kiv::dma_caller_may_change(dev)) {
        KIV_LOG(dev, 2, KIV_DBG_BUFFERS,
                "map_buffer:  DMA ID already set to something different - UhOh!!\n");
        return -22;
    }
    if (size == 0) {
        KIV_LOG(dev, 2, KIV_DBG_BUFFERS, "Can't map zero-length buffer\n");
        return -22;
    }
    const kiv_u64 offset = uses_driver_pages(dev) ? 0 : (kiv_uptr)buf % KIV_PAGE_SIZE;
    if (pages_for(offset, size) > kiv::buf::kMaxPages) {
        KIV_LOG(dev, 2, KIV_DBG_BUFFERS, "map_buffer: %u bytes need more than %u pages\n",
                (unsigned)size, (unsigned)kiv::buf::kMaxPages);
        return -22;
    }
    if (retire_list(dev, rb, (kiv_u32)bufnum, true))
        return -22;

    kiv_map_buffer_mutex_lock();
    const int r = map_locked(dev, bufnum, rb, buf, size, direction);
    kiv_map_buffer_mutex_unlock();
    if (r != 0)
        return r;

    KIV_LOG(dev, 4, KIV_DBG_BUFFERS, "map_buffer:  Map chan %d buffer %d  %x  pid %x\n",
            (int)dev->m_DmaChannel, bufnum,
            (unsigned)(kiv_uptr)load_relaxed(rb->os.map.page_list_ptrs),
            (unsigned)load_relaxed(dev->dma_pid));
    if (bufnum == 0 && kiv::dbg_enabled(dev, 4, KIV_DBG_BUFFERS))
        dump_rbuf("After Map", rb);
    KIV_LOG(dev, 4, KIV_DBG_BUFFERS, " <== map_buffer\n");
    return 0;
}

extern "C" int kiv_BuildSgList(Kiv_Dev *dev, kiv_u32 bufnum, void *uaddr, kiv_u32 xfersize)
{
    rbuf *rb = record_of(dev, (long)bufnum);
    if (!rb)
        return -22;
    KivMemMapping work;
    if (!hide_pages(&rb->os.map, &work))
        return -22;

    // A list still held from an earlier mapping goes first; only a
    // persistent driver buffer keeps its pages for the OS layer to reuse.
    const bool driver = uses_driver_pages(dev);
    const bool keep = persistent_driver_buffers(dev) && kiv::buf::driver_pages(work);
    if (!keep && (work.chunks || (work.user_mem && work.page_addresses))) {
        release_mapping(dev->os.m_pci_dev, &work);
        clear_list_state(rb);
    }

    // The OS layer tells user pages from driver pages by these.
    work.user_addr = (unsigned long)(kiv_uptr)uaddr;
    work.user_mem = driver ? 0 : 1;
    work.pci_dev = dev->os.m_pci_dev;
    rb->m_user_address = uaddr;

    const int r = kiv_mem_map_setup(&work, xfersize);
    publish_mapping(&rb->os.map, &work);
    if (r != 0) {
        KIV_LOG_ALWAYS("Failed memory map setup: %s\n", "kiv_BuildSgList");
        return r;
    }
    const int a = kiv_allocate_sglist(dev, xfersize, (int)bufnum);
    if (kiv::dbg_enabled(dev, 4, KIV_DBG_BUFFERS)) {
        dump_rbuf("kiv_BuildSgList", rb);
        dump_sglists(dev, rb);
    }
    return a;
}

extern "C" int kiv_allocate_sglist(Kiv_Dev *dev, kiv_u32 iolength, int bufnum)
{
    rbuf *rb = record_of(dev, bufnum);
    if (!rb)
        return -1;
    const KivMemMapping &m = rb->os.map;
    KIV_LOG(dev, 4, KIV_DBG_BUFFERS, "==> kiv_allocate_sglist size %d\n", (int)iolength);
    rb->SgChunksList = m.chunks;
    const kiv_u32 pages =
        m.nalloc_chunks > 0 && m.chunks && m.sg_list_ptrs ? (kiv_u32)m.nalloc_chunks : 0;
    KIV_LOG(dev, 4, KIV_DBG_BUFFERS, "Allocated %d nalloc_chunks %d\n", (int)rb->AllocatedEntries,
            (int)pages);

    if (rb->AllocatedEntries < pages) {
        // The lookups count AllocatedEntries but read the table only while a
        // list is in place, which it is not here.
        kiv_clear_sgtodo(dev, rb);
        KIV_LOG(dev, 4, KIV_DBG_BUFFERS, "kiv_allocate_sglist %d -> %d\n", 0, (int)pages);
        const unsigned long bytes = (unsigned long)pages * sizeof(KivMemRange);
        auto *table = static_cast<KivMemRange *>(kiv_get_kernel_mem(bytes, kRangeTag));
        if (!table) {
            KIV_LOG_ALWAYS("Failed to allocate memory for scatter gather list: %s\n",
                           "kiv_allocate_sglist");
            clear_list_state(rb);
            return -1;
        }
        kiv_memset(table, 0, bytes);
        rb->AllocatedSgList = table;
        store_relaxed(rb->AllocatedEntries, pages);
        KIV_LOG(dev, 4, KIV_DBG_BUFFERS, "check_sg_size: Allocating %d in SgChunksList\n",
                (int)pages);
    }
    for (kiv_u32 i = 0; i < rb->AllocatedEntries; ++i) {
        KivMemRange &r = rb->AllocatedSgList[i];
        if (i < pages) {
            r.addr = static_cast<KivPCISg *>(m.sg_list_ptrs[i]->vaddr);
            r.physaddr = m.chunks[i].busaddr;
            r.size = m.chunks[i].count & KIV_SG_COUNT_MASK;
        } else {
            r = KivMemRange{};
        }
    }

    rb->SgEntries = m.sg_entries_needed;
    rb->m_XferSize = iolength;
    rb->m_Idx = 0;
    rb->m_SgUsed = rb->SgEntries * kEntryBytes;
    // Never more chunks than the table describes.
    const kiv_u32 chunks = m.nchunks > 0 ? (kiv_u32)m.nchunks : 0;
    rb->m_nChunks = chunks < pages ? chunks : pages;
    rb->InitialChunks = rb->m_nChunks;
    rb->is_adjusted = 0;
    rb->m_SgVirtAddr = pages ? reinterpret_cast<kiv_u32 *>(rb->AllocatedSgList[0].addr) : nullptr;
    const KivPCISg *first = kiv_get_sg_address_for_page(dev, rb, 0);
    rb->m_FirstAddr = first ? first->busaddr : 0;
    KIV_LOG(dev, 4, KIV_DBG_BUFFERS, "nchunks=%d p->SgEntried %d\n", (int)rb->m_nChunks,
            (int)rb->SgEntries);

    // brel ends an output buffer without the flag; everything else
    // ends with it.
    if (rb->SgEntries) {
        KivPCISg *last = kiv_get_sg_address_for_page(dev, rb, (int)(rb->SgEntries - 1));
        if (last && !(kiv::board_has(dev->devid, kiv::board::kOutputNoSgEnd) && rb->m_WriteFlag))
            last->count |= KIV_SG_END;
    }
    // The list is complete: from here on the engine and the lookups may use it.
    store_release(rb->m_SglistSize, rb->SgEntries * kEntryBytes);
    KIV_LOG(dev, 4, KIV_DBG_BUFFERS, "<== kiv_allocate_sglist\n");
    return 0;
}

// ---- releasing --------------------------------------------------------------

extern "C" int kiv_unmap_buffer(Kiv_Dev *dev, kiv_u32 bufnum) { return unmap(dev, bufnum, true); }

extern "C" int kiv_release_buffer(Kiv_Dev *dev, kiv_u32 bufnum) { return unmap(dev, bufnum, false); }

extern "C" int kiv_release_buffer_if(Kiv_Dev *dev, kiv_u32 bufnum, kiv_buffer_test still,
                                     const void *arg)
{
    rbuf *rb = record_of(dev, (long)bufnum);
    if (!rb)
        return 0;
    bool persistent = persistent_driver_buffers(dev);
    if (persistent) {
        kiv_map_buffer_mutex_lock();
        persistent = kiv::buf::driver_pages(rb->os.map); // user memory is released
        kiv_map_buffer_mutex_unlock();
    }
    kiv_start_critical_src(dev, kiv::tag::kBufferRetire);
    const bool gone = !still(dev, rb, arg);
    const bool busy = !gone && !persistent && kiv_engine_may_use(dev, rb, bufnum);
    if (!gone && !busy && !persistent)
        store_relaxed(rb->m_SglistSize, 0u);
    kiv_end_critical_src(dev, kiv::tag::kBufferRetire);
    if (gone)
        return 1;
    if (busy) {
        KIV_LOG(dev, 2, KIV_DBG_BUFFERS, "buffer %u is still in use by the engine\n",
                (unsigned)bufnum);
        return -22;
    }
    kiv_map_buffer_mutex_lock();
    int r = 0;
    if (persistent) {
        // The pages stay for the next mapping; the memory of the caller
        // that released them is nobody's to copy to or from.
        rb->os.map.user_addr = 0;
        rb->m_user_address = nullptr;
    } else
        r = release_locked(dev, rb);
    kiv_map_buffer_mutex_unlock();
    return r;
}

extern "C" void kiv_clear_rbuf(Kiv_Dev *dev, rbuf *rec)
{
    if (!rec)
        return;
    // The table no longer holds the record, so its index is not known here.
    KIV_LOG(dev, 4, KIV_DBG_BUFFERS, "kiv_clear_rbuf index %d p %p\n", -1, (void *)rec);
    // The record is out of the table already: nothing can look it up.
    kiv_map_buffer_mutex_lock();
    store_relaxed(rec->m_SglistSize, 0u);
    if (rec->os.map.page_list_ptrs)
        KIV_LOG(dev, 4, KIV_DBG_BUFFERS, "set_max_rbuf: calling mem_map_release for buf %p\n",
                (void *)rec);
    release_mapping(dev ? dev->os.m_pci_dev : nullptr, &rec->os.map);
    clear_list_state(rec);
    kiv_clear_sgtodo(dev, rec);
    kiv_map_buffer_mutex_unlock();
}

extern "C" void kiv_clear_sgtodo(Kiv_Dev *dev, rbuf *rec)
{
    KIV_LOG(dev, 4, KIV_DBG_BUFFERS, " ==> clear_sgtodo \n");
    if (rec->AllocatedSgList)
        kiv_free_kernel_mem(rec->AllocatedSgList,
                            (unsigned long)rec->AllocatedEntries * sizeof(KivMemRange), kRangeTag);
    rec->AllocatedSgList = nullptr;
    store_relaxed(rec->AllocatedEntries, 0u);
    KIV_LOG(dev, 4, KIV_DBG_BUFFERS, "<== clear_sgtodo \n");
}

extern "C" void kiv_clear_sg_entry(Kiv_Dev *dev, rbuf *rec)
{
    if (!dev || !rec || !dev->m_Rbufs || rec < dev->m_Rbufs ||
        rec >= dev->m_Rbufs + dev->m_MaxRbufs)
        return;
    (void)retire_list(dev, rec, (kiv_u32)(rec - dev->m_Rbufs));
}

// ---- buffer modes -----------------------------------------------------------

extern "C" int kiv_set_kernel_buffers(Kiv_Dev *dev, int mode)
{
    const kiv_u32 old = mode_bits(dev);
    KIV_LOG(dev, 4, KIV_DBG_BUFFERS,
            "Use buffer oldval = %04x copy = %d mmap buffers %d kernel bufs %d persist %d set to "
            "%04x\n",
            old, (int)dev->m_use_buffer_copy, (int)dev->m_mmap_buffers,
            (int)dev->m_use_kernel_buffers, (int)dev->m_persistent_buffers, (unsigned)mode);
    if ((kiv_u32)mode == kiv::buf::kModeQuery)
        return (int)old;

    const kiv_u32 bits = (kiv_u32)mode & 7u; // other bits are ignored
    // The mode decides how the owner's ring moves its data: another
    // process's switch is refused as its other ring codes are.
    if (!kiv::dma_caller_may_change(dev)) {
        KIV_LOG(dev, 2, KIV_DBG_BUFFERS, "drv_buffer: the channel's DMA belongs to %d\n",
                (int)load_relaxed(dev->dma_pid));
        return -22;
    }
    // Leaving the driver-buffer modes releases the ring, never while the
    // engine holds a buffer. The mode it replaced, as another caller may
    // have switched meanwhile.
    kiv_u32 was = old;
    if (release_ring(dev, (int)bits, &was))
        return -22;
    return (int)was;
}

extern "C" int kiv_clear_kernel_buffers(Kiv_Dev *dev)
{
    if (!kiv::dma_caller_may_change(dev))
        return -22;
    return release_ring(dev, -1);
}

// ---- driver pages for the OS layer ------------------------------------------

extern "C" int kiv_alloc_kernel_buffer(Kiv_Dev *dev, int bufnum, unsigned long size)
{
    const kiv_u64 n = pages_for(0, size);
    rbuf *rb = record_of(dev, bufnum);
    KIV_LOG(dev, 4, KIV_DBG_BUFFERS, "==> alloc_kernel_buffer:   buf %d %x old size %x size %x\n",
            bufnum, rb ? (unsigned)(kiv_uptr)rb->os.map.page_addresses : 0u,
            rb ? (unsigned)rb->os.map.npages : 0u, (unsigned)n);
    if (!rb || n > kiv::buf::kMaxPages || !kiv::dma_caller_may_change(dev))
        return -22;

    kiv_map_buffer_mutex_lock();
    const bool same = rb->os.map.page_addresses && kiv::buf::driver_pages(rb->os.map) &&
                      n == rb->os.map.npages;
    kiv_map_buffer_mutex_unlock();
    if (same)
        return 0;

    // New pages replace the old ones and the list built on them.
    if (retire_list(dev, rb, (kiv_u32)bufnum, true))
        return -22;
    kiv_map_buffer_mutex_lock();
    int r = -22;
    KivMemMapping work;
    if (load_relaxed(rb->m_SglistSize) == 0 && hide_pages(&rb->os.map, &work)) {
        const bool had_pages = work.page_addresses != nullptr;
        if (had_pages || work.chunks) {
            release_mapping(dev->os.m_pci_dev, &work);
            clear_list_state(rb);
        }
        if (had_pages && n == 0) {
            KIV_LOG(dev, 4, KIV_DBG_BUFFERS, "mem map cleared %d\n", bufnum);
            r = 0;
        } else {
            work.pci_dev = dev->os.m_pci_dev;
            work.user_mem = 0; // what the page lookups hand out
            r = kiv_mem_map_alloc_kernel(&work, size);
            KIV_LOG(dev, 4, KIV_DBG_BUFFERS, "<== alloc_kernel_buffer:   allocated size %x\n",
                    (unsigned)size);
        }
        publish_mapping(&rb->os.map, &work);
    }
    kiv_map_buffer_mutex_unlock();
    return r;
}

// ---- page lookups for mmap --------------------------------------------------

extern "C" void *kiv_get_dmamem_page(Kiv_Dev *dev, unsigned long pagen)
{
    if (!dev)
        return nullptr;
    KIV_LOG(dev, 5, KIV_DBG_MMAP, "kiv_get_dmamem_page dev %p page %d\n", (void *)dev, (int)pagen);
    if (!uses_driver_pages(dev)) {
        KIV_LOG(dev, 2, KIV_DBG_MMAP, "get_dmamem_page called w/o kernel buffers\n");
        return nullptr;
    }
    void *page = nullptr;
    bool unmapped = false;
    bool foreign = false;
    int found = -1;
    kiv_start_critical_src(dev, kiv::tag::kPageLookup);
    {
        LookupGuard guard;
        const kiv_u32 n = ring_size(dev);
        unsigned long first = 0;
        for (kiv_u32 b = 0; b < n && found < 0; ++b) {
            KivMemMapping &m = dev->m_Rbufs[b].os.map;
            const kiv_u32 np = load_relaxed(m.npages);
            if (pagen - first < np) {
                found = (int)b;
                KivMemList **list = load_acquire(m.page_list_ptrs);
                const unsigned long k = pagen - first;
                // A ring kept over a mode switch may still be mapped over a
                // process's own memory: those pages are that process's,
                // never something to map for whoever opens the channel.
                foreign = list && !kiv::buf::driver_pages(m);
                if (!list || k >= load_relaxed(m.npages))
                    unmapped = true;
                else if (!foreign)
                    page = list[k]->page;
            }
            first += np;
        }
    }
    kiv_end_critical_src(dev, kiv::tag::kPageLookup);
    if (foreign)
        KIV_LOG(dev, 2, KIV_DBG_MMAP, "kiv_get_dmamem_page: buffer %d is user memory\n", found);
    else if (unmapped)
        KIV_LOG(dev, 2, KIV_DBG_MMAP, "kiv_get_dmamem_page: Error pages not mapped\n");
    else if (found >= 0)
        KIV_LOG(dev, 5, KIV_DBG_MMAP, "kiv_get_dmamem_page: buf %d page %d object %p\n", found,
                (int)pagen, page);
    return page;
}

extern "C" void *kiv_get_sglistmem_page(Kiv_Dev *dev, unsigned long pageno)
{
    if (!dev)
        return nullptr;
    void *addr = nullptr;
    bool unmapped = false;
    kiv_start_critical_src(dev, kiv::tag::kPageLookup);
    const kiv_u32 n = ring_size(dev);
    unsigned long first = 0;
    for (kiv_u32 b = 0; b < n; ++b) {
        rbuf &rb = dev->m_Rbufs[b];
        const kiv_u32 entries = load_relaxed(rb.AllocatedEntries);
        KIV_LOG(dev, 4, KIV_DBG_BUFFERS, "kiv_get_sglistmem_page dev %p pageno %d entries %d\n",
                (void *)dev, (int)pageno, (int)entries);
        if (pageno - first < entries) {
            const unsigned long k = pageno - first;
            KIV_LOG(dev, 4, KIV_DBG_BUFFERS, "curpage %d lastpage %d pageno - curpage %d\n",
                    (int)first, (int)(first + entries), (int)k);
            // The table is rewritten only while no list is in place, and a
            // list leaves only inside this critical section.
            if (load_acquire(rb.m_SglistSize) != 0) {
                addr = rb.AllocatedSgList[k].addr;
                unmapped = addr == nullptr;
            }
            break;
        }
        first += entries;
    }
    void *page = addr ? kiv_virt_to_page(addr) : nullptr;
    kiv_end_critical_src(dev, kiv::tag::kPageLookup);
    if (unmapped)
        KIV_LOG(dev, 4, KIV_DBG_BUFFERS, "kiv_get_sglistmem_page error: pages not mapped\n");
    else if (page)
        KIV_LOG(dev, 4, KIV_DBG_BUFFERS, "page %p\n", page);
    return page;
}

// ---- copy mode --------------------------------------------------------------

extern "C" void kiv_prepare_dma_buffers(Kiv_Dev *dev)
{
    if (!load_relaxed(dev->m_Freerun))
        kiv_prepare_dma_buffers_to(dev, load_relaxed(dev->m_Todo));
}

extern "C" void kiv_prepare_dma_buffers_to(Kiv_Dev *dev, bufcnt_t end)
{
    if (!load_relaxed(dev->m_use_buffer_copy))
        return;
    if (kiv_copy_output_to(dev, end) == 0)
        store_relaxed(dev->m_Prepared, end);
}

extern "C" int kiv_copy_output_to(Kiv_Dev *dev, bufcnt_t end)
{
    if (!load_relaxed(dev->m_use_buffer_copy))
        return 0;
    const kiv_u32 n = load_relaxed(dev->m_Numbufs);
    // A free run prepares nothing: a counted start that ends one queues
    // from the done count, and every buffer it queues needs its data.
    const bufcnt_t from =
        load_relaxed(dev->m_Freerun) ? load_relaxed(dev->m_Done) : load_relaxed(dev->m_Prepared);
    if (kiv::ring_diff(end, from) > 0 && n != 0) {
        // Every count of one slot copies the same user data: once per slot.
        const kiv_u32 ahead = end - from;
        const kiv_u32 todo = ahead < n ? ahead : n;
        kiv_map_buffer_mutex_lock();
        // A holder (a one-buffer transfer, a clear, a free) maps or releases
        // the ring's buffers under this mutex after it took its hold: while
        // it holds, buffer 0 may be a transfer's own, its bytes past the
        // count zeros that must go out as they are.
        if (load_relaxed(dev->m_RingHolds) != 0) {
            kiv_map_buffer_mutex_unlock();
            return kEBUSY;
        }
        // The user addresses are the owner's: a caller whose ring was
        // cleared (and perhaps mapped by another process) copies nothing.
        const bool owner = load_relaxed(dev->dma_pid) == kiv_get_current_pid();
        for (kiv_u32 i = 0; owner && i < todo; ++i) {
            const kiv_u32 s = slot_of(dev, end - todo + i);
            rbuf *rb = record_of(dev, s);
            // A buffer over the owner's memory sends it in place.
            if (!rb || !rb->m_WriteFlag || !rb->m_user_address || !rb->os.map.page_addresses ||
                !kiv::buf::driver_pages(rb->os.map))
                continue;
            (void)kiv_copy_pages_from_user(rb->os.map.page_addresses, rb->m_user_address,
                                           kiv::buf::copy_bytes(rb));
            KIV_LOG(dev, 4, KIV_DBG_BUFFERS,
                    "prepare_dma_buffers:  %d useraddr = %p user_size = %x\n", (int)s,
                    rb->m_user_address, rb->m_XferSize);
        }
        kiv_map_buffer_mutex_unlock();
    }
    return 0;
}

extern "C" void kiv_copy_ring_buffer_to_user(Kiv_Dev *dev, int waitbuf)
{
    if (load_relaxed(dev->m_Numbufs) == 0)
        return;
    const kiv_u32 s = slot_of(dev, (bufcnt_t)waitbuf);
    KIV_LOG(dev, 4, KIV_DBG_DMA, "copy_ring_buffer_to_user %d\n", (int)s);
    rbuf *rb = record_of(dev, s);
    if (!rb)
        return;
    kiv_map_buffer_mutex_lock();
    if (rb->m_user_address && rb->os.map.page_addresses && kiv::buf::driver_pages(rb->os.map))
        (void)kiv_copy_pages_to_user(rb->m_user_address, rb->os.map.page_addresses,
                                     kiv::buf::copy_bytes(rb));
    kiv_map_buffer_mutex_unlock();
}

// ---- debug dumps ------------------------------------------------------------

extern "C" void dump_mem_mapping(const char *name, KivMemMapping *m)
{
    kiv_printk("**********  MAP  ***************\n");
    kiv_printk("%-16s: %p\n", name, (void *)m);
    if (m) {
        kiv_printk("%-20s: %08lx\n", "size", m->size);
        kiv_printk("%-20s: %08lx\n", "user_addr", m->user_addr);
        kiv_printk("%-20s: %p\n", "page_addresses", (void *)m->page_addresses);
        kiv_printk("%-20s: %p\n", "vma", m->vma);
        kiv_printk("%-20s: %04x\n", "npages", (unsigned)m->npages);
        kiv_printk("%-20s: %04x\n", "offset", (unsigned)m->offset);
        kiv_printk("%-20s: %04x\n", "sg_entries_needed", (unsigned)m->sg_entries_needed);
        kiv_printk("%-20s: %02x\n", "user_mem", (unsigned)m->user_mem);
        kiv_printk("%-20s: %02x\n", "own_pages", (unsigned)m->own_pages);
        kiv_printk("%-20s: %02x\n", "is_mapped", (unsigned)m->is_mapped);
        kiv_printk("%-20s: %02x\n", "rw", (unsigned)m->rw);
        kiv_printk("%-20s: %02x\n", "is_dma_mapped", (unsigned)m->is_dma_mapped);
        kiv_printk("%-20s: %p\n", "os_sglist", m->os_sglist);
        kiv_printk("%-20s: %d\n", "sglist_count", m->sglist_count);
        kiv_printk("%-20s: %d\n", "pgsize", m->pgsize);
        kiv_printk("%-20s: %d\n", "sgsize", m->sgsize);
        kiv_printk("%-20s: %p\n", "pci_dev", (void *)m->pci_dev);
        kiv_printk("%-20s: %p\n", "page_list_ptrs", (void *)m->page_list_ptrs);
        kiv_printk("%-20s: %p\n", "sg_list_ptrs", (void *)m->sg_list_ptrs);
        kiv_printk("%-20s: %p\n", "chunks", (void *)m->chunks);
        kiv_printk("%-20s: %d\n", "nalloc_chunks", m->nalloc_chunks);
        kiv_printk("%-20s: %d\n", "nchunks", m->nchunks);
    }
    kiv_printk("*********************************\n");
}

extern "C" void dump_mem_range(const char *name, KivMemRange *r)
{
    kiv_printk("%-16s: %p\n", name, (void *)r);
    if (!r)
        return;
    kiv_printk("%-20s: %p\n", "addr", (void *)r->addr);
    kiv_printk("%-20s: %08x\n", "physaddr", r->physaddr);
    kiv_printk("%-20s: %08x\n", "size", r->size);
}

extern "C" void dump_rbuf(const char *name, rbuf *rec)
{
    kiv_printk("%-16s: %p\n", name, (void *)rec);
    if (!rec)
        return;
    kiv_printk("%-20s: %p \n", "m_MemP", rec->os.m_MemP);
    dump_mem_mapping("map", &rec->os.map);
    kiv_printk("%-20s: %08x \n", "m_XferSize", rec->m_XferSize);
    kiv_printk("%-20s: %08x \n", "SgEntries", rec->SgEntries);
    kiv_printk("%-20s: %p \n", "SgChunksList", (void *)rec->SgChunksList);
    kiv_printk("%-20s: %08x \n", "m_nChunks", rec->m_nChunks);
    kiv_printk("%-20s: %08x \n", "InitialChunks", rec->InitialChunks);
    kiv_printk("%-20s: %08x \n", "AllocatedEntries", rec->AllocatedEntries);
    kiv_printk("%-20s: %p \n", "AllocatedSgList", (void *)rec->AllocatedSgList);
    kiv_printk("%-20s: %08x \n", "m_SglistSize", load_relaxed(rec->m_SglistSize));
    kiv_printk("%-20s: %08x \n", "m_SgUsed", rec->m_SgUsed);
    kiv_printk("%-20s: %08x \n", "m_Idx", rec->m_Idx);
    kiv_printk("%-20s: %p \n", "m_user_address", rec->m_user_address);
    kiv_printk("%-20s: %08x \n", "m_WriteFlag", rec->m_WriteFlag);
    kiv_printk("%-20s: %08x \n", "m_FirstAddr", rec->m_FirstAddr);
    kiv_printk("%-20s: %08x \n", "m_LinesXferred", rec->m_LinesXferred);
    kiv_printk("%-20s: %p \n", "m_SgVirtAddr", (void *)rec->m_SgVirtAddr);
    kiv_printk("%-20s: %08x \n", "is_adjusted", rec->is_adjusted);
    kiv_printk("%-20s: %08x \n", "m_SgAdjustedEntry", rec->m_SgAdjustedEntry);
    kiv_printk("%-20s: %08x \n", "m_SgAdjustedSize", rec->m_SgAdjustedSize);
    kiv_printk("%-20s: %08x \n", "SgArrayAdjustedChunk", rec->SgArrayAdjustedChunk);
    kiv_printk("%-20s: %08x \n", "SgArrayAdjustedSize", rec->SgArrayAdjustedSize);
    kiv_printk("%-20s: %08x \n", "m_Active", rec->m_Active);
}

extern "C" void dump_sglists(Kiv_Dev *dev, rbuf *rec)
{
    if (!rec)
        return;
    const kiv_u32 chunks = rec->os.map.nalloc_chunks > 0 ? (kiv_u32)rec->os.map.nalloc_chunks : 0;
    for (kiv_u32 i = 0; i < chunks && rec->SgChunksList; ++i)
        KIV_LOG(dev, 4, KIV_DBG_BUFFERS, "chunk %4d: %08x %08x\n", (int)i,
                rec->SgChunksList[i].busaddr, rec->SgChunksList[i].count);
    for (kiv_u32 i = 0; i < rec->AllocatedEntries && rec->AllocatedSgList; ++i)
        KIV_LOG(dev, 4, KIV_DBG_BUFFERS, "range %4d: %p %08x %08x\n", (int)i,
                (void *)rec->AllocatedSgList[i].addr, rec->AllocatedSgList[i].physaddr,
                rec->AllocatedSgList[i].size);
    for (kiv_u32 i = 0; i < rec->SgEntries; ++i) {
        const KivPCISg *e = kiv_get_sg_address_for_page(dev, rec, (int)i);
        if (!e) {
            KIV_LOG(dev, 4, KIV_DBG_BUFFERS, "return from kiv_get_sg_address_for_page NULL !!! \n");
            break;
        }
        KIV_LOG(dev, 4, KIV_DBG_BUFFERS, "%4d: %p-> %08x %08x\n", (int)i, (const void *)e,
                e->busaddr, e->count);
    }
}
