// Camera serial link: the transmit and receive rings (wrap, overrun, slot
// marks), the write's interrupt enables, the read and its trace, the reset,
// and the wait with a count, for a response and for the wait character,
// woken by a stand-in interrupt path that feeds received bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "board/remote_regs.h"
#include "family/fyn.h"
#include "harness/harness.h"
#include "family/kiv_family.h"
#include "base/kiv_internal.h"
#include "regs/kiv_set.h"
#include "os/tb.h"
#include "os/tb_os.h"

using tb::board::RemoteRegs;
using tb::harness::CoreTest;
using tb::harness::Process;
using tb::harness::StartOptions;

namespace {

// The board id passed to start; with the remote profile the fixture requires the started device to
// carry a serial block, and asserts so in SetUp.
constexpr int kFynId = 0x10;
constexpr uint8_t kIntControl = 0x0C; // FYN_INT_CONTROL
constexpr int kReadTag = 13;          // KG_SERIAL's section
constexpr int kResetTag = 37;         // KS_RESETSERIAL's section
// Size of both rings, taken to be 2048; a full ring holds only kRing - 1 bytes, because the
// producer may not meet the consumer while bytes are held.
constexpr int kRing = KIV_SERIAL_RING;

// What the stand-in interrupt path delivers next, as one burst.
std::vector<uint8_t> g_burst;

// The camera handler's receive side: the bytes of one interrupt, then the
// wake-up decision, inside the board critical section.
int receive_burst(Kiv_Dev *dev)
{
    // The whole burst is fed inside the interrupt critical section, as the handler would, so a
    // reader or waiter in another section never sees half a burst.
    kiv_start_critical_src(dev, kiv::tag::kInterrupt);
    for (uint8_t b : g_burst)
        fyndrv_serial_rx_byte(dev, b);
    // The wake-up decision is made once per burst and sees only its last byte, which is why a wait
    // character ends a wait only as the final byte of an interrupt; an empty burst feeds nothing
    // and wakes nothing.
    if (!g_burst.empty())
        fyndrv_serial_rx_wake(dev, g_burst.back());
    kiv_end_critical_src(dev, kiv::tag::kInterrupt);
    // deliver expects this value back from board(0).interrupt().
    return 1;
}

// Each test starts one board, routes its interrupt entry to receive_burst and clears the trace,
// access and log records, so every expectation counts only what the test itself did.
class Serial : public CoreTest {
protected:
    Kiv_Dev *d = nullptr;
    kiv_serial *s = nullptr;

    void SetUp() override
    {
        StartOptions o;
        o.profiles.push_back(tb::board::remote_profile());
        ASSERT_EQ(start({kFynId}, o), 0);
        d = dev(0);
        s = d->m_serial;
        ASSERT_NE(s, nullptr);
        // From here on board(0).interrupt() runs receive_burst on whatever g_burst holds at that
        // moment.
        tb::board::set_intr_entry(receive_burst);
        // g_burst is global and outlives a test, so it is emptied before anything can deliver it.
        g_burst.clear();
        kiv_clear_tracebuf(d);
        tb::board::clear_accesses();
        remote()->clear_log();
        tb::os::clear_log();
    }

    RemoteRegs *remote() { return RemoteRegs::of(board(0)); }
    KivWaitHandle waiter() { return d->os.serial_wait; }

    void deliver(const std::string &bytes)
    {
        // The burst is cleared again after the interrupt so a later interrupt, such as one from
        // another path, does not feed the same bytes twice.
        g_burst.assign(bytes.begin(), bytes.end());
        EXPECT_EQ(board(0).interrupt(), 1);
        g_burst.clear();
    }

    void write(const std::string &bytes, int flags = 0)
    {
        fyndrv_serial_write(d, reinterpret_cast<const kiv_u8 *>(bytes.data()), (int)bytes.size(),
                            flags);
    }

    std::string read(int size)
    {
        // At least one byte is allocated so data() is usable when size is 0 or negative; size
        // itself is passed through unchanged so those cases reach the read.
        std::vector<kiv_u8> buf(size > 0 ? (size_t)size : 1, 0);
        kiv_start_critical_src(d, kReadTag);
        // Only the n bytes reported are turned into the result; the rest of buf stays zero and is
        // ignored.
        const kiv_u32 n = fyndrv_serial_read(d, buf.data(), size);
        kiv_end_critical_src(d, kReadTag);
        return std::string(buf.begin(), buf.begin() + n);
    }

