// Sweeps a cause over every register access of a window.
//
// A scenario is one run of a path with a cause put at one access of it:
// set the core and the boards up afresh, arm the causes with
// board::raise_at(..., n) right before the window (an interrupt, a ring
// start, an event registration), run the window, then check that each
// raised cause had its one effect (one event, one completion, one wake-up,
// every byte right). sweep() runs the scenario for n = 1, 2, ... until n
// has passed the window's last access by one: the last run raises its
// causes after the window (the scenario calls board::raise_armed_now at
// the window's end, so every run raises each cause exactly once).
//
// The scenario answers the accesses its window made (board::access_count
// after less before). sweep() stops at the first run that failed, with the
// access named in the failure, so one fault reads as one failure rather
// than one per access. A testbed failure inside a run names the sweep and
// the access (tb::set_failure_context) as the test program ends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tb::harness {

struct SweepResult {
    uint64_t runs = 0;   // scenarios run
    uint64_t window = 0; // accesses in the window (of the last run)
    bool failed = false; // stopped at a failing run
    uint64_t failed_at = 0;
};

// `name` goes into every failure's trace. max_runs bounds a window that
// keeps growing with n (tb::fail past it).
SweepResult sweep(const std::string &name, const std::function<uint64_t(uint64_t n)> &scenario,
                  uint64_t max_runs = 2000);

} // namespace tb::harness
