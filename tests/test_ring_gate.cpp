// The ring hold against every path that hands the engine a buffer: a
// resume of another process at every point of a one-buffer transfer or of
// a buffer free, a copy-mode start refused in its section and retried, a
// one-buffer transfer of a process that does not own the channel, and a
// sibling's KS_WAITBUF during a one-buffer transfer. Each scenario is
// replayed once per preemption point of its subject.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dma/kiv_alloc.h"
#include "dma/kiv_dma.h"
#include "os/tb.h"
#include "replay_calls.h"

using namespace replay;
using tb::harness::Scenario;
namespace sim = tb::board::sg;

namespace {

constexpr int kCamId = 0x16; // camera family, one channel
constexpr size_t kBytes = 4096;

class RingGate : public TwoProcessReplay {
protected:
    void *bufs[2] = {};

    kiv_pid_t fresh() { return fresh_on(kCamId); }

    void end_replay()
    {
        p.reset();
        q.reset();
        EXPECT_TRUE(stop());
    }

    // The owner's ring of two user buffers of kBytes, mapped (in driver-buffer
    // mode `mode`, 0: user memory), on the owner's thread.
    void map_ring(int mode, bool write)
    {
        p->run([&] {
            EXPECT_EQ(kiv_set_kernel_buffers(d, mode), 2);
            EXPECT_EQ(scalar_code(*p, d, KS_NUMBUFS, 2), 0);
            for (int i = 0; i < 2; ++i) {
                bufs[i] = p->alloc(kBytes);
                EXPECT_EQ(map_code(*p, d, i, bufs[i], kBytes, write), 0) << i;
            }
        });
    }

    // The owner's ring aborted with work left (three buffers queued, `next`
    // done, the next loaded after it): the loader's next slot is the first
    // not done, `next`.
    void aborted_ring(kiv_u32 next)
    {
        map_ring(0, false);
        p->run([&] { EXPECT_EQ(scalar_code(*p, d, KS_STARTBUF, 3), 0); });
        // The engine takes buffer 0's page; its ready interrupt loads buffer 1.
        engine(0).run_until_interrupt();
        EXPECT_EQ(board(0).interrupt_if_asserted(), 1);
        for (int i = 0; i < 8 && d->m_Done != next; ++i) {
            engine(0).run_until_interrupt();
            (void)board(0).interrupt_if_asserted();
        }
        p->run([&] { EXPECT_EQ(scalar_code(*p, d, KS_STOPBUF, 0), 0); });
        EXPECT_EQ(d->m_Nxtbuf, next);
        EXPECT_EQ(d->m_Done, next);
        EXPECT_EQ(d->m_Todo, 3u);
        EXPECT_EQ(d->m_Abort, 1u);
        EXPECT_FALSE(kiv::dma::engine_may_hold(d));
    }

