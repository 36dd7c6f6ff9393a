// The harness: ioctl request records, processes, the log helper, the core
// fixture over the simulated boards, and main()'s per-test checks.
#include <gtest/gtest.h>

#include <cstdlib>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>

#include "harness/harness.h"
#include "kiv_lnx_kernel.h"
#include "os/tb.h"
#include "os/tb_os.h"

namespace {

using tb::harness::CoreTest;
using tb::harness::Process;
using tb::harness::Request;

uint32_t u32_at(const uint8_t *p, size_t at)
{
    uint32_t v;
    std::memcpy(&v, p + at, 4);
    return v;
}

uint64_t u64_at(const uint8_t *p, size_t at)
{
    uint64_t v;
    std::memcpy(&v, p + at, 8);
    return v;
}

// ---- request records ------------------------------------------------------------

TEST(IoctlRecords, BothLayoutsByteForByte)
{
    auto r64 = tb::harness::record64(0x01020304, 0x11121314, 0x21222324, 0x31323334, 0x41424344,
                                     0x5152535455565758ull, 0x6162636465666768ull);
    const uint8_t want64[40] = {
        0x04, 0x03, 0x02, 0x01, 0x14, 0x13, 0x12, 0x11, 0x24, 0x23, 0x22, 0x21, 0x34, 0x33,
        0x32, 0x31, 0x44, 0x43, 0x42, 0x41, 0x00, 0x00, 0x00, 0x00, 0x58, 0x57, 0x56, 0x55,
        0x54, 0x53, 0x52, 0x51, 0x68, 0x67, 0x66, 0x65, 0x64, 0x63, 0x62, 0x61,
    };
    EXPECT_EQ(0, std::memcmp(r64.data(), want64, sizeof want64));

    auto r32 = tb::harness::record32(0x01020304, 0x11121314, 0x21222324, 0x31323334, 0x41424344,
                                     0x51525354, 0x61626364);
    const uint8_t want32[28] = {
        0x04, 0x03, 0x02, 0x01, 0x14, 0x13, 0x12, 0x11, 0x24, 0x23, 0x22, 0x21, 0x34, 0x33,
        0x32, 0x31, 0x44, 0x43, 0x42, 0x41, 0x54, 0x53, 0x52, 0x51, 0x64, 0x63, 0x62, 0x61,
    };
    EXPECT_EQ(0, std::memcmp(r32.data(), want32, sizeof want32));

    // The core's view of the same bytes.
    kiv_ioctl_struct s64;
    static_assert(sizeof s64 == 40);
    std::memcpy(&s64, r64.data(), sizeof s64);
    EXPECT_EQ(s64.controlCode, 0x11121314u);
    EXPECT_EQ(s64.bytesReturned, 0x41424344u);
    EXPECT_EQ(s64.inBuffer, 0x5152535455565758ull);
    EXPECT_EQ(s64.outBuffer, 0x6162636465666768ull);
    kiv_ioctl_struct32 s32;
    static_assert(sizeof s32 == 28);
    std::memcpy(&s32, r32.data(), sizeof s32);
    EXPECT_EQ(s32.outSize, 0x31323334u);
    EXPECT_EQ(s32.inBuffer, 0x51525354u);
    EXPECT_EQ(s32.outBuffer, 0x61626364u);
}

// What lay_out leaves in the process's memory, for both kinds of caller.
TEST(IoctlRecords, LayOutPutsRecordAndBuffersInTheCallersMemory)
{
    for (bool is32 : {false, true}) {
        SCOPED_TRACE(is32 ? "32-bit" : "64-bit");
        Process p;
        Request r;
        r.code = 0x1234;
        r.in = {1, 2, 3, 4, 5};
        r.out_size = 6;
        r.is32 = is32;
        tb::harness::Laid l = tb::harness::lay_out(p, r);
        ASSERT_TRUE(l.ok);
        EXPECT_EQ(l.cmd, is32 ? 0xC01C6B01u : 0xC0286B01u);
        ASSERT_EQ(l.record_bytes, is32 ? 28u : 40u);

        auto rec = p.read(l.record, l.record_bytes);
        EXPECT_EQ(u32_at(rec.data(), 4), 0x1234u);
        EXPECT_EQ(u32_at(rec.data(), 8), 5u);
        EXPECT_EQ(u32_at(rec.data(), 12), 6u);
        EXPECT_EQ(u32_at(rec.data(), 16), 0u);
        uint64_t in_addr = is32 ? u32_at(rec.data(), 20) : u64_at(rec.data(), 24);
        uint64_t out_addr = is32 ? u32_at(rec.data(), 24) : u64_at(rec.data(), 32);
        EXPECT_EQ(in_addr, reinterpret_cast<uintptr_t>(l.in));
        EXPECT_EQ(out_addr, reinterpret_cast<uintptr_t>(l.out));
        EXPECT_EQ(p.read(l.in, 5), r.in);
        EXPECT_EQ(p.read(l.out, 6), std::vector<uint8_t>(6, tb::harness::kOutFill));

        // The memory is the process's own, as the kernel's checks see it.
        Process other;
        int mine = -1, theirs = -1;
        p.run([&] { mine = kiv_verify_area_write(l.record, l.record_bytes); });
        other.run([&] { theirs = kiv_verify_area_read(l.record, l.record_bytes); });
        EXPECT_EQ(mine, 0);
        EXPECT_NE(theirs, 0);
    }
}

TEST(IoctlRecords, InPlaceAndOverriddenFields)
{
    Process p;
    Request r;
    r.code = 7;
    r.in = {9, 8};
    r.out_size = 4;
    r.in_place = true;
    r.cmd = 0xC0306B01u;
    r.out_size_field = 4097;
    tb::harness::Laid l = tb::harness::lay_out(p, r);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.cmd, 0xC0306B01u);
    auto rec = p.read(l.record, 40);
    EXPECT_EQ(u32_at(rec.data(), 8), 0u); // answered at inBuffer
    EXPECT_EQ(u32_at(rec.data(), 12), 4097u);
    EXPECT_NE(u64_at(rec.data(), 24), 0u);
    EXPECT_EQ(p.read(l.in, 4), (std::vector<uint8_t>{9, 8, 0xA5, 0xA5}));

