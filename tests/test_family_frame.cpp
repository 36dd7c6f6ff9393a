// The board families as the core reaches them through the record: the
// shared ioctl frame (argument decoding, write-back, answers to codes a
// family does not serve, null argument buffers) and the hardware-control
// operations of each family.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "dma/kiv_dma.h"
#include "family/kiv_family.h"
#include "base/kiv_internal.h"
#include "os/tb.h"
#include "os/tb_os.h"

using tb::harness::CoreTest;
using tb::harness::log_count;

namespace {

// Board ids handed to start() through boot(); each picks one family.
constexpr int kFynId = 0x10;
constexpr int kRukId = 0x11;
constexpr int kBrelId = 0;
constexpr int kZentId = 1;
constexpr uint32_t kNxtCnt = 0x1C; // channel 0's scatter-gather command
// Offset of the 16-bit command word: the tests poke kCmd there with width 2 and record only 2-byte
// writes to it.
constexpr uint32_t kDmaCfg = 0xC4;

// One row per family. unknown_ends_early decides three things: what an unknown ioctl code returns,
// whether the null-buffer write-back message appears, and whether removal, reset and
// interrupt-disable are quiet operations.
struct Family {
    const char *name;
    int id;
    bool unknown_ends_early; // fyn, ruk: result 1, nothing written back
};
constexpr Family kFamilies[] = {
    {"fyn", kFynId, true},
    {"ruk", kRukId, true},
    {"zent", kZentId, false},
    {"brel", kBrelId, false},
};

// Each test loop boots one family, checks it, and must call stop() before the next boot().
class FamilyTest : public CoreTest {
protected:
    Kiv_Dev *d = nullptr;
    int bi = 0;

    // Starts a single board and takes minor 0 as d. bi is the board index that filters the
    // recorded bus accesses.
    void boot(int id)
    {
        ASSERT_EQ(start({id}), 0);
        d = dev(0);
        bi = board(0).index();
        // Every family message may print.
        kiv_set_debug_mask(d, 10, KIV_DBG_ALL);
        // Cleared after the debug mask is set, so log and access counts cover only what the test
        // does afterwards.
        tb::os::clear_log();
        tb::board::clear_accesses();
    }

    // What one ioctl call leaves: the entry's return value, the byte count it reported, and the
    // argument buffer afterwards.
    struct Answer {
        int result;
        uint32_t bytes;
        std::vector<uint8_t> arg;
    };
    Answer call(uint32_t code, uint32_t in_size, uint32_t out_size, std::vector<uint8_t> arg)
    {
        // The byte count starts at 0xFFFFFFFF, so an expected 0 proves the entry wrote it.
        Answer a{0, 0xFFFFFFFFu, std::move(arg)};
        // A single vector serves as both input and output buffer. An empty vector becomes a null
        // argument buffer.
        a.result = d->m_kiv_device_ioctl(d, code, in_size, out_size,
                                         a.arg.empty() ? nullptr : a.arg.data(), &a.bytes, nullptr);
        return a;
    }
    // Keeps nonzero in and out sizes while passing no buffer, which is what reaches the "argBuf 0"
    // messages.
    Answer call_null(uint32_t code, uint32_t in_size, uint32_t out_size)
    {
        return call(code, in_size, out_size, {});
    }

    // Values written to window 0's scatter-gather command register on this board, in order.
    std::vector<uint32_t> sg_writes() { return tb::board::writes_to(bi, 0, kNxtCnt); }
    // Only 2-byte writes at kDmaCfg count. A write of another width at that offset would not
    // appear here.
    std::vector<uint32_t> cmd_writes()
    {
        std::vector<uint32_t> v;
        for (const auto &a : tb::board::accesses({.board = bi, .window = 0, .offset = kDmaCfg,
                                                  .width = 2, .dir = tb::board::Dir::write}))
            v.push_back(a.value);
        return v;
    }
    // Writes of any window, offset and width on this board; used to prove an operation touched no
    // register.
    size_t register_writes()
    {
        return tb::board::count_accesses({.board = bi, .dir = tb::board::Dir::write});
    }
};

// Eight distinct bytes, more than the largest size tested (5), so any zeroed, rewritten or
// untouched byte shows in a comparison.
const std::vector<uint8_t> kArg = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

} // namespace

