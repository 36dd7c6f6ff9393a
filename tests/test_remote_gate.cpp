// Boards without remote registers (brel id 0, zent id 1): the bytes at 0xC4
// and 0xCC of the first window are their command word and, on brel, the
// transfer count. No path that would reach a remote register touches them,
// whoever asks and whatever runs: the register codes with every remote
// descriptor form, the signal inputs, the interface reset of abort on
// interrupt, the partial-word flush at a time-out, the FIFO flush at a start.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <vector>

#include "brel_fixture.h"

using namespace brel_tests;

namespace {

constexpr uint32_t kNoValue = 0xFFFFFFFFu;

// A remote-access path a program reaches with one code.
struct Path {
    const char *name;
    uint32_t code;
    uint32_t desc;
    uint64_t value;
    bool scalar = false;                    // a 4-byte argument, else a kiv_buf
    std::optional<uint64_t> answer = {};    // the record's value afterwards
};

// Every code whose handler reaches a register through the remote index and
// data bytes, with every descriptor form that does: class 0 types 1 and 2,
// classes 1, 2 and 7, the indirect pair, the interface shortcut, the signal
// inputs and the direction.
const Path kPaths[] = {
    {"KS_EVENT_SIG on", KS_EVENT_SIG, 1, 1},
    {"KS_EVENT_SIG off", KS_EVENT_SIG, 1, 0},
    {"KS_INTFC", KS_INTFC, 0x02, 0x55},
    {"KG_INTFC", KG_INTFC, 0x02, 0, false, kNoValue},
    {"KS_REG type 1", KS_REG, 0x01010002, 0x55},
    {"KG_REG type 1", KG_REG, 0x04010000, 0, false, kNoValue},
    {"KS_REG type 2", KS_REG, 0x01020005, 0x55},
    {"KG_REG type 2", KG_REG, 0x01020005, 0, false, kNoValue},
    {"KS_REG class 1", KS_REG, 0x12000010, 0x5555},
    {"KG_REG class 1", KG_REG, 0x11000010, 0, false, kNoValue},
    {"KS_REG class 2", KS_REG, 0x24000010, 0x55555555},
    {"KG_REG class 2", KG_REG, 0x24000010, 0, false, kNoValue},
    {"KS_REG class 7", KS_REG, 0x74000010, 0x55555555},
    {"KG_REG class 7", KG_REG, 0x74000010, 0, false, kNoValue},
    {"KS_REG_OR type 1", KS_REG_OR, 0x01010002, 0x08},
    {"KS_REG_AND type 1", KS_REG_AND, 0x01010002, 0xF7},
    {"KS_REG_BIT_SETCLEAR type 1", KS_REG_BIT_SETCLEAR, 0x01010002, 0x08},
    {"KS_REG_BIT_CLEARSET type 1", KS_REG_BIT_CLEARSET, 0x01010002, 0x08},
    {"KS_IND_2_REG", KS_IND_2_REG, 0x000123, 0x55, false, kNoValue},
    {"KG_IND_2_REG", KG_IND_2_REG, 0x000123, 0, false, kNoValue},
    {"KS_DIRECTION", KS_DIRECTION, 0, 1, true},
};

class RemoteGate : public BrelBoardTest {
protected:
    // Accesses only a remote access makes on these boards: a byte at the
    // command word's low byte (the remote index), anything at 0xCC.
    size_t remote_bytes()
    {
        const int b = board(0).index();
        return tb::board::count_accesses({.board = b, .window = 0, .offset = kCmd, .width = 1}) +
               tb::board::count_accesses({.board = b, .window = 0, .offset = kXfer});
    }

    tb::harness::Reply call(Process &proc, Kiv_Dev *on, const Path &p)
    {
        tb::harness::Request r;
        r.code = p.code;
        if (p.scalar) {
            r.in = u32((uint32_t)p.value);
            r.out_size = 4;
        } else {
            kiv_buf b{};
            b.value = p.value;
            b.desc = p.desc;
            r.arg(b);
            r.out_size = sizeof(kiv_buf);
        }
        return tb::harness::ioctl(proc, on, r);
    }

