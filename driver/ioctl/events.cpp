// Event codes. The interrupt path raises events in channel 0's record inside
// the board critical section, so every change of the registrations and
// counts made here is made inside it too; the family enables and disables
// an event's source outside it, in its own section. A registration's count
// change and the family's switch of its source go together under the
// board's registration mutex (the family may sleep), so the source is on
// exactly while the id has a registration.
#include "events.h"

#include "regs/kiv_regs.h"
#include "regs/kiv_set.h"

namespace kiv::ioctl {

namespace {

constexpr int kTagCounterReset = 22;
constexpr int kTagRegistration = 23;
constexpr int kTagEventSig = 24;
constexpr int kTagEventWait = 28;

constexpr kiv_u32 kTrWaitOver = 0x1024;
constexpr kiv_u32 kTrWaitsLevelled = 0x1034;

constexpr kiv_u32 kIdMask = 0x00FFFFFF;
constexpr kiv_u32 kModeShift = 24;

// KS_EVENT_SIG: signal inputs 1-4 and their enable bits in KIV_INTFC_CFG.
constexpr kiv_u32 kSignalBitFirst = 0x10;
constexpr kiv_u32 kSignalCount = 4;
constexpr kiv_u32 kSigValue = 0; // kiv_buf: value (64 bits), then desc
constexpr kiv_u32 kSigDesc = 8;

bool valid_id(kiv_u32 id) { return id < KIV_NUM_EVENTS; }

kiv_u32 signal_bit(kiv_u32 signal)
{
    return signal >= 1 && signal <= kSignalCount ? kSignalBitFirst << (signal - 1) : 0;
}

// The family takes the bare id as a 4-byte argument, whatever size the
// request came in; its result is the request's.
int call_family(Kiv_Dev *c0, Request &r, kiv_u32 code, kiv_u32 id)
{
    r.arg.wr(0, 4, id);
    return c0->m_kiv_device_ioctl(c0, code, 4, r.out_size, r.arg.bytes(), r.bytes_returned,
                                  r.irp);
}

} // namespace

int clr_event(Request &r)
{
    Kiv_Dev *c0 = kiv::chan0(r.dev);
    if (!c0->m_kiv_device_ioctl)
        return -22;
    return c0->m_kiv_device_ioctl(c0, r.code, r.in_size, r.out_size, r.arg.bytes(),
                                  r.bytes_returned, r.irp);
}

int add_event_func(Request &r)
{
    Kiv_Dev *c0 = kiv::chan0(r.dev);
    const kiv_u32 id = r.scalar & kIdMask;
    if (!valid_id(id) || !c0->m_kiv_device_ioctl)
        return -22;
    // An interrupted wait ends the code before any change.
    const int locked = kiv::lock_mutex(c0->m_EventLock);
    if (locked != 0)
        return locked;
    kiv_start_critical_src(c0, kTagRegistration);
    kiv::store_relaxed(c0->m_EventMode, r.scalar >> kModeShift);
    c0->m_event_disable[id] = 0;
    c0->m_EventRefs[id] += 1;
    c0->m_EventWaitCount[id] = 0;
    c0->m_EventCounters[id] = 0;
    kiv_end_critical_src(c0, kTagRegistration);
    r.scalar = id;
    const int rc = call_family(c0, r, KS_ADD_EVENT_FUNC, id);
    kiv_unlock_mutex(c0->m_EventLock);
    return rc;
}

// The source is disabled only when the last registration goes; every
// unregistration ends the waits on the id.
int del_event_func(Request &r)
{
    Kiv_Dev *c0 = kiv::chan0(r.dev);
    const kiv_u32 id = r.scalar;
    if (!valid_id(id) || !c0->m_kiv_device_ioctl)
        return -22;
    // An interrupted wait ends the code before any change.
    const int locked = kiv::lock_mutex(c0->m_EventLock);
    if (locked != 0)
        return locked;
    kiv_start_critical_src(c0, kTagRegistration);
    const bool last = c0->m_EventRefs[id] == 1;
    kiv_end_critical_src(c0, kTagRegistration);

    const int rc = last ? call_family(c0, r, KS_DEL_EVENT_FUNC, id) : 0;

    kiv_start_critical_src(c0, kTagRegistration);
    const bool registered = c0->m_EventRefs[id] != 0;
    if (registered) {
        c0->m_event_disable[id] = 1;
        kiv_broadcast_event(c0, (int)id);
        c0->m_EventRefs[id] -= 1;
    }
    kiv_end_critical_src(c0, kTagRegistration);
    kiv_unlock_mutex(c0->m_EventLock);
    if (!registered)
        KIV_LOG(c0, 4, KIV_DBG_IOCTL, "EventRefs[%d] already 0 on release", (int)id);
    return rc;
}

int wait_event(Request &r)
{
    Kiv_Dev *c0 = kiv::chan0(r.dev);
    const kiv_u32 id = r.scalar;
    if (!valid_id(id))
        return -22;
    const int rc = kiv_wait_event_counted(c0, (int)id);
    KivTrace(c0, kTrWaitOver);
    KivTrace(c0, id);

    // Raises nobody waited for are not owed to later waits.
    kiv_start_critical_src(c0, kTagEventWait);
    const kiv_u32 count = c0->m_EventCounters[id];
    const kiv_u32 waits = c0->m_EventWaitCount[id];
    const bool behind = waits < count;
    if (behind)
        c0->m_EventWaitCount[id] = count;
    kiv_end_critical_src(c0, kTagEventWait);
    if (behind) {
        KivTrace(c0, kTrWaitsLevelled);
        KivTrace(c0, count);
        KivTrace(c0, waits);
        KIV_LOG(c0, 4, KIV_DBG_IOCTL, "debug event %d count %d wait %d - reset\n", (int)id,
                (int)count, (int)waits);
    }
    return rc;
}

int reset_event_counter(Request &r)
{
    Kiv_Dev *c0 = kiv::chan0(r.dev);
    const kiv_u32 id = r.scalar;
    if (!valid_id(id))
        return -22;
    kiv_start_critical_src(c0, kTagCounterReset);
    c0->m_EventCounters[id] = 0;
    c0->m_EventWaitCount[id] = 0;
    kiv_end_critical_src(c0, kTagCounterReset);
    return 0;
}

int event_sig(Request &r)
{
    Kiv_Dev *c0 = kiv::chan0(r.dev);
    const kiv_u32 bit = signal_bit(r.arg.rd(kSigDesc, 4));
    const bool on = r.arg.rd64(kSigValue) != 0;
    kiv_start_critical_src(c0, kTagEventSig);
    if (on) {
        (void)kiv_or(c0, kiv::reg::KIV_INTFC_CFG, bit | kiv::reg::intfc_cfg::kEnable);
        (void)kiv_or(c0, kiv::reg::KIV_INTFC_INT_CTRL, kiv::reg::intfc_int_ctrl::kOutputEnable);
        kiv::reg::request_remote_interrupt(c0);
    } else {
        (void)kiv_clear(c0, kiv::reg::KIV_INTFC_CFG, bit);
    }
    kiv_end_critical_src(c0, kTagEventSig);
    return 0;
}

} // namespace kiv::ioctl
