// Ring buffer, mapping and scatter-gather codes driven through the ioctl
// entry point, as the owner of the channel's DMA and as another process.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/board_irq.h"
#include "board/sg_engine.h"
#include "harness/harness.h"
#include "os/tb.h"
#include "os/tb_os.h"
#include "ring_user.h"
#include "base/kiv_internal.h"
#include "dma/kiv_sg_list.h"

using ringtest::Channel;
using ringtest::le32;
using ringtest::word;
using tb::harness::CoreTest;
using tb::harness::Process;
using tb::harness::Reply;
namespace sim = tb::board::sg;

namespace {

// Board id passed to start() and to sim::block_base(); the engine of its one channel is engine 0.
constexpr int kBoard = 0xA5; // one channel
constexpr uint32_t kPage = 4096;
// Offset into the engine's register block; engine_writes() collects writes to it, and the tests
// read an empty collection as the engine left untouched.
constexpr uint32_t kNxtCnt = 0x1C;

// Each test calls boot() before using d or b. The owner's Channel sets up the ring and so becomes
// d->dma_pid, which the tests check against owner.pid(). `other` is the refused process.
class RingCodes : public CoreTest {
protected:
    Kiv_Dev *d = nullptr;
    tb::board::Board *b = nullptr;
    Process owner, other;

    // Starts one board with the DMA profile; d and b then point at device 0 and board 0.
    void boot()
    {
        tb::harness::StartOptions o;
        o.profiles.push_back(tb::board::dma_board_profile());
        ASSERT_EQ(start({kBoard}, o), 0);
        d = dev(0);
        b = &board(0);
    }

    sim::Engine &engine() { return *sim::of(*b)->engine(0); }
    // Writes to the register since the last tb::board::clear_accesses(). Tests clear first, then
    // check the result is empty or inspect its first or last write.
    std::vector<uint32_t> engine_writes()
    {
        return tb::board::writes_to(b->index(), 0, sim::block_base(kBoard, 0) + kNxtCnt);
    }

    // n buffers of `bytes` in the owner's memory, mapped as the owner.
    uint8_t *user_ring(Channel &c, uint32_t n, uint32_t bytes, uint32_t writeflag = 0)
    {
        // Selects buffer mode 0, user memory, before the ring is sized. Other tests show this code
        // answers the mode it replaced.
        EXPECT_GE(c.get(KS_DRV_BUFFER, 0), 0u);
        EXPECT_EQ(c.set(KS_NUMBUFS, n), 0);
        // size_t{n} widens before the multiply, so a large n * bytes is not computed in 32 bits.
        uint8_t *mem = c.alloc(size_t{n} * bytes);
        // Buffer i starts i * bytes into mem, back to back; with bytes = 4096, buffer 1 starts at
        // mem + 4096. writeflag is passed through (copy mode uses 1).
        for (uint32_t i = 0; i < n; ++i)
            EXPECT_EQ(c.map(i, mem + size_t{i} * bytes, bytes, writeflag), 0) << i;
        return mem;
    }

    // Raw bytes of all m_MaxRbufs records, not only the m_Numbufs in the ring. A comparison
    // therefore catches a change to any record.
    std::vector<uint8_t> table() const
    {
        const auto *p = reinterpret_cast<const uint8_t *>(d->m_Rbufs);
        return std::vector<uint8_t>(p, p + size_t(d->m_MaxRbufs) * sizeof(rbuf));
    }

    // KG_SGLIST takes its size in bytes (entries * sizeof(KivPCISg)), unlike KS_SGLIST_PHYS, which
    // counts entries. The list is copied into the caller's memory and read back through the
    // process.
    std::vector<KivPCISg> read_list(Channel &c, uint32_t index, uint32_t entries)
    {
        uint8_t *to = c.alloc(entries * sizeof(KivPCISg));
        const Reply r =
            c.buf(KG_SGLIST, reinterpret_cast<uintptr_t>(to), index, entries * sizeof(KivPCISg));
        EXPECT_EQ(r.result, 0);
        std::vector<KivPCISg> v(entries);
        c.process().read(to, v.data(), entries * sizeof(KivPCISg));
        return v;
    }
};

} // namespace

