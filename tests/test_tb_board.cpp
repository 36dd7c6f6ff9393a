// The simulated boards: access decoding and its log, register behaviours,
// the PCI services and the interrupt line.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "board/flash_chips.h"
#include "board/fpga_port.h"
#include "regs/kiv_io.h"
#include "kiv_lnx_kernel.h"
#include "harness/harness.h"
#include "os/tb.h"

namespace tb::board {
// Google Test finds PrintTo by argument-dependent lookup, so it is defined inside tb::board next
// to Access. A failed EXPECT_EQ over Access values or vectors of them then prints each entry
// through describe() instead of raw bytes.
void PrintTo(const Access &a, std::ostream *os) { *os << describe(a); }
} // namespace tb::board

// Every test here plants failures of the testbed's checks and takes them
// itself: none ends the program.
const bool kPlantsFailures = tb::harness::every_test_plants_failures();

namespace {

using tb::board::Access;
using tb::board::Board;
using tb::board::Dir;
using tb::board::Filter;

// Holds what kiv_map_pci_board hands back: the result, the irq, and a base, size and physical
// address per window, with index 0 and 1 for the board's two windows. Every member starts at zero,
// so a window the board lacks keeps a null base, and unmap_all skips it.
struct Mapping {
    int result = 0;
    kiv_u32 irq = 0;
    kiv_u8 *base[2] = {};
    unsigned long size[2] = {};
    kiv_phys_address_t phys[2] = {};
};

// Maps both windows of the board through the driver-facing service, using the board's own PCI
// handle and index. Calling it a second time on a board that is still mapped is reported as
// "mapped again" (see MisuseOfTheServicesFails).
Mapping map(Board &b)
{
    Mapping m;
    m.result = kiv_map_pci_board(b.pci(), &m.irq, &m.base[0], &m.base[1], &m.size[0],
                                 &m.size[1], &m.phys[0], &m.phys[1], b.index());
    return m;
}

// Unmaps only the windows that got a base. With a board that has no window 1, this is one unmap,
// which is why the events in BoardPci end with "unmap 1 0" alone.
void unmap_all(Board &b, const Mapping &m)
{
    for (kiv_u8 *base : m.base)
        if (base)
            kiv_unmap_pci_memory(b.pci(), base);
}

// Runs fn and returns the testbed failures it caused, leaving none behind.
std::vector<std::string> failures_of(const std::function<void()> &fn)
{
    // The first take throws away failures left over from before, so the list returned by the
    // second take holds only fn's failures. That second take also clears them, so none reach the
    // end of the test.
    tb::take_failures();
    fn();
    return tb::take_failures();
}

// Substring match over every failure message. An empty list gives false.
bool mentions(const std::vector<std::string> &fails, const std::string &text)
{
    for (auto &f : fails)
        if (f.find(text) != std::string::npos)
            return true;
    return false;
}

// Exact match against the testbed's event log, whose entries look like "map_board 0" or
// "request_irq 32 failed".
bool has_event(const std::string &e)
{
    for (auto &x : tb::events())
        if (x == e)
            return true;
    return false;
}

// ---- access decoding ---------------------------------------------------------

TEST(BoardAccess, LogRecordsEveryAccessInOrderAndMemoryIsLittleEndian)
{
    // Boards are numbered in the order they are added, so these are board 0 and board 1 in the
    // log. Board 0 gets a window 1 of 0x1000 bytes. Board 1 keeps the defaults, which give it no
    // window 1.
    Board &b0 = tb::board::add(0x10, {.window1_bytes = 0x1000});
    Board &b1 = tb::board::add(0x34);
    Mapping m0 = map(b0), m1 = map(b1);
    ASSERT_EQ(m0.result, 0);
    ASSERT_EQ(m1.result, 0);
    tb::board::clear_accesses();

    iowrite32(0x11223344u, m0.base[0] + 0x10);
    iowrite16(0xBEEF, m1.base[0] + 0x22);
    iowrite8(0x7F, m0.base[1] + 0xFFF);
    // Little-endian: the dword 0x11223344 at 0x10 puts 0x44 at 0x10 and 0x22, 0x11 at 0x12..0x13,
    // so the byte read gives 0x44 and the word read at 0x12 gives 0x1122. Likewise 0xBEEF at 0x22
    // fills the upper half of the dword at 0x20, giving 0xBEEF0000.
    unsigned r8 = ioread8(m0.base[0] + 0x10);
    unsigned r16 = ioread16(m0.base[0] + 0x12);
    unsigned r32 = ioread32(m1.base[0] + 0x20);
    unsigned w1 = ioread8(m0.base[1] + 0xFFF);

    EXPECT_EQ(r8, 0x44u);
    EXPECT_EQ(r16, 0x1122u);
    EXPECT_EQ(r32, 0xBEEF0000u);
    EXPECT_EQ(w1, 0x7Fu);
    // Each Access reads as {board, window, offset, width, dir, value}, and the log keeps program
    // order across both boards.
    std::vector<Access> want = {
        {0, 0, 0x10, 4, Dir::write, 0x11223344u}, {1, 0, 0x22, 2, Dir::write, 0xBEEF},
        {0, 1, 0xFFF, 1, Dir::write, 0x7F},       {0, 0, 0x10, 1, Dir::read, 0x44},
        {0, 0, 0x12, 2, Dir::read, 0x1122},       {1, 0, 0x20, 4, Dir::read, 0xBEEF0000u},
        {0, 1, 0xFFF, 1, Dir::read, 0x7F},
    };
    EXPECT_EQ(tb::board::accesses(), want);

    // Board 0 has five entries: two writes and three reads. Two of them are in its window 1, at
    // 0xFFF. Three entries are writes. Two are 16-bit: the write of 0xBEEF and the read of 0x1122.
    EXPECT_EQ(tb::board::count_accesses({.board = 0}), 5u);
    EXPECT_EQ(tb::board::count_accesses({.board = 0, .window = 1}), 2u);
    EXPECT_EQ(tb::board::count_accesses({.dir = Dir::write}), 3u);
    EXPECT_EQ(tb::board::count_accesses({.width = 2}), 2u);
    EXPECT_EQ(tb::board::writes_to(1, 0, 0x22), std::vector<uint32_t>{0xBEEF});
    EXPECT_EQ(tb::board::reads_of(0, 0, 0x10), std::vector<uint32_t>{0x44});

    // Counts are kept per width and direction: one write each of width 4, 2 and 1, and two byte
    // reads (r8 and w1), for four reads in all. Board 1's own counts see its one write and one
    // read.
    tb::board::Counts c = tb::board::counts();
    EXPECT_EQ(c.writes[4], 1u);
    EXPECT_EQ(c.writes[2], 1u);
    EXPECT_EQ(c.writes[1], 1u);
    EXPECT_EQ(c.reads[1], 2u);
    EXPECT_EQ(c.total_reads(), 4u);
    EXPECT_EQ(b1.counts().total_reads() + b1.counts().total_writes(), 2u);

    // With the log off the counts go on, so stress tests can still assert.
    tb::board::set_access_logging(false);
    (void)ioread32(m0.base[0]);
    // The log stays at seven entries, but the dword read is still counted, so reads[4] goes from 1
    // to 2.
    EXPECT_EQ(tb::board::accesses().size(), want.size());
    EXPECT_EQ(tb::board::counts().reads[4], 2u);

    tb::board::clear_accesses();
    EXPECT_TRUE(tb::board::accesses().empty());
    EXPECT_EQ(tb::board::counts().total_reads(), 0u);
    unmap_all(b0, m0);
    unmap_all(b1, m1);
}

// One access through the kernel's accessors; a read gives what it read.
uint32_t access(const Mapping &m, const Access &a)
{
    // Width 1 and 2 pick the narrow accessors, and any other width is taken as a dword. A write
    // returns the value it wrote, so the caller can log an Access unchanged whatever its
    // direction.
    kiv_u8 *p = m.base[a.window] + a.offset;
    if (a.dir == Dir::write) {
        if (a.width == 1)
            iowrite8(static_cast<kiv_u8>(a.value), p);
        else if (a.width == 2)
            iowrite16(static_cast<kiv_u16>(a.value), p);
        else
            iowrite32(a.value, p);
        return a.value;
    }
    return a.width == 1 ? ioread8(p) : a.width == 2 ? ioread16(p) : ioread32(p);
}

// A sector rewrite on a serial flash logs tens of millions of accesses, so
// the log keeps them packed: every field must come back as it went in, for
// boards past the first 255, at the last word of the largest window, with
// all bits of the value set, across the log's internal chunks, and again
// after a clear.
TEST(BoardAccess, LogGivesBackEveryFieldOfLongRunsOnManyBoards)
{
    // 300 boards, so board numbers 255, 256 and above appear in the log. Only the last board gets
    // a window 1, and it has the largest size allowed, so its last bytes sit at kMaxWindowBytes -
    // 4 and - 1.
    constexpr int kBoards = 300;
    std::vector<Board *> boards;
    std::vector<Mapping> maps;
    for (int i = 0; i < kBoards; ++i) {
        boards.push_back(&tb::board::add(
            0x10, {.window0_bytes = 0x1000,
                   .window1_bytes = i == kBoards - 1 ? tb::board::kMaxWindowBytes : 0}));
        maps.push_back(map(*boards.back()));
        ASSERT_EQ(maps.back().result, 0) << "board " << i;
    }
    // Values read are what the table wrote before, or zero.
    const Access table[] = {
        {0, 0, 0x000, 1, Dir::write, 0xA5},
        {254, 0, 0xFFC, 4, Dir::write, 0xFFFFFFFFu},
        {255, 0, 0x010, 2, Dir::write, 0x8001},
        {256, 0, 0x010, 2, Dir::read, 0},
        {kBoards - 1, 1, tb::board::kMaxWindowBytes - 4, 4, Dir::write, 0x80000001u},
        {kBoards - 1, 1, tb::board::kMaxWindowBytes - 4, 4, Dir::read, 0x80000001u},
        {kBoards - 1, 1, tb::board::kMaxWindowBytes - 1, 1, Dir::read, 0x80},
        {255, 0, 0x010, 2, Dir::read, 0x8001},
        {254, 0, 0xFFF, 1, Dir::read, 0xFF},
        {0, 0, 0x000, 1, Dir::read, 0xA5},
        {1, 0, 0xFFE, 2, Dir::read, 0},
    };
    // 3 * 65536 + 17 = 196625 accesses per pass.
    constexpr uint32_t kRun = 3 * 65536 + 17; // a few of the log's chunks and a part
    // The second pass repeats the run after clear_accesses, so the packed log must give everything
    // back correctly after a clear as well as when fresh.
    for (int pass = 0; pass < 2; ++pass) {
        tb::board::clear_accesses();
        std::vector<Access> want;
        for (uint32_t i = 0; i < kRun; ++i) {
            // Mostly one board, as a clocked port is; now and then a board past 255.
            const int board = i % 1000 == 999 ? 256 + static_cast<int>(i % 40) : 7;
            // The offset walks the dword-aligned offsets of window 0's first 4 KiB, since (i * 4)
            // & 0xFFC wraps at 0x1000. Every third access (i % 3 == 0) is a read. The unsigned
            // product wraps modulo 2^32, so the written values use the high bits too.
            const Access a{board, 0, (i * 4) & 0xFFC, 4, i % 3 ? Dir::write : Dir::read,
                           i * 2654435761u};
            // A read's logged value is whatever the board answered, which depends on earlier
            // writes. So the expected entry takes the value access() returned rather than the zero
            // in a.
            Access logged = a;
            logged.value = access(maps[size_t(board)], a);
            want.push_back(logged);
        }
        // The table's reads check what its writes left. For example, board 254's byte at 0xFFF is
        // the top byte of 0xFFFFFFFF, which is 0xFF. The last board's byte at kMaxWindowBytes - 1
        // is the top byte of 0x80000001, which is 0x80. Each entry is then logged as given.
        for (const Access &a : table) {
            const uint32_t v = access(maps[size_t(a.board)], a);
            EXPECT_EQ(v, a.value) << tb::board::describe(a);
            want.push_back(a);
        }
        const std::vector<Access> got = tb::board::accesses();
        ASSERT_EQ(got.size(), want.size()) << "pass " << pass;
        // Stops at the first mismatch, so a broken log reports one entry rather than thousands.
        // first_bad == size means that every entry matched.
        size_t first_bad = got.size();
        for (size_t i = 0; i < got.size() && first_bad == got.size(); ++i)
            if (!(got[i] == want[i]))
                first_bad = i;
        EXPECT_EQ(first_bad, got.size())
            << "pass " << pass << ": entry " << first_bad << " is "
            << tb::board::describe(got[first_bad]) << ", not " << tb::board::describe(want[first_bad]);
        // The run only touches boards 7 and 256 and up, and only window 0. So board 255 has just
        // the table's write and read, the last board's window 1 has the table's three accesses,
        // and board 254's 0xFFC has one write.
        EXPECT_EQ(tb::board::count_accesses({.board = 255}), 2u);
        EXPECT_EQ(tb::board::count_accesses({.board = kBoards - 1, .window = 1}), 3u);
        EXPECT_EQ(tb::board::writes_to(254, 0, 0xFFC), std::vector<uint32_t>{0xFFFFFFFFu});
    }
    for (int i = 0; i < kBoards; ++i)
        unmap_all(*boards[size_t(i)], maps[size_t(i)]);
}

// peek and poke work on the register memory directly. They are not logged and do not go through
// behaviours. So the poke at 0x40 is hidden behind the behaviour's 0xDEAD on a bus read, the byte
// poked at 0x44 reads back as a dword 0xAB, and only the two ioread32 calls reach the log.
TEST(BoardAccess, PeekAndPokeBypassLogAndBehaviours)
{
    Board &b = tb::board::add(0x10);
    Mapping m = map(b);
    b.on(0, 0x40, 4, [](tb::board::Context &, uint32_t, int) { return 0xDEADu; });
    b.poke(0, 0x40, 0x12345678u);
    b.poke(0, 0x44, 0xAB, 1);
    EXPECT_EQ(b.peek(0, 0x40), 0x12345678u);
    EXPECT_EQ(b.peek(0, 0x44, 1), 0xABu);
    EXPECT_EQ(ioread32(m.base[0] + 0x44), 0xABu);
    EXPECT_EQ(ioread32(m.base[0] + 0x40), 0xDEADu);
    EXPECT_EQ(tb::board::accesses().size(), 2u);
    unmap_all(b, m);
}

// Each case makes one access the driver must never make: exactly one
// failure, nothing logged, reads floating high.
TEST(BoardAccess, AccessesOutsideAMappedWindowFailLoudly)
{
    // Its address is host memory outside every board window.
    static int not_a_register;
    struct Case {
        const char *name;
        // Maps the board or not, and gives the address to touch.
        std::function<uint8_t *(Board &)> where;
        int width;
        const char *message;
    };
    // Window 0 has 0x10000 bytes by default, so base + 0x10000 is the first byte after it. A dword
    // at 0x10000 - 2 runs two bytes past the end. A word at 0xFF in the 0x100-byte window 1 runs
    // one byte past.
    const Case cases[] = {
        {"past window 0", [](Board &b) { return map(b).base[0] + 0x10000; }, 4,
         "no board's register window"},
        {"straddling the end", [](Board &b) { return map(b).base[0] + 0x10000 - 2; }, 4,
         "runs past the window end"},
        {"16-bit straddling window 1's end", [](Board &b) { return map(b).base[1] + 0x100 - 1; },
         2, "runs past the window end"},
        {"host memory",
         [](Board &b) {
             (void)map(b);
             return reinterpret_cast<uint8_t *>(&not_a_register);
         },
         4, "no board's register window"},
        {"after unmap",
         [](Board &b) {
             Mapping m = map(b);
             kiv_unmap_pci_memory(b.pci(), m.base[0]);
             return m.base[0] + 0x10;
         },
         4, "not mapped"},
        {"never mapped", [](Board &b) { return b.window_base(0) + 8; }, 1, "not mapped"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh board for each case, so a window mapped or unmapped by one case does not change
        // the next.
        Board &b = tb::board::add(0x10, {.window1_bytes = 0x100});
        uint8_t *addr = c.where(b);
        tb::board::clear_accesses();

        // A refused read floats high at its width: 0xFFFFFFFF, 0xFFFF or 0xFF.
        unsigned got = 0;
        auto read_fails = failures_of([&] {
            got = c.width == 4 ? ioread32(addr) : c.width == 2 ? ioread16(addr) : ioread8(addr);
        });
        auto write_fails = failures_of([&] {
            if (c.width == 4)
                iowrite32(1, addr);
            else if (c.width == 2)
                iowrite16(1, addr);
            else
                iowrite8(1, addr);
        });
        ASSERT_EQ(read_fails.size(), 1u);
        ASSERT_EQ(write_fails.size(), 1u);
        EXPECT_TRUE(mentions(read_fails, c.message)) << read_fails[0];
        EXPECT_TRUE(mentions(write_fails, c.message)) << write_fails[0];
        EXPECT_EQ(got, c.width == 4 ? 0xFFFFFFFFu : c.width == 2 ? 0xFFFFu : 0xFFu);
        EXPECT_TRUE(tb::board::accesses().empty());
        // Unmaps whatever the case left mapped. For example, "after unmap" still has window 1
        // mapped. This keeps boards from carrying mappings past the test.
        for (int w = 0; w < tb::board::kWindows; ++w)
            if (b.mapped(w))
                kiv_unmap_pci_memory(b.pci(), b.window_base(w));
    }
}

// ---- register behaviours ---------------------------------------------------------

// A status register whose bits clear when written with 1, as many
// interrupt status registers do.
class WriteOneToClear : public tb::board::Behaviour {
public:
    // Bits written as 1 clear, and bits written as 0 keep their value: 0b1011 written with 0b0010
    // becomes 0b1011 & ~0b0010 = 0b1001. Reads are not overridden, and the test reads the stored
    // value back.
    void write(tb::board::Context &c, uint32_t off, int width, uint32_t v) override
    {
        c.store(off, width, c.load(off, width) & ~v);
        ++writes;
    }
    // Counts writes that reached this behaviour, so the test can tell a write through the
    // behaviour from a poke.
    int writes = 0;
};

TEST(BoardBehaviour, HooksSeeWritesSupplyReadsAndCoexist)
{
    Board &b = tb::board::add(0x10);
    Mapping m = map(b);
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    uint32_t next = 100;
    // Covers 0x100..0x107 in window 0, and both hooks get offsets within the window, not within
    // the range. Reads return next++ + offset + width: the first, at 0x104 as a dword, gives 100 +
    // 0x104 + 4. The second, at 0x100 as a word, gives 101 + 0x100 + 2. Writes keep v ^ 0xFF, so
    // 0x55 is stored as 0xAA.
    b.on(
        0, 0x100, 8,
        [&](tb::board::Context &, uint32_t off, int width) {
            return next++ + off + static_cast<uint32_t>(width);
        },
        [&](tb::board::Context &c, uint32_t off, int width, uint32_t v) {
            seen.emplace_back(off, v);
            c.store(off, width, v ^ 0xFFu); // what the register keeps
        });
    // attach returns the installed instance, so the test can read its counter afterwards.
    auto status = b.attach<WriteOneToClear>(0, 0x200, 4);

    iowrite32(0x55, m.base[0] + 0x104);
    iowrite8(0x1, m.base[0] + 0x100);
    EXPECT_EQ(ioread32(m.base[0] + 0x104), 100u + 0x104 + 4);
    EXPECT_EQ(ioread16(m.base[0] + 0x100), 101u + 0x100 + 2);
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{0x104, 0x55}, {0x100, 0x1}}), seen);
    EXPECT_EQ(b.peek(0, 0x104), 0x55u ^ 0xFFu);

    b.poke(0, 0x200, 0b1011);
    iowrite32(0b0010, m.base[0] + 0x200);
    EXPECT_EQ(ioread32(m.base[0] + 0x200), 0b1001u);
    EXPECT_EQ(status->writes, 1);

    // Registers around the behaviours stay plain memory.
    iowrite32(0xCAFEF00Du, m.base[0] + 0xFC);
    iowrite32(0x12345678u, m.base[0] + 0x108);
    EXPECT_EQ(ioread32(m.base[0] + 0xFC), 0xCAFEF00Du);
    EXPECT_EQ(ioread32(m.base[0] + 0x108), 0x12345678u);
    // The log shows what the core saw, the behaviour's values included.
    EXPECT_EQ(tb::board::reads_of(0, 0, 0x104), std::vector<uint32_t>{100u + 0x104 + 4});
    unmap_all(b, m);
}

