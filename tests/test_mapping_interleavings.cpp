// Buffer mapping against another process, at every preemption point: each
// path that takes the buffer-mapping mutex (map, release, leaving the
// driver-buffer modes, releasing the driver buffers, new driver pages,
// clearing the channel, the last close) is replayed once per point of its
// own, with a conflicting code of another process made exactly there. Both
// calls are then judged against the two orders they could have run in one
// after the other: the answers, the owner and every buffer's list and pages
// must be those of one of them. So a refused call has changed nothing, no
// list of the owner's is lost, the owner and the buffers agree, and the
// stop after each replay finds nothing leaked.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/kiv_internal.h"
#include "dma/kiv_alloc.h"
#include "dma/kiv_dma.h"
#include "harness/harness.h"
#include "harness/interleave.h"
#include "os/tb.h"
#include "os/tb_os.h"

using tb::harness::CoreTest;
using tb::harness::Process;
using tb::harness::Scenario;

namespace {

constexpr int kCamId = 0x16; // camera family, one channel
constexpr kiv_u32 kBytes = 2 * 4096;
constexpr int kRing = 2;

// P makes the call under test, Q the conflicting one; R is a process that
// owned the channel and has no file of it left.
enum Who { P = 0, Q = 1, R = 2 };
constexpr int kProcs = 3;

// One replay's world: the channel and the processes, with a buffer of user
// memory per ring slot each.
struct World {
    Kiv_Dev *d = nullptr;
    std::unique_ptr<Process> proc[kProcs];
    void *buf[kProcs][kRing] = {};

    kiv_pid_t pid(Who w) const { return proc[w]->pid(); }
    // 0 none, 1 + its Who, or 9 for anyone else.
    int role_of_pid(kiv_pid_t pid) const
    {
        if (pid == 0)
            return 0;
        for (int k = 0; k < kProcs; ++k)
            if (pid == proc[k]->pid())
                return k + 1;
        return 9;
    }
    // 0 none of theirs, else 1 + whose memory.
    int role_of_memory(const void *a) const
    {
        for (int k = 0; k < kProcs; ++k)
            for (void *b : buf[k])
                if (a == b)
                    return k + 1;
        return 0;
    }
};

// ---- the calls, as the codes make them ----------------------------------------------------------

using Call = int (*)(World &, Who);

int map_buffer(World &w, Who who, int b)
{
    kiv::RingUse use(w.d);
    return kiv_map_buffer(w.d, b, w.buf[who][b], kBytes, 0, nullptr);
}

struct Code {
    const char *name;
    Call call;
};

const Code kMap0{"maps buffer 0", [](World &w, Who who) { return map_buffer(w, who, 0); }};
const Code kMap1{"maps buffer 1", [](World &w, Who who) { return map_buffer(w, who, 1); }};
const Code kUnmap0{"releases buffer 0", [](World &w, Who) {
                       kiv::RingUse use(w.d);
                       return kiv_unmap_buffer(w.d, 0);
                   }};
const Code kClear{"clears the channel's DMA", [](World &w, Who) { return kiv_clear_dma(w.d); }};
const Code kUserMode{"leaves the driver buffers", [](World &w, Who) {
                         kiv::RingUse use(w.d);
                         return kiv_set_kernel_buffers(w.d, 0);
                     }};
const Code kDropDriver{"releases the driver buffers", [](World &w, Who) {
                           kiv::RingUse use(w.d);
                           return kiv_clear_kernel_buffers(w.d);
                       }};
const Code kNewPages{"gives buffer 0 new driver pages", [](World &w, Who) {
                         kiv::RingUse use(w.d);
                         return kiv_alloc_kernel_buffer(w.d, 0, 3 * 4096);
                     }};
const Code kWait{"waits for its second buffer", [](World &w, Who) {
                     w.d->m_WaitIrp = 1;
                     w.d->m_Wait = kRing;
                     return kiv_waitdma(w.d);
                 }};
const Code kRead{"reads one buffer", [](World &w, Who who) {
                     return (int)kiv_private_read(w.d, w.buf[who][0], 4096, nullptr);
                 }};
const Code kWrite{"writes one buffer", [](World &w, Who who) {
                      return (int)kiv_private_write(w.d, w.buf[who][0], 4096, nullptr);
                  }};
const Code kClose{"closes the channel's last file", [](World &w, Who) {
                      return kiv_private_release(w.d);
                  }};
// The owner whose file was closed comes back: it opens the channel again and
// then maps, clears or closes.
const Code kReopenAndMap{"opens the channel again and maps buffer 0", [](World &w, Who who) {
                             EXPECT_EQ(kiv_private_open(w.d), 0);
                             return map_buffer(w, who, 0);
                         }};
const Code kReopenAndClear{"opens the channel again and clears its DMA", [](World &w, Who) {
                               EXPECT_EQ(kiv_private_open(w.d), 0);
                               return kiv_clear_dma(w.d);
                           }};
const Code kReopenAndClose{"opens the channel again and closes it", [](World &w, Who) {
                               EXPECT_EQ(kiv_private_open(w.d), 0);
                               return kiv_private_release(w.d);
                           }};

// ---- where a replay starts ------------------------------------------------------------------------

struct Start {
    const char *name;
    bool driver_buffers; // else user buffers
    int owner;           // -1 none, else who mapped both buffers
    bool shared_file;    // one file open, which P holds (R shared it and has closed)
    bool running = false; // the owner's two buffers started on the board's engine
    bool engine = false;  // a board whose engine runs a transfer a call starts
};

// ---- what a replay leaves -----------------------------------------------------------------------

struct Print {
    int subject = 1, action = 1;
    int owner = 0;
    int mode = 0;
    struct Buf {
        bool list;
        int pages;
        bool user_pages;
        int memory; // whose memory the list is over, while in place
        bool operator==(const Buf &) const = default;
    } buf[kRing] = {};
    size_t live = 0;
    kiv_u32 done = 0;
    bool operator==(const Print &) const = default;

