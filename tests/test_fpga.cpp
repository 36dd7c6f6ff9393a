// FPGA configuration loads, driven through the control codes a configuration
// tool uses, against the simulated configuration port and mezzanine FPGA.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "board/fpga_port.h"
#include "board/mezz_fpga.h"
#include "board/remote_regs.h"
#include "harness/harness.h"
#include "os/tb_os.h"

namespace {

using tb::board::ConfigPort;
using tb::board::Dir;
using tb::board::MezzFpga;
using tb::board::RemoteRegs;
using tb::harness::CoreTest;
using tb::harness::Process;
using tb::harness::Request;
using tb::harness::StartOptions;

constexpr int kBoard = 0x10; // two channels, no remote stride
// Register offset on board 0 that port_writes() collects. Every serialiser access in the first
// test targets it, with width 4.
constexpr uint32_t kPort = 0xC4;
// The two port words clocked for one bit: kClock1 for a 1 and kClock0 for a 0. For 0xA5, MSB first
// (1010 0101), the first test expects kClock1, kClock0, kClock1, kClock0, kClock0, kClock1,
// kClock0, kClock1.
constexpr uint32_t kClock0 = 0xE0000, kClock1 = 0xF0000;
// Lock name that the mezzanine model records against the remote accesses made while the section is
// held. The section test expects it to be the only key.
constexpr char kMezzSection[] = "the board critical section (tag 56)";

// Deterministic byte stream from a 32-bit linear congruential step: the same seed always gives the
// same file, so a stream can be compared byte for byte. With seed 1 the state becomes 1103527590,
// and bits 16 to 23 give a first byte of 198.
std::vector<uint8_t> pattern(size_t n, uint32_t seed = 1)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        // Unsigned arithmetic, so the step wraps modulo 2^32.
        seed = seed * 1103515245u + 12345u;
        v[i] = static_cast<uint8_t>(seed >> 16);
    }
    return v;
}

// Fixture that boots one board with the remote profile. It hands the simulated configuration port
// and mezzanine FPGA to the tests, and it drives loads from proc's user memory through the device
// control codes.
class Fpga : public CoreTest {
  protected:
    std::shared_ptr<ConfigPort> port;
    std::shared_ptr<MezzFpga> mezz;
    // Remote register model of board 0, set only after start() has built the board.
    RemoteRegs *rr = nullptr;
    // User process whose memory holds the files and descriptors that the control codes point at.
    Process proc;

    // Must be called first in every test: port, mezz and rr are unset until it runs.
    void boot()
    {
        StartOptions o;
        o.profiles.push_back(tb::board::remote_profile());
        // Runs while start() builds the board, so the simulators are attached before the driver
        // first touches it.
        o.profiles.back().install.push_back([this](tb::board::Board &b) {
            port = ConfigPort::install(b);
            mezz = MezzFpga::install(b);
        });
        ASSERT_EQ(start({kBoard}, o), 0);
        rr = RemoteRegs::of(board(0));
        // Clears the access log and OS log after the boot's own traffic, so counts and logs in a
        // test see only that test's loads.
        tb::board::clear_accesses();
        tb::os::clear_log();
    }

