// A brel board (id 0) has one transfer count and one command word, which
// also carries the count's enable in the interrupt mask's byte. While one
// channel's write runs on them, nothing the other channel's program does
// (its waiting starts, its stop, free, clear, time-out or close of an idle
// or aborted ring) writes the count, changes the command word or takes the
// count's enable out: the write ends by its count and answers the bytes the
// board moved.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "board/family_blocks.h"
#include "board/sg_engine.h"
#include "family/kiv_family.h"
#include "os/tb_sched.h"
#include "ring_user.h"
#include "test_ruk_ring.h"

using family_tests::FamilyBoardTest;
using tb::board::fam::CommandBlock;
using tb::harness::Process;
namespace sim = tb::board::sg;

namespace {

constexpr int kBrelId = 0;
constexpr uint32_t kMask = 0xC5; // the command word's high byte
constexpr uint32_t kXfer = 0xCC;
constexpr uint8_t kCountInMask = 0x40;
constexpr size_t kOut = 4112;
constexpr int kEINTR = -4;

// What channel 0's owner does while channel 1 writes; the answer expected.
// A call that waits for the board sleeps, and is signalled.
struct Action {
    const char *name;
    std::function<long(ringtest::Channel &, void *)> run;
    long expect;
    bool waits = false;
};

long scalar(ringtest::Channel &k, uint32_t code, uint32_t v) { return k.set(code, v); }

const std::vector<Action> &actions()
{
    static const std::vector<Action> v = {
        {"read", [](ringtest::Channel &k, void *b) { return kiv_private_read(k.dev(), b, 4096, nullptr); },
         kEINTR, true},
        {"write", [](ringtest::Channel &k, void *b) { return kiv_private_write(k.dev(), b, 4096, nullptr); },
         kEINTR, true},
        {"read without DMA",
         [](ringtest::Channel &k, void *b) { return kiv_private_read_nodma(k.dev(), b, 4096, nullptr); },
         4096},
        {"KS_STARTBUF 2", [](ringtest::Channel &k, void *) { return scalar(k, KS_STARTBUF, 2); }, 0},
        {"KS_RESUME", [](ringtest::Channel &k, void *) { return scalar(k, KS_RESUME, 0); }, 0},
        {"KS_STOPBUF 0", [](ringtest::Channel &k, void *) { return scalar(k, KS_STOPBUF, 0); }, 0},
        {"KS_STOPBUF 1", [](ringtest::Channel &k, void *) { return scalar(k, KS_STOPBUF, 1); }, 0},
        {"KS_DOTIMEOUT", [](ringtest::Channel &k, void *) { return scalar(k, KS_DOTIMEOUT, 0); }, 0},
        {"KS_SETBUF 1", [](ringtest::Channel &k, void *) { return scalar(k, KS_SETBUF, 1); }, 0},
        {"KS_FREEBUF 0", [](ringtest::Channel &k, void *) { return scalar(k, KS_FREEBUF, 0); }, 0},
        {"KS_CLEAR_DMAID", [](ringtest::Channel &k, void *) { return scalar(k, KS_CLEAR_DMAID, 0); }, 0},
        {"close", [](ringtest::Channel &k, void *) { return (long)kiv_private_release(k.dev()); }, 0},
    };
    return v;
}

std::vector<uint8_t> data_of(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = (uint8_t)(i * 13 + 5);
    return v;
}

class BrelSharedCount : public FamilyBoardTest {
protected:
    CommandBlock *cb = nullptr;

    void boot_brel()
    {
        FamilyBoardTest::boot(kBrelId);
        cb = CommandBlock::of(board(0));
        ASSERT_NE(cb, nullptr);
        ASSERT_GE(d->m_chancnt, 2);
        for (int ch = 0; ch < 2; ++ch) {
            Kiv_Dev *c = dev(ch);
            c->m_FirstFlush = c->m_DoFlush = 0;
            c->m_DoStartDma = c->m_DoReadStart = c->m_DoReadEnd = c->m_DoEndDma = 0;
            c->m_WriteTimeout = c->m_ReadTimeout = 0;
        }
    }
    sim::Engine &engine(int ch) { return *sim::of(board(0))->engine(ch); }

    Process owner, writer;
    std::vector<uint8_t> data;
    std::atomic<bool> finished{false};
    long written = 0;

