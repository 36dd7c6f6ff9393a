// A ring one program stops and starts again, checked to its end as the
// program sees it: after KS_STOPBUF 0 the ring loads nothing until its
// owner restarts it, whatever interrupts come; KS_RESUME (or a new
// KS_STARTBUF) runs every buffer queued and not done, from its start; the
// wait for the queued count ends with it, KG_BUFDONE reaches it, and every
// buffer holds the board's bytes. A one-buffer call that returned leaves
// nothing queued over its memory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "brel_fixture.h"

using namespace brel_tests;
using ringtest::Channel;
using ringtest::le32;

namespace {

constexpr uint32_t kBytes = 4096;
constexpr int kRukId = 0xA5;     // one channel
constexpr int kRukQuadId = 0x11; // four channels, direction bit

enum class Restart { resume, start_one, start_ring };

const char *restart_name(Restart r)
{
    switch (r) {
    case Restart::resume: return "KS_RESUME";
    case Restart::start_one: return "KS_STARTBUF 1";
    case Restart::start_ring: return "KS_STARTBUF ring";
    }
    return "?";
}

struct Case {
    const char *name;
    int id;
    int ch;
    bool write;
    uint32_t ring;  // buffers, all queued by the first start
    uint32_t moved; // bytes the engine moved before the stop
    Restart restart;
};

class RingLifecycle : public BrelBoardTest {
protected:
    Process p;
    std::vector<uint8_t *> mem;
    std::vector<std::vector<uint8_t>> data; // an output buffer's bytes, by slot

    void boot_any(int id)
    {
        FamilyBoardTest::boot(id);
        if (HasFatalFailure())
            return;
        cb = CommandBlock::of(board(0));
        for (int ch = 0; ch < d->m_chancnt; ++ch) {
            Kiv_Dev *c = dev(ch);
            c->m_FirstFlush = c->m_DoFlush = 0;
            c->m_ReadTimeout = c->m_WriteTimeout = 0;
        }
    }

    // p's ring of n buffers on channel ch, mapped over its memory.
    void map_ring(int ch, uint32_t n, bool write)
    {
        Channel k(p, dev(ch));
        ASSERT_EQ(k.get(KS_DRV_BUFFER, 0), 2u);
        ASSERT_EQ(k.set(KS_NUMBUFS, n), 0);
        mem.clear();
        data.clear();
        for (uint32_t i = 0; i < n; ++i) {
            mem.push_back(k.alloc(kBytes));
            data.push_back(data_of(kBytes, (int)i + 1));
            if (write)
                p.write(mem[i], data[i].data(), kBytes);
            ASSERT_EQ(k.map(i, mem[i], kBytes, write ? 1 : 0), 0);
        }
    }

    // Plays the board on channel ch until `finished` or nothing moves: the
    // engine runs, its interrupts are served, and an output that ends only
    // by the board's count gets it once the engine has moved all it holds.
    void play(int ch, const std::atomic<bool> &finished)
    {
        for (int round = 0; round < 64 && !finished; ++round) {
            const size_t moved = engine(ch).run_until_interrupt();
            if (board(0).line()) {
                EXPECT_EQ(board(0).interrupt(), 1);
                continue;
            }
            if (cb && count_armed() && engine(ch).idle() && cb->raise_count()) {
                EXPECT_EQ(board(0).interrupt(), 1);
                continue;
            }
            if (moved == 0)
                break;
        }
    }

    // KS_WAITBUF for `count` while the board plays, as a program waits: any
    // wake-up ends a wait, so it waits again until KG_BUFDONE reaches the
    // count. The last answer, or 1 when the count never came (the wait is
    // then woken so the test goes on).
    int wait_while_playing(int ch, uint32_t count)
    {
        Channel k(p, dev(ch));
        std::atomic<bool> finished{false}, give_up{false};
        int rc = 1;
        p.start([&] {
            for (uint32_t i = 0; i < count + 4 && !give_up; ++i) {
                rc = k.call(KS_WAITBUF, le32(count), 4).result;
                const auto r = k.call(KG_BUFDONE, le32(0), 4);
                if (rc != 0 || ringtest::word(r.out, 0) >= count)
                    break;
            }
            finished = true;
        });
        play(ch, finished);
        for (int i = 0; i < 200 && !finished; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!finished) {
            ADD_FAILURE() << "KS_WAITBUF " << count << " never returned; KG_BUFDONE "
                          << dev(ch)->m_Done << " loaded " << dev(ch)->m_Loaded << " todo "
                          << dev(ch)->m_Todo;
            give_up = true;
            kiv_wakeup_dma(dev(ch));
        }
        p.join();
        return finished ? rc : 1;
    }

