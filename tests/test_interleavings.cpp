// Every interleaving of a waiting or starting process with the other side:
// each scenario is replayed once per preemption point of its subject, with
// the other side's action (a completion interrupt, an event raise, a serial
// receive, another call of the owner) injected exactly there. A lost
// wake-up, a buffer released under the engine or a leak fails the replay
// that shows it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/kiv_internal.h"
#include "board/cause_at.h"
#include "board/family_blocks.h"
#include "board/remote_regs.h"
#include "dma/kiv_alloc.h"
#include "dma/kiv_dma.h"
#include "family/fyn.h"
#include "family/kiv_family.h"
#include "harness/harness.h"
#include "harness/interleave.h"
#include "os/tb.h"
#include "os/tb_os.h"
#include "replay_calls.h"

using tb::harness::CoreTest;
using tb::harness::Process;
using tb::harness::Scenario;
using namespace replay;
namespace sim = tb::board::sg;

namespace {

constexpr int kCamId = 0x16; // camera family, one channel
constexpr int kTwoChannels = 0x10;

// A sleep's one chance: the action once, and a sleep after it is lost.
std::function<bool()> once(bool &done, std::function<void()> act)
{
    return [&done, act] {
        if (done)
            return false;
        act();
        return true;
    };
}

class Interleave : public CoreTest {
protected:
    Kiv_Dev *d = nullptr;
    std::unique_ptr<Process> p;

    // A fresh core with a DMA board and a fresh process: one replay's start.
    kiv_pid_t fresh(int id = kCamId)
    {
        EXPECT_EQ(start_dma({id}), 0);
        d = dev(0);
        if (d)
            d->m_ReadTimeout = d->m_WriteTimeout = 0; // a lost wake-up must not time out
        p = std::make_unique<Process>();
        return p->pid();
    }

    void end_replay()
    {
        p.reset();
        EXPECT_TRUE(stop());
    }

    // The engine moves and its interrupts are delivered until nothing moves:
    // a completion, or nothing while no transfer runs. True when anything
    // happened.
    bool complete() { return run_to_rest(); }

    void set_ring(kiv_u32 n)
    {
        kiv_start_critical_src(d, kiv::tag::kStartBuffers);
        d->m_Numbufs = d->m_ReportedNumbufs = n;
        kiv_SetVars(d, 0);
        kiv_end_critical_src(d, kiv::tag::kStartBuffers);
    }

    // A ring of n user buffers of the given size, each mapped; called on
    // the process's thread.
    void map_user_ring(kiv_u32 n, size_t bytes, void **bufs)
    {
        EXPECT_EQ(kiv_set_kernel_buffers(d, 0), 2);
        set_ring(n);
        for (kiv_u32 i = 0; i < n; ++i) {
            bufs[i] = p->alloc(bytes);
            EXPECT_EQ(kiv_map_buffer(d, i, bufs[i], bytes, 0, nullptr), 0) << i;
        }
    }
};

} // namespace

TEST_F(Interleave, DmaWaitAgainstItsCompletion)
{
    const size_t n = 2 * 4096 + 100;
    void *buf = nullptr;
    long got = 0;
    Scenario s;
    s.arrange = [&] {
        const kiv_pid_t pid = fresh();
        buf = p->alloc(n);
        return pid;
    };
    s.act = [&] { p->run([&] { got = kiv_private_read(d, buf, n, nullptr); }); };
    s.action = [&] { (void)complete(); };
    s.on_sleep = [&] { return complete(); };
    s.check = [&](const tb::sched::Outcome &) {
        EXPECT_EQ(got, (long)n);
        EXPECT_EQ(d->m_Done, 1u);
        std::vector<uint8_t> data = p->read(buf, n);
        EXPECT_EQ(sim::pattern_mismatch(data.data(), n, 0, 0, 0), -1);
    };
    s.cleanup = [&] { end_replay(); };
    EXPECT_GT(tb::harness::explore(s), 5u);
}

TEST_F(Interleave, RingWaitAgainstTheCompletionOfTheAwaitedBuffer)
{
    // KS_WAITBUF's wait: two buffers queued, the wait for the second.
    void *bufs[2] = {};
    int got = -1;
    Scenario s;
    s.arrange = [&] {
        const kiv_pid_t pid = fresh();
        p->run([&] {
            map_user_ring(2, 4096, bufs);
            EXPECT_EQ(kiv_start_buffers(d, 2), 0);
        });
        (void)complete(); // the first one is done before the wait
        return pid;
    };
    s.act = [&] {
        p->run([&] {
            d->m_WaitIrp = 1;
            d->m_Wait = 2;
            got = kiv_waitdma(d);
        });
    };
    s.action = [&] { (void)complete(); };
    s.on_sleep = [&] { return complete(); };
    s.check = [&](const tb::sched::Outcome &) {
        EXPECT_EQ(got, 0);
        EXPECT_EQ(d->m_Done, 2u);
    };
    s.cleanup = [&] {
        p->run([&] { kiv_clear_dma(d); });
        end_replay();
    };
    EXPECT_GT(tb::harness::explore(s), 2u);
}

TEST_F(Interleave, EventWaitAgainstItsRaise)
{
    constexpr int kId = 12;
    bool raised = false;
    int got = -1;
    // The raise as an interrupt handler makes it, on the second channel.
    auto raise = [&] {
        raised = true;
        tb::set_interrupt_context(true);
        kiv_start_critical_src(dev(1), kiv::tag::kInterrupt);
        kiv_broadcast_event(dev(1), kId);
        kiv_end_critical_src(dev(1), kiv::tag::kInterrupt);
        tb::set_interrupt_context(false);
    };
    Scenario s;
    s.arrange = [&] {
        raised = false;
        const kiv_pid_t pid = fresh(kTwoChannels);
        dev(0)->m_EventRefs[kId] = 1;
        return pid;
    };
    s.act = [&] { p->run([&] { got = kiv_wait_event_counted(dev(1), kId); }); };
    s.action = raise;
    s.on_sleep = once(raised, raise);
    s.check = [&](const tb::sched::Outcome &) {
        EXPECT_EQ(got, 0);
        EXPECT_EQ(dev(0)->m_EventCounters[kId], 1u);
        EXPECT_EQ(dev(0)->m_EventWaitCount[kId], 1u);
    };
    s.cleanup = [&] { end_replay(); };
    EXPECT_GT(tb::harness::explore(s), 2u);
}

