// Completion in the interrupt path: the interrupt test, the device
// interrupt per board id, the channel scan, buffer completion with its
// line counts and MultiDone passes, the frame-valid done sequence, the
// m_Customer 17 abort, and the whole life of a buffer through kiv_intr
// and the stepped engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "board/board_irq.h"
#include "board/remote_regs.h"
#include "board/sg_engine.h"
#include "harness/harness.h"
#include "dma/kiv_alloc.h"
#include "dma/kiv_dma.h"
#include "base/kiv_internal.h"
#include "regs/kiv_set.h"
#include "os/tb.h"
#include "os/tb_os.h"

using tb::board::Board;
using tb::board::Context;
using tb::board::RemoteRegs;
using tb::harness::CoreTest;
using tb::harness::Process;
namespace sim = tb::board::sg;

namespace {

// Tests that take dev(0) and dev(1) as the two channels of one board rely on this board having two
// channels.
constexpr int kCamId = 0x10; // camera family, two channels
// Offsets inside one channel's DMA register block, always added to block(d); the three offsets
// below are poked at fixed board offsets without block(d), so every channel of a board shares
// them.
constexpr uint32_t kSgCurAddr = 0x10;
constexpr uint32_t kNxtAddr = 0x14;
constexpr uint32_t kNxtCnt = 0x1C;
constexpr uint32_t kDmaCfg = 0xC4;
constexpr uint32_t kIntCfg = 0xC5;
constexpr uint32_t kStatus = 0xC8;
// Put into kDmaCfg by the device-interrupt cases: the cases with done_bit set expect the camera
// handler to be called, and the same status without it expects a refusal.
constexpr kiv_u32 kDone = 1u << 20;

// What a test's family handler saw, by record.
std::map<Kiv_Dev *, int> g_devint_calls;
// What test_devint returns. SetUp puts it back to 1, which the tests treat as an answer; 0 lets a
// multi-channel round go on to the next channel, and -1 refuses the interrupt before any scan.
int g_devint_result = 1;
// When set, each handler call latches m_HasFvalDone on its channel, so the frame-valid done
// sequence runs there.
bool g_devint_fval = false;

// Installed as m_kiv_DeviceInt. It counts calls per record, so a test can tell which channels were
// asked and how often.
int test_devint(Kiv_Dev *dev)
{
    ++g_devint_calls[dev];
    if (g_devint_fval)
        dev->m_HasFvalDone = 1;
    return g_devint_result;
}

// Drives kiv_DpcForIsr and the board interrupt entry. Ring counters and chunk tables are set by
// hand through ring() and give() rather than through the mapping path.
class CompletionTest : public CoreTest {
protected:
    // Owns the chunk tables that give() hands to rbufs by raw pointer. When the outer vector grows
    // it moves the inner vectors, and a moved vector keeps its buffer, so pointers handed out
    // earlier stay valid.
    std::vector<std::vector<KivPCISg>> lists_; // hand-built chunk tables

    // These globals outlive each test, so they are reset before every test; each test starts its
    // own boards.
    void SetUp() override
    {
        g_devint_calls.clear();
        g_devint_result = 1;
        g_devint_fval = false;
    }

    void TearDown() override
    {
        // Hand-built chunk tables point at test memory: take them back first.
        for (int m = 0; m < minors(); ++m) {
            // Slots filled by give() are the ones with neither AllocatedSgList nor os.map.chunks
            // set. Zeroing them clears their SgChunksList pointers into lists_ before the base
            // teardown walks the ring.
            Kiv_Dev *x = dev(m);
            if (x && x->m_Rbufs)
                for (int i = 0; i < x->m_MaxRbufs; ++i)
                    if (x->m_Rbufs[i].AllocatedSgList == nullptr &&
                        x->m_Rbufs[i].os.map.chunks == nullptr)
                        std::memset(&x->m_Rbufs[i], 0, sizeof(rbuf));
        }
        // Runs while lists_ is still alive, because fixture members are destroyed only after
        // TearDown returns.
        CoreTest::TearDown();
    }

    // Boards whose DMA registers are plain memory (remote registers modelled).
    void boot_plain(std::vector<int> ids)
    {
        // One profile per id, each one installing RemoteRegs on its board, so that profiles line
        // up with ids by position.
        tb::harness::StartOptions o;
        for (size_t i = 0; i < ids.size(); ++i) {
            tb::board::Profile p;
            p.install.push_back([](Board &b) { RemoteRegs::install(b); });
            o.profiles.push_back(p);
        }
        ASSERT_EQ(start(ids, o), 0);
        // Drops the start-up register traffic, so later writes_to checks see only what the test
        // provokes.
        tb::board::clear_accesses();
    }

    // Channel 0's minor of the i-th board started.
    Kiv_Dev *chan0_of(int board_pos)
    {
        // Counts channel-0 records in minor order and returns the board_pos-th of them (0-based).
        // It returns null when there are fewer.
        int seen = -1;
        for (int m = 0; m < minors(); ++m)
            if (dev(m)->m_DmaChannel == 0 && ++seen == board_pos)
                return dev(m);
        return nullptr;
    }

    // Base of a channel's register block, chosen by board id and channel number; every k-offset
    // above kDmaCfg is relative to it.
    static uint32_t block(Kiv_Dev *d) { return sim::block_base((int)d->devid, (int)d->m_DmaChannel); }
    static Board &board_of(Kiv_Dev *d) { return tb::board::get((int)d->m_Unitno); }
    // Sets the next-count register the way the engine would. Pokes are not recorded as writes: the
    // scan test expects cnt_writes(c0) to be empty right after poking it.
    static void poke_cnt(Kiv_Dev *d, kiv_u32 v) { board_of(d).poke(0, block(d) + kNxtCnt, v); }
    // The driver's writes to this channel's next-count register, in order.
    static std::vector<uint32_t> cnt_writes(Kiv_Dev *d)
    {
        return tb::board::writes_to((int)d->m_Unitno, 0, block(d) + kNxtCnt);
    }
    static std::vector<uint32_t> addr_writes(Kiv_Dev *d)
    {
        return tb::board::writes_to((int)d->m_Unitno, 0, block(d) + kNxtAddr);
    }

