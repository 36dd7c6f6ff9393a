// 16-bit flash behind the command bridge, both variants, against the
// simulated S29GL chip.
#include "flash_fixture.h"

namespace {

using namespace flashtest;
using tb::harness::log_count;
namespace kf = kiv::flash;

// Board id booted for the plain FTYPE_F16 variant.
constexpr int kF16Board = 0x47;
constexpr int kF16ABoard = 0xAA; // the dump pulses its bridge reset first

// start_with boots the given board and installs the S29GL bridge chip in the chosen variant; the
// base fixture takes the plain variant.
class Bridge : public FlashTest {
protected:
    void start_with(int id, bool variant_a)
    {
        d = boot(id);
        chip = fl::Bridge16::install(board(0), fl::kS29GL256S, variant_a);
    }
    void SetUp() override { start_with(kF16Board, false); }
    Kiv_Dev *d = nullptr;
    std::shared_ptr<fl::Bridge16> chip;
};

class BridgeA : public Bridge {
protected:
    void SetUp() override { start_with(kF16ABoard, true); }
};

// Expected trace made only of data writes, one per word.
std::vector<Bus> words(std::initializer_list<uint32_t> w)
{
    std::vector<Bus> v;
    for (uint32_t x : w)
        v.push_back(WD(x));
    return v;
}

TEST_F(Bridge, CommandWordsOfBothWriters)
{
    // Command 5 with 0xAA is sent as (5 << 16) | data, then 0xFF0000 | data, then 0x0F0000. With
    // no wait asked for, the answer is 0.
    EXPECT_EQ(kf::f16_wr_cmd(d, 5, 0xAA, 0), 0u);
    EXPECT_TRUE(bus_is(words({0x0500AA, 0xFF00AA, 0x0F0000})));
    clear();
    EXPECT_EQ(kf::f16_wr_cmd(d, 6, 0x30, 0), 0u);
    // Command 6 puts an extra 0x080030 before the closing word.
    EXPECT_TRUE(bus_is(words({0x060030, 0xFF0030, 0x080030, 0x0F0000})));
    clear();
    EXPECT_EQ(kf::f16a_wr_cmd(d, 6, 0x30, 0), 0u);
    // The second variant repeats the data under 0x0F and closes with 0x1F0000 instead.
    EXPECT_TRUE(bus_is(words({0x060030, 0xFF0030, 0x0F0030, 0x1F0000})));
    clear();
    // A read command sends the command word, reads one data word and closes; here that word is the
    // chip's version.
    EXPECT_EQ(kf::f16_rd_cmd(d, 9), chip->version);
    EXPECT_TRUE(bus_is({WD(0x090000), RD(), WD(0x0F0000)}));
}

TEST_F(BridgeA, WriterCountsThePausesOfItsWait)
{
    // Busy for the status word of the command and two polls.
    chip->erase_busy_polls = 4;
    // Commands 3 and 1 set the low and high address words to 0 and 1, which is why the erase lands
    // at 0x10000. Commands 5 and 4 carry the 0xAA/0x55/0x80/0xAA/0x55 unlock.
    for (auto [c, v] : {std::pair{3u, 0u}, {1u, 1u}, {5u, 0xAAu}, {4u, 0x55u}, {5u, 0x80u}, {5u, 0xAAu}, {4u, 0x55u}})
        (void)kf::f16a_wr_cmd(d, c, v, 0);
    const uint64_t t0 = tb::os::clock_us();
    // With a wait of up to 600, the writer answers the number of 1 µs pauses it took. Two polls
    // were busy, so the answer is 2 and 2 µs pass.
    EXPECT_EQ(kf::f16a_wr_cmd(d, 6, 0x30, 600), 2u);
    EXPECT_EQ(tb::os::clock_us() - t0, 2u);
    EXPECT_EQ(chip->erased_sectors, std::vector<uint32_t>{0x10000});
}

TEST_F(Bridge, EraseThatNeverEndsGives1201AfterSpinningAndPacing)
{
    chip->faults.never_ready = true;
    d->m_DebugLevel = 1;
    const uint64_t t0 = tb::os::clock_us();
    // The 16-bit bridge erase answers its timeout count, 1201, not -1.
    EXPECT_EQ(kiv_sector_erase(d, 3, 0, FTYPE_F16), 1201);
    // One status word for the command, then 2402 polls, but only 1201 µs and a count of 1201 in
    // the message: half the polls are paced.
    EXPECT_EQ(chip->status_polls, 1u + 2402u);
    EXPECT_EQ(tb::os::clock_us() - t0, 1201u);
    EXPECT_EQ(log_count("Timeout: ID_REG = "), 1u);
    EXPECT_EQ(log_count("; CMD = 6; DATA = 0030; count = 1201"), 1u);
    // Sector 3 with size 0 erases at 3 × 0x10000.
    EXPECT_EQ(chip->erased_sectors, std::vector<uint32_t>{0x30000});
}

TEST_F(Bridge, SixBytesAt1FESplitAtThePage)
{
    const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
    kiv_flash_block_program(d, 0x1FE, const_cast<uint8_t *>(data), 6, FTYPE_F16);
    // Six bytes are three words from word 0x1FE. Two fit before the page boundary at 0x200 and the
    // third goes in a second buffer. Bytes pair low first, so bytes 1 and 2 make 0x0201.
    EXPECT_EQ(chip->buffers, (std::vector<std::pair<uint32_t, uint32_t>>{{0x1FE, 2}, {0x200, 1}}));
    EXPECT_EQ(chip->mem()[0x1FE], 0x0201);
    EXPECT_EQ(chip->mem()[0x1FF], 0x0403);
    EXPECT_EQ(chip->mem()[0x200], 0x0605);
    EXPECT_EQ(chip->aborts, 0u);
    // Set-up and confirm of the first chunk: low, high, unlock, 0x25, count 1.
    const auto w = data_writes();
    const std::vector<uint32_t> setup = {0x0301FE, 0xFF01FE, 0x0F0000, 0x010000, 0xFF0000, 0x0F0000};
    EXPECT_TRUE(std::equal(setup.begin(), setup.end(), w.begin()));
    const uint32_t count1[] = {0x060001, 0xFF0001};
    const uint32_t count0[] = {0x060000, 0xFF0000};
    // The count word holds words minus one: 0x060001 for the two-word chunk and 0x060000 for the
    // one-word chunk.
    EXPECT_NE(std::search(w.begin(), w.end(), std::begin(count1), std::end(count1)), w.end());
    EXPECT_NE(std::search(w.begin(), w.end(), std::begin(count0), std::end(count0)), w.end());
}

TEST_F(Bridge, CountZeroProgramsTheStringAndOddEndKeepsTheHighByteErased)
{
    uint8_t abc[] = "abc";
    // Count 0 programs the NUL-terminated string. "abc" is three bytes in two words, and the odd
    // last byte leaves its high byte at the erased 0xFF.
    kiv_flash_block_program(d, 0x40, abc, 0, FTYPE_F16);
    EXPECT_EQ(chip->mem()[0x40], 0x6261);
    EXPECT_EQ(chip->mem()[0x41], 0xFF63);
    EXPECT_EQ(chip->mem()[0x42], 0xFFFF);
}

TEST_F(Bridge, ConfirmTimeOutStopsTheProgram)
{
    chip->faults.never_ready = true;
    const auto data = pattern(0x300, 11);
    kiv_flash_block_program(d, 0, const_cast<uint8_t *>(data.data()), 0x300, FTYPE_F16);
    EXPECT_EQ(log_count("TIMEOUT: Programming failure at address 00000100; code = 201"), 1u);
    // After the first buffer's confirm times out, no second buffer is started.
    EXPECT_EQ(chip->buffers.size(), 1u);
}

TEST_F(Bridge, BlockReadReloadsTheHighWordAtA64KBoundary)
{
    chip->mem()[0x1FFFF] = 0x2211;
    chip->mem()[0x20000] = 0x4433;
    uint8_t buf[5] = {0, 0, 0, 0, 0x99};
    kiv_flash_block_read(d, 0x1FFFF, buf, 4, FTYPE_F16);
    // Word 0x1FFFF and word 0x20000 lie on either side of a 64K-word boundary. Four bytes are
    // stored and the sentinel at buf[4] is left alone.
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x99}));
    const auto w = data_writes();
    // The high address word is loaded as 1 first, then reloaded as 2 once the read crosses into
    // word 0x20000.
    EXPECT_EQ(w.front(), 0x010001u);
    EXPECT_NE(std::find(w.begin(), w.end(), 0x010002u), w.end());
    // An odd count stores only what was asked for.
    uint8_t three[4] = {0, 0, 0, 0x77};
    kiv_flash_block_read(d, 0x1FFFF, three, 3, FTYPE_F16);
    // With three bytes, only the low byte of the second word is stored; three[3] keeps 0x77.
    EXPECT_EQ(three[2], 0x33);
    EXPECT_EQ(three[3], 0x77);
}

