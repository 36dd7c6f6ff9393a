// Register windows and the access decoder behind ioread*/iowrite*.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <shared_mutex>
#include <stdexcept>

#include "Kiv_Dev.h"
#include "board/board_impl.h"
#include "regs/kiv_io.h"
#include "os/tb.h"
#include "os/tb_os.h"

namespace tb::board {

namespace {

// Owns every board and maps the host address of each window's memory to its board, so a driver's
// ioread/iowrite pointer can be traced back to a board, window and offset.
struct Registry {
    // Held shared by lookups and decodes, and exclusively by add and reset_boards, which are also
    // the only places the generation moves.
    std::shared_mutex mu;
    // Moves on whenever a window comes or goes, so a decode remembered by
    // a thread is known to be stale.
    std::atomic<uint64_t> generation{1};
    // A board's index is its position here; boards are only appended or all cleared at once, so an
    // index stays valid until the next reset.
    std::vector<std::unique_ptr<Board>> boards;
    struct Slot {
        Board *board;
        int window;
        uintptr_t end;
    };
    // Keys are the window buffers' host addresses from window_base, and each end is one past the
    // last byte; windows of zero bytes have no buffer and are never entered.
    std::map<uintptr_t, Slot> by_base; // every window, mapped or not
};

// A function-local static, so the registry is built on first use by any caller.
Registry &registry()
{
    static Registry r;
    return r;
}

// The log's store: each access in 8 bytes, in chunks that never move. An
// SPI sector rewrite clocks tens of millions of accesses; as a growing
// vector of Access records that was a gigabyte, copied at every doubling.
//
// Bits 0-31 the value, 32-51 the offset, 52 the window, 53 the direction,
// 54-55 the width (0, 1, 2 for 1, 2, 4 bytes), 56-63 the board's index;
// a board from 255 up is kept beside the entries, by entry number.
class PackedLog {
public:
    // at is the entry's place inside its chunk; at == 0 means n_ has just crossed into a chunk
    // that may not exist yet, so make_room runs once per 65536 entries.
    void push(int board, int window, uint32_t offset, int width, Dir dir, uint32_t value)
    {
        const size_t at = n_ & (kChunk - 1);
        if (at == 0)
            make_room();
        // Indexes 0..254 fit in the top byte; 255 and up, or a negative index, store the 0xFF
        // marker and the real index goes to big_boards_.
        uint64_t board_bits = kBigBoard;
        if (board >= 0 && board < static_cast<int>(kBigBoard))
            board_bits = static_cast<uint64_t>(board);
        else
            note_big_board(board);
        // Example: board 3, window 1, offset 0x10, 4-byte write of 0xAB packs as 0xAB | 0x10<<32 |
        // 1<<52 | 1<<53 | 2<<54 | 3<<56; width>>1 turns 1, 2, 4 into 0, 1, 2.
        chunks_[n_ >> kChunkLog][at] =
            value | uint64_t{offset} << 32 | uint64_t(window & 1) << 52 |
            uint64_t(dir == Dir::write) << 53 | uint64_t(width >> 1) << 54 | board_bits << 56;
        ++n_;
    }

    // Calls f with every entry, oldest first.
    template <class F> void each(F &&f) const
    {
        // Markers and big_boards_ pairs were both added in entry order, so each 0xFF entry takes
        // the next pair and one forward iterator is enough.
        auto big = big_boards_.begin();
        for (size_t i = 0; i < n_; ++i) {
            const uint64_t e = chunks_[i >> kChunkLog][i & (kChunk - 1)];
            int board = static_cast<int>(e >> 56);
            if (board == static_cast<int>(kBigBoard))
                board = (big++)->second;
            // The offset is masked to 20 bits to drop the window, direction and width bits above
            // it; 1 << code turns width codes 0, 1, 2 back into 1, 2, 4 bytes.
            f(Access{board, static_cast<int>((e >> 52) & 1), static_cast<uint32_t>(e >> 32) & kOffsetBits,
                     1 << ((e >> 54) & 3), (e >> 53) & 1 ? Dir::write : Dir::read,
                     static_cast<uint32_t>(e)});
        }
    }

