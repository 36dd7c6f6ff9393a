// The zent and brel families end to end: their control codes in plain and
// encoded form through kiv_private_ioctl, their initialisation, and the
// attention and count interrupts through kiv_intr.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "board/cause_at.h"
#include "brel_fixture.h"

using namespace brel_tests;
using tb::harness::log_count;

namespace {

constexpr uint32_t kC6 = 0xC6;
constexpr uint32_t kCA = 0xCA;
constexpr uint32_t kNxtCnt = 0x1C;

// Plain numbers the dispatcher keeps as common codes: only the encoded
// form reaches the family.
bool plain_forwarded(uint32_t n)
{
    return n == 207 || n == 209 || (n >= 217 && n <= 219) || (n >= 222 && n <= 225);
}

class ZentBrelTest : public BrelBoardTest {
protected:
    void boot(int id) { boot_with_block(id); }
    uint32_t reg(uint32_t off, int width = 2) { return board(0).peek(0, off, width); }
    std::vector<uint32_t> cmd_writes()
    {
        std::vector<uint32_t> v;
        for (const auto &a : tb::board::accesses({.board = board(0).index(), .window = 0,
                                                  .offset = kCmd, .width = 2,
                                                  .dir = tb::board::Dir::write}))
            v.push_back(a.value);
        return v;
    }
    // Every form of a code the family can receive.
    static std::vector<uint32_t> forms(uint32_t n, uint32_t enc)
    {
        if (plain_forwarded(n))
            return {n, enc};
        return {enc};
    }
};

// One register code: the register it reads or writes, its value before,
// the argument, and what the register or the answer holds afterwards.
struct RegRow {
    uint32_t n, enc;
    bool get;
    int width;        // of the value: 2, or 4 for the counts
    uint32_t off;     // register offset
    uint32_t preset;  // register value before
    uint32_t arg;     // set codes
    uint32_t want;    // get: the answer; set: the register after
    uint32_t answer;  // set codes that answer (field setters); 0 otherwise
};

} // namespace

class ZentBrelCodes : public ZentBrelTest {
protected:
    void run(const RegRow &r)
    {
        for (uint32_t c : forms(r.n, r.enc)) {
            for (uint32_t out : {0u, 2u, 4u}) {
                SCOPED_TRACE(testing::Message() << std::hex << "code " << c << " out " << out);
                if (r.off == 0xC8) {
                    cb->set_status_fields(static_cast<uint16_t>(r.preset));
                } else {
                    board(0).poke(0, r.off, r.preset, r.width);
                }
                const kiv_u32 t40 = tag_count(40);
                const auto in = r.width == 4 ? u32(r.arg) : u16(r.arg);
                const auto a = code(c, r.get ? u16(0x5A5A) : in, out);
                EXPECT_EQ(a.result, 0);
                EXPECT_EQ(a.bytes_returned, out);
                EXPECT_EQ(tag_count(40), t40 + 1) << "one section per code";
                if (r.get) {
                    // The value goes back only with its own size; a 2-byte
                    // argument never reaches the 32-bit scalar.
                    const uint32_t mine = out == 2 ? 0x5A5Au : 0u;
                    if (out == static_cast<uint32_t>(r.width)) {
                        EXPECT_EQ(r.width == 4 ? a.as<uint32_t>() : a.as<uint16_t>(), r.want);
                    } else if (out == 2) {
                        EXPECT_EQ(a.as<uint16_t>(), mine);
                    } else if (out == 4) {
                        EXPECT_EQ(a.as<uint32_t>(), 0u);
                    }
                } else {
                    EXPECT_EQ(reg(r.off, r.width), r.want);
                    if (out == 2 && r.width == 2) {
                        EXPECT_EQ(a.as<uint16_t>(), r.answer ? r.answer : r.arg);
                    }
                }
            }
        }
    }
};

TEST_F(ZentBrelCodes, ZentRegisterCodes)
{
    boot(kZentId);
    const std::vector<RegRow> rows = {
        {201, 0x010008C9, true, 2, kCmd, 0x1234, 0, 0x1234, 0},
        {202, 0x020008CA, false, 2, kCmd, 0x1234, 0x0042, 0x0042, 0},
        {203, 0x010008CB, true, 2, kC6, 0xBEEF, 0, 0xBEEF, 0},
        {204, 0x020008CC, false, 2, kC6, 0, 0x7777, 0x7777, 0},
        {205, 0x010008CD, true, 2, kCA, 0xCAFE, 0, 0xCAFE, 0},
        {206, 0x020008CE, false, 2, kCA, 0, 0x1111, 0x1111, 0},
        {207, 0x010008CF, true, 2, 0xC8, 0x0550, 0, 0x0550, 0},
        // The argument carries the function bits in place: 0x55 -> 0x50.
        {214, 0x020008D6, false, 2, kCmd, 0x12FF, 0x0055, 0x12DF, 0x0055},
        {216, 0x020008D8, false, 2, kCmd, 0x1200, 0x00F0, 0x1270, 0x00F0},
    };
    for (const RegRow &r : rows)
        run(r);
    // No-op: nothing written.
    tb::board::clear_accesses();
    EXPECT_EQ(code(0x020008D4, u16(1), 2).result, 0);
    EXPECT_EQ(tb::board::count_accesses({.dir = tb::board::Dir::write}), 0u);
}

TEST_F(ZentBrelCodes, BrelRegisterCodes)
{
    boot(kBrelId);
    const std::vector<RegRow> rows = {
        {201, 0x010008C9, true, 2, kCA, 0xCAFE, 0, 0xCAFE, 0},
        {202, 0x010008CA, true, 2, 0xC8, 0x0550, 0, 0x5, 0},
        {203, 0x010008CB, true, 2, kC6, 0x0040, 0, 0x2, 0},
        {204, 0x010008CC, true, 2, kC6, 0x0018, 0, 0x3, 0},
        {205, 0x010008CD, true, 2, 0xC8, 0x0670, 0, 0x6, 0},
        {208, 0x020008D0, false, 2, kCmd, 0xFFFF, 0x0123, 0x0123, 0},
        {209, 0x010008D1, true, 2, kCmd, 0x4321, 0, 0x4321, 0},
        {210, 0x020008D2, false, 2, kC6, 0, 0x0101, 0x0101, 0},
        {211, 0x010008D3, true, 2, kC6, 0x0202, 0, 0x0202, 0},
        {212, 0x020008D4, false, 2, kCA, 0, 0x0303, 0x0303, 0},
        // Field setters answer the field in place.
        {213, 0x020008D5, false, 2, kCmd, 0xFFFF, 0x0005, 0xFFDF, 0x0050},
        {214, 0x020008D6, false, 2, kC6, 0xFFFF, 0x0001, 0xFFBF, 0x0020},
        {215, 0x020008D7, false, 2, kC6, 0x0000, 0x0007, 0x0018, 0x0018},
        {218, 0x010008DA, true, 2, 0xC8, 0x0770, 0, 0x0770, 0},
        {221, 0x010010DD, true, 4, kXfer, 0x12345678, 0, 0x12345678, 0},
    };
    for (const RegRow &r : rows)
        run(r);
}

