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

// Checks of faults that are being mended on other branches. Each name is a
// check of the two files; while it is listed, the check is skipped. Empty
// this list as the mends land: every check then runs.
inline constexpr std::string_view kKnownOpen[] = {
    // A brel write after the first one: the count is not armed again, so
    // the write never ends.
    "brel_second_write_ends",
    // A brel count ends the buffer of the channel whose output armed it,
    // not channel 0's.
    "brel_count_ends_its_own_channel",
    // A zent attention that latches while a DMA interrupt is being served
    // is cleared by the entry's re-enable and raises no event.
    "zent_attention_during_dma_interrupts",
    // The same edge clears a brel attention (its enable is kept the same
    // way; the zent mend is to cover it).
    "brel_attention_during_dma_interrupts",
    // Two cameras: a frame-valid done served in the interrupt that also
    // serves the other camera's engine never ends its buffer.
    "frame_valid_done_beside_another_camera",
    // A waiter sleeping on a channel that another thread of its process
    // clears or closes is never woken.
    "waiter_woken_by_clear_and_close",
    // Another process's timed-out wait on the channel aborts the owner's
    // transfer.
    "other_process_wait_leaves_the_transfer",
    // KS_WAITBUF stores the awaited count with the relaxed-atomic helper,
    // the completion reads it plainly: ThreadSanitizer reports the race.
    // While listed, the stress program's processes poll their done count
    // instead of sleeping in KS_WAITBUF beside the interrupts.
    "awaited_count_read_plainly_by_the_completion",
};

// KIV_RUN_KNOWN_OPEN=1 runs the listed checks too: how to see whether a
// mend has landed.
inline bool known_open(std::string_view check)
{
    const char *all = std::getenv("KIV_RUN_KNOWN_OPEN");
    if (all && std::string_view(all) == "1")
        return false;
    return std::find(std::begin(kKnownOpen), std::end(kKnownOpen), check) != std::end(kKnownOpen);
}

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