    uint32_t bufdone(int ch)
    {
        Channel k(p, dev(ch));
        const auto r = k.call(KG_BUFDONE, le32(0), 4);
        EXPECT_EQ(r.result, 0);
        return ringtest::word(r.out, 0);
    }

    // The buffers done in order 0 .. total-1 went to slot c % ring, the
    // input stream's buffer first + c; an output sent the bytes of those
    // slots in that order after the `cut` bytes the stop interrupted.
    void expect_board_bytes(int ch, bool write, uint32_t total, uint32_t first, uint32_t cut)
    {
        const uint32_t n = (uint32_t)mem.size();
        if (write) {
            std::vector<uint8_t> want(data[0].begin(), data[0].begin() + cut);
            for (uint32_t c = 0; c < total; ++c)
                want.insert(want.end(), data[c % n].begin(), data[c % n].end());
            EXPECT_EQ(engine(ch).output_bytes(), want) << "the bytes the board was given";
            return;
        }
        for (uint32_t s = 0; s < n && s < total; ++s) {
            uint32_t last = s;
            while (last + n < total)
                last += n;
            const auto got = p.read(mem[s], kBytes);
            EXPECT_EQ(sim::pattern_mismatch(got.data(), got.size(), ch, first + last, 0), -1)
                << "slot " << s << " should hold the stream's buffer " << first + last;
        }
    }

    // The ring started, cut by KS_STOPBUF 0 after `moved` bytes; returns
    // the engine's loads at the stop.
    unsigned start_and_stop(const Case &k)
    {
        Channel c(p, dev(k.ch));
        EXPECT_EQ(c.set(KS_STARTBUF, k.ring), 0);
        drain();
        if (k.moved) {
            EXPECT_EQ(engine(k.ch).step(k.moved), k.moved);
        }
        drain();
        EXPECT_EQ(c.set(KS_STOPBUF, 0), 0);
        drain();
        EXPECT_EQ(bufdone(k.ch), 0u);
        return engine(k.ch).snapshot().loads;
    }

    // Restarts as the case says and runs the ring to its end.
    void restart_and_finish(const Case &k)
    {
        Channel c(p, dev(k.ch));
        uint32_t total = k.ring;
        switch (k.restart) {
        case Restart::resume:
            EXPECT_EQ(c.set(KS_RESUME), 0);
            break;
        case Restart::start_one:
            EXPECT_EQ(c.set(KS_STARTBUF, 1), 0);
            total += 1;
            break;
        case Restart::start_ring:
            EXPECT_EQ(c.set(KS_STARTBUF, k.ring), 0);
            total += k.ring;
            break;
        }
        EXPECT_EQ(wait_while_playing(k.ch, total), 0);
        EXPECT_EQ(bufdone(k.ch), total) << "every queued buffer done";
        // brel's outputs end by the board's count, not by a list's end flag.
        const bool by_count = k.write && k.id == kBrelId;
        EXPECT_EQ(engine(k.ch).snapshot().buffers_ended, by_count ? 0u : total)
            << "no buffer counted done without the board's end";
        expect_board_bytes(k.ch, k.write, total, k.moved ? 1 : 0, k.moved);
        EXPECT_EQ(dev(k.ch)->m_Loaded, total) << "nothing loaded past the ring's end";
        EXPECT_EQ(dev(k.ch)->m_DmaActive, 0u);
    }
};

const Case kCases[] = {
    {"ruk input, nothing moved", kRukId, 0, false, 2, 0, Restart::resume},
    {"ruk input, bytes moved", kRukId, 0, false, 2, 1000, Restart::resume},
    {"ruk input, ring of 3", kRukId, 0, false, 3, 1000, Restart::resume},
    {"ruk input, restarted by a start", kRukId, 0, false, 2, 1000, Restart::start_one},
    {"ruk output", kRukId, 0, true, 2, 1000, Restart::resume},
    {"ruk 0x11 input", kRukQuadId, 0, false, 2, 1000, Restart::resume},
    {"ruk 0x11 output", kRukQuadId, 1, true, 3, 1000, Restart::start_one},
    {"zent input", kZentId, 0, false, 2, 1000, Restart::resume},
    {"brel output", kBrelId, 0, true, 2, 1000, Restart::resume},
    {"brel output, restarted by a start", kBrelId, 1, true, 2, 1000, Restart::start_ring},
    {"brel input", kBrelId, 1, false, 2, 500, Restart::resume},
};

} // namespace

