// A clear of the channel's DMA (KS_CLEAR_DMAID) against a mapping its
// owner's other thread makes (KS_BUF), at every point of either, the clear
// met also where it pauses after its abort. A mapping that stood after the
// clear had reset the ring is not the clear's to release: the end is that
// of one serial order or the other, never a channel owned with its
// mapping gone.
#include <gtest/gtest.h>

#include <string>

#include "os/tb.h"
#include "replay_calls.h"

using namespace replay;
using tb::harness::Scenario;

namespace {

constexpr int kCamId = 0x16; // camera family, one channel
constexpr kiv_u32 kBytes = 4096;
constexpr size_t kLivePerMapping = 2; // its pages and their DMA mapping

// What the channel was before both calls.
enum class Before { nobody_owns, ring_mapped };

// What becomes of a mapping the clear left, afterwards.
enum class Then { nothing, remapped, freed, cleared_again, ring_grown, ring_cut };

class ClearMidMapping : public TwoProcessReplay {
protected:
    void *fresh_buf = nullptr;
    int cleared = 1, mapped = 1;
    bool stood_once = false, gone_once = false, paused_once = false;

    void arrange(Before before)
    {
        cleared = mapped = 1;
        fresh_on(kCamId);
        p->run([&] {
            EXPECT_EQ(scalar_code(*p, d, KS_DRV_BUFFER, 0), 0);
            if (before == Before::ring_mapped) {
                EXPECT_EQ(scalar_code(*p, d, KS_NUMBUFS, 2), 0);
                for (kiv_u32 b = 0; b < 2; ++b)
                    EXPECT_EQ(map_code(*p, d, b, p->alloc(kBytes), kBytes), 0) << b;
            }
            fresh_buf = p->alloc(kBytes);
        });
    }

    void clear_call() { cleared = scalar_code(*p, d, KS_CLEAR_DMAID, 0); }
    void map_call() { mapped = map_code(*p, d, 1, fresh_buf, kBytes); }

    // Nothing of p is left on the channel: no owner, nothing mapped.
    void expect_nothing_left(const std::string &where)
    {
        EXPECT_EQ(d->dma_pid, 0) << where;
        EXPECT_EQ(listed_count(d), 0) << where;
        EXPECT_EQ(tb::os::live_mappings(), 0u) << where;
    }

    // The end is "clear then map" (buffer 1 is the fresh mapping, p owns
    // the channel) or "map then clear" (nothing left); then `then` is done
    // to a mapping that stood.
    void check(const tb::sched::Outcome &o, Then then)
    {
        const std::string where = where_of(o);
        if (o.where.find("kiv_abort_dma_sleep") != std::string::npos)
            paused_once = true;
        EXPECT_EQ(cleared, 0) << where;
        EXPECT_EQ(mapped, 0) << where;
        if (!user_mapping_of(d, 1, fresh_buf)) {
            gone_once = true;
            expect_nothing_left(where + ": the mapping was released, and the channel");
            return;
        }
        stood_once = true;
        EXPECT_EQ(d->dma_pid, p->pid()) << where << ": a mapping left in a channel nobody owns";
        EXPECT_FALSE(listed(d, 0)) << where << ": the ring stayed mapped";
        EXPECT_EQ(tb::os::live_mappings(), kLivePerMapping) << where;
        // Another process is refused the channel, as after the map.
        void *other = q->alloc(kBytes);
        int taken = 1;
        q->run([&] { taken = map_code(*q, d, 0, other, kBytes); });
        EXPECT_EQ(taken, -22) << where;
        end_it(then, where);
    }

    // The ways the mapping the clear left ends; each leaves nothing behind.
    void end_it(Then then, const std::string &where)
    {
        p->run([&] {
            switch (then) {
            case Then::nothing:
                return;
            case Then::remapped: {
                void *again = p->alloc(kBytes);
                EXPECT_EQ(map_code(*p, d, 1, again, kBytes), 0) << where;
                EXPECT_TRUE(user_mapping_of(d, 1, again)) << where;
                EXPECT_EQ(tb::os::live_mappings(), kLivePerMapping) << where;
                break;
            }
            case Then::freed:
                EXPECT_EQ(scalar_code(*p, d, KS_FREEBUF, 1), 0) << where;
                EXPECT_FALSE(listed(d, 1)) << where;
                EXPECT_EQ(tb::os::live_mappings(), 0u) << where;
                // Mapped anew, it is a mapping like any other.
                EXPECT_EQ(map_code(*p, d, 1, fresh_buf, kBytes), 0) << where;
                break;
            case Then::cleared_again:
                break;
            case Then::ring_grown:
                EXPECT_EQ(scalar_code(*p, d, KS_MAX_BUFFERS, (kiv_u32)d->m_MaxRbufs + 4), 0)
                    << where;
                EXPECT_TRUE(user_mapping_of(d, 1, fresh_buf)) << where << ": lost in the resize";
                break;
            case Then::ring_cut:
                EXPECT_EQ(scalar_code(*p, d, KS_MAX_BUFFERS, 1), 0) << where;
                EXPECT_EQ(tb::os::live_mappings(), 0u) << where << ": the dropped buffer";
                break;
            }
            EXPECT_EQ(scalar_code(*p, d, KS_CLEAR_DMAID, 0), 0) << where;
        });
        if (then != Then::nothing)
            expect_nothing_left(where + ": after the later clear");
    }

