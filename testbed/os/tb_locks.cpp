// Locks with real mutual exclusion and a per-thread record of what is held.
//
// Ranks, outermost first: register mutex (any kiv mutex) 1, board critical
// section 2, abort lock (any spin lock taken directly) 3. A lock may only be
// taken while every held lock ranks lower. The buffer-mapping mutex stands
// alone: nothing held when it is taken, nothing taken while it is held.
// A violation is reported before blocking, and the lock is then only taken
// when it is free, so a broken order cannot hang the test.
//
// kiv_lock_mutex stands for the kernel layer's mutex_lock_interruptible: a
// take that would wait, or waits, while the caller's process has a signal
// pending gives -4 and takes nothing, so every guard's failure branch can
// be reached. The buffer-mapping mutex's take is not interruptible.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <set>

#include "os/tb.h"
#include "os/tb_os.h"
#include "os/tb_os_internal.h"
#include "os/tb_sched.h"

namespace {

struct LockCore {
    std::mutex m;
    std::condition_variable cv;
    uint64_t owner = 0; // thread serial; 0 = free. Guarded by m.
    int waiters = 0;    // threads blocked on it; guarded by m
};

constexpr uint32_t spin_magic = 0x5350494eu;  // "SPIN"
constexpr uint32_t mutex_magic = 0x4d555458u; // "MUTX"
constexpr uint32_t dead_magic = 0xdeadbeefu;

} // namespace

struct kiv_os_spinlock {
    uint32_t magic = spin_magic;
    LockCore core;
};

struct kiv_os_mutex {
    uint32_t magic = mutex_magic;
    LockCore core;
};

