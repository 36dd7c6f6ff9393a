// Serial PROMs: the SPI flash clocked bit by bit and the Micron flash
// behind the byte bridge, against their simulated chips.
#include "flash_fixture.h"

namespace {

using namespace flashtest;
using tb::harness::log_count;
namespace kf = kiv::flash;

constexpr int kSpiBoard = 0x10;
constexpr int kMicronBoard = 0xA5;
// Also booted for the default fixture's part, so only the board id decides the read path.
constexpr int kMicronPlainBoard = 0xA9; // reads skip the extended address register

// The bus words of one SPI byte sent most significant bit first; every
// write is followed by the read of the address register.
void spi_byte(std::vector<Bus> &v, uint8_t b)
{
    // Bit 12 carries the data. For example 0x05 gives 0x8000 five times, then 0x9000, 0x8000 and
    // 0x9000.
    for (int bit = 7; bit >= 0; --bit) {
        v.push_back(WD16((b >> bit) & 1 ? 0x9000 : 0x8000));
        v.push_back(RA());
    }
}

// Receiving: a read of the port per bit, a clock between bits, the end word.
void spi_receive(std::vector<Bus> &v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        for (int bit = 7; bit >= 0; --bit) {
            v.push_back(RD16());
            // No clock follows the very last bit; the transfer ends with 0xA000 instead.
            if (bit || i + 1 < bytes) {
                v.push_back(WD16(0x8000));
                v.push_back(RA());
            }
        }
    v.push_back(WD16(0xA000));
    v.push_back(RA());
}

class Spi : public FlashTest {
protected:
    void SetUp() override
    {
        d = boot(kSpiBoard);
        chip = fl::SpiFlash::install(board(0), fl::kW25P16);
    }
    Kiv_Dev *d = nullptr;
    std::shared_ptr<fl::SpiFlash> chip;
};

TEST_F(Spi, StatusCommandClocksEightBitsOutAndEightIn)
{
    // Opcode 0x05 with no address bytes and one byte received into the read buffer.
    kf::spiprim(d, 0x05, 0, 1, nullptr, kf::Spi_rbuf);
    std::vector<Bus> want;
    spi_byte(want, 0x05);
    spi_receive(want, 1);
    EXPECT_TRUE(bus_is(want));
}

TEST_F(Spi, SignatureSendsAbAndThreeDummiesAndAnswersTheByte)
{
    // 0xAB with three dummy bytes of 0x35; the answer is the part's signature byte, 0x14 here.
    EXPECT_EQ(kf::spi_reset(d), 0x14);
    std::vector<Bus> want;
    spi_byte(want, 0xAB);
    for (int i = 0; i < 3; ++i)
        spi_byte(want, 0x35);
    spi_receive(want, 1);
    EXPECT_TRUE(bus_is(want));
    EXPECT_EQ(chip->opcodes, std::vector<uint8_t>{0xAB});
}

TEST_F(Spi, ReadCountOutsideOneTo256IsRefused)
{
    d->m_DebugLevel = 1;
    uint8_t buf[300] = {};
    kf::spi_read(d, 0, buf, 0);
    kf::spi_read(d, 0, buf, 257);
    EXPECT_TRUE(prom_bus().empty());
    // Counts of 0 and 257 are refused with a message and no bus traffic.
    EXPECT_EQ(log_count("Error, bad spi_read() rcnt of 0"), 1u);
    EXPECT_EQ(log_count("Error, bad spi_read() rcnt of 257"), 1u);
    // A block read of more than 256 bytes wakes the flash but reads nothing.
    buf[0] = 0x77;
    // Over 256 bytes the block read sends only the wake-up 0xAB and leaves the buffer unchanged.
    kiv_flash_block_read(d, 0, buf, 300, FTYPE_SPI);
    EXPECT_EQ(buf[0], 0x77);
    EXPECT_EQ(chip->opcodes, std::vector<uint8_t>{0xAB});
}

TEST_F(Spi, ImageWriteErasesTheSectorsItTouches)
{
    tb::board::set_access_logging(false); // millions of bit clocks
    const auto data = pattern(0x10001, 4);
    // 0x10000 bytes at 0x20000 fill sector 2 alone. With 0x10001 the last byte spills into sector
    // 3, so both are erased.
    EXPECT_EQ(kf::spi_block_program(d, 0x20000, 0x10000, data.data(), 0), 0);
    EXPECT_EQ(chip->erased_sectors, std::vector<uint32_t>{0x20000});
    EXPECT_EQ(log_count("First sector is 2, last is 2, erasing"), 1u);
    EXPECT_EQ(log_count("no errors"), 1u);
    chip->erased_sectors.clear();
    EXPECT_EQ(kf::spi_block_program(d, 0x20000, 0x10001, data.data(), 0), 0);
    EXPECT_EQ(chip->erased_sectors, (std::vector<uint32_t>{0x20000, 0x30000}));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), chip->mem().begin() + 0x20000));

    // Nothing to write: no erase, and the verification has nothing to find.
    chip->erased_sectors.clear();
    tb::os::clear_log();
    // A zero length erases nothing and prints no sector range, but still reports "no errors".
    EXPECT_EQ(kf::spi_block_program(d, 0x20000, 0, data.data(), 0), 0);
    EXPECT_TRUE(chip->erased_sectors.empty());
    EXPECT_EQ(log_count("First sector"), 0u);
    EXPECT_EQ(log_count("no errors"), 1u);
}