    std::string str() const
    {
        std::ostringstream o;
        o << "answers " << subject << "/" << action << ", owner " << owner << ", mode " << mode;
        for (int b = 0; b < kRing; ++b)
            o << ", buffer " << b << (buf[b].list ? " listed" : " free") << " " << buf[b].pages
              << (buf[b].user_pages ? " user" : " driver") << " pages of " << buf[b].memory;
        o << ", " << live << " live mappings, " << done << " done";
        return o.str();
    }
};

Print print(const World &w, int subject, int action)
{
    Print p;
    p.subject = subject;
    p.action = action;
    p.owner = w.role_of_pid(w.d->dma_pid);
    p.mode = kiv_set_kernel_buffers(w.d, (int)0xFFFFFFFF);
    for (int b = 0; b < kRing; ++b) {
        const rbuf &r = w.d->m_Rbufs[b];
        p.buf[b].list = r.m_SglistSize != 0;
        p.buf[b].pages = r.os.map.npages;
        p.buf[b].user_pages = r.os.map.user_mem != 0;
        p.buf[b].memory = p.buf[b].list ? w.role_of_memory(r.m_user_address) : 0;
    }
    p.live = tb::os::live_mappings();
    p.done = w.d->m_Done;
    return p;
}

// What holds in any state: a list over a process's memory belongs to the
// owner, and a listed buffer has an owner.
void expect_consistent(const World &w, const Print &p, const std::string &where)
{
    for (int b = 0; b < kRing; ++b) {
        if (!p.buf[b].list)
            continue;
        EXPECT_NE(p.owner, 0) << where << ": buffer " << b << " listed with no owner";
        if (p.buf[b].user_pages) {
            EXPECT_EQ(p.buf[b].memory, p.owner) << where << ": buffer " << b
                                                << " is over memory of a process not the owner";
        }
    }
    (void)w;
}

struct Case {
    Start start;
    Code subject; // made by P
    Code action;  // made by Q
};

class MappingSweep : public CoreTest {
protected:
    World w;

