// driver/entry: what the OS layer calls: module start and stop, minors,
// file operations and the ioctl transport, the interrupt entry and the
// accessors for other kernel code.
//
// File operations of a channel: open and release, one-buffer read and write
// through buffer 0 of the ring, mmap of the register windows, and the ioctl
// transport that stages a request for the control dispatcher.
#include "dma/kiv_alloc.h"
#include "dma/kiv_dma.h"
#include "base/kiv_internal.h"
#include "regs/kiv_set.h"

using kiv::load_relaxed;
using kiv::store_relaxed;
using kiv::dma::AbortBy;

namespace {

// Critical-section tags.
// Tags of this file's own sections; the serial link owns 14 and 15.
constexpr int kTagClearDma = 52;
constexpr int kTagSingleBuf = 53;

// Kiv_Dev::m_SingleClaim.
constexpr kiv_u8 kClaimNone = 0;
constexpr kiv_u8 kClaimOwner = 1;
constexpr kiv_u8 kClaimGivesBack = 2;

// Trace codes.
constexpr kiv_u32 kTrReadPrepFailed = 0x4456;
constexpr kiv_u32 kTrWritePrepFailed = 0x4123;

constexpr int kEFAULT = -14;
constexpr int kEINVAL = -22;
constexpr int kEBUSY = -16;
constexpr int kEINTR = -4;
constexpr int kENOMEM = -12;

// ---- the command word ----
constexpr kiv_u32 kIocNrMask = 0xFF;
constexpr kiv_u32 kIocTypeShift = 8;
constexpr kiv_u32 kIocTypeMask = 0xFF;
constexpr kiv_u32 kIocSizeShift = 16;
constexpr kiv_u32 kIocSizeMask = 0x3FFF;
constexpr kiv_u32 kIocIn = 0x40000000;  // the caller passes data in
constexpr kiv_u32 kIocOut = 0x80000000; // the caller takes data out
constexpr kiv_u32 kIocMaxNr = 2;
constexpr kiv_u32 kStageSmall = 64;
constexpr kiv_u32 kStageLarge = KIV_IOCTL_MAX_BYTES;
static_assert(kStageLarge == KIV_IOCTL_BUF_BYTES);
static_assert(((KIV_IOCTL_CMD >> kIocTypeShift) & kIocTypeMask) == (kiv_u32)KIV_IOC_MAGIC);
static_assert(((KIV_IOCTL_CMD32 >> kIocTypeShift) & kIocTypeMask) == (kiv_u32)KIV_IOC_MAGIC);
static_assert(sizeof(kiv_ioctl_struct) == 40 && sizeof(kiv_ioctl_struct32) == 28);
static_assert(__builtin_offsetof(kiv_ioctl_struct32, bytesReturned) == 16);

const char kStageTag[] = "IoctlStage";

// A record whose board id has no family is not driven.
bool has_family(const Kiv_Dev *dev) { return dev->m_kiv_device_ioctl != nullptr; }

// Board ids 0, 1 and 0x20 move bytes; every other moves whole words.
bool moves_words(const Kiv_Dev *dev) { return kiv::board_has(dev->devid, kiv::board::kWordTransfers); }

// The count that is transferred and returned; 0 means nothing to do. A
// count no buffer can have is left as it is, for the mapping to refuse.
unsigned long round_count(const Kiv_Dev *dev, unsigned long count, bool up)
{
    if (!moves_words(dev))
        return count;
    if (!up)
        return count & ~3ul;
    if (count > 0xFFFFFFFFul)
        return count;
    return (count + 3) & ~3ul;
}

bool driver_memory(const Kiv_Dev *dev) { return load_relaxed(dev->m_use_kernel_buffers) != 0; }

rbuf *buffer0(Kiv_Dev *dev) { return dev->m_Rbufs && dev->m_MaxRbufs > 0 ? dev->m_Rbufs : nullptr; }

// Buffer 0 is the mapping `owner` made of `addr`, with its list in place.
// Board critical section or buffer-mapping mutex held: the address changes
// only under the mutex, while no list is in place.
bool buffer0_is(const Kiv_Dev *dev, kiv_pid_t owner, const void *addr)
{
    const rbuf *rb = dev->m_Rbufs && dev->m_MaxRbufs > 0 ? dev->m_Rbufs : nullptr;
    return rb && load_relaxed(dev->dma_pid) == owner && kiv::load_acquire(rb->m_SglistSize) != 0 &&
           rb->m_user_address == addr;
}

// A single-buffer transfer: the ring generation its preparation set and the
// mapping it made. The caller may sleep (copies, the wait); afterwards
// buffer 0 and the counters are its own only while the generation, the DMA
// owner and buffer 0's mapping are unchanged. Another thread of the process
// may have cleared the channel, set the ring afresh or mapped buffer 0 again
// meanwhile, and another process mapped buffer 0 and started a transfer of
// its own.
struct Single {
    kiv_u32 gen;
    kiv_pid_t owner;
    const void *addr;
    bool own(const Kiv_Dev *dev) const
    {
        return kiv::dma::ring_unchanged(dev, gen, owner) && buffer0_is(dev, owner, addr);
    }
};

bool buffer0_still_mine(const Kiv_Dev *dev, const rbuf *, const void *arg)
{
    const Single *t = static_cast<const Single *>(arg);
    return buffer0_is(dev, t->owner, t->addr);
}

// Buffer 0 holds what a failed mapping of the caller's address left: no
// list in place, no other owner.
bool buffer0_left_over(const Kiv_Dev *dev, const rbuf *rb, const void *arg)
{
    const Single *t = static_cast<const Single *>(arg);
    const kiv_pid_t owner = load_relaxed(dev->dma_pid);
    return kiv::load_acquire(rb->m_SglistSize) == 0 && rb->m_user_address == t->addr &&
           (owner == 0 || owner == t->owner);
}

// The counters stop being a one-buffer transfer's at its end. Only the
// transfer that holds the ring alone marks them, so the mark is its own.
// A transfer that returns (t given) drops what it queued and did not run:
// no later start or resume hands the engine a buffer over its memory.
void end_single(Kiv_Dev *dev, const Single *t = nullptr)
{
    kiv_start_critical_src(dev, kTagSingleBuf);
    if (t && dev->m_SingleBuf && dev->m_RingGen == t->gen && !kiv::dma::engine_may_hold(dev)) {
        store_relaxed(dev->m_Todo, dev->m_Done);
        if (kiv::ring_diff(dev->m_Prepared, dev->m_Done) > 0)
            store_relaxed(dev->m_Prepared, dev->m_Done);
    }
    dev->m_SingleBuf = 0;
    kiv_end_critical_src(dev, kTagSingleBuf);
}

// A one-buffer transfer ends by releasing its mapping of buffer 0, however
// the ring went meanwhile, and only that: a mapping made since by another
// thread is that thread's, and one still in the engine stays.
void release_buffer0(Kiv_Dev *dev, const Single &t)
{
    (void)kiv_release_buffer_if(dev, 0, buffer0_still_mine, &t);
    end_single(dev, &t);
}

// Write: the caller's bytes into buffer 0's driver pages, exactly `count`
// of them, and zeros up to the word the engine reads last. A buffer 0
// mapped over the caller's memory before a switch into a driver-buffer
// mode is sent from there, as it was mapped.
int fill_buffer0(Kiv_Dev *dev, const Single &t, const void *user_buf, unsigned long count,
                 unsigned long rounded)
{
    rbuf *rb = buffer0(dev);
    if (!rb)
        return kEINVAL;
    KIV_LOG(dev, 4, KIV_DBG_WRITE, "syncing pages for write\n");
    int r = 0;
    // Under the mutex nobody maps or releases buffer 0 behind our back.
    kiv_map_buffer_mutex_lock();
    void **pages = rb->os.map.page_addresses;
    const unsigned long room = kiv::buf::copy_bytes(rb);
    if (!t.own(dev)) {
        r = kEINTR;
    } else if (!kiv::buf::driver_pages(rb->os.map)) {
        r = 0;
    } else if (!pages || rounded > room) {
        r = kEINVAL;
    } else if (kiv_copy_pages_from_user(pages, user_buf, count) != 0) {
        r = kEFAULT;
    } else if (rounded > count) {
        // The tail lies in one word, so in one page.
        auto *page = static_cast<kiv_u8 *>(pages[count / KIV_PAGE_SIZE]);
        kiv_memset(page + count % KIV_PAGE_SIZE, 0, rounded - count);
    }
    kiv_map_buffer_mutex_unlock();
    return r;
}

// Runs the prepared buffer 0 and waits for it. A buffer that did not
// complete is aborted and the engine given its pause before buffer 0 goes.
// When the transfer stopped being the caller's own (see Single), the answer
// is -4 and nothing of the ring is touched: *own tells the caller that no
// data of its own is in buffer 0.
int run_single(Kiv_Dev *dev, const Single &t, bool write, bool *own)
{
    *own = false;
    kiv_start_critical_src(dev, kiv::tag::kStartBuffers);
    if (!t.own(dev)) {
        kiv_end_critical_src(dev, kiv::tag::kStartBuffers);
        return kEINTR;
    }
    // The board's one count and command word were given to this transfer
    // before it mapped (BoardTurn); should they be another channel's all
    // the same, the start is refused with nothing left to do (buffer 0 goes
    // with the caller's release).
    if (kiv::dma::board_transfer_elsewhere(dev)) {
        store_relaxed(dev->m_Todo, (bufcnt_t)0);
        kiv_end_critical_src(dev, kiv::tag::kStartBuffers);
        return kEBUSY;
    }
    if (dev->m_Turn == kiv::dma::turn::kGranted)
        store_relaxed(dev->m_Turn, kiv::dma::turn::kNone);
    // KS_WAITBUF of another thread reads and writes these outside the section.
    store_relaxed(dev->m_WaitIrp, 1u);
    store_relaxed(dev->m_Wait, (bufcnt_t)1);
    // A finishing stop since the preparation (anyone's to ask) found nothing
    // loaded and cut the count to it: this buffer is still to do.
    store_relaxed(dev->m_Todo, (bufcnt_t)1);
    if (write && load_relaxed(dev->m_use_buffer_copy))
        store_relaxed(dev->m_Prepared, (bufcnt_t)1); // copied in above
    // Another thread's stop, free or time-out may end the transfer before
    // the wait begins: its wake-up must not be erased by the wait's arming.
    const kiv_u16 armed = kiv_arm_waitdma(dev);
    // The holder hands buffer 0 over: the one load a held ring takes.
    StartNext(dev);
    kiv_end_critical_src(dev, kiv::tag::kStartBuffers);

    int rc = kiv_waitdma_armed(dev, armed, 1);

    kiv_start_critical_src(dev, kTagSingleBuf);
    if (!t.own(dev)) {
        kiv_end_critical_src(dev, kTagSingleBuf);
        KIV_LOG(dev, 2, KIV_DBG_BUFFERS, "%s: the channel's DMA was cleared while waiting\n",
                write ? "write" : "read");
        return kEINTR;
    }
    *own = true;
    const bool done = kiv::ring_diff(dev->m_Done, 1) >= 0;
    if (!done)
        (void)kiv_abortdma_as(dev, AbortBy::internal);
    if (write)
        KIV_LOG(dev, 4, KIV_DBG_WRITE, "write: after sleep done %d todo %d cmd %x\n",
                (int)dev->m_Done, (int)dev->m_Todo, kiv_get(dev, kiv::dma::KIV_SG_NXT_CNT));
    else
        KIV_LOG(dev, 5, KIV_DBG_READ, "read: after sleep done %d todo %d cmd %x\n",
                (int)dev->m_Done, (int)dev->m_Todo, kiv_get(dev, kiv::dma::KIV_SG_NXT_CNT));
    kiv_end_critical_src(dev, kTagSingleBuf);
    // A time-out or an abort on interrupt stopped the engine inside the
    // section, where it could not be given its pause.
    if (!done || rc != 0)
        kiv_abort_dma_sleep();
    // Woken for nothing (a user wake-up): the data never arrived.
    if (!done && rc == 0)
        rc = kEINTR;
    return rc;
}

// ---- clearing a channel's DMA ----

// Critical section held. Stored whole: the accessors and copy mode read
// these outside the section.
void reset_counters(Kiv_Dev *dev, bufcnt_t todo)
{
    kiv::dma::renew_ring(dev);
    store_relaxed(dev->m_Todo, todo);
    store_relaxed(dev->m_Started, (bufcnt_t)0);
    store_relaxed(dev->m_Loaded, (bufcnt_t)0);
    store_relaxed(dev->m_Done, (bufcnt_t)0);
    store_relaxed(dev->m_Wait, (bufcnt_t)0);
    store_relaxed(dev->m_Prepared, (bufcnt_t)0);
    store_relaxed(dev->m_Curbuf, 0u);
    dev->m_Nxtbuf = 0;
    store_relaxed(dev->m_Freerun, 0u);
    // A wait on the old ring waits for nothing any more.
    (void)kiv_wakeup_dma(dev);
}

bool holds_memory(const rbuf *rb)
{
    return load_relaxed(rb->m_SglistSize) != 0 || load_relaxed(rb->os.map.npages) != 0 ||
           kiv::load_acquire(rb->os.map.page_list_ptrs) != nullptr;
}

// What a program mapped still stands in a buffer of the channel: it was
// mapped, or kept by the engine, while the clear released buffer by buffer.
// Persistent driver pages outlive their unmap and are the driver's; which
// pages a mapping has is read only behind its published list, as the page
// lookups read it. Critical section held.
bool holds_program_mapping(const Kiv_Dev *dev)
{
    const bool persistent = driver_memory(dev) && load_relaxed(dev->m_persistent_buffers);
    const int n = dev->m_Rbufs ? dev->m_MaxRbufs : 0;
    for (int b = 0; b < n; ++b) {
        const rbuf *rb = &dev->m_Rbufs[b];
        if (!holds_memory(rb))
            continue;
        if (!persistent || !kiv::load_acquire(rb->os.map.page_list_ptrs) ||
            !kiv::buf::driver_pages(rb->os.map))
            return true;
    }
    return false;
}

// Who clears: the caller (the owner rule holds), the core itself (module
// stop), or the last close for an owner that had no file left, which goes
// on only while that stays so (see still_closed).
enum class ClearBy { caller, internal, last_close };

// The last close decided on a count that an open may raise again at once:
// an owner with a file again keeps its ring, and whatever it mapped since.
bool still_closed(const Kiv_Dev *dev, const rbuf *, const void *owner)
{
    return kiv::no_file_open(dev) &&
           load_relaxed(dev->dma_pid) == *static_cast<const kiv_pid_t *>(owner);
}

struct Cleared {
    kiv_u32 gen; // the ring generation the clear's reset began
};

// The caller's clear releases what was mapped before its reset, while the
// channel is still the caller's to change.
bool mapped_before(const Kiv_Dev *dev, const rbuf *rb, const void *arg)
{
    const kiv_u32 gen = static_cast<const Cleared *>(arg)->gen;
    return (kiv_s32)(gen - load_relaxed(rb->m_MapGen)) > 0 && kiv::dma_caller_may_change(dev);
}

int clear_dma(Kiv_Dev *dev, ClearBy by, kiv_pid_t closed_owner = 0)
{
    const bool internal = by != ClearBy::caller;
    const bool last_close = by == ClearBy::last_close;
    kiv::dma::RingHold hold(dev);
    KIV_LOG(dev, 4, KIV_DBG_BUFFERS, "kiv_clear_dma current = %x dma_pid = %x\n",
            (unsigned)kiv_get_current_pid(), (unsigned)load_relaxed(dev->dma_pid));
    kiv_start_critical_src(dev, kTagClearDma);
    if (last_close && !still_closed(dev, nullptr, &closed_owner)) {
        kiv_end_critical_src(dev, kTagClearDma);
        KIV_LOG(dev, 4, KIV_DBG_OPEN, "release: the channel was opened again\n");
        return 0;
    }
    // Another process's transfer may still run in these buffers.
    if (!internal && !kiv::dma_caller_may_change(dev)) {
        kiv_end_critical_src(dev, kTagClearDma);
        KIV_LOG(dev, 2, KIV_DBG_BUFFERS, "clear_dma: the channel's DMA belongs to %d\n",
                (int)load_relaxed(dev->dma_pid));
        return kEINVAL;
    }
    // Released below buffer by buffer: no start loads one meanwhile.
    hold.take();
    (void)kiv_abortdma_as(dev, internal ? AbortBy::stop : AbortBy::caller);
    // From here on nobody who slept on this ring may act on it; its waiter
    // returns now, with nothing. The ring is emptied with the abort: an
    // interrupt served before the buffers are unmapped would otherwise
    // take the abort and load the next buffer into the engine again.
    reset_counters(dev, 0);
    // The board's one count goes on to the next in line; module stop
    // starts nothing.
    if (by != ClearBy::internal)
        kiv_pass_turn(dev);
    // What is mapped from here on is not this clear's to release.
    const Cleared cleared{load_relaxed(dev->m_RingGen)};
    // With no owner, another process may map before the end: then the
    // channel is its, and nothing of it is this clear's to reset. Read
    // after the reset: a mapping that counts as older took its owner before.
    const kiv_pid_t owner = load_relaxed(dev->dma_pid);
    kiv_end_critical_src(dev, kTagClearDma);
    // The pause lets a stopped engine finish its last bus cycle; an engine
    // that was never reachable has none.
    if (!internal || dev->m_MemBase)
        kiv_abort_dma_sleep();

    const int n = dev->m_Rbufs ? dev->m_MaxRbufs : 0;
    for (int b = 0; b < n; ++b) {
        if (!holds_memory(&dev->m_Rbufs[b]))
            continue;
        KIV_LOG(dev, 4, KIV_DBG_BUFFERS, "Release calling unmap_buffer for unit %d chan %d %d\n",
                (int)dev->m_Unitno, (int)dev->m_DmaChannel, b);
        if (last_close) {
            if (kiv_release_buffer_if(dev, (kiv_u32)b, still_closed, &closed_owner) == 1)
                break;
        } else if (internal) {
            (void)kiv_release_buffer(dev, (kiv_u32)b);
        } else {
            (void)kiv_release_buffer_if(dev, (kiv_u32)b, mapped_before, &cleared);
        }
    }

    // Another thread of the owner may have mapped since: the clear leaves
    // the owner and that mapping alone, as the last close does.
    kiv_start_critical_src(dev, kTagClearDma);
    bool disown = last_close ? still_closed(dev, nullptr, &closed_owner)
                             : internal || (load_relaxed(dev->dma_pid) == owner &&
                                            !holds_program_mapping(dev));
    // So does the owner's one-buffer transfer whose mapping is still to
    // come; should it never stand, the transfer gives the channel back.
    if (disown && by == ClearBy::caller && dev->m_SingleClaim != kClaimNone) {
        dev->m_SingleClaim = kClaimGivesBack;
        disown = false;
    }
    if (disown) {
        store_relaxed(dev->dma_pid, 0);
        reset_counters(dev, 0);
        dev->m_ReportedNumbufs = 0;
    }
    kiv_end_critical_src(dev, kTagClearDma);
    return 0;
}

// ---- the ioctl transport ----

struct Request {
    kiv_u32 code;
    kiv_u32 in_size;
    kiv_u32 out_size;
    kiv_u64 in_buffer;
    kiv_u64 out_buffer;
};

void *user_ptr(kiv_u64 a) { return reinterpret_cast<void *>((kiv_uptr)a); }

// The record the caller passed, by the caller's kind, zero-extended.
int read_request(const void *arg, bool is32, kiv_ioctl_struct *raw64, Request *req)
{
    if (is32) {
        kiv_ioctl_struct32 r;
        kiv_memset(&r, 0, sizeof r);
        if (kiv_copy_from_user(&r, arg, sizeof r) != 0)
            return kEFAULT;
        *req = Request{r.controlCode, r.inSize, r.outSize, r.inBuffer, r.outBuffer};
        return 0;
    }
    kiv_memset(raw64, 0, sizeof *raw64);
    if (kiv_copy_from_user(raw64, arg, sizeof *raw64) != 0)
        return kEFAULT;
    *req = Request{raw64->controlCode, raw64->inSize, raw64->outSize, raw64->inBuffer,
                   raw64->outBuffer};
    return 0;
}

// The large stage: the channel's m_IoctlBuf when no other request holds it,
// else a buffer of this request's own, so no two requests ever share one
// and none waits for another (a request may sleep for as long as its code
// waits, e.g. for an event another request raises).
class LargeStage {
  public:
    explicit LargeStage(Kiv_Dev *dev) : dev_(dev)
    {
        kiv_u32 idle = 0;
        if (__atomic_compare_exchange_n(&dev->m_IoctlBufBusy, &idle, 1u, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED)) {
            buf_ = dev->m_IoctlBuf;
            return;
        }
        buf_ = static_cast<kiv_u8 *>(kiv_get_kernel_mem(kStageLarge, kStageTag));
        own_ = buf_ != nullptr;
    }
    ~LargeStage()
    {
        if (own_)
            kiv_free_kernel_mem(buf_, kStageLarge, kStageTag);
        else if (buf_)
            __atomic_store_n(&dev_->m_IoctlBufBusy, 0u, __ATOMIC_RELEASE);
    }
    LargeStage(const LargeStage &) = delete;
    LargeStage &operator=(const LargeStage &) = delete;
    kiv_u8 *get() const { return buf_; }

