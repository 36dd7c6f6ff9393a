// Module start and stop over simulated boards: minors, records, links,
// per-board resources, defaults, failure paths and the release order.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "os/tb.h"
#include "os/tb_os.h"

using tb::harness::CoreTest;

namespace {

// Returns the index of the first event at or after from that begins with prefix, since
// rfind(prefix, 0) can only match at position 0; a miss gives npos, which is larger than any real
// index, so EXPECT_LT against a missing event fails.
size_t index_of(const std::vector<std::string> &ev, const std::string &prefix, size_t from = 0)
{
    for (size_t i = from; i < ev.size(); ++i)
        if (ev[i].rfind(prefix, 0) == 0)
            return i;
    return std::string::npos;
}

// Counts the events that begin with prefix, using the same position-0 match as index_of; used to
// count releases such as free_irq or unmap per stop.
size_t count_prefix(const std::vector<std::string> &ev, const std::string &prefix)
{
    return std::count_if(ev.begin(), ev.end(),
                         [&](const std::string &e) { return e.rfind(prefix, 0) == 0; });
}

} // namespace

// Adds nothing of its own: start, stop, minors, dev and board all come from CoreTest.
class ModuleLifecycle : public CoreTest {};

TEST_F(ModuleLifecycle, MinorsAreDenseOverMixedBoards)
{
    const std::vector<int> ids = {0x16, 0x10, 0x34, 0x11, 0x27, 0x9C, 0x20};
    // Each board's first minor is the sum of the channel counts before it: 0, 0+1=1, 1+2=3, 3+3=6,
    // 6+4=10, 10+16=26, 26+32=58, and 58+34=92 is the total.
    const int first_minor[] = {0, 1, 3, 6, 10, 26, 58};
    const int channels[] = {1, 2, 3, 4, 16, 32, 34};
    ASSERT_EQ(start(ids), 0);
    ASSERT_EQ(minors(), 92);
    // Minor 92 is one past the last record, so the lookup must fail.
    EXPECT_EQ(kiv_get_dev_from_minor(92), nullptr);

    // Collects every channel's abort lock across all boards, so a lock seen twice means two
    // channels share one.
    std::set<const void *> abort_locks;
    for (size_t u = 0; u < ids.size(); ++u) {
        Kiv_Dev *c0 = kiv_get_dev_from_minor(first_minor[u]);
        ASSERT_NE(c0, nullptr);
        for (int c = 0; c < channels[u]; ++c) {
            SCOPED_TRACE("board " + std::to_string(u) + " channel " + std::to_string(c));
            Kiv_Dev *d = kiv_get_dev_from_minor(first_minor[u] + c);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d->devid, (kiv_u32)ids[u]);
            EXPECT_EQ(d->m_Unitno, u);
            EXPECT_EQ(d->m_DmaChannel, (kiv_u32)c);
            EXPECT_EQ(d->m_chancnt, channels[u]);
            // Every channel points back to its own board's channel 0 record, fetched from the
            // board's first minor.
            EXPECT_EQ(d->m_chan0_p, c0);
            // The chan_p table holds the board's own channel records for indices below its channel
            // count and null for the rest, up to KIV_MAX_CHANNELS.
            for (int j = 0; j < KIV_MAX_CHANNELS; ++j)
                EXPECT_EQ(d->chan_p[j], j < channels[u] ? kiv_get_dev_from_minor(first_minor[u] + j)
                                                        : nullptr);
            EXPECT_EQ(d->os.m_pci_dev, board(u).pci());
            EXPECT_EQ(d->m_MemBase, board(u).window_base(0));
            EXPECT_EQ(d->m_MemSize, board(u).window_bytes(0));
            EXPECT_EQ(d->m_MemBasePhys, board(u).window_phys(0));
            EXPECT_EQ(d->os.irq, board(u).irq());
            // The register lock is channel 0's, shared by every channel of the board.
            EXPECT_EQ(d->os.register_lock, c0->os.register_lock);
            ASSERT_NE(d->os.abort_lock, nullptr);
            EXPECT_TRUE(abort_locks.insert(d->os.abort_lock).second) << "abort lock shared";
            // Only channel 0 owns a critical-section lock, and its crit_lock_ptr points at it; the
            // other channels hold null in both fields.
            if (c == 0) {
                EXPECT_NE(d->os.crit_lock, nullptr);
                EXPECT_EQ(d->os.crit_lock_ptr, d->os.crit_lock);
                EXPECT_NE(d->os.register_lock, nullptr);
            } else {
                EXPECT_EQ(d->os.crit_lock, nullptr);
                EXPECT_EQ(d->os.crit_lock_ptr, nullptr);
            }
        }
        EXPECT_TRUE(board(u).irq_registered());
        // The board's interrupt is registered with channel 0's record, not with any later
        // channel's.
        EXPECT_EQ(board(u).irq_record(), c0);
    }
    // The unit/channel example from the board list above.
    Kiv_Dev *m11 = kiv_get_dev_from_minor(11);
    // Minor 11 is board 4's first minor, 10, plus 1, so it is unit 4 (id 0x27, 16 channels),
    // channel 1.
    EXPECT_EQ(m11->m_Unitno, 4u);
    EXPECT_EQ(m11->m_DmaChannel, 1u);
    EXPECT_EQ(m11->m_chancnt, 16);
    EXPECT_EQ(m11->m_chan0_p, kiv_get_dev_from_minor(10));
    EXPECT_TRUE(stop());
}

