// Byte count of a running transfer. The board keeps no byte counter: the
// count is worked out from the engine's current bus address and the bytes
// left in its current entry, by finding the buffer whose scatter-gather
// pages the engine reads and then the entry that holds the address.
//
// Bounds: every search visits at most m_Numbufs buffers (never more than
// the table holds) and, per buffer, its range table and m_SgUsed / 8
// entries. Nothing allocates or sleeps; this runs in the interrupt path.
#include "kiv_dma.h"
#include "base/kiv_internal.h"
#include "regs/kiv_set.h"

using namespace kiv::dma;

namespace {

constexpr kiv_u32 kEntryBytes = sizeof(KivPCISg);
constexpr kiv_u32 kPage4K = 0xFFF;
constexpr kiv_u32 kLow16 = 0xFFFF;
constexpr kiv_u32 kHigh16 = 0xFFFF0000;
// While the frozen count reads 0 the engine is let go for this many polls.
constexpr int kFreezePolls = 10;

constexpr kiv_u32 kTrAtEnd = 0xDEAD1122;
constexpr kiv_u32 kTrOtherBuf = 0xDEAD2222;
constexpr kiv_u32 kTrWalk = 0xDEAD3333;


// Module-wide, for debug output only.
kiv_u32 xfer_counter;
kiv_u32 last_buffer;
kiv_u32 last_offset;

kiv_u32 ring_size(const Kiv_Dev *dev)
{
    if (!dev->m_Rbufs || dev->m_MaxRbufs <= 0)
        return 0;
    return dev->m_Numbufs < (kiv_u32)dev->m_MaxRbufs ? dev->m_Numbufs : (kiv_u32)dev->m_MaxRbufs;
}

rbuf *buffer_at(Kiv_Dev *dev, int b)
{
    return b >= 0 && (kiv_u32)b < ring_size(dev) ? &dev->m_Rbufs[b] : nullptr;
}

struct Sample {
    kiv_u32 addr;   // A: next bus address
    kiv_u32 count;  // C: bytes left in the entry, low 16 bits
    kiv_u32 sgaddr; // S
    kiv_u32 status; // D
};

Sample sample_running(Kiv_Dev *dev)
{
    Sample s;
    const kiv_u32 a1 = kiv_get(dev, KIV_DMA_CUR_ADDR);
    const kiv_u32 c1 = kiv_get(dev, KIV_DMA_CUR_CNT) & kLow16;
    s.addr = kiv_get(dev, KIV_DMA_CUR_ADDR);
    s.count = kiv_get(dev, KIV_DMA_CUR_CNT) & kLow16;
    // The pair moved between the samples: take a third.
    if (c1 != s.count || a1 != s.addr) {
        s.addr = kiv_get(dev, KIV_DMA_CUR_ADDR);
        s.count = kiv_get(dev, KIV_DMA_CUR_CNT) & kLow16;
    }
    // A count of 0 may be an entry reloading; one more look.
    if (s.count == 0) {
        s.addr = kiv_get(dev, KIV_DMA_CUR_ADDR);
        s.count = kiv_get(dev, KIV_DMA_CUR_CNT) & kLow16;
    }
    s.sgaddr = kiv_get(dev, KIV_SG_CUR_ADDR);
    s.status = kiv_get(dev, KIV_SG_NXT_CNT);
    return s;
}

// Every path that freezes the counters releases them before it returns.
Sample sample_frozen(Kiv_Dev *dev)
{
    Sample s;
    kiv_set(dev, KIV_DSBLDMA, 1);
    s.count = kiv_get(dev, KIV_DMA_CUR_CNT) & kLow16;
    if (s.count == 0) {
        kiv_set(dev, KIV_DSBLDMA, 0);
        for (int i = 0; i < kFreezePolls; ++i)
            if (kiv_get(dev, KIV_DMA_CUR_CNT) & kLow16)
                break;
        kiv_set(dev, KIV_DSBLDMA, 1);
        s.count = kiv_get(dev, KIV_DMA_CUR_CNT) & kLow16;
    }
    s.addr = kiv_get(dev, KIV_DMA_CUR_ADDR);
    s.sgaddr = kiv_get(dev, KIV_SG_CUR_ADDR);
    s.status = kiv_get(dev, KIV_SG_NXT_CNT);
    kiv_set(dev, KIV_DSBLDMA, 0);
    return s;
}

// An entry's place in the walk: its bus address and byte count.
struct Entry {
    kiv_u32 bus;
    kiv_u32 bytes;
};

enum class Step { ok, no_list, no_entry };

Step entry_at(Kiv_Dev *dev, rbuf *rb, kiv_u32 i, Entry *e)
{
    if (rb->m_SglistSize == 0)
        return Step::no_list;
    const KivPCISg *p = kiv_get_sg_address_for_page(dev, rb, (int)i);
    if (!p)
        return Step::no_entry;
    e->bus = p->busaddr;
    e->bytes = p->count & KIV_SG_COUNT_MASK;
    return Step::ok;
}

// entry_at for the entry scans, which give up on a broken list with a
// level-2 line naming the scan.
bool scan_entry(Kiv_Dev *dev, rbuf *rb, kiv_u32 i, kiv_u32 used, const char *who, Entry *e)
{
    const Step st = entry_at(dev, rb, i, e);
    if (st == Step::no_list)
        KIV_LOG(dev, 2, KIV_DBG_DMA, "%s:  zero SgListSize with i %d used %d\n", who, (int)i,
                (int)used);
    else if (st == Step::no_entry)
        KIV_LOG(dev, 2, KIV_DBG_DMA, "%s:  null sgPtr with i %d used %d\n", who, (int)i,
                (int)used);
    return st == Step::ok;
}

bool holds(const Entry &e, kiv_u32 a) { return e.bus <= a && a < e.bus + e.bytes; }
bool ends_at(const Entry &e, kiv_u32 a) { return e.bus + e.bytes == a; }

} // namespace

