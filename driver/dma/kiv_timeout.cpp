// Every sleep and wake-up of the core: the DMA wait and its wake-ups, the
// camera serial link's wait, board events, and the time-out handling that
// runs when a DMA wait's limit ran out (or an interrupt handler ends a
// transfer at once).
//
// No wake-up may be lost: a sleeper clears its flag and tests its condition
// inside the board critical section, the section every raiser holds, and
// only then sleeps on the flag.
#include "kiv_dma.h"
#include "base/kiv_internal.h"
#include "regs/kiv_set.h"

using kiv::load_relaxed;
using kiv::store_relaxed;
using kiv::store_release;
using kiv::dma::AbortBy;

namespace {

// Critical-section tags.
constexpr int kTagWait = 17;       // done test, arming, done-path interface reset
constexpr int kTagWaitAfter = 18;  // bookkeeping after the sleep
constexpr int kTagEventWait = 28;  // event flag and counters
constexpr int kTagTimeout = 51;

// Trace words.
constexpr kiv_u32 kTrWaitIn = 0x1008;
constexpr kiv_u32 kTrWaitOut = 0x100B;
constexpr kiv_u32 kTrWaitMark = 0x12345678;
constexpr kiv_u32 kTrAlreadyDone = 0xBBBB0007;
constexpr kiv_u32 kTrTimedOut = 0xBBBB0006;
constexpr kiv_u32 kTrOnIntr = 0xBBBB0035;
constexpr kiv_u32 kTrResetIn = 0xBBBB0004;
constexpr kiv_u32 kTrResetOut = 0xBBBB0005;
constexpr kiv_u32 kTrWakeup = 0x101C;
constexpr kiv_u32 kTrEvent = kiv::trace::kEvent;
constexpr kiv_u32 kTrEventSleep = 0x1023;
constexpr kiv_u32 kTrTimeout = 0x100F;

constexpr kiv_u32 kErrnoOnIntr = 104;
constexpr int kEINTR = -4; // what the wait waited on is gone
constexpr kiv_u32 kOnIntrResetMode = 2;
constexpr kiv_u32 kEventModeRemote = 2;

// Interface registers of the time-out handling and the interface reset.
constexpr kiv_u32 KIV_INTFC_STAT = kiv::reg::remote(0x03);
constexpr kiv_u32 KIV_INTFC_REG_0F = kiv::reg::remote(0x0F);
static_assert(KIV_INTFC_STAT == 0x01010003 && KIV_INTFC_REG_0F == 0x0101000F);
static_assert(kiv::dma::KIV_INTFC_CTRL == 0x01010002);

constexpr kiv_u32 kStatLowBits = 0x07;  // all set: the last bit of a word is in
constexpr kiv_u32 kStatBitIdx = 0x38;   // bits 3-5
constexpr kiv_u32 kStatByteIdx = 0x06;  // bits 1-2
constexpr kiv_u32 kCtrlClock = 0x02;    // partial-word clock
constexpr kiv_u32 kReg0fOnIntr = 0x20;  // set by the ruk handler in reset mode
constexpr kiv_u32 kFifoFlushValid = 0x10000000;

// A word has 32 bits; a clock per bit is all a status can ever need.
constexpr int kMaxPulses = 64;

// Board ids whose input FIFO is not flushed at a time-out.
bool flushes_fifo(kiv_u32 id) { return !kiv::board_has(id, kiv::board::kNoConfigFpga); }

// Largest tick count every target's long holds.
constexpr kiv_s64 kMaxTicks = 0x7FFFFFFF;
constexpr kiv_s64 kMinTicks = -kMaxTicks - 1;

long ms_to_ticks(kiv_s32 ms)
{
    kiv_s64 t = (kiv_s64)ms * kiv_HZ() / 1000;
    if (t > kMaxTicks)
        t = kMaxTicks;
    if (t < kMinTicks)
        t = kMinTicks;
    return (long)t;
}

bool valid_event(int id) { return id >= 0 && id < KIV_NUM_EVENTS; }

void trace_stamp(Kiv_Dev *dev) { KivTraceTimeStamp(dev, nullptr, 0); }

// Abort-on-interrupt mode 2: the interface is taken down and up again and
// the ruk handler's mark cleared. Critical section held. A board without
// remote registers has no interface to reset, and its rfifo bit is bit 8
// of the command word another channel's transfer may be running on.
void interface_reset(Kiv_Dev *dev)
{
    if (!kiv::board_has_remote_regs(dev->devid))
        return;
    (void)kiv_clear(dev, kiv::reg::KIV_DMA_INTCFG, kiv::reg::intcfg::kRfifo);
    (void)kiv_clear(dev, kiv::reg::KIV_INTFC_CFG, kiv::reg::intfc_cfg::kEnable);
    (void)kiv_get(dev, kiv::reg::KIV_INTFC_CFG);
    (void)kiv_or(dev, kiv::reg::KIV_INTFC_CFG, kiv::reg::intfc_cfg::kEnable);
    (void)kiv_or(dev, kiv::reg::KIV_DMA_INTCFG, kiv::reg::intcfg::kRfifo);
    (void)kiv_clear(dev, KIV_INTFC_REG_0F, kReg0fOnIntr);
}

// Copy mode: the awaited buffer goes to its owner's memory once the wait is
// over, and only while the ring is still the one it waited on. A count of 0
// awaits nothing of a ring and copies nothing.
int copy_awaited(Kiv_Dev *dev, bufcnt_t wait, kiv_pid_t owner, kiv_u32 gen)
{
    if (!load_relaxed(dev->m_use_buffer_copy) || wait == 0)
        return 0;
    if (owner == 0 || owner != kiv_get_current_pid())
        return 0;
    return kiv_copy_ring_buffer_checked(dev, wait - 1, gen);
}

// One clock of the partial word: four accesses, then the new status.
kiv_u32 pulse(Kiv_Dev *dev)
{
    const kiv_u32 v = kiv_get(dev, kiv::dma::KIV_INTFC_CTRL);
    kiv_set(dev, kiv::dma::KIV_INTFC_CTRL, v & ~kCtrlClock);
    (void)kiv_get(dev, KIV_INTFC_STAT);
    kiv_set(dev, kiv::dma::KIV_INTFC_CTRL, v | kCtrlClock);
    return kiv_get(dev, KIV_INTFC_STAT);
}

void log_pulse(Kiv_Dev *dev, kiv_u32 s)
{
    KIV_LOG(dev, 4, KIV_DBG_TIMEOUT, "%x bit %d byte %d fifo %x", s, (int)((s & kStatBitIdx) >> 3),
            (int)((s & kStatByteIdx) >> 1), (unsigned)kiv_fifocount(dev));
}

// Clocks out a partial input word so its valid bits reach memory: up to the
// last bit, then one word more.
void flush_partial_word(Kiv_Dev *dev)
{
    (void)kiv_get(dev, KIV_INTFC_STAT);
    const kiv_u32 good = GoodBits(dev);
    dev->m_TimeoutGoodBits = good;
    if (good) {
        kiv_u32 s = kiv_get(dev, KIV_INTFC_STAT);
        KIV_LOG(dev, 4, KIV_DBG_TIMEOUT, "wait till get up to last bit");
        for (int i = 0; i < kMaxPulses && (s & kStatLowBits) != kStatLowBits; ++i) {
            log_pulse(dev, s);
            s = pulse(dev);
        }
        KIV_LOG(dev, 4, KIV_DBG_TIMEOUT, "stat1 %x", s);
        KIV_LOG(dev, 4, KIV_DBG_TIMEOUT, "now should be one more");
        int i = 0;
        do {
            log_pulse(dev, s);
            s = pulse(dev);
        } while (++i < kMaxPulses && (s & kStatLowBits) == kStatLowBits);
        KIV_LOG(dev, 4, KIV_DBG_TIMEOUT, "stat2 %x", s);
    }
    const kiv_u32 s = kiv_get(dev, KIV_INTFC_STAT);
    KIV_LOG(dev, 4, KIV_DBG_TIMEOUT, "Done.. Stat =%x Good bits = %d pci fifo %d\n", s, (int)good,
            kiv_fifocount(dev));
}

void flush_fifo(Kiv_Dev *dev)
{
    if (!flushes_fifo(dev->devid))
        return;
    const kiv_u32 first = kiv_get(dev, kiv::reg::DMACFG);
    if (first & kFifoFlushValid) {
        const kiv_u32 again = kiv_get(dev, kiv::reg::DMACFG);
        kiv_set(dev, kiv::reg::KIV_DMA_INTCFG, ((again >> 8) & 0xFF) | kiv::reg::intcfg::kFifoFlush);
    }
    KIV_LOG(dev, 4, KIV_DBG_TIMEOUT, "fifocnt %d", (int)(((first >> 24) & 0xF) * 4 + 4));
}

// The buffer in progress counts as done and the engine is stopped past the
// owner test. Critical section held.
void end_transfer(Kiv_Dev *dev)
{
    // Work the engine was never given (a start still waiting for the
    // board's one count, a stopped ring, a start or a free run whose buffer
    // is not mapped) has no bytes of the board: nothing counts done, and
    // the abort ends the wait. With nothing queued the count goes up all
    // the same.
    const bool queued = kiv::ring_diff(dev->m_Todo, dev->m_Done) > 0 || dev->m_Freerun;
    const bool never_given =
        queued && !dev->m_CurSg && kiv::ring_diff(dev->m_Loaded, dev->m_Done) <= 0;
    if (dev->m_Turn != kiv::dma::turn::kNone || never_given) {
        dev->m_had_timeout = 1;
        (void)kiv_abortdma_as(dev, AbortBy::timeout);
        return;
    }
    // The slot moves with the count, as for every completion. The abort
    // drops whatever the engine held, so a buffer it had only partly (or
    // not at all) been given counts as loaded too: the next load then goes
    // to the slot after it. kiv_get_done and kiv_get_curbuf read these
    // without the section.
    const bufcnt_t done = dev->m_Done + 1;
    store_relaxed(dev->m_Done, done);
    store_relaxed(dev->m_Curbuf, kiv::dma::next_slot(dev, dev->m_Curbuf));
    if (kiv::ring_diff(dev->m_Loaded, done) < 0) {
        dev->m_Loaded = done;
        dev->m_Nxtbuf = dev->m_Curbuf;
    }
    dev->m_had_timeout = 1;
    (void)kiv_abortdma_as(dev, AbortBy::timeout);
}

// The handling itself; critical section held. Records status 2 and does
// nothing else while time-outs are accepted.
void handle_timeout(Kiv_Dev *dev)
{
    if (load_relaxed(dev->m_TimeoutOK)) {
        store_relaxed(dev->m_WaitStatus, 2u);
        return;
    }
    store_relaxed(dev->m_WaitStatus, 1u);
    KIV_LOG(dev, 4, KIV_DBG_TIMEOUT, "timeout Kiv_Dev %p channel %d unit %d", (void *)dev,
            (int)dev->m_DmaChannel, (int)dev->m_Unitno);
    kiv::fetch_add_relaxed(dev->m_timeout, 1u);
    // A start waiting for the board: the board's registers are another
    // channel's transfer's, and this channel moved nothing.
    if (dev->m_Turn != kiv::dma::turn::kNone) {
        dev->m_timecount = 0;
        end_transfer(dev);
        KivTrace(dev, kTrTimeout);
        (void)kiv_wakeup_dma(dev);
        return;
    }
    if (load_relaxed(dev->m_TimeoutAction) == 1)
        flush_partial_word(dev);
    dev->m_timecount = TransferCount(dev);
    KIV_LOG(dev, 4, KIV_DBG_TIMEOUT, "m_timecount %d", (int)dev->m_timecount);
    flush_fifo(dev);
    end_transfer(dev);
    KivTrace(dev, kTrTimeout);
    KivTrace(dev, dev->m_timecount);
    (void)kiv_wakeup_dma(dev);
}

// The time-out of a wait whose limit ran out, handled only while the ring
// is still the one the waiter slept on (false when it is not), and only by
// a waiter that may run the handling: any other learns of its time-out and
// leaves the transfer, which is not its own, alone.
bool timeout_own_ring(Kiv_Dev *dev, kiv_u32 gen)
{
    kiv_start_critical_src(dev, kTagTimeout);
    const bool own = dev->m_RingGen == gen;
    const bool may = kiv::dma::may_run_timeout(dev);
    if (own && may)
        handle_timeout(dev);
    else if (own) // the status the owner's time-out would leave
        store_relaxed(dev->m_WaitStatus, load_relaxed(dev->m_TimeoutOK) ? 2u : 1u);
    kiv_end_critical_src(dev, kTagTimeout);
    if (!own)
        KIV_LOG(dev, 2, KIV_DBG_TIMEOUT, "timeout: the ring was reset while waiting\n");
    else if (!may)
        KIV_LOG(dev, 2, KIV_DBG_TIMEOUT, "timeout: the channel's DMA belongs to %d\n",
                (int)load_relaxed(dev->dma_pid));
    return own;
}

// Sleeps on the event's handle until it is raised (or disabled); the flag
// was cleared by the caller inside the section.
// Sleeps until a raise after the caller took `seen` inside the section:
// each waiter compares with its own snapshot, so every waiter of a raise
// wakes, whichever of them runs first.
int sleep_on_event(Kiv_Dev *c0, int id, kiv_u16 seen)
{
    KivWaitHandle h = c0->os.event_wait[id];
    const int r = kiv_wait_event_interruptible(h, &c0->m_event_seq[id], seen);
    // A disabled event keeps its flag up for everyone who looks.
    if (!load_relaxed(c0->m_event_disable[id]))
        store_release(c0->m_event_flags[id], (kiv_u16)0);
    return r;
}

} // namespace

