// Per-channel diagnostics: the lock-free trace ring and the debug masks.
#include "kiv_internal.h"

namespace {

constexpr kiv_u32 kTraceFirstWord = kiv::trace::kFirstWord;
constexpr kiv_u32 kTraceMinWords = 1024;
constexpr kiv_u32 kTraceMaxWords = 16u << 20; // a user asks for the size
// Bounded wait for writers of a replaced ring; one step is about 1 us.
constexpr kiv_u32 kTraceDrainPolls = 1000000;
// Words copied per step of a range read: the copy to user memory may sleep,
// so the ring is read into a small bounce buffer first.
constexpr kiv_u32 kTraceBounceWords = 64;

const char kTraceTag[] = "tracebuf";

using TraceHeader = kiv::trace::RingHeader;

inline TraceHeader *ring_header(kiv_u32 *ring) { return reinterpret_cast<TraceHeader *>(ring) - 1; }
inline kiv_u32 ring_words(kiv_u32 *ring) { return kiv::trace::ring_words(ring); }
inline unsigned long ring_bytes(kiv_u32 words)
{
    return sizeof(TraceHeader) + (unsigned long)words * sizeof(kiv_u32);
}

kiv_u32 *ring_alloc(kiv_u32 words)
{
    void *p = kiv_vmalloc(ring_bytes(words), kTraceTag);
    if (!p)
        return nullptr;
    kiv_memset(p, 0, ring_bytes(words));
    auto *h = static_cast<TraceHeader *>(p);
    h->words = words;
    return reinterpret_cast<kiv_u32 *>(h + 1);
}

void ring_free(kiv_u32 *ring)
{
    if (ring)
        kiv_vfree(ring_header(ring), ring_bytes(ring_words(ring)), kTraceTag);
}

// Writers enter under the current epoch's parity before they load the ring
// pointer and leave after their last word. A resizer that published a new
// ring flips the epoch twice, each time waiting for the parity it left to
// drain; afterwards no writer can still hold the old ring.
class TraceReader {
  public:
    explicit TraceReader(Kiv_Dev *dev) : dev_(dev)
    {
        parity_ = __atomic_load_n(&dev->m_TraceEpoch, __ATOMIC_SEQ_CST) & 1u;
        __atomic_fetch_add(&dev->m_TraceWriters[parity_], 1u, __ATOMIC_SEQ_CST);
        ring_ = __atomic_load_n(&dev->m_TraceBuf, __ATOMIC_SEQ_CST);
    }
    ~TraceReader() { __atomic_fetch_sub(&dev_->m_TraceWriters[parity_], 1u, __ATOMIC_RELEASE); }
    TraceReader(const TraceReader &) = delete;
    TraceReader &operator=(const TraceReader &) = delete;

    kiv_u32 *ring() const { return ring_; }
    kiv_u32 words() const { return ring_ ? ring_words(ring_) : 0; }

  private:
    Kiv_Dev *dev_;
    kiv_u32 parity_;
    kiv_u32 *ring_;
};

[[nodiscard]] bool trace_drain_parity(Kiv_Dev *dev, kiv_u32 parity)
{
    for (kiv_u32 i = 0; i < kTraceDrainPolls; ++i) {
        if (__atomic_load_n(&dev->m_TraceWriters[parity], __ATOMIC_ACQUIRE) == 0)
            return true;
        kiv_delay(1);
    }
    return false;
}

[[nodiscard]] bool trace_synchronize(Kiv_Dev *dev)
{
    for (int round = 0; round < 2; ++round) {
        const kiv_u32 old = __atomic_fetch_add(&dev->m_TraceEpoch, 1u, __ATOMIC_SEQ_CST);
        if (!trace_drain_parity(dev, old & 1u))
            return false;
    }
    return true;
}

} // namespace

extern "C" void KivTrace(Kiv_Dev *dev, kiv_u32 value)
{
    if (!dev)
        return;
    TraceReader r(dev);
    if (r.ring() && r.words() >= kTraceFirstWord + 2)
        kiv::trace::append(dev, r.ring(), r.words(), value);
}

extern "C" void kiv_trace_append_wrapping(Kiv_Dev *dev, kiv_u32 *ring, kiv_u32 size,
                                          const kiv_u32 *values, kiv_u32 k)
{
    using namespace kiv::trace;
    kiv_u32 i = kiv::load_relaxed(dev->m_TraceIdx);
    kiv_u32 n = kiv::load_relaxed(dev->m_TraceEntrys);
    // Callers checked size >= kFirstWord + 2.
    if (i < kFirstWord || i > size - 2)
        i = kFirstWord;
    const kiv_u32 chan = (dev->m_DmaChannel & 0xFu) << 28;
    for (kiv_u32 j = 0; j < k; ++j) {
        kiv::store_relaxed(ring[i], chan | (n & kCountMask));
        kiv::store_relaxed(ring[i + 1], values[j]);
        n += 2;
        i = i + 4 > size ? kFirstWord : i + 2;
    }
    kiv::store_relaxed(dev->m_TraceEntrys, n);
    kiv::store_relaxed(dev->m_TraceIdx, i);
}

