// Engine programming: verified next-page writes, the page loader, the
// buffer start with its flush, direction, command words, start action and
// hooks, the register actions, the start/end arming and the FIFO fill.
// Registers are plain memory here (no engine model), so every word the
// core wrote can be read back from the access log exactly.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "board/remote_regs.h"
#include "harness/harness.h"
#include "dma/kiv_dma.h"
#include "base/kiv_internal.h"
#include "regs/kiv_set.h"
#include "os/tb.h"
#include "os/tb_os.h"

using tb::board::Board;
using tb::board::Context;
using tb::board::RemoteRegs;
using tb::harness::CoreTest;
namespace sg = kiv::dma::sg;

namespace {

// Channel 0's block of a board without the high base.
constexpr uint32_t kNxtAddr = 0x14;
constexpr uint32_t kNxtCnt = 0x1C;
constexpr uint32_t kIntCfg = 0xC5;
constexpr uint32_t kDmaCfg16 = 0xC4;
constexpr uint32_t kXferCount = 0xCC;

constexpr kiv_u32 kCamId = 0x10; // camera family, two channels
constexpr kiv_u32 kBrelId = 0;
constexpr kiv_u32 kZentId = 1;

// A register a hook can make refuse values.
struct Refusing {
    unsigned refuse = 0; // writes whose read-back differs
    kiv_u32 flip = 1;    // bits the read-back flips
    unsigned writes = 0;
};

class EngineTest : public CoreTest {
protected:
    Kiv_Dev *d = nullptr;
    int bi = 0;

    void boot(int id, bool remote = true)
    {
        tb::harness::StartOptions o;
        tb::board::Profile p;
        if (remote)
            p.install.push_back([](Board &b) { RemoteRegs::install(b); });
        o.profiles.push_back(p);
        ASSERT_EQ(start({id}, o), 0);
        d = dev(0);
        bi = board(0).index();
        tb::board::clear_accesses();
    }

    void TearDown() override
    {
        // Hand-built lists point at test memory: take them back first.
        for (int m = 0; m < minors(); ++m) {
            Kiv_Dev *x = dev(m);
            if (x && x->m_Rbufs)
                for (int i = 0; i < x->m_MaxRbufs; ++i)
                    if (x->m_Rbufs[i].AllocatedSgList == nullptr &&
                        x->m_Rbufs[i].os.map.chunks == nullptr)
                        std::memset(&x->m_Rbufs[i], 0, sizeof(rbuf));
        }
        CoreTest::TearDown();
    }

    // Gives buffer slot a list of pages (the chunk table only).
    void give(int slot, std::vector<KivPCISg> &pages, bool output = false,
              kiv_u32 first_addr = 0x10000)
    {
        rbuf &r = d->m_Rbufs[slot];
        r.SgChunksList = pages.data();
        r.m_nChunks = r.InitialChunks = (kiv_u32)pages.size();
        r.m_SglistSize = 8 * 16;
        r.m_WriteFlag = output ? 1 : 0;
        r.m_FirstAddr = first_addr;
        r.m_XferSize = 0x3000;
        r.m_Idx = 0;
    }

    void ring(kiv_u32 n, bufcnt_t todo, bufcnt_t loaded = 0, bufcnt_t done = 0)
    {
        d->m_Numbufs = n;
        d->m_Todo = todo;
        d->m_Loaded = loaded;
        d->m_Done = done;
        d->m_Started = done;
        d->m_Nxtbuf = n ? loaded % n : 0;
        d->m_Curbuf = n ? done % n : 0;
    }

    void poke_cnt(kiv_u32 v) { board(0).poke(0, kNxtCnt, v); }
    std::vector<uint32_t> cnt_writes() { return tb::board::writes_to(bi, 0, kNxtCnt); }
    std::vector<uint32_t> addr_writes() { return tb::board::writes_to(bi, 0, kNxtAddr); }

    int setup_rdy()
    {
        kiv_start_critical_src(d, kiv::tag::kStartBuffers);
        int r = kiv_SetupRdy(d);
        kiv_end_critical_src(d, kiv::tag::kStartBuffers);
        return r;
    }
    int setup_dma()
    {
        kiv_start_critical_src(d, kiv::tag::kStartBuffers);
        int r = kiv_SetupDma(d);
        kiv_end_critical_src(d, kiv::tag::kStartBuffers);
        return r;
    }

