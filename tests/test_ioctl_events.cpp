// Event codes driven through the ioctl entry point: registration through
// any channel lands in channel 0, the family sees the bare id, waits end on
// raises, deletes and signals, and ids past the table are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "board/remote_regs.h"
#include "harness/harness.h"
#include "ioctl_requests.h"
#include "base/kiv_internal.h"
#include "os/tb.h"
#include "os/tb_os.h"

using tb::board::RemoteRegs;
using tb::harness::CoreTest;
using tb::harness::Process;
using tb::harness::Request;
using tb::harness::StartOptions;

namespace {

// One board of the camera family with two channels, c0 and c1 below.
constexpr int kCam2 = 0x10; // camera family, two channels

// One call of the family's ioctl hook as family_probe saw it: the record, the code, the input and
// output sizes, and the first four bytes of the argument.
struct FamilyCall {
    Kiv_Dev *dev;
    kiv_u32 code;
    kiv_u32 in;
    kiv_u32 out;
    kiv_u32 arg_word;
};
// Globals, because the hook is a plain function with no state; boot() clears both.
std::vector<FamilyCall> g_calls;
int g_answer = 0;

// Reads exactly four bytes of the argument, so the tests below depend on the entry always handing
// the family a four-byte id.
int family_probe(Kiv_Dev *dev, kiv_u32 code, kiv_u32 in, kiv_u32 out, void *arg, kiv_u32 *,
                 void *)
{
    kiv_u32 w = 0;
    std::memcpy(&w, arg, 4);
    g_calls.push_back({dev, code, in, out, w});
    return g_answer;
}

class EventCodes : public CoreTest {
  protected:
    Kiv_Dev *c0 = nullptr;
    Kiv_Dev *c1 = nullptr;
    Process p;

    // The probe goes into both channels' records, so g_calls shows which record the entry chose;
    // with probe false, the family's own hook stays in place.
    void boot(bool probe = true)
    {
        StartOptions o;
        o.profiles.push_back(tb::board::remote_profile());
        ASSERT_EQ(start({kCam2}, o), 0);
        c0 = dev(0);
        c1 = dev(1);
        g_calls.clear();
        g_answer = 0;
        if (probe) {
            c0->m_kiv_device_ioctl = family_probe;
            c1->m_kiv_device_ioctl = family_probe;
        }
    }
    tb::harness::Reply call(Process &who, Kiv_Dev *d, const Request &r)
    {
        return tb::harness::ioctl(who, d, r);
    }
    // Registrations go through channel 1 by default, so every check on c0 shows the move to
    // channel 0.
    int add(uint32_t v, Kiv_Dev *d = nullptr) { return call(p, d ? d : c1, scalar_req(KS_ADD_EVENT_FUNC, v)).result; }
    int del(uint32_t id) { return call(p, c1, scalar_req(KS_DEL_EVENT_FUNC, id)).result; }
    // As the interrupt path raises: inside the board critical section.
    void raise(int id)
    {
        kiv_start_critical_src(c1, kiv::tag::kInterrupt);
        kiv_broadcast_event(c1, id);
        kiv_end_critical_src(c1, kiv::tag::kInterrupt);
    }
    // The wait handles live on channel 0 for every id, whichever channel the wait came through.
    KivWaitHandle handle(int id) { return c0->os.event_wait[id]; }
};

} // namespace

TEST_F(EventCodes, AddThroughChannelOneLandsInChannelZeroAndTheFamilySeesTheBareId)
{
    boot();
    for (bool is32 : {false, true}) {
        SCOPED_TRACE(is32);
        g_calls.clear();
        // 0x02000007 carries mode 2 in its top byte and id 7 below it: the reply and the family
        // both see 7, and channel 0 stores mode 2.
        const auto reply = call(p, c1, scalar_req(KS_ADD_EVENT_FUNC, 0x02000007, is32));
        EXPECT_EQ(reply.result, 0);
        EXPECT_EQ(reply.as<uint32_t>(), 7u) << "answers the id";
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0].dev, c0) << "channel 0's family";
        EXPECT_EQ(g_calls[0].code, (kiv_u32)KS_ADD_EVENT_FUNC);
        EXPECT_EQ(g_calls[0].in, 4u);
        EXPECT_EQ(g_calls[0].arg_word, 7u) << "the mode is gone";
    }
    // One registration per caller width, so id 7 ends with two references, all on channel 0.
    EXPECT_EQ(c0->m_EventMode, 2u);
    EXPECT_EQ(c0->m_EventRefs[7], 2u);
    EXPECT_EQ(c1->m_EventRefs[7], 0u);
    EXPECT_EQ(c1->m_EventMode, 0u);
}

