// Waits against a free-running engine and its interrupt thread: one-buffer
// reads that must see every byte, reads that time out while buffers
// complete, and event waits that must never miss a raise.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "board/remote_regs.h"
#include "board/sg_engine.h"
#include "harness/harness.h"
#include "base/kiv_internal.h"
#include "os/tb.h"
#include "os/tb_os.h"
#include "ring_user.h"

using tb::board::Board;
using tb::harness::CoreTest;
using tb::harness::Process;
namespace sim = tb::board::sg;

namespace {

// Register offset whose reads get the simulated engine's status bits or-ed into the stored value.
constexpr uint32_t kStatus = 0xC8;

// Fixture parameterised by board id. Boot installs the simulated engine and its status hook, and
// TearDown stops the interrupt thread before the engines.
class WaitStress : public CoreTest, public ::testing::WithParamInterface<int> {
protected:
    std::shared_ptr<sim::BoardDma> dma;
    std::atomic<bool> stop_irq{false};
    std::thread irq;

    void boot(int id)
    {
        tb::harness::StartOptions o;
        tb::board::Profile prof;
        // The engine model gets as many channels as the board id gives.
        const int channels = kiv_channels_from_type(id);
        prof.install.push_back([this, channels](Board &b) {
            tb::board::RemoteRegs::install(b);
            dma = sim::install(b, channels);
            // The status hook holds only a weak pointer, so it does not keep the model alive. Once
            // the model is gone, a read returns the stored value alone.
            std::weak_ptr<sim::BoardDma> w = dma;
            b.on(0, kStatus, 4, [w](tb::board::Context &c, uint32_t off, int width) {
                auto m = w.lock();
                return c.load(off, width) | (m ? m->status_bits() : 0);
            });
        });
        o.profiles.push_back(prof);
        ASSERT_EQ(start({id}, o), 0);
        tb::board::set_access_logging(false);
        for (int m = 0; m < minors(); ++m)
            dev(m)->m_FirstFlush = 0;
    }

    // The interrupt line as the board raises it: delivered while a cause is pending.
    void start_interrupts()
    {
        // Calls the board's interrupt handler each time the model reports a pending cause, and
        // yields otherwise, until stop_irq is set.
        irq = std::thread([this] {
            while (!stop_irq.load()) {
                if (dma->pending())
                    (void)board(0).interrupt();
                else
                    std::this_thread::yield();
            }
        });
    }
    // chunk is passed to each engine's start. The tests pass smaller chunks where they want slower
    // transfers.
    void start_engines(size_t chunk)
    {
        for (int c = 0; c < dma->channels(); ++c)
            dma->engine(c)->start(chunk);
    }
    void TearDown() override
    {
        // The interrupt thread is joined first, then the engines are stopped. Both are checked
        // first, since a test may end before starting them.
        stop_irq = true;
        if (irq.joinable())
            irq.join();
        if (dma)
            for (int c = 0; c < dma->channels(); ++c)
                dma->engine(c)->stop();
        tb::board::set_access_logging(true);
        CoreTest::TearDown();
    }
};

} // namespace

TEST_P(WaitStress, EveryByteOfEveryReadArrives)
{
    boot(GetParam());
    start_engines(1024);
    start_interrupts();
    const int kReads = tb::harness::stress_rounds(40);
    // Three whole pages plus 100 bytes (12388), so each read ends partway into a fourth page.
    const size_t n = 3 * 4096 + 100;
    // At most two channels are read, one process each.
    const int channels = std::min(minors(), 2);
    std::vector<std::unique_ptr<Process>> procs;
    std::vector<std::atomic<int>> bad(channels);
    for (int c = 0; c < channels; ++c) {
        procs.push_back(std::make_unique<Process>());
        Process &p = *procs.back();
        Kiv_Dev *d = dev(c);
        p.start([&, d, c] {
            auto *buf = static_cast<uint8_t *>(p.alloc(n));
            for (int i = 0; i < kReads; ++i) {
                const long r = kiv_private_read(d, buf, n, nullptr);
                std::vector<uint8_t> got = p.read(buf, n);
                // A read passes only if it returns all n bytes and pattern_mismatch returns -1 for
                // this channel and read number.
                if (r != (long)n || sim::pattern_mismatch(got.data(), n, c, (uint32_t)i, 0) != -1) {
                    ADD_FAILURE() << "channel " << c << " read " << i << " gave " << r;
                    bad[c].fetch_add(1);
                    break; // the first bad read says it; the rest would wait in vain
                }
            }
        });
    }
    for (auto &p : procs)
        p->join();
    for (int c = 0; c < channels; ++c)
        EXPECT_EQ(bad[c].load(), 0) << "channel " << c;
}

