// Scatter-gather lists as user programs reach them: facts, reads, physical
// replacement, logical lists and merge parameters, resize with undo, one bus
// address for a buffer; refusals and allocation failures.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "dma/kiv_alloc.h"
#include "dma/kiv_sg_list.h"
#include "os/tb.h"
#include "os/tb_os.h"

using tb::harness::CoreTest;
using tb::harness::Process;

// KivPCISg lives in the global namespace; so must its operators.
static bool operator==(const KivPCISg &a, const KivPCISg &b)
{
    return a.busaddr == b.busaddr && a.count == b.count;
}

static std::ostream &operator<<(std::ostream &os, const KivPCISg &e)
{
    char s[40];
    std::snprintf(s, sizeof s, "{%08x %08x}", e.busaddr, e.count);
    return os << s;
}

namespace {

constexpr size_t kPage = KIV_PAGE_SIZE;
constexpr int kCamera = 0x16; // one channel
constexpr int kBoard1 = 1;    // zent, two channels
constexpr int kBoard0 = 0;    // output buffers end without the flag

size_t outstanding_with_tag(const char *tag)
{
    size_t n = 0;
    for (const auto &a : tb::os::outstanding_allocations())
        n += a.tag == tag;
    return n;
}

// Everything a list routine may change, read past any cut.
struct Snapshot {
    std::vector<KivPCISg> entries;
    std::vector<kiv_u32> chunks;
    kiv_u32 list, used, xfer, nchunks, adjusted, first;

    explicit Snapshot(const rbuf &r)
        : list(r.m_SglistSize), used(r.m_SgUsed), xfer(r.m_XferSize), nchunks(r.m_nChunks),
          adjusted(r.is_adjusted), first(r.m_FirstAddr)
    {
        for (kiv_u32 i = 0; i < r.AllocatedEntries && i < r.InitialChunks; ++i) {
            const KivMemRange &g = r.AllocatedSgList[i];
            for (kiv_u32 k = 0; k < g.size / 8; ++k)
                entries.push_back(g.addr[k]);
            chunks.push_back(r.SgChunksList[i].count);
        }
    }
    bool operator==(const Snapshot &o) const
    {
        return entries == o.entries && chunks == o.chunks && list == o.list && used == o.used &&
               xfer == o.xfer && nchunks == o.nchunks && adjusted == o.adjusted &&
               first == o.first;
    }
};

} // namespace

class SgList : public CoreTest {
protected:
    Kiv_Dev *d = nullptr;
    Process p;

    void start_on(int id, int minor = 0)
    {
        ASSERT_EQ(start({id}), 0);
        d = dev(minor);
        ASSERT_NE(d, nullptr);
        int r = 0;
        p.run([&] { r = kiv_set_kernel_buffers(d, 0); }); // user buffers
        ASSERT_EQ(r, 2);
    }
    rbuf &rb(int i) { return d->m_Rbufs[i]; }
    // Maps `bytes` of fresh, page-aligned user memory: whole 4096-byte
    // entries, the last one partial.
    void map(int buf, size_t bytes, kiv_u32 dir = 0)
    {
        void *u = p.alloc(bytes);
        int r = 0;
        p.run([&] { r = kiv_map_buffer(d, buf, u, (kiv_u32)bytes, dir, nullptr); });
        ASSERT_EQ(r, 0);
    }
    KivPCISg entry(int buf, int i)
    {
        KivPCISg *e = kiv_get_sg_address_for_page(d, &rb(buf), i);
        return e ? *e : KivPCISg{0xDEADBEEF, 0xDEADBEEF};
    }
    template <class F>
    auto as(Process &who, F f)
    {
        decltype(f()) r{};
        who.run([&] { r = f(); });
        return r;
    }
    template <class F>
    auto call(F f)
    {
        return as(p, f);
    }
    int set(int buf, const std::vector<KivPCISg> &l)
    {
        return call([&] { return kiv_set_sglist(d, buf, l.data(), (kiv_u32)l.size()); });
    }
    int logical(int buf, const std::vector<KivLogSeg> &segs)
    {
        return call([&] { return kiv_SetLogSgList(d, buf, segs.data(), (kiv_u32)segs.size()); });
    }
    int merge(int buf, kiv_u32 size, kiv_s32 span, kiv_u32 offset, kiv_u32 count)
    {
        d->m_MergeParms = kiv_merge_args{size, span, offset, count};
        return call([&] { return kiv_modify_sglist(d, buf); });
    }
    int resize(int buf, kiv_u32 size, int wf = 0)
    {
        return call([&] { return kiv_resize_sglist(d, (kiv_u32)buf, size, wf); });
    }
    std::vector<KivPCISg> used(int buf)
    {
        std::vector<KivPCISg> v;
        for (kiv_u32 i = 0; i < rb(buf).m_SgUsed / 8; ++i)
            v.push_back(entry(buf, (int)i));
        return v;
    }
};