  private:
    Kiv_Dev *dev_;
    kiv_u8 *buf_ = nullptr;
    bool own_ = false;
};

kiv_u32 min_u32(kiv_u32 a, kiv_u32 b) { return a < b ? a : b; }

// Stages the arguments, runs the dispatcher (its result in *rc) and copies
// its answer back: 0, or -14 when the caller's memory refused a copy.
int dispatch(Kiv_Dev *dev, const void *file, const Request &q, kiv_u8 *stage, kiv_u32 capacity,
             kiv_u32 *returned, int *rc)
{
    kiv_memset(stage, 0, capacity);
    void *in = user_ptr(q.in_buffer);
    void *out = user_ptr(q.out_buffer);
    // inSize 0 with an argument address: the request is answered in place.
    const bool in_place = q.in_size == 0 && in != nullptr;
    if (q.in_size > 0 && kiv_copy_from_user(stage, in, q.in_size) != 0)
        return kEFAULT;
    if (in_place && q.out_size > 0 && kiv_copy_from_user(stage, in, q.out_size) != 0)
        return kEFAULT;

    *returned = 0;
    *rc = KivIoctlCommonFile(dev, file, q.code, stage, capacity, q.in_size, q.out_size, returned);

    // Never more than the stage holds, nor than the caller has room for.
    const kiv_u32 back = min_u32(min_u32(*returned, capacity), q.out_size);
    if (back > 0 && kiv_copy_to_user(in_place ? in : out, stage, back) != 0)
        return kEFAULT;
    return 0;
}

} // namespace

