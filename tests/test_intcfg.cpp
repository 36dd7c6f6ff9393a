// The interrupt-configuration byte: channel 0's copy, interrupt on/off,
// the enable mask, rfifo, and the transfer direction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/remote_regs.h"
#include "harness/harness.h"
#include "regs/kiv_regs.h"
#include "regs/kiv_set.h"
#include "os/tb.h"
#include "os/tb_os.h"

namespace {

using tb::board::Access;
using tb::board::Dir;
using tb::board::RemoteRegs;
using tb::harness::CoreTest;
using tb::harness::StartOptions;

// Critical-section tag for setup steps that must run under the board section; the enable and
// disable steps use 32 instead.
constexpr int kTagTest = 50;

// Collects every second trace word, starting at index 3 and stopping before m_TraceIdx; with
// m_TraceIdx 6 it returns the words at 3 and 5.
std::vector<kiv_u32> trace_values(Kiv_Dev *d)
{
    std::vector<kiv_u32> v;
    for (kiv_u32 i = 3; i < d->m_TraceIdx; i += 2)
        v.push_back(d->m_TraceBuf[i]);
    return v;
}

// Window-0 accesses of a board, without the posting reads at offset 0.
std::vector<std::string> bus(int board)
{
    // Accesses are compared as described strings, so an expected list made by acc() matches only
    // the same board, offset, width, direction and value.
    std::vector<std::string> out;
    for (const Access &a : tb::board::accesses(tb::board::Filter{board}))
        if (a.offset != 0)
            out.push_back(tb::board::describe(a));
    return out;
}

// Builds the description of one expected window-0 access, in the same form bus() returns.
std::string acc(int board, uint32_t off, int width, Dir dir, uint32_t v)
{
    return tb::board::describe({board, 0, off, width, dir, v});
}

} // namespace

// 0x34: minors 0-2 (fyn); 0x44: 3-6; 0x25: 7-8; 0x10: 9-10; 0x21: 11-14;
// 0x16: 15.
class IntCfg : public CoreTest {
protected:
    // Six remote-profile boards carry the ids in the comment above; every minor's copy and mask
    // and each board's 0xC4 word start at zero, and the access and OS logs are cleared so each
    // test sees only its own accesses.
    void SetUp() override
    {
        StartOptions o;
        for (int i = 0; i < 6; ++i)
            o.profiles.push_back(tb::board::remote_profile());
        ASSERT_EQ(start({0x34, 0x44, 0x25, 0x10, 0x21, 0x16}, o), 0);
        for (int i = 0; i < minors(); ++i) {
            dev(i)->m_DmaIntCfg = 0;
            dev(i)->m_DmaIntMask = 0;
        }
        for (int i = 0; i < 6; ++i)
            board(i).poke(0, 0xC4, 0);
        tb::board::clear_accesses();
        tb::os::clear_log();
    }
    Kiv_Dev *c0() { return dev(0); }
    int b0() { return board(0).index(); }
    RemoteRegs *remote(int i) { return RemoteRegs::of(board(i)); }
};

// ---- channel 0's copy follows direct accesses of the byte --------------------------

TEST_F(IntCfg, DirectAccessesOfTheByteUpdateChannel0sCopyFromAnyChannel)
{
    struct Case {
        const char *name;
        uint32_t desc;
        bool write;
        uint32_t value;      // written, or preset in window bytes 0xC4-0xC7
        int minor;
        bool updates;
        kiv_u8 copy;
    };
    // Each read case presets the window word so that byte 0xC5 sits in bits 8-15: 0x12347700
    // yields the copy 0x77. Each write case expects the same byte of the written value: 0x0000A500
    // yields 0xA5.
    const Case cases[] = {
        {"write DMACFG", 0x040000C4, true, 0x0000A500, 2, true, 0xA5},
        {"write DMACFG16", 0x020000C4, true, 0x5A00, 1, true, 0x5A},
        {"write INTCFG", 0x010000C5, true, 0x3C, 0, true, 0x3C},
        {"read DMACFG", 0x040000C4, false, 0x12347700, 2, true, 0x77},
        {"read DMACFG16", 0x020000C4, false, 0x00006600, 1, true, 0x66},
        {"read INTCFG", 0x010000C5, false, 0x00005500, 2, true, 0x55},
        {"bit 27 set: another descriptor", 0x0C0000C4, true, 0x0000A500, 2, false, 0},
        {"type 4: another descriptor", 0x040400C4, true, 0x0000A500, 2, false, 0},
        {"byte 0xC6", 0x010000C6, true, 0x99, 2, false, 0},
        {"remote index byte", 0x010000C4, false, 0x00004400, 2, false, 0},
    };
    for (const Case &c : cases) {
        // Zeroing minors 0-2 first lets a case that must not update show 0 on every channel.
        for (int m = 0; m < 3; ++m)
            dev(m)->m_DmaIntCfg = 0;
        board(0).poke(0, 0xC4, c.write ? 0 : c.value);
        if (c.write)
            kiv_set(dev(c.minor), c.desc, c.value);
        else
            (void)kiv_get(dev(c.minor), c.desc);
        // The case runs on minor 1 or 2, yet only channel 0's copy changes, because minors 0-2
        // share board 0.
        EXPECT_EQ(c0()->m_DmaIntCfg, c.updates ? c.copy : 0) << c.name;
        for (int m = 1; m < 3; ++m)
            EXPECT_EQ(dev(m)->m_DmaIntCfg, 0) << c.name << ": only channel 0 keeps the copy";
    }
}