    static void ring(Kiv_Dev *d, kiv_u32 n, bufcnt_t todo, bufcnt_t loaded, bufcnt_t done)
    {
        d->m_Numbufs = n;
        d->m_Todo = todo;
        d->m_Loaded = loaded;
        d->m_Done = done;
        d->m_Started = done;
        d->m_Wait = done + 1;
        // With n == 0 the slot indices are forced to 0 rather than taken modulo zero; the
        // end-action test uses such an empty ring.
        d->m_Nxtbuf = n ? loaded % n : 0;
        d->m_Curbuf = n ? done % n : 0;
        d->m_CurSg = nullptr;
        // Every optional action (flush, start, read/write hooks, end) is cleared, so only the
        // completion path writes registers unless a test turns one back on.
        d->m_FirstFlush = 0;
        d->m_DoFlush = 0;
        d->m_DoStartDma = 0;
        d->m_DoReadStart = d->m_DoReadEnd = d->m_DoWriteStart = d->m_DoWriteEnd = 0;
        d->m_DoEndDma = 0;
        d->m_Pdma_Mode = 0;
        d->m_UseBurstEn = 1;
    }

    // One single-page chunk table for a slot.
    void give(Kiv_Dev *d, int slot, kiv_u32 bus = 0x40001000, kiv_u32 bytes = 0x100)
    {
        // A single chunk {bus, bytes}. AllocatedSgList is not touched, and TearDown relies on it
        // being null to know the slot came from here.
        lists_.push_back({{bus, bytes}});
        rbuf &r = d->m_Rbufs[slot];
        r.SgChunksList = lists_.back().data();
        r.m_nChunks = r.InitialChunks = 1;
        r.m_SglistSize = 8 * 16;
        r.m_WriteFlag = 0;
        r.m_Idx = 0;
    }

    // Stands for the status copy that kiv_test_intr leaves when it accepts an interrupt;
    // kiv_DpcForIsr reads it from there.
    static void set_status(Kiv_Dev *c0, kiv_u32 stat) { kiv::store_relaxed(c0->m_savestat, stat); }

    // Runs the deferred routine inside the interrupt-source critical section. It returns the
    // channel serviced, or null when nothing was done or the interrupt was refused.
    static Kiv_Dev *dpc(Kiv_Dev *c0)
    {
        kiv_start_critical_src(c0, kiv::tag::kInterrupt);
        Kiv_Dev *r = kiv_DpcForIsr(c0);
        kiv_end_critical_src(c0, kiv::tag::kInterrupt);
        return r;
    }

    static void set_intcfg(Kiv_Dev *c0, kiv_u32 cfg)
    {
        kiv_start_critical_src(c0, kiv::tag::kInterrupt);
        kiv_set_intcfg(c0, cfg);
        kiv_end_critical_src(c0, kiv::tag::kInterrupt);
    }

    // Skips two leading words, then reads m_TraceEntrys / 2 pairs and keeps the second word of
    // each pair. It stops early if an index would pass m_TraceBufSize.
    static std::vector<kiv_u32> trace_values(Kiv_Dev *d)
    {
        std::vector<kiv_u32> v;
        const kiv_u32 n = d->m_TraceEntrys / 2;
        for (kiv_u32 i = 0; i < n && 2 + 2 * i + 1 < d->m_TraceBufSize; ++i)
            v.push_back(d->m_TraceBuf[2 + 2 * i + 1]);
        return v;
    }
};

bool contains(const std::vector<kiv_u32> &v, kiv_u32 x)
{
    return std::find(v.begin(), v.end(), x) != v.end();
}

} // namespace

// ---- the interrupt test ------------------------------------------------------------------

TEST_F(CompletionTest, TestIntrNeedsTheDmaEnableAndAnOwnStatusBit)
{
    // Acceptance needs bit 0x80 in the interrupt config and a suitable status. For {0x7F, 0xB000}
    // the status alone would pass, but the config lacks 0x80, so only "Reject cfg" is logged.
    struct Case {
        kiv_u32 cfg, stat;
        int result;
    } cases[] = {
        {0x80, 0x8000, 1}, {0x80, 0x1000, 1}, {0x80, 0x2000, 1}, {0xC1, 0xFFFF, 1},
        {0x80, 0x0800, 0}, {0x80, 0x4000, 0}, {0x80, 0x0000, 0}, {0x7F, 0xB000, 0},
        {0x40, 0x8000, 0},
    };
    boot_plain({kCamId});
    Kiv_Dev *c0 = dev(0);
    kiv_set_debug_mask(c0, 5, KIV_DBG_INTR_ENABLE);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.cfg << " " << c.stat);
        // A one-byte poke of the config register, then the status register.
        board(0).poke(0, kIntCfg, c.cfg, 1);
        board(0).poke(0, kStatus, c.stat);
        // The copy is left alone: it is refreshed inside the section.
        c0->m_DmaIntCfg = 0x5A;
        // Sentinel: an accepted interrupt overwrites it with the status, while a rejected one
        // leaves it at 0xDEAD.
        c0->m_savestat = 0xDEAD;
        // m_Ints must grow by exactly one, and only on acceptance.
        const kiv_u32 ints = c0->m_Ints;
        tb::os::clear_log();
        tb::board::clear_accesses();
        EXPECT_EQ(kiv_test_intr(c0), c.result);
        EXPECT_EQ(c0->m_Ints, ints + (c.result ? 1 : 0));
        EXPECT_EQ(c0->m_savestat, c.result ? c.stat : 0xDEADu);
        EXPECT_EQ(c0->m_DmaIntCfg, 0x5A);
        // The test only reads registers: no case may write one.
        EXPECT_EQ(tb::board::count_accesses({.dir = tb::board::Dir::write}), 0u);
        // Which rejection line to expect: config first, then status.
        const bool by_cfg = !(c.cfg & 0x80);
        EXPECT_EQ(tb::harness::log_count("Reject cfg"), (!c.result && by_cfg) ? 1u : 0u);
        EXPECT_EQ(tb::harness::log_count("Reject stat"), (!c.result && !by_cfg) ? 1u : 0u);
    }
}

