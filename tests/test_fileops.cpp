// File operations: open and release, the ioctl transport (command words,
// user memory, staging, write-back), one-buffer read and write through
// buffer 0, and the clearing of a channel's DMA.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "board/remote_regs.h"
#include "board/sg_engine.h"
#include "harness/harness.h"
#include "dma/kiv_alloc.h"
#include "dma/kiv_dma.h"
#include "base/kiv_internal.h"
#include "os/tb.h"
#include "os/tb_os.h"
#include "os/tb_sched.h"

using tb::board::Board;
using tb::harness::CoreTest;
using tb::harness::Process;
using tb::harness::Request;
namespace sim = tb::board::sg;

namespace {

constexpr int kCam = 0x16;  // camera family, one channel
constexpr int kRuk = 0xA5;  // ruk family, one channel
constexpr int kBrel = 0;
constexpr int kZent = 1;
constexpr int kNoFamily = 0x20;
constexpr int kTimedOut = -110;
constexpr uint32_t kCode = 0x1234;

// What the transport handed on, seen by a family handler the tests install:
// a code above the common range goes to the family with the stage as is.
struct Seen {
    uint32_t calls;
    Kiv_Dev *dev;
    uint32_t code;
    uint32_t capacity;
    uint32_t in_size;
    uint32_t out_size;
    const uint8_t *stage;
    uint8_t seen[KIV_IOCTL_BUF_BYTES];
    bool scripted;
    int result;
    uint32_t bytes_returned;
    uint8_t fill;
};
Seen g_seen;

Seen &seen() { return g_seen; }

void reset_seen()
{
    std::memset(&g_seen, 0, sizeof g_seen);
}

void script(int result, uint32_t bytes, uint8_t fill)
{
    reset_seen();
    g_seen.scripted = true;
    g_seen.result = result;
    g_seen.bytes_returned = bytes;
    g_seen.fill = fill;
}

// The stage is the channel's buffer or, while that is busy, an allocated
// one of the same size; the 64-byte local stage serves small requests.
uint32_t stage_capacity(Kiv_Dev *dev, const void *stage, uint32_t in, uint32_t out)
{
    if (stage == dev->m_IoctlBuf)
        return KIV_IOCTL_BUF_BYTES;
    return in <= 64 && out <= 64 ? 64 : KIV_IOCTL_BUF_BYTES;
}

int recording_family(Kiv_Dev *dev, kiv_u32 code, kiv_u32 in, kiv_u32 out, void *arg,
                     kiv_u32 *bytes_returned, void *)
{
    Seen &p = g_seen;
    p.calls += 1;
    p.dev = dev;
    p.code = code;
    p.in_size = in;
    p.out_size = out;
    p.stage = static_cast<const uint8_t *>(arg);
    p.capacity = stage_capacity(dev, arg, in, out);
    std::memcpy(p.seen, arg, p.capacity);
    if (!p.scripted) {
        *bytes_returned = 0;
        return -22;
    }
    auto *stage = static_cast<uint8_t *>(arg);
    const uint32_t fill = std::min(p.bytes_returned, p.capacity);
    for (uint32_t i = 0; i < fill; ++i)
        stage[i] = (uint8_t)(p.fill + i);
    *bytes_returned = p.bytes_returned;
    return p.result;
}

class FileOps : public CoreTest {
protected:
    Kiv_Dev *d = nullptr;

    void boot(int id = kCam)
    {
        ASSERT_EQ(start({id}), 0);
        d = dev(0);
        if (d->m_kiv_device_ioctl)
            d->m_kiv_device_ioctl = recording_family;
        reset_seen();
    }
    void TearDown() override
    {
        reset_seen();
        CoreTest::TearDown();
    }
    long as(Process &p, const std::function<long()> &fn)
    {
        long r = 0;
        p.run([&] { r = fn(); });
        return r;
    }
    bool buffer0_released() const
    {
        const rbuf &b = d->m_Rbufs[0];
        return b.m_SglistSize == 0 && b.os.map.npages == 0;
    }
};

} // namespace

// ---- ioctl: command words --------------------------------------------------------------------

