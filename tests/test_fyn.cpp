// Camera family against the simulated camera block: the event sources the
// family enables and disables, the interrupt causes through kiv_intr
// (acquire, frame valid as itself and as trigger, strobe, overflow, the
// serial receive and transmit sides, per-channel dispatch), frame-valid
// done ending a buffer, and the continuous acquisition state machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "board/board_irq.h"
#include "board/camera.h"
#include "board/remote_regs.h"
#include "board/sg_engine.h"
#include "dma/kiv_alloc.h"
#include "dma/kiv_dma.h"
#include "family/fyn.h"
#include "family/kiv_regs_family.h"
#include "harness/harness.h"
#include "base/kiv_internal.h"
#include "regs/kiv_set.h"
#include "os/tb.h"
#include "os/tb_os.h"
#include "os/tb_sched.h"
#include "ring_user.h"

using tb::board::Board;
using tb::board::Dir;
using tb::board::RemoteAccess;
using tb::board::RemoteRegs;
using tb::board::camera::CameraBlock;
using tb::harness::CoreTest;
using tb::harness::Process;
using tb::harness::StartOptions;
namespace cam = tb::board::camera;
namespace sim = tb::board::sg;

namespace {

constexpr int kFynId = 0x10;   // two channels, one camera block
constexpr int kTwoCamId = 0x9B; // two channels, a camera block each
// The intcfg bit read as the board's remote interrupt enable. Each event-source case clears it
// first, then checks whether registration set it again.
constexpr uint8_t kIntcfgRemote = 0x40;

// One write to the board's remote registers, as a register and value pair. The defaulted equality
// lets a whole ordered sequence be compared with EXPECT_EQ on vectors.
struct RemoteWrite {
    uint8_t reg;
    uint8_t value;
    bool operator==(const RemoteWrite &) const = default;
};

std::ostream &operator<<(std::ostream &os, const RemoteWrite &w)
{
    // Lets gtest print a mismatched write as {0xreg=0xvalue}. The stream is put back into decimal
    // afterwards, so later values in the same failure message are not printed in hex.
    return os << "{0x" << std::hex << int(w.reg) << "=0x" << int(w.value) << std::dec << "}";
}

// Shared fixture. It boots one board with a camera block and reaches the device in two ways:
// through the user-level dispatcher as process `user` (register_event, unregister_event), or by
// calling the family's ioctl entry directly (add_event). The remote register log records every
// block access, so tests can compare exact write sequences.
class Fyn : public CoreTest {
protected:
    Kiv_Dev *d = nullptr;
    std::shared_ptr<CameraBlock> cam;
    Process user;

    void boot(int id = kFynId)
    {
        StartOptions o;
        // The camera board profile makes board 0 carry a simulated camera block. Without it,
        // CameraBlock::of would find nothing.
        o.profiles.push_back(cam::camera_board_profile());
        ASSERT_EQ(start({id}, o), 0);
        d = dev(0);
        cam = CameraBlock::of(board(0));
        ASSERT_TRUE(cam);
        // The log is cleared last, so writes() shows only accesses made after start-up.
        remote()->clear_log();
    }

    RemoteRegs *remote() { return RemoteRegs::of(board(0)); }
    uint8_t intcfg() { return remote()->intcfg(); }

    std::vector<RemoteWrite> writes()
    {
        std::vector<RemoteWrite> out;
        // Reads are dropped and order is kept, because the tests expect writes in an exact order.
        for (const RemoteAccess &a : remote()->log())
            if (a.dir == Dir::write)
                out.push_back({a.reg, a.value});
        return out;
    }

    int family_code(Kiv_Dev *x, kiv_u32 code, std::vector<uint8_t> arg, kiv_u32 out_size = 4)
    {
        arg.resize(64, 0);
        kiv_u32 br = 0xFFFF;
        return x->m_kiv_device_ioctl(x, code, code == 0 ? 0 : (kiv_u32)arg.size(), out_size,
                                     arg.data(), &br, nullptr);
    }

    // Registration as a program makes it, through the dispatcher.
    int register_event(int id)
    {
        return event_request(KS_ADD_EVENT_FUNC, id);
    }

    int unregister_event(int id)
    {
        return event_request(KS_DEL_EVENT_FUNC, id);
    }

    int event_request(kiv_u32 code, int id)
    {
        // The id goes in as a 4-byte argument with a 4-byte output. Only the dispatcher's result
        // code is returned; any written-back data is ignored.
        tb::harness::Request r;
        r.code = code;
        r.arg((kiv_u32)id);
        r.out_size = 4;
        return tb::harness::ioctl(user, d, r).result;
    }

    // The family's own part of the code, with the id in `size` bytes.
    int add_event(int id, kiv_u32 size = 4)
    {
        // Only the first byte carries the id and the rest are zero, so sizes 1, 2 and 4 all hold
        // the same id.
        std::vector<uint8_t> a(64, 0);
        a[0] = (uint8_t)id;
        kiv_u32 br = 0;
        return d->m_kiv_device_ioctl(d, KS_ADD_EVENT_FUNC, size, 4, a.data(), &br, nullptr);
    }

    // Reads channel 0's counters, because the dispatcher hands event codes to channel 0 even when
    // another channel's block raised the cause.
    kiv_u32 counter(int id) { return d->m_chan0_p->m_EventCounters[id]; }

    static bool contains(const std::vector<RemoteWrite> &w, const std::vector<RemoteWrite> &seq)
    {
        // True when `seq` appears as a contiguous run inside `w`. An empty `seq` always matches,
        // since std::search returns the start.
        return std::search(w.begin(), w.end(), seq.begin(), seq.end()) != w.end();
    }

