// One module with a board of every family and a 32-channel ruk board under
// real concurrency: every board's line pumped into the interrupt entry,
// free-running engines, and processes on their own threads running rings
// and free runs, continuous capture ended by frame valid, serial echo,
// event waits under signals, take-over attempts, resizes mid-run and
// closes mid-transfer, while family causes arrive; then the module stops
// with transfers in flight. Counts and bytes are checked per process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "all_families.h"
#include "os/tb.h"
#include "os/tb_os.h"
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
constexpr uint32_t kRing = 4;
const int kRounds = tb::harness::stress_rounds(6);
bufcnt_t done_of(Channel &c) { return ringtest::word(c.call(KG_BUFDONE, {}, 4).out, 0); }

// The channel's process waits in KS_WAITBUF until buffer count `target` is
// done; the wait also ends at the completion of an earlier buffer.
bool wait_done(Channel &c, bufcnt_t target)
{
    for (int w = 0; kiv::ring_diff(done_of(c), target) < 0; ++w)
        if (w == 64 || c.set(KS_WAITBUF, target) != 0)
            return false;
    return true;
}

template <class T>
std::vector<uint8_t> bytes_of(const T &v)
{
    std::vector<uint8_t> out(sizeof v);
    std::memcpy(out.data(), &v, sizeof v);
    return out;
}

// A ring of user-memory buffers on one channel, owned by its process.
struct Ring {
    Channel ch;
    int board;
    int chan;
    uint32_t bytes;
    uint8_t *user = nullptr;
    std::atomic<int> failures{0};
    uint64_t checked = 0;

    Ring(Process &p, Kiv_Dev *d, int b, int c, uint32_t n, bool is32 = false)
        : ch(p, d, is32), board(b), chan(c), bytes(n)
    {
    }

    void fail(const std::string &what)
    {
        ++failures;
        ADD_FAILURE() << "board " << board << " channel " << chan << ": " << what;
    }

    bufcnt_t done() { return done_of(ch); }

    // Buffers counted from..to-1 hold the engine's buffers of the same
    // numbers: nothing but this process's counted runs drives the channel.
    void check(bufcnt_t from, bufcnt_t to)
    {
        if (to - from > kRing)
            from = to - kRing;
        for (bufcnt_t c = from; c != to; ++c) {
            const std::vector<uint8_t> got =
                ch.process().read(user + size_t{c % kRing} * bytes, bytes);
            if (sim::pattern_mismatch(got.data(), got.size(), chan, c, 0) != -1)
                fail("buffer " + std::to_string(c) + " holds wrong data");
            ++checked;
        }
    }

    // Counted runs, every third a free run finished by its owner; a resize
    // asked for mid-run is refused or finds the ring idle.
    void rounds(std::atomic<int> &refused)
    {
        for (int r = 0; r < kRounds && failures == 0; ++r) {
            const bufcnt_t first = done();
            bufcnt_t last = first;
            if (r % 3 == 2) {
                if (ch.set(KS_STARTBUF, 0) != 0)
                    return fail("free run refused");
                if (!wait_done(ch, first + 3))
                    return fail("free-run wait");
                if (ch.set(KS_STOPBUF, 1) != 0)
                    return fail("finish refused");
                last = ch.get(KG_TODO);
            } else {
                last = first + 1 + (uint32_t)r % 3;
                if (ch.set(KS_STARTBUF, last - first) != 0)
                    return fail("start refused");
            }
            const int rc = ch.set(KS_MAX_BUFFERS, kRing);
            if (rc == -22)
                ++refused;
            else if (rc != 0)
                fail("resize gave " + std::to_string(rc));
            if (!wait_done(ch, last))
                return fail("wait");
            const bufcnt_t now = done();
            if (now != last)
                fail("done " + std::to_string(now) + " after waiting for " + std::to_string(last));
            check(first, last);
        }
    }
};

class AllFamiliesStress : public CoreTest {
protected:
    void SetUp() override
    {
        ASSERT_EQ(start(std::vector<int>(std::begin(kIds), std::end(kIds)), start_options()), 0);
        tb::board::set_access_logging(false);
        for (int m = 0; m < minors(); ++m)
            dev(m)->m_FirstFlush = 0;
    }

