// DMA run, wait and time-out codes driven through the ioctl entry point
// against the simulated engine and the board's interrupt.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "board/board_irq.h"
#include "board/sg_engine.h"
#include "harness/harness.h"
#include "os/tb.h"
#include "os/tb_os.h"
#include "os/tb_sched.h"
#include "ring_user.h"
#include "base/kiv_internal.h"

using ringtest::Channel;
using ringtest::le32;
using ringtest::word;
using tb::harness::CoreTest;
using tb::harness::Process;
using tb::harness::Reply;
namespace sim = tb::board::sg;

namespace {

constexpr int kBoard = 0xA5;
constexpr uint32_t kPage = 4096;
constexpr uint32_t kNxtCnt = 0x1C;

class RunCodes : public CoreTest {
protected:
    Kiv_Dev *d = nullptr;
    tb::board::Board *b = nullptr;
    Process owner, other;
    uint8_t *mem = nullptr;

    // The board with its engine, nothing set up.
    void start_board()
    {
        tb::harness::StartOptions o;
        o.profiles.push_back(tb::board::dma_board_profile());
        ASSERT_EQ(start({kBoard}, o), 0);
        d = dev(0);
        b = &board(0);
    }

    // A ring of n buffers of `bytes` in the owner's memory.
    void boot(uint32_t n = 4, uint32_t bytes = 2 * kPage)
    {
        ASSERT_NO_FATAL_FAILURE(start_board());
        Channel c(owner, d);
        ASSERT_EQ(c.get(KS_DRV_BUFFER, 0), 2u);
        ASSERT_EQ(c.set(KS_NUMBUFS, n), 0);
        mem = c.alloc(size_t{n} * bytes);
        for (uint32_t i = 0; i < n; ++i)
            ASSERT_EQ(c.map(i, mem + size_t{i} * bytes, bytes), 0);
    }

    sim::Engine &engine() { return *sim::of(*b)->engine(0); }
    void service()
    {
        for (int i = 0; i < 16 && b->line(); ++i)
            ASSERT_EQ(b->interrupt(), 1);
    }
    // The engine to its next cause, the interrupt delivered.
    void next_cause()
    {
        engine().run_until_interrupt();
        service();
    }
    void complete(uint32_t done)
    {
        for (int i = 0; i < 64 && kiv::load_relaxed(d->m_Done) != done; ++i)
            next_cause();
        ASSERT_EQ(d->m_Done, done);
    }
    std::vector<uint32_t> engine_writes()
    {
        return tb::board::writes_to(b->index(), 0, sim::block_base(kBoard, 0) + kNxtCnt);
    }
};

} // namespace

// Codes that store or answer a field: what one stores the other reads, for
// both callers, and an answer needs an output of 4.
TEST_F(RunCodes, StoreAndAnswerCodesShareTheirFields)
{
    boot();
    struct Case {
        uint32_t set, get;
        kiv_u32 Kiv_Dev::*field;
    } const cases[] = {
        {KS_RTIMEOUT, KG_RTIMEOUT, &Kiv_Dev::m_ReadTimeout},
        {KS_WTIMEOUT, KG_WTIMEOUT, &Kiv_Dev::m_WriteTimeout},
        {KS_TIMEOUT_OK, KG_TIMEOUT_OK, &Kiv_Dev::m_TimeoutOK},
        {KS_WAIT_STATUS, KG_WAIT_STATUS, &Kiv_Dev::m_WaitStatus},
        {KS_USER_DMA_WAKEUP, KG_USER_DMA_WAKEUP, &Kiv_Dev::m_UserWakeup},
        {KS_TIMEOUT_ACTION, 0, &Kiv_Dev::m_TimeoutAction},
        {KS_ABORTDMA_ONINTR, 0, &Kiv_Dev::m_AbortDma_OnIntr},
        {KS_IGNORE_SIGNALS, 0, &Kiv_Dev::m_ignore_user_signals},
        {0, KG_TIMECOUNT, &Kiv_Dev::m_timecount},
        {0, KG_TIMEOUT_GOODBITS, &Kiv_Dev::m_TimeoutGoodBits},
    };
    for (bool is32 : {false, true}) {
        Channel c(other, d, is32);
        for (const Case &k : cases) {
            SCOPED_TRACE(testing::Message() << k.set << "/" << k.get << " is32 " << is32);
            const uint32_t v = is32 ? 0x80000001u : 17u;
            if (k.set) {
                const Reply r = c.call(k.set, le32(v), 4);
                EXPECT_EQ(r.result, 0);
                EXPECT_EQ(r.as<uint32_t>(), v) << "echo";
                EXPECT_EQ(d->*k.field, v);
            } else {
                d->*k.field = v;
            }
            if (k.get) {
                EXPECT_EQ(c.get(k.get, 0), v);
                EXPECT_EQ(c.call(k.get, {0xAA, 0x55}, 2).as<uint16_t>(), 0x55AA) << "output 2: echo";
            }
            d->*k.field = 0;
        }
    }
    d->m_Todo = 9;
    EXPECT_EQ(Channel(other, d).get(KG_TODO), 9u);
    d->m_Todo = 0;
}