namespace {

std::string g_burst;

// The camera handler's receive side: one burst of bytes and the wake-up
// decision, inside the board critical section.
int receive_burst(Kiv_Dev *dev)
{
    kiv_start_critical_src(dev, kiv::tag::kInterrupt);
    for (char c : g_burst)
        fyndrv_serial_rx_byte(dev, (uint8_t)c);
    if (!g_burst.empty())
        fyndrv_serial_rx_wake(dev, (uint8_t)g_burst.back());
    kiv_end_critical_src(dev, kiv::tag::kInterrupt);
    g_burst.clear();
    return 1;
}

} // namespace

TEST_F(Interleave, SerialWaitAgainstItsReceive)
{
    bool sent = false;
    int got = -1;
    auto send = [&] {
        sent = true;
        g_burst = "abc";
        EXPECT_EQ(board(0).interrupt(), 1);
    };
    Scenario s;
    s.arrange = [&] {
        sent = false;
        tb::harness::StartOptions o;
        o.profiles.push_back(tb::board::remote_profile());
        EXPECT_EQ(start({kTwoChannels}, o), 0);
        d = dev(0);
        tb::board::set_intr_entry(receive_burst);
        p = std::make_unique<Process>();
        return p->pid();
    };
    s.act = [&] { p->run([&] { got = fyndrv_serial_wait(d, 1000, 3); }); };
    s.action = send;
    s.on_sleep = once(sent, send);
    s.check = [&](const tb::sched::Outcome &) { EXPECT_EQ(got, 3); };
    s.cleanup = [&] { end_replay(); };
    EXPECT_GT(tb::harness::explore(s), 2u);
}

TEST_F(Interleave, BufferReleaseAgainstAStartOfTheSameBuffer)
{
    // The owner's other thread starts buffer 0 while this one releases it:
    // either the release refuses (the engine has it) or the start finds no
    // list; never a list released under the engine.
    void *bufs[2] = {};
    int got = 1;
    Scenario s;
    s.arrange = [&] {
        const kiv_pid_t pid = fresh();
        p->run([&] {
            map_user_ring(2, 2 * 4096, bufs);
        });
        return pid;
    };
    s.act = [&] { p->run([&] { got = kiv_unmap_buffer(d, 0); }); };
    s.action = [&] {
        tb::os::PidScope as(p->pid());
        EXPECT_EQ(kiv_start_buffers(d, 1), 0);
    };
    s.check = [&](const tb::sched::Outcome &) {
        EXPECT_TRUE(got == 0 || got == -22) << got;
        if (got == -22)
            EXPECT_NE(d->m_Rbufs[0].m_SglistSize, 0u) << "refused, so still mapped";
        else
            EXPECT_EQ(d->m_Rbufs[0].m_SglistSize, 0u);
        (void)complete(); // whatever the engine took, it finishes on mapped pages
    };
    s.cleanup = [&] {
        p->run([&] { kiv_clear_dma(d); });
        end_replay();
    };
    EXPECT_GT(tb::harness::explore(s), 3u);
}

TEST_F(Interleave, BufferReleaseAgainstTheCompletionOfThatBuffer)
{
    void *buf = nullptr;
    int got = 1;
    Scenario s;
    s.arrange = [&] {
        const kiv_pid_t pid = fresh();
        p->run([&] {
            map_user_ring(1, 3 * 4096, &buf);
            EXPECT_EQ(kiv_start_buffers(d, 1), 0);
        });
        return pid;
    };
    s.act = [&] { p->run([&] { got = kiv_unmap_buffer(d, 0); }); };
    s.action = [&] { (void)complete(); };
    s.check = [&](const tb::sched::Outcome &) {
        EXPECT_TRUE(got == 0 || got == -22) << got;
        EXPECT_EQ(got == 0, d->m_Rbufs[0].m_SglistSize == 0u);
    };
    s.cleanup = [&] {
        (void)complete();
        p->run([&] { kiv_clear_dma(d); });
        end_replay();
    };
    EXPECT_GT(tb::harness::explore(s), 3u);
}

class RingResize : public Interleave {
public:
    void run(bool subject_resizes)
    {
        void *buf = nullptr;
        int mapped = 1, resized = 1, before = 0;
        // As every caller of the mapping does (the buffer codes, read and
        // write): it counts itself a user of the ring for as long as it
        // holds a record.
        auto map = [&] {
            kiv::RingUse use(d);
            mapped = kiv_map_buffer(d, 1, buf, 2 * 4096, 0, nullptr);
        };
        auto resize = [&] { resized = kiv_set_max_rbufs(d, 1); };
        Scenario s;
        s.arrange = [&] {
            const kiv_pid_t pid = fresh();
            p->run([&] {
                EXPECT_EQ(kiv_set_kernel_buffers(d, 0), 2);
                set_ring(2);
                buf = p->alloc(2 * 4096);
            });
            before = d->m_MaxRbufs;
            return pid;
        };
        s.act = [&] { p->run(subject_resizes ? std::function<void()>(resize) : map); };
        s.action = [&] {
            tb::os::PidScope as(p->pid());
            (subject_resizes ? std::function<void()>(map) : resize)();
        };
        s.check = [&](const tb::sched::Outcome &) {
            // The shrink either ran first (the mapping then finds no
            // record) or is refused while the mapping holds its record.
            EXPECT_TRUE(resized == 0 || resized == -22) << resized;
            EXPECT_EQ(d->m_MaxRbufs, resized == 0 ? 1 : before);
            if (resized == -22) {
                EXPECT_EQ(mapped, 0);
            }
            EXPECT_TRUE(mapped == 0 || mapped == -22) << mapped;
        };
        s.cleanup = [&] { end_replay(); };
        EXPECT_GT(tb::harness::explore(s), 3u);
    }
};

