// Test-side controls of the stand-in OS layer: ledgers to inspect, faults to
// inject, processes to act as, virtual time and ticks to drive.
//
// Everything here is for tests and the harness; the core only sees the
// kiv_* services of kiv_lnx_kernel.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kiv_lnx_kernel.h"

namespace tb {

// Runs at the start of every reset_all(), before the OS layer clears its own
// ledgers, so a stand-in can drop state that refers to them. Register once
// (hooks accumulate).
void on_reset(std::function<void()> hook);

} // namespace tb

namespace tb::os {

// ---- allocation ledger ----------------------------------------------------

enum class Allocator { vmalloc, kernel_mem };

struct Allocation {
    const void *ptr;
    size_t size;
    std::string tag;
    Allocator allocator;
};

std::vector<Allocation> outstanding_allocations();
size_t outstanding_bytes();
// Fails the test once per leaked block, live buffer mapping and live bus
// page; true when nothing is left.
bool check_no_leaks();

// Allocation faults. Every allocation counts, including the wait handles,
// spin locks and mutexes the services create.
void fail_nth_alloc(unsigned n); // 1 = the next one; 0 cancels
void fail_alloc_tag(const std::string &tag);
void clear_alloc_faults();
// vmalloc refuses larger blocks (as a kernel short of address space
// would); back to 1 GiB at reset.
void set_vmalloc_limit(size_t bytes);
bool alloc_fault_pending(); // an Nth-allocation fault has not fired yet
unsigned long allocation_attempts(); // since the last reset, failed ones too

// ---- locks ------------------------------------------------------------------

// Locks the calling thread holds, innermost last ("critical section tag 3").
std::vector<std::string> held_locks();
// The innermost of them as a key cheap enough to take on every register
// access; lock_name() makes its text ("" for none).
struct LockKey {
    int kind = -1; // none
    const void *obj = nullptr;
    int tag = 0;
    bool operator<(const LockKey &o) const
    {
        const auto a = reinterpret_cast<uintptr_t>(obj), b = reinterpret_cast<uintptr_t>(o.obj);
        return kind != o.kind ? kind < o.kind : a != b ? a < b : tag < o.tag;
    }
};
LockKey innermost_held_lock_key();
std::string lock_name(const LockKey &k);
size_t held_lock_count();
// Fails when the calling thread or any other holds a lock of the OS layer.
bool assert_no_locks_held();

// ---- waits, ticks, signals ----------------------------------------------------
// Waits give 0 once the flag differs from the value, -4 for a signal
// (interruptible forms), -110 when the limit ran out. A limit of t ticks runs
// out once the tick clock has moved t past the wait's start (t <= 0: at once,
// if the flag still holds the value); real time never makes it run out.

void advance_ticks(long n);
long ticks();
void set_hz(int hz);
// Real-time safety net for waits and lock acquisitions (default 20 s): past
// it the test fails ("wait hung") instead of hanging.
void set_hang_limit_ms(unsigned ms);

// A signal stays pending for the pid (as a signal does during a system call)
// until cleared: every interruptible sleep of that pid gives -4, and so does
// a kiv_lock_mutex of that pid that would wait, or waits, for the mutex (as
// mutex_lock_interruptible does); a free mutex is taken, and
// kiv_trylock_mutex never fails for a signal.
void send_signal(kiv_pid_t pid);
void clear_signal(kiv_pid_t pid);
bool signal_pending(kiv_pid_t pid);

int sleepers(KivWaitHandle h);
// Blocks (at most timeout_ms of real time) until n threads sleep on h; n
// must be at least 1.
bool wait_for_sleepers(KivWaitHandle h, int n, unsigned timeout_ms = 10000);
// Blocks (at most timeout_ms of real time) until no thread sleeps on h, a
// woken one counting until it has run; fails naming `what` when one stays.
bool expect_no_sleepers(KivWaitHandle h, const char *what, unsigned timeout_ms = 10000);
// Exactly n threads sleep on h, once every one woken from it has run (left
// or gone back to sleep); fails naming `what` otherwise. For "the waiter
// sleeps on", where a sleeper woken a moment ago still counts. The sleepers
// must be threads the test drives (tb::sched::Tracked).
bool expect_asleep(KivWaitHandle h, int n, const char *what, unsigned timeout_ms = 10000);
// Times any thread went (back) to sleep on h after checking its condition;
// waiting for it to grow shows that a wake-up was looked at and refused.
unsigned long sleep_count(KivWaitHandle h);
bool wait_for_sleep_count(KivWaitHandle h, unsigned long n, unsigned timeout_ms = 10000);

// ---- time ------------------------------------------------------------------------
// Each kiv_do_gettimeofday moves the clock on by 1 us, kiv_delay by its
// argument in us, kiv_abort_dma_sleep by the abort delay in ms.

uint64_t clock_us();
void set_clock_us(uint64_t us);
kiv_u32 abort_delay();

// ---- processes and user memory ------------------------------------------------------

constexpr kiv_pid_t default_pid = 1000;
void set_current_pid(kiv_pid_t pid); // per thread
kiv_pid_t current_pid();

class PidScope {
public:
    explicit PidScope(kiv_pid_t pid) : saved_(current_pid()) { set_current_pid(pid); }
    ~PidScope() { set_current_pid(saved_); }
    PidScope(const PidScope &) = delete;
    PidScope &operator=(const PidScope &) = delete;

private:
    kiv_pid_t saved_;
};

// Page-aligned region of the pid's address space, zero-filled. The address
// given is never accessible (as the kernel's SMAP keeps user memory from the
// driver): copies reach the bytes only as that pid, tests through user_view.
void *user_alloc(kiv_pid_t pid, size_t size);
void user_free(kiv_pid_t pid, void *addr);
// The accessible view of [addr, addr+n) of pid's memory, or null when the
// range is not inside one region of that process.
void *user_view(kiv_pid_t pid, const void *addr, size_t n);
size_t failed_user_copies(); // copies and verifies refused since reset

// ---- buffer memory and the bus ---------------------------------------------------------
// kiv_mem_map_setup pins the caller's memory at the mapping's user_addr when
// its user_mem is set (whoever plays the OS layer's ioctl side sets both);
// otherwise it builds the list over the mapping's driver pages, allocating
// them when it holds none or too few.

// Host address behind [bus, bus+len) when that lies inside one mapped page
// (a data or scatter-gather page); null otherwise.
void *bus_to_host(uint32_t bus, size_t len);
// A program may hand the core bus addresses of memory it owns itself (a
// buffer pointed at one bus address, physical list entries): the OS layer
// maps none of it. Whoever plays the programs names each such address; the
// engine models then stand in for the memory behind it, up to what one
// scatter-gather entry reaches (64 KiB). Any other unmapped address stays
// the core's fault. Dropped at reset.
void name_program_bus_address(uint32_t bus);
bool is_program_bus_memory(uint32_t bus, size_t len);
size_t live_mappings();
size_t live_bus_pages();
// Lists set up and not yet unmapped with kiv_pci_unmap_sg (the DMA ledger).
size_t dma_mapped_lists();
// A DMA engine model answers whether it still holds (will fetch or move
// through) the bus page at bus_page, naming itself in *who. Unmapping or
// releasing such a page fails the test. Dropped at reset.
using BusHolder = std::function<bool(uint32_t bus_page, std::string *who)>;
void add_bus_holder(BusHolder fn);
// Host address of a page object the core handed out (kiv_get_dmamem_page):
// what the process sees where the OS layer maps it; null when unknown.
void *page_host(const void *page_object);
void fail_nth_mem_map(unsigned n); // next Nth setup/alloc_kernel; 0 cancels
// A buffer of driver pages larger than this is refused as a kernel short of
// memory would refuse it (the fuzzer: a mapping of 200 MB would take
// seconds); no limit again at reset.
void set_driver_pages_limit(size_t bytes);

// What kiv_mmap_vmap_address receives as its opaque request.
struct MmapRequest {
    unsigned long pgoff = 0;
    unsigned long length = 0;
    int result = 0; // what the service answers
    // filled by the service
    int calls = 0;
    struct kivstr *dev = nullptr;
    kiv_phys_address_t mem0 = 0;
    kiv_phys_address_t mem1 = 0;
};

// ---- log -------------------------------------------------------------------------------

// One line per kiv_printk (with the pending prepend text, trailing newline
// dropped). Echoed to stderr when KIV_TB_ECHO=1.
std::vector<std::string> log_lines();
void clear_log();
bool log_contains(const std::string &text);

} // namespace tb::os
