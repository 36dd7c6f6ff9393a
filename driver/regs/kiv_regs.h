// Register descriptors, the first-window registers every board shares and
// the remote (interface) registers behind the index/data pair.
//
// A descriptor is a user-visible 32-bit word; its layout never changes:
//   bits 28-31 class, 24-26 size in bytes, 16-23 type (class 0),
//   0-15 offset or remote register number (class 0),
//   0-23 indirect address (classes 1, 2), 0-27 address (classes 3, 7).
#ifndef KIV_REGS_H
#define KIV_REGS_H

#include "kiv_os_lnx.h"

namespace kiv::reg {

// ---- descriptor fields ---------------------------------------------------

enum class Class : kiv_u32 {
    window = 0,     // first window: direct, per-channel block or remote
    indirect = 1,   // through the four remote registers at m_IndRegBase
    indirect32 = 2, // 32-bit indirect through KIV_IND_2_*
    window2 = 3,    // second window, 32 bits
    remote_bus = 7, // behind KIV_CLASS7_*
};

enum class Type : kiv_u32 {
    direct = 0,
    remote = 1,        // remote register, with the board's channel stride
    remote_single = 2, // one remote byte, no stride
    dma_block = 3,     // per-channel DMA block of the first window
    direct_alt = 4,    // same path as direct
};

constexpr kiv_u32 kClassShift = 28;
constexpr kiv_u32 kSizeShift = 24;
constexpr kiv_u32 kSizeMask = 0x7;
constexpr kiv_u32 kTypeShift = 16;
constexpr kiv_u32 kTypeMask = 0xFF;
constexpr kiv_u32 kOffsetMask = 0xFFFF;
constexpr kiv_u32 kIndAddrMask = 0x00FFFFFF; // classes 1 and 2
constexpr kiv_u32 kLongAddrMask = 0x0FFFFFFF; // classes 3 and 7
constexpr kiv_u32 kTraceOn = 0x80000000u;     // trace-mark request: bit 31 = on

constexpr kiv_u32 class_of(kiv_u32 d) { return d >> kClassShift; }
// Classes 2 and 3 always move 4 bytes, whatever their size bits say.
constexpr kiv_u32 size_of(kiv_u32 d) { return (d >> 29) == 1 ? 4 : (d >> kSizeShift) & kSizeMask; }
constexpr kiv_u32 type_of(kiv_u32 d) { return (d >> kTypeShift) & kTypeMask; }
constexpr kiv_u32 offset_of(kiv_u32 d) { return d & kOffsetMask; }

constexpr kiv_u32 make(Class c, kiv_u32 size, Type t, kiv_u32 offset)
{
    return (kiv_u32)c << kClassShift | (size & kSizeMask) << kSizeShift |
           ((kiv_u32)t & kTypeMask) << kTypeShift | (offset & kOffsetMask);
}
// Remote register n as a type-1 access of `size` bytes.
constexpr kiv_u32 remote(kiv_u32 n, kiv_u32 size = 1)
{
    return make(Class::window, size, Type::remote, n);
}

// ---- first window ----------------------------------------------------------

constexpr kiv_u32 kDmaBlockStride = 32;    // per-channel DMA block, bytes per channel
constexpr kiv_u32 kDmaBlockHighBase = 0x200; // boards whose blocks sit higher

// DMA configuration, 32 bits at 0xC4: byte 0 the remote index, byte 1 the
// interrupt configuration.
constexpr kiv_u32 DMACFG = make(Class::window, 4, Type::direct, 0xC4);
// DMA configuration, low 16 bits.
constexpr kiv_u32 DMACFG16 = make(Class::window, 2, Type::direct, 0xC4);
// Remote index: selects the remote register the data byte reaches.
constexpr kiv_u32 KIV_REMOTE_OFFSET = make(Class::window, 1, Type::direct, 0xC4);
// Interrupt configuration byte (bits in intcfg below).
constexpr kiv_u32 KIV_DMA_INTCFG = make(Class::window, 1, Type::direct, 0xC5);
// Remote data: the selected remote register's byte.
constexpr kiv_u32 KIV_REMOTE_DATA = make(Class::window, 1, Type::direct, 0xCC);
// Programmed-I/O data word.
constexpr kiv_u32 KIV_PIO_DATA = make(Class::window, 4, Type::direct, 0xC0);

// Configuration PROM interface: address (with strobes) and data.
constexpr kiv_u32 KIV_FLASHROM_ADDR = make(Class::window, 4, Type::direct, 0x80);
constexpr kiv_u32 KIV_FLASHROM_DATA = make(Class::window, 4, Type::direct, 0x84);
constexpr kiv_u32 KIV_FLASHROM_DATA16 = make(Class::window, 2, Type::direct, 0x84);
namespace flashrom_addr {
constexpr kiv_u32 kWriteStrobe = 0x01000000u; // bit 24: write cycle at the address
} // namespace flashrom_addr

constexpr kiv_u32 kRemoteIndexByte = 0xC4;
constexpr kiv_u32 kRemoteDataByte = 0xCC;

// ---- KIV_DMA_INTCFG bits -----------------------------------------------------

namespace intcfg {
constexpr kiv_u8 kRfifo = 0x01;       // transfers into memory
constexpr kiv_u8 kFifoFlush = 0x02;   // flush the input FIFO
constexpr kiv_u8 kConfigMask = 0x1C;  // further data-path bits, left alone here
constexpr kiv_u8 kKeepMask = 0x1F;    // bits an interrupt mask never clears
constexpr kiv_u8 kTempIntr = 0x20;    // ruk temperature event enable
constexpr kiv_u8 kRemoteIntr = 0x40;  // remote (interface) interrupt enable
constexpr kiv_u8 kDmaIntr = 0x80;     // DMA interrupt enable
} // namespace intcfg

// ---- remote registers ---------------------------------------------------------

// Interface configuration, remote register 0x00.
constexpr kiv_u32 KIV_INTFC_CFG = remote(0x00);
namespace intfc_cfg {
constexpr kiv_u8 kDirection = 0x01; // set for direction 0 on the boards that drive it
constexpr kiv_u8 kEnable = 0x08;
} // namespace intfc_cfg

// Interface interrupt control, remote register 0x04.
constexpr kiv_u32 KIV_INTFC_INT_CTRL = remote(0x04);
namespace intfc_int_ctrl {
constexpr kiv_u8 kOutputEnable = 0x10; // the interface's interrupt output
} // namespace intfc_int_ctrl

// ruk direction drivers (remote registers 0x06, 0x07 on ruk boards).
constexpr kiv_u32 RUK_REG_06 = remote(0x06);
constexpr kiv_u32 RUK_REG_07 = remote(0x07);
constexpr kiv_u8 kRukDirNonzero = 0x0F; // RUK_REG_06 for a nonzero direction
constexpr kiv_u8 kRukDirZero = 0xF0;
constexpr kiv_u8 kRukReg07Value = 0xCC;

// Indirect pair and class 2: address bytes, data bytes, status.
constexpr kiv_u32 KIV_IND_2_ADDR2 = remote(0x02); // address bits 16-23
constexpr kiv_u32 KIV_IND_2_ADDR1 = remote(0x03); // address bits 8-15
constexpr kiv_u32 KIV_IND_2_ADDR0 = remote(0x04); // address bits 0-7
constexpr kiv_u32 KIV_IND_2_DATA0 = remote(0x05); // data bits 0-7
constexpr kiv_u32 KIV_IND_2_STAT = remote(0x06);  // width and ready status
constexpr kiv_u32 KIV_IND_2_DATA1 = remote(0x07); // data bits 8-15
constexpr kiv_u32 KIV_IND_2_DATA2 = remote(0x08); // data bits 16-23
constexpr kiv_u32 KIV_IND_2_DATA3 = remote(0x09); // data bits 24-31
namespace ind2_stat {
constexpr kiv_u32 kWidthMask = 0x03; // bytes at the current address, 0 = 4
constexpr kiv_u32 kReady = 0x04;
} // namespace ind2_stat

// Remote bus (class 7): 28-bit address and 32-bit data, little-endian,
// and the control/status byte.
constexpr kiv_u32 KIV_CLASS7_ADDR = remote(0x44, 4);
constexpr kiv_u32 KIV_CLASS7_DATA = remote(0x48, 4);
constexpr kiv_u32 KIV_CLASS7_CTRL = remote(0x4C);
namespace class7_ctrl {
constexpr kiv_u32 kIdle = 0;
constexpr kiv_u32 kRead = 1;
constexpr kiv_u32 kWrite = 3;
constexpr kiv_u32 kDone = 0x04; // polled after a read command
} // namespace class7_ctrl

// Class 1: m_IndRegBase + 0..2 take the address bytes, + 3 the data byte.
constexpr kiv_u32 kIndRegBaseDefault = 0x60;
constexpr kiv_u32 kIndRegData = 3;

static_assert(DMACFG == 0x040000C4 && DMACFG16 == 0x020000C4);
static_assert(KIV_FLASHROM_ADDR == 0x04000080 && KIV_FLASHROM_DATA == 0x04000084 &&
              KIV_FLASHROM_DATA16 == 0x02000084);
static_assert(KIV_DMA_INTCFG == 0x010000C5 && KIV_REMOTE_OFFSET == 0x010000C4);
static_assert(KIV_REMOTE_DATA == 0x010000CC && KIV_INTFC_CFG == 0x01010000);
static_assert(KIV_PIO_DATA == 0x040000C0 && KIV_INTFC_INT_CTRL == 0x01010004);
static_assert(KIV_CLASS7_ADDR == 0x04010044 && KIV_CLASS7_CTRL == 0x0101004C);
static_assert(size_of(0x21000000) == 4 && size_of(0x37000000) == 4 && size_of(0x17000000) == 7);

} // namespace kiv::reg

#endif // KIV_REGS_H
