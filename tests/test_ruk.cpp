// The ruk family end to end: event registration arms the signal inputs and
// the temperature alarm on the board, the interrupt entry re-arms and
// raises them, and input 1 can end the transfer a process sleeps on.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "board/remote_regs.h"
#include "family/kiv_family.h"
#include "test_ruk_ring.h"

using family_tests::FamilyBoardTest;
using tb::board::RemoteRegs;
using tb::board::fam::RukInterface;
using tb::harness::log_count;

namespace {

constexpr int kRukId = 0x11; // one channel, no indirect pair at 0x03/0x04
constexpr uint32_t kIntCfg = 0xC5;
constexpr uint8_t kRegCfg = 0x00;
constexpr uint8_t kReg0F = 0x0F;
constexpr uint32_t kTrIn = 0xBBBB0000;

class RukTest : public FamilyBoardTest {
protected:
    std::shared_ptr<RukInterface> ruk;
    RemoteRegs *rr = nullptr;

    void boot()
    {
        FamilyBoardTest::boot(kRukId);
        ruk = RukInterface::of(board(0));
        rr = RemoteRegs::of(board(0));
        ASSERT_TRUE(ruk && rr);
        rr->clear_log();
    }
    uint8_t intcfg() { return static_cast<uint8_t>(board(0).peek(0, kIntCfg, 1)); }
    kiv_u32 mask() { return kiv_get_interrupt_mask(d); }
};

bool contains(const std::vector<kiv_u32> &v, kiv_u32 x)
{
    return std::find(v.begin(), v.end(), x) != v.end();
}

// The marks appear in this order (other words may come between).
bool in_order(const std::vector<kiv_u32> &v, const std::vector<kiv_u32> &marks)
{
    auto it = v.begin();
    for (kiv_u32 m : marks) {
        it = std::find(it, v.end(), m);
        if (it == v.end())
            return false;
        ++it;
    }
    return true;
}

} // namespace

// Registration and removal for every id the family has a source for, and
// for ids it has none for.
TEST_F(RukTest, AddAndDeleteByEventId)
{
    struct Case {
        uint32_t id;
        uint8_t cfg; // KIV_INTFC_CFG after the add
        bool temp;
        const char *add_log, *del_log;
    } cases[] = {
        {8, 0x18, false, nullptr, nullptr},
        {9, 0x28, false, nullptr, nullptr},
        {10, 0x48, false, nullptr, nullptr},
        {11, 0x88, false, nullptr, nullptr},
        {19, 0x00, true, "Setting Temp Intr cfg = ", nullptr},
        {7, 0x00, false, "KS_ADD_EVENT_FUNC default", "KS_DEL_EVENT_FUNC default: controlCode 0x53 arg32 0x7"},
        {12, 0x00, false, "KS_ADD_EVENT_FUNC default", "KS_DEL_EVENT_FUNC default: controlCode 0x53 arg32 0xc"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        boot();
        const kiv_u32 t40 = tag_count(40), t41 = tag_count(41);
        const auto r = code(KS_ADD_EVENT_FUNC, u32(c.id), 4);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.as<uint32_t>(), c.id) << "the id goes back";
        EXPECT_EQ(tag_count(40), t40 + 1);
        EXPECT_EQ(ruk->cfg(), c.cfg);
        // Every id, known or not: the interface's output and the remote interrupt.
        EXPECT_EQ(ruk->int_ctrl() & 0x10, 0x10);
        const uint8_t want = 0xC0 | (c.temp ? 0x20 : 0);
        EXPECT_EQ(intcfg() & 0xE0, want);
        EXPECT_EQ(mask(), want) << "the temperature enable is kept in the mask";
        if (c.add_log) {
            EXPECT_EQ(log_count(c.add_log), 1u);
        }
        if (c.id == 19) {
            EXPECT_EQ(log_count("Setting Temp Intr cfg = 2000"), 1u) << "DMACFG16 read after the enable";
        }

        tb::os::clear_log();
        EXPECT_EQ(code(KS_DEL_EVENT_FUNC, u32(c.id), 4).result, 0);
        EXPECT_EQ(tag_count(41), t41 + 1);
        // Only the input's own enable goes; the interface stays enabled.
        EXPECT_EQ(ruk->cfg(), c.cfg & 0x0F);
        EXPECT_EQ(ruk->int_ctrl() & 0x10, 0x10);
        EXPECT_EQ(intcfg() & 0xE0, 0xC0);
        EXPECT_EQ(mask(), 0xC0u);
        if (c.del_log) {
            EXPECT_EQ(log_count(c.del_log), 1u);
        }
        EXPECT_TRUE(tb::os::assert_no_locks_held());
        stop();
    }
}

