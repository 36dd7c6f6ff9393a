// The per-channel trace ring and the debug masks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "harness/harness.h"
#include "os/tb.h"
#include "os/tb_os.h"

using tb::harness::CoreTest;

namespace {

kiv_u32 word(Kiv_Dev *d, kiv_u32 i) { return d->m_TraceBuf[i]; }

} // namespace

class TraceRing : public CoreTest {
  protected:
    void SetUp() override { ASSERT_EQ(start({0x10, 0x9C}), 0); }
};

TEST_F(TraceRing, EntriesCarryChannelAndRunningCountAndWrap)
{
    Kiv_Dev *d = dev(1); // channel 1
    ASSERT_EQ(d->m_TraceBufSize, 1024u);
    KivTrace(d, 0xAAAA);
    KivTrace(d, 0xBBBB);
    EXPECT_EQ(word(d, 2), 0x10000000u);
    EXPECT_EQ(word(d, 3), 0xAAAAu);
    EXPECT_EQ(word(d, 4), 0x10000002u);
    EXPECT_EQ(word(d, 5), 0xBBBBu);
    for (int i = 2; i < 511; ++i)
        KivTrace(d, (kiv_u32)i);
    EXPECT_EQ(d->m_TraceIdx, 2u) << "511 entries fill words 2..1023";
    EXPECT_EQ(d->m_TraceEntrys, 1022u);
    KivTrace(d, 0xCCCC);
    EXPECT_EQ(word(d, 2), 0x10000000u | 1022u);
    EXPECT_EQ(word(d, 3), 0xCCCCu);
    EXPECT_EQ(d->m_TraceIdx, 4u);

    Kiv_Dev *c17 = dev(2 + 17); // board 0x9C, channel 17
    KivTrace(c17, 7);
    EXPECT_EQ(word(c17, 2) >> 28, 1u);
}

TEST_F(TraceRing, OddSizedRingLeavesTheLastWordUnused)
{
    Kiv_Dev *d = dev(0);
    ASSERT_EQ(kiv_set_tracebuf_size(d, 1025), 0);
    d->m_TraceBuf[1024] = 0x5A5A5A5A;
    for (int i = 0; i < 1200; ++i)
        KivTrace(d, 0xFFFFFFFF);
    EXPECT_EQ(d->m_TraceBuf[1024], 0x5A5A5A5Au);
    EXPECT_TRUE(d->m_TraceIdx >= 2 && d->m_TraceIdx <= 1022);
}

TEST_F(TraceRing, IndexBelowTheHeaderIsClampedToTheFirstEntry)
{
    Kiv_Dev *d = dev(0);
    d->m_TraceIdx = 0;
    KivTrace(d, 0x77);
    EXPECT_EQ(word(d, 3), 0x77u);
    EXPECT_EQ(d->m_TraceIdx, 4u);
}

TEST_F(TraceRing, ResizeRules)
{
    Kiv_Dev *d = dev(0);
    KivTrace(d, 1);
    kiv_u32 *ring = d->m_TraceBuf;
    EXPECT_EQ(kiv_set_tracebuf_size(d, 1024), 0);
    EXPECT_EQ(d->m_TraceBuf, ring) << "same size: nothing changes";
    EXPECT_EQ(d->m_TraceEntrys, 2u);

    EXPECT_EQ(kiv_set_tracebuf_size(d, 500), 0);
    EXPECT_NE(d->m_TraceBuf, ring) << "below the minimum: a fresh 1024-word ring";
    EXPECT_EQ(d->m_TraceBufSize, 1024u);
    EXPECT_EQ(d->m_TraceIdx, 2u);
    EXPECT_EQ(d->m_TraceEntrys, 0u);

    ASSERT_EQ(kiv_set_tracebuf_size(d, 4096), 0);
    EXPECT_EQ(d->m_TraceBufSize, 4096u);
    KivTrace(d, 9);
    ring = d->m_TraceBuf;
    // Sizes from the user that no ring may have, or an allocation that
    // fails: the old ring, index and count stay.
    EXPECT_EQ(kiv_set_tracebuf_size(d, (16u << 20) + 1), -22);
    EXPECT_EQ(kiv_set_tracebuf_size(d, 0xFFFFFFFFu), -22);
    tb::os::fail_alloc_tag("tracebuf");
    EXPECT_EQ(kiv_set_tracebuf_size(d, 2048), -12);
    tb::os::clear_alloc_faults();
    EXPECT_EQ(d->m_TraceBuf, ring);
    EXPECT_EQ(d->m_TraceBufSize, 4096u);
    EXPECT_EQ(d->m_TraceIdx, 4u);
    EXPECT_EQ(d->m_TraceEntrys, 2u);
    ASSERT_EQ(kiv_set_tracebuf_size(d, 16u << 20), 0);
}