TEST_F(Bridge, ResetPulsesTheControlRegister)
{
    const uint64_t t0 = tb::os::clock_us();
    kiv_flash_reset(d, FTYPE_F16);
    EXPECT_EQ(chip->resets, 1u);
    EXPECT_EQ(chip->control(), 0u);
    // The reset pulse leaves the control register at 0 and takes 200 µs.
    EXPECT_EQ(tb::os::clock_us() - t0, 200u);
}

struct RoundTrip {
    bool variant_a;
    // Word address on the bridge. Its high half (addr >> 16) is the sector erased first.
    uint32_t addr;
    size_t bytes;
};

class BridgeRoundTrip : public FlashTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(BridgeRoundTrip, ProgramThenReadBack)
{
    const RoundTrip rt = GetParam();
    Kiv_Dev *d = boot(rt.variant_a ? kF16ABoard : kF16Board);
    auto chip = fl::Bridge16::install(board(0), fl::kS29GL256S, rt.variant_a);
    const int ftype = rt.variant_a ? FTYPE_F16A : FTYPE_F16;
    const auto data = pattern(rt.bytes, 12);
    // Size 0 and sector addr >> 16: 0x10080 and 0x1FF00 erase sector 1, and 0x2FFFF erases sector
    // 2.
    EXPECT_EQ(kiv_sector_erase(d, rt.addr >> 16, 0, ftype), 0);
    kiv_flash_block_program(d, rt.addr, const_cast<uint8_t *>(data.data()), uint32_t(rt.bytes), ftype);
    std::vector<uint8_t> back(rt.bytes);
    kiv_flash_block_read(d, rt.addr, back.data(), uint32_t(rt.bytes), ftype);
    EXPECT_EQ(back, data);
    EXPECT_EQ(chip->aborts, 0u);
    // Start >> 8 must equal last >> 8: no program buffer may span two 0x100-word pages.
    for (const auto &[start, n] : chip->buffers)
        EXPECT_EQ(start >> 8, (start + n - 1) >> 8) << "buffer crosses a page";
}