TEST_F(RingResize, ShrinkAgainstAMappingOfADroppedBuffer) { run(true); }

// The mapping keeps a pointer to its record across the mutex; a resize in
// that window would free the table under it.
TEST_F(RingResize, MappingOfADroppedBufferAgainstAShrink) { run(false); }

// Two processes map buffer 0 of a channel nobody owns. The loser answers
// -22 and the winner's list stays in place, whichever point the winner's
// mapping comes in at.
TEST_F(Interleave, RefusedMappingLeavesTheNewOwnersList)
{
    std::unique_ptr<Process> q;
    void *mine = nullptr, *theirs = nullptr;
    int got = 1, other = 1;
    Scenario s;
    s.arrange = [&] {
        const kiv_pid_t pid = fresh();
        q = std::make_unique<Process>();
        p->run([&] {
            EXPECT_EQ(kiv_set_kernel_buffers(d, 0), 2);
            set_ring(2);
        });
        mine = p->alloc(2 * 4096);
        theirs = q->alloc(2 * 4096);
        got = other = 1;
        return pid;
    };
    s.act = [&] { p->run([&] { got = kiv_map_buffer(d, 0, mine, 2 * 4096, 0, nullptr); }); };
    s.action = [&] {
        tb::os::PidScope as(q->pid());
        other = kiv_map_buffer(d, 0, theirs, 2 * 4096, 0, nullptr);
    };
    s.check = [&](const tb::sched::Outcome &) {
        EXPECT_TRUE((got == 0) != (other == 0)) << got << " " << other;
        const kiv_pid_t winner = got == 0 ? p->pid() : q->pid();
        EXPECT_EQ(d->dma_pid, winner);
        EXPECT_NE(d->m_Rbufs[0].m_SglistSize, 0u) << "the winner's list is gone";
        EXPECT_EQ(d->m_Rbufs[0].m_user_address, got == 0 ? mine : theirs);
        // The winner's buffer runs and fills with the board's data.
        {
            tb::os::PidScope as(winner);
            EXPECT_EQ(kiv_start_buffers(d, 1), 0);
        }
        EXPECT_TRUE(complete());
        EXPECT_EQ(d->m_Done, 1u);
    };
    s.cleanup = [&] {
        const kiv_pid_t owner = d->dma_pid;
        if (owner) {
            tb::os::PidScope as(owner);
            kiv_clear_dma(d);
        }
        q.reset();
        end_replay();
    };
    EXPECT_GT(tb::harness::explore(s), 3u);
}

namespace {

// A control code as the dispatcher gets it from the transport, for the
// calling thread's process: one 32-bit argument, answered in place.
int control(Kiv_Dev *d, kiv_u32 code, kiv_u32 v)
{
    kiv_u8 stage[64] = {};
    std::memcpy(stage, &v, 4);
    kiv_u32 returned = 0;
    return KivIoctlCommon(d, code, stage, sizeof stage, 4, 4, &returned);
}

} // namespace

// A register code's brief take of the board's register lock against a
// sibling thread of the same process asking to hold the lock: whichever
// point the request comes in at, the sibling holds the lock afterwards,
// and another process cannot take it.
TEST_F(Interleave, RegisterCodeAgainstItsOwnProcessTakingTheLock)
{
    constexpr kiv_u32 kScratchDesc = 0x04000040;
    int reg = 1, held = 1;
    Scenario s;
    s.arrange = [&] {
        reg = held = 1;
        return fresh();
    };
    s.act = [&] {
        kiv_buf b{};
        b.value = 0x1234;
        b.desc = kScratchDesc;
        tb::harness::Request r;
        r.code = KS_REG;
        r.arg(b);
        r.out_size = sizeof b;
        reg = tb::harness::ioctl(*p, d, r).result;
    };
    s.action = [&] {
        tb::os::PidScope as(p->pid());
        held = control(d, KS_TEST_LOCK_ON, 1);
    };
    s.check = [&](const tb::sched::Outcome &) {
        EXPECT_EQ(reg, 0);
        EXPECT_EQ(held, 0);
        EXPECT_EQ(d->m_RegLockHolder, p->pid()) << "the sibling's hold was released";
        Process other;
        int taken = 0;
        other.run([&] { taken = kiv_trylock_registers(d); });
        EXPECT_NE(taken, 0) << "another process took the lock the sibling holds";
        if (taken == 0)
            other.run([&] { (void)kiv_unlock_registers(d); });
    };
    s.cleanup = [&] {
        if (d->m_RegLockHolder == p->pid())
            p->run([&] { EXPECT_EQ(control(d, KS_TEST_LOCK_ON, 0), 0); });
        end_replay();
    };
    EXPECT_GT(tb::harness::explore(s), 3u);
}

// Event registrations of one id by two processes, the other's code at every
// point of the subject's: afterwards the input's enable on the board says
// whether the id is registered. (A delete that found the last registration
// and disabled the source after an add had come in left that add without
// its source; two deletes of two registrations that each found another one
// left the source on for nobody; an add that let a delete in between its
// count and its switch-on left the source on for nobody.)
class EventRegistration : public Interleave {
protected:
    static constexpr int kRuk = 0x11;
    static constexpr kiv_u32 kId = 8;         // signal input 1
    static constexpr uint8_t kEnable = 0x10;  // its enable in KIV_INTFC_CFG

