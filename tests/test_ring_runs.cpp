// Ring runs through the stepped engine and the interrupt entry, in the
// situations a long-running acquisition meets: a time-out made by another
// process, counts that wrap at 2^32, a single transfer whose channel was
// cleared and taken over while it slept, and an interrupt served only after
// two buffers had ended.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "board/remote_regs.h"
#include "board/sg_engine.h"
#include "harness/harness.h"
#include "dma/kiv_alloc.h"
#include "dma/kiv_dma.h"
#include "base/kiv_internal.h"
#include "os/tb.h"
#include "os/tb_os.h"

using tb::board::Board;
using tb::harness::CoreTest;
using tb::harness::Process;
namespace sim = tb::board::sg;

namespace {

constexpr int kCam = 0x10; // camera family, two channels
constexpr int kUserMemory = 0;

class RingRuns : public CoreTest {
protected:
    Kiv_Dev *d = nullptr;
    std::shared_ptr<sim::BoardDma> dma;

    void boot()
    {
        tb::harness::StartOptions o;
        tb::board::Profile prof;
        prof.install.push_back([this](Board &b) {
            tb::board::RemoteRegs::install(b);
            dma = sim::install_reporting(b, 2);
        });
        o.profiles.push_back(prof);
        ASSERT_EQ(start({kCam}, o), 0);
        d = dev(0);
        d->m_FirstFlush = 0;
    }

    sim::Engine &engine() { return *dma->engine(0); }

    // The ring size as KS_NUMBUFS sets it.
    void set_numbufs(kiv_u32 n)
    {
        kiv_start_critical_src(d, kiv::tag::kStartBuffers);
        d->m_Numbufs = d->m_ReportedNumbufs = n;
        kiv_SetVars(d, 0);
        kiv_end_critical_src(d, kiv::tag::kStartBuffers);
    }

    // A ring of n input buffers of `bytes` each in the owner's memory.
    std::vector<uint8_t *> user_ring(Process &owner, kiv_u32 n, kiv_u32 bytes)
    {
        std::vector<uint8_t *> bufs(n);
        owner.run([&] {
            EXPECT_EQ(kiv_set_kernel_buffers(d, kUserMemory), 2);
            set_numbufs(n);
            for (kiv_u32 i = 0; i < n; ++i) {
                bufs[i] = static_cast<uint8_t *>(owner.alloc(bytes));
                EXPECT_EQ(kiv_map_buffer(d, (int)i, bufs[i], bytes, 0, nullptr), 0);
            }
        });
        return bufs;
    }

    // Lets the engine run and serves each interrupt it raises, until it
    // has nothing left to do (or `until` holds).
    void run_and_serve(const std::function<bool()> &until = [] { return false; })
    {
        for (int i = 0; i < 1000 && !until(); ++i) {
            engine().run_until_interrupt();
            if (!engine().pending()) {
                if (engine().idle())
                    return;
                std::this_thread::yield();
                continue;
            }
            EXPECT_EQ(board(0).interrupt(), 1);
        }
    }

    bool no_slot_active()
    {
        for (kiv_u32 i = 0; i < d->m_Numbufs; ++i)
            if (d->m_Rbufs[i].m_Active)
                return false;
        return true;
    }
};

} // namespace

// Another process's time-out counts the buffer in progress done; the ring
// slot must follow, or the next buffer is completed, counted and released
// under the wrong slot.
TEST_F(RingRuns, TimeOutMovesTheSlotWithTheDoneCount)
{
    boot();
    Process owner, other;
    const auto bufs = user_ring(owner, 2, 8192);
    owner.run([&] { EXPECT_EQ(kiv_start_buffers(d, 1), 0); });
    EXPECT_EQ(engine().step(5000), 5000u);

    other.run([&] { kiv_timeout(d); });
    EXPECT_EQ(d->m_Done, 1u);
    EXPECT_EQ(d->m_Curbuf, 1u) << "the slot moves with the count";
    EXPECT_EQ(d->m_Loaded, 1u);
    EXPECT_EQ(d->m_Nxtbuf, 1u);

    owner.run([&] { EXPECT_EQ(kiv_start_buffers(d, 1), 0); });
    EXPECT_EQ(engine().step(3000), 3000u);
    EXPECT_EQ(kiv_transfer_count_locked(d), 3000u);

    run_and_serve();
    EXPECT_EQ(d->m_Done, 2u);
    EXPECT_EQ(d->m_Curbuf, 0u);
    EXPECT_TRUE(no_slot_active());
    EXPECT_EQ(d->m_DmaActive, 0u);
    // The second buffer went to slot 1, the next stream buffer after the
    // one the abort cut short.
    const auto got = owner.read(bufs[1], 8192);
    EXPECT_EQ(sim::pattern_mismatch(got.data(), got.size(), 0, 1, 0), -1);
    owner.run([&] {
        EXPECT_EQ(kiv_unmap_buffer(d, 1), 0);
        EXPECT_EQ(kiv_unmap_buffer(d, 0), 0);
    });
}