// ---- open, release ------------------------------------------------------------------------------

extern "C" int kiv_private_open(Kiv_Dev *dev)
{
    __atomic_fetch_add(&dev->m_IsOpen, 1, __ATOMIC_RELAXED);
    KIV_LOG(dev, 4, KIV_DBG_OPEN, "open: %p channel %d chan0_p = %x pid %x\n", (void *)dev,
            (int)dev->m_DmaChannel, (unsigned)(kiv_uptr)dev->m_chan0_p,
            (unsigned)kiv_get_current_pid());
    return 0;
}

extern "C" int kiv_private_release(Kiv_Dev *dev) { return kiv_private_release_file(dev, nullptr); }

extern "C" int kiv_private_release_file(Kiv_Dev *dev, const void *file)
{
    const kiv_pid_t me = kiv_get_current_pid();
    KIV_LOG(dev, 4, KIV_DBG_OPEN, "release:  current %x dmaid %x numbufs %d\n", (unsigned)me,
            (unsigned)load_relaxed(dev->dma_pid), (int)load_relaxed(dev->m_Numbufs));
    if (load_relaxed(dev->dma_pid) == me)
        (void)kiv_clear_dma(dev);
    // The register lock goes with the file it was taken through, whoever
    // releases that (a child that inherited it); with the channel it was
    // taken through when its holder closes it; and at the channel's last
    // close, which also covers a holder that ended while a file it shared
    // stayed open.
    if (kiv_release_registers_of_file(dev, file))
        KIV_LOG(dev, 4, KIV_DBG_OPEN, "Unlocking register lock of the file\n");
    if (kiv_release_registers_of_channel(dev, 0))
        KIV_LOG(dev, 4, KIV_DBG_OPEN, "Unlocking register lock\n");
    KIV_LOG(dev, 4, KIV_DBG_OPEN, "release:  current %x abort %x done %d todo %d\n", (unsigned)me,
            (unsigned)load_relaxed(dev->m_Abort), (int)load_relaxed(dev->m_Done),
            (int)load_relaxed(dev->m_Todo));
    if (__atomic_sub_fetch(&dev->m_IsOpen, 1, __ATOMIC_RELAXED) > 0)
        return 0;
    if (kiv_release_registers_of_channel(dev, 1))
        KIV_LOG(dev, 4, KIV_DBG_OPEN, "Unlocking register lock at the last close\n");
    // No file of the channel is left, so its DMA owner, whose process shared
    // the file and closed or ended first, can never clear it: cleared here as
    // module stop clears it, or its pages stay pinned and the channel
    // refuses every other process. Unless the owner opens it again first.
    const kiv_pid_t owner = load_relaxed(dev->dma_pid);
    if (owner != 0) {
        KIV_LOG(dev, 4, KIV_DBG_OPEN, "release: clearing the DMA of %x at the last close\n",
                (unsigned)owner);
        kiv::RingUse use(dev);
        (void)clear_dma(dev, ClearBy::last_close, owner);
    }
    return 0;
}

