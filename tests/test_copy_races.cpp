// Copy mode against a sibling thread that sets the ring afresh: the copy
// after a KS_WAITBUF during a one-buffer read, and a KS_STARTBUF whose
// output copy was made for counters a one-buffer transfer or a KS_SETBUF
// replaced before its section. Each scenario is replayed once per
// preemption point of its subject.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/kiv_internal.h"
#include "dma/kiv_alloc.h"
#include "dma/kiv_dma.h"
#include "harness/harness.h"
#include "harness/interleave.h"
#include "os/tb.h"
#include "os/tb_os.h"
#include "replay_calls.h"

using tb::harness::CoreTest;
using tb::harness::Process;
using tb::harness::Scenario;
namespace sim = tb::board::sg;

namespace {

constexpr int kCamId = 0x16; // camera family, one channel
constexpr size_t kBytes = 4096;

struct Mode {
    const char *name;
    int bits;
};
constexpr Mode kCopyModes[] = {{"copy mode", 1}, {"persistent copy mode", 5}};

using replay::code_on_this_thread;
using replay::scalar_code;
const auto at = replay::where_of;

std::vector<uint8_t> bytes_of(uint8_t seed)
{
    std::vector<uint8_t> v(kBytes);
    for (size_t k = 0; k < kBytes; ++k)
        v[k] = (uint8_t)(seed + k * 7);
    return v;
}

class CopyRaces : public CoreTest {
protected:
    Kiv_Dev *d = nullptr;
    std::unique_ptr<Process> p; // the channel's owner, both threads
    void *bufs[2] = {};
    std::vector<uint8_t> data[2];

    // The owner's ring of two buffers of kBytes in driver-buffer mode `mode`,
    // each buffer's memory then given bytes of its own.
    kiv_pid_t fresh(int mode, bool write)
    {
        EXPECT_EQ(start_dma({kCamId}), 0);
        d = dev(0);
        if (d)
            d->m_ReadTimeout = d->m_WriteTimeout = 0; // a lost wake-up must not time out
        p = std::make_unique<Process>();
        p->run([&] {
            (void)kiv_set_kernel_buffers(d, mode);
            EXPECT_EQ(scalar_code(*p, d, KS_NUMBUFS, 2), 0);
            for (int i = 0; i < 2; ++i) {
                bufs[i] = p->alloc(kBytes);
                EXPECT_EQ(kiv_map_buffer(d, i, bufs[i], kBytes, write ? 1u : 0u, nullptr), 0)
                    << i;
            }
        });
        for (int i = 0; i < 2; ++i) {
            data[i] = bytes_of((uint8_t)(0x31 + 0x40 * i));
            p->write(bufs[i], data[i].data(), kBytes);
        }
        return p->pid();
    }

    bool complete() { return run_to_rest(); }