// ---- DMA wait --------------------------------------------------------------------------------

namespace {

// A wake-up stored from here on ends the wait: the wake-ups are counted,
// and each waiter sleeps until the count moves past the one it armed at.
// Clearing a flag instead would take back a wake-up owed to a waiter that
// armed earlier (another thread's KS_WAITBUF during a one-buffer transfer).
kiv_u16 arm_wait(Kiv_Dev *dev)
{
    store_relaxed(dev->m_UserWakeup, 0u);
    return kiv::load_acquire(dev->os.m_wait_done);
}

// A wait armed by the section that started its transfer, for its own count.
struct Armed {
    kiv_u16 seen;
    bufcnt_t target;
};

int wait_dma(Kiv_Dev *dev, const Armed *armed)
{
    kiv_start_critical_src(dev, kTagWait);
    KIV_LOG(dev, 5, KIV_DBG_DMA,
            "kiv_waitdma: waitirp %x m_Done %d m_Wait %d m_Todo %d Started %d Ints %d Copy %d\n",
            load_relaxed(dev->m_WaitIrp), (int)dev->m_Done, (int)load_relaxed(dev->m_Wait),
            (int)dev->m_Todo, (int)dev->m_Started, (int)kiv::load_relaxed(dev->m_Ints),
            (int)load_relaxed(dev->m_use_buffer_copy));
    KivTrace(dev, kTrWaitIn);
    KivTrace(dev, load_relaxed(dev->m_Wait));
    trace_stamp(dev);
    KivTrace(dev, dev->m_Done);
    KivTrace(dev, dev->m_Todo);
    KivTrace(dev, kTrWaitMark);

    // A wait the one-buffer transfer did not arm finds no ring: the
    // transfer's end is no buffer it awaits, buffer 0 is not its to copy.
    if (!armed && kiv::dma::single_transfer_counts(dev)) {
        kiv_end_critical_src(dev, kTagWait);
        KIV_LOG(dev, 4, KIV_DBG_DMA, "kiv_waitdma: a one-buffer transfer runs\n");
        return kEINTR;
    }
    store_relaxed(dev->m_WaitStatus, 0u);
    // KS_WAITBUF and the settings codes store these outside the section; an
    // armed wait has its own count.
    const bufcnt_t wait = armed ? armed->target : load_relaxed(dev->m_Wait);
    const kiv_pid_t owner = load_relaxed(dev->dma_pid);
    // What the wait acts on afterwards must still be this ring.
    const kiv_u32 gen = dev->m_RingGen;
    const bool irp = armed || load_relaxed(dev->m_WaitIrp) != 0;
    const kiv_u32 on_intr = load_relaxed(dev->m_AbortDma_OnIntr);
    const bufcnt_t target = irp ? wait : dev->m_Todo;
    int rc = 0;

    if (kiv::ring_diff(dev->m_Done, target) >= 0) {
        KivTrace(dev, kTrAlreadyDone);
        KIV_LOG(dev, 5, KIV_DBG_DMA, "kiv_waitdma: already done\n");
        KIV_LOG(dev, 5, KIV_DBG_DMA, "kiv_waitdma: -- waitirp %x m_Done %d m_Wait %d m_Todo %d\n",
                (unsigned)irp, (int)dev->m_Done, (int)wait, (int)dev->m_Todo);
        KivTrace(dev, kTrWaitOut);
        KivTrace(dev, 0);
        trace_stamp(dev);
        KivTrace(dev, dev->m_Done);
        KivTrace(dev, dev->m_Todo);
        if (dev->m_AbortDma_OnIntr_errno == kErrnoOnIntr) {
            KivTrace(dev, kTrOnIntr);
            dev->m_AbortDma_OnIntr_errno = 0;
            if (on_intr == kOnIntrResetMode) {
                KivTrace(dev, kTrResetIn);
                interface_reset(dev);
            }
            KivTrace(dev, kTrResetOut);
            rc = -kErrnoOnIntr;
        }
        // The awaited buffer's own direction decides whether it goes out.
        const kiv_u32 n = dev->m_Numbufs;
        const kiv_u32 slot = n ? (wait - 1) % n : 0;
        const bool input = dev->m_Rbufs && slot < (kiv_u32)dev->m_MaxRbufs &&
                           !dev->m_Rbufs[slot].m_WriteFlag;
        kiv_end_critical_src(dev, kTagWait);
        if (rc == 0 && input)
            rc = copy_awaited(dev, wait, owner, gen);
        return rc;
    }

    const bool output = load_relaxed(dev->m_WriteFlag) != 0;
    const kiv_s32 limit = (kiv_s32)(output ? load_relaxed(dev->m_WriteTimeout)
                                           : load_relaxed(dev->m_ReadTimeout));
    KIV_LOG(dev, 4, KIV_DBG_DMA, "kiv_waitdma: Waiting w/ %s timeout %d\n",
            output ? "Write" : "Read", (int)limit);
    const kiv_u16 seen = armed ? armed->seen : arm_wait(dev);
    const bool ignore = load_relaxed(dev->m_ignore_user_signals) != 0;
    kiv_end_critical_src(dev, kTagWait);

    long ticks = 0;
    if (limit <= 0) {
        rc = ignore ? kiv_wait_event(dev->os.wait, &dev->os.m_wait_done, seen)
                    : kiv_wait_event_interruptible(dev->os.wait, &dev->os.m_wait_done, seen);
    } else {
        ticks = ms_to_ticks(limit);
        rc = ignore ? kiv_wait_event_timeout(dev->os.wait, &dev->os.m_wait_done, seen, ticks)
                    : kiv_wait_event_interruptible_timeout(dev->os.wait, &dev->os.m_wait_done,
                                                           seen, ticks);
    }

    // Any wake-up ends the wait, also one for a buffer before the awaited one.
    // Anything else is the layer's time-out answer, a negative errno that
    // read and write hand on as theirs.
    const bool woken = rc == 0 || rc == -4;
    int copy_rc = 0;
    if (woken && !output)
        copy_rc = copy_awaited(dev, wait, owner, gen);
    // Woken because the ring was set afresh or the channel cleared: what
    // the wait waited on is gone.
    if (rc == 0 && load_relaxed(dev->m_RingGen) != gen)
        copy_rc = kEINTR;
    if (!woken) {
        KivTrace(dev, kTrTimedOut);
        if (limit != 0) {
            KIV_LOG(dev, 4, KIV_DBG_DMA,
                    "kiv_waitdma: Apparent timeout rc = %d \nm_Done %d m_Wait %d m_Todo %d "
                    "rawtimeoutval = %d timeoutval = %d\n",
                    rc, (int)load_relaxed(dev->m_Done), (int)wait,
                    (int)load_relaxed(dev->m_Todo), (int)ticks, (int)limit);
            // The ring was set afresh or cleared while we slept: what runs
            // now is not the transfer that timed out.
            if (!timeout_own_ring(dev, gen))
                copy_rc = kEINTR;
        }
    }

    kiv_start_critical_src(dev, kTagWaitAfter);
    if (woken)
        store_relaxed(dev->m_WaitStatus, load_relaxed(dev->m_UserWakeup) ? 3u : 0u);
    if (dev->m_AbortDma_OnIntr_errno == kErrnoOnIntr) {
        dev->m_AbortDma_OnIntr_errno = 0;
        rc = -kErrnoOnIntr;
        if (load_relaxed(dev->m_AbortDma_OnIntr) == kOnIntrResetMode) {
            interface_reset(dev);
            KivTrace(dev, kiv_get(dev, KIV_INTFC_REG_0F));
        }
    } else if (copy_rc) {
        rc = copy_rc;
    }
    KIV_LOG(dev, 4, KIV_DBG_DMA, "kiv_waitdma: rc %d OnIntr %d\n", rc,
            (int)load_relaxed(dev->m_AbortDma_OnIntr));
    KivTrace(dev, kTrWaitOut);
    KivTrace(dev, (kiv_u32)rc);
    trace_stamp(dev);
    KivTrace(dev, dev->m_Done);
    KivTrace(dev, dev->m_Todo);
    kiv_end_critical_src(dev, kTagWaitAfter);
    return rc;
}

} // namespace