// The board-wide mutexes are channel 0's: every channel of a board holds
// the same ones, and no two boards share one.
TEST_F(ModuleLifecycle, ChannelsShareTheirBoardsMutexes)
{
    // Board 0 (0x10) has two channels, board 1 (0x34) three and board 2 (0x16) one, which gives
    // the first and count tables below.
    ASSERT_EQ(start({0x10, 0x34, 0x16}), 0); // minors 0-1, 2-4, 5
    const int first[] = {0, 2, 5};
    const int count[] = {2, 3, 1};
    std::set<const void *> seen;
    for (int b = 0; b < 3; ++b) {
        Kiv_Dev *c0 = dev(first[b]);
        ASSERT_NE(c0->os.register_lock, nullptr);
        ASSERT_NE(c0->m_EventLock, nullptr);
        // The event lock and the register lock are two separate mutexes, even on the same board.
        EXPECT_NE((void *)c0->m_EventLock, (void *)c0->os.register_lock);
        // Inserting each board's event lock into seen fails if an earlier board already holds the
        // same one.
        EXPECT_TRUE(seen.insert(c0->m_EventLock).second) << "board " << b;
        for (int c = 1; c < count[b]; ++c) {
            EXPECT_EQ(dev(first[b] + c)->os.register_lock, c0->os.register_lock);
            EXPECT_EQ(dev(first[b] + c)->m_EventLock, c0->m_EventLock);
        }
    }
    EXPECT_TRUE(stop()); // each destroyed once, none leaked
}

TEST_F(ModuleLifecycle, InvalidMinorsAreRefusedWithAMessage)
{
    // A 0x10 board has two channels, so minor 2 is the first one past the end and -1 is below the
    // range.
    ASSERT_EQ(start({0x10}), 0);
    tb::os::clear_log();
    EXPECT_EQ(kiv_get_dev_from_minor(-1), nullptr);
    EXPECT_EQ(kiv_get_dev_from_minor(2), nullptr);
    // Each refused lookup logs the minor it was given, negative values included.
    EXPECT_TRUE(tb::os::log_contains("get_dev_from_minor: Invalid minor id -1"));
    EXPECT_TRUE(tb::os::log_contains("get_dev_from_minor: Invalid minor id 2"));
}

TEST_F(ModuleLifecycle, ZeroBoardsStartEmptyAndStopCleanly)
{
    // Snapshot of the allocation count; a start with no boards must allocate nothing at all, not
    // even an empty device table.
    const unsigned long before = tb::os::allocation_attempts();
    ASSERT_EQ(start({}), 0);
    EXPECT_EQ(tb::os::allocation_attempts(), before) << "no zero-length table";
    EXPECT_EQ(kiv_get_dev_from_minor(0), nullptr);
    tb::os::clear_log();
    EXPECT_TRUE(stop());
    // The cleanup message reports how many ids it was started with, here zero.
    EXPECT_TRUE(tb::os::log_contains("private_cleanup_module ids=0"));
}

// One row per board id, giving the values every channel of that board is expected to start with.
struct DefaultsCase {
    int id;
    kiv_u32 timeout;
    kiv_u32 flush;  // m_FirstFlush and m_DoFlush
    kiv_u32 action; // m_StartAction and m_EndAction
    kiv_u32 autodir;
    int rbufs;
};

