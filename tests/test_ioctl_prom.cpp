// PROM, FPGA-register and configuration-file codes as user programs send
// them, 64- and 32-bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board/fpga_port.h"
#include "board/prom_window.h"
#include "board/remote_regs.h"
#include "harness/harness.h"
#include "os/tb_os.h"

namespace {

using tb::board::Dir;
using tb::board::PromWindow;
using tb::harness::CoreTest;
using tb::harness::Process;
using tb::harness::Request;
using tb::harness::StartOptions;

// The one board type every test here starts through boot().
constexpr int kBoard = 0x10;
// Offset of the board register that the KS_PROG and KS_PROG_XILINX tests watch through
// writes_to(0, 0, kPort).
constexpr uint32_t kPort = 0xC4;

// Each test calls boot() first, then issues requests through send() from the single process proc.
// prom and port are the window and port models put on the board, which tests inspect for the
// steps, bytes and configuring state the driver left.
class PromCodes : public CoreTest {
  protected:
    std::shared_ptr<PromWindow> prom;
    std::shared_ptr<tb::board::ConfigPort> port;
    Process proc;

    // The install callback runs while start() builds the board, so prom and port are only set once
    // start() has returned 0. Clearing accesses afterwards leaves only the test's own register
    // traffic in the logs.
    void boot()
    {
        StartOptions o;
        o.profiles.push_back(tb::board::remote_profile());
        o.profiles.back().install.push_back([this](tb::board::Board &b) {
            prom = PromWindow::install(b);
            port = tb::board::ConfigPort::install(b);
        });
        ASSERT_EQ(start({kBoard}, o), 0);
        tb::board::clear_accesses();
    }
    // Sends r from proc to channel minor of the booted board and returns its reply.
    tb::harness::Reply send(int minor, Request r) { return tb::harness::ioctl(proc, dev(minor), r); }
    // Raw request: the input bytes go as given, and out sets the size of the reply buffer. is32
    // marks the caller as a 32-bit program.
    Request bytes(uint32_t code, const std::vector<uint8_t> &in, uint32_t out, bool is32 = false)
    {
        Request r;
        r.code = code;
        r.in = in;
        r.out_size = out;
        r.is32 = is32;
        return r;
    }
    // Packs v as the argument and asks for sizeof v back, so a code that answers in its record
    // returns the same type updated.
    template <class T> Request record(uint32_t code, const T &v, bool is32 = false)
    {
        Request r;
        r.code = code;
        r.arg(v);
        r.out_size = sizeof v;
        r.is32 = is32;
        return r;
    }
};

// n bytes cycling through 26 consecutive characters from first; text(28, 'a') gives a to z, then
// a, b. Each position's value therefore shows whether a copy was cut or shifted.
std::vector<uint8_t> text(size_t n, char first)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(first + i % 26);
    return v;
}

// ---- PROM window ----------------------------------------------------------------------------

TEST_F(PromCodes, FlashCodesReachOneLocationInTheWindowsOrder)
{
    boot();
    using Step = PromWindow::Step;
    // Both passes share one board, so the second pass starts from the window state that the first
    // pass left.
    for (bool is32 : {false, true}) {
        SCOPED_TRACE(is32 ? "32-bit" : "64-bit");
        prom->clear_steps();
        // The first pass reads 0 from a fresh address register. The 32-bit pass reads 0x00802345,
        // the address that the first pass's KG_FLASH wrote last.
        const uint32_t addr_before = is32 ? 0x00802345 : 0;
        kiv_buf w{};
        w.value = 0xFFFFFF00000000ABull; // only the low 32 bits are data
        w.desc = 0x00801234;
        // KS_FLASH on channel 1 is expected to put only the data byte 0xAB at 0x84, then write the
        // descriptor with 0x01000000 added (0x00801234 becomes 0x01801234). The byte lands at
        // 0x1234, the descriptor's low 16 bits.
        ASSERT_EQ(send(1, record(KS_FLASH, w, is32)).result, 0);
        EXPECT_EQ(prom->steps(), (std::vector<Step>{{0x80, Dir::read, addr_before},
                                                    {0x84, Dir::write, 0x000000AB},
                                                    {0x80, Dir::read, addr_before},
                                                    {0x80, Dir::write, 0x01801234}}));
        EXPECT_EQ(prom->byte(0x1234), 0xAB);

        prom->clear_steps();
        prom->set_byte(0x2345, 0x5C);
        kiv_buf r{};
        r.value = ~0ull;
        r.desc = 0x00802345;
        // The read path writes the descriptor as given, without the 0x01000000 bit, reads the
        // address register back, and then reads the data at 0x84. The first read still shows the
        // write just made.
        const auto reply = send(0, record(KG_FLASH, r, is32));
        ASSERT_EQ(reply.result, 0);
        EXPECT_EQ(reply.as<kiv_buf>().value, 0x5Cu) << "zero-extended into all 64 bits";
        EXPECT_EQ(prom->steps(), (std::vector<Step>{{0x80, Dir::read, 0x01801234},
                                                    {0x80, Dir::write, 0x00802345},
                                                    {0x80, Dir::read, 0x00802345},
                                                    {0x84, Dir::read, 0x5C}}));
        // write_cycles is not reset by clear_steps and set_byte does not add to it, so it counts
        // one KS_FLASH per pass: 1 after the 64-bit pass, 2 after the 32-bit one.
        prom->set_byte(0x1234, 0xFF);
        EXPECT_EQ(prom->write_cycles(), is32 ? 2u : 1u);
    }
}

