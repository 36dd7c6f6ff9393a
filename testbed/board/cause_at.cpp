// A board's causes raised at a chosen register access (see cause_at.h).
#include "board/cause_at.h"

#include <cstdio>

#include "base/board_catalogue.h"
#include "board/board_impl.h"
#include "board/camera.h"
#include "board/family_blocks.h"
#include "board/sg_engine.h"
#include "os/tb.h"

namespace tb::board {

namespace {

// More entries than any ring a test builds: an engine that never ends a
// buffer stops here instead of spinning.
constexpr int kMaxEntries = 1 << 16;

// Null when the board has no scatter-gather model; otherwise whatever the model's engine() gives
// for the channel.
std::shared_ptr<sg::Engine> engine_of(const Board &b, int channel)
{
    auto dma = sg::of(b);
    return dma ? dma->engine(channel) : nullptr;
}

// Steps the engine one entry at a time until buffers_ended changes; false when a step moves
// nothing without ending a buffer, or after kMaxEntries steps.
bool engine_done(sg::Engine &e)
{
    const unsigned ended = e.snapshot().buffers_ended;
    for (int i = 0; i < kMaxEntries; ++i) {
        if (e.snapshot().buffers_ended != ended)
            return true;
        // The count is checked again after a step that returned 0, because that very step may have
        // ended the buffer.
        if (e.step_entry() == 0 && e.snapshot().buffers_ended == ended)
            return false;
    }
    return false;
}

// Steps until no next page remains; an engine already without one answers true without stepping.
bool engine_ready(sg::Engine &e)
{
    for (int i = 0; i < kMaxEntries; ++i) {
        const auto s = e.snapshot();
        if (!s.has_next)
            return true;
        if (e.step_entry() == 0 && e.snapshot().has_next)
            return false;
    }
    return false;
}

int family_of(const Board &b) { return kiv::board_family(static_cast<kiv_u32>(b.id())); }

// Returns false so raise_now can pass it on as its answer.
bool missing(const Board &b, Cause c, const char *what)
{
    tb::fail("board %d: %s raised on a board without %s", b.index(), cause_name(c), what);
    return false;
}

} // namespace

const char *cause_name(Cause c)
{
    switch (c) {
    case Cause::engine_done: return "engine_done";
    case Cause::engine_ready: return "engine_ready";
    case Cause::engine_abort: return "engine_abort";
    case Cause::camera_acquire: return "camera_acquire";
    case Cause::camera_frame_valid: return "camera_frame_valid";
    case Cause::camera_strobe: return "camera_strobe";
    case Cause::camera_serial: return "camera_serial";
    case Cause::ruk_input: return "ruk_input";
    case Cause::ruk_temperature: return "ruk_temperature";
    case Cause::zent_attention: return "zent_attention";
    case Cause::brel_attention: return "brel_attention";
    case Cause::brel_count: return "brel_count";
    }
    // Reached only for a value outside the enum.
    return "unknown cause";
}

// The list follows the installed models in a fixed order: engine, camera, ruk, then command-block
// causes.
std::vector<Cause> causes_of(const Board &b)
{
    std::vector<Cause> v;
    if (sg::of(b))
        v.insert(v.end(), {Cause::engine_done, Cause::engine_ready, Cause::engine_abort});
    if (camera::CameraBlock::of(b))
        v.insert(v.end(), {Cause::camera_acquire, Cause::camera_frame_valid,
                           Cause::camera_strobe, Cause::camera_serial});
    if (fam::RukInterface::of(b))
        v.insert(v.end(), {Cause::ruk_input, Cause::ruk_temperature});
    if (fam::CommandBlock::of(b)) {
        // A brel-family board's command block offers attention and count; any other family gets
        // zent attention.
        if (family_of(b) == kiv::family::kBrel)
            v.insert(v.end(), {Cause::brel_attention, Cause::brel_count});
        else
            v.push_back(Cause::zent_attention);
    }
    return v;
}

bool raise_now(Board &b, Cause c, int channel)
{
    switch (c) {
    case Cause::engine_done:
    case Cause::engine_ready:
    case Cause::engine_abort: {
        auto e = engine_of(b, channel);
        if (!e)
            return missing(b, c, "that channel's engine");
        // An abort is raised directly without stepping and always counts as latched.
        if (c == Cause::engine_abort) {
            e->raise_cause();
            return true;
        }
        return c == Cause::engine_done ? engine_done(*e) : engine_ready(*e);
    }
    case Cause::camera_acquire:
    case Cause::camera_frame_valid:
    case Cause::camera_strobe:
    case Cause::camera_serial: {
        auto cam = camera::CameraBlock::of(b);
        // The channel is checked here because block() would fall back to block 0 rather than
        // refuse.
        if (!cam || channel < 0 || channel >= cam->blocks())
            return missing(b, c, "that camera");
        if (c == Cause::camera_serial)
            cam->receive(channel, {kSerialByte});
        else
            cam->raise(channel, c == Cause::camera_acquire   ? camera::kAcquire
                                : c == Cause::camera_strobe ? camera::kStrobe
                                                            : camera::kFrameValid);
        return true;
    }
    case Cause::ruk_input:
    case Cause::ruk_temperature: {
        auto ruk = fam::RukInterface::of(b);
        if (!ruk)
            return missing(b, c, "the ruk interface block");
        if (c == Cause::ruk_temperature) {
            ruk->set_temperature_alarm(true);
            return true;
        }
        // fire_input itself rejects inputs outside 1 to 4.
        return ruk->fire_input(channel);
    }
    case Cause::zent_attention:
    case Cause::brel_attention:
    case Cause::brel_count: {
        auto *cb = fam::CommandBlock::of(b);
        if (!cb)
            return missing(b, c, "the command block");
        return c == Cause::brel_count ? cb->raise_count() : cb->raise_attention();
    }
    }
    // Reached only for a value outside the enum.
    return false;
}

void raise_at(Board &b, Cause c, int channel, uint64_t nth_access)
{
    // Access 0 would be the current count, already past, so it could never fire.
    if (nth_access == 0) {
        tb::fail("board %d: %s armed for access 0; the next access is 1", b.index(),
                 cause_name(c));
        return;
    }
    auto &im = b.impl();
    std::lock_guard lk(im.mu);
    // Stores the absolute access number it fires at, so causes armed at different times each keep
    // their own target.
    im.armed.push_back({c, channel, nth_access, im.accesses + nth_access});
}

void raise_armed(Board &b, int window, uint32_t offset, int width, Dir dir, uint32_t value)
{
    auto &im = b.impl(); // mu held, the access already counted
    const uint64_t n = im.accesses;
    const Access a{b.index(), window, offset, width, dir, value};
    // Fires every armed cause whose target equals the current count, in the order they were armed.
    for (size_t i = 0; i < im.armed.size();) {
        if (im.armed[i].at != n) {
            ++i;
            continue;
        }
        const Board::Impl::ArmedCause ac = im.armed[i];
        // Erasing without advancing i leaves the next entry at the same index.
        im.armed.erase(im.armed.begin() + static_cast<long>(i));
        const bool latched = raise_now(b, ac.cause, ac.channel);
        im.raised.push_back({ac.cause, ac.channel, ac.nth, latched, a});
    }
}

std::vector<Raised> raised(const Board &b)
{
    // impl() is not const; the record is only read, under its lock.
    auto &im = const_cast<Board &>(b).impl();
    std::lock_guard lk(im.mu);
    return im.raised;
}

std::vector<Raised> take_raised(Board &b)
{
    auto &im = b.impl();
    std::lock_guard lk(im.mu);
    std::vector<Raised> out;
    // The swap hands out the record and leaves it empty.
    out.swap(im.raised);
    return out;
}

size_t armed(const Board &b)
{
    auto &im = const_cast<Board &>(b).impl();
    std::lock_guard lk(im.mu);
    return im.armed.size();
}

void disarm(Board &b)
{
    auto &im = b.impl();
    std::lock_guard lk(im.mu);
    im.armed.clear();
}

size_t raise_armed_now(Board &b)
{
    auto &im = b.impl();
    std::lock_guard lk(im.mu);
    std::vector<Board::Impl::ArmedCause> now;
    // Swapping out first empties the armed list, so armed() answers 0 afterwards, while entries
    // fire in arm order.
    now.swap(im.armed);
    for (const auto &ac : now) {
        const bool latched = raise_now(b, ac.cause, ac.channel);
        // Board -1 marks that no access was in front of it; describe() prints "after the window".
        im.raised.push_back({ac.cause, ac.channel, ac.nth, latched, Access{-1, 0, 0, 0, Dir::read, 0}});
    }
    return now.size();
}

uint64_t access_count(const Board &b)
{
    auto &im = const_cast<Board &>(b).impl();
    std::lock_guard lk(im.mu);
    return im.accesses;
}

std::string describe(const Raised &r)
{
    char buf[160];
    // Text longer than the buffer is cut by snprintf.
    std::snprintf(buf, sizeof buf, "%s ch %d at access %llu (%s)%s", cause_name(r.cause),
                  r.channel, static_cast<unsigned long long>(r.nth),
                  r.access.board < 0 ? "after the window" : describe(r.access).c_str(),
                  r.latched ? "" : ", not latched");
    return buf;
}

} // namespace tb::board