// A time-out while a buffer's pages were still being handed over (or on an
// idle channel) counts a buffer that was never wholly loaded: the load
// count and slot must not fall behind, or the next load reuses its slot.
TEST_F(RingRuns, TimeOutKeepsTheLoadCountAtTheDoneCount)
{
    boot();
    Process owner;
    const auto bufs = user_ring(owner, 3, 4096);
    // Idle channel: nothing queued, a time-out all the same.
    owner.run([&] { kiv_timeout(d); });
    EXPECT_EQ(d->m_Done, 1u);
    EXPECT_EQ(d->m_Loaded, 1u);
    EXPECT_EQ(d->m_Curbuf, 1u);
    EXPECT_EQ(d->m_Nxtbuf, 1u);

    // The next buffers go to the slots that follow, one stream buffer each;
    // the start counts on from the done count the time-out raised.
    owner.run([&] { EXPECT_EQ(kiv_start_buffers(d, 3), 0); });
    run_and_serve();
    EXPECT_EQ(d->m_Done, 4u) << "three buffers queued past the time-out's count";
    EXPECT_EQ(d->m_Curbuf, 1u);
    EXPECT_TRUE(no_slot_active());
    for (kiv_u32 s : {1u, 2u, 0u}) {
        SCOPED_TRACE(s);
        const auto got = owner.read(bufs[s], 4096);
        EXPECT_EQ(sim::pattern_mismatch(got.data(), got.size(), 0, (s + 2) % 3, 0), -1);
    }
}

// Counts wrap at 2^32. A ring restarted just below the wrap, and a waiter
// for its last count, run through the wrap like anywhere else.
TEST_F(RingRuns, RingRunsAcrossTheCounterWrap)
{
    boot();
    Process owner;
    const auto bufs = user_ring(owner, 2, 4096);
    owner.run([&] { kiv_set_current_buffer(d, 0xFFFFFFFEu); });
    EXPECT_EQ(d->m_Curbuf, 0u);

    owner.run([&] { EXPECT_EQ(kiv_start_buffers(d, 3), 0); });
    EXPECT_EQ(d->m_Todo, 1u);
    EXPECT_EQ(d->m_Loaded, 0xFFFFFFFFu) << "the first buffer went to the engine";

    // A waiter for the ring's end must sleep, not find it done.
    int rc = 1;
    owner.start([&] { rc = kiv_waitdma(d); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1, 5000));
    run_and_serve();
    owner.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(d->m_Done, 1u);
    EXPECT_EQ(d->m_Loaded, 1u);
    EXPECT_EQ(d->m_DmaActive, 0u);
    EXPECT_EQ(engine().snapshot().buffers_ended, 3u);
    EXPECT_TRUE(engine().idle());
    // Slots 0, 1, 0: slot 0 last held the third stream buffer.
    const auto s0 = owner.read(bufs[0], 4096);
    const auto s1 = owner.read(bufs[1], 4096);
    EXPECT_EQ(sim::pattern_mismatch(s0.data(), s0.size(), 0, 2, 0), -1);
    EXPECT_EQ(sim::pattern_mismatch(s1.data(), s1.size(), 0, 1, 0), -1);

    // Another run from there, and the wait finds it done.
    owner.run([&] { EXPECT_EQ(kiv_start_buffers(d, 2), 0); });
    run_and_serve();
    EXPECT_EQ(d->m_Done, 3u);
    owner.run([&] { EXPECT_EQ(kiv_waitdma(d), 0); });
}

// The interrupt is held back until the buffer in progress and the one
// loaded after it have both ended; the engine then sits idle with one
// main-done bit for the two. Both must count, and the ring go on.
TEST_F(RingRuns, BuffersThatEndedBeforeALateInterruptAllCount)
{
    boot();
    Process owner;
    const auto bufs = user_ring(owner, 3, 4096);
    owner.run([&] { EXPECT_EQ(kiv_start_buffers(d, 4), 0); });
    // The ready interrupt of the first page: the second buffer is loaded.
    engine().run_until_interrupt();
    ASSERT_TRUE(engine().pending());
    EXPECT_EQ(board(0).interrupt(), 1);
    EXPECT_EQ(d->m_Loaded, 2u);

    // Held back: both buffers end, the engine runs dry.
    engine().run_until_idle();
    EXPECT_EQ(engine().snapshot().buffers_ended, 2u);
    EXPECT_EQ(board(0).interrupt(), 1);
    EXPECT_EQ(d->m_Done, 2u) << "both ended buffers count";
    EXPECT_EQ(d->m_Curbuf, 2u);
    EXPECT_EQ(d->m_Rbufs[1].m_Active, 0u);
    EXPECT_EQ(d->m_Rbufs[2].m_Active, 1u) << "the ring went on";

    run_and_serve();
    EXPECT_EQ(d->m_Done, 4u);
    EXPECT_EQ(d->m_Loaded, 4u);
    EXPECT_EQ(engine().snapshot().buffers_ended, 4u);
    EXPECT_TRUE(no_slot_active());
    EXPECT_EQ(d->m_DmaActive, 0u);
    // Slot 2 holds stream buffer 2, slot 0 stream buffer 3.
    const auto s2 = owner.read(bufs[2], 4096);
    const auto s0 = owner.read(bufs[0], 4096);
    EXPECT_EQ(sim::pattern_mismatch(s2.data(), s2.size(), 0, 2, 0), -1);
    EXPECT_EQ(sim::pattern_mismatch(s0.data(), s0.size(), 0, 3, 0), -1);
}