TEST_F(FileOps, CommandWordTable)
{
    boot();
    Process p;
    struct Case {
        uint32_t cmd;
        bool is32;
        bool dispatched;
        const char *message;
    } cases[] = {
        {0xC0286B01, false, true, nullptr},
        {0xC01C6B01, true, true, nullptr},
        {0xC0286B01, true, true, nullptr}, // the caller's kind decides the record
        {0xC01C6B01, false, true, nullptr},
        {0xC0306B01, false, false, nullptr}, // size 48
        {0x40286B01, false, false, nullptr}, // no bit 31
        {0xC0286B00, false, false, nullptr},
        {0xC0286B03, false, false, "nr > IOC_MAXNR"},
        {0xC0286A01, false, false, "not IOC_MAGIC"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmd);
        reset_seen();
        tb::os::clear_log();
        Request r;
        r.code = kCode;
        r.cmd = c.cmd;
        r.is32 = c.is32;
        r.arg(uint32_t{7});
        r.out_size = 4;
        const auto reply = tb::harness::ioctl(p, d, r);
        EXPECT_EQ(reply.result, -22);
        EXPECT_EQ(seen().calls, c.dispatched ? 1u : 0u);
        if (c.dispatched) {
            EXPECT_EQ(seen().code, kCode);
            EXPECT_EQ(seen().in_size, 4u);
            EXPECT_EQ(seen().out_size, 4u);
            EXPECT_EQ(seen().dev, d);
        }
        if (c.message)
            EXPECT_EQ(tb::harness::log_count(c.message), 1u);
        else
            EXPECT_TRUE(tb::harness::log_matching("IOCTL").empty());
    }
}

// ---- ioctl: user memory ----------------------------------------------------------------------

TEST_F(FileOps, BadUserAddressesAreFaults)
{
    boot();
    Process p, stranger;
    void *foreign = stranger.alloc(4096);

    // The record itself.
    EXPECT_EQ(tb::harness::ioctl_raw(p, d, KIV_IOCTL_CMD, foreign, false), -14);
    EXPECT_EQ(seen().calls, 0u);

    // The arguments: nothing is dispatched.
    auto rec = tb::harness::record64(0, kCode, 8, 4, 0, (uintptr_t)foreign, 0);
    void *r1 = p.put(rec.data(), rec.size());
    EXPECT_EQ(tb::harness::ioctl_raw(p, d, KIV_IOCTL_CMD, r1, false), -14);
    EXPECT_EQ(seen().calls, 0u);

    // The answer: dispatched, then the copy back fails.
    script(0, 4, 0x10);
    void *arg = p.alloc(8);
    rec = tb::harness::record64(0, kCode, 8, 4, 0, (uintptr_t)arg, (uintptr_t)foreign);
    void *r2 = p.put(rec.data(), rec.size());
    EXPECT_EQ(tb::harness::ioctl_raw(p, d, KIV_IOCTL_CMD, r2, false), -14);
    EXPECT_EQ(seen().calls, 1u);
    EXPECT_EQ(stranger.read(foreign, 1)[0], 0);
}

// ---- ioctl: staging ---------------------------------------------------------------------------

TEST_F(FileOps, StageSizeFollowsTheRequestSizes)
{
    boot();
    Process p;
    struct Case {
        uint32_t in, out;
        int result;
        uint32_t capacity; // 0: not dispatched
    } cases[] = {
        {64, 64, -22, 64},     {0, 64, -22, 64},   {64, 65, -22, 4096}, {65, 0, -22, 4096},
        {4096, 4096, -22, 4096}, {8, 4097, -22, 0}, {4097, 8, -22, 0},
        {0xFFFFFFFF, 8, -22, 0}, // compared unsigned
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.in) + "/" + std::to_string(c.out));
        reset_seen();
        Request r;
        r.code = kCode;
        r.in.assign(std::min<uint32_t>(c.in, 4096), 0x3C);
        r.in_size = c.in;
        r.out_size = std::min<uint32_t>(c.out, 4096);
        r.out_size_field = c.out;
        const auto reply = tb::harness::ioctl(p, d, r);
        EXPECT_EQ(reply.result, c.result);
        if (!c.capacity) {
            EXPECT_EQ(seen().calls, 0u);
            continue;
        }
        EXPECT_EQ(seen().calls, 1u);
        EXPECT_EQ(seen().capacity, c.capacity);
        EXPECT_EQ(seen().stage == d->m_IoctlBuf, c.capacity == 4096);
        EXPECT_EQ(d->m_IoctlBufBusy, 0u);
    }
}

TEST_F(FileOps, StageHoldsTheArgumentsAndNothingElse)
{
    boot();
    Process p;
    Request big;
    big.code = kCode;
    big.in.assign(3000, 0xEE);
    (void)tb::harness::ioctl(p, d, big);

    Request r;
    r.code = kCode;
    r.in.assign(70, 0x42);
    (void)tb::harness::ioctl(p, d, r);
    ASSERT_EQ(seen().capacity, 4096u);
    for (uint32_t i = 0; i < 4096; ++i)
        ASSERT_EQ(seen().seen[i], i < 70 ? 0x42 : 0) << "stage byte " << i;
}

