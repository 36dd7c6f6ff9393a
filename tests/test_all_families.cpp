// One module with a board of every family (two cameras, ruk, zent, brel)
// and a 32-channel ruk board, driven by several processes at once through
// the control codes: rings, a free run, continuous capture ended by frame
// valid, serial echo, event waiters, a signal, take-over attempts and
// resizes that must be refused mid-run, a close mid-transfer and the module
// stopped with transfers in flight. The test plays every board; each
// process's counts and every byte it reads are checked, and nothing of one
// process may reach another.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "all_families.h"
#include "board/cause_at.h"
#include "board/remote_regs.h"
#include "os/tb.h"
#include "os/tb_os.h"
#include "os/tb_sched.h"
#include "regs/kiv_regs.h"
#include "ring_user.h"

using namespace all_families;
using ringtest::Channel;
using ringtest::le32;
using tb::harness::CoreTest;
using tb::harness::Process;
using tb::harness::Reply;
namespace cam = tb::board::camera;
namespace fam = tb::board::fam;
namespace sim = tb::board::sg;

namespace {

constexpr uint32_t kPage = 4096;

template <class T>
std::vector<uint8_t> bytes_of(const T &v)
{
    std::vector<uint8_t> out(sizeof v);
    std::memcpy(out.data(), &v, sizeof v);
    return out;
}

// A scalar request made on the calling thread, which acts as the channel's
// process (a started thread): a settle() then sees the call itself asleep.
int call_here(Channel &c, uint32_t code, uint32_t v)
{
    tb::harness::Request r;
    r.code = code;
    r.in = le32(v);
    r.out_size = 4;
    r.is32 = c.is32();
    const tb::harness::Laid l = tb::harness::lay_out(c.process(), r);
    EXPECT_TRUE(l.ok);
    const int rc = kiv_private_ioctl(c.dev(), l.cmd, l.record, l.is32 ? 1 : 0);
    for (void *a : {l.record, l.in, l.out})
        if (a)
            tb::os::user_free(c.process().pid(), a);
    return rc;
}

// One channel's ring of user-memory buffers, as its process set it up.
struct Ring {
    Channel ch;
    int board = 0;
    int chan = 0;
    uint32_t bytes = 0; // per buffer
    uint32_t n = 0;     // buffers in the ring
    uint8_t *user = nullptr;
    // Stream position of the engine at the start of a run, and the done
    // count there: buffer count c holds the engine's buffer seq0 + c - done0.
    uint32_t seq0 = 0;
    bufcnt_t done0 = 0;
};

class AllFamilies : public CoreTest {
protected:
    void SetUp() override
    {
        ASSERT_EQ(start(std::vector<int>(std::begin(kIds), std::end(kIds)), start_options()), 0);
        tb::board::set_access_logging(false);
        for (int m = 0; m < minors(); ++m)
            dev(m)->m_FirstFlush = 0;
        cams = cam::CameraBlock::of(board(kPosFyn));
        zent = fam::CommandBlock::of(board(kPosZent));
        brel = fam::CommandBlock::of(board(kPosBrel));
        ruk = fam::RukInterface::of(board(kPosRuk));
        ASSERT_TRUE(cams && zent && brel && ruk);
    }

    Kiv_Dev *minor(int pos, int ch = 0) { return dev(kFirstMinor[pos] + ch); }
    sim::Engine &eng(int pos, int ch) { return engine(pos, ch); }

    static void open(Channel &c)
    {
        Kiv_Dev *d = c.dev();
        c.process().run([&] { ASSERT_EQ(kiv_private_open(d), 0); });
    }
    static void close(Channel &c)
    {
        Kiv_Dev *d = c.dev();
        c.process().run([&] { EXPECT_EQ(kiv_private_release(d), 0); });
    }

    // Delivers the board's interrupt while its line is up; each one must be
    // claimed.
    int deliver(int pos)
    {
        int n = 0;
        for (; n < 64 && board(pos).line(); ++n)
            EXPECT_EQ(board(pos).interrupt(), 1) << "board " << pos;
        EXPECT_FALSE(board(pos).line()) << "board " << pos << ": line still up";
        return n;
    }