    // The hook outlives the test body (module stop writes the engine too),
    // so it counts into a record the fixture keeps.
    void refusing(uint32_t offset, Refusing *&out)
    {
        refusals_.push_back(std::make_unique<Refusing>());
        Refusing *r = refusals_.back().get();
        out = r;
        board(0).on(
            0, offset, 4,
            [r](Context &c, uint32_t off, int w) {
                uint32_t v = c.load(off, w);
                return r->writes <= r->refuse ? v ^ r->flip : v;
            },
            [r](Context &c, uint32_t off, int w, uint32_t v) {
                ++r->writes;
                c.store(off, w, v);
            });
    }

  private:
    std::vector<std::unique_ptr<Refusing>> refusals_;
};

} // namespace

// ---- verified writes ---------------------------------------------------------------

TEST_F(EngineTest, VerifiedWritesRetryUntilTakenAndGiveUpAfter300)
{
    struct Case {
        unsigned refuse;
        int result;
        unsigned writes;
    } cases[] = {
        {0, 0, 1},      // taken at once
        {10, 0, 11},    // the first logged retry
        {298, 0, 299},  // the last read-back that counts
        {299, -1, 300}, // the 300th read-back is not looked at
        {100000, -1, 300},
    };
    boot(kCamId);
    kiv_set_debug_mask(d, 4, KIV_DBG_ALL);
    Refusing *cnt, *addr;
    refusing(kNxtCnt, cnt);
    refusing(kNxtAddr, addr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.refuse);
        tb::os::clear_log();
        *cnt = Refusing{c.refuse, 0x00000001, 0};
        *addr = Refusing{c.refuse, 0x80000000, 0};
        EXPECT_EQ(kiv_set_sg_cnt(d, 0x31001234), c.result);
        EXPECT_EQ(cnt->writes, c.writes);
        EXPECT_EQ(kiv_set_sg_addr(d, 0x4000A000), c.result);
        EXPECT_EQ(addr->writes, c.writes);
        // Every write from the 11th on is reported, the 300th not.
        const size_t logged = c.writes > 10 ? std::min(c.writes, 299u) - 10 : 0;
        EXPECT_EQ(tb::harness::log_count("Setting KIV_SG_NXT_CNT count"), logged);
        EXPECT_EQ(tb::harness::log_count("Setting KIV_SG_NXT_CNT failed"), c.result ? 1u : 0u);
        EXPECT_EQ(tb::harness::log_count("Setting KIV_SG_NXT_ADDR failed"), c.result ? 1u : 0u);
    }
}

TEST_F(EngineTest, CommandReadBackIgnoresStatusLoadAndAbortBits)
{
    boot(kCamId);
    Refusing *cnt;
    refusing(kNxtCnt, cnt);
    for (int bit = 0; bit < 32; ++bit) {
        SCOPED_TRACE(bit);
        const bool compared = (sg::kVerifyMask >> bit) & 1;
        *cnt = Refusing{100000, 1u << bit, 0};
        EXPECT_EQ(kiv_set_sg_cnt(d, 0x91002000), compared ? -1 : 0);
        EXPECT_EQ(cnt->writes, compared ? 300u : 1u);
    }
    // The address is compared whole.
    Refusing *addr;
    refusing(kNxtAddr, addr);
    *addr = Refusing{100000, 0x00010000, 0};
    EXPECT_EQ(kiv_set_sg_addr(d, 0x12340000), -1);
}

// A read-back that differs only in bit 27 shows a cause the engine raised
// after the write, not a refused write: the repeat must not load the page
// a second time. A read-back that differs elsewhere was refused, and the
// load is repeated.
TEST_F(EngineTest, VerifiedLoadRepeatedWithoutTheLoadForAnEngineCause)
{
    struct Case {
        const char *name;
        uint32_t flip; // read-back bits differing on the first write only
        bool load_again;
    } cases[] = {
        {"engine cause", sg::kIntCause, false},
        {"count refused", 0x00000001, true},
        {"count refused and engine cause", sg::kIntCause | 0x00000001, true},
    };
    boot(kCamId);
    Refusing *cnt;
    refusing(kNxtCnt, cnt);
    const kiv_u32 load = 0x91000FF8 | sg::kDmaRdy;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tb::board::clear_accesses();
        *cnt = Refusing{1, c.flip, 0};
        EXPECT_EQ(kiv_set_sg_cnt(d, load), 0);
        EXPECT_EQ(cnt_writes(),
                  (std::vector<uint32_t>{load, c.load_again ? load : load & ~sg::kDmaRdy}));
    }
}

// ---- the loader ------------------------------------------------------------------------

