// Abort (owner rule and the time-out exemption), the engine reset at board
// initialisation, the channel information record and the active-channel
// query.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "harness/harness.h"
#include "dma/kiv_dma.h"
#include "base/kiv_internal.h"
#include "os/tb.h"
#include "os/tb_os.h"

using tb::harness::CoreTest;
using tb::harness::Process;
using kiv::dma::AbortBy;
namespace sg = kiv::dma::sg;

namespace {

constexpr int kCamId = 0x10;     // two channels
constexpr int kThreeChan = 0x34; // three channels
constexpr int k34Chan = 0x20;    // 34 channels, no family
// Per-channel register. Channel ch's copy is at kNxtCnt + 32 * ch, so channel 1's is at 0x3C.
constexpr uint32_t kNxtCnt = 0x1C;
// Board-wide interrupt configuration register.
constexpr uint32_t kIntCfg = 0xC5;

class AbortTest : public CoreTest {
protected:
    Kiv_Dev *d = nullptr;
    int bi = 0;

    // Clears the access log after start, so each test sees only its own register accesses.
    void boot(int id = kCamId)
    {
        ASSERT_EQ(start({id}), 0);
        d = dev(0);
        bi = board(0).index();
        tb::board::clear_accesses();
    }

    // A channel in the middle of a free run of four buffers.
    void running(kiv_pid_t owner)
    {
        // Done 5, started 6 and loaded 7: one buffer started and one more loaded past the done
        // count. Buffers 0 to 4 are marked active though the ring has four, so buffer 4 lies
        // beyond it.
        d->dma_pid = owner;
        d->m_Numbufs = 4;
        d->m_Todo = 0;
        d->m_Freerun = 1;
        d->m_Done = 5;
        d->m_Loaded = 7;
        d->m_Started = 6;
        d->m_DmaActive = 1;
        d->m_CurSg = &d->m_Rbufs[3];
        for (int i = 0; i < 5; ++i)
            d->m_Rbufs[i].m_Active = 1;
        board(0).poke(0, kNxtCnt, 0xB3C41234); // status and enables set
        tb::board::clear_accesses();
    }

    // Inside the board critical section, as the process-context callers are.
    int abort_as(Process &p, AbortBy by)
    {
        // Stays -1 if the body never ran. Otherwise it holds the abort's result, which the tests
        // expect to be 1 when it aborted and 0 when refused.
        int r = -1;
        p.run([&] {
            kiv_start_critical_src(d, kiv::tag::kStartBuffers);
            r = kiv_abortdma_as(d, by);
            kiv_end_critical_src(d, kiv::tag::kStartBuffers);
        });
        return r;
    }

    void quiet()
    {
        // Clears activity, owner and every buffer's active flag on each minor, so the base
        // teardown finds the channels idle.
        for (int m = 0; m < minors(); ++m) {
            Kiv_Dev *x = dev(m);
            x->m_DmaActive = 0;
            x->m_CurSg = nullptr;
            x->dma_pid = 0;
            for (int i = 0; i < x->m_MaxRbufs; ++i)
                x->m_Rbufs[i].m_Active = 0;
        }
    }

    void TearDown() override
    {
        if (started())
            quiet();
        CoreTest::TearDown();
    }
};

} // namespace