TEST_P(WaitStress, TimeOutsRaceCompletions)
{
    boot(GetParam());
    start_engines(64); // slow enough that limits run out mid-buffer
    start_interrupts();
    Kiv_Dev *d = dev(0);
    d->m_ReadTimeout = 8; // 2 ticks
    std::atomic<bool> done{false};
    // Advances the clock one tick per pass, so read limits expire while buffers are still
    // completing.
    std::thread ticker([&] {
        while (!done.load()) {
            tb::os::advance_ticks(1);
            std::this_thread::yield();
        }
    });
    Process p;
    std::atomic<int> unexpected{0}, timeouts{0};
    const int reads = tb::harness::stress_rounds(60);
    p.run([&] {
        auto *buf = p.alloc(8192);
        for (int i = 0; i < reads; ++i) {
            const long r = kiv_private_read(d, buf, 8192, nullptr);
            // -110 is a time-out and is allowed. Any other result short of 8192 ends the loop as a
            // failure.
            if (r == -110) {
                timeouts.fetch_add(1);
            } else if (r != 8192) {
                ADD_FAILURE() << "read " << i << " gave " << r;
                unexpected.fetch_add(1);
                break;
            }
        }
    });
    done = true;
    ticker.join();
    EXPECT_EQ(unexpected.load(), 0);
    // The channel's time-out counter must match exactly the number of reads that returned -110.
    EXPECT_EQ(d->m_timeout, (kiv_u32)timeouts.load());
    // After the last read, buffer 0 is left with an empty scatter list.
    EXPECT_EQ(d->m_Rbufs[0].m_SglistSize, 0u);
}

TEST_P(WaitStress, CounterAccessorsRaceTransfersTimeOutsAndClears)
{
    boot(GetParam());
    start_engines(256);
    start_interrupts();
    Kiv_Dev *d = dev(0);
    d->m_ReadTimeout = 0; // no limit: time-outs are asked for below
    std::atomic<bool> done{false};
    // Other kernel code reads the counters whenever it likes, without the section.
    std::atomic<unsigned long> polls{0};
    // Reads the done count and current buffer in a loop while transfers, aborts and clears run.
    std::thread reader([&] {
        while (!done.load()) {
            (void)kiv_get_done(d);
            (void)kiv_get_curbuf(d);
            polls.fetch_add(1);
        }
    });
    Process p;
    std::atomic<int> unexpected{0};
    const int reads = tb::harness::stress_rounds(40);
    p.run([&] {
        auto *buf = p.alloc(8192);
        for (int i = 0; i < reads; ++i) {
            if (const long r = kiv_private_read(d, buf, 8192, nullptr); r != 8192) {
                ADD_FAILURE() << "read " << i << " gave " << r;
                unexpected.fetch_add(1);
                break;
            }
            // Reads 1, 5, 9 and so on are followed by a time-out abort. Reads 7, 15 and so on are
            // followed by a DMA clear, which must return 0.
            if (i % 4 == 1) {
                kiv_timeout(d); // as KS_DOTIMEOUT on the idle channel
                // Let the interrupt path take the abort's status first.
                for (int spin = 0; spin < 1000000 && dma->pending(); ++spin)
                    std::this_thread::yield();
            }
            if (i % 8 == 7 && kiv_clear_dma(d) != 0)
                unexpected.fetch_add(1);
        }
    });
    done = true;
    reader.join();
    EXPECT_EQ(unexpected.load(), 0);
    // At least one poll ran, so the accessors did overlap the reads.
    EXPECT_GT(polls.load(), 0u);
}

