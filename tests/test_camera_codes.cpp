// Camera codes through kiv_private_ioctl, as 64- and 32-bit callers: the
// serial link (send, read, wait, reset, wait character, room in the
// transmit ring, draining), the camera settings, and the same codes on
// boards of the other families, where they change nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "board/board_irq.h"
#include "board/camera.h"
#include "board/remote_regs.h"
#include "harness/harness.h"
#include "libkiv.h"
#include "regs/kiv_set.h"
#include "os/tb.h"
#include "os/tb_os.h"

using tb::board::RemoteRegs;
using tb::board::camera::CameraBlock;
using tb::harness::CoreTest;
using tb::harness::Process;
using tb::harness::Reply;
using tb::harness::Request;
using tb::harness::StartOptions;
namespace cam = tb::board::camera;

namespace {

constexpr int kFynId = 0x10;
constexpr uint8_t kIntcfgRemote = 0x40;

// Builds a ser_buf whose size field is set apart from the data, so a record can claim more bytes
// than it carries. The `{}` zeroes every field not set here. At most `sizeof r.buf` bytes of the
// string are copied; the rest are dropped.
ser_buf serial_record(const std::string &bytes, uint32_t size, uint32_t flags = 0)
{
    ser_buf r{};
    r.size = size;
    r.flags = flags;
    std::memcpy(r.buf, bytes.data(), std::min(bytes.size(), sizeof r.buf));
    return r;
}

// In the tests below, value carries a byte count or a character and desc a time or an on/off
// switch.
kiv_buf buf_record(uint64_t value, uint32_t desc)
{
    kiv_buf b{};
    b.value = value;
    b.desc = desc;
    return b;
}

// The bool parameter picks the caller. With true, every request is sent as a 32-bit caller. d, s
// and cam stay null until boot() runs.
class CameraCodes : public CoreTest, public ::testing::WithParamInterface<bool> {
protected:
    Kiv_Dev *d = nullptr;
    kiv_serial *s = nullptr;
    std::shared_ptr<CameraBlock> cam;
    Process p;

    // Starts one board with the camera profile and caches its device, serial state and camera
    // model. Interrupts are enabled, so the transmit and receive steps go through the handler when
    // deliver_while_up runs.
    void boot(int id = kFynId)
    {
        StartOptions o;
        o.profiles.push_back(cam::camera_board_profile());
        ASSERT_EQ(start({id}, o), 0);
        d = dev(0);
        s = d->m_serial;
        cam = CameraBlock::of(board(0));
        kiv_enable_interrupts(d);
    }

    bool is32() const { return GetParam(); }

    // Each helper goes through here, so every request carries the caller width of the current
    // instance.
    Reply call(Request r)
    {
        r.is32 = is32();
        return tb::harness::ioctl(p, d, r);
    }

    Reply scalar(uint32_t code, uint32_t v, uint32_t out = 4)
    {
        Request r;
        r.code = code;
        r.arg(v);
        r.out_size = out;
        return call(r);
    }

    Reply none(uint32_t code, uint32_t out = 4)
    {
        Request r;
        r.code = code;
        r.out_size = out;
        return call(r);
    }

    // The optional in_size resizes the raw input after the record is placed. For example, 16 + 3
    // keeps the 16-byte header and only three data bytes, whatever the record's size says.
    Reply send(const std::string &bytes, uint32_t size, uint32_t flags = 0,
               std::optional<uint32_t> in_size = {})
    {
        Request r;
        r.code = KS_SERIAL;
        r.arg(serial_record(bytes, size, flags));
        if (in_size)
            r.in.resize(*in_size);
        r.out_size = sizeof(ser_buf);
        return call(r);
    }

    void other_family(int id);

    // Returns everything the camera model has transmitted on port 0 so far. The result accumulates
    // across sends, which is why later checks compare against a growing string.
    std::string sent()
    {
        std::vector<uint8_t> v = cam->sent(0);
        return std::string(v.begin(), v.end());
    }
};

// Runs every test twice, named c64 and c32.
INSTANTIATE_TEST_SUITE_P(Callers, CameraCodes, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "c32" : "c64"; });