// The engine command through the family: verified write, then read back.
TEST_F(ZentBrelCodes, ScatterGatherCount)
{
    for (int id : {kZentId, kBrelId}) {
        SCOPED_TRACE(id);
        boot(id);
        const uint32_t set = id == kZentId ? 0x020010DA : 0x020010E0;
        const uint32_t get = id == kZentId ? 0x010010DB : 0x010010E1;
        const uint32_t plain_set = id == kZentId ? 218 : 224;
        const uint32_t plain_get = id == kZentId ? 219 : 225;
        for (auto [s, g] : {std::pair{set, get}, std::pair{plain_set, plain_get}}) {
            tb::board::clear_accesses();
            EXPECT_EQ(code(s, u32(0x01000100), 4).result, 0);
            EXPECT_EQ(tb::board::writes_to(board(0).index(), 0, kNxtCnt),
                      std::vector<uint32_t>{0x01000100});
            const auto a = code(g, {}, 4);
            EXPECT_EQ(a.as<uint32_t>() & 0x0300FFFF, 0x01000100u);
        }
        stop();
    }
}

// Time-outs in 10 ms units, and the DMA read and write commands (zent sets
// the flag its DMA setup looks at; brel merges them always).
TEST_F(ZentBrelCodes, TimeoutsAndCommands)
{
    struct Fam {
        int id;
        uint32_t wt, rt, rc, wc, grc, gwc;
        bool flag;
    } fams[] = {
        {kZentId, 0x020008DC, 0x020008DD, 0x020008DE, 0x020008DF, 0x010008E0, 0x010008E1, true},
        {kBrelId, 0x020008DE, 0x020008DF, 0x020008D8, 0x020008D9, 0x010008DB, 0x010008DC, false},
    };
    for (const Fam &f : fams) {
        SCOPED_TRACE(f.id);
        boot(f.id);
        EXPECT_EQ(code(f.wt, u16(50), 2).result, 0);
        EXPECT_EQ(d->m_WriteTimeout, 500u);
        EXPECT_EQ(code(f.rt, u16(7), 2).result, 0);
        EXPECT_EQ(d->m_ReadTimeout, 70u);
        // A 4-byte argument leaves arg16 0: a wait without limit.
        EXPECT_EQ(code(f.wt, u32(50), 4).result, 0);
        EXPECT_EQ(d->m_WriteTimeout, 0u);

        d->m_Do_Read_Command = d->m_Do_Write_Command = 0;
        EXPECT_EQ(code(f.rc, u16(0x0030), 2).result, 0);
        EXPECT_EQ(code(f.wc, u16(0x0060), 2).result, 0);
        EXPECT_EQ(d->m_Read_Command, 0x30u);
        EXPECT_EQ(d->m_Write_Command, 0x60u);
        EXPECT_EQ(d->m_Do_Read_Command, f.flag ? 1u : 0u);
        EXPECT_EQ(d->m_Do_Write_Command, f.flag ? 1u : 0u);
        d->m_Read_Command = 0x12345;
        EXPECT_EQ(code(f.grc, u16(0), 2).as<uint16_t>(), 0x2345);
        EXPECT_EQ(code(f.gwc, u16(0), 2).as<uint16_t>(), 0x60);
        stop();
    }
}

// KS_BREL_ATTN: 0 clears the attention enable only; nonzero sets it with
// the board interrupt enable. The argument is kept.
TEST_F(ZentBrelCodes, BrelAttention)
{
    boot(kBrelId);
    for (uint32_t c : {0x020008CEu, 0x020008CFu, 207u}) {
        SCOPED_TRACE(c);
        board(0).poke(0, kCmd, 0x0011, 2);
        EXPECT_EQ(code(c, u16(1), 2).result, 0);
        EXPECT_EQ(reg(kCmd), 0xA011u);
        EXPECT_EQ(d->attn_err, 1u);
        EXPECT_EQ(kiv_get_interrupt_mask(d) & 0x20, 0x20u);
        EXPECT_EQ(code(c, u16(0), 2).result, 0);
        EXPECT_EQ(reg(kCmd), 0x8011u) << "bit 15 stays";
        EXPECT_EQ(d->attn_err, 0u);
        EXPECT_EQ(kiv_get_interrupt_mask(d) & 0x20, 0u);
    }
}

// A code the family does not have is logged and answered with the caller's
// own argument and 0.
TEST_F(ZentBrelCodes, UnknownCodeIsLoggedAndEchoed)
{
    boot(kZentId);
    const kiv_u32 t40 = tag_count(40);
    const auto a = code(0x010008D1, u16(0xBEEF), 2);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.as<uint16_t>(), 0xBEEF);
    EXPECT_EQ(log_count("ioctl 10008d1"), 1u);
    EXPECT_EQ(tag_count(40), t40 + 1);
}

// Event sources: registering sets the enable and the board interrupt
// enable, removing clears the enable only; other ids change nothing.
TEST_F(ZentBrelCodes, EventSources)
{
    struct Case {
        int fam;
        uint32_t id;
        uint32_t on, off; // command word after add and after delete, from 0x0001
        kiv_u32 mask;
    } cases[] = {
        {kZentId, 4, 0xA001, 0x8001, 0x20}, {kBrelId, 5, 0xA001, 0x8001, 0x20},
        {kBrelId, 6, 0xC001, 0x8001, 0x40}, {kZentId, 5, 0x0001, 0x0001, 0},
        {kBrelId, 4, 0x0001, 0x0001, 0},    {kZentId, 6, 0x0001, 0x0001, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.fam << " id " << c.id);
        boot(c.fam);
        board(0).poke(0, kCmd, 0x0001, 2);
        const kiv_u32 t40 = tag_count(40);
        add_event(c.id);
        EXPECT_EQ(reg(kCmd), c.on);
        EXPECT_EQ(kiv_get_interrupt_mask(d), c.mask);
        del_event(c.id);
        EXPECT_EQ(reg(kCmd), c.off);
        EXPECT_EQ(kiv_get_interrupt_mask(d), 0u);
        EXPECT_EQ(tag_count(40), t40 + 2);
        EXPECT_EQ(code(KS_CLR_EVENT, u32(c.id), 4).result, 0);
        stop();
    }
}

// ---- initialisation ----------------------------------------------------------------

TEST_F(ZentBrelTest, InitialisationWrites)
{
    boot(kBrelId);
    board(0).poke(0, kCmd, 0xFFFF, 2);
    board(0).poke(0, kC6, 0x1234, 2);
    tb::board::clear_accesses();
    EXPECT_EQ(kiv_init_board_specific_hw(d), 0);
    // Engine idle, bit 8 pulsed, attention enable and bits 2-7 kept.
    EXPECT_EQ(tb::board::writes_to(board(0).index(), 0, kNxtCnt), std::vector<uint32_t>{0});
    EXPECT_EQ(cmd_writes(), (std::vector<uint32_t>{0x21FC, 0x20FC}));
    EXPECT_EQ(tb::board::writes_to(board(0).index(), 0, kC6), std::vector<uint32_t>{0});
    EXPECT_EQ(d->m_Read_Command, 0x10u);
    EXPECT_EQ(d->m_Write_Command, 0u);
    stop();

    boot(kZentId);
    board(0).poke(0, kCmd, 0xFFFF, 2);
    tb::board::clear_accesses();
    EXPECT_EQ(kiv_init_board_specific_hw(d), 0);
    // The abort, then only the board interrupt enable off.
    const auto cnt = tb::board::writes_to(board(0).index(), 0, kNxtCnt);
    ASSERT_FALSE(cnt.empty());
    EXPECT_NE(cnt.back() & 0x04000000, 0u);
    EXPECT_EQ(cmd_writes(), (std::vector<uint32_t>{0x7FFF}));
}

