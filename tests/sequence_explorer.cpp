// Sequences of calls and board events, held to a model of one channel
// (`make sequences`). A program P owns the ring of the channel under test;
// another process Q makes the calls an operator's tool would. Each step is
// a control code of P's, a transfer, a close and reopen, or a board event;
// after every step:
// - the answer is the model's (sequence_model.h), and a refused call
//   changed nothing the program can read (KG_BUFDONE, KG_TODO);
// - the engine was handed a buffer only while the model's ring loads: a
//   stopped, idle or finishing ring takes nothing until its owner restarts it;
// - every buffer counted done holds the board's bytes, whole, in the slot
//   the count names (input: the board's pattern of a buffer later than the
//   last one; output: the bytes the engine took, the slot's);
// - a time-out counts done only a buffer the engine held (or, with nothing
//   queued, the count the time-out handling always raises);
// - no testbed report;
// and at the end of every sequence, progress: queued work on a running ring
// completes when the board plays and a KS_WAITBUF for it ends with its
// count; a stopped ring stays stopped until KS_RESUME, which then finishes
// what is left; at module stop the ledger is empty.
//
// Runs: every sequence of up to $KIV_SEQ_DEPTH steps (default 3) from every
// start state on every board and channel, sharded by $KIV_SEQ_SHARD ("k/n"),
// and random sequences of hundreds of steps drawn and shrunk by RapidCheck:
// $KIV_SEQ_SEEDS seeds (comma-separated; default a fixed list and one drawn
// from the clock, printed), $KIV_SEQ_RANDOM runs per seed. $KIV_SEQ_FILTER
// narrows to sequences whose name contains every comma-separated part;
// $KIV_SEQ_RUN runs the one sequence it names as a failure prints it
// ($KIV_SEQ_TRACE prints the model and the counters after each step);
// $KIV_SEQ_SAMPLE runs every one-step sequence and that many longer ones
// drawn with $KIV_SEQ_SEED (printed). A board's second channel, but for
// brel's, runs to $KIV_SEQ_SIBLING_DEPTH (default 2): the same channel code.
#include <gtest/gtest.h>

#include "explored_boards.h"
#include <rapidcheck.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/board_catalogue.h"
#include "base/kiv_internal.h"
#include "board/camera.h"
#include "board/family_blocks.h"
#include "board/sg_engine.h"
#include "dma/kiv_dma.h"
#include "harness/harness.h"
#include "ioctl_requests.h"
#include "os/tb.h"
#include "os/tb_os.h"
#include "os/tb_sched.h"
#include "replay_calls.h"
#include "ring_user.h"
#include "sequence_model.h"

using tb::harness::CoreTest;
using tb::harness::Process;
using tb::harness::Reply;
using tb::harness::Request;
using seqmodel::Ring;

namespace {

// ---- boards: one of every family, as the pair explorer takes them ------------------------------

using explored::BoardKind;
using explored::boards;

// A board and the channel under test.
struct Target {
    const BoardKind *board;
    int chan;
    std::string name() const { return std::string(board->name) + "/ch" + std::to_string(chan); }
};

std::vector<Target> targets()
{
    std::vector<Target> v;
    for (const BoardKind &b : boards())
        for (int c = 0; c < std::min(b.channels, 2); ++c)
            v.push_back({&b, c});
    return v;
}

constexpr kiv_u32 kRemoteMode = 2u << 24;
constexpr uint32_t kBytes = 4096;
constexpr int kSlots = 4; // ring slots 0-2 and one for transfers

// ---- start states -------------------------------------------------------------------------------

struct Start {
    const char *name;
    int n;
    bool write;
    int started; // KS_STARTBUF with this after mapping (0: none)
    bool aborted; // then 500 bytes moved and KS_STOPBUF 0
    bool mapped;
};
const Start kStarts[] = {
    {"fresh", 2, false, 0, false, false},
    {"input ring of 2", 2, false, 0, false, true},
    {"input ring of 3", 3, false, 0, false, true},
    {"output ring of 2", 2, true, 0, false, true},
    {"input ring of 2 running", 2, false, 2, false, true},
    {"output ring of 2 running", 2, true, 2, false, true},
    {"input ring of 3 stopped with work left", 3, false, 3, true, true},
    {"output ring of 2 stopped with work left", 2, true, 2, true, true},
};
constexpr int kNumStarts = (int)(sizeof kStarts / sizeof kStarts[0]);

// ---- the world of one sequence ---------------------------------------------------------------------

struct World;
using StepFn = void (*)(World &);

struct Step {
    const char *name;
    StepFn fn;
    bool board; // a board event, not a call
    bool two_channels = false; // only on boards with a second channel
};

struct World {
    CoreTest *core = nullptr;
    Target t{};
    Kiv_Dev *d = nullptr, *other = nullptr;
    tb::board::sg::Engine *eng = nullptr, *eng_other = nullptr;
    std::unique_ptr<Process> p, q;
    std::optional<Process::Here> as_p; // P's calls run on the test's thread
    uint8_t *slot[kSlots] = {};
    void *q_buf = nullptr; // Q's buffer for the other channel's write
    std::vector<uint8_t> returned; // the memory of P's last one-buffer call as it returned
    seqmodel::Channel m;
    unsigned loads_seen = 0;
    unsigned ended_seen = 0; // output bytes the engine took up to the last completion
    uint32_t last_seq = 0; // input pattern buffer of the last completion (+1; 0 none)
    bool open = true;
    std::string fail;
    std::vector<std::string> trail;

