// A brel board (id 0) has one transfer count and one command word for its
// two channels: one transfer at a time. A start on one channel while the
// other's transfer may still be in the engine is refused with -16 and
// writes neither; the running transfer ends by its own count, answering
// the bytes the board moved, its pages kept until then.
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
constexpr uint32_t kCmd = 0xC4;
constexpr uint32_t kXfer = 0xCC;
constexpr int kEBUSY = -16;

std::vector<uint8_t> data_of(size_t n, int seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = (uint8_t)(i * 17 + seed * 41 + 7);
    return v;
}

struct Writer {
    Process proc;
    Kiv_Dev *dev = nullptr;
    std::vector<uint8_t> data;
    void *buf = nullptr;
    std::atomic<bool> finished{false};
    long result = 0;

    void start(size_t size, int seed)
    {
        data = data_of(size, seed);
        buf = proc.alloc(data.size());
        proc.write(buf, data.data(), data.size());
        proc.start([this] {
            result = kiv_private_write(dev, buf, data.size(), nullptr);
            finished = true;
        });
    }
    void end()
    {
        proc.join();
        tb::os::clear_signal(proc.pid());
    }
};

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

class BrelChannels : public FamilyBoardTest {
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
            c->m_WriteTimeout = 0;
            c->m_ReadTimeout = 0;
        }
    }
    sim::Engine &engine(int ch) { return *sim::of(board(0))->engine(ch); }
    uint32_t xfer_count() { return board(0).peek(0, kXfer, 4); }

    // Channel ch's ring of two 4096-byte buffers (direction `write`) of
    // proc: mapped, and for a resume started and aborted with work left,
    // so its engine holds nothing.
    void ring_of(Process &proc, int ch, bool write, bool aborted)
    {
        Kiv_Dev *c = dev(ch);
        ringtest::Channel k(proc, c);
        proc.run([&] { ASSERT_EQ(kiv_set_kernel_buffers(c, 0), 2); });
        ASSERT_EQ(k.set(KS_NUMBUFS, 2), 0);
        for (uint32_t i = 0; i < 2; ++i)
            ASSERT_EQ(k.map(i, k.alloc(4096), 4096, write ? 1 : 0), 0);
        if (!aborted)
            return;
        ASSERT_EQ(k.set(KS_STARTBUF, 2), 0);
        engine(ch).step(500);
        drain();
        ASSERT_EQ(k.set(KS_STOPBUF, 0), 0);
        drain();
        ASSERT_EQ(c->m_Done, 0u);
        ASSERT_EQ(c->m_Todo, 2u) << "work left for a resume";
    }

    // The start on channel ch by proc; its answer. A read or write that is
    // not refused sleeps: it is then signalled so the test goes on.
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
        if (!finished) {
            ADD_FAILURE() << "the start slept: it was not refused";
            tb::os::send_signal(proc.pid());
        }
        proc.join();
        tb::os::clear_signal(proc.pid());
        return r;
    }

    // Runs channel ch while w sleeps, until w's call returns; the counts.
    int drive(Writer &w, int ch)
    {
        int counts = 0;
        for (int round = 0; round < 64; ++round) {
            std::string why;
            if (!tb::sched::settle(10000, &why)) {
                ADD_FAILURE() << "the call neither slept nor returned: " << why;
                break;
            }
            if (w.finished)
                break;
            engine(ch).run_until_interrupt();
            if (board(0).line()) {
                EXPECT_EQ(board(0).interrupt(), 1);
                continue;
            }
            if (!cb->raise_count()) {
                ADD_FAILURE() << "the count is not armed: command word " << std::hex
                              << cb->command();
                tb::os::send_signal(w.proc.pid());
                continue;
            }
            ++counts;
            EXPECT_EQ(board(0).interrupt(), 1);
        }
        return counts;
    }
};

} // namespace

// Each kind of start on the other channel while a 4112-byte write runs, on
// either channel: refused with -16, the board's count and command word not
// written, the write still asleep with its buffer mapped. The write then
// ends by its own count with every byte out and answers its size; the
// refused channel starts normally afterwards (its ring, or its resume).
TEST_F(BrelChannels, AStartOnTheOtherChannelWhileAWriteRunsIsRefused)
{
    for (int running : {0, 1}) {
        for (Start s : {Start::read, Start::write, Start::ring, Start::resume}) {
            SCOPED_TRACE(testing::Message() << "channel " << running << " writes, "
                                            << start_name(s) << " on channel " << 1 - running);
            boot_brel();
            const int other = 1 - running;
            Process starter;
            if (s == Start::ring || s == Start::resume)
                ring_of(starter, other, false, s == Start::resume);

            Writer w;
            w.dev = dev(running);
            w.start(4112, running + 1);
            ASSERT_TRUE(tb::os::wait_for_sleepers(w.dev->os.wait, 1));
            drain();
            engine(running).step(1000);
            drain();
            ASSERT_EQ(xfer_count(), 4112u);
            const uint32_t cmd = cb->command();

            tb::board::clear_accesses();
            EXPECT_EQ(start_on(starter, other, s), kEBUSY);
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

            const int counts = drive(w, running);
            w.end();
            EXPECT_EQ(counts, 1);
            EXPECT_EQ(w.result, 4112);
            EXPECT_EQ(engine(running).output_bytes(), w.data) << "the bytes the write answered";

            // Idle again: the refused channel's ring starts, or resumes.
            if (s == Start::ring || s == Start::resume) {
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
// write on channel 1 is refused, and the input goes on to its end with its
// own data.
TEST_F(BrelChannels, AWriteWhileTheOtherChannelReadsIsRefused)
{
    boot_brel();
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
    EXPECT_EQ(start_on(writer, 1, Start::write), kEBUSY);
    EXPECT_EQ(xfer_count(), kIn);
    EXPECT_EQ(cb->command(), cmd);
    for (int i = 0; i < 16 && !finished; ++i) {
        if (board(0).line())
            EXPECT_EQ(board(0).interrupt(), 1);
        else if (engine(0).run_until_interrupt() == 0 && !board(0).line())
            tb::sched::settle(10000);
    }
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
    boot_brel();
    Writer w;
    w.dev = dev(0);
    w.start(4112, 5);
    ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1));
    drain();
    engine(0).step(1000);
    drain();
    Process other;
    void *buf = other.alloc(2048);
    other.run([&] { EXPECT_EQ(kiv_private_read_nodma(dev(1), buf, 2048, nullptr), 2048); });
    EXPECT_EQ(xfer_count(), 4112u);
    EXPECT_EQ(dev(1)->m_DmaActive, 0u);
    const int counts = drive(w, 0);
    w.end();
    EXPECT_EQ(counts, 1);
    EXPECT_EQ(w.result, 4112);
    EXPECT_EQ(engine(0).output_bytes(), w.data);
    stop();
}