// Served late but while the engine is still inside the next buffer: that
// buffer has not ended and must not be counted.
TEST_F(RingRuns, LateInterruptWithTheEngineStillBusyCountsOne)
{
    boot();
    Process owner;
    (void)user_ring(owner, 3, 8192);
    owner.run([&] { EXPECT_EQ(kiv_start_buffers(d, 3), 0); });
    engine().run_until_interrupt();
    ASSERT_TRUE(engine().pending());
    EXPECT_EQ(board(0).interrupt(), 1);
    // The first buffer and all but the last bytes of the second.
    EXPECT_EQ(engine().step(8192 + 8000), 8192u + 8000u);
    EXPECT_EQ(board(0).interrupt(), 1);
    EXPECT_EQ(d->m_Done, 1u);
    EXPECT_EQ(d->m_Rbufs[1].m_Active, 1u);
    run_and_serve();
    EXPECT_EQ(d->m_Done, 3u);
    EXPECT_TRUE(no_slot_active());
}

// A single-buffer transfer sleeps; another thread of its process clears
// the channel's DMA, which wakes the sleeper; another process maps buffer
// 0 and runs its own transfer. The sleeper's call must not report that
// transfer as its own, copy its data or abort it.
TEST_F(RingRuns, SingleTransferTakenOverWhileAsleepTouchesNothing)
{
    boot();
    d->m_ReadTimeout = 0;
    d->m_WriteTimeout = 0;
    constexpr size_t kBytes = 4096;
    for (bool write : {false, true}) {
        for (int mode : {0, 1, 2}) {
            SCOPED_TRACE(testing::Message() << (write ? "write" : "read") << " mode " << mode);
            Process p, q;
            auto *pbuf = static_cast<uint8_t *>(p.alloc(kBytes));
            auto *qbuf = static_cast<uint8_t *>(q.alloc(kBytes));
            std::vector<uint8_t> pdata(kBytes, 0x11), qdata(kBytes);
            for (size_t i = 0; i < kBytes; ++i)
                qdata[i] = (uint8_t)(i * 7 + 3);
            if (write) {
                p.write(pbuf, pdata.data(), kBytes);
                q.write(qbuf, qdata.data(), kBytes);
            }
            engine().clear_output();
            engine().reset_stream();
            p.run([&] { EXPECT_GE(kiv_set_kernel_buffers(d, mode), 0); });

            auto transfer = [&](uint8_t *buf) {
                return write ? kiv_private_write(d, buf, kBytes, nullptr)
                             : kiv_private_read(d, buf, kBytes, nullptr);
            };
            std::atomic<bool> p_done{false}, q_done{false};
            long pr = 0, qr = 0;
            p.start([&] {
                pr = transfer(pbuf);
                p_done = true;
            });
            ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1, 5000));
            p.run([&] { EXPECT_EQ(kiv_clear_dma(d), 0); });
            EXPECT_EQ(d->dma_pid, 0);
            // The clear wakes the sleeper, which leaves with nothing.
            ASSERT_TRUE(
                tb::os::expect_no_sleepers(d->os.wait, "the cleared single transfer", 5000));
            p.join();
            EXPECT_TRUE(p_done);
            q.start([&] {
                qr = transfer(qbuf);
                q_done = true;
            });
            ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1, 5000));
            run_and_serve([&] { return p_done && q_done; });
            p.join();
            q.join();

            EXPECT_EQ(qr, (long)kBytes);
            EXPECT_EQ(pr, -4) << "the transfer was taken away";
            EXPECT_EQ(d->dma_pid, q.pid());
            if (write) {
                EXPECT_EQ(engine().output_bytes(), qdata) << "only the new owner's bytes went out";
            } else {
                const auto qgot = q.read(qbuf, kBytes);
                EXPECT_EQ(sim::pattern_mismatch(qgot.data(), kBytes, 0, 0, 0), -1);
                EXPECT_EQ(p.read(pbuf, kBytes), std::vector<uint8_t>(kBytes, 0))
                    << "nothing reached the first caller";
            }
            q.run([&] { EXPECT_EQ(kiv_clear_dma(d), 0); });
        }
    }
}