TEST_F(FileOps, ABusyIoctlBufferIsNeverShared)
{
    boot();
    Process p;
    d->m_IoctlBufBusy = 1; // another request of the channel holds it
    Request r;
    r.code = kCode;
    r.in.assign(100, 0x61);
    r.out_size = 100;
    script(0, 100, 0x20);
    auto reply = tb::harness::ioctl(p, d, r);
    EXPECT_EQ(reply.result, 0);
    EXPECT_NE(seen().stage, d->m_IoctlBuf);
    EXPECT_EQ(seen().capacity, 4096u);
    EXPECT_EQ(reply.out[99], (uint8_t)(0x20 + 99));
    EXPECT_EQ(d->m_IoctlBufBusy, 1u); // still the other request's

    tb::os::fail_alloc_tag("IoctlStage");
    reset_seen();
    reply = tb::harness::ioctl(p, d, r);
    EXPECT_EQ(reply.result, -12);
    EXPECT_EQ(seen().calls, 0u);
    tb::os::clear_alloc_faults();
    d->m_IoctlBufBusy = 0;
}

// ---- ioctl: write-back ------------------------------------------------------------------------

TEST_F(FileOps, WriteBackForBothCallerKinds)
{
    boot();
    Process p;
    for (bool is32 : {false, true}) {
        SCOPED_TRACE(is32);
        uint8_t *arg = static_cast<uint8_t *>(is32 ? p.alloc32(16) : p.alloc(16));
        uint8_t *out = static_cast<uint8_t *>(is32 ? p.alloc32(16) : p.alloc(16));
        std::vector<uint8_t> fill(16, 0xA5);
        p.write(out, fill.data(), 16);
        std::vector<uint8_t> rec;
        if (is32) {
            auto r = tb::harness::record32(0x77, kCode, 4, 8, 0xDEADBEEF, (uint32_t)(uintptr_t)arg,
                                           (uint32_t)(uintptr_t)out);
            rec.assign(r.begin(), r.end());
        } else {
            auto r = tb::harness::record64(0x77, kCode, 4, 8, 0xDEADBEEF, (uintptr_t)arg,
                                           (uintptr_t)out);
            rec.assign(r.begin(), r.end());
        }
        // Padding a 64-bit caller left in its record goes back as it was.
        if (!is32)
            rec[20] = 0x99;
        void *recp = is32 ? p.alloc32(rec.size()) : p.alloc(rec.size());
        p.write(recp, rec.data(), rec.size());

        // The dispatcher claims more than the caller has room for: cut.
        script(5, 12, 0x30);
        const uint32_t cmd = is32 ? KIV_IOCTL_CMD32 : KIV_IOCTL_CMD;
        EXPECT_EQ(tb::harness::ioctl_raw(p, d, cmd, recp, is32), 5);
        const auto got = p.read(out, 16);
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(got[i], i < 8 ? (uint8_t)(0x30 + i) : 0xA5) << i;
        auto after = p.read(recp, rec.size());
        std::vector<uint8_t> want = rec;
        std::memcpy(&want[16], "\x0c\x00\x00\x00", 4);
        EXPECT_EQ(after, want);

        // Output size 0: the record stays as the caller wrote it.
        p.write(recp, rec.data(), rec.size());
        std::memcpy(&rec[12], "\x00\x00\x00\x00", 4);
        p.write(recp, rec.data(), rec.size());
        script(0, 0, 0);
        EXPECT_EQ(tb::harness::ioctl_raw(p, d, cmd, recp, is32), 0);
        EXPECT_EQ(p.read(recp, rec.size()), rec);
    }
}

TEST_F(FileOps, RequestWithoutInputSizeIsAnsweredInPlace)
{
    boot();
    Process p;
    Request r;
    r.code = kCode;
    r.in = {1, 2, 3, 4, 5, 6};
    r.in_place = true;
    r.out_size = 8;
    script(0, 8, 0x70);
    const auto reply = tb::harness::ioctl(p, d, r);
    EXPECT_EQ(reply.result, 0);
    EXPECT_EQ(seen().in_size, 0u);
    EXPECT_EQ(seen().seen[0], 1); // outSize bytes staged from inBuffer
    EXPECT_EQ(seen().seen[5], 6);
    EXPECT_EQ(seen().seen[6], 0xA5);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(reply.in_after[i], (uint8_t)(0x70 + i));
    EXPECT_EQ(reply.bytes_returned, 8u);
}

// ---- records without family --------------------------------------------------------------------

TEST_F(FileOps, RecordWithoutFamilyOpensButDoesNotTransfer)
{
    boot(kNoFamily);
    Process p;
    void *buf = p.alloc(64);
    EXPECT_EQ(as(p, [&] { return (long)kiv_private_open(d); }), 0);
    EXPECT_EQ(d->m_IsOpen, 1);
    EXPECT_EQ(as(p, [&] { return kiv_private_read(d, buf, 64, nullptr); }), -22);
    EXPECT_EQ(as(p, [&] { return kiv_private_read_nodma(d, buf, 64, nullptr); }), -22);
    EXPECT_EQ(as(p, [&] { return kiv_private_write(d, buf, 64, nullptr); }), -22);
    EXPECT_EQ(d->dma_pid, 0);
    EXPECT_EQ(as(p, [&] { return (long)kiv_private_release(d); }), 0);
    EXPECT_EQ(d->m_IsOpen, 0);
}