    // Channel 2's handler with an acquire pending on its block.
    void channel_two(int id, bool handled)
    {
        boot(id);
        Kiv_Dev *d2 = dev(2);
        // Turns on interrupt debug output for channel 2, so an unhandled interrupt logs the
        // message checked at the end.
        d2->DebugMask[2] |= KIV_DBG_INTR;
        ASSERT_EQ(register_event(7), 0);
        // Clears the OS log, so only this handler's messages are searched.
        tb::os::clear_log();
        // The dispatcher hands event codes to channel 0: enable block 2 by hand.
        cam->set_reg(2, cam::kIntfcCtrl, 0x80);
        cam->set_reg(2, cam::kIntControl, 0x10);
        cam->acquire(2);
        // The handler is called inside an interrupt-tagged critical section, as the interrupt
        // entry would call it.
        kiv_start_critical_src(d, kiv::tag::kInterrupt);
        const int r = d2->m_kiv_DeviceInt(d2);
        kiv_end_critical_src(d, kiv::tag::kInterrupt);
        EXPECT_EQ(r, handled ? 1 : 0);
        EXPECT_EQ(counter(7), handled ? 1u : 0u);
        EXPECT_EQ(tb::os::log_contains("DevInt at channel 2"), !handled);
    }
};

// ---- event sources ----------------------------------------------------------------

TEST_F(Fyn, EventSourceEnableAndDisableWriteTheBlockInOrder)
{
    // An event id, the block writes expected when it is registered, and the writes expected when
    // it is unregistered.
    struct Case {
        int id;
        std::vector<RemoteWrite> add;
        std::vector<RemoteWrite> del;
    };
    // Id 5 writes nothing either way, so the remote interrupt bit must stay clear for it.
    const std::vector<Case> cases = {
        {7, {{cam::kCommand, 0x04}, {cam::kIntfcCtrl, 0x80}, {cam::kIntControl, 0x10}},
         {{cam::kIntfcCtrl, 0x00}}},
        {12, {{cam::kIntControl, 0x00}, {cam::kIntControl, 0x80}, {cam::kIntControl, 0x90}},
         {{cam::kIntControl, 0x10}}},
        {17,
         {{cam::kCommand, 0x10}, {cam::kUtil3, 0x00}, {cam::kFrameControl, 0x08},
          {cam::kIntControl, 0x10}},
         {{cam::kFrameControl, 0x00}}},
        {18,
         {{cam::kCommand, 0x10}, {cam::kUtil3, 0x08}, {cam::kFrameControl, 0x08},
          {cam::kIntControl, 0x10}},
         {{cam::kFrameControl, 0x00}, {cam::kUtil3, 0x00}}},
        {5, {}, {}},
    };
    boot();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        // All four registers are zeroed before each case, so every case starts from the same block
        // state whatever the previous case left behind.
        for (uint8_t n : {cam::kIntfcCtrl, cam::kUtil3, cam::kIntControl, cam::kFrameControl})
            cam->set_reg(0, n, 0);
        kiv_clear_intcfg_bits(d, kIntcfgRemote);
        remote()->clear_log();
        // Each registration bumps lock slot 40 exactly once and each unregistration bumps slot 41
        // once. The counts are taken before each request.
        const kiv_u32 tags40 = d->m_lock_array[40];
        EXPECT_EQ(register_event(c.id), 0);
        EXPECT_EQ(writes(), c.add);
        EXPECT_EQ(d->m_lock_array[40], tags40 + 1);
        EXPECT_EQ((intcfg() & kIntcfgRemote) != 0, !c.add.empty()) << "remote interrupt";

        remote()->clear_log();
        // Snapshots of the enable bit and of intcfg. Unregistering must leave both unchanged, even
        // though it writes the block.
        const uint8_t int_control = cam->reg(0, cam::kIntControl);
        const uint8_t cfg = intcfg();
        const kiv_u32 tags41 = d->m_lock_array[41];
        EXPECT_EQ(unregister_event(c.id), 0);
        EXPECT_EQ(writes(), c.del);
        EXPECT_EQ(d->m_lock_array[41], tags41 + 1);
        EXPECT_EQ(cam->reg(0, cam::kIntControl) & 0x10, int_control & 0x10)
            << "the event enable stays";
        EXPECT_EQ(intcfg(), cfg) << "the remote interrupt stays";
    }
}

TEST_F(Fyn, EventIdArrivesInAnySizeAndOtherCodesAreUnknown)
{
    boot();
    // The same id 7 arrives in 1, 2 and 4 bytes. Each time it must set the acquire enable (0x80 in
    // kIntfcCtrl) from zero.
    for (kiv_u32 size : {1u, 2u, 4u}) {
        SCOPED_TRACE(size);
        cam->set_reg(0, cam::kIntfcCtrl, 0);
        EXPECT_EQ(add_event(7, size), 0);
        EXPECT_EQ(cam->reg(0, cam::kIntfcCtrl), 0x80);
    }
    // The buffer is filled with 0x11, so any write-back into it would show.
    std::vector<uint8_t> a(64, 0x11);
    kiv_u32 br = 7;
    // KS_CLR_EVENT succeeds and reports 4 bytes returned.
    EXPECT_EQ(d->m_kiv_device_ioctl(d, KS_CLR_EVENT, 4, 4, a.data(), &br, nullptr), 0);
    EXPECT_EQ(br, 4u);
    // An unknown code (300) returns 1, reports 0 bytes returned and leaves the buffer untouched.
    EXPECT_EQ(d->m_kiv_device_ioctl(d, 300, 4, 4, a.data(), &br, nullptr), 1);
    EXPECT_EQ(br, 0u);
    EXPECT_EQ(a[0], 0x11) << "no write-back for an unknown code";
}

