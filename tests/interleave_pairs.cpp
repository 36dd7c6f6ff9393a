// Every pair of calls, explored (`make interleave`): for each pair (A, B)
// of the table below, B made by another thread of A's process and by
// another process, A is replayed once per preemption point with B made
// exactly there (tb::harness::explore). After every replay the world is
// driven until every call has ended, and what must hold in any order is
// checked:
// - a buffer that holds pages is in a ring its process owns, and user
//   memory around every buffer a program mapped is untouched;
// - nobody sleeps whose transfer or event has ended: a call that needed a
//   time-out or a signal to end where neither serial order needed one has
//   lost its wake-up, and every waiter ends;
// - a register hold belongs to a process with a file open on the channel;
// - brel, board id 0: the count enable is in the mask only for the
//   program's count event or an output's hold;
// - the engine runs only lists of the owner's ring;
// - the answers and the end state are those of A then B or of B then A, or
//   a refusal listed for the pair that changed nothing;
// - at module stop the ledger of allocations and pins is empty.
//
// Which pairs run: $KIV_INTERLEAVE_SHARD ("k/n": every n-th pair from the
// k-th), $KIV_INTERLEAVE_FILTER (substrings of the pair's name, all of
// them), $KIV_INTERLEAVE_SAMPLE (that many pairs drawn with the seed
// $KIV_INTERLEAVE_SEED, printed; by default the seed is the time),
// $KIV_INTERLEAVE_BUDGET (seconds: no new pair starts after them).
// $KIV_INTERLEAVE_LIST prints the pairs and their skip reasons only,
// $KIV_INTERLEAVE_VERBOSE every pair's serial orders and verdict.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/kiv_internal.h"
#include "board/family_blocks.h"
#include "board/sg_engine.h"
#include "dma/kiv_dma.h"
#include "dma/kiv_sg_list.h"
#include "harness/harness.h"
#include "harness/interleave.h"
#include "ioctl_requests.h"
#include "os/tb.h"
#include "os/tb_os.h"
#include "os/tb_sched.h"
#include "regs/kiv_set.h"
#include "ring_user.h"

using tb::harness::CoreTest;
using tb::harness::Process;
using tb::harness::Reply;
using tb::harness::Request;
using tb::harness::Scenario;

namespace {

// ---- the boards -------------------------------------------------------------------------------

struct BoardKind {
    const char *name;
    int id;
    kiv_u32 event; // the event a program registers (remote mode) and waits for
    bool count_rule; // board id 0: the count enable is bit 0x40 of the mask
};

constexpr BoardKind kBoards[] = {
    {"ruk", 0x11, 8, false},
    {"brel0", 0, 5, true},
};

constexpr kiv_u32 kRemoteMode = 2u << 24; // KS_ADD_EVENT_FUNC: event mode in the top byte
constexpr kiv_u32 kBrelCountEvent = 6;
constexpr kiv_u8 kCountMaskBit = 0x40;
constexpr kiv_u32 kRegDesc = 0x04000000; // 32 bits at 0 of the first window

// ---- memory of the programs ---------------------------------------------------------------------

enum Who { P = 0, Q = 1 };
constexpr int kProcs = 2;
// Per process: its ring's two buffers, and one buffer each for the call
// made as A and as B.
enum Slot { kRing0 = 0, kRing1 = 1, kOpA = 2, kOpB = 3 };
constexpr int kSlots = 4;
constexpr size_t kBytes = 4096;
// A buffer starts this far into its first page, so a copy that takes a
// buffer's pages for driver pages lands on the bytes in front of it.
constexpr size_t kLead = 256;
constexpr size_t kRegion = 2 * 4096;
constexpr uint8_t kCanary = 0x5A;
constexpr int kRingSize = 2;
constexpr int kSlotsShown = 4; // buffer records fingerprinted

// ---- start states -------------------------------------------------------------------------------

enum Start : unsigned {
    kFresh = 1,   // user buffers, ring of two, nothing mapped, no owner
    kMapped = 2,  // P's ring mapped: buffer 0 output, buffer 1 input
    kRunning = 4, // that ring started
    kDriver = 8,  // driver buffers (mmap mode), nothing mapped, no owner
    kLocked = 16, // fresh, P holds the register lock
    kQRing = 32,  // Q's ring mapped (Q has a file), as kMapped for P
};

const char *start_name(unsigned s)
{
    switch (s) {
    case kFresh: return "fresh";
    case kMapped: return "P's ring mapped";
    case kRunning: return "P's ring running";
    case kDriver: return "driver buffers";
    case kLocked: return "P holds the register lock";
    case kQRing: return "Q's ring mapped";
    }
    return "?";
}

struct World;

// One call: who makes it, as A (actor 0) or B (actor 1).
struct Ctx {
    World &w;
    Who who;
    int actor;
};

using Fn = int (*)(Ctx &);

enum Role : unsigned { kA = 1, kB = 2, kWorldB = 4 };

struct Op {
    const char *name;
    Fn fn;
    unsigned starts; // as A: the start states it runs from
    unsigned roles;
};

// ---- the world of one run -------------------------------------------------------------------------

struct File {
    bool open = true;
    bool of[kProcs] = {};
};

struct World {
    const BoardKind *kind = nullptr;
    tb::board::sg::Engine *engine = nullptr;
    Kiv_Dev *d = nullptr;
    Kiv_Dev *c0 = nullptr;
    std::unique_ptr<Process> proc[kProcs];
    uint8_t *region[kProcs][kSlots] = {};
    std::vector<File> files;
    int file_of[2] = {-1, -1}; // the file each actor's close closes
    const Op *op[2] = {};
    // Per actor: started, ended, answer, and how it ended: 0 by itself,
    // 1 after the time-out passed, 2 after a signal, 3 never.
    std::atomic<bool> started[2];
    std::atomic<bool> done[2];
    int ans[2] = {1, 1};
    int end[2] = {0, 0};
    kiv_pid_t pid_of[2] = {0, 0};
    bool timed = false, signalled = false;
    int raises = 0;
    int sleeps = 0; // times the subject would have slept
    bool in_world = false; // B is the world's (an interrupt, a signal)

    World()
    {
        for (int a = 0; a < 2; ++a) {
            started[a] = false;
            done[a] = false;
        }
    }

