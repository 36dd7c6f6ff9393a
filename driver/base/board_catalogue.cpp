// What the core knows of a board from its PCI device id: one row per id
// (family, channels, buffer-table size, remote stride, traits), and the
// family's routine set installed from it.
#include "kiv_internal.h"

namespace {

namespace F = kiv::family;
namespace T = kiv::board;

// One board as written in kBoards, in the table's column order. make_catalogue repacks it into
// KivBoardRow, whose field order differs (remote stride before buffer-table size, traits last), so
// a new column must be added to both structs and to the conversion.
struct Entry {
    // Row index in the catalogue. It must lie in 0..0xFF and rise strictly through kBoards, which
    // ids_ascend enforces at compile time.
    int id;
    // Narrowed to kiv_u8 in the row. The largest listed value is 34 channels, for 0x20.
    int family;
    int channels;
    // Narrowed to kiv_u16, so sizes up to 65535 pass through unchanged.
    int rbufs;
    // Narrowed to kiv_u8, so it must stay within 0..255. The listed strides are 0, 64 and 128.
    int remote_stride;
    // kiv::board trait bits ORed together, copied into the row unchanged.
    kiv_u32 traits;
    // Defaulted so most rows can leave it out. Only 0x9D, 0xA3 and 0xA9 set it.
    kiv_u16 prom_stat = 0; // PROM status word fixed by the board (0: read it)
};

// Ids not listed: no family, 2 channels, 256 buffers, word transfers.
constexpr KivBoardRow kDefaultRow = {F::kNone, 2, 0, 0, 256, 0, T::kWordTransfers};

// id, family, channels, buffer-table size, remote stride, traits[, PROM status]
constexpr Entry kBoards[] = {
    {0x00, F::kBrel, 2, 256, 0, T::kDevIntBrel | T::kOutputNoSgEnd | T::kNoFlushNoActions | T::kCommandWord | T::kNoAutoDir | T::kNoConfigFpga | T::kNoRemoteIntr | T::kNoRemoteRegs | T::kOneTransfer},
    {0x01, F::kZent, 2, 256, 0, T::kNoFlushNoActions | T::kCommandWord | T::kNoAutoDir | T::kNoConfigFpga | T::kNoRemoteRegs},
    {0x10, F::kFyn, 2, 256, 0, T::kCameraTimeout | T::kWordTransfers},
    {0x11, F::kRuk, 4, 256, 0, T::kDirection | T::kDirectionBit | T::kRukDirDrivers | T::kNoFlushNoActions | T::kWordTransfers},
    {0x12, F::kRuk, 4, 256, 0, T::kDirection | T::kDirectionBit | T::kRukDirDrivers | T::kNoFlushNoActions | T::kWordTransfers},
    {0x13, F::kRuk, 4, 256, 0, T::kDirection | T::kDirectionBit | T::kRukDirDrivers | T::kNoFlushNoActions | T::kWordTransfers},
    {0x14, F::kFyn, 2, 256, 0, T::kCameraTimeout | T::kWordTransfers},
    {0x15, F::kFyn, 2, 256, 0, T::kCameraTimeout | T::kWordTransfers},
    {0x16, F::kFyn, 1, 256, 64, T::kDirection | T::kDirectionBit | T::kMultiCamera | T::kWordTransfers},
    {0x20, F::kNoFamily, 34, 1, 0, 0},
    {0x21, F::kRuk, 4, 256, 0, T::kDirection | T::kDirectionBit | T::kRukDirDrivers | T::kNoFlushNoActions | T::kWordTransfers},
    {0x22, F::kRuk, 4, 256, 0, T::kDirection | T::kDirectionBit | T::kRukDirDrivers | T::kNoFlushNoActions | T::kWordTransfers},
    {0x23, F::kRuk, 4, 256, 0, T::kDirection | T::kDirectionBit | T::kRukDirDrivers | T::kNoFlushNoActions | T::kWordTransfers},
    {0x24, F::kFyn, 2, 256, 0, T::kCameraTimeout | T::kWordTransfers},
    {0x25, F::kRuk, 2, 256, 0, T::kDirection | T::kNoFlushNoActions | T::kWordTransfers},
    {0x26, F::kRuk, 4, 256, 0, T::kDirection | T::kNoFlushNoActions | T::kWordTransfers},
    {0x27, F::kRuk, 16, 64, 0, T::kDmaBlockHigh | T::kDirection | T::kNoFlushNoActions | T::kWordTransfers},
    {0x30, F::kFyn, 4, 256, 0, T::kDevIntBit11 | T::kCameraTimeout | T::kNoConfigFpga | T::kWordTransfers},
    {0x34, F::kFyn, 3, 256, 64, T::kMultiCamera | T::kClinkLineCount | T::kCameraTimeout | T::kWordTransfers | T::kNoCameraCh2},
    {0x38, F::kFyn, 2, 256, 0, T::kCameraTimeout | T::kWordTransfers},
    {0x39, F::kFyn, 2, 256, 0, T::kOskLineCount | T::kCameraTimeout | T::kWordTransfers},
    {0x3A, F::kRuk, 2, 256, 0, T::kDirection | T::kNoFlushNoActions | T::kWordTransfers},
    {0x3B, F::kRuk, 2, 256, 0, T::kDirection | T::kNoFlushNoActions | T::kWordTransfers},
    {0x40, F::kRuk, 4, 256, 0, T::kDirection | T::kNoFlushNoActions | T::kWordTransfers},
    {0x41, F::kRuk, 16, 64, 0, T::kDmaBlockHigh | T::kDirection | T::kNoFlushNoActions | T::kWordTransfers},
    {0x44, F::kRuk, 4, 256, 0, T::kDirection | T::kDirectionBit | T::kNoFlushNoActions | T::kWordTransfers},
    {0x45, F::kRuk, 16, 64, 0, T::kDmaBlockHigh | T::kDirection | T::kNoFlushNoActions | T::kWordTransfers},
    {0x46, F::kRuk, 4, 256, 0, T::kDirection | T::kNoFlushNoActions | T::kWordTransfers},
    {0x47, F::kRuk, 4, 256, 0, T::kDmaBlockHigh | T::kDirection | T::kDirectionBit | T::kSearchByteCount | T::kNoFlushNoActions | T::kWordTransfers | T::kPromBridge16 | T::kPromDumpHalf},
    {0x48, F::kFyn, 2, 256, 0, T::kCameraTimeout | T::kWordTransfers},
    {0x49, F::kFyn, 2, 256, 0, T::kCameraTimeout | T::kWordTransfers},
    {0x4A, F::kFyn, 4, 256, 0, T::kMultiCamera | T::kWordTransfers},
    {0x4B, F::kRuk, 16, 64, 0, T::kDmaBlockHigh | T::kDirection | T::kSearchByteCount | T::kNoFlushNoActions | T::kWordTransfers | T::kPromBridge16 | T::kPromDumpHalf},
    {0x4C, F::kFyn, 4, 256, 64, T::kMultiCamera | T::kCameraTimeout | T::kWordTransfers},
    {0x4E, F::kRuk, 4, 256, 0, T::kDirection | T::kNoFlushNoActions | T::kWordTransfers},
    {0x50, F::kRuk, 4, 256, 0, T::kDirection | T::kNoFlushNoActions | T::kWordTransfers},
    {0x51, F::kRuk, 16, 64, 0, T::kDmaBlockHigh | T::kDirection | T::kNoFlushNoActions | T::kWordTransfers},
    {0x90, F::kFyn, 4, 256, 64, T::kMultiCamera | T::kCameraTimeout | T::kWordTransfers},
    {0x91, F::kFyn, 3, 256, 64, T::kMultiCamera | T::kClinkLineCount | T::kCameraTimeout | T::kWordTransfers | T::kNoCameraCh2},
    {0x92, F::kFyn, 4, 256, 64, T::kMultiCamera | T::kClinkLineCount | T::kCameraTimeout | T::kWordTransfers},
    {0x93, F::kFyn, 3, 256, 64, T::kMultiCamera | T::kClinkLineCount | T::kCameraTimeout | T::kWordTransfers | T::kNoCameraCh2},
    {0x94, F::kFyn, 2, 256, 0, T::kCameraTimeout | T::kWordTransfers},
    {0x95, F::kFyn, 2, 256, 0, T::kCameraTimeout | T::kWordTransfers},
    {0x96, F::kRuk, 2, 256, 0, T::kDirection | T::kSearchByteCount | T::kNoFlushNoActions | T::kWordTransfers},
    {0x97, F::kRuk, 16, 256, 0, T::kDmaBlockHigh | T::kDirection | T::kSearchByteCount | T::kNoFlushNoActions | T::kWordTransfers},
    {0x98, F::kRuk, 16, 256, 0, T::kDmaBlockHigh | T::kDirection | T::kSearchByteCount | T::kNoFlushNoActions | T::kWordTransfers},
    {0x99, F::kNoFamily, 2, 256, 0, T::kWordTransfers},
    {0x9A, F::kRuk, 16, 256, 0, T::kDmaBlockHigh | T::kDirection | T::kSearchByteCount | T::kNoFlushNoActions | T::kWordTransfers},
    {0x9B, F::kFyn, 2, 256, 128, T::kMultiCamera | T::kCameraTimeout | T::kWordTransfers},
    {0x9C, F::kRuk, 32, 256, 0, T::kDmaBlockHigh | T::kDirection | T::kSearchByteCount | T::kNoFlushNoActions | T::kWordTransfers},
    {0x9D, F::kFyn, 3, 256, 64, T::kMultiCamera | T::kClinkLineCount | T::kCameraTimeout | T::kWordTransfers | T::kNoCameraCh2 | T::kPromMicron, 0x134},
    {0x9E, F::kFyn, 4, 256, 64, T::kMultiCamera | T::kClinkLineCount | T::kCameraTimeout | T::kWordTransfers | T::kPromMicron},
    {0x9F, F::kFyn, 3, 256, 64, T::kOskLineCount | T::kWordTransfers},
    {0xA0, F::kRuk, 16, 256, 0, T::kDmaBlockHigh | T::kDirection | T::kNoFlushNoActions | T::kWordTransfers | T::kPromBridge16 | T::kPromDumpHalf},
    {0xA1, F::kRuk, 16, 256, 0, T::kDmaBlockHigh | T::kDirection | T::kNoFlushNoActions | T::kWordTransfers | T::kPromBridge16 | T::kPromDumpHalf},
    {0xA2, F::kRuk, 16, 256, 0, T::kDmaBlockHigh | T::kDirection | T::kNoFlushNoActions | T::kWordTransfers | T::kPromBridge16 | T::kPromDumpHalf},
    {0xA3, F::kFyn, 3, 256, 64, T::kMultiCamera | T::kClinkLineCount | T::kCameraTimeout | T::kWordTransfers | T::kNoCameraCh2 | T::kPromMicron, 0x134},
    {0xA4, F::kRuk, 16, 256, 0, T::kDmaBlockHigh | T::kDirection | T::kSearchByteCount | T::kNoFlushNoActions | T::kWordTransfers | T::kPromMicron},
    {0xA5, F::kRuk, 1, 256, 0, T::kDirection | T::kNoFlushNoActions | T::kWordTransfers | T::kPromMicron},
    {0xA6, F::kRuk, 16, 256, 0, T::kDmaBlockHigh | T::kDirection | T::kSearchByteCount | T::kNoFlushNoActions | T::kWordTransfers | T::kPromMicron},
    {0xA7, F::kRuk, 1, 256, 0, T::kDirection | T::kNoFlushNoActions | T::kWordTransfers | T::kPromMicron},
    {0xA8, F::kRuk, 32, 256, 0, T::kDmaBlockHigh | T::kDirection | T::kNoFlushNoActions | T::kWordTransfers},
    {0xA9, F::kFyn, 2, 256, 128, T::kMultiCamera | T::kCameraTimeout | T::kWordTransfers | T::kPromMicron | T::kPromMicronPlain, 0x738},
    {0xAA, F::kRuk, 16, 256, 0, T::kDmaBlockHigh | T::kDirection | T::kNoFlushNoActions | T::kWordTransfers | T::kPromBridge16 | T::kPromDumpPulse | T::kPromDumpHalf},
    {0xAB, F::kRuk, 16, 256, 0, T::kDmaBlockHigh | T::kDirection | T::kNoFlushNoActions | T::kWordTransfers | T::kPromMicron | T::kPromDumpHalf},
    {0xAD, F::kRuk, 16, 256, 0, T::kDmaBlockHigh | T::kDirection | T::kSearchByteCount | T::kNoFlushNoActions | T::kWordTransfers | T::kPromMicron},
    {0xAF, F::kRuk, 16, 256, 0, T::kDmaBlockHigh | T::kDirection | T::kSearchByteCount | T::kNoFlushNoActions | T::kWordTransfers | T::kPromMicron},
    {0xB0, F::kRuk, 16, 256, 0, T::kDmaBlockHigh | T::kDirection | T::kNoFlushNoActions | T::kWordTransfers | T::kPromBridge16 | T::kPromDumpHalf},
    {0xB1, F::kRuk, 1, 256, 0, T::kDmaBlockHigh | T::kDirection | T::kNoFlushNoActions | T::kWordTransfers | T::kPromMicron},
    {0xB2, F::kRuk, 16, 256, 0, T::kDmaBlockHigh | T::kDirection | T::kNoFlushNoActions | T::kWordTransfers | T::kPromMicron},
    {0xB3, F::kRuk, 4, 256, 0, T::kDirection | T::kNoFlushNoActions | T::kWordTransfers | T::kPromMicron},
    {0xB4, F::kRuk, 16, 256, 0, T::kDmaBlockHigh | T::kDirection | T::kNoFlushNoActions | T::kWordTransfers | T::kPromMicron},
    {0xB5, F::kRuk, 16, 256, 0, T::kDmaBlockHigh | T::kDirection | T::kSearchByteCount | T::kNoFlushNoActions | T::kWordTransfers | T::kPromMicron},
    {0xB6, F::kRuk, 16, 256, 0, T::kDmaBlockHigh | T::kDirection | T::kSearchByteCount | T::kNoFlushNoActions | T::kWordTransfers | T::kPromMicron},
};

// Builds the 257-row table at compile time: first the default for every slot, then one overwrite
// per kBoards entry.
constexpr KivBoardCatalogue make_catalogue()
{
    KivBoardCatalogue c{};
    // Every row starts as the default, row 256 included. So an id missing from kBoards, and every
    // id of 256 or more, answers family kNone, 2 channels, 256 buffers and word transfers.
    for (KivBoardRow &r : c.row)
        r = kDefaultRow;
    // Each listed id overwrites its own row, with pad written as 0. For example, 0xA5 becomes ruk
    // family, 1 channel, stride 0, 256 buffers. Indexing by e.id stays in range because ids_ascend
    // bounds every id.
    for (const Entry &e : kBoards)
        c.row[e.id] = KivBoardRow{(kiv_u8)e.family, (kiv_u8)e.channels, (kiv_u8)e.remote_stride, 0,
                                  (kiv_u16)e.rbufs, e.prom_stat, e.traits};
    return c;
}

// Ids must rise strictly and none may pass 0xFF. Strict rise rules out a duplicate id, which
// make_catalogue would let the later entry silently overwrite. The first entry has no bound of its
// own but is bounded through the second, since it must be smaller.
constexpr bool ids_ascend()
{
    for (kiv_size_t i = 1; i < sizeof(kBoards) / sizeof(kBoards[0]); ++i)
        if (kBoards[i].id <= kBoards[i - 1].id || kBoards[i].id > 0xFF)
            return false;
    return true;
}
// A misordered or out-of-range entry stops the build, rather than producing a catalogue that has
// lost a row.
static_assert(ids_ascend(), "one row per id, ids 0-0xFF in order");

// The four routines a family supplies. kiv_init_board_functions copies one row of them into a
// Kiv_Dev.
struct FamilyOps {
    kiv_dep_init_fn dep_init;
    kiv_device_int_fn device_int;
    kiv_device_ioctl_fn device_ioctl;
    kiv_hwctl_fn hwctl;
};

// Indexed by family number 1..4.
constexpr FamilyOps kFamilies[] = {
    {nullptr, nullptr, nullptr, nullptr},
    {ruk_dep_init, ruk_DeviceInt, ruk_device_ioctl, ruk_hwctl},
    {fyn_dep_init, fyn_DeviceInt, fyn_device_ioctl, fyn_hwctl},
    {brel_dep_init, brel_DeviceInt, brel_device_ioctl, brel_hwctl},
    {zent_dep_init, zent_DeviceInt, zent_device_ioctl, zent_hwctl},
};

// Ties the table's length to the highest family number, so kFamilies[fam] stays in range for every
// family kiv_init_board_functions accepts. The rows must still follow family-number order (ruk 1,
// fyn 2, brel 3, zent 4), which this assert does not check.
static_assert(sizeof(kFamilies) / sizeof(kFamilies[0]) == kiv::family::kZent + 1);

} // namespace