TEST_F(IntCfg, WriteLogsTheNewByteAndAFailedReadLeavesTheCopy)
{
    // Level 3 with KIV_DBG_INTCFG makes the write log the new byte once.
    kiv_set_debug_mask(dev(2), 3, KIV_DBG_INTCFG);
    kiv_set(dev(2), 0x040000C4, 0x0000A500);
    EXPECT_EQ(tb::harness::log_count("Setting intcfg to a5"), 1u);

    // With m_MemBase null the read fails, so channel 0 keeps the 0xA5 from the write above.
    kiv_u8 *base = dev(2)->m_MemBase;
    dev(2)->m_MemBase = nullptr;
    (void)kiv_get(dev(2), 0x010000C5);
    dev(2)->m_MemBase = base;
    EXPECT_EQ(c0()->m_DmaIntCfg, 0xA5);
}

// ---- interrupts on and off ---------------------------------------------------------------

TEST_F(IntCfg, EnableOnAChannelAbove0RunsForChannel0ThenItself)
{
    // Mask 0xC0 and byte 0x05 leave the enables off; the later writes of 0xC5 are 0xC0 ORed with
    // the 0x05 kept.
    kiv_start_critical_src(dev(2), kTagTest);
    kiv_set_interrupt_mask(dev(2), 0xC0);
    kiv_set_intcfg(dev(2), 0x05); // mask byte now 0x05, enables off
    kiv_end_critical_src(dev(2), kTagTest);
    tb::board::clear_accesses();
    c0()->m_TraceLevel = 4;
    dev(2)->m_TraceLevel = 4;
    kiv_clear_tracebuf(c0());
    kiv_clear_tracebuf(dev(2));
    // From here on, any access to the byte outside a critical section is counted, which the check
    // of unlocked_accesses relies on.
    remote(0)->require_critical_section(true, true);

    kiv_start_critical_src(dev(2), 32);
    kiv_enable_interrupts(dev(2));
    kiv_end_critical_src(dev(2), 32);
    // Two write/read-back pairs: one for channel 0 and one for minor 2, both on board 0. The
    // 32-bit read at 0xC4 shows the byte in bits 8-15, for example 0xC500.
    EXPECT_EQ(bus(b0()), (std::vector<std::string>{
                             acc(b0(), 0xC5, 1, Dir::write, 0xC5),
                             acc(b0(), 0xC4, 4, Dir::read, 0xC500),
                             acc(b0(), 0xC5, 1, Dir::write, 0xC5),
                             acc(b0(), 0xC4, 4, Dir::read, 0xC500),
                         }));
    EXPECT_EQ(c0()->m_DmaIntCfg, 0xC5);
    // Channel 0 and minor 2 each record one trace word for the enable.
    EXPECT_EQ(trace_values(c0()), std::vector<kiv_u32>{0x101B});
    EXPECT_EQ(trace_values(dev(2)), std::vector<kiv_u32>{0x101B});

    tb::board::clear_accesses();
    kiv_start_critical_src(dev(2), 32);
    kiv_disable_interrupts(dev(2));
    kiv_end_critical_src(dev(2), 32);
    EXPECT_EQ(bus(b0()), (std::vector<std::string>{
                             acc(b0(), 0xC5, 1, Dir::write, 0x05),
                             acc(b0(), 0xC4, 4, Dir::read, 0x0500),
                             acc(b0(), 0xC5, 1, Dir::write, 0x05),
                             acc(b0(), 0xC4, 4, Dir::read, 0x0500),
                         }));
    // Channel 0's buffer was not cleared between the two steps, so the disable's word is appended
    // after the enable's.
    EXPECT_EQ(trace_values(c0()), (std::vector<kiv_u32>{0x101B, 0x1031}));
    EXPECT_EQ(remote(0)->unlocked_accesses(), 0u);
    remote(0)->require_critical_section(false); // module stop runs unlocked
}

