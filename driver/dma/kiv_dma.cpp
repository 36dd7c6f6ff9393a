// driver/dma: buffer mapping, engine programming, ring counters, completion,
// byte count, abort and scatter-gather lists, with the waits, wake-ups,
// events and time-outs around them. Family work it triggers goes through
// the record's family table.
//
// The channel's scatter-gather engine: verified next-page writes, the page
// loader, the buffer start with its register actions, the ring counters,
// abort, engine reset and the board's channel information.
//
// The ring counters are absolute counts; everything here decides what to
// do next by comparing them, and changes them only inside the board
// critical section (the interrupt path holds it too).
#include "kiv_dma.h"
#include "base/kiv_internal.h"
#include "regs/kiv_set.h"

using namespace kiv::dma;

namespace {

// A next-page register that has not taken its value after this many writes
// never will; the 300th read-back is not compared.
constexpr kiv_u32 kMaxVerifiedWrites = 300;
constexpr kiv_u32 kQuietWrites = 10;

// Bounds the busy-wait even when the clock stands still.
constexpr kiv_u32 kMaxClockReads = 1u << 20;

// Trace codes.
constexpr kiv_u32 kTrSetupRdyIn = 0x1046;
constexpr kiv_u32 kTrSetupRdyOut = 0x1047;
constexpr kiv_u32 kTrPage = 0x104a;
constexpr kiv_u32 kTrLoaded = 0x100c;
constexpr kiv_u32 kTrBufBegin = 0xabcd0000;
constexpr kiv_u32 kTrSetupSg = 0xabcdef00;
constexpr kiv_u32 kTrSetupDmaIn = 0x1044;
constexpr kiv_u32 kTrSetupDmaOut = 0x1045;
constexpr kiv_u32 kTrFlush = 0x1021;
constexpr kiv_u32 kTrStarted = 0x1007;
constexpr kiv_u32 kTrStep = 0xaaaa0000;
constexpr kiv_u32 kTrBrelCmd = 0xc0ff0002;
constexpr kiv_u32 kTrStartNext = 0x1006;
constexpr kiv_u32 kTrSetBuf = 0x1026;

// Start and end action kinds.
constexpr kiv_u32 kActionOnce = 1;

// Flush kinds.
constexpr kiv_u32 kFlushOnce = 1;
constexpr kiv_u32 kFlushEveryStart = 2;

// DMACFG16 command words of board ids 0 and 1.
namespace cmd16 {
constexpr kiv_u32 kGo = 0x8000;
constexpr kiv_u32 kOddStartZent = 0x0300;
constexpr kiv_u32 kZentKeep = 0x20F0;     // bits 4-7 and 13 survive
constexpr kiv_u32 kZentFunction = 0x0070; // replaced by the function bits
constexpr kiv_u32 kZentOddFlag = 0x0008;
constexpr kiv_u32 kBrelEven = 0x8001;
constexpr kiv_u32 kBrelOdd = 0x8201;
constexpr kiv_u32 kBrelWrite = 0x4000;
constexpr kiv_u32 kBrelHoldBack = 0x9FFE; // bits 0, 13, 14 wait for the start
constexpr kiv_u32 kAttnEnable = 0x2000;
constexpr kiv_u32 kLow16 = 0xFFFF;
} // namespace cmd16

constexpr kiv_u32 kOddStart = 0x2; // bit 1 of a buffer's first bus address

// Ring size that can be indexed: never beyond the table.
kiv_u32 ring_size(const Kiv_Dev *dev)
{
    if (!dev->m_Rbufs || dev->m_MaxRbufs <= 0)
        return 0;
    return dev->m_Numbufs < (kiv_u32)dev->m_MaxRbufs ? dev->m_Numbufs : (kiv_u32)dev->m_MaxRbufs;
}

// The buffer in ring slot s, or null when there is no such buffer.
rbuf *slot_buffer(Kiv_Dev *dev, kiv_u32 s)
{
    return s < ring_size(dev) ? &dev->m_Rbufs[s] : nullptr;
}

bool has_list(const rbuf *p) { return p && p->m_SglistSize != 0 && p->SgChunksList; }

bool loads_remain(const Kiv_Dev *dev)
{
    return kiv::ring_diff(dev->m_Loaded, dev->m_Todo) < 0 || dev->m_Freerun;
}
bool buffers_outstanding(const Kiv_Dev *dev) { return kiv::dma::transfer_outstanding(dev); }

// The messages of a verified write, kept out of its loop.
[[gnu::cold, gnu::noinline]] void log_verify_retry(Kiv_Dev *dev, const char *name, kiv_u32 n)
{
    KIV_LOG(dev, 4, KIV_DBG_ALL, "Setting %s count %d\n", name, (int)n);
}

[[gnu::cold, gnu::noinline]] void log_verify_failed(Kiv_Dev *dev, const char *name)
{
    KIV_LOG(dev, 2, KIV_DBG_DMA, "Setting %s failed\n", name);
}

template <kiv_u32 Desc>
[[nodiscard]] int verified_write(Kiv_Dev *dev, kiv_u32 value, kiv_u32 mask, const char *name,
                                 kiv_u32 *last = nullptr, kiv_u32 cause = 0, kiv_u32 once = 0)
{
    for (kiv_u32 n = 1; n <= kMaxVerifiedWrites; ++n) {
        const kiv_u32 back = kiv::reg::set_and_get<Desc>(dev, value);
        if (last)
            *last = back;
        if (n == kMaxVerifiedWrites)
            break;
        if (n > kQuietWrites) [[unlikely]]
            log_verify_retry(dev, name, n);
        if ((back & mask) == (value & mask))
            return 0;
        // Taken, but the board raised a cause since: the write is repeated
        // without its one-shot bits, which would act a second time.
        if (((back ^ value) & mask & ~cause) == 0)
            value &= ~once;
    }
    log_verify_failed(dev, name);
    return -1;
}

kiv_u64 hres_now_ns(Kiv_Dev *dev)
{
    kiv_timespec_t ts;
    kiv_get_hres_time(dev, &ts);
    return (kiv_u64)ts.tv_sec * 1000000000ull + ts.tv_nsec;
}

// Busy-waits n ns inside the critical section; the hooks' delays are 16-bit.
void nsec_delay(Kiv_Dev *dev, kiv_u32 n)
{
    if (n == 0)
        return;
    if (n > kMaxDelayNs)
        n = kMaxDelayNs;
    const kiv_u64 start = hres_now_ns(dev);
    const kiv_u64 target = start + n;
    for (kiv_u32 i = 0; i < kMaxClockReads; ++i) {
        const kiv_u64 now = hres_now_ns(dev);
        // A clock that stepped back ends the wait rather than stretching it.
        if (now >= target || now < start)
            return;
    }
}

// Bits 0-7 of the register from the hook value's four byte masks: set,
// clear, pulse high, pulse low. Bits 8-31 go back as read.
void do_start_end_reg(Kiv_Dev *dev, kiv_u32 reg, kiv_u32 val, kiv_u32 a, kiv_u32 b, kiv_u32 c)
{
    const kiv_u32 set = val & 0xFF;
    const kiv_u32 clear = (val >> 8) & 0xFF;
    const kiv_u32 setclear = (val >> 16) & 0xFF;
    const kiv_u32 clearset = (val >> 24) & 0xFF;
    nsec_delay(dev, a);
    const kiv_u32 v = kiv_get(dev, reg);
    if (setclear || clearset) {
        kiv_set(dev, reg, (v | setclear) & ~clearset);
        nsec_delay(dev, b);
    }
    kiv_set(dev, reg, (v | set | clearset) & ~(clear | setclear));
    nsec_delay(dev, c);
}

// Flush of the input FIFO before a start from idle.
void flush_for_dma(Kiv_Dev *dev)
{
    KIV_LOG(dev, 3, KIV_DBG_BUFFERS, "==> flush_for_dma\n");
    KivTrace(dev, kTrFlush);
    KivTrace(dev, dev->m_Done);
    kiv_set_rfifo(dev, 0);
    const kiv_u32 v = kiv_get(dev, KIV_INTFC_CTRL);
    kiv_set(dev, KIV_INTFC_CTRL, v | kIntfcFifoFlush);
    kiv_set(dev, KIV_INTFC_CTRL, v & ~kIntfcFifoFlush);
    // Abort what the engine holds; the loader's next command lifts it.
    const kiv_u32 cur = kiv_get(dev, KIV_SG_NXT_CNT);
    (void)kiv_set_sg_cnt(dev, (cur & sg::kKeepMask) | sg::kAbort);
    if (kiv::load_relaxed(dev->m_FirstFlush) == kFlushOnce)
        kiv::store_relaxed(dev->m_DoFlush, 0u);
    KIV_LOG(dev, 3, KIV_DBG_BUFFERS, "<== flush_for_dma\n");
}

void zent_command(Kiv_Dev *dev, const rbuf *p)
{
    const bool odd = (p->m_FirstAddr & kOddStart) != 0;
    kiv_u32 c = kiv_get(dev, kiv::reg::DMACFG16) & cmd16::kZentKeep;
    if (odd)
        c |= cmd16::kOddStartZent;
    kiv_u32 cmd = c | cmd16::kGo;
    if (p->m_WriteFlag && dev->m_Do_Write_Command)
        cmd = (c & ~cmd16::kZentFunction) | dev->m_Write_Command | cmd16::kGo;
    else if (!p->m_WriteFlag && dev->m_Do_Read_Command)
        cmd = (c & ~cmd16::kZentFunction) | dev->m_Read_Command | cmd16::kGo;
    cmd &= cmd16::kLow16;
    const kiv_u32 d = kiv_get(dev, kiv::reg::DMACFG16);
    if (!odd) {
        kiv_set(dev, kiv::reg::DMACFG16, cmd);
    } else if (d & cmd16::kZentOddFlag) {
        kiv_set(dev, kiv::reg::DMACFG16, cmd);
        kiv_set(dev, kiv::reg::DMACFG16, d & 0xFFF7);
    } else {
        kiv_set(dev, kiv::reg::DMACFG16, (d | cmd16::kZentOddFlag) & cmd16::kLow16);
        kiv_set(dev, kiv::reg::DMACFG16, cmd);
    }
}

// Returns the full command word; what is written now holds back the bits
// that start the transfer.
kiv_u32 brel_command(Kiv_Dev *dev, const rbuf *p)
{
    kiv_set(dev, BREL_XFER_COUNT, p->m_XferSize);
    kiv_u32 c = (p->m_FirstAddr & kOddStart) ? cmd16::kBrelOdd : cmd16::kBrelEven;
    // An attention enable the mask keeps stays on through both writes (the
    // ring start's mask write keeps it on after them): an edge of it would
    // re-arm, and so clear, an attention latched meanwhile.
    const kiv_u32 attn =
        ((kiv_u32)kiv::load_relaxed(kiv::chan0(dev)->m_DmaIntMask) << 8) & cmd16::kAttnEnable;
    c |= attn;
    if (p->m_WriteFlag) {
        c |= (dev->m_Write_Command & cmd16::kLow16) | cmd16::kBrelWrite;
        // The count is the only end of an output transfer: armed here, it
        // stays armed through the ring start's mask write until it fires or
        // the transfer ends otherwise (kiv_abortdma_as takes it out again).
        kiv::reg::hold_in_mask(dev, (kiv_u8)(cmd16::kBrelWrite >> 8));
    } else
        c |= dev->m_Read_Command & cmd16::kLow16;
    kiv_set(dev, kiv::reg::DMACFG16, (c & cmd16::kBrelHoldBack) | attn);
    return c;
}

void start_action(Kiv_Dev *dev)
{
    const kiv_u32 kind = kiv::load_relaxed(dev->m_StartAction);
    if (kind != 1 && kind != 2 && kind != 4)
        return;
    if (!kiv::load_relaxed(dev->m_DoStartDma) || dev->m_Started != dev->m_Done)
        return;
    kiv_set(dev, dev->m_StartDmaDesc, dev->m_StartDmaVal);
    if (dev->m_DoneOnFval)
        fyndrv_arm_fval_done(dev);
    dev->m_Started++;
    KivTrace(dev, kTrStarted);
    KivTrace(dev, dev->m_Started);
    if (kind == kActionOnce)
        kiv::store_relaxed(dev->m_DoStartDma, 0u);
}

// The m_Todo a start of n buffers sets: how far a copy-mode start must
// prepare before it enters the critical section (so read while the
// interrupt path may advance m_Done).
// A start waiting for the board's turn queues on from where it will begin.
bufcnt_t todo_after_start(const Kiv_Dev *dev, kiv_u32 n)
{
    const kiv_u8 waits = kiv::load_relaxed(dev->m_Turn);
    if (waits == turn::kStart)
        return kiv::load_relaxed(dev->m_TurnTodo) + n;
    if (waits == turn::kStartFree)
        return kiv::load_relaxed(dev->m_Done) + n;
    // A time-out on an idle channel leaves done one past the queue end:
    // a start counts on from done then.
    const bufcnt_t todo = kiv::load_relaxed(dev->m_Todo);
    const bufcnt_t done = kiv::load_relaxed(dev->m_Done);
    if (kiv::load_relaxed(dev->m_Freerun) || kiv::ring_diff(done, todo) > 0)
        return done + n;
    return todo + n;
}

} // namespace

