// Simulated scatter-gather DMA engine: one per channel, behind the
// channel's block of DMA registers in the first window.
//
// The engine holds a current and a next scatter-gather page. The driver
// writes the next page's bus address to KIV_SG_NXT_ADDR and a command with
// the load bit to KIV_SG_NXT_CNT; an idle engine takes the page at once.
// It then fetches the page's 8-byte entries from bus memory and moves each
// entry's bytes: a pattern into memory for input pages, into a sink out of
// memory for output pages. An entry with the end flag ends a buffer (main
// done). Progress is stepped by the test, or runs on the engine's own
// thread for stress tests.
//
// KIV_SG_NXT_CNT as the engine sees it:
//   written: 0-15 next page bytes, 24 burst, 25 memory to board, 26 abort
//            (stays until a command without it), 28 main-done interrupt
//            enable, 29 load, 31 ready interrupt enable.
//   read:    the written bits above but 29, plus status:
//            16 starved (a page ran out mid-buffer, no next page),
//            17 aborted, 18 main done (a buffer ended), 23 done (the engine
//            went idle), 27 cause (set only through raise_cause(): the
//            driver compares bit 27 after each command write),
//            29 next-page registers empty, 30 SG done (the last entry of the
//            current page was fetched).
//            Status bits 16-23, 27 and 30 stay set until written 0 after a
//            read showed them: an event between the driver's read and its
//            write-back survives the write.
// Interrupt causes of a channel: main done (18) with its enable (28); the
// next-page registers empty (29) with the ready enable (31); bit 27.
//
// Locking: every engine has its own mutex, taken after the board's lock
// when a register access reaches the engine; the board's engine state has
// one more, taken after an engine's. The line listener runs under it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "board/board.h"

namespace tb::board::sg {

// Offsets within a channel's block.
inline constexpr uint32_t kCurAddr = 0x00;   // KIV_DMA_CUR_ADDR
inline constexpr uint32_t kCurCnt = 0x08;    // KIV_DMA_CUR_CNT
inline constexpr uint32_t kSgCurAddr = 0x10; // KIV_SG_CUR_ADDR
inline constexpr uint32_t kSgNxtAddr = 0x14; // KIV_SG_NXT_ADDR
inline constexpr uint32_t kSgNxtCnt = 0x1C;  // KIV_SG_NXT_CNT
inline constexpr uint32_t kBlockStride = 32;
inline constexpr uint32_t kBlockHighBase = 0x200;

// KIV_SG_NXT_CNT bits.
inline constexpr uint32_t kCountMask = 0x0000FFFFu;
inline constexpr uint32_t kStStarved = 1u << 16;
inline constexpr uint32_t kStAborted = 1u << 17;
inline constexpr uint32_t kStMainDone = 1u << 18;
inline constexpr uint32_t kStDone = 1u << 23;
inline constexpr uint32_t kBurst = 1u << 24;
inline constexpr uint32_t kWrite = 1u << 25;
inline constexpr uint32_t kAbort = 1u << 26;
inline constexpr uint32_t kCause = 1u << 27;
inline constexpr uint32_t kMainDoneEn = 1u << 28;
inline constexpr uint32_t kLoad = 1u << 29; // write: load; read: next registers empty
inline constexpr uint32_t kSgDone = 1u << 30;
inline constexpr uint32_t kReadyEn = 1u << 31;
// Bits that read back as written.
inline constexpr uint32_t kWrittenBits = kCountMask | kBurst | kWrite | kAbort | kMainDoneEn |
                                         kReadyEn;
// Status bits that only a write of 0 clears.
inline constexpr uint32_t kClearOnZero = 0x00FF0000u | kCause | kSgDone;

// Scatter-gather entry count word: end of buffer.
inline constexpr uint32_t kEntryEnd = 0x00010000u;

// KIV_STATUS bit through which the board reports its engines' causes.
inline constexpr uint32_t kStatusDmaInt = 0x8000u;

// First-window offset of a channel's block for a board id.
uint32_t block_base(int board_id, int channel);

// The input pattern: byte `offset` of the `seq`-th buffer the channel fills
// (buffers counted from 0 at install or reset_stream()).
uint8_t pattern_byte(int channel, uint32_t seq, uint32_t offset);
// Index of the first byte of [p, p+n) that differs from the pattern from
// `offset` on, or -1 when all match.
long pattern_mismatch(const uint8_t *p, size_t n, int channel, uint32_t seq, uint32_t offset);

enum class Reg { sg_nxt_cnt, sg_nxt_addr };

class BoardDma;

class Engine final : public Behaviour {
public:
    Engine(std::shared_ptr<BoardDma> dma, int channel, uint32_t base);
    ~Engine() override;
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    uint32_t read(Context &c, uint32_t offset, int width) override;
    void write(Context &c, uint32_t offset, int width, uint32_t value) override;