// ---- ioctl frame -------------------------------------------------------------------------

TEST_F(FamilyTest, UnknownCodeAnswersByFamily)
{
    for (const Family &f : kFamilies) {
        SCOPED_TRACE(f.name);
        boot(f.id);
        // Codes no family serves: one beyond the common range, one odd.
        for (uint32_t code : {230u, 0x7FFFu}) {
            tb::os::clear_log();
            // In and out sizes are both 4, so on zent and brel the scalar comes back unchanged.
            const Answer a = call(code, 4, 4, kArg);
            if (f.unknown_ends_early) {
                EXPECT_EQ(a.result, 1);
                EXPECT_EQ(a.bytes, 0u);
                EXPECT_EQ(a.arg, kArg) << "nothing written back";
            } else {
                EXPECT_EQ(a.result, 0);
                EXPECT_EQ(a.bytes, 4u);
                EXPECT_EQ(a.arg, kArg) << "the argument goes back as it came";
            }
            char want[64];
            // Each family prints its own text, with the code in hex; for example, 230 is printed
            // as e6.
            if (f.id == kFynId)
                snprintf(want, sizeof want, "fyn_device_ioctl:  unimplemented ioctl %x", code);
            else if (f.id == kRukId)
                snprintf(want, sizeof want, "ruk : ioctl %x KS_DMASYNC_FORDEV 64", code);
            else
                snprintf(want, sizeof want, "ioctl %x", code);
            EXPECT_EQ(log_count(want), 1u) << want;
            // "argBuf 0" appears only when the buffer is null, and this call passes a real one.
            EXPECT_EQ(log_count("argBuf 0"), 0u);
        }
        EXPECT_EQ(register_writes(), 0u);
        // Covers the early return of fyn and ruk too: no lock may stay held after it.
        EXPECT_TRUE(tb::os::assert_no_locks_held());
        stop();
    }
}

// Only the scalar of the size that came in is set, and only the scalar of
// the output size goes back; other output sizes store nothing.
TEST_F(FamilyTest, DecodeAndWriteBackBySize)
{
    // Only zent and brel, because fyn and ruk return before any write-back.
    for (int id : {kZentId, kBrelId}) {
        SCOPED_TRACE(id);
        boot(id);
        // Sizes 0 to 5 cover the scalar sizes 1, 2 and 4 and the sizes 0, 3 and 5 that match none.
        for (uint32_t in = 0; in <= 5; ++in) {
            for (uint32_t out = 0; out <= 5; ++out) {
                SCOPED_TRACE(testing::Message() << "in " << in << " out " << out);
                const Answer a = call(0x7FFF, in, out, kArg);
                EXPECT_EQ(a.result, 0);
                // The reported count equals the out size even when nothing is stored.
                EXPECT_EQ(a.bytes, out);
                std::vector<uint8_t> want = kArg;
                // Example: in 2, out 4 zeroes bytes 0-3; in 4, out 4 leaves them as sent; out 3 or
                // 5 leaves the whole buffer untouched.
                if (out == 1 || out == 2 || out == 4) {
                    // The scalar of the output size: the caller's when it came
                    // in that size, else 0.
                    for (uint32_t i = 0; i < out; ++i)
                        want[i] = in == out ? kArg[i] : 0;
                }
                EXPECT_EQ(a.arg, want);
            }
        }
        stop();
    }
}

TEST_F(FamilyTest, NullArgumentBufferIsLogged)
{
    for (const Family &f : kFamilies) {
        SCOPED_TRACE(f.name);
        boot(f.id);
        // No buffer, in size 4, out size 2, so zent and brel report 2 bytes.
        const Answer a = call_null(0x7FFF, 4, 2);
        EXPECT_EQ(a.result, f.unknown_ends_early ? 1 : 0);
        EXPECT_EQ(a.bytes, f.unknown_ends_early ? 0u : 2u);
        // The input-side null-buffer message is printed by every family.
        EXPECT_EQ(log_count("code 7fff in argBuf 0"), 1u);
        // fyn and ruk return before the write-back.
        EXPECT_EQ(log_count("code 7fff out argBuf 0"), f.unknown_ends_early ? 0u : 1u);
        stop();
    }
}

