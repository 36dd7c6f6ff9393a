// What a completed buffer costs the core: a ring acquisition driven through
// the entry points against the simulated board, with the engine stepped and
// every interrupt delivered to kiv_intr one at a time, so the register counts
// and the core's instructions are the same on every run.
//
// Per case it prints one line (see print_row) with the register reads and
// writes per completed buffer, over the whole acquisition and inside the
// interrupt path alone. Run under callgrind, it dumps the instructions the
// interrupt path took per case (one dump named after the case), which
// bench/run.sh turns into the instruction columns.
//
//   kiv_bench [--short] [--list] [CASE...]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Kiv_Dev.h"
#include "board/board.h"
#include "board/board_irq.h"
#include "board/sg_engine.h"
#include "dma/kiv_alloc.h"
#include "dma/kiv_dma.h"
#include "base/kiv_internal.h"
#include "os/tb.h"
#include "os/tb_os.h"

#ifdef KIV_BENCH_CALLGRIND
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name) ((void)(name))
#endif

namespace {

namespace sim = tb::board::sg;

constexpr int kOneChannel = 0xA5; // ruk family, 1 channel
constexpr int kManyChannels = 0x9C; // ruk family, 32 channels
constexpr kiv_pid_t kPid = 4000;
constexpr int kTagBench = 3;
constexpr size_t kPageBytes = 4096; // one list entry
constexpr size_t kReadBytes = 2 * 4096 + 100;
// Engine rounds per expected completion before a case counts as stuck.
constexpr uint64_t kRoundsPerBuffer = 64;

// Register accesses of a whole --short run of a case: the acquisition is
// stepped, so they are exact, and any change to them is a change to what
// the board sees.
struct Traffic {
    uint64_t reads, writes;         // from the start to the last completion
    uint64_t irq_reads, irq_writes; // inside kiv_intr
};

struct Case {
    const char *name;
    int board_id;
    int first_channel; // channels first .. first+count-1 acquire
    int channels;
    kiv_u32 ring;
    kiv_u32 buffers;       // completions per channel
    kiv_u32 short_buffers; // the same in --short (0: case skipped)
    Traffic short_traffic;
    kiv_u32 pages = 1;      // 4096-byte pages per buffer
    kiv_u32 list_pages = 1; // list pages each buffer's list takes
    bool multi_done = false; // the engine's position asked after every completion
};

// The 32-channel rows drive the last channel alone (the interrupt scan
// reaches it last) and then all of them; a 4096-buffer ring on every channel
// would need 128 Ki list pages and adds nothing the single channel does not
// show.
// Buffers of 16 and 256 pages and lists of 2 and 4 list pages show the
// cost of the pages; the ring-size pairs show that no cost per buffer grows
// with the ring.
// bench/run.sh holds 1ch-ring4096 and 32ch-last-ring4096 to their targets;
// --short runs those two in full, so CI's figures are those of `make bench`.
const Case kCases[] = {
    {"1ch-ring4", kOneChannel, 0, 1, 4, 512, 16, {345, 131, 338, 127}},
    {"1ch-ring4096", kOneChannel, 0, 1, 4096, 8192, 8192, {172041, 65539, 172034, 65535}},
    {"1ch-multi-ring4", kOneChannel, 0, 1, 4, 512, 16, {377, 131, 370, 127}, 1, 1, true},
    {"1ch-multi-ring4096", kOneChannel, 0, 1, 4096, 8192, 16, {377, 131, 370, 127}, 1, 1, true},
    {"1ch-pages16", kOneChannel, 0, 1, 4, 256, 8, {177, 67, 170, 63}, 16},
    {"1ch-pages256", kOneChannel, 0, 1, 4, 64, 4, {93, 35, 86, 31}, 256},
    {"1ch-list2", kOneChannel, 0, 1, 4, 32, 4, {154, 60, 147, 56}, 1000, 2},
    {"1ch-list4", kOneChannel, 0, 1, 4, 16, 2, {148, 58, 141, 54}, 2000, 4},
    {"32ch-last-ring4", kManyChannels, 31, 1, 4, 512, 16, {872, 131, 865, 127}},
    {"32ch-last-ring4096", kManyChannels, 31, 1, 4096, 8192, 8192, {426024, 65539, 426017, 65535}},
    {"32ch-all-ring4", kManyChannels, 0, 32, 4, 64, 4, {5456, 1120, 5232, 992}},
};
// The read row: one read of kReadBytes.
constexpr Traffic kReadTraffic = {21, 9, 14, 5};
// A scalar code reaches no register.
constexpr Traffic kScalarTraffic = {0, 0, 0, 0};

int g_failures = 0;

void failed(const char *what, const std::string &detail)
{
    ++g_failures;
    std::fprintf(stderr, "kiv_bench: %s: %s\n", what, detail.c_str());
}

// Reports what the testbed's checks caught; true when nothing.
bool testbed_clean(const char *what)
{
    bool ok = true;
    for (const std::string &f : tb::take_failures()) {
        failed(what, "testbed: " + f);
        ok = false;
    }
    return ok;
}

struct Access {
    uint64_t reads = 0, writes = 0;
};

Access counted(const tb::board::Board &b)
{
    const tb::board::Counts c = b.counts();
    return {c.total_reads(), c.total_writes()};
}

// One board loaded into the core; stopped and checked on destruction.
class Core {
public:
    explicit Core(int board_id)
    {
        board_ = &tb::board::add(board_id, tb::board::dma_board_profile());
        tb::board::set_access_logging(false);
        BoardValues bv{board_id, board_->pci()};
        started_ = kiv_private_init_module(&bv, 1, 0) == 0;
        if (!started_) {
            failed("start", "kiv_private_init_module refused the board");
            return;
        }
        for (int m = 0; m < kiv_channels_from_type(board_id); ++m) {
            Kiv_Dev *d = kiv_get_dev_from_minor(m);
            if (!d || kiv_init_board_specific_hw(d) != 0) {
                failed("start", "channel " + std::to_string(m) + " did not initialise");
                started_ = false;
                return;
            }
            devs_.push_back(d);
        }
    }
    ~Core()
    {
        kiv_private_cleanup_module();
        tb::os::check_no_leaks();
        tb::board::check_released();
        testbed_clean("stop");
        tb::reset_all();
    }
    Core(const Core &) = delete;
    Core &operator=(const Core &) = delete;