TEST_F(RunCodes, StartByCountAndFreeRunThenStop)
{
    boot();
    Channel c(owner, d);
    tb::board::clear_accesses();
    EXPECT_EQ(c.set(KS_STARTBUF, 2), 0);
    EXPECT_EQ(d->m_Todo, 2u);
    EXPECT_EQ(d->m_Freerun, 0u);
    EXPECT_FALSE(engine_writes().empty()) << "the engine got its first page";
    complete(2);
    EXPECT_EQ(d->m_DmaActive, 0u);

    EXPECT_EQ(c.set(KS_STARTBUF, 0), 0);
    EXPECT_EQ(d->m_Freerun, 1u);
    complete(7) ; // around the ring and on
    EXPECT_EQ(d->m_Freerun, 1u);
    // A count from a free run ends no earlier than what the engine holds.
    ASSERT_GT(d->m_Loaded, d->m_Done + 1);
    const bufcnt_t held = d->m_Loaded;
    EXPECT_EQ(c.set(KS_STARTBUF, 1), 0);
    EXPECT_EQ(d->m_Freerun, 0u);
    EXPECT_EQ(d->m_Todo, held);
    complete(held);
    EXPECT_EQ(d->m_Loaded, held);
    EXPECT_EQ(c.set(KS_STARTBUF, 0), 0);
    const bufcnt_t loaded = d->m_Loaded;
    tb::board::clear_accesses();
    EXPECT_EQ(c.set(KS_STOPBUF, 0), 0);
    EXPECT_EQ(d->m_Freerun, 0u);
    ASSERT_FALSE(engine_writes().empty());
    EXPECT_TRUE(engine_writes().back() & sim::kAbort);
    EXPECT_EQ(d->m_Todo, loaded) << "the free run's loaded buffers were its last";
    EXPECT_EQ(d->m_Loaded, d->m_Done) << "the engine holds none of them after the abort";
    EXPECT_EQ(c.set(KS_WAITN), 0);
    EXPECT_EQ(c.set(KS_CLEAR_DMAID), 0);
}

// A count the ring counters cannot hold as a distance is refused and
// changes nothing: 0xFFFFFFFF would have moved the queue end behind the
// loaded buffer, 0x7FFFFFFF (one queued) puts it half the counter ahead.
TEST_F(RunCodes, StartCountsPastTheCountersAreRefused)
{
    boot();
    Channel c(owner, d);
    ASSERT_EQ(c.set(KS_STARTBUF, 1), 0);
    ASSERT_EQ(d->m_Loaded, 1u);
    for (uint32_t n : {0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu}) {
        SCOPED_TRACE(n);
        tb::board::clear_accesses();
        EXPECT_EQ(c.set(KS_STARTBUF, n), -22);
        EXPECT_EQ(d->m_Todo, 1u);
        EXPECT_EQ(d->m_Loaded, 1u);
        EXPECT_EQ(d->m_Freerun, 0u);
        EXPECT_TRUE(engine_writes().empty());
    }
    EXPECT_EQ(c.set(KS_STARTBUF, 3), 0);
    EXPECT_EQ(d->m_Todo, 4u);
    complete(4);
    EXPECT_EQ(d->m_Done, 4u);
}

