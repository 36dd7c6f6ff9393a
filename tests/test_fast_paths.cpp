// The interrupt path's fast forms against the general ones: registers named
// at compile time (kiv::reg::get/set) against kiv_get/kiv_set, and the
// trace append inside the board critical section against the registered
// one. Each pair must leave the same bus accesses, trace words, messages
// and interrupt-configuration copy.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "board/board.h"
#include "board/board_irq.h"
#include "board/remote_regs.h"
#include "board/sg_engine.h"
#include "harness/harness.h"
#include "dma/kiv_alloc.h"
#include "dma/kiv_dma.h"
#include "base/kiv_internal.h"
#include "regs/kiv_set.h"
#include "os/tb.h"
#include "os/tb_os.h"

using tb::board::Board;
using tb::harness::CoreTest;
using tb::harness::Process;
namespace reg = kiv::reg;
namespace sim = tb::board::sg;

namespace {

// The byte kiv_test_intr reads through the alternate direct type.
constexpr kiv_u32 kIntcfgAlt = reg::make(reg::Class::window, 1, reg::Type::direct_alt, 0xC5);

// Everything an access can leave behind.
struct Effects {
    kiv_u32 result = 0;
    std::vector<std::string> bus;
    std::vector<std::string> log;
    std::vector<kiv_u32> ring;
    kiv_u32 idx = 0, entries = 0;
    kiv_u8 intcfg = 0;

    bool operator==(const Effects &) const = default;
};

std::string show(const Effects &e)
{
    std::string s = "result " + std::to_string(e.result) + ", intcfg " +
                    std::to_string(e.intcfg) + ", trace " + std::to_string(e.entries) +
                    " words\n";
    for (const std::string &b : e.bus)
        s += "  bus " + b + "\n";
    for (const std::string &l : e.log)
        s += "  log " + l;
    return s;
}

void reset_trace(Kiv_Dev *d)
{
    kiv_clear_tracebuf(d);
    if (d->m_TraceBuf)
        std::memset(d->m_TraceBuf, 0, d->m_TraceBufSize * sizeof(kiv_u32));
}

std::vector<kiv_u32> ring_of(const Kiv_Dev *d)
{
    return d->m_TraceBuf ? std::vector<kiv_u32>(d->m_TraceBuf, d->m_TraceBuf + d->m_TraceBufSize)
                         : std::vector<kiv_u32>{};
}

class FastRegs : public CoreTest {
protected:
    // 0xA5: one channel; 0x9C: 32 channels; 0x27: DMA blocks 0x200 higher.
    void SetUp() override
    {
        tb::harness::StartOptions o;
        for (int i = 0; i < 3; ++i) {
            tb::board::Profile p;
            p.install.push_back([](Board &b) { tb::board::RemoteRegs::install(b); });
            o.profiles.push_back(p);
        }
        ASSERT_EQ(start({0xA5, 0x9C, 0x27}, o), 0);
    }

    // Minor 0: 0xA5; minors 1-32: 0x9C; 33 up: 0x27.
    Kiv_Dev *a5() { return dev(0); }
    Kiv_Dev *last_of_9c() { return dev(32); }
    Kiv_Dev *chan2_of_27() { return dev(35); }

    // Same board state before each run: the register holds `held`, no
    // logs, an empty ring and a known copy of the interrupt configuration.
    void prepare(Kiv_Dev *d, kiv_u32 at, int width, kiv_u32 held)
    {
        Board &b = tb::board::get((int)d->m_Unitno);
        if (at + (kiv_u32)width <= 0x10000)
            b.poke(0, at, held, width);
        tb::board::clear_accesses();
        tb::os::clear_log();
        reset_trace(d);
        kiv::store_relaxed(kiv::chan0(d)->m_DmaIntCfg, (kiv_u8)0x5A);
    }

