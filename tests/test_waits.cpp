// The DMA wait and its wake-ups, the camera serial wait, and the time-out
// handling: partial-word flush, FIFO flush, count, abort and wake-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "board/remote_regs.h"
#include "harness/harness.h"
#include "dma/kiv_alloc.h"
#include "dma/kiv_dma.h"
#include "base/kiv_internal.h"
#include "os/tb.h"
#include "os/tb_os.h"

using tb::board::Board;
using tb::board::RemoteRegs;
using tb::harness::CoreTest;
using tb::harness::Process;

namespace {

constexpr int kCam = 0x16; // camera family, one channel
constexpr uint32_t kNxtCnt = 0x1C;
constexpr uint32_t kDmaCfg = 0xC4;
constexpr uint32_t kIntCfg = 0xC5;
constexpr uint8_t kIntfcCfg = 0x00;
constexpr uint8_t kIntfcCtrl = 0x02;
constexpr uint8_t kIntfcStat = 0x03;
constexpr uint8_t kReg0F = 0x0F;
constexpr int kTimedOut = -110; // the testbed's value for a limit that ran out
constexpr uint32_t kAbortBit = 0x04000000;

class Waits : public CoreTest {
protected:
    Kiv_Dev *d = nullptr;
    std::shared_ptr<RemoteRegs> rr;

    void boot(int id = kCam, bool remote = true)
    {
        tb::harness::StartOptions o;
        tb::board::Profile p;
        if (remote)
            p.install.push_back([this](Board &b) { rr = RemoteRegs::install(b); });
        o.profiles.push_back(p);
        ASSERT_EQ(start({id}, o), 0);
        d = dev(0);
        tb::board::clear_accesses();
        if (rr)
            rr->clear_log();
    }

    // A read of buffer count 1 that has not completed.
    void pending_read(kiv_s32 limit_ms = 0)
    {
        d->m_WriteFlag = 0;
        d->m_ReadTimeout = (kiv_u32)limit_ms;
        d->m_WaitIrp = 1;
        d->m_Wait = 1;
        d->m_Todo = 1;
        d->m_Loaded = 1; // handed to the engine: a time-out counts it done
        d->m_Done = 0;
    }

    int wait_as(Process &p)
    {
        int r = 1;
        p.run([&] { r = kiv_waitdma(d); });
        return r;
    }

    void wake()
    {
        kiv_start_critical_src(d, kiv::tag::kInterrupt);
        kiv_wakeup_dma(d);
        kiv_end_critical_src(d, kiv::tag::kInterrupt);
    }

    unsigned long sleeps() { return tb::os::sleep_count(d->os.wait); }
    std::vector<uint32_t> cnt_writes() { return tb::board::writes_to(0, 0, kNxtCnt); }
};

bool any_abort(const std::vector<uint32_t> &w)
{
    for (uint32_t v : w)
        if (v & kAbortBit)
            return true;
    return false;
}

} // namespace

// ---- done path --------------------------------------------------------------------------

TEST_F(Waits, ReachedTargetReturnsAtOnceWithoutSleeping)
{
    boot();
    Process p;
    struct Case {
        kiv_u32 irp;
        bufcnt_t wait, todo, done;
    } cases[] = {{1, 3, 9, 3}, {1, 3, 9, 7}, {0, 9, 4, 4}, {0, 0, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wait);
        d->m_WaitIrp = c.irp;
        d->m_Wait = c.wait;
        d->m_Todo = c.todo;
        d->m_Done = c.done;
        d->m_WaitStatus = 3;
        EXPECT_EQ(wait_as(p), 0);
        EXPECT_EQ(d->m_WaitStatus, 0u);
    }
    EXPECT_EQ(sleeps(), 0u);
}