    void set_up(Ring &r)
    {
        Channel &c = r.ch;
        open(c);
        EXPECT_EQ(c.get(KS_DRV_BUFFER, 0), 2u);
        if (c.get(KG_MAX_BUFFERS) < r.n) {
            ASSERT_EQ(c.set(KS_MAX_BUFFERS, r.n), 0);
        }
        ASSERT_EQ(c.set(KS_NUMBUFS, r.n), 0);
        EXPECT_EQ(c.set(KS_RTIMEOUT, 0), 0) << "no limit: the test plays the boards";
        r.user = c.alloc(size_t{r.n} * r.bytes);
        ASSERT_NE(r.user, nullptr);
        for (uint32_t i = 0; i < r.n; ++i)
            ASSERT_EQ(c.map(i, r.user + size_t{i} * r.bytes, r.bytes), 0) << i;
    }

    void start_ring(Ring &r, uint32_t count)
    {
        r.seq0 = eng(r.board, r.chan).snapshot().seq;
        r.done0 = done_count(r.ch.dev());
        ASSERT_EQ(r.ch.set(KS_STARTBUF, count), 0);
    }

    // Every engine of the rings to its next cause, each board's line
    // served, until done() or nothing moves; between rounds, between()
    // may raise family causes.
    bool pump(std::vector<Ring *> rings, const std::function<bool()> &done,
              const std::function<void(int)> &between = {})
    {
        for (int round = 0; round < 4000; ++round) {
            if (done())
                return true;
            size_t moved = 0;
            for (Ring *r : rings) {
                moved += eng(r->board, r->chan).run_until_interrupt();
                moved += deliver(r->board);
            }
            if (between)
                between(round);
            if (moved == 0)
                return done();
        }
        return done();
    }

    // Every byte of the buffers counted from..to-1 where the program reads
    // them (the ring holds only the last n).
    void check_data(Ring &r, bufcnt_t from, bufcnt_t to)
    {
        if (to - from > r.n)
            from = to - r.n;
        for (bufcnt_t c = from; c != to; ++c) {
            SCOPED_TRACE(testing::Message() << "board " << r.board << " channel " << r.chan
                                            << " buffer " << c);
            const std::vector<uint8_t> got =
                r.ch.process().read(r.user + size_t{c % r.n} * r.bytes, r.bytes);
            EXPECT_EQ(sim::pattern_mismatch(got.data(), got.size(), r.chan, r.seq0 + (c - r.done0),
                                            0),
                      -1);
        }
    }

    bufcnt_t bufdone(Ring &r) { return ringtest::word(r.ch.call(KG_BUFDONE, {}, 4).out, 0); }

    // Each of another process's attempts to change the ring is refused and
    // changes nothing the owner sees.
    void take_over_refused(Process &other, Ring &r)
    {
        SCOPED_TRACE(testing::Message() << "take-over of board " << r.board << " channel "
                                        << r.chan);
        Kiv_Dev *d = r.ch.dev();
        Channel x(other, d);
        const kiv_pid_t owner = d->dma_pid;
        ASSERT_EQ(owner, r.ch.process().pid());
        const uint32_t todo = r.ch.get(KG_TODO);
        uint8_t *mine = x.alloc(r.bytes);
        EXPECT_EQ(x.map(0, mine, r.bytes), -22);
        EXPECT_EQ(x.buf(KS_BUF_MMAP, 0, 1, r.bytes).result, -22);
        EXPECT_EQ(x.set(KS_FREEBUF, 0), -22);
        EXPECT_EQ(x.set(KS_STOPBUF, 0), -22);
        EXPECT_EQ(x.set(KS_CLEAR_DMAID), -22);
        EXPECT_EQ(x.set(KS_MAX_BUFFERS, r.n + 4), -22);
        EXPECT_EQ(x.set(KS_DOTIMEOUT), -22);
        EXPECT_EQ(d->dma_pid, owner);
        EXPECT_EQ(r.ch.get(KG_TODO), todo);
        EXPECT_EQ(r.ch.get(KG_MAX_BUFFERS), (uint32_t)d->m_MaxRbufs);
        EXPECT_EQ(std::vector<uint8_t>(r.bytes, 0), other.read(mine, r.bytes))
            << "the refused mapping's memory was never written";
    }

