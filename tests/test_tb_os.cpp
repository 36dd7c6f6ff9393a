// The stand-in OS layer: every check fires when it should and stays quiet
// otherwise, and every service behaves as the core relies on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Kiv_Dev.h"
#if defined(__SANITIZE_ADDRESS__)
// GCC reports AddressSanitizer through __SANITIZE_ADDRESS__. Clang reports it through
// __has_feature instead. Both routes define the same KIV_TEST_ASAN, so the single #ifdef below
// pulls in the sanitizer interface and turns on the poison checks only in sanitized builds.
#define KIV_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang route. It is nested under a separate #elif defined(__has_feature) because writing
// __has_feature(...) directly in a condition is an error on a compiler that lacks that macro.
#define KIV_TEST_ASAN 1
#endif
#endif
#ifdef KIV_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif
#include "harness/harness.h"
#include "os/tb.h"
#include "os/tb_os.h"
#include "os/tb_sched.h"

// Every test here plants failures of the testbed's checks and takes them
// itself: none ends the program.
const bool kPlantsFailures = tb::harness::every_test_plants_failures();

namespace {

// Puts each entry on its own indented line, so an assertion's extra message prints every failure
// text in full. An empty vector gives an empty string, which adds nothing to the message.
std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (const auto &x : v)
        s += "\n  " + x;
    return s;
}

// The checks that fired since the last call, one per expected text in that
// order; leaves none behind for the harness.
void expect_failures(std::initializer_list<const char *> texts)
{
    // take_failures empties the ledger, as FailuresAreKeptUntilTaken shows. So even if the size
    // check below stops this helper early, no planted failure is left for the harness to find.
    auto f = tb::take_failures();
    // ASSERT_EQ inside a void helper returns from the helper only. The calling test carries on, so
    // a count mismatch does not skip the caller's later checks.
    ASSERT_EQ(f.size(), texts.size()) << joined(f);
    size_t i = 0;
    for (const char *t : texts) {
        // Matching is by substring, so each expected text may be a fragment of the message. Texts
        // and failures are paired by position: the first text goes with the first failure, and so
        // on.
        EXPECT_NE(f[i].find(t), std::string::npos) << "expected \"" << t << "\" in: " << f[i];
        ++i;
    }
}

// This also empties the ledger. So a later expect_failures counts only the failures that fired
// after this point.
void expect_no_failures()
{
    auto f = tb::take_failures();
    EXPECT_TRUE(f.empty()) << joined(f);
}

// Compares whole strings for an exact match across the event log. This is unlike expect_failures,
// which matches substrings.
bool has_event(const std::string &e)
{
    for (const auto &x : tb::events())
        if (x == e)
            return true;
    return false;
}

class TbOs : public ::testing::Test {
protected:
    // Each test starts from reset_all. As ResetRunsHooksAndClearsLedgers checks, it drops
    // outstanding allocations, failures, the interrupt-context flag and the pid override, so one
    // test's leftovers do not reach the next.
    void SetUp() override { tb::reset_all(); }
};

// A board of two channels, the way the core lays them out: channel 0 owns
// the critical-section lock, channel 1 reaches it through m_chan0_p.
struct Board {
    // Both channels point m_chan0_p at c0. So kiv_start_critical_src through either channel uses
    // c0's lock and counts into c0, as CriticalSectionCountsIntoChannelZero checks.
    std::unique_ptr<Kiv_Dev> c0 = std::make_unique<Kiv_Dev>();
    std::unique_ptr<Kiv_Dev> c1 = std::make_unique<Kiv_Dev>();
    // A spin lock of its own, apart from the board critical section. Tests take it with
    // kiv_start_intr_critical to check spin-lock context, lock rank and flag pairing.
    KivSpinLock_t *abort_lock = nullptr;

    // The two channels are wired first, so they share channel 0's lock. Then the critical-section
    // lock and the separate abort lock are created.
    Board()
    {
        c0->m_chan0_p = c0.get();
        c1->m_chan0_p = c0.get();
        c0->os.crit_lock = kiv_create_spinlock();
        // crit_lock_ptr holds the same lock as crit_lock. NolocksTakesNoLockButStillPairs takes it
        // directly through this pointer to show that the section left it free.
        c0->os.crit_lock_ptr = c0->os.crit_lock;
        abort_lock = kiv_create_spinlock();
    }
    ~Board()
    {
        // Spin locks count as allocations (see NthAllocationFailsOnceAndCountsEveryKind). Both
        // must be destroyed here, in the reverse order of creation, or check_no_leaks in later
        // checks would report them.
        kiv_destroy_spinlock(abort_lock);
        kiv_destroy_spinlock(c0->os.crit_lock);
    }
};

// ---- spine ------------------------------------------------------------------------

TEST_F(TbOs, FailuresAreKeptUntilTakenAndEventsStayInOrder)
{
    // Formatting is printf-style: "first %d" with 1 is kept as "first 1".
    tb::fail("first %d", 1);
    tb::fail("second");
    // failure_count reads the ledger without emptying it. The take that follows returns the texts
    // in the order they fired and leaves the count at zero.
    EXPECT_EQ(tb::failure_count(), 2u);
    EXPECT_EQ(tb::take_failures(), (std::vector<std::string>{"first 1", "second"}));
    EXPECT_EQ(tb::failure_count(), 0u);

    // Events are a separate log from failures. Taking failures does not touch it; only
    // clear_events (or a reset) empties it.
    tb::event("a %s", "x");
    tb::event("b");
    EXPECT_EQ(tb::events(), (std::vector<std::string>{"a x", "b"}));
    tb::clear_events();
    EXPECT_TRUE(tb::events().empty());
}

TEST_F(TbOs, ResetRunsHooksAndClearsLedgers)
{
    // These are static because the hook registered with on_reset stays in force for later resets.
    // call_once keeps a repeated run from registering it twice. Comparing against `before`, not a
    // fixed number, keeps the check valid when SetUp's own reset has already run the hook.
    static std::atomic<int> runs{0};
    static std::once_flag once;
    std::call_once(once, [] { tb::on_reset([] { ++runs; }); });
    int before = runs.load();
    // Left allocated on purpose: reset_all must drop it from the ledger without a matching free.
    void *p = kiv_vmalloc(10, "left");
    ASSERT_NE(p, nullptr);
    tb::fail("stale");
    tb::set_interrupt_context(true);
    // After the reset the override is gone, and kiv_get_current_pid gives default_pid again (1000,
    // per PidIsPerThreadAndScoped).
    tb::os::set_current_pid(7);
    tb::reset_all();
    EXPECT_EQ(runs.load(), before + 1);
    EXPECT_TRUE(tb::os::outstanding_allocations().empty());
    EXPECT_EQ(tb::failure_count(), 0u);
    EXPECT_FALSE(tb::in_interrupt());
    EXPECT_EQ(kiv_get_current_pid(), tb::os::default_pid);
}

// ---- allocation ledger ------------------------------------------------------------

TEST_F(TbOs, AllocationsAreRecordedFilledAndFreedCleanly)
{
    // Both allocators are exercised here, with different tags. The totals and events below cover
    // each kind.
    auto *v = static_cast<unsigned char *>(kiv_vmalloc(100, "ring"));
    auto *k = static_cast<unsigned char *>(kiv_get_kernel_mem(24, "AllocatedSgList"));
    ASSERT_NE(v, nullptr);
    ASSERT_NE(k, nullptr);
    // Not zeroed: nothing may rely on it.
    EXPECT_EQ(v[0], 0xA5);
    // Both ends of each block are checked, so the 0xA5 fill is shown to cover the whole requested
    // size and not just the first byte.
    EXPECT_EQ(v[99], 0xA5);
    EXPECT_EQ(k[23], 0xA5);
    EXPECT_EQ(tb::os::outstanding_allocations().size(), 2u);
    // 124 = 100 from kiv_vmalloc plus 24 from kiv_get_kernel_mem. kiv_get_kernel_alloc(0) reports
    // both allocators together.
    EXPECT_EQ(kiv_get_kernel_alloc(0), 124u);

    kiv_vfree(v, 100, "ring");
    kiv_free_kernel_mem(k, 24, "AllocatedSgList");
    // A null pointer with size 0 is accepted quietly. The event list below holds exactly four
    // entries, and no failure is filed.
    kiv_vfree(nullptr, 0, "null is fine");
    // Events read "alloc <tag> <size>" and "free <tag> <size>", in call order, whichever allocator
    // was used.
    EXPECT_EQ(tb::events(), (std::vector<std::string>{"alloc ring 100", "alloc AllocatedSgList 24",
                                                       "free ring 100",
                                                       "free AllocatedSgList 24"}));
    EXPECT_TRUE(tb::os::check_no_leaks());
    expect_no_failures();
}

TEST_F(TbOs, FreesThatDoNotMatchTheAllocationFail)
{
    // Each row frees a fresh 64-byte "devices" block from kiv_get_kernel_mem with exactly one
    // thing wrong (size, tag or allocator), and names the failure text expected.
    struct Case {
        const char *name;
        unsigned long size;
        const char *tag;
        bool as_vmalloc;
        const char *failure;
    };
    const Case cases[] = {
        {"wrong size", 63, "devices", false, "freed with size 63"},
        {"wrong tag", 64, "other", false, "freed with tag other"},
        {"wrong allocator", 64, "devices", true, "freed as kiv_vmalloc"},
    };
    for (const Case &c : cases) {
        // Labels any assertion that fails in this iteration with the row's name, so the failing
        // case can be told apart.
        SCOPED_TRACE(c.name);
        void *p = kiv_get_kernel_mem(64, "devices");
        ASSERT_NE(p, nullptr);
        if (c.as_vmalloc)
            kiv_vfree(p, c.size, c.tag);
        else
            kiv_free_kernel_mem(p, c.size, c.tag);
        // One wrong field gives exactly one failure, naming what differed: for example, "freed
        // with size 63" for a 64-byte block.
        expect_failures({c.failure});
        // A mismatched free still releases the record. The next row therefore starts with an empty
        // ledger and reports no leak.
        EXPECT_TRUE(tb::os::outstanding_allocations().empty());
    }
}

TEST_F(TbOs, DoubleFreeAndUnknownPointerFail)
{
    void *p = kiv_vmalloc(8, "x");
    ASSERT_NE(p, nullptr);
    // The first free matches the allocation exactly and is quiet. Freeing the same pointer again
    // gets the same text as a pointer that never came from the allocator.
    kiv_vfree(p, 8, "x");
    expect_no_failures();
    kiv_vfree(p, 8, "x");
    expect_failures({"double free or never allocated"});
    int local = 0;
    // &local is a stack address unknown to the ledger. Freeing it is refused with the same text as
    // the double free.
    kiv_free_kernel_mem(&local, sizeof local, "x");
    expect_failures({"double free or never allocated"});
}