// ---- verified writes -----------------------------------------------------------

// Bit 27 is the engine's own cause, never written 1: a read-back showing it
// does not mean the command was refused, and a repeated load would hand the
// engine the same page twice.
extern "C" int kiv_set_sg_cnt(Kiv_Dev *dev, kiv_u32 command)
{
    return verified_write<KIV_SG_NXT_CNT>(dev, command, sg::kVerifyMask, "KIV_SG_NXT_CNT",
                                          nullptr, sg::kIntCause, sg::kDmaRdy);
}

extern "C" int kiv_set_sg_cnt_read(Kiv_Dev *dev, kiv_u32 command, kiv_u32 *back)
{
    return verified_write<KIV_SG_NXT_CNT>(dev, command, sg::kVerifyMask, "KIV_SG_NXT_CNT", back,
                                          sg::kIntCause, sg::kDmaRdy);
}

extern "C" int kiv_set_sg_addr(Kiv_Dev *dev, kiv_u32 busaddr)
{
    return verified_write<KIV_SG_NXT_ADDR>(dev, busaddr, 0xFFFFFFFFu, "KIV_SG_NXT_ADDR");
}

extern "C" int kiv_setup_sg(Kiv_Dev *dev, kiv_u32 sg_addr, kiv_u32 sg_size, kiv_u32 writeflag,
                            kiv_u32 enable_rdy, kiv_u32 enable_main_done, kiv_u32 burst_enable)
{
    kiv_u32 command = (sg_size & ~sg::kWrite) | sg::kDmaRdy;
    if (writeflag)
        command |= sg::kWrite;
    if (enable_rdy)
        command |= sg::kEnRdy;
    if (enable_main_done)
        command |= sg::kMainDoneEn;
    if (burst_enable)
        command |= sg::kBurstEn;

    kiv_lock_abort(dev);
    if (dev->m_Abort) {
        KIV_LOG(dev, 3, KIV_DBG_DMA, "found abort in kiv_setup_sg\n");
        kiv_unlock_abort(dev);
        return 1;
    }
    KivTrace(dev, kTrSetupSg);
    (void)kiv_set_sg_addr(dev, sg_addr);
    KivTrace(dev, sg_addr);
    (void)kiv_set_sg_cnt(dev, command);
    KivTrace(dev, command);
    kiv_unlock_abort(dev);
    return 0;
}