// KS_WAITBUF sets the count it waits for outside the section while the
// interrupt path compares the done count with it, over and over.
TEST_P(WaitStress, BufferWaitsRaceCompletions)
{
    boot(GetParam());
    start_engines(512);
    start_interrupts();
    Kiv_Dev *d = dev(0);
    Process p;
    ringtest::Channel c(p, d);
    // The rest of the test depends on the channel reporting 2 here.
    ASSERT_EQ(c.get(KS_DRV_BUFFER, 0), 2u);
    // No read time-out, then four 8192-byte buffers are mapped and started.
    ASSERT_EQ(c.set(KS_RTIMEOUT, 0), 0);
    ASSERT_EQ(c.set(KS_NUMBUFS, 4), 0);
    uint8_t *mem = c.alloc(4 * 8192);
    for (uint32_t i = 0; i < 4; ++i)
        ASSERT_EQ(c.map(i, mem + i * 8192, 8192), 0);
    ASSERT_EQ(c.set(KS_STARTBUF, 0), 0);
    const int waits = tb::harness::stress_rounds(60);
    // Wait i asks for a done count of i, so each wait targets one more completion than the last
    // (1, 2, 3 and so on). Each must return 0.
    for (int i = 1; i <= waits; ++i)
        ASSERT_EQ(c.call(KS_WAITBUF, ringtest::le32((uint32_t)i), 4).result, 0) << i;
    // The engine may run ahead of the waits, so only a lower bound on the done count holds.
    EXPECT_GE(kiv::load_relaxed(d->m_Done), (bufcnt_t)waits);
    EXPECT_EQ(c.set(KS_STOPBUF, 0), 0);
    EXPECT_EQ(c.set(KS_CLEAR_DMAID), 0);
}

INSTANTIATE_TEST_SUITE_P(Boards, WaitStress, ::testing::Values(0x16, 0x10));

class EventStress : public CoreTest {};

TEST_F(EventStress, CountedWaitsNeverMissARaise)
{
    ASSERT_EQ(start({0x10}), 0);
    Kiv_Dev *c0 = dev(0);
    Kiv_Dev *c1 = dev(1);
    constexpr int kId = 12;
    const int kRaises = tb::harness::stress_rounds(2000);
    // Marks the id as registered once, directly on channel 0 and without an ioctl.
    c0->m_EventRefs[kId] = 1;
    // Raises from a thread in interrupt context, each inside channel 1's critical section. Every
    // 16th raise yields to let the waiter run.
    std::thread raiser([&] {
        tb::set_interrupt_context(true);
        for (int i = 0; i < kRaises; ++i) {
            kiv_start_critical_src(c1, 32);
            kiv_broadcast_event(c1, kId);
            kiv_end_critical_src(c1, 32);
            if (i % 16 == 0)
                std::this_thread::yield();
        }
        tb::set_interrupt_context(false);
    });
    Process p;
    int failed = 0;
    p.run([&] {
        // Each of the kRaises counted waits must return 0, and the loop stops at the first
        // failure.
        for (int i = 0; i < kRaises && failed == 0; ++i)
            failed += kiv_wait_event_counted(c1, kId) != 0;
    });
    raiser.join();
    EXPECT_EQ(failed, 0);
    // Channel 0's counters are read inside its critical section. Both must equal kRaises, one
    // count per raise and one per wait.
    kiv_start_critical_src(c0, 28);
    EXPECT_EQ(c0->m_EventCounters[kId], (kiv_u32)kRaises);
    EXPECT_EQ(c0->m_EventWaitCount[kId], (kiv_u32)kRaises);
    kiv_end_critical_src(c0, 28);
}