// A main done the loader reads belongs to the completion while a loaded
// buffer can still end; with nothing in flight it is a leftover of an
// aborted transfer and must not complete the buffer now being started.
TEST_F(EngineTest, LoaderLeavesAMainDoneToTheCompletionOnlyWhileABufferIsInFlight)
{
    struct Case {
        bufcnt_t todo, loaded, done;
        bool kept;
    } cases[] = {
        {1, 0, 0, false}, // a fresh start after an abort
        {3, 1, 0, true},  // the ring runs: buffer 0 may just have ended
        {5, 3, 2, true},
        {4, 2, 2, false}, // every loaded buffer already completed
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.todo << "/" << c.loaded << "/" << c.done);
        boot(kCamId);
        std::vector<KivPCISg> pages = {{0x40001000, 0x00010010}};
        ring(4, c.todo, c.loaded, c.done);
        give((int)(c.loaded % 4), pages);
        poke_cnt(sg::kDmaRdy | sg::kMainDoneStat);
        tb::board::clear_accesses();
        EXPECT_EQ(setup_rdy(), 1);
        const auto w = cnt_writes();
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ((w[0] & sg::kMainDoneStat) != 0, c.kept);
        ASSERT_TRUE(stop());
    }
}

TEST_F(EngineTest, ThreePageBufferLoadsOnePagePerCall)
{
    boot(kCamId);
    std::vector<KivPCISg> pages = {{0x40001000, 0x00000FF8}, {0x40003000, 0x00000FF8},
                                   {0x40005000, 0x00010010}}; // bit 16 must not leak
    ring(2, 1);
    give(0, pages);
    poke_cnt(sg::kDmaRdy);

    EXPECT_EQ(setup_rdy(), 0);
    EXPECT_EQ(d->m_CurSg, &d->m_Rbufs[0]);
    EXPECT_EQ(d->m_Rbufs[0].m_Idx, 1u);
    EXPECT_EQ(d->m_DmaActive, 1u);
    EXPECT_EQ(setup_rdy(), 0);
    EXPECT_EQ(d->m_Loaded, 0u);
    EXPECT_EQ(setup_rdy(), 1);
    EXPECT_EQ(d->m_Loaded, 1u);
    EXPECT_EQ(d->m_Nxtbuf, 1u);
    EXPECT_EQ(d->m_CurSg, nullptr);
    EXPECT_EQ(d->m_Rbufs[0].m_Idx, 0u);
    EXPECT_EQ(d->m_Rbufs[0].m_Active, 1u);

    EXPECT_EQ(addr_writes(), (std::vector<uint32_t>{0x40001000, 0x40003000, 0x40005000}));
    const kiv_u32 base = sg::kDmaRdy | sg::kMainDoneEn | sg::kBurstEn;
    EXPECT_EQ(cnt_writes(), (std::vector<uint32_t>{0x0FF8 | base | sg::kEnRdy,
                                                   0x0FF8 | base | sg::kEnRdy,
                                                   0x0010 | base}))
        << "ready interrupt only while pages remain";
}

TEST_F(EngineTest, LoaderWithoutEmptyRegistersOnlyAsksForInterrupts)
{
    struct Case {
        bufcnt_t done, loaded, todo;
        kiv_u32 freerun, burst;
        bool en_rdy, mn_done;
    } cases[] = {
        {0, 0, 1, 0, 1, true, true},
        {4, 6, 10, 0, 1, false, true}, // two whole buffers ahead: no ready
        {4, 5, 10, 0, 0, true, true},
        {4, 5, 5, 0, 1, false, true},  // nothing left to load returns early
        {7, 8, 0, 1, 1, true, true},   // free run
        {7, 9, 0, 1, 1, false, true},
    };
    boot(kCamId);
    std::vector<KivPCISg> pages = {{0x40001000, 0x1000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.done << "/" << c.loaded << "/" << c.todo);
        ring(4, c.todo, c.loaded, c.done);
        d->m_Freerun = c.freerun;
        d->m_UseBurstEn = c.burst;
        give((int)d->m_Nxtbuf, pages);
        // Status, abort and cause bits read back; no "empty".
        const kiv_u32 cur = 0x4CC50123 | sg::kBurstEn;
        poke_cnt(cur);
        tb::board::clear_accesses();
        EXPECT_EQ(setup_rdy(), 0);
        const bool returns_early = !c.freerun && c.loaded >= c.todo;
        if (returns_early) {
            EXPECT_TRUE(cnt_writes().empty());
            continue;
        }
        kiv_u32 want = cur & ~(sg::kAbort | sg::kIntCause);
        want |= c.en_rdy ? sg::kEnRdy : 0;
        want |= c.mn_done ? sg::kMainDoneEn : 0;
        want = c.burst ? want | sg::kBurstEn : want & ~sg::kBurstEn;
        EXPECT_EQ(cnt_writes(), std::vector<uint32_t>{want});
        EXPECT_TRUE(addr_writes().empty());
        EXPECT_EQ(d->m_Loaded, c.loaded);
    }
}