TEST_F(RukTest, ClearEventAndOtherCodes)
{
    boot();
    auto r = code(KS_CLR_EVENT, u32(0x1234), 4);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.as<uint32_t>(), 0x1234u);
    EXPECT_EQ(tb::board::count_accesses({.dir = tb::board::Dir::write}), 0u);
    // A family code number the family does not have.
    r = code(209, u16(5), 2);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.bytes_returned, 0u);
    EXPECT_EQ(log_count("ruk : ioctl d1 KS_DMASYNC_FORDEV 64"), 1u);
}

// Inputs 1 and 2 in one interrupt, input 1 registered and input 2 not:
// input 1 is re-armed and raised, input 2 stays disabled; the next firing
// of input 2 is not even latched.
TEST_F(RukTest, SignalInterruptTraceAndRearm)
{
    boot();
    add_event(8);
    add_event(9);
    c0()->m_EventRefs[9] = 0; // input 2 armed, its event no longer registered
    EXPECT_EQ(ruk->cfg(), 0x38);
    ASSERT_TRUE(ruk->fire_input(1));
    ASSERT_TRUE(ruk->fire_input(2));
    ASSERT_TRUE(board(0).line());
    kiv_clear_tracebuf(c0());
    rr->clear_log();

    EXPECT_EQ(board(0).interrupt(), 1);
    EXPECT_FALSE(board(0).line());
    EXPECT_EQ(ruk->pending(), 0) << "both acknowledged";
    // Clear input 1, re-arm it, clear input 2.
    EXPECT_EQ(rr->writes_to(kRegCfg), (std::vector<uint8_t>{0x28, 0x38, 0x18}));
    const auto t = trace();
    const std::vector<kiv_u32> marks = {kTrIn, kTrIn | 1, kTrIn | 0x11, kTrIn | 2};
    EXPECT_TRUE(in_order(t, marks)) << "entry, input 1 seen and re-armed, input 2 seen";
    EXPECT_FALSE(contains(t, kTrIn | 0x22));
    EXPECT_EQ(c0()->m_EventCounters[8], 1u);
    EXPECT_EQ(c0()->m_event_flags[8], 1u);
    EXPECT_EQ(c0()->m_EventCounters[9], 0u);

    EXPECT_FALSE(ruk->fire_input(2)) << "input 2 left disabled";
    EXPECT_FALSE(board(0).line());
    ASSERT_TRUE(ruk->fire_input(1));
    EXPECT_EQ(board(0).interrupt(), 1);
    EXPECT_EQ(c0()->m_EventCounters[8], 2u);
    EXPECT_EQ(ruk->cfg(), 0x18);
}

// Input 3 traces the unit number; input 4 re-arms with its own mark.
TEST_F(RukTest, InputsThreeAndFour)
{
    boot();
    add_event(10);
    add_event(11);
    ASSERT_TRUE(ruk->fire_input(3));
    ASSERT_TRUE(ruk->fire_input(4));
    kiv_clear_tracebuf(c0());
    EXPECT_EQ(board(0).interrupt(), 1);
    const auto t = trace();
    const std::vector<kiv_u32> marks = {kTrIn | 3, d->m_Unitno, kTrIn | 0x33, kTrIn | 4,
                                        kTrIn | 0x44};
    EXPECT_TRUE(in_order(t, marks));
    EXPECT_EQ(c0()->m_EventCounters[10], 1u);
    EXPECT_EQ(c0()->m_EventCounters[11], 1u);
    EXPECT_EQ(ruk->cfg(), 0xC8);
}