    Effects effects(Kiv_Dev *d, kiv_u32 result)
    {
        Effects e;
        e.result = result;
        for (const tb::board::Access &a : tb::board::accesses(tb::board::Filter{(int)d->m_Unitno}))
            e.bus.push_back(tb::board::describe(a));
        e.log = tb::os::log_lines();
        e.ring = ring_of(d);
        e.idx = d->m_TraceIdx;
        e.entries = d->m_TraceEntrys;
        e.intcfg = kiv::chan0(d)->m_DmaIntCfg;
        return e;
    }

    // One descriptor on one record: a write and a read both ways.
    template <kiv_u32 D> void compare(Kiv_Dev *d, const std::string &setup)
    {
        const kiv_u32 held = 0x87654321u, value = 0xC3A51E96u;
        const int width = (int)reg::size_of(D);
        kiv_u32 at = reg::offset_of(D);
        if (reg::type_of(D) == (kiv_u32)reg::Type::dma_block)
            at = sim::block_base((int)d->devid, (int)d->m_DmaChannel) + at;
        SCOPED_TRACE(testing::Message() << setup << std::hex << ", descriptor " << D << " id "
                                        << d->devid << " channel " << d->m_DmaChannel);

        prepare(d, at, width, held);
        kiv_set(d, D, value);
        const Effects general_set = effects(d, 0);
        prepare(d, at, width, held);
        reg::set<D>(d, value);
        const Effects fixed_set = effects(d, 0);
        EXPECT_EQ(general_set, fixed_set) << "general:\n"
                                          << show(general_set) << "fixed:\n"
                                          << show(fixed_set);

        prepare(d, at, width, held);
        const Effects general_get = effects(d, kiv_get(d, D));
        prepare(d, at, width, held);
        const Effects fixed_get = effects(d, reg::get<D>(d));
        EXPECT_EQ(general_get, fixed_get) << "general:\n"
                                          << show(general_get) << "fixed:\n"
                                          << show(fixed_get);
    }

    void compare_all(Kiv_Dev *d, const std::string &setup)
    {
        compare<kiv::dma::KIV_SG_NXT_CNT>(d, setup);
        compare<kiv::dma::KIV_SG_NXT_ADDR>(d, setup);
        compare<kiv::dma::KIV_STATUS>(d, setup);
        compare<reg::DMACFG>(d, setup);
        compare<reg::DMACFG16>(d, setup);
        compare<reg::KIV_DMA_INTCFG>(d, setup);
        compare<kIntcfgAlt>(d, setup);
    }
};

} // namespace

