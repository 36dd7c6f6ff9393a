// Preemption points, injected actions and thread states (see tb_sched.h).
#include "os/tb_sched.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "os/tb.h"
#include "os/tb_os.h"
#include "os/tb_os_internal.h"

namespace tb::sched {

struct Rec {
    std::string name;
    State state = State::running;
    const void *on = nullptr;
    bool interruptible = false;
};

namespace {

// ---- thread states --------------------------------------------------------------------------

// Innermost lock of the testbed: taken under wait-object and lock mutexes.
std::mutex reg_mu;
std::condition_variable reg_cv;
std::set<Rec *> recs; // guarded by reg_mu

thread_local Rec *tl_rec = nullptr;
thread_local void (*tl_stop_hook)(void *) = nullptr;
thread_local void *tl_stop_arg = nullptr;

const char *state_name(State s)
{
    switch (s) {
    case State::running: return "running";
    case State::sleeping: return "sleeping";
    case State::blocked: return "blocked";
    case State::idle: return "idle";
    }
    return "?";
}

// ---- the plan ---------------------------------------------------------------------------------

std::atomic<bool> g_armed{false};
std::mutex plan_mu;
Plan g_plan;       // guarded by plan_mu
Outcome g_outcome; // guarded by plan_mu
bool g_fired = false;

thread_local bool tl_in_action = false;

// The paused action (Plan::action_pauses): it waits on pause_cv until the
// subject lets it go on. Guarded by reg_mu.
const char kPauseObj = 0;
bool g_action_paused = false;
bool g_action_free = true; // runs on without pausing
Rec *g_action_rec = nullptr;

bool is_subject()
{
    if (!g_armed.load(std::memory_order_acquire) || tl_in_action)
        return false;
    std::lock_guard<std::mutex> g(plan_mu);
    return os::detail::pid() == g_plan.pid;
}

// Whether a point of the subject counts here: nothing that shares state
// with the subject can run while it holds a spin lock or the section.
bool eligible()
{
    const char *what = nullptr;
    if (os::detail::holds_atomic_lock(&what))
        return false;
    std::lock_guard<std::mutex> g(plan_mu);
    return g_plan.with_mutexes || os::held_lock_count() == 0;
}

// Runs fn on a thread of its own, tracked, and waits until it has ended or
// sleeps or blocks (then it finishes later, and the replay's end joins it).
std::vector<std::thread> g_helpers; // joined by disarm; guarded by plan_mu

// Gives whether fn has ended (null: no fn).
std::shared_ptr<std::atomic<bool>> run_helper(const std::function<void()> &fn, const char *name)
{
    if (!fn)
        return nullptr;
    auto done = std::make_shared<std::atomic<bool>>(false);
    Rec *rec = nullptr;
    // Once it has ended, the plan's end joins it.
    auto ready = std::make_shared<std::atomic<Rec *>>(nullptr);
    std::thread t([fn, done, ready, name] {
        tl_in_action = true;
        Tracked tracked(name);
        ready->store(tl_rec);
        fn();
        done->store(true);
        std::lock_guard<std::mutex> g(reg_mu);
        reg_cv.notify_all();
    });
    std::unique_lock<std::mutex> lk(reg_mu);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool ok = reg_cv.wait_until(lk, deadline, [&] {
        if (done->load())
            return true;
        rec = ready->load();
        return rec && recs.count(rec) && rec->state != State::running;
    });
    lk.unlock();
    if (!ok)
        tb::fail("injected action (%s) still runs after 20 s", name);
    if (done->load()) {
        t.join();
        return done;
    }
    std::lock_guard<std::mutex> g(plan_mu);
    g_helpers.push_back(std::move(t));
    return done;
}

// The subject lets a paused action go on and waits, as for the action's
// start, until it has stopped again (paused, asleep, blocked or ended).
void resume_action()
{
    std::unique_lock<std::mutex> lk(reg_mu);
    if (!g_action_paused)
        return;
    g_action_paused = false;
    if (g_action_rec && recs.count(g_action_rec))
        g_action_rec->state = State::running;
    reg_cv.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const bool ok = reg_cv.wait_until(lk, deadline, [] {
        return g_action_paused || !g_action_rec || !recs.count(g_action_rec) ||
               g_action_rec->state != State::running;
    });
    lk.unlock();
    if (!ok)
        tb::fail("paused action still runs after 20 s");
}

// The services where a kernel thread pauses without sleeping on anything
// (another CPU's caller runs on meanwhile).
bool pauses(const char *what)
{
    return std::strcmp(what, "kiv_abort_dma_sleep") == 0 || std::strcmp(what, "kiv_delay") == 0;
}

// At a point of the action: it stops until the subject lets it go on.
void pause_action()
{
    std::unique_lock<std::mutex> lk(reg_mu);
    if (g_action_free || !tl_rec)
        return;
    g_action_rec = tl_rec;
    g_action_paused = true;
    tl_rec->state = State::sleeping;
    tl_rec->on = &kPauseObj;
    reg_cv.notify_all();
    reg_cv.wait(lk, [] { return !g_action_paused; });
    tl_rec->state = State::running;
    tl_rec->on = nullptr;
}

void fire(const char *what, bool forced)
{
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> g(plan_mu);
        g_fired = true;
        g_outcome.injected_at = g_outcome.points;
        g_outcome.where = what;
        g_outcome.forced = forced;
        action = g_plan.action;
        std::lock_guard<std::mutex> r(reg_mu);
        g_action_free = !g_plan.action_pauses;
        g_action_paused = false;
        g_action_rec = nullptr;
    }
    run_helper(action, "injected action");
}

} // namespace