namespace tb::os {

namespace {

enum class LockKind { map_mutex, mutex, crit, spin };

struct Held {
    LockKind kind;
    const void *obj; // the lock object; the board for a critical section
    LockCore *core;  // null when nothing was taken (nolocks, refused order)
    int rank;
    int tag;
    unsigned long token;
    uint64_t since_us;
};

struct ThreadLocks {
    uint64_t epoch = 0;
    std::vector<Held> held;
};

thread_local ThreadLocks tl_locks;

std::atomic<uint64_t> next_thread_serial{1};
thread_local uint64_t tl_serial = 0;

uint64_t me()
{
    if (tl_serial == 0)
        tl_serial = next_thread_serial.fetch_add(1, std::memory_order_relaxed);
    return tl_serial;
}

std::vector<Held> &held()
{
    uint64_t e = detail::epoch();
    if (tl_locks.epoch != e) {
        tl_locks.held.clear(); // left over from an earlier test
        tl_locks.epoch = e;
    }
    return tl_locks.held;
}

LockCore map_core;
std::atomic<unsigned long> next_token{1};

std::mutex live_mu;
std::set<LockCore *> live; // guarded by live_mu

std::string describe(const Held &h)
{
    char buf[96];
    switch (h.kind) {
    case LockKind::map_mutex: return "the buffer-mapping mutex";
    case LockKind::mutex: snprintf(buf, sizeof buf, "mutex %p", h.obj); break;
    case LockKind::crit:
        snprintf(buf, sizeof buf, "the board critical section (tag %d)", h.tag);
        break;
    case LockKind::spin: snprintf(buf, sizeof buf, "spin lock %p", h.obj); break;
    }
    return buf;
}

// Reports every order violation; true when blocking on the lock is safe.
// want describes the lock asked for; its name is only made for a report.
bool order_ok(const Held &want)
{
    bool ok = true;
    for (const Held &h : held()) {
        if (h.kind == LockKind::map_mutex) {
            tb::fail("%s taken while holding the buffer-mapping mutex", describe(want).c_str());
        } else if (want.kind == LockKind::map_mutex) {
            tb::fail("the buffer-mapping mutex taken while holding %s", describe(h).c_str());
        } else if ((h.obj == want.obj && h.kind == want.kind) ||
                   (want.core && h.core == want.core)) {
            tb::fail("%s taken again by the thread holding it: deadlock", describe(want).c_str());
        } else if (h.rank >= want.rank) {
            tb::fail("lock order: %s taken while holding %s", describe(want).c_str(),
                     describe(h).c_str());
        } else {
            continue;
        }
        ok = false;
    }
    return ok;
}

bool core_try(LockCore &c)
{
    std::lock_guard<std::mutex> g(c.m);
    if (c.owner != 0)
        return false;
    c.owner = me();
    return true;
}

enum class Acquire { taken, interrupted, hung };

// An interruptible take gives up, as mutex_lock_interruptible does, when it
// would wait (or waits) while its process has a signal pending; a free lock
// is taken whatever is pending.
Acquire core_acquire(LockCore &c, const Held &want, bool interruptible)
{
    const kiv_pid_t pid = detail::pid();
    std::unique_lock<std::mutex> lk(c.m);
    if (c.owner == 0) { // free: the thread never stopped running
        c.owner = me();
        return Acquire::taken;
    }
    auto deadline = detail::hang_deadline();
    ++c.waiters;
    Acquire got = Acquire::taken;
    while (c.owner != 0) {
        if (interruptible && signal_pending(pid)) {
            got = Acquire::interrupted;
            break;
        }
        tb::sched::set_state(tb::sched::State::blocked, &c);
        if (c.cv.wait_until(lk, deadline) == std::cv_status::timeout && c.owner != 0) {
            --c.waiters;
            tb::sched::set_state(tb::sched::State::running, nullptr);
            tb::fail("%s: still not free at the hang limit (deadlock?)", describe(want).c_str());
            return Acquire::hung;
        }
    }
    --c.waiters;
    tb::sched::set_state(tb::sched::State::running, nullptr);
    if (got == Acquire::taken)
        c.owner = me();
    return got;
}

void core_release(LockCore &c)
{
    std::lock_guard<std::mutex> g(c.m);
    c.owner = 0;
    // Only a blocked thread has a state to change and a queue to leave.
    if (c.waiters == 0)
        return;
    tb::sched::wake_on(&c, false);
    // Under the lock: the next owner may destroy the object once it is free.
    c.cv.notify_one();
}

uint64_t core_owner(LockCore &c)
{
    std::lock_guard<std::mutex> g(c.m);
    return c.owner;
}

constexpr size_t kInterrupted = ~size_t{0};

// Order check, then the lock itself. Records the entry; gives the index,
// or kInterrupted when an interruptible take gave up (nothing recorded).
size_t take(LockKind kind, int rank, const void *obj, LockCore *core, int tag,
            bool interruptible = false)
{
    const Held want{kind, obj, core, rank, tag, 0, 0};
    bool ok = order_ok(want);
    LockCore *taken = nullptr;
    if (core) {
        bool got = false;
        if (!ok) {
            got = core_try(*core);
        } else {
            const Acquire a = core_acquire(*core, want, interruptible);
            if (a == Acquire::interrupted)
                return kInterrupted;
            got = a == Acquire::taken;
        }
        if (got)
            taken = core;
    }
    auto &h = held();
    h.push_back(Held{kind, obj, taken, rank, tag, 0, detail::clock_peek()});
    return h.size() - 1;
}

// Innermost entry holding that lock; -1 if none.
long find_core(const LockCore *c)
{
    auto &h = held();
    for (size_t i = h.size(); i-- > 0;)
        if (h[i].core == c)
            return static_cast<long>(i);
    return -1;
}

// Innermost entry of that kind and object held by this thread; -1 if none.
long find_held(LockKind kind, const void *obj)
{
    auto &h = held();
    for (size_t i = h.size(); i-- > 0;)
        if (h[i].kind == kind && h[i].obj == obj)
            return static_cast<long>(i);
    return -1;
}

void drop(size_t i)
{
    auto &h = held();
    LockCore *c = h[i].core;
    h.erase(h.begin() + static_cast<long>(i));
    if (c)
        core_release(*c);
}

template <class T> bool object_ok(T *o, uint32_t magic, const char *svc)
{
    if (!o) {
        tb::fail("%s on a null lock", svc);
        return false;
    }
    if (o->magic != magic) {
        tb::fail("%s on %p, which is not a live lock of that kind", svc, static_cast<void *>(o));
        return false;
    }
    return true;
}

void live_add(LockCore *c)
{
    std::lock_guard<std::mutex> g(live_mu);
    live.insert(c);
}

void live_remove(LockCore *c)
{
    std::lock_guard<std::mutex> g(live_mu);
    live.erase(c);
}

template <class T> void destroy_object(void *p)
{
    T *o = static_cast<T *>(p);
    live_remove(&o->core);
    o->magic = dead_magic;
    o->~T();
}

// Destroying a held lock is the holder's bug: report it, forget this
// thread's hold, and free it anyway (as the kernel would; a later unlock
// by another holder then shows up as a use after free).
template <class T> void check_unheld(T *o, const char *svc)
{
    uint64_t owner = core_owner(o->core);
    if (owner == 0)
        return;
    tb::fail("%s of %p while it is held", svc, static_cast<void *>(o));
    long i = owner == me() ? find_core(&o->core) : -1;
    if (i >= 0)
        drop(static_cast<size_t>(i));
}

} // namespace

std::vector<std::string> held_locks()
{
    std::vector<std::string> out;
    for (const Held &h : held())
        out.push_back(describe(h));
    return out;
}

LockKey innermost_held_lock_key()
{
    const std::vector<Held> &h = held();
    if (h.empty())
        return {};
    return {static_cast<int>(h.back().kind), h.back().obj, h.back().tag};
}

std::string lock_name(const LockKey &k)
{
    if (k.kind < 0)
        return {};
    Held h{};
    h.kind = static_cast<LockKind>(k.kind);
    h.obj = k.obj;
    h.tag = k.tag;
    return describe(h);
}

size_t held_lock_count() { return held().size(); }

bool assert_no_locks_held()
{
    bool clean = true;
    for (const Held &h : held()) {
        tb::fail("still held at the end: %s", describe(h).c_str());
        clean = false;
    }
    if (!clean)
        return false;
    std::lock_guard<std::mutex> g(live_mu);
    for (LockCore *c : live) {
        if (core_owner(*c) != 0) {
            tb::fail("a lock (%p) is still held by another thread", static_cast<void *>(c));
            clean = false;
        }
    }
    if (core_owner(map_core) != 0) {
        tb::fail("the buffer-mapping mutex is still held by another thread");
        clean = false;
    }
    return clean;
}

namespace detail {

bool holds_atomic_lock(const char **what)
{
    auto &h = held();
    for (size_t i = h.size(); i-- > 0;) {
        if (h[i].kind == LockKind::crit || h[i].kind == LockKind::spin) {
            *what = h[i].kind == LockKind::crit ? "the board critical section" : "a spin lock";
            return true;
        }
    }
    return false;
}

uint64_t crit_enter(KivSpinLock_t *lock, const void *board, int tag)
{
    if (lock && !object_ok(lock, spin_magic, "kiv_start_critical_src"))
        lock = nullptr;
    uint64_t t0 = clock_peek();
    size_t i = take(LockKind::crit, 2, board, lock ? &lock->core : nullptr, tag);
    uint64_t t1 = clock_peek();
    held()[i].since_us = t1;
    return t1 - t0;
}

bool crit_leave(const void *board, int *tag, uint64_t *held_us)
{
    long i = find_held(LockKind::crit, board);
    if (i < 0)
        return false;
    Held &h = held()[static_cast<size_t>(i)];
    *tag = h.tag;
    *held_us = clock_peek() - h.since_us;
    drop(static_cast<size_t>(i));
    return true;
}

void kick_lock_waiters()
{
    std::lock_guard<std::mutex> g(live_mu);
    for (LockCore *c : live) {
        std::lock_guard<std::mutex> cg(c->m);
        if (c->waiters == 0)
            continue;
        tb::sched::wake_on(c, false);
        c->cv.notify_all();
    }
}

void reset_locks()
{
    {
        std::lock_guard<std::mutex> g(live_mu);
        live.clear();
    }
    std::lock_guard<std::mutex> g(map_core.m);
    map_core.owner = 0;
    map_core.cv.notify_all();
}

} // namespace detail

} // namespace tb::os