// What ended a wait: the call's result and KG_WAIT_STATUS.
TEST_F(RunCodes, WaitOutcomes)
{
    boot();
    Channel c(owner, d), them(other, d);
    ASSERT_EQ(c.set(KS_RTIMEOUT, 50), 0);
    ASSERT_EQ(c.set(KS_STARTBUF, 4), 0);

    // Done at once.
    complete(1);
    Reply r = c.call(KS_WAITBUF, le32(1), 4);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.as<uint32_t>(), 1u);
    EXPECT_EQ(c.get(KG_WAIT_STATUS), 0u);

    auto wait_for = [&](uint32_t count, const std::function<void()> &end) {
        Reply got;
        owner.start([&] { got = c.call(KS_WAITBUF, le32(count), 4); });
        EXPECT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1));
        end();
        owner.join();
        return got;
    };
    // Sleeps, then done.
    r = wait_for(2, [&] { complete(2); });
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(c.get(KG_WAIT_STATUS), 0u);

    // Times out: handled, counted, the buffer in progress counted done.
    const kiv_u32 timeouts = d->m_timeout;
    r = wait_for(3, [&] { tb::os::advance_ticks(1000); });
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(c.get(KG_WAIT_STATUS), 1u);
    EXPECT_EQ(d->m_timeout, timeouts + 1);

    // A time-out accepted.
    ASSERT_EQ(c.set(KS_NUMBUFS, 4), 0);
    ASSERT_EQ(c.set(KS_STARTBUF, 2), 0);
    ASSERT_EQ(c.set(KS_TIMEOUT_OK, 1), 0);
    r = wait_for(1, [&] { tb::os::advance_ticks(1000); });
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(c.get(KG_WAIT_STATUS), 2u);
    EXPECT_EQ(d->m_timeout, 0u) << "KS_NUMBUFS cleared the count; an accepted one is not counted";
    ASSERT_EQ(c.set(KS_TIMEOUT_OK, 0), 0);

    // Woken by another process.
    r = wait_for(1, [&] { EXPECT_EQ(them.set(KS_USER_DMA_WAKEUP, 1), 0); });
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(c.get(KG_WAIT_STATUS), 3u);

    // A signal: the caller learns of it.
    r = wait_for(1, [&] { tb::os::send_signal(owner.pid()); });
    tb::os::clear_signal(owner.pid());
    EXPECT_EQ(r.result, -4);
    EXPECT_EQ(r.bytes_returned, 0u);

    // The board's signal ended the transfer (abort on interrupt).
    r = wait_for(1, [&] {
        kiv_start_critical_src(d, 60);
        d->m_AbortDma_OnIntr_errno = 104;
        kiv_end_critical_src(d, 60);
        EXPECT_EQ(them.set(KS_USER_DMA_WAKEUP, 1), 0);
    });
    EXPECT_EQ(r.result, -104);
    EXPECT_EQ(r.bytes_returned, 0u);
    EXPECT_EQ(c.set(KS_CLEAR_DMAID), 0);
}