TEST_F(TbOs, LeakCheckNamesEveryLeakedBlock)
{
    void *a = kiv_vmalloc(32, "devices[0]");
    void *b = kiv_get_kernel_mem(16, "trace");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The leak check returns false and files one failure per block still held, each naming its
    // size and tag.
    EXPECT_FALSE(tb::os::check_no_leaks());
    auto f = tb::take_failures();
    ASSERT_EQ(f.size(), 2u) << joined(f);
    std::string all = joined(f);
    // The joined text is searched, so the order in which the two blocks are reported does not
    // matter.
    EXPECT_NE(all.find("32 bytes (tag devices[0])"), std::string::npos) << all;
    EXPECT_NE(all.find("16 bytes (tag trace)"), std::string::npos) << all;
    kiv_vfree(a, 32, "devices[0]");
    kiv_free_kernel_mem(b, 16, "trace");
    // Once both blocks are freed, the same check passes and files nothing further.
    EXPECT_TRUE(tb::os::check_no_leaks());
}

TEST_F(TbOs, NthAllocationFailsOnceAndCountsEveryKind)
{
    // fail_nth_alloc(3) makes the third attempt of any kind fail. Traced: kiv_vmalloc is 1,
    // kiv_create_spinlock is 2, kiv_open_wait_handle is 3 and fails, and kiv_get_kernel_mem is 4
    // and succeeds.
    tb::os::fail_nth_alloc(3);
    void *a = kiv_vmalloc(1, "a");
    KivSpinLock_t *l = kiv_create_spinlock(); // OS objects count too
    EXPECT_TRUE(tb::os::alloc_fault_pending());
    // h starts non-null, so the null seen below shows that the failed open cleared the handle
    // rather than leaving its old value.
    KivWaitHandle h = reinterpret_cast<KivWaitHandle>(1);
    EXPECT_NE(kiv_open_wait_handle(&h), 0);
    EXPECT_EQ(h, nullptr);
    // The planted fault is used up once it fires. It is pending before attempt 3 and gone after
    // it.
    EXPECT_FALSE(tb::os::alloc_fault_pending());
    void *d = kiv_get_kernel_mem(1, "d"); // one-shot: the next succeeds
    EXPECT_NE(a, nullptr);
    EXPECT_NE(l, nullptr);
    EXPECT_NE(d, nullptr);
    // Attempts include the failed one: 4 attempts for 3 live objects.
    EXPECT_EQ(tb::os::allocation_attempts(), 4u);
    bool logged = false;
    for (const auto &e : tb::events())
        logged |= e.rfind("alloc_failed wait_handle ", 0) == 0;
    EXPECT_TRUE(logged);
    kiv_vfree(a, 1, "a");
    kiv_destroy_spinlock(l);
    kiv_free_kernel_mem(d, 1, "d");
    EXPECT_TRUE(tb::os::check_no_leaks());
    expect_no_failures();
}

TEST_F(TbOs, TaggedAllocationsFailUntilCleared)
{
    // Tag faults stay in force until clear_alloc_faults, unlike the one-shot fail_nth_alloc. Mutex
    // creation is matched by the tag "mutex", and both allocators honour "big".
    tb::os::fail_alloc_tag("mutex");
    tb::os::fail_alloc_tag("big");
    EXPECT_EQ(kiv_create_mutex(), nullptr);
    EXPECT_EQ(kiv_vmalloc(10, "big"), nullptr);
    EXPECT_EQ(kiv_get_kernel_mem(10, "big"), nullptr);
    // A tag not planted is unaffected while the others keep failing.
    void *other = kiv_vmalloc(10, "small");
    EXPECT_NE(other, nullptr);
    kiv_vfree(other, 10, "small");
    tb::os::clear_alloc_faults();
    // After clear_alloc_faults, mutex creation succeeds again.
    KivMutex_t *m = kiv_create_mutex();
    EXPECT_NE(m, nullptr);
    kiv_destroy_mutex(m);
    EXPECT_TRUE(tb::os::check_no_leaks());
}

// A large block freed and asked for again may be the same memory: it must
// come back as garbage, and under AddressSanitizer be unreachable while
// free and past its new size.
TEST_F(TbOs, LargeBlocksComeBackAsGarbageAndUnreachableWhileFree)
{
    // big is 1048576 bytes. smaller is 1048576 - 4096 - 3 = 1044477, so the byte just past smaller
    // lies inside the old block and must be poisoned again on reuse.
    constexpr size_t big = 1u << 20, smaller = big - 4096 - 3;
    auto *a = static_cast<unsigned char *>(kiv_vmalloc(big, "m_Rbufs"));
    ASSERT_NE(a, nullptr);
    // The whole block is zeroed first. So 0xA5 seen after reuse proves the fill is reapplied and
    // is not leftover content.
    std::memset(a, 0, big);
    kiv_vfree(a, big, "m_Rbufs");
#ifdef KIV_TEST_ASAN
    // Once freed, the first and last bytes of the whole megabyte are poisoned.
    EXPECT_TRUE(__asan_address_is_poisoned(a));
    EXPECT_TRUE(__asan_address_is_poisoned(a + big - 1));
#endif
    auto *b = static_cast<unsigned char *>(kiv_vmalloc(smaller, "trace"));
    ASSERT_NE(b, nullptr);
    // b may be a's zeroed memory. 0xA5 at both ends of the new size shows it was refilled.
    EXPECT_EQ(b[0], 0xA5);
    EXPECT_EQ(b[smaller - 1], 0xA5);
#ifdef KIV_TEST_ASAN
    EXPECT_EQ(b, a); // kept for reuse: the allocator would map it afresh
    EXPECT_FALSE(__asan_region_is_poisoned(b, smaller));
    EXPECT_TRUE(__asan_address_is_poisoned(b + smaller)); // past the new size
#endif
    kiv_vfree(b, smaller, "trace");
    EXPECT_TRUE(tb::os::check_no_leaks());
    expect_no_failures();
}

// Without AddressSanitizer (the fast fuzz build, the AArch64 suite) the
// allocator's own red zones and poison catch the core's stray writes.
TEST_F(TbOs, StrayWritesAroundAndAfterABlockAreReportedWithoutAsan)
{
#ifdef KIV_TEST_ASAN
    GTEST_SKIP() << "AddressSanitizer watches these writes itself";
#else
    auto *a = static_cast<unsigned char *>(kiv_get_kernel_mem(40, "m_Rbufs"));
    ASSERT_NE(a, nullptr);
    // Index 40 is one byte past a 40-byte block. The write is found when the block is freed, and
    // the failure names the tag, size and overshoot.
    a[40] = 0; // one past the end
    kiv_free_kernel_mem(a, 40, "m_Rbufs");
    expect_failures({"tag m_Rbufs) of 40 bytes: written 1 byte(s) past its end"});

    auto *b = static_cast<unsigned char *>(kiv_vmalloc(64, "trace"));
    ASSERT_NE(b, nullptr);
    // One byte before the start. The free reports it as written before its start.
    b[-1] = 0;
    kiv_vfree(b, 64, "trace");
    expect_failures({"tag trace) of 64 bytes: written before its start"});

    // Written after the free: found once the block leaves the wait, at the
    // latest by the run's leak check.
    auto *c = static_cast<unsigned char *>(kiv_vmalloc(100, "sglist"));
    // From here the freed block is written to after its free. No free follows, so the report has
    // to come later.
    ASSERT_NE(c, nullptr);
    kiv_vfree(c, 100, "sglist");
    // Detection is deferred. check_no_leaks still returns true (nothing leaked) but files the
    // write, naming byte 7 of the 100-byte block.
    c[7] = 1;
    EXPECT_TRUE(tb::os::check_no_leaks());
    expect_failures({"tag sglist) of 100 bytes: byte 7 written after the block was freed"});

    // Blocks used within their bounds pass, however many are freed.
    for (int i = 0; i < 3000; ++i) {
        // Sizes cycle through 1..300 (i % 300 + 1) across 3000 rounds. Each block is filled to
        // exactly its size, and enough blocks are freed for held-back blocks to leave the wait,
        // yet none may be reported.
        auto *d = static_cast<unsigned char *>(kiv_get_kernel_mem(1 + i % 300, "obj"));
        ASSERT_NE(d, nullptr);
        std::memset(d, 0, 1 + i % 300);
        kiv_free_kernel_mem(d, 1 + i % 300, "obj");
    }
    EXPECT_TRUE(tb::os::check_no_leaks());
    expect_no_failures();
#endif
}

TEST_F(TbOs, KernelMemoryRefusesWhatKmallocWould)
{
    // 8u << 20 is 8 MiB. kiv_get_kernel_mem refuses it with null while kiv_vmalloc grants the same
    // size, and the refusal files no failure.
    EXPECT_EQ(kiv_get_kernel_mem(8u << 20, "table"), nullptr);
    void *v = kiv_vmalloc(8u << 20, "table");
    EXPECT_NE(v, nullptr);
    kiv_vfree(v, 8u << 20, "table");
    expect_no_failures();
}

TEST_F(TbOs, CacheServicesLogAndRecord)
{
    // dump_cache_values writes to the log, checked by the "kiv cache:" substring. The release is
    // recorded as the event "release_cache_list".
    dump_cache_values();
    kiv_release_cache_list();
    EXPECT_TRUE(tb::os::log_contains("kiv cache:"));
    EXPECT_TRUE(has_event("release_cache_list"));
}

// ---- context checks ------------------------------------------------------------------

