// The main FPGA's configuration port (see fpga_port.h).
#include "board/fpga_port.h"

namespace tb::board {

// Uses the board's remote registers if it already has them and installs them otherwise, then hands
// the new port to them; the returned pointer is the same object the registers call, so the test
// sets the script and reads the counters through it.
std::shared_ptr<ConfigPort> ConfigPort::install(Board &b)
{
    RemoteRegs *rr = RemoteRegs::of(b);
    if (!rr)
        rr = RemoteRegs::install(b).get();
    auto port = std::make_shared<ConfigPort>();
    rr->set_config_port(port);
    return port;
}

void ConfigPort::set_done_drop_after(std::optional<uint64_t> reads)
{
    std::lock_guard lk(mu_);
    done_drop_after_ = reads;
}

void ConfigPort::set_init_rise_after(std::optional<uint64_t> reads)
{
    std::lock_guard lk(mu_);
    init_rise_after_ = reads;
}

void ConfigPort::set_done_after_bits(std::optional<uint64_t> bits)
{
    std::lock_guard lk(mu_);
    done_after_bits_ = bits;
}

std::vector<uint8_t> ConfigPort::stream() const
{
    std::lock_guard lk(mu_);
    return stream_;
}

uint64_t ConfigPort::bits() const
{
    std::lock_guard lk(mu_);
    return bits_;
}

uint64_t ConfigPort::writes() const
{
    std::lock_guard lk(mu_);
    return writes_;
}

uint64_t ConfigPort::reads() const
{
    std::lock_guard lk(mu_);
    return reads_;
}

uint64_t ConfigPort::programs() const
{
    std::lock_guard lk(mu_);
    return programs_;
}

uint64_t ConfigPort::releases() const
{
    std::lock_guard lk(mu_);
    return releases_;
}

std::vector<uint32_t> ConfigPort::control_writes() const
{
    std::lock_guard lk(mu_);
    return control_writes_;
}

bool ConfigPort::configuring() const
{
    std::lock_guard lk(mu_);
    return state_ == State::configuring;
}

// A write is a data clock only while configuring and only if bits 17-19 are all high. Any other
// write is logged in control_writes_ and may change the state.
void ConfigPort::written(uint32_t word)
{
    using namespace cfgport;
    std::lock_guard lk(mu_);
    ++writes_;
    poll_.moved();
    const uint32_t port = word & kPortBits;
    if (state_ == State::configuring && (port & kClockBits) == kClockBits) {
        // The shift is most significant bit first, and the uint8_t drops older bits. For example,
        // clocking 1,0,1,0,0,0,0,0 leaves 0xA0, which is pushed when bits_ reaches 8.
        shift_ = static_cast<uint8_t>(shift_ << 1 | ((port & kData) ? 1 : 0));
        if (++bits_ % 8 == 0)
            stream_.push_back(shift_);
        return;
    }
    control_writes_.push_back(port);
    // A program write is honoured in any state, even mid-configuration. Zeroing state_reads_ makes
    // the DONE-drop script count from this write. A release is honoured only after a program, so a
    // release while idle or configuring is logged and has no other effect.
    if (port == 0) {
        state_ = State::programming;
        state_reads_ = 0;
        ++programs_;
    } else if (port == kRelease && state_ == State::programming) {
        state_ = State::configuring;
        state_reads_ = 0;
        bits_ = 0;
        shift_ = 0;
        stream_.clear();
        ++releases_;
    }
}

int ConfigPort::lines()
{
    using namespace cfgport;
    std::lock_guard lk(mu_);
    if (state_ == State::idle)
        return -1;
    ++reads_;
    poll_.read("configuration port: DONE/INIT");
    // n is the number of reads before this one. With done_drop_after_ = 2, the first two reads
    // after the program write see DONE and the third does not.
    const uint64_t n = state_reads_++;
    uint32_t v = 0;
    if (state_ == State::programming) {
        if (!done_drop_after_ || n < *done_drop_after_)
            v |= kDone;
        return static_cast<int>(v);
    }
    if (init_rise_after_ && n >= *init_rise_after_)
        v |= kInit;
    // DONE from the bit count also forces INIT. So once enough bits are clocked, INIT reads high
    // even if init_rise_after_ is empty.
    if (done_after_bits_ && bits_ >= *done_after_bits_)
        v |= kDone | kInit;
    return static_cast<int>(v);
}

} // namespace tb::board