// A ring of user buffers, started, cut by its owner's KS_STOPBUF 0 and
// restarted: the buffer the stop cut runs again from its start (a buffer
// counted done holds a whole transfer), every buffer queued and not done
// runs, and the wait for the queued count ends with it.
TEST_F(RingLifecycle, AStoppedRingRestartedRunsEveryQueuedBufferToItsEnd)
{
    for (const Case &k : kCases) {
        SCOPED_TRACE(testing::Message() << k.name << ", " << restart_name(k.restart));
        boot_any(k.id);
        ASSERT_NO_FATAL_FAILURE(map_ring(k.ch, k.ring, k.write));
        (void)start_and_stop(k);
        restart_and_finish(k);
        Channel c(p, dev(k.ch));
        EXPECT_EQ(c.set(KS_CLEAR_DMAID), 0);
        EXPECT_TRUE(stop());
    }
}

// A ring its owner stopped stays stopped through the board's interrupts of
// any cause, on its own channel or the other's, until the owner restarts
// it; the restart then goes on as if no interrupt had come.
TEST_F(RingLifecycle, AStoppedRingLoadsNothingUntilItsOwnerRestartsIt)
{
    for (const Case &k : kCases) {
        SCOPED_TRACE(testing::Message() << k.name << ", " << restart_name(k.restart));
        boot_any(k.id);
        ASSERT_NO_FATAL_FAILURE(map_ring(k.ch, k.ring, k.write));
        const unsigned loads = start_and_stop(k);
        for (int ch = 0; ch < d->m_chancnt && ch < 2; ++ch) {
            SCOPED_TRACE(testing::Message() << "a cause on channel " << ch);
            engine(ch).raise_cause();
            drain();
            EXPECT_EQ(engine(k.ch).snapshot().loads, loads) << "the stopped ring was loaded";
            EXPECT_EQ(engine(k.ch).run_until_interrupt(), 0u) << "the board was given bytes";
            drain();
            EXPECT_EQ(bufdone(k.ch), 0u);
        }
        restart_and_finish(k);
        Channel c(p, dev(k.ch));
        EXPECT_EQ(c.set(KS_CLEAR_DMAID), 0);
        EXPECT_TRUE(stop());
    }
}

// brel's one transfer count: a ring stopped on channel 0, then another
// program's write on channel 1 runs to its end (its completion interrupt
// must not restart the stopped ring). The restart is a start from idle:
// the board gets the ring's own count and an input command word, and the
// ring runs to its end with the board's bytes.
TEST_F(RingLifecycle, ABrelRingRestartedAfterTheOtherChannelsWriteRunsWithItsOwnCount)
{
    for (Restart how : {Restart::resume, Restart::start_ring}) {
        SCOPED_TRACE(restart_name(how));
        const Case k{"brel input", kBrelId, 0, false, 2, 500, how};
        boot_board(kBrelId);
        ASSERT_NO_FATAL_FAILURE(map_ring(0, 2, false));
        const unsigned loads = start_and_stop(k);

        Writer w;
        ASSERT_NO_FATAL_FAILURE(start_write(w, 1, 4112, 3));
        expect_write_ends_whole(w, 1);
        EXPECT_EQ(engine(0).snapshot().loads, loads) << "the stopped ring was loaded";
        EXPECT_EQ(xfer_count(), 4112u);

        Channel c(p, dev(0));
        EXPECT_EQ(how == Restart::resume ? c.set(KS_RESUME) : c.set(KS_STARTBUF, 2), 0);
        EXPECT_EQ(xfer_count(), kBytes) << "the ring's own count";
        EXPECT_FALSE(count_armed()) << "an input's command word";
        const uint32_t total = how == Restart::resume ? 2 : 4;
        EXPECT_EQ(wait_while_playing(0, total), 0);
        EXPECT_EQ(bufdone(0), total);
        expect_board_bytes(0, false, total, 1, 0);
        EXPECT_EQ(c.set(KS_CLEAR_DMAID), 0);
        EXPECT_TRUE(stop());
    }
}

