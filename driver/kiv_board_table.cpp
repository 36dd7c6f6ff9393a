// What the core knows of a board from its PCI device id: family, channel
// count, default buffer-table size, and the family's routine set.
#include "kiv_internal.h"

namespace {

// One inclusive span of device ids; a single id is written with lo equal to hi.
struct IdRange {
    int lo, hi;
};

// True when id lies in any span of tab; N is deduced from the array, so each table is passed
// without a separate count.
template <kiv_size_t N> constexpr bool in_ranges(const IdRange (&tab)[N], int id)
{
    for (const IdRange &r : tab)
        if (id >= r.lo && id <= r.hi)
            return true;
    return false;
}

// Checked before kFynIds, so an id listed in both tables would resolve to kRuk.
constexpr IdRange kRukIds[] = {
    {0x11, 0x13}, {0x21, 0x23}, {0x25, 0x27}, {0x3A, 0x3B}, {0x40, 0x41}, {0x44, 0x47},
    {0x4B, 0x4B}, {0x4E, 0x4E}, {0x50, 0x51}, {0x96, 0x98}, {0x9A, 0x9A}, {0x9C, 0x9C},
    {0xA0, 0xA2}, {0xA4, 0xA8}, {0xAA, 0xAB}, {0xAD, 0xAD}, {0xAF, 0xB6},
};

constexpr IdRange kFynIds[] = {
    {0x10, 0x10}, {0x14, 0x16}, {0x24, 0x24}, {0x30, 0x30}, {0x34, 0x34}, {0x38, 0x39},
    {0x48, 0x4A}, {0x4C, 0x4C}, {0x90, 0x95}, {0x9B, 0x9B}, {0x9D, 0x9F}, {0xA3, 0xA3},
    {0xA9, 0xA9},
};

// kiv_channels_from_type tries these tables in the order one, three, four, sixteen, thirty-two,
// and the first table holding the id decides.
constexpr IdRange kOneChannel[] = {{0x16, 0x16}, {0xA5, 0xA5}, {0xA7, 0xA7}, {0xB1, 0xB1}};
constexpr IdRange kThreeChannels[] = {{0x34, 0x34}, {0x91, 0x91}, {0x93, 0x93},
                                      {0x9D, 0x9D}, {0x9F, 0x9F}, {0xA3, 0xA3}};
constexpr IdRange kFourChannels[] = {
    {0x11, 0x13}, {0x21, 0x23}, {0x26, 0x26}, {0x30, 0x30}, {0x40, 0x40}, {0x44, 0x44},
    {0x46, 0x47}, {0x4A, 0x4A}, {0x4C, 0x4C}, {0x4E, 0x4E}, {0x50, 0x50}, {0x90, 0x90},
    {0x92, 0x92}, {0x9E, 0x9E}, {0xB3, 0xB3},
};
constexpr IdRange kSixteenChannels[] = {
    {0x27, 0x27}, {0x41, 0x41}, {0x45, 0x45}, {0x4B, 0x4B}, {0x51, 0x51}, {0x97, 0x98},
    {0x9A, 0x9A}, {0xA0, 0xA2}, {0xA4, 0xA4}, {0xA6, 0xA6}, {0xAA, 0xAB}, {0xAD, 0xAD},
    {0xAF, 0xB0}, {0xB2, 0xB2}, {0xB4, 0xB6},
};
constexpr IdRange kThirtyTwoChannels[] = {{0x9C, 0x9C}, {0xA8, 0xA8}};

constexpr IdRange kSixtyFourRbufs[] = {{0x27, 0x27}, {0x41, 0x41}, {0x45, 0x45},
                                       {0x4B, 0x4B}, {0x51, 0x51}};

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

// Catches a row too many or too few; it does not check that each row sits at its family's number.
static_assert(sizeof(kFamilies) / sizeof(kFamilies[0]) == kiv::family::kZent + 1);

} // namespace

// Ids 0 and 1 are matched exactly, 0x20 and 0x99 give kNoFamily, and any id no test matches gives
// kNone.
extern "C" int kiv_get_type_from_id(int id)
{
    if (in_ranges(kRukIds, id))
        return kiv::family::kRuk;
    if (in_ranges(kFynIds, id))
        return kiv::family::kFyn;
    if (id == 0)
        return kiv::family::kBrel;
    if (id == 1)
        return kiv::family::kZent;
    if (id == 0x20 || id == 0x99)
        return kiv::family::kNoFamily;
    return kiv::family::kNone;
}

// Takes the device id. For example, 0x16 yields 1, and 0x10, which is in none of the tables, falls
// through to 2.
extern "C" int kiv_channels_from_type(int id)
{
    if (in_ranges(kOneChannel, id))
        return 1;
    if (in_ranges(kThreeChannels, id))
        return 3;
    if (in_ranges(kFourChannels, id))
        return 4;
    if (in_ranges(kSixteenChannels, id))
        return 16;
    if (in_ranges(kThirtyTwoChannels, id))
        return 32;
    if (id == 0x20)
        return KIV_MAX_CHANNELS;
    return 2;
}

// 0x20 is tested first and gets 1, the kSixtyFourRbufs ids get 64, and all others get 256.
extern "C" int kiv_default_rbufs_from_type(int id)
{
    if (id == 0x20)
        return 1;
    if (in_ranges(kSixtyFourRbufs, id))
        return 64;
    return 256;
}

extern "C" int kiv_init_board_functions(Kiv_Dev *dev, int id)
{
    // devid is stored before the family check, so it stays set even when the call fails.
    dev->devid = (kiv_u32)id;
    const int fam = kiv_get_type_from_id(id);
    // A family outside kRuk..kZent returns -1 and leaves all four routine pointers as they were;
    // inside the range the number indexes kFamilies directly.
    if (fam < kiv::family::kRuk || fam > kiv::family::kZent) {
        KIV_LOG(dev, 2, KIV_DBG_INIT,
                "kiv_init_board_functions: unknown device %02x - all bets are off!\n", id);
        return -1;
    }
    const FamilyOps &ops = kFamilies[fam];
    dev->m_kiv_dep_init = ops.dep_init;
    dev->m_kiv_DeviceInt = ops.device_int;
    dev->m_kiv_device_ioctl = ops.device_ioctl;
    dev->m_kiv_hwctl = ops.hwctl;
    return 0;
}
