//
// The channel's scatter-gather engine: its registers and command word, the
// loader and buffer start, the start/end register actions, the ring
// counters, abort, engine reset, channel information and the byte count of
// a running transfer. C++-only; the OS layer reaches none of this directly.
#ifndef KIV_DMA_H
#define KIV_DMA_H

#include "Kiv_Dev.h"
#include "base/kiv_internal.h"
#include "regs/kiv_regs.h"

namespace kiv::dma {

using kiv::reg::Class;
using kiv::reg::Type;
using kiv::reg::make;

// ---- per-channel DMA block (type 3, placed by channel number) --------------

// Bus address the engine transfers at next.
constexpr kiv_u32 KIV_DMA_CUR_ADDR = make(Class::window, 4, Type::dma_block, 0x00);
// Bytes left in the current scatter-gather entry (low 16 bits).
constexpr kiv_u32 KIV_DMA_CUR_CNT = make(Class::window, 4, Type::dma_block, 0x08);
// Where the engine reads the scatter-gather list.
constexpr kiv_u32 KIV_SG_CUR_ADDR = make(Class::window, 4, Type::dma_block, 0x10);
// Bus address of the next scatter-gather page.
constexpr kiv_u32 KIV_SG_NXT_ADDR = make(Class::window, 4, Type::dma_block, 0x14);
// Command word on write, status on read.
constexpr kiv_u32 KIV_SG_NXT_CNT = make(Class::window, 4, Type::dma_block, 0x1C);

// KIV_SG_NXT_CNT bits.
namespace sg {
constexpr kiv_u32 kCountMask = 0x0000FFFF;   // bytes of the next page
constexpr kiv_u32 kStatusMask = 0x00FF0000;  // read-only status, never set by us
constexpr kiv_u32 kSteerMask = 0x00070000;   // status that steers the byte count
constexpr kiv_u32 kMainDoneStat = 0x00040000; // a buffer has ended
constexpr kiv_u32 kDoneStat = 0x00800000;
constexpr kiv_u32 kBurstEn = 0x01000000;
constexpr kiv_u32 kWrite = 0x02000000;       // memory to board
constexpr kiv_u32 kAbort = 0x04000000;
constexpr kiv_u32 kIntCause = 0x08000000;    // read: service the channel
constexpr kiv_u32 kMainDoneEn = 0x10000000;  // MN_DONE
constexpr kiv_u32 kDmaRdy = 0x20000000;      // write: load; read: next registers empty
constexpr kiv_u32 kSgDoneStat = 0x40000000;
constexpr kiv_u32 kEnRdy = 0x80000000;       // ready interrupt enable
// What a verified command write compares.
constexpr kiv_u32 kVerifyMask = 0x9B00FFFF;
// Count, burst and direction: what survives a rebuilt command.
constexpr kiv_u32 kKeepMask = kCountMask | kBurstEn | kWrite;
static_assert(kVerifyMask == (kCountMask | kBurstEn | kWrite | kIntCause | kMainDoneEn | kEnRdy));
static_assert(kKeepMask == 0x0300FFFF);
} // namespace sg

// ---- board-wide registers the engine code touches ---------------------------

// Board status, only traced here.
constexpr kiv_u32 KIV_STATUS = make(Class::window, 4, Type::direct, 0xC8);
// Transfer size of board id 0.
constexpr kiv_u32 BREL_XFER_COUNT = make(Class::window, 4, Type::direct, 0xCC);
// Freezes the engine's counters while they are sampled (byte 1/0).
constexpr kiv_u32 KIV_DSBLDMA = make(Class::window, 1, Type::direct, 0x89);
// Interface control, remote 0x02: bit 3 flushes the input FIFO.
constexpr kiv_u32 KIV_INTFC_CTRL = kiv::reg::remote(0x02);
constexpr kiv_u32 kIntfcFifoFlush = 0x08;
// Camera frame control, remote 0x10: bit 3 frame-valid interrupt enable.
constexpr kiv_u32 FYN_FRAME_CONTROL = kiv::reg::remote(0x10);
constexpr kiv_u32 kFrameValidIntr = 0x08;

// DMACFG: input FIFO fill in bits 24-27, valid in bit 28.
constexpr kiv_u32 kFifoFillShift = 24;
constexpr kiv_u32 kFifoFillMask = 0xF;
constexpr kiv_u32 kFifoFillValid = 0x10000000;

static_assert(KIV_DMA_CUR_ADDR == 0x04030000 && KIV_DMA_CUR_CNT == 0x04030008);
static_assert(KIV_SG_CUR_ADDR == 0x04030010 && KIV_SG_NXT_ADDR == 0x04030014);
static_assert(KIV_SG_NXT_CNT == 0x0403001C && KIV_STATUS == 0x040000C8);
static_assert(BREL_XFER_COUNT == 0x040000CC && KIV_DSBLDMA == 0x01000089);
static_assert(KIV_INTFC_CTRL == 0x01010002 && FYN_FRAME_CONTROL == 0x01010010);

// Who asks for an abort. Only a caller is held to the ownership rule; the
// time-out handling and module stop act past it, each by saying so here.
enum class AbortBy : int {
    caller = 0,   // the calling process: takes effect only for the DMA owner
    timeout = 1,  // the time-out handling; also clears m_had_timeout
    internal = 2, // the completion path, a one-buffer transfer that did not end
    stop = 3,     // module stop: an engine whose registers were never mapped is left alone
};

// The register hooks take 16-bit delays in nanoseconds.
constexpr kiv_u32 kMaxDelayNs = 0xFFFF;

// ---- ring slots ----------------------------------------------------------------

// Slot of a count; 0 while the ring is empty.
inline kiv_u32 slot_of(const Kiv_Dev *dev, bufcnt_t count)
{
    return dev->m_Numbufs ? count % dev->m_Numbufs : 0;
}

// Whoever advances a count by one advances its slot by one.
inline kiv_u32 next_slot(const Kiv_Dev *dev, kiv_u32 s)
{
    return s + 1 >= dev->m_Numbufs ? 0 : s + 1;
}

// The end of what the engine has: the buffers loaded, and the one whose
// pages it is being handed (it moves those whatever is queued after).
// Critical section held.
inline bufcnt_t engine_end(const Kiv_Dev *dev)
{
    return dev->m_Loaded + (dev->m_CurSg ? 1u : 0u);
}

// ---- what the core asks of a channel, one answer each ------------------------
// Callers hold the board critical section.

// May the engine still hold a buffer of the channel? A free run does from
// its start, a buffer whose pages are being handed over does, and so do
// the buffers of a counted run while the channel is active. The loader
// sets m_DmaActive when it hands a buffer over and clears it once every
// queued buffer is done; the abort clears it with the free run and the
// cursor, so after an abort the engine holds nothing (and the abort puts
// the load count back to the done count: what is left is queued again).
inline bool engine_may_hold(const Kiv_Dev *dev)
{
    return dev->m_Freerun || dev->m_CurSg ||
           (dev->m_DmaActive && kiv::ring_diff(dev->m_Todo, dev->m_Done) > 0);
}

// Is an output buffer of the channel in progress: counted loaded and not
// done, the oldest such an output, and its transfer not ended. An abort
// ends it whatever counts it leaves for a resume. On a board whose
// outputs end only by its count nothing is loaded behind one, so it is
// the only buffer in flight.
inline bool output_in_progress(const Kiv_Dev *dev)
{
    if (kiv::ring_diff(dev->m_Loaded, dev->m_Done) <= 0 || !engine_may_hold(dev) ||
        !dev->m_Rbufs)
        return false;
    const kiv_u32 slot = dev->m_Curbuf;
    if ((int)slot >= dev->m_MaxRbufs || slot >= dev->m_Numbufs)
        return false;
    return dev->m_Rbufs[slot].m_WriteFlag != 0;
}

} // namespace kiv::dma
// The question below for a board whose channels share one count.
extern "C" bool kiv_board_turn_elsewhere(Kiv_Dev *dev);
namespace kiv::dma {

// Kiv_Dev::m_Turn: a channel's place in the line for the board's one
// transfer count and command word, where all channels share them. The
// board is given to one channel at a time; a start while another channel
// has it waits its turn, and gets it in the section where the holder goes
// idle (kiv_pass_turn). Board critical section.
namespace turn {
constexpr kiv_u8 kNone = 0;
constexpr kiv_u8 kStart = 1;     // a ring start or resume waits; m_TurnTodo is its queue end
constexpr kiv_u8 kStartFree = 2; // a free-run start waits
constexpr kiv_u8 kSingle = 3;    // a read or write waits, nothing of its own mapped yet
constexpr kiv_u8 kGranted = 4;   // the read or write has the board until its start
} // namespace turn

inline bool start_waits(const Kiv_Dev *dev)
{
    return dev->m_Turn == turn::kStart || dev->m_Turn == turn::kStartFree;
}

// Is the board's one transfer count and command word another channel's
// now? Where all channels share them, a start writes its own size and
// command over those of a transfer that may still run, so it waits while
// another channel's engine may hold a buffer, a read or write of another
// channel was given the board and has not started yet, or another channel
// is ahead in the line. A channel whose own transfer goes on (a ring fed
// while it runs, a free run) keeps the board. Critical section held. The
// channels are looked at out of line (kiv_board_turn_elsewhere): every
// interrupt of every board asks this.
inline bool board_transfer_elsewhere(Kiv_Dev *dev)
{
    return kiv::board_has(dev->devid, kiv::board::kOneTransfer) && kiv_board_turn_elsewhere(dev);
}

// An operation that runs buffer 0 alone, or stops the ring and then
// releases its buffers, works on them outside the section between two of
// its sections: it holds the ring from the first to its end, and nothing
// loads a buffer meanwhile but the holder (see may_load). Taken
// inside the board critical section; given back when the holder ends.
class RingHold {
  public:
    explicit RingHold(Kiv_Dev *dev) : dev_(dev) {}
    ~RingHold()
    {
        if (held_)
            __atomic_fetch_sub(&dev_->m_RingHolds, 1u, __ATOMIC_RELEASE);
    }
    RingHold(const RingHold &) = delete;
    RingHold &operator=(const RingHold &) = delete;

