// Every cause of every family raised at every register access of one
// interrupt and of one ring start, on a board with one channel acquiring
// and on one with several; a cause of one channel in the interrupt that
// serves another channel's engine. Each run starts the core afresh, puts
// the cause at one access (board::raise_at), lets the ring run to its end
// and checks that the cause had its one effect: its event counted once,
// its byte received once, every buffer of every channel ended once with
// every byte right.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/kiv_internal.h"
#include "board/camera.h"
#include "board/cause_at.h"
#include "board/family_blocks.h"
#include "board/sg_engine.h"
#include "family/fyn.h"
#include "family/kiv_family.h"
#include "harness/harness.h"
#include "harness/sweep.h"
#include "os/tb_os.h"
#include "ring_user.h"

using ringtest::Channel;
using ringtest::le32;
using tb::board::Cause;
using tb::harness::CoreTest;
using tb::harness::Process;
namespace sim = tb::board::sg;

namespace {

constexpr uint32_t kBuf = 4096;
constexpr uint32_t kRing = 2;

enum class Window { interrupt, ring_start };

struct Case {
    std::string name;
    int id;                  // board id
    std::vector<int> chans;  // channels acquiring
    int served;              // the channel whose engine ends a buffer in the
                             // interrupt, or whose ring starts in the window
    Cause cause;
    int cause_ch;            // the cause's channel (ruk: the input number)
    Window window;
};

bool is_fyn(int id) { return kiv::board_family(static_cast<kiv_u32>(id)) == kiv::family::kFyn; }

// The event a cause raises; -1 when it raises none.
int event_of(Cause c, int ch)
{
    switch (c) {
    case Cause::camera_acquire: return kiv::fyn::kEventAcquire;
    case Cause::camera_strobe: return kiv::fyn::kEventStrobe;
    case Cause::camera_frame_valid: return kiv::fyn::kEventFval;
    case Cause::ruk_input: return kiv::fam::event::kRukInput1 + ch - 1;
    case Cause::ruk_temperature: return kiv::fam::event::kTemperature;
    case Cause::zent_attention: return kiv::fam::event::kZentAttention;
    case Cause::brel_attention: return kiv::fam::event::kBrelAttention;
    case Cause::brel_count: return kiv::fam::event::kBrelCount;
    default: return -1;
    }
}

class CauseSweep : public CoreTest {
protected:
    std::unique_ptr<Process> proc;
    std::vector<std::unique_ptr<Channel>> ch; // by channel number
    std::vector<uint8_t *> user;              // each channel's ring

    void boot(int id)
    {
        if (started()) {
            ASSERT_TRUE(stop());
        }
        ch.clear();
        user.clear();
        proc = std::make_unique<Process>();
        tb::harness::StartOptions o;
        o.profiles.push_back(is_fyn(id) ? tb::board::camera::camera_board_profile()
                                        : tb::board::family_board_profile());
        ASSERT_EQ(start({id}, o), 0);
        // The test delivers between its own steps, holding nothing: the
        // handler runs on its thread.
        tb::board::set_inline_interrupts(true);
        for (int m = 0; m < minors(); ++m) {
            dev(m)->m_FirstFlush = 0;
            ch.push_back(std::make_unique<Channel>(*proc, dev(m)));
            user.push_back(nullptr);
        }
    }

    Channel &c(int i) { return *ch.at(static_cast<size_t>(i)); }

    void open_ring(int i)
    {
        Kiv_Dev *d = dev(i);
        proc->run([&] { ASSERT_EQ(kiv_private_open(d), 0); });
        c(i).get(KS_DRV_BUFFER, 0); // buffers in the program's memory
        if (c(i).get(KG_MAX_BUFFERS) < kRing) {
            ASSERT_EQ(c(i).set(KS_MAX_BUFFERS, kRing), 0);
        }
        ASSERT_EQ(c(i).set(KS_NUMBUFS, kRing), 0);
        ASSERT_EQ(c(i).set(KS_RTIMEOUT, 0), 0);
        user[static_cast<size_t>(i)] = c(i).alloc(size_t{kRing} * kBuf);
        for (uint32_t k = 0; k < kRing; ++k)
            ASSERT_EQ(c(i).map(k, user[static_cast<size_t>(i)] + size_t{k} * kBuf, kBuf), 0);
    }

