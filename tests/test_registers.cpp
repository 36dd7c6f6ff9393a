// Register access by descriptor: decoding, remote and indirect sequences,
// window bounds, read-modify-write and register tracing.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "board/remote_regs.h"
#include "harness/harness.h"
#include "regs/kiv_regs.h"
#include "regs/kiv_set.h"
#include "os/tb.h"
#include "os/tb_os.h"

namespace tb::board {
// Tests drive register access calls such as kiv_set and kiv_get on harness-started boards and
// check two recorders: the board bus log (window, offset, width, direction, value) and each
// RemoteRegs log of remote register reads and writes. Step values built by wr, rd and posting
// spell out the exact bus sequence a call should produce, and expect_bus compares them with one
// board's filtered log. Every test clears all logs just before the call it checks, so a log holds
// only that call's accesses. The expected sequences follow one class 0 descriptor layout: class in
// bits 28-31, size in bits 24-26, type in bits 16-23 and offset in the low 16 bits.
void PrintTo(const Access &a, std::ostream *os) { *os << describe(a); }
// Direction becomes r or w, and register and value print in hex. The int() casts make the uint8_t
// fields print as numbers rather than characters.
void PrintTo(const RemoteAccess &a, std::ostream *os)
{
    *os << (a.dir == Dir::read ? "r" : "w") << std::hex << " 0x" << int(a.reg) << " 0x"
        << int(a.value);
}
} // namespace tb::board

namespace {

using tb::board::Access;
using tb::board::Dir;
using tb::board::RemoteAccess;
using tb::board::RemoteRegs;
using tb::harness::CoreTest;
using tb::harness::StartOptions;

// The value kiv_get is expected to return when a descriptor is refused or reaches nothing.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// One expected bus access; a read's value may be left open.
struct Step {
    // 0 is the main window and 1 the second window, which class 3 reaches.
    int window;
    uint32_t offset;
    // Width of the access in bytes.
    int width;
    Dir dir;
    // Left empty, the value is not compared, so a step can match a read whatever it returned.
    std::optional<uint32_t> value;
};

Step wr(uint32_t off, int width, uint32_t v, int window = 0) { return {window, off, width, Dir::write, v}; }
Step rd(uint32_t off, int width, std::optional<uint32_t> v = std::nullopt, int window = 0)
{
    return {window, off, width, Dir::read, v};
}
// The posting read after a direct write while m_reg_readback is set.
Step posting() { return rd(0, 1); }

// One access per indented line, used to print the whole log in failure messages.
std::string show(const std::vector<Access> &log)
{
    std::string s;
    for (const Access &a : log)
        s += "  " + tb::board::describe(a) + "\n";
    return s;
}

// The bus log of one board matches the steps exactly.
void expect_bus(int board, const std::vector<Step> &steps, const std::string &what)
{
    auto log = tb::board::accesses(tb::board::Filter{board});
    // Comparing sizes first means the loop only runs on logs of equal length, and a longer or
    // shorter log fails at once.
    bool same = log.size() == steps.size();
    for (size_t i = 0; same && i < steps.size(); ++i) {
        const Step &s = steps[i];
        const Access &a = log[i];
        // The value is compared only when the step fixes one, so posting() matches any value.
        same = a.window == s.window && a.offset == s.offset && a.width == s.width &&
               a.dir == s.dir && (!s.value || *s.value == a.value);
    }
    EXPECT_TRUE(same) << what << ": bus log was\n" << show(log);
}

RemoteAccess rw(uint8_t reg, uint8_t v) { return {Dir::write, reg, v}; }
RemoteAccess rr(uint8_t reg, uint8_t v) { return {Dir::read, reg, v}; }

// Gives each of n boards a remote profile whose second window is window1 bytes long. The default
// 0x10000 puts class 3 address 0x1000010 out of range.
StartOptions remote_boards(size_t n, uint32_t window1 = 0x10000)
{
    StartOptions o;
    for (size_t i = 0; i < n; ++i)
        o.profiles.push_back(tb::board::remote_profile(window1));
    return o;
}

} // namespace

// Boards: 0x11 (ruk, no stride; minors 0-3), 0x34 (stride 64; minors 4-6),
// 0x9B (stride 128; minors 7-8), 0x27 (DMA blocks +0x200; minors 9-24).
class Regs : public CoreTest {
protected:
    void SetUp() override
    {
        // Start fails the test unless it returns 0. The board order fixes board(i) for the rest of
        // the fixture: 0 is 0x11, 1 is 0x34, 2 is 0x9B and 3 is 0x27.
        ASSERT_EQ(start({0x11, 0x34, 0x9B, 0x27}, remote_boards(4)), 0);
        for (int i = 0; i < 4; ++i) {
            remote_[i] = RemoteRegs::of(board(i));
            ASSERT_NE(remote_[i], nullptr);
        }
        // Start-up accesses are dropped so that tests see only their own traffic.
        clear();
    }
    // Resets every recorder the tests read: the bus log, each board's remote log and the OS log
    // that log_matching and log_count search.
    void clear()
    {
        tb::board::clear_accesses();
        for (RemoteRegs *r : remote_)
            r->clear_log();
        tb::os::clear_log();
    }
    // The board index that the bus-log Filter expects, as opposed to the position in start's list.
    int bi(int i) { return board(i).index(); }

    RemoteRegs *remote_[4] = {};
};

// ---- decoding ----------------------------------------------------------------

