// Shared between the OS-layer stand-in's translation units; not for tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "kiv_lnx_kernel.h"

namespace tb::os::detail {

// Ledger allocation used by services that create OS objects, so a sweep can
// fail them and a leak check sees them. dtor runs when reset_all drops a
// block that is still outstanding. Callers do their own might_sleep.
void *ledger_alloc(size_t size, const char *tag, void (*dtor)(void *));
void ledger_free(void *p, size_t size, const char *tag);

// True when the thread holds a lock that forbids sleeping; fills what with
// the innermost one.
bool holds_atomic_lock(const char **what);

// Calling thread's pid.
kiv_pid_t pid();

// For pinning a user buffer: true when [addr, addr+n) lies in a region of the
// calling process; gives the page-aligned start.
bool user_pages(uintptr_t addr, size_t n, uintptr_t *first_page);

// Advances the virtual clock; returns the new value in microseconds.
uint64_t clock_advance(uint64_t us);
uint64_t clock_peek();

std::chrono::steady_clock::time_point hang_deadline();

// Is [p, p+n) inside pages the OS layer handed out (for page copies)?
bool is_known_page(const void *page_start);

// A signal was sent: threads blocked on a lock re-check whether their
// take is interruptible and their process has one pending.
void kick_lock_waiters();

// Per-module resets, called by reset_all in this order.
void reset_locks();
void reset_waits();
void reset_time();
void reset_user();
void reset_memmap();
void reset_alloc();
void reset_log();

// Bumped by reset_all: thread-local state from an earlier test is stale.
uint64_t epoch();

} // namespace tb::os::detail

namespace tb::os::detail {

// Critical-section hooks for the channel-record side (tb_crit.cpp). lock is
// the spin lock actually taken (null: none, as with nolocks); board names
// the board for pairing. enter gives the virtual microseconds it waited.
uint64_t crit_enter(KivSpinLock_t *lock, const void *board, int tag);
// False when the thread is not inside the board's critical section; *tag
// and *held_us tell how it was entered.
bool crit_leave(const void *board, int *tag, uint64_t *held_us);

} // namespace tb::os::detail