    void bad(const std::string &why)
    {
        if (fail.empty())
            fail = why;
    }
    tb::board::Board &board() { return core_board(); }
    std::function<tb::board::Board &()> core_board;
};

// ---- calls as P (or Q) makes them -----------------------------------------------------------------

Reply ctl_as(Process &pr, Kiv_Dev *d, const Request &r)
{
    return tb::harness::ioctl(pr, d, r);
}
int code(World &w, uint32_t c, uint32_t v) { return ctl_as(*w.p, w.d, scalar_req(c, v)).result; }
uint32_t answer(World &w, uint32_t c)
{
    const Reply r = ctl_as(*w.p, w.d, scalar_req(c, 0));
    return r.result < 0 ? 0xFFFFFFFFu : r.as<uint32_t>();
}
int map_slot(World &w, int k)
{
    Request r;
    r.code = KS_BUF;
    r.in = ringtest::buf_args_bytes(reinterpret_cast<uintptr_t>(w.slot[k]), (uint32_t)k, kBytes,
                                    w.m.write ? 1 : 0);
    r.out_size = sizeof(buf_args);
    return ctl_as(*w.p, w.d, r).result;
}

void expect_answer(World &w, const char *what, long got, long want)
{
    if (got != want)
        w.bad(std::string(what) + " answered " + std::to_string(got) + ", the model " +
              std::to_string(want) + " (KG_BUFDONE " + std::to_string(answer(w, KG_BUFDONE)) +
              ", KG_TODO " + std::to_string(answer(w, KG_TODO)) + "; model " + w.m.show() + ")");
}

// ---- the board --------------------------------------------------------------------------------

// Bytes the output slot k holds (distinct per slot).
std::vector<uint8_t> out_bytes(int k)
{
    std::vector<uint8_t> v(kBytes);
    for (size_t i = 0; i < kBytes; ++i)
        v[i] = (uint8_t)(i * 11 + k * 53 + 1);
    return v;
}

// A buffer counted done (count `c`, slot c mod n) holds the board's bytes.
void check_completed(World &w, uint32_t c)
{
    const int k = (int)(c % (uint32_t)w.m.n);
    if (k >= seqmodel::kMaxRing)
        return;
    if (w.m.mode & 3) {
        // Driver pages: the program's memory is not where the engine works.
        if (w.m.write)
            w.ended_seen = (unsigned)w.eng->output_bytes().size();
        else
            w.last_seq = w.eng->snapshot().seq;
        return;
    }
    const std::vector<uint8_t> got = w.p->read(w.slot[k], kBytes);
    if (w.m.write) {
        // The engine took at least a buffer's bytes since the last one
        // counted, and the last of them are the slot's.
        const std::vector<uint8_t> out = w.eng->output_bytes();
        if (out.size() < (size_t)w.ended_seen + kBytes) {
            w.bad("buffer " + std::to_string(c) + " (slot " + std::to_string(k) +
                  ") counted done, the engine took " + std::to_string(out.size() - w.ended_seen) +
                  " bytes since the last one");
            return;
        }
        w.ended_seen = (unsigned)out.size();
        if (!std::equal(out.end() - kBytes, out.end(), out_bytes(k).begin()))
            w.bad("buffer " + std::to_string(c) + " counted done: the engine's last " +
                  std::to_string(kBytes) + " bytes out are not slot " + std::to_string(k) + "'s");
        return;
    }
    const uint32_t upto = w.eng->snapshot().seq;
    for (uint32_t s = w.last_seq; s <= upto; ++s)
        if (tb::board::sg::pattern_mismatch(got.data(), got.size(), w.t.chan, s, 0) < 0) {
            w.last_seq = s + 1;
            return;
        }
    w.bad("buffer " + std::to_string(c) + " counted done, slot " + std::to_string(k) +
          " does not hold a whole buffer of the board's bytes later than the last one");
}

// What the engine was handed since the last look: allowed only while the
// model's ring loads, and never more than is queued.
void observe_loads(World &w)
{
    const unsigned loads = w.eng->snapshot().loads;
    if (loads == w.loads_seen)
        return;
    const unsigned fresh = loads - w.loads_seen;
    w.loads_seen = loads;
    for (unsigned i = 0; i < fresh; ++i) {
        if (!w.m.loads()) {
            w.bad(std::string("the engine was handed a buffer while the ring is ") +
                  seqmodel::ring_name(w.m.ring) + " (" + w.m.show() + ")");
            return;
        }
        ++w.m.held;
        w.m.ran = true;
        if (w.m.ring == Ring::stopped && w.m.starved) {
            w.m.ring = Ring::running;
            w.m.starved = false;
        }
    }
}

// Counters a program reads: KG_BUFDONE and KG_TODO.
void check_counts(World &w)
{
    const uint32_t done = answer(w, KG_BUFDONE);
    const uint32_t todo = answer(w, KG_TODO);
    if (done != w.m.done)
        w.bad("KG_BUFDONE " + std::to_string(done) + ", the model " + std::to_string(w.m.done));
    const uint32_t want_todo = w.m.ring == Ring::freerun ? 0 : w.m.todo;
    if (todo != want_todo)
        w.bad("KG_TODO " + std::to_string(todo) + ", the model " + std::to_string(want_todo));
    // Before the engine moved anything of the buffer, what the count reads
    // depends on where the engine's registers stand.
    if (w.m.held > 0 && w.m.moved > 0 && w.m.ring != Ring::freerun) {
        const uint32_t bytes = answer(w, KG_BYTECOUNT);
        if (bytes != w.m.moved)
            w.bad("KG_BYTECOUNT " + std::to_string(bytes) + ", the model " +
                  std::to_string(w.m.moved));
    }
}

// Nothing writes the memory of a one-buffer call after it returned.
void check_returned(World &w)
{
    if (w.returned.empty() || !w.fail.empty())
        return;
    if (w.p->read(w.slot[3], kBytes) != w.returned)
        w.bad("the memory of a read that had returned was written afterwards");
}

// Delivers the board's interrupts while its line is up.
void deliver(World &w)
{
    for (int i = 0; i < 32 && w.board().interrupt_if_asserted() > 0; ++i) {
    }
}

// The engine of the channel runs to its next interrupt and it is
// delivered; on brel the count follows an idle engine. True when any
// buffer ended.
// 1: a buffer ended (main done or brel's count), 0: something moved, -1 nothing.
int play_one(World &w)
{
    auto *cb = tb::board::fam::CommandBlock::of(w.board());
    const unsigned ended = w.eng->snapshot().buffers_ended;
    // The count the board raises is the transfer's it was given: not this
    // channel's once the other channel's engine holds a list. A completion
    // may have given the board to a read or write of the other channel,
    // whose thread loads its list as it runs: it has, or sleeps without,
    // before the engine is asked.
    auto other_idle = [&] {
        tb::sched::settle(10000);
        return !w.eng_other || w.eng_other->idle();
    };
    bool any = false;
    for (int round = 0; round < 8; ++round) {
        const size_t moved = w.eng->run_until_interrupt();
        const bool line = w.board().line();
        deliver(w);
        any = any || moved > 0 || line;
        if (w.eng->snapshot().buffers_ended != ended) {
            // brel: the board counts once the engine is idle.
            if (cb && w.eng->idle() && other_idle() && !w.board().line() &&
                (cb->command() & tb::board::fam::kCountEnable) && cb->raise_count())
                deliver(w);
            return 1;
        }
        if (moved == 0 && !line)
            break;
    }
    // brel: an output's buffer ends by the board's count once the engine
    // has moved it.
    if (cb && any && w.eng->idle() && other_idle() && !w.board().line() &&
        (cb->command() & tb::board::fam::kCountEnable) && cb->raise_count()) {
        deliver(w);
        return 1;
    }
    return any ? 0 : -1;
}

// A board step in which at most one held buffer ends. The model: the buffer
// the engine works on completes when it held one.
void end_buffer(World &w)
{
    const bool had = play_one(w) == 1;
    observe_loads(w);
    if (had && w.m.held == 0)
        w.bad("the engine ended a buffer it was never handed");
    const uint32_t done = answer(w, KG_BUFDONE);
    const uint32_t want = had ? w.m.done + 1 : w.m.done;
    if (done != want) {
        w.bad("the board ended a buffer: KG_BUFDONE " + std::to_string(done) + ", the model " +
              std::to_string(want));
        w.m.done = done;
        return;
    }
    if (had) {
        check_completed(w, w.m.done);
        w.m.done += 1;
        w.m.held -= 1;
        w.m.moved = 0;
        if ((w.m.ring == Ring::finishing && w.m.held == 0) ||
            (w.m.ring == Ring::running && w.m.done >= w.m.todo)) {
            w.m.ring = Ring::idle;
            w.m.ran = false;
        }
        // The next buffer is not mapped: the ring waits for it.
        if (w.m.ring == Ring::running && w.m.held == 0 && !w.m.next_mapped()) {
            w.m.ring = Ring::stopped;
            w.m.starved = true;
        }
    }
}

// ---- steps ---------------------------------------------------------------------------------------

// A restart by the owner: the ring runs when anything is left. A ring that
// ran (a free run too) and waits for its next buffer runs still: a start
// adds to it and it goes on waiting.
void restart(World &w)
{
    w.m.ring = w.m.todo > w.m.done ? Ring::running : Ring::idle;
    w.m.starved = false;
    // The next buffer to load is not mapped: the ring waits for it.
    if (w.m.ring == Ring::running && w.m.held == 0 && !w.m.next_mapped()) {
        w.m.ring = Ring::stopped;
        w.m.starved = true;
    }
}

// The owner's abort: the engine drops what it holds, nothing loads. The
// buffer it cut off runs again from its start at the restart.
void abort_ring(World &w)
{
    // A free run's end: what it handed the engine runs again.
    if (w.m.ring == Ring::freerun)
        w.m.todo = w.m.done + w.m.held;
    w.m.held = 0;
    w.m.moved = 0;
    w.m.ring = Ring::stopped;
    w.m.starved = w.m.ran = false;
}

// A ring the engine may still work on is not set afresh or remapped under
// it: KS_NUMBUFS, KS_SETBUF and KS_BUF are refused then. A ring that ran
// and waits for its next buffer to be mapped still runs.
bool busy(const World &w)
{
    return w.m.ring == Ring::freerun || w.m.held > 0 || w.m.live();
}
void numbufs(World &w, int n)
{
    const int want = busy(w) ? seqmodel::kInval : 0;
    const std::string what = "KS_NUMBUFS " + std::to_string(n);
    expect_answer(w, what.c_str(), code(w, KS_NUMBUFS, (uint32_t)n), want);
    if (want != 0)
        return;
    w.m.n = n;
    w.m.reset();
}
void s_numbufs2(World &w) { numbufs(w, 2); }
void s_numbufs3(World &w) { numbufs(w, 3); }
void map_k(World &w, int k)
{
    const int r = map_slot(w, k);
    const std::string what = "KS_BUF " + std::to_string(k);
    const int want = w.m.in_reach(k) ? seqmodel::kInval : 0;
    expect_answer(w, what.c_str(), r, want);
    if (r == 0) {
        w.m.mapped[k] = true;
        w.m.driver[k] = (w.m.mode & 3) != 0;
        w.m.owned = true;
    }
}
void s_map0(World &w) { map_k(w, 0); }
void s_map1(World &w) { map_k(w, 1); }
void s_map2(World &w) { map_k(w, 2); }

void start_n(World &w, uint32_t n)
{
    const std::string what = "KS_STARTBUF " + std::to_string(n);
    expect_answer(w, what.c_str(), code(w, KS_STARTBUF, n), 0);
    if (n == 0) {
        w.m.todo = 0;
        w.m.ring = Ring::freerun;
        return;
    }
    // A free run's count starts from its done buffers; those it already
    // handed the engine complete whatever the count. A time-out with
    // nothing queued leaves done one past the queue end: the count goes on
    // from done then.
    if (w.m.ring == Ring::freerun)
        w.m.todo = w.m.done + std::max<uint32_t>(n, w.m.held);
    else
        w.m.todo = std::max(w.m.todo, w.m.done) + n;
    restart(w);
}
void s_start1(World &w) { start_n(w, 1); }
void s_start2(World &w) { start_n(w, 2); }
void s_start0(World &w) { start_n(w, 0); }

void s_stop0(World &w)
{
    expect_answer(w, "KS_STOPBUF 0", code(w, KS_STOPBUF, 0), 0);
    abort_ring(w);
}
void s_stop1(World &w)
{
    expect_answer(w, "KS_STOPBUF 1", code(w, KS_STOPBUF, 1), 0);
    w.m.todo = w.m.done + w.m.held;
    w.m.ring = w.m.held > 0 ? Ring::finishing : Ring::idle;
    // Nothing in the engine: idle, as after its last completion.
    if (w.m.held == 0)
        w.m.ran = false;
}
void s_resume(World &w)
{
    expect_answer(w, "KS_RESUME", code(w, KS_RESUME, 0), 0);
    if (w.m.ring == Ring::stopped)
        restart(w);
}
void s_setbuf0(World &w)
{
    const int want = busy(w) ? seqmodel::kInval : 0;
    expect_answer(w, "KS_SETBUF 0", code(w, KS_SETBUF, 0), want);
    if (want == 0)
        w.m.reset(0);
}

// KS_WAITBUF for the model's to-do count while the board plays; the model
// says whether it ends.
void s_waitbuf(World &w)
{
    const bool ends = (w.m.ring == Ring::running || w.m.ring == Ring::finishing) && w.m.left() > 0 &&
                      w.m.left_mapped();
    const uint32_t target = ends ? w.m.todo : w.m.done;
    if (!ends) {
        expect_answer(w, "KS_WAITBUF (reached)", code(w, KS_WAITBUF, target), 0);
        return;
    }
    std::atomic<bool> fin{false};
    int r = 1;
    w.p->start([&] {
        // Every wake-up ends a wait: a program waits again until its count is done.
        for (int i = 0; i < 2 * (int)w.m.left() + 8; ++i) {
            r = replay::scalar_code(*w.p, w.d, KS_WAITBUF, target);
            kiv_u32 done = 0;
            (void)replay::scalar_code(*w.p, w.d, KG_BUFDONE, 0, &done);
            if (r != 0 || done >= target)
                break;
        }
        fin = true;
    });
    for (int round = 0; round < 16 && !fin && w.fail.empty(); ++round) {
        tb::sched::settle(10000);
        if (fin)
            break;
        observe_loads(w);
        end_buffer(w);
    }
    tb::sched::settle(10000);
    if (!fin) {
        w.bad("KS_WAITBUF " + std::to_string(target) + " sleeps on with " + w.m.show());
        tb::os::send_signal(w.p->pid());
    }
    w.p->join();
    tb::os::clear_signal(w.p->pid());
    if (fin)
        expect_answer(w, "KS_WAITBUF", r, 0);
}

// A buffer released: a persistent driver buffer keeps its pages and list
// (only the program's address is forgotten) and stays loadable.
void unmap(World &w, int k)
{
    if (!(w.m.driver[k] && (w.m.mode & 4) && (w.m.mode & 3)))
        w.m.mapped[k] = false;
}

void s_clear(World &w)
{
    expect_answer(w, "KS_CLEAR_DMAID", code(w, KS_CLEAR_DMAID, 0), 0);
    for (int k = 0; k < seqmodel::kMaxRing; ++k)
        unmap(w, k);
    w.m.owned = false;
    w.m.reset();
}

// Q, not the owner, stops the ring while P waits for it: refused, and P's
// wait ends.
void s_q_stop(World &w)
{
    const bool waits = (w.m.ring == Ring::running || w.m.ring == Ring::finishing) && w.m.left() > 0;
    std::atomic<bool> fin{false};
    int r = 1;
    if (waits) {
        const uint32_t target = w.m.todo;
        w.p->start([&] {
            r = replay::scalar_code(*w.p, w.d, KS_WAITBUF, target);
            fin = true;
        });
        tb::sched::settle(10000);
        if (fin) {
            w.bad("P's KS_WAITBUF ended before the stop, with " + w.m.show());
        }
    }
    const int rq = ctl_as(*w.q, w.d, scalar_req(KS_STOPBUF, 0)).result;
    expect_answer(w, "Q's KS_STOPBUF 0", rq, w.m.owned ? seqmodel::kInval : 0);
    if (!w.m.owned) {
        abort_ring(w);
    }
    if (waits) {
        tb::sched::settle(10000);
        if (!fin) {
            w.bad("Q's KS_STOPBUF 0 left P's KS_WAITBUF asleep");
            tb::os::send_signal(w.p->pid());
        }
        w.p->join();
        tb::os::clear_signal(w.p->pid());
        if (fin)
            expect_answer(w, "P's KS_WAITBUF woken by Q's stop", r, 0);
    }
}

void s_close_reopen(World &w)
{
    int r = 0;
    w.p->run([&] { r = kiv_private_release(w.d); });
    expect_answer(w, "close", r, 0);
    if (w.m.owned) {
        for (int k = 0; k < seqmodel::kMaxRing; ++k)
            unmap(w, k);
        w.m.owned = false;
        w.m.reset();
    }
    w.p->run([&] { r = kiv_private_open(w.d); });
    expect_answer(w, "open", r, 0);
}

// KS_DRV_BUFFER: the answer is the mode before; leaving both driver-buffer
// modes releases the ring's buffers.
void drv_buffer(World &w, unsigned mode)
{
    const std::string what = "KS_DRV_BUFFER " + std::to_string(mode);
    // Releasing buffers the engine may still use is refused.
    const bool release = (w.m.mode & 3) && !(mode & 3);
    const int want = release && busy(w) ? seqmodel::kInval : 0;
    const Reply r = ctl_as(*w.p, w.d, scalar_req(KS_DRV_BUFFER, mode));
    expect_answer(w, what.c_str(), r.result, want);
    if (r.result != 0 || want != 0)
        return;
    expect_answer(w, (what + ", the mode before,").c_str(), (long)r.as<uint32_t>(), (long)w.m.mode);
    if (release)
        for (int k = 0; k < w.m.n; ++k)
            w.m.mapped[k] = false;
    w.m.mode = mode;
}
void s_drv0(World &w) { drv_buffer(w, 0); }
void s_drv1(World &w) { drv_buffer(w, 1); }
void s_drv2(World &w) { drv_buffer(w, 2); }
void s_drv5(World &w) { drv_buffer(w, 5); }

// KS_FREEBUF 0: the ring is aborted as by KS_STOPBUF 0 and buffer 0 released.
void s_freebuf0(World &w)
{
    expect_answer(w, "KS_FREEBUF 0", code(w, KS_FREEBUF, 0), 0);
    abort_ring(w);
    if (w.m.left() == 0)
        w.m.ring = Ring::idle;
    unmap(w, 0);
}

// P's read, read without DMA or write of one buffer through buffer 0, the
// board playing until it returns. Left out while the engine may hold a
// ring buffer: the one-buffer call has no answer of its own then.
enum class Xfer { read, read_nodma, write };
void transfer(World &w, Xfer kind)
{
    if (busy(w))
        return;
    uint8_t *mem = w.slot[3];
    if (kind == Xfer::write)
        w.p->write(mem, out_bytes(3).data(), kBytes);
    else
        w.p->write(mem, std::vector<uint8_t>(kBytes, 0).data(), kBytes);
    const size_t out0 = w.eng->output_bytes().size();
    const uint32_t seq0 = w.eng->snapshot().seq;
    std::atomic<bool> fin{false};
    long r = 0;
    w.p->start([&] {
        tb::os::PidScope as(w.p->pid());
        r = kind == Xfer::read         ? kiv_private_read(w.d, mem, kBytes, nullptr)
            : kind == Xfer::read_nodma ? kiv_private_read_nodma(w.d, mem, kBytes, nullptr)
                                       : kiv_private_write(w.d, mem, kBytes, nullptr);
        fin = true;
    });
    auto *cb = tb::board::fam::CommandBlock::of(w.board());
    for (int round = 0; round < 32 && !fin; ++round) {
        tb::sched::settle(10000);
        if (fin)
            break;
        const size_t moved = w.eng->run_until_interrupt();
        deliver(w);
        if (cb && moved == 0 && !w.board().line() && (cb->command() & tb::board::fam::kCountEnable))
            if (cb->raise_count())
                deliver(w);
    }
    tb::sched::settle(10000);
    const char *what = kind == Xfer::read ? "read" : kind == Xfer::write ? "write" : "read without DMA";
    if (!fin) {
        w.bad(std::string(what) + " never returned");
        tb::os::send_signal(w.p->pid());
    }
    w.p->join();
    tb::os::clear_signal(w.p->pid());
    // The transfer's own loads are the one-buffer call's, not the ring's.
    w.loads_seen = w.eng->snapshot().loads;
    if (!fin)
        return;
    expect_answer(w, what, r, (long)kBytes);
    if (kind == Xfer::read) {
        const std::vector<uint8_t> got = w.p->read(mem, kBytes);
        const uint32_t upto = w.eng->snapshot().seq;
        bool ok = false;
        for (uint32_t sq = seq0; sq <= upto && !ok; ++sq)
            ok = tb::board::sg::pattern_mismatch(got.data(), got.size(), w.t.chan, sq, 0) < 0;
        if (!ok)
            w.bad("the read's memory does not hold a whole buffer of the board's bytes");
    } else if (kind == Xfer::write) {
        const std::vector<uint8_t> out = w.eng->output_bytes();
        const std::vector<uint8_t> want = out_bytes(3);
        if (out.size() < out0 + kBytes || !std::equal(out.end() - kBytes, out.end(), want.begin()))
            w.bad("the engine did not take the write's bytes");
    }
    w.ended_seen = (unsigned)w.eng->output_bytes().size();
    w.last_seq = w.eng->snapshot().seq;
    w.returned = w.p->read(mem, kBytes);
    w.m.owned = true;
    // The call mapped buffer 0 for itself and released it.
    w.m.mapped[0] = true;
    w.m.driver[0] = (w.m.mode & 3) != 0;
    unmap(w, 0);
    w.m.held = w.m.moved = 0;
    w.m.ring = Ring::idle;
    w.m.ran = false;
    // The call returned: nothing it queued stays queued over its memory.
    if (kind == Xfer::read_nodma) {
        w.m.todo = w.m.done = 0;
        return;
    }
    w.m.todo = w.m.done = 1;
}
void s_read(World &w) { transfer(w, Xfer::read); }
void s_read_nodma(World &w) { transfer(w, Xfer::read_nodma); }
void s_write(World &w) { transfer(w, Xfer::write); }

// ---- board steps ----

void s_move(World &w)
{
    if (w.m.held == 0) {
        (void)w.eng->step(500);
        deliver(w);
        observe_loads(w);
        return;
    }
    const uint32_t room = kBytes - 1 - std::min<uint32_t>(w.m.moved, kBytes - 1);
    const uint32_t n = std::min<uint32_t>(500, room);
    const size_t moved = w.eng->step(n);
    w.m.moved += (uint32_t)moved;
    deliver(w);
    observe_loads(w);
}
void s_end(World &w) { end_buffer(w); }

// The family's attention cause with P's event registered: no buffer ends.
void s_attention(World &w)
{
    tb::board::Board &b = w.board();
    if (auto *cb = tb::board::fam::CommandBlock::of(b))
        (void)cb->raise_attention();
    else if (auto ri = tb::board::fam::RukInterface::of(b))
        (void)ri->fire_input(2);
    else if (auto cam = tb::board::camera::CameraBlock::of(b))
        cam->frame_valid(0);
    deliver(w);
}

// The time-out handling, as KS_DOTIMEOUT runs it for the owner: the buffer
// the engine held counts done, and the ring stops as by KS_STOPBUF 0 until
// its owner restarts it.
void s_timeout(World &w)
{
    const int r = code(w, KS_DOTIMEOUT, 0);
    expect_answer(w, "KS_DOTIMEOUT", r, 0);
    if (r != 0)
        return;
    // Nothing queued: the handling raises the count all the same. A free
    // run always has its next buffer queued.
    if (w.m.held > 0 || w.m.left() == 0) {
        const uint32_t done = answer(w, KG_BUFDONE);
        if (done == w.m.done + 1)
            w.last_seq = w.eng->snapshot().seq; // the cut buffer is the board's last
        w.m.done += 1;
        if (w.m.held > 0)
            w.m.held -= 1;
    } else {
        const uint32_t done = answer(w, KG_BUFDONE);
        if (done != w.m.done)
            w.bad("the time-out counted done a buffer the engine never held (" + w.m.show() +
                  ", KG_BUFDONE " + std::to_string(done) + ")");
    }
    abort_ring(w);
    if (w.m.left() == 0)
        w.m.ring = Ring::idle;
}

// Q's write of one buffer on the board's other channel, to its end. On
// brel the board's one count is this channel's while its ring may hold the
// engine: the write waits, this channel's queued work plays to its end and
// then the write runs. A free run (or a started ring waiting for its next
// buffer to be mapped) keeps the board: the write waits until a signal ends
// it, and the ring is as it was.
void s_other(World &w)
{
    if (!w.other)
        return;
    const bool shared = w.t.board->family == kiv::family::kBrel;
    if (!w.q_buf)
        w.q_buf = w.q->alloc(kBytes);
    void *buf = w.q_buf;
    std::atomic<bool> fin{false};
    long r = 0;
    w.q->start([&] {
        tb::os::PidScope as(w.q->pid());
        r = kiv_private_write(w.other, buf, kBytes, nullptr);
        fin = true;
    });
    auto *cb = tb::board::fam::CommandBlock::of(w.board());
    const int rounds = shared && w.m.ring == Ring::freerun ? 4 : 32;
    for (int round = 0; round < rounds && !fin && w.fail.empty(); ++round) {
        tb::sched::settle(10000);
        if (fin)
            break;
        if (shared && (w.m.held > 0 || w.m.loads())) {
            // A ring that may load at whatever interrupt comes but holds
            // nothing has no interrupt of its own: the write's engine plays.
            const uint32_t done = w.m.done;
            const unsigned loads = w.loads_seen;
            end_buffer(w);
            observe_loads(w);
            if (w.m.done != done || w.loads_seen != loads || w.m.held > 0)
                continue;
        }
        const size_t moved = w.eng_other->run_until_interrupt();
        deliver(w);
        // The write may be given the board just now: its engine moves its
        // list before the board counts it.
        tb::sched::settle(10000);
        if (cb && moved == 0 && w.eng_other->idle() && !w.board().line() &&
            (cb->command() & tb::board::fam::kCountEnable))
            if (cb->raise_count())
                deliver(w);
    }
    tb::sched::settle(10000);
    const bool holds = shared && (w.m.ring == Ring::freerun || w.m.live());
    const bool waits = !fin;
    if (waits && !holds)
        w.bad("the other channel's write never ended");
    if (!waits && holds && w.fail.empty())
        w.bad("the other channel's write ran while this channel's ring holds the board (" +
              w.m.show() + ")");
    if (waits)
        tb::os::send_signal(w.q->pid());
    w.q->join();
    tb::os::clear_signal(w.q->pid());
    if (!w.fail.empty())
        return;
    expect_answer(w, waits ? "the other channel's write, waiting, ended by a signal"
                           : "the other channel's write",
                  r, waits ? -4 : (long)kBytes);
}

const Step kSteps[] = {
    {"KS_NUMBUFS 2", s_numbufs2, false},
    {"KS_NUMBUFS 3", s_numbufs3, false},
    {"KS_BUF 0", s_map0, false},
    {"KS_BUF 1", s_map1, false},
    {"KS_BUF 2", s_map2, false},
    {"KS_STARTBUF 1", s_start1, false},
    {"KS_STARTBUF 2", s_start2, false},
    {"KS_STARTBUF 0", s_start0, false},
    {"KS_STOPBUF 0", s_stop0, false},
    {"KS_STOPBUF 1", s_stop1, false},
    {"KS_RESUME", s_resume, false},
    {"KS_SETBUF 0", s_setbuf0, false},
    {"KS_WAITBUF", s_waitbuf, false},
    {"KS_CLEAR_DMAID", s_clear, false},
    {"Q's KS_STOPBUF 0", s_q_stop, false},
    {"close and reopen", s_close_reopen, false},
    {"KS_DOTIMEOUT", s_timeout, false},
    {"KS_FREEBUF 0", s_freebuf0, false},
    {"KS_DRV_BUFFER 0", s_drv0, false},
    {"KS_DRV_BUFFER 1", s_drv1, false},
    {"KS_DRV_BUFFER 2", s_drv2, false},
    {"KS_DRV_BUFFER 5", s_drv5, false},
    {"read", s_read, false},
    {"read without DMA", s_read_nodma, false},
    {"write", s_write, false},
    {"engine moves 500 bytes", s_move, true},
    {"engine ends a buffer", s_end, true},
    {"attention", s_attention, true},
    {"other channel's write", s_other, true, true},
};
constexpr int kNumSteps = (int)(sizeof kSteps / sizeof kSteps[0]);

bool step_on(const Step &s, const Target &t) { return !s.two_channels || t.board->channels > 1; }

// ---- one sequence ------------------------------------------------------------------------------

std::string env(const char *n)
{
    const char *v = std::getenv(n);
    return v ? v : "";
}

class Runner {
public:
    explicit Runner(CoreTest &core, std::function<int(int)> start,
                    std::function<Kiv_Dev *(int)> dev,
                    std::function<tb::board::sg::Engine &(int)> engine,
                    std::function<tb::board::Board &()> board, std::function<bool()> stop)
        : start_(std::move(start)), dev_(std::move(dev)), engine_(std::move(engine)),
          board_(std::move(board)), stop_(std::move(stop)), core_(core)
    {
    }