TEST_F(Spi, PageProgramsSplitAtPageBoundaries)
{
    const auto data = pattern(10, 5);
    chip->page_programs = 0;
    // Ten bytes at 0x1FA: six reach the page end at 0x200, and four go into the next page.
    kiv_flash_block_program(d, 0x1FA, const_cast<uint8_t *>(data.data()), 10, FTYPE_SPI);
    EXPECT_EQ(chip->page_programs, 2u);
    // The writes of the two 0x02 commands: 3 address bytes and 6, then 4 data bytes.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), chip->mem().begin() + 0x1FA));
    std::vector<uint8_t> back(10);
    kiv_flash_block_read(d, 0x1FA, back.data(), 10, FTYPE_SPI);
    EXPECT_EQ(back, data);
}

TEST_F(Spi, VerifyOnlyWakesTheFlashAndWritesNothing)
{
    const auto data = pattern(16, 6);
    d->m_DebugLevel = 0;
    kiv_flash_verify(d, 0x100, const_cast<uint8_t *>(data.data()), 16, FTYPE_SPI);
    EXPECT_EQ(chip->opcodes.front(), 0xAB);
    EXPECT_EQ(std::count(chip->opcodes.begin(), chip->opcodes.end(), 0x02), 0);
    EXPECT_EQ(log_count("  Verifying."), 1u);
    // All 16 bytes differ from the erased chip, since verify never programs.
    EXPECT_EQ(log_count("Saw 16 errors"), 1u);
    // Only the first 11 mismatches are listed.
    EXPECT_EQ(log_count("Error at 0x"), 11u);
}

TEST_F(Spi, SilentOrForeignSignatureWritesNothing)
{
    // Each silent answer is retried; four retries take at least 400 µs before the part answers.
    chip->silent_signatures = 4; // four answers of 0, then the part wakes
    const auto data = pattern(4, 7);
    const uint64_t t0 = tb::os::clock_us();
    EXPECT_EQ(kf::spi_block_program(d, 0, 4, data.data(), 0), 0);
    EXPECT_GE(tb::os::clock_us() - t0, 400u);
    EXPECT_EQ(chip->page_programs, 1u);

    chip->silent_signatures = 5;
    chip->page_programs = 0;
    // A fifth silent answer exhausts the retries: the write answers -1 and logs the accepted
    // signatures 0x11, 0x13 and 0x14.
    EXPECT_EQ(kf::spi_block_program(d, 0, 4, data.data(), 0), -1);
    EXPECT_EQ(log_count("Error, did not detect SPI flash device"), 1u);
    EXPECT_EQ(log_count("spi_reset() returned 0x00, not 0x11/0x13/0x14"), 1u);

    chip->signature = 0x42; // an answer that is no SPI flash ends it at once
    chip->opcodes.clear();
    chip->erased_sectors.clear();
    EXPECT_EQ(kf::spi_block_program(d, 0, 4, data.data(), 0), -1);
    // An unknown signature stops after the single 0xAB, with no erase and no page program.
    EXPECT_EQ(chip->opcodes, std::vector<uint8_t>{0xAB});
    EXPECT_EQ(chip->page_programs, 0u);
    EXPECT_TRUE(chip->erased_sectors.empty());
}