// Cases: an odd byte count across a page, a block ending at a 64K-word boundary, and three bytes
// at the last word of sector 2.
INSTANTIATE_TEST_SUITE_P(Variants, BridgeRoundTrip,
                         ::testing::Values(RoundTrip{false, 0x10080, 1001}, RoundTrip{true, 0x10080, 1001},
                                           RoundTrip{false, 0x1FF00, 512}, RoundTrip{true, 0x2FFFF, 3}));

TEST_F(BridgeA, DumpPulsesOnBoard170AndPrintsWholePages)
{
    d->m_DebugLevel = 0;
    kf::f16a_dump_flash(d, 0x1234, 1024);
    // On board 0xAA the dump first pulses the bridge reset once.
    EXPECT_EQ(chip->resets, 1u);
    const auto lines = tb::os::log_lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string &l) { return l.find('=') != std::string::npos; }), 32);
    // A data line starts at 00001200, below the requested 0x1234.
    EXPECT_EQ(log_count("\n00001200=FF FF FF FF  FF FF FF FF"), 1u);
    tb::os::clear_log();
    kf::f16a_dump_flash(d, 0x1234, 1025);
    const auto lines2 = tb::os::log_lines();
    // One unit more than 1024 doubles the lines from 32 to 64, so the dump always prints whole
    // pages.
    EXPECT_EQ(std::count_if(lines2.begin(), lines2.end(), [](const std::string &l) { return l.find('=') != std::string::npos; }), 64);
}

} // namespace
