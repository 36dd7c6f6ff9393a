// The interrupt entry (ignore flag, not ours, ours with nothing completed,
// records that are not driven) and the accessors for other kernel code.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "board/board_irq.h"
#include "board/remote_regs.h"
#include "board/sg_engine.h"
#include "harness/harness.h"
#include "base/kiv_internal.h"
#include "regs/kiv_set.h"
#include "os/tb.h"
#include "os/tb_os.h"

using tb::board::Board;
using tb::board::RemoteRegs;
using tb::harness::CoreTest;
using tb::harness::Process;

namespace {

// Second board id for the serial test; with kCamId booted first on its own two channels, records
// of this board start at dev(2).
constexpr int kCamId = 0x10; // camera family, two channels
constexpr int kRukId = 0x11;
// An id no family takes: its record exists, but neither interrupt entry drives it, as
// RecordsThatAreNotDrivenAnswerZero expects.
constexpr int kNoFamilyId = 0x99;
// Offsets in window 0 of the board: kIntCfg is poked and peeked one byte wide, and kStatus as a
// word; the tests set both before calling the interrupt entry.
constexpr uint32_t kIntCfg = 0xC5;
constexpr uint32_t kStatus = 0xC8;

// Boots one board per id and reads back the trace ring; the tests drive the entry through
// board(0).interrupt() and check counters, trace and logged board accesses.
class IntrTest : public CoreTest {
protected:
    // With dma set, each board gets the DMA profile; without it, only the remote registers are
    // installed. Either way window 1 is 0x1000 bytes.
    void boot(std::vector<int> ids, bool dma = false)
    {
        tb::harness::StartOptions o;
        for (size_t i = 0; i < ids.size(); ++i) {
            tb::board::Profile p;
            if (dma)
                p = tb::board::dma_board_profile();
            else
                p.install.push_back([](Board &b) { RemoteRegs::install(b); });
            // Set after the profile is chosen, so it also holds for the DMA profile.
            p.window1_bytes = 0x1000;
            o.profiles.push_back(p);
        }
        ASSERT_EQ(start(ids, o), 0);
        // Boot-time accesses are dropped, so a later accesses().size() counts only what the test
        // itself caused.
        tb::board::clear_accesses();
    }

    // Takes the interrupt-tagged section around the enable, the same bracket the event raise and
    // the device-interrupt test use.
    static void enable_dma_interrupt(Kiv_Dev *c0)
    {
        kiv_start_critical_src(c0, kiv::tag::kInterrupt);
        kiv_enable_dma_interrupt(c0);
        kiv_end_critical_src(c0, kiv::tag::kInterrupt);
    }

    // Words 0 and 1 of the ring hold a header; entries follow as pairs from index 2, and the value
    // is the second word of each pair. m_TraceEntrys counts words, so 6 words give 3 values at
    // indexes 3, 5 and 7.
    static std::vector<kiv_u32> trace_values(Kiv_Dev *d)
    {
        std::vector<kiv_u32> v;
        const kiv_u32 n = d->m_TraceEntrys / 2;
        // The size check keeps a corrupt entry count from reading past the ring.
        for (kiv_u32 i = 0; i < n && 2 + 2 * i + 1 < d->m_TraceBufSize; ++i)
            v.push_back(d->m_TraceBuf[2 + 2 * i + 1]);
        return v;
    }
};

} // namespace

TEST_F(IntrTest, IgnoreFlagSaysNotOursWithoutTouchingTheBoard)
{
    boot({kCamId});
    Kiv_Dev *c0 = dev(0);
    enable_dma_interrupt(c0);
    // With the DMA interrupt enabled, this status makes the entry claim the interrupt (see
    // OursWithNothingCompleted), so only the ignore flag can make it answer 0.
    board(0).poke(0, kStatus, 0x8000);
    kiv_clear_tracebuf(c0);
    kiv_set_ignore_intr(c0, 1);
    EXPECT_EQ(kiv_get_ignore_intr(c0), 1);
    // Dropped again so the check below sees only accesses made by the interrupt call.
    tb::board::clear_accesses();

    EXPECT_EQ(board(0).interrupt(), 0);
    EXPECT_EQ(tb::board::accesses().size(), 0u);
    EXPECT_EQ(c0->m_TraceEntrys, 0u);
    EXPECT_EQ(c0->m_nInterrupts, 0u);

    // The process entry has no ignore test.
    EXPECT_EQ(kiv_intr_process(c0), 1);
    // The process entry writes its own markers outside those of the interrupt body, so 0x1002 and
    // 0x1003 sit one pair in from each end.
    const std::vector<kiv_u32> t = trace_values(c0);
    ASSERT_GE(t.size(), 4u);
    EXPECT_EQ(t.front(), 0x1038u);
    EXPECT_EQ(t[1], 0x1002u);
    EXPECT_EQ(t.back(), 0x1039u);
    EXPECT_EQ(t[t.size() - 2], 0x1003u);
    EXPECT_EQ(c0->m_nInterrupts, 1u);

    // The status is unchanged; clearing the flag alone turns the answer to 1.
    kiv_set_ignore_intr(c0, 0);
    EXPECT_EQ(board(0).interrupt(), 1);
}