TEST_P(CameraCodes, SendQueuesCutsAndIsCountedOnce)
{
    boot();
    const kiv_u32 ioctls = d->m_Ioctls;
    Reply r = send("camera?\r", 8, 2);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.bytes_returned, sizeof(ser_buf));
    EXPECT_EQ(d->m_Ioctls, ioctls + 1);
    // Only the eight bytes the record asks for are queued. Flags 2 goes into the record's flags
    // field.
    EXPECT_EQ(s->m_Wr_count, 8);
    EXPECT_EQ(s->m_SaveResp, 1u);
    EXPECT_EQ(d->m_lock_array[19], 1u);
    EXPECT_TRUE(RemoteRegs::of(board(0))->intcfg() & kIntcfgRemote);
    EXPECT_EQ(deliver_while_up(), 8);
    EXPECT_EQ(sent(), "camera?\r");

    // A size beyond the input is cut to the bytes after the header; a size
    // of 0 queues nothing but still enables the transmitter.
    EXPECT_EQ(send("abcdef", 100, 0, 16 + 3).result, 0);
    EXPECT_EQ(s->m_Wr_count, 3);
    deliver_while_up();
    EXPECT_EQ(sent(), "camera?\rabc");
    // Zeroes the camera's interrupt control so the check below shows that the zero-size send set
    // the low five bits itself.
    cam->set_reg(0, cam::kIntControl, 0);
    EXPECT_EQ(send("zzz", 0).result, 0);
    EXPECT_EQ(s->m_Wr_count, 0);
    EXPECT_EQ(cam->reg(0, cam::kIntControl) & 0x1F, 0x1F);
    deliver_while_up();
    EXPECT_EQ(sent(), "camera?\rabc");

    // More than the ring: cut to 2048, of which the newest 2047 stay.
    std::string big(3000, 'q');
    // An alphabet pattern makes each position recognisable, so the tests can tell which bytes
    // survived the cut.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = (char)('a' + i % 26);
    EXPECT_EQ(send(big, 3000).result, 0);
    ASSERT_EQ(s->m_Wr_count, 2047);
    // last is the slot just before the producer, so producer 5 gives (5 + 2047) % 2048 = 4. first
    // is the oldest byte still held.
    const int first = s->m_Wr_consumer, last = (s->m_Wr_producer + 2047) % 2048;
    // The 3000 bytes are cut to big[0..2047], and the ring keeps only 2047 of them. So big[0] is
    // dropped and big[1] is the oldest.
    EXPECT_EQ(s->m_Wr_buf[first], (uint8_t)big[1]);
    EXPECT_EQ(s->m_Wr_buf[last], 0x4000 | (uint8_t)big[2047]) << "the last byte sent is marked";

    // A request whose input holds more than the ring after the header: the
    // ring's cut comes first, so byte 2047 is still the last one queued.
    deliver_while_up();
    // The input is built by hand: a 16-byte header claiming 3000 bytes, then all 3000 bytes. More
    // than the ring's 2048 follow the header.
    std::vector<uint8_t> in(16 + big.size());
    const ser_buf head = serial_record("", 3000);
    std::memcpy(in.data(), &head, 16);
    std::memcpy(in.data() + 16, big.data(), big.size());
    Request longer;
    longer.code = KS_SERIAL;
    longer.in = in;
    longer.out_size = sizeof(ser_buf);
    EXPECT_EQ(call(longer).result, 0);
    ASSERT_EQ(s->m_Wr_count, 2047);
    const int first2 = s->m_Wr_consumer, last2 = (s->m_Wr_producer + 2047) % 2048;
    EXPECT_EQ(s->m_Wr_buf[first2], (uint8_t)big[1]);
    EXPECT_EQ(s->m_Wr_buf[last2], 0x4000 | (uint8_t)big[2047]) << "nothing past 2048 bytes queued";
}

TEST_P(CameraCodes, ReadGivesTheReceivedBytesOverTheRecord)
{
    boot();
    // A zero-size send still sets the camera's enables, including receive, so the bytes below are
    // taken in.
    send("", 0);
    deliver_while_up();
    d->read_serial_fifo = 1;
    cam->receive(0, {'h', 'e', 'l', 'l', 'o'});
    deliver_while_up();

    Request r;
    r.code = KG_SERIAL;
    r.arg(serial_record("", 100));
    r.out_size = sizeof(ser_buf);
    Reply got = call(r);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.bytes_returned, 5u);
    EXPECT_EQ(std::string(got.out.begin(), got.out.begin() + 5), "hello");
    EXPECT_EQ(s->m_Rd_count, 0);
    EXPECT_EQ(d->m_lock_array[13], 1u);

    // Never more than the output size, whatever the record asks.
    cam->receive(0, {'1', '2', '3', '4', '5', '6'});
    deliver_while_up();
    // The record again asks for 100 bytes, but the output holds only 4. So four of the six held
    // bytes are returned and 2 stay in the ring.
    r.arg(serial_record("", 100));
    r.out_size = 4;
    got = call(r);
    EXPECT_EQ(got.bytes_returned, 4u);
    EXPECT_EQ(std::string(got.out.begin(), got.out.end()), "1234");
    EXPECT_EQ(s->m_Rd_count, 2);
}