TEST_F(Regs, DecodeTableDirectAndSecondWindow)
{
    // Each case runs one write of 0x12345678 and then one read through the same descriptor.
    struct Case {
        const char *name;
        uint32_t desc;
        std::vector<Step> write; // for the value 0x12345678
        std::vector<Step> read;
        // The value kiv_get must return; kNone where the descriptor is refused.
        uint32_t result;
    };
    const std::vector<Step> nothing;
    const std::vector<Case> cases = {
        {"type 0 size 1", 0x01000010, {wr(0x10, 1, 0x78), posting()}, {rd(0x10, 1, 0x78)}, 0x78},
        {"type 0 size 2", 0x02000010, {wr(0x10, 2, 0x5678), posting()}, {rd(0x10, 2, 0x5678)},
         0x5678},
        {"type 0 size 4", 0x04000010, {wr(0x10, 4, 0x12345678), posting()},
         {rd(0x10, 4, 0x12345678)}, 0x12345678},
        {"type 4 is type 0", 0x04040010, {wr(0x10, 4, 0x12345678), posting()},
         {rd(0x10, 4, 0x12345678)}, 0x12345678},
        {"bit 27 ignored", 0x0C000010, {wr(0x10, 4, 0x12345678), posting()},
         {rd(0x10, 4, 0x12345678)}, 0x12345678},
        {"type 0 size 0", 0x00000010, {posting()}, nothing, kNone},
        {"type 0 size 3", 0x03000010, {posting()}, nothing, kNone},
        {"type 0 size 5", 0x05000010, {posting()}, nothing, kNone},
        {"type 0 size 6", 0x06000010, {posting()}, nothing, kNone},
        {"type 0 size 7", 0x07000010, {posting()}, nothing, kNone},
        {"type 5", 0x04050010, nothing, nothing, kNone},
        {"type 0xFF", 0x04FF0010, nothing, nothing, kNone},
        {"class 4", 0x44000010, nothing, nothing, kNone},
        {"class 5", 0x54000010, nothing, nothing, kNone},
        {"class 6", 0x64000010, nothing, nothing, kNone},
        {"class 8", 0x84000010, nothing, nothing, kNone},
        {"class 11", 0xB4000010, nothing, nothing, kNone},
        {"class 15", 0xF4000010, nothing, nothing, kNone},
        // bits 24-27 of class 3 are address bits: 0x1000010 is past window 1
        {"class 3 long address", 0x31000010, nothing, nothing, kNone},
        {"class 3", 0x30000010, {wr(0x10, 4, 0x12345678, 1), rd(0x10, 4, 0x12345678, 1)},
         {rd(0x10, 4, 0x12345678, 1)}, 0x12345678},
    };
    Kiv_Dev *d = dev(0);
    for (const Case &c : cases) {
        // Zeroing offset 0x10 in both windows lets each case's read see only what that case wrote.
        // A size 1 write of 0x78 then reads back 0x78, not leftovers from a wider earlier case.
        board(0).poke(0, 0x10, 0);
        board(0).poke(1, 0x10, 0);
        clear();
        // In the size 0, 3, 5, 6 and 7 cases only the posting read appears, with no write. Bad
        // types and classes produce no access at all.
        kiv_set(d, c.desc, 0x12345678);
        expect_bus(bi(0), c.write, std::string(c.name) + " write");
        clear();
        EXPECT_EQ(kiv_get(d, c.desc), c.result) << c.name;
        expect_bus(bi(0), c.read, std::string(c.name) + " read");
    }
}

// With m_reg_readback cleared, a direct write has no posting read after it. The class 3 write at
// 0x20 is not read back from window 1 either.
TEST_F(Regs, ReadBackOffDropsThePostingReadAndClass3ReadBack)
{
    Kiv_Dev *d = dev(0);
    d->m_reg_readback = 0;
    kiv_set(d, 0x02000010, 0xABCD);
    kiv_set(d, 0x30000020, 7);
    kiv_set(d, 0x03000010, 7); // reaches nothing and reads nothing back
    expect_bus(bi(0), {wr(0x10, 2, 0xABCD), wr(0x20, 4, 7, 1)}, "no read-back");
}

TEST_F(Regs, DmaBlockOffsetsPerChannelAndBoardList)
{
    struct Case {
        int minor;
        int board;
        uint32_t offset;
        uint32_t at;
    };
    // Expected addresses fit offset plus 32 per channel, with +0x200 on board 0x27 only. Minor 24
    // is channel 15: 0xFF00 + 15 * 32 = 0x100E0, kept to 16 bits as 0xE0, plus 0x200 gives 0x2E0.
    const Case cases[] = {
        {11, 3, 0x08, 0x248},   // 0x27 channel 2: 8 + 64 + 0x200
        {6, 1, 0x08, 0x48},     // 0x34 channel 2: no +0x200
        {9, 3, 0x00, 0x200},    // 0x27 channel 0
        {24, 3, 0xFF00, 0x2E0}, // 0x27 channel 15: taken modulo 0x10000
    };
    for (const Case &c : cases) {
        clear();
        // Type 3 with size 4. The same descriptor is then read back, so each case logs write,
        // posting read and read.
        kiv_set(dev(c.minor), 0x04030000 | c.offset, 0xA1B2C3D4);
        EXPECT_EQ(kiv_get(dev(c.minor), 0x04030000 | c.offset), 0xA1B2C3D4u);
        expect_bus(bi(c.board), {wr(c.at, 4, 0xA1B2C3D4), posting(), rd(c.at, 4, 0xA1B2C3D4)},
                   "minor " + std::to_string(c.minor));
    }
}

// ---- remote registers ------------------------------------------------------------