// ---- the loader -------------------------------------------------------------------

namespace {

// What one loader call decided, before anything is written.
struct Load {
    rbuf *p = nullptr;      // the buffer of slot m_Nxtbuf (or the one being loaded)
    bool page = false;      // a page goes to the engine
    KivPCISg at = {};       // that page
    kiv_u32 pending = 0;    // a main done left for the completion
    kiv_u32 command = 0;    // the command word, read-back bits and all
    bool en_rdy = false;    // the interrupt requests in it
    bool mn_done = false;
    int ret = 0;            // 1: the call finished loading a buffer
};

enum class LoaderForm { classic, together };

// p is the buffer a load would begin while another is loaded and not done.
// The one in flight is asked, not a hold: a count the program armed leaves
// the output's setup nothing to hold. The board is asked first, so that
// other boards' interrupts pay one load here.
bool waits_for_idle(const Kiv_Dev *dev, const rbuf *p)
{
    return kiv::board_has(dev->devid, kiv::board::kOutputNoSgEnd) &&
           (p->m_WriteFlag || kiv::dma::output_in_progress(dev));
}

// The loader's decisions and bookkeeping for one call, given the status cur
// read at entry: false when the call writes nothing at all.
[[nodiscard]] bool plan_load(Kiv_Dev *dev, kiv_u32 cur, LoaderForm form, Load &l)
{
    KIV_LOG(dev, 4, KIV_DBG_DMA, "SetupRdy: Entry command = %x KIV_DMA_RDY %s\n", cur,
            (cur & sg::kDmaRdy) ? "TRUE" : "FALSE");
    if (cur & sg::kAbort)
        KIV_LOG(dev, 3, KIV_DBG_DMA, "SetupRdy: sees abort\n");

    if (dev->m_Abort) {
        KIV_LOG(dev, 3, KIV_DBG_DMA, "SETRDY called with abort\n");
        return false;
    }
    if (!dev->m_Freerun && kiv::ring_diff(dev->m_Done, dev->m_Todo) >= 0) {
        KIV_LOG(dev, 4, KIV_DBG_DMA, "SetupRdy: Return because Done >= Todo \n");
        kiv::store_relaxed(dev->m_DmaActive, 0u);
        dev->m_CurSg = nullptr;
        return false;
    }
    if (!dev->m_Freerun && kiv::ring_diff(dev->m_Loaded, dev->m_Todo) >= 0) {
        KIV_LOG(dev, 4, KIV_DBG_DMA, "SetupRdy: Return because Loaded >= Todo \n");
        return false;
    }

    rbuf *p = slot_buffer(dev, dev->m_Nxtbuf);
    // The engine never gets a slot whose list is not in place.
    if (!dev->m_CurSg && !has_list(p)) {
        KIV_LOG(dev, 2, KIV_DBG_DMA, "SetupRdy: buffer %d has no list\n", (int)dev->m_Nxtbuf);
        return false;
    }
    l.p = p ? p : dev->m_CurSg;
    l.command = cur & ~(sg::kAbort | sg::kIntCause);
    // A main done the loader read is the completion's to acknowledge while
    // a loaded buffer can still complete: writing it back as read keeps it
    // pending, so a buffer that ended while this process-context load held
    // the section is not lost. With nothing loaded it can only be left over
    // from an aborted transfer, and is cleared.
    const bool in_flight = dev->m_Loaded != dev->m_Done;
    l.pending = in_flight ? (cur & sg::kMainDoneStat) : 0;
    // Where an output transfer ends only by the board's count, a buffer next
    // to an output buffer begins from idle, after the one before it is
    // done: its own setup then writes its transfer count and arms the count
    // (a buffer loaded behind an output would run with neither).
    if ((cur & sg::kDmaRdy) && !dev->m_CurSg && in_flight && waits_for_idle(dev, l.p))
        return false;

    if (cur & sg::kDmaRdy) {
        if (!dev->m_CurSg) {
            dev->m_CurSg = l.p;
            l.p->m_Idx = 0;
            kiv::store_relaxed(dev->m_DmaActive, 1u);
            KivTraceLocked(dev, kTrBufBegin);
        } else {
            KivTraceLocked(dev, kTrBufBegin | dev->m_CurSg->m_Idx);
        }
        rbuf *b = dev->m_CurSg;
        l.command = (cur & sg::kKeepMask) | l.pending;
        bool whole = true;
        if (b->m_Idx < b->m_nChunks && b->SgChunksList) {
            l.at = b->SgChunksList[b->m_Idx];
            l.page = true;
            if (form == LoaderForm::classic)
                KIV_LOG(dev, 4, KIV_DBG_DMA, "Setting NXT_ADDR to %08x size 0x%x\n", l.at.busaddr,
                        l.at.count & sg::kCountMask);
            else
                KIV_LOG(dev, 4, KIV_DBG_DMA, "Setting NXT_ADDR to %08x size %d\n", l.at.busaddr,
                        (int)(l.at.count & sg::kCountMask));
            KivTraceLocked(dev, kTrPage, l.at.busaddr, l.at.count);
            l.command = (cur & sg::kBurstEn) | (l.p->m_WriteFlag ? sg::kWrite : 0) |
                        (l.at.count & sg::kCountMask) | sg::kDmaRdy | l.pending;
            b->m_Idx++;
            whole = b->m_Idx >= b->m_nChunks;
        }
        if (whole) {
            dev->m_Loaded++;
            l.p->m_Active = 1;
            kiv::store_relaxed(dev->m_DmaActive, 1u);
            KivTraceLocked(dev, kTrLoaded, dev->m_Loaded, kiv::trace::Stamp{nullptr, 1});
            dev->m_Nxtbuf = next_slot(dev, dev->m_Nxtbuf);
            b->m_Idx = 0;
            dev->m_CurSg = nullptr;
            l.ret = 1;
        }
    }

    // At most one whole buffer loaded beyond the completed ones.
    l.en_rdy = loads_remain(dev) && kiv::ring_diff(dev->m_Loaded, dev->m_Done + 1) <= 0;
    KIV_LOG(dev, 4, KIV_DBG_DMA, "SetupRdy %s KIV_EN_RDY\n", l.en_rdy ? "enable" : "disable");
    l.mn_done = buffers_outstanding(dev);
    l.command |= (l.en_rdy ? sg::kEnRdy : 0) | (l.mn_done ? sg::kMainDoneEn : 0);
    l.command = dev->m_UseBurstEn ? (l.command | sg::kBurstEn) : (l.command & ~sg::kBurstEn);
    return true;
}

// The command of a call that took no page, written under the abort lock:
// what the registers hold (count, burst, direction) stays, only the
// interrupt requests change, and no load is asked for.
void request_interrupts(Kiv_Dev *dev, kiv_u32 cur, const Load &l)
{
    const kiv_u32 command = (cur & (sg::kCountMask | sg::kWrite)) | (l.en_rdy ? sg::kEnRdy : 0) |
                            (l.mn_done ? sg::kMainDoneEn : 0) |
                            (dev->m_UseBurstEn ? sg::kBurstEn : 0) | l.pending;
    kiv_lock_abort(dev);
    if (!dev->m_Abort)
        (void)kiv_set_sg_cnt(dev, command);
    kiv_unlock_abort(dev);
}

} // namespace

