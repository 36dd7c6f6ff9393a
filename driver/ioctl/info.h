// Debug, trace, version and board information codes: debug levels and
// masks, the trace ring, the version strings, what the board is, its PCI
// configuration space and the channel's counters.
#ifndef KIV_IOCTL_INFO_H
#define KIV_IOCTL_INFO_H

#include "rows.h"

namespace kiv::ioctl {

// Handlers are reached through the dispatcher's table only: none is exported.
#pragma GCC visibility push(hidden)

int ks_debug(Request &r);
// Each handler gets the request with its scalars already decoded from the first in_size bytes (1,
// 2 or 4). Whatever the handler leaves in the scalar of out_size width is written back if it
// returns 0.
int ks_debug_mask(Request &r);
int kg_debug_mask(Request &r);
int kg_tracebuf(Request &r);
int ks_reftmstamp(Request &r);
int ks_reg_trace(Request &r);
int ks_tracebuf_size(Request &r);
int kg_trace_range(Request &r);
int ks_clear_tracebuf(Request &r);
int kg_reftime(Request &r);
int ks_timetype(Request &r);
int ks_dump_sglist(Request &r);
int ks_dump_cache(Request &r);
int kg_kernel_alloc(Request &r);
int kg_nomem(Request &r);
int kg_version(Request &r);
int kg_buildid(Request &r);
int kg_maxchan(Request &r);
int kg_driver_type(Request &r);
int ks_driver_type(Request &r);
int kg_dma_info(Request &r);
int kg_config(Request &r);
int ks_config(Request &r);
int kg_config_copy(Request &r);
int ks_resetcount(Request &r);
int ks_inctimeout(Request &r);

// The tag is the critical-section tag of the code's own section, and -1 means none. Only
// KS_TIMETYPE carries one here (21). Every code listed must lie between 10 and 221 and must not
// appear in any other group, or the dispatcher's compile-time index fails the build.
// kiv_ioctl_common_codes reports these codes in the order they are listed.
inline constexpr CodeEntry kInfoCodes[] = {
    {KS_DEBUG, ks_debug, -1},
    {KG_DEBUG, answer_field<&Kiv_Dev::m_DebugLevel>, -1},
    {KS_DEBUG_MASK, ks_debug_mask, -1},
    {KG_DEBUG_MASK, kg_debug_mask, -1},

    {KG_TRACEBUF, kg_tracebuf, -1},
    {KS_REFTMSTAMP, ks_reftmstamp, -1},
    {KS_REG_TRACE, ks_reg_trace, -1},
    {KS_TIMESTAMP_LEVEL, store_low16<&Kiv_Dev::m_TimeStampLevel>, -1},
    {KG_TRACEBUF_SIZE, answer_field<&Kiv_Dev::m_TraceBufSize>, -1},
    {KS_TRACEBUF_SIZE, ks_tracebuf_size, -1},
    {KG_TRACE_ENTRIES, answer_field<&Kiv_Dev::m_TraceEntrys>, -1},
    {KG_TRACE_RANGE, kg_trace_range, -1},
    {KS_CLEAR_TRACEBUF, ks_clear_tracebuf, -1},
    {KG_REFTIME, kg_reftime, -1},
    {KS_TIMETYPE, ks_timetype, 21},

    {KS_DUMP_SGLIST, ks_dump_sglist, -1},
    {KS_DUMP_CACHE, ks_dump_cache, -1},
    {KG_KERNEL_ALLOC, kg_kernel_alloc, -1},
    {KG_NOMEM, kg_nomem, -1},

    {KG_VERSION, kg_version, -1},
    {KG_BUILDID, kg_buildid, -1},
    {KG_DEVID, answer_field<&Kiv_Dev::devid>, -1},
    {KG_MEMSIZE, answer_field<&Kiv_Dev::m_MemSize>, -1},
    {KG_MEM2SIZE, answer_field<&Kiv_Dev::m_Mem2Size>, -1},
    {KG_MAXCHAN, kg_maxchan, -1},
    {KG_DRIVER_TYPE, kg_driver_type, -1},
    {KS_DRIVER_TYPE, ks_driver_type, -1},
    {KG_PADDR, answer_field<&Kiv_Dev::kiv_paddr>, -1},
    {KG_DMA_INFO, kg_dma_info, -1},

    {KG_CONFIG, kg_config, -1},
    {KS_CONFIG, ks_config, -1},
    {KG_CONFIG_COPY, kg_config_copy, -1},

    {KG_TIMEOUTS, answer_field<&Kiv_Dev::m_timeout>, -1},
    {KG_OVERFLOW, answer_field<&Kiv_Dev::m_Overflow>, -1},
    {KS_RESETCOUNT, ks_resetcount, -1},
    {KS_INCTIMEOUT, ks_inctimeout, -1},
};

#pragma GCC visibility pop

} // namespace kiv::ioctl

#endif // KIV_IOCTL_INFO_H