// ---- configuration register and serialiser ---------------------------------------------------

TEST_F(PromCodes, ProgWritesTheWholeRegisterInsideItsSectionAndReadsItBack)
{
    boot();
    Kiv_Dev *c0 = dev(0);
    auto *rr = tb::board::RemoteRegs::of(board(0));
    rr->require_critical_section(true, true);
    // Sampled before the two KS_PROG calls, each of which is expected to add one to this counter
    // in channel 0's record.
    const kiv_u32 sections = c0->m_lock_array[31];
    // These four bytes form the word 0x8000 and the next call's bytes form 0x000C8000. The
    // writes_to check expects both words at kPort unchanged.
    ASSERT_EQ(send(1, bytes(KS_PROG, {0x00, 0x80, 0x00, 0x00}, 4)).result, 0); // PROG
    auto reply = send(1, bytes(KS_PROG, {0x00, 0x80, 0x0C, 0x00}, 4));        // release
    rr->require_critical_section(false);
    ASSERT_EQ(reply.result, 0);
    EXPECT_EQ(reply.as<uint32_t>(), 0x000C8000u) << "echo";
    EXPECT_EQ(tb::board::writes_to(0, 0, kPort), (std::vector<uint32_t>{0x8000, 0x000C8000}));
    EXPECT_EQ(c0->m_lock_array[31], sections + 2);
    EXPECT_EQ(c0->m_DmaIntCfg, 0x80);
    EXPECT_TRUE(port->configuring()) << "the whole register reaches the port";

    // The read-back is the last written word 0x000C8000 with 0x00200000 also set. The test's
    // message names that bit INIT.
    reply = send(0, bytes(KG_PROG, {}, 4));
    ASSERT_EQ(reply.result, 0);
    EXPECT_EQ(reply.as<uint32_t>(), 0x002C8000u) << "INIT up, DONE not yet";
}

TEST_F(PromCodes, XilinxReadBackIsPerChannelAndKeepsTheLowByte)
{
    boot();
    // The word 0x0102 is stored on channel 1. Its read-back gives 2, the low byte, and channel 0
    // still reads 0.
    ASSERT_EQ(send(1, bytes(KS_XILINX_READBACK, {0x02, 0x01, 0, 0}, 4)).result, 0);
    EXPECT_EQ(send(1, bytes(KG_XILINX_READBACK, {}, 4)).as<uint32_t>(), 2u);
    EXPECT_EQ(send(0, bytes(KG_XILINX_READBACK, {}, 4)).as<uint32_t>(), 0u);
}

// KS_PROG_XILINX clocks no more than the caller sent, the record holds, and
// the size word asks for.
TEST_F(PromCodes, ProgXilinxClocksOnlyTheBytesTheRequestHolds)
{
    struct Case {
        const char *name;
        uint32_t in_size;
        uint32_t size_word;
        size_t clocked;
    };
    // The clocked count is the smaller of the size word and the bytes after it (in_size - 4), or 0
    // when fewer than 4 bytes came. For example, 4096 bytes with size 0xFFFFFFFF clock 4092 bytes,
    // not a wrapped count.
    const Case cases[] = {
        {"size 0", 16, 0, 0},
        {"no size word", 3, 5, 0},
        {"size beyond the input", 4 + 3, 10, 3},
        {"size within the input", 4 + 8, 5, 5},
        {"whole record", 4096, 0xFFFFFFFF, 4092},
        {"size word only", 4, 7, 0},
    };
    boot();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> in(c.in_size, 0x3C);
        // Copies no more than in.size() bytes, so the 3-byte case sends only part of the size
        // word.
        std::memcpy(in.data(), &c.size_word, std::min<size_t>(4, in.size()));
        tb::board::clear_accesses();
        ASSERT_EQ(send(0, bytes(KS_PROG_XILINX, in, 0)).result, 0);
        // Each clocked byte is expected to give 8 writes to kPort; "size within the input" clocks
        // 5 bytes, which is 40 writes.
        EXPECT_EQ(tb::board::writes_to(0, 0, kPort).size(), 8 * c.clocked);
    }
}