TEST_F(Waits, PendingAbortOnInterruptIsConsumedOnce)
{
    boot();
    Process p;
    for (kiv_u32 mode : {1u, 2u}) {
        SCOPED_TRACE(mode);
        rr->set_reg(kIntfcCfg, 0x31);
        rr->set_reg(kReg0F, 0xFF);
        rr->clear_log();
        tb::board::clear_accesses();
        d->m_AbortDma_OnIntr = mode;
        d->m_AbortDma_OnIntr_errno = 104;
        d->m_WaitIrp = 1;
        d->m_Wait = 1;
        d->m_Done = 1;
        EXPECT_EQ(wait_as(p), -104);
        EXPECT_EQ(d->m_AbortDma_OnIntr_errno, 0u);
        if (mode == 2) {
            // Interface down and up again, the ruk mark cleared.
            EXPECT_EQ(rr->writes_to(kIntfcCfg), (std::vector<uint8_t>{0x31 & ~0x08, 0x31 | 0x08}));
            EXPECT_EQ(rr->writes_to(kReg0F), (std::vector<uint8_t>{0xDF}));
            const auto ic = tb::board::writes_to(0, 0, kIntCfg);
            ASSERT_EQ(ic.size(), 2u);
            EXPECT_EQ(ic[0] & 1, 0u);
            EXPECT_EQ(ic[1] & 1, 1u);
        } else {
            EXPECT_TRUE(rr->writes_to(kIntfcCfg).empty());
            EXPECT_TRUE(tb::board::writes_to(0, 0, kIntCfg).empty());
        }
        // Consumed: the next wait is a plain one.
        EXPECT_EQ(wait_as(p), 0);
    }
}

// ---- sleep path -------------------------------------------------------------------------

TEST_F(Waits, AnyWakeUpEndsTheWaitEvenBeforeTheTarget)
{
    boot();
    Process p;
    pending_read();
    d->m_Wait = 3;
    d->m_Todo = 3;
    int rc = 1;
    p.start([&] { rc = kiv_waitdma(d); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1));
    kiv_start_critical_src(d, kiv::tag::kInterrupt);
    d->m_Done = 1; // an earlier buffer
    kiv_wakeup_dma(d);
    kiv_end_critical_src(d, kiv::tag::kInterrupt);
    p.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(d->m_WaitStatus, 0u);
}

TEST_F(Waits, UserWakeUpReportsStatusThree)
{
    boot();
    Process p;
    pending_read();
    d->m_UserWakeup = 1; // stale: cleared when the wait arms
    int rc = 1;
    p.start([&] { rc = kiv_waitdma(d); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1));
    EXPECT_EQ(d->m_UserWakeup, 0u);
    kiv_start_critical_src(d, kiv::tag::kInterrupt);
    d->m_UserWakeup = 1;
    kiv_wakeup_dma(d);
    kiv_end_critical_src(d, kiv::tag::kInterrupt);
    p.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(d->m_WaitStatus, 3u);
}

TEST_F(Waits, SignalsEndOnlyInterruptibleWaits)
{
    boot();
    Process p;
    pending_read();
    tb::os::send_signal(p.pid());
    EXPECT_EQ(wait_as(p), -4);
    EXPECT_EQ(d->m_WaitStatus, 0u);

    // Ignoring signals: the pending signal does not end the sleep, a wake-up does.
    d->m_ignore_user_signals = 1;
    int rc = 1;
    p.start([&] { rc = kiv_waitdma(d); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1));
    const unsigned long before = sleeps();
    tb::os::send_signal(p.pid()); // kicks every sleeper to look again
    ASSERT_TRUE(tb::os::wait_for_sleep_count(d->os.wait, before + 1));
    wake();
    p.join();
    EXPECT_EQ(rc, 0);
    tb::os::clear_signal(p.pid());
}

TEST_F(Waits, NoLimitSleepsUntilWoken)
{
    boot();
    Process p;
    for (kiv_s32 limit : {0, -5}) {
        SCOPED_TRACE(limit);
        pending_read(limit);
        int rc = 1;
        p.start([&] { rc = kiv_waitdma(d); });
        ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1));
        const unsigned long before = sleeps();
        tb::os::advance_ticks(1000000);
        ASSERT_TRUE(tb::os::wait_for_sleep_count(d->os.wait, before + 1));
        wake();
        p.join();
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(d->m_timeout, 0u);
    }
}

