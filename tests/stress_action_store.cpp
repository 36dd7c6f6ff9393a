// Register actions changed by a program while a free run starts and ends
// buffers on the interrupt path: every start and end hook acts with one
// whole action, its register with its own value.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/kiv_internal.h"
#include "board/board_irq.h"
#include "board/sg_engine.h"
#include "dma/kiv_alloc.h"
#include "dma/kiv_dma.h"
#include "harness/harness.h"
#include "ioctl_requests.h"
#include "os/tb.h"
#include "os/tb_os.h"

using tb::harness::CoreTest;
using tb::harness::Process;
namespace sim = tb::board::sg;

namespace {

constexpr int kOneChannel = 0x16;
constexpr kiv_u32 kRing = 4;
constexpr size_t kBufBytes = 4096;
constexpr int kTagTest = 3;
// The tool loop runs at least this many rounds, and keeps going past it until the device counts
// kMinCompletions transfers.
const int kRounds = tb::harness::stress_rounds(2000);
constexpr kiv_u32 kMinCompletions = 200;
constexpr auto kPatience = std::chrono::seconds(60);

// Four scratch registers of window 0; each action sets its own bit in its
// own register, so a value acted on in another action's register stays
// there to be seen.
struct Action {
    kiv_u32 code;
    kiv_u32 offset;
    kiv_u32 bit;
};
constexpr Action kStartA{KS_READ_START, 0x40, 0x01};
constexpr Action kStartB{KS_READ_START, 0x44, 0x02};
constexpr Action kEndA{KS_READ_END, 0x48, 0x04};
constexpr Action kEndB{KS_READ_END, 0x4C, 0x08};
constexpr Action kActions[] = {kStartA, kStartB, kEndA, kEndB};

constexpr kiv_u32 desc_of(kiv_u32 offset) { return 0x04000000u | offset; }

// Polls every 200 µs and checks pred at least once; false only when pred still fails after
// kPatience has passed.
template <class Pred> bool eventually(Pred pred)
{
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

class ActionStore : public CoreTest {
protected:
    Kiv_Dev *d = nullptr;

    int send(Process &p, const tb::harness::Request &r) { return tb::harness::ioctl(p, d, r).result; }
    // Sends a buffer request carrying the action's code, its own bit as the value and a descriptor
    // built from its register offset, and answers the request's result.
    int set_action(Process &p, const Action &a)
    {
        return send(p, buf_req(a.code, a.bit, desc_of(a.offset), 1));
    }
};

} // namespace

TEST_F(ActionStore, ActionsChangedUnderAFreeRunActWhole)
{
    tb::harness::StartOptions o;
    o.profiles.push_back(tb::board::dma_board_profile());
    ASSERT_EQ(start({kOneChannel}, o), 0);
    tb::board::set_access_logging(false);
    d = dev(0);
    auto dma = sim::of(board(0));
    ASSERT_TRUE(dma);
    auto eng = dma->engine(0);
    ASSERT_TRUE(eng);
    // The four scratch registers start at zero, so any bit seen at the end was written by a hook
    // during the run.
    for (const Action &a : kActions)
        board(0).poke(0, a.offset, 0);

    Process owner, tool;
    std::vector<void *> bufs;
    owner.run([&] {
        // The owner must get 2 back before it sets the ring size under the critical section and
        // maps kRing user buffers.
        ASSERT_EQ(kiv_set_kernel_buffers(d, 0), 2);
        kiv_start_critical_src(d, kTagTest);
        d->m_Numbufs = d->m_ReportedNumbufs = kRing;
        kiv_SetVars(d, 0);
        kiv_end_critical_src(d, kTagTest);
        for (kiv_u32 i = 0; i < kRing; ++i) {
            bufs.push_back(owner.alloc(kBufBytes));
            ASSERT_EQ(kiv_map_buffer(d, (int)i, bufs.back(), (kiv_u32)kBufBytes, 0, nullptr), 0);
        }
    });
    d->m_FirstFlush = d->m_DoFlush = 0;
    // The A actions are set before the run, so every start and end hook has an action to act on
    // from its first buffer.
    ASSERT_EQ(set_action(tool, kStartA), 0);
    ASSERT_EQ(set_action(tool, kEndA), 0);
    // Start and end actions on a register of their own (0x50), every buffer.
    ASSERT_EQ(send(tool, buf_req(KS_STARTDMA, 0, desc_of(0x50))), 0);
    ASSERT_EQ(send(tool, buf_req(KS_ENDDMA, 0, desc_of(0x54))), 0);

    eng->start(1024);
    {
        tb::board::irq::InterruptPump pump(board(0));
        // A start count of 0 makes the ring free-run, so the interrupt path keeps starting and
        // ending buffers while the tool changes actions.
        owner.run([&] { EXPECT_EQ(kiv_start_buffers(d, 0), 0); });
        tool.run([&] {
            // The break at 100 * kRounds bounds the loop when transfers never reach
            // kMinCompletions; with 2000 rounds it stops after round 200000.
            for (int r = 0; r < kRounds || kiv::load_relaxed(d->m_xfers) < kMinCompletions; ++r) {
                // Even rounds pair start A with end B and odd rounds pair start B with end A, so
                // each code's register changes every round. A hook that took the offset of one
                // action and the bit of another would leave a foreign bit behind.
                const bool odd = r & 1;
                EXPECT_EQ(set_action(tool, odd ? kStartB : kStartA), 0);
                EXPECT_EQ(set_action(tool, odd ? kEndA : kEndB), 0);
                EXPECT_EQ(send(tool, scalar_req(KS_READ_START_DELAY, odd ? 0x00010000u : 0u)), 0);
                EXPECT_EQ(send(tool, scalar_req(KS_READ_END_DELAY, odd ? 1u : 0u)), 0);
                if (r > 100 * kRounds)
                    break;
            }
        });
        owner.run([&] {
            kiv_start_critical_src(d, kTagTest);
            d->m_Freerun = 0;
            d->m_Todo = d->m_Loaded;
            kiv_end_critical_src(d, kTagTest);
        });
        EXPECT_TRUE(eventually([&] {
            kiv_start_critical_src(d, kTagTest);
            const bool done = d->m_Done == d->m_Todo;
            kiv_end_critical_src(d, kTagTest);
            return done;
        }));
        // The pump stops before its scope ends and before the engine stops, so no interrupt is
        // served after the check begins.
        pump.stop();
    }
    eng->stop();

    EXPECT_GE(kiv::load_relaxed(d->m_xfers), kMinCompletions);
    for (const Action &a : kActions) {
        SCOPED_TRACE(testing::Message() << std::hex << "register 0x" << a.offset);
        const kiv_u32 v = board(0).peek(0, a.offset);
        // Each register's low four bits must be exactly its own action's bit: 0x44 must read 0x02,
        // and a 0x01 there means start A's bit went to start B's register.
        EXPECT_EQ(v & 0x0F, a.bit) << "another action's value was written here";
    }
    owner.run([&] {
        for (kiv_u32 i = 0; i < kRing; ++i)
            EXPECT_EQ(kiv_unmap_buffer(d, i), 0);
    });
}
