// The board critical section: every channel enters channel 0's lock, and
// the statistics land in channel 0's record.
#include "Kiv_Dev.h"
#include "os/tb.h"
#include "os/tb_os_internal.h"
#include "os/tb_sched.h"

namespace {

// Valid tags are 0 to tag_limit - 1; they index channel 0's per-tag counters.
constexpr int tag_limit = KIV_LOCK_TAGS;

// Relaxed atomic adds, since several channels' threads update channel 0's statistics at once.
template <class T> void count(T *field, T n) { __atomic_fetch_add(field, n, __ATOMIC_RELAXED); }

// Gives channel 0's record, or null after reporting a null record or a missing channel 0.
Kiv_Dev *board_of(Kiv_Dev *dev, const char *svc)
{
    if (!dev) {
        tb::fail("%s with a null channel record", svc);
        return nullptr;
    }
    if (!dev->m_chan0_p) {
        tb::fail("%s on a channel record without channel 0", svc);
        return nullptr;
    }
    return dev->m_chan0_p;
}

} // namespace

extern "C" {

void kiv_start_critical_src(struct kivstr *dev, int tag)
{
    tb::sched::point(tb::sched::Point::service, "kiv_start_critical_src", tag);
    Kiv_Dev *c0 = board_of(dev, "kiv_start_critical_src");
    if (!c0)
        return;
    // A bad tag is reported, but the section is still entered; only the per-tag counter below
    // skips it.
    if (tag < 0 || tag >= tag_limit)
        tb::fail("kiv_start_critical_src with tag %d (0..%d)", tag, tag_limit - 1);
    KivSpinLock_t *lock = nullptr;
    // The lock switches act on channel 0, whose lock every channel takes.
    if (!__atomic_load_n(&c0->nolocks, __ATOMIC_RELAXED)) {
        lock = c0->os.crit_lock_ptr;
        if (!lock)
            tb::fail("kiv_start_critical_src: channel 0 has no critical-section lock");
    }
    // crit_enter gives the time spent waiting, which is added to channel 0's total wait time.
    uint64_t waited = tb::os::detail::crit_enter(lock, c0, tag);
    count(&c0->m_nLocks, 1u);
    if (tag >= 0 && tag < tag_limit)
        count(&c0->m_lock_array[tag], 1u);
    count(&c0->m_total_wait_time, static_cast<kiv_u64>(waited));
}

void kiv_end_critical_src(struct kivstr *dev, int tag)
{
    Kiv_Dev *c0 = board_of(dev, "kiv_end_critical_src");
    if (!c0)
        return;
    int entered = -1;
    uint64_t held = 0;
    // Gives the tag the section was entered with and how long it was held; false when the caller
    // is not inside the section.
    if (!tb::os::detail::crit_leave(c0, &entered, &held)) {
        tb::fail("kiv_end_critical_src(tag %d) outside the board critical section", tag);
        return;
    }
    // A tag mismatch is reported, but the hold time is still counted.
    if (entered != tag)
        tb::fail("board critical section entered with tag %d left with tag %d", entered, tag);
    count(&c0->m_total_lock_time, static_cast<kiv_u64>(held));
    // The preemption point comes after the section is left, so an injected action runs with it
    // released.
    tb::sched::point(tb::sched::Point::crit_exit, "the board critical section", tag);
}

} // extern "C"
