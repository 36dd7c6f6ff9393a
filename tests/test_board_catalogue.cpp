// Board identification over every id the OS layer could hand over.
#include <gtest/gtest.h>

#include <set>

#include "base/board_catalogue.h"
#include "harness/harness.h"

namespace {

// The id lists as the board catalogue gives them, written out one by one
// so they check the range tables of the core independently.
const std::set<int> kRuk = {0x11, 0x12, 0x13, 0x21, 0x22, 0x23, 0x25, 0x26, 0x27, 0x3A, 0x3B, 0x40,
                            0x41, 0x44, 0x45, 0x46, 0x47, 0x4B, 0x4E, 0x50, 0x51, 0x96, 0x97, 0x98,
                            0x9A, 0x9C, 0xA0, 0xA1, 0xA2, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xAA, 0xAB,
                            0xAD, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6};
const std::set<int> kFyn = {0x10, 0x14, 0x15, 0x16, 0x24, 0x30, 0x34, 0x38, 0x39,
                            0x48, 0x49, 0x4A, 0x4C, 0x90, 0x91, 0x92, 0x93, 0x94,
                            0x95, 0x9B, 0x9D, 0x9E, 0x9F, 0xA3, 0xA9};
const std::set<int> k1 = {0x16, 0xA5, 0xA7, 0xB1};
const std::set<int> k3 = {0x34, 0x91, 0x93, 0x9D, 0x9F, 0xA3};
const std::set<int> k4 = {0x11, 0x12, 0x13, 0x21, 0x22, 0x23, 0x26, 0x30, 0x40, 0x44,
                          0x46, 0x47, 0x4A, 0x4C, 0x4E, 0x50, 0x90, 0x92, 0x9E, 0xB3};
const std::set<int> k16 = {0x27, 0x41, 0x45, 0x4B, 0x51, 0x97, 0x98, 0x9A, 0xA0, 0xA1, 0xA2,
                           0xA4, 0xA6, 0xAA, 0xAB, 0xAD, 0xAF, 0xB0, 0xB2, 0xB4, 0xB5, 0xB6};
const std::set<int> k32 = {0x9C, 0xA8};
// Ids whose default ring expects 64 buffers; each is also in k16. Id 0x20 expects 1, and every
// other id expects 256.
const std::set<int> k64rbufs = {0x27, 0x41, 0x45, 0x4B, 0x51};

// Per-id traits, each list as the board documentation gives it.
const std::set<int> kDmaBlockHigh = {0x27, 0x41, 0x45, 0x47, 0x4B, 0x51, 0x97, 0x98, 0x9A,
                                     0x9C, 0xA0, 0xA1, 0xA2, 0xA4, 0xA6, 0xA8, 0xAA, 0xAB,
                                     0xAD, 0xAF, 0xB0, 0xB1, 0xB2, 0xB4, 0xB5, 0xB6};
// An id in neither stride set expects a remote_stride of 0.
const std::set<int> kStride64 = {0x16, 0x34, 0x4C, 0x90, 0x91, 0x92, 0x93, 0x9D, 0x9E, 0x9F, 0xA3};
const std::set<int> kStride128 = {0x9B, 0xA9};
const std::set<int> kDirectionBit = {0x11, 0x12, 0x13, 0x21, 0x22, 0x23, 0x16, 0x44, 0x47};
// The first six ids of kRuk, which are also the first six of kDirectionBit.
const std::set<int> kRukDrivers = {0x11, 0x12, 0x13, 0x21, 0x22, 0x23};
const std::set<int> kMultiCamera = {0x16, 0x34, 0x4A, 0x4C, 0x90, 0x91, 0x92,
                                    0x93, 0x9B, 0x9D, 0x9E, 0xA3, 0xA9};
const std::set<int> kOskLines = {0x39, 0x9F};
const std::set<int> kClinkLines = {0x34, 0x91, 0x92, 0x93, 0x9D, 0x9E, 0xA3};
const std::set<int> kSearchByteCount = {0x47, 0x4B, 0x96, 0x97, 0x98, 0x9A, 0x9C,
                                        0xA4, 0xA6, 0xAD, 0xAF, 0xB5, 0xB6};
// Every id here is also a three-channel id from k3; 0x9F is the one k3 id left out.
const std::set<int> kNoCameraCh2 = {0x34, 0x91, 0x93, 0x9D, 0xA3};
// PROM access, by the decimal ids the PROM documentation uses.
const std::set<int> kPromBridge16 = {71, 75, 160, 161, 162, 170, 176};
const std::set<int> kPromMicron = {157, 158, 163, 164, 165, 166, 167, 169, 171,
                                   173, 175, 177, 178, 179, 180, 181, 182};
// kPromBridge16 plus 171, so 171 also carries kPromMicron.
const std::set<int> kPromDumpHalf = {71, 75, 160, 161, 162, 170, 171, 176};
const std::set<int> kCameraTimeout = {0x10, 0x14, 0x15, 0x24, 0x30, 0x34, 0x38, 0x39, 0x48, 0x49,
                                      0x4C, 0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x9B, 0x9D, 0x9E,
                                      0xA3, 0xA9};

// Maps an id to the family number expected from kiv_get_type_from_id. Ruk ids give 1, fyn ids give
// 2, ids 0 and 1 give 3 and 4, and 0x20 and 0x99 give 5. Every other id, negatives included, gives
// 0. Ruk is checked before fyn, but the two sets share no id.
int expected_family(int id)
{
    if (kRuk.count(id))
        return 1;
    if (kFyn.count(id))
        return 2;
    if (id == 0)
        return 3;
    if (id == 1)
        return 4;
    if (id == 0x20 || id == 0x99)
        return 5;
    return 0;
}

// Any id in none of the sets expects 2 channels. For example, 0x10 is not listed in any channel
// set and expects 2, while 0x20 alone expects 34.
int expected_channels(int id)
{
    if (k1.count(id))
        return 1;
    if (k3.count(id))
        return 3;
    if (k4.count(id))
        return 4;
    if (k16.count(id))
        return 16;
    if (k32.count(id))
        return 32;
    if (id == 0x20)
        return 34;
    return 2;
}

} // namespace