// ---- device interrupts --------------------------------------------------------------------

TEST_F(CompletionTest, DeviceInterruptPerBoardIdAndTheDoneGate)
{
    // Boards: 0x30, brel (0), zent (1), camera 0x10, ruk 0x11.
    boot_plain({0x30, 0, 1, kCamId, 0x11});
    // kNoCall: the status does not go to the family handler, yet the buffer completes. kCall: the
    // handler runs and the buffer completes. kRefused: no handler call, nothing completes, and bit
    // 0x40 of the interrupt mask is cleared.
    enum Outcome { kNoCall, kCall, kRefused };
    struct Case {
        int pos;
        kiv_u32 stat;
        bool done_bit;
        Outcome out;
    } cases[] = {
        {3, 0x2000, false, kRefused}, {3, 0x0800, false, kRefused}, {3, 0x2000, true, kCall},
        {3, 0x0800, true, kCall},     {3, 0x8000, false, kNoCall},  {3, 0x1000, false, kNoCall},
        {4, 0x2000, false, kRefused}, {4, 0x2000, true, kCall},     {0, 0x0800, false, kCall},
        {0, 0x2000, false, kNoCall},  {1, 0x4000, false, kCall},    {1, 0x2000, false, kCall},
        {1, 0x0800, false, kNoCall},  {2, 0x0800, false, kCall},    {2, 0x2000, false, kCall},
        {2, 0x4000, false, kNoCall},
    };
    for (const Case &c : cases) {
        Kiv_Dev *c0 = chan0_of(c.pos);
        ASSERT_NE(c0, nullptr);
        SCOPED_TRACE(testing::Message() << "id " << std::hex << c0->devid << " stat " << c.stat
                                        << " done " << c.done_bit);
        // Every channel of the board gets the counting handler, so a call on any of them shows up.
        for (int i = 0; i < c0->m_chancnt; ++i)
            c0->chan_p[i]->m_kiv_DeviceInt = test_devint;
        g_devint_calls.clear();
        kiv_set_debug_mask(c0, 2, KIV_DBG_INTR);
        tb::os::clear_log();
        // Channel 0's engine shows a finished buffer.
        ring(c0, 2, 1, 1, 0);
        poke_cnt(c0, 0x11040100);
        board_of(c0).poke(0, kDmaCfg, c.done_bit ? kDone : 0);
        kiv_start_critical_src(c0, kiv::tag::kInterrupt);
        // Sets 0x40 beforehand, so that a refused interrupt clearing it can be seen.
        kiv_set_interrupt_mask(c0, 0xC0);
        kiv_end_critical_src(c0, kiv::tag::kInterrupt);
        set_status(c0, c.stat);

        Kiv_Dev *r = dpc(c0);
        EXPECT_EQ(g_devint_calls[c0], c.out == kCall ? 1 : 0);
        if (c.out == kRefused) {
            EXPECT_EQ(r, nullptr);
            EXPECT_EQ(c0->m_Done, 0u) << "nothing completes on a refused interrupt";
            EXPECT_EQ(c0->m_needs_wakeup, 0u);
            EXPECT_EQ(kiv_get_interrupt_mask(c0) & 0x40u, 0u) << "remote interrupt disabled";
            EXPECT_EQ(tb::harness::log_count("RMT_INT when we don't want it"), 1u);
        } else {
            EXPECT_EQ(r, c0);
            EXPECT_EQ(c0->m_Done, 1u);
            EXPECT_EQ(kiv_get_interrupt_mask(c0) & 0x40u, 0x40u);
        }
    }
}

TEST_F(CompletionTest, NegativeFamilyResultRefusesAndMultiCameraAsksEveryChannel)
{
    // -1 is tried on the camera; 0 and then 1 are tried on the three-channel board.
    boot_plain({kCamId, 0x34}); // 0x34: three camera channels
    Kiv_Dev *cam = chan0_of(0);
    Kiv_Dev *multi = chan0_of(1);
    for (Kiv_Dev *c0 : {cam, multi}) {
        for (int i = 0; i < c0->m_chancnt; ++i)
            c0->chan_p[i]->m_kiv_DeviceInt = test_devint;
        // With the done bit set, the camera status 0x2000 reaches the handlers.
        board_of(c0).poke(0, kDmaCfg, kDone);
    }

    // A refusing handler ends the routine before the scan.
    g_devint_result = -1;
    ring(cam, 2, 1, 1, 0);
    poke_cnt(cam, 0x11040100);
    set_status(cam, 0x2000);
    EXPECT_EQ(dpc(cam), nullptr);
    EXPECT_EQ(cam->m_Done, 0u);
    // The scan records the count it reads in m_LastCmd, so a value still at 0 shows that no
    // channel was scanned.
    EXPECT_EQ(cam->m_LastCmd, 0u) << "no channel scanned";

    // Multi-channel camera: channels asked in order until one answers;
    // with nothing answering every handler ran once.
    g_devint_result = 0;
    g_devint_calls.clear();
    set_status(multi, 0x2000);
    EXPECT_EQ(dpc(multi), nullptr);
    for (int i = 0; i < multi->m_chancnt; ++i)
        EXPECT_EQ(g_devint_calls[multi->chan_p[i]], 1) << i;

    // Channel 1 latches a frame-valid done: it is the serviced channel.
    g_devint_result = 1;
    g_devint_fval = true;
    g_devint_calls.clear();
    Kiv_Dev *ch1 = multi->chan_p[1];
    // Channel 0 declines without counting, so channel 1 is the first one asked that answers.
    multi->m_kiv_DeviceInt = [](Kiv_Dev *) { return 0; };
    // Two buffers loaded and one done; the frame-valid sequence leaves m_Done at 2.
    ring(ch1, 4, 3, 2, 1);
    poke_cnt(ch1, 0x01000100);
    set_status(multi, 0x2000);
    EXPECT_EQ(dpc(multi), ch1);
    EXPECT_EQ(g_devint_calls[ch1], 1);
    EXPECT_EQ(g_devint_calls[multi->chan_p[2]], 0) << "the first answer ends the round";
    EXPECT_EQ(ch1->m_HasFvalDone, 0) << "the sequence ran on channel 1";
    EXPECT_EQ(ch1->m_Done, 2u);
}