// ---- interrupts --------------------------------------------------------------------

// zent: the attention is acknowledged by its re-arm pulse and raises
// event 4; without a registration it never latches.
TEST_F(ZentBrelTest, ZentAttention)
{
    boot(kZentId);
    EXPECT_FALSE(cb->raise_attention()) << "not armed";
    add_event(4);
    ASSERT_TRUE(cb->raise_attention());
    ASSERT_TRUE(board(0).line());
    tb::board::clear_accesses();
    EXPECT_EQ(board(0).interrupt(), 1);
    EXPECT_EQ(c0()->m_EventCounters[4], 1u);
    EXPECT_FALSE(cb->attention_pending());
    EXPECT_FALSE(board(0).line());
    const auto w = cmd_writes();
    // Attention off, then on again.
    ASSERT_GE(w.size(), 2u);
    bool pulse = false;
    for (size_t i = 0; i + 1 < w.size(); ++i)
        pulse |= !(w[i] & 0x2000) && (w[i + 1] & 0x2000);
    EXPECT_TRUE(pulse);
    EXPECT_EQ(cb->command() & 0xA000, 0xA000);
}

// brel: the count interrupt ends the buffer a process sleeps on, and
// disarms itself until it is enabled again. The board shows bit 13 with
// every family cause, so the attention handling runs as well.
TEST_F(ZentBrelTest, BrelCountEndsTheBuffer)
{
    boot(kBrelId);
    add_event(6);
    add_event(5);
    start_input_buffer();
    EXPECT_EQ(cb->command() & 0x6000, 0x6000) << "armed again past the buffer start";
    sleep_on_buffer();
    ASSERT_TRUE(cb->raise_count());
    ASSERT_TRUE(board(0).line());
    EXPECT_EQ(board(0).interrupt(), 1);
    EXPECT_EQ(wait_result(), 0);
    EXPECT_EQ(d->m_Done, 1u);
    EXPECT_EQ(d->m_hadcnt, 0u) << "consumed by the completion";
    EXPECT_EQ(cb->command() & 0x6000, 0x2000) << "count off, attention armed";
    EXPECT_EQ(kiv_get_interrupt_mask(d) & 0x40, 0u) << "the count stays off past the exit";
    EXPECT_EQ(c0()->m_EventCounters[5], 1u);
    EXPECT_FALSE(board(0).line());
    EXPECT_FALSE(cb->raise_count()) << "disarmed";
}

// A count with no buffer in progress ends nothing: the ring's counters stay
// where they are (a later buffer would otherwise read as done at its start).
TEST_F(ZentBrelTest, BrelCountWithNothingInProgressCountsNothing)
{
    boot(kBrelId);
    add_event(6);
    add_event(5);
    enable_dma();
    ASSERT_TRUE(cb->raise_count());
    EXPECT_EQ(board(0).interrupt(), 1);
    EXPECT_EQ(d->m_Done, 0u);
    EXPECT_EQ(d->m_hadcnt, 0u);
    EXPECT_EQ(cb->command() & 0x6000, 0x2000) << "count off, attention armed";
    EXPECT_FALSE(board(0).line());
}

// brel abort on interrupt: an attention ends the outstanding transfer and
// the wait answers -104; with a count in the same interrupt the buffer is
// counted once.
TEST_F(ZentBrelTest, BrelAttentionAbortsOnce)
{
    for (bool with_count : {false, true}) {
        SCOPED_TRACE(with_count);
        boot(kBrelId);
        add_event(5);
        add_event(6);
        start_input_buffer();
        d->m_AbortDma_OnIntr = 1;
        sleep_on_buffer();
        kiv_clear_tracebuf(c0());
        ASSERT_TRUE(cb->raise_attention());
        if (with_count) {
            ASSERT_TRUE(cb->raise_count());
        }
        EXPECT_EQ(board(0).interrupt(), 1);
        EXPECT_EQ(wait_result(), -104);
        EXPECT_EQ(d->m_Done, 1u) << "counted once";
        EXPECT_EQ(d->m_timeout, 1u);
        EXPECT_EQ(c0()->m_EventCounters[5], 1u);
        const auto t = trace();
        EXPECT_NE(std::find(t.begin(), t.end(), 0xBBBB0002u), t.end());
        drain();
        EXPECT_EQ(d->m_Done, 1u);
        stop();
    }
}

// Abort on interrupt with nothing outstanding: only the first mark and the
// event.
TEST_F(ZentBrelTest, BrelAttentionWithNothingOutstanding)
{
    boot(kBrelId);
    add_event(5);
    enable_dma();
    d->m_AbortDma_OnIntr = 1;
    kiv_clear_tracebuf(c0());
    ASSERT_TRUE(cb->raise_attention());
    EXPECT_EQ(board(0).interrupt(), 1);
    const auto t = trace();
    EXPECT_NE(std::find(t.begin(), t.end(), 0xBBBB0001u), t.end());
    EXPECT_EQ(std::find(t.begin(), t.end(), 0xBBBB0002u), t.end());
    EXPECT_EQ(d->m_timeout, 0u);
    EXPECT_EQ(d->m_AbortDma_OnIntr_errno, 0u);
    EXPECT_EQ(c0()->m_EventCounters[5], 1u);
}

// A free run is outstanding from its start: an attention with abort on
// interrupt at its first buffer ends it and the wait answers -104.
TEST_F(ZentBrelTest, BrelAttentionEndsAFreeRunAtItsFirstBuffer)
{
    boot(kBrelId);
    add_event(5);
    p.run([&] {
        ASSERT_EQ(kiv_set_kernel_buffers(d, 0), 2);
        kiv_start_critical_src(d, kiv::tag::kStartBuffers);
        d->m_Numbufs = d->m_ReportedNumbufs = 2;
        kiv_SetVars(d, 0);
        kiv_end_critical_src(d, kiv::tag::kStartBuffers);
        for (int i = 0; i < 2; ++i)
            ASSERT_EQ(kiv_map_buffer(d, i, p.alloc(4096), 4096, 0, nullptr), 0);
    });
    d->m_FirstFlush = d->m_DoFlush = 0;
    d->m_DoStartDma = d->m_DoReadStart = d->m_DoReadEnd = d->m_DoEndDma = 0;
    d->m_ReadTimeout = 0;
    p.run([&] { ASSERT_EQ(kiv_start_buffers(d, 0), 0); });
    drain();
    ASSERT_EQ(d->m_Done, 0u);
    ASSERT_EQ(d->m_Freerun, 1u);
    d->m_AbortDma_OnIntr = 1;
    sleep_on_buffer();
    ASSERT_TRUE(cb->raise_attention());
    EXPECT_EQ(board(0).interrupt(), 1);
    if (!tb::os::expect_no_sleepers(d->os.wait, "the waiter of the ended free run", 2000))
        kiv_wakeup_dma(d);
    EXPECT_EQ(wait_result(), -104);
    EXPECT_EQ(d->m_Freerun, 0u);
    EXPECT_EQ(d->m_timeout, 1u);
    drain();
}