TEST_F(EngineTest, LoaderStopsWithoutWriting)
{
    boot(kCamId);
    std::vector<KivPCISg> pages = {{0x40001000, 0x1000}};
    poke_cnt(sg::kDmaRdy);

    // Abort pending.
    ring(2, 2);
    give(0, pages);
    d->m_Abort = 1;
    EXPECT_EQ(setup_rdy(), 0);
    EXPECT_EQ(setup_dma(), 1);
    EXPECT_EQ(kiv_setup_sg(d, 0x40001000, 0x1000, 0, 1, 1, 1), 1);
    d->m_Abort = 0;

    // Nothing outstanding: the channel goes inactive.
    ring(2, 3, 3, 3);
    d->m_DmaActive = 1;
    d->m_CurSg = &d->m_Rbufs[1];
    EXPECT_EQ(setup_rdy(), 0);
    EXPECT_EQ(d->m_DmaActive, 0u);
    EXPECT_EQ(d->m_CurSg, nullptr);

    // A slot without a list is never handed over.
    ring(2, 2, 1, 1);
    EXPECT_EQ(d->m_Rbufs[1].m_SglistSize, 0u);
    EXPECT_EQ(setup_rdy(), 0);
    EXPECT_EQ(setup_dma(), 0);

    // No ring at all.
    ring(0, 2);
    EXPECT_EQ(setup_rdy(), 0);

    EXPECT_TRUE(cnt_writes().empty());
    EXPECT_TRUE(addr_writes().empty());
    EXPECT_EQ(d->m_Loaded, 0u);
}

TEST_F(EngineTest, PdmaModeWritesTheAddressButNoCommand)
{
    boot(kCamId);
    std::vector<KivPCISg> pages = {{0x40001000, 0x800}};
    ring(2, 1);
    give(0, pages);
    poke_cnt(sg::kDmaRdy);
    d->m_Pdma_Mode = 1;
    d->m_TimeStampLevel = 0;
    EXPECT_EQ(setup_rdy(), 1);
    EXPECT_EQ(addr_writes(), std::vector<uint32_t>{0x40001000});
    EXPECT_TRUE(cnt_writes().empty());
    EXPECT_EQ(d->m_Rbufs[0].m_start_timeval.tv_sec, 0u);
    EXPECT_EQ(d->m_Loaded, 1u);

    d->m_Pdma_Mode = 0;
    d->m_Rbufs[0].m_Active = 0;
    ring(2, 1);
    EXPECT_EQ(setup_rdy(), 1);
    EXPECT_NE(d->m_Rbufs[0].m_start_timeval.tv_sec, 0u) << "the load time is kept";
}

TEST_F(EngineTest, SetupSgWritesAddressThenCommand)
{
    boot(kCamId);
    EXPECT_EQ(kiv_setup_sg(d, 0x40002000, 0x02000100, 1, 1, 0, 1), 0);
    EXPECT_EQ(addr_writes(), std::vector<uint32_t>{0x40002000});
    EXPECT_EQ(cnt_writes(), std::vector<uint32_t>{0x0100 | sg::kWrite | sg::kDmaRdy | sg::kEnRdy |
                                                  sg::kBurstEn});
    tb::board::clear_accesses();
    EXPECT_EQ(kiv_setup_sg(d, 0x40002000, 0x02000100, 0, 0, 1, 0), 0);
    EXPECT_EQ(cnt_writes(), std::vector<uint32_t>{0x0100 | sg::kDmaRdy | sg::kMainDoneEn});
}