TEST_F(FamilyTest, FrameMessagesFollowTheFamilysSwitch)
{
    // fyn asks its debug mask; the others print unless the level is negative.
    for (const Family &f : kFamilies) {
        SCOPED_TRACE(f.name);
        boot(f.id);
        // fyn's frame messages are gated by its debug mask level; the other families are gated by
        // m_DebugLevel, where -1 silences and 0 prints.
        if (f.id == kFynId)
            kiv_set_debug_mask(d, 1, KIV_DBG_FYN); // below the messages' level 2
        else
            d->m_DebugLevel = -1;
        tb::os::clear_log();
        (void)call_null(0x7FFF, 4, 4);
        EXPECT_EQ(log_count("argBuf 0"), 0u);
        EXPECT_EQ(log_count("ioctl 7fff"), 0u);

        // The log is not cleared here, but the silenced call printed nothing, so counts of 1 come
        // from the second call alone.
        if (f.id == kFynId)
            kiv_set_debug_mask(d, 2, KIV_DBG_FYN);
        else
            d->m_DebugLevel = 0;
        (void)call_null(0x7FFF, 4, 4);
        EXPECT_EQ(log_count("code 7fff in argBuf 0"), 1u);
        EXPECT_EQ(log_count("ioctl 7fff"), 1u);
        stop();
    }
}

// ---- hardware control ----------------------------------------------------------------------

namespace {

constexpr uint16_t kCmd = 0xE0F5;        // command word before the operation
constexpr uint32_t kStatus = 0xB3C41234; // scatter-gather status before it

// Expected writes to each register, in order. An empty vector means that register is never
// written.
struct HwCase {
    int id;
    int op;
    std::vector<uint32_t> sg;  // scatter-gather command writes
    std::vector<uint32_t> cmd; // command word writes
};

} // namespace

TEST_F(FamilyTest, ZentAndBrelOperationWrites)
{
    // With kStatus = 0xB3C41234, bits 24-25 survive and bit 26 is set: 0x03000000 | 0x04000000 =
    // 0x07000000.
    const uint32_t stop_engine = (kStatus & 0x03000000) | 0x04000000;
    // Worked values: zent removal writes 0xB7C41234 and command 0x60F5; zent abort writes
    // 0x07001234. Brel removal writes 0x20F0 and brel last close 0x20F4. Brel init writes 0x21F4
    // then 0x20F4. Interrupt disable writes 0x40F5.
    const HwCase cases[] = {
        {kZentId, REMOVE_DEVICE, {kStatus | 0x04000000}, {kCmd & ~0x8000u}},
        {kZentId, RESET_DMA_CHANNEL, {stop_engine}, {}},
        {kZentId, DISABLE_DEVICE_INTR, {}, {kCmd & ~0xA000u}},
        // The abort keeps the count as well.
        {kZentId, LAST_CLOSE, {(kStatus & 0x0300FFFF) | 0x04000000}, {kCmd & ~0x8000u}},
        {kZentId, INIT_DEVICE, {(kStatus & 0x0300FFFF) | 0x04000000}, {kCmd & ~0x8000u}},
        {kBrelId, REMOVE_DEVICE, {stop_engine}, {kCmd & 0x20F0u}},
        {kBrelId, RESET_DMA_CHANNEL, {stop_engine}, {}},
        {kBrelId, DISABLE_DEVICE_INTR, {}, {kCmd & ~0xA000u}},
        {kBrelId, LAST_CLOSE, {}, {kCmd & 0x20FCu}},
        // Bit 8 pulsed; attention enable and bits 2-7 kept.
        {kBrelId, INIT_DEVICE, {0}, {(kCmd & 0x20FCu) | 0x0100, kCmd & 0x20FCu}},
    };
    for (const HwCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "board " << c.id << " op " << c.op);
        boot(c.id);
        // Sentinels, so that any change by the operation shows. Only brel INIT_DEVICE is expected
        // to replace them, with 0x10 and 0.
        d->m_Read_Command = 0x55;
        d->m_Write_Command = 0x66;
        board(0).poke(0, kDmaCfg, kCmd, 2);
        board(0).poke(0, kNxtCnt, kStatus);
        // Clears the pokes above, so only the operation's own writes are compared.
        tb::board::clear_accesses();

        EXPECT_EQ(d->m_kiv_hwctl(c.op, nullptr, d), 0);
        EXPECT_EQ(sg_writes(), c.sg);
        EXPECT_EQ(cmd_writes(), c.cmd);
        if (c.id == kBrelId && c.op == INIT_DEVICE) {
            EXPECT_EQ(d->m_Read_Command, 0x10u);
            EXPECT_EQ(d->m_Write_Command, 0u);
            // Brel's init also writes 0 once at offset 0xC6.
            EXPECT_EQ(tb::board::writes_to(bi, 0, 0xC6), std::vector<uint32_t>{0});
        } else {
            EXPECT_EQ(d->m_Read_Command, 0x55u);
            EXPECT_EQ(d->m_Write_Command, 0x66u);
        }
        EXPECT_EQ(log_count("Unknown kiv_hwctl()"), 0u);
        stop();
    }
}

