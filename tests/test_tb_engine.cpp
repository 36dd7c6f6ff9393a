// The simulated scatter-gather engine, driven register by register as the
// driver drives it, over buffers the OS stand-in maps on its bus.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "board/sg_engine.h"
#include "regs/kiv_io.h"
#include "kiv_lnx_kernel.h"
#include "harness/harness.h"
#include "os/tb.h"
#include "os/tb_os.h"

// Every test here plants failures of the testbed's checks and takes them
// itself: none ends the program.
const bool kPlantsFailures = tb::harness::every_test_plants_failures();

namespace {

namespace sg = tb::board::sg;
using tb::board::Board;

constexpr uint32_t kPage = KIV_PAGE_SIZE;
constexpr uint32_t kEntriesPerSgPage = kPage / sizeof(KivPCISg);
// What the driver compares after writing the command register.
constexpr uint32_t kCntCompare = 0x9B00FFFFu;

std::vector<std::string> failures_of(const std::function<void()> &fn)
{
    tb::take_failures();
    fn();
    return tb::take_failures();
}

bool mentions(const std::vector<std::string> &fails, const std::string &text)
{
    for (auto &f : fails)
        if (f.find(text) != std::string::npos)
            return true;
    return false;
}

// A board with engines, its first window mapped as the core maps it.
struct Rig {
    Board &board;
    std::shared_ptr<sg::BoardDma> dma;
    kiv_u8 *win[2] = {};

    explicit Rig(int board_id, int channels = 2) : board(tb::board::add(board_id))
    {
        dma = sg::install(board, channels);
        kiv_u32 irq = 0;
        unsigned long size[2] = {};
        kiv_phys_address_t phys[2] = {};
        int r = kiv_map_pci_board(board.pci(), &irq, &win[0], &win[1], &size[0], &size[1],
                                  &phys[0], &phys[1], board.index());
        EXPECT_EQ(r, 0);
    }
    ~Rig()
    {
        for (kiv_u8 *w : win)
            if (w)
                kiv_unmap_pci_memory(board.pci(), w);
    }
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;

    kiv_u8 *reg(int ch, uint32_t off) const
    {
        return win[0] + sg::block_base(board.id(), ch) + off;
    }
    void wr(int ch, uint32_t off, uint32_t v) const { iowrite32(v, reg(ch, off)); }
    uint32_t rd(int ch, uint32_t off) const { return ioread32(reg(ch, off)); }
    sg::Engine &eng(int ch) const { return *dma->engine(ch); }

    // Hands one SG page to the engine the way the loader does.
    void load(int ch, const KivPCISg &chunk, uint32_t bits) const
    {
        wr(ch, sg::kSgNxtAddr, chunk.busaddr);
        wr(ch, sg::kSgNxtCnt, (chunk.count & sg::kCountMask) | sg::kLoad | sg::kBurst | bits);
    }
};

// A buffer of driver pages with its SG pages, built by the OS stand-in.
struct Buffer {
    KivMemMapping m{};
    uint32_t size;

    explicit Buffer(uint32_t bytes, bool end_flag = true) : size(bytes)
    {
        m.user_mem = 0;
        EXPECT_EQ(kiv_mem_map_setup(&m, bytes), 0);
        if (end_flag)
            entry(entries() - 1).count |= KIV_SG_END;
    }
    ~Buffer()
    {
        if (m.is_dma_mapped)
            kiv_pci_unmap_sg(nullptr, &m);
        kiv_mem_map_release(&m);
        kiv_mem_map_clear_sg(&m);
    }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;

