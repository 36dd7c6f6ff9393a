// A whole acquisition as a user program runs it: control requests only
// (plus mmap of driver buffers), the simulated engines moving the data and
// the board's interrupt delivered to the core; every byte checked where the
// program reads it, and nothing left behind at module stop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/board_irq.h"
#include "board/sg_engine.h"
#include "harness/harness.h"
#include "os/tb_os.h"
#include "ring_user.h"
#include "base/kiv_internal.h"

using ringtest::Channel;
using tb::harness::CoreTest;
using tb::harness::Process;
namespace sim = tb::board::sg;

namespace {

constexpr int kOneChannel = 0xA5;
constexpr int kManyChannels = 0x9C;
constexpr uint32_t kRing = 8;
constexpr uint32_t kPage = 4096;
// Several pages, not a page multiple, so buffers start mid-page.
constexpr uint32_t kBufBytes = 3 * kPage + 100;
constexpr uint32_t kPagesPerBuffer = 4;
constexpr int kRounds = 4096;

enum class Memory { user, driver };

// One channel's ring as the program set it up.
struct Ring {
    Channel ch;
    Memory memory;
    uint8_t *user = nullptr; // user memory: the buffers back to back
};

class RingAcquisition : public CoreTest {
protected:
    tb::board::Board *b = nullptr;

    void boot(int id)
    {
        tb::harness::StartOptions o;
        o.profiles.push_back(tb::board::dma_board_profile());
        ASSERT_EQ(start({id}, o), 0);
        b = &board(0);
    }

    sim::Engine &engine(const Ring &r)
    {
        return *sim::of(*b)->engine((int)const_cast<Ring &>(r).ch.dev()->m_DmaChannel);
    }

    // Open, buffer mode, table, ring size, one mapping per buffer.
    void set_up(Ring &r)
    {
        Channel &c = r.ch;
        Kiv_Dev *d = c.dev();
        c.process().run([&] { ASSERT_EQ(kiv_private_open(d), 0); });
        const uint32_t mode = r.memory == Memory::user ? 0 : 2;
        EXPECT_EQ(c.get(KS_DRV_BUFFER, mode), 2u) << "driver buffers for mmap at start";
        EXPECT_EQ(c.get(KS_DRV_BUFFER, 0xFFFFFFFF), mode);
        if (c.get(KG_MAX_BUFFERS) < kRing) {
            ASSERT_EQ(c.set(KS_MAX_BUFFERS, kRing), 0);
        }
        ASSERT_EQ(c.set(KS_NUMBUFS, kRing), 0);
        EXPECT_EQ(c.get(KG_NUMBUFS), kRing);
        EXPECT_EQ(c.set(KS_RTIMEOUT, 0), 0) << "no limit: the test plays the board";
        if (r.memory == Memory::user) {
            r.user = c.alloc(size_t{kRing} * kBufBytes);
            ASSERT_NE(r.user, nullptr);
            for (uint32_t i = 0; i < kRing; ++i)
                ASSERT_EQ(c.map(i, r.user + size_t{i} * kBufBytes, kBufBytes), 0) << i;
        } else {
            for (uint32_t i = 0; i < kRing; ++i)
                ASSERT_EQ(c.buf(KS_BUF_MMAP, 0, i, kBufBytes).result, 0) << i;
        }
        for (uint32_t i = 0; i < kRing; ++i)
            EXPECT_EQ(c.get(KG_XFERSIZE, i), kBufBytes);
    }

    // Plays the board: every engine to its next cause, then the line
    // serviced, until every ring has `count` buffers done.
    void pump(std::vector<Ring> &rings, uint32_t count)
    {
        auto all_done = [&] {
            for (Ring &r : rings)
                if (kiv::load_relaxed(r.ch.dev()->m_Done) != count)
                    return false;
            return true;
        };
        for (int round = 0; round < kRounds && !all_done(); ++round) {
            for (Ring &r : rings) {
                engine(r).run_until_interrupt();
                for (int i = 0; i < 64 && b->line(); ++i)
                    ASSERT_EQ(b->interrupt(), 1);
            }
        }
        ASSERT_TRUE(all_done()) << "the rings did not complete";
    }