TEST_F(IntrTest, NotOursChangesNoStatisticsAndTakesNoLock)
{
    // Each pair of interrupt configuration and status is one the entry must refuse.
    struct Case {
        kiv_u32 cfg, stat;
    } cases[] = {{0x80, 0x0000}, {0x80, 0x4800}, {0x40, 0x8000}, {0x00, 0xB000}};
    boot({kCamId});
    Kiv_Dev *c0 = dev(0);
    // Level 5 interrupt messages are switched on so that the refusal message can be counted below.
    kiv_set_debug_mask(c0, 5, KIV_DBG_INTR_ENABLE);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.cfg << " " << c.stat);
        board(0).poke(0, kIntCfg, c.cfg, 1);
        board(0).poke(0, kStatus, c.stat);
        kiv_clear_tracebuf(c0);
        tb::os::clear_log();
        // Snapshots taken before the call, so any change that refusing the interrupt made would
        // show.
        const kiv_u32 locks = c0->m_nLocks, ints = c0->m_Ints;
        tb::board::clear_accesses();
        EXPECT_EQ(board(0).interrupt(), 0);
        EXPECT_EQ(c0->m_nInterrupts, 0u);
        EXPECT_EQ(c0->m_Ints, ints);
        EXPECT_EQ(c0->m_nLocks, locks);
        EXPECT_EQ(c0->m_TraceEntrys, 0u);
        // Reads are allowed, because the entry must look at the status to refuse it; only writes
        // are counted.
        EXPECT_EQ(tb::board::count_accesses({.dir = tb::board::Dir::write}), 0u);
        EXPECT_EQ(tb::harness::log_count("Looks like it's not our interrupt"), 1u);
    }
}

TEST_F(IntrTest, OursWithNothingCompletedLeavesTheExactTrace)
{
    boot({kCamId});
    Kiv_Dev *c0 = dev(0);
    enable_dma_interrupt(c0);
    board(0).poke(0, kStatus, 0x8000);
    // Preset so the trace can show the count before the increment (41) while the counter ends at
    // 42.
    c0->m_nInterrupts = 41;
    // The entry takes the interrupt-tagged section exactly once.
    const kiv_u32 locks = c0->m_lock_array[kiv::tag::kInterrupt];
    kiv_clear_tracebuf(c0);
    // 12000344 us is 12 s plus 344 us. Every clock read adds 1 us, so the stamp's sub-second word
    // is at least 345 us given as nanoseconds, above 344000.
    tb::os::set_clock_us(12000344);

    EXPECT_EQ(board(0).interrupt(), 1);
    EXPECT_EQ(c0->m_nInterrupts, 42u);
    EXPECT_EQ(c0->m_lock_array[kiv::tag::kInterrupt], locks + 1);
    const std::vector<kiv_u32> t = trace_values(c0);
    ASSERT_GE(t.size(), 7u);
    EXPECT_EQ(t[0], 0x1002u);
    EXPECT_EQ(t[1], 41u);
    const size_t n = t.size();
    EXPECT_EQ(t[n - 5], 0xFFFFFFFFu);
    EXPECT_EQ(t[n - 4], 0x1018u);
    EXPECT_EQ(t[n - 3], 12u);
    EXPECT_GT(t[n - 2], 344000u);
    EXPECT_EQ(t[n - 1], 0x1003u);
    // The board's interrupts are on again.
    EXPECT_EQ(board(0).peek(0, kIntCfg, 1) & 0x80u, 0x80u);
    // The entry leaves no lock held.
    EXPECT_TRUE(tb::os::assert_no_locks_held());
}