// Every buffer code refuses the first number past the table (and the last
// u32) with -22 and bytes returned 0, before it changes or allocates
// anything or touches the engine.
TEST_F(RingCodes, BufferNumbersAtTheTableSizeAreRefusedAndChangeNothing)
{
    boot();
    // Both caller layouts are tried on the same device.
    for (bool is32 : {false, true}) {
        Channel c(owner, d, is32);
        uint8_t *mem = user_ring(c, 2, kPage);
        uint8_t *list = c.alloc(8 * sizeof(KivPCISg));
        const uintptr_t m = reinterpret_cast<uintptr_t>(mem), l = reinterpret_cast<uintptr_t>(list);
        // KS_BUF chooses its operation from addr and size: a user address maps, addr 0 with a size
        // resizes, and an address with size 0 sets one bus address.
        struct Case {
            const char *name;
            uint32_t code;
            uint64_t addr;
            uint32_t size;
        } const cases[] = {
            {"map", KS_BUF, m, kPage},          {"resize", KS_BUF, 0, 100},
            {"bus address", KS_BUF, 0x1000, 0}, {"mmap", KS_BUF_MMAP, m, kPage},
            {"log list", KS_SGLIST, l, 1},      {"phys list", KS_SGLIST_PHYS, l, 1},
            {"free", KS_FREEBUF, 0, 0},
        };
        // m_MaxRbufs is the first number past the table; 0xFFFFFFFF is the largest the u32 can
        // carry.
        for (uint32_t index : {(uint32_t)d->m_MaxRbufs, 0xFFFFFFFFu}) {
            for (const Case &k : cases) {
                SCOPED_TRACE(testing::Message() << k.name << " index " << index << " is32 " << is32);
                // Snapshots taken before the call: the record table, the allocation count and the
                // register trace. All must be unchanged after the refusal.
                const std::vector<uint8_t> before = table();
                const unsigned long attempts = tb::os::allocation_attempts();
                tb::board::clear_accesses();
                // KS_FREEBUF takes a bare 4-byte buffer number instead of the buffer request the
                // other codes use.
                const Reply r = k.code == KS_FREEBUF ? c.call(k.code, le32(index), 4)
                                                     : c.buf(k.code, k.addr, index, k.size);
                EXPECT_EQ(r.result, -22);
                EXPECT_EQ(r.bytes_returned, 0u);
                EXPECT_EQ(table(), before);
                EXPECT_EQ(tb::os::allocation_attempts(), attempts);
                EXPECT_TRUE(engine_writes().empty());
            }
        }
        // Gives up the channel's DMA, so the second pass sets the ring up from user_ring() again.
        EXPECT_EQ(c.set(KS_CLEAR_DMAID), 0);
    }
}

// The reports of a buffer number that names no buffer: echo, 0, or
// nothing, and the SGINFO buffer stays.
TEST_F(RingCodes, ReportsOfBuffersThatAreNotThere)
{
    boot();
    Channel c(owner, d);
    user_ring(c, 2, kPage);
    // With 2 buffers, number 2 equals m_Numbufs: the reply is the input 2, not a size.
    EXPECT_EQ(c.get(KG_XFERSIZE, 2), 2u) << "at m_Numbufs: echo";
    EXPECT_EQ(c.get(KG_XFERSIZE, 1), kPage);
    EXPECT_EQ(c.get(KG_LINES_XFERRED, 2), 0u);

    kiv_buf q{1, 4, 0};
    // A 4-byte input, shorter than a kiv_buf, still answers 0.
    EXPECT_EQ(c.call(KG_SGINFO, ringtest::le32(0), 4).result, 0);
    std::vector<uint8_t> in(sizeof q);
    std::memcpy(in.data(), &q, sizeof q);
    // A full request naming buffer 1 makes it m_CurInfo, which KG_SGTODO reads later.
    EXPECT_EQ(c.call(KG_SGINFO, in, sizeof q).result, 0);
    EXPECT_EQ(d->m_CurInfo, 1u);
    q.value = (uint64_t)d->m_MaxRbufs;
    std::memcpy(in.data(), &q, sizeof q);
    // A number past the table answers a value of 0 with result 0, rather than -22 as the KS_ codes
    // give.
    Reply r = c.call(KG_SGINFO, in, sizeof q);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.as<uint64_t>(), 0u);
    EXPECT_EQ(d->m_CurInfo, 1u) << "an invalid number leaves it";

    tb::os::clear_log();
    // For KG_SGLIST, a number past the table gives result 0 and no bytes instead of an error.
    r = c.buf(KG_SGLIST, reinterpret_cast<uintptr_t>(c.alloc(64)), (uint32_t)d->m_MaxRbufs, 64);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.bytes_returned, 0u);
    EXPECT_EQ(c.set(KS_CLEAR_DMAID), 0);
    // After KS_CLEAR_DMAID, buffer 0 has no list left to copy.
    r = c.buf(KG_SGLIST, reinterpret_cast<uintptr_t>(c.alloc(64)), 0, 64);
    EXPECT_EQ(r.bytes_returned, 0u) << "no list";
    // The log is cleared so the count below covers exactly the one call after it.
    tb::os::clear_log();
    c.buf(KG_SGLIST, reinterpret_cast<uintptr_t>(c.alloc(64)), 0, 64);
    EXPECT_EQ(tb::harness::log_count("zero sglist in get"), 1u);
}