    kiv_pid_t pid(Who w) const { return proc[w]->pid(); }
    uint8_t *buf(Who w, int slot) const { return region[w][slot] + kLead; }

    // 0 none, 1 + its Who, 9 anyone else.
    int role_of_pid(kiv_pid_t p) const
    {
        if (p == 0)
            return 0;
        for (int k = 0; k < kProcs; ++k)
            if (proc[k] && p == proc[k]->pid())
                return k + 1;
        return 9;
    }
    // 0 none of theirs, else 1 + process * kSlots + slot.
    int role_of_memory(const void *a) const
    {
        for (int k = 0; k < kProcs; ++k)
            for (int s = 0; s < kSlots; ++s)
                if (region[k][s] && a == buf((Who)k, s))
                    return 1 + k * kSlots + s;
        return 0;
    }
    bool has_file(kiv_pid_t p) const
    {
        const int r = role_of_pid(p);
        if (r < 1 || r > kProcs)
            return false;
        for (const File &f : files)
            if (f.open && f.of[r - 1])
                return true;
        return false;
    }
};

// ---- calls as programs make them --------------------------------------------------------------------

// The request laid out in the caller's memory and made on this thread,
// which acts as the caller.
Reply ctl(Ctx &c, const Request &r)
{
    Process &p = *c.w.proc[c.who];
    tb::harness::Laid l = tb::harness::lay_out(p, r);
    if (!l.ok) {
        ADD_FAILURE() << "request not laid out";
        return {};
    }
    const int rc = kiv_private_ioctl(c.w.d, l.cmd, l.record, 0);
    Reply reply = tb::harness::collect(p, l, r.in_place, rc);
    for (void *a : {l.record, l.in, l.out})
        if (a)
            tb::os::user_free(p.pid(), a);
    return reply;
}

int scalar(Ctx &c, uint32_t code, uint32_t v) { return ctl(c, scalar_req(code, v)).result; }

int ks_buf(Ctx &c, uint32_t index, const void *addr, uint32_t size, uint32_t writeflag)
{
    Request r;
    r.code = KS_BUF;
    r.in = ringtest::buf_args_bytes(reinterpret_cast<uintptr_t>(addr), index, size, writeflag);
    r.out_size = sizeof(buf_args);
    return ctl(c, r).result;
}

uint8_t *op_buf(Ctx &c) { return c.w.buf(c.who, c.actor == 0 ? kOpA : kOpB); }

int do_read(Ctx &c) { return (int)kiv_private_read(c.w.d, op_buf(c), kBytes, nullptr); }
int do_read_nodma(Ctx &c) { return (int)kiv_private_read_nodma(c.w.d, op_buf(c), kBytes, nullptr); }
int do_write(Ctx &c) { return (int)kiv_private_write(c.w.d, op_buf(c), kBytes, nullptr); }

int do_open(Ctx &c)
{
    const int r = kiv_private_open(c.w.d);
    if (r == 0) {
        File f;
        f.of[c.who] = true;
        c.w.files.push_back(f);
    }
    return r;
}

int do_open_lock(Ctx &c)
{
    const int r = do_open(c);
    return r != 0 ? r : scalar(c, KS_TEST_LOCK_ON, 1);
}

int do_close(Ctx &c)
{
    const int f = c.w.file_of[c.actor];
    const int r = kiv_private_release(c.w.d);
    if (f >= 0)
        c.w.files[(size_t)f].open = false;
    return r;
}

int do_buf_map(Ctx &c) { return ks_buf(c, 1, op_buf(c), kBytes, 0); }
int do_buf_cut(Ctx &c) { return ks_buf(c, 1, nullptr, 0, 0); }
int do_numbufs(Ctx &c) { return scalar(c, KS_NUMBUFS, kRingSize); }
int do_setbuf(Ctx &c) { return scalar(c, KS_SETBUF, 1); }
int do_start0(Ctx &c) { return scalar(c, KS_STARTBUF, 0); }
int do_startn(Ctx &c) { return scalar(c, KS_STARTBUF, 1); }
int do_stop_abort(Ctx &c) { return scalar(c, KS_STOPBUF, 0); }
int do_stop_finish(Ctx &c) { return scalar(c, KS_STOPBUF, 1); }
int do_free0(Ctx &c) { return scalar(c, KS_FREEBUF, 0); }
int do_free1(Ctx &c) { return scalar(c, KS_FREEBUF, 1); }
int do_clear(Ctx &c) { return scalar(c, KS_CLEAR_DMAID, 0); }
int do_maxbufs(Ctx &c) { return scalar(c, KS_MAX_BUFFERS, 4); }
int do_waitbuf(Ctx &c) { return scalar(c, KS_WAITBUF, 2); }
int do_dotimeout(Ctx &c) { return scalar(c, KS_DOTIMEOUT, 0); }
int do_drv_copy(Ctx &c) { return scalar(c, KS_DRV_BUFFER, 1); }
int do_drv_user(Ctx &c) { return scalar(c, KS_DRV_BUFFER, 0); }
int do_lock_on(Ctx &c) { return scalar(c, KS_TEST_LOCK_ON, 1); }
int do_lock_off(Ctx &c) { return scalar(c, KS_TEST_LOCK_ON, 0); }
int do_regcode(Ctx &c) { return ctl(c, buf_req(KG_REG, 0, kRegDesc)).result; }
int do_add_event(Ctx &c) { return scalar(c, KS_ADD_EVENT_FUNC, c.w.kind->event | kRemoteMode); }
int do_del_event(Ctx &c) { return scalar(c, KS_DEL_EVENT_FUNC, c.w.kind->event); }
int do_wait_event(Ctx &c) { return scalar(c, KS_WAIT_EVENT, c.w.kind->event); }
// The board's engine moves and its interrupts are delivered until nothing
// moves (set by the matrix for the run).
std::function<bool()> g_complete;
int do_interrupt(Ctx &)
{
    if (g_complete)
        (void)g_complete();
    return 0;
}
int do_signal(Ctx &c)
{
    tb::os::send_signal(c.w.pid(P));
    return 0;
}
int do_module_stop(Ctx &) { return 0; }

const Op kOps[] = {
    {"read", do_read, kFresh | kMapped | kDriver | kQRing, kA | kB},
    {"read without DMA", do_read_nodma, kFresh, kA | kB},
    {"write", do_write, kFresh | kDriver | kQRing, kA | kB},
    {"open", do_open, kFresh, kA | kB},
    {"open, KS_TEST_LOCK_ON 1", do_open_lock, kFresh | kLocked, kA | kB},
    {"close (not last)", do_close, kMapped | kLocked | kQRing, kA | kB},
    {"close (last)", do_close, kMapped | kLocked, kA},
    {"KS_BUF 1 map", do_buf_map, kFresh | kMapped | kQRing, kA | kB},
    {"KS_BUF 1 address 0", do_buf_cut, kMapped, kA | kB},
    {"KS_NUMBUFS 2", do_numbufs, kMapped, kA | kB},
    {"KS_SETBUF 1", do_setbuf, kMapped, kA | kB},
    {"KS_STARTBUF 0", do_start0, kMapped, kA | kB},
    {"KS_STARTBUF 1", do_startn, kMapped | kQRing, kA | kB},
    {"KS_STOPBUF 0", do_stop_abort, kRunning, kA | kB},
    {"KS_STOPBUF 1 (finish)", do_stop_finish, kRunning, kA | kB},
    {"KS_FREEBUF 0", do_free0, kRunning | kQRing, kA | kB},
    {"KS_FREEBUF 1", do_free1, kRunning, kA | kB},
    {"KS_CLEAR_DMAID", do_clear, kMapped | kRunning | kQRing, kA | kB},
    {"KS_MAX_BUFFERS 4", do_maxbufs, kMapped, kA | kB},
    {"KS_WAITBUF 2", do_waitbuf, kRunning, kA | kB},
    {"KS_DOTIMEOUT", do_dotimeout, kRunning, kA | kB},
    {"KS_DRV_BUFFER 1", do_drv_copy, kMapped | kQRing, kA | kB},
    {"KS_DRV_BUFFER 0", do_drv_user, kDriver, kA | kB},
    {"KS_TEST_LOCK_ON 1", do_lock_on, kFresh, kA | kB},
    {"KS_TEST_LOCK_ON 0", do_lock_off, kLocked, kA | kB},
    {"KG_REG", do_regcode, kFresh | kLocked, kA | kB},
    {"KS_ADD_EVENT_FUNC", do_add_event, kFresh, kA | kB},
    {"KS_DEL_EVENT_FUNC", do_del_event, kFresh, kA | kB},
    {"KS_WAIT_EVENT", do_wait_event, kFresh, kA | kB},
    {"completion interrupt", do_interrupt, 0, kWorldB},
    {"signal to A", do_signal, 0, kWorldB},
    {"module stop", do_module_stop, 0, kWorldB},
};

bool is(const Op *op, Fn fn) { return op && op->fn == fn; }
bool is_last_close(const Op *op) { return op && std::strcmp(op->name, "close (last)") == 0; }

// ---- pairs ---------------------------------------------------------------------------------------------

enum class Variant { sibling, process, world };

const char *variant_name(Variant v)
{
    switch (v) {
    case Variant::sibling: return "sibling thread";
    case Variant::process: return "other process";
    case Variant::world: return "the world";
    }
    return "?";
}

std::string env(const char *name)
{
    const char *v = std::getenv(name);
    return v ? v : "";
}

struct Pair {
    const BoardKind *board;
    const Op *a;
    unsigned start;
    const Op *b;
    Variant variant;
    std::string name() const
    {
        return std::string(board->name) + " | " + start_name(start) + " | A " + a->name + " | B " +
               b->name + " (" + variant_name(variant) + ")";
    }
};

// Why a pair is not run; null when it is.
const char *skip_reason(const Pair &p)
{
    if (std::strcmp(p.b->name, "module stop") == 0)
        return "the module's use count holds its stop off until the last release has returned: "
               "it meets no call; the ledger is checked at the stop that ends every replay";
    if (is_last_close(p.a) && p.variant != Variant::world && !is(p.b, do_open) &&
        !is(p.b, do_open_lock))
        return "a call of B holds a reference to a file of the channel: the release of A is "
               "not the last while it runs (close (not last) stands for it)";
    return nullptr;
}

// Answers outside both serial orders a call may give when the other call
// acted between its sections: each refusal of the table, for the calls
// named; the end state must still be that of a serial order or of the
// other call alone (the refused call changed nothing).
struct Allowed {
    std::vector<Fn> refused; // the call that answers
    std::vector<Fn> by;      // the other call; empty: any
    std::vector<int> answers;
    const char *why;
};

const std::vector<Fn> kTransfers = {do_read, do_read_nodma, do_write};
// Calls that take the engine or buffer 0, or set the ring afresh.
const std::vector<Fn> kRingChanges = {
    do_read,     do_read_nodma, do_write,    do_start0,     do_startn,    do_free0,
    do_free1,    do_clear,      do_numbufs,  do_setbuf,     do_drv_copy,  do_drv_user,
    do_maxbufs,  do_close,      do_stop_abort, do_stop_finish, do_dotimeout, do_buf_map,
    do_buf_cut,
};
// Calls that count themselves ring users or hold the engine.
const std::vector<Fn> kRingUsers = {
    do_read,  do_read_nodma, do_write,   do_start0, do_startn,   do_free0,    do_free1,
    do_clear, do_drv_copy,   do_drv_user, do_close, do_waitbuf,  do_buf_map,  do_buf_cut,
};

const std::vector<Allowed> &allowed()
{
    static const std::vector<Allowed> v = {
        {kTransfers, kRingChanges, {-16, -22, -4},
         "a one-buffer transfer finds the engine or buffer 0 taken, or its ring set afresh, "
         "between its sections: -16 or -22 before it starts, -4 once it is no longer its own"},
        {{do_numbufs, do_setbuf, do_maxbufs, do_drv_user, do_free0, do_free1, do_buf_map,
          do_buf_cut},
         {do_read, do_read_nodma, do_write, do_start0, do_startn},
         {-22},
         "the engine holds a buffer of the ring, or buffer 0 is a one-buffer transfer's"},
        {{do_start0, do_startn},
         {do_read, do_read_nodma, do_write, do_clear, do_close, do_free0, do_free1},
         {-16, -22},
         "buffer 0 is a one-buffer transfer's, or the ring is being cleared or freed: the start "
         "is refused"},
        {{do_maxbufs}, kRingUsers, {-22}, "the buffer table has users: it is not replaced"},
        {{do_free0, do_free1},
         {do_buf_map, do_buf_cut, do_read, do_read_nodma, do_write, do_start0, do_startn},
         {-22},
         "the buffer was mapped again, or the ring started again, after the free's abort: "
         "the release is refused"},
        {{do_buf_cut}, {do_clear, do_free1, do_close}, {0},
         "the cut found buffer 1's list still in place; the release that followed took it"},
        {{do_buf_map, do_buf_cut}, {do_buf_map, do_buf_cut, do_clear, do_free1, do_close},
         {-22},
         "buffer 1 changes hands while the code holds its record"},
        {{do_waitbuf}, {do_clear, do_close, do_numbufs, do_setbuf, do_free0, do_free1},
         {-4},
         "the ring the wait waited on was set afresh or cleared: what it waited for is gone"},
    };
    return v;
}

bool contains(const std::vector<Fn> &v, Fn f)
{
    return std::find(v.begin(), v.end(), f) != v.end();
}

bool listed(const Pair &p, int actor, int answer)
{
    const Fn me = actor == 0 ? p.a->fn : p.b->fn;
    const Fn other = actor == 0 ? p.b->fn : p.a->fn;
    for (const Allowed &a : allowed()) {
        if (!contains(a.refused, me) || (!a.by.empty() && !contains(a.by, other)))
            continue;
        if (std::find(a.answers.begin(), a.answers.end(), answer) != a.answers.end())
            return true;
    }
    return false;
}

// ---- what a run leaves ---------------------------------------------------------------------------------

struct Print {
    int ans[2] = {1, 1};
    int end[2] = {0, 0};
    int owner = 0;
    int mode = 0;
    kiv_u32 numbufs = 0;
    int maxbufs = 0;
    struct Buf {
        bool listed = false;
        bool user = false;
        int memory = 0;
        bool operator==(const Buf &) const = default;
    } buf[kSlotsShown];
    int lock_holder = 0;
    bool lock_brief = false;
    int open = 0;
    kiv_u32 refs = 0;
    bool count_armed = false;