// ---- the channel scan ---------------------------------------------------------------------

TEST_F(CompletionTest, ScanServicesTheFirstQualifyingChannelOnly)
{
    boot_plain({kCamId});
    Kiv_Dev *c0 = dev(0), *c1 = dev(1);
    // Channel 0's event reference makes completion raise counter 1; the tests that set it expect
    // the counter to rise.
    c0->m_EventRefs[1] = 1;
    set_status(c0, 0x8000);

    // Channel 1 ended a buffer, channel 0 has nothing.
    ring(c0, 2, 0, 0, 0);
    ring(c1, 2, 1, 1, 0);
    // Channel 0 reads idle and channel 1 reads finished, so the scan moves past channel 0 without
    // writing to it.
    poke_cnt(c0, 0x01000000);
    poke_cnt(c1, 0x11040100);
    // Cleared so that what the scan records for channel 1 can be seen.
    c1->m_LastCmd = 0;
    EXPECT_EQ(dpc(c0), c1);
    EXPECT_EQ(c0->m_LastCmd, 0x01000000u);
    EXPECT_EQ(c1->m_LastCmd, 0x11040100u);
    EXPECT_TRUE(cnt_writes(c0).empty());
    EXPECT_EQ(c1->m_Done, 1u);
    EXPECT_EQ(c1->m_needs_wakeup, 1u);
    EXPECT_EQ(c0->m_EventCounters[1], 1u) << "the event is raised in channel 0's record";

    // Both qualify: channel 0 first; channel 1 is left for its own interrupt.
    tb::board::clear_accesses();
    ring(c0, 2, 1, 1, 0);
    ring(c1, 2, 1, 1, 0);
    poke_cnt(c0, 0x11040100);
    poke_cnt(c1, 0x11040100);
    // Sentinel: if it is still 0x1234 afterwards, channel 1 was not even read in this round.
    c1->m_LastCmd = 0x1234;
    EXPECT_EQ(dpc(c0), c0);
    EXPECT_EQ(c1->m_LastCmd, 0x1234u);
    EXPECT_TRUE(cnt_writes(c1).empty());
    EXPECT_EQ(c1->m_Done, 0u);

    // Nothing anywhere: nothing to do.
    tb::board::clear_accesses();
    poke_cnt(c0, 0x01000000);
    poke_cnt(c1, 0x01000000);
    // Neither channel qualifies: null, and no acknowledge is written.
    EXPECT_EQ(dpc(c0), nullptr);
    EXPECT_TRUE(cnt_writes(c0).empty());
}

TEST_F(CompletionTest, MainDoneMidRingCompletesOneAndReloads)
{
    boot_plain({kCamId});
    Kiv_Dev *d = dev(0);
    d->m_EventRefs[1] = 1;
    // Buffers 3 and 4 are with the engine. Completing 3 gives m_Done 4 and m_Curbuf 4, while
    // m_Loaded stays 5 because the next registers are full.
    ring(d, 8, 8, 5, 3);
    // Slot 5 gets a chunk so the loader has a table to look at, though it loads no page here.
    give(d, 5);
    poke_cnt(d, 0x11041000);
    set_status(d, 0x8000);
    tb::board::clear_accesses();

    EXPECT_EQ(dpc(d), d);
    // Scan acknowledge, done path off/on, then the loader of kiv_SetupDma
    // and the loader of the reload (no page: the next registers are full).
    EXPECT_EQ(cnt_writes(d), (std::vector<uint32_t>{0x11001000, 0x01001000, 0x11001000,
                                                    0x91001000, 0x91001000}));
    EXPECT_TRUE(addr_writes(d).empty());
    EXPECT_EQ(d->m_Done, 4u);
    EXPECT_EQ(d->m_Curbuf, 4u);
    EXPECT_EQ(d->m_Loaded, 5u);
    EXPECT_EQ(d->m_EventCounters[1], 1u);
    EXPECT_EQ(d->m_needs_wakeup, 1u);
    // The completed buffer's slot is no longer active.
    EXPECT_EQ(d->m_Rbufs[3].m_Active, 0u);
    // Not from idle: no direction write.
    EXPECT_TRUE(tb::board::writes_to(board(0).index(), 0, kIntCfg).empty());
}

