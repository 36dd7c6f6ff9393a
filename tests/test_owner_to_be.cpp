// A one-buffer transfer makes its caller the channel's owner with its
// mapping of buffer 0, and holds the ring from its claim on. Between the
// claim and that mapping the channel is the transfer's: another process
// that maps meanwhile is refused as it is after the mapping, and a clear by
// the owner's other thread leaves the owner to the transfer, as it does for
// a standing mapping. A transfer that fails before its mapping stands gives
// the channel back. Each scenario is replayed once per preemption point of
// the transfer.
#include <gtest/gtest.h>

#include <memory>
#include <string>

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
// More pages than one buffer may have: the mapping refuses it (-22) after
// the claim, before anything is pinned.
constexpr unsigned long kTooLarge = (unsigned long)(kiv::buf::kMaxPages + 1) * KIV_PAGE_SIZE;

// A control code of `who` on the calling thread, answered in place.
int code_as(Process &who, Kiv_Dev *d, kiv_u32 code, void *arg, kiv_u32 bytes)
{
    return replay::code_on_this_thread(who, d, code, arg, bytes, arg);
}

int scalar_as(Process &who, Kiv_Dev *d, kiv_u32 code, kiv_u32 v)
{
    return code_as(who, d, code, &v, sizeof v);
}

int map_as(Process &who, Kiv_Dev *d, kiv_u32 index, void *addr)
{
    return replay::map_code(who, d, index, addr, kBytes);
}

const auto at = replay::where_of;

// The transfer of the subject's process P.
struct Transfer {
    const char *name;
    bool write;
    unsigned long count;
};
constexpr Transfer kTransfers[] = {
    {"read", false, kBytes},
    {"write", true, kBytes},
    {"read too large to map", false, kTooLarge},
};

class OwnerToBe : public CoreTest {
protected:
    Kiv_Dev *d = nullptr;
    std::unique_ptr<Process> p, q;
    void *mine = nullptr, *theirs = nullptr;
    long got = 1;
    int cleared = 1, mapped = 1, started = 1;
    bool completed = false;

    // A fresh channel nobody owns, of a ring of one; with `p_ring`, P owns
    // it with buffer 0 mapped (not started).
    kiv_pid_t fresh(bool p_ring)
    {
        EXPECT_EQ(start_dma({kCamId}), 0);
        d = dev(0);
        if (d)
            d->m_ReadTimeout = d->m_WriteTimeout = 0; // a lost wake-up must not time out
        p = std::make_unique<Process>();
        q = std::make_unique<Process>();
        got = 1;
        cleared = mapped = started = 1;
        completed = false;
        p->run([&] {
            EXPECT_EQ(scalar_as(*p, d, KS_DRV_BUFFER, 0), 0);
            EXPECT_EQ(scalar_as(*p, d, KS_NUMBUFS, 1), 0);
            if (p_ring) {
                EXPECT_EQ(map_as(*p, d, 0, p->alloc(kBytes)), 0);
            }
            mine = p->alloc(kBytes);
        });
        theirs = q->alloc(kBytes);
        return p->pid();
    }

    void transfer(const Transfer &t)
    {
        p->run([&] {
            got = t.write ? kiv_private_write(d, mine, t.count, nullptr)
                          : kiv_private_read(d, mine, t.count, nullptr);
        });
    }

    // Q's own ring on the channel (its size, one, set before): buffer 0
    // mapped, started.
    void q_ring()
    {
        mapped = map_as(*q, d, 0, theirs);
        if (mapped == 0)
            started = scalar_as(*q, d, KS_STARTBUF, 1);
    }

    bool on_sleep()
    {
        if (completed)
            return false;
        completed = true;
        return run_to_rest();
    }

    // Whoever the end leaves as the owner: P only with the transfer done,
    // Q only with its mapping standing, nobody otherwise.
    void expect_owner(const Transfer &t, const std::string &where)
    {
        (void)run_to_rest();
        const kiv_pid_t owner = d->dma_pid;
        if (mapped == 0) {
            EXPECT_EQ(owner, q->pid()) << where << ": Q's mapping answered 0";
            EXPECT_TRUE(d->m_Rbufs[0].m_SglistSize != 0 && d->m_Rbufs[0].m_user_address == theirs)
                << where << ": Q's mapping is gone";
        } else if (got == (long)t.count) {
            EXPECT_EQ(owner, p->pid()) << where;
        } else {
            EXPECT_EQ(owner, 0) << where << ": an owner with nothing of it standing";
        }
        EXPECT_EQ(d->m_RingHolds, 0u) << where << ": a ring hold outlived its call";
    }