    void cleanup()
    {
        (void)complete();
        p->run([&] {
            (void)scalar_code(*p, d, KS_STOPBUF, 0);
            (void)kiv_clear_dma(d);
        });
        p.reset();
        EXPECT_TRUE(stop());
    }
};

// The owner's other thread waits with KS_WAITBUF 2 at every point of a
// one-buffer read, no ring running. While the read's buffer 0 and counters
// are the read's, the wait has no ring of its own: it copies nothing (the
// read completing is no buffer 2 of a ring, and slot 1's pages were never
// filled) and answers -4, and the read gets exactly the board's bytes.
TEST_F(CopyRaces, AWaitDuringAOneBufferReadCopiesNothing)
{
    for (const Mode &m : kCopyModes) {
        SCOPED_TRACE(m.name);
        void *mine = nullptr;
        long got = 1;
        std::atomic<int> waited{1};
        Scenario s;
        s.arrange = [&] {
            const kiv_pid_t pid = fresh(m.bits, false);
            got = 1;
            waited = 1;
            p->run([&] { mine = p->alloc(kBytes); });
            return pid;
        };
        s.act = [&] {
            p->run([&] { got = kiv_private_read(d, mine, kBytes, nullptr); });
            // A wait that began after the read: the ring set afresh ends it.
            for (int i = 0; i < 8 && waited == 1; ++i)
                p->run([&] { (void)scalar_code(*p, d, KS_NUMBUFS, 2); });
        };
        s.action = [&] {
            const kiv_u32 count = 2;
            waited = code_on_this_thread(*p, d, KS_WAITBUF, &count, sizeof count);
        };
        s.on_sleep = [&] { return complete(); };
        s.check = [&](const tb::sched::Outcome &o) {
            const std::string where = at(o);
            EXPECT_EQ(got, (long)kBytes) << where;
            const std::vector<uint8_t> read = p->read(mine, kBytes);
            EXPECT_EQ(sim::pattern_mismatch(read.data(), kBytes, 0, 0, 0), -1)
                << where << ": the read's memory lacks the board's bytes";
            for (int i = 0; i < 2; ++i)
                EXPECT_TRUE(p->read(bufs[i], kBytes) == data[i])
                    << where << ": the wait copied slot " << i << " over the ring's memory";
            EXPECT_EQ(waited.load(), -4) << where;
        };
        s.cleanup = [&] { cleanup(); };
        EXPECT_GT(tb::harness::explore(s), 3u);
    }
}

// What the owner's other thread does at every point of its KS_STARTBUF 1 of
// a copy-mode ring of two output buffers at count 0: a read without DMA
// (which sets the ring afresh at count 0 with nothing to do, and leaves
// buffer 0 no output buffer) or KS_SETBUF 1 (count 1, none to do).
struct Afresh {
    const char *name;
    long ok;          // its answer when it goes through
    kiv_u32 prepared; // what it leaves prepared
    kiv_u32 todo;     // what it leaves to do
    int slot;         // the slot a start after it queues
};
constexpr Afresh kAfresh[] = {
    {"read without DMA", (long)kBytes, 0, 0, 0},
    {"KS_SETBUF 1", 0, 1, 1, 1},
};

// A start accepted queues its one buffer on the counters it finds in its
// section, and the board gets the bytes of the slot that buffer falls in
// (slot 0 before the sibling, slot 1 after KS_SETBUF 1; after the read
// buffer 0 is no output buffer, and nothing is sent); a start whose ring was set
// afresh after its copy is refused with -16 and changes nothing (what is
// prepared is what the sibling left, nothing is sent).
TEST_F(CopyRaces, AStartIsNotAcceptedOnARingSetAfreshSinceItsCopy)
{
    for (const Mode &m : kCopyModes) {
        for (const Afresh &a : kAfresh) {
            SCOPED_TRACE(std::string(m.name) + ", " + a.name);
            void *theirs = nullptr;
            int started = 1;
            long other = 1;
            Scenario s;
            s.arrange = [&] {
                const kiv_pid_t pid = fresh(m.bits, true);
                started = 1;
                other = 1;
                p->run([&] { theirs = p->alloc(kBytes); });
                engine(0).clear_output();
                return pid;
            };
            s.act = [&] { p->run([&] { started = scalar_code(*p, d, KS_STARTBUF, 1); }); };
            s.action = [&] {
                if (a.ok == 0) {
                    other = scalar_code(*p, d, KS_SETBUF, 1);
                    return;
                }
                tb::os::PidScope as(p->pid());
                other = kiv_private_read_nodma(d, theirs, kBytes, nullptr);
            };
            s.check = [&](const tb::sched::Outcome &o) {
                const std::string where = at(o);
                const bool went = other == a.ok;
                EXPECT_TRUE(went || other == -16 || other == -22) << where << ": " << other;
                EXPECT_TRUE(started == 0 || started == -16) << where << ": " << started;
                if (started == -16) {
                    EXPECT_TRUE(went) << where << ": refused with nothing in its way";
                    EXPECT_EQ(d->m_Todo, a.todo) << where;
                    EXPECT_EQ(d->m_Prepared, a.prepared) << where << ": the refused start's copy";
                    (void)complete();
                    EXPECT_TRUE(engine(0).output().empty()) << where << ": a refused start sent";
                    return;
                }
                EXPECT_EQ(d->m_Todo, went ? a.todo + 1 : 1u)
                    << where << ": the start queued no buffer";
                (void)complete();
                const int slot = went ? a.slot : 0;
                for (const std::vector<uint8_t> &out : engine(0).output())
                    EXPECT_TRUE(out == data[slot])
                        << where << ": the board got bytes the start did not copy for slot "
                        << slot << " (" << (int)out[0] << ")";
            };
            s.cleanup = [&] { cleanup(); };
            EXPECT_GT(tb::harness::explore(s), 3u);
        }
    }
}

// KS_WAITBUF 0 awaits nothing: it answers 0 at once, or -4 while the
// counters are a one-buffer transfer's.
int probe(Process &p, Kiv_Dev *d)
{
    const kiv_u32 none = 0;
    return code_on_this_thread(p, d, KS_WAITBUF, &none, sizeof none);
}

// The counters are a one-buffer transfer's only until it ends, however it
// ends: a read, a write, a read without DMA, and a preparation alone.
TEST_F(CopyRaces, TheCountersStopBeingAOneBufferTransfersAtItsEnd)
{
    enum Kind { read, write, nodma, prepare_alone };
    const struct {
        const char *name;
        Kind kind;
        long ok;
    } kinds[] = {{"read", read, (long)kBytes},
                 {"write", write, (long)kBytes},
                 {"read without DMA", nodma, (long)kBytes},
                 {"preparation alone", prepare_alone, 0}};
    for (const int mode : {0, 1, 5}) {
        for (const auto &k : kinds) {
            SCOPED_TRACE(std::string(k.name) + ", mode " + std::to_string(mode));
            fresh(mode, false);
            void *mine = p->alloc(kBytes);
            long got = 1;
            p->start([&] {
                switch (k.kind) {
                case read:
                    got = kiv_private_read(d, mine, kBytes, nullptr);
                    break;
                case write:
                    got = kiv_private_write(d, mine, kBytes, nullptr);
                    break;
                case nodma:
                    got = kiv_private_read_nodma(d, mine, kBytes, nullptr);
                    break;
                case prepare_alone:
                    got = kiv_prepare_for_single_buf(d, mine, kBytes, 0);
                    break;
                }
            });
            if (k.kind == read || k.kind == write) {
                ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1));
                EXPECT_TRUE(complete());
            }
            p->join();
            EXPECT_EQ(got, k.ok);
            EXPECT_EQ(probe(*p, d), 0) << "the counters are still the transfer's";
            cleanup();
        }
    }
}