    struct Race {
        int mine_before, theirs_before; // registrations made before, by each
        bool subject_adds, other_adds;
        // The registrations left: a delete that comes before the first add
        // finds none and changes nothing.
        std::vector<kiv_u32> left;
    };

    void run(const Race &race)
    {
        std::unique_ptr<Process> q;
        int mine = 1, theirs = 1;
        auto code = [](bool adds) { return adds ? KS_ADD_EVENT_FUNC : KS_DEL_EVENT_FUNC; };
        Scenario s;
        s.with_mutexes = true;
        s.arrange = [&] {
            tb::harness::StartOptions o;
            o.profiles.push_back(tb::board::family_board_profile());
            EXPECT_EQ(start({kRuk}, o), 0);
            d = dev(0);
            p = std::make_unique<Process>();
            q = std::make_unique<Process>();
            for (int i = 0; i < race.mine_before; ++i)
                p->run([&] { EXPECT_EQ(control(dev(1), KS_ADD_EVENT_FUNC, kId), 0); });
            for (int i = 0; i < race.theirs_before; ++i)
                q->run([&] { EXPECT_EQ(control(dev(2), KS_ADD_EVENT_FUNC, kId), 0); });
            mine = theirs = 1;
            return p->pid();
        };
        s.act = [&] { p->run([&] { mine = control(dev(1), code(race.subject_adds), kId); }); };
        s.action = [&] {
            tb::os::PidScope as(q->pid());
            theirs = control(dev(2), code(race.other_adds), kId);
        };
        s.check = [&](const tb::sched::Outcome &) {
            EXPECT_EQ(mine, 0);
            EXPECT_EQ(theirs, 0);
            const kiv_u32 refs = d->m_EventRefs[kId];
            EXPECT_NE(std::find(race.left.begin(), race.left.end(), refs), race.left.end())
                << refs << " registrations left";
            const uint8_t cfg = tb::board::fam::RukInterface::of(board(0))->cfg();
            EXPECT_EQ((cfg & kEnable) != 0, refs != 0)
                << (refs != 0 ? "a registered event's source is off"
                              : "the source is on with no registration");
        };
        s.cleanup = [&] {
            q.reset();
            end_replay();
        };
        EXPECT_GT(tb::harness::explore(s), 3u);
    }
};

TEST_F(EventRegistration, DeleteOfTheLastAgainstAnAdd) { run({1, 0, false, true, {1}}); }

TEST_F(EventRegistration, DeleteAgainstADeleteOfTwo) { run({1, 1, false, false, {0}}); }

TEST_F(EventRegistration, FirstAddAgainstADelete) { run({0, 0, true, false, {0, 1}}); }

TEST_F(EventRegistration, SecondAddAgainstADeleteOfTheFirst) { run({0, 1, true, false, {1}}); }

// KS_MAX_BUFFERS by a process while another takes the channel (maps a
// buffer the shrink would drop): the resize is refused once the other is
// the owner, or the mapping finds no such buffer; never both done.
TEST_F(Interleave, TableResizeAgainstAnotherProcessTakingTheChannel)
{
    std::unique_ptr<Process> q;
    void *qbuf = nullptr;
    int mapped = 1, resized = 1, before = 0;
    Scenario s;
    s.arrange = [&] {
        const kiv_pid_t pid = fresh();
        q = std::make_unique<Process>();
        q->run([&] {
            EXPECT_EQ(kiv_set_kernel_buffers(d, 0), 2);
            set_ring(2);
            qbuf = q->alloc(2 * 4096);
        });
        before = d->m_MaxRbufs;
        return pid;
    };
    s.act = [&] {
        tb::harness::Request r;
        r.code = KS_MAX_BUFFERS;
        r.in = {1, 0, 0, 0};
        r.out_size = 4;
        resized = tb::harness::ioctl(*p, d, r).result;
    };
    s.action = [&] {
        tb::os::PidScope as(q->pid());
        kiv::RingUse use(d);
        mapped = kiv_map_buffer(d, 1, qbuf, 2 * 4096, 0, nullptr);
    };
    s.check = [&](const tb::sched::Outcome &) {
        EXPECT_TRUE(resized == 0 || resized == -22) << resized;
        EXPECT_TRUE(mapped == 0 || mapped == -22) << mapped;
        EXPECT_FALSE(mapped == 0 && resized == 0) << "the owner's buffer dropped by another process";
        EXPECT_EQ(d->m_MaxRbufs, resized == 0 ? 1 : before);
    };
    s.cleanup = [&] {
        q->run([&] { kiv_clear_dma(d); });
        q.reset();
        end_replay();
    };
    EXPECT_GT(tb::harness::explore(s), 3u);
}

// A single-buffer read maps buffer 0, and the owner's other thread starts
// the ring meanwhile (from slot 1): the read is refused with -16 and takes
// the mapping it made away again.
TEST_F(Interleave, ReadRefusedByARingStartedMeanwhileUnmapsItsBuffer)
{
    void *bufs[2] = {};
    void *rd = nullptr;
    long got = 1;
    int started = 1;
    bool completed = false;
    Scenario s;
    s.arrange = [&] {
        const kiv_pid_t pid = fresh();
        completed = false;
        started = 1;
        p->run([&] {
            map_user_ring(2, 4096, bufs);
            kiv_start_critical_src(d, kiv::tag::kStartBuffers);
            kiv_SetVars(d, 1); // the next buffer loaded is slot 1's
            kiv_end_critical_src(d, kiv::tag::kStartBuffers);
            rd = p->alloc(4096);
        });
        return pid;
    };
    s.act = [&] { p->run([&] { got = kiv_private_read(d, rd, 4096, nullptr); }); };
    s.action = [&] {
        tb::os::PidScope as(p->pid());
        started = kiv_start_buffers(d, 1);
    };
    s.on_sleep = once(completed, [&] { (void)complete(); });
    s.check = [&](const tb::sched::Outcome &) {
        EXPECT_TRUE(got == 4096 || got == -16 || got == -4) << got;
        // From the section that lets the read begin, buffer 0 is its own:
        // the start is refused, and the read runs to its end.
        EXPECT_TRUE(started == 0 || started == -16) << started;
        if (started == -16) {
            EXPECT_EQ(got, 4096);
        }
        // Refused before it mapped, buffer 0 is still the ring's own.
        const rbuf &b0 = d->m_Rbufs[0];
        if (got == -16) {
            EXPECT_FALSE(b0.m_SglistSize != 0 && b0.m_user_address == rd)
                << "the refused read left its mapping of buffer 0";
        }
    };
    s.cleanup = [&] {
        (void)complete();
        p->run([&] { kiv_clear_dma(d); });
        end_replay();
    };
    EXPECT_GT(tb::harness::explore(s), 3u);
}