    std::shared_ptr<cam::CameraBlock> cams;
    fam::CommandBlock *zent = nullptr;
    fam::CommandBlock *brel = nullptr;
    std::shared_ptr<fam::RukInterface> ruk;
};

// ---- the whole module at once --------------------------------------------------------------

TEST_F(AllFamilies, RingsFreeRunEventsTakeOversAndACloseFromSeveralProcesses)
{
    Process pr, pz, pm, pe, px; // ruk, zent and brel, the 32-channel board, events, intruder
    Ring rk{Channel(pr, minor(kPosRuk)), kPosRuk, 0, 3 * kPage + 100, 4};
    Ring zt{Channel(pz, minor(kPosZent, 0), true), kPosZent, 0, 2 * kPage, 4};
    Ring br{Channel(pz, minor(kPosBrel, 1)), kPosBrel, 1, kPage + 512, 3};
    Ring m0{Channel(pm, minor(kPosMany, 0)), kPosMany, 0, 2 * kPage + 8, 4};
    Ring m17{Channel(pm, minor(kPosMany, 17), true), kPosMany, 17, kPage, 6};
    Ring m31{Channel(pm, minor(kPosMany, 31)), kPosMany, 31, 3 * kPage, 2};
    std::vector<Ring *> rings{&rk, &zt, &br, &m0, &m17, &m31};
    for (Ring *r : rings)
        set_up(*r);

    // The event process registers the family causes of three boards.
    Channel ev_zent(pe, minor(kPosZent, 1)), ev_ruk(pe, minor(kPosRuk)),
        ev_brel(pe, minor(kPosBrel, 0));
    for (Channel *c : {&ev_zent, &ev_ruk, &ev_brel})
        open(*c);
    ASSERT_EQ(ev_zent.set(KS_ADD_EVENT_FUNC, kZentAttention), 0);
    ASSERT_EQ(ev_ruk.set(KS_ADD_EVENT_FUNC, kRukInput1), 0);
    ASSERT_EQ(ev_brel.set(KS_ADD_EVENT_FUNC, kBrelAttention), 0);

    for (Ring *r : rings)
        take_over_refused(px, *r);

    // Counted runs, two rounds of each ring, waited for by a thread of the
    // ruk process and of the 32-channel process; the zent attention is
    // awaited by the event process.
    for (Ring *r : rings)
        start_ring(*r, 2 * r->n);
    int ruk_wait = 1, many_wait = 1, attention_wait = 1;
    pr.start([&] { ruk_wait = rk.ch.call(KS_WAITBUF, le32(2 * rk.n), 4).result; });
    pm.start([&] { many_wait = m31.ch.call(KS_WAITBUF, le32(2 * m31.n), 4).result; });
    pe.start([&] { attention_wait = ev_zent.call(KS_WAIT_EVENT, le32(kZentAttention), 4).result; });
    ASSERT_TRUE(tb::os::wait_for_sleepers(rk.ch.dev()->os.wait, 1));
    ASSERT_TRUE(tb::os::wait_for_sleepers(m31.ch.dev()->os.wait, 1));
    ASSERT_TRUE(tb::os::wait_for_sleepers(minor(kPosZent)->os.event_wait[kZentAttention], 1));

    // Mid-run: every owner's resize and ring size refused, the take-overs
    // still refused.
    for (Ring *r : rings) {
        SCOPED_TRACE(testing::Message() << "board " << r->board << " channel " << r->chan);
        EXPECT_EQ(r->ch.set(KS_MAX_BUFFERS, r->n + 2), -22) << "resize under a running engine";
        EXPECT_EQ(r->ch.set(KS_NUMBUFS, r->n), -22);
        EXPECT_EQ(r->ch.get(KG_NUMBUFS), r->n);
        take_over_refused(px, *r);
    }

    // The family causes come between DMA interrupts.
    uint32_t attentions = 0, inputs = 0, brel_attentions = 0;
    auto causes = [&](int round) {
        if (round % 3 == 0) {
            ASSERT_TRUE(zent->raise_attention()) << "armed by the registration";
            ++attentions;
            deliver(kPosZent);
        }
        if (round % 4 == 1) {
            ASSERT_TRUE(ruk->fire_input(1));
            ++inputs;
            deliver(kPosRuk);
        }
        if (round % 5 == 2) {
            ASSERT_TRUE(brel->raise_attention());
            ++brel_attentions;
            deliver(kPosBrel);
        }
    };
    auto all_done = [&] {
        for (Ring *r : rings)
            if (done_count(r->ch.dev()) != r->done0 + 2 * r->n)
                return false;
        return true;
    };
    ASSERT_TRUE(pump(rings, all_done, causes)) << "the rings did not complete";
    pr.join();
    pm.join();
    pe.join();
    EXPECT_EQ(ruk_wait, 0);
    EXPECT_EQ(many_wait, 0);
    EXPECT_EQ(attention_wait, 0);
    ASSERT_GT(attentions, 0u);
    EXPECT_EQ(event_count(minor(kPosZent), kZentAttention), attentions) << "one event each";
    EXPECT_EQ(event_count(minor(kPosRuk), kRukInput1), inputs);
    EXPECT_EQ(event_count(minor(kPosBrel), kBrelAttention), brel_attentions);

    // Each process's counts and bytes; the channels nobody used untouched.
    for (Ring *r : rings) {
        SCOPED_TRACE(testing::Message() << "board " << r->board << " channel " << r->chan);
        EXPECT_EQ(bufdone(*r), r->done0 + 2 * r->n);
        EXPECT_EQ(r->ch.get(KG_WAIT_STATUS), 0u);
        EXPECT_EQ(eng(r->board, r->chan).snapshot().buffers_ended, 2 * r->n) << "no buffer lost";
        check_data(*r, r->done0, r->done0 + 2 * r->n);
    }
    for (int ch : {1, 16, 30})
        EXPECT_EQ(minor(kPosMany, ch)->m_Done, 0u) << ch;
    EXPECT_EQ(minor(kPosZent, 1)->m_Done, 0u);
    EXPECT_EQ(minor(kPosBrel, 0)->m_Done, 0u);

    // A free run on the ruk board, finished by its owner: every buffer
    // that completed holds its own data.
    start_ring(rk, 0);
    ASSERT_TRUE(pump({&rk}, [&] { return done_count(rk.ch.dev()) - rk.done0 >= 6; }));
    EXPECT_EQ(rk.ch.set(KS_MAX_BUFFERS, rk.n + 2), -22) << "resize in a free run";
    EXPECT_EQ(rk.ch.set(KS_STOPBUF, 1), 0);
    ASSERT_TRUE(pump({&rk}, [&] {
        return done_count(rk.ch.dev()) == rk.ch.dev()->m_Todo && eng(kPosRuk, 0).idle();
    }));
    const bufcnt_t free_end = done_count(rk.ch.dev());
    EXPECT_GE(free_end - rk.done0, 6u);
    check_data(rk, rk.done0, free_end);

    // A signal ends the event process's wait, and only its own.
    // (Raises nobody waited for end the first wait at once, and are not
    // owed to the next.)
    EXPECT_EQ(ev_ruk.set(KS_WAIT_EVENT, kRukInput1), 0);
    int signalled = 1;
    pe.start([&] { signalled = ev_ruk.call(KS_WAIT_EVENT, le32(kRukInput1), 4).result; });
    ASSERT_TRUE(tb::os::wait_for_sleepers(minor(kPosRuk)->os.event_wait[kRukInput1], 1));
    tb::os::send_signal(pe.pid());
    pe.join();
    tb::os::clear_signal(pe.pid());
    EXPECT_EQ(signalled, -4);

    // A close mid-transfer: the 32-channel process closes channel 17 with
    // its ring loaded and a buffer half moved, while channel 0 runs on.
    start_ring(m17, m17.n);
    start_ring(m0, m0.n);
    eng(kPosMany, 17).step(kPage / 2);
    ASSERT_TRUE(pump({&m0}, [&] { return done_count(m0.ch.dev()) == m0.done0 + 1; }));
    close(m17.ch);
    EXPECT_EQ(m17.ch.dev()->dma_pid, 0) << "the channel is free again";
    EXPECT_TRUE(eng(kPosMany, 17).idle()) << "the engine gave the buffers back";
    ASSERT_TRUE(pump({&m0, &m17}, [&] { return done_count(m0.ch.dev()) == m0.done0 + m0.n; }));
    check_data(m0, m0.done0, m0.done0 + m0.n);
    EXPECT_EQ(eng(kPosMany, 0).snapshot().buffers_ended, 2 * m0.n + m0.n);
    // The intruder may now take channel 17 and gives it back.
    {
        Channel x(px, m17.ch.dev());
        open(x);
        uint8_t *mine = x.alloc(kPage);
        EXPECT_EQ(x.map(0, mine, kPage), 0);
        EXPECT_EQ(x.set(KS_CLEAR_DMAID), 0);
        close(x);
    }

    // Module stop with transfers in flight: rings started and half moved,
    // family causes latched, files still open.
    start_ring(m31, m31.n);
    start_ring(zt, zt.n);
    eng(kPosMany, 31).step(kPage + 12);
    eng(kPosZent, 0).step(100);
    ASSERT_TRUE(zent->raise_attention());
    ASSERT_TRUE(ruk->fire_input(1));
    cams->receive(0, {'o', 'k'});
    EXPECT_TRUE(stop()) << "nothing left behind";
}

// ---- cameras ------------------------------------------------------------------------------

// Continuous capture with frame-valid done on both cameras of the camera
// board, frames awaited by another process, serial echo on each camera,
// while a ring runs on the ruk board of the same module.
TEST_F(AllFamilies, CamerasCaptureAndEchoBesideARing)
{
    constexpr uint32_t kRing = 4, kBuf = 8192;
    constexpr uint8_t kDataPath = 0x03;
    Process pa, pe, pr;
    Channel ch[2] = {Channel(pa, minor(kPosFyn, 0)), Channel(pa, minor(kPosFyn, 1), true)};
    uint8_t *user[2] = {};
    for (int i = 0; i < 2; ++i) {
        Channel &c = ch[i];
        open(c);
        EXPECT_EQ(c.get(KS_DRV_BUFFER, 0), 2u);
        if (c.get(KG_MAX_BUFFERS) < kRing) {
            ASSERT_EQ(c.set(KS_MAX_BUFFERS, kRing), 0);
        }
        ASSERT_EQ(c.set(KS_NUMBUFS, kRing), 0);
        EXPECT_EQ(c.set(KS_RTIMEOUT, 0), 0);
        user[i] = c.alloc(size_t{kRing} * kBuf);
        for (uint32_t k = 0; k < kRing; ++k)
            ASSERT_EQ(c.map(k, user[i] + size_t{k} * kBuf, kBuf), 0);
        EXPECT_EQ(c.set(KS_FYNDPATH, kDataPath), 0);
        EXPECT_EQ(c.call(KS_FVAL_DONE, {1}, 1).result, 0);
        EXPECT_EQ(c.set(KS_FYNCONT, 1), 0);
    }
    Channel waiter(pe, minor(kPosFyn, 1));
    open(waiter);
    ASSERT_EQ(waiter.set(KS_ADD_EVENT_FUNC, kFrameEvent), 0);

    Ring rk{Channel(pr, minor(kPosRuk)), kPosRuk, 0, 2 * kPage, 4};
    set_up(rk);
    start_ring(rk, rk.n);
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(ch[i].set(KS_STARTBUF, kRing), 0);
    deliver(kPosFyn);

    // Frame k of camera c: shorter than the buffer, so frame valid ends it.
    auto frame = [](int c, uint32_t k) { return 512u * (1 + k + 3 * (uint32_t)c); };
    for (uint32_t k = 0; k < kRing; ++k) {
        for (int c = 0; c < 2; ++c) {
            SCOPED_TRACE(testing::Message() << "frame " << k << " camera " << c);
            int waited = 1;
            pe.start([&] { waited = waiter.call(KS_WAIT_EVENT, le32(kFrameEvent), 4).result; });
            ASSERT_TRUE(tb::os::wait_for_sleepers(minor(kPosFyn)->os.event_wait[kFrameEvent], 1));
            ASSERT_EQ(eng(kPosFyn, c).step(frame(c, k)), frame(c, k));
            deliver(kPosFyn);
            // The ruk ring moves on between the frames.
            eng(kPosRuk, 0).run_until_interrupt();
            deliver(kPosRuk);
            cams->frame_valid(c);
            deliver(kPosFyn);
            pe.join();
            EXPECT_EQ(waited, 0);
            EXPECT_EQ(ringtest::word(ch[c].call(KG_BUFDONE, {}, 4).out, 0), k + 1);
        }
    }
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(ch[c].set(KS_WAITBUF, kRing), 0);
        for (uint32_t k = 0; k < kRing; ++k) {
            const std::vector<uint8_t> got = pa.read(user[c] + size_t{k} * kBuf, kBuf);
            EXPECT_EQ(sim::pattern_mismatch(got.data(), frame(c, k), c, k, 0), -1) << k;
            EXPECT_EQ(std::count(got.begin() + frame(c, k), got.end(), 0),
                      (long)(kBuf - frame(c, k)))
                << "nothing past the frame " << k;
        }
        EXPECT_EQ(ch[c].set(KS_FYNCONT, 0), 0);
    }
    ASSERT_TRUE(pump({&rk}, [&] { return done_count(rk.ch.dev()) == rk.done0 + rk.n; }));
    check_data(rk, rk.done0, rk.done0 + rk.n);
    EXPECT_EQ(event_count(minor(kPosFyn), kFrameEvent), 2 * kRing);