TEST(BoardBehaviour, PartialCoverAndOverlapsFail)
{
    Board &b = tb::board::add(0x10);
    Mapping m = map(b);
    // This register spans bytes 0x201..0x202. A dword at 0x200 covers it only in part, and one at
    // 0x202 starts inside it, so each fails once. A word at exactly 0x201 matches it.
    b.attach<WriteOneToClear>(0, 0x201, 2);

    // A dword read over the 16-bit register's range, and one that starts inside it.
    EXPECT_EQ(failures_of([&] { (void)ioread32(m.base[0] + 0x200); }).size(), 1u);
    EXPECT_EQ(failures_of([&] { (void)ioread32(m.base[0] + 0x202); }).size(), 1u);
    EXPECT_EQ(failures_of([&] { (void)ioread16(m.base[0] + 0x201); }).size(), 0u);

    // 0x1FF..0x202 and the byte at 0x202 overlap the register. A word at 0xFFFF reaches past the
    // 0x10000-byte window. A byte at 0x203 only touches the register's end, so it attaches without
    // failure.
    auto f = failures_of([&] { b.attach<WriteOneToClear>(0, 0x1FF, 4); });
    EXPECT_TRUE(mentions(f, "overlaps")) << (f.empty() ? "" : f[0]);
    EXPECT_EQ(failures_of([&] { b.attach<WriteOneToClear>(0, 0x202, 1); }).size(), 1u);
    EXPECT_EQ(failures_of([&] { b.attach<WriteOneToClear>(0, 0xFFFF, 2); }).size(), 1u);
    EXPECT_EQ(failures_of([&] { b.attach<WriteOneToClear>(0, 0x203, 1); }).size(), 0u);

    // While program-named accesses are exercised, a partial cover is only counted.
    tb::board::set_program_accesses_tolerated(true);
    const size_t before = tb::board::program_accesses_tolerated();
    EXPECT_TRUE(failures_of([&] { (void)ioread32(m.base[0] + 0x200); }).empty());
    EXPECT_TRUE(failures_of([&] { iowrite32(1, m.base[0] + 0x200); }).empty());
    EXPECT_EQ(tb::board::program_accesses_tolerated(), before + 2);
    tb::board::set_program_accesses_tolerated(false);
    unmap_all(b, m);
}