using namespace tb::os;

extern "C" {

KivSpinLock_t *kiv_create_spinlock(void)
{
    tb::sched::point(tb::sched::Point::service, "kiv_create_spinlock");
    tb::might_sleep("kiv_create_spinlock"); // the allocation behind it
    void *p = detail::ledger_alloc(sizeof(KivSpinLock_t), "spinlock",
                                   destroy_object<KivSpinLock_t>);
    if (!p)
        return nullptr;
    auto *l = new (p) KivSpinLock_t;
    live_add(&l->core);
    return l;
}

void kiv_destroy_spinlock(KivSpinLock_t *lock)
{
    if (!object_ok(lock, spin_magic, "kiv_destroy_spinlock"))
        return;
    check_unheld(lock, "kiv_destroy_spinlock");
    destroy_object<KivSpinLock_t>(lock);
    detail::ledger_free(lock, sizeof(KivSpinLock_t), "spinlock");
}

void kiv_start_intr_critical(KivSpinLock_t *lock, unsigned long *flags)
{
    tb::sched::point(tb::sched::Point::service, "kiv_start_intr_critical");
    if (!object_ok(lock, spin_magic, "kiv_start_intr_critical"))
        return;
    if (!flags)
        tb::fail("kiv_start_intr_critical without a flags word");
    size_t i = take(LockKind::spin, 3, lock, &lock->core, -1);
    unsigned long token = 0x200ul | (next_token.fetch_add(1, std::memory_order_relaxed) << 12);
    held()[i].token = token;
    if (flags)
        *flags = token;
}

void kiv_end_intr_critical(KivSpinLock_t *lock, unsigned long *flags)
{
    if (!object_ok(lock, spin_magic, "kiv_end_intr_critical"))
        return;
    long i = find_held(LockKind::spin, lock);
    if (i < 0) {
        tb::fail("kiv_end_intr_critical on spin lock %p, not held by this thread",
                 static_cast<void *>(lock));
        return;
    }
    unsigned long saved = held()[static_cast<size_t>(i)].token;
    if (!flags)
        tb::fail("kiv_end_intr_critical without a flags word");
    else if (*flags != saved)
        tb::fail("spin lock %p left with flags %#lx, entered with %#lx",
                 static_cast<void *>(lock), *flags, saved);
    drop(static_cast<size_t>(i));
    tb::sched::point(tb::sched::Point::spin_exit, "a spin lock");
}

KivMutex_t *kiv_create_mutex(void)
{
    tb::sched::point(tb::sched::Point::service, "kiv_create_mutex");
    tb::might_sleep("kiv_create_mutex");
    void *p = detail::ledger_alloc(sizeof(KivMutex_t), "mutex", destroy_object<KivMutex_t>);
    if (!p)
        return nullptr;
    auto *m = new (p) KivMutex_t;
    live_add(&m->core);
    return m;
}

void kiv_destroy_mutex(KivMutex_t *m)
{
    if (!object_ok(m, mutex_magic, "kiv_destroy_mutex"))
        return;
    check_unheld(m, "kiv_destroy_mutex");
    destroy_object<KivMutex_t>(m);
    detail::ledger_free(m, sizeof(KivMutex_t), "mutex");
}

int kiv_lock_mutex(KivMutex_t *m)
{
    tb::sched::point(tb::sched::Point::service, "kiv_lock_mutex");
    tb::might_sleep("kiv_lock_mutex");
    if (!object_ok(m, mutex_magic, "kiv_lock_mutex"))
        return -22;
    if (take(LockKind::mutex, 1, m, &m->core, -1, true) == kInterrupted)
        return -4;
    return 0;
}

int kiv_trylock_mutex(KivMutex_t *m)
{
    tb::sched::point(tb::sched::Point::service, "kiv_trylock_mutex");
    // Never sleeps, so no order rule applies beyond the mapping mutex's.
    if (tb::in_interrupt())
        tb::fail("kiv_trylock_mutex in interrupt context");
    if (!object_ok(m, mutex_magic, "kiv_trylock_mutex"))
        return 1;
    if (find_held(LockKind::map_mutex, &map_core) >= 0)
        tb::fail("mutex %p tried while holding the buffer-mapping mutex",
                 static_cast<void *>(m));
    if (!core_try(m->core))
        return 1;
    held().push_back(Held{LockKind::mutex, m, &m->core, 1, -1, 0, detail::clock_peek()});
    return 0;
}

void kiv_unlock_mutex(KivMutex_t *m)
{
    tb::sched::point(tb::sched::Point::service, "kiv_unlock_mutex");
    if (tb::in_interrupt())
        tb::fail("kiv_unlock_mutex in interrupt context");
    if (!object_ok(m, mutex_magic, "kiv_unlock_mutex"))
        return;
    long i = find_held(LockKind::mutex, m);
    if (i < 0) {
        tb::fail("kiv_unlock_mutex of mutex %p, not held by this thread",
                 static_cast<void *>(m));
        return;
    }
    drop(static_cast<size_t>(i));
}

void kiv_map_buffer_mutex_lock(void)
{
    tb::sched::point(tb::sched::Point::service, "kiv_map_buffer_mutex_lock");
    tb::might_sleep("kiv_map_buffer_mutex_lock");
    take(LockKind::map_mutex, 0, &map_core, &map_core, -1);
}

void kiv_map_buffer_mutex_unlock(void)
{
    tb::sched::point(tb::sched::Point::service, "kiv_map_buffer_mutex_unlock");
    long i = find_held(LockKind::map_mutex, &map_core);
    if (i < 0) {
        tb::fail("kiv_map_buffer_mutex_unlock without holding the buffer-mapping mutex");
        return;
    }
    drop(static_cast<size_t>(i));
}

} // extern "C"
