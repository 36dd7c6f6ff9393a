// Processes and their address spaces. A user range is valid for the calling
// process only when it lies inside one region that process owns; anything
// else fails the copy as the kernel's would (nothing copied), without
// touching other memory. Bad user addresses are legitimate input, so they
// are not test failures.
//
// Every region is mapped twice from one memfd, as SMAP leaves it to a
// kernel: the address handed out (and so to the core) is never accessible,
// and the bytes are reached only through a second view that the user-copy
// services, the pinning for DMA and the harness translate to. A core that
// dereferences a user pointer faults at the culprit.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "os/tb.h"
#include "os/tb_os.h"
#include "os/tb_os_internal.h"
#include "os/tb_sched.h"

namespace tb::os {

namespace {

constexpr size_t page = KIV_PAGE_SIZE;
constexpr int err_fault = -14;

struct Region {
    kiv_pid_t pid;
    size_t size;     // usable bytes from the key (the user address)
    char *view;      // the same bytes, accessible, for the services
    void *view_base; // the view including its guard pages
    size_t view_len;
};

thread_local kiv_pid_t tl_pid = default_pid;

// Held across copies, so a region cannot vanish under one.
std::mutex mu;
std::map<uintptr_t, Region> regions; // guarded by mu
// Regions of earlier tests, no process's any more but still mapped, for
// reuse: unmapping costs a TLB flush on every CPU the process ran on, and
// the fuzz target maps the same few regions for every input.
constexpr size_t max_spare = 64;
std::multimap<size_t, std::pair<uintptr_t, Region>> spare; // by size; guarded by mu
std::atomic<size_t> refused{0};

// The user views, for the fault handler, which may not take mu.
constexpr size_t max_traps = 4096;
std::atomic<uintptr_t> trap_lo[max_traps];
std::atomic<uintptr_t> trap_hi[max_traps];
struct sigaction old_segv;
std::once_flag trap_once;

void trap_add(uintptr_t lo, size_t n)
{
    for (size_t i = 0; i < max_traps; ++i) {
        uintptr_t expect = 0;
        if (trap_lo[i].compare_exchange_strong(expect, lo)) {
            trap_hi[i].store(lo + n);
            return;
        }
    }
}

void trap_remove(uintptr_t lo)
{
    for (size_t i = 0; i < max_traps; ++i) {
        if (trap_lo[i].load() == lo) {
            trap_hi[i].store(0);
            trap_lo[i].store(0);
            return;
        }
    }
}

void say(const char *s) { (void)!::write(2, s, strlen(s)); }

// Names the fault before the sanitizer (or the default action) reports the
// stack: an access to a user address is the core skipping the copy services.
void on_segv(int sig, siginfo_t *si, void *uc)
{
    const auto a = reinterpret_cast<uintptr_t>(si->si_addr);
    for (size_t i = 0; i < max_traps; ++i) {
        const uintptr_t lo = trap_lo[i].load(std::memory_order_relaxed);
        if (lo && a >= lo && a < trap_hi[i].load(std::memory_order_relaxed)) {
            say("TB FAIL: direct access to a user address: user memory is reached only "
                "through the user-copy services (the kernel's SMAP would fault here)\n");
            break;
        }
    }
    if (old_segv.sa_flags & SA_SIGINFO) {
        if (old_segv.sa_sigaction) {
            old_segv.sa_sigaction(sig, si, uc);
            return;
        }
    } else if (old_segv.sa_handler != SIG_DFL && old_segv.sa_handler != SIG_IGN) {
        old_segv.sa_handler(sig);
        return;
    }
    signal(sig, SIG_DFL); // the access faults again, now fatally
}

void install_trap()
{
    std::call_once(trap_once, [] {
        struct sigaction sa {};
        sa.sa_sigaction = on_segv;
        sa.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGSEGV, &sa, &old_segv);
    });
}

// The region of pid holding [addr, addr+n); null if none. Under mu.
const Region *region_of(kiv_pid_t pid, uintptr_t addr, size_t n)
{
    auto it = regions.upper_bound(addr);
    if (it == regions.begin())
        return nullptr;
    --it;
    const Region &r = it->second;
    if (r.pid != pid || addr - it->first > r.size || n > r.size - (addr - it->first))
        return nullptr;
    return &r;
}

// The accessible view of [addr, addr+n) of pid's memory; null if it is not
// all one region of that process. Under mu.
char *view_of(kiv_pid_t pid, const void *addr, size_t n)
{
    const auto a = reinterpret_cast<uintptr_t>(addr);
    const Region *r = region_of(pid, a, n);
    if (!r)
        return nullptr;
    auto it = regions.upper_bound(a);
    --it;
    return r->view + (a - it->first);
}

unsigned long refuse(unsigned long n)
{
    refused.fetch_add(1);
    return n;
}

// Page copies run over a buffer's page table; each page the copy reaches
// must be one the OS layer handed out.
bool pages_ok(void **pages, unsigned long n, const char *svc)
{
    if (!pages) {
        tb::fail("%s without a page table", svc);
        return false;
    }
    for (unsigned long i = 0; i * page < n; ++i) {
        if (!detail::is_known_page(pages[i])) {
            tb::fail("%s: page %lu (%p) is not a buffer page", svc, i, pages[i]);
            return false;
        }
    }
    return true;
}

int verify(const void *user_addr, unsigned long size)
{
    std::lock_guard<std::mutex> g(mu);
    if (size != 0 && !view_of(tl_pid, user_addr, size)) {
        refused.fetch_add(1);
        return err_fault;
    }
    return 0;
}

void unmap_region(const Region &r, uintptr_t user)
{
    trap_remove(user);
    munmap(reinterpret_cast<void *>(user), r.size);
    munmap(r.view_base, r.view_len);
}

} // namespace