    int channel() const { return channel_; }
    uint32_t base() const { return base_; }

    // ---- progress (deterministic) ----
    // Moves up to n bytes; returns the bytes moved. Stops early when the
    // engine runs out of pages, is aborted or frozen.
    size_t step(size_t n);
    // Finishes the current entry, or takes and finishes the next one when
    // the current one is done. Returns the bytes moved.
    size_t step_entry();
    // Runs until no page is left (or abort, freeze). Bounded by the pages
    // the engine holds, which nothing adds while it runs.
    size_t run_until_idle();
    // Runs until an interrupt cause is pending or the engine is idle.
    size_t run_until_interrupt();

    // ---- free-running mode (stress tests) ----
    // Moves `chunk` bytes per round on a thread of its own until stop(), or
    // until `limit` bytes were moved when limit is not 0. Idle, it sleeps
    // until a register write or a release of the freeze gives it work.
    void start(size_t chunk = 512, uint64_t limit = 0);
    void stop();
    bool running() const;
    // Free-running only: hold at the end of a buffer while its main-done
    // interrupt is enabled and not yet acknowledged, and move nothing while
    // the board's interrupt is being serviced (BoardDma::set_servicing).
    // Stands for a host that services an interrupt before the next buffer
    // ends, which the driver's one-completion-per-interrupt counting relies
    // on (off at install).
    void set_hold_at_main_done(bool on);

    // ---- test hooks ----
    // The next n writes of the register are not taken; while the refused
    // write is the last one, the register never reads back as taken.
    void refuse(Reg r, unsigned n);
    unsigned refused(Reg r) const; // writes refused so far
    // Counter freeze (remote register KIV_DSBLDMA): while frozen the engine
    // neither takes pages nor moves data, so its counters hold still.
    void set_freeze(bool on);
    bool frozen() const;
    unsigned freezes() const; // times the freeze was set
    // Bytes the engine moves each time the freeze is released, standing in
    // for the transfer going on between two samples.
    void set_step_on_release(size_t n);
    // Sets status bit 27, a cause without main done or ready.
    void raise_cause();
    // Input pattern restarts at buffer `seq`, offset 0.
    void reset_stream(uint32_t seq = 0);
    // Back to power-on: no pages, registers 0 but "next empty".
    void reset();
    // A program named this engine's registers in a write (the register codes
    // reach any register): a load the engine cannot take, an address not
    // mapped and a page given back while the engine holds it are from then on
    // the program's doing. The engine drops the load or stops as before, and
    // counts the fault instead of failing the test. Cleared by reset().
    void set_program_driven();
    unsigned program_faults() const;

    // ---- what happened ----
    struct Snapshot {
        uint32_t cur_addr, cur_cnt, sg_cur_addr, sg_nxt_addr, sg_nxt_cnt;
        bool has_current, has_next, pending;
        uint32_t seq, offset;      // input stream position
        uint64_t bytes;            // moved in total
        unsigned loads, pages, entries, buffers_ended, aborts;
    };
    Snapshot snapshot() const;
    bool idle() const; // no current and no next page
    // The engine will still fetch from or move through the bus page at
    // page_base (its current or next scatter-gather page, or the data page
    // of the entry in progress).
    bool holds(uint32_t page_base) const;
    bool pending() const;
    // Bytes taken out of memory, one vector per output buffer (split at
    // end flags; the last may be partial).
    std::vector<std::vector<uint8_t>> output() const;
    std::vector<uint8_t> output_bytes() const; // all of them, in order
    void clear_output();

private:
    struct Page {
        uint32_t addr = 0;
        uint32_t bytes = 0;
        bool write = false;
    };
    struct Entry {
        uint32_t bus = 0;
        uint32_t bytes = 0;
        uint32_t done = 0;
        bool end = false;
        bool valid = false;
    };
    enum class Stop { budget, entry, cause, main_done };

    // All under mu_.
    uint32_t read_reg(uint32_t reg) const;
    void write_cnt(uint32_t v);
    void raise_locked(uint32_t bits);
    void abort_locked();
    void load_locked(uint32_t cmd);
    void take_next_locked();
    bool fetch_entry_locked();
    void finish_entry_locked();
    void halt_locked(const char *why, uint32_t bus);
    bool is_fault_locked(); // counts it when the program drives the engine
    size_t run_locked(size_t budget, Stop stop);
    uint32_t cur_addr_locked() const;
    bool pending_locked() const;
    bool main_done_pending_locked() const;
    void update_cause_locked();
    void thread_main(size_t chunk, uint64_t limit);