    uint32_t done(int i) { return ringtest::word(c(i).call(KG_BUFDONE, {}, 4).out, 0); }
    uint32_t done_now(int i) { return kiv::load_relaxed(dev(i)->m_Done); }

    // Lets every acquiring channel's engine end its buffers until each
    // ring has ended kRing, serving every interrupt; bounded.
    void finish(const std::vector<int> &chans)
    {
        for (int round = 0; round < 4 * static_cast<int>(kRing) + 4; ++round) {
            bool all = true;
            for (int i : chans)
                all = all && done_now(i) >= kRing;
            if (all)
                return;
            for (int i : chans)
                if (done_now(i) < kRing)
                    tb::board::raise_now(board(0), Cause::engine_done, i);
            deliver_while_up();
        }
    }

    void check_ring(int i)
    {
        SCOPED_TRACE(testing::Message() << "channel " << i);
        EXPECT_EQ(done(i), kRing) << "each buffer ended once";
        EXPECT_EQ(dev(i)->m_Done, kRing);
        for (uint32_t k = 0; k < kRing; ++k) {
            const auto got =
                proc->read(user[static_cast<size_t>(i)] + size_t{k} * kBuf, kBuf);
            EXPECT_EQ(sim::pattern_mismatch(got.data(), got.size(), i, k, 0), -1)
                << "buffer " << k;
        }
    }

    // One run: the cause at access n of the case's window. The whole run
    // acts as the process, so its requests take no thread each.
    uint64_t run_once(const Case &k, uint64_t n)
    {
        boot(k.id);
        if (HasFatalFailure())
            return 0;
        uint64_t window = 0;
        proc->run([&] { window = run_body(k, n); });
        return window;
    }

    uint64_t run_body(const Case &k, uint64_t n)
    {
        auto &b = board(0);
        for (int i : k.chans)
            open_ring(i);
        const int ev = event_of(k.cause, k.cause_ch);
        // Events are the board's; a camera's are set up through its channel.
        const int reg_ch = is_fyn(k.id) ? k.cause_ch : 0;
        if (ev >= 0) {
            if (reg_ch != 0 || std::find(k.chans.begin(), k.chans.end(), 0) == k.chans.end()) {
                Kiv_Dev *d = dev(reg_ch);
                proc->run([&] { ASSERT_EQ(kiv_private_open(d), 0); });
            }
            EXPECT_EQ(c(reg_ch).set(KS_ADD_EVENT_FUNC, static_cast<uint32_t>(ev)), 0);
        }
        if (k.cause == Cause::camera_serial) {
            if (std::find(k.chans.begin(), k.chans.end(), k.cause_ch) == k.chans.end()) {
                Kiv_Dev *d = dev(k.cause_ch);
                proc->run([&] { ASSERT_EQ(kiv_private_open(d), 0); });
            }
            // A write sets the receive enable with the others.
            ser_buf sb{};
            sb.size = 1;
            sb.buf[0] = '?';
            std::vector<uint8_t> in(sizeof sb);
            std::memcpy(in.data(), &sb, sizeof sb);
            EXPECT_EQ(c(k.cause_ch).call(KS_SERIAL, in, sizeof sb).result, 0);
        }
        for (int i : k.chans) {
            if (k.window == Window::interrupt || i != k.served) {
                EXPECT_EQ(c(i).set(KS_STARTBUF, kRing), 0);
            }
        }
        deliver_while_up();
        if (HasFailure())
            return 0;

        uint64_t before = tb::board::access_count(b);
        if (k.window == Window::interrupt) {
            EXPECT_TRUE(tb::board::raise_now(b, Cause::engine_done, k.served));
            EXPECT_TRUE(b.line());
            before = tb::board::access_count(b);
            tb::board::raise_at(b, k.cause, k.cause_ch, n);
            EXPECT_EQ(b.interrupt(), 1);
        } else {
            tb::board::raise_at(b, k.cause, k.cause_ch, n);
            EXPECT_EQ(c(k.served).set(KS_STARTBUF, kRing), 0);
        }
        const uint64_t window = tb::board::access_count(b) - before;
        tb::board::raise_armed_now(b);
        const auto raised = tb::board::take_raised(b);
        if (raised.size() != 1) {
            ADD_FAILURE() << raised.size() << " causes raised";
            return window;
        }
        SCOPED_TRACE(tb::board::describe(raised[0]));
        const bool level = k.cause == Cause::ruk_temperature;
        if (level) {
            // The alarm is raised again at every device interrupt while it
            // lasts: a few, then it ends.
            for (int i = 0; i < 3 && b.line(); ++i)
                EXPECT_EQ(b.interrupt(), 1);
            tb::board::fam::RukInterface::of(b)->set_temperature_alarm(false);
        }
        deliver_while_up();
        finish(k.chans);

        if (ev >= 0) {
            EXPECT_TRUE(raised[0].latched) << "its enable was off when it came";
            const kiv_u32 got = dev(0)->m_chan0_p->m_EventCounters[ev];
            if (level) {
                EXPECT_GE(got, 1u) << "event " << ev;
            } else {
                EXPECT_EQ(got, 1u) << "event " << ev << " counted once";
            }
        }
        if (k.cause == Cause::camera_serial) {
            ser_buf rd{};
            rd.size = 16;
            std::vector<uint8_t> in(sizeof rd);
            std::memcpy(in.data(), &rd, sizeof rd);
            const auto got = c(k.cause_ch).call(KG_SERIAL, in, sizeof rd);
            EXPECT_EQ(got.bytes_returned, 1u) << "the byte received once";
            if (got.bytes_returned >= 1) {
                EXPECT_EQ(got.out[0], tb::board::kSerialByte);
            }
        }
        for (int i : k.chans)
            check_ring(i);
        return window;
    }

