// ruk family: the four signal inputs and the temperature alarm raise board
// events, and input 1 can end the running transfer at once (abort on
// interrupt). Sources are armed by the event codes; the interrupt handler
// acknowledges each input and re-arms it while its event is registered.
#include "kiv_family.h"

namespace reg = kiv::reg;
namespace input = kiv::reg::ruk_input;
namespace event = kiv::fam::event;

namespace {

// Critical-section tags of event registration and removal.
constexpr int kTagAddEvent = 40;
constexpr int kTagDelEvent = 41;

// Named after the code the family once shared this answer with.
constexpr kiv_u32 kDmaSyncForDev = 100;

constexpr kiv_u32 kOnIntrErrno = 104;
constexpr kiv_u32 kOnIntrResetMode = 2;
constexpr kiv_u32 kEventModeRemote = 2;

// KIV_SG_NXT_CNT status: with bits 22, 23 and 30 all up the engine has
// nothing left that an abort could end.
constexpr kiv_u32 kEngineFinished = 0x00400000 | kiv::dma::sg::kDoneStat |
                                    kiv::dma::sg::kSgDoneStat;
static_assert(kEngineFinished == 0x40C00000);

// Trace words: kTrInputs on entry, | n for input n seen, | n * 0x11 for
// input n re-armed.
constexpr kiv_u32 kTrInputs = 0xBBBB0000;

// Signal input (1-4) behind an event id; 0 for any other id.
int input_of(kiv_u32 id)
{
    return id >= (kiv_u32)event::kRukInput1 && id <= (kiv_u32)event::kRukInput4
               ? (int)id - event::kRukInput1 + 1
               : 0;
}

bool log_on(const Kiv_Dev *dev) { return kiv::fam::plain_log_on(dev); }

void add_event(Kiv_Dev *dev, kiv_u32 id)
{
    kiv_start_critical_src(dev, kTagAddEvent);
    if (const int n = input_of(id)) {
        (void)kiv_or(dev, reg::KIV_INTFC_CFG, input::bit(n) | reg::intfc_cfg::kEnable);
    } else if (id == (kiv_u32)event::kTemperature) {
        kiv::fam::keep_in_mask(dev, reg::intcfg::kTempIntr, true);
        (void)kiv_or(dev, reg::KIV_DMA_INTCFG, reg::intcfg::kTempIntr);
        if (log_on(dev))
            KIV_LOG_ALWAYS("Setting Temp Intr cfg = %x\n", kiv_get(dev, reg::DMACFG16));
    } else if (log_on(dev)) {
        KIV_LOG_ALWAYS("KS_ADD_EVENT_FUNC default");
    }
    (void)kiv_or(dev, reg::KIV_INTFC_INT_CTRL, reg::kIntfcIntOut);
    kiv_enable_remote_interrupt(dev);
    kiv_end_critical_src(dev, kTagAddEvent);
}

// The interface's interrupt output and the remote interrupt stay as they
// are: other sources may still use them.
void del_event(Kiv_Dev *dev, kiv_u32 id)
{
    kiv_start_critical_src(dev, kTagDelEvent);
    if (const int n = input_of(id)) {
        (void)kiv_clear(dev, reg::KIV_INTFC_CFG, input::bit(n));
    } else if (id == (kiv_u32)event::kTemperature) {
        kiv::fam::keep_in_mask(dev, reg::intcfg::kTempIntr, false);
        (void)kiv_clear(dev, reg::KIV_DMA_INTCFG, reg::intcfg::kTempIntr);
    } else if (log_on(dev)) {
        KIV_LOG_ALWAYS("KS_DEL_EVENT_FUNC default: controlCode 0x%x arg32 0x%x",
                       (unsigned)KS_DEL_EVENT_FUNC, id);
    }
    kiv_end_critical_src(dev, kTagDelEvent);
}

// Input 1 with abort on interrupt: the running transfer ends now and the
// channel's DMA wait answers -104. With no transfer outstanding there is
// nothing to end: an idle engine need not show it finished.
void abort_on_input(Kiv_Dev *dev)
{
    if ((kiv_get(dev, kiv::dma::KIV_SG_NXT_CNT) & kEngineFinished) == kEngineFinished)
        return;
    if (!kiv::dma::transfer_outstanding(dev))
        return;
    dev->m_AbortDma_OnIntr_errno = kOnIntrErrno;
    if (kiv::load_relaxed(dev->m_AbortDma_OnIntr) == kOnIntrResetMode)
        (void)kiv_or(dev, reg::KIV_INTFC_REG_0F, reg::kReg0fOnIntr);
    kiv_timeout_intr(dev);
}

// Clearing the enable acknowledges the input; it is armed again only while
// its event has a registration.
void service_input(Kiv_Dev *dev, int n)
{
    KivTrace(dev, kTrInputs | (kiv_u32)n);
    (void)kiv_clear(dev, reg::KIV_INTFC_CFG, input::bit(n));
    if (n == 1 && kiv::load_relaxed(dev->m_AbortDma_OnIntr))
        abort_on_input(dev);
    if (n == 3)
        KivTrace(dev, dev->m_Unitno);
    Kiv_Dev *c0 = kiv::chan0(dev);
    const int id = event::kRukInput1 + n - 1;
    if (c0->m_EventRefs[id] == 0)
        return;
    KivTrace(dev, kTrInputs | (kiv_u32)(0x11 * n));
    (void)kiv_or(dev, reg::KIV_INTFC_CFG, input::bit(n));
    kiv::store_release(c0->m_event_flags[id], (kiv_u16)1);
    kiv_broadcast_event(dev, id);
}

} // namespace