TEST_F(FamilyTest, LastCloseStopsTheRingOnFynAndRuk)
{
    for (int id : {kFynId, kRukId}) {
        SCOPED_TRACE(id);
        boot(id);
        d->m_Freerun = 1;
        d->m_DmaActive = 1;
        d->m_Todo = 9;
        d->m_Done = 5;
        d->m_Loaded = 7;
        d->m_Started = 6;
        d->m_CurSg = &d->m_Rbufs[1];
        board(0).poke(0, kNxtCnt, kStatus);
        tb::board::clear_accesses();

        EXPECT_EQ(d->m_kiv_hwctl(LAST_CLOSE, nullptr, d), 0);
        // Burst and direction kept, abort set; count and enables dropped.
        EXPECT_EQ(sg_writes(), std::vector<uint32_t>{0x07000000});
        EXPECT_EQ(d->m_Todo, 7u);
        EXPECT_EQ(d->m_Done, 7u);
        EXPECT_EQ(d->m_Loaded, 7u);
        EXPECT_EQ(d->m_Started, 6u);
        EXPECT_EQ(d->m_Freerun, 0u);
        EXPECT_EQ(d->m_DmaActive, 0u);
        // ruk drops the current scatter-gather entry; fyn leaves it pointing where it was.
        EXPECT_EQ(d->m_CurSg, id == kRukId ? nullptr : &d->m_Rbufs[1]);
        EXPECT_EQ(log_count(id == kFynId ? "fyn LAST CLOSE" : "last close abort"), 1u);

        // Its message depends on the debug level too.
        d->m_DebugLevel = 0;
        tb::os::clear_log();
        (void)d->m_kiv_hwctl(LAST_CLOSE, nullptr, d);
        // Both spellings are counted, so neither family's message may appear at level 0.
        EXPECT_EQ(log_count("LAST CLOSE") + log_count("last close"), 0u);
        // The planted pointer into m_Rbufs is cleared before stop().
        d->m_CurSg = nullptr;
        stop();
    }
}