// A wait that went to sleep ignoring signals is woken by its buffer and by
// a user wake-up even when the setting was cleared meanwhile: a wake-up of
// interruptible sleepers alone would leave it asleep for good.
TEST_F(RunCodes, WaitIgnoringSignalsWokenAfterTheSettingIsCleared)
{
    boot();
    Channel c(owner, d), them(other, d);
    ASSERT_EQ(c.set(KS_RTIMEOUT, 0), 0);
    ASSERT_EQ(c.set(KS_STARTBUF, 4), 0);
    tb::os::set_hang_limit_ms(2000); // the fault shows as a hang
    const std::function<void()> ends[] = {
        [&] { complete(1); },
        [&] { EXPECT_EQ(them.set(KS_USER_DMA_WAKEUP, 1), 0); },
    };
    for (const auto &end : ends) {
        ASSERT_EQ(c.set(KS_IGNORE_SIGNALS, 1), 0);
        Reply r;
        owner.start([&] { r = c.call(KS_WAITBUF, le32(2), 4); });
        ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1));
        ASSERT_EQ(them.set(KS_IGNORE_SIGNALS, 0), 0);
        end();
        owner.join();
        EXPECT_EQ(r.result, 0);
    }
    EXPECT_EQ(c.get(KG_WAIT_STATUS), 3u);
    EXPECT_EQ(c.set(KS_CLEAR_DMAID), 0);
}

// A long limit is clamped, never wrapped into one that has run out.
TEST_F(RunCodes, LongTimeoutsClampInsteadOfWrapping)
{
    boot();
    tb::os::set_hz(100000);
    Channel c(owner, d);
    ASSERT_EQ(c.set(KS_RTIMEOUT, 0x7FFFFFFF), 0);
    ASSERT_EQ(c.set(KS_STARTBUF, 1), 0);
    Reply r;
    owner.start([&] { r = c.call(KS_WAITBUF, le32(1), 4); });
    EXPECT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1)) << "asleep: the limit has not run out";
    tb::os::advance_ticks(0x7FFFFFFF);
    owner.join();
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(c.get(KG_WAIT_STATUS), 1u);
    EXPECT_EQ(c.set(KS_CLEAR_DMAID), 0);
}

// A finish while the engine is being handed a buffer list page by list
// page: that buffer is the engine's already, so it completes, and it cannot
// be mapped again while the engine moves its data.
TEST_F(RunCodes, FinishLetsTheBufferBeingHandedOverComplete)
{
    boot(2, 600 * kPage); // two list pages a buffer
    Channel c(owner, d), them(other, d);
    ASSERT_EQ(c.set(KS_STARTBUF, 2), 0);
    ASSERT_NE(d->m_CurSg, nullptr) << "the first list page is loaded, the second to come";
    ASSERT_EQ(d->m_Loaded, 0u);

    EXPECT_EQ(them.set(KS_STOPBUF, 1), 0);
    EXPECT_EQ(d->m_Todo, 1u);
    EXPECT_EQ(c.map(0, mem, kPage), -22);
    complete(1);
    EXPECT_EQ(d->m_Loaded, 1u) << "nothing after it";
    const std::vector<uint8_t> got = owner.read(mem, 600 * kPage);
    EXPECT_EQ(sim::pattern_mismatch(got.data(), got.size(), 0, 0, 0), -1);
    EXPECT_EQ(c.map(0, mem, kPage), 0);
}