// ---- configuration-file loads report in the record ---------------------------------------------

TEST_F(PromCodes, LoadsReportTheirOutcomeInTheIndexFieldAndSucceed)
{
    boot();
    // Turns on ioctl logging for channel 0 so that log_count can find the load messages.
    dev(0)->DebugMask[4] |= KIV_DBG_IOCTL;
    port->set_done_after_bits(std::nullopt); // DONE never comes: result 1
    for (bool is32 : {false, true}) {
        SCOPED_TRACE(is32 ? "32-bit" : "64-bit");
        tb::os::clear_log();
        buf_args a{};
        // The address is only passed through and echoed; the load here is expected to end with
        // index 1 because DONE never comes.
        a.addr = reinterpret_cast<uintptr_t>(proc.alloc32(16));
        a.index = 7;
        a.size = 16;
        // The call itself returns 0; the outcome comes back in the record's index, while addr and
        // size return as sent.
        auto reply = send(0, record(KS_PROGRAM_FLASH, a, is32));
        EXPECT_EQ(reply.result, 0);
        auto back = reply.as<buf_args>();
        EXPECT_EQ(back.index, 1u);
        EXPECT_EQ(back.addr, a.addr);
        EXPECT_EQ(back.size, 16u);
        EXPECT_EQ(tb::harness::log_count("program_flash: index 7 addr"), 1u);
        EXPECT_EQ(tb::harness::log_count("program_flash: returns index 1"), 1u);

        a.index = 1; // the mezzanine channel; no descriptor stored yet
        reply = send(0, record(KS_PROGRAM_MEZZANINE, a, is32));
        EXPECT_EQ(reply.result, 0);
        EXPECT_EQ(reply.as<buf_args>().index, 1u);
        EXPECT_EQ(tb::harness::log_count("program_mezzanine: addr"), 1u);
        EXPECT_EQ(tb::harness::log_count(" channel 1"), 1u);
    }
}

// ---- stored paths, descriptor and dependent data ------------------------------------------------

TEST_F(PromCodes, PathsAreBoardWideAndCutTo128Bytes)
{
    boot();
    // The path pair and the mezzanine-path pair are tested alike. Each is set on channel 1 and
    // read on channel 0, so the stored path is shared across channels.
    for (auto [set, get] : {std::pair{KS_BITPATH, KG_BITPATH}, std::pair{KS_MEZZ_BITPATH, KG_MEZZ_BITPATH}}) {
        SCOPED_TRACE(set);
        const char first = set == KS_BITPATH ? 'a' : 'A';
        const auto longp = text(200, first);
        ASSERT_EQ(send(1, bytes(set, longp, 0)).result, 0);
        auto reply = send(0, bytes(get, {}, 256));
        ASSERT_EQ(reply.result, 0);
        // Of the 200 bytes sent, only the first 128 are kept and returned.
        EXPECT_EQ(reply.bytes_returned, 128u);
        EXPECT_TRUE(std::equal(longp.begin(), longp.begin() + 128, reply.out.begin()));
        EXPECT_EQ(reply.out[128], tb::harness::kOutFill) << "nothing beyond the path";

        // An output of 20 bytes cuts the reply to the path's first 20 bytes.
        reply = send(1, bytes(get, {}, 20));
        EXPECT_EQ(reply.bytes_returned, 20u);
        EXPECT_TRUE(std::equal(longp.begin(), longp.begin() + 20, reply.out.begin()));

        // A shorter path replaces the whole field: no tail of the old one.
        const auto shortp = text(5, first + 10);
        ASSERT_EQ(send(0, bytes(set, shortp, 0)).result, 0);
        reply = send(1, bytes(get, {}, 128));
        EXPECT_TRUE(std::equal(shortp.begin(), shortp.end(), reply.out.begin()));
        // 128 - 5 = 123: every byte of the field after the new path is zero.
        EXPECT_EQ(std::count(reply.out.begin() + 5, reply.out.end(), 0), 123);
    }
    EXPECT_NE(std::memcmp(dev(0)->m_Bitpath, dev(0)->m_MezzBitpath, 128), 0)
        << "two fields, not one";
}

