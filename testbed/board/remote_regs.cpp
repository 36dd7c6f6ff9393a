// The remote register file behind the index/data pair, with the indirect
// pair, class-1 and remote-bus models.
#include "board/remote_regs.h"

#include <algorithm>

#include "os/tb.h"
#include "os/tb_os.h"

namespace tb::board {

namespace {

// The registry that of() searches, keyed by board address. Its shared_ptr entries hold ownership
// of each installed model until a reset or a later install replaces them.
struct Installed {
    std::mutex mu;
    std::map<const Board *, std::shared_ptr<RemoteRegs>> by_board;
};

Installed &installed()
{
    static Installed i;
    return i;
}

void ensure_remote_reset_hook()
{
    static std::once_flag once;
    // The reset handler is registered once, however many installs run. It empties the registry, so
    // after a reset of() returns null for every board until the next install.
    std::call_once(once, [] {
        tb::on_reset([] {
            std::lock_guard lk(installed().mu);
            installed().by_board.clear();
        });
    });
}

bool touches(uint32_t offset, int width, uint32_t byte)
{
    // True when the access covers the given byte, i.e. byte lies in [offset, offset+width). For
    // example, a 4-byte access at 0xC4 touches 0xC4 through 0xC7, while a 1-byte access at 0xCC
    // touches only 0xCC.
    return byte >= offset && byte < offset + static_cast<uint32_t>(width);
}

bool holds_critical_section()
{
    // Any held lock whose name contains this text counts as the board critical section.
    for (const std::string &l : tb::os::held_locks())
        if (l.find("board critical section") != std::string::npos)
            return true;
    return false;
}

} // namespace

RemoteLayout layout_for(int board_id)
{
    RemoteLayout l;
    // ruk boards with direction drivers: 0x06/0x07 are RUK_REG_06/07.
    if ((board_id >= 0x11 && board_id <= 0x13) || (board_id >= 0x21 && board_id <= 0x23))
        l.indirect_pair = false;
    return l;
}

std::shared_ptr<RemoteRegs> RemoteRegs::install(Board &b, RemoteLayout layout)
{
    ensure_remote_reset_hook();
    auto m = std::make_shared<RemoteRegs>(layout);
    // The same model object serves the 4-byte DMA configuration word and the 1-byte data register.
    b.attach_behaviour(0, kDmaCfgOffset, 4, m);
    b.attach_behaviour(0, kRemoteData, 1, m);
    std::lock_guard lk(installed().mu);
    // A second install on the same board overwrites the entry, so of() returns the newest model.
    installed().by_board[&b] = m;
    return m;
}

RemoteRegs *RemoteRegs::of(const Board &b)
{
    std::lock_guard lk(installed().mu);
    auto it = installed().by_board.find(&b);
    return it == installed().by_board.end() ? nullptr : it->second.get();
}

Profile remote_profile(uint32_t window1_bytes, Profile base)
{
    if (window1_bytes)
        base.window1_bytes = window1_bytes;
    // Uses the one-argument install, so the layout comes from the board's id when the profile is
    // applied.
    base.install.push_back([](Board &b) { RemoteRegs::install(b); });
    return base;
}

// ---- test side -----------------------------------------------------------

uint8_t RemoteRegs::reg(uint8_t n) const
{
    std::lock_guard lk(mu_);
    return regs_[n];
}

void RemoteRegs::set_reg(uint8_t n, uint8_t v)
{
    std::lock_guard lk(mu_);
    regs_[n] = v;
}

void RemoteRegs::on_register(uint8_t n, ReadFn r, WriteFn w)
{
    std::lock_guard lk(mu_);
    // Replaces any earlier hook for n. An empty function leaves that direction to the model or the
    // plain register.
    hooks_[n] = {std::move(r), std::move(w)};
}

std::vector<RemoteAccess> RemoteRegs::log() const
{
    std::lock_guard lk(mu_);
    return log_;
}

std::vector<uint8_t> RemoteRegs::writes_to(uint8_t n) const
{
    std::lock_guard lk(mu_);
    std::vector<uint8_t> out;
    // The log holds only accesses made through the data byte; set_reg and model-internal updates
    // never appear in it.
    for (const RemoteAccess &a : log_)
        if (a.dir == Dir::write && a.reg == n)
            out.push_back(a.value);
    return out;
}

size_t RemoteRegs::reads_of(uint8_t n) const
{
    std::lock_guard lk(mu_);
    return static_cast<size_t>(std::count_if(log_.begin(), log_.end(), [n](const RemoteAccess &a) {
        return a.dir == Dir::read && a.reg == n;
    }));
}

void RemoteRegs::clear_log()
{
    std::lock_guard lk(mu_);
    log_.clear();
}

void RemoteRegs::require_critical_section(bool on, bool intcfg)
{
    std::lock_guard lk(mu_);
    require_lock_ = on;
    // The interrupt-configuration check can only be on while the main check is on. Turning the
    // main check off clears both.
    require_lock_intcfg_ = on && intcfg;
}

size_t RemoteRegs::unlocked_accesses() const
{
    std::lock_guard lk(mu_);
    return unlocked_;
}

uint32_t RemoteRegs::ind2_word(uint32_t addr) const
{
    std::lock_guard lk(mu_);
    // The address is masked to 24 bits, matching the three address bytes that ind2_addr()
    // assembles.
    auto it = ind2_mem_.find(addr & 0xFFFFFFu);
    return it == ind2_mem_.end() ? 0 : it->second;
}

void RemoteRegs::set_ind2_word(uint32_t addr, uint32_t v)
{
    std::lock_guard lk(mu_);
    ind2_mem_[addr & 0xFFFFFFu] = v;
}

void RemoteRegs::set_ind2_width_bits(uint8_t bits)
{
    std::lock_guard lk(mu_);
    ind2_width_bits_ = bits & 3u;
}

void RemoteRegs::set_ind2_ready_after(std::optional<int> k)
{
    std::lock_guard lk(mu_);
    ind2_ready_after_ = k;
}

size_t RemoteRegs::ind2_status_reads() const
{
    std::lock_guard lk(mu_);
    return ind2_reads_;
}

void RemoteRegs::set_class1_base(uint8_t base)
{
    std::lock_guard lk(mu_);
    // Moving the base changes which register number reaches class-1 memory from the next access
    // on. The stored class1_mem_ bytes are kept.
    layout_.class1_base = base;
}

uint8_t RemoteRegs::class1_byte(uint32_t addr) const
{
    std::lock_guard lk(mu_);
    auto it = class1_mem_.find(addr & 0xFFFFFFu);
    return it == class1_mem_.end() ? 0 : it->second;
}

void RemoteRegs::set_class1_byte(uint32_t addr, uint8_t v)
{
    std::lock_guard lk(mu_);
    class1_mem_[addr & 0xFFFFFFu] = v;
}

uint32_t RemoteRegs::class7_word(uint32_t addr) const
{
    std::lock_guard lk(mu_);
    auto it = class7_mem_.find(addr);
    return it == class7_mem_.end() ? 0 : it->second;
}

void RemoteRegs::set_class7_word(uint32_t addr, uint32_t v)
{
    std::lock_guard lk(mu_);
    class7_mem_[addr] = v;
}

void RemoteRegs::set_class7_done_after(std::optional<int> k)
{
    std::lock_guard lk(mu_);
    class7_done_after_ = k;
}

size_t RemoteRegs::class7_polls() const
{
    std::lock_guard lk(mu_);
    return class7_polls_;
}

// ---- the window side --------------------------------------------------------

void RemoteRegs::check_lock(Context &c, uint32_t offset, int width, Dir dir)
{
    // A 4-byte access at 0xC4 counts as remote, because it covers the index byte, and also as
    // intcfg, because it covers 0xC5.
    bool remote = touches(offset, width, kRemoteIndex) || touches(offset, width, kRemoteData);
    bool intcfg = touches(offset, width, kIntCfgOffset);
    if (!((require_lock_ && remote) || (require_lock_intcfg_ && intcfg)))
        return;
    if (holds_critical_section())
        return;
    // The counter is incremented before the failure, so a test can still read unlocked_accesses()
    // afterwards.
    ++unlocked_;
    tb::fail("board %d: %d-byte %s at window 0 offset 0x%x without the board critical section",
             c.board.index(), width, dir == Dir::read ? "read" : "write", offset);
}

void RemoteRegs::set_intcfg_listener(std::function<void(uint8_t)> fn)
{
    std::lock_guard lk(mu_);
    intcfg_listener_ = std::move(fn);
}

void RemoteRegs::set_done_source(std::function<bool()> fn)
{
    std::lock_guard lk(mu_);
    done_source_ = std::move(fn);
}

void RemoteRegs::set_config_port(std::shared_ptr<DmaCfgPort> port)
{
    std::lock_guard lk(mu_);
    port_ = std::move(port);
}

uint32_t RemoteRegs::read(Context &c, uint32_t offset, int width)
{
    std::lock_guard lk(mu_);
    check_lock(c, offset, width, Dir::read);
    // The selected register is the index byte as currently held in board memory; write() stores
    // that byte with c.store.
    if (offset == kRemoteData)
        return remote_read(static_cast<uint8_t>(c.load(kRemoteIndex, 1)));
    uint32_t v = c.load(offset, width);
    constexpr uint32_t kDoneByte = kDmaCfgOffset + 2;
    if (!touches(offset, width, kDoneByte))
        return v;
    // Bit position of byte 0xC6 within the returned value. A 4-byte read at 0xC4 gives shift 16; a
    // 1-byte read at 0xC6 gives 0.
    const unsigned shift = 8 * (kDoneByte - offset);
    // A port that answers -1 leaves the memory bits in place and falls through to the done source.
    if (const int lines = port_ ? port_->lines() : -1; lines >= 0) {
        const uint32_t mask = 0x30u << shift; // DONE and INIT
        return (v & ~mask) | ((static_cast<uint32_t>(lines) >> 16) << shift & mask);
    }
    if (done_source_) {
        // Only DMACFG bit 20 (bit 4 of byte 2) is replaced; bit 21 stays as read from memory.
        uint32_t bit = 1u << (shift + 4);
        v = done_source_() ? v | bit : v & ~bit;
    }
    return v;
}

void RemoteRegs::write(Context &c, uint32_t offset, int width, uint32_t value)
{
    std::lock_guard lk(mu_);
    check_lock(c, offset, width, Dir::write);
    if (offset == kRemoteData) {
        // Data-byte writes are never stored in board memory; they go only to the register the
        // index selects.
        remote_write(static_cast<uint8_t>(c.load(kRemoteIndex, 1)), static_cast<uint8_t>(value));
        return;
    }
    // The store happens first, so the port receives the whole word as it stands after this write.
    c.store(offset, width, value);
    if (port_ && (touches(offset, width, kDmaCfgOffset + 2) || touches(offset, width, kDmaCfgOffset + 3)))
        port_->written(c.load(kDmaCfgOffset, 4));
    if (touches(offset, width, kIntCfgOffset)) {
        // Extracts byte 0xC5 from the written value. For example, a 4-byte write at 0xC4 of
        // 0x0000AB00 gives 0xAB.
        auto cfg = static_cast<uint8_t>(value >> (8 * (kIntCfgOffset - offset)));
        // The atomic is set before the listener runs, so intcfg() already returns the new byte
        // inside the listener.
        intcfg_.store(cfg);
        if (intcfg_listener_)
            intcfg_listener_(cfg);
    }
}

uint8_t RemoteRegs::remote_read(uint8_t n)
{
    uint8_t v = 0;
    auto h = hooks_.find(n);
    // Precedence is test hook first, then the models, then the plain byte. The log records
    // whichever value won.
    if (h != hooks_.end() && h->second.first)
        v = h->second.first(n);
    else if (!model_read(n, &v))
        v = regs_[n];
    log_.push_back({Dir::read, n, v});
    return v;
}

void RemoteRegs::remote_write(uint8_t n, uint8_t v)
{
    // The write is logged before dispatch, so hooked and modelled writes appear in the log too.
    log_.push_back({Dir::write, n, v});
    auto h = hooks_.find(n);
    if (h != hooks_.end() && h->second.second) {
        h->second.second(n, v);
        return;
    }
    if (!model_write(n, v))
        regs_[n] = v;
}

uint32_t RemoteRegs::ind2_addr() const
{
    using namespace remote;
    // Register 0x04 is the low byte. For example, Addr2=0x01, Addr1=0x23, Addr0=0x45 gives
    // 0x012345.
    return regs_[kInd2Addr0] | regs_[kInd2Addr1] << 8 | regs_[kInd2Addr2] << 16;
}

uint32_t RemoteRegs::le32(uint8_t first) const
{
    uint32_t v = 0;
    // Builds the word with regs_[first] as the least significant byte. Registers 0x44-0x47 holding
    // 78 56 34 12 give 0x12345678. The uint8_t cast wraps register numbers past 0xFF.
    for (int i = 3; i >= 0; --i)
        v = v << 8 | regs_[static_cast<uint8_t>(first + i)];
    return v;
}

namespace {

// Data register -> byte lane of the indirect pair; -1 when not a data register.
int ind2_lane(uint8_t n)
{
    switch (n) {
    case remote::kInd2Data0:
        return 0;
    case remote::kInd2Data1:
        return 1;
    case remote::kInd2Data2:
        return 2;
    case remote::kInd2Data3:
        return 3;
    default:
        return -1;
    }
}

} // namespace

bool RemoteRegs::model_read(uint8_t n, uint8_t *v)
{
    using namespace remote;
    const uint8_t b1 = layout_.class1_base;
    // The class-1 data register is base+3, addressed little-endian by base..base+2. The uint8_t
    // casts wrap the numbers when the base is near 0xFF.
    if (n == static_cast<uint8_t>(b1 + 3)) {
        uint32_t a = regs_[b1] | regs_[static_cast<uint8_t>(b1 + 1)] << 8 |
                     regs_[static_cast<uint8_t>(b1 + 2)] << 16;
        auto it = class1_mem_.find(a);
        *v = it == class1_mem_.end() ? 0 : it->second;
        return true;
    }
    if (layout_.indirect_pair) {
        if (n == kInd2Stat) {
            // The count is incremented before the compare, so k=1 makes the first status read
            // ready. With nullopt, ready never shows.
            ++ind2_reads_;
            bool ready = ind2_ready_after_ && static_cast<int>(ind2_reads_) >= *ind2_ready_after_;
            *v = static_cast<uint8_t>(ind2_width_bits_ | (ready ? kInd2Ready : 0));
            return true;
        }
        if (int lane = ind2_lane(n); lane >= 0) {
            *v = ind2_latch_[lane];
            return true;
        }
    }
    if (layout_.remote_bus && n == kClass7Ctrl) {
        *v = static_cast<uint8_t>(regs_[n] & ~kClass7Done);
        if (class7_reading_) {
            ++class7_polls_;
            if (class7_done_after_ && static_cast<int>(class7_polls_) >= *class7_done_after_) {
                // On done, the addressed word is copied into data registers 0x48-0x4B. Those
                // registers are not modelled, so later reads of them return the word. Each further
                // poll repeats the copy.
                auto it = class7_mem_.find(le32(kClass7Addr));
                uint32_t w = it == class7_mem_.end() ? 0 : it->second;
                for (int i = 0; i < 4; ++i)
                    regs_[kClass7Data + i] = static_cast<uint8_t>(w >> (8 * i));
                *v |= kClass7Done;
            }
        }
        return true;
    }
    // Not claimed by a model: the caller falls back to the plain register.
    return false;
}

bool RemoteRegs::model_write(uint8_t n, uint8_t v)
{
    using namespace remote;
    const uint8_t b1 = layout_.class1_base;
    if (n == static_cast<uint8_t>(b1 + 3)) {
        uint32_t a = regs_[b1] | regs_[static_cast<uint8_t>(b1 + 1)] << 8 |
                     regs_[static_cast<uint8_t>(b1 + 2)] << 16;
        class1_mem_[a] = v;
        return true;
    }
    if (layout_.indirect_pair) {
        // Any address write restarts the ready countdown of the status register.
        if (n == kInd2Addr0 || n == kInd2Addr1 || n == kInd2Addr2) {
            regs_[n] = v;
            ind2_reads_ = 0;
            return true;
        }
        if (n == kInd2Stat) {
            // A status write fetches the addressed word into the data latches.
            regs_[n] = v;
            ind2_reads_ = 0;
            auto it = ind2_mem_.find(ind2_addr());
            uint32_t w = it == ind2_mem_.end() ? 0 : it->second;
            for (int i = 0; i < 4; ++i)
                ind2_latch_[i] = static_cast<uint8_t>(w >> (8 * i));
            return true;
        }
        if (int lane = ind2_lane(n); lane >= 0) {
            ind2_latch_[lane] = v;
            // Merges one byte into the addressed word, creating it as 0 if absent. For example,
            // word 0x11223344 with lane 1 = 0xAA becomes 0x1122AA44.
            uint32_t &w = ind2_mem_[ind2_addr()];
            w = (w & ~(0xFFu << (8 * lane))) | static_cast<uint32_t>(v) << (8 * lane);
            return true;
        }
    }
    if (layout_.remote_bus && n == kClass7Ctrl) {
        regs_[n] = v;
        // Command 1 starts a read and restarts the poll count. Command 3 stores the data word at
        // once, with no done handshake. Any other value ends the read.
        if (v == 1) {
            class7_reading_ = true;
            class7_polls_ = 0;
        } else if (v == 3) {
            class7_mem_[le32(kClass7Addr)] = le32(kClass7Data);
            class7_reading_ = false;
        } else {
            class7_reading_ = false;
        }
        return true;
    }
    return false;
}

} // namespace tb::board