extern "C" void ruk_dep_init(Kiv_Dev *)
{
}

// Channel 0's record, in the interrupt path. An overflow or a temperature
// alarm alone does not count as handled; the alarm is not acknowledged and
// is raised again at every device interrupt while it lasts.
extern "C" int ruk_DeviceInt(Kiv_Dev *dev)
{
    const kiv_u32 flags = kiv_get(dev, reg::KIV_INTFC_STAT);
    if (kiv_get(dev, reg::RUK_STATUS) & reg::kRukOverflow)
        kiv::fetch_add_relaxed(dev->m_Overflow, 1u);
    if (kiv::load_relaxed(dev->m_savestat) & reg::kSavedTempAlarm) {
        if (kiv::load_relaxed(dev->m_DebugLevel) > 0)
            KIV_LOG_ALWAYS("Temp interrupt\n");
        kiv_broadcast_event(dev, event::kTemperature);
    }
    if (!(flags & input::kAll))
        return 0;

    KivTrace(dev, kTrInputs);
    const bool remote_mode = kiv::chan0(dev)->m_EventMode == kEventModeRemote;
    if (remote_mode)
        kiv_disable_remote_interrupt(dev);
    for (int n = 1; n <= input::kCount; ++n)
        if (flags & input::bit(n))
            service_input(dev, n);
    kiv_enable_remote_interrupt(dev);
    return 1;
}

extern "C" int ruk_device_ioctl(Kiv_Dev *dev, kiv_u32 code, kiv_u32 in_size, kiv_u32 out_size,
                                void *arg, kiv_u32 *bytes_returned, void *)
{
    const bool log = log_on(dev);
    kiv::fam::Scalars s = kiv::fam::decode(arg, in_size);
    if (!arg && log)
        KIV_LOG_ALWAYS("code %x in argBuf 0\n", code);
    *bytes_returned = out_size;

    switch (code) {
    case KS_CLR_EVENT:
        break;
    case KS_ADD_EVENT_FUNC:
        add_event(dev, s.arg32);
        break;
    case KS_DEL_EVENT_FUNC:
        del_event(dev, s.arg32);
        break;
    default:
        if (log)
            KIV_LOG_ALWAYS("ruk : ioctl %x KS_DMASYNC_FORDEV %x", code, kDmaSyncForDev);
        *bytes_returned = 0;
        return 1;
    }

    if (arg)
        kiv::fam::write_back(arg, out_size, s);
    else if (log)
        KIV_LOG_ALWAYS("code %x out argBuf 0\n", code);
    return 0;
}

extern "C" int ruk_hwctl(int operation, void *context, Kiv_Dev *dev)
{
    switch (operation) {
    case INIT_DEVICE:
        if (dev)
            (void)kiv_InitializeBoard(dev);
        break;
    case LAST_CLOSE:
        if (dev) {
            if (kiv::load_relaxed(dev->m_DebugLevel) > 0)
                KIV_LOG_ALWAYS("last close abort");
            kiv::fam::ring_stop(dev, true);
        }
        break;
    case REMOVE_DEVICE:
    case RESET_DMA_CHANNEL:
    case DISABLE_DEVICE_INTR:
        break;
    default:
        if (!kiv::fam::hwctl_no_action(operation) && kiv::fam::plain_log_on(dev))
            KIV_LOG_ALWAYS("Unknown kiv_hwctl() operation 0x%x context 0x%p", (unsigned)operation,
                           context);
        break;
    }
    return 0;
}