// After a time-out on an idle channel the done count is one past the to-do
// count: still nothing outstanding, so an attention ends nothing.
TEST_F(ZentBrelTest, BrelAttentionAfterATimeOutOnAnIdleChannelEndsNothing)
{
    boot(kBrelId);
    add_event(5);
    enable_dma();
    ASSERT_EQ(code(KS_DOTIMEOUT, {}, 0).result, 0);
    ASSERT_EQ(d->m_Done, 1u);
    ASSERT_EQ(d->m_timeout, 1u);
    drain();
    d->m_AbortDma_OnIntr = 1;
    kiv_clear_tracebuf(c0());
    ASSERT_TRUE(cb->raise_attention());
    EXPECT_EQ(board(0).interrupt(), 1);
    const auto t = trace();
    EXPECT_EQ(std::find(t.begin(), t.end(), 0xBBBB0002u), t.end());
    EXPECT_EQ(d->m_timeout, 1u);
    EXPECT_EQ(d->m_Done, 1u);
    EXPECT_EQ(d->m_AbortDma_OnIntr_errno, 0u);
    EXPECT_EQ(c0()->m_EventCounters[5], 1u);
}

// The attention enables are kept in the mask: a ring start leaves them on,
// so the cause still reaches the handler.
TEST_F(ZentBrelTest, AttentionSurvivesARingStart)
{
    for (int id : {kZentId, kBrelId}) {
        SCOPED_TRACE(id);
        boot(id);
        const int ev = id == kZentId ? 4 : 5;
        add_event(static_cast<uint32_t>(ev));
        start_input_buffer();
        EXPECT_NE(cb->command() & 0x2000, 0);
        ASSERT_TRUE(cb->raise_attention());
        EXPECT_EQ(board(0).interrupt(), 1);
        EXPECT_EQ(c0()->m_EventCounters[ev], 1u);
        stop();
    }
}

// A count the program arms through the command word stays armed past the
// ring start's mask write; written off, it stays off even with the count
// event registered.
TEST_F(ZentBrelTest, BrelCommandWordCountSurvivesARingStart)
{
    for (bool on : {true, false}) {
        SCOPED_TRACE(on);
        boot(kBrelId);
        if (!on)
            add_event(6);
        ASSERT_EQ(code(KS_BREL_COMMAND_ENC, u16(on ? 0xC000 : 0x8000), 2).result, 0);
        ASSERT_EQ(cb->command() & 0x4000, on ? 0x4000u : 0u);
        start_input_buffer();
        EXPECT_EQ(cb->command() & 0x4000, on ? 0x4000u : 0u);
        EXPECT_EQ(cb->raise_count(), on);
        stop();
    }
}

// ---- brel output transfers ---------------------------------------------------------

namespace {

// An output buffer carries no end flag on a brel board: the engine runs out
// of pages with the data out, and the board's count ends the transfer.
class BrelOutput : public ZentBrelTest {
protected:
    // Runs the call on proc's thread, and channel ch while it sleeps (see
    // drive); the call's answer, the counts into *counts.
    long run_counted(Process &proc, int ch, const std::function<long()> &call, int *counts)
    {
        std::atomic<bool> finished{false};
        long r = 0;
        proc.start([&] {
            r = call();
            finished = true;
        });
        *counts = drive(proc, ch, finished);
        proc.join();
        tb::os::clear_signal(proc.pid());
        return r;
    }

    static std::vector<uint8_t> data_of(size_t n, int seed)
    {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i)
            v[i] = (uint8_t)(i * 7 + seed * 31 + 1);
        return v;
    }
};

} // namespace

// Every output transfer arms the count, however many came before it and
// whether or not the count event is registered: three writes in a row, each
// ended by its own count, every byte out.
TEST_F(BrelOutput, EveryWriteIsEndedByItsOwnCount)
{
    for (bool registered : {false, true}) {
        SCOPED_TRACE(registered);
        boot(kBrelId);
        if (registered)
            add_event(6);
        Process proc;
        const size_t sizes[] = {1000, 4104, 2048};
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            const auto data = data_of(sizes[i], i);
            void *buf = proc.alloc(data.size());
            proc.write(buf, data.data(), data.size());
            engine(0).clear_output();
            int counts = 0;
            const long r = run_counted(proc, 0, [&] {
                return kiv_private_write(d, buf, data.size(), nullptr);
            }, &counts);
            EXPECT_EQ(r, (long)data.size());
            EXPECT_EQ(counts, 1);
            const auto out = engine(0).output_bytes();
            ASSERT_EQ(out.size(), data.size());
            EXPECT_EQ(std::memcmp(out.data(), data.data(), data.size()), 0);
            EXPECT_FALSE(cb->count_pending());
            EXPECT_EQ(cb->command() & 0x4000, 0u) << "disarmed by its count";
        }
        stop();
    }
}

// The ring start of an output buffer keeps the count its DMA setup armed,
// buffer after buffer.
TEST_F(BrelOutput, RingStartsOfOutputBuffersKeepTheCount)
{
    boot(kBrelId);
    Process proc;
    ringtest::Channel c(proc, d);
    const uint32_t size = 4096;
    uint8_t *buf = c.alloc(size);
    const auto data = data_of(size, 5);
    proc.write(buf, data.data(), size);
    proc.run([&] { ASSERT_EQ(kiv_set_kernel_buffers(d, 0), 2); });
    ASSERT_EQ(c.set(KS_NUMBUFS, 1), 0);
    ASSERT_EQ(c.map(0, buf, size, 1), 0);
    d->m_FirstFlush = d->m_DoFlush = 0;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        engine(0).clear_output();
        int counts = 0;
        ASSERT_EQ(c.set(KS_STARTBUF, 1), 0);
        EXPECT_EQ(run_counted(proc, 0, [&] {
            d->m_Wait = (kiv_u32)(i + 1);
            d->m_WaitIrp = 1;
            return (long)kiv_waitdma(d);
        }, &counts), 0);
        EXPECT_EQ(counts, 1);
        EXPECT_EQ(d->m_Done, (kiv_u32)(i + 1));
        const auto out = engine(0).output_bytes();
        ASSERT_EQ(out.size(), size);
        EXPECT_EQ(std::memcmp(out.data(), data.data(), size), 0);
    }
}

// Module stop with channel 0's output still holding the count: channel 1's
// record goes first, and channel 0's abort then gives the count back
// without reaching the freed record (AddressSanitizer watches the walk).
TEST_F(BrelOutput, ModuleStopWithAnOutputHoldingTheCount)
{
    boot(kBrelId);
    ASSERT_GE(d->m_chancnt, 2);
    Process proc;
    ringtest::Channel c(proc, d);
    const uint32_t size = 4096;
    uint8_t *buf = c.alloc(size);
    proc.run([&] { ASSERT_EQ(kiv_set_kernel_buffers(d, 0), 2); });
    ASSERT_EQ(c.set(KS_NUMBUFS, 1), 0);
    ASSERT_EQ(c.map(0, buf, size, 1), 0);
    d->m_FirstFlush = d->m_DoFlush = 0;
    ASSERT_EQ(c.set(KS_STARTBUF, 1), 0);
    ASSERT_NE(d->m_DmaIntHeld, 0u) << "held by the output's setup";
    engine(0).step(1000);
    stop();
}