    bool ok() const { return started_; }
    tb::board::Board &board() { return *board_; }
    Kiv_Dev *dev(int ch) { return devs_.at(static_cast<size_t>(ch)); }
    sim::Engine &engine(int ch) { return *sim::of(*board_)->engine(ch); }

    // Delivers the interrupt while the line is up; counts the register
    // accesses made inside the handler. False when the handler refused one.
    bool service(Access &irq, uint64_t &delivered)
    {
        for (int i = 0; i < 1024 && board_->line(); ++i) {
            const Access a = counted(*board_);
            const int r = board_->interrupt();
            const Access b = counted(*board_);
            irq.reads += b.reads - a.reads;
            irq.writes += b.writes - a.writes;
            ++delivered;
            if (r != 1) {
                failed("interrupt", "kiv_intr answered " + std::to_string(r));
                return false;
            }
        }
        return !board_->line();
    }

private:
    tb::board::Board *board_ = nullptr;
    bool started_ = false;
    std::vector<Kiv_Dev *> devs_;
};

// A channel's ring, mapped for the process kPid out of one user region.
struct Ring {
    Kiv_Dev *d = nullptr;
    sim::Engine *eng = nullptr;
    uint8_t *mem = nullptr;
    kiv_u32 size = 0;
    size_t buf_bytes = 0;
    bool opened = false;

