// Register access codes through the ioctl entry point: what the board saw,
// what the caller got, and the board's register lock held across calls.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "board/remote_regs.h"
#include "harness/harness.h"
#include "ioctl_requests.h"
#include "base/kiv_internal.h"
#include "os/tb.h"
#include "os/tb_os.h"

using tb::board::Dir;
using tb::board::RemoteRegs;
using tb::harness::CoreTest;
using tb::harness::Process;
using tb::harness::Reply;
using tb::harness::Request;
using tb::harness::StartOptions;

namespace {

constexpr int kCam3 = 0x34; // camera family, three channels
// Register offset used as scratch space: tests poke it, write it, and list what was written with
// scratch_writes().
constexpr uint32_t kScratch = 0x40;
constexpr uint32_t kScratchDesc = 0x04000000 | kScratch; // 32 bits at 0x40

// SetUp starts one board and finds its remote register model; call() lets each test choose which
// process sends a request, which the lock tests need to tell holders apart. The lock state is
// checked in channel 0's record whichever channel took it.
class RegCodes : public CoreTest {
  protected:
    RemoteRegs *rr = nullptr;
    Process p;

    void SetUp() override
    {
        StartOptions o;
        o.profiles.push_back(tb::board::remote_profile());
        ASSERT_EQ(start({kCam3}, o), 0);
        rr = RemoteRegs::of(board(0));
        ASSERT_NE(rr, nullptr);
        tb::board::clear_accesses();
    }
    // Sends r as process who to channel minor.
    Reply call(Process &who, int minor, const Request &r) { return tb::harness::ioctl(who, dev(minor), r); }
    std::vector<uint32_t> scratch_writes() { return tb::board::writes_to(board(0).index(), 0, kScratch); }
    // Waiters for the register lock sleep on this handle in channel 0; wait_for_sleepers polls it.
    KivWaitHandle lock_wait() { return dev(0)->os.reglock_wait; }
};

} // namespace

TEST_F(RegCodes, WriteAndReadADirectRegisterBothCallerKinds)
{
    for (bool is32 : {false, true}) {
        SCOPED_TRACE(is32);
        tb::board::clear_accesses();
        // The record's 64-bit value 0xFFFFFFFF12345678 must reach the register as its low 32 bits
        // only.
        EXPECT_EQ(call(p, 1, buf_req(KS_REG, 0xFFFFFFFF12345678ull, kScratchDesc, 0, is32)).result, 0);
        EXPECT_EQ(scratch_writes(), std::vector<uint32_t>{0x12345678u}) << "the low 32 bits";

        board(0).poke(0, kScratch, 0x89ABCDEF);
        // the record: value zero-extended
        Reply r = call(p, 2, buf_req(KG_REG, 0x5555555555555555ull, kScratchDesc, 0, is32));
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(record_of(r).value, 0x89ABCDEFull);
        // an output size of 4: the register in the first word
        r = call(p, 2, buf_req(KG_REG, 0, kScratchDesc, 0, is32, 4));
        EXPECT_EQ(r.as<uint32_t>(), 0x89ABCDEFu);
    }
}

// Interface registers are the channel's own remote registers: channel 0
// here, where they are not moved by a channel stride.
TEST_F(RegCodes, InterfaceAndLongShortcutsBuildTheirDescriptors)
{
    // Interface register 0x12 holds 0x5A. The descriptors 0xFF12, 0x12 and 0x3312 all reach it, so
    // only the low byte selects the register.
    rr->set_reg(0x12, 0x5A);
    // KG_INTFC: only the record's value gets the register
    Reply r = call(p, 0, buf_req(KG_INTFC, 0, 0xFF12));
    EXPECT_EQ(record_of(r).value, 0x5Au);
    r = call(p, 0, buf_req(KG_INTFC, 0x0BADF00D, 0x12, 0, false, 4));
    EXPECT_EQ(r.as<uint32_t>(), 0u) << "the scalar of a record, not the register";

    // Value 0x1C3 writes only its low byte 0xC3.
    EXPECT_EQ(call(p, 0, buf_req(KS_INTFC, 0x1C3, 0x3312)).result, 0);
    EXPECT_EQ(rr->writes_to(0x12), std::vector<uint8_t>{0xC3});

    // The descriptor 0x7740 must write kScratch (0x40), and the value read back through channel 2
    // is the same board register.
    EXPECT_EQ(call(p, 1, buf_req(KS_LONG, 0xCAFE0001, 0x7700 | kScratch)).result, 0);
    EXPECT_EQ(scratch_writes(), std::vector<uint32_t>{0xCAFE0001u});
    EXPECT_EQ(record_of(call(p, 2, buf_req(KG_LONG, 0, kScratch))).value, 0xCAFE0001u);
}