// Persistent copy mode keeps buffer 0's pages after a read without DMA:
// the read that returned leaves nothing queued, and nothing that names its
// memory. A resume hands the engine nothing; a ring the program starts
// later runs in the driver's pages and never writes the read's memory.
TEST_F(RingLifecycle, AReadWithoutDmaLeavesNothingQueuedOverItsMemory)
{
    for (Restart how : {Restart::resume, Restart::start_one}) {
        SCOPED_TRACE(restart_name(how));
        boot_any(kRukId);
        Channel c(p, d);
        ASSERT_EQ(c.get(KS_DRV_BUFFER, kiv::buf::kModeCopy | kiv::buf::kModePersistent), 2u);
        ASSERT_EQ(c.set(KS_NUMBUFS, 1), 0);
        uint8_t *mine = c.alloc(kBytes);
        const std::vector<uint8_t> before(kBytes, 0x5A);
        p.write(mine, before.data(), kBytes);
        p.run([&] { EXPECT_EQ(kiv_private_read_nodma(d, mine, kBytes, nullptr), (long)kBytes); });
        const unsigned loads = engine(0).snapshot().loads;

        if (how == Restart::resume) {
            EXPECT_EQ(c.set(KS_RESUME), 0);
            EXPECT_EQ(engine(0).snapshot().loads, loads) << "the read's buffer was handed over";
            std::atomic<bool> never{false};
            play(0, never);
            EXPECT_EQ(bufdone(0), 0u);
        } else {
            EXPECT_EQ(c.set(KS_STARTBUF, 1), 0);
            EXPECT_EQ(wait_while_playing(0, 1), 0);
            EXPECT_EQ(bufdone(0), 1u);
        }
        EXPECT_EQ(p.read(mine, kBytes), before) << "the returned read's memory was written";
        EXPECT_EQ(c.set(KS_CLEAR_DMAID), 0);
        EXPECT_TRUE(stop());
    }
}

// Every way a stop ends: the owner's resume or start, a ring set afresh
// (KS_SETBUF, KS_NUMBUFS) or cleared. Until then the ring is stopped; after
// it an interrupt goes on with whatever is queued, and a ring set afresh
// starts and runs to its end as any other.
TEST_F(RingLifecycle, EveryRestartEndsTheStop)
{
    struct End {
        const char *name;
        uint32_t code, value;
        uint32_t left; // buffers queued after it
    } const ends[] = {
        {"KS_RESUME", KS_RESUME, 0, 2},
        {"KS_STARTBUF 1", KS_STARTBUF, 1, 3},
        {"KS_SETBUF 0", KS_SETBUF, 0, 0},
        {"KS_NUMBUFS 2", KS_NUMBUFS, 2, 0},
        {"KS_CLEAR_DMAID", KS_CLEAR_DMAID, 0, 0},
    };
    for (const End &e : ends) {
        SCOPED_TRACE(e.name);
        boot_any(kRukId);
        ASSERT_NO_FATAL_FAILURE(map_ring(0, 2, false));
        (void)start_and_stop({"ruk input", kRukId, 0, false, 2, 1000, Restart::resume});
        EXPECT_TRUE(kiv::dma::ring_stopped(d));
        Channel c(p, d);
        EXPECT_EQ(c.set(e.code, e.value), 0);
        EXPECT_FALSE(kiv::dma::ring_stopped(d));
        EXPECT_EQ(d->m_Todo - d->m_Done, e.left);
        if (e.code == KS_CLEAR_DMAID) {
            // Nothing is queued: the next interrupt takes the abort and
            // loads nothing.
            const unsigned loads = engine(0).snapshot().loads;
            engine(0).raise_cause();
            drain();
            EXPECT_EQ(d->m_Abort, 0u);
            EXPECT_EQ(engine(0).snapshot().loads, loads);
            EXPECT_TRUE(stop());
            continue;
        }
        EXPECT_EQ(d->m_Abort, 0u);
        uint32_t total = e.left;
        if (e.left == 0) {
            EXPECT_EQ(c.set(KS_STARTBUF, 2), 0);
            total = 2;
        }
        EXPECT_EQ(wait_while_playing(0, total), 0);
        EXPECT_EQ(bufdone(0), total);
        expect_board_bytes(0, false, total, 1, 0);
        EXPECT_EQ(c.set(KS_CLEAR_DMAID), 0);
        EXPECT_TRUE(stop());
    }
}

