// DMA engine settings and register action codes.
#include "settings.h"

#include "dma/kiv_dma.h"

namespace kiv::ioctl {

namespace {

// Start/end kinds and first-flush modes that arm their action.
bool arms(kiv_u32 kind) { return kind == 1 || kind == 2; }

} // namespace

int ks_startdma(Request &r)
{
    kivdrv_set_startdma(r.dev, r.arg.rd(kivbuf::kDesc, 4), r.arg.rd(kivbuf::kValue, 4));
    return 0;
}

int ks_enddma(Request &r)
{
    kivdrv_set_enddma(r.dev, r.arg.rd(kivbuf::kDesc, 4), r.arg.rd(kivbuf::kValue, 4));
    return 0;
}

// Arms, never disarms. Kind and arming change in one section: a once
// action acting meanwhile would disarm the new kind after it was armed.
int ks_startact(Request &r)
{
    kiv_start_critical_src(r.dev, kTagRegAction);
    kiv::store_relaxed(r.dev->m_StartAction, r.scalar);
    if (arms(r.scalar))
        kiv::store_relaxed(r.dev->m_DoStartDma, 1u);
    kiv_end_critical_src(r.dev, kTagRegAction);
    return 0;
}

int ks_endact(Request &r)
{
    kiv_start_critical_src(r.dev, kTagRegAction);
    kiv::store_relaxed(r.dev->m_EndAction, r.scalar);
    if (arms(r.scalar))
        kiv::store_relaxed(r.dev->m_DoEndDma, 1u);
    kiv_end_critical_src(r.dev, kTagRegAction);
    return 0;
}

// 1 or 2 arm the flush, 0 disarms it, anything else leaves it.
int ks_firstflush(Request &r)
{
    kiv::store_relaxed(r.dev->m_FirstFlush, r.scalar);
    if (arms(r.scalar))
        kiv::store_relaxed(r.dev->m_DoFlush, 1u);
    else if (r.scalar == 0)
        kiv::store_relaxed(r.dev->m_DoFlush, 0u);
    return 0;
}

int ks_pdma_mode(Request &r)
{
    const kiv_u32 on = r.scalar ? 1u : 0u;
    kiv::store_relaxed(r.dev->m_Pdma_Mode, on);
    KIV_LOG(r.dev, 5, KIV_DBG_IOCTL, "Pdma mode set to %d\n", (int)on);
    return 0;
}

int ks_sync_interval(Request &r)
{
    kiv::store_relaxed(r.dev->m_sync_interval, r.scalar);
    KIV_LOG(r.dev, 4, KIV_DBG_IOCTL, "Sync INterval => %d\n", (int)r.scalar);
    return 0;
}

} // namespace kiv::ioctl
