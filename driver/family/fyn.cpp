// Camera family (fyn): the family's four routines, the event sources of
// the camera block, the frame-valid done switch and the continuous
// acquisition state machine. The serial rings live in kiv_serial.cpp.
#include "fyn.h"
#include "kiv_family.h"

namespace reg = kiv::reg;
namespace intctl = kiv::reg::fyn_intctl;
using namespace kiv::fyn;

namespace {

// Critical-section tags of the camera routines.
constexpr int kTagAddEvent = 40;
constexpr int kTagDelEvent = 41;
constexpr int kTagContinuous = 30;
constexpr int kTagFvalDone = 33;

constexpr kiv_u32 kTrFvalLatch = 0xBBBBBBBB;
constexpr kiv_u32 kTrFvalSwitch = 0xCCCCCCCC;
constexpr kiv_u32 kTrRxByte = 0x11223344;
constexpr kiv_u32 kTrContOff = 0x5AA5;
constexpr kiv_u32 kTrContState = 0x1029;

constexpr kiv_u8 kAcquireEnable = 0x80; // KIV_INTFC_CTRL
constexpr int kRxDrainMax = KIV_SERIAL_RING;
constexpr int kNoCameraChannel = 2;
constexpr int kEINVAL = -22;

// ---- event sources ---------------------------------------------------------------

// The event id as the dispatcher decoded it, whatever its size.
kiv_u32 event_id(const kiv::fam::Scalars &s)
{
    return s.arg32 | s.arg16 | s.arg8;
}

void add_event_source(Kiv_Dev *dev, kiv_u32 id)
{
    kiv_start_critical_src(dev, kTagAddEvent);
    switch (id) {
    case kEventAcquire:
        KIV_LOG(dev, 4, KIV_DBG_FYN, "KS_ADD_EVENT_FUNC acquire");
        kiv_set(dev, reg::FYN_COMMAND, reg::fyn_cmd::kAcquire);
        (void)kiv_or(dev, kiv::dma::KIV_INTFC_CTRL, kAcquireEnable);
        break;
    case kEventStrobe:
        KIV_LOG(dev, 4, KIV_DBG_FYN, "KS_ADD_EVENT_FUNC strobe");
        (void)kiv_clear(dev, reg::FYN_INT_CONTROL, intctl::kStrobeEnable);
        (void)kiv_or(dev, reg::FYN_INT_CONTROL, intctl::kStrobeEnable);
        break;
    case kEventFval:
    case kEventTrigInt:
        KIV_LOG(dev, 4, KIV_DBG_FYN, "KS_ADD_EVENT_FUNC fval");
        kiv_set(dev, reg::FYN_COMMAND, reg::fyn_cmd::kFrameValid);
        if (id == kEventTrigInt)
            (void)kiv_or(dev, reg::FYN_UTIL3, reg::kFynTrigInt);
        else
            (void)kiv_clear(dev, reg::FYN_UTIL3, reg::kFynTrigInt);
        (void)kiv_or(dev, kiv::dma::FYN_FRAME_CONTROL, kiv::dma::kFrameValidIntr);
        break;
    default:
        KIV_LOG(dev, 5, KIV_DBG_FYN, "KS_ADD_EVENT_FUNC default");
        kiv_end_critical_src(dev, kTagAddEvent);
        return;
    }
    (void)kiv_or(dev, reg::FYN_INT_CONTROL, intctl::kEventEnable);
    kiv_enable_remote_interrupt(dev);
    kiv_end_critical_src(dev, kTagAddEvent);
}

// Leaves the event interrupt enable and the remote interrupt on: other
// sources may still use them.
void del_event_source(Kiv_Dev *dev, kiv_u32 id)
{
    kiv_start_critical_src(dev, kTagDelEvent);
    switch (id) {
    case kEventAcquire:
        (void)kiv_clear(dev, kiv::dma::KIV_INTFC_CTRL, kAcquireEnable);
        break;
    case kEventStrobe:
        (void)kiv_clear(dev, reg::FYN_INT_CONTROL, intctl::kStrobeEnable);
        break;
    case kEventFval:
        (void)kiv_clear(dev, kiv::dma::FYN_FRAME_CONTROL, kiv::dma::kFrameValidIntr);
        break;
    case kEventTrigInt:
        (void)kiv_clear(dev, kiv::dma::FYN_FRAME_CONTROL, kiv::dma::kFrameValidIntr);
        (void)kiv_clear(dev, reg::FYN_UTIL3, reg::kFynTrigInt);
        break;
    default:
        KIV_LOG(dev, 5, KIV_DBG_FYN, "KS_DEL_EVENT_FUNC default");
        break;
    }
    kiv_end_critical_src(dev, kTagDelEvent);
}

// Codes of the family, by number; false for a code it does not know.
bool run_code(Kiv_Dev *dev, kiv_u32 code, kiv::fam::Scalars &s)
{
    switch (code) {
    case KS_CLR_EVENT:
        return true;
    case KS_ADD_EVENT_FUNC:
        add_event_source(dev, event_id(s));
        return true;
    case KS_DEL_EVENT_FUNC:
        del_event_source(dev, event_id(s));
        return true;
    default:
        return false;
    }
}

// ---- interrupt handler ----------------------------------------------------------

// Acknowledges a frame valid and raises its event (as the trigger event
// when the block reports frame valid so).
void raise_frame_valid(Kiv_Dev *dev, kiv_u32 util3)
{
    kiv_set(dev, reg::FYN_COMMAND, reg::fyn_cmd::kFrameValid);
    kiv_broadcast_event(dev, (util3 & reg::kFynTrigInt) ? kEventTrigInt : kEventFval);
}

void frame_valid_interrupt(Kiv_Dev *dev, kiv_u32 status, kiv_u32 util3)
{
    if (util3 & reg::kFynTrigInt)
        KIV_LOG(dev, 4, KIV_DBG_SERIAL, "trigint interrupt status %x\n", status);
    else
        KIV_LOG(dev, 4, KIV_DBG_SERIAL, "frame valid interrupt status %x\n", status);
    raise_frame_valid(dev, util3);
    // A frame with no buffer to end must not leave a done latched for the
    // next buffer started.
    if (dev->m_DoneOnFval && kiv::dma::transfer_outstanding(dev)) {
        KivTrace(dev, kTrFvalLatch);
        dev->m_HasFvalDone = 1;
    }
}

// Received bytes: one per interrupt, or every pending one (up to a ring's
// worth) when the channel drains the FIFO. Returns the last status read.
kiv_u32 receive(Kiv_Dev *dev, kiv_u32 status)
{
    kiv_serial *s = dev->m_serial;
    const bool drain = kiv::load_relaxed(dev->read_serial_fifo) != 0;
    kiv_u8 last = 0;
    int n = 0;
    do {
        last = (kiv_u8)kiv_get(dev, reg::FYN_SERIAL_DATA);
        const int prod = s ? s->m_Rd_producer : 0;
        fyndrv_serial_rx_byte(dev, last);
        KIV_LOG(dev, 4, KIV_DBG_SERIAL, "DeviceInt  char = %x prod %d\n", last, prod);
        ++n;
        KivTrace(dev, kTrRxByte);
        KivTrace(dev, (kiv_u32)n);
        if (n > kiv::load_relaxed(dev->max_chars_read))
            kiv::store_relaxed(dev->max_chars_read, n);
        (void)kiv_or(dev, reg::FYN_INT_CONTROL, intctl::kRxAck);
        if (!drain)
            break;
        status = kiv_get(dev, reg::FYN_INT_STATUS);
    } while ((status & reg::fyn_int::kRxReady) && n < kRxDrainMax);
    fyndrv_serial_rx_wake(dev, last);
    return status;
}

// One queued byte per transmit-ready interrupt; with nothing queued the
// transmit interrupt goes off and the interrupt is not counted as ours.
int transmit(Kiv_Dev *dev)
{
    kiv_serial *s = dev->m_serial;
    kiv_u16 slot = 0;
    if (s && s->m_Wr_count > 0 && fyndrv_serial_tx_next(dev, &slot)) {
        kiv_set(dev, reg::FYN_SERIAL_DATA, slot & 0xFF);
        (void)kiv_get(dev, reg::FYN_INT_STATUS);
        if (s->m_Wr_count == 0)
            (void)kiv_clear(dev, reg::FYN_INT_CONTROL, intctl::kTxEnable);
        KIV_LOG(dev, 4, KIV_DBG_SERIAL, "Setting out char to %c\n", slot & 0xFF);
        return 1;
    }
    KIV_LOG(dev, 4, KIV_DBG_SERIAL, "Clearing FYN_EN_TX_INT\n");
    (void)kiv_clear(dev, reg::FYN_INT_CONTROL, intctl::kTxEnable);
    return 0;
}

int device_int(Kiv_Dev *dev)
{
    int result = 0;
    const kiv_u32 fynstat = kiv_get(dev, reg::FYN_STATUS);
    kiv_u32 status = kiv_get(dev, reg::FYN_INT_STATUS);
    const kiv_u32 util3 = kiv_get(dev, reg::FYN_UTIL3);

    if (dev->m_DmaChannel == kNoCameraChannel && kiv::board_has(dev->devid, kiv::board::kNoCameraCh2)) {
        KIV_LOG(dev, 2, KIV_DBG_INTR, "DevInt at channel 2\n");
        return 0;
    }
    KIV_LOG(dev, 4, KIV_DBG_SERIAL, "DeviceInt fynstat %x status %x util3 %x\n", fynstat, status,
            util3);

    if (fynstat & reg::kFynOverflow) {
        KIV_LOG(dev, 4, KIV_DBG_INTR, "overflow\n");
        kiv::fetch_add_relaxed(dev->m_Overflow, 1u);
    }
    if (status & reg::fyn_int::kAcquire) {
        KIV_LOG(dev, 4, KIV_DBG_SERIAL, "acquire interrupt status %x\n", status);
        kiv_set(dev, reg::FYN_COMMAND, reg::fyn_cmd::kAcquire);
        kiv_broadcast_event(dev, kEventAcquire);
        result = 1;
    }
    if (status & reg::fyn_int::kFrameValid) {
        frame_valid_interrupt(dev, status, util3);
        result = 1;
    }
    if (status & reg::fyn_int::kStrobe) {
        KIV_LOG(dev, 4, KIV_DBG_SERIAL, "strobe interrupt");
        // Cleared and set again: the strobe source re-arms on the edge.
        (void)kiv_clear(dev, reg::FYN_INT_CONTROL, intctl::kStrobeEnable);
        (void)kiv_or(dev, reg::FYN_INT_CONTROL, intctl::kStrobeEnable);
        kiv_broadcast_event(dev, kEventStrobe);
        result = 1;
    }
    if (status & reg::fyn_int::kRxReady) {
        status = receive(dev, status);
        result = 1;
    }
    KIV_LOG(dev, 4, KIV_DBG_SERIAL, "Devint Before testing TX %x against status %x\n",
            (unsigned)reg::fyn_int::kTxReady, status);
    if ((status & reg::fyn_int::kTxReady) && transmit(dev))
        result = 1;
    KIV_LOG(dev, 4, KIV_DBG_INTR, "DeviceInt returns %d\n", result);
    return result;
}

// ---- continuous acquisition ------------------------------------------------------------

constexpr const char *kStateNames[] = {"IDLE", "STARTCONT", "CONT", "WAIT"};
constexpr kiv_u32 kNoStateYet = 0xFFF;

// The state last reported, shared by every channel of every board. Boards
// step under their own sections, so it is only ever stored whole; two
// boards interleaving only mix their reports.
kiv_u32 g_laststate = kNoStateYet;

// More than one buffer queued beyond the one in progress, or free run.
bool ahead(const Kiv_Dev *dev)
{
    return kiv::ring_diff(dev->m_Done + 1, dev->m_Todo) < 0 || dev->m_Freerun;
}

void start_write(Kiv_Dev *dev)
{
    kiv_set(dev, dev->m_StartDmaDesc, dev->m_StartDmaVal);
}

kiv_u32 step_idle(Kiv_Dev *dev)
{
    if (ahead(dev)) {
        kiv_set(dev, reg::FYN_DATA_PATH,
                kiv::load_relaxed(dev->m_SaveDpath) | reg::kFynContCapture);
        start_write(dev);
        KIV_LOG(dev, 4, KIV_DBG_DMA, "idle->startcont %x %x\n", (unsigned)dev->m_Done,
                (unsigned)dev->m_Todo);
        return kStartCont;
    }
    if (kiv::ring_diff(dev->m_Done, dev->m_Todo) < 0) {
        start_write(dev);
        dev->m_Started = dev->m_Done + 1;
        KIV_LOG(dev, 4, KIV_DBG_DMA, "idle->wait %x %x\n", (unsigned)dev->m_Done,
                (unsigned)dev->m_Todo);
        return kWait;
    }
    return kIdle;
}

// STARTCONT and CONT: capture runs while the channel stays ahead; then the
// end command, and the last buffer is waited for.
kiv_u32 step_running(Kiv_Dev *dev, kiv_u32 state)
{
    if (ahead(dev)) {
        if (state == kStartCont)
            KIV_LOG(dev, 4, KIV_DBG_DMA, "startcont->cont %x %x\n", (unsigned)dev->m_Done,
                    (unsigned)dev->m_Todo);
        return kCont;
    }
    kiv_set(dev, reg::FYN_COMMAND, reg::fyn_cmd::kEndContinuous);
    dev->m_Started = dev->m_Done;
    KIV_LOG(dev, 4, KIV_DBG_DMA, state == kStartCont ? "startcont->wait %x %x\n" : "cont->wait %x %x\n",
            (unsigned)dev->m_Done, (unsigned)dev->m_Todo);
    return kWait;
}

kiv_u32 next_state(Kiv_Dev *dev, kiv_u32 state)
{
    switch (state) {
    case kIdle:
        return step_idle(dev);
    case kStartCont:
    case kCont:
        return step_running(dev, state);
    case kWait:
        if (kiv::ring_diff(dev->m_Done, dev->m_Started) < 0)
            return kWait;
        KIV_LOG(dev, 4, KIV_DBG_DMA, "wait->idle %x\n", (unsigned)dev->m_Done);
        return step_idle(dev);
    default:
        return state;
    }
}

void report_state(Kiv_Dev *dev, kiv_u32 state)
{
    if (state == kiv::load_relaxed(g_laststate))
        return;
    KIV_LOG(dev, 4, KIV_DBG_DMA, "%s: %d done %d todo %d started %d loaded\n",
            state < 4 ? kStateNames[state] : "?", (int)dev->m_Done, (int)dev->m_Todo,
            (int)dev->m_Started, (int)dev->m_Loaded);
    kiv::store_relaxed(g_laststate, state);
    KivTrace(dev, kTrContState);
    KivTrace(dev, state);
}

} // namespace