// The owner clears its channel mid-transfer while an interrupt that
// another channel's engine raised is served (it scans this channel first).
// Wherever the interrupt comes, the clear leaves no buffer in the engine
// and none mapped: nothing loads the ring's next buffer after the abort.
TEST_F(Interleave, ClearMidTransferAgainstAnotherChannelsInterrupt)
{
    void *bufs[2] = {};
    int cleared = 1;
    Scenario s;
    s.arrange = [&] {
        const kiv_pid_t pid = fresh(kTwoChannels);
        p->run([&] {
            map_user_ring(2, 4096, bufs);
            EXPECT_EQ(kiv_start_buffers(d, 3), 0);
        });
        EXPECT_FALSE(engine(0, 0).idle());
        return pid;
    };
    s.act = [&] { p->run([&] { cleared = kiv_clear_dma(d); }); };
    s.action = [&] {
        EXPECT_TRUE(tb::board::raise_now(board(0), tb::board::Cause::engine_abort, 1));
        EXPECT_EQ(board(0).interrupt_if_asserted(), 1);
    };
    s.check = [&](const tb::sched::Outcome &) {
        EXPECT_EQ(cleared, 0);
        EXPECT_TRUE(engine(0, 0).idle()) << "a buffer loaded after the abort";
        for (int b = 0; b < 2; ++b)
            EXPECT_EQ(d->m_Rbufs[b].m_SglistSize, 0u) << "buffer " << b << " still mapped";
        EXPECT_EQ(d->dma_pid, 0);
        EXPECT_EQ(d->m_Todo, 0u);
    };
    s.cleanup = [&] { end_replay(); };
    EXPECT_GT(tb::harness::explore(s), 3u);
}

namespace {

// Listed buffers of the first n of the ring, and whether buffer b is the
// mapping of addr.
int listed_first(const Kiv_Dev *d, int n)
{
    int k = 0;
    for (int b = 0; b < n; ++b)
        k += d->m_Rbufs[b].m_SglistSize != 0;
    return k;
}
bool mapping_of(const Kiv_Dev *d, int b, const void *addr)
{
    return d->m_Rbufs[b].m_SglistSize != 0 && d->m_Rbufs[b].m_user_address == addr;
}

class OneBufferTransfer : public Interleave {
protected:
    void *bufs[2] = {};
    void *mine = nullptr; // the transfer's buffer
    long got = 1;
    bool completed = false;

    // A ring of two buffers of the process, mapped and idle; the subject's
    // one-buffer transfer of 4096 bytes.
    kiv_pid_t arrange(const OneBuffer &c)
    {
        const kiv_pid_t pid = fresh();
        completed = false;
        got = 1;
        p->run([&] {
            map_user_ring(2, 4096, bufs);
            if (c.driver_pages) {
                EXPECT_EQ(kiv_set_kernel_buffers(d, 2), 0);
            }
            mine = p->alloc(4096);
        });
        return pid;
    }

    void act(const OneBuffer &c)
    {
        p->run([&] {
            got = c.write ? kiv_private_write(d, mine, 4096, nullptr)
                          : kiv_private_read(d, mine, 4096, nullptr);
        });
    }

    // After the replay, with the ring run out: the transfer's buffer is not
    // left as buffer 0, and the OS layer holds exactly the listed buffers.
    void expect_nothing_left(const std::string &where)
    {
        (void)complete();
        EXPECT_FALSE(mapping_of(d, 0, mine)) << where << ": the transfer's buffer left as buffer 0";
        // Pages and list of each.
        EXPECT_EQ(tb::os::live_mappings(), 2 * (size_t)listed_first(d, 2)) << where;
    }

    void cleanup()
    {
        (void)complete();
        p->run([&] { kiv_clear_dma(d); });
        end_replay();
    }
};

} // namespace

// The owner's other thread sets the ring afresh and starts it from slot 1
// (KS_SETBUF 1, KS_STARTBUF 1) at every point of a one-buffer transfer: the
// transfer ends (done, refused with -16 or abandoned with -4), and in every
// case its mapping of buffer 0 goes with it, whatever the ring's
// generation did; nothing else is released.
TEST_F(OneBufferTransfer, RingSetAfreshMeanwhileReleasesTheTransfersBuffer)
{
    for (const OneBuffer &c : kOneBuffer) {
        SCOPED_TRACE(c.name);
        int set = 1, started = 1;
        Scenario s;
        s.arrange = [&] {
            set = started = 1;
            return arrange(c);
        };
        s.act = [&] { act(c); };
        s.action = [&] {
            set = scalar_code(*p, d, KS_SETBUF, 1);
            started = scalar_code(*p, d, KS_STARTBUF, 1);
        };
        s.on_sleep = once(completed, [&] { (void)complete(); });
        s.check = [&](const tb::sched::Outcome &o) {
            const std::string where = where_of(o);
            EXPECT_TRUE(got == 4096 || got == -16 || got == -4) << where << ": " << got;
            EXPECT_TRUE(set == 0 || set == -22) << where << ": " << set;
            // Refused while the transfer holds buffer 0; then it was not
            // the one refused.
            EXPECT_TRUE(started == 0 || started == -16) << where << ": " << started;
            if (started == -16) {
                EXPECT_NE(got, -16) << where;
            }
            // The ring's own buffers stay, and the transfer's goes.
            EXPECT_TRUE(mapping_of(d, 1, bufs[1])) << where;
            expect_nothing_left(where);
        };
        s.cleanup = [&] { cleanup(); };
        EXPECT_GT(tb::harness::explore(s), 3u);
    }
}