extern "C" int kiv_clear_dma(Kiv_Dev *dev)
{
    kiv::RingUse use(dev, kiv::RingUse::change);
    if (use.refused())
        return kEINVAL;
    return clear_dma(dev, ClearBy::caller);
}

extern "C" int kiv_clear_dma_internal(Kiv_Dev *dev) { return clear_dma(dev, ClearBy::internal); }

// ---- one-buffer transfers -------------------------------------------------------------------------

namespace {

// The channel runs or holds its ring: a one-buffer transfer is refused
// (-16). Critical section held.
bool ring_taken(const Kiv_Dev *dev)
{
    return kiv::dma::engine_may_hold(dev) || load_relaxed(dev->m_RingHolds) != 0;
}

// While the engine may hold a buffer of the ring, its end would be counted
// as buffer 0's, and buffer 0 released while the engine moves its data.
// From here to its release buffer 0 is the transfer's: the ring is held,
// and refused while another holds it (buffer 0 may be the holder's to
// release). Another process's channel is refused here, where the hold
// would be taken, so that a transfer the mapping will refuse never holds
// the owner's ring: -22, as the mapping would answer. A channel nobody owns
// becomes the caller's here, as its mapping would make it a moment later,
// so that nobody maps in between into a ring this transfer holds.
int claim_buffer0(Kiv_Dev *dev, kiv::dma::RingHold &hold, kiv_u32 *gen)
{
    const kiv_pid_t me = kiv_get_current_pid();
    kiv_start_critical_src(dev, kTagSingleBuf);
    int r = 0;
    kiv_pid_t owner = 0;
    if (!kiv::dma_caller_may_change(dev))
        r = kEINVAL;
    else if (ring_taken(dev))
        r = kEBUSY;
    // A mapping records its owner under the buffer-mapping mutex, not here.
    else if (!__atomic_compare_exchange_n(&dev->dma_pid, &owner, me, false, __ATOMIC_RELAXED,
                                          __ATOMIC_RELAXED) &&
             owner != me)
        r = kEINVAL;
    if (r == 0) {
        hold.take();
        dev->m_SingleClaim = owner == 0 ? kClaimGivesBack : kClaimOwner;
    }
    *gen = dev->m_RingGen;
    kiv_end_critical_src(dev, kTagSingleBuf);
    return r;
}

// A refused transfer, its mapping gone, gives back the ring and the channel
// it claimed, unless a mapping of its process stands meanwhile: whoever
// maps next finds neither held.
void end_claim(Kiv_Dev *dev, kiv::dma::RingHold &hold, kiv_pid_t me)
{
    kiv_start_critical_src(dev, kTagSingleBuf);
    if (dev->m_SingleClaim == kClaimGivesBack && load_relaxed(dev->dma_pid) == me &&
        !holds_program_mapping(dev))
        store_relaxed(dev->dma_pid, 0);
    dev->m_SingleClaim = kClaimNone;
    hold.release();
    kiv_end_critical_src(dev, kTagSingleBuf);
}

// A read or write on a board whose channels share one transfer count and
// command word takes the board before anything of its own is mapped: a
// wait for it, and a wait that ends by a signal or its time-out, leave the
// program's ring as it was. Given back (to the next in line) by the
// transfer's start, or when the call ends without one.
class BoardTurn {
  public:
    explicit BoardTurn(Kiv_Dev *dev) : dev_(dev) {}
    ~BoardTurn() { give_back(); }
    BoardTurn(const BoardTurn &) = delete;
    BoardTurn &operator=(const BoardTurn &) = delete;