TEST_F(Regs, RemoteWriteWithOwnReadBacks)
{
    Kiv_Dev *d = dev(5); // 0x34 channel 1: register 0x10 is 0x50
    // With read-back off, each write to the index register 0xC4 and the data register 0xCC is
    // followed by a read of that same register, in place of the posting read.
    d->m_reg_readback = 0;
    // Size 2 at type 1 offset 0x10 on channel 1 of a stride-64 board gives remote register 0x50.
    // The value goes low byte first: 0xEF to 0x50, then 0xBE to 0x51.
    kiv_set(d, 0x02010010, 0xBEEF);
    expect_bus(bi(1),
               {wr(0xC4, 1, 0x50), rd(0xC4, 1, 0x50), wr(0xCC, 1, 0xEF), rd(0xCC, 1, 0xEF),
                wr(0xC4, 1, 0x51), rd(0xC4, 1, 0x51), wr(0xCC, 1, 0xBE), rd(0xCC, 1, 0xBE)},
               "readback 0");
    EXPECT_EQ(remote_[1]->reg(0x50), 0xEF);
    EXPECT_EQ(remote_[1]->reg(0x51), 0xBE);
}

TEST_F(Regs, RemoteWriteAndReadWithPostingReads)
{
    Kiv_Dev *d = dev(5);
    // With read-back on, the bus shows the same index and data writes as with it off, each
    // followed by a posting read.
    kiv_set(d, 0x02010010, 0xBEEF);
    expect_bus(bi(1),
               {wr(0xC4, 1, 0x50), posting(), wr(0xCC, 1, 0xEF), posting(), wr(0xC4, 1, 0x51),
                posting(), wr(0xCC, 1, 0xBE), posting()},
               "readback 1 write");
    clear();
    // Fills remote registers 0x50-0x54 with 0x11, 0x22, 0x33, 0x44, 0x55. The size 4 read
    // assembles bytes low first into 0x44332211.
    for (uint8_t i = 0; i < 5; ++i)
        remote_[1]->set_reg(0x50 + i, 0x11 * (i + 1));
    EXPECT_EQ(kiv_get(d, 0x04010010), 0x44332211u);
    std::vector<Step> four;
    // Each byte read costs an index write, a posting read and a data read.
    for (uint32_t i = 0; i < 4; ++i)
        for (Step s : {wr(0xC4, 1, 0x50 + i), posting(), rd(0xCC, 1, 0x11 * (i + 1))})
            four.push_back(s);
    expect_bus(bi(1), four, "readback 1 read");

    clear();
    // Size 5 reads five registers, and the byte from 0x54 falls outside the 32-bit result.
    EXPECT_EQ(kiv_get(d, 0x05010010), 0x44332211u) << "byte 4 is read and dropped";
    EXPECT_EQ(remote_[1]->reads_of(0x54), 1u);

    // Size 6 writes six bytes. The two above the 32-bit value get 0, and 0x53 gets the top byte
    // 0x11.
    kiv_set(d, 0x06010010, 0x11223344); // bytes 4 and 5 of a 32-bit value are 0
    EXPECT_EQ(remote_[1]->writes_to(0x54), std::vector<uint8_t>{0});
    EXPECT_EQ(remote_[1]->writes_to(0x55), std::vector<uint8_t>{0});
    EXPECT_EQ(remote_[1]->writes_to(0x53), std::vector<uint8_t>{0x11});

    clear();
    // Size 0 on type 1 returns kNone on read and makes no access on write.
    EXPECT_EQ(kiv_get(d, 0x00010010), kNone);
    kiv_set(d, 0x00010010, 1);
    expect_bus(bi(1), {}, "size 0");
}

TEST_F(Regs, RemoteChannelStridePerBoardId)
{
    struct Case {
        int minor;
        int board;
        uint32_t offset;
        uint8_t reg;
    };
    // Expected remote register is the low 8 bits of offset + stride * channel. For minor 8, 0x80 +
    // 128 = 0x100, which leaves index 0x00.
    const Case cases[] = {
        {7, 2, 0x10, 0x10}, // 0x9B channel 0
        {8, 2, 0x10, 0x90}, // 0x9B channel 1: stride 128
        {8, 2, 0x80, 0x00}, // only the low 8 bits reach the index
        {1, 0, 0x10, 0x10}, // 0x11 channel 1: no stride
        {6, 1, 0x10, 0x90}, // 0x34 channel 2: stride 64
        {12, 3, 0x10, 0x10}, // 0x27 channel 3: no stride
    };
    for (const Case &c : cases) {
        clear();
        // Size 1 writes of 0x5A, so each remote log must hold exactly one write.
        kiv_set(dev(c.minor), 0x01010000 | c.offset, 0x5A);
        EXPECT_EQ(remote_[c.board]->log(), std::vector<RemoteAccess>{rw(c.reg, 0x5A)})
            << "minor " << c.minor << " offset " << c.offset;
    }
}

TEST_F(Regs, RemoteSingleByteAlwaysReadsTheIndexBackAndHasNoStride)
{
    Kiv_Dev *d = dev(5); // 0x34 channel 1
    // Type 2 writes one byte whatever the size bits: 0x78 from 0x12345678, at index 0x23, the low
    // byte of offset 0x123, with no stride for channel 1. The index is read back even though
    // read-back is on.
    kiv_set(d, 0x04020123, 0x12345678);
    expect_bus(bi(1),
               {wr(0xC4, 1, 0x23), posting(), rd(0xC4, 1, 0x23), wr(0xCC, 1, 0x78), posting()},
               "type 2 write");
    clear();
    remote_[1]->set_reg(0x23, 0x9C);
    // The size bits are 0 here, yet the read still returns the register byte.
    EXPECT_EQ(kiv_get(d, 0x00020123), 0x9Cu);
    expect_bus(bi(1), {wr(0xC4, 1, 0x23), posting(), rd(0xC4, 1, 0x23), rd(0xCC, 1, 0x9C)},
               "type 2 read");
}