    // The sequence from the start; "" when every check held, else the
    // first failure with the steps up to it.
    std::string run(const Target &t, int start, const std::vector<int> &steps)
    {
        tb::FailuresExpected quiet;
        World w;
        w.core = &core_;
        w.t = t;
        w.core_board = board_;
        std::string out = arrange(w, t, kStarts[start]);
        if (out.empty()) {
            for (int s : steps) {
                const Step &st = kSteps[s];
                w.trail.push_back(st.name);
                if (!step_on(st, t))
                    continue;
                st.fn(w);
                if (trace_)
                    std::printf("  %s: model %s; KG_BUFDONE %u, KG_TODO %u\n", st.name,
                                w.m.show().c_str(), answer(w, KG_BUFDONE), answer(w, KG_TODO));
                if (w.m.ring != Ring::stopped)
                    w.m.starved = false;
                observe_loads(w);
                check_returned(w);
                if (w.fail.empty())
                    check_counts(w);
                report_testbed(w);
                if (!w.fail.empty())
                    break;
            }
            if (w.fail.empty())
                progress(w);
            check_returned(w);
            report_testbed(w);
            out = w.fail;
        }
        const std::string end = finish(w);
        if (out.empty())
            out = end;
        // Every module start adds a board with its threads, kept until the
        // testbed is reset; a reset costs some ten sequences, so one now
        // and then.
        w.as_p.reset();
        w.p.reset();
        w.q.reset();
        if (++since_reset_ >= 100) {
            tb::reset_all();
            since_reset_ = 0;
        }
        if (out.empty())
            return "";
        return name(t, start, w.trail) + ": " + out;
    }