// Another process's KS_STOPBUF 0 is refused with -22 and wakes a ring's
// waiter, but leaves the owner's one-buffer read asleep: woken, the read
// would end early and abort its own transfer. The read then ends whole.
TEST_F(RingLifecycle, ARefusedStopLeavesTheOwnersReadRunning)
{
    boot_any(kRukId);
    Process other;
    uint8_t *mine = static_cast<uint8_t *>(p.alloc(kBytes));
    std::atomic<bool> finished{false};
    long got = 0;
    p.start([&] {
        got = kiv_private_read(d, mine, kBytes, nullptr);
        finished = true;
    });
    ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1));
    EXPECT_EQ(Channel(other, d).set(KS_STOPBUF, 0), -22);
    EXPECT_TRUE(tb::os::expect_asleep(d->os.wait, 1, "the owner's read after a refused stop"));
    play(0, finished);
    p.join();
    EXPECT_EQ(got, (long)kBytes);
    const auto bytes = p.read(mine, kBytes);
    EXPECT_EQ(sim::pattern_mismatch(bytes.data(), bytes.size(), 0, 0, 0), -1);
    EXPECT_TRUE(stop());
}

// ---- a buffer freed in the persistent copy mode --------------------------------------------

namespace {

// A ring of two buffers in persistent copy mode over p's memory, run once
// to its end, then buffer 1 freed: its driver pages stay for the next
// mapping, the memory it was mapped over is the program's again (here
// reused for other bytes).
class FreedCopyBuffer : public RingLifecycle {
protected:
    const std::vector<uint8_t> reused = std::vector<uint8_t>(kBytes, 0x5A);

    void run_and_free(bool write)
    {
        boot_any(kRukId);
        if (HasFatalFailure())
            return;
        Channel c(p, d);
        ASSERT_EQ(c.get(KS_DRV_BUFFER, kiv::buf::kModeCopy | kiv::buf::kModePersistent), 2u);
        ASSERT_EQ(c.set(KS_NUMBUFS, 2), 0);
        mem.clear();
        data.clear();
        for (uint32_t i = 0; i < 2; ++i) {
            mem.push_back(c.alloc(kBytes));
            data.push_back(data_of(kBytes, (int)i + 1));
            if (write)
                p.write(mem[i], data[i].data(), kBytes);
            ASSERT_EQ(c.map(i, mem[i], kBytes, write ? 1 : 0), 0);
        }
        ASSERT_EQ(c.set(KS_STARTBUF, 2), 0);
        ASSERT_EQ(wait_while_playing(0, 2), 0);
        ASSERT_EQ(c.set(KS_FREEBUF, 1), 0);
        p.write(mem[1], reused.data(), kBytes);
    }

    // Two more buffers (counts 2 and 3) run to their end, each awaited:
    // the wait for count 3 is the one that copies slot 1 out.
    void run_two_more()
    {
        Channel c(p, d);
        EXPECT_EQ(c.set(KS_STARTBUF, 2), 0);
        EXPECT_EQ(wait_while_playing(0, 3), 0);
        EXPECT_EQ(wait_while_playing(0, 4), 0);
        EXPECT_EQ(bufdone(0), 4u);
    }

    bool holds_stream_buffer(const uint8_t *where, uint32_t count)
    {
        const auto got = p.read(where, kBytes);
        return sim::pattern_mismatch(got.data(), got.size(), 0, count, 0) == -1;
    }
};

} // namespace

// After KS_FREEBUF returns, the ring may run its kept pages again, but no
// copy reaches the memory the buffer was mapped over: an input's wait does
// not write it, an output's start does not read it (the board gets what
// the pages hold). The buffer still mapped copies as before.
TEST_F(FreedCopyBuffer, NoCopyReachesTheMemoryAFreedBufferGaveBack)
{
    for (bool write : {false, true}) {
        SCOPED_TRACE(write ? "output" : "input");
        ASSERT_NO_FATAL_FAILURE(run_and_free(write));
        const std::vector<uint8_t> old0 = data[0];
        if (write) {
            data[0] = data_of(kBytes, 9);
            p.write(mem[0], data[0].data(), kBytes);
        }
        run_two_more();
        EXPECT_EQ(p.read(mem[1], kBytes), reused) << "the freed buffer's memory was written";
        if (write) {
            std::vector<uint8_t> want = old0;
            for (const auto *v : {&data[1], &data[0], &data[1]})
                want.insert(want.end(), v->begin(), v->end());
            EXPECT_EQ(engine(0).output_bytes(), want)
                << "the board was not sent the mapped bytes and the kept pages";
        } else {
            EXPECT_TRUE(holds_stream_buffer(mem[0], 2)) << "buffer 0 was not copied out";
        }
        Channel c(p, d);
        EXPECT_EQ(c.set(KS_CLEAR_DMAID), 0);
        EXPECT_TRUE(stop());
    }
}