    // No arguments and no result: both buffers null.
    tb::harness::Laid bare = tb::harness::lay_out(p, Request{.code = 3});
    auto rec2 = p.read(bare.record, 40);
    EXPECT_EQ(u64_at(rec2.data(), 24), 0u);
    EXPECT_EQ(u64_at(rec2.data(), 32), 0u);
}

TEST(IoctlRecords, CollectReadsBackWhatTheCoreWrote)
{
    for (bool is32 : {false, true}) {
        Process p;
        Request r{.code = 1, .out_size = 8, .is32 = is32};
        tb::harness::Laid l = tb::harness::lay_out(p, r);
        ASSERT_TRUE(l.ok);
        // Play the core: three result bytes and the count.
        const uint8_t result[3] = {0xAA, 0xBB, 0xCC};
        p.write(l.out, result, 3);
        const uint32_t n = 3;
        p.write(static_cast<uint8_t *>(l.record) + 16, &n, 4);

        tb::harness::Reply reply = tb::harness::collect(p, l, false, -5);
        EXPECT_EQ(reply.result, -5);
        EXPECT_EQ(reply.bytes_returned, 3u);
        EXPECT_EQ(reply.out, (std::vector<uint8_t>{0xAA, 0xBB, 0xCC, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5}));
        EXPECT_EQ(reply.as<uint16_t>(), 0xBBAAu);
        EXPECT_EQ(reply.record.size(), is32 ? 28u : 40u);
    }
}

// ---- processes -------------------------------------------------------------------

TEST(HarnessProcess, PidsAreDistinctAndStartAt2000InEveryTest)
{
    Process a, b;
    EXPECT_EQ(a.pid(), 2000);
    EXPECT_EQ(b.pid(), 2001);

    kiv_pid_t seen_a = 0, seen_b = 0;
    a.run([&] { seen_a = kiv_get_current_pid(); });
    b.run([&] { seen_b = kiv_get_current_pid(); });
    EXPECT_EQ(seen_a, 2000);
    EXPECT_EQ(seen_b, 2001);
    EXPECT_EQ(kiv_get_current_pid(), tb::os::default_pid); // the test thread is untouched
}

TEST(HarnessProcess, StartedProcessesRunConcurrently)
{
    Process a, b;
    std::mutex mu;
    std::set<kiv_pid_t> seen;
    std::atomic<int> arrived{0};
    auto body = [&] {
        arrived.fetch_add(1);
        // Both threads are alive at once: each waits for the other (bounded).
        for (int i = 0; i < 2000000 && arrived.load() < 2; ++i)
            std::this_thread::yield();
        std::lock_guard g(mu);
        seen.insert(kiv_get_current_pid());
    };
    a.start(body);
    b.start(body);
    a.join();
    b.join();
    EXPECT_EQ(arrived.load(), 2);
    EXPECT_EQ(seen, (std::set<kiv_pid_t>{a.pid(), b.pid()}));
}