    bool map(Kiv_Dev *dev, sim::Engine *e, const Case &c)
    {
        const kiv_u32 ring = c.ring;
        d = dev;
        eng = e;
        size = ring;
        buf_bytes = size_t{c.pages} * kPageBytes;
        const std::string ch = "channel " + std::to_string(d->m_DmaChannel);
        auto refused = [&](const char *what, const std::string &detail) {
            failed(what, detail);
            return false;
        };
        if (kiv_private_open(d) != 0)
            return refused("open", ch);
        opened = true;
        if (kiv_set_kernel_buffers(d, 0) < 0)
            return refused("buffer mode", ch);
        if ((int)ring > d->m_MaxRbufs && kiv_set_max_rbufs(d, (int)ring) != 0)
            return refused("buffer table", ch);
        kiv_start_critical_src(d, kTagBench);
        d->m_Numbufs = d->m_ReportedNumbufs = ring;
        kiv_SetVars(d, 0);
        kiv_end_critical_src(d, kTagBench);
        mem = static_cast<uint8_t *>(tb::os::user_alloc(kPid, size_t{ring} * buf_bytes));
        if (!mem)
            return refused("user memory", ch);
        for (kiv_u32 i = 0; i < ring; ++i) {
            const int r = kiv_map_buffer(d, (int)i, mem + size_t{i} * buf_bytes,
                                         (kiv_u32)buf_bytes, 0, nullptr);
            if (r != 0)
                return refused("map", ch + " buffer " + std::to_string(i) + ": " +
                                          std::to_string(r));
            if (d->m_Rbufs[i].m_nChunks != c.list_pages)
                return refused("map", ch + " buffer " + std::to_string(i) + ": " +
                                          std::to_string(d->m_Rbufs[i].m_nChunks) +
                                          " list pages");
        }
        d->m_MultiDone = c.multi_done ? 1 : 0;
        return true;
    }

    bufcnt_t done() const
    {
        kiv_start_critical_src(d, kTagBench);
        const bufcnt_t n = d->m_Done;
        kiv_end_critical_src(d, kTagBench);
        return n;
    }

    // The ring holds the last `size` buffers the engine filled.
    bool data_ok(kiv_u32 completed) const
    {
        const kiv_u32 from = completed > size ? completed - size : 0;
        for (kiv_u32 c = from; c < completed; ++c) {
            const auto *at = static_cast<const uint8_t *>(
                tb::os::user_view(kPid, mem + size_t{c % size} * buf_bytes, buf_bytes));
            const long bad =
                at ? sim::pattern_mismatch(at, buf_bytes, (int)d->m_DmaChannel, c, 0) : 0;
            if (bad >= 0) {
                failed("data", "channel " + std::to_string(d->m_DmaChannel) + " buffer count " +
                                   std::to_string(c) + " differs at byte " +
                                   std::to_string(bad));
                return false;
            }
        }
        return true;
    }

