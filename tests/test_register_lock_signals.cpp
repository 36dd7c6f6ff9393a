// The board's register lock and the event-registration mutex against a
// process with a signal pending: every take that meets its guard (or
// mutex) held by another thread ends with the wait's error and no access,
// every hold ends (after the access, at unlock, at a close, at module
// stop), and afterwards another process's register code runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/kiv_internal.h"
#include "board/remote_regs.h"
#include "harness/harness.h"
#include "harness/interleave.h"
#include "ioctl_requests.h"
#include "os/tb.h"
#include "os/tb_os.h"
#include "os/tb_sched.h"

using tb::harness::CoreTest;
using tb::harness::Process;
using tb::harness::Reply;
using tb::harness::Request;
using tb::harness::Scenario;
using tb::harness::StartOptions;

namespace {

constexpr int kCam3 = 0x34; // camera family, three channels
constexpr uint32_t kScratch = 0x40;
constexpr uint32_t kScratchDesc = 0x04000000 | kScratch; // 32 bits at 0x40
constexpr uint32_t kAcquireEvent = 7;

// Holds a mutex of the core on a thread of a process of its own and sleeps
// there, uninterruptibly, as a holder preempted while it has the mutex,
// until let_go().
class MutexHolder {
public:
    explicit MutexHolder(KivMutex_t *m) : m_(m) { EXPECT_EQ(kiv_open_wait_handle(&h_), 0); }
    ~MutexHolder()
    {
        let_go();
        if (h_)
            kiv_close_wait_handle(&h_);
    }
    MutexHolder(const MutexHolder &) = delete;
    MutexHolder &operator=(const MutexHolder &) = delete;

    kiv_pid_t pid() const { return as_.pid(); }
    bool holding() const { return state_.load() == kHolding; }

    // On the calling thread (an injected action): returns once let go.
    void hold()
    {
        tb::os::PidScope as(as_.pid());
        if (kiv_lock_mutex(m_) != 0) {
            ADD_FAILURE() << "the holder did not get the mutex";
            state_.store(kDone);
            return;
        }
        state_.store(kHolding);
        (void)kiv_wait_event(h_, &go_, 0);
        kiv_unlock_mutex(m_);
        state_.store(kDone);
    }

    // On a thread of its own; returns once it holds the mutex and sleeps.
    void start()
    {
        thread_ = std::thread([this] {
            tb::sched::Tracked t("mutex holder");
            hold();
        });
        ASSERT_TRUE(tb::os::wait_for_sleepers(h_, 1)) << "the holder never slept";
    }

    // Wakes the holder and waits until it has given the mutex back.
    void let_go()
    {
        if (state_.load() == kHolding) {
            __atomic_store_n(&go_, (kiv_u16)1, __ATOMIC_RELEASE);
            kiv_wake_up(h_);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (state_.load() != kDone && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            EXPECT_EQ(state_.load(), kDone) << "the holder never gave the mutex back";
        }
        if (thread_.joinable())
            thread_.join();
    }

private:
    static constexpr int kIdle = 0, kHolding = 1, kDone = 2;
    KivMutex_t *m_;
    Process as_;
    KivWaitHandle h_ = nullptr;
    kiv_u16 go_ = 0;
    std::atomic<int> state_{kIdle};
    std::thread thread_;
};

// One write of the scratch register as the board saw it: the value, the
// writer and who held the register lock at that moment.
struct ScratchWrite {
    uint32_t value;
    kiv_pid_t writer;
    kiv_pid_t lock_holder;
};

class RegLockSignals : public CoreTest {
protected:
    std::vector<ScratchWrite> writes;

