// Ring counters: the counter reset, queueing by count and free run, the
// restart at a count, and a whole ring moved by the simulated engine with
// every byte of every buffer checked.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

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
using tb::board::RemoteRegs;
using tb::harness::CoreTest;
using tb::harness::Process;
namespace sgd = kiv::dma::sg;
namespace sim = tb::board::sg;

namespace {

constexpr int kCamId = 0x10;
constexpr uint32_t kNxtCnt = 0x1C;

class RingTest : public CoreTest {
protected:
    Kiv_Dev *d = nullptr;
    int bi = 0;
    std::shared_ptr<sim::BoardDma> dma;

    void boot(bool engine = false)
    {
        tb::harness::StartOptions o;
        tb::board::Profile p;
        p.install.push_back([](Board &b) { RemoteRegs::install(b); });
        if (engine)
            p.install.push_back([this](Board &b) { dma = sim::install(b, 2); });
        o.profiles.push_back(p);
        ASSERT_EQ(start({kCamId}, o), 0);
        d = dev(0);
        bi = board(0).index();
        tb::board::clear_accesses();
    }

    void set_numbufs(kiv_u32 n)
    {
        kiv_start_critical_src(d, kiv::tag::kStartBuffers);
        d->m_Numbufs = d->m_ReportedNumbufs = n;
        kiv_SetVars(d, 0);
        kiv_end_critical_src(d, kiv::tag::kStartBuffers);
    }

    void set_vars(bufcnt_t k)
    {
        kiv_start_critical_src(d, kiv::tag::kStartBuffers);
        kiv_SetVars(d, k);
        kiv_end_critical_src(d, kiv::tag::kStartBuffers);
    }

    void start_next()
    {
        kiv_start_critical_src(d, kiv::tag::kStartBuffers);
        StartNext(d);
        kiv_end_critical_src(d, kiv::tag::kStartBuffers);
    }
};

} // namespace

TEST_F(RingTest, CounterReset)
{
    struct Case {
        kiv_u32 numbufs;
        kiv_u32 nxt_before;
        bufcnt_t idx;
        bufcnt_t value;
        kiv_u32 slot;
    } cases[] = {
        {4, 0, 7, 7, 3},
        {4, 2, 0, 0, 0},
        {3, 0, 0x80000001u, 0x80000001u, 0x80000001u % 3}, // unsigned slot
        {5, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu % 5},
        {0, 2, 9, 0, 2}, // no ring: counters 0, the slot stays
    };
    boot();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.numbufs << " " << c.idx);
        d->m_Numbufs = c.numbufs;
        d->m_Nxtbuf = c.nxt_before;
        d->m_Curbuf = 99;
        d->m_Todo = d->m_Loaded = d->m_Done = d->m_Started = d->m_Wait = d->m_Prepared = 12345;
        d->m_Freerun = 1;
        set_vars(c.idx);
        for (bufcnt_t v : {d->m_Todo, d->m_Started, d->m_Wait, d->m_Done, d->m_Loaded,
                           d->m_Prepared})
            EXPECT_EQ(v, c.value);
        EXPECT_EQ(d->m_Nxtbuf, c.slot);
        EXPECT_EQ(d->m_Curbuf, c.slot);
        EXPECT_EQ(d->m_Freerun, 0u);
    }
    d->m_Numbufs = 1;
    set_vars(0);
}

TEST_F(RingTest, StartByCountAndFreeRun)
{
    boot();
    set_numbufs(4);
    // No list is in place: the engine is asked for nothing, the counts move.
    d->m_Abort = 1;
    EXPECT_EQ(kiv_start_buffers(d, 0), 0);
    EXPECT_EQ(d->m_Todo, 0u);
    EXPECT_EQ(d->m_Freerun, 1u);
    EXPECT_EQ(d->m_Abort, 0u);

    // Ten buffers completed in the free run; a count restarts from them.
    d->m_Done = 10;
    d->m_Loaded = 11;
    EXPECT_EQ(kiv_start_buffers(d, 3), 0);
    EXPECT_EQ(d->m_Todo, 13u);
    EXPECT_EQ(d->m_Freerun, 0u);

    // Counted starts add up.
    EXPECT_EQ(kiv_start_buffers(d, 2), 0);
    EXPECT_EQ(kiv_start_buffers(d, 2), 0);
    EXPECT_EQ(d->m_Todo, 17u);
    EXPECT_TRUE(tb::os::assert_no_locks_held());
}

TEST_F(RingTest, StartNextLeavesAnIdleEngineAlone)
{
    boot();
    set_numbufs(2);
    d->m_Todo = d->m_Loaded = 3;
    d->m_Abort = 1;
    const kiv_u8 cfg = kiv::chan0(d)->m_DmaIntCfg;
    start_next();
    EXPECT_EQ(d->m_Abort, 0u);
    EXPECT_TRUE(tb::board::accesses().empty()) << "no register touched";
    EXPECT_EQ(kiv::chan0(d)->m_DmaIntCfg, cfg);
}