// The owner's other thread maps buffer 0 again, over its own memory, at
// every point of a one-buffer transfer: where it replaced the transfer's
// mapping, the transfer never runs in that buffer nor releases it; its own
// mapping never stays behind.
TEST_F(OneBufferTransfer, BufferZeroMappedAgainMeanwhileStaysTheOtherThreads)
{
    for (const OneBuffer &c : kOneBuffer) {
        SCOPED_TRACE(c.name);
        void *other = nullptr;
        int mapped = 1;
        bool replaced = false;
        Scenario s;
        s.arrange = [&] {
            mapped = 1;
            replaced = false;
            const kiv_pid_t pid = arrange(c);
            other = p->alloc(4096);
            return pid;
        };
        s.act = [&] { act(c); };
        s.action = [&] {
            replaced = mapping_of(d, 0, mine);
            buf_args a{};
            a.addr = (kiv_u64)(uintptr_t)other;
            a.index = 0;
            a.size = 4096;
            a.writeflag = c.write ? 1 : 0;
            mapped = code_on_this_thread(*p, d, KS_BUF, &a, sizeof a);
        };
        s.on_sleep = once(completed, [&] { (void)complete(); });
        s.check = [&](const tb::sched::Outcome &o) {
            const std::string where = where_of(o);
            // -22: the other mapping went in between the transfer's own
            // retire and its list, which then refused.
            EXPECT_TRUE(got == 4096 || got == -16 || got == -4 || got == -22)
                << where << ": " << got;
            EXPECT_TRUE(mapped == 0 || mapped == -22) << where << ": " << mapped;
            if (mapped == 0 && replaced) {
                EXPECT_TRUE(mapping_of(d, 0, other))
                    << where << ": the other thread's mapping of buffer 0 was released";
                EXPECT_NE(got, 4096) << where << ": the transfer ran in the other thread's buffer";
            }
            expect_nothing_left(where);
        };
        s.cleanup = [&] { cleanup(); };
        EXPECT_GT(tb::harness::explore(s), 3u);
    }
}

// Two threads of the owner resize the buffer table at once (KS_MAX_BUFFERS
// 3 and 5), the second at every point of the first: each copies the table
// it replaces, so whichever ran last decides the size, the owner's mapped
// buffers keep their lists, and no table is freed twice or left behind.
TEST_F(Interleave, TwoTableResizesOfTheOwnerAtOnce)
{
    void *bufs[2] = {};
    int first = 1, second = 1;
    Scenario s;
    s.arrange = [&] {
        const kiv_pid_t pid = fresh();
        first = second = 1;
        p->run([&] { map_user_ring(2, 4096, bufs); });
        return pid;
    };
    s.act = [&] { p->run([&] { first = scalar_code(*p, d, KS_MAX_BUFFERS, 3); }); };
    s.action = [&] { second = scalar_code(*p, d, KS_MAX_BUFFERS, 5); };
    s.check = [&](const tb::sched::Outcome &o) {
        const std::string where = "action at point " + std::to_string(o.injected_at);
        EXPECT_EQ(first, 0) << where;
        EXPECT_EQ(second, 0) << where;
        EXPECT_TRUE(d->m_MaxRbufs == 3 || d->m_MaxRbufs == 5) << where << ": " << d->m_MaxRbufs;
        for (int b = 0; b < 2; ++b)
            EXPECT_TRUE(mapping_of(d, b, bufs[b])) << where << ": buffer " << b << " lost its list";
        EXPECT_EQ(tb::os::live_mappings(), 4u) << where;
    };
    s.cleanup = [&] {
        p->run([&] { EXPECT_EQ(kiv_clear_dma(d), 0); });
        end_replay(); // every table freed once, none left
    };
    EXPECT_GT(tb::harness::explore(s), 3u);
}

// The owner's other thread ends the transfer (KS_STOPBUF, KS_FREEBUF of
// either buffer, KS_DOTIMEOUT) at every point of a one-buffer transfer
// with no time limit. Wherever it comes, the transfer ends: done, or woken
// with -4 as when the stop comes while it sleeps; never asleep with its
// engine stopped. Its buffer goes with it.
TEST_F(OneBufferTransfer, AnEndOfTheOtherThreadBeforeTheWaitStillEndsIt)
{
    struct End {
        const char *name;
        kiv_u32 code, value;
        bool other_process = false;
    };
    // A finishing stop is anyone's to ask; it lets the transfer end by its
    // completion.
    const End ends[] = {
        {"KS_STOPBUF 0", KS_STOPBUF, 0},
        {"KS_FREEBUF 0", KS_FREEBUF, 0},
        {"KS_FREEBUF 1", KS_FREEBUF, 1},
        {"KS_DOTIMEOUT", KS_DOTIMEOUT, 0},
        {"KS_STOPBUF 1 (finish)", KS_STOPBUF, 1},
        {"KS_STOPBUF 1 (finish) of another process", KS_STOPBUF, 1, true},
    };
    for (const OneBuffer &c : kOneBuffer) {
        for (const End &e : ends) {
            SCOPED_TRACE(std::string(c.name) + " against " + e.name);
            int ended = 1;
            Scenario s;
            s.arrange = [&] {
                ended = 1;
                return arrange(c);
            };
            s.act = [&] { act(c); };
            s.action = [&] {
                if (e.other_process) {
                    Process q;
                    ended = scalar_code(q, d, e.code, e.value);
                } else {
                    ended = scalar_code(*p, d, e.code, e.value);
                }
            };
            // Only a transfer still on the engine can end the sleep.
            s.on_sleep = [&] { return complete(); };
            s.check = [&](const tb::sched::Outcome &o) {
                const std::string where = where_of(o);
                // A free of buffer 0 between the transfer's mapping and its
                // start leaves it nothing to run in: refused, as busy.
                const bool refused = got == -16 && e.code == KS_FREEBUF && e.value == 0;
                EXPECT_TRUE(got == 4096 || got == -4 || refused) << where << ": " << got;
                EXPECT_TRUE(ended == 0 || ended == -22) << where << ": " << ended;
                expect_nothing_left(where);
            };
            s.cleanup = [&] { cleanup(); };
            EXPECT_GT(tb::harness::explore(s), 3u);
        }
    }
}