// The loader that writes a page's address and command together: the same
// decisions, and nothing of the read-back written back but a main done the
// completion still has to see.
TEST_F(EngineTest, LoaderWritingAddressAndCommandTogether)
{
    boot(kCamId);
    std::vector<KivPCISg> pages = {{0x40001000, 0x00000FF8}, {0x40003000, 0x00010010}};
    auto loader_new = [&] {
        kiv_start_critical_src(d, kiv::tag::kStartBuffers);
        int r = kiv_SetupRdy_new(d);
        kiv_end_critical_src(d, kiv::tag::kStartBuffers);
        return r;
    };
    const kiv_u32 status = 0x40C10000u | sg::kAbort | sg::kIntCause; // read-back noise
    ring(2, 2, 1, 0);
    give(1, pages, true);
    poke_cnt(sg::kDmaRdy | sg::kMainDoneStat | status);
    EXPECT_EQ(loader_new(), 0);
    poke_cnt(sg::kDmaRdy | status);
    EXPECT_EQ(loader_new(), 1);
    EXPECT_EQ(d->m_Loaded, 2u);
    EXPECT_EQ(d->m_Nxtbuf, 0u);
    EXPECT_EQ(d->m_Rbufs[1].m_Active, 1u);
    EXPECT_EQ(d->m_CurSg, nullptr);
    EXPECT_EQ(addr_writes(), (std::vector<uint32_t>{0x40001000, 0x40003000}));
    const kiv_u32 base = sg::kDmaRdy | sg::kMainDoneEn | sg::kBurstEn | sg::kWrite;
    EXPECT_EQ(cnt_writes(),
              (std::vector<uint32_t>{0x0FF8 | base | sg::kEnRdy | sg::kMainDoneStat, 0x0010 | base}))
        << "buffer 0 is in flight: its main done stays pending; no ready interrupt with two loaded";
    // Each address went out right before its command.
    const auto all = tb::board::accesses({.board = bi, .window = 0, .dir = tb::board::Dir::write});
    std::vector<uint32_t> offsets;
    for (const auto &a : all)
        if (a.offset == kNxtAddr || a.offset == kNxtCnt)
            offsets.push_back(a.offset);
    EXPECT_EQ(offsets, (std::vector<uint32_t>{kNxtAddr, kNxtCnt, kNxtAddr, kNxtCnt}));

    // No page taken (next registers full): the interrupt requests change,
    // the page waiting in the registers keeps its count and direction, and
    // nothing asks for a load.
    tb::board::clear_accesses();
    ring(2, 4, 1, 0);
    give(1, pages);
    poke_cnt(0x0123 | sg::kWrite | sg::kMainDoneStat | status);
    EXPECT_EQ(loader_new(), 0);
    EXPECT_TRUE(addr_writes().empty());
    EXPECT_EQ(cnt_writes(), (std::vector<uint32_t>{0x0123 | sg::kWrite | sg::kEnRdy |
                                                   sg::kMainDoneEn | sg::kBurstEn |
                                                   sg::kMainDoneStat}));

    // An abort pending, or nothing left: nothing written.
    tb::board::clear_accesses();
    poke_cnt(sg::kDmaRdy);
    d->m_Abort = 1;
    EXPECT_EQ(loader_new(), 0);
    d->m_Abort = 0;
    ring(2, 3, 3, 2);
    EXPECT_EQ(loader_new(), 0);
    EXPECT_TRUE(cnt_writes().empty());
    EXPECT_TRUE(addr_writes().empty());
}

// ---- buffer start ----------------------------------------------------------------------

TEST_F(EngineTest, StartFromIdleFlushesByKind)
{
    struct Case {
        kiv_u32 kind;
        unsigned flushes_of_two; // starts from idle that flush
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        boot(kCamId);
        RemoteRegs *rr = RemoteRegs::of(board(0));
        std::vector<KivPCISg> pages = {{0x40001000, 0x800}};
        give(0, pages);
        give(1, pages);
        d->m_FirstFlush = c.kind;
        d->m_DoFlush = 1;
        unsigned flushes = 0;
        for (int start = 0; start < 2; ++start) {
            ring(2, (bufcnt_t)start + 1, (bufcnt_t)start, (bufcnt_t)start);
            poke_cnt(0x03001234 | sg::kDmaRdy);
            rr->clear_log();
            tb::board::clear_accesses();
            EXPECT_EQ(setup_dma(), 0);
            const auto ctrl = rr->writes_to(0x02);
            if (!ctrl.empty()) {
                ++flushes;
                ASSERT_EQ(ctrl.size(), 2u);
                EXPECT_EQ(ctrl[0] & 0x08, 0x08);
                EXPECT_EQ(ctrl[1] & 0x08, 0);
                // The engine is told to abort, keeping count, burst, direction.
                EXPECT_EQ(cnt_writes().front(), 0x03001234u | sg::kAbort);
            }
        }
        EXPECT_EQ(flushes, c.flushes_of_two);
        if (c.kind == 1) {
            EXPECT_EQ(d->m_DoFlush, 0u);
        }
        ASSERT_TRUE(stop());
    }
}