    // Every byte of buffer count `seq` where the program reads it.
    void check_data(Ring &r, uint32_t seq)
    {
        const int channel = (int)r.ch.dev()->m_DmaChannel;
        const uint32_t slot = seq % kRing;
        SCOPED_TRACE(testing::Message() << "channel " << channel << " buffer " << seq);
        if (r.memory == Memory::user) {
            std::vector<uint8_t> got =
                r.ch.process().read(r.user + size_t{slot} * kBufBytes, kBufBytes);
            EXPECT_EQ(sim::pattern_mismatch(got.data(), got.size(), channel, seq, 0), -1);
            return;
        }
        const std::vector<uint8_t *> pages =
            ringtest::mmap_ring(r.ch.dev(), size_t{kRing} * kPagesPerBuffer);
        for (uint32_t k = 0; k < kPagesPerBuffer; ++k) {
            uint8_t *page = pages[size_t{slot} * kPagesPerBuffer + k];
            ASSERT_NE(page, nullptr) << "page " << k;
            const uint32_t at = k * kPage;
            const uint32_t n = std::min(kPage, kBufBytes - at);
            EXPECT_EQ(sim::pattern_mismatch(page, n, channel, seq, at), -1) << "page " << k;
        }
    }

    // Stop, release every buffer, give up the channel's DMA, close.
    void tear_down(Ring &r)
    {
        Channel &c = r.ch;
        EXPECT_EQ(c.set(KS_STOPBUF, 1), 0);
        for (uint32_t i = 0; i < kRing; ++i)
            EXPECT_EQ(c.set(KS_FREEBUF, i), 0) << i;
        EXPECT_EQ(c.set(KS_CLEAR_DMAID), 0);
        EXPECT_EQ(c.dev()->dma_pid, 0);
        Kiv_Dev *d = c.dev();
        c.process().run([&] { EXPECT_EQ(kiv_private_release(d), 0); });
    }

    // One channel: a waiter sleeps for the whole ring while the board runs.
    void one_channel(bool is32)
    {
        boot(kOneChannel);
        Process p;
        std::vector<Ring> rings{Ring{Channel(p, dev(0), is32), Memory::user}};
        Ring &r = rings[0];
        set_up(r);
        ASSERT_EQ(r.ch.set(KS_STARTBUF, kRing), 0);
        EXPECT_EQ(r.ch.get(KG_TODO), kRing);

        int waited = -1;
        p.start([&] { waited = r.ch.call(KS_WAITBUF, ringtest::le32(kRing), 4).result; });
        ASSERT_TRUE(tb::os::wait_for_sleepers(dev(0)->os.wait, 1));
        pump(rings, kRing);
        p.join();
        EXPECT_EQ(waited, 0);
        EXPECT_EQ(r.ch.get(KG_WAIT_STATUS), 0u);
        EXPECT_EQ(ringtest::word(r.ch.call(KG_BUFDONE, {}, 4).out, 0), kRing);
        for (uint32_t seq = 0; seq < kRing; ++seq)
            check_data(r, seq);
        tear_down(r);
        EXPECT_TRUE(stop()) << "ledger empty at module stop";
    }
};

} // namespace

TEST_F(RingAcquisition, OneChannelUserMemory64BitCaller)
{
    one_channel(false);
}

TEST_F(RingAcquisition, OneChannelUserMemory32BitCaller)
{
    one_channel(true);
}

// Rings on several channels of one board at once, user memory and driver
// buffers side by side, two rounds of the ring each.
TEST_F(RingAcquisition, ThirtyTwoChannelsSeveralRingsAtOnce)
{
    boot(kManyChannels);
    Process p;
    std::vector<Ring> rings;
    rings.push_back(Ring{Channel(p, dev(0), false), Memory::user});
    rings.push_back(Ring{Channel(p, dev(17), true), Memory::driver});
    rings.push_back(Ring{Channel(p, dev(31), false), Memory::driver});
    rings.push_back(Ring{Channel(p, dev(30), true), Memory::user});
    for (Ring &r : rings)
        set_up(r);

    for (uint32_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        for (Ring &r : rings)
            ASSERT_EQ(r.ch.set(KS_STARTBUF, kRing), 0);
        pump(rings, round * kRing);
        for (Ring &r : rings) {
            // Done already: the wait returns at once.
            EXPECT_EQ(r.ch.call(KS_WAITBUF, ringtest::le32(round * kRing), 4).result, 0);
            EXPECT_EQ(r.ch.get(KG_WAIT_STATUS), 0u);
            for (uint32_t seq = (round - 1) * kRing; seq < round * kRing; ++seq)
                check_data(r, seq);
        }
    }
    for (Ring &r : rings)
        tear_down(r);
    EXPECT_TRUE(stop()) << "ledger empty at module stop";
}
