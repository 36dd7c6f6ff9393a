// Completion in the interrupt path: whether an interrupt is the board's,
// which channel it serves, buffer completion and the reload of the engine.
//
// kiv_test_intr runs before the board critical section; everything else
// here runs inside it (tag 32) with the board's interrupts disabled, in
// interrupt context: nothing sleeps, allocates or enters the section again.
#include "kiv_dma.h"
#include "base/kiv_internal.h"
#include "regs/kiv_set.h"

using namespace kiv::dma;

namespace {

// KIV_STATUS bits.
namespace status {
constexpr kiv_u32 kOurs = 0xB000;       // 12, 13 RMT_INT and 15 DMA
constexpr kiv_u32 kDevId30 = 0x0800;    // device interrupt, bit-11 boards
constexpr kiv_u32 kDevBrel = 0x6000;    // device interrupt, brel
constexpr kiv_u32 kDevOther = 0x2800;   // device interrupt, every other id
} // namespace status

// DMACFG bit 20: the interface FPGA is configured.
constexpr kiv_u32 kDmaCfgDone = 1u << 20;

// The interrupt-configuration byte through the alternate direct type: the
// same byte, but a read that leaves channel 0's copy alone (every read of
// KIV_DMA_INTCFG itself refreshes it, and the test runs outside the section).
constexpr kiv_u32 kIntcfgPeek = kiv::reg::make(kiv::reg::Class::window, 1,
                                               kiv::reg::Type::direct_alt, 0xC5);
static_assert(kIntcfgPeek != kiv::reg::KIV_DMA_INTCFG);

// Camera remote registers the completion touches.
constexpr kiv_u32 FYN_COMMAND = kiv::reg::remote(0x00);
constexpr kiv_u32 FYN_LINE_COUNT = kiv::reg::remote(0x2A, 2);
constexpr kiv_u32 FYN_OSK_LINE_COUNT = kiv::reg::remote(0x1C, 2);
static_assert(FYN_COMMAND == 0x01010000 && FYN_LINE_COUNT == 0x0201002A);
static_assert(FYN_OSK_LINE_COUNT == 0x0201001C);

// Scan: what makes a channel the serviced one.
constexpr kiv_u32 kReadyAndAsked = sg::kDmaRdy | sg::kEnRdy;
// Acknowledge: keep count, burst, direction (and MN_DONE unless aborting).
constexpr kiv_u32 kAckMask = sg::kKeepMask | sg::kMainDoneEn;
static_assert(kAckMask == 0x1300FFFF);

// m_Customer value that keeps a pending abort through the scan.
constexpr kiv_u32 kCustomerKeepsAbort = 17;

constexpr kiv_u32 kIntcfgRfifo = kiv::reg::intcfg::kRfifo;

// Trace codes.
constexpr kiv_u32 kTrReload = 0xeeeaaa00;
constexpr kiv_u32 kTrFvalDone = 0xbacabaca;
constexpr kiv_u32 kTrDone = 0x100d;
constexpr kiv_u32 kTrBufDone = 0xbeadbead;
constexpr kiv_u32 kTrEndDma = 0xc0ff0003;

constexpr int kEventBufDone = 1;

bool has_line_count(kiv_u32 id)
{
    return kiv::board_has(id, kiv::board::kOskLineCount | kiv::board::kClinkLineCount);
}

rbuf *slot_buffer(Kiv_Dev *dev, kiv_u32 s)
{
    if (!dev->m_Rbufs || dev->m_MaxRbufs <= 0)
        return nullptr;
    const kiv_u32 n =
        dev->m_Numbufs < (kiv_u32)dev->m_MaxRbufs ? dev->m_Numbufs : (kiv_u32)dev->m_MaxRbufs;
    return s < n ? &dev->m_Rbufs[s] : nullptr;
}

int channel_count(const Kiv_Dev *c0)
{
    const int n = c0->m_chancnt;
    if (n <= 0)
        return 0;
    return n < KIV_MAX_CHANNELS ? n : KIV_MAX_CHANNELS;
}

kiv_u32 packed_counters(const Kiv_Dev *dev)
{
    return (dev->m_Curbuf & 0xFF) | (dev->m_Loaded & 0xFF) << 16 | ((dev->m_Todo << 8) & 0xFFFF) |
           dev->m_Done << 24;
}

// A record without family table counts as "nothing handled".
int family_int(Kiv_Dev *dev)
{
    return dev && dev->m_kiv_DeviceInt ? dev->m_kiv_DeviceInt(dev) : 0;
}

// The device-interrupt test of the saved status. Without DONE the
// interface FPGA cannot be asked, so the remote interrupt is switched off
// and the interrupt refused as a whole.
enum class DevInt { none, device, refused };

DevInt device_interrupt(Kiv_Dev *c0, kiv_u32 stat)
{
    const kiv_u32 traits = kiv::board_row(c0->devid).traits;
    if (traits & kiv::board::kDevIntBit11)
        return (stat & status::kDevId30) ? DevInt::device : DevInt::none;
    if (traits & kiv::board::kDevIntBrel)
        return (stat & status::kDevBrel) ? DevInt::device : DevInt::none;
    if (traits & kiv::board::kNoConfigFpga)
        return (stat & status::kDevOther) ? DevInt::device : DevInt::none;
    if (!(stat & status::kDevOther))
        return DevInt::none;
    if (kiv::reg::get<kiv::reg::DMACFG>(c0) & kDmaCfgDone)
        return DevInt::device;
    KIV_LOG(c0, 2, KIV_DBG_INTR,
            "DPC: RMT_INT when we don't want it; disabling remote interrupt\n");
    kiv_refresh_intcfg(c0);
    kiv_disable_interrupts(c0);
    kiv_disable_remote_interrupt(c0);
    KIV_LOG(c0, 4, KIV_DBG_INTCFG, "Disable from check_devint\n");
    return DevInt::refused;
}

// A family handler latched the end of the channel's buffer in progress: a
// frame-valid done, or a brel count.
bool end_latched(const Kiv_Dev *ch)
{
    return ch->m_HasFvalDone || ch->m_hadcnt;
}

// Runs the family handlers; devchan is the channel whose buffer end a
// handler latched, else -1.
int run_device_handlers(Kiv_Dev *c0, int *devchan)
{
    *devchan = -1;
    const int n = channel_count(c0);
    if (!kiv::board_has(c0->devid, kiv::board::kMultiCamera)) {
        // Channel 0's handler serves the whole board, and may latch the
        // end of another channel's transfer.
        const int r = family_int(c0);
        if (r > 0)
            for (int i = 0; i < n && *devchan < 0; ++i)
                if (c0->chan_p[i] && end_latched(c0->chan_p[i]))
                    *devchan = i;
        return r;
    }
    for (int i = 0; i < n; ++i) {
        Kiv_Dev *ch = c0->chan_p[i];
        if (!ch)
            continue;
        const int r = family_int(ch);
        if (r == 0)
            continue;
        if (ch->m_HasFvalDone)
            *devchan = i;
        KIV_LOG(ch, 4, KIV_DBG_INTR, "DPC: got devint\n");
        return r;
    }
    return 0;
}

// The scan's read of one channel, kept in m_LastCmd; true when the channel
// is the one to service. Inlined into the scan's loop: it runs for every
// channel before the serviced one, so it holds nothing but the read and the
// test.
[[gnu::always_inline]] inline bool wants_service(Kiv_Dev *ch)
{
    const kiv_u32 cur = kiv::reg::get<KIV_SG_NXT_CNT>(ch);
    ch->m_LastCmd = cur;
    return (cur & (sg::kMainDoneStat | sg::kIntCause)) ||
           (cur & kReadyAndAsked) == kReadyAndAsked || kiv::dma::abort_to_take(ch);
}

// Acknowledges the channel the scan stopped at, from the status it read.
// *acked: the status the acknowledge's read-back showed (0 without one).
[[gnu::always_inline]] inline void acknowledge(Kiv_Dev *ch, kiv_u32 *acked)
{
    *acked = 0;
    const kiv_u32 cur = ch->m_LastCmd;
    const bool abort = kiv::dma::abort_to_take(ch);
    if (abort) {
        KIV_LOG(ch, 4, KIV_DBG_INTR, "DPC: abort chan %d clearing MN_DONE %x in %x\n",
                (int)ch->m_DmaChannel, cur & sg::kKeepMask, cur);
        (void)kiv_set_sg_cnt(ch, cur & sg::kKeepMask);
    } else {
        (void)kiv_set_sg_cnt_read(ch, cur & kAckMask, acked);
    }
    if (ch->m_Customer != kCustomerKeepsAbort) {
        if (abort)
            ch->m_Abort = 0;
    } else if (!ch->m_Abort) {
        ch->m_Customer = 0;
    }
}

// Reads and acknowledges one channel; true when it is the one to service.
// *acked as for acknowledge; left alone when false.
bool scan_channel(Kiv_Dev *ch, kiv_u32 *acked)
{
    if (!wants_service(ch))
        return false;
    acknowledge(ch, acked);
    return true;
}

// The serviced channel and its place in the scan order. The loop holds the
// reads alone; the acknowledge follows it.
[[gnu::always_inline]] inline Kiv_Dev *scan_channels(Kiv_Dev *c0, int *at, kiv_u32 *acked)
{
    const int n = channel_count(c0);
    int i = 0;
    Kiv_Dev *ch = nullptr;
    for (; i < n; ++i) {
        ch = c0->chan_p[i];
        if (ch && wants_service(ch))
            break;
    }
    if (i >= n)
        return nullptr;
    acknowledge(ch, acked);
    *at = i;
    return ch;
}

// Interrupt configuration as the register holds it, from DMACFG16's high byte.
kiv_u32 intcfg_from_register(Kiv_Dev *dev)
{
    return (kiv::reg::get<kiv::reg::DMACFG16>(dev) >> 8) & 0xFF;
}

void abort_pulse(Kiv_Dev *dev, kiv_u32 cmd)
{
    (void)kiv_set_sg_cnt(dev, cmd | sg::kAbort);
    (void)kiv_set_sg_cnt(dev, cmd);
}

// The frame ended before the buffer: stop the engine, flush the FIFO and
// make the buffer in progress the only one loaded, so the completion that
// follows leaves the channel idle and the reload starts the next buffer
// afresh.
void frame_valid_done(Kiv_Dev *dev, kiv_u32 cmd)
{
    KivTraceLocked(dev, kTrFvalDone, packed_counters(dev));
    // No kiv_abortdma here: its owner test would compare with whatever
    // process the interrupt hit, and an abort that took effect would end a
    // free run and continuous mode. The pulses below stop the engine.
    KIV_LOG(dev, 4, KIV_DBG_INTR, "FV: Done calling abortdma\n");
    kiv::reg::set<kiv::reg::KIV_DMA_INTCFG>(dev, intcfg_from_register(dev) & ~kIntcfgRfifo);
    abort_pulse(dev, cmd);
    dev->m_HasFvalDone = 0;

    const kiv_u32 v = kiv_get(dev, KIV_INTFC_CTRL);
    kiv_set(dev, KIV_INTFC_CTRL, v | kIntfcFifoFlush);
    kiv_set(dev, FYN_COMMAND, 1);
    kiv_set(dev, KIV_INTFC_CTRL, v & ~kIntfcFifoFlush);
    kiv::reg::set<kiv::reg::KIV_DMA_INTCFG>(dev, (intcfg_from_register(dev) | kIntcfgRfifo) & 0xFF);

    const bufcnt_t next = dev->m_Done + 1;
    if (dev->m_Loaded != next) {
        // Buffers loaded past the one in progress left the engine with the
        // pulses; they are loaded again later.
        if (kiv::ring_diff(dev->m_Loaded, next) > 0) {
            const kiv_u32 n = dev->m_Numbufs;
            for (bufcnt_t c = next; c != dev->m_Loaded && c - next < n; ++c)
                if (rbuf *p = slot_buffer(dev, slot_of(dev, c)))
                    p->m_Active = 0;
        }
        dev->m_Loaded = next;
        dev->m_Nxtbuf = slot_of(dev, next);
        // Read without the section by kiv_get_curbuf.
        kiv::store_relaxed(dev->m_Curbuf, slot_of(dev, dev->m_Done));
    }
    dev->m_CurSg = nullptr;
    KIV_LOG(dev, 4, KIV_DBG_INTR, "FVal Done Done = %d Loaded = %d Todo = %d\n",
            (int)dev->m_Done, (int)dev->m_Loaded, (int)dev->m_Todo);
    (void)kiv_clear(dev, FYN_FRAME_CONTROL, kFrameValidIntr);
    KivTraceLocked(dev, packed_counters(dev));
    abort_pulse(dev, cmd);
    dev->m_Abort = 0;
}

kiv_u32 line_count(Kiv_Dev *dev)
{
    if (kiv::board_has(dev->devid, kiv::board::kOskLineCount)) {
        const kiv_u32 lines = kiv_get(dev, FYN_OSK_LINE_COUNT) & 0xFFFF;
        KIV_LOG(dev, 4, KIV_DBG_INTR, "DPC: OSK Tarsel Read Lines as %d\n", (int)lines);
        return lines;
    }
    if (kiv::board_has(dev->devid, kiv::board::kClinkLineCount)) {
        const kiv_u32 lines = kiv_get(dev, FYN_LINE_COUNT) & 0xFFFF;
        KIV_LOG(dev, 4, KIV_DBG_INTR, "DPC: C-Link Read lines as %d\n", (int)lines);
        return lines;
    }
    return 0;
}

// One buffer done: counters, end action and hook, time stamp, line count,
// next slot, event and wake-up flag. Returns the slot the engine is in
// (MultiDone), or -1.
int complete_one(Kiv_Dev *dev)
{
    rbuf *p = slot_buffer(dev, dev->m_Curbuf);
    // Read without the section by kiv_get_done and kiv_get_curbuf.
    kiv::store_relaxed(dev->m_Done, dev->m_Done + 1);
    if (p)
        p->m_Active = 0;
    dev->m_hadcnt = 0;

    if (kiv::load_relaxed(dev->m_DoEndDma)) {
        KIV_LOG(dev, 4, KIV_DBG_INTR, "DPC: doing end dma %x %x", dev->m_EndDmaDesc,
                dev->m_EndDmaVal);
        KivTraceLocked(dev, kTrEndDma, dev->m_EndDmaDesc, dev->m_EndDmaVal);
        kiv_set(dev, dev->m_EndDmaDesc, dev->m_EndDmaVal);
        if (kiv::load_relaxed(dev->m_EndAction) == 1)
            kiv::store_relaxed(dev->m_DoEndDma, 0u);
    }
    if (p && p->m_WriteFlag && dev->m_DoWriteEnd)
        kiv_do_write_end(dev);
    else if (dev->m_DoReadEnd)
        kiv_do_read_end(dev);

    kivdrv_clear_timeout(dev);
    KivTraceLocked(dev, kTrDone, dev->m_Done, kiv::trace::Stamp{p ? &p->m_end_timeval : nullptr, 1});
    const kiv_u32 lines = line_count(dev);
    if (p)
        p->m_LinesXferred = lines;

    const kiv_u32 old = dev->m_Curbuf;
    const int f = dev->m_MultiDone ? TransferCountDebug(dev, (int)old, nullptr, nullptr) : -1;
    kiv::store_relaxed(dev->m_Curbuf, next_slot(dev, old));

    KivTraceLocked(dev, kTrBufDone, kiv::trace::Stamp{nullptr, 1}, kiv::trace::kEvent);
    kiv_broadcast_event_traced(dev, kEventBufDone);
    kiv::store_relaxed(dev->m_needs_wakeup, 1u);
    KIV_LOG(dev, 4, KIV_DBG_INTR, "Setting %p m_needs_wakeup -> %d\n", (void *)dev, 1);
    kiv::fetch_add_relaxed(dev->m_xfers, 1u);

    // The engine already inside a later buffer: the new current one is done too.
    if (f >= 0 && (kiv_u32)f != old && (kiv_u32)f != dev->m_Curbuf)
        return f;
    return -1;
}

// The engine ran dry, once the scan read it idle (complete_ended_while_late
// tests that). A load made after the engine went idle can leave bit 23 up
// while the engine works again, so its position decides: its
// scatter-gather pointer at the end of the last page of the last buffer
// loaded, and no bytes left in the current entry.
bool ran_dry_after_last_load(Kiv_Dev *dev)
{
    const kiv_u32 last = dev->m_Nxtbuf ? dev->m_Nxtbuf - 1 : dev->m_Numbufs - 1;
    const rbuf *rb = slot_buffer(dev, last);
    if (!rb || !rb->SgChunksList || rb->m_nChunks == 0 || rb->m_SglistSize == 0)
        return false;
    const KivPCISg &page = rb->SgChunksList[rb->m_nChunks - 1];
    const kiv_u32 end = page.busaddr + (page.count & sg::kCountMask);
    return kiv_get(dev, KIV_SG_CUR_ADDR) == end &&
           (kiv_get(dev, KIV_DMA_CUR_CNT) & sg::kCountMask) == 0;
}

// Completes every loaded buffer when the engine's position says it ran dry.
[[gnu::noinline]] void complete_loaded_if_dry(Kiv_Dev *dev)
{
    if (!ran_dry_after_last_load(dev))
        return;
    KIV_LOG(dev, 4, KIV_DBG_INTR, "DPC: engine idle, completing to %d\n", (int)dev->m_Loaded);
    for (kiv_u32 pass = 0; kiv::ring_diff(dev->m_Loaded, dev->m_Done) > 0; ++pass) {
        if (pass > dev->m_Numbufs)
            break;
        (void)complete_one(dev);
    }
}

// A late interrupt: the buffer in progress and the one loaded after it may
// both have ended before it was served, and the engine keeps one main-done
// bit for both. When the engine ran dry after the last buffer loaded, every
// loaded buffer has ended and each one is completed now; otherwise the
// engine would sit idle with the done count short for good. Asked in every
// completion, so the status the scan read decides inline, and the engine's
// position is read only after it: a main done, the engine idle (bit 23,
// latched until acknowledged) with nothing in its next-page registers
// (bit 29), no abort written, and no buffer half handed over.
[[gnu::always_inline]] inline void complete_ended_while_late(Kiv_Dev *dev)
{
    const kiv_u32 dry = sg::kMainDoneStat | sg::kDoneStat | sg::kDmaRdy;
    if ((dev->m_LastCmd & (dry | sg::kAbort)) != dry || dev->m_CurSg ||
        kiv::ring_diff(dev->m_Loaded, dev->m_Done) <= 0)
        return;
    complete_loaded_if_dry(dev);
}

} // namespace