    bool operator==(const Print &) const = default;
    bool same_state(const Print &o) const
    {
        Print a = *this, b = o;
        for (int k = 0; k < 2; ++k) {
            a.ans[k] = b.ans[k] = 0;
            a.end[k] = b.end[k] = 0;
        }
        return a == b;
    }

    std::string str() const
    {
        static const char *ends[] = {"", " (after the time-out)", " (after a signal)", " (never ended)"};
        std::ostringstream o;
        o << "answers " << ans[0] << ends[end[0]] << " / " << ans[1] << ends[end[1]] << "; owner "
          << owner << ", mode " << mode << ", ring " << numbufs << " of " << maxbufs;
        for (int b = 0; b < kSlotsShown; ++b)
            if (buf[b].listed)
                o << ", buffer " << b << (buf[b].user ? " user" : " driver") << " memory "
                  << buf[b].memory;
        o << ", register lock " << lock_holder << (lock_brief ? " brief" : "") << ", files " << open
          << ", event refs " << refs << (count_armed ? ", count armed" : "");
        return o.str();
    }
};

bool holds_memory(const rbuf *rb)
{
    return rb->m_SglistSize != 0 || rb->os.map.npages != 0 || rb->os.map.page_list_ptrs != nullptr;
}

// An output's setup holds the count enable on some channel of the board.
bool count_held(const World &w)
{
    Kiv_Dev *c0 = w.c0;
    const int n = c0->m_chancnt > 0 ? c0->m_chancnt : 1;
    for (int i = 0; i < n && i < KIV_MAX_CHANNELS; ++i) {
        Kiv_Dev *ch = c0->m_chancnt > 0 ? c0->chan_p[i] : c0;
        if (ch && (ch->m_DmaIntHeld & kCountMaskBit))
            return true;
    }
    return false;
}

Print print(World &w)
{
    Print p;
    for (int a = 0; a < 2; ++a) {
        p.ans[a] = w.ans[a];
        p.end[a] = w.end[a];
    }
    Kiv_Dev *d = w.d;
    p.owner = w.role_of_pid(d->dma_pid);
    p.mode = kiv_set_kernel_buffers(d, (int)0xFFFFFFFF);
    p.numbufs = d->m_Numbufs;
    p.maxbufs = d->m_MaxRbufs;
    for (int b = 0; b < kSlotsShown && d->m_Rbufs && b < d->m_MaxRbufs; ++b) {
        const rbuf &r = d->m_Rbufs[b];
        p.buf[b].listed = r.m_SglistSize != 0;
        p.buf[b].user = r.os.map.user_mem != 0;
        p.buf[b].memory = p.buf[b].listed ? w.role_of_memory(r.m_user_address) : 0;
    }
    p.lock_holder = w.role_of_pid(w.c0->m_RegLockHolder);
    p.lock_brief = w.c0->m_RegLockBrief != 0;
    p.open = d->m_IsOpen;
    p.refs = w.c0->m_EventRefs[w.kind->event];
    // Only a count nothing holds: an output's hold comes and goes with how
    // far a free run got.
    if (w.kind->count_rule)
        p.count_armed = (kiv_get_interrupt_mask(d) & kCountMaskBit) != 0 && !count_held(w) &&
                        w.c0->m_EventRefs[kBrelCountEvent] == 0;
    return p;
}

// What holds in any order.
std::vector<std::string> invariants(World &w, const Print &p)
{
    std::vector<std::string> bad;
    Kiv_Dev *d = w.d;
    for (int b = 0; d->m_Rbufs && b < d->m_MaxRbufs; ++b) {
        const rbuf &r = d->m_Rbufs[b];
        if (!holds_memory(&r))
            continue;
        const int owner = w.role_of_pid(d->dma_pid);
        if (owner == 0) {
            bad.push_back("buffer " + std::to_string(b) + " holds pages in a ring nobody owns");
            continue;
        }
        if (r.os.map.user_mem) {
            const int mem = w.role_of_memory(r.m_user_address);
            if (mem == 0 || (mem - 1) / kSlots + 1 != owner)
                bad.push_back("buffer " + std::to_string(b) + " holds pages of memory " +
                              std::to_string(mem) + " in a ring of process " +
                              std::to_string(owner));
        }
    }
    for (int k = 0; k < kProcs; ++k)
        for (int s = 0; s < kSlots; ++s) {
            const uint8_t *v = static_cast<const uint8_t *>(
                w.proc[k]->view(w.region[k][s], kRegion));
            for (size_t i = 0; i < kRegion; ++i) {
                if (i >= kLead && i < kLead + kBytes)
                    continue;
                if (v[i] != kCanary) {
                    bad.push_back("the bytes around buffer " + std::to_string(1 + k * kSlots + s) +
                                  " were written (offset " + std::to_string(i) + ")");
                    break;
                }
            }
            // A copy that takes the buffer's pages for driver pages hands
            // back the bytes in front of it, shifted into the buffer.
            if (std::all_of(v + kLead, v + kLead + 16, [](uint8_t b) { return b == kCanary; }))
                bad.push_back("buffer " + std::to_string(1 + k * kSlots + s) +
                              " got the bytes in front of it (a shifted copy)");
        }
    const kiv_pid_t holder = w.c0->m_RegLockHolder;
    if (holder != 0) {
        if (w.c0->m_RegLockBrief)
            bad.push_back("a brief register hold outlives every call");
        else if (!w.has_file(holder))
            bad.push_back("the register lock is held by process " +
                          std::to_string(w.role_of_pid(holder)) + ", which has no file open");
    }
    if (p.count_armed)
        bad.push_back("the count is armed with no count event and no output holding it");
    // The engine runs only lists of the owner's ring as it stands.
    if (w.engine && !w.engine->idle()) {
        const auto snap = w.engine->snapshot();
        std::vector<uint32_t> lists;
        for (int b = 0; d->m_Rbufs && b < d->m_MaxRbufs && b < kSlotsShown; ++b)
            if (d->m_Rbufs[b].m_SglistSize != 0)
                lists.push_back((uint32_t)kiv_get_sginfo(d, (kiv_u32)b, kiv::sg::kInfoFirstSgBus) &
                                ~0xFFFu);
        auto listed_page = [&](uint32_t a) {
            return std::find(lists.begin(), lists.end(), a & ~0xFFFu) != lists.end();
        };
        if (d->dma_pid == 0)
            bad.push_back("the engine runs a ring nobody owns");
        else if ((snap.has_current && !listed_page(snap.sg_cur_addr)) ||
                 (snap.has_next && !listed_page(snap.sg_nxt_addr)))
            bad.push_back("the engine runs a list that is no buffer of the ring");
    }
    for (int a = 0; a < 2; ++a)
        if (w.end[a] == 3)
            bad.push_back(std::string(a == 0 ? "A" : "B") + " never ended");
    return bad;
}

// ---- the runs ---------------------------------------------------------------------------------------------

class Matrix : public CoreTest {
protected:
    std::unique_ptr<World> w;
    Pair pair{};