    void cleanup()
    {
        (void)complete();
        stop_and_clear(*p, d);
        end_replay();
    }
};

// Another process's KS_RESUME, or two interrupts of a cause without an
// end, at every point of the owner's one-buffer transfer, its ring aborted
// with work left. While the transfer holds the ring the resume is refused
// with -16, as a start is, and an interrupt loads nothing the engine did not
// already hold; before that the ring runs and the transfer is refused with
// -16. The ring never runs in the transfer's buffer: it is not left as
// buffer 0, a read's memory does not change after the read answered, and a
// write sends its own bytes.
TEST_F(RingGate, NoLoadOfAHeldRingTakesTheBufferOfAOneBufferTransfer)
{
    for (const bool by_interrupt : {false, true}) {
        for (kiv_u32 next : {0u, 1u}) {
            for (const OneBuffer &c : kOneBuffer) {
                SCOPED_TRACE(std::string(by_interrupt ? "interrupts" : "KS_RESUME") + ", " +
                             c.name + ", next slot " + std::to_string(next));
                void *mine = nullptr;
                std::vector<uint8_t> data, answered;
                long got = 1;
                int resumed = 1;
                unsigned loaded = 0;
                bool held = false, engine_held = false, completed = false;
                Scenario s;
                s.arrange = [&] {
                    const kiv_pid_t pid = fresh();
                    got = resumed = 1;
                    loaded = 0;
                    held = engine_held = completed = false;
                    aborted_ring(next);
                    p->run([&] {
                        if (c.driver_pages) {
                            EXPECT_EQ(kiv_set_kernel_buffers(d, 2), 0);
                        }
                        mine = p->alloc(kBytes);
                    });
                    data.assign(kBytes, 0);
                    for (size_t k = 0; k < kBytes; ++k)
                        data[k] = (uint8_t)(k * 13 + 7);
                    if (c.write)
                        p->write(mine, data.data(), kBytes);
                    engine(0).clear_output();
                    return pid;
                };
                s.act = [&] {
                    p->run([&] {
                        got = c.write ? kiv_private_write(d, mine, kBytes, nullptr)
                                      : kiv_private_read(d, mine, kBytes, nullptr);
                    });
                    answered = p->read(mine, kBytes);
                };
                s.action = [&] {
                    held = kiv::load_relaxed(d->m_RingHolds) != 0;
                    engine_held = kiv::dma::engine_may_hold(d);
                    if (!by_interrupt) {
                        resumed = scalar_code(*q, d, KS_RESUME, 0);
                        return;
                    }
                    // The ring is stopped: neither loads it.
                    const unsigned before = engine(0).snapshot().loads;
                    for (int i = 0; i < 2; ++i) {
                        engine(0).raise_cause();
                        (void)board(0).interrupt_if_asserted();
                    }
                    loaded = engine(0).snapshot().loads - before;
                };
                s.on_sleep = [&] {
                    if (completed)
                        return false;
                    completed = true;
                    return complete();
                };
                s.check = [&](const tb::sched::Outcome &o) {
                    const std::string where = where_of(o);
                    if (!by_interrupt) {
                        EXPECT_TRUE(resumed == 0 || resumed == -16) << where << ": " << resumed;
                    }
                    if (held && !by_interrupt) {
                        EXPECT_EQ(resumed, -16) << where << ": a resume loaded a held ring";
                    }
                    if (held && !engine_held) {
                        EXPECT_EQ(loaded, 0u) << where << ": an interrupt loaded a held ring";
                    }
                    EXPECT_TRUE(got == (long)kBytes || got == -16) << where << ": " << got;
                    if (got == -16) {
                        EXPECT_TRUE(by_interrupt ? loaded > 0 : resumed == 0) << where;
                    }
                    (void)complete();
                    EXPECT_FALSE(d->m_Rbufs[0].m_SglistSize != 0 &&
                                 d->m_Rbufs[0].m_user_address == mine)
                        << where << ": the transfer's buffer left as the ring's buffer 0";
                    EXPECT_TRUE(p->read(mine, kBytes) == answered)
                        << where << ": the engine moved data into the transfer's buffer after it "
                        << "ended";
                    if (c.write && got == (long)kBytes) {
                        const std::vector<std::vector<uint8_t>> out = engine(0).output();
                        ASSERT_FALSE(out.empty()) << where;
                        EXPECT_TRUE(out.back() == data) << where << ": the board got other bytes";
                    }
                };
                s.cleanup = [&] { cleanup(); };
                EXPECT_GT(tb::harness::explore(s), 3u);
            }
        }
    }
}

// Another process's KS_RESUME at every point of the owner's KS_FREEBUF of
// the buffer the aborted ring would load next. From the free's abort to its
// end the resume is refused with -16; the free releases the buffer and
// answers 0 wherever the resume comes.
TEST_F(RingGate, ResumeDuringAFreeIsRefusedAndTheFreeReleases)
{
    for (kiv_u32 next : {0u, 1u}) {
        SCOPED_TRACE("next slot " + std::to_string(next));
        int freed = 1, resumed = 1;
        bool held = false;
        Scenario s;
        s.arrange = [&] {
            const kiv_pid_t pid = fresh();
            freed = resumed = 1;
            held = false;
            aborted_ring(next);
            return pid;
        };
        s.act = [&] { p->run([&] { freed = scalar_code(*p, d, KS_FREEBUF, next); }); };
        s.action = [&] {
            held = kiv::load_relaxed(d->m_RingHolds) != 0;
            resumed = scalar_code(*q, d, KS_RESUME, 0);
        };
        s.check = [&](const tb::sched::Outcome &o) {
            const std::string where = where_of(o);
            EXPECT_TRUE(resumed == 0 || resumed == -16) << where << ": " << resumed;
            if (held) {
                EXPECT_EQ(resumed, -16) << where << ": a resume loaded a held ring";
            }
            EXPECT_EQ(freed, 0) << where;
            EXPECT_EQ(d->m_Rbufs[next].m_SglistSize, 0u) << where << ": the freed buffer stayed";
        };
        s.cleanup = [&] { cleanup(); };
        EXPECT_GT(tb::harness::explore(s), 3u);
    }
}

// A copy-mode KS_STARTBUF 1 of slot 1 by the owner, with its other thread's
// one-buffer read (which holds the ring while it waits) at every point. A
// start refused with -16 changes nothing: once the read is over, new bytes
// in the slot's user buffer and a retry send exactly those bytes.
TEST_F(RingGate, ARefusedCopyModeStartLeavesNothingPrepared)
{
    void *theirs = nullptr;
    int started = 1;
    std::atomic<long> read{1};
    Scenario s;
    s.arrange = [&] {
        const kiv_pid_t pid = fresh();
        started = 1;
        read = 1;
        map_ring(1, true);
        p->run([&] {
            EXPECT_EQ(scalar_code(*p, d, KS_SETBUF, 1), 0);
            theirs = p->alloc(kBytes);
        });
        const std::vector<uint8_t> first(kBytes, 0x11);
        p->write(bufs[1], first.data(), kBytes);
        return pid;
    };
    s.act = [&] {
        p->run([&] { started = scalar_code(*p, d, KS_STARTBUF, 1); });
        // The read still waits when it came before the start's section.
        for (int i = 0; i < 8 && read == 1; ++i)
            (void)complete();
    };
    s.action = [&] {
        tb::os::PidScope as(p->pid());
        read = kiv_private_read(d, theirs, kBytes, nullptr);
    };
    s.check = [&](const tb::sched::Outcome &o) {
        const std::string where = where_of(o);
        EXPECT_TRUE(read == (long)kBytes || read == -16) << where << ": " << read.load();
        EXPECT_TRUE(started == 0 || started == -16) << where << ": " << started;
        if (started != -16)
            return;
        (void)complete();
        const std::vector<uint8_t> second(kBytes, 0x22);
        p->write(bufs[1], second.data(), kBytes);
        engine(0).clear_output();
        p->run([&] { EXPECT_EQ(scalar_code(*p, d, KS_STARTBUF, 1), 0) << where; });
        (void)complete();
        const std::vector<std::vector<uint8_t>> out = engine(0).output();
        ASSERT_EQ(out.size(), 1u) << where;
        EXPECT_TRUE(out[0] == second) << where << ": the board got the refused start's bytes ("
                                      << (int)out[0][0] << ")";
    };
    s.cleanup = [&] { cleanup(); };
    EXPECT_GT(tb::harness::explore(s), 3u);
}

// A one-buffer transfer of another process on a channel nobody owns, with
// the owner-to-be mapping its ring and starting it (KS_BUF 0 and 1,
// KS_STARTBUF 2) at every point. Once the owner has mapped, the transfer is
// refused with -22 by the owner rule, never -16 as if busy; the owner's
// start is refused only while the transfer already held the ring.
TEST_F(RingGate, ATransferOfANonOwnerNeverHoldsTheOwnersRing)
{
    for (const OneBuffer &c : kOneBuffer) {
        SCOPED_TRACE(c.name);
        void *theirs = nullptr;
        long got = 1;
        int mapped[2] = {1, 1};
        int started = 1;
        bool held = false;
        Scenario s;
        s.arrange = [&] {
            fresh();
            got = started = mapped[0] = mapped[1] = 1;
            held = false;
            p->run([&] {
                EXPECT_EQ(kiv_set_kernel_buffers(d, c.driver_pages ? 2 : 0), 2);
                EXPECT_EQ(scalar_code(*p, d, KS_NUMBUFS, 2), 0);
                for (int i = 0; i < 2; ++i)
                    bufs[i] = p->alloc(kBytes);
            });
            EXPECT_EQ(d->dma_pid, 0);
            theirs = q->alloc(kBytes);
            return q->pid();
        };
        s.act = [&] {
            q->run([&] {
                got = c.write ? kiv_private_write(d, theirs, kBytes, nullptr)
                              : kiv_private_read(d, theirs, kBytes, nullptr);
            });
        };
        s.action = [&] {
            held = kiv::load_relaxed(d->m_RingHolds) != 0;
            for (int i = 0; i < 2; ++i)
                mapped[i] = map_code(*p, d, i, bufs[i], kBytes, false);
            started = scalar_code(*p, d, KS_STARTBUF, 2);
        };
        s.on_sleep = [&] { return complete(); };
        s.check = [&](const tb::sched::Outcome &o) {
            const std::string where = where_of(o);
            EXPECT_TRUE(got == (long)kBytes || got == -22) << where << ": " << got;
            if (mapped[0] == 0) {
                EXPECT_EQ(got, -22) << where;
            }
            if (got == (long)kBytes) {
                EXPECT_EQ(mapped[0], -22) << where;
            }
            if (started == -16) {
                EXPECT_TRUE(held) << where << ": the owner's start refused by no hold";
            }
        };
        s.cleanup = [&] {
            (void)complete();
            for (Process *who : {p.get(), q.get()})
                stop_and_clear(*who, d);
            end_replay();
        };
        EXPECT_GT(tb::harness::explore(s), 2u);
    }
}

// The owner's other thread waits with KS_WAITBUF for count 2 at every
// point of a one-buffer read (of user memory, and in copy mode), the read's
// buffer completed just before. The read waits for its own one buffer: it
// ends with the board's bytes in the caller's memory, whatever count the
// sibling set and whenever the sibling armed its wait.
TEST_F(RingGate, ASiblingsWaitNeverStrandsAOneBufferTransfer)
{
    for (const int mode : {0, 1}) {
        SCOPED_TRACE(mode ? "copy mode" : "user memory");
        void *mine = nullptr;
        long got = 1;
        std::atomic<int> waited{1};
        Scenario s;
        s.arrange = [&] {
            const kiv_pid_t pid = fresh();
            got = 1;
            waited = 1;
            map_ring(mode, false);
            p->run([&] { mine = p->alloc(kBytes); });
            return pid;
        };
        s.act = [&] {
            p->run([&] { got = kiv_private_read(d, mine, kBytes, nullptr); });
            // The sibling waits for a buffer nobody runs: woken by the user.
            for (int i = 0; i < 8 && waited == 1; ++i)
                p->run([&] { (void)scalar_code(*p, d, KS_USER_DMA_WAKEUP, 1); });
        };
        s.action = [&] {
            (void)complete();
            const kiv_u32 count = 2;
            waited = code_on_this_thread(*p, d, KS_WAITBUF, &count, sizeof count);
        };
        s.on_sleep = [&] { return complete(); };
        s.check = [&](const tb::sched::Outcome &o) {
            const std::string where = where_of(o);
            EXPECT_EQ(got, (long)kBytes) << where;
            const std::vector<uint8_t> data = p->read(mine, kBytes);
            EXPECT_EQ(sim::pattern_mismatch(data.data(), kBytes, 0, 0, 0), -1)
                << where << ": the read's memory lacks the board's bytes";
            // -4: the read set the ring afresh after the sibling began to wait.
            EXPECT_TRUE(waited == 0 || waited == -4) << where << ": " << waited.load();
        };
        s.cleanup = [&] { cleanup(); };
        EXPECT_GT(tb::harness::explore(s), 3u);
    }
}

} // namespace
