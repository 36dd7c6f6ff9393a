// PROM information blocks: the ID string, serial numbers, options, MAC
// list and parameter blocks written and read back on each flash family,
// every field write leaving the others (and, on SPI flash, the rest of the
// sector) intact.
#include "flash_fixture.h"

#include <cstring>

namespace {

using namespace flashtest;
using tb::harness::log_count;
namespace kf = kiv::flash;

// One information block per family: the board, its chip and the row the
// detection finds for it.
struct Family {
    const char *name;
    int board_id;
    int promcode;
    int ftype;
};

const Family kFamilies[] = {
    {"direct", 0x10, 1, FTYPE_X},     {"bootctl", 0x10, 3, FTYPE_BT}, {"bootctl2", 0x10, 10, FTYPE_BT2},
    {"spi", 0x10, 9, FTYPE_SPI},      {"micron", 0x9D, 25, FTYPE_MIC}, {"f16", 0x47, 17, FTYPE_F16},
    {"f16a", 0xAA, 34, FTYPE_F16A},
};

class Info : public FlashTest, public ::testing::WithParamInterface<Family> {
protected:
    void SetUp() override
    {
        const Family &f = GetParam();
        // Boots the board with the family's board ID; the chip installed below must match what
        // detection expects for that ID, or DetectionFindsTheRow fails.
        d = boot(f.board_id);
        auto &b = board(0);
        // Each flash family gets its own simulated chip, and only the matching shared_ptr is set,
        // so tests can branch on which one is non-null.
        switch (f.ftype) {
        case FTYPE_X:
            direct = fl::ParallelPort::install(b, fl::kAm29F010, false);
            break;
        case FTYPE_BT:
            direct = fl::ParallelPort::install(b, fl::kAm29LV040B, true);
            // The boot-controller families differ only in the status value the simulated port
            // reports alongside the chip model.
            direct->bt_status = 0x00;
            break;
        case FTYPE_BT2:
            direct = fl::ParallelPort::install(b, fl::kS29GL064N, true);
            direct->bt_status = 0x06 << 2;
            break;
        case FTYPE_SPI:
            spi = fl::SpiFlash::install(b, fl::kW25P16);
            break;
        case FTYPE_MIC:
            mic = fl::MicronFlash::install(b, fl::kN25Q064A);
            break;
        default:
            // The default branch covers both 16-bit bridge families: F16 gets the smaller part,
            // and F16A gets the larger part with the flag set.
            bridge = fl::Bridge16::install(b, f.ftype == FTYPE_F16 ? fl::kS29GL256S : fl::kS29GL512S,
                                           f.ftype == FTYPE_F16A);
            bridge->id_word = f.ftype == FTYPE_F16 ? 0x11 << 2 : (0x0D << 2 | 0x02 << 8);
            break;
        }
        // calloc zeroes both records, so every string field starts empty and extra_size starts at
        // 0 unless a test sets them.
        data = static_cast<KivPromData *>(calloc(1, sizeof(KivPromData)));
        back = static_cast<KivPromData *>(calloc(1, sizeof(KivPromData)));
        // Every parameterised test reads and writes the block at the row's default segment.
        seg = kiv_get_prominfo(f.promcode)->defaultseg;
    }
    void TearDown() override
    {
        free(data);
        free(back);
        FlashTest::TearDown();
    }
    bool spi_type() const { return GetParam().ftype == FTYPE_SPI; }
    // True for the families whose reader returns parameter-block data. SPI, F16 and F16A come back
    // with extra_size 0 (see ParameterBlocksRoundTrip).
    bool keeps_extra() const
    {
        const int t = GetParam().ftype;
        return t != FTYPE_SPI && t != FTYPE_F16 && t != FTYPE_F16A;
    }
    void write_id(const char *id)
    {
        const kiv_u32 addr = kiv_get_id_addr(GetParam().promcode, seg);
        // The length passed includes the terminating NUL, so "abc" programs 4 bytes.
        kiv_program_flashid(d, addr, reinterpret_cast<const kiv_u8 *>(id), int(strlen(id)) + 1, GetParam().ftype, 0);
    }
    void read_back() { kiv_read_prom_data(d, GetParam().promcode, seg, back); }