TEST_F(IntCfg, OnAndOffTraceOnlyWhenTheTraceLevelAsks)
{
    c0()->m_DmaIntMask = 0x80;
    kiv_clear_tracebuf(c0());
    kiv_clear_tracebuf(dev(1));
    // Level 1 keeps channel 0 from tracing on or off, while minor 1 at level 4 records its enable.
    c0()->m_TraceLevel = 1; // register traces only
    dev(1)->m_TraceLevel = 4;
    kiv_enable_interrupts(dev(1));
    kiv_disable_interrupts(c0());
    EXPECT_TRUE(trace_values(c0()).empty());
    EXPECT_EQ(trace_values(dev(1)), std::vector<kiv_u32>{0x101B});
    // The disable through channel 0 undoes the enable made through minor 1, leaving the byte 0.
    EXPECT_EQ(board(0).peek(0, 0xC5, 1), 0u);
}

TEST_F(IntCfg, ChangingTheByteOutsideTheCriticalSectionIsCaughtWhenAsked)
{
    // The second argument set to true also turns an access outside the section into a reported
    // failure; FailuresExpected collects it so that take_failures can find it.
    remote(0)->require_critical_section(true, true);
    {
        tb::FailuresExpected planted;
        kiv_enable_dma_interrupt(dev(1));
    }
    EXPECT_FALSE(tb::take_failures().empty());
    remote(0)->require_critical_section(false);
}

// ---- mask, rfifo, copy routines --------------------------------------------------------------

TEST_F(IntCfg, MaskRoutinesWorkOnChannel0)
{
    // 0xFF then mask 0x40: bits 0-4 stay 0x1F and bits 5-7 become 0x40, giving 0x5F. The mask is
    // stored only on channel 0.
    kiv_set_intcfg(dev(1), 0xFF);
    kiv_set_interrupt_mask(dev(1), 0x40);
    EXPECT_EQ(c0()->m_DmaIntMask, 0x40);
    EXPECT_EQ(dev(1)->m_DmaIntMask, 0);
    EXPECT_EQ(c0()->m_DmaIntCfg, 0x5F) << "bits 5-7 follow the mask, 0-4 are kept";
    EXPECT_EQ(board(0).peek(0, 0xC5, 1), 0x5Fu);

    kiv_set_intcfg(dev(1), 0);
    // Mask 0x81: bits 5-7 give 0x80 and mask bit 0 is ORed in, so the byte is 0x81.
    kiv_set_interrupt_mask(dev(2), 0x81);
    EXPECT_EQ(kiv_get_interrupt_mask(dev(1)), 0x81u);
    EXPECT_EQ(c0()->m_DmaIntCfg, 0x81) << "mask bits 0-4 are ORed in (rfifo here)";

    struct Step {
        void (*fn)(Kiv_Dev *);
        kiv_u32 mask;
    };
    kiv_set_interrupt_mask(c0(), 0);
    // Starting from mask 0, the remote enable leaves 0xC0 each time it runs, and the DMA routines
    // switch 0x80 alone: for example 0xC0 becomes 0x40 after the DMA disable.
    const Step steps[] = {
        {kiv_enable_remote_interrupt, 0xC0},  {kiv_disable_remote_interrupt, 0x80},
        {kiv_disable_dma_interrupt, 0x00},    {kiv_enable_dma_interrupt, 0x80},
        {kiv_enable_remote_interrupt, 0xC0},  {kiv_disable_dma_interrupt, 0x40},
    };
    for (const Step &s : steps) {
        s.fn(dev(2));
        EXPECT_EQ(kiv_get_interrupt_mask(dev(1)), s.mask);
        // After every step, the byte's top three bits on the board equal the mask.
        EXPECT_EQ(board(0).peek(0, 0xC5, 1) & 0xE0, s.mask);
    }
}

TEST_F(IntCfg, RfifoAndBitRoutinesWriteTheCopy)
{
    // Any nonzero rfifo sets only bit 0: 5 gives 0x01, and kiv_get_rfifo answers 1.
    kiv_set_rfifo(dev(2), 5);
    EXPECT_EQ(c0()->m_DmaIntCfg, 0x01);
    EXPECT_EQ(kiv_get_rfifo(dev(1)), 1u);
    kiv_set_intcfg_bits(dev(1), 0x0C);
    kiv_set_rfifo(dev(2), 0);
    EXPECT_EQ(kiv_get_rfifo(dev(2)), 0u);
    kiv_clear_intcfg_bits(dev(1), 0x04);
    // The four writes of the byte: 0x01 from rfifo; 0x0D after ORing 0x0C; 0x0C once rfifo 0
    // clears bit 0; 0x08 after clearing 0x04.
    EXPECT_EQ(tb::board::writes_to(b0(), 0, 0xC5), (std::vector<uint32_t>{0x01, 0x0D, 0x0C, 0x08}));

    // Refresh reads the board into channel 0's copy, update writes the copy out, and get reads the
    // board and also refreshes the copy.
    board(0).poke(0, 0xC5, 0x42, 1);
    kiv_refresh_intcfg(dev(2));
    EXPECT_EQ(c0()->m_DmaIntCfg, 0x42);
    c0()->m_DmaIntCfg = 0x17;
    kiv_update_intcfg(dev(1));
    EXPECT_EQ(board(0).peek(0, 0xC5, 1), 0x17u);
    board(0).poke(0, 0xC5, 0x99, 1);
    EXPECT_EQ(kiv_get_intcfg(dev(2)), 0x99u);
    EXPECT_EQ(c0()->m_DmaIntCfg, 0x99);
}