TEST_F(RingCodes, NumbufsIsBoundedByTheTableAndResetsTheRing)
{
    boot();
    Channel c(owner, d);
    // KG_MAX_BUFFERS is the table size, so max + 1 is the first refused ring size.
    const uint32_t max = c.get(KG_MAX_BUFFERS);
    ASSERT_EQ(max, (uint32_t)d->m_MaxRbufs);
    ASSERT_EQ(c.set(KS_NUMBUFS, 3), 0);
    // Nonzero counters are planted so the test can tell a refused size (all kept) from an accepted
    // one (all zeroed).
    d->m_Todo = d->m_Done = d->m_Loaded = 5;
    d->m_Freerun = 1;
    d->m_timeout = 2;
    d->m_WaitIrp = 1;

    for (uint32_t n : {max + 1, 0xFFFFFFFFu}) {
        SCOPED_TRACE(n);
        const Reply r = c.call(KS_NUMBUFS, le32(n), 4);
        EXPECT_EQ(r.result, -22);
        EXPECT_EQ(r.bytes_returned, 0u);
        EXPECT_EQ(d->m_Numbufs, 3u);
        EXPECT_EQ(d->m_Done, 5u);
        EXPECT_EQ(d->m_Freerun, 1u);
    }
    // The free run may hold a buffer: it is ended first.
    EXPECT_EQ(c.set(KS_NUMBUFS, max), -22);
    // While m_Freerun is set, even the valid size max is refused.
    EXPECT_EQ(d->m_Freerun, 1u);
    // KS_STOPBUF 1, the finishing stop, ends the free run and lets the resize through.
    ASSERT_EQ(c.set(KS_STOPBUF, 1), 0);
    const Reply r = c.call(KS_NUMBUFS, le32(max), 4);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.as<uint32_t>(), max) << "echo";
    EXPECT_EQ(c.get(KG_NUMBUFS), max);
    EXPECT_EQ(d->m_ReportedNumbufs, max);
    // The accepted resize zeroes all six counters and flags.
    EXPECT_EQ(d->m_Todo + d->m_Done + d->m_Loaded + d->m_Freerun + d->m_timeout + d->m_WaitIrp, 0u);
    EXPECT_EQ(c.get(KG_TODO), 0u);
    EXPECT_EQ(c.set(KS_NUMBUFS, 0), 0);
    EXPECT_EQ(c.get(KG_NUMBUFS), 0u) << "0 empties the ring";
}