TEST_F(CompletionTest, ReadyWithoutMainDoneLoadsTheNextPage)
{
    boot_plain({kCamId});
    Kiv_Dev *d = dev(0);
    d->m_EventRefs[1] = 1;
    // The next-page registers always read empty here.
    const uint32_t reg = block(d) + kNxtCnt;
    // Every read of the next-count register gets 0x20000000 ORed in, while writes are stored as
    // given.
    board(0).on(
        0, reg, 4, [](Context &c, uint32_t off, int w) { return c.load(off, w) | 0x20000000u; },
        [](Context &c, uint32_t off, int w, uint32_t v) { c.store(off, w, v); });
    // One buffer loaded and two more requested, so a ready interrupt loads slot 1 (m_Loaded 1 to
    // 2) and completes nothing.
    ring(d, 4, 3, 1, 0);
    // Distinct values, so the address write must be 0x40002000 and the count write must carry
    // 0x200 in its low half.
    give(d, 1, 0x40002000, 0x200);
    poke_cnt(d, 0x81001000);
    set_status(d, 0x8000);
    tb::board::clear_accesses();

    EXPECT_EQ(dpc(d), d);
    EXPECT_EQ(cnt_writes(d), (std::vector<uint32_t>{0x01001000, 0x31000200}));
    EXPECT_EQ(addr_writes(d), (std::vector<uint32_t>{0x40002000}));
    EXPECT_EQ(d->m_Done, 0u);
    EXPECT_EQ(d->m_Loaded, 2u);
    EXPECT_EQ(d->m_needs_wakeup, 0u);
    EXPECT_EQ(d->m_EventCounters[1], 0u);
    // A page load is no completion: no wake-up, no event, no transfer counted.
    EXPECT_EQ(d->m_xfers, 0u);
}

// ---- completion ---------------------------------------------------------------------------

TEST_F(CompletionTest, LineCountPerBoardId)
{
    // Each board's channel 0 in this order: 0x39, 0x34, the camera, 0x9F.
    boot_plain({0x39, 0x34, kCamId, 0x9F});
    struct Case {
        int pos;
        kiv_u32 lines;
        const char *log;
    } cases[] = {
        {0, 0x1234, "OSK Tarsel Read Lines as 4660"},
        {1, 0x5678, "C-Link Read lines as 22136"},
        {2, 0, nullptr},
        {3, 0x1234, "OSK Tarsel Read Lines as 4660"},
    };
    for (const Case &c : cases) {
        Kiv_Dev *d = chan0_of(c.pos);
        SCOPED_TRACE(d->devid);
        RemoteRegs *rr = RemoteRegs::of(board_of(d));
        // Low and high bytes of two line counts: 0x1234 (4660) read by the OSK boards 0x39 and
        // 0x9F, and 0x5678 (22136) read by 0x34, as the expected log text shows.
        rr->set_reg(0x1C, 0x34);
        rr->set_reg(0x1D, 0x12);
        rr->set_reg(0x2A, 0x78);
        rr->set_reg(0x2B, 0x56);
        kiv_set_debug_mask(d, 4, KIV_DBG_INTR);
        tb::os::clear_log();
        ring(d, 2, 1, 1, 0);
        // Sentinel: the camera case expects 0 here, so completion sets the field even when no
        // lines are read.
        d->m_Rbufs[0].m_LinesXferred = 0xFFFF;
        poke_cnt(d, 0x11040100);
        set_status(d, 0x8000);
        EXPECT_EQ(dpc(d), d);
        EXPECT_EQ(d->m_Rbufs[0].m_LinesXferred, c.lines);
        if (c.log)
            EXPECT_EQ(tb::harness::log_count(c.log), 1u);
        else
            EXPECT_EQ(tb::harness::log_count("Read lines"), 0u);
    }
}

TEST_F(CompletionTest, EndActionHookTimeStampAndSlotWrap)
{
    boot_plain({kCamId});
    Kiv_Dev *d = dev(0);
    // Buffer 1 is out; completing it takes m_Done to 2 and wraps m_Curbuf from 1 to 0.
    ring(d, 2, 2, 2, 1); // slot 1 in progress: the next slot wraps to 0
    d->m_DoEndDma = 1;
    d->m_EndAction = 1;
    // The write lands at offset 0x40, the low bits of the descriptor; the read-end hook below does
    // the same at 0x50.
    d->m_EndDmaDesc = 0x04000040;
    d->m_EndDmaVal = 0xCAFE0001;
    d->m_DoReadEnd = 1;
    d->m_ReadEndDesc = 0x01000050;
    d->m_ReadEndValue = 0x00000001; // set bit 0
    d->m_ReadEndDelay1 = d->m_ReadEndDelay2 = 0;
    d->m_Rbufs[1].m_Active = 1;
    // 12,000,000 microseconds, so the buffer's end stamp reads 12 seconds.
    tb::os::set_clock_us(12000000);
    poke_cnt(d, 0x11040100);
    set_status(d, 0x8000);
    tb::board::clear_accesses();

    EXPECT_EQ(dpc(d), d);
    EXPECT_EQ(tb::board::writes_to(board(0).index(), 0, 0x40),
              (std::vector<uint32_t>{0xCAFE0001}));
    EXPECT_EQ(tb::board::writes_to(board(0).index(), 0, 0x50), (std::vector<uint32_t>{0x01}));
    EXPECT_EQ(d->m_DoEndDma, 0u) << "kind 1 runs once";
    EXPECT_EQ(d->m_Curbuf, 0u);
    EXPECT_EQ(d->m_Done, 2u);
    EXPECT_EQ(d->m_Rbufs[1].m_Active, 0u);
    EXPECT_EQ(d->m_Rbufs[1].m_end_timeval.tv_sec, 12u);
    const std::vector<kiv_u32> t = trace_values(d);
    EXPECT_TRUE(contains(t, 0x100d));
    EXPECT_TRUE(contains(t, 0xbeadbead));
    EXPECT_TRUE(contains(t, 0xc0ff0003));

    // With no ring at all nothing is indexed.
    ring(d, 0, 1, 1, 0);
    poke_cnt(d, 0x11040100);
    EXPECT_EQ(dpc(d), d);
    EXPECT_EQ(d->m_Curbuf, 0u);
    EXPECT_EQ(d->m_Done, 1u);
}