// Past set-up the engine, the ring counters and the command word are the
// interrupt path's too: every register write of these operations is made
// inside the board critical section. INIT_DEVICE runs at set-up and takes
// no lock.
TEST_F(FamilyTest, OperationsAfterSetUpWriteInsideTheSection)
{
    // in_section is the lock state expected for every hooked write of that case.
    struct Case {
        int id;
        int op;
        bool in_section;
    };
    const Case cases[] = {
        {kFynId, LAST_CLOSE, true},           {kRukId, LAST_CLOSE, true},
        {kZentId, LAST_CLOSE, true},          {kZentId, REMOVE_DEVICE, true},
        {kZentId, RESET_DMA_CHANNEL, true},   {kZentId, DISABLE_DEVICE_INTR, true},
        {kBrelId, LAST_CLOSE, true},          {kBrelId, REMOVE_DEVICE, true},
        {kBrelId, RESET_DMA_CHANNEL, true},   {kBrelId, DISABLE_DEVICE_INTR, true},
        {kZentId, INIT_DEVICE, false},        {kBrelId, INIT_DEVICE, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "board " << c.id << " op " << c.op);
        boot(c.id);
        // Shared so that every copy of the lambda the board keeps appends to the same vector.
        auto held = std::make_shared<std::vector<bool>>(); // per write: section held
        // Records whether any held lock's name contains "critical section", then stores the value
        // so the register still changes as it would without the hook.
        auto note = [held](tb::board::Context &ctx, uint32_t off, int width, uint32_t v) {
            bool in = false;
            for (const std::string &l : tb::os::held_locks())
                in |= l.find("critical section") != std::string::npos;
            held->push_back(in);
            ctx.store(off, width, v);
        };
        // Only these two registers are hooked; writes elsewhere are not checked.
        board(0).on(0, kNxtCnt, 4, {}, note);
        board(0).on(0, kDmaCfg, 2, {}, note);
        // Nonzero counters give LAST_CLOSE ring state to move, as in the previous test.
        d->m_Todo = 9;
        d->m_Done = 5;
        d->m_Loaded = 7;

        EXPECT_EQ(d->m_kiv_hwctl(c.op, nullptr, d), 0);
        // Every case must write at least once; otherwise the loop below would pass with nothing
        // checked.
        ASSERT_FALSE(held->empty());
        for (size_t i = 0; i < held->size(); ++i)
            EXPECT_EQ((*held)[i], c.in_section) << "write " << i;
        EXPECT_TRUE(tb::os::assert_no_locks_held());
        // The counters are zeroed before stop().
        d->m_Todo = d->m_Done = d->m_Loaded = 0;
        stop();
    }
}

TEST_F(FamilyTest, InitDeviceResetsEngineAndOnlyFynSerial)
{
    for (int id : {kFynId, kRukId}) {
        SCOPED_TRACE(id);
        boot(id);
        kiv_serial *s = d->m_serial;
        ASSERT_NE(s, nullptr);
        s->m_Rd_count = 3;
        s->m_Rd_producer = 3;
        s->m_RcvInts = 9;
        s->m_WaitForChar = 1;
        s->m_WaitChar = '\r';
        EXPECT_EQ(d->m_kiv_hwctl(INIT_DEVICE, nullptr, d), 0);
        namespace sg = kiv::dma::sg;
        // Burst enable, then abort with burst enable, then burst enable alone, for both fyn and
        // ruk.
        EXPECT_EQ(sg_writes(), (std::vector<uint32_t>{sg::kBurstEn, sg::kAbort | sg::kBurstEn,
                                                      sg::kBurstEn}));
        // Only fyn clears the serial receive counts; m_WaitChar survives on fyn too.
        if (id == kFynId) {
            EXPECT_EQ(s->m_Rd_count, 0);
            EXPECT_EQ(s->m_Rd_producer, 0);
            EXPECT_EQ(s->m_RcvInts, 0u);
            EXPECT_EQ(s->m_WaitChar, '\r') << "the wait character survives";
            EXPECT_EQ(log_count("serial init done"), 1u);
        } else {
            EXPECT_EQ(s->m_Rd_count, 3);
            EXPECT_EQ(s->m_RcvInts, 9u);
        }
        stop();
    }
}