// While the engine holds a buffer the ring is not reset under it (its
// completion would count into the new ring); once it is done, it is.
// Either restart would count the engine's buffer into the fresh ring.
TEST_F(RingCodes, RingRestartsWaitForTheEngineToLetGo)
{
    boot();
    Channel c(owner, d);
    user_ring(c, 2, kPage);
    for (auto code : {KS_NUMBUFS, KS_SETBUF}) {
        SCOPED_TRACE(code);
        // KS_NUMBUFS gets the current size 2 and KS_SETBUF the count 0, so only the busy engine
        // can be the reason for a refusal.
        const uint32_t arg = code == KS_NUMBUFS ? 2 : 0;
        ASSERT_EQ(c.set(KS_STARTBUF, 1), 0);
        const Reply r = c.call(code, le32(arg), 4);
        EXPECT_EQ(r.result, -22);
        EXPECT_EQ(r.bytes_returned, 0u);
        EXPECT_EQ(d->m_Todo, 1u) << "the ring is as it was";
        // At most 4 rounds. Each round runs the engine to its next interrupt and services the line
        // up to 8 times; b->interrupt() answers 1 when the core handled it.
        for (int round = 0; round < 4 && d->m_Done != 1u; ++round) {
            engine().run_until_interrupt();
            for (int i = 0; i < 8 && b->line(); ++i)
                ASSERT_EQ(b->interrupt(), 1);
        }
        ASSERT_EQ(d->m_Done, 1u);
        EXPECT_EQ(d->m_Loaded, 1u) << "the completion counted the buffer that was loaded";
        // With the engine idle, the same restart is accepted and empties the counters.
        EXPECT_EQ(c.set(code, arg), 0);
        EXPECT_EQ(d->m_Done + d->m_Loaded + d->m_Todo, 0u);
    }
    EXPECT_EQ(c.set(KS_CLEAR_DMAID), 0);
}

// KS_BUF picks its operation by address and size; each is the owner's.
TEST_F(RingCodes, BufByAddressAndSizeForTheOwnerAndAnotherProcess)
{
    boot();
    Channel mine(owner, d), theirs(other, d);
    uint8_t *mem = user_ring(mine, 2, 2 * kPage);
    uint8_t *their_mem = theirs.alloc(2 * kPage);
    ASSERT_EQ(d->dma_pid, owner.pid());
    const std::vector<KivPCISg> mapped = read_list(mine, 1, 2);
    // The low 16 bits of count hold the entry's byte length; a 2-page mapping starts with a 1-page
    // entry.
    ASSERT_EQ(mapped[0].count & 0xFFFF, kPage);

    // Another process: nothing it asks for happens.
    EXPECT_EQ(theirs.map(1, their_mem, 2 * kPage), -22) << "map";
    // Mapping, resizing and bus-address requests from the non-owner all answer -22.
    EXPECT_EQ(theirs.buf(KS_BUF_MMAP, reinterpret_cast<uintptr_t>(their_mem), 1, kPage).result, -22);
    EXPECT_EQ(theirs.buf(KS_BUF, 0, 1, 100).result, -22) << "resize";
    EXPECT_EQ(theirs.buf(KS_BUF, 0x12345000, 1, 0).result, -22) << "bus address";
    // Reads stay open to any process: the non-owner still sees the 2-page size.
    EXPECT_EQ(theirs.get(KG_XFERSIZE, 1), 2 * kPage);
    EXPECT_EQ(read_list(mine, 1, 2)[0].busaddr, mapped[0].busaddr);
    EXPECT_EQ(d->dma_pid, owner.pid());

    // The owner: resize, one bus address, map again.
    EXPECT_EQ(mine.buf(KS_BUF, 0, 1, 100).result, 0);
    // A resize to 100 bytes shrinks the first entry to 100.
    EXPECT_EQ(read_list(mine, 1, 1)[0].count & 0xFFFF, 100u);
    // 3 pages is more than the 2-page mapping holds, so the resize answers -12 with no bytes.
    const Reply past_end = mine.buf(KS_BUF, 0, 1, 3 * kPage);
    EXPECT_EQ(past_end.result, -12) << "a failed resize is not a success";
    EXPECT_EQ(past_end.bytes_returned, 0u);
    // Every list entry is pointed at the given bus address.
    EXPECT_EQ(mine.buf(KS_BUF, 0x12345000, 1, 0).result, 0);
    for (const KivPCISg &e : read_list(mine, 1, 2))
        EXPECT_EQ(e.busaddr, 0x12345000u);
    EXPECT_EQ(mine.map(1, mem + kPage, kPage), 0);
    EXPECT_EQ(mine.get(KG_XFERSIZE, 1), kPage);
    EXPECT_EQ(mine.set(KS_CLEAR_DMAID), 0);
    EXPECT_EQ(d->dma_pid, 0);
}

