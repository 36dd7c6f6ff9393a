// The configuration PROM's address/data window (see prom_window.h).
#include "board/prom_window.h"

#include "os/tb.h"

namespace tb::board {

// Attaches 8 bytes of window 0 starting at kAddr, so the one behaviour sees both ADDR (0x80) and
// DATA (0x84).
std::shared_ptr<PromWindow> PromWindow::install(Board &b) { return b.attach<PromWindow>(0, kAddr, 8); }

uint8_t PromWindow::byte(uint32_t addr) const
{
    std::lock_guard lk(mu_);
    auto it = mem_.find(addr & kAddrMask);
    return it == mem_.end() ? 0xFF : it->second;
}

void PromWindow::set_byte(uint32_t addr, uint8_t v)
{
    std::lock_guard lk(mu_);
    mem_[addr & kAddrMask] = v;
}

uint64_t PromWindow::write_cycles() const
{
    std::lock_guard lk(mu_);
    return cycles_;
}

std::vector<PromWindow::Step> PromWindow::steps() const
{
    std::lock_guard lk(mu_);
    return steps_;
}

void PromWindow::clear_steps()
{
    std::lock_guard lk(mu_);
    steps_.clear();
}

uint32_t PromWindow::read(Context &c, uint32_t offset, int width)
{
    std::lock_guard lk(mu_);
    uint32_t v = 0;
    // Only 4-byte reads at exactly one of the two offsets are accepted. Any other read fails the
    // test and returns all ones, and it is neither logged in steps_ nor counted by the poll watch.
    if (offset == kAddr && width == 4) {
        v = addr_;
    } else if (offset == kData && width == 4) {
        auto it = mem_.find(addr_ & kAddrMask);
        v = it == mem_.end() ? 0xFF : it->second;
    } else {
        tb::fail("board %d: %d-byte read of the PROM window at 0x%x", c.board.index(), width, offset);
        return 0xFFFFFFFFu;
    }
    steps_.push_back({offset, Dir::read, v});
    // Every accepted read counts toward the poll limit. Only a write resets the count, so a loop
    // that keeps reading DATA or ADDR with no write in between eventually fails the test by name.
    poll_.read("PROM window");
    return v;
}

void PromWindow::write(Context &c, uint32_t offset, int width, uint32_t value)
{
    std::lock_guard lk(mu_);
    if (width != 4 || (offset != kAddr && offset != kData)) {
        tb::fail("board %d: %d-byte write of 0x%x to the PROM window at 0x%x", c.board.index(),
                 width, value, offset);
        return;
    }
    steps_.push_back({offset, Dir::write, value});
    poll_.moved();
    if (offset == kData) {
        data_ = value;
        return;
    }
    // ADDR keeps the whole written value, strobe bit included, and reads back unmasked. Only the
    // store and the DATA read mask it to 23 bits.
    addr_ = value;
    if (value & kStrobe) {
        // The stored byte is the low byte of the last DATA write. For example, DATA=0x1AB followed
        // by ADDR=0x01000010 stores 0xAB at 0x10 and counts one cycle.
        mem_[value & kAddrMask] = static_cast<uint8_t>(data_);
        ++cycles_;
    }
}

} // namespace tb::board
