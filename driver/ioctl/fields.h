// Codes that only store the scalar into a field of the channel's record,
// or answer a field: one row each, one handler for all.
#ifndef KIV_IOCTL_FIELDS_H
#define KIV_IOCTL_FIELDS_H

#include "kivioctl.h"

// Handlers are the dispatcher's alone: kept out of the object's exports.
#pragma GCC visibility push(hidden)
namespace kiv::ioctl {

enum class FieldOp : kiv_u8 { store, answer };

struct FieldRow {
    kiv_u32 code;
    FieldOp op;
    kiv_u32 Kiv_Dev::*field;
};

inline constexpr FieldRow kFieldRows[] = {
    {KG_NUMBUFS, FieldOp::answer, &Kiv_Dev::m_Numbufs},
    {KG_TODO, FieldOp::answer, &Kiv_Dev::m_Todo},
    {KS_RTIMEOUT, FieldOp::store, &Kiv_Dev::m_ReadTimeout},
    {KS_WTIMEOUT, FieldOp::store, &Kiv_Dev::m_WriteTimeout},
    {KG_RTIMEOUT, FieldOp::answer, &Kiv_Dev::m_ReadTimeout},
    {KG_WTIMEOUT, FieldOp::answer, &Kiv_Dev::m_WriteTimeout},
    {KG_TIMECOUNT, FieldOp::answer, &Kiv_Dev::m_timecount},
    {KS_TIMEOUT_ACTION, FieldOp::store, &Kiv_Dev::m_TimeoutAction},
    {KG_TIMEOUT_GOODBITS, FieldOp::answer, &Kiv_Dev::m_TimeoutGoodBits},
    {KS_TIMEOUT_OK, FieldOp::store, &Kiv_Dev::m_TimeoutOK},
    {KG_TIMEOUT_OK, FieldOp::answer, &Kiv_Dev::m_TimeoutOK},
    {KG_WAIT_STATUS, FieldOp::answer, &Kiv_Dev::m_WaitStatus},
    {KS_WAIT_STATUS, FieldOp::store, &Kiv_Dev::m_WaitStatus},
    {KG_USER_DMA_WAKEUP, FieldOp::answer, &Kiv_Dev::m_UserWakeup},
    {KS_ABORTDMA_ONINTR, FieldOp::store, &Kiv_Dev::m_AbortDma_OnIntr},
    {KS_IGNORE_SIGNALS, FieldOp::store, &Kiv_Dev::m_ignore_user_signals},
};

constexpr kiv_u32 kFieldRowCount = sizeof(kFieldRows) / sizeof(kFieldRows[0]);

int field_code(Request &r);

// The dispatcher's entries, made from the rows.
struct FieldEntries {
    CodeEntry entry[kFieldRowCount];
};

constexpr FieldEntries make_field_entries()
{
    FieldEntries e{};
    for (kiv_u32 i = 0; i < kFieldRowCount; ++i)
        e.entry[i] = CodeEntry{kFieldRows[i].code, field_code, -1};
    return e;
}

inline constexpr FieldEntries kFieldEntries = make_field_entries();
inline constexpr const CodeEntry (&kFieldCodes)[kFieldRowCount] = kFieldEntries.entry;

} // namespace kiv::ioctl
#pragma GCC visibility pop

#endif // KIV_IOCTL_FIELDS_H