// The list codes take at most what the buffer's list holds, whatever count
// they are given, and leave everything as it was when they fail.
TEST_F(RingCodes, ListCodesBoundTheCountAndFailCleanly)
{
    boot();
    Channel c(owner, d);
    user_ring(c, 1, 2 * kPage);
    const std::vector<KivPCISg> mapped = read_list(c, 0, 2);
    // How many entries buffer 0's list storage holds; the list codes copy no more than this.
    const uint32_t capacity = d->m_Rbufs[0].m_SglistSize / sizeof(KivPCISg);
    ASSERT_GE(capacity, 2u);

    std::vector<KivPCISg> fresh(capacity);
    // Entry i gets bus address 0x20000000 + i * 4096 and alternates the two mapped counts. Entry
    // 3, for example, is 0x20003000 with mapped[1].count.
    for (uint32_t i = 0; i < capacity; ++i)
        fresh[i] = KivPCISg{0x20000000u + i * kPage, mapped[i % 2].count};
    // The list ends where the caller's memory does: a count read as bytes
    // instead of entries would copy past it.
    const size_t list_bytes = capacity * sizeof(KivPCISg);
    // Rounds up to whole pages: a 100-byte list gets room = 4096 and src at offset 3996.
    const size_t room = (list_bytes + kPage - 1) / kPage * kPage;
    uint8_t *src = c.alloc(room) + room - list_bytes;
    c.process().write(src, fresh.data(), list_bytes);
    const uintptr_t s = reinterpret_cast<uintptr_t>(src);

    // A count whose list would not fit 32 bits: bounded, nothing huge asked for.
    for (uint32_t count : {0x20000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(count);
        // An oversized count is bounded to capacity and succeeds. Entry 0 reads back as the first
        // entry of `fresh`.
        EXPECT_EQ(c.buf(KS_SGLIST_PHYS, s, 0, count).result, 0);
        EXPECT_EQ(read_list(c, 0, 1)[0].busaddr, 0x20000000u);
        // The "log_list" tag marks the temporary list the copy allocates; none may be left
        // outstanding.
        for (const auto &a : tb::os::outstanding_allocations())
            EXPECT_NE(a.tag, "log_list");
    }
    // A count of 0 answers 0.
    EXPECT_EQ(c.buf(KS_SGLIST_PHYS, reinterpret_cast<uintptr_t>(mapped.data()), 0, 0).result, 0);

    const std::vector<KivPCISg> now = read_list(c, 0, 2);
    // Outstanding bytes are recorded so each failure below can be shown to have returned its
    // temporary list.
    const size_t bytes = tb::os::outstanding_bytes();
    for (uint32_t code : {(uint32_t)KS_SGLIST, (uint32_t)KS_SGLIST_PHYS}) {
        SCOPED_TRACE(code);
        // Only the allocation tagged "log_list" fails, which gives -12.
        tb::os::fail_alloc_tag("log_list");
        Reply r = c.buf(code, s, 0, 2);
        tb::os::clear_alloc_faults();
        EXPECT_EQ(r.result, -12);
        EXPECT_EQ(r.bytes_returned, 0u);
        // Runs into the page after the caller's memory.
        uint8_t *tail = c.alloc(kPage) + kPage - sizeof(KivPCISg);
        // Only one entry fits before the page ends, so copying 2 entries faults: -14 and no bytes.
        r = c.buf(code, reinterpret_cast<uintptr_t>(tail), 0, 2);
        EXPECT_EQ(r.result, -14);
        EXPECT_EQ(r.bytes_returned, 0u);
        const std::vector<KivPCISg> after = read_list(c, 0, 2);
        EXPECT_EQ(std::memcmp(after.data(), now.data(), 2 * sizeof(KivPCISg)), 0);
        EXPECT_EQ(tb::os::outstanding_bytes(), bytes) << "the temporary list went back";
    }

    // Logical segments: two pieces of the data, one entry each.
    const KivLogSeg segs[] = {{100, 200}, {kPage + 8, 16}};
    // Each segment is an offset and a length into the buffer's data. The offset is resolved
    // through the current list: kPage + 8 falls 8 bytes into the second entry.
    uint8_t *seg_src = c.alloc(sizeof segs);
    c.process().write(seg_src, segs, sizeof segs);
    c.buf(KS_SGLIST_PHYS, s, 0, 2); // back to a plain list to cut from
    ASSERT_EQ(c.buf(KS_SGLIST, reinterpret_cast<uintptr_t>(seg_src), 0, 0xFFFFFFFF).result, 0);
    const std::vector<KivPCISg> log = read_list(c, 0, 2);
    EXPECT_EQ(log[0].busaddr, 0x20000000u + 100);
    EXPECT_EQ(log[0].count & 0xFFFF, 200u);
    EXPECT_EQ(log[1].busaddr, 0x20000000u + kPage + 8);
    EXPECT_EQ(log[1].count & 0xFFFF, 16u);
    EXPECT_EQ(c.set(KS_CLEAR_DMAID), 0);
}

// Freeing a buffer stops the engine first (inside the section) and pauses
// outside it; another process may do neither.
TEST_F(RingCodes, FreebufAbortsForTheOwnerAndIsRefusedToOthers)
{
    boot();
    Channel mine(owner, d), theirs(other, d);
    user_ring(mine, 2, kPage);
    // Starting 2 buffers gives FREEBUF a running engine to stop.
    ASSERT_EQ(mine.set(KS_STARTBUF, 2), 0);
    ASSERT_TRUE(d->m_DmaActive);

    tb::board::clear_accesses();
    // A non-owner's free of the running buffer is refused before any engine write.
    const Reply r = theirs.call(KS_FREEBUF, le32(0), 4);
    EXPECT_EQ(r.result, -22);
    EXPECT_EQ(r.bytes_returned, 0u);
    EXPECT_TRUE(engine_writes().empty()) << "engine untouched";
    EXPECT_NE(d->m_Rbufs[0].m_SglistSize, 0u) << "buffer kept";
    EXPECT_TRUE(d->m_DmaActive);

    // A delay of 7 makes the pause after the abort at least 7000 microseconds, as checked below.
    ASSERT_EQ(mine.set(KS_ABORT_DELAY, 7), 0);
    EXPECT_EQ(tb::os::abort_delay(), 7u);
    const uint64_t t0 = tb::os::clock_us();
    tb::board::clear_accesses();
    EXPECT_EQ(mine.set(KS_FREEBUF, 0), 0);
    const std::vector<uint32_t> w = engine_writes();
    ASSERT_FALSE(w.empty());
    // The abort is the first write to the register during the free.
    EXPECT_TRUE(w.front() & sim::kAbort) << "aborted";
    EXPECT_GE(tb::os::clock_us() - t0, 7000u) << "the abort pause";
    EXPECT_EQ(d->m_Rbufs[0].m_SglistSize, 0u);
    EXPECT_EQ(d->m_Rbufs[0].os.map.npages, 0);
    EXPECT_FALSE(d->m_DmaActive);
    // Once the engine is stopped, freeing the other buffer answers 0.
    EXPECT_EQ(mine.set(KS_FREEBUF, 1), 0);
    EXPECT_EQ(theirs.set(KS_CLEAR_DMAID), -22) << "still the owner's";
    EXPECT_EQ(mine.set(KS_CLEAR_DMAID), 0);
}

TEST_F(RingCodes, SginfoAnswersNoDriverAddressesAndSgtodoFollowsIt)
{
    boot();
    Channel c(owner, d);
    user_ring(c, 2, 3 * kPage);
    // Item 1 gives m_SgUsed, 4 gives m_nChunks and 6 gives the first chunk's bus address; items 2,
    // 3 and 5 answer 0.
    auto info = [&](uint32_t buf, uint32_t item) {
        kiv_buf q{buf, item, 0};
        std::vector<uint8_t> in(sizeof q);
        std::memcpy(in.data(), &q, sizeof q);
        const Reply r = c.call(KG_SGINFO, in, sizeof q);
        EXPECT_EQ(r.result, 0);
        return r.as<uint64_t>();
    };
    // Before any KG_SGINFO: buffer 0's pages.
    Reply r = c.call(KG_SGTODO, {}, 64);
    // Chunk entries come back 8 bytes each, taken from m_CurInfo's buffer. m_CurInfo is 0 before
    // any KG_SGINFO.
    EXPECT_EQ(r.bytes_returned, 8 * d->m_Rbufs[0].m_nChunks);
    EXPECT_EQ(std::memcmp(r.out.data(), d->m_Rbufs[0].SgChunksList, r.bytes_returned), 0);

    EXPECT_EQ(info(1, 1), d->m_Rbufs[1].m_SgUsed);
    EXPECT_EQ(info(1, 4), d->m_Rbufs[1].m_nChunks);
    EXPECT_EQ(info(1, 6), d->m_Rbufs[1].SgChunksList[0].busaddr);
    EXPECT_EQ(info(1, 2), 0u) << "driver address";
    EXPECT_EQ(info(1, 5), 0u) << "driver address";
    EXPECT_EQ(info(1, 3), 0u);
    EXPECT_EQ(d->m_CurInfo, 1u);
    // KG_SGTODO now follows buffer 1 and cuts its reply to the 4-byte output.
    r = c.call(KG_SGTODO, {}, 4);
    EXPECT_EQ(r.bytes_returned, 4u) << "cut to the output size";
    EXPECT_EQ(std::memcmp(r.out.data(), d->m_Rbufs[1].SgChunksList, 4), 0);
    EXPECT_EQ(c.set(KS_CLEAR_DMAID), 0);
    EXPECT_EQ(c.call(KG_SGTODO, {}, 64).bytes_returned, 0u) << "no list";
}

TEST_F(RingCodes, TmstampReportsTheSlotOfACount)
{
    boot();
    Channel c(owner, d);
    ASSERT_EQ(c.set(KS_NUMBUFS, 4), 0);
    d->m_Rbufs[3].m_end_timeval = kiv_timespec_t{1234, 5678};
    d->m_Done = 6;
    // Count 7 on a ring of 4 picks slot 7 % 4 = 3. The reply is m_Done (6), then slot 3's seconds
    // and nanoseconds.
    Reply r = c.call(KG_TMSTAMP, le32(7), 12);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.bytes_returned, 12u);
    EXPECT_EQ(word(r.out, 0), 6u);
    EXPECT_EQ(word(r.out, 1), 1234u);
    EXPECT_EQ(word(r.out, 2), 5678u);
    ASSERT_EQ(c.set(KS_NUMBUFS, 0), 0);
    r = c.call(KG_TMSTAMP, le32(7), 12);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.bytes_returned, 0u) << "empty ring";
}

