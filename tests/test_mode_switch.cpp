// A ring mapped over a program's own memory, then the channel switched into
// the driver-buffer modes (copy, mmap, persistent): the ring keeps its
// pinned pages, whose data begins wherever the program's page begins. Every
// path that would copy between driver pages and the program (the copy-in
// of a start and of a write, the copy-out after a wait and after a read)
// must leave the program's memory around each buffer as it was, and the
// data that arrives must be the transfer's. Only the owner switches the
// mode of its ring.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/kiv_internal.h"
#include "board/sg_engine.h"
#include "dma/kiv_alloc.h"
#include "dma/kiv_dma.h"
#include "harness/harness.h"
#include "harness/interleave.h"
#include "os/tb.h"
#include "os/tb_os.h"
#include "ring_user.h"

using ringtest::Channel;
using ringtest::le32;
using tb::harness::CoreTest;
using tb::harness::Process;
using tb::harness::Reply;
using tb::harness::Scenario;
namespace sim = tb::board::sg;

namespace {

constexpr int kCamId = 0x16; // camera family, one channel
constexpr size_t kPage = 4096;
// Each buffer starts mid-page and ends mid-page of a two-page region of
// its own; the rest of both pages is the program's, filled with kGuard.
constexpr size_t kLead = 100;
constexpr size_t kBytes = kPage + 96;
constexpr size_t kRegion = 2 * kPage;
constexpr uint8_t kGuard = 0x5A;
constexpr uint32_t kQuery = 0xFFFFFFFFu;

// The program's region around one buffer.
struct Region {
    uint8_t *base = nullptr;
    uint8_t *buf() const { return base + kLead; }
};

Region make_region(Process &p, bool is32)
{
    Region r;
    r.base = static_cast<uint8_t *>(is32 ? p.alloc32(kRegion) : p.alloc(kRegion));
    std::vector<uint8_t> fill(kRegion, kGuard);
    p.write(r.base, fill.data(), fill.size());
    return r;
}

// Bytes that differ from the guard in front of and behind the buffer.
std::string guard_damage(const Process &p, const Region &r)
{
    const std::vector<uint8_t> all = p.read(r.base, kRegion);
    size_t front = 0, back = 0;
    for (size_t i = 0; i < kLead; ++i)
        front += all[i] != kGuard;
    for (size_t i = kLead + kBytes; i < kRegion; ++i)
        back += all[i] != kGuard;
    if (front == 0 && back == 0)
        return "";
    return std::to_string(front) + " bytes in front and " + std::to_string(back) +
           " behind the buffer overwritten";
}

std::vector<uint8_t> data_for(uint32_t seed)
{
    std::vector<uint8_t> v(kBytes);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = (uint8_t)(seed + i * 13 + (i >> 8));
    return v;
}

// A control request with a 32-bit scalar, made on the calling thread as
// process p: how another thread of a process makes it in an interleaving.
int scalar_here(Process &p, Kiv_Dev *d, uint32_t code, uint32_t v, bool is32)
{
    tb::harness::Request rq;
    rq.code = code;
    rq.arg(v);
    rq.out_size = 4;
    rq.is32 = is32;
    const tb::harness::Laid l = tb::harness::lay_out(p, rq);
    EXPECT_TRUE(l.ok);
    tb::os::PidScope as(p.pid());
    return kiv_private_ioctl(d, l.cmd, l.record, is32 ? 1 : 0);
}

class ModeSwitch : public CoreTest {
protected:
    Kiv_Dev *d = nullptr;

    void boot()
    {
        ASSERT_EQ(start_dma({kCamId}), 0);
        d = dev(0);
        d->m_ReadTimeout = d->m_WriteTimeout = 0; // the test plays the board
    }

    // The engine moves and its interrupts are delivered until nothing moves.
    bool complete() { return run_to_rest(); }
};

// ---- a ring of two buffers over user memory -----------------------------------------------

enum class By { owner, other };

struct RingCase {
    bool is32;
    By by;
    uint32_t mode; // the driver-buffer mode switched into
    bool output;
};

std::string name_of(const RingCase &c)
{
    return std::string(c.is32 ? "32-bit" : "64-bit") + (c.by == By::owner ? " owner" : " other") +
           " mode " + std::to_string(c.mode) + (c.output ? " output" : " input");
}

} // namespace