    // ---- the world going on ----

    // The buffer the ring is at is an output not yet done.
    bool output_in_progress() const
    {
        const Kiv_Dev *d = w->d;
        const kiv_u32 n = d->m_Numbufs;
        if (!d->m_Rbufs || n == 0)
            return false;
        const bool more = d->m_Freerun || kiv::ring_diff(d->m_Done, d->m_Todo) < 0;
        const kiv_u32 slot = d->m_Done % n;
        return more && slot < (kiv_u32)d->m_MaxRbufs && d->m_Rbufs[slot].m_SglistSize != 0 &&
               d->m_Rbufs[slot].m_WriteFlag != 0;
    }

    // A free-running ring never ends: bounded.
    bool complete()
    {
        bool any = false;
        for (int round = 0; round < 64; ++round) {
            const size_t moved = engine(0).run_until_interrupt();
            const int r = board(0).interrupt_if_asserted();
            if (moved == 0 && r <= 0) {
                // brel: an output ends at its count, which the board's input
                // gives once the engine has moved everything. Only while an
                // output buffer is the one in progress: a count armed
                // otherwise stays for the checks to find.
                tb::board::fam::CommandBlock *cb =
                    w && w->kind->count_rule ? tb::board::fam::CommandBlock::of(board(0)) : nullptr;
                if (cb && output_in_progress() && engine(0).idle() && !board(0).line() &&
                    cb->raise_count()) {
                    any = true;
                    continue;
                }
                break;
            }
            any = true;
        }
        return any;
    }