// ---- window bounds ----------------------------------------------------------------

class RegsSmallWindows : public CoreTest {
protected:
    void SetUp() override
    {
        // Window 1 is 0x100 bytes and window 0 0x1000 bytes, small enough to probe both ends with
        // 16-bit offsets.
        tb::board::Profile p = tb::board::remote_profile(0x100);
        p.window0_bytes = 0x1000;
        StartOptions o;
        o.profiles = {p};
        ASSERT_EQ(start({0x34}, o), 0);
        tb::board::clear_accesses();
    }
};

TEST_F(RegsSmallWindows, OutOfWindowAndUnalignedAccessesNeverReachTheBus)
{
    Kiv_Dev *d = dev(0);
    // Each descriptor either runs past its window's end or is misaligned for its width. Class 3
    // takes its address from bits 0-27, so 0x3FFFFFFC asks for offset 0xFFFFFFC.
    const uint32_t refused[] = {
        0x04000FFE, // runs past the end (and unaligned)
        0x02000FFF, 0x01001000, 0x0400FFFC,
        0x02000011, // 16 bits at an odd offset
        0x04000012, // 32 bits at a 2-byte offset
        0x04000013,
        0x30000100, // second window: 0x100 bytes
        0x300000FE, 0x30000102, 0x3FFFFFFC,
    };
    for (uint32_t desc : refused) {
        tb::board::clear_accesses();
        // Both the write and the read must be refused before any bus access.
        kiv_set(d, desc, 0x1234);
        EXPECT_EQ(kiv_get(d, desc), kNone) << std::hex << desc;
        EXPECT_TRUE(tb::board::accesses().empty()) << std::hex << desc << "\n"
                                                   << show(tb::board::accesses());
    }
    tb::board::clear_accesses();
    kiv_set(d, 0x04000FFC, 1);
    kiv_set(d, 0x300000FC, 2);
    EXPECT_EQ(kiv_get(d, 0x04000FFC), 1u);
    EXPECT_EQ(kiv_get(d, 0x300000FC), 2u);
    // Six accesses: the window 0 write, its posting read and its read (3), plus the class 3 write,
    // its window 1 read-back and its read (3).
    EXPECT_EQ(tb::board::accesses().size(), 6u) << "the last bytes of each window are reachable";
}

TEST_F(RegsSmallWindows, NullBaseCountsAsAnEmptyWindowForEveryClass)
{
    Kiv_Dev *d = dev(0);
    kiv_u8 *base = d->m_MemBase;
    kiv_u8 *base2 = d->m_Mem2Base;
    // The window sizes stay valid, so a null base alone must make the window count as empty.
    d->m_MemBase = nullptr; // sizes stay: the base alone decides
    d->m_Mem2Base = nullptr;
    // The list covers class 0 with types 0-3, class 1 with two sizes, and classes 2, 3 and 7. The
    // indirect pair call below is checked too.
    const uint32_t descs[] = {0x04000010, 0x01010010, 0x01020010, 0x04030010, 0x11000010,
                              0x20000010, 0x30000010, 0x70000010};
    for (uint32_t desc : descs) {
        kiv_set(d, desc, 0x55);
        (void)kiv_get(d, desc);
    }
    (void)kiv_get_indirect_2(d, 0x10, nullptr);
    // Bases are restored before the expectation so that teardown still sees the real windows.
    d->m_MemBase = base;
    d->m_Mem2Base = base2;
    EXPECT_TRUE(tb::board::accesses().empty()) << show(tb::board::accesses());
}

class RegsOneWindow : public CoreTest {
protected:
    void SetUp() override
    {
        StartOptions o;
        // The default remote profile gives no second window, and the test asserts a null
        // m_Mem2Base.
        o.profiles = {tb::board::remote_profile()};
        ASSERT_EQ(start({0x34}, o), 0);
        tb::board::clear_accesses();
    }
};

TEST_F(RegsOneWindow, Class3ReachesNothingWithoutWindowOne)
{
    Kiv_Dev *d = dev(0);
    ASSERT_EQ(d->m_Mem2Base, nullptr);
    kiv_set(d, 0x30000000, 1);
    EXPECT_EQ(kiv_get(d, 0x30000000), kNone);
    EXPECT_TRUE(tb::board::accesses().empty());
}

// ---- class 1 ------------------------------------------------------------------------

TEST_F(Regs, Class1AtTheDefaultBase)
{
    Kiv_Dev *d = dev(4); // 0x34 channel 0
    // Class 1, size 2, with address 0x123456 in bits 0-23. For each byte the three address bytes
    // go low first to 0x60-0x62 and the data byte to 0x63, with the address stepping by one per
    // byte.
    kiv_set(d, 0x12123456, 0xBBAA);
    EXPECT_EQ(remote_[1]->log(),
              (std::vector<RemoteAccess>{rw(0x60, 0x56), rw(0x61, 0x34), rw(0x62, 0x12),
                                         rw(0x63, 0xAA), rw(0x60, 0x57), rw(0x61, 0x34),
                                         rw(0x62, 0x12), rw(0x63, 0xBB)}));
    EXPECT_EQ(remote_[1]->class1_byte(0x123456), 0xAA);
    EXPECT_EQ(remote_[1]->class1_byte(0x123457), 0xBB);
    remote_[1]->set_class1_byte(0x123458, 0xCC);
    remote_[1]->set_class1_byte(0x123459, 0xDD);
    // Size 4 reads the bytes at 0x123456-0x123459 low first: 0xAA, 0xBB, 0xCC, 0xDD gives
    // 0xDDCCBBAA.
    EXPECT_EQ(kiv_get(d, 0x14123456), 0xDDCCBBAAu);

    clear();
    // Class 1 size 0 reads 0, not kNone, and a size 0 write makes no remote access.
    EXPECT_EQ(kiv_get(d, 0x10123456), 0u) << "size 0 reads 0";
    kiv_set(d, 0x10123456, 1);
    EXPECT_TRUE(remote_[1]->log().empty());
}