// The owner's other thread starts the ring from slot 0 (KS_STARTBUF 2) at
// every point of a one-buffer transfer. From the section that lets the
// transfer begin to its release, buffer 0 is the transfer's: the start is
// refused with -16 and the transfer runs to its end; a start before that
// section runs the ring, and the transfer is refused with -16 without
// having mapped anything. The ring never runs over the transfer's buffer,
// and its buffer is never left as the ring's buffer 0.
TEST_F(OneBufferTransfer, ARingStartOfTheOtherThreadNeverTakesTheTransfersBuffer)
{
    for (const OneBuffer &c : kOneBuffer) {
        SCOPED_TRACE(c.name);
        int started = 1;
        Scenario s;
        s.arrange = [&] {
            started = 1;
            return arrange(c);
        };
        s.act = [&] { act(c); };
        s.action = [&] { started = scalar_code(*p, d, KS_STARTBUF, 2); };
        s.on_sleep = once(completed, [&] { (void)complete(); });
        s.check = [&](const tb::sched::Outcome &o) {
            const std::string where = where_of(o);
            EXPECT_TRUE(started == 0 || started == -16) << where << ": " << started;
            if (started == 0) {
                EXPECT_EQ(got, -16) << where;
            } else {
                EXPECT_EQ(got, 4096) << where;
            }
            if (got == -16 && !c.write) {
                const std::vector<uint8_t> data = p->read(mine, 4096);
                EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0; }))
                    << where << ": the ring's transfer ran into the refused read's buffer";
            }
            expect_nothing_left(where);
        };
        s.cleanup = [&] { cleanup(); };
        EXPECT_GT(tb::harness::explore(s), 3u);
    }
}

// The owner clears its channel's DMA (KS_CLEAR_DMAID, or the close of one
// of its two files) while its other thread maps buffer 1 at every point.
// The end is that of one order or the other: mapped first, the clear
// releases it and the channel has no owner; cleared first, the mapping
// stands and the process owns it. Never a mapping in a ring nobody owns,
// which another process could take over.
TEST_F(Interleave, OwnersClearAgainstItsOtherThreadsMapping)
{
    struct Clear {
        const char *name;
        bool close;
    };
    const Clear clears[] = {{"KS_CLEAR_DMAID", false}, {"the close of one of two files", true}};
    for (const Clear &c : clears) {
        SCOPED_TRACE(c.name);
        void *bufs[2] = {};
        void *fresh_buf = nullptr;
        int cleared = 1, mapped = 1;
        Scenario s;
        s.arrange = [&] {
            cleared = mapped = 1;
            const kiv_pid_t pid = fresh();
            p->run([&] {
                EXPECT_EQ(kiv_private_open(d), 0);
                EXPECT_EQ(kiv_private_open(d), 0);
                map_user_ring(2, 4096, bufs);
                fresh_buf = p->alloc(4096);
            });
            return pid;
        };
        s.act = [&] {
            p->run([&] {
                cleared = c.close ? kiv_private_release(d) : scalar_code(*p, d, KS_CLEAR_DMAID, 0);
            });
        };
        s.action = [&] {
            buf_args a{};
            a.addr = (kiv_u64)(uintptr_t)fresh_buf;
            a.index = 1;
            a.size = 4096;
            mapped = code_on_this_thread(*p, d, KS_BUF, &a, sizeof a);
        };
        s.check = [&](const tb::sched::Outcome &o) {
            const std::string where = where_of(o);
            EXPECT_EQ(cleared, 0) << where;
            EXPECT_EQ(mapped, 0) << where;
            EXPECT_FALSE(mapping_of(d, 0, bufs[0])) << where;
            if (mapping_of(d, 1, fresh_buf)) {
                EXPECT_EQ(d->dma_pid, p->pid()) << where << ": a mapping left in a ring nobody owns";
                EXPECT_EQ(tb::os::live_mappings(), 2u) << where;
            } else {
                EXPECT_EQ(d->dma_pid, 0) << where;
                EXPECT_EQ(tb::os::live_mappings(), 0u) << where;
            }
            // Another process finds the channel as the two orders leave it.
            Process other;
            void *theirs = other.alloc(4096);
            int taken = 0;
            other.run([&] { taken = kiv_map_buffer(d, 1, theirs, 4096, 0, nullptr); });
            EXPECT_EQ(taken, d->dma_pid == other.pid() ? 0 : -22) << where;
            if (taken == 0)
                other.run([&] { (void)kiv_clear_dma(d); });
        };
        s.cleanup = [&] {
            p->run([&] {
                (void)kiv_clear_dma(d);
                while (d->m_IsOpen > 0)
                    (void)kiv_private_release(d);
            });
            end_replay();
        };
        EXPECT_GT(tb::harness::explore(s), 3u);
    }
}