TEST_F(ModuleLifecycle, DefaultsFollowTheBoardId)
{
    // Only 0x10 and 0xA9 start with a 5000 timeout; 0x27 and 0x51 get a 64-record buffer table
    // instead of 256, and 0x00 and 0x01 are the only ids without automatic direction.
    const DefaultsCase cases[] = {
        {0x10, 5000, 1, 2, 1, 256}, // fyn
        {0xA9, 5000, 1, 2, 1, 256}, // fyn
        {0x16, 0, 1, 2, 1, 256},    // fyn without limit
        {0x4A, 0, 1, 2, 1, 256},
        {0x9F, 0, 1, 2, 1, 256},
        {0x11, 0, 0, 0, 1, 256},    // ruk
        {0x27, 0, 0, 0, 1, 64},     // ruk, small table
        {0x51, 0, 0, 0, 1, 64},
        {0x00, 0, 0, 0, 0, 256},    // brel
        {0x01, 0, 0, 0, 0, 256},    // zent
    };
    std::vector<int> ids;
    for (const auto &c : cases)
        ids.push_back(c.id);
    ASSERT_EQ(start(ids), 0);
    // Minors are handed out in the order of ids, so a single counter runs across all rows,
    // advancing by kiv_channels_from_type channels for each id.
    int minor = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE("id " + std::to_string(c.id));
        const int n = kiv_channels_from_type(c.id);
        for (int ch = 0; ch < n; ++ch, ++minor) {
            Kiv_Dev *d = dev(minor);
            EXPECT_EQ(d->m_ReadTimeout, c.timeout);
            EXPECT_EQ(d->m_WriteTimeout, c.timeout);
            EXPECT_EQ(d->m_FirstFlush, c.flush);
            EXPECT_EQ(d->m_DoFlush, c.flush);
            EXPECT_EQ(d->m_StartAction, c.action);
            EXPECT_EQ(d->m_EndAction, c.action);
            EXPECT_EQ(d->m_AutoDir, c.autodir);
            EXPECT_EQ(d->m_MaxRbufs, c.rbufs);
            // From here on, the expected values are the same for every id.
            EXPECT_EQ(d->m_Numbufs, 1u);
            EXPECT_EQ(d->m_ReportedNumbufs, 1u);
            EXPECT_EQ(d->m_IndRegBase, 0x60u);
            EXPECT_EQ(d->m_reg_readback, 1u);
            EXPECT_EQ(d->m_UseBurstEn, 1u);
            EXPECT_EQ(d->m_TimeoutGoodBits, 32u);
            EXPECT_EQ(d->mezz.id, 0xFFFF);
            EXPECT_EQ(d->m_DebugLevel, 3);
            EXPECT_EQ(d->m_TraceLevel, 0);
            EXPECT_EQ(d->m_TraceBufSize, 1024u);
            EXPECT_EQ(d->m_TraceIdx, 2u);
            EXPECT_NE(d->m_serial, nullptr);
            EXPECT_EQ(d->m_mmap_buffers, 1);
            EXPECT_EQ(d->m_use_kernel_buffers, 1);
            EXPECT_EQ(d->m_use_buffer_copy, 0);
            // Debug levels 0 to 2 start at 0xFFFFFF00, level 3 at 0x00800000, and levels 4 to 10
            // at zero.
            for (int l = 0; l <= 10; ++l)
                EXPECT_EQ(d->DebugMask[l], l <= 2 ? 0xFFFFFF00u : l == 3 ? 0x00800000u : 0u);
        }
    }
}

