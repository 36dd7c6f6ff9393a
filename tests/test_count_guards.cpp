// What keeps a buffer's end counted where it belongs: on brel board id 0,
// an output's count held by its own channel and a buffer next to an
// output begun from idle; everywhere, the done count a program reads
// taken where the interrupt counts it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board/remote_regs.h"
#include "brel_fixture.h"

using namespace brel_tests;

namespace {

constexpr uint8_t kCountMaskBit = 0x40; // in the interrupt mask
constexpr uint32_t kNxtCnt = 0x1C;      // channel 0's KIV_SG_NXT_CNT

class BrelCounts : public BrelBoardTest {};

} // namespace

// Two programs write on the two channels of board id 0, which has one count:
// the second write is refused with -16 while the first runs. The first,
// ended early by a signal, gives its count back (off the board, out of
// the mask, held by nobody); the engine holds nothing of it, and nothing of
// it is left queued over the returned call's memory. The other channel's write then runs alone and ends by its own
// count with every byte out; that count never ends the first output.
// Either channel writes first.
TEST_F(BrelCounts, AnOutputEndedEarlyLeavesTheCountToTheOtherChannel)
{
    for (int first : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "channel " << first << " writes first");
        boot_board(kBrelId);
        const int second = 1 - first;
        Writer w[2]; // by channel
        const size_t sizes[2] = {4104, 3000};
        Writer &early = w[first];
        ASSERT_NO_FATAL_FAILURE(start_write(early, first, sizes[first], first + 1, 700));

        Writer &other = w[second];
        other.dev = dev(second);
        other.start(sizes[second], second + 1);
        other.end();
        EXPECT_EQ(other.result, -16) << "a second transfer on the board's one count";
        EXPECT_EQ(other.dev->m_DmaIntHeld, 0u);

        tb::os::send_signal(early.proc.pid());
        early.end();
        drain();
        EXPECT_EQ(early.result, -4);
        EXPECT_EQ(early.dev->m_DmaIntHeld, 0u);
        EXPECT_FALSE(count_armed()) << "the early end left its count armed";
        EXPECT_EQ(kiv_get_interrupt_mask(d) & kCountMaskBit, 0u);
        const kiv_u32 loaded = early.dev->m_Loaded;
        EXPECT_EQ(loaded, early.dev->m_Done) << "the ended output counted as loaded";
        EXPECT_EQ(early.dev->m_Todo, early.dev->m_Done) << "the ended output left queued";

        other.finished = false;
        other.start(sizes[second], second + 1);
        ASSERT_TRUE(tb::os::wait_for_sleepers(other.dev->os.wait, 1));
        drain();
        ASSERT_TRUE(count_armed()) << "armed by the second output's setup";
        expect_write_ends_whole(other, second);
        EXPECT_EQ(early.dev->m_Done, 0u) << "the ended output was counted done by the count";
        EXPECT_EQ(early.dev->m_Loaded, loaded);
        EXPECT_EQ(ringtest::Channel(early.proc, early.dev).get(KG_BUFDONE), 0u);
        EXPECT_FALSE(count_armed()) << "disarmed by its count";
        EXPECT_EQ(kiv_get_interrupt_mask(d) & kCountMaskBit, 0u);
        EXPECT_EQ(dev(0)->m_DmaIntHeld, 0u);
        EXPECT_EQ(dev(1)->m_DmaIntHeld, 0u);
        stop();
    }
}