// The family takes a 4-byte id whatever size the request came in.
TEST_F(EventCodes, ShortIdsReachTheFamilyAsFourBytes)
{
    boot();
    // Ids one and two bytes long, with 9 in the first byte; the family still gets a four-byte
    // argument word of 9.
    for (size_t n : {1u, 2u}) {
        SCOPED_TRACE(n);
        g_calls.clear();
        Request r;
        r.code = KS_ADD_EVENT_FUNC;
        r.in = std::vector<uint8_t>(n, 0);
        r.in[0] = 9;
        r.out_size = 4;
        EXPECT_EQ(call(p, c1, r).result, 0);
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0].in, 4u);
        EXPECT_EQ(g_calls[0].arg_word, 9u);
        // The same short request, reused for the delete.
        r.code = KS_DEL_EVENT_FUNC;
        g_calls.clear();
        EXPECT_EQ(call(p, c1, r).result, 0);
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0].in, 4u);
        EXPECT_EQ(g_calls[0].arg_word, 9u);
    }
}

TEST_F(EventCodes, IdsFromTwentyUpAreRefusedWithoutAFamilyCall)
{
    boot();
    // An existing registration, so the refusals below can be seen leaving it alone.
    add(3);
    g_calls.clear();
    for (uint32_t code : {KS_ADD_EVENT_FUNC, KS_DEL_EVENT_FUNC, KS_WAIT_EVENT, KS_WAIT_EVENT_ONCE,
                          KS_RESET_EVENT_COUNTER}) {
        // 0x02000014 is mode 2 with id 20, so a mode byte does not let an id past the table
        // through.
        for (uint32_t id : {20u, 21u, 0x00FFFFFFu, 0x02000014u}) {
            SCOPED_TRACE(testing::Message() << code << " " << id);
            const auto reply = call(p, c1, scalar_req(code, id));
            EXPECT_EQ(reply.result, -22);
            EXPECT_EQ(reply.bytes_returned, 0u);
        }
    }
    EXPECT_TRUE(g_calls.empty());
    // A refused mode-2 add stores no mode.
    EXPECT_EQ(c0->m_EventMode, 0u);
    EXPECT_EQ(c0->m_EventRefs[3], 1u);
}

TEST_F(EventCodes, AFamilyFailureIsReturnedAfterTheRegistration)
{
    boot();
    g_answer = 1;
    // The family's nonzero answer becomes the result and nothing is returned, yet id 5 stays
    // counted.
    const auto reply = call(p, c1, scalar_req(KS_ADD_EVENT_FUNC, 5));
    EXPECT_EQ(reply.result, 1);
    EXPECT_EQ(reply.bytes_returned, 0u);
    EXPECT_EQ(c0->m_EventRefs[5], 1u);
}

TEST_F(EventCodes, ARaiseBeforeTheWaitIsNotWaitedForAgain)
{
    boot();
    ASSERT_EQ(add(7), 0);
    // The counter is now 1 and the wait count 0, so the wait below returns at once and raises the
    // wait count to 1.
    raise(7);
    // returns at once: the event was raised as often as waited for
    const auto reply = call(p, c1, scalar_req(KS_WAIT_EVENT, 7));
    EXPECT_EQ(reply.result, 0);
    EXPECT_EQ(reply.as<uint32_t>(), 7u) << "echo";
    EXPECT_EQ(c0->m_EventWaitCount[7], 1u);
}

TEST_F(EventCodes, RaisesNobodyWaitedForAreLevelledAndTheNextWaitSleeps)
{
    boot();
    ASSERT_EQ(add(7), 0);
    raise(7);
    raise(7);
    // Two raises and no waits: the one-shot wait brings the wait count up to the counter, 2.
    EXPECT_EQ(call(p, c1, scalar_req(KS_WAIT_EVENT_ONCE, 7)).result, 0);
    EXPECT_EQ(c0->m_EventWaitCount[7], 2u) << "brought level with the counter";

    int rc = 1;
    // The wait runs on p's thread; wait_for_sleepers makes sure it sleeps before the raise,
    // otherwise the raise would count before the wait.
    p.start([&] { rc = tb::harness::ioctl(p, c0, scalar_req(KS_WAIT_EVENT, 7)).result; });
    ASSERT_TRUE(tb::os::wait_for_sleepers(handle(7), 1));
    raise(7);
    p.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(c0->m_EventWaitCount[7], 3u);
    // The third raise woke the sleeper, and both counts end at 3.
    EXPECT_EQ(c0->m_EventCounters[7], 3u);
}

