// Simulated scatter-gather DMA engine (see sg_engine.h).
#include "board/sg_engine.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>

#include "os/tb.h"
#include "os/tb_os.h"

namespace tb::board::sg {

namespace {

// Boards whose per-channel blocks sit 0x200 higher.
constexpr int kHighBlockIds[] = {0x27, 0x41, 0x45, 0x47, 0x4B, 0x51, 0x97, 0x98, 0x9A,
                                 0x9C, 0xA0, 0xA1, 0xA2, 0xA4, 0xA6, 0xA8, 0xAA, 0xAB,
                                 0xAD, 0xAF, 0xB0, 0xB1, 0xB2, 0xB4, 0xB5, 0xB6};

// These are the five register offsets each engine attaches as 4-byte behaviours, and the offsets
// install() checks against the board registers.
constexpr uint32_t kRegs[] = {kCurAddr, kCurCnt, kSgCurAddr, kSgNxtAddr, kSgNxtCnt};
// Each entry is two little-endian words: the data bus address, then a count word holding the bytes
// in its low 16 bits and the end flag. A page's byte count must be a whole number of entries.
constexpr uint32_t kEntryBytes = 8;
// run_locked never lets one move cross a 4096 boundary, so each bus_to_host call covers a single
// page. For example, at 0x1FF0 with 100 bytes left in the entry, n is 16.
constexpr uint32_t kBusPage = 4096; // the bus maps pages one by one
// Board registers no channel block may cover: DMACFG, KIV_STATUS, remote data.
constexpr uint32_t kBoardRegsFirst = 0xC4;
constexpr uint32_t kStatusReg = 0xC8; // KIV_STATUS
// The end is exclusive: the range checked is [kBoardRegsFirst, kBoardRegsEnd).
constexpr uint32_t kBoardRegsEnd = 0xD0;
// Bits of a read-back the driver compares with what it wrote.
constexpr uint32_t kCompareMask[2] = {0x9B00FFFFu, 0xFFFFFFFFu};
// The budget for run_until_idle and step_entry. Those loops end on their other break conditions,
// never on the budget.
constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

// Gives index 0 for the next-count register and 1 for the next-address register, the same indices
// write() uses for the refuse_ arrays.
int reg_index(Reg r) { return r == Reg::sg_nxt_cnt ? 0 : 1; }

// Used only to name a register in failure messages.
const char *reg_name(uint32_t reg)
{
    switch (reg) {
    case kCurAddr: return "KIV_DMA_CUR_ADDR";
    case kCurCnt: return "KIV_DMA_CUR_CNT";
    case kSgCurAddr: return "KIV_SG_CUR_ADDR";
    case kSgNxtAddr: return "KIV_SG_NXT_ADDR";
    case kSgNxtCnt: return "KIV_SG_NXT_CNT";
    default: return "an unknown register";
    }
}

// A bijective 32-bit mixer: neighbouring inputs give unrelated outputs, so a
// byte written one page, entry or buffer off never matches by accident.
uint32_t mix(uint32_t h)
{
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    h *= 0x846CA68Bu;
    h ^= h >> 16;
    return h;
}

// Mixes channel and seq separately, so every channel and every buffer gets its own key.
// pattern_byte, pattern_mismatch and run_locked all derive bytes from this key the same way and
// must stay in step.
uint32_t buffer_key(int channel, uint32_t seq)
{
    return mix(mix(static_cast<uint32_t>(channel) + 0x9E3779B9u) ^ (seq * 0x85EBCA6Bu + 1u));
}

// Process-wide record of each board's engine state and of every engine made, so stop_all can reach
// their threads. Weak pointers keep the registry from holding them alive.
struct Registry {
    std::mutex mu;
    std::map<const Board *, std::weak_ptr<BoardDma>> boards;
    std::vector<std::weak_ptr<Engine>> engines;
};

// A function-local static, built on first use whatever the order of static initialisation.
Registry &registry()
{
    static Registry r;
    return r;
}

// A free-running engine must stop before the board it serves is dropped.
// Registered before main(), so it runs ahead of the boards' own reset.
void stop_all()
{
    // The list is swapped out under the lock and the engines are stopped outside it, so no join
    // waits while the registry mutex is held. Clearing the boards makes of() return null from then
    // on.
    std::vector<std::weak_ptr<Engine>> engines;
    {
        auto &r = registry();
        std::lock_guard lk(r.mu);
        engines.swap(r.engines);
        r.boards.clear();
    }
    for (auto &w : engines)
        if (auto e = w.lock())
            e->stop();
}

// The comma expression registers stop_all during static initialisation; the bool itself is never
// read.
[[maybe_unused]] const bool g_reset_hook = (tb::on_reset(&stop_all), true);

} // namespace

// Adds one 32-byte stride per channel, adds 0x200 for a board id in the list, then keeps the low
// 16 bits. For example, channel 2 gives 0x40 on an unlisted board and 0x240 on a listed one.
uint32_t block_base(int board_id, int channel)
{
    uint32_t base = kBlockStride * static_cast<uint32_t>(channel);
    if (std::find(std::begin(kHighBlockIds), std::end(kHighBlockIds), board_id) !=
        std::end(kHighBlockIds))
        base += kBlockHighBase;
    return base & 0xFFFFu;
}

// The low byte of mix(offset ^ key). It depends only on channel, seq and offset, so a test can
// recompute any byte of any buffer.
uint8_t pattern_byte(int channel, uint32_t seq, uint32_t offset)
{
    return static_cast<uint8_t>(mix(offset ^ buffer_key(channel, seq)));
}

// The index returned is relative to p, not to offset. When n is 0 the function returns -1.
long pattern_mismatch(const uint8_t *p, size_t n, int channel, uint32_t seq, uint32_t offset)
{
    uint32_t key = buffer_key(channel, seq);
    for (size_t i = 0; i < n; ++i)
        if (p[i] != static_cast<uint8_t>(mix((offset + static_cast<uint32_t>(i)) ^ key)))
            return static_cast<long>(i);
    return -1;
}

// ---- the engine ---------------------------------------------------------------

Engine::Engine(std::shared_ptr<BoardDma> dma, int channel, uint32_t base)
    : dma_(std::move(dma)), channel_(channel), base_(base)
{
}

// Joins the free-running thread before the members it uses are destroyed.
Engine::~Engine() { stop(); }

// offset is a window offset. The aligned register is read and shifted down by its byte lane, so a
// read at base+0x1E returns the count register's bits from 16 up.
uint32_t Engine::read(Context &, uint32_t offset, int)
{
    uint32_t rel = offset - base_;
    std::lock_guard lk(mu_);
    uint32_t v = read_reg(rel & ~3u);
    // Reading the count register marks the status bits now set as seen, and only seen bits can
    // later be cleared by a write of 0.
    if ((rel & ~3u) == kSgNxtCnt)
        seen_ |= status_;
    return v >> (8 * (rel & 3u));
}

void Engine::write(Context &, uint32_t offset, int width, uint32_t value)
{
    uint32_t rel = offset - base_;
    uint32_t reg = rel & ~3u;
    std::lock_guard lk(mu_);
    // Writes to the three other registers are dropped. They fail the test only when
    // program_access_is_fault() returns true.
    if (reg != kSgNxtAddr && reg != kSgNxtCnt) {
        if (tb::board::program_access_is_fault())
            tb::fail("board %d channel %d: write of 0x%x to the read-only %s",
                     dma_->board_index(), channel_, value, reg_name(reg));
        return;
    }
    // Example: a 2-byte write at byte 2 gives sh 16 and mask 0xFFFF0000; the low half comes from
    // the register's current image.
    if (width != 4) {
        // A narrow write changes its bytes only; the status bits of the rest
        // are written back as they are, so it clears none of them.
        uint32_t sh = 8 * (rel & 3u);
        uint32_t mask = ((1u << (8 * width)) - 1u) << sh;
        // The image has no load bit, so a narrow write that leaves byte 3 alone never loads. Set
        // status bits are written back as 1, so they survive.
        uint32_t image =
            reg == kSgNxtAddr ? nxt_addr_ : (cmd_ & kWrittenBits) | (status_ & kClearOnZero);
        value = (image & ~mask) | ((value << sh) & mask);
    }
    // Index 0 for the count register and 1 for the address register, matching reg_index().
    int r = reg == kSgNxtCnt ? 0 : 1;
    // A refused write changes no state and wakes nothing. Its value is kept so read_reg can make
    // the read-back differ from it.
    if (refuse_[r] != 0) {
        --refuse_[r];
        ++refused_[r];
        refusal_shown_[r] = true;
        refused_value_[r] = value;
        return;
    }
    // A taken write ends the read-back effect of an earlier refusal.
    refusal_shown_[r] = false;
    if (reg == kSgNxtAddr)
        nxt_addr_ = value;
    else
        write_cnt(value);
    // Wakes a free-running thread that may be waiting for work.
    work_.notify_all();
}

uint32_t Engine::read_reg(uint32_t reg) const
{
    switch (reg) {
    case kCurAddr:
        return cur_addr_locked();
    case kCurCnt:
        // The bytes left in the current entry, cut to the 16-bit count field; 0 while no entry is
        // held.
        return ent_.valid ? (ent_.bytes - ent_.done) & kCountMask : 0;
    case kSgCurAddr:
        return sg_cur_;
    case kSgNxtAddr: {
        uint32_t v = nxt_addr_;
        // A refused write must never read back as taken.
        return refusal_shown_[1] && v == refused_value_[1] ? ~v : v;
    }
    case kSgNxtCnt: {
        // kLoad reads as 1 while the next-page registers are empty, so it drops to 0 from a load
        // until the engine takes the page.
        uint32_t v = (cmd_ & kWrittenBits) | status_ | (has_next_ ? 0 : kLoad);
        // If the read-back would match the refused command on the compared bits, the count field
        // is inverted so the driver sees the write as not taken.
        if (refusal_shown_[0] && ((v ^ refused_value_[0]) & kCompareMask[0]) == 0)
            v ^= kCountMask;
        return v;
    }
    default:
        return 0;
    }
}

// Status is cleared first, then the command is stored, then an abort or a load acts, and last the
// cause is recomputed from the new status and enables.
void Engine::write_cnt(uint32_t v)
{
    // Only what a read has shown can be cleared: an event that arrives
    // between the driver's read and its write-back is not lost.
    status_ &= v | ~(kClearOnZero & seen_);
    // Example: bits 18 and 16 are set and only 18 was read. Writing both as 0 clears 18 and keeps
    // 16 set and unseen.
    seen_ &= status_;
    // Abort is held in cmd_ as a level, so only a write that newly sets it aborts; repeated abort
    // writes are not counted again.
    bool was_abort = (cmd_ & kAbort) != 0;
    cmd_ = v & kWrittenBits;
    if (v & kAbort) {
        if (!was_abort)
            abort_locked();
        if (v & kLoad)
            tb::event("sg board %d ch %d: load dropped by abort", dma_->board_index(), channel_);
    } else if (v & kLoad) {
        load_locked(v);
    }
    // Status and enables may both have changed, so the channel's cause is recomputed.
    update_cause_locked();
}

void Engine::abort_locked()
{
    ++aborts_;
    // The address is captured before the entry is cleared, so KIV_DMA_CUR_ADDR keeps showing where
    // the transfer stopped.
    if (ent_.valid)
        last_addr_ = cur_addr_locked();
    ent_ = {};
    has_cur_ = has_next_ = false;
    raise_locked(kStAborted | kStDone);
    // The buffer in progress is abandoned: the next one starts afresh.
    if (offset_ != 0) {
        // seq_ advances only when the buffer had received bytes; an abort between buffers leaves
        // the stream where it was.
        ++seq_;
        offset_ = 0;
    }
    // The next output bytes start a new vector.
    out_open_ = false;
}

// The page address is nxt_addr_ at the moment of the load, so the address must be written before
// the command.
void Engine::load_locked(uint32_t cmd)
{
    uint32_t bytes = cmd & kCountMask;
    // An occupied next slot drops the load. It fails the test unless the program drives the
    // engine, in which case it is counted.
    if (has_next_) {
        if (is_fault_locked())
            tb::fail("board %d channel %d: page 0x%08x loaded while the next-page registers "
                     "still hold page 0x%08x",
                     dma_->board_index(), channel_, nxt_addr_, next_.addr);
        return;
    }
    // Example: a command with 20 bytes is dropped because 20 is not a multiple of 8, and so is a
    // command with 0 bytes.
    if (bytes == 0 || bytes % kEntryBytes != 0) {
        if (is_fault_locked())
            tb::fail("board %d channel %d: page 0x%08x loaded with %u bytes, not a whole number "
                     "of entries",
                     dma_->board_index(), channel_, nxt_addr_, bytes);
        return;
    }
    next_ = {nxt_addr_, bytes, (cmd & kWrite) != 0};
    has_next_ = true;
    ++loads_;
    // A frozen engine leaves the page in the next slot until set_freeze(false) takes it.
    if (!has_cur_ && !frozen_)
        take_next_locked();
}

void Engine::raise_locked(uint32_t bits)
{
    status_ |= bits;
    seen_ &= ~bits; // a new event, whatever was read of an earlier one
}

void Engine::take_next_locked()
{
    // Resets fetched_ and points KIV_SG_CUR_ADDR at the page's first entry.
    cur_ = next_;
    has_cur_ = true;
    has_next_ = false;
    fetched_ = 0;
    sg_cur_ = cur_.addr;
}

// Halts like an abort but raises only done; it leaves seq_, offset_ and the abort count unchanged.
void Engine::halt_locked(const char *what, uint32_t bus)
{
    if (is_fault_locked())
        tb::fail("board %d channel %d: %s at bus address 0x%08x is not mapped; the engine stops",
                 dma_->board_index(), channel_, what, bus);
    if (ent_.valid)
        last_addr_ = cur_addr_locked();
    ent_ = {};
    has_cur_ = has_next_ = false;
    raise_locked(kStDone);
    out_open_ = false;
}

// True means the caller should fail the test. A program-driven engine counts the event instead,
// and the caller still drops the load or stops.
bool Engine::is_fault_locked()
{
    if (!program_driven_)
        return true;
    ++program_faults_;
    return false;
}

bool Engine::fetch_entry_locked()
{
    // Example: page 0x10000 with two entries fetched reads its next entry at 0x10010.
    uint32_t at = cur_.addr + fetched_ * kEntryBytes;
    const void *host = tb::os::bus_to_host(at, kEntryBytes);
    if (!host) {
        halt_locked("scatter-gather entry", at);
        return false;
    }
    uint32_t w[2];
    std::memcpy(w, host, sizeof w); // little-endian, as the host
    ent_ = {w[0], w[1] & kCountMask, 0, (w[1] & kEntryEnd) != 0, true};
    ++fetched_;
    sg_cur_ = at + kEntryBytes;
    // SG done is raised when the page's last entry is fetched, before its data moves. For a
    // 24-byte page this happens at the third fetch.
    if (fetched_ * kEntryBytes >= cur_.bytes)
        raise_locked(kSgDone);
    return true;
}

void Engine::finish_entry_locked()
{
    ++entries_;
    // An end flag closes the output vector for output pages and starts the next pattern buffer for
    // input pages.
    if (ent_.end) {
        raise_locked(kStMainDone);
        ++ended_;
        if (cur_.write) {
            out_open_ = false;
        } else {
            ++seq_;
            offset_ = 0;
        }
    }
    // When the page is used up, a waiting next page is taken unless the engine is frozen. With no
    // next page the engine goes idle, and also reports starved if the last entry did not end a
    // buffer.
    if (fetched_ * kEntryBytes >= cur_.bytes) {
        ++pages_;
        has_cur_ = false;
        if (has_next_ && !frozen_) {
            take_next_locked();
        } else if (!has_next_) {
            raise_locked(ent_.end ? kStDone : kStDone | kStStarved);
        }
    }
    update_cause_locked();
}

size_t Engine::run_locked(size_t budget, Stop stop)
{
    size_t moved = 0;
    unsigned finished = 0;
    while (moved < budget) {
        // Each round checks the mode's stop condition before moving anything, so a cause that is
        // already pending stops run_until_interrupt with 0 bytes moved.
        if (frozen_ || (cmd_ & kAbort) || (stop == Stop::cause && pending_) ||
            (stop == Stop::main_done && (main_done_pending_locked() || dma_->servicing())))
            break;
        if (!ent_.valid || ent_.done == ent_.bytes) {
            // In entry mode the loop stops before fetching another entry once one has finished.
            if (stop == Stop::entry && finished != 0)
                break;
            if (!has_cur_ || !fetch_entry_locked())
                break;
            // A zero-byte entry finishes at once and may still end a buffer or a page.
            if (ent_.bytes == 0) {
                finish_entry_locked();
                ++finished;
                continue;
            }
        }
        uint32_t at = ent_.bus + ent_.done;
        // Example: budget 512, 300 bytes left in the entry, 100 left to the page boundary gives n
        // 100.
        size_t n = std::min<size_t>({budget - moved, ent_.bytes - ent_.done,
                                     kBusPage - at % kBusPage});
        auto *host = static_cast<uint8_t *>(tb::os::bus_to_host(at, n));
        // Program bus memory with no host mapping lands in program_mem_, which every such move
        // overwrites.
        if (!host && tb::os::is_program_bus_memory(at, n))
            host = program_mem_.data();
        if (!host) {
            halt_locked(cur_.write ? "output data" : "input data", at);
            break;
        }
        if (cur_.write) {
            // A new vector is opened after an end flag, an abort, a halt, a reset or clear_output.
            if (!out_open_) {
                out_.emplace_back();
                out_open_ = true;
            }
            out_.back().insert(out_.back().end(), host, host + n);
        } else {
            // The pattern continues from offset_ across entries and pages until an end flag moves
            // to the next seq_.
            uint32_t key = buffer_key(channel_, seq_);
            for (size_t i = 0; i < n; ++i)
                host[i] = static_cast<uint8_t>(mix((offset_ + static_cast<uint32_t>(i)) ^ key));
            offset_ += static_cast<uint32_t>(n);
        }
        ent_.done += static_cast<uint32_t>(n);
        moved += n;
        bytes_ += n;
        if (ent_.done == ent_.bytes) {
            finish_entry_locked();
            ++finished;
        }
    }
    return moved;
}

uint32_t Engine::cur_addr_locked() const
{
    // With no entry held this is the address recorded at the last abort or halt, or the value set
    // by reset.
    if (!ent_.valid)
        return last_addr_;
    return ent_.bus + ent_.done;
}

bool Engine::pending_locked() const
{
    // The ready cause depends on the next slot being empty, not on a status bit, so it clears as
    // soon as a page is loaded.
    return ((status_ & kStMainDone) && (cmd_ & kMainDoneEn)) ||
           (!has_next_ && (cmd_ & kReadyEn)) || (status_ & kCause);
}

bool Engine::main_done_pending_locked() const
{
    return (status_ & kStMainDone) && (cmd_ & kMainDoneEn);
}

void Engine::update_cause_locked()
{
    bool p = pending_locked();
    // The board is told only when the value changes, which keeps listener calls to real
    // transitions.
    if (p != pending_) {
        pending_ = p;
        dma_->set_pending(channel_, p);
    }
}

size_t Engine::step(size_t n)
{
    std::lock_guard lk(mu_);
    return run_locked(n, Stop::budget);
}

size_t Engine::step_entry()
{
    std::lock_guard lk(mu_);
    return run_locked(kNoLimit, Stop::entry);
}

size_t Engine::run_until_idle()
{
    std::lock_guard lk(mu_);
    return run_locked(kNoLimit, Stop::budget);
}

size_t Engine::run_until_interrupt()
{
    std::lock_guard lk(mu_);
    // Stops at a pending cause, at idle, or at abort or freeze.
    return run_locked(kNoLimit, Stop::cause);
}

// ---- free-running mode ----------------------------------------------------------

void Engine::start(size_t chunk, uint64_t limit)
{
    std::lock_guard lk(mu_);
    // A second start fails the test and leaves the running thread as it is.
    if (thread_.joinable()) {
        tb::fail("board %d channel %d: engine started twice", dma_->board_index(), channel_);
        return;
    }
    stopping_ = false;
    running_ = true;
    // A chunk of 0 becomes 1 so each round can move bytes. The new thread blocks on mu_ until
    // start returns.
    thread_ = std::thread(&Engine::thread_main, this, chunk ? chunk : 1, limit);
}

void Engine::stop()
{
    std::thread t;
    {
        std::lock_guard lk(mu_);
        if (!thread_.joinable())
            return;
        // stopping_ is set and the thread is moved out under the lock, and the join happens
        // outside it because the thread needs mu_ to see the flag and exit.
        stopping_ = true;
        work_.notify_all();
        t = std::move(thread_);
    }
    t.join();
    std::lock_guard lk(mu_);
    // After a limit is reached the thread has returned, but running() stays true until stop()
    // joins it.
    running_ = false;
}

void Engine::set_hold_at_main_done(bool on)
{
    std::lock_guard lk(mu_);
    // The notify lets a waiting thread pick up the new stop mode at once.
    hold_at_main_done_ = on;
    work_.notify_all();
}

bool Engine::running() const
{
    std::lock_guard lk(mu_);
    return running_;
}

void Engine::thread_main(size_t chunk, uint64_t limit)
{
    std::unique_lock lk(mu_);
    uint64_t total = 0;
    while (!stopping_ && (limit == 0 || total < limit)) {
        size_t budget = chunk;
        // The last round is cut to the limit: limit 1000 with chunk 512 moves 512 and then 488.
        if (limit != 0 && limit - total < budget)
            budget = static_cast<size_t>(limit - total);
        size_t n = run_locked(budget, hold_at_main_done_ ? Stop::main_done : Stop::budget);
        total += n;
        if (n == 0) {
            // Nothing to move until a register write, a release of the
            // freeze or stop(); each of them notifies under mu_. The end of
            // a serviced interrupt does not: look again shortly.
            if (hold_at_main_done_)
                work_.wait_for(lk, std::chrono::microseconds(100));
            else
                work_.wait(lk);
            continue;
        }
        // Let register accesses in between rounds, as the bus would.
        lk.unlock();
        std::this_thread::yield();
        lk.lock();
    }
}

// ---- test hooks ----------------------------------------------------------------

void Engine::refuse(Reg r, unsigned n)
{
    std::lock_guard lk(mu_);
    // Replaces any refusals still left rather than adding to them.
    refuse_[reg_index(r)] = n;
}

unsigned Engine::refused(Reg r) const
{
    std::lock_guard lk(mu_);
    return refused_[reg_index(r)];
}

void Engine::set_freeze(bool on)
{
    std::lock_guard lk(mu_);
    // Setting the same state twice changes nothing and is not counted.
    if (on == frozen_)
        return;
    frozen_ = on;
    if (on) {
        ++freezes_;
        return;
    }
    // On release a page that waited in the next slot becomes current, and then step_on_release_
    // bytes move before the cause is recomputed.
    if (!has_cur_ && has_next_)
        take_next_locked();
    if (step_on_release_ != 0)
        run_locked(step_on_release_, Stop::budget);
    update_cause_locked();
    work_.notify_all();
}

bool Engine::frozen() const
{
    std::lock_guard lk(mu_);
    return frozen_;
}

unsigned Engine::freezes() const
{
    std::lock_guard lk(mu_);
    return freezes_;
}

void Engine::set_step_on_release(size_t n)
{
    std::lock_guard lk(mu_);
    step_on_release_ = n;
}

void Engine::raise_cause()
{
    std::lock_guard lk(mu_);
    // raise_locked clears bit 27 from seen_, so the driver must read it before a write of 0 can
    // clear it.
    raise_locked(kCause);
    update_cause_locked();
}

void Engine::reset_stream(uint32_t seq)
{
    std::lock_guard lk(mu_);
    // The entry in progress keeps its position; only the pattern stream restarts.
    seq_ = seq;
    offset_ = 0;
}

void Engine::reset()
{
    std::lock_guard lk(mu_);
    // Counters, seq_, offset_, output, refusal counts, step_on_release_ and program_faults_ are
    // kept. A running thread is not stopped.
    cmd_ = status_ = seen_ = nxt_addr_ = sg_cur_ = last_addr_ = 0;
    has_cur_ = has_next_ = false;
    cur_ = next_ = {};
    fetched_ = 0;
    ent_ = {};
    frozen_ = false;
    refusal_shown_[0] = refusal_shown_[1] = false;
    out_open_ = false;
    program_driven_ = false;
    // With everything cleared the next slot is empty, so the ready cause comes back if its enable
    // is set.
    update_cause_locked();
    work_.notify_all();
}

void Engine::set_program_driven()
{
    std::lock_guard lk(mu_);
    program_driven_ = true;
}

unsigned Engine::program_faults() const
{
    std::lock_guard lk(mu_);
    return program_faults_;
}

// ---- what happened -------------------------------------------------------------

Engine::Snapshot Engine::snapshot() const
{
    std::lock_guard lk(mu_);
    // Register values are computed as reads would give them, including the refusal inversion, but
    // seen_ is left unchanged.
    return {read_reg(kCurAddr), read_reg(kCurCnt), read_reg(kSgCurAddr), read_reg(kSgNxtAddr),
            read_reg(kSgNxtCnt), has_cur_, has_next_, pending_, seq_, offset_, bytes_,
            loads_, pages_, entries_, ended_, aborts_};
}

bool Engine::idle() const
{
    std::lock_guard lk(mu_);
    return !has_cur_ && !has_next_;
}

bool Engine::pending() const
{
    std::lock_guard lk(mu_);
    return pending_;
}

std::vector<std::vector<uint8_t>> Engine::output() const
{
    std::lock_guard lk(mu_);
    // Returns a copy, so the caller may keep it while the engine goes on moving bytes.
    return out_;
}

std::vector<uint8_t> Engine::output_bytes() const
{
    std::lock_guard lk(mu_);
    std::vector<uint8_t> all;
    for (auto &b : out_)
        all.insert(all.end(), b.begin(), b.end());
    return all;
}

void Engine::clear_output()
{
    std::lock_guard lk(mu_);
    out_.clear();
    // The next output bytes start a new vector.
    out_open_ = false;
}

// ---- the board's engines ---------------------------------------------------------

BoardDma::BoardDma(int board_index, int board_id)
    : board_index_(board_index), board_id_(board_id)
{
}

// Null when the channel is out of range, was refused at install, or its engine is gone.
std::shared_ptr<Engine> BoardDma::engine(int channel) const
{
    std::lock_guard lk(mu_);
    if (channel < 0 || channel >= static_cast<int>(engines_.size()))
        return nullptr;
    return engines_[static_cast<size_t>(channel)].lock();
}

int BoardDma::channels() const
{
    std::lock_guard lk(mu_);
    return static_cast<int>(engines_.size());
}

bool BoardDma::pending() const
{
    std::lock_guard lk(mu_);
    return std::find(pending_.begin(), pending_.end(), true) != pending_.end();
}

uint64_t BoardDma::pending_channels() const
{
    std::lock_guard lk(mu_);
    uint64_t m = 0;
    // Channels 64 and up are left out of the mask.
    for (size_t i = 0; i < pending_.size() && i < 64; ++i)
        if (pending_[i])
            m |= uint64_t{1} << i;
    return m;
}

uint32_t BoardDma::status_bits() const { return pending() ? kStatusDmaInt : 0; }

void BoardDma::set_listener(std::function<void(bool)> fn)
{
    std::lock_guard lk(mu_);
    listener_ = std::move(fn);
    // The new listener is called at once with the current state, under mu_.
    if (listener_)
        listener_(std::find(pending_.begin(), pending_.end(), true) != pending_.end());
}

bool BoardDma::fpga_done() const { return fpga_done_.load(); }

void BoardDma::set_fpga_done(bool on) { fpga_done_.store(on); }

void BoardDma::freeze(int channel, bool on)
{
    std::vector<std::shared_ptr<Engine>> targets;
    {
        std::lock_guard lk(mu_);
        // Engines are collected under the board lock, and set_freeze is called only after it is
        // released.
        for (size_t i = 0; i < engines_.size(); ++i)
            if (channel < 0 || static_cast<size_t>(channel) == i)
                if (auto e = engines_[i].lock())
                    targets.push_back(std::move(e));
    }
    // Engine locks come before this one: take them with it released.
    for (auto &e : targets)
        e->set_freeze(on);
}

void BoardDma::add_engine(int channel, std::weak_ptr<Engine> e)
{
    std::lock_guard lk(mu_);
    // Both vectors grow together, so engines_ and pending_ share indices; channels skipped in
    // between stay empty and not pending.
    auto n = static_cast<size_t>(channel) + 1;
    if (engines_.size() < n) {
        engines_.resize(n);
        pending_.resize(n, false);
    }
    engines_[static_cast<size_t>(channel)] = std::move(e);
}

void BoardDma::set_pending(int channel, bool on)
{
    std::lock_guard lk(mu_);
    auto i = static_cast<size_t>(channel);
    // A channel the board never added is ignored.
    if (i >= pending_.size())
        return;
    // The listener hears only the change of the board-wide any-pending state, not each channel's.
    bool before = std::find(pending_.begin(), pending_.end(), true) != pending_.end();
    pending_[i] = on;
    bool after = std::find(pending_.begin(), pending_.end(), true) != pending_.end();
    if (before != after && listener_)
        listener_(after);
}

// ---- installation ---------------------------------------------------------------

bool Engine::holds(uint32_t page_base) const
{
    // page_of keeps the page base: 0x12345 gives 0x12000.
    const auto page_of = [](uint32_t bus) { return bus & ~(kBusPage - 1); };
    std::lock_guard lk(mu_);
    // A program-driven engine never claims a page.
    if (program_driven_)
        return false;
    if (has_cur_ && page_of(cur_.addr) == page_base)
        return true;
    if (has_next_ && page_of(next_.addr) == page_base)
        return true;
    return has_cur_ && ent_.valid && ent_.done < ent_.bytes &&
           page_of(ent_.bus + ent_.done) == page_base;
}

std::shared_ptr<BoardDma> install(Board &b, int channels)
{
    auto &r = registry();
    {
        std::lock_guard lk(r.mu);
        auto it = r.boards.find(&b);
        // An expired entry counts as absent, so a board whose engine state was dropped can be
        // installed again.
        if (it != r.boards.end() && !it->second.expired()) {
            tb::fail("board %d: scatter-gather engines installed twice", b.index());
            return it->second.lock();
        }
    }
    auto dma = std::make_shared<BoardDma>(b.index(), b.id());
    // With channels 0 or less the test fails, but the empty engine state is still recorded and
    // returned.
    if (channels <= 0)
        tb::fail("board %d: %d scatter-gather engines", b.index(), channels);
    std::vector<std::weak_ptr<Engine>> made;
    for (int ch = 0; ch < channels; ++ch) {
        uint32_t base = block_base(b.id(), ch);
        bool clash = false;
        for (uint32_t reg : kRegs)
            clash |= base + reg < kBoardRegsEnd && base + reg + 4 > kBoardRegsFirst;
        // The sum is taken in 64 bits so a base near the top cannot wrap past the window check.
        if (clash || uint64_t{base} + kBlockStride > b.window_bytes(0)) {
            tb::fail("board %d (id 0x%x): channel %d's DMA block at 0x%x %s", b.index(), b.id(),
                     ch, base,
                     clash ? "covers the board registers at 0xC4-0xCF" : "is outside window 0");
            // The refused channel still gets an empty slot, so later channel indices stay in
            // place.
            dma->add_engine(ch, {});
            continue;
        }
        auto e = std::make_shared<Engine>(dma, ch, base);
        for (uint32_t reg : kRegs)
            b.attach_behaviour(0, base + reg, 4, e);
        dma->add_engine(ch, e);
        std::weak_ptr<Engine> weak = e;
        // The holder captures a weak pointer and so does not extend the engine's life. It names
        // the engine only while that engine still holds the page.
        tb::os::add_bus_holder([weak, board = b.index(), ch](uint32_t page, std::string *who) {
            auto eng = weak.lock();
            if (!eng || !eng->holds(page))
                return false;
            *who = "the DMA engine of board " + std::to_string(board) + " channel " +
                   std::to_string(ch);
            return true;
        });
        made.push_back(e);
    }
    // KIV_DSBLDMA, a direct byte of the first window: 1 freezes every
    // engine's counters while the driver samples them, 0 releases them.
    constexpr uint32_t kFreezeReg = 0x89;
    // If any block spans 0x89, that byte stays with the engine behaviour and no freeze hook is
    // added. Example: on an unlisted board, channel 4's block 0x80-0x9F covers it.
    bool covered = false;
    for (int ch = 0; ch < channels; ++ch) {
        const uint32_t base = block_base(b.id(), ch);
        covered |= kFreezeReg >= base && kFreezeReg < base + kBlockStride;
    }
    if (!covered) {
        std::weak_ptr<BoardDma> weak = dma;
        // Reads pass through. A write stores the byte, then freezes every engine if it is nonzero
        // and releases them if it is 0.
        b.on(
            0, kFreezeReg, 1, [](Context &c, uint32_t off, int w) { return c.load(off, w); },
            [weak](Context &c, uint32_t off, int w, uint32_t v) {
                c.store(off, w, v);
                if (auto d = weak.lock())
                    d->freeze(-1, (v & 0xFF) != 0);
            });
    }
    // The duplicate check and this record are separate lock sections, so two concurrent installs
    // of one board are not caught.
    std::lock_guard lk(r.mu);
    r.boards[&b] = dma;
    r.engines.insert(r.engines.end(), made.begin(), made.end());
    return dma;
}

std::shared_ptr<BoardDma> of(const Board &b)
{
    auto &r = registry();
    std::lock_guard lk(r.mu);
    auto it = r.boards.find(&b);
    return it == r.boards.end() ? nullptr : it->second.lock();
}

std::shared_ptr<BoardDma> install_reporting(Board &b, int channels)
{
    auto dma = install(b, channels);
    std::weak_ptr<BoardDma> w = dma;
    // Reads of KIV_STATUS return the stored value with kStatusDmaInt ORed in while any channel has
    // a cause pending.
    b.on(0, kStatusReg, 4, [w](Context &c, uint32_t off, int width) {
        auto m = w.lock();
        return c.load(off, width) | (m ? m->status_bits() : 0);
    });
    return dma;
}

} // namespace tb::board::sg