// The program's count (event 6, KS_BREL_COMMAND) outlives channel 0's
// output ended early by a signal, and then fires with no output running:
// it ends nothing. The ended output is neither loaded nor queued, and no
// end is latched for it; the channel's next
// write goes out whole and ends by its own count.
TEST_F(BrelCounts, AProgramsCountAfterAnOutputEndedEarlyEndsNothing)
{
    for (bool event : {true, false}) {
        SCOPED_TRACE(event ? "event 6" : "KS_BREL_COMMAND");
        boot_board(kBrelId);
        if (event) {
            add_event(6);
        } else {
            ASSERT_EQ(code(KS_BREL_COMMAND_ENC, u16(0xC000), 2).result, 0);
        }
        Kiv_Dev *c = dev(0);
        Writer w;
        ASSERT_NO_FATAL_FAILURE(start_write(w, 0, 4104, 1, 700));
        tb::os::send_signal(w.proc.pid());
        w.end();
        drain();
        ASSERT_EQ(w.result, -4);
        ASSERT_TRUE(count_armed()) << "the program's count";
        const kiv_u32 loaded = c->m_Loaded;
        const kiv_u32 done = c->m_Done;
        ASSERT_EQ(loaded, done) << "the ended output counted as loaded";

        ASSERT_TRUE(cb->raise_count());
        EXPECT_EQ(board(0).interrupt(), 1);
        drain();
        EXPECT_EQ(c->m_Done, done) << "the ended output was counted done by the count";
        EXPECT_EQ(ringtest::Channel(w.proc, c).get(KG_BUFDONE), done);
        EXPECT_EQ(c->m_Loaded, loaded);
        EXPECT_EQ(c->m_hadcnt, 0u) << "an end latched for no transfer";
        EXPECT_FALSE(count_armed()) << "disarmed by its count";

        // The same program writes again.
        engine(0).clear_output();
        w.finished = false;
        w.start(3000, 2);
        expect_write_ends_whole(w, 0);
        EXPECT_EQ(c->m_DmaIntHeld, 0u);
        stop();
    }
}

// Board id 0: an input buffer queued behind a running output is not
// handed to the engine behind it. It begins once the output is counted
// done, with its own transfer count: while the output runs, every load
// the engine is given is one of the output's pages. The output's bytes go
// out, the input's arrive, each buffer counted done once. So whoever armed
// the count: the output's setup, or the program (event 6, KS_BREL_COMMAND)
// before the ring starts, when the output's setup holds nothing.
TEST_F(BrelCounts, AnInputQueuedBehindAnOutputBeginsFromIdle)
{
    constexpr uint32_t kOut = 4104; // two pages
    constexpr uint32_t kIn = 4096;
    enum class Armer { output, event6, command };
    for (Armer armer : {Armer::output, Armer::event6, Armer::command}) {
        SCOPED_TRACE(armer == Armer::output ? "the output's count"
                     : armer == Armer::event6 ? "event 6" : "KS_BREL_COMMAND");
        boot_board(kBrelId);
        if (armer == Armer::event6) {
            add_event(6);
        } else if (armer == Armer::command) {
            ASSERT_EQ(code(KS_BREL_COMMAND_ENC, u16(0xC000), 2).result, 0);
        }
        ASSERT_EQ(count_armed(), armer != Armer::output);
        Process proc;
        ringtest::Channel c(proc, d);
        proc.run([&] { ASSERT_EQ(kiv_set_kernel_buffers(d, 0), 2); });
        ASSERT_EQ(c.set(KS_NUMBUFS, 2), 0);
        const auto out = data_of(kOut, 7);
        uint8_t *obuf = c.alloc(kOut);
        proc.write(obuf, out.data(), out.size());
        uint8_t *ibuf = c.alloc(kIn);
        ASSERT_EQ(c.map(0, obuf, kOut, 1), 0);
        ASSERT_EQ(c.map(1, ibuf, kIn, 0), 0);
        engine(0).clear_output();
        engine(0).reset_stream();

        // Every load command the engine was given, in order: an output page
        // carries the write bit.
        auto loads = [&] {
            std::vector<uint32_t> v;
            for (uint32_t w : tb::board::writes_to(board(0).index(), 0, kNxtCnt))
                if (w & sim::kLoad)
                    v.push_back(w);
            return v;
        };
        auto input_loads = [&] {
            size_t n = 0;
            for (uint32_t w : loads())
                n += (w & sim::kWrite) == 0;
            return n;
        };
        tb::board::clear_accesses();
        ASSERT_EQ(c.set(KS_STARTBUF, 2), 0);
        EXPECT_EQ(d->m_Loaded, 1u) << "the input was loaded at the start, behind the output";

        // KS_WAITBUF for both buffers, as the program's own thread makes it.
        const auto arg = ringtest::le32(2);
        void *in = proc.put(arg.data(), arg.size());
        const auto rec =
            tb::harness::record64(0, KS_WAITBUF, 4, 0, 0, reinterpret_cast<uintptr_t>(in), 0);
        void *req = proc.put(rec.data(), rec.size());
        std::atomic<bool> finished{false};
        long r = -1;
        proc.start([&] {
            // A wake-up for any buffer ends the wait: wait again until both are done.
            r = 0;
            for (int i = 0; i < 8 && r == 0 && kiv::load_relaxed(d->m_Done) < 2; ++i)
                r = kiv_private_ioctl(d, tb::harness::kIoctlCmd, req, 0);
            finished = true;
        });
        size_t loads_at_count = 0;
        bool behind = false;
        const int counts = drive(proc, 0, finished, [&](bool counting) {
            if (d->m_Done == 0 && !behind && input_loads() > 0) {
                behind = true;
                ADD_FAILURE() << "the input was handed to the engine behind the running output";
            }
            if (counting && loads_at_count == 0)
                loads_at_count = loads().size();
        });
        proc.join();
        EXPECT_EQ(r, 0);
        EXPECT_EQ(counts, 1) << "the output ends by its count, the input by its end";
        EXPECT_EQ(d->m_Done, 2u);
        EXPECT_EQ(c.get(KG_BUFDONE), 2u);

        // The board saw the output's pages, the count, then the input's.
        std::vector<bool> output_pages;
        for (uint32_t w : loads())
            output_pages.push_back((w & sim::kWrite) != 0);
        std::vector<bool> want(output_pages.size(), false);
        std::fill_n(want.begin(), std::min(loads_at_count, want.size()), true);
        EXPECT_EQ(output_pages, want) << "loads, true for an output page";
        EXPECT_GT(output_pages.size(), loads_at_count) << "the input was never loaded";
        EXPECT_EQ(tb::board::writes_to(board(0).index(), 0, kXfer),
                  (std::vector<uint32_t>{kOut, kIn}))
            << "each buffer begins with its own transfer count";

        EXPECT_EQ(engine(0).output_bytes(), out);
        const auto got = proc.read(ibuf, kIn);
        EXPECT_EQ(sim::pattern_mismatch(got.data(), got.size(), 0, 0, 0), -1);
        EXPECT_EQ(d->m_DmaIntHeld, 0u);
        stop();
    }
}

