// Parallel flash: driven directly through the address and data registers
// (FTYPE_X), or behind the boot controller, which takes command words in
// the data register (FTYPE_BT, and FTYPE_BT2 with the 0xAAA/0x555 unlock).
#include "kiv_flash.h"

namespace kiv::flash {

int maxloops;

namespace {

// A byte program that read back after `polls` reads.
void note_polls(kiv_u32 addr, int polls, Kiv_Dev *dev)
{
    if (polls <= maxloops)
        return;
    maxloops = polls;
    if (polls > 10 && log_above(dev, 0))
        kiv_printk("maxloops %x %d\n", addr, polls);
}

// One bus cycle of the direct interface: data, then the strobed address.
void x_cycle(Kiv_Dev *dev, kiv_u8 v, kiv_u32 addr_word)
{
    kiv_set(dev, KIV_FLASHROM_DATA, v);
    (void)kiv_get(dev, KIV_FLASHROM_ADDR);
    kiv_set(dev, KIV_FLASHROM_ADDR, addr_word);
    (void)kiv_get(dev, KIV_FLASHROM_ADDR);
}

void bt_word(Kiv_Dev *dev, kiv_u32 w) { kiv_set(dev, KIV_FLASHROM_DATA, w); }

// The three address bytes, each after an idle word.
void bt_address(Kiv_Dev *dev, kiv_u32 addr)
{
    bt_word(dev, bt::kIdle);
    bt_word(dev, bt::kAddr0 | (addr & 0xFF));
    bt_word(dev, bt::kIdle);
    bt_word(dev, bt::kAddr1 | ((addr >> 8) & 0xFF));
    bt_word(dev, bt::kIdle);
    bt_word(dev, bt::kAddr2 | ((addr >> 16) & 0xFF));
}

kiv_u8 bt_data(Kiv_Dev *dev) { return (kiv_u8)(kiv_get(dev, KIV_FLASHROM_DATA) & 0xFF); }

// Unlock, program command and the byte, then the read command the polls
// look through.
void bt_program_sequence(Kiv_Dev *dev, kiv_u32 unlock1, kiv_u32 unlock2, kiv_u32 addr, kiv_u8 v)
{
    bt_write(dev, unlock1, 0xAA);
    bt_write(dev, unlock2, 0x55);
    bt_write(dev, unlock1, 0xA0);
    bt_write(dev, addr, v);
    bt_word(dev, bt::kRead);
}

// The six-cycle sector erase through either interface, then the polls of
// bit 7: paced by a delay once the first spin polls have passed.
template <void (*Write)(Kiv_Dev *, kiv_u32, kiv_u8), kiv_u8 (*Read)(Kiv_Dev *, kiv_u32)>
int sector_erase(Kiv_Dev *dev, kiv_u32 addr, int max_polls, int spin, kiv_u32 delay_us)
{
    Write(dev, 0x5555, 0xAA);
    Write(dev, 0x2AAA, 0x55);
    Write(dev, 0x5555, 0x80);
    Write(dev, 0x5555, 0xAA);
    Write(dev, 0x2AAA, 0x55);
    Write(dev, addr, 0x30);
    for (int polls = 0; polls < max_polls; ++polls) {
        if (polls > spin)
            kiv_delay(delay_us);
        if (Read(dev, addr) & 0x80)
            return 0;
    }
    return -1;
}

} // namespace

// ---- direct access -----------------------------------------------------------

void x_write(Kiv_Dev *dev, kiv_u32 addr, kiv_u8 v)
{
    (void)kiv_get(dev, KIV_FLASHROM_ADDR);
    kiv_set(dev, KIV_FLASHROM_DATA, v);
    (void)kiv_get(dev, KIV_FLASHROM_ADDR);
    // Bits 23 and 24 are commands: an address never reaches them.
    kiv_set(dev, KIV_FLASHROM_ADDR, (addr & xaddr::kAddrMask) | xaddr::kRead | xaddr::kStrobe);
}

kiv_u8 x_read(Kiv_Dev *dev, kiv_u32 addr)
{
    (void)kiv_get(dev, KIV_FLASHROM_ADDR);
    kiv_set(dev, KIV_FLASHROM_ADDR, (addr & xaddr::kAddrMask) | xaddr::kRead);
    (void)kiv_get(dev, KIV_FLASHROM_ADDR);
    return (kiv_u8)(kiv_get(dev, KIV_FLASHROM_DATA) & 0xFF);
}

void x_reset(Kiv_Dev *dev)
{
    x_write(dev, 0x5555, 0xAA);
    x_write(dev, 0x2AAA, 0x55);
    x_write(dev, 0x5555, 0xF0);
}

int xbyte_program(Kiv_Dev *dev, kiv_u32 addr, kiv_u8 v)
{
    x_cycle(dev, 0xAA, xaddr::kStrobe | 0x5555);
    x_cycle(dev, 0x55, xaddr::kStrobe | 0x2AAA);
    x_cycle(dev, 0xA0, xaddr::kStrobe | 0x5555);
    x_cycle(dev, v, (addr & xaddr::kAddrMask) | xaddr::kRead | xaddr::kStrobe);
    int count = 0;
    for (int polls = 1; polls <= kXProgramPolls; ++polls) {
        const kiv_u8 got = x_read(dev, addr);
        ++count;
        if (got == v) {
            note_polls(addr, count, dev);
            return 0;
        }
        if (count > 100) {
            count = 0;
            if (log_above(dev, 0))
                kiv_printk("xbyte_program: failed on %x data %x val %x\n", addr, v, got);
        }
    }
    return 1; // gives up: the byte stays as the flash has it
}

int xsector_erase(Kiv_Dev *dev, kiv_u32 addr)
{
    return sector_erase<x_write, x_read>(dev, addr, kXErasePolls, kXEraseSpin, kXEraseDelay);
}

// ---- boot controller ---------------------------------------------------------

void bt_write(Kiv_Dev *dev, kiv_u32 addr, kiv_u8 v)
{
    bt_address(dev, addr);
    bt_word(dev, bt::kIdle);
    bt_word(dev, bt::kWrite | v);
    bt_word(dev, bt::kIdle);
}

kiv_u8 bt_read(Kiv_Dev *dev, kiv_u32 addr)
{
    bt_address(dev, addr);
    bt_word(dev, bt::kRead);
    const kiv_u8 v = bt_data(dev);
    bt_word(dev, bt::kIdle);
    return v;
}

void bt_reset(Kiv_Dev *dev)
{
    bt_write(dev, 0x555, 0xAA);
    bt_write(dev, 0x2AA, 0x55);
    bt_write(dev, 0x555, 0xF0);
}

void bt2_reset(Kiv_Dev *dev) { bt_write(dev, 0, 0xF0); }

namespace {

// One attempt's polls of a boot-controller program: true when the byte
// reads back before the attempt's last poll; got and polls tell where it ended.
bool bt_attempt(Kiv_Dev *dev, kiv_u8 v, kiv_u8 &got, int &polls)
{
    polls = 0;
    do {
        got = bt_data(dev);
        if (++polls >= kBtAttemptPolls)
            return false;
    } while (got != v);
    return true;
}

} // namespace

// Both boot-controller programs poll 1,001 reads per attempt and program
// again after a failed one; a match on an attempt's last poll still takes
// that repeat and then ends.
int bt_byte_program(Kiv_Dev *dev, kiv_u32 addr, kiv_u8 v)
{
    bt_program_sequence(dev, 0x5555, 0x2AAA, addr, v);
    (void)bt_data(dev);
    kiv_u8 got;
    int polls;
    for (int repeats = 0; !bt_attempt(dev, v, got, polls); ++repeats) {
        if (log_above(dev, 0))
            kiv_printk("bt_byte_program: failed on %x data %x val %x\n", addr, v, got);
        if (repeats == kBtRepeats && got != v)
            return 1; // gives up: the byte stays as the flash has it
        bt_reset(dev);
        bt_program_sequence(dev, 0x555, 0x2AA, addr, v);
        if (got == v)
            break;
    }
    note_polls(addr, polls, dev);
    return 0;
}

int bt2_byte_program(Kiv_Dev *dev, kiv_u32 addr, kiv_u8 v)
{
    bt_program_sequence(dev, 0xAAA, 0x555, addr, v);
    (void)bt_data(dev);
    kiv_u8 got;
    int polls;
    for (int repeats = 0; !bt_attempt(dev, v, got, polls);) {
        bt2_reset(dev);
        bt_program_sequence(dev, 0xAAA, 0x555, addr, v);
        if (got == v)
            break;
        if (++repeats == kBtRepeats) {
            if (log_above(dev, -1))
                kiv_printk("bt2_byte_program: failed on %x data %x val %x\n", addr, v, got);
            return 1;
        }
    }
    note_polls(addr, polls, dev);
    return 0;
}

int bt_sector_erase(Kiv_Dev *dev, kiv_u32 addr)
{
    return sector_erase<bt_write, bt_read>(dev, addr, kBtErasePolls, kBtEraseSpin, 1);
}

} // namespace kiv::flash