    // Serial: each camera echoes what its program sends.
    const std::string text[2] = {"ping\r", "exposure 100\n"};
    for (int c = 0; c < 2; ++c) {
        cams->set_echo(c, true);
        ser_buf sb{};
        sb.size = (uint32_t)text[c].size();
        std::memcpy(sb.buf, text[c].data(), text[c].size());
        EXPECT_EQ(ch[c].call(KS_SERIAL, bytes_of(sb), sizeof sb).result, 0);
    }
    deliver(kPosFyn);
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        const std::vector<uint8_t> sent = cams->sent(c);
        EXPECT_EQ(std::string(sent.begin(), sent.end()), text[c]);
        ser_buf rd{};
        rd.size = 100;
        const Reply got = ch[c].call(KG_SERIAL, bytes_of(rd), sizeof rd);
        ASSERT_EQ(got.result, 0);
        ASSERT_EQ(got.bytes_returned, text[c].size());
        EXPECT_EQ(std::string(got.out.begin(), got.out.begin() + got.bytes_returned), text[c]);
    }
    EXPECT_TRUE(stop());
}

// ---- checks of faults being mended elsewhere ---------------------------------------------------

// Frame valid on camera 0 while camera 1's engine also asks, in one
// interrupt: both buffers end, each with its own data.
TEST_F(AllFamilies, FrameValidDoneBesideAnotherCamerasEngineCause)
{
    constexpr uint32_t kBuf = 8192, kFrame = 1536;
    Process pa;
    Channel ch[2] = {Channel(pa, minor(kPosFyn, 0)), Channel(pa, minor(kPosFyn, 1))};
    uint8_t *user[2] = {};
    for (int c = 0; c < 2; ++c) {
        open(ch[c]);
        EXPECT_EQ(ch[c].get(KS_DRV_BUFFER, 0), 2u);
        ASSERT_EQ(ch[c].set(KS_NUMBUFS, 2), 0);
        EXPECT_EQ(ch[c].set(KS_RTIMEOUT, 0), 0);
        user[c] = ch[c].alloc(2 * kBuf);
        for (uint32_t k = 0; k < 2; ++k)
            ASSERT_EQ(ch[c].map(k, user[c] + size_t{k} * kBuf, kBuf), 0);
    }
    EXPECT_EQ(ch[0].call(KS_FVAL_DONE, {1}, 1).result, 0);
    // The frame events let frame valid reach the interrupt.
    ASSERT_EQ(ch[0].set(KS_ADD_EVENT_FUNC, kFrameEvent), 0);
    for (int c = 0; c < 2; ++c)
        ASSERT_EQ(ch[c].set(KS_STARTBUF, 1), 0);
    deliver(kPosFyn);
    ASSERT_EQ(eng(kPosFyn, 0).step(kFrame), kFrame);
    // Camera 1's buffer ends by its data; its cause and camera 0's frame
    // valid are pending together.
    eng(kPosFyn, 1).run_until_interrupt();
    cams->frame_valid(0);
    deliver(kPosFyn);
    EXPECT_EQ(done_count(minor(kPosFyn, 0)), 1u) << "camera 0's frame ended its buffer";
    EXPECT_EQ(done_count(minor(kPosFyn, 1)), 1u);
    const std::vector<uint8_t> got = pa.read(user[0], kBuf);
    EXPECT_EQ(sim::pattern_mismatch(got.data(), kFrame, 0, 0, 0), -1);
    const std::vector<uint8_t> got1 = pa.read(user[1], kBuf);
    EXPECT_EQ(sim::pattern_mismatch(got1.data(), kBuf, 1, 0, 0), -1);
    EXPECT_TRUE(stop());
}