// ---- release and clearing --------------------------------------------------------------------------

TEST_F(FileOps, ReleaseByOwnerLockerAndAnyoneElse)
{
    boot();
    Process owner, locker, other;
    void *buf = owner.alloc(8192);
    ASSERT_EQ(as(owner, [&] { return (long)kiv_map_buffer(d, 0, buf, 8192, 0, nullptr); }), 0);
    ASSERT_EQ(as(owner, [&] { return (long)kiv_map_buffer(d, 5, buf, 4096, 0, nullptr); }), 0);
    d->m_Todo = 4;
    d->m_Done = 2;
    d->m_Curbuf = 1;
    for (Process *p : {&owner, &other})
        p->run([&] { kiv_private_open(d); });
    // The register mutex is held by a thread: the locker's one thread takes
    // it, waits while another process closes, then closes itself.
    std::promise<void> locked, go;
    int release_rc = 1;
    locker.start([&] {
        ASSERT_EQ(kiv_lock_registers(d), 0);
        kiv_private_open(d);
        locked.set_value();
        go.get_future().wait();
        release_rc = kiv_private_release(d);
    });
    locked.get_future().wait();

    // Anyone else: only the open count.
    EXPECT_EQ(as(other, [&] { return (long)kiv_private_release(d); }), 0);
    EXPECT_EQ(d->m_IsOpen, 2);
    EXPECT_EQ(d->dma_pid, owner.pid());
    EXPECT_EQ(d->os.register_locker, locker.pid());
    EXPECT_EQ(d->m_Todo, 4u);

    // The register locker: the mutex is free again.
    go.set_value();
    locker.join();
    EXPECT_EQ(release_rc, 0);
    EXPECT_EQ(d->os.register_locker, 0);
    EXPECT_EQ(as(other, [&] {
                  const int r = kiv_trylock_mutex(d->os.register_lock);
                  if (r == 0)
                      kiv_unlock_mutex(d->os.register_lock);
                  return (long)r;
              }),
              0);

    // The owner: DMA cleared, every buffer with memory released, counters 0.
    EXPECT_EQ(as(owner, [&] { return (long)kiv_private_release(d); }), 0);
    EXPECT_EQ(d->m_IsOpen, 0);
    EXPECT_EQ(d->dma_pid, 0);
    EXPECT_EQ(d->m_Todo, 0u);
    EXPECT_EQ(d->m_Done, 0u);
    EXPECT_EQ(d->m_Curbuf, 0u);
    EXPECT_EQ(d->m_Rbufs[5].os.map.npages, 0); // beyond m_Numbufs too
    EXPECT_TRUE(buffer0_released());
}

// The owner's process shared its file with another and ended (or closed
// its own descriptors): the other process's close is the channel's last.
// The ownership ends there, the owner's pages are given back, and any
// process may map the channel again; before the last close nothing of the
// owner's changes.
TEST_F(FileOps, LastCloseEndsTheOwnershipOfAProcessThatHasNoFileLeft)
{
    boot();
    Process owner, sharer, other, next;
    ASSERT_EQ(as(owner, [&] { return (long)kiv_set_kernel_buffers(d, 0); }), 2);
    void *buf = owner.alloc(3 * 4096);
    owner.run([&] { kiv_private_open(d); }); // the file the two share
    other.run([&] { kiv_private_open(d); });
    d->m_Numbufs = 2;
    for (int b : {0, 1, 6})
        ASSERT_EQ(as(owner, [&] { return (long)kiv_map_buffer(d, b, buf, 3 * 4096, 0, nullptr); }),
                  0);
    const size_t pinned = tb::os::live_mappings();
    ASSERT_GE(pinned, 3u);
    d->m_Todo = 2;
    d->m_Done = 1;

    // Another file still open: only the count.
    EXPECT_EQ(as(other, [&] { return (long)kiv_private_release(d); }), 0);
    EXPECT_EQ(d->m_IsOpen, 1);
    EXPECT_EQ(d->dma_pid, owner.pid());
    EXPECT_EQ(tb::os::live_mappings(), pinned);
    EXPECT_EQ(d->m_Todo, 2u);

    EXPECT_EQ(as(sharer, [&] { return (long)kiv_private_release(d); }), 0);
    EXPECT_EQ(d->m_IsOpen, 0);
    EXPECT_EQ(d->dma_pid, 0);
    EXPECT_EQ(tb::os::live_mappings(), 0u) << "the ended owner's pages stay pinned";
    for (int b : {0, 1, 6}) {
        EXPECT_EQ(d->m_Rbufs[b].m_SglistSize, 0u) << b;
        EXPECT_EQ(d->m_Rbufs[b].os.map.npages, 0) << b;
    }
    EXPECT_EQ(d->m_Todo, 0u);
    EXPECT_EQ(d->m_Done, 0u);

    // The channel is free for the next process.
    void *mine = next.alloc(4096);
    next.run([&] { kiv_private_open(d); });
    EXPECT_EQ(as(next, [&] { return (long)kiv_map_buffer(d, 0, mine, 4096, 0, nullptr); }), 0);
    EXPECT_EQ(d->dma_pid, next.pid());
    EXPECT_EQ(as(next, [&] { return (long)kiv_private_release(d); }), 0);
    EXPECT_EQ(d->dma_pid, 0);
    EXPECT_EQ(tb::os::live_mappings(), 0u);
}

