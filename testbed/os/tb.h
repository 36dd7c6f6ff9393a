// The testbed's shared spine: failure reporting, the ordered event log and
// the execution-context checks. Every stand-in (OS services, boards,
// harness) reports through here; a test fails at teardown when anything
// was reported.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tb {

// A check fired (lock inversion, sleep in atomic context, bad free, ...).
// Recorded, printed, and turned into a test failure by the harness.
void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::vector<std::string> take_failures();
// Lets a self-test assert that a check fires without failing itself.
size_t failure_count();

// What happens at a failure besides the record: the test programs' main
// installs a hook that reports it as the running test's and ends the
// program at once, so a test ends at the testbed's first named failure
// instead of waiting out a hang limit (a lock left held, a wait nothing
// wakes). Without a hook (fuzz, bench) failures are only recorded.
using FailureHook = void (*)(const std::string &failure);
void set_failure_hook(FailureHook hook);

// A test of the testbed that plants failures and takes them itself holds
// one of these while it does (any thread's failures count): they are only
// recorded, as without a hook.
class FailuresExpected {
public:
    FailuresExpected();
    ~FailuresExpected();
    FailuresExpected(const FailuresExpected &) = delete;
    FailuresExpected &operator=(const FailuresExpected &) = delete;
};
// The same until the next reset: for a test that plants failures all along.
void expect_failures_until_reset();
// What the test is doing, for the first-failure report ("sweep X: cause at
// access 7"); cleared at reset.
void set_failure_context(const std::string &what);
std::string failure_context();

// Ordered log of what the OS layer and the boards were asked to do
// ("alloc devices[i] 12345", "free_irq 11", "unmap 0 ..."), for order checks.
void event(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::vector<std::string> events();
void clear_events();
// Off: event() records nothing (a fuzz run never reads the log, and
// formatting it costs more than the work it logs). On again at reset.
void set_event_recording(bool on);

// Execution context of the calling thread.
bool in_interrupt();
void set_interrupt_context(bool on);

// Called at the top of every service that may sleep: fails when a spin
// lock or the board critical section is held, or in interrupt context.
void might_sleep(const char *what);

// Reset every testbed ledger (allocations, locks, failures, events,
// user spaces, time) between tests.
void reset_all();

} // namespace tb