    // What the engine still has to do after every call ended, done (a
    // free-running ring is left running).
    void settle_engine()
    {
        for (int i = 0; i < 4 && complete(); ++i) {
        }
        tb::board::clear_accesses();
    }

    bool waits_for_event(int a) const
    {
        return is(w->op[a], do_wait_event) && w->started[a] && !w->done[a];
    }

    // The registered event's source fires, as the interrupt path raises it.
    bool raise()
    {
        const kiv_u32 id = w->kind->event;
        if (w->raises >= 8 || w->c0->m_EventRefs[id] == 0 ||
            __atomic_load_n(&w->c0->m_event_flags[id], __ATOMIC_ACQUIRE) != 0)
            return false;
        if (!waits_for_event(0) && !waits_for_event(1))
            return false;
        ++w->raises;
        tb::set_interrupt_context(true);
        kiv_start_critical_src(w->c0, kiv::tag::kInterrupt);
        kiv_broadcast_event(w->c0, (int)w->kind->event);
        kiv_end_critical_src(w->c0, kiv::tag::kInterrupt);
        tb::set_interrupt_context(false);
        return true;
    }

    // sleeper: the actor that sleeps, or -1 for every call not ended.
    void mark_waiting(int sleeper, int level)
    {
        for (int a = 0; a < 2; ++a)
            if ((sleeper < 0 || sleeper == a) && w->started[a] && !w->done[a] && w->end[a] < level)
                w->end[a] = level;
    }

