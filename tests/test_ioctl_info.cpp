// Debug, trace, version and board information codes through the ioctl
// entry point, as 64- and 32-bit callers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "ioctl_requests.h"
#include "base/kiv_internal.h"
#include "ioctl/kivioctl.h"
#include "os/tb.h"
#include "os/tb_os.h"

using tb::harness::CoreTest;
using tb::harness::Process;
using tb::harness::Reply;
using tb::harness::Request;

namespace {

constexpr int kCam3 = 0x34; // camera family, three channels

// Boots one three-channel camera board and asks every code through channel 1.
class InfoCodes : public CoreTest {
  protected:
    Process p;
    Kiv_Dev *d = nullptr;
    void SetUp() override
    {
        ASSERT_EQ(start({kCam3}), 0);
        d = dev(1);
    }
    Reply call(const Request &r) { return tb::harness::ioctl(p, d, r); }
    // Sends a scalar request, expects result 0 and answers the first returned word.
    uint32_t answer(uint32_t code, uint32_t v = 0, bool is32 = false)
    {
        const Reply r = call(scalar_req(code, v, is32));
        EXPECT_EQ(r.result, 0);
        return r.as<uint32_t>();
    }
};

} // namespace

TEST_F(InfoCodes, SimpleAnswersAndStoresBothCallerKinds)
{
    // Sizes and the address are set wider than 32 bits; the answers keep only the low 32 bits, so
    // 0x12345678ABCD reads as 0x5678ABCD.
    d->m_MemSize = 0x100000000ul + 0x2000;
    d->m_Mem2Size = 0x800;
    d->kiv_paddr = 0x12345678ABCDull;
    d->m_Overflow = 6;
    for (bool is32 : {false, true}) {
        SCOPED_TRACE(is32);
        EXPECT_EQ(answer(KG_DEVID, 0, is32), (uint32_t)kCam3);
        EXPECT_EQ(answer(KG_MEMSIZE, 0, is32), 0x2000u) << "low 32 bits";
        EXPECT_EQ(answer(KG_MEM2SIZE, 0, is32), 0x800u);
        EXPECT_EQ(answer(KG_PADDR, 0, is32), 0x5678ABCDu);
        // 0xFFFFFFF4 is -12 as an unsigned word.
        EXPECT_EQ(answer(KG_NOMEM, 0, is32), 0xFFFFFFF4u);
        EXPECT_EQ(answer(KG_OVERFLOW, 0, is32), 6u);
        EXPECT_EQ(answer(KG_TRACEBUF_SIZE, 0, is32), 1024u);
        EXPECT_EQ(answer(KG_TRACE_ENTRIES, 0, is32), d->m_TraceEntrys);

        // Only the low 16 bits are kept: 0x00070003 stores 3.
        answer(KS_TIMESTAMP_LEVEL, 0x00070003, is32);
        EXPECT_EQ(d->m_TimeStampLevel, 3u) << "low 16 bits";
        answer(KS_DRIVER_TYPE, 0xD00D, is32);
        EXPECT_EQ(answer(KG_DRIVER_TYPE, 0, is32), 0xD00Du);
        // KS_TIMETYPE asked through channel 1 takes the section with tag 21 on channel 0's record.
        const kiv_u32 sections = dev(0)->m_lock_array[21];
        answer(KS_TIMETYPE, 9, is32);
        EXPECT_EQ(d->m_timetype, 9u);
        EXPECT_EQ(dev(0)->m_lock_array[21], sections + 1);

        answer(KS_INCTIMEOUT, 0, is32);
        answer(KS_INCTIMEOUT, 0, is32);
        EXPECT_EQ(answer(KG_TIMEOUTS, 0, is32), 2u);
        // The reset clears both the timeout and overflow counts; 928 restores the overflow count
        // for the 32-bit pass.
        answer(KS_RESETCOUNT, 0, is32);
        EXPECT_EQ(answer(KG_TIMEOUTS, 0, is32), 0u);
        EXPECT_EQ(answer(KG_OVERFLOW, 0, is32), 0u);
        d->m_Overflow = 6;
    }
}

