// driver/base: what every part of the core uses: logging by debug mask,
// relaxed atomics, the trace ring and debug masks, and the board catalogue
// that holds every per-id fact. It calls no other part.
//
// Core-internal declarations shared by the driver's files: logging,
// relaxed atomics for fields the interrupt path shares, and the routines
// one file of the core calls in another.
#ifndef KIV_INTERNAL_H
#define KIV_INTERNAL_H

#include "Kiv_Dev.h"
#include "kiv_lnx_kernel.h"
#include "board_catalogue.h"

namespace kiv {

// Fields that the interrupt path and process context both touch outside the
// board critical section. Plain loads and stores in the kernel object, but
// race-free for the thread sanitizer.
template <class T> inline T load_relaxed(const T &v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
template <class T> inline void store_relaxed(T &v, T x) { __atomic_store_n(&v, x, __ATOMIC_RELAXED); }
template <class T> inline T load_acquire(const T &v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }
template <class T> inline void store_release(T &v, T x) { __atomic_store_n(&v, x, __ATOMIC_RELEASE); }
template <class T> inline T fetch_add_relaxed(T &v, T x) { return __atomic_fetch_add(&v, x, __ATOMIC_RELAXED); }

constexpr unsigned kMaxDebugLevel = KIV_DEBUG_LEVELS - 1;

// kiv_take_registers_briefly without waiting: another holder has the lock.
constexpr int kRegLockBusy = 2;

// A message of this level and category prints when the channel enables it,
// or when there is no channel to ask.
inline bool dbg_enabled(const Kiv_Dev *dev, unsigned level, kiv_u32 category)
{
    if (!dev)
        return true;
    if (level > kMaxDebugLevel)
        return false;
    return (load_relaxed(dev->DebugMask[level]) & category) != 0;
}

inline void dbg_prefix(const Kiv_Dev *dev)
{
    if (dev)
        kiv_printk_prepend("Kiv: [%d.%d]: ", (int)dev->m_Unitno, (int)dev->m_DmaChannel);
}

// Channel 0's record of the board; the record itself when not yet linked.
inline Kiv_Dev *chan0(Kiv_Dev *dev) { return dev->m_chan0_p ? dev->m_chan0_p : dev; }

// The one ownership rule: a process may change a channel's DMA (buffers,
// lists, engine) while the channel has no owner or when it is the owner.
// Module stop and the time-out handling act past it, explicitly.
inline bool dma_caller_may_change(const Kiv_Dev *dev)
{
    const kiv_pid_t owner = load_relaxed(dev->dma_pid);
    return owner == 0 || owner == kiv_get_current_pid();
}

// No file of the channel is open. An open raises the count without a lock,
// so whoever decides on it for another process tests it again inside the
// section or guard where that process would act.
inline bool no_file_open(const Kiv_Dev *dev) { return load_relaxed(dev->m_IsOpen) <= 0; }

// ---- the trace ring --------------------------------------------------------------
//
// A ring carries its own size in a hidden header just before word 0, so a
// lock-free writer that loaded the ring pointer always pairs it with that
// ring's size. Words 0 and 1 are the reader's header.

extern "C" {
// append_words where the ring or the entry count wraps: word by word.
[[gnu::cold]] void kiv_trace_append_wrapping(Kiv_Dev *dev, kiv_u32 *ring, kiv_u32 size,
                                             const kiv_u32 *values, kiv_u32 k);
}

// kiv_get_hres_time, inline for the time stamps of the interrupt path.
[[gnu::always_inline]] inline void hres_time(kiv_timespec_t *ts)
{
    kiv_u64 sec = 0;
    kiv_u32 usec = 0;
    kiv_do_gettimeofday(&sec, &usec);
    ts->tv_sec = (kiv_u32)sec;
    ts->tv_nsec = usec * 1000u;
}

namespace trace {

constexpr kiv_u32 kFirstWord = 2;
constexpr kiv_u32 kCountMask = 0x0FFFFFFF;
constexpr kiv_u32 kTimeStamp = 0x1018; // mark before a time stamp's two words
constexpr kiv_u32 kEvent = 0x1022;     // an event raised

struct RingHeader {
    kiv_u32 words;
    kiv_u32 pad;
};

[[gnu::always_inline]] inline kiv_u32 ring_words(const kiv_u32 *ring)
{
    return (reinterpret_cast<const RingHeader *>(ring) - 1)->words;
}

// Entries for values[0..k) in a row, exactly as k single appends write them.
// Where neither the ring nor the count wraps inside the k entries (all but
// one call in a ring's turn), they go out at fixed offsets from one index;
// the rest is kiv_trace_append_wrapping's.
[[gnu::always_inline]] inline void append_words(Kiv_Dev *dev, kiv_u32 *ring, kiv_u32 size,
                                                const kiv_u32 *values, kiv_u32 k)
{
    const kiv_u32 i = load_relaxed(dev->m_TraceIdx);
    const kiv_u32 n = load_relaxed(dev->m_TraceEntrys);
    if (i >= kFirstWord && size >= 2 * k + 2 && i <= size - 2 * k - 2 &&
        (n & kCountMask) <= kCountMask - 2 * k) [[likely]] {
        kiv_u32 *at = ring + i;
        const kiv_u32 head = ((dev->m_DmaChannel & 0xFu) << 28) | (n & kCountMask);
#pragma GCC unroll 16
        for (kiv_u32 j = 0; j < k; ++j) {
            store_relaxed(at[2 * j], head + 2 * j);
            store_relaxed(at[2 * j + 1], values[j]);
        }
        store_relaxed(dev->m_TraceEntrys, n + 2 * k);
        store_relaxed(dev->m_TraceIdx, i + 2 * k);
        return;
    }
    kiv_trace_append_wrapping(dev, ring, size, values, k);
}

// One entry (channel and count word, then the value). Two writers may race
// for a slot; each word is still written whole.
[[gnu::always_inline]] inline void append(Kiv_Dev *dev, kiv_u32 *ring, kiv_u32 size, kiv_u32 value)
{
    append_words(dev, ring, size, &value, 1);
}

// The two words of a time stamp after its mark: seconds and nanoseconds
// (also into *ts when given), or zeros below the channel's time-stamp
// level, when the clock is not read.
[[gnu::always_inline]] inline void stamp_words(Kiv_Dev *dev, kiv_timespec_t *ts, kiv_u32 level,
                                               kiv_u32 *words)
{
    if (level < load_relaxed(dev->m_TimeStampLevel)) {
        words[0] = words[1] = 0;
        return;
    }
    kiv_timespec_t local;
    kiv_timespec_t *t = ts ? ts : &local;
    hres_time(t);
    words[0] = t->tv_sec;
    words[1] = t->tv_nsec;
}

// A time stamp among the words of one KivTraceLocked call: its mark, then
// seconds and nanoseconds (also into *ts when given) or, below the
// channel's time-stamp level, zeros.
struct Stamp {
    kiv_timespec_t *ts;
    kiv_u32 level;
};

template <class T> inline constexpr kiv_u32 kWordsOf = 1;
template <> inline constexpr kiv_u32 kWordsOf<Stamp> = 3;

[[gnu::always_inline]] inline kiv_u32 *put(Kiv_Dev *, kiv_u32 *w, kiv_u32 v)
{
    *w = v;
    return w + 1;
}

[[gnu::always_inline]] inline kiv_u32 *put(Kiv_Dev *dev, kiv_u32 *w, Stamp s)
{
    w[0] = kTimeStamp;
    stamp_words(dev, s.ts, s.level, w + 1);
    return w + 3;
}

} // namespace trace

// Ring counters are absolute counts that wrap at 2^32, so two of them are
// compared only through their difference read as signed 32-bit: negative
// while a is before b, 0 when equal, positive once a is past b.
constexpr kiv_s32 ring_diff(bufcnt_t a, bufcnt_t b) { return (kiv_s32)(a - b); }

// A mutex take is interruptible in a kernel layer: 0, or its error kept
// negative (a signal is the only way such a take fails: -4 by default).
[[nodiscard]] inline int lock_mutex(KivMutex_t *m)
{
    const int rc = kiv_lock_mutex(m);
    return rc == 0 ? 0 : rc < 0 ? rc : -4;
}

} // namespace kiv

// KivTrace for code that holds the board critical section, for words and
// time stamps (kiv::trace::Stamp) in a row. A ring is replaced only inside
// the section, so the holder needs no writer registration; with the board's
// locks switched off the section is no section and the registered path is
// taken. The clock is read even without a ring: callers keep its time.
template <class... Words>
[[gnu::always_inline]] inline void KivTraceLocked(Kiv_Dev *dev, Words... words)
{
    using namespace kiv::trace;
    constexpr kiv_u32 k = (0u + ... + kWordsOf<Words>);
    kiv_u32 values[k];
    kiv_u32 *w = values;
    ((w = put(dev, w, words)), ...);
    if (kiv::load_relaxed(kiv::chan0(dev)->nolocks)) [[unlikely]] {
        for (kiv_u32 v : values)
            KivTrace(dev, v);
        return;
    }
    kiv_u32 *ring = kiv::load_relaxed(dev->m_TraceBuf);
    if (!ring)
        return;
    const kiv_u32 size = ring_words(ring);
    if (size < kFirstWord + 2)
        return;
    append_words(dev, ring, size, values, k);
}

// A macro so the compiler checks every format against its arguments.
#define KIV_LOG(dev, level, category, ...)                                                      \
    do {                                                                                        \
        const Kiv_Dev *kiv_log_dev_ = (dev);                                                    \
        if (kiv::dbg_enabled(kiv_log_dev_, (level), (category))) {                              \
            kiv::dbg_prefix(kiv_log_dev_);                                                      \
            kiv_printk(__VA_ARGS__);                                                            \
        }                                                                                       \
    } while (0)

// Messages that print whatever the masks say, without prefix.
#define KIV_LOG_ALWAYS(...) kiv_printk(__VA_ARGS__)

// Critical-section tags (call-site ids for the OS layer's lock statistics).
namespace kiv::tag {
constexpr int kStartDma = 5;
constexpr int kEndDma = 6;
constexpr int kStartBuffers = 7;
constexpr int kSetCurrentBuffer = 16;
constexpr int kBufByteCount = 20;
constexpr int kByteCount = 44;
constexpr int kTraceResize = 26;
constexpr int kRbufResize = 27;
constexpr int kInterrupt = 32;
} // namespace kiv::tag


extern "C" {

// buffer mapping
int kiv_set_kernel_buffers(Kiv_Dev *dev, int mode);
void kiv_clear_rbuf(Kiv_Dev *dev, rbuf *rb);
// The calling process may change the channel's DMA: no owner, or the owner.
int kiv_may_change_dma(Kiv_Dev *dev);
// Entry n of a buffer's list, counted across its SG pages; null past the end.
KivPCISg *kiv_get_sg_address_for_page(Kiv_Dev *dev, rbuf *rb, int find_entry);
// Copy mode: copies output data in for the counts from m_Prepared (m_Done
// in a free run) up to end - 1 and leaves m_Prepared at end (as it was
// while the ring is held). May sleep: never in the section.
void kiv_prepare_dma_buffers_to(Kiv_Dev *dev, bufcnt_t end);
// The same copy, leaving m_Prepared as it was: for a start, which moves it
// only once its section has accepted the start. -16 while the ring is held,
// with nothing copied.
[[nodiscard]] int kiv_copy_output_to(Kiv_Dev *dev, bufcnt_t end);

// ring counters
void kiv_SetVars(Kiv_Dev *dev, bufcnt_t value);

// interrupt configuration
void kiv_disable_dma_interrupt(Kiv_Dev *dev);

// completion in the interrupt path
int kiv_test_intr(Kiv_Dev *c0);
Kiv_Dev *kiv_DpcForIsr(Kiv_Dev *c0);
void kiv_increment_done(Kiv_Dev *dev);

// trace ring: words 0 and 1 get the entry count and the next index, then
// the ring's first bytes (at most max_bytes, at most the ring) go to dst,
// which is kernel memory; the bytes copied, 0 without a ring
kiv_u32 kiv_trace_snapshot(Kiv_Dev *dev, void *dst, kiv_u32 max_bytes);

// DMA waits, wake-ups, events and time-outs
int kiv_waitdma(Kiv_Dev *dev);
// A transfer that starts and then waits arms its wait inside the section
// that starts it (board critical section held), so a stop or abort that
// comes before the wait still wakes it; the wait then leaves the arming be.
// It waits for its own count, whatever count KS_WAITBUF sets meanwhile.
kiv_u16 kiv_arm_waitdma(Kiv_Dev *dev);
int kiv_waitdma_armed(Kiv_Dev *dev, kiv_u16 armed, bufcnt_t target);
int kiv_wakeup_dma(Kiv_Dev *dev);
void kiv_check_wakeup_dma(void *dev);
// kiv_check_wakeup_dma for the interrupt path, which holds the board section.
void kiv_check_wakeup_dma_locked(Kiv_Dev *dev);
int kiv_wait_serial(Kiv_Dev *dev, int ms);
void kiv_wakeup_serial(Kiv_Dev *dev);
void kiv_broadcast_event(Kiv_Dev *dev, int event);
// kiv_broadcast_event without its trace word, for a caller inside the board
// section that put kiv::trace::kEvent into its own append.
void kiv_broadcast_event_traced(Kiv_Dev *dev, int event);
int kiv_wait_on_event(Kiv_Dev *dev, int event);
void kiv_timeout(void *dev);
void kiv_timeout_locked(void *dev);
void kiv_timeout_intr(void *dev);
kiv_u32 GoodBits(Kiv_Dev *dev);
// The event wait of KS_WAIT_EVENT: counts the wait and sleeps only while the
// waits are ahead of the raises, tested with the flag cleared in one section.
int kiv_wait_event_counted(Kiv_Dev *dev, int event);

// single-buffer transfers
int kiv_prepare_for_single_buf(Kiv_Dev *dev, void *user_buf, unsigned long count, int write);
// Copy mode: buffer count % m_Numbufs (slot 0 of an empty ring) to its user
// address, for the DMA owner of the ring generation gen only; 0, -4 when the
// ring is no longer that (nothing copied), or -14 when the user memory
// refused the copy. May sleep.
int kiv_copy_ring_buffer_checked(Kiv_Dev *dev, bufcnt_t count, kiv_u32 gen);
// KS_MAX_BUFFERS: kiv_set_max_rbufs for a caller, refused (-22) unless it
// may change the channel's DMA, decided where the resize decides.
int kiv_set_max_rbufs_as_caller(Kiv_Dev *dev, int newmax);
// Module stop: aborts past the owner test, waits for the engine, releases
// every buffer that holds pages or a list and ends the ownership. A record
// whose registers were never mapped gets the bookkeeping without the
// register work or the pause.
int kiv_clear_dma_internal(Kiv_Dev *dev);

// A register code's brief take of the board's register lock, marked as
// brief in the lock's record (see entry/kiv_intr.cpp). 1: taken, give it
// back with kiv_drop_registers_briefly; 0: the caller's process holds the
// lock to keep, run under that; kiv::kRegLockBusy: wait 0 and another
// holder, or the lock changing hands this instant (wait 0 never sleeps);
// negative: a signal ended a wait (for the lock or its guard), nothing held.
int kiv_take_registers_briefly(Kiv_Dev *dev, int wait);
// Gives a brief hold back, also with a signal pending.
void kiv_drop_registers_briefly(Kiv_Dev *dev);
// kiv_lock_registers naming the open file the hold is taken through (null:
// none named); the hold then also ends when that file is released.
int kiv_lock_registers_through(Kiv_Dev *dev, const void *file);
// A release of the open file: ends a hold taken through it, whoever
// releases it. 1: released.
int kiv_release_registers_of_file(Kiv_Dev *dev, const void *file);

// control dispatcher: the staged request; capacity is what stage holds
int KivIoctlCommon(Kiv_Dev *dev, kiv_u32 code, kiv_u8 *stage, kiv_u32 capacity, kiv_u32 in_size,
                   kiv_u32 out_size, kiv_u32 *bytes_returned);
// The same for a request made through an open file the OS layer names.
int KivIoctlCommonFile(Kiv_Dev *dev, const void *file, kiv_u32 code, kiv_u8 *stage,
                       kiv_u32 capacity, kiv_u32 in_size, kiv_u32 out_size,
                       kiv_u32 *bytes_returned);

// board families
void fyn_dep_init(Kiv_Dev *dev);
int fyn_DeviceInt(Kiv_Dev *dev);
int fyn_device_ioctl(Kiv_Dev *dev, kiv_u32 code, kiv_u32 in_size, kiv_u32 out_size, void *arg,
                     kiv_u32 *bytes_returned, void *request);
int fyn_hwctl(int operation, void *context, Kiv_Dev *dev);
void ruk_dep_init(Kiv_Dev *dev);
int ruk_DeviceInt(Kiv_Dev *dev);
int ruk_device_ioctl(Kiv_Dev *dev, kiv_u32 code, kiv_u32 in_size, kiv_u32 out_size, void *arg,
                     kiv_u32 *bytes_returned, void *request);
int ruk_hwctl(int operation, void *context, Kiv_Dev *dev);
void zent_dep_init(Kiv_Dev *dev);
int zent_DeviceInt(Kiv_Dev *dev);
int zent_device_ioctl(Kiv_Dev *dev, kiv_u32 code, kiv_u32 in_size, kiv_u32 out_size, void *arg,
                      kiv_u32 *bytes_returned, void *request);
int zent_hwctl(int operation, void *context, Kiv_Dev *dev);
void brel_dep_init(Kiv_Dev *dev);
int brel_DeviceInt(Kiv_Dev *dev);
int brel_device_ioctl(Kiv_Dev *dev, kiv_u32 code, kiv_u32 in_size, kiv_u32 out_size, void *arg,
                      kiv_u32 *bytes_returned, void *request);
int brel_hwctl(int operation, void *context, Kiv_Dev *dev);
// The plain numbers of the zent and brel code tables, in table order, at
// most room of them into out; the table's length. For tools that must
// reach every code.
kiv_u32 zent_family_codes(kiv_u32 *out, kiv_u32 room);
kiv_u32 brel_family_codes(kiv_u32 *out, kiv_u32 room);
// camera family: one step of continuous acquisition (issues its own start)
void fyndrv_step_continuous(Kiv_Dev *dev);
// camera family: turns the frame-valid interrupt on for a start with
// frame-valid done on (board critical section held)
void fyndrv_arm_fval_done(Kiv_Dev *dev);
}

#endif // KIV_INTERNAL_H