// ---- interrupt causes ----------------------------------------------------------------

TEST_F(Fyn, InterruptCausesRaiseTheirEvents)
{
    // One interrupt cause: the event registered for it, and the acknowledgement command expected.
    // A command of 0 means the cause is re-armed through kIntControl instead.
    struct Case {
        const char *name;
        uint8_t cause;   // raised on the block
        int event;       // raised by the handler
        uint8_t command; // acknowledgement written to FYN_COMMAND
    };
    const Case cases[] = {
        {"acquire", cam::kAcquire, 7, 0x04},
        {"frame valid", cam::kFrameValid, 17, 0x10},
        {"frame valid as trigger", cam::kFrameValid, 18, 0x10},
        {"strobe", cam::kStrobe, 12, 0},
    };
    boot();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(register_event(c.event), 0);
        // The line must be low before the cause is raised, so the high line seen afterwards comes
        // from this cause alone.
        ASSERT_FALSE(board(0).line());
        // All four event counters are snapshotted, so the test can check that only the registered
        // event moved and no other cause's event did.
        const int ids[] = {7, 12, 17, 18};
        kiv_u32 before[4];
        for (int i = 0; i < 4; ++i)
            before[i] = counter(ids[i]);
        cam->raise(0, c.cause);
        ASSERT_TRUE(board(0).line());
        // The log is cleared after raising, so writes() holds only the handler's own accesses.
        remote()->clear_log();
        // 1 means handled; the board line must then be low and the block's latch clear.
        EXPECT_EQ(board(0).interrupt(), 1);
        EXPECT_FALSE(board(0).line()) << "acknowledged";
        EXPECT_EQ(cam->latched(0), 0);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(counter(ids[i]), before[i] + (ids[i] == c.event ? 1u : 0u)) << ids[i];
        std::vector<RemoteWrite> w = writes();
        if (c.command)
            EXPECT_EQ(std::count(w.begin(), w.end(), RemoteWrite{cam::kCommand, c.command}), 1);
        else // strobe: re-armed by clearing and setting its enable
            EXPECT_TRUE(contains(w, {{cam::kIntControl, 0x10}, {cam::kIntControl, 0x90}}));
        ASSERT_EQ(unregister_event(c.event), 0);
        // After unregistering, the reference count is back to zero, so the next case starts with
        // no registrations.
        EXPECT_EQ(d->m_EventRefs[c.event], 0u);
    }
}

TEST_F(Fyn, OverflowAloneAndNoCauseAreNotHandled)
{
    boot();
    auto irq = tb::board::irq::BoardIrq::of(board(0));
    // The remote interrupt is enabled inside a critical section, then interrupts as a whole, so
    // the board's interrupt reaches the handler.
    kiv_start_critical_src(d, 50);
    kiv_enable_remote_interrupt(d);
    kiv_end_critical_src(d, 50);
    kiv_enable_interrupts(d);

    // The interrupt is the board's, but no channel has work: nothing woken.
    cam->set_overflow(0);
    irq->raise_device(cam::kRemoteCause);
    board(0).interrupt();
    // The overflow is counted, but no wake-up is requested, since no channel has work.
    EXPECT_EQ(d->m_Overflow, 1u);
    EXPECT_EQ(d->m_needs_wakeup, 0u);
    // A second interrupt does not count it again, because reading the overflow cleared it.
    board(0).interrupt();
    EXPECT_EQ(d->m_Overflow, 1u) << "read clears it";
    irq->clear_device(cam::kRemoteCause);
    // With the cause cleared, a direct call finds nothing and returns 0.
    EXPECT_EQ(d->m_kiv_DeviceInt(d), 0);
}

TEST_F(Fyn, EachCameraChannelHandlesItsOwnBlock)
{
    boot(kTwoCamId);
    ASSERT_EQ(cam->blocks(), 2);
    Kiv_Dev *d1 = dev(1);
    ASSERT_EQ(register_event(7), 0);
    // Block 0's command history is saved, so the test can show that the acquire on block 1 sent
    // nothing to block 0.
    const std::vector<uint8_t> commands0 = cam->commands(0);
    // The dispatcher hands event codes to channel 0: enable block 1 by hand.
    cam->set_reg(1, cam::kIntfcCtrl, 0x80);
    cam->set_reg(1, cam::kIntControl, 0x10);
    kiv_start_critical_src(d, 50);
    kiv_enable_remote_interrupt(d);
    kiv_end_critical_src(d, 50);
    kiv_enable_interrupts(d);

    cam->acquire(1);
    remote()->clear_log();
    EXPECT_EQ(board(0).interrupt(), 1);
    EXPECT_EQ(counter(7), 1u) << "raised board-wide";
    EXPECT_EQ(cam->commands(1), (std::vector<uint8_t>{0x04}));
    EXPECT_EQ(cam->commands(0), commands0);
    // Block 0's status is read exactly once: channel 0's handler checks its own block, finds
    // nothing, and channel 1's handler then acknowledges block 1 with 0x04.
    EXPECT_EQ(remote()->reads_of(cam->number(0, cam::kIntStatus)), 1u) << "channel 0 asked first";
    // Both channels run the same handler function; each handles its own block.
    EXPECT_EQ(d1->m_kiv_DeviceInt, d->m_kiv_DeviceInt);
}