TEST_F(IntCfg, Channel0WalkStopsAtANullSelfOrLoopingLink)
{
    Kiv_Dev *a = dev(1);
    Kiv_Dev *b = dev(2);
    Kiv_Dev *saved_a = a->m_chan0_p;
    Kiv_Dev *saved_b = b->m_chan0_p;
    // A self link ends the walk at minor 1 itself, so the mask lands in its own record.
    a->m_chan0_p = a;
    kiv_set_interrupt_mask(a, 0x80);
    EXPECT_EQ(a->m_DmaIntMask, 0x80) << "a self link makes the record its own channel 0";
    // With the two records linked to each other, the mask and enable calls must still return.
    a->m_chan0_p = b;
    b->m_chan0_p = a;
    kiv_set_interrupt_mask(a, 0x40); // must come back
    kiv_enable_interrupts(b);
    // A null link gives an rfifo of 0. Once the links are restored, channel 0's mask is still 0,
    // so none of these walks reached it.
    a->m_chan0_p = nullptr;
    EXPECT_EQ(kiv_get_rfifo(a), 0u);
    a->m_chan0_p = saved_a;
    b->m_chan0_p = saved_b;
    EXPECT_EQ(c0()->m_DmaIntMask, 0);
}

// ---- transfer direction --------------------------------------------------------------------

TEST_F(IntCfg, DirectionPerBoardId)
{
    struct Case {
        const char *name;
        int minor;
        int board;
        int direction;
        uint8_t before; // KIV_INTFC_CFG
        std::vector<uint8_t> cfg_written;
        std::vector<uint8_t> reg06;
        std::vector<uint8_t> reg07;
    };
    const std::vector<Case> cases = {
        {"0x44 out", 3, 1, 1, 0x03, {0x0A}, {}, {}},
        {"0x44 in", 3, 1, 0, 0x02, {0x0B}, {}, {}},
        {"0x25 keeps bit 0", 7, 2, 1, 0x03, {0x0B}, {}, {}},
        {"0x25 keeps bit 0 clear", 7, 2, 0, 0x02, {0x0A}, {}, {}},
        {"0x21 in", 11, 4, 0, 0x02, {0x0B}, {0xF0}, {0xCC}},
        {"0x21 out", 11, 4, 1, 0x03, {0x0A}, {0x0F}, {0xCC}},
        {"0x16 in", 15, 5, 0, 0x00, {0x09}, {}, {}},
        {"0x10 is not driven", 9, 3, 1, 0x03, {}, {}, {}},
    };
    // Each case presets interface register 0 and then sets the direction. Cases with an empty
    // cfg_written expect no write to register 0.
    for (const Case &c : cases) {
        RemoteRegs *r = remote(c.board);
        r->clear_log();
        r->set_reg(0x00, c.before);
        // m_AutoDir starts at 1 and must become 0 only when register 0 is written; id 0x10 writes
        // nothing, so it stays 1.
        dev(c.minor)->m_AutoDir = 1;
        kiv_start_critical_src(dev(c.minor), kTagTest);
        kivdrv_set_direction(dev(c.minor), c.direction);
        kiv_end_critical_src(dev(c.minor), kTagTest);
        EXPECT_EQ(r->writes_to(0x00), c.cfg_written) << c.name;
        EXPECT_EQ(r->writes_to(0x06), c.reg06) << c.name;
        EXPECT_EQ(r->writes_to(0x07), c.reg07) << c.name;
        EXPECT_EQ(dev(c.minor)->m_AutoDir, c.cfg_written.empty() ? 1u : 0u) << c.name;
        // When register 6 is written, the write of register 0 must be the last entry in the log.
        if (!c.reg06.empty()) {
            auto log = r->log();
            ASSERT_GE(log.size(), 3u);
            EXPECT_EQ(log.back().reg, 0x00) << c.name << ": the interface write comes last";
        }
    }
}