// ---- facts and reads ---------------------------------------------------------------

TEST_F(SgList, SginfoAnswersItsItemsAndRecordsTheBuffer)
{
    start_on(kCamera);
    map(1, 3 * kPage);
    const rbuf &r = rb(1);
    struct Case {
        kiv_u32 item;
        kiv_u64 want;
    };
    const Case cases[] = {
        {0, 0},
        {1, 24},
        {2, (kiv_u64)(uintptr_t)r.m_SgVirtAddr},
        {3, 0},
        {4, 1},
        {5, (kiv_u64)(uintptr_t)r.SgChunksList},
        {6, r.SgChunksList[0].busaddr},
        {7, 0},
        {0xFFFFFFFF, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.item);
        d->m_CurInfo = 9;
        EXPECT_EQ(call([&] { return kiv_get_sginfo(d, 1, c.item); }), c.want);
        EXPECT_EQ(d->m_CurInfo, 1u);
    }
    EXPECT_NE(r.m_SgVirtAddr, nullptr);
    EXPECT_EQ(r.SgChunksList[0].busaddr, r.AllocatedSgList[0].physaddr);

    // No list: 0, the number still recorded. A bad number leaves it.
    EXPECT_EQ(call([&] { return kiv_get_sginfo(d, 0, 1); }), 0u);
    EXPECT_EQ(d->m_CurInfo, 0u);
    EXPECT_EQ(call([&] { return kiv_get_sginfo(d, (kiv_u32)d->m_MaxRbufs, 1); }), 0u);
    EXPECT_EQ(d->m_CurInfo, 0u);
    ASSERT_EQ(call([&] { return kiv_unmap_buffer(d, 1); }), 0);
    for (kiv_u32 item = 0; item < 8; ++item)
        EXPECT_EQ(call([&] { return kiv_get_sginfo(d, 1, item); }), 0u) << item;
    EXPECT_EQ(d->m_CurInfo, 1u);

    // No buffer table at all.
    rbuf *table = d->m_Rbufs;
    d->m_Rbufs = nullptr;
    EXPECT_EQ(call([&] { return kiv_get_sginfo(d, 0, 1); }), 0u);
    d->m_Rbufs = table;
    EXPECT_TRUE(tb::os::log_contains("Error - no rbufs allocated yet for sginfo"));
}