// A brel write is ended by the count; so is the next one.
TEST_F(AllFamilies, EveryBrelWriteEndsAtItsCount)
{
    Process p;
    Kiv_Dev *d = minor(kPosBrel, 0);
    p.run([&] { ASSERT_EQ(kiv_private_open(d), 0); });
    Channel ev(p, d);
    ASSERT_EQ(ev.set(KS_ADD_EVENT_FUNC, kBrelCount), 0);
    auto *buf = static_cast<uint8_t *>(p.alloc(8192));
    std::vector<uint8_t> data(8192);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (uint8_t)(i * 7 + 3);
    p.write(buf, data.data(), data.size());
    for (int w = 0; w < 2; ++w) {
        SCOPED_TRACE(testing::Message() << "write " << w);
        eng(kPosBrel, 0).clear_output();
        std::atomic<long> r{1};
        std::atomic<bool> returned{false};
        p.start([&] {
            r = kiv_private_write(d, buf, 4104, nullptr);
            returned = true;
        });
        ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1));
        eng(kPosBrel, 0).run_until_idle();
        deliver(kPosBrel);
        const bool armed = brel->raise_count();
        deliver(kPosBrel);
        ASSERT_TRUE(tb::sched::settle());
        EXPECT_TRUE(armed) << "the write armed the count";
        if (!returned) {
            ADD_FAILURE() << "the write never ended";
            tb::os::send_signal(p.pid());
        }
        p.join();
        tb::os::clear_signal(p.pid());
        EXPECT_EQ(r.load(), 4104);
        const std::vector<uint8_t> out = eng(kPosBrel, 0).output_bytes();
        ASSERT_EQ(out.size(), 4104u);
        EXPECT_EQ(std::memcmp(out.data(), data.data(), out.size()), 0);
    }
    p.run([&] { EXPECT_EQ(kiv_private_release(d), 0); });
    EXPECT_TRUE(stop());
}