TEST_F(IntrTest, RecordsThatAreNotDrivenAnswerZero)
{
    // Two boards; only the second is driven by a family. board(0) below is the board of the
    // undriven record.
    boot({kNoFamilyId, kCamId});
    Kiv_Dev *none = dev(0);
    ASSERT_EQ(none->devid, (kiv_u32)kNoFamilyId);
    board(0).poke(0, kIntCfg, 0x80, 1);
    board(0).poke(0, kStatus, 0xB000);
    tb::board::clear_accesses();
    EXPECT_EQ(kiv_intr(none), 0);
    EXPECT_EQ(kiv_intr_process(none), 0);
    EXPECT_EQ(tb::board::accesses().size(), 0u);
    EXPECT_EQ(none->m_nInterrupts, 0u);

    // A record without its first window.
    Kiv_Dev *cam = nullptr;
    // Finds channel 0 of the camera board, whatever minor it was given.
    for (int m = 0; m < minors(); ++m)
        if (dev(m)->devid == (kiv_u32)kCamId && dev(m)->m_DmaChannel == 0)
            cam = dev(m);
    ASSERT_NE(cam, nullptr);
    // Restored after the checks, so teardown finds the window again.
    kiv_u8 *saved = cam->m_MemBase;
    cam->m_MemBase = nullptr;
    EXPECT_EQ(kiv_intr(cam), 0);
    EXPECT_EQ(kiv_intr_process(cam), 0);
    cam->m_MemBase = saved;
    EXPECT_EQ(tb::board::accesses().size(), 0u);
    // A null record also answers 0.
    EXPECT_EQ(kiv_intr(nullptr), 0);
}

TEST_F(IntrTest, ADeviceInterruptReachesTheLineThroughItsEnables)
{
    boot({kCamId}, true);
    Kiv_Dev *c0 = dev(0);
    auto irq = tb::board::irq::BoardIrq::of(board(0));
    ASSERT_TRUE(irq);
    // Static because a lambda that converts to a plain function pointer cannot capture; it is
    // reset so each run counts from 0.
    static int calls;
    calls = 0;
    c0->m_kiv_DeviceInt = [](Kiv_Dev *d) {
        ++calls;
        // The handler silences its source, as a family handler does.
        tb::board::irq::BoardIrq::of(tb::board::get((int)d->m_Unitno))->clear_device(0x2000);
        return 1;
    };
    // The cause is raised while the remote interrupt is still off, so the line stays low until the
    // enable.
    irq->raise_device(0x2000);
    EXPECT_FALSE(board(0).line()) << "interrupts still disabled";
    kiv_start_critical_src(c0, kiv::tag::kInterrupt);
    kiv_enable_remote_interrupt(c0);
    kiv_end_critical_src(c0, kiv::tag::kInterrupt);
    EXPECT_TRUE(board(0).line());
    EXPECT_EQ(board(0).interrupt(), 1);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(board(0).line());

    // Without DONE the remote interrupt is switched off and the line drops
    // although the cause stays.
    tb::board::sg::of(board(0))->set_fpga_done(false);
    irq->raise_device(0x1000 | 0x0800);
    EXPECT_TRUE(board(0).line());
    EXPECT_EQ(board(0).interrupt(), 1);
    // The handler count stays at 1, so without DONE the interrupt is taken without calling the
    // device handler.
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(board(0).line());
    // The remote-interrupt bit 0x40 is gone from the mask.
    EXPECT_EQ(kiv_get_interrupt_mask(c0) & 0x40u, 0u);
}

// ---- accessors ------------------------------------------------------------------------------