TEST_F(AbortTest, OnlyTheOwnerAborts)
{
    boot();
    Process owner, other;
    running(owner.pid());

    // A refused abort writes no register and leaves the run state as it was.
    EXPECT_EQ(abort_as(other, AbortBy::caller), 0);
    EXPECT_TRUE(tb::board::writes_to(bi, 0, kNxtCnt).empty());
    EXPECT_EQ(d->m_Abort, 0u);
    EXPECT_EQ(d->m_Freerun, 1u);
    EXPECT_EQ(d->m_DmaActive, 1u);
    EXPECT_EQ(d->m_Rbufs[0].m_Active, 1u);

    EXPECT_EQ(abort_as(owner, AbortBy::caller), 1);
    // Count, burst and direction kept; abort on; interrupts and load off.
    EXPECT_EQ(tb::board::writes_to(bi, 0, kNxtCnt), std::vector<uint32_t>{0x03001234 | sg::kAbort});
    EXPECT_EQ(d->m_Abort, 1u);
    EXPECT_EQ(d->m_Freerun, 0u);
    EXPECT_EQ(d->m_DmaActive, 0u);
    EXPECT_EQ(d->m_CurSg, nullptr);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(d->m_Rbufs[i].m_Active, 0u) << i;
    EXPECT_EQ(d->m_Rbufs[4].m_Active, 1u) << "beyond the ring: not the engine's";
    // The engine holds nothing: what was loaded and not done is queued
    // again from the first not done, its start action with it.
    EXPECT_EQ(d->m_Done, 5u);
    EXPECT_EQ(d->m_Loaded, 5u);
    // The next buffer to load wraps in the ring of four: 5 % 4 = 1.
    EXPECT_EQ(d->m_Nxtbuf, 5u % 4);
    EXPECT_EQ(d->m_Started, 5u);
    // The abort leaves no lock held.
    EXPECT_TRUE(tb::os::assert_no_locks_held());
}

TEST_F(AbortTest, ChannelWithoutOwnerFollowsTheOwnershipRule)
{
    boot();
    Process anyone;
    // Owner 0 means no process owns the channel, so any caller may abort it.
    running(0);
    EXPECT_EQ(abort_as(anyone, AbortBy::caller), 1);
    EXPECT_EQ(d->m_Abort, 1u);
}

TEST_F(AbortTest, TimeoutExemptionCoversOneCall)
{
    boot();
    Process owner, other;
    running(owner.pid());
    d->m_had_timeout = 1;
    // With the time-out flag set, a non-owner's time-out abort goes through, and the flag is
    // cleared.
    EXPECT_EQ(abort_as(other, AbortBy::timeout), 1);
    EXPECT_EQ(d->m_had_timeout, 0u);
    EXPECT_EQ(d->m_Abort, 1u);
    EXPECT_EQ(tb::board::writes_to(bi, 0, kNxtCnt).size(), 1u);

    // The next abort of that process is refused again.
    running(owner.pid());
    // Cleared so that a refused abort shows as a zero flag.
    d->m_Abort = 0;
    EXPECT_EQ(abort_as(other, AbortBy::caller), 0);
    EXPECT_TRUE(tb::board::writes_to(bi, 0, kNxtCnt).empty());

    // The field alone exempts nothing.
    d->m_had_timeout = 1;
    other.run([&] {
        kiv_start_critical_src(d, kiv::tag::kStartBuffers);
        // This is the plain entry, not the time-out one: it is refused, and the flag stays set.
        kiv_abortdma(d);
        kiv_end_critical_src(d, kiv::tag::kStartBuffers);
    });
    EXPECT_EQ(d->m_Abort, 0u);
    EXPECT_EQ(d->m_had_timeout, 1u);

    // Internal actions act past the rule and leave the field alone.
    EXPECT_EQ(abort_as(other, AbortBy::internal), 1);
    EXPECT_EQ(d->m_had_timeout, 1u);
}

