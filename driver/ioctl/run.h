// DMA run codes: starting, waiting for, stopping and resuming the ring, the
// byte count of the running transfer, and the time-out actions.
#ifndef KIV_IOCTL_RUN_H
#define KIV_IOCTL_RUN_H

#include "kivioctl.h"

// Handlers are the dispatcher's alone: kept out of the object's exports.
#pragma GCC visibility push(hidden)
namespace kiv::ioctl {

int ks_startbuf(Request &r);
int ks_waitbuf(Request &r);
int ks_stopbuf(Request &r);
int ks_resume(Request &r);
int ks_waitn(Request &r);
int kg_bytecount(Request &r);
int kg_bufbytecount(Request &r);
int ks_abort_delay(Request &r);
int ks_dotimeout(Request &r);
int ks_user_dma_wakeup(Request &r);

constexpr kiv_s8 kTagResume = 7;
constexpr kiv_s8 kTagStopbuf = 10;
constexpr kiv_s8 kTagBufByteCount = 20;
constexpr kiv_s8 kTagWaitn = 25;

inline constexpr CodeEntry kRunCodes[] = {
    {KS_STARTBUF, ks_startbuf, -1},
    {KS_WAITBUF, ks_waitbuf, -1},
    {KS_STOPBUF, ks_stopbuf, kTagStopbuf},
    {KS_RESUME, ks_resume, kTagResume},
    {KS_WAITN, ks_waitn, kTagWaitn},
    {KG_BYTECOUNT, kg_bytecount, -1},
    {KG_BUFBYTECOUNT, kg_bufbytecount, kTagBufByteCount},
    {KS_ABORT_DELAY, ks_abort_delay, -1},
    {KS_DOTIMEOUT, ks_dotimeout, -1},
    {KS_USER_DMA_WAKEUP, ks_user_dma_wakeup, -1},
};

} // namespace kiv::ioctl
#pragma GCC visibility pop

#endif // KIV_IOCTL_RUN_H