// The count ends the output transfer that armed it, on whichever channel it
// runs. Channel 0's input buffer holds the board's one count and command
// word while it runs: channel 1's write is refused with -16 then. Once
// channel 0's buffer is aborted (queued, not done, its engine holding
// nothing) channel 1's write runs and its count ends it, not channel 0's
// buffer.
TEST_F(BrelOutput, TheCountEndsTheChannelThatArmedIt)
{
    boot(kBrelId);
    Kiv_Dev *d1 = dev(1);
    ASSERT_EQ(d1->m_DmaChannel, 1u);
    const kiv_u32 in_size = 8192;
    Process reader, writer;
    void *in = nullptr;
    reader.run([&] {
        ASSERT_EQ(kiv_set_kernel_buffers(d, 0), 2);
        kiv_start_critical_src(d, kiv::tag::kStartBuffers);
        d->m_Numbufs = d->m_ReportedNumbufs = 2;
        kiv_SetVars(d, 0);
        kiv_end_critical_src(d, kiv::tag::kStartBuffers);
        in = reader.alloc(in_size);
        ASSERT_EQ(kiv_map_buffer(d, 0, in, in_size, 0, nullptr), 0);
    });
    d->m_FirstFlush = d->m_DoFlush = 0;
    reader.run([&] { ASSERT_EQ(kiv_start_buffers(d, 1), 0); });
    engine(0).step(1000);
    drain();
    ASSERT_EQ(engine(0).snapshot().bytes, 1000u);
    ASSERT_EQ(d->m_Done, 0u);

    const auto data = data_of(4104, 9);
    void *buf = writer.alloc(data.size());
    writer.write(buf, data.data(), data.size());
    writer.run([&] { EXPECT_EQ(kiv_private_write(d1, buf, data.size(), nullptr), -16); });
    EXPECT_EQ(board(0).peek(0, kXfer, 4), in_size) << "channel 0's count";

    ASSERT_EQ(ringtest::Channel(reader, d).set(KS_STOPBUF, 0), 0);
    drain();
    ASSERT_GT(kiv::ring_diff(d->m_Todo, d->m_Done), 0) << "channel 0's buffer queued for a resume";
    ASSERT_EQ(d->m_Loaded, d->m_Done);
    int counts = 0;
    EXPECT_EQ(run_counted(writer, 1, [&] {
        return kiv_private_write(d1, buf, data.size(), nullptr);
    }, &counts), (long)data.size());
    EXPECT_EQ(counts, 1);
    EXPECT_EQ(engine(1).output_bytes(), data);
    EXPECT_EQ(d->m_Done, 0u) << "channel 0's buffer is not the count's";
    EXPECT_EQ(d->m_hadcnt, 0u);
    stop();
}

// ---- an output ended without its count, and rings of outputs ---------------------------

namespace {

// The ways a program's one-buffer write ends before its count.
enum class End { signal, time_out, stopbuf, clear_dmaid, timeout_handling, close };

const char *end_name(End e)
{
    switch (e) {
    case End::signal: return "signal";
    case End::time_out: return "time-out";
    case End::stopbuf: return "KS_STOPBUF";
    case End::clear_dmaid: return "KS_CLEAR_DMAID";
    case End::timeout_handling: return "KS_DOTIMEOUT";
    case End::close: return "close";
    }
    return "?";
}

class BrelEarlyEnd : public BrelOutput {
protected:
    // proc's write of 4104 bytes on channel 0 sleeps with 1000 bytes out and
    // its count armed; then it is ended the way given.
    void write_and_end(Process &proc, End how)
    {
        const auto data = data_of(4104, 3);
        void *buf = proc.alloc(data.size());
        proc.write(buf, data.data(), data.size());
        d->m_WriteTimeout = how == End::time_out ? 10 : 0;
        long r = 0;
        proc.start([&] { r = kiv_private_write(d, buf, data.size(), nullptr); });
        ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1));
        drain();
        engine(0).step(1000);
        drain();
        ASSERT_EQ(cb->command() & 0x4000, 0x4000) << "armed by the output's setup";
        ringtest::Channel c(proc, d);
        switch (how) {
        case End::signal: tb::os::send_signal(proc.pid()); break;
        case End::time_out: tb::os::advance_ticks(1000); break;
        case End::stopbuf: EXPECT_EQ(c.set(KS_STOPBUF, 0), 0); break;
        case End::clear_dmaid: EXPECT_EQ(c.set(KS_CLEAR_DMAID, 0), 0); break;
        case End::timeout_handling: EXPECT_EQ(c.set(KS_DOTIMEOUT, 0), 0); break;
        case End::close:
            proc.run([&] {
                EXPECT_EQ(kiv_private_open(d), 0);
                EXPECT_EQ(kiv_private_release(d), 0);
            });
            break;
        }
        proc.join();
        tb::os::clear_signal(proc.pid());
        drain();
        EXPECT_NE(engine(0).output_bytes().size(), data.size()) << "ended before its data";
    }

    // proc reads one 4096-byte input buffer; the board's count fires at its
    // start, then the engine runs it to its end. Returns the read's result.
    long read_with_a_count_at_its_start(Process &proc, bool *latched, std::vector<uint8_t> *got)
    {
        constexpr size_t kIn = 4096;
        void *in = proc.alloc(kIn);
        d->m_ReadTimeout = 0;
        std::atomic<bool> finished{false};
        long r = 0;
        proc.start([&] {
            r = kiv_private_read(d, in, kIn, nullptr);
            finished = true;
        });
        EXPECT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1));
        *latched = cb->raise_count();
        for (int i = 0; i < 16 && !finished; ++i) {
            if (board(0).line())
                EXPECT_EQ(board(0).interrupt(), 1);
            else if (engine(0).run_until_interrupt() == 0 && !board(0).line())
                tb::sched::settle(10000);
        }
        proc.join();
        *got = proc.read(in, kIn);
        return r;
    }

    // Every command word and interrupt-configuration byte the board was
    // given holds the count enable off.
    void expect_count_never_written_on()
    {
        for (uint32_t v : cmd_writes())
            EXPECT_EQ(v & 0x4000, 0u) << std::hex << "command word " << v;
        for (uint32_t v : tb::board::writes_to(board(0).index(), 0, 0xC5))
            EXPECT_EQ(v & 0x40, 0u) << std::hex << "configuration byte " << v;
    }
};

} // namespace

// Board id 0, no count event: a write ended any way but by its count takes
// its count out of the mask and off the board, so the next input buffer's
// start does not arm it and a count then ends nothing: the read gets its
// own data.
TEST_F(BrelEarlyEnd, AnOutputEndedEarlyLeavesNoCountForTheNextInput)
{
    for (End how : {End::signal, End::time_out, End::stopbuf, End::clear_dmaid,
                    End::timeout_handling, End::close}) {
        SCOPED_TRACE(end_name(how));
        boot(kBrelId);
        d->m_FirstFlush = d->m_DoFlush = 0;
        Process proc;
        write_and_end(proc, how);
        EXPECT_EQ(cb->command() & 0x4000, 0u) << "the count is still armed";
        EXPECT_EQ(kiv_get_interrupt_mask(d) & 0x40, 0u) << "the mask still holds the count";
        EXPECT_EQ(d->m_DmaIntHeld, 0u);

        tb::board::clear_accesses();
        bool latched = true;
        std::vector<uint8_t> got;
        EXPECT_EQ(read_with_a_count_at_its_start(proc, &latched, &got), 4096);
        EXPECT_FALSE(latched) << "the input buffer's start armed the count";
        EXPECT_EQ(sim::pattern_mismatch(got.data(), got.size(), 0, 0, 0), -1)
            << "counted done before its data";
        expect_count_never_written_on();
        stop();
    }
}

