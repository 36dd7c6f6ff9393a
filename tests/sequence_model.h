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
    bool mapped[kMaxRing] = {};      // by the owner, user memory
    bool write = false;              // the ring's direction (every buffer alike)
    bool owned = false;              // the program owns the channel's DMA
    unsigned mode = 2;               // KS_DRV_BUFFER bits: copy 1, mmap 2, persistent 4
    uint32_t todo = 0, done = 0;     // the ring's counts (KG_TODO, KG_BUFDONE)
    uint32_t held = 0;               // buffers the engine was handed and still holds
    uint32_t moved = 0;              // bytes the engine moved into the buffer it works on
    Ring ring = Ring::idle;
    bool event = false;              // the program's event is registered

    // Buffers queued and not done (a free run always has more).
    uint32_t left() const
    {
        if (ring == Ring::freerun)
            return 1;
        return todo > done ? todo - done : 0;
    }
    bool all_mapped() const
    {
        for (int k = 0; k < n; ++k)
            if (!mapped[k])
                return false;
        return true;
    }
    // The engine may be handed more.
    bool loads() const
    {
        return ring == Ring::freerun || (ring == Ring::running && done + held < todo);
    }
    // Set afresh: counters at `at`, nothing runs.
    void reset(uint32_t at = 0)
    {
        todo = done = at;
        held = moved = 0;
        ring = Ring::idle;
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
