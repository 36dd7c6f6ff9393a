// DMA run codes. The wait sleeps outside the critical section; stop,
// resume and the frozen byte count hold it for their whole work.
#include "run.h"

#include "dma/kiv_alloc.h"
#include "dma/kiv_dma.h"

using kiv::load_relaxed;
using kiv::store_relaxed;

namespace kiv::ioctl {
namespace {

constexpr int kEINTR = -4;
constexpr int kEFAULT = -14;
constexpr int kEBUSY = -16;
constexpr int kECONNRESET = -104;

} // namespace

int ks_startbuf(Request &r)
{
    // Copy mode copies output data into the queued buffers first.
    kiv::RingUse use(r.dev);
    return kiv_start_buffers(r.dev, r.scalar);
}

// Only what ended the wait early reaches the caller as an error: a signal,
// the abort on interrupt, or data that could not be copied out. A wait that
// completed, timed out or was woken by the user answers 0; KG_WAIT_STATUS
// tells them apart.
int ks_waitbuf(Request &r)
{
    Kiv_Dev *dev = r.dev;
    kiv::RingUse use(dev); // copy mode copies the awaited buffer out
    store_relaxed(dev->m_Wait, (bufcnt_t)r.arg.rd(0, 4));
    KIV_LOG(dev, 4, KIV_DBG_IOCTL, "wait %llx done %llx\n",
            (unsigned long long)load_relaxed(dev->m_Wait),
            (unsigned long long)load_relaxed(dev->m_Done));
    KIV_LOG(dev, 5, KIV_DBG_IOCTL, "Waiting ...\n");
    store_relaxed(dev->m_WaitIrp, 1u);
    const int rc = kiv_waitdma(dev);
    store_relaxed(dev->m_WaitIrp, 0u);
    if (rc == kEINTR || rc == kECONNRESET || rc == kEFAULT)
        return rc;
    return 0;
}

// Finishing lets the loaded buffers complete and is anyone's to ask; an
// abort is the owner's, and leaves the ring stopped until the owner starts
// it again. Either way a waiter is woken: a refused abort too, so that a
// stop run by another process ends a ring's wait that has no time-out; a
// one-buffer transfer's wait is left alone, as woken it would end (and
// abort) the owner's transfer.
int ks_stopbuf(Request &r)
{
    Kiv_Dev *dev = r.dev;
    const kiv_u32 finish = r.arg.rd(0, 4);
    kiv_start_critical_src(dev, kTagStopbuf);
    if (!finish && !kiv_may_change_dma(dev)) {
        if (!kiv::dma::single_transfer_counts(dev))
            (void)kiv_wakeup_dma(dev);
        kiv_end_critical_src(dev, kTagStopbuf);
        KIV_LOG(dev, 2, KIV_DBG_IOCTL, "Stopbuf: the channel's DMA belongs to %d\n",
                (int)load_relaxed(dev->dma_pid));
        return -22;
    }
    KIV_LOG(dev, 4, KIV_DBG_IOCTL, "Stopbuf finish %d done %d todo %d loaded %d\n", (int)finish,
            (int)dev->m_Done, (int)dev->m_Todo, (int)dev->m_Loaded);
    if (finish) {
        // A start still waiting for the board's count has nothing loaded.
        kiv_drop_turn(dev);
        store_relaxed(dev->m_Freerun, 0u);
        store_relaxed(dev->m_Todo, kiv::dma::engine_end(dev));
        // Nothing in the engine: the ring is idle now, as after its last
        // completion, and a later start is a start from idle.
        if (load_relaxed(dev->m_Todo) == load_relaxed(dev->m_Done)) {
            store_relaxed(dev->m_DmaActive, 0u);
            // and the board's one count goes on to the next in line.
            kiv_pass_turn(dev);
        }
    } else {
        // The abort ends a free run itself, and keeps its counters in order.
        (void)kiv_abortdma_as(dev, kiv::dma::AbortBy::caller);
        KIV_LOG(dev, 4, KIV_DBG_IOCTL, "DEBUGG - in stopbuf - not wakeup dma\n");
    }
    (void)kiv_wakeup_dma(dev);
    kiv_end_critical_src(dev, kTagStopbuf);
    return 0;
}

// Loads what an abort left queued, from the first buffer not done:
// refused, as a start is, while a one-buffer transfer, a clear or a buffer
// free holds the ring. While another channel has the board's one count it
// waits its turn, as a start does.
int ks_resume(Request &r)
{
    namespace dma = kiv::dma;
    Kiv_Dev *dev = r.dev;
    kiv_start_critical_src(dev, kTagResume);
    const dma::Gate gate = dma::load_gate(dev, dma::LoadBy::caller);
    if (gate == dma::Gate::held) {
        kiv_end_critical_src(dev, kTagResume);
        KIV_LOG(dev, 2, KIV_DBG_IOCTL, "resume: the ring's buffers are held\n");
        return kEBUSY;
    }
    if (gate == dma::Gate::turn) {
        if (!dma::start_waits(dev)) {
            store_relaxed(dev->m_TurnTodo, load_relaxed(dev->m_Todo));
            store_relaxed(dev->m_Turn, dma::turn::kStart);
        }
        kiv_pass_turn(dev);
        kiv_end_critical_src(dev, kTagResume);
        return 0;
    }
    kiv_drop_turn(dev);
    store_relaxed(r.dev->m_Abort, 0u);
    StartNext(r.dev);
    kiv_end_critical_src(r.dev, kTagResume);
    return 0;
}

// Returns once no interrupt handling or other section of the board runs.
int ks_waitn(Request &r)
{
    kiv_start_critical_src(r.dev, kTagWaitn);
    kiv_end_critical_src(r.dev, kTagWaitn);
    return 0;
}

int kg_bytecount(Request &r)
{
    r.scalar = kiv_transfer_count_locked(r.dev);
    return 0;
}

int kg_bufbytecount(Request &r)
{
    int buffer = 0;
    kiv_start_critical_src(r.dev, kTagBufByteCount);
    const kiv_u32 count = TransferBufCount(r.dev, &buffer);
    kiv_end_critical_src(r.dev, kTagBufByteCount);
    r.arg.wr(0, 4, count);
    r.arg.wr(4, 4, (kiv_u32)buffer);
    r.scalar = count;
    return 0;
}

int ks_abort_delay(Request &r)
{
    kiv_set_abort_delay(r.scalar);
    return 0;
}

// The time-out handling aborts the transfer: the owner's to ask for.
int ks_dotimeout(Request &r)
{
    return kiv_timeout_as_caller(r.dev);
}

int ks_user_dma_wakeup(Request &r)
{
    store_relaxed(r.dev->m_UserWakeup, r.scalar);
    if (r.scalar)
        (void)kiv_wakeup_dma(r.dev);
    return 0;
}

} // namespace kiv::ioctl
