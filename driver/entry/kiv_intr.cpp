// The board's interrupt entry and the small accessors other kernel code
// calls on a channel record.
//
// The entry runs in interrupt context and does all of the work at once:
// test, complete, reload, wake. It says "not mine" before it touches a lock.
#include "family/fyn.h"
#include "base/kiv_internal.h"
#include "regs/kiv_set.h"

namespace {

// Trace codes.
constexpr kiv_u32 kTrIntrIn = 0x1002;
constexpr kiv_u32 kTrIntrOut = 0x1003;
constexpr kiv_u32 kTrProcessIn = 0x1038;
constexpr kiv_u32 kTrProcessOut = 0x1039;
constexpr kiv_u32 kTrNoChannel = 0xFFFFFFFFu;

// Critical-section tags of the serial accessors: those of the control codes
// that make the same calls.
constexpr int kTagSerialRead = 13;
constexpr int kTagSerialInit = 37;

// The family table is installed exactly for the driven board ids.
bool has_family(const Kiv_Dev *dev) { return dev->m_kiv_DeviceInt != nullptr; }

// Only a driven board can raise an interrupt the core understands.
bool drivable(const Kiv_Dev *dev) { return dev && dev->m_MemBase && has_family(dev); }

bool has_serial(const Kiv_Dev *dev)
{
    return dev && dev->m_serial && kiv_get_type_from_id((int)dev->devid) == kiv::family::kFyn;
}

int interrupt_body(Kiv_Dev *dev)
{
    if (!kiv_test_intr(dev)) {
        KIV_LOG(dev, 5, KIV_DBG_INTR_ENABLE, "do_intr: Looks like it's not our interrupt\n");
        return 0;
    }
    const kiv_u32 n = kiv::fetch_add_relaxed(dev->m_nInterrupts, 1u);

    // The entry and exit words go in the section too: its appends are the
    // cheap ones.
    kiv_start_critical_src(dev, kiv::tag::kInterrupt);
    KivTraceLocked(dev, kTrIntrIn, n);
    // Only the DMA interrupt enable goes off and on: the event sources'
    // enables stay armed, so a cause that latches meanwhile is kept.
    kiv_intr_entry_disable(dev);
    Kiv_Dev *served = kiv_DpcForIsr(dev);
    kiv_intr_entry_enable(dev);
    // Inside the section: a waiter testing its count cannot miss this.
    if (served)
        kiv_check_wakeup_dma_locked(served);
    KivTraceLocked(dev, served ? served->m_DmaChannel : kTrNoChannel, kiv::trace::Stamp{nullptr, 0},
                   kTrIntrOut);
    kiv_end_critical_src(dev, kiv::tag::kInterrupt);
    return 1;
}

} // namespace

// ---- interrupt entry --------------------------------------------------------------

extern "C" int kiv_intr(Kiv_Dev *dev)
{
    if (!dev || kiv::load_relaxed(dev->ignore_intr))
        return 0;
    if (!drivable(dev))
        return 0;
    return interrupt_body(dev);
}

extern "C" int kiv_intr_process(Kiv_Dev *dev)
{
    if (!drivable(dev))
        return 0;
    KivTrace(dev, kTrProcessIn);
    const int r = interrupt_body(dev);
    KivTrace(dev, kTrProcessOut);
    return r;
}

// ---- counters and switches ------------------------------------------------------------

extern "C" int kiv_get_done(Kiv_Dev *dev)
{
    return (int)kiv::load_relaxed(dev->m_Done);
}

extern "C" int kiv_get_curbuf(Kiv_Dev *dev)
{
    return (int)kiv::load_relaxed(dev->m_Curbuf);
}

extern "C" void kiv_set_ignore_intr(Kiv_Dev *dev, int state)
{
    kiv::store_relaxed(dev->ignore_intr, (kiv_u32)state);
}

extern "C" int kiv_get_ignore_intr(Kiv_Dev *dev)
{
    return (int)kiv::load_relaxed(dev->ignore_intr);
}

extern "C" int kiv_get_register(Kiv_Dev *dev, kiv_u32 desc)
{
    return (int)kiv_get(dev, desc);
}

extern "C" void kiv_trace(Kiv_Dev *dev, kiv_u32 value)
{
    KivTrace(dev, value);
}

extern "C" kiv_phys_address_t kiv_get_membase(Kiv_Dev *dev, int range)
{
    return range == 0 ? dev->m_MemBasePhys : dev->m_Mem2BasePhys;
}