extern "C" void KivTraceTimeStamp(Kiv_Dev *dev, kiv_timespec_t *ts, kiv_u32 level)
{
    KivTrace(dev, kiv::trace::kTimeStamp);
    kiv_u32 w[2];
    kiv::trace::stamp_words(dev, ts, level, w);
    KivTrace(dev, w[0]);
    KivTrace(dev, w[1]);
}

extern "C" void kiv_set_rbuf_endtime(Kiv_Dev *dev, rbuf *rb)
{
    KivTraceTimeStamp(dev, &rb->m_end_timeval, 1);
}

// Returns 0, -22 for a size no ring may have (or a resize already running on
// the channel), -12 when the new ring cannot be had, -16 while a ring kept
// from an earlier resize may still be held by a writer; the old ring stays
// then.
extern "C" int kiv_set_tracebuf_size(Kiv_Dev *dev, kiv_u32 words)
{
    KIV_LOG(dev, 3, KIV_DBG_TRACEBUF, "setting tracebuf to %d\n", (int)words);
    if (kiv::load_acquire(dev->m_TraceBuf) && words == kiv::load_relaxed(dev->m_TraceBufSize))
        return 0;
    if (words > kTraceMaxWords)
        return -22;
    if (words < kTraceMinWords)
        words = kTraceMinWords;

    kiv_u32 idle = 0;
    if (!__atomic_compare_exchange_n(&dev->m_TraceResizing, &idle, 1u, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED))
        return -22;

    // A writer that kept an earlier ring may still hold it: it goes only
    // once every writer has left, and while one may not have, the channel
    // keeps the ring it has, so at most one ring is ever kept.
    if (dev->m_TraceRetired) {
        if (!trace_synchronize(dev)) {
            __atomic_store_n(&dev->m_TraceResizing, 0u, __ATOMIC_RELEASE);
            KIV_LOG(dev, 2, KIV_DBG_TRACEBUF, "tracebuf: a kept ring still has writers\n");
            return -16;
        }
        ring_free(dev->m_TraceRetired);
        dev->m_TraceRetired = nullptr;
    }

    kiv_u32 *fresh = ring_alloc(words);
    if (!fresh) {
        __atomic_store_n(&dev->m_TraceResizing, 0u, __ATOMIC_RELEASE);
        return -12;
    }
    kiv_start_critical_src(dev, kiv::tag::kTraceResize);
    kiv_u32 *old = kiv::load_relaxed(dev->m_TraceBuf);
    kiv::store_relaxed(dev->m_TraceIdx, kTraceFirstWord);
    kiv::store_relaxed(dev->m_TraceEntrys, 0u);
    kiv::store_relaxed(dev->m_TraceBufSize, words);
    __atomic_store_n(&dev->m_TraceBuf, fresh, __ATOMIC_SEQ_CST);
    kiv_end_critical_src(dev, kiv::tag::kTraceResize);

    if (old) {
        if (trace_synchronize(dev)) {
            ring_free(old);
        } else {
            // A writer never left; freeing could corrupt memory. Keep the
            // ring until a later resize sees every writer gone, or module
            // stop, when no writer can exist.
            KIV_LOG(dev, 2, KIV_DBG_TRACEBUF, "tracebuf: old ring kept, writers still active\n");
            dev->m_TraceRetired = old;
        }
    }
    __atomic_store_n(&dev->m_TraceResizing, 0u, __ATOMIC_RELEASE);
    return 0;
}

extern "C" void kiv_clear_tracebuf(Kiv_Dev *dev)
{
    kiv::store_relaxed(dev->m_TraceEntrys, 0u);
    kiv::store_relaxed(dev->m_TraceIdx, kTraceFirstWord);
}

// Module stop only: no writer can run any more.
extern "C" void kiv_free_tracebuf(Kiv_Dev *dev)
{
    ring_free(dev->m_TraceRetired);
    dev->m_TraceRetired = nullptr;
    if (dev->m_TraceBuf) {
        ring_free(dev->m_TraceBuf);
        dev->m_TraceBufSize = 0;
        dev->m_TraceBuf = nullptr;
    }
}