TEST_F(EngineTest, AutoDirectionFollowsTheBuffer)
{
    struct Case {
        kiv_u32 autodir;
        bool output;
        kiv_u8 rfifo_before, rfifo_after;
    } cases[] = {{1, false, 0, 1}, {1, true, 1, 0}, {0, false, 0, 0}, {0, true, 1, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.autodir << c.output);
        boot(kCamId);
        std::vector<KivPCISg> pages = {{0x40001000, 0x800}};
        give(0, pages, c.output);
        d->m_FirstFlush = 0;
        d->m_AutoDir = c.autodir;
        if (c.rfifo_before)
            kiv_set_rfifo(d, 1);
        ring(2, 1);
        poke_cnt(sg::kDmaRdy);
        tb::board::clear_accesses();
        EXPECT_EQ(setup_dma(), 0);
        const auto cfg = tb::board::writes_to(bi, 0, kIntCfg);
        ASSERT_FALSE(cfg.empty());
        EXPECT_EQ(cfg.back() & 1u, c.rfifo_after);
        EXPECT_EQ(kiv_get_rfifo(d), c.rfifo_after);
        // Output buffers carry the direction bit.
        EXPECT_EQ(cnt_writes().back() & sg::kWrite, c.output ? sg::kWrite : 0u);
        ASSERT_TRUE(stop());
    }
}

TEST_F(EngineTest, StartActionByKind)
{
    constexpr kiv_u32 kDesc = 0x04000040;
    struct Case {
        kiv_u32 kind;
        unsigned writes_of_three;
        kiv_u32 armed_after;
    } cases[] = {{1, 1, 0}, {2, 3, 1}, {4, 3, 1}, {3, 0, 1}, {0, 0, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        boot(kCamId);
        std::vector<KivPCISg> pages = {{0x40001000, 0x800}};
        give(0, pages);
        give(1, pages);
        d->m_FirstFlush = 0;
        d->m_StartAction = c.kind;
        kivdrv_set_startdma(d, kDesc, 0xCAFE0001);
        EXPECT_EQ(d->m_StartDmaDesc, kDesc);
        EXPECT_EQ(d->m_DoStartDma, 1u);
        for (bufcnt_t i = 0; i < 3; ++i) {
            ring(2, i + 1, i, i); // m_Started = m_Done: the buffer's start is due
            poke_cnt(sg::kDmaRdy);
            EXPECT_EQ(setup_dma(), 0);
        }
        const auto w = tb::board::writes_to(bi, 0, 0x40);
        EXPECT_EQ(w.size(), c.writes_of_three);
        for (uint32_t v : w)
            EXPECT_EQ(v, 0xCAFE0001u);
        EXPECT_EQ(d->m_DoStartDma, c.armed_after);
        ASSERT_TRUE(stop());
    }
}

TEST_F(EngineTest, StartActionOnlyWhenStartedEqualsDone)
{
    boot(kCamId);
    std::vector<KivPCISg> pages = {{0x40001000, 0x800}};
    give(0, pages);
    give(1, pages);
    d->m_FirstFlush = 0;
    d->m_StartAction = 2;
    kivdrv_set_startdma(d, 0x04000040, 7);
    ring(2, 2, 1, 0);
    d->m_Started = 1; // already issued for the buffer in progress
    poke_cnt(sg::kDmaRdy);
    EXPECT_EQ(setup_dma(), 0);
    EXPECT_TRUE(tb::board::writes_to(bi, 0, 0x40).empty());
    EXPECT_EQ(d->m_Started, 1u);

    // Arming sets m_Started back to m_Done.
    kivdrv_set_startdma(d, 0x04000040, 7);
    EXPECT_EQ(d->m_Started, 0u);
    kivdrv_set_enddma(d, 0x04000044, 9);
    EXPECT_EQ(d->m_EndDmaDesc, 0x04000044u);
    EXPECT_EQ(d->m_EndDmaVal, 9u);
    EXPECT_EQ(d->m_DoEndDma, 1u);
}

TEST_F(EngineTest, StartHookByDirection)
{
    constexpr kiv_u32 kRead = 0x04000050, kWrite = 0x04000054;
    struct Case {
        bool output;
        kiv_u32 do_read, do_write;
        bool read_hook, write_hook;
    } cases[] = {
        {false, 1, 1, true, false}, {true, 1, 1, false, true},
        {true, 1, 0, true, false}, // output without a write hook gets the read hook
        {false, 0, 1, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.output << c.do_read << c.do_write);
        boot(kCamId);
        std::vector<KivPCISg> pages = {{0x40001000, 0x800}};
        give(0, pages, c.output);
        d->m_FirstFlush = 0;
        d->m_DoReadStart = c.do_read;
        d->m_ReadStartDesc = kRead;
        d->m_ReadStartValue = 0x01;
        d->m_DoWriteStart = c.do_write;
        d->m_WriteStartDesc = kWrite;
        d->m_WriteStartValue = 0x02;
        ring(2, 1);
        poke_cnt(sg::kDmaRdy);
        EXPECT_EQ(setup_dma(), 0);
        EXPECT_EQ(tb::board::writes_to(bi, 0, 0x50).size(), c.read_hook ? 1u : 0u);
        EXPECT_EQ(tb::board::writes_to(bi, 0, 0x54).size(), c.write_hook ? 1u : 0u);
        ASSERT_TRUE(stop());
    }
}

TEST_F(EngineTest, RegisterActionMasksAndDelays)
{
    constexpr kiv_u32 kDesc = 0x04000060;
    struct Case {
        kiv_u32 value;
        std::vector<uint32_t> writes;
    } cases[] = {
        {0x00000401, {0x231}},                   // set bit 0, clear bit 2
        {0x01000000, {0x234, 0x235}},            // pulse low on bit 0
        {0x00010000, {0x235, 0x234}},            // pulse high on bit 0
        {0xFF000000, {0x200, 0x2FF}},            // bits 8-31 as read
        {0x00000000, {0x234}},
    };
    boot(kCamId);
    d->m_DoReadStart = 1;
    d->m_ReadStartDesc = kDesc;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        board(0).poke(0, 0x60, 0x234);
        tb::board::clear_accesses();
        d->m_ReadStartValue = c.value;
        d->m_ReadStartDelay1 = 0;
        d->m_ReadStartDelay2 = 0;
        const uint64_t t0 = tb::os::clock_us();
        kiv_do_read_start(d);
        EXPECT_EQ(tb::os::clock_us(), t0) << "no delay, no clock";
        EXPECT_EQ(tb::board::writes_to(bi, 0, 0x60), c.writes);
    }
    // Delays are waited on the clock (virtual here), at most 16 bits of ns.
    d->m_ReadStartValue = 0x01000000;
    d->m_ReadStartDelay1 = 20000;
    d->m_ReadStartDelay2 = 0xFFFFFFFF;
    const uint64_t t0 = tb::os::clock_us();
    kiv_do_read_start(d);
    const uint64_t waited = tb::os::clock_us() - t0;
    EXPECT_GE(waited, 20u + 65u);
    EXPECT_LT(waited, 20u + 66u + 10u);

    // End hooks wait first, then act.
    d->m_DoReadEnd = 1;
    d->m_ReadEndDesc = kDesc;
    d->m_ReadEndValue = 0x00000001;
    d->m_ReadEndDelay2 = 3000;
    d->m_ReadEndDelay1 = 0;
    board(0).poke(0, 0x60, 0x234);
    tb::board::clear_accesses();
    const uint64_t t1 = tb::os::clock_us();
    kiv_do_read_end(d);
    EXPECT_GE(tb::os::clock_us() - t1, 3u);
    EXPECT_EQ(tb::board::writes_to(bi, 0, 0x60), std::vector<uint32_t>{0x235});
}