TEST(HarnessProcess, UserMemoryRoundTripsAndCopiesAsTheOwner)
{
    Process p;
    const char text[] = "kivcore";
    void *u = p.put(text, sizeof text);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(0, std::memcmp(p.read(u, sizeof text).data(), text, sizeof text));
    EXPECT_LT(reinterpret_cast<uintptr_t>(p.alloc32(64)), uintptr_t{1} << 32);

    char got[sizeof text] = {};
    unsigned long left = 1;
    p.run([&] { left = kiv_copy_from_user(got, u, sizeof text); });
    EXPECT_EQ(left, 0u);
    EXPECT_STREQ(got, text);
}

// ---- log ------------------------------------------------------------------------

TEST(HarnessLog, MatchesCapturedLinesBySubstring)
{
    kiv_printk("first %d\n", 1);
    kiv_printk("second %s\n", "line");
    kiv_printk("first again\n");
    EXPECT_EQ(tb::harness::log_matching("first"),
              (std::vector<std::string>{"first 1", "first again"}));
    EXPECT_EQ(tb::harness::log_count("second line"), 1u);
    EXPECT_EQ(tb::harness::log_count("third"), 0u);
}

// ---- the core fixture -----------------------------------------------------------

class HarnessCore : public CoreTest {};

std::vector<std::string> events_with(const std::string &prefix)
{
    std::vector<std::string> out;
    for (auto &e : tb::events())
        if (e.rfind(prefix, 0) == 0)
            out.push_back(e);
    return out;
}

TEST_F(HarnessCore, StartMakesBoardsMinorsAndRegistersInterrupts)
{
    ASSERT_EQ(start({0x10, 0x34}), 0);
    ASSERT_EQ(minors(), 5); // 2 + 3 channels
    EXPECT_EQ(hw_results(), std::vector<int>(5, 0));
    EXPECT_EQ(dev(0)->m_Unitno, 0u);
    EXPECT_EQ(dev(4)->m_Unitno, 1u);
    EXPECT_EQ(dev(4)->m_DmaChannel, 2u);
    EXPECT_EQ(dev(2)->m_MemBase, board(1).window_base(0));
    EXPECT_EQ(dev(2)->m_MemBasePhys, board(1).window_phys(0));
    EXPECT_EQ(dev(0)->os.irq, board(0).irq());
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(board(i).mapped(0));
        EXPECT_TRUE(board(i).irq_registered());
    }
    EXPECT_EQ(board(0).irq_record(), dev(0));
    EXPECT_EQ(board(1).irq_record(), dev(2));
    EXPECT_EQ(events_with("request_irq"),
              (std::vector<std::string>{"request_irq 32", "request_irq 33"}));

    EXPECT_TRUE(stop());
    EXPECT_FALSE(board(0).any_mapped() || board(1).any_mapped());
    // Last board first, its interrupt before its windows.
    std::vector<std::string> order;
    for (auto &e : tb::events())
        if (e.rfind("free_irq", 0) == 0 || e.rfind("unmap", 0) == 0)
            order.push_back(e);
    EXPECT_EQ(order, (std::vector<std::string>{"free_irq 33", "unmap 1 0", "free_irq 32",
                                               "unmap 0 0"}));
}

TEST_F(HarnessCore, BoardsThatFailMappingOrInterruptsStartWithout)
{
    ASSERT_EQ(start({0x10, 0x10, 0x10}, {.fail_mapping = {1}, .fail_irq = {2}}), 0);
    ASSERT_EQ(minors(), 6);
    EXPECT_EQ(hw_results(), (std::vector<int>{0, 0, -12, 0, 0, 0}));
    EXPECT_EQ(dev(2)->m_MemBase, nullptr);
    EXPECT_FALSE(board(1).any_mapped());
    EXPECT_FALSE(board(1).irq_registered());
    EXPECT_TRUE(board(2).mapped(0));
    EXPECT_FALSE(board(2).irq_registered());
    EXPECT_EQ(board(2).interrupt(), -1);
    EXPECT_TRUE(stop());
    EXPECT_TRUE(events_with("free_irq") == std::vector<std::string>{"free_irq 32"});
}

TEST_F(HarnessCore, InterruptReachesTheCoreWithChannelZerosRecord)
{
    ASSERT_EQ(start({0x10}), 0);
    int result = board(0).interrupt();
    EXPECT_GE(result, 0); // the board raised nothing; the core may only say "not mine"
    EXPECT_LE(result, 1);
    EXPECT_EQ(board(0).interrupts_delivered(), 1u);
    EXPECT_EQ(board(0).irq_record(), dev(0));
}

TEST_F(HarnessCore, NoBoardsAtAll)
{
    EXPECT_EQ(start({}), 0);
    EXPECT_EQ(minors(), 0);
    EXPECT_TRUE(stop());
}