TEST_F(Waits, TickCountsAreComputedWideAndClamped)
{
    boot();
    Process p;
    // 1 ms at 250 Hz truncates to 0 ticks: the sleep runs out at once.
    pending_read(1);
    d->m_TimeoutOK = 1;
    EXPECT_EQ(wait_as(p), kTimedOut);
    EXPECT_EQ(d->m_WaitStatus, 2u);

    // A limit whose product overflows 32 bits is a long wait, not a negative one.
    tb::os::set_hz(10000);
    pending_read(0x7FFFFFFF);
    int rc = 1;
    p.start([&] { rc = kiv_waitdma(d); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1));
    const unsigned long before = sleeps();
    tb::os::advance_ticks(0x7FFFFFFE);
    ASSERT_TRUE(tb::os::wait_for_sleep_count(d->os.wait, before + 1));
    tb::os::advance_ticks(1);
    p.join();
    EXPECT_EQ(rc, kTimedOut);
    tb::os::set_hz(250);
}

// A non-owner's timed-out wait runs no handling on the owner's transfer;
// the handling itself acts past the owner test, once.
TEST_F(Waits, TimedOutWaitHandlesTheTimeOutPastTheOwner)
{
    boot();
    Process owner, other;
    pending_read(100); // 25 ticks at 250 Hz
    d->dma_pid = owner.pid();
    d->m_Todo = 1;
    int rc = 1;
    other.start([&] { rc = kiv_waitdma(d); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1));
    const unsigned long before = sleeps();
    tb::os::advance_ticks(24);
    ASSERT_TRUE(tb::os::wait_for_sleep_count(d->os.wait, before + 1));
    tb::board::clear_accesses();
    tb::os::advance_ticks(1);
    other.join();
    // Not the owner's wait: the time-out is reported, the transfer is left.
    EXPECT_EQ(rc, kTimedOut);
    EXPECT_EQ(d->m_WaitStatus, 1u);
    EXPECT_EQ(d->m_timeout, 0u);
    EXPECT_EQ(d->m_Done, 0u);
    EXPECT_EQ(d->m_Abort, 0u);
    EXPECT_FALSE(any_abort(cnt_writes()));

    // The handling itself, run in that process, aborts past the owner test.
    tb::board::clear_accesses();
    d->os.m_wait_done = 0;
    other.run([&] { kiv_timeout(d); });
    EXPECT_EQ(d->m_WaitStatus, 1u);
    EXPECT_EQ(d->m_timeout, 1u);
    EXPECT_EQ(d->m_Done, 1u);
    EXPECT_EQ(d->m_had_timeout, 0u); // the exemption was used up
    EXPECT_EQ(d->m_Abort, 1u);
    EXPECT_TRUE(any_abort(cnt_writes()));
    EXPECT_EQ(d->os.m_wait_done, 1);

    // The exemption covered that abort only.
    d->m_Abort = 0;
    other.run([&] {
        kiv_start_critical_src(d, kiv::tag::kStartBuffers);
        kiv_abortdma(d);
        kiv_end_critical_src(d, kiv::tag::kStartBuffers);
    });
    EXPECT_EQ(d->m_Abort, 0u);
}

TEST_F(Waits, AcceptedTimeOutTouchesNothing)
{
    boot();
    Process p;
    pending_read(4);
    d->m_TimeoutOK = 1;
    d->dma_pid = p.pid();
    int rc = 1;
    p.start([&] { rc = kiv_waitdma(d); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1));
    tb::board::clear_accesses();
    tb::os::advance_ticks(1);
    p.join();
    EXPECT_EQ(rc, kTimedOut);
    EXPECT_EQ(d->m_WaitStatus, 2u);
    EXPECT_EQ(d->m_Done, 0u);
    EXPECT_EQ(d->m_timeout, 0u);
    EXPECT_EQ(d->m_Abort, 0u);
    EXPECT_TRUE(tb::board::accesses().empty());
}

