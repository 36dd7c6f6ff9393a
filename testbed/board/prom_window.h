// The configuration PROM's address/data window in window 0: KIV_FLASHROM_ADDR
// (0x80) and KIV_FLASHROM_DATA (0x84) in front of a plain byte store.
//
// A write of ADDR latches the address (bits 0-22); with bit 24 (the write
// strobe) it also stores the low byte of DATA there. A read of DATA gives the
// byte at the latched address. ADDR reads back as last written. The window
// keeps its own access sequence so a test can assert the order of a cycle.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "board/board.h"
#include "board/poll_watch.h"

namespace tb::board {

class PromWindow final : public Behaviour {
public:
    static constexpr uint32_t kAddr = 0x80;
    static constexpr uint32_t kData = 0x84;
    static constexpr uint32_t kStrobe = 1u << 24;
    static constexpr uint32_t kAddrMask = 0x7FFFFF;

    static std::shared_ptr<PromWindow> install(Board &b);

    uint8_t byte(uint32_t addr) const; // 0xFF where nothing was written
    void set_byte(uint32_t addr, uint8_t v);
    uint64_t write_cycles() const;
    // Every access to the window, oldest first (offset, direction, value).
    struct Step {
        uint32_t offset;
        Dir dir;
        uint32_t value;
        bool operator==(const Step &) const = default;
    };
    std::vector<Step> steps() const;
    void clear_steps();

    uint32_t read(Context &c, uint32_t offset, int width) override;
    void write(Context &c, uint32_t offset, int width, uint32_t value) override;

private:
    mutable std::mutex mu_;
    uint32_t addr_ = 0;
    uint32_t data_ = 0;
    uint64_t cycles_ = 0;
    std::map<uint32_t, uint8_t> mem_;
    std::vector<Step> steps_;
    PollWatch poll_; // reads since the last write
};

} // namespace tb::board