    void sweep(const Case &k)
    {
        tb::harness::sweep(k.name, [&](uint64_t n) { return run_once(k, n); });
    }

    void open_file(int i)
    {
        Kiv_Dev *d = dev(i);
        proc->run([&] { ASSERT_EQ(kiv_private_open(d), 0); });
    }

    // Waits (bounded: a hang guard, not a measure) for a call started on
    // the process to return; a call nothing wakes is released by a signal
    // and reported.
    bool returned(std::future<void> &f, const char *what)
    {
        if (f.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
            proc->join();
            return true;
        }
        ADD_FAILURE() << what << ": nothing woke it";
        tb::os::send_signal(proc->pid());
        proc->join();
        tb::os::clear_signal(proc->pid());
        return false;
    }
};

// The cases of one board: every cause its models raise, in an interrupt
// that serves channel `served` and in the start of `served`'s ring.
std::vector<Case> cases_of(const std::string &tag, int id, std::vector<int> chans, int served,
                           std::vector<std::pair<Cause, int>> causes, Window w)
{
    std::vector<Case> v;
    for (auto [c, cch] : causes)
            v.push_back({tag + "." + tb::board::cause_name(c) + "." + std::to_string(cch) +
                             (w == Window::interrupt ? ".interrupt" : ".ring_start"),
                         id, chans, served, c, cch, w});
    return v;
}

std::vector<std::pair<Cause, int>> engine_causes(int channel)
{
    return {{Cause::engine_done, channel}, {Cause::engine_ready, channel},
            {Cause::engine_abort, channel}};
}

std::vector<std::pair<Cause, int>> plus(std::vector<std::pair<Cause, int>> a,
                                        const std::vector<std::pair<Cause, int>> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::pair<Cause, int>> camera_causes(int cam)
{
    return {{Cause::camera_acquire, cam},
            {Cause::camera_frame_valid, cam},
            {Cause::camera_strobe, cam},
            {Cause::camera_serial, cam}};
}

const std::vector<std::pair<Cause, int>> kRukCauses = {
    {Cause::ruk_input, 1}, {Cause::ruk_input, 4}, {Cause::ruk_temperature, 0}};

constexpr int kFyn1 = 0x16;    // one camera, one channel
constexpr int kFyn2 = 0x9B;    // two cameras
constexpr int kRuk1 = 0xA5;    // one channel
constexpr int kRuk4 = 0x11;    // four channels
constexpr int kZent = 0x01;    // two channels
constexpr int kBrel = 0x00;    // two channels

} // namespace

// One channel acquiring: every cause of the board in the interrupt that
// ends its buffer (Interrupt) and in its ring start (RingStart). Then
// every channel acquiring; the interrupt serves the last channel while the
// cause belongs to the first (a camera's, an engine's) or to the board.
#define KIV_CAUSE_SWEEP(test, tag, id, chans, served, causes)                                 \
    TEST_F(CauseSweep, test##Interrupt)                                                    \
    {                                                                                      \
        for (const Case &k : cases_of(tag, id, chans, served, causes, Window::interrupt))  \
            sweep(k);                                                                      \
    }                                                                                      \
    TEST_F(CauseSweep, test##RingStart)                                                    \
    {                                                                                      \
        for (const Case &k : cases_of(tag, id, chans, served, causes, Window::ring_start)) \
            sweep(k);                                                                      \
    }

KIV_CAUSE_SWEEP(FynOneChannel, "fyn1", kFyn1, {0}, 0, plus(camera_causes(0), engine_causes(0)))
KIV_CAUSE_SWEEP(RukOneChannel, "ruk1", kRuk1, {0}, 0, plus(kRukCauses, engine_causes(0)))
KIV_CAUSE_SWEEP(ZentOneChannel, "zent1", kZent, {0}, 0,
                plus({{Cause::zent_attention, 0}}, engine_causes(0)))
KIV_CAUSE_SWEEP(BrelOneChannel, "brel1", kBrel, {0}, 0,
                plus({{Cause::brel_attention, 0}}, engine_causes(0)))
KIV_CAUSE_SWEEP(FynTwoCameras, "fyn2", kFyn2, (std::vector<int>{0, 1}), 1,
                plus(camera_causes(0), engine_causes(0)))
KIV_CAUSE_SWEEP(RukFourChannels, "ruk4", kRuk4, (std::vector<int>{0, 3}), 3,
                plus(kRukCauses, engine_causes(0)))
KIV_CAUSE_SWEEP(ZentTwoChannels, "zent2", kZent, (std::vector<int>{0, 1}), 1,
                plus({{Cause::zent_attention, 0}}, engine_causes(0)))
// brel runs one transfer at a time on its one count and command word (a
// start on the other channel is refused): its second channel acquires alone.
KIV_CAUSE_SWEEP(BrelTwoChannels, "brel2", kBrel, (std::vector<int>{1}), 1,
                plus({{Cause::brel_attention, 0}}, engine_causes(1)))

// ---- causes at the points of the faults of this class ------------------------------

// Two cameras: camera 0's frame valid ends its buffer (frame-valid done),
// raised at every access of the interrupt that serves camera 1's engine.
// Both buffers end, each with its own data.
TEST_F(CauseSweep, FrameValidDoneBesideAnotherCamerasEngine)
{
    const std::string name = "fyn2.frame_valid_done.0.beside_engine.1";
    constexpr uint32_t kFrame = 1024; // camera 0's frame, short of its buffer
    tb::harness::sweep(name, [&](uint64_t n) -> uint64_t {
        boot(kFyn2);
        uint64_t window = 0;
        proc->run([&] {
            for (int i : {0, 1})
                open_ring(i);
            EXPECT_EQ(c(0).call(KS_FVAL_DONE, {1}, 1).result, 0);
            // Reported as the trigger event, as frame-valid done sets it up.
            EXPECT_EQ(c(0).set(KS_ADD_EVENT_FUNC, kiv::fyn::kEventTrigInt), 0);
            for (int i : {0, 1})
                EXPECT_EQ(c(i).set(KS_STARTBUF, kRing), 0);
            deliver_while_up();
            auto &b = board(0);
            EXPECT_EQ(engine(0, 0).step(kFrame), kFrame);
            EXPECT_TRUE(tb::board::raise_now(b, Cause::engine_done, 1));
            const uint64_t before = tb::board::access_count(b);
            tb::board::raise_at(b, Cause::camera_frame_valid, 0, n);
            EXPECT_EQ(b.interrupt(), 1);
            window = tb::board::access_count(b) - before;
            tb::board::raise_armed_now(b);
            deliver_while_up();
            EXPECT_EQ(done_now(0), 1u) << "camera 0's frame ended its buffer";
            EXPECT_EQ(done_now(1), 1u) << "camera 1's buffer ended once";
            const auto got0 = proc->read(user[0], kBuf);
            EXPECT_EQ(sim::pattern_mismatch(got0.data(), kFrame, 0, 0, 0), -1);
            const auto got1 = proc->read(user[1], kBuf);
            EXPECT_EQ(sim::pattern_mismatch(got1.data(), kBuf, 1, 0, 0), -1);
        });
        return window;
    });
}

// brel: each write is ended by its own count. The engine moves the second
// write's bytes at every access of that write's start; the count comes
// once they are out, and must find its enable armed.
TEST_F(CauseSweep, BrelCountEndsEveryWrite)
{
    const std::string name = "brel.count.second_write";
    constexpr size_t kBytes = 1000;
    tb::harness::sweep(name, [&](uint64_t n) -> uint64_t {
        boot(kBrel);
        auto &b = board(0);
        Kiv_Dev *d = dev(0);
        open_file(0);
        EXPECT_EQ(c(0).set(KS_ADD_EVENT_FUNC, kiv::fam::event::kBrelCount), 0);
        auto *buf = static_cast<uint8_t *>(proc->alloc(2 * kBytes));
        std::vector<uint8_t> data(2 * kBytes);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(i * 7 + 3);
        proc->write(buf, data.data(), data.size());
        uint64_t window = 0;
        for (int w = 0; w < 2; ++w) {
            SCOPED_TRACE(testing::Message() << "write " << w);
            engine(0, 0).clear_output();
            long r = 0;
            std::promise<void> ended;
            std::future<void> f = ended.get_future();
            const uint64_t before = tb::board::access_count(b);
            if (w == 1)
                tb::board::raise_at(b, Cause::engine_done, 0, n);
            proc->start([&] {
                r = kiv_private_write(d, buf + w * kBytes, kBytes, nullptr);
                ended.set_value();
            });
            EXPECT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1));
            window = tb::board::access_count(b) - before;
            tb::board::raise_armed_now(b);
            engine(0, 0).run_until_idle();
            EXPECT_TRUE(tb::board::raise_now(b, Cause::brel_count, 0)) << "count disarmed";
            deliver_while_up();
            if (!returned(f, "the write"))
                return window;
            EXPECT_GE(r, (long)kBytes);
            const auto out = engine(0, 0).output_bytes();
            EXPECT_GE(out.size(), kBytes);
            if (out.size() >= kBytes) {
                EXPECT_EQ(std::memcmp(out.data(), data.data() + w * kBytes, kBytes), 0);
            }
        }
        return window;
    });
}

// A process's KS_WAITBUF sleeps on its channel; another thread of the same
// process closes its second file of the channel, or clears the channel's
// DMA. The buffer ends at every access of that call: the waiter is woken
// once, whatever the clear left of the ring.
TEST_F(CauseSweep, WaiterWokenWhenItsChannelIsCleared)
{
    for (bool close : {true, false}) {
        const std::string name =
            close ? "ruk1.waitbuf.close_second_file" : "ruk1.waitbuf.clear_dmaid";
        tb::harness::sweep(name, [&](uint64_t n) -> uint64_t {
            boot(kRuk1);
            auto &b = board(0);
            Kiv_Dev *d = dev(0);
            open_ring(0);
            open_file(0); // the second file
            EXPECT_EQ(c(0).set(KS_STARTBUF, kRing), 0);
            deliver_while_up();
            int waited = 1;
            std::promise<void> ended;
            std::future<void> f = ended.get_future();
            proc->start([&] {
                waited = c(0).call(KS_WAITBUF, le32(1), 4).result;
                ended.set_value();
            });
            EXPECT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1));
            const uint64_t before = tb::board::access_count(b);
            tb::board::raise_at(b, Cause::engine_done, 0, n);
            if (close) {
                proc->run([&] { EXPECT_EQ(kiv_private_release(d), 0); });
            } else {
                EXPECT_EQ(c(0).set(KS_CLEAR_DMAID), 0);
            }
            const uint64_t window = tb::board::access_count(b) - before;
            tb::board::raise_armed_now(b);
            for (int i = 0; i < 8 && b.line(); ++i)
                b.interrupt();
            if (returned(f, "the KS_WAITBUF waiter")) {
                EXPECT_LE(waited, 0);
            }
            return window;
        });
    }
}
