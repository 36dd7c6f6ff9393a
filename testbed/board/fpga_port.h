// The main FPGA's serial configuration port in DMACFG (window 0, 0xC4).
//
// Configuration port, DMACFG bits 16-21:
//   - a write with bits 16-19 all low resets the FPGA (program);
//   - a write with bits 18-19 high and 17 low releases it to configure;
//   - while configuring, every write with bits 17-19 high clocks bit 16 in,
//     most significant bit of each byte first;
//   - DONE (bit 20) and INIT (bit 21) follow a script: DONE drops a given
//     number of reads after the program write (or never), INIT rises a given
//     number of reads after the release (or never), DONE rises once a given
//     number of bits were clocked (or never).
// Until the first program write the port leaves bits 20-21 to the rest of
// the board. The port counts its accesses and keeps the clocked stream
// itself, so a load of millions of writes can run with the board's access
// log off.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "board/board.h"
#include "board/poll_watch.h"
#include "board/remote_regs.h"

namespace tb::board {

namespace cfgport {
inline constexpr uint32_t kData = 1u << 16;
inline constexpr uint32_t kClockBits = 0x000E0000u; // bits 17-19
inline constexpr uint32_t kPortBits = 0x000F0000u;  // bits 16-19
inline constexpr uint32_t kRelease = 0x000C0000u;
inline constexpr uint32_t kDone = 1u << 20;
inline constexpr uint32_t kInit = 1u << 21;
} // namespace cfgport

class ConfigPort final : public DmaCfgPort {
public:
    // On the board's remote registers (installed first when missing).
    static std::shared_ptr<ConfigPort> install(Board &b);

    // ---- script (takes effect from the next program write) ----
    void set_done_drop_after(std::optional<uint64_t> reads); // default 0: at once
    void set_init_rise_after(std::optional<uint64_t> reads); // default 0: at once
    void set_done_after_bits(std::optional<uint64_t> bits);  // default never

    // ---- what the port saw ----
    std::vector<uint8_t> stream() const; // whole bytes clocked since the release
    uint64_t bits() const;               // bits clocked since the release
    uint64_t writes() const;             // writes that reached the port bits
    uint64_t reads() const;              // reads of the DONE/INIT byte
    uint64_t programs() const;           // program writes
    uint64_t releases() const;
    // Port bits (16-19) of every write that was not a data clock, in order.
    std::vector<uint32_t> control_writes() const;
    bool configuring() const;

    // DmaCfgPort
    void written(uint32_t word) override;
    int lines() override;

private:
    enum class State { idle, programming, configuring };

    mutable std::mutex mu_;
    State state_ = State::idle;
    std::optional<uint64_t> done_drop_after_ = 0;
    std::optional<uint64_t> init_rise_after_ = 0;
    std::optional<uint64_t> done_after_bits_;
    uint64_t state_reads_ = 0; // reads since the last program or release
    uint64_t bits_ = 0;
    uint8_t shift_ = 0;
    std::vector<uint8_t> stream_;
    uint64_t writes_ = 0;
    uint64_t reads_ = 0;
    uint64_t programs_ = 0;
    uint64_t releases_ = 0;
    std::vector<uint32_t> control_writes_;
    PollWatch poll_; // reads of DONE/INIT since the last write
};

} // namespace tb::board