    // Channel 0's ring of owner (buffer 0 an output, buffer 1 an input)
    // started and aborted with work left; then channel 1's 4112-byte write
    // of writer in flight, its count and command word on the board.
    void aborted_ring_and_write()
    {
        boot_brel();
        finished = false;
        written = 0;
        ringtest::Channel k(owner, dev(0));
        owner.run([&] { ASSERT_EQ(kiv_private_open(dev(0)), 0); });
        owner.run([&] { ASSERT_EQ(kiv_set_kernel_buffers(dev(0), 0), 2); });
        ASSERT_EQ(k.set(KS_NUMBUFS, 2), 0);
        ASSERT_EQ(k.map(0, k.alloc(4096), 4096, 1), 0);
        ASSERT_EQ(k.map(1, k.alloc(4096), 4096, 0), 0);
        ASSERT_EQ(k.set(KS_STARTBUF, 2), 0);
        ASSERT_EQ(k.set(KS_STOPBUF, 0), 0);
        drain();
        ASSERT_EQ(dev(0)->m_Done, 0u);
        ASSERT_EQ(dev(0)->m_Todo, 2u) << "work left for a resume";

        data = data_of(kOut);
        void *wb = writer.alloc(kOut);
        writer.write(wb, data.data(), kOut);
        writer.run([&] { ASSERT_EQ(kiv_private_open(dev(1)), 0); });
        writer.start([this, wb] {
            written = kiv_private_write(dev(1), wb, kOut, nullptr);
            finished = true;
        });
        ASSERT_TRUE(tb::os::wait_for_sleepers(dev(1)->os.wait, 1));
        drain();
        engine(1).step(1000);
        drain();
        ASSERT_EQ(board(0).peek(0, kXfer, 4), kOut);
        ASSERT_NE(cb->command() & tb::board::fam::kCountEnable, 0);
        ASSERT_NE(cb->intcfg() & kCountInMask, 0);
    }

    // fn on owner's thread; its answer. It must not sleep, unless it
    // `waits`: then it must, and is signalled.
    long as_owner(const std::function<long()> &fn, bool waits = false)
    {
        long got = 1;
        std::atomic<bool> acted{false};
        owner.start([&] {
            got = fn();
            acted = true;
        });
        std::string why;
        EXPECT_TRUE(tb::sched::settle(10000, &why)) << why;
        if (acted == waits)
            ADD_FAILURE() << "channel 0's call " << (waits ? "did not wait" : "slept")
                          << " while channel 1 writes";
        if (!acted)
            tb::os::send_signal(owner.pid());
        owner.join();
        tb::os::clear_signal(owner.pid());
        return got;
    }

    // Channel 1's write to its end: its engine moves everything, then the
    // count. The number of counts it took.
    int end_write()
    {
        int counts = 0;
        std::string why;
        for (int round = 0; round < 32 && !finished; ++round) {
            if (!tb::sched::settle(10000, &why)) {
                ADD_FAILURE() << why;
                break;
            }
            if (finished)
                break;
            engine(1).run_until_interrupt();
            if (board(0).line()) {
                board(0).interrupt();
                continue;
            }
            if (!cb->raise_count()) {
                ADD_FAILURE() << "the count is not armed: command word " << std::hex
                              << cb->command();
                tb::os::send_signal(writer.pid());
                continue;
            }
            ++counts;
            board(0).interrupt();
        }
        writer.join();
        tb::os::clear_signal(writer.pid());
        return counts;
    }
};

} // namespace

// Channel 0's ring (buffer 0 an output, buffer 1 an input) started and
// aborted with work left; channel 1's 4112-byte write in flight. Each
// action of channel 0's owner answers as it would on an idle board or
// waits for the board (a ring start or resume answers 0, a read or write
// sleeps until signalled), and leaves channel 1's count, command word and
// the count's enable alone; the write then ends by its one count with
// every byte out.
TEST_F(BrelSharedCount, TheOtherChannelLeavesARunningWriteItsCount)
{
    for (const Action &act : actions()) {
        SCOPED_TRACE(act.name);
        aborted_ring_and_write();
        const uint16_t cmd = cb->command();
        tb::board::clear_accesses();
        ringtest::Channel k(owner, dev(0));
        void *ob = owner.alloc(4096);
        EXPECT_EQ(as_owner([&] { return act.run(k, ob); }, act.waits), act.expect);

        const int b = board(0).index();
        EXPECT_EQ(tb::board::count_accesses({.board = b, .window = 0, .offset = kXfer,
                                             .dir = tb::board::Dir::write}),
                  0u)
            << "the count was written";
        EXPECT_EQ(board(0).peek(0, kXfer, 4), kOut);
        EXPECT_EQ(cb->command(), cmd) << "the command word changed";
        EXPECT_NE(cb->intcfg() & kCountInMask, 0)
            << "the count's enable was taken out ("
            << tb::board::count_accesses(
                   {.board = b, .window = 0, .offset = kMask, .dir = tb::board::Dir::write})
            << " mask writes)";
        EXPECT_FALSE(finished) << "channel 1's write ended";

        EXPECT_EQ(end_write(), 1);
        EXPECT_EQ(written, (long)kOut);
        EXPECT_EQ(engine(1).output_bytes(), data) << "the bytes the write answered";
        stop();
    }
}