    static std::string name(const Target &t, int start, const std::vector<std::string> &trail)
    {
        std::string s = t.name() + " | " + kStarts[start].name + " |";
        for (const std::string &n : trail)
            s += " " + n + ";";
        return s;
    }

private:
    std::function<int(int)> start_;
    std::function<Kiv_Dev *(int)> dev_;
    std::function<tb::board::sg::Engine &(int)> engine_;
    std::function<tb::board::Board &()> board_;
    std::function<bool()> stop_;
    CoreTest &core_;
    int since_reset_ = 0;
    const bool trace_ = !env("KIV_SEQ_TRACE").empty();

    static void report_testbed(World &w)
    {
        for (const std::string &f : tb::take_failures())
            w.bad("testbed: " + f);
    }

    std::string arrange(World &w, const Target &t, const Start &s)
    {
        if (start_(t.board->id) != 0)
            return "the module did not start";
        w.d = dev_(t.chan);
        w.eng = &engine_(t.chan);
        if (t.board->channels > 1) {
            w.other = dev_(1 - t.chan);
            w.eng_other = &engine_(1 - t.chan);
        }
        for (Kiv_Dev *d : {w.d, w.other}) {
            if (!d)
                continue;
            d->m_FirstFlush = d->m_DoFlush = 0;
            d->m_DoStartDma = d->m_DoReadStart = d->m_DoReadEnd = d->m_DoEndDma = 0;
            d->m_ReadTimeout = d->m_WriteTimeout = 0; // waits end by the board or a signal
        }
        tb::set_event_recording(false);
        w.p = std::make_unique<Process>();
        w.q = std::make_unique<Process>();
        w.as_p.emplace(*w.p);
        for (int k = 0; k < kSlots; ++k) {
            w.slot[k] = static_cast<uint8_t *>(w.p->alloc(kBytes));
            if (s.write && k < seqmodel::kMaxRing)
                w.p->write(w.slot[k], out_bytes(k).data(), kBytes);
        }
        int r = 0;
        w.p->run([&] { r = kiv_private_open(w.d); });
        w.q->run([&] { r |= kiv_private_open(w.d); });
        if (w.other)
            w.q->run([&] { r |= kiv_private_open(w.other); });
        if (r != 0)
            return "open failed";
        w.m = {};
        w.m.write = s.write;
        const int ev = code(w, KS_ADD_EVENT_FUNC, t.board->event | kRemoteMode);
        w.m.event = ev == 0;
        if (code(w, KS_DRV_BUFFER, 0) < 0)
            return "KS_DRV_BUFFER 0 refused";
        w.m.mode = 0;
        if (code(w, KS_NUMBUFS, (uint32_t)s.n) != 0)
            return "KS_NUMBUFS refused";
        w.m.n = s.n;
        w.loads_seen = w.eng->snapshot().loads;
        w.ended_seen = (unsigned)w.eng->output_bytes().size();
        w.last_seq = w.eng->snapshot().seq;
        if (s.mapped)
            for (int k = 0; k < s.n; ++k)
                map_k(w, k);
        if (s.started)
            start_n(w, (uint32_t)s.started);
        observe_loads(w);
        if (s.aborted) {
            s_move(w);
            s_stop0(w);
        }
        observe_loads(w);
        report_testbed(w);
        if (!w.fail.empty())
            return "start state: " + w.fail;
        return "";
    }