    // 0 once the board is this channel's; -22 or -16 as the claim would answer
    // (the channel runs or holds its ring, or another transfer of it
    // waits); -4 for a signal; the time-out answer of the wait.
    int take(bool write);

  private:
    void give_back();
    Kiv_Dev *dev_;
    bool in_ = false;
};

int BoardTurn::take(bool write)
{
    namespace turn = kiv::dma::turn;
    Kiv_Dev *dev = dev_;
    if (!kiv::board_has(dev->devid, kiv::board::kOneTransfer))
        return 0;
    kiv_start_critical_src(dev, kTagSingleBuf);
    // The claim's own answers, in its order: another process's channel
    // first, then a ring the channel runs or holds.
    if (!kiv::dma_caller_may_change(dev)) {
        kiv_end_critical_src(dev, kTagSingleBuf);
        return kEINVAL;
    }
    if (ring_taken(dev) || dev->m_Turn != turn::kNone) {
        kiv_end_critical_src(dev, kTagSingleBuf);
        return kEBUSY;
    }
    in_ = true;
    // A free board is this call's at once, with no wake-up: one would end
    // a KS_WAITBUF asleep on the channel's ring for nothing.
    if (!kiv_board_turn_elsewhere(dev)) {
        store_relaxed(dev->m_Turn, turn::kGranted);
    } else {
        store_relaxed(dev->m_Turn, turn::kSingle);
        kiv_pass_turn(dev); // given at once when nobody is ahead
    }
    const kiv_s32 limit =
        (kiv_s32)(write ? load_relaxed(dev->m_WriteTimeout) : load_relaxed(dev->m_ReadTimeout));
    const long ticks = limit > 0 ? (long)((kiv_s64)limit * kiv_HZ() / 1000) : 0;
    // Each pass sleeps until a wake-up of the channel; the hand-over wakes it.
    int rc = 0;
    while (dev->m_Turn != turn::kGranted) {
        const kiv_u16 seen = kiv::load_acquire(dev->os.m_wait_done);
        const bool ignore = load_relaxed(dev->m_ignore_user_signals) != 0;
        kiv_end_critical_src(dev, kTagSingleBuf);
        if (limit <= 0)
            rc = ignore ? kiv_wait_event(dev->os.wait, &dev->os.m_wait_done, seen)
                        : kiv_wait_event_interruptible(dev->os.wait, &dev->os.m_wait_done, seen);
        else
            rc = ignore ? kiv_wait_event_timeout(dev->os.wait, &dev->os.m_wait_done, seen, ticks)
                        : kiv_wait_event_interruptible_timeout(dev->os.wait, &dev->os.m_wait_done,
                                                               seen, ticks);
        kiv_start_critical_src(dev, kTagSingleBuf);
        if (rc == 0)
            continue; // woken: given the board, or waits on
        // Its time-out is reported as the transfer's own would be.
        if (rc != kEINTR) {
            if (load_relaxed(dev->m_TimeoutOK)) {
                store_relaxed(dev->m_WaitStatus, 2u);
            } else {
                store_relaxed(dev->m_WaitStatus, 1u);
                kiv::fetch_add_relaxed(dev->m_timeout, 1u);
            }
        }
        break;
    }
    kiv_end_critical_src(dev, kTagSingleBuf);
    return rc;
}

void BoardTurn::give_back()
{
    namespace turn = kiv::dma::turn;
    if (!in_)
        return;
    in_ = false;
    kiv_start_critical_src(dev_, kTagSingleBuf);
    if (dev_->m_Turn == turn::kSingle || dev_->m_Turn == turn::kGranted) {
        store_relaxed(dev_->m_Turn, turn::kNone);
        kiv_pass_turn(dev_);
    }
    kiv_end_critical_src(dev_, kTagSingleBuf);
}

int prepare_single(Kiv_Dev *dev, kiv::dma::RingHold &hold, void *user_buf, unsigned long count,
                   int write, Single *t)
{
    if (count > 0xFFFFFFFFul)
        return kEINVAL;
    kiv_u32 before = 0;
    const int claimed = claim_buffer0(dev, hold, &before);
    if (claimed != 0)
        return claimed;
    // A refused mapping leaves the ring as it was: it may be another
    // process's running ring.
    const kiv_pid_t me = kiv_get_current_pid();
    Single mapped{before, me, user_buf};
    const int r = kiv_map_buffer(dev, 0, user_buf, (kiv_u32)count, write ? 1u : 0u, nullptr);
    if (r != 0) {
        // A mapping that failed while its list was built may hold the
        // caller's pages: nobody but this call knows to give them back.
        (void)kiv_release_buffer_if(dev, 0, buffer0_left_over, &mapped);
        end_claim(dev, hold, me);
        return r;
    }
    kiv_start_critical_src(dev, kTagSingleBuf);
    const bool busy = kiv::dma::engine_may_hold(dev); // a ring started meanwhile
    // Another thread of ours may have mapped buffer 0 again since: then the
    // transfer would run in its buffer.
    const bool mine = buffer0_is(dev, me, user_buf);
    if (!busy && mine) {
        reset_counters(dev, 1);
        dev->m_SingleBuf = 1;
        *t = Single{dev->m_RingGen, me, user_buf};
        dev->m_SingleClaim = kClaimNone;
    }
    kiv_end_critical_src(dev, kTagSingleBuf);
    if (!busy && mine)
        return 0;
    // Refused: the mapping made for this transfer goes again, whatever was
    // done to the ring meanwhile, and only that one.
    release_buffer0(dev, mapped);
    end_claim(dev, hold, me);
    return kEBUSY;
}

} // namespace