TEST_F(FileOps, ClearFromAnotherProcessChangesNothing)
{
    boot();
    Process owner, other;
    void *buf = owner.alloc(4096);
    ASSERT_EQ(as(owner, [&] { return (long)kiv_map_buffer(d, 0, buf, 4096, 0, nullptr); }), 0);
    d->m_Todo = 3;
    d->m_DmaActive = 1;
    tb::board::clear_accesses();
    EXPECT_EQ(as(other, [&] { return (long)kiv_clear_dma(d); }), -22);
    EXPECT_EQ(d->dma_pid, owner.pid());
    EXPECT_EQ(d->m_Todo, 3u);
    EXPECT_EQ(d->m_Abort, 0u);
    EXPECT_FALSE(buffer0_released());
    EXPECT_TRUE(tb::board::accesses().empty());
    d->m_DmaActive = 0;
    EXPECT_EQ(as(owner, [&] { return (long)kiv_clear_dma(d); }), 0);
    EXPECT_TRUE(buffer0_released());
}

TEST_F(FileOps, ModuleStopReleasesEveryBufferOfAnOwnerThatNeverClosed)
{
    boot();
    Process owner;
    void *buf = owner.alloc(3 * 4096);
    d->m_Numbufs = 1;
    for (int b : {0, 2, 7})
        ASSERT_EQ(as(owner, [&] { return (long)kiv_map_buffer(d, b, buf, 3 * 4096, 0, nullptr); }),
                  0);
    d->m_DmaActive = 1; // as if the engine still ran
    d->m_CurSg = &d->m_Rbufs[2];
    // Stopped by another context than the owner: leak checks run in stop().
    EXPECT_TRUE(stop());
}

// ---- one-buffer transfers without an engine ---------------------------------------------------------

class Rounding : public FileOps, public ::testing::WithParamInterface<int> {};

TEST_P(Rounding, ReadRoundsDownOnWordBoards)
{
    const int id = GetParam();
    boot(id);
    Process p;
    const bool words = id > 1;
    void *buf = p.alloc(8192);
    struct Case {
        unsigned long count, bytes_words, bytes_plain;
    } cases[] = {{3, 0, 3}, {4097, 4096, 4097}, {4096, 4096, 4096}, {0, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count);
        const long want = (long)(words ? c.bytes_words : c.bytes_plain);
        EXPECT_EQ(as(p, [&] { return kiv_private_read_nodma(d, buf, c.count, nullptr); }), want);
        EXPECT_TRUE(buffer0_released());
    }
}

INSTANTIATE_TEST_SUITE_P(BoardIds, Rounding, ::testing::Values(kCam, kRuk, kBrel, kZent));

TEST_F(FileOps, MapFailureIsReturnedAndLeavesTheRingAlone)
{
    boot();
    Process owner, other, stranger;
    // Another process owns the channel's DMA.
    void *obuf = owner.alloc(4096);
    ASSERT_EQ(as(owner, [&] { return (long)kiv_map_buffer(d, 3, obuf, 4096, 0, nullptr); }), 0);
    d->m_Todo = 9;
    d->m_Done = 6;
    d->m_Curbuf = 2;
    void *buf = other.alloc(64);
    EXPECT_EQ(as(other, [&] { return kiv_private_read(d, buf, 64, nullptr); }), -22);
    EXPECT_EQ(as(other, [&] { return kiv_private_write(d, buf, 64, nullptr); }), -22);
    EXPECT_EQ(as(other, [&] { return kiv_private_read_nodma(d, buf, 64, nullptr); }), -22);
    EXPECT_EQ(d->m_Todo, 9u);
    EXPECT_EQ(d->m_Done, 6u);
    EXPECT_EQ(d->m_Curbuf, 2u);

    // The owner's buffer in memory it does not have: the mapping's error.
    ASSERT_EQ(as(owner, [&] { return (long)kiv_set_kernel_buffers(d, 0); }), 2);
    void *foreign = stranger.alloc(4096);
    const long r = as(owner, [&] { return kiv_private_read(d, foreign, 64, nullptr); });
    EXPECT_LT(r, 0);
    EXPECT_EQ(d->m_Todo, 9u);
    EXPECT_TRUE(buffer0_released());
}

