// Decisions about who owns a channel, what mode its buffers are in and
// whether any file still has it open, against the calls that change them,
// at every preemption point. Each decision must be made in the section
// that acts on it: a decision taken before is stale by the time it acts,
// and then ends a ring, a mapping or a register lock that another caller
// made in between and was told it had.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "board/sg_engine.h"
#include "dma/kiv_alloc.h"
#include "os/tb.h"
#include "replay_calls.h"

using namespace replay;
using tb::harness::Scenario;
namespace sim = tb::board::sg;

namespace {

constexpr int kCamId = 0x16;       // camera family, one channel
constexpr int kTwoChannels = 0x10; // two channels, one register lock
constexpr kiv_u32 kBytes = 4096;
constexpr kiv_u32 kQuery = 0xFFFFFFFFu;

// The channel's buffer mode as any program queries it.
kiv_u32 mode_of(Process &who, Kiv_Dev *d)
{
    kiv_u32 mode = 0;
    EXPECT_EQ(scalar_code(who, d, KS_DRV_BUFFER, kQuery, &mode), 0);
    return mode;
}

class StaleOwner : public TwoProcessReplay {
protected:
    void fresh(int id = kCamId, int minor = 0) { fresh_on(id, minor); }

    // Nothing of either process is left on the channel; the core stops.
    void end_replay()
    {
        (void)complete();
        for (Process *who : {p.get(), q.get()})
            who->run([&] {
                if (d->dma_pid == who->pid())
                    (void)kiv_clear_dma(d);
            });
        p->run([&] {
            while (d->m_IsOpen > 0)
                (void)kiv_private_release(d);
        });
        p.reset();
        q.reset();
        EXPECT_TRUE(stop());
    }
};

// The data of ring buffer `seq` arrived in the program's memory at addr.
void expect_input(const Process &who, const void *addr, uint32_t seq, const std::string &where)
{
    const std::vector<uint8_t> got = who.read(addr, kBytes);
    EXPECT_EQ(sim::pattern_mismatch(got.data(), kBytes, 0, seq, 0), -1)
        << where << ": not the engine's data of buffer " << seq;
}

} // namespace

// ---- KS_DRV_BUFFER: whether a switch leaves the driver-buffer modes --------------------------

namespace {

struct LeaveCase {
    const char *name;
    kiv_u32 start_mode; // the channel's mode before both
    bool owned;         // the subject's process has buffer 1 mapped before
    kiv_u32 sibling;    // the mode the sibling switches to before it maps buffer 0
};
constexpr LeaveCase kLeaveCases[] = {
    {"out of mmap mode; the sibling leaves first, then maps its memory", 2, false, 0},
    {"out of mmap mode with a driver buffer; the sibling leaves first, then maps its memory", 2,
     true, 0},
    {"out of copy mode with a driver buffer; the sibling leaves first, then maps its memory", 1,
     true, 0},
    {"user mode; the sibling enters mmap mode first, then maps driver pages", 0, false, 2},
};

} // namespace