// Every way a freed buffer's kept pages end, or get an address again: a
// new mapping copies into its own memory; a switch out of the
// driver-buffer modes and a table cut below the buffer release the pages;
// the clear keeps them without an address for the next owner (module stop
// releases them); the persistent bit switched off keeps them without an
// address, and a second free then releases them. The freed memory is
// never written, and the ledger is empty at module stop.
TEST_F(FreedCopyBuffer, EveryWayAFreedBuffersKeptPagesEnd)
{
    enum class After { runs_into, released, kept_by_clear, kept };
    struct End {
        const char *name;
        uint32_t code, value;
        After after;
    } const ends[] = {
        {"KS_BUF elsewhere", KS_BUF, 0, After::runs_into},
        {"KS_DRV_BUFFER 0", KS_DRV_BUFFER, 0, After::released},
        {"KS_CLEAR_DMAID", KS_CLEAR_DMAID, 0, After::kept_by_clear},
        {"KS_MAX_BUFFERS 1", KS_MAX_BUFFERS, 1, After::released},
        {"KS_DRV_BUFFER 1, then KS_FREEBUF 1", KS_DRV_BUFFER, kiv::buf::kModeCopy, After::kept},
    };
    for (const End &e : ends) {
        SCOPED_TRACE(e.name);
        ASSERT_NO_FATAL_FAILURE(run_and_free(false));
        Channel c(p, d);
        uint8_t *elsewhere = c.alloc(kBytes);
        if (e.code == KS_BUF)
            EXPECT_EQ(c.map(1, elsewhere, kBytes, 0), 0);
        else
            EXPECT_EQ(c.set(e.code, e.value), 0);
        switch (e.after) {
        case After::runs_into:
            run_two_more();
            EXPECT_TRUE(holds_stream_buffer(elsewhere, 3)) << "the new mapping was not copied to";
            break;
        case After::released:
            if (d->m_MaxRbufs > 1) {
                EXPECT_EQ(d->m_Rbufs[1].m_SglistSize, 0u);
                EXPECT_EQ(d->m_Rbufs[1].os.map.npages, 0u) << "the kept pages stayed";
            }
            break;
        case After::kept_by_clear:
            // Driver pages pass from owner to owner; module stop releases them.
            EXPECT_NE(d->m_Rbufs[1].os.map.npages, 0u);
            EXPECT_EQ(d->m_Rbufs[1].m_user_address, nullptr);
            break;
        case After::kept:
            run_two_more();
            EXPECT_EQ(c.set(KS_FREEBUF, 1), 0);
            EXPECT_EQ(d->m_Rbufs[1].os.map.npages, 0u) << "the second free kept the pages";
            break;
        }
        EXPECT_EQ(p.read(mem[1], kBytes), reused) << "the freed buffer's memory was written";
        EXPECT_EQ(c.set(KS_CLEAR_DMAID), 0);
        EXPECT_TRUE(stop());
    }
}