// The owner's ring still has a buffer in the engine: a read or write would
// count that buffer's end as its own and release buffer 0 under the engine.
TEST_F(FileOps, TransferWhileTheRingHasABufferInTheEngineIsBusy)
{
    boot();
    Process owner, other;
    void *rbuf3 = owner.alloc(4096);
    ASSERT_EQ(as(owner, [&] { return (long)kiv_map_buffer(d, 3, rbuf3, 4096, 0, nullptr); }), 0);
    void *buf = owner.alloc(4096);
    void *obuf = other.alloc(64);
    struct Ring {
        bufcnt_t todo, loaded, done;
        kiv_u32 freerun, active;
    } const busy[] = {{2, 2, 1, 0, 1}, {2, 1, 0, 0, 1}, {0, 0, 0, 1, 0}};
    for (const Ring &c : busy) {
        SCOPED_TRACE(testing::Message() << c.todo << " " << c.loaded << " " << c.done);
        d->m_Todo = c.todo;
        d->m_Loaded = c.loaded;
        d->m_Done = c.done;
        d->m_Freerun = c.freerun;
        d->m_DmaActive = c.active; // as the loader leaves it
        EXPECT_EQ(as(owner, [&] { return kiv_private_read(d, buf, 64, nullptr); }), -16);
        EXPECT_EQ(as(owner, [&] { return kiv_private_write(d, buf, 64, nullptr); }), -16);
        // Not the owner: the channel is not the caller's to use at all.
        EXPECT_EQ(as(other, [&] { return kiv_private_read(d, obuf, 64, nullptr); }), -22);
        EXPECT_EQ(d->m_Todo, c.todo);
        EXPECT_EQ(d->m_Loaded, c.loaded);
        EXPECT_EQ(d->m_Done, c.done);
        EXPECT_TRUE(buffer0_released());
    }
    d->m_Freerun = 0;
    d->m_DmaActive = 0;
    // Ended (or timed out past what was loaded): the transfer runs.
    d->m_Todo = d->m_Loaded = 2;
    d->m_Done = 3;
    d->m_ReadTimeout = 40;
    long r = 0;
    owner.start([&] { r = kiv_private_read(d, buf, 4096, nullptr); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1));
    tb::os::advance_ticks(10);
    owner.join();
    EXPECT_EQ(r, kTimedOut);
}

// A write through the driver's pages whose data cannot be copied in from
// the caller: it ends with the copy's fault before anything starts, and its
// mapping of buffer 0 goes with it, and so does the buffer it prepared: no
// later start or resume runs a buffer over the returned call's memory.
TEST_F(FileOps, WriteWhoseDataCannotBeCopiedInReleasesBuffer0)
{
    boot();
    Process p, stranger;
    void *foreign = stranger.alloc(4096);
    ASSERT_EQ(kiv_set_kernel_buffers(d, (int)0xFFFFFFFF), 2); // driver pages
    const bufcnt_t todo = d->m_Todo;
    EXPECT_EQ(as(p, [&] { return kiv_private_write(d, foreign, 4096, nullptr); }), -14);
    EXPECT_TRUE(buffer0_released());
    EXPECT_EQ(tb::os::live_mappings(), 0u);
    EXPECT_EQ(d->m_Todo, todo) << "prepared, never started, left queued";
    EXPECT_EQ(d->m_Loaded, 0u);
}

TEST_F(FileOps, TimedOutReadReturnsTheWaitsValueAndReleasesBuffer0)
{
    boot();
    Process p;
    d->m_ReadTimeout = 40; // 10 ticks
    void *buf = p.alloc(4096);
    long r = 0;
    p.start([&] { r = kiv_private_read(d, buf, 4096, nullptr); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1));
    tb::os::advance_ticks(10);
    p.join();
    EXPECT_EQ(r, kTimedOut);
    EXPECT_EQ(d->m_WaitStatus, 1u);
    EXPECT_EQ(d->m_timeout, 1u);
    EXPECT_TRUE(buffer0_released());
}

TEST_F(FileOps, BufferZeroOutlivesTheEngineAfterATimedOutTransfer)
{
    boot();
    Process p;
    d->m_ReadTimeout = 40;
    d->m_WriteTimeout = 40;
    void *buf = p.alloc(4096);
    // The time-out handling aborts inside the section; the engine gets its
    // pause outside it before buffer 0 goes.
    for (bool write : {false, true}) {
        SCOPED_TRACE(write);
        long r = 0;
        p.start([&] {
            r = write ? kiv_private_write(d, buf, 4096, nullptr)
                      : kiv_private_read(d, buf, 4096, nullptr);
        });
        ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1));
        tb::clear_events();
        tb::os::advance_ticks(10);
        p.join();
        EXPECT_EQ(r, kTimedOut);
        EXPECT_EQ(d->m_Abort, 1u);
        const auto ev = tb::events();
        EXPECT_NE(std::find(ev.begin(), ev.end(), "abort_sleep"), ev.end());
        EXPECT_TRUE(buffer0_released());
    }
}