TEST_F(EventCodes, OneRaiseWakesEveryWaiter)
{
    boot();
    ASSERT_EQ(add(12), 0);
    Process a, b;
    int ra = 1, rb = 1;
    // Waits through both channels sleep on the same handle of channel 0, and one raise wakes both.
    a.start([&] { ra = tb::harness::ioctl(a, c0, scalar_req(KS_WAIT_EVENT, 12)).result; });
    b.start([&] { rb = tb::harness::ioctl(b, c1, scalar_req(KS_WAIT_EVENT, 12)).result; });
    ASSERT_TRUE(tb::os::wait_for_sleepers(handle(12), 2));
    raise(12);
    a.join();
    b.join();
    EXPECT_EQ(ra, 0);
    EXPECT_EQ(rb, 0);
}

TEST_F(EventCodes, DeleteEndsAPendingWaitAndDisablesTheSourceOnlyAtTheLast)
{
    boot();
    // Two registrations, so the first delete only drops a reference.
    ASSERT_EQ(add(8), 0);
    ASSERT_EQ(add(8), 0);
    Process w;
    int rc = 1;
    w.start([&] { rc = tb::harness::ioctl(w, c1, scalar_req(KS_WAIT_EVENT, 8)).result; });
    ASSERT_TRUE(tb::os::wait_for_sleepers(handle(8), 1));
    g_calls.clear();
    EXPECT_EQ(del(8), 0);
    w.join();
    EXPECT_EQ(rc, 0) << "the delete ended the wait";
    EXPECT_TRUE(g_calls.empty()) << "one registration is left: the source stays on";
    EXPECT_EQ(c0->m_EventRefs[8], 1u);
    // The first delete sets the disable flag for id 8, although the family is not called.
    EXPECT_EQ(c0->m_event_disable[8], 1);

    // The last reference goes, and only now is the family called, on channel 0 with id 8.
    EXPECT_EQ(del(8), 0);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].dev, c0);
    EXPECT_EQ(g_calls[0].code, (kiv_u32)KS_DEL_EVENT_FUNC);
    EXPECT_EQ(g_calls[0].arg_word, 8u);
    EXPECT_EQ(c0->m_EventRefs[8], 0u);

    // Nothing registered: a message, no family call, nothing changes.
    kiv_set_debug_mask(c0, 4, KIV_DBG_IOCTL);
    g_calls.clear();
    const kiv_u32 counted = c0->m_EventCounters[8];
    EXPECT_EQ(del(8), 0);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(c0->m_EventRefs[8], 0u);
    EXPECT_EQ(c0->m_EventCounters[8], counted);
    EXPECT_EQ(tb::harness::log_count("EventRefs[8] already 0 on release"), 1u);
}