extern "C" int kiv_waitdma(Kiv_Dev *dev) { return wait_dma(dev, nullptr); }

extern "C" kiv_u16 kiv_arm_waitdma(Kiv_Dev *dev) { return arm_wait(dev); }

extern "C" int kiv_waitdma_armed(Kiv_Dev *dev, kiv_u16 armed, bufcnt_t target)
{
    const Armed a{armed, target};
    return wait_dma(dev, &a);
}

// The plain wake-up reaches both kinds of sleeper: the setting may have
// been cleared since a waiter went to sleep ignoring signals.
extern "C" int kiv_wakeup_dma(Kiv_Dev *dev)
{
    __atomic_fetch_add(&dev->os.m_wait_done, (kiv_u16)1, __ATOMIC_RELEASE);
    kiv_wake_up(dev->os.wait);
    return 0;
}

extern "C" void kiv_check_wakeup_dma(void *p)
{
    auto *dev = static_cast<Kiv_Dev *>(p);
    if (!dev || !dev->m_needs_wakeup)
        return;
    KivTrace(dev, kTrWakeup);
    (void)kiv_wakeup_dma(dev);
}

extern "C" void kiv_check_wakeup_dma_locked(Kiv_Dev *dev)
{
    if (!dev->m_needs_wakeup)
        return;
    KivTraceLocked(dev, kTrWakeup);
    (void)kiv_wakeup_dma(dev);
}