    // What the model has left: a running ring finishes it while the board
    // plays and KS_WAITBUF for it ends; a stopped ring loads nothing while
    // the board plays, and KS_RESUME then finishes it.
    void progress(World &w)
    {
        const bool stopped = w.m.ring == Ring::stopped && w.m.todo > w.m.done && w.m.left_mapped();
        if (stopped) {
            for (int i = 0; i < 3 && w.fail.empty(); ++i) {
                (void)play_one(w);
                observe_loads(w);
            }
            if (!w.fail.empty())
                return;
            w.trail.push_back("(end) KS_RESUME");
            s_resume(w);
            observe_loads(w);
        }
        if ((w.m.ring == Ring::running || w.m.ring == Ring::finishing) && w.m.left_mapped()) {
            w.trail.push_back("(end) KS_WAITBUF");
            s_waitbuf(w);
            observe_loads(w);
            if (w.fail.empty())
                check_counts(w);
            if (w.fail.empty() && w.m.left() > 0)
                w.bad("the ring did not finish: " + w.m.show());
        }
    }

    std::string finish(World &w)
    {
        std::string bad;
        tb::os::clear_signal(w.p ? w.p->pid() : 0);
        if (w.p && w.d)
            w.p->run([&] { (void)kiv_private_release(w.d); });
        if (w.q && w.d)
            w.q->run([&] { (void)kiv_private_release(w.d); });
        if (w.q && w.other)
            w.q->run([&] { (void)kiv_private_release(w.other); });
        if (!stop_())
            bad = "the ledger is not empty at module stop";
        // The memory goes back: a run of many sequences would run out of
        // mappings.
        for (int k = 0; k < kSlots; ++k)
            if (w.p && w.slot[k])
                tb::os::user_free(w.p->pid(), w.slot[k]);
        if (w.q && w.q_buf)
            tb::os::user_free(w.q->pid(), w.q_buf);
        for (const std::string &f : tb::take_failures())
            if (bad.empty())
                bad = "testbed at module stop: " + f;
        return bad;
    }
};

// ---- the fixture ------------------------------------------------------------------------------

class Sequences : public CoreTest {
protected:
    std::unique_ptr<Runner> runner;

