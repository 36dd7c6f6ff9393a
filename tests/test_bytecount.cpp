// Byte count of a running transfer: the buffer search, the general count
// from the engine's address and remaining count (with and without the
// counter freeze), and the search method of the QZ boards. The lists are
// built by hand so every address is known.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

#include "harness/harness.h"
#include "dma/kiv_dma.h"
#include "base/kiv_internal.h"
#include "os/tb.h"
#include "os/tb_os.h"

using tb::board::Context;
using tb::harness::CoreTest;
namespace sg = kiv::dma::sg;

namespace {

constexpr int kCamId = 0x10;
constexpr int kQzId = 0x47; // DMA block 0x200 higher
constexpr uint32_t kCurAddr = 0x00, kCurCnt = 0x08, kSgCur = 0x10, kNxtCnt = 0x1C;
constexpr uint32_t kFreeze = 0x89;

// A register that reads a given sequence, then keeps its last value.
struct Sequence {
    Sequence() = default;
    explicit Sequence(std::vector<kiv_u32> v) : values(std::move(v)) {}
    kiv_u32 next() { return values.empty() ? 0 : values[std::min(reads++, values.size() - 1)]; }
    std::vector<kiv_u32> values;
    size_t reads = 0;
};

// One buffer's list: SG pages of entries, as the range table sees them.
struct HandList {
    std::vector<std::vector<KivPCISg>> pages;
    std::vector<KivMemRange> ranges;
    kiv_u32 bytes = 0;
};

class ByteCountTest : public CoreTest {
protected:
    Kiv_Dev *d = nullptr;
    int bi = 0;
    uint32_t block = 0;
    std::deque<HandList> lists;
    std::vector<int> given;

    void boot(int id = kCamId)
    {
        ASSERT_EQ(start({id}), 0);
        d = dev(0);
        bi = board(0).index();
        block = id == kQzId ? 0x200 : 0;
    }

    void TearDown() override
    {
        if (started())
            for (int s : given)
                std::memset(&d->m_Rbufs[s], 0, sizeof(rbuf));
        CoreTest::TearDown();
    }

    // Buffer slot gets pages of entries; SG page i lies at sgbase + i * 0x1000.
    void give(int slot, std::vector<std::vector<KivPCISg>> pages, kiv_u32 sgbase)
    {
        HandList &l = lists.emplace_back();
        l.pages = std::move(pages);
        kiv_u32 entries = 0;
        for (size_t i = 0; i < l.pages.size(); ++i) {
            auto &pg = l.pages[i];
            l.ranges.push_back(KivMemRange{pg.data(), sgbase + (kiv_u32)i * 0x1000,
                                           (kiv_u32)(pg.size() * 8)});
            entries += (kiv_u32)pg.size();
            for (const KivPCISg &e : pg)
                l.bytes += e.count & 0xFFFF;
        }
        rbuf &r = d->m_Rbufs[slot];
        r.AllocatedSgList = l.ranges.data();
        r.AllocatedEntries = (kiv_u32)l.ranges.size();
        r.m_nChunks = r.InitialChunks = (kiv_u32)l.ranges.size();
        r.m_SglistSize = r.m_SgUsed = entries * 8;
        r.SgEntries = entries;
        r.m_XferSize = l.bytes;
        given.push_back(slot);
    }

    void regs(kiv_u32 a, kiv_u32 c, kiv_u32 s, kiv_u32 dstat)
    {
        board(0).poke(0, block + kCurAddr, a);
        board(0).poke(0, block + kCurCnt, c);
        board(0).poke(0, block + kSgCur, s);
        board(0).poke(0, block + kNxtCnt, dstat);
    }

    // Three buffers: 0 has two SG pages (at 0x1000 and 0x2000), 1 and 2 one.
    void three_buffers()
    {
        d->m_Numbufs = 3;
        give(0,
             {{{0x10000000, 0x1000}, {0x10002000, 0x800}, {0x1000FF00, 0x100}},
              {{0x20000000, 0x10000 | 0x1000}}},
             0x1000);
        give(1, {{{0x30000000, 0x1000}}}, 0x5000);
        give(2, {{{0x40000000, 0x1000}}}, 0x7000);
    }
};

} // namespace