    void boot()
    {
        writes.clear();
        StartOptions o;
        o.profiles.push_back(tb::board::remote_profile());
        ASSERT_EQ(start({kCam3}, o), 0);
        Kiv_Dev *c0 = dev(0);
        board(0).on(0, kScratch, 4, {}, [this, c0](tb::board::Context &, uint32_t, int, uint32_t v) {
            writes.push_back({v, tb::os::current_pid(),
                              __atomic_load_n(&c0->m_RegLockHolder, __ATOMIC_RELAXED)});
        });
    }
    Reply call(Process &who, int minor, const Request &r) { return tb::harness::ioctl(who, dev(minor), r); }
    KivWaitHandle lock_wait() { return dev(0)->os.reglock_wait; }

    // Nobody holds the register lock, and a register code of a process of
    // its own then runs at once, under the lock.
    void expect_lock_free_for_another(uint32_t value)
    {
        EXPECT_EQ(dev(0)->m_RegLockHolder, 0);
        for (int m = 0; m < minors(); ++m)
            EXPECT_EQ(dev(m)->os.register_locker, 0) << "channel " << m;
        if (dev(0)->m_RegLockHolder != 0)
            return; // its code would wait for ever
        Process other;
        const size_t before = writes.size();
        EXPECT_EQ(call(other, 2, buf_req(KS_REG, value, kScratchDesc)).result, 0);
        ASSERT_EQ(writes.size(), before + 1);
        EXPECT_EQ(writes.back().value, value);
        EXPECT_EQ(writes.back().lock_holder, other.pid());
        EXPECT_EQ(dev(0)->m_RegLockHolder, 0) << "its brief hold ended";
    }
};

bool trail_has(const tb::sched::Outcome &o, const std::string &what)
{
    for (const std::string &t : o.trail)
        if (t.find(what) != std::string::npos)
            return true;
    return false;
}

} // namespace

// The register guard held by a preempted thread at each point of a register
// code whose process has a signal pending. Held at the code's first try, or
// while it waits for the lock: -4 and no access. Held when the code gives
// its brief hold back: the release still happens, once the guard is free.
TEST_F(RegLockSignals, RegisterCodeMeetsTheGuardHeldAtEachPoint)
{
    std::unique_ptr<Process> b;
    std::unique_ptr<MutexHolder> guard;
    Reply reg;
    int interrupted = 0, released_late = 0, replays_done = 0;
    Scenario s;
    s.arrange = [&] {
        boot();
        b = std::make_unique<Process>();
        guard = std::make_unique<MutexHolder>(dev(0)->os.register_lock);
        tb::os::send_signal(b->pid());
        return b->pid();
    };
    s.act = [&] {
        reg = call(*b, 1, buf_req(KS_REG, 0x11, kScratchDesc));
        guard->let_go();
    };
    s.action = [&] { guard->hold(); };
    // The code's release waits for the guard: the holder runs again and
    // gives it back, a tick passes.
    s.on_sleep = [&] {
        if (!guard->holding())
            return false;
        guard->let_go();
        tb::os::advance_ticks(1);
        return true;
    };
    s.check = [&](const tb::sched::Outcome &o) {
        ++replays_done;
        if (reg.result == -4) {
            ++interrupted;
            EXPECT_EQ(reg.bytes_returned, 0u);
            EXPECT_TRUE(writes.empty()) << "accessed after a failed take";
        } else {
            EXPECT_EQ(reg.result, 0);
            ASSERT_EQ(writes.size(), 1u);
            EXPECT_EQ(writes[0].value, 0x11u);
            EXPECT_EQ(writes[0].lock_holder, b->pid()) << "accessed without the lock";
        }
        if (trail_has(o, "sleeps in kiv_wait_event_timeout"))
            ++released_late;
        tb::os::clear_signal(b->pid());
        expect_lock_free_for_another(0x22);
    };
    s.cleanup = [&] {
        guard.reset();
        b.reset();
        EXPECT_TRUE(stop());
    };
    EXPECT_GT(tb::harness::explore(s), 3u);
    EXPECT_GT(interrupted, 0) << "no replay met the guard at a take";
    EXPECT_GT(released_late, 0) << "no replay met the guard at the release";
    EXPECT_GT(replays_done - interrupted, 0) << "no replay ran the access";
}

// The same code against another process's register code, whose own takes
// and releases hold the guard and the lock at each of its points.
TEST_F(RegLockSignals, RegisterCodeMeetsAnotherCodesGuardAndHold)
{
    std::unique_ptr<Process> a, b;
    Reply ra, rb;
    int interrupted = 0;
    Scenario s;
    s.arrange = [&] {
        boot();
        a = std::make_unique<Process>();
        b = std::make_unique<Process>();
        tb::os::send_signal(b->pid());
        return a->pid();
    };
    s.act = [&] { ra = call(*a, 0, buf_req(KS_REG, 0x11, kScratchDesc)); };
    s.action = [&] { rb = call(*b, 1, buf_req(KS_REG, 0x33, kScratchDesc)); };
    s.with_mutexes = true;
    s.check = [&](const tb::sched::Outcome &) {
        EXPECT_EQ(ra.result, 0);
        for (const ScratchWrite &w : writes)
            EXPECT_EQ(w.lock_holder, w.writer) << "a write of " << w.value << " without the lock";
        if (rb.result == -4) {
            ++interrupted;
            EXPECT_EQ(writes.size(), 1u);
        } else {
            EXPECT_EQ(rb.result, 0);
            EXPECT_EQ(writes.size(), 2u);
        }
        tb::os::clear_signal(b->pid());
        expect_lock_free_for_another(0x22);
    };
    s.cleanup = [&] {
        a.reset();
        b.reset();
        EXPECT_TRUE(stop());
    };
    EXPECT_GT(tb::harness::explore(s), 3u);
    EXPECT_GT(interrupted, 0);
}

// KS_TEST_LOCK_ON with a signal pending and the guard held: the request to
// hold answers -4 and holds nothing; the holder's release answers -4 and
// keeps its hold whole, and its next release ends it.
TEST_F(RegLockSignals, HoldAndReleaseRequestsMeetTheGuardHeld)
{
    boot();
    Process a, b;
    ASSERT_EQ(call(a, 1, scalar_req(KS_TEST_LOCK_ON, 1)).result, 0);
    MutexHolder guard(dev(0)->os.register_lock);
    guard.start();
    tb::os::send_signal(a.pid());
    tb::os::send_signal(b.pid());

    const Reply lock = call(b, 2, scalar_req(KS_TEST_LOCK_ON, 1));
    EXPECT_EQ(lock.result, -4);
    EXPECT_EQ(lock.bytes_returned, 0u);
    const Reply unlock = call(a, 1, scalar_req(KS_TEST_LOCK_ON, 0));
    EXPECT_EQ(unlock.result, -4);
    EXPECT_EQ(unlock.bytes_returned, 0u);
    const Reply reg = call(b, 0, buf_req(KS_REG, 5, kScratchDesc));
    EXPECT_EQ(reg.result, -4);
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(dev(0)->m_RegLockHolder, a.pid()) << "the hold stays whole";
    EXPECT_EQ(dev(0)->m_RegLockChannel, 1u);
    EXPECT_EQ(dev(1)->os.register_locker, a.pid());
    EXPECT_EQ(dev(2)->os.register_locker, 0);

    guard.let_go();
    EXPECT_EQ(call(a, 1, scalar_req(KS_TEST_LOCK_ON, 0)).result, 0) << "asked again";
    tb::os::clear_signal(a.pid());
    tb::os::clear_signal(b.pid());
    expect_lock_free_for_another(0x22);
}

// A close with a signal pending while the guard is held: the hold taken
// through the channel still ends, once the guard is free.
TEST_F(RegLockSignals, AHoldersCloseMeetsTheGuardHeld)
{
    boot();
    Process a, c;
    a.run([&] { ASSERT_EQ(kiv_private_open(dev(1)), 0); });
    ASSERT_EQ(call(a, 1, scalar_req(KS_TEST_LOCK_ON, 1)).result, 0);
    Reply waited;
    c.start([&] { waited = call(c, 0, buf_req(KS_REG, 3, kScratchDesc)); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(lock_wait(), 1));

    MutexHolder guard(dev(0)->os.register_lock);
    guard.start();
    tb::os::send_signal(a.pid());
    a.start([&] { EXPECT_EQ(kiv_private_release(dev(1)), 0); });
    // the close waits for the guard beside the waiting code
    EXPECT_TRUE(tb::os::wait_for_sleepers(lock_wait(), 2, 2000)) << "the close gave up on the guard";
    guard.let_go();
    tb::os::advance_ticks(1);
    a.join();
    tb::os::clear_signal(a.pid());
    // the waiting code may have the lock by now, never a
    const kiv_pid_t after = __atomic_load_n(&dev(0)->m_RegLockHolder, __ATOMIC_RELAXED);
    EXPECT_NE(after, a.pid()) << "the close left the hold";
    if (after == a.pid())
        tb::os::send_signal(c.pid()); // or it waits for ever
    c.join();
    EXPECT_EQ(waited.result, 0);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].lock_holder, c.pid());
    expect_lock_free_for_another(0x22);
}

