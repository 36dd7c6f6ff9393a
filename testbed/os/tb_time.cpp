// Virtual time of day in microseconds. Every reading moves it on by one, so
// loops that wait for time to pass end without depending on the machine;
// delays and the abort pause move it without real sleeping.
#include <atomic>

#include "os/tb.h"
#include "os/tb_os.h"
#include "os/tb_os_internal.h"
#include "os/tb_sched.h"

namespace tb::os {

namespace {

constexpr uint64_t start_us = 1000000000ull * 1000000ull; // 2001-09-09
constexpr kiv_u32 default_abort_delay = 10;               // milliseconds

std::atomic<uint64_t> now_us{start_us};
std::atomic<kiv_u32> abort_delay_v{default_abort_delay};

} // namespace

uint64_t clock_us() { return now_us.load(); }

void set_clock_us(uint64_t us) { now_us.store(us); }

kiv_u32 abort_delay() { return abort_delay_v.load(); }

namespace detail {

uint64_t clock_advance(uint64_t us) { return now_us.fetch_add(us) + us; }

uint64_t clock_peek() { return now_us.load(); }

void reset_time()
{
    now_us.store(start_us);
    abort_delay_v.store(default_abort_delay);
}

} // namespace detail

} // namespace tb::os

extern "C" {

void kiv_do_gettimeofday(kiv_u64 *sec, kiv_u32 *usec)
{
    tb::sched::point(tb::sched::Point::service, "kiv_do_gettimeofday");
    uint64_t t = tb::os::detail::clock_advance(1);
    if (sec)
        *sec = t / 1000000u;
    if (usec)
        *usec = static_cast<kiv_u32>(t % 1000000u);
}

void kiv_delay(kiv_u32 usec)
{
    tb::sched::point(tb::sched::Point::service, "kiv_delay");
    tb::os::detail::clock_advance(usec);
}

void kiv_set_abort_delay(kiv_u32 value)
{
    tb::sched::point(tb::sched::Point::service, "kiv_set_abort_delay");
    tb::os::abort_delay_v.store(value);
}

void kiv_abort_dma_sleep(void)
{
    tb::sched::point(tb::sched::Point::service, "kiv_abort_dma_sleep");
    tb::might_sleep("kiv_abort_dma_sleep");
    tb::event("abort_sleep");
    tb::os::detail::clock_advance(uint64_t{tb::os::abort_delay_v.load()} * 1000u);
}

} // extern "C"
