// Systematic interleavings: a scenario is replayed once per preemption
// point of its subject (the waiting or starting process), with the other
// side's action injected at that point (see os/tb_sched.h).
#pragma once

#include <functional>
#include <string>

#include "os/tb_sched.h"

namespace tb::harness {

struct Scenario {
    // Fresh state for one replay (core started, buffers mapped, ...); gives
    // the pid of the subject.
    std::function<kiv_pid_t()> arrange;
    // The subject's call, made as its process (Process::run).
    std::function<void()> act;
    // The other side, injected once per replay.
    std::function<void()> action;
    // The world going on while the subject sleeps after the action; true
    // when it changed something (see tb::sched::Plan).
    std::function<bool()> on_sleep;
    // After each replay in which the action ran, before cleanup.
    std::function<void(const tb::sched::Outcome &)> check;
    // Ends the replay: stops the core (which checks for leaks).
    std::function<void()> cleanup;
    bool with_mutexes = false;
    // The action stops where it pauses until the subject has gone on (see
    // tb::sched::Plan::action_pauses).
    bool action_pauses = false;
    unsigned max_replays = 1000;
};

// Replays with the action at point 1, 2, ... until a replay ends before
// its planned point (or the action had to run at a sleep). Stops at the
// first replay with a failure and names its point. The testbed is reset
// between replays, so every replay starts alike. Gives the replays run.
unsigned explore(const Scenario &s);

// The points of the last replay of the calling test, one per line (for a
// failure message).
std::string describe(const tb::sched::Outcome &o);

} // namespace tb::harness