    Kiv_Dev *d = nullptr;
    std::shared_ptr<fl::ParallelPort> direct;
    std::shared_ptr<fl::SpiFlash> spi;
    std::shared_ptr<fl::MicronFlash> mic;
    std::shared_ptr<fl::Bridge16> bridge;
    KivPromData *data = nullptr;
    KivPromData *back = nullptr;
    int seg = 0;
};

TEST_P(Info, DetectionFindsTheRow)
{
    // With a null second argument, detection is expected to return exactly the row number listed
    // for the family.
    EXPECT_EQ(kiv_flash_prom_detect(d, nullptr), GetParam().promcode);
}

TEST_P(Info, EveryFieldRoundTrips)
{
    // Puts a byte in the same SPI sector as the info block, so the assertion further down proves
    // the sector rewrite kept data outside the fields.
    if (spi)
        spi->mem()[0x1000] = 0x42; // configuration data in the same sector
    write_id("board_xyz_5v-2.bit");
    // The trailing colon is stored but not read back: the assertion below expects "OSN-77".
    strcpy(data->osn, "OSN-77:");
    strcpy(data->ksn, "K12345");
    strcpy(data->optsn, "opt=3");
    strcpy(data->maclist, "00:11:22:33:44:55 00:11:22:33:44:56");
    kiv_flash_program_prominfo(d, GetParam().promcode, seg, data);
    read_back();
    EXPECT_STREQ(back->id, "board_xyz_5v-2.bit");
    EXPECT_STREQ(back->osn, "OSN-77");
    EXPECT_STREQ(back->ksn, "K12345");
    if (spi_type()) {
        // SPI flash has no options or MAC-list field (their addresses are 0 in
        // SpiFieldsSitAboveTheId), so these come back empty.
        EXPECT_STREQ(back->optsn, "");
        EXPECT_STREQ(back->maclist, "");
        EXPECT_EQ(spi->mem()[0x1000], 0x42);
    } else {
        EXPECT_STREQ(back->optsn, "opt=3");
        EXPECT_STREQ(back->maclist, "00:11:22:33:44:55 00:11:22:33:44:56");
    }
    // The record set no parameter blocks, so none are read back.
    EXPECT_EQ(back->extra_size, 0);

    // Buffer sizes follow the field widths the reader fills: 128 for the ID, 64 for the KSN and 32
    // for the OSN.
    char id[128], ksn[64], osn[32];
    kiv_readinfo(d, GetParam().promcode, -1, id, ksn, osn);
    EXPECT_STREQ(id, "board_xyz_5v-2.bit");
    EXPECT_STREQ(ksn, "K12345");
    EXPECT_STREQ(osn, "OSN-77");
    char name[129];
    // From the ID "board_xyz_5v-2.bit", get_fname is expected to give "board_xyz" and
    // get_fname_auto "board_xyz_5v".
    EXPECT_EQ(kiv_flash_get_fname(d, name), 0);
    EXPECT_STREQ(name, "board_xyz");
    EXPECT_EQ(kiv_flash_get_fname_auto(d, name), 0);
    EXPECT_STREQ(name, "board_xyz_5v");
    char ksn2[64], osn2[32];
    kiv_get_sns(d, ksn2, osn2);
    EXPECT_STREQ(ksn2, "K12345");
    EXPECT_STREQ(osn2, "OSN-77");
    kiv_get_ksn(d, ksn2);
    kiv_get_osn(d, osn2);
    EXPECT_STREQ(ksn2, "K12345");
    EXPECT_STREQ(osn2, "OSN-77");
}

TEST_P(Info, OneFieldWriteLeavesTheOthers)
{
    write_id("keep-me.bit");
    strcpy(data->ksn, "KSN-A");
    strcpy(data->maclist, "MAC-A");
    kiv_flash_program_prominfo(d, GetParam().promcode, seg, data);
    // A second write with only the OSN set programs nothing else; on SPI
    // flash it rewrites the sector with everything else kept.
    memset(data, 0, sizeof *data);
    // Only the OSN is non-empty here, so the write must leave the ID, KSN and MAC list programmed
    // by the first call.
    strcpy(data->osn, "OSN-B");
    kiv_flash_program_prominfo(d, GetParam().promcode, seg, data);
    read_back();
    EXPECT_STREQ(back->id, "keep-me.bit");
    EXPECT_STREQ(back->ksn, "KSN-A");
    EXPECT_STREQ(back->osn, "OSN-B");
    if (!spi_type()) {
        EXPECT_STREQ(back->maclist, "MAC-A");
    }
    // ID pieces: on SPI flash one rewrite of the sector, not one per piece.
    if (spi) {
        // The erase log is cleared so that only the erases caused by the long ID write are
        // counted.
        spi->erased_sectors.clear();
        write_id("a-longer-id-string-of-several-pieces.bit");
        EXPECT_EQ(spi->erased_sectors.size(), 1u);
        read_back();
        EXPECT_STREQ(back->ksn, "KSN-A");
        EXPECT_STREQ(back->osn, "OSN-B");
    }
}

// The extra data share room with the options field (the layouts overlap):
// a block with parameter blocks and no options.
TEST_P(Info, ParameterBlocksRoundTrip)
{
    // Each block is an 8-byte header (4-byte type, 4-byte size) followed by its data. GAIN with 4
    // bytes occupies offsets 0 to 11.
    ASSERT_NE(kiv_add_parmblock(data, "GAIN", 4), nullptr);
    // Offset 8 is just past GAIN's header, where its 4 data bytes go.
    memcpy(data->extra_buf + 8, "\x01\x02\x03\x04", 4);
    ASSERT_NE(kiv_add_parmblock(data, "OFFS", 2), nullptr);
    strcpy(data->ksn, "K1");
    kiv_flash_program_prominfo(d, GetParam().promcode, seg, data);
    read_back();
    EXPECT_STREQ(back->ksn, "K1");
    // Families that drop extra data still keep the KSN, which shows the parameter blocks didn't
    // corrupt the neighbouring fields.
    if (!keeps_extra()) {
        EXPECT_EQ(back->extra_size, 0);
        return;
    }
    // The total is 22: GAIN (8 + 4) plus OFFS (8 + 2).
    ASSERT_EQ(back->extra_size, 22);
    KivPromParmBlock *b = kiv_get_parms_block(back, "GAIN");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(memcmp(reinterpret_cast<char *>(b) + 8, "\x01\x02\x03\x04", 4), 0);
    // OFFS starts right after GAIN's 12 bytes.
    EXPECT_EQ(reinterpret_cast<char *>(kiv_get_parms_block(back, "OFFS")) - back->extra_buf, 12);
}

TEST_P(Info, EraseValueZeroesTheField)
{
    // The value "eraseall" is expected to leave the KSN empty rather than stored as text.
    strcpy(data->ksn, "eraseall");
    kiv_flash_program_prominfo(d, GetParam().promcode, seg, data);
    read_back();
    EXPECT_STREQ(back->ksn, "");
    KivPromIdAddresses a;
    (void)kiv_flash_get_promaddrs(d, GetParam().promcode, seg, &a);
    uint8_t raw[64];
    kiv_flash_block_read(d, a.ksn_addr, raw, 64, GetParam().ftype);
    // All 64 raw bytes at the KSN address must be 0, not the erased-flash value, on every family.
    EXPECT_EQ(std::count(raw, raw + 64, 0), 64);
}

// Names each instance after the family, such as Families/Info.EveryFieldRoundTrips/spi.
INSTANTIATE_TEST_SUITE_P(Families, Info, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<Family> &i) { return std::string(i.param.name); });