TEST(BoardBehaviour, ProfileInstallsItsModels)
{
    // The profile's install callbacks have run once by the time the board is mapped. Here the
    // callback hooks offset 0 to return the board's id, so the read gives 0x9C.
    int installed = 0;
    tb::board::Profile p;
    p.install.push_back([&](Board &b) {
        ++installed;
        b.on(0, 0x0, 4, [](tb::board::Context &c, uint32_t, int) {
            return static_cast<uint32_t>(c.board.id());
        });
    });
    Board &b = tb::board::add(0x9C, p);
    Mapping m = map(b);
    EXPECT_EQ(installed, 1);
    EXPECT_EQ(ioread32(m.base[0]), 0x9Cu);
    unmap_all(b, m);
}

// ---- PCI services --------------------------------------------------------------

TEST(BoardPci, MappingHandsOutDistinctWindowsAndTheConfigSpaceAgrees)
{
    // Board 0 gets 0x2000 and 0x4000 byte windows. Board 1 keeps the default, a 0x10000-byte
    // window 0 and no window 1.
    Board &b0 = tb::board::add(0x10, {.window0_bytes = 0x2000, .window1_bytes = 0x4000});
    Board &b1 = tb::board::add(0x27);
    Mapping m0 = map(b0), m1 = map(b1);
    ASSERT_EQ(m0.result, 0);
    ASSERT_EQ(m1.result, 0);

    // Irqs are handed out in board order from 32. Physical addresses follow in the order the
    // windows are mapped: board 0's two windows, then board 1's window 0. A missing window gets a
    // null base, size 0 and address 0.
    EXPECT_EQ(m0.irq, 32u);
    EXPECT_EQ(m1.irq, 33u);
    EXPECT_EQ(m0.size[0], 0x2000u);
    EXPECT_EQ(m0.size[1], 0x4000u);
    EXPECT_EQ(m1.size[0], 0x10000u);
    EXPECT_EQ(m1.size[1], 0u);
    EXPECT_EQ(m1.base[1], nullptr);
    EXPECT_EQ(m1.phys[1], 0u);
    EXPECT_EQ(m0.phys[0], 0xF0000000u);
    EXPECT_EQ(m0.phys[1], 0xF0100000u);
    EXPECT_EQ(m1.phys[0], 0xF0200000u);
    EXPECT_NE(m0.base[0], m1.base[0]);
    EXPECT_TRUE(b0.mapped(0) && b0.mapped(1) && b1.mapped(0) && !b1.mapped(1));
    EXPECT_TRUE(has_event("map_board 0"));
    EXPECT_TRUE(has_event("map_board 1"));

    // Config space follows the PCI layout: the id half of dword 0x00 holds the board id, the
    // dwords at 0x10 and 0x14 hold the windows' physical addresses, and the low byte of 0x3C holds
    // the irq. 0x40 is writable and 0x00 ignores writes. Offset 0x100 lies past the 256-byte
    // space, and a dword at 0x41 is unaligned, so each fails once.
    EXPECT_EQ(kiv_pci_read_config(b1.pci(), 0x00) >> 16, 0x27u);
    EXPECT_EQ(kiv_pci_read_config(b0.pci(), 0x10), 0xF0000000u);
    EXPECT_EQ(kiv_pci_read_config(b0.pci(), 0x14), 0xF0100000u);
    EXPECT_EQ(kiv_pci_read_config(b1.pci(), 0x3C) & 0xFF, 33u);
    kiv_pci_write_config(b1.pci(), 0x40, 0xA5A5A5A5u);
    kiv_pci_write_config(b1.pci(), 0x00, 0); // ids are read-only
    EXPECT_EQ(kiv_pci_read_config(b1.pci(), 0x40), 0xA5A5A5A5u);
    EXPECT_EQ(kiv_pci_read_config(b1.pci(), 0x00) >> 16, 0x27u);
    EXPECT_EQ(failures_of([&] { (void)kiv_pci_read_config(b1.pci(), 0x100); }).size(), 1u);
    EXPECT_EQ(failures_of([&] { kiv_pci_write_config(b1.pci(), 0x41, 0); }).size(), 1u);

    // Mapping leaves the board enabled with bus mastering on. Clearing master leaves it enabled,
    // and disabling turns enabled off.
    EXPECT_TRUE(b0.enabled() && b0.bus_master());
    kiv_pci_clear_master(b0.pci());
    EXPECT_TRUE(b0.enabled() && !b0.bus_master());
    kiv_pci_disable_device(b0.pci());
    EXPECT_FALSE(b0.enabled());

    // Only the unmaps are left in the event log: one for each mapped window, in the order
    // unmap_all visits them.
    tb::clear_events();
    unmap_all(b0, m0);
    unmap_all(b1, m1);
    EXPECT_EQ(tb::events(), (std::vector<std::string>{"unmap 0 0", "unmap 0 1", "unmap 1 0"}));
    EXPECT_FALSE(b0.any_mapped() || b1.any_mapped());
}