    // Nothing reached the remote index or data bytes, and w's write on
    // channel ch kept its count and command word (cmd before); it then
    // ends whole.
    void expect_write_untouched(Writer &w, int ch, uint32_t cmd)
    {
        EXPECT_EQ(remote_bytes(), 0u) << "the remote index or data bytes were reached";
        EXPECT_EQ(xfer_count(), w.data.size()) << "the running write's count";
        EXPECT_EQ(cb->command() & 0x4FFF, cmd & 0x4FFF) << std::hex << "its command word";
        expect_write_ends_whole(w, ch);
    }

    // What a path answered, and that it left the board alone.
    void expect_path(Process &proc, Kiv_Dev *on, const Path &p)
    {
        const auto a = call(proc, on, p);
        EXPECT_EQ(a.result, 0);
        if (p.answer) {
            EXPECT_EQ(a.as<uint64_t>(), *p.answer) << "a remote register reaches nothing";
        }
    }
};

} // namespace

// A brel write of 4112 bytes runs on channel 0; another process sends every
// remote-access code on channel 1. None reaches the count or the command
// word, each answers 0 (a read: the no-value word), and the write ends by
// its own count with all its bytes.
TEST_F(RemoteGate, NoRemoteCodeReachesARunningBrelWrite)
{
    for (const Path &p : kPaths) {
        SCOPED_TRACE(p.name);
        boot_board(kBrelId);
        Writer w;
        start_write(w, 0, 4112, 1);
        const uint32_t cmd = cb->command();
        tb::board::clear_accesses();
        Process other;
        expect_path(other, dev(1), p);
        expect_write_untouched(w, 0, cmd);
        stop();
    }
}

// On zent the function bits KS_ZENT_FUNCTION set stay through every remote
// code, and the next transfer's command word carries them.
TEST_F(RemoteGate, ZentFunctionBitsSurviveEveryRemoteCode)
{
    for (const Path &p : kPaths) {
        SCOPED_TRACE(p.name);
        boot_board(kZentId);
        ASSERT_EQ(code(KS_ZENT_FUNCTION_ENC, u16(0x50), 2).result, 0);
        ASSERT_EQ(cb->command() & 0x70, 0x50u);
        tb::board::clear_accesses();
        Process other;
        expect_path(other, dev(1), p);
        EXPECT_EQ(remote_bytes(), 0u);
        EXPECT_EQ(cb->command() & 0x70, 0x50u) << "the function bits were cleared";
        stop();
    }
}

// The FIFO flush at a start, asked for by KS_FIRSTFLUSH: on zent its
// interface access would write the command word's function bits away just
// before the start builds the transfer's command from them.
TEST_F(RemoteGate, TheFlushAtAStartKeepsTheZentFunctionBits)
{
    boot_board(kZentId);
    ringtest::Channel c(p, d);
    ASSERT_EQ(code(KS_ZENT_FUNCTION_ENC, u16(0x50), 2).result, 0);
    ASSERT_EQ(c.set(KS_FIRSTFLUSH, 1), 0);
    d->m_DoFlush = 1;
    tb::board::clear_accesses();
    constexpr size_t kIn = 4096;
    void *in = p.alloc(kIn);
    long r = 0;
    std::atomic<bool> finished{false};
    p.start([&] {
        r = kiv_private_read(d, in, kIn, nullptr);
        finished = true;
    });
    ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1));
    EXPECT_EQ(remote_bytes(), 0u);
    const auto cmds = tb::board::writes_to(board(0).index(), 0, kCmd);
    ASSERT_FALSE(cmds.empty()) << "the start wrote no command word";
    EXPECT_EQ(cmds.back() & 0x70, 0x50u) << std::hex << "command word " << cmds.back();
    run_input(finished);
    p.join();
    EXPECT_EQ(r, (long)kIn);
    stop();
}