    void reset()
    {
        kiv_start_critical_src(d, kResetTag);
        EXPECT_EQ(fyndrv_serial_init(d), 0);
        kiv_end_critical_src(d, kResetTag);
    }

    // Every transmit slot the interrupt handler would send, in order.
    std::vector<uint16_t> drain_tx()
    {
        std::vector<uint16_t> out;
        kiv_u16 slot;
        kiv_start_critical_src(d, kiv::tag::kInterrupt);
        // The size bound stops the loop after kRing + 1 slots if the ring never reports empty, so
        // a broken consumer fails the comparison instead of hanging.
        while (fyndrv_serial_tx_next(d, &slot) && out.size() <= (size_t)kRing)
            out.push_back(slot);
        kiv_end_critical_src(d, kiv::tag::kInterrupt);
        return out;
    }

    // Trace values since the last clear.
    std::vector<uint32_t> trace()
    {
        std::vector<uint32_t> v;
        // Entries are pairs starting at index 2; the second word of each pair is the value, e.g.
        // m_TraceIdx 6 yields m_TraceBuf[3] and m_TraceBuf[5].
        for (kiv_u32 i = 2; i + 1 < d->m_TraceIdx; i += 2)
            v.push_back(d->m_TraceBuf[i + 1]);
        return v;
    }

    void preset_rx(int producer, int consumer, int count)
    {
        // Sets the receive ring indices directly so a test can start near the wrap point without
        // feeding a ring's worth of bytes first.
        s->m_Rd_producer = producer;
        s->m_Rd_consumer = consumer;
        s->m_Rd_count = count;
    }
};

} // namespace

// ---- write --------------------------------------------------------------------------

TEST_F(Serial, WriteQueuesBytesAndMarksTheLast)
{
    write("AB\r");
    EXPECT_EQ(s->m_Wr_count, 3);
    EXPECT_EQ(s->m_Wr_producer, 3);
    EXPECT_EQ(s->m_Wr_consumer, 0);
    EXPECT_EQ(s->m_SaveResp, 0u);
    write("xy", kiv::serial::kFlagSaveResp);
    EXPECT_EQ(s->m_SaveResp, 1u);
    // 0x4000 marks the last byte of each write and kFlagSaveResp adds 0x0800 to it, so 'y' becomes
    // 0x4800 | 'y' while '\r' of the plain write gets only 0x4000.
    EXPECT_EQ(drain_tx(), (std::vector<uint16_t>{'A', 'B', 0x4000 | '\r', 'x', 0x4800 | 'y'}));
    EXPECT_EQ(s->m_Wr_count, 0);
    kiv_u16 slot = 0xFFFF;
    EXPECT_EQ(fyndrv_serial_tx_next(d, &slot), 0) << "empty ring";
    EXPECT_EQ(slot, 0xFFFF);
}

TEST_F(Serial, WriteEnablesTheSerialInterruptsEvenForNoBytes)
{
    // Remote register accesses outside a critical section are recorded, and unlocked_accesses must
    // still be zero at the end.
    remote()->require_critical_section(true, true);
    for (int size : {0, 2}) {
        SCOPED_TRACE(size);
        // 0x80 is preset so the expected 0x9F shows the write keeping that bit and adding 0x1F
        // (0x80 | 0x1F).
        remote()->set_reg(kIntControl, 0x80);
        kiv_start_critical_src(d, kiv::tag::kStartBuffers);
        // Clearing the mask first proves that the write itself turns on the 0xC0 enables, even
        // when size is 0.
        kiv_set_interrupt_mask(d, 0);
        kiv_end_critical_src(d, kiv::tag::kStartBuffers);
        remote()->clear_log();

        fyndrv_serial_write(d, reinterpret_cast<const kiv_u8 *>("hi"), size, 0);
        EXPECT_EQ(remote()->writes_to(kIntControl), std::vector<uint8_t>{0x9F});
        EXPECT_EQ(kiv_get_interrupt_mask(d) & 0xC0u, 0xC0u) << "remote and DMA enables";
        EXPECT_EQ(s->m_Wr_count, size);
    }
    EXPECT_EQ(remote()->unlocked_accesses(), 0u);
    EXPECT_TRUE(tb::os::assert_no_locks_held());
    remote()->require_critical_section(false); // module stop runs without it
}

