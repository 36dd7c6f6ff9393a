// Family causes of a simulated board (see family_blocks.h).
#include "board/family_blocks.h"

#include <map>

#include "base/board_catalogue.h"
#include "board/board_irq.h"
#include "board/remote_regs.h"
#include "os/tb.h"
#include "os/tb_os.h"

namespace tb::board {

namespace {

// One registry per model type, mapping a board's address to its model.
template <class T>
struct Registry {
    std::mutex mu;
    std::map<const Board *, std::shared_ptr<T>> by_board;
};

// Each instantiation has its own static and once_flag, so each model type adds one reset hook, on
// first use, that empties its own map.
template <class T>
Registry<T> &registry()
{
    static Registry<T> r;
    static std::once_flag once;
    std::call_once(once, [] {
        tb::on_reset([] {
            std::lock_guard lk(registry<T>().mu);
            registry<T>().by_board.clear();
        });
    });
    return r;
}

// A later install for the same board replaces the earlier model.
template <class T>
void remember(const Board &b, std::shared_ptr<T> m)
{
    std::lock_guard lk(registry<T>().mu);
    registry<T>().by_board[&b] = std::move(m);
}

template <class T>
std::shared_ptr<T> lookup(const Board &b)
{
    std::lock_guard lk(registry<T>().mu);
    auto it = registry<T>().by_board.find(&b);
    return it == registry<T>().by_board.end() ? nullptr : it->second;
}

// True when byte lies in [offset, offset+width): offset 0x10 with width 2 touches 0x10 and 0x11
// but not 0x12.
bool touches(uint32_t offset, int width, uint32_t byte)
{
    return byte >= offset && byte < offset + static_cast<uint32_t>(width);
}

} // namespace

namespace fam {

// ---- ruk interface block -----------------------------------------------------------

std::shared_ptr<RukInterface> RukInterface::install(Board &b)
{
    // Both the remote registers and the interrupt wiring must be installed before this block.
    RemoteRegs *rr = RemoteRegs::of(b);
    auto irq = irq::BoardIrq::of(b);
    if (!rr || !irq) {
        tb::fail("board %d: the ruk interface block needs the remote registers and the "
                 "interrupt wiring first",
                 b.index());
        return nullptr;
    }
    auto m = std::make_shared<RukInterface>();
    // Held weakly, as publish locks it, so the block does not keep the wiring alive.
    m->irq_ = irq;
    std::weak_ptr<RukInterface> w = m;
    // Claims the four ruk numbers; each handler gets the number back and dispatches on it.
    for (uint8_t n : {ruk::kCfg, ruk::kStatus, ruk::kStat, ruk::kIntCtrl}) {
        rr->on_register(
            n,
            [w](uint8_t r) {
                auto s = w.lock();
                // Accesses through a dropped model read 0 and write nothing.
                return s ? s->read(r) : uint8_t{0};
            },
            [w](uint8_t r, uint8_t v) {
                if (auto s = w.lock())
                    s->write(r, v);
            });
    }
    remember(b, m);
    return m;
}

std::shared_ptr<RukInterface> RukInterface::of(const Board &b) { return lookup<RukInterface>(b); }

uint8_t RukInterface::read(uint8_t n)
{
    std::lock_guard lk(mu_);
    switch (n) {
    case ruk::kCfg:
        return cfg_;
    case ruk::kStatus:
        return static_cast<uint8_t>((status_ & ~ruk::kOverflow) | (overflow_ ? ruk::kOverflow : 0));
    case ruk::kStat:
        return static_cast<uint8_t>(pending_ | stat_low_);
    default:
        // Covers kIntCtrl, the only other claimed number.
        return int_ctrl_;
    }
}

void RukInterface::write(uint8_t n, uint8_t v)
{
    {
        std::lock_guard lk(mu_);
        switch (n) {
        case ruk::kCfg:
            cfg_ = v;
            pending_ &= v & ruk::kInputs; // a cleared enable acknowledges its input
            break;
        case ruk::kStatus:
            status_ = v;
            break;
        case ruk::kStat:
            // Only the low four bits of a write are kept.
            stat_low_ = v & 0x0F;
            break;
        default:
            int_ctrl_ = v;
            break;
        }
    }
    // Called after mu_ is released, since publish takes mu_ itself.
    publish();
}

bool RukInterface::fire_input(int n)
{
    if (n < 1 || n > 4) {
        tb::fail("ruk signal input %d does not exist", n);
        return false;
    }
    bool latched = false;
    {
        std::lock_guard lk(mu_);
        // With its cfg enable clear the input does not latch and the answer is false, though
        // publish still runs.
        if (cfg_ & ruk::input_bit(n)) {
            pending_ |= ruk::input_bit(n);
            latched = true;
        }
    }
    publish();
    return latched;
}

void RukInterface::set_temperature_alarm(bool on)
{
    {
        std::lock_guard lk(mu_);
        temp_ = on;
    }
    publish();
}

void RukInterface::set_overflow(bool on)
{
    std::lock_guard lk(mu_);
    // The overflow only shows in reads, so nothing is published.
    overflow_ = on;
}

uint8_t RukInterface::cfg() const
{
    std::lock_guard lk(mu_);
    return cfg_;
}

uint8_t RukInterface::pending() const
{
    std::lock_guard lk(mu_);
    return pending_;
}

uint8_t RukInterface::int_ctrl() const
{
    std::lock_guard lk(mu_);
    return int_ctrl_;
}

// Builds the family status and gate under mu_, then hands them to the wiring outside the lock: the
// temperature alarm is gated by kGateTemp alone, while pending inputs set the summary but reach
// the line only with kIntOut set.
void RukInterface::publish()
{
    uint32_t status = 0;
    uint8_t gate = 0;
    {
        std::lock_guard lk(mu_);
        if (temp_) {
            status |= kTempAlarm | kSummary;
            gate |= kGateTemp;
        }
        if (pending_) {
            status |= kSummary;
            if (int_ctrl_ & ruk::kIntOut)
                gate |= kGateRemote;
        }
    }
    // Nothing is published once the wiring is gone.
    if (auto irq = irq_.lock())
        irq->set_family(status, gate);
}

// ---- zent and brel command block ------------------------------------------------------

std::shared_ptr<CommandBlock> CommandBlock::install(Board &b)
{
    // Served in window 0 over kBlockBytes from kBlockOffset; accesses there reach read and write
    // below.
    auto m = b.attach<CommandBlock>(0, kBlockOffset, kBlockBytes);
    remember(b, m);
    return m;
}

// Returns a raw pointer; the registry keeps ownership.
CommandBlock *CommandBlock::of(const Board &b) { return lookup<CommandBlock>(b).get(); }

void CommandBlock::set_intcfg_listener(std::function<void(uint8_t)> fn)
{
    std::lock_guard lk(mu_);
    intcfg_listener_ = std::move(fn);
}

void CommandBlock::attach_irq(const std::shared_ptr<irq::BoardIrq> &irq)
{
    {
        std::lock_guard lk(mu_);
        irq_ = irq;
    }
    // Publishes at once so causes already latched reach the new wiring.
    publish();
}

bool CommandBlock::raise_attention()
{
    bool latched = false;
    {
        std::lock_guard lk(mu_);
        // The chained assignment sets both attn_ and latched; with the enable clear nothing
        // changes.
        if (cmd_ & kAttnEnable)
            latched = attn_ = true;
    }
    publish();
    return latched;
}

bool CommandBlock::raise_count()
{
    bool latched = false;
    {
        std::lock_guard lk(mu_);
        if (cmd_ & kCountEnable)
            latched = count_ = true;
    }
    publish();
    return latched;
}

void CommandBlock::set_status_fields(uint16_t v)
{
    {
        std::lock_guard lk(mu_);
        // Only the kStatusFields bits are kept.
        fields_ = v & kStatusFields;
    }
    publish();
}

uint16_t CommandBlock::command() const
{
    std::lock_guard lk(mu_);
    return cmd_;
}

bool CommandBlock::attention_pending() const
{
    std::lock_guard lk(mu_);
    return attn_;
}

bool CommandBlock::count_pending() const
{
    std::lock_guard lk(mu_);
    return count_;
}

// The block's own bits: the stored fields, plus attention and count each with the summary bit.
uint32_t CommandBlock::status_bits() const
{
    std::lock_guard lk(mu_);
    uint32_t s = fields_;
    if (attn_)
        s |= kAttention | kSummary;
    if (count_)
        s |= kCount | kSummary;
    return s;
}

uint32_t CommandBlock::read(Context &c, uint32_t offset, int width)
{
    // Starts from stored memory and replaces only the status bytes the access covers.
    uint32_t v = c.load(offset, width);
    if (touches(offset, width, kStatus16) || touches(offset, width, kStatus16 + 1)) {
        auto irq = irq::BoardIrq::of(c.board);
        // With wiring the bytes show the full KIV_STATUS (engines, device and family causes);
        // without it only the block's own bits.
        const uint32_t st = irq ? irq->status() : status_bits();
        for (uint32_t byte = kStatus16; byte < kStatus16 + 2; ++byte) {
            if (!touches(offset, width, byte))
                continue;
            // A 2-byte read at kStatus16 puts status bits 0-7 at shift 0 and bits 8-15 at shift 8;
            // a 4-byte read starting two bytes earlier puts them at shifts 16 and 24.
            const uint32_t shift = 8 * (byte - offset);
            v = (v & ~(0xFFu << shift)) | ((st >> (8 * (byte - kStatus16))) & 0xFF) << shift;
        }
    }
    return v;
}

void CommandBlock::write(Context &c, uint32_t offset, int width, uint32_t value)
{
    // The status bytes are read-only; the rest is plain memory.
    for (int i = 0; i < width; ++i) {
        // Stored byte by byte so a wide write overlapping the status still stores its other bytes.
        const uint32_t byte = offset + static_cast<uint32_t>(i);
        if (byte == kStatus16 || byte == kStatus16 + 1) {
            tb::fail("board %d: write of 0x%x (%d bytes) at 0x%x reaches the read-only status",
                     c.board.index(), value, width, offset);
            continue;
        }
        c.store(byte, 1, (value >> (8 * i)) & 0xFF);
    }
    // Only writes touching the command word at kBlockOffset update the command state.
    if (!touches(offset, width, kBlockOffset) && !touches(offset, width, kBlockOffset + 1))
        return;
    // The whole 16-bit word is read back, so a 1-byte write combines with the other byte stored
    // earlier.
    const auto now = static_cast<uint16_t>(c.load(kBlockOffset, 2));
    std::function<void(uint8_t)> listener;
    {
        std::lock_guard lk(mu_);
        const uint16_t was = cmd_;
        cmd_ = now;
        if ((now & kAttnEnable) && !(was & kAttnEnable))
            attn_ = false; // the re-arm
        // Clearing the count enable drops a pending count, while attention is dropped only when
        // its enable goes from off to on.
        if (!(now & kCountEnable))
            count_ = false;
        // The listener is copied under the lock and called after the lock is released.
        listener = intcfg_listener_;
    }
    // The high byte is the interrupt-configuration byte; it is stored and passed to the listener
    // only when the write covers it.
    if (touches(offset, width, kBlockOffset + 1)) {
        const auto cfg = static_cast<uint8_t>(now >> 8);
        intcfg_.store(cfg);
        if (listener)
            listener(cfg);
    }
    publish();
}

void CommandBlock::publish()
{
    uint8_t gate = 0;
    {
        std::lock_guard lk(mu_);
        if (attn_)
            gate |= kGateTemp; // attention enable: intcfg bit 5
        if (count_)
            gate |= kGateRemote; // count enable: intcfg bit 6
    }
    // status_bits takes mu_ itself, so it runs between the two locked sections.
    const uint32_t status = status_bits();
    std::shared_ptr<irq::BoardIrq> irq;
    {
        std::lock_guard lk(mu_);
        irq = irq_;
    }
    if (irq)
        irq->set_family(status, gate);
}

} // namespace fam

Profile family_board_profile(int channels, Profile base)
{
    base = dma_board_profile(channels, std::move(base));
    base.install.push_back([](Board &b) {
        // Only ruk-family boards get an installer here; this profile installs no command block.
        if (kiv::board_family(static_cast<kiv_u32>(b.id())) == kiv::family::kRuk)
            fam::RukInterface::install(b);
    });
    return base;
}

} // namespace tb::board
