// Who counts as a user of the channel's ring: a call the owner rule
// refuses never keeps the owner from replacing its buffer table, and an
// interrupt while a buffer free holds the ring leaves the free's abort to
// the first interrupt after it. Each scenario is replayed once per
// preemption point of its subject.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/kiv_internal.h"
#include "dma/kiv_alloc.h"
#include "dma/kiv_dma.h"
#include "harness/harness.h"
#include "harness/interleave.h"
#include "os/tb.h"
#include "os/tb_os.h"
#include "replay_calls.h"

using tb::harness::CoreTest;
using tb::harness::Process;
using tb::harness::Scenario;

namespace {

constexpr int kCamId = 0x16; // camera family, one channel
constexpr kiv_u32 kBytes = 4096;

int code_as(Process &p, Kiv_Dev *d, kiv_u32 code, const void *arg, kiv_u32 bytes)
{
    return replay::code_on_this_thread(p, d, code, arg, bytes);
}

int scalar_as(Process &p, Kiv_Dev *d, kiv_u32 code, kiv_u32 value)
{
    return replay::scalar_code(p, d, code, value);
}

int buf_code_as(Process &p, Kiv_Dev *d, kiv_u32 code, kiv_u64 addr, kiv_u32 index, kiv_u32 size)
{
    buf_args a{};
    a.addr = addr;
    a.index = index;
    a.size = size;
    return code_as(p, d, code, &a, sizeof a);
}

const auto at = replay::where_of;

class RingUsers : public CoreTest {
protected:
    Kiv_Dev *d = nullptr;
    std::unique_ptr<Process> p; // the channel's owner
    std::unique_ptr<Process> q; // another process
    void *bufs[2] = {};

    kiv_pid_t fresh()
    {
        EXPECT_EQ(start_dma({kCamId}), 0);
        d = dev(0);
        if (d)
            d->m_ReadTimeout = d->m_WriteTimeout = 0;
        p = std::make_unique<Process>();
        q = std::make_unique<Process>();
        return p->pid();
    }

    // The owner's ring of two user buffers, mapped for input.
    void map_ring()
    {
        p->run([&] {
            EXPECT_EQ(kiv_set_kernel_buffers(d, 0), 2);
            EXPECT_EQ(scalar_as(*p, d, KS_NUMBUFS, 2), 0);
            for (kiv_u32 i = 0; i < 2; ++i) {
                bufs[i] = p->alloc(kBytes);
                EXPECT_EQ(buf_code_as(*p, d, KS_BUF, (kiv_u64)(uintptr_t)bufs[i], i, kBytes), 0)
                    << i;
            }
        });
        EXPECT_EQ(d->dma_pid, p->pid());
    }