extern "C" int kiv_prepare_for_single_buf(Kiv_Dev *dev, void *user_buf, unsigned long count,
                                          int write)
{
    kiv::dma::RingHold hold(dev);
    Single t;
    const int r = prepare_single(dev, hold, user_buf, count, write, &t);
    if (r == 0)
        end_single(dev); // the hold ends here: the caller runs nothing under it
    return r;
}

extern "C" int kiv_copy_ring_buffer_checked(Kiv_Dev *dev, bufcnt_t count, kiv_u32 gen)
{
    const kiv_u32 n = load_relaxed(dev->m_Numbufs);
    const kiv_u32 slot = n ? count % n : 0;
    if (!dev->m_Rbufs || slot >= (kiv_u32)dev->m_MaxRbufs)
        return 0;
    rbuf *rb = &dev->m_Rbufs[slot];
    KIV_LOG(dev, 4, KIV_DBG_DMA, "copy_ring_buffer_to_user %d\n", (int)slot);
    int r = 0;
    // Under the mutex the buffer is neither released nor mapped again.
    kiv_map_buffer_mutex_lock();
    if (!kiv::dma::ring_unchanged(dev, gen, kiv_get_current_pid()))
        r = kEINTR;
    else if (rb->m_user_address && rb->os.map.page_addresses && kiv::buf::driver_pages(rb->os.map) &&
             kiv_copy_pages_to_user(rb->m_user_address, rb->os.map.page_addresses,
                                    kiv::buf::copy_bytes(rb)) != 0)
        r = kEFAULT;
    kiv_map_buffer_mutex_unlock();
    return r;
}