extern "C" int kiv_set_debuglevel(Kiv_Dev *dev, int level)
{
    return __atomic_exchange_n(&dev->m_DebugLevel, level, __ATOMIC_RELAXED);
}

extern "C" unsigned kiv_get_devid(Kiv_Dev *dev)
{
    return dev->devid;
}

// ---- camera serial link: camera records only ------------------------------------------

extern "C" void kiv_serial_write(Kiv_Dev *dev, const void *buf, int size, int, int flags)
{
    if (has_serial(dev))
        fyndrv_serial_write(dev, static_cast<const kiv_u8 *>(buf), size, flags);
}

extern "C" kiv_u32 kiv_serial_read(Kiv_Dev *dev, void *buf, int size, int)
{
    if (!has_serial(dev))
        return 0;
    // The interrupt path fills the same ring.
    kiv_start_critical_src(dev, kTagSerialRead);
    const kiv_u32 n = fyndrv_serial_read(dev, static_cast<kiv_u8 *>(buf), size);
    kiv_end_critical_src(dev, kTagSerialRead);
    return n;
}

extern "C" int kiv_serial_wait(Kiv_Dev *dev, int ms, int count)
{
    return has_serial(dev) ? fyndrv_serial_wait(dev, ms, count) : 0;
}

extern "C" int kiv_serial_init(Kiv_Dev *dev, int)
{
    if (!has_serial(dev))
        return 0;
    kiv_start_critical_src(dev, kTagSerialInit);
    const int r = fyndrv_serial_init(dev);
    kiv_end_critical_src(dev, kTagSerialInit);
    return r;
}

// ---- the board's lock: channel 0's record holds it ---------------------------------------

extern "C" void kiv_enable_linux_spinlocks(Kiv_Dev *dev)
{
    kiv::store_relaxed(kiv::chan0(dev)->nolocks, 0u);
}

extern "C" void kiv_disable_linux_spinlocks(Kiv_Dev *dev)
{
    kiv::store_relaxed(kiv::chan0(dev)->nolocks, 1u);
}

// Never while the section is held: the next entry takes the new lock.
extern "C" void kiv_take_over_lock(Kiv_Dev *dev, KivSpinLock_t *lock)
{
    Kiv_Dev *c0 = kiv::chan0(dev);
    KIV_LOG(dev, 4, KIV_DBG_LOCK, "take_over_lock with val = %p spinlock = %p\n", (void *)lock,
            (void *)c0->os.crit_lock_ptr);
    kiv::store_relaxed(c0->os.crit_lock_ptr, lock);
}

extern "C" void kiv_restore_lock(Kiv_Dev *dev)
{
    Kiv_Dev *c0 = kiv::chan0(dev);
    kiv::store_relaxed(c0->os.crit_lock_ptr, c0->os.crit_lock);
}

// ---- the channel's abort lock and the board's register mutex ----------------------------

extern "C" void kiv_lock_abort(Kiv_Dev *dev)
{
    kiv_start_intr_critical(dev->os.abort_lock, &dev->os.cpu_flags);
}

extern "C" void kiv_unlock_abort(Kiv_Dev *dev)
{
    kiv_end_intr_critical(dev->os.abort_lock, &dev->os.cpu_flags);
}