    // A buf_args load request; the result as the code reports it in index.
    uint32_t load(uint32_t code, Kiv_Dev *d, const void *user, uint32_t size, uint32_t index = 0)
    {
        // Zero-initialised; index carries the mezzanine channel in and the load's outcome out.
        buf_args a{};
        a.addr = reinterpret_cast<uintptr_t>(user);
        a.index = index;
        a.size = size;
        Request r;
        r.code = code;
        r.arg(a);
        // Asks for the struct back, so the outcome written into index reaches the reply.
        r.out_size = sizeof a;
        const auto reply = tb::harness::ioctl(proc, d, r);
        // The ioctl itself is expected to succeed even for a failed load: failure shows only in
        // index, as 1 or 12 in the tests below.
        EXPECT_EQ(reply.result, 0);
        return reply.as<buf_args>().index;
    }
    // Main FPGA load through the given minor, with index 0.
    uint32_t load_main(const std::vector<uint8_t> &file, int minor = 0)
    {
        return load(KS_PROGRAM_FLASH, dev(minor), proc.put(file.data(), file.size()),
                    static_cast<uint32_t>(file.size()));
    }
    // Mezzanine load, with the channel passed in index.
    uint32_t load_mezz(const std::vector<uint8_t> &file, int channel, int minor = 0)
    {
        return load(KS_PROGRAM_MEZZANINE, dev(minor), proc.put(file.data(), file.size()),
                    static_cast<uint32_t>(file.size()), static_cast<uint32_t>(channel));
    }
    // Stores the mezzanine id through the given minor, channel 1 by default. The descriptor lives
    // in proc's memory and only its address goes in the kiv_buf. The last test stores through
    // minor 1 and loads through minor 0, so the id holds across minors.
    void set_mezz_id(int32_t id, int minor = 1)
    {
        KivMezzDescriptor desc{};
        desc.id = id;
        kiv_buf b{};
        b.value = reinterpret_cast<uintptr_t>(proc.put(desc));
        Request r;
        r.code = KS_MEZZ_ID;
        r.arg(b);
        ASSERT_EQ(tb::harness::ioctl(proc, dev(minor), r).result, 0);
    }
    // In order of issue; empty while board access logging is switched off.
    std::vector<uint32_t> port_writes() { return tb::board::writes_to(0, 0, kPort); }
    // Live allocations with this tag; 0 after a load means its work buffer was released on that
    // path.
    size_t outstanding(const std::string &tag)
    {
        size_t n = 0;
        for (const auto &a : tb::os::outstanding_allocations())
            n += a.tag == tag;
        return n;
    }
};

// ---- the serialiser --------------------------------------------------------------------

TEST_F(Fpga, ByteIsClockedMsbFirstAsEightPortWordsWithOptionalReadBack)
{
    boot();
    // Preset so the test can show that serialiser writes do not touch the driver's copy of the
    // interrupt configuration.
    dev(0)->m_DmaIntCfg = 0xC0;
    for (bool readback : {false, true}) {
        SCOPED_TRACE(readback ? "read-back" : "no read-back");
        Request rb;
        rb.code = KS_XILINX_READBACK;
        // 0x101 and 0x100 differ only above the low byte, so the flag becomes 1 or 0 from their
        // low bytes alone.
        rb.arg(uint32_t{readback ? 0x101u : 0x100u}); // only the low byte counts
        ASSERT_EQ(tb::harness::ioctl(proc, dev(0), rb).result, 0);
        EXPECT_EQ(dev(0)->m_read_back_xilinx, readback ? 1 : 0);

        tb::board::clear_accesses();
        // A 4-byte count, here 1 in little-endian order, followed by the one data byte 0xA5.
        const uint8_t data[] = {1, 0, 0, 0, 0xA5};
        Request r;
        r.code = KS_PROG_XILINX;
        r.in.assign(data, data + sizeof data);
        ASSERT_EQ(tb::harness::ioctl(proc, dev(0), r).result, 0);

        std::vector<tb::board::Access> want;
        for (uint32_t w : {kClock1, kClock0, kClock1, kClock0, kClock0, kClock1, kClock0, kClock1}) {
            want.push_back({0, 0, kPort, 4, Dir::write, w});
            // With read-back on, each write is followed by a read of the same port that returns
            // the written word.
            if (readback)
                want.push_back({0, 0, kPort, 4, Dir::read, w});
        }
        auto seen = tb::board::accesses();
        for (auto &a : seen)
            if (a.dir == Dir::read)
                a.value &= 0xFFFFF; // DONE and INIT are the port's own
        EXPECT_EQ(seen, want);
        EXPECT_EQ(dev(0)->m_DmaIntCfg, 0xC0) << "the serialiser's writes leave the copy alone";
    }
}

// ---- the main FPGA -----------------------------------------------------------------------