extern "C" long kiv_private_read(Kiv_Dev *dev, void *user_buf, unsigned long count, long long *)
{
    if (!has_family(dev))
        return kEINVAL;
    const unsigned long n = round_count(dev, count, false);
    if (n == 0)
        return 0;
    KIV_LOG(dev, 4, KIV_DBG_BUFFERS, "read: going to prepare single buf\n");
    kiv::RingUse use(dev, kiv::RingUse::change);
    if (use.refused())
        return kEINVAL;
    BoardTurn turn(dev);
    const int w = turn.take(false);
    if (w != 0)
        return w;
    kiv::dma::RingHold hold(dev);
    Single t;
    const int r = prepare_single(dev, hold, user_buf, n, 0, &t);
    if (r != 0) {
        KivTrace(dev, kTrReadPrepFailed);
        return r;
    }
    bool own = false;
    int rc = run_single(dev, t, false, &own);
    // mmap mode: the data is in driver pages; copy mode copied it in the wait.
    if (own && driver_memory(dev) && !load_relaxed(dev->m_use_buffer_copy)) {
        const int c = kiv_copy_ring_buffer_checked(dev, 0, t.gen);
        if (rc == 0)
            rc = c;
    }
    release_buffer0(dev, t);
    return rc ? rc : (long)n;
}

