// A brel board (id 0) has one transfer count and one command word for its
// two channels: they are given to one channel at a time, in turn. A start
// on the other channel waits without touching either: KS_STARTBUF and
// KS_RESUME answer 0 and their channel starts in the section in which the
// holder goes idle; read() and write() sleep until the board is theirs,
// then run and answer as on any board. A waiting start ends by starting, or
// by its own channel's stop, clear, close, free or resize, a time-out or a
// signal, and then leaves its ring as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "board/cause_at.h"
#include "brel_fixture.h"

using namespace brel_tests;

namespace {

constexpr size_t kHold = 4096; // the holder's buffers (channel 0)
constexpr size_t kWait = 2048; // the waiter's (channel 1)
constexpr uint32_t kDirOut = 0x4000; // the command word of an output transfer

// How the waiter on channel 1 starts.
enum class Start { ring, resume, read, write };
// How channel 0, the holder, goes idle.
enum class Idle { last_done, stop, clear, close, free, dotimeout, signal };

const char *name(Start s)
{
    switch (s) {
    case Start::ring: return "KS_STARTBUF";
    case Start::resume: return "KS_RESUME";
    case Start::read: return "read";
    case Start::write: return "write";
    }
    return "?";
}

const char *name(Idle i)
{
    switch (i) {
    case Idle::last_done: return "its last buffer done";
    case Idle::stop: return "KS_STOPBUF 0";
    case Idle::clear: return "KS_CLEAR_DMAID";
    case Idle::close: return "close";
    case Idle::free: return "KS_FREEBUF";
    case Idle::dotimeout: return "KS_DOTIMEOUT";
    case Idle::signal: return "a signal to its read";
    }
    return "?";
}

class BrelTurns : public BrelBoardTest {
protected:
    Process holder, waiter;
    std::vector<uint8_t *> hbuf, wbuf;
    // The waiter's read or write.
    std::atomic<bool> finished{false};
    long result = 1;
    std::vector<uint8_t> data;
    void *single = nullptr;

    int bindex() { return board(0).index(); }
    std::vector<uint32_t> counts_written() { return tb::board::writes_to(bindex(), 0, kXfer); }

    // A ring of two `size`-byte buffers of proc on channel ch, opened,
    // mapped; started when `start`, then aborted with work left when
    // `abort` (nothing moved).
    std::vector<uint8_t *> ring(Process &proc, int ch, size_t size, bool write, bool start,
                                bool abort)
    {
        Kiv_Dev *c = dev(ch);
        ringtest::Channel k(proc, c);
        std::vector<uint8_t *> bufs;
        proc.run([&] { EXPECT_EQ(kiv_private_open(c), 0); });
        proc.run([&] { EXPECT_EQ(kiv_set_kernel_buffers(c, 0), 2); });
        EXPECT_EQ(k.set(KS_NUMBUFS, 2), 0);
        for (uint32_t i = 0; i < 2; ++i) {
            bufs.push_back(k.alloc(size));
            EXPECT_EQ(k.map(i, bufs.back(), (uint32_t)size, write ? 1 : 0), 0);
        }
        if (start) {
            EXPECT_EQ(k.set(KS_STARTBUF, 2), 0);
        }
        if (abort) {
            EXPECT_EQ(k.set(KS_STOPBUF, 0), 0);
            drain();
            EXPECT_EQ(c->m_Todo, 2u);
            EXPECT_EQ(c->m_Done, 0u);
        }
        return bufs;
    }

    // Channel 0's input ring holds the board, 1000 bytes in.
    void holder_ring()
    {
        hbuf = ring(holder, 0, kHold, false, true, false);
        engine(0).step(1000);
        drain();
        ASSERT_NE(dev(0)->m_DmaActive, 0u);
        ASSERT_EQ(xfer_count(), kHold);
    }

    // Channel 0's one-buffer read holds the board, 1000 bytes in.
    std::atomic<bool> hfinished{false};
    long hresult = 1;
    void holder_read()
    {
        holder.run([&] { EXPECT_EQ(kiv_private_open(dev(0)), 0); });
        void *b = holder.alloc(kHold);
        holder.start([this, b] {
            hresult = kiv_private_read(dev(0), b, kHold, nullptr);
            hfinished = true;
        });
        ASSERT_TRUE(tb::os::wait_for_sleepers(dev(0)->os.wait, 1));
        drain();
        engine(0).step(1000);
        drain();
        ASSERT_EQ(xfer_count(), kHold);
    }