// ---- layouts and limits ----------------------------------------------------------------

class InfoLayout : public FlashTest {
protected:
    void SetUp() override
    {
        data = static_cast<KivPromData *>(calloc(1, sizeof(KivPromData)));
        back = static_cast<KivPromData *>(calloc(1, sizeof(KivPromData)));
    }
    void TearDown() override
    {
        free(data);
        free(back);
        FlashTest::TearDown();
    }
    KivPromData *data = nullptr;
    KivPromData *back = nullptr;
};

TEST_F(InfoLayout, SpiFieldsSitAboveTheId)
{
    Kiv_Dev *d = boot(0x10);
    auto spi = fl::SpiFlash::install(board(0), fl::kW25P16);
    KivPromIdAddresses a;
    // For row 9, segment 1, the ID sits at 0x100000. The OSN is 0x80 above it, the KSN 0xA0, the
    // extra tag 0xE0 and the size word 0xE4.
    EXPECT_EQ(kiv_flash_get_promaddrs(d, 9, 1, &a), 0x100000u);
    EXPECT_EQ(a.osn_addr, 0x100080u);
    EXPECT_EQ(a.ksn_addr, 0x1000A0u);
    EXPECT_EQ(a.extra_tag_addr, 0x1000E0u);
    EXPECT_EQ(a.extra_size_addr, 0x1000E4u);
    EXPECT_EQ(a.optsn_addr, 0u);
    EXPECT_EQ(a.maclist_addr, 0u);
    strcpy(data->osn, "1");
    strcpy(data->optsn, "never");
    strcpy(data->maclist, "never");
    // extra_size is 3 with no data set, so only the tag and size should reach the flash.
    data->extra_size = 3;
    kiv_flash_program_prominfo(d, 9, 1, data);
    // The tag is "XTR:" followed by the size as a little-endian 32-bit word: 3 becomes 03 00 00
    // 00.
    EXPECT_EQ(memcmp(&spi->mem()[0x1000E0], "XTR:\x03\x00\x00\x00", 8), 0);
    // Searching the whole SPI image for "never" proves the options and MAC fields were not written
    // anywhere.
    EXPECT_EQ(std::search(spi->mem().begin(), spi->mem().end(), "never", "never" + 5), spi->mem().end());
    EXPECT_EQ(kiv_flash_get_promaddrs(d, 9, 1, &a), 0x100000u);
    EXPECT_EQ(a.extra_size, 0u) << "no extra data on SPI flash";
}