// The count a registration of event 6 or KS_BREL_COMMAND arms, before or
// during an output transfer, is the program's: the output's early end
// leaves it armed, and it goes when the program takes it back.
TEST_F(BrelEarlyEnd, TheProgramsCountOutlivesAnOutputEndedEarly)
{
    struct Case {
        const char *name;
        bool event;  // event 6, else KS_BREL_COMMAND
        bool during; // armed while the write sleeps, else before it
    } cases[] = {
        {"event 6 before", true, false},
        {"event 6 during", true, true},
        {"command before", false, false},
        {"command during", false, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        boot(kBrelId);
        d->m_FirstFlush = d->m_DoFlush = 0;
        auto arm = [&] {
            if (k.event)
                add_event(6);
            else
                ASSERT_EQ(code(KS_BREL_COMMAND_ENC, u16(0xC000), 2).result, 0);
        };
        if (!k.during)
            arm();
        Process proc;
        const auto data = data_of(4104, 4);
        void *buf = proc.alloc(data.size());
        proc.write(buf, data.data(), data.size());
        d->m_WriteTimeout = 0;
        proc.start([&] { (void)kiv_private_write(d, buf, data.size(), nullptr); });
        ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1));
        drain();
        if (k.during)
            arm();
        tb::os::send_signal(proc.pid());
        proc.join();
        tb::os::clear_signal(proc.pid());
        drain();
        EXPECT_EQ(cb->command() & 0x4000, 0x4000) << "the program's count was taken out";
        EXPECT_EQ(kiv_get_interrupt_mask(d) & 0x40, 0x40u);
        EXPECT_EQ(d->m_DmaIntHeld, 0u) << "the program's, no transfer's";

        if (k.event)
            del_event(6);
        else
            ASSERT_EQ(code(KS_BREL_COMMAND_ENC, u16(0x8000), 2).result, 0);
        EXPECT_EQ(cb->command() & 0x4000, 0u);
        EXPECT_EQ(kiv_get_interrupt_mask(d) & 0x40, 0u);
        EXPECT_FALSE(cb->raise_count());
        stop();
    }
}

// What an output's setup holds goes with its count too, and a program that
// takes the count back during the transfer ends the hold: the next input
// never inherits it.
TEST_F(BrelEarlyEnd, TheHoldEndsWithTheCountAndWithTheProgramsDisarm)
{
    for (bool by_count : {true, false}) {
        SCOPED_TRACE(by_count ? "count" : "event 6 added and removed");
        boot(kBrelId);
        d->m_FirstFlush = d->m_DoFlush = 0;
        Process proc;
        const auto data = data_of(2048, 6);
        void *buf = proc.alloc(data.size());
        proc.write(buf, data.data(), data.size());
        d->m_WriteTimeout = 0;
        if (by_count) {
            int counts = 0;
            EXPECT_EQ(run_counted(proc, 0, [&] {
                return kiv_private_write(d, buf, data.size(), nullptr);
            }, &counts), (long)data.size());
            EXPECT_EQ(counts, 1);
        } else {
            proc.start([&] { (void)kiv_private_write(d, buf, data.size(), nullptr); });
            ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1));
            drain();
            ASSERT_NE(d->m_DmaIntHeld, 0u) << "held by the output's setup";
            add_event(6);
            EXPECT_EQ(d->m_DmaIntHeld, 0u);
            del_event(6);
            EXPECT_EQ(cb->command() & 0x4000, 0u);
            tb::os::send_signal(proc.pid());
            proc.join();
            tb::os::clear_signal(proc.pid());
            drain();
        }
        EXPECT_EQ(d->m_DmaIntHeld, 0u);
        EXPECT_EQ(kiv_get_interrupt_mask(d) & 0x40, 0u);
        tb::board::clear_accesses();
        bool latched = true;
        std::vector<uint8_t> got;
        EXPECT_EQ(read_with_a_count_at_its_start(proc, &latched, &got), 4096);
        EXPECT_FALSE(latched);
        EXPECT_EQ(sim::pattern_mismatch(got.data(), got.size(), 0, 0, 0), -1);
        expect_count_never_written_on();
        stop();
    }
}

// Output buffers queued together on board id 0: each begins after the one
// before it is done, with its own transfer count and count, so every one
// ends. A ring of 4, started at once and two by two, with and without the
// count event: every byte out in order, one count per buffer, KG_BUFDONE 4.
TEST_F(BrelOutput, OutputBuffersQueuedTogetherEachEndByTheirCount)
{
    const std::vector<size_t> sizes = {4096, 1000, 4104, 2048};
    for (bool registered : {false, true}) {
        for (const std::vector<uint32_t> &starts : {std::vector<uint32_t>{4},
                                                     std::vector<uint32_t>{2, 2}}) {
            SCOPED_TRACE(testing::Message() << "event 6 " << registered << " starts of "
                                            << starts[0]);
            boot(kBrelId);
            if (registered)
                add_event(6);
            Process proc;
            ringtest::Channel c(proc, d);
            proc.run([&] { ASSERT_EQ(kiv_set_kernel_buffers(d, 0), 2); });
            ASSERT_EQ(c.set(KS_NUMBUFS, 4), 0);
            std::vector<uint8_t> all;
            for (uint32_t i = 0; i < 4; ++i) {
                const auto data = data_of(sizes[i], (int)i + 10);
                uint8_t *buf = c.alloc(data.size());
                proc.write(buf, data.data(), data.size());
                ASSERT_EQ(c.map(i, buf, (uint32_t)data.size(), 1), 0);
                all.insert(all.end(), data.begin(), data.end());
            }
            d->m_FirstFlush = d->m_DoFlush = 0;
            d->m_WriteTimeout = 0;
            engine(0).clear_output();
            uint32_t queued = 0;
            int counts = 0;
            for (uint32_t n : starts) {
                ASSERT_EQ(c.set(KS_STARTBUF, n), 0);
                queued += n;
                // KS_WAITBUF as the program's own thread makes it.
                const auto arg = ringtest::le32(queued);
                void *in = proc.put(arg.data(), arg.size());
                const auto rec = tb::harness::record64(0, KS_WAITBUF, 4, 0, 0,
                                                       reinterpret_cast<uintptr_t>(in), 0);
                void *req = proc.put(rec.data(), rec.size());
                int k = 0;
                // A wake-up for any buffer ends the wait: the program waits
                // again until its count is done.
                EXPECT_EQ(run_counted(proc, 0, [&] {
                    long r = 0;
                    for (int w = 0; w < 16 && r == 0 && kiv::load_relaxed(d->m_Done) < queued; ++w)
                        r = kiv_private_ioctl(d, tb::harness::kIoctlCmd, req, 0);
                    return r;
                }, &k), 0);
                counts += k;
                EXPECT_EQ(c.get(KG_BUFDONE), queued);
            }
            EXPECT_EQ(counts, 4) << "one count per buffer";
            EXPECT_EQ(d->m_Done, 4u);
            EXPECT_EQ(engine(0).output_bytes(), all);
            EXPECT_EQ(cb->command() & 0x4000, 0u) << "disarmed by the last count";
            EXPECT_EQ(d->m_DmaIntHeld, 0u);
            stop();
        }
    }
}