TEST_F(AbortTest, EngineResetWords)
{
    boot();
    // Static because the hook is a lambda without captures, which converts to a plain function
    // pointer. It counts hook calls across both channels.
    static int dep_inits;
    dep_inits = 0;
    for (int ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE(ch);
        Kiv_Dev *x = dev(ch);
        auto saved = x->m_kiv_dep_init;
        x->m_kiv_dep_init = [](Kiv_Dev *) { ++dep_inits; };
        tb::board::clear_accesses();
        EXPECT_EQ(kiv_InitializeBoard(x), 0);
        x->m_kiv_dep_init = saved;
        // Each channel writes the same word twice with 0x04000000 added in between: 0x01000000,
        // 0x05000000, 0x01000000.
        EXPECT_EQ(tb::board::writes_to(bi, 0, kNxtCnt + 32 * (uint32_t)ch),
                  (std::vector<uint32_t>{0x01000000, 0x05000000, 0x01000000}));
        const auto cfg = tb::board::writes_to(bi, 0, kIntCfg);
        if (ch == 0) {
            ASSERT_FALSE(cfg.empty()) << "channel 0 disables the board's interrupts";
            // The last write leaves bits 0xC0 cleared.
            EXPECT_EQ(cfg.back() & 0xC0u, 0u);
            // ... before the abort pulse.
            const auto log = tb::board::accesses();
            // first_cfg starts at log.size(), meaning none found. abort_at ends at the last write
            // of 0x05000000.
            size_t first_cfg = log.size(), abort_at = 0;
            for (size_t i = 0; i < log.size(); ++i) {
                if (log[i].dir != tb::board::Dir::write)
                    continue;
                if (log[i].offset == kIntCfg && first_cfg == log.size())
                    first_cfg = i;
                if (log[i].offset == kNxtCnt && log[i].value == 0x05000000)
                    abort_at = i;
            }
            EXPECT_LT(first_cfg, abort_at);
        } else {
            EXPECT_TRUE(cfg.empty()) << "other channels leave the board's configuration";
        }
        // The hook ran once per channel so far.
        EXPECT_EQ(dep_inits, ch + 1);
    }
}

// ---- channel information ----------------------------------------------------------------

namespace {

constexpr size_t kInfo = sizeof(kiv_dma_info);
constexpr uint8_t kCanary = 0xA5;

std::vector<uint8_t> info_of(Kiv_Dev *d, size_t capacity, int *result)
{
    // Canary-filled and 64 bytes longer than the capacity, so any byte written past it shows.
    std::vector<uint8_t> buf(capacity + 64, kCanary);
    *result = kiv_dma_chan_info(d, buf.data(), (kiv_u32)capacity);
    return buf;
}

} // namespace

TEST_F(AbortTest, ChannelInformationOfAThreeChannelBoard)
{
    boot(kThreeChan);
    Kiv_Dev *c0 = dev(0), *c2 = dev(2);
    // Channel 2 gets an owner and is active, and the statistics are spread over all three
    // channels.
    c2->dma_pid = 4242;
    c2->m_DmaActive = 1;
    c0->m_nInterrupts = 5;
    c0->m_nLocks = 6;
    c0->m_total_wait_time = 0x1122334455667788ull;
    c0->m_total_lock_time = 0x99;
    c0->m_lock_array[0] = 1;
    c0->m_lock_array[60] = 9;
    c0->m_direct_reads[3] = 1;
    c2->m_direct_reads[3] = 2;
    dev(1)->m_indirect_writes[255] = 7;
    c2->m_dma_writes[7] = 8;

    int r = 0;
    auto full = info_of(dev(1), kInfo, &r); // any channel of the board
    EXPECT_EQ(r, 3) << "every channel has a ring at start";
    kiv_dma_info info;
    std::memcpy(&info, full.data(), kInfo);
    // Bit n stands for channel n. Only channel 2 is owned and active (0x4), while all three have a
    // ring (0x7), matching the result of 3.
    EXPECT_EQ(info.used_dma, 0x4u);
    EXPECT_EQ(info.alloc_dma, 0x7u);
    EXPECT_EQ(info.active_dma, 0x4u);
    EXPECT_EQ(info.interrupts, 5u);
    EXPECT_EQ(info.locks, 6u);
    EXPECT_EQ(info.pad0, 0u);
    EXPECT_EQ(info.wait_time, 0x1122334455667788ull);
    EXPECT_EQ(info.lock_time, 0x99u);
    EXPECT_EQ(info.lock_array[0], 1u);
    EXPECT_EQ(info.lock_array[60], 9u);
    // Summed over channels: channel 0's 1 plus channel 2's 2.
    EXPECT_EQ(info.direct_reads[3], 3u);
    EXPECT_EQ(info.indirect_writes[255], 7u);
    EXPECT_EQ(info.dma_writes[7], 8u);
    EXPECT_EQ(info.active_list_size, 0u);
    EXPECT_EQ(info.free_list_size, 0u);
    EXPECT_EQ(info.pad1, 0u);
    for (size_t i = kInfo; i < full.size(); ++i)
        ASSERT_EQ(full[i], kCanary) << i;

    // Short buffers get the leading part, and not a byte more.
    for (size_t cap : {size_t{0}, size_t{3}, size_t{13}, size_t{30}, size_t{4096}, kInfo - 1}) {
        SCOPED_TRACE(cap);
        int rs = 0;
        auto part = info_of(dev(0), cap, &rs);
        EXPECT_EQ(rs, 3);
        // A short copy matches the leading cap bytes of the full record and leaves the canary
        // after them.
        EXPECT_EQ(std::memcmp(part.data(), full.data(), cap), 0);
        for (size_t i = cap; i < part.size(); ++i)
            ASSERT_EQ(part[i], kCanary) << i;
    }
    c0->m_lock_array[0] = 0;
}