namespace {

// A lock-free writer stopped between loading the ring and writing its
// entry (preempted in process context, or an interrupt on a stalled
// processor): registered exactly as KivTrace registers, so no resize may
// free the ring it holds until it leaves.
struct StalledWriter {
    Kiv_Dev *d;
    kiv_u32 parity;
    kiv_u32 *ring;
    kiv_u32 words;
    explicit StalledWriter(Kiv_Dev *dev) : d(dev)
    {
        parity = __atomic_load_n(&d->m_TraceEpoch, __ATOMIC_SEQ_CST) & 1u;
        __atomic_fetch_add(&d->m_TraceWriters[parity], 1u, __ATOMIC_SEQ_CST);
        ring = __atomic_load_n(&d->m_TraceBuf, __ATOMIC_SEQ_CST);
        words = d->m_TraceBufSize;
    }
    // Its entry goes into the ring it loaded, then it leaves.
    void finish(kiv_u32 value)
    {
        ring[words - 2] = 0x0F000000u;
        ring[words - 1] = value;
        __atomic_fetch_sub(&d->m_TraceWriters[parity], 1u, __ATOMIC_RELEASE);
    }
};

} // namespace

// Resizes while a writer still holds an old ring: the ring is kept, never
// freed under the writer however many resizes come, at most one is kept
// per channel (a further resize leaves the channel's ring as it is), and
// the kept ring is freed by the first resize after the writer left, or at
// module stop.
TEST_F(TraceRing, ARingAWriterMayHoldIsNeverFreed)
{
    for (bool stop_frees : {false, true}) {
        SCOPED_TRACE(stop_frees);
        if (!started()) {
            ASSERT_EQ(start({0x10, 0x9C}), 0);
        }
        Kiv_Dev *d = dev(2);
        StalledWriter w(d);
        EXPECT_EQ(kiv_set_tracebuf_size(d, 2048), 0) << "the first resize keeps the old ring";
        EXPECT_EQ(d->m_TraceBufSize, 2048u);
        kiv_u32 *second = d->m_TraceBuf;
        EXPECT_NE(second, w.ring);
        // While the writer stays, a resize must not drop the kept ring.
        EXPECT_EQ(kiv_set_tracebuf_size(d, 4096), -16);
        EXPECT_EQ(kiv_set_tracebuf_size(d, 1024), -16);
        EXPECT_EQ(d->m_TraceBuf, second);
        EXPECT_EQ(d->m_TraceBufSize, 2048u);
        KivTrace(d, 0x5151);
        EXPECT_EQ(d->m_TraceBuf[3], 0x5151u) << "the channel still traces";
        w.finish(0x7777);
        EXPECT_EQ(tb::failure_count(), 0u);
        if (stop_frees) {
            EXPECT_TRUE(stop()) << "the kept ring is freed at module stop";
        } else {
            EXPECT_EQ(kiv_set_tracebuf_size(d, 4096), 0);
            EXPECT_EQ(d->m_TraceBufSize, 4096u);
            EXPECT_EQ(kiv_set_tracebuf_size(d, 1024), 0) << "nothing kept any more";
            EXPECT_TRUE(stop());
        }
    }
}

TEST_F(TraceRing, ClearRestartsWithoutWiping)
{
    Kiv_Dev *d = dev(0);
    KivTrace(d, 0x42);
    kiv_clear_tracebuf(d);
    EXPECT_EQ(d->m_TraceIdx, 2u);
    EXPECT_EQ(d->m_TraceEntrys, 0u);
    EXPECT_EQ(word(d, 3), 0x42u);
}

