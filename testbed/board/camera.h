// Simulated camera block of a fyn board: the camera remote registers of
// each channel (behind the remote index/data pair, placed per channel by
// the board id's remote stride; boards without a stride share one block),
// a receive FIFO the test fills, the bytes the driver sends, and the
// acquire, frame-valid (trigger) and strobe causes.
//
// Registers (number within a block):
//   0x00 FYN_COMMAND    written whole: 0x04 acknowledges acquire, 0x10
//                       frame valid; every write is kept (commands())
//   0x01 FYN_STATUS     bit 0 overflow, cleared by the read that shows it
//   0x02 KIV_INTFC_CTRL bit 7 acquire interrupt enable
//   0x05 FYN_UTIL3      bit 3 frame valid reported as trigger (kept only)
//   0x06 FYN_DATA_PATH  kept
//   0x0A FYN_SERIAL_DATA read: takes the oldest received byte (0 when none);
//                       write: sends a byte (echoed into the FIFO on request)
//   0x0B FYN_INT_STATUS computed on every read: bit 0 a received byte
//                       waits, bit 1 transmitter ready, bit 3 strobe,
//                       bit 4 frame valid, bit 5 acquire
//   0x0C FYN_INT_CONTROL bit 0 receive and bit 3 transmit interrupt enable,
//                       bit 4 event interrupt enable, bit 7 strobe enable:
//                       clearing it acknowledges the strobe
//   0x10 FYN_FRAME_CONTROL bit 3 frame-valid interrupt enable
// A block requests the board's remote interrupt (KIV_STATUS bit 13) while
// any enabled cause is pending: received byte, transmitter ready, and the
// events, which also need bit 4 of FYN_INT_CONTROL.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "board/board.h"

namespace tb::board::camera {

inline constexpr uint8_t kCommand = 0x00;
inline constexpr uint8_t kStatus = 0x01;
inline constexpr uint8_t kIntfcCtrl = 0x02;
inline constexpr uint8_t kUtil3 = 0x05;
inline constexpr uint8_t kDataPath = 0x06;
inline constexpr uint8_t kSerialData = 0x0A;
inline constexpr uint8_t kIntStatus = 0x0B;
inline constexpr uint8_t kIntControl = 0x0C;
inline constexpr uint8_t kFrameControl = 0x10;

// FYN_INT_STATUS bits.
inline constexpr uint8_t kRx = 0x01;
inline constexpr uint8_t kTx = 0x02;
inline constexpr uint8_t kStrobe = 0x08;
inline constexpr uint8_t kFrameValid = 0x10;
inline constexpr uint8_t kAcquire = 0x20;

// KIV_STATUS bit the camera raises (RMT_INT).
inline constexpr uint32_t kRemoteCause = 0x2000;

class CameraBlock {
public:
    CameraBlock(Board &b, int blocks, uint32_t stride);

    // Claims the camera numbers of every block in the board's remote
    // registers (installed first).
    static std::shared_ptr<CameraBlock> install(Board &b);
    static std::shared_ptr<CameraBlock> of(const Board &b);

    int blocks() const { return blocks_; }
    // Remote number of register n of block ch.
    uint8_t number(int ch, uint8_t n) const;

    // ---- the camera side ----
    void receive(int ch, const std::vector<uint8_t> &bytes);
    size_t rx_pending(int ch) const;
    void set_echo(int ch, bool on);             // sent bytes come back received
    void set_tx_ready(int ch, bool ready);      // true at install
    void raise(int ch, uint8_t causes);         // kStrobe, kFrameValid, kAcquire
    void frame_valid(int ch) { raise(ch, kFrameValid); }
    void acquire(int ch) { raise(ch, kAcquire); }
    void strobe(int ch) { raise(ch, kStrobe); }
    void set_overflow(int ch);

    // ---- what the driver did ----
    std::vector<uint8_t> sent(int ch) const;
    std::vector<uint8_t> commands(int ch) const;
    uint8_t reg(int ch, uint8_t n) const;
    void set_reg(int ch, uint8_t n, uint8_t v);
    uint8_t latched(int ch) const; // pending event causes
    bool requesting() const;       // the remote interrupt is requested

private:
    struct Block {
        uint8_t regs[0x11] = {};
        std::deque<uint8_t> rx;
        std::vector<uint8_t> sent;
        std::vector<uint8_t> commands;
        uint8_t latched = 0;
        bool overflow = false;
        bool echo = false;
        bool tx_ready = true;
    };

    uint8_t read_locked(Block &k, uint8_t n);
    void write_locked(Block &k, uint8_t n, uint8_t v);
    uint8_t int_status_locked(const Block &k) const;
    bool requests_locked(const Block &k) const;
    void update_locked();
    Block &block(int ch);
    const Block &block(int ch) const;

    Board &board_;
    const int blocks_;
    const uint32_t stride_;
    mutable std::mutex mu_;
    std::vector<Block> blk_;
    bool requesting_ = false;
};

// A DMA board (dma_board_profile) with its camera blocks.
Profile camera_board_profile(int channels = 0, Profile base = {});

} // namespace tb::board::camera