    void arrange(const Start &s)
    {
        if (s.running || s.engine) {
            ASSERT_EQ(start_dma({kCamId}), 0);
        } else {
            ASSERT_EQ(start({kCamId}), 0);
        }
        w.d = dev(0);
        w.d->m_ReadTimeout = w.d->m_WriteTimeout = 0;
        for (int k = 0; k < kProcs; ++k) {
            w.proc[k] = std::make_unique<Process>();
            for (int b = 0; b < kRing; ++b)
                w.buf[k][b] = w.proc[k]->alloc(kBytes);
        }
        if (!s.driver_buffers) {
            ASSERT_EQ(kiv_set_kernel_buffers(w.d, 0), 2);
        }
        kiv_start_critical_src(w.d, kiv::tag::kStartBuffers);
        w.d->m_Numbufs = w.d->m_ReportedNumbufs = kRing;
        kiv_SetVars(w.d, 0);
        kiv_end_critical_src(w.d, kiv::tag::kStartBuffers);
        if (s.owner >= 0) {
            const Who o = (Who)s.owner;
            w.proc[o]->run([&] {
                for (int b = 0; b < kRing; ++b)
                    EXPECT_EQ(map_buffer(w, o, b), 0);
            });
        }
        if (s.shared_file)
            (void)kiv_private_open(w.d);
        if (s.running)
            w.proc[s.owner]->run([&] { EXPECT_EQ(kiv_start_buffers(w.d, kRing), 0); });
    }

    // The board's engine moves and its interrupts are delivered until
    // nothing moves; true when anything happened.
    bool complete() { return run_to_rest(); }

    void finish()
    {
        // Whoever owns the channel now clears it; the stop checks for leaks.
        if (w.d && w.d->dma_pid) {
            tb::os::PidScope as(w.d->dma_pid);
            (void)kiv_clear_dma(w.d);
        }
        for (auto &p : w.proc)
            p.reset();
        EXPECT_TRUE(stop());
        w = World{};
    }

    // The two calls one after the other, in either order.
    Print sequential(const Case &c, bool subject_first)
    {
        arrange(c.start);
        int sr = 1, ar = 1;
        auto subject = [&] {
            // A call that sleeps has the board finish what it started.
            tb::sched::Plan plan;
            plan.pid = w.pid(P);
            plan.at = ~0u;
            plan.on_sleep = [&] { return complete(); };
            tb::sched::arm(plan);
            w.proc[P]->run([&] { sr = c.subject.call(w, P); });
            (void)tb::sched::disarm();
        };
        auto action = [&] { w.proc[Q]->run([&] { ar = c.action.call(w, Q); }); };
        if (c.start.running)
            (void)complete(); // the wait is judged by its answer, not by when it slept
        if (subject_first) {
            subject();
            action();
        } else {
            action();
            subject();
        }
        const Print p = print(w, sr, ar);
        finish();
        tb::reset_all();
        return p;
    }

    void sweep(const Case &c)
    {
        const std::string name =
            std::string(c.start.name) + ": P " + c.subject.name + ", Q " + c.action.name;
        SCOPED_TRACE(name);
        const Print first = sequential(c, true);
        const Print second = sequential(c, false);
        expect_consistent(w, first, "P first");
        expect_consistent(w, second, "Q first");
        int sr = 1, ar = 1;
        Scenario s;
        s.arrange = [&] {
            arrange(c.start);
            sr = ar = 1;
            return w.pid(P);
        };
        s.act = [&] { w.proc[P]->run([&] { sr = c.subject.call(w, P); }); };
        s.action = [&] {
            tb::os::PidScope as(w.pid(Q));
            ar = c.action.call(w, Q);
        };
        if (c.start.running || c.start.engine)
            s.on_sleep = [&] { return complete(); };
        s.check = [&](const tb::sched::Outcome &o) {
            const Print now = print(w, sr, ar);
            EXPECT_TRUE(now == first || now == second)
                << "Q acted at point " << o.injected_at << " (" << o.where << ")\n  got    "
                << now.str() << "\n  P first " << first.str() << "\n  Q first " << second.str();
            expect_consistent(w, now, "interleaved");
        };
        s.cleanup = [&] {
            if (c.start.running || c.start.engine)
                (void)complete();
            finish();
        };
        EXPECT_GE(tb::harness::explore(s), 2u);
    }
};

// The conflicting codes of another process, against each path of the owner
// or of a would-be owner. Where the other process owns the channel or may
// come to own it, all of them; where the subject owns it, every code of the
// other's is refused, and two stand for the rest.
const Code kRivals[] = {kMap0, kMap1, kUnmap0, kClear};
const Code kDriverRivals[] = {kMap0, kMap1, kUnmap0, kClear, kUserMode, kNewPages};
const Code kReleasingRivals[] = {kMap0, kMap1, kUserMode, kClear};
const Code kRefusedRivals[] = {kMap0, kClear};

constexpr Start kFreeUser{"no owner, user buffers", false, -1, false};
constexpr Start kOwnedUser{"P owns, user buffers", false, P, false};
constexpr Start kQOwnsUser{"Q owns, user buffers", false, Q, false};
constexpr Start kFreeDriver{"no owner, driver buffers", true, -1, false};
constexpr Start kOwnedDriver{"P owns, driver buffers", true, P, false};
constexpr Start kQOwnsDriver{"Q owns, driver buffers", true, Q, false};
constexpr Start kOwnedRunning{"P owns, its ring running", false, P, false, true};
constexpr Start kFreeBoard{"no owner, user buffers, a board that moves data", false, -1, false,
                           false, true};
constexpr Start kQOwnsBoard{"Q owns, user buffers, a board that moves data", false, Q, false,
                            false, true};
constexpr Start kROwnsShared{"R owns, its file shared with P", false, R, true};
constexpr Start kQOwnsShared{"Q owns, its file shared with P", false, Q, true};

} // namespace

