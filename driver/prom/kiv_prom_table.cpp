// The PROM type table: every configuration PROM the boards carry, one row
// per promcode (FPGA, part, the id bits that select it, flash type, sector
// and segment geometry, where each segment's ID block lies), and the
// detection that finds a board's row from its id bits or, on the oldest
// boards, from the flash's JEDEC ids.
#include "kiv_flash.h"

#include "libkiv.h"

using namespace kiv::flash;

namespace kiv::flash {

// Set by kiv_flash_prom_detect on boards with neither the 16-bit bridge nor Micron flash: 1 on a
// big-endian host, else 0.
int needswap;
// Byte size set by mic_get_manufacturer_info from the JEDEC capacity code; 0 until then or when
// the code is not one it knows.
kiv_u32 micron_flash_size;
const char *micron_jedec_flash_type = "";
// Filled by mic_get_manufacturer_info with no bound check; its longest text, about 51 characters,
// fits.
char micron_chip_specific_info[256];

} // namespace kiv::flash

namespace {

// Every row, then the row with empty names that ends the table; the rest
// of the 64 are zero.
constexpr Kiv_prominfo kRows[] = {
    {"unknown", "unknown", 0xFF, 0xFF, "na", FTYPE_X, UnknownMagic, 0, 0, 0, 0, nullptr, -1, -1},
    {"4013e", "AMD 29F010", 0xFF, 0xFF, "PCI", FTYPE_X, XilinxMagic, 0x4000, 8, 1, 0, ida_4013e, 1, -1},
    {"4013xla", "AMD 29F010", 0xFF, 0xFF, "PCI", FTYPE_X, XilinxMagic, 0x10000, 1, 3, 1, ida_4013xla, 1, 3},
    {"4028xla", "AMD 29F010", 0x00, 0xFF, "PCI", FTYPE_BT, XilinxMagic, 0x10000, 2, 4, 2, ida_4028xla, 2, 3},
    {"xc2s150", "AMD 29LV040B", 0x01, 0xFF, "PCI", FTYPE_BT, XilinxMagic, 0x10000, 2, 4, 2, ida_4028xla, 2, 3},
    {"xc2s200", "AMD 29LV040B 4MB", 0x02, 0xFF, "PCI", FTYPE_BT, XilinxMagic, 0x10000, 4, 2, 2, ida_xc2s100, 0, 1},
    {"xc2s200", "AMD 29LV081B 8MB", 0x03, 0xFF, "PCI", FTYPE_BT, XilinxMagic, 0x10000, 4, 4, 2, ida_xc2s100, 2, 3},
    {"xc2s100", "AMD 29LV081B 8MB", 0x04, 0xFF, "PCI", FTYPE_BT, XilinxMagic, 0x10000, 4, 4, 2, ida_xc2s100, 2, 3},
    {"xc2s300e", "AMD 29LV081B 8MB", 0xFF, 0xFF, "PCI", FTYPE_LTX, XilinxMagic, 0x10000, 4, 4, 2, ida_xc2s100, -1, -1},
    {"xc3s1200e", "SPI W25P16", 0x05, 0xFF, "PCIe", FTYPE_SPI, XilinxMagic, 0x100000, 32, 1, 0, ida_xc3s1200e, 0, -1},
    {"xc5vlx30t", "AMD S29GL064N", 0x06, 0xFF, "PCIe", FTYPE_BT2, XilinxMagic, 0x10000, 32, 4, 3, ida_bt8, 3, -1},
    {"xc5vlx50t", "AMD S29GL064N", 0x07, 0xFF, "PCIe", FTYPE_BT2, XilinxMagic, 0x10000, 32, 4, 3, ida_bt8, 3, -1},
    {"ep2sgx30d", "AMD S29GL128N", 0x15, 0xFF, "PCIe", FTYPE_BT2, AlteraMagic, 0x10000, 32, 4, 3, ida_bt8, 3, -1},
    {"xc5vlx70t", "AMD S29GL064N", 0x08, 0xFF, "PCIe", FTYPE_BT2, XilinxMagic, 0x10000, 64, 1, 0, ida_bt8, 0, -1},
    {"xc5vlx30t", "AMD S29GL064N (A)", 0x09, 0xFF, "PCIe", FTYPE_BT2, XilinxMagic, 0x10000, 32, 4, 3, ida_bt8, 3, -1},
    {"xc6slx45", "AMD S29GL064N", 0x0A, 0xFF, "PC104", FTYPE_BT2, XilinxMagic, 0x10000, 32, 4, 3, ida_bt8, 3, -1},
    {"ep2sgx30d", "AMD S29GL256P", 0x0B, 0xFF, "PCIe", FTYPE_BT2, AlteraMagic, 0x20000, 32, 4, 3, ida_bt8, 3, -1},
    {"ep2agx45d", "AMD S29GL256S", 0x11, 0xFF, "PCIe", FTYPE_F16, AlteraMagic, 0x10000, 64, 4, 3, ida_f16, 3, -1},
    {"5sgxma3k2f40c3", "AMD S29GL01GS", 0x0C, 0x03, "PCIe", FTYPE_F16, AlteraMagic, 0x10000, 512, 2, 1, ida_f16, 1, -1},
    {"5sgxma5k2f40c3", "AMD S29GL01GS", 0x0C, 0x04, "PCIe", FTYPE_F16, AlteraMagic, 0x10000, 512, 2, 1, ida_f16, 1, -1},
    {"5sgxma7k2f40c3", "AMD S29GL01GS", 0x0C, 0x02, "PCIe", FTYPE_F16, AlteraMagic, 0x10000, 512, 2, 1, ida_f16, 1, -1},
    {"5sgxma8k2h40c3n", "AMD S29GL01GS", 0x0C, 0x05, "PCIe", FTYPE_F16, AlteraMagic, 0x10000, 512, 2, 1, ida_f16, 1, -1},
    {"5sgxma7k1f40c2", "AMD S29GL01GS", 0x0C, 0x01, "PCIe", FTYPE_F16, AlteraMagic, 0x10000, 512, 2, 1, ida_f16, 1, -1},
    {"5sgxea2k1f40c2es", "AMD S29GL01GS", 0x0C, 0x00, "PCIe", FTYPE_F16, AlteraMagic, 0x10000, 512, 2, 1, ida_f16, 1, -1},
    {"5sgxma9k2h40c2", "AMD S29GL01GS", 0x0C, 0x06, "PCIe", FTYPE_F16, AlteraMagic, 0x10000, 512, 2, 1, ida_f16, 1, -1},
    {"5cgtfd5c5", "Micron N25Q064A13ESE40G", 0x0D, 0x01, "PCIe", FTYPE_MIC, Altera2Magic, 0x10000, 128, 1, 0, ida_micron, 0, -1},
    {"5agzme1e2h29c3", "AMD S29GL01GS", 0x0C, 0x07, "PCIe", FTYPE_F16A, AlteraMagic, 0x10000, 256, 2, 1, ida_f16, 1, 0},
    {"5agzme3h2f35c3n", "Micron N25Q256A13EF840", 0x0E, 0x00, "PCIe", FTYPE_MIC, Altera2Magic, 0x10000, 512, 1, 0, ida_micron, 0, -1},
    {"5agzme5h2f35c3n", "Micron N25Q256A13EF840", 0x0E, 0x01, "PCIe", FTYPE_MIC, Altera2Magic, 0x10000, 512, 1, 0, ida_micron, 0, -1},
    {"5agzme7h2f35c3n", "Micron N25Q256A13EF840", 0x0E, 0x02, "PCIe", FTYPE_MIC, Altera2Magic, 0x10000, 512, 1, 0, ida_micron, 0, -1},
    {"5agzme3h2f35c3n", "Micron N25Q256A13EF840", 0x0E, 0x04, "PCIe", FTYPE_MIC, Altera2Magic, 0x10000, 512, 1, 0, ida_micron, 0, -1},
    {"5agzme5h2f35c3n", "Micron N25Q256A13EF840", 0x0E, 0x05, "PCIe", FTYPE_MIC, Altera2Magic, 0x10000, 512, 1, 0, ida_micron, 0, -1},
    {"5agzme7h2f35c3n", "Micron N25Q256A13EF840", 0x0E, 0x06, "PCIe", FTYPE_MIC, Altera2Magic, 0x10000, 512, 1, 0, ida_micron, 0, -1},
    {"5agzme1e2h29c3", "AMD S29GL01GS", 0x0C, 0x08, "PCIe", FTYPE_F16A, AlteraMagic, 0x10000, 256, 2, 1, ida_f16, 1, 0},
    {"xc7k160t", "AMD S29GL512S", 0x0D, 0x02, "PCIe", FTYPE_F16A, AlteraMagic, 0x10000, 256, 2, 1, ida_f16, 1, 0},
    {"xc7k325t", "AMD S29GL512S", 0x0D, 0x03, "PCIe", FTYPE_F16A, AlteraMagic, 0x10000, 256, 2, 1, ida_f16, 1, 0},
    {"xc7k410t", "AMD S29GL512S", 0x0D, 0x04, "PCIe", FTYPE_F16A, AlteraMagic, 0x10000, 256, 2, 1, ida_f16, 1, 0},
    {"5agzme1e3h29c4n", "Micron MT25QL256ABA1EW9-0SIT", 0x0E, 0x07, "PCIe", FTYPE_MIC, Altera2Magic, 0x10000, 512, 1, 0, ida_micron, 0, -1},
    {"xc7k160t", "Micron MT25QL256ABA1EW9-0SIT", 0x0E, 0x08, "PCIe", FTYPE_MIC, XilinxMagic, 0x10000, 512, 1, 0, ida_micron, 0, -1},
    {"", "", 0x00, 0x00, "", FTYPE_X, UnknownMagic, 0, 0, 0, 0, nullptr, -1, -1},
};
// Counts the terminating row: 39 parts plus the empty row.
constexpr int kUsedRows = int(sizeof kRows / sizeof kRows[0]);
static_assert(kUsedRows == 40 && KIV_PROM_ROWS == 64);

// The full 64-row table; rows past the terminator are value-initialized, so their empty fpga names
// also read as the end.
struct KPTable {
    Kiv_prominfo row[KIV_PROM_ROWS];
};

// Built at compile time, so the table needs no run-time setup.
constexpr KPTable make_table()
{
    KPTable t{};
    for (int i = 0; i < kUsedRows; ++i)
        t.row[i] = kRows[i];
    return t;
}

constexpr KPTable KPinfo = make_table();

// JEDEC ids of the oldest parallel PROMs; prom 0 ends the list.
struct OlderDevice {
    kiv_u32 mid, devid, prom;
};
// A manufacturer and device byte pair maps to promcode 1 or 2; the entry with prom 0 stops the
// search.
constexpr OlderDevice older_devices[] = {{0x01, 0x20, 1}, {0x01, 0x4F, 2}, {0x20, 0xE3, 2}, {0, 0, 0}};

constexpr kiv_u32 MICRON_JEDEC_SIZE_64MB = 0x17;
constexpr kiv_u32 MICRON_JEDEC_SIZE_128MB = 0x18;
constexpr kiv_u32 MICRON_JEDEC_SIZE_256MB = 0x19;
constexpr kiv_u8 kMicronManufacturer = 0x20;
// Any of these status bits set makes bit 0 of micron_status's result 1.
constexpr kiv_u8 kMicronProtectBits = 0x5C;

constexpr bool big_endian_host() { return __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__; }

bool micron_board(const Kiv_Dev *dev) { return kiv::board_has(dev->devid, kiv::board::kPromMicron); }

// Reads four bytes highest address first, giving a little-endian value: bytes 80 FF 3F 00 at
// addr..addr+3 give 0x3FFF80.
kiv_u32 bt_le32(Kiv_Dev *dev, kiv_u32 addr)
{
    kiv_u32 v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | bt_read(dev, addr + (kiv_u32)i);
    return v;
}

// Micron status and PAL id: the id word, with the block-protect bits of
// the flash's status as bit 0.
kiv_u32 micron_status(Kiv_Dev *dev)
{
    kiv_u8 cstat = 0;
    (void)mic_read_flash(dev, mic::kReadStatus, 0, &cstat, 1);
    const kiv_u32 p = (cstat & kMicronProtectBits) ? 1 : 0;
    // A board row with a fixed prom_stat supplies the id word without asking the PAL.
    const kiv_u32 fixed = kiv::board_row(dev->devid).prom_stat;
    if (fixed)
        return fixed | p;
    // The status command is sent, the reply read, and the register cleared; only the low 16 bits
    // are kept.
    kiv_set(dev, KIV_FLASHROM_DATA, f16::kStatus << 16);
    const kiv_u32 v = kiv_get(dev, KIV_FLASHROM_DATA);
    kiv_set(dev, KIV_FLASHROM_DATA, 0);
    return (v | p) & 0xFFFF;
}

// The oldest boards: the flash's own manufacturer and device bytes.
int jedec_fallback(Kiv_Dev *dev, kiv_u16 *stat)
{
    // 0xAA to 0x5555, 0x55 to 0x2AAA, then 0x90 to 0x5555 is the JEDEC autoselect sequence for
    // AMD-style parallel flash; the manufacturer byte then reads at 0 and the device byte at 1.
    x_reset(dev);
    x_write(dev, 0x5555, 0xAA);
    x_write(dev, 0x2AAA, 0x55);
    x_write(dev, 0x5555, 0x90);
    const kiv_u32 mid = x_read(dev, 0);
    const kiv_u32 did = x_read(dev, 1);
    // No matching pair leaves promcode 0, the unknown row.
    int prom = 0;
    for (const OlderDevice *o = older_devices; o->prom; ++o)
        if (o->mid == mid && o->devid == did) {
            prom = (int)o->prom;
            break;
        }
    // The reset returns the flash to read mode before the status byte is taken.
    x_reset(dev);
    kiv_set(dev, KIV_FLASHROM_ADDR, 0);
    // The status word is 0xFF above bits 8..15 of the data register.
    const kiv_u32 status = 0xFF00 | ((kiv_get(dev, KIV_FLASHROM_DATA) >> 8) & 0xFF);
    if (log_above(dev, 1))
        kiv_printk("\t\tkiv_flash_prom_detect (X_): stat %04x prom %d\n", status, prom);
    if (stat)
        *stat = (kiv_u16)status;
    return prom;
}

// At least two hex digits, up to eight, and no terminator: 0x5 gives "0x05", 0x4000000 gives
// "0x4000000".
char *put_hex(char *p, kiv_u32 v)
{
    *p++ = '0';
    *p++ = 'x';
    int digits = 2;
    while (digits < 8 && (v >> (4 * digits)))
        ++digits;
    for (int i = digits - 1; i >= 0; --i)
        *p++ = hex_digit((v >> (4 * i)) & 0xF, false);
    return p;
}

char *put_text(char *p, const char *s)
{
    while (*s)
        *p++ = *s++;
    return p;
}

} // namespace