TEST_F(InfoLayout, MicronExtraDataEndBelowTheTag)
{
    Kiv_Dev *d = boot(0x9D);
    auto chip = fl::MicronFlash::install(board(0), fl::kN25Q064A);
    // The sizes cover the smallest, a middle and the largest accepted length.
    for (int n : {1, 200, 512}) {
        data->extra_size = n;
        memset(data->extra_buf, 0x5A, size_t(n));
        kiv_program_extra(d, 25, data, -6167);
        KivPromIdAddresses a;
        (void)kiv_flash_get_promaddrs(d, 25, 0, &a);
        EXPECT_EQ(a.extra_size, uint32_t(n));
        // Extra data end where the tag begins: for n = 200, 0x7F0100 - 200 = 0x7F0038.
        EXPECT_EQ(a.extra_data_addr, 0x7F0000u + 0x100u - uint32_t(n));
        // Erases sector 0x7F between rounds, so each size is written onto erased flash.
        kiv_sector_erase(d, 0x7F, 0, FTYPE_MIC);
    }
    // 513: the writer refuses it; a stored 513 reads as nothing.
    data->extra_size = 513;
    // The counter is zeroed so that a refused write shows up as no page programs.
    chip->page_programs = 0;
    kiv_program_extra(d, 25, data, -6167);
    EXPECT_EQ(chip->page_programs, 0u);
    // Size bytes 0x01, 0x02 read little-endian give 0x0201 = 513, one past the limit.
    const uint8_t tag[8] = {'X', 'T', 'R', ':', 0x01, 0x02, 0, 0};
    kiv_flash_block_program(d, 0x7F0100, const_cast<uint8_t *>(tag), 8, FTYPE_MIC);
    KivPromIdAddresses a;
    (void)kiv_flash_get_promaddrs(d, 25, 0, &a);
    EXPECT_EQ(a.extra_size, 0u);
    EXPECT_EQ(a.extra_data_addr, 0u);
    // A negative size is refused as well: the only page program counted is the raw tag write
    // above.
    data->extra_size = -1;
    kiv_program_extra(d, 25, data, -6167);
    EXPECT_EQ(chip->page_programs, 1u) << "only the test's own program";
}

