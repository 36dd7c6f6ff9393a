// Waits on a 16-bit flag, as the kernel's wait_event macros do them: sleep
// while *flag == value, re-checking after every wake-up. Time is in virtual
// ticks that only tests advance; signals are per pid.
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <set>

#include "os/tb.h"
#include "os/tb_os.h"
#include "os/tb_os_internal.h"
#include "os/tb_sched.h"

struct kiv_os_wait {
    uint32_t magic;
    std::mutex m;
    // Separate queues: kiv_wake_up_interruptible wakes only interruptible
    // sleepers, exactly as wake_up_interruptible does.
    std::condition_variable interruptible;
    std::condition_variable uninterruptible;
    std::condition_variable observers; // sleepers or sleeps changed
    int sleepers = 0;                  // guarded by m
    unsigned long sleeps = 0;          // guarded by m
    // The open handles, linked through themselves: a module start opens
    // thousands, and a set's nodes cost more than the handles.
    kiv_os_wait *prev = nullptr; // guarded by handles_mu
    kiv_os_wait *next = nullptr; // guarded by handles_mu
};

namespace tb::os {

namespace {

constexpr uint32_t wait_magic = 0x57414954u; // "WAIT"
constexpr uint32_t dead_magic = 0xdeadbeefu;
constexpr int default_hz = 250;
constexpr unsigned default_hang_ms = 20000;
constexpr int err_intr = -4;
constexpr int err_timedout = -110;
// Rounds of the world going on while an interleaving's subject sleeps; each
// must change something, so the bound only ends a runaway model.
constexpr unsigned max_sleep_rounds = 100000;

std::atomic<long> tick_clock{0};
std::atomic<int> hz{default_hz};
std::atomic<unsigned> hang_ms{default_hang_ms};

// Lock order: handles_mu, then a handle's m, then signals_mu.
std::mutex handles_mu;
KivWaitHandle handles = nullptr; // the open ones; guarded by handles_mu

void link(KivWaitHandle h)
{
    h->prev = nullptr;
    h->next = handles;
    if (handles)
        handles->prev = h;
    handles = h;
}

void unlink(KivWaitHandle h)
{
    (h->prev ? h->prev->next : handles) = h->next;
    if (h->next)
        h->next->prev = h->prev;
    h->prev = h->next = nullptr;
}

std::mutex signals_mu;
std::set<kiv_pid_t> pending; // guarded by signals_mu

bool pending_for(kiv_pid_t pid)
{
    std::lock_guard<std::mutex> g(signals_mu);
    return pending.count(pid) != 0;
}

// Sleepers of all handles. A sleeper counts itself before it reads the
// clock and the signals, and a kick changes those before it reads this: a
// kick that finds nobody asleep cannot miss one.
std::atomic<int> all_sleepers{0};

// Wakes every sleeper of every handle so it re-checks ticks and signals.
void kick_all()
{
    if (all_sleepers.load() == 0)
        return;
    std::lock_guard<std::mutex> g(handles_mu);
    for (KivWaitHandle h = handles; h; h = h->next) {
        std::lock_guard<std::mutex> hg(h->m);
        if (h->sleepers == 0)
            continue; // nobody to re-check: the next sleeper reads the clock first
        tb::sched::wake_on(h, false);
        h->interruptible.notify_all();
        h->uninterruptible.notify_all();
    }
}

// A hung wait stays reported once: later waits of the test give up at once
// instead of each running into the limit again.
std::atomic<bool> hung{false};

void destroy_handle(void *p)
{
    auto *h = static_cast<KivWaitHandle>(p);
    h->magic = dead_magic;
    h->~kiv_os_wait();
}

bool handle_ok(KivWaitHandle h, const char *svc)
{
    if (!h) {
        tb::fail("%s on a null wait handle", svc);
        return false;
    }
    if (h->magic != wait_magic) {
        tb::fail("%s on %p, which is not an open wait handle", svc, static_cast<void *>(h));
        return false;
    }
    return true;
}

kiv_u16 load_flag(volatile kiv_u16 *flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE); }

// The flag still holds the value and the sleep has no other reason to end.
bool would_sleep(volatile kiv_u16 *flag, kiv_u16 value, bool interruptible, kiv_pid_t pid,
                 bool timed, long start, long limit)
{
    return load_flag(flag) == value && !(interruptible && pending_for(pid)) &&
           !(timed && tick_clock.load() - start >= limit);
}

int do_wait(const char *svc, KivWaitHandle h, volatile kiv_u16 *flag, kiv_u16 value,
            bool interruptible, bool timed, long limit)
{
    tb::sched::point(tb::sched::Point::service, svc);
    tb::might_sleep(svc);
    if (!handle_ok(h, svc))
        return err_timedout;
    if (!flag) {
        tb::fail("%s without a flag", svc);
        return err_timedout;
    }
    if (load_flag(flag) != value)
        return 0;
    if (timed && limit <= 0)
        return err_timedout;

    kiv_pid_t pid = detail::pid();
    long start = tick_clock.load();
    auto &queue = interruptible ? h->interruptible : h->uninterruptible;

    // An interleaving's subject sleeps only once nothing is left that could
    // wake it; it never does, so that is a lost wake-up.
    for (unsigned round = 0; would_sleep(flag, value, interruptible, pid, timed, start, limit);
         ++round) {
        tb::sched::Sleep s = round < max_sleep_rounds ? tb::sched::before_sleep(svc, h)
                                                      : tb::sched::Sleep::stuck;
        if (s == tb::sched::Sleep::not_subject)
            break;
        if (s == tb::sched::Sleep::stuck) {
            tb::fail("%s: lost wake-up: process %d would sleep on %p with the flag still %u and "
                     "nothing left to wake it",
                     svc, pid, static_cast<void *>(h), static_cast<unsigned>(value));
            return err_timedout;
        }
    }

    auto deadline = detail::hang_deadline();
    std::unique_lock<std::mutex> lk(h->m);
    ++h->sleepers;
    ++all_sleepers;
    h->observers.notify_all();
    int r;
    for (;;) {
        if (load_flag(flag) != value) {
            r = 0;
            break;
        }
        if (interruptible && pending_for(pid)) {
            r = err_intr;
            break;
        }
        if (timed && tick_clock.load() - start >= limit) {
            r = err_timedout;
            break;
        }
        if (hung.load()) {
            tb::fail("%s: gives up at once: an earlier wait of this test hung", svc);
            r = err_timedout;
            break;
        }
        ++h->sleeps;
        h->observers.notify_all();
        tb::sched::set_state(tb::sched::State::sleeping, h, interruptible);
        if (queue.wait_until(lk, deadline) == std::cv_status::timeout) {
            // A kernel sleeper looks at its flag only when woken: a changed
            // flag that no wake-up of its kind followed leaves it asleep.
            if (load_flag(flag) == value)
                tb::fail("%s: wait hung: process %d slept on %p with the flag still %u and no "
                         "wake-up within the hang limit",
                         svc, pid, static_cast<void *>(h), static_cast<unsigned>(value));
            else
                tb::fail("%s: lost wake-up: process %d slept on %p; its flag changed but no "
                         "wake-up reached it within the hang limit",
                         svc, pid, static_cast<void *>(h));
            hung.store(true);
            r = err_timedout;
            break;
        }
    }
    tb::sched::set_state(tb::sched::State::running, nullptr);
    --h->sleepers;
    --all_sleepers;
    h->observers.notify_all();
    return r;
}

void wake(KivWaitHandle h, const char *svc, bool all)
{
    tb::sched::point(tb::sched::Point::service, svc);
    if (!handle_ok(h, svc))
        return;
    std::lock_guard<std::mutex> g(h->m);
    if (h->sleepers == 0)
        return; // sleepers count themselves under m before they sleep
    tb::sched::wake_on(h, !all);
    h->interruptible.notify_all();
    if (all)
        h->uninterruptible.notify_all();
}

} // namespace