// Buffer modes, the write lead, the merge parameters, the current buffer.
TEST_F(RingCodes, ModesLeadMergeAndCurrentBuffer)
{
    boot();
    Channel mine(owner, d), theirs(other, d);
    // 0xFFFFFFFF only reads the mode (2 at start). A real mode such as 3 is stored and the
    // previous mode is answered.
    EXPECT_EQ(mine.get(KS_DRV_BUFFER, 0xFFFFFFFF), 2u);
    EXPECT_EQ(mine.get(KS_DRV_BUFFER, 3), 2u);
    ASSERT_EQ(mine.set(KS_NUMBUFS, 2), 0);
    // Address 0 asks for a driver buffer for slot 0 of 1 page.
    ASSERT_EQ(mine.buf(KS_BUF_MMAP, 0, 0, kPage).result, 0);
    // Leaving driver buffers releases them: not another process's call.
    const Reply r = theirs.call(KS_DRV_BUFFER, le32(0), 4);
    // The non-owner's switch to mode 0 is refused, and the buffer keeps its list.
    EXPECT_EQ(r.result, -22);
    EXPECT_EQ(r.bytes_returned, 0u);
    EXPECT_EQ(mine.get(KS_DRV_BUFFER, 0xFFFFFFFF), 3u);
    EXPECT_NE(d->m_Rbufs[0].m_SglistSize, 0u);
    // The owner's switch answers the previous mode 3 and unmaps the driver buffer's pages.
    EXPECT_EQ(mine.get(KS_DRV_BUFFER, 0), 3u);
    EXPECT_EQ(d->m_Rbufs[0].os.map.npages, 0) << "released";
    EXPECT_EQ(mine.set(KS_CLEAR_DMAID), 0);

    // 0xFFFFFFFF reads back the lead 0x1234 stored by the first call.
    EXPECT_EQ(mine.get(KS_DRV_BUFFER_LEAD, 0x1234), 0x1234u);
    EXPECT_EQ(mine.get(KS_DRV_BUFFER_LEAD, 0xFFFFFFFF), 0x1234u);

    const kiv_merge_args m{0x100, -0x200, 0x40, 9};
    std::vector<uint8_t> in(sizeof m);
    std::memcpy(in.data(), &m, sizeof m);
    EXPECT_EQ(mine.call(KS_MERGEPARMS, in, sizeof m).result, 0);
    // The merge parameters are stored byte for byte as given.
    EXPECT_EQ(std::memcmp(&d->m_MergeParms, &m, sizeof m), 0);

    ASSERT_EQ(mine.set(KS_NUMBUFS, 4), 0);
    // SETBUF 6 on a ring of 4 sets m_Done to 6 and m_Nxtbuf to 6 % 4 = 2.
    EXPECT_EQ(mine.set(KS_SETBUF, 6), 0);
    EXPECT_EQ(d->m_Done, 6u);
    EXPECT_EQ(d->m_Nxtbuf, 2u);
    EXPECT_EQ(mine.get(KG_TODO), 6u);
    Reply done = mine.call(KG_BUFDONE, {}, 4);
    EXPECT_EQ(word(done.out, 0), 6u);
    EXPECT_EQ(done.bytes_returned, 4u);
}