// ---- camera serial link ------------------------------------------------------------------------

// The caller cleared the flag inside its section before it decided to wait.
extern "C" int kiv_wait_serial(Kiv_Dev *dev, int ms)
{
    return kiv_wait_event_interruptible_timeout(dev->os.serial_wait, &dev->os.m_serial_wait_done,
                                                0, ms_to_ticks(ms));
}

extern "C" void kiv_wakeup_serial(Kiv_Dev *dev)
{
    store_release(dev->os.m_serial_wait_done, (kiv_u16)1);
    kiv_wake_up(dev->os.serial_wait);
}

// ---- events ------------------------------------------------------------------------------------

// Raisers hold the board critical section (interrupt path, unregistration).
extern "C" void kiv_broadcast_event(Kiv_Dev *dev, int id)
{
    KivTrace(dev, kTrEvent);
    kiv_broadcast_event_traced(dev, id);
}

extern "C" void kiv_broadcast_event_traced(Kiv_Dev *dev, int id)
{
    Kiv_Dev *c0 = kiv::chan0(dev);
    if (!valid_event(id) || c0->m_EventRefs[id] == 0)
        return;
    store_release(c0->m_event_flags[id], (kiv_u16)1);
    c0->m_EventCounters[id] += 1;
    store_release(c0->m_event_seq[id], (kiv_u16)(c0->m_event_seq[id] + 1));
    kiv_wake_up(c0->os.event_wait[id]);
}

