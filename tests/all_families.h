// One module holding a board of every family, and a second board of the
// ruk family with many channels: what the all-families scenario test and
// its stress program share.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "base/kiv_internal.h"
#include "board/board_irq.h"
#include "board/camera.h"
#include "board/family_blocks.h"
#include "board/sg_engine.h"
#include "harness/harness.h"

namespace all_families {

// Board ids in start order, and the first minor of each.
inline constexpr int kFyn = 0x9B;     // two cameras
inline constexpr int kRuk = 0xA5;     // one channel
inline constexpr int kZent = 0x01;    // two channels
inline constexpr int kBrel = 0x00;    // two channels
inline constexpr int kRukMany = 0x9C; // 32 channels
enum Pos : int { kPosFyn, kPosRuk, kPosZent, kPosBrel, kPosMany, kBoards };
inline constexpr int kIds[kBoards] = {kFyn, kRuk, kZent, kBrel, kRukMany};
inline constexpr int kFirstMinor[kBoards] = {0, 2, 3, 5, 7};

// Event ids of the family causes.
inline constexpr uint32_t kZentAttention = 4;
inline constexpr uint32_t kBrelAttention = 5;
inline constexpr uint32_t kBrelCount = 6;
inline constexpr uint32_t kRukInput1 = 8;
inline constexpr uint32_t kFrameEvent = 18; // frame valid reported as the trigger

inline tb::harness::StartOptions start_options()
{
    tb::harness::StartOptions o;
    o.profiles.push_back(tb::board::camera::camera_board_profile());
    for (int i = 1; i < kBoards; ++i)
        o.profiles.push_back(tb::board::family_board_profile());
    return o;
}

// The board's event counter, read as the interrupt path writes it.
inline kiv_u32 event_count(Kiv_Dev *any, uint32_t id)
{
    Kiv_Dev *c0 = any->m_chan0_p;
    kiv_start_critical_src(c0, 3);
    const kiv_u32 n = c0->m_EventCounters[id];
    kiv_end_critical_src(c0, 3);
    return n;
}

inline bufcnt_t done_count(Kiv_Dev *d)
{
    kiv_start_critical_src(d, 3);
    const bufcnt_t n = d->m_Done;
    kiv_end_critical_src(d, 3);
    return n;
}

} // namespace all_families