// Every switch the fast forms test at run time, and the windows they leave
// to the general path, on a channel 0, a far channel and a raised block.
TEST_F(FastRegs, SameBusTraceMessagesAndCopyAsTheGeneralPath)
{
    struct Setup {
        const char *name;
        void (*apply)(Kiv_Dev *);
        void (*undo)(Kiv_Dev *);
    };
    static kiv_u8 *saved_base;
    static unsigned long saved_size;
    static kiv_u32 saved_block;
    const Setup setups[] = {
        {"as started", [](Kiv_Dev *) {}, [](Kiv_Dev *) {}},
        {"read-back off", [](Kiv_Dev *d) { d->m_reg_readback = 0; },
         [](Kiv_Dev *d) { d->m_reg_readback = 1; }},
        {"register and configuration messages",
         [](Kiv_Dev *d) {
             d->DebugMask[3] |= KIV_DBG_INTCFG;
             d->DebugMask[4] |= KIV_DBG_REGS | KIV_DBG_INTCFG;
             kiv::chan0(d)->DebugMask[3] |= KIV_DBG_INTCFG;
         },
         [](Kiv_Dev *d) {
             d->DebugMask[3] &= ~KIV_DBG_INTCFG;
             d->DebugMask[4] &= ~(KIV_DBG_REGS | KIV_DBG_INTCFG);
             kiv::chan0(d)->DebugMask[3] &= ~KIV_DBG_INTCFG;
         }},
        {"registers traced",
         [](Kiv_Dev *d) {
             // Types 0 and 3 everywhere, and the byte wildcards leave out.
             kiv_reg_set_trace_mask(d, reg::kTraceOn | 0x0400FFFF);
             kiv_reg_set_trace_mask(d, reg::kTraceOn | 0x0403FFFF);
             kiv_reg_set_trace_mask(d, reg::kTraceOn | reg::DMACFG);
         },
         [](Kiv_Dev *d) {
             kiv_reg_set_trace_mask(d, 0x0400FFFF);
             kiv_reg_set_trace_mask(d, 0x0403FFFF);
             d->m_TraceLevel = 0;
         }},
        {"trace level without marks", [](Kiv_Dev *d) { d->m_TraceLevel = 1; },
         [](Kiv_Dev *d) { d->m_TraceLevel = 0; }},
        {"no window",
         [](Kiv_Dev *d) {
             saved_base = d->m_MemBase;
             d->m_MemBase = nullptr;
         },
         [](Kiv_Dev *d) { d->m_MemBase = saved_base; }},
        {"window ends inside the registers",
         [](Kiv_Dev *d) {
             saved_size = d->m_MemSize;
             d->m_MemSize = 0xC6;
         },
         [](Kiv_Dev *d) { d->m_MemSize = saved_size; }},
        {"record without block offset",
         [](Kiv_Dev *d) {
             saved_block = d->m_DmaBlockAt;
             d->m_DmaBlockAt = 0;
         },
         [](Kiv_Dev *d) { d->m_DmaBlockAt = saved_block; }},
    };
    Kiv_Dev *const records[] = {a5(), last_of_9c(), chan2_of_27()};
    ASSERT_EQ(last_of_9c()->m_DmaChannel, 31u);
    ASSERT_EQ(chan2_of_27()->m_DmaChannel, 2u);
    for (Kiv_Dev *d : records) {
        for (const Setup &s : setups) {
            s.apply(d);
            compare_all(d, s.name);
            s.undo(d);
        }
    }
}

// The block offset worked out once per record is where the general path
// puts the channel's block.
TEST_F(FastRegs, BlockOffsetPerRecordMatchesTheBoard)
{
    for (int m = 0; m < minors(); ++m) {
        Kiv_Dev *d = dev(m);
        SCOPED_TRACE(m);
        ASSERT_TRUE(d->m_DmaBlockAt & reg::kBlockBound);
        EXPECT_EQ(d->m_DmaBlockAt & reg::kOffsetMask,
                  sim::block_base((int)d->devid, (int)d->m_DmaChannel));
    }
}

// ---- trace ring ------------------------------------------------------------------------

namespace {

constexpr kiv_pid_t kPid = 4100;
constexpr size_t kBufBytes = 2 * 4096 + 512; // three list entries
constexpr kiv_u32 kRing = 3;
constexpr kiv_u32 kBuffers = 12; // past the end of the smallest ring

class TraceAppend : public CoreTest {
protected:
    // A ring acquisition through kiv_start_buffers and the interrupt entry;
    // the ring the channel's trace holds afterwards.
    std::vector<kiv_u32> acquisition(Kiv_Dev *d, Board &b, sim::Engine &eng)
    {
        tb::os::PidScope as(kPid);
        kiv_start_critical_src(d, kiv::tag::kStartBuffers);
        d->m_Numbufs = d->m_ReportedNumbufs = kRing;
        kiv_SetVars(d, 0);
        kiv_end_critical_src(d, kiv::tag::kStartBuffers);
        d->m_nInterrupts = 0;
        reset_trace(d);
        tb::os::set_clock_us(5000000000000ull);
        EXPECT_EQ(kiv_start_buffers(d, kBuffers), 0);
        for (int i = 0; i < 200 && kiv_get_done(d) < (int)kBuffers; ++i) {
            eng.run_until_interrupt();
            while (b.line())
                EXPECT_EQ(b.interrupt(), 1);
        }
        EXPECT_EQ(kiv_get_done(d), (int)kBuffers);
        return ring_of(d);
    }
};

} // namespace