TEST_F(RegCodes, ReadModifyWriteAnswersTheNewValue)
{
    // 0xF0F0 | 0x0F000001 = 0x0F00F0F1, then 0x0F00F0F1 & 0xFFFF00FF = 0x0F0000F1. Each new value
    // is both written and returned in the record.
    board(0).poke(0, kScratch, 0x0000F0F0);
    Reply r = call(p, 1, buf_req(KS_REG_OR, 0x0F000001, kScratchDesc));
    EXPECT_EQ(record_of(r).value, 0x0F00F0F1u);
    r = call(p, 2, buf_req(KS_REG_AND, 0xFFFF00FF, kScratchDesc));
    EXPECT_EQ(record_of(r).value, 0x0F0000F1u);
    EXPECT_EQ(scratch_writes(), (std::vector<uint32_t>{0x0F00F0F1u, 0x0F0000F1u}));
}

TEST_F(RegCodes, BitPulsesGoBothWays)
{
    // SETCLEAR of 0x03 on 0x10 writes 0x13 and then 0x10. CLEARSET of 0x10 writes 0x00 and then
    // 0x10, so the original value ends each pulse.
    board(0).poke(0, kScratch, 0x10);
    EXPECT_EQ(call(p, 1, buf_req(KS_REG_BIT_SETCLEAR, 0x03, kScratchDesc)).result, 0);
    EXPECT_EQ(call(p, 1, buf_req(KS_REG_BIT_CLEARSET, 0x10, kScratchDesc)).result, 0);
    EXPECT_EQ(scratch_writes(), (std::vector<uint32_t>{0x13u, 0x10u, 0x00u, 0x10u}));
}

// The record's flags carry the width in; 0 asks the board, which the
// record then carries out.
TEST_F(RegCodes, IndirectPairWidthsInAndOut)
{
    rr->set_ind2_word(0x123, 0xA1B2C3D4);
    struct Case {
        uint32_t flags;
        uint8_t board_bits;
        uint32_t value;
        uint32_t flags_after;
    };
    // With flags 0 the board sets the width: board bits 2 give two bytes (0xC3D4) and flags 2,
    // board bits 0 give four bytes and flags 4. A nonzero flags value is kept and the board
    // ignored: 1 gives the byte 0xD4 and 7 the whole word.
    const Case cases[] = {{0, 2, 0xC3D4, 2}, {0, 0, 0xA1B2C3D4, 4}, {1, 3, 0xD4, 1}, {7, 1, 0xA1B2C3D4, 7}};
    for (bool is32 : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << is32 << " flags " << c.flags);
            rr->set_ind2_width_bits(c.board_bits);
            // The top byte of 0xFF000123 must not change the address: the 0x123 call below reads
            // the same word.
            const Reply r = call(p, 0, buf_req(KG_IND_2_REG, 0, 0xFF000123, c.flags, is32));
            EXPECT_EQ(r.result, 0);
            EXPECT_EQ(record_of(r).value, c.value);
            EXPECT_EQ(record_of(r).flags, c.flags_after);
            EXPECT_EQ(call(p, 0, buf_req(KG_IND_2_REG, 0, 0x123, c.flags, is32, 4)).as<uint32_t>(),
                      c.value)
                << "the scalar answers too";
        }
    }
    rr->set_ind2_width_bits(2);
    // With board width 2 only the low 16 bits, 0x5566, are written, and the record returns that
    // width and the value read back.
    const Reply w = call(p, 0, buf_req(KS_IND_2_REG, 0x11225566, 0x42, 0));
    EXPECT_EQ(w.result, 0);
    EXPECT_EQ(rr->ind2_word(0x42) & 0xFFFF, 0x5566u);
    EXPECT_EQ(record_of(w).flags, 2u);
    EXPECT_EQ(record_of(w).value, 0x5566u) << "what the board read back";
}

