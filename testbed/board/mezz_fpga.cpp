// A mezzanine FPGA behind the remote registers (see mezz_fpga.h).
#include "board/mezz_fpga.h"

#include <algorithm>

#include "board/remote_regs.h"
#include "os/tb.h"
#include "os/tb_os.h"

namespace tb::board {

namespace {
// These are offsets from Wiring::base. The FIFO fill (at most 15) is shifted into status bits 4-7.
constexpr uint8_t kData = 0;
constexpr uint8_t kControl = 1;
constexpr uint8_t kStatus = 2;
constexpr uint8_t kAux = 4;
constexpr unsigned kFillShift = 4;
} // namespace

// Hooks are registered for base+0, +1, +2 and +4 only. Each lambda holds a shared pointer, so the
// model lives as long as the hooks do.
std::shared_ptr<MezzFpga> MezzFpga::install(Board &b, Wiring w)
{
    RemoteRegs *rr = RemoteRegs::of(b);
    if (!rr)
        rr = RemoteRegs::install(b).get();
    auto m = std::make_shared<MezzFpga>();
    m->w_ = w;
    std::shared_ptr<MezzFpga> p = m; // the hooks keep the model as long as the board
    rr->on_register(
        static_cast<uint8_t>(w.base + kData),
        [p](uint8_t) -> uint8_t {
            p->note_access();
            return 0;
        },
        [p](uint8_t, uint8_t v) { p->data_write(v); });
    rr->on_register(
        static_cast<uint8_t>(w.base + kControl),
        [p](uint8_t) {
            p->note_access();
            return p->control();
        },
        [p](uint8_t, uint8_t v) { p->control_write(v); });
    // The status register gets a read hook only. A status read is what drains the FIFO, through
    // status_locked.
    rr->on_register(static_cast<uint8_t>(w.base + kStatus), [p](uint8_t) {
        p->note_access();
        std::lock_guard lk(p->mu_);
        return p->status_locked();
    });
    rr->on_register(
        static_cast<uint8_t>(w.base + kAux),
        [p](uint8_t) {
            p->note_access();
            return p->aux();
        },
        [p](uint8_t, uint8_t v) {
            p->note_access();
            std::lock_guard lk(p->mu_);
            p->aux_ = v;
            p->aux_writes_.push_back(v);
        });
    return m;
}

void MezzFpga::set_drain_per_status_read(uint32_t n)
{
    std::lock_guard lk(mu_);
    drain_ = n;
}

void MezzFpga::set_done_after_bytes(std::optional<uint64_t> n)
{
    std::lock_guard lk(mu_);
    done_after_ = n;
}

void MezzFpga::set_init_drop_after_bytes(std::optional<uint64_t> n)
{
    std::lock_guard lk(mu_);
    init_drop_after_ = n;
}

void MezzFpga::set_init_high_in_reset(bool on)
{
    std::lock_guard lk(mu_);
    init_high_in_reset_ = on;
}

void MezzFpga::set_done_high_in_reset(bool on)
{
    std::lock_guard lk(mu_);
    done_high_in_reset_ = on;
}

void MezzFpga::set_init_stays_low(bool on)
{
    std::lock_guard lk(mu_);
    init_stays_low_ = on;
}

void MezzFpga::set_aux(uint8_t v)
{
    std::lock_guard lk(mu_);
    aux_ = v;
}

std::vector<uint8_t> MezzFpga::stream() const
{
    std::lock_guard lk(mu_);
    return stream_;
}

uint64_t MezzFpga::overflows() const
{
    std::lock_guard lk(mu_);
    return overflows_;
}

uint32_t MezzFpga::max_fill() const
{
    std::lock_guard lk(mu_);
    return max_fill_;
}

uint8_t MezzFpga::control() const
{
    std::lock_guard lk(mu_);
    return control_;
}

uint8_t MezzFpga::aux() const
{
    std::lock_guard lk(mu_);
    return aux_;
}

std::vector<uint8_t> MezzFpga::aux_writes() const
{
    std::lock_guard lk(mu_);
    return aux_writes_;
}

std::vector<uint8_t> MezzFpga::control_writes() const
{
    std::lock_guard lk(mu_);
    return control_writes_;
}

uint64_t MezzFpga::resets() const
{
    std::lock_guard lk(mu_);
    return resets_;
}

void MezzFpga::note_access()
{
    // The lock key is taken before mu_ is locked, so it reflects what the accessing thread held
    // when it came in.
    const tb::os::LockKey innermost = tb::os::innermost_held_lock_key();
    std::lock_guard lk(mu_);
    ++by_lock_[innermost];
}

std::map<std::string, uint64_t> MezzFpga::accesses_by_lock() const
{
    std::lock_guard lk(mu_);
    std::map<std::string, uint64_t> named;
    // Different keys can map to the same name, so their counts are added together.
    for (const auto &[k, n] : by_lock_)
        named[tb::os::lock_name(k)] += n;
    return named;
}

void MezzFpga::rewire(Wiring w)
{
    std::lock_guard lk(mu_);
    // The hooks were bound to base offsets at install time, so only the masks and the PROG_L bit
    // can change here.
    if (w.base != w_.base)
        tb::fail("mezzanine FPGA: the register base cannot move after install");
    w_ = w;
}

void MezzFpga::control_write(uint8_t v)
{
    note_access();
    std::lock_guard lk(mu_);
    control_writes_.push_back(v);
    // Only a rising edge of the PROG_L bit counts as a reset. Setting it again while it is already
    // set does nothing, and clearing it when not in reset changes nothing but control_.
    const bool asserted = (v & w_.prog_l) != 0;
    const bool was = (control_ & w_.prog_l) != 0;
    control_ = v;
    if (asserted && !was) {
        ++resets_;
        in_reset_ = true;
        configuring_ = false;
        fill_ = 0;
    } else if (!asserted && in_reset_) {
        in_reset_ = false;
        configuring_ = true;
        drained_ = 0;
        // The stream and the drained count restart at the release, not at the reset. So stream()
        // holds only the bytes sent since configuration began.
        stream_.clear();
    }
}

void MezzFpga::data_write(uint8_t v)
{
    note_access();
    std::lock_guard lk(mu_);
    // Bytes written before a release, or during reset, are ignored without counting as overflow.
    if (!configuring_)
        return;
    // When the FIFO is full (15 bytes), the byte is dropped, left out of stream_, and counted as
    // an overflow.
    if (fill_ >= kFifoBytes) {
        ++overflows_;
        return;
    }
    stream_.push_back(v);
    max_fill_ = std::max(max_fill_, ++fill_);
}

void MezzFpga::drain_locked(uint32_t n)
{
    const uint32_t m = std::min(n, fill_);
    fill_ -= m;
    drained_ += m;
}

uint8_t MezzFpga::status_locked()
{
    if (configuring_) {
        // The FPGA takes bytes as time passes too: a delay empties the FIFO.
        const uint64_t now = tb::os::clock_us();
        const uint64_t waited = now > last_us_ ? now - last_us_ : 0;
        last_us_ = now;
        // The amount drained is drain_ × (1 + microseconds since the last status read), capped at
        // 15. For example, drain_ = 2 with 3 µs waited drains 8 bytes. With drain_ = 0, nothing
        // ever drains.
        drain_locked(static_cast<uint32_t>(std::min<uint64_t>(drain_ * (1 + waited), kFifoBytes)));
    }
    // Fill 3 gives 0x30 before any INIT or DONE bits are added.
    uint8_t s = static_cast<uint8_t>(fill_ << kFillShift);
    if (in_reset_) {
        if (init_high_in_reset_)
            s |= w_.init_mask;
        if (done_high_in_reset_)
            s |= w_.done_mask;
        return s;
    }
    // Before the first release the FPGA is neither in reset nor configuring, so status shows only
    // the fill level.
    if (!configuring_)
        return s;
    // DONE counts bytes that drained, while the INIT drop counts bytes that entered the FIFO. DONE
    // forces INIT high, overriding both the drop and init_stays_low_.
    const bool done = done_after_ && drained_ >= *done_after_;
    const bool dropped = init_drop_after_ && stream_.size() >= *init_drop_after_;
    if (done)
        s |= w_.done_mask | w_.init_mask;
    else if (!init_stays_low_ && !dropped)
        s |= w_.init_mask;
    return s;
}

} // namespace tb::board