// The same acquisition twice: once with the board's locks (appends inside
// the section take the unregistered path), once with them switched off
// (every append registers). The rings must agree word for word.
TEST_F(TraceAppend, RingIsTheSameWithAndWithoutTheBoardLocks)
{
    tb::harness::StartOptions o;
    o.profiles.push_back(tb::board::dma_board_profile());
    ASSERT_EQ(start({0xA5}, o), 0);
    Kiv_Dev *d = dev(0);
    Board &b = board(0);
    sim::Engine &eng = *sim::of(b)->engine(0);
    auto *mem = static_cast<uint8_t *>(tb::os::user_alloc(kPid, kRing * kBufBytes));
    ASSERT_NE(mem, nullptr);
    {
        tb::os::PidScope as(kPid);
        ASSERT_EQ(kiv_private_open(d), 0);
        ASSERT_GE(kiv_set_kernel_buffers(d, 0), 0);
        if ((int)kRing > d->m_MaxRbufs) {
            ASSERT_EQ(kiv_set_max_rbufs(d, (int)kRing), 0);
        }
        for (kiv_u32 i = 0; i < kRing; ++i)
            ASSERT_EQ(kiv_map_buffer(d, (int)i, mem + i * kBufBytes, (kiv_u32)kBufBytes, 0,
                                     nullptr),
                      0);
    }
    // Time stamps in the ring: the clock must be read.
    d->m_TimeStampLevel = 0;
    ASSERT_EQ(kiv_set_tracebuf_size(d, 1024), 0);

    const std::vector<kiv_u32> locked = acquisition(d, b, eng);
    kiv_disable_linux_spinlocks(d);
    const std::vector<kiv_u32> registered = acquisition(d, b, eng);
    kiv_enable_linux_spinlocks(d);

    ASSERT_EQ(locked.size(), registered.size());
    size_t differ = 0;
    for (size_t i = 0; i < locked.size(); ++i)
        differ += locked[i] != registered[i];
    EXPECT_EQ(differ, 0u) << "words that differ";
    // Both rings hold the whole acquisition: the completions and the pages.
    const auto count = [&](kiv_u32 v) { return std::count(locked.begin(), locked.end(), v); };
    EXPECT_GT(d->m_TraceEntrys, 1024u) << "the ring wrapped";
    EXPECT_GT(count(0xbeadbead), 0);
    EXPECT_EQ(d->m_TraceWriters[0] + d->m_TraceWriters[1], 0u);

    {
        tb::os::PidScope as(kPid);
        (void)kiv_private_release(d);
    }
    tb::os::user_free(kPid, mem);
}

namespace {

// KivTraceLocked with the first K of v, as the core calls it with K words.
template <size_t... I> void locked_words(Kiv_Dev *d, const kiv_u32 *v, std::index_sequence<I...>)
{
    KivTraceLocked(d, v[I]...);
}

void locked_append(Kiv_Dev *d, const kiv_u32 *v, size_t k)
{
    switch (k) {
    case 1: locked_words(d, v, std::make_index_sequence<1>{}); break;
    case 2: locked_words(d, v, std::make_index_sequence<2>{}); break;
    case 3: locked_words(d, v, std::make_index_sequence<3>{}); break;
    case 5: locked_words(d, v, std::make_index_sequence<5>{}); break;
    case 8: locked_words(d, v, std::make_index_sequence<8>{}); break;
    default: ADD_FAILURE() << "no form for " << k << " words";
    }
}

struct TraceState {
    std::vector<kiv_u32> ring;
    kiv_u32 idx, entries;
    bool operator==(const TraceState &) const = default;
};

TraceState trace_state(const Kiv_Dev *d) { return {ring_of(d), d->m_TraceIdx, d->m_TraceEntrys}; }

void place(Kiv_Dev *d, kiv_u32 idx, kiv_u32 entries)
{
    std::memset(d->m_TraceBuf, 0, d->m_TraceBufSize * sizeof(kiv_u32));
    d->m_TraceIdx = idx;
    d->m_TraceEntrys = entries;
}

} // namespace

