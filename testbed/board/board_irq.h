// Board-level interrupt wiring of a simulated DMA board: the status
// register KIV_STATUS and the interrupt line.
//
// KIV_STATUS (window 0, 0xC8, read-only) shows bit 15 while any engine of
// the board has a cause pending, plus the device causes a test sets
// (bits 0-14; the completion path looks at 11-14, the interrupt test at 12
// and 13), plus the family causes of family_blocks.h. DMACFG bit 20 reads
// the engines' fpga_done(). On zent and brel boards the command block
// serves KIV_STATUS and the interrupt-configuration byte instead of the
// remote register file.
//
// The line is level-triggered and follows every change of its inputs:
//   asserted = intcfg bit 7 (DMA enable) and
//              (an engine cause pending, or device causes with intcfg bit 6,
//               or a family cause with the intcfg bit it needs)
// so it stays up until the completion acknowledges the engine (or the test
// clears its device causes), and drops while the handler has the board's
// interrupts disabled.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "board/board.h"

namespace tb::board {

class RemoteRegs;

namespace sg {
class BoardDma;
}

namespace irq {

inline constexpr uint32_t kStatusOffset = 0xC8;
inline constexpr uint32_t kStatusDma = 0x8000;
inline constexpr uint32_t kDeviceCauseMask = 0x7FFF;
inline constexpr uint8_t kIntcfgDma = 0x80;
inline constexpr uint8_t kIntcfgRemote = 0x40;

class BoardIrq final : public Behaviour {
public:
    explicit BoardIrq(Board &b) : board_(b) {}

    // Wires KIV_STATUS, DMACFG bit 20 and the line. The board must already
    // have its remote registers and engines (tb::fail otherwise).
    static std::shared_ptr<BoardIrq> install(Board &b);
    static std::shared_ptr<BoardIrq> of(const Board &b);

    // Device causes (bits outside kDeviceCauseMask are dropped).
    void set_device_causes(uint32_t bits);
    void raise_device(uint32_t bits);
    void clear_device(uint32_t bits);
    uint32_t device_causes() const { return device_.load(); }

    // Family causes: the status bits they show and the intcfg bits that
    // let them reach the line (family_blocks.h). Atomics only.
    void set_family(uint32_t status, uint8_t gate);

    // What a read of KIV_STATUS gives now.
    uint32_t status() const;
    // Times the line was recomputed; a waiter on line changes watches it.
    uint64_t line_seq() const { return line_seq_.load(); }
    // Blocks until line_seq() differs from seen.
    void wait_line_change(uint64_t seen) const { line_seq_.wait(seen); }

    uint32_t read(Context &c, uint32_t offset, int width) override;
    void write(Context &c, uint32_t offset, int width, uint32_t value) override;

private:
    friend class InterruptPump;
    void changed();
    void update();
    void kick(); // wakes line waiters without a change

    Board &board_;
    std::atomic<bool> dma_pending_{false};
    std::atomic<uint8_t> intcfg_{0};
    std::atomic<uint32_t> device_{0};
    std::atomic<uint32_t> family_status_{0};
    std::atomic<uint8_t> family_gate_{0};
    std::atomic<uint64_t> gen_{0};
    mutable std::atomic<uint64_t> line_seq_{0};
};

// Delivers the board's interrupt whenever its line is asserted, on the
// testbed's interrupt thread, until stop(): the stress tests' interrupt
// controller.
class InterruptPump {
public:
    explicit InterruptPump(Board &b);
    ~InterruptPump();
    InterruptPump(const InterruptPump &) = delete;
    InterruptPump &operator=(const InterruptPump &) = delete;

    void stop();
    uint64_t delivered() const { return delivered_.load(); }
    uint64_t handled() const { return handled_.load(); } // the entry answered 1

private:
    void run();

    Board &board_;
    std::shared_ptr<BoardIrq> irq_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> delivered_{0};
    std::atomic<uint64_t> handled_{0};
    std::thread thread_;
};

} // namespace irq

// A whole DMA board: remote registers, one engine per channel (0: as many
// as the board id has), KIV_STATUS and the interrupt line.
Profile dma_board_profile(int channels = 0, Profile base = {});

} // namespace tb::board