extern "C" int kiv_wait_on_event(Kiv_Dev *dev, int id)
{
    if (!valid_event(id))
        return -22;
    Kiv_Dev *c0 = kiv::chan0(dev);
    // A raise before this point does not end the sleep.
    kiv_start_critical_src(c0, kTagEventWait);
    store_release(c0->m_event_flags[id], (kiv_u16)0);
    const kiv_u16 seen = c0->m_event_seq[id];
    kiv_end_critical_src(c0, kTagEventWait);
    return sleep_on_event(c0, id, seen);
}

extern "C" int kiv_wait_event_counted(Kiv_Dev *dev, int id)
{
    if (!valid_event(id))
        return -22;
    Kiv_Dev *c0 = kiv::chan0(dev);
    kiv_start_critical_src(c0, kTagEventWait);
    const kiv_u32 waits = ++c0->m_EventWaitCount[id];
    const bool behind = waits > c0->m_EventCounters[id];
    const kiv_u16 seen = c0->m_event_seq[id];
    if (behind) {
        // Cleared with the counters tested: a raise from here on ends the sleep.
        store_release(c0->m_event_flags[id], (kiv_u16)0);
        KivTrace(c0, kTrEventSleep);
        KivTrace(c0, (kiv_u32)id);
        if (c0->m_EventMode == kEventModeRemote)
            kiv::reg::request_remote_interrupt(c0);
    }
    kiv_end_critical_src(c0, kTagEventWait);
    return behind ? sleep_on_event(c0, id, seen) : 0;
}

