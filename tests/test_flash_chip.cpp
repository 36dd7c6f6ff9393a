// A whole chip per access family, at the part's real size: erase, program
// every byte, read every byte back. The simulated chips count with plain
// integers and the board's access log is off, so this stays a matter of
// seconds even where the driver clocks one bit per register write.
#include "flash_fixture.h"

namespace {

using namespace flashtest;
using tb::harness::log_count;

class WholeChip : public FlashTest {
protected:
    void SetUp() override { tb::board::set_access_logging(false); }

    // Erase, program and read back [0, bytes) in blocks of `block` bytes.
    // Sectors of sec_size units (the serial and bridge types take 64K units).
    void run(Kiv_Dev *d, int ftype, uint32_t bytes, uint32_t sectors, uint32_t sec_size, uint32_t block)
    {
        const uint32_t unit = kiv_flash_writesize(ftype);
        for (uint32_t s = 0; s < sectors; ++s)
            ASSERT_EQ(kiv_sector_erase(d, s, sec_size, ftype), 0) << "sector " << s;
        const auto data = pattern(bytes, uint32_t(ftype) + 100);
        for (uint32_t off = 0; off < bytes; off += block)
            kiv_flash_block_program(d, off / unit, const_cast<uint8_t *>(data.data()) + off, block, ftype);
        std::vector<uint8_t> back(bytes);
        for (uint32_t off = 0; off < bytes; off += block)
            kiv_flash_block_read(d, off / unit, back.data() + off, block, ftype);
        ASSERT_TRUE(back == data) << "read back differs";
    }
};

TEST_F(WholeChip, DirectAm29F010)
{
    Kiv_Dev *d = boot(0x10);
    auto port = fl::ParallelPort::install(board(0), fl::kAm29F010, false);
    run(d, FTYPE_X, fl::kAm29F010.size, fl::kAm29F010.size / fl::kAm29F010.sector, fl::kAm29F010.sector, 0x1000);
    EXPECT_EQ(port->chip().programs, fl::kAm29F010.size);
}

TEST_F(WholeChip, BootControllerAm29LV040B)
{
    Kiv_Dev *d = boot(0x10);
    auto port = fl::ParallelPort::install(board(0), fl::kAm29LV040B, true);
    run(d, FTYPE_BT, fl::kAm29LV040B.size, fl::kAm29LV040B.size / fl::kAm29LV040B.sector, fl::kAm29LV040B.sector, 0x1000);
    EXPECT_EQ(port->chip().programs, fl::kAm29LV040B.size);
}

TEST_F(WholeChip, SpiW25P16)
{
    Kiv_Dev *d = boot(0x10);
    auto chip = fl::SpiFlash::install(board(0), fl::kW25P16);
    const auto data = pattern(fl::kW25P16.size, 103);
    // One image write: it erases every sector, programs every page and
    // verifies every byte itself.
    EXPECT_EQ(kiv::flash::spi_block_program(d, 0, fl::kW25P16.size, data.data(), 0), 0);
    EXPECT_EQ(log_count("no errors"), 1u);
    EXPECT_EQ(chip->erased_sectors.size(), fl::kW25P16.size >> 16);
    EXPECT_EQ(chip->page_programs, fl::kW25P16.size >> 8);
    EXPECT_TRUE(chip->mem() == data);
}

TEST_F(WholeChip, MicronN25Q064A)
{
    Kiv_Dev *d = boot(0xA5);
    auto chip = fl::MicronFlash::install(board(0), fl::kN25Q064A);
    run(d, FTYPE_MIC, fl::kN25Q064A.size, fl::kN25Q064A.size >> 16, 0, 0x10000);
    EXPECT_EQ(chip->page_programs, fl::kN25Q064A.size >> 8);
}

TEST_F(WholeChip, Bridge16S29GL256S)
{
    Kiv_Dev *d = boot(0x47);
    auto chip = fl::Bridge16::install(board(0), fl::kS29GL256S, false);
    run(d, FTYPE_F16, fl::kS29GL256S.words * 2, fl::kS29GL256S.words >> 16, 0, 0x10000);
    EXPECT_EQ(chip->words_programmed, fl::kS29GL256S.words);
}

} // namespace