extern "C" int kiv_test_intr(Kiv_Dev *c0)
{
    // Outside the section: channel 0's copy is left to the disable and
    // enable inside it.
    const kiv_u32 cfg = kiv::reg::get<kIntcfgPeek>(c0) & 0xFF;
    const kiv_u32 stat = kiv::reg::get<KIV_STATUS>(c0);
    if (!(cfg & kiv::reg::intcfg::kDmaIntr)) {
        KIV_LOG(c0, 5, KIV_DBG_INTR_ENABLE, "Reject cfg = %08x\n", cfg);
        return 0;
    }
    if (!(stat & status::kOurs)) {
        KIV_LOG(c0, 5, KIV_DBG_INTR_ENABLE, "Reject stat = %08x\n", stat);
        return 0;
    }
    kiv::fetch_add_relaxed(c0->m_Ints, 1u);
    kiv::store_relaxed(c0->m_savestat, stat);
    return 1;
}

namespace {

// Completes the buffer that ended, and with MultiDone those the engine
// has gone past since.
[[gnu::always_inline]] inline void increment_done(Kiv_Dev *dev)
{
    const bool multi = dev->m_MultiDone && !has_line_count(dev->devid);
    // At most m_Numbufs + 2 passes.
    for (kiv_u32 pass = 0;; ++pass) {
        const int f = complete_one(dev);
        if (!multi || f < 0 || pass > dev->m_Numbufs)
            break;
    }
}

} // namespace

