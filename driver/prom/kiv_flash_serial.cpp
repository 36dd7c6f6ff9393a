// Serial flash: an SPI flash clocked one bit per write of the 16-bit data
// port (FTYPE_SPI), and a Micron N25Q/MT25Q flash behind a bridge that
// shifts whole bytes on 16-bit control words (FTYPE_MIC).
#include "kiv_flash.h"

namespace kiv::flash {

kiv_u8 Spi_wbufa[260];
kiv_u8 *const Spi_wbuf = Spi_wbufa + 3;
kiv_u8 Spi_rbuf[260];
int micron_4byte_addressing;

namespace {

// ---- SPI -------------------------------------------------------------------------

void spi_send_byte(Kiv_Dev *dev, kiv_u8 b)
{
    for (int bit = 7; bit >= 0; --bit)
        spi_xwr(dev, (b >> bit) & 1 ? (int)spi::kOut : 0);
}

void spi_put_addr(kiv_u32 addr)
{
    Spi_wbufa[0] = (kiv_u8)(addr >> 16);
    Spi_wbufa[1] = (kiv_u8)(addr >> 8);
    Spi_wbufa[2] = (kiv_u8)addr;
}

bool spi_signature_ok(int sig) { return sig == 0x11 || sig == 0x13 || sig == 0x14; }

// Page program of count bytes (one page at most) already in Spi_wbuf.
void spi_write(Kiv_Dev *dev, kiv_u32 addr, kiv_u32 count)
{
    spiprim(dev, spi::kWriteEnable, 0, 0, nullptr, nullptr);
    spi_put_addr(addr);
    spiprim(dev, spi::kPageProgram, count + 3, 0, Spi_wbufa, nullptr);
    // Past the limit the image write goes on; the verification shows it.
    for (int reads = 0; reads < spi::kProgramReads; ++reads) {
        spiprim(dev, spi::kReadStatus, 0, 1, nullptr, Spi_rbuf);
        if (!(Spi_rbuf[0] & spi::kBusy))
            break;
    }
}

// Signature: five tries; an answer of 0 (still waking) gets a pause and
// another try, anything else unknown ends it.
bool spi_detect(Kiv_Dev *dev)
{
    int sig = 0;
    for (int tries = 0; tries < 5; ++tries) {
        sig = spi_reset(dev);
        if (spi_signature_ok(sig))
            return true;
        if (sig != 0)
            break;
        kiv_delay(100);
    }
    if (log_above(dev, -1)) {
        kiv_printk("    Error, did not detect SPI flash device, \n");
        kiv_printk("      spi_reset() returned 0x%02x, not 0x11/0x13/0x14\n", sig);
    }
    return false;
}

void spi_erase_range(Kiv_Dev *dev, kiv_u32 addr0, kiv_u32 size)
{
    const kiv_u32 first = (addr0 >> 16) & 0xFF;
    const kiv_u32 last = ((addr0 + size - 1) >> 16) & 0xFF;
    const bool print = log_above(dev, -1);
    if (print)
        kiv_printk("  First sector is %d, last is %d, erasing", (int)first, (int)last);
    for (kiv_u32 s = first; s <= last; ++s) {
        (void)spi_sector_erase(dev, s << 16);
        if (print)
            kiv_printk(".");
    }
}

void spi_write_image(Kiv_Dev *dev, kiv_u32 addr0, kiv_u32 size, const kiv_u8 *spibuf)
{
    kiv_u32 done = 0;
    while (done < size) {
        const kiv_u32 addr = addr0 + done;
        kiv_u32 n = spi::kPage - (addr & (spi::kPage - 1));
        if (n > size - done)
            n = size - done;
        kiv_memcpy(Spi_wbuf, spibuf + done, n);
        spi_write(dev, addr, n);
        done += n;
    }
}

void spi_verify(Kiv_Dev *dev, kiv_u32 addr0, kiv_u32 size, const kiv_u8 *spibuf)
{
    const bool print = log_above(dev, -1);
    if (print) {
        kiv_printk("\n");
        kiv_printk("  Verifying.");
    }
    int errors = 0;
    kiv_u32 base = addr0;
    if (size)
        spi_read(dev, base, Spi_rbuf, (int)spi::kPage);
    for (kiv_u32 i = 0; i < size; ++i) {
        const kiv_u32 addr = addr0 + i;
        if (i && !(addr & (spi::kPage - 1))) {
            base = addr;
            spi_read(dev, base, Spi_rbuf, (int)spi::kPage);
        }
        const kiv_u8 got = Spi_rbuf[addr - base];
        if (got == spibuf[i])
            continue;
        if (errors++ < 11 && print)
            kiv_printk("Error at 0x%x: wrote:%02x, read:%02x\n", addr, spibuf[i], got);
    }
    if (!print)
        return;
    if (errors)
        kiv_printk("    Saw %d errors\n", errors);
    else
        kiv_printk("\nno errors\n");
}

// ---- Micron --------------------------------------------------------------------

// Words to the bridge, keeping the toggle bit of the last one: a byte goes
// out (and one comes in) on a word whose toggle differs.
struct MicWords {
    Kiv_Dev *dev;
    kiv_u32 t = 0;