    void take()
    {
        if (!held_)
            kiv::fetch_add_relaxed(dev_->m_RingHolds, 1u);
        held_ = true;
    }
    // Given back before the holder ends, in the section where what it
    // held goes back.
    void release()
    {
        if (held_)
            __atomic_fetch_sub(&dev_->m_RingHolds, 1u, __ATOMIC_RELEASE);
        held_ = false;
    }

  private:
    Kiv_Dev *dev_;
    bool held_ = false;
};

// What its owner last made of the ring. A ring its owner or the time-out
// handling aborted (KS_STOPBUF 0, KS_FREEBUF, the clear, a time-out) is
// stopped: no interrupt, of whatever cause, loads it again, and it keeps
// what it had queued until the owner starts it again (KS_RESUME,
// KS_STARTBUF) or sets it afresh (KS_SETBUF, KS_NUMBUFS). Changed only by
// stop_ring and restart_ring. Critical section held.
enum class RingState : kiv_u8 {
    running = 0,
    stopped = 1,
};

inline bool ring_stopped(const Kiv_Dev *dev)
{
    return dev->m_RingState == (kiv_u8)RingState::stopped;
}
inline void stop_ring(Kiv_Dev *dev) { dev->m_RingState = (kiv_u8)RingState::stopped; }
inline void restart_ring(Kiv_Dev *dev) { dev->m_RingState = (kiv_u8)RingState::running; }

// Who asks to hand the engine a buffer of the ring (see may_load).
enum class LoadBy : int {
    caller = 0,     // a ring start or resume: refused (-16) while the ring is held,
                    // waits its turn while another channel has the board's one count
    completion = 1, // the next load after an interrupt
    look_ahead = 2, // a caller's look before its section: the hold alone, the
                    // one answer that may be read outside the section
};

// What the gate answers: load now, wait for the board's turn, or refused
// while the ring is held.
enum class Gate : int { load, turn, held };

// The one gate of every path that hands the engine a buffer of the ring,
// asked inside the section in which it loads. A hold is taken only while
// the engine holds none of the ring's buffers, and a one-buffer transfer
// hands buffer 0 over as the holder: while the ring is held, the engine
// holds only that transfer. A caller's start waits for the hold to end; the
// completion (asking before it counts the buffer that ended) goes on only
// with what the engine holds, never starting the ring anew. Where channels
// share one count, only the channel that has it loads: a completion goes on
// with its own channel's transfer, and a channel whose start waits for its
// turn is loaded by the hand-over alone. A ring its owner stopped is loaded
// only by its owner's restart.
[[nodiscard]] inline Gate load_gate(Kiv_Dev *dev, LoadBy by)
{
    if (by == LoadBy::completion && ring_stopped(dev))
        return Gate::held;
    if (by != LoadBy::look_ahead && board_transfer_elsewhere(dev))
        return Gate::turn;
    // look_ahead ends here: true only while nothing holds the ring.
    if (kiv::load_relaxed(dev->m_RingHolds) == 0) [[likely]]
        return Gate::load;
    return by == LoadBy::completion && engine_may_hold(dev) ? Gate::load : Gate::held;
}

[[nodiscard]] inline bool may_load(Kiv_Dev *dev, LoadBy by)
{
    return load_gate(dev, by) == Gate::load;
}

// Has the interrupt path an abort to take? Taking it lets the ring go on
// at the load that follows; while the ring is held with nothing in the
// engine the gate refuses that load, so the abort waits for the first
// interrupt after the hold, which goes on as it would have without it. A
// stopped ring's abort is never taken: its owner's restart lifts it.
[[nodiscard]] inline bool abort_to_take(Kiv_Dev *dev)
{
    return dev->m_Abort && may_load(dev, LoadBy::completion);
}

// Is a transfer outstanding: counted buffers not yet done, or a free run
// (which counts nothing ahead). An interrupt handler that would end or
// abort a transfer asks this first; a time-out on an idle channel leaves
// the done count one past the to-do count, and that is not outstanding.
inline bool transfer_outstanding(const Kiv_Dev *dev)
{
    return dev->m_Freerun || kiv::ring_diff(dev->m_Done, dev->m_Todo) < 0;
}

// May the engine of any channel of the board still hold a buffer? What the
// board shares (its interrupt configuration, its FPGA) changes under none.
// Critical section held.
inline bool board_engine_may_hold(Kiv_Dev *dev)
{
    Kiv_Dev *c0 = kiv::chan0(dev);
    const int n = c0->m_chancnt < KIV_MAX_CHANNELS ? c0->m_chancnt : KIV_MAX_CHANNELS;
    for (int i = 0; i < n; ++i)
        if (c0->chan_p[i] && engine_may_hold(c0->chan_p[i]))
            return true;
    return engine_may_hold(dev);
}

// May the caller run the time-out handling? It counts the buffer in
// progress and aborts the transfer, so it is for those who may change the
// channel's DMA; the handling then acts past the abort's owner test.
inline bool may_run_timeout(const Kiv_Dev *dev) { return kiv::dma_caller_may_change(dev); }

// The counters were set afresh or the channel's DMA cleared: whatever slept
// on the ring before is no longer its own, nor are the counters a one-buffer
// transfer's any more. Critical section held.
inline void renew_ring(Kiv_Dev *dev)
{
    kiv::store_relaxed(dev->m_RingGen, dev->m_RingGen + 1);
    dev->m_SingleBuf = 0;
    // A start waiting for the board queued on the old counters.
    if (start_waits(dev))
        kiv::store_relaxed(dev->m_Turn, turn::kNone);
    restart_ring(dev);
}

// The counters are a one-buffer transfer's (see m_SingleBuf): its end is no
// buffer of a ring, and buffer 0 is its memory. Critical section held.
inline bool single_transfer_counts(const Kiv_Dev *dev) { return dev->m_SingleBuf != 0; }

// A caller that slept still has the ring it left: the same generation, and
// the same DMA owner.
inline bool ring_unchanged(const Kiv_Dev *dev, kiv_u32 gen, kiv_pid_t owner)
{
    return kiv::load_relaxed(dev->m_RingGen) == gen && kiv::load_relaxed(dev->dma_pid) == owner;
}

} // namespace kiv::dma