extern "C" int kiv_find_buffer(Kiv_Dev *dev, int startbuf, kiv_u32 sgaddr, kiv_u32 status,
                               int only_active)
{
    const kiv_u32 n = ring_size(dev);
    if (n == 0)
        return -1;
    kiv_u32 k = startbuf >= 0 ? (kiv_u32)startbuf % n : 0;
    kiv_u32 visited = k;
    for (kiv_u32 i = 0; i < n; ++i, k = k + 1 >= n ? 0 : k + 1) {
        rbuf *rb = &dev->m_Rbufs[k];
        visited = k;
        if (rb->m_SglistSize == 0 || !kiv_get_sg_address_for_page(dev, rb, 0))
            return -1;
        if (only_active && !rb->m_Active)
            continue;
        if (rb->AllocatedEntries == 0 || !rb->AllocatedSgList || rb->AllocatedSgList[0].size == 0)
            continue;
        for (kiv_u32 j = 0; j < rb->AllocatedEntries; ++j) {
            const KivMemRange &r = rb->AllocatedSgList[j];
            if (r.size == 0)
                break;
            const kiv_u32 first = r.physaddr;
            const kiv_u32 last = first + r.size;
            // The end of a page still belongs to it.
            if (first <= sgaddr && sgaddr <= last) {
                if (sgaddr == last) {
                    KivTrace(dev, kTrAtEnd);
                    KivTrace(dev, (status & sg::kSgDoneStat) ? 1 : 0);
                    if (!(status & sg::kSgDoneStat))
                        KIV_LOG(dev, 4, KIV_DBG_DMA,
                                "find_buffer:  sgaddr == sglast but sgdone not set\n");
                }
                return (int)k;
            }
            // Status that steers the count: the first eligible buffer.
            if (status & sg::kSteerMask)
                return (int)k;
        }
    }
    KIV_LOG(dev, 4, KIV_DBG_DMA,
            "find_buffer:  startbuf %d buf %d found %d sgaddr %x done %d sgdone %d sgempty %d\n",
            startbuf, (int)visited, 0, sgaddr, (status & sg::kDoneStat) ? 1 : 0,
            (status & sg::kSgDoneStat) ? 1 : 0, (status & sg::kDmaRdy) ? 1 : 0);
    return -1;
}