TEST_F(Fpga, MainLoadClocksTheFileInTwoBlocksBetweenStartAndEnd)
{
    boot();
    // 4097 bytes: one full 4096-byte work-buffer block, then a block of one byte.
    const auto file = pattern(4097);
    // DONE rises exactly after the last data bit, so the end phase adds no clocks.
    port->set_done_after_bits(8 * file.size());
    dev(0)->m_DmaIntCfg = 0xC0;

    EXPECT_EQ(load_main(file), 0u);
    EXPECT_EQ(port->stream(), file);
    EXPECT_EQ(port->bits(), 8u * file.size()) << "no end clocks: DONE was already up";
    // The start writes 0, then releases with 0xC0000.
    EXPECT_EQ(port->control_writes(), (std::vector<uint32_t>{0, 0xC0000}));
    const auto w = port_writes();
    // Two start words plus eight per byte: 2 + 32776 = 32778.
    ASSERT_EQ(w.size(), 2 + 8 * file.size());
    EXPECT_EQ(w[0], 0u) << "the start writes the whole word: interrupts off";
    EXPECT_EQ(w[1], 0xC0000u);
    // The start's write of 0 is also stored in channel 0's copy.
    EXPECT_EQ(dev(0)->m_DmaIntCfg, 0) << "kiv_set keeps channel 0's copy with the board";
    EXPECT_EQ(tb::harness::log_count("kiv_program_flash 0x"), 1u);
    EXPECT_EQ(outstanding("program_flash"), 0u);
}

TEST_F(Fpga, MainLoadOutcomesFollowDoneAndInit)
{
    struct Case {
        const char *name;
        // Counts for the simulated port: done_drop and init_rise are in reads during the start,
        // and done_extra is in clocks past the data. nullopt means the event never happens.
        std::optional<uint64_t> done_drop, init_rise, done_extra;
        size_t bytes;
        uint32_t result;
        // End clocks expected. The table shows the end phase allows 33: DONE after the 33rd still
        // loads, while needing a 34th fails after 34 writes.
        uint64_t end_writes;
    };
    const Case cases[] = {
        {"DONE at once", 0, 0, 0, 100, 0, 0},
        {"DONE after the 33rd end write", 5, 7, 33, 100, 0, 33},
        {"DONE would need a 34th", 0, 0, 34, 100, 1, 34},
        {"DONE never", 0, 0, std::nullopt, 100, 1, 34},
        {"INIT on the last read allowed", 0, 1000001, 0, 10, 0, 0},
        {"INIT one read too late", 0, 1000002, 0, 10, 1, 0},
        {"INIT never", 0, std::nullopt, 0, 10, 1, 0},
        {"empty file: start and end only", 0, 0, 3, 0, 0, 3},
    };
    boot();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tb::os::clear_log();
        // Access logging off for the loop: the port keeps its own stream and counters.
        tb::board::set_access_logging(false);
        port->set_done_drop_after(c.done_drop);
        port->set_init_rise_after(c.init_rise);
        // DONE is placed done_extra clocks after the file's last bit; nullopt keeps it low.
        port->set_done_after_bits(c.done_extra ? std::optional<uint64_t>(8 * c.bytes + *c.done_extra)
                                               : std::nullopt);
        const auto file = pattern(c.bytes, 7);
        const uint64_t programs = port->programs();
        EXPECT_EQ(load_main(file), c.result);
        tb::board::set_access_logging(true);
        EXPECT_EQ(port->programs(), programs + 1);
        // Only a start that saw INIT within its bound goes on to clock data.
        const bool started = c.init_rise && *c.init_rise < 1000002;
        if (started) {
            const auto seen = port->stream();
            // The stream may run past the file, because 33 or 34 end clocks add whole bytes.
            ASSERT_GE(seen.size(), file.size());
            EXPECT_TRUE(std::equal(file.begin(), file.end(), seen.begin()));
            EXPECT_EQ(port->bits(), 8 * c.bytes + c.end_writes);
        } else {
            EXPECT_EQ(port->bits(), 0u) << "nothing clocked after a failed start";
        }
        // This message marks a failure in the end phase, so it appears only for a load that
        // started and then failed.
        EXPECT_EQ(tb::harness::log_count("> 32 writes without done - fail"),
                  c.result == 1 && started ? 1u : 0u);
        EXPECT_EQ(outstanding("program_flash"), 0u);
    }
}