TEST_F(Fyn, ChannelTwoOfSomeThreeChannelBoardsHasNoCamera)
{
    for (int id : {0x34, 0x91, 0x93, 0x9D, 0xA3}) {
        SCOPED_TRACE(id);
        channel_two(id, false);
        // The harness is stopped between ids, so the next boot starts from a fresh board.
        ASSERT_TRUE(stop());
    }
}

TEST_F(Fyn, ChannelTwoOfOtherCameraBoardsIsHandled)
{
    for (int id : {0x92, 0x9E}) {
        SCOPED_TRACE(id);
        channel_two(id, true);
        ASSERT_TRUE(stop());
    }
}

// ---- serial link through the interrupt entry -----------------------------------------------

class FynSerial : public Fyn {
protected:
    kiv_serial *s = nullptr;

    // Boots, takes the serial state that the boot created, and enables interrupts, so bytes move
    // only when the test delivers an interrupt.
    void SetUp() override
    {
        boot();
        s = d->m_serial;
        ASSERT_NE(s, nullptr);
        kiv_enable_interrupts(d);
    }

    void send(const std::string &bytes, int flags = 0)
    {
        fyndrv_serial_write(d, reinterpret_cast<const kiv_u8 *>(bytes.data()), (int)bytes.size(),
                            flags);
    }

    // Puts bytes into block 0's receive side, as if they came down the link.
    void inject(const std::string &bytes) { cam->receive(0, {bytes.begin(), bytes.end()}); }

    std::string ring()
    {
        std::string out;
        // Walks m_Rd_count bytes from the consumer index, wrapping at 2048. The result is the
        // ring's contents, oldest byte first.
        for (int i = 0, c = s->m_Rd_consumer; i < s->m_Rd_count; ++i, c = (c + 1) % 2048)
            out += (char)s->m_Rd_buf[c];
        return out;
    }
};