// The byte count never wraps and is cut to the record and to what the
// caller sent.
TEST_F(RegCodes, WritePioSizes)
{
    struct Case {
        uint32_t size;
        uint32_t sent_words; // data words in the request
        size_t writes;
    };
    // Writes are the byte count divided by 4 and rounded down, capped by the words sent. 7 gives
    // 1, 3 gives 0, and 0xFFFFFFFF with 2 words gives 2.
    const Case cases[] = {{7, 4, 1}, {3, 4, 0}, {0, 4, 0}, {16, 4, 4}, {0xFFFFFFFF, 2, 2},
                          {4096, 1023, 1023}, {8, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " sent " << c.sent_words);
        tb::board::clear_accesses();
        std::vector<uint32_t> words(1 + c.sent_words);
        words[0] = c.size;
        for (uint32_t i = 0; i < c.sent_words; ++i)
            words[1 + i] = 0xD0000000 + i;
        Request r;
        r.code = KS_WRITE_PIO;
        r.in.resize(words.size() * 4);
        std::memcpy(r.in.data(), words.data(), r.in.size());
        r.out_size = 4;
        EXPECT_EQ(call(p, 1, r).result, 0);
        // Data words must reach offset 0xC0 in the order sent, the i-th write holding 0xD0000000 +
        // i.
        const auto w = tb::board::writes_to(board(0).index(), 0, 0xC0);
        ASSERT_EQ(w.size(), c.writes);
        for (size_t i = 0; i < w.size(); ++i)
            EXPECT_EQ(w[i], 0xD0000000 + i);
    }
    // a request shorter than the count word writes nothing
    Request r;
    r.code = KS_WRITE_PIO;
    // Only two bytes, fewer than the four of the count word.
    r.in = {8, 0};
    tb::board::clear_accesses();
    EXPECT_EQ(call(p, 1, r).result, 0);
    EXPECT_TRUE(tb::board::writes_to(board(0).index(), 0, 0xC0).empty());
}

TEST_F(RegCodes, SettingsRowsSetAndReadBack)
{
    for (bool is32 : {false, true}) {
        SCOPED_TRACE(is32);
        // The readback setting is stored in channel 1's own record, set to 0 and then to 1.
        EXPECT_EQ(call(p, 1, scalar_req(KS_REG_READBACK, 0, is32)).result, 0);
        EXPECT_EQ(dev(1)->m_reg_readback, 0u);
        EXPECT_EQ(call(p, 1, scalar_req(KS_REG_READBACK, 1, is32)).result, 0);
        EXPECT_EQ(dev(1)->m_reg_readback, 1u);

        EXPECT_EQ(call(p, 1, scalar_req(KS_IND_REG_BASE, 0x70, is32)).result, 0);
        EXPECT_EQ(call(p, 1, scalar_req(KG_IND_REG_BASE, 0, is32)).as<uint32_t>(), 0x70u);
        // Setting the base to 0 makes it read back as 0x60, not 0.
        EXPECT_EQ(call(p, 1, scalar_req(KS_IND_REG_BASE, 0, is32)).result, 0);
        EXPECT_EQ(call(p, 1, scalar_req(KG_IND_REG_BASE, 0, is32)).as<uint32_t>(), 0x60u)
            << "0 is the default base";

        // Set through channel 2, read through channel 1, and kept in channel 0's record.
        EXPECT_EQ(call(p, 2, scalar_req(KS_INTERRUPT_MASK, 0x40, is32)).result, 0);
        EXPECT_EQ(dev(0)->m_DmaIntMask, 0x40) << "the board's mask, in channel 0";
        EXPECT_EQ(call(p, 1, scalar_req(KG_INTERRUPT_MASK, 0, is32)).as<uint32_t>(), 0x40u);
    }
    // KS_DIRECTION must add exactly one to channel 0's counter at index 50.
    const kiv_u32 before = dev(0)->m_lock_array[50];
    EXPECT_EQ(call(p, 1, scalar_req(KS_DIRECTION, 1)).result, 0);
    EXPECT_EQ(dev(0)->m_lock_array[50], before + 1) << "inside the section with its tag";
}