    void end_replay()
    {
        (void)run_to_rest();
        for (Process *who : {p.get(), q.get()})
            who->run([&] {
                if (d->dma_pid == who->pid())
                    (void)kiv_clear_dma(d);
            });
        p.reset();
        q.reset();
        EXPECT_TRUE(stop());
    }
};

} // namespace

// Another process maps and starts its own ring of one at every point
// of a one-buffer transfer on a channel nobody owns. One of them has the
// channel: the transfer answers its count and Q's mapping is refused (-22),
// or Q's ring is mapped and started (0) and the transfer refused (-22). A
// transfer that is refused does not hold Q's ring against Q's start.
TEST_F(OwnerToBe, AnotherProcessMapsAndStartsDuringATransferOfAChannelNobodyOwns)
{
    for (const Transfer &t : kTransfers) {
        SCOPED_TRACE(t.name);
        const bool fits = t.count == kBytes;
        Scenario s;
        s.arrange = [&] { return fresh(false); };
        s.act = [&] { transfer(t); };
        s.action = [&] { q_ring(); };
        s.on_sleep = [&] { return on_sleep(); };
        s.check = [&](const tb::sched::Outcome &o) {
            const std::string where = at(o);
            if (fits) {
                const bool transfer_first = got == (long)kBytes && mapped == -22;
                const bool q_first = got == -22 && mapped == 0 && started == 0;
                EXPECT_TRUE(transfer_first || q_first)
                    << where << ": transfer " << got << ", Q's mapping " << mapped
                    << ", Q's start " << started;
            } else {
                // Refused at its mapping: Q's ring is Q's, or Q is refused
                // while the channel is the transfer's and may map again.
                EXPECT_EQ(got, -22) << where;
                EXPECT_TRUE((mapped == 0 && started == 0) || mapped == -22)
                    << where << ": Q's mapping " << mapped << ", Q's start " << started;
                if (mapped == -22) {
                    (void)run_to_rest();
                    mapped = map_as(*q, d, 0, theirs);
                    EXPECT_EQ(mapped, 0) << where << ": the channel was not given back";
                }
            }
            expect_owner(t, where);
        };
        s.cleanup = [&] { end_replay(); };
        EXPECT_GT(tb::harness::explore(s), 3u);
    }
}

// P's other thread clears the channel (KS_CLEAR_DMAID), then another
// process maps and starts its own ring, at every point of P's
// one-buffer transfer; the channel nobody's or P's with a ring. A clear
// before the transfer's mapping leaves the channel to the transfer: Q is
// refused (-22) and the transfer runs. Q's start is refused (-16) only
// while a transfer that was cut (-4, -16) still holds the ring, never by
// a transfer that was refused for want of the channel (-22).
TEST_F(OwnerToBe, SiblingsClearThenAnotherProcessDuringATransfer)
{
    for (const bool p_ring : {false, true}) {
        for (const Transfer &t : kTransfers) {
            SCOPED_TRACE(std::string(t.name) + (p_ring ? ", P's ring mapped" : ", nobody's"));
            Scenario s;
            s.arrange = [&] { return fresh(p_ring); };
            s.act = [&] { transfer(t); };
            s.action = [&] {
                cleared = scalar_as(*p, d, KS_CLEAR_DMAID, 0);
                q_ring();
            };
            s.on_sleep = [&] { return on_sleep(); };
            s.check = [&](const tb::sched::Outcome &o) {
                const std::string where = at(o);
                EXPECT_EQ(cleared, 0) << where;
                EXPECT_TRUE(got == (long)t.count || got == -22 || got == -16 || got == -4)
                    << where << ": " << got;
                if (t.count != kBytes) {
                    EXPECT_EQ(got, -22) << where;
                }
                if (mapped == 0) {
                    EXPECT_TRUE(started == 0 || (started == -16 && (got == -4 || got == -16)))
                        << where << ": transfer " << got << ", Q's start " << started;
                }
                if (got == -22 && t.count == kBytes) {
                    EXPECT_EQ(mapped, 0) << where << ": refused for want of the channel";
                }
                expect_owner(t, where);
            };
            s.cleanup = [&] { end_replay(); };
            EXPECT_GT(tb::harness::explore(s), 3u);
        }
    }
}