// A brief hold that outlived its code (its release gave up on a guard that
// stayed busy) and a kept one, each taken through channel 1, at the closes
// of channel 1: the holder's own close ends a kept hold and keeps a brief
// one (its code may still run on another thread); the channel's last close
// ends the brief one; either way the process waiting for the lock goes on.
TEST_F(RegLockSignals, TheLastCloseEndsABriefOrKeptHold)
{
    struct Case {
        const char *name;
        bool brief;
    };
    const Case cases[] = {{"brief", true}, {"kept", false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        boot();
        Process a, heir, c;
        a.run([&] {
            ASSERT_EQ(kiv_private_open(dev(1)), 0);
            ASSERT_EQ(kiv_private_open(dev(1)), 0);
            if (k.brief)
                EXPECT_EQ(kiv_take_registers_briefly(dev(1), 0), 1);
            else
                EXPECT_EQ(kiv_lock_registers(dev(1)), 0);
        });
        ASSERT_EQ(dev(0)->m_RegLockHolder, a.pid());
        Reply waited;
        c.start([&] { waited = call(c, 0, buf_req(KS_REG, 3, kScratchDesc)); });
        ASSERT_TRUE(tb::os::wait_for_sleepers(lock_wait(), 1));

        a.run([&] { EXPECT_EQ(kiv_private_release(dev(1)), 0); });
        if (k.brief) {
            EXPECT_EQ(dev(0)->m_RegLockHolder, a.pid()) << "not the last close";
        }
        // a's process ended; its other file lives on in the heir, which closes it
        heir.run([&] { EXPECT_EQ(kiv_private_release(dev(1)), 0); });
        // the waiting code may have the lock by now, never a
        const kiv_pid_t after = __atomic_load_n(&dev(0)->m_RegLockHolder, __ATOMIC_RELAXED);
        EXPECT_NE(after, a.pid()) << "a's hold outlived the last close";
        if (after == a.pid())
            tb::os::send_signal(c.pid()); // or it waits for ever
        c.join();
        EXPECT_EQ(waited.result, 0);
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].lock_holder, c.pid());
        expect_lock_free_for_another(0x22);
        EXPECT_TRUE(stop());
        tb::reset_all();
    }
}