extern "C" long kiv_private_read_nodma(Kiv_Dev *dev, void *user_buf, unsigned long count,
                                       long long *)
{
    if (!has_family(dev))
        return kEINVAL;
    const unsigned long n = round_count(dev, count, false);
    if (n == 0)
        return 0;
    KIV_LOG(dev, 4, KIV_DBG_BUFFERS, "read_nodma: going to prepare single buf\n");
    kiv::RingUse use(dev, kiv::RingUse::change);
    if (use.refused())
        return kEINVAL;
    kiv::dma::RingHold hold(dev);
    Single t;
    const int r = prepare_single(dev, hold, user_buf, n, 0, &t);
    if (r != 0) {
        KivTrace(dev, kTrReadPrepFailed);
        KIV_LOG_ALWAYS("prepare_for_single_buf failed\n");
        return r;
    }
    release_buffer0(dev, t);
    return (long)n;
}

extern "C" long kiv_private_write(Kiv_Dev *dev, const void *user_buf, unsigned long count,
                                  long long *)
{
    if (!has_family(dev))
        return kEINVAL;
    KivTraceTimeStamp(dev, nullptr, 0);
    const unsigned long n = round_count(dev, count, true);
    if (n == 0)
        return 0;
    kiv::RingUse use(dev, kiv::RingUse::change);
    if (use.refused())
        return kEINVAL;
    BoardTurn turn(dev);
    const int w = turn.take(true);
    if (w != 0)
        return w;
    kiv::dma::RingHold hold(dev);
    Single t;
    const int r = prepare_single(dev, hold, const_cast<void *>(user_buf), n, 1, &t);
    if (r != 0) {
        KivTrace(dev, kTrWritePrepFailed);
        return r;
    }
    KivTraceTimeStamp(dev, nullptr, 0);
    if (driver_memory(dev)) {
        const int f = fill_buffer0(dev, t, user_buf, count, n);
        if (f != 0) {
            release_buffer0(dev, t);
            return f;
        }
    }
    bool own = false;
    const int rc = run_single(dev, t, true, &own);
    release_buffer0(dev, t);
    return rc ? rc : (long)n;
}

extern "C" int kiv_private_mmap(Kiv_Dev *dev, void *vma)
{
    return kiv_mmap_vmap_address(dev, vma, dev->m_MemBasePhys, dev->m_Mem2BasePhys);
}

// ---- ioctl --------------------------------------------------------------------------------------------

extern "C" int kiv_private_ioctl(Kiv_Dev *dev, unsigned int cmd, void *arg, int is32)
{
    return kiv_private_ioctl_file(dev, nullptr, cmd, arg, is32);
}

extern "C" int kiv_private_ioctl_file(Kiv_Dev *dev, const void *file, unsigned int cmd, void *arg,
                                      int is32)
{
    if (((cmd >> kIocTypeShift) & kIocTypeMask) != (kiv_u32)KIV_IOC_MAGIC) {
        KIV_LOG(dev, 2, KIV_DBG_IOCTL, "IOCTL %08x not IOC_MAGIC\n", cmd);
        return kEINVAL;
    }
    if ((cmd & kIocNrMask) > kIocMaxNr) {
        KIV_LOG(dev, 2, KIV_DBG_IOCTL, "IOCTL %08x nr > IOC_MAXNR\n", cmd);
        return kEINVAL;
    }
    const kiv_u32 size = (cmd >> kIocSizeShift) & kIocSizeMask;
    int r = 0;
    if (cmd & kIocOut)
        r = kiv_verify_area_write(arg, size);
    else if (cmd & kIocIn)
        r = kiv_verify_area_read(arg, size);
    if (r != 0)
        return r;
    if (cmd != KIV_IOCTL_CMD && cmd != KIV_IOCTL_CMD32)
        return kEINVAL;

    kiv_ioctl_struct raw;
    Request q;
    r = read_request(arg, is32 != 0, &raw, &q);
    if (r != 0)
        return r;
    if (q.in_size > kStageLarge || q.out_size > kStageLarge)
        return kEINVAL;

    kiv_u32 returned = 0;
    int rc = 0;
    if (q.in_size <= kStageSmall && q.out_size <= kStageSmall) {
        kiv_u8 small[kStageSmall];
        r = dispatch(dev, file, q, small, kStageSmall, &returned, &rc);
    } else {
        LargeStage stage(dev);
        if (!stage.get())
            return kENOMEM;
        r = dispatch(dev, file, q, stage.get(), kStageLarge, &returned, &rc);
    }
    if (r != 0)
        return r;
    if (q.out_size == 0)
        return rc;

    // The caller learns how many bytes it got: a 64-bit record goes back
    // whole, a 32-bit one gets its count alone.
    unsigned long left;
    if (is32) {
        left = kiv_copy_to_user(static_cast<kiv_u8 *>(arg) +
                                    __builtin_offsetof(kiv_ioctl_struct32, bytesReturned),
                                &returned, sizeof returned);
    } else {
        raw.bytesReturned = returned;
        left = kiv_copy_to_user(arg, &raw, sizeof raw);
    }
    return left ? kEFAULT : rc;
}