TEST(BoardPci, FailedMappingLeavesNothingToUse)
{
    Board &b = tb::board::add(0x10, {.window1_bytes = 0x100, .fail_mapping = true});
    // Every output is preset to nonzero, so the expectations show that a failed mapping writes
    // zero or null to each one rather than leaving it untouched.
    Mapping m;
    m.irq = 7;
    m.base[0] = m.base[1] = reinterpret_cast<kiv_u8 *>(1);
    m.size[0] = m.size[1] = 1;
    m.phys[0] = m.phys[1] = 1;
    m.result = kiv_map_pci_board(b.pci(), &m.irq, &m.base[0], &m.base[1], &m.size[0],
                                 &m.size[1], &m.phys[0], &m.phys[1], 0);
    EXPECT_NE(m.result, 0);
    EXPECT_EQ(m.irq, 0u);
    EXPECT_EQ(m.base[0], nullptr);
    EXPECT_EQ(m.base[1], nullptr);
    EXPECT_EQ(m.size[0] + m.size[1], 0u);
    EXPECT_EQ(m.phys[0] + m.phys[1], 0u);
    EXPECT_FALSE(b.any_mapped());
    EXPECT_TRUE(has_event("map_board 0 failed"));
    // Its interrupt cannot be had either.
    kiv_u32 irq = b.irq();
    int dummy;
    EXPECT_NE(kiv_register_interrupt(&irq, reinterpret_cast<struct kivstr *>(&dummy), b.pci(),
                                     "kiv"),
              0);
    EXPECT_FALSE(b.irq_registered());

    // The same board maps once the fault is off, and after its unmap nothing is left held.
    b.set_fail_mapping(false);
    m = map(b);
    EXPECT_EQ(m.result, 0);
    unmap_all(b, m);
    EXPECT_TRUE(tb::board::check_released());
}

