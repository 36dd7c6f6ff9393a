// Board events: raised on any channel, kept in channel 0's record, awaited
// by processes; disable, bad ids, signals, and the counted wait that never
// loses a raise.
#include <gtest/gtest.h>

#include <atomic>

#include "harness/harness.h"
#include "base/kiv_internal.h"
#include "os/tb.h"
#include "os/tb_os.h"

using tb::harness::CoreTest;
using tb::harness::Process;

namespace {

constexpr int kCam2 = 0x10; // camera family, two channels
constexpr int kId = 7;

class Events : public CoreTest {
protected:
    Kiv_Dev *c0 = nullptr;
    Kiv_Dev *c1 = nullptr;

    void boot()
    {
        ASSERT_EQ(start({kCam2}), 0);
        c0 = dev(0);
        c1 = dev(1);
        ASSERT_EQ(c1->m_chan0_p, c0);
    }
    // As the interrupt path raises: inside the board critical section.
    void raise(Kiv_Dev *on, int id)
    {
        kiv_start_critical_src(on, kiv::tag::kInterrupt);
        kiv_broadcast_event(on, id);
        kiv_end_critical_src(on, kiv::tag::kInterrupt);
    }
    KivWaitHandle handle(int id) { return c0->os.event_wait[id]; }
};

} // namespace

TEST_F(Events, RaiseLandsInChannelZeroOnlyWhileRegistered)
{
    boot();
    raise(c1, kId);
    EXPECT_EQ(c0->m_event_flags[kId], 0);
    EXPECT_EQ(c0->m_EventCounters[kId], 0u);

    c0->m_EventRefs[kId] = 1;
    raise(c1, kId);
    raise(c0, kId);
    EXPECT_EQ(c0->m_event_flags[kId], 1);
    EXPECT_EQ(c0->m_EventCounters[kId], 2u);
    EXPECT_EQ(c1->m_EventCounters[kId], 0u);
    EXPECT_EQ(c1->m_event_flags[kId], 0);
}

TEST_F(Events, IdsOutsideTheTableAreRefusedOrIgnored)
{
    boot();
    Process p;
    for (int id : {-1, KIV_NUM_EVENTS, 1000}) {
        SCOPED_TRACE(id);
        int r = 0;
        p.run([&] { r = kiv_wait_on_event(c1, id); });
        EXPECT_EQ(r, -22);
        p.run([&] { r = kiv_wait_event_counted(c1, id); });
        EXPECT_EQ(r, -22);
        raise(c1, id); // ignored, touches nothing
    }
    for (int i = 0; i < KIV_NUM_EVENTS; ++i) {
        EXPECT_EQ(c0->m_EventCounters[i], 0u);
        EXPECT_EQ(c0->m_EventWaitCount[i], 0u);
    }
}

TEST_F(Events, WaitEndsOnARaiseAfterItStarted)
{
    boot();
    Process p;
    c0->m_EventRefs[kId] = 1;
    raise(c0, kId); // before the wait: does not end it
    int r = 1;
    p.start([&] { r = kiv_wait_on_event(c1, kId); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(handle(kId), 1));
    raise(c1, kId);
    p.join();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(c0->m_event_flags[kId], 0); // cleared again on the way out
}

TEST_F(Events, DisableEndsEveryWait)
{
    boot();
    Process a, b;
    c0->m_EventRefs[kId] = 1;
    int ra = 1, rb = 1;
    a.start([&] { ra = kiv_wait_on_event(c0, kId); });
    b.start([&] { rb = kiv_wait_on_event(c1, kId); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(handle(kId), 2));
    // What unregistration does: mark disabled, raise once.
    kiv_start_critical_src(c0, 23);
    c0->m_event_disable[kId] = 1;
    kiv_broadcast_event(c0, kId);
    kiv_end_critical_src(c0, 23);
    a.join();
    b.join();
    EXPECT_EQ(ra, 0);
    EXPECT_EQ(rb, 0);
}

TEST_F(Events, SignalEndsTheWait)
{
    boot();
    Process p;
    c0->m_EventRefs[kId] = 1;
    int r = 1;
    p.start([&] { r = kiv_wait_on_event(c1, kId); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(handle(kId), 1));
    tb::os::send_signal(p.pid());
    p.join();
    EXPECT_EQ(r, -4);
    tb::os::clear_signal(p.pid());
}

TEST_F(Events, NamelessIdsCanBeAwaited)
{
    boot();
    Process p;
    for (int id : {0, 2, 3, 13, 16}) {
        SCOPED_TRACE(id);
        c0->m_EventRefs[id] = 1;
        int r = 1;
        p.start([&] { r = kiv_wait_on_event(c0, id); });
        ASSERT_TRUE(tb::os::wait_for_sleepers(handle(id), 1));
        raise(c0, id);
        p.join();
        EXPECT_EQ(r, 0);
    }
}

TEST_F(Events, CountedWaitSleepsOnlyWhileWaitsAreAhead)
{
    boot();
    Process p;
    c0->m_EventRefs[kId] = 1;
    raise(c1, kId);
    raise(c1, kId);
    int r = 1;
    // Two raises nobody waited for: two waits return at once.
    for (int i = 0; i < 2; ++i) {
        p.run([&] { r = kiv_wait_event_counted(c1, kId); });
        EXPECT_EQ(r, 0);
    }
    EXPECT_EQ(tb::os::sleep_count(handle(kId)), 0u);
    EXPECT_EQ(c0->m_EventWaitCount[kId], 2u);

    // The third is ahead and sleeps until the next raise.
    p.start([&] { r = kiv_wait_event_counted(c1, kId); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(handle(kId), 1));
    raise(c0, kId);
    p.join();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(c0->m_EventWaitCount[kId], 3u);
}

TEST_F(Events, CountedWaitKeepsARaiseThatCameWhileItQueuedForTheSection)
{
    boot();
    Process p;
    c0->m_EventRefs[kId] = 1;
    std::atomic<int> r{1};
    // The interrupt path holds the section: the waiter cannot test yet.
    kiv_start_critical_src(c0, kiv::tag::kInterrupt);
    p.start([&] { r = kiv_wait_event_counted(c1, kId); });
    kiv_broadcast_event(c0, kId);
    kiv_end_critical_src(c0, kiv::tag::kInterrupt);
    p.join();
    EXPECT_EQ(r.load(), 0);
    EXPECT_EQ(tb::os::sleep_count(handle(kId)), 0u);
}

TEST_F(Events, CountedWaitInEventModeTwoEnablesTheRemoteInterrupt)
{
    boot();
    Process p;
    c0->m_EventRefs[kId] = 1;
    c0->m_EventMode = 2;
    int r = 1;
    p.start([&] { r = kiv_wait_event_counted(c0, kId); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(handle(kId), 1));
    EXPECT_NE(board(0).peek(0, 0xC5, 1) & 0x40, 0u);
    raise(c0, kId);
    p.join();
    EXPECT_EQ(r, 0);
}
