// KS_FYNCONT on a camera channel whose ring runs: only a process that may
// change the channel's DMA switches continuous acquisition; a switch off
// that drops queued buffers leaves the counters as the engine and the
// camera stand (buffers the engine holds still complete, a started buffer
// is not started again) and wakes a waiter whose count was dropped; a
// switch on while on leaves the running capture as it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "board/camera.h"
#include "board/remote_regs.h"
#include "harness/harness.h"
#include "os/tb_os.h"
#include "base/kiv_internal.h"
#include "dma/kiv_dma.h"
#include "regs/kiv_regs.h"
#include "ring_user.h"

using ringtest::Channel;
using tb::board::RemoteRegs;
using tb::board::camera::CameraBlock;
using tb::harness::CoreTest;
using tb::harness::Process;
namespace cam = tb::board::camera;

namespace {

constexpr int kCamId = 0x9B;
constexpr uint32_t kRing = 4;
constexpr uint32_t kBufBytes = 8192;
// A plain register of the camera that starts its capture.
constexpr uint8_t kStartReg = 0x20;
constexpr uint8_t kStartVal = 0x5A;
constexpr uint8_t kCmdEndContinuous = 0x08;

class FynCont : public CoreTest {
protected:
    std::shared_ptr<CameraBlock> camera;
    Process owner;
    Process other;
    Kiv_Dev *d = nullptr;

    void boot()
    {
        tb::harness::StartOptions o;
        o.profiles.push_back(cam::camera_board_profile());
        ASSERT_EQ(start({kCamId}, o), 0);
        camera = CameraBlock::of(board(0));
        ASSERT_TRUE(camera);
        d = dev(0);
    }

    // Channel 0's ring of kRing buffers mapped by the owner, the camera's
    // start write as its start action, no time limit on a wait.
    void set_up(Channel &c)
    {
        c.process().run([&] { ASSERT_EQ(kiv_private_open(d), 0); });
        if (c.get(KG_MAX_BUFFERS) < kRing) {
            ASSERT_EQ(c.set(KS_MAX_BUFFERS, kRing), 0);
        }
        ASSERT_EQ(c.set(KS_NUMBUFS, kRing), 0);
        ASSERT_EQ(c.set(KS_RTIMEOUT, 0), 0);
        uint8_t *mem = c.alloc(size_t{kRing} * kBufBytes);
        for (uint32_t i = 0; i < kRing; ++i)
            ASSERT_EQ(c.map(i, mem + size_t{i} * kBufBytes, kBufBytes), 0) << i;
        kiv_buf start{};
        start.value = kStartVal;
        start.desc = kiv::reg::remote(kStartReg);
        std::vector<uint8_t> arg(sizeof start);
        std::memcpy(arg.data(), &start, sizeof start);
        ASSERT_EQ(c.call(KS_STARTDMA, arg, sizeof start).result, 0);
    }

    size_t start_writes()
    {
        return RemoteRegs::of(board(0))->writes_to(camera->number(0, kStartReg)).size();
    }