TEST_F(TraceRing, TimeStamps)
{
    Kiv_Dev *d = dev(0);
    d->m_TimeStampLevel = 1;
    kiv_timespec_t ts{123, 456};
    KivTraceTimeStamp(d, &ts, 0);
    EXPECT_EQ(word(d, 3), 0x1018u);
    EXPECT_EQ(word(d, 5), 0u);
    EXPECT_EQ(word(d, 7), 0u);
    EXPECT_EQ(ts.tv_sec, 123u) << "a suppressed stamp leaves the caller's time alone";

    tb::os::set_clock_us(7'000'250);
    KivTraceTimeStamp(d, &ts, 1);
    EXPECT_EQ(word(d, 9), 0x1018u);
    EXPECT_EQ(word(d, 11), 7u);
    EXPECT_EQ(word(d, 13), ts.tv_nsec);
    EXPECT_EQ(ts.tv_sec, 7u);
    EXPECT_GE(ts.tv_nsec, 250'000u);
    EXPECT_EQ(ts.tv_nsec % 1000, 0u);

    rbuf rb{};
    kiv_set_rbuf_endtime(d, &rb);
    EXPECT_EQ(rb.m_end_timeval.tv_sec, 7u);
    KivTraceTimeStamp(d, nullptr, 5); // no caller record: still stamped
    EXPECT_EQ(d->m_TraceEntrys, 2u * 12);
}

TEST_F(TraceRing, RangeReadCopiesBothPartsAcrossTheEnd)
{
    Kiv_Dev *d = dev(0);
    for (kiv_u32 i = 0; i < 1024; ++i)
        d->m_TraceBuf[i] = 0xA0000000u + i;
    tb::harness::Process p;
    auto *user = static_cast<kiv_u32 *>(p.alloc(64 * 4));
    int rc = -1;
    // 10 words from word 1020 of a 1024-word ring: 4 from the end, 6 from 0
    p.run([&] { rc = kiv_get_tracebuf(d, user, 1020 + 1024, 10); });
    ASSERT_EQ(rc, 0);
    std::vector<kiv_u32> got(10);
    p.read(user, got.data(), 40);
    for (kiv_u32 i = 0; i < 10; ++i)
        EXPECT_EQ(got[i], 0xA0000000u + (1020 + i) % 1024) << i;

    // More than the ring: cut to one ring's worth (needs room for it)
    auto *big = static_cast<kiv_u32 *>(p.alloc(1024 * 4));
    p.run([&] { rc = kiv_get_tracebuf(d, big, 0, 5000); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(p.read(big, 4096)[4095], 0xA0);

    // A range the process does not own: -14, nothing written
    tb::harness::Process other;
    auto *theirs = static_cast<kiv_u32 *>(other.alloc(64));
    p.run([&] { rc = kiv_get_tracebuf(d, theirs, 0, 16); });
    EXPECT_EQ(rc, -14);
    EXPECT_EQ(other.read(theirs, 64), std::vector<uint8_t>(64, 0));
    p.run([&] { rc = kiv_get_tracebuf(d, nullptr, 0, 16); });
    EXPECT_EQ(rc, 0);
}

class DebugMasks : public CoreTest {
  protected:
    void SetUp() override { ASSERT_EQ(start({0x10}), 0); }
    std::vector<kiv_u32> masks()
    {
        return std::vector<kiv_u32>(dev(0)->DebugMask, dev(0)->DebugMask + 11);
    }
};

TEST_F(DebugMasks, SettingALevelSpreadsDownAndClearsAbove)
{
    Kiv_Dev *d = dev(0);
    const kiv_u32 all = 0xFFFFFF00u;
    // the start's own call changed nothing further
    kiv_set_debug_mask(d, 3, 0x00800000u);
    EXPECT_EQ(masks(), (std::vector<kiv_u32>{all, all, all, 0x00800000u, 0, 0, 0, 0, 0, 0, 0}));

    kiv_set_debug_mask(d, 12, 0x00001000u);
    for (kiv_u32 m : masks())
        EXPECT_TRUE(m & 0x1000u);

    // the KS_DEBUG pattern: every category but locks and registers
    kiv_set_debug_mask(d, 4, 0xFFDBFF00u);
    auto m = masks();
    for (int l = 0; l <= 4; ++l)
        EXPECT_EQ(m[l] & 0xFFDBFF00u, 0xFFDBFF00u) << l;
    for (int l = 5; l <= 10; ++l)
        EXPECT_EQ(m[l], 0x00001000u & ~0xFFDBFF00u) << l;

    EXPECT_EQ(kiv_get_debug_mask(d, 4), m[4]);
    EXPECT_EQ(kiv_get_debug_mask(d, 11), 0xFFFFFFFFu);
    EXPECT_EQ(kiv_get_debug_mask(d, 0xFFFFFFFFu), 0xFFFFFFFFu);
}

TEST_F(DebugMasks, MessagesPrintByLevelAndCategoryWithThePrefix)
{
    Kiv_Dev *d = dev(1);
    tb::os::clear_log();
    // level 4 init traces are off by default
    EXPECT_EQ(kiv_init_board_specific_hw(d), 0);
    EXPECT_EQ(tb::harness::log_count("kiv_init_board_specific_hw"), 0u);

    kiv_set_debug_mask(d, 4, KIV_DBG_INIT);
    EXPECT_EQ(kiv_init_board_specific_hw(d), 0);
    auto lines = tb::harness::log_matching("--> kiv_init_board_specific_hw");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Kiv: [0.1]: --> kiv_init_board_specific_hw MemBase", 0), 0u);

    // another category at the same level stays silent
    kiv_set_debug_mask(d, 10, KIV_DBG_INIT);
    kiv_set_debug_mask(d, 4, KIV_DBG_DMA);
    kiv_set_debug_mask(d, 0, KIV_DBG_INIT); // clears INIT above level 0
    tb::os::clear_log();
    EXPECT_EQ(kiv_init_board_specific_hw(d), 0);
    EXPECT_EQ(tb::harness::log_count("kiv_init_board_specific_hw"), 0u);
}

TEST(KivStrrchr, FindsTheLastCharacterNeverTheTerminator)
{
    const char s[] = "a/b/c\xE9x";
    EXPECT_EQ(kiv_strrchr(s, '/'), s + 3);
    EXPECT_EQ(kiv_strrchr(s, 'a'), s);
    EXPECT_EQ(kiv_strrchr(s, 'z'), nullptr);
    EXPECT_EQ(kiv_strrchr(s, 0), nullptr);
    EXPECT_EQ(kiv_strrchr(s, (signed char)'\xE9'), s + 5);
    EXPECT_EQ(kiv_strrchr(s, 0xE9), nullptr) << "characters compare as signed bytes";
    EXPECT_EQ(kiv_strrchr("", 'a'), nullptr);
    EXPECT_EQ(kiv_idle(nullptr), 0);
}