// ---- thread states --------------------------------------------------------------------------

Tracked::Tracked(std::string name) : rec_(new Rec)
{
    rec_->name = std::move(name);
    std::lock_guard<std::mutex> g(reg_mu);
    recs.insert(rec_);
    tl_rec = rec_;
}

Tracked::~Tracked()
{
    std::lock_guard<std::mutex> g(reg_mu);
    recs.erase(rec_);
    delete rec_;
    tl_rec = nullptr;
    reg_cv.notify_all();
}

void Tracked::idle()
{
    std::lock_guard<std::mutex> g(reg_mu);
    rec_->state = State::idle;
    rec_->on = nullptr;
    reg_cv.notify_all();
}

void Tracked::busy()
{
    std::lock_guard<std::mutex> g(reg_mu);
    rec_->state = State::running;
    rec_->on = nullptr;
}

void set_state(State s, const void *on, bool interruptible)
{
    if (!tl_rec)
        return;
    // Before the stop shows: a settle() that sees it sees the hook's work.
    if (s != State::running && tl_stop_hook)
        tl_stop_hook(tl_stop_arg);
    std::lock_guard<std::mutex> g(reg_mu);
    tl_rec->state = s;
    tl_rec->on = s == State::running ? nullptr : on;
    tl_rec->interruptible = interruptible;
    // Everyone on reg_cv waits for threads to stop running: a thread that
    // runs again cannot be what they wait for.
    if (s != State::running)
        reg_cv.notify_all();
}

void set_stop_hook(void (*fn)(void *), void *arg)
{
    tl_stop_hook = fn;
    tl_stop_arg = arg;
}

void wake_on(const void *obj, bool interruptible_only)
{
    std::lock_guard<std::mutex> g(reg_mu);
    for (Rec *r : recs) {
        if (r->state != State::running && r->on == obj &&
            (!interruptible_only || r->interruptible || r->state == State::blocked)) {
            r->state = State::running;
            r->on = nullptr;
        }
    }
}

void wake_all_sleepers()
{
    std::lock_guard<std::mutex> g(reg_mu);
    for (Rec *r : recs)
        if (r->state == State::sleeping)
            r->state = State::running;
}

int sleeping_on(const void *obj)
{
    std::lock_guard<std::mutex> g(reg_mu);
    int n = 0;
    for (Rec *r : recs)
        n += r->state == State::sleeping && r->on == obj;
    return n;
}

std::string describe_threads()
{
    std::lock_guard<std::mutex> g(reg_mu);
    std::string out;
    for (Rec *r : recs) {
        char buf[160];
        snprintf(buf, sizeof buf, "%s: %s%s%p\n", r->name.c_str(), state_name(r->state),
                 r->on ? " on " : "", r->on);
        out += buf;
    }
    return out;
}