TEST(BoardPci, MisuseOfTheServicesFails)
{
    Board &b = tb::board::add(0x10);
    Mapping m = map(b);
    int not_a_board;
    auto bogus = reinterpret_cast<KivPciDev>(&not_a_board);

    // Four misuses, each reported by name: mapping a board that is still mapped, unmapping an
    // address 4 bytes into a window rather than its base, a PCI handle that is no board's, and
    // unmapping a window a second time.
    EXPECT_TRUE(mentions(failures_of([&] { (void)map(b); }), "mapped again"));
    EXPECT_TRUE(mentions(failures_of([&] { kiv_unmap_pci_memory(b.pci(), m.base[0] + 4); }),
                         "not a window"));
    EXPECT_TRUE(mentions(failures_of([&] { kiv_pci_clear_master(bogus); }),
                         "not a board's PCI handle"));
    kiv_unmap_pci_memory(b.pci(), m.base[0]);
    EXPECT_TRUE(mentions(failures_of([&] { kiv_unmap_pci_memory(b.pci(), m.base[0]); }),
                         "unmapped twice"));
}

TEST(BoardPci, ServicesThatMaySleepRefuseInterruptContext)
{
    Board &b = tb::board::add(0x10);
    Mapping m = map(b);
    kiv_u32 irq = m.irq;
    int rec;
    auto *record = reinterpret_cast<struct kivstr *>(&rec);
    const std::vector<std::pair<const char *, std::function<void()>>> calls = {
        {"kiv_map_pci_board", [&] { (void)map(b); }},
        {"kiv_register_interrupt", [&] { (void)kiv_register_interrupt(&irq, record, b.pci(), "kiv"); }},
        {"kiv_free_irq", [&] { kiv_free_irq(irq, record, b.pci()); }},
        {"kiv_pci_read_config", [&] { (void)kiv_pci_read_config(b.pci(), 0); }},
        {"kiv_pci_write_config", [&] { kiv_pci_write_config(b.pci(), 0x40, 0); }},
        {"kiv_pci_clear_master", [&] { kiv_pci_clear_master(b.pci()); }},
        {"kiv_pci_disable_device", [&] { kiv_pci_disable_device(b.pci()); }},
        {"kiv_unmap_pci_memory", [&] { kiv_unmap_pci_memory(b.pci(), m.base[0]); }},
    };
    // Interrupt context is set around each call alone, so each one fails on its own account with
    // "<name> may sleep". The trailing take_failures drops anything else the calls reported.
    for (auto &[name, call] : calls) {
        tb::set_interrupt_context(true);
        auto f = failures_of(call);
        tb::set_interrupt_context(false);
        EXPECT_TRUE(mentions(f, std::string(name) + " may sleep")) << name;
    }
    tb::take_failures();
}

