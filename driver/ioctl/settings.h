// DMA engine settings and register action codes: how the channel's engine
// starts and ends a buffer. The engine reads them when it next starts or
// completes a buffer, in the interrupt path too.
#ifndef KIV_IOCTL_SETTINGS_H
#define KIV_IOCTL_SETTINGS_H

#include "rows.h"

namespace kiv::ioctl {

// Handlers are reached through the dispatcher's table only: none is exported.
#pragma GCC visibility push(hidden)

int ks_startdma(Request &r);
int ks_enddma(Request &r);
int ks_startact(Request &r);
int ks_endact(Request &r);
int ks_firstflush(Request &r);
int ks_pdma_mode(Request &r);
int ks_sync_interval(Request &r);

// An action is stored in the board's section, where its hook reads it: a
// start or end never writes one action's value into another's register.
constexpr int kTagRegAction = 58;

// A register action from a kiv_buf record: descriptor, value, enable.
template <auto Desc, auto Value, auto Enable> int set_reg_action(Request &r)
{
    const kiv_u32 desc = r.arg.rd(kivbuf::kDesc, 4);
    const kiv_u32 value = r.arg.rd(kivbuf::kValue, 4);
    const kiv_u32 enable = r.arg.rd(kivbuf::kFlags, 4);
    kiv_start_critical_src(r.dev, kTagRegAction);
    r.dev->*Desc = desc;
    r.dev->*Value = value;
    r.dev->*Enable = enable;
    kiv_end_critical_src(r.dev, kTagRegAction);
    return 0;
}

// A register action's two delays: the high and the low 16 bits.
template <auto First, auto Second> int set_reg_action_delays(Request &r)
{
    kiv_start_critical_src(r.dev, kTagRegAction);
    r.dev->*First = r.scalar >> 16;
    r.dev->*Second = r.scalar & 0xFFFF;
    kiv_end_critical_src(r.dev, kTagRegAction);
    return 0;
}

inline constexpr CodeEntry kSettingsCodes[] = {
    {KS_STARTDMA, ks_startdma, 5},
    {KS_ENDDMA, ks_enddma, 6},
    {KS_STARTACT, ks_startact, -1},
    {KS_ENDACT, ks_endact, -1},

    {KS_READ_START,
     set_reg_action<&Kiv_Dev::m_ReadStartDesc, &Kiv_Dev::m_ReadStartValue, &Kiv_Dev::m_DoReadStart>,
     -1},
    {KS_READ_END,
     set_reg_action<&Kiv_Dev::m_ReadEndDesc, &Kiv_Dev::m_ReadEndValue, &Kiv_Dev::m_DoReadEnd>, -1},
    {KS_WRITE_START,
     set_reg_action<&Kiv_Dev::m_WriteStartDesc, &Kiv_Dev::m_WriteStartValue,
                    &Kiv_Dev::m_DoWriteStart>,
     -1},
    {KS_WRITE_END,
     set_reg_action<&Kiv_Dev::m_WriteEndDesc, &Kiv_Dev::m_WriteEndValue, &Kiv_Dev::m_DoWriteEnd>,
     -1},
    {KS_READ_START_DELAY,
     set_reg_action_delays<&Kiv_Dev::m_ReadStartDelay1, &Kiv_Dev::m_ReadStartDelay2>, -1},
    {KS_READ_END_DELAY, set_reg_action_delays<&Kiv_Dev::m_ReadEndDelay1, &Kiv_Dev::m_ReadEndDelay2>,
     -1},
    {KS_WRITE_START_DELAY,
     set_reg_action_delays<&Kiv_Dev::m_WriteStartDelay1, &Kiv_Dev::m_WriteStartDelay2>, -1},
    {KS_WRITE_END_DELAY,
     set_reg_action_delays<&Kiv_Dev::m_WriteEndDelay1, &Kiv_Dev::m_WriteEndDelay2>, -1},

    {KS_FIRSTFLUSH, ks_firstflush, -1},
    {KG_FIRSTFLUSH, answer_field<&Kiv_Dev::m_FirstFlush>, -1},
    {KS_AUTODIR, store_scalar<&Kiv_Dev::m_AutoDir>, -1},
    {KS_BURST_EN, store_scalar<&Kiv_Dev::m_UseBurstEn>, -1},
    {KG_BURST_EN, answer_field<&Kiv_Dev::m_UseBurstEn>, -1},
    {KS_PDMA_MODE, ks_pdma_mode, -1},
    {KS_MULTI_DONE, store_scalar<&Kiv_Dev::m_MultiDone>, -1},
    {KG_MULTI_DONE, answer_field<&Kiv_Dev::m_MultiDone>, -1},
    {KS_CUSTOMER, store_word0<&Kiv_Dev::m_Customer>, -1},
    {KS_SYNC_INTERVAL, ks_sync_interval, -1},
    {KG_SYNC_INTERVAL, answer_field<&Kiv_Dev::m_sync_interval>, -1},
    {KS_DMA_MODE, store_scalar<&Kiv_Dev::m_dma_mode>, -1},
    {KG_DMA_MODE, answer_field<&Kiv_Dev::m_dma_mode>, -1},
    {KS_SOLARIS_DMA_MODE, store_word0<&Kiv_Dev::m_solaris_dma_mode>, -1},
};

#pragma GCC visibility pop

} // namespace kiv::ioctl

#endif // KIV_IOCTL_SETTINGS_H