extern "C" int kiv_SetupRdy(Kiv_Dev *dev)
{
    KivTraceLocked(dev, kTrSetupRdyIn, dev->m_DmaChannel);
    const kiv_u32 cur = kiv::reg::get<KIV_SG_NXT_CNT>(dev);
    Load l;
    if (!plan_load(dev, cur, LoaderForm::classic, l))
        return 0;
    if (l.page)
        (void)kiv_set_sg_addr(dev, l.at.busaddr);
    if (!kiv::load_relaxed(dev->m_Pdma_Mode)) {
        KIV_LOG(dev, 4, KIV_DBG_DMA, "SetupRdy: writing command %x\n", l.command);
        (void)kiv_set_sg_cnt(dev, l.command);
        KivTraceLocked(dev, kiv::trace::Stamp{&l.p->m_start_timeval, 1}, kTrSetupRdyOut);
        return l.ret;
    }
    KivTraceLocked(dev, kTrSetupRdyOut);
    return l.ret;
}

extern "C" int kiv_SetupRdy_new(Kiv_Dev *dev)
{
    KivTraceLocked(dev, kTrSetupRdyIn);
    const kiv_u32 cur = kiv::reg::get<KIV_SG_NXT_CNT>(dev);
    Load l;
    if (!plan_load(dev, cur, LoaderForm::together, l))
        return 0;
    if (!kiv::load_relaxed(dev->m_Pdma_Mode)) {
        if (l.page) {
            // A main done kept pending rides in the size's status bits.
            (void)kiv_setup_sg(dev, l.at.busaddr, (l.at.count & sg::kCountMask) | l.pending,
                               l.p->m_WriteFlag, l.en_rdy, l.mn_done, dev->m_UseBurstEn);
        } else {
            request_interrupts(dev, cur, l);
        }
        KivTraceLocked(dev, kiv::trace::Stamp{&l.p->m_start_timeval, 1});
    } else if (l.page) {
        // The address still goes out; the command does not.
        kiv_lock_abort(dev);
        if (!dev->m_Abort)
            (void)kiv_set_sg_addr(dev, l.at.busaddr);
        kiv_unlock_abort(dev);
    }
    KivTraceLocked(dev, kTrSetupRdyOut);
    return l.ret;
}

// ---- buffer start -------------------------------------------------------------------