// Being constexpr, the table is built by make_catalogue during compilation and
// constant-initialised. It is therefore complete before any code reads it through board_row,
// including interrupt paths.
extern "C" constexpr KivBoardCatalogue kiv_board_catalogue = make_catalogue();

// Returns the family number of an id. The id is converted to kiv_u32 before the lookup, so a
// negative id such as -1 becomes 0xFFFFFFFF, lands on row 256 and answers kNone (0).
extern "C" int kiv_get_type_from_id(int id)
{
    return kiv::board_row((kiv_u32)id).family;
}

// Takes a board id, like kiv_get_type_from_id. The bench's Core uses it to bring up one minor per
// channel, 32 for 0x9C. An unlisted id answers 2.
extern "C" int kiv_channels_from_type(int id)
{
    return kiv::board_row((kiv_u32)id).channels;
}

// Answers 256 for most rows and for unlisted ids, 64 for several 16-channel ruk rows, and 1 for
// 0x20.
extern "C" int kiv_default_rbufs_from_type(int id)
{
    return kiv::board_row((kiv_u32)id).rbufs;
}

// Records the id and installs the family's four routines, returning 0 for families ruk through
// zent. kNone and kNoFamily (ids 0x20 and 0x99, or any unlisted id) log and answer -1, leaving the
// routine pointers as they were.
extern "C" int kiv_init_board_functions(Kiv_Dev *dev, int id)
{
    // Written before the family check, so devid holds the id even when the call fails.
    dev->devid = (kiv_u32)id;
    const int fam = kiv_get_type_from_id(id);
    // This range check keeps kFamilies' empty row 0, and any index past kZent, from ever being
    // used.
    if (fam < kiv::family::kRuk || fam > kiv::family::kZent) {
        KIV_LOG(dev, 2, KIV_DBG_INIT,
                "kiv_init_board_functions: unknown device %02x - all bets are off!\n", id);
        return -1;
    }
    // All four pointers come from one row, so a device never mixes routines from two families.
    const FamilyOps &ops = kFamilies[fam];
    dev->m_kiv_dep_init = ops.dep_init;
    dev->m_kiv_DeviceInt = ops.device_int;
    dev->m_kiv_device_ioctl = ops.device_ioctl;
    dev->m_kiv_hwctl = ops.hwctl;
    return 0;
}