bool settle(unsigned timeout_ms, std::string *why)
{
    std::unique_lock<std::mutex> lk(reg_mu);
    // The caller runs, and is not what it waits for.
    const bool ok = reg_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [] {
        for (Rec *r : recs)
            if (r->state == State::running && r != tl_rec)
                return false;
        return true;
    });
    if (!ok && why) {
        why->clear();
        for (Rec *r : recs)
            if (r->state == State::running && r != tl_rec)
                *why += r->name + " still runs; ";
    }
    return ok;
}

// ---- preemption points ----------------------------------------------------------------------

void arm(Plan plan)
{
    {
        std::lock_guard<std::mutex> g(plan_mu);
        g_plan = std::move(plan);
        g_outcome = Outcome{};
        g_fired = false;
    }
    g_armed.store(true, std::memory_order_release);
}

void release_action()
{
    {
        std::lock_guard<std::mutex> g(reg_mu);
        g_action_free = true;
    }
    resume_action();
}

Outcome disarm()
{
    release_action();
    g_armed.store(false, std::memory_order_release);
    std::vector<std::thread> helpers;
    {
        std::lock_guard<std::mutex> g(plan_mu);
        helpers.swap(g_helpers);
    }
    for (auto &t : helpers)
        t.join();
    std::lock_guard<std::mutex> g(plan_mu);
    g_plan = Plan{};
    return g_outcome;
}

bool armed() { return g_armed.load(std::memory_order_acquire); }

void point(Point kind, const char *what) { point(kind, what, -1); }

void point(Point kind, const char *what, int tag)
{
    if (tl_in_action && g_armed.load(std::memory_order_acquire)) {
        if (kind == Point::service && pauses(what) && eligible())
            pause_action();
        return;
    }
    if (!is_subject() || !eligible())
        return;
    // The subject has gone on: a paused action takes its next step.
    resume_action();
    char desc[128];
    switch (kind) {
    case Point::service:
        if (tag >= 0)
            snprintf(desc, sizeof desc, "calls %s (tag %d)", what, tag);
        else
            snprintf(desc, sizeof desc, "calls %s", what);
        break;
    case Point::crit_exit:
        snprintf(desc, sizeof desc, "leaves the board critical section (tag %d)", tag);
        break;
    case Point::spin_exit: snprintf(desc, sizeof desc, "leaves %s", what); break;
    }
    bool now;
    {
        std::lock_guard<std::mutex> g(plan_mu);
        ++g_outcome.points;
        g_outcome.trail.push_back(desc);
        now = !g_fired && g_outcome.points == g_plan.at;
    }
    if (now)
        fire(desc, false);
}

Sleep before_sleep(const char *what, const void *obj)
{
    if (!is_subject())
        return Sleep::not_subject;
    char desc[160];
    snprintf(desc, sizeof desc, "sleeps in %s on %p", what, obj);
    bool fired;
    bool forced;
    std::function<bool()> on_sleep;
    {
        std::lock_guard<std::mutex> g(plan_mu);
        ++g_outcome.points;
        g_outcome.trail.push_back(desc);
        fired = g_fired;
        forced = g_outcome.points < g_plan.at;
        on_sleep = g_plan.on_sleep;
    }
    if (!fired) {
        fire(desc, forced);
        return Sleep::acted;
    }
    // A paused action runs on while the subject sleeps.
    release_action();
    if (!on_sleep)
        return Sleep::stuck;
    auto changed = std::make_shared<std::atomic<bool>>(false);
    auto ended = run_helper([on_sleep, changed] { changed->store(on_sleep()); },
                            "the world while it sleeps");
    // The world's step stopped on a lock or a wait of another thread that
    // runs (the other side, the interrupt thread): it is still under way,
    // which is no lost wake-up. The subject stands still meanwhile, holding
    // nothing; a step that does not end within the bound counts as acting.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (ended && !ended->load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    if (ended && !ended->load())
        return Sleep::acted;
    return changed->load() ? Sleep::acted : Sleep::stuck;
}

} // namespace tb::sched
