// The exported PROM routines: dispatch by flash type, the parallel
// families (direct and boot controller) against the simulated NOR chip,
// and the small utilities.
#include <functional>

#include "flash_fixture.h"

#include "os/tb_os.h"

namespace {

using namespace flashtest;
using tb::harness::log_count;

// Board id handed to boot() for every test here that needs no special board; the SPI tests in the
// serial file boot the same id 0x10.
constexpr int kPlainId = 0x10; // a board whose PROM is reached directly

// ---- dispatch -----------------------------------------------------------------

struct Touch {
    // One row per board. The flash type here is passed unchanged to every dispatch call made on
    // that board.
    int ftype;
    // Each flag says whether that one request is expected to leave any traffic on the board's PROM
    // bus. The check is on the bus log, not on the data.
    bool read, read8, program, byte_program, reset;
    int erase; // result of kiv_sector_erase(dev, 1, 0x10000) on a fresh chip; 99: any
    // Expected separately from the erase result: FTYPE_BT2 answers 0 yet puts nothing on the bus,
    // while the rows that answer -1 touch nothing either.
    bool erase_touches;
};

// What each flash type's request reaches; every "false" is a request that
// must not touch the board.
constexpr Touch kMatrix[] = {
    {FTYPE_X, true, true, true, true, true, 0, true},
    {FTYPE_BT, true, true, true, true, true, 0, true},
    {FTYPE_LTX, false, false, false, false, false, -1, false},
    {FTYPE_SPI, true, true, true, true, true, 0, true},
    {FTYPE_BT2, true, true, true, true, true, 0, false},
    {FTYPE_F16, true, false, true, false, true, 0, true},
    {FTYPE_MIC, true, false, true, false, false, 0, true},
    {FTYPE_F16A, true, false, true, false, true, 0, true},
    {8, false, false, false, false, false, -1, false},
    {-1, false, false, false, false, false, -1, false},
};

// Each board of a multi-board boot gets the simulated PROM of one flash type, so one test can run
// every type side by side and check that none leaks onto another board.
class Dispatch : public FlashTest {
protected:
    // A board whose PROM answers the type's family.
    void fit(int b, int ftype)
    {
        // FTYPE_LTX, 8 and -1 fall to the default case with nothing installed. Their matrix rows
        // therefore rely on the dispatch refusing them, since any access would still show up in
        // the bus log.
        switch (ftype) {
        case FTYPE_X:
            fl::ParallelPort::install(board(b), fl::kAm29F010, false);
            break;
        case FTYPE_BT:
        case FTYPE_BT2:
            // Both boot controller types sit behind the controller (true); they differ only in the
            // part placed on the port.
            fl::ParallelPort::install(board(b), ftype == FTYPE_BT ? fl::kAm29LV040B : fl::kS29GL064N, true);
            break;
        case FTYPE_SPI:
            fl::SpiFlash::install(board(b), fl::kW25P16);
            break;
        case FTYPE_MIC:
            fl::MicronFlash::install(board(b), fl::kN25Q064A);
            break;
        case FTYPE_F16:
        case FTYPE_F16A:
            // The flag selects the second bridge variant, so FTYPE_F16 and FTYPE_F16A share one
            // simulated chip type.
            fl::Bridge16::install(board(b), fl::kS29GL256S, ftype == FTYPE_F16A);
            break;
        default:
            break; // nothing answers: any access would read plain memory
        }
    }
};

TEST_F(Dispatch, EveryTypeReachesItsFamilyOrNothing)
{
    // n rows means n boards, with row b on board b. That mapping lets the loop at the end require
    // every other board's bus to stay empty.
    constexpr int n = int(sizeof kMatrix / sizeof kMatrix[0]);
    boot(kPlainId, n);
    for (int b = 0; b < n; ++b) {
        const Touch &t = kMatrix[b];
        SCOPED_TRACE("ftype " + std::to_string(t.ftype));
        fit(b, t.ftype);
        Kiv_Dev *d = dev(2 * b); // two channels per board
        // The buffer starts as 1, 2, 3, 4, which sums to 10. A read that never reaches the board
        // must leave that sum unchanged.
        uint8_t buf[4] = {1, 2, 3, 4};
        uint8_t data[2] = {0x12, 0x34};

        // Each request starts from empty bus logs, so every flag is judged on that request's
        // traffic alone.
        clear();
        // The block read hands back the buffer pointer it was given, even for the types that read
        // nothing.
        EXPECT_EQ(kiv_flash_block_read(d, 0x100, buf, 4, t.ftype), buf);
        EXPECT_EQ(!prom_bus(b).empty(), t.read) << "block read";
        if (!t.read) {
            EXPECT_EQ(buf[0] + buf[1] + buf[2] + buf[3], 10) << "buffer left as it was";
        }

        clear();
        const uint8_t v = kiv_flash_read8(d, 0x100, t.ftype);
        EXPECT_EQ(!prom_bus(b).empty(), t.read8) << "read8";
        if (!t.read8) {
            // A type that cannot read a single byte answers 0 instead of reading plain memory.
            EXPECT_EQ(v, 0);
        }

        clear();
        kiv_flash_block_program(d, 0x200, data, 2, t.ftype);
        EXPECT_EQ(!prom_bus(b).empty(), t.program) << "block program";

        clear();
        kiv_flash_byte_program(d, 0x300, 0x56, t.ftype);
        EXPECT_EQ(!prom_bus(b).empty(), t.byte_program) << "byte program";

        clear();
        // Sector 1 of 0x4000 bytes. The answer is 0 for every known type and -1 for FTYPE_LTX and
        // the two unknown types.
        EXPECT_EQ(kiv_sector_erase(d, 1, 0x4000, t.ftype), t.erase) << "erase";
        EXPECT_EQ(!prom_bus(b).empty(), t.erase_touches) << "erase";

        clear();
        kiv_flash_reset(d, t.ftype);
        EXPECT_EQ(!prom_bus(b).empty(), t.reset) << "reset";
        // Nothing reached another board.
        for (int o = 0; o < n; ++o) {
            if (o != b) {
                EXPECT_TRUE(prom_bus(o).empty());
            }
        }
    }
}

// Other kernel code may hand a null buffer: nothing is programmed, read or
// compared, on any family and with any count (0 means "the string in the
// buffer" on the 16-bit bridge), and the family routines with a result
// answer failure.
TEST_F(Dispatch, NullBufferTouchesNothingOnAnyFamily)
{
    // Same order as the first eight rows of kMatrix. This fixes the boards used at the end: board
    // 3 is SPI, 5 the 16-bit bridge, 6 the serial bridge and 7 the second bridge variant.
    constexpr int kTypes[] = {FTYPE_X, FTYPE_BT, FTYPE_LTX, FTYPE_SPI, FTYPE_BT2,
                              FTYPE_F16, FTYPE_MIC, FTYPE_F16A};
    constexpr int n = int(sizeof kTypes / sizeof kTypes[0]);
    boot(kPlainId, n);
    for (int b = 0; b < n; ++b) {
        const int t = kTypes[b];
        SCOPED_TRACE("ftype " + std::to_string(t));
        fit(b, t);
        Kiv_Dev *d = dev(2 * b);
        // Count 0 is the string case on the 16-bit bridge. 300 is more than one 256-byte page or
        // SPI read, so the splitting paths are covered too.
        for (kiv_u32 count : {0u, 1u, 4u, 300u}) {
            SCOPED_TRACE(count);
            clear();
            kiv_flash_block_program(d, 0x100, nullptr, count, t);
            EXPECT_EQ(kiv_flash_block_read(d, 0x100, nullptr, count, t), nullptr);
            // Verify and program_flashid have no result to check; only the empty bus after all
            // four calls is asserted.
            kiv_flash_verify(d, 0x100, nullptr, (int)count, t);
            kiv_program_flashid(d, 0x100, nullptr, (int)count, t, 1);
            EXPECT_TRUE(prom_bus(b).empty());
        }
    }
    // Channel 2·b of the board that kTypes order gave each family.
    Kiv_Dev *spi = dev(2 * 3), *mic = dev(2 * 6), *f16 = dev(2 * 5), *f16a = dev(2 * 7);
    clear();
    // The SPI image write refuses a null buffer with -1, whether its last argument is 0 or 1.
    EXPECT_EQ(kiv::flash::spi_block_program(spi, 0, 4, nullptr, 0), -1);
    EXPECT_EQ(kiv::flash::spi_block_program(spi, 0, 4, nullptr, 1), -1);
    // 0xFFFFFFFF is the serial bridge writer's failure value, the same one a refused write enable
    // gives.
    EXPECT_EQ(kiv::flash::mic_write_flash(mic, 0x02, 0x100, nullptr, 4, 1, 6, 1), 0xFFFFFFFFu);
    kiv::flash::mic_page_program(mic, 0x100, nullptr, 4);
    kiv::flash::f16_wr_flash(f16, 0x100, nullptr, 0);
    kiv::flash::f16a_wr_flash(f16a, 0x100, nullptr, 0);
    // Re-checks every board after the family routines were called directly, bypassing the
    // dispatch.
    for (int b = 0; b < n; ++b)
        EXPECT_TRUE(prom_bus(b).empty()) << b;
}

TEST_F(Dispatch, WriteSizeAndVerifyOnlyOnSpi)
{
    // Only the two 16-bit bridge types address in 2-byte units. Every other value, including
    // out-of-range types from -2 to 9, answers 1.
    for (int t = -2; t < 10; ++t)
        EXPECT_EQ(kiv_flash_writesize(t), t == FTYPE_F16 || t == FTYPE_F16A ? 2u : 1u) << t;
    Kiv_Dev *d = boot(kPlainId);
    // Debug level 1 is needed for the refusal message to print.
    d->m_DebugLevel = 1;
    uint8_t data[4] = {};
    kiv_flash_verify(d, 0, data, 4, FTYPE_BT);
    EXPECT_EQ(log_count("Oops! Can't verify type 1 FPGA with kiv_flash_verify (flovik internal)"), 1u);
    EXPECT_TRUE(prom_bus().empty());
    d->m_DebugLevel = 0;
    // At level 0 a second refused verify prints nothing, so the "Oops!" count stays at the one
    // line from the FTYPE_BT call.
    kiv_flash_verify(d, 0, data, 4, FTYPE_X);
    EXPECT_EQ(log_count("Oops!"), 1u) << "prints only above level 0";
}

// Where each family erases: the parallel ones at sector x sector size (the
// oldest parts have 16 KB sectors), the serial and bridge ones at sector x
// 64K whatever size they are given.
TEST_F(Dispatch, SectorEraseAddressOfEveryFamily)
{
    struct Case {
        const char *name;
        int ftype;
        kiv_u32 sector, sec_size;
        // Byte address expected in the family's erased_sectors list.
        uint32_t at;
    };
    // Worked numbers for the parallel families: 3 × 0x4000 = 0xC000, 6 × 0x4000 = 0x18000 and 3 ×
    // 0x10000 = 0x30000. The serial and bridge rows all give 3 × 0x10000 = 0x30000, whatever their
    // sec_size, even the odd 0x1234.
    const Case cases[] = {
        {"direct, 16 KB sectors", FTYPE_X, 3, 0x4000, 0xC000},
        {"boot controller, 16 KB sectors", FTYPE_BT, 3, 0x4000, 0xC000},
        {"boot controller, 16 KB sectors, past 64K", FTYPE_BT, 6, 0x4000, 0x18000},
        {"boot controller, 64 KB sectors", FTYPE_BT, 3, 0x10000, 0x30000},
        {"SPI", FTYPE_SPI, 3, 0x1234, 0x30000},
        {"Micron", FTYPE_MIC, 3, 0x4000, 0x30000},
        {"16-bit bridge", FTYPE_F16, 3, 0x4000, 0x30000},
        {"16-bit bridge, second variant", FTYPE_F16A, 3, 0x4000, 0x30000},
    };
    constexpr int n = int(sizeof cases / sizeof cases[0]);
    boot(kPlainId, n);
    for (int b = 0; b < n; ++b) {
        const Case &c = cases[b];
        SCOPED_TRACE(c.name);
        // Each simulation keeps its erased_sectors in a different place (the parallel one inside
        // chip()). The lambda captures the shared_ptr so the right list can be read after the
        // erase.
        std::function<std::vector<uint32_t>()> erased;
        switch (c.ftype) {
        case FTYPE_X:
        case FTYPE_BT: {
            // The sector size picks the part: 0x4000 gives the 16 KB-sector kAm29F010, anything
            // else kAm29LV040B. The flag puts FTYPE_BT behind the boot controller even with the
            // small part.
            auto p = fl::ParallelPort::install(board(b), c.sec_size == 0x4000 ? fl::kAm29F010 : fl::kAm29LV040B,
                                               c.ftype == FTYPE_BT);
            erased = [p] { return p->chip().erased_sectors; };
            break;
        }
        case FTYPE_SPI: {
            auto p = fl::SpiFlash::install(board(b), fl::kW25P16);
            erased = [p] { return p->erased_sectors; };
            break;
        }
        case FTYPE_MIC: {
            auto p = fl::MicronFlash::install(board(b), fl::kN25Q064A);
            erased = [p] { return p->erased_sectors; };
            break;
        }
        default: {
            auto p = fl::Bridge16::install(board(b), fl::kS29GL256S, c.ftype == FTYPE_F16A);
            erased = [p] { return p->erased_sectors; };
            break;
        }
        }
        EXPECT_EQ(kiv_sector_erase(dev(2 * b), c.sector, c.sec_size, c.ftype), 0);
        // Exactly one erase, and at the computed address.
        EXPECT_EQ(erased(), std::vector<uint32_t>{c.at});
    }
}

TEST_F(Dispatch, SerialAndBridgeErasesTakeSectorTimes64K)
{
    Kiv_Dev *d = boot(kPlainId);
    auto spi = fl::SpiFlash::install(board(0), fl::kW25P16);
    // Sector 3 with a size of 0x1234: the size is ignored and the erase lands at 3 × 0x10000.
    EXPECT_EQ(kiv_sector_erase(d, 3, 0x1234, FTYPE_SPI), 0);
    ASSERT_EQ(spi->erased_sectors, std::vector<uint32_t>{0x30000});
}

// ---- utilities ----------------------------------------------------------------

TEST(FlashUtil, SmallRoutines)
{
    // swap32 reverses the byte order of a 32-bit word.
    EXPECT_EQ(swap32(0x11223344u), 0x44332211u);
    // Either slash kind counts; a string without one, even the empty string, gives 0.
    EXPECT_EQ(has_slashes("a/b"), 1);
    EXPECT_EQ(has_slashes("a\\b"), 1);
    EXPECT_EQ(has_slashes("abc"), 0);
    EXPECT_EQ(has_slashes(""), 0);
    // The setter answers the value it stored, and the getter then reads it back.
    EXPECT_EQ(kiv_flash_set_debug_fast(7), 7);
    EXPECT_EQ(kiv_flash_get_debug_fast(), 7);
    kiv_flash_set_do_fast(3);
    kiv_flash_set_force_slow(5);
    EXPECT_EQ(kiv_flash_get_do_fast(), 3);
    EXPECT_EQ(kiv_flash_get_force_slow(), 5);
    // These are shared settings, so they are put back to 0 to keep later tests starting from zero.
    kiv_flash_set_debug_fast(0);
    kiv_flash_set_do_fast(0);
    kiv_flash_set_force_slow(0);
    uint8_t b[5] = {1, 2, 3, 4, 5};
    // Only the first four bytes are cleared: b[3] becomes 0 and b[4] keeps 5, so the sum is 5.
    kiv_zero(b, 4);
    EXPECT_EQ(b[3] + b[4], 5);
}

// ---- direct access ------------------------------------------------------------------

// A plain board with one parallel part on its port, direct or behind the
// boot controller.
template <const fl::NorPart &Part, bool Controller>
class PortTest : public FlashTest {
protected:
    // Boots one plain board and puts Part on its parallel port, either direct or behind the boot
    // controller as Controller says.
    void SetUp() override
    {
        d = boot(kPlainId);
        port = fl::ParallelPort::install(board(0), Part, Controller);
    }
    Kiv_Dev *d = nullptr;
    // Held so the tests can reach the simulated chip's memory, counters and fault switches.
    std::shared_ptr<fl::ParallelPort> port;
};

using Direct = PortTest<fl::kAm29F010, false>;

TEST_F(Direct, ByteThatReadsBackAtOnceTakesOnePoll)
{
    // With no busy reads the chip returns the programmed byte on its first poll.
    port->chip().program_busy_reads = 0;
    // Even at debug level 3 a byte that reads back at once logs neither the failure nor the
    // maxloops message.
    d->m_DebugLevel = 3;
    kiv_flash_byte_program(d, 0x1234, 0x5A, FTYPE_X);
    // Unlock cycles 0xAA, 0x55 and 0xA0 go to 0x5555, 0x2AAA and 0x5555. The data byte then goes
    // to 0x1234 with 0x01800000 in the address word. A single poll follows: address word
    // 0x00801234, then a data read returning 0x5A.
    EXPECT_TRUE(bus_is({
        WD(0xAA), RA(), WA(0x01005555), RA(),
        WD(0x55), RA(), WA(0x01002AAA), RA(),
        WD(0xA0), RA(), WA(0x01005555), RA(),
        WD(0x5A), RA(), WA(0x01801234), RA(),
        RA(), WA(0x00801234), RA(), RD(0x5A),
    }));
    EXPECT_EQ(port->chip().mem()[0x1234], 0x5A);
    // maxloops is shared state that records the longest poll count seen; after one poll it is at
    // least 1.
    EXPECT_GE(kiv::flash::maxloops, 1);
    EXPECT_EQ(log_count("xbyte_program"), 0u);
    EXPECT_EQ(log_count("maxloops"), 0u);
}

TEST_F(Direct, ReadWriteAndResetSequences)
{
    port->chip().mem()[0x77] = 0xC3;
    EXPECT_EQ(kiv_flash_read8(d, 0x77, FTYPE_X), 0xC3);
    EXPECT_TRUE(bus_is({RA(), WA(0x00800077), RA(), RD()}));
    clear();
    kiv_flash_reset(d, FTYPE_X);
    EXPECT_TRUE(bus_is({
        RA(), WD(0xAA), RA(), WA(0x01805555),
        RA(), WD(0x55), RA(), WA(0x01802AAA),
        RA(), WD(0xF0), RA(), WA(0x01805555),
    }));
    EXPECT_EQ(port->chip().resets, 1u);
    // An address past bit 22 never reaches the command bits.
    clear();
    (void)kiv_flash_read8(d, 0x01800077, FTYPE_X);
    // Entry 1 is the address word. Passing 0x01800077 yields the same 0x00800077 as a plain read
    // of 0x77, and programs stays 0, so no write cycle came from the high bits.
    EXPECT_EQ(prom_bus()[1].value, 0x00800077u);
    EXPECT_EQ(port->chip().programs, 0u);
}

TEST_F(Direct, ByteThatNeverReadsBackGivesUpWithAMessagePer101Polls)
{
    port->chip().program_busy_reads = 0;
    // Starting from 0, a 0xFF write can never read back, so every poll of the first byte fails.
    port->chip().mem()[0x10] = 0x00; // a program cannot raise bits
    d->m_DebugLevel = 1;
    uint8_t data[2] = {0xFF, 0x11};
    kiv_flash_block_program(d, 0x10, data, 2, FTYPE_X);
    // The first byte never reads back: the wait ends, the block goes on.
    EXPECT_EQ(prom_reads(fl::kDataReg), size_t(kiv::flash::kXProgramPolls) + 1);
    // One message per full 101 polls, using integer division, so a poll limit below 101 would
    // print nothing.
    EXPECT_EQ(log_count("xbyte_program: failed on 10 data ff val 0"),
              size_t(kiv::flash::kXProgramPolls / 101));
    // The second byte is still written after the first gave up.
    EXPECT_EQ(port->chip().mem()[0x11], 0x11);
    // The routine itself does not call the given-up byte done.
    EXPECT_EQ(kiv::flash::xbyte_program(d, 0x10, 0xFF), 1);
    EXPECT_EQ(kiv::flash::xbyte_program(d, 0x12, 0x22), 0);
}

TEST_F(Direct, SlowByteRaisesMaxloopsWithAMessage)
{
    // Busy for 11 reads, the byte matches on the 12th poll. maxloops rises to 12 and the message
    // shows the address in hex (20) and the count.
    port->chip().program_busy_reads = 11;
    d->m_DebugLevel = 1;
    kiv_flash_byte_program(d, 0x20, 0x42, FTYPE_X);
    EXPECT_EQ(kiv::flash::maxloops, 12);
    EXPECT_EQ(log_count("maxloops 20 12"), 1u);
}

TEST_F(Direct, SectorEraseAndItsBoundedWait)
{
    // Zeroed memory makes the erased range, which reads 0xFF, stand out from its untouched
    // neighbours.
    std::fill(port->chip().mem().begin(), port->chip().mem().end(), 0);
    EXPECT_EQ(kiv_sector_erase(d, 2, 0x4000, FTYPE_X), 0);
    // Sector 2 × 0x4000 = 0x8000, so 0x8000 to 0xBFFF turn to 0xFF while 0x7FFF and 0xC000 stay 0.
    EXPECT_EQ(port->chip().erased_sectors, std::vector<uint32_t>{0x8000});
    EXPECT_EQ(port->chip().mem()[0x8000], 0xFF);
    EXPECT_EQ(port->chip().mem()[0xBFFF], 0xFF);
    EXPECT_EQ(port->chip().mem()[0xC000], 0x00);
    EXPECT_EQ(port->chip().mem()[0x7FFF], 0x00);

    clear();
    port->chip().faults.never_ready = true;
    port->chip().status_reads = 0;
    // The bounded wait makes thousands of status reads; logging each access would only slow the
    // test.
    tb::board::set_access_logging(false);
    const uint64_t t0 = tb::os::clock_us();
    EXPECT_EQ(kiv_sector_erase(d, 0, 0x4000, FTYPE_X), -1);
    // The wait gives up after exactly kXErasePolls status reads and answers -1.
    EXPECT_EQ(port->chip().status_reads, uint64_t(kiv::flash::kXErasePolls));
    // Lower bound on elapsed time: all but the first kXEraseSpin + 1 polls are taken as paced by
    // kXEraseDelay microseconds.
    EXPECT_GE(tb::os::clock_us() - t0,
              uint64_t(kiv::flash::kXErasePolls - kiv::flash::kXEraseSpin - 1) * kiv::flash::kXEraseDelay);
}

TEST_F(Direct, ProgramAcrossASectorBoundaryReadsBack)
{
    // 600 bytes from 0x3E00 end at 0x4058, crossing the 16 KB boundary at 0x4000, so both sectors
    // are erased first.
    const auto data = pattern(600, 1);
    EXPECT_EQ(kiv_sector_erase(d, 0, 0x4000, FTYPE_X), 0);
    EXPECT_EQ(kiv_sector_erase(d, 1, 0x4000, FTYPE_X), 0);
    kiv_flash_block_program(d, 0x3E00, const_cast<uint8_t *>(data.data()), 600, FTYPE_X);
    std::vector<uint8_t> back(600, 0);
    kiv_flash_block_read(d, 0x3E00, back.data(), 600, FTYPE_X);
    EXPECT_EQ(back, data);
    // One program cycle per byte, with no repeats for bytes that read back.
    EXPECT_EQ(port->chip().programs, 600u);
}

// ---- boot controller -------------------------------------------------------------

using BootCtl = PortTest<fl::kAm29LV040B, true>;

// The boot controller write sequence. Four words carry address bits 0-7, 8-15 and 16-23 under
// prefixes 0x02, 0x0A and 0x12, then the data byte under 0x1A, each preceded by a 0 word and
// closed by one. For example, (0x555, 0xAA) gives 0x0255, 0x0A05, 0x1200 and 0x1AAA.
std::vector<Bus> bt_write_bus(uint32_t a, uint8_t v)
{
    return {WD(0), WD(0x0200 | (a & 0xFF)), WD(0), WD(0x0A00 | ((a >> 8) & 0xFF)), WD(0),
            WD(0x1200 | ((a >> 16) & 0xFF)), WD(0), WD(0x1A00u | v), WD(0)};
}

// Joins expected traces in the order given.
std::vector<Bus> cat(std::initializer_list<std::vector<Bus>> parts)
{
    std::vector<Bus> v;
    for (const auto &p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

TEST_F(BootCtl, ReadAndResetSequences)
{
    // The simulated part wraps at 0x7FFFF, so the address is masked the same way.
    port->chip().mem()[0x12345 & 0x7FFFF] = 0x9C;
    EXPECT_EQ(kiv_flash_read8(d, 0x012345, FTYPE_BT), 0x9C);
    // A read sends the three address words (0x45, 0x23, 0x01), then 0x9900, then reads the data
    // and closes with 0.
    EXPECT_TRUE(bus_is({WD(0), WD(0x0245), WD(0), WD(0x0A23), WD(0), WD(0x1201), WD(0x9900), RD(0x9C), WD(0)}));
    clear();
    kiv_flash_reset(d, FTYPE_BT);
    // The FTYPE_BT reset is a full three-cycle sequence at 0x555/0x2AA ending in 0xF0. FTYPE_BT2
    // writes a lone 0xF0 at address 0.
    EXPECT_TRUE(bus_is(cat({bt_write_bus(0x555, 0xAA), bt_write_bus(0x2AA, 0x55), bt_write_bus(0x555, 0xF0)})));
    clear();
    kiv_flash_reset(d, FTYPE_BT2);
    EXPECT_TRUE(bus_is(bt_write_bus(0, 0xF0)));
    EXPECT_EQ(port->chip().resets, 2u);
}

TEST_F(BootCtl, ByteProgramUnlocksAt5555AndPollsTheData)
{
    port->chip().program_busy_reads = 2;
    kiv_flash_byte_program(d, 0x4321, 0x3C, FTYPE_BT);
    // Unlike the reset, the byte program unlocks at 0x5555/0x2AAA. It then polls with 0x9900: two
    // busy reads, then the match.
    EXPECT_TRUE(bus_is(cat({bt_write_bus(0x5555, 0xAA), bt_write_bus(0x2AAA, 0x55), bt_write_bus(0x5555, 0xA0),
                            bt_write_bus(0x4321, 0x3C), {WD(0x9900), RD(), RD(), RD(0x3C)}})));
    EXPECT_EQ(port->chip().mem()[0x4321], 0x3C);
}

TEST_F(BootCtl, ByteThatNeverReadsBackRepeatsWithTheShortUnlockThenGivesUp)
{
    port->chip().faults.no_program = true;
    port->chip().program_busy_reads = 0;
    port->chip().mem()[0x10] = 0;
    d->m_DebugLevel = 1;
    kiv_flash_byte_program(d, 0x10, 0xFF, FTYPE_BT);
    // The first try plus kBtRepeats repeats.
    const int attempts = kiv::flash::kBtRepeats + 1;
    // One data-register read beyond the attempts × kBtAttemptPolls polls.
    EXPECT_EQ(prom_reads(fl::kDataReg), size_t(1 + attempts * kiv::flash::kBtAttemptPolls));
    // At debug level 1 each attempt logs its own failure.
    EXPECT_EQ(log_count("bt_byte_program: failed on 10 data ff val 0"), size_t(attempts));
    EXPECT_EQ(port->chip().programs, size_t(attempts));
    // Each repeat follows a reset and unlocks at 0x555/0x2AA: four cycles at
    // 0x555 (address bits 8-15 = 0x05) per repeat, reset included.
    const auto w = data_writes();
    // 0x1AF0 is the data word of the reset's 0xF0: one reset before each repeat.
    EXPECT_EQ(std::count(w.begin(), w.end(), 0x1AF0u), size_t(kiv::flash::kBtRepeats));
    EXPECT_EQ(std::count(w.begin(), w.end(), 0x0A05u), size_t(4 * kiv::flash::kBtRepeats));
    // The routine itself does not call the given-up byte done.
    EXPECT_EQ(kiv::flash::bt_byte_program(d, 0x10, 0xFF), 1);
    port->chip().faults.no_program = false;
    EXPECT_EQ(kiv::flash::bt_byte_program(d, 0x20, 0x22), 0);
}

TEST_F(BootCtl, MatchOnTheLastPollStillTakesTheRepeat)
{
    // Busy through the step-1 read and the first 1,000 polls.
    port->chip().program_busy_reads = kiv::flash::kBtAttemptPolls;
    kiv_flash_byte_program(d, 0x10, 0x5A, FTYPE_BT);
    // Two program cycles: the byte matched only on the attempt's final poll, yet a second attempt
    // follows.
    EXPECT_EQ(port->chip().programs, 2u);
    EXPECT_EQ(prom_reads(fl::kDataReg), size_t(1 + kiv::flash::kBtAttemptPolls));
    // maxloops records the full attempt length.
    EXPECT_EQ(kiv::flash::maxloops, kiv::flash::kBtAttemptPolls);
}

TEST_F(BootCtl, EraseSpinsThenPacesAndGivesUpAt65535Polls)
{
    port->chip().faults.never_ready = true;
    tb::board::set_access_logging(false);
    const uint64_t t0 = tb::os::clock_us();
    EXPECT_EQ(kiv_sector_erase(d, 1, 0x10000, FTYPE_BT), -1);
    EXPECT_EQ(port->chip().status_reads, 65535u);
    // 65535 polls but only 32766 µs, which is 65535 - 32769: the first 32769 polls run without a
    // pause and each later one costs 1 µs.
    EXPECT_EQ(tb::os::clock_us() - t0, 65535u - 32769u);
    // The erase command was issued at 1 × 0x10000 before the wait gave up.
    EXPECT_EQ(port->chip().erased_sectors, std::vector<uint32_t>{0x10000});
}

TEST_F(BootCtl, RoundTripAcrossSectorsAndSecondTypeProgramsWithoutErase)
{
    const auto data = pattern(0x300, 2);
    EXPECT_EQ(kiv_sector_erase(d, 0, 0x10000, FTYPE_BT), 0);
    EXPECT_EQ(kiv_sector_erase(d, 1, 0x10000, FTYPE_BT), 0);
    // 0x300 bytes from 0xFE80 run to 0x1017F, across the 64 KB boundary at 0x10000.
    kiv_flash_block_program(d, 0xFE80, const_cast<uint8_t *>(data.data()), 0x300, FTYPE_BT);
    std::vector<uint8_t> back(0x300);
    kiv_flash_block_read(d, 0xFE80, back.data(), 0x300, FTYPE_BT);
    EXPECT_EQ(back, data);

    // The second type cannot erase here: 0, and the board untouched.
    clear();
    // FTYPE_BT2 cannot erase on this path and answers 0 without touching the board.
    EXPECT_EQ(kiv_sector_erase(d, 0, 0x10000, FTYPE_BT2), 0);
    EXPECT_TRUE(prom_bus().empty());
}

using BootCtl2 = PortTest<fl::kS29GL064N, true>;

TEST_F(BootCtl2, SecondTypeNeverReadingBackSeesSevenSequencesAnd6007Reads)
{
    port->chip().faults.no_program = true;
    port->chip().program_busy_reads = 0;
    port->chip().mem()[0x10] = 0;
    d->m_DebugLevel = 0;
    // With programming disabled the routine answers 1 after seven program sequences, six resets
    // between them and 6007 data-register reads in all.
    EXPECT_EQ(kiv::flash::bt2_byte_program(d, 0x10, 0xFF), 1);
    EXPECT_EQ(prom_reads(fl::kDataReg), 6007u);
    EXPECT_EQ(port->chip().programs, 7u);
    // Unlike FTYPE_BT, the single failure message appears even at debug level 0.
    EXPECT_EQ(log_count("bt2_byte_program: failed on 10 data ff val 0"), 1u);
    // Each repeat follows the second type's reset (0xF0 at 0).
    EXPECT_EQ(port->chip().resets, 6u);
}

TEST_F(BootCtl2, RoundTripOnTheGl064)
{
    const auto data = pattern(300, 3);
    // Only the first 256 of the 300 pattern bytes are written, ending exactly at 0x800000.
    kiv_flash_block_program(d, 0x7FFF00, const_cast<uint8_t *>(data.data()), 256, FTYPE_BT2);
    std::vector<uint8_t> back(256);
    kiv_flash_block_read(d, 0x7FFF00, back.data(), 256, FTYPE_BT2);
    EXPECT_EQ(back, std::vector<uint8_t>(data.begin(), data.begin() + 256));
    EXPECT_EQ(port->chip().programs, 256u);
}

} // namespace