    // The waiter's start on channel 1: answers at once for a ring start or
    // resume, sleeps for a read or write.
    void start_waiter(Start s)
    {
        ringtest::Channel k(waiter, dev(1));
        switch (s) {
        case Start::ring:
            EXPECT_EQ(k.set(KS_STARTBUF, 2), 0);
            return;
        case Start::resume:
            EXPECT_EQ(k.set(KS_RESUME, 0), 0);
            return;
        case Start::read:
        case Start::write: break;
        }
        const bool write = s == Start::write;
        data = data_of(kWait, 7);
        single = waiter.alloc(kWait);
        if (write)
            waiter.write(single, data.data(), kWait);
        waiter.start([this, write] {
            result = write ? kiv_private_write(dev(1), single, kWait, nullptr)
                           : kiv_private_read(dev(1), single, kWait, nullptr);
            finished = true;
        });
        std::string why;
        ASSERT_TRUE(tb::sched::settle(10000, &why)) << why;
        ASSERT_FALSE(finished) << "the " << name(s) << " did not wait: " << result;
    }

    void end_waiter()
    {
        waiter.join();
        tb::os::clear_signal(waiter.pid());
    }

    // Channel 0 goes idle the way given.
    void make_idle(Idle i)
    {
        ringtest::Channel k(holder, dev(0));
        switch (i) {
        case Idle::last_done:
            for (int n = 0; n < 16 && dev(0)->m_Done < 2; ++n) {
                engine(0).run_until_interrupt();
                drain();
            }
            EXPECT_EQ(dev(0)->m_Done, 2u);
            return;
        case Idle::stop: EXPECT_EQ(k.set(KS_STOPBUF, 0), 0); return;
        case Idle::clear: EXPECT_EQ(k.set(KS_CLEAR_DMAID, 0), 0); return;
        case Idle::close:
            holder.run([&] { EXPECT_EQ(kiv_private_release(dev(0)), 0); });
            return;
        case Idle::free: EXPECT_EQ(k.set(KS_FREEBUF, 0), 0); return;
        case Idle::dotimeout: EXPECT_EQ(k.set(KS_DOTIMEOUT, 0), 0); return;
        case Idle::signal:
            tb::os::send_signal(holder.pid());
            holder.join();
            tb::os::clear_signal(holder.pid());
            EXPECT_EQ(hresult, -4);
            return;
        }
    }

    // Channel 1's ring runs to its end: both buffers complete.
    void run_ring_to_end()
    {
        for (int n = 0; n < 16 && dev(1)->m_Done < 2; ++n) {
            engine(1).run_until_interrupt();
            drain();
        }
        EXPECT_EQ(dev(1)->m_Done, 2u);
    }

    // Nothing of channel 1 reached the board's count or command word.
    void expect_board_untouched(uint16_t cmd)
    {
        EXPECT_EQ(tb::board::count_accesses({.board = bindex(), .window = 0, .offset = kXfer,
                                             .dir = tb::board::Dir::write}),
                  0u)
            << "the count was written";
        EXPECT_EQ(xfer_count(), kHold);
        EXPECT_EQ(cb->command(), cmd) << "the command word changed";
        EXPECT_EQ(dev(1)->m_DmaActive, 0u) << "channel 1 was given a buffer";
    }
};

} // namespace