extern "C" int TransferCountCommon(Kiv_Dev *dev, int buf, kiv_u32 *count, int freeze,
                                   int only_active)
{
    if (kiv::board_has(dev->devid, kiv::board::kSearchByteCount))
        return TransferCountCommon_QZ(dev, count);

    const Sample s = freeze ? sample_frozen(dev) : sample_running(dev);
    const int x = kiv_find_buffer(dev, buf, s.sgaddr, s.status, only_active);
    if (x < 0) {
        *count = 0;
        return -1;
    }
    if (s.status & sg::kMainDoneStat) {
        *count = dev->m_Rbufs[x].m_XferSize;
        KivTrace(dev, kTrAtEnd);
        KivTrace(dev, (kiv_u32)x);
        KivTrace(dev, s.status);
        KivTrace(dev, *count);
        KivTrace(dev, kiv_get(dev, KIV_STATUS));
        return x;
    }
    if (x != buf) {
        *count = 0;
        KivTrace(dev, kTrOtherBuf);
        KivTrace(dev, (kiv_u32)x);
        KivTrace(dev, s.status);
        return x;
    }

    rbuf *rb = buffer_at(dev, buf);
    KIV_LOG(dev, 4, KIV_DBG_DMA, "TransferCountCommon:  debug buf %d active %d used %x size %x\n",
            buf, (int)rb->m_Active, rb->m_SgUsed, rb->m_SglistSize);
    const kiv_u32 used = rb->m_SgUsed / kEntryBytes;
    kiv_u32 sum = 0;
    bool found = false;
    for (kiv_u32 i = 0; i < used; ++i) {
        Entry e;
        const Step st = entry_at(dev, rb, i, &e);
        if (st == Step::no_entry)
            KIV_LOG(dev, 4, KIV_DBG_DMA, "TransferCountCommon:  null sgPtr with i %d used %d\n",
                    (int)i, (int)used);
        if (st != Step::ok)
            break;
        if (s.count != 0 && holds(e, s.addr)) {
            sum += s.addr - e.bus;
            found = true;
            break;
        }
        // Standing at an entry's end; the address register may have
        // wrapped in its low 16 bits at a 64 KB boundary.
        if (s.count == 0 &&
            (ends_at(e, s.addr) || s.addr == ((e.bus & kHigh16) | ((e.bus + e.bytes) & kLow16)))) {
            sum += e.bytes;
            found = true;
            break;
        }
        sum += e.bytes;
    }
    *count = sum;
    KivTrace(dev, kTrWalk);
    KivTrace(dev, (kiv_u32)buf);
    KivTrace(dev, s.status);
    KivTrace(dev, found ? 1 : 0);
    KivTrace(dev, sum);
    KivTrace(dev, kiv_get(dev, KIV_STATUS));
    return found ? buf : -1;
}

extern "C" int kiv_scan_sg_for_addr(Kiv_Dev *dev, int buf, kiv_u32 addr, int at_end,
                                    int *found_at_end)
{
    rbuf *rb = buffer_at(dev, buf);
    if (!rb)
        return -1;
    const kiv_u32 used = rb->m_SgUsed / kEntryBytes;
    kiv_u32 sum = 0;
    for (kiv_u32 i = 0; i < used; ++i) {
        Entry e;
        if (!scan_entry(dev, rb, i, used, "kiv_scan_sg_for_addr", &e))
            return -1;
        if (!at_end && holds(e, addr))
            return (int)(sum + (addr - e.bus));
        if (at_end && ends_at(e, addr)) {
            if (found_at_end)
                *found_at_end = 1;
            return (int)(sum + e.bytes);
        }
        sum += e.bytes;
    }
    return -1;
}

extern "C" int kiv_scan_sg_for_all_addr(Kiv_Dev *dev, int buf, kiv_u32 addr)
{
    rbuf *rb = buffer_at(dev, buf);
    if (!rb)
        return -1;
    const kiv_u32 used = rb->m_SgUsed / kEntryBytes;
    kiv_u32 sum = 0;
    for (kiv_u32 i = 0; i < used; ++i) {
        Entry e;
        if (!scan_entry(dev, rb, i, used, "kiv_scan_sg_for_all_addr", &e))
            return -1;
        if (holds(e, addr))
            KIV_LOG(dev, 4, KIV_DBG_DMA, "Found %08x in place at %x\n", addr, sum + (addr - e.bus));
        if (ends_at(e, addr))
            KIV_LOG(dev, 4, KIV_DBG_DMA, "Found %08x at end at %x\n", addr, sum + e.bytes);
        sum += e.bytes;
    }
    return 0;
}