TEST_F(FamilyTest, OperationsWithoutAnActionTouchNothing)
{
    // fyn and ruk take the removal, reset and interrupt-disable codes
    // without acting; every family takes these.
    const std::vector<int> quiet_all = {7, 11, 12, 14, 18, 19, 20, 21, 23, 24, 27};
    for (const Family &f : kFamilies) {
        SCOPED_TRACE(f.name);
        boot(f.id);
        std::vector<int> ops = quiet_all;
        // fyn and ruk accept these three codes without acting.
        if (f.unknown_ends_early)
            ops.insert(ops.end(), {REMOVE_DEVICE, RESET_DMA_CHANNEL, DISABLE_DEVICE_INTR});
        // Operation 30 is quiet only on fyn; the other families log it as unknown in the next
        // test.
        if (f.id == kFynId)
            ops.push_back(30);
        for (int op : ops)
            EXPECT_EQ(d->m_kiv_hwctl(op, nullptr, d), 0) << op;
        EXPECT_EQ(register_writes(), 0u);
        EXPECT_EQ(log_count("Unknown kiv_hwctl()"), 0u);
        stop();
    }
}

TEST_F(FamilyTest, UnknownOperationsAreLogged)
{
    // The context is never dereferenced here, only printed in the message.
    void *ctx = reinterpret_cast<void *>(0x1234);
    for (const Family &f : kFamilies) {
        SCOPED_TRACE(f.name);
        boot(f.id);
        // -1 prints as ffffffff through the unsigned cast below.
        std::vector<int> ops = {0, 3, 29, 99, -1};
        if (f.id != kFynId)
            ops.push_back(30);
        for (int op : ops) {
            tb::os::clear_log();
            EXPECT_EQ(d->m_kiv_hwctl(op, ctx, d), 0);
            char want[96];
            // fyn and ruk print the context as "0x0x1234", zent and brel as "0x1234".
            snprintf(want, sizeof want, "Unknown kiv_hwctl() operation 0x%x context 0x%s",
                     (unsigned)op, f.unknown_ends_early ? "0x1234" : "1234");
            EXPECT_EQ(log_count(want), 1u) << want;
        }
        EXPECT_EQ(register_writes(), 0u);

        // Silenced by the family's switch: fyn's mask, the others' level.
        if (f.id == kFynId)
            kiv_set_debug_mask(d, 1, KIV_DBG_FYN); // below the messages' level 2
        else
            d->m_DebugLevel = -1;
        tb::os::clear_log();
        (void)d->m_kiv_hwctl(99, ctx, d);
        EXPECT_EQ(log_count("Unknown kiv_hwctl()"), 0u);
        stop();
    }
}

// Calls each family's function directly with a null record: every known operation returns 0
// without touching the board, and only the unknown one logs.
TEST_F(FamilyTest, NullRecordOnlyLogs)
{
    // A running core is still needed for the log and the access record, even though the calls
    // below use no record.
    boot(kFynId);
    tb::board::clear_accesses();
    const kiv_hwctl_fn fns[] = {fyn_hwctl, ruk_hwctl, zent_hwctl, brel_hwctl};
    for (kiv_hwctl_fn fn : fns) {
        tb::os::clear_log();
        for (int op : {INIT_DEVICE, REMOVE_DEVICE, RESET_DMA_CHANNEL, DISABLE_DEVICE_INTR,
                       LAST_CLOSE})
            EXPECT_EQ(fn(op, nullptr, nullptr), 0);
        EXPECT_EQ(fn(99, nullptr, nullptr), 0);
        // 99 is printed as 0x63.
        EXPECT_EQ(log_count("Unknown kiv_hwctl() operation 0x63"), 1u);
    }
    EXPECT_EQ(register_writes(), 0u);
}

TEST_F(FamilyTest, InterruptHandlersClaimNothingYet)
{
    for (const Family &f : kFamilies) {
        SCOPED_TRACE(f.name);
        boot(f.id);
        // Called inside the interrupt critical section, as the interrupt entry runs. Every family
        // returns 0.
        kiv_start_critical_src(d, kiv::tag::kInterrupt);
        EXPECT_EQ(d->m_kiv_DeviceInt(d), 0);
        kiv_end_critical_src(d, kiv::tag::kInterrupt);
        stop();
    }
}