// The owner maps two buffers of its memory; then it, or another process,
// asks for a driver-buffer mode; then the ring runs through KS_STARTBUF and
// KS_WAITBUF. The owner's switch is taken and its ring moves its data in
// place, as it was mapped; another process's is refused as its other ring
// codes are (-22, nothing answered) and changes nothing. Either way every
// byte around the buffers stays the program's, the engine sends the
// program's bytes and the program gets the engine's, and the buffers are
// released as user memory, also in the persistent modes.
TEST_F(ModeSwitch, UserRingKeptOverASwitchMovesItsDataInPlace)
{
    std::vector<RingCase> cases;
    for (bool is32 : {false, true})
        for (By by : {By::owner, By::other})
            for (uint32_t mode : {1u, 1u | 4u, 2u | 4u})
                for (bool output : {false, true})
                    cases.push_back({is32, by, mode, output});
    for (const RingCase &c : cases) {
        SCOPED_TRACE(name_of(c));
        boot();
        Process owner, other;
        Channel mine(owner, d, c.is32), theirs(other, d, c.is32);
        ASSERT_EQ(mine.get(KS_DRV_BUFFER, 0), 2u);
        ASSERT_EQ(mine.set(KS_NUMBUFS, 2), 0);
        Region r[2] = {make_region(owner, c.is32), make_region(owner, c.is32)};
        std::vector<uint8_t> sent[2];
        for (uint32_t i = 0; i < 2; ++i) {
            if (c.output) {
                sent[i] = data_for(7 + 40 * i);
                owner.write(r[i].buf(), sent[i].data(), kBytes);
            }
            ASSERT_EQ(mine.map(i, r[i].buf(), kBytes, c.output ? 1 : 0), 0);
        }

        const Reply sw = (c.by == By::owner ? mine : theirs).call(KS_DRV_BUFFER, le32(c.mode), 4);
        if (c.by == By::owner) {
            EXPECT_EQ(sw.result, 0);
            EXPECT_EQ(sw.as<uint32_t>(), 0u) << "the mode it replaced";
        } else {
            EXPECT_EQ(sw.result, -22) << "another process switched the owner's ring";
            EXPECT_EQ(sw.bytes_returned, 0u);
        }
        EXPECT_EQ(theirs.get(KS_DRV_BUFFER, kQuery), c.by == By::owner ? c.mode : 0u)
            << "a query is anyone's";

        ASSERT_EQ(mine.set(KS_STARTBUF, 2), 0);
        if (c.output) {
            EXPECT_TRUE(pump(0, [&] { return engine(0).snapshot().buffers_ended >= 2; }));
            const std::vector<std::vector<uint8_t>> out = engine(0).output();
            ASSERT_EQ(out.size(), 2u);
            for (size_t i = 0; i < 2; ++i)
                EXPECT_TRUE(out[i] == sent[i]) << "buffer " << i << ": not the program's bytes";
        } else {
            EXPECT_TRUE(pump(0, [&] { return d->m_Done == 2u; }));
            for (uint32_t i = 0; i < 2; ++i) {
                // Done already: the wait's copy-out, if any, runs at once.
                EXPECT_EQ(mine.call(KS_WAITBUF, le32(i + 1), 4).result, 0) << i;
                const std::vector<uint8_t> got = owner.read(r[i].buf(), kBytes);
                EXPECT_EQ(sim::pattern_mismatch(got.data(), kBytes, 0, i, 0), -1)
                    << "buffer " << i << ": not the engine's bytes";
            }
        }
        for (size_t i = 0; i < 2; ++i)
            EXPECT_EQ(guard_damage(owner, r[i]), "") << "buffer " << i;

        for (uint32_t i = 0; i < 2; ++i)
            EXPECT_EQ(mine.set(KS_FREEBUF, i), 0) << i;
        EXPECT_EQ(tb::os::live_mappings(), 0u) << "the program's pages kept as driver buffers";
        EXPECT_EQ(mine.set(KS_CLEAR_DMAID), 0);
        EXPECT_TRUE(stop());
    }
}