// KS_STOPBUF 1 on a ring its owner stopped with KS_STOPBUF 0: the engine
// holds nothing, so "finish the loaded buffers" leaves nothing queued
// (KG_TODO falls back to KG_BUFDONE) and the ring stays stopped. An
// interrupt loads nothing, KS_RESUME answers 0 and runs nothing; a
// KS_STARTBUF n runs n buffers from the first not done (the one the stop
// cut runs again from its start), and the wait for them ends with the
// board's bytes.
TEST_F(RingLifecycle, AFinishOnAStoppedRingDropsWhatWasQueuedUntilAStart)
{
    const Case cases[] = {
        {"ruk input", kRukId, 0, false, 2, 1000, Restart::start_ring},
        {"ruk input, nothing moved", kRukId, 0, false, 3, 0, Restart::start_ring},
        {"ruk output", kRukId, 0, true, 2, 1000, Restart::start_ring},
        {"brel output", kBrelId, 0, true, 2, 1000, Restart::start_ring},
        {"brel input", kBrelId, 1, false, 2, 500, Restart::start_ring},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        boot_any(k.id);
        ASSERT_NO_FATAL_FAILURE(map_ring(k.ch, k.ring, k.write));
        const unsigned loads = start_and_stop(k);
        Channel c(p, dev(k.ch));
        EXPECT_EQ(c.set(KS_STOPBUF, 1), 0);
        EXPECT_EQ(c.get(KG_TODO), 0u) << "the queued buffers were kept";
        EXPECT_EQ(bufdone(k.ch), 0u);

        engine(k.ch).raise_cause();
        drain();
        EXPECT_EQ(c.set(KS_RESUME), 0);
        drain();
        EXPECT_EQ(engine(k.ch).snapshot().loads, loads) << "the finished ring was loaded";
        EXPECT_EQ(engine(k.ch).run_until_interrupt(), 0u) << "the board was given bytes";
        drain();
        EXPECT_EQ(bufdone(k.ch), 0u);
        EXPECT_EQ(c.get(KG_TODO), 0u);

        EXPECT_EQ(c.set(KS_STARTBUF, k.ring), 0);
        EXPECT_EQ(c.get(KG_TODO), k.ring);
        if (k.id == kBrelId) {
            EXPECT_EQ(xfer_count(), kBytes) << "the ring's own count";
        }
        EXPECT_EQ(wait_while_playing(k.ch, k.ring), 0);
        EXPECT_EQ(bufdone(k.ch), k.ring);
        const bool by_count = k.write && k.id == kBrelId;
        EXPECT_EQ(engine(k.ch).snapshot().buffers_ended, by_count ? 0u : k.ring);
        expect_board_bytes(k.ch, k.write, k.ring, k.moved ? 1 : 0, k.moved);
        EXPECT_EQ(dev(k.ch)->m_Loaded, k.ring) << "nothing loaded past the start's count";
        EXPECT_EQ(c.set(KS_CLEAR_DMAID), 0);
        EXPECT_TRUE(stop());
    }
}

// A ring that ran out of mapped buffers, finished by KS_STOPBUF 1 with
// nothing in the engine, is idle: what comes next is as on a ring that
// never ran. A start waiting for its next buffer takes its mapping and runs
// at the resume; a read without DMA leaves nothing queued, and the ring can
// be sized and mapped again. Before, the finished ring still counted as
// running, and refused all three.
TEST_F(RingLifecycle, ARingFinishedWithNothingInTheEngineIsIdle)
{
    enum class Next { start_map_resume, read_nodma };
    for (Next next : {Next::start_map_resume, Next::read_nodma}) {
        SCOPED_TRACE(next == Next::start_map_resume ? "start, map, resume" : "read without DMA");
        boot_any(kRukId);
        Channel c(p, d);
        ASSERT_EQ(c.get(KS_DRV_BUFFER, 0), 2u);
        ASSERT_EQ(c.set(KS_NUMBUFS, 2), 0);
        uint8_t *m0 = c.alloc(kBytes), *m1 = c.alloc(kBytes);
        ASSERT_EQ(c.map(0, m0, kBytes, 0), 0);
        ASSERT_EQ(c.set(KS_STARTBUF, 2), 0);
        std::atomic<bool> never{false};
        play(0, never);
        ASSERT_EQ(bufdone(0), 1u) << "buffer 0 ran; buffer 1 is not mapped";
        EXPECT_EQ(c.set(KS_STOPBUF, 1), 0);
        EXPECT_EQ(c.get(KG_TODO), 1u);

        if (next == Next::start_map_resume) {
            EXPECT_EQ(c.set(KS_STARTBUF, 1), 0);
            EXPECT_EQ(c.map(1, m1, kBytes, 0), 0) << "the buffer the start waits for";
            EXPECT_EQ(c.set(KS_RESUME), 0);
            EXPECT_EQ(wait_while_playing(0, 2), 0);
            EXPECT_EQ(bufdone(0), 2u);
            const auto got = p.read(m1, kBytes);
            EXPECT_EQ(sim::pattern_mismatch(got.data(), got.size(), 0, 1, 0), -1)
                << "buffer 1 holds the board's second buffer";
        } else {
            uint8_t *mine = c.alloc(kBytes);
            p.run([&] {
                EXPECT_EQ(kiv_private_read_nodma(d, mine, kBytes, nullptr), (long)kBytes);
            });
            EXPECT_EQ(c.get(KG_TODO), c.get(KG_BUFDONE)) << "the read left its buffer queued";
            EXPECT_EQ(c.set(KS_NUMBUFS, 2), 0);
            EXPECT_EQ(c.map(1, m1, kBytes, 0), 0);
            EXPECT_EQ(c.map(0, m0, kBytes, 0), 0);
            EXPECT_EQ(c.set(KS_STARTBUF, 2), 0);
            EXPECT_EQ(wait_while_playing(0, 2), 0);
        }
        EXPECT_EQ(c.set(KS_CLEAR_DMAID), 0);
        EXPECT_TRUE(stop());
    }
}

