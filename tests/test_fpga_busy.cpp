// A main-FPGA load (KS_PROGRAM_FLASH, or the tool's own chunks through
// KS_PROG_XILINX) against transfers of the board: the load rewrites the
// whole interrupt configuration, so it is refused with -16 while the engine
// of any channel may hold a buffer; nothing reaches the port then, and the
// transfer ends with its bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "board/fpga_port.h"
#include "board/remote_regs.h"
#include "board/sg_engine.h"
#include "harness/harness.h"
#include "os/tb.h"
#include "os/tb_os.h"

using tb::board::ConfigPort;
using tb::harness::CoreTest;
using tb::harness::Process;
using tb::harness::Request;
using tb::harness::StartOptions;
namespace sim = tb::board::sg;

namespace {

constexpr int kTwoChannels = 0x10;
constexpr long kBytes = 2 * 4096 + 100;
constexpr long kTimedOut = -110;
constexpr uint32_t kSentIndex = 7;

class FpgaBusy : public CoreTest {
protected:
    std::shared_ptr<ConfigPort> port;
    Process tool;
    std::vector<uint8_t> file = std::vector<uint8_t>(600, 0x5A);

    void boot()
    {
        StartOptions o;
        o.profiles.push_back(tb::board::remote_profile());
        o.profiles.back().install.push_back(
            [this](tb::board::Board &b) { port = ConfigPort::install(b); });
        ASSERT_EQ(start_dma({kTwoChannels}, o), 0);
        port->set_done_after_bits(file.size() * 8);
    }

    // The load as the configuration tool sends it: the ioctl's result, and
    // the index field as the tool finds it afterwards.
    std::pair<int, uint32_t> load(int minor)
    {
        buf_args a{};
        a.addr = reinterpret_cast<uintptr_t>(tool.put(file.data(), file.size()));
        a.index = kSentIndex;
        a.size = static_cast<uint32_t>(file.size());
        Request r;
        r.code = KS_PROGRAM_FLASH;
        r.arg(a);
        r.out_size = sizeof a;
        r.in_place = true;
        const auto reply = tb::harness::ioctl(tool, dev(minor), r);
        return {reply.result, reply.as<buf_args>().index};
    }

    // One chunk of a load the tool clocks itself: the ioctl's result.
    int chunk(int minor)
    {
        std::vector<uint8_t> in(4 + file.size());
        const uint32_t n = static_cast<uint32_t>(file.size());
        std::memcpy(in.data(), &n, 4);
        std::memcpy(in.data() + 4, file.data(), file.size());
        Request r;
        r.code = KS_PROG_XILINX;
        r.in = in;
        return tb::harness::ioctl(tool, dev(minor), r).result;
    }
};

} // namespace

// A read runs on one channel; the load comes through either channel: -16,
// the index as sent, the port untouched, the read ends with its bytes. Once
// no engine holds anything the same load goes ahead.
TEST_F(FpgaBusy, ALoadIsRefusedWhileAnyChannelTransfers)
{
    struct Case {
        int reader;
        int through;
    } const cases[] = {{0, 0}, {0, 1}, {1, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "read on " << c.reader << ", load through " << c.through);
        boot();
        Kiv_Dev *d = dev(c.reader);
        d->m_ReadTimeout = 40; // 10 ticks: a read that never ends times out
        Process reader;
        void *buf = reader.alloc(kBytes);
        long got = 0;
        reader.start([&] { got = kiv_private_read(d, buf, kBytes, nullptr); });
        ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1));

        const auto [rc, index] = load(c.through);
        EXPECT_EQ(rc, -16);
        EXPECT_EQ(index, kSentIndex) << "a refused load answers nothing in index";
        EXPECT_EQ(chunk(c.through), -16);
        EXPECT_EQ(port->programs(), 0u);
        EXPECT_EQ(port->writes(), 0u);

        (void)run_to_rest(0, c.reader);
        if (tb::os::sleepers(d->os.wait) > 0)
            tb::os::advance_ticks(10);
        reader.join();
        EXPECT_EQ(got, kBytes) << (got == kTimedOut ? "the read never ended" : "");
        const std::vector<uint8_t> data = reader.read(buf, kBytes);
        EXPECT_EQ(sim::pattern_mismatch(data.data(), kBytes, c.reader, 0, 0), -1);

        const auto [rc2, index2] = load(c.through);
        EXPECT_EQ(rc2, 0);
        EXPECT_EQ(index2, 0u) << "loaded";
        EXPECT_EQ(port->stream(), file);
        const uint64_t before = port->writes();
        EXPECT_EQ(chunk(c.through), 0);
        EXPECT_EQ(port->writes(), before + 8 * file.size()) << "an idle board takes the chunk";
        EXPECT_TRUE(stop());
    }
}