namespace {

// Copies words [first, first + count) of the current ring to the user,
// a bounce buffer at a time. 0 or -14.
int trace_copy_out(Kiv_Dev *dev, kiv_u8 *user, kiv_u32 first, kiv_u32 count)
{
    kiv_u32 bounce[kTraceBounceWords];
    while (count) {
        const kiv_u32 n = count < kTraceBounceWords ? count : kTraceBounceWords;
        kiv_u32 got = 0;
        {
            TraceReader r(dev);
            const kiv_u32 size = r.words();
            for (; got < n && first + got < size; ++got)
                bounce[got] = __atomic_load_n(&r.ring()[first + got], __ATOMIC_RELAXED);
        }
        if (got == 0)
            return 0; // the ring shrank under us; nothing more to give
        if (kiv_copy_to_user(user, bounce, got * sizeof(kiv_u32)))
            return -14;
        user += got * sizeof(kiv_u32);
        first += got;
        count -= got;
        if (got < n)
            return 0;
    }
    return 0;
}

} // namespace

extern "C" int kiv_get_tracebuf(Kiv_Dev *dev, void *user_addr, kiv_u32 start, kiv_u32 count)
{
    KIV_LOG(dev, 3, KIV_DBG_ALL, "kiv_get_tracebuf(%p, %x, %x)\n", user_addr, start, count);
    const kiv_u32 size = kiv::load_relaxed(dev->m_TraceBufSize);
    kiv_u32 *const ring = kiv::load_acquire(dev->m_TraceBuf);
    if (!user_addr || !ring || size == 0)
        return 0;
    const kiv_u32 s = start % size;
    const kiv_u32 w = count < size ? count : size;
    const kiv_u32 w1 = s + w > size ? size - s : w;
    const kiv_u32 w2 = w - w1;
    auto *u = static_cast<kiv_u8 *>(user_addr);
    KIV_LOG(dev, 3, KIV_DBG_ALL, "kiv_copy_to_user(%p, %p, %x)\n", user_addr,
            (void *)(ring + s), w1 * 4);
    int rc = trace_copy_out(dev, u, s, w1);
    if (rc == 0 && w2) {
        KIV_LOG(dev, 3, KIV_DBG_ALL, "2d: kiv_copy_to_user(%p, %p, %x)\n",
                (void *)(u + (unsigned long)w1 * 4), (void *)ring, w2 * 4);
        rc = trace_copy_out(dev, u + (unsigned long)w1 * 4, 0, w2);
    }
    return rc;
}

extern "C" kiv_u32 kiv_trace_snapshot(Kiv_Dev *dev, void *dst, kiv_u32 max_bytes)
{
    TraceReader r(dev);
    kiv_u32 *const ring = r.ring();
    if (!ring)
        return 0;
    const kiv_u32 size = r.words();
    kiv::store_relaxed(ring[0], kiv::load_relaxed(dev->m_TraceEntrys));
    kiv::store_relaxed(ring[1], kiv::load_relaxed(dev->m_TraceIdx));
    const kiv_u32 words = max_bytes / 4 < size ? max_bytes / 4 : size;
    auto *out = static_cast<kiv_u8 *>(dst);
    for (kiv_u32 i = 0; i < words; ++i) {
        const kiv_u32 w = kiv::load_relaxed(ring[i]);
        kiv_memcpy(out + 4 * i, &w, 4);
    }
    // A cut inside a word still gives the bytes asked for.
    const kiv_u32 tail = words < size ? max_bytes % 4 : 0;
    if (tail) {
        const kiv_u32 w = kiv::load_relaxed(ring[words]);
        kiv_memcpy(out + 4 * words, &w, tail);
    }
    return 4 * words + tail;
}

extern "C" void kiv_set_debug_mask(Kiv_Dev *dev, kiv_u32 level, kiv_u32 mask)
{
    KIV_LOG(dev, 5, KIV_DBG_ALL, "--> Debug mask set %d : %08x\n", (int)level, mask);
    const kiv_u32 top = level > kiv::kMaxDebugLevel ? kiv::kMaxDebugLevel : level;
    for (kiv_u32 l = 0; l <= kiv::kMaxDebugLevel; ++l) {
        const kiv_u32 was = kiv::load_relaxed(dev->DebugMask[l]);
        const kiv_u32 now = l <= top ? (was | mask) : (was & ~mask);
        if (now != was) {
            kiv::store_relaxed(dev->DebugMask[l], now);
            KIV_LOG(dev, 5, KIV_DBG_ALL, "%d : %02x\n", (int)l, now);
        }
    }
}

extern "C" kiv_u32 kiv_get_debug_mask(Kiv_Dev *dev, kiv_u32 level)
{
    if (level > kiv::kMaxDebugLevel)
        return 0xFFFFFFFFu;
    return kiv::load_relaxed(dev->DebugMask[level]);
}

extern "C" int kiv_idle(Kiv_Dev *)
{
    return 0;
}

extern "C" char *kiv_strrchr(const char *s, int ch)
{
    const char *last = nullptr;
    for (; *s; ++s)
        if ((int)(signed char)*s == ch)
            last = s;
    return const_cast<char *>(last);
}