TEST_F(Regs, Class1AtAMovedBaseAndAHostileBase)
{
    Kiv_Dev *d = dev(4);
    // The remote model is moved to 0x70 so that it answers where m_IndRegBase points.
    remote_[1]->set_class1_base(0x70);
    for (kiv_u32 base : {0x70u, 0x10000070u}) {
        // A base with high bits must not turn the steps into another class.
        d->m_IndRegBase = base;
        clear();
        kiv_set(d, 0x11000102, 0x3C);
        EXPECT_EQ(remote_[1]->log(), (std::vector<RemoteAccess>{rw(0x70, 0x02), rw(0x71, 0x01),
                                                                rw(0x72, 0x00), rw(0x73, 0x3C)}))
            << std::hex << base;
        EXPECT_EQ(kiv_get(d, 0x11000102), 0x3Cu);
    }
}

// ---- class 2 and the indirect pair ----------------------------------------------------

TEST_F(Regs, Class2OrderAndFourBytesWhateverTheSizeBits)
{
    Kiv_Dev *d = dev(4);
    // Class 2 sends the 24-bit address to 0x04, 0x03, 0x02 low byte first. The data goes high byte
    // first to 0x09, 0x08, 0x07 and lastly 0x05, which takes the low byte 0x44.
    kiv_set(d, 0x20ABCDEF, 0x11223344);
    EXPECT_EQ(remote_[1]->log(),
              (std::vector<RemoteAccess>{rw(0x04, 0xEF), rw(0x03, 0xCD), rw(0x02, 0xAB),
                                         rw(0x09, 0x11), rw(0x08, 0x22), rw(0x07, 0x33),
                                         rw(0x05, 0x44)}));
    EXPECT_EQ(remote_[1]->ind2_word(0xABCDEF), 0x11223344u);
    clear();
    // Size bits 7 make no difference: four bytes are still read. The read starts by writing 0 to
    // 0x06, after the address, and then reads the data registers in the order they were written.
    EXPECT_EQ(kiv_get(d, 0x27ABCDEF), 0x11223344u);
    EXPECT_EQ(remote_[1]->log(),
              (std::vector<RemoteAccess>{rw(0x04, 0xEF), rw(0x03, 0xCD), rw(0x02, 0xAB),
                                         rw(0x06, 0x00), rr(0x09, 0x11), rr(0x08, 0x22),
                                         rr(0x07, 0x33), rr(0x05, 0x44)}));
}

TEST_F(Regs, IndirectPairWidthFromPointerOrBoard)
{
    Kiv_Dev *d = dev(4);
    remote_[1]->set_ind2_word(0x123, 0xA1B2C3D4);
    struct Case {
        const char *name;
        bool null_ptr;
        // 0 asks the board for the width. Values above 3 act as 4 bytes.
        kiv_u32 width;      // through the pointer
        uint8_t stat_bits;  // width bits the board shows
        uint32_t value;
        std::vector<uint8_t> data_read; // in order
        // The pointer's value after the call. A 0 input is replaced by the board's width, with
        // board bits 0 giving 4, and any nonzero input is kept.
        kiv_u32 width_after;
    };
    const Case cases[] = {
        {"null, board says 2", true, 0, 2, 0xC3D4, {0x05, 0x07}, 0},
        {"0, board says 0 = 4", false, 0, 0, 0xA1B2C3D4, {0x05, 0x07, 0x08, 0x09}, 4},
        {"0, board says 3", false, 0, 3, 0xB2C3D4, {0x05, 0x07, 0x08}, 3},
        {"1", false, 1, 0, 0xD4, {0x05}, 1},
        {"2", false, 2, 0, 0xC3D4, {0x05, 0x07}, 2},
        {"3", false, 3, 0, 0xB2C3D4, {0x05, 0x07, 0x08}, 3},
        {"7 means 4", false, 7, 1, 0xA1B2C3D4, {0x05, 0x07, 0x08, 0x09}, 7},
    };
    for (const Case &c : cases) {
        clear();
        remote_[1]->set_ind2_width_bits(c.stat_bits);
        kiv_u32 w = c.width;
        // Data registers are read low byte first, 0x05, 0x07, 0x08, 0x09, so a width of 2 gives
        // 0xC3D4 from 0xA1B2C3D4.
        EXPECT_EQ(kiv_get_indirect_2(d, 0x123, c.null_ptr ? nullptr : &w), c.value) << c.name;
        EXPECT_EQ(w, c.width_after) << c.name;
        std::vector<uint8_t> data;
        // Status register 0x06 reads are skipped so that only data bytes are compared.
        for (const RemoteAccess &a : remote_[1]->log())
            if (a.dir == Dir::read && a.reg != 0x06)
                data.push_back(a.reg);
        EXPECT_EQ(data, c.data_read) << c.name;
        // The board model is ready at once here, so none of these reads may time out.
        EXPECT_TRUE(tb::harness::log_matching("Indirect reg timeout").empty()) << c.name;
    }
}