// Channel 0 of a brel board has a ring aborted with work left (its engine
// holds nothing, so channel 1 may start); channel 1's write of 4112 bytes
// runs. What channel 0's own handling then does stays off the count and
// the command word of channel 1's write:
//  - an attention with abort on interrupt in mode 2 ends channel 0's
//    outstanding buffer, and its KS_WAITBUF answers -104 after the
//    interface reset;
//  - the same with time-out action 1: the time-out handling the attention
//    runs flushes no partial word (KG_TIMEOUT_GOODBITS then answers 0);
//  - KS_DOTIMEOUT with time-out action 1, by channel 0's owner.
TEST_F(RemoteGate, ChannelZerosHandlingLeavesChannelOnesWriteAlone)
{
    enum class How { attention_reset, attention_flush, dotimeout_flush };
    const struct {
        const char *name;
        How how;
    } cases[] = {{"attention, mode 2", How::attention_reset},
                 {"attention, time-out action 1", How::attention_flush},
                 {"KS_DOTIMEOUT, time-out action 1", How::dotimeout_flush}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        boot_board(kBrelId);
        Process owner;
        ASSERT_NO_FATAL_FAILURE(ring_of(owner, 0, false, true));
        ringtest::Channel c(owner, d);
        if (k.how == How::attention_reset) {
            ASSERT_EQ(c.set(KS_ABORTDMA_ONINTR, 2), 0);
        } else {
            ASSERT_EQ(c.set(KS_TIMEOUT_ACTION, 1), 0);
            if (k.how == How::attention_flush) {
                ASSERT_EQ(c.set(KS_ABORTDMA_ONINTR, 1), 0);
            }
        }
        ASSERT_EQ(code(KS_BREL_ATTN_ENC, u16(1), 2).result, 0);

        Writer w;
        start_write(w, 1, 4112, 2);
        const uint32_t cmd = cb->command();
        tb::board::clear_accesses();
        if (k.how == How::dotimeout_flush) {
            EXPECT_EQ(c.set(KS_DOTIMEOUT, 0), 0);
        } else {
            ASSERT_TRUE(cb->raise_attention());
            EXPECT_EQ(board(0).interrupt(), 1);
            drain();
        }
        // Channel 0's ring was stopped: the engine held none of its
        // buffers, so the handling counts none done.
        EXPECT_EQ(d->m_Done, 0u) << "a buffer the engine never held counted done";
        if (k.how != How::attention_reset) {
            EXPECT_EQ(c.get(KG_TIMEOUT_GOODBITS), 0u);
        }
        expect_write_untouched(w, 1, cmd);
        stop();
    }
}

// A mezzanine load from another process while a brel write runs: every
// FPGA register it would use sits behind the remote pair, so none of its
// accesses reaches the board; the load answers failed (1), and the write
// ends by its own count.
TEST_F(RemoteGate, AMezzanineLoadLeavesARunningBrelWrite)
{
    boot_board(kBrelId);
    Writer w;
    start_write(w, 0, 4112, 3);
    const uint32_t cmd = cb->command();
    tb::board::clear_accesses();
    Process other;
    KivMezzDescriptor desc{};
    desc.id = 10;
    kiv_buf b{};
    b.value = reinterpret_cast<uintptr_t>(other.put(desc));
    tb::harness::Request r;
    r.code = KS_MEZZ_ID;
    r.arg(b);
    ASSERT_EQ(tb::harness::ioctl(other, dev(1), r).result, 0);
    const std::vector<uint8_t> file(64, 0xA5);
    buf_args a{};
    a.addr = reinterpret_cast<uintptr_t>(other.put(file.data(), file.size()));
    a.size = (uint32_t)file.size();
    a.index = 0;
    tb::harness::Request load;
    load.code = KS_PROGRAM_MEZZANINE;
    load.arg(a);
    load.out_size = sizeof a;
    const auto reply = tb::harness::ioctl(other, dev(1), load);
    EXPECT_EQ(reply.result, 0);
    EXPECT_EQ(reply.as<buf_args>().index, 1u) << "no mezzanine answers: the load failed";
    expect_write_untouched(w, 0, cmd);
    stop();
}