// ---- a request for the remote interrupt ----------------------------------------------

namespace {

// What asks for the remote interrupt: a mode-2 event wait (ended by a
// signal or by its event) or KS_EVENT_SIG switching a signal input on.
enum class Ask { wait_signal, wait_event, wait_once_event, event_sig };

const char *ask_name(Ask a)
{
    switch (a) {
    case Ask::wait_signal: return "KS_WAIT_EVENT ended by a signal";
    case Ask::wait_event: return "KS_WAIT_EVENT ended by its event";
    case Ask::wait_once_event: return "KS_WAIT_EVENT_ONCE ended by its event";
    case Ask::event_sig: return "KS_EVENT_SIG on";
    }
    return "?";
}

// A board, the event a program registers on it in mode 2, the mask the
// program then writes, and the mask the request leaves.
struct RemoteBoard {
    const char *name;
    int id;
    uint32_t event;
    uint32_t program_mask;
    uint32_t want_mask;
};

class RemoteRequest : public BrelEarlyEnd {
protected:
    static constexpr uint32_t kModeRemote = 0x02000000;
    static constexpr uint32_t kIntCfg = 0xC5;

    uint8_t intcfg() { return static_cast<uint8_t>(board(0).peek(0, kIntCfg, 1)); }

    // The board's cause behind the event, taken by the interrupt path.
    void raise_event(const RemoteBoard &b)
    {
        if (b.id == kBrelId || b.id == kZentId) {
            ASSERT_TRUE(cb->raise_attention());
        } else {
            ASSERT_TRUE(tb::board::fam::RukInterface::of(board(0))->fire_input(1));
        }
        ASSERT_TRUE(board(0).line());
        EXPECT_EQ(board(0).interrupt(), 1);
    }

    // Makes the request; the mask it leaves is checked while a wait sleeps.
    void ask(const RemoteBoard &b, Ask a, Process &proc)
    {
        if (a == Ask::event_sig) {
            kiv_buf sig{};
            sig.value = 1;
            sig.desc = 1;
            tb::harness::Request r;
            r.code = KS_EVENT_SIG;
            r.arg(sig);
            r.out_size = sizeof sig;
            EXPECT_EQ(tb::harness::ioctl(proc, d, r).result, 0);
            EXPECT_EQ(kiv_get_interrupt_mask(d), b.want_mask);
            EXPECT_EQ(intcfg() & 0xE0, b.want_mask) << "the byte the board holds";
            return;
        }
        const uint32_t wait = a == Ask::wait_once_event ? KS_WAIT_EVENT_ONCE : KS_WAIT_EVENT;
        int rc = 1;
        proc.start([&] {
            rc = tb::harness::ioctl(proc, d, tb::harness::Request{.code = wait,
                                                                  .in = u32(b.event),
                                                                  .out_size = 4})
                     .result;
        });
        ASSERT_TRUE(tb::os::wait_for_sleepers(c0()->os.event_wait[b.event], 1));
        EXPECT_EQ(kiv_get_interrupt_mask(d), b.want_mask);
        EXPECT_EQ(intcfg() & 0xE0, b.want_mask) << "the byte the board holds";
        if (a == Ask::wait_signal)
            tb::os::send_signal(proc.pid());
        else
            raise_event(b);
        proc.join();
        tb::os::clear_signal(proc.pid());
        EXPECT_EQ(rc, a == Ask::wait_signal ? -4 : 0);
    }

    // The board booted, its event registered in mode 2 and the program's
    // mask written.
    void arm(const RemoteBoard &b)
    {
        if (b.id == kBrelId || b.id == kZentId)
            boot(b.id);
        else
            FamilyBoardTest::boot(b.id);
        const auto reg = code(KS_ADD_EVENT_FUNC, u32(kModeRemote | b.event), 4);
        ASSERT_EQ(reg.result, 0);
        ASSERT_EQ(c0()->m_EventMode, 2u);
        ASSERT_EQ(code(KS_INTERRUPT_MASK, u32(b.program_mask), 4).result, 0);
    }

    // A two-buffer input ring on channel 0. The board's count fires as
    // buffer 1 begins; every buffer counted done must hold its bytes, and
    // both end. Returns whether the count latched.
    bool two_buffer_ring_with_a_count(Process &proc)
    {
        constexpr uint32_t kSize = 4096;
        ringtest::Channel c(proc, d);
        proc.run([&] { ASSERT_EQ(kiv_set_kernel_buffers(d, 0), 2); });
        EXPECT_EQ(c.set(KS_NUMBUFS, 2), 0);
        uint8_t *buf[2];
        for (uint32_t i = 0; i < 2; ++i) {
            buf[i] = c.alloc(kSize);
            EXPECT_EQ(c.map(i, buf[i], kSize, 0), 0);
        }
        d->m_FirstFlush = d->m_DoFlush = 0;
        EXPECT_EQ(c.set(KS_STARTBUF, 2), 0);
        bool latched = false, raised = false;
        kiv_u32 checked = 0;
        for (int i = 0; i < 32 && kiv::load_relaxed(d->m_Done) < 2; ++i) {
            if (board(0).line())
                EXPECT_EQ(board(0).interrupt(), 1);
            else if (engine(0).run_until_interrupt() == 0 && !board(0).line())
                break;
            const kiv_u32 done = kiv::load_relaxed(d->m_Done);
            for (; checked < done && checked < 2; ++checked) {
                const auto got = proc.read(buf[checked], kSize);
                EXPECT_EQ(sim::pattern_mismatch(got.data(), kSize, 0, checked, 0), -1)
                    << "buffer " << checked << " counted done without its bytes";
            }
            if (done == 1 && !raised) {
                raised = true;
                latched = cb->raise_count();
            }
        }
        EXPECT_TRUE(raised);
        EXPECT_EQ(c.get(KG_BUFDONE), 2u);
        return latched;
    }
};

} // namespace

// Board id 0 has no remote interrupt: bit 6 of its mask is the count
// enable. A request for the remote interrupt leaves it alone (the DMA
// enable still comes), so a later input ring is not ended by a count the
// program never armed: every buffer counted done holds its bytes.
TEST_F(RemoteRequest, BoardIdZeroArmsNoCountForARemoteRequest)
{
    const RemoteBoard brel = {"brel", kBrelId, 5, 0x20, 0xA0};
    for (Ask a : {Ask::wait_signal, Ask::wait_event, Ask::wait_once_event, Ask::event_sig}) {
        SCOPED_TRACE(ask_name(a));
        arm(brel);
        tb::board::clear_accesses();
        Process proc;
        ask(brel, a, proc);
        EXPECT_EQ(cb->command() & 0x4000, 0u) << "the request armed the count";
        EXPECT_EQ(kiv_get_interrupt_mask(d) & 0x40, 0u);
        EXPECT_FALSE(cb->raise_count());
        expect_count_never_written_on();
        EXPECT_FALSE(two_buffer_ring_with_a_count(proc)) << "the ring start armed the count";
        expect_count_never_written_on();
        stop();
    }
}