// ---- interrupts ------------------------------------------------------------------

TEST(BoardIrq, RegistrationAndFreeMustPair)
{
    Board &b = tb::board::add(0x10);
    Mapping m = map(b);
    int a, other;
    auto *rec = reinterpret_cast<struct kivstr *>(&a);
    auto *rec2 = reinterpret_cast<struct kivstr *>(&other);
    kiv_u32 irq = m.irq;

    // A second registration, and a free with the wrong record or the wrong irq, each fail and
    // leave the first registration in place.
    EXPECT_EQ(kiv_register_interrupt(&irq, rec, b.pci(), "kiv"), 0);
    EXPECT_TRUE(b.irq_registered());
    EXPECT_EQ(b.irq_record(), rec);
    EXPECT_TRUE(mentions(failures_of([&] {
                             EXPECT_NE(kiv_register_interrupt(&irq, rec, b.pci(), "kiv"), 0);
                         }),
                         "registered twice"));
    EXPECT_TRUE(mentions(failures_of([&] { kiv_free_irq(irq, rec2, b.pci()); }), "registered irq"));
    EXPECT_TRUE(mentions(failures_of([&] { kiv_free_irq(irq + 1, rec, b.pci()); }),
                         "registered irq"));
    EXPECT_TRUE(b.irq_registered());

    // check_released reports each held resource as a failure, here the mapped window 0 and irq 32,
    // and returns false. They are taken at once so they do not outlive the check.
    EXPECT_FALSE(tb::board::check_released());
    auto f = tb::take_failures();
    EXPECT_TRUE(mentions(f, "board 0 window 0 mapped")) << f.size();
    EXPECT_TRUE(mentions(f, "board 0 irq 32 registered"));

    kiv_free_irq(irq, rec, b.pci());
    EXPECT_FALSE(b.irq_registered());
    EXPECT_TRUE(mentions(failures_of([&] { kiv_free_irq(irq, rec, b.pci()); }), "not registered"));
    unmap_all(b, m);
    EXPECT_TRUE(tb::board::check_released());

    // The event log holds only the successful map, request, free and unmap. The refused calls
    // above leave no event.
    std::vector<std::string> want = {"map_board 0", "request_irq 32", "free_irq 32", "unmap 0 0"};
    EXPECT_EQ(tb::events(), want);
}

TEST(BoardIrq, RefusedRegistrationRegistersNothing)
{
    // With fail_irq set, registration returns -16 and records nothing. A delivery with no handler
    // registered returns -1.
    Board &b = tb::board::add(0x10, {.fail_irq = true});
    Mapping m = map(b);
    int a;
    kiv_u32 irq = m.irq;
    EXPECT_EQ(kiv_register_interrupt(&irq, reinterpret_cast<struct kivstr *>(&a), b.pci(), "kiv"),
              -16);
    EXPECT_FALSE(b.irq_registered());
    EXPECT_TRUE(has_event("request_irq 32 failed"));
    EXPECT_EQ(b.interrupt(), -1);
    unmap_all(b, m);
}

