// Simulated camera block (see camera.h).
#include "board/camera.h"

#include <map>

#include "base/board_catalogue.h"
#include "board/board_irq.h"
#include "board/remote_regs.h"
#include "os/tb.h"
#include "os/tb_os.h"

namespace tb::board::camera {

namespace {

// Per-board registry of installed camera blocks, keyed by the board's address; of() looks boards
// up here and the reset hook empties it.
struct Installed {
    std::mutex mu;
    std::map<const Board *, std::shared_ptr<CameraBlock>> by_board;
};

// A function-local static, so the registry exists on first use whatever the order of static
// initialisation.
Installed &installed()
{
    static Installed i;
    return i;
}

// Adds, once per process, a testbed-reset handler that drops every installed camera block; after a
// reset of() answers null until a block is installed again.
void ensure_camera_reset_hook()
{
    static std::once_flag once;
    // call_once keeps each install from adding another copy of the hook.
    std::call_once(once, [] {
        tb::on_reset([] {
            std::lock_guard lk(installed().mu);
            installed().by_board.clear();
        });
    });
}

// The register numbers claimed within each block; numbers not listed stay with the remote register
// file.
constexpr uint8_t kNumbers[] = {kCommand,   kStatus,      kIntfcCtrl,   kUtil3,       kDataPath,
                                kSerialData, kIntStatus, kIntControl, kFrameControl};

// FYN_COMMAND bits that acknowledge the acquire and frame-valid causes.
constexpr uint8_t kAckAcquire = 0x04;
constexpr uint8_t kAckFrameValid = 0x10;
// FYN_INT_CONTROL enable bits; kAcquireEnable applies to KIV_INTFC_CTRL and kFrameValidEnable to
// FYN_FRAME_CONTROL, so equal mask values here belong to different registers.
constexpr uint8_t kRxEnable = 0x01;
constexpr uint8_t kTxEnable = 0x08;
constexpr uint8_t kEventEnable = 0x10;
constexpr uint8_t kStrobeEnable = 0x80;
constexpr uint8_t kAcquireEnable = 0x80;
constexpr uint8_t kFrameValidEnable = 0x08;
// FYN_STATUS overflow bit, kept in Block::overflow rather than in regs.
constexpr uint8_t kOverflow = 0x01;

} // namespace

// blk_ holds one default Block per block, each starting with tx_ready true and every register
// zero.
CameraBlock::CameraBlock(Board &b, int blocks, uint32_t stride)
    : board_(b), blocks_(blocks), stride_(stride), blk_(static_cast<size_t>(blocks))
{
}

std::shared_ptr<CameraBlock> CameraBlock::install(Board &b)
{
    ensure_camera_reset_hook();
    RemoteRegs *rr = RemoteRegs::of(b);
    if (!rr) {
        tb::fail("board %d: the camera block needs the remote registers first", b.index());
        return nullptr;
    }
    // The board id's catalogue row gives the remote stride and channel count.
    const KivBoardRow &row = kiv::board_row(static_cast<kiv_u32>(b.id()));
    const uint32_t stride = row.remote_stride;
    // Without a stride every channel would map to the same numbers, so a single block is made;
    // with a stride there is one block per channel of the row.
    const int blocks = stride ? row.channels : 1;
    // The last block's highest register must fit the 8-bit remote numbers: stride 0x20 with 4
    // channels gives 3*0x20+0x10 = 0x70 and passes; stride 0x40 with 5 channels gives 0x110 and
    // fails.
    if (stride && (blocks - 1) * stride + kFrameControl > 0xFF) {
        tb::fail("board %d: camera blocks beyond the remote registers", b.index());
        return nullptr;
    }
    auto self = std::make_shared<CameraBlock>(b, blocks, stride);
    // The handlers hold only a weak pointer, so once the registry drops the block (for example at
    // reset) reads answer 0 and writes are ignored.
    std::weak_ptr<CameraBlock> weak = self;
    for (int ch = 0; ch < blocks; ++ch)
        for (uint8_t n : kNumbers)
            rr->on_register(
                self->number(ch, n),
                [weak, ch, n](uint8_t) -> uint8_t {
                    auto s = weak.lock();
                    if (!s)
                        return 0;
                    // Every access takes mu_ and recomputes the request afterwards, because reads
                    // change state too: a serial-data read pops the FIFO and a status read clears
                    // the overflow.
                    std::lock_guard lk(s->mu_);
                    const uint8_t v = s->read_locked(s->block(ch), n);
                    s->update_locked();
                    return v;
                },
                [weak, ch, n](uint8_t, uint8_t v) {
                    auto s = weak.lock();
                    if (!s)
                        return;
                    std::lock_guard lk(s->mu_);
                    s->write_locked(s->block(ch), n, v);
                    s->update_locked();
                });
    // Recorded after all numbers are claimed; a second install for the same board replaces the
    // earlier entry.
    std::lock_guard lk(installed().mu);
    installed().by_board[&b] = self;
    return self;
}

std::shared_ptr<CameraBlock> CameraBlock::of(const Board &b)
{
    std::lock_guard lk(installed().mu);
    auto it = installed().by_board.find(&b);
    return it == installed().by_board.end() ? nullptr : it->second;
}

// Register n of block ch sits at ch*stride+n, cut to 8 bits; with stride 0 every block maps to n
// itself.
uint8_t CameraBlock::number(int ch, uint8_t n) const
{
    return static_cast<uint8_t>(static_cast<uint32_t>(ch) * stride_ + n);
}

CameraBlock::Block &CameraBlock::block(int ch)
{
    // An out-of-range channel is reported and falls back to block 0 so the caller still gets a
    // usable reference.
    if (ch < 0 || ch >= blocks_) {
        tb::fail("camera block %d of %d", ch, blocks_);
        return blk_[0];
    }
    return blk_[static_cast<size_t>(ch)];
}

const CameraBlock::Block &CameraBlock::block(int ch) const
{
    // Reuses the non-const overload so both share one bounds check.
    return const_cast<CameraBlock *>(this)->block(ch);
}

// ---- the driver's side -----------------------------------------------------------

uint8_t CameraBlock::int_status_locked(const Block &k) const
{
    // Receive and transmit bits follow live state; the event bits come from latched, which holds
    // only strobe, frame valid and acquire.
    return static_cast<uint8_t>((k.rx.empty() ? 0 : kRx) | (k.tx_ready ? kTx : 0) | k.latched);
}

uint8_t CameraBlock::read_locked(Block &k, uint8_t n)
{
    switch (n) {
    case kIntStatus:
        return int_status_locked(k);
    case kSerialData: {
        // An empty FIFO reads 0 and pops nothing.
        if (k.rx.empty())
            return 0;
        const uint8_t b = k.rx.front();
        k.rx.pop_front();
        return b;
    }
    case kStatus: {
        // The overflow is ORed in and then cleared, so it shows on exactly one read while the
        // stored status bits stay as written.
        const uint8_t v = static_cast<uint8_t>(k.regs[kStatus] | (k.overflow ? kOverflow : 0));
        k.overflow = false;
        return v;
    }
    default:
        return k.regs[n];
    }
}

void CameraBlock::write_locked(Block &k, uint8_t n, uint8_t v)
{
    switch (n) {
    case kCommand:
        // Every command value is recorded, then its acknowledge bits clear the matching latched
        // causes; the break lets the value be stored in regs as well.
        k.commands.push_back(v);
        if (v & kAckAcquire)
            k.latched &= static_cast<uint8_t>(~kAcquire);
        if (v & kAckFrameValid)
            k.latched &= static_cast<uint8_t>(~kFrameValid);
        break;
    case kSerialData:
        // Returns before the regs store, so a written byte can come back only through the echoed
        // FIFO.
        k.sent.push_back(v);
        if (k.echo)
            k.rx.push_back(v);
        return;
    case kIntControl:
        // Only a 1-to-0 change of the strobe enable acknowledges the strobe; writing 0 while it
        // was already 0 leaves latched alone.
        if ((k.regs[kIntControl] & kStrobeEnable) && !(v & kStrobeEnable))
            k.latched &= static_cast<uint8_t>(~kStrobe);
        break;
    case kIntStatus:
        // Nothing is stored; int_status_locked builds the value on each read.
        return; // read-only
    default:
        break;
    }
    k.regs[n] = v;
}

// Receive and transmit need only their own enables, while the three events also need the event
// enable: a latched acquire with INTFC_CTRL bit 7 set but INT_CONTROL 0x00 requests nothing.
bool CameraBlock::requests_locked(const Block &k) const
{
    const uint8_t ctl = k.regs[kIntControl];
    if (!k.rx.empty() && (ctl & kRxEnable))
        return true;
    if (k.tx_ready && (ctl & kTxEnable))
        return true;
    if (!(ctl & kEventEnable))
        return false;
    return ((k.latched & kStrobe) && (ctl & kStrobeEnable)) ||
           ((k.latched & kFrameValid) && (k.regs[kFrameControl] & kFrameValidEnable)) ||
           ((k.latched & kAcquire) && (k.regs[kIntfcCtrl] & kAcquireEnable));
}

// Only atomics of the board's interrupt wiring: this runs under the
// register models' locks.
void CameraBlock::update_locked()
{
    // Requests of all blocks are ORed into the one KIV_STATUS remote cause, so it clears only when
    // no block requests.
    bool any = false;
    for (const Block &k : blk_)
        any = any || requests_locked(k);
    requesting_ = any;
    auto irq = irq::BoardIrq::of(board_);
    // Without interrupt wiring the request is only kept in requesting_.
    if (!irq)
        return;
    if (any)
        irq->raise_device(kRemoteCause);
    else
        irq->clear_device(kRemoteCause);
}

// ---- the test's side ------------------------------------------------------------------

void CameraBlock::receive(int ch, const std::vector<uint8_t> &bytes)
{
    std::lock_guard lk(mu_);
    Block &k = block(ch);
    // Bytes go after those already waiting, so the driver reads them oldest first.
    k.rx.insert(k.rx.end(), bytes.begin(), bytes.end());
    update_locked();
}

size_t CameraBlock::rx_pending(int ch) const
{
    std::lock_guard lk(mu_);
    return block(ch).rx.size();
}

void CameraBlock::set_echo(int ch, bool on)
{
    std::lock_guard lk(mu_);
    // No recompute: echo only affects later serial writes.
    block(ch).echo = on;
}

void CameraBlock::set_tx_ready(int ch, bool ready)
{
    std::lock_guard lk(mu_);
    block(ch).tx_ready = ready;
    update_locked();
}

void CameraBlock::raise(int ch, uint8_t causes)
{
    std::lock_guard lk(mu_);
    // Bits other than the three events are masked off; raising a cause already latched changes
    // nothing.
    block(ch).latched |= static_cast<uint8_t>(causes & (kStrobe | kFrameValid | kAcquire));
    update_locked();
}

void CameraBlock::set_overflow(int ch)
{
    std::lock_guard lk(mu_);
    // The overflow takes no part in requests, so the line is not recomputed.
    block(ch).overflow = true;
}

std::vector<uint8_t> CameraBlock::sent(int ch) const
{
    std::lock_guard lk(mu_);
    return block(ch).sent;
}

std::vector<uint8_t> CameraBlock::commands(int ch) const
{
    std::lock_guard lk(mu_);
    return block(ch).commands;
}

uint8_t CameraBlock::reg(int ch, uint8_t n) const
{
    std::lock_guard lk(mu_);
    // Numbers past FYN_FRAME_CONTROL fall outside the 0x11 registers and read 0; set_reg ignores
    // them.
    return n <= kFrameControl ? block(ch).regs[n] : 0;
}

void CameraBlock::set_reg(int ch, uint8_t n, uint8_t v)
{
    std::lock_guard lk(mu_);
    if (n <= kFrameControl)
        block(ch).regs[n] = v;
    // The request is recomputed even when n was out of range.
    update_locked();
}

uint8_t CameraBlock::latched(int ch) const
{
    std::lock_guard lk(mu_);
    return block(ch).latched;
}

bool CameraBlock::requesting() const
{
    std::lock_guard lk(mu_);
    return requesting_;
}

Profile camera_board_profile(int channels, Profile base)
{
    // The camera installer is appended after the DMA board's, so the remote registers and
    // interrupt wiring come first.
    base = dma_board_profile(channels, std::move(base));
    base.install.push_back([](Board &b) { CameraBlock::install(b); });
    return base;
}

} // namespace tb::board::camera