// ---- the register lock held across calls ------------------------------------------------

TEST_F(RegCodes, TheHolderRunsThroughEveryChannelAndOthersWait)
{
    Process holder, other;
    // Taking the lock through channel 1 records the holder's pid and channel 1 in channel 0's
    // record, and the pid in channel 1's own record too.
    ASSERT_EQ(call(holder, 1, scalar_req(KS_TEST_LOCK_ON, 1)).result, 0);
    EXPECT_EQ(dev(0)->m_RegLockHolder, holder.pid());
    EXPECT_EQ(dev(0)->m_RegLockChannel, 1u);
    EXPECT_EQ(dev(1)->os.register_locker, holder.pid());

    // the holder, through another channel: no wait, the hold stays
    EXPECT_EQ(call(holder, 2, buf_req(KS_REG, 1, kScratchDesc)).result, 0);
    EXPECT_EQ(call(holder, 0, buf_req(KG_REG, 0, kScratchDesc)).result, 0);
    EXPECT_EQ(call(holder, 2, scalar_req(KS_TEST_LOCK_ON, 1)).result, 0) << "asking again";
    EXPECT_EQ(dev(0)->m_RegLockChannel, 1u) << "still the taking channel";

    // Logging is enabled and the log cleared before the waiter starts, so the count below sees
    // only what follows.
    kiv_set_debug_mask(dev(0), 4, KIV_DBG_IOCTL);
    tb::os::clear_log();
    Reply waited;
    // Runs in another process, which must sleep on the lock until the holder releases it.
    other.start([&] { waited = call(other, 0, buf_req(KS_REG, 2, kScratchDesc)); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(lock_wait(), 1));
    EXPECT_EQ(scratch_writes(), std::vector<uint32_t>{1u}) << "nothing written while waiting";

    // not the holder: refused, the lock stays
    Process third;
    // A process that does not hold the lock gets -22 and no bytes on release, and the holder keeps
    // it.
    const Reply refused = call(third, 2, scalar_req(KS_TEST_LOCK_ON, 0));
    EXPECT_EQ(refused.result, -22);
    EXPECT_EQ(refused.bytes_returned, 0u);
    EXPECT_EQ(dev(0)->m_RegLockHolder, holder.pid());

    // The holder took the lock twice, but a single release frees it and wakes the waiter, whose
    // value 2 is then written.
    EXPECT_EQ(call(holder, 2, scalar_req(KS_TEST_LOCK_ON, 0)).result, 0) << "one release does it";
    other.join();
    EXPECT_EQ(waited.result, 0);
    EXPECT_EQ(scratch_writes(), (std::vector<uint32_t>{1u, 2u}));
    EXPECT_EQ(tb::harness::log_count("Kiv: [0.0]: Set Intfc locked"), 1u);
    EXPECT_EQ(dev(0)->m_RegLockHolder, 0);
    EXPECT_EQ(dev(1)->os.register_locker, 0);
}

TEST_F(RegCodes, TwoProcessesTakeTurnsWithTheLock)
{
    Process a, b;
    ASSERT_EQ(call(a, 0, scalar_req(KS_TEST_LOCK_ON, 1)).result, 0);
    Reply got;
    // Any nonzero value takes the lock as 1 does; b sleeps until a releases.
    b.start([&] { got = call(b, 2, scalar_req(KS_TEST_LOCK_ON, 7)); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(lock_wait(), 1));
    EXPECT_EQ(dev(0)->m_RegLockHolder, a.pid());
    EXPECT_EQ(call(a, 0, scalar_req(KS_TEST_LOCK_ON, 0)).result, 0);
    b.join();
    EXPECT_EQ(got.result, 0);
    // b now holds the lock with channel 2, and a's release is refused with -22.
    EXPECT_EQ(dev(0)->m_RegLockHolder, b.pid());
    EXPECT_EQ(dev(0)->m_RegLockChannel, 2u);
    EXPECT_EQ(call(a, 1, scalar_req(KS_TEST_LOCK_ON, 0)).result, -22);
    EXPECT_EQ(call(b, 1, scalar_req(KS_TEST_LOCK_ON, 0)).result, 0);
    EXPECT_EQ(dev(0)->m_RegLockHolder, 0);
}

TEST_F(RegCodes, ASignalEndsTheWaitForTheLockWithoutAnAccess)
{
    Process holder, other;
    ASSERT_EQ(call(holder, 1, scalar_req(KS_TEST_LOCK_ON, 1)).result, 0);
    Reply r;
    other.start([&] { r = call(other, 0, buf_req(KS_REG, 9, kScratchDesc)); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(lock_wait(), 1));
    // The signal ends b's wait with -4 before any register access, and the holder keeps the lock.
    tb::os::send_signal(other.pid());
    other.join();
    // Cleared after the join so that the pid's later calls are not cut short.
    tb::os::clear_signal(other.pid());
    EXPECT_EQ(r.result, -4);
    EXPECT_EQ(r.bytes_returned, 0u);
    EXPECT_TRUE(scratch_writes().empty());
    EXPECT_EQ(dev(0)->m_RegLockHolder, holder.pid());
}

// A process that ends closes its files: the taking channel's close frees
// the lock for the waiter. Closing another channel keeps it.
TEST_F(RegCodes, TheHoldersEndReleasesTheLock)
{
    Process holder, other;
    holder.run([&] {
        // The holder opens channels 1 and 2 before it takes the lock through channel 1.
        ASSERT_EQ(kiv_private_open(dev(1)), 0);
        ASSERT_EQ(kiv_private_open(dev(2)), 0);
    });
    ASSERT_EQ(call(holder, 1, scalar_req(KS_TEST_LOCK_ON, 1)).result, 0);
    Reply r;
    other.start([&] { r = call(other, 0, buf_req(KS_REG, 3, kScratchDesc)); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(lock_wait(), 1));
    // Closing channel 2, which did not take the lock, leaves the lock held.
    holder.run([&] { EXPECT_EQ(kiv_private_release(dev(2)), 0); });
    EXPECT_EQ(dev(0)->m_RegLockHolder, holder.pid()) << "not the taking channel";
    // Closing channel 1, the taking channel, frees the lock; the waiter then writes 3.
    holder.run([&] { EXPECT_EQ(kiv_private_release(dev(1)), 0); });
    other.join();
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(scratch_writes(), std::vector<uint32_t>{3u});
    EXPECT_EQ(dev(0)->m_RegLockHolder, 0);
}

// The holder's file outlived it in a process it shared the file with: that
// process's close, the channel's last, frees the lock; a close while the
// holder's file is still open does not.
TEST_F(RegCodes, TheTakingChannelsLastCloseReleasesWhoeverHeldIt)
{
    Process holder, heir, visitor;
    holder.run([&] { ASSERT_EQ(kiv_private_open(dev(2)), 0); });
    ASSERT_EQ(call(holder, 2, scalar_req(KS_TEST_LOCK_ON, 1)).result, 0);
    // The visitor's open and close on channel 2 happen while the holder's file is still open, so
    // the lock stays held.
    visitor.run([&] {
        ASSERT_EQ(kiv_private_open(dev(2)), 0);
        EXPECT_EQ(kiv_private_release(dev(2)), 0);
    });
    EXPECT_EQ(dev(0)->m_RegLockHolder, holder.pid()) << "another opener's close";
    // the holder ends; the file it shared lives on in the heir, which closes it
    heir.run([&] { EXPECT_EQ(kiv_private_release(dev(2)), 0); });
    EXPECT_EQ(dev(0)->m_RegLockHolder, 0);
    EXPECT_EQ(dev(2)->os.register_locker, 0);
    Process next;
    // After that close a new process can take the lock and release it.
    EXPECT_EQ(call(next, 0, scalar_req(KS_TEST_LOCK_ON, 1)).result, 0);
    EXPECT_EQ(call(next, 0, scalar_req(KS_TEST_LOCK_ON, 0)).result, 0);
}