extern "C" {

// ---- engine programming and register actions ----
// Verified writes of the next-page registers: 0 when taken, -1 after 300
// writes that were not. Callers go on either way.
int kiv_set_sg_cnt(Kiv_Dev *dev, kiv_u32 command);
// The same, with the status the last read-back showed in *back.
int kiv_set_sg_cnt_read(Kiv_Dev *dev, kiv_u32 command, kiv_u32 *back);
int kiv_set_sg_addr(Kiv_Dev *dev, kiv_u32 busaddr);
// Address and command together under the abort lock; 1 when an abort was
// pending and nothing was written.
int kiv_setup_sg(Kiv_Dev *dev, kiv_u32 sg_addr, kiv_u32 sg_size, kiv_u32 writeflag,
                 kiv_u32 enable_rdy, kiv_u32 enable_main_done, kiv_u32 burst_enable);
// One scatter-gather page per call; 1 when the call finished loading a
// buffer. Board critical section held.
int kiv_SetupRdy(Kiv_Dev *dev);
// The same decisions, but the page's address and its command are written
// together under the abort lock, and no read-back bit but a pending main
// done is written back. Nothing in the core calls it.
int kiv_SetupRdy_new(Kiv_Dev *dev);
// Hands work to the engine (flush, direction, command words, loader, start
// action, start hook); 1 when an abort was pending. Critical section held.
int kiv_SetupDma(Kiv_Dev *dev);
void kiv_do_read_start(Kiv_Dev *dev);
void kiv_do_read_end(Kiv_Dev *dev);
void kiv_do_write_start(Kiv_Dev *dev);
void kiv_do_write_end(Kiv_Dev *dev);
// Arm the start / end action; process context, enter the section themselves.
void kivdrv_set_startdma(Kiv_Dev *dev, kiv_u32 desc, kiv_u32 value);
void kivdrv_set_enddma(Kiv_Dev *dev, kiv_u32 desc, kiv_u32 value);
// Bytes in the input FIFO.
int kiv_fifocount(Kiv_Dev *dev);

// ---- the board's one count, in turn ----
// The holder went idle, or a start joined the line: the next channel in the
// line after dev gets the board, in this section. Critical section held.
void kiv_pass_turn(Kiv_Dev *dev);
// A waiting ring start of dev is cancelled (a stop, abort, clear, resize or
// a ring set afresh). Critical section held.
void kiv_drop_turn(Kiv_Dev *dev);

// ---- ring counters ----
void kiv_SetVars(Kiv_Dev *dev, bufcnt_t value); // critical section held
int kiv_start_buffers(Kiv_Dev *dev, kiv_u32 numtostart); // 0 = free run
void StartNext(Kiv_Dev *dev);                             // critical section held
void kiv_set_current_buffer(Kiv_Dev *dev, kiv_u32 bufnum);
// The same for a caller: -22 while the engine holds a buffer of the channel.
int kiv_set_current_buffer_idle(Kiv_Dev *dev, kiv_u32 bufnum);

// ---- abort, engine reset, channel information ----
void kiv_abortdma(Kiv_Dev *dev);
// The same, saying whether it took effect (1) or was refused (0).
int kiv_abortdma_as(Kiv_Dev *dev, kiv::dma::AbortBy by);
// The time-out handling for a caller (KS_DOTIMEOUT): 0, or -22 when the
// caller may not run it (nothing is changed then).
int kiv_timeout_as_caller(Kiv_Dev *dev);
int kiv_InitializeBoard(Kiv_Dev *dev);
// Fills at most capacity bytes of a kiv_dma_info at out; the number of
// channels with any of the three bits.
int kiv_dma_chan_info(Kiv_Dev *dev, void *out, kiv_u32 capacity);
int kiv_get_active_channels(Kiv_Dev *dev);

// ---- byte count of a running transfer ----
kiv_u32 TransferCount(Kiv_Dev *dev);
// TransferCount for process context: inside the board critical section, so
// no list is released while it is walked.
kiv_u32 kiv_transfer_count_locked(Kiv_Dev *dev);
kiv_u32 TransferBufCount(Kiv_Dev *dev, int *bufidx);
int TransferCountCommon(Kiv_Dev *dev, int buf, kiv_u32 *count, int freeze, int only_active);
int TransferCountCommon_QZ(Kiv_Dev *dev, kiv_u32 *count);
int kiv_find_buffer(Kiv_Dev *dev, int startbuf, kiv_u32 sgaddr, kiv_u32 status,
                    int only_active);
int kiv_scan_sg_for_addr(Kiv_Dev *dev, int buf, kiv_u32 addr, int at_end, int *found_at_end);
int kiv_scan_sg_for_all_addr(Kiv_Dev *dev, int buf, kiv_u32 addr);
int TransferCountDebug(Kiv_Dev *dev, int startbuf, kiv_u32 *out1, kiv_u32 *out2);

} // extern "C"

#endif // KIV_DMA_H