TEST_F(IntrTest, FieldAccessors)
{
    boot({kCamId});
    Kiv_Dev *c0 = dev(0), *c1 = dev(1);
    // Set straight in the record so the getters can only pass by reading those fields.
    c1->m_Done = 77;
    c1->m_Curbuf = 5;
    EXPECT_EQ(kiv_get_done(c1), 77);
    EXPECT_EQ(kiv_get_curbuf(c1), 5);
    EXPECT_EQ(kiv_get_devid(c1), (unsigned)kCamId);

    // The address 0x04000040 through channel 1 reads back the word poked at offset 0x40 of window
    // 0.
    board(0).poke(0, 0x40, 0x12345678);
    EXPECT_EQ(kiv_get_register(c1, 0x04000040), 0x12345678);

    EXPECT_EQ(kiv_get_membase(c1, 0), board(0).window_phys(0));
    EXPECT_EQ(kiv_get_membase(c1, 1), board(0).window_phys(1));
    // An index of 5 also answers window 1.
    EXPECT_EQ(kiv_get_membase(c1, 5), board(0).window_phys(1));

    const int old = c1->m_DebugLevel;
    // The setter answers the level it replaced: first the old one, then 7.
    EXPECT_EQ(kiv_set_debuglevel(c1, 7), old);
    EXPECT_EQ(kiv_set_debuglevel(c1, 2), 7);
    EXPECT_EQ(c1->m_DebugLevel, 2);

    // The flag belongs to channel 0's record only; channel 1 still reads 0.
    kiv_set_ignore_intr(c0, 3);
    EXPECT_EQ(c0->ignore_intr, 3u);
    EXPECT_EQ(kiv_get_ignore_intr(c0), 3);
    EXPECT_EQ(kiv_get_ignore_intr(c1), 0);
    kiv_set_ignore_intr(c0, 0);

    kiv_clear_tracebuf(c1);
    kiv_trace(c1, 0xFEEDF00D);
    // After a clear, the first value lands at index 3, the value word of the first pair.
    EXPECT_EQ(c1->m_TraceBuf[3], 0xFEEDF00Du);

    kiv_timespec_t ts{};
    tb::os::set_clock_us(12000344); // the next read is 12 s 345 us
    kiv_get_hres_time(c1, &ts);
    EXPECT_EQ(ts.tv_sec, 12u);
    EXPECT_EQ(ts.tv_nsec, 345000u);
    // (5 << 32) s plus 7 us; the read adds 1 us, giving 8000 ns, and only the low 32 bits of the
    // seconds are kept, so 5 << 32 reads as 0.
    tb::os::set_clock_us((5ull << 32) * 1000000 + 7);
    kiv_get_hres_time(c1, &ts);
    EXPECT_EQ(ts.tv_sec, 0u) << "low 32 bits of the seconds";
    EXPECT_EQ(ts.tv_nsec, 8000u);

    // The hooks do nothing.
    const size_t before = tb::board::accesses().size();
    kivdrv_sync_rbuf_to_cpu(c1, &c1->m_Rbufs[0]);
    kivdrv_sync_rbuf_to_cpu_partial(c1, &c1->m_Rbufs[0], 16, 32);
    kivdrv_clear_timeout(c1);
    EXPECT_EQ(tb::board::accesses().size(), before);
}

TEST_F(IntrTest, LockSwitchesAndTakeOverActOnChannelZero)
{
    boot({kCamId});
    Kiv_Dev *c0 = dev(0), *c1 = dev(1);
    // Called through channel 1 but stored on channel 0; channel 1's own flag stays 0.
    kiv_disable_linux_spinlocks(c1);
    EXPECT_EQ(c0->nolocks, 1u);
    EXPECT_EQ(c1->nolocks, 0u);
    kiv_enable_linux_spinlocks(c1);
    EXPECT_EQ(c0->nolocks, 0u);

    KivSpinLock_t *own = kiv_create_spinlock();
    ASSERT_NE(own, nullptr);
    KivSpinLock_t *orig = c0->os.crit_lock;
    // Level 4 lock messages are switched on so the take-over message can be counted.
    kiv_set_debug_mask(c1, 4, KIV_DBG_LOCK);
    tb::os::clear_log();
    kiv_take_over_lock(c1, own);
    // The handed-over lock is stored on channel 0; channel 1 keeps no pointer of its own.
    EXPECT_EQ(c0->os.crit_lock_ptr, own);
    EXPECT_EQ(c1->os.crit_lock_ptr, nullptr);
    EXPECT_EQ(tb::harness::log_count("take_over_lock with val"), 1u);
    // The section now takes the lock handed over.
    kiv_start_critical_src(c1, 3);
    kiv_end_critical_src(c1, 3);
    // Puts channel 0's original lock back, so the lock created here can be destroyed without a
    // record still pointing at it.
    kiv_restore_lock(c1);
    EXPECT_EQ(c0->os.crit_lock_ptr, orig);
    kiv_destroy_spinlock(own);
}