// Each start on channel 1 while channel 0's input holds the board, and each
// way channel 0 goes idle: the start waits with the board's count and
// command word untouched; a ring start or resume runs from the very section
// in which channel 0 went idle, a read or write as soon as it is woken. The
// board then sees channel 1's own count and direction, and channel 1's
// transfer ends whole: the ring's buffers hold channel 1's input, the read
// answers its count with it, the write's bytes all go out.
TEST_F(BrelTurns, AStartOnTheOtherChannelWaitsAndRunsWhenTheHolderGoesIdle)
{
    for (Start s : {Start::ring, Start::resume, Start::read, Start::write}) {
        for (Idle i : {Idle::last_done, Idle::stop, Idle::clear, Idle::close, Idle::free,
                       Idle::dotimeout, Idle::signal}) {
            SCOPED_TRACE(testing::Message() << name(s) << " on channel 1, channel 0 idle by "
                                            << name(i));
            boot_board(kBrelId);
            finished = false;
            result = 1;
            hfinished = false;
            if (s == Start::ring || s == Start::resume)
                wbuf = ring(waiter, 1, kWait, false, s == Start::resume, s == Start::resume);
            else
                waiter.run([&] { EXPECT_EQ(kiv_private_open(dev(1)), 0); });
            if (i == Idle::signal)
                ASSERT_NO_FATAL_FAILURE(holder_read());
            else
                ASSERT_NO_FATAL_FAILURE(holder_ring());
            const uint16_t cmd = cb->command();
            tb::board::clear_accesses();

            start_waiter(s);
            expect_board_untouched(cmd);
            EXPECT_EQ(dev(1)->m_Todo, s == Start::resume ? 2u : 0u) << "the counters moved";

            make_idle(i);
            if (s == Start::ring || s == Start::resume) {
                // Started in the section that made channel 0 idle.
                EXPECT_NE(dev(1)->m_DmaActive, 0u) << "channel 1 did not start";
            } else {
                std::string why;
                EXPECT_TRUE(tb::sched::settle(10000, &why)) << why;
            }
            EXPECT_EQ(counts_written(), std::vector<uint32_t>{(uint32_t)kWait})
                << "the board's count per transfer";
            EXPECT_EQ(xfer_count(), kWait);
            EXPECT_EQ(cb->command() & kDirOut, s == Start::write ? kDirOut : 0u)
                << "the direction in the command word: " << std::hex << cb->command();

            if (s == Start::ring || s == Start::resume) {
                run_ring_to_end();
                for (uint32_t b = 0; b < 2; ++b) {
                    const auto got = waiter.read(wbuf[b], kWait);
                    EXPECT_EQ(sim::pattern_mismatch(got.data(), kWait, 1, b, 0), -1)
                        << "buffer " << b;
                }
            } else {
                const int counts = drive(waiter, 1, finished);
                end_waiter();
                EXPECT_EQ(result, (long)kWait);
                if (s == Start::write) {
                    EXPECT_EQ(counts, 1);
                    EXPECT_EQ(engine(1).output_bytes(), data) << "the bytes the write answered";
                } else {
                    const auto got = waiter.read(single, kWait);
                    EXPECT_EQ(sim::pattern_mismatch(got.data(), kWait, 1, 0, 0), -1);
                }
            }
            stop();
        }
    }
}

namespace {

// What channel 1's own program does to its waiting ring start.
struct Cancel {
    const char *name;
    std::function<long(ringtest::Channel &)> run;
};

const std::vector<Cancel> &cancels()
{
    static const std::vector<Cancel> v = {
        {"KS_STOPBUF 0", [](ringtest::Channel &k) { return (long)k.set(KS_STOPBUF, 0); }},
        {"KS_STOPBUF 1", [](ringtest::Channel &k) { return (long)k.set(KS_STOPBUF, 1); }},
        {"KS_CLEAR_DMAID", [](ringtest::Channel &k) { return (long)k.set(KS_CLEAR_DMAID, 0); }},
        {"close", [](ringtest::Channel &k) {
             long r = 1;
             k.process().run([&] { r = kiv_private_release(k.dev()); });
             return r;
         }},
        {"KS_FREEBUF 0", [](ringtest::Channel &k) { return (long)k.set(KS_FREEBUF, 0); }},
        {"KS_NUMBUFS 2", [](ringtest::Channel &k) { return (long)k.set(KS_NUMBUFS, 2); }},
        {"KS_MAX_BUFFERS 4", [](ringtest::Channel &k) { return (long)k.set(KS_MAX_BUFFERS, 4); }},
        {"KS_SETBUF 0", [](ringtest::Channel &k) { return (long)k.set(KS_SETBUF, 0); }},
        {"KS_DOTIMEOUT", [](ringtest::Channel &k) { return (long)k.set(KS_DOTIMEOUT, 0); }},
    };
    return v;
}

} // namespace