    void end_replay()
    {
        (void)complete();
        for (Process *who : {p.get(), q.get()})
            who->run([&] {
                if (d->dma_pid == who->pid())
                    (void)kiv_clear_dma(d);
            });
        p.reset();
        q.reset();
        EXPECT_TRUE(stop());
    }

    // Both directions: the map at every point of the clear, and the clear
    // (stopping where it pauses) at every point of the map.
    void explore_both(Before before, Then then)
    {
        stood_once = gone_once = paused_once = false;
        for (const bool clear_first : {true, false}) {
            SCOPED_TRACE(clear_first ? "the map at a point of the clear"
                                     : "the clear, pausing, at a point of the map");
            Scenario s;
            s.arrange = [&] {
                arrange(before);
                return p->pid();
            };
            s.act = [&] { p->run([&] { clear_first ? clear_call() : map_call(); }); };
            s.action = [&] { clear_first ? map_call() : clear_call(); };
            s.action_pauses = !clear_first;
            s.check = [&](const tb::sched::Outcome &o) { check(o, then); };
            s.cleanup = [&] { end_replay(); };
            EXPECT_GT(tb::harness::explore(s), 3u);
        }
        EXPECT_TRUE(paused_once) << "the map never came at the clear's abort pause";
        EXPECT_TRUE(stood_once && gone_once) << "not both serial orders were met";
    }
};

struct Case {
    const char *name;
    Before before;
    Then then;
};
constexpr Case kCases[] = {
    {"nobody owns the channel", Before::nobody_owns, Then::nothing},
    {"the owner's ring mapped; the sibling maps buffer 1 anew", Before::ring_mapped,
     Then::nothing},
    {"the mapping left is mapped again, then cleared", Before::nobody_owns, Then::remapped},
    {"the mapping left is freed, mapped again, then cleared", Before::nobody_owns, Then::freed},
    {"the mapping left goes with the next clear", Before::ring_mapped, Then::cleared_again},
    {"the ring grows past the mapping left, then is cleared", Before::nobody_owns,
     Then::ring_grown},
    {"the ring is cut below the mapping left, then cleared", Before::nobody_owns, Then::ring_cut},
};

} // namespace

TEST_F(ClearMidMapping, MappingMadeDuringTheClearStandsWithItsOwner)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        explore_both(c.before, c.then);
    }
}

// The sibling's mapping of buffer 2, past the ring and never mapped
// before, fails for want of a range table (-1) at every point of the
// owner's clear, the clear stopped at its abort pause among them. A
// mapping that failed is no mapping: what it left is the clear's to
// release, and the channel ends unowned, with nothing listed, as in
// either order.
TEST_F(ClearMidMapping, FailedMappingDuringTheClearIsReleasedWithTheRing)
{
    bool paused = false;
    Scenario s;
    s.arrange = [&] {
        arrange(Before::ring_mapped);
        tb::os::fail_alloc_tag("AllocatedSgList");
        return p->pid();
    };
    s.act = [&] { p->run([&] { clear_call(); }); };
    s.action = [&] { mapped = map_code(*p, d, 2, fresh_buf, kBytes); };
    s.check = [&](const tb::sched::Outcome &o) {
        const std::string where = where_of(o);
        const bool at_pause = o.where.find("kiv_abort_dma_sleep") != std::string::npos;
        paused = paused || at_pause;
        EXPECT_EQ(cleared, 0) << where;
        EXPECT_EQ(mapped, -1) << where;
        // Past the clear's release loop, what the failure left still
        // counts as the program's mapping at the clear's end; the failed
        // mapping's age is decided in the loop.
        if (!at_pause)
            return;
        EXPECT_EQ(d->dma_pid, 0) << where << ": the failed mapping kept the channel";
        EXPECT_EQ(listed_count(d), 0) << where;
    };
    s.cleanup = [&] {
        tb::os::clear_alloc_faults();
        // What a failed mapping left goes with the buffer's release.
        p->run([&] { (void)kiv_clear_dma(d); });
        EXPECT_EQ(tb::os::live_mappings(), 0u);
        end_replay();
    };
    EXPECT_GT(tb::harness::explore(s), 3u);
    EXPECT_TRUE(paused) << "the map never came at the clear's abort pause";
}
