// Board-level interrupt wiring (see board_irq.h).
#include "board/board_irq.h"

#include <chrono>
#include <map>
#include <mutex>

#include "Kiv_Dev.h"
#include "board/family_blocks.h"
#include "board/remote_regs.h"
#include "base/board_catalogue.h"
#include "board/sg_engine.h"
#include "os/tb.h"
#include "os/tb_os.h"

namespace tb::board {

namespace irq {

namespace {

// Drives each board's interrupt line from several inputs: the interrupt configuration that the
// remote registers or the command block report, the pending flag of the scatter-gather engines,
// device causes and a family status with its gate. BoardIrq::install hooks listeners into those
// models, and each listener stores its input in an atomic and recomputes the line. A per-board
// registry of weak pointers lets other code find the wiring through BoardIrq::of. InterruptPump
// plays interrupt controller for stress tests, delivering on its own thread while the line is
// asserted. dma_board_profile appends the install steps in the order the wiring needs.
struct Installed {
    std::mutex mu;
    std::map<const Board *, std::weak_ptr<BoardIrq>> by_board;
};

Installed &installed()
{
    static Installed i;
    return i;
}

void ensure_irq_reset_hook()
{
    static std::once_flag once;
    std::call_once(once, [] {
        tb::on_reset([] {
            std::lock_guard lk(installed().mu);
            installed().by_board.clear();
        });
    });
}

// Recomputing the line converges in two rounds once its inputs hold still;
// the bound only guards against a test that never lets them.
constexpr int kUpdateRounds = 1000;

} // namespace

// Fails unless the registers (remote or command block) and the engines are already installed on
// the board, so those models must be installed first.
std::shared_ptr<BoardIrq> BoardIrq::install(Board &b)
{
    ensure_irq_reset_hook();
    RemoteRegs *rr = RemoteRegs::of(b);
    fam::CommandBlock *cb = rr ? nullptr : fam::CommandBlock::of(b);
    std::shared_ptr<sg::BoardDma> dma = sg::of(b);
    if ((!rr && !cb) || !dma) {
        tb::fail("board %d: interrupt wiring needs the remote registers (or the command "
                 "block) and the engines first",
                 b.index());
        return nullptr;
    }
    // The command block serves the status itself, between its command word
    // and KIV_REG_CA.
    std::shared_ptr<BoardIrq> self = cb ? std::make_shared<BoardIrq>(b)
                                        : b.attach<BoardIrq>(0, kStatusOffset, 4, b);
    // The listeners capture weak pointers, so models that outlive the wiring don't keep it alive;
    // once it is gone they do nothing.
    std::weak_ptr<BoardIrq> weak = self;
    std::weak_ptr<sg::BoardDma> weak_dma = dma;
    // Both listeners run under other models' locks: atomics only.
    auto on_intcfg = [weak](uint8_t cfg) {
        if (auto s = weak.lock()) {
            s->intcfg_.store(cfg);
            s->changed();
        }
    };
    if (rr) {
        self->intcfg_.store(rr->intcfg());
        rr->set_done_source([weak_dma] {
            auto d = weak_dma.lock();
            return d && d->fpga_done();
        });
        rr->set_intcfg_listener(on_intcfg);
    } else {
        self->intcfg_.store(cb->intcfg());
        cb->set_intcfg_listener(on_intcfg);
    }
    dma->set_listener([weak](bool pending) {
        if (auto s = weak.lock()) {
            s->dma_pending_.store(pending);
            s->changed();
        }
    });
    {
        std::lock_guard lk(installed().mu);
        installed().by_board[&b] = self;
    }
    // The command block serves the status word itself, so it is handed the wiring to read from.
    if (cb)
        cb->attach_irq(self);
    return self;
}

std::shared_ptr<BoardIrq> BoardIrq::of(const Board &b)
{
    std::lock_guard lk(installed().mu);
    auto it = installed().by_board.find(&b);
    // Null both when the board never got wiring and when the wiring has since been released.
    return it == installed().by_board.end() ? nullptr : it->second.lock();
}

void BoardIrq::set_device_causes(uint32_t bits)
{
    device_.store(bits & kDeviceCauseMask);
    changed();
}

void BoardIrq::raise_device(uint32_t bits)
{
    device_.fetch_or(bits & kDeviceCauseMask);
    changed();
}

void BoardIrq::clear_device(uint32_t bits)
{
    device_.fetch_and(~bits);
    changed();
}

void BoardIrq::set_family(uint32_t status, uint8_t gate)
{
    family_status_.store(status);
    family_gate_.store(gate);
    changed();
}

uint32_t BoardIrq::status() const
{
    return (dma_pending_.load() ? kStatusDma : 0) | device_.load() | family_status_.load();
}

uint32_t BoardIrq::read(Context &, uint32_t offset, int width)
{
    // Serves byte lanes of the status word. For example, offset kStatusOffset+1 with width 1
    // shifts the word right by 8 and keeps the low 8 bits.
    uint32_t v = status() >> (8 * (offset - kStatusOffset));
    return width == 4 ? v : v & ((1u << (8 * width)) - 1u);
}

void BoardIrq::write(Context &c, uint32_t offset, int width, uint32_t value)
{
    if (tb::board::program_access_is_fault())
        tb::fail("board %d: write of 0x%x (%d bytes) to the read-only KIV_STATUS at 0x%x",
                 c.board.index(), value, width, offset);
}

// An input changed: count it before recomputing, so a recomputation that
// raced with it runs again.
void BoardIrq::changed()
{
    // Bumping the generation first means an update already running will see g change and loop once
    // more.
    gen_.fetch_add(1);
    update();
}

void BoardIrq::update()
{
    for (int i = 0; i < kUpdateRounds; ++i) {
        const uint64_t g = gen_.load();
        const uint8_t cfg = intcfg_.load();
        const bool device = (device_.load() & kDeviceCauseMask) && (cfg & kIntcfgRemote);
        const bool family = (cfg & family_gate_.load()) != 0;
        // The line needs the kIntcfgDma bit set. Then any of three sources raises it: a pending
        // DMA, a device cause enabled by kIntcfgRemote, or a family gate that overlaps the
        // configuration.
        board_.set_line((cfg & kIntcfgDma) && (dma_pending_.load() || device || family));
        kick();
        if (gen_.load() == g)
            return;
    }
}

void BoardIrq::kick()
{
    // The sequence number is what the pump compares against, so it must change even when the line
    // level stays the same.
    line_seq_.fetch_add(1);
    line_seq_.notify_all();
}

// ---- the interrupt controller of the stress tests ----------------------------------

InterruptPump::InterruptPump(Board &b) : board_(b), irq_(BoardIrq::of(b))
{
    if (!irq_) {
        tb::fail("board %d: no interrupt wiring to pump", b.index());
        return;
    }
    thread_ = std::thread(&InterruptPump::run, this);
}

InterruptPump::~InterruptPump() { stop(); }

void InterruptPump::stop()
{
    if (!thread_.joinable())
        return;
    stopping_.store(true);
    irq_->kick();
    thread_.join();
}

void InterruptPump::run()
{
    while (!stopping_.load()) {
        // Taken before the line is read, so a change that lands after the read already differs
        // from seen.
        const uint64_t seen = irq_->line_seq();
        if (!board_.line()) {
            irq_->wait_line_change(seen);
            continue;
        }
        auto dma = sg::of(board_);
        // Marks the engines as being serviced for the duration of the handler call.
        if (dma)
            dma->set_servicing(true);
        const int r = board_.interrupt();
        if (dma)
            dma->set_servicing(false);
        delivered_.fetch_add(1);
        // Only a result of 1 counts as handled. Any other result, including -1 when no handler is
        // registered, leads to a short sleep before the line is checked again.
        if (r == 1) {
            handled_.fetch_add(1);
            continue;
        }
        // Nobody took it (no handler, or ignored): let the line settle.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

} // namespace irq

Profile dma_board_profile(int channels, Profile base)
{
    base.install.push_back([channels](Board &b) {
        // Boards with a command word have no remote registers.
        const bool command_word =
            kiv::board_has(static_cast<kiv_u32>(b.id()), kiv::board::kCommandWord);
        if (command_word && !fam::CommandBlock::of(b))
            fam::CommandBlock::install(b);
        else if (!command_word && !RemoteRegs::of(b))
            RemoteRegs::install(b);
        // A channel count of zero or less takes the count from the board type instead.
        const int n = channels > 0 ? channels : kiv_channels_from_type(b.id());
        sg::install(b, n);
        irq::BoardIrq::install(b);
    });
    return base;
}

} // namespace tb::board