// A count that is the program's (event 6, KS_BREL_COMMAND) or an output's
// hold stays armed through a remote request on board id 0 and ends what it
// is there for; the program's goes when the program takes it back.
TEST_F(RemoteRequest, TheCountsOwnersKeepItThroughARemoteRequest)
{
    enum class Owner { event6, command, output };
    for (Owner o : {Owner::event6, Owner::command, Owner::output}) {
        SCOPED_TRACE(o == Owner::event6 ? "event 6" : o == Owner::command ? "KS_BREL_COMMAND"
                                                                          : "an output's hold");
        boot(kBrelId);
        d->m_FirstFlush = d->m_DoFlush = 0;
        ASSERT_EQ(code(KS_ADD_EVENT_FUNC, u32(kModeRemote | 5), 4).result, 0);
        Process writer, asker;
        const auto data = data_of(2048, 8);
        long wrote = 0;
        if (o == Owner::event6)
            ASSERT_EQ(code(KS_ADD_EVENT_FUNC, u32(kModeRemote | 6), 4).result, 0);
        else if (o == Owner::command)
            ASSERT_EQ(code(KS_BREL_COMMAND_ENC, u16(0xC000), 2).result, 0);
        else {
            void *buf = writer.alloc(data.size());
            writer.write(buf, data.data(), data.size());
            d->m_WriteTimeout = 0;
            engine(0).clear_output();
            writer.start([&] { wrote = kiv_private_write(d, buf, data.size(), nullptr); });
            ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1));
            drain();
            ASSERT_NE(d->m_DmaIntHeld, 0u);
        }
        ASSERT_EQ(cb->command() & 0x4000, 0x4000);
        ASSERT_EQ(c0()->m_EventMode, 2u);
        for (Ask a : {Ask::event_sig, Ask::wait_signal}) {
            SCOPED_TRACE(ask_name(a));
            const RemoteBoard brel = {"brel", kBrelId, 5, 0, kiv_get_interrupt_mask(d) | 0x80};
            ask(brel, a, asker);
            EXPECT_EQ(cb->command() & 0x4000, 0x4000) << "the request took the count out";
            EXPECT_EQ(kiv_get_interrupt_mask(d) & 0x40, 0x40u);
        }
        if (o == Owner::output) {
            EXPECT_NE(d->m_DmaIntHeld, 0u) << "still the output's";
            engine(0).run_until_idle();
            drain();
            ASSERT_TRUE(cb->raise_count());
            EXPECT_EQ(board(0).interrupt(), 1);
            writer.join();
            EXPECT_EQ(wrote, (long)data.size());
            EXPECT_EQ(engine(0).output_bytes(), data);
            EXPECT_EQ(d->m_DmaIntHeld, 0u);
        } else if (o == Owner::event6) {
            del_event(6);
        } else {
            ASSERT_EQ(code(KS_BREL_COMMAND_ENC, u16(0x8000), 2).result, 0);
        }
        EXPECT_EQ(cb->command() & 0x4000, 0u);
        EXPECT_EQ(kiv_get_interrupt_mask(d) & 0x40, 0u);
        stop();
    }
}

// Every other board keeps the remote enable, 0xC0, from the same requests
// (board id 0 is the only brel id the catalogue has).
TEST_F(RemoteRequest, OtherBoardsGetTheRemoteEnable)
{
    const RemoteBoard boards[] = {
        {"zent", kZentId, 4, 0x20, 0xE0},
        {"ruk", 0x11, 8, 0x00, 0xC0},
    };
    for (const RemoteBoard &b : boards) {
        for (Ask a : {Ask::wait_signal, Ask::wait_event, Ask::wait_once_event, Ask::event_sig}) {
            SCOPED_TRACE(testing::Message() << b.name << " " << ask_name(a));
            arm(b);
            Process proc;
            ask(b, a, proc);
            EXPECT_EQ(kiv_get_interrupt_mask(d), b.want_mask);
            EXPECT_EQ(intcfg() & 0xE0, b.want_mask);
            stop();
        }
    }
}

// ---- a cause at any access -------------------------------------------------------------

namespace {

// One family cause and the event it raises.
struct CauseCase {
    const char *name;
    int id;           // board id
    uint32_t event;   // registered, and raised once per cause
    tb::board::Cause cause;
    int channel;      // the cause's channel (a ruk input's number)
};

void PrintTo(const CauseCase &c, std::ostream *os) { *os << c.name; }

class CauseAtAccess : public ZentBrelTest, public ::testing::WithParamInterface<CauseCase> {
protected:
    // Starts one input buffer and runs it to its end through its stream of
    // DMA interrupts; with at > 0 the cause is raised at the at-th register
    // access from the start on. Returns the accesses the run made.
    size_t run_stream(const CauseCase &c, size_t at)
    {
        FamilyBoardTest::boot(c.id);
        kiv_set_debug_mask(d, 0, 0);
        add_event(c.event);
        tb::board::Board &b = board(0);
        const uint64_t first = tb::board::access_count(b);
        if (at > 0)
            tb::board::raise_at(b, c.cause, c.channel, at);
        start_input_buffer();
        sim::Engine &e = *sim::of(board(0))->engine(0);
        for (int i = 0; i < 16 && (d->m_Done == 0 || board(0).line()); ++i) {
            if (board(0).line())
                EXPECT_EQ(board(0).interrupt(), 1);
            else
                e.run_until_interrupt();
        }
        EXPECT_EQ(d->m_Done, 1u);
        if (at > 0) {
            const auto fired = tb::board::take_raised(b);
            EXPECT_TRUE(fired.size() == 1 && fired[0].latched) << "armed all along";
            EXPECT_EQ(c0()->m_EventCounters[c.event], 1u) << "cause lost or doubled";
        }
        EXPECT_FALSE(board(0).line());
        const size_t total = tb::board::access_count(b) - first;
        stop();
        return total;
    }
};

} // namespace

// A cause raised at any register access of a buffer's start and its DMA
// interrupts is taken once: the interrupt entry's disable and enable leave
// the source's enable alone, and so does the ring start, so nothing
// re-arms (clears) its latch.
TEST_P(CauseAtAccess, NoCauseIsLostAroundDmaInterrupts)
{
    const CauseCase &c = GetParam();
    const size_t total = run_stream(c, 0);
    ASSERT_GT(total, 10u);
    for (size_t at = 1; at <= total; ++at) {
        SCOPED_TRACE(at);
        run_stream(c, at);
    }
}

INSTANTIATE_TEST_SUITE_P(Families, CauseAtAccess,
                         ::testing::Values(CauseCase{"zent_attention", kZentId, 4,
                                                     tb::board::Cause::zent_attention, 0},
                                           CauseCase{"brel_attention", kBrelId, 5,
                                                     tb::board::Cause::brel_attention, 0},
                                           CauseCase{"ruk_input1", 0xA5, 8,
                                                     tb::board::Cause::ruk_input, 1}),
                         [](const ::testing::TestParamInfo<CauseCase> &i) {
                             return std::string(i.param.name);
                         });