TEST_F(Spi, EraseThatNeverEndsBailsOutAfter100001FurtherReads)
{
    chip->faults.never_ready = true;
    d->m_DebugLevel = 1;
    tb::board::set_access_logging(false);
    EXPECT_EQ(kiv_sector_erase(d, 1, 0, FTYPE_SPI), -1);
    EXPECT_EQ(log_count("erase spun for too long, bailing out"), 1u);
    // One status read plus 100001 further ones before the erase bails out with -1.
    EXPECT_EQ(std::count(chip->opcodes.begin(), chip->opcodes.end(), 0x05), 100002);
}

TEST_F(Spi, RefusedWriteEnableShowsInTheVerification)
{
    chip->faults.refuse_write_enable = true;
    std::fill(chip->mem().begin(), chip->mem().begin() + 0x100, 0);
    const auto data = pattern(8, 8);
    // The image write still answers 0. Only its verification shows the refusal, as 8 mismatches
    // against the zeroed memory.
    EXPECT_EQ(kf::spi_block_program(d, 0, 8, data.data(), 0), 0);
    EXPECT_EQ(log_count("Saw 8 errors"), 1u);
}

// ---- Micron ------------------------------------------------------------------------

class Micron : public FlashTest {
protected:
    // Boots the given board id and installs the given part on board 0.
    void start_with(int id, const fl::MicronPart &part)
    {
        d = boot(id);
        chip = fl::MicronFlash::install(board(0), part);
    }
    void SetUp() override { start_with(kMicronBoard, fl::kN25Q256A); }
    Kiv_Dev *d = nullptr;
    std::shared_ptr<fl::MicronFlash> chip;
};

// mic_write: the word, then a read of the data register.
void mw(std::vector<Bus> &v, uint32_t w)
{
    v.push_back(WD(w));
    v.push_back(RD());
}

TEST_F(Micron, StatusReadTrace)
{
    uint8_t st = 0xEE;
    EXPECT_EQ(kf::mic_read_flash(d, 0x05, 0, &st, 1), 1u);
    std::vector<Bus> want;
    mw(want, 0x8000);
    // 0x8000 and 0x4000 frame the transfer. Bytes alternate between the 0x80 and 0xA0 prefixes:
    // the 0x05 opcode goes out under 0xA0 and is followed by two data reads.
    mw(want, 0xA005);
    mw(want, 0x8000);
    want.push_back(RD());
    want.push_back(RD());
    mw(want, 0x4000);
    EXPECT_TRUE(bus_is(want));
    // The call answers the one byte read; status 0 means idle.
    EXPECT_EQ(st, 0);
}

TEST_F(Micron, SectorEraseAddressesIn3And4ByteMode)
{
    const uint32_t addr = 0x01230000;
    // 0x01230000 lies above 16 MB. In 3-byte mode this first costs an extended-address write
    // (0x06, 0x05, 0xC5, 0x05) setting the register to 1.
    EXPECT_EQ(kf::mic_write_flash(d, 0xD8, addr, nullptr, 0, 700, 50, 50), 0u);
    EXPECT_EQ(chip->ext_addr(), 1);
    EXPECT_EQ(chip->erased_sectors, std::vector<uint32_t>{0x1230000});
    // The extended-address write, then the erase with three address bytes.
    EXPECT_EQ(chip->opcodes, (std::vector<uint8_t>{0x06, 0x05, 0xC5, 0x05, 0x06, 0x05, 0xD8, 0x05}));
    auto w = data_writes();
    std::vector<uint32_t> erase_words;
    for (size_t i = 0; i < w.size(); ++i)
        if (w[i] == 0xA0D8)
            erase_words.assign(w.begin() + long(i) + 1, w.begin() + long(i) + 4);
    // After the 0xA0D8 opcode, the address bytes 0x23, 0x00 and 0x00 continue the alternating
    // prefix: 0x80, 0xA0, 0x80.
    EXPECT_EQ(erase_words, (std::vector<uint32_t>{0x8023, 0xA000, 0x8000}));

    clear();
    chip->opcodes.clear();
    chip->erased_sectors.clear();
    EXPECT_EQ(kf::mic_enter_4_byte_mode(d), 0u);
    EXPECT_TRUE(chip->four_byte());
    // Entering 4-byte mode sets the shared micron_4byte_addressing flag, after which no 0xC5 is
    // sent.
    EXPECT_EQ(kf::micron_4byte_addressing, 1);
    chip->opcodes.clear();
    EXPECT_EQ(kf::mic_write_flash(d, 0xD8, addr, nullptr, 0, 700, 50, 50), 0u);
    EXPECT_EQ(chip->opcodes, (std::vector<uint8_t>{0x06, 0x05, 0xD8, 0x05}));
    w = data_writes();
    for (size_t i = 0; i < w.size(); ++i)
        if (w[i] == 0xA0D8)
            erase_words.assign(w.begin() + long(i) + 1, w.begin() + long(i) + 5);
    // Four address bytes (0x01, 0x23, 0x00, 0x00), with the prefix still alternating.
    EXPECT_EQ(erase_words, (std::vector<uint32_t>{0x8001, 0xA023, 0x8000, 0xA000}));
    EXPECT_EQ(chip->erased_sectors, std::vector<uint32_t>{0x1230000});
}