    // Keeps the first chunk: tests clear the log at every start.
    void clear()
    {
        // Only chunks past the first are freed; entries are never read at or beyond n_, so the
        // kept chunk's old contents do no harm.
        if (chunks_.size() > 1)
            chunks_.resize(1);
        n_ = 0;
        big_boards_.clear();
    }
    // Frees every chunk, unlike clear; reset_boards uses it so a finished run gives its memory
    // back.
    void release()
    {
        chunks_.clear();
        chunks_.shrink_to_fit();
        n_ = 0;
        big_boards_.clear();
        big_boards_.shrink_to_fit();
    }

private:
    // Out of line: the hot path keeps a small frame.
    [[gnu::noinline]] void make_room()
    {
        // After clear the first chunk is still there, so a chunk is allocated only when n_ reaches
        // a chunk index not yet held; the memory is left uninitialised because each slot is
        // written before n_ passes it.
        if ((n_ >> kChunkLog) == chunks_.size())
            chunks_.push_back(std::make_unique_for_overwrite<uint64_t[]>(kChunk));
    }
    [[gnu::noinline]] void note_big_board(int board) { big_boards_.push_back({n_, board}); }

    // 2^16 entries of 8 bytes make each chunk 512 KiB.
    static constexpr unsigned kChunkLog = 16;
    static constexpr size_t kChunk = size_t{1} << kChunkLog;
    static constexpr uint64_t kBigBoard = 0xFF;
    static constexpr uint32_t kOffsetBits = 0xFFFFF;
    // The offset field must hold the largest offset a window can have, and the window field is a
    // single bit.
    static_assert(kMaxWindowBytes - 1 <= kOffsetBits && kWindows <= 2);