    void cleanup()
    {
        (void)run_to_rest();
        p->run([&] {
            (void)scalar_as(*p, d, KS_STOPBUF, 0);
            (void)kiv_clear_dma(d);
        });
        p.reset();
        q.reset();
        EXPECT_TRUE(stop());
    }
};

// A call that changes the channel's DMA, made by a process that does not
// own it: refused with -22 whatever else it asks.
struct Doomed {
    const char *name;
    long (*call)(Process &q, Kiv_Dev *d, void *mem);
};

const Doomed kDoomed[] = {
    {"read", [](Process &, Kiv_Dev *d, void *mem) { return kiv_private_read(d, mem, kBytes, nullptr); }},
    {"read without DMA",
     [](Process &, Kiv_Dev *d, void *mem) { return kiv_private_read_nodma(d, mem, kBytes, nullptr); }},
    {"write", [](Process &, Kiv_Dev *d, void *mem) { return kiv_private_write(d, mem, kBytes, nullptr); }},
    {"KS_BUF 1 map",
     [](Process &q, Kiv_Dev *d, void *mem) {
         return (long)buf_code_as(q, d, KS_BUF, (kiv_u64)(uintptr_t)mem, 1, kBytes);
     }},
    {"KS_BUF 1 address 0",
     [](Process &q, Kiv_Dev *d, void *) { return (long)buf_code_as(q, d, KS_BUF, 0, 1, kBytes / 2); }},
    {"KS_BUF 1 one bus address",
     [](Process &q, Kiv_Dev *d, void *) { return (long)buf_code_as(q, d, KS_BUF, 0x100000, 1, 0); }},
    {"KS_BUF_MMAP 1",
     [](Process &q, Kiv_Dev *d, void *mem) {
         return (long)buf_code_as(q, d, KS_BUF_MMAP, (kiv_u64)(uintptr_t)mem, 1, kBytes);
     }},
    {"KS_SGLIST 1",
     [](Process &q, Kiv_Dev *d, void *mem) {
         return (long)buf_code_as(q, d, KS_SGLIST, (kiv_u64)(uintptr_t)mem, 1, 0);
     }},
    {"KS_SGLIST_PHYS 1",
     [](Process &q, Kiv_Dev *d, void *mem) {
         return (long)buf_code_as(q, d, KS_SGLIST_PHYS, (kiv_u64)(uintptr_t)mem, 1, 1);
     }},
    {"KS_FREEBUF 0", [](Process &q, Kiv_Dev *d, void *) { return (long)scalar_as(q, d, KS_FREEBUF, 0); }},
    {"KS_CLEAR_DMAID",
     [](Process &q, Kiv_Dev *d, void *) { return (long)scalar_as(q, d, KS_CLEAR_DMAID, 0); }},
    {"KS_DRV_BUFFER 1", [](Process &q, Kiv_Dev *d, void *) { return (long)scalar_as(q, d, KS_DRV_BUFFER, 1); }},
};

// Another process's doomed call, with the owner's KS_MAX_BUFFERS 4 at every
// point. The call is refused with -22 and, refused, was never a user of the
// table: the owner's resize answers 0 and replaces the table wherever it
// comes. No use is left counted once both have ended.
TEST_F(RingUsers, ADoomedCallOfAnotherProcessNeverRefusesTheOwnersResize)
{
    for (const Doomed &c : kDoomed) {
        SCOPED_TRACE(c.name);
        void *theirs = nullptr;
        long got = 1;
        int resized = 1;
        Scenario s;
        s.arrange = [&] {
            fresh();
            got = resized = 1;
            map_ring();
            theirs = q->alloc(kBytes);
            return q->pid();
        };
        s.act = [&] { q->run([&] { got = c.call(*q, d, theirs); }); };
        s.action = [&] { resized = scalar_as(*p, d, KS_MAX_BUFFERS, 4); };
        s.on_sleep = [&] { return run_to_rest(); };
        s.check = [&](const tb::sched::Outcome &o) {
            const std::string where = at(o);
            EXPECT_EQ(got, -22) << where;
            EXPECT_EQ(resized, 0) << where << ": the owner's resize refused by a doomed call";
            EXPECT_EQ(d->m_MaxRbufs, 4) << where;
            EXPECT_EQ(kiv::load_relaxed(d->m_RingUsers), 0u) << where;
            EXPECT_EQ(d->dma_pid, p->pid()) << where;
        };
        s.cleanup = [&] { cleanup(); };
        EXPECT_GT(tb::harness::explore(s), 0u);
    }
}

// What another process may still do with the owner's ring: ask the buffer
// mode (a reader of nothing but the mode), start it. Neither is refused by
// the owner rule, and neither leaves a use behind.
TEST_F(RingUsers, AnotherProcessMayStillQueryTheModeAndStartTheRing)
{
    fresh();
    map_ring();
    q->run([&] {
        EXPECT_EQ(scalar_as(*q, d, KS_DRV_BUFFER, kiv::buf::kModeQuery), 0);
        EXPECT_EQ(scalar_as(*q, d, KS_STARTBUF, 1), 0);
    });
    EXPECT_EQ(kiv::load_relaxed(d->m_RingUsers), 0u);
    EXPECT_TRUE(run_to_rest());
    EXPECT_EQ(d->m_Done, 1u);
    cleanup();
}

// What the ring is left as: its counters, whether its abort still waits for
// an interrupt, and how often the engine was handed a page.
struct RingState {
    kiv_u32 todo, done, loaded, abort, loads;
    bool operator==(const RingState &) const = default;
};

// The owner's KS_FREEBUF 0 of its ring, running or aborted with work left,
// with an interrupt of a cause without an end at every point. Where the
// interrupt comes while the free holds the ring and the engine holds none
// of its buffers, it has nothing of the ring to serve: the free answers 0
// and the ring is left exactly as the free alone leaves it, stopped as
// after KS_STOPBUF 0. An interrupt after the free leaves it so; the
// owner's KS_RESUME, once the freed buffer is mapped again, runs what is
// left.
TEST_F(RingUsers, AnInterruptDuringAFreesHoldLeavesTheFreesAbortPending)
{
    for (const int k : {0, 1, 2, 3}) {
        const bool aborted = k & 1, by_resume = k & 2;
        SCOPED_TRACE(std::string(aborted ? "ring aborted with work left" : "ring running") +
                     (by_resume ? ", resumed after" : ", an interrupt after"));
        auto arrange = [&] {
            fresh();
            map_ring();
            p->run([&] {
                EXPECT_EQ(scalar_as(*p, d, KS_STARTBUF, 2), 0);
                if (aborted) {
                    EXPECT_EQ(scalar_as(*p, d, KS_STOPBUF, 0), 0);
                }
            });
        };
        auto state = [&] {
            return RingState{d->m_Todo, d->m_Done, d->m_Loaded, d->m_Abort,
                             engine(0).snapshot().loads};
        };
        int freed = 1;
        // The free alone.
        arrange();
        p->run([&] { EXPECT_EQ(scalar_as(*p, d, KS_FREEBUF, 0), 0); });
        const RingState alone = state();
        EXPECT_EQ(alone.abort, 1u);
        cleanup();

        bool idle_hold = false;
        Scenario s;
        s.arrange = [&] {
            arrange();
            freed = 1;
            idle_hold = false;
            return p->pid();
        };
        s.act = [&] { p->run([&] { freed = scalar_as(*p, d, KS_FREEBUF, 0); }); };
        s.action = [&] {
            idle_hold = kiv::load_relaxed(d->m_RingHolds) != 0 && !kiv::dma::engine_may_hold(d);
            engine(0).raise_cause();
            (void)board(0).interrupt_if_asserted();
        };
        s.check = [&](const tb::sched::Outcome &o) {
            const std::string where = at(o);
            EXPECT_EQ(freed, 0) << where;
            EXPECT_EQ(d->m_Rbufs[0].m_SglistSize, 0u) << where << ": the freed buffer stayed";
            if (!idle_hold)
                return;
            const RingState now = state();
            EXPECT_TRUE(now == alone)
                << where << ": todo " << now.todo << " done " << now.done << " loaded "
                << now.loaded << " abort " << now.abort << " loads " << now.loads
                << "; the free alone: todo " << alone.todo << " done " << alone.done
                << " loaded " << alone.loaded << " abort " << alone.abort << " loads "
                << alone.loads;
            // The free's abort is its owner's: the ring stays stopped
            // through the interrupt after the free. The owner maps the
            // freed buffer again and resumes: every buffer left runs.
            if (!by_resume) {
                engine(0).raise_cause();
                (void)board(0).interrupt_if_asserted();
                (void)run_to_rest();
                EXPECT_TRUE(state() == alone) << where << ": the stopped ring went on";
            }
            p->run([&] {
                EXPECT_EQ(buf_code_as(*p, d, KS_BUF, (kiv_u64)(uintptr_t)bufs[0], 0, kBytes), 0)
                    << where;
                EXPECT_EQ(scalar_as(*p, d, KS_RESUME, 0), 0) << where;
            });
            EXPECT_TRUE(run_to_rest());
            EXPECT_EQ(d->m_Done, d->m_Todo) << where;
            EXPECT_GT(engine(0).snapshot().loads, alone.loads) << where;
        };
        s.cleanup = [&] { cleanup(); };
        EXPECT_GT(tb::harness::explore(s), 3u);
    }
}

} // namespace