TEST_F(InfoLayout, BridgeStoresExtraDataButTheReaderReturnsNone)
{
    Kiv_Dev *d = boot(0x47);
    auto chip = fl::Bridge16::install(board(0), fl::kS29GL256S, false);
    data->extra_size = 4;
    memcpy(data->extra_buf, "\xAA\xBB\xCC\xDD", 4);
    kiv_program_extra(d, 17, data, 3);
    // The bridge's size word sits 0x68 below the ID address for row 17, segment 3.
    const uint32_t size_addr = kiv_get_id_addr(17, 3) - 0x68;
    EXPECT_EQ(chip->mem()[size_addr], 4);
    // The bridge stores 16-bit words, so the first two data bytes AA, BB appear as 0xBBAA, eight
    // words below the size word.
    EXPECT_EQ(chip->mem()[size_addr - 8], 0xBBAA);
    KivPromIdAddresses a;
    (void)kiv_flash_get_promaddrs(d, 17, 3, &a);
    EXPECT_EQ(a.extra_size, 0u);
}

TEST_F(InfoLayout, FieldsPastTheEndOfThePartAreRefused)
{
    // Row 28 takes the general rule: its ID ends the part, the fields above
    // it would lie past the end.
    Kiv_Dev *d = boot(0xA5);
    // Row 28 on this Micron part: both the OSN and the KSN fall past the end.
    auto chip = fl::MicronFlash::install(board(0), fl::kN25Q256A);
    strcpy(data->osn, "1");
    strcpy(data->ksn, "2");
    data->extra_size = 0;
    kiv_flash_program_prominfo(d, 28, 0, data);
    EXPECT_EQ(chip->page_programs, 0u);
    // At least two refusals are logged, since both the OSN and the KSN are set.
    EXPECT_GE(log_count("lies past the end of the part"), 2u);
    // The 0xFF means the byte is still erased.
    EXPECT_EQ(chip->mem()[0x80], 0xFF) << "nothing wrapped to the start";
}

TEST_F(InfoLayout, TypeWithoutGeometryProgramsNothing)
{
    Kiv_Dev *d = boot(0x10);
    auto port = fl::ParallelPort::install(board(0), fl::kAm29F010, false);
    strcpy(data->osn, "1");
    // Promcode 0 has no geometry, so the write is refused once, with one log line and no chip
    // program.
    kiv_flash_program_prominfo(d, 0, 0, data);
    EXPECT_EQ(log_count("invalid device; no ID info"), 1u);
    EXPECT_EQ(port->chip().programs, 0u);
}

TEST_F(InfoLayout, TrailingColonAndUnterminatedValues)
{
    Kiv_Dev *d = boot(0x10);
    auto port = fl::ParallelPort::install(board(0), fl::kAm29F010, false);
    const uint32_t id = kiv_get_id_addr(1, 0);
    const uint8_t osn[] = "OSN:123:";
    // The OSN record "OSN:123:" is written raw, 0x20 below the ID, and is expected to read back as
    // "123".
    kiv_flash_block_program(d, id - 0x20, const_cast<uint8_t *>(osn), sizeof osn, FTYPE_X);
    // A full 128-byte ID without a terminator, and no dot.
    std::vector<uint8_t> longid(128, 'q');
    kiv_program_flashid(d, id, longid.data(), 128, FTYPE_X, 0);
    // An OSN record field of 32 characters without a terminator is cut at 28.
    memset(data->ksn, 'k', sizeof data->ksn);
    kiv_flash_program_prominfo(d, 1, 0, data);
    kiv_read_prom_data(d, 1, 0, back);
    EXPECT_STREQ(back->osn, "123");
    EXPECT_EQ(std::string(back->id, 128), std::string(128, 'q'));
    EXPECT_EQ(std::string(back->ksn), std::string(60, 'k'));
    char name[129];
    kiv_flash_get_fname(d, name);
    // Without a dot in the ID, the file name is the whole 128-character ID.
    EXPECT_EQ(std::string(name), std::string(128, 'q'));
}