TEST_F(Micron, RefusedWriteEnableIsAFailureAndSendsNothingMore)
{
    chip->faults.refuse_write_enable = true;
    const uint8_t b = 0x5A;
    // 0x100 is below 16 MB, yet the refused write enable of the extended-address step already
    // fails the call.
    EXPECT_EQ(kf::mic_write_flash(d, 0x02, 0x100, &b, 1, 1, 6, 1), 0xFFFFFFFFu);
    // 3-byte mode: the extended-address write was refused first.
    EXPECT_EQ(chip->opcodes, (std::vector<uint8_t>{0x06, 0x05}));
    // The transfer is still closed with 0x4000 after the refusal.
    EXPECT_EQ(data_writes().back(), 0x4000u);
    EXPECT_EQ(chip->page_programs, 0u);
    // The dispatch erase reports the same refusal as -1.
    EXPECT_EQ(kiv_sector_erase(d, 0, 0, FTYPE_MIC), -1);
}

TEST_F(Micron, WriteThatStaysBusyTimesOutAfterItsPolls)
{
    chip->faults.never_ready = true;
    const uint64_t t0 = tb::os::clock_us();
    EXPECT_EQ(kiv_sector_erase(d, 2, 0, FTYPE_MIC), -1);
    // ext-address command (5 polls, busy-free), then the erase's 50 polls,
    // 50 us apart after its 700 us minimum.
    EXPECT_GE(tb::os::clock_us() - t0, 700u + 49u * 50u);
    EXPECT_EQ(chip->erased_sectors, std::vector<uint32_t>{0x20000});
}

TEST_F(Micron, PageProgramSplitsAtPagesInsteadOfDroppingBytes)
{
    const auto data = pattern(300, 9);
    kiv_flash_block_program(d, 0x1FA, const_cast<uint8_t *>(data.data()), 300, FTYPE_MIC);
    // 300 bytes at 0x1FA: 6 up to 0x200, 256 up to 0x300, and the last 38 from 0x300.
    EXPECT_EQ(chip->program_addrs, (std::vector<uint32_t>{0x1FA, 0x200, 0x300}));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), chip->mem().begin() + 0x1FA));
    std::vector<uint8_t> back(300);
    kiv_flash_block_read(d, 0x1FA, back.data(), 300, FTYPE_MIC);
    EXPECT_EQ(back, data);
}

TEST_F(Micron, UpperHalfThroughTheExtendedAddressRegister)
{
    const auto data = pattern(64, 10);
    // Sector 0x100 with size 0 gives 0x100 × 0x10000.
    EXPECT_EQ(kiv_sector_erase(d, 0x100, 0, FTYPE_MIC), 0); // 0x1000000
    kiv_flash_block_program(d, 0x1000010, const_cast<uint8_t *>(data.data()), 64, FTYPE_MIC);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), chip->mem().begin() + 0x1000010));
    EXPECT_EQ(chip->mem()[0x10], 0xFF) << "the lower half is untouched";
    std::vector<uint8_t> back(64);
    kiv_flash_block_read(d, 0x1000010, back.data(), 64, FTYPE_MIC);
    EXPECT_EQ(back, data);
    EXPECT_EQ(chip->ext_addr(), 1);
    // Back in the lower half the register follows.
    kiv_flash_block_read(d, 0x10, back.data(), 4, FTYPE_MIC);
    // A read in the lower half writes the extended register back to 0.
    EXPECT_EQ(chip->ext_addr(), 0);
    EXPECT_EQ(back[0], 0xFF);
}