TEST_F(FynSerial, TransmitsOneBytePerInterruptAndStopsWhenEmpty)
{
    send("hello");
    // Queuing sets all five low enable bits of kIntControl (0x1F); the transmit interrupt then
    // raises the line.
    EXPECT_EQ(cam->reg(0, cam::kIntControl) & 0x1F, 0x1F);
    EXPECT_TRUE(cam->sent(0).empty()) << "a write only queues";
    // Each interrupt sends one byte. After interrupt i, i bytes are out and 5 - i are still
    // queued; for example, after the third, "hel" is sent and 2 remain.
    for (int i = 1; i <= 5; ++i) {
        ASSERT_TRUE(board(0).line());
        EXPECT_EQ(board(0).interrupt(), 1);
        EXPECT_EQ(cam->sent(0).size(), (size_t)i);
        EXPECT_EQ(s->m_Wr_count, 5 - i);
    }
    EXPECT_EQ(cam->sent(0), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
    // Bit 0x08 clears after the last byte, which drops the line.
    EXPECT_EQ(cam->reg(0, cam::kIntControl) & 0x08, 0) << "transmit interrupt off";
    EXPECT_FALSE(board(0).line());

    // Transmitter ready with nothing queued: enable cleared, not handled.
    remote()->clear_log();
    kiv_start_critical_src(d, kiv::tag::kInterrupt);
    EXPECT_EQ(d->m_kiv_DeviceInt(d), 0);
    kiv_end_critical_src(d, kiv::tag::kInterrupt);
    // The only write clears the transmit enable: 0x1F without 0x08 is 0x17.
    EXPECT_EQ(writes(), (std::vector<RemoteWrite>{{cam::kIntControl, 0x17}}));
}

TEST_F(FynSerial, ReceiveTakesOneByteUnlessDraining)
{
    // An empty write sends nothing but turns receive interrupts on. The next call drains whatever
    // interrupt that raised.
    send(""); // receive interrupts on
    deliver_while_up();
    inject("abcde");
    // The return value is the number of interrupts delivered. Here that is five, one per byte,
    // since the FIFO is not drained.
    EXPECT_EQ(deliver_while_up(), 5) << "one byte per interrupt";
    EXPECT_EQ(ring(), "abcde");
    EXPECT_EQ(d->max_chars_read, 1);
    EXPECT_EQ(s->m_RcvInts, 5u);

    // With FIFO draining on, a single interrupt reads all five pending bytes.
    d->read_serial_fifo = 1;
    inject("fghij");
    EXPECT_EQ(deliver_while_up(), 1);
    EXPECT_EQ(ring(), "abcdefghij");
    EXPECT_EQ(d->max_chars_read, 5);

    // More than a ring's worth: 2048 read in one interrupt, the newest 2047
    // kept; the rest waits for the next interrupt.
    std::string big;
    for (int i = 0; i < 3000; ++i)
        big += (char)('A' + i % 26);
    inject(big);
    ASSERT_TRUE(board(0).line());
    board(0).interrupt();
    // One interrupt reads at most 2048 bytes. The ring holds 2047, so of the 2048 read only the
    // newest 2047 stay: big[1] through big[2047]. The other 952 wait in the FIFO.
    EXPECT_EQ(d->max_chars_read, 2048);
    EXPECT_EQ(cam->rx_pending(0), 3000u - 2048u);
    EXPECT_EQ(s->m_Rd_count, 2047);
    EXPECT_EQ(ring(), big.substr(1, 2047));
    // The receive count goes up per byte read: 5 + 5 from the earlier batches, plus 2048.
    EXPECT_EQ(s->m_RcvInts, 10u + 2048u);
    deliver_while_up();
    // The remaining 952 bytes push out the oldest, so the ring ends up holding the last 2047 of
    // the 3000.
    EXPECT_EQ(ring(), big.substr(3000 - 2047));
}

TEST_F(FynSerial, WaitsEndOnTheirConditionOnly)
{
    send("");
    deliver_while_up();
    Process p;

    // Count wait: woken by the interrupt that brings the third byte.
    int got = -1;
    // Waits for 3 bytes. The result is the number of bytes now in the ring.
    p.start([&] { got = fyndrv_serial_wait(d, 100000, 3); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.serial_wait, 1));
    inject("xy");
    deliver_while_up();
    // Two bytes are not enough, so the waiter must still be asleep.
    EXPECT_TRUE(tb::os::expect_asleep(d->os.serial_wait, 1, "the count wait after two bytes"));
    inject("z");
    deliver_while_up();
    p.join();
    EXPECT_EQ(got, 3);

    // Wait character: only as the last byte of an interrupt's batch.
    d->read_serial_fifo = 1;
    s->m_WaitForChar = 1;
    s->m_WaitChar = '\n';
    p.start([&] { got = fyndrv_serial_wait(d, 100000, 100); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.serial_wait, 1));
    // The newline is followed by X in the same batch, so it is not the last byte and does not end
    // the wait.
    inject("\nX");
    deliver_while_up();
    EXPECT_TRUE(tb::os::expect_asleep(d->os.serial_wait, 1, "the character was not last"));
    inject("ok\n");
    deliver_while_up();
    p.join();
    // 8 bytes are in the ring: 3 from the count wait, then "\nX", then "ok\n".
    EXPECT_EQ(got, 8);
    EXPECT_EQ(s->m_HaveWaitChar, 0) << "cleared when the wait ended";

    // Response wait: any byte after the last wait ended.
    s->m_WaitForChar = 0;
    // A count of 0 with no wait character is a response wait: the first new byte ends it, giving
    // 9.
    p.start([&] { got = fyndrv_serial_wait(d, 100000, 0); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.serial_wait, 1));
    inject("r");
    deliver_while_up();
    p.join();
    EXPECT_EQ(got, 9);
    EXPECT_EQ(s->m_WaitResp, 0u);
}

// ---- frame-valid done ----------------------------------------------------------------

TEST_F(Fyn, FrameValidDoneSwitchWritesTheBlock)
{
    boot();
    remote()->clear_log();
    fyndrv_set_fval_done(d, 1);
    EXPECT_EQ(d->m_DoneOnFval, 1);
    // Turning frame-valid done on writes the command, sets 0x08 in kUtil3 and sets the event
    // enable. The remote interrupt bit must be on afterwards.
    EXPECT_EQ(writes(), (std::vector<RemoteWrite>{{cam::kCommand, 0x10},
                                                  {cam::kUtil3, 0x08},
                                                  {cam::kIntControl, 0x10}}));
    EXPECT_TRUE(intcfg() & kIntcfgRemote);
    remote()->clear_log();
    fyndrv_set_fval_done(d, 0);
    EXPECT_EQ(d->m_DoneOnFval, 0);
    // Turning it off writes the command again and clears kUtil3, but leaves kIntControl alone.
    EXPECT_EQ(writes(), (std::vector<RemoteWrite>{{cam::kCommand, 0x10}, {cam::kUtil3, 0x00}}));
    // Lock slot 33 is bumped once per call, so two calls give 2.
    EXPECT_EQ(d->m_lock_array[33], 2u);
}

TEST_F(Fyn, FrameValidEndsTheBufferInProgress)
{
    boot();
    Board &b = board(0);
    sim::Engine &eng = *sim::of(b)->engine(0);
    Process p;
    const kiv_u32 size = 8192;
    uint8_t *user[2] = {};
    p.run([&] {
        // Two kernel buffers are set up inside the start-buffers critical section, then two
        // 8192-byte user buffers are mapped to them.
        EXPECT_EQ(kiv_set_kernel_buffers(d, 0), 2);
        kiv_start_critical_src(d, kiv::tag::kStartBuffers);
        d->m_Numbufs = d->m_ReportedNumbufs = 2;
        kiv_SetVars(d, 0);
        kiv_end_critical_src(d, kiv::tag::kStartBuffers);
        for (int i = 0; i < 2; ++i) {
            user[i] = static_cast<uint8_t *>(p.alloc(size));
            ASSERT_EQ(kiv_map_buffer(d, i, user[i], size, 0, nullptr), 0);
        }
    });
    // Flushes, read actions and end-of-DMA handling are turned off, so only the start action and
    // frame valid drive the buffers.
    d->m_FirstFlush = d->m_DoFlush = 0;
    d->m_DoReadStart = d->m_DoReadEnd = d->m_DoEndDma = 0;
    d->m_StartAction = 2;
    // The start write goes to FYN_DATA_PATH with value 0x21 and is performed at start action 2.
    kivdrv_set_startdma(d, kiv::reg::FYN_DATA_PATH, 0x21);
    ASSERT_EQ(register_event(18), 0);
    fyndrv_set_fval_done(d, 1);

    // A frame valid with no buffer outstanding raises the event only.
    cam->set_reg(0, cam::kFrameControl, 0x08);
    cam->frame_valid(0);
    kiv_enable_interrupts(d);
    deliver_while_up();
    EXPECT_EQ(counter(18), 1u);
    // With no buffer in progress, frame valid ends nothing.
    EXPECT_EQ(d->m_HasFvalDone, 0);
    cam->set_reg(0, cam::kFrameControl, 0);

    p.run([&] { EXPECT_EQ(kiv_start_buffers(d, 2), 0); });
    EXPECT_EQ(cam->reg(0, cam::kFrameControl), 0x08) << "the start action armed frame valid";
    deliver_while_up();
    // 1000 bytes moved into an 8192-byte buffer do not fill it, so nothing is done until frame
    // valid arrives.
    eng.step(1000);
    deliver_while_up();
    EXPECT_EQ(d->m_Done, 0u);

    cam->frame_valid(0);
    deliver_while_up();
    EXPECT_EQ(counter(18), 2u);
    EXPECT_EQ(d->m_Done, 1u) << "ended at frame valid";
    // The first buffer ended after 1000 bytes; both buffers are loaded.
    EXPECT_EQ(d->m_Loaded, 2u);
    EXPECT_EQ(cam->reg(0, cam::kFrameControl), 0x08) << "armed again for the next buffer";
    std::vector<uint8_t> got = p.read(user[0], 1000);
    // -1 means every one of the first 1000 bytes matches the pattern for sequence 0.
    EXPECT_EQ(sim::pattern_mismatch(got.data(), got.size(), 0, 0, 0), -1);

    eng.step(2000);
    cam->frame_valid(0);
    deliver_while_up();
    EXPECT_EQ(d->m_Done, 2u);
    got = p.read(user[1], 2000);
    // The second buffer holds sequence 1's 2000 bytes.
    EXPECT_EQ(sim::pattern_mismatch(got.data(), got.size(), 0, 1, 0), -1);
    p.run([&] {
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(kiv_unmap_buffer(d, (kiv_u32)i), 0);
    });
}

// One-buffer reads ended by frame valid, set up as a program does: the
// start write armed for every start, frame-valid done on. Between two reads
// the camera goes on framing while the done of the first read has its
// frame-valid interrupt off.
class FynFrameDoneReads : public Fyn {
protected:
    static constexpr uint8_t kStartReg = 0x20;
    static constexpr uint8_t kStartVal = 0x5A;
    static constexpr size_t kCount = 8192;
    Process p;
    std::shared_ptr<sim::Engine> eng;

    // Sets up reads as a program would: it opens the device, sets the start write (remote register
    // 0x20 = 0x5A) through KS_STARTDMA, start action 2, frame-valid done on, and no read timeout,
    // since the test feeds the camera itself.
    void SetUp() override
    {
        boot();
        eng = sim::of(board(0))->engine(0);
        ringtest::Channel c(p, d);
        p.run([&] { ASSERT_EQ(kiv_private_open(d), 0); });
        kiv_buf start{};
        start.desc = kiv::reg::remote(kStartReg);
        start.value = kStartVal;
        std::vector<uint8_t> arg(sizeof start);
        std::memcpy(arg.data(), &start, sizeof start);
        ASSERT_EQ(c.call(KS_STARTDMA, arg, sizeof start).result, 0);
        ASSERT_EQ(c.set(KS_STARTACT, 2), 0);
        ASSERT_EQ(c.call(KS_FVAL_DONE, {1}, 1).result, 0);
        EXPECT_EQ(c.set(KS_RTIMEOUT, 0), 0) << "no limit: the test plays the camera";
        d->m_FirstFlush = 0;
    }

    void TearDown() override
    {
        // The private open is released before the base fixture stops the harness.
        p.run([&] { EXPECT_EQ(kiv_private_release(d), 0); });
        Fyn::TearDown();
    }

    // A read of kCount bytes into buf; once it sleeps (and at_start has
    // run), the camera sends frame bytes and its frame valid. The read's
    // answer.
    long read_frame(uint8_t *buf, size_t frame, const std::function<void()> &at_start = {})
    {
        // Set by the reader process once the read returns. Because it is atomic, the test thread
        // can check it without a race.
        std::atomic<bool> finished{false};
        long r = 0;
        p.start([&] {
            r = kiv_private_read(d, buf, kCount, nullptr);
            finished = true;
        });
        // Waits until the reader has started and gone to sleep, then delivers the interrupts its
        // start raised.
        EXPECT_TRUE(tb::sched::settle());
        deliver_while_up(); // whatever the start raised
        EXPECT_TRUE(tb::sched::settle());
        if (at_start)
            at_start();
        // A read that already ended (through a latched frame valid, for instance) gets no frame.
        // Otherwise `frame` bytes move, then frame valid.
        if (!finished) {
            EXPECT_EQ(eng->step(frame), frame);
            cam->frame_valid(0);
            deliver_while_up();
            EXPECT_TRUE(tb::sched::settle());
            if (!finished) {
                ADD_FAILURE() << "the read did not end at its frame valid";
                // If the read still has not ended, a signal wakes it, so join() does not hang.
                tb::os::send_signal(p.pid());
            }
        }
        p.join();
        return r;
    }

    // The frame of `seq` at the start of buf (a read answers its whole
    // count, and driver pages are copied whole).
    void expect_frame(uint8_t *buf, size_t frame, uint32_t seq)
    {
        const std::vector<uint8_t> got = p.read(buf, frame);
        EXPECT_EQ(sim::pattern_mismatch(got.data(), frame, 0, seq, 0), -1);
    }
};

// The frame valid of a frame that ended between the reads is no end of the
// second read: the read gets its own frame.
TEST_F(FynFrameDoneReads, FrameValidLatchedBeforeTheStartDoesNotEndTheRead)
{
    uint8_t *buf[2] = {static_cast<uint8_t *>(p.alloc(kCount)),
                       static_cast<uint8_t *>(p.alloc(kCount))};
    // The read answers its whole 8192-byte count, even though only 1000 frame bytes were moved.
    EXPECT_EQ(read_frame(buf[0], 1000), (long)kCount);
    expect_frame(buf[0], 1000, 0);
    // The done turned the frame-valid interrupt off, so the next frame valid is only latched.
    EXPECT_EQ(cam->reg(0, cam::kFrameControl) & 0x08, 0) << "off after the done";

    cam->frame_valid(0);
    EXPECT_FALSE(board(0).line()) << "latched, not reported";
    EXPECT_EQ(read_frame(buf[1], 3000), (long)kCount);
    expect_frame(buf[1], 3000, 1);
    // 1000 + 3000: the second read got its own 3000-byte frame, not the latched frame valid.
    EXPECT_EQ(eng->snapshot().bytes, 4000u) << "the second frame moved during its read";
    EXPECT_EQ(cam->latched(0), 0);
}

// A program waiting for the frame-valid event between the reads gets the
// frame valid latched meanwhile when the next read starts, and the frame
// valid of that read's own frame as well.
TEST_F(FynFrameDoneReads, FrameValidLatchedBeforeTheStartStillReachesItsWaiter)
{
    constexpr int kTrig = 18; // frame valid as trigger, as frame-valid done sets it
    // A second channel, opened by the separate `user` process, so a waiter can sleep while `p`
    // reads.
    ringtest::Channel w(user, d);
    user.run([&] { ASSERT_EQ(kiv_private_open(d), 0); });
    ASSERT_EQ(w.set(KS_ADD_EVENT_FUNC, kTrig), 0);
    uint8_t *buf[2] = {static_cast<uint8_t *>(p.alloc(kCount)),
                       static_cast<uint8_t *>(p.alloc(kCount))};
    EXPECT_EQ(read_frame(buf[0], 1000), (long)kCount);
    EXPECT_EQ(counter(kTrig), 1u);
    // The first frame's event is already counted, so this wait returns at once.
    EXPECT_EQ(w.set(KS_WAIT_EVENT, kTrig), 0) << "takes the first frame's event";

    int waited = 1;
    user.start([&] { waited = w.set(KS_WAIT_EVENT, kTrig); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.event_wait[kTrig], 1));
    cam->frame_valid(0);
    EXPECT_FALSE(board(0).line()) << "latched, not reported";
    // Latched only, so the count does not move yet.
    EXPECT_EQ(counter(kTrig), 1u);
    EXPECT_EQ(read_frame(buf[1], 3000, [&] {
                  EXPECT_EQ(counter(kTrig), 2u) << "raised at the start";
                  // At the read's start, the latched frame valid is raised and must wake the
                  // waiter. If the waiter is still asleep, a broadcast frees it so that join()
                  // returns.
                  if (!tb::os::expect_no_sleepers(d->os.event_wait[kTrig],
                                                  "the frame-valid waiter at the start", 2000))
                      kiv_broadcast_event(d, kTrig);
                  user.join();
              }),
              (long)kCount);
    EXPECT_EQ(waited, 0);
    expect_frame(buf[1], 3000, 1);
    // A third raise comes at the second read's own frame valid: 1 from the first read, 1 latched,
    // 1 from this frame.
    EXPECT_EQ(counter(kTrig), 3u) << "and again at the read's own frame";
    EXPECT_EQ(w.set(KS_DEL_EVENT_FUNC, kTrig), 0);
    user.run([&] { EXPECT_EQ(kiv_private_release(d), 0); });
}

// ---- continuous acquisition ---------------------------------------------------------

class FynContinuous : public Fyn {
protected:
    static constexpr uint8_t kStartReg = 0x20; // the start write's register
    static constexpr uint8_t kStartVal = 0x5A;

    void SetUp() override
    {
        boot();
        // The start write and saved data path are set directly, without going through the ioctl
        // path.
        d->m_StartDmaDesc = kiv::reg::remote(kStartReg);
        d->m_StartDmaVal = kStartVal;
        d->m_SaveDpath = 0x03;
    }

    void counters(bufcnt_t todo, bufcnt_t done, bufcnt_t started)
    {
        d->m_Todo = todo;
        d->m_Done = done;
        // Loaded is set equal to Done, so no buffer sits loaded but undone.
        d->m_Loaded = done;
        d->m_Started = started;
    }

    void step()
    {
        remote()->clear_log();
        kiv_start_critical_src(d, kiv::tag::kInterrupt);
        fyndrv_step_continuous(d);
        kiv_end_critical_src(d, kiv::tag::kInterrupt);
    }
};

TEST_F(FynContinuous, StepsFollowTheCounters)
{
    using W = std::vector<RemoteWrite>;
    // The continuous start writes the data path as 0x13 (the saved 0x03 plus bit 0x10), then the
    // start write. A single start sends only the start write.
    const W start_cont = {{cam::kDataPath, 0x13}, {kStartReg, kStartVal}};
    const W start_one = {{kStartReg, kStartVal}};
    const W end_cmd = {{cam::kCommand, 0x08}};
    // One step of the state machine: the state before, the counters, free-run mode, the state
    // expected after, the writes expected, and Started afterwards.
    struct Row {
        const char *what;
        kiv_u32 state;
        bufcnt_t todo, done, started;
        kiv_u32 freerun;
        kiv_u32 next;
        W writes;
        bufcnt_t started_after;
    };
    const Row rows[] = {
        {"idle, three queued", kiv::fyn::kIdle, 3, 0, 0, 0, kiv::fyn::kStartCont, start_cont, 0},
        {"idle, one queued", kiv::fyn::kIdle, 1, 0, 0, 0, kiv::fyn::kWait, start_one, 1},
        {"idle, free run", kiv::fyn::kIdle, 0, 5, 5, 1, kiv::fyn::kStartCont, start_cont, 5},
        {"startcont, ahead", kiv::fyn::kStartCont, 9, 2, 0, 0, kiv::fyn::kCont, {}, 0},
        {"startcont, last one", kiv::fyn::kStartCont, 3, 2, 0, 0, kiv::fyn::kWait, end_cmd, 2},
        {"cont, ahead", kiv::fyn::kCont, 9, 2, 0, 0, kiv::fyn::kCont, {}, 0},
        {"cont, last one", kiv::fyn::kCont, 4, 3, 0, 0, kiv::fyn::kWait, end_cmd, 3},
        {"wait, started ahead", kiv::fyn::kWait, 4, 3, 4, 0, kiv::fyn::kWait, {}, 4},
        {"wait, reached, nothing", kiv::fyn::kWait, 4, 4, 4, 0, kiv::fyn::kIdle, {}, 4},
        {"wait, reached, more", kiv::fyn::kWait, 8, 4, 4, 0, kiv::fyn::kStartCont, start_cont, 4},
        {"counters wrap", kiv::fyn::kIdle, 2, 0xFFFFFFFF, 0xFFFFFFFF, 0, kiv::fyn::kStartCont,
         start_cont, 0xFFFFFFFF},
        {"unknown state", 7, 9, 0, 0, 0, 7, {}, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        counters(r.todo, r.done, r.started);
        d->m_Freerun = r.freerun;
        d->m_ContState = r.state;
        d->m_LastTodo = r.todo + 100; // the counters moved
        step();
        EXPECT_EQ(d->m_ContState, r.next);
        EXPECT_EQ(writes(), r.writes);
        EXPECT_EQ(d->m_Started, r.started_after);
    }
    // Free-run is turned back off, so the fixture's teardown does not see it set.
    d->m_Freerun = 0;
}

TEST_F(FynContinuous, SequenceFromThePartAndReports)
{
    d->m_Continuous = 0;
    counters(0, 0, 0);
    kivdrv_fyn_set_continuous(d, 1);
    EXPECT_EQ(d->m_Continuous, 1u);
    // Switching on starts from state 0.
    EXPECT_EQ(d->m_ContState, 0u);

    kiv_clear_tracebuf(d);
    d->m_Todo = 3;
    step();
    EXPECT_EQ(d->m_ContState, kiv::fyn::kStartCont);
    step();
    EXPECT_TRUE(writes().empty()) << "nothing moved: no step";
    d->m_Done = 2;
    step();
    EXPECT_EQ(d->m_ContState, kiv::fyn::kWait);
    // With Done at 2 of 3, one buffer is left: the end command is written and Started becomes 2.
    EXPECT_EQ(writes(), (std::vector<RemoteWrite>{{cam::kCommand, 0x08}}));
    EXPECT_EQ(d->m_Started, 2u);
    d->m_Done = 3;
    step();
    EXPECT_EQ(d->m_ContState, kiv::fyn::kIdle);
    EXPECT_TRUE(writes().empty());

    // Each change of state is reported once, also across channels.
    std::vector<kiv_u32> states;
    // Trace records are read in pairs from index 2. For each record carrying that tag, the word
    // after it is kept; this gives one entry for each of the three state changes above, in order.
    for (kiv_u32 i = 2; i + 3 < d->m_TraceIdx; i += 2)
        if (d->m_TraceBuf[i + 1] == 0x1029)
            states.push_back(d->m_TraceBuf[i + 3]);
    EXPECT_EQ(states, (std::vector<kiv_u32>{1, 3, 0}));
    Kiv_Dev *d1 = dev(1);
    d1->m_ContState = kiv::fyn::kIdle;
    d1->m_Todo = d1->m_Done;
    d1->m_LastTodo = d1->m_Todo + 1;
    const kiv_u32 idx = d1->m_TraceIdx;
    kiv_start_critical_src(d1, kiv::tag::kInterrupt);
    fyndrv_step_continuous(d1);
    kiv_end_critical_src(d1, kiv::tag::kInterrupt);
    // Channel 1 starts at IDLE and stays IDLE, so nothing is traced.
    EXPECT_EQ(d1->m_TraceIdx, idx) << "IDLE again: nothing to report";
}

TEST_F(FynContinuous, SwitchingOffKeepsLoadedBuffers)
{
    d->m_Todo = 10;
    d->m_Loaded = 8;
    d->m_Done = 7;
    d->m_Started = 6;
    d->m_Continuous = 1;
    d->m_ContState = kiv::fyn::kCont;
    remote()->clear_log();
    kivdrv_fyn_set_continuous(d, 0);
    EXPECT_EQ(d->m_Continuous, 0u);
    EXPECT_EQ(d->m_Todo, 8u);
    EXPECT_EQ(d->m_Started, 7u);
    EXPECT_EQ(d->m_Done, 7u);
    EXPECT_EQ(d->m_ContState, kiv::fyn::kCont) << "kept";
    EXPECT_TRUE(writes().empty());
    // Lock slot 30 is taken once.
    EXPECT_EQ(d->m_lock_array[30], 1u);

    // A buffer whose list pages the engine is being handed is kept too.
    rbuf handed{};
    d->m_Todo = 10;
    d->m_CurSg = &handed;
    d->m_Continuous = 1;
    kivdrv_fyn_set_continuous(d, 0);
    EXPECT_EQ(d->m_Todo, 9u);
    d->m_CurSg = nullptr;
}

} // namespace