// The board's register lock is a holder record in channel 0 (pid and
// taking channel), not a kernel mutex: a process keeps it across system
// calls after KS_TEST_LOCK_ON, and a kernel mutex may neither stay locked on
// a return to user space nor be released by another task. register_lock
// only guards the few stores that change the record; waiters sleep on
// channel 0's reglock_wait until a release frees the lock.
//
// A register code takes the lock only for its own access and gives it back
// within the call. Such a hold is marked brief: it is its thread's alone,
// so another thread of the same process neither shares it nor releases
// it; a request to hold the lock waits for its end like any other.
namespace {

// A waiter that lost this many hand-overs gives up as if interrupted.
constexpr kiv_u32 kMaxLockRounds = 0x100000;

// How long a release waits for a preempted holder of the guard.
constexpr long kGuardPollSeconds = 10;

enum class Take { taken, held, busy };

// With register_lock held. The holder keeps the channel and the file it
// took the lock through, whichever it comes back on.
Take take_locked(Kiv_Dev *dev, Kiv_Dev *c0, kiv_pid_t me, bool brief, const void *file)
{
    const kiv_pid_t holder = c0->m_RegLockHolder;
    if (holder == me && !c0->m_RegLockBrief)
        return Take::held;
    if (holder != 0)
        return Take::busy;
    kiv::store_relaxed(c0->m_RegLockHolder, me);
    kiv::store_relaxed(c0->m_RegLockChannel, dev->m_DmaChannel);
    kiv::store_relaxed(c0->m_RegLockBrief, brief ? 1u : 0u);
    c0->m_RegLockFile = brief ? nullptr : file;
    kiv::store_relaxed(dev->os.register_locker, me);
    return Take::taken;
}

// With register_lock held; the caller wakes the waiters after leaving it.
void release_locked(Kiv_Dev *c0)
{
    const kiv_u32 through = c0->m_RegLockChannel;
    if (through < (kiv_u32)c0->m_chancnt && through < KIV_MAX_CHANNELS && c0->chan_p[through])
        kiv::store_relaxed(c0->chan_p[through]->os.register_locker, (kiv_pid_t)0);
    kiv::store_relaxed(c0->m_RegLockBrief, 0u);
    c0->m_RegLockFile = nullptr;
    kiv::store_relaxed(c0->m_RegLockHolder, (kiv_pid_t)0);
    kiv::store_release(c0->os.m_reglock_free, (kiv_u16)1);
}

// Leaves the guard taken to release, ending the hold when `release`; the
// waiters are woken after the guard is left. 1 when the hold ended.
int finish_release(Kiv_Dev *dev, Kiv_Dev *c0, bool release)
{
    if (release)
        release_locked(c0);
    kiv_unlock_mutex(dev->os.register_lock);
    if (release)
        kiv_wake_up(c0->os.reglock_wait);
    return release ? 1 : 0;
}

// With register_lock held: the caller's process holds the lock to keep.
bool kept_by(const Kiv_Dev *c0, kiv_pid_t pid)
{
    return c0->m_RegLockHolder == pid && !c0->m_RegLockBrief;
}

// The guard's own wait is interruptible in a kernel: with a signal pending
// and the guard held by another thread it fails at once.
int lock_guard(Kiv_Dev *dev) { return kiv::lock_mutex(dev->os.register_lock); }

// A release must not be skipped for a signal. The guard is held only for
// a few stores and never across a sleep, so a holder that kept it from
// an interruptible take has been preempted: tries again once a tick for
// that holder to run. False when the bound ran out (the hold then ends
// at the last close of the channel it was taken through).
bool lock_guard_to_release(Kiv_Dev *dev)
{
    if (lock_guard(dev) == 0)
        return true;
    Kiv_Dev *c0 = kiv::chan0(dev);
    const long rounds = (long)kiv_HZ() * kGuardPollSeconds;
    for (long round = 0; round < rounds; ++round) {
        if (kiv_trylock_mutex(dev->os.register_lock) == 0)
            return true;
        // Nothing sets this flag: the round sleeps a tick.
        kiv_u16 idle = 0;
        (void)kiv_wait_event_timeout(c0->os.reglock_wait, &idle, 0, 1);
    }
    KIV_LOG(dev, 1, KIV_DBG_LOCK, "register lock guard still busy, release left to the close\n");
    return false;
}

// Takes the lock, waiting while another holder has it (wait false: busy
// at once, and the guard only tried, so the try never sleeps). Take::taken
// or Take::held, Take::busy, or a negative wait error in *err.
Take take(Kiv_Dev *dev, bool brief, bool wait, int *err, const void *file = nullptr)
{
    Kiv_Dev *c0 = kiv::chan0(dev);
    const kiv_pid_t me = kiv_get_current_pid();
    *err = 0;
    for (kiv_u32 round = 0; round < kMaxLockRounds; ++round) {
        if (!wait) {
            // A guard held this instant means the lock is changing hands.
            if (kiv_trylock_mutex(dev->os.register_lock) != 0)
                return Take::busy;
        } else if ((*err = lock_guard(dev)) != 0) {
            return Take::busy;
        }
        const Take t = take_locked(dev, c0, me, brief, file);
        // Armed under the guard, so a release after this point is seen.
        if (t == Take::busy && wait)
            kiv::store_release(c0->os.m_reglock_free, (kiv_u16)0);
        kiv_unlock_mutex(dev->os.register_lock);
        if (t != Take::busy || !wait)
            return t;
        const int w = kiv_wait_event_interruptible(c0->os.reglock_wait, &c0->os.m_reglock_free, 0);
        if (w < 0) {
            *err = w;
            return Take::busy;
        }
    }
    *err = -4;
    return Take::busy;
}

} // namespace

extern "C" int kiv_trylock_registers(Kiv_Dev *dev)
{
    Kiv_Dev *c0 = kiv::chan0(dev);
    // A guard held this instant means the lock is changing hands: busy.
    if (kiv_trylock_mutex(dev->os.register_lock) != 0)
        return 1;
    const Take t = take_locked(dev, c0, kiv_get_current_pid(), false, nullptr);
    kiv_unlock_mutex(dev->os.register_lock);
    return t == Take::busy ? 1 : 0;
}