TEST_F(SgList, ReadCopiesUpToCapacityAndTarget)
{
    start_on(kCamera);
    map(0, 3 * kPage);
    const std::vector<KivPCISg> all = {entry(0, 0), entry(0, 1), entry(0, 2)};
    const KivPCISg fill{0xA5A5A5A5, 0xA5A5A5A5};
    struct Case {
        kiv_u32 target;
        size_t copied;
    };
    const Case cases[] = {{0, 0}, {7, 0}, {20, 2}, {24, 3}, {64, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        std::vector<KivPCISg> buf(8, fill);
        void *u = p.put(buf.data(), buf.size() * 8);
        ASSERT_EQ(call([&] { return kiv_read_sg_list(d, 0, u, c.target); }), 0);
        p.read(u, buf.data(), buf.size() * 8);
        for (size_t i = 0; i < buf.size(); ++i)
            EXPECT_EQ(buf[i], i < c.copied ? all[i] : fill) << i;
    }

    // A shorter list installed: still the whole capacity, as it is.
    const std::vector<KivPCISg> mine = {{0x5000, 10}};
    ASSERT_EQ(set(0, mine), 0);
    std::vector<KivPCISg> got(3);
    void *u = p.alloc(24);
    ASSERT_EQ(call([&] { return kiv_read_sg_list(d, 0, u, 24); }), 0);
    p.read(u, got.data(), 24);
    EXPECT_EQ(got[0], mine[0]);
    EXPECT_EQ(got[1], all[1]);
    EXPECT_EQ(got[2], all[2]);

    // Memory the caller does not own: -14. Bad numbers and no list: 0.
    Process other;
    void *foreign = other.alloc(kPage);
    EXPECT_EQ(call([&] { return kiv_read_sg_list(d, 0, foreign, 24); }), -14);
    EXPECT_EQ(call([&] { return kiv_read_sg_list(d, 0, nullptr, 24); }), -14);
    EXPECT_EQ(call([&] { return kiv_read_sg_list(d, 1, u, 24); }), 0);
    EXPECT_EQ(call([&] { return kiv_read_sg_list(d, (kiv_u32)d->m_MaxRbufs, u, 24); }), 0);
}

// ---- physical replacement ------------------------------------------------------------

TEST_F(SgList, SetWritesAsGivenUpToTheCapacity)
{
    start_on(kCamera);
    map(0, 3 * kPage);
    const Snapshot before(rb(0));

    // Nothing given: only the use count goes.
    ASSERT_EQ(set(0, {}), 0);
    EXPECT_EQ(rb(0).m_SgUsed, 0u);
    Snapshot after(rb(0));
    after.used = before.used;
    EXPECT_TRUE(after == before);

    // Flags as given, no end flag added; the rest stays.
    const std::vector<KivPCISg> two = {{0x11000, 100}, {0x22000, 0x00030000 | 200}};
    ASSERT_EQ(set(0, two), 0);
    EXPECT_EQ(rb(0).m_SgUsed, 16u);
    EXPECT_EQ(entry(0, 0), two[0]);
    EXPECT_EQ(entry(0, 1), two[1]);
    EXPECT_EQ(entry(0, 2), before.entries[2]);
    EXPECT_EQ(rb(0).m_FirstAddr, 0x11000u);
    EXPECT_EQ(rb(0).m_SglistSize, 24u);

    // One more than the capacity: the capacity is written.
    const std::vector<KivPCISg> four = {{1, 1}, {2, 2}, {3, 3}, {4, 4}};
    ASSERT_EQ(set(0, four), 0);
    EXPECT_EQ(rb(0).m_SgUsed, 24u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(entry(0, i), four[i]);
    EXPECT_EQ(rb(0).SgChunksList[0].count, 24u); // the engine still loads the page whole
}

// ---- logical lists -------------------------------------------------------------------

class LogicalList : public SgList {
protected:
    // Three source entries in use in a list with room for `room`.
    void source(size_t room = 6)
    {
        start_on(kCamera);
        map(0, room * kPage);
        ASSERT_EQ(set(0, {{0x1000, 4096}, {0x9000, 4096}, {0xA000, 2048}}), 0);
    }
};

TEST_F(LogicalList, WorkedExample)
{
    source();
    ASSERT_EQ(logical(0, {{100, 200}, {4000, 200}, {9000, 500}}), 0);
    const std::vector<KivPCISg> want = {
        {0x1064, 200}, {0x1FA0, 96}, {0x9000, 104}, {0xA000 + 808, KIV_SG_END | 500}};
    EXPECT_EQ(used(0), want);
    EXPECT_EQ(rb(0).m_SgUsed, 32u);
    EXPECT_EQ(rb(0).m_FirstAddr, 0x1064u);
    EXPECT_EQ(outstanding_with_tag("SetLogSgList"), 0u);
}

TEST_F(LogicalList, SegmentsAgainstTheSourceEnds)
{
    struct Case {
        const char *name;
        std::vector<KivLogSeg> segs;
        std::vector<KivPCISg> want; // empty: m_SgUsed 0, entries untouched
        const char *message;
    };
    const Case cases[] = {
        {"zero-length segment in between",
         {{0, 10}, {50, 0}, {4096, 10}},
         {{0x1000, 10}, {0x9000, KIV_SG_END | 10}},
         nullptr},
        {"runs past the end",
         {{10000, 1000}},
         {{0xA000 + 1808, KIV_SG_END | 240}},
         "here1 cur_idx"},
        {"spans three entries",
         {{4000, 5000}},
         {{0x1FA0, 96}, {0x9000, 4096}, {0xA000, KIV_SG_END | 808}},
         nullptr},
        {"starts at the end", {{10240, 1}}, {}, "here0 cur_idx 3 entrys 3"},
        {"later segments after one beyond the end", {{20000, 1}, {0, 5}}, {}, "here0"},
        {"descending offsets", {{8192, 4}, {0, 4}}, {{0xA000, 4}, {0x1000, KIV_SG_END | 4}}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        source();
        tb::os::clear_log();
        const Snapshot before(rb(0));
        ASSERT_EQ(logical(0, c.segs), 0);
        if (c.want.empty()) {
            EXPECT_EQ(rb(0).m_SgUsed, 0u);
            Snapshot after(rb(0));
            after.used = before.used;
            EXPECT_TRUE(after == before);
        } else {
            EXPECT_EQ(used(0), c.want);
        }
        if (c.message) {
            EXPECT_TRUE(tb::os::log_contains(c.message));
        }
        EXPECT_TRUE(tb::os::log_contains("here2 new_entrys"));
        ASSERT_TRUE(stop());
    }
}

TEST_F(LogicalList, SecondCallWorksOnTheFirstOnesList)
{
    source();
    ASSERT_EQ(logical(0, {{100, 200}, {4000, 200}, {9000, 500}}), 0);
    // Bytes 250..349 of the new list: the tail of entry 1 and the head of 2.
    ASSERT_EQ(logical(0, {{250, 100}}), 0);
    const std::vector<KivPCISg> want = {{0x1FA0 + 50, 46}, {0x9000, KIV_SG_END | 54}};
    EXPECT_EQ(used(0), want);
}

TEST_F(LogicalList, StopsWhenTheListIsFull)
{
    source(3);
    ASSERT_EQ(logical(0, {{0, 10}, {4096, 10}, {8192, 10}, {0, 10}, {100, 10}}), 0);
    const std::vector<KivPCISg> want = {{0x1000, 10}, {0x9000, 10}, {0xA000, KIV_SG_END | 10}};
    EXPECT_EQ(used(0), want);
    ASSERT_EQ(logical(0, {{0, 30}}), 0); // one segment over all three
    EXPECT_EQ(rb(0).m_SgUsed, 24u);
}

TEST_F(LogicalList, NegativeOffsetsAndBadNumbersChangeNothing)
{
    source();
    const Snapshot before(rb(0));
    EXPECT_EQ(logical(0, {{0, 10}, {-1, 10}}), -22);
    EXPECT_EQ(logical(d->m_MaxRbufs, {{0, 10}}), -22);
    EXPECT_EQ(logical(-1, {{0, 10}}), -22);
    EXPECT_TRUE(Snapshot(rb(0)) == before);
}

TEST_F(LogicalList, ProgressLinesFollowTheNumericLevel)
{
    source();
    d->m_DebugLevel = 0;
    tb::os::clear_log();
    ASSERT_EQ(logical(0, {{20000, 1}}), 0);
    EXPECT_FALSE(tb::os::log_contains("here0"));
    EXPECT_FALSE(tb::os::log_contains("here2"));
    d->m_DebugLevel = 1;
    ASSERT_EQ(logical(0, {{20000, 1}}), 0);
    // No channel prefix on these lines.
    const auto lines = tb::harness::log_matching("here0");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("here0", 0), 0u) << lines[0];
}

// ---- merge parameters ------------------------------------------------------------------

TEST_F(SgList, MergeParametersBuildLineSegments)
{
    start_on(kCamera);
    map(0, 4 * kPage);
    const Snapshot whole(rb(0));
    const auto at = [&](int i, kiv_u32 off) { return whole.entries[i].busaddr + off; };
    struct Case {
        const char *name;
        kiv_u32 size;
        kiv_s32 span;
        kiv_u32 offset;
        kiv_u32 count;
        std::vector<KivPCISg> want;
    };
    const std::vector<Case> cases = {
        {"positive span",
         50,
         4096,
         100,
         3,
         {{at(0, 100), 50}, {at(1, 100), 50}, {at(2, 100), KIV_SG_END | 50}}},
        {"negative span",
         50,
         -4096,
         8292,
         3,
         {{at(2, 100), 50}, {at(1, 100), 50}, {at(0, 100), KIV_SG_END | 50}}},
        {"lines across pages",
         200,
         8192,
         4000,
         2,
         {{at(0, 4000), 96}, {at(1, 0), 104}, {at(2, 4000), 96}, {at(3, 0), KIV_SG_END | 104}}},
        {"more lines than the list has room for",
         8,
         16,
         0,
         1000,
         {{at(0, 0), 8}, {at(0, 16), 8}, {at(0, 32), 8}, {at(0, 48), KIV_SG_END | 8}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(set(0, whole.entries), 0);
        ASSERT_EQ(merge(0, c.size, c.span, c.offset, c.count), 0);
        EXPECT_EQ(used(0), c.want);
        EXPECT_EQ(outstanding_with_tag("modify_sg_list"), 0u);
    }

    // Zero span or zero lines: no segment, so nothing in use.
    for (kiv_u32 count : {3u, 0u}) {
        ASSERT_EQ(set(0, whole.entries), 0);
        ASSERT_EQ(merge(0, 50, count ? 0 : 4096, 100, count), 0);
        EXPECT_EQ(rb(0).m_SgUsed, 0u);
        EXPECT_EQ(entry(0, 0), whole.entries[0]);
    }

    // Line size 0 does nothing; a bad number and a negative first offset
    // come back as the builder's refusal.
    ASSERT_EQ(set(0, whole.entries), 0);
    const Snapshot before(rb(0));
    const unsigned long attempts = tb::os::allocation_attempts();
    EXPECT_EQ(merge(0, 0, 4096, 100, 3), 0);
    EXPECT_EQ(tb::os::allocation_attempts(), attempts);
    EXPECT_EQ(merge(d->m_MaxRbufs, 50, 4096, 100, 3), -22);
    EXPECT_EQ(merge(0, 50, 4096, 0x80000000u, 3), -22);
    EXPECT_TRUE(Snapshot(rb(0)) == before);
    EXPECT_EQ(outstanding_with_tag("modify_sg_list"), 0u);
}

// ---- resize ---------------------------------------------------------------------------

TEST_F(SgList, ResizeWorkedExampleWithUndo)
{
    start_on(kBoard1);
    map(0, 10240, 0);
    rbuf &r = rb(0);
    ASSERT_EQ(r.m_nChunks, 1u);
    ASSERT_EQ(r.SgChunksList[0].count, 24u);
    const Snapshot whole(r);

    ASSERT_EQ(resize(0, 5000), 0);
    EXPECT_EQ(entry(0, 0), whole.entries[0]);
    EXPECT_EQ(entry(0, 1).count, KIV_SG_END | 904);
    EXPECT_EQ(entry(0, 1).busaddr, whole.entries[1].busaddr);
    EXPECT_EQ(r.SgChunksList[0].count, 16u);
    EXPECT_EQ(r.m_nChunks, 1u);
    EXPECT_EQ(r.m_XferSize, 5000u);
    EXPECT_EQ(r.is_adjusted, 1u);
    EXPECT_EQ(r.m_SgAdjustedEntry, 1u);
    EXPECT_EQ(r.m_SgAdjustedSize, 4096u);
    EXPECT_EQ(r.SgArrayAdjustedChunk, 0u);
    EXPECT_EQ(r.SgArrayAdjustedSize, 24u);
    EXPECT_EQ(r.m_SglistSize, 24u);

    // Asked again: nothing to do. Another write flag redoes the same cut.
    const Snapshot cut(r);
    ASSERT_EQ(resize(0, 5000), 0);
    EXPECT_TRUE(Snapshot(r) == cut);
    ASSERT_EQ(resize(0, 5000, 1), 0);
    EXPECT_TRUE(Snapshot(r) == cut);

    // The whole size: undone, then entry 2 "cut" to its full length.
    ASSERT_EQ(resize(0, 10240), 0);
    EXPECT_EQ(entry(0, 1), whole.entries[1]);
    EXPECT_EQ(entry(0, 2), whole.entries[2]);
    EXPECT_EQ(r.SgChunksList[0].count, 24u);
    EXPECT_EQ(r.m_XferSize, 10240u);

    // One byte more than the list: refused, the list whole.
    ASSERT_EQ(resize(0, 10241), -12);
    Snapshot after(r);
    EXPECT_TRUE(after.entries == whole.entries);
    EXPECT_TRUE(after.chunks == whole.chunks);
    EXPECT_EQ(r.is_adjusted, 0u);
    EXPECT_EQ(r.m_nChunks, 1u);
    EXPECT_EQ(r.m_XferSize, 10240u);
    EXPECT_TRUE(tb::os::log_contains("kiv_resize_sglist: ran off end of SgChunksList"));

    // To 0: entry 0 empty with the end flag, the chunk one entry long.
    ASSERT_EQ(resize(0, 0), 0);
    EXPECT_EQ(entry(0, 0).count, KIV_SG_END);
    EXPECT_EQ(r.SgChunksList[0].count, 8u);
    ASSERT_EQ(resize(0, 10240), 0);
    EXPECT_TRUE(Snapshot(r).entries == whole.entries);
}

TEST_F(SgList, ResizeKeepsTheBuffersEndFlagRule)
{
    struct Case {
        int id;
        int minor;
        kiv_u32 dir;
        kiv_u32 flag;
    };
    const Case cases[] = {{kBoard0, 0, 1, 0}, {kBoard0, 0, 0, KIV_SG_END}, {kBoard1, 0, 1, KIV_SG_END}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id * 10 + (int)c.dir);
        start_on(c.id, c.minor);
        map(0, 3 * kPage, c.dir);
        const KivPCISg last = entry(0, 2);
        ASSERT_EQ(resize(0, 5000), 0);
        EXPECT_EQ(entry(0, 1).count, c.flag | 904);
        // Undoing a cut of the last entry gives back its own word.
        ASSERT_EQ(resize(0, 3 * kPage - 1), 0);
        EXPECT_EQ(entry(0, 2).count, c.flag | (kiv_u32)(kPage - 1));
        ASSERT_EQ(call([&] { return kiv_clear_sglist_resize(d, 0); }), 0);
        EXPECT_EQ(entry(0, 2), last);
        EXPECT_EQ(rb(0).is_adjusted, 0u);
        ASSERT_TRUE(stop());
    }
}

TEST_F(SgList, ResizeInTheSecondChunkHidesTheLaterOnes)
{
    start_on(kCamera);
    map(0, 1100 * kPage); // SG pages of 512, 512 and 76 entries
    rbuf &r = rb(0);
    ASSERT_EQ(r.m_nChunks, 3u);
    const Snapshot whole(r);

    ASSERT_EQ(resize(0, 600 * kPage + 10), 0);
    EXPECT_EQ(entry(0, 600).count, KIV_SG_END | 10);
    EXPECT_EQ(r.SgChunksList[0].count, whole.chunks[0]);
    EXPECT_EQ(r.SgChunksList[1].count, (601u - 512) * 8);
    EXPECT_EQ(r.m_nChunks, 2u);
    EXPECT_EQ(r.SgArrayAdjustedChunk, 1u);
    EXPECT_NE(kiv_get_sg_address_for_page(d, &r, 1023), nullptr);
    EXPECT_EQ(kiv_get_sg_address_for_page(d, &r, 1024), nullptr);
    EXPECT_EQ(call([&] { return kiv_get_sginfo(d, 0, 4); }), 2u);

    // A list read stops where the lookup does.
    void *u = p.alloc(1100 * 8);
    ASSERT_EQ(call([&] { return kiv_read_sg_list(d, 0, u, 1100 * 8); }), 0);
    KivPCISg e1024{};
    p.read(static_cast<char *>(u) + 1024 * 8, &e1024, 8);
    EXPECT_EQ(e1024, (KivPCISg{0, 0}));

    // The whole size again: every chunk loaded, every entry as mapped.
    ASSERT_EQ(resize(0, 1100 * kPage), 0);
    EXPECT_EQ(r.m_XferSize, 1100 * kPage);
    EXPECT_TRUE(Snapshot(r).entries == whole.entries);
    EXPECT_TRUE(Snapshot(r).chunks == whole.chunks);
    EXPECT_EQ(r.m_nChunks, 3u);
}

TEST_F(SgList, FailedChunkCutLeavesNoCutInForce)
{
    start_on(kBoard1);
    map(0, 10240);
    rbuf &r = rb(0);
    const Snapshot whole(r);
    // A chunk table that does not hold the entries up to the cut (with no
    // cut in force, so the undo leaves it as it is).
    r.SgChunksList[0].count = 8;
    EXPECT_EQ(resize(0, 5000), -12);
    r.SgChunksList[0].count = 24;
    EXPECT_EQ(r.is_adjusted, 0u);
    EXPECT_EQ(r.m_nChunks, 1u);
    EXPECT_EQ(r.m_XferSize, 10240u);
    EXPECT_TRUE(Snapshot(r) == whole);
}

TEST_F(SgList, ExportedCutsCheckIndexesAndUndoCleanly)
{
    start_on(kBoard1);
    map(0, 10240);
    rbuf &r = rb(0);
    const Snapshot whole(r);
    KivPCISg *e1 = kiv_get_sg_address_for_page(d, &r, 1);
    KivPCISg *e2 = kiv_get_sg_address_for_page(d, &r, 2);
    rbuf stray{};

    struct Case {
        const char *name;
        int (*cut)(Kiv_Dev *, rbuf *, KivPCISg *, KivPCISg *, rbuf *);
    };
    const Case refused[] = {
        {"entry -1", [](Kiv_Dev *dv, rbuf *rr, KivPCISg *a, KivPCISg *, rbuf *) {
             return kiv_set_adjusted_sg_size(dv, rr, -1, a, 10);
         }},
        {"entry past the list", [](Kiv_Dev *dv, rbuf *rr, KivPCISg *a, KivPCISg *, rbuf *) {
             return kiv_set_adjusted_sg_size(dv, rr, 3, a, 10);
         }},
        {"pointer of another entry", [](Kiv_Dev *dv, rbuf *rr, KivPCISg *, KivPCISg *b, rbuf *) {
             return kiv_set_adjusted_sg_size(dv, rr, 1, b, 10);
         }},
        {"record outside the table", [](Kiv_Dev *dv, rbuf *, KivPCISg *a, KivPCISg *, rbuf *s) {
             return kiv_set_adjusted_sg_size(dv, s, 1, a, 10);
         }},
        {"chunk -1", [](Kiv_Dev *dv, rbuf *rr, KivPCISg *, KivPCISg *, rbuf *) {
             return kiv_set_adjusted_sg_array(dv, rr, -1, 8);
         }},
        {"chunk past the table", [](Kiv_Dev *dv, rbuf *rr, KivPCISg *, KivPCISg *, rbuf *) {
             return kiv_set_adjusted_sg_array(dv, rr, 1, 8);
         }},
        {"negative chunk size", [](Kiv_Dev *dv, rbuf *rr, KivPCISg *, KivPCISg *, rbuf *) {
             return kiv_set_adjusted_sg_array(dv, rr, 0, -8);
         }},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call([&] { return c.cut(d, &r, e1, e2, &stray); }), -22);
        EXPECT_TRUE(Snapshot(r) == whole);
    }

    // Each cut alone, undone: exactly the list as it was.
    ASSERT_EQ(call([&] { return kiv_set_adjusted_sg_size(d, &r, 1, e1, 100); }), 0);
    EXPECT_EQ(e1->count, KIV_SG_END | 100);
    EXPECT_EQ(r.SgChunksList[0].count, 24u);
    // A cut in force: neither cut runs again.
    EXPECT_EQ(call([&] { return kiv_set_adjusted_sg_size(d, &r, 2, e2, 100); }), -22);
    EXPECT_EQ(call([&] { return kiv_set_adjusted_sg_array(d, &r, 0, 16); }), -22);
    ASSERT_EQ(call([&] { return kiv_clear_sglist_resize(d, 0); }), 0);
    EXPECT_TRUE(Snapshot(r) == whole);

    ASSERT_EQ(call([&] { return kiv_set_adjusted_sg_array(d, &r, 0, 16); }), 0);
    EXPECT_EQ(r.SgChunksList[0].count, 16u);
    EXPECT_EQ(r.is_adjusted, 1u);
    ASSERT_EQ(call([&] { return kiv_clear_sglist_resize(d, 0); }), 0);
    EXPECT_TRUE(Snapshot(r) == whole);
}

TEST_F(SgList, ResizeRefusalsByNumberAndList)
{
    start_on(kCamera);
    const Snapshot before(rb(0));
    EXPECT_EQ(resize(d->m_MaxRbufs, 100), 14);
    EXPECT_EQ(resize(-1, 100), 14);
    EXPECT_EQ(tb::harness::log_count("kiv_resize_sglist: Bad buf index"), 2u);
    EXPECT_EQ(resize(0, 100), -12);
    EXPECT_EQ(tb::harness::log_count("kiv_resize_sglist: ran off end of SgChunksList"), 1u);
    rbuf *table = d->m_Rbufs;
    d->m_Rbufs = nullptr;
    EXPECT_EQ(resize(0, 100), 14);
    d->m_Rbufs = table;
    EXPECT_TRUE(tb::os::log_contains("kiv_resize_sglist: NULL ptr"));
    EXPECT_TRUE(Snapshot(rb(0)) == before);
}

// ---- one bus address --------------------------------------------------------------------

TEST_F(SgList, PhysicalAddressTakesTheLow32BitsForEveryEntry)
{
    start_on(kCamera);
    map(0, 3 * kPage - 100);
    const Snapshot before(rb(0));
    ASSERT_EQ(call([&] { return kiv_set_ringbuf_physical_addr(d, 0, 0x123456000ull); }), 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(entry(0, i).busaddr, 0x23456000u);
        EXPECT_EQ(entry(0, i).count, before.entries[i].count);
    }
    EXPECT_EQ(rb(0).m_FirstAddr, 0x23456000u);
    EXPECT_EQ(rb(0).m_SgUsed, before.used);
    EXPECT_EQ(call([&] { return kiv_set_ringbuf_physical_addr(d, 1, 0x1000); }), 0);
    EXPECT_EQ(call([&] {
                  return kiv_set_ringbuf_physical_addr(d, (kiv_u32)d->m_MaxRbufs, 0x1000);
              }),
              0);
}

// ---- refusals ---------------------------------------------------------------------------

namespace {

struct Change {
    const char *name;
    int (*run)(Kiv_Dev *, int);
    int no_list; // answer on a buffer without a list
};

const KivPCISg kOneEntry[] = {{0x7000, 64}};
const KivLogSeg kOneSeg[] = {{0, 64}};

const Change kChanges[] = {
    {"set", [](Kiv_Dev *d, int b) { return kiv_set_sglist(d, (kiv_u32)b, kOneEntry, 1); }, 0},
    {"logical", [](Kiv_Dev *d, int b) { return kiv_SetLogSgList(d, b, kOneSeg, 1); }, 0},
    {"merge", [](Kiv_Dev *d, int b) { return kiv_modify_sglist(d, b); }, 0},
    {"resize", [](Kiv_Dev *d, int b) { return kiv_resize_sglist(d, (kiv_u32)b, 100, 0); }, -12},
    {"undo", [](Kiv_Dev *d, int b) { return kiv_clear_sglist_resize(d, b); }, 0},
    {"physical", [](Kiv_Dev *d, int b) { return kiv_set_ringbuf_physical_addr(d, (kiv_u32)b, 0x7000); },
     0},
    {"entry cut",
     [](Kiv_Dev *d, int b) {
         return kiv_set_adjusted_sg_size(d, &d->m_Rbufs[b], 0,
                                         kiv_get_sg_address_for_page(d, &d->m_Rbufs[b], 0), 10);
     },
     -22},
    {"chunk cut", [](Kiv_Dev *d, int b) { return kiv_set_adjusted_sg_array(d, &d->m_Rbufs[b], 0, 8); },
     -22},
};

} // namespace

TEST_F(SgList, RefusedChangesChangeNothing)
{
    start_on(kCamera);
    d->m_Numbufs = 4;
    for (int b = 0; b < 4; ++b)
        map(b, 3 * kPage);
    ASSERT_EQ(resize(2, 5000), 0); // an undo would have work to do
    d->m_MergeParms = kiv_merge_args{64, 4096, 0, 2};
    Process other;

    struct Why {
        const char *name;
        int buf;
        std::function<void()> on, off;
        Process *who;
    };
    std::vector<Why> whys = {
        {"another process", 2, [] {}, [] {}, &other},
        {"active", 2, [&] { rb(2).m_Active = 1; }, [&] { rb(2).m_Active = 0; }, &p},
        {"being loaded", 2, [&] { d->m_CurSg = &rb(2); }, [&] { d->m_CurSg = nullptr; }, &p},
        {"queued",
         2,
         [&] {
             d->m_DmaActive = 1;
             d->m_Done = 5;
             d->m_Todo = 7; // slots 1 and 2
         },
         [&] {
             d->m_DmaActive = 0;
             d->m_Done = d->m_Todo = 0;
         },
         &p},
        {"free run",
         2,
         [&] {
             d->m_DmaActive = 1;
             d->m_Freerun = 1;
         },
         [&] {
             d->m_DmaActive = 0;
             d->m_Freerun = 0;
         },
         &p},
    };
    for (const Why &w : whys) {
        for (const Change &c : kChanges) {
            SCOPED_TRACE(std::string(w.name) + " / " + c.name);
            const Snapshot before(rb(w.buf));
            const unsigned long attempts = tb::os::allocation_attempts();
            w.on();
            EXPECT_EQ(as(*w.who, [&] { return c.run(d, w.buf); }), -22);
            w.off();
            EXPECT_TRUE(Snapshot(rb(w.buf)) == before);
            EXPECT_EQ(tb::os::allocation_attempts(), attempts) << "refused before allocating";
        }
    }
    // An idle buffer of the same channel is the owner's to change.
    d->m_DmaActive = 1;
    d->m_Done = 5;
    d->m_Todo = 7;
    EXPECT_EQ(set(3, {{0x7000, 64}}), 0);
    d->m_DmaActive = 0;
    d->m_Done = d->m_Todo = 0;
}

TEST_F(SgList, WithoutAListNothingIsAllocatedOrWritten)
{
    start_on(kCamera);
    map(0, 3 * kPage);
    ASSERT_EQ(call([&] { return kiv_unmap_buffer(d, 0); }), 0);
    d->m_MergeParms = kiv_merge_args{64, 4096, 0, 2};
    for (const Change &c : kChanges) {
        SCOPED_TRACE(c.name);
        const unsigned long attempts = tb::os::allocation_attempts();
        EXPECT_EQ(call([&] { return c.run(d, 0); }), c.no_list);
        EXPECT_EQ(tb::os::allocation_attempts(), attempts);
        EXPECT_EQ(rb(0).m_SglistSize, 0u);
        EXPECT_EQ(rb(0).m_SgUsed, 0u);
    }
    // Numbers outside the table.
    EXPECT_EQ(set(d->m_MaxRbufs, {{1, 1}}), 0);
}

// ---- allocation failures ------------------------------------------------------------------

TEST_F(SgList, AllocationFailuresReleaseEverything)
{
    start_on(kCamera);
    map(0, 4 * kPage);
    const Snapshot before(rb(0));
    d->m_MergeParms = kiv_merge_args{50, 4096, 100, 3};

    // By tag: the segment list, then the builder's work list.
    struct Case {
        const char *tag;
        bool message;
    };
    const Case cases[] = {{"modify_sg_list", true}, {"SetLogSgList", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tag);
        tb::os::clear_log();
        tb::os::fail_alloc_tag(c.tag);
        EXPECT_EQ(call([&] { return kiv_modify_sglist(d, 0); }), -12);
        tb::os::clear_alloc_faults();
        EXPECT_EQ(tb::os::log_contains("log_list allocated NULL"), c.message);
        EXPECT_TRUE(Snapshot(rb(0)) == before);
        EXPECT_EQ(outstanding_with_tag("modify_sg_list"), 0u);
        EXPECT_EQ(outstanding_with_tag("SetLogSgList"), 0u);
    }
    tb::os::fail_alloc_tag("SetLogSgList");
    EXPECT_EQ(logical(0, {{0, 10}}), -12);
    tb::os::clear_alloc_faults();
    EXPECT_TRUE(Snapshot(rb(0)) == before);

    // Every allocation in turn, until the call needs no more.
    for (unsigned n = 1; n < 10; ++n) {
        SCOPED_TRACE(n);
        tb::os::fail_nth_alloc(n);
        const int r = call([&] { return kiv_modify_sglist(d, 0); });
        const bool fired = !tb::os::alloc_fault_pending();
        tb::os::clear_alloc_faults();
        EXPECT_EQ(outstanding_with_tag("modify_sg_list"), 0u);
        EXPECT_EQ(outstanding_with_tag("SetLogSgList"), 0u);
        if (!fired) {
            EXPECT_EQ(r, 0);
            break;
        }
        EXPECT_EQ(r, -12);
        EXPECT_TRUE(Snapshot(rb(0)) == before);
    }
    EXPECT_EQ(rb(0).m_SgUsed, 24u);
}
