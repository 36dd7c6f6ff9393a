// A camera acquisition as a user program runs it, through control requests
// only: continuous mode on both channels of a two-channel camera board,
// every buffer ended by the camera's frame valid, the frame events awaited
// by a second process, and serial bytes echoed by the simulated cameras.
// Every byte is checked where the program reads it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "board/camera.h"
#include "board/remote_regs.h"
#include "board/sg_engine.h"
#include "harness/harness.h"
#include "os/tb_os.h"
#include "base/kiv_internal.h"
#include "regs/kiv_regs.h"
#include "ring_user.h"

using ringtest::Channel;
using ringtest::le32;
using tb::board::RemoteRegs;
using tb::board::camera::CameraBlock;
using tb::harness::CoreTest;
using tb::harness::Process;
using tb::harness::Reply;
namespace cam = tb::board::camera;
namespace sim = tb::board::sg;

namespace {

constexpr int kTwoCamId = 0x9B;
constexpr int kChannels = 2;
constexpr uint32_t kRing = 4;
constexpr uint32_t kRounds = 2;
constexpr uint32_t kBufBytes = 8192;
// Frame valid reported as the trigger event, as frame-valid done sets it up.
constexpr uint32_t kTrigEvent = 18;
// A plain register of each camera that starts its capture.
constexpr uint8_t kStartReg = 0x20;
constexpr uint8_t kStartVal = 0x5A;
constexpr uint8_t kDataPath = 0x03;
constexpr uint8_t kContCapture = 0x10; // data path bit continuous capture adds
constexpr uint8_t kCmdFrameValid = 0x10;
constexpr uint8_t kCmdEndContinuous = 0x08;

template <class T>
std::vector<uint8_t> bytes_of(const T &v)
{
    std::vector<uint8_t> out(sizeof v);
    std::memcpy(out.data(), &v, sizeof v);
    return out;
}

// Bytes of the frame that ends the k-th buffer of channel ch: always short
// of the buffer, so frame valid is what ends it, and longer than the frame
// the slot held before, so every byte of it is new.
uint32_t frame_bytes(int ch, uint32_t k)
{
    return 512u * (1 + k + 3 * (uint32_t)ch);
}

class CameraAcquisition : public CoreTest {
protected:
    std::shared_ptr<CameraBlock> cam;
    uint8_t *user[kChannels] = {}; // each channel's buffers back to back

    void boot()
    {
        tb::harness::StartOptions o;
        o.profiles.push_back(cam::camera_board_profile());
        ASSERT_EQ(start({kTwoCamId}, o), 0);
        cam = CameraBlock::of(board(0));
        ASSERT_TRUE(cam);
        ASSERT_EQ(cam->blocks(), kChannels);
    }

    RemoteRegs *remote() { return RemoteRegs::of(board(0)); }

    static void open(Channel &c)
    {
        Kiv_Dev *d = c.dev();
        c.process().run([&] { ASSERT_EQ(kiv_private_open(d), 0); });
    }

    static void release(Channel &c)
    {
        Kiv_Dev *d = c.dev();
        c.process().run([&] { EXPECT_EQ(kiv_private_release(d), 0); });
    }