    // One step of the world: the engine and its interrupts, an event; with
    // escalate, once nothing else is left (or force: the engine never
    // stops, a free run), the time-out passes, then a signal comes. Only
    // `sleeper` is marked as ended by them: another call may be running.
    bool step(bool escalate, int sleeper, bool force = false)
    {
        bool any = complete();
        any = raise() || any;
        if (!escalate || (any && !force))
            return any;
        if (!w->timed) {
            w->timed = true;
            mark_waiting(sleeper, 1);
            tb::os::advance_ticks(1000000);
            return true;
        }
        if (!w->signalled) {
            w->signalled = true;
            mark_waiting(sleeper, 2);
            for (int a = 0; a < 2; ++a)
                if ((sleeper < 0 || sleeper == a) && w->started[a] && !w->done[a] && w->pid_of[a])
                    tb::os::send_signal(w->pid_of[a]);
            return true;
        }
        return any;
    }

    // The injected call runs (not asleep, blocked or ended).
    static bool b_runs()
    {
        return tb::sched::describe_threads().find("injected action: running") != std::string::npos;
    }

    bool all_done() const
    {
        for (int a = 0; a < 2; ++a)
            if (w->started[a] && !w->done[a])
                return false;
        return true;
    }

    // Until every call has ended; a call that no step ends never ends.
    void drive(bool escalate)
    {
        for (int round = 0; round < 64 && !all_done(); ++round) {
            std::string why;
            if (!tb::sched::settle(10000, &why)) {
                ADD_FAILURE() << "a call neither ends nor sleeps: " << why;
                return;
            }
            if (all_done())
                break;
            if (!step(escalate, -1, round >= 16))
                break;
        }
        if (escalate && !all_done()) {
            mark_waiting(-1, 3);
            for (int a = 0; a < 2; ++a)
                if (w->started[a] && !w->done[a] && w->pid_of[a])
                    tb::os::send_signal(w->pid_of[a]);
            for (int round = 0; round < 10 && !all_done(); ++round)
                (void)tb::sched::settle(1000);
        }
    }

    void clear_signals()
    {
        for (int k = 0; k < kProcs; ++k)
            if (w->proc[k])
                tb::os::clear_signal(w->pid(Who(k)));
    }

    // ---- one run's start ----

    Ctx ctx(Who who, int actor) { return Ctx{*w, who, actor}; }

    void as(Who who, const std::function<void(Ctx &)> &fn)
    {
        w->proc[who]->run([&] {
            Ctx c = ctx(who, 0);
            fn(c);
        });
    }

    Who b_who() const { return pair.variant == Variant::process ? Q : P; }

    void arrange()
    {
        w = std::make_unique<World>();
        w->kind = pair.board;
        g_complete = [this] { return complete(); };
        tb::harness::StartOptions o;
        o.profiles.push_back(tb::board::family_board_profile());
        ASSERT_EQ(start({pair.board->id}, o), 0);
        w->d = dev(0);
        w->engine = &engine(0);
        w->c0 = w->d->m_chan0_p ? w->d->m_chan0_p : w->d;
        Kiv_Dev *d = w->d;
        d->m_FirstFlush = d->m_DoFlush = 0;
        d->m_DoStartDma = d->m_DoReadStart = d->m_DoReadEnd = d->m_DoEndDma = 0;
        d->m_ReadTimeout = d->m_WriteTimeout = 1000;
        tb::set_event_recording(false); // nothing here reads the log
        for (int k = 0; k < kProcs; ++k) {
            w->proc[k] = std::make_unique<Process>();
            for (int s = 0; s < kSlots; ++s) {
                w->region[k][s] = static_cast<uint8_t *>(w->proc[k]->alloc(kRegion));
                std::vector<uint8_t> fill(kRegion, kCanary);
                for (size_t i = 0; i < kBytes; ++i)
                    fill[kLead + i] = (uint8_t)(i * 7 + k * 3 + s);
                w->proc[k]->write(w->region[k][s], fill.data(), kRegion);
            }
        }
        w->op[0] = pair.a;
        w->op[1] = pair.b;
        w->pid_of[0] = w->pid(P);
        w->pid_of[1] = pair.variant == Variant::world ? 0 : w->pid(b_who());
        w->in_world = pair.variant == Variant::world;

        // Files: P's, and the other process's own; the last close has P's
        // alone (shared with the other process, which forked), a close
        // that is not the last closes a second file of its caller's.
        auto open_file = [&](Who who) {
            as(who, [&](Ctx &c) { EXPECT_EQ(do_open(c), 0); });
            return (int)w->files.size() - 1;
        };
        const int f0 = open_file(P);
        w->file_of[0] = f0;
        if (is_last_close(pair.a)) {
            if (pair.variant == Variant::process)
                w->files[(size_t)f0].of[Q] = true;
        } else {
            if (pair.variant == Variant::process || pair.start == kQRing)
                (void)open_file(Q);
            if (is(pair.a, do_close))
                w->file_of[0] = open_file(P);
            if (is(pair.b, do_close))
                w->file_of[1] = open_file(b_who());
        }

        as(P, [&](Ctx &c) {
            EXPECT_EQ(do_add_event(c), 0);
            if (pair.start == kDriver) {
                EXPECT_GE(scalar(c, KS_DRV_BUFFER, 2), 0);
            } else {
                EXPECT_GE(scalar(c, KS_DRV_BUFFER, 0), 0);
            }
            EXPECT_EQ(scalar(c, KS_NUMBUFS, kRingSize), 0);
            if (pair.start == kMapped || pair.start == kRunning) {
                EXPECT_EQ(ks_buf(c, 0, w->buf(P, kRing0), kBytes, 1), 0);
                EXPECT_EQ(ks_buf(c, 1, w->buf(P, kRing1), kBytes, 0), 0);
            }
            if (pair.start == kRunning) {
                EXPECT_EQ(scalar(c, KS_STARTBUF, kRingSize), 0);
            }
            if (pair.start == kLocked) {
                EXPECT_EQ(scalar(c, KS_TEST_LOCK_ON, 1), 0);
            }
        });
        if (pair.start == kQRing) {
            as(Q, [&](Ctx &c) {
                EXPECT_EQ(ks_buf(c, 0, w->buf(Q, kRing0), kBytes, 1), 0);
                EXPECT_EQ(ks_buf(c, 1, w->buf(Q, kRing1), kBytes, 0), 0);
            });
        }
        tb::board::clear_accesses();
    }