extern "C" int kiv_lock_registers(Kiv_Dev *dev) { return kiv_lock_registers_through(dev, nullptr); }

extern "C" int kiv_lock_registers_through(Kiv_Dev *dev, const void *file)
{
    int err = 0;
    const Take t = take(dev, false, true, &err, file);
    return t == Take::busy ? err : 0;
}

extern "C" int kiv_take_registers_briefly(Kiv_Dev *dev, int wait)
{
    int err = 0;
    switch (take(dev, true, wait != 0, &err)) {
    case Take::taken: return 1;
    case Take::held: return 0;
    case Take::busy: break;
    }
    return err != 0 ? err : kiv::kRegLockBusy;
}

extern "C" void kiv_drop_registers_briefly(Kiv_Dev *dev)
{
    Kiv_Dev *c0 = kiv::chan0(dev);
    if (!lock_guard_to_release(dev))
        return;
    const bool mine = c0->m_RegLockHolder == kiv_get_current_pid() && c0->m_RegLockBrief;
    if (mine)
        release_locked(c0);
    kiv_unlock_mutex(dev->os.register_lock);
    if (mine)
        kiv_wake_up(c0->os.reglock_wait);
}

extern "C" int kiv_registers_held_by_caller(Kiv_Dev *dev)
{
    Kiv_Dev *c0 = kiv::chan0(dev);
    return kiv::load_relaxed(c0->m_RegLockHolder) == kiv_get_current_pid() &&
           !kiv::load_relaxed(c0->m_RegLockBrief);
}

// Only the holder releases; -22 for anyone else, and the lock stays held.
// A brief hold is given back by the code that took it. A signal that ends
// the guard's wait answers its error and leaves the hold as it was: the
// caller asks again.
extern "C" int kiv_unlock_registers(Kiv_Dev *dev)
{
    Kiv_Dev *c0 = kiv::chan0(dev);
    const int rc = lock_guard(dev);
    if (rc != 0)
        return rc;
    const bool mine = kept_by(c0, kiv_get_current_pid());
    if (mine)
        release_locked(c0);
    kiv_unlock_mutex(dev->os.register_lock);
    if (!mine)
        return -22;
    kiv_wake_up(c0->os.reglock_wait);
    return 0;
}

// A close cannot be refused, so a signal does not skip the release. The
// holder's own close leaves a brief hold to the code that runs under it
// (a sibling thread, through another file); at the last close no code
// runs through the channel, so any hold taken through it ends, unless the
// channel was opened again meanwhile: the hold may then be the new file's
// process's, taken after the open, and it is tested under the guard that
// such a take holds.
extern "C" int kiv_release_registers_of_channel(Kiv_Dev *dev, int any_holder)
{
    Kiv_Dev *c0 = kiv::chan0(dev);
    if (!lock_guard_to_release(dev))
        return 0;
    const kiv_pid_t holder = c0->m_RegLockHolder;
    const bool release = holder != 0 && c0->m_RegLockChannel == dev->m_DmaChannel &&
                         (any_holder ? kiv::no_file_open(dev)
                                     : holder == kiv_get_current_pid() && !c0->m_RegLockBrief);
    return finish_release(dev, c0, release);
}

// A file is released once, by whichever process drops it last: a hold taken
// through it has no other file to go on through, and ends with it.
extern "C" int kiv_release_registers_of_file(Kiv_Dev *dev, const void *file)
{
    Kiv_Dev *c0 = kiv::chan0(dev);
    if (!file || !lock_guard_to_release(dev))
        return 0;
    const bool release =
        c0->m_RegLockHolder != 0 && !c0->m_RegLockBrief && c0->m_RegLockFile == file;
    return finish_release(dev, c0, release);
}

// ---- hooks the core itself never needs ------------------------------------------------------

extern "C" void kivdrv_sync_rbuf_to_cpu(Kiv_Dev *, rbuf *)
{
}

extern "C" void kivdrv_sync_rbuf_to_cpu_partial(Kiv_Dev *, rbuf *, unsigned long, unsigned long)
{
}

extern "C" void kivdrv_clear_timeout(Kiv_Dev *)
{
}

// ---- time ---------------------------------------------------------------------------------

extern "C" void kiv_get_hres_time(Kiv_Dev *, kiv_timespec_t *ts)
{
    kiv::hres_time(ts);
}