void set_current_pid(kiv_pid_t pid)
{
    if (pid <= 0) {
        tb::fail("set_current_pid(%d): a process id is positive", pid);
        return;
    }
    tl_pid = pid;
}

kiv_pid_t current_pid() { return tl_pid; }

#ifndef MAP_32BIT
// Where MAP_32BIT does not exist (AArch64), a hint below 4 GiB that moves
// on with each region; the kernel takes it when the range is free.
void *low_hint(size_t len)
{
    static std::atomic<uintptr_t> next{0x40000000};
    return reinterpret_cast<void *>(next.fetch_add((len + 0xFFFF) & ~uintptr_t{0xFFFF}));
}
#endif

void *user_alloc(kiv_pid_t pid, size_t size)
{
    install_trap();
    size_t usable = (size ? size + page - 1 : page) / page * page;
    {
        std::lock_guard<std::mutex> g(mu);
        auto it = spare.find(usable);
        if (it != spare.end()) {
            auto [user, r] = it->second;
            spare.erase(it);
            memset(r.view, 0, usable); // as fresh memory reads
            r.pid = pid;
            trap_add(user, usable);
            regions[user] = r;
            return reinterpret_cast<void *>(user);
        }
    }
    int fd = memfd_create("tb-user", MFD_CLOEXEC);
    if (fd < 0)
        return nullptr;
    if (ftruncate(fd, static_cast<off_t>(usable)) != 0) {
        close(fd);
        return nullptr;
    }
    // Low addresses, so a 32-bit caller's pointers reach every region.
#ifdef MAP_32BIT
    void *user = mmap(nullptr, usable, PROT_NONE, MAP_SHARED | MAP_32BIT, fd, 0);
#else
    void *user = mmap(low_hint(usable), usable, PROT_NONE, MAP_SHARED, fd, 0);
    if (user != MAP_FAILED && reinterpret_cast<uintptr_t>(user) + usable > (uintptr_t{1} << 32)) {
        munmap(user, usable);
        user = MAP_FAILED;
    }
#endif
    // The view has an inaccessible page on each side.
    size_t len = usable + 2 * page;
    void *base = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void *view = MAP_FAILED;
    if (base != MAP_FAILED)
        view = mmap(static_cast<char *>(base) + page, usable, PROT_READ | PROT_WRITE,
                    MAP_SHARED | MAP_FIXED, fd, 0);
    close(fd);
    if (user == MAP_FAILED || view == MAP_FAILED) {
        if (user != MAP_FAILED)
            munmap(user, usable);
        if (base != MAP_FAILED)
            munmap(base, len);
        return nullptr;
    }
    trap_add(reinterpret_cast<uintptr_t>(user), usable);
    std::lock_guard<std::mutex> g(mu);
    regions[reinterpret_cast<uintptr_t>(user)] =
        Region{pid, usable, static_cast<char *>(view), base, len};
    return user;
}

void user_free(kiv_pid_t pid, void *addr)
{
    std::lock_guard<std::mutex> g(mu);
    auto it = regions.find(reinterpret_cast<uintptr_t>(addr));
    if (it == regions.end() || it->second.pid != pid) {
        tb::fail("user_free(%d, %p): no such region of that process", pid, addr);
        return;
    }
    unmap_region(it->second, it->first);
    regions.erase(it);
}