TEST_F(RunCodes, StopFinishesAbortsOrIsRefused)
{
    boot();
    Channel c(owner, d), them(other, d);
    ASSERT_EQ(c.set(KS_STARTBUF, 4), 0);
    next_cause(); // buffer 0 loaded, buffer 1 on its way
    const bufcnt_t loaded = d->m_Loaded;
    ASSERT_GE(loaded, 1u);
    ASSERT_LT(loaded, 4u);

    // Another process may let the loaded buffers finish, never abort; its
    // refused abort still ends the owner's wait (a stop tool run by the
    // operator ends a wait that has no time-out), and the run goes on.
    Reply r;
    r.result = 1;
    owner.start([&] { r = c.call(KS_WAITBUF, le32(4), 4); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1));
    tb::board::clear_accesses();
    const Reply refused = them.call(KS_STOPBUF, le32(0), 4);
    EXPECT_EQ(refused.result, -22);
    EXPECT_EQ(refused.bytes_returned, 0u);
    EXPECT_TRUE(engine_writes().empty());
    EXPECT_EQ(d->m_Todo, 4u);
    if (!tb::os::expect_no_sleepers(d->os.wait, "the owner's wait after a refused stop", 2000))
        kiv_wakeup_dma(d);
    owner.join();
    EXPECT_EQ(r.result, 0) << "woken, not ended by an error";
    EXPECT_EQ(d->m_Done, 0u);
    EXPECT_EQ(d->m_Abort, 0u) << "the abort stays the owner's";

    r.result = 1;
    owner.start([&] { r = c.call(KS_WAITBUF, le32(4), 4); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1));
    EXPECT_EQ(them.set(KS_STOPBUF, 1), 0);
    owner.join();
    EXPECT_EQ(r.result, 0) << "the finish woke the waiter";
    EXPECT_EQ(d->m_Todo, loaded);
    complete(loaded);
    EXPECT_EQ(d->m_Loaded, loaded) << "nothing more loaded";

    // The owner aborts a run and wakes its waiter.
    ASSERT_EQ(c.set(KS_STARTBUF, 3), 0);
    next_cause();
    owner.start([&] { r = c.call(KS_WAITBUF, le32(loaded + 3), 4); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1));
    tb::board::clear_accesses();
    EXPECT_EQ(c.set(KS_STOPBUF, 0), 0);
    owner.join();
    EXPECT_EQ(r.result, 0);
    ASSERT_FALSE(engine_writes().empty());
    EXPECT_TRUE(engine_writes().back() & sim::kAbort);
    EXPECT_EQ(d->m_Abort, 1u);
    EXPECT_EQ(d->m_DmaActive, 0u);

    // Resume takes the ring up again where it stopped.
    tb::board::clear_accesses();
    EXPECT_EQ(c.set(KS_RESUME), 0);
    EXPECT_EQ(d->m_Abort, 0u);
    EXPECT_FALSE(engine_writes().empty());
    EXPECT_EQ(c.set(KS_STOPBUF, 0), 0);
    EXPECT_EQ(c.set(KS_CLEAR_DMAID), 0);
}

// A list the program installs may flag a buffer's end more than once: the
// engine reports more buffers ended than were handed to it, and a report
// with none out counts nothing.
TEST_F(RunCodes, AnEndReportedWithNoBufferOutCountsNothing)
{
    boot(2);
    Channel c(owner, d);
    uint8_t *list = c.alloc(2 * sizeof(KivPCISg));
    ASSERT_EQ(c.buf(KG_SGLIST, reinterpret_cast<uintptr_t>(list), 0, 2 * sizeof(KivPCISg)).result, 0);
    KivPCISg e[2];
    owner.read(list, e, sizeof e);
    ASSERT_EQ(e[0].count & sim::kEntryEnd, 0u);
    e[0].count |= sim::kEntryEnd;
    owner.write(list, e, sizeof e);
    ASSERT_EQ(c.buf(KS_SGLIST_PHYS, reinterpret_cast<uintptr_t>(list), 0, 2).result, 0);

    ASSERT_EQ(c.set(KS_STARTBUF, 2), 0);
    for (int i = 0; i < 8 && !engine().idle(); ++i)
        next_cause();
    service();
    ASSERT_TRUE(engine().idle());
    EXPECT_EQ(engine().snapshot().buffers_ended, 3u);
    EXPECT_EQ(d->m_Loaded, 2u);
    EXPECT_EQ(d->m_Done, 2u) << "no further than the buffers handed over";
    EXPECT_EQ(c.set(KS_STARTBUF, 1), 0) << "the ring goes on from there";
    complete(3);
    EXPECT_EQ(d->m_Loaded, 3u);
}