    void put(kiv_u32 w)
    {
        (void)mic_write(dev, w);
        t = w & mic::kToggle;
    }
    void shift(kiv_u32 w) { put(w | (t ^ mic::kToggle)); }
    void address(kiv_u32 a)
    {
        if (micron_4byte_addressing)
            shift(mic::kActive | ((a >> 24) & 0xFF));
        shift(mic::kActive | ((a >> 16) & 0xFF));
        shift(mic::kActive | ((a >> 8) & 0xFF));
        shift(mic::kActive | (a & 0xFF));
    }
};

bool mic_addressed(kiv_u32 command)
{
    return command == mic::kPageProgram || command == mic::kSectorErase ||
           command == mic::kSubsectorErase;
}

// WRITE ENABLE, then READ STATUS: the latch must show before a write.
bool mic_write_enable(Kiv_Dev *dev)
{
    MicWords w{dev};
    w.put(0x8000);
    w.put(0xA006);
    w.put(0xE000);
    w.put(0xA000);
    w.put(0x8005);
    w.put(0xA000);
    const kiv_u32 status = mic_read(dev) & 0xFF;
    kiv_delay(2);
    w.put(mic::kIdle);
    return (status & mic::kWriteEnabled) != 0;
}

// One write command and its status wait. Both the flash writer and the
// extended-address writer end here, so neither calls the other.
kiv_u32 mic_command(Kiv_Dev *dev, kiv_u32 command, kiv_u32 address, const kiv_u8 *bytes,
                    kiv_u32 nbytes, kiv_u32 time_min, kiv_u32 timeout_loops,
                    kiv_u32 timeout_sleep)
{
    if (!mic_write_enable(dev))
        return mic::kFailed; // the command was not sent
    MicWords w{dev};
    w.put(mic::kActive);
    w.put(mic::kActive | mic::kToggle | (command & 0xFF));
    if (mic_addressed(command))
        w.address(address);
    const kiv_u32 data = command == mic::kPageProgram ? mic::kData : 0;
    for (kiv_u32 i = 0; i < nbytes; ++i)
        w.shift(mic::kActive | data | bytes[i]);
    w.put(mic::kActive | mic::kEnd | w.t);
    kiv_delay(time_min);
    w.put(mic::kActive | w.t);
    w.shift(mic::kActive | mic::kReadStatus);
    bool done = false;
    for (kiv_u32 polls = 0; polls < timeout_loops; ++polls) {
        if (polls)
            kiv_delay(timeout_sleep);
        w.shift(mic::kActive);
        if (!(mic_read(dev) & mic::kBusy)) {
            done = true;
            break;
        }
    }
    w.put(mic::kIdle);
    return done ? 0 : mic::kFailed;
}

// A protected sector is refused without the part ever going busy, so the
// status wait cannot tell; the flag status register keeps the refusal.
// Its error bits are cleared so that they speak of one operation only. A
// part without the register answers nothing and keeps the wait's verdict.
bool mic_erase_refused(Kiv_Dev *dev)
{
    kiv_u8 flags = 0;
    (void)mic_read_flash(dev, mic::kReadFlagStatus, 0, &flags, 1);
    if (flags == mic::kNoAnswer || !(flags & mic::kFlagErrors))
        return false;
    MicWords w{dev};
    w.put(mic::kActive);
    w.put(mic::kActive | mic::kToggle | mic::kClearFlagStatus);
    w.put(mic::kIdle);
    return (flags & mic::kFlagEraseError) != 0;
}

} // namespace

// ---- SPI -------------------------------------------------------------------------

void spi_xwr(Kiv_Dev *dev, int val)
{
    kiv_set(dev, KIV_FLASHROM_DATA16, (kiv_u32)val | spi::kClock);
    (void)kiv_get(dev, KIV_FLASHROM_ADDR);
}

void spiprim(Kiv_Dev *dev, int opcode, kiv_u32 wbytes, kiv_u32 rbytes, const kiv_u8 *wbuf,
             kiv_u8 *rbuf)
{
    spi_send_byte(dev, (kiv_u8)opcode);
    for (kiv_u32 i = 0; i < wbytes; ++i)
        spi_send_byte(dev, wbuf[i]);
    for (kiv_u32 i = 0; i < rbytes; ++i) {
        kiv_u32 b = 0;
        for (int bit = 7; bit >= 0; --bit) {
            b = b << 1 | ((kiv_get(dev, KIV_FLASHROM_DATA16) & spi::kIn) ? 1 : 0);
            if (bit || i + 1 < rbytes)
                spi_xwr(dev, 0);
        }
        rbuf[i] = (kiv_u8)b;
    }
    spi_xwr(dev, (int)spi::kEnd);
}

int spi_reset(Kiv_Dev *dev)
{
    static constexpr kiv_u8 kDummy[3] = {'5', '5', '5'};
    kiv_u8 sig = 0;
    spiprim(dev, spi::kSignature, 3, 1, kDummy, &sig);
    return sig;
}

void spi_read(Kiv_Dev *dev, kiv_u32 addr, kiv_u8 *rbuf, int rcnt)
{
    if (rcnt < 1 || rcnt > (int)spi::kPage) {
        if (log_above(dev, 0))
            kiv_printk("Error, bad spi_read() rcnt of %d\n", rcnt);
        return;
    }
    spi_put_addr(addr);
    Spi_wbufa[3] = 0;
    spiprim(dev, spi::kFastRead, 4, (kiv_u32)rcnt, Spi_wbufa, rbuf);
}

int spi_sector_erase(Kiv_Dev *dev, kiv_u32 addr)
{
    spiprim(dev, spi::kWriteEnable, 0, 0, nullptr, nullptr);
    spi_put_addr(addr);
    spiprim(dev, spi::kSectorErase, 3, 0, Spi_wbufa, nullptr);
    spiprim(dev, spi::kReadStatus, 0, 1, nullptr, Spi_rbuf);
    for (int reads = 0; Spi_rbuf[0] & spi::kBusy;) {
        spiprim(dev, spi::kReadStatus, 0, 1, nullptr, Spi_rbuf);
        if (++reads > spi::kEraseReads) {
            if (log_above(dev, 0))
                kiv_printk("erase spun for too long, bailing out\n");
            return -1;
        }
    }
    return 0;
}

int spi_block_program(Kiv_Dev *dev, kiv_u32 addr0, kiv_u32 size, const kiv_u8 *spibuf,
                      int verify_only)
{
    // Nothing to write or compare against: the sectors are not erased either.
    if (!spibuf)
        return -1;
    if (!spi_detect(dev))
        return -1;
    if (!verify_only) {
        if (size)
            spi_erase_range(dev, addr0, size);
        if (log_above(dev, -1)) {
            kiv_printk("\n");
            kiv_printk("  Writing 0x%x bytes to spiflash at 0x%x.", size, addr0);
        }
        spi_write_image(dev, addr0, size, spibuf);
    }
    spi_verify(dev, addr0, size, spibuf);
    return 0;
}

// ---- Micron --------------------------------------------------------------------

kiv_u32 mic_write(Kiv_Dev *dev, kiv_u32 val)
{
    kiv_set(dev, KIV_FLASHROM_DATA, val & 0xFFFF);
    (void)kiv_get(dev, KIV_FLASHROM_DATA);
    return 0;
}

kiv_u32 mic_read(Kiv_Dev *dev)
{
    (void)kiv_get(dev, KIV_FLASHROM_DATA);
    return kiv_get(dev, KIV_FLASHROM_DATA);
}

kiv_u32 mic_write_ext_addr_register(Kiv_Dev *dev, kiv_u8 config_val)
{
    return mic_command(dev, mic::kWriteExtAddr, 0, &config_val, 1, 2, 5, 1);
}

kiv_u32 mic_write_flash(Kiv_Dev *dev, kiv_u32 command, kiv_u32 address, const kiv_u8 *bytes,
                        kiv_u32 nbytes, kiv_u32 time_min, kiv_u32 timeout_loops,
                        kiv_u32 timeout_sleep)
{
    if (nbytes && !bytes)
        return mic::kFailed;
    // In 3-byte mode bit 24 lives in the extended address register; a
    // write that could not set it would land in the wrong half.
    if (!micron_4byte_addressing && mic_addressed(command) &&
        mic_write_ext_addr_register(dev, (kiv_u8)((address >> 24) & 1)) != 0)
        return mic::kFailed;
    return mic_command(dev, command, address, bytes, nbytes, time_min, timeout_loops,
                       timeout_sleep);
}

kiv_u32 mic_read_flash(Kiv_Dev *dev, kiv_u32 command, kiv_u32 address, kiv_u8 *bytes,
                       kiv_u32 nbytes)
{
    const bool read = command == mic::kRead;
    if (read && !micron_4byte_addressing &&
        !kiv::board_has(dev->devid, kiv::board::kPromMicronPlain))
        (void)mic_write_ext_addr_register(dev, (kiv_u8)((address >> 24) & 1));
    MicWords w{dev};
    w.put(mic::kActive);
    w.put(mic::kActive | mic::kToggle | (command & 0xFF));
    if (read)
        w.address(address);
    const kiv_u32 word = mic::kActive | (read ? mic::kData : 0);
    for (kiv_u32 i = 0; i < nbytes; ++i) {
        w.shift(word);
        bytes[i] = (kiv_u8)(mic_read(dev) & 0xFF);
    }
    w.put(mic::kIdle);
    return 1;
}

void mic_page_program(Kiv_Dev *dev, kiv_u32 addr, const kiv_u8 *data, kiv_u32 nbytes)
{
    if (!data)
        return;
    kiv_u32 done = 0;
    while (done < nbytes) {
        const kiv_u32 a = addr + done;
        kiv_u32 n = mic::kPage - (a & (mic::kPage - 1));
        if (n > nbytes - done)
            n = nbytes - done;
        if (mic_write_flash(dev, mic::kPageProgram, a, data + done, n, 1, 6, 1) != 0) {
            if (log_above(dev, -1))
                kiv_printk("mic_page_program: failed at 0x%x, 0x%x bytes not written\n", a,
                           nbytes - done);
            return;
        }
        done += n;
    }
}

kiv_u32 mic_sector_erase(Kiv_Dev *dev, kiv_u32 addr)
{
    const kiv_u32 r = mic_write_flash(dev, mic::kSectorErase, addr, nullptr, 0, 700, 50, 50);
    if (r != 0)
        return r;
    return mic_erase_refused(dev) ? mic::kFailed : 0;
}

kiv_u32 mic_exit_4_byte_mode(Kiv_Dev *dev)
{
    const kiv_u32 r = mic_write_flash(dev, mic::kExit4Byte, 0, nullptr, 0, 1, 5, 1);
    micron_4byte_addressing = 0;
    return r;
}

kiv_u32 mic_enter_4_byte_mode(Kiv_Dev *dev)
{
    // Four address bytes to a flash still in 3-byte mode would shift every
    // address into the data: the mode follows only a command that took.
    const kiv_u32 r = mic_write_flash(dev, mic::kEnter4Byte, 0, nullptr, 0, 1, 5, 1);
    if (r == 0)
        micron_4byte_addressing = 1;
    return r;
}

} // namespace kiv::flash