TEST_F(Serial, WriteTracesSizeAndTheFirstSixteenBytes)
{
    const std::string text = "0123456789abcdefXYZ";
    write(text.substr(0, 6));
    write(text);
    write("", 0);
    // Each write traces 0x1012, its size, then four words packing up to 16 bytes little-endian
    // with zero fill: "012345" gives 0x33323130 and 0x3534, the 19-byte text stops after "cdef",
    // and the empty write traces only zeros.
    EXPECT_EQ(trace(), (std::vector<uint32_t>{
                           0x1012, 6, 0x33323130, 0x3534, 0, 0,                      //
                           0x1012, 19, 0x33323130, 0x37363534, 0x62613938, 0x66656463, //
                           0x1012, 0, 0, 0, 0, 0}));
}

TEST_F(Serial, WriteDebugLineShowsTheTextUpToTheLineEnd)
{
    kiv_set_debug_mask(d, 4, KIV_DBG_SERIAL);
    s->m_LastSeq = 0x21;
    write("AT+X\r\nmore", kiv::serial::kFlagSaveResp);
    write("0123456789abcdefghij");
    // The first line shows the text cut at "\r\n" and the sequence 0x21 as 21; the second shows
    // the 20-byte text cut to its first 16 characters.
    EXPECT_EQ(tb::harness::log_count("write AT+X 21 0 SaveResp 1 this 0"), 1u);
    EXPECT_EQ(tb::harness::log_count("write 0123456789abcdef 21"), 1u);
}

TEST_F(Serial, WriteWrapsTheTransmitRing)
{
    // Two slots before the end: 'a' and 'b' take kRing - 2 and kRing - 1, 'c' and 'd' wrap to 0
    // and 1, leaving the producer at 2.
    s->m_Wr_producer = s->m_Wr_consumer = kRing - 2;
    write("abcd");
    EXPECT_EQ(s->m_Wr_producer, 2);
    EXPECT_EQ(s->m_Wr_count, 4);
    EXPECT_EQ(s->m_Wr_buf[kRing - 1], 'b');
    EXPECT_EQ(s->m_Wr_buf[0], 'c');
    EXPECT_EQ(drain_tx(), (std::vector<uint16_t>{'a', 'b', 'c', 0x4000 | 'd'}));
    EXPECT_EQ(s->m_Wr_consumer, 2);
}

// A full ring keeps the newest 2047 bytes: the producer never meets the
// consumer while bytes are held.
TEST_F(Serial, OverlongWriteKeepsTheNewestBytes)
{
    std::string big(kRing, '\0');
    // Byte i holds i & 0xFF, so the first byte kept (the value 1) shows exactly one byte was
    // dropped.
    for (int i = 0; i < kRing; ++i)
        big[i] = (char)(i & 0xFF);
    write(big);
    EXPECT_EQ(s->m_Wr_count, kRing - 1);
    EXPECT_EQ(s->m_Wr_producer, 0) << "2048 puts wrap the producer to its start";
    EXPECT_EQ(s->m_Wr_consumer, 1) << "the first byte was dropped";
    const std::vector<uint16_t> sent = drain_tx();
    ASSERT_EQ(sent.size(), (size_t)kRing - 1);
    EXPECT_EQ(sent.front(), 1);
    EXPECT_EQ(sent.back(), 0x4000 | ((kRing - 1) & 0xFF));

    // A nearly full ring drops only what does not fit.
    s->m_Wr_producer = s->m_Wr_consumer = 0;
    s->m_Wr_count = 0;
    // 2040 + 10 = 2050 bytes for 2047 places: the three oldest 'o's go, leaving 2037 'o's followed
    // by the ten digits.
    write(std::string(2040, 'o'));
    write("0123456789");
    EXPECT_EQ(s->m_Wr_count, kRing - 1);
    const std::vector<uint16_t> after = drain_tx();
    ASSERT_EQ(after.size(), (size_t)kRing - 1);
    const auto is_o = [](uint16_t v) { return (v & 0xFF) == 'o'; };
    EXPECT_EQ(std::count_if(after.begin(), after.end(), is_o), 2037);
    EXPECT_EQ(after.back(), 0x4000 | '9');
}