TEST_F(RingTest, StartNextHandsWorkToTheEngineAndEnablesItsInterrupt)
{
    boot();
    set_numbufs(2);
    std::vector<KivPCISg> pages = {{0x40001000, 0x1000}};
    d->m_Rbufs[0].SgChunksList = pages.data();
    d->m_Rbufs[0].m_nChunks = 1;
    d->m_Rbufs[0].m_SglistSize = 8;
    d->m_FirstFlush = 0;
    board(0).poke(0, kNxtCnt, sgd::kDmaRdy);
    EXPECT_EQ(kiv_start_buffers(d, 1), 0);
    EXPECT_EQ(d->m_Loaded, 1u);
    EXPECT_EQ(tb::board::writes_to(bi, 0, 0x14), std::vector<uint32_t>{0x40001000});
    EXPECT_NE(kiv_get_intcfg(d) & 0x80u, 0u) << "DMA interrupt enabled";
    // A second start loads again only when the engine says it is empty.
    board(0).poke(0, kNxtCnt, 0x01000000);
    d->m_Rbufs[1] = d->m_Rbufs[0];
    tb::board::clear_accesses();
    EXPECT_EQ(kiv_start_buffers(d, 1), 0);
    EXPECT_TRUE(tb::board::writes_to(bi, 0, 0x14).empty());
    EXPECT_EQ(d->m_Loaded, 1u);
    std::memset(&d->m_Rbufs[0], 0, sizeof(rbuf));
    std::memset(&d->m_Rbufs[1], 0, sizeof(rbuf));
}

TEST_F(RingTest, SetCurrentBufferRestartsTheCountWithoutTheEngine)
{
    boot();
    set_numbufs(4);
    d->m_Freerun = 1;
    d->m_Abort = 1;
    d->m_WaitIrp = 1;
    d->m_ContState = 3;
    d->m_DpcPending = 1;
    kiv_set_current_buffer(d, 6);
    EXPECT_EQ(d->m_Freerun, 0u);
    EXPECT_EQ(d->m_Abort, 0u);
    EXPECT_EQ(d->m_WaitIrp, 0u);
    EXPECT_EQ(d->m_ContState, 0u);
    EXPECT_EQ(d->m_DpcPending, 0u);
    EXPECT_EQ(d->m_Todo, 6u);
    EXPECT_EQ(d->m_Done, 6u);
    EXPECT_EQ(d->m_Curbuf, 2u);
    EXPECT_EQ(d->m_Nxtbuf, 2u);
    EXPECT_TRUE(tb::board::accesses().empty());
    EXPECT_TRUE(tb::os::assert_no_locks_held());
}

// ---- a whole ring through the simulated engine -----------------------------------------

namespace {

// What the completion path does after an interrupt, reduced to the part
// that drives the engine: acknowledge, complete, reload. A loader given
// alone stands for the reload.
void service(Kiv_Dev *d, int (*loader)(Kiv_Dev *) = nullptr)
{
    kiv_start_critical_src(d, kiv::tag::kInterrupt);
    const kiv_u32 cur = kiv_get(d, kiv::dma::KIV_SG_NXT_CNT);
    kiv_set(d, kiv::dma::KIV_SG_NXT_CNT, cur & 0x1300FFFF);
    if (cur & sgd::kMainDoneStat) {
        const kiv_u32 cmd = cur & sgd::kKeepMask;
        (void)kiv_set_sg_cnt(d, cmd);
        (void)kiv_set_sg_cnt(d, cmd | sgd::kMainDoneEn);
        d->m_Rbufs[d->m_Curbuf].m_Active = 0;
        d->m_Done++;
        d->m_Curbuf = d->m_Curbuf + 1 >= d->m_Numbufs ? 0 : d->m_Curbuf + 1;
    }
    if (loader) {
        (void)loader(d);
    } else {
        if (d->m_Done < d->m_Todo || d->m_Freerun)
            (void)kiv_SetupDma(d);
        (void)kiv_SetupRdy(d);
    }
    kiv_end_critical_src(d, kiv::tag::kInterrupt);
}

} // namespace

