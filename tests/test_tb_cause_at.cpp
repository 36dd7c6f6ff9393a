// The testbed's causes at a chosen register access, and the sweep over a
// window of accesses.
#include <gtest/gtest.h>

#include <vector>

#include "board/board_irq.h"
#include "board/camera.h"
#include "board/cause_at.h"
#include "board/family_blocks.h"
#include "board/sg_engine.h"
#include "harness/harness.h"
#include "harness/sweep.h"
#include "os/tb.h"
#include "regs/kiv_io.h"

using tb::board::Cause;
using tb::harness::CoreTest;

namespace {

constexpr int kRukId = 0xA5;  // one channel
constexpr int kZentId = 1;
constexpr int kBrelId = 0;
constexpr int kCamId = 0x10;  // camera family, one camera block
constexpr uint32_t kNxtCnt = 0x1C; // channel 0's KIV_SG_NXT_CNT on these boards

uint32_t rd(tb::board::Board &b, uint32_t off)
{
    return ioread32(b.window_base(0) + off);
}

class CauseAt : public CoreTest {
protected:
    void boot(std::vector<int> ids)
    {
        tb::harness::StartOptions o;
        for (int id : ids)
            o.profiles.push_back(id == kCamId ? tb::board::camera::camera_board_profile()
                                              : tb::board::family_board_profile());
        ASSERT_EQ(start(ids, o), 0);
    }
};

} // namespace

// The cause is there at the N-th access, not before; the access it came in
// front of is recorded.
TEST_F(CauseAt, RaisedRightBeforeTheNthAccess)
{
    boot({kRukId});
    auto &b = board(0);
    const uint64_t before = tb::board::access_count(b);
    tb::board::raise_at(b, Cause::engine_abort, 0, 3);
    EXPECT_EQ(tb::board::armed(b), 1u);
    std::vector<bool> seen;
    for (int i = 0; i < 4; ++i)
        seen.push_back((rd(b, kNxtCnt) & tb::board::sg::kCause) != 0);
    EXPECT_EQ(seen, (std::vector<bool>{false, false, true, true}));
    EXPECT_EQ(tb::board::access_count(b), before + 4);
    EXPECT_EQ(tb::board::armed(b), 0u);
    const auto r = tb::board::take_raised(b);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].cause, Cause::engine_abort);
    EXPECT_EQ(r[0].nth, 3u);
    EXPECT_TRUE(r[0].latched);
    EXPECT_EQ(r[0].access.offset, kNxtCnt);
    EXPECT_EQ(r[0].access.dir, tb::board::Dir::read);
    EXPECT_TRUE(tb::board::raised(b).empty());
}

// Each board counts its own accesses: another board's do not move it.
TEST_F(CauseAt, CountedPerBoard)
{
    boot({kRukId, kRukId});
    tb::board::raise_at(board(0), Cause::engine_abort, 0, 2);
    for (int i = 0; i < 5; ++i)
        rd(board(1), kNxtCnt);
    EXPECT_EQ(tb::board::armed(board(0)), 1u);
    rd(board(0), kNxtCnt);
    EXPECT_EQ(tb::board::armed(board(0)), 1u);
    EXPECT_NE(rd(board(0), kNxtCnt) & tb::board::sg::kCause, 0u);
    EXPECT_EQ(tb::board::raised(board(0)).size(), 1u);
    EXPECT_TRUE(tb::board::raised(board(1)).empty());
}

// A cause whose enable is off does not latch, as on the board; an armed
// cause past the window is raised by raise_armed_now; disarm drops it.
TEST_F(CauseAt, LatchingArmedNowAndDisarm)
{
    boot({kZentId});
    auto &b = board(0);
    auto *cb = tb::board::fam::CommandBlock::of(b);
    ASSERT_NE(cb, nullptr);
    tb::board::raise_at(b, Cause::zent_attention, 0, 1);
    rd(b, 0xC8);
    auto r = tb::board::take_raised(b);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r[0].latched) << "attention enable off";
    b.poke(0, 0xC4, 0, 2);
    iowrite16(0x2000, b.window_base(0) + 0xC4);
    tb::board::raise_at(b, Cause::zent_attention, 0, 100);
    EXPECT_EQ(tb::board::raise_armed_now(b), 1u);
    r = tb::board::take_raised(b);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].latched);
    EXPECT_EQ(r[0].access.board, -1);
    EXPECT_TRUE(cb->attention_pending());
    tb::board::raise_at(b, Cause::zent_attention, 0, 1);
    tb::board::disarm(b);
    rd(b, 0xC8);
    EXPECT_TRUE(tb::board::raised(b).empty());
}

// Every family's models name their causes; each one raised through
// raise_now shows on the board.
TEST_F(CauseAt, CausesOfEveryFamily)
{
    boot({kCamId, kRukId, kZentId, kBrelId});
    const std::vector<Cause> engine = {Cause::engine_done, Cause::engine_ready,
                                       Cause::engine_abort};
    auto with = [&](std::vector<Cause> v) {
        v.insert(v.begin(), engine.begin(), engine.end());
        return v;
    };
    EXPECT_EQ(tb::board::causes_of(board(0)),
              with({Cause::camera_acquire, Cause::camera_frame_valid, Cause::camera_strobe,
                    Cause::camera_serial}));
    EXPECT_EQ(tb::board::causes_of(board(1)), with({Cause::ruk_input, Cause::ruk_temperature}));
    EXPECT_EQ(tb::board::causes_of(board(2)), with({Cause::zent_attention}));
    EXPECT_EQ(tb::board::causes_of(board(3)), with({Cause::brel_attention, Cause::brel_count}));

    auto cam = tb::board::camera::CameraBlock::of(board(0));
    EXPECT_TRUE(tb::board::raise_now(board(0), Cause::camera_frame_valid, 0));
    EXPECT_EQ(cam->latched(0), tb::board::camera::kFrameValid);
    EXPECT_TRUE(tb::board::raise_now(board(0), Cause::camera_serial, 0));
    EXPECT_EQ(cam->rx_pending(0), 1u);
    auto ruk = tb::board::fam::RukInterface::of(board(1));
    EXPECT_FALSE(tb::board::raise_now(board(1), Cause::ruk_input, 2)) << "enable off";
    EXPECT_TRUE(tb::board::raise_now(board(1), Cause::ruk_temperature, 0));
    EXPECT_NE(tb::board::irq::BoardIrq::of(board(1))->status() & tb::board::fam::kTempAlarm, 0u);
    ruk->set_temperature_alarm(false);
}

// The sweep runs the scenario once per access of its window and once past
// it, and stops at the first run that fails.
TEST(CauseSweep, RunsOncePerAccessAndOnePast)
{
    std::vector<uint64_t> ns;
    auto r = tb::harness::sweep("count", [&](uint64_t n) {
        ns.push_back(n);
        return uint64_t{5};
    });
    EXPECT_EQ(ns, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(r.runs, 6u);
    EXPECT_EQ(r.window, 5u);
    EXPECT_FALSE(r.failed);
}