extern "C" int TransferCountCommon_QZ(Kiv_Dev *dev, kiv_u32 *count)
{
    const kiv_u32 calls = kiv::fetch_add_relaxed(xfer_counter, 1u) + 1;
    const kiv_u32 count1 = kiv_get(dev, KIV_DMA_CUR_CNT) & kLow16;
    kiv_u32 a = kiv_get(dev, KIV_DMA_CUR_ADDR);
    const kiv_u32 count2 = kiv_get(dev, KIV_DMA_CUR_CNT) & kLow16;
    const kiv_u32 a2 = kiv_get(dev, KIV_DMA_CUR_ADDR);

    int at_end = 0;
    if (count2 == 0 && (a & kPage4K) == 0) {
        at_end = 1;
    } else if (count2 != 0 && count1 == 0) {
        // The count reloaded between the samples: the address did too.
        a = kiv_get(dev, KIV_DMA_CUR_ADDR);
    } else if (count2 > count1 && (a & kPage4K) == 0) {
        // A jump of more than a page: the first sample stood at an end.
        at_end = (a2 - a) > kPage4K ? 1 : 0;
    }

    for (kiv_u32 i = 0; i < ring_size(dev); ++i) {
        const kiv_u32 n = ring_size(dev);
        const kiv_u32 k = (dev->m_Curbuf + i) % n;
        int found_at_end = 0;
        const int offset = kiv_scan_sg_for_addr(dev, (int)k, a, at_end, &found_at_end);
        if (offset < 0)
            continue;
        if (k == kiv::load_relaxed(last_buffer) && (kiv_u32)offset < kiv::load_relaxed(last_offset)) {
            KIV_LOG(dev, 2, KIV_DBG_DMA,
                    "apparent fail buf = %d addr %08x count1 %x count2 %x at_end %d\n", (int)k, a,
                    count1, count2, at_end);
            KIV_LOG(dev, 2, KIV_DBG_DMA, "%d: offset %x last %x found at end %d\n", (int)calls,
                    (kiv_u32)offset, kiv::load_relaxed(last_offset), found_at_end);
            (void)kiv_scan_sg_for_all_addr(dev, (int)k, a);
        }
        kiv::store_relaxed(last_buffer, k);
        kiv::store_relaxed(last_offset, (kiv_u32)offset);
        *count = (kiv_u32)offset;
        return (int)k;
    }
    KIV_LOG(dev, 2, KIV_DBG_DMA, "Unable to find addr %x -> %x count1 %x count2 %x at_end %d\n",
            a, a2, count1, count2, at_end);
    *count = 0;
    return -1;
}

extern "C" kiv_u32 TransferCount(Kiv_Dev *dev)
{
    kiv_u32 count = 0;
    (void)TransferCountCommon(dev, (int)dev->m_Curbuf, &count, 0, 0);
    return count;
}

extern "C" kiv_u32 kiv_transfer_count_locked(Kiv_Dev *dev)
{
    kiv_start_critical_src(dev, kiv::tag::kByteCount);
    const kiv_u32 count = TransferCount(dev);
    kiv_end_critical_src(dev, kiv::tag::kByteCount);
    return count;
}

extern "C" kiv_u32 TransferBufCount(Kiv_Dev *dev, int *bufidx)
{
    kiv_u32 count = 0;
    const int b = TransferCountCommon(dev, (int)dev->m_Curbuf, &count, 1, 0);
    if (bufidx)
        *bufidx = b;
    return count;
}

extern "C" int TransferCountDebug(Kiv_Dev *dev, int startbuf, kiv_u32 *out1, kiv_u32 *out2)
{
    if (out1)
        *out1 = 0;
    if (out2)
        *out2 = 0;
    const kiv_u32 s = kiv_get(dev, KIV_SG_CUR_ADDR);
    const kiv_u32 d = kiv_get(dev, KIV_SG_NXT_CNT);
    return kiv_find_buffer(dev, startbuf, s, d, 1);
}