// The start's first wait has the longest bound of any poll: 10,000,002
// reads that all show DONE, then the load fails without releasing the FPGA.
TEST_F(Fpga, MainLoadFailsWhenDoneNeverDropsAtItsStart)
{
    boot();
    tb::board::set_access_logging(false);
    port->set_done_drop_after(std::nullopt);
    port->set_done_after_bits(0);
    // Counted from here, so reads made during boot are excluded.
    const uint64_t reads = port->reads();
    EXPECT_EQ(load_main(pattern(10)), 1u);
    tb::board::set_access_logging(true);
    // The whole start bound: 10,000,002 reads, all with DONE still up.
    EXPECT_EQ(port->reads() - reads, 10000002u);
    EXPECT_EQ(port->control_writes(), std::vector<uint32_t>{0}) << "never released to configure";
    EXPECT_EQ(port->bits(), 0u);
    EXPECT_EQ(outstanding("program_flash"), 0u);
}

TEST_F(Fpga, MainLoadWithoutAWorkBufferTouchesNothing)
{
    boot();
    tb::os::fail_alloc_tag("program_flash");
    // 12 comes back before the port is written at all, not even the start word.
    EXPECT_EQ(load_main(pattern(100)), 12u);
    EXPECT_TRUE(port_writes().empty());
    EXPECT_EQ(tb::harness::log_count("Unable to allocate 4096 bytes for work buffer in program_flash"), 1u);
    tb::os::clear_alloc_faults();
}

// A block the user copy cannot fetch ends the load: the FPGA never sees
// the work buffer's old bytes in its place.
TEST_F(Fpga, MainLoadEndsAtABlockTheUserCopyRefuses)
{
    boot();
    port->set_done_after_bits(0);
    const auto file = pattern(4096);
    auto *user = static_cast<uint8_t *>(proc.put(file.data(), file.size()));
    // The allocation is one page: the second block runs off its end.
    EXPECT_EQ(load(KS_PROGRAM_FLASH, dev(0), user, 3 * 4096), 1u);
    EXPECT_EQ(port->stream(), file);
    // Exactly the first block's bits: no refetched or stale block and no end clocks.
    EXPECT_EQ(port->bits(), 8u * 4096) << "no stale block, no end clocks";
    EXPECT_EQ(outstanding("program_flash"), 0u);
}

// ---- mezzanine FPGAs -----------------------------------------------------------------------

TEST_F(Fpga, MezzanineWithoutAKnownIdFailsBeforeTouchingTheBoard)
{
    boot();
    // The first pass stores no id, so it loads with whatever id the board booted with.
    for (int32_t id : {0xFFFF, 0, 5, 32, 34, -1}) {
        SCOPED_TRACE(id);
        if (id != 0xFFFF)
            set_mezz_id(id);
        tb::os::clear_log();
        rr->clear_log();
        EXPECT_EQ(load_mezz(pattern(10), 0), 1u);
        EXPECT_EQ(tb::harness::log_count("Err, unsupported Mezzanine board."), 1u);
        // Failure comes before any remote register access.
        EXPECT_TRUE(rr->log().empty());
        EXPECT_EQ(outstanding("program_mezzanine"), 0u);
    }
}