// The owner's ring of user memory: another process may neither switch its
// mode in nor out, through either record kind; a query is anyone's, and
// once the owner has given up the channel anyone may switch it again.
TEST_F(ModeSwitch, AnotherProcessMayNotSwitchTheOwnersRing)
{
    for (bool is32 : {false, true}) {
        SCOPED_TRACE(is32 ? "32-bit" : "64-bit");
        boot();
        Process owner, other;
        Channel mine(owner, d, is32), theirs(other, d, is32);
        ASSERT_EQ(mine.get(KS_DRV_BUFFER, 0), 2u);
        Region r = make_region(owner, is32);
        ASSERT_EQ(mine.map(0, r.buf(), kBytes), 0);
        for (uint32_t mode : {1u, 2u, 3u, 5u, 6u, 0u, 8u}) {
            SCOPED_TRACE(mode);
            const Reply sw = theirs.call(KS_DRV_BUFFER, le32(mode), 4);
            EXPECT_EQ(sw.result, -22);
            EXPECT_EQ(sw.bytes_returned, 0u);
            EXPECT_EQ(mine.get(KS_DRV_BUFFER, kQuery), 0u);
        }
        EXPECT_EQ(theirs.get(KS_DRV_BUFFER, kQuery), 0u);
        EXPECT_EQ(d->m_Rbufs[0].os.map.user_mem, 1u);
        EXPECT_NE(d->m_Rbufs[0].m_SglistSize, 0u);

        EXPECT_EQ(mine.set(KS_CLEAR_DMAID), 0);
        EXPECT_EQ(theirs.get(KS_DRV_BUFFER, 2), 0u) << "a channel nobody owns";
        EXPECT_EQ(mine.get(KS_DRV_BUFFER, kQuery), 2u);
        EXPECT_TRUE(stop());
    }
}