TEST_F(AbortTest, ChannelInformationOf34Channels)
{
    boot(k34Chan);
    // With no reported buffers, no channel has a bit in alloc_dma.
    for (int m = 0; m < 34; ++m)
        dev(m)->m_ReportedNumbufs = 0;
    // Activity on channels 0 and 33 and an owner on 32: only channel 0 can show in the masks.
    dev(0)->m_DmaActive = 1;
    dev(33)->m_DmaActive = 1;
    dev(32)->dma_pid = 77;
    int r = 0;
    auto full = info_of(dev(17), kInfo, &r);
    kiv_dma_info info;
    std::memcpy(&info, full.data(), kInfo);
    EXPECT_EQ(info.active_dma, 0x1u) << "channels 32 and 33 have no bit";
    EXPECT_EQ(info.used_dma, 0u);
    EXPECT_EQ(info.alloc_dma, 0u);
    EXPECT_EQ(r, 3) << "but they are counted";
    for (int m = 0; m < 34; ++m)
        dev(m)->m_ReportedNumbufs = 1;
}

TEST_F(AbortTest, ChannelInformationWithoutABoardWritesNothing)
{
    boot();
    // A zeroed channel has no board. The call returns 0, and every byte of the buffer keeps the
    // canary.
    Kiv_Dev lone;
    std::memset(&lone, 0, sizeof lone);
    std::vector<uint8_t> buf(kInfo, kCanary);
    EXPECT_EQ(kiv_dma_chan_info(&lone, buf.data(), (kiv_u32)kInfo), 0);
    EXPECT_EQ(std::count(buf.begin(), buf.end(), kCanary), (long)kInfo);
}

TEST_F(AbortTest, ActiveChannels)
{
    boot(kThreeChan);
    // A null channel gives -22.
    EXPECT_EQ(kiv_get_active_channels(nullptr), -22);
    // With nothing active the query returns 0. An active channel, or an active buffer within
    // another channel's ring, makes it positive.
    EXPECT_EQ(kiv_get_active_channels(dev(1)), 0);
    dev(2)->m_DmaActive = 1;
    EXPECT_GT(kiv_get_active_channels(dev(0)), 0);
    dev(2)->m_DmaActive = 0;
    dev(1)->m_Rbufs[0].m_Active = 1;
    EXPECT_GT(kiv_get_active_channels(dev(0)), 0);
    dev(1)->m_Numbufs = 0; // a buffer beyond the ring does not count
    EXPECT_EQ(kiv_get_active_channels(dev(0)), 0);
    dev(1)->m_Numbufs = 1;
}