extern "C" void kiv_increment_done(Kiv_Dev *dev)
{
    increment_done(dev);
}

namespace {

// Acknowledges the engine's done, completes the buffer and reloads the
// engine of one channel the interrupt serves. acked: the status the scan's
// acknowledge read back from this channel (0 when it was not scanned).
// Inlined where the scan found the channel, every interrupt's path.
[[gnu::always_inline]] inline void serve_channel(Kiv_Dev *dev, kiv_u32 acked)
{
    kiv::store_relaxed(dev->m_needs_wakeup, 0u);
    // Asked before the buffer that ended is counted: while the ring is held
    // only a transfer the engine still holds goes on.
    const bool may_load = kiv::dma::may_load(dev, kiv::dma::LoadBy::completion);
    const bool abort = dev->m_Abort && may_load; // as abort_to_take
    if (abort)
        KIV_LOG(dev, 4, KIV_DBG_INTR, "DPC: Abort %d HadCnt %d HadDev %d\n", (int)dev->m_Abort,
                (int)dev->m_hadcnt, (int)dev->m_HasFvalDone);

    bool completed = false;
    bool aborted = false;
    if ((dev->m_LastCmd & sg::kMainDoneStat) || abort || dev->m_hadcnt || dev->m_HasFvalDone) {
        kiv_u32 cmd = dev->m_LastCmd & sg::kKeepMask;
        if (abort) {
            (void)kiv_set_sg_cnt(dev, cmd);
            // Only m_Customer 17 keeps an abort this far.
            dev->m_Abort = 0;
            aborted = true;
            KIV_LOG(dev, 4, KIV_DBG_INTR, "DPC: aborting buf %d", (int)dev->m_Curbuf);
        } else {
            // A buffer that ended after the scan's acknowledge is not the one
            // completed here: its main done, shown by a read-back, is written
            // back as read and left to interrupt again.
            kiv_u32 back = 0;
            (void)kiv_set_sg_cnt_read(dev, cmd | (acked & sg::kMainDoneStat), &back);
            cmd |= sg::kMainDoneEn;
            (void)kiv_set_sg_cnt_read(dev, cmd | (back & sg::kMainDoneStat), &back);
        }
        const bool fval = dev->m_HasFvalDone != 0;
        if (fval)
            frame_valid_done(dev, cmd);
        else
            KIV_LOG(dev, 4, KIV_DBG_INTR, "DPC: Apparent Done\n");
        // With no buffer out there is nothing to count: an abort of an idle
        // ring (KS_FREEBUF stops the engine whether or not a buffer is out),
        // or a second end flag in a list the program installed. Counting
        // one would put m_Done past m_Loaded and end a wait for a buffer
        // never filled. The frame-valid end has loaded its buffer.
        if (kiv::ring_diff(dev->m_Loaded, dev->m_Done) > 0) {
            increment_done(dev);
            completed = true;
        } else {
            dev->m_hadcnt = 0; // spent: left set, it would end the next buffer at its start
        }
        if (!aborted && !fval)
            complete_ended_while_late(dev);
    }

    if (!aborted && may_load) {
        KivTraceLocked(dev, kTrReload, completed ? 1u : 0u);
        if (dev->m_Continuous || kiv::ring_diff(dev->m_Done, dev->m_Todo) < 0 || dev->m_Freerun)
            (void)kiv_SetupDma(dev);
        if (!kiv::load_relaxed(dev->m_Pdma_Mode))
            (void)kiv_SetupRdy(dev);
    }
    // Its last buffer done, the channel gives the board's one count to the
    // next in line, in this section.
    if (!kiv::dma::engine_may_hold(dev))
        kiv_pass_turn(dev);

    KIV_LOG(dev, 4, KIV_DBG_INTR, "DPC: %d done %d todo %d loaded \n", (int)dev->m_Done,
            (int)dev->m_Todo, (int)dev->m_Loaded);
    // KS_WAITBUF sets the count it waits for outside the section.
    if (kiv::ring_diff(dev->m_Done, kiv::load_relaxed(dev->m_Wait)) >= 0)
        kivdrv_clear_timeout(dev);
}

// serve_channel out of line, for a channel served through a family
// handler's interrupt: the scan found none, or the end the handler latched
// is on another channel.
[[gnu::noinline]] void serve_handler_channel(Kiv_Dev *dev, kiv_u32 acked)
{
    serve_channel(dev, acked);
}

} // namespace