// Several words in one append, from every index near the ring's end (and
// out of range), with the entry count about to pass its 28 bits: ring,
// index and count as single registered appends leave them. Internal calls:
// no entry point can place the index there.
TEST_F(TraceAppend, SeveralWordsLeaveWhatSingleAppendsLeave)
{
    ASSERT_EQ(start({0x9C}), 0);
    Kiv_Dev *d = dev(31); // channel 31: the entries' channel field is 0xF
    ASSERT_EQ(kiv_set_tracebuf_size(d, 1024), 0);
    const kiv_u32 size = d->m_TraceBufSize;
    ASSERT_GE(size, 24u);
    const kiv_u32 v[8] = {0x1001, 0x2002, 0x3003, 0x4004, 0x5005, 0x6006, 0x7007, 0x8008};
    const kiv_u32 counts[] = {0, 6, 0x0FFFFFF0, 0x0FFFFFFA, 0x0FFFFFFE, 0x0FFFFFFF, 0xFFFFFFFE};
    std::vector<kiv_u32> starts = {0, 1, 2, 3, 4, size + 1, 0xFFFFFFFF};
    for (kiv_u32 i = size - 20; i <= size; ++i)
        starts.push_back(i);
    for (size_t k : {1, 2, 3, 5, 8})
        for (kiv_u32 idx : starts)
            for (kiv_u32 n : counts) {
                place(d, idx, n);
                for (size_t j = 0; j < k; ++j)
                    KivTrace(d, v[j]);
                const TraceState want = trace_state(d);
                place(d, idx, n);
                kiv_start_critical_src(d, kiv::tag::kInterrupt);
                locked_append(d, v, k);
                kiv_end_critical_src(d, kiv::tag::kInterrupt);
                ASSERT_EQ(trace_state(d), want)
                    << k << " words from index " << idx << ", count " << n;
            }
    // A time stamp among the words: its mark and two words where it stands
    // (zeros below the time-stamp level, so both runs agree)...
    d->m_TimeStampLevel = 2;
    for (kiv_u32 idx : {size - 12, size - 6, size - 4}) {
        place(d, idx, 40);
        KivTrace(d, v[0]);
        KivTraceTimeStamp(d, nullptr, 1);
        KivTrace(d, v[1]);
        const TraceState want = trace_state(d);
        place(d, idx, 40);
        kiv_start_critical_src(d, kiv::tag::kInterrupt);
        KivTraceLocked(d, v[0], kiv::trace::Stamp{nullptr, 1}, v[1]);
        kiv_end_critical_src(d, kiv::tag::kInterrupt);
        EXPECT_EQ(trace_state(d), want) << "from index " << idx;
    }
    // ...and at the level, the clock's time both in the ring and in the
    // caller's record.
    d->m_TimeStampLevel = 0;
    tb::os::set_clock_us(7000000123456ull);
    place(d, 10, 40);
    kiv_timespec_t ts{};
    kiv_start_critical_src(d, kiv::tag::kInterrupt);
    KivTraceLocked(d, v[0], kiv::trace::Stamp{&ts, 1}, v[1]);
    kiv_end_critical_src(d, kiv::tag::kInterrupt);
    EXPECT_EQ(ts.tv_sec, 7000000u);
    EXPECT_GE(ts.tv_nsec, 123456000u);
    const kiv_u32 *r = d->m_TraceBuf;
    EXPECT_EQ(r[13], kiv::trace::kTimeStamp);
    EXPECT_EQ(r[15], ts.tv_sec);
    EXPECT_EQ(r[17], ts.tv_nsec);
    EXPECT_EQ(r[19], v[1]);
}
