// KS_INTERRUPT_MASK against transfers of other programs: the DMA interrupt
// enable stays on the board while any channel of it has a transfer the
// engine may hold, whatever mask a program writes; the mask a program reads
// back is the one it wrote.
#include <gtest/gtest.h>

#include <vector>

#include "board/remote_regs.h"
#include "brel_fixture.h"
#include "board/sg_engine.h"
#include "harness/harness.h"
#include "ioctl_requests.h"
#include "os/tb.h"
#include "os/tb_os.h"
#include "regs/kiv_regs.h"

using tb::harness::CoreTest;
using tb::harness::Process;
namespace sim = tb::board::sg;

namespace {

constexpr int kTwoChannels = 0x10; // fyn, remote interrupt, two channels
constexpr kiv_u32 kDmaEnable = 0x80;
constexpr long kBytes = 2 * 4096 + 100;
constexpr long kTimedOut = -110;

class IntMaskKeep : public CoreTest {
protected:
    Kiv_Dev *ch(int i) { return dev(i); }
    kiv_u8 board_intcfg() { return tb::board::RemoteRegs::of(board(0))->intcfg(); }

    // The program's mask through channel c, as process p.
    int write_mask(Process &p, int c, kiv_u32 mask)
    {
        return tb::harness::ioctl(p, ch(c), scalar_req(KS_INTERRUPT_MASK, mask)).result;
    }
    kiv_u32 read_mask(Process &p, int c)
    {
        const auto reply = tb::harness::ioctl(p, ch(c), scalar_req(KG_INTERRUPT_MASK, 0));
        EXPECT_EQ(reply.result, 0);
        return reply.as<kiv_u32>();
    }
};

} // namespace

// A program writes back the mask it read before the read started (0), or
// 0x40 for its remote interrupt, through either channel: the running read
// keeps its interrupt, moves its bytes and ends with them.
TEST_F(IntMaskKeep, AMaskWrittenUnderARunningReadKeepsItsInterrupt)
{
    struct Case {
        kiv_u32 mask;
        int reader;  // channel of the running read
        int through; // channel the mask is written through
    } const cases[] = {{0x00, 0, 1}, {0x40, 0, 1}, {0x00, 1, 0}, {0x40, 1, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mask " << c.mask << " read on " << c.reader
                                        << " mask through " << c.through);
        ASSERT_EQ(start_dma({kTwoChannels}), 0);
        Kiv_Dev *d = ch(c.reader);
        d->m_ReadTimeout = 40; // 10 ticks: a read that never ends times out
        Process reader, other;
        void *buf = reader.alloc(kBytes);
        long got = 0;
        reader.start([&] { got = kiv_private_read(d, buf, kBytes, nullptr); });
        ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1));

        EXPECT_EQ(write_mask(other, c.through, c.mask), 0);
        EXPECT_EQ(read_mask(other, c.through), c.mask) << "the mask reads back as written";
        EXPECT_EQ(board_intcfg() & kDmaEnable, kDmaEnable) << "the enable left the board";

        (void)run_to_rest(0, c.reader);
        if (tb::os::sleepers(d->os.wait) > 0)
            tb::os::advance_ticks(10); // it never ended: the time-out ends it
        reader.join();
        EXPECT_EQ(got, kBytes) << (got == kTimedOut ? "the read never ended" : "");
        const std::vector<uint8_t> data = reader.read(buf, kBytes);
        EXPECT_EQ(sim::pattern_mismatch(data.data(), kBytes, c.reader, 0, 0), -1);
        EXPECT_EQ(read_mask(other, c.through), c.mask);
        EXPECT_TRUE(stop());
    }
}

// With nothing running on the board the mask goes out as written: the kept
// enable ends with the transfers that kept it, at the next mask written.
TEST_F(IntMaskKeep, WithNoTransferTheMaskGoesOutAsWritten)
{
    ASSERT_EQ(start_dma({kTwoChannels}), 0);
    Process reader, other;
    Kiv_Dev *d = ch(0);
    d->m_ReadTimeout = 40;
    void *buf = reader.alloc(kBytes);
    long got = 0;
    reader.start([&] { got = kiv_private_read(d, buf, kBytes, nullptr); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1));
    EXPECT_EQ(write_mask(other, 1, 0x40), 0);
    EXPECT_EQ(board_intcfg() & 0xE0, 0xC0);
    (void)run_to_rest(0, 0);
    if (tb::os::sleepers(d->os.wait) > 0)
        tb::os::advance_ticks(10);
    reader.join();
    ASSERT_EQ(got, kBytes);

    for (kiv_u32 mask : {0x00u, 0x40u, 0xC0u, 0x00u}) {
        SCOPED_TRACE(mask);
        EXPECT_EQ(write_mask(other, 1, mask), 0);
        EXPECT_EQ(board_intcfg() & 0xE0, mask);
        EXPECT_EQ(read_mask(other, 0), mask);
    }
    EXPECT_TRUE(stop());
}

// A brel output ends only by the board's count, whose enable the write's
// setup holds in the mask: a mask another program writes under it (0, or
// its own 0x40 and off again) leaves the count armed, and the write ends
// with every byte out.
class IntMaskBrel : public brel_tests::BrelBoardTest {};

TEST_F(IntMaskBrel, AMaskWrittenUnderARunningOutputKeepsItsCount)
{
    for (const std::vector<kiv_u32> &masks :
         {std::vector<kiv_u32>{0x00}, std::vector<kiv_u32>{0x40, 0x00}, std::vector<kiv_u32>{0x80}}) {
        SCOPED_TRACE(testing::Message() << "masks " << masks.front() << " (" << masks.size() << ")");
        boot_board(brel_tests::kBrelId);
        brel_tests::Writer w;
        start_write(w, 0, 4112, 1);
        Process other;
        for (kiv_u32 m : masks)
            EXPECT_EQ(tb::harness::ioctl(other, dev(1), scalar_req(KS_INTERRUPT_MASK, m)).result, 0);
        EXPECT_TRUE(count_armed()) << "the mask write disarmed the output's count";
        expect_write_ends_whole(w, 0);
        EXPECT_TRUE(stop());
    }
}