extern "C" Kiv_Dev *kiv_DpcForIsr(Kiv_Dev *c0)
{
    kiv::store_relaxed(c0->m_needs_wakeup, 0u);
    const kiv_u32 stat = kiv::load_relaxed(c0->m_savestat);

    int devres = 0;
    int devchan = -1;
    switch (device_interrupt(c0, stat)) {
    case DevInt::refused:
        return nullptr;
    case DevInt::device:
        devres = run_device_handlers(c0, &devchan);
        if (devres < 0)
            return nullptr;
        break;
    case DevInt::none:
        break;
    }

    int at = -1;
    kiv_u32 acked = 0;
    Kiv_Dev *dev = scan_channels(c0, &at, &acked);
    if (!dev) {
        if (devres == 0) {
            KIV_LOG(c0, 4, KIV_DBG_INTR, "DPC: Nothing to do\n");
            return nullptr;
        }
        dev = devchan >= 0 ? c0->chan_p[devchan] : c0;
        if (!dev)
            return nullptr;
        serve_handler_channel(dev, 0);
        return dev;
    }
    serve_channel(dev, acked);

    // An end a family handler latched on another channel has no cause left
    // to interrupt again: it is served in this interrupt too. The scan
    // stopped short of a later channel, whose engine is read now.
    Kiv_Dev *latched = devchan >= 0 ? c0->chan_p[devchan] : nullptr;
    if (latched && latched != dev) {
        kiv_u32 latched_ack = 0;
        if (devchan > at)
            (void)scan_channel(latched, &latched_ack);
        serve_handler_channel(latched, latched_ack);
        kiv_check_wakeup_dma_locked(latched);
    }
    return dev;
}