TEST_F(Waits, AbortOnInterruptOverridesTheSleepsResult)
{
    boot();
    Process p;
    pending_read(400);
    d->m_AbortDma_OnIntr = 2;
    rr->set_reg(kReg0F, 0x20);
    int rc = 1;
    p.start([&] { rc = kiv_waitdma(d); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1));
    // What the ruk handler does on its first input, in the interrupt path.
    kiv_start_critical_src(d, kiv::tag::kInterrupt);
    d->m_AbortDma_OnIntr_errno = 104;
    kiv_timeout_intr(d);
    kiv_end_critical_src(d, kiv::tag::kInterrupt);
    p.join();
    EXPECT_EQ(rc, -104);
    EXPECT_EQ(d->m_AbortDma_OnIntr_errno, 0u);
    EXPECT_EQ(d->m_WaitStatus, 0u); // the sleep was woken
    EXPECT_EQ(d->m_timeout, 1u);
    EXPECT_EQ(d->m_Done, 1u);
    EXPECT_EQ(rr->reg(kReg0F), 0x00); // interface reset ran after the sleep
}

// ---- copy mode ---------------------------------------------------------------------------

class CopyWaits : public Waits {
protected:
    void *user = nullptr;

    // Copy mode, buffer 0 an input buffer of `bytes` filled with `seed`.
    void copy_ring(Process &p, kiv_u32 bytes, uint8_t seed, void *addr = nullptr)
    {
        p.run([&] { ASSERT_EQ(kiv_set_kernel_buffers(d, 1), 2); });
        d->m_Numbufs = 1;
        user = addr ? addr : p.alloc(bytes);
        int r = 1;
        p.run([&] { r = kiv_map_buffer(d, 0, user, bytes, 0, nullptr); });
        ASSERT_EQ(r, 0);
        rbuf &rb = d->m_Rbufs[0];
        for (kiv_u32 off = 0; off < bytes; off += KIV_PAGE_SIZE)
            std::memset(rb.os.map.page_addresses[off / KIV_PAGE_SIZE], seed,
                        std::min<kiv_u32>(KIV_PAGE_SIZE, bytes - off));
    }
    void TearDown() override
    {
        if (d && d->dma_pid) {
            tb::os::PidScope as(d->dma_pid);
            (void)kiv_unmap_buffer(d, 0);
        }
        Waits::TearDown();
    }
};

TEST_F(CopyWaits, DonePathCopiesTheAwaitedInputBufferForItsOwnerOnly)
{
    boot();
    Process owner, other;
    copy_ring(owner, 100, 0x5A);
    d->m_WaitIrp = 1;
    d->m_Done = 1;

    // Count 0 awaits no buffer of a ring: nothing is copied.
    d->m_Wait = 0;
    EXPECT_EQ(wait_as(owner), 0);
    EXPECT_EQ(owner.read(user, 1)[0], 0);

    // Another process waiting gets nothing copied into the owner's memory.
    d->m_Wait = 1;
    EXPECT_EQ(wait_as(other), 0);
    EXPECT_EQ(owner.read(user, 1)[0], 0);

    EXPECT_EQ(wait_as(owner), 0);
    const auto got = owner.read(user, 100);
    EXPECT_EQ(std::count(got.begin(), got.end(), 0x5A), 100);
}

TEST_F(CopyWaits, SignalledInputWaitStillCopiesAndOutputNever)
{
    boot();
    Process p;
    copy_ring(p, 64, 0x33);
    pending_read();
    tb::os::send_signal(p.pid());
    EXPECT_EQ(wait_as(p), -4);
    EXPECT_EQ(p.read(user, 1)[0], 0x33);
    tb::os::clear_signal(p.pid());
}

