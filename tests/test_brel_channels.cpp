// A brel board (id 0) has one transfer count and one command word for its
// two channels: one transfer at a time. A start on one channel while the
// other's transfer may still be in the engine waits its turn and writes
// neither; the running transfer ends by its own count, answering the bytes
// the board moved, its pages kept until then.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "brel_fixture.h"

using namespace brel_tests;

namespace {

constexpr int kEINTR = -4;

// The ways a channel starts a transfer.
enum class Start { read, write, ring, resume };

const char *start_name(Start s)
{
    switch (s) {
    case Start::read: return "read";
    case Start::write: return "write";
    case Start::ring: return "KS_STARTBUF";
    case Start::resume: return "KS_RESUME";
    }
    return "?";
}

class BrelChannels : public BrelBoardTest {
protected:
    // The start on channel ch by proc; its answer. A read or write waits
    // for the board: it must sleep, and is then signalled so the test goes
    // on (-4).
    long start_on(Process &proc, int ch, Start s)
    {
        Kiv_Dev *c = dev(ch);
        ringtest::Channel k(proc, c);
        switch (s) {
        case Start::ring: return k.set(KS_STARTBUF, 2);
        case Start::resume: return k.set(KS_RESUME, 0);
        case Start::read:
        case Start::write: break;
        }
        void *buf = proc.alloc(2048);
        std::atomic<bool> finished{false};
        long r = 0;
        proc.start([&] {
            r = s == Start::read ? kiv_private_read(c, buf, 2048, nullptr)
                                 : kiv_private_write(c, buf, 2048, nullptr);
            finished = true;
        });
        std::string why;
        EXPECT_TRUE(tb::sched::settle(10000, &why)) << why;
        if (finished)
            ADD_FAILURE() << "the start did not wait: " << r;
        else
            tb::os::send_signal(proc.pid());
        proc.join();
        tb::os::clear_signal(proc.pid());
        return r;
    }
};

} // namespace

// Each kind of start on the other channel while a 4112-byte write runs, on
// either channel: it waits (a ring start or resume answers 0, a read or
// write sleeps until its signal, -4), the board's count and command word
// not written, the write still asleep with its buffer mapped. The write
// then ends by its own count with every byte out and answers its size; the
// waiting ring start or resume has then started with its own count.
TEST_F(BrelChannels, AStartOnTheOtherChannelWhileAWriteRunsWaits)
{
    for (int running : {0, 1}) {
        for (Start s : {Start::read, Start::write, Start::ring, Start::resume}) {
            SCOPED_TRACE(testing::Message() << "channel " << running << " writes, "
                                            << start_name(s) << " on channel " << 1 - running);
            boot_board(kBrelId);
            const int other = 1 - running;
            Process starter;
            if (s == Start::ring || s == Start::resume)
                ring_of(starter, other, false, s == Start::resume);

            Writer w;
            ASSERT_NO_FATAL_FAILURE(start_write(w, running, 4112, running + 1));
            const uint32_t cmd = cb->command();

            tb::board::clear_accesses();
            const bool ring = s == Start::ring || s == Start::resume;
            EXPECT_EQ(start_on(starter, other, s), ring ? 0 : kEINTR);
            const int b = board(0).index();
            EXPECT_EQ(tb::board::count_accesses({.board = b, .window = 0, .offset = kXfer}), 0u)
                << "the count was written";
            EXPECT_EQ(tb::board::count_accesses({.board = b, .window = 0, .offset = kCmd,
                                                 .dir = tb::board::Dir::write}),
                      0u)
                << "the command word was written";
            EXPECT_EQ(xfer_count(), 4112u);
            EXPECT_EQ(cb->command(), cmd);
            EXPECT_FALSE(w.finished) << "the running write ended";
            EXPECT_NE(w.dev->m_Rbufs[0].m_SglistSize, 0u) << "its buffer was released";
            EXPECT_EQ(dev(other)->m_DmaActive, 0u) << "the other channel was given its buffer";

            expect_write_ends_whole(w, running);

            // Idle again: the waiting ring started in the write's last
            // completion; a further start goes on with it.
            if (ring) {
                EXPECT_NE(dev(other)->m_DmaActive, 0u) << "the waiting start did not run";
                ringtest::Channel k(starter, dev(other));
                EXPECT_EQ(s == Start::ring ? k.set(KS_STARTBUF, 2) : k.set(KS_RESUME, 0), 0);
                if (s == Start::ring) {
                    EXPECT_EQ(xfer_count(), 4096u) << "the other channel's own count";
                }
            }
            stop();
        }
    }
}

// A running input on channel 0 holds the count and command word as well: a
// write on channel 1 waits (ended here by a signal, -4) without writing
// either, and the input goes on to its end with its own data.
TEST_F(BrelChannels, AWriteWhileTheOtherChannelReadsWaits)
{
    boot_board(kBrelId);
    Process reader, writer;
    constexpr size_t kIn = 8192;
    void *in = reader.alloc(kIn);
    std::atomic<bool> finished{false};
    long r = 0;
    reader.start([&] {
        r = kiv_private_read(d, in, kIn, nullptr);
        finished = true;
    });
    ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1));
    drain();
    engine(0).step(1000);
    drain();
    ASSERT_EQ(xfer_count(), kIn);
    const uint32_t cmd = cb->command();
    tb::board::clear_accesses();
    EXPECT_EQ(start_on(writer, 1, Start::write), kEINTR);
    EXPECT_EQ(xfer_count(), kIn);
    EXPECT_EQ(cb->command(), cmd);
    run_input(finished);
    reader.join();
    EXPECT_EQ(r, (long)kIn);
    const auto got = reader.read(in, kIn);
    EXPECT_EQ(sim::pattern_mismatch(got.data(), kIn, 0, 0, 0), -1);
    stop();
}

// What starts nothing is not refused: a read without DMA on channel 1 maps
// and releases its buffer while channel 0's write runs, and the write ends
// whole.
TEST_F(BrelChannels, AReadWithoutDmaOnTheOtherChannelIsNoStart)
{
    boot_board(kBrelId);
    Writer w;
    ASSERT_NO_FATAL_FAILURE(start_write(w, 0, 4112, 5));
    Process other;
    void *buf = other.alloc(2048);
    other.run([&] { EXPECT_EQ(kiv_private_read_nodma(dev(1), buf, 2048, nullptr), 2048); });
    EXPECT_EQ(xfer_count(), 4112u);
    EXPECT_EQ(dev(1)->m_DmaActive, 0u);
    expect_write_ends_whole(w, 0);
    stop();
}