// Records the handler's last call. calls, in_irq and record are atomic because the handler can run
// on another thread. thread and window are plain fields: the tests write window before delivering
// and read thread after interrupt() has returned.
struct FakeEntry {
    static inline std::atomic<int> calls{0};
    static inline std::atomic<bool> in_irq{false};
    static inline std::atomic<struct kivstr *> record{nullptr};
    static inline std::thread::id thread;
    static inline uint8_t *window = nullptr;

    // The handler's return value is the status register at window 0 offset 0x8, and b.interrupt()
    // passes it back. That is why the tests expect 1 or 3, matching what fake_irq_board poked
    // there.
    static int entry(struct kivstr *r)
    {
        calls.fetch_add(1);
        in_irq = tb::in_interrupt();
        record = r;
        thread = std::this_thread::get_id();
        // A handler reads its status register; the board must not be locked.
        return static_cast<int>(ioread32(window + 0x8));
    }
};

// A board whose interrupt runs FakeEntry, reading `status` from its
// status register.
Board &fake_irq_board(Mapping &m, uint32_t status)
{
    // The entry is set before the board is added, and calls is zeroed here, so each test counts
    // only its own deliveries. The status is poked rather than written, so setting it leaves the
    // log alone.
    tb::board::set_intr_entry(&FakeEntry::entry);
    Board &b = tb::board::add(0x10);
    m = map(b);
    FakeEntry::calls = 0;
    FakeEntry::window = m.base[0];
    b.poke(0, 0x8, status);
    return b;
}

// A delivery while the caller has interrupts off is refused and reported.
void expect_refused_under_spin_lock(Board &b)
{
    KivSpinLock_t *lock = kiv_create_spinlock();
    unsigned long flags = 0;
    // The spin-lock critical section stands for "interrupts off" in the testbed. A delivery inside
    // it must fail and return -1 without running the handler.
    kiv_start_intr_critical(lock, &flags);
    auto f = failures_of([&] { EXPECT_EQ(b.interrupt(), -1); });
    kiv_end_intr_critical(lock, &flags);
    kiv_destroy_spinlock(lock);
    EXPECT_TRUE(mentions(f, "while the caller holds a spin lock"));
}

TEST(BoardIrq, DeliveryRunsTheHandlerOnAnInterruptThread)
{
    Mapping m;
    Board &b = fake_irq_board(m, 1);

    EXPECT_EQ(b.interrupt(), -1); // nothing registered yet
    EXPECT_EQ(FakeEntry::calls.load(), 0);

    int a;
    auto *rec = reinterpret_cast<struct kivstr *>(&a);
    kiv_u32 irq = m.irq;
    ASSERT_EQ(kiv_register_interrupt(&irq, rec, b.pci(), "kiv"), 0);
    // After registration, delivery returns the handler's answer (status 1). The handler runs once,
    // in interrupt context, on another thread, and the caller is not in interrupt context
    // afterwards.
    EXPECT_EQ(b.interrupt(), 1);
    EXPECT_EQ(FakeEntry::calls.load(), 1);
    EXPECT_TRUE(FakeEntry::in_irq.load());
    EXPECT_EQ(FakeEntry::record.load(), rec);
    EXPECT_NE(FakeEntry::thread, std::this_thread::get_id());
    EXPECT_FALSE(tb::in_interrupt());

    // The line gates interrupt_if_asserted only.
    b.poke(0, 0x8, 0);
    // With the line low, interrupt_if_asserted returns 0 without a call, so calls stays 1. With
    // the line high it runs the handler, whose status is now 0, so both give 0 and only the call
    // count tells them apart.
    EXPECT_EQ(b.interrupt_if_asserted(), 0);
    EXPECT_EQ(FakeEntry::calls.load(), 1);
    b.set_line(true);
    EXPECT_TRUE(b.line());
    EXPECT_EQ(b.interrupt_if_asserted(), 0); // the handler's answer: status 0
    EXPECT_EQ(FakeEntry::calls.load(), 2);
    EXPECT_EQ(b.interrupts_delivered(), 2u);

    // A behaviour raises the line; delivering from inside it would deadlock.
    b.on(0, 0x20, 4, {}, [&](tb::board::Context &c, uint32_t, int, uint32_t v) {
        c.board.set_line(v != 0);
        (void)c.board.interrupt();
    });
    b.set_line(false);
    auto f = failures_of([&] { iowrite32(1, m.base[0] + 0x20); });
    EXPECT_TRUE(mentions(f, "inside a register behaviour"));
    EXPECT_TRUE(b.line());
    EXPECT_EQ(FakeEntry::calls.load(), 2);

    // Nor while the caller has interrupts off.
    expect_refused_under_spin_lock(b);
    EXPECT_EQ(FakeEntry::calls.load(), 2);

    kiv_free_irq(irq, rec, b.pci());
    // Once the registration is freed, delivery is refused again with -1.
    EXPECT_EQ(b.interrupt(), -1);
    unmap_all(b, m);
}

// Inline delivery: the caller's own thread, in interrupt context for the
// call only; the checks before delivery stay, and a reset turns it off.
TEST(BoardIrq, InlineDeliveryRunsTheHandlerOnTheCaller)
{
    Mapping m;
    Board &b = fake_irq_board(m, 3);
    int a;
    auto *rec = reinterpret_cast<struct kivstr *>(&a);
    kiv_u32 irq = m.irq;
    ASSERT_EQ(kiv_register_interrupt(&irq, rec, b.pci(), "kiv"), 0);

    tb::board::set_inline_interrupts(true);
    // Inline delivery runs the handler on this thread with interrupt context set only for the
    // call. Its answer is the poked status 3.
    EXPECT_EQ(b.interrupt(), 3);
    EXPECT_EQ(FakeEntry::calls.load(), 1);
    EXPECT_TRUE(FakeEntry::in_irq.load());
    EXPECT_EQ(FakeEntry::thread, std::this_thread::get_id());
    EXPECT_FALSE(tb::in_interrupt());
    EXPECT_EQ(b.interrupts_delivered(), 1u);

    expect_refused_under_spin_lock(b);
    EXPECT_EQ(FakeEntry::calls.load(), 1);

    kiv_free_irq(irq, rec, b.pci());
    unmap_all(b, m);
    // After reset_all, a new board with the entry set again delivers on another thread. Its status
    // register was never poked, so the handler returns 0.
    tb::reset_all();
    tb::board::set_intr_entry(&FakeEntry::entry);
    Board &c = tb::board::add(0x10);
    Mapping mc = map(c);
    FakeEntry::window = mc.base[0];
    irq = mc.irq;
    ASSERT_EQ(kiv_register_interrupt(&irq, rec, c.pci(), "kiv"), 0);
    EXPECT_EQ(c.interrupt(), 0);
    EXPECT_NE(FakeEntry::thread, std::this_thread::get_id());
    kiv_free_irq(irq, rec, c.pci());
    unmap_all(c, mc);
}