// Channel 1's ring start waits while channel 0's input holds the board;
// then channel 1's own program stops, clears, closes, frees, resizes or
// resets its ring, or runs its time-out: the call answers 0 and the start
// no longer waits. When channel 0 goes idle nothing of channel 1 starts:
// the board's count and command word stay channel 0's, and channel 1's
// done count is 0 (the time-out counts nothing done for a buffer the engine
// never held).
TEST_F(BrelTurns, AWaitingStartIsCancelledByItsOwnChannel)
{
    for (const Cancel &c : cancels()) {
        SCOPED_TRACE(c.name);
        boot_board(kBrelId);
        wbuf = ring(waiter, 1, kWait, false, false, false);
        ASSERT_NO_FATAL_FAILURE(holder_ring());
        const uint16_t cmd = cb->command();
        tb::board::clear_accesses();
        ringtest::Channel k(waiter, dev(1));
        ASSERT_EQ(k.set(KS_STARTBUF, 2), 0);

        EXPECT_EQ(c.run(k), 0);
        EXPECT_EQ(dev(1)->m_Done, 0u) << "a buffer counted done";
        expect_board_untouched(cmd);

        ringtest::Channel(holder, dev(0)).set(KS_STOPBUF, 0);
        drain();
        EXPECT_EQ(dev(1)->m_DmaActive, 0u) << "the cancelled start ran";
        EXPECT_EQ(counts_written(), std::vector<uint32_t>{}) << "the board's count was written";
        EXPECT_EQ(xfer_count(), kHold);
        EXPECT_EQ(dev(1)->m_Done, 0u);
        stop();
    }
}

// KS_WAITBUF on channel 1 while its ring start waits for the board sleeps.
// Ended by its time-out (10 ms) it answers 0 with the time-out status,
// counts nothing done and the start no longer waits: channel 0 going idle
// starts nothing. Ended by a signal it answers -4 and the start still
// waits: channel 0 going idle starts it, and the buffer's own completion
// then ends a new wait with the channel's data.
TEST_F(BrelTurns, AWaitOnAChannelWhoseStartWaits)
{
    for (bool timeout : {true, false}) {
        SCOPED_TRACE(timeout ? "time-out" : "signal");
        boot_board(kBrelId);
        wbuf = ring(waiter, 1, kWait, false, false, false);
        ASSERT_NO_FATAL_FAILURE(holder_ring());
        tb::board::clear_accesses();
        ringtest::Channel k(waiter, dev(1));
        ASSERT_EQ(k.set(KS_STARTBUF, 2), 0);
        dev(1)->m_ReadTimeout = timeout ? 10 : 0;

        std::atomic<bool> woke{false};
        int got = 1;
        waiter.start([&] {
            got = k.call(KS_WAITBUF, FamilyBoardTest::u32(1), 4).result;
            woke = true;
        });
        ASSERT_TRUE(tb::os::wait_for_sleepers(dev(1)->os.wait, 1));
        EXPECT_FALSE(woke);
        if (timeout)
            tb::os::advance_ticks(10000);
        else
            tb::os::send_signal(waiter.pid());
        waiter.join();
        tb::os::clear_signal(waiter.pid());
        EXPECT_EQ(got, timeout ? 0 : -4);
        EXPECT_EQ(k.get(KG_BUFDONE), 0u) << "a buffer the engine never held counted done";
        if (timeout) {
            EXPECT_EQ(k.get(KG_WAIT_STATUS), 1u);
        }

        ringtest::Channel(holder, dev(0)).set(KS_STOPBUF, 0);
        drain();
        if (timeout) {
            EXPECT_EQ(dev(1)->m_DmaActive, 0u);
            EXPECT_EQ(counts_written(), std::vector<uint32_t>{});
        } else {
            EXPECT_EQ(counts_written(), std::vector<uint32_t>{(uint32_t)kWait});
            std::atomic<bool> done{false};
            waiter.start([&] {
                got = k.call(KS_WAITBUF, FamilyBoardTest::u32(1), 4).result;
                done = true;
            });
            ASSERT_TRUE(tb::os::wait_for_sleepers(dev(1)->os.wait, 1));
            for (int n = 0; n < 16 && dev(1)->m_Done < 1; ++n) {
                engine(1).run_until_interrupt();
                drain();
            }
            waiter.join();
            EXPECT_EQ(got, 0);
            EXPECT_EQ(k.get(KG_BUFDONE), 1u);
            const auto in = waiter.read(wbuf[0], kWait);
            EXPECT_EQ(sim::pattern_mismatch(in.data(), kWait, 1, 0, 0), -1);
        }
        stop();
    }
}