// Which status bits and which control bits a load uses, by id and channel:
// the FPGA is wired to exactly those, so only the right choice loads.
TEST_F(Fpga, MezzanineBitsFollowIdAndChannel)
{
    struct Control {
        // keep masks the control bits that the assert step preserves, and start is ORed in.
        uint8_t keep, start;
        bool chan0;
    };
    constexpr Control kChan0 = {0x9C, 0x03, true}, kOther = {0x93, 0x0C, false};
    struct Case {
        int32_t id;
        int channel;
        MezzFpga::Wiring wiring; // base, INIT, DONE, PROG_L
        Control control;
    };
    const Case cases[] = {
        {24, 1, {0x40, 0x01, 0x02, 0x02}, kChan0}, {4, 0, {0x40, 0x01, 0x02, 0x08}, kOther},
        {23, 1, {0x40, 0x04, 0x08, 0x08}, kOther}, {6, 0, {0x40, 0x01, 0x02, 0x02}, kChan0},
        {21, 2, {0x40, 0x01, 0x02, 0x08}, kOther}, {31, 1, {0x40, 0x01, 0x02, 0x02}, kChan0},
        {18, 1, {0x40, 0x01, 0x02, 0x08}, kOther}, {33, 1, {0x40, 0x04, 0x08, 0x08}, kOther},
    };
    boot();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "id " << c.id << " channel " << c.channel);
        mezz->rewire(c.wiring);
        set_mezz_id(c.id);
        // Seeded by id, so each case streams a different file.
        const auto file = pattern(100, static_cast<uint32_t>(c.id));
        mezz->set_done_after_bytes(file.size());
        const uint8_t before = mezz->control();
        const size_t writes = mezz->control_writes().size();
        const size_t aux_before = mezz->aux_writes().size();
        EXPECT_EQ(load_mezz(file, c.channel), 0u);
        EXPECT_EQ(mezz->stream(), file);

        // Worked through with kChan0 and before = 0xFF: asserted 0x9F, released 0x9D once PROG_L
        // 0x02 drops, and data (0x9D & ~0x10) | 0x60 = 0xED.
        const uint8_t asserted = (before & c.control.keep) | c.control.start;
        const uint8_t released = asserted & ~c.wiring.prog_l;
        // With kOther and before = 0: asserted 0x0C, released 0x04, data 0x74.
        const uint8_t data = c.control.chan0 ? (released & ~0x10) | 0x60 : released | 0x70;
        auto ctl = mezz->control_writes();
        // The model's write lists accumulate over cases, so earlier writes are dropped first.
        ctl.erase(ctl.begin(), ctl.begin() + static_cast<long>(writes));
        EXPECT_EQ(ctl, (std::vector<uint8_t>{asserted, released, data}));

        auto aux = mezz->aux_writes();
        aux.erase(aux.begin(), aux.begin() + static_cast<long>(aux_before));
        // Id 23 writes aux 1 then 0, id 31 writes 1 only, and the other ids leave aux untouched.
        const std::vector<uint8_t> want_aux = c.id == 23 ? std::vector<uint8_t>{1, 0}
                                              : c.id == 31 ? std::vector<uint8_t>{1}
                                                           : std::vector<uint8_t>{};
        EXPECT_EQ(aux, want_aux) << "aux control stays 1 only after id 31";
    }
}

TEST_F(Fpga, MezzanineFifoRoomIsRespectedAndOrderKept)
{
    boot();
    set_mezz_id(10);
    // Four blocks: three full ones and 100 bytes.
    const auto file = pattern(3 * 4096 + 100, 3);
    for (uint32_t rate : {1u, 4u, 15u}) {
        SCOPED_TRACE(rate);
        // Bytes the FIFO drains per status read; lower rates force more waiting between writes.
        mezz->set_drain_per_status_read(rate);
        mezz->set_done_after_bytes(file.size());
        EXPECT_EQ(load_mezz(file, 0), 0u);
        EXPECT_EQ(mezz->stream(), file);
        EXPECT_EQ(mezz->overflows(), 0u);
        EXPECT_LE(mezz->max_fill(), MezzFpga::kFifoBytes);
    }
    // Checked after all three runs, so the peak fill over the whole loop reached capacity.
    EXPECT_EQ(mezz->max_fill(), MezzFpga::kFifoBytes) << "the FIFO is used to the brim";
}