// The decoder under concurrent use: process threads writing registers while
// interrupts run a handler that reads them. Meant for ThreadSanitizer too.
TEST(BoardIrq, ConcurrentAccessAndDeliveryAreConsistent)
{
    tb::board::set_intr_entry(&FakeEntry::entry);
    Board &b = tb::board::add(0x10);
    Mapping m = map(b);
    FakeEntry::calls = 0;
    FakeEntry::window = m.base[0];
    int a;
    auto *rec = reinterpret_cast<struct kivstr *>(&a);
    kiv_u32 irq = m.irq;
    ASSERT_EQ(kiv_register_interrupt(&irq, rec, b.pci(), "kiv"), 0);

    std::atomic<uint32_t> counter{0};
    // Each read of 0x30 runs fetch_add once, so the counter ends at 3 * 2000 = 6000 only if no
    // read is lost or doubled under concurrency.
    b.on(0, 0x30, 4, [&](tb::board::Context &, uint32_t, int) { return counter.fetch_add(1); });
    constexpr int kPerThread = 2000;
    std::vector<std::thread> writers;
    // Each writer owns one register, 0x100 + 4t, and writes 0..1999 to it in order. So the log for
    // that register must list those values in that order and the register must end at 1999.
    for (int t = 0; t < 3; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                iowrite32(static_cast<uint32_t>(i), m.base[0] + 0x100 + 4 * t);
                (void)ioread32(m.base[0] + 0x30);
            }
        });
    std::thread irqs([&] {
        for (int i = 0; i < 200; ++i)
            (void)b.interrupt();
    });
    for (auto &w : writers)
        w.join();
    irqs.join();

    EXPECT_EQ(FakeEntry::calls.load(), 200);
    EXPECT_EQ(counter.load(), 3u * kPerThread);
    for (int t = 0; t < 3; ++t) {
        auto w = tb::board::writes_to(0, 0, 0x100 + 4 * t);
        ASSERT_EQ(w.size(), static_cast<size_t>(kPerThread));
        for (int i = 0; i < kPerThread; ++i)
            ASSERT_EQ(w[i], static_cast<uint32_t>(i)); // each thread's order kept
        EXPECT_EQ(b.peek(0, 0x100 + 4 * t), static_cast<uint32_t>(kPerThread - 1));
    }
    // Only the handler reads 0x8, so the log shows exactly one read there for each of the 200
    // deliveries.
    EXPECT_EQ(tb::board::count_accesses({.board = 0, .offset = 0x8}), 200u);
    kiv_free_irq(irq, rec, b.pci());
    unmap_all(b, m);
}

} // namespace

// ---- polls without an end ------------------------------------------------------------

// A poll of one status that runs to twice the core's longest bound is named
// once; reads that move on, or a write between them, start the count over.
TEST(BoardPolls, UnboundedPollsAreNamedOnce)
{
    namespace fl = tb::board::flash;
    constexpr uint64_t limit = tb::board::kPollReadLimit;
    // Pins the limit, so the failure text checked below, which quotes the count, stays in step
    // with it.
    EXPECT_EQ(limit, 20000004u);

    fl::NorChip chip(fl::kAm29F010);
    // With never_ready the erase never ends, so every read of the sector's address is one more
    // read of an unchanging status.
    chip.faults.never_ready = true;
    auto erase_reads = [&chip](uint64_t n) {
        for (uint64_t i = 0; i < n; ++i)
            (void)chip.read(0x4000);
    };
    // These six writes form the chip's sector-erase command for the sector at 0x4000, which starts
    // the poll.
    for (auto [a, v] : {std::pair{0x5555u, 0xAA}, {0x2AAAu, 0x55}, {0x5555u, 0x80},
                        {0x5555u, 0xAA}, {0x2AAAu, 0x55}, {0x4000u, 0x30}})
        chip.write(a, static_cast<uint8_t>(v));
    // 20000003 reads are within the limit. The read of 0x4001 starts the count over, so the next
    // 20000003 pass too. The last two reads bring the run to 20000005, past the limit, and exactly
    // one failure names it.
    EXPECT_TRUE(failures_of([&] { erase_reads(limit - 1); }).empty());
    (void)chip.read(0x4001); // another address: a block read, not a poll
    EXPECT_TRUE(failures_of([&] { erase_reads(limit - 1); }).empty());
    auto f = failures_of([&] { erase_reads(2); });
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(mentions(f, "Am29F010: a poll ran 20000004 reads without an end"));

    tb::board::ConfigPort port;
    port.written(0); // program: DONE stays up forever
    port.set_done_drop_after(std::nullopt);
    // Ten reads past the limit still give one failure, because an unending poll is named only
    // once.
    f = failures_of([&] {
        for (uint64_t i = 0; i < limit + 10; ++i)
            (void)port.lines();
    });
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(mentions(f, "configuration port: DONE/INIT: a poll ran"));
    // The write starts the count over, so kLongestCoreBound further reads of the lines give no
    // failure.
    port.written(0);
    EXPECT_TRUE(failures_of([&] {
                    for (uint64_t i = 0; i < tb::board::kLongestCoreBound; ++i)
                        (void)port.lines();
                }).empty());
}