// A brief hold whose release finds the guard held for longer than the
// release waits (ten seconds of ticks) stays, says so, and ends at the last
// close of the channel it was taken through.
TEST_F(RegLockSignals, AReleaseThatOutwaitsItsBoundLeavesTheHoldToTheClose)
{
    boot();
    tb::os::set_hz(1); // ten rounds
    Process b;
    b.run([&] {
        ASSERT_EQ(kiv_private_open(dev(1)), 0);
        EXPECT_EQ(kiv_take_registers_briefly(dev(1), 0), 1);
    });
    MutexHolder guard(dev(0)->os.register_lock);
    guard.start();
    tb::os::send_signal(b.pid());
    tb::os::clear_log();
    std::atomic<bool> dropped{false};
    b.start([&] {
        kiv_drop_registers_briefly(dev(1));
        dropped = true;
    });
    // a tick for each round the release sleeps
    unsigned rounds = 0;
    while (rounds < 20) {
        std::string why;
        ASSERT_TRUE(tb::sched::settle(10000, &why)) << "the release never slept: " << why << " after " << rounds;
        if (dropped.load())
            break;
        ++rounds;
        tb::os::advance_ticks(1);
    }
    b.join();
    EXPECT_EQ(rounds, 10u);
    EXPECT_TRUE(tb::os::log_contains("release left to the close"));
    EXPECT_EQ(dev(0)->m_RegLockHolder, b.pid()) << "released without the guard";
    guard.let_go();
    tb::os::clear_signal(b.pid());
    b.run([&] { EXPECT_EQ(kiv_private_release(dev(1)), 0); });
    expect_lock_free_for_another(0x22);
}