// The alarm and the overflow alone are not handled: the event is raised,
// the overflow counted, no input is looked at, and the alarm (never
// acknowledged) is raised again at the next interrupt.
TEST_F(RukTest, TemperatureAndOverflowOnly)
{
    boot();
    add_event(19);
    ruk->set_overflow(true);
    ruk->set_temperature_alarm(true);
    ASSERT_TRUE(board(0).line());
    kiv_clear_tracebuf(c0());
    board(0).interrupt();
    EXPECT_EQ(c0()->m_EventCounters[19], 1u);
    EXPECT_EQ(c0()->m_Overflow, 1u);
    EXPECT_EQ(log_count("Temp interrupt"), 1u);
    EXPECT_FALSE(contains(trace(), kTrIn)) << "no input handling";
    EXPECT_TRUE(board(0).line()) << "the alarm lasts";
    board(0).interrupt();
    EXPECT_EQ(c0()->m_EventCounters[19], 2u);
    ruk->set_temperature_alarm(false);
    EXPECT_FALSE(board(0).line());
    del_event(19);
    EXPECT_EQ(intcfg() & 0x20, 0);
}

// Event mode 2: the handler turns the remote interrupt off and on again
// within one call; either way it ends enabled.
TEST_F(RukTest, EventModeTwoTogglesTheRemoteInterrupt)
{
    for (kiv_u32 mode : {0u, 2u}) {
        SCOPED_TRACE(mode);
        boot();
        add_event(8);
        c0()->m_EventMode = mode;
        ASSERT_TRUE(ruk->fire_input(1));
        tb::board::clear_accesses();
        EXPECT_EQ(board(0).interrupt(), 1);
        const auto w = tb::board::writes_to(board(0).index(), 0, kIntCfg);
        // Only the DMA enable left on: the handler's disable in mode 2.
        EXPECT_EQ(std::count(w.begin(), w.end(), 0x80u), mode == 2 ? 1 : 0);
        EXPECT_EQ(mask(), 0xC0u);
        EXPECT_EQ(intcfg() & 0xC0, 0xC0);
        stop();
    }
}

// Abort on interrupt: input 1 ends the buffer a process sleeps on, and the
// wait answers -104; in mode 2 the interface register 0x0F is marked and
// the wait's interface reset clears the mark again.
TEST_F(RukTest, AbortOnInterruptEndsTheSleepingWait)
{
    for (kiv_u32 mode : {1u, 2u}) {
        SCOPED_TRACE(mode);
        boot();
        add_event(8);
        start_input_buffer();
        d->m_AbortDma_OnIntr = mode;
        sleep_on_buffer();
        rr->clear_log();
        ASSERT_TRUE(ruk->fire_input(1));
        EXPECT_EQ(board(0).interrupt(), 1);
        EXPECT_EQ(wait_result(), -104);
        EXPECT_EQ(d->m_Done, 1u);
        EXPECT_EQ(d->m_timeout, 1u);
        EXPECT_EQ(d->m_AbortDma_OnIntr_errno, 0u) << "consumed by the wait";
        EXPECT_EQ(c0()->m_EventCounters[8], 1u) << "the event is raised as well";
        const auto marks = rr->writes_to(kReg0F);
        if (mode == 2) {
            ASSERT_EQ(marks.size(), 2u);
            EXPECT_EQ(marks[0] & 0x20, 0x20);
            EXPECT_EQ(marks[1] & 0x20, 0);
        } else {
            EXPECT_TRUE(marks.empty());
        }
        stop();
    }
}