// A read or write on channel 1, whose program's ring was started and
// stopped with work left, waits while channel 0's input holds the board,
// and changes nothing of the ring while it waits: buffer 0 stays the
// ring's, the counters stay as the stop left them. Ended by a signal it
// answers -4, by its time-out (10 ms) the time-out's -110 with the time-out
// status; either way the ring is still as it was, and channel 0 going idle
// then starts nothing on channel 1.
TEST_F(BrelTurns, AWaitingReadOrWriteEndedEarlyLeavesTheRingAsItWas)
{
    for (bool write : {false, true}) {
        for (bool timeout : {false, true}) {
            SCOPED_TRACE(testing::Message() << (write ? "write" : "read") << " ended by "
                                            << (timeout ? "its time-out" : "a signal"));
            boot_board(kBrelId);
            wbuf = ring(waiter, 1, kWait, false, true, true);
            ASSERT_NO_FATAL_FAILURE(holder_ring());
            const uint16_t cmd = cb->command();
            tb::board::clear_accesses();
            finished = false;
            result = 1;
            dev(1)->m_ReadTimeout = dev(1)->m_WriteTimeout = timeout ? 10 : 0;
            start_waiter(write ? Start::write : Start::read);

            Kiv_Dev *c = dev(1);
            EXPECT_EQ(c->m_Todo, 2u) << "the ring's counters were reset";
            EXPECT_EQ(c->m_Rbufs[0].m_user_address, wbuf[0]) << "buffer 0 was mapped over";
            EXPECT_NE(c->m_Rbufs[0].m_SglistSize, 0u);
            expect_board_untouched(cmd);

            if (timeout)
                tb::os::advance_ticks(10000);
            else
                tb::os::send_signal(waiter.pid());
            end_waiter();
            EXPECT_EQ(result, timeout ? -110 : -4);
            if (timeout) {
                EXPECT_EQ(ringtest::Channel(waiter, c).get(KG_WAIT_STATUS), 1u);
            }
            EXPECT_EQ(c->m_Todo, 2u) << "the ring's counters were reset";
            EXPECT_EQ(c->m_Done, 0u);
            EXPECT_EQ(c->m_Rbufs[0].m_user_address, wbuf[0]) << "buffer 0 was mapped over";
            EXPECT_EQ(c->m_Rbufs[1].m_user_address, wbuf[1]);
            expect_board_untouched(cmd);

            ringtest::Channel(holder, dev(0)).set(KS_STOPBUF, 0);
            drain();
            EXPECT_EQ(c->m_DmaActive, 0u);
            EXPECT_EQ(counts_written(), std::vector<uint32_t>{});
            stop();
        }
    }
}

// Channel 1's ring is started and then ended early with work left, by its
// owner's stop or by the time-out handling, the abort not yet taken by an
// interrupt; then channel 0's write runs. No interrupt while the write
// runs (its count's included, which serves channel 1 first) loads anything
// of channel 1's ring: the board's count and command word stay the
// write's, which ends by its own count with every byte out.
TEST_F(BrelTurns, TheCompletionLoadsNothingOfTheOtherChannel)
{
    for (uint32_t code : {KS_STOPBUF, KS_DOTIMEOUT}) {
        SCOPED_TRACE(code == KS_STOPBUF ? "KS_STOPBUF 0" : "KS_DOTIMEOUT");
        boot_board(kBrelId);
        wbuf = ring(waiter, 1, kWait, false, true, false);
        engine(1).step(500);
        ASSERT_EQ(ringtest::Channel(waiter, dev(1)).set(code, 0), 0);
        ASSERT_GT(kiv::ring_diff(dev(1)->m_Todo, dev(1)->m_Done), 0) << "work left";

        Writer w;
        w.dev = dev(0);
        w.start(4112, 3);
        ASSERT_TRUE(tb::os::wait_for_sleepers(w.dev->os.wait, 1));
        ASSERT_EQ(xfer_count(), 4112u);
        const uint16_t cmd = cb->command();
        tb::board::clear_accesses();
        drain();
        engine(0).step(1000);
        drain();
        EXPECT_EQ(tb::board::count_accesses({.board = bindex(), .window = 0, .offset = kXfer,
                                             .dir = tb::board::Dir::write}),
                  0u)
            << "channel 1's ring wrote the count";
        EXPECT_EQ(xfer_count(), 4112u);
        EXPECT_EQ(cb->command(), cmd) << "the command word changed";
        EXPECT_EQ(dev(1)->m_DmaActive, 0u) << "channel 1's ring was loaded";
        expect_write_ends_whole(w, 0);
        // The write's own count interrupt serves channel 1 first.
        EXPECT_EQ(counts_written(), std::vector<uint32_t>{})
            << "channel 1's ring wrote the count while the write ran";
        EXPECT_EQ(dev(1)->m_DmaActive, 0u) << "channel 1's ring was loaded";
        stop();
    }
}

