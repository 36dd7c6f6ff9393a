// One channel as a program sees it: the ring it set up, what it queued,
// what the engine was handed and what is done, and what each call answers
// and changes. Written from the control codes' documented meaning; the
// only thing it learns from the board is when the engine took a buffer
// (a load), which no call answers.
#pragma once

#include <cstdint>
#include <string>

namespace seqmodel {

// Errors a refusal answers.
inline constexpr int kInval = -22;

enum class Ring {
    idle,      // nothing queued beyond done
    running,   // counted: queued work loads and completes
    finishing, // KS_STOPBUF 1: what the engine holds completes, nothing more loads
    freerun,   // KS_STARTBUF 0
    stopped,   // KS_STOPBUF 0 (or another abort): nothing loads until the owner restarts
};

inline const char *ring_name(Ring r)
{
    switch (r) {
    case Ring::idle: return "idle";
    case Ring::running: return "running";
    case Ring::finishing: return "finishing";
    case Ring::freerun: return "free-running";
    case Ring::stopped: return "stopped";
    }
    return "?";
}

inline constexpr int kMaxRing = 3;

struct Channel {
    int n = 1;                       // ring size
    bool mapped[kMaxRing] = {};      // by the owner
    bool driver[kMaxRing] = {};      // mapped over driver pages (copy or mmap mode)
    bool write = false;              // the ring's direction (every buffer alike)
    bool owned = false;              // the program owns the channel's DMA
    unsigned mode = 2;               // KS_DRV_BUFFER bits: copy 1, mmap 2, persistent 4
    uint32_t todo = 0, done = 0;     // the ring's counts (KG_TODO, KG_BUFDONE)
    uint32_t held = 0;               // buffers the engine was handed and still holds
    uint32_t moved = 0;              // bytes the engine moved into the buffer it works on
    Ring ring = Ring::idle;
    bool starved = false;            // started, waits for its next buffer to be mapped
    bool ran = false;                // the engine took a buffer since the ring was idle or stopped
    bool event = false;              // the program's event is registered

    // Buffers queued and not done (a free run always has more).
    uint32_t left() const
    {
        if (ring == Ring::freerun)
            return 1;
        return todo > done ? todo - done : 0;
    }
    // Every buffer still to load is mapped: the engine can take them in turn.
    bool left_mapped() const
    {
        const uint32_t from = done + held;
        const uint32_t to = ring == Ring::freerun ? from + (uint32_t)n : todo;
        for (uint32_t c = from; c < to && c < from + (uint32_t)n; ++c)
            if (!mapped[c % (uint32_t)n])
                return false;
        return true;
    }
    // Started, it ran, and waits for its next buffer to be mapped: the
    // ring still runs.
    bool live() const { return starved && ran; }
    // The next buffer to load is mapped.
    bool next_mapped() const { return mapped[(done + held) % (uint32_t)n]; }
    // The engine may be handed more.
    bool loads() const
    {
        if (ring == Ring::freerun)
            return next_mapped();
        // A started ring that waited for its next buffer may take it once
        // it is mapped, at whatever interrupt comes.
        if (ring == Ring::stopped && starved)
            return done + held < todo && next_mapped();
        return ring == Ring::running && done + held < todo && next_mapped();
    }
    // Slot k is queued in the engine's reach: held, or waiting its turn
    // while the engine holds one (every slot of the ring in a free run).
    bool in_reach(int k) const
    {
        if (k >= n)
            return false;
        if (ring == Ring::freerun)
            return true;
        // A ring that ran and waits for its next buffer still reaches it.
        if ((held == 0 && !live()) || todo <= done)
            return false;
        const uint32_t pending = todo - done;
        if (pending >= (uint32_t)n)
            return true;
        const uint32_t first = done % (uint32_t)n;
        const uint32_t dist = (uint32_t)k >= first ? (uint32_t)k - first : (uint32_t)k + (uint32_t)n - first;
        return dist < pending;
    }
    // Set afresh: counters at `at`, nothing runs.
    void reset(uint32_t at = 0)
    {
        todo = done = at;
        held = moved = 0;
        ring = Ring::idle;
        starved = ran = false;
    }
    std::string show() const
    {
        std::string s = "ring " + std::to_string(n) + " " + ring_name(ring) + ", todo " +
                        std::to_string(todo) + " done " + std::to_string(done) + " held " +
                        std::to_string(held) + ", mapped ";
        for (int k = 0; k < n && k < kMaxRing; ++k)
            s += mapped[k] ? "1" : "0";
        s += owned ? ", owned" : ", no owner";
        s += ", mode " + std::to_string(mode);
        return s;
    }
};

} // namespace seqmodel