TEST_F(ModuleLifecycle, BoardsWithoutFamilyGetUndrivenRecords)
{
    tb::os::clear_log();
    // 0x20 takes 34 minors and the other three ids take 2 each, so there are 40 records, none of
    // them with board functions.
    ASSERT_EQ(start({0x20, 0x99, 0x17, 0x100}), 0);
    ASSERT_EQ(minors(), 34 + 2 + 2 + 2);
    for (int m = 0; m < minors(); ++m) {
        Kiv_Dev *d = dev(m);
        EXPECT_EQ(d->m_kiv_hwctl, nullptr);
        EXPECT_EQ(d->m_kiv_device_ioctl, nullptr);
        EXPECT_EQ(d->m_kiv_DeviceInt, nullptr);
        EXPECT_EQ(d->m_kiv_dep_init, nullptr);
        EXPECT_EQ(d->m_serial, nullptr);
        EXPECT_EQ(d->m_TraceBuf, nullptr);
        EXPECT_NE(d->os.wait, nullptr);
        EXPECT_EQ(hw_results()[m], 0);
    }
    // Minor 0 is the first of 0x20's records and gets a one-record buffer table; minor 34 is the
    // first of 0x99's and gets 256.
    EXPECT_EQ(dev(0)->m_MaxRbufs, 1);
    EXPECT_EQ(dev(34)->m_MaxRbufs, 256);
    // The unknown-device message is logged once for each of 0x20's 34 records, and the init
    // failure once for each of all 40.
    EXPECT_EQ(tb::harness::log_count("unknown device 20 - all bets are off!"), 34u);
    EXPECT_EQ(tb::harness::log_count("Unable to init board functions - big problems ahead"), 40u);
    // Each message is prefixed with its record's unit and channel, here unit 1, channel 0.
    EXPECT_EQ(tb::harness::log_matching("unknown device 99")[0].rfind("Kiv: [1.0]: ", 0), 0u);
    EXPECT_TRUE(stop());
}

TEST_F(ModuleLifecycle, FailedMappingLeavesTheBoardWithoutWindowsOrInterrupt)
{
    // The window mapping of board index 1 (0x34, minors 2 to 4) fails, while the start itself
    // still succeeds.
    tb::harness::StartOptions opts;
    opts.fail_mapping = {1};
    tb::os::clear_log();
    ASSERT_EQ(start({0x10, 0x34, 0x11}, opts), 0);
    // minors: 0-1 fyn, 2-4 the unmapped board, 5-8 ruk
    for (int m = 2; m <= 4; ++m) {
        EXPECT_EQ(dev(m)->m_MemBase, nullptr);
        EXPECT_EQ(dev(m)->m_MemSize, 0u);
    }
    // One result per minor: only minor 2, channel 0 of the unmapped board, reports -12; its other
    // channels report 0, as do all the other boards.
    EXPECT_EQ(hw_results(), (std::vector<int>{0, 0, -12, 0, 0, 0, 0, 0, 0}));
    // Either text is accepted, because a null pointer may be printed as "(nil)" or as "0x0".
    EXPECT_TRUE(tb::os::log_contains("Kiv: [1.0]: FATAL:  kiv_p->MemBase (nil); skipping kiv_hwctl(INIT_DEVICE)") ||
                tb::os::log_contains("Kiv: [1.0]: FATAL:  kiv_p->MemBase 0x0; skipping"));
    // The board without windows gets no interrupt; its neighbours keep theirs.
    EXPECT_FALSE(board(1).irq_registered());
    EXPECT_TRUE(board(0).irq_registered());
    EXPECT_TRUE(board(2).irq_registered());

    tb::clear_events();
    EXPECT_TRUE(stop());
    const auto ev = tb::events();
    // Two boards registered interrupts, so the stop frees exactly two, and unmaps only boards 0
    // and 2.
    EXPECT_EQ(count_prefix(ev, "free_irq"), 2u);
    EXPECT_EQ(count_prefix(ev, "unmap 1"), 0u) << "only mapped windows are unmapped";
    EXPECT_EQ(count_prefix(ev, "unmap 0"), 1u);
    EXPECT_EQ(count_prefix(ev, "unmap 2"), 1u);
}