TEST_F(TbOs, SleepingServicesFailInsideTheCriticalSectionAndInInterrupts)
{
    // Inside the board critical section (tag 5), each sleeping service files a failure that names
    // itself and the critical section as the cause. The call itself still goes ahead.
    Board b;
    KivMutex_t *m = kiv_create_mutex();
    ASSERT_NE(m, nullptr);

    kiv_start_critical_src(b.c0.get(), 5);
    void *p = kiv_vmalloc(4, "x");
    expect_failures({"kiv_vmalloc may sleep: called while holding the board critical section"});
    // kiv_vfree counts as sleeping as well, and gets its own failure.
    kiv_vfree(p, 4, "x");
    expect_failures({"kiv_vfree may sleep"});
    // The lock is free; the failure is the sleep, not a wait for it.
    kiv_lock_mutex(m);
    // ASSERT_GE rather than one exact text: taking a mutex inside the critical section also breaks
    // the lock order (see LocksInRankOrderPassAndInversionsFailWithoutBlocking). So more than one
    // failure may fire, and the first names the sleep.
    auto f = tb::take_failures();
    ASSERT_GE(f.size(), 1u);
    EXPECT_NE(f[0].find("kiv_lock_mutex may sleep"), std::string::npos) << joined(f);
    // The section is left before the mutex is unlocked. Releasing out of nesting order files
    // nothing.
    kiv_end_critical_src(b.c0.get(), 5);
    kiv_unlock_mutex(m);
    expect_no_failures();

    // This thread now counts as in interrupt context. The allocation is filed as sleeping, the
    // kfree is not, and the failures come back in call order.
    tb::set_interrupt_context(true);
    p = kiv_get_kernel_mem(4, "x");
    kiv_free_kernel_mem(p, 4, "x"); // kfree is fine anywhere
    // kiv_abort_dma_sleep is treated as sleeping, so it is filed too.
    kiv_abort_dma_sleep();
    tb::set_interrupt_context(false);
    expect_failures({"kiv_get_kernel_mem may sleep: called in interrupt context",
                     "kiv_abort_dma_sleep may sleep: called in interrupt context"});

    kiv_destroy_mutex(m);
    expect_no_failures();
}

TEST_F(TbOs, SpinLockForbidsSleepingButAMutexDoesNot)
{
    Board b;
    KivMutex_t *m = kiv_create_mutex();
    ASSERT_NE(m, nullptr);
    // kiv_lock_mutex returns 0 when taken. Under a mutex, the sleeping allocation and free that
    // follow file nothing.
    EXPECT_EQ(kiv_lock_mutex(m), 0);
    void *p = kiv_vmalloc(4, "x");
    kiv_vfree(p, 4, "x");
    expect_no_failures();
    unsigned long flags = 0;
    // The spin lock saves flags into `flags`. Any sleeping service inside it, here
    // kiv_verify_area_read, fires "while holding a spin lock".
    kiv_start_intr_critical(b.abort_lock, &flags);
    kiv_verify_area_read(nullptr, 1);
    expect_failures({"kiv_verify_area_read may sleep: called while holding a spin lock"});
    // The locks are released in reverse order: spin lock, then mutex.
    kiv_end_intr_critical(b.abort_lock, &flags);
    kiv_unlock_mutex(m);
    kiv_destroy_mutex(m);
    expect_no_failures();
}

// ---- locks ---------------------------------------------------------------------------

TEST_F(TbOs, LocksInRankOrderPassAndInversionsFailWithoutBlocking)
{
    // The rank order shown: a mutex, then the board critical section, then a spin lock. Taken in
    // that order, three locks are held and nothing is filed.
    Board b;
    KivMutex_t *reg = kiv_create_mutex();
    ASSERT_NE(reg, nullptr);
    unsigned long flags = 0;

    kiv_lock_mutex(reg);
    // Channel 1 reaches channel 0's lock through m_chan0_p, so this is the board critical section.
    kiv_start_critical_src(b.c1.get(), 7);
    kiv_start_intr_critical(b.abort_lock, &flags);
    EXPECT_EQ(tb::os::held_lock_count(), 3u);
    kiv_end_intr_critical(b.abort_lock, &flags);
    kiv_end_critical_src(b.c1.get(), 7);
    kiv_unlock_mutex(reg);
    expect_no_failures();

    // The inversion: the critical section under a spin lock is reported, but the lock is still
    // taken. That is why the matching end follows, and why nothing blocks.
    kiv_start_intr_critical(b.abort_lock, &flags);
    kiv_start_critical_src(b.c0.get(), 1);
    expect_failures({"lock order: the board critical section (tag 1) taken while holding spin "
                     "lock"});
    kiv_end_critical_src(b.c0.get(), 1);
    kiv_end_intr_critical(b.abort_lock, &flags);
    expect_no_failures();

    // A mutex under the critical section is an inversion, and it is also a sleep. Both may fire,
    // so the joined text is searched.
    kiv_start_critical_src(b.c0.get(), 2);
    kiv_lock_mutex(reg);
    auto f = tb::take_failures();
    std::string all = joined(f);
    EXPECT_NE(all.find("lock order: mutex"), std::string::npos) << all;
    kiv_unlock_mutex(reg);
    kiv_end_critical_src(b.c0.get(), 2);
    // Every lock is released again, so the held count is back to zero.
    EXPECT_EQ(tb::os::held_lock_count(), 0u);
    kiv_destroy_mutex(reg);
    expect_no_failures();
}

TEST_F(TbOs, ReenteringTheCriticalSectionFailsInsteadOfDeadlocking)
{
    Board b;
    // The same thread asking again for the lock it holds is reported instead of spinning. The
    // paired ends that follow still leave nothing held.
    kiv_start_critical_src(b.c0.get(), 3);
    // Channel 1 enters channel 0's lock: the same lock again.
    kiv_start_critical_src(b.c1.get(), 4);
    expect_failures({"taken again by the thread holding it: deadlock"});
    // Ends are issued in reverse order, tag 4 then tag 3, matching each start's own tag.
    kiv_end_critical_src(b.c1.get(), 4);
    kiv_end_critical_src(b.c0.get(), 3);
    EXPECT_EQ(tb::os::held_lock_count(), 0u);
    expect_no_failures();
}

TEST_F(TbOs, CriticalSectionPairingIsChecked)
{
    Board b;
    // The start and end tags must match. The mismatch is filed, but the section is still left, so
    // the held count is zero.
    kiv_start_critical_src(b.c0.get(), 9);
    kiv_end_critical_src(b.c0.get(), 10);
    expect_failures({"entered with tag 9 left with tag 10"});
    EXPECT_EQ(tb::os::held_lock_count(), 0u);

    // Ending the section while not inside it is its own failure.
    kiv_end_critical_src(b.c0.get(), 9);
    expect_failures({"outside the board critical section"});

    // Tag 60 passes in CriticalSectionCountsIntoChannelZero. Tag 61 here files a failure that
    // names it, even with start and end paired.
    kiv_start_critical_src(b.c0.get(), 61);
    kiv_end_critical_src(b.c0.get(), 61);
    expect_failures({"tag 61"});

    // Another thread taking and leaving the same lock properly files nothing, so the checks are
    // per thread.
    std::thread other([&] {
        kiv_start_critical_src(b.c0.get(), 1);
        kiv_end_critical_src(b.c0.get(), 1);
    });
    other.join();
    expect_no_failures();
}

TEST_F(TbOs, CriticalSectionCountsIntoChannelZero)
{
    Board b;
    // Taken through channel 1, counted on channel 0. m_nLocks is 3 (one via c1 with tag 12, two
    // via c0 with tags 12 and 60), m_lock_array[12] is 2, and the 40 of virtual time under the
    // first section is m_total_lock_time.
    kiv_start_critical_src(b.c1.get(), 12);
    kiv_delay(40); // virtual time held
    kiv_end_critical_src(b.c1.get(), 12);
    kiv_start_critical_src(b.c0.get(), 12);
    kiv_end_critical_src(b.c0.get(), 12);
    kiv_start_critical_src(b.c0.get(), 60);
    kiv_end_critical_src(b.c0.get(), 60);
    EXPECT_EQ(b.c0->m_nLocks, 3u);
    EXPECT_EQ(b.c0->m_lock_array[12], 2u);
    EXPECT_EQ(b.c0->m_lock_array[60], 1u);
    EXPECT_EQ(b.c0->m_total_lock_time, 40u);
    EXPECT_EQ(b.c1->m_nLocks, 0u);
    expect_no_failures();
}

TEST_F(TbOs, NolocksTakesNoLockButStillPairs)
{
    Board b;
    // With nolocks set on c0, the section is entered through c1 without taking the lock. Pairing
    // and counting still run: m_nLocks becomes 1, and the mismatched end (2 against 5) is filed.
    b.c0->nolocks = 1; // the switch is channel 0's, for every channel
    kiv_start_critical_src(b.c1.get(), 2);
    // The lock itself stays free for another thread.
    std::atomic<bool> entered{false};
    // Another thread takes the very lock directly. If the section had taken it, this thread would
    // spin and join would not return.
    std::thread other([&] {
        unsigned long flags = 0;
        kiv_start_intr_critical(b.c0->os.crit_lock_ptr, &flags);
        entered = true;
        kiv_end_intr_critical(b.c0->os.crit_lock_ptr, &flags);
    });
    other.join();
    EXPECT_TRUE(entered.load());
    kiv_end_critical_src(b.c1.get(), 5);
    expect_failures({"entered with tag 2 left with tag 5"});
    EXPECT_EQ(b.c0->m_nLocks, 1u);
}

TEST_F(TbOs, CriticalSectionExcludesOtherThreads)
{
    Board b;
    constexpr int rounds = 2000;
    long counter = 0; // plain on purpose: only the lock protects it
    // Each worker runs in its own interrupt-context setting. The read, yield and write widen the
    // window for a lost update, so the counter reaches 3 × 2000 = 6000 only if the section
    // excludes the other threads.
    auto work = [&](Kiv_Dev *dev, bool irq) {
        tb::set_interrupt_context(irq);
        for (int i = 0; i < rounds; ++i) {
            kiv_start_critical_src(dev, 0);
            long v = counter;
            std::this_thread::yield();
            counter = v + 1;
            kiv_end_critical_src(dev, 0);
        }
    };
    std::thread t1(work, b.c0.get(), false);
    // t2 and t3 both enter through channel 1, one in interrupt context and one not, while t1 uses
    // channel 0. The section has to exclude across channels and contexts alike.
    std::thread t2(work, b.c1.get(), true);
    std::thread t3(work, b.c1.get(), false);
    t1.join();
    t2.join();
    t3.join();
    EXPECT_EQ(counter, 3 * rounds);
    // Every entry counts into channel 0: 3 × 2000 = 6000.
    EXPECT_EQ(b.c0->m_nLocks, 3u * rounds);
    expect_no_failures();
}