TEST_F(FileOps, InterruptedTransfersAreAbortedAndReportedAsInterrupted)
{
    boot();
    Process p;
    void *buf = p.alloc(4096);
    // A signal, and a user wake-up that came before the data.
    for (bool signal : {true, false}) {
        SCOPED_TRACE(signal);
        d->m_Abort = 0;
        long r = 0;
        p.start([&] { r = kiv_private_write(d, buf, 4096, nullptr); });
        ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1));
        if (signal) {
            tb::os::send_signal(p.pid());
        } else {
            kiv_start_critical_src(d, 40);
            d->m_UserWakeup = 1;
            kiv_wakeup_dma(d);
            kiv_end_critical_src(d, 40);
        }
        p.join();
        tb::os::clear_signal(p.pid());
        EXPECT_EQ(r, -4);
        EXPECT_EQ(d->m_Abort, 1u);
        EXPECT_TRUE(buffer0_released());
    }
}

// ---- end to end through the engine and the interrupt ----------------------------------------

namespace {

class EndToEnd : public FileOps, public ::testing::WithParamInterface<int> {
protected:
    std::shared_ptr<sim::BoardDma> dma;

    void boot_engine(int id = kCam)
    {
        tb::harness::StartOptions o;
        tb::board::Profile prof;
        prof.install.push_back([this](Board &b) {
            tb::board::RemoteRegs::install(b);
            dma = sim::install_reporting(b, 1);
        });
        o.profiles.push_back(prof);
        ASSERT_EQ(start({id}, o), 0);
        d = dev(0);
        d->m_FirstFlush = 0;
    }

    // Runs the engine and delivers its interrupts until the call returns.
    // The engine moves only while the process sleeps in its wait, so the
    // test never races the thread it drives.
    long transfer(Process &p, const std::function<long()> &call)
    {
        std::atomic<bool> finished{false};
        long r = 0;
        p.start([&] {
            r = call();
            finished = true;
        });
        sim::Engine &eng = *dma->engine(0);
        for (int round = 0; round < 1000; ++round) {
            std::string why;
            if (!tb::sched::settle(10000, &why)) {
                ADD_FAILURE() << "the transfer neither slept nor returned: " << why;
                break;
            }
            if (finished)
                break;
            eng.run_until_interrupt();
            if (!eng.pending()) {
                ADD_FAILURE() << "the process sleeps in its DMA wait and the engine is idle";
                tb::os::send_signal(p.pid());
                break;
            }
            EXPECT_EQ(board(0).interrupt(), 1);
        }
        p.join();
        return r;
    }
};

} // namespace

TEST_P(EndToEnd, ReadFillsTheCallersBufferInEveryMode)
{
    boot_engine();
    Process p;
    const int mode = GetParam();
    ASSERT_EQ(as(p, [&] { return (long)kiv_set_kernel_buffers(d, mode); }), 2);
    const size_t n = 2 * 4096 + 100;
    auto *buf = static_cast<uint8_t *>(p.alloc(n + 64));
    EXPECT_EQ(transfer(p, [&] { return kiv_private_read(d, buf, n + 3, nullptr); }), (long)n);
    const auto got = p.read(buf, n + 64);
    EXPECT_EQ(sim::pattern_mismatch(got.data(), n, 0, 0, 0), -1);
    for (size_t i = n; i < n + 64; ++i)
        ASSERT_EQ(got[i], 0) << "byte " << i << " past the count";
    EXPECT_EQ(d->m_Done, 1u);
    EXPECT_TRUE(buffer0_released());
}

TEST_P(EndToEnd, WriteSendsExactlyTheCallersBytes)
{
    boot_engine();
    Process p;
    const int mode = GetParam();
    ASSERT_EQ(as(p, [&] { return (long)kiv_set_kernel_buffers(d, mode); }), 2);
    const size_t count = 4097; // goes out as 4100
    auto *buf = static_cast<uint8_t *>(p.alloc(8192));
    std::vector<uint8_t> data(8192);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (uint8_t)(i * 13 + 1);
    p.write(buf, data.data(), data.size());
    EXPECT_EQ(transfer(p, [&] { return kiv_private_write(d, buf, count, nullptr); }), 4100);
    const auto out = dma->engine(0)->output_bytes();
    ASSERT_EQ(out.size(), 4100u);
    EXPECT_EQ(std::memcmp(out.data(), data.data(), count), 0);
    if (mode != 0) { // driver memory: the rest of the word is zeros
        for (size_t i = count; i < 4100; ++i)
            EXPECT_EQ(out[i], 0) << i;
    }
    EXPECT_TRUE(buffer0_released());
}