// Channel 0 holds an input buffer 1000 bytes in: a write on channel 1 waits
// (ended here by a signal, -4), the board has one count and command word.
// Once channel 0's
// buffer is aborted, channel 1 writes and its data all goes out; the count
// ends channel 1's write, not channel 0's buffer.
TEST_F(AllFamilies, BrelCountEndsTheChannelThatArmedIt)
{
    Process pin, pout;
    Ring in{Channel(pin, minor(kPosBrel, 0)), kPosBrel, 0, 8192, 2};
    set_up(in);
    start_ring(in, 1);
    deliver(kPosBrel);
    ASSERT_EQ(eng(kPosBrel, 0).step(1000), 1000u);
    Kiv_Dev *d1 = minor(kPosBrel, 1);
    pout.run([&] { ASSERT_EQ(kiv_private_open(d1), 0); });
    Channel ev(pout, d1);
    ASSERT_EQ(ev.set(KS_ADD_EVENT_FUNC, kBrelCount), 0);
    auto *buf = static_cast<uint8_t *>(pout.alloc(8192));
    {
        std::atomic<long> w{1};
        std::atomic<bool> back{false};
        pout.start([&] {
            w = kiv_private_write(d1, buf, 4104, nullptr);
            back = true;
        });
        ASSERT_TRUE(tb::os::wait_for_sleepers(d1->os.wait, 1));
        EXPECT_FALSE(back) << "the write did not wait";
        tb::os::send_signal(pout.pid());
        pout.join();
        tb::os::clear_signal(pout.pid());
        EXPECT_EQ(w.load(), -4);
    }
    ASSERT_EQ(in.ch.set(KS_STOPBUF, 0), 0);
    deliver(kPosBrel);
    std::atomic<long> r{1};
    std::atomic<bool> returned{false};
    pout.start([&] {
        r = kiv_private_write(d1, buf, 4104, nullptr);
        returned = true;
    });
    ASSERT_TRUE(tb::os::wait_for_sleepers(d1->os.wait, 1));
    eng(kPosBrel, 1).run_until_idle();
    deliver(kPosBrel);
    ASSERT_TRUE(brel->raise_count());
    deliver(kPosBrel);
    ASSERT_TRUE(tb::sched::settle());
    EXPECT_EQ(done_count(in.ch.dev()), 0u) << "channel 0's buffer is not the count's";
    if (!returned) {
        ADD_FAILURE() << "channel 1's write never ended";
        tb::os::send_signal(pout.pid());
    }
    pout.join();
    tb::os::clear_signal(pout.pid());
    EXPECT_EQ(r.load(), 4104);
    EXPECT_TRUE(stop());
}