TEST_F(CopyWaits, FailedCopyToTheCallerIsAFault)
{
    boot();
    Process p, stranger;
    // Memory the owner cannot write: another process's.
    void *foreign = stranger.alloc(KIV_PAGE_SIZE);
    copy_ring(p, 64, 0x11, foreign);
    d->m_WaitIrp = 1;
    d->m_Wait = 1;
    d->m_Done = 1;
    EXPECT_EQ(wait_as(p), -14);
    EXPECT_EQ(stranger.read(foreign, 1)[0], 0);
}

// ---- wake-ups -----------------------------------------------------------------------------

TEST_F(Waits, InterruptWakeUpOnlyForARecordThatAsksForIt)
{
    boot();
    kiv_check_wakeup_dma(nullptr);
    d->os.m_wait_done = 0;
    d->m_needs_wakeup = 0;
    kiv_check_wakeup_dma(d);
    EXPECT_EQ(d->os.m_wait_done, 0);
    d->m_needs_wakeup = 1;
    kiv_check_wakeup_dma(d);
    EXPECT_EQ(d->os.m_wait_done, 1);
    EXPECT_EQ(d->m_needs_wakeup, 1u); // the next interrupt clears it
}

TEST_F(Waits, SerialWaitKeepsAWakeUpThatCameFirst)
{
    boot();
    Process p;
    // The caller clears the flag before it tests; a wake-up after that is kept.
    d->os.m_serial_wait_done = 0;
    kiv_wakeup_serial(d);
    int rc = 1;
    p.run([&] { rc = kiv_wait_serial(d, 1000); });
    EXPECT_EQ(rc, 0);

    d->os.m_serial_wait_done = 0;
    p.start([&] { rc = kiv_wait_serial(d, 40); }); // 10 ticks
    ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.serial_wait, 1));
    tb::os::advance_ticks(10);
    p.join();
    EXPECT_EQ(rc, kTimedOut);

    d->os.m_serial_wait_done = 0;
    p.start([&] { rc = kiv_wait_serial(d, 1000); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.serial_wait, 1));
    kiv_wakeup_serial(d);
    p.join();
    EXPECT_EQ(rc, 0);
}

// ---- time-out handling ---------------------------------------------------------------------

namespace {

// A partial input word: every rising clock moves the low status bits on by
// one, unless the status is stuck.
struct WordClock {
    uint8_t s0 = 0;
    bool stuck = false;
    uint8_t ctrl = 0x81;
    int rising = 0;

    uint8_t status() const
    {
        const int step = stuck ? 0 : rising;
        return (uint8_t)((s0 & 0xF8) | ((s0 + step) & 7));
    }
};

} // namespace

TEST_F(Waits, PartialWordFlushClocksToTheLastBitAndOneMore)
{
    struct Case {
        uint8_t s0;
        bool stuck;
        kiv_u32 good;
        int pulses;
    } cases[] = {
        {0x00, false, 0, 0},  // no valid bit: no clock
        {0x08, false, 1, 8},  // seven to the last bit, one more
        {0x0F, false, 25, 1}, // already at the last bit
        {0x3B, false, 15, 5},
        {0x08, true, 1, 65}, // never reaches it: bounded, then one more
        {0x0F, true, 25, 64}, // never leaves it: bounded
    };
    boot();
    rr->require_critical_section(true);
    Process p;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.s0 + 0x100 * c.stuck);
        auto clk = std::make_shared<WordClock>();
        clk->s0 = c.s0;
        clk->stuck = c.stuck;
        rr->on_register(kIntfcStat, [clk](uint8_t) { return clk->status(); });
        rr->on_register(
            kIntfcCtrl, [clk](uint8_t) { return clk->ctrl; },
            [clk](uint8_t, uint8_t v) {
                if (!(clk->ctrl & 2) && (v & 2))
                    ++clk->rising;
                clk->ctrl = v;
            });
        rr->clear_log();
        d->m_TimeoutAction = 1;
        d->m_TimeoutOK = 0;
        d->m_Done = 4;
        d->m_timeout = 0;
        d->os.m_wait_done = 0;
        p.run([&] { kiv_timeout(d); });

        EXPECT_EQ(d->m_TimeoutGoodBits, c.good);
        EXPECT_EQ(clk->rising, c.pulses);
        std::vector<uint8_t> want;
        for (int i = 0; i < c.pulses; ++i) {
            want.push_back(0x81);
            want.push_back(0x83);
        }
        EXPECT_EQ(rr->writes_to(kIntfcCtrl), want);
        // The handling goes on as usual after the flush.
        EXPECT_EQ(d->m_timeout, 1u);
        EXPECT_EQ(d->m_Done, 5u);
        EXPECT_EQ(d->m_WaitStatus, 1u);
        EXPECT_EQ(d->os.m_wait_done, 1);
    }
    EXPECT_EQ(rr->unlocked_accesses(), 0u);
}

