// Event waits through the ioctl entry point while raises race them: no
// wake-up is lost, and one raise wakes every waiter of the id.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "harness/harness.h"
#include "ioctl_requests.h"
#include "base/kiv_internal.h"
#include "os/tb.h"
#include "os/tb_os.h"

using tb::harness::CoreTest;
using tb::harness::Process;
using tb::harness::Request;

namespace {

constexpr int kCam2 = 0x10;
using Clock = std::chrono::steady_clock;

// The family's own part of a registration is not what these tests race.
int family_accepts(Kiv_Dev *, kiv_u32, kiv_u32, kiv_u32, void *, kiv_u32 *, void *)
{
    return 0;
}

class EventStress : public CoreTest {
  protected:
    void boot()
    {
        ASSERT_EQ(start({kCam2}), 0);
        dev(0)->m_kiv_device_ioctl = family_accepts;
        dev(1)->m_kiv_device_ioctl = family_accepts;
    }
    void raise(int id)
    {
        kiv_start_critical_src(dev(1), kiv::tag::kInterrupt);
        kiv_broadcast_event(dev(1), id);
        kiv_end_critical_src(dev(1), kiv::tag::kInterrupt);
    }
    // Spins until pred holds or the deadline passes.
    template <class P> static bool until(P pred, Clock::time_point deadline)
    {
        while (!pred()) {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::yield();
        }
        return true;
    }
};

} // namespace

// Each round the waiter announces its wait and the raiser raises once, at
// whatever point of the waiter's way into its sleep; a lost raise would
// leave the waiter asleep for good.
TEST_F(EventStress, ARaiseRacingTheWaitIsNeverLost)
{
    boot();
    constexpr int kRounds = 300;
    const int ids[] = {7, 8};
    Process setup;
    for (int id : ids)
        ASSERT_EQ(tb::harness::ioctl(setup, dev(1), scalar_req(KS_ADD_EVENT_FUNC, (uint32_t)id)).result, 0);
    std::vector<std::unique_ptr<Process>> waiters;
    std::atomic<int> announced[2] = {0, 0};
    std::atomic<int> finished[2] = {0, 0};
    std::atomic<int> bad{0};
    for (int k = 0; k < 2; ++k) {
        waiters.push_back(std::make_unique<Process>());
        Process &w = *waiters.back();
        w.start([&, k] {
            for (int r = 1; r <= kRounds; ++r) {
                announced[k].store(r);
                if (tb::harness::ioctl(w, dev(k), scalar_req(KS_WAIT_EVENT, (uint32_t)ids[k])).result != 0)
                    bad.fetch_add(1);
                finished[k].store(r);
            }
        });
    }
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    bool ok = true;
    for (int r = 1; r <= kRounds && ok; ++r) {
        for (int k = 0; k < 2 && ok; ++k)
            ok = until([&] { return announced[k].load() >= r; }, deadline);
        for (int id : ids)
            raise(id);
        for (int k = 0; k < 2 && ok; ++k)
            ok = until([&] { return finished[k].load() >= r; }, deadline);
    }
    if (!ok) {
        // unblock the waiters so the test can end
        for (auto &w : waiters)
            tb::os::send_signal(w->pid());
    }
    for (auto &w : waiters)
        w->join();
    EXPECT_TRUE(ok) << "a waiter was left asleep";
    EXPECT_EQ(bad.load(), 0);
}

// Three processes wait on one id; every raise must end every wait, even
// while the first woken is already back for its next wait.
TEST_F(EventStress, EveryWaiterWakesOnEachRaise)
{
    boot();
    constexpr int kRounds = 200;
    constexpr int kWaiters = 3;
    constexpr int kId = 12;
    Kiv_Dev *c0 = dev(0);
    Process setup;
    ASSERT_EQ(tb::harness::ioctl(setup, dev(1), scalar_req(KS_ADD_EVENT_FUNC, kId)).result, 0);
    std::vector<std::unique_ptr<Process>> waiters;
    std::vector<std::atomic<int>> finished(kWaiters);
    std::atomic<int> bad{0};
    for (int k = 0; k < kWaiters; ++k) {
        waiters.push_back(std::make_unique<Process>());
        Process &w = *waiters.back();
        w.start([&, k] {
            for (int r = 1; r <= kRounds; ++r) {
                if (tb::harness::ioctl(w, dev(k % 2), scalar_req(KS_WAIT_EVENT, kId)).result != 0)
                    bad.fetch_add(1);
                finished[k].store(r);
            }
        });
    }
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    bool ok = true;
    for (int r = 1; r <= kRounds && ok; ++r) {
        // every waiter of this round asleep, then one raise
        ok = tb::os::wait_for_sleepers(c0->os.event_wait[kId], kWaiters, 20000);
        raise(kId);
        for (int k = 0; k < kWaiters && ok; ++k)
            ok = until([&] { return finished[k].load() >= r; }, deadline);
    }
    if (!ok)
        for (auto &w : waiters)
            tb::os::send_signal(w->pid());
    for (auto &w : waiters)
        w->join();
    EXPECT_TRUE(ok) << "a waiter missed a raise";
    EXPECT_EQ(bad.load(), 0);
}