// A thread of the owner sleeps on its ring; another thread of the same
// process clears the channel, or closes a second file of it: the sleeper
// returns without data.
TEST_F(AllFamilies, AWaiterReturnsWhenItsChannelIsClearedOrClosed)
{
    for (bool by_close : {false, true}) {
        SCOPED_TRACE(by_close ? "close" : "clear");
        Process p;
        const int ch = by_close ? 1 : 0;
        Ring r{Channel(p, minor(kPosZent, ch)), kPosZent, ch, kPage, 2};
        set_up(r);
        Channel second(p, r.ch.dev());
        open(second);
        start_ring(r, 2);
        std::atomic<bool> returned{false};
        p.start([&] {
            call_here(r.ch, KS_WAITBUF, 2);
            returned = true;
        });
        ASSERT_TRUE(tb::os::wait_for_sleepers(r.ch.dev()->os.wait, 1));
        std::thread t([&] {
            tb::os::set_current_pid(p.pid());
            if (by_close)
                EXPECT_EQ(kiv_private_release(r.ch.dev()), 0);
            else
                EXPECT_EQ(second.set(KS_CLEAR_DMAID), 0);
        });
        t.join();
        std::string why;
        ASSERT_TRUE(tb::sched::settle(10000, &why)) << why;
        if (!returned) {
            ADD_FAILURE() << "the waiter sleeps on";
            tb::os::send_signal(p.pid());
        }
        p.join();
        tb::os::clear_signal(p.pid());
        EXPECT_EQ(r.ch.dev()->dma_pid, 0);
    }
    EXPECT_TRUE(stop());
}