    // As the owner: the release stops the engine and frees the buffers.
    void release()
    {
        if (opened)
            (void)kiv_private_release(d);
        if (mem)
            tb::os::user_free(kPid, mem);
        opened = false;
        mem = nullptr;
    }
};

struct Row {
    std::string name;
    uint64_t completed = 0;
    uint64_t interrupts = 0;
    Access all, irq;
};

// --short only: the register traffic must be exactly the expected one.
bool traffic_as_expected(const Row &r, const Traffic &want)
{
    const Traffic got = {r.all.reads, r.all.writes, r.irq.reads, r.irq.writes};
    if (got.reads == want.reads && got.writes == want.writes && got.irq_reads == want.irq_reads &&
        got.irq_writes == want.irq_writes)
        return true;
    char detail[256];
    std::snprintf(detail, sizeof detail,
                  "register traffic reads/writes %llu/%llu (kiv_intr %llu/%llu), expected "
                  "%llu/%llu (%llu/%llu) over %llu buffers",
                  (unsigned long long)got.reads, (unsigned long long)got.writes,
                  (unsigned long long)got.irq_reads, (unsigned long long)got.irq_writes,
                  (unsigned long long)want.reads, (unsigned long long)want.writes,
                  (unsigned long long)want.irq_reads, (unsigned long long)want.irq_writes,
                  (unsigned long long)r.completed);
    failed(r.name.c_str(), detail);
    return false;
}

void print_row(const Row &r)
{
    const double n = r.completed ? (double)r.completed : 1.0;
    std::printf("row %s completed=%llu irqs_per_buf=%.3f reads_per_buf=%.3f "
                "writes_per_buf=%.3f irq_reads_per_buf=%.3f irq_writes_per_buf=%.3f\n",
                r.name.c_str(), (unsigned long long)r.completed, (double)r.interrupts / n,
                (double)r.all.reads / n, (double)r.all.writes / n, (double)r.irq.reads / n,
                (double)r.irq.writes / n);
    std::fflush(stdout);
}

// The acquisition: every channel starts a counted run of `buffers`; the
// engines are stepped in turn to their next interrupt cause and the line is
// serviced until every channel completed all of them.
bool run_ring(const Case &c, kiv_u32 buffers, bool quick)
{
    Core core(c.board_id);
    if (!core.ok())
        return false;
    tb::os::PidScope as(kPid);
    std::vector<Ring> rings(static_cast<size_t>(c.channels));
    bool ok = true;
    for (int i = 0; i < c.channels && ok; ++i) {
        const int ch = c.first_channel + i;
        ok = rings[(size_t)i].map(core.dev(ch), &core.engine(ch), c);
    }

    Row row;
    row.name = c.name;
    if (ok) {
        const Access before = counted(core.board());
        CALLGRIND_ZERO_STATS;
        for (Ring &r : rings)
            if (kiv_start_buffers(r.d, buffers) != 0)
                ok = false;
        const uint64_t limit = kRoundsPerBuffer * buffers * (uint64_t)c.channels;
        auto all_done = [&] {
            for (const Ring &r : rings)
                if (r.done() != buffers)
                    return false;
            return true;
        };
        uint64_t rounds = 0;
        for (; ok && !all_done() && rounds < limit; ++rounds) {
            bool moved = false;
            for (Ring &r : rings) {
                moved |= r.eng->run_until_interrupt() > 0 || r.eng->pending();
                ok = core.service(row.irq, row.interrupts) && ok;
            }
            if (!moved && !all_done()) {
                failed(c.name, "every engine idle with buffers outstanding");
                ok = false;
            }
        }
        CALLGRIND_DUMP_STATS_AT(c.name);
        const Access after = counted(core.board());
        row.all = {after.reads - before.reads, after.writes - before.writes};
        if (ok && !all_done()) {
            failed(c.name, "not every buffer completed within the round limit");
            ok = false;
        }
        for (const Ring &r : rings) {
            row.completed += r.done();
            ok = ok && r.data_ok(buffers);
        }
    }
    for (Ring &r : rings)
        r.release();
    ok = testbed_clean(c.name) && ok;
    if (ok && quick)
        ok = traffic_as_expected(row, c.short_traffic);
    if (ok)
        print_row(row);
    return ok;
}

// One kiv_private_read of a buffer, from a process thread asleep in the
// wait by the time the engine moves, so the wake-up always finds a sleeper.
bool run_read(bool quick)
{
    const char *name = "1ch-read";
    Core core(kOneChannel);
    if (!core.ok())
        return false;
    Kiv_Dev *d = core.dev(0);
    sim::Engine &eng = core.engine(0);
    auto *buf = static_cast<uint8_t *>(tb::os::user_alloc(kPid, kReadBytes));
    if (!buf) {
        failed(name, "user memory");
        return false;
    }
    bool ok = true;
    {
        tb::os::PidScope as(kPid);
        ok = kiv_private_open(d) == 0 && kiv_set_kernel_buffers(d, 0) >= 0;
    }

    Row row;
    row.name = name;
    const Access before = counted(core.board());
    CALLGRIND_ZERO_STATS;
    long got = 0;
    std::thread reader([&] {
        tb::os::set_current_pid(kPid);
        got = kiv_private_read(d, buf, kReadBytes, nullptr);
    });
    if (!tb::os::wait_for_sleepers(d->os.wait, 1)) {
        failed(name, "the reader never slept in the wait");
        ok = false;
    }
    for (int i = 0; i < 1000 && ok && tb::os::sleepers(d->os.wait) > 0; ++i) {
        eng.run_until_interrupt();
        ok = core.service(row.irq, row.interrupts);
    }
    reader.join();
    CALLGRIND_DUMP_STATS_AT(name);
    const Access after = counted(core.board());
    row.all = {after.reads - before.reads, after.writes - before.writes};
    row.completed = 1;
    if (got != (long)kReadBytes) {
        failed(name, "read answered " + std::to_string(got));
        ok = false;
    } else if (const long bad = sim::pattern_mismatch(
                   static_cast<const uint8_t *>(tb::os::user_view(kPid, buf, kReadBytes)),
                   kReadBytes, 0, 0, 0);
               bad >= 0) {
        failed(name, "data differs at byte " + std::to_string(bad));
        ok = false;
    }
    {
        tb::os::PidScope as(kPid);
        (void)kiv_private_release(d);
    }
    tb::os::user_free(kPid, buf);
    ok = testbed_clean(name) && ok;
    if (ok && quick)
        ok = traffic_as_expected(row, kReadTraffic);
    if (ok)
        print_row(row);
    return ok;
}

// A scalar control code's round trip through kiv_private_ioctl, as a
// 64-bit program sends it: the request record, a 4-byte argument and a
// 4-byte answer in the process's memory. KG_DRIVER_TYPE does nothing but
// answer, so the row shows the transport and the dispatcher.
bool run_scalar(bool quick)
{
    const char *name = "1ch-ioctl";
    const kiv_u32 calls = quick ? 16 : 4096;
    Core core(kOneChannel);
    if (!core.ok())
        return false;
    Kiv_Dev *d = core.dev(0);
    constexpr size_t kRecordBytes = sizeof(kiv_ioctl_struct);
    auto *mem = static_cast<uint8_t *>(tb::os::user_alloc(kPid, kRecordBytes + 8));
    if (!mem) {
        failed(name, "user memory");
        return false;
    }
    uint8_t *in = mem + kRecordBytes;
    uint8_t *out = in + 4;
    // The process's bytes are reached through the testbed's view only.
    auto *view = static_cast<uint8_t *>(tb::os::user_view(kPid, mem, kRecordBytes + 8));
    kiv_ioctl_struct rec{};
    rec.controlCode = KG_DRIVER_TYPE;
    rec.inSize = 4;
    rec.outSize = 4;
    rec.inBuffer = (uintptr_t)in;
    rec.outBuffer = (uintptr_t)out;
    std::memcpy(view, &rec, sizeof rec);
    std::memset(view + kRecordBytes, 0, 4);
    const kiv_u32 want = 0x5a5a0000u | (kiv_u32)d->m_DmaChannel;
    d->m_DriverType = want;

    bool ok = true;
    Row row;
    row.name = name;
    {
        tb::os::PidScope as(kPid);
        ok = kiv_private_open(d) == 0;
        const Access before = counted(core.board());
        CALLGRIND_ZERO_STATS;
        for (kiv_u32 i = 0; i < calls && ok; ++i) {
            const int r = kiv_private_ioctl(d, KIV_IOCTL_CMD, mem, 0);
            if (r != 0) {
                failed(name, "kiv_private_ioctl answered " + std::to_string(r));
                ok = false;
            }
        }
        CALLGRIND_DUMP_STATS_AT(name);
        const Access after = counted(core.board());
        row.all = {after.reads - before.reads, after.writes - before.writes};
        row.completed = calls;
        (void)kiv_private_release(d);
    }
    kiv_u32 answer = 0;
    std::memcpy(&answer, view + kRecordBytes + 4, 4);
    std::memcpy(&rec, view, sizeof rec);
    if (ok && (answer != want || rec.bytesReturned != 4)) {
        failed(name, "answer " + std::to_string(answer) + ", bytes returned " +
                         std::to_string(rec.bytesReturned));
        ok = false;
    }
    tb::os::user_free(kPid, mem);
    ok = testbed_clean(name) && ok;
    if (ok && quick)
        ok = traffic_as_expected(row, kScalarTraffic);
    if (ok)
        print_row(row);
    return ok;
}

bool selected(const std::vector<std::string> &only, const char *name)
{
    if (only.empty())
        return true;
    for (const std::string &s : only)
        if (s == name)
            return true;
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    bool quick = false;
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--short")) {
            quick = true;
        } else if (!std::strcmp(argv[i], "--list")) {
            for (const Case &c : kCases)
                std::printf("%s\n", c.name);
            std::printf("1ch-read\n1ch-ioctl\n");
            return 0;
        } else if (argv[i][0] == '-') {
            std::fprintf(stderr, "usage: %s [--short] [--list] [CASE...]\n", argv[0]);
            return 2;
        } else {
            only.emplace_back(argv[i]);
        }
    }
    for (const Case &c : kCases) {
        const kiv_u32 n = quick ? c.short_buffers : c.buffers;
        if (n && selected(only, c.name))
            run_ring(c, n, quick);
    }
    if (selected(only, "1ch-read"))
        run_read(quick);
    if (selected(only, "1ch-ioctl"))
        run_scalar(quick);
    if (g_failures) {
        std::fprintf(stderr, "kiv_bench: %d failure(s)\n", g_failures);
        return 1;
    }
    return 0;
}