// Mapping: a would-be owner, the owner itself, and a refused caller.
TEST_F(MappingSweep, MapAgainstAnotherProcess)
{
    for (const Start &s : {kFreeUser, kOwnedUser, kQOwnsUser})
        for (const Code &a : kRivals)
            sweep({s, kMap0, a});
    for (const Code &a : kDriverRivals)
        sweep({kFreeDriver, kMap0, a});
}

// Releasing one buffer and clearing the channel, by the owner and by a
// process that does not own it.
TEST_F(MappingSweep, ReleaseAndClearAgainstAnotherProcess)
{
    for (const Code &subject : {kUnmap0, kClear})
        for (const Start &s : {kFreeUser, kOwnedUser, kQOwnsUser})
            for (const Code &a : kRivals)
                sweep({s, subject, a});
}

// Leaving the driver buffers, releasing them, and new driver pages for a
// buffer: each releases lists, so each must find whose they are first.
TEST_F(MappingSweep, DriverBufferChangesAgainstAnotherProcess)
{
    for (const Code &subject : {kUserMode, kDropDriver, kNewPages}) {
        for (const Start &s : {kFreeDriver, kQOwnsDriver})
            for (const Code &a : kReleasingRivals)
                sweep({s, subject, a});
        for (const Code &a : kRefusedRivals)
            sweep({kOwnedDriver, subject, a});
    }
}

// The last close of a file the owner shared: the owner's lists go, and a
// process mapping meanwhile finds the channel either still owned or free.
TEST_F(MappingSweep, LastCloseAgainstAnotherProcess)
{
    for (const Code &a : {kMap0, kMap1})
        sweep({kROwnsShared, kClose, a});
}

// The last close of a file the owner shared, while the owner opens the
// channel again: an owner that maps in the window between the close's
// decision and its clear keeps what its map was answered 0 for, and its
// ownership, since it holds a file; a clear or close of its own ends the
// ring either way.
TEST_F(MappingSweep, LastCloseAgainstTheOwnerOpeningAgain)
{
    for (const Code &a : {kReopenAndMap, kReopenAndClear, kReopenAndClose})
        sweep({kQOwnsShared, kClose, a});
}

// The owner's DMA wait, which sleeps: whatever another process does at any
// point of it is refused, and the wait ends with both buffers done.
TEST_F(MappingSweep, DmaWaitAgainstAnotherProcess)
{
    for (const Code &a : kRivals)
        sweep({kOwnedRunning, kWait, a});
}

// A one-buffer read or write maps buffer 0, starts it and sleeps until it
// is done: another process's code at any point of it finds the channel
// either free or the reader's, and a refused transfer leaves the other's
// buffers alone.
TEST_F(MappingSweep, OneBufferTransfersAgainstAnotherProcess)
{
    for (const Code &subject : {kRead, kWrite})
        for (const Start &s : {kFreeBoard, kQOwnsBoard})
            for (const Code &a : kRivals)
                sweep({s, subject, a});
}