// ---- the family's routines ----------------------------------------------------------

extern "C" void fyn_dep_init(Kiv_Dev *dev)
{
    (void)fyndrv_serial_init(dev);
    KIV_LOG(dev, 4, KIV_DBG_SERIAL, "serial init done\n");
}

extern "C" int fyn_DeviceInt(Kiv_Dev *dev)
{
    return device_int(dev);
}

extern "C" int fyn_device_ioctl(Kiv_Dev *dev, kiv_u32 code, kiv_u32 in_size, kiv_u32 out_size,
                                void *arg, kiv_u32 *bytes_returned, void *)
{
    kiv::fam::Scalars s = kiv::fam::decode(arg, in_size);
    if (!arg)
        KIV_LOG(dev, 2, KIV_DBG_FYN, "code %x in argBuf 0", code);
    *bytes_returned = out_size;

    if (!run_code(dev, code, s)) {
        KIV_LOG(dev, 2, KIV_DBG_FYN, "fyn_device_ioctl:  unimplemented ioctl %x", code);
        *bytes_returned = 0;
        return 1;
    }

    if (arg)
        kiv::fam::write_back(arg, out_size, s);
    else
        KIV_LOG(dev, 2, KIV_DBG_FYN, "code %x out argBuf 0", code);
    return 0;
}