// brel: a ring waiting for its next buffer keeps the board's one count; the
// other channel's start waits its turn. The finish that leaves the first
// ring idle gives the count on, and the waiting start runs.
TEST_F(RingLifecycle, AFinishThatLeavesTheRingIdleGivesTheBoardOn)
{
    boot_any(kBrelId);
    Channel c0(p, dev(0)), c1(p, dev(1));
    ASSERT_EQ(c0.get(KS_DRV_BUFFER, 0), 2u);
    ASSERT_EQ(c0.set(KS_NUMBUFS, 2), 0);
    uint8_t *m0 = c0.alloc(kBytes);
    ASSERT_EQ(c0.map(0, m0, kBytes, 0), 0);
    ASSERT_NO_FATAL_FAILURE(map_ring(1, 2, false));
    ASSERT_EQ(c0.set(KS_STARTBUF, 2), 0);
    std::atomic<bool> never{false};
    play(0, never);
    ASSERT_EQ(bufdone(0), 1u);
    const unsigned loads1 = engine(1).snapshot().loads;
    EXPECT_EQ(c1.set(KS_STARTBUF, 2), 0);
    drain();
    EXPECT_EQ(engine(1).snapshot().loads, loads1)
        << "channel 1 ran while channel 0 holds the board";

    EXPECT_EQ(c0.set(KS_STOPBUF, 1), 0);
    drain();
    EXPECT_EQ(wait_while_playing(1, 2), 0);
    EXPECT_EQ(bufdone(1), 2u);
    expect_board_bytes(1, false, 2, 0, 0);
    EXPECT_EQ(c1.set(KS_CLEAR_DMAID), 0);
    EXPECT_EQ(c0.set(KS_CLEAR_DMAID), 0);
    EXPECT_TRUE(stop());
}

// KS_DOTIMEOUT counts done only the buffer the engine held: a ring or a
// free run whose next buffer is not mapped has nothing of the board to
// count, and with nothing queued at all the count goes up all the same.
// The handling stops the ring either way; a resume after mapping runs
// what is left.
TEST_F(RingLifecycle, ATimeOutCountsOnlyABufferTheEngineHeld)
{
    struct Row {
        const char *name;
        uint32_t start; // KS_STARTBUF (0: a free run), or none
        bool started;
        bool mapped;    // slot 0 mapped before the start
        uint32_t done;  // KG_BUFDONE after the time-out
    } const rows[] = {
        {"idle, nothing queued", 0, false, true, 1},
        {"a ring, the engine holds buffer 0", 2, true, true, 1},
        {"a ring, buffer 0 not mapped", 2, true, false, 0},
        {"a free run, the engine holds buffer 0", 0, true, true, 1},
        {"a free run, buffer 0 not mapped", 0, true, false, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        boot_any(kRukId);
        Channel c(p, d);
        ASSERT_EQ(c.get(KS_DRV_BUFFER, 0), 2u);
        ASSERT_EQ(c.set(KS_NUMBUFS, 2), 0);
        uint8_t *m0 = c.alloc(kBytes);
        if (r.mapped) {
            ASSERT_EQ(c.map(0, m0, kBytes, 0), 0);
        }
        if (r.started) {
            ASSERT_EQ(c.set(KS_STARTBUF, r.start), 0);
        }
        drain();
        if (r.started && r.mapped) {
            EXPECT_EQ(engine(0).step(1000), 1000u);
        }
        EXPECT_EQ(c.set(KS_DOTIMEOUT), 0);
        EXPECT_EQ(bufdone(0), r.done);
        const unsigned loads = engine(0).snapshot().loads;
        std::atomic<bool> never{false};
        play(0, never);
        EXPECT_EQ(engine(0).snapshot().loads, loads) << "the time-out's stop was not kept";
        EXPECT_EQ(bufdone(0), r.done);
        EXPECT_EQ(c.set(KS_CLEAR_DMAID), 0);
        EXPECT_TRUE(stop());
    }
}