extern "C" int kiv_SetupDma(Kiv_Dev *dev)
{
    KivTraceLocked(dev, kTrSetupDmaIn);
    kiv_u32 rfifo = kiv_get_rfifo(dev);
    if (dev->m_Abort) {
        KIV_LOG(dev, 2, KIV_DBG_BUFFERS, "SetupDma: called with abort\n");
        return 1;
    }
    rbuf *p = slot_buffer(dev, dev->m_Nxtbuf);
    if (!dev->m_CurSg && !has_list(p)) {
        KIV_LOG(dev, 2, KIV_DBG_BUFFERS, "SetupDma: buffer %d has no list\n", (int)dev->m_Nxtbuf);
        return 0;
    }
    if (!p)
        p = dev->m_CurSg;

    kiv_u32 c = 0;
    // Idle by the counters only: between the pages of a buffer's first
    // hand-over this holds again, and the steps repeat (without a flush).
    const bool from_idle = dev->m_Done == dev->m_Loaded && buffers_outstanding(dev);
    if (from_idle) {
        const kiv_u32 first = kiv::load_relaxed(dev->m_FirstFlush);
        if ((first == kFlushOnce || first == kFlushEveryStart) && kiv::load_relaxed(dev->m_DoFlush))
            flush_for_dma(dev);
        if (kiv::board_family(dev->devid) == kiv::family::kZent) {
            zent_command(dev, p);
        } else if (kiv::board_family(dev->devid) == kiv::family::kBrel) {
            c = brel_command(dev, p);
        } else {
            if (dev->m_AutoDir)
                rfifo = p->m_WriteFlag ? 0 : 1;
            KIV_LOG(dev, 4, KIV_DBG_BUFFERS, "Autodir %d writeflag %d setting rfifo to %d\n",
                    (int)dev->m_AutoDir, (int)p->m_WriteFlag, (int)rfifo);
            kiv_set_rfifo(dev, (int)rfifo);
        }
    }

    (void)kiv_SetupRdy(dev);
    KivTraceLocked(dev, kTrStep | 0, kTrStep | 1);

    if (dev->m_Continuous)
        fyndrv_step_continuous(dev);
    else
        start_action(dev);

    KivTraceLocked(dev, kTrStep | 2, kTrStep | 3);
    if (p->m_WriteFlag && dev->m_DoWriteStart)
        kiv_do_write_start(dev);
    else if (dev->m_DoReadStart)
        kiv_do_read_start(dev);

    // brel gets its command word only when it was built.
    if (kiv::board_family(dev->devid) == kiv::family::kBrel && from_idle) {
        KivTraceLocked(dev, kTrStep | 4);
        kiv_set(dev, kiv::reg::DMACFG16, c);
        KivTraceLocked(dev, kTrBrelCmd, c, kTrSetupDmaOut, kTrStep | 5);
    } else {
        KivTraceLocked(dev, kTrStep | 4, kTrSetupDmaOut, kTrStep | 5);
    }
    return 0;
}

// ---- register hooks and start/end actions ------------------------------------------------

// A start hook acts and then waits; an end hook waits and then acts.
extern "C" void kiv_do_read_start(Kiv_Dev *dev)
{
    do_start_end_reg(dev, dev->m_ReadStartDesc, dev->m_ReadStartValue, 0, dev->m_ReadStartDelay1,
                     dev->m_ReadStartDelay2);
}

extern "C" void kiv_do_write_start(Kiv_Dev *dev)
{
    do_start_end_reg(dev, dev->m_WriteStartDesc, dev->m_WriteStartValue, 0,
                     dev->m_WriteStartDelay1, dev->m_WriteStartDelay2);
}

extern "C" void kiv_do_read_end(Kiv_Dev *dev)
{
    do_start_end_reg(dev, dev->m_ReadEndDesc, dev->m_ReadEndValue, dev->m_ReadEndDelay2,
                     dev->m_ReadEndDelay1, 0);
}

extern "C" void kiv_do_write_end(Kiv_Dev *dev)
{
    do_start_end_reg(dev, dev->m_WriteEndDesc, dev->m_WriteEndValue, dev->m_WriteEndDelay2,
                     dev->m_WriteEndDelay1, 0);
}

extern "C" void kivdrv_set_startdma(Kiv_Dev *dev, kiv_u32 desc, kiv_u32 value)
{
    KIV_LOG(dev, 4, KIV_DBG_IOCTL, "Set STARTDMA desc = %x Val = %x\n", desc, value);
    kiv_start_critical_src(dev, kiv::tag::kStartDma);
    dev->m_StartDmaDesc = desc;
    dev->m_StartDmaVal = value;
    kiv::store_relaxed(dev->m_DoStartDma, 1u);
    // The next buffer started gets the action.
    dev->m_Started = dev->m_Done;
    kiv_end_critical_src(dev, kiv::tag::kStartDma);
}

extern "C" void kivdrv_set_enddma(Kiv_Dev *dev, kiv_u32 desc, kiv_u32 value)
{
    kiv_start_critical_src(dev, kiv::tag::kEndDma);
    dev->m_EndDmaDesc = desc;
    dev->m_EndDmaVal = value;
    kiv::store_relaxed(dev->m_DoEndDma, 1u);
    kiv_end_critical_src(dev, kiv::tag::kEndDma);
}

extern "C" int kiv_fifocount(Kiv_Dev *dev)
{
    const kiv_u32 cfg = kiv_get(dev, kiv::reg::DMACFG);
    if (!(cfg & kFifoFillValid))
        return 0;
    return (int)((((cfg >> kFifoFillShift) & kFifoFillMask) + 1) * 4);
}

// ---- ring counters ----------------------------------------------------------------------

extern "C" void kiv_SetVars(Kiv_Dev *dev, bufcnt_t idx)
{
    bufcnt_t value = 0;
    if (dev->m_Numbufs != 0) {
        dev->m_Nxtbuf = slot_of(dev, idx);
        value = idx;
    }
    // Stored whole: the accessors and copy mode read them outside the section.
    kiv::store_relaxed(dev->m_Todo, value);
    kiv::store_relaxed(dev->m_Started, value);
    kiv::store_relaxed(dev->m_Wait, value);
    kiv::store_relaxed(dev->m_Done, value);
    kiv::store_relaxed(dev->m_Loaded, value);
    kiv::store_relaxed(dev->m_Prepared, value);
    kiv::store_relaxed(dev->m_Curbuf, dev->m_Nxtbuf);
    kiv::store_relaxed(dev->m_Freerun, 0u);
    renew_ring(dev);
}

extern "C" void StartNext(Kiv_Dev *dev)
{
    KivTraceLocked(dev, kTrStartNext, dev->m_Todo);
    dev->m_Abort = 0;
    restart_ring(dev);
    // Every caller copied the output data in before it entered the section.
    if (kiv::load_relaxed(dev->m_use_buffer_copy) && !dev->m_Freerun)
        dev->m_Prepared = dev->m_Todo;
    KIV_LOG(dev, 4, KIV_DBG_DMA, "StartNext: loaded %d todo %d started %d done %d\n",
            (int)dev->m_Loaded, (int)dev->m_Todo, (int)dev->m_Started, (int)dev->m_Done);
    if (!dev->m_Continuous && kiv::ring_diff(dev->m_Loaded, dev->m_Todo) >= 0 && !dev->m_Freerun)
        return;
    KIV_LOG(dev, 4, KIV_DBG_DMA, "Startnext: calls SetupDma %d\n", (int)dev->m_Nxtbuf);
    (void)kiv_SetupDma(dev);
    kiv_enable_dma_interrupt(dev);
}

// ---- the board's one count, in turn ---------------------------------------------------