extern "C" int fyn_hwctl(int operation, void *context, Kiv_Dev *dev)
{
    switch (operation) {
    case INIT_DEVICE:
        if (dev)
            (void)kiv_InitializeBoard(dev);
        break;
    case LAST_CLOSE:
        if (dev) {
            if (kiv::load_relaxed(dev->m_DebugLevel) != 0)
                KIV_LOG(dev, 5, KIV_DBG_FYN, "fyn LAST CLOSE\n");
            kiv::fam::ring_stop(dev, false);
        }
        break;
    case REMOVE_DEVICE:
    case RESET_DMA_CHANNEL:
    case DISABLE_DEVICE_INTR:
    case 30:
        break;
    default:
        if (!kiv::fam::hwctl_no_action(operation))
            KIV_LOG(dev, 2, KIV_DBG_FYN, "Unknown kiv_hwctl() operation 0x%x context 0x%p",
                    (unsigned)operation, context);
        break;
    }
    return 0;
}

// ---- frame-valid done and continuous acquisition ---------------------------------

extern "C" void fyndrv_set_fval_done(Kiv_Dev *dev, int turnon)
{
    KivTrace(dev, kTrFvalSwitch);
    KivTrace(dev, (kiv_u32)turnon);
    const kiv_u8 on = (kiv_u8)turnon;
    kiv_start_critical_src(dev, kTagFvalDone);
    kiv::store_relaxed(dev->m_DoneOnFval, on);
    kiv_set(dev, reg::FYN_COMMAND, reg::fyn_cmd::kFrameValid);
    if (on) {
        // The frame-valid source reports as the trigger interrupt.
        (void)kiv_or(dev, reg::FYN_UTIL3, reg::kFynTrigInt);
        (void)kiv_or(dev, reg::FYN_INT_CONTROL, intctl::kEventEnable);
        kiv_enable_remote_interrupt(dev);
    } else {
        (void)kiv_clear(dev, reg::FYN_UTIL3, reg::kFynTrigInt);
    }
    kiv_end_critical_src(dev, kTagFvalDone);
}

