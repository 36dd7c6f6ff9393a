// The exported PROM routines: each request goes to the access family of
// its flash type. Also the debug dumps and a few small utilities.
#include "kiv_flash.h"

#include "libkiv.h"

using namespace kiv::flash;

namespace {

// Zero-initialised module flags, read and written only through the getters and setters at the end
// of this file.
int debug_fast;
int do_fast;
int force_slow;

bool parallel_bt(int ftype) { return ftype == FTYPE_BT || ftype == FTYPE_BT2; }

// v is zeroed first, and spi_read is asked for exactly one byte.
kiv_u8 spi_read8(Kiv_Dev *dev, kiv_u32 addr)
{
    kiv_u8 v = 0;
    spi_read(dev, addr, &v, 1);
    return v;
}

} // namespace

extern "C" {

// A null buf returns null without touching the hardware; an unknown ftype leaves buf unchanged and
// still returns it.
kiv_u8 *kiv_flash_block_read(Kiv_Dev *dev, kiv_u32 addr, kiv_u8 *buf, kiv_u32 size, int ftype)
{
    if (!buf)
        return buf;
    switch (ftype) {
    case FTYPE_X:
        for (kiv_u32 i = 0; i < size; ++i)
            buf[i] = x_read(dev, addr + i);
        break;
    case FTYPE_BT:
    case FTYPE_BT2:
        for (kiv_u32 i = 0; i < size; ++i)
            buf[i] = bt_read(dev, addr + i);
        break;
    // SPI resets the interface before reading. A size up to one page (kPage, 256) is passed as the
    // count; a larger size is passed as -1.
    case FTYPE_SPI:
        (void)spi_reset(dev);
        spi_read(dev, addr, buf, size > spi::kPage ? -1 : (int)size);
        break;
    case FTYPE_F16:
    case FTYPE_F16A:
        f16a_rd_flash_block(dev, addr, buf, size);
        break;
    case FTYPE_MIC:
        (void)mic_read_flash(dev, mic::kRead, addr, buf, size);
        break;
    default:
        break;
    }
    return buf;
}

// Only the direct, boot-controller and SPI families are read here; every other type returns 0,
// which cannot be told apart from a real zero byte.
kiv_u8 kiv_flash_read8(Kiv_Dev *dev, kiv_u32 addr, int ftype)
{
    if (ftype == FTYPE_X)
        return x_read(dev, addr);
    if (parallel_bt(ftype))
        return bt_read(dev, addr);
    if (ftype == FTYPE_SPI)
        return spi_read8(dev, addr);
    return 0;
}

void kiv_flash_block_program(Kiv_Dev *dev, kiv_u32 addr, kiv_u8 *data, kiv_u32 nbytes, int ftype)
{
    // Other kernel code calls this: a null buffer (also with the count 0
    // that means "the string in it") programs nothing.
    if (!data)
        return;
    // The per-byte loops discard each byte's result, so a byte that gives up does not stop the
    // bytes after it.
    switch (ftype) {
    case FTYPE_X:
        for (kiv_u32 i = 0; i < nbytes; ++i)
            (void)xbyte_program(dev, addr + i, data[i]);
        break;
    case FTYPE_BT:
        for (kiv_u32 i = 0; i < nbytes; ++i)
            (void)bt_byte_program(dev, addr + i, data[i]);
        break;
    case FTYPE_BT2:
        for (kiv_u32 i = 0; i < nbytes; ++i)
            (void)bt2_byte_program(dev, addr + i, data[i]);
        break;
    case FTYPE_SPI:
        (void)spi_block_program(dev, addr, nbytes, data, 0);
        break;
    case FTYPE_F16:
        // nbytes is cast to int. The bridge's program loop treats 0 as a zero-terminated string
        // and programs nothing for a negative count.
        f16_wr_flash(dev, addr, data, (int)nbytes);
        break;
    case FTYPE_F16A:
        f16a_wr_flash(dev, addr, data, (int)nbytes);
        break;
    case FTYPE_MIC:
        mic_page_program(dev, addr, data, nbytes);
        break;
    default:
        break;
    }
}

// Only the four byte-wide families are handled; F16, F16A and MIC requests do nothing.
void kiv_flash_byte_program(Kiv_Dev *dev, kiv_u32 addr, kiv_u8 data, int ftype)
{
    switch (ftype) {
    case FTYPE_X:
        (void)xbyte_program(dev, addr, data);
        break;
    case FTYPE_BT:
        (void)bt_byte_program(dev, addr, data);
        break;
    case FTYPE_BT2:
        (void)bt2_byte_program(dev, addr, data);
        break;
    case FTYPE_SPI:
        (void)spi_block_program(dev, addr, 1, &data, 0);
        break;
    default:
        break;
    }
}

// X and BT take a byte address of sector * sec_size, which wraps in 32 bits. SPI, F16 and MIC
// ignore sec_size and use sector << 16; for example, sector 3 gives 0x30000 either way when
// sec_size is 0x10000.
int kiv_sector_erase(Kiv_Dev *dev, kiv_u32 sector, kiv_u32 sec_size, int ftype)
{
    switch (ftype) {
    case FTYPE_X:
        return xsector_erase(dev, sector * sec_size);
    case FTYPE_BT:
        return bt_sector_erase(dev, sector * sec_size);
    case FTYPE_BT2:
        return 0; // no erase through these routines
    case FTYPE_SPI:
        return spi_sector_erase(dev, sector << 16);
    case FTYPE_F16:
    case FTYPE_F16A:
        return (int)f16_sector_erase(dev, sector << 16);
    case FTYPE_MIC:
        return (int)mic_sector_erase(dev, sector << 16);
    default:
        return -1;
    }
}

// MIC falls to default, as do unknown types, so nothing is reset for them.
void kiv_flash_reset(Kiv_Dev *dev, int ftype)
{
    switch (ftype) {
    case FTYPE_X:
        x_reset(dev);
        break;
    case FTYPE_BT:
        bt_reset(dev);
        break;
    case FTYPE_BT2:
        bt2_reset(dev);
        break;
    case FTYPE_SPI:
        (void)spi_reset(dev);
        break;
    case FTYPE_F16:
    case FTYPE_F16A:
        (void)f16_reset(dev);
        break;
    default:
        break;
    }
}

// Verification is spi_block_program with verify_only set; its result is not passed back to the
// caller.
void kiv_flash_verify(Kiv_Dev *dev, kiv_u32 addr, kiv_u8 *data, int nbytes, int ftype)
{
    if (ftype != FTYPE_SPI) {
        if (log_above(dev, 0))
            kiv_printk("Oops! Can't verify type %d FPGA with kiv_flash_verify (flovik internal)\n",
                       ftype);
        return;
    }
    // A negative count would compare far past the caller's data.
    if (nbytes < 0 || !data)
        return;
    (void)spi_block_program(dev, addr, (kiv_u32)nbytes, data, 1);
}

// Bytes per write unit: the 16-bit bridge families program whole words.
kiv_u32 kiv_flash_writesize(int ftype) { return ftype == FTYPE_F16 || ftype == FTYPE_F16A ? 2 : 1; }

// ---- debug output ----------------------------------------------------------------

void kiv_flash_print16(Kiv_Dev *dev, kiv_u32 addr, int ftype)
{
    // Unsupported types such as MIC return before the level check, and the level must be above 1.
    constexpr int kItems = 15;
    kiv_u8 bytes[16];
    switch (ftype) {
    case FTYPE_X:
    case FTYPE_BT:
    case FTYPE_BT2:
    case FTYPE_SPI:
    case FTYPE_F16:
    case FTYPE_F16A:
        break;
    default:
        return;
    }
    if (!log_above(dev, 1))
        return;
    const kiv_u8 *items = bytes;
    // The F16 families read a full 16-byte block through the bridge and print starting from its
    // second byte.
    if (ftype == FTYPE_F16 || ftype == FTYPE_F16A) {
        f16a_rd_flash_block(dev, addr, bytes, 16);
        items = bytes + 1;
    } else {
        for (int i = 0; i < kItems; ++i)
            bytes[i] = ftype == FTYPE_X     ? x_read(dev, addr + i)
                       : ftype == FTYPE_SPI ? spi_read8(dev, addr + i)
                                            : bt_read(dev, addr + i);
    }
    // Each item is a space plus two hex digits: 15 * 3 + 1 = 46 bytes with the terminator.
    char line[kItems * 3 + 1];
    char *p = line;
    for (int i = 0; i < kItems; ++i) {
        *p++ = ' ';
        p = put_hex2(p, items[i], false);
    }
    *p = 0;
    kiv_printk("%08x %s\n", addr, line);
}

void kiv_dump_flash(Kiv_Dev *dev, kiv_u32 addr, kiv_u32 size)
{
    if (!log_above(dev, -1))
        return;
    // Rounds up to whole 16-byte lines: size 20 gives 2 lines, and size 0 gives none, printing
    // only the closing blank line.
    const kiv_u64 lines = ((kiv_u64)size + 15) / 16;
    const int ftype = kiv_flash_get_ftype(dev);
    if (ftype == FTYPE_F16A) {
        f16a_dump_flash(dev, addr, size);
        return;
    }
    // dev may be null here, since log_above lets a null record through. Boards with kPromDumpHalf
    // advance 8 per line while each line still reads 16 bytes.
    const kiv_u32 step = dev && kiv::board_has(dev->devid, kiv::board::kPromDumpHalf) ? 8 : 16;
    // Aligns down to a 16-byte line; for example, 0x1234 becomes 0x1230.
    addr &= ~15u;
    for (kiv_u64 n = 0; n < lines; ++n, addr += step) {
        kiv_u8 b[16];
        kiv_flash_block_read(dev, addr, b, 16, ftype);
        char hex[16 * 3 + 1];
        char text[17];
        char *p = hex;
        for (int i = 0; i < 16; ++i) {
            p = put_hex2(p, b[i], false);
            *p++ = ' ';
            // Printable ASCII from 0x20 to 0x7E is shown as itself, and any other byte as '.'.
            text[i] = b[i] >= 0x20 && b[i] <= 0x7E ? (char)b[i] : '.';
        }
        *p = 0;
        text[16] = 0;
        kiv_printk("%08x: %s %s\n", addr, hex, text);
    }
    kiv_printk("\n");
}

// ---- flags and small utilities ------------------------------------------------------

int kiv_flash_get_debug_fast(void) { return debug_fast; }
int kiv_flash_get_do_fast(void) { return do_fast; }
int kiv_flash_get_force_slow(void) { return force_slow; }
// The only setter that returns the value it stored.
int kiv_flash_set_debug_fast(int val) { return debug_fast = val; }
void kiv_flash_set_do_fast(int val) { do_fast = val; }
void kiv_flash_set_force_slow(int val) { force_slow = val; }

// Reverses byte order; for example, 0x11223344 becomes 0x44332211.
kiv_u32 swap32(kiv_u32 val)
{
    return (val >> 24) | ((val >> 8) & 0xFF00) | ((val << 8) & 0xFF0000) | (val << 24);
}

// Treats both '/' and '\\' as slashes; a null name counts as having none.
int has_slashes(const char *name)
{
    if (!name)
        return 0;
    for (; *name; ++name)
        if (*name == '/' || *name == '\\')
            return 1;
    return 0;
}

void kiv_zero(void *s, kiv_size_t n) { kiv_memset(s, 0, n); }

// Does nothing, and kiv_flash_reset never reaches it for FTYPE_MIC.
void mic_reset(Kiv_Dev *) {}

} // extern "C"
