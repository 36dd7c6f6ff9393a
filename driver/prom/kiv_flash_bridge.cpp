// 16-bit NOR flash (AMD S29GL) behind the command bridge, FTYPE_F16 and
// FTYPE_F16A: every flash cycle, address load and status read is a command
// word in the data register (code in bits 16-23, value in bits 0-15),
// followed by the same word with the strobe code.
#include "kiv_flash.h"

namespace kiv::flash {

namespace {

// The code is shifted to bits 16-23 and cut to 8 bits, and the value keeps its low 16 bits; for
// example, word(6, 0x29) is 0x060029.
constexpr kiv_u32 word(kiv_u32 code, kiv_u32 val) { return (code << 16 & 0xFF0000) | (val & 0xFFFF); }

// The F16 idle word reuses the kStatusA code, so it is 0x0F0000.
constexpr kiv_u32 kIdle = word(f16::kStatusA, 0); // F16 idle word
constexpr kiv_u32 kIdleA = word(f16::kIdleA, 0);

void put(Kiv_Dev *dev, kiv_u32 w) { kiv_set(dev, KIV_FLASHROM_DATA, w); }

// OR-ing word(kStrobe, 0) forces the whole code field to 0xFF, so for cmd 6 and val 0x29 the
// writes are 0x060029 and then 0xFF0029.
void strobe(Kiv_Dev *dev, kiv_u32 cmd, kiv_u32 val)
{
    put(dev, word(cmd, val));
    put(dev, word(cmd, val) | word(f16::kStrobe, 0));
}

void timeout_message(kiv_u32 status, kiv_u32 val, kiv_u32 count)
{
    kiv_printk("Timeout: ID_REG = %4.4X; CMD = %X; DATA = %4.4X; count = %d\n",
               status & 0xFFFF, f16::kCycle, val & 0xFFFF, (int)count);
}

using Writer = kiv_u32 (*)(Kiv_Dev *, kiv_u32, kiv_u32, kiv_u32);

// The two variants' write-buffer programs differ in their writer, the
// order of the address loads, the confirm and its limit.
struct Variant {
    // f16_wr_cmd or f16a_wr_cmd. Both report a timeout as a value above limit.
    Writer wr;
    bool high_first;    // set-up loads the high word first
    bool confirm_high;  // the confirm loads the high word again
    // Wait limit passed to the confirm cycle and compared against its result.
    kiv_u32 limit;
};

// addr counts 16-bit words; count is in bytes.
void program(Kiv_Dev *dev, const Variant &v, kiv_u32 addr, const kiv_u8 *buffer, int count)
{
    if (!buffer)
        return;
    // A count of 0 means the zero-terminated string in buffer, measured here.
    if (count == 0)
        for (const kiv_u8 *p = buffer; *p; ++p)
            ++count;
    while (count > 0) {
        // Words left before the next 256-word page, capped at ceil(count/2). For example, addr
        // 0x1F0 with count 100 gives min(16, 50) = 16 words, and the next pass starts at 0x200
        // with 68 bytes.
        kiv_u32 words = f16::kPageWords - (addr & (f16::kPageWords - 1));
        if (words > ((kiv_u32)count + 1) / 2)
            words = ((kiv_u32)count + 1) / 2;
        const kiv_u32 low = addr & 0xFFFF;
        const kiv_u32 high = addr >> 16;
        // Load the address, unlock with 0xAA at 0x555 and 0x55 at 0x2AA, then send 0x25 (write to
        // buffer) and the word count minus one.
        if (v.high_first)
            (void)v.wr(dev, f16::kAddrHigh, high, 0);
        (void)v.wr(dev, f16::kAddrLow, low, 0);
        if (!v.high_first)
            (void)v.wr(dev, f16::kAddrHigh, high, 0);
        (void)v.wr(dev, f16::kCycle555, 0xAA, 0);
        (void)v.wr(dev, f16::kCycle2AA, 0x55, 0);
        (void)v.wr(dev, f16::kCycle, 0x25, 0);
        (void)v.wr(dev, f16::kCycle, words - 1, 0);
        for (kiv_u32 i = 0; i < words; ++i, buffer += 2, count -= 2, ++addr) {
            // An odd count's last word keeps its high byte erased: 1 bits
            // program nothing, and nothing past the data is read.
            const kiv_u32 hi = count > 1 ? buffer[1] : 0xFF;
            (void)v.wr(dev, f16::kBufferWord, buffer[0] | hi << 8, 0);
        }
        (void)v.wr(dev, f16::kAddrLow, low, 0);
        if (v.confirm_high)
            (void)v.wr(dev, f16::kAddrHigh, high, 0);
        // The 0x29 confirm reloads the chunk's start address saved in low and high, because addr
        // has already moved past the data words.
        const kiv_u32 r = v.wr(dev, f16::kCycle, 0x29, v.limit);
        // f16_wr_cmd returns 0 or limit + 1, and f16a_wr_cmd returns the number of busy polls,
        // which exceeds limit only on timeout; the first failed chunk ends the whole program.
        if (r > v.limit) {
            if (log_above(dev, -1))
                kiv_printk("TIMEOUT: Programming failure at address %8.8X; code = %d\n", addr,
                           (int)r);
            return;
        }
    }
}

} // namespace

// cmd is placed in the code field with value 0; the data register is read and then returned to
// idle, and only the low 16 bits are returned.
kiv_u32 f16_rd_cmd(Kiv_Dev *dev, kiv_u32 cmd)
{
    put(dev, cmd << 16);
    const kiv_u32 v = kiv_get(dev, KIV_FLASHROM_DATA);
    put(dev, kIdle);
    return v & 0xFFFF;
}

// Only a kCycle command waits: any other command idles and returns 0, as does a zero wait_limit.
kiv_u32 f16_wr_cmd(Kiv_Dev *dev, kiv_u32 cmd, kiv_u32 val, kiv_u32 wait_limit)
{
    strobe(dev, cmd, val);
    if (cmd != f16::kCycle) {
        put(dev, kIdle);
        return 0;
    }
    const kiv_u32 status_word = word(f16::kStatus, val);
    put(dev, status_word);
    if (!wait_limit) {
        put(dev, kIdle);
        return 0;
    }
    // Spin through the first limit + 1 polls, then pause after each busy one.
    const kiv_u64 spin = (kiv_u64)wait_limit + 1;
    kiv_u32 status = 0;
    // With limit 200 that is 201 back-to-back polls and then up to 201 more, each followed by
    // kiv_delay(1); on success it returns 0, on timeout limit + 1, logged above level 0.
    for (kiv_u64 polls = 0; polls < 2 * spin; ++polls) {
        put(dev, status_word);
        status = kiv_get(dev, KIV_FLASHROM_DATA);
        if (status & f16::kReady) {
            put(dev, kIdle);
            return 0;
        }
        if (polls >= spin)
            kiv_delay(1);
    }
    put(dev, kIdle);
    if (log_above(dev, 0))
        timeout_message(status, val, wait_limit + 1);
    return wait_limit + 1;
}

// Returns the number of busy polls, each followed by kiv_delay(1); with limit 600 it gives up
// after 601 and returns 601, logged above level -1.
kiv_u32 f16a_wr_cmd(Kiv_Dev *dev, kiv_u32 cmd, kiv_u32 val, kiv_u32 wait_limit)
{
    strobe(dev, cmd, val);
    if (cmd != f16::kCycle) {
        put(dev, kIdleA);
        return 0;
    }
    const kiv_u32 status_word = word(f16::kStatusA, val);
    put(dev, status_word);
    if (!wait_limit) {
        put(dev, kIdleA);
        return 0;
    }
    kiv_u32 count = 0;
    for (;;) {
        put(dev, status_word);
        const kiv_u32 status = kiv_get(dev, KIV_FLASHROM_DATA);
        if (!(status & f16::kBusyA)) {
            put(dev, kIdleA);
            return count;
        }
        kiv_delay(1);
        if (++count > wait_limit) {
            put(dev, kIdleA);
            if (log_above(dev, -1))
                timeout_message(status, val, count);
            return count;
        }
    }
}

// Only the F16A writer is used. Each word fills the low byte and then the high byte, so an odd
// byte_count drops the last high byte.
void f16a_rd_flash_block(Kiv_Dev *dev, kiv_u32 addr, kiv_u8 *buffer, kiv_u32 byte_count)
{
    (void)f16a_wr_cmd(dev, f16::kAddrHigh, addr >> 16, 0);
    for (kiv_u32 stored = 0; stored < byte_count;) {
        (void)f16a_wr_cmd(dev, f16::kAddrLow, addr & 0xFFFF, 0);
        ++addr;
        (void)f16a_wr_cmd(dev, f16::kReadWord, 0, 0);
        const kiv_u32 v = kiv_get(dev, KIV_FLASHROM_DATA);
        buffer[stored++] = (kiv_u8)v;
        if (stored < byte_count)
            buffer[stored++] = (kiv_u8)(v >> 8);
        // When the low half wraps, the high half is reloaded; for example, addr 0x1FFFF becomes
        // 0x20000 and loads high 2.
        if (!(addr & 0xFFFF))
            (void)f16a_wr_cmd(dev, f16::kAddrHigh, addr >> 16, 0);
    }
}

// Loads the address low half first, sends the unlock and erase set-up cycles, then 0x30 at the
// sector and waits up to kEraseLimit on the F16 ready bit; returns 0 or 1201.
kiv_u32 f16_sector_erase(Kiv_Dev *dev, kiv_u32 sector_addr)
{
    (void)f16_wr_cmd(dev, f16::kAddrLow, sector_addr & 0xFFFF, 0);
    (void)f16_wr_cmd(dev, f16::kAddrHigh, sector_addr >> 16, 0);
    (void)f16_wr_cmd(dev, f16::kCycle555, 0xAA, 0);
    (void)f16_wr_cmd(dev, f16::kCycle2AA, 0x55, 0);
    (void)f16_wr_cmd(dev, f16::kCycle555, 0x80, 0);
    (void)f16_wr_cmd(dev, f16::kCycle555, 0xAA, 0);
    (void)f16_wr_cmd(dev, f16::kCycle2AA, 0x55, 0);
    return f16_wr_cmd(dev, f16::kCycle, 0x30, f16::kEraseLimit);
}

// Pulses the reset bit with a 100 delay on each edge; it always returns 0.
int f16_reset(Kiv_Dev *dev)
{
    (void)f16_wr_cmd(dev, f16::kControl, f16::kReset, 0);
    kiv_delay(100);
    (void)f16_wr_cmd(dev, f16::kControl, 0, 0);
    kiv_delay(100);
    return 0;
}

void f16_wr_flash(Kiv_Dev *dev, kiv_u32 addr, const kiv_u8 *buffer, int nbytes)
{
    // Loads the low half first, and the confirm reloads the high half.
    static constexpr Variant kF16 = {f16_wr_cmd, false, true, f16::kProgramLimit};
    program(dev, kF16, addr, buffer, nbytes);
}

void f16a_wr_flash(Kiv_Dev *dev, kiv_u32 addr, const kiv_u8 *buffer, int length)
{
    // Loads the high half first, and the confirm reloads only the low half.
    static constexpr Variant kF16A = {f16a_wr_cmd, true, false, f16::kProgramLimitA};
    program(dev, kF16A, addr, buffer, length);
}

void f16a_dump_flash(Kiv_Dev *dev, kiv_u32 waddr, kiv_u32 size)
{
    if (!log_above(dev, -1))
        return;
    // On kPromDumpPulse boards the reset is pulsed while the low three control bits read back are
    // kept.
    if (kiv::board_has(dev->devid, kiv::board::kPromDumpPulse)) {
        const kiv_u32 c = f16_rd_cmd(dev, f16::kControlRead) & 7;
        (void)f16a_wr_cmd(dev, f16::kControl, c | f16::kReset, 0);
        kiv_delay(100);
        (void)f16a_wr_cmd(dev, f16::kControl, c, 0);
        kiv_delay(100);
    }
    (void)f16a_wr_cmd(dev, f16::kAddrLow, waddr & 0xFF00, 0);
    (void)f16a_wr_cmd(dev, f16::kAddrHigh, waddr >> 16, 0);
    // A size with the top bit set counts as nothing to dump.
    if ((int)size > 0) {
        // One page per started 1024 of size: 1024 gives 1 page and 1025 gives 2.
        const kiv_u32 pages = ((size - 1) >> 10) + 1;
        // Starts at the 256-word page holding waddr.
        kiv_u32 page = waddr & ~0xFFu;
        for (kiv_u32 p = 0; p < pages; ++p, page += f16::kPageWords) {
            kiv_u8 bytes[2 * f16::kPageWords];
            f16a_rd_flash_block(dev, page, bytes, sizeof bytes);
            // 32 lines of 16 bytes cover the 512 bytes of one page; each line advances 8 words,
            // hence page + 8 * line.
            for (kiv_u32 line = 0; line < 32; ++line) {
                const kiv_u8 *b = bytes + 16 * line;
                char hex[16 * 3 + 4 + 1];
                char text[17];
                char *h = hex;
                for (int i = 0; i < 16; ++i) {
                    h = put_hex2(h, b[i], true);
                    *h++ = ' ';
                    if (i % 4 == 3)
                        *h++ = ' ';
                    text[i] = b[i] >= 0x20 && b[i] <= 0x76 ? (char)b[i] : '.';
                }
                *h = 0;
                text[16] = 0;
                // The hex field is 16 * 3 + 4 group spaces + 1 = 53 bytes; text shows bytes from
                // 0x20 to 0x76 as themselves, and each line starts with its own newline.
                kiv_printk("\n%8.8X=%s%s", page + 8 * line, hex, text);
            }
        }
    }
    kiv_printk("\n");
}

} // namespace kiv::flash