// A thread switches the channel to mode 0 (KS_DRV_BUFFER 0) while its
// sibling switches the mode itself and then maps buffer 0 (KS_BUF), at every
// point of the switch. Whether the switch leaves the driver-buffer modes,
// and so releases the ring, is the mode's at the switch's store: the end is
// that of one order or the other. A mapping of the program's memory that
// KS_BUF answered 0 for stays mapped and carries the ring's data, and no
// driver pages stay listed in mode 0.
TEST_F(StaleOwner, ModeSwitchAgainstItsSiblingsSwitchAndMapping)
{
    for (const LeaveCase &c : kLeaveCases) {
        SCOPED_TRACE(c.name);
        void *mine = nullptr;
        int switched = 1, sib_switched = 1, mapped = 1;
        kiv_u32 replaced = 99, sib_replaced = 99;
        Scenario s;
        s.arrange = [&] {
            switched = sib_switched = mapped = 1;
            replaced = sib_replaced = 99;
            fresh();
            p->run([&] {
                EXPECT_EQ(scalar_code(*p, d, KS_DRV_BUFFER, c.start_mode), 0);
                EXPECT_EQ(scalar_code(*p, d, KS_NUMBUFS, 2), 0);
                if (c.owned) {
                    EXPECT_EQ(map_code(*p, d, 1, p->alloc(kBytes), kBytes), 0);
                }
                mine = p->alloc(kBytes);
            });
            return p->pid();
        };
        s.act = [&] { p->run([&] { switched = scalar_code(*p, d, KS_DRV_BUFFER, 0, &replaced); }); };
        s.action = [&] {
            sib_switched = scalar_code(*p, d, KS_DRV_BUFFER, c.sibling, &sib_replaced);
            mapped = map_code(*p, d, 0, mine, kBytes);
        };
        s.check = [&](const tb::sched::Outcome &o) {
            const std::string where = where_of(o);
            EXPECT_EQ(switched, 0) << where;
            EXPECT_EQ(sib_switched, 0) << where;
            EXPECT_EQ(mapped, 0) << where;
            const kiv_u32 mode = mode_of(*p, d);
            // The switch first: the sibling switches and maps after it. The
            // sibling first: the switch finds its mode and its mapping.
            const bool switch_first = replaced == c.start_mode && sib_replaced == 0 &&
                                      mode == c.sibling;
            const bool sibling_first = sib_replaced == c.start_mode && replaced == c.sibling &&
                                       mode == 0;
            EXPECT_TRUE(switch_first || sibling_first)
                << where << ": the switch replaced " << replaced << ", the sibling's "
                << sib_replaced << ", mode now " << mode;
            EXPECT_FALSE(listed(d, 1)) << where << ": a driver buffer kept out of its mode";
            const bool kept = switch_first || (c.sibling & 3u) == 0;
            if (!kept) {
                EXPECT_FALSE(listed(d, 0)) << where << ": driver pages listed in mode 0";
                EXPECT_EQ(tb::os::live_mappings(), 0u) << where;
                return;
            }
            ASSERT_TRUE(listed(d, 0)) << where << ": buffer 0, mapped with answer 0, is gone";
            EXPECT_EQ(tb::os::live_mappings(), 2u) << where; // pages and list
            EXPECT_EQ(d->dma_pid, p->pid()) << where;
            if ((mode & 3u) != 0) {
                EXPECT_EQ(d->m_Rbufs[0].os.map.user_mem, 0u) << where << ": not driver pages";
                return;
            }
            EXPECT_TRUE(user_mapping_of(d, 0, mine)) << where;
            // Still the ring's buffer 0: a start moves the engine's data into it.
            p->run([&] { EXPECT_EQ(scalar_code(*p, d, KS_STARTBUF, 1), 0) << where; });
            EXPECT_TRUE(complete()) << where;
            EXPECT_EQ(d->m_Done, 1u) << where;
            expect_input(*p, mine, 0, where);
        };
        s.cleanup = [&] { end_replay(); };
        EXPECT_GT(tb::harness::explore(s), 3u);
    }
}

// A switch into a driver-buffer mode on a channel nobody owns, while another
// process maps buffer 0 over its memory at every point of it. The mode is
// the owner's once the mapping stands: either the switch came first (its
// answer the mode it replaced) and the mapping was made in the new mode, as
// driver pages; or the mapping came first and the switch is refused with
// -22, leaving the other process's ring over its own memory in mode 0.
TEST_F(StaleOwner, SwitchOfAChannelNobodyOwnsAgainstAnotherProcessMapping)
{
    for (const kiv_u32 target : {1u, 2u}) {
        SCOPED_TRACE("switch to mode " + std::to_string(target));
        void *theirs = nullptr;
        int switched = 1, mapped = 1;
        kiv_u32 replaced = 99;
        Scenario s;
        s.arrange = [&] {
            switched = mapped = 1;
            replaced = 99;
            fresh();
            p->run([&] { EXPECT_EQ(scalar_code(*p, d, KS_DRV_BUFFER, 0), 0); });
            theirs = q->alloc(kBytes);
            return p->pid();
        };
        s.act = [&] {
            p->run([&] { switched = scalar_code(*p, d, KS_DRV_BUFFER, target, &replaced); });
        };
        s.action = [&] { mapped = map_code(*q, d, 0, theirs, kBytes); };
        s.check = [&](const tb::sched::Outcome &o) {
            const std::string where = where_of(o);
            EXPECT_EQ(mapped, 0) << where;
            EXPECT_EQ(d->dma_pid, q->pid()) << where;
            ASSERT_TRUE(listed(d, 0)) << where;
            const kiv_u32 mode = mode_of(*q, d);
            if (switched == 0) {
                EXPECT_EQ(replaced, 0u) << where;
                EXPECT_EQ(mode, target) << where;
                EXPECT_EQ(d->m_Rbufs[0].os.map.user_mem, 0u)
                    << where << ": the other process's memory under a mode it never chose";
            } else {
                EXPECT_EQ(switched, -22) << where;
                EXPECT_EQ(mode, 0u) << where << ": the owner's mode switched by another process";
                EXPECT_TRUE(user_mapping_of(d, 0, theirs)) << where;
            }
        };
        s.cleanup = [&] { end_replay(); };
        EXPECT_GT(tb::harness::explore(s), 3u);
    }
}