    // Every file still open is closed by a process of its, then the module
    // stops: the ledger must be empty.
    std::vector<std::string> finish()
    {
        std::vector<std::string> bad;
        clear_signals();
        if (w && w->d) {
            for (File &f : w->files) {
                if (!f.open)
                    continue;
                const Who who = f.of[P] ? P : Q;
                w->proc[who]->run([&] { (void)kiv_private_release(w->d); });
                f.open = false;
            }
        }
        {
            tb::FailuresExpected quiet; // the stop's reports are taken below
            (void)stop();
        }
        for (const std::string &f : tb::take_failures())
            bad.push_back("testbed: " + f);
        w.reset();
        return bad;
    }

    // ---- serial orders and calls alone ----

    struct Runner {
        std::thread t;
    };

    void launch(int actor, Runner &r)
    {
        const Op *op = w->op[actor];
        w->started[actor] = true;
        if (w->in_world && actor == 1) {
            Ctx c = ctx(P, 1);
            w->ans[1] = op->fn(c);
            w->done[1] = true;
            return;
        }
        const Who who = actor == 0 ? P : b_who();
        const kiv_pid_t pid = w->pid(who);
        std::atomic<bool> tracked{false};
        r.t = std::thread([this, actor, who, pid, op, &tracked] {
            tb::os::set_current_pid(pid);
            tb::sched::Tracked tr("call " + std::to_string(actor));
            tracked = true;
            Ctx c = ctx(who, actor);
            w->ans[actor] = op->fn(c);
            w->done[actor] = true;
        });
        while (!tracked)
            std::this_thread::yield();
    }

    // order: "AB", "BA", "A" or "B".
    Print serial(const std::string &order, std::vector<std::string> *bad)
    {
        arrange();
        Runner r[2];
        for (size_t i = 0; i < order.size(); ++i) {
            const int actor = order[i] == 'A' ? 0 : 1;
            launch(actor, r[actor]);
            // The first call runs to its end, or as far as it gets alone.
            drive(i + 1 == order.size());
        }
        if (order.find('A') != std::string::npos && w->started[0])
            clear_signals();
        drive(true);
        for (auto &x : r)
            if (x.t.joinable())
                x.t.join();
        clear_signals();
        settle_engine();
        const Print p = print(*w);
        *bad = invariants(*w, p);
        for (const std::string &f : finish())
            bad->push_back(f);
        tb::reset_all();
        return p;
    }

public:
    struct Result {
        unsigned replays = 0;
        bool failed = false;
        std::string why;
    };

    Result run_pair(const Pair &pr)
    {
        pair = pr;
        Result res;
        std::vector<std::string> bad_ab, bad_ba;
        const Print ab = serial("AB", &bad_ab);
        const Print ba = serial("BA", &bad_ba);
        // Either call alone: the state a refusal that changed nothing leaves.
        std::vector<std::string> ignored;
        const Print alone_a = serial("A", &ignored);
        const Print alone_b = serial("B", &ignored);
        if (!env("KIV_INTERLEAVE_VERBOSE").empty())
            std::printf("     A then B %s\n     B then A %s\n", ab.str().c_str(), ba.str().c_str());
        // What already fails in a serial order is reported once, and the
        // interleavings are judged on anything else.
        std::vector<std::string> serial_bad;
        for (auto *bad : {&bad_ab, &bad_ba})
            for (const std::string &b : *bad)
                if (std::find(serial_bad.begin(), serial_bad.end(), b) == serial_bad.end())
                    serial_bad.push_back(b);
        if (!serial_bad.empty()) {
            res.failed = true;
            res.why = std::string(bad_ab.empty() ? "B then A" : "A then B") + " (serial): " +
                      serial_bad[0];
        }

        std::string problem;
        Scenario s;
        s.arrange = [&] {
            arrange();
            return w->pid(P);
        };
        s.act = [&] {
            w->started[0] = true;
            w->proc[P]->run([&] {
                Ctx c = ctx(P, 0);
                w->ans[0] = pair.a->fn(c);
                w->done[0] = true;
            });
            if (is(pair.b, do_signal))
                clear_signals();
            drive(true);
            clear_signals();
        };
        s.action = [&] {
            w->started[1] = true;
            tb::os::PidScope scope(w->pid_of[1] ? w->pid_of[1] : tb::os::current_pid());
            Ctx c = ctx(b_who(), 1);
            w->ans[1] = pair.b->fn(c);
            w->done[1] = true;
        };
        s.on_sleep = [&] {
            // B may still run (woken meanwhile): the world's step would block
            // on what B holds, and a blocked step counts as nothing changed.
            for (int i = 0; i < 200000 && b_runs(); ++i)
                std::this_thread::yield();
            return step(true, 0, ++w->sleeps > 256);
        };
        s.check = [&](const tb::sched::Outcome &o) {
            settle_engine();
            const Print now = print(*w);
            std::vector<std::string> bad;
            for (const std::string &b : invariants(*w, now))
                if (std::find(serial_bad.begin(), serial_bad.end(), b) == serial_bad.end())
                    bad.push_back(b);
            for (const std::string &f : tb::take_failures())
                bad.push_back("testbed: " + f);
            if (bad.empty() && !(now == ab || now == ba)) {
                bool ok = false;
                for (int a = 0; a < 2; ++a)
                    if (now.end[a] > std::max(ab.end[a], ba.end[a]))
                        bad.push_back(std::string(a == 0 ? "A" : "B") +
                                      " lost its wake-up: it ended only " +
                                      (now.end[a] == 1 ? "after the time-out" : "after a signal"));
                if (bad.empty()) {
                    auto answers_ok = [&](const Print &ref) {
                        for (int a = 0; a < 2; ++a)
                            if (now.ans[a] != ref.ans[a] && now.ans[a] != ab.ans[a] &&
                                now.ans[a] != ba.ans[a] && !listed(pair, a, now.ans[a]))
                                return false;
                        return true;
                    };
                    for (const Print &ref : {ab, ba})
                        ok = ok || (now.same_state(ref) && answers_ok(ref));
                    for (const Print &ref : {alone_a, alone_b})
                        ok = ok || (now.same_state(ref) && answers_ok(ref));
                    if (!ok) {
                        // Say how far it is from each: the state of which, and
                        // which answers are off.
                        std::string near;
                        const char *names[] = {"A then B", "B then A", "A alone", "B alone"};
                        const Print *refs[] = {&ab, &ba, &alone_a, &alone_b};
                        for (int k = 0; k < 4; ++k)
                            if (now.same_state(*refs[k])) {
                                near += std::string(" [state of ") + names[k] + "; answers off:";
                                for (int a = 0; a < 2; ++a)
                                    if (now.ans[a] != ab.ans[a] && now.ans[a] != ba.ans[a])
                                        near += std::string(a == 0 ? " A " : " B ") +
                                                std::to_string(now.ans[a]);
                                near += "]";
                                break;
                            }
                        if (near.empty())
                            near = " [a state of neither order, nor of either call alone]";
                        bad.push_back("neither serial order:" + near + " got " + now.str() +
                                      "\n      A then B " + ab.str() + "\n      B then A " +
                                      ba.str());
                    }
                }
            }
            if (!bad.empty() && problem.empty()) {
                problem = "B at point " + std::to_string(o.injected_at) + " of " +
                          std::to_string(o.points) + " (" + o.where + "): " + bad[0];
                for (size_t i = 1; i < bad.size(); ++i)
                    problem += "; " + bad[i];
                ADD_FAILURE() << pair.name() << ": " << problem;
            }
        };
        s.cleanup = [&] {
            for (const std::string &f : finish())
                if (problem.empty()) {
                    problem = "at the stop: " + f;
                    ADD_FAILURE() << pair.name() << ": " << problem;
                }
        };
        s.max_replays = 400;
        res.replays = tb::harness::explore(s);
        (void)tb::take_failures();
        tb::reset_all();
        if (!problem.empty()) {
            res.why = res.failed ? res.why + "\n    " + problem : problem;
            res.failed = true;
        }
        return res;
    }
};

// ---- the matrix ----------------------------------------------------------------------------------------

std::vector<Pair> all_pairs()
{
    std::vector<Pair> v;
    for (const BoardKind &b : kBoards)
        for (const Op &a : kOps) {
            if (!(a.roles & kA))
                continue;
            for (unsigned s = 1; s <= kQRing; s <<= 1) {
                if (!(a.starts & s))
                    continue;
                for (const Op &o : kOps) {
                    if (o.roles & kWorldB) {
                        v.push_back({&b, &a, s, &o, Variant::world});
                        continue;
                    }
                    if (!(o.roles & kB))
                        continue;
                    v.push_back({&b, &a, s, &o, Variant::sibling});
                    v.push_back({&b, &a, s, &o, Variant::process});
                }
            }
        }
    return v;
}

} // namespace