extern "C" {

// ---- id-address rules of the table ----

kiv_u32 ida_4013e(Kiv_Dev *, int) { return 0x1FF80; }
// 64 KB segments: segment 2 gives 0x20000 + 0xFF80 = 0x2FF80.
kiv_u32 ida_4013xla(Kiv_Dev *, int segment) { return ((kiv_u32)segment << 16) + 0xFF80; }
// 128 KB segments: segment 2 gives 0x40000 + 0x1FF80 = 0x5FF80.
kiv_u32 ida_4028xla(Kiv_Dev *, int segment) { return ((kiv_u32)segment << 17) + 0x1FF80; }
kiv_u32 ida_xc2s100(Kiv_Dev *, int segment) { return ((kiv_u32)segment << 18) + 0x3FF80; }
// 1 MB segments with the ID at each segment's start.
kiv_u32 ida_xc3s1200e(Kiv_Dev *, int segment) { return (kiv_u32)segment << 20; }
// The address is stored in the flash itself, as the little-endian word at byte 4, and is the same
// for every segment.
kiv_u32 ida_bt8(Kiv_Dev *dev, int) { return bt_le32(dev, 4); }

// Ends 0x80 below the segment's end: with 64 KB sectors and 512 per segment, segment 1 gives
// 0x4000000 - 0x80 = 0x3FFFF80.
kiv_u32 ida_f16(Kiv_Dev *dev, int segment)
{
    kiv_u16 stat = 0;
    const Kiv_prominfo *r = kiv_get_prominfo(kiv_flash_prom_detect(dev, &stat));
    return r->sectorsize * r->sectsperseg * ((kiv_u32)segment + 1) - 0x80;
}

// Detects the part and takes its row's rule from kiv_get_id_addr.
kiv_u32 ida_micron(Kiv_Dev *dev, int segment)
{
    return kiv_get_id_addr(kiv_flash_prom_detect(dev, nullptr), segment);
}

// ---- the table ----

int kiv_get_max_promcode(void)
{
    // The index before the first row with an empty FPGA name; with this table, 38.
    for (int i = 0; i < KIV_PROM_ROWS; ++i)
        if (!KPinfo.row[i].fpga[0])
            return i - 1;
    return KIV_PROM_ROWS - 1;
}

const Kiv_prominfo *kiv_get_prominfo(int promcode)
{
    // Negative or too-large codes fall back to row 0, "unknown", so the result is never null.
    if (promcode < 0 || promcode > kiv_get_max_promcode())
        promcode = 0;
    return &KPinfo.row[promcode];
}

kiv_u32 kiv_get_id_addr(int promcode, int segment)
{
    const Kiv_prominfo *r = kiv_get_prominfo(promcode);
    const kiv_u32 ss = r->sectorsize;
    const kiv_u32 sps = r->sectsperseg;
    const kiv_u32 seg = (kiv_u32)segment;
    // A row with no sector size has no ID block; 1 is the value callers test for this.
    if (!ss)
        return 1;
    // Row 1 ignores the segment (0x4000 * 8 - 0x80 = 0x1FF80); row 9 puts the ID at the segment
    // start (segment 2 gives 0x200000); row 25 has a fixed address; rows 27 and 38 give (511 *
    // 0x10000) = 0x1FF0000 for segment 0; the rest end 0x80 below the segment, e.g. row 3 segment
    // 2 gives 0x60000 - 0x80 = 0x5FF80.
    switch (promcode) {
    case 1:
        return ss * sps - 0x80;
    case 9:
        return seg * ss;
    case 25:
        return 0x7F0000;
    case 27:
    case 38:
        return (sps - 1) * ss * (seg + 1);
    default:
        return ss * sps * (seg + 1) - 0x80;
    }
}

// Bytes per segment, not per part.
kiv_u32 kiv_get_flashsize(int promcode)
{
    const Kiv_prominfo *r = kiv_get_prominfo(promcode);
    return r->sectorsize * r->sectsperseg;
}

const char *kiv_flash_type_string(int ftype)
{
    switch (ftype) {
    case FTYPE_X:
        return "FTYPE_X";
    case FTYPE_BT:
        return "FTYPE_BT";
    case FTYPE_LTX:
        return "FTYPE_LTX";
    case FTYPE_SPI:
        return "FTYPE_SPI";
    case FTYPE_BT2:
        return "FTYPE_BT2";
    case FTYPE_F16:
        return "FTYPE_F16";
    case FTYPE_MIC:
        return "FTYPE_MIC";
    case FTYPE_F16A:
        return "FTYPE_F16A";
    default:
        return "UNKNOWN";
    }
}

// ---- detection ----

int mic_get_manufacturer_info(Kiv_Dev *dev)
{
    // Cleared first so any failure leaves the size at 0.
    micron_flash_size = 0;
    (void)mic_exit_4_byte_mode(dev);
    kiv_u8 id[20];
    (void)mic_read_flash(dev, mic::kReadId, 0, id, sizeof id);
    (void)mic_read_flash(dev, mic::kReadId, 0, id, sizeof id);
    // Byte 0 must be the Micron manufacturer code; byte 2 is the capacity code.
    if (id[0] != kMicronManufacturer) {
        if (log_above(dev, -1))
            kiv_printk("Unknown Micron JEDEC manufacturer ID");
        return 0;
    }
    switch (id[2]) {
    case MICRON_JEDEC_SIZE_64MB:
        micron_flash_size = 0x4000000;
        micron_jedec_flash_type = "25Q064A";
        break;
    case MICRON_JEDEC_SIZE_128MB:
        micron_flash_size = 0x8000000;
        micron_jedec_flash_type = "25Q128A";
        break;
    case MICRON_JEDEC_SIZE_256MB:
        micron_flash_size = 0x10000000;
        micron_jedec_flash_type = "25Q256A";
        (void)mic_enter_4_byte_mode(dev);
        break;
    // An unknown capacity returns 0 and leaves micron_chip_specific_info as it was.
    default:
        micron_flash_size = 0;
        micron_jedec_flash_type = "unknown";
        return 0;
    }
    // Each label is followed by its value in hex; put_hex writes no zero, so the last step
    // terminates the text.
    char *p = micron_chip_specific_info;
    p = put_hex(put_text(p, "mfg. ID "), id[0]);
    p = put_hex(put_text(p, ", type "), id[1]);
    p = put_hex(put_text(p, ", cap. "), id[2]);
    p = put_hex(put_text(p, ", size "), micron_flash_size);
    *p = 0;
    return 1;
}

// A 16-bit bridge or Micron board reads the id bits through the PAL, a board whose boot controller
// keeps the present bit reads them through it, and any other board leaves idbits at 0xFF so only
// the JEDEC query can answer.
int kiv_flash_prom_detect(Kiv_Dev *dev, kiv_u16 *stat)
{
    if (log_above(dev, 1))
        kiv_printk("kiv_flash_prom_detect\n");
    kiv_u32 status = 0;
    kiv_u32 idbits = 0xFF;
    kiv_u32 xidbits = 0xFF;
    kiv_u32 pal_ver = 0;
    const char *typestr;
    const bool bridge = kiv::board_has(dev->devid, kiv::board::kPromBridge16);
    if (bridge || micron_board(dev)) {
        if (bridge) {
            status = f16_rd_cmd(dev, f16::kStatus);
            typestr = "F16";
        } else {
            status = micron_status(dev);
            if (!kiv::board_has(dev->devid, kiv::board::kPromMicronPlain))
                (void)mic_get_manufacturer_info(dev);
            typestr = "MIC";
        }
        pal_ver = f16_rd_cmd(dev, f16::kVersion);
        // Bits 2..6 are the id bits and bits 8..15 the extra id: status 0x0434 gives idbits 0x0D
        // and xidbits 0x04, which selects promcode 36.
        idbits = (status >> 2) & 0x1F;
        xidbits = (status >> 8) & 0xFF;
    } else {
        needswap = big_endian_host() ? 1 : 0;
        kiv_set(dev, KIV_FLASHROM_DATA, bt::kPresent);
        if (kiv_get(dev, KIV_FLASHROM_DATA) & bt::kPresent) {
            if (log_above(dev, 1))
                kiv_printk("  FLASHROM command BT_A0 can be set board has boot controller\n");
            kiv_set(dev, KIV_FLASHROM_DATA, bt::kIdle);
            kiv_set(dev, KIV_FLASHROM_DATA, bt::kStatus);
            status = kiv_get(dev, KIV_FLASHROM_DATA) & 0xFF;
            kiv_set(dev, KIV_FLASHROM_DATA, bt::kIdle);
            idbits = (status >> 2) & 0x1F;
            typestr = "BT";
        } else {
            typestr = "OLD";
        }
    }
    if (log_above(dev, 1))
        kiv_printk("\t\tkiv_flash_prom_detect (%s): stat %04x id bits %02x %02x, pal_ver %x, finding prom...\n",
                   typestr, status, xidbits, idbits, pal_ver);
    if (idbits != 0xFF) {
        const int max = kiv_get_max_promcode();
        // The first matching row wins; a row whose statx is 0xFF matches any extra id. Rows with
        // stat 0xFF never match, as idbits never exceeds 0x1F here.
        for (int pc = 0; pc <= max; ++pc) {
            const Kiv_prominfo &r = KPinfo.row[pc];
            if (r.stat == idbits && (r.statx == xidbits || r.statx == 0xFF)) {
                if (stat)
                    *stat = (kiv_u16)status;
                return pc;
            }
        }
    }
    // With no match, on any board, detection falls to the JEDEC query.
    return jedec_fallback(dev, stat);
}

kiv_u32 kiv_get_fpga_sectorsize(Kiv_Dev *dev, const Kiv_prominfo *row)
{
    if (!row)
        return 0;
    // FTYPE_BT parts store their sector size as the little-endian word at byte 0 of the flash.
    return row->ftype == FTYPE_BT ? bt_le32(dev, 0) : row->sectorsize;
}

int kiv_flash_get_ftype(Kiv_Dev *dev) { return kiv_get_prominfo(kiv_flash_prom_detect(dev, nullptr))->ftype; }

const char *kiv_get_fpga_mfg(Kiv_Dev *dev)
{
    switch (kiv_get_prominfo(kiv_flash_prom_detect(dev, nullptr))->magic) {
    case XilinxMagic:
        return "Xilinx";
    case AlteraMagic:
    case Altera2Magic:
        return "Altera";
    default:
        return "";
    }
}

int kiv_flash_is_protected(Kiv_Dev *dev)
{
    kiv_u16 stat = 0;
    (void)kiv_flash_prom_detect(dev, &stat);
    // Bit 0 reads opposite ways: on Micron boards it is set when block-protect bits are on;
    // elsewhere a clear bit is reported as protected.
    return micron_board(dev) ? (stat & 1) : !(stat & 1);
}

} // extern "C"