// ---- the done count a program reads ----------------------------------------------

namespace {

constexpr int kOneChannel = 0xA5;
constexpr uint32_t kStatus = 0xC8;

// Stops the board's interrupt inside its critical section: when the
// entry switches the DMA interrupt off (the first thing it does in the
// section, before any buffer is counted), the interrupt thread waits
// there until the test lets it go on.
class SectionGate {
public:
    void arm()
    {
        std::lock_guard<std::mutex> g(m_);
        armed_ = true;
    }
    // From the interrupt-configuration listener: board and model locks held.
    void at_intcfg(uint8_t cfg)
    {
        if (cfg & 0x80)
            return;
        std::string section;
        for (const std::string &l : tb::os::held_locks())
            if (l.find("critical section") != std::string::npos)
                section = l;
        std::unique_lock<std::mutex> lk(m_);
        if (!armed_ || section.empty())
            return;
        armed_ = false;
        held_ = section;
        cv_.notify_all();
        cv_.wait(lk, [this] { return open_; });
    }
    // Waits (bounded, real time) until the interrupt stands in the gate;
    // gives the section it holds there, empty when it never came.
    std::string wait_paused()
    {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait_for(lk, std::chrono::seconds(10), [this] { return !held_.empty(); });
        return held_;
    }
    void open()
    {
        std::lock_guard<std::mutex> g(m_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool armed_ = false;
    bool open_ = false;
    std::string held_;
};

// A one-channel board wired by hand, so that the test owns the listener of
// the interrupt-configuration byte: remote registers, the engine, and
// KIV_STATUS showing the engine's cause. Nothing drives the line; the test
// delivers the interrupt itself.
class DoneCount : public tb::harness::CoreTest {
protected:
    Kiv_Dev *d = nullptr;
    std::shared_ptr<sim::BoardDma> dma;
    SectionGate gate;
    std::thread irq;
    int irq_result = -1;

    void boot()
    {
        tb::harness::StartOptions o;
        tb::board::Profile prof;
        prof.install.push_back([this](tb::board::Board &b) {
            auto rr = tb::board::RemoteRegs::install(b);
            dma = sim::install(b, 1);
            std::weak_ptr<sim::BoardDma> w = dma;
            rr->set_done_source([w] {
                auto m = w.lock();
                return m && m->fpga_done();
            });
            b.on(0, kStatus, 4, [w](tb::board::Context &c, uint32_t off, int width) {
                auto m = w.lock();
                return c.load(off, width) | (m ? m->status_bits() : 0);
            });
            rr->set_intcfg_listener([this](uint8_t cfg) { gate.at_intcfg(cfg); });
        });
        o.profiles.push_back(prof);
        ASSERT_EQ(start({kOneChannel}, o), 0);
        d = dev(0);
    }
    void TearDown() override
    {
        gate.open();
        if (irq.joinable())
            irq.join();
        CoreTest::TearDown();
    }
};

} // namespace

// KG_BUFDONE reads the done count where the interrupt counts it: asked
// while the interrupt that ends a buffer holds the board critical
// section, it answers only once the section is left, and then with the
// buffer counted. Read outside the section it would answer at once with
// the count from before the interrupt, while the buffer's end is being
// served.
TEST_F(DoneCount, BufdoneWaitsForTheInterruptsSection)
{
    boot();
    Process p;
    ringtest::Channel c(p, d);
    p.run([&] { ASSERT_EQ(kiv_private_open(d), 0); });
    (void)c.get(KS_DRV_BUFFER, 0);
    ASSERT_EQ(c.get(KS_DRV_BUFFER, 0xFFFFFFFF), 0u) << "buffers over the program's memory";
    ASSERT_EQ(c.set(KS_NUMBUFS, 1), 0);
    uint8_t *buf = c.alloc(4096);
    ASSERT_EQ(c.map(0, buf, 4096), 0);
    d->m_FirstFlush = d->m_DoFlush = 0;
    ASSERT_EQ(c.set(KS_STARTBUF, 1), 0);
    sim::Engine &e = *dma->engine(0);
    e.run_until_idle();
    ASSERT_TRUE(dma->pending()) << "the buffer's end waits for the interrupt";
    ASSERT_EQ(c.get(KG_BUFDONE), 0u);

    gate.arm();
    irq = std::thread([this] { irq_result = board(0).interrupt(); });
    const std::string section = gate.wait_paused();
    ASSERT_NE(section.find("tag " + std::to_string(kiv::tag::kInterrupt)), std::string::npos)
        << "the interrupt did not stop in its section: '" << section << "'";

    // The owner's other thread asks meanwhile.
    tb::harness::Request r;
    r.code = KG_BUFDONE;
    r.in = ringtest::le32(0);
    r.out_size = 4;
    const tb::harness::Laid l = tb::harness::lay_out(p, r);
    ASSERT_TRUE(l.ok);
    std::atomic<bool> answered{false};
    int result = -1;
    p.start([&] {
        result = kiv_private_ioctl(d, l.cmd, l.record, 0);
        answered = true;
    });
    std::string why;
    EXPECT_TRUE(tb::sched::settle(10000, &why)) << why;
    EXPECT_FALSE(answered) << "KG_BUFDONE answered while the interrupt held the section";

    gate.open();
    irq.join();
    p.join();
    EXPECT_EQ(irq_result, 1);
    EXPECT_EQ(d->m_Done, 1u);
    const tb::harness::Reply reply = tb::harness::collect(p, l, false, result);
    EXPECT_EQ(reply.result, 0);
    EXPECT_EQ(reply.as<uint32_t>(), 1u) << "not the count as of the section's end";
    EXPECT_EQ(c.get(KG_BUFDONE), 1u);
}