TEST_F(CompletionTest, MultiDoneCompletesTheBuffersTheEngineLeftBehind)
{
    boot_plain({kCamId, 0x34});
    Process p;
    for (int pos : {0, 1}) {
        Kiv_Dev *d = chan0_of(pos);
        SCOPED_TRACE(d->devid);
        d->m_EventRefs[1] = 1;
        p.run([&] {
            // 2 is the return for user memory in place; the four buffers are then mapped from this
            // process's allocations.
            EXPECT_EQ(kiv_set_kernel_buffers(d, 0), 2);
            kiv_start_critical_src(d, kiv::tag::kStartBuffers);
            d->m_Numbufs = d->m_ReportedNumbufs = 4;
            kiv_SetVars(d, 0);
            kiv_end_critical_src(d, kiv::tag::kStartBuffers);
            for (int i = 0; i < 4; ++i)
                ASSERT_EQ(kiv_map_buffer(d, i, p.alloc(8192), 8192, 0, nullptr), 0);
        });
        // Buffers 0 to 2 are out and all active, with multi-done passes allowed.
        ring(d, 4, 4, 3, 0);
        for (int i = 0; i < 3; ++i)
            d->m_Rbufs[i].m_Active = 1;
        d->m_MultiDone = 1;
        // The engine reads buffer 2's list: buffers 0 and 1 are both done.
        board_of(d).poke(0, block(d) + kSgCurAddr, d->m_Rbufs[2].AllocatedSgList[0].physaddr + 8);
        poke_cnt(d, 0x11040100);
        set_status(d, 0x8000);
        EXPECT_EQ(dpc(d), d);
        const bool line_counted = d->devid == 0x34;
        EXPECT_EQ(d->m_Done, line_counted ? 1u : 2u);
        EXPECT_EQ(d->m_Curbuf, line_counted ? 1u : 2u);
        EXPECT_EQ(d->m_EventCounters[1], line_counted ? 1u : 2u);
        EXPECT_EQ(d->m_xfers, line_counted ? 1u : 2u);
        EXPECT_EQ(d->m_Rbufs[1].m_Active, line_counted ? 1u : 0u);

        // The engine still in the next buffer: one pass.
        ring(d, 4, 4, 3, 0);
        for (int i = 0; i < 3; ++i)
            d->m_Rbufs[i].m_Active = 1;
        const kiv_u32 before = d->m_xfers;
        // The engine is inside buffer 1, so only buffer 0 is behind it: one pass, one transfer.
        board_of(d).poke(0, block(d) + kSgCurAddr, d->m_Rbufs[1].AllocatedSgList[0].physaddr + 8);
        poke_cnt(d, 0x11040100);
        EXPECT_EQ(dpc(d), d);
        EXPECT_EQ(d->m_Done, 1u);
        EXPECT_EQ(d->m_xfers, before + 1);

        // Counters and activity are cleared so no buffer counts as in flight when each one is
        // unmapped.
        ring(d, 4, 0, 0, 0);
        kiv::store_relaxed(d->m_DmaActive, 0u);
        for (int i = 0; i < 4; ++i)
            d->m_Rbufs[i].m_Active = 0;
        p.run([&] {
            for (int i = 0; i < 4; ++i)
                EXPECT_EQ(kiv_unmap_buffer(d, (kiv_u32)i), 0);
        });
    }
}

// ---- frame-valid done ---------------------------------------------------------------------

TEST_F(CompletionTest, FrameValidDoneRewindsToTheBufferInProgress)
{
    struct Case {
        kiv_u32 freerun, continuous;
        bufcnt_t todo;
        bool reload_writes;
    } cases[] = {{0, 0, 12, true}, {1, 0, 0, true}, {0, 1, 8, false}};
    boot_plain({kCamId});
    Kiv_Dev *d = dev(0);
    RemoteRegs *rr = RemoteRegs::of(board(0));
    d->m_kiv_DeviceInt = test_devint;
    g_devint_fval = true;
    board(0).poke(0, kDmaCfg, kDone);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.freerun << c.continuous);
        ring(d, 4, c.todo, 9, 7);
        d->m_Freerun = c.freerun;
        d->m_Continuous = c.continuous;
        d->m_AutoDir = 1;
        // Someone else owns the DMA: no abort could take effect anyway.
        d->dma_pid = 4242;
        kiv::store_relaxed(d->m_DmaActive, 1u);
        for (int i = 0; i < 4; ++i)
            d->m_Rbufs[i].m_Active = 1;
        give(d, 0);
        // Bit 0 is cleared and then restored around the flush; the check below expects 0x82 and
        // then 0x83.
        set_intcfg(d, 0x83);
        // The remote register is expected to be rewritten with 0x08 cleared: 0x0F becomes 0x07.
        rr->set_reg(0x10, 0x0F);
        rr->clear_log();
        poke_cnt(d, 0x01000100);
        set_status(d, 0x2000);
        tb::board::clear_accesses();

        EXPECT_EQ(dpc(d), d);
        std::vector<uint32_t> want = {0x01000100, 0x11000100, 0x15000100,
                                      0x11000100, 0x15000100, 0x11000100};
        if (c.reload_writes) {
            want.push_back(0x91000100);
            want.push_back(0x91000100);
        }
        EXPECT_EQ(cnt_writes(d), want);
        // rfifo off around the flush, on again; the reload's direction.
        std::vector<uint32_t> cfg = tb::board::writes_to(board(0).index(), 0, kIntCfg);
        ASSERT_GE(cfg.size(), 2u);
        EXPECT_EQ(cfg[0], 0x82u);
        EXPECT_EQ(cfg[1], 0x83u);
        const std::vector<uint8_t> ctrl = rr->writes_to(0x02);
        ASSERT_EQ(ctrl.size(), 2u);
        // The first control write has 0x08 set, and the second is the same value with 0x08
        // cleared.
        EXPECT_EQ(ctrl[0], ctrl[1] | 0x08);
        EXPECT_EQ(ctrl[1] & 0x08, 0);
        EXPECT_EQ(rr->writes_to(0x00), (std::vector<uint8_t>{0x01}));
        EXPECT_EQ(rr->writes_to(0x10), (std::vector<uint8_t>{0x07}));

        EXPECT_EQ(d->m_Done, 8u);
        EXPECT_EQ(d->m_Loaded, 8u);
        EXPECT_EQ(d->m_Curbuf, 0u);
        EXPECT_EQ(d->m_Nxtbuf, 0u);
        EXPECT_EQ(d->m_HasFvalDone, 0);
        EXPECT_EQ(d->m_Abort, 0u);
        EXPECT_EQ(d->m_Freerun, c.freerun) << "free run goes on";
        EXPECT_EQ(d->m_Continuous, c.continuous);
        EXPECT_EQ(d->m_Rbufs[3].m_Active, 0u) << "completed";
        EXPECT_EQ(d->m_Rbufs[0].m_Active, 0u) << "left the engine with the pulses";
        EXPECT_EQ(d->m_Rbufs[1].m_Active, 1u) << "not loaded after the one in progress";
        EXPECT_EQ(d->m_needs_wakeup, 1u);
        EXPECT_TRUE(contains(trace_values(d), 0xbacabaca));
    }
}