// ---- time-outs ---------------------------------------------------------------------------------

extern "C" void kiv_timeout(void *p)
{
    auto *dev = static_cast<Kiv_Dev *>(p);
    kiv_start_critical_src(dev, kTagTimeout);
    handle_timeout(dev);
    kiv_end_critical_src(dev, kTagTimeout);
}

extern "C" int kiv_timeout_as_caller(Kiv_Dev *dev)
{
    kiv_start_critical_src(dev, kTagTimeout);
    const bool may = kiv::dma::may_run_timeout(dev);
    if (may)
        handle_timeout(dev);
    kiv_end_critical_src(dev, kTagTimeout);
    return may ? 0 : -22;
}

extern "C" void kiv_timeout_locked(void *p)
{
    handle_timeout(static_cast<Kiv_Dev *>(p));
}

extern "C" void kiv_timeout_intr(void *p)
{
    auto *dev = static_cast<Kiv_Dev *>(p);
    kiv::fetch_add_relaxed(dev->m_timeout, 1u);
    store_relaxed(dev->m_WaitStatus, 1u);
    dev->m_timecount = TransferCount(dev);
    flush_fifo(dev);
    end_transfer(dev);
    (void)kiv_wakeup_dma(dev);
}

extern "C" kiv_u32 GoodBits(Kiv_Dev *dev)
{
    // No interface, no partial word to clock out.
    if (!kiv::board_has_remote_regs(dev->devid))
        return 0;
    const kiv_u32 s = kiv_get(dev, KIV_INTFC_STAT);
    return ((s & kStatBitIdx) >> 3) + 4 * (s & kStatByteIdx);
}