// In turn: channel 0's input ring holds the board and channel 1's ring
// start waits; channel 0's program stops and at once starts again: its
// start now waits behind channel 1, which runs first. When channel 1's
// last buffer is done channel 0 starts in that interrupt. The board sees
// the counts in that order. A free run holds the board until it is
// stopped, however many of its buffers complete.
TEST_F(BrelTurns, TheBoardGoesInTurn)
{
    boot_board(kBrelId);
    wbuf = ring(waiter, 1, kWait, false, false, false);
    hbuf = ring(holder, 0, kHold, false, false, false);
    ringtest::Channel h(holder, dev(0)), k(waiter, dev(1));
    ASSERT_EQ(h.set(KS_STARTBUF, 0), 0); // a free run
    tb::board::clear_accesses();
    ASSERT_EQ(k.set(KS_STARTBUF, 2), 0);
    for (int n = 0; n < 6; ++n) {
        engine(0).run_until_interrupt();
        drain();
    }
    EXPECT_GE(dev(0)->m_Done, 4u) << "the free run went on";
    EXPECT_EQ(dev(1)->m_DmaActive, 0u) << "the free run gave the board away";
    EXPECT_EQ(counts_written(), std::vector<uint32_t>{});

    ASSERT_EQ(h.set(KS_STOPBUF, 0), 0);
    EXPECT_NE(dev(1)->m_DmaActive, 0u);
    ASSERT_EQ(h.set(KS_SETBUF, 0), 0);
    EXPECT_EQ(h.set(KS_STARTBUF, 2), 0) << "channel 0's start waits its turn";
    EXPECT_EQ(dev(0)->m_DmaActive, 0u) << "channel 0 started at once";
    EXPECT_EQ(xfer_count(), kWait);

    run_ring_to_end();
    EXPECT_NE(dev(0)->m_DmaActive, 0u) << "channel 0 did not start when channel 1 was done";
    EXPECT_EQ(counts_written(), (std::vector<uint32_t>{(uint32_t)kWait, (uint32_t)kHold}));
    for (uint32_t b = 0; b < 2; ++b) {
        const auto got = waiter.read(wbuf[b], kWait);
        EXPECT_EQ(sim::pattern_mismatch(got.data(), kWait, 1, b, 0), -1) << "buffer " << b;
    }
    for (int n = 0; n < 16 && dev(0)->m_Done < 2; ++n) {
        engine(0).run_until_interrupt();
        drain();
    }
    EXPECT_EQ(dev(0)->m_Done, 2u);
    stop();
}

// A read on channel 1 waits while channel 0's input ring holds the board,
// and is given the board when channel 0 stops; its mapping is then
// refused (the system is short of memory). The refused read gives the
// board back: channel 0's program starts again at once, with its own count.
TEST_F(BrelTurns, AReadGivenTheBoardAndRefusedGivesItBack)
{
    boot_board(kBrelId);
    waiter.run([&] { EXPECT_EQ(kiv_private_open(dev(1)), 0); });
    ASSERT_NO_FATAL_FAILURE(holder_ring());
    tb::board::clear_accesses();
    single = waiter.alloc(kWait);
    waiter.start([&] {
        result = kiv_private_read(dev(1), single, kWait, nullptr);
        finished = true;
    });
    ASSERT_TRUE(tb::os::wait_for_sleepers(dev(1)->os.wait, 1));
    tb::os::fail_nth_mem_map(1);
    ringtest::Channel h(holder, dev(0));
    EXPECT_EQ(h.set(KS_STOPBUF, 0), 0);
    end_waiter();
    tb::os::fail_nth_mem_map(0);
    EXPECT_LT(result, 0) << "the read's mapping was not refused";
    EXPECT_EQ(dev(1)->m_DmaActive, 0u);
    EXPECT_EQ(counts_written(), std::vector<uint32_t>{});

    EXPECT_EQ(h.set(KS_STARTBUF, 2), 0);
    EXPECT_NE(dev(0)->m_DmaActive, 0u) << "channel 0's start waits for a read that gave up";
    EXPECT_EQ(counts_written(), std::vector<uint32_t>{(uint32_t)kHold});
    for (int n = 0; n < 16 && dev(0)->m_Done < 2; ++n) {
        engine(0).run_until_interrupt();
        drain();
    }
    EXPECT_EQ(dev(0)->m_Done, 2u);
    stop();
}