// ---- m_Customer 17 ------------------------------------------------------------------------

TEST_F(CompletionTest, CustomerSeventeenKeepsAPendingAbortThroughTheScan)
{
    // Five cases. With 17 and an abort pending, the abort is kept and the buffer counts as done
    // with no reload. With no abort pending, 17 is reset to 0. With any other value the abort is
    // dropped and nothing completes. m_Abort ends at 0 in every case.
    struct Case {
        kiv_u32 customer, abort, cur;
        std::vector<uint32_t> writes;
        bufcnt_t done;
        kiv_u32 customer_after;
        bufcnt_t loaded = 1;
    } cases[] = {
        // Abort kept: the buffer counts as done, no reload.
        {17, 1, 0x01000100, {0x01000100, 0x01000100}, 1, 17},
        {17, 1, 0x11040100, {0x01000100, 0x01000100}, 1, 17},
        // Abort of an idle ring: the engine is acknowledged, nothing counts.
        {17, 1, 0x01000100, {0x01000100, 0x01000100}, 0, 17, 0},
        // No abort pending: 17 is spent.
        {17, 0, 0x11040100, {0x11000100, 0x01000100, 0x11000100}, 1, 0},
        // Any other value: the scan drops the abort, nothing completes.
        {0, 1, 0x01000100, {0x01000100}, 0, 0},
    };
    boot_plain({kCamId});
    Kiv_Dev *d = dev(0);
    set_status(d, 0x8000);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.customer << " " << c.abort << " " << std::hex
                                        << c.cur);
        // Loaded and requested are equal, so no reload is due; the idle case sets loaded to 0 and
        // has no buffer out.
        ring(d, 2, c.loaded, c.loaded, 0);
        give(d, 1);
        d->m_Customer = c.customer;
        d->m_Abort = c.abort;
        poke_cnt(d, c.cur);
        tb::board::clear_accesses();
        EXPECT_EQ(dpc(d), d);
        EXPECT_EQ(cnt_writes(d), c.writes);
        EXPECT_EQ(d->m_Done, c.done);
        EXPECT_EQ(d->m_needs_wakeup, c.done ? 1u : 0u);
        EXPECT_EQ(d->m_Customer, c.customer_after);
        EXPECT_EQ(d->m_Abort, 0u);
    }
}

// An end or a count reported with no buffer out (a time-out counted it
// already, or a list the program installed ends twice) counts nothing and
// is spent: it must not end the next buffer at its start.
TEST_F(CompletionTest, AnEndWithNoBufferOutCountsNothingAndIsSpent)
{
    // ring(d, 2, loaded, loaded, 1): loaded 1 means no buffer out, so m_Done stays 1; loaded 2
    // means one buffer out, which the count completes (m_Done 2). m_hadcnt is spent either way.
    struct Case {
        const char *name;
        kiv_u32 cur, hadcnt;
        bufcnt_t loaded, done_after;
    } const cases[] = {
        {"main done, none out", 0x11040100, 0, 1, 1},
        {"count, none out", 0x09000100, 1, 1, 1},
        {"count, one out", 0x09000100, 1, 2, 2},
    };
    boot_plain({kCamId});
    Kiv_Dev *d = dev(0);
    set_status(d, 0x8000);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ring(d, 2, c.loaded, c.loaded, 1);
        give(d, 0);
        give(d, 1);
        d->m_hadcnt = c.hadcnt;
        // Cleared so that only a completion in this round can set it.
        d->m_needs_wakeup = 0;
        poke_cnt(d, c.cur);
        EXPECT_EQ(dpc(d), d);
        EXPECT_EQ(d->m_Done, c.done_after);
        EXPECT_EQ(d->m_Loaded, c.loaded);
        EXPECT_EQ(d->m_hadcnt, 0u);
        EXPECT_EQ(d->m_needs_wakeup, c.done_after != 1 ? 1u : 0u);
    }
}

// ---- the whole life of one buffer ----------------------------------------------------------