// The running transfer's byte count, plain and frozen with its buffer, and
// the end time of a completed buffer.
TEST_F(RunCodes, ByteCountsMidBufferAndTimeStamps)
{
    boot();
    Channel c(owner, d);
    ASSERT_EQ(c.set(KS_STARTBUF, 2), 0);
    next_cause();
    ASSERT_EQ(engine().step(1000), 1000u);
    EXPECT_EQ(c.get(KG_BYTECOUNT), 1000u);
    Reply r = c.call(KG_BUFBYTECOUNT, {}, 8);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(word(r.out, 0), 1000u);
    EXPECT_EQ(word(r.out, 1), 0u) << "buffer 0";
    complete(1);
    ASSERT_EQ(engine().step(kPage + 16), kPage + 16);
    r = c.call(KG_BUFBYTECOUNT, {}, 8);
    EXPECT_EQ(word(r.out, 0), kPage + 16);
    EXPECT_EQ(word(r.out, 1), 1u);

    r = c.call(KG_TMSTAMP, le32(0), 12);
    EXPECT_EQ(r.bytes_returned, 12u);
    EXPECT_EQ(word(r.out, 0), 1u);
    EXPECT_EQ(word(r.out, 1), d->m_Rbufs[0].m_end_timeval.tv_sec);
    EXPECT_EQ(word(r.out, 2), d->m_Rbufs[0].m_end_timeval.tv_nsec);
    EXPECT_NE(word(r.out, 1) | word(r.out, 2), 0u);
    EXPECT_EQ(c.set(KS_STOPBUF, 0), 0);
    EXPECT_EQ(c.set(KS_CLEAR_DMAID), 0);
}

TEST_F(RunCodes, DotimeoutIsTheOwners)
{
    boot();
    Channel c(owner, d), them(other, d);
    ASSERT_EQ(c.set(KS_STARTBUF, 2), 0);
    next_cause();
    const Reply r = them.call(KS_DOTIMEOUT, {}, 4);
    EXPECT_EQ(r.result, -22);
    EXPECT_EQ(d->m_timeout, 0u);
    EXPECT_EQ(d->m_Done, 0u);
    EXPECT_EQ(c.set(KS_DOTIMEOUT), 0);
    EXPECT_EQ(d->m_timeout, 1u);
    EXPECT_EQ(c.get(KG_WAIT_STATUS), 1u);
    EXPECT_EQ(d->m_Done, 1u) << "the buffer in progress counts done";
    EXPECT_EQ(c.set(KS_CLEAR_DMAID), 0);
}

// Copy mode: a counted start that ends a free run copies the caller's
// output data into every buffer it queues.
TEST_F(RunCodes, CopyModeCountedStartAfterAFreeRunCopiesTheQueuedBuffers)
{
    ASSERT_NO_FATAL_FAILURE(start_board());
    Channel c(owner, d);
    ASSERT_EQ(c.get(KS_DRV_BUFFER, 1), 2u);
    ASSERT_EQ(c.set(KS_NUMBUFS, 2), 0);
    uint8_t *user = c.alloc(2 * kPage);
    for (uint32_t i = 0; i < 2; ++i)
        ASSERT_EQ(c.map(i, user + i * kPage, kPage, 1), 0);

    ASSERT_EQ(c.set(KS_STARTBUF, 0), 0);
    complete(1);
    std::vector<uint8_t> data(2 * kPage);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7 + 3);
    owner.write(user, data.data(), data.size());

    ASSERT_EQ(c.set(KS_STARTBUF, 2), 0);
    EXPECT_EQ(d->m_Freerun, 0u);
    complete(3);
    const std::vector<std::vector<uint8_t>> out = engine().output();
    ASSERT_EQ(out.size(), 3u);
    // Counts 1 and 2 are slots 1 and 0.
    EXPECT_EQ(out[1], std::vector<uint8_t>(data.begin() + kPage, data.end()));
    EXPECT_EQ(out[2], std::vector<uint8_t>(data.begin(), data.begin() + kPage));
    EXPECT_EQ(c.set(KS_CLEAR_DMAID), 0);
}