    void SetUp() override
    {
        runner = std::make_unique<Runner>(
            *this,
            [this](int id) {
                tb::harness::StartOptions o;
                const BoardKind *b = nullptr;
                for (const BoardKind &k : boards())
                    if (k.id == id)
                        b = &k;
                o.profiles.push_back(b && b->family == kiv::family::kFyn
                                         ? tb::board::camera::camera_board_profile()
                                         : tb::board::family_board_profile());
                return start({id}, o);
            },
            [this](int c) { return dev(c); }, [this](int c) -> tb::board::sg::Engine & {
                return engine(0, c);
            },
            [this]() -> tb::board::Board & { return board(0); }, [this] { return stop(); });
    }
};

bool matches(const std::string &name, const std::string &filter)
{
    std::stringstream ss(filter);
    std::string part;
    while (std::getline(ss, part, ','))
        if (!part.empty() && name.find(part) == std::string::npos)
            return false;
    return true;
}

// Every sequence of up to the depth's steps from every start on every target.
TEST_F(Sequences, EveryShortSequence)
{
    const int depth = env("KIV_SEQ_DEPTH").empty() ? 3 : std::stoi(env("KIV_SEQ_DEPTH"));
    if (depth < 0)
        GTEST_SKIP() << "KIV_SEQ_DEPTH negative: exhaustive part off";
    int shard = 0, shards = 1;
    if (!env("KIV_SEQ_SHARD").empty())
        std::sscanf(env("KIV_SEQ_SHARD").c_str(), "%d/%d", &shard, &shards);
    const std::string filter = env("KIV_SEQ_FILTER");
    const long sample = env("KIV_SEQ_SAMPLE").empty() ? 0 : std::stol(env("KIV_SEQ_SAMPLE"));
    uint64_t seed = env("KIV_SEQ_SEED").empty()
                        ? (uint64_t)std::chrono::system_clock::now().time_since_epoch().count()
                        : std::stoull(env("KIV_SEQ_SEED"));
    std::mt19937_64 rng(seed);

    struct Seq {
        Target t;
        int start;
        std::vector<int> steps;
    };
    // A board's second channel runs the channel code of its first; only
    // brel's two channels share a count. Its sequences stop a step short.
    const int sibling = env("KIV_SEQ_SIBLING_DEPTH").empty()
                            ? std::min(depth, 2)
                            : std::stoi(env("KIV_SEQ_SIBLING_DEPTH"));
    std::vector<Seq> all;
    for (const Target &t : targets())
        for (int s = 0; s < kNumStarts; ++s) {
            const int d = t.chan > 0 && t.board->family != kiv::family::kBrel ? sibling : depth;
            std::vector<int> cur;
            std::function<void(int)> rec = [&](int left) {
                all.push_back({t, s, cur});
                if (left == 0)
                    return;
                for (int k = 0; k < kNumSteps; ++k) {
                    if (!step_on(kSteps[k], t))
                        continue;
                    cur.push_back(k);
                    rec(left - 1);
                    cur.pop_back();
                }
            };
            rec(d);
        }
    std::vector<size_t> pick;
    if (sample > 0) {
        // Every step once from every start on every target, then the
        // sample drawn from the longer ones.
        std::printf("sequences: every single step and a sample of %ld, seed %llu "
                    "(KIV_SEQ_SEED=%llu replays it)\n",
                    sample, (unsigned long long)seed, (unsigned long long)seed);
        std::vector<size_t> longer;
        for (size_t i = 0; i < all.size(); ++i)
            (all[i].steps.size() <= 1 ? pick : longer).push_back(i);
        std::uniform_int_distribution<size_t> u(0, longer.empty() ? 0 : longer.size() - 1);
        for (long i = 0; i < sample && !longer.empty(); ++i)
            pick.push_back(longer[u(rng)]);
    } else {
        for (size_t i = (size_t)shard; i < all.size(); i += (size_t)shards)
            pick.push_back(i);
    }
    long run = 0, steps = 0, failures = 0;
    for (size_t i : pick) {
        const Seq &q = all[i];
        if (!filter.empty()) {
            std::vector<std::string> names;
            for (int k : q.steps)
                names.push_back(kSteps[k].name);
            if (!matches(Runner::name(q.t, q.start, names), filter))
                continue;
        }
        const std::string f = runner->run(q.t, q.start, q.steps);
        ++run;
        steps += (long)q.steps.size();
        if (!f.empty()) {
            ++failures;
            std::printf("FAIL %s\n", f.c_str());
            ADD_FAILURE() << f;
        }
    }
    std::printf("sequences: exhaustive %ld sequences, %ld steps, failures %ld\n", run, steps,
                failures);
}

// One sequence as a failure names it, from $KIV_SEQ_RUN: "target | start |
// step; step; ..." (steps the end adds, "(end) ...", are left out).
TEST_F(Sequences, One)
{
    const std::string named = env("KIV_SEQ_RUN");
    if (named.empty())
        GTEST_SKIP() << "KIV_SEQ_RUN names no sequence";
    auto trim = [](std::string x) {
        const size_t a = x.find_first_not_of(' ');
        const size_t b = x.find_last_not_of(' ');
        return a == std::string::npos ? std::string() : x.substr(a, b - a + 1);
    };
    const size_t bar1 = named.find('|'), bar2 = named.find('|', bar1 + 1);
    ASSERT_NE(bar2, std::string::npos) << "KIV_SEQ_RUN: target | start | steps";
    const std::string tname = trim(named.substr(0, bar1));
    const std::string sname = trim(named.substr(bar1 + 1, bar2 - bar1 - 1));
    std::optional<Target> target;
    for (const Target &t : targets())
        if (t.name() == tname)
            target = t;
    ASSERT_TRUE(target) << "no target " << tname;
    int start = -1;
    for (int k = 0; k < kNumStarts; ++k)
        if (sname == kStarts[k].name)
            start = k;
    ASSERT_GE(start, 0) << "no start state " << sname;
    std::vector<int> steps;
    std::stringstream ss(named.substr(bar2 + 1));
    std::string part;
    while (std::getline(ss, part, ';')) {
        part = trim(part);
        if (part.empty() || part.rfind("(end)", 0) == 0)
            continue;
        int k = 0;
        while (k < kNumSteps && part != kSteps[k].name)
            ++k;
        ASSERT_LT(k, kNumSteps) << "no step " << part;
        steps.push_back(k);
    }
    const std::string f = runner->run(*target, start, steps);
    EXPECT_EQ(f, "");
}

// Long random sequences from every start on every target, drawn and shrunk
// by RapidCheck: a fixed seed list and one from the clock.
TEST_F(Sequences, LongRandomSequences)
{
    std::vector<uint64_t> seeds;
    if (!env("KIV_SEQ_SEEDS").empty()) {
        std::stringstream ss(env("KIV_SEQ_SEEDS"));
        std::string part;
        while (std::getline(ss, part, ','))
            if (!part.empty())
                seeds.push_back(std::stoull(part));
    } else {
        seeds = {1, 47, 1000003};
        seeds.push_back((uint64_t)std::chrono::system_clock::now().time_since_epoch().count() %
                        1000000007ull);
    }
    const int runs = env("KIV_SEQ_RANDOM").empty() ? 4 : std::stoi(env("KIV_SEQ_RANDOM"));
    const int length = env("KIV_SEQ_LENGTH").empty() ? 300 : std::stoi(env("KIV_SEQ_LENGTH"));
    const std::vector<Target> ts = targets();
    long sequences = 0, steps = 0;
    for (uint64_t seed : seeds) {
        std::printf("sequences: random, seed %llu (KIV_SEQ_SEEDS=%llu replays it)\n",
                    (unsigned long long)seed, (unsigned long long)seed);
        std::fflush(stdout);
        std::string last;
        rc::detail::TestMetadata meta;
        meta.id = meta.description = "long sequences";
        rc::detail::TestParams params;
        params.seed = seed;
        params.maxSuccess = runs;
        params.maxSize = 100;
        const auto result = rc::detail::checkTestable(
            [&] {
                const int ti = *rc::gen::inRange<int>(0, (int)ts.size());
                const int st = *rc::gen::inRange<int>(0, kNumStarts);
                const auto seq = *rc::gen::resize(
                    length, rc::gen::container<std::vector<int>>(rc::gen::inRange<int>(0, kNumSteps)));
                const std::string f = runner->run(ts[(size_t)ti], st, seq);
                ++sequences;
                steps += (long)seq.size();
                if (!f.empty()) {
                    last = f;
                    RC_FAIL(f);
                }
            },
            meta, params);
        if (!result.template is<rc::detail::SuccessResult>()) {
            std::ostringstream os;
            rc::detail::printResultMessage(result, os);
            std::printf("FAIL shrunk: %s\n", last.c_str());
            ADD_FAILURE() << "seed " << seed << ": shortest failing sequence found:\n"
                          << last;
        }
    }
    std::printf("sequences: random %ld sequences (with shrinking), %ld steps\n", sequences, steps);
}

} // namespace