namespace {

// A waiting ring start takes the board: its queue end, or its free run,
// and the start it was refused.
void start_waiting(Kiv_Dev *ch)
{
    if (ch->m_Turn == turn::kStartFree) {
        kiv::store_relaxed(ch->m_Todo, (bufcnt_t)0);
        kiv::store_relaxed(ch->m_Freerun, 1u);
    } else {
        kiv::store_relaxed(ch->m_Todo, ch->m_TurnTodo);
        kiv::store_relaxed(ch->m_Freerun, 0u);
    }
    kiv::store_relaxed(ch->m_Turn, turn::kNone);
    StartNext(ch);
}

} // namespace

extern "C" bool kiv_board_turn_elsewhere(Kiv_Dev *dev)
{
    if (engine_may_hold(dev) || dev->m_Turn == turn::kGranted)
        return false;
    Kiv_Dev *c0 = kiv::chan0(dev);
    const int n = c0->m_chancnt < KIV_MAX_CHANNELS ? c0->m_chancnt : KIV_MAX_CHANNELS;
    for (int i = 0; i < n; ++i) {
        const Kiv_Dev *ch = c0->chan_p[i];
        if (ch && ch != dev && (engine_may_hold(ch) || ch->m_Turn != turn::kNone))
            return true;
    }
    return false;
}

extern "C" void kiv_pass_turn(Kiv_Dev *dev)
{
    if (!kiv::board_has(dev->devid, kiv::board::kOneTransfer))
        return;
    Kiv_Dev *c0 = kiv::chan0(dev);
    const int n = c0->m_chancnt < KIV_MAX_CHANNELS ? c0->m_chancnt : KIV_MAX_CHANNELS;
    int at = 0;
    for (int i = 0; i < n; ++i) {
        Kiv_Dev *ch = c0->chan_p[i];
        if (!ch)
            continue;
        if (ch == dev)
            at = i;
        if (engine_may_hold(ch) || ch->m_Turn == turn::kGranted)
            return;
    }
    // In turn: the channels after dev first, dev itself last.
    for (int k = 1; k <= n; ++k) {
        Kiv_Dev *ch = c0->chan_p[(at + k) % n];
        if (!ch || ch->m_Turn == turn::kNone)
            continue;
        if (ch->m_Turn == turn::kSingle) {
            kiv::store_relaxed(ch->m_Turn, turn::kGranted);
            (void)kiv_wakeup_dma(ch);
            return;
        }
        start_waiting(ch);
        // A start that loaded nothing (no list in place) leaves the board free.
        if (engine_may_hold(ch))
            return;
    }
}

extern "C" void kiv_drop_turn(Kiv_Dev *dev)
{
    if (start_waits(dev))
        kiv::store_relaxed(dev->m_Turn, turn::kNone);
}

constexpr kiv_u32 kMaxStartCount = 0x7FFFFFFFu;
constexpr int kEBUSY = -16;

extern "C" int kiv_start_buffers(Kiv_Dev *dev, kiv_u32 n)
{
    KIV_LOG(dev, 4, KIV_DBG_DMA, "--> kiv_start_buffers %d\n", (int)n);
    // The counters are compared as distances: a count this large would
    // put the queue end behind buffers already loaded.
    if (n > kMaxStartCount) {
        KIV_LOG(dev, 2, KIV_DBG_DMA, "start_buffers: %u buffers is no count\n", (unsigned)n);
        return -22;
    }
    // Copy mode: output data comes from user memory and the copy may sleep,
    // so it happens before the section. The interrupt path may complete
    // free-run buffers meanwhile; a start never queues past what was
    // prepared, so the count is taken from what the preparation covered.
    // What is prepared moves only with an accepted start (StartNext): a
    // refused one leaves the next start to copy again.
    // A one-buffer transfer, a clear or a buffer free is working on the
    // ring's buffers: a start now would load one of them.
    if (!may_load(dev, LoadBy::look_ahead)) {
        KIV_LOG(dev, 2, KIV_DBG_DMA, "start_buffers: the ring's buffers are held\n");
        return kEBUSY;
    }
    bool prepared = false;
    bufcnt_t end = 0;
    kiv_u32 gen = 0;
    if (kiv::load_relaxed(dev->m_use_buffer_copy) && n > 0) {
        // The copy is made for the counters of one generation, read together.
        kiv_start_critical_src(dev, kiv::tag::kStartBuffers);
        gen = dev->m_RingGen;
        end = todo_after_start(dev, n);
        kiv_end_critical_src(dev, kiv::tag::kStartBuffers);
        if (kiv_copy_output_to(dev, end) != 0)
            return kEBUSY; // held since the look: as the look would answer
        prepared = true;
    }

    kiv_start_critical_src(dev, kiv::tag::kStartBuffers);
    // A ring set afresh since the copy queues from other counters, into
    // slots the copy did not fill: refused, the retry copies for them.
    const Gate gate = load_gate(dev, LoadBy::caller);
    if (gate == Gate::held || (prepared && dev->m_RingGen != gen)) {
        kiv_end_critical_src(dev, kiv::tag::kStartBuffers);
        return kEBUSY;
    }
    // Another channel has the board's one count: the start waits its turn
    // with its queue end kept aside, and the counters stay as they are.
    const bool waits = gate == Gate::turn;
    if (!waits)
        dev->m_Abort = 0;
    if (n > 0) {
        bufcnt_t todo = todo_after_start(dev, n);
        if (prepared && todo != end && kiv::ring_diff(end, dev->m_Done) > 0) {
            // The counters moved under us: queue only what was prepared.
            KIV_LOG(dev, 2, KIV_DBG_DMA, "start_buffers: counters moved, queueing to %d\n",
                    (int)end);
            todo = end;
        }
        // A free run may have loaded past done + n: those buffers complete
        // whatever the count, so the count ends no earlier.
        if (dev->m_Freerun) {
            const bufcnt_t held = kiv::dma::engine_end(dev);
            if (kiv::ring_diff(held, todo) > 0)
                todo = held;
        }
        if (kiv::ring_diff(todo, dev->m_Done) <= 0) {
            // Queued so far ahead that the end reads as behind.
            kiv_end_critical_src(dev, kiv::tag::kStartBuffers);
            KIV_LOG(dev, 2, KIV_DBG_DMA, "start_buffers: queue end %u behind done %u\n",
                    (unsigned)todo, (unsigned)dev->m_Done);
            return -22;
        }
        if (waits) {
            kiv::store_relaxed(dev->m_TurnTodo, todo);
            kiv::store_relaxed(dev->m_Turn, turn::kStart);
        } else {
            dev->m_Todo = todo;
            dev->m_Freerun = 0;
        }
    } else if (waits) {
        kiv::store_relaxed(dev->m_Turn, turn::kStartFree);
    } else {
        KIV_LOG(dev, 3, KIV_DBG_DMA, "Starting m_Freerun\n");
        dev->m_Todo = 0;
        dev->m_Freerun = 1;
    }
    if (waits) {
        KIV_LOG(dev, 3, KIV_DBG_DMA, "start_buffers: waits for the board's count\n");
        kiv_pass_turn(dev);
        kiv_end_critical_src(dev, kiv::tag::kStartBuffers);
        return 0;
    }
    kiv_drop_turn(dev);
    StartNext(dev);
    kiv_end_critical_src(dev, kiv::tag::kStartBuffers);
    KIV_LOG(dev, 4, KIV_DBG_DMA, "<-- kiv_start_buffers\n");
    return 0;
}