// Without abort on interrupt input 1 only raises its event: the buffer
// stays in flight.
TEST_F(RukTest, InputOneWithoutAbortLeavesTheTransfer)
{
    boot();
    add_event(8);
    start_input_buffer();
    d->m_AbortDma_OnIntr = 0;
    ASSERT_TRUE(ruk->fire_input(1));
    EXPECT_EQ(board(0).interrupt(), 1);
    EXPECT_EQ(d->m_Done, 0u);
    EXPECT_EQ(d->m_timeout, 0u);
    EXPECT_EQ(c0()->m_EventCounters[8], 1u);
}

// An engine showing bits 22, 23 and 30 together has nothing left to end:
// the abort is skipped. (The simulated engine never shows bit 22, so the
// handler is called on a board whose engine register is plain memory.)
TEST_F(RukTest, AbortSkippedWhenTheEngineHasFinished)
{
    struct Case {
        kiv_u32 cnt;
        bool aborts;
    } cases[] = {{0x40C00000, false}, {0x40800000, true}, {0x00C00000, true}, {0xFFFFFFFF, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.cnt);
        tb::harness::StartOptions o;
        o.profiles.push_back(tb::board::remote_profile());
        ASSERT_EQ(start({kRukId}, o), 0);
        d = dev(0);
        RemoteRegs *plain = RemoteRegs::of(board(0));
        plain->set_reg(0x03, 0x10); // input 1 pending
        board(0).poke(0, 0x1C, c.cnt);
        d->m_AbortDma_OnIntr = 2;
        d->m_Todo = 1;
        kiv_start_critical_src(d, kiv::tag::kInterrupt);
        EXPECT_EQ(d->m_kiv_DeviceInt(d), 1);
        kiv_end_critical_src(d, kiv::tag::kInterrupt);
        EXPECT_EQ(d->m_AbortDma_OnIntr_errno, c.aborts ? 104u : 0u);
        EXPECT_EQ(d->m_timeout, c.aborts ? 1u : 0u);
        EXPECT_EQ(plain->reg(0x0F) & 0x20, c.aborts ? 0x20 : 0);
        d->m_Todo = d->m_Done = 0;
        stop();
    }
}

// Input 1 with abort on interrupt on an idle channel: no transfer is
// outstanding, so nothing is counted or aborted, the next wait answers as
// for any idle channel and a counted start is taken.
TEST_F(RukTest, AbortOnInterruptOnAnIdleChannelEndsNothing)
{
    boot();
    add_event(8);
    enable_dma();
    ASSERT_EQ(code(KS_ABORTDMA_ONINTR, u32(1), 4).result, 0);
    ASSERT_TRUE(ruk->fire_input(1));
    EXPECT_EQ(board(0).interrupt(), 1);
    EXPECT_EQ(c0()->m_EventCounters[8], 1u) << "the event is raised all the same";
    EXPECT_EQ(d->m_Done, 0u);
    EXPECT_EQ(d->m_timeout, 0u);
    EXPECT_EQ(d->m_AbortDma_OnIntr_errno, 0u);
    EXPECT_EQ(code(KS_WAITBUF, u32(0), 4).result, 0) << "no -104 for a transfer that never ran";
    EXPECT_EQ(code(KS_STARTBUF, u32(1), 4).result, 0);
    EXPECT_EQ(d->m_Todo, 1u);
}

// The temperature enable survives a ring start: it is kept in the mask, so
// the DMA interrupt enable of the start does not switch it off.
TEST_F(RukTest, TemperatureEnableSurvivesARingStart)
{
    boot();
    add_event(19);
    start_input_buffer();
    EXPECT_EQ(intcfg() & 0xE0, 0xE0);
    ruk->set_temperature_alarm(true);
    ASSERT_TRUE(board(0).line());
    board(0).interrupt();
    EXPECT_EQ(c0()->m_EventCounters[19], 1u);
    ruk->set_temperature_alarm(false);
    drain();
}
