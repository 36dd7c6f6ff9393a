// Event codes: registration, waits, counter reset and the signal inputs.
// Event state is board-wide and lives in channel 0's record whatever
// channel a request comes through.
#ifndef KIV_IOCTL_EVENTS_H
#define KIV_IOCTL_EVENTS_H

#include "kivioctl.h"

namespace kiv::ioctl {

// Handlers are reached through the dispatcher's table only: none is exported.
#pragma GCC visibility push(hidden)

int clr_event(Request &r);
int add_event_func(Request &r);
int del_event_func(Request &r);
int wait_event(Request &r);
int reset_event_counter(Request &r);
int event_sig(Request &r);

inline constexpr CodeEntry kEventCodes[] = {
    {KS_CLR_EVENT, clr_event, -1},
    {KS_ADD_EVENT_FUNC, add_event_func, 23},
    {KS_DEL_EVENT_FUNC, del_event_func, 23},
    {KS_WAIT_EVENT_ONCE, wait_event, 28},
    {KS_WAIT_EVENT, wait_event, 28},
    {KS_RESET_EVENT_COUNTER, reset_event_counter, 22},
    {KS_EVENT_SIG, event_sig, 24},
};

#pragma GCC visibility pop

} // namespace kiv::ioctl

#endif // KIV_IOCTL_EVENTS_H