TEST_F(ByteCountTest, BufferSearch)
{
    boot();
    three_buffers();
    struct Case {
        int start;
        kiv_u32 sgaddr, status;
        int only_active;
        int result;
    } cases[] = {
        {0, 0x2004, 0, 0, 0},          // inside buffer 0's second SG page
        {1, 0x2004, 0, 0, 0},          // from buffer 1 around to 0
        {0, 0x5008, 0, 0, 1},          // the end of a page still belongs to it
        {0, 0x9000, 0, 0, -1},
        {1, 0x9000, 0x10000, 0, 1},    // steering status: the first eligible buffer
        {1, 0x9000, 0x40000, 1, 2},    // ... but only active ones when asked
        {5, 0x7004, 0, 0, 2},          // a start past the ring wraps into it
    };
    d->m_Rbufs[2].m_Active = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " " << std::hex << c.sgaddr);
        EXPECT_EQ(kiv_find_buffer(d, c.start, c.sgaddr, c.status, c.only_active), c.result);
    }
    // A buffer without a list ends the search, even when a later one matches.
    const kiv_u32 saved = d->m_Rbufs[1].m_SglistSize;
    d->m_Rbufs[1].m_SglistSize = 0;
    EXPECT_EQ(kiv_find_buffer(d, 1, 0x7004, 0, 0), -1);
    EXPECT_EQ(kiv_find_buffer(d, 0, 0x7004, 0, 0), -1);
    d->m_Rbufs[1].m_SglistSize = saved;
    // No ring at all.
    d->m_Numbufs = 0;
    EXPECT_EQ(kiv_find_buffer(d, 0, 0x1000, 0x70000, 0), -1);
    kiv_u32 count = 99;
    EXPECT_EQ(TransferCountCommon(d, 0, &count, 0, 0), -1);
    EXPECT_EQ(count, 0u);
    d->m_Numbufs = 3;
}

TEST_F(ByteCountTest, CountFromAddressAndRemainingCount)
{
    boot();
    three_buffers();
    struct Case {
        kiv_u32 a, c, s, dstat;
        kiv_u32 count;
        int result;
    } cases[] = {
        {0x10000100, 0x200, 0x1000, 0, 0x100, 0},
        {0x10002010, 0x7F0, 0x1008, 0, 0x1010, 0},
        {0x10002800, 0, 0x1008, 0, 0x1800, 0},          // at an entry's end
        {0x10000000, 0, 0x1010, 0, 0x1900, 0},          // end wrapped at 64 KB: 0x1000FF00+0x100
        {0x20000010, 0xFF0, 0x2000, 0, 0x1910, 0},      // second SG page
        {0x50000000, 0x40, 0x1000, 0, 0x2900, -1},      // nowhere: the whole walk
        {0x10000100, 0x200, 0x1000, 0x40000, 0x2900, 0}, // buffer complete: its size
        {0x30000010, 0x200, 0x5000, 0, 0, 1},           // engine in another buffer
        {0x10000100, 0x200, 0x9000, 0, 0, -1},          // pointer in no buffer
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.a << " " << c.c);
        regs(c.a, c.c, c.s, c.dstat);
        kiv_u32 count = 12345;
        EXPECT_EQ(TransferCountCommon(d, 0, &count, 0, 0), c.result);
        EXPECT_EQ(count, c.count);
    }
    regs(0x10002010, 0x7F0, 0x1008, 0);
    d->m_Curbuf = 0;
    EXPECT_EQ(TransferCount(d), 0x1010u);
    EXPECT_EQ(kiv_transfer_count_locked(d), 0x1010u);
    EXPECT_TRUE(tb::os::assert_no_locks_held());
}

TEST_F(ByteCountTest, SamplingWithoutFreeze)
{
    boot();
    three_buffers();
    struct Case {
        kiv_u32 c;
        size_t addr_reads, cnt_reads;
    } cases[] = {{0x200, 2, 2}, {0, 3, 3}}; // a count of 0 gets one more look
    for (const Case &c : cases) {
        SCOPED_TRACE(c.c);
        regs(0x10000100, c.c, 0x1000, 0);
        tb::board::clear_accesses();
        (void)TransferCount(d);
        EXPECT_EQ(tb::board::reads_of(bi, 0, kCurAddr).size(), c.addr_reads);
        EXPECT_EQ(tb::board::reads_of(bi, 0, kCurCnt).size(), c.cnt_reads);
        EXPECT_EQ(tb::board::reads_of(bi, 0, kSgCur).size(), 1u);
        EXPECT_TRUE(tb::board::writes_to(bi, 0, kFreeze).empty());
    }

    // Samples that disagree get a third pair, which is the one used.
    auto addrs = std::make_shared<Sequence>(std::vector<kiv_u32>{0x10000100, 0x10000180, 0x10000200});
    auto cnts = std::make_shared<Sequence>(std::vector<kiv_u32>{0x300, 0x280, 0x200});
    board(0).on(0, kCurAddr, 4, [addrs](Context &, uint32_t, int) { return addrs->next(); });
    board(0).on(0, kCurCnt, 4, [cnts](Context &, uint32_t, int) { return cnts->next(); });
    kiv_u32 count = 0;
    EXPECT_EQ(TransferCountCommon(d, 0, &count, 0, 0), 0);
    EXPECT_EQ(count, 0x200u);
    EXPECT_EQ(addrs->reads, 3u);
}