// An engine that was never reachable needs no abort at unload: no verified
// write, no failure message, no pause for the records of an unmapped board;
// the mapped boards' channels are aborted as always.
TEST_F(ModuleLifecycle, StopAbortsNoEngineOfAnUnmappedBoard)
{
    // The same layout as the test before: board 1's window mapping fails.
    tb::harness::StartOptions opts;
    opts.fail_mapping = {1};
    ASSERT_EQ(start({0x10, 0x34, 0x11}, opts), 0);
    // minors: 0-1 fyn, 2-4 the unmapped board, 5-8 ruk
    for (int m = 0; m < minors(); ++m) {
        // DMA and full debug output are turned on for every record, so that any abort step taken
        // during the stop would show in the log.
        dev(m)->DebugMask[2] |= KIV_DBG_DMA;
        dev(m)->DebugMask[4] |= KIV_DBG_ALL;
    }
    tb::os::clear_log();
    tb::clear_events();
    tb::board::clear_accesses();
    EXPECT_TRUE(stop());
    // Unit 1's channels 0 to 2 belong to the unmapped board; none of them may log an abort write.
    for (int ch = 0; ch < 3; ++ch) {
        const std::string prefix = "Kiv: [1." + std::to_string(ch) + "]: Setting KIV_SG_NXT_CNT";
        EXPECT_EQ(tb::harness::log_count(prefix), 0u) << prefix;
    }
    EXPECT_EQ(tb::harness::log_count("Setting KIV_SG_NXT_CNT failed"), 0u);
    // The fyn board's two channels plus the ruk board's four give six pauses; the three unmapped
    // channels add none.
    EXPECT_EQ(count_prefix(tb::events(), "abort_sleep"), 2u + 4u) << "one pause per mapped channel";
    bool engine_written = false;
    // Accesses filtered for board index 2, the ruk board: at least one write shows its engine was
    // still stopped.
    for (const auto &a : tb::board::accesses(tb::board::Filter{2}))
        engine_written |= a.dir == tb::board::Dir::write;
    EXPECT_TRUE(engine_written) << "the mapped ruk board is still stopped";
}

TEST_F(ModuleLifecycle, FailedInterruptRegistrationDoesNotStopTheStart)
{
    tb::harness::StartOptions opts;
    // Board 0's interrupt registration fails, yet the start as a whole returns 0.
    opts.fail_irq = {0};
    ASSERT_EQ(start({0x10, 0x11}, opts), 0);
    EXPECT_FALSE(board(0).irq_registered());
    EXPECT_TRUE(board(1).irq_registered());
    tb::clear_events();
    EXPECT_TRUE(stop());
    EXPECT_EQ(count_prefix(tb::events(), "free_irq"), 1u) << "only a registered interrupt is freed";
}

// The stop walks minors from the last down: a board's interrupt goes before
// its first record, and channel 0, owner of the shared resources, goes last.
TEST_F(ModuleLifecycle, StopReleasesInterruptFirstAndChannelZeroLast)
{
    // Board 0 (0x10) holds minors 0 and 1; board 1 (0x34) holds minors 2 to 4.
    ASSERT_EQ(start({0x10, 0x34}), 0);
    Kiv_Dev *b1c0 = dev(2);
    const std::string irq1 = "free_irq " + std::to_string(board(1).irq());
    const std::string irq0 = "free_irq " + std::to_string(board(0).irq());
    tb::clear_events();
    EXPECT_TRUE(stop());
    const auto ev = tb::events();

    // i_first_record is the first device-record free of the whole stop, whichever board it belongs
    // to.
    const size_t i_irq1 = index_of(ev, irq1);
    const size_t i_irq0 = index_of(ev, irq0);
    const size_t i_first_record = index_of(ev, "free devices[i]");
    ASSERT_NE(i_irq1, std::string::npos);
    ASSERT_NE(i_irq0, std::string::npos);
    // Board 1's interrupt is freed before any record, since the stop starts with the last board.
    EXPECT_LT(i_irq1, i_first_record);
    // board 1's three records (minors 4, 3, 2) go before board 0's interrupt
    size_t i = i_irq1;
    for (int n = 0; n < 3; ++n) {
        i = index_of(ev, "free devices[i]", i + 1);
        ASSERT_NE(i, std::string::npos);
    }
    EXPECT_LT(i, i_irq0);
    // board 1's windows are unmapped while its channel 0 is released, after
    // its other channels' records are gone
    const size_t i_unmap1 = index_of(ev, "unmap 1");
    ASSERT_NE(i_unmap1, std::string::npos);
    // The first record freed after board 1's interrupt, minor 4, goes before board 1's windows are
    // unmapped.
    EXPECT_LT(index_of(ev, "free devices[i]", i_irq1), i_unmap1);
    EXPECT_LT(i_unmap1, i_irq0);
    // Freeing the device table is the very last event, and the cache list is released at some
    // point of the stop.
    EXPECT_EQ(ev.back().rfind("free kiv_devices", 0), 0u);
    EXPECT_NE(index_of(ev, "release_cache_list"), std::string::npos);
    (void)b1c0;
}