TEST_F(InfoCodes, DebugSetsLevelMasksAndTraceLevel)
{
    struct Case {
        uint32_t value;
        int level;
        int trace;
        unsigned top; // highest mask level that gets the categories
    };
    // The low half of the value is the debug level and the high half the trace level. Levels up to
    // the debug level, capped at 10, get the category bits, so 0x0005000C reaches level 10 and 0
    // reaches only level 0.
    for (const Case &c : {Case{0x00020005, 5, 2, 5}, Case{0x0005000C, 12, 5, 10}, Case{0, 0, 0, 0}}) {
        SCOPED_TRACE(c.value);
        for (unsigned l = 0; l <= 10; ++l)
            d->DebugMask[l] = 0x00040001; // the lock category and a non-category bit stay
        EXPECT_EQ(answer(KS_DEBUG, c.value), c.value) << "echo";
        EXPECT_EQ(d->m_DebugLevel, c.level);
        EXPECT_EQ(d->m_TraceLevel, c.trace);
        EXPECT_EQ(answer(KG_DEBUG), (uint32_t)c.level);
        for (unsigned l = 0; l <= 10; ++l)
            EXPECT_EQ(d->DebugMask[l], l <= c.top ? 0xFFDFFF01u : 0x00040001u) << l;
    }
    // The low byte picks level 3 and the other bits are added to its mask: 0x00040001 | 0x1000 =
    // 0x00041001.
    EXPECT_EQ(answer(KS_DEBUG_MASK, 0x00001003), 0x00001003u);
    EXPECT_EQ(answer(KG_DEBUG_MASK, 3), 0x00041001u);
    // 0xFF00 has a low byte of 0, so it reads level 0.
    EXPECT_EQ(answer(KG_DEBUG_MASK, 0xFF00), 0xFFDFFF01u) << "the level is the low byte";
    EXPECT_EQ(answer(KG_DEBUG_MASK, 4), 0x00040001u);
    // Level 11 is past the table and answers all ones.
    EXPECT_EQ(answer(KG_DEBUG_MASK, 11), 0xFFFFFFFFu);
}

// Blocks of the 128-byte strings: cut to the output size, never past 128.
TEST_F(InfoCodes, VersionAndBuildIdOverOutputSizes)
{
    const std::string version = "5.6.10.0 11/30/2026";
    const std::string id = kiv_build_id;
    ASSERT_EQ(id.size(), 25u);
    // The reply is cut to the output size, at most 128 bytes, and NUL-padded past the string. The
    // build id carries " 64 bit" for both caller widths.
    for (bool is32 : {false, true}) {
        for (uint32_t out : {20u, 28u, 128u, 200u}) {
            SCOPED_TRACE(testing::Message() << is32 << " out " << out);
            Request r;
            r.code = KG_VERSION;
            r.out_size = out;
            r.is32 = is32;
            Reply v = call(r);
            EXPECT_EQ(v.result, 0);
            const uint32_t n = std::min(out, 128u);
            EXPECT_EQ(v.bytes_returned, n);
            std::string want = version;
            want.resize(n, '\0');
            EXPECT_EQ(std::string(v.out.begin(), v.out.begin() + n), want);

            r.code = KG_BUILDID;
            Reply b = call(r);
            EXPECT_EQ(b.result, 0);
            EXPECT_EQ(b.bytes_returned, n);
            std::string wb = id + " 64 bit";
            wb.resize(n, '\0');
            EXPECT_EQ(std::string(b.out.begin(), b.out.begin() + n), wb);
        }
    }
    // 20 bytes: the first 20 characters, no suffix, no NUL
    Request r;
    r.code = KG_BUILDID;
    r.out_size = 20;
    const Reply b = call(r);
    // 20 bytes hold only the first 20 characters of the 25-character id.
    EXPECT_EQ(std::string(b.out.begin(), b.out.end()), id.substr(0, 20));
}

TEST_F(InfoCodes, MaxChanIsTheCallsResult)
{
    // The answer is the channel count, 3, as the call's result, with no bytes returned; the
    // argument 0x77 changes nothing.
    const Reply r = call(scalar_req(KG_MAXCHAN, 0x77));
    EXPECT_EQ(r.result, 3);
    EXPECT_EQ(r.bytes_returned, 0u);
    EXPECT_EQ(tb::harness::log_count("NCHANNELS 3"), 1u);
    // Below level 0 the count is not logged again.
    d->m_DebugLevel = -1;
    EXPECT_EQ(call(scalar_req(KG_MAXCHAN, 0)).result, 3);
    EXPECT_EQ(tb::harness::log_count("NCHANNELS 3"), 1u) << "silent below level 0";
}