TEST_F(CompletionTest, LifeOfATwoPageInputBufferThroughTheInterruptEntry)
{
    tb::harness::StartOptions o;
    // A board with the stepped engine, which moves data and raises interrupts itself instead of
    // having registers poked.
    o.profiles.push_back(tb::board::dma_board_profile());
    ASSERT_EQ(start({kCamId}, o), 0);
    Kiv_Dev *d = dev(0);
    Board &b = board(0);
    std::shared_ptr<sim::BoardDma> dma = sim::of(b);
    ASSERT_TRUE(dma);
    sim::Engine &eng = *dma->engine(0);

    Process p;
    // More than 512 data pages: two scatter-gather pages.
    const size_t size = 513 * 4096 + 100;
    uint8_t *user = nullptr;
    p.run([&] {
        EXPECT_EQ(kiv_set_kernel_buffers(d, 0), 2) << "user memory in place";
        kiv_start_critical_src(d, kiv::tag::kStartBuffers);
        d->m_Numbufs = d->m_ReportedNumbufs = 2;
        kiv_SetVars(d, 0);
        kiv_end_critical_src(d, kiv::tag::kStartBuffers);
        user = static_cast<uint8_t *>(p.alloc(size));
        ASSERT_EQ(kiv_map_buffer(d, 0, user, (kiv_u32)size, 0, nullptr), 0);
    });
    // One chunk per scatter-gather page; c0 and c1 are the low 16 bits that show up in the count
    // writes.
    ASSERT_EQ(d->m_Rbufs[0].m_nChunks, 2u);
    const KivPCISg pg0 = d->m_Rbufs[0].SgChunksList[0];
    const KivPCISg pg1 = d->m_Rbufs[0].SgChunksList[1];
    const kiv_u32 c0 = pg0.count & 0xFFFF, c1 = pg1.count & 0xFFFF;
    // Optional actions and the read time-out are turned off, so the register sequence holds only
    // paging and completion.
    d->m_FirstFlush = d->m_DoFlush = 0;
    d->m_AutoDir = 1;
    d->m_UseBurstEn = 1;
    d->m_DoStartDma = 0;
    d->m_DoReadStart = d->m_DoReadEnd = 0;
    d->m_DoEndDma = 0;
    d->m_ReadTimeout = 0;
    d->m_EventRefs[1] = 1;

    // 1. Start: page 0 with the ready interrupt, then the DMA enable.
    tb::board::clear_accesses();
    p.run([&] { EXPECT_EQ(kiv_start_buffers(d, 1), 0); });
    EXPECT_EQ(addr_writes(d), (std::vector<uint32_t>{pg0.busaddr}));
    EXPECT_EQ(cnt_writes(d), (std::vector<uint32_t>{c0 | 0xB1000000}));
    std::vector<uint32_t> cfg = tb::board::writes_to(b.index(), 0, kIntCfg);
    ASSERT_FALSE(cfg.empty());
    EXPECT_EQ(cfg.back() & 0x81u, 0x81u) << "input direction and DMA enable";
    EXPECT_TRUE(b.line()) << "the engine took page 0: next-page registers free";

    // A process waits for the buffer.
    d->m_WaitIrp = 1;
    d->m_Wait = 1;
    int rc = -1;
    p.start([&] { rc = kiv_waitdma(d); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1));

    // 2. Ready interrupt: acknowledge, page 1 without a ready interrupt.
    tb::board::clear_accesses();
    // The entry returns 1 when it handled the interrupt; the next writes load page 1.
    EXPECT_EQ(b.interrupt(), 1);
    EXPECT_EQ(cnt_writes(d), (std::vector<uint32_t>{c0 | 0x11000000, c1 | 0x31000000}));
    EXPECT_EQ(addr_writes(d), (std::vector<uint32_t>{pg1.busaddr}));
    EXPECT_EQ(d->m_Loaded, 1u);
    EXPECT_EQ(d->m_Nxtbuf, 1u);
    EXPECT_EQ(d->m_Done, 0u);
    EXPECT_FALSE(b.line());
    EXPECT_TRUE(tb::os::expect_asleep(d->os.wait, 1, "no wake-up for a page"));

    // 3. Main done: acknowledge, MN_DONE off and on, complete; nothing left.
    eng.run_until_interrupt();
    EXPECT_TRUE(b.line());
    tb::board::clear_accesses();
    EXPECT_EQ(b.interrupt(), 1);
    EXPECT_EQ(cnt_writes(d),
              (std::vector<uint32_t>{c1 | 0x11000000, c1 | 0x01000000, c1 | 0x11000000}));
    EXPECT_TRUE(addr_writes(d).empty());
    EXPECT_FALSE(b.line());
    // The waiter must have been woken by the completion for join to return.
    p.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(tb::os::sleep_count(d->os.wait), 1u) << "woken once";
    EXPECT_EQ(d->os.m_wait_done, 1);

    EXPECT_EQ(d->m_Done, 1u);
    EXPECT_EQ(d->m_Curbuf, 1u);
    EXPECT_EQ(d->m_needs_wakeup, 1u);
    EXPECT_EQ(d->m_EventCounters[1], 1u);
    EXPECT_EQ(d->m_xfers, 1u);
    EXPECT_EQ(d->m_DmaActive, 0u);
    EXPECT_EQ(d->m_CurSg, nullptr);
    EXPECT_EQ(d->m_Rbufs[0].m_Active, 0u);
    // One interrupt per scatter-gather page: ready, then main done.
    EXPECT_EQ(d->m_nInterrupts, 2u);
    EXPECT_TRUE(eng.idle());
    std::vector<uint8_t> got = p.read(user, size);
    // -1 means the pattern the engine wrote is found intact over the whole buffer in user memory.
    EXPECT_EQ(sim::pattern_mismatch(got.data(), got.size(), 0, 0, 0), -1);

    p.run([&] { EXPECT_EQ(kiv_unmap_buffer(d, 0), 0); });
}