extern "C" void fyndrv_arm_fval_done(Kiv_Dev *dev)
{
    // With its interrupt off the block may hold a frame valid of a frame
    // that ended before this start (after the last done, say). It still
    // reaches the programs waiting for it, but it is not this transfer's
    // end. One latched while the interrupt is on is the handler's to take.
    const kiv_u32 ctl = kiv_get(dev, kiv::dma::FYN_FRAME_CONTROL);
    if (!(ctl & kiv::dma::kFrameValidIntr) &&
        (kiv_get(dev, reg::FYN_INT_STATUS) & reg::fyn_int::kFrameValid)) {
        KIV_LOG(dev, 4, KIV_DBG_INTR, "frame valid from before the start\n");
        raise_frame_valid(dev, kiv_get(dev, reg::FYN_UTIL3));
    }
    kiv_set(dev, kiv::dma::FYN_FRAME_CONTROL, ctl | kiv::dma::kFrameValidIntr);
}

extern "C" int kivdrv_fyn_set_continuous(Kiv_Dev *dev, int state)
{
    kiv_start_critical_src(dev, kTagContinuous);
    // The mode steers the channel's engine and ring counters: the owner's,
    // as every other change of the channel's DMA.
    if (!kiv::dma_caller_may_change(dev)) {
        kiv_end_critical_src(dev, kTagContinuous);
        KIV_LOG(dev, 2, KIV_DBG_FYN, "fyncont: the channel's DMA belongs to %d\n",
                (int)kiv::load_relaxed(dev->dma_pid));
        return kEINVAL;
    }
    if (state) {
        // The first step runs when the engine is next set up and the
        // counters have moved (or free run is on). Switched on while on,
        // the machine stays where it is: a capture it started still gets
        // its end command, and is not started twice.
        const bool was_on = dev->m_Continuous != 0;
        dev->m_Continuous = (kiv_u32)state;
        if (!was_on) {
            dev->m_ContState = kIdle;
            dev->m_LastTodo = dev->m_Todo;
            dev->m_LastDone = dev->m_Done;
        }
    } else {
        KivTrace(dev, kTrContOff);
        dev->m_Continuous = 0;
        // Queued work that was never loaded is dropped; loaded buffers (and
        // one being handed over) still complete. A buffer whose start was
        // written is not started again: the next start action waits for it.
        const bufcnt_t end = kiv::dma::engine_end(dev);
        const bool dropped = kiv::ring_diff(end, dev->m_Todo) < 0;
        kiv::store_relaxed(dev->m_Todo, end);
        if (kiv::ring_diff(dev->m_Started, dev->m_Done) < 0)
            kiv::store_relaxed(dev->m_Started, dev->m_Done);
        // A wait for a dropped buffer waits for nothing any more.
        if (dropped)
            (void)kiv_wakeup_dma(dev);
    }
    kiv_end_critical_src(dev, kTagContinuous);
    return 0;
}

extern "C" void fyndrv_step_continuous(Kiv_Dev *dev)
{
    if (!dev->m_Freerun && dev->m_Done == dev->m_LastDone && dev->m_Todo == dev->m_LastTodo)
        return;
    dev->m_LastDone = dev->m_Done;
    dev->m_LastTodo = dev->m_Todo;
    const kiv_u32 state = next_state(dev, dev->m_ContState);
    dev->m_ContState = state;
    // A frame-valid done turns the frame-valid interrupt off; while capture
    // runs each buffer needs it again, as a start action would give it.
    if (dev->m_DoneOnFval && state != kIdle && state < 4)
        (void)kiv_or(dev, kiv::dma::FYN_FRAME_CONTROL, kiv::dma::kFrameValidIntr);
    report_state(dev, state);
}

extern "C" void fyn_module_start(void)
{
    kiv::store_relaxed(g_laststate, kNoStateYet);
}