TEST_F(EngineTest, ReloadBetweenPagesRepeatsTheIdleStepsWithoutFlush)
{
    boot(kCamId);
    RemoteRegs *rr = RemoteRegs::of(board(0));
    // The next-page registers read empty whatever was written (the flush's
    // abort included), as an engine that takes each page at once.
    board(0).on(0, kNxtCnt, 4, [](Context &c, uint32_t off, int w) {
        return c.load(off, w) | sg::kDmaRdy;
    });
    std::vector<KivPCISg> pages = {{0x40001000, 0x1000}, {0x40003000, 0x0800}};
    give(0, pages);
    d->m_FirstFlush = 1;
    d->m_DoFlush = 1;
    d->m_AutoDir = 1;
    ring(2, 1);
    poke_cnt(sg::kDmaRdy);
    EXPECT_EQ(setup_dma(), 0);
    EXPECT_EQ(rr->writes_to(0x02).size(), 2u);
    EXPECT_EQ(addr_writes(), std::vector<uint32_t>{0x40001000});
    EXPECT_EQ(d->m_Loaded, 0u);
    // The ready interrupt after page 0: still idle by the counters.
    rr->clear_log();
    tb::board::clear_accesses();
    poke_cnt(sg::kDmaRdy);
    EXPECT_EQ(setup_dma(), 0);
    EXPECT_TRUE(rr->writes_to(0x02).empty()) << "the flush was disarmed";
    EXPECT_FALSE(tb::board::writes_to(bi, 0, kIntCfg).empty()) << "direction written again";
    EXPECT_EQ(addr_writes(), std::vector<uint32_t>{0x40003000});
    EXPECT_EQ(d->m_Loaded, 1u);
}

// ---- command words of board ids 0 and 1 -----------------------------------------------------

