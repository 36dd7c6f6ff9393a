// Failure reporting, the event log, execution context and reset.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "os/tb.h"
#include "os/tb_os.h"
#include "os/tb_os_internal.h"

namespace tb {

namespace {

// Formats into a 256-byte stack buffer first and allocates only when the text is longer; for
// example, 300 characters give n = 300, the string is sized to 301 for vsnprintf's terminator,
// refilled, then trimmed back to 300.
std::string vformat(const char *fmt, va_list ap)
{
    va_list ap2;
    // The first vsnprintf consumes ap, so the second pass needs this untouched copy.
    va_copy(ap2, ap);
    char small[256];
    int n = vsnprintf(small, sizeof small, fmt, ap);
    std::string s;
    if (n < 0) {
        s = "(bad format)";
    } else if (static_cast<size_t>(n) < sizeof small) {
        s.assign(small, static_cast<size_t>(n));
    } else {
        s.resize(static_cast<size_t>(n) + 1);
        vsnprintf(s.data(), s.size(), fmt, ap2);
        s.resize(static_cast<size_t>(n));
    }
    va_end(ap2);
    return s;
}

std::mutex failures_mu;
std::vector<std::string> failures_list; // guarded by failures_mu

// A runaway loop must not exhaust memory through the event log.
constexpr size_t max_events = 1u << 20;
std::mutex events_mu;
std::vector<std::string> events_list; // guarded by events_mu
size_t events_dropped = 0;
std::atomic<bool> events_on{true};

thread_local bool tl_interrupt = false;

// Starts at 1, and each reset_all adds one, so a value read before a reset never equals one read
// after it.
std::atomic<uint64_t> epoch_n{1};

std::atomic<FailureHook> failure_hook{nullptr};
std::atomic<int> failures_expected{0};
std::atomic<bool> expected_until_reset{false};

std::mutex hooks_mu;
// The vector is built on first call, so on_reset works no matter when the caller's code runs.
std::vector<std::function<void()>> &hooks()
{
    static std::vector<std::function<void()>> h;
    return h;
}

} // namespace

// Every failure is printed and recorded; the hook is called only while no FailuresExpected scope
// is live and expect_failures_until_reset has not been called since the last reset.
void fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    fprintf(stderr, "TB FAIL: %s\n", s.c_str());
    {
        std::lock_guard<std::mutex> g(failures_mu);
        failures_list.push_back(s);
    }
    FailureHook hook = failure_hook.load();
    if (hook && failures_expected.load() == 0 && !expected_until_reset.load())
        hook(s);
}

void set_failure_hook(FailureHook hook) { failure_hook.store(hook); }

FailuresExpected::FailuresExpected() { failures_expected.fetch_add(1); }

FailuresExpected::~FailuresExpected() { failures_expected.fetch_sub(1); }

void expect_failures_until_reset() { expected_until_reset.store(true); }

namespace {
std::mutex context_mu;
std::string context_text; // guarded by context_mu
} // namespace

void set_failure_context(const std::string &what)
{
    std::lock_guard<std::mutex> g(context_mu);
    context_text = what;
}

std::string failure_context()
{
    std::lock_guard<std::mutex> g(context_mu);
    return context_text;
}

std::vector<std::string> take_failures()
{
    std::lock_guard<std::mutex> g(failures_mu);
    std::vector<std::string> out;
    out.swap(failures_list);
    return out;
}

size_t failure_count()
{
    std::lock_guard<std::mutex> g(failures_mu);
    return failures_list.size();
}

void event(const char *fmt, ...)
{
    if (!events_on.load(std::memory_order_relaxed))
        return;
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(events_mu);
    // Once a million events are stored, later ones are only counted in events_dropped until
    // clear_events empties the log.
    if (events_list.size() >= max_events) {
        ++events_dropped;
        return;
    }
    events_list.push_back(std::move(s));
}

std::vector<std::string> events()
{
    std::lock_guard<std::mutex> g(events_mu);
    return events_list;
}

void set_event_recording(bool on) { events_on.store(on, std::memory_order_relaxed); }

void clear_events()
{
    std::lock_guard<std::mutex> g(events_mu);
    events_list.clear();
    events_dropped = 0;
}

bool in_interrupt() { return tl_interrupt; }

void set_interrupt_context(bool on) { tl_interrupt = on; }

// Both checks run on their own, so a call made in interrupt context while holding an atomic lock
// reports two failures.
void might_sleep(const char *what)
{
    if (tl_interrupt)
        fail("%s may sleep: called in interrupt context", what);
    const char *held = nullptr;
    if (os::detail::holds_atomic_lock(&held))
        fail("%s may sleep: called while holding %s", what, held);
}

void on_reset(std::function<void()> hook)
{
    std::lock_guard<std::mutex> g(hooks_mu);
    hooks().push_back(std::move(hook));
}

void reset_all()
{
    // Hooks are copied under hooks_mu and run outside it, so a hook may itself call on_reset
    // without deadlocking; one added that way runs only from the next reset.
    std::vector<std::function<void()>> hs;
    {
        std::lock_guard<std::mutex> g(hooks_mu);
        hs = hooks();
    }
    for (auto &h : hs)
        h();
    // The epoch moves on after the hooks and before the OS layers reset, so hooks still see the
    // old epoch.
    epoch_n.fetch_add(1, std::memory_order_acq_rel);
    namespace d = os::detail;
    d::reset_locks();
    d::reset_waits();
    d::reset_time();
    d::reset_user();
    d::reset_memmap();
    d::reset_alloc();
    d::reset_log();
    clear_events();
    set_event_recording(true);
    // Failures still recorded are dropped here, not reported.
    take_failures();
    expected_until_reset.store(false);
    set_failure_context("");
    // tl_interrupt is per thread, so this clears only the flag of the thread calling reset_all.
    tl_interrupt = false;
}

namespace os::detail {
uint64_t epoch() { return epoch_n.load(std::memory_order_acquire); }
} // namespace os::detail

} // namespace tb
