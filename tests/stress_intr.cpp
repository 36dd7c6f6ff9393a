// The interrupt path under real concurrency: free-running engines and the
// board's interrupt line pumped into kiv_intr on the interrupt thread,
// against processes that start, extend, free-run and stop rings. Every
// queued buffer must complete and hold exactly the bytes the engine sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "board/board_irq.h"
#include "board/sg_engine.h"
#include "harness/harness.h"
#include "dma/kiv_alloc.h"
#include "dma/kiv_dma.h"
#include "base/kiv_internal.h"
#include "os/tb.h"
#include "os/tb_os.h"

using tb::harness::CoreTest;
using tb::harness::Process;
namespace sim = tb::board::sg;

namespace {

constexpr kiv_u32 kRing = 4;
constexpr size_t kBufBytes = 3 * 4096 + 520; // one scatter-gather page
const int kRounds = tb::harness::stress_rounds(24);
constexpr auto kPatience = std::chrono::seconds(60);
constexpr int kTagTest = 3;

struct Counters {
    bufcnt_t done, todo, loaded;
};

// All three counts are read in one critical section, so they agree with each other.
Counters counters(Kiv_Dev *d)
{
    kiv_start_critical_src(d, kTagTest);
    Counters c{d->m_Done, d->m_Todo, d->m_Loaded};
    kiv_end_critical_src(d, kTagTest);
    return c;
}

// Polls until pred holds; false when it never did.
template <class Pred> bool eventually(Pred pred)
{
    const auto end = std::chrono::steady_clock::now() + kPatience;
    // Polls every 200 µs up to kPatience.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// One channel driven by its own process.
struct Channel {
    Kiv_Dev *d = nullptr;
    std::shared_ptr<sim::Engine> eng;
    std::unique_ptr<Process> p;
    std::vector<uint8_t *> bufs;
    // completed sums the buffers each round finished, and checked counts those whose data was
    // compared. The first failure ends this channel's rounds.
    uint64_t completed = 0;
    uint64_t checked = 0;
    int failures = 0;

    void map()
    {
        p->run([&] {
            ASSERT_EQ(kiv_set_kernel_buffers(d, 0), 2);
            kiv_start_critical_src(d, kTagTest);
            d->m_Numbufs = d->m_ReportedNumbufs = kRing;
            kiv_SetVars(d, 0);
            kiv_end_critical_src(d, kTagTest);
            for (kiv_u32 i = 0; i < kRing; ++i) {
                bufs.push_back(static_cast<uint8_t *>(p->alloc(kBufBytes)));
                ASSERT_EQ(kiv_map_buffer(d, (int)i, bufs.back(), (kiv_u32)kBufBytes, 0, nullptr),
                          0);
            }
        });
        // The flush and start flags are cleared after mapping, directly on the device and not
        // through the process.
        d->m_FirstFlush = d->m_DoFlush = 0;
        d->m_DoStartDma = 0;
    }

    void fail(const char *what, int round)
    {
        ++failures;
        ADD_FAILURE() << "channel " << d->m_DmaChannel << " round " << round << ": " << what;
    }

    // Waits for every queued buffer and for the engine to fall quiet.
    bool settle(int round)
    {
        if (!eventually([&] {
                const Counters c = counters(d);
                return c.done == c.todo;
            })) {
            const Counters c = counters(d);
            const sim::Engine::Snapshot s = eng->snapshot();
            ADD_FAILURE() << "done " << c.done << " todo " << c.todo << " loaded " << c.loaded
                          << std::hex << " cnt 0x" << s.sg_nxt_cnt << " last 0x" << d->m_LastCmd
                          << std::dec << " ended " << s.buffers_ended << " loads " << s.loads
                          << " pending " << s.pending << " cur " << s.has_current << " next "
                          << s.has_next << " line "
                          << tb::board::get((int)d->m_Unitno).line();
            fail("a queued buffer never completed", round);
            return false;
        }
        // Then waits for the engine to hold nothing and have nothing pending, so the next round
        // reads its starting seq from a quiet engine.
        if (!eventually([&] { return eng->idle() && !eng->pending(); })) {
            fail("the engine did not go idle", round);
            return false;
        }
        return true;
    }

    void round(int r)
    {
        // Buffer count c holds engine sequence seq0 + (c - first): with seq0 7 and first 10, count
        // 12 must hold pattern 9.
        const uint32_t seq0 = eng->snapshot().seq;
        const bufcnt_t first = counters(d).done;
        // Rounds 2, 5, 8 and so on free-run; the rest queue counted starts.
        if (r % 3 == 2) {
            // Free run for a while, then stop and let the loaded buffers finish.
            p->run([&] { EXPECT_EQ(kiv_start_buffers(d, 0), 0); });
            // Five completions exceed the ring of four, so the free run wraps the ring before it
            // is stopped.
            if (!eventually([&] { return counters(d).done - first >= 5; })) {
                fail("free run stalled", r);
                return;
            }
            p->run([&] {
                kiv_start_critical_src(d, kTagTest);
                d->m_Freerun = 0;
                d->m_Todo = d->m_Loaded;
                kiv_end_critical_src(d, kTagTest);
            });
        } else {
            // A counted start, extended while it runs: a page the extension
            // loads must not take a buffer end that waits for the section.
            p->run([&] {
                // The second call extends the first: for round 4 that is 5 then 2 buffers, seven
                // in all.
                EXPECT_EQ(kiv_start_buffers(d, 1 + (kiv_u32)r % 5), 0);
                EXPECT_EQ(kiv_start_buffers(d, 1 + (kiv_u32)r % 3), 0);
            });
        }
        if (!settle(r))
            return;
        const bufcnt_t last = counters(d).done;
        completed += last - first;
        // The ring holds the last kRing completed buffers.
        const bufcnt_t from = last - first > kRing ? last - kRing : first;
        for (bufcnt_t c = from; c != last; ++c) {
            std::vector<uint8_t> got = p->read(bufs[c % kRing], kBufBytes);
            const long bad = sim::pattern_mismatch(got.data(), got.size(), (int)d->m_DmaChannel,
                                                   seq0 + (c - first), 0);
            // A non-negative result is the first byte that differs from the expected pattern.
            if (bad >= 0) {
                ADD_FAILURE() << "buffer count " << c << " differs at byte " << bad;
                fail("wrong data", r);
            }
            ++checked;
        }
    }

    void unmap()
    {
        p->run([&] {
            for (kiv_u32 i = 0; i < kRing; ++i)
                EXPECT_EQ(kiv_unmap_buffer(d, i), 0);
        });
    }
};

class IntrStress : public CoreTest {
protected:
    void run_board(int id, int channels)
    {
        tb::harness::StartOptions o;
        o.profiles.push_back(tb::board::dma_board_profile());
        ASSERT_EQ(start({id}, o), 0);
        tb::board::set_access_logging(false);
        auto dma = sim::of(board(0));
        ASSERT_TRUE(dma);

        std::vector<Channel> chans(static_cast<size_t>(channels));
        for (int i = 0; i < channels; ++i) {
            Channel &c = chans[static_cast<size_t>(i)];
            c.d = dev(i);
            c.eng = dma->engine(i);
            ASSERT_TRUE(c.eng);
            c.p = std::make_unique<Process>();
            c.map();
            c.eng->set_hold_at_main_done(true);
            c.eng->start(1024);
        }
        kiv_start_critical_src(dev(0), kTagTest);
        // With one reference on event 1 of the first device, its counter must at the end equal the
        // completions of every channel together.
        dev(0)->m_EventRefs[1] = 1;
        kiv_end_critical_src(dev(0), kTagTest);

        {
            tb::board::irq::InterruptPump pump(board(0));
            std::vector<std::thread> drivers;
            for (Channel &c : chans)
                drivers.emplace_back([&c] {
                    for (int r = 0; r < kRounds && c.failures == 0; ++r)
                        c.round(r);
                });
            for (std::thread &t : drivers)
                t.join();
            pump.stop();
            // A handled count above zero shows the completions went through the pumped interrupt
            // line.
            EXPECT_GT(pump.handled(), 0u);
        }

        uint64_t total = 0;
        for (Channel &c : chans) {
            c.eng->stop();
            SCOPED_TRACE(c.d->m_DmaChannel);
            EXPECT_EQ(c.failures, 0);
            // The driver's transfer count and the engine's ended buffers must both equal the
            // completions the rounds saw, so none was counted twice or lost.
            EXPECT_EQ(c.d->m_xfers, c.completed) << "every completion counted once";
            EXPECT_EQ(c.eng->snapshot().buffers_ended, c.completed) << "no buffer lost";
            EXPECT_GT(c.checked, 0u);
            total += c.completed;
            c.unmap();
        }
        EXPECT_EQ(dev(0)->m_EventCounters[1], total);
    }
};

} // namespace

TEST_F(IntrStress, OneChannelBoard)
{
    run_board(0x16, 1);
}

TEST_F(IntrStress, FourChannelBoard)
{
    run_board(0x30, 4);
}