TEST_F(InfoLayout, VerboseIdWriteShowsTheFlashFirst)
{
    Kiv_Dev *d = boot(0x10);
    fl::ParallelPort::install(board(0), fl::kAm29F010, false);
    // Debug level 2, together with the verbose argument 1 below, makes the ID write log a dump of
    // the flash at 0x100 before the ID line.
    d->m_DebugLevel = 2;
    const char id[] = "abc";
    kiv_program_flashid(d, 0x100, reinterpret_cast<const kiv_u8 *>(id), 4, FTYPE_X, 1);
    // The flash is still erased, so the dump shows ff bytes at 0x00000100.
    EXPECT_EQ(log_count("00000100  ff ff ff"), 1u);
    EXPECT_EQ(log_count("  id string abc size 4"), 1u);
}

// ---- parameter blocks ------------------------------------------------------------------

TEST_F(InfoLayout, ParameterBlocksAppendSearchAndRefuse)
{
    KivPromParmBlock *a = kiv_add_parmblock(data, "AAAA", 4);
    KivPromParmBlock *b = kiv_add_parmblock(data, "BB", 10);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // B starts at 12: A's 8-byte header plus 4 data bytes.
    EXPECT_EQ(reinterpret_cast<char *>(b) - data->extra_buf, 12);
    // The type is padded with NULs to 4 bytes, and the size 10 is stored as a little-endian word.
    EXPECT_EQ(memcmp(b, "BB\0\0\x0a\0\0\0", 8), 0);
    // The total is 30: A (8 + 4) plus B (8 + 10).
    EXPECT_EQ(data->extra_size, 30);
    EXPECT_EQ(kiv_get_parms_block(data, "BB"), b);
    EXPECT_EQ(kiv_get_parms_block(data, "AAAA"), a);
    EXPECT_EQ(kiv_get_parms_block(data, "CC"), nullptr);
    // Adding a type that already exists is refused, and so is a negative size.
    EXPECT_EQ(kiv_add_parmblock(data, "BB", 1), nullptr) << "the type is there";
    EXPECT_EQ(kiv_add_parmblock(data, "CC", -1), nullptr);

    // A zero size ends every walk that reaches it.
    memset(data, 0, sizeof *data);
    ASSERT_NE(kiv_add_parmblock(data, "ZERO", 0), nullptr);
    ASSERT_NE(kiv_add_parmblock(data, "LATE", 2), nullptr);
    // LATE is appended after ZERO, but lookups stop at the zero-size block and never reach it.
    EXPECT_EQ(kiv_get_parms_block(data, "LATE"), nullptr);

    // Room for 8 data bytes after 496.
    memset(data, 0, sizeof *data);
    data->extra_size = 496;
    kiv_u8 *first = reinterpret_cast<kiv_u8 *>(data->extra_buf);
    memcpy(first, "FILL", 4);
    // Writes 488 little-endian into FILL's size bytes: 8 header + 488 data = 496.
    first[4] = 488 & 0xFF;
    first[5] = 488 >> 8;
    // Adding NINE would need 496 + 8 + 9 = 513, over the limit. EGHT needs exactly 512.
    EXPECT_EQ(kiv_add_parmblock(data, "NINE", 9), nullptr);
    EXPECT_NE(kiv_add_parmblock(data, "EGHT", 8), nullptr);
    EXPECT_EQ(data->extra_size, 512);

    // A first block larger than the data: the blocks are not trusted.
    memset(data, 0, sizeof *data);
    data->extra_size = 16;
    // A first block claiming 100 bytes inside 16 bytes of data makes lookup return an all-ones
    // pointer and makes adding refuse.
    first[4] = 100;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(kiv_get_parms_block(data, "X")), 0xFFFFFFFFu);
    EXPECT_EQ(kiv_add_parmblock(data, "X", 1), nullptr);

    // A later block that runs past the data is not returned, and the walk ends.
    memset(data, 0, sizeof *data);
    data->extra_size = 20;
    memcpy(first, "ONE\0\x04\0\0\0", 8);
    // TWO starts at 12 (8 + ONE's 4 bytes), and its size runs far past the 20 bytes of data.
    memcpy(first + 12, "TWO\0\xff\xff\xff\x7f", 8);
    EXPECT_EQ(kiv_get_parms_block(data, "TWO"), nullptr);
    EXPECT_NE(kiv_get_parms_block(data, "ONE"), nullptr);
}

} // namespace
