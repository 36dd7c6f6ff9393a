// Ring buffer codes: the ring size and buffer table, buffer modes, mapping
// and releasing buffers, their scatter-gather lists and the reports on
// them.
#ifndef KIV_IOCTL_RING_H
#define KIV_IOCTL_RING_H

#include "kivioctl.h"

// Handlers are the dispatcher's alone: kept out of the object's exports.
#pragma GCC visibility push(hidden)
namespace kiv::ioctl {

int ks_numbufs(Request &r);
int ks_max_buffers(Request &r);
int kg_max_buffers(Request &r);
int ks_drv_buffer(Request &r);
int ks_drv_buffer_lead(Request &r);
int ks_buf(Request &r);
int ks_buf_mmap(Request &r);
int ks_freebuf(Request &r);
int ks_clear_dmaid(Request &r);
int ks_setbuf(Request &r);
int kg_bufdone(Request &r);
int kg_xfersize(Request &r);
int kg_lines_xferred(Request &r);
int kg_tmstamp(Request &r);
int kg_sginfo(Request &r);
int kg_sgtodo(Request &r);
int kg_sglist(Request &r);
int ks_sglist(Request &r);
int ks_sglist_phys(Request &r);
int ks_mergeparms(Request &r);

// Tags of the sections the codes hold for their whole work.
constexpr kiv_s8 kTagNumbufs = 8;
constexpr kiv_s8 kTagFreebuf = 11;

inline constexpr CodeEntry kRingCodes[] = {
    {KS_NUMBUFS, ks_numbufs, kTagNumbufs},
    {KS_MAX_BUFFERS, ks_max_buffers, -1},
    {KG_MAX_BUFFERS, kg_max_buffers, -1},
    {KS_DRV_BUFFER, ks_drv_buffer, -1},
    {KS_DRV_BUFFER_LEAD, ks_drv_buffer_lead, -1},
    {KS_BUF, ks_buf, -1},
    {KS_BUF_MMAP, ks_buf_mmap, -1},
    {KS_FREEBUF, ks_freebuf, kTagFreebuf},
    {KS_CLEAR_DMAID, ks_clear_dmaid, -1},
    {KS_SETBUF, ks_setbuf, -1},
    {KG_BUFDONE, kg_bufdone, -1},
    {KG_XFERSIZE, kg_xfersize, -1},
    {KG_LINES_XFERRED, kg_lines_xferred, -1},
    {KG_TMSTAMP, kg_tmstamp, -1},
    {KG_SGINFO, kg_sginfo, -1},
    {KG_SGTODO, kg_sgtodo, -1},
    {KG_SGLIST, kg_sglist, -1},
    {KS_SGLIST, ks_sglist, -1},
    {KS_SGLIST_PHYS, ks_sglist_phys, -1},
    {KS_MERGEPARMS, ks_mergeparms, -1},
};

} // namespace kiv::ioctl
#pragma GCC visibility pop

#endif // KIV_IOCTL_RING_H