void advance_ticks(long n)
{
    tick_clock.fetch_add(n);
    kick_all();
}

long ticks() { return tick_clock.load(); }

void set_hz(int v) { hz.store(v); }

void set_hang_limit_ms(unsigned ms) { hang_ms.store(ms); }

void send_signal(kiv_pid_t pid)
{
    {
        std::lock_guard<std::mutex> g(signals_mu);
        pending.insert(pid);
    }
    kick_all();
    detail::kick_lock_waiters();
}

void clear_signal(kiv_pid_t pid)
{
    std::lock_guard<std::mutex> g(signals_mu);
    pending.erase(pid);
}

bool signal_pending(kiv_pid_t pid) { return pending_for(pid); }

int sleepers(KivWaitHandle h)
{
    if (!handle_ok(h, "sleepers"))
        return 0;
    std::lock_guard<std::mutex> g(h->m);
    return h->sleepers;
}

bool wait_for_sleepers(KivWaitHandle h, int n, unsigned timeout_ms)
{
    if (!handle_ok(h, "wait_for_sleepers"))
        return false;
    if (n <= 0) {
        // "At least none" holds at once: it would pass over a sleeper left behind.
        tb::fail("wait_for_sleepers(%p, %d) cannot fail; expect_no_sleepers checks that the "
                 "sleepers left",
                 static_cast<void *>(h), n);
        return false;
    }
    std::unique_lock<std::mutex> lk(h->m);
    return h->observers.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                                 [&] { return h->sleepers >= n; });
}

bool expect_no_sleepers(KivWaitHandle h, const char *what, unsigned timeout_ms)
{
    if (!handle_ok(h, "expect_no_sleepers"))
        return false;
    std::unique_lock<std::mutex> lk(h->m);
    // A woken sleeper counts until it runs: wait for it to leave.
    if (h->observers.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                              [&] { return h->sleepers == 0; }))
        return true;
    const int left = h->sleepers;
    lk.unlock();
    tb::fail("%s: %d thread(s) still asleep on %p after %u ms", what ? what : "expect_no_sleepers",
             left, static_cast<void *>(h), timeout_ms);
    return false;
}