// ---- read and receive ------------------------------------------------------------------

TEST_F(Serial, ReadTakesWhatIsHeldAndTracesIt)
{
    deliver("abc");
    kiv_clear_tracebuf(d);
    EXPECT_EQ(read(10), "abc");
    EXPECT_EQ(s->m_Rd_count, 0);
    EXPECT_EQ(s->m_Rd_consumer, 3);
    // A read traces 0x1011, the count, the bytes packed little-endian ("abc" is 0x00636261) and
    // 0x1013.
    EXPECT_EQ(trace(), (std::vector<uint32_t>{0x1011, 3, 0x00636261, 0x1013}));

    deliver("12345");
    kiv_clear_tracebuf(d);
    EXPECT_EQ(read(2), "12");
    EXPECT_EQ(read(5), "345");
    EXPECT_EQ(trace(), (std::vector<uint32_t>{0x1011, 2, 0x3231, 0x1013, //
                                              0x1011, 3, 0x353433, 0x1013}));
}

TEST_F(Serial, ReadReturnsNothingWhenItMayNot)
{
    EXPECT_EQ(read(4), "") << "empty ring";
    deliver("xyz");
    kiv_clear_tracebuf(d);
    // Size 0, a negative size and m_DoingM each make the read return nothing, consume nothing and
    // trace nothing.
    EXPECT_EQ(read(0), "");
    EXPECT_EQ(read(-1), "");
    s->m_DoingM = 1;
    EXPECT_EQ(read(4), "");
    s->m_DoingM = 0;
    EXPECT_EQ(s->m_Rd_count, 3) << "nothing was consumed";
    EXPECT_TRUE(trace().empty());
    EXPECT_EQ(read(4), "xyz");
}

TEST_F(Serial, ReceiveOverrunKeepsTheNewestAndCountsEveryByte)
{
    // Starting at kRing - 3 and feeding kRing + 2 bytes puts the producer at (2 * kRing - 1) %
    // kRing = kRing - 1 and the consumer one past it, at 0.
    preset_rx(kRing - 3, kRing - 3, 0);
    std::string burst;
    for (int i = 0; i < kRing + 2; ++i)
        burst.push_back((char)('A' + i % 26));
    deliver(burst);
    EXPECT_EQ(s->m_Rd_count, kRing - 1);
    // m_RcvInts counts every byte received, the three overwritten ones included.
    EXPECT_EQ(s->m_RcvInts, (kiv_u32)kRing + 2);
    EXPECT_EQ(s->m_Rd_producer, (kRing - 3 + kRing + 2) % kRing);
    EXPECT_EQ(s->m_Rd_consumer, (s->m_Rd_producer + 1) % kRing);
    const std::string got = read(kRing);
    EXPECT_EQ(got, burst.substr(3)) << "the three oldest were overwritten";
}

// ---- reset ----------------------------------------------------------------------------

TEST_F(Serial, ResetEmptiesTheRingsAndKeepsTheWaitSettings)
{
    write("queued");
    deliver("held");
    s->m_WriteBusy = 1;
    s->m_DoingM = 1;
    s->m_WaitResp = 1;
    s->m_WaitRef = 7;
    s->m_SaveResp = 1;
    s->m_Rd_wait = 5;
    s->m_WaitForChar = 1;
    s->m_WaitChar = '>';
    s->m_HaveWaitChar = 1;
    s->m_SaveThisResp = 3;
    s->m_LastSeq = 9;
    // Ring indices, counts, busy and response flags are cleared; the wait character and count
    // settings, m_SaveThisResp and m_LastSeq are left as they were.
    reset();
    EXPECT_EQ(s->m_Wr_producer | s->m_Wr_consumer | s->m_Rd_producer | s->m_Rd_consumer, 0);
    EXPECT_EQ(s->m_Wr_count, 0);
    EXPECT_EQ(s->m_Rd_count, 0);
    EXPECT_EQ(s->m_WriteBusy | s->m_DoingM | s->m_WaitResp | s->m_WaitRef | s->m_RcvInts |
                  s->m_SaveResp,
              0u);
    EXPECT_EQ(s->m_Rd_wait, 5);
    EXPECT_EQ(s->m_WaitForChar, 1);
    EXPECT_EQ(s->m_WaitChar, '>');
    EXPECT_EQ(s->m_HaveWaitChar, 1);
    EXPECT_EQ(s->m_SaveThisResp, 3u);
    EXPECT_EQ(s->m_LastSeq, 9u);
    EXPECT_EQ(read(8), "");
    kiv_u16 slot;
    EXPECT_EQ(fyndrv_serial_tx_next(d, &slot), 0);
}