TEST(GoodBitsTable, BitIndexPlusEightTimesByteIndex)
{
    // ((s & 0x38) >> 3) + 4 * (s & 0x06)
    struct Case {
        uint8_t s;
        kiv_u32 bits;
    } cases[] = {{0x00, 0}, {0x01, 0}, {0x08, 1}, {0x38, 7}, {0x02, 8}, {0x06, 24}, {0x3F, 31}};
    for (const Case &c : cases)
        EXPECT_EQ(((c.s & 0x38u) >> 3) + 4u * (c.s & 0x06u), c.bits);
}

class FifoFlush : public CoreTest, public ::testing::WithParamInterface<int> {};

TEST_P(FifoFlush, OnlyBoardsWithTheFlushAndAValidFill)
{
    const int id = GetParam();
    ASSERT_EQ(start({id}), 0);
    Kiv_Dev *d = dev(0);
    const bool flushes = id != 0 && id != 1 && id != 0x30;
    for (uint32_t cfg : {0x1234AB00u, 0x0234AB00u}) {
        SCOPED_TRACE(cfg);
        board(0).poke(0, kDmaCfg, cfg);
        tb::board::clear_accesses();
        kiv_start_critical_src(d, kiv::tag::kInterrupt);
        kiv_timeout_intr(d);
        kiv_end_critical_src(d, kiv::tag::kInterrupt);
        const auto ic = tb::board::writes_to(0, 0, kIntCfg);
        const size_t reads =
            tb::board::count_accesses({.board = 0, .window = 0, .offset = kDmaCfg, .width = 4,
                                       .dir = tb::board::Dir::read});
        if (!flushes) {
            EXPECT_EQ(reads, 0u);
            EXPECT_TRUE(ic.empty());
        } else if (cfg & 0x10000000) {
            EXPECT_EQ(reads, 2u);
            EXPECT_EQ(ic, (std::vector<uint32_t>{0xAB | 0x02}));
        } else {
            EXPECT_EQ(reads, 1u);
            EXPECT_TRUE(ic.empty());
        }
    }
    EXPECT_EQ(d->m_timeout, 2u);
    EXPECT_EQ(d->m_WaitStatus, 1u);
}

INSTANTIATE_TEST_SUITE_P(BoardIds, FifoFlush, ::testing::Values(0x16, 0x10, 0xA5, 0, 1, 0x30));

TEST_F(Waits, DoTimeoutOnAnIdleChannelStillCountsAndAborts)
{
    boot();
    Process p;
    d->m_Done = 0;
    d->m_Todo = 0;
    p.run([&] { kiv_timeout(d); });
    EXPECT_EQ(d->m_Done, 1u);
    EXPECT_EQ(d->m_Abort, 1u);
    EXPECT_TRUE(any_abort(cnt_writes()));
    EXPECT_EQ(d->m_WaitStatus, 1u);
}