    // User memory ring, the camera's start write, its data path, buffers
    // ended by frame valid, continuous mode.
    void set_up(Channel &c, int ch)
    {
        open(c);
        EXPECT_EQ(c.get(KS_DRV_BUFFER, 0), 2u) << "driver buffers at start";
        if (c.get(KG_MAX_BUFFERS) < kRing) {
            ASSERT_EQ(c.set(KS_MAX_BUFFERS, kRing), 0);
        }
        ASSERT_EQ(c.set(KS_NUMBUFS, kRing), 0);
        EXPECT_EQ(c.set(KS_RTIMEOUT, 0), 0) << "no limit: the test plays the cameras";
        user[ch] = c.alloc(size_t{kRing} * kBufBytes);
        ASSERT_NE(user[ch], nullptr);
        for (uint32_t i = 0; i < kRing; ++i)
            ASSERT_EQ(c.map(i, user[ch] + size_t{i} * kBufBytes, kBufBytes), 0) << i;

        kiv_buf start{};
        start.value = kStartVal;
        start.desc = kiv::reg::remote(kStartReg);
        EXPECT_EQ(c.call(KS_STARTDMA, bytes_of(start), sizeof start).result, 0);
        EXPECT_EQ(c.set(KS_FYNDPATH, kDataPath), 0);
        EXPECT_EQ(c.call(KS_FVAL_DONE, {1}, 1).result, 0);
        const Reply fval = c.call(KG_FVAL_DONE, {0}, 1);
        ASSERT_EQ(fval.result, 0);
        EXPECT_EQ(fval.out, std::vector<uint8_t>{1});
        EXPECT_EQ(c.set(KS_FYNCONT, 1), 0);
        EXPECT_TRUE(remote()->writes_to(cam->number(ch, kStartReg)).empty())
            << "nothing starts before buffers are queued";
    }

    // Every byte of the k-th buffer where the program reads it: the frame,
    // then nothing written past it.
    void check_buffer(Channel &c, int ch, uint32_t k)
    {
        SCOPED_TRACE(testing::Message() << "channel " << ch << " buffer " << k);
        const std::vector<uint8_t> got =
            c.process().read(user[ch] + size_t{k % kRing} * kBufBytes, kBufBytes);
        const uint32_t n = frame_bytes(ch, k);
        EXPECT_EQ(sim::pattern_mismatch(got.data(), n, ch, k, 0), -1);
        EXPECT_EQ(std::count(got.begin() + n, got.end(), 0), (long)(kBufBytes - n))
            << "nothing past the frame";
    }

