// Kernel log capture and the plain memory routines.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "os/tb.h"
#include "os/tb_os.h"
#include "os/tb_os_internal.h"
#include "os/tb_sched.h"

namespace tb::os {

namespace {

// Debug masks can make the core chatty; past this the oldest half goes.
constexpr size_t max_lines = 1u << 20;

std::mutex mu;
std::vector<std::string> lines; // guarded by mu

struct Prepend {
    uint64_t epoch = 0;
    std::string text;
};
thread_local Prepend tl_prepend;

// Gives this thread's pending prefix, first dropping any text whose epoch is from an earlier test.
std::string &prepend()
{
    uint64_t e = detail::epoch();
    if (tl_prepend.epoch != e) {
        tl_prepend.text.clear();
        tl_prepend.epoch = e;
    }
    return tl_prepend.text;
}

bool echo()
{
    // Read once per process; only the exact value "1" turns echoing on.
    static const bool on = [] {
        const char *v = getenv("KIV_TB_ECHO");
        return v && strcmp(v, "1") == 0;
    }();
    return on;
}

// Formats once into a 256-byte buffer; a 300-character message gives n=300, so the string is sized
// to 301 for the terminator, formatted again from the copied va_list (the first pass used up ap),
// then trimmed to 300. A negative n or an empty result gives an empty string.
std::string vformat(const char *fmt, va_list ap)
{
    if (!fmt)
        return "(null format)";
    // One pass for the usual line; a longer one is formatted again.
    char buf[256];
    va_list ap2;
    va_copy(ap2, ap);
    const int n = vsnprintf(buf, sizeof buf, fmt, ap);
    std::string s;
    if (n > 0 && static_cast<size_t>(n) < sizeof buf) {
        s.assign(buf, static_cast<size_t>(n));
    } else if (n > 0) {
        s.resize(static_cast<size_t>(n) + 1);
        vsnprintf(s.data(), s.size(), fmt, ap2);
        s.resize(static_cast<size_t>(n));
    }
    va_end(ap2);
    return s;
}

} // namespace

std::vector<std::string> log_lines()
{
    std::lock_guard<std::mutex> g(mu);
    // Returns a copy, so the caller reads it without holding mu.
    return lines;
}

void clear_log()
{
    std::lock_guard<std::mutex> g(mu);
    lines.clear();
}

bool log_contains(const std::string &text)
{
    std::lock_guard<std::mutex> g(mu);
    for (const auto &l : lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

namespace detail {

void reset_log()
{
    clear_log();
    // Clears only the calling thread's prefix; other threads' prefixes are dropped by the epoch
    // check in prepend().
    prepend().clear();
}

} // namespace detail

} // namespace tb::os

extern "C" {

void kiv_printk(const char *fmt, ...)
{
    tb::sched::point(tb::sched::Point::service, "kiv_printk");
    va_list ap;
    va_start(ap, fmt);
    std::string msg = tb::os::vformat(fmt, ap);
    va_end(ap);
    // The prefix is used by just the next kiv_printk on this thread, then cleared.
    std::string &pre = tb::os::prepend();
    std::string line = pre.empty() ? std::move(msg) : pre + msg;
    pre.clear();
    // One trailing newline is dropped because stored lines carry none, and the echo adds its own.
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    if (tb::os::echo())
        fprintf(stderr, "kiv: %s\n", line.c_str());
    std::lock_guard<std::mutex> g(tb::os::mu);
    // At 2^20 lines the oldest 2^19 go, leaving 2^19+1 after the push.
    if (tb::os::lines.size() >= tb::os::max_lines)
        tb::os::lines.erase(tb::os::lines.begin(),
                            tb::os::lines.begin() + static_cast<long>(tb::os::max_lines / 2));
    tb::os::lines.push_back(std::move(line));
}

void kiv_printk_prepend(const char *fmt, ...)
{
    tb::sched::point(tb::sched::Point::service, "kiv_printk_prepend");
    va_list ap;
    va_start(ap, fmt);
    tb::os::prepend() = tb::os::vformat(fmt, ap);
    va_end(ap);
}

void *kiv_memcpy(void *to, const void *from, unsigned long n)
{
    tb::sched::point(tb::sched::Point::service, "kiv_memcpy");
    // A zero length never reaches memcpy, so a null pointer with n=0 just returns to.
    return n ? memcpy(to, from, n) : to;
}

void *kiv_memset(void *to, int c, unsigned long n)
{
    tb::sched::point(tb::sched::Point::service, "kiv_memset");
    return n ? memset(to, c, n) : to;
}

} // extern "C"
