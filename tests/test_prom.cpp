// The PROM type table row by row, detection per board id and chip (the
// status search, the JEDEC fallback, foreign words on a bridge board) and
// the getters built on it.
#include "flash_fixture.h"

#include <cstring>
#include <map>

namespace {

using namespace flashtest;
using tb::harness::log_count;
namespace kf = kiv::flash;

// One expected row of the PROM table; EveryRowAsDocumented compares it field by field with what
// kiv_get_prominfo returns for the same promcode, and ftype, magic and id_addr are kept as names
// that the test resolves through a type string, a map of magic constants and a map of rule
// functions.
struct Row {
    int promcode;
    const char *fpga, *promdesc;
    unsigned stat, statx;
    const char *busdesc, *ftype, *magic;
    unsigned sectorsize, sectsperseg, nsegments;
    int defaultseg;
    // Names the id-address rule. "none" resolves to a null rule, which rows 0 and 39 expect.
    const char *id_addr;
    int load_seg0, load_seg1;
};

// The table as the hardware documentation gives it.
const Row kTable[] = {
    {0, "unknown", "unknown", 0xFF, 0xFF, "na", "FTYPE_X", "UnknownMagic", 0, 0, 0, 0, "none", -1, -1},
    {1, "4013e", "AMD 29F010", 0xFF, 0xFF, "PCI", "FTYPE_X", "XilinxMagic", 0x4000, 8, 1, 0, "ida_4013e", 1, -1},
    {2, "4013xla", "AMD 29F010", 0xFF, 0xFF, "PCI", "FTYPE_X", "XilinxMagic", 0x10000, 1, 3, 1, "ida_4013xla", 1, 3},
    {3, "4028xla", "AMD 29F010", 0x00, 0xFF, "PCI", "FTYPE_BT", "XilinxMagic", 0x10000, 2, 4, 2, "ida_4028xla", 2, 3},
    {4, "xc2s150", "AMD 29LV040B", 0x01, 0xFF, "PCI", "FTYPE_BT", "XilinxMagic", 0x10000, 2, 4, 2, "ida_4028xla", 2, 3},
    {5, "xc2s200", "AMD 29LV040B 4MB", 0x02, 0xFF, "PCI", "FTYPE_BT", "XilinxMagic", 0x10000, 4, 2, 2, "ida_xc2s100", 0, 1},
    {6, "xc2s200", "AMD 29LV081B 8MB", 0x03, 0xFF, "PCI", "FTYPE_BT", "XilinxMagic", 0x10000, 4, 4, 2, "ida_xc2s100", 2, 3},
    {7, "xc2s100", "AMD 29LV081B 8MB", 0x04, 0xFF, "PCI", "FTYPE_BT", "XilinxMagic", 0x10000, 4, 4, 2, "ida_xc2s100", 2, 3},
    {8, "xc2s300e", "AMD 29LV081B 8MB", 0xFF, 0xFF, "PCI", "FTYPE_LTX", "XilinxMagic", 0x10000, 4, 4, 2, "ida_xc2s100", -1, -1},
    {9, "xc3s1200e", "SPI W25P16", 0x05, 0xFF, "PCIe", "FTYPE_SPI", "XilinxMagic", 0x100000, 32, 1, 0, "ida_xc3s1200e", 0, -1},
    {10, "xc5vlx30t", "AMD S29GL064N", 0x06, 0xFF, "PCIe", "FTYPE_BT2", "XilinxMagic", 0x10000, 32, 4, 3, "ida_bt8", 3, -1},
    {11, "xc5vlx50t", "AMD S29GL064N", 0x07, 0xFF, "PCIe", "FTYPE_BT2", "XilinxMagic", 0x10000, 32, 4, 3, "ida_bt8", 3, -1},
    {12, "ep2sgx30d", "AMD S29GL128N", 0x15, 0xFF, "PCIe", "FTYPE_BT2", "AlteraMagic", 0x10000, 32, 4, 3, "ida_bt8", 3, -1},
    {13, "xc5vlx70t", "AMD S29GL064N", 0x08, 0xFF, "PCIe", "FTYPE_BT2", "XilinxMagic", 0x10000, 64, 1, 0, "ida_bt8", 0, -1},
    {14, "xc5vlx30t", "AMD S29GL064N (A)", 0x09, 0xFF, "PCIe", "FTYPE_BT2", "XilinxMagic", 0x10000, 32, 4, 3, "ida_bt8", 3, -1},
    {15, "xc6slx45", "AMD S29GL064N", 0x0A, 0xFF, "PC104", "FTYPE_BT2", "XilinxMagic", 0x10000, 32, 4, 3, "ida_bt8", 3, -1},
    {16, "ep2sgx30d", "AMD S29GL256P", 0x0B, 0xFF, "PCIe", "FTYPE_BT2", "AlteraMagic", 0x20000, 32, 4, 3, "ida_bt8", 3, -1},
    {17, "ep2agx45d", "AMD S29GL256S", 0x11, 0xFF, "PCIe", "FTYPE_F16", "AlteraMagic", 0x10000, 64, 4, 3, "ida_f16", 3, -1},
    {18, "5sgxma3k2f40c3", "AMD S29GL01GS", 0x0C, 0x03, "PCIe", "FTYPE_F16", "AlteraMagic", 0x10000, 512, 2, 1, "ida_f16", 1, -1},
    {19, "5sgxma5k2f40c3", "AMD S29GL01GS", 0x0C, 0x04, "PCIe", "FTYPE_F16", "AlteraMagic", 0x10000, 512, 2, 1, "ida_f16", 1, -1},
    {20, "5sgxma7k2f40c3", "AMD S29GL01GS", 0x0C, 0x02, "PCIe", "FTYPE_F16", "AlteraMagic", 0x10000, 512, 2, 1, "ida_f16", 1, -1},
    {21, "5sgxma8k2h40c3n", "AMD S29GL01GS", 0x0C, 0x05, "PCIe", "FTYPE_F16", "AlteraMagic", 0x10000, 512, 2, 1, "ida_f16", 1, -1},
    {22, "5sgxma7k1f40c2", "AMD S29GL01GS", 0x0C, 0x01, "PCIe", "FTYPE_F16", "AlteraMagic", 0x10000, 512, 2, 1, "ida_f16", 1, -1},
    {23, "5sgxea2k1f40c2es", "AMD S29GL01GS", 0x0C, 0x00, "PCIe", "FTYPE_F16", "AlteraMagic", 0x10000, 512, 2, 1, "ida_f16", 1, -1},
    {24, "5sgxma9k2h40c2", "AMD S29GL01GS", 0x0C, 0x06, "PCIe", "FTYPE_F16", "AlteraMagic", 0x10000, 512, 2, 1, "ida_f16", 1, -1},
    {25, "5cgtfd5c5", "Micron N25Q064A13ESE40G", 0x0D, 0x01, "PCIe", "FTYPE_MIC", "Altera2Magic", 0x10000, 128, 1, 0, "ida_micron", 0, -1},
    {26, "5agzme1e2h29c3", "AMD S29GL01GS", 0x0C, 0x07, "PCIe", "FTYPE_F16A", "AlteraMagic", 0x10000, 256, 2, 1, "ida_f16", 1, 0},
    {27, "5agzme3h2f35c3n", "Micron N25Q256A13EF840", 0x0E, 0x00, "PCIe", "FTYPE_MIC", "Altera2Magic", 0x10000, 512, 1, 0, "ida_micron", 0, -1},
    {28, "5agzme5h2f35c3n", "Micron N25Q256A13EF840", 0x0E, 0x01, "PCIe", "FTYPE_MIC", "Altera2Magic", 0x10000, 512, 1, 0, "ida_micron", 0, -1},
    {29, "5agzme7h2f35c3n", "Micron N25Q256A13EF840", 0x0E, 0x02, "PCIe", "FTYPE_MIC", "Altera2Magic", 0x10000, 512, 1, 0, "ida_micron", 0, -1},
    {30, "5agzme3h2f35c3n", "Micron N25Q256A13EF840", 0x0E, 0x04, "PCIe", "FTYPE_MIC", "Altera2Magic", 0x10000, 512, 1, 0, "ida_micron", 0, -1},
    {31, "5agzme5h2f35c3n", "Micron N25Q256A13EF840", 0x0E, 0x05, "PCIe", "FTYPE_MIC", "Altera2Magic", 0x10000, 512, 1, 0, "ida_micron", 0, -1},
    {32, "5agzme7h2f35c3n", "Micron N25Q256A13EF840", 0x0E, 0x06, "PCIe", "FTYPE_MIC", "Altera2Magic", 0x10000, 512, 1, 0, "ida_micron", 0, -1},
    {33, "5agzme1e2h29c3", "AMD S29GL01GS", 0x0C, 0x08, "PCIe", "FTYPE_F16A", "AlteraMagic", 0x10000, 256, 2, 1, "ida_f16", 1, 0},
    {34, "xc7k160t", "AMD S29GL512S", 0x0D, 0x02, "PCIe", "FTYPE_F16A", "AlteraMagic", 0x10000, 256, 2, 1, "ida_f16", 1, 0},
    {35, "xc7k325t", "AMD S29GL512S", 0x0D, 0x03, "PCIe", "FTYPE_F16A", "AlteraMagic", 0x10000, 256, 2, 1, "ida_f16", 1, 0},
    {36, "xc7k410t", "AMD S29GL512S", 0x0D, 0x04, "PCIe", "FTYPE_F16A", "AlteraMagic", 0x10000, 256, 2, 1, "ida_f16", 1, 0},
    {37, "5agzme1e3h29c4n", "Micron MT25QL256ABA1EW9-0SIT", 0x0E, 0x07, "PCIe", "FTYPE_MIC", "Altera2Magic", 0x10000, 512, 1, 0, "ida_micron", 0, -1},
    {38, "xc7k160t", "Micron MT25QL256ABA1EW9-0SIT", 0x0E, 0x08, "PCIe", "FTYPE_MIC", "XilinxMagic", 0x10000, 512, 1, 0, "ida_micron", 0, -1},
    {39, "", "", 0x00, 0x00, "", "FTYPE_X", "UnknownMagic", 0, 0, 0, 0, "none", -1, -1},
};

TEST(PromTable, EveryRowAsDocumented)
{
    // Each magic name the table uses must be a key here: map::at throws on any other name, and the
    // test then fails.
    const std::map<std::string, int> magic = {
        {"UnknownMagic", UnknownMagic}, {"XilinxMagic", XilinxMagic}, {"AlteraMagic", AlteraMagic}, {"Altera2Magic", Altera2Magic}};
    using Rule = kiv_u32 (*)(Kiv_Dev *, int);
    // The rules are compared by address, so each row must name exactly the function
    // kiv_get_prominfo stores for it.
    const std::map<std::string, Rule> rule = {
        {"none", nullptr}, {"ida_4013e", ida_4013e}, {"ida_4013xla", ida_4013xla}, {"ida_4028xla", ida_4028xla},
        {"ida_xc2s100", ida_xc2s100}, {"ida_xc3s1200e", ida_xc3s1200e}, {"ida_bt8", ida_bt8}, {"ida_f16", ida_f16},
        {"ida_micron", ida_micron}};
    // Promcodes 0 through 39, one row each, so a dropped or doubled row fails here before any
    // field is compared.
    ASSERT_EQ(std::size(kTable), 40u);
    // Row 39 is the terminator of zeros and empty strings, so the highest promcode handed out is
    // 38.
    EXPECT_EQ(kiv_get_max_promcode(), 38);
    for (const Row &w : kTable) {
        SCOPED_TRACE("promcode " + std::to_string(w.promcode));
        if (w.promcode > 38)
            continue; // the end row is not handed out: 39 gives row 0
        const Kiv_prominfo *r = kiv_get_prominfo(w.promcode);
        EXPECT_STREQ(r->fpga, w.fpga);
        EXPECT_STREQ(r->promdesc, w.promdesc);
        EXPECT_EQ(r->stat, w.stat);
        EXPECT_EQ(r->statx, w.statx);
        EXPECT_STREQ(r->busdesc, w.busdesc);
        // The type is compared through its string, so a row that moves to another FTYPE value with
        // the same name would still pass.
        EXPECT_STREQ(kiv_flash_type_string(r->ftype), w.ftype);
        EXPECT_EQ(r->magic, magic.at(w.magic));
        EXPECT_EQ(r->sectorsize, w.sectorsize);
        EXPECT_EQ(r->sectsperseg, w.sectsperseg);
        EXPECT_EQ(r->nsegments, w.nsegments);
        EXPECT_EQ(r->defaultseg, w.defaultseg);
        EXPECT_EQ(r->id_addr, rule.at(w.id_addr));
        EXPECT_EQ(r->load_seg0, w.load_seg0);
        EXPECT_EQ(r->load_seg1, w.load_seg1);
    }
    // Codes below 0 or above 38 answer the same pointer as row 0, not merely a row with equal
    // contents.
    for (int pc : {-1, 39, 40, 63, 64, 1000})
        EXPECT_EQ(kiv_get_prominfo(pc), kiv_get_prominfo(0)) << pc;
}

TEST(PromTable, IdAddressesSizesAndNames)
{
    // Row 1 has segments of 8 × 0x4000 = 0x20000 bytes, and 0x1FF80 is the last 0x80 bytes below
    // that. Segment 3 gives this same address although the row has only one segment.
    EXPECT_EQ(kiv_get_id_addr(1, 3), 0x1FF80u);
    // Row 9 answers segment 2 × its sector size 0x100000 = 0x200000.
    EXPECT_EQ(kiv_get_id_addr(9, 2), 0x200000u);
    // 0x7F0000 = 127 × 0x10000, the start of the last of row 25's 128 sectors.
    EXPECT_EQ(kiv_get_id_addr(25, 1), 0x7F0000u);
    // Row 27 places the id at the start of its last sector, 511 × 0x10000.
    EXPECT_EQ(kiv_get_id_addr(27, 0), 511u * 0x10000u);
    // For row 38, segment 1 doubles the segment-0 address, 2 × 511 × 0x10000.
    EXPECT_EQ(kiv_get_id_addr(38, 1), 2u * 511u * 0x10000u);
    // Row 28 uses the same rule as rows 27 and 38, yet expects the last 0x80 bytes of its 512
    // sectors rather than the start of the last sector.
    EXPECT_EQ(kiv_get_id_addr(28, 0), 512u * 0x10000u - 0x80u);
    // Row 18, segment 1: 2 × 512 × 0x10000 − 0x80.
    EXPECT_EQ(kiv_get_id_addr(18, 1), 2u * 512u * 0x10000u - 0x80u);
    // Row 0 has no rule and answers 1. The out-of-range codes 40 and −3 answer the same 1.
    EXPECT_EQ(kiv_get_id_addr(0, 5), 1u);
    EXPECT_EQ(kiv_get_id_addr(40, 0), 1u);
    EXPECT_EQ(kiv_get_id_addr(-3, 0), 1u);
    // Row 9 gives 0x100000 × 32 sectors × 1 segment = 0x2000000.
    EXPECT_EQ(kiv_get_flashsize(9), 0x2000000u);
    EXPECT_EQ(kiv_get_flashsize(0), 0u);
    // Both 8 and −1 fall outside the names and answer "UNKNOWN".
    EXPECT_STREQ(kiv_flash_type_string(8), "UNKNOWN");
    EXPECT_STREQ(kiv_flash_type_string(-1), "UNKNOWN");
    EXPECT_STREQ(kiv_flash_type_string(FTYPE_F16A), "FTYPE_F16A");
    // The rules that need no board agree with the geometry.
    EXPECT_EQ(ida_4013e(nullptr, 0), kiv_get_id_addr(1, 0));
    // (3 << 16) + 0xFF80 = 0x3FF80, the last 0x80 bytes of the fourth 0x10000 segment, computed
    // with no device.
    EXPECT_EQ(ida_4013xla(nullptr, 3), (3u << 16) + 0xFF80u);
    EXPECT_EQ(ida_4028xla(nullptr, 2), kiv_get_id_addr(3, 2));
    EXPECT_EQ(ida_xc2s100(nullptr, 1), kiv_get_id_addr(6, 1));
    EXPECT_EQ(ida_xc3s1200e(nullptr, 2), kiv_get_id_addr(9, 2));
}

// ---- detection -------------------------------------------------------------------

class Detect : public FlashTest {};

TEST_F(Detect, BoardWithAFixedMicronStatusAndBlockProtection)
{
    Kiv_Dev *d = boot(0xA9); // 169
    auto chip = fl::MicronFlash::install(board(0), fl::kN25Q256A);
    // A nonzero block_protect is what makes kiv_flash_is_protected answer 1 below.
    chip->block_protect = 0x08;
    kiv_u16 st = 0;
    // Row 37 has stat 0x0E and statx 0x07. Here st = 0x07 << 8 | 0x39, where 0x39 = 0x0E << 2 | 1,
    // and the low bit is set while block protection is on.
    EXPECT_EQ(kiv_flash_prom_detect(d, &st), 37);
    EXPECT_EQ(st, 0x739);
    EXPECT_EQ(kiv_flash_is_protected(d), 1);
    EXPECT_EQ(std::count(chip->opcodes.begin(), chip->opcodes.end(), 0x9E), 0) << "no READ ID";
    // The maker follows row 37's Altera2Magic.
    EXPECT_STREQ(kiv_get_fpga_mfg(d), "Altera");
}

TEST_F(Detect, MicronBoardsWithTheSmallPart)
{
    // The first board has three channels, so the second board's first channel is dev(3).
    ASSERT_EQ(start({0x9D, 0xA3}), 0); // 157 (three channels) and 163
    // Set beforehand so that the 0 expected below proves detection cleared it for the small part.
    kf::micron_4byte_addressing = 1;
    Kiv_Dev *devs[] = {dev(0), dev(3)};
    for (int b = 0; b < 2; ++b) {
        Kiv_Dev *d = devs[b];
        auto chip = fl::MicronFlash::install(board(b), fl::kN25Q064A);
        kiv_u16 st = 0;
        EXPECT_EQ(kiv_flash_prom_detect(d, &st), 25);
        // 0x134 = 0x01 << 8 | 0x0D << 2, matching row 25's statx and stat, with bit 0 clear
        // because nothing is protected.
        EXPECT_EQ(st, 0x134);
        EXPECT_EQ(kiv_flash_is_protected(d), 0);
        EXPECT_EQ(kf::micron_flash_size, 0x4000000u);
        EXPECT_STREQ(kf::micron_jedec_flash_type, "25Q064A");
        EXPECT_STREQ(kf::micron_chip_specific_info, "mfg. ID 0x20, type 0xba, cap. 0x17, size 0x4000000");
        EXPECT_EQ(kf::micron_4byte_addressing, 0);
        EXPECT_FALSE(chip->four_byte());
        // Turning protection on changes only bit 0: st goes from 0x134 to 0x135, and the row stays
        // 25.
        chip->block_protect = 0x40;
        EXPECT_EQ(kiv_flash_prom_detect(d, &st), 25);
        EXPECT_EQ(st, 0x135);
    }
}

TEST_F(Detect, MicronBoardReadsItsPalIdAndPutsTheBigPartIn4ByteMode)
{
    Kiv_Dev *d = boot(0xA5);
    auto chip = fl::MicronFlash::install(board(0), fl::kN25Q256A);
    chip->pal_id = 0x0838; // id bits 0x0E, extended 0x08
    kiv_u16 st = 0;
    // Row 38 is stat 0x0E with statx 0x08, and st is handed back as the PAL id itself.
    EXPECT_EQ(kiv_flash_prom_detect(d, &st), 38);
    EXPECT_EQ(st, 0x0838);
    EXPECT_TRUE(chip->four_byte());
    EXPECT_EQ(kf::micron_4byte_addressing, 1);
    // Row 38's magic is XilinxMagic, unlike row 37, which shares stat 0x0E.
    EXPECT_STREQ(kiv_get_fpga_mfg(d), "Xilinx");
    EXPECT_EQ(kiv_flash_get_ftype(d), FTYPE_MIC);
    // A part that is not Micron's: 3-byte mode, size unknown.
    chip->manufacturer = 0xEF;
    // An unknown manufacturer still answers 0. The failure shows only in the single log line, the
    // 3-byte mode and the zero size.
    EXPECT_EQ(mic_get_manufacturer_info(d), 0);
    EXPECT_EQ(log_count("Unknown Micron JEDEC manufacturer ID"), 1u);
    EXPECT_EQ(kf::micron_4byte_addressing, 0);
    EXPECT_EQ(kf::micron_flash_size, 0u);
    chip->manufacturer = 0x20;
    // Micron's manufacturer comes back but with a capacity code that gives the type string
    // "unknown", while the call still answers 0.
    chip->capacity = 0x21;
    EXPECT_EQ(mic_get_manufacturer_info(d), 0);
    EXPECT_STREQ(kf::micron_jedec_flash_type, "unknown");
}

TEST_F(Detect, BootControllerStatusSelectsTheRow)
{
    Kiv_Dev *d = boot(0x10);
    auto port = fl::ParallelPort::install(board(0), fl::kAm29LV040B, true);
    port->bt_status = 5 << 2;
    // Starting from 0xEEEE shows that detection writes every bit of st.
    kiv_u16 st = 0xEEEE;
    EXPECT_EQ(kiv_flash_prom_detect(d, &st), 9);
    // 0x14 = 5 << 2, which selects row 9 (stat 0x05). Bit 0 is clear here.
    EXPECT_EQ(st, 0x14);
    EXPECT_EQ(kiv_flash_is_protected(d), 1); // bit 0 clear: protected
    // 0x15 << 2 selects row 12, and the set bit 0 makes the board unprotected.
    port->bt_status = 0x15 << 2 | 1;
    EXPECT_EQ(kiv_flash_prom_detect(d, nullptr), 12);
    EXPECT_EQ(kiv_flash_is_protected(d), 0);
    EXPECT_EQ(kiv_flash_get_ftype(d), FTYPE_BT2);
    // The boot controller's row of type FTYPE_BT reads its sector size from the flash.
    port->chip().mem()[0] = 0x00;
    port->chip().mem()[1] = 0x00;
    port->chip().mem()[2] = 0x02;
    port->chip().mem()[3] = 0x00;
    EXPECT_EQ(kiv_get_fpga_sectorsize(d, kiv_get_prominfo(3)), 0x20000u);
    EXPECT_EQ(kiv_get_fpga_sectorsize(d, kiv_get_prominfo(9)), 0x100000u);
    // Bytes 4 to 7 hold 80 FF 7F 00, and ida_bt8 answers 0x7FFF80 for segment 3.
    port->chip().mem()[4] = 0x80;
    port->chip().mem()[5] = 0xFF;
    port->chip().mem()[6] = 0x7F;
    port->chip().mem()[7] = 0x00;
    EXPECT_EQ(ida_bt8(d, 3), 0x7FFF80u);
}

// An old NOR part and the promcode its JEDEC id must give on board 0x10 without a boot controller.
struct Older {
    fl::NorPart part;
    int promcode;
};

class DetectOld : public FlashTest, public ::testing::WithParamInterface<Older> {};

TEST_P(DetectOld, JedecIdsOfTheOldestBoards)
{
    Kiv_Dev *d = boot(0x10);
    auto port = fl::ParallelPort::install(board(0), GetParam().part, false);
    // The high byte of st comes back as 0xFF and only the direct status byte 0x42 shows.
    port->direct_status = 0x42;
    kiv_u16 st = 0;
    EXPECT_EQ(kiv_flash_prom_detect(d, &st), GetParam().promcode);
    EXPECT_EQ(st, 0xFF42);
    // Two resets are expected, and the read of byte 1 then proves the chip is in read-array mode.
    EXPECT_EQ(port->chip().resets, 2u);
    // Read-array mode again afterwards.
    port->chip().mem()[1] = 0x5A;
    EXPECT_EQ(kiv_flash_read8(d, 1, FTYPE_X), 0x5A);
    if (GetParam().promcode == 0) {
        // Row 0's UnknownMagic gives an empty maker string.
        EXPECT_STREQ(kiv_get_fpga_mfg(d), "");
    }
}

// On this board the S29GL064N is not recognised and gives row 0, though rows 10 to 15 name that
// part.
INSTANTIATE_TEST_SUITE_P(Parts, DetectOld,
                         ::testing::Values(Older{fl::kAm29F010, 1}, Older{fl::kM29W040B, 2}, Older{fl::kAm29LV040B, 2},
                                           Older{fl::kS29GL064N, 0}));

TEST_F(Detect, BridgeBoardsByIdWordAndFallbackOnForeignWords)
{
    Kiv_Dev *d = boot(0x47);
    auto chip = fl::Bridge16::install(board(0), fl::kS29GL01GS, false);
    // 0x0C << 2 | 0x03 << 8 | 1 = 0x331, which selects row 18 (stat 0x0C, statx 0x03), and bit 0
    // set means unprotected.
    chip->id_word = 0x0C << 2 | 0x03 << 8 | 1;
    kiv_u16 st = 0;
    EXPECT_EQ(kiv_flash_prom_detect(d, &st), 18);
    EXPECT_EQ(st & 0xFF7F, 0x0331) << "bit 7 is the ready bit";
    EXPECT_EQ(kiv_flash_is_protected(d), 0);
    EXPECT_EQ(ida_f16(d, 1), kiv_get_id_addr(18, 1));
    // Id bits no row has: the JEDEC fallback's direct-access words reach the
    // bridge, which takes them as no command; nothing is recognised.
    chip->id_word = 0x1F << 2;
    // The recorded bus traffic is cleared so that the non-empty prom_bus below is the fallback's
    // own accesses.
    clear();
    EXPECT_EQ(kiv_flash_prom_detect(d, &st), 0);
    EXPECT_EQ(st & 0xFF00, 0xFF00);
    EXPECT_FALSE(prom_bus().empty());
    // No abort and no erased sector: the fallback's words leave the bridge chip untouched.
    EXPECT_EQ(chip->aborts, 0u);
    EXPECT_EQ(chip->erased_sectors.size(), 0u);
}

TEST_F(Detect, F16ABoardDetectedAs35IsAltera)
{
    Kiv_Dev *d = boot(0xAA);
    auto chip = fl::Bridge16::install(board(0), fl::kS29GL512S, true);
    // 0x0D << 2 | 0x03 << 8 selects row 35. Its fpga is named xc7k325t, but the maker comes from
    // the row's AlteraMagic.
    chip->id_word = 0x0D << 2 | 0x03 << 8;
    EXPECT_EQ(kiv_flash_prom_detect(d, nullptr), 35);
    EXPECT_STREQ(kiv_get_fpga_mfg(d), "Altera");
    EXPECT_EQ(kiv_flash_get_ftype(d), FTYPE_F16A);
}

TEST_F(Detect, MessagesFollowTheLevel)
{
    Kiv_Dev *d = boot(0x10);
    auto port = fl::ParallelPort::install(board(0), fl::kAm29LV040B, true);
    // 0x01 << 2 selects row 4, which the log line shows as stat 0004 with id bits 01.
    port->bt_status = 0x01 << 2;
    d->m_DebugLevel = 2;
    EXPECT_EQ(kiv_flash_prom_detect(d, nullptr), 4);
    EXPECT_EQ(log_count("kiv_flash_prom_detect (BT): stat 0004 id bits ff 01, pal_ver 0, finding prom..."), 1u);
    EXPECT_EQ(log_count("board has boot controller"), 1u);
    tb::os::clear_log();
    // At level 1 the same detection writes no line at all.
    d->m_DebugLevel = 1;
    (void)kiv_flash_prom_detect(d, nullptr);
    EXPECT_TRUE(tb::os::log_lines().empty());
}

// ---- the dump, which detects first ----

TEST_F(Detect, DumpOfSeventeenBytesOnBoard160StepsEightWords)
{
    Kiv_Dev *d = boot(0xA0);
    auto chip = fl::Bridge16::install(board(0), fl::kS29GL256S, false);
    // The dump detects first, and this id word selects row 17, of type FTYPE_F16.
    chip->id_word = 0x11 << 2; // row 17, FTYPE_F16
    d->m_DebugLevel = 0;
    kiv_dump_flash(d, 0x123, 17);
    // The lines are aligned down to 0x120 and step by 8, and exactly two lines carry ": ff".
    EXPECT_EQ(log_count("00000120: ff ff"), 1u);
    EXPECT_EQ(log_count("00000128: ff ff"), 1u);
    EXPECT_EQ(log_count(": ff"), 2u);
}

TEST_F(Detect, DumpOnAnF16ABoardGoesToTheBridgeDump)
{
    Kiv_Dev *d = boot(0xAA);
    auto chip = fl::Bridge16::install(board(0), fl::kS29GL512S, true);
    // 0x0D << 2 | 0x02 << 8 selects row 34, of type FTYPE_F16A, whose dump writes "address=" lines
    // in upper case and resets the chip once.
    chip->id_word = 0x0D << 2 | 0x02 << 8; // row 34
    d->m_DebugLevel = 0;
    kiv_dump_flash(d, 0x1000, 1024);
    EXPECT_EQ(log_count("00001000=FF FF"), 1u);
    EXPECT_EQ(chip->resets, 1u);
}

} // namespace