namespace {

// What a caller asks before it changes the ring: each code's answer while
// the engine may hold a buffer of the channel, and once it holds none.
struct Asker {
    const char *name;
    uint32_t code; // 0: a single-buffer read
    int busy;      // the answer while the engine holds a buffer
};
constexpr Asker kAskers[] = {
    {"read", 0, -16},
    {"KS_MAX_BUFFERS", KS_MAX_BUFFERS, -22},
    {"KS_SETBUF", KS_SETBUF, -22},
    {"KS_NUMBUFS", KS_NUMBUFS, -22},
};

} // namespace

// A running ring holds the engine (also a free run, and a counted run after
// a buffer completed); once the owner aborted it and freed its buffers the
// engine holds nothing, and every code that asks gets the same answer: a
// read goes through and moves its bytes.
TEST_F(RunCodes, AbortedRingHoldsNothingForEveryCodeThatAsks)
{
    for (uint32_t start : {4u, 0u}) {
        for (const Asker &a : kAskers) {
            SCOPED_TRACE(testing::Message() << "start " << start << " " << a.name);
            ASSERT_NO_FATAL_FAILURE(boot());
            Channel c(owner, d);
            const uint32_t table = c.get(KG_MAX_BUFFERS);
            uint8_t *user = c.alloc(2 * kPage);
            auto ask = [&]() -> int {
                if (a.code == KS_MAX_BUFFERS)
                    return c.set(a.code, table);
                if (a.code)
                    return c.set(a.code, a.code == KS_NUMBUFS ? 4 : 0);
                std::atomic<long> got{1};
                owner.start([&] { got = kiv_private_read(d, user, 2 * kPage, nullptr); });
                // Refused at once, or asleep on its buffer.
                EXPECT_TRUE(tb::sched::settle());
                if (got == 1) {
                    engine().reset_stream(7);
                    complete(1);
                }
                owner.join();
                return (int)got;
            };
            ASSERT_EQ(c.set(KS_STARTBUF, start), 0);
            complete(1);
            EXPECT_EQ(ask(), a.busy) << "while the ring runs";
            ASSERT_EQ(c.set(KS_STOPBUF, 0), 0);
            for (uint32_t i = 0; i < 4; ++i)
                EXPECT_EQ(c.set(KS_FREEBUF, i), 0) << i;
            EXPECT_EQ(ask(), a.code ? 0 : (int)(2 * kPage)) << "after the abort";
            if (!a.code) {
                const auto got = owner.read(user, 2 * kPage);
                EXPECT_EQ(sim::pattern_mismatch(got.data(), got.size(), 0, 7, 0), -1);
            }
            EXPECT_EQ(c.set(KS_CLEAR_DMAID), 0);
            stop();
        }
    }
}

// A process that does not own the channel's DMA waits on it and runs out
// of time: it learns of its time-out, with the status the owner's time-out
// would leave (2 while time-outs are accepted; the channel's status is
// shared, so the owner reads it too), and the owner's transfer goes on
// untouched to its end with every byte.
TEST_F(RunCodes, NonOwnersTimedOutWaitLeavesTheOwnersTransfer)
{
    const struct {
        uint32_t timeout_ok;
        uint32_t status;
    } kCases[] = {{0, 1}, {1, 2}};
    for (const auto &k : kCases) {
        SCOPED_TRACE(testing::Message() << "KS_TIMEOUT_OK " << k.timeout_ok);
        boot(4, 2 * kPage);
        Channel c(owner, d), them(other, d);
        ASSERT_EQ(c.set(KS_TIMEOUT_OK, k.timeout_ok), 0);
        ASSERT_EQ(c.set(KS_STARTBUF, 2), 0);
        ASSERT_EQ(engine().step(kPage), kPage);
        ASSERT_EQ(them.set(KS_RTIMEOUT, 10), 0);
        Reply got;
        other.start([&] { got = them.call(KS_WAITBUF, le32(1), 4); });
        ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1));
        tb::os::advance_ticks(1000);
        other.join();
        EXPECT_EQ(got.result, 0);
        EXPECT_EQ(them.get(KG_WAIT_STATUS), k.status) << "the time-out is reported to the waiter";
        EXPECT_EQ(c.get(KG_WAIT_STATUS), k.status) << "and to the owner, as its own would be";
        EXPECT_EQ(d->m_timeout, 0u) << "no time-out handled on the owner's transfer";
        EXPECT_EQ(d->m_Done, 0u);
        EXPECT_EQ(d->m_Abort, 0u);
        complete(2);
        EXPECT_EQ(d->m_timeout, 0u);
        for (uint32_t i = 0; i < 2; ++i) {
            const auto bytes = owner.read(mem + size_t{i} * 2 * kPage, 2 * kPage);
            EXPECT_EQ(sim::pattern_mismatch(bytes.data(), bytes.size(), 0, i, 0), -1) << i;
        }
        EXPECT_EQ(c.set(KS_CLEAR_DMAID), 0);
        stop();
    }
}