TEST_P(CameraCodes, WaitAnswersTheBytesHeld)
{
    boot();
    send("", 0);
    deliver_while_up();
    d->read_serial_fifo = 1;
    cam->receive(0, {1, 2, 3, 4, 5, 6, 7});
    deliver_while_up();

    Request r;
    r.code = KS_SERIALWAIT;
    // Asks for 5 bytes with a time of 1000. Seven are already held, so the answer is 7 and the
    // wait never sleeps.
    r.arg(buf_record(5, 1000));
    r.out_size = sizeof(kiv_buf);
    Reply got = call(r);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.as<kiv_buf>().value, 7u) << "enough held: no sleep";
    EXPECT_EQ(tb::os::sleep_count(d->os.serial_wait), 0u);

    // A count not yet held: sleeps until the interrupt brings it.
    r.arg(buf_record(9, 100000));
    // The call runs on the process's own thread. wait_for_sleepers makes sure it is asleep before
    // the two bytes arrive, so the wake-up path is what gets tested.
    p.start([&] { got = call(r); });
    ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.serial_wait, 1));
    cam->receive(0, {8, 9});
    deliver_while_up();
    p.join();
    EXPECT_EQ(got.as<kiv_buf>().value, 9u);

    // Run out: the bytes held, not an error; a negative time does not sleep.
    r.arg(buf_record(20, 0xFFFFFFFF));
    got = call(r);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.as<kiv_buf>().value, 9u);
}

TEST_P(CameraCodes, ResetEmptiesTheRingsAndKeepsTheWaitCharacter)
{
    boot();
    Request w;
    w.code = KS_WAITCHAR;
    // A desc of 1 turns waiting on the character on. Below, a desc of 0 turns it off and zeroes
    // the stored character.
    w.arg(buf_record('\r', 1));
    w.out_size = sizeof(kiv_buf);
    EXPECT_EQ(call(w).result, 0);
    EXPECT_EQ(s->m_WaitForChar, 1);
    EXPECT_EQ(s->m_WaitChar, '\r');

    send("abc", 3);
    cam->receive(0, {'x'});
    board(0).interrupt();
    ASSERT_GT(s->m_RcvInts, 0u);
    // Clears the remote bit first, so seeing it set after the reset proves the reset set it again.
    kiv_clear_intcfg_bits(d, kIntcfgRemote);
    EXPECT_EQ(none(KS_RESETSERIAL, 0).result, 0);
    EXPECT_EQ(s->m_Wr_count, 0);
    EXPECT_EQ(s->m_Rd_count, 0);
    EXPECT_EQ(s->m_RcvInts, 0u);
    EXPECT_EQ(s->m_WaitChar, '\r');
    EXPECT_TRUE(RemoteRegs::of(board(0))->intcfg() & kIntcfgRemote);

    w.arg(buf_record('\r', 0));
    EXPECT_EQ(call(w).result, 0);
    EXPECT_EQ(s->m_WaitForChar, 0);
    EXPECT_EQ(s->m_WaitChar, 0);
}

TEST_P(CameraCodes, WriteAvailAnswersTheRoomLeft)
{
    boot();
    struct Row {
        int count;
        uint32_t answer;
        int after;
    };
    // Each row gives the count forced in, the expected answer and the count left afterwards. Room
    // is 0x7FF minus the count, so 10 held answers 2037. A count above 0x7FF answers 0x800 and
    // stays. A negative count answers 0x7FF and is reset to 0.
    for (const Row &row : {Row{0, 0x7FF, 0}, Row{10, 2037, 10}, Row{0x7FF, 0, 0x7FF},
                           Row{0x900, 0x800, 0x900}, Row{-3, 0x7FF, 0}}) {
        SCOPED_TRACE(row.count);
        s->m_Wr_count = row.count;
        Reply r = none(KG_SERIAL_WRITE_AVAIL);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.as<uint32_t>(), row.answer);
        EXPECT_EQ(s->m_Wr_count, row.after);
    }
    s->m_Wr_count = 0;
}

