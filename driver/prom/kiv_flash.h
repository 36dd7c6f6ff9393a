// driver/prom: the configuration PROM (flash access families, PROM detection
// and information blocks) and the FPGA loads.
//
// The flash access families behind the two PROM registers of the first
// window: direct parallel access, the boot controller (two unlock schemes),
// SPI clocked bit by bit, Micron serial flash behind a byte bridge, and the
// 16-bit command bridge in two variants. kiv_flash.cpp dispatches the
// exported routines (kiv_prom.h) to these; the PROM detection uses some of
// them directly.
//
// Module-wide state, no lock: one PROM operation at a time in the whole
// module is the caller's contract (kiv_prom.h).
#ifndef KIV_FLASH_H
#define KIV_FLASH_H

#include "base/kiv_internal.h"
#include "regs/kiv_regs.h"
#include "regs/kiv_set.h"
#include "kiv_prom.h"

namespace kiv::flash {

#pragma GCC visibility push(hidden)

// ---- PROM interface registers (regs/kiv_regs.h) ----
// Address: flash address in bits 0-22, bit 23 a read access (and the data
// cycle of a write), bit 24 the write strobe. Data: the byte of a direct
// access, a boot-controller command word, the Micron and 16-bit bridge
// words; its low half is the SPI bit port.
using reg::KIV_FLASHROM_ADDR;
using reg::KIV_FLASHROM_DATA;
using reg::KIV_FLASHROM_DATA16;

namespace xaddr {
constexpr kiv_u32 kAddrMask = 0x007FFFFF;
constexpr kiv_u32 kRead = 0x00800000;
constexpr kiv_u32 kStrobe = reg::flashrom_addr::kWriteStrobe;
} // namespace xaddr

// Boot-controller command words (bits 8-15 command, 0-7 operand).
namespace bt {
constexpr kiv_u32 kIdle = 0x0000;
constexpr kiv_u32 kAddr0 = 0x0200;  // address bits 0-7
constexpr kiv_u32 kAddr1 = 0x0A00;  // bits 8-15
constexpr kiv_u32 kAddr2 = 0x1200;  // bits 16-23
constexpr kiv_u32 kWrite = 0x1A00;  // write the operand at the loaded address
constexpr kiv_u32 kRead = 0x9900;   // read the flash byte into bits 0-7
constexpr kiv_u32 kStatus = 0x8100; // the controller's status byte
constexpr kiv_u32 kPresent = 0x0800; // reads back bit 11 only with a controller
} // namespace bt

// Messages of the PROM routines follow the numeric debug level: a message
// "above n" prints when the level is above n, or when there is no record.
inline bool log_above(const Kiv_Dev *dev, int n)
{
    return !dev || load_relaxed(dev->m_DebugLevel) > n;
}

// ---- module-wide state ----
extern int maxloops;                // most polls a byte program has needed
extern int micron_4byte_addressing; // the Micron flash is in 4-byte mode
extern int needswap;                // big-endian host: stored sizes are swapped
extern kiv_u32 micron_flash_size;   // bits, from the JEDEC capacity; 0 unknown
extern const char *micron_jedec_flash_type;
extern char micron_chip_specific_info[256];

// A field of size bytes into buf (size + 1, zero-terminated): its first
// printable character, or null when it holds none.
const char *kiv_flash_string_read(Kiv_Dev *dev, kiv_u32 addr, char *buf, kiv_u32 size, int ftype);

// ---- direct access, FTYPE_X ----
void x_write(Kiv_Dev *dev, kiv_u32 addr, kiv_u8 v);
kiv_u8 x_read(Kiv_Dev *dev, kiv_u32 addr);
void x_reset(Kiv_Dev *dev);
// 0 read back, 1 given up (the block programs go on with the next byte).
int xbyte_program(Kiv_Dev *dev, kiv_u32 addr, kiv_u8 v);
int xsector_erase(Kiv_Dev *dev, kiv_u32 addr);

// ---- boot controller, FTYPE_BT and FTYPE_BT2 ----
void bt_write(Kiv_Dev *dev, kiv_u32 addr, kiv_u8 v);
kiv_u8 bt_read(Kiv_Dev *dev, kiv_u32 addr);
void bt_reset(Kiv_Dev *dev);
void bt2_reset(Kiv_Dev *dev);
int bt_byte_program(Kiv_Dev *dev, kiv_u32 addr, kiv_u8 v);
int bt2_byte_program(Kiv_Dev *dev, kiv_u32 addr, kiv_u8 v);
int bt_sector_erase(Kiv_Dev *dev, kiv_u32 addr);

// Poll limits of the parallel families. The direct family's are free; the
// boot controller's erase wait is fixed by the hardware's documented use.
constexpr int kXProgramPolls = 10000;  // far past the slowest byte program
constexpr int kXEraseSpin = 32768;     // polls before each poll waits
constexpr int kXErasePolls = 32768 + 200000; // with 50 us pauses: over 10 s
constexpr kiv_u32 kXEraseDelay = 50;
constexpr int kBtAttemptPolls = 1001;
constexpr int kBtRepeats = 6;
constexpr int kBtEraseSpin = 32768;   // "lots"
constexpr int kBtErasePolls = 65535;  // "too_many"

// ---- SPI, FTYPE_SPI ----
namespace spi {
constexpr kiv_u32 kClock = 0x8000; // every write is one clock
constexpr kiv_u32 kEnd = 0x2000;   // ends the command, deselects
constexpr kiv_u32 kOut = 0x1000;   // the bit sent
constexpr kiv_u32 kIn = 0x0200;    // the bit received
constexpr kiv_u8 kSignature = 0xAB;
constexpr kiv_u8 kFastRead = 0x0B;
constexpr kiv_u8 kWriteEnable = 0x06;
constexpr kiv_u8 kSectorErase = 0xD8;
constexpr kiv_u8 kReadStatus = 0x05;
constexpr kiv_u8 kPageProgram = 0x02;
constexpr kiv_u8 kBusy = 0x01; // status: write in progress
constexpr int kEraseReads = 100000;   // further status reads before giving up
constexpr int kProgramReads = 10000;  // far past the slowest page program
constexpr kiv_u32 kPage = 256;
} // namespace spi

extern kiv_u8 Spi_wbufa[260];
extern kiv_u8 *const Spi_wbuf;
extern kiv_u8 Spi_rbuf[260];

void spi_xwr(Kiv_Dev *dev, int val);
void spiprim(Kiv_Dev *dev, int opcode, kiv_u32 wbytes, kiv_u32 rbytes, const kiv_u8 *wbuf,
             kiv_u8 *rbuf);
int spi_reset(Kiv_Dev *dev);
void spi_read(Kiv_Dev *dev, kiv_u32 addr, kiv_u8 *rbuf, int rcnt);
int spi_sector_erase(Kiv_Dev *dev, kiv_u32 addr);
int spi_block_program(Kiv_Dev *dev, kiv_u32 addr0, kiv_u32 size, const kiv_u8 *spibuf,
                      int verify_only);

// ---- Micron, FTYPE_MIC ----
namespace mic {
constexpr kiv_u32 kActive = 0x8000; // flash selected
constexpr kiv_u32 kEnd = 0x4000;    // with kActive: end of the command; alone: idle
constexpr kiv_u32 kToggle = 0x2000; // a change shifts one byte each way
constexpr kiv_u32 kData = 0x1000;   // on READ and PAGE PROGRAM data bytes
constexpr kiv_u32 kIdle = 0x4000;
constexpr kiv_u8 kWriteEnable = 0x06;
constexpr kiv_u8 kReadStatus = 0x05;
constexpr kiv_u8 kPageProgram = 0x02;
constexpr kiv_u8 kSectorErase = 0xD8;
constexpr kiv_u8 kSubsectorErase = 0x20;
constexpr kiv_u8 kRead = 0x03;
constexpr kiv_u8 kReadId = 0x9E;
constexpr kiv_u8 kWriteExtAddr = 0xC5;
constexpr kiv_u8 kEnter4Byte = 0xB7;
constexpr kiv_u8 kExit4Byte = 0xE9;
constexpr kiv_u8 kReadFlagStatus = 0x70;
constexpr kiv_u8 kClearFlagStatus = 0x50;
constexpr kiv_u8 kBusy = 0x01;         // status: write in progress
constexpr kiv_u8 kWriteEnabled = 0x02; // status: write enable latch
// Flag status: the errors of a refused program or erase, kept until cleared.
constexpr kiv_u8 kFlagEraseError = 0x20;
constexpr kiv_u8 kFlagErrors = 0x3A; // erase, program, supply, protection
constexpr kiv_u8 kNoAnswer = 0xFF;   // nothing drives the bus: no such register
constexpr kiv_u32 kFailed = 0xFFFFFFFFu;
constexpr kiv_u32 kPage = 256;
} // namespace mic

kiv_u32 mic_write(Kiv_Dev *dev, kiv_u32 val);
kiv_u32 mic_read(Kiv_Dev *dev);
kiv_u32 mic_write_flash(Kiv_Dev *dev, kiv_u32 command, kiv_u32 address, const kiv_u8 *bytes,
                        kiv_u32 nbytes, kiv_u32 time_min, kiv_u32 timeout_loops,
                        kiv_u32 timeout_sleep);
kiv_u32 mic_write_ext_addr_register(Kiv_Dev *dev, kiv_u8 config_val);
kiv_u32 mic_read_flash(Kiv_Dev *dev, kiv_u32 command, kiv_u32 address, kiv_u8 *bytes,
                       kiv_u32 nbytes);
// Splits at 256-byte pages; stops at the first page that fails.
void mic_page_program(Kiv_Dev *dev, kiv_u32 addr, const kiv_u8 *data, kiv_u32 nbytes);
kiv_u32 mic_sector_erase(Kiv_Dev *dev, kiv_u32 addr);
kiv_u32 mic_exit_4_byte_mode(Kiv_Dev *dev);
kiv_u32 mic_enter_4_byte_mode(Kiv_Dev *dev);

// ---- 16-bit command bridge, FTYPE_F16 and FTYPE_F16A ----
namespace f16 {
constexpr kiv_u32 kAddrHigh = 1;  // flash word address bits 16-31
constexpr kiv_u32 kControl = 2;   // bridge control register
constexpr kiv_u32 kAddrLow = 3;   // bits 0-15
constexpr kiv_u32 kCycle2AA = 4;  // flash cycle at 0x2AA
constexpr kiv_u32 kCycle555 = 5;  // flash cycle at 0x555
constexpr kiv_u32 kCycle = 6;     // flash cycle at the loaded address
constexpr kiv_u32 kBufferWord = 7; // one word into the write buffer
constexpr kiv_u32 kStatus = 8;    // F16 status, bit 7 ready
constexpr kiv_u32 kVersion = 9;
constexpr kiv_u32 kControlRead = 12;
constexpr kiv_u32 kReadWord = 13;
constexpr kiv_u32 kStatusA = 0x0F; // F16A status, bit 2 busy; F16 idle
constexpr kiv_u32 kIdleA = 0x1F;
constexpr kiv_u32 kStrobe = 0xFF;
constexpr kiv_u32 kReady = 0x80;
constexpr kiv_u32 kBusyA = 0x04;
constexpr kiv_u32 kReset = 0x80;  // control: reset pulse
constexpr kiv_u32 kEraseLimit = 1200;
constexpr kiv_u32 kProgramLimit = 200;
constexpr kiv_u32 kProgramLimitA = 600;
constexpr kiv_u32 kPageWords = 256;
} // namespace f16

kiv_u32 f16_rd_cmd(Kiv_Dev *dev, kiv_u32 cmd);
kiv_u32 f16_wr_cmd(Kiv_Dev *dev, kiv_u32 cmd, kiv_u32 val, kiv_u32 wait_limit);
kiv_u32 f16a_wr_cmd(Kiv_Dev *dev, kiv_u32 cmd, kiv_u32 val, kiv_u32 wait_limit);
void f16a_rd_flash_block(Kiv_Dev *dev, kiv_u32 addr, kiv_u8 *buffer, kiv_u32 byte_count);
kiv_u32 f16_sector_erase(Kiv_Dev *dev, kiv_u32 sector_addr);
int f16_reset(Kiv_Dev *dev);
void f16_wr_flash(Kiv_Dev *dev, kiv_u32 addr, const kiv_u8 *buffer, int nbytes);
void f16a_wr_flash(Kiv_Dev *dev, kiv_u32 addr, const kiv_u8 *buffer, int length);
void f16a_dump_flash(Kiv_Dev *dev, kiv_u32 waddr, kiv_u32 size);

// ---- formatting helpers for the debug dumps ----
inline char hex_digit(kiv_u32 v, bool upper) { return (char)(v < 10 ? '0' + v : (upper ? 'A' : 'a') + v - 10); }
inline char *put_hex2(char *p, kiv_u8 v, bool upper)
{
    p[0] = hex_digit(v >> 4, upper);
    p[1] = hex_digit(v & 0xF, upper);
    return p + 2;
}

#pragma GCC visibility pop

} // namespace kiv::flash

#endif // KIV_FLASH_H