TEST_F(InfoCodes, TraceBufferHeaderAndCuts)
{
    // Two values after the clear make four words, so the next free index is 6.
    answer(KS_CLEAR_TRACEBUF);
    KivTrace(d, 0xAAAA);
    KivTrace(d, 0xBBBB);
    struct Case {
        uint32_t out;
        uint32_t bytes;
    };
    // A reply is cut to the output size: 6 bytes give a partial header, and 4096 bytes are the
    // whole ring of 1024 words.
    for (const Case &c : {Case{16, 16}, Case{6, 6}, Case{4096, 4096}, Case{0, 0}}) {
        SCOPED_TRACE(c.out);
        Request r;
        r.code = KG_TRACEBUF;
        r.out_size = c.out;
        const Reply reply = call(r);
        EXPECT_EQ(reply.result, 0);
        EXPECT_EQ(reply.bytes_returned, c.bytes);
        std::vector<uint32_t> w(4, 0);
        if (c.bytes >= 16) {
            std::memcpy(w.data(), reply.out.data(), 16);
            EXPECT_EQ(w[0], 4u) << "words written";
            EXPECT_EQ(w[1], 6u) << "next index";
            EXPECT_EQ(w[2], (1u << 28) | 0u) << "channel 1, count 0";
            EXPECT_EQ(w[3], 0xAAAAu);
        }
    }
    // a ring of 1024 words: a bigger stage cannot be asked for
    EXPECT_EQ(answer(KG_TRACEBUF_SIZE), 1024u);
}

TEST_F(InfoCodes, TraceBufferOfAChannelWithoutRingIsEmpty)
{
    // With no ring, the dump answers 0 bytes and the range read still succeeds.
    kiv_free_tracebuf(d); // as a channel whose ring could not be had
    Request r;
    r.code = KG_TRACEBUF;
    r.out_size = 64;
    const Reply reply = call(r);
    EXPECT_EQ(reply.result, 0);
    EXPECT_EQ(reply.bytes_returned, 0u);

    buf_args a{};
    a.addr = reinterpret_cast<uint64_t>(p.alloc(64));
    a.size = 64;
    r = Request{};
    r.code = KG_TRACE_RANGE;
    r.arg(a);
    EXPECT_EQ(call(r).result, 0);
}

TEST_F(InfoCodes, TraceResizeRestartsAndRangeReadsReachTheUser)
{
    KivTrace(d, 0x1111);
    // 500 words are raised to 1024, and the new ring starts empty.
    EXPECT_EQ(answer(KS_TRACEBUF_SIZE, 500), 500u);
    EXPECT_EQ(d->m_TraceBufSize, 1024u) << "at least 1024 words";
    EXPECT_EQ(d->m_TraceEntrys, 0u) << "a new ring starts empty";
    KivTrace(d, 0x2222);
    KivTrace(d, 0x3333);
    for (bool is32 : {false, true}) {
        // A 32-bit caller gets a buffer at an address that fits in 32 bits.
        void *user = is32 ? p.alloc32(16) : p.alloc(16);
        buf_args a{};
        a.addr = reinterpret_cast<uint64_t>(user);
        // 16 bytes from index 2 are words 2 to 5, so w[1] is index 3 (0x2222) and w[3] is index 5
        // (0x3333).
        a.index = 2;
        a.size = 16;
        Request r;
        r.code = KG_TRACE_RANGE;
        r.arg(a);
        r.is32 = is32;
        EXPECT_EQ(call(r).result, 0);
        std::vector<uint32_t> w(4);
        p.read(user, w.data(), 16);
        EXPECT_EQ(w[1], 0x2222u);
        EXPECT_EQ(w[3], 0x3333u);
    }
}

TEST_F(InfoCodes, ReferenceTimeAndTimeStampMark)
{
    tb::os::set_clock_us(12'000'345);
    const Reply r = call(buf_req(KG_REFTIME, 0, 0));
    kiv_timespec_t ts{};
    std::memcpy(&ts, r.out.data(), sizeof ts);
    EXPECT_EQ(ts.tv_sec, 12u);
    // each clock read moves the clock by 1 us
    EXPECT_GE(ts.tv_nsec, 345000u);
    EXPECT_LT(ts.tv_nsec, 360000u);
    EXPECT_EQ(ts.tv_nsec % 1000, 0u) << "microseconds as nanoseconds";

    answer(KS_CLEAR_TRACEBUF);
    // The mark writes a marker, then the argument 0x77, then a time-stamp marker, at the value
    // slots 3, 5 and 7.
    answer(KS_REFTMSTAMP, 0x77);
    EXPECT_EQ(d->m_TraceBuf[3], 0x1025u);
    EXPECT_EQ(d->m_TraceBuf[5], 0x77u);
    EXPECT_EQ(d->m_TraceBuf[7], 0x1018u);
}