TEST_F(Matrix, EveryPair)
{
    tb::set_failure_hook(nullptr); // every replay's failures are taken and judged here
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<Pair> pairs = all_pairs();
    std::vector<size_t> pick;
    for (size_t i = 0; i < pairs.size(); ++i)
        pick.push_back(i);

    if (!env("KIV_INTERLEAVE_LIST").empty()) {
        for (size_t i : pick) {
            const char *why = skip_reason(pairs[i]);
            std::printf("%s%s%s\n", pairs[i].name().c_str(), why ? " -- skipped: " : "",
                        why ? why : "");
        }
        return;
    }
    const std::string filter = env("KIV_INTERLEAVE_FILTER");
    if (!filter.empty()) {
        std::vector<size_t> keep;
        for (size_t i : pick) {
            const std::string n = pairs[i].name();
            bool all = true;
            std::stringstream ss(filter);
            std::string part;
            while (std::getline(ss, part, ','))
                all = all && n.find(part) != std::string::npos;
            if (all)
                keep.push_back(i);
        }
        pick = keep;
    }
    const std::string sample = env("KIV_INTERLEAVE_SAMPLE");
    if (!sample.empty()) {
        const std::string seed_s = env("KIV_INTERLEAVE_SEED");
        const unsigned long seed =
            seed_s.empty() ? (unsigned long)std::chrono::system_clock::now().time_since_epoch().count() %
                                 1000000007ul
                           : std::stoul(seed_s);
        std::printf("interleave: sample of %s pairs, seed %lu (KIV_INTERLEAVE_SEED=%lu replays it)\n",
                    sample.c_str(), seed, seed);
        std::mt19937_64 rng(seed);
        std::shuffle(pick.begin(), pick.end(), rng);
        pick.resize(std::min(pick.size(), (size_t)std::stoul(sample)));
        std::sort(pick.begin(), pick.end());
    }
    const std::string shard = env("KIV_INTERLEAVE_SHARD");
    if (!shard.empty()) {
        const size_t slash = shard.find('/');
        const size_t k = std::stoul(shard.substr(0, slash));
        const size_t n = std::stoul(shard.substr(slash + 1));
        std::vector<size_t> keep;
        for (size_t j = 0; j < pick.size(); ++j)
            if (j % n == k)
                keep.push_back(pick[j]);
        pick = keep;
    }
    const std::string budget_s = env("KIV_INTERLEAVE_BUDGET");
    const double budget = budget_s.empty() ? 0 : std::stod(budget_s);

    size_t run = 0, skipped = 0, failed = 0;
    unsigned long replays = 0;
    for (size_t i : pick) {
        const Pair &p = pairs[i];
        if (skip_reason(p)) {
            ++skipped;
            continue;
        }
        if (budget > 0 && std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
                                  .count() > budget)
            break;
        const Result r = run_pair(p);
        ++run;
        replays += r.replays;
        if (r.failed) {
            ++failed;
            std::printf("FAIL %s\n    %s\n", p.name().c_str(), r.why.c_str());
        } else if (!env("KIV_INTERLEAVE_VERBOSE").empty()) {
            std::printf("ok   %s (%u replays)\n", p.name().c_str(), r.replays);
        }
        std::fflush(stdout);
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("interleave: pairs %zu (skipped %zu), replays %lu, failures %zu, time %.1f s\n",
                run, skipped, replays, failed, secs);
}
