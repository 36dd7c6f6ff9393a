// Systematic replay of a scenario over its subject's preemption points.
#include "harness/interleave.h"

#include <gtest/gtest.h>

#include "harness/harness.h"
#include "os/tb.h"

namespace tb::harness {

// Numbers the trail from 1 and marks the entry whose number equals injected_at with " * "; an
// injected_at of 0 marks none. With injected_at 3, only the third line reads "3 * ...".
std::string describe(const tb::sched::Outcome &o)
{
    std::string out;
    for (size_t i = 0; i < o.trail.size(); ++i) {
        out += std::to_string(i + 1) + (i + 1 == o.injected_at ? " * " : "   ");
        out += o.trail[i] + "\n";
    }
    return out;
}

unsigned explore(const Scenario &s)
{
    // Failures already recorded before the loop do not count; only those added by these replays
    // stop it.
    const size_t failed_before = current_test_failures();
    for (unsigned n = 1; n <= s.max_replays; ++n) {
        tb::sched::Plan plan;
        plan.pid = s.arrange();
        // The other side's action is injected at the subject's nth preemption point of this
        // replay.
        plan.at = n;
        plan.action = s.action;
        plan.on_sleep = s.on_sleep;
        plan.with_mutexes = s.with_mutexes;
        plan.action_pauses = s.action_pauses;
        tb::sched::arm(plan);
        s.act();
        const tb::sched::Outcome o = tb::sched::disarm();
        const bool injected = o.injected_at != 0;
        // The check runs only when the action actually ran in this replay.
        if (injected && s.check)
            s.check(o);
        if (s.cleanup)
            s.cleanup();
        const size_t tb_failed = tb::failure_count();
        // Both GoogleTest failures and testbed failures count. A failing replay returns before the
        // reset below.
        if (current_test_failures() != failed_before || tb_failed != 0) {
            ADD_FAILURE() << "interleaving " << n << " failed: the other side acted at point "
                          << o.injected_at << " of " << o.points << " (" << o.where << ")"
                          << (o.forced ? ", the first sleep" : "") << "\n"
                          << describe(o);
            return n;
        }
        tb::reset_all();
        // A replay that never reached point n has covered every point, and a forced action ran at
        // the first sleep, so later points add nothing.
        if (!injected || o.forced)
            return n;
    }
    // Reached only when every replay up to max_replays still injected its action.
    ADD_FAILURE() << "interleavings: more than " << s.max_replays << " points";
    return s.max_replays;
}

} // namespace tb::harness
