// A mezzanine FPGA behind the remote registers base+0 (data FIFO), +1
// (control), +2 (status) and +4 (aux control).
//
// Setting the PROG_L bit of the control register asserts PROG_L: the FPGA
// resets and the FIFO empties; clearing it starts configuration. Data bytes
// enter a 15-byte FIFO that drains a chosen number of bytes per status read
// and as many per microsecond of the testbed's clock (a delay empties it).
// Status shows INIT and DONE on the wired masks and the fill level in bits
// 4-7. A write to a full FIFO is counted as an overflow and dropped.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "os/tb_os.h"

namespace tb::board {

class MezzFpga {
public:
    struct Wiring {
        uint8_t base = 0x40;     // remote number of the data FIFO
        uint8_t init_mask = 0x01; // status bits the FPGA drives
        uint8_t done_mask = 0x02;
        uint8_t prog_l = 0x02;   // control bit that asserts PROG_L
    };
    static constexpr uint32_t kFifoBytes = 15;

    static std::shared_ptr<MezzFpga> install(Board &b, Wiring w);
    static std::shared_ptr<MezzFpga> install(Board &b) { return install(b, Wiring{}); }

    // ---- script ----
    void set_drain_per_status_read(uint32_t n); // default 15; 0: the FIFO never drains
    void set_done_after_bytes(std::optional<uint64_t> n); // default never
    void set_init_drop_after_bytes(std::optional<uint64_t> n); // default never
    void set_init_high_in_reset(bool on);  // INIT wrongly high while PROG_L is asserted
    void set_done_high_in_reset(bool on);  // DONE wrongly high while PROG_L is asserted
    void set_init_stays_low(bool on);      // INIT never rises after the release
    void set_aux(uint8_t v);               // as a board reset leaves it

    // ---- what the FPGA saw ----
    std::vector<uint8_t> stream() const; // bytes that entered the FIFO since the release
    uint64_t overflows() const;
    uint32_t max_fill() const;
    uint8_t control() const;
    uint8_t aux() const;
    std::vector<uint8_t> aux_writes() const;
    std::vector<uint8_t> control_writes() const;
    uint64_t resets() const; // PROG_L assertions
    // Register accesses by the innermost lock the accessing thread held
    // ("" for none), e.g. "the board critical section (tag 5)".
    std::map<std::string, uint64_t> accesses_by_lock() const;
    // The wiring can change between loads of one test.
    void rewire(Wiring w);

private:
    uint8_t status_locked();
    void drain_locked(uint32_t n);
    void control_write(uint8_t v);
    void data_write(uint8_t v);
    void note_access();

    mutable std::mutex mu_;
    Wiring w_;
    uint32_t drain_ = kFifoBytes;
    std::optional<uint64_t> done_after_;
    std::optional<uint64_t> init_drop_after_;
    bool init_high_in_reset_ = false;
    bool done_high_in_reset_ = false;
    bool init_stays_low_ = false;
    bool in_reset_ = false;
    bool configuring_ = false;
    uint32_t fill_ = 0;
    uint32_t max_fill_ = 0;
    uint64_t drained_ = 0;
    uint64_t last_us_ = 0; // virtual time of the last status read
    uint64_t overflows_ = 0;
    uint64_t resets_ = 0;
    uint8_t control_ = 0;
    uint8_t aux_ = 0;
    std::vector<uint8_t> stream_;
    std::vector<uint8_t> aux_writes_;
    std::vector<uint8_t> control_writes_;
    std::map<tb::os::LockKey, uint64_t> by_lock_;
};

} // namespace tb::board
