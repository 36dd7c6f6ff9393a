// Every pair of calls, explored (`make interleave`): for each pair (A, B)
// of the table below, B made by another thread of A's process, by another
// process, by another process on the board's other channel, or by the world
// (an interrupt cause of the family, a signal), A is replayed once per
// preemption point with B made exactly there (tb::harness::explore); a
// free or a clear as B is made again stopping where it pauses (its abort's
// sleep, holding the ring) until A has gone on. After every replay the
// world is driven until every call has ended, and what must hold in any
// order is checked:
// - a buffer that holds pages is in a ring its process owns (or a
//   persistent mode's driver buffer), no buffer holds the memory of a
//   transfer that ended, and user memory around every buffer is untouched;
// - the bytes a transfer answers are the bytes the board moved, from or into
//   its buffer;
// - nobody sleeps whose transfer or event has ended: a call that needed a
//   time-out or a signal to end where neither serial order needed one has
//   lost its wake-up, and every waiter ends; a KS_WAITBUF that answers 0
//   was woken by something (a buffer done, its time-out, the program's
//   wake-up, a stop, a ring set afresh);
// - a register action is acted whole: its value in its own register;
// - a register hold belongs to a process with a file open on the board;
// - brel, board id 0: the count enable is in the mask only for the
//   program's count event or an output's hold;
// - zent and brel (no remote registers): no byte of a remote access reaches
//   0xC4/0xCC of the first window; brel: a call on the other channel writes
//   neither the count nor the command word of a transfer that runs, and the
//   two channels' engines never hold a buffer at once (the count is given in
//   turn: a start that waits for it answers 0 and runs once the holder is
//   idle, which the end state's waiting starts and running engine show);
// - copy mode: nothing is prepared past what a start queued, and a refused
//   start moves nothing;
// - the engine runs only lists of the owner's ring;
// - the answers and the end state (ownership, mode, mappings, the ring's
//   counters, whether it was set afresh or aborted, whether the engine runs,
//   the bytes of every ring buffer; of a free run, whether it ran and what
//   it has in flight, not how far the board got) are those of A then B or
//   of B then A, or
//   the refusal listed for the two calls (one answer, or two where the
//   point decides which section meets the other), where the refused call
//   changed nothing and the other call was not itself refused alike in both
//   orders;
// - at module stop the ledger of allocations and pins is empty.
//
// Reach comes from the tables: the boards are the first id of each family
// in the board catalogue; every code of the dispatcher's groups and of the
// zent and brel code tables is an operation or excused by name with its
// reason (Reach.EveryCodeIsExploredOrExcused), and an excused code that
// changes a running ring, its engine or the interrupt mask or configuration
// is named (Excused.WhatChangesNothingChangesNothing); every cause a family
// raises is a B of the world, and a cause that ends no buffer too. Grouped to keep the run short: read-only codes that
// take a section or a lock are one B, and the ring's bookkeeping codes (no
// family hook) run as A on ruk and brel only.
//
// Which pairs run: $KIV_INTERLEAVE_SHARD ("k/n": every n-th pair from the
// k-th), $KIV_INTERLEAVE_FILTER (substrings of the pair's name, all of
// them), $KIV_INTERLEAVE_SAMPLE (the core pairs of every board, see
// is_core, and the rest of that many drawn with the seed
// $KIV_INTERLEAVE_SEED, printed; by default the seed is the time; dealt
// board by board in turn), $KIV_INTERLEAVE_BUDGET (seconds: no drawn pair
// starts after them).
// $KIV_INTERLEAVE_LIST prints the pairs and their skip reasons only,
// $KIV_INTERLEAVE_VERBOSE every pair's serial orders and verdict.
#include <gtest/gtest.h>

#include "explored_boards.h"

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

#include "base/board_catalogue.h"
#include "base/kiv_internal.h"
#include "board/camera.h"
#include "board/family_blocks.h"
#include "board/sg_engine.h"
#include "dma/kiv_dma.h"
#include "dma/kiv_sg_list.h"
#include "family/kiv_regs_family.h"
#include "harness/harness.h"
#include "harness/interleave.h"
#include "ioctl/kivioctl.h"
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

using explored::BoardKind;
using explored::boards;
unsigned fam_bit(int family) { return 1u << family; }
constexpr unsigned kAllFams = 0;

constexpr kiv_u32 kRemoteMode = 2u << 24; // KS_ADD_EVENT_FUNC: event mode in the top byte
constexpr kiv_u32 kBrelCountEvent = 6;
constexpr kiv_u8 kCountMaskBit = 0x40;
constexpr kiv_u32 kRegDesc = 0x04000000; // 32 bits at 0 of the first window

// ---- memory of the programs ---------------------------------------------------------------------

enum Who { P = 0, Q = 1 };
constexpr int kProcs = 2;
// Per process: its ring's two buffers, one buffer each for the call made
// as A and as B, and one mapped past the ring.
enum Slot { kRing0 = 0, kRing1 = 1, kOpA = 2, kOpB = 3, kOut = 4 };
constexpr int kSlots = 5;
constexpr kiv_u32 kOutIndex = 3; // a buffer index past the ring that KS_BUF accepts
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
    kAborted = 64, // P's ring started, then aborted (KS_STOPBUF 0) with both buffers to do
    kCopy = 128,   // copy mode (KS_DRV_BUFFER 1), P's ring mapped
    kPersist = 256, // persistent copy mode (KS_DRV_BUFFER 5), P's ring mapped
    kOutside = 512, // P's ring mapped and buffer 3, past the ring, mapped too
    kAbortTaken = 1024, // as kAborted, and an interrupt has come since: nothing in the engine
    kLastStart = kAbortTaken,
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
    case kAborted: return "P's ring aborted with work left";
    case kCopy: return "copy mode, P's ring mapped";
    case kPersist: return "persistent copy mode, P's ring mapped";
    case kOutside: return "P's ring and buffer 3 mapped";
    case kAbortTaken: return "P's ring aborted with work left, an interrupt since";
    }
    return "?";
}

struct World;

// One call: who makes it, as A (actor 0) or B (actor 1).
struct Ctx {
    World &w;
    Who who;
    int actor;
    Kiv_Dev *d; // the channel the call is made on
};

using Fn = int (*)(Ctx &);

// kB2: also as B made by another process on the other channel of the board.
enum Role : unsigned { kA = 1, kB = 2, kWorldB = 4, kB2 = 8 };

struct Op {
    const char *name;
    Fn fn;
    unsigned starts; // as A: the start states it runs from
    unsigned roles;
    std::vector<kiv_u32> codes = {};     // the dispatcher's codes it makes
    unsigned fams = kAllFams;            // families it runs on (bits of fam_bit), 0 all
    std::vector<kiv_u32> fam_codes = {}; // codes of the family's own table it makes
    bool generic = false; // as A only on ruk and brel (see kGeneric)
};

// As B, calls that act on the files, the register lock, the events or
// nothing meet only the start states of the earlier matrix: the later ones
// (a ring aborted, copy and persistent modes, a buffer past the ring) differ
// in the ring alone, which those calls do not touch.
constexpr unsigned kNotRingB = 1u | 2u | 4u | 8u | 16u | 32u;
const char *const kNotRing[] = {"open", "open, KS_TEST_LOCK_ON 1", "KS_TEST_LOCK_ON 1",
                                "KS_TEST_LOCK_ON 0", "KG_REG", "KS_ADD_EVENT_FUNC",
                                "KS_DEL_EVENT_FUNC", "KS_WAIT_EVENT", "KS_DIRECTION 0",
                                "KG_REG type 2 (one remote byte)",
                                "register writes (KS_REG, KS_REG_OR, KS_REG_AND)",
                                "KS_RESET_EVENT_COUNTER",
                                "read-only group (KG_BYTECOUNT, KG_BUFBYTECOUNT, KG_BUFDONE, KG_TODO)"};
bool b_meets(const Op &o, unsigned start)
{
    for (const char *n : kNotRing)
        if (std::strcmp(o.name, n) == 0)
            return (start & kNotRingB) != 0;
    return true;
}

// ---- the world of one run -------------------------------------------------------------------------

struct File {
    bool open = true;
    bool of[kProcs] = {};
    int chan = 0;
};