TEST_P(CameraCodes, SettingsStoreAndAnswer)
{
    boot();
    // Only the fifo flag is checked after 0x101: read_serial_fifo becomes 1.
    EXPECT_EQ(scalar(KS_READ_SERIAL_FIFO, 0x101).result, 0);
    EXPECT_EQ(d->read_serial_fifo, 1);
    d->max_chars_read = 12;
    // The answer packs max_chars_read above bit 8 and the flag in the low byte. 12 and 1 give
    // 0xC01.
    EXPECT_EQ(none(KG_READ_SERIAL_FIFO).as<uint32_t>(), (12u << 8) | 1u);
    EXPECT_EQ(scalar(KS_BAUDBITS, 0x1C200).result, 0);
    EXPECT_EQ(d->m_baudbits, 0x1C200u);
    EXPECT_EQ(scalar(KS_FYNDPATH, 0x42).result, 0);
    EXPECT_EQ(d->m_SaveDpath, 0x42u);
    // The answer is 0 whatever the argument, here 0x77.
    EXPECT_EQ(scalar(KG_FVAL_LOW, 0x77).as<uint32_t>(), 0u);
    EXPECT_EQ(none(KG_TAV_CHAN).result, 0);

    EXPECT_EQ(scalar(KS_FYNCONT, 1).result, 0);
    EXPECT_EQ(d->m_Continuous, 1u);
    EXPECT_EQ(d->m_lock_array[30], 1u);
    EXPECT_EQ(scalar(KS_FYNCONT, 0).result, 0);
    EXPECT_EQ(d->m_Continuous, 0u);

    // Frame-valid done: only a 1-byte argument carries the switch, and the
    // answer reaches the caller only with an output size of 1.
    Request on;
    on.code = KS_FVAL_DONE;
    on.arg(uint8_t{1});
    on.out_size = 1;
    EXPECT_EQ(call(on).result, 0);
    EXPECT_EQ(d->m_DoneOnFval, 1);
    EXPECT_EQ(none(KG_FVAL_DONE, 1).as<uint8_t>(), 1);
    // With a 4-byte output the argument comes back unchanged rather than the setting.
    EXPECT_EQ(scalar(KG_FVAL_DONE, 0x12345678, 4).as<uint32_t>(), 0x12345678u) << "echo";
    EXPECT_EQ(scalar(KS_FVAL_DONE, 1).result, 0);
    EXPECT_EQ(d->m_DoneOnFval, 0) << "a 4-byte 1 switches it off";
    // Both KS_FVAL_DONE calls above are expected to count in slot 33, giving 2.
    EXPECT_EQ(d->m_lock_array[33], 2u);
}

// The codes on a board of another family: echoed, nothing touched.
void CameraCodes::other_family(int id)
{
    StartOptions o;
    // The DMA profile gives a board of another family, with the same codes sent to it.
    o.profiles.push_back(tb::board::dma_board_profile());
    ASSERT_EQ(start({id}, o), 0);
    d = dev(0);
    ASSERT_NE(d->m_serial, nullptr);
    // Snapshots the raw bytes of the serial state so any write to it by these codes shows in the
    // memcmp below.
    const auto *raw = reinterpret_cast<const uint8_t *>(d->m_serial);
    const std::vector<uint8_t> before(raw, raw + sizeof(kiv_serial));
    // Starts the register access count from zero, so the final count covers only the calls below.
    tb::board::clear_accesses();
    const kiv_u32 ioctls = d->m_Ioctls;

    EXPECT_EQ(send("abc", 3).result, 0);
    for (uint32_t code : {KG_SERIAL_WRITE_AVAIL, KG_READ_SERIAL_FIFO, KG_FVAL_LOW, KG_TAV_CHAN,
                          KS_RESETSERIAL, KS_READ_SERIAL_FIFO, KS_BAUDBITS, KS_FYNCONT,
                          KS_FYNDPATH, KS_FVAL_DONE, KG_FVAL_DONE}) {
        // 0x5A5A is expected back unchanged from each code, as an echo.
        Reply r = scalar(code, 0x5A5A);
        EXPECT_EQ(r.result, 0) << code;
        EXPECT_EQ(r.as<uint32_t>(), 0x5A5Au) << code;
    }
    for (uint32_t code : {KG_SERIAL, KS_SERIALWAIT, KS_WAITCHAR}) {
        Request r;
        r.code = code;
        r.arg(serial_record("", 10));
        r.out_size = sizeof(ser_buf);
        EXPECT_EQ(call(r).result, 0) << code;
    }
    // One send, eleven scalar codes and three record codes: 1 + 11 + 3 = 15 calls, each counted.
    EXPECT_EQ(d->m_Ioctls, ioctls + 15);
    EXPECT_EQ(std::memcmp(before.data(), d->m_serial, sizeof(kiv_serial)), 0);
    EXPECT_EQ(d->m_Continuous, 0u);
    EXPECT_EQ(d->m_SaveDpath, 0u);
    EXPECT_EQ(d->m_baudbits, 0u);
    EXPECT_EQ(d->read_serial_fifo, 0);
    EXPECT_EQ(tb::board::count_accesses({}), 0u) << "no register touched";
}

TEST_P(CameraCodes, HarmlessOnRuk)
{
    // Board ids 0x11, 0x01 and 0x00 boot the other families named by these tests.
    other_family(0x11);
}

TEST_P(CameraCodes, HarmlessOnZent)
{
    other_family(0x01);
}

TEST_P(CameraCodes, HarmlessOnBrel)
{
    other_family(0x00);
}

} // namespace