INSTANTIATE_TEST_SUITE_P(BufferModes, EndToEnd, ::testing::Values(0, 1, 2));

// A one-buffer transfer whose mapping fails while its list is built (the
// setup fails, or the range table cannot be allocated) leaves none of the
// caller's pages pinned as buffer 0: no program knows to unmap them.
TEST_F(FileOps, OneBufferTransferWhoseListCannotBeBuiltPinsNothing)
{
    for (int mode : {0, (int)0xFFFFFFFF}) {
        SCOPED_TRACE(mode ? "driver pages" : "user memory");
        boot();
        Process p;
        ASSERT_EQ(kiv_set_kernel_buffers(d, mode), 2);
        void *buf = p.alloc(4096);
        tb::os::fail_nth_mem_map(1);
        EXPECT_LT(as(p, [&] { return kiv_private_read(d, buf, 4096, nullptr); }), 0);
        EXPECT_EQ(tb::os::live_mappings(), 0u) << "a failed setup left pages pinned";
        tb::os::fail_alloc_tag("AllocatedSgList");
        EXPECT_LT(as(p, [&] { return kiv_private_read(d, buf, 4096, nullptr); }), 0);
        EXPECT_TRUE(buffer0_released());
        EXPECT_EQ(tb::os::live_mappings(), 0u) << "the read's pages stay pinned";
        EXPECT_LT(as(p, [&] { return kiv_private_write(d, buf, 4096, nullptr); }), 0);
        EXPECT_EQ(tb::os::live_mappings(), 0u) << "the write's pages stay pinned";
        tb::os::clear_alloc_faults();
        EXPECT_EQ(d->dma_pid, 0);
        // Buffer 0 maps as usual afterwards.
        EXPECT_EQ(as(p, [&] { return (long)kiv_map_buffer(d, 0, buf, 4096, 0, nullptr); }), 0);
        stop();
    }
}

// A one-buffer transfer holds buffer 0 against ring starts from the section
// that lets it begin to its release. Every way it ends gives the hold back,
// so the ring starts afterwards; a transfer refused because another one
// holds buffer 0 leaves that hold alone.
TEST_P(EndToEnd, EveryEndOfAOneBufferTransferGivesBufferZeroBack)
{
    boot_engine();
    Process p, stranger;
    const int mode = GetParam();
    ASSERT_EQ(as(p, [&] { return (long)kiv_set_kernel_buffers(d, mode); }), 2);
    void *buf = p.alloc(4096);
    void *foreign = stranger.alloc(4096);
    auto ring_starts = [&] {
        // An empty ring: the start queues nothing, but is not refused.
        const long r = as(p, [&] { return (long)kiv_start_buffers(d, 1); });
        as(p, [&] { return (long)kiv_clear_dma(d); });
        return r == 0;
    };
    auto sleeping = [&] { return tb::os::wait_for_sleepers(d->os.wait, 1); };
    struct End {
        const char *name;
        std::function<long()> run;
        long answer;
    };
    const End ends[] = {
        {"read done", [&] { return transfer(p, [&] { return kiv_private_read(d, buf, 4096, nullptr); }); }, 4096},
        {"write done", [&] { return transfer(p, [&] { return kiv_private_write(d, buf, 4096, nullptr); }); }, 4096},
        {"read without DMA", [&] { return as(p, [&] { return kiv_private_read_nodma(d, buf, 4096, nullptr); }); }, 4096},
        {"write of memory the caller cannot reach",
         [&] { return as(p, [&] { return kiv_private_write(d, foreign, 4096, nullptr); }); }, -14},
        {"read timed out",
         [&] {
             d->m_ReadTimeout = 40;
             long r = 0;
             p.start([&] { r = kiv_private_read(d, buf, 4096, nullptr); });
             EXPECT_TRUE(sleeping());
             tb::os::advance_ticks(10);
             p.join();
             d->m_ReadTimeout = 0;
             return r;
         },
         kTimedOut},
        {"write ended by a signal",
         [&] {
             long r = 0;
             p.start([&] { r = kiv_private_write(d, buf, 4096, nullptr); });
             EXPECT_TRUE(sleeping());
             tb::os::send_signal(p.pid());
             p.join();
             return r;
         },
         -4},
    };
    for (const End &e : ends) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.run(), e.answer);
        EXPECT_TRUE(buffer0_released());
        EXPECT_TRUE(ring_starts()) << "the transfer's hold on buffer 0 outlived it";
    }
    // Refused because another holds the ring's buffers: that hold stays.
    d->m_RingHolds = 1;
    EXPECT_EQ(as(p, [&] { return kiv_private_read(d, buf, 4096, nullptr); }), -16);
    EXPECT_EQ(d->m_RingHolds, 1u);
    EXPECT_EQ(as(p, [&] { return (long)kiv_start_buffers(d, 1); }), -16);
    d->m_RingHolds = 0;
}