// Fail allocation N for N = 1, 2, ... until the start succeeds: each failed
// start answers -12 and leaves nothing behind.
TEST_F(ModuleLifecycle, EveryAllocationFailureIsCleanedUp)
{
    // 0x20 is a board without a family, so this failure sweep also covers undriven records.
    const std::vector<int> ids = {0x10, 0x20, 0x11};
    int failures = 0;
    // The 2000 cap only bounds the loop; it ends earlier, once an allocation number is never
    // reached.
    for (unsigned n = 1; n < 2000; ++n) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        tb::os::fail_nth_alloc(n);
        tb::harness::StartOptions opts;
        opts.init_hw = false;
        const int rc = start(ids, opts);
        // A fault that is no longer pending was consumed, meaning the start reached allocation n;
        // if it never fired, n is past the start's last allocation.
        const bool fired = !tb::os::alloc_fault_pending();
        tb::os::clear_alloc_faults();
        if (rc == 0) {
            EXPECT_TRUE(stop());
            // Stops at the first failing stop rather than repeating it for every later n.
            if (HasFailure() || tb::failure_count() != 0)
                return;
            if (!fired)
                break; // every allocation of the start has been failed once
            continue;  // a trace ring may fail without failing the start
        }
        ++failures;
        EXPECT_EQ(rc, -12);
        EXPECT_EQ(kiv_get_dev_from_minor(0), nullptr);
        EXPECT_TRUE(tb::os::outstanding_allocations().empty());
        for (int b = 0; b < 3; ++b) {
            EXPECT_FALSE(board(b).irq_registered());
            EXPECT_FALSE(board(b).any_mapped());
        }
        EXPECT_TRUE(stop()); // a stop after a failed start releases nothing twice
        // The first bad iteration says it all; the rest would only repeat it.
        if (HasFailure() || tb::failure_count() != 0)
            return;
    }
    // More than 40 separate allocations each made the start fail with -12.
    EXPECT_GT(failures, 40);
}

TEST_F(ModuleLifecycle, TraceRingFailureLeavesTheChannelWithoutRing)
{
    // Only allocations tagged tracebuf fail; the start still succeeds without a trace ring.
    tb::os::fail_alloc_tag("tracebuf");
    ASSERT_EQ(start({0x10}), 0);
    tb::os::clear_alloc_faults();
    EXPECT_EQ(dev(0)->m_TraceBuf, nullptr);
    // With no ring, the recorded size is zero as well, so nothing indexes a null buffer.
    EXPECT_EQ(dev(0)->m_TraceBufSize, 0u);
    KivTrace(dev(0), 0x1234); // dropped, harmlessly
    EXPECT_TRUE(stop());
}

class BufferTable : public CoreTest {
  protected:
    // Each test starts on a single 0x10 board, whose two channels are minors 0 and 1.
    void SetUp() override { ASSERT_EQ(start({0x10}), 0); }
};

TEST_F(BufferTable, ResizeKeepsRecordsAndLowersTheRing)
{
    Kiv_Dev *d = dev(0);
    // Marks records 3 and 200 with distinct sizes, so it can be told which records survive each
    // resize.
    d->m_Rbufs[3].m_XferSize = 4096;
    d->m_Rbufs[200].m_XferSize = 777;
    d->m_Numbufs = d->m_ReportedNumbufs = 100;
    rbuf *before = d->m_Rbufs;

    // A resize to the same size still allocates a new table and copies the records into it.
    ASSERT_EQ(kiv_set_max_rbufs(d, 256), 0);
    EXPECT_NE(d->m_Rbufs, before) << "a new table, same content";
    EXPECT_EQ(d->m_Rbufs[200].m_XferSize, 777u);

    // Shrinking to 10 drops record 200, keeps record 3, and lowers both buffer counts from 100 to
    // the new maximum.
    ASSERT_EQ(kiv_set_max_rbufs(d, 10), 0);
    EXPECT_EQ(d->m_MaxRbufs, 10);
    EXPECT_EQ(d->m_Numbufs, 10u);
    EXPECT_EQ(d->m_ReportedNumbufs, 10u);
    EXPECT_EQ(d->m_Rbufs[3].m_XferSize, 4096u);

    // Growing from 10 to 20 adds records 10 to 19 zeroed, not copied from the old record 200.
    ASSERT_EQ(kiv_set_max_rbufs(d, 20), 0);
    EXPECT_EQ(d->m_Rbufs[15].m_XferSize, 0u) << "grown records start zeroed";

    // Zero and negative sizes both leave no table and a count of zero, and both report success.
    for (int n : {0, -5}) {
        ASSERT_EQ(kiv_set_max_rbufs(d, n), 0);
        EXPECT_EQ(d->m_MaxRbufs, 0);
        EXPECT_EQ(d->m_Rbufs, nullptr);
        EXPECT_EQ(d->m_Numbufs, 0u);
    }
}