    void tear_down(Channel &c)
    {
        EXPECT_EQ(c.set(KS_STOPBUF, 1), 0);
        for (uint32_t i = 0; i < kRing; ++i)
            EXPECT_EQ(c.set(KS_FREEBUF, i), 0) << i;
        EXPECT_EQ(c.set(KS_CLEAR_DMAID), 0);
        release(c);
    }
};

TEST_F(CameraAcquisition, ContinuousFramesEventsAndSerialEcho)
{
    boot();
    std::shared_ptr<sim::BoardDma> dma = sim::of(board(0));
    Process a; // acquires and talks to the cameras
    Process b; // waits for the frame events
    // Channel 1 is driven as a 32-bit program.
    Channel ch[kChannels] = {Channel(a, dev(0), false), Channel(a, dev(1), true)};
    Channel waiter(b, dev(1));
    for (int i = 0; i < kChannels; ++i)
        set_up(ch[i], i);

    // The second process registers for the frame events through the other
    // channel: events are the board's.
    open(waiter);
    const Reply add = waiter.call(KS_ADD_EVENT_FUNC, le32(kTrigEvent), 4);
    ASSERT_EQ(add.result, 0);
    EXPECT_EQ(add.as<uint32_t>(), kTrigEvent);

    // The k-th frame of each camera in cams, the second process waiting
    // for their events; every frame ends its channel's buffer.
    auto frames = [&](uint32_t k, const std::vector<int> &cams) {
        SCOPED_TRACE(testing::Message() << "frame " << k << " cameras " << cams.size());
        std::vector<int> waited(cams.size(), -1);
        // One wait per frame, each seen asleep before its frame valid: a
        // woken waiter still counts as a sleeper until it runs, so a wait
        // that spans two raises could take both as one wake-up.
        auto wait_for = [&](int &w) {
            b.start([&] { w = waiter.call(KS_WAIT_EVENT, le32(kTrigEvent), 4).result; });
            ASSERT_TRUE(tb::os::wait_for_sleepers(dev(0)->os.event_wait[kTrigEvent], 1));
        };
        wait_for(waited[0]);
        for (int c : cams) {
            EXPECT_EQ(dma->engine(c)->step(frame_bytes(c, k)), frame_bytes(c, k));
            deliver_while_up();
            EXPECT_EQ(ringtest::word(ch[c].call(KG_BUFDONE, {}, 4).out, 0), k)
                << "the data alone ends nothing";
        }
        for (size_t i = 0; i < cams.size(); ++i) {
            if (i > 0)
                wait_for(waited[i]);
            cam->frame_valid(cams[i]);
            deliver_while_up();
            b.join();
        }
        EXPECT_EQ(waited, std::vector<int>(cams.size(), 0));
        for (int c : cams)
            ASSERT_EQ(ringtest::word(ch[c].call(KG_BUFDONE, {}, 4).out, 0), k + 1) << c;
    };

    // Two runs: continuous mode switched off after each and on again, so the
    // second starts from where the first left the counters.
    for (uint32_t round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(testing::Message() << "run " << round);
        const uint32_t first = round * kRing;
        // Capture starts once per channel: data path, then the start write.
        remote()->clear_log();
        for (int i = 0; i < kChannels; ++i) {
            SCOPED_TRACE(i);
            if (round > 0) {
                ASSERT_EQ(ch[i].set(KS_FYNCONT, 1), 0);
            }
            ASSERT_EQ(ch[i].set(KS_STARTBUF, kRing), 0);
            EXPECT_EQ(ch[i].get(KG_TODO), first + kRing);
            std::vector<uint8_t> regs;
            for (const tb::board::RemoteAccess &w : remote()->log())
                if (w.dir == tb::board::Dir::write && (w.reg == cam->number(i, cam::kDataPath) ||
                                                       w.reg == cam->number(i, kStartReg)))
                    regs.push_back(w.reg);
            EXPECT_EQ(regs, (std::vector<uint8_t>{cam->number(i, cam::kDataPath),
                                                  cam->number(i, kStartReg)}));
            EXPECT_EQ(cam->reg(i, cam::kDataPath), kDataPath | kContCapture);
            EXPECT_EQ(remote()->reg(cam->number(i, kStartReg)), kStartVal);
            EXPECT_EQ(cam->reg(i, cam::kFrameControl) & 0x08, 0x08) << "frame valid armed";
        }
        deliver_while_up();

        // First run: frames alternate between the cameras. Second run: both
        // cameras' data in flight together, then their frames end.
        const std::vector<std::vector<int>> groups =
            round == 0 ? std::vector<std::vector<int>>{{0}, {1}}
                       : std::vector<std::vector<int>>{{0, 1}};
        for (uint32_t k = first; k < first + kRing; ++k)
            for (const std::vector<int> &cams : groups) {
                frames(k, cams);
                ASSERT_FALSE(HasFatalFailure());
            }

        for (int i = 0; i < kChannels; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(remote()->writes_to(cam->number(i, kStartReg)),
                      std::vector<uint8_t>{kStartVal})
                << "one start for the whole run";
            EXPECT_EQ(ch[i].set(KS_WAITBUF, first + kRing), 0);
            EXPECT_EQ(ch[i].get(KG_WAIT_STATUS), 0u);
            for (uint32_t k = first; k < first + kRing; ++k)
                check_buffer(ch[i], i, k);
            EXPECT_EQ(ch[i].set(KS_FYNCONT, 0), 0);
            EXPECT_EQ(ch[i].get(KG_TODO), first + kRing) << "nothing dropped, nothing invented";
        }
    }
    for (int i = 0; i < kChannels; ++i) {
        SCOPED_TRACE(i);
        // Capture ended once per run, when only the last buffer was left.
        const std::vector<uint8_t> cmds = cam->commands(i);
        EXPECT_EQ(std::count(cmds.begin(), cmds.end(), kCmdEndContinuous), (long)kRounds);
        // The switch, each frame, and on channel 0 the event registration.
        EXPECT_EQ(std::count(cmds.begin(), cmds.end(), kCmdFrameValid),
                  1 + (long)(kRounds * kRing) + (i == 0 ? 1 : 0));
    }

    // Serial: each camera echoes what it is sent, one byte per interrupt.
    const std::string text[kChannels] = {"ping\r", "exposure 100\n"};
    for (int i = 0; i < kChannels; ++i) {
        cam->set_echo(i, true);
        ser_buf sb{};
        sb.size = (uint32_t)text[i].size();
        std::memcpy(sb.buf, text[i].data(), text[i].size());
        EXPECT_EQ(ch[i].call(KS_SERIAL, bytes_of(sb), sizeof sb).result, 0);
        EXPECT_TRUE(cam->sent(i).empty()) << "a write only queues";
    }
    deliver_while_up();
    for (int i = 0; i < kChannels; ++i) {
        SCOPED_TRACE(i);
        const std::vector<uint8_t> sent = cam->sent(i);
        EXPECT_EQ(std::string(sent.begin(), sent.end()), text[i]);
        kiv_buf w{};
        w.value = text[i].size();
        w.desc = 1000;
        const Reply held = ch[i].call(KS_SERIALWAIT, bytes_of(w), sizeof w);
        ASSERT_EQ(held.result, 0);
        EXPECT_EQ(held.as<kiv_buf>().value, text[i].size());
        ser_buf rd{};
        rd.size = 100;
        const Reply got = ch[i].call(KG_SERIAL, bytes_of(rd), sizeof rd);
        ASSERT_EQ(got.result, 0);
        ASSERT_EQ(got.bytes_returned, text[i].size());
        EXPECT_EQ(std::string(got.out.begin(), got.out.begin() + got.bytes_returned), text[i]);
        EXPECT_EQ(ch[i].call(KG_SERIAL, bytes_of(rd), sizeof rd).bytes_returned, 0u)
            << "read once";
    }

    EXPECT_EQ(waiter.set(KS_DEL_EVENT_FUNC, kTrigEvent), 0);
    release(waiter);
    for (Channel &c : ch)
        tear_down(c);
    EXPECT_TRUE(stop()) << "ledger empty at module stop";
}

// A frame valid on camera 0 served in the interrupt that also serves
// camera 1's engine: both are taken in that interrupt, so camera 0's buffer
// ends there with its frame, camera 1's later with its own, and the next
// frame of camera 0 goes into the next buffer.
TEST_F(CameraAcquisition, FrameValidServedWithAnotherCamerasEngineCause)
{
    boot();
    std::shared_ptr<sim::BoardDma> dma = sim::of(board(0));
    Process a;
    Channel ch[kChannels] = {Channel(a, dev(0)), Channel(a, dev(1))};
    for (int i = 0; i < kChannels; ++i)
        set_up(ch[i], i);
    auto done = [&](int c) { return ringtest::word(ch[c].call(KG_BUFDONE, {}, 4).out, 0); };

    ASSERT_EQ(ch[0].set(KS_STARTBUF, kRing), 0);
    deliver_while_up();
    ASSERT_FALSE(board(0).line());
    // Camera 1's start leaves its engine asking for its next page.
    ASSERT_EQ(ch[1].set(KS_STARTBUF, kRing), 0);
    dma->engine(1)->step(0);
    ASSERT_TRUE(dma->engine(1)->pending());
    ASSERT_FALSE(dma->engine(0)->pending());

    EXPECT_EQ(dma->engine(0)->step(frame_bytes(0, 0)), frame_bytes(0, 0));
    cam->frame_valid(0);
    EXPECT_EQ(board(0).interrupt(), 1);
    EXPECT_FALSE(dma->engine(1)->pending()) << "camera 1's engine served";
    EXPECT_EQ(done(0), 1u) << "camera 0's frame ended its buffer in the same interrupt";
    EXPECT_EQ(dev(0)->m_HasFvalDone, 0u);
    deliver_while_up();
    EXPECT_EQ(done(1), 0u);

    EXPECT_EQ(dma->engine(1)->step(frame_bytes(1, 0)), frame_bytes(1, 0));
    cam->frame_valid(1);
    deliver_while_up();
    EXPECT_EQ(done(1), 1u);
    EXPECT_EQ(dma->engine(0)->step(frame_bytes(0, 1)), frame_bytes(0, 1));
    cam->frame_valid(0);
    deliver_while_up();
    EXPECT_EQ(done(0), 2u);

    check_buffer(ch[0], 0, 0);
    check_buffer(ch[0], 0, 1);
    check_buffer(ch[1], 1, 0);
    for (Channel &c : ch)
        tear_down(c);
    EXPECT_TRUE(stop());
}

// A thread of the program sleeps in the wait for camera A's first buffer;
// A's frame valid comes in the interrupt served for camera B's engine, in
// either scan order. That interrupt is A's only one: it wakes the sleeper,
// which gets its buffer with the frame.
TEST_F(CameraAcquisition, FrameValidServedWithAnotherCamerasEngineWakesItsWaiter)
{
    for (const int a : {0, 1}) {
        const int b = 1 - a;
        SCOPED_TRACE(testing::Message() << "frame valid on camera " << a << ", engine of " << b);
        ASSERT_NO_FATAL_FAILURE(boot());
        std::shared_ptr<sim::BoardDma> dma = sim::of(board(0));
        Process p;
        Channel ch[kChannels] = {Channel(p, dev(0)), Channel(p, dev(1))};
        for (int i = 0; i < kChannels; ++i)
            set_up(ch[i], i);
        auto done = [&](int c) { return ringtest::word(ch[c].call(KG_BUFDONE, {}, 4).out, 0); };

        ASSERT_EQ(ch[a].set(KS_STARTBUF, kRing), 0);
        deliver_while_up();
        ASSERT_FALSE(board(0).line());
        Reply got;
        got.result = 1;
        p.start([&] { got = ch[a].call(KS_WAITBUF, le32(1), 4); });
        ASSERT_TRUE(tb::os::wait_for_sleepers(dev(a)->os.wait, 1));
        // B's start leaves its engine asking for its next page.
        ASSERT_EQ(ch[b].set(KS_STARTBUF, kRing), 0);
        dma->engine(b)->step(0);
        ASSERT_TRUE(dma->engine(b)->pending());
        ASSERT_FALSE(dma->engine(a)->pending());

        EXPECT_EQ(dma->engine(a)->step(frame_bytes(a, 0)), frame_bytes(a, 0));
        cam->frame_valid(a);
        EXPECT_EQ(board(0).interrupt(), 1);
        EXPECT_FALSE(dma->engine(b)->pending()) << "B's engine served";
        const std::string waiter = "the waiter of camera " + std::to_string(a) +
                                   ", its frame valid served with camera " + std::to_string(b) +
                                   "'s engine";
        if (!tb::os::expect_no_sleepers(dev(a)->os.wait, waiter.c_str(), 2000))
            kiv_wakeup_dma(dev(a));
        p.join();
        EXPECT_EQ(got.result, 0);
        EXPECT_EQ(done(a), 1u);
        EXPECT_EQ(ch[a].get(KG_WAIT_STATUS), 0u);
        check_buffer(ch[a], a, 0);

        deliver_while_up();
        EXPECT_EQ(dma->engine(b)->step(frame_bytes(b, 0)), frame_bytes(b, 0));
        cam->frame_valid(b);
        deliver_while_up();
        EXPECT_EQ(done(b), 1u);
        check_buffer(ch[b], b, 0);
        for (Channel &c : ch)
            tear_down(c);
        EXPECT_TRUE(stop());
    }
}

} // namespace
