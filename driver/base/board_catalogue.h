// The board catalogue: everything the core knows about a board id, one row
// per id. Code asks the catalogue (board_has, board_row), never a list of
// its own, so one row tells what a board does. The lookup is one indexed
// load: per-channel register accesses ask it on every interrupt.
#ifndef KIV_BOARD_CATALOGUE_H
#define KIV_BOARD_CATALOGUE_H

#include "kiv_os_lnx.h"

// Board families as kiv_get_type_from_id numbers them.
namespace kiv::family {
constexpr int kNone = 0;
constexpr int kRuk = 1;
constexpr int kFyn = 2;
constexpr int kBrel = 3;
constexpr int kZent = 4;
constexpr int kNoFamily = 5;
} // namespace kiv::family

namespace kiv::board {

// Traits: bits of a row's trait word.
enum : kiv_u32 {
    kDmaBlockHigh = 1u << 0,     // per-channel DMA block 0x200 above its usual place
    kDirection = 1u << 1,        // kivdrv_set_direction drives the interface
    kDirectionBit = 1u << 2,     // the direction lives in bit 0 of KIV_INTFC_CFG
    kRukDirDrivers = 1u << 3,    // RUK_REG_06/07 line drivers follow the direction
    kMultiCamera = 1u << 4,      // every channel's camera handler is asked on a device interrupt
    kOskLineCount = 1u << 5,     // lines of a buffer from FYN_OSK_LINE_COUNT
    kClinkLineCount = 1u << 6,   // lines of a buffer from FYN_LINE_COUNT
    kSearchByteCount = 1u << 7,  // byte count found by searching every active buffer
    kCameraTimeout = 1u << 8,    // read/write waits default to 5000 ms
    kNoFlushNoActions = 1u << 9, // no first flush, no start/end register actions by default
    kNoAutoDir = 1u << 10,       // the direction is not derived from each buffer
    kCommandWord = 1u << 11,     // DMACFG16 command word (zent, brel)
    kNoConfigFpga = 1u << 12,    // no interface FPGA: no DONE test, no FIFO flush
    kWordTransfers = 1u << 13,   // read/write counts rounded to 32-bit words
    kDevIntBit11 = 1u << 14,     // device interrupt is status bit 11 alone
    kDevIntBrel = 1u << 15,      // device interrupt is status bit 13 or 14
    kOutputNoSgEnd = 1u << 16,   // output buffers carry no end-of-buffer flag
    kNoCameraCh2 = 1u << 17,     // channel 2 has no camera block: its handler answers 0
    kPromBridge16 = 1u << 18,    // PROM: 16-bit flash behind the command bridge
    kPromMicron = 1u << 19,      // PROM: Micron serial flash behind the byte bridge
    kPromMicronPlain = 1u << 20, // Micron PROM never identified; reads skip the extended address
    kPromDumpPulse = 1u << 21,   // the F16A dump pulses the bridge reset first
    kPromDumpHalf = 1u << 22,    // PROM dump lines advance 8 bytes
    kNoRemoteIntr = 1u << 23,    // no remote interrupt: bit 6 of the mask is the count enable
    kNoRemoteRegs = 1u << 24,    // no remote registers: 0xC4 and 0xCC are the board's own registers
    kOneTransfer = 1u << 25,     // one transfer count and command word for all channels
};

} // namespace kiv::board

extern "C" {

struct KivBoardRow {
    kiv_u8 family;        // kiv::family number
    kiv_u8 channels;      // DMA channels, one minor each
    kiv_u8 remote_stride; // type-1 register stride per channel (0: none)
    kiv_u8 pad;
    kiv_u16 rbufs;        // default size of a channel's buffer table
    kiv_u16 prom_stat;    // PROM status word the board fixes (0: the PROM reports it)
    kiv_u32 traits;       // kiv::board trait bits
};

// Rows 0-255 by id; row 256 answers every id outside that range.
struct KivBoardCatalogue {
    KivBoardRow row[257];
};

extern const KivBoardCatalogue kiv_board_catalogue;
}

namespace kiv {

inline const KivBoardRow &board_row(kiv_u32 id)
{
    return kiv_board_catalogue.row[id < 256 ? id : 256];
}

inline bool board_has(kiv_u32 id, kiv_u32 trait) { return (board_row(id).traits & trait) != 0; }

inline int board_family(kiv_u32 id) { return board_row(id).family; }

// Bit 6 of the board's interrupt mask is a remote interrupt enable (on
// brel it is the count enable instead).
inline bool board_has_remote_intr(kiv_u32 id) { return !board_has(id, board::kNoRemoteIntr); }

// The bytes at 0xC4 and 0xCC of the first window are a remote index and
// data pair (on zent and brel they are the command word and the count).
inline bool board_has_remote_regs(kiv_u32 id) { return !board_has(id, board::kNoRemoteRegs); }

} // namespace kiv

#endif // KIV_BOARD_CATALOGUE_H
