// The family causes of a simulated board: the ruk interface block behind
// the remote registers, and the command and status block of the zent and
// brel boards (which have no remote registers).
//
// Both feed the board's interrupt wiring (board_irq.h) with the status bits
// of their pending causes and with the interrupt-configuration bits that
// let each cause reach the line (always together with bit 7).
//
// Remote-interrupt summary: whenever any family cause is pending
// (temperature, a signal input, attention, count) the board also shows
// bit 13 of KIV_STATUS. The interrupt test accepts only bits 12, 13 and
// 15, so this is how a family cause reaches the family handlers. On zent
// and brel boards bit 13 is the attention bit itself: a brel count
// interrupt shows as attention and count together.
//
// ruk interface block (remote registers; claimed before the remote file's
// own models, so on boards with the indirect pair 0x03/0x04 are these):
//   0x00 KIV_INTFC_CFG      bit 3 interface enable, bits 4-7 enables of
//                           signal inputs 1-4. An input latches only while
//                           its enable is set; clearing the enable
//                           acknowledges it.
//   0x01 RUK_STATUS         bit 3 overflow (set by the test).
//   0x03 KIV_INTFC_STAT     bits 4-7 inputs pending; bits 0-3 as written.
//   0x04 KIV_INTFC_INT_CTRL bit 4 lets the inputs out (with intcfg bit 6).
//   Temperature alarm: a level the test sets; KIV_STATUS bit 11, reaches
//   the line with intcfg bit 5.
//
// zent/brel command and status block (window 0):
//   0xC4 DMACFG16 command word: byte 0xC5 is the interrupt-configuration
//        byte (bit 13 attention enable = intcfg 5, 14 count enable =
//        intcfg 6, 15 board interrupt enable = intcfg 7).
//   0xC6 KIV_REG_C6, 0xCA KIV_REG_CA: plain 16-bit registers.
//   0xC8 KIV_STATUS16 (read-only): bit 13 attention, 14 count, the
//        engines' bit 15, and fields the test sets (bits 4-6, 8-10).
//   Attention latches only while bit 13 is set and stays latched while the
//   enable is low (the interrupt entry masks it around the handler); a
//   rising edge of bit 13, the handler's re-arm, clears it. The count
//   latches only while bit 14 is set; clearing bit 14 acknowledges it.
//   0xCC (BREL_XFER_COUNT) is plain memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "board/board.h"

namespace tb::board {

namespace irq {
class BoardIrq;
}

namespace fam {

inline constexpr uint32_t kSummary = 0x2000;     // KIV_STATUS bit 13
inline constexpr uint32_t kTempAlarm = 0x0800;   // bit 11
inline constexpr uint32_t kAttention = 0x2000;   // zent/brel bit 13
inline constexpr uint32_t kCount = 0x4000;       // brel bit 14
inline constexpr uint8_t kGateTemp = 0x20;       // intcfg bits that let a cause out
inline constexpr uint8_t kGateRemote = 0x40;

// ---- ruk --------------------------------------------------------------------

namespace ruk {
inline constexpr uint8_t kCfg = 0x00;
inline constexpr uint8_t kStatus = 0x01;
inline constexpr uint8_t kStat = 0x03;
inline constexpr uint8_t kIntCtrl = 0x04;
inline constexpr uint8_t kReg0F = 0x0F;
inline constexpr uint8_t kOverflow = 0x08;
inline constexpr uint8_t kIntOut = 0x10;
inline constexpr uint8_t kInputs = 0xF0;
inline constexpr uint8_t input_bit(int n) { return static_cast<uint8_t>(0x10u << (n - 1)); }
} // namespace ruk

class RukInterface {
public:
    // Needs the board's remote registers and interrupt wiring (tb::fail
    // otherwise).
    static std::shared_ptr<RukInterface> install(Board &b);
    static std::shared_ptr<RukInterface> of(const Board &b);

    // Signal input n (1-4) fires; true when it latched (its enable was set).
    bool fire_input(int n);
    void set_temperature_alarm(bool on);
    void set_overflow(bool on);

    uint8_t cfg() const;
    uint8_t pending() const;
    uint8_t int_ctrl() const;

private:
    uint8_t read(uint8_t n);
    void write(uint8_t n, uint8_t v);
    void publish();

    mutable std::mutex mu_;
    std::weak_ptr<irq::BoardIrq> irq_;
    uint8_t cfg_ = 0;
    uint8_t pending_ = 0;
    uint8_t stat_low_ = 0;
    uint8_t status_ = 0;
    uint8_t int_ctrl_ = 0;
    bool overflow_ = false;
    bool temp_ = false;
};

// ---- zent and brel --------------------------------------------------------------

inline constexpr uint32_t kBlockOffset = 0xC4; // DMACFG16 up to KIV_REG_CA
inline constexpr uint32_t kBlockBytes = 8;
inline constexpr uint32_t kStatus16 = 0xC8;
inline constexpr uint16_t kAttnEnable = 0x2000;
inline constexpr uint16_t kCountEnable = 0x4000;
inline constexpr uint16_t kIntEnable = 0x8000;
inline constexpr uint16_t kStatusFields = 0x0770; // brel bits 4-6 and 8-10

class CommandBlock final : public Behaviour {
public:
    static std::shared_ptr<CommandBlock> install(Board &b);
    static CommandBlock *of(const Board &b);

    // The attention input or the transfer count fires; true when it
    // latched (its enable was set).
    bool raise_attention();
    bool raise_count();
    // Status bits 4-6 and 8-10 (others dropped).
    void set_status_fields(uint16_t v);

    uint16_t command() const;
    bool attention_pending() const;
    bool count_pending() const;
    // Status bits the block adds to KIV_STATUS16 now.
    uint32_t status_bits() const;

    // Wiring, as on the remote register file (board_irq.cpp).
    uint8_t intcfg() const { return intcfg_.load(); }
    void set_intcfg_listener(std::function<void(uint8_t)> fn);
    void attach_irq(const std::shared_ptr<irq::BoardIrq> &irq);

    uint32_t read(Context &c, uint32_t offset, int width) override;
    void write(Context &c, uint32_t offset, int width, uint32_t value) override;

private:
    void publish();

    mutable std::mutex mu_;
    // The wiring is not a register range here: the block keeps it alive.
    std::shared_ptr<irq::BoardIrq> irq_;
    std::function<void(uint8_t)> intcfg_listener_;
    std::atomic<uint8_t> intcfg_{0};
    uint16_t cmd_ = 0; // the last command word written
    bool attn_ = false;
    bool count_ = false;
    uint16_t fields_ = 0;
};

} // namespace fam

// A DMA board (dma_board_profile) with its family's causes: the ruk
// interface block on ruk boards; zent and brel boards get their command
// block from dma_board_profile itself.
Profile family_board_profile(int channels = 0, Profile base = {});

} // namespace tb::board