// The owner's other thread clears the channel and then waits for count 0 at
// every point of a one-buffer read: once the clear has set the ring afresh
// the counters are nobody's transfer's, whether or not the read has ended.
TEST_F(CopyRaces, TheCountersStopBeingAOneBufferTransfersWhenTheRingIsSetAfresh)
{
    void *mine = nullptr;
    std::atomic<int> cleared{1}, waited{1};
    Scenario s;
    s.arrange = [&] {
        const kiv_pid_t pid = fresh(1, false);
        cleared = waited = 1;
        p->run([&] { mine = p->alloc(kBytes); });
        return pid;
    };
    s.act = [&] { p->run([&] { (void)kiv_private_read(d, mine, kBytes, nullptr); }); };
    s.action = [&] {
        cleared = scalar_code(*p, d, KS_CLEAR_DMAID, 0);
        waited = probe(*p, d);
    };
    s.on_sleep = [&] { return complete(); };
    s.check = [&](const tb::sched::Outcome &o) {
        EXPECT_EQ(cleared.load(), 0) << at(o);
        EXPECT_EQ(waited.load(), 0) << at(o) << ": the cleared ring still read as the transfer's";
    };
    s.cleanup = [&] { cleanup(); };
    EXPECT_GT(tb::harness::explore(s), 3u);
}

} // namespace