void *user_view(kiv_pid_t pid, const void *addr, size_t n)
{
    std::lock_guard<std::mutex> g(mu);
    return view_of(pid, addr, n ? n : 1);
}

size_t failed_user_copies() { return refused.load(); }

namespace detail {

kiv_pid_t pid() { return tl_pid; }

// The pid's pages behind [addr, addr+n), for pinning a user buffer: fills
// the page-aligned start of their accessible view; false when the range is
// not the caller's.
bool user_pages(uintptr_t addr, size_t n, uintptr_t *first_page)
{
    std::lock_guard<std::mutex> g(mu);
    char *v = view_of(tl_pid, reinterpret_cast<const void *>(addr), n);
    if (!v)
        return false;
    *first_page = reinterpret_cast<uintptr_t>(v) & ~uintptr_t{page - 1};
    return true;
}

void reset_user()
{
    std::lock_guard<std::mutex> g(mu);
    for (auto &[user, r] : regions) {
        if (spare.size() < max_spare) {
            trap_remove(user);
            spare.emplace(r.size, std::make_pair(user, r));
        } else {
            unmap_region(r, user);
        }
    }
    regions.clear();
    refused.store(0);
    tl_pid = default_pid;
}

} // namespace detail

} // namespace tb::os

using namespace tb::os;

extern "C" {

unsigned long kiv_copy_from_user(void *to, const void *from_user, unsigned long n)
{
    tb::sched::point(tb::sched::Point::service, "kiv_copy_from_user");
    tb::might_sleep("kiv_copy_from_user");
    if (n == 0)
        return 0;
    std::lock_guard<std::mutex> g(mu);
    const char *src = view_of(tl_pid, from_user, n);
    if (!src)
        return refuse(n);
    memcpy(to, src, n);
    return 0;
}

unsigned long kiv_copy_to_user(void *to_user, const void *from, unsigned long n)
{
    tb::sched::point(tb::sched::Point::service, "kiv_copy_to_user");
    tb::might_sleep("kiv_copy_to_user");
    if (n == 0)
        return 0;
    std::lock_guard<std::mutex> g(mu);
    char *dst = view_of(tl_pid, to_user, n);
    if (!dst)
        return refuse(n);
    memcpy(dst, from, n);
    return 0;
}

unsigned long kiv_copy_pages_to_user(void *to_user, void **page_addresses, unsigned long n)
{
    tb::sched::point(tb::sched::Point::service, "kiv_copy_pages_to_user");
    tb::might_sleep("kiv_copy_pages_to_user");
    if (n == 0)
        return 0;
    if (!pages_ok(page_addresses, n, "kiv_copy_pages_to_user"))
        return n;
    std::lock_guard<std::mutex> g(mu);
    char *dst = view_of(tl_pid, to_user, n);
    if (!dst)
        return refuse(n);
    for (unsigned long done = 0, i = 0; done < n; ++i) {
        unsigned long k = n - done < page ? n - done : page;
        memcpy(dst + done, page_addresses[i], k);
        done += k;
    }
    return 0;
}

unsigned long kiv_copy_pages_from_user(void **page_addresses, const void *from_user,
                                       unsigned long n)
{
    tb::sched::point(tb::sched::Point::service, "kiv_copy_pages_from_user");
    tb::might_sleep("kiv_copy_pages_from_user");
    if (n == 0)
        return 0;
    if (!pages_ok(page_addresses, n, "kiv_copy_pages_from_user"))
        return n;
    std::lock_guard<std::mutex> g(mu);
    const char *src = view_of(tl_pid, from_user, n);
    if (!src)
        return refuse(n);
    for (unsigned long done = 0, i = 0; done < n; ++i) {
        unsigned long k = n - done < page ? n - done : page;
        memcpy(page_addresses[i], src + done, k);
        done += k;
    }
    return 0;
}

int kiv_verify_area_read(const void *user_addr, unsigned long size)
{
    tb::sched::point(tb::sched::Point::service, "kiv_verify_area_read");
    tb::might_sleep("kiv_verify_area_read");
    return verify(user_addr, size);
}

int kiv_verify_area_write(void *user_addr, unsigned long size)
{
    tb::sched::point(tb::sched::Point::service, "kiv_verify_area_write");
    tb::might_sleep("kiv_verify_area_write");
    return verify(user_addr, size);
}

kiv_pid_t kiv_get_current_pid(void)
{
    tb::sched::point(tb::sched::Point::service, "kiv_get_current_pid");
    return tl_pid;
}

} // extern "C"
