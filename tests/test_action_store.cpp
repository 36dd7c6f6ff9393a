// A start action's kind and arming change together: a KS_STARTACT made while
// a buffer start is acting (inside its register write) takes effect before
// or after that start, never half.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/kiv_internal.h"
#include "dma/kiv_alloc.h"
#include "dma/kiv_dma.h"
#include "harness/harness.h"
#include "ioctl_requests.h"
#include "os/tb.h"
#include "os/tb_os.h"
#include "os/tb_sched.h"

using tb::harness::CoreTest;
using tb::harness::Process;

namespace {

constexpr int kOneChannel = 0x16;
constexpr uint32_t kActionReg = 0x50;
constexpr uint32_t kActionDesc = 0x04000000 | kActionReg;
constexpr kiv_u32 kOnce = 1, kEveryStart = 2;

class ActionKind : public CoreTest {};

} // namespace

// The start of buffer 0 acts with kind 1 (once); the program's KS_STARTACT 2
// arrives while that start writes the action's register. Every later start
// must act: kind 2 stays armed, whichever came first.
TEST_F(ActionKind, AKindChangedDuringAStartActionStaysArmed)
{
    ASSERT_EQ(start_dma({kOneChannel}), 0);
    Kiv_Dev *d = dev(0);
    Process owner, tool;
    owner.run([&] {
        ASSERT_EQ(kiv_set_kernel_buffers(d, 0), 2);
        kiv_start_critical_src(d, kiv::tag::kStartBuffers);
        d->m_Numbufs = d->m_ReportedNumbufs = 2;
        kiv_SetVars(d, 0);
        kiv_end_critical_src(d, kiv::tag::kStartBuffers);
        for (int i = 0; i < 2; ++i)
            ASSERT_EQ(kiv_map_buffer(d, i, owner.alloc(4096), 4096, 0, nullptr), 0);
    });
    d->m_DoReadStart = d->m_DoReadEnd = d->m_DoEndDma = 0;
    ASSERT_EQ(tb::harness::ioctl(tool, d, buf_req(KS_STARTDMA, 1, kActionDesc)).result, 0);
    ASSERT_EQ(tb::harness::ioctl(tool, d, scalar_req(KS_STARTACT, kOnce)).result, 0);

    std::atomic<int> actions{0};
    tb::harness::Laid laid;
    int answered = 1;
    board(0).on(0, kActionReg, 4, {}, [&](tb::board::Context &, uint32_t, int, uint32_t) {
        if (actions.fetch_add(1) != 0)
            return;
        // The start holds the board's section here; the code runs as far
        // as it can meanwhile.
        laid = tb::harness::lay_out(tool, scalar_req(KS_STARTACT, kEveryStart));
        tool.start([&] { answered = kiv_private_ioctl(d, laid.cmd, laid.record, laid.is32); });
        std::string why;
        EXPECT_TRUE(tb::sched::settle(10000, &why)) << why;
    });

    owner.run([&] { EXPECT_EQ(kiv_start_buffers(d, 1), 0); });
    tool.join();
    EXPECT_EQ(answered, 0);
    ASSERT_EQ(actions.load(), 1);
    ASSERT_TRUE(run_to_rest());

    owner.run([&] { EXPECT_EQ(kiv_start_buffers(d, 1), 0); });
    EXPECT_EQ(actions.load(), 2) << "KS_STARTACT 2 answered, yet the next start did not act";
    kiv_start_critical_src(d, kiv::tag::kStartBuffers);
    const kiv_u32 kind = d->m_StartAction, armed = d->m_DoStartDma;
    kiv_end_critical_src(d, kiv::tag::kStartBuffers);
    EXPECT_EQ(kind, kEveryStart);
    EXPECT_EQ(armed, 1u);
    ASSERT_TRUE(run_to_rest());
    owner.run([&] {
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(kiv_unmap_buffer(d, i), 0);
    });
    EXPECT_TRUE(stop());
}