// Another process waits on the owner's channel with a short limit and
// times out: the owner's transfer goes on and completes with every byte.
TEST_F(AllFamilies, AnotherProcesssTimedOutWaitLeavesTheOwnersTransfer)
{
    Process owner, other;
    Ring r{Channel(owner, minor(kPosMany, 5)), kPosMany, 5, 2 * kPage, 2};
    set_up(r);
    start_ring(r, 2);
    deliver(kPosMany);
    const unsigned aborts = eng(kPosMany, 5).snapshot().aborts;
    Channel x(other, r.ch.dev());
    open(x);
    EXPECT_EQ(x.set(KS_RTIMEOUT, 10), 0);
    int waited = 1;
    other.start([&] { waited = x.call(KS_WAITBUF, le32(2), 4).result; });
    ASSERT_TRUE(tb::os::wait_for_sleepers(r.ch.dev()->os.wait, 1));
    tb::os::advance_ticks(100);
    other.join();
    EXPECT_EQ(waited, 0);
    ASSERT_TRUE(pump({&r}, [&] { return done_count(r.ch.dev()) == 2; }));
    EXPECT_EQ(r.ch.dev()->m_timeout, 0u) << "the owner's transfer had no time-out";
    EXPECT_EQ(eng(kPosMany, 5).snapshot().aborts, aborts);
    check_data(r, 0, 2);
    EXPECT_TRUE(stop());
}

// An attention raised at every register access of a DMA interrupt of a
// free run on its board (zent, then brel), while another board runs too:
// each one latches and raises one event, none is lost. The entry's
// disable/enable must leave the attention enable alone.
class AttentionSweep : public AllFamilies {
protected:
    void sweep(int pos, tb::board::Cause cause, uint32_t event)
    {
        Process pb, pe, pm;
        Ring rg{Channel(pb, minor(pos, 0)), pos, 0, kPage, 4};
        Ring m3{Channel(pm, minor(kPosMany, 3)), kPosMany, 3, kPage, 4};
        set_up(rg);
        set_up(m3);
        Channel ev(pe, minor(pos, 1));
        open(ev);
        ASSERT_EQ(ev.set(KS_ADD_EVENT_FUNC, event), 0);
        start_ring(rg, 0);
        start_ring(m3, 0);
        tb::board::Board &bd = board(pos);
        deliver(pos);
        uint64_t window = 0;
        for (uint64_t n = 1; n <= window + 1 || window == 0; ++n) {
            SCOPED_TRACE(testing::Message() << tb::board::cause_name(cause) << " at access " << n);
            eng(kPosMany, 3).run_until_interrupt();
            deliver(kPosMany);
            ASSERT_GT(eng(pos, 0).run_until_interrupt(), 0u);
            ASSERT_TRUE(bd.line());
            const kiv_u32 before = event_count(rg.ch.dev(), event);
            const uint64_t first = tb::board::access_count(bd);
            tb::board::raise_at(bd, cause, 0, n);
            ASSERT_EQ(bd.interrupt(), 1);
            if (window == 0)
                window = tb::board::access_count(bd) - first;
            tb::board::raise_armed_now(bd);
            deliver(pos);
            const std::vector<tb::board::Raised> r = tb::board::take_raised(bd);
            ASSERT_EQ(r.size(), 1u);
            EXPECT_TRUE(r[0].latched) << tb::board::describe(r[0]);
            EXPECT_EQ(event_count(rg.ch.dev(), event), before + 1) << tb::board::describe(r[0]);
            if (HasFailure())
                break; // one fault reads as one failure, not one per access
            ASSERT_LT(n, 500u);
        }
        EXPECT_GT(window, 4u);
        EXPECT_TRUE(stop());
    }
};

TEST_F(AttentionSweep, ZentAttentionAtEveryAccessOfADmaInterrupt)
{
    sweep(kPosZent, tb::board::Cause::zent_attention, kZentAttention);
}

TEST_F(AttentionSweep, BrelAttentionAtEveryAccessOfADmaInterrupt)
{
    sweep(kPosBrel, tb::board::Cause::brel_attention, kBrelAttention);
}

} // namespace