    uint32_t entries() const { return m.sg_entries_needed; }
    int sg_pages() const { return m.nchunks; }
    const KivPCISg &chunk(int i) const { return m.chunks[i]; }
    KivPCISg &entry(uint32_t i) const
    {
        auto *p = static_cast<KivPCISg *>(m.sg_list_ptrs[i / kEntriesPerSgPage]->vaddr);
        return p[i % kEntriesPerSgPage];
    }
    uint8_t *data(uint32_t offset) const
    {
        return static_cast<uint8_t *>(m.page_addresses[offset / kPage]) + offset % kPage;
    }
    // First byte (buffer offset) that differs from the channel's pattern.
    long mismatch(int ch, uint32_t seq) const
    {
        for (uint32_t off = 0; off < size; off += kPage) {
            uint32_t n = std::min(kPage, size - off);
            long bad = sg::pattern_mismatch(data(off), n, ch, seq, off);
            if (bad >= 0)
                return off + bad;
        }
        return -1;
    }
};

// ---- placement and plain register behaviour ----------------------------------------

TEST(SgEngineInstall, BlocksSitPerChannelAndHigherForTheListedBoards)
{
    struct Case {
        int id, ch;
        uint32_t base;
    };
    const Case cases[] = {{0x10, 0, 0x0}, {0x10, 2, 0x40},   {0x16, 2, 0x40},
                          {0x27, 2, 0x240}, {0xB6, 1, 0x220}, {0x4B, 0, 0x200}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(sg::block_base(c.id, c.ch), c.base);
    }

    // Each channel's registers answer at its own block and only there.
    Rig rig(0x27, 3);
    rig.wr(1, sg::kSgNxtAddr, 0x12345678u);
    EXPECT_EQ(rig.board.peek(0, 0x234), 0u) << "plain memory is not the register";
    EXPECT_EQ(ioread32(rig.win[0] + 0x220 + sg::kSgNxtAddr), 0x12345678u);
    EXPECT_EQ(rig.rd(0, sg::kSgNxtAddr), 0u);
    EXPECT_EQ(rig.rd(2, sg::kSgNxtAddr), 0u);
    EXPECT_EQ(rig.eng(1).snapshot().sg_nxt_addr, 0x12345678u);
    EXPECT_EQ(sg::of(rig.board), rig.dma);
}

TEST(SgEngineInstall, ABlockOverTheBoardRegistersIsRefused)
{
    Board &low = tb::board::add(0x10);
    std::shared_ptr<sg::BoardDma> dma;
    auto fails = failures_of([&] { dma = sg::install(low, 7); });
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_TRUE(mentions(fails, "channel 6")) << fails[0];
    EXPECT_NE(dma->engine(5), nullptr);
    EXPECT_EQ(dma->engine(6), nullptr);
    // The same channel of a board whose blocks sit higher is fine.
    Board &high = tb::board::add(0x27);
    EXPECT_TRUE(failures_of([&] { sg::install(high, 7); }).empty());
    EXPECT_TRUE(mentions(failures_of([&] { sg::install(high, 1); }), "installed twice"));
}

TEST(SgEngineRegisters, PowerOnStateAndReadOnlyCounters)
{
    Rig rig(0x10);
    EXPECT_EQ(rig.rd(1, sg::kSgNxtCnt), sg::kLoad) << "only 'next registers empty'";
    for (uint32_t off : {sg::kCurAddr, sg::kCurCnt, sg::kSgCurAddr, sg::kSgNxtAddr})
        EXPECT_EQ(rig.rd(1, off), 0u) << off;
    // Byte and half-word reads see the register, not the window memory.
    EXPECT_EQ(ioread8(rig.reg(1, sg::kSgNxtCnt) + 3), 0x20u);
    EXPECT_EQ(ioread16(rig.reg(1, sg::kSgNxtCnt) + 2), 0x2000u);

    for (uint32_t off : {sg::kCurAddr, sg::kCurCnt, sg::kSgCurAddr}) {
        auto fails = failures_of([&] { rig.wr(1, off, 5); });
        EXPECT_TRUE(mentions(fails, "read-only")) << off;
        EXPECT_EQ(rig.rd(1, off), 0u);
    }
    EXPECT_FALSE(rig.dma->pending());
}

// ---- moving data ----------------------------------------------------------------

TEST(SgEngineTransfer, TwoPageInputBufferMovesExactlyItsBytes)
{
    Rig rig(0x10);
    const int ch = 1;
    // 513 entries: a full SG page and one entry of 100 bytes in a second.
    Buffer buf(kEntriesPerSgPage * kPage + 100);
    ASSERT_EQ(buf.sg_pages(), 2);
    ASSERT_EQ(buf.entries(), kEntriesPerSgPage + 1);

    rig.load(ch, buf.chunk(0), sg::kReadyEn | sg::kMainDoneEn);
    // Taken at once: next registers free again, and the ready cause is live.
    uint32_t st = rig.rd(ch, sg::kSgNxtCnt);
    EXPECT_EQ(st & (sg::kLoad | sg::kReadyEn), sg::kLoad | sg::kReadyEn);
    EXPECT_EQ(st & kCntCompare, (buf.chunk(0).count | sg::kBurst | sg::kReadyEn |
                                 sg::kMainDoneEn) & kCntCompare)
        << "a taken command reads back as written";
    EXPECT_EQ(rig.rd(ch, sg::kSgCurAddr), buf.chunk(0).busaddr);
    EXPECT_TRUE(rig.dma->pending());

    rig.load(ch, buf.chunk(1), sg::kMainDoneEn);
    EXPECT_EQ(rig.rd(ch, sg::kSgNxtCnt) & sg::kLoad, 0u) << "page 1 waits in next";
    EXPECT_FALSE(rig.dma->pending());

    // Part of entry 0: the counters show where the engine stands.
    EXPECT_EQ(rig.eng(ch).step(1000), 1000u);
    EXPECT_EQ(rig.rd(ch, sg::kCurAddr), buf.entry(0).busaddr + 1000);
    EXPECT_EQ(rig.rd(ch, sg::kCurCnt), kPage - 1000);
    EXPECT_EQ(rig.rd(ch, sg::kSgCurAddr), buf.chunk(0).busaddr + 8);
    // The rest of entry 0; the engine rests at its end until more is asked.
    EXPECT_EQ(rig.eng(ch).step_entry(), kPage - 1000);
    EXPECT_EQ(rig.rd(ch, sg::kCurCnt), 0u);
    EXPECT_EQ(rig.rd(ch, sg::kCurAddr), buf.entry(0).busaddr + kPage);
    EXPECT_EQ(rig.rd(ch, sg::kSgCurAddr), buf.chunk(0).busaddr + 8);

    // Through the end of SG page 0: page 1 moves up, next is free again.
    size_t rest0 = (kEntriesPerSgPage - 1) * kPage;
    EXPECT_EQ(rig.eng(ch).step(rest0), rest0);
    st = rig.rd(ch, sg::kSgNxtCnt);
    EXPECT_EQ(st & (sg::kLoad | sg::kSgDone | sg::kStMainDone), sg::kLoad | sg::kSgDone);
    EXPECT_EQ(rig.rd(ch, sg::kSgCurAddr), buf.chunk(1).busaddr);
    EXPECT_EQ(rig.rd(ch, sg::kCurCnt), 0u);
    EXPECT_FALSE(rig.dma->pending()) << "ready interrupt was not asked for with page 1";

    EXPECT_EQ(rig.eng(ch).run_until_idle(), 100u);
    st = rig.rd(ch, sg::kSgNxtCnt);
    EXPECT_EQ(st & 0x40FF0000u, sg::kStMainDone | sg::kStDone | sg::kSgDone)
        << "ended on the end flag: not starved";
    EXPECT_EQ(rig.rd(ch, sg::kCurAddr), buf.entry(kEntriesPerSgPage).busaddr + 100);
    EXPECT_EQ(rig.rd(ch, sg::kSgCurAddr), buf.chunk(1).busaddr + 8);
    EXPECT_TRUE(rig.dma->pending()) << "main done with its enable";
    EXPECT_EQ(rig.dma->pending_channels(), 1u << ch);
    EXPECT_EQ(rig.dma->status_bits(), sg::kStatusDmaInt);

    EXPECT_EQ(buf.mismatch(ch, 0), -1);
    // Nothing past the buffer's bytes: the tail of the last page is as the
    // OS layer left it.
    const uint8_t *tail = buf.data(buf.size - 1) + 1;
    for (uint32_t i = 0; i < kPage - 100; ++i)
        ASSERT_EQ(tail[i], 0xA5) << i;
    auto s = rig.eng(ch).snapshot();
    EXPECT_EQ(s.bytes, buf.size);
    EXPECT_EQ(s.entries, buf.entries());
    EXPECT_EQ(s.pages, 2u);
    EXPECT_EQ(s.loads, 2u);
    EXPECT_EQ(s.buffers_ended, 1u);
    EXPECT_EQ(s.seq, 1u);
    EXPECT_EQ(s.offset, 0u);
    EXPECT_TRUE(rig.eng(ch).idle());
    EXPECT_TRUE(rig.eng(1 - ch).idle());
    EXPECT_EQ(rig.eng(1 - ch).snapshot().bytes, 0u);
}

TEST(SgEngineTransfer, PatternFollowsChannelBufferAndOffset)
{
    Rig rig(0x10);
    Buffer a0(3 * kPage + 7), a1(2 * kPage), b0(3 * kPage + 7);
    rig.load(0, a0.chunk(0), 0);
    rig.eng(0).run_until_idle();
    rig.load(0, a1.chunk(0), 0);
    rig.eng(0).run_until_idle();
    rig.load(1, b0.chunk(0), 0);
    rig.eng(1).run_until_idle();

    EXPECT_EQ(a0.mismatch(0, 0), -1);
    EXPECT_EQ(a1.mismatch(0, 1), -1) << "the second buffer of a channel is buffer 1";
    EXPECT_EQ(b0.mismatch(1, 0), -1);
    // Another channel, buffer or shift never matches.
    EXPECT_NE(b0.mismatch(0, 0), -1);
    EXPECT_NE(a1.mismatch(0, 0), -1);
    EXPECT_NE(sg::pattern_mismatch(a0.data(kPage), 64, 0, 0, 0), -1) << "a page off";
    EXPECT_EQ(sg::pattern_mismatch(a0.data(0), 64, 0, 0, 0), -1);
    // Reproducible, and a wrong byte is found where it is.
    a0.data(2 * kPage)[5] ^= 1;
    EXPECT_EQ(a0.mismatch(0, 0), 2 * kPage + 5);
    EXPECT_EQ(sg::pattern_byte(3, 9, 77), sg::pattern_byte(3, 9, 77));

    // A test can set where the stream stands.
    rig.eng(1).reset_stream(40);
    rig.load(1, a1.chunk(0), 0);
    rig.eng(1).run_until_idle();
    EXPECT_EQ(a1.mismatch(1, 40), -1);
}

TEST(SgEngineTransfer, OutputBuffersAreCapturedOnePerEndFlag)
{
    Rig rig(0x10);
    Buffer out0(kPage + 300), out1(200);
    Buffer unflagged(500, false);
    auto fill = [](const Buffer &b, uint8_t seed) {
        for (uint32_t i = 0; i < b.size; ++i)
            *b.data(i) = static_cast<uint8_t>(seed + i * 7);
    };
    fill(out0, 1);
    fill(out1, 2);
    fill(unflagged, 3);

    rig.load(0, out0.chunk(0), sg::kWrite);
    rig.load(0, out1.chunk(0), sg::kWrite);
    rig.eng(0).run_until_idle();
    rig.load(0, unflagged.chunk(0), sg::kWrite);
    rig.eng(0).run_until_idle();

    auto got = rig.eng(0).output();
    ASSERT_EQ(got.size(), 3u);
    auto bytes = [](const Buffer &b) {
        std::vector<uint8_t> v;
        for (uint32_t i = 0; i < b.size; ++i)
            v.push_back(*b.data(i));
        return v;
    };
    EXPECT_EQ(got[0], bytes(out0));
    EXPECT_EQ(got[1], bytes(out1));
    EXPECT_EQ(got[2], bytes(unflagged));
    // Without the end flag the page ran out mid-buffer.
    uint32_t st = rig.rd(0, sg::kSgNxtCnt);
    EXPECT_EQ(st & (sg::kStStarved | sg::kStDone), sg::kStStarved | sg::kStDone);
    EXPECT_EQ(rig.eng(0).snapshot().buffers_ended, 2u);
    EXPECT_EQ(rig.eng(0).snapshot().seq, 0u) << "output does not advance the input stream";
    EXPECT_EQ(rig.eng(0).output_bytes().size(), out0.size + out1.size + unflagged.size);
    rig.eng(0).clear_output();
    EXPECT_TRUE(rig.eng(0).output().empty());
}

// ---- abort -------------------------------------------------------------------------

TEST(SgEngineAbort, AbortDropsCurrentAndNextPagesUntilReleased)
{
    Rig rig(0x10);
    const int ch = 0;
    Buffer first(3 * kPage), second(2 * kPage), third(kPage);
    rig.load(ch, first.chunk(0), sg::kMainDoneEn);
    rig.load(ch, second.chunk(0), sg::kMainDoneEn);
    rig.eng(ch).step(kPage + 10);

    uint32_t cmd = rig.rd(ch, sg::kSgNxtCnt) & 0x0300FFFFu;
    rig.wr(ch, sg::kSgNxtCnt, cmd | sg::kAbort);
    uint32_t st = rig.rd(ch, sg::kSgNxtCnt);
    EXPECT_EQ(st & (sg::kAbort | sg::kLoad | sg::kStAborted | sg::kStDone),
              sg::kAbort | sg::kLoad | sg::kStAborted | sg::kStDone);
    EXPECT_EQ(rig.rd(ch, sg::kCurCnt), 0u);
    EXPECT_TRUE(rig.eng(ch).idle());
    EXPECT_EQ(rig.eng(ch).run_until_idle(), 0u);

    // While the abort bit stays, a load is dropped.
    rig.load(ch, third.chunk(0), sg::kAbort);
    EXPECT_TRUE(rig.eng(ch).idle());
    EXPECT_EQ(rig.eng(ch).snapshot().loads, 2u);

    // A command without the bit releases the engine; a new buffer starts
    // afresh (the abandoned one keeps its number).
    rig.load(ch, third.chunk(0), sg::kMainDoneEn);
    EXPECT_EQ(rig.rd(ch, sg::kSgNxtCnt) & sg::kAbort, 0u);
    EXPECT_EQ(rig.eng(ch).run_until_idle(), third.size);
    EXPECT_EQ(third.mismatch(ch, 1), -1);
    // Nothing of the dropped pages moved after the abort.
    EXPECT_EQ(*first.data(kPage + 10), 0xA5);
    EXPECT_EQ(*second.data(0), 0xA5);
    EXPECT_EQ(rig.eng(ch).snapshot().aborts, 1u);
}

// ---- status bits and interrupt causes ----------------------------------------------------

TEST(SgEngineStatus, StatusBitsClearOnlyWhenWrittenZero)
{
    Rig rig(0x10);
    Buffer buf(kPage);
    rig.load(0, buf.chunk(0), sg::kMainDoneEn);
    rig.eng(0).run_until_idle();
    rig.eng(0).raise_cause();
    const uint32_t all = sg::kStMainDone | sg::kStDone | sg::kSgDone | sg::kCause;
    ASSERT_EQ(rig.rd(0, sg::kSgNxtCnt) & sg::kClearOnZero, all);

    struct Case {
        const char *name;
        uint32_t keep; // status bits written as 1
    };
    const Case cases[] = {
        {"written back as read", all},
        {"main done cleared", all & ~sg::kStMainDone},
        {"bit 27 cleared", sg::kSgDone | sg::kStDone},
        {"all cleared", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t before = rig.rd(0, sg::kSgNxtCnt) & sg::kClearOnZero;
        rig.wr(0, sg::kSgNxtCnt, sg::kBurst | c.keep);
        EXPECT_EQ(rig.rd(0, sg::kSgNxtCnt) & sg::kClearOnZero, before & c.keep);
    }
    // Written 1 on a clear bit sets nothing.
    rig.wr(0, sg::kSgNxtCnt, sg::kClearOnZero);
    EXPECT_EQ(rig.rd(0, sg::kSgNxtCnt) & sg::kClearOnZero, 0u);

    // An event that arrives between the driver's read and its write-back
    // survives the write; the next read-then-write clears it.
    Buffer more(kPage);
    rig.load(0, more.chunk(0), 0);
    uint32_t cur = rig.rd(0, sg::kSgNxtCnt);
    ASSERT_EQ(cur & sg::kStMainDone, 0u);
    rig.eng(0).run_until_idle();
    rig.wr(0, sg::kSgNxtCnt, cur & 0x0300FFFFu);
    cur = rig.rd(0, sg::kSgNxtCnt);
    EXPECT_NE(cur & sg::kStMainDone, 0u);
    rig.wr(0, sg::kSgNxtCnt, cur & 0x0300FFFFu);
    EXPECT_EQ(rig.rd(0, sg::kSgNxtCnt) & sg::kClearOnZero, 0u);
    // A narrow write of the count bytes leaves the other bytes alone.
    rig.eng(0).raise_cause();
    (void)rig.rd(0, sg::kSgNxtCnt);
    iowrite16(0x40, rig.reg(0, sg::kSgNxtCnt));
    EXPECT_EQ(rig.rd(0, sg::kSgNxtCnt), sg::kLoad | sg::kCause | sg::kBurst | 0x40u);
}

TEST(SgEngineStatus, CausesFollowStatusAndEnablesOntoTheLine)
{
    Rig rig(0x10);
    std::atomic<int> changes{0};
    rig.dma->set_listener([&](bool on) {
        rig.board.set_line(on);
        changes.fetch_add(1);
    });
    EXPECT_FALSE(rig.board.line());
    Buffer buf(2 * kPage);

    // Ready: the next registers are free with the ready enable.
    rig.load(1, buf.chunk(0), sg::kReadyEn);
    EXPECT_TRUE(rig.board.line());
    EXPECT_EQ(rig.dma->pending_channels(), 2u);
    // The completion's acknowledge clears the enable: the line drops.
    uint32_t cur = rig.rd(1, sg::kSgNxtCnt);
    rig.wr(1, sg::kSgNxtCnt, cur & 0x1300FFFFu);
    EXPECT_FALSE(rig.board.line());

    // Main done without its enable: status only.
    rig.eng(1).run_until_idle();
    EXPECT_NE(rig.rd(1, sg::kSgNxtCnt) & sg::kStMainDone, 0u);
    EXPECT_FALSE(rig.board.line());
    // Enabled later while the status stands: the cause is live (level).
    cur = rig.rd(1, sg::kSgNxtCnt);
    rig.wr(1, sg::kSgNxtCnt, (cur & ~(sg::kAbort | sg::kCause | sg::kLoad)) | sg::kMainDoneEn);
    EXPECT_TRUE(rig.board.line());
    // Two channels: the line stays while either has a cause.
    rig.eng(0).raise_cause();
    EXPECT_EQ(rig.dma->pending_channels(), 3u);
    rig.wr(1, sg::kSgNxtCnt, cur & 0x0300FFFFu);
    EXPECT_TRUE(rig.board.line());
    (void)rig.rd(0, sg::kSgNxtCnt); // as the acknowledge does, read first
    rig.wr(0, sg::kSgNxtCnt, 0);
    EXPECT_FALSE(rig.board.line());
    EXPECT_EQ(rig.dma->status_bits(), 0u);
    EXPECT_EQ(changes.load(), 1 + 4) << "once when set, then at every change";

    // run_until_interrupt stops where a cause rises.
    Buffer two(2 * kPage), one(kPage);
    rig.load(0, two.chunk(0), sg::kMainDoneEn);
    rig.load(0, one.chunk(0), sg::kMainDoneEn);
    EXPECT_EQ(rig.eng(0).run_until_interrupt(), two.size);
    EXPECT_TRUE(rig.board.line());
    EXPECT_FALSE(rig.eng(0).idle());

    EXPECT_TRUE(rig.dma->fpga_done());
    rig.dma->set_fpga_done(false);
    EXPECT_FALSE(rig.dma->fpga_done());
    rig.eng(0).reset(); // the buffers go next: nothing may hold their pages
}

// ---- refusal hook -------------------------------------------------------------------------

TEST(SgEngineRefusal, RefusedWritesAreNotTakenAndNeverReadBackAsTaken)
{
    Rig rig(0x10);
    Buffer buf(kPage);
    struct Case {
        sg::Reg reg;
        uint32_t off, value, mask;
    };
    const Case cases[] = {
        {sg::Reg::sg_nxt_addr, sg::kSgNxtAddr, buf.chunk(0).busaddr, 0xFFFFFFFFu},
        {sg::Reg::sg_nxt_cnt, sg::kSgNxtCnt, 8 | sg::kBurst | sg::kMainDoneEn, kCntCompare},
        // The registers already hold the values: the refusals still show.
        {sg::Reg::sg_nxt_addr, sg::kSgNxtAddr, buf.chunk(0).busaddr, 0xFFFFFFFFu},
        {sg::Reg::sg_nxt_cnt, sg::kSgNxtCnt, 8 | sg::kBurst | sg::kMainDoneEn, kCntCompare},
    };
    unsigned refused[2] = {};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.off);
        rig.eng(0).refuse(c.reg, 3);
        for (int i = 0; i < 3; ++i) {
            rig.wr(0, c.off, c.value);
            EXPECT_NE(rig.rd(0, c.off) & c.mask, c.value & c.mask) << i;
        }
        rig.wr(0, c.off, c.value);
        EXPECT_EQ(rig.rd(0, c.off) & c.mask, c.value & c.mask);
        refused[c.reg == sg::Reg::sg_nxt_cnt] += 3;
    }
    EXPECT_EQ(rig.eng(0).refused(sg::Reg::sg_nxt_addr), refused[0]);
    EXPECT_EQ(rig.eng(0).refused(sg::Reg::sg_nxt_cnt), refused[1]);

