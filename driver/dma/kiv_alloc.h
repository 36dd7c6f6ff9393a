//
// Ring buffer memory: mapping a buffer for its DMA owner, the scatter-gather
// bookkeeping taken over from the OS layer, releases, buffer modes, driver
// pages for mmap and the copy-mode transfers. C++-only; the OS layer's
// entry points (page lookups, kiv_alloc_kernel_buffer) are in Kiv_Dev.h.
//
// Who may touch what:
// - A list is in place exactly while m_SglistSize is nonzero. It goes to 0
//   only inside the board critical section after a check that the engine
//   cannot be using the buffer, and becomes nonzero again only when a new
//   list is complete. Code outside the critical section reads it with
//   kiv::load_relaxed; the engine code skips a buffer without a list.
// - A buffer's mapping, range table and list bookkeeping change only under
//   the buffer-mapping mutex, and only while no list is in place.
// - The page lookups for mmap run inside the board critical section and
//   read npages, page_list_ptrs and AllocatedEntries atomically.
#ifndef KIV_ALLOC_H
#define KIV_ALLOC_H

#include "base/kiv_internal.h"

namespace kiv {

namespace buf {
constexpr kiv_u32 kModeCopy = 1;
constexpr kiv_u32 kModeMmap = 2;
constexpr kiv_u32 kModePersistent = 4;
constexpr kiv_u32 kModeQuery = 0xFFFFFFFFu;
// npages and sg_entries_needed of a mapping are 16-bit.
constexpr kiv_u32 kMaxPages = 0xFFFF;

// The buffer's pages are the driver's own, not a process's pinned memory.
// A ring mapped over user memory keeps it across a switch into copy or
// mmap mode: its pages begin wherever the program's page begins, so they
// are never copied to or from, handed out by a page lookup, nor kept as a
// persistent buffer; the engine moves their data in place. Read under the
// buffer-mapping mutex, or by a page lookup that found the page list (a
// mapping change hides the list first).
inline bool driver_pages(const KivMemMapping &m) { return m.user_mem == 0; }

// Bytes a copy may move for a buffer: its transfer size, never past its pages.
inline unsigned long copy_bytes(const rbuf *rb)
{
    const unsigned long pages = (unsigned long)rb->os.map.npages * KIV_PAGE_SIZE;
    return rb->m_XferSize < pages ? rb->m_XferSize : pages;
}
} // namespace buf

} // namespace kiv

namespace kiv::tag {
constexpr int kBufferRetire = 42;
constexpr int kPageLookup = 43;
constexpr int kRingUser = 54;
} // namespace kiv::tag

extern "C" {

// A thread that works on the channel's buffer records outside the board
// critical section (mapping, lists, copies) counts itself in and out; the
// buffer table is never replaced while one is in. Process context. A call
// that changes the channel's DMA enters to_change: counted only if its
// caller may change it, asked in the section the count is taken in; false
// when not counted.
bool kiv_ring_user_enter(Kiv_Dev *dev, bool to_change);
void kiv_ring_user_leave(Kiv_Dev *dev);

// Board critical section held: the engine may still move data for the
// channel (active, a buffer loaded, buffers queued or a free run), or a
// ring user is in.
bool kiv_ring_busy(const Kiv_Dev *dev);

// Ring slot of a buffer count; 0 while the ring is empty. No lock needed.
int kiv_safe_bufnum(Kiv_Dev *dev, int bufnum);

// Board critical section held: the engine holds buffer rb (table slot
// slot), or will load it while the channel runs.
bool kiv_engine_may_use(const Kiv_Dev *dev, const rbuf *rb, kiv_u32 slot);

// Maps buffer bufnum for the caller (user memory, or driver pages in copy
// and mmap mode) and makes the caller the channel's DMA owner. 0, -22
// (number, owner, size 0, too many pages, buffer in the engine), or the
// failure of the list building. Process context, no lock held.
int kiv_map_buffer(Kiv_Dev *dev, int bufnum, void *buf, kiv_u32 size, kiv_u32 direction,
                   void *handle);
// The list building of kiv_map_buffer; buffer-mapping mutex held, no list
// in place.
int kiv_BuildSgList(Kiv_Dev *dev, kiv_u32 bufnum, void *uaddr, kiv_u32 xfersize);
int kiv_allocate_sglist(Kiv_Dev *dev, kiv_u32 iolength, int bufnum);

// Releases buffer bufnum (a persistent driver buffer only forgets its user
// address). 0; -22 for a caller that does not own the channel's DMA or a
// buffer the engine may be using.
int kiv_unmap_buffer(Kiv_Dev *dev, kiv_u32 bufnum);
// The same for the core's own clean-up (module stop, time-out handling):
// past the ownership rule, still never under the engine.
int kiv_release_buffer(Kiv_Dev *dev, kiv_u32 bufnum);
// The same, only while still(dev, buffer, arg) holds in the section that
// takes the buffer's list out of the engine's reach (board critical
// section held there): for a caller whose right to the buffer rests on
// state others may change meanwhile. 1 when it did not hold (nothing
// released), else as kiv_release_buffer.
typedef bool (*kiv_buffer_test)(const Kiv_Dev *dev, const rbuf *rb, const void *arg);
int kiv_release_buffer_if(Kiv_Dev *dev, kiv_u32 bufnum, kiv_buffer_test still, const void *arg);
void kiv_clear_sgtodo(Kiv_Dev *dev, rbuf *rec);
void kiv_clear_sg_entry(Kiv_Dev *dev, rbuf *rec);

// Releases buffers 0..m_Numbufs-1: 0, or -22 for a caller that may not
// change the channel's DMA or while the engine may use one of them.
// kiv_set_kernel_buffers gives the previous mode bits, or -22 for a caller
// that does not own the channel's DMA (a query is anyone's), or when leaving
// the driver-buffer modes would need this release and it is refused.
int kiv_clear_kernel_buffers(Kiv_Dev *dev);
// kiv_set_kernel_buffers and kiv_clear_rbuf: see kiv_internal.h.

// Copy mode. Both may sleep: never inside the board critical section.
// Output data of the queued buffers up to m_Todo (kiv_prepare_dma_buffers_to
// in kiv_internal.h stops at the count a start is about to set).
void kiv_prepare_dma_buffers(Kiv_Dev *dev);
void kiv_copy_ring_buffer_to_user(Kiv_Dev *dev, int waitbuf);

// Debug dumps; callers test the debug mask.
void dump_mem_mapping(const char *name, KivMemMapping *map);
void dump_mem_range(const char *name, KivMemRange *range);
void dump_rbuf(const char *name, rbuf *rec);
void dump_sglists(Kiv_Dev *dev, rbuf *rec);

} // extern "C"

namespace kiv {

// A ring user for as long as it lives. A call the owner rule refuses
// never counts, so it never keeps the owner from replacing the table.
class RingUse {
public:
    enum For { reading, change };
    explicit RingUse(Kiv_Dev *dev, For f = reading)
        : dev_(dev), in_(kiv_ring_user_enter(dev, f == change))
    {
    }
    ~RingUse()
    {
        if (in_)
            kiv_ring_user_leave(dev_);
    }
    RingUse(const RingUse &) = delete;
    RingUse &operator=(const RingUse &) = delete;

    // The caller may not change the channel's DMA: the call answers -22.
    [[nodiscard]] bool refused() const { return !in_; }

private:
    Kiv_Dev *dev_;
    bool in_;
};

} // namespace kiv

#endif // KIV_ALLOC_H