// Module stop with a brief hold still on the lock and the guard free: the
// hold goes with the records, nothing is left held or allocated, and a
// restarted module's register code runs.
TEST_F(RegLockSignals, ModuleStopEndsABriefHold)
{
    boot();
    Process a;
    a.run([&] { EXPECT_EQ(kiv_take_registers_briefly(dev(1), 0), 1); });
    EXPECT_TRUE(stop());
    EXPECT_TRUE(tb::os::assert_no_locks_held());
    tb::reset_all();
    boot();
    expect_lock_free_for_another(0x22);
}

// Event registration against another process's registration, which holds
// the board's registration mutex at its points: with a signal pending, an
// add or delete that meets the mutex held answers -4 and changes nothing.
TEST_F(RegLockSignals, EventRegistrationMeetsTheMutexHeld)
{
    struct Case {
        const char *name;
        kiv_u32 code;
        int refs_if_done; // registrations after both calls when it ran
    };
    const Case cases[] = {{"add", KS_ADD_EVENT_FUNC, 3}, {"delete", KS_DEL_EVENT_FUNC, 1}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::unique_ptr<Process> a, b;
        Reply ra, rb;
        int interrupted = 0;
        Scenario s;
        s.arrange = [&] {
            boot();
            a = std::make_unique<Process>();
            b = std::make_unique<Process>();
            Process setup;
            EXPECT_EQ(call(setup, 0, scalar_req(KS_ADD_EVENT_FUNC, kAcquireEvent)).result, 0);
            tb::os::send_signal(b->pid());
            return a->pid();
        };
        s.act = [&] { ra = call(*a, 1, scalar_req(KS_ADD_EVENT_FUNC, kAcquireEvent)); };
        s.action = [&] { rb = call(*b, 2, scalar_req(k.code, kAcquireEvent)); };
        s.with_mutexes = true;
        s.check = [&](const tb::sched::Outcome &) {
            EXPECT_EQ(ra.result, 0);
            const kiv_u32 refs = dev(0)->m_EventRefs[kAcquireEvent];
            if (rb.result == -4) {
                ++interrupted;
                EXPECT_EQ(rb.bytes_returned, 0u);
                EXPECT_EQ(refs, 2u) << "changed by an interrupted registration";
            } else {
                EXPECT_EQ(rb.result, 0);
                EXPECT_EQ(refs, (kiv_u32)k.refs_if_done);
            }
            tb::os::clear_signal(b->pid());
            // the mutex is free again: another process registers at once
            Process other;
            EXPECT_EQ(call(other, 0, scalar_req(KS_ADD_EVENT_FUNC, kAcquireEvent)).result, 0);
            expect_lock_free_for_another(0x22);
        };
        s.cleanup = [&] {
            a.reset();
            b.reset();
            EXPECT_TRUE(stop());
        };
        EXPECT_GT(tb::harness::explore(s), 3u);
        EXPECT_GT(interrupted, 0) << "no replay met the mutex held";
    }
}