bool expect_asleep(KivWaitHandle h, int n, const char *what, unsigned timeout_ms)
{
    if (!handle_ok(h, "expect_asleep"))
        return false;
    if (!what)
        what = "expect_asleep";
    std::unique_lock<std::mutex> lk(h->m);
    // A woken sleeper counts until it has run: wait until every one counted
    // is a driven thread asleep here again. Its state changes under m.
    if (!h->observers.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
            return h->sleepers == tb::sched::sleeping_on(h);
        })) {
        const int counted = h->sleepers;
        lk.unlock();
        tb::fail("%s: %d thread(s) counted on %p, %d of them asleep, after %u ms", what, counted,
                 static_cast<void *>(h), tb::sched::sleeping_on(h), timeout_ms);
        return false;
    }
    const int now = h->sleepers;
    lk.unlock();
    if (now == n)
        return true;
    tb::fail("%s: %d thread(s) asleep on %p, expected %d", what, now, static_cast<void *>(h), n);
    return false;
}

unsigned long sleep_count(KivWaitHandle h)
{
    if (!handle_ok(h, "sleep_count"))
        return 0;
    std::lock_guard<std::mutex> g(h->m);
    return h->sleeps;
}

bool wait_for_sleep_count(KivWaitHandle h, unsigned long n, unsigned timeout_ms)
{
    if (!handle_ok(h, "wait_for_sleep_count"))
        return false;
    std::unique_lock<std::mutex> lk(h->m);
    return h->observers.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                                 [&] { return h->sleeps >= n; });
}

namespace detail {

std::chrono::steady_clock::time_point hang_deadline()
{
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(hang_ms.load());
}

void reset_waits()
{
    {
        std::lock_guard<std::mutex> g(handles_mu);
        handles = nullptr; // their blocks go with the ledger's reset
    }
    {
        std::lock_guard<std::mutex> g(signals_mu);
        pending.clear();
    }
    tick_clock.store(0);
    hz.store(default_hz);
    hang_ms.store(default_hang_ms);
    hung.store(false);
}

} // namespace detail

} // namespace tb::os

using namespace tb::os;

extern "C" {

int kiv_open_wait_handle(KivWaitHandle *h)
{
    tb::sched::point(tb::sched::Point::service, "kiv_open_wait_handle");
    tb::might_sleep("kiv_open_wait_handle");
    if (!h) {
        tb::fail("kiv_open_wait_handle without a place for the handle");
        return -22;
    }
    *h = nullptr;
    void *p = detail::ledger_alloc(sizeof(kiv_os_wait), "wait_handle", destroy_handle);
    if (!p)
        return -12;
    auto *w = new (p) kiv_os_wait;
    w->magic = wait_magic;
    {
        std::lock_guard<std::mutex> g(handles_mu);
        link(w);
    }
    *h = w;
    return 0;
}

void kiv_close_wait_handle(KivWaitHandle *h)
{
    tb::sched::point(tb::sched::Point::service, "kiv_close_wait_handle");
    if (!h || !*h)
        return;
    KivWaitHandle w = *h;
    if (!handle_ok(w, "kiv_close_wait_handle"))
        return;
    {
        std::lock_guard<std::mutex> g(handles_mu);
        unlink(w);
    }
    int n;
    {
        std::lock_guard<std::mutex> g(w->m);
        n = w->sleepers;
    }
    if (n != 0) {
        // Freeing it would pull the queue from under the sleepers.
        tb::fail("kiv_close_wait_handle while %d thread(s) sleep on it", n);
        *h = nullptr;
        return;
    }
    destroy_handle(w);
    detail::ledger_free(w, sizeof(kiv_os_wait), "wait_handle");
    *h = nullptr;
}

int kiv_wait_event(KivWaitHandle h, volatile kiv_u16 *flag, kiv_u16 value)
{
    return do_wait("kiv_wait_event", h, flag, value, false, false, 0);
}

int kiv_wait_event_timeout(KivWaitHandle h, volatile kiv_u16 *flag, kiv_u16 value, long ticks)
{
    return do_wait("kiv_wait_event_timeout", h, flag, value, false, true, ticks);
}

int kiv_wait_event_interruptible(KivWaitHandle h, volatile kiv_u16 *flag, kiv_u16 value)
{
    return do_wait("kiv_wait_event_interruptible", h, flag, value, true, false, 0);
}

int kiv_wait_event_interruptible_timeout(KivWaitHandle h, volatile kiv_u16 *flag, kiv_u16 value,
                                         long ticks)
{
    return do_wait("kiv_wait_event_interruptible_timeout", h, flag, value, true, true, ticks);
}

void kiv_wake_up(KivWaitHandle h) { wake(h, "kiv_wake_up", true); }

void kiv_wake_up_interruptible(KivWaitHandle h)
{
    wake(h, "kiv_wake_up_interruptible", false);
}

int kiv_HZ(void)
{
    tb::sched::point(tb::sched::Point::service, "kiv_HZ");
    return hz.load();
}

} // extern "C"