// The channel's last close against another process that opens it and
// holds the register lock (KS_TEST_LOCK_ON 1), at every point of the
// close: the close ends only holds of files it closed, so the opener's
// lock stands and another process's register code is refused it.
TEST_F(Interleave, LastCloseAgainstAnOpenerTakingTheRegisterLock)
{
    std::unique_ptr<Process> q;
    int held = 1;
    Scenario s;
    s.with_mutexes = true;
    s.arrange = [&] {
        held = 1;
        const kiv_pid_t pid = fresh();
        q = std::make_unique<Process>();
        p->run([&] { EXPECT_EQ(kiv_private_open(d), 0); });
        return pid;
    };
    s.act = [&] { p->run([&] { EXPECT_EQ(kiv_private_release(d), 0); }); };
    s.action = [&] {
        tb::os::PidScope as(q->pid());
        EXPECT_EQ(kiv_private_open(d), 0);
        held = control(d, KS_TEST_LOCK_ON, 1);
    };
    s.check = [&](const tb::sched::Outcome &o) {
        expect_opener_keeps_lock(d, d, *q, held, where_of(o));
    };
    s.cleanup = [&] {
        q->run([&] {
            if (d->m_RegLockHolder == q->pid()) {
                EXPECT_EQ(control(d, KS_TEST_LOCK_ON, 0), 0);
            }
            while (d->m_IsOpen > 0)
                (void)kiv_private_release(d);
        });
        q.reset();
        end_replay();
    };
    EXPECT_GT(tb::harness::explore(s), 3u);
}

// The owner's clear (KS_CLEAR_DMAID) or free of buffer 1 (KS_FREEBUF 1)
// against its other thread starting the ring (KS_STARTBUF 2) at every
// point. Both stop the ring and then release outside the section; a start
// in between would load the buffers they are releasing. It is refused with
// -16 there; otherwise it ran before or after. Either way the clear leaves
// nothing mapped and no owner, and the free releases buffer 1 and answers 0.
TEST_F(Interleave, OwnersClearOrFreeAgainstItsOtherThreadsRingStart)
{
    for (const bool clear : {true, false}) {
        SCOPED_TRACE(clear ? "KS_CLEAR_DMAID" : "KS_FREEBUF 1");
        void *bufs[2] = {};
        int ended = 1, started = 1;
        Scenario s;
        s.arrange = [&] {
            ended = started = 1;
            const kiv_pid_t pid = fresh();
            p->run([&] { map_user_ring(2, 4096, bufs); });
            return pid;
        };
        s.act = [&] {
            p->run([&] {
                ended = clear ? scalar_code(*p, d, KS_CLEAR_DMAID, 0)
                              : scalar_code(*p, d, KS_FREEBUF, 1);
            });
        };
        s.action = [&] { started = scalar_code(*p, d, KS_STARTBUF, 2); };
        s.check = [&](const tb::sched::Outcome &o) {
            const std::string where = where_of(o);
            EXPECT_EQ(ended, 0) << where;
            EXPECT_TRUE(started == 0 || started == -16) << where << ": " << started;
            EXPECT_EQ(d->m_Rbufs[1].m_SglistSize, 0u) << where << ": buffer 1 stayed listed";
            if (clear) {
                EXPECT_EQ(listed_first(d, 2), 0) << where;
                EXPECT_EQ(d->dma_pid, 0) << where;
                EXPECT_EQ(tb::os::live_mappings(), 0u) << where;
            }
        };
        s.cleanup = [&] {
            (void)complete();
            stop_and_clear(*p, d);
            end_replay();
        };
        EXPECT_GT(tb::harness::explore(s), 3u);
    }
}

// A cut of buffer 1 (KS_BUF address 0) against the owner's other thread
// mapping buffer 1 again or cutting it, at every point. Where the other
// change has the list out, the cut is refused with -22 as a change of the
// same buffer is; it never answers -12, the answer for a buffer with no
// list at all.
TEST_F(Interleave, ACutAgainstItsOtherThreadsChangeOfTheSameList)
{
    for (const bool remap : {true, false}) {
        SCOPED_TRACE(remap ? "against a mapping" : "against a cut");
        void *bufs[2] = {};
        void *again = nullptr;
        int cut = 1, other = 1;
        auto cut_of = [&](kiv_u32 size) {
            buf_args a{};
            a.index = 1;
            a.size = size;
            return code_on_this_thread(*p, d, KS_BUF, &a, sizeof a);
        };
        Scenario s;
        s.arrange = [&] {
            cut = other = 1;
            const kiv_pid_t pid = fresh();
            p->run([&] {
                map_user_ring(2, 4096, bufs);
                again = p->alloc(4096);
            });
            return pid;
        };
        s.act = [&] { p->run([&] { cut = cut_of(2048); }); };
        s.action = [&] {
            if (!remap) {
                other = cut_of(1024);
                return;
            }
            buf_args a{};
            a.addr = (kiv_u64)(uintptr_t)again;
            a.index = 1;
            a.size = 4096;
            other = code_on_this_thread(*p, d, KS_BUF, &a, sizeof a);
        };
        s.check = [&](const tb::sched::Outcome &o) {
            const std::string where = where_of(o);
            EXPECT_TRUE(cut == 0 || cut == -22) << where << ": " << cut;
            EXPECT_TRUE(other == 0 || other == -22) << where << ": " << other;
            EXPECT_EQ(listed_first(d, 2), 2) << where;
        };
        s.cleanup = [&] {
            p->run([&] { (void)kiv_clear_dma(d); });
            end_replay();
        };
        EXPECT_GT(tb::harness::explore(s), 3u);
    }
}