TEST_F(EngineTest, ZentCommandSequence)
{
    struct Case {
        kiv_u16 dmacfg;
        bool odd, output;
        kiv_u32 do_read, read_cmd;
        std::vector<uint32_t> writes;
    } cases[] = {
        {0x20FF, false, false, 0, 0, {0xA0F0}},
        {0x20FF, true, false, 0, 0, {0xA3F0, 0x20F7}},   // odd, bit 3 set: command, then clear it
        {0x20F0, true, false, 0, 0, {0x20F8, 0xA3F0}},   // odd, bit 3 clear: set it, then command
        {0x0FFF, false, false, 1, 0x0050, {0x80D0}},     // read function bits replace 4-6
        {0x0FFF, false, true, 1, 0x0050, {0x80F0}},      // not for an output buffer
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.dmacfg << c.odd << c.output);
        boot(kZentId, false);
        std::vector<KivPCISg> pages = {{0x40001000, 0x800}};
        give(0, pages, c.output, c.odd ? 0x40001002 : 0x40001000);
        d->m_Do_Read_Command = c.do_read;
        d->m_Read_Command = c.read_cmd;
        d->m_Abort = 0; // the board set-up's own abort is still pending
        board(0).poke(0, kDmaCfg16, c.dmacfg, 2);
        ring(2, 1);
        poke_cnt(sg::kDmaRdy);
        tb::board::clear_accesses();
        EXPECT_EQ(setup_dma(), 0);
        EXPECT_EQ(tb::board::writes_to(bi, 0, kDmaCfg16), c.writes);
        EXPECT_TRUE(tb::board::writes_to(bi, 0, kIntCfg).empty()) << "no rfifo on zent";
        ASSERT_TRUE(stop());
    }
}

TEST_F(EngineTest, BrelCountAndCommandWord)
{
    boot(kBrelId, false);
    std::vector<KivPCISg> pages = {{0x40001000, 0x800}};
    give(0, pages, true, 0x40001002);
    give(1, pages, true, 0x40001002);
    d->m_Rbufs[0].m_XferSize = 0x1234;
    d->m_Write_Command = 0x0020;
    ring(2, 1);
    poke_cnt(sg::kDmaRdy);
    tb::board::clear_accesses();
    EXPECT_EQ(setup_dma(), 0);
    EXPECT_EQ(tb::board::writes_to(bi, 0, kXferCount), std::vector<uint32_t>{0x1234});
    // Bits 0, 13 and 14 wait for the start: first masked, last whole.
    EXPECT_EQ(tb::board::writes_to(bi, 0, kDmaCfg16), (std::vector<uint32_t>{0x8220, 0xC221}));
    // The whole word comes after the loader's command.
    const auto log = tb::board::accesses();
    size_t last_cnt = 0, last_cfg = 0;
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].dir != tb::board::Dir::write)
            continue;
        if (log[i].offset == kNxtCnt)
            last_cnt = i;
        if (log[i].offset == kDmaCfg16)
            last_cfg = i;
    }
    EXPECT_GT(last_cfg, last_cnt);

    // A reload while a loaded buffer is outstanding builds no word and writes
    // none; an output is not handed over behind it either, since only its
    // own setup from idle writes its count and arms the count interrupt.
    ring(2, 2, 1, 0);
    poke_cnt(sg::kDmaRdy);
    tb::board::clear_accesses();
    EXPECT_EQ(setup_dma(), 0);
    EXPECT_TRUE(tb::board::writes_to(bi, 0, kDmaCfg16).empty());
    EXPECT_TRUE(tb::board::writes_to(bi, 0, kXferCount).empty());
    EXPECT_TRUE(tb::board::writes_to(bi, 0, kNxtCnt).empty());
    EXPECT_EQ(d->m_Loaded, 1u);
}

TEST_F(EngineTest, BrelInputWordCarriesTheReadCommand)
{
    boot(kBrelId, false);
    std::vector<KivPCISg> pages = {{0x40001000, 0x800}};
    give(0, pages, false, 0x40001000);
    d->m_Read_Command = 0x10040; // low 16 bits only
    ring(2, 1);
    poke_cnt(sg::kDmaRdy);
    tb::board::clear_accesses();
    EXPECT_EQ(setup_dma(), 0);
    EXPECT_EQ(tb::board::writes_to(bi, 0, kDmaCfg16),
              (std::vector<uint32_t>{0x8041 & 0x9FFE, 0x8041}));
}

// ---- FIFO fill -------------------------------------------------------------------------------

TEST_F(EngineTest, FifoCount)
{
    boot(kCamId, false);
    struct Case {
        kiv_u32 dmacfg;
        int bytes;
    } cases[] = {{0x1F000000, 64}, {0x0F000000, 0}, {0x10000000, 4}, {0x13100000, 16}};
    for (const Case &c : cases) {
        board(0).poke(0, 0xC4, c.dmacfg);
        EXPECT_EQ(kiv_fifocount(d), c.bytes) << std::hex << c.dmacfg;
    }
}