TEST_F(TbOs, SpinLockFlagsAndOwnershipAreChecked)
{
    Board b;
    unsigned long flags = 0;
    kiv_start_intr_critical(b.abort_lock, &flags);
    // The flags given at the end must equal those saved at the start, so flags + 1 is refused.
    unsigned long wrong = flags + 1;
    kiv_end_intr_critical(b.abort_lock, &wrong);
    expect_failures({"left with flags"});

    // The mismatched end above still released the lock. Ending again with the right flags
    // therefore finds it not held.
    kiv_end_intr_critical(b.abort_lock, &flags);
    expect_failures({"not held by this thread"});

    kiv_start_intr_critical(b.abort_lock, &flags);
    // An end from another thread is refused and leaves the lock held by this thread. The final end
    // below is then quiet.
    std::thread other([&] { kiv_end_intr_critical(b.abort_lock, &flags); });
    other.join();
    expect_failures({"not held by this thread"});
    kiv_end_intr_critical(b.abort_lock, &flags);
    expect_no_failures();
}

TEST_F(TbOs, MutexServices)
{
    KivMutex_t *m = kiv_create_mutex();
    ASSERT_NE(m, nullptr);
    // trylock returns 0 when it takes the mutex. Another thread's trylock returns nonzero instead
    // of waiting.
    EXPECT_EQ(kiv_trylock_mutex(m), 0);
    std::thread other([&] { EXPECT_NE(kiv_trylock_mutex(m), 0); });
    other.join();
    kiv_unlock_mutex(m);
    expect_no_failures();

    // Unlocking a mutex that is already free counts as not held by this thread.
    kiv_unlock_mutex(m);
    expect_failures({"not held by this thread"});

    // A blocked locker gets the mutex once it is released.
    kiv_lock_mutex(m);
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        kiv_lock_mutex(m);
        got = true;
        kiv_unlock_mutex(m);
    });
    // The main thread holds m, so the waiter cannot have set got yet, however it was scheduled.
    EXPECT_FALSE(got.load());
    kiv_unlock_mutex(m);
    waiter.join();
    EXPECT_TRUE(got.load());

    kiv_lock_mutex(m);
    // Destroying a held mutex is filed, but the mutex and its lock record are gone: the held count
    // is zero and no leak remains.
    kiv_destroy_mutex(m);
    expect_failures({"while it is held"});
    EXPECT_EQ(tb::os::held_lock_count(), 0u);
    EXPECT_TRUE(tb::os::check_no_leaks());
}

// kiv_lock_mutex as the kernel layer's mutex_lock_interruptible: with a
// signal pending a free mutex is still taken, a take that would wait gives
// -4 and takes nothing, and so does one already waiting when the signal
// comes; kiv_trylock_mutex never fails for a signal.
TEST_F(TbOs, MutexTakeGivesUpForASignalOnlyWhenItWouldWait)
{
    // Two pids, so the signal sent to kMe does not touch the holder thread, which runs as kOther.
    constexpr kiv_pid_t kMe = 4001, kOther = 4002;
    KivMutex_t *m = kiv_create_mutex();
    ASSERT_NE(m, nullptr);
    tb::os::PidScope as(kMe);
    // With a signal pending, a free mutex is still taken: 0, and one lock held.
    tb::os::send_signal(kMe);
    EXPECT_EQ(kiv_lock_mutex(m), 0) << "free";
    EXPECT_EQ(tb::os::held_lock_count(), 1u);
    kiv_unlock_mutex(m);

    std::atomic<int> step{0};
    std::thread holder([&] {
        tb::os::PidScope h(kOther);
        EXPECT_EQ(kiv_lock_mutex(m), 0);
        step = 1;
        while (step.load() != 2)
            std::this_thread::yield();
        kiv_unlock_mutex(m);
        step = 3;
    });
    while (step.load() != 1)
        std::this_thread::yield();
    // The holder has m and kMe has a signal pending, so the take gives -4 and records no lock.
    // trylock then fails as busy rather than interrupted.
    EXPECT_EQ(kiv_lock_mutex(m), -4) << "held by another";
    EXPECT_EQ(tb::os::held_lock_count(), 0u);
    EXPECT_NE(kiv_trylock_mutex(m), 0) << "busy, not interrupted";

    // already waiting when the signal comes
    tb::os::clear_signal(kMe);
    std::atomic<int> got{1};
    std::thread waiter([&] {
        tb::os::PidScope w(kMe);
        // Tracked registers the thread with the scheduler, so settle can tell when it has blocked.
        tb::sched::Tracked t("waiter");
        got = kiv_lock_mutex(m);
    });
    {
        // The caller tracks itself too, and settle skips its caller. A false result means the
        // waiter never reached its wait.
        tb::sched::Tracked self("caller");
        ASSERT_TRUE(tb::sched::settle(10000)) << "the waiter never blocked";
    }
    // A signal that comes while the waiter is already blocked ends its wait with -4.
    tb::os::send_signal(kMe);
    waiter.join();
    EXPECT_EQ(got.load(), -4);

    // Step 2 lets the holder unlock. After join, m is free, so trylock succeeds even with the
    // signal still pending.
    step = 2;
    holder.join();
    EXPECT_EQ(kiv_trylock_mutex(m), 0) << "free, signal pending";
    kiv_unlock_mutex(m);
    tb::os::clear_signal(kMe);
    kiv_destroy_mutex(m);
    expect_no_failures();
    EXPECT_TRUE(tb::os::check_no_leaks());
}

TEST_F(TbOs, BufferMappingMutexStandsAlone)
{
    Board b;
    KivMutex_t *m = kiv_create_mutex();
    ASSERT_NE(m, nullptr);

    // Sleeping under the buffer-mapping mutex is allowed. Taking the board critical section under
    // it, or taking it under an ordinary mutex, is filed as a lock-order failure.
    kiv_map_buffer_mutex_lock();
    void *p = kiv_get_kernel_mem(8, "AllocatedSgList"); // sleeping under it is fine
    kiv_free_kernel_mem(p, 8, "AllocatedSgList");
    expect_no_failures();
    kiv_start_critical_src(b.c0.get(), 1);
    expect_failures({"taken while holding the buffer-mapping mutex"});
    kiv_end_critical_src(b.c0.get(), 1);
    kiv_map_buffer_mutex_unlock();
    expect_no_failures();

    kiv_lock_mutex(m);
    kiv_map_buffer_mutex_lock();
    expect_failures({"the buffer-mapping mutex taken while holding mutex"});
    kiv_map_buffer_mutex_unlock();
    kiv_unlock_mutex(m);

    // Unlocking it while it is not held is its own failure.
    kiv_map_buffer_mutex_unlock();
    expect_failures({"without holding the buffer-mapping mutex"});
    kiv_destroy_mutex(m);
    expect_no_failures();
}

TEST_F(TbOs, LocksLeftHeldAreReported)
{
    Board b;
    // held_locks lists this thread's locks by description, with the tag. assert_no_locks_held
    // returns false and files one failure naming them.
    kiv_start_critical_src(b.c0.get(), 8);
    EXPECT_EQ(tb::os::held_locks(),
              (std::vector<std::string>{"the board critical section (tag 8)"}));
    EXPECT_FALSE(tb::os::assert_no_locks_held());
    expect_failures({"still held at the end: the board critical section (tag 8)"});
    kiv_end_critical_src(b.c0.get(), 8);

    KivMutex_t *m = kiv_create_mutex();
    // The thread ends while holding m. The end check reports it as held by another thread,
    // destroying m files "while it is held", and after that the check passes.
    std::thread other([&] { kiv_lock_mutex(m); });
    other.join(); // exits holding it
    EXPECT_FALSE(tb::os::assert_no_locks_held());
    expect_failures({"still held by another thread"});
    kiv_destroy_mutex(m);
    expect_failures({"while it is held"});
    EXPECT_TRUE(tb::os::assert_no_locks_held());
}

// ---- waits ---------------------------------------------------------------------------

struct Waiter {
    // result starts at 1, apart from the 0 and negative codes the waits return. done is stored
    // after result, so done being true means result is already set.
    std::atomic<int> result{1};
    std::atomic<bool> done{false};
    std::thread t;

    template <class F> void start(F f)
    {
        // The thread captures `this`. The Waiter must stay in place while it runs, and join must
        // be called before destruction, since std::thread's destructor ends the program if the
        // thread is still joinable.
        t = std::thread([this, f] {
            result = f();
            done = true;
        });
    }
    int join()
    {
        t.join();
        return result.load();
    }
};

class TbWait : public TbOs {
protected:
    // A fresh handle for each test: opened in SetUp, closed in TearDown, which also checks that
    // close nulls it and that nothing leaked.
    KivWaitHandle h = nullptr;
    // The word the waits compare. A wait continues while it equals the value given: flag 1 against
    // 0 returns at once.
    kiv_u16 flag = 0;

    void SetUp() override
    {
        TbOs::SetUp();
        // An ASSERT in SetUp stops the test body from running if the open fails.
        ASSERT_EQ(kiv_open_wait_handle(&h), 0);
        ASSERT_NE(h, nullptr);
    }
    void TearDown() override
    {
        kiv_close_wait_handle(&h);
        EXPECT_EQ(h, nullptr);
        EXPECT_TRUE(tb::os::check_no_leaks());
    }
    // A release store through the GCC builtin, so a waiter reading the flag from another thread
    // after a wake-up sees the new value.
    void set_flag(kiv_u16 v) { __atomic_store_n(&flag, v, __ATOMIC_RELEASE); }
};

TEST_F(TbWait, ConditionAlreadyFalseReturnsAtOnce)
{
    // flag 1 against a wait value of 0: all three waits return 0 at once.
    set_flag(1);
    EXPECT_EQ(kiv_wait_event(h, &flag, 0), 0);
    EXPECT_EQ(kiv_wait_event_interruptible(h, &flag, 0), 0);
    EXPECT_EQ(kiv_wait_event_timeout(h, &flag, 0, 0), 0);
    set_flag(0);
    // The condition still holds and the limit is 0, so the wait gives -110 at once. A negative
    // limit (-3) gives the same, and sleep_count shows nobody slept.
    EXPECT_EQ(kiv_wait_event_timeout(h, &flag, 0, 0), -110);
    EXPECT_EQ(kiv_wait_event_interruptible_timeout(h, &flag, 0, -3), -110);
    EXPECT_EQ(tb::os::sleep_count(h), 0u);
}

TEST_F(TbWait, WakeUpEndsTheWaitOnlyOnceTheFlagChanged)
{
    Waiter w;
    w.start([&] { return kiv_wait_event(h, &flag, 0); });
    // Each sleep is counted. A wake-up with the flag unchanged sends the waiter back to sleep,
    // raising the count from 1 to 2.
    ASSERT_TRUE(tb::os::wait_for_sleep_count(h, 1));
    kiv_wake_up(h); // flag unchanged: back to sleep
    ASSERT_TRUE(tb::os::wait_for_sleep_count(h, 2));
    EXPECT_FALSE(w.done.load());
    set_flag(1);
    kiv_wake_up(h);
    EXPECT_EQ(w.join(), 0);
    // Once the waiter returns, it no longer counts as a sleeper.
    EXPECT_EQ(tb::os::sleepers(h), 0);
}

