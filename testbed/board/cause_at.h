// A board's causes raised at a chosen register access.
//
// A real board raises a cause whenever its hardware says so: between any two
// register accesses of the core, in the middle of the interrupt entry, of a
// ring start or of an event registration. raise_at() makes a simulated board
// raise one of its causes right before the N-th register access the core
// makes to that board, so a test can put the cause at every point of a
// path, one run per point (see harness/sweep.h).
//
// Counting: per board. Every read or write the core makes to either window
// of the board counts (peek/poke and the models' own loads do not), from
// the moment raise_at() is called: nth 1 is the very next access. The
// cause is raised before that access is served, so a status read at the
// N-th access already sees it. Per board, because a module with several
// boards driven by several processes would make a module-wide count depend
// on the threads' interleaving; one process driving one board gets the same
// numbering on every run.
//
// Several causes may be armed at once, on the same or other accesses;
// armed causes that have not fired yet are dropped at testbed reset (or by
// disarm()). raise_now() raises a cause at once through the same path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/board.h"

namespace tb::board {

enum class Cause : uint8_t {
    // Scatter-gather engine of `channel`.
    engine_done,  // moves data until its current buffer ends (main done)
    engine_ready, // moves data until it has taken its next page: the
                  // next-page registers are empty
    engine_abort, // stops on its own: status bit 27, a cause with neither
                  // main done nor ready; the core acknowledges it and
                  // counts nothing
    // Camera block of `channel` (fyn boards, camera_board_profile).
    camera_acquire,
    camera_frame_valid,
    camera_strobe,
    camera_serial, // one byte, kSerialByte, received on the serial link
    // ruk interface block (family_board_profile); channel 1-4 names the
    // signal input, ignored for the temperature alarm (which stays on
    // until set_temperature_alarm(false)).
    ruk_input,
    ruk_temperature,
    // zent/brel command block; channel ignored.
    zent_attention,
    brel_attention,
    brel_count,
};

inline constexpr uint8_t kSerialByte = 0x5A;

const char *cause_name(Cause c);

// Every cause the board's installed models can raise: the engine causes
// when it has engines, the camera causes with a camera block, the ruk
// ones with the interface block, zent's or brel's with the command block
// (by the board id's family).
std::vector<Cause> causes_of(const Board &b);

// Raises the cause now. True when the model took it: an engine that moved
// or showed the cause, a camera cause latched, a ruk input or zent/brel
// cause whose enable was set (a cause whose enable is off does not latch,
// as on the board). tb::fail when the board has no model for the cause.
bool raise_now(Board &b, Cause c, int channel = 0);

// Arms the cause for the nth access (1 = the next) to the board.
void raise_at(Board &b, Cause c, int channel, uint64_t nth_access);

// One armed cause that fired.
struct Raised {
    Cause cause;
    int channel;
    uint64_t nth;   // as armed
    bool latched;   // raise_now's answer
    Access access;  // the access it was raised in front of (value: 0, not
                    // yet served)
};
// What fired since the last reset or take, oldest first; take empties it.
std::vector<Raised> raised(const Board &b);
std::vector<Raised> take_raised(Board &b);
// Armed causes that have not fired yet.
size_t armed(const Board &b);
void disarm(Board &b);
// Raises every armed cause now, as if its access had come (a sweep whose N
// ran past the end of its window still raises its cause once). Recorded in
// raised() with access.board -1. The number raised.
size_t raise_armed_now(Board &b);
// Accesses the core made to the board since it was created: raise_at(b, c,
// ch, n) fires at access number access_count(b) + n.
uint64_t access_count(const Board &b);

std::string describe(const Raised &r);

} // namespace tb::board
