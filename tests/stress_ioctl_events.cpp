// Event waits through the ioctl entry point while raises race them: no
// wake-up is lost, and one raise wakes every waiter of the id.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "board/family_blocks.h"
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
    const int kRounds = tb::harness::stress_rounds(300);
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
    bool ok = true;
    for (int r = 1; r <= kRounds && ok; ++r) {
        // Per round: a soak run has many more of them.
        const auto deadline = Clock::now() + std::chrono::seconds(60);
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
    const int kRounds = tb::harness::stress_rounds(200);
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
    bool ok = true;
    for (int r = 1; r <= kRounds && ok; ++r) {
        // Per round: a soak run has many more of them.
        const auto deadline = Clock::now() + std::chrono::seconds(60);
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

namespace {

constexpr int kRuk = 0x11;              // four channels, signal inputs on the interface
constexpr uint32_t kInput1Event = 8;    // raised by signal input 1
constexpr uint8_t kInput1Enable = 0x10; // its enable in KIV_INTFC_CFG

class EventRegistrationStress : public EventStress {};

// A control code as the transport hands it to the dispatcher, for the
// calling thread's process: the bare id, answered in place.
int control(Kiv_Dev *d, kiv_u32 code, kiv_u32 v)
{
    kiv_u8 stage[64] = {};
    std::memcpy(stage, &v, 4);
    kiv_u32 returned = 0;
    return KivIoctlCommon(d, code, stage, sizeof stage, 4, 4, &returned);
}

// Up to a few microseconds or none, the range changing from round to
// round, so the two processes' calls meet at every phase of each other
// however fast the build runs them.
void jitter(std::minstd_rand &rng, int round)
{
    const unsigned n = rng() % (16u << (2 * (round % 4)));
    for (unsigned i = 0; i < n; ++i)
        std::atomic_signal_fence(std::memory_order_seq_cst);
}

} // namespace

// Two processes register and unregister one id at once, through different
// channels, with the real family behind it. After each round the input's
// enable on the board says whether the id is registered: never a
// registration with its source off, nor a source left on for nobody.
// Rounds alternate: both processes add and delete (none left), or one of
// them adds once more afterwards (one left, which it deletes after the
// check).
TEST_F(EventRegistrationStress, TheSourcesEnableFollowsTheRegistrations)
{
    tb::harness::StartOptions o;
    o.profiles.push_back(tb::board::family_board_profile());
    ASSERT_EQ(start({kRuk}, o), 0);
    Kiv_Dev *c0 = dev(0);
    auto ruk = tb::board::fam::RukInterface::of(board(0));
    ASSERT_TRUE(ruk);
    tb::board::set_access_logging(false);
    const int kRounds = tb::harness::stress_rounds(2000);
    Process a, b;
    // Steps: 2r - 1 runs round r, 2r its keeper's delete.
    std::atomic<int> go{0};
    std::atomic<int> done[2] = {0, 0};
    std::atomic<int> bad{0};
    std::atomic<bool> quit{false};
    auto keeps = [](int r, int k) { return r % 2 == 1 && (r / 2) % 2 == k; };
    auto body = [&](int k) {
        std::minstd_rand rng(17u + (unsigned)k);
        Kiv_Dev *through = dev(1 + k);
        for (int step = 1; step <= 2 * kRounds; ++step) {
            while (go.load() < step) {
                if (quit.load())
                    return;
                std::this_thread::yield();
            }
            const int r = (step + 1) / 2;
            if (step % 2 == 1) {
                jitter(rng, r);
                bad += control(through, KS_ADD_EVENT_FUNC, kInput1Event) != 0;
                jitter(rng, r);
                bad += control(through, KS_DEL_EVENT_FUNC, kInput1Event) != 0;
                if (keeps(r, k)) {
                    jitter(rng, r);
                    bad += control(through, KS_ADD_EVENT_FUNC, kInput1Event) != 0;
                }
            } else if (keeps(r, k)) {
                bad += control(through, KS_DEL_EVENT_FUNC, kInput1Event) != 0;
            }
            done[k].store(step);
        }
    };
    a.start([&] { body(0); });
    b.start([&] { body(1); });
    auto run_step = [&](int step) {
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        go.store(step);
        bool ok = true;
        for (int k = 0; k < 2 && ok; ++k)
            ok = until([&] { return done[k].load() >= step; }, deadline);
        return ok;
    };
    int wrong_on = 0, wrong_off = 0, refs = 0;
    bool ok = true;
    for (int r = 1; r <= kRounds && ok; ++r) {
        ok = run_step(2 * r - 1);
        if (!ok)
            break;
        const bool one_left = keeps(r, 0) || keeps(r, 1);
        refs += c0->m_EventRefs[kInput1Event] != (one_left ? 1u : 0u);
        const bool on = (ruk->cfg() & kInput1Enable) != 0;
        wrong_off += one_left && !on;
        wrong_on += !one_left && on;
        ok = run_step(2 * r);
        if (one_left)
            wrong_on += (ruk->cfg() & kInput1Enable) != 0;
        // A round gone wrong is counted once: the next starts from none.
        if (c0->m_EventRefs[kInput1Event] != 0 || (ruk->cfg() & kInput1Enable)) {
            Process fix;
            fix.run([&] {
                while (c0->m_EventRefs[kInput1Event] != 0)
                    (void)control(dev(1), KS_DEL_EVENT_FUNC, kInput1Event);
                (void)control(dev(1), KS_ADD_EVENT_FUNC, kInput1Event);
                (void)control(dev(1), KS_DEL_EVENT_FUNC, kInput1Event);
            });
        }
    }
    quit.store(true);
    a.join();
    b.join();
    EXPECT_TRUE(ok) << "a process did not finish its round";
    EXPECT_EQ(wrong_off, 0) << "rounds that left a registered event's source off";
    EXPECT_EQ(wrong_on, 0) << "rounds that left the source on with no registration";
    EXPECT_EQ(refs, 0) << "rounds that left another count of registrations";
    EXPECT_EQ(bad.load(), 0);
}