TEST_F(Fpga, MezzanineRemoteAccessesEachRunInsideTheSection)
{
    boot();
    set_mezz_id(23);
    mezz->rewire({0x40, 0x04, 0x08, 0x08});
    const auto file = pattern(5000);
    mezz->set_done_after_bytes(file.size());
    // Makes rr count every remote access made outside the section.
    rr->require_critical_section(true);
    EXPECT_EQ(load_mezz(file, 1), 0u);
    rr->require_critical_section(false);
    EXPECT_EQ(rr->unlocked_accesses(), 0u);
    const auto by_lock = mezz->accesses_by_lock();
    ASSERT_EQ(by_lock.size(), 1u);
    EXPECT_EQ(by_lock.begin()->first, kMezzSection);
    // At least one access per byte sent.
    EXPECT_GE(by_lock.begin()->second, file.size());
}

TEST_F(Fpga, MezzanineDoneDuringTheFirstBlockEndsTheLoadAndStrobesId17)
{
    boot();
    set_mezz_id(17);
    mezz->rewire({0x40, 0x01, 0x02, 0x08});
    const auto file = pattern(3 * 4096, 5);
    // DONE rises 1000 bytes into the 4096-byte first block.
    mezz->set_done_after_bytes(1000);
    EXPECT_EQ(load_mezz(file, 0), 0u);
    const auto sent = mezz->stream();
    EXPECT_LT(sent.size(), 4096u);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), file.begin()));
    const auto ctl = mezz->control_writes();
    ASSERT_GE(ctl.size(), 3u);
    EXPECT_EQ(ctl.front(), 0) << "id 17 clears its control first";
    // The last three control writes are a pulse: the data-phase word, then with bit 7 cleared,
    // then with it set.
    const uint8_t c = ctl[ctl.size() - 3]; // the data-phase word the pulse reads back
    EXPECT_EQ(ctl[ctl.size() - 2], c & 0x7F);
    EXPECT_EQ(ctl.back(), c | 0x80);
    // The logged size is the file's 12288 bytes, though fewer were sent.
    EXPECT_EQ(tb::harness::log_count("1 loops 12288 bytes"), 1u);
}

TEST_F(Fpga, MezzanineFailuresLeavePromLAndAuxAsTheirStepRequires)
{
    // Wiring under which these cases run on channel 1.
    constexpr MezzFpga::Wiring kId23 = {0x40, 0x04, 0x08, 0x08}; // on channel 1
    constexpr MezzFpga::Wiring kChan0 = {0x40, 0x01, 0x02, 0x02}; // ids 24 and 30
    struct Case {
        const char *name;
        int32_t id;
        MezzFpga::Wiring wiring;
        std::function<void(MezzFpga &)> script;
        const char *message;
        bool prog_l_at_end; // PROG_L left asserted
        // Aux value left after the failure; set_aux(0) before each case makes it show only what
        // the load wrote.
        uint8_t aux_at_end;
    };
    const Case cases[] = {
        {"INIT high under PROG_L", 23, kId23, [](MezzFpga &m) { m.set_init_high_in_reset(true); },
         "Error, INIT still high when PROG_L to FPGA is asserted low", true, 1},
        {"DONE high under PROG_L", 24, kChan0, [](MezzFpga &m) { m.set_done_high_in_reset(true); },
         "Error, DONE still high when PROG_L to FPGA is asserted low", true, 0},
        {"INIT stays low", 23, kId23, [](MezzFpga &m) { m.set_init_stays_low(true); },
         "Error, INIT still low after PROG_L to FPGA is high", false, 1},
        {"INIT drops in block 1", 23, kId23, [](MezzFpga &m) { m.set_init_drop_after_bytes(5000); },
         "Failed on chunk 1 (8192 bytes) base=4096", true, 0},
        {"FIFO never drains", 24, kChan0, [](MezzFpga &m) { m.set_drain_per_status_read(0); },
         "Failed on chunk 0 (4096 bytes) base=0", true, 0},
        {"DONE never", 24, kChan0, [](MezzFpga &) {},
         "Error, DONE is not high after configuration file was written", true, 0},
        {"id 30: INIT drops, the load goes on to DONE", 30, kChan0,
         [](MezzFpga &m) { m.set_init_drop_after_bytes(100); },
         "Error, DONE is not high after configuration file was written", true, 0},
    };
    boot();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // mezz persists across cases, so every knob is reset before the case's script applies its
        // fault.
        mezz->rewire(c.wiring);
        mezz->set_init_high_in_reset(false);
        mezz->set_done_high_in_reset(false);
        mezz->set_init_stays_low(false);
        mezz->set_init_drop_after_bytes(std::nullopt);
        mezz->set_drain_per_status_read(15);
        mezz->set_done_after_bytes(std::nullopt);
        set_mezz_id(c.id);
        mezz->set_aux(0);
        c.script(*mezz);
        tb::os::clear_log();
        EXPECT_EQ(load_mezz(pattern(2 * 4096 + 10), 1), 1u);
        EXPECT_EQ(tb::harness::log_count(c.message), 1u);
        EXPECT_EQ((mezz->control() & c.wiring.prog_l) != 0, c.prog_l_at_end);
        EXPECT_EQ(mezz->aux(), c.aux_at_end);
        EXPECT_EQ(outstanding("program_mezzanine"), 0u);
        if (c.id == 30) {
            // Id 30 ignores the INIT drop: no block failure is logged, only the missing DONE.
            EXPECT_EQ(tb::harness::log_count("Failed on chunk"), 0u);
        }
    }
}