TEST_F(ByteCountTest, SamplingWithFreeze)
{
    boot();
    three_buffers();
    // A count that stays 0: the freeze is lifted for ten polls and set again.
    regs(0x10002800, 0, 0x1008, 0);
    tb::board::clear_accesses();
    int idx = 7;
    EXPECT_EQ(TransferBufCount(d, &idx), 0x1800u);
    EXPECT_EQ(idx, 0);
    EXPECT_EQ(tb::board::writes_to(bi, 0, kFreeze), (std::vector<uint32_t>{1, 0, 1, 0}));
    EXPECT_EQ(tb::board::reads_of(bi, 0, kCurCnt).size(), 1u + 10u + 1u);

    // A live count: frozen once, released once.
    regs(0x10002010, 0x7F0, 0x1008, 0);
    tb::board::clear_accesses();
    EXPECT_EQ(TransferBufCount(d, &idx), 0x1010u);
    EXPECT_EQ(tb::board::writes_to(bi, 0, kFreeze), (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(tb::board::reads_of(bi, 0, kCurCnt).size(), 1u);

    // Nothing found: index -1, count 0, freeze released all the same.
    regs(0x10002010, 0x7F0, 0x9000, 0);
    tb::board::clear_accesses();
    EXPECT_EQ(TransferBufCount(d, &idx), 0u);
    EXPECT_EQ(idx, -1);
    EXPECT_EQ(tb::board::writes_to(bi, 0, kFreeze).back(), 0u);
}

TEST_F(ByteCountTest, QzMethodSearchesEveryBuffer)
{
    boot(kQzId);
    d->m_Numbufs = 2;
    give(0, {{{0x10000000, 0x1000}, {0x10002000, 0x1000}}}, 0x1000);
    give(1, {{{0x30000000, 0x1000}, {0x30002000, 0x1000}}}, 0x5000);
    struct Case {
        std::vector<kiv_u32> addrs; // reads in order
        std::vector<kiv_u32> cnts;
        kiv_u32 curbuf;
        kiv_u32 count;
        int result;
    } cases[] = {
        {{0x10002010}, {0x7F0}, 0, 0x1010, 0},
        {{0x10001000}, {0}, 0, 0x1000, 0},                         // aligned, count 0: at end
        {{0x10001000, 0x10001000, 0x10002040}, {0, 0x100}, 0, 0x1040, 0}, // reloaded: address again
        {{0x10001000, 0x10003000}, {0x10, 0x800}, 0, 0x1000, 0},   // jumped past a page: at end
        {{0x10002000, 0x10002010}, {0x10, 0x800}, 0, 0x1000, 0},   // no jump: in place
        {{0x30000010}, {0x200}, 1, 0x10, 1},
        {{0x30000010}, {0x200}, 0, 0x10, 1},                       // found after wrapping
        {{0x50000000}, {0x200}, 0, 0, -1},
    };
    auto addrs = std::make_shared<Sequence>();
    auto cnts = std::make_shared<Sequence>();
    board(0).on(0, block + kCurAddr, 4, [addrs](Context &, uint32_t, int) { return addrs->next(); });
    board(0).on(0, block + kCurCnt, 4, [cnts](Context &, uint32_t, int) { return cnts->next(); });
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.addrs.front());
        *addrs = Sequence(c.addrs);
        *cnts = Sequence(c.cnts);
        d->m_Curbuf = c.curbuf;
        kiv_u32 count = 12345;
        // The QZ ids take this road whatever the flags ask.
        EXPECT_EQ(TransferCountCommon(d, (int)c.curbuf, &count, 1, 1), c.result);
        EXPECT_EQ(count, c.count);
    }
    EXPECT_TRUE(tb::board::writes_to(bi, 0, kFreeze).empty());
    d->m_Numbufs = 0;
    kiv_u32 count = 5;
    EXPECT_EQ(TransferCountCommon_QZ(d, &count), -1);
    EXPECT_EQ(count, 0u);
    d->m_Numbufs = 1;
}

TEST_F(ByteCountTest, EntrySearch)
{
    boot();
    three_buffers();
    int at_end = 0;
    EXPECT_EQ(kiv_scan_sg_for_addr(d, 0, 0x10002004, 0, &at_end), 0x1004);
    EXPECT_EQ(at_end, 0);
    EXPECT_EQ(kiv_scan_sg_for_addr(d, 0, 0x10002800, 1, &at_end), 0x1800);
    EXPECT_EQ(at_end, 1);
    at_end = 0;
    EXPECT_EQ(kiv_scan_sg_for_addr(d, 0, 0x10002800, 0, &at_end), -1) << "not inside any entry";
    EXPECT_EQ(kiv_scan_sg_for_addr(d, 1, 0x10002004, 0, &at_end), -1);
    EXPECT_EQ(kiv_scan_sg_for_addr(d, 9, 0x10002004, 0, &at_end), -1) << "no such buffer";
    d->m_Rbufs[2].m_SgUsed = 0;
    EXPECT_EQ(kiv_scan_sg_for_addr(d, 2, 0x40000000, 0, &at_end), -1);
}