    std::shared_ptr<BoardDma> dma_;
    const int channel_;
    const uint32_t base_;

    mutable std::mutex mu_;
    std::condition_variable work_;
    uint32_t cmd_ = 0;    // written bits
    uint32_t status_ = 0; // status bits
    uint32_t seen_ = 0;   // status bits a read of KIV_SG_NXT_CNT has shown
    uint32_t nxt_addr_ = 0;
    bool has_cur_ = false, has_next_ = false;
    Page cur_, next_;
    uint32_t fetched_ = 0; // entries of cur_ fetched
    uint32_t sg_cur_ = 0;
    Entry ent_;
    uint32_t last_addr_ = 0; // KIV_DMA_CUR_ADDR while no entry is held
    bool frozen_ = false;
    unsigned freezes_ = 0;
    size_t step_on_release_ = 0;
    unsigned refuse_[2] = {};
    unsigned refused_[2] = {};
    bool refusal_shown_[2] = {}; // the last write was refused
    uint32_t refused_value_[2] = {};
    uint32_t seq_ = 0, offset_ = 0;
    std::vector<std::vector<uint8_t>> out_;
    bool out_open_ = false; // the last output buffer has not ended
    // Stands for memory a program named by bus address: a bus page of it.
    std::vector<uint8_t> program_mem_ = std::vector<uint8_t>(4096);
    uint64_t bytes_ = 0;
    unsigned loads_ = 0, pages_ = 0, entries_ = 0, ended_ = 0, aborts_ = 0;
    bool program_driven_ = false;
    unsigned program_faults_ = 0;
    bool pending_ = false;

    std::thread thread_;
    bool stopping_ = false; // under mu_
    bool hold_at_main_done_ = false; // under mu_
    bool running_ = false;  // under mu_
};

// The engines of one board and what the board reports of them: the DMA
// interrupt status, and the FPGA DONE bit the completion path tests.
class BoardDma {
public:
    explicit BoardDma(int board_index, int board_id);
    int board_index() const { return board_index_; }
    int board_id() const { return board_id_; }

    std::shared_ptr<Engine> engine(int channel) const; // null when none
    int channels() const;

    // True while any engine has a cause pending.
    bool pending() const;
    // Channels with a cause pending, bit i for channel i (channels 0-63).
    uint64_t pending_channels() const;
    // The engines' part of KIV_STATUS: kStatusDmaInt while a cause is pending.
    uint32_t status_bits() const;
    // Called with the new value whenever pending() changes, and once when
    // set. It runs under engine locks, so it may only touch atomics (as
    // Board::set_line does): never a register, never the interrupt.
    void set_listener(std::function<void(bool)> fn);

    // DMACFG bit 20: the interface FPGA is configured (true at install).
    // Lock-free, so register models may ask under their own locks.
    bool fpga_done() const;
    void set_fpga_done(bool on);

    // KIV_DSBLDMA written: channel -1 freezes or releases every engine.
    void freeze(int channel, bool on);

    // The board's interrupt handler runs (whoever delivers it says so).
    void set_servicing(bool on) { servicing_.store(on); }
    bool servicing() const { return servicing_.load(); }

    // Used by the engines.
    void add_engine(int channel, std::weak_ptr<Engine> e);
    void set_pending(int channel, bool on);

private:
    const int board_index_;
    const int board_id_;
    mutable std::mutex mu_;
    std::vector<std::weak_ptr<Engine>> engines_;
    std::vector<bool> pending_;
    std::atomic<bool> fpga_done_{true};
    std::atomic<bool> servicing_{false};
    std::function<void(bool)> listener_;
};

// Attaches engines for channels 0 .. channels-1 to the board's DMA blocks
// and returns the board's engine state. A channel whose registers would
// land on the board registers at 0xC4-0xCF is refused (tb::fail).
std::shared_ptr<BoardDma> install(Board &b, int channels);
// The engine state installed on a board, or null.
std::shared_ptr<BoardDma> of(const Board &b);
// install(), and KIV_STATUS (0xC8) reports the engines' causes as the
// board's status register does, so the interrupt entry accepts them.
std::shared_ptr<BoardDma> install_reporting(Board &b, int channels);

} // namespace tb::board::sg
