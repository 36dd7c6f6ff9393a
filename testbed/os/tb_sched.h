// Deterministic interleavings and the states of the threads a test drives.
//
// Preemption points: the stand-in OS layer reports every exit of the board
// critical section and of a spin lock, and every OS-service call. A test
// arms a plan for one process (the subject): at the subject's n-th point
// the plan's action runs (deliver the board interrupt, raise an event, run
// a time-out, make another process's call) while the subject stands still,
// so each interleaving is replayed exactly. Points where the subject holds
// a spin lock or the critical section are not counted: nothing that shares
// state with it can run there. A subject about to sleep is a point too; the
// action runs there at the latest, and afterwards the plan's on_sleep
// stands for the world going on while it sleeps. A subject that would sleep
// with nothing left to wake it has lost a wake-up: the test fails at once,
// naming what it waited for, instead of hanging.
//
// Thread states: threads a test drives (the harness's process threads, the
// injected actions) are tracked as running, sleeping in a wait, blocked on
// a lock, or gone; settle() waits until none of them runs, which is how a
// test knows, without clocks, that a driven thread has got as far as it can.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kiv_lnx_kernel.h"

namespace tb::sched {

// ---- thread states ------------------------------------------------------------------------

// idle: a thread of the test's own waiting for its next job (a fuzz
// worker between calls); settled like a sleeper, but no wake-up of the
// testbed makes it run.
enum class State { running, sleeping, blocked, idle };

struct Rec;

// Tracks the calling thread until the scope ends (a thread that ended is
// settled).
class Tracked {
public:
    explicit Tracked(std::string name);
    ~Tracked();
    Tracked(const Tracked &) = delete;
    Tracked &operator=(const Tracked &) = delete;

    // For a thread that takes jobs: idle() from the thread itself when it
    // waits for the next one; busy() from the thread that hands it a job,
    // before the hand-over, so a settle() in between waits for the job.
    void idle();
    void busy();

private:
    Rec *rec_;
};

// Blocks until every other tracked thread sleeps, is blocked on a lock, is
// idle or has ended. False when that did not happen within timeout_ms (real
// time); then *why names the threads still running.
bool settle(unsigned timeout_ms = 10000, std::string *why = nullptr);
// fn(arg) runs on the calling thread each time that thread, tracked, is
// about to stop running (sleep or block), just before the stop is recorded:
// for a harness whose driving thread makes calls itself and hands the
// driving on when a call sleeps. It runs under the wait or lock object
// concerned and must not block. Per thread; null removes it.
void set_stop_hook(void (*fn)(void *), void *arg);
// One line per tracked thread: name, state and what it waits on.
std::string describe_threads();
// Tracked threads asleep on obj; one woken from it runs until it sleeps again.
int sleeping_on(const void *obj);

// ---- preemption points ----------------------------------------------------------------------

struct Plan {
    kiv_pid_t pid = 0; // the subject: the points of this process's threads
    unsigned at = 0;   // the action runs at this point (1: the first)
    // Runs on a thread of its own while the subject waits for it to end (or
    // to sleep or block, then the subject goes on).
    std::function<void()> action;
    // Runs each time the subject would sleep after the action ran; true when
    // it changed something that may end the sleep.
    std::function<bool()> on_sleep;
    // Also count points where the subject holds a mutex (an action that takes
    // that mutex then waits for the subject).
    bool with_mutexes = false;
    // The action stops where it pauses (an abort's sleep, a delay) holding no
    // lock nor the section, and goes on when the subject has passed its next
    // point (or sleeps, or release_action()): a holder that only pauses is
    // met in the middle of its hold.
    bool action_pauses = false;
};

struct Outcome {
    unsigned points = 0;      // points the subject passed
    unsigned injected_at = 0; // where the action ran; 0: it never ran
    bool forced = false;      // at a sleep, before the planned point
    std::string where;        // that point, described
    std::vector<std::string> trail; // every point passed, in order
};

void arm(Plan plan);
Outcome disarm();
bool armed();
// The action, paused or not, runs on to its end without stopping again
// (the subject's call has ended).
void release_action();

// ---- for the stand-in OS layer --------------------------------------------------------------

enum class Point { service, crit_exit, spin_exit };
void point(Point kind, const char *what);
void point(Point kind, const char *what, int tag);

enum class Sleep { not_subject, acted, stuck };
// The calling thread would sleep on obj: runs the action or on_sleep when
// it is the subject. Outside any lock.
Sleep before_sleep(const char *what, const void *obj);

// State changes, called under the lock or wait object they concern.
void set_state(State s, const void *on, bool interruptible = false);
// The sleepers on obj (all, or only the interruptible ones) are woken.
void wake_on(const void *obj, bool interruptible_only);
// Every sleeper re-checks (ticks moved, a signal).
void wake_all_sleepers();

} // namespace tb::sched