    Kiv_Dev *minor(int pos, int ch = 0) { return dev(kFirstMinor[pos] + ch); }

    static void open(Channel &c)
    {
        Kiv_Dev *d = c.dev();
        c.process().run([&] { ASSERT_EQ(kiv_private_open(d), 0); });
    }

    void set_up(Ring &r)
    {
        Channel &c = r.ch;
        open(c);
        EXPECT_EQ(c.get(KS_DRV_BUFFER, 0), 2u);
        if (c.get(KG_MAX_BUFFERS) < kRing) {
            ASSERT_EQ(c.set(KS_MAX_BUFFERS, kRing), 0);
        }
        ASSERT_EQ(c.set(KS_NUMBUFS, kRing), 0);
        EXPECT_EQ(c.set(KS_RTIMEOUT, 0), 0);
        r.user = c.alloc(size_t{kRing} * r.bytes);
        ASSERT_NE(r.user, nullptr);
        for (uint32_t i = 0; i < kRing; ++i)
            ASSERT_EQ(c.map(i, r.user + size_t{i} * r.bytes, r.bytes), 0) << i;
        auto e = sim::of(board(r.board))->engine(r.chan);
        e->set_hold_at_main_done(true);
        e->start(1024);
    }
};

} // namespace

TEST_F(AllFamiliesStress, EveryFamilyFromSeveralProcessesAtOnce)
{
    Process pr, pz, pm, pc, pe, px, pd; // rings x3, cameras, events, intruder, closer
    Ring rk(pr, minor(kPosRuk), kPosRuk, 0, 3 * kPage + 100);
    Ring zt(pz, minor(kPosZent, 0), kPosZent, 0, 2 * kPage, true);
    Ring m0(pm, minor(kPosMany, 0), kPosMany, 0, 2 * kPage + 8);
    Ring m31(pm, minor(kPosMany, 31), kPosMany, 31, kPage, true);
    std::vector<Ring *> rings{&rk, &zt, &m0, &m31};
    for (Ring *r : rings)
        set_up(*r);

    // Events: the zent attention and ruk input 1, awaited by their process.
    Channel ev_zent(pe, minor(kPosZent, 1)), ev_ruk(pe, minor(kPosRuk));
    open(ev_zent);
    open(ev_ruk);
    ASSERT_EQ(ev_zent.set(KS_ADD_EVENT_FUNC, kZentAttention), 0);
    ASSERT_EQ(ev_ruk.set(KS_ADD_EVENT_FUNC, kRukInput1), 0);

    // Camera 0 captures continuously, its buffers ended by frame valid;
    // camera 1 echoes what its program sends.
    constexpr uint32_t kCamBuf = 8192;
    Channel cam0(pc, minor(kPosFyn, 0)), cam1(pc, minor(kPosFyn, 1), true);
    open(cam0);
    open(cam1);
    EXPECT_EQ(cam0.get(KS_DRV_BUFFER, 0), 2u);
    ASSERT_EQ(cam0.set(KS_NUMBUFS, 2), 0);
    EXPECT_EQ(cam0.set(KS_RTIMEOUT, 0), 0);
    uint8_t *cam_user = cam0.alloc(2 * kCamBuf);
    for (uint32_t k = 0; k < 2; ++k)
        ASSERT_EQ(cam0.map(k, cam_user + size_t{k} * kCamBuf, kCamBuf), 0);
    EXPECT_EQ(cam0.call(KS_FVAL_DONE, {1}, 1).result, 0);
    ASSERT_EQ(cam0.set(KS_ADD_EVENT_FUNC, kFrameEvent), 0);
    auto cams = cam::CameraBlock::of(board(kPosFyn));
    cams->set_echo(1, true);

    std::vector<std::unique_ptr<tb::board::irq::InterruptPump>> pumps;
    for (int b = 0; b < kBoards; ++b)
        pumps.push_back(std::make_unique<tb::board::irq::InterruptPump>(board(b)));

    std::atomic<bool> stopping{false};
    std::atomic<int> refused{0}, bad{0};
    std::vector<std::thread> threads;
    for (Ring *r : rings)
        threads.emplace_back([r, &refused] { r->rounds(refused); });

    // Continuous capture: each frame shorter than the buffer, ended by its
    // frame valid.
    threads.emplace_back([&] {
        auto eng = sim::of(board(kPosFyn))->engine(0);
        auto frame = [](uint32_t k) { return 512u * (1 + k % 7); };
        uint32_t k = 0;
        for (int r = 0; r < kRounds; ++r) {
            if (cam0.set(KS_FYNCONT, 1) != 0 || cam0.set(KS_STARTBUF, 2) != 0) {
                ++bad;
                return;
            }
            for (int f = 0; f < 2; ++f, ++k) {
                if (eng->step(frame(k)) != frame(k)) {
                    ADD_FAILURE() << "camera 0 took no frame " << k;
                    ++bad;
                    return;
                }
                cams->frame_valid(0);
                if (!wait_done(cam0, k + 1)) {
                    ADD_FAILURE() << "frame " << k << " never ended its buffer";
                    ++bad;
                    return;
                }
                const std::vector<uint8_t> got = pc.read(cam_user + size_t{k % 2} * kCamBuf, kCamBuf);
                if (sim::pattern_mismatch(got.data(), frame(k), 0, k, 0) != -1) {
                    ADD_FAILURE() << "frame " << k << " holds wrong data";
                    ++bad;
                }
            }
            if (cam0.set(KS_FYNCONT, 0) != 0)
                ++bad;
        }
    });
    // Serial echo on camera 1.
    threads.emplace_back([&] {
        for (int r = 0; r < 4 * kRounds; ++r) {
            const std::string text = "exposure " + std::to_string(r) + "\r";
            ser_buf sb{};
            sb.size = (uint32_t)text.size();
            std::memcpy(sb.buf, text.data(), text.size());
            if (cam1.call(KS_SERIAL, bytes_of(sb), sizeof sb).result != 0)
                ++bad;
            kiv_buf w{};
            w.value = text.size();
            w.desc = 1000; // ms; only ticks make it run out, and none are given
            if (cam1.call(KS_SERIALWAIT, bytes_of(w), sizeof w).result != 0)
                ++bad;
            ser_buf rd{};
            rd.size = 100;
            const Reply got = cam1.call(KG_SERIAL, bytes_of(rd), sizeof rd);
            if (got.result != 0 ||
                std::string(got.out.begin(), got.out.begin() + got.bytes_returned) != text) {
                ADD_FAILURE() << "echo of round " << r << ": "
                              << std::string(got.out.begin(), got.out.begin() + got.bytes_returned);
                ++bad;
            }
        }
    });

    // Family causes while the DMA interrupts go on; the event process waits
    // for them, and now and then a signal ends its wait.
    std::atomic<uint32_t> attentions{0}, inputs{0};
    std::thread raiser([&] {
        auto *zent = fam::CommandBlock::of(board(kPosZent));
        auto ruk = fam::RukInterface::of(board(kPosRuk));
        while (!stopping) {
            // A cause already latched would merge with the new one.
            if (!zent->attention_pending() && zent->raise_attention())
                ++attentions;
            if (!(ruk->pending() & fam::ruk::input_bit(1)) && ruk->fire_input(1))
                ++inputs;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    std::atomic<int> waits{0}, interrupted{0};
    pe.start([&] {
        for (int i = 0; !stopping; ++i) {
            Channel &c = i % 2 ? ev_ruk : ev_zent;
            const int rc = c.set(KS_WAIT_EVENT, i % 2 ? kRukInput1 : kZentAttention);
            if (rc == 0)
                ++waits;
            else if (rc == -4)
                ++interrupted;
            else
                ++bad;
        }
    });
    std::thread signaller([&] {
        while (!stopping) {
            tb::os::send_signal(pe.pid());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            tb::os::clear_signal(pe.pid());
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });

    // Take-over attempts on every ring, all refused.
    std::thread intruder([&] {
        uint8_t *mine = static_cast<uint8_t *>(px.alloc(kPage));
        for (int i = 0; !stopping; ++i) {
            Ring &r = *rings[(size_t)i % rings.size()];
            Channel x(px, r.ch.dev());
            const int rc[] = {x.map(1, mine, kPage), x.set(KS_FREEBUF, 1), x.set(KS_STOPBUF, 0),
                              x.set(KS_CLEAR_DMAID), x.set(KS_MAX_BUFFERS, kRing + 2),
                              x.set(KS_DOTIMEOUT)};
            for (int v : rc)
                if (v != -22) {
                    ADD_FAILURE() << "take-over of board " << r.board << " channel " << r.chan
                                  << " gave " << v;
                    ++bad;
                }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });

    // Closes mid-transfer on another channel of the 32-channel board.
    std::thread closer([&] {
        Kiv_Dev *d = minor(kPosMany, 17);
        auto eng = sim::of(board(kPosMany))->engine(17);
        eng->set_hold_at_main_done(true);
        eng->start(512);
        Channel c(pd, d);
        uint8_t *mem = c.alloc(2 * 2 * kPage);
        for (int r = 0; r < kRounds; ++r) {
            pd.run([&] {
                if (kiv_private_open(d) != 0)
                    ++bad;
            });
            const int rc[] = {(int)c.get(KS_DRV_BUFFER, 0), c.set(KS_NUMBUFS, 2),
                              c.map(0, mem, 2 * kPage), c.map(1, mem + 2 * kPage, 2 * kPage),
                              c.set(KS_STARTBUF, 2 + r)};
            if (rc[1] || rc[2] || rc[3] || rc[4]) {
                ADD_FAILURE() << "closer round " << r << ": ring size " << rc[1] << ", mappings "
                              << rc[2] << " " << rc[3] << ", start " << rc[4];
                ++bad;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100 * (r % 4)));
            pd.run([&] {
                if (kiv_private_release(d) != 0)
                    ++bad;
            });
            if (d->dma_pid != 0) {
                ADD_FAILURE() << "the closed channel stays owned";
                ++bad;
            }
        }
    });

    for (size_t i = 0; i < rings.size() + 2; ++i)
        threads[i].join();
    closer.join();
    stopping = true;
    raiser.join();
    signaller.join();
    intruder.join();
    tb::os::send_signal(pe.pid());
    pe.join();
    tb::os::clear_signal(pe.pid());

    EXPECT_EQ(bad.load(), 0);
    for (Ring *r : rings) {
        SCOPED_TRACE(testing::Message() << "board " << r->board << " channel " << r->chan);
        EXPECT_EQ(r->failures.load(), 0);
        EXPECT_GT(r->checked, 0u);
        EXPECT_EQ(r->ch.dev()->dma_pid, r->ch.process().pid()) << "never taken over";
    }
    EXPECT_GT(waits + interrupted, 0);
    // Every latched cause raised its event once; the last one may still be
    // latched, not yet served.
    auto *zent = fam::CommandBlock::of(board(kPosZent));
    auto ruk = fam::RukInterface::of(board(kPosRuk));
    const bool input_latched = ruk->pending() & fam::ruk::input_bit(1);
    const bool attention_latched = zent->attention_pending();
    const kiv_u32 input_events = event_count(minor(kPosRuk), kRukInput1);
    const kiv_u32 attention_events = event_count(minor(kPosZent), kZentAttention);
    EXPECT_TRUE(input_events == inputs || (input_latched && input_events + 1 == inputs))
        << input_events << " events of " << inputs << " inputs";
    EXPECT_TRUE(attention_events == attentions ||
                (attention_latched && attention_events + 1 == attentions))
        << attention_events << " events of " << attentions << " attentions";

    // Module stop in flight: free runs going, the lines pumped, causes
    // arriving.
    for (Ring *r : {&rk, &m0})
        EXPECT_EQ(r->ch.set(KS_STARTBUF, 0), 0);
    ASSERT_TRUE(fam::CommandBlock::of(board(kPosZent))->raise_attention());
    EXPECT_TRUE(stop()) << "nothing left behind";
    for (auto &p : pumps)
        p->stop();
    for (int b = 0; b < kBoards; ++b)
        if (auto dma = sim::of(board(b)))
            for (int ch = 0; ch < dma->channels(); ++ch)
                if (auto e = dma->engine(ch))
                    e->stop();
}
