// Processes and their address spaces. A user range is valid for the calling
// process only when it lies inside one region that process owns; anything
// else fails the copy as the kernel's would (nothing copied), without
// touching other memory. Bad user addresses are legitimate input, so they
// are not test failures.
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "os/tb.h"
#include "os/tb_os.h"
#include "os/tb_os_internal.h"

namespace tb::os {

namespace {

constexpr size_t page = KIV_PAGE_SIZE;
constexpr int err_fault = -14;

struct Region {
    kiv_pid_t pid;
    size_t size;    // usable bytes from the key
    void *map_base; // including the guard pages
    size_t map_len;
};

thread_local kiv_pid_t tl_pid = default_pid;

// Held across copies, so a region cannot vanish under one.
std::mutex mu;
std::map<uintptr_t, Region> regions; // guarded by mu
std::atomic<size_t> refused{0};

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

bool user_range_ok(const void *addr, size_t n)
{
    return region_of(tl_pid, reinterpret_cast<uintptr_t>(addr), n) != nullptr;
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
    if (size != 0 && !user_range_ok(user_addr, size)) {
        refused.fetch_add(1);
        return err_fault;
    }
    return 0;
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
    size_t usable = (size ? size + page - 1 : page) / page * page;
    size_t len = usable + 2 * page;
    // Low addresses, so a 32-bit caller's pointers reach every region.
#ifdef MAP_32BIT
    void *m = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
#else
    void *m = mmap(low_hint(len), len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m != MAP_FAILED && reinterpret_cast<uintptr_t>(m) + len > (uintptr_t{1} << 32)) {
        munmap(m, len);
        return nullptr;
    }
#endif
    if (m == MAP_FAILED)
        return nullptr;
    char *base = static_cast<char *>(m) + page;
    if (mprotect(base, usable, PROT_READ | PROT_WRITE) != 0) {
        munmap(m, len);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(mu);
    regions[reinterpret_cast<uintptr_t>(base)] = Region{pid, usable, m, len};
    return base;
}

void user_free(kiv_pid_t pid, void *addr)
{
    std::lock_guard<std::mutex> g(mu);
    auto it = regions.find(reinterpret_cast<uintptr_t>(addr));
    if (it == regions.end() || it->second.pid != pid) {
        tb::fail("user_free(%d, %p): no such region of that process", pid, addr);
        return;
    }
    munmap(it->second.map_base, it->second.map_len);
    regions.erase(it);
}

size_t failed_user_copies() { return refused.load(); }

namespace detail {

kiv_pid_t pid() { return tl_pid; }

// The pid's pages behind [addr, addr+n), for pinning a user buffer. Fills
// the page-aligned start; false when the range is not the caller's.
bool user_pages(uintptr_t addr, size_t n, uintptr_t *first_page)
{
    std::lock_guard<std::mutex> g(mu);
    if (!region_of(tl_pid, addr, n))
        return false;
    *first_page = addr & ~uintptr_t{page - 1};
    return true;
}

void reset_user()
{
    std::lock_guard<std::mutex> g(mu);
    for (auto &[base, r] : regions)
        munmap(r.map_base, r.map_len);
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
    tb::might_sleep("kiv_copy_from_user");
    if (n == 0)
        return 0;
    std::lock_guard<std::mutex> g(mu);
    if (!user_range_ok(from_user, n))
        return refuse(n);
    memcpy(to, from_user, n);
    return 0;
}

unsigned long kiv_copy_to_user(void *to_user, const void *from, unsigned long n)
{
    tb::might_sleep("kiv_copy_to_user");
    if (n == 0)
        return 0;
    std::lock_guard<std::mutex> g(mu);
    if (!user_range_ok(to_user, n))
        return refuse(n);
    memcpy(to_user, from, n);
    return 0;
}

unsigned long kiv_copy_pages_to_user(void *to_user, void **page_addresses, unsigned long n)
{
    tb::might_sleep("kiv_copy_pages_to_user");
    if (n == 0)
        return 0;
    if (!pages_ok(page_addresses, n, "kiv_copy_pages_to_user"))
        return n;
    std::lock_guard<std::mutex> g(mu);
    if (!user_range_ok(to_user, n))
        return refuse(n);
    char *dst = static_cast<char *>(to_user);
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
    tb::might_sleep("kiv_copy_pages_from_user");
    if (n == 0)
        return 0;
    if (!pages_ok(page_addresses, n, "kiv_copy_pages_from_user"))
        return n;
    std::lock_guard<std::mutex> g(mu);
    if (!user_range_ok(from_user, n))
        return refuse(n);
    const char *src = static_cast<const char *>(from_user);
    for (unsigned long done = 0, i = 0; done < n; ++i) {
        unsigned long k = n - done < page ? n - done : page;
        memcpy(page_addresses[i], src + done, k);
        done += k;
    }
    return 0;
}

int kiv_verify_area_read(const void *user_addr, unsigned long size)
{
    tb::might_sleep("kiv_verify_area_read");
    return verify(user_addr, size);
}

int kiv_verify_area_write(void *user_addr, unsigned long size)
{
    tb::might_sleep("kiv_verify_area_write");
    return verify(user_addr, size);
}

kiv_pid_t kiv_get_current_pid(void) { return tl_pid; }

} // extern "C"