TEST_F(InfoCodes, ConfigCopyTable)
{
    for (int i = 0; i < 16; ++i)
        d->m_PciData[i] = 0x03020100u + 0x04040404u * (uint32_t)i; // byte k = k
    struct Case {
        uint32_t count;
        uint32_t offset;
        uint32_t out;
        uint32_t bytes;
    };
    // The space is 64 bytes. Offset 60 leaves 4, and offset 8 with the largest count leaves 56.
    // Offset 4 with count 16 is cut to the 8-byte output. Offsets at or past 64, including ones
    // near the top of 32 bits, and count 0 give nothing.
    const Case cases[] = {
        {8, 60, 16, 4},          {8, 0, 16, 8},          {16, 4, 8, 8},
        {0xFFFFFFFF, 8, 64, 56}, {4, 64, 16, 0},         {0xFFFFFFFF, 0xFFFFFFF0, 64, 0},
        {0, 0, 16, 0},           {0x10, 0xFFFFFFFF, 16, 0},
    };
    for (bool is32 : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << is32 << " count " << c.count << " off " << c.offset);
            const Reply r = call(buf_req(KG_CONFIG_COPY, c.count, c.offset, 0, is32, c.out));
            EXPECT_EQ(r.result, 0);
            EXPECT_EQ(r.bytes_returned, c.bytes);
            for (uint32_t i = 0; i < c.bytes; ++i)
                EXPECT_EQ(r.out[i], (uint8_t)(c.offset + i)) << i;
        }
    }
}

TEST_F(InfoCodes, ConfigWordsOnlyInsideTheSpaceAndAligned)
{
    board(0).config_write(0x40, 0xA1B2C3D4);
    // The value is preset to all ones, so an upper half of 0 in the answer shows the word was
    // zero-extended.
    Reply r = call(buf_req(KG_CONFIG, 0xFFFFFFFFFFFFFFFFull, 0x40));
    EXPECT_EQ(r.result, 0);
    kiv_buf b{};
    std::memcpy(&b, r.out.data(), sizeof b);
    EXPECT_EQ(b.value, 0xA1B2C3D4ull) << "zero-extended";

    EXPECT_EQ(call(buf_req(KS_CONFIG, 0x11223344, 0x44)).result, 0);
    EXPECT_EQ(board(0).config_read(0x44), 0x11223344u);

    // refused before any access (the board would fail the test on one)
    for (uint32_t off : {0x100u, 0x42u, 0xFFFFFFFCu}) {
        SCOPED_TRACE(off);
        r = call(buf_req(KG_CONFIG, 0, off));
        EXPECT_EQ(r.result, -22);
        EXPECT_EQ(r.bytes_returned, 0u);
        EXPECT_EQ(call(buf_req(KS_CONFIG, 0, off)).result, -22);
    }
}

TEST_F(InfoCodes, DmaInfoBlockIsCutToTheOutput)
{
    // Both an 8-byte and a 4096-byte output come back full.
    for (uint32_t out : {8u, 4096u}) {
        Request r;
        r.code = KG_DMA_INFO;
        r.out_size = out;
        const Reply reply = call(r);
        EXPECT_EQ(reply.result, 0);
        EXPECT_EQ(reply.bytes_returned, out);
    }
}

TEST_F(InfoCodes, LoggingAidsRunAndAnswer)
{
    // Each logging aid returns 0.
    EXPECT_EQ(call(scalar_req(KS_DUMP_SGLIST, 0)).result, 0);
    EXPECT_EQ(call(scalar_req(KS_DUMP_CACHE, 0)).result, 0);
    EXPECT_EQ(call(scalar_req(KG_KERNEL_ALLOC, 0)).result, 0);
    EXPECT_EQ(call(scalar_req(KS_REG_TRACE, 0)).result, 0);
}