TEST_F(Micron, FailedExtendedAddressStopsTheWrite)
{
    // The register write times out: programming the wrong half is worse
    // than not programming.
    chip->faults.refuse_write_enable = true;
    const uint8_t b = 0;
    // 0x1000000 needs the extended register. When that write is refused, no 0x02 page program is
    // sent.
    EXPECT_EQ(kf::mic_write_flash(d, 0x02, 0x1000000, &b, 1, 1, 6, 1), 0xFFFFFFFFu);
    EXPECT_EQ(std::count(chip->opcodes.begin(), chip->opcodes.end(), 0x02), 0);
}

TEST_F(Micron, FlagStatusAndProtection)
{
    // Bit 0x80 of the flag status reads as set on the idle part.
    EXPECT_EQ(chip->flag_status() & 0x80, 0x80);
    chip->block_protect = 0x04;
    const uint8_t b = 0;
    // With block protection 0x04 the write still answers 0, but the byte stays 0xFF and flag bit
    // 0x02 is set.
    EXPECT_EQ(kf::mic_write_flash(d, 0x02, 0x10, &b, 1, 1, 6, 1), 0u);
    EXPECT_EQ(chip->mem()[0x10], 0xFF);
    EXPECT_EQ(chip->flag_status() & 0x02, 0x02);
}

// A protected part refuses the erase without ever going busy: only its
// flag status register tells. A part that reports nothing keeps the old
// answer; the error bits are cleared so that the next erase stands alone.
TEST_F(Micron, SectorEraseAnswersWhatThePartReports)
{
    struct Case {
        const char *name;
        uint8_t block_protect;
        bool flag_status;
        int result;
        bool erased;
    };
    const Case cases[] = {
        {"unprotected", 0x00, true, 0, true},
        {"protected, flag status shows the refusal", 0x1C, true, -1, false},
        {"protected by one bit", 0x40, true, -1, false},
        {"protected, part without flag status", 0x1C, false, 0, false},
        {"unprotected again after a refusal", 0x00, true, 0, true},
    };
    constexpr uint32_t kSector = 5;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        chip->block_protect = c.block_protect;
        chip->has_flag_status = c.flag_status;
        // Zeroed memory makes a real erase show as 0x10000 bytes of 0xFF.
        std::fill_n(chip->mem().begin() + kSector * 0x10000, 0x10000, 0x00);
        chip->erased_sectors.clear();
        // Size 0x4000 is ignored; the erase targets 5 × 0x10000.
        EXPECT_EQ(kiv_sector_erase(d, kSector, 0x4000, FTYPE_MIC), c.result);
        EXPECT_EQ(chip->erased_sectors.size(), c.erased ? 1u : 0u);
        const auto first = chip->mem().begin() + kSector * 0x10000;
        EXPECT_EQ(std::count(first, first + 0x10000, 0xFF), c.erased ? 0x10000 : 0);
        // Checked after every case, so a refusal's error bits cannot carry into the next erase.
        EXPECT_EQ(chip->flag_status() & 0x32, 0) << "no error bit left for the next operation";
    }
}

class MicronPlain : public Micron {
protected:
    // Same part, but on board 0xA9.
    void SetUp() override { start_with(kMicronPlainBoard, fl::kN25Q256A); }
};

TEST_F(MicronPlain, ReadsWithoutTheExtendedAddress)
{
    uint8_t buf[4];
    (void)kf::mic_read_flash(d, 0x03, 0x10, buf, 4);
    // On this board a read sends only 0x03, with no extended-address write before it.
    EXPECT_EQ(chip->opcodes, std::vector<uint8_t>{0x03});
    EXPECT_EQ(data_writes().front(), 0x8000u);
}

} // namespace