namespace {

// Caller holds the board critical section.
void set_current_buffer_locked(Kiv_Dev *dev, kiv_u32 bufnum)
{
    KivTrace(dev, kTrSetBuf);
    KivTrace(dev, bufnum);
    dev->m_Freerun = 0;
    dev->m_Abort = 0;
    kiv::store_relaxed(dev->m_WaitIrp, 0u);
    dev->m_ContState = 0;
    dev->m_DpcPending = 0;
    // The engine is left alone: the next start queues from this count.
    kiv_SetVars(dev, bufnum);
}

} // namespace

extern "C" void kiv_set_current_buffer(Kiv_Dev *dev, kiv_u32 bufnum)
{
    kiv_start_critical_src(dev, kiv::tag::kSetCurrentBuffer);
    set_current_buffer_locked(dev, bufnum);
    kiv_end_critical_src(dev, kiv::tag::kSetCurrentBuffer);
}

extern "C" int kiv_set_current_buffer_idle(Kiv_Dev *dev, kiv_u32 bufnum)
{
    kiv_start_critical_src(dev, kiv::tag::kSetCurrentBuffer);
    // The engine holds a buffer: its completion would count into the
    // restarted ring (done ahead of anything loaded or queued).
    if (kiv::dma::engine_may_hold(dev)) {
        kiv_end_critical_src(dev, kiv::tag::kSetCurrentBuffer);
        return -22;
    }
    set_current_buffer_locked(dev, bufnum);
    // A wait on the ring before the restart waits for nothing any more.
    (void)kiv_wakeup_dma(dev);
    kiv_end_critical_src(dev, kiv::tag::kSetCurrentBuffer);
    return 0;
}

// ---- abort ----------------------------------------------------------------------------------

extern "C" int kiv_abortdma_as(Kiv_Dev *dev, AbortBy by)
{
    KIV_LOG(dev, 4, KIV_DBG_DMA, "start of abort %d done %d started pid %d cur %d tmout %d\n",
            (int)dev->m_Done, (int)dev->m_Started, (int)dev->dma_pid, (int)kiv_get_current_pid(),
            (int)dev->m_had_timeout);
    if (by == AbortBy::timeout)
        dev->m_had_timeout = 0;
    else if (by == AbortBy::caller && !kiv_may_change_dma(dev))
        return 0;
    // A start still waiting for the board's count ends with the abort.
    kiv_drop_turn(dev);

    KIV_LOG(dev, 4, KIV_DBG_DMA,
            "abortdma: channel chn %d  todo %d done %d loaded %d free %d started %d\n",
            (int)dev->m_DmaChannel, (int)dev->m_Todo, (int)dev->m_Done, (int)dev->m_Loaded,
            (int)dev->m_Freerun, (int)dev->m_Started);
    // At module stop a record without mapped registers has no engine that
    // could have run: every access would be refused, the verified write
    // retried to its end.
    const bool reachable = by != AbortBy::stop || dev->m_MemBase;
    // What the engine was told last, before anything changes.
    const kiv_u32 cmd = reachable ? kiv_get(dev, KIV_SG_NXT_CNT) & sg::kKeepMask : 0;

    // An ended free run leaves the loaded buffers as its last to do, so the
    // counters stay in order and a later start counts on from them.
    if (dev->m_Freerun)
        kiv::store_relaxed(dev->m_Todo, dev->m_Loaded);
    dev->m_Freerun = 0;
    dev->m_CurSg = nullptr;
    kiv::store_relaxed(dev->m_DmaActive, 0u);
    const kiv_u32 n = ring_size(dev);
    for (kiv_u32 i = 0; i < n; ++i)
        dev->m_Rbufs[i].m_Active = 0;
    // The engine holds nothing now: a buffer loaded and not done is queued
    // again, and runs again from its start when the ring goes on (a list's
    // position cannot be resumed, and a buffer counted done holds a whole
    // transfer). Its start action comes again with it.
    dev->m_Loaded = dev->m_Done;
    dev->m_Nxtbuf = slot_of(dev, dev->m_Done);
    if (kiv::ring_diff(dev->m_Started, dev->m_Done) > 0)
        kiv::store_relaxed(dev->m_Started, dev->m_Done);
    // The owner's abort and the time-out's stop the ring until the owner
    // restarts it: with the engine empty, nothing of this channel would
    // make it go on, only another cause's interrupt at any moment.
    if (by == AbortBy::caller || by == AbortBy::timeout)
        stop_ring(dev);

    // Under the abort lock: never between a page's address and command.
    kiv_lock_abort(dev);
    dev->m_Abort = 1;
    if (reachable)
        (void)kiv_set_sg_cnt(dev, cmd | sg::kAbort);
    kiv_unlock_abort(dev);

    // An enable this transfer's setup held on (a brel output's count) is
    // no later transfer's: left on, the next ring start's mask write arms
    // it for whatever runs then.
    if (dev->m_DmaIntHeld) {
        const kiv_u8 off = kiv::reg::release_held(dev);
        if (off && reachable)
            (void)kiv_clear(kiv::chan0(dev), kiv::reg::KIV_DMA_INTCFG, off);
    }

    if (reachable)
        KIV_LOG(dev, 4, KIV_DBG_DMA, "abortdma: after abort cmd %x  started %d done %d loaded %d\n",
                kiv_get(dev, KIV_SG_NXT_CNT), (int)dev->m_Started, (int)dev->m_Done,
                (int)dev->m_Loaded);
    // The engine holds nothing now: the board's count goes to the next in
    // line, in this section. Module stop starts nothing.
    if (by != AbortBy::stop)
        kiv_pass_turn(dev);
    return 1;
}

extern "C" void kiv_abortdma(Kiv_Dev *dev)
{
    (void)kiv_abortdma_as(dev, AbortBy::caller);
}

// ---- engine reset -----------------------------------------------------------------------------