TEST_F(Regs, IndirectPairReadSequence)
{
    Kiv_Dev *d = dev(4);
    remote_[1]->set_ind2_word(0x10203, 0xA1B2C3D4);
    kiv_u32 w = 2;
    EXPECT_EQ(kiv_get_indirect_2(d, 0x10203, &w), 0xC3D4u);
    // Address bytes 0x03, 0x02, 0x01 go to 0x04, 0x03, 0x02. The 0 written to 0x06 starts the
    // read. Status is read once before and once after the two data bytes.
    EXPECT_EQ(remote_[1]->log(),
              (std::vector<RemoteAccess>{rw(0x04, 0x03), rw(0x03, 0x02), rw(0x02, 0x01),
                                         rw(0x06, 0x00), rr(0x06, 0x04), rr(0x05, 0xD4),
                                         rr(0x07, 0xC3), rr(0x06, 0x04)}));
}

TEST_F(Regs, IndirectPairStatusReadyOnRead100Versus101)
{
    Kiv_Dev *d = dev(4);
    remote_[1]->set_ind2_word(0x55, 0x7788);
    struct Case {
        std::optional<int> ready_after;
        size_t timeouts;
        size_t status_reads;
    };
    // The counts fit two waits that each check up to 100 status reads and spend one more read on
    // timing out. Ready on read 100 costs 100 + 1 = 101 reads. On 101, the first wait times out
    // after 101 reads and the second sees ready at once, 102 in all. Never ready gives 2 * 101 =
    // 202.
    const Case cases[] = {{100, 0, 101}, {101, 1, 102}, {std::nullopt, 2, 202}};
    for (const Case &c : cases) {
        clear();
        remote_[1]->set_ind2_ready_after(c.ready_after);
        kiv_u32 w = 2;
        EXPECT_EQ(kiv_get_indirect_2(d, 0x55, &w), 0x7788u) << "the data is read regardless";
        EXPECT_EQ(tb::harness::log_count("Indirect reg timeout on status"), c.timeouts)
            << c.ready_after.value_or(-1);
        EXPECT_EQ(remote_[1]->reads_of(0x06), c.status_reads) << c.ready_after.value_or(-1);
    }
}

TEST_F(Regs, IndirectPairWriteUsesTheWidthAndReturnsTheReadBack)
{
    Kiv_Dev *d = dev(4);
    remote_[1]->set_ind2_word(0x42, 0xFFFFFFFF);
    remote_[1]->set_ind2_width_bits(3);
    // With a null pointer, board bits 3 give three bytes written low first to 0x05, 0x07, 0x08.
    // After the status checks and the 0 to 0x06, the same three are read back, giving 0x223344 and
    // leaving the word's top byte 0xFF.
    EXPECT_EQ(kiv_set_indirect_2(d, 0x42, 0x11223344, nullptr), 0x223344u);
    EXPECT_EQ(remote_[1]->log(),
              (std::vector<RemoteAccess>{rw(0x04, 0x42), rw(0x03, 0x00), rw(0x02, 0x00),
                                         rr(0x06, 0x07), rw(0x05, 0x44), rw(0x07, 0x33),
                                         rw(0x08, 0x22), rr(0x06, 0x07), rw(0x06, 0x00),
                                         rr(0x06, 0x07), rr(0x05, 0x44), rr(0x07, 0x33),
                                         rr(0x08, 0x22)}));
    EXPECT_EQ(remote_[1]->ind2_word(0x42), 0xFF223344u);

    // 9 is treated as four bytes and returned unchanged.
    kiv_u32 w = 9; // the caller's nonzero width is used as for a read: 4 bytes
    EXPECT_EQ(kiv_set_indirect_2(d, 0x42, 0x55667788, &w), 0x55667788u);
    EXPECT_EQ(w, 9u);
    kiv_u32 z = 0;
    remote_[1]->set_ind2_width_bits(1);
    // A 0 width takes the board's 1, writes one byte and stores 1 back.
    EXPECT_EQ(kiv_set_indirect_2(d, 0x42, 0xAB, &z), 0xABu);
    EXPECT_EQ(z, 1u);
}

// ---- class 7 ----------------------------------------------------------------------------

TEST_F(Regs, Class7WriteHasNoCompletionWait)
{
    Kiv_Dev *d = dev(4);
    // Control 0x4C is zeroed first. The 28-bit address 0xABCDEF1 goes low byte first to 0x44-0x47
    // and the data low byte first to 0x48-0x4B. Then 3 is written to 0x4C and it is cleared to 0
    // again, with no status poll in between.
    kiv_set(d, 0x7ABCDEF1, 0xCAFEBABE);
    EXPECT_EQ(remote_[1]->log(),
              (std::vector<RemoteAccess>{rw(0x4C, 0), rw(0x44, 0xF1), rw(0x45, 0xDE),
                                         rw(0x46, 0xBC), rw(0x47, 0x0A), rw(0x48, 0xBE),
                                         rw(0x49, 0xBA), rw(0x4A, 0xFE), rw(0x4B, 0xCA),
                                         rw(0x4C, 3), rw(0x4C, 0)}));
    EXPECT_EQ(remote_[1]->class7_word(0xABCDEF1), 0xCAFEBABEu);
}