    // A refused load latches no page; the retry does.
    rig.eng(0).refuse(sg::Reg::sg_nxt_cnt, 1);
    rig.load(0, buf.chunk(0), 0);
    EXPECT_EQ(rig.eng(0).snapshot().loads, 0u);
    rig.wr(0, sg::kSgNxtCnt, buf.chunk(0).count | sg::kLoad);
    EXPECT_EQ(rig.eng(0).snapshot().loads, 1u);
    EXPECT_EQ(rig.eng(0).run_until_idle(), kPage);
}

// ---- counter freeze ----------------------------------------------------------------------

TEST(SgEngineFreeze, FrozenCountersHoldAndReleaseMovesOn)
{
    Rig rig(0x10);
    Buffer a(2 * kPage), b(kPage);
    rig.load(0, a.chunk(0), 0);
    rig.eng(0).step(300);
    rig.dma->freeze(-1, true);
    EXPECT_TRUE(rig.eng(0).frozen());
    EXPECT_TRUE(rig.eng(1).frozen());
    EXPECT_EQ(rig.eng(0).step(100), 0u);
    EXPECT_EQ(rig.rd(0, sg::kCurCnt), kPage - 300);

    // A page run out while frozen: the next page is not taken.
    rig.dma->freeze(0, false);
    rig.eng(0).step(2 * kPage - 300);
    rig.dma->freeze(0, true);
    rig.load(0, b.chunk(0), 0);
    EXPECT_EQ(rig.rd(0, sg::kSgNxtCnt) & sg::kLoad, 0u);
    EXPECT_EQ(rig.rd(0, sg::kSgCurAddr), a.chunk(0).busaddr + 16);

    rig.eng(0).set_step_on_release(64);
    rig.dma->freeze(0, false);
    EXPECT_NE(rig.rd(0, sg::kSgNxtCnt) & sg::kLoad, 0u);
    EXPECT_EQ(rig.rd(0, sg::kCurCnt), kPage - 64);
    EXPECT_EQ(rig.rd(0, sg::kCurAddr), b.entry(0).busaddr + 64);
    EXPECT_EQ(rig.eng(0).freezes(), 2u);
    EXPECT_FALSE(rig.eng(0).frozen());
    EXPECT_TRUE(rig.eng(1).frozen());
    rig.dma->freeze(-1, false);
    rig.eng(0).reset(); // the buffers go next: nothing may hold their pages
}