TEST_F(EventCodes, ASignalEndsTheWaitWithItsErrorAndLevelsTheCounts)
{
    boot();
    ASSERT_EQ(add(4), 0);
    Process w;
    tb::harness::Reply reply;
    w.start([&] { reply = tb::harness::ioctl(w, c1, scalar_req(KS_WAIT_EVENT, 4)); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(handle(4), 1));
    // The signal ends the sleep with result -4 and no bytes returned.
    tb::os::send_signal(w.pid());
    w.join();
    // Cleared so the pending signal does not carry into later calls of this pid.
    tb::os::clear_signal(w.pid());
    EXPECT_EQ(reply.result, -4);
    EXPECT_EQ(reply.bytes_returned, 0u);
    // The wait is counted although nothing was raised.
    EXPECT_EQ(c0->m_EventWaitCount[4], 1u) << "the wait was counted";
}

TEST_F(EventCodes, ResetRestartsBothCountsAndKeepsTheRegistration)
{
    boot();
    ASSERT_EQ(add(19), 0);
    // Two raises and a wait leave both counts nonzero for the first reset.
    raise(19);
    raise(19);
    EXPECT_EQ(call(p, c1, scalar_req(KS_WAIT_EVENT, 19)).result, 0);
    for (bool is32 : {false, true}) {
        EXPECT_EQ(call(p, c1, scalar_req(KS_RESET_EVENT_COUNTER, 19, is32)).result, 0);
        EXPECT_EQ(c0->m_EventCounters[19], 0u);
        EXPECT_EQ(c0->m_EventWaitCount[19], 0u);
        EXPECT_EQ(c0->m_EventRefs[19], 1u);
        // A raise after each reset gives the second (32-bit) reset a count to clear.
        raise(19);
    }
}

TEST_F(EventCodes, ClearEventGoesToChannelZerosFamilyUnchanged)
{
    boot();
    g_answer = 0;
    // The word, input size and output size reach channel 0's family unchanged.
    const auto reply = call(p, c1, scalar_req(KS_CLR_EVENT, 0x11223344, false, 8));
    EXPECT_EQ(reply.result, 0);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].dev, c0);
    EXPECT_EQ(g_calls[0].code, (kiv_u32)KS_CLR_EVENT);
    EXPECT_EQ(g_calls[0].in, 4u);
    EXPECT_EQ(g_calls[0].out, 8u);
    EXPECT_EQ(g_calls[0].arg_word, 0x11223344u);
    g_answer = 7;
    // Whatever the family answers becomes the call's result.
    EXPECT_EQ(call(p, c1, scalar_req(KS_CLR_EVENT, 1)).result, 7);
}

TEST_F(EventCodes, TheRealCameraFamilyTakesTheEventCodes)
{
    // The real family hook stays in place, and the event codes still work end to end.
    boot(false);
    EXPECT_EQ(call(p, c1, scalar_req(KS_CLR_EVENT, 0)).result, 0);
    const auto reply = call(p, c1, scalar_req(KS_ADD_EVENT_FUNC, 0x02000007));
    EXPECT_EQ(reply.result, 0);
    EXPECT_EQ(reply.as<uint32_t>(), 7u);
    EXPECT_EQ(c0->m_EventRefs[7], 1u);
    EXPECT_EQ(call(p, c1, scalar_req(KS_DEL_EVENT_FUNC, 7)).result, 0);
    EXPECT_EQ(c0->m_EventRefs[7], 0u);
}

// Signal inputs 1-4 select 0x10-0x80 of the interface configuration; on
// also sets the enable bit, the interrupt output and the remote interrupt.
TEST_F(EventCodes, EventSigSwitchesTheSignalInputs)
{
    boot();
    RemoteRegs *rr = RemoteRegs::of(board(0));
    ASSERT_NE(rr, nullptr);
    struct Case {
        uint32_t signal;
        uint64_t value;
        uint8_t cfg_before;
        uint8_t cfg_after;
        uint8_t int_ctrl_after;
    };
    // Signal 1 turns on 0x10 with the enable bit 0x08, giving 0x18. Signal 4 on 0x01 gives 0x89.
    // Signal 5 sets only 0x08. Off for signal 2 clears 0x20 of 0xFF, giving 0xDF, and signal 0 off
    // clears nothing.
    const Case cases[] = {
        {1, 1, 0x00, 0x18, 0x10},
        {2, 1ull << 40, 0x00, 0x28, 0x10}, // every bit of the value counts
        {4, 1, 0x01, 0x89, 0x10},
        {5, 1, 0x00, 0x08, 0x10},          // no input bit
        {2, 0, 0xFF, 0xDF, 0x00},
        {0, 0, 0xFF, 0xFF, 0x00},          // clears nothing
    };
    for (bool is32 : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << is32 << " signal " << c.signal << " value " << c.value);
            // Both registers are reset for each case, so each result reflects only this request.
            rr->set_reg(0x00, c.cfg_before);
            rr->set_reg(0x04, 0);
            kiv_buf b{};
            b.value = c.value;
            b.desc = c.signal;
            Request r;
            r.code = KS_EVENT_SIG;
            r.arg(b);
            r.out_size = sizeof b;
            r.is32 = is32;
            EXPECT_EQ(call(p, c1, r).result, 0);
            EXPECT_EQ(rr->reg(0x00), c.cfg_after);
            EXPECT_EQ(rr->reg(0x04), c.int_ctrl_after);
            // The remote-interrupt bit is checked only on the cases that turn an input on.
            if (c.value) {
                EXPECT_NE(c0->m_DmaIntCfg & 0x40, 0) << "remote interrupt enabled";
            }
        }
    }
}