// The owner's wait sleeps; another thread of the same process clears the
// channel, by KS_CLEAR_DMAID or by closing a second file of it: the wait
// is woken and returns without data.
TEST_F(RunCodes, ClearingTheChannelWakesItsWaiter)
{
    for (bool by_close : {false, true}) {
        SCOPED_TRACE(by_close ? "close" : "KS_CLEAR_DMAID");
        ASSERT_NO_FATAL_FAILURE(boot());
        Channel c(owner, d);
        owner.run([&] { ASSERT_EQ(kiv_private_open(d), 0); });
        ASSERT_EQ(c.set(KS_STARTBUF, 2), 0);
        Reply got;
        got.result = 1;
        owner.start([&] { got = c.call(KS_WAITBUF, le32(2), 4); });
        ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1));
        owner.run([&] {
            if (by_close) {
                ASSERT_EQ(kiv_private_open(d), 0);
                ASSERT_EQ(kiv_private_release(d), 0);
            } else {
                ASSERT_EQ(c.set(KS_CLEAR_DMAID), 0);
            }
        });
        EXPECT_EQ(d->dma_pid, 0);
        if (!tb::os::expect_no_sleepers(d->os.wait, "the waiter of a cleared channel", 2000))
            kiv_wakeup_dma(d);
        owner.join();
        EXPECT_EQ(got.result, -4) << "nothing arrived";
        EXPECT_EQ(d->m_Done, 0u);
        owner.run([&] { ASSERT_EQ(kiv_private_release(d), 0); });
        stop();
    }
}

// The owner's wait for a buffer past an ended run sleeps; another thread of
// the owner sets the ring afresh (KS_NUMBUFS, KS_SETBUF) or frees the
// awaited buffer: the wait is woken and returns without data, the renewed
// ring answering -4.
TEST_F(RunCodes, ResettingTheRingWakesItsWaiter)
{
    struct Case {
        const char *name;
        uint32_t code, value;
        int answer;
    } const cases[] = {
        {"KS_NUMBUFS", KS_NUMBUFS, 4, -4},
        {"KS_SETBUF", KS_SETBUF, 0, -4},
        {"KS_FREEBUF", KS_FREEBUF, 2, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_NO_FATAL_FAILURE(boot());
        Channel c(owner, d);
        ASSERT_EQ(c.set(KS_STARTBUF, 2), 0);
        complete(2);
        Reply got;
        got.result = 1;
        owner.start([&] { got = c.call(KS_WAITBUF, le32(3), 4); });
        ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1));
        EXPECT_EQ(c.set(k.code, k.value), 0);
        if (!tb::os::expect_no_sleepers(d->os.wait, k.name, 2000))
            kiv_wakeup_dma(d);
        owner.join();
        EXPECT_EQ(got.result, k.answer);
        EXPECT_EQ(d->m_Done, k.code == KS_FREEBUF ? 2u : 0u) << "nothing completed";
        EXPECT_EQ(c.get(KG_WAIT_STATUS), 0u);
        stop();
    }
}