extern "C" int kiv_InitializeBoard(Kiv_Dev *dev)
{
    KIV_LOG(dev, 4, KIV_DBG_DMA, "Kiv Initialize Board\n");
    (void)kiv_set_sg_cnt(dev, sg::kBurstEn);
    if (dev->m_DmaChannel == 0) {
        KIV_LOG(dev, 4, KIV_DBG_INTCFG, "DIsable from InitializeBoard\n");
        kiv_disable_interrupts(dev);
    }
    (void)kiv_set_sg_cnt(dev, sg::kAbort | sg::kBurstEn);
    (void)kiv_set_sg_cnt(dev, sg::kBurstEn);
    if (dev->m_kiv_dep_init)
        dev->m_kiv_dep_init(dev);
    return 0;
}

// ---- channel information ------------------------------------------------------------------

namespace {

constexpr kiv_u32 kChanMaskBits = 32;

// Writes the little-endian record field by field straight into the
// caller's buffer, dropping whatever lies beyond its capacity.
class InfoWriter {
  public:
    InfoWriter(void *out, kiv_u32 capacity)
        : out_(static_cast<kiv_u8 *>(out)),
          cap_(capacity < sizeof(kiv_dma_info) ? capacity : (kiv_u32)sizeof(kiv_dma_info))
    {
    }
    void zero() { kiv_memset(out_, 0, cap_); }
    void put32(kiv_u32 off, kiv_u32 v) { put(off, v, 4); }
    void put64(kiv_u32 off, kiv_u64 v) { put(off, v, 8); }

  private:
    void put(kiv_u32 off, kiv_u64 v, kiv_u32 bytes)
    {
        for (kiv_u32 i = 0; i < bytes && off + i < cap_; ++i)
            out_[off + i] = (kiv_u8)(v >> (8 * i));
    }
    kiv_u8 *out_;
    kiv_u32 cap_;
};

// Sums one register-statistics array over the board's channels.
template <kiv_size_t N>
void put_sum(InfoWriter &w, kiv_u32 off, Kiv_Dev *base, int chans,
             kiv_u32 (Kiv_Dev::*arr)[N])
{
    for (kiv_size_t e = 0; e < N; ++e) {
        kiv_u32 sum = 0;
        for (int i = 0; i < chans; ++i)
            if (base->chan_p[i])
                sum += kiv::load_relaxed((base->chan_p[i]->*arr)[e]);
        w.put32(off + (kiv_u32)(e * 4), sum);
    }
}

#define KIV_INFO_OFF(f) ((kiv_u32) __builtin_offsetof(kiv_dma_info, f))

} // namespace

extern "C" int kiv_dma_chan_info(Kiv_Dev *dev, void *out, kiv_u32 capacity)
{
    Kiv_Dev *base = dev ? dev->m_chan0_p : nullptr;
    if (!base || !out)
        return 0;
    InfoWriter w(out, capacity);
    w.zero();

    int chans = base->m_chancnt;
    if (chans > KIV_MAX_CHANNELS)
        chans = KIV_MAX_CHANNELS;
    kiv_u32 used = 0, alloc = 0, active = 0;
    int counted = 0;
    for (int i = 0; i < chans; ++i) {
        const Kiv_Dev *c = base->chan_p[i];
        if (!c)
            continue;
        const bool a = kiv::load_relaxed(c->m_DmaActive) != 0;
        const bool r = kiv::load_relaxed(c->m_ReportedNumbufs) != 0;
        const bool u = kiv::load_relaxed(c->dma_pid) != 0;
        if (i < (int)kChanMaskBits) {
            const kiv_u32 bit = 1u << i;
            active |= a ? bit : 0;
            alloc |= r ? bit : 0;
            used |= u ? bit : 0;
        }
        if (a || r || u)
            ++counted;
    }
    w.put32(KIV_INFO_OFF(used_dma), used);
    w.put32(KIV_INFO_OFF(alloc_dma), alloc);
    w.put32(KIV_INFO_OFF(active_dma), active);
    w.put32(KIV_INFO_OFF(interrupts), kiv::load_relaxed(base->m_nInterrupts));
    w.put32(KIV_INFO_OFF(locks), kiv::load_relaxed(base->m_nLocks));
    w.put64(KIV_INFO_OFF(wait_time), kiv::load_relaxed(base->m_total_wait_time));
    w.put64(KIV_INFO_OFF(lock_time), kiv::load_relaxed(base->m_total_lock_time));
    for (kiv_u32 t = 0; t < KIV_LOCK_TAGS; ++t)
        w.put32(KIV_INFO_OFF(lock_array) + 4 * t, kiv::load_relaxed(base->m_lock_array[t]));
    put_sum(w, KIV_INFO_OFF(direct_reads), base, chans, &Kiv_Dev::m_direct_reads);
    put_sum(w, KIV_INFO_OFF(direct_writes), base, chans, &Kiv_Dev::m_direct_writes);
    put_sum(w, KIV_INFO_OFF(indirect_reads), base, chans, &Kiv_Dev::m_indirect_reads);
    put_sum(w, KIV_INFO_OFF(indirect_writes), base, chans, &Kiv_Dev::m_indirect_writes);
    put_sum(w, KIV_INFO_OFF(dma_reads), base, chans, &Kiv_Dev::m_dma_reads);
    put_sum(w, KIV_INFO_OFF(dma_writes), base, chans, &Kiv_Dev::m_dma_writes);
    return counted;
}

#undef KIV_INFO_OFF

extern "C" int kiv_get_active_channels(Kiv_Dev *dev)
{
    if (!dev)
        return -22;
    Kiv_Dev *base = dev->m_chan0_p;
    if (!base || base->m_chancnt <= 0)
        return 0;
    int found = 0;
    const int chans = base->m_chancnt < KIV_MAX_CHANNELS ? base->m_chancnt : KIV_MAX_CHANNELS;
    for (int i = 0; i < chans; ++i) {
        Kiv_Dev *c = base->chan_p[i];
        if (!c)
            continue;
        if (kiv::load_relaxed(c->m_DmaActive)) {
            KIV_LOG(c, 4, KIV_DBG_DMA, "kiv_get_active_channel: chan %d open for dma\n", i);
            ++found;
        }
        const kiv_u32 n = ring_size(c);
        for (kiv_u32 b = 0; b < n; ++b) {
            if (kiv::load_relaxed(c->m_Rbufs[b].m_Active)) {
                KIV_LOG(c, 4, KIV_DBG_DMA, "kiv_get_active_channel: chan %d buf %d active\n", i,
                        (int)b);
                ++found;
            }
        }
    }
    return found;
}