// The check that a waiter has left: it holds only once the woken sleeper
// has run, names what it checked when one stays, and "at least none
// asleep" is refused, since it holds whatever sleeps.
TEST_F(TbWait, NoSleepersLeftFailsByNameWhileOneSleeps)
{
    // Nobody has slept, so the check passes and files nothing.
    EXPECT_TRUE(tb::os::expect_no_sleepers(h, "nobody ever slept", 0));
    expect_no_failures();

    Waiter w;
    w.start([&] { return kiv_wait_event(h, &flag, 0); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(h, 1));
    // Waiting for at least 0 sleepers is refused. It would hold whatever sleeps, so it returns
    // false and files "cannot fail".
    EXPECT_FALSE(tb::os::wait_for_sleepers(h, 0, 0));
    expect_failures({"cannot fail"});
    // With the waiter asleep and no wake-up sent, the check fails, and the failure begins with the
    // text given, followed by the count.
    EXPECT_FALSE(tb::os::expect_no_sleepers(h, "the waiter after no wake-up", 50));
    expect_failures({"the waiter after no wake-up: 1 thread(s) still asleep"});

    set_flag(1);
    kiv_wake_up(h);
    // Called without the last argument, right after the wake-up that ends the wait. It holds once
    // the waiter has run.
    EXPECT_TRUE(tb::os::expect_no_sleepers(h, "the woken waiter"));
    EXPECT_EQ(w.join(), 0);
    expect_no_failures();
}

// "Still asleep" looks once the driven threads settled: a wake-up with the
// flag unchanged leaves the sleeper counted, one that ends the wait does
// not, however soon after it the count is looked at.
TEST_F(TbWait, StillAsleepCountsOnceTheThreadsSettled)
{
    Waiter w;
    w.start([&] {
        tb::sched::Tracked t("sleeper");
        return kiv_wait_event(h, &flag, 0);
    });
    ASSERT_TRUE(tb::os::wait_for_sleepers(h, 1));
    // A wake-up with the flag unchanged: after settling, the sleeper is back asleep, so 1 is
    // expected and the check passes.
    kiv_wake_up(h); // flag unchanged: back to sleep
    EXPECT_TRUE(tb::os::expect_asleep(h, 1, "after a wake-up for nothing"));
    expect_no_failures();
    set_flag(1);
    kiv_wake_up(h);
    // This wake-up ends the wait, so after settling 0 are asleep. The check fails and files the
    // text given, with the count.
    EXPECT_FALSE(tb::os::expect_asleep(h, 1, "after the wake-up that ends the wait"));
    expect_failures({"after the wake-up that ends the wait: 0 thread(s) asleep"});
    EXPECT_EQ(w.join(), 0);
}

TEST_F(TbWait, InterruptibleWakeUpLeavesUninterruptibleSleepers)
{
    // Two kinds of sleeper on one handle. The flag changes for both, but kiv_wake_up_interruptible
    // ends only the interruptible wait, and kiv_wake_up then ends the other.
    Waiter plain, intr;
    plain.start([&] { return kiv_wait_event(h, &flag, 0); });
    intr.start([&] { return kiv_wait_event_interruptible(h, &flag, 0); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(h, 2));
    set_flag(1);
    kiv_wake_up_interruptible(h);
    EXPECT_EQ(intr.join(), 0);
    EXPECT_FALSE(plain.done.load());
    kiv_wake_up(h);
    EXPECT_EQ(plain.join(), 0);
}

TEST_F(TbWait, TimedWaitExpiresOnlyWhenTicksAdvance)
{
    // Both kinds of timed wait run with a limit of 5 ticks. Four ticks wake the sleeper to recheck
    // (one more sleep) without ending it, and the fifth gives -110.
    for (bool interruptible : {false, true}) {
        SCOPED_TRACE(interruptible ? "interruptible" : "uninterruptible");
        Waiter w;
        w.start([&] {
            return interruptible ? kiv_wait_event_interruptible_timeout(h, &flag, 0, 5)
                                 : kiv_wait_event_timeout(h, &flag, 0, 5);
        });
        ASSERT_TRUE(tb::os::wait_for_sleepers(h, 1));
        unsigned long s = tb::os::sleep_count(h);
        tb::os::advance_ticks(4);
        // Advancing ticks wakes the sleeper to recheck the limit, which shows as one more counted
        // sleep.
        ASSERT_TRUE(tb::os::wait_for_sleep_count(h, s + 1));
        EXPECT_FALSE(w.done.load());
        tb::os::advance_ticks(1);
        EXPECT_EQ(w.join(), -110);
    }
    // Ticks carry across the two rounds: 5 + 5 = 10.
    EXPECT_EQ(tb::os::ticks(), 10);
}

TEST_F(TbWait, TimedWaitWokenBeforeItsLimitGivesZero)
{
    Waiter w;
    w.start([&] { return kiv_wait_event_timeout(h, &flag, 0, 100); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(h, 1));
    // 99 of the 100 ticks have passed. A wake-up with the flag changed ends the wait with 0, not
    // -110.
    tb::os::advance_ticks(99);
    // Any value other than the wait value (0) ends the wait: here 2.
    set_flag(2);
    kiv_wake_up(h);
    EXPECT_EQ(w.join(), 0);
}

TEST_F(TbWait, SignalEndsInterruptibleWaitsOnlyOfItsProcess)
{
    Waiter intr, plain, other;
    // intr and plain run as pid 2001, other as 2002. A signal to 2001 ends only the interruptible
    // wait of that pid, with -4.
    intr.start([&] {
        tb::os::set_current_pid(2001);
        return kiv_wait_event_interruptible(h, &flag, 0);
    });
    plain.start([&] {
        tb::os::set_current_pid(2001);
        return kiv_wait_event(h, &flag, 0);
    });
    other.start([&] {
        tb::os::set_current_pid(2002);
        // Its limit of 50 ticks is not reached, because no ticks are advanced in this test.
        return kiv_wait_event_interruptible_timeout(h, &flag, 0, 50);
    });
    ASSERT_TRUE(tb::os::wait_for_sleepers(h, 3));
    unsigned long s = tb::os::sleep_count(h);
    tb::os::send_signal(2001);
    EXPECT_EQ(intr.join(), -4);
    // The other two looked at the signal and slept on.
    ASSERT_TRUE(tb::os::wait_for_sleep_count(h, s + 2));
    EXPECT_FALSE(plain.done.load());
    EXPECT_FALSE(other.done.load());
    set_flag(1);
    kiv_wake_up(h);
    EXPECT_EQ(plain.join(), 0);
    EXPECT_EQ(other.join(), 0);
}

TEST_F(TbWait, PendingSignalEndsTheNextInterruptibleSleepUntilCleared)
{
    // With a pending signal for 3000, both interruptible waits give -4. The uninterruptible timed
    // wait ignores the signal and ends after its single tick with -110.
    tb::os::PidScope as(3000);
    tb::os::send_signal(3000);
    EXPECT_TRUE(tb::os::signal_pending(3000));
    EXPECT_EQ(kiv_wait_event_interruptible(h, &flag, 0), -4);
    EXPECT_EQ(kiv_wait_event_interruptible_timeout(h, &flag, 0, 10), -4);
    // Not interruptible: the signal does not count, the limit does.
    Waiter w;
    w.start([&] {
        tb::os::set_current_pid(3000);
        return kiv_wait_event_timeout(h, &flag, 0, 1);
    });
    ASSERT_TRUE(tb::os::wait_for_sleepers(h, 1));
    tb::os::advance_ticks(1);
    EXPECT_EQ(w.join(), -110);
    tb::os::clear_signal(3000);
    EXPECT_FALSE(tb::os::signal_pending(3000));
    // After the clear, an interruptible wait with limit 0 gives -110, the timeout, rather than -4.
    EXPECT_EQ(kiv_wait_event_interruptible_timeout(h, &flag, 0, 0), -110);
}

TEST_F(TbWait, WakeUpWorksFromInterruptContextAndWaitsDoNot)
{
    Waiter w;
    w.start([&] { return kiv_wait_event(h, &flag, 0); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(h, 1));
    // A wake-up issued from a thread in interrupt context is allowed and files nothing.
    std::thread irq([&] {
        tb::set_interrupt_context(true);
        set_flag(1);
        kiv_wake_up(h);
    });
    irq.join();
    EXPECT_EQ(w.join(), 0);
    expect_no_failures();

    // In interrupt context, a wait is filed even when the condition lets it return without
    // sleeping.
    tb::set_interrupt_context(true);
    set_flag(0);
    kiv_wait_event_timeout(h, &flag, 1, 1); // condition false: no sleep, still a fault
    tb::set_interrupt_context(false);
    expect_failures({"kiv_wait_event_timeout may sleep: called in interrupt context"});
}

TEST_F(TbWait, ClosingAHandleWithSleepersFails)
{
    KivWaitHandle h2 = nullptr;
    ASSERT_EQ(kiv_open_wait_handle(&h2), 0);
    Waiter w;
    w.start([&] { return kiv_wait_event(h2, &flag, 0); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(h2, 1));
    // The copy keeps the handle reachable. Closing with a sleeper files a failure and nulls h2 but
    // leaves the handle usable for the wake-up, and closing through the copy afterwards is quiet.
    KivWaitHandle copy = h2;
    kiv_close_wait_handle(&h2);
    expect_failures({"while 1 thread(s) sleep on it"});
    EXPECT_EQ(h2, nullptr);
    set_flag(1);
    kiv_wake_up(copy);
    EXPECT_EQ(w.join(), 0);
    h2 = copy;
    kiv_close_wait_handle(&h2);
    expect_no_failures();
}

TEST_F(TbWait, PingPongLosesNoWakeUp)
{
    // Each side waits for its turn and hands it over; a lost wake-up would
    // end in the hang limit.
    constexpr int rounds = 500;
    // A side waits while flag equals the other side's value, so it runs when flag equals its own
    // value. It then hands over by storing the other value and waking. Traced: flag starts at 0,
    // so side 0 goes first while side 1 waits.
    auto side = [&](kiv_u16 mine, bool interruptible) {
        for (int i = 0; i < rounds; ++i) {
            int r = interruptible ? kiv_wait_event_interruptible(h, &flag, mine ^ 1)
                                  : kiv_wait_event(h, &flag, mine ^ 1);
            EXPECT_EQ(r, 0);
            set_flag(mine ^ 1);
            kiv_wake_up(h);
        }
    };
    // 500 rounds each, so 1000 hand-overs. Side 1 waits interruptibly and side 0 uninterruptibly,
    // so both kinds take part.
    std::thread a(side, 0, false);
    std::thread b(side, 1, true);
    a.join();
    b.join();
    expect_no_failures();
}

TEST_F(TbWait, AHungWaitFailsInsteadOfHanging)
{
    // With a 50 ms hang limit, a wait nobody ends returns -110 and files "wait hung" instead of
    // blocking the test.
    tb::os::set_hang_limit_ms(50);
    EXPECT_EQ(kiv_wait_event(h, &flag, 0), -110);
    expect_failures({"wait hung"});
}

// The fuzz harness hands its driving on from a stop hook and settles from a
// tracked thread of its own.
TEST_F(TbWait, AStopHookRunsBeforeTheSleepShowsAndSettleSkipsItsCaller)
{
    // static because the hook is a captureless lambda turned into a function pointer, which can
    // reach only statics. It is reset to 0 so repeated runs start clean.
    static std::atomic<int> stops{0};
    stops = 0;
    Waiter w;
    w.start([&] {
        tb::sched::Tracked t("sleeper");
        // The hook is set on the sleeper's own thread and called once as it stops to sleep. settle
        // from the caller then sees stops at 1, and the wake-up does not call it again.
        tb::sched::set_stop_hook([](void *) { ++stops; }, nullptr);
        const int r = kiv_wait_event(h, &flag, 0);
        tb::sched::set_stop_hook(nullptr, nullptr);
        return r;
    });
    ASSERT_TRUE(tb::os::wait_for_sleepers(h, 1));
    {
        tb::sched::Tracked self("caller"); // runs, and is not waited for
        ASSERT_TRUE(tb::sched::settle(10000));
        EXPECT_EQ(stops.load(), 1);
    }
    set_flag(1);
    kiv_wake_up(h);
    EXPECT_EQ(w.join(), 0);
    EXPECT_EQ(stops.load(), 1); // waking is no stop
}

TEST_F(TbWait, AFlagChangedWithoutAWakeUpOfItsKindIsALostWakeUp)
{
    // The flag changes, but only an interruptible wake-up is sent, which does not reach a plain
    // sleeper. After the 50 ms limit, the wait returns -110 and is filed as a lost wake-up rather
    // than a hung wait.
    tb::os::set_hang_limit_ms(50);
    Waiter plain;
    plain.start([&] { return kiv_wait_event(h, &flag, 0); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(h, 1));
    set_flag(1);
    kiv_wake_up_interruptible(h); // not for an uninterruptible sleeper
    EXPECT_EQ(plain.join(), -110);
    expect_failures({"lost wake-up"});
}

// The explorer's world step, run while the subject would sleep, may have to
// wait for a lock another thread holds for a moment: it is still under way,
// so the subject has lost no wake-up, and the step's wake-up ends its sleep.
TEST_F(TbWait, AWorldStepThatWaitsForALockIsNoLostWakeUp)
{
    KivMutex_t *m = kiv_create_mutex();
    ASSERT_NE(m, nullptr);
    std::atomic<bool> held{false};
    std::atomic<bool> returned{false};
    // The holder takes m, waits (up to 10 s) until describe_threads shows the world step blocked,
    // then waits up to 300 ms more for the subject to return, then unlocks.
    std::thread holder([&] {
        EXPECT_EQ(kiv_lock_mutex(m), 0);
        held = true;
        // Holds on a while after the step waits for it, so the subject's
        // sleep is judged meanwhile; a subject that gave up ends it sooner.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (tb::sched::describe_threads().find("the world while it sleeps: blocked") ==
                   std::string::npos &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (!returned && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        kiv_unlock_mutex(m);
    });
    while (!held)
        std::this_thread::yield();
    constexpr kiv_pid_t kSubject = 4242;
    tb::os::PidScope as(kSubject);
    // An armed plan for pid kSubject, with at = 1 and an empty action. on_sleep runs when the
    // subject would sleep: it blocks on m until the holder lets go, then changes the flag and
    // wakes the handle.
    tb::sched::Plan plan;
    plan.pid = kSubject;
    plan.at = 1;
    plan.action = [] {};
    plan.on_sleep = [&] {
        EXPECT_EQ(kiv_lock_mutex(m), 0);
        set_flag(1);
        kiv_wake_up(h);
        kiv_unlock_mutex(m);
        return true;
    };
    tb::sched::arm(plan);
    // The wait returns 0, ended by on_sleep's wake-up, even though the step sat blocked on m in
    // the meantime. No lost wake-up is filed.
    EXPECT_EQ(kiv_wait_event(h, &flag, 0), 0);
    returned = true;
    (void)tb::sched::disarm();
    holder.join();
    kiv_destroy_mutex(m);
    expect_no_failures();
}

TEST_F(TbWait, HzIsSettable)
{
    // The tick rate starts at 250, and set_hz changes what kiv_HZ reports from then on.
    EXPECT_EQ(kiv_HZ(), 250);
    tb::os::set_hz(1000);
    EXPECT_EQ(kiv_HZ(), 1000);
}

// ---- time ----------------------------------------------------------------------------

TEST_F(TbOs, VirtualClockMovesOnEveryReadingAndByDelays)
{
    // The clock starts at 5 s + 999998 µs, and each reading moves it on 1 µs before reporting. The
    // first reading gives 5 s 999999 µs, the second 6 s 0 µs.
    tb::os::set_clock_us(5ull * 1000000 + 999998);
    kiv_u64 sec = 0;
    kiv_u32 usec = 0;
    kiv_do_gettimeofday(&sec, &usec);
    EXPECT_EQ(sec, 5u);
    EXPECT_EQ(usec, 999999u);
    kiv_do_gettimeofday(&sec, &usec);
    EXPECT_EQ(sec, 6u);
    EXPECT_EQ(usec, 0u);
    // kiv_delay advances the virtual clock by its argument in microseconds: 6000000 + 250 =
    // 6000250.
    kiv_delay(250);
    EXPECT_EQ(tb::os::clock_us(), 6000250u);

    // With an abort delay of 3, kiv_abort_dma_sleep moves the clock 3000 µs, from 6000250 to
    // 6003250, and records "abort_sleep".
    kiv_set_abort_delay(3);
    EXPECT_EQ(tb::os::abort_delay(), 3u);
    kiv_abort_dma_sleep();
    EXPECT_EQ(tb::os::clock_us(), 6003250u);
    EXPECT_TRUE(has_event("abort_sleep"));
    expect_no_failures();
}

TEST_F(TbOs, DelayIsAllowedInsideTheCriticalSection)
{
    Board b;
    // kiv_delay and the clock reading are not sleeping services, so neither is filed inside the
    // critical section.
    kiv_start_critical_src(b.c0.get(), 0);
    kiv_delay(10);
    kiv_u64 s;
    kiv_u32 u;
    kiv_do_gettimeofday(&s, &u);
    kiv_end_critical_src(b.c0.get(), 0);
    expect_no_failures();
}

// ---- processes and user memory ---------------------------------------------------------

TEST_F(TbOs, PidIsPerThreadAndScoped)
{
    // Each thread starts at the default pid 1000. PidScope changes only its own thread and
    // restores the pid on exit.
    EXPECT_EQ(kiv_get_current_pid(), 1000);
    {
        tb::os::PidScope as(4242);
        EXPECT_EQ(kiv_get_current_pid(), 4242);
        std::thread other([] { EXPECT_EQ(kiv_get_current_pid(), 1000); });
        other.join();
    }
    EXPECT_EQ(kiv_get_current_pid(), 1000);
    // A pid of 0 is refused with a failure and leaves the current pid unchanged.
    tb::os::set_current_pid(0);
    expect_failures({"a process id is positive"});
    EXPECT_EQ(kiv_get_current_pid(), 1000);
}

TEST_F(TbOs, UserCopiesReachOnlyTheCallersRegions)
{
    constexpr kiv_pid_t me = 2100, other = 2101;
    // Regions are page-aligned and lie below 4 GiB. A 100-byte request still gets a whole page, so
    // mine + 4088 with 8 bytes fits.
    auto *mine = static_cast<char *>(tb::os::user_alloc(me, 100));
    auto *theirs = static_cast<char *>(tb::os::user_alloc(other, 4096));
    ASSERT_NE(mine, nullptr);
    ASSERT_NE(theirs, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(mine) % 4096, 0u);
    EXPECT_LT(reinterpret_cast<uintptr_t>(mine), uintptr_t{1} << 32);
    tb::os::PidScope as(me);

    char src[8] = "abcdefg";
    // Copies return the number of bytes not copied: 0 means all 8 went through.
    EXPECT_EQ(kiv_copy_to_user(mine + 10, src, 8), 0u);
    char back[8] = {};
    EXPECT_EQ(kiv_copy_from_user(back, mine + 10, 8), 0u);
    EXPECT_STREQ(back, "abcdefg");
    // The region is a whole page: its end is the page's end.
    EXPECT_EQ(kiv_copy_to_user(mine + 4088, src, 8), 0u);

    struct Bad {
        const char *name;
        char *addr;
        unsigned long n;
    };
    // For each row, both copies report the full n as not copied, and both verify calls give -14.
    // That is four refusals per row, counted by failed_user_copies.
    const Bad bad[] = {
        {"another process's region", theirs, 8},
        {"past the region's end", mine + 4090, 8},
        {"before the region", mine - 8, 16},
        {"no region at all", reinterpret_cast<char *>(uintptr_t{0x1000}), 4},
        {"null", nullptr, 1},
    };
    size_t refused = tb::os::failed_user_copies();
    for (const Bad &c : bad) {
        SCOPED_TRACE(c.name);
        char dst[16];
        memset(dst, 0x11, sizeof dst);
        EXPECT_EQ(kiv_copy_from_user(dst, c.addr, c.n), c.n);
        EXPECT_EQ(dst[0], 0x11); // nothing copied
        EXPECT_EQ(kiv_copy_to_user(c.addr, src, c.n), c.n);
        EXPECT_EQ(kiv_verify_area_read(c.addr, c.n), -14);
        EXPECT_EQ(kiv_verify_area_write(c.addr, c.n), -14);
    }
    // 4 refusals × 5 rows = 20 more than before.
    EXPECT_EQ(tb::os::failed_user_copies(), refused + 4 * std::size(bad));
    // The other process's memory untouched.
    EXPECT_EQ(*static_cast<char *>(tb::os::user_view(other, theirs, 1)), 0);
    // The whole page, 4096 bytes from its start, verifies as writable.
    EXPECT_EQ(kiv_verify_area_write(mine, 4096), 0);
    // A zero-length copy succeeds even with a null address.
    EXPECT_EQ(kiv_copy_to_user(nullptr, src, 0), 0u);
    expect_no_failures();

    tb::os::user_free(me, mine);
    // After user_free, the region is gone and a copy into it is refused.
    EXPECT_EQ(kiv_copy_to_user(mine, src, 1), 1u);
    // Freeing under the wrong pid is filed and frees nothing. The owner then frees it.
    tb::os::user_free(me, theirs);
    expect_failures({"no such region of that process"});
    tb::os::user_free(other, theirs);
}

TEST_F(TbOs, PageCopiesMoveWholeBuffers)
{
    KivMemMapping map{};
    // Three kernel pages on one side. On the other, a three-page user region, written through
    // user_view because the user address itself is not accessed directly.
    ASSERT_EQ(kiv_mem_map_alloc_kernel(&map, 3 * 4096), 0);
    auto *user = static_cast<unsigned char *>(tb::os::user_alloc(tb::os::default_pid, 3 * 4096));
    auto *mem = static_cast<unsigned char *>(tb::os::user_view(tb::os::default_pid, user, 3 * 4096));
    // The pattern is i * 7, truncated to a byte, so neighbouring bytes differ.
    for (int i = 0; i < 3 * 4096; ++i)
        mem[i] = static_cast<unsigned char>(i * 7);
    // n = 8292: two whole pages plus 100 bytes of the third. Byte 100 of page 2 keeps the 0xA5
    // fill, which shows the copy stopped at n.
    const unsigned long n = 2 * 4096 + 100;
    EXPECT_EQ(kiv_copy_pages_from_user(map.page_addresses, user, n), 0u);
    EXPECT_EQ(memcmp(map.page_addresses[1], mem + 4096, 4096), 0);
    EXPECT_EQ(static_cast<unsigned char *>(map.page_addresses[2])[99], mem[2 * 4096 + 99]);
    EXPECT_EQ(static_cast<unsigned char *>(map.page_addresses[2])[100], 0xA5);

    memset(mem, 0, 3 * 4096);
    EXPECT_EQ(kiv_copy_pages_to_user(user, map.page_addresses, n), 0u);
    EXPECT_EQ(mem[4096 + 5], static_cast<unsigned char>((4096 + 5) * 7));
    // The user memory was zeroed and only n bytes were written back, so mem[n] is still 0.
    EXPECT_EQ(mem[n], 0);

    {
        tb::os::PidScope stranger(9);
        // Under another pid, the whole n is reported as not copied.
        EXPECT_EQ(kiv_copy_pages_to_user(user, map.page_addresses, n), n);
    }
    // Past the buffer's pages: a fault of the core, not of the user.
    void *pages[2] = {map.page_addresses[0], mem};
    // The second entry is the user view, not a page the buffer was given. The failure names page
    // 1, and all 8192 bytes are reported as not copied.
    EXPECT_EQ(kiv_copy_pages_to_user(user, pages, 8192), 8192u);
    expect_failures({"page 1"});
    kiv_mem_map_release(&map);
    EXPECT_TRUE(tb::os::check_no_leaks());
}

// ---- buffer memory ---------------------------------------------------------------------

// What a simulated engine does: follow the chunks to the entries, the
// entries to the data, all through bus addresses.
std::vector<unsigned char> dma_read(const KivMemMapping &m)
{
    // Each chunk's count, masked with KIV_SG_COUNT_MASK, is its size in bytes at 8 bytes per
    // entry. Each entry's masked count is appended from its bus address, and an empty result means
    // an address did not resolve.
    std::vector<unsigned char> out;
    for (int c = 0; c < m.nchunks; ++c) {
        auto *ents = static_cast<KivPCISg *>(
            tb::os::bus_to_host(m.chunks[c].busaddr, m.chunks[c].count & KIV_SG_COUNT_MASK));
        if (!ents)
            return {};
        for (unsigned e = 0; e < (m.chunks[c].count & KIV_SG_COUNT_MASK) / 8; ++e) {
            unsigned len = ents[e].count & KIV_SG_COUNT_MASK;
            auto *p = static_cast<unsigned char *>(tb::os::bus_to_host(ents[e].busaddr, len));
            if (!p)
                return {};
            out.insert(out.end(), p, p + len);
        }
    }
    return out;
}

TEST_F(TbOs, DriverBufferIsReachableThroughItsList)
{
    KivMemMapping map{};
    // 3 × 4096 + 10 bytes needs 4 pages and 4 entries, held in one chunk of 4 × 8 = 32 bytes. The
    // last entry covers only 10 bytes.
    const unsigned long size = 3 * 4096 + 10;
    ASSERT_EQ(kiv_mem_map_setup(&map, size), 0);
    ASSERT_EQ(map.npages, 4);
    EXPECT_EQ(map.own_pages, 1);
    EXPECT_EQ(map.is_dma_mapped, 1);
    EXPECT_EQ(map.sg_entries_needed, 4);
    EXPECT_EQ(map.nalloc_chunks, 1);
    EXPECT_EQ(map.nchunks, 1);
    EXPECT_EQ(map.chunks[0].count, 32u);
    auto *ents = static_cast<KivPCISg *>(map.sg_list_ptrs[0]->vaddr);
    EXPECT_EQ(tb::os::bus_to_host(map.chunks[0].busaddr, 32), ents);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        KivMemList *n = map.page_list_ptrs[i];
        EXPECT_EQ(n->vaddr, map.page_addresses[i]);
        EXPECT_EQ(ents[i].busaddr, n->busaddr);
        EXPECT_EQ(ents[i].count, i < 3 ? 4096u : 10u); // no end flag
        // Bus addresses are not the host addresses cut to 32 bits. Only bus_to_host turns them
        // back into pointers.
        EXPECT_NE(n->busaddr, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(n->vaddr)));
        EXPECT_EQ(tb::os::bus_to_host(n->busaddr, 4096), n->vaddr);
        EXPECT_EQ(kiv_virt_to_page(static_cast<char *>(n->vaddr) + 123), n->page);
        if (i) {
            // Consecutive entries map to distinct pages.
            EXPECT_NE(n->page, map.page_list_ptrs[i - 1]->page);
        }
    }
    EXPECT_EQ(kiv_virt_to_page(ents), map.sg_list_ptrs[0]->page);
    // A transfer may not run from one page into the next on the bus.
    EXPECT_EQ(tb::os::bus_to_host(ents[0].busaddr + 4000, 200), nullptr);
    // The first byte past the page's end does not resolve either.
    EXPECT_EQ(tb::os::bus_to_host(ents[0].busaddr + 4096, 1), nullptr);

    // A fake engine writes through the bus and the driver sees it in its pages.
    memset(tb::os::bus_to_host(ents[2].busaddr + 8, 4), 0x3C, 4);
    EXPECT_EQ(static_cast<unsigned char *>(map.page_addresses[2])[8], 0x3C);
    // Following chunks and entries gives back exactly size bytes.
    EXPECT_EQ(dma_read(map).size(), size);

    // Unmapping works with a null device. A second unmap of the same buffer is filed as not mapped
    // for DMA.
    kiv_pci_unmap_sg(nullptr, &map);
    EXPECT_EQ(map.is_dma_mapped, 0);
    EXPECT_EQ(tb::os::bus_to_host(ents[0].busaddr, 1), nullptr); // data off the bus
    kiv_pci_unmap_sg(nullptr, &map);
    expect_failures({"not mapped for DMA"});

    kiv_mem_map_release(&map);
    // Release gives the pages back and nulls both page arrays, but the chunk list is untouched
    // until kiv_mem_map_clear_sg.
    EXPECT_EQ(map.page_addresses, nullptr);
    EXPECT_EQ(map.page_list_ptrs, nullptr);
    EXPECT_EQ(tb::os::live_mappings(), 1u); // the list stays until cleared
    kiv_mem_map_clear_sg(&map);
    EXPECT_EQ(map.chunks, nullptr);
    EXPECT_EQ(map.sg_list_ptrs, nullptr);
    EXPECT_EQ(map.nalloc_chunks, 0);
    EXPECT_EQ(map.sg_entries_needed, 0);
    // Once the list is cleared, its entry page no longer maps to a page.
    EXPECT_EQ(kiv_virt_to_page(ents), nullptr);
    EXPECT_TRUE(tb::os::check_no_leaks());
    expect_no_failures();
}

TEST_F(TbOs, LargeBufferSpansScatterGatherPages)
{
    KivMemMapping map{};
    // 600 entries at 8 bytes each: the first chunk holds 512 (4096 bytes), the second the
    // remaining 88. So the second chunk's first entry is page 512.
    ASSERT_EQ(kiv_mem_map_setup(&map, 600 * 4096), 0);
    EXPECT_EQ(map.sg_entries_needed, 600);
    ASSERT_EQ(map.nalloc_chunks, 2);
    EXPECT_EQ(map.chunks[0].count, 512u * 8);
    EXPECT_EQ(map.chunks[1].count, 88u * 8);
    auto *second = static_cast<KivPCISg *>(map.sg_list_ptrs[1]->vaddr);
    EXPECT_EQ(second[0].busaddr, map.page_list_ptrs[512]->busaddr);
    EXPECT_EQ(map.sg_list_ptrs[1]->busaddr, map.chunks[1].busaddr);
    EXPECT_EQ(dma_read(map).size(), 600u * 4096);
    // The teardown order: unmap for DMA, release the pages, clear the list.
    kiv_pci_unmap_sg(nullptr, &map);
    kiv_mem_map_release(&map);
    kiv_mem_map_clear_sg(&map);
    EXPECT_TRUE(tb::os::check_no_leaks());
}

TEST_F(TbOs, UserBufferIsPinnedFromTheCallersMemory)
{
    constexpr kiv_pid_t pid = 2200;
    auto *user = static_cast<unsigned char *>(tb::os::user_alloc(pid, 4 * 4096));
    ASSERT_NE(user, nullptr);
    // The address the core gets is never accessible; the pages pinned for
    // DMA are the bytes' other view.
    auto *mem = static_cast<unsigned char *>(tb::os::user_view(pid, user, 4 * 4096));
    ASSERT_NE(mem, nullptr);
    EXPECT_NE(mem, user);
    for (int i = 0; i < 4 * 4096; ++i)
        mem[i] = static_cast<unsigned char>(i);
    KivMemMapping map{};
    // Starting 100 bytes into the region, 8192 bytes span 3 pages: 3996 + 4096 + 100.
    map.user_mem = 1;
    map.user_addr = reinterpret_cast<unsigned long>(user + 100);
    const unsigned long size = 2 * 4096;

    {
        // Under a pid that does not own the region, setup fails and leaves both arrays null.
        tb::os::PidScope stranger(pid + 1);
        EXPECT_NE(kiv_mem_map_setup(&map, size), 0);
        EXPECT_EQ(map.page_addresses, nullptr);
        EXPECT_EQ(map.chunks, nullptr);
    }
    tb::os::PidScope as(pid);
    ASSERT_EQ(kiv_mem_map_setup(&map, size), 0);
    EXPECT_EQ(map.own_pages, 0);
    ASSERT_EQ(map.npages, 3);
    EXPECT_EQ(map.page_addresses[0], mem);
    ASSERT_EQ(map.sg_entries_needed, 3);
    auto *ents = static_cast<KivPCISg *>(map.sg_list_ptrs[0]->vaddr);
    EXPECT_EQ(ents[0].busaddr, map.page_list_ptrs[0]->busaddr + 100);
    EXPECT_EQ(ents[0].count, 4096u - 100);
    EXPECT_EQ(ents[1].count, 4096u);
    EXPECT_EQ(ents[2].count, 100u);
    std::vector<unsigned char> seen = dma_read(map);
    ASSERT_EQ(seen.size(), size);
    EXPECT_EQ(memcmp(seen.data(), mem + 100, size), 0);
    // Too far: the range leaves the region.
    KivMemMapping far{};
    far.user_mem = 1;
    far.user_addr = reinterpret_cast<unsigned long>(user + 4096);
    // user + 4096 plus 16384 bytes runs 4096 bytes past the four-page region, so setup fails.
    EXPECT_NE(kiv_mem_map_setup(&far, 4 * 4096), 0);

    kiv_pci_unmap_sg(nullptr, &map);
    kiv_mem_map_release(&map);
    kiv_mem_map_clear_sg(&map);
    EXPECT_EQ(mem[5], 5); // pinned, not freed
    EXPECT_TRUE(tb::os::check_no_leaks());
    expect_no_failures();
}

TEST_F(TbOs, DriverPagesForMmapAreKeptByTheNextSetup)
{
    KivMemMapping map{};
    // A size of 0 succeeds and allocates nothing.
    EXPECT_EQ(kiv_mem_map_alloc_kernel(&map, 0), 0);
    EXPECT_EQ(map.page_addresses, nullptr);
    ASSERT_EQ(kiv_mem_map_alloc_kernel(&map, 2 * 4096), 0);
    EXPECT_EQ(map.npages, 2);
    EXPECT_EQ(map.own_pages, 1);
    EXPECT_EQ(map.chunks, nullptr);
    EXPECT_EQ(map.is_dma_mapped, 0);
    void *p0 = map.page_addresses[0];
    EXPECT_EQ(tb::os::bus_to_host(map.page_list_ptrs[0]->busaddr, 4096), p0);

    // The process mapped them; a set-up of the same size builds the list over them.
    ASSERT_EQ(kiv_mem_map_setup(&map, 4096 + 1), 0);
    EXPECT_EQ(map.page_addresses[0], p0);
    EXPECT_EQ(map.sg_entries_needed, 2);
    // Again, as for a persistent buffer: the old list goes, the pages stay.
    ASSERT_EQ(kiv_mem_map_setup(&map, 2 * 4096), 0);
    EXPECT_EQ(map.page_addresses[0], p0);
    EXPECT_EQ(tb::os::live_mappings(), 2u);

    // Allocating again while the mapping still holds pages is filed. The call's result is not
    // used.
    kiv_mem_map_alloc_kernel(&map, 4096);
    expect_failures({"still holds 2 pages"});
    kiv_mem_map_release(&map);
    kiv_mem_map_clear_sg(&map);
    EXPECT_TRUE(tb::os::check_no_leaks());
}

TEST_F(TbOs, MappingFaultsAndLeaks)
{
    KivMemMapping map{};
    // Size 0 is refused, and so is 0x10000 pages (65536 pages).
    EXPECT_NE(kiv_mem_map_setup(&map, 0), 0);
    EXPECT_NE(kiv_mem_map_setup(&map, 0x10000ul * 4096), 0);
    // fail_nth_mem_map(2): the setup below is operation 1 and succeeds, the first alloc for
    // `other` is operation 2 and fails with its array left null, and the retry succeeds.
    tb::os::fail_nth_mem_map(2);
    ASSERT_EQ(kiv_mem_map_setup(&map, 4096), 0);
    KivMemMapping other{};
    EXPECT_NE(kiv_mem_map_alloc_kernel(&other, 4096), 0);
    EXPECT_EQ(other.page_addresses, nullptr);
    EXPECT_EQ(kiv_mem_map_alloc_kernel(&other, 4096), 0);

    // With both mappings live, the leak check reports 3 mapping records, pages still on the bus,
    // and 1 list still mapped for DMA.
    EXPECT_FALSE(tb::os::check_no_leaks());
    auto f = tb::take_failures();
    std::string all = joined(f);
    EXPECT_NE(all.find("3 buffer mapping record(s)"), std::string::npos) << all;
    EXPECT_NE(all.find("page(s) still mapped on the bus"), std::string::npos) << all;
    EXPECT_NE(all.find("1 buffer list(s) still mapped for DMA"), std::string::npos) << all;

    kiv_pci_unmap_sg(nullptr, &map);
    kiv_mem_map_release(&map);
    kiv_mem_map_clear_sg(&map);
    kiv_mem_map_release(&other);
    EXPECT_TRUE(tb::os::check_no_leaks());

    // A mapping whose page array did not come from the testbed: releasing it is filed as "did not
    // give it".
    KivMemMapping forged{};
    void *fake[1] = {nullptr};
    forged.page_addresses = fake;
    kiv_mem_map_release(&forged);
    expect_failures({"did not give it"});
}

TEST_F(TbOs, DmaLedgerRefusesReleasingPagesStillMappedOrHeld)
{
    // Pages given back while their list is still mapped for DMA: the
    // mapping's own flag does not matter, the ledger remembers.
    KivMemMapping map{};
    ASSERT_EQ(kiv_mem_map_setup(&map, 2 * 4096), 0);
    EXPECT_EQ(tb::os::dma_mapped_lists(), 1u);
    // Clearing the mapping's own flag does not hide the list. The ledger still counts it as
    // mapped, so the release is filed.
    map.is_dma_mapped = 0;
    kiv_mem_map_release(&map);
    expect_failures({"still mapped for DMA (no kiv_pci_unmap_sg)"});
    kiv_mem_map_clear_sg(&map);
    EXPECT_EQ(tb::os::dma_mapped_lists(), 0u);

    // A page a DMA engine still holds may be neither unmapped nor released.
    ASSERT_EQ(kiv_mem_map_setup(&map, 4096), 0);
    // shared_ptr, so the holder callback kept by the testbed reads the value updated below. It
    // names the chunk's bus page as held.
    auto held = std::make_shared<uint32_t>(map.chunks[0].busaddr);
    // The holder claims a page by returning true and writes its name into who. The unmap is then
    // refused for that page, the release passes, and clear_sg reports the page as still held by
    // that name.
    tb::os::add_bus_holder([held](uint32_t page, std::string *who) {
        *who = "the test's engine";
        return page == *held;
    });
    kiv_pci_unmap_sg(nullptr, &map);
    expect_failures({"kiv_pci_unmap_sg: bus page"});
    kiv_mem_map_release(&map);
    expect_no_failures();
    kiv_mem_map_clear_sg(&map);
    expect_failures({"still held by the test's engine"});
    EXPECT_TRUE(tb::os::check_no_leaks());

    // Unless a program named the page (here from just below it) in a list
    // of its own: the engine got there through the program's entries.
    ASSERT_EQ(kiv_mem_map_setup(&map, 4096), 0);
    *held = map.chunks[0].busaddr;
    // Naming an address 0x800 below the held page as a program's own bus address accounts for the
    // engine's hold, so nothing is filed.
    tb::os::name_program_bus_address(*held - 0x800);
    kiv_pci_unmap_sg(nullptr, &map);
    kiv_mem_map_release(&map);
    kiv_mem_map_clear_sg(&map);
    expect_no_failures();
    EXPECT_TRUE(tb::os::check_no_leaks());
}

TEST_F(TbOs, MmapRequestIsRecorded)
{
    Board b;
    // The preset result -22 is what the call returns. The request records the call count, device
    // and both addresses, and the event gives them in lower-case hex with pgoff and length.
    tb::os::MmapRequest req;
    req.length = 8192;
    req.result = -22;
    EXPECT_EQ(kiv_mmap_vmap_address(b.c0.get(), &req, 0xF0000000ull, 0xF1000000ull), -22);
    EXPECT_EQ(req.calls, 1);
    EXPECT_EQ(req.dev, b.c0.get());
    EXPECT_EQ(req.mem0, 0xF0000000ull);
    EXPECT_EQ(req.mem1, 0xF1000000ull);
    EXPECT_TRUE(has_event("mmap_vmap 0xf0000000 0xf1000000 pgoff 0 length 8192"));
}

// ---- log -------------------------------------------------------------------------------

TEST_F(TbOs, PrependJoinsTheNextMessageOfTheSameThread)
{
    // The prefix joins only this thread's next message. The other thread's line stays plain, and
    // the message after the joined one gets none.
    kiv_printk_prepend("Kiv: [%d.%d]: ", 1, 2);
    std::thread other([] { kiv_printk("from elsewhere %s\n", "x"); });
    other.join();
    kiv_printk("map_buffer: %3d addr %p\n", 4, nullptr);
    kiv_printk("no prefix");
    auto lines = tb::os::log_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "from elsewhere x");
    // The %p text for a null pointer differs between platforms, so only the start of the line is
    // compared. "%3d" pads 4 to "  4" and the trailing newline is dropped.
    EXPECT_EQ(lines[1].rfind("Kiv: [1.2]: map_buffer:   4 addr ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "no prefix");
    tb::os::clear_log();
    EXPECT_TRUE(tb::os::log_lines().empty());
}

} // namespace