    void tear_down(Channel &c)
    {
        EXPECT_EQ(c.set(KS_STOPBUF, 0), 0);
        EXPECT_EQ(c.set(KS_CLEAR_DMAID), 0);
        c.process().run([&] { EXPECT_EQ(kiv_private_release(d), 0); });
        EXPECT_TRUE(stop());
    }
};

// Another process's switch, either way, on the owner's running ring, in
// continuous mode or not: -22, and the ring runs on as the owner set it up
// (every queued buffer completes, with the start writes of its mode).
TEST_F(FynCont, AnotherProcessCannotSwitchARunningRing)
{
    const struct {
        const char *name;
        uint32_t owners;  // the owner's continuous setting
        uint32_t theirs;  // the other process's switch
        size_t starts;    // start writes of the whole run
    } rows[] = {
        {"continuous ring, switched off", 1, 0, 1},
        {"continuous ring, switched on again", 1, 1, 1},
        {"plain ring, switched on", 0, 1, kRing},
        {"plain ring, switched off", 0, 0, kRing},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        boot();
        Channel own(owner, d);
        set_up(own);
        ASSERT_EQ(own.set(KS_FYNCONT, row.owners), 0);
        ASSERT_EQ(own.set(KS_STARTBUF, kRing), 0);
        Channel theirs(other, d);
        other.run([&] { ASSERT_EQ(kiv_private_open(d), 0); });

        EXPECT_EQ(theirs.set(KS_FYNCONT, row.theirs), -22);
        EXPECT_EQ(d->m_Continuous, row.owners) << "the owner's setting";
        EXPECT_EQ(own.get(KG_TODO), kRing) << "queued buffers dropped";

        const bool all = pump(0, [&] { return own.get(KG_BUFDONE) == kRing; });
        EXPECT_TRUE(all) << "done " << own.get(KG_BUFDONE);
        if (all) {
            EXPECT_EQ(own.set(KS_WAITBUF, kRing), 0);
            EXPECT_EQ(own.get(KG_WAIT_STATUS), 0u);
        }
        EXPECT_EQ(start_writes(), row.starts);

        other.run([&] { EXPECT_EQ(kiv_private_release(d), 0); });
        tear_down(own);
    }
}

// The owner switches off while another of its threads waits for the last
// queued buffer, which the switch drops: the waiter wakes at the switch
// (KS_WAITBUF 0, as after a finishing stop), the buffers the engine holds
// still complete, and nothing else is loaded.
TEST_F(FynCont, TheOwnersSwitchOffWakesAWaiterWhoseBufferIsDropped)
{
    boot();
    Channel own(owner, d);
    set_up(own);
    ASSERT_EQ(own.set(KS_FYNCONT, 1), 0);
    ASSERT_EQ(own.set(KS_STARTBUF, kRing), 0);
    const bufcnt_t held = kiv::dma::engine_end(d);
    ASSERT_LT(held, kRing) << "the engine holds every buffer: nothing to drop";

    int waited = 1;
    owner.start([&] { waited = own.set(KS_WAITBUF, kRing); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1));
    EXPECT_EQ(own.set(KS_FYNCONT, 0), 0);
    EXPECT_EQ(own.get(KG_TODO), held);
    const bool woken = tb::os::expect_no_sleepers(d->os.wait, "the waiter of a dropped buffer");
    if (!woken) {
        EXPECT_EQ(own.set(KS_USER_DMA_WAKEUP, 1), 0); // lets the test end
    }
    owner.join();
    EXPECT_EQ(waited, 0);

    EXPECT_TRUE(pump(0, [&] { return own.get(KG_BUFDONE) == held; }));
    (void)run_to_rest();
    EXPECT_EQ(own.get(KG_BUFDONE), held) << "a dropped buffer was loaded";
    EXPECT_EQ(own.get(KG_TODO), held);
    tear_down(own);
}

// The owner switches off while the one buffer continuous mode started is in
// progress, and queues one more: the camera gets one start write per
// buffer, the second when the first is done, never a second one for the
// buffer already started.
TEST_F(FynCont, TheOwnersSwitchOffKeepsTheStartOfTheBufferInProgress)
{
    boot();
    Channel own(owner, d);
    set_up(own);
    ASSERT_EQ(own.set(KS_FYNCONT, 1), 0);
    ASSERT_EQ(own.set(KS_STARTBUF, 1), 0);
    ASSERT_EQ(start_writes(), 1u) << "continuous mode starts the one buffer";

    EXPECT_EQ(own.set(KS_FYNCONT, 0), 0);
    EXPECT_EQ(own.get(KG_TODO), 1u) << "the buffer in progress stays queued";
    ASSERT_EQ(own.set(KS_STARTBUF, 1), 0);
    EXPECT_EQ(start_writes(), 1u) << "buffer 0 was started again";

    EXPECT_TRUE(pump(0, [&] { return own.get(KG_BUFDONE) == 2; }));
    EXPECT_EQ(start_writes(), 2u);
    tear_down(own);
}

// The owner switches continuous mode on again while its capture runs: the
// machine keeps its state, so the run gets one start write and, when only
// the last buffer is left, one end command.
TEST_F(FynCont, SwitchingOnAgainKeepsTheRunningCapture)
{
    boot();
    Channel own(owner, d);
    set_up(own);
    ASSERT_EQ(own.set(KS_FYNCONT, 1), 0);
    ASSERT_EQ(own.set(KS_STARTBUF, kRing), 0);
    ASSERT_EQ(start_writes(), 1u);
    EXPECT_EQ(own.set(KS_FYNCONT, 1), 0);
    EXPECT_TRUE(pump(0, [&] { return own.get(KG_BUFDONE) == kRing; }));
    EXPECT_EQ(start_writes(), 1u) << "the capture was started again";
    const std::vector<uint8_t> cmds = camera->commands(0);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), kCmdEndContinuous), 1);
    tear_down(own);
}

} // namespace