TEST_F(HarnessCore, TearDownStopsAStartedCore)
{
    ASSERT_EQ(start({0x10}), 0);
    // No stop(): TearDown must release it, or the leak check fails this test.
}

// ---- main()'s per-test checks -------------------------------------------------------

// Planted failures, run only by the self-check below in a child process.
TEST(TbMainPlanted, DISABLED_A_TestbedFailure) { tb::fail("planted failure %d", 42); }

TEST(TbMainPlanted, DISABLED_B_LockLeftHeld)
{
    KivSpinLock_t *lock = kiv_create_spinlock();
    unsigned long flags = 0;
    kiv_start_intr_critical(lock, &flags);
}

TEST(TbMainPlanted, DISABLED_C_CleanAfterReset)
{
    EXPECT_EQ(tb::failure_count(), 0u);
    EXPECT_EQ(tb::os::held_lock_count(), 0u);
    EXPECT_TRUE(tb::events().empty());
}

// Runs this program again on the planted tests named by filter; its
// output and exit status.
std::pair<std::string, int> run_planted(const std::string &filter)
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return {"", -1};
    self[n] = 0;
    // Under an emulator (the cross-built suite) the program runs through it.
    const char *emulator = std::getenv("KIV_TEST_EMULATOR");
    std::string cmd = std::string(emulator ? emulator : "") + (emulator ? " '" : "'") + self +
                      "' --gtest_also_run_disabled_tests --gtest_filter='" + filter + "' 2>&1";
    FILE *f = popen(cmd.c_str(), "r");
    if (!f)
        return {"", -1};
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, f))
        out += buf;
    return {out, pclose(f)};
}

TEST(TbMain, TestbedReportsBecomeFailuresOfTheTestThatCausedThem)
{
    // A failure named while the test runs ends the program there.
    auto [out, status] = run_planted("TbMainPlanted.DISABLED_A_*");
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), tb::harness::kFirstFailureExit) << out;
    EXPECT_NE(out.find("testbed: first named failure in TbMainPlanted.DISABLED_A_TestbedFailure: "
                       "planted failure 42"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[  FAILED  ] TbMainPlanted.DISABLED_A_TestbedFailure"), std::string::npos);

    // One found by the checks after the test fails that test; the next
    // starts clean.
    std::tie(out, status) = run_planted("TbMainPlanted.DISABLED_B_*:TbMainPlanted.DISABLED_C_*");
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find("testbed: still held at the end"), std::string::npos) << out;
    EXPECT_NE(out.find("[  FAILED  ] TbMainPlanted.DISABLED_B_LockLeftHeld"), std::string::npos);
    EXPECT_NE(out.find("[       OK ] TbMainPlanted.DISABLED_C_CleanAfterReset"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("1 FAILED TEST"), std::string::npos);
}

// The test waits on something only its own failing side would end; the
// testbed names the failure, and the test ends there rather than at the
// hang limit. (Without the first-failure exit the wait would end at the
// hang limit as "wait hung", the statement would return and the death
// test would fail.)
TEST(TbMainDeathTest, FirstNamedFailureEndsTheTestThatWaits)
{
    EXPECT_EXIT(
        {
            tb::os::set_hang_limit_ms(60000);
            KivWaitHandle h = nullptr;
            if (kiv_open_wait_handle(&h) != 0)
                std::_Exit(10);
            static volatile kiv_u16 flag = 0;
            std::thread other([h] {
                // Named once the test sleeps: a wake-up that never comes.
                tb::os::wait_for_sleepers(h, 1);
                tb::fail("planted: %s returned with the wake-up it owes undone", "the other side");
            });
            kiv_wait_event(h, &flag, 0);
            other.join();
            std::_Exit(11); // the test went on past the failure
        },
        ::testing::ExitedWithCode(tb::harness::kFirstFailureExit),
        "first named failure in TbMainDeathTest\\.FirstNamedFailureEndsTheTestThatWaits: "
        "planted: the other side returned");
    // What the test said it was doing comes with it.
    EXPECT_EXIT(
        {
            tb::set_failure_context("sweeping one cause");
            tb::fail("planted");
            std::_Exit(11);
        },
        ::testing::ExitedWithCode(tb::harness::kFirstFailureExit),
        "testbed: while sweeping one cause");
}

// A failure a testbed self-test plants on purpose is only recorded while
// it says it expects one.
TEST(TbMain, ExpectedFailuresAreOnlyRecorded)
{
    {
        tb::FailuresExpected planted;
        tb::fail("expected %d", 1);
    }
    tb::expect_failures_until_reset();
    tb::fail("expected %d", 2);
    EXPECT_EQ(tb::take_failures(), (std::vector<std::string>{"expected 1", "expected 2"}));
}

} // namespace
