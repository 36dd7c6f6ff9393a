// Processes, ioctl requests and the core fixture.
#include "harness/harness.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "board/board_irq.h"

#include "os/tb.h"
#include "os/tb_os.h"
#include "os/tb_sched.h"

namespace tb::harness {

namespace {

// Pids begin here, and the reset hook puts the counter back to this value, so after every testbed
// reset the first Process gets 2000, the next 2001, and so on.
constexpr kiv_pid_t kFirstPid = 2000;
// Atomic so that Processes made on several threads at once each get a distinct pid from fetch_add.
std::atomic<kiv_pid_t> g_next_pid{kFirstPid};

// Pids start again at 2000 in every test, so logs compare across runs.
void ensure_reset_hook()
{
    static std::once_flag once;
    // call_once registers the reset callback a single time for the whole program, however many
    // Processes are made; without it each constructor would add another hook.
    std::call_once(once, [] { tb::on_reset([] { g_next_pid.store(kFirstPid); }); });
}

// Stores v little-endian at offset at, e.g. 0x11223344 at 4 gives r[4..7] = 44 33 22 11; at+4 must
// not pass N, since nothing checks it.
template <size_t N>
void put_u32(std::array<uint8_t, N> &r, size_t at, uint32_t v)
{
    for (size_t i = 0; i < 4; ++i)
        r[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The 8-byte form of put_u32, lowest byte first; at+8 must not pass N.
template <size_t N>
void put_u64(std::array<uint8_t, N> &r, size_t at, uint64_t v)
{
    for (size_t i = 0; i < 8; ++i)
        r[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reads back what put_u32 wrote; r must hold at least at+4 bytes, as operator[] does no range
// check.
uint32_t get_u32(const std::vector<uint8_t> &r, size_t at)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(r[at + i]) << (8 * i);
    return v;
}

// Both records start with the same five u32 fields, so bytesReturned sits at 16 in the 40-byte and
// the 28-byte kind, and collect reads it without knowing which.
constexpr size_t kBytesReturnedAt = 16; // same in both records

} // namespace

// ---- processes ---------------------------------------------------------------

Process::Process()
{
    // The hook has to exist before the first pid is taken, so that the next reset finds it in
    // place.
    ensure_reset_hook();
    // fetch_add returns the old value: the first Process after a reset takes 2000 and leaves 2001.
    pid_ = g_next_pid.fetch_add(1);
}

Process::~Process()
{
    // Joins a start() thread that was never joined; destroying a joinable std::thread would call
    // std::terminate.
    if (thread_.joinable())
        thread_.join();
}

void *Process::alloc(size_t bytes)
{
    void *p = tb::os::user_alloc(pid_, bytes);
    // The failure is only recorded and null is still returned, so callers check the pointer.
    if (!p)
        ADD_FAILURE() << "user_alloc(" << pid_ << ", " << bytes << ") gave nothing";
    return p;
}

void *Process::alloc32(size_t bytes)
{
    void *p = tb::os::user_alloc(pid_, bytes);
    // Refuses a block whose end passes 2^32, e.g. p = 0xFFFFF000 with 0x2000 bytes ends at
    // 0x100001000 and yields null.
    if (reinterpret_cast<uintptr_t>(p) + bytes > (uint64_t{1} << 32)) {
        ADD_FAILURE() << "user memory at " << p << " is out of a 32-bit caller's reach";
        return nullptr;
    }
    return p;
}

void *Process::view(const void *user_addr, size_t n) const
{
    void *v = tb::os::user_view(pid_, user_addr, n);
    if (!v)
        ADD_FAILURE() << "process " << pid_ << " has no memory at " << user_addr << " (" << n
                      << " bytes)";
    return v;
}

void Process::write(void *user_addr, const void *src, size_t n)
{
    // An empty write returns before view, so no failure is recorded even for a null address.
    if (!n)
        return;
    if (void *v = view(user_addr, n))
        std::memcpy(v, src, n);
}

void Process::read(const void *user_addr, void *dst, size_t n) const
{
    if (!n)
        return;
    // When the range is not this process's, view has already recorded the failure and dst is
    // zeroed, so the caller never works on leftover bytes.
    if (const void *v = view(user_addr, n))
        std::memcpy(dst, v, n);
    else
        std::memset(dst, 0, n);
}

std::vector<uint8_t> Process::read(const void *user_addr, size_t n) const
{
    std::vector<uint8_t> v(n);
    read(user_addr, v.data(), n);
    return v;
}

void *Process::put(const void *src, size_t n)
{
    // A failed alloc returns null without writing; alloc has already recorded the failure.
    void *p = alloc(n);
    if (p)
        write(p, src, n);
    return p;
}

namespace {
// The process a thread of Process::run acts as, 0 elsewhere.
thread_local kiv_pid_t t_acting = 0;
} // namespace

void Process::run(const std::function<void()> &fn)
{
    // Already one of this process's threads: a nested call runs in place.
    if (t_acting == pid_) {
        // Runs on the caller's thread, so fn's effects and any exception it throws reach the
        // caller directly.
        fn();
        return;
    }
    // fn is captured by reference; this is sound only because join below waits before run returns.
    std::thread t([this, &fn] {
        tb::os::set_current_pid(pid_);
        // Set before fn runs so that a run() nested inside fn sees its own pid and takes the
        // in-place path.
        t_acting = pid_;
        // The Tracked object exists for the whole of fn and is destroyed when the lambda returns.
        tb::sched::Tracked tracked("process " + std::to_string(pid_));
        fn();
    });
    t.join();
}

Process::Here::Here(const Process &p)
    : saved_pid_(tb::os::current_pid()), saved_acting_(t_acting)
{
    tb::os::set_current_pid(p.pid_);
    t_acting = p.pid_;
}

Process::Here::~Here()
{
    tb::os::set_current_pid(saved_pid_);
    t_acting = saved_acting_;
}

void Process::start(std::function<void()> fn)
{
    // A second start while the last thread is still joinable is recorded as a failure, then that
    // thread is joined, because assigning over a joinable std::thread terminates.
    if (thread_.joinable()) {
        ADD_FAILURE() << "process " << pid_ << " started while its last thread runs";
        thread_.join();
    }
    // Tracked before start() returns: a settle() right after it waits for it.
    std::atomic<bool> tracked_yet{false};
    // tracked_yet is a local captured by reference; the wait below keeps it alive until the thread
    // stores true, and the thread does not touch it afterwards.
    thread_ = std::thread([this, &tracked_yet, fn = std::move(fn)] {
        tb::os::set_current_pid(pid_);
        tb::sched::Tracked tracked("process " + std::to_string(pid_));
        tracked_yet.store(true);
        tracked_yet.notify_one();
        fn();
    });
    // Blocks while the value is still false, so start returns only once the thread's Tracked
    // object exists.
    tracked_yet.wait(false);
}

void Process::join()
{
    if (thread_.joinable())
        thread_.join();
}

// ---- ioctl requests ------------------------------------------------------------

std::array<uint8_t, 40> record64(uint32_t device, uint32_t code, uint32_t in_size,
                                 uint32_t out_size, uint32_t bytes_returned, uint64_t in_buffer,
                                 uint64_t out_buffer)
{
    // Value-initialised, so bytes 20-23, which lie between bytesReturned and the 8-byte inBuffer
    // at 24, go out as zeros.
    std::array<uint8_t, 40> r{};
    put_u32(r, 0, device);
    put_u32(r, 4, code);
    put_u32(r, 8, in_size);
    put_u32(r, 12, out_size);
    put_u32(r, 16, bytes_returned);
    put_u64(r, 24, in_buffer);
    put_u64(r, 32, out_buffer);
    return r;
}

std::array<uint8_t, 28> record32(uint32_t device, uint32_t code, uint32_t in_size,
                                 uint32_t out_size, uint32_t bytes_returned, uint32_t in_buffer,
                                 uint32_t out_buffer)
{
    // The 32-bit record has no gap: inBuffer is at 20 and outBuffer at 24, 28 bytes in all.
    std::array<uint8_t, 28> r{};
    put_u32(r, 0, device);
    put_u32(r, 4, code);
    put_u32(r, 8, in_size);
    put_u32(r, 12, out_size);
    put_u32(r, 16, bytes_returned);
    put_u32(r, 20, in_buffer);
    put_u32(r, 24, out_buffer);
    return r;
}

int ioctl_raw(Process &p, Kiv_Dev *dev, uint32_t cmd, void *record, bool is32)
{
    int result = 0;
    // result is captured by reference; run waits for the thread or runs fn in place, so result is
    // set before it is returned.
    p.run([&] { result = kiv_private_ioctl(dev, cmd, record, is32 ? 1 : 0); });
    return result;
}

Laid lay_out(Process &p, const Request &r)
{
    Laid l;
    l.is32 = r.is32;
    l.cmd = r.cmd.value_or(r.is32 ? kIoctlCmd32 : kIoctlCmd);
    // A 32-bit request takes all three pieces from alloc32, so every address fits the record's u32
    // fields.
    auto mem = [&](size_t n) -> void * { return r.is32 ? p.alloc32(n) : p.alloc(n); };

    // Output bytes start as kOutFill, so a test sees which ones the core wrote.
    l.in_bytes = r.in_place ? std::max<size_t>(r.in.size(), r.out_size) : r.in.size();
    if (l.in_bytes) {
        // On a failed allocation l.ok stays false and ioctl sends nothing.
        if (!(l.in = mem(l.in_bytes)))
            return l;
        std::vector<uint8_t> fill(l.in_bytes, kOutFill);
        // Arguments go over the front of the fill; e.g. 4 argument bytes in place with out_size 16
        // give a 16-byte buffer of those 4 bytes and then 12 bytes of 0xA5.
        std::copy(r.in.begin(), r.in.end(), fill.begin());
        p.write(l.in, fill.data(), l.in_bytes);
    }
    l.out_bytes = r.out_size;
    if (l.out_bytes) {
        if (!(l.out = mem(l.out_bytes)))
            return l;
        std::vector<uint8_t> fill(l.out_bytes, kOutFill);
        p.write(l.out, fill.data(), l.out_bytes);
    }

    // An explicit inSize wins; otherwise it is 0 in place and the argument length elsewhere.
    uint32_t in_size = r.in_size.value_or(r.in_place ? 0u : static_cast<uint32_t>(r.in.size()));
    uint32_t out_size = r.out_size_field.value_or(r.out_size);
    // A buffer that was not allocated goes into the record as address 0.
    auto in_addr = reinterpret_cast<uintptr_t>(l.in);
    auto out_addr = reinterpret_cast<uintptr_t>(l.out);
    l.record_bytes = r.is32 ? 28 : 40;
    if (!(l.record = mem(l.record_bytes)))
        return l;
    if (r.is32) {
        auto rec = record32(r.device, r.code, in_size, out_size, 0,
                            static_cast<uint32_t>(in_addr), static_cast<uint32_t>(out_addr));
        p.write(l.record, rec.data(), rec.size());
    } else {
        // bytesReturned is laid out as 0, so whatever collect later reads there was written by the
        // core.
        auto rec = record64(r.device, r.code, in_size, out_size, 0, in_addr, out_addr);
        p.write(l.record, rec.data(), rec.size());
    }
    // Set only after every piece was allocated and written.
    l.ok = true;
    return l;
}

Reply collect(const Process &p, const Laid &l, bool in_place, int result)
{
    Reply reply;
    reply.result = result;
    // A failed layout yields just the result, with empty buffers and bytes_returned 0.
    if (!l.ok)
        return reply;
    reply.record = p.read(l.record, l.record_bytes);
    reply.bytes_returned = get_u32(reply.record, kBytesReturnedAt);
    if (l.out)
        reply.out = p.read(l.out, l.out_bytes);
    if (l.in)
        reply.in_after = p.read(l.in, l.in_bytes);
    if (in_place)
        reply.out = reply.in_after;
    return reply;
}

Reply ioctl(Process &p, Kiv_Dev *dev, const Request &r)
{
    Laid l = lay_out(p, r);
    if (!l.ok) {
        ADD_FAILURE() << "ioctl request could not be laid out in user memory";
        // The core is never called, and the default Reply carries result 0.
        return {};
    }
    // ioctl_raw is an argument, so the call has finished before collect reads anything back.
    Reply reply = collect(p, l, r.in_place, ioctl_raw(p, dev, l.cmd, l.record, l.is32));
    // The request's memory goes back, or a soak's thousands of calls run
    // out of mappings.
    for (void *a : {l.record, l.in, l.out})
        if (a)
            tb::os::user_free(p.pid(), a);
    return reply;
}

// ---- the first named failure ----------------------------------------------------------

namespace {
// Clears the failure hook at the start of every test, after any reset that test's setup has done.
class PlantsFailures : public ::testing::EmptyTestEventListener {
    // The program's tests reset the testbed themselves, so no flag that a
    // reset clears would do: the hook goes for the whole program.
    void OnTestStart(const ::testing::TestInfo &) override { tb::set_failure_hook(nullptr); }
};
} // namespace

bool every_test_plants_failures()
{
    ::testing::UnitTest::GetInstance()->listeners().Append(new PlantsFailures);
    // Returns true only so the call can initialise a static const bool.
    return true;
}

// ---- log -------------------------------------------------------------------------------

int stress_rounds(int ci_default)
{
    const char *v = std::getenv("KIV_STRESS_ROUNDS");
    if (!v || !*v)
        return ci_default;
    char *end = nullptr;
    const long n = std::strtol(v, &end, 10);
    // Rejects trailing text and out-of-range counts: "500" gives 500, while "1e9" stops at 'e' and
    // "0" is below 1, so both fail and fall back to ci_default.
    if (*end != '\0' || n < 1 || n > 100000000) {
        tb::fail("KIV_STRESS_ROUNDS=%s: a round count from 1 to 10^8 is expected", v);
        return ci_default;
    }
    return static_cast<int>(n);
}

std::vector<std::string> log_matching(const std::string &text)
{
    std::vector<std::string> out;
    // Plain case-sensitive substring match, in the order log_lines gives.
    for (auto &line : tb::os::log_lines())
        if (line.find(text) != std::string::npos)
            out.push_back(line);
    return out;
}

size_t log_count(const std::string &text) { return log_matching(text).size(); }

// ---- the core fixture ----------------------------------------------------------------

int CoreTest::start(std::vector<int> board_ids, StartOptions opts)
{
    // A second start without stop is refused with -1 and changes nothing.
    if (started_) {
        ADD_FAILURE() << "core started twice without a stop";
        return -1;
    }
    auto listed = [](const std::vector<int> &v, int i) {
        return std::find(v.begin(), v.end(), i) != v.end();
    };
    values_.clear();
    board_index_.clear();
    int channels = 0;
    for (size_t i = 0; i < board_ids.size(); ++i) {
        int pos = static_cast<int>(i);
        board::Profile prof = i < opts.profiles.size() ? opts.profiles[i] : board::Profile{};
        // A listed position forces the flag on; one already set in the profile stays set.
        prof.fail_mapping = prof.fail_mapping || listed(opts.fail_mapping, pos);
        prof.fail_irq = prof.fail_irq || listed(opts.fail_irq, pos);
        board::Board &b = board::add(board_ids[i], std::move(prof));
        board_index_.push_back(b.index());
        values_.push_back(BoardValues{board_ids[i], b.pci()});
        // Summed over all boards, this is the number of minors fetched below; e.g. boards of 2 and
        // 4 channels give minors 0-5.
        channels += kiv_channels_from_type(board_ids[i]);
    }

    // An empty board list passes null with count 0.
    start_result_ = kiv_private_init_module(values_.empty() ? nullptr : values_.data(),
                                            static_cast<int>(values_.size()), opts.memsize);
    // Set even when the start fails, so stop and TearDown still clean up and run the leak checks.
    started_ = true;
    devs_.clear();
    hw_results_.clear();
    // On failure devs_ stays empty and minors() is 0.
    if (start_result_ != 0)
        return start_result_;
    for (int m = 0; m < channels; ++m)
        devs_.push_back(kiv_get_dev_from_minor(m));
    if (opts.init_hw)
        for (Kiv_Dev *d : devs_)
            hw_results_.push_back(d ? kiv_init_board_specific_hw(d) : -1);
    return start_result_;
}

int CoreTest::start_dma(std::vector<int> board_ids, StartOptions opts)
{
    for (size_t i = 0; i < board_ids.size(); ++i) {
        // The list is grown so that every board, even one without a profile, gets the DMA profile.
        if (opts.profiles.size() <= i)
            opts.profiles.resize(i + 1);
        opts.profiles[i] = board::dma_board_profile(0, std::move(opts.profiles[i]));
    }
    const int r = start(std::move(board_ids), std::move(opts));
    // Cleared after start on every minor that was made.
    for (Kiv_Dev *d : devs_)
        if (d)
            d->m_FirstFlush = 0;
    return r;
}

board::sg::Engine &CoreTest::engine(int b, int channel)
{
    auto dma = board::sg::of(board(b));
    auto e = dma ? dma->engine(channel) : nullptr;
    // Throws rather than calling ADD_FAILURE, because a reference has to be returned.
    if (!e)
        throw std::runtime_error("board " + std::to_string(b) + " has no engine " +
                                 std::to_string(channel));
    return *e;
}

bool CoreTest::pump(int b, const std::function<bool()> &done, int channel, int max_rounds)
{
    board::sg::Engine &eng = engine(b, channel);
    for (int round = 0; round < max_rounds; ++round) {
        if (done())
            return true;
        const size_t moved = eng.run_until_interrupt();
        const int r = board(b).interrupt_if_asserted();
        // A round where the engine moved nothing and no interrupt was delivered ends the loop;
        // done() then gives the answer.
        if (moved == 0 && r <= 0)
            return done();
    }
    // Running out of rounds counts as a failure, but done() is still reported.
    ADD_FAILURE() << "pump: still moving after " << max_rounds << " rounds";
    return done();
}

bool CoreTest::run_to_rest(int b, int channel, int max_rounds)
{
    board::sg::Engine &eng = engine(b, channel);
    bool any = false;
    for (int round = 0; round < max_rounds; ++round) {
        const size_t moved = eng.run_until_interrupt();
        const int r = board(b).interrupt_if_asserted();
        // Ends when nothing moved and no interrupt was delivered; any such earlier round set any.
        if (moved == 0 && r <= 0)
            break;
        any = true;
    }
    return any;
}

int CoreTest::deliver_while_up(int b, int max)
{
    int n = 0;
    while (board(b).line() && n < max) {
        // Each delivery is expected to be claimed, i.e. interrupt() returns 1.
        EXPECT_EQ(board(b).interrupt(), 1) << "interrupt " << n << " not claimed";
        ++n;
    }
    // Fails when max deliveries were used up with the line still high.
    EXPECT_FALSE(board(b).line()) << "line still up after " << n;
    return n;
}

bool CoreTest::stop()
{
    if (!started_)
        return true;
    // The core is stopped before the checks, so the checks see what cleanup left behind.
    kiv_private_cleanup_module();
    started_ = false;
    devs_.clear();
    bool ok = tb::os::check_no_leaks();
    // check_released is evaluated first, so it runs even when the leak check already failed.
    ok = board::check_released() && ok;
    return ok;
}

void CoreTest::TearDown()
{
    // stop's result is ignored here; a test that cares calls stop itself.
    if (started_)
        stop();
}

Kiv_Dev *CoreTest::dev(int minor)
{
    if (minor < 0 || minor >= minors()) {
        ADD_FAILURE() << "no minor " << minor << " (" << minors() << " made)";
        return nullptr;
    }
    return devs_[static_cast<size_t>(minor)];
}

board::Board &CoreTest::board(int i)
{
    // at() throws std::out_of_range for a position that start did not make.
    return board::get(board_index_.at(static_cast<size_t>(i)));
}

size_t current_test_failures()
{
    const ::testing::TestResult *r =
        ::testing::UnitTest::GetInstance()->current_test_info()->result();
    size_t n = 0;
    for (int i = 0; i < r->total_part_count(); ++i)
        n += r->GetTestPartResult(i).failed() ? 1 : 0;
    return n;
}

} // namespace tb::harness