TEST_F(BufferTable, FailedResizeChangesNothing)
{
    Kiv_Dev *d = dev(0);
    rbuf *before = d->m_Rbufs;
    // Only the table allocation fails: the call answers -12 and leaves the old table, the maximum
    // and the count as they were.
    tb::os::fail_alloc_tag("m_Rbufs");
    EXPECT_EQ(kiv_set_max_rbufs(d, 16), -12);
    tb::os::clear_alloc_faults();
    EXPECT_EQ(d->m_Rbufs, before);
    EXPECT_EQ(d->m_MaxRbufs, 256);
    EXPECT_EQ(d->m_Numbufs, 1u);
}

TEST_F(BufferTable, RunningResizeSwapsInsideTheCriticalSection)
{
    // A resize on channel 1 takes channel 0's critical section exactly once, counted in channel
    // 0's m_nLocks.
    Kiv_Dev *d = dev(1);
    const kiv_u32 locks = dev(0)->m_nLocks;
    ASSERT_EQ(kiv_set_max_rbufs(d, 8), 0);
    EXPECT_EQ(dev(0)->m_nLocks, locks + 1) << "channel 0's section, taken once";
}

// The engine holds buffer 5 (loaded) and is in the middle of loading buffer
// 2 page by page: no table is replaced under a running engine, growing or
// not; once it is idle, the kept records move to the new table.
TEST_F(BufferTable, RunningResizeIsRefusedUntilTheEngineIsIdle)
{
    // Buffer 2 gets a marker size; buffer 5 is marked active, the scatter-gather cursor sits on
    // buffer 2, and the engine is flagged as running.
    Kiv_Dev *d = dev(0);
    d->m_Rbufs[2].m_XferSize = 222;
    d->m_Rbufs[5].m_Active = 1;
    d->m_CurSg = &d->m_Rbufs[2];
    d->m_DmaActive = 1;
    rbuf *before = d->m_Rbufs;

    // A maximum of 4 would drop buffer 5 while it is active, so the resize is refused and nothing
    // changes.
    EXPECT_EQ(kiv_set_max_rbufs(d, 4), -22) << "buffer 5 is loaded";
    EXPECT_EQ(d->m_Rbufs, before);
    EXPECT_EQ(d->m_MaxRbufs, 256);
    EXPECT_EQ(d->m_Rbufs[5].m_Active, 1u);

    d->m_Rbufs[5].m_Active = 0;
    // With buffer 5 idle, a maximum of 2 would still drop buffer 2, which the cursor is loading.
    EXPECT_EQ(kiv_set_max_rbufs(d, 2), -22) << "buffer 2 is being loaded";
    EXPECT_EQ(d->m_MaxRbufs, 256);

    // 8 keeps both buffers, yet the resize is refused anyway while the engine is flagged active.
    EXPECT_EQ(kiv_set_max_rbufs(d, 8), -22) << "the engine is active";
    EXPECT_EQ(d->m_Rbufs, before);

    d->m_CurSg = nullptr;
    d->m_DmaActive = 0;
    // Once the cursor is cleared and the engine is idle, the same resize succeeds.
    ASSERT_EQ(kiv_set_max_rbufs(d, 8), 0);
    EXPECT_EQ(d->m_MaxRbufs, 8);
    EXPECT_EQ(d->m_Rbufs[2].m_XferSize, 222u) << "kept records moved with the table";
    // Counts the live table allocations: one for each of the board's two channels, so neither the
    // refused resizes nor the replaced table left an extra one behind.
    size_t tables = 0;
    for (const auto &a : tb::os::outstanding_allocations())
        tables += a.tag == std::string("m_Rbufs");
    EXPECT_EQ(tables, 2u) << "one table per channel: a refused resize keeps none";
}