struct World {
    const BoardKind *kind = nullptr;
    tb::board::sg::Engine *engine = nullptr;
    Kiv_Dev *d = nullptr;
    Kiv_Dev *d1 = nullptr; // the board's other channel
    Kiv_Dev *c0 = nullptr;
    std::vector<std::string> reg_bad; // register rules broken in this run
    tb::board::sg::Engine *eng[2] = {};
    Who who_of[2] = {P, P};
    int chan_of[2] = {0, 0};
    // B's own accesses: from its start to its first stop (sleep or block),
    // while nothing else runs.
    size_t b_to = SIZE_MAX;
    kiv_u32 gen0 = 0; // the ring's generation at the start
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
    std::atomic<Kiv_Dev *> stopped{nullptr}; // a channel a KS_STOPBUF was made on
    int raises = 0;
    int sleeps = 0; // times the subject would have slept
    // The subject has looked at what it waits for again since B last
    // could have moved (it ran, or the world acted and may have woken it).
    bool looked_again = false;
    bool in_world = false; // B is the world's (an interrupt, a signal)
    bool actions = false;  // a call stores register actions: their registers are judged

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
    const int rc = kiv_private_ioctl(c.d, l.cmd, l.record, 0);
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

int do_read(Ctx &c) { return (int)kiv_private_read(c.d, op_buf(c), kBytes, nullptr); }
int do_read_nodma(Ctx &c) { return (int)kiv_private_read_nodma(c.d, op_buf(c), kBytes, nullptr); }
int do_write(Ctx &c) { return (int)kiv_private_write(c.d, op_buf(c), kBytes, nullptr); }

int do_open(Ctx &c)
{
    const int r = kiv_private_open(c.d);
    if (r == 0) {
        File f;
        f.of[c.who] = true;
        f.chan = c.d == c.w.d ? 0 : 1;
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
    const int r = kiv_private_release(c.d);
    if (f >= 0)
        c.w.files[(size_t)f].open = false;
    return r;
}

int do_buf_map(Ctx &c) { return ks_buf(c, 1, op_buf(c), kBytes, 0); }
int do_buf_cut(Ctx &c) { return ks_buf(c, 1, nullptr, 0, 0); }
int do_numbufs(Ctx &c) { return scalar(c, KS_NUMBUFS, kRingSize); }
int do_setbuf(Ctx &c) { return scalar(c, KS_SETBUF, 1); }
// A refused start changes nothing: in copy mode not what is prepared either
// (unless the ring was set afresh meanwhile).
int start_checked(Ctx &c, uint32_t n)
{
    const kiv_u32 gen = c.d->m_RingGen;
    const kiv_u32 prepared = (kiv_u32)c.d->m_Prepared;
    const int r = scalar(c, KS_STARTBUF, n);
    if (r < 0 && c.d->m_RingGen == gen && (kiv_u32)c.d->m_Prepared != prepared)
        c.w.reg_bad.push_back("KS_STARTBUF answered " + std::to_string(r) +
                              " yet moved what is prepared from " + std::to_string(prepared) +
                              " to " + std::to_string((kiv_u32)c.d->m_Prepared));
    return r;
}
int do_start0(Ctx &c) { return start_checked(c, 0); }
int do_startn(Ctx &c) { return start_checked(c, 1); }
// A stop wakes the ring's waiters even when it is refused: it is the
// operator's way to end a wait.
int do_stop_abort(Ctx &c)
{
    c.w.stopped = c.d;
    return scalar(c, KS_STOPBUF, 0);
}
int do_stop_finish(Ctx &c)
{
    c.w.stopped = c.d;
    return scalar(c, KS_STOPBUF, 1);
}
int do_free0(Ctx &c) { return scalar(c, KS_FREEBUF, 0); }
int do_free1(Ctx &c) { return scalar(c, KS_FREEBUF, 1); }
int do_clear(Ctx &c) { return scalar(c, KS_CLEAR_DMAID, 0); }
int do_maxbufs(Ctx &c) { return scalar(c, KS_MAX_BUFFERS, 4); }
// Any wake-up of the ring's waiter ends a KS_WAITBUF, also one for a
// buffer before the awaited one; but a wait that answers 0 with its buffer
// not done has been woken by something: a buffer done meanwhile, its
// time-out, the program's wake-up, a stop (anyone's, refused or not), or a
// ring set afresh (then -4).
// Ended with nothing of these, it returned early.
int do_waitbuf(Ctx &c)
{
    const kiv_u32 gen = c.d->m_RingGen;
    const bufcnt_t before = __atomic_load_n(&c.d->m_Done, __ATOMIC_ACQUIRE);
    const int r = scalar(c, KS_WAITBUF, 2);
    const bufcnt_t done = __atomic_load_n(&c.d->m_Done, __ATOMIC_ACQUIRE);
    if (r == 0 && done == before && kiv::ring_diff(done, 2) < 0 && c.d->m_RingGen == gen &&
        kiv::ring_diff(c.d->m_Todo, 2) >= 0 && !c.d->m_Abort && c.d->m_WaitStatus != 3 &&
        !c.w.timed && c.w.stopped != c.d)
        c.w.reg_bad.push_back("KS_WAITBUF 2 answered 0 with no buffer done while it waited (" +
                              std::to_string((kiv_u32)done) +
                              " done), no time-out, no wake-up of the program's and its buffer "
                              "still queued: it returned early");
    return r;
}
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

int scalar16(Ctx &c, uint32_t code, uint16_t v)
{
    Request r;
    r.code = code;
    r.arg(v);
    r.out_size = 2;
    return ctl(c, r).result;
}
int do_resume(Ctx &c) { return scalar(c, KS_RESUME, 0); }
int do_sig_on(Ctx &c) { return ctl(c, buf_req(KS_EVENT_SIG, 1, 1)).result; }
int do_sig_off(Ctx &c) { return ctl(c, buf_req(KS_EVENT_SIG, 0, 1)).result; }
int do_user_wakeup(Ctx &c) { return scalar(c, KS_USER_DMA_WAKEUP, 1); }
int do_sglist_empty(Ctx &c)
{
    Request r;
    r.code = KS_SGLIST;
    r.in = ringtest::buf_args_bytes(0, 1, 0, 0);
    r.out_size = sizeof(buf_args);
    return ctl(c, r).result;
}
int do_direction(Ctx &c) { return scalar(c, KS_DIRECTION, 0); }
// Read-only codes with a section or a lock of their own, one call each: they
// change nothing, so one operation stands for them all (its points are theirs).
int do_readonly(Ctx &c)
{
    int r = 0;
    for (uint32_t code : {(uint32_t)KG_BYTECOUNT, (uint32_t)KG_BUFBYTECOUNT, (uint32_t)KG_BUFDONE,
                          (uint32_t)KG_TODO})
        r |= scalar(c, code, 0) < 0 ? 1 : 0;
    return r;
}
constexpr uint16_t kFunction2 = (uint16_t)(2u << kiv::reg::cmd16::kFunctionShift);
int do_zent_function(Ctx &c) { return scalar16(c, KS_ZENT_FUNCTION_ENC, kFunction2); }
int do_zent_command(Ctx &c)
{
    Request r;
    r.code = KG_ZENT_COMMAND_ENC;
    r.arg((uint16_t)0);
    r.out_size = 2;
    const Reply got = ctl(c, r);
    uint16_t v = 0;
    std::memcpy(&v, got.out.data(), std::min(sizeof v, got.out.size()));
    return scalar16(c, KS_ZENT_COMMAND_ENC, (uint16_t)((v & ~0x0070u) | kFunction2));
}
int do_zent_read_cmd(Ctx &c) { return scalar16(c, KS_ZENT_READ_CMD_ENC, kFunction2); }
// The function field of the command word alone (the row's read-modify-write
// in the family's section): the enables stay as they are.
int do_brel_function(Ctx &c) { return scalar16(c, KS_BREL_FUNCTION_ENC, 2); }
int do_brel_attn(Ctx &c) { return scalar16(c, KS_BREL_ATTN_ENC, 1); }
int do_brel_read_cmd(Ctx &c) { return scalar16(c, KS_BREL_READ_CMD_ENC, kFunction2); }
int do_fval_done(Ctx &c) { return scalar(c, KS_FVAL_DONE, 1); }
// Its own ring on its channel: mapped (buffer 0 an output) and started.
// The ring's size is set only where it has none: a size is refused while
// anything holds the ring, and the mapping's claim is what this call is
// about.
int do_own_ring(Ctx &c)
{
    int r = 0;
    if (__atomic_load_n(&c.d->m_Numbufs, __ATOMIC_RELAXED) == 0)
        r = scalar(c, KS_NUMBUFS, 1);
    if (r == 0)
        r = ks_buf(c, 0, op_buf(c), kBytes, 1);
    if (r == 0)
        r = scalar(c, KS_STARTBUF, 1);
    return r;
}
// Two calls of one thread: back to user memory, then buffer 1 mapped.
int do_user_then_map(Ctx &c)
{
    const int r = scalar(c, KS_DRV_BUFFER, 0);
    return r < 0 ? r : ks_buf(c, 1, op_buf(c), kBytes, 0);
}
// The stale-owner case: the sibling clears, then the other process maps its
// own ring and starts it (three calls: two of a thread pair, one of Q).
int do_clear_then_q_ring(Ctx &c)
{
    const int r = scalar(c, KS_CLEAR_DMAID, 0);
    tb::os::PidScope q(c.w.pid(Q));
    Ctx cq{c.w, Q, c.actor, c.d};
    const int r2 = do_own_ring(cq);
    return r * 1000 + r2;
}

// The ring's buffer 1 mapped at an address the process never had: the
// mapping fails partway and must leave the ring as it was.
int do_buf_bad(Ctx &c) { return ks_buf(c, 1, reinterpret_cast<void *>(0x10000), kBytes, 0); }
// A type-2 descriptor: one remote byte with no channel stride (zent and
// brel have none; it must not reach their command word or count).
constexpr kiv_u32 kRemoteSingle =
    kiv::reg::make(kiv::reg::Class::window, 1, kiv::reg::Type::remote_single, 0x06);
int do_regcode_remote(Ctx &c) { return ctl(c, buf_req(KG_REG, 0, kRemoteSingle)).result; }
// The interrupt mask as a program writes back what it read before
// another's start.
int do_intmask(Ctx &c) { return scalar(c, KS_INTERRUPT_MASK, 0); }
// Continuous acquisition on or off: rewrites the ring's counters.
int do_fyncont_on(Ctx &c) { return scalar(c, KS_FYNCONT, 1); }
int do_fyncont_off(Ctx &c) { return scalar(c, KS_FYNCONT, 0); }
// Register actions a transfer start makes: the start state holds the old
// ones (kActionOld below), the call stores others, each register and value
// its own, so a start that mixes one action's value with the other's
// register shows in the board's registers.
constexpr kiv_u32 kActionReg[2] = {0x150, 0x154};
constexpr kiv_u32 kActionOld = 0x01, kActionNew = 0x02;
kiv_u32 action_desc(kiv_u32 off) { return kiv::reg::make(kiv::reg::Class::window, 4, kiv::reg::Type::direct, off); }
int do_actions(Ctx &c)
{
    int r = 0;
    for (kiv_u32 code : {(kiv_u32)KS_READ_START, (kiv_u32)KS_WRITE_START, (kiv_u32)KS_READ_END,
                         (kiv_u32)KS_WRITE_END})
        r |= ctl(c, buf_req(code, kActionNew, action_desc(kActionReg[1]), 1)).result;
    for (kiv_u32 code : {(kiv_u32)KS_READ_START_DELAY, (kiv_u32)KS_READ_END_DELAY,
                         (kiv_u32)KS_WRITE_START_DELAY, (kiv_u32)KS_WRITE_END_DELAY,
                         (kiv_u32)KS_FIRSTFLUSH})
        r |= scalar(c, code, 0);
    return r;
}
constexpr kiv_u32 kStartReg[2] = {0x148, 0x14C};
// The program's own register writes, to a register nothing else uses.
int do_reg_writes(Ctx &c)
{
    const kiv_u32 desc = action_desc(0x158);
    int r = ctl(c, buf_req(KS_REG, 0x11, desc)).result;
    r |= ctl(c, buf_req(KS_REG_OR, 0x100, desc)).result;
    r |= ctl(c, buf_req(KS_REG_AND, 0xFFFFFFFE, desc)).result;
    return r;
}
// The configuration's command word written back as read.
int do_config(Ctx &c)
{
    const kiv_buf got = record_of(ctl(c, buf_req(KG_CONFIG, 0, 4)));
    return ctl(c, buf_req(KS_CONFIG, got.value & 0xFFFFFFFFu, 4)).result;
}
// The merge a later mapping builds its list with, and the channel's
// time-out and overflow counts.
int do_mergeparms(Ctx &c)
{
    Request r;
    r.code = KS_MERGEPARMS;
    for (kiv_u32 v : {0u, 0u, 0u, 0u})
        r.arg(v);
    r.out_size = 16;
    return ctl(c, r).result;
}
int do_counts(Ctx &c) { return scalar(c, KS_INCTIMEOUT, 0) | scalar(c, KS_RESETCOUNT, 0); }
int do_reset_event_counter(Ctx &c) { return scalar(c, KS_RESET_EVENT_COUNTER, c.w.kind->event); }
int do_start_actions(Ctx &c)
{
    int r = ctl(c, buf_req(KS_STARTDMA, kActionNew, action_desc(kStartReg[1]))).result;
    r |= ctl(c, buf_req(KS_ENDDMA, kActionNew, action_desc(kStartReg[1]))).result;
    r |= scalar(c, KS_STARTACT, 1);
    r |= scalar(c, KS_ENDACT, 1);
    return r;
}
// fyn: the camera's start action, a remote register written at each start.
int do_fyn_start_action(Ctx &c)
{
    int r = ctl(c, buf_req(KS_STARTDMA, 0x03, kiv::reg::remote(0x10))).result;
    r |= scalar(c, KS_STARTACT, 1);
    return r;
}

// The board's causes, raised as the board would, and delivered.
std::function<tb::board::Board &()> g_board;
int deliver()
{
    int n = 0;
    for (int i = 0; i < 16 && g_board().interrupt_if_asserted() > 0; ++i)
        ++n;
    return 0;
}
int do_attention(Ctx &)
{
    if (auto *cb = tb::board::fam::CommandBlock::of(g_board()))
        (void)cb->raise_attention();
    return deliver();
}
// The count comes once the engine has moved what it holds.
std::function<void()> g_move;
int do_count(Ctx &)
{
    if (g_move)
        g_move();
    if (auto *cb = tb::board::fam::CommandBlock::of(g_board()))
        (void)cb->raise_count();
    return deliver();
}
// An interrupt whose cause ends no buffer: it reaches the reload with
// nothing in the engine.
std::function<void()> g_cause;
int do_cause(Ctx &)
{
    for (int i = 0; i < 2 && g_cause; ++i) {
        g_cause();
        (void)deliver();
    }
    return 0;
}
int do_ruk_input(Ctx &)
{
    if (auto ri = tb::board::fam::RukInterface::of(g_board()))
        (void)ri->fire_input(1);
    return deliver();
}
int do_frame_valid(Ctx &)
{
    if (auto cam = tb::board::camera::CameraBlock::of(g_board()))
        cam->frame_valid(0);
    return deliver();
}
int do_serial_byte(Ctx &)
{
    if (auto cam = tb::board::camera::CameraBlock::of(g_board()))
        cam->receive(0, {0x55});
    return deliver();
}

const unsigned kOnRuk = 1u << kiv::family::kRuk, kOnFyn = 1u << kiv::family::kFyn,
               kOnZent = 1u << kiv::family::kZent, kOnBrel = 1u << kiv::family::kBrel;

const Op kOps[] = {
    {"read", do_read, kFresh | kMapped | kDriver | kQRing | kAborted | kAbortTaken | kCopy,
     kA | kB | kB2},
    {"read without DMA", do_read_nodma, kFresh, kA | kB},
    {"write", do_write, kFresh | kDriver | kQRing | kAborted | kAbortTaken | kCopy, kA | kB | kB2},
    {"open", do_open, kFresh, kA | kB | kB2, {}, kAllFams, {}, true},
    {"open, KS_TEST_LOCK_ON 1", do_open_lock, kFresh | kLocked, kA | kB | kB2,
     {KS_TEST_LOCK_ON}, kAllFams, {}, true},
    {"close (not last)", do_close, kMapped | kLocked | kQRing, kA | kB | kB2, {}, kAllFams, {}, true},
    {"close (last)", do_close, kMapped | kLocked | kAborted | kAbortTaken | kPersist | kOutside, kA},
    {"KS_BUF 1 map", do_buf_map, kFresh | kMapped | kQRing | kCopy | kOutside, kA | kB,
     {KS_BUF}, kAllFams, {}, true},
    {"KS_BUF 1 address 0", do_buf_cut, kMapped, kA | kB, {KS_BUF}, kAllFams, {}, true},
    {"KS_NUMBUFS 2", do_numbufs, kMapped | kAborted | kAbortTaken | kOutside, kA | kB, {KS_NUMBUFS},
     kAllFams, {}, true},
    {"KS_SETBUF 1", do_setbuf, kMapped | kAborted | kAbortTaken, kA | kB, {KS_SETBUF}, kAllFams, {},
     true},
    {"KS_STARTBUF 0", do_start0, kMapped | kAborted | kAbortTaken | kCopy, kA | kB, {KS_STARTBUF}},
    {"KS_STARTBUF 1", do_startn, kMapped | kQRing | kAborted | kAbortTaken | kCopy | kPersist,
     kA | kB, {KS_STARTBUF}},
    {"KS_STOPBUF 0", do_stop_abort, kRunning, kA | kB, {KS_STOPBUF}},
    {"KS_STOPBUF 1 (finish)", do_stop_finish, kRunning, kA | kB, {KS_STOPBUF}},
    {"KS_RESUME", do_resume, kAborted | kAbortTaken | kRunning, kA | kB, {KS_RESUME}},
    {"KS_FREEBUF 0", do_free0, kRunning | kQRing | kAborted | kAbortTaken | kPersist | kOutside,
     kA | kB, {KS_FREEBUF}},
    {"KS_FREEBUF 1", do_free1, kRunning, kA | kB, {KS_FREEBUF}},
    {"KS_CLEAR_DMAID", do_clear, kMapped | kRunning | kQRing | kAborted | kAbortTaken | kOutside,
     kA | kB, {KS_CLEAR_DMAID}},
    {"KS_MAX_BUFFERS 4", do_maxbufs, kMapped | kOutside, kA | kB, {KS_MAX_BUFFERS}, kAllFams, {}, true},
    // On every family as A: the ring wait is a core A of the CI sample.
    {"KS_WAITBUF 2", do_waitbuf, kRunning, kA | kB, {KS_WAITBUF}},
    {"KS_DOTIMEOUT", do_dotimeout, kRunning, kA | kB, {KS_DOTIMEOUT}},
    {"KS_USER_DMA_WAKEUP 1", do_user_wakeup, kRunning, kA | kB, {KS_USER_DMA_WAKEUP}, kAllFams, {}, true},
    {"KS_SGLIST 1 empty", do_sglist_empty, kMapped | kRunning, kA | kB, {KS_SGLIST}, kAllFams, {}, true},
    {"KS_DRV_BUFFER 1", do_drv_copy, kMapped | kQRing | kAborted | kAbortTaken, kA | kB,
     {KS_DRV_BUFFER}, kAllFams, {}, true},
    {"KS_DRV_BUFFER 0", do_drv_user, kDriver | kCopy | kPersist, kA | kB, {KS_DRV_BUFFER}, kAllFams, {}, true},
    {"KS_DRV_BUFFER 0, then KS_BUF 1 map", do_user_then_map, 0, kB, {KS_DRV_BUFFER, KS_BUF}},
    {"KS_TEST_LOCK_ON 1", do_lock_on, kFresh, kA | kB | kB2, {KS_TEST_LOCK_ON}, kAllFams, {}, true},
    {"KS_TEST_LOCK_ON 0", do_lock_off, kLocked, kA | kB, {KS_TEST_LOCK_ON}, kAllFams, {}, true},
    {"KG_REG", do_regcode, kFresh | kLocked, kA | kB, {KG_REG}, kAllFams, {}, true},
    {"KG_REG type 2 (one remote byte)", do_regcode_remote, kFresh | kLocked, kA | kB, {KG_REG}},
    {"KS_BUF 1 map, address never mapped", do_buf_bad, kMapped | kQRing, kA | kB, {KS_BUF}},
    {"KS_INTERRUPT_MASK 0", do_intmask, kFresh | kRunning, kA | kB | kB2, {KS_INTERRUPT_MASK}},
    {"register actions (KS_READ_START, KS_WRITE_START, KS_READ_END, KS_WRITE_END, delays, "
     "KS_FIRSTFLUSH 0)",
     do_actions, kFresh | kRunning, kA | kB,
     {KS_READ_START, KS_WRITE_START, KS_READ_END, KS_WRITE_END, KS_READ_START_DELAY,
      KS_READ_END_DELAY, KS_WRITE_START_DELAY, KS_WRITE_END_DELAY, KS_FIRSTFLUSH}},
    {"register writes (KS_REG, KS_REG_OR, KS_REG_AND)", do_reg_writes, kFresh | kLocked, kA | kB,
     {KS_REG, KS_REG_OR, KS_REG_AND}},
    {"KS_CONFIG (command word written back)", do_config, kRunning, kA | kB, {KS_CONFIG, KG_CONFIG}},
    {"KS_MERGEPARMS", do_mergeparms, kMapped, kA | kB, {KS_MERGEPARMS}},
    {"KS_INCTIMEOUT, KS_RESETCOUNT", do_counts, kRunning, kA | kB, {KS_INCTIMEOUT, KS_RESETCOUNT}},
    {"KS_RESET_EVENT_COUNTER", do_reset_event_counter, kFresh, kA | kB, {KS_RESET_EVENT_COUNTER}},
    {"start and end actions (KS_STARTDMA, KS_ENDDMA, KS_STARTACT, KS_ENDACT)", do_start_actions,
     kMapped | kRunning, kA | kB, {KS_STARTDMA, KS_ENDDMA, KS_STARTACT, KS_ENDACT}},
    {"KS_STARTDMA remote register", do_fyn_start_action, kMapped | kRunning, kA | kB, {KS_STARTDMA},
     kOnFyn},
    {"KS_FYNCONT 1", do_fyncont_on, kMapped | kRunning, kA | kB, {KS_FYNCONT}, kOnFyn},
    {"KS_FYNCONT 0", do_fyncont_off, kRunning, kA | kB, {KS_FYNCONT}, kOnFyn},
    {"KS_ADD_EVENT_FUNC", do_add_event, kFresh, kA | kB | kB2, {KS_ADD_EVENT_FUNC}},
    {"KS_DEL_EVENT_FUNC", do_del_event, kFresh, kA | kB, {KS_DEL_EVENT_FUNC}},
    {"KS_WAIT_EVENT", do_wait_event, kFresh, kA | kB, {KS_WAIT_EVENT}},
    {"KS_DIRECTION 0", do_direction, 0, kB, {KS_DIRECTION}},
    {"KS_EVENT_SIG on", do_sig_on, kFresh, kA | kB | kB2, {KS_EVENT_SIG}},
    {"KS_EVENT_SIG off", do_sig_off, kFresh, kA | kB, {KS_EVENT_SIG}},
    {"read-only group (KG_BYTECOUNT, KG_BUFBYTECOUNT, KG_BUFDONE, KG_TODO)", do_readonly, 0, kB,
     {KG_BYTECOUNT, KG_BUFBYTECOUNT, KG_BUFDONE, KG_TODO}},
    {"own ring mapped and started (KS_NUMBUFS 1 if it has no size, KS_BUF 0, KS_STARTBUF 1)", do_own_ring, 0,
     kB | kB2, {KS_NUMBUFS, KS_BUF, KS_STARTBUF}},
    {"KS_CLEAR_DMAID, then Q maps and starts its ring", do_clear_then_q_ring, 0, kB,
     {KS_CLEAR_DMAID}},
    {"KS_ZENT_FUNCTION", do_zent_function, kFresh | kMapped, kA | kB, {}, kOnZent, {KS_ZENT_FUNCTION}},
    {"KS_ZENT_COMMAND", do_zent_command, 0, kB, {}, kOnZent, {KS_ZENT_COMMAND}},
    {"KS_ZENT_READ_CMD", do_zent_read_cmd, 0, kB, {}, kOnZent, {KS_ZENT_READ_CMD}},
    {"KS_BREL_FUNCTION 2", do_brel_function, 0, kB, {}, kOnBrel, {KS_BREL_FUNCTION}},
    {"KS_BREL_ATTN 1", do_brel_attn, kFresh, kA | kB, {}, kOnBrel, {KS_BREL_ATTN}},
    {"KS_BREL_READ_CMD", do_brel_read_cmd, 0, kB, {}, kOnBrel, {KS_BREL_READ_CMD}},
    {"KS_FVAL_DONE 1", do_fval_done, kFresh, kA | kB, {KS_FVAL_DONE}, kOnFyn},
    {"completion interrupt", do_interrupt, 0, kWorldB},
    {"a cause without an end", do_cause, 0, kWorldB},
    {"attention", do_attention, 0, kWorldB, {}, kOnZent | kOnBrel},
    {"brel count", do_count, 0, kWorldB, {}, kOnBrel},
    {"ruk input 1", do_ruk_input, 0, kWorldB, {}, kOnRuk},
    {"frame valid", do_frame_valid, 0, kWorldB, {}, kOnFyn},
    {"serial byte received", do_serial_byte, 0, kWorldB, {}, kOnFyn},
    {"signal to A", do_signal, 0, kWorldB},
    {"module stop", do_module_stop, 0, kWorldB},
};
bool on_board(const Op &o, const BoardKind &b) { return o.fams == 0 || (o.fams & fam_bit(b.family)); }

bool is(const Op *op, Fn fn) { return op && op->fn == fn; }
bool is_last_close(const Op *op) { return op && std::strcmp(op->name, "close (last)") == 0; }

// ---- pairs ---------------------------------------------------------------------------------------------

enum class Variant { sibling, process, world, channel };

const char *variant_name(Variant v)
{
    switch (v) {
    case Variant::sibling: return "sibling thread";
    case Variant::process: return "other process";
    case Variant::world: return "the world";
    case Variant::channel: return "other process, other channel";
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
    do_buf_cut,  do_resume,     do_sglist_empty, do_own_ring, do_user_then_map,
    do_clear_then_q_ring, do_buf_bad, do_fyncont_off,
};
// Calls that count themselves ring users or hold the engine.
const std::vector<Fn> kRingUsers = {
    do_read,  do_read_nodma, do_write,   do_start0, do_startn,   do_free0,    do_free1,
    do_clear, do_drv_copy,   do_drv_user, do_close, do_waitbuf,  do_buf_map,  do_buf_cut,
    do_sglist_empty, do_own_ring, do_user_then_map, do_clear_then_q_ring, do_buf_bad,
};
// Calls that hold the whole ring from their first section to their last.
const std::vector<Fn> kHolders = {do_clear, do_close, do_free0, do_free1};
// Calls that hand buffer 1 to another list, or take it away.
const std::vector<Fn> kBuffer1 = {do_buf_map, do_buf_cut, do_buf_bad, do_user_then_map};

// One answer per refused call and other call; two only where the point
// decides which section of the refused call meets the other (before its
// transfer starts, or after), and the reason says which is which.
const std::vector<Allowed> &allowed()
{
    static const std::vector<Allowed> v = {
        {{do_resume},
         {do_read, do_read_nodma, do_write, do_clear, do_close, do_free0, do_free1,
          do_clear_then_q_ring},
         {-16},
         "the ring is held by a one-buffer transfer, a clear or a free: the resume is refused"},
        {kTransfers, kTransfers, {-16},
         "the other transfer holds buffer 0 from its claim: this one's claim is refused"},
        {{do_read, do_write},
         {do_clear, do_close, do_free0, do_free1, do_drv_user, do_user_then_map,
          do_clear_then_q_ring},
         {-16, -4},
         "the other call holds or sets the ring afresh: before this transfer's claim the claim is "
         "refused (-16), once it runs it is no longer its own (-4)"},
        {{do_read_nodma}, {do_clear, do_close, do_free0, do_free1, do_clear_then_q_ring}, {-16},
         "the ring is held by a clear or a free: the claim is refused"},
        {{do_read, do_write},
         {do_stop_abort, do_stop_finish, do_setbuf, do_user_wakeup},
         {-4},
         "the transfer, under way, is stopped, the ring restarted or its wait woken by the "
         "program: it ends with -4"},
        {{do_numbufs},
         {do_read, do_read_nodma, do_write, do_clear, do_close, do_free0, do_free1},
         {-22},
         "a one-buffer transfer, a clear or a free holds the ring: the size is refused"},
        {{do_setbuf, do_drv_user, do_user_then_map}, {do_read, do_read_nodma, do_write}, {-22},
         "a one-buffer transfer holds the engine or buffer 0 (calls of several: the ones before "
         "stay done)"},
        {{do_start0, do_startn},
         {do_read, do_read_nodma, do_write, do_clear, do_close, do_free0, do_free1,
          do_clear_then_q_ring},
         {-16},
         "buffer 0 is a one-buffer transfer's, or the ring is being cleared or freed: the start is "
         "refused"},
        {{do_startn}, {do_numbufs, do_setbuf, do_clear_then_q_ring, do_own_ring}, {-16},
         "copy mode: the ring was set afresh after the start copied its output data for the "
         "counters it had: the start is refused"},
        {{do_maxbufs}, kRingUsers, {-22}, "the buffer table has users: it is not replaced"},
        {{do_free0, do_free1}, kBuffer1, {-22},
         "the buffer was mapped again after the free's abort: the release is refused (a start "
         "or a resume is refused while the free holds the ring)"},
        {{do_free0}, kTransfers, {-22},
         "buffer 0 is a one-buffer transfer's, claimed before the free's section: its release "
         "is refused"},
        {{do_own_ring, do_clear_then_q_ring}, {do_clear, do_close, do_free0, do_free1}, {-16},
         "a clear or a free holds the ring: the new ring's start is refused (calls of several: "
         "the ones before stay done)"},
        {{do_clear_then_q_ring}, {do_read, do_read_nodma, do_write}, {-16, -22},
         "P's one-buffer transfer holds buffer 0: Q's mapping is refused as another process's "
         "(-22) while P owns the channel, its start (-16) once the mapping is Q's"},
        {{do_sglist_empty},
         {do_buf_map, do_buf_bad, do_clear, do_free1, do_close, do_user_then_map},
         {-22},
         "buffer 1 changes hands while the code holds its record"},
        {{do_buf_cut}, {do_clear, do_free1}, {0},
         "the cut found buffer 1's list still in place; the release that followed took it"},
        // Three calls: the sibling's clear, then Q's mapping of buffer 0.
        {{do_buf_cut}, {do_clear_then_q_ring}, {-12},
         "the cut comes after the sibling's clear and before Q's mapping: buffer 1 has no list "
         "and the channel no owner, as in that order of the three calls"},
        {{do_clear_then_q_ring}, {do_buf_map}, {-22},
         "the mapping comes after the sibling's clear and before Q's mapping: it stands, the "
         "channel is P's and Q's mapping is refused as another process's, as in that order of "
         "the three calls"},
        {{do_sglist_empty}, {do_clear_then_q_ring}, {0},
         "the code comes after the sibling's clear and before Q's mapping: buffer 1 has no list "
         "and the channel no owner, as in that order of the three calls; nothing is changed"},
        {{do_buf_map, do_buf_cut, do_buf_bad},
         {do_buf_map, do_buf_cut, do_buf_bad, do_clear, do_free1, do_close, do_user_then_map,
          do_drv_user, do_sglist_empty},
         {-22},
         "buffer 1 changes hands while the code holds its record"},
        {{do_read, do_read_nodma, do_write, do_waitbuf}, {do_user_wakeup}, {-4},
         "the program's wake-up ends the wait of a transfer"},
        {{do_waitbuf}, {do_clear, do_close, do_clear_then_q_ring}, {-4},
         "the ring the wait waited on was cleared: what it waited for is gone"},
    };
    return v;
}

bool contains(const std::vector<Fn> &v, Fn f)
{
    return std::find(v.begin(), v.end(), f) != v.end();
}

// Pairs explored a second time with B stopping where it pauses (the
// abort's sleep of a free or a clear, which holds the ring across it)
// until A has gone on, against an A that changes the ring or waits on it.
bool b_pauses(const Pair &p)
{
    static const std::vector<Fn> pausing = {do_free0, do_free1, do_clear, do_close,
                                            do_clear_then_q_ring};
    return p.variant != Variant::world && contains(pausing, p.b->fn) &&
           (contains(kRingChanges, p.a->fn) || is(p.a, do_waitbuf));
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
    // The ring's counters and generation, the engine, and the bytes.
    kiv_u32 todo = 0, done = 0, loaded = 0, prepared = 0, gen = 0, abort = 0;
    bool engine_runs = false;
    unsigned engine_aborts = 0;
    uint64_t bytes = 0; // a hash of every program buffer's bytes
    int owner1 = 0;     // the other channel
    kiv_u32 numbufs1 = 0;
    // brel: a start or transfer still waiting for the board, each channel.
    int turn = 0, turn1 = 0;

    bool operator==(const Print &) const = default;
    // counters: also the ring's counters and the engine's abort count, which
    // a transfer cut short by the other call leaves where the cut was.
    bool same_state(const Print &o, bool counters = true) const
    {
        Print a = *this, b = o;
        for (int k = 0; k < 2; ++k) {
            a.ans[k] = b.ans[k] = 0;
            a.end[k] = b.end[k] = 0;
        }
        if (!counters)
            for (Print *x : {&a, &b}) {
                x->todo = x->done = x->loaded = x->prepared = x->gen = x->abort = 0;
                x->engine_aborts = 0;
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
          << ", event refs " << refs << (count_armed ? ", count armed" : "") << "; ring todo "
          << todo << " done " << done << " loaded " << loaded << " prepared " << prepared
          << (gen ? " set afresh" : "") << (abort ? " aborted" : "") << ", engine "
          << (engine_runs ? "runs" : "idle") << " aborts " << engine_aborts << ", bytes "
          << std::hex << bytes << std::dec << "; other channel owner " << owner1 << " ring "
          << numbufs1;
        if (turn || turn1)
            o << "; waits for the board: turn " << turn << " / other channel " << turn1;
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
        p.buf[b].user = p.buf[b].listed && r.os.map.user_mem != 0;
        p.buf[b].memory = p.buf[b].listed ? w.role_of_memory(r.m_user_address) : 0;
    }
    p.lock_holder = w.role_of_pid(w.c0->m_RegLockHolder);
    p.lock_brief = w.c0->m_RegLockBrief != 0;
    p.open = d->m_IsOpen;
    p.refs = w.c0->m_EventRefs[w.kind->event];
    p.todo = (kiv_u32)d->m_Todo;
    p.done = (kiv_u32)d->m_Done;
    p.loaded = (kiv_u32)d->m_Loaded;
    // A free run's progress is how long the board ran it, which no order
    // fixes: only whether it ran, and what it has in flight.
    if (d->m_Freerun) {
        p.loaded = (kiv_u32)kiv::ring_diff(d->m_Loaded, d->m_Done);
        p.done = p.done != 0 ? 1 : 0;
    }
    p.prepared = (kiv_u32)d->m_Prepared;
    // Whether the ring was set afresh: how often depends on the order.
    p.gen = d->m_RingGen != w.gen0 ? 1 : 0;

    // Whether the ring was aborted matters to its owner's next resume only.
    p.abort = d->dma_pid != 0 ? d->m_Abort : 0;
    if (w.engine) {
        p.engine_runs = !w.engine->idle();
        p.engine_aborts = w.engine->snapshot().aborts;
    }
    uint64_t h = 1469598103934665603ull;
    for (int k = 0; k < kProcs; ++k)
        for (int s : {kRing0, kRing1, kOut}) {
            // A call's own buffer: the transfer checks judge it.
            const uint8_t *v =
                static_cast<const uint8_t *>(w.proc[k]->view(w.region[k][s] + kLead, kBytes));
            for (size_t i = 0; i < kBytes; ++i)
                h = (h ^ v[i]) * 1099511628211ull;
        }
    // A free run fills its buffers as far as it got: no order has its bytes.
    p.bytes = d->m_Freerun ? 0 : h;
    p.turn = d->m_Turn;
    if (w.d1) {
        p.owner1 = w.role_of_pid(w.d1->dma_pid);
        p.numbufs1 = w.d1->m_Numbufs;
        p.turn1 = w.d1->m_Turn;
    }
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
    std::vector<std::string> bad = w.reg_bad;
    for (Kiv_Dev *d : {w.d, w.d1}) {
    if (!d)
        continue;
    const std::string on = d == w.d ? "" : " of the other channel";
    for (int b = 0; d->m_Rbufs && b < d->m_MaxRbufs; ++b) {
        const rbuf &r = d->m_Rbufs[b];
        if (!holds_memory(&r))
            continue;
        const int owner = w.role_of_pid(d->dma_pid);
        // Persistent modes keep their driver pages from owner to owner.
        if (owner == 0 && !r.os.map.user_mem && d->m_persistent_buffers)
            continue;
        if (owner == 0) {
            bad.push_back("buffer " + std::to_string(b) + on + " holds pages in a ring nobody owns");
            continue;
        }
        if (r.os.map.user_mem) {
            const int mem = w.role_of_memory(r.m_user_address);
            if (mem == 0 || (mem - 1) / kSlots + 1 != owner)
                bad.push_back("buffer " + std::to_string(b) + on + " holds pages of memory " +
                              std::to_string(mem) + " in a ring of process " +
                              std::to_string(owner));
            // A one-buffer transfer's memory ended with its call.
            const int slot = mem == 0 ? -1 : (mem - 1) % kSlots;
            auto transfer = [&](int x) {
                return w.done[x] && (is(w.op[x], do_read) || is(w.op[x], do_write) ||
                                     is(w.op[x], do_read_nodma));
            };
            if ((slot == kOpA && transfer(0)) || (slot == kOpB && transfer(1)))
                bad.push_back("buffer " + std::to_string(b) + on + " still holds memory " +
                              std::to_string(mem) + " of a call that ended");
        }
    }
    }
    // The bytes a transfer answers are the bytes the board moved, into its buffer.
    for (int a = 0; a < 2; ++a) {
        const Fn fn = w.op[a] ? w.op[a]->fn : nullptr;
        if ((fn != do_read && fn != do_write) || !w.done[a] || w.ans[a] <= 0 || !w.eng[w.chan_of[a]])
            continue;
        // A transfer ended by its time-out answers its size; the program
        // learns of the time-out and the bytes moved from the channel.
        Kiv_Dev *td = w.chan_of[a] ? w.d1 : w.d;
        if (td && td->m_timeout != 0)
            continue;
        const size_t n = std::min((size_t)w.ans[a], kBytes);
        const uint8_t *v = static_cast<const uint8_t *>(
            w.proc[w.who_of[a]]->view(w.region[w.who_of[a]][a == 0 ? kOpA : kOpB] + kLead, n));
        const char *who = a == 0 ? "A" : "B";
        tb::board::sg::Engine &e = *w.eng[w.chan_of[a]];
        if (fn == do_write) {
            const std::vector<uint8_t> out = e.output_bytes();
            if (std::search(out.begin(), out.end(), v, v + n) == out.end())
                bad.push_back(std::string(who) + "'s write answered " + std::to_string(w.ans[a]) +
                              " but the board did not take those bytes from its buffer (" +
                              std::to_string(out.size()) + " bytes sent in all)");
        } else {
            bool found = false;
            for (uint32_t seq = 0; seq < 64 && !found; ++seq)
                found = tb::board::sg::pattern_mismatch(v, n, w.chan_of[a], seq, 0) < 0;
            if (!found)
                bad.push_back(std::string(who) + "'s read answered " + std::to_string(w.ans[a]) +
                              " but its buffer does not hold a buffer the board filled");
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
    if (w.d->m_use_buffer_copy && !w.d->m_Freerun &&
        kiv::ring_diff(w.d->m_Prepared, w.d->m_Todo) > 0)
        bad.push_back("copy mode: data prepared for buffers no start queued (prepared " +
                      std::to_string((kiv_u32)w.d->m_Prepared) + ", to do " +
                      std::to_string((kiv_u32)w.d->m_Todo) + ")");
    if (p.count_armed)
        bad.push_back("the count is armed with no count event and no output holding it");
    // A start or an end that acts while the other call stores actions may
    // act on the old ones or the new, for a transfer's start and its end
    // alike; but each action whole: its value in its own register.
    if (w.actions)
        for (const kiv_u32 *regs : {kActionReg, kStartReg}) {
            const kiv_u32 old_reg = g_board().peek(0, regs[0]), new_reg = g_board().peek(0, regs[1]);
            if ((old_reg & ~kActionOld) != 0 || (new_reg & ~kActionNew) != 0)
                bad.push_back("a register action wrote one action's value into the other's register "
                              "(old register " + std::to_string(old_reg) + ", new register " +
                              std::to_string(new_reg) + ")");
        }
    // The engine runs only lists of the owner's ring as it stands.
    for (int ch = 0; ch < 2; ++ch) {
    Kiv_Dev *d = ch ? w.d1 : w.d;
    if (d && w.eng[ch] && !w.eng[ch]->idle()) {
        const auto snap = w.eng[ch]->snapshot();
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

    // The buffer channel d's ring is at is an output not yet done.
    static bool output_in_progress(const Kiv_Dev *d)
    {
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
            // brel: one count for both channels, given to one at a time.
            if (w && w->kind->count_rule && w->eng[1] && !w->eng[0]->idle() && !w->eng[1]->idle())
                add_reg_bad("both channels' engines hold a buffer at once: the board's one count "
                            "was given to two");
            size_t moved = engine(0).run_until_interrupt();
            if (w && w->eng[1])
                moved += w->eng[1]->run_until_interrupt();
            const int r = board(0).interrupt_if_asserted();
            if (moved == 0 && r <= 0) {
                // brel: an output ends at its count, which the board's input
                // gives once the engine has moved everything. Only while an
                // output buffer is the one in progress, on either channel (the
                // count is the board's): a count armed otherwise stays for the
                // checks to find.
                tb::board::fam::CommandBlock *cb =
                    w && w->kind->count_rule ? tb::board::fam::CommandBlock::of(board(0)) : nullptr;
                bool output_moved = false;
                for (int ch = 0; ch < 2 && cb; ++ch) {
                    const Kiv_Dev *d = ch == 0 ? w->d : w->d1;
                    if (d && w->eng[ch] && output_in_progress(d) && w->eng[ch]->idle())
                        output_moved = true;
                }
                if (output_moved && !board(0).line() && cb->raise_count()) {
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
        scan_registers();
        for (int i = 0; i < 4 && complete(); ++i) {
        }
        tb::board::clear_accesses();
    }

    // zent and brel have no remote registers: 0xC4 and 0xCC of the first
    // window are the command word and (brel) the transfer count. A byte
    // written there is a remote register's index or data reaching them.
    void scan_registers()
    {
        if (!w || !pair.board->command_word)
            return;
        tb::board::Filter f;
        f.board = 0;
        f.window = 0;
        f.width = 1;
        f.dir = tb::board::Dir::write;
        for (const tb::board::Access &a : tb::board::accesses(f))
            if (a.offset == 0xC4 || a.offset == 0xCC) {
                add_reg_bad("a remote register access reached the command word or count (" +
                            tb::board::describe(a) + ")");
                break;
            }
    }
    void add_reg_bad(const std::string &m)
    {
        if (std::find(w->reg_bad.begin(), w->reg_bad.end(), m) == w->reg_bad.end())
            w->reg_bad.push_back(m);
    }

    // brel: one count and one command word for both channels. What B's own
    // path wrote there while channel 0's engine ran, from another channel.
    static void on_b_stop(void *arg)
    {
        World *w = static_cast<World *>(arg);
        if (w->b_to == SIZE_MAX)
            w->b_to = tb::board::count_accesses({});
    }
    struct BWindow {
        size_t from = 0;
        bool busy = false;
        uint16_t command = 0;
    };
    BWindow b_begin()
    {
        BWindow bw;
        w->b_to = SIZE_MAX;
        bw.from = tb::board::count_accesses({});
        bw.busy = w->eng[0] && !w->eng[0]->idle();
        if (auto *cb = tb::board::fam::CommandBlock::of(board(0)))
            bw.command = cb->command();
        tb::sched::set_stop_hook(on_b_stop, w.get());
        return bw;
    }
    void b_end(const BWindow &bw)
    {
        tb::sched::set_stop_hook(nullptr, nullptr);
        const size_t to = w->b_to == SIZE_MAX ? tb::board::count_accesses({}) : w->b_to;
        if (!bw.busy || !pair.board->count_rule || w->chan_of[1] == 0)
            return;
        tb::board::Filter f;
        f.board = 0;
        f.window = 0;
        f.dir = tb::board::Dir::write;
        const std::vector<tb::board::Access> all = tb::board::accesses();
        for (size_t i = bw.from; i < to && i < all.size(); ++i) {
            const tb::board::Access &a = all[i];
            if (!f.matches(a))
                continue;
            const bool count = a.offset == 0xCC;
            const bool command = a.offset == 0xC4 && a.width >= 2 &&
                                 ((a.value ^ bw.command) & 0x1FFF) != 0;
            if (count || command) {
                add_reg_bad(std::string("B on the other channel wrote channel 0's running ") +
                            (count ? "count" : "command word") + " (" + tb::board::describe(a) +
                            ")");
                break;
            }
        }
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

    Ctx ctx(Who who, int actor)
    {
        return Ctx{*w, who, actor, actor == 1 && pair.variant == Variant::channel ? w->d1 : w->d};
    }

    void as(Who who, const std::function<void(Ctx &)> &fn)
    {
        w->proc[who]->run([&] {
            Ctx c{*w, who, 0, w->d};
            fn(c);
        });
    }

    Who b_who() const
    {
        return pair.variant == Variant::process || pair.variant == Variant::channel ? Q : P;
    }

    void arrange()
    {
        w = std::make_unique<World>();
        w->kind = pair.board;
        g_complete = [this] { return complete(); };
        g_board = [this]() -> tb::board::Board & { return board(0); };
        g_cause = [this] { engine(0).raise_cause(); };
        g_move = [this] {
            for (auto *e : w->eng)
                if (e)
                    (void)e->run_until_idle();
        };
        tb::harness::StartOptions o;
        o.profiles.push_back(pair.board->family == kiv::family::kFyn
                                 ? tb::board::camera::camera_board_profile()
                                 : tb::board::family_board_profile());
        ASSERT_EQ(start({pair.board->id}, o), 0);
        w->d = dev(0);
        w->engine = &engine(0);
        w->eng[0] = &engine(0);
        w->c0 = w->d->m_chan0_p ? w->d->m_chan0_p : w->d;
        if (minors() > 1 && dev(1)->m_chan0_p == w->c0) {
            w->d1 = dev(1);
            w->eng[1] = &engine(0, 1);
        }
        for (Kiv_Dev *d : {w->d, w->d1}) {
            if (!d)
                continue;
            d->m_FirstFlush = d->m_DoFlush = 0;
            d->m_DoStartDma = d->m_DoReadStart = d->m_DoReadEnd = d->m_DoEndDma = 0;
            d->m_ReadTimeout = d->m_WriteTimeout = 1000;
        }
        tb::set_event_recording(false); // nothing here reads the log
        w->actions = is(pair.a, do_actions) || is(pair.b, do_actions) ||
                     is(pair.a, do_start_actions) || is(pair.b, do_start_actions);
        if (w->actions)
            for (kiv_u32 r : {kActionReg[0], kActionReg[1], kStartReg[0], kStartReg[1]})
                board(0).poke(0, r, 0);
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
        w->who_of[0] = P;
        w->who_of[1] = b_who();
        w->chan_of[1] = pair.variant == Variant::channel ? 1 : 0;

        // Files: P's, and the other process's own; the last close has P's
        // alone (shared with the other process, which forked), a close
        // that is not the last closes a second file of its caller's.
        auto open_file = [&](Who who, Kiv_Dev *d) {
            w->proc[who]->run([&] {
                Ctx c{*w, who, 0, d};
                EXPECT_EQ(do_open(c), 0);
            });
            return (int)w->files.size() - 1;
        };
        const int f0 = open_file(P, w->d);
        w->file_of[0] = f0;
        if (pair.variant == Variant::channel) {
            (void)open_file(Q, w->d1);
            if (is(pair.b, do_close))
                w->file_of[1] = open_file(Q, w->d1);
            if (is(pair.a, do_close) && !is_last_close(pair.a))
                w->file_of[0] = open_file(P, w->d);
        } else if (is_last_close(pair.a)) {
            if (pair.variant == Variant::process)
                w->files[(size_t)f0].of[Q] = true;
        } else {
            if (pair.variant == Variant::process || pair.start == kQRing ||
                is(pair.b, do_clear_then_q_ring))
                (void)open_file(Q, w->d);
            if (is(pair.a, do_close))
                w->file_of[0] = open_file(P, w->d);
            if (is(pair.b, do_close))
                w->file_of[1] = open_file(b_who(), w->d);
        }

        const unsigned ring = kMapped | kRunning | kAborted | kCopy | kPersist | kOutside;
        as(P, [&](Ctx &c) {
            EXPECT_EQ(do_add_event(c), 0);
            const int mode = pair.start == kDriver    ? 2
                             : pair.start == kCopy    ? 1
                             : pair.start == kPersist ? 5
                                                      : 0;
            EXPECT_GE(scalar(c, KS_DRV_BUFFER, (uint32_t)mode), 0);
            EXPECT_EQ(scalar(c, KS_NUMBUFS, kRingSize), 0);
            if (pair.start & ring) {
                EXPECT_EQ(ks_buf(c, 0, w->buf(P, kRing0), kBytes, 1), 0);
                EXPECT_EQ(ks_buf(c, 1, w->buf(P, kRing1), kBytes, 0), 0);
            }
            if (pair.start == kOutside) {
                EXPECT_EQ(ks_buf(c, kOutIndex, w->buf(P, kOut), kBytes, 0), 0);
            }
            if (w->actions) {
                for (kiv_u32 code : {(kiv_u32)KS_READ_START, (kiv_u32)KS_WRITE_START,
                                     (kiv_u32)KS_READ_END, (kiv_u32)KS_WRITE_END})
                    EXPECT_EQ(ctl(c, buf_req(code, kActionOld, action_desc(kActionReg[0]), 1)).result, 0);
                EXPECT_EQ(ctl(c, buf_req(KS_STARTDMA, kActionOld, action_desc(kStartReg[0]))).result, 0);
                EXPECT_EQ(ctl(c, buf_req(KS_ENDDMA, kActionOld, action_desc(kStartReg[0]))).result, 0);
            }
            if (pair.start == kRunning || pair.start == kAborted || pair.start == kAbortTaken) {
                EXPECT_EQ(scalar(c, KS_STARTBUF, kRingSize), 0);
            }
            if (pair.start == kAborted || pair.start == kAbortTaken) {
                EXPECT_EQ(scalar(c, KS_STOPBUF, 0), 0);
            }
            if (pair.start == kLocked) {
                EXPECT_EQ(scalar(c, KS_TEST_LOCK_ON, 1), 0);
            }
        });
        // An interrupt after the stop (a cause of its own where the abort
        // raised none) has gone through the reload: a stopped ring keeps
        // its abort and loads nothing; the engine holds nothing, the work
        // is left.
        if (pair.start == kAbortTaken) {
            (void)complete();
            engine(0).raise_cause();
            (void)board(0).interrupt_if_asserted();
            EXPECT_TRUE(engine(0).idle()) << "the engine holds a buffer after the abort";
            EXPECT_GT(w->d->m_Todo - w->d->m_Done, 0u) << "no work left after the stop";
        }
        if (pair.start == kQRing) {
            as(Q, [&](Ctx &c) {
                EXPECT_EQ(ks_buf(c, 0, w->buf(Q, kRing0), kBytes, 1), 0);
                EXPECT_EQ(ks_buf(c, 1, w->buf(Q, kRing1), kBytes, 0), 0);
            });
        }
        w->gen0 = w->d->m_RingGen;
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
                Kiv_Dev *d = f.chan ? w->d1 : w->d;
                w->proc[who]->run([&] { (void)kiv_private_release(d); });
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
            BWindow bw;
            if (actor == 1)
                bw = b_begin();
            w->ans[actor] = op->fn(c);
            if (actor == 1)
                b_end(bw);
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
        bool paused = false;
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
            // A has ended: a B that pauses runs on to its end.
            tb::sched::release_action();
            if (is(pair.b, do_signal))
                clear_signals();
            drive(true);
            clear_signals();
        };
        s.action = [&] {
            w->started[1] = true;
            tb::os::PidScope scope(w->pid_of[1] ? w->pid_of[1] : tb::os::current_pid());
            Ctx c = ctx(b_who(), 1);
            const BWindow bw = b_begin();
            w->ans[1] = pair.b->fn(c);
            b_end(bw);
            w->done[1] = true;
        };
        s.on_sleep = [&] {
            // B may still run (woken meanwhile): the world's step would block
            // on what B holds, and a blocked step counts as nothing changed.
            // Bounded in time, not in turns: on a loaded machine B may take
            // long to get as far as it gets.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            bool ran = false;
            while (b_runs() && std::chrono::steady_clock::now() < until) {
                ran = true;
                std::this_thread::yield();
            }
            // A looked at its flag while B ran on, and B may have given back
            // what A waits for since (a lock, then ended): A looks again now
            // that B stands still, before a time-out or a signal is counted
            // against it. How far B got by then is the machine's load.
            if ((ran && !b_runs()) || !w->looked_again) {
                w->looked_again = true;
                return true;
            }
            const bool acted = step(true, 0, ++w->sleeps > 256);
            // What the world did may have woken B.
            w->looked_again = !acted;
            return acted;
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
                    // A call refused as it is when it comes second changed
                    // nothing: it cannot be why the other is refused. (Not
                    // a call of several, whose first ones may have acted.)
                    // Nor a free or a clear, which holds the ring from its
                    // first section to its last whatever it answers, nor a
                    // mapping that fails after it took buffer 1's record.
                    auto doomed = [&](int a) {
                        const Op *op = w->op[a];
                        const bool several = is(op, do_own_ring) || is(op, do_user_then_map) ||
                                             is(op, do_clear_then_q_ring) ||
                                             contains(kHolders, op->fn) || is(op, do_buf_bad);
                        const int second = a == 0 ? ba.ans[0] : ab.ans[1];
                        return !several && second < 0 && now.ans[a] == second;
                    };
                    auto answers_ok = [&](const Print &ref) {
                        for (int a = 0; a < 2; ++a)
                            if (now.ans[a] != ref.ans[a] && now.ans[a] != ab.ans[a] &&
                                now.ans[a] != ba.ans[a] &&
                                (!listed(pair, a, now.ans[a]) || doomed(1 - a)))
                                return false;
                        return true;
                    };
                    // A call that answered a listed refusal was cut short: its
                    // counters are where the cut left them.
                    bool cut = false;
                    for (int a = 0; a < 2; ++a)
                        cut = cut || (now.ans[a] != ab.ans[a] && now.ans[a] != ba.ans[a]);
                    // So is a transfer its time-out ended.
                    cut = cut || w->d->m_timeout != 0 || (w->d1 && w->d1->m_timeout != 0);
                    for (const Print &ref : {ab, ba})
                        ok = ok || (now.same_state(ref, !cut) && answers_ok(ref));
                    for (const Print &ref : {alone_a, alone_b})
                        ok = ok || (now.same_state(ref, !cut) && answers_ok(ref));
                    // The owner's sibling clears while the owner's one-buffer
                    // transfer holds the channel from its claim: the clear
                    // keeps the owner for the transfer, which then runs on the
                    // cleared channel as in B then A. The clear's abort of the
                    // idle engine moved nothing; its flag goes with the next
                    // start or resume.
                    if (!ok && pair.variant == Variant::sibling && contains(kTransfers, pair.a->fn) &&
                        (is(pair.b, do_clear) || is(pair.b, do_close))) {
                        Print idle = now;
                        idle.engine_aborts = ba.engine_aborts;
                        idle.abort = ba.abort;
                        ok = idle.same_state(ba) && answers_ok(ba) && !now.engine_runs;
                    }
                    // A call of several refused at a later step leaves the
                    // earlier steps done: no serial state to compare with,
                    // the invariants above still hold it.
                    for (int a = 0; a < 2 && !ok; ++a) {
                        const Op *op = w->op[a];
                        if ((is(op, do_own_ring) || is(op, do_user_then_map) ||
                             is(op, do_clear_then_q_ring)) &&
                            now.ans[a] != ab.ans[a] && now.ans[a] != ba.ans[a])
                            ok = answers_ok(ab);
                    }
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
                problem = std::string(paused ? "B (stopping where it pauses) at point " : "B at point ") +
                          std::to_string(o.injected_at) + " of " +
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
        // Again with B stopping at each of its own points until A has gone
        // on: a hold that only pauses (a free's or a clear's abort sleep) is
        // met in its middle.
        if (problem.empty() && b_pauses(pair)) {
            s.action_pauses = true;
            paused = true;
            res.replays += tb::harness::explore(s);
            (void)tb::take_failures();
            tb::reset_all();
        }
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
    for (const BoardKind &b : boards())
        for (const Op &a : kOps) {
            if (!(a.roles & kA) || !on_board(a, b))
                continue;
            // kGeneric: the ring's bookkeeping, which no family hook takes
            // part in, runs as A on the two boards of the earlier matrix
            // (ruk, brel) only; as B it meets every family's paths.
            if (a.generic && b.family != kiv::family::kRuk && b.family != kiv::family::kBrel)
                continue;
            for (unsigned s = 1; s <= kLastStart; s <<= 1) {
                if (!(a.starts & s))
                    continue;
                // fyn and zent: the start states whose ring the family's
                // start, end and interrupt paths meet.
                if (b.family != kiv::family::kRuk && b.family != kiv::family::kBrel &&
                    (s & (kQRing | kOutside | kPersist)))
                    continue;
                for (const Op &o : kOps) {
                    if (!on_board(o, b) || !b_meets(o, s))
                        continue;
                    if (o.roles & kWorldB) {
                        v.push_back({&b, &a, s, &o, Variant::world});
                        continue;
                    }
                    if (o.roles & kB) {
                        // Its own ring is another process's: no sibling of P's.
                        // Read-only: whose thread makes it does not matter.
                        if (!is(&o, do_own_ring) && !is(&o, do_readonly))
                            v.push_back({&b, &a, s, &o, Variant::sibling});
                        if (!is(&o, do_clear_then_q_ring))
                            v.push_back({&b, &a, s, &o, Variant::process});
                    }
                    if ((o.roles & kB2) && b.channels > 1)
                        v.push_back({&b, &a, s, &o, Variant::channel});
                }
            }
        }
    return v;
}


// ---- reach: every code of the tables explored or excused ------------------------------------------

// Codes no operation makes, each with why exploring it would find nothing
// the explored ones do not (grouped by reason).
struct Excuse {
    int family; // 0: the dispatcher's table, else the family whose own table has it
    kiv_u32 code;
    const char *why;
};

const char *const kReadOnly = "read-only: answers a field, a register or a record; changes nothing "
                              "another call can see (KG_BYTECOUNT, KG_BUFBYTECOUNT, KG_BUFDONE and "
                              "KG_TODO, which take a section or a lock, stand for them as one B)";
const char *const kOneField = "stores its argument, whole, into one field of the channel that a "
                              "call or the interrupt path reads once where it uses it: any order "
                              "of the store and that read is one of the serial ones; no ring "
                              "counter, no register, no interrupt configuration";
const char *const kNoEffect = "accepted without effect";
const char *const kDiagnostics = "diagnostics: debug levels, trace buffer and dumps; under the "
                                 "trace buffer's own lock, no ring, engine or ownership state";
const char *const kRegisterCode = "the program's register access by descriptor, under the register "
                                  "lock and its code's section (with_register_lock), the path that "
                                  "KG_REG, KS_REG, KS_REG_OR and KS_REG_AND explore; the driver "
                                  "keeps nothing of it";
const char *const kProm = "PROM, FPGA and mezzanine programming: their own lock and the board's "
                          "PROM window; no ring, engine or ownership state";
const char *const kSerial = "the camera serial link: its own sections and FIFO, no ring, engine or "
                            "ownership state (the serial byte received as B raises its cause)";
const char *const kSameHandler = "same handler and path as an explored code";
const char *const kFamRead = "read-only: answers a register or a field of the family block";
const char *const kFamReg = "the program writes a user register of the family block (0xC6, 0xCA) "
                            "that no transfer depends on; one section";
const char *const kFamEngine =
    "the program's raw command to its channel's engine, written as given: it stops, aborts or "
    "relaunches whatever list the engine holds in either order (serially too: written back after "
    "a transfer, it relaunches a list that is gone), so no order of it and another call is "
    "defined; a program uses it on a channel with no transfer of the driver's";
const char *const kFamField = "stores its argument into one field of the channel (a time-out)";
const char *const kFamSame = "same row action as an explored code of the family's table";

const std::vector<Excuse> &excuses()
{
    using namespace kiv::family;
    static const std::vector<Excuse> v = {
        // the dispatcher's own group
        {0, 23, kNoEffect}, {0, 24, kNoEffect}, {0, KS_EODMA_SIG, kNoEffect},
        {0, KS_ABORT_BP, kNoEffect}, {0, KS_DMASYNC_FORDEV, kNoEffect},
        {0, KS_DMASYNC_FORCPU, kNoEffect}, {0, KS_EVENT_HNDL, kNoEffect}, {0, KS_MAPMEM, kNoEffect},
        {0, KS_PROCESS_ISR, kNoEffect}, {0, KS_USER_FUNCTION, kNoEffect},
        // ring
        {0, KG_MAX_BUFFERS, kReadOnly}, {0, KS_DRV_BUFFER_LEAD, kOneField},
        {0, KS_BUF_MMAP, "the mmap mode's KS_BUF: the same mapping (map()) under the same ring use "
                         "as KS_BUF, which is explored from every mode"},
        {0, KG_XFERSIZE, kReadOnly}, {0, KG_LINES_XFERRED, kReadOnly}, {0, KG_TMSTAMP, kReadOnly},
        {0, KG_SGINFO, kReadOnly}, {0, KG_SGTODO, kReadOnly}, {0, KG_SGLIST, kReadOnly},
        {0, KS_SGLIST_PHYS, "the same set_list() as KS_SGLIST (explored), physical entries"},
        // run
        {0, KS_WAITN, "one empty section: returns once no other section runs; changes nothing"},
        {0, KS_ABORT_DELAY, "sets the module's abort delay, read by a later abort; no section"},
        // fields
        {0, KG_NUMBUFS, kReadOnly}, {0, KS_RTIMEOUT, kOneField}, {0, KS_WTIMEOUT, kOneField},
        {0, KG_RTIMEOUT, kReadOnly}, {0, KG_WTIMEOUT, kReadOnly}, {0, KG_TIMECOUNT, kReadOnly},
        {0, KS_TIMEOUT_ACTION, kOneField}, {0, KG_TIMEOUT_GOODBITS, kReadOnly},
        {0, KS_TIMEOUT_OK, kOneField}, {0, KG_TIMEOUT_OK, kReadOnly}, {0, KG_WAIT_STATUS, kReadOnly},
        {0, KS_WAIT_STATUS, kOneField}, {0, KG_USER_DMA_WAKEUP, kReadOnly},
        {0, KS_ABORTDMA_ONINTR, kOneField}, {0, KS_IGNORE_SIGNALS, kOneField},
        // events
        {0, KS_WAIT_EVENT_ONCE, "the same handler (wait_event) and path as KS_WAIT_EVENT"},
        {0, KS_CLR_EVENT, "forwarded to the family, which answers it and changes nothing"},
        // info
        {0, KS_DEBUG, kDiagnostics}, {0, KG_DEBUG, kReadOnly}, {0, KS_DEBUG_MASK, kDiagnostics},
        {0, KG_DEBUG_MASK, kReadOnly}, {0, KG_TRACEBUF, kDiagnostics},
        {0, KS_REFTMSTAMP, kDiagnostics}, {0, KS_REG_TRACE, kDiagnostics},
        {0, KS_TIMESTAMP_LEVEL, kOneField}, {0, KG_TRACEBUF_SIZE, kReadOnly},
        {0, KS_TRACEBUF_SIZE, kDiagnostics}, {0, KG_TRACE_ENTRIES, kReadOnly},
        {0, KG_TRACE_RANGE, kDiagnostics}, {0, KS_CLEAR_TRACEBUF, kDiagnostics},
        {0, KG_REFTIME, kReadOnly}, {0, KS_TIMETYPE, "one section; stores only its own field"},
        {0, KS_DUMP_SGLIST, kDiagnostics}, {0, KS_DUMP_CACHE, kDiagnostics},
        {0, KG_KERNEL_ALLOC, kReadOnly}, {0, KG_NOMEM, kReadOnly}, {0, KG_VERSION, kReadOnly},
        {0, KG_BUILDID, kReadOnly}, {0, KG_DEVID, kReadOnly}, {0, KG_MEMSIZE, kReadOnly},
        {0, KG_MEM2SIZE, kReadOnly}, {0, KG_MAXCHAN, kReadOnly}, {0, KG_DRIVER_TYPE, kReadOnly},
        {0, KS_DRIVER_TYPE, kOneField}, {0, KG_PADDR, kReadOnly}, {0, KG_DMA_INFO, kReadOnly},
        {0, KG_CONFIG_COPY, kReadOnly},
        {0, KG_TIMEOUTS, kReadOnly}, {0, KG_OVERFLOW, kReadOnly},
        // registers
        {0, KS_INTFC, kRegisterCode}, {0, KG_INTFC, kRegisterCode},
        {0, KS_IND_2_REG, kRegisterCode}, {0, KG_IND_2_REG, kRegisterCode},
        {0, KG_LONG, kRegisterCode}, {0, KS_LONG, kRegisterCode},
        {0, KS_REG_BIT_CLEARSET, kRegisterCode}, {0, KS_REG_BIT_SETCLEAR, kRegisterCode},
        {0, KS_WRITE_PIO, kRegisterCode}, {0, KS_REG_READBACK, kOneField},
        {0, KS_IND_REG_BASE, kOneField}, {0, KG_IND_REG_BASE, kReadOnly},
        {0, KG_INTERRUPT_MASK, kReadOnly},
        // settings
        {0, KG_FIRSTFLUSH, kReadOnly}, {0, KS_AUTODIR, kOneField},
        {0, KS_BURST_EN, kOneField}, {0, KG_BURST_EN, kReadOnly}, {0, KS_PDMA_MODE, kOneField},
        {0, KS_MULTI_DONE, kOneField}, {0, KG_MULTI_DONE, kReadOnly}, {0, KS_CUSTOMER, kOneField},
        {0, KS_SYNC_INTERVAL, kOneField}, {0, KG_SYNC_INTERVAL, kReadOnly},
        {0, KS_DMA_MODE, kOneField}, {0, KG_DMA_MODE, kReadOnly},
        {0, KS_SOLARIS_DMA_MODE, kOneField},
        // PROM
        {0, KS_FLASH, kProm}, {0, KG_FLASH, kProm}, {0, KS_PROG, kProm}, {0, KG_PROG, kProm},
        {0, KS_XILINX_READBACK, kProm}, {0, KG_XILINX_READBACK, kProm},
        {0, KS_PROG_XILINX, kProm}, {0, KS_PROGRAM_FLASH, kProm},
        {0, KS_PROGRAM_MEZZANINE, kProm}, {0, KS_BITPATH, kProm}, {0, KG_BITPATH, kProm},
        {0, KS_MEZZ_BITPATH, kProm}, {0, KG_MEZZ_BITPATH, kProm}, {0, KS_MEZZ_ID, kProm},
        {0, KG_MEZZ_ID, kProm}, {0, KS_DEPENDENT, kProm}, {0, KG_DEPENDENT, kProm},
        // camera
        {0, KG_SERIAL, kSerial}, {0, KS_SERIALWAIT, kSerial}, {0, KS_RESETSERIAL, kSerial},
        {0, KS_WAITCHAR, kSerial}, {0, KG_SERIAL_WRITE_AVAIL, kSerial}, {0, KG_TAV_CHAN, kReadOnly},
        {0, KS_READ_SERIAL_FIFO, kSerial}, {0, KG_READ_SERIAL_FIFO, kSerial},
        {0, KS_BAUDBITS, kSerial},
        {0, KS_FYNDPATH, kOneField}, {0, KG_FVAL_DONE, kReadOnly}, {0, KG_FVAL_LOW, kReadOnly},
        // zent's own table
        {kZent, KG_ZENT_COMMAND, kFamRead}, {kZent, KS_ZENT_REG_C6, kFamReg},
        {kZent, KG_ZENT_REG_C6, kFamRead}, {kZent, KS_ZENT_REG_CA, kFamReg},
        {kZent, KG_ZENT_REG_CA, kFamRead}, {kZent, KG_ZENT_STATUS, kFamRead},
        {kZent, KS_ZENT_NOP, kNoEffect}, {kZent, KS_ZENT_FUNCTION_2, kFamSame},
        {kZent, KS_ZENT_SG_CNT, kFamEngine}, {kZent, KG_ZENT_SG_CNT, kFamRead},
        {kZent, KS_ZENT_WTIMEOUT, kFamField}, {kZent, KS_ZENT_RTIMEOUT, kFamField},
        {kZent, KS_ZENT_WRITE_CMD, kFamSame}, {kZent, KG_ZENT_READ_CMD, kFamRead},
        {kZent, KG_ZENT_WRITE_CMD, kFamRead},
        // brel's own table
        {kBrel, KG_BREL_REG_CA, kFamRead}, {kBrel, KG_BREL_STATUS_4, kFamRead},
        {kBrel, KG_BREL_C6_5, kFamRead}, {kBrel, KG_BREL_C6_3, kFamRead},
        {kBrel, KG_BREL_STATUS_8, kFamRead}, {kBrel, KS_BREL_ATTN_2, kFamSame},
        {kBrel, KG_BREL_COMMAND, kFamRead}, {kBrel, KS_BREL_REG_C6, kFamReg},
        {kBrel, KG_BREL_REG_C6, kFamRead}, {kBrel, KS_BREL_REG_CA, kFamReg},
        {kBrel, KS_BREL_COMMAND, "the program writes its whole command word, enables included, "
                                 "in the family's section (the write KS_BREL_FUNCTION 2 explores): "
                                 "an enable it writes on or off is the program's and stays so, "
                                 "the count enable of a running output included, in either order"},
        {kBrel, KS_BREL_C6_5, kFamReg}, {kBrel, KS_BREL_C6_3, kFamReg},
        {kBrel, KS_BREL_WRITE_CMD, kFamSame}, {kBrel, KG_BREL_STATUS, kFamRead},
        {kBrel, KG_BREL_READ_CMD, kFamRead}, {kBrel, KG_BREL_WRITE_CMD, kFamRead},
        {kBrel, KG_BREL_XFER_COUNT, kFamRead}, {kBrel, KS_BREL_WTIMEOUT, kFamField},
        {kBrel, KS_BREL_RTIMEOUT, kFamField}, {kBrel, KS_BREL_SG_CNT, kFamEngine},
        {kBrel, KG_BREL_SG_CNT, kFamRead},
    };
    return v;
}

// Codes the tables have that no operation makes and no excuse names.
std::vector<std::string> unreached(const std::vector<Excuse> &ex)
{
    std::vector<std::string> missing;
    auto explored = [](int family, kiv_u32 code) {
        for (const Op &o : kOps) {
            const auto &codes = family == 0 ? o.codes : o.fam_codes;
            if (family != 0 && o.fams != fam_bit(family))
                continue;
            if (std::find(codes.begin(), codes.end(), code) != codes.end())
                return true;
        }
        return false;
    };
    auto excused = [&](int family, kiv_u32 code) {
        for (const Excuse &e : ex)
            if (e.family == family && e.code == code)
                return true;
        return false;
    };
    struct Table {
        int family;
        const char *name;
        kiv_u32 (*list)(kiv_u32 *, kiv_u32);
    };
    const Table tables[] = {{0, "the dispatcher's", kiv_ioctl_common_codes},
                            {kiv::family::kZent, "zent's", zent_family_codes},
                            {kiv::family::kBrel, "brel's", brel_family_codes}};
    for (const Table &t : tables) {
        std::vector<kiv_u32> codes(t.list(nullptr, 0));
        (void)t.list(codes.data(), (kiv_u32)codes.size());
        for (kiv_u32 c : codes)
            if (!explored(t.family, c) && !excused(t.family, c)) {
                const char *n = t.family == 0 ? get_ioctl_name(c) : "";
                missing.push_back(std::string(t.name) + " code " + std::to_string(c) +
                                  (t.family == 0 && std::strcmp(n, "unknown") != 0
                                       ? std::string(" (") + n + ")"
                                       : std::string()));
            }
    }
    return missing;
}

} // namespace

// A code added to a table later is explored or excused by name.
TEST(Reach, EveryCodeIsExploredOrExcused)
{
    const std::vector<std::string> missing = unreached(excuses());
    for (const std::string &m : missing)
        ADD_FAILURE() << m << " is neither an operation of the explorer nor excused";
    // And the check has teeth: any one code taken out of the excuses is named.
    std::vector<Excuse> less = excuses();
    const Excuse gone = less[less.size() / 2];
    less.erase(less.begin() + (long)(less.size() / 2));
    const std::vector<std::string> now = unreached(less);
    EXPECT_EQ(now.size(), missing.size() + 1) << "code " << gone.code << " taken out is not named";
}

namespace {

// An excuse that says a code changes nothing another call can see, or one
// field only, holds only if the code leaves alone what every operation's
// order shows: the ring's counters, the engine, the interrupt mask and
// configuration. Each such excused code is made, with 0 and with 1, on a
// running ring of each board.
class Excused : public CoreTest {
protected:
    struct Snap {
        kiv_u32 todo, done, started, loaded, numbufs, gen, abort, freerun, mask, intcfg;
        bool idle;
        unsigned loads, aborts;
        bool operator==(const Snap &) const = default;
    };
    Snap snap(Kiv_Dev *d)
    {
        const auto e = engine(0).snapshot();
        return {(kiv_u32)d->m_Todo,    (kiv_u32)d->m_Done, (kiv_u32)d->m_Started,
                (kiv_u32)d->m_Loaded,  d->m_Numbufs,       d->m_RingGen,
                d->m_Abort,            d->m_Freerun,       kiv_get_interrupt_mask(d),
                board(0).peek(0, 0xC5, 1), engine(0).idle(), e.loads, e.aborts};
    }
    static int call(Process &p, Kiv_Dev *d, const Request &r)
    {
        tb::harness::Laid l = tb::harness::lay_out(p, r);
        const int rc = kiv_private_ioctl(d, l.cmd, l.record, 0);
        for (void *a : {l.record, l.in, l.out})
            if (a)
                tb::os::user_free(p.pid(), a);
        return rc;
    }

    // For each code, on each board: what it changed of a running ring.
    std::vector<std::string> changes(const std::vector<kiv_u32> &codes)
    {
        std::vector<std::string> out;
        for (const BoardKind &b : boards()) {
            tb::harness::StartOptions o;
            o.profiles.push_back(b.family == kiv::family::kFyn
                                     ? tb::board::camera::camera_board_profile()
                                     : tb::board::family_board_profile());
            EXPECT_EQ(start({b.id}, o), 0);
            Kiv_Dev *d = dev(0);
            Process p;
            uint8_t *mem = static_cast<uint8_t *>(p.alloc(2 * kBytes));
            p.run([&] {
                EXPECT_EQ(kiv_private_open(d), 0);
                EXPECT_EQ(call(p, d, scalar_req(KS_NUMBUFS, 2)), 0);
                for (kiv_u32 i = 0; i < 2; ++i) {
                    Request r;
                    r.code = KS_BUF;
                    r.in = ringtest::buf_args_bytes(reinterpret_cast<uintptr_t>(mem + i * kBytes),
                                                    i, kBytes, 0);
                    r.out_size = sizeof(buf_args);
                    EXPECT_EQ(call(p, d, r), 0);
                }
                // More queued than the engine holds.
                EXPECT_EQ(call(p, d, scalar_req(KS_STARTBUF, 4)), 0);
            });
            for (kiv_u32 code : codes)
                for (kiv_u32 v : {0u, 1u}) {
                    const Snap before = snap(d);
                    p.run([&] { (void)call(p, d, scalar_req(code, v)); });
                    if (!(snap(d) == before))
                        out.push_back(std::string(b.name) + ": code " + std::to_string(code) + " (" +
                                      get_ioctl_name(code) + ") " + std::to_string(v) +
                                      " changed the running ring, its engine or the interrupt "
                                      "mask or configuration");
                }
            p.run([&] { (void)kiv_private_release(d); });
            {
                tb::FailuresExpected quiet;
                (void)stop();
            }
            (void)tb::take_failures();
            tb::reset_all();
        }
        return out;
    }
};

} // namespace

TEST_F(Excused, WhatChangesNothingChangesNothing)
{
    std::vector<kiv_u32> codes;
    for (const Excuse &e : excuses())
        if (e.family == 0 && (e.why == kOneField || e.why == kNoEffect || e.why == kDiagnostics ||
                              e.code == KS_WAITN || e.code == KS_TIMETYPE || e.code == KS_CLR_EVENT))
            codes.push_back(e.code);
    for (const std::string &c : changes(codes))
        ADD_FAILURE() << c << ", yet it is excused as changing nothing of them";
    // The check has teeth: codes that are operations because they change
    // these are named.
    const std::vector<std::string> ops = changes({KS_FYNCONT, KS_INTERRUPT_MASK});
    auto named = [&](const char *what) {
        return std::any_of(ops.begin(), ops.end(),
                           [&](const std::string &m) { return m.find(what) != std::string::npos; });
    };
    EXPECT_TRUE(named(("fyn: code " + std::to_string(KS_FYNCONT)).c_str()))
        << "KS_FYNCONT is not seen to change the ring";
    EXPECT_TRUE(named(("code " + std::to_string(KS_INTERRUPT_MASK)).c_str()))
        << "KS_INTERRUPT_MASK is not seen to change the mask";
}

// Every family's board is explored, and as B every cause its family raises.
TEST(Reach, EveryFamilyAndItsCauses)
{
    std::vector<int> fams;
    for (kiv_u32 id = 0; id < 256; ++id) {
        const int f = kiv::board_row(id).family;
        if (f != kiv::family::kNone && f != kiv::family::kNoFamily &&
            std::find(fams.begin(), fams.end(), f) == fams.end())
            fams.push_back(f);
    }
    for (int f : fams) {
        bool board = false;
        for (const BoardKind &b : boards())
            board = board || b.family == f;
        EXPECT_TRUE(board) << "family " << f << " has no board in the explorer";
    }
    struct Cause {
        int family;
        Fn fn;
        const char *what;
    };
    const Cause causes[] = {
        {kiv::family::kRuk, do_ruk_input, "signal input"},
        {kiv::family::kZent, do_attention, "attention"},
        {kiv::family::kBrel, do_attention, "attention"},
        {kiv::family::kBrel, do_count, "count"},
        {kiv::family::kFyn, do_frame_valid, "frame valid"},
        {kiv::family::kFyn, do_serial_byte, "serial"},
    };
    for (const BoardKind &b : boards()) {
        for (const Cause &c : causes) {
            if (c.family != b.family)
                continue;
            bool found = false;
            for (const Op &o : kOps)
                found = found || (o.fn == c.fn && (o.roles & kWorldB) && on_board(o, b));
            EXPECT_TRUE(found) << b.name << ": the " << c.what << " cause is no B";
        }
        bool completion = false;
        for (const Op &o : kOps)
            completion = completion || (o.fn == do_interrupt && on_board(o, b));
        EXPECT_TRUE(completion) << b.name << ": no completion interrupt as B";
    }
}

namespace {

// The pairs CI's sample holds on every run, on every board: every call as
// A (from its first start state) against the completion interrupt, every
// call from a ring whose abort was taken against a cause that ends
// nothing, and every call as B (made by another process where it can be,
// else by a sibling) against a one-buffer read of a fresh channel and
// against a ring wait.
bool is_core(const Pair &p)
{
    if (p.variant == Variant::world && is(p.b, do_interrupt))
        return p.start == (p.a->starts & (~p.a->starts + 1));
    if (p.variant == Variant::world && is(p.b, do_cause))
        return p.start == kAbortTaken;
    if (!(is(p.a, do_read) && p.start == kFresh) && !is(p.a, do_waitbuf))
        return false;
    if (p.variant == Variant::world || p.variant == Variant::process)
        return true;
    // A sibling's only where no other process makes the call.
    return p.variant == Variant::sibling && is(p.b, do_clear_then_q_ring);
}

// The pairs taken one board after another in turn, each board's in the
// order given.
std::vector<size_t> by_board_in_turn(const std::vector<Pair> &pairs, const std::vector<size_t> &v)
{
    std::vector<std::vector<size_t>> per(boards().size());
    for (size_t i : v)
        per[(size_t)(pairs[i].board - boards().data())].push_back(i);
    std::vector<size_t> out;
    for (size_t k = 0; out.size() < v.size(); ++k)
        for (const auto &b : per)
            if (k < b.size())
                out.push_back(b[k]);
    return out;
}

} // namespace

// The sample holds the core pairs of every board, dealt in turn.
TEST(Reach, SampleHoldsTheCorePairsOfEveryBoard)
{
    const std::vector<Pair> pairs = all_pairs();
    std::vector<size_t> core;
    for (size_t i = 0; i < pairs.size(); ++i)
        if (is_core(pairs[i]))
            core.push_back(i);
    for (const BoardKind &b : boards()) {
        for (const Op &o : kOps) {
            if (!on_board(o, b))
                continue;
            bool as_a = !(o.roles & kA) || (o.generic && b.family != kiv::family::kRuk &&
                                            b.family != kiv::family::kBrel);
            bool as_b = !(o.roles & (kB | kB2 | kWorldB));
            for (size_t i : core) {
                const Pair &p = pairs[i];
                if (p.board != &b)
                    continue;
                as_a = as_a || (p.a == &o && is(p.b, do_interrupt));
                as_b = as_b || (p.b == &o && is(p.a, do_read)) || (p.b == &o && is(p.a, do_waitbuf));
            }
            EXPECT_TRUE(as_a) << b.name << ": " << o.name << " never meets the completion as A";
            EXPECT_TRUE(as_b) << b.name << ": " << o.name << " never meets a read or a wait as B";
        }
    }
    // Dealt in turn: the first pairs of the order come from every board.
    const std::vector<size_t> order = by_board_in_turn(pairs, core);
    std::vector<bool> seen(boards().size());
    for (size_t j = 0; j < boards().size() && j < order.size(); ++j)
        seen[(size_t)(pairs[order[j]].board - boards().data())] = true;
    for (size_t k = 0; k < seen.size(); ++k)
        EXPECT_TRUE(seen[k]) << boards()[k].name << " is not among the first pairs of the sample";
}

TEST_F(Matrix, EveryPair)
{
    tb::set_failure_hook(nullptr); // every replay's failures are taken and judged here
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<Pair> pairs = all_pairs();
    std::vector<size_t> pick;
    for (size_t i = 0; i < pairs.size(); ++i)
        pick.push_back(i);
    size_t ncore = 0;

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
        std::mt19937_64 rng(seed);
        // The core pairs run on every sample; the rest are drawn, and
        // both are dealt board by board in turn, so that a budget that
        // stops the run cuts every board alike.
        std::vector<size_t> core, rest;
        for (size_t i : pick)
            (is_core(pairs[i]) ? core : rest).push_back(i);
        std::shuffle(rest.begin(), rest.end(), rng);
        const size_t want = std::stoul(sample);
        rest.resize(want > core.size() ? std::min(rest.size(), want - core.size()) : 0);
        ncore = core.size();
        std::printf("interleave: sample of %s pairs (%zu core), seed %lu (KIV_INTERLEAVE_SEED=%lu "
                    "replays it)\n",
                    sample.c_str(), ncore, seed, seed);
        pick = by_board_in_turn(pairs, core);
        for (size_t i : by_board_in_turn(pairs, rest))
            pick.push_back(i);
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
        // The budget stops the drawn pairs only: the core pairs always run.
        if (budget > 0 && !is_core(p) &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() > budget)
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
    if (ncore)
        std::printf("interleave: the sample held its %zu core pairs\n", ncore);
}