// ---- what the engine refuses loudly ----------------------------------------------------------

TEST(SgEngineFaults, BadPagesAndAddressesFailLoudly)
{
    struct Case {
        const char *name;
        std::function<void(Rig &, Buffer &)> act;
        const char *message;
    };
    const Case cases[] = {
        {"SG page not on the bus",
         [](Rig &r, Buffer &) {
             r.load(0, KivPCISg{0x30000000u, 8}, 0);
             r.eng(0).run_until_idle();
         },
         "scatter-gather entry at bus address 0x30000000"},
        {"entry pointing nowhere",
         [](Rig &r, Buffer &b) {
             b.entry(1).busaddr = b.entry(0).busaddr + kPage; // the bus gap
             r.load(0, b.chunk(0), 0);
             r.eng(0).run_until_idle();
         },
         "input data"},
        {"load over a waiting page",
         [](Rig &r, Buffer &b) {
             r.load(0, b.chunk(0), 0);
             r.load(0, b.chunk(0), 0);
             r.load(0, b.chunk(0), 0);
         },
         "still hold page"},
        {"count not whole entries",
         [](Rig &r, Buffer &b) { r.load(0, KivPCISg{b.chunk(0).busaddr, 12}, 0); },
         "not a whole number of entries"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(0x10);
        Buffer buf(2 * kPage);
        auto fails = failures_of([&] { c.act(rig, buf); });
        ASSERT_EQ(fails.size(), 1u);
        EXPECT_TRUE(mentions(fails, c.message)) << fails[0];

        // Once a program has named the engine's registers, the same is the
        // program's doing: counted, the engine stopped or the load dropped.
        // A reset makes the engine the driver's again.
        rig.eng(0).reset();
        Buffer again(2 * kPage);
        rig.eng(0).set_program_driven();
        const unsigned loads = rig.eng(0).snapshot().loads;
        fails = failures_of([&] { c.act(rig, again); });
        EXPECT_TRUE(fails.empty()) << fails[0];
        EXPECT_EQ(rig.eng(0).program_faults(), 1u);
        EXPECT_LE(rig.eng(0).snapshot().loads - loads, 2u); // none over the waiting page
        rig.eng(0).reset();
        Buffer strict(2 * kPage);
        EXPECT_EQ(failures_of([&] { c.act(rig, strict); }).size(), 1u);
        rig.eng(0).reset(); // the buffers go next: nothing may hold their pages
    }
    // Nor are the pages such an engine holds kept from the driver.
    Rig rig(0x10);
    Buffer buf(2 * kPage);
    rig.load(0, buf.chunk(0), 0);
    const uint32_t page = buf.chunk(0).busaddr & ~(kPage - 1);
    EXPECT_TRUE(rig.eng(0).holds(page));
    rig.eng(0).set_program_driven();
    EXPECT_FALSE(rig.eng(0).holds(page));
    rig.eng(0).reset();
}

// A program may point a buffer's entries at memory of its own by bus
// address: the engine moves through it once the program has named it, and
// past what one entry reaches, or unnamed, the address is still a fault.
TEST(SgEngineFaults, MemoryAProgramNamedIsReachedAndNothingBeyondIt)
{
    constexpr uint32_t kNamed = 0x18010000u;
    for (bool output : {false, true}) {
        SCOPED_TRACE(output ? "output" : "input");
        Rig rig(0x10);
        Buffer buf(2 * kPage);
        tb::os::name_program_bus_address(kNamed);
        buf.entry(0).busaddr = kNamed;
        buf.entry(1).busaddr = kNamed; // both pieces at the one address
        auto fails = failures_of([&] {
            rig.load(0, buf.chunk(0), output ? sg::kWrite : 0);
            rig.eng(0).run_until_idle();
        });
        EXPECT_TRUE(fails.empty()) << fails[0];
        EXPECT_EQ(rig.eng(0).snapshot().bytes, 2u * kPage);

        for (uint32_t bus : {kNamed + 0x10000u - kPage / 2, kNamed - kPage}) {
            buf.entry(0).busaddr = bus;
            fails = failures_of([&] {
                rig.load(0, buf.chunk(0), output ? sg::kWrite : 0);
                rig.eng(0).run_until_idle();
            });
            ASSERT_EQ(fails.size(), 1u) << std::hex << bus;
            EXPECT_TRUE(mentions(fails, output ? "output data" : "input data")) << fails[0];
        }
    }
    // Named at the top of the bus: the engine's address wraps to 0 and goes on.
    Rig rig(0x10);
    Buffer buf(2 * kPage);
    tb::os::name_program_bus_address(0xFFFFF800u);
    buf.entry(0).busaddr = 0xFFFFF800u;
    auto fails = failures_of([&] {
        rig.load(0, buf.chunk(0), 0);
        rig.eng(0).run_until_idle();
    });
    EXPECT_TRUE(fails.empty()) << fails[0];
    EXPECT_EQ(rig.eng(0).snapshot().bytes, 2u * kPage);
}

// ---- free-running mode -----------------------------------------------------------------------

// Waits (real time, as a safety net only) until cond holds.
bool eventually(const std::function<bool()> &cond)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

TEST(SgEngineFreeRun, RunsOnItsOwnThreadAgainstRegisterTraffic)
{
    Rig rig(0x10);
    rig.dma->set_listener([&](bool on) { rig.board.set_line(on); });
    const int kBuffers = 6;
    std::vector<std::unique_ptr<Buffer>> bufs;
    for (int i = 0; i < kBuffers; ++i)
        bufs.push_back(std::make_unique<Buffer>((i + 1) * kPage + 123));
    rig.eng(1).start(700);
    EXPECT_TRUE(rig.eng(1).running());

    // Acts as the driver would: one page ahead, a new one each time the
    // ready cause says the next registers are free, while another thread
    // samples the counters.
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        while (!done.load())
            (void)rig.rd(1, sg::kCurAddr), (void)rig.rd(1, sg::kCurCnt);
    });
    for (int i = 0; i < kBuffers; ++i) {
        ASSERT_TRUE(eventually([&] { return (rig.rd(1, sg::kSgNxtCnt) & sg::kLoad) != 0; }));
        rig.load(1, bufs[i]->chunk(0), sg::kReadyEn | sg::kMainDoneEn);
    }
    ASSERT_TRUE(eventually([&] { return rig.eng(1).idle(); }));
    done = true;
    sampler.join();
    rig.eng(1).stop();
    rig.eng(1).stop();
    EXPECT_FALSE(rig.eng(1).running());

    for (int i = 0; i < kBuffers; ++i)
        EXPECT_EQ(bufs[i]->mismatch(1, i), -1) << i;
    EXPECT_EQ(rig.eng(1).snapshot().buffers_ended, unsigned(kBuffers));
    EXPECT_TRUE(rig.board.line()) << "ready enable with free next registers";

    // A bounded run stops by itself after its bytes.
    Buffer last(4 * kPage);
    rig.eng(0).start(1000, 2500);
    rig.load(0, last.chunk(0), 0);
    ASSERT_TRUE(eventually([&] { return rig.eng(0).snapshot().bytes == 2500; }));
    rig.eng(0).stop();
    EXPECT_EQ(rig.eng(0).snapshot().bytes, 2500u);
    // Left running (idle once the buffer is done), the engine is stopped
    // when the testbed resets.
    rig.eng(0).start();
    ASSERT_TRUE(eventually([&] { return rig.eng(0).idle(); }));
    EXPECT_EQ(last.mismatch(0, 0), -1);
}

} // namespace
