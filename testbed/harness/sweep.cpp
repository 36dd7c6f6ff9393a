// Sweeps a cause over every register access of a window (see sweep.h).
#include "harness/sweep.h"

#include <gtest/gtest.h>

#include "harness/harness.h"
#include "os/tb.h"

namespace tb::harness {

SweepResult sweep(const std::string &name, const std::function<uint64_t(uint64_t n)> &scenario,
                  uint64_t max_runs)
{
    SweepResult r;
    // Failures from before the sweep are ignored; only ones this sweep adds stop it.
    const size_t failed_before = current_test_failures();
    for (uint64_t n = 1;; ++n) {
        // The window kept reaching past n, so the loop would never end.
        if (n > max_runs) {
            tb::fail("sweep %s: window still growing after %llu runs", name.c_str(),
                     static_cast<unsigned long long>(max_runs));
            r.failed = true;
            return r;
        }
        {
            const std::string at = name + ": cause at access " + std::to_string(n);
            SCOPED_TRACE(at);
            // Set around the run only, so a first failure inside it names this access; it is
            // cleared afterwards.
            tb::set_failure_context("sweep " + at);
            r.window = scenario(n);
            tb::set_failure_context("");
        }
        ++r.runs;
        if (current_test_failures() != failed_before || tb::failure_count() != 0) {
            r.failed = true;
            r.failed_at = n;
            ADD_FAILURE() << "sweep " << name << " stopped at access " << n << " of "
                          << r.window;
            return r;
        }
        // Once n is past the window, that run raised its causes after the last access. For a
        // window of 5 accesses, runs 1 to 6 are made, and the sixth is the last.
        if (n > r.window)
            return r;
    }
}

} // namespace tb::harness