// The table is not replaced under a running ring, nor by another process;
// when it may be, a failed allocation comes back.
TEST_F(RingCodes, MaxBuffersAgainstARunningRing)
{
    boot();
    Channel mine(owner, d), theirs(other, d);
    const uint32_t max = mine.get(KG_MAX_BUFFERS);
    user_ring(mine, 2, kPage);
    ASSERT_EQ(mine.set(KS_STARTBUF, 1), 0);
    // The table pointer is kept to show each refused resize leaves the table where it was.
    rbuf *const table_before = d->m_Rbufs;
    // While the ring runs, growth (max + 4), the ring's own size (2) and shrinking (1) are all
    // refused.
    for (uint32_t n : {max + 4, 2u, 1u}) {
        SCOPED_TRACE(n);
        const Reply r = mine.call(KS_MAX_BUFFERS, le32(n), 4);
        EXPECT_EQ(r.result, -22);
        EXPECT_EQ(r.bytes_returned, 0u);
        EXPECT_EQ(d->m_Rbufs, table_before);
        EXPECT_EQ(mine.get(KG_MAX_BUFFERS), max);
    }
    // Done with it: the engine finishes buffer 0, the ring stops.
    engine().run_until_interrupt();
    // Two rounds of run and service finish buffer 0; the test then needs m_CurSg empty, with no
    // list page left to hand over.
    for (int i = 0; i < 8 && b->line(); ++i)
        ASSERT_EQ(b->interrupt(), 1);
    engine().run_until_interrupt();
    for (int i = 0; i < 8 && b->line(); ++i)
        ASSERT_EQ(b->interrupt(), 1);
    ASSERT_EQ(d->m_Done, 1u);
    ASSERT_EQ(d->m_CurSg, nullptr);
    EXPECT_EQ(theirs.set(KS_MAX_BUFFERS, max + 4), -22) << "another process's buffers";
    // Only the allocation of the new table fails: -12, and the old table stays in use.
    tb::os::fail_alloc_tag("m_Rbufs");
    EXPECT_EQ(mine.set(KS_MAX_BUFFERS, max + 4), -12);
    tb::os::clear_alloc_faults();
    EXPECT_EQ(mine.set(KS_MAX_BUFFERS, max + 4), 0);
    EXPECT_EQ(mine.get(KG_MAX_BUFFERS), max + 4);
    // Buffer 1's one-page mapping survives the move into the larger table.
    EXPECT_EQ(mine.get(KG_XFERSIZE, 1), kPage) << "kept records moved along";
    // Shrinking the table to 1 also cuts the ring to 1 buffer.
    EXPECT_EQ(mine.set(KS_MAX_BUFFERS, 1), 0);
    EXPECT_EQ(mine.get(KG_NUMBUFS), 1u);
    // 0x80000000 is refused even when the ring is idle.
    EXPECT_EQ(mine.set(KS_MAX_BUFFERS, 0x80000000u), -22);
    EXPECT_EQ(mine.set(KS_CLEAR_DMAID), 0);
}