// P's other thread maps buffer 0 over its own memory at every point of P's
// one-buffer read on a channel nobody owns. Whichever comes, the channel
// stays P's: the read's claim, its mapping or the sibling's mapping holds
// it; a read refused because buffer 0 became the sibling's (-16, -22)
// leaves that mapping standing.
TEST_F(OwnerToBe, SiblingsMappingDuringAReadOfAChannelNobodyOwns)
{
    void *sib = nullptr;
    Scenario s;
    s.arrange = [&] {
        const kiv_pid_t pid = fresh(false);
        p->run([&] { sib = p->alloc(kBytes); });
        return pid;
    };
    s.act = [&] { transfer(kTransfers[0]); };
    s.action = [&] { mapped = map_as(*p, d, 0, sib); };
    s.on_sleep = [&] { return on_sleep(); };
    s.check = [&](const tb::sched::Outcome &o) {
        const std::string where = at(o);
        EXPECT_TRUE(got == (long)kBytes || got == -16 || got == -22 || got == -4)
            << where << ": " << got;
        EXPECT_TRUE(mapped == 0 || mapped == -22) << where << ": " << mapped;
        (void)run_to_rest();
        EXPECT_EQ(d->dma_pid, p->pid()) << where;
        if (mapped == 0 && got != (long)kBytes) {
            EXPECT_TRUE(d->m_Rbufs[0].m_SglistSize != 0 && d->m_Rbufs[0].m_user_address == sib)
                << where << ": the sibling's mapping is gone";
        }
        EXPECT_EQ(d->m_RingHolds, 0u) << where;
    };
    s.cleanup = [&] { end_replay(); };
    EXPECT_GT(tb::harness::explore(s), 3u);
}

// Another process sets the ring's size (KS_NUMBUFS 1) at every point of
// P's one-buffer transfer, and of P's clear of its running ring of two.
// An operation that holds the ring between its sections has it in use, as
// the engine does while it holds a buffer: the size is refused (-22) then,
// the transfer is not cut by it and answers its count, and the clear's
// channel is not sized for nobody while P still owns it.
TEST_F(OwnerToBe, RingSizeOfAnotherProcessDuringAHold)
{
    for (const int op : {0, 1, 2}) {
        const char *names[] = {"read", "write", "clear of a running ring"};
        SCOPED_TRACE(names[op]);
        int sized = 1;
        kiv_pid_t owner_then = 0;
        Scenario s;
        s.arrange = [&] {
            const kiv_pid_t pid = fresh(false);
            sized = 1;
            owner_then = 0;
            p->run([&] {
                EXPECT_EQ(scalar_as(*p, d, KS_NUMBUFS, 2), 0);
                if (op == 2) {
                    for (kiv_u32 b = 0; b < 2; ++b)
                        EXPECT_EQ(map_as(*p, d, b, p->alloc(kBytes)), 0) << b;
                    EXPECT_EQ(scalar_as(*p, d, KS_STARTBUF, 2), 0);
                }
            });
            return pid;
        };
        s.act = [&] {
            if (op < 2)
                transfer(kTransfers[op]);
            else
                p->run([&] { cleared = scalar_as(*p, d, KS_CLEAR_DMAID, 0); });
        };
        s.action = [&] {
            sized = scalar_as(*q, d, KS_NUMBUFS, 1);
            owner_then = d->dma_pid;
        };
        s.on_sleep = [&] { return on_sleep(); };
        s.check = [&](const tb::sched::Outcome &o) {
            const std::string where = at(o);
            EXPECT_TRUE(sized == 0 || sized == -22) << where << ": " << sized;
            EXPECT_EQ(d->m_Numbufs, sized == 0 ? 1u : 2u) << where;
            if (op < 2) {
                EXPECT_EQ(got, (long)kBytes) << where << ": the transfer was cut by the size";
            } else {
                EXPECT_EQ(cleared, 0) << where;
                if (sized == 0) {
                    EXPECT_EQ(owner_then, 0) << where << ": sized while P's clear held the ring";
                }
            }
            EXPECT_EQ(d->m_RingHolds, 0u) << where;
        };
        s.cleanup = [&] { end_replay(); };
        EXPECT_GT(tb::harness::explore(s), 3u);
    }
}