TEST(BoardTable, EveryIdFromMinusOneToPast0xFF)
{
    // A std::set drops duplicates silently, so these counts catch a repeated or lost literal in
    // the two family lists.
    EXPECT_EQ(kRuk.size(), 45u);
    EXPECT_EQ(kFyn.size(), 25u);
    // Ids far outside the byte range, at both ends of int, must fall back to the same defaults as
    // an unknown id: type 0, 2 channels and 256 buffers.
    for (int id : {-0x7FFFFFFF, -2, -1, 0x100, 0x1000, 0x7FFFFFFF}) {
        EXPECT_EQ(kiv_get_type_from_id(id), 0) << id;
        EXPECT_EQ(kiv_channels_from_type(id), 2) << id;
        EXPECT_EQ(kiv_default_rbufs_from_type(id), 256) << id;
    }
    // Runs over 258 ids: the whole byte range plus one id below it and one above it.
    for (int id = -1; id <= 0x100; ++id) {
        SCOPED_TRACE(id);
        EXPECT_EQ(kiv_get_type_from_id(id), expected_family(id));
        EXPECT_EQ(kiv_channels_from_type(id), expected_channels(id));
        EXPECT_EQ(kiv_default_rbufs_from_type(id),
                  id == 0x20 ? 1 : k64rbufs.count(id) ? 64 : 256);

        // calloc zeroes the struct, so the four routine pointers stay null unless
        // kiv_init_board_functions sets them.
        Kiv_Dev *d = static_cast<Kiv_Dev *>(calloc(1, sizeof(Kiv_Dev)));
        const int fam = expected_family(id);
        // Family 5 (0x20, 0x99) and family 0 are identified but have no routines. For them the
        // init returns -1 and leaves every pointer null.
        const bool driven = fam >= 1 && fam <= 4;
        EXPECT_EQ(kiv_init_board_functions(d, id), driven ? 0 : -1);
        // devid is stored even when the init fails. Id -1 is stored as 0xFFFFFFFF.
        EXPECT_EQ(d->devid, (kiv_u32)id);
        EXPECT_EQ(d->m_kiv_hwctl != nullptr, driven);
        EXPECT_EQ(d->m_kiv_dep_init != nullptr, driven);
        EXPECT_EQ(d->m_kiv_DeviceInt != nullptr, driven);
        EXPECT_EQ(d->m_kiv_device_ioctl != nullptr, driven);
        free(d);
    }
}