// ---- KS_FREEBUF on a channel nobody owns ------------------------------------------------------

// A free of buffer 0 on a channel nobody owns, while another process maps
// buffer 0, starts its ring and waits for it (KS_WAITBUF 1) at every point
// of it. The free is refused once the other process owns the channel
// (-22), and changes nothing of its ring; or it holds the ring and the
// start is refused (-16). A ring that started runs to its end, its data in
// the other process's memory, and its wait ends only with its buffer.
TEST_F(StaleOwner, FreeOfAChannelNobodyOwnsAgainstAnotherProcessMappingAndStarting)
{
    void *theirs = nullptr;
    int freed = 1, mapped = 1, started = 1;
    std::atomic<int> waited{1};
    std::atomic<bool> wait_ended{false};
    bool waiting = false;
    Scenario s;
    s.arrange = [&] {
        freed = mapped = started = 1;
        waited = 1;
        wait_ended = waiting = false;
        fresh();
        p->run([&] {
            EXPECT_EQ(scalar_code(*p, d, KS_DRV_BUFFER, 0), 0);
            EXPECT_EQ(scalar_code(*p, d, KS_NUMBUFS, 1), 0);
        });
        theirs = q->alloc(kBytes);
        return p->pid();
    };
    s.act = [&] { p->run([&] { freed = scalar_code(*p, d, KS_FREEBUF, 0); }); };
    s.action = [&] {
        mapped = map_code(*q, d, 0, theirs, kBytes);
        started = scalar_code(*q, d, KS_STARTBUF, 1);
        if (started != 0)
            return;
        waiting = true;
        q->start([&] {
            waited = scalar_code(*q, d, KS_WAITBUF, 1);
            wait_ended = true;
        });
        // The free goes on once the wait sleeps (bounded: a wait that
        // never sleeps ends).
        for (int i = 0; i < 100000 && !wait_ended && tb::sched::sleeping_on(d->os.wait) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    };
    s.check = [&](const tb::sched::Outcome &o) {
        const std::string where = where_of(o);
        EXPECT_TRUE(freed == 0 || freed == -22) << where << ": " << freed;
        EXPECT_EQ(mapped, 0) << where;
        EXPECT_TRUE(started == 0 || started == -16) << where << ": " << started;
        EXPECT_TRUE(user_mapping_of(d, 0, theirs)) << where << ": the other process's mapping";
        EXPECT_EQ(d->dma_pid, q->pid()) << where;
        if (started != 0)
            return;
        EXPECT_FALSE(wait_ended) << where << ": the other process's wait ended with "
                                 << waited << " before its buffer";
        EXPECT_FALSE(engine(0).idle()) << where << ": the other process's ring was aborted";
        EXPECT_TRUE(complete()) << where;
        q->join();
        waiting = false;
        EXPECT_EQ(waited, 0) << where;
        EXPECT_EQ(d->m_Done, 1u) << where;
        expect_input(*q, theirs, 0, where);
    };
    s.cleanup = [&] {
        if (waiting) {
            (void)complete();
            q->join();
        }
        end_replay();
    };
    EXPECT_GT(tb::harness::explore(s), 3u);
}

// ---- the clear against a mapping of a buffer past the ring ------------------------------------

// The owner clears its channel (KS_CLEAR_DMAID, or the close of one of its
// two files) while its other thread maps the last buffer of the table, past
// the ring of two, at every point. KS_BUF accepts any buffer of the table,
// so the mapping is the process's as in the ring: the end is that of one
// order or the other, never a mapping in a channel nobody owns.
TEST_F(StaleOwner, OwnersClearAgainstItsSiblingMappingPastTheRing)
{
    for (const bool close : {false, true}) {
        SCOPED_TRACE(close ? "the close of one of two files" : "KS_CLEAR_DMAID");
        void *fresh_buf = nullptr;
        int last = 0;
        int cleared = 1, mapped = 1;
        Scenario s;
        s.arrange = [&] {
            cleared = mapped = 1;
            fresh();
            last = d->m_MaxRbufs - 1;
            EXPECT_GT(last, 2);
            p->run([&] {
                EXPECT_EQ(kiv_private_open(d), 0);
                EXPECT_EQ(kiv_private_open(d), 0);
                EXPECT_EQ(scalar_code(*p, d, KS_DRV_BUFFER, 0), 0);
                EXPECT_EQ(scalar_code(*p, d, KS_NUMBUFS, 2), 0);
                for (kiv_u32 b = 0; b < 2; ++b)
                    EXPECT_EQ(map_code(*p, d, b, p->alloc(kBytes), kBytes), 0) << b;
                fresh_buf = p->alloc(kBytes);
            });
            return p->pid();
        };
        s.act = [&] {
            p->run([&] {
                cleared = close ? kiv_private_release(d) : scalar_code(*p, d, KS_CLEAR_DMAID, 0);
            });
        };
        s.action = [&] { mapped = map_code(*p, d, (kiv_u32)last, fresh_buf, kBytes); };
        s.check = [&](const tb::sched::Outcome &o) {
            const std::string where = where_of(o);
            EXPECT_EQ(cleared, 0) << where;
            EXPECT_EQ(mapped, 0) << where;
            EXPECT_FALSE(listed(d, 0) || listed(d, 1)) << where << ": the ring stayed mapped";
            if (user_mapping_of(d, last, fresh_buf)) {
                EXPECT_EQ(d->dma_pid, p->pid())
                    << where << ": a mapping left in a channel nobody owns";
                EXPECT_EQ(tb::os::live_mappings(), 2u) << where;
            } else {
                EXPECT_EQ(d->dma_pid, 0) << where;
                EXPECT_EQ(listed_count(d), 0) << where;
                EXPECT_EQ(tb::os::live_mappings(), 0u) << where;
            }
            // Another process finds the channel as the two orders leave it.
            void *other_buf = q->alloc(kBytes);
            int taken = 1;
            q->run([&] { taken = map_code(*q, d, 0, other_buf, kBytes); });
            EXPECT_EQ(taken, d->dma_pid == q->pid() ? 0 : -22) << where;
        };
        s.cleanup = [&] { end_replay(); };
        EXPECT_GT(tb::harness::explore(s), 3u);
    }
}

// ---- the last close of a process other than the owner ---------------------------------------

// The owner's ring runs through a file another process closes last; at
// every point of that close the owner opens the channel again. Where the
// owner's open came before the close's clear touched the ring, the ring is
// the owner's with a file open: it runs on, counters and all, to its end.
TEST_F(StaleOwner, LastCloseOfAnotherProcessAgainstTheOwnerOpeningAgain)
{
    void *bufs[2] = {};
    kiv_u32 gen_before = 0, gen_at_open = 0;
    int closed = 1;
    Scenario s;
    s.arrange = [&] {
        closed = 1;
        fresh();
        p->run([&] {
            EXPECT_EQ(kiv_private_open(d), 0);
            EXPECT_EQ(scalar_code(*p, d, KS_DRV_BUFFER, 0), 0);
            EXPECT_EQ(scalar_code(*p, d, KS_NUMBUFS, 2), 0);
            for (kiv_u32 b = 0; b < 2; ++b) {
                bufs[b] = p->alloc(kBytes);
                EXPECT_EQ(map_code(*p, d, b, bufs[b], kBytes), 0) << b;
            }
            EXPECT_EQ(scalar_code(*p, d, KS_STARTBUF, 2), 0);
        });
        EXPECT_FALSE(engine(0).idle());
        gen_before = gen_at_open = d->m_RingGen;
        return q->pid();
    };
    s.act = [&] { q->run([&] { closed = kiv_private_release(d); }); };
    s.action = [&] {
        gen_at_open = d->m_RingGen;
        tb::os::PidScope as(p->pid());
        EXPECT_EQ(kiv_private_open(d), 0);
    };
    s.check = [&](const tb::sched::Outcome &o) {
        const std::string where = where_of(o);
        EXPECT_EQ(closed, 0) << where;
        EXPECT_EQ(d->m_IsOpen, 1) << where;
        if (gen_at_open != gen_before)
            return; // the clear had ended the ring: the close came first
        EXPECT_EQ(d->m_RingGen, gen_before) << where << ": the reopened owner's ring was reset";
        EXPECT_EQ(d->m_Todo, 2u) << where << ": the reopened owner's counters were reset";
        EXPECT_FALSE(engine(0).idle()) << where << ": the reopened owner's ring was aborted";
        EXPECT_EQ(d->dma_pid, p->pid()) << where;
        EXPECT_TRUE(complete()) << where;
        EXPECT_EQ(d->m_Done, 2u) << where;
        for (uint32_t b = 0; b < 2; ++b)
            expect_input(*p, bufs[b], b, where);
    };
    s.cleanup = [&] { end_replay(); };
    EXPECT_GT(tb::harness::explore(s), 3u);
}

// ---- the register lock at the last close of the second channel -------------------------------

// The last close of channel 1 against another process that opens channel 1
// and holds the board's register lock through it (KS_TEST_LOCK_ON 1), at
// every point of the close, with channel 0 closed. Whether a file of the
// channel is still open is channel 1's question: the opener's lock stands.
TEST_F(StaleOwner, LastCloseOfTheSecondChannelAgainstAnOpenerTakingTheRegisterLock)
{
    int held = 1;
    Scenario s;
    s.with_mutexes = true;
    s.arrange = [&] {
        held = 1;
        fresh(kTwoChannels, 1);
        EXPECT_EQ(d->m_DmaChannel, 1u);
        EXPECT_EQ(dev(0)->m_IsOpen, 0);
        p->run([&] { EXPECT_EQ(kiv_private_open(d), 0); });
        return p->pid();
    };
    s.act = [&] { p->run([&] { EXPECT_EQ(kiv_private_release(d), 0); }); };
    s.action = [&] {
        tb::os::PidScope as(q->pid());
        EXPECT_EQ(kiv_private_open(d), 0);
        held = scalar_code(*q, d, KS_TEST_LOCK_ON, 1);
    };
    s.check = [&](const tb::sched::Outcome &o) {
        expect_opener_keeps_lock(d, dev(0), *q, held, where_of(o));
    };
    s.cleanup = [&] {
        q->run([&] {
            if (dev(0)->m_RegLockHolder == q->pid()) {
                EXPECT_EQ(scalar_code(*q, d, KS_TEST_LOCK_ON, 0), 0);
            }
        });
        end_replay();
    };
    EXPECT_GT(tb::harness::explore(s), 3u);
}

// The last close of a channel ends a register lock taken through it by a
// process that shared the closed file, whichever of the board's other
// channels is open; and never one taken through another channel.
TEST_F(StaleOwner, LastCloseEndsOnlyTheLockTakenThroughItsChannel)
{
    struct Case {
        const char *name;
        int closed;      // the channel closed last
        int through;     // the channel the lock was taken through
        bool other_open; // the other channel has a file open
        bool released;
    };
    const Case cases[] = {
        {"channel 1, channel 0 open", 1, 1, true, true},
        {"channel 1, channel 0 closed", 1, 1, false, true},
        {"channel 0, channel 1 open", 0, 0, true, true},
        {"channel 0, a lock taken through channel 1", 0, 1, true, false},
        {"channel 1, a lock taken through channel 0", 1, 0, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh(kTwoChannels);
        Kiv_Dev *closing = dev(c.closed);
        Kiv_Dev *other = dev(1 - c.closed);
        p->run([&] { EXPECT_EQ(kiv_private_open(closing), 0); });
        if (c.other_open)
            p->run([&] { EXPECT_EQ(kiv_private_open(other), 0); });
        q->run([&] { EXPECT_EQ(scalar_code(*q, dev(c.through), KS_TEST_LOCK_ON, 1), 0); });
        ASSERT_EQ(dev(0)->m_RegLockHolder, q->pid());
        // The holder's process shared the file and is still there; the
        // closer holds nothing.
        p->run([&] { EXPECT_EQ(kiv_private_release(closing), 0); });
        EXPECT_EQ(dev(0)->m_RegLockHolder, c.released ? 0 : q->pid());
        Process third;
        int busy = 0; // kiv_trylock_registers: 0 taken, 1 busy
        third.run([&] { busy = kiv_trylock_registers(closing); });
        EXPECT_EQ(busy, c.released ? 0 : 1);
        if (busy == 0)
            third.run([&] { EXPECT_EQ(kiv_unlock_registers(closing), 0); });
        if (!c.released)
            q->run([&] { EXPECT_EQ(scalar_code(*q, dev(c.through), KS_TEST_LOCK_ON, 0), 0); });
        p->run([&] {
            while (other->m_IsOpen > 0)
                (void)kiv_private_release(other);
        });
        end_replay();
    }
}