TEST_F(Regs, Class7ReadPollsUntilDone)
{
    Kiv_Dev *d = dev(4);
    remote_[1]->set_class7_word(0x0000123, 0x01020304);
    // The board reports done on the third read of 0x4C, so exactly three polls are expected.
    remote_[1]->set_class7_done_after(3);
    EXPECT_EQ(kiv_get(d, 0x70000123), 0x01020304u);
    EXPECT_EQ(remote_[1]->reads_of(0x4C), 3u);
    auto log = remote_[1]->log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), rw(0x4C, 0));
    // A read writes 0, then 1 to start, then 0 to clear the control register. The final 0 is the
    // last logged access.
    EXPECT_EQ(remote_[1]->writes_to(0x4C), (std::vector<uint8_t>{0, 1, 0}));
}

TEST_F(Regs, Class7ReadGivesUpAfterABoundedPoll)
{
    Kiv_Dev *d = dev(4);
    remote_[1]->set_class7_word(0x0000123, 0x01020304);
    remote_[1]->set_class7_done_after(std::nullopt);
    EXPECT_EQ(kiv_get(d, 0x70000123), kNone);
    size_t polls = remote_[1]->reads_of(0x4C);
    EXPECT_GT(polls, 1u);
    EXPECT_LE(polls, 1000u) << "the poll can run with interrupts off";
    // When the poll gives up, kiv_get returns kNone without touching the data registers, but it
    // still clears 0x4C.
    EXPECT_EQ(remote_[1]->reads_of(0x48), 0u) << "no data read after a failed poll";
    EXPECT_EQ(remote_[1]->log().back(), rw(0x4C, 0));
}

// ---- read-modify-write and locking ----------------------------------------------------------

TEST_F(Regs, ReadModifyWriteReturnsTheValueWritten)
{
    Kiv_Dev *d = dev(0);
    // Each helper reads the register and writes the new value, and returns that value: 0xF0F0 |
    // 0x0F = 0xF0FF, 0xF0FF & 0xFF0F = 0xF00F, 0xF00F with 0x000F cleared = 0xF000.
    board(0).poke(0, 0x40, 0xF0F0);
    EXPECT_EQ(kiv_or(d, 0x04000040, 0x0F), 0xF0FFu);
    EXPECT_EQ(kiv_and(d, 0x04000040, 0xFF0F), 0xF00Fu);
    EXPECT_EQ(kiv_clear(d, 0x04000040, 0x000F), 0xF000u);
    EXPECT_EQ(board(0).peek(0, 0x40), 0xF000u);
    EXPECT_EQ(tb::board::writes_to(bi(0), 0, 0x40), (std::vector<uint32_t>{0xF0FF, 0xF00F, 0xF000}));
}

TEST_F(Regs, BitPulsesReadOnceAndRunInsideTheCriticalSection)
{
    Kiv_Dev *d = dev(5); // 0x34 channel 1: register 0x30 is 0x70
    // While set, any remote access made outside a critical section counts as unlocked.
    remote_[1]->require_critical_section(true);
    remote_[1]->set_reg(0x70, 0x81);
    // Remote register 0x70 holds 0x81. A set-then-clear pulse of bit 0x04 writes 0x85, then
    // restores 0x81.
    kiv_reg_bit_setclear(d, 0x01010030, 0x04);
    EXPECT_EQ(remote_[1]->writes_to(0x70), (std::vector<uint8_t>{0x85, 0x81}));
    clear();
    // A clear-then-set pulse of bit 0x01 writes 0x80, then 0x81. Only one read of 0x70 is allowed
    // for the pulse.
    kiv_reg_bit_clearset(d, 0x01010030, 0x01);
    EXPECT_EQ(remote_[1]->writes_to(0x70), (std::vector<uint8_t>{0x80, 0x81}));
    EXPECT_EQ(remote_[1]->reads_of(0x70), 1u);
    EXPECT_EQ(remote_[1]->unlocked_accesses(), 0u);
    remote_[1]->require_critical_section(false);
}

TEST_F(Regs, RemoteAccessOutsideTheCriticalSectionIsCaughtWhenAsked)
{
    Kiv_Dev *d = dev(4);
    // With the requirement off, an unlocked access reports no failure.
    kiv_set(d, 0x01010010, 1); // off by default: the PROM routines run unlocked
    EXPECT_TRUE(tb::take_failures().empty());

    remote_[1]->require_critical_section(true);
    {
        // Keeps the failure this unlocked write raises from failing the test, so take_failures can
        // check for it.
        tb::FailuresExpected planted;
        kiv_set(d, 0x01010010, 2);
    }
    EXPECT_FALSE(tb::take_failures().empty());
    EXPECT_GT(remote_[1]->unlocked_accesses(), 0u);

    size_t before = remote_[1]->unlocked_accesses();
    // Class 1, class 7 and the indirect pair run inside the section, so the unlocked count must
    // not grow.
    kiv_start_critical_src(d, 50);
    kiv_set(d, 0x01010010, 3);
    (void)kiv_get(d, 0x70000010);
    (void)kiv_get_indirect_2(d, 0x10, nullptr);
    kiv_end_critical_src(d, 50);
    EXPECT_EQ(remote_[1]->unlocked_accesses(), before);
    remote_[1]->require_critical_section(false);
}

// ---- register tracing ---------------------------------------------------------------------

namespace {

// Value words of the ring's entries, oldest first (no wrap in these tests).
std::vector<kiv_u32> trace_values(Kiv_Dev *d)
{
    std::vector<kiv_u32> v;
    // The walk starts at index 3 and takes every second word below m_TraceIdx. In the tests each
    // traced access yields three of those words.
    for (kiv_u32 i = 3; i < d->m_TraceIdx; i += 2)
        v.push_back(d->m_TraceBuf[i]);
    return v;
}

} // namespace