TEST_F(Fpga, MezzanineWithoutAWorkBufferAnswers12)
{
    boot();
    set_mezz_id(24);
    rr->clear_log();
    tb::os::fail_alloc_tag("program_mezzanine");
    EXPECT_EQ(load_mezz(pattern(10), 0), 12u);
    tb::os::clear_alloc_faults();
    // Failure comes before any remote register access.
    EXPECT_TRUE(rr->log().empty());
    // The same message text is expected as for the main load's buffer failure.
    EXPECT_EQ(tb::harness::log_count("Unable to allocate 4096 bytes for work buffer in program_flash"), 1u);
}

// ---- as a configuration tool does it ---------------------------------------------------------

TEST_F(Fpga, ConfigurationToolLoadsBothFpgasFromUserMemory)
{
    boot();
    // Main FPGA: 256 KB, about two million port writes; the port keeps the
    // stream itself, so the board's access log stays off.
    const auto bitfile = pattern(256 * 1024, 11);
    // Start events come early (DONE drops on read 3, INIT rises on read 2), and DONE rises five
    // clocks after the data.
    port->set_done_drop_after(3);
    port->set_init_rise_after(2);
    port->set_done_after_bits(8 * bitfile.size() + 5);
    tb::board::set_access_logging(false);
    const uint64_t writes = port->writes();
    EXPECT_EQ(load_main(bitfile, 1), 0u);
    tb::board::set_access_logging(true);
    // 2 start words + 2,097,152 data clocks + 5 end clocks = 2,097,159.
    EXPECT_EQ(port->writes() - writes, 2 + 8 * bitfile.size() + 5);
    // Compared with == rather than EXPECT_EQ, so a mismatch does not print two 256 KB vectors.
    EXPECT_TRUE(port->stream() == bitfile) << "the five end clocks make no whole byte";

    // Mezzanine: descriptor stored through channel 1, the load through channel 0.
    const auto mezzfile = pattern(40000, 13);
    // Id stored through minor 1, so the load through minor 0 relies on it being per board.
    set_mezz_id(26, 1);
    // Six bytes drained per status read, so the 40000-byte file waits for FIFO room many times.
    mezz->set_drain_per_status_read(6);
    mezz->set_done_after_bytes(mezzfile.size());
    EXPECT_EQ(load_mezz(mezzfile, 0, 0), 0u);
    EXPECT_TRUE(mezz->stream() == mezzfile);
    EXPECT_EQ(mezz->overflows(), 0u);
}

} // namespace