TEST_F(RingTest, SteppedEngineFillsEveryByteOfAMultiPageRing)
{
    boot(true);
    ASSERT_TRUE(dma);
    sim::Engine &eng = *dma->engine(0);
    Process p;
    // Two SG pages for the first buffer (more than 512 data pages), one for
    // the others; odd sizes and offsets so entries end mid-page.
    const size_t sizes[] = {513 * 4096 + 100, 3 * 4096 + 7, 5000};
    const size_t offsets[] = {0, 100, 4000};
    constexpr int kBufs = 3;
    constexpr int kTodo = 5; // wraps: slots 0 and 1 are filled twice
    std::vector<uint8_t *> user(kBufs);
    p.run([&] {
        EXPECT_EQ(kiv_set_kernel_buffers(d, 0), 2) << "user memory in place";
        set_numbufs(kBufs);
        for (int i = 0; i < kBufs; ++i) {
            auto *base = static_cast<uint8_t *>(p.alloc(sizes[i] + offsets[i]));
            user[i] = base + offsets[i];
            ASSERT_EQ(kiv_map_buffer(d, i, user[i], (kiv_u32)sizes[i], 0, nullptr), 0);
        }
    });
    ASSERT_EQ(d->m_Rbufs[0].m_nChunks, 2u);
    d->m_FirstFlush = 0;

    p.run([&] { EXPECT_EQ(kiv_start_buffers(d, kTodo), 0); });
    for (int round = 0; round < 200 && d->m_Done < (bufcnt_t)kTodo; ++round) {
        eng.run_until_interrupt();
        if (!eng.pending())
            break;
        service(d);
        // Never more than one whole buffer loaded past the one in progress.
        EXPECT_LE(d->m_Loaded, d->m_Done + 2);
    }
    EXPECT_EQ(d->m_Done, (bufcnt_t)kTodo);
    EXPECT_EQ(d->m_Loaded, (bufcnt_t)kTodo);
    EXPECT_EQ(d->m_DmaActive, 0u);
    EXPECT_TRUE(eng.idle());
    EXPECT_EQ(eng.snapshot().buffers_ended, (unsigned)kTodo);

    // Slot s last held stream buffer s + 3 when it was filled twice.
    const uint32_t last_seq[kBufs] = {3, 4, 2};
    for (int i = 0; i < kBufs; ++i) {
        SCOPED_TRACE(i);
        std::vector<uint8_t> got = p.read(user[i], sizes[i]);
        EXPECT_EQ(sim::pattern_mismatch(got.data(), got.size(), 0, last_seq[i], 0), -1);
    }
    // Nothing around the buffers was touched.
    std::vector<uint8_t> before = p.read(user[1] - offsets[1], offsets[1]);
    EXPECT_EQ(std::count(before.begin(), before.end(), 0), (long)offsets[1]);

    p.run([&] {
        for (int i = 0; i < kBufs; ++i)
            EXPECT_EQ(kiv_unmap_buffer(d, (kiv_u32)i), 0);
    });
}

// The loader that writes address and command together, run against the
// engine model: every byte of a ring whose first buffer spans two pages.
TEST_F(RingTest, LoaderWritingAddressAndCommandTogetherRunsARing)
{
    boot(true);
    ASSERT_TRUE(dma);
    sim::Engine &eng = *dma->engine(0);
    Process p;
    const size_t sizes[] = {513 * 4096 + 100, 5000};
    constexpr int kBufs = 2;
    constexpr int kTodo = 3;
    std::vector<uint8_t *> user(kBufs);
    p.run([&] {
        EXPECT_EQ(kiv_set_kernel_buffers(d, 0), 2) << "user memory in place";
        set_numbufs(kBufs);
        for (int i = 0; i < kBufs; ++i) {
            user[i] = static_cast<uint8_t *>(p.alloc(sizes[i]));
            ASSERT_EQ(kiv_map_buffer(d, i, user[i], (kiv_u32)sizes[i], 0, nullptr), 0);
        }
    });
    ASSERT_EQ(d->m_Rbufs[0].m_nChunks, 2u);

    kiv_start_critical_src(d, kiv::tag::kStartBuffers);
    d->m_Todo = kTodo;
    EXPECT_EQ(kiv_SetupRdy_new(d), 0) << "first of two pages";
    kiv_end_critical_src(d, kiv::tag::kStartBuffers);
    for (int round = 0; round < 200 && d->m_Done < (bufcnt_t)kTodo; ++round) {
        eng.run_until_interrupt();
        if (!eng.pending())
            break;
        service(d, kiv_SetupRdy_new);
        EXPECT_LE(d->m_Loaded, d->m_Done + 2);
    }
    EXPECT_EQ(d->m_Done, (bufcnt_t)kTodo);
    EXPECT_EQ(d->m_DmaActive, 0u);
    EXPECT_TRUE(eng.idle());
    EXPECT_EQ(eng.snapshot().buffers_ended, (unsigned)kTodo);
    // Slot 0 held stream buffers 0 and 2, slot 1 buffer 1.
    const uint32_t last_seq[kBufs] = {2, 1};
    for (int i = 0; i < kBufs; ++i) {
        SCOPED_TRACE(i);
        std::vector<uint8_t> got = p.read(user[i], sizes[i]);
        EXPECT_EQ(sim::pattern_mismatch(got.data(), got.size(), 0, last_seq[i], 0), -1);
    }
    // No command carried the abort bit, the cause bit or a status bit other
    // than a pending main done.
    for (uint32_t w : tb::board::writes_to(bi, 0, kNxtCnt))
        EXPECT_EQ(w & (sgd::kAbort | sgd::kIntCause | (sgd::kStatusMask & ~sgd::kMainDoneStat) |
                       sgd::kSgDoneStat),
                  0u)
            << std::hex << w;
    p.run([&] {
        for (int i = 0; i < kBufs; ++i)
            EXPECT_EQ(kiv_unmap_buffer(d, (kiv_u32)i), 0);
    });
}
