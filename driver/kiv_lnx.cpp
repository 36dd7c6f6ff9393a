// Accessors for the OS layer and other kernel code.
#include "kiv_internal.h"

extern "C" void kiv_get_hres_time(Kiv_Dev *, kiv_timespec_t *ts)
{
    kiv_u64 sec = 0;
    kiv_u32 usec = 0;
    kiv_do_gettimeofday(&sec, &usec);
    ts->tv_sec = (kiv_u32)sec;
    ts->tv_nsec = usec * 1000u;
}
