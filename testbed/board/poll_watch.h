// A poll that never ends. Every wait of the core is bounded, the longest by
// the main FPGA load's 10,000,002 reads of DONE. The simulated PROM and
// FPGA ports count the reads of one uninterrupted poll and name it as a
// failure once it runs to twice that bound, so an unbounded busy wait ends
// the test with its name instead of running into ctest's time limit.
#pragma once

#include <cstdint>

#include "os/tb.h"

namespace tb::board {

inline constexpr uint64_t kLongestCoreBound = 10000002;
inline constexpr uint64_t kPollReadLimit = 2 * kLongestCoreBound;

class PollWatch {
public:
    // One more read of the same poll; `what` names the poll in the failure.
    void read(const char *what)
    {
        if (++reads_ == kPollReadLimit)
            tb::fail("%s: a poll ran %llu reads without an end (twice the core's longest bound): "
                     "an unbounded busy wait",
                     what, static_cast<unsigned long long>(reads_));
    }
    // Anything that is not this poll again: the count starts over.
    void moved() { reads_ = 0; }
    uint64_t reads() const { return reads_; }

private:
    uint64_t reads_ = 0;
};

} // namespace tb::board