TEST_F(IntrTest, AbortLockAndRegisterMutex)
{
    boot({kCamId});
    Kiv_Dev *c1 = dev(1);
    Process p, q;
    // The abort lock is one lock held between these two calls.
    kiv_lock_abort(c1);
    EXPECT_EQ(tb::os::held_lock_count(), 1u);
    kiv_unlock_abort(c1);
    EXPECT_EQ(tb::os::held_lock_count(), 0u);

    // p holds the board's register mutex while q tries it.
    std::atomic<int> stage{0};
    // Polls the stage for at most 10 s, so a stuck thread fails the test rather than hanging it;
    // the answer says whether the stage was reached.
    auto await = [&stage](int s) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (stage.load() != s && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
        return stage.load() == s;
    };
    // p holds the register mutex until the main thread moves the stage to 2.
    p.start([&] {
        EXPECT_EQ(kiv_lock_registers(c1), 0);
        stage.store(1);
        EXPECT_TRUE(await(2));
        EXPECT_EQ(kiv_unlock_registers(c1), 0);
    });
    ASSERT_TRUE(await(1));
    EXPECT_EQ(c1->os.register_locker, p.pid());
    // Runs in q while p still holds the mutex; a try through either channel fails because the
    // mutex is the board's.
    q.run([&] {
        EXPECT_NE(kiv_trylock_registers(c1), 0);
        EXPECT_NE(kiv_trylock_registers(dev(0)), 0) << "the mutex is the board's";
    });
    EXPECT_EQ(c1->os.register_locker, p.pid()) << "a failed try leaves the holder";
    stage.store(2);
    p.join();
    // The holder field is cleared on unlock.
    EXPECT_EQ(c1->os.register_locker, 0);

    q.run([&] {
        EXPECT_EQ(kiv_trylock_registers(c1), 0);
        EXPECT_EQ(c1->os.register_locker, q.pid());
        EXPECT_EQ(kiv_unlock_registers(c1), 0);
    });
    EXPECT_EQ(c1->os.register_locker, 0);
}

TEST_F(IntrTest, SerialAccessorsActOnlyOnCameraRecords)
{
    // The camera id has two channels, so the second board's first record is dev(2).
    boot({kCamId, kRukId});
    Kiv_Dev *cam = dev(0);
    Kiv_Dev *ruk = dev(2);
    ASSERT_EQ(ruk->devid, (kiv_u32)kRukId);
    ASSERT_NE(ruk->m_serial, nullptr) << "every family record has a serial record";
    uint8_t buf[16] = {1, 2, 3};

    // Lock counts live on channel 0's record, reached here through m_chan0_p.
    const kiv_u32 all_locks = ruk->m_chan0_p->m_nLocks;
    tb::board::clear_accesses();
    // On a non-camera record each serial call answers 0, with no board access and no section
    // taken.
    kiv_serial_write(ruk, buf, 3, 0, 0);
    EXPECT_EQ(kiv_serial_read(ruk, buf, 16, 0), 0u);
    EXPECT_EQ(kiv_serial_wait(ruk, 10, 1), 0);
    EXPECT_EQ(kiv_serial_init(ruk, 0), 0);
    EXPECT_EQ(tb::board::accesses().size(), 0u);
    EXPECT_EQ(ruk->m_chan0_p->m_nLocks, all_locks);

    // A camera record reaches the serial link; read and init inside the
    // section with the tags of the control codes.
    Kiv_Dev *c0 = cam->m_chan0_p;
    // Counts for the two section tags that serial read and init take; each must go up by exactly
    // one.
    const kiv_u32 r13 = c0->m_lock_array[13], r37 = c0->m_lock_array[37];
    EXPECT_EQ(kiv_serial_read(cam, buf, 16, 0), 0u) << "nothing received";
    EXPECT_EQ(kiv_serial_init(cam, 0), 0);
    EXPECT_EQ(c0->m_lock_array[13], r13 + 1);
    EXPECT_EQ(c0->m_lock_array[37], r37 + 1);
    EXPECT_EQ(cam->m_serial->m_Rd_count, 0);
}