TEST_F(Regs, MarkedRegistersLeaveTheTraceTriple)
{
    Kiv_Dev *d = dev(4);
    ASSERT_NE(d->m_TraceBuf, nullptr);
    kiv_clear_tracebuf(d);
    // Bit 31 marks. The test expects bits 24-30 to give the count (two offsets) from offset 0x10
    // of type 1, and the call sets m_TraceLevel to 1.
    kiv_reg_set_trace_mask(d, 0x82010010); // type 1, offsets 0x10 and 0x11
    EXPECT_EQ(d->m_TraceLevel, 1);
    EXPECT_EQ(kiv_reg_tracable(d, 0x01010011), 1);
    EXPECT_EQ(kiv_reg_tracable(d, 0x01010012), 0);
    remote_[1]->set_reg(0x11, 0x66);
    // Only the two marked accesses leave entries: a write starting 0x1042 and a read starting
    // 0x1043, each followed by the descriptor and the value. The unmarked read of 0x12 adds
    // nothing.
    kiv_set(d, 0x01010010, 0x5A);
    (void)kiv_get(d, 0x01010011);
    (void)kiv_get(d, 0x01010012);
    EXPECT_EQ(trace_values(d), (std::vector<kiv_u32>{0x1042, 0x01010010, 0x5A, 0x1043,
                                                    0x01010011, 0x66}))
        << "inner index/data accesses are type 0, not marked";

    kiv_clear_tracebuf(d);
    d->m_TraceLevel = 0;
    kiv_set(d, 0x01010010, 0x5B);
    EXPECT_TRUE(trace_values(d).empty()) << "bit 0 of the trace level gates it";

    d->m_TraceLevel = 1;
    // Bit 31 clear unmarks only offset 0x10, and the type 1 table stays allocated.
    kiv_reg_set_trace_mask(d, 0x01010010); // state 0: entry off, table kept
    EXPECT_EQ(kiv_reg_tracable(d, 0x01010010), 0);
    EXPECT_EQ(kiv_reg_tracable(d, 0x01010011), 1);
    EXPECT_NE(d->reg_trace_mask[1], nullptr);
}

TEST_F(Regs, TraceTablesStartZeroedAndWildcardSkipsTheRemotePair)
{
    Kiv_Dev *d = dev(4);
    // Only the type 0 table is allocated, and every other offset in it reads as unmarked.
    kiv_reg_set_trace_mask(d, 0x81000010); // one type-0 entry
    for (kiv_u32 o = 0; o < 256; ++o)
        EXPECT_EQ(kiv_reg_tracable(d, 0x01000000 | o), o == 0x10 ? 1 : 0) << o;
    EXPECT_EQ(d->reg_trace_mask[1], nullptr) << "tables are made per type, on first use";

    // Offset 0xFFFF marks every offset of type 0 except 0xC4 and 0xCC, the remote index and data
    // registers.
    kiv_reg_set_trace_mask(d, 0x8000FFFF);
    for (kiv_u32 o = 0; o < 256; ++o)
        EXPECT_EQ(kiv_reg_tracable(d, o), (o == 0xC4 || o == 0xCC) ? 0 : 1) << o;
    EXPECT_EQ(kiv_reg_tracable(d, 0x00000100), 0) << "offsets above 255 are never traced";

    // Clears the wildcard. Then a count of 4 from 0xFE stops at offset 255, marking only 0xFE and
    // 0xFF of type 3.
    kiv_reg_set_trace_mask(d, 0x0000FFFF);
    kiv_reg_set_trace_mask(d, 0x840300FE); // type 3, 0xFE and 0xFF only
    EXPECT_EQ(kiv_reg_tracable(d, 0x000300FE), 1);
    EXPECT_EQ(kiv_reg_tracable(d, 0x000300FF), 1);
    EXPECT_EQ(kiv_reg_tracable(d, 0x000300FD), 0);
}

TEST_F(Regs, TraceCheckLooksOnlyAtTypeAndOffsetBits)
{
    Kiv_Dev *d = dev(4);
    kiv_clear_tracebuf(d);
    kiv_reg_set_trace_mask(d, 0x81000010);
    // A class 3 descriptor traces because its type bits are 0 and its offset 0x10 is marked,
    // whatever the class bits say.
    kiv_set(d, 0x30000010, 0x77); // class 3 with type 0, offset 0x10
    EXPECT_EQ(trace_values(d), (std::vector<kiv_u32>{0x1042, 0x30000010, 0x77}));
}

TEST_F(Regs, TraceMarkRefusalsAndAllocationFailure)
{
    Kiv_Dev *d = dev(4);
    // Type 4 is refused with a log message and no table is made, yet m_TraceLevel is already 1.
    kiv_reg_set_trace_mask(d, 0x80040010);
    EXPECT_EQ(d->m_TraceLevel, 1) << "the level is set before the type is checked";
    EXPECT_EQ(tb::harness::log_count("Can only trace regs w/ type <= 3"), 1u);
    for (kiv_u8 *t : d->reg_trace_mask)
        EXPECT_EQ(t, nullptr);

    // Makes allocations tagged reg_trace_mask fail, so the type 2 table is never made. The faults
    // are cleared right after so later allocations work.
    tb::os::fail_alloc_tag("reg_trace_mask");
    kiv_reg_set_trace_mask(d, 0x81020010);
    tb::os::clear_alloc_faults();
    EXPECT_EQ(d->reg_trace_mask[2], nullptr);
    // Without a table, the offset reads as not traceable.
    EXPECT_EQ(kiv_reg_tracable(d, 0x01020010), 0);
}