// Every trait of every id, against the lists above; ids past 0xFF share
// the row of an unlisted id.
TEST(BoardTable, EveryTraitOfEveryId)
{
    namespace b = kiv::board;
    for (long long wide = -1; wide <= 0x101; ++wide) {
        const int id = (int)wide;
        SCOPED_TRACE(id);
        // Traits are queried with the unsigned id, so -1 becomes 0xFFFFFFFF. That matters for the
        // ordered comparison below.
        const kiv_u32 u = (kiv_u32)id;
        const bool ruk = kRuk.count(id) != 0;
        const bool plain = id == 0 || id == 1;
        EXPECT_EQ(kiv::board_has(u, b::kDmaBlockHigh), kDmaBlockHigh.count(id) != 0);
        EXPECT_EQ(kiv::board_row(u).remote_stride,
                  kStride64.count(id) ? 64 : kStride128.count(id) ? 128 : 0);
        EXPECT_EQ(kiv::board_has(u, b::kDirection), ruk || id == 0x16);
        EXPECT_EQ(kiv::board_has(u, b::kDirectionBit), kDirectionBit.count(id) != 0);
        EXPECT_EQ(kiv::board_has(u, b::kRukDirDrivers), kRukDrivers.count(id) != 0);
        EXPECT_EQ(kiv::board_has(u, b::kMultiCamera), kMultiCamera.count(id) != 0);
        EXPECT_EQ(kiv::board_has(u, b::kOskLineCount), kOskLines.count(id) != 0);
        EXPECT_EQ(kiv::board_has(u, b::kClinkLineCount), kClinkLines.count(id) != 0);
        EXPECT_EQ(kiv::board_has(u, b::kSearchByteCount), kSearchByteCount.count(id) != 0);
        EXPECT_EQ(kiv::board_has(u, b::kCameraTimeout), kCameraTimeout.count(id) != 0);
        EXPECT_EQ(kiv::board_has(u, b::kNoFlushNoActions), plain || ruk);
        EXPECT_EQ(kiv::board_has(u, b::kNoAutoDir), plain);
        EXPECT_EQ(kiv::board_has(u, b::kCommandWord), plain);
        EXPECT_EQ(kiv::board_has(u, b::kNoConfigFpga), plain || id == 0x30);
        // Uses the unsigned value, so id -1 (0xFFFFFFFF > 1) expects word transfers, while ids 0
        // and 1 do not.
        EXPECT_EQ(kiv::board_has(u, b::kWordTransfers), u > 1 && id != 0x20);
        EXPECT_EQ(kiv::board_has(u, b::kDevIntBit11), id == 0x30);
        EXPECT_EQ(kiv::board_has(u, b::kDevIntBrel), id == 0);
        EXPECT_EQ(kiv::board_has(u, b::kOutputNoSgEnd), id == 0);
        // Every id except 0 has the remote interrupt, including -1 and ids above 0xFF.
        EXPECT_EQ(kiv::board_has_remote_intr(u), id != 0);
        EXPECT_EQ(kiv::board_has_remote_regs(u), !plain);
        EXPECT_EQ(kiv::board_has(u, b::kOneTransfer), id == 0);
        EXPECT_EQ(kiv::board_has(u, b::kNoCameraCh2), kNoCameraCh2.count(id) != 0);
        EXPECT_EQ(kiv::board_has(u, b::kPromBridge16), kPromBridge16.count(id) != 0);
        EXPECT_EQ(kiv::board_has(u, b::kPromMicron), kPromMicron.count(id) != 0);
        EXPECT_EQ(kiv::board_has(u, b::kPromMicronPlain), id == 169);
        EXPECT_EQ(kiv::board_has(u, b::kPromDumpPulse), id == 170);
        EXPECT_EQ(kiv::board_has(u, b::kPromDumpHalf), kPromDumpHalf.count(id) != 0);
        // Only ids 157, 163 and 169 have a nonzero prom_stat; every other id expects 0.
        EXPECT_EQ(kiv::board_row(u).prom_stat, id == 157 || id == 163 ? 0x134u : id == 169 ? 0x738u : 0u);
    }
    // 22 time-out ids plus 3 gives the 25 fyn ids. This compares sizes only, not membership.
    EXPECT_EQ(kCameraTimeout.size() + 3, kFyn.size()); // 0x16, 0x4A, 0x9F wait without limit
}

// Compares routine pointers only: ids of one family must share them, and any two families must
// differ.
TEST(BoardTable, FamiliesGetTheirOwnRoutines)
{
    // Value-initialised, so any pointer the init leaves unset stays null.
    Kiv_Dev a{}, b{};
    ASSERT_EQ(kiv_init_board_functions(&a, 0x10), 0); // fyn
    ASSERT_EQ(kiv_init_board_functions(&b, 0x14), 0); // fyn
    EXPECT_EQ(a.m_kiv_hwctl, b.m_kiv_hwctl);
    // Reinitialising b with a ruk id overwrites the fyn pointers it held from 0x14.
    ASSERT_EQ(kiv_init_board_functions(&b, 0x11), 0); // ruk
    EXPECT_NE(a.m_kiv_hwctl, b.m_kiv_hwctl);
    EXPECT_NE(a.m_kiv_device_ioctl, b.m_kiv_device_ioctl);
    Kiv_Dev z{}, r{};
    // Ids 1 and 0 each form a family of their own. Their hwctl must differ from each other and
    // from the fyn and ruk routines.
    ASSERT_EQ(kiv_init_board_functions(&z, 1), 0); // zent
    ASSERT_EQ(kiv_init_board_functions(&r, 0), 0); // brel
    EXPECT_NE(z.m_kiv_hwctl, r.m_kiv_hwctl);
    EXPECT_NE(z.m_kiv_hwctl, a.m_kiv_hwctl);
    EXPECT_NE(r.m_kiv_hwctl, b.m_kiv_hwctl);
}