    std::vector<std::unique_ptr<uint64_t[]>> chunks_;
    size_t n_ = 0;
    // Filled only for boards whose index does not fit the 8-bit field.
    std::vector<std::pair<size_t, int>> big_boards_; // (entry, board), in entry order
};

// mu guards entries and baseline; enabled is also read without mu on the access path, so turning
// logging off only skips the push.
struct AccessLog {
    std::mutex mu;
    PackedLog entries;
    std::atomic<bool> enabled{true};
    // The boards' own counts at the last clear: the totals are the boards'
    // counts less these, so counting costs nothing beyond the board's lock
    // (whole-chip flash runs make hundreds of millions of accesses).
    Counts baseline;
};

// Defined below in this same unnamed namespace; clear_accesses and counts use it before its
// definition.
Counts sum_of_boards();

AccessLog &access_log()
{
    static AccessLog l;
    return l;
}

// The interrupt entry point; set_intr_entry and reset_boards bring it back to kiv_intr.
std::atomic<IntrEntry> g_intr_entry{&kiv_intr};

// Nonzero while this thread runs a behaviour (board lock held).
thread_local int t_behaviour_depth = 0;

// Scoped guard: the depth rises for the behaviour call and falls on any exit, and nested
// behaviours stack.
struct InBehaviour {
    InBehaviour() { ++t_behaviour_depth; }
    ~InBehaviour() { --t_behaviour_depth; }
};

uint32_t width_mask(int width)
{
    // Width 4 is spelled out because 1u << 32 is undefined; width 2 gives (1 << 16) - 1 = 0xFFFF.
    return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1u;
}

// A read that went nowhere: all ones, as a master abort gives.
uint32_t floating(int width) { return width_mask(width); }

// Builds the value from the highest byte down: bytes {0x34, 0x12} at width 2 give 0x1234.
uint32_t load_le(const uint8_t *p, int width)
{
    uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

void store_le(uint8_t *p, int width, uint32_t v)
{
    for (int i = 0; i < width; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

const char *dir_name(Dir d) { return d == Dir::read ? "read" : "write"; }

void set_baseline(AccessLog &l, const Counts &c) { l.baseline = c; }

// A null board means the decode failed and the access is served as nothing.
struct Decoded {
    Board *board = nullptr;
    int window = 0;
    uint32_t offset = 0;
};

// The window this thread decoded last.
struct DecodeCache {
    uint64_t generation = 0;
    uintptr_t base = 0, end = 0;
    Board *board = nullptr;
    int window = 0;
};
thread_local DecodeCache t_decoded;

// Finds the window an access falls in; fails loudly on an address that
// is in no window or runs past the window's end.
[[gnu::noinline]] Decoded decode_in_registry(const void *addr, int width, Dir dir)
{
    // The thread's cache is written only while the shared lock is held, so the generation stored
    // with it belongs to the map that was searched.
    auto &r = registry();
    uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    DecodeCache &c = t_decoded;
    std::shared_lock lk(r.mu);
    // upper_bound finds the first window starting above a; the one before it, if any, is the only
    // window that can hold a.
    auto it = r.by_base.upper_bound(a);
    if (it != r.by_base.begin()) {
        --it;
        if (a < it->second.end) {
            uintptr_t off = a - it->first;
            // An access that starts inside a window but ends past it fails: a 4-byte access at
            // base + 0xFE of a 0x100-byte window ends at base + 0x102.
            if (a + static_cast<uintptr_t>(width) > it->second.end) {
                tb::fail("board %d: %d-byte %s at %p (window %d offset 0x%" PRIxPTR
                         ") runs past the window end (0x%" PRIxPTR " bytes)",
                         it->second.board->index(), width, dir_name(dir), addr,
                         it->second.window, off, it->second.end - it->first);
                // If tb::fail returns, the empty result makes do_read give all ones and do_write
                // drop the value.
                return {};
            }
            c = {r.generation.load(std::memory_order_acquire), it->first, it->second.end,
                 it->second.board, it->second.window};
            return {it->second.board, it->second.window, static_cast<uint32_t>(off)};
        }
    }
    tb::fail("%d-byte %s at %p: address is in no board's register window", width,
             dir_name(dir), addr);
    return {};
}

// The window this thread decoded last answers nearly every access.
inline Decoded decode(const void *addr, int width, Dir dir)
{
    // Cache hits take no lock: the generation comparison alone shows that the remembered window
    // still exists with the same base and end.
    const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    const DecodeCache &c = t_decoded;
    if (c.generation == registry().generation.load(std::memory_order_acquire) && a >= c.base &&
        a + static_cast<uintptr_t>(width) <= c.end)
        return {c.board, c.window, static_cast<uint32_t>(a - c.base)};
    return decode_in_registry(addr, width, dir);
}

void record(Board &board, int window, uint32_t offset, int width, Dir dir, uint32_t value)
{
    Board::Impl &b = board.impl();
    (dir == Dir::read ? b.counts.reads : b.counts.writes)[width]++;
    auto &l = access_log();
    if (!l.enabled.load(std::memory_order_relaxed))
        return;
    std::lock_guard lk(l.mu);
    l.entries.push(board.index(), window, offset, width, dir, value);
}

// What serves an access: a behaviour, plain memory (null), or nothing
// (bad: the access covers part of a behaviour's range, a driver error: the
// register would not answer it as the driver expects).
struct Served {
    Behaviour *beh;
    bool bad;
};

// ranges is keyed by each range's start and holds its end, so upper_bound(off) gives the first
// range starting after off and its predecessor is the only one that can contain off.
[[gnu::noinline]] Served find_behaviour_in_ranges(Board &board, Window &w, int window,
                                                  uint32_t off, int width, Dir dir)
{
    bool bad = false;
    uint32_t end = off + static_cast<uint32_t>(width);
    auto it = w.ranges.upper_bound(off);
    if (it != w.ranges.begin()) {
        auto prev = std::prev(it);
        if (off < prev->second.end) {
            // The access lies wholly inside one range; that range becomes the window's hot
            // register for find_behaviour.
            if (end <= prev->second.end) {
                w.hot_start = prev->first;
                w.hot_end = prev->second.end;
                w.hot = prev->second.behaviour.get();
                return {w.hot, false};
            }
            // The access starts inside a range but runs past its end.
            bad = true;
        }
    }
    // The access starts in plain memory but reaches into the next range: a 4-byte access at 0x0E
    // with a range starting at 0x10 ends at 0x12.
    if (!bad && it != w.ranges.end() && it->first < end)
        bad = true;
    if (!bad) {
        // The plain stretch cached is the gap between the previous range's end (or 0) and the next
        // range's start (or the window size), so later accesses anywhere in that gap skip this
        // search.
        w.plain_start = it == w.ranges.begin() ? 0 : std::prev(it)->second.end;
        w.plain_end = it == w.ranges.end() ? w.bytes : it->first;
    }
    // A register code reads or writes whatever offset and width a program
    // names: while those are exercised the access is only counted.
    if (bad && program_access_is_fault())
        tb::fail("board %d: %d-byte %s at window %d offset 0x%x covers only part of a "
                 "register range",
                 board.index(), width, dir_name(dir), window, off);
    // bad is returned even when the access is tolerated, so a read of it gives all ones and a
    // write of it is dropped.
    return {nullptr, bad};
}

// The hot register and the stretch of plain memory last hit answer most
// accesses without a look at the ranges.
inline Served find_behaviour(Board &board, Window &w, int window, uint32_t off, int width,
                             Dir dir)
{
    // Both caches are checked against the whole span [off, off + width), so an access crossing
    // into a range never takes a fast path.
    const uint32_t end = off + static_cast<uint32_t>(width);
    if (w.hot && off >= w.hot_start && end <= w.hot_end)
        return {w.hot, false};
    if (off >= w.plain_start && end <= w.plain_end)
        return {nullptr, false};
    return find_behaviour_in_ranges(board, w, window, off, width, dir);
}

// Kept cold and out of line so the mapped path stays small; the access is neither counted nor
// logged.
[[gnu::noinline, gnu::cold]] void unmapped(Board &board, int window, uint32_t off, int width,
                                           Dir dir, uint32_t v)
{
    if (dir == Dir::read)
        tb::fail("board %d: %d-byte read at window %d offset 0x%x while the window is not "
                 "mapped",
                 board.index(), width, window, off);
    else
        tb::fail("board %d: %d-byte write of 0x%x at window %d offset 0x%x while the window "
                 "is not mapped",
                 board.index(), width, v, window, off);
}

// Out of line, so that the plain-memory accesses do not pay for the
// context's frame.
[[gnu::noinline]] uint32_t behaviour_read(Behaviour *beh, Board &board, int window, uint32_t off,
                                          int width)
{
    Context c{board, window};
    InBehaviour guard;
    // The behaviour's answer is trimmed to the access width, so a behaviour returning 0x1234 to a
    // 1-byte read yields 0x34.
    return beh->read(c, off, width) & width_mask(width);
}

[[gnu::noinline]] void behaviour_write(Behaviour *beh, Board &board, int window, uint32_t off,
                                       int width, uint32_t v)
{
    Context c{board, window};
    InBehaviour guard;
    beh->write(c, off, width, v);
}

// Order under the board lock: mapped check, cause_at_access, serving, then record, so a read is
// logged with the value actually returned.
uint32_t do_read(const void *addr, int width)
{
    const Decoded d = decode(addr, width, Dir::read);
    // The decode failed, so the read gets all ones, as from a bus with nothing behind it.
    if (!d.board)
        return floating(width);
    Board::Impl &b = d.board->impl();
    std::lock_guard lk(b.mu);
    Window &w = b.win[d.window];
    if (!w.mapped) {
        unmapped(*d.board, d.window, d.offset, width, Dir::read, 0);
        return floating(width);
    }
    cause_at_access(*d.board, d.window, d.offset, width, Dir::read, 0);
    const Served s = find_behaviour(*d.board, w, d.window, d.offset, width, Dir::read);
    uint32_t v;
    // A partial-range read gets all ones but is still counted and logged.
    if (s.bad)
        v = floating(width);
    else if (s.beh)
        v = behaviour_read(s.beh, *d.board, d.window, d.offset, width);
    else
        v = load_le(w.mem.get() + d.offset, width);
    record(*d.board, d.window, d.offset, width, Dir::read, v);
    return v;
}

void do_write(void *addr, int width, uint32_t v)
{
    // Unlike do_read, the write is recorded before it is served, so a write that is then dropped
    // still shows in the log and counts.
    const Decoded d = decode(addr, width, Dir::write);
    if (!d.board)
        return;
    Board::Impl &b = d.board->impl();
    std::lock_guard lk(b.mu);
    Window &w = b.win[d.window];
    if (!w.mapped) {
        unmapped(*d.board, d.window, d.offset, width, Dir::write, v);
        return;
    }
    cause_at_access(*d.board, d.window, d.offset, width, Dir::write, v);
    // Logged before the behaviour runs, so a behaviour's own effects
    // (another board's access, say) come after the write that caused them.
    record(*d.board, d.window, d.offset, width, Dir::write, v);
    const Served s = find_behaviour(*d.board, w, d.window, d.offset, width, Dir::write);
    // A write covering part of a range is dropped: neither the behaviour nor the memory sees it.
    if (s.bad)
        return;
    if (s.beh)
        behaviour_write(s.beh, *d.board, d.window, d.offset, width, v);
    else
        store_le(w.mem.get() + d.offset, width, v);
}

bool check_width(int width)
{
    if (width == 1 || width == 2 || width == 4)
        return true;
    // Any other width, 3 or 8 say, fails here.
    tb::fail("register access of %d bytes: only 1, 2 and 4 exist", width);
    return false;
}

bool in_window(const Board &board, int window, uint32_t offset, int width, const char *what)
{
    // A bad width makes check_width fail first, so such a call reports two failures.
    if (window < 0 || window >= kWindows || !check_width(width)) {
        tb::fail("board %d: %s of window %d", board.index(), what, window);
        return false;
    }
    uint32_t bytes = board.window_bytes(window);
    // Summed in 64 bits so that offset 0xFFFFFFFE with width 4 cannot wrap around to a small end.
    if (uint64_t{offset} + static_cast<uint64_t>(width) > bytes) {
        tb::fail("board %d: %s of %d bytes at window %d offset 0x%x is outside the window "
                 "(0x%x bytes)",
                 board.index(), what, width, window, offset, bytes);
        return false;
    }
    return true;
}

// When set, partial-range accesses are counted in g_program_count instead of failing.
std::atomic<bool> g_program_tolerated{false};
std::atomic<size_t> g_program_count{0};

// Runs through tb::on_reset, registered once by ensure_reset_hook, and returns the board layer to
// its start-up state.
void reset_boards()
{
    auto &r = registry();
    {
        std::unique_lock lk(r.mu);
        // The generation bump makes every thread's decode cache stale before the boards, and the
        // window memory it points into, are destroyed.
        r.generation.fetch_add(1, std::memory_order_acq_rel);
        r.by_base.clear();
        r.boards.clear();
    }
    // The registry lock is released before the log's lock is taken, so the two are never held
    // together here.
    auto &l = access_log();
    std::lock_guard lk(l.mu);
    l.entries.release();
    l.enabled = true;
    set_baseline(l, Counts{});
    g_intr_entry.store(&kiv_intr);
    set_inline_interrupts(false);
    set_program_accesses_tolerated(false);
    g_program_count.store(0);
}

} // namespace

// ---- behaviours ----------------------------------------------------------

uint32_t Context::load(uint32_t offset, int width) const
{
    // Goes straight to window memory: behaviours, counts and the log are bypassed. An invalid
    // width yields 0xFFFFFFFF (width 3 becomes floating(4)).
    if (!in_window(board, window, offset, width, "behaviour load"))
        return floating(width == 1 || width == 2 ? width : 4);
    std::lock_guard lk(board.impl().mu);
    return load_le(board.impl().win[window].mem.get() + offset, width);
}

void Context::store(uint32_t offset, int width, uint32_t value) const
{
    if (!in_window(board, window, offset, width, "behaviour store"))
        return;
    std::lock_guard lk(board.impl().mu);
    store_le(board.impl().win[window].mem.get() + offset, width, value);
}

// By default a behaviour's range reads and writes the window memory under it, so a subclass
// overriding only write still reads back what is stored.
uint32_t Behaviour::read(Context &c, uint32_t offset, int width) { return c.load(offset, width); }

void Behaviour::write(Context &c, uint32_t offset, int width, uint32_t value)
{
    c.store(offset, width, value);
}

uint32_t Hooks::read(Context &c, uint32_t offset, int width)
{
    // Either hook may be empty; an empty hook falls back to plain window memory.
    return on_read_ ? on_read_(c, offset, width) : Behaviour::read(c, offset, width);
}

void Hooks::write(Context &c, uint32_t offset, int width, uint32_t value)
{
    if (on_write_)
        on_write_(c, offset, width, value);
    else
        Behaviour::write(c, offset, width, value);
}

bool Filter::matches(const Access &a) const
{
    // Each field left empty matches any value, so an empty Filter matches every entry.
    return (!board || *board == a.board) && (!window || *window == a.window) &&
           (!offset || *offset == a.offset) && (!width || *width == a.width) &&
           (!dir || *dir == a.dir);
}

// ---- the board -----------------------------------------------------------

Board::Board(int index, int id, Profile profile)
    : index_(index), id_(id), profile_(std::move(profile)), impl_(std::make_unique<Impl>())
{
    // A window larger than a board's room is reported and then clamped, so construction still ends
    // with a usable board.
    uint32_t sizes[kWindows] = {profile_.window0_bytes, profile_.window1_bytes};
    for (int w = 0; w < kWindows; ++w) {
        if (sizes[w] > kMaxWindowBytes) {
            tb::fail("board %d: window %d of 0x%x bytes is larger than the 0x%x a board "
                     "has room for",
                     index, w, sizes[w], kMaxWindowBytes);
            sizes[w] = kMaxWindowBytes;
        }
        impl_->win[w].bytes = sizes[w];
        // A zero-byte window gets no buffer; window_base is then null and add does not register
        // it.
        if (sizes[w])
            impl_->win[w].mem = std::make_unique<uint8_t[]>(sizes[w]); // zeroed
    }
    impl_->fail_mapping = profile_.fail_mapping;
    impl_->fail_irq = profile_.fail_irq;

    // Fills the PCI configuration header: vendor and device IDs, the class and revision dword,
    // BARs at 0x10 and 0x14, subsystem IDs at 0x2C and 0x2E, interrupt line and pin; only the low
    // 16 bits of id and the low 32 bits of each physical address fit.
    uint8_t *cfg = impl_->config;
    store_le(cfg + 0x00, 2, profile_.vendor_id);
    store_le(cfg + 0x02, 2, static_cast<uint32_t>(id) & 0xFFFFu);
    store_le(cfg + 0x08, 4, 0x11800001u); // data acquisition controller, revision 1
    store_le(cfg + 0x10, 4, static_cast<uint32_t>(window_phys(0)));
    // Without a second window its BAR stays zero.
    if (sizes[1])
        store_le(cfg + 0x14, 4, static_cast<uint32_t>(window_phys(1)));
    store_le(cfg + 0x2C, 2, profile_.vendor_id);
    store_le(cfg + 0x2E, 2, static_cast<uint32_t>(id) & 0xFFFFu);
    cfg[0x3C] = static_cast<uint8_t>(irq());
    cfg[0x3D] = 1; // INTA
}

Board::~Board() = default;

uint32_t Board::window_bytes(int window) const
{
    // Any window other than 0 or 1 reads as size 0.
    return window >= 0 && window < kWindows ? impl_->win[window].bytes : 0;
}

uint64_t Board::window_phys(int window) const
{
    if (window < 0 || window >= kWindows || !impl_->win[window].bytes)
        return 0;
    // Example: board 2's window 1 sits at kPhysBase + 2 * kPhysStride + kPhysWindow1; a window
    // with no bytes reports 0.
    return kPhysBase + static_cast<uint64_t>(index_) * kPhysStride +
           (window ? kPhysWindow1 : 0);
}

uint8_t *Board::window_base(int window) const
{
    // This host pointer is what the registry keys its decode map on, and it is what the driver's
    // accessors are given.
    return window >= 0 && window < kWindows ? impl_->win[window].mem.get() : nullptr;
}

void Board::attach_behaviour(int window, uint32_t offset, uint32_t bytes,
                             std::shared_ptr<Behaviour> b)
{
    // The start is checked with in_window at width 1 and the end separately in 64 bits, so a range
    // whose end would wrap past 2^32 is refused.
    if (bytes == 0 || !b || !in_window(*this, window, offset, 1, "behaviour range") ||
        uint64_t{offset} + bytes > window_bytes(window)) {
        tb::fail("board %d: cannot attach a behaviour to window %d [0x%x, +0x%x)", index_,
                 window, offset, bytes);
        return;
    }
    std::lock_guard lk(impl_->mu);
    auto &ranges = impl_->win[window].ranges;
    uint32_t end = offset + bytes;
    // lower_bound finds the first range starting at or after offset. The new range overlaps if
    // that range starts before end, or if the previous range ends after offset: existing [0x10,
    // 0x18) refuses [0x14, 0x1C) but accepts [0x18, 0x20).
    auto it = ranges.lower_bound(offset);
    bool overlap = (it != ranges.end() && it->first < end) ||
                   (it != ranges.begin() && std::prev(it)->second.end > offset);
    if (overlap) {
        tb::fail("board %d: behaviour for window %d [0x%x, 0x%x) overlaps another", index_,
                 window, offset, end);
        return;
    }
    ranges.emplace(offset, Range{end, std::move(b)});
    // The hot range and plain stretch may now cover the new range, so both caches are emptied;
    // with plain_end 0, no access fits the plain stretch.
    impl_->win[window].hot = nullptr;
    impl_->win[window].plain_end = 0;
}

void Board::on(int window, uint32_t offset, uint32_t bytes, Hooks::ReadFn r, Hooks::WriteFn w)
{
    // Wraps the two callbacks in a Hooks behaviour; an empty callback falls back to window memory.
    attach_behaviour(window, offset, bytes, std::make_shared<Hooks>(std::move(r), std::move(w)));
}

// Like Context::load, this bypasses behaviours, counts and the log, but an invalid request here
// yields 0 rather than all ones.
uint32_t Board::peek(int window, uint32_t offset, int width)
{
    if (!in_window(*this, window, offset, width, "peek"))
        return 0;
    std::lock_guard lk(impl_->mu);
    return load_le(impl_->win[window].mem.get() + offset, width);
}

void Board::poke(int window, uint32_t offset, uint32_t value, int width)
{
    if (!in_window(*this, window, offset, width, "poke"))
        return;
    std::lock_guard lk(impl_->mu);
    store_le(impl_->win[window].mem.get() + offset, width, value);
}

bool Board::mapped(int window) const
{
    if (window < 0 || window >= kWindows)
        return false;
    std::lock_guard lk(impl_->mu);
    return impl_->win[window].mapped;
}

bool Board::any_mapped() const { return mapped(0) || mapped(1); }

// A copy taken under the board's lock, so its reads and writes come from the same moment.
Counts Board::counts() const
{
    std::lock_guard lk(impl_->mu);
    return impl_->counts;
}

// ---- registry ------------------------------------------------------------

Board &add(int board_id, Profile profile)
{
    // Registered before the first board exists, so a reset always clears whatever was added.
    ensure_reset_hook();
    auto &r = registry();
    Board *b;
    {
        std::unique_lock lk(r.mu);
        r.generation.fetch_add(1, std::memory_order_acq_rel);
        // The new board's index is its position in boards; its unique_ptr keeps the Board at a
        // fixed address while the vector grows.
        int index = static_cast<int>(r.boards.size());
        r.boards.push_back(std::make_unique<Board>(index, board_id, std::move(profile)));
        b = r.boards.back().get();
        for (int w = 0; w < kWindows; ++w) {
            if (!b->window_bytes(w))
                continue;
            auto base = reinterpret_cast<uintptr_t>(b->window_base(w));
            r.by_base.emplace(base, Registry::Slot{b, w, base + b->window_bytes(w)});
        }
    }
    // Install callbacks run after the registry lock is released, so they may attach behaviours or
    // look boards up without blocking on it.
    for (auto &install : b->profile().install)
        install(*b);
    return *b;
}

Board &get(int index)
{
    auto &r = registry();
    std::shared_lock lk(r.mu);
    // Throws rather than calling tb::fail, so a missing board ends the test at once.
    if (index < 0 || index >= static_cast<int>(r.boards.size())) {
        // A test that asks for a board it never made cannot go on.
        throw std::out_of_range("tb::board::get: no board " + std::to_string(index));
    }
    return *r.boards[static_cast<size_t>(index)];
}

int count()
{
    auto &r = registry();
    std::shared_lock lk(r.mu);
    return static_cast<int>(r.boards.size());
}

Board *from_pci(KivPciDev dev, const char *what)
{
    auto &r = registry();
    std::shared_lock lk(r.mu);
    // A linear search; the first board whose pci() matches is returned.
    for (auto &b : r.boards)
        if (b->pci() == dev)
            return b.get();
    tb::fail("%s: %p is not a board's PCI handle", what, static_cast<void *>(dev));
    return nullptr;
}

// Passing null restores kiv_intr.
void set_intr_entry(IntrEntry fn) { g_intr_entry.store(fn ? fn : &kiv_intr); }

IntrEntry intr_entry() { return g_intr_entry.load(); }

bool in_behaviour() { return t_behaviour_depth > 0; }

// ---- access log ----------------------------------------------------------

std::vector<Access> accesses(const Filter &f)
{
    auto &l = access_log();
    std::lock_guard lk(l.mu);
    std::vector<Access> out;
    // Matching entries are copied out while the log's lock is held, so the result is a snapshot.
    l.entries.each([&](const Access &a) {
        if (f.matches(a))
            out.push_back(a);
    });
    return out;
}

size_t count_accesses(const Filter &f)
{
    auto &l = access_log();
    std::lock_guard lk(l.mu);
    size_t n = 0;
    l.entries.each([&](const Access &a) { n += f.matches(a); });
    return n;
}

// Returns values of every width at that exact offset, oldest first.
static std::vector<uint32_t> values_of(int board, int window, uint32_t offset, Dir dir)
{
    std::vector<uint32_t> out;
    for (const Access &a : accesses(Filter{board, window, offset, std::nullopt, dir}))
        out.push_back(a.value);
    return out;
}

std::vector<uint32_t> writes_to(int board, int window, uint32_t offset)
{
    return values_of(board, window, offset, Dir::write);
}

std::vector<uint32_t> reads_of(int board, int window, uint32_t offset)
{
    return values_of(board, window, offset, Dir::read);
}

void clear_accesses()
{
    // sum_of_boards takes the registry lock and each board's lock before the log's lock, keeping
    // the order record uses.
    const Counts now = sum_of_boards(); // board locks before the log's
    auto &l = access_log();
    std::lock_guard lk(l.mu);
    l.entries.clear();
    // The baseline becomes the current totals, so counts() reads zero right after a clear.
    set_baseline(l, now);
}

void set_program_accesses_tolerated(bool on) { g_program_tolerated.store(on); }

bool program_access_is_fault()
{
    // When not tolerated the access is a failure; when tolerated it is counted and passes.
    if (!g_program_tolerated.load())
        return true;
    g_program_count.fetch_add(1);
    return false;
}

size_t program_accesses_tolerated() { return g_program_count.load(); }

void set_access_logging(bool on)
{
    auto &l = access_log();
    std::lock_guard lk(l.mu);
    // Written under the log's lock; record reads it without that lock, so an access already past
    // its check may still be pushed.
    l.enabled = on;
}

Counts counts()
{
    Counts c = sum_of_boards();
    auto &l = access_log();
    std::lock_guard lk(l.mu);
    // Five slots so a slot can be indexed directly by width 1, 2 or 4; record never touches slots
    // 0 and 3.
    for (int w = 0; w < 5; ++w) {
        c.reads[w] -= l.baseline.reads[w];
        c.writes[w] -= l.baseline.writes[w];
    }
    return c;
}

namespace {

// Holds the registry lock shared while each board's own lock is taken in turn.
Counts sum_of_boards()
{
    auto &r = registry();
    std::shared_lock lk(r.mu);
    Counts sum;
    for (auto &b : r.boards) {
        const Counts c = b->counts();
        for (int w = 0; w < 5; ++w) {
            sum.reads[w] += c.reads[w];
            sum.writes[w] += c.writes[w];
        }
    }
    return sum;
}

} // namespace

std::string describe(const Access &a)
{
    char buf[96];
    // Example: a 4-byte write of 0xAB to board 0, window 1, offset 0x10 reads "board 0 win 1
    // +0x0010 wr32 0xab".
    std::snprintf(buf, sizeof buf, "board %d win %d +0x%04x %s%d 0x%x", a.board, a.window,
                  a.offset, a.dir == Dir::read ? "rd" : "wr", 8 * a.width, a.value);
    return buf;
}

void ensure_reset_hook()
{
    // call_once registers reset_boards once per process, however many boards are added.
    static std::once_flag once;
    std::call_once(once, [] { tb::on_reset(&reset_boards); });
}

} // namespace tb::board

// ---- the kernel's register accessors ---------------------------------------

extern "C" {

// Each accessor fixes the width and passes the address on; do_read's result is already masked to
// that width.
unsigned int ioread8(const void *addr) { return tb::board::do_read(addr, 1); }
unsigned int ioread16(const void *addr) { return tb::board::do_read(addr, 2); }
unsigned int ioread32(const void *addr) { return tb::board::do_read(addr, 4); }
// The narrow value types widen to the 32-bit value do_write stores.
void iowrite8(kiv_u8 value, void *addr) { tb::board::do_write(addr, 1, value); }
void iowrite16(kiv_u16 value, void *addr) { tb::board::do_write(addr, 2, value); }
void iowrite32(kiv_u32 value, void *addr) { tb::board::do_write(addr, 4, value); }

} // extern "C"