// ---- wait -------------------------------------------------------------------------------

TEST_F(Serial, WaitWithCountReturnsAtOnceWhenEnoughIsHeld)
{
    deliver("1234567");
    s->m_WaitRef = 3;
    const unsigned long sleeps = tb::os::sleep_count(waiter());
    Process p;
    int r = -1;
    // Seven bytes held against a count of 5: the wait returns the count held, 7, without sleeping,
    // and clears m_Rd_wait.
    p.run([&] { r = fyndrv_serial_wait(d, 1000, 5); });
    EXPECT_EQ(r, 7);
    EXPECT_EQ(tb::os::sleep_count(waiter()), sleeps);
    EXPECT_EQ(s->m_WaitRef, 3u) << "no wait ended, so the reference stays";
    EXPECT_EQ(s->m_Rd_wait, 0);
}

TEST_F(Serial, WaitWithCountSleepsUntilTheCountArrives)
{
    deliver("ab");
    Process p;
    int r = -1;
    p.start([&] { r = fyndrv_serial_wait(d, 1000, 5); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(waiter(), 1));
    EXPECT_EQ(s->m_Rd_wait, 5);
    // The sleeping wait records its count in m_Rd_wait; bytes arriving below it do not wake it,
    // the fifth does.
    deliver("cd"); // four held: not yet
    EXPECT_TRUE(tb::os::expect_asleep(waiter(), 1, "four of five bytes held"));
    deliver("e");
    p.join();
    EXPECT_EQ(r, 5);
    EXPECT_EQ(s->m_Rd_wait, 0);
    // m_WaitRef takes the count held when the wait ended, 5 here.
    EXPECT_EQ(s->m_WaitRef, 5u);
    EXPECT_EQ(read(8), "abcde");
}

TEST_F(Serial, ResponseWaitEndsOnAnyByteAndOnlyWhenNoneCameSince)
{
    // Nothing arrived since the last wait ended: sleep for a response.
    Process p;
    int r = -1;
    // With nothing held and m_WaitRef 0 a count of 0 means a response wait: it sets m_WaitResp and
    // sleeps until any byte arrives.
    p.start([&] { r = fyndrv_serial_wait(d, 1000, 0); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(waiter(), 1));
    EXPECT_EQ(s->m_WaitResp, 1u);
    deliver("k");
    p.join();
    EXPECT_EQ(r, 1);
    EXPECT_EQ(s->m_WaitResp, 0u);
    EXPECT_EQ(s->m_WaitRef, 1u);

    // A byte came in between: the next response wait returns at once.
    deliver("j");
    const unsigned long sleeps = tb::os::sleep_count(waiter());
    // Two bytes held against m_WaitRef 1 show a byte came since the last wait, so the wait returns
    // 2 at once and m_WaitRef is not updated.
    p.run([&] { r = fyndrv_serial_wait(d, 1000, 0); });
    EXPECT_EQ(r, 2);
    EXPECT_EQ(tb::os::sleep_count(waiter()), sleeps);
    EXPECT_EQ(s->m_WaitRef, 1u);
}

TEST_F(Serial, WaitThatRunsOutOrIsSignalledReportsTheCountAndDisarms)
{
    // At 1000 ticks per second the timeout of 50 is reached by advancing 50 ticks; a signal ends
    // the wait the same way, returning the count held and clearing m_Rd_wait and m_WaitResp.
    tb::os::set_hz(1000);
    deliver("z");
    s->m_WaitRef = 1;
    for (bool signal : {false, true}) {
        SCOPED_TRACE(signal);
        Process p;
        int r = -1;
        p.start([&] { r = fyndrv_serial_wait(d, 50, 4); });
        ASSERT_TRUE(tb::os::wait_for_sleepers(waiter(), 1));
        if (signal)
            tb::os::send_signal(p.pid());
        else
            tb::os::advance_ticks(50);
        p.join();
        EXPECT_EQ(r, 1);
        EXPECT_EQ(s->m_Rd_wait, 0);
        EXPECT_EQ(s->m_WaitResp, 0u);
        EXPECT_EQ(s->m_WaitRef, 1u);
        // The signal is cleared so the next iteration's wait is not ended at once.
        tb::os::clear_signal(p.pid());
    }
}

TEST_F(Serial, WaitCharacterEndsTheWaitOnlyAsTheLastByteOfABurst)
{
    deliver("0123456");
    s->m_WaitForChar = 1;
    s->m_WaitChar = '\r';
    Process p;
    int r = -1;
    // Enough bytes are held, but the character wait is pending.
    p.start([&] { r = fyndrv_serial_wait(d, 1000, 5); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(waiter(), 1));
    // "x\ry" puts the wait character in the middle of the burst, so m_HaveWaitChar stays 0 even
    // with ten bytes held.
    deliver("x\ry");
    EXPECT_TRUE(tb::os::expect_asleep(waiter(), 1, "the character was not the last byte"));
    EXPECT_EQ(s->m_HaveWaitChar, 0);
    deliver("\r");
    p.join();
    EXPECT_EQ(r, 11);
    EXPECT_EQ(s->m_HaveWaitChar, 0) << "cleared when the wait ended";

    // Arrived before the wait: a satisfied count returns at once.
    deliver("ok\r");
    EXPECT_EQ(s->m_HaveWaitChar, 1);
    const unsigned long sleeps = tb::os::sleep_count(waiter());
    p.run([&] { r = fyndrv_serial_wait(d, 1000, 2); });
    // Eleven bytes plus "ok\r" are 14 held; the character already seen and a count of 2 satisfied
    // end the wait without sleeping.
    EXPECT_EQ(r, 14);
    EXPECT_EQ(tb::os::sleep_count(waiter()), sleeps);
    EXPECT_EQ(s->m_HaveWaitChar, 1) << "stays until a wait ends";
}

// A wake-up left over from before the wait does not end it: the wait
// clears the flag before it decides.
TEST_F(Serial, StaleWakeupDoesNotEndAWait)
{
    // A done flag set before the wait starts must not end it, so the wait still sleeps until "!"
    // arrives.
    d->os.m_serial_wait_done = 1;
    Process p;
    int r = -1;
    p.start([&] { r = fyndrv_serial_wait(d, 1000, 1); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(waiter(), 1));
    deliver("!");
    p.join();
    EXPECT_EQ(r, 1);
}

// A byte may arrive anywhere between the wait's decision and its sleep;
// the wait never misses it. Time never advances here, so a lost wake-up
// hangs the wait and the testbed fails the test.
TEST_F(Serial, NoWakeupIsLostBetweenDecisionAndSleep)
{
    tb::os::set_hang_limit_ms(5000);
    Process p;
    for (int i = 0; i < 300; ++i) {
        int r = -1;
        p.start([&] { r = fyndrv_serial_wait(d, 1000, 0); });
        // The byte may arrive before, during or after the wait's decision; each iteration must
        // still end with at least one byte reported.
        deliver("r");
        p.join();
        ASSERT_GE(r, 1) << "iteration " << i;
        // Reset empties the ring and zeroes m_WaitRef, so each iteration starts as the first did
        // and its response wait has to sleep.
        reset();
    }
    EXPECT_TRUE(tb::os::assert_no_locks_held());
}

TEST_F(Serial, WaitDebugLines)
{
    kiv_set_debug_mask(d, 5, KIV_DBG_SERIAL);
    deliver("abc");
    Process p;
    int r = -1;
    // The timeout 0x40 appears as 64 in the entry line and as 40 in the exit line; three bytes
    // held against a count of 2 return 3 at once.
    p.run([&] { r = fyndrv_serial_wait(d, 0x40, 2); });
    EXPECT_EQ(r, 3);
    EXPECT_EQ(tb::harness::log_count("--> serial_wait 2 64 have 3 ref 0 rcv 3"), 1u);
    EXPECT_EQ(tb::harness::log_count("<-- serial_wait time 40 retval 0 return 0 3 waitref 0 rcv 3"),
              1u);
}
