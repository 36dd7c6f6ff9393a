// The buffer table resized while other threads of the owner map, list and
// free buffers and another process reads their lists: a resize either
// waits its turn (refused) or happens between them, never under one.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "board/board_irq.h"
#include "harness/harness.h"
#include "os/tb.h"
#include "os/tb_os.h"
#include "ring_user.h"

using ringtest::Channel;
using ringtest::le32;
using tb::harness::CoreTest;
using tb::harness::Process;

namespace {

constexpr int kBoard = 0xA5;
constexpr uint32_t kPage = 4096;
// Each mapping thread runs this many rounds. The reader and the resizer run twice as many, one
// pass for each map made across the two mapping threads.
constexpr int kRounds = 150;

class RingTableStress : public CoreTest {};

} // namespace

TEST_F(RingTableStress, ResizeAgainstMappingThreads)
{
    tb::harness::StartOptions o;
    o.profiles.push_back(tb::board::dma_board_profile());
    ASSERT_EQ(start({kBoard}, o), 0);
    tb::board::set_access_logging(false);
    Kiv_Dev *d = dev(0);
    Process owner, reader;
    Channel c(owner, d);
    ASSERT_EQ(c.get(KS_DRV_BUFFER, 0), 2u);
    // Eight slots with four buffers in use, so the resizer's swing between 8 and 6 never goes
    // below a buffer the mapping threads touch (indices 0 to 3).
    ASSERT_EQ(c.set(KS_MAX_BUFFERS, 8), 0);
    ASSERT_EQ(c.set(KS_NUMBUFS, 4), 0);
    // One allocation of four two-page slots. Buffer k maps the slot at k * 2 * kPage, so buffer 3
    // starts 24576 bytes in.
    uint8_t *mem = c.alloc(4 * 2 * kPage);

    std::atomic<int> resized{0}, refused{0}, bad{0};
    std::vector<std::thread> threads;
    // Two mapping threads of the owner, two buffers each.
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            // Calls from this thread are made as the owner process.
            tb::os::set_current_pid(owner.pid());
            for (int i = 0; i < kRounds; ++i) {
                // Thread t alternates between buffers 2t and 2t + 1 (thread 0 uses 0 and 1, thread
                // 1 uses 2 and 3), so the two threads never share a buffer.
                const uint32_t k = uint32_t(2 * t + i % 2);
                if (c.map(k, mem + size_t{k} * 2 * kPage, 2 * kPage) != 0)
                    ++bad;
                // Its result is not checked: the list query only has to run between the map and
                // the free.
                c.buf(KS_SGLIST_PHYS, 0, k, 0);
                if (c.set(KS_FREEBUF, k) != 0)
                    ++bad;
            }
        });
    }
    threads.emplace_back([&] {
        Channel r(reader, d);
        tb::os::set_current_pid(reader.pid());
        for (int i = 0; i < 2 * kRounds; ++i) {
            kiv_buf q{uint64_t(i % 4), 4, 0};
            std::vector<uint8_t> in(sizeof q);
            std::memcpy(in.data(), &q, sizeof q);
            r.call(KG_SGINFO, in, sizeof q);
            r.call(KG_SGTODO, {}, 64);
            r.get(KG_XFERSIZE, uint32_t(i % 4));
        }
    });
    threads.emplace_back([&] {
        tb::os::set_current_pid(owner.pid());
        for (int i = 0; i < 2 * kRounds; ++i) {
            // Odd passes ask for 8 and even ones for 6. A resize either succeeds or is refused
            // with -22, and any other result is counted bad.
            const int rc = c.set(KS_MAX_BUFFERS, i % 2 ? 8 : 6);
            if (rc == 0)
                ++resized;
            else if (rc == -22)
                ++refused;
            else
                ++bad;
        }
    });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(resized + refused, 2 * kRounds);
    // The last request asks for 8 but may have been refused, so only the lower bound of 6 holds.
    EXPECT_GE(d->m_MaxRbufs, 6);
    EXPECT_EQ(c.set(KS_CLEAR_DMAID), 0);
    EXPECT_TRUE(stop());
}