TEST_F(PromCodes, MezzanineDescriptorRoundTripsAndAFailedCopyChangesNothing)
{
    boot();
    KivMezzDescriptor got{};
    kiv_buf b{};
    auto *user = static_cast<KivMezzDescriptor *>(proc.alloc(sizeof(KivMezzDescriptor)));
    b.value = reinterpret_cast<uintptr_t>(user);
    // b.value holds an address in proc, and the descriptor is copied there, not into the record.
    ASSERT_EQ(send(1, record(KG_MEZZ_ID, b)).result, 0);
    proc.read(user, &got, sizeof got);
    EXPECT_EQ(got.id, 0xFFFF) << "no descriptor stored yet";

    KivMezzDescriptor d{};
    d.id = 23;
    d.n_extended_words = 3;
    d.extended_rev = -2;
    // Gives each extended word its own pattern; word 2 holds 0x02020202.
    for (uint32_t i = 0; i < KIV_MEZZ_EXTENDED_WORDS; ++i)
        d.extended_data[i] = 0x01010101u * i;
    proc.write(user, &d, sizeof d);
    ASSERT_EQ(send(1, record(KS_MEZZ_ID, b)).result, 0);
    // Set through channel 1 but compared against channel 0's record.
    EXPECT_EQ(std::memcmp(&dev(0)->mezz, &d, sizeof d), 0) << "kept in channel 0's record";

    auto *back = proc.alloc(sizeof d);
    b.value = reinterpret_cast<uintptr_t>(back);
    ASSERT_EQ(send(0, record(KG_MEZZ_ID, b)).result, 0);
    proc.read(back, &got, sizeof got);
    EXPECT_EQ(std::memcmp(&got, &d, sizeof d), 0);

    // Addresses the process does not own: -14, no bytes back, nothing changed.
    Process other;
    void *others = other.put(KivMezzDescriptor{});
    // Null, a low address, and an object owned by another process: each must fail both directions
    // with -14 and return no bytes.
    for (uint64_t bad : {uint64_t{0}, uint64_t{0x1000}, uint64_t{reinterpret_cast<uintptr_t>(others)}}) {
        SCOPED_TRACE(bad);
        b.value = bad;
        for (uint32_t code : {KS_MEZZ_ID, KG_MEZZ_ID}) {
            const auto reply = send(0, record(code, b));
            EXPECT_EQ(reply.result, -14);
            EXPECT_EQ(reply.bytes_returned, 0u);
        }
        EXPECT_EQ(std::memcmp(&dev(0)->mezz, &d, sizeof d), 0);
    }
    KivMezzDescriptor untouched{};
    other.read(others, &untouched, sizeof untouched);
    // The failed calls must not have written into the other process's object, which is still all
    // zero.
    EXPECT_EQ(untouched.id, 0);
}

TEST_F(PromCodes, DependentDataIsPerChannelAndCutToTheOutput)
{
    boot();
    const auto block = text(4096, 'A');
    // Channel 1 keeps a 4096-byte block and channel 0 a 10-byte one, each apart from the other.
    ASSERT_EQ(send(1, bytes(KS_DEPENDENT, block, 0)).result, 0);
    ASSERT_EQ(send(0, bytes(KS_DEPENDENT, text(10, 'z'), 0)).result, 0);

    auto reply = send(1, bytes(KG_DEPENDENT, {}, 4096));
    EXPECT_EQ(reply.bytes_returned, 4096u);
    EXPECT_TRUE(reply.out == block);
    // A 100-byte output returns only the block's first 100 bytes.
    reply = send(1, bytes(KG_DEPENDENT, {}, 100));
    EXPECT_EQ(reply.bytes_returned, 100u);
    EXPECT_TRUE(std::equal(reply.out.begin(), reply.out.end(), block.begin()));
    reply = send(0, bytes(KG_DEPENDENT, {}, 12));
    EXPECT_EQ(reply.out[0], 'z');
    // Byte 10 is 0, not channel 1's 'K', so channel 0 answers from its own block padded with
    // zeros.
    EXPECT_EQ(reply.out[10], 0) << "channel 0's own block";
}

} // namespace