// The owner switches its user ring into persistent mmap mode: its buffers
// stay the program's memory. New driver pages for a buffer replace them
// even at the same page count, and the owner's clear releases the others
// instead of keeping them pinned as driver buffers.
TEST_F(ModeSwitch, PersistentModeKeepsNoUserMemory)
{
    boot();
    Process owner;
    Channel mine(owner, d);
    ASSERT_EQ(mine.get(KS_DRV_BUFFER, 0), 2u);
    ASSERT_EQ(mine.set(KS_NUMBUFS, 2), 0);
    Region r[2] = {make_region(owner, false), make_region(owner, false)};
    for (uint32_t i = 0; i < 2; ++i)
        ASSERT_EQ(mine.map(i, r[i].buf(), kBytes), 0);
    const kiv_u16 pages = d->m_Rbufs[0].os.map.npages;
    ASSERT_EQ(pages, 2u);
    ASSERT_EQ(mine.get(KS_DRV_BUFFER, 2 | 4), 0u);

    int rc = 1;
    owner.run([&] { rc = kiv_alloc_kernel_buffer(d, 0, (unsigned long)pages * kPage); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(d->m_Rbufs[0].os.map.user_mem, 0u) << "buffer 0 kept the program's pages";
    void *page = kiv_get_dmamem_page(d, 0);
    EXPECT_NE(page, nullptr);
    EXPECT_NE(tb::os::page_host(page), owner.view(r[0].base, kPage));

    EXPECT_EQ(mine.set(KS_CLEAR_DMAID), 0);
    EXPECT_EQ(d->m_Rbufs[1].m_SglistSize, 0u) << "the program's pages kept as a driver buffer";
    EXPECT_EQ(d->m_Rbufs[1].os.map.npages, 0u);
    EXPECT_NE(d->m_Rbufs[0].os.map.npages, 0u) << "driver pages persist";
    EXPECT_EQ(guard_damage(owner, r[0]), "");
    EXPECT_EQ(guard_damage(owner, r[1]), "");
    EXPECT_TRUE(stop());
}

// ---- one-buffer transfers against a switch at every point ----------------------------------

namespace {

struct OneCase {
    const char *name;
    bool write;
    By by;
    uint32_t mode;
    bool is32; // the switch's record
};
constexpr OneCase kOneCases[] = {
    {"read, owner's thread, copy", false, By::owner, 1, false},
    {"read, owner's thread, mmap", false, By::owner, 2, true},
    {"read, other process, copy", false, By::other, 1, true},
    {"read, other process, mmap", false, By::other, 2, false},
    {"write, owner's thread, mmap", true, By::owner, 2, false},
    {"write, owner's thread, copy", true, By::owner, 1, true},
    {"write, other process, mmap", true, By::other, 2, true},
    {"write, other process, copy", true, By::other, 1, false},
    {"read, owner's thread, persistent mmap", false, By::owner, 2 | 4, false},
    {"write, owner's thread, persistent copy", true, By::owner, 1 | 4, true},
};

class OneBufferSwitch : public ModeSwitch {
protected:
    std::unique_ptr<Process> p, q;
    Region r;
    std::vector<uint8_t> sent;
    long got = 1;
    int switched = 1;
    bool completed = false;

    kiv_pid_t arrange(const OneCase &c)
    {
        boot();
        p = std::make_unique<Process>();
        q = std::make_unique<Process>();
        got = 1;
        switched = 1;
        completed = false;
        p->run([&] { EXPECT_EQ(kiv_set_kernel_buffers(d, 0), 2); });
        r = make_region(*p, c.is32);
        if (c.write) {
            sent = data_for(3);
            p->write(r.buf(), sent.data(), kBytes);
        }
        return p->pid();
    }

    void act(const OneCase &c)
    {
        p->run([&] {
            got = c.write ? kiv_private_write(d, r.buf(), kBytes, nullptr)
                          : kiv_private_read(d, r.buf(), kBytes, nullptr);
        });
    }

    void check(const OneCase &c, const tb::sched::Outcome &o)
    {
        const std::string where =
            "switch at point " + std::to_string(o.injected_at) + " (" + o.where + ")";
        EXPECT_EQ(got, (long)kBytes) << where;
        if (c.by == By::owner)
            EXPECT_EQ(switched, 0) << where;
        else // taken only while the channel had no owner yet
            EXPECT_TRUE(switched == 0 || switched == -22) << where << ": " << switched;
        EXPECT_EQ(guard_damage(*p, r), "") << where;
        const KivMemMapping &b0 = d->m_Rbufs[0].os.map;
        EXPECT_FALSE(b0.user_mem && b0.npages) << where << ": the program's pages kept as buffer 0";
        if (c.write) {
            const std::vector<uint8_t> out = engine(0).output_bytes();
            EXPECT_TRUE(out == sent) << where << ": not the program's bytes";
        } else {
            const std::vector<uint8_t> in = p->read(r.buf(), kBytes);
            EXPECT_EQ(sim::pattern_mismatch(in.data(), kBytes, 0, 0, 0), -1)
                << where << ": not the engine's bytes";
        }
    }

    void cleanup()
    {
        (void)complete();
        p->run([&] { kiv_clear_dma(d); });
        p.reset();
        q.reset();
        EXPECT_TRUE(stop());
    }
};

} // namespace

// A read or write of the program's memory (mode 0), and a switch into copy
// or mmap mode by the owner's other thread or by another process at every
// point of it: the transfer moves its data where it mapped it, and never
// copies over the program's memory around its buffer.
TEST_F(OneBufferSwitch, TransferOverUserMemoryAgainstASwitch)
{
    for (const OneCase &c : kOneCases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        s.arrange = [&] { return arrange(c); };
        s.act = [&] { act(c); };
        s.action = [&] {
            Process &who = c.by == By::owner ? *p : *q;
            switched = scalar_here(who, d, KS_DRV_BUFFER, c.mode, c.is32);
        };
        s.on_sleep = [&] {
            if (completed)
                return false;
            completed = true;
            return complete();
        };
        s.check = [&](const tb::sched::Outcome &o) { check(c, o); };
        s.cleanup = [&] { cleanup(); };
        EXPECT_GT(tb::harness::explore(s), 3u);
    }
}
