// A brel or zent board (ids 0 and 1) with its command block, and a
// program's transfer on one channel asleep on the board's one transfer
// count: what the count and command-word tests share.
#pragma once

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

namespace brel_tests {

using family_tests::FamilyBoardTest;
using tb::board::fam::CommandBlock;
using tb::harness::Process;
namespace sim = tb::board::sg;

inline constexpr int kBrelId = 0;
inline constexpr int kZentId = 1;
inline constexpr uint32_t kCmd = 0xC4;           // command word; a byte here is the remote index
inline constexpr uint32_t kXfer = 0xCC;          // brel transfer count; the remote data byte
inline constexpr uint32_t kCountEnable = 0x4000; // in the command word

inline std::vector<uint8_t> data_of(size_t n, int seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = (uint8_t)(i * 13 + seed * 29 + 3);
    return v;
}

// One program's write on one channel of the board, asleep on its count.
struct Writer {
    Process proc;
    Kiv_Dev *dev = nullptr;
    std::vector<uint8_t> data;
    std::atomic<bool> finished{false};
    long result = 0;

    void start(size_t size, int seed)
    {
        data = data_of(size, seed);
        void *buf = proc.alloc(data.size());
        proc.write(buf, data.data(), data.size());
        proc.start([this, buf] {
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

class BrelBoardTest : public FamilyBoardTest {
protected:
    CommandBlock *cb = nullptr;

    // Board id and its command block.
    void boot_with_block(int id)
    {
        FamilyBoardTest::boot(id);
        cb = CommandBlock::of(board(0));
        ASSERT_NE(cb, nullptr);
    }
    // The same with both channels' flushes and time-outs off: a transfer
    // sleeps until the test ends it.
    void boot_board(int id)
    {
        boot_with_block(id);
        if (HasFatalFailure())
            return;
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
    bool count_armed() { return (cb->command() & kCountEnable) != 0; }

    // Runs channel ch while its caller sleeps, until finished: the engine
    // moves, its interrupts are delivered, and once it is idle with
    // nothing pending the board counts. watch(counting) looks at the board
    // before every move and every count. A count that does not latch is a
    // failure; the caller is then signalled so that the test goes on.
    // Returns the counts.
    int drive(Process &proc, int ch, const std::atomic<bool> &finished,
              const std::function<void(bool counting)> &watch = {})
    {
        int counts = 0;
        for (int round = 0; round < 64; ++round) {
            std::string why;
            if (!tb::sched::settle(10000, &why)) {
                ADD_FAILURE() << "the call neither slept nor returned: " << why;
                break;
            }
            if (finished)
                break;
            if (watch)
                watch(false);
            engine(ch).run_until_interrupt();
            if (board(0).line()) {
                EXPECT_EQ(board(0).interrupt(), 1);
                continue;
            }
            if (watch)
                watch(true);
            if (!cb->raise_count()) {
                ADD_FAILURE() << "channel " << ch << ": the count is not armed; command word "
                              << std::hex << cb->command();
                tb::os::send_signal(proc.pid());
                continue;
            }
            ++counts;
            EXPECT_EQ(board(0).interrupt(), 1);
        }
        return counts;
    }
    int drive(Writer &w, int ch) { return drive(w.proc, ch, w.finished); }

    // w's write of `size` bytes on channel ch sleeps with `moved` bytes out.
    void start_write(Writer &w, int ch, size_t size, int seed, unsigned moved = 1000)
    {
        w.dev = dev(ch);
        w.start(size, seed);
        ASSERT_TRUE(tb::os::wait_for_sleepers(w.dev->os.wait, 1));
        drain();
        engine(ch).step(moved);
        drain();
        ASSERT_EQ(xfer_count(), size) << "the write's own count";
        ASSERT_TRUE(count_armed()) << "armed by the write's setup";
    }

    // The write ends by its own count, every byte out, answering its size.
    void expect_write_ends_whole(Writer &w, int ch)
    {
        const int counts = drive(w, ch);
        w.end();
        EXPECT_EQ(counts, 1);
        EXPECT_EQ(w.result, (long)w.data.size());
        EXPECT_EQ(engine(ch).output_bytes(), w.data) << "the bytes the write answered";
    }

    // Channel ch's ring of two 4096-byte buffers (direction `write`) of
    // proc: mapped, and when `aborted` started and aborted with work left,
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

    // Channel 0's input runs to its end while its caller sleeps (bounded).
    void run_input(const std::atomic<bool> &finished)
    {
        for (int i = 0; i < 16 && !finished; ++i) {
            if (board(0).line())
                EXPECT_EQ(board(0).interrupt(), 1);
            else if (engine(0).run_until_interrupt() == 0 && !board(0).line())
                tb::sched::settle(10000);
        }
    }
};

} // namespace brel_tests
