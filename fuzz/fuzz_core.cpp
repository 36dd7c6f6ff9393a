// Fuzz target over the core's entry points. The input is a script: a
// configuration byte, then operations, each an opcode byte and the bytes
// it reads. Operations act as two user processes (control requests in both
// record forms, open and release, read and write), as the boards (engine
// progress, interrupts, register values the boards return) and as the OS
// (ticks, signals, allocation failures). After every operation the
// invariants below are checked; at the end the core is stopped and must
// leave nothing behind.
//
// Calls that sleep (a read waiting for its buffer) stay asleep in the
// background while later operations run, as in a real system; each process
// has two threads to act with.
//
// A wide input (configuration bit 7) may also have a board raise one of its
// causes right before the N-th register access the next operation makes to
// it, and a delivery that clears a latched attention without its event is
// a finding.
#include "fuzz_core.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "board/board.h"
#include "board/board_irq.h"
#include "board/camera.h"
#include "board/cause_at.h"
#include "board/family_blocks.h"
#include "board/fpga_port.h"
#include "board/mezz_fpga.h"
#include "board/remote_regs.h"
#include "board/sg_engine.h"
#include "harness/harness.h"
#include "family/kiv_family.h"
#include "base/board_catalogue.h"
#include "base/kiv_internal.h"
#include "ioctl/kivioctl.h"
#include "regs/kiv_regs.h"
#include "os/tb.h"
#include "os/tb_os.h"
#include "os/tb_sched.h"

namespace kiv_fuzz {
namespace {

using Clock = std::chrono::steady_clock;
namespace sim = tb::board::sg;
namespace cam = tb::board::camera;

constexpr uint32_t kStatusReg = 0xC8; // KIV_STATUS: the board reports engine causes here
constexpr int kProcs = 2;
constexpr int kThreadsPerProc = 2;
constexpr kiv_pid_t kPids[kProcs] = {2000, 2001};
constexpr kiv_pid_t kToolPid = 2002; // the operator's tool the drain acts as
constexpr size_t kMaxOps = 256;
constexpr unsigned kMaxLoads = 3; // FPGA loads per input
// Only a hang takes this long: the calls settle as soon as each has
// returned, sleeps in a wait or is blocked on a lock.
constexpr unsigned kSettleLimitMs = 10000;
constexpr size_t kVmallocLimit = 16u << 20;
// Mapping a buffer of driver pages costs per page; 4 MiB still makes
// buffers whose list spans several list pages.
constexpr size_t kDriverPagesLimit = 4u << 20;
constexpr auto kDrainLimit = std::chrono::seconds(5);
constexpr int kCheckTag = 60; // critical-section tag of the harness's own looks

// ---- the input ------------------------------------------------------------------

class Input {
public:
    Input(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    bool empty() const { return at_ >= n_; }
    uint8_t u8() { return at_ < n_ ? p_[at_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) | static_cast<uint32_t>(u16()) << 16; }
    // Up to n bytes of the input, fewer at its end.
    size_t take(uint8_t *dst, size_t n)
    {
        const size_t m = std::min(n, n_ - std::min(at_, n_));
        if (m)
            std::memcpy(dst, p_ + at_, m);
        at_ += m;
        return m;
    }

private:
    const uint8_t *p_;
    size_t n_;
    size_t at_ = 0;
};

// ---- threads acting as processes -------------------------------------------------
//
// The thread that drives the input makes each call itself, as the process
// the operation names. A call that sleeps or blocks hands the driving on to
// a spare thread, which goes on with the input while the call waits in the
// core; when the core lets the call return, its thread goes back to the
// spares (the fuzzer's own thread waits for the input's end instead). So a
// call that returns at once costs no thread switch.

class Run;

thread_local Run *t_driving = nullptr; // the run this thread drives
thread_local bool t_may_hand_on = false; // inside a call that may sleep

struct Spares {
    std::mutex mu;
    std::condition_variable take_cv, done_cv;
    Run *handed = nullptr; // driving handed on and not yet taken
    bool done = false;     // the run has ended
};

Spares &spares();

// The calling thread's record of states, made once; never destroyed, as
// the threads are not (one may still sleep in the core at exit).
tb::sched::Tracked &tracked_self();

void hand_on(void *)
{
    if (!t_may_hand_on || !t_driving)
        return;
    Spares &s = spares();
    std::lock_guard<std::mutex> g(s.mu);
    s.handed = t_driving;
    t_driving = nullptr;
    s.take_cv.notify_one();
}

tb::sched::Tracked &tracked_self()
{
    static thread_local tb::sched::Tracked *t = nullptr;
    if (!t) {
        t = new tb::sched::Tracked("fuzz thread");
        t->idle();
        tb::sched::set_stop_hook(hand_on, nullptr);
    }
    return *t;
}

// ---- one run ----------------------------------------------------------------------

struct BoardSpec {
    int id;
    bool engines;
};
constexpr BoardSpec kBoards[] = {
    {0x10, true},  // camera, 2 channels, remote registers and engines
    {0x11, true},  // ruk, 4 channels, remote registers and engines
    {0x99, false}, // no family: every channel is refused
    {0x00, true},  // brel: command block, attention and count
    {0x01, true},  // zent: command block and attention
};
constexpr int kNumBoards = sizeof kBoards / sizeof kBoards[0];
// Every input runs on all the boards above. An input whose configuration
// byte has kWide set addresses all of them and has the operation that
// raises a cause at a register access; any other input addresses the first
// four boards exactly as inputs did before the zent board came, so the
// corpus keeps its meaning.
constexpr uint8_t kWide = 0x80;
constexpr int kNarrowBoards = 4;
constexpr int kBrelBoard = 3, kZentBoard = 4;
constexpr int kOps = 16, kWideOps = 17;

// Memory of one process: where its requests and data live.
struct ProcMem {
    uint8_t *rec = nullptr;  // 4096: the request record
    uint8_t *in = nullptr;   // 8192: argument buffer
    uint8_t *out = nullptr;  // 8192: answer buffer
    uint8_t *data = nullptr; // 16384: read and write buffer
};
constexpr size_t kRecBytes = 4096, kArgBytes = 8192, kDataBytes = 16384;

// Stands for kernel memory a request may point at; user copies must refuse it.
uint8_t g_kernel_bytes[256];

class Run {
public:
    Run(std::string *why, Input &in) : why_(why), in_(in) {}
    void start(uint8_t config) { ok_ = begin(config); }
    // Runs the input's operations from where they stand, then the drain and
    // the stop, unless a call of this thread sleeps first: then another
    // thread goes on, and this one returns once its call has.
    void drive();
    // Until the input has ended, whichever thread ended it; the outcome.
    bool wait_end();

private:
    bool begin(uint8_t config);
    void step(size_t n);
    bool finish();
    void end();
    // Operations.
    void op_ioctl(Input &in);
    void op_interrupt(Input &in);
    void op_engine(Input &in, bool then_interrupt);
    void op_register(Input &in);
    void op_remote(Input &in);
    void family_cause(tb::board::Board &bd, uint8_t x);
    static int deliver(tb::board::Board &bd);
    void script_fpgas(int board, uint8_t x, uint8_t y);
    void config_tool(Input &in, uint8_t x);
    void op_ticks(Input &in);
    void op_open(Input &in);
    void op_release(Input &in);
    void op_transfer(Input &in);
    void op_signal(Input &in);
    void op_alloc_fault(Input &in);
    void op_cause_at(Input &in);
    bool settle_armed_causes();
    int boards_addressed() const { return wide_ ? kNumBoards : kNarrowBoards; }
    size_t engines_addressed() const { return wide_ ? dma_.size() : dma_.size() - 1; }
    int minors_addressed() const;
    bool staged_request(int proc, const void *in_addr, uint32_t in_size, uint32_t out_size,
                        uint8_t (&a)[16]) const;
    void name_program_memory(int proc, int m, uint32_t code, const void *in_addr, uint32_t in_size,
                             uint32_t out_size);
    void note_program_registers(int proc, int m, uint32_t code, const void *in_addr,
                                uint32_t in_size, uint32_t out_size);

    bool check();
    bool failed(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void note(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    int minor(uint8_t b) const;
    bool can_call(int proc) const;
    void call(int proc, const std::function<void()> &fn, bool may_hand_on = true);
    int calls_in_progress() const;
    void settle();
    void wake_dma_waiters();
    void *address(Input &in, int proc, uint8_t *own, size_t own_bytes);

    std::string *why_;
    Input &in_;
    // Calls of each process not yet returned; a returning thread counts its
    // call off before it shows idle, so a settle() orders the two.
    std::atomic<int> calls_[kProcs] = {};
    bool ok_ = true;
    bool wide_ = false; // kWide: every board addressed, causes at accesses
    bool tail_ = false; // the last operation still wants its settle and check
    size_t ops_ = 0;
    unsigned loads_ = 0; // FPGA loads made
    bool long_load_ = false; // one of them longer than 255 bytes
    bool outcome_ = false;
    std::vector<Kiv_Dev *> devs_;
    std::vector<sim::BoardDma *> minor_dma_; // the engines of each minor's board, or null
    // Time-outs per minor across KS_RESETCOUNT, which zeroes the channel's
    // count: what the count had before each reset, and its last value.
    std::vector<bufcnt_t> timeouts_before_, timeouts_last_;
    std::vector<tb::board::Board *> boards_;
    std::vector<std::shared_ptr<sim::BoardDma>> dma_;
    std::vector<tb::board::Board *> dma_board_; // the board of each of dma_
    std::vector<std::shared_ptr<tb::board::ConfigPort>> ports_; // every board
    std::vector<std::shared_ptr<tb::board::MezzFpga>> mezz_;    // the engine boards
    ProcMem mem_[kProcs];
    ProcMem tool_mem_; // the drain's tool: rec and in only, made when first needed
    std::map<std::pair<int, int>, int> opens_; // (proc, minor) -> opens not yet released
    // The last operations, for the report: a ring of fixed lines, as it is
    // written every operation and read only at a finding.
    static constexpr size_t kTrail = 12;
    std::array<std::array<char, 272>, kTrail> trail_;
    size_t noted_ = 0; // lines ever written to trail_
    bool started_ = false;
    size_t op_ = 0; // number of the operation running, for the trail
    // Boards with a cause armed for the operation after op armed_op_.
    std::vector<tb::board::Board *> armed_;
    size_t armed_op_ = 0;
    // The operation is a delivery of a board's interrupt and raises no
    // family cause itself.
    bool plain_delivery_ = false;
    // The attention inputs of the command-block boards, watched across the
    // operation after an armed cause: its latch and its event.
    struct Latch {
        bool pending = false;
        kiv_u32 events = 0, refs = 0;
    };
    struct Attention {
        int board;
        tb::board::Cause cause;
        int event;
        Kiv_Dev *c0 = nullptr;
        Latch before = {};
    };
    Attention attentions_[2] = {{kZentBoard, tb::board::Cause::zent_attention,
                                 kiv::fam::event::kZentAttention},
                                {kBrelBoard, tb::board::Cause::brel_attention,
                                 kiv::fam::event::kBrelAttention}};
    Latch latch(const Attention &a) const;
};

bool Run::failed(const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::string s = buf;
    s += "\n  last operations:";
    for (size_t i = noted_ > kTrail ? noted_ - kTrail : 0; i < noted_; ++i)
        s += std::string("\n    ") + trail_[i % kTrail].data();
    if (why_ && why_->empty()) // the first finding is the one to report
        *why_ = s;
    return false;
}

void Run::note(const char *fmt, ...)
{
    std::array<char, 272> &t = trail_[noted_++ % kTrail];
    const int n = std::snprintf(t.data(), t.size(), "%zu: ", op_);
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(t.data() + n, t.size() - static_cast<size_t>(n), fmt, ap);
    va_end(ap);
}

bool Run::begin(uint8_t config)
{
    tb::reset_all();
    wide_ = (config & kWide) != 0;
    tb::os::set_hang_limit_ms(5000);
    // A table or buffer size from the input would otherwise cost a second of
    // memset per input; an allocation this large failing is a case of its own.
    tb::os::set_vmalloc_limit(kVmallocLimit);
    tb::os::set_driver_pages_limit(kDriverPagesLimit);
    tb::board::set_access_logging(false); // the access log would grow without bound
    tb::set_event_recording(false);
    // Deliveries come from this thread between operations, holding nothing.
    tb::board::set_inline_interrupts(true);
    // The register codes reach whatever register a program names; the
    // boards ignore writes to read-only registers and answer accesses that
    // cover part of a modelled register, as real ones do.
    tb::board::set_program_accesses_tolerated(true);

    std::vector<BoardValues> values;
    int channels = 0;
    std::vector<int> minor_slot; // each minor's board's place in dma_, or -1
    dma_.reserve(kNumBoards); // the install hooks keep pointers into it
    for (const BoardSpec &s : kBoards) {
        tb::board::Profile prof;
        if (s.engines) {
            const int n = kiv_channels_from_type(s.id);
            auto *slot = &dma_.emplace_back();
            if (kiv_get_type_from_id(s.id) != kiv::family::kFyn) {
                // Engines, status and line, and the family's causes.
                prof = tb::board::family_board_profile();
                prof.install.push_back([slot](tb::board::Board &b) { *slot = sim::of(b); });
            } else {
            prof.install.push_back([n, slot](tb::board::Board &b) {
                tb::board::RemoteRegs::install(b);
                *slot = sim::install(b, n);
                std::weak_ptr<sim::BoardDma> w = *slot;
                std::weak_ptr<cam::CameraBlock> wc;
                if (kiv_get_type_from_id(b.id()) == kiv::family::kFyn)
                    wc = cam::CameraBlock::install(b);
                b.on(0, kStatusReg, 4, [w, wc](tb::board::Context &c, uint32_t off, int width) {
                    auto m = w.lock();
                    auto k = wc.lock();
                    const uint32_t camera = k && k->requesting() ? cam::kRemoteCause : 0;
                    return c.load(off, width) | (m ? m->status_bits() : 0) | camera;
                });
            });
            }
        }
        tb::board::Board &b = tb::board::add(s.id, std::move(prof));
        boards_.push_back(&b);
        if (s.engines)
            dma_board_.push_back(&b);
        // No load waits out its bounds. Boards with a command word have no
        // remote registers to put the port on.
        ports_.push_back(tb::board::fam::CommandBlock::of(b) ? nullptr
                                                             : tb::board::ConfigPort::install(b));
        if (s.engines && !tb::board::fam::CommandBlock::of(b))
            mezz_.push_back(tb::board::MezzFpga::install(b));
        values.push_back(BoardValues{s.id, b.pci()});
        channels += kiv_channels_from_type(s.id);
        minor_slot.resize(static_cast<size_t>(channels),
                          s.engines ? static_cast<int>(dma_.size()) - 1 : -1);
    }
    for (int p = 0; p < kProcs; ++p) {
        ProcMem &m = mem_[p];
        m.rec = static_cast<uint8_t *>(tb::os::user_alloc(kPids[p], kRecBytes));
        m.in = static_cast<uint8_t *>(tb::os::user_alloc(kPids[p], kArgBytes));
        m.out = static_cast<uint8_t *>(tb::os::user_alloc(kPids[p], kArgBytes));
        m.data = static_cast<uint8_t *>(tb::os::user_alloc(kPids[p], kDataBytes));
        if (!m.rec || !m.in || !m.out || !m.data)
            return failed("user memory for pid %d not had", kPids[p]);
    }

    const int r = kiv_private_init_module(values.data(), static_cast<int>(values.size()), 0);
    started_ = true;
    if (r != 0)
        return failed("module start gave %d", r);
    for (int m = 0; m < channels; ++m) {
        Kiv_Dev *d = kiv_get_dev_from_minor(m);
        if (!d)
            return failed("no record for minor %d", m);
        devs_.push_back(d);
        const int slot = minor_slot[static_cast<size_t>(m)];
        minor_dma_.push_back(slot < 0 ? nullptr : dma_[static_cast<size_t>(slot)].get());
        for (Attention &a : attentions_)
            if (!a.c0 && d->m_Unitno == static_cast<kiv_u32>(a.board))
                a.c0 = d;
        timeouts_before_.push_back(0);
        timeouts_last_.push_back(0);
        (void)kiv_init_board_specific_hw(d);
    }
    // The first-flush setting decides whether a transfer starts with a
    // FIFO flush; both are worth running.
    for (Kiv_Dev *d : devs_)
        d->m_FirstFlush = config & 1;
    note("start config %02x", config);
    return check();
}

int Run::minors_addressed() const
{
    if (wide_)
        return static_cast<int>(devs_.size());
    int n = 0;
    for (int i = 0; i < kNarrowBoards; ++i)
        n += kiv_channels_from_type(kBoards[i].id);
    return std::min(n, static_cast<int>(devs_.size()));
}

int Run::minor(uint8_t b) const
{
    // Mostly the first two boards' channels; now and then one of the others'.
    const int driven = kiv_channels_from_type(kBoards[0].id) + kiv_channels_from_type(kBoards[1].id);
    const int m = (b & 7) < driven ? (b & 7) : driven + (b >> 3) % (minors_addressed() - driven);
    return std::min(m, static_cast<int>(devs_.size()) - 1);
}

bool Run::can_call(int proc) const { return calls_[proc].load() < kThreadsPerProc; }

int Run::calls_in_progress() const
{
    int n = 0;
    for (const auto &c : calls_)
        n += c.load();
    return n;
}

// An operation's last step: once it returns, only a thread that still
// drives may touch the run.
void Run::call(int proc, const std::function<void()> &fn, bool may_hand_on)
{
    tb::sched::Tracked &t = tracked_self();
    ++calls_[proc];
    t.busy();
    t_may_hand_on = may_hand_on;
    {
        tb::os::PidScope as(kPids[proc]);
        fn();
        // No call returns holding a kernel lock: the register lock kept
        // across calls is a record, not a mutex.
        for (const std::string &h : tb::os::held_locks())
            tb::fail("pid %d returned from the core holding %s", kPids[proc], h.c_str());
    }
    t_may_hand_on = false;
    --calls_[proc];
    t.idle();
}

void Run::drive()
{
    tracked_self();
    t_driving = this;
    while (t_driving == this) {
        if (tail_) {
            tail_ = false;
            settle();
            ok_ = check() && settle_armed_causes();
        }
        if (!ok_ || in_.empty() || ops_ >= kMaxOps) {
            end();
            return;
        }
        tail_ = true;
        step(ops_++);
    }
}

void Run::end()
{
    outcome_ = finish() && ok_;
    t_driving = nullptr;
    // Whatever the drain's own calls left in the record: nobody's settle
    // may wait for this thread now.
    tracked_self().idle();
    Spares &s = spares();
    std::lock_guard<std::mutex> g(s.mu);
    s.done = true;
    s.done_cv.notify_all();
}

bool Run::wait_end()
{
    Spares &s = spares();
    std::unique_lock<std::mutex> l(s.mu);
    s.done_cv.wait(l, [&] { return s.done; });
    s.done = false;
    return outcome_;
}

Spares &spares()
{
    static Spares *s = [] {
        auto *sp = new Spares;
        // Every call a process may have can sleep on a spare while another
        // spare drives (the fuzzer's own thread may be out of the game).
        for (int i = 0; i < kProcs * kThreadsPerProc + 1; ++i)
            std::thread([sp] {
                tracked_self();
                for (;;) {
                    Run *r;
                    {
                        std::unique_lock<std::mutex> l(sp->mu);
                        sp->take_cv.wait(l, [&] { return sp->handed != nullptr; });
                        r = sp->handed;
                        sp->handed = nullptr;
                    }
                    r->drive();
                }
            }).detach();
        return sp;
    }();
    return *s;
}

// Returns once every call has returned, sleeps in a wait or is blocked on
// a lock: the testbed marks each change, so no clock decides.
void Run::settle()
{
    std::string why;
    if (!tb::sched::settle(kSettleLimitMs, &why))
        tb::fail("calls never settled: %s", why.c_str());
}

// A user address of the kind the input picks: the process's own buffer
// (at its start, inside, or running into the guard page), another
// process's, unmapped, kernel memory, or none.
void *Run::address(Input &in, int proc, uint8_t *own, size_t own_bytes)
{
    const uint8_t kind = in.u8();
    switch (kind % 8) {
    case 0:
        return nullptr;
    case 1:
    case 2:
        return own;
    case 3:
        return own + own_bytes - 1 - in.u8() % 64; // runs into the guard page
    case 4:
        return mem_[1 - proc].in;
    case 5:
        return reinterpret_cast<void *>(uintptr_t{0x1000} + (kind >> 3) * 0x10000u);
    case 6:
        return g_kernel_bytes;
    default:
        return own + (in.u8() * 16u) % own_bytes;
    }
}

// ---- operations ---------------------------------------------------------------------

uint32_t pick_code(Input &in)
{
    static const size_t named = [] {
        size_t n = 0;
        while (kiv_ioctl_names[n].name)
            ++n;
        return n;
    }();
    const uint8_t how = in.u8();
    switch (how % 6) {
    case 0:
    case 1:
    case 2:
        return kiv_ioctl_names[in.u8() % named].code;
    case 3:
        return in.u8(); // around and beyond the common range
    case 4: // a family code in its encoded form
        return kiv::fam::encoded_code((how & 8) ? kiv::fam::CodeDir::set : kiv::fam::CodeDir::get,
                                      1u << (in.u8() % 4), in.u8() | (in.u8() & 3) << 8);
    default:
        return in.u32();
    }
}

uint32_t pick_size(Input &in)
{
    static constexpr uint32_t kSizes[] = {0, 1, 2, 3, 4, 5, 8, 12, 16, 63, 64, 65, 128, 4095, 4096, 4097};
    const uint8_t b = in.u8();
    if (b < 0xF0)
        return kSizes[b % 16];
    if (b < 0xFE)
        return in.u16();
    return in.u32();
}

void Run::op_ioctl(Input &in)
{
    const uint8_t flags = in.u8();
    const int proc = flags & 1;
    const bool is32 = flags & 2;
    const int m = minor(in.u8());
    const uint32_t code = pick_code(in);
    const uint32_t in_size = pick_size(in);
    const uint32_t out_size = pick_size(in);
    ProcMem &pm = mem_[proc];
    void *in_addr = address(in, proc, pm.in, kArgBytes);
    void *out_addr = address(in, proc, pm.out, kArgBytes);

    // Argument bytes from the input.
    uint8_t arg[64] = {};
    const size_t n = in.take(arg, in.u8() % 65);
    std::memcpy(tb::os::user_view(kPids[proc], pm.in, kArgBytes), arg, n);

    uint32_t cmd = is32 ? KIV_IOCTL_CMD32 : KIV_IOCTL_CMD;
    const uint8_t c = in.u8();
    // The record's address field (buf_args, kiv_buf) names the process's
    // data buffer, as a program's buffer and list requests do.
    if (c & 8) {
        const uint64_t data = reinterpret_cast<uintptr_t>(pm.data);
        std::memcpy(tb::os::user_view(kPids[proc], pm.in, sizeof data), &data, sizeof data);
    }
    if (c % 8 == 6)
        cmd = is32 ? KIV_IOCTL_CMD : KIV_IOCTL_CMD32;
    else if (c % 8 == 7)
        cmd = in.u32();

    void *rec = pm.rec;
    const uint8_t r = in.u8();
    if (r % 8 == 5)
        rec = pm.rec + kRecBytes - 8; // the record runs into the guard page
    else if (r % 8 == 6)
        rec = mem_[1 - proc].rec;
    else if (r % 8 == 7)
        rec = nullptr;
    const uint32_t device = flags >> 4;
    if (rec == pm.rec) {
        if (is32) {
            auto b = tb::harness::record32(device, code, in_size, out_size, 0,
                                           static_cast<uint32_t>(reinterpret_cast<uintptr_t>(in_addr)),
                                           static_cast<uint32_t>(reinterpret_cast<uintptr_t>(out_addr)));
            std::memcpy(tb::os::user_view(kPids[proc], pm.rec, b.size()), b.data(), b.size());
        } else {
            auto b = tb::harness::record64(device, code, in_size, out_size, 0,
                                           reinterpret_cast<uintptr_t>(in_addr),
                                           reinterpret_cast<uintptr_t>(out_addr));
            std::memcpy(tb::os::user_view(kPids[proc], pm.rec, b.size()), b.data(), b.size());
        }
    }
    if (rec == pm.rec) {
        name_program_memory(proc, m, code, in_addr, in_size, out_size);
        note_program_registers(proc, m, code, in_addr, in_size, out_size);
    }
    note("ioctl pid %d minor %d %s cmd %08x code 0x%x (%s) in %u@%p out %u@%p rec %p", kPids[proc],
         m, is32 ? "32" : "64", cmd, code, get_ioctl_name(code), in_size, in_addr, out_size,
         out_addr, rec);
    Kiv_Dev *d = devs_[static_cast<size_t>(m)];
    if (can_call(proc))
        call(proc, [d, cmd, rec, is32] { (void)kiv_private_ioctl(d, cmd, rec, is32 ? 1 : 0); });
}

// The first 16 bytes of a request as the core will read them: in_size bytes,
// or out_size bytes of a request answered in place (no in_size, an argument
// address); past them, zeros. False when the copy is refused.
bool Run::staged_request(int proc, const void *in_addr, uint32_t in_size, uint32_t out_size,
                         uint8_t (&a)[16]) const
{
    std::memset(a, 0, sizeof a);
    const uint32_t staged = in_size == 0 && in_addr ? out_size : in_size;
    const size_t n = std::min<size_t>(staged, sizeof a);
    const void *v = tb::os::user_view(kPids[proc], in_addr, n);
    if (n && !v)
        return false;
    if (n)
        std::memcpy(a, v, n);
    return true;
}

// Bus addresses a program hands the core for memory of its own: an address
// alone for a whole buffer, or physical list entries.
void Run::name_program_memory(int proc, int m, uint32_t code, const void *in_addr, uint32_t in_size,
                              uint32_t out_size)
{
    if (code != KS_BUF && code != KS_SGLIST_PHYS)
        return;
    uint8_t a[16];
    if (!staged_request(proc, in_addr, in_size, out_size, a))
        return;
    uint64_t addr;
    uint32_t size;
    std::memcpy(&addr, a, sizeof addr);
    std::memcpy(&size, a + 12, sizeof size);
    if (code == KS_BUF) {
        if (addr != 0 && size == 0)
            tb::os::name_program_bus_address(static_cast<uint32_t>(addr));
        return;
    }
    // The entries go into the list as the program gives them: an end flag
    // among them may end a buffer while the engine still holds the rest of
    // its list, which the core then gives back. The engine is the program's.
    if (sim::BoardDma *dma = minor_dma_[static_cast<size_t>(m)]; dma && size != 0)
        if (auto eng = dma->engine(static_cast<int>(devs_[static_cast<size_t>(m)]->m_DmaChannel)))
            eng->set_program_driven();
    const auto *list = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(addr));
    for (uint32_t i = 0; i < size; ++i) {
        const void *e = tb::os::user_view(kPids[proc], list + i * sizeof(KivPCISg), sizeof(KivPCISg));
        if (!e)
            break;
        KivPCISg entry;
        std::memcpy(&entry, e, sizeof entry);
        tb::os::name_program_bus_address(entry.busaddr);
    }
}

// A register a program names for writing, now or in an action a transfer
// runs later, may be a DMA engine's: a load made that way is the program's
// doing, so that engine stops counting its loads and addresses as the core's.
void Run::note_program_registers(int proc, int m, uint32_t code, const void *in_addr,
                                 uint32_t in_size, uint32_t out_size)
{
    using kiv::reg::Class;
    using kiv::reg::Type;
    sim::BoardDma *dma = minor_dma_[static_cast<size_t>(m)];
    if (!dma)
        return;
    const Kiv_Dev *dev = devs_[static_cast<size_t>(m)];
    const int channel = static_cast<int>(dev->m_DmaChannel);
    // zent and brel hand the next-page count register to programs whole.
    const int family = kiv::board_family(dev->devid);
    if ((family == kiv::family::kZent && (code == KS_ZENT_SG_CNT || code == KS_ZENT_SG_CNT_ENC)) ||
        (family == kiv::family::kBrel && (code == KS_BREL_SG_CNT || code == KS_BREL_SG_CNT_ENC))) {
        if (auto e = dma->engine(channel))
            e->set_program_driven();
        return;
    }
    switch (code) {
    case KS_REG: case KS_LONG: case KS_REG_OR: case KS_REG_AND:
    case KS_REG_BIT_CLEARSET: case KS_REG_BIT_SETCLEAR:
    case KS_STARTDMA: case KS_ENDDMA:
    case KS_READ_START: case KS_READ_END: case KS_WRITE_START: case KS_WRITE_END:
        break;
    default:
        return;
    }
    uint8_t a[16];
    if (!staged_request(proc, in_addr, in_size, out_size, a))
        return;
    uint32_t d;
    std::memcpy(&d, a + 8, sizeof d); // kiv_buf's desc
    if (code == KS_LONG) // a direct offset of up to 0xFF
        d = kiv::reg::make(Class::window, 4, Type::direct, d & 0xFF);
    const auto type = static_cast<Type>(kiv::reg::type_of(d));
    if (static_cast<Class>(kiv::reg::class_of(d)) != Class::window ||
        (type != Type::direct && type != Type::direct_alt && type != Type::dma_block))
        return; // the other classes and types reach the remote registers or window 2
    const uint32_t width = kiv::reg::size_of(d);
    if (width != 1 && width != 2 && width != 4)
        return; // no access is made
    uint32_t at = kiv::reg::offset_of(d);
    if (type == Type::dma_block)
        at = (at + sim::block_base(dma->board_id(), channel)) & 0xFFFFu;
    // Only the next-page address and count take a write.
    const auto covers = [&](uint32_t reg) { return at < reg + 4 && at + width > reg; };
    for (int ch = 0; ch < dma->channels(); ++ch) {
        auto e = dma->engine(ch);
        if (e && (covers(e->base() + sim::kSgNxtAddr) || covers(e->base() + sim::kSgNxtCnt)))
            e->set_program_driven();
    }
}

void Run::op_interrupt(Input &in)
{
    const uint8_t sel = in.u8();
    const int b = (sel & 0x7F) % boards_addressed();
    plain_delivery_ = !(sel & 0x80);
    // With the top bit: a family cause on the board first.
    if (sel & 0x80)
        family_cause(*boards_[static_cast<size_t>(b)], in.u8());
    note("interrupt board %d", b);
    (void)deliver(*boards_[static_cast<size_t>(b)]);
}

void Run::op_engine(Input &in, bool then_interrupt)
{
    const uint8_t b = in.u8();
    auto &dma = dma_[b % engines_addressed()];
    tb::board::Board &bd = *dma_board_[b % engines_addressed()];
    plain_delivery_ = then_interrupt;
    if (!dma)
        return;
    // A wide input reaches every channel of every engine board.
    const int ch = (wide_ ? b / static_cast<int>(engines_addressed()) : b >> 1) % dma->channels();
    auto eng = dma->engine(ch);
    if (!eng)
        return;
    const uint8_t what = in.u8();
    note("engine board %d channel %d action %d%s", bd.index(), ch, what % 10,
         then_interrupt ? " then interrupt" : "");
    switch (what % 10) {
    case 0:
        eng->step(1 + in.u16() % 8192);
        break;
    case 1:
        eng->step_entry();
        break;
    case 2:
        eng->run_until_interrupt();
        break;
    case 3:
        eng->run_until_idle();
        break;
    case 4:
        eng->raise_cause();
        break;
    case 5:
        eng->refuse((what & 0x10) ? sim::Reg::sg_nxt_addr : sim::Reg::sg_nxt_cnt, 1 + in.u8() % 3);
        break;
    case 6:
        eng->set_freeze(!eng->frozen());
        break;
    case 7:
        eng->set_step_on_release(in.u16());
        break;
    case 8:
        eng->reset_stream(in.u8());
        break;
    default:
        eng->step(4);
        break;
    }
    if (then_interrupt && eng->pending())
        (void)deliver(bd);
}

void Run::op_register(Input &in)
{
    static constexpr uint32_t kOffsets[] = {0xC0, 0xC8, 0xD0, 0xD4, 0xD8, 0xDC, 0x80, 0x84,
                                            0x88, 0x8C, 0x90, 0x98, 0xA0, 0xB0, 0xE0, 0xF0};
    const uint8_t b = in.u8();
    const uint8_t o = in.u8();
    const uint32_t off = (o & 0x80) ? (in.u16() & 0xFFFCu) : kOffsets[o % 16];
    const uint32_t v = in.u32();
    tb::board::Board &bd = *boards_[b % boards_addressed()];
    if (off + 4 > bd.window_bytes(0))
        return;
    note("register board %d offset 0x%x = 0x%x", b % boards_addressed(), off, v);
    // The status is the board's own: the value becomes its device causes.
    if (off == kStatusReg)
        if (auto irq = tb::board::irq::BoardIrq::of(bd)) {
            irq->set_device_causes(v);
            return;
        }
    bd.poke(0, off, v);
}

void Run::op_remote(Input &in)
{
    const uint8_t b = in.u8();
    tb::board::Board &bd = *boards_[b % 2];
    tb::board::RemoteRegs *rr = tb::board::RemoteRegs::of(bd);
    const uint8_t what = in.u8();
    const uint8_t x = in.u8();
    note("remote board %d action %d value %d", b % 2, what % 10, x);
    auto camera = tb::board::camera::CameraBlock::of(bd);
    switch (what % 10) {
    case 0:
    case 1:
        if (rr)
            rr->set_reg(x, in.u8());
        break;
    case 2: // the indirect pair's ready bit late, or never
        if (rr)
            rr->set_ind2_ready_after(x == 0 ? std::nullopt : std::optional<int>(x % 40));
        break;
    case 3: // the remote bus's done bit late, or never
        if (rr)
            rr->set_class7_done_after(x == 0 ? std::nullopt : std::optional<int>(x % 40));
        break;
    case 4:
        if (rr)
            rr->set_ind2_width_bits(x & 3);
        break;
    case 5:
        if (dma_[b % 2])
            dma_[b % 2]->set_fpga_done(x & 1);
        break;
    case 6: // how the FPGAs answer a load; never a handshake that runs to its millions
        script_fpgas(b % 2, x, in.u8());
        break;
    case 7:
        config_tool(in, x);
        break;
    case 8: // the camera sends x bytes
        if (camera) {
            std::vector<uint8_t> bytes(x);
            for (uint8_t &c : bytes)
                c = in.u8();
            camera->receive(in.u8() % camera->blocks(), bytes);
        }
        break;
    default: // camera causes, echo and transmitter readiness
        if (camera) {
            const int ch = in.u8() % camera->blocks();
            camera->raise(ch, x);
            camera->set_echo(ch, x & 1);
            camera->set_tx_ready(ch, !(x & 2));
        }
        break;
    }
}

void Run::script_fpgas(int board, uint8_t x, uint8_t y)
{
    static constexpr uint64_t kSteps[] = {0, 1, 3, 40};
    tb::board::ConfigPort &p = *ports_[static_cast<size_t>(board)];
    p.set_done_drop_after(kSteps[x & 3]);
    p.set_init_rise_after(kSteps[(x >> 2) & 3]);
    p.set_done_after_bits((x & 0x10) ? std::optional<uint64_t>(8u * y) : std::nullopt);
    tb::board::MezzFpga &m = *mezz_[static_cast<size_t>(board)];
    m.set_drain_per_status_read(y >> 4);
    m.set_done_after_bytes((x & 0x20) ? std::optional<uint64_t>(y * 16u) : std::nullopt);
    m.set_init_drop_after_bytes((x & 0x40) ? std::optional<uint64_t>(y) : std::nullopt);
    m.set_init_stays_low(x & 0x80);
}

// A configuration tool's step from its own memory: store a mezzanine
// descriptor, or load a short file into the main or a mezzanine FPGA.
void Run::config_tool(Input &in, uint8_t x)
{
    const int proc = x & 1;
    ProcMem &pm = mem_[proc];
    const int m = minor(in.u8());
    const uint32_t what = ((x >> 1) & 3) % 3;
    uint8_t arg[sizeof(buf_args)] = {};
    uint32_t code = KS_MEZZ_ID;
    if (what == 0) {
        KivMezzDescriptor d{};
        d.id = in.u8() % 40;
        std::memcpy(tb::os::user_view(kPids[proc], pm.data, sizeof d), &d, sizeof d);
        kiv_buf b{};
        b.value = reinterpret_cast<uintptr_t>(pm.data);
        std::memcpy(arg, &b, sizeof b);
    } else {
        buf_args a{};
        a.addr = reinterpret_cast<uintptr_t>(pm.data);
        // Mostly short: every byte costs the load's register traffic, and
        // only the block edges and the FPGA's answers change the path.
        const uint8_t b = in.u8();
        a.size = b < 0xF0 ? b : in.u16() % 6000u; // two blocks at most
        // A load costs register accesses by the byte, and beyond the first
        // long one and three in all adds no path: the fuzzer would fill its
        // inputs with them for their loop counts alone.
        if (++loads_ > kMaxLoads) {
            note("config tool load skipped");
            return;
        }
        if (a.size > 0xFF && std::exchange(long_load_, true))
            a.size = 0xFF;
        a.index = (x >> 3) & 3;    // the mezzanine channel
        std::memcpy(arg, &a, sizeof a);
        code = what == 1 ? KS_PROGRAM_FLASH : KS_PROGRAM_MEZZANINE;
    }
    std::memcpy(tb::os::user_view(kPids[proc], pm.in, sizeof arg), arg, sizeof arg);
    const bool is32 = x & 0x80;
    const uint32_t n = code == KS_MEZZ_ID ? sizeof(kiv_buf) : sizeof(buf_args);
    const auto in_addr = reinterpret_cast<uintptr_t>(pm.in), out_addr = reinterpret_cast<uintptr_t>(pm.out);
    if (is32) {
        auto r = tb::harness::record32(0, code, n, n, 0, static_cast<uint32_t>(in_addr),
                                       static_cast<uint32_t>(out_addr));
        std::memcpy(tb::os::user_view(kPids[proc], pm.rec, r.size()), r.data(), r.size());
    } else {
        auto r = tb::harness::record64(0, code, n, n, 0, in_addr, out_addr);
        std::memcpy(tb::os::user_view(kPids[proc], pm.rec, r.size()), r.data(), r.size());
    }
    note("config tool pid %d minor %d code 0x%x", kPids[proc], m, code);
    Kiv_Dev *d = devs_[static_cast<size_t>(m)];
    void *rec = pm.rec;
    if (can_call(proc))
        call(proc, [d, rec, is32] {
            (void)kiv_private_ioctl(d, is32 ? KIV_IOCTL_CMD32 : KIV_IOCTL_CMD, rec, is32 ? 1 : 0);
        });
}

// A brel board counts a transfer done once its data has moved: a count its
// handler will see means the engines ran out of pages, however long before
// the delivery the cause was raised (raised while idle, it would otherwise
// end a buffer started since), a frozen one released first.
int Run::deliver(tb::board::Board &bd)
{
    auto irq = kiv_get_type_from_id(bd.id()) == kiv::family::kBrel
                   ? tb::board::irq::BoardIrq::of(bd)
                   : nullptr;
    if (irq && (irq->status() & tb::board::fam::kCount))
        if (auto dma = sim::of(bd))
            for (int ch = 0; ch < dma->channels(); ++ch)
                if (auto e = dma->engine(ch)) {
                    e->set_freeze(false);
                    e->run_until_idle();
                }
    return bd.interrupt();
}

// A family cause on a board that has one: a ruk signal input, alarm or
// overflow; a zent/brel attention, count or status field.
void Run::family_cause(tb::board::Board &bd, uint8_t x)
{
    namespace fam = tb::board::fam;
    if (auto ruk = fam::RukInterface::of(bd)) {
        note("ruk cause %d on board %d", x % 4, bd.index());
        switch (x % 4) {
        case 0:
        case 1:
            (void)ruk->fire_input(1 + (x >> 2) % 4);
            break;
        case 2:
            ruk->set_temperature_alarm(x & 0x10);
            break;
        default:
            ruk->set_overflow(x & 0x10);
            break;
        }
    } else if (fam::CommandBlock *cb = fam::CommandBlock::of(bd)) {
        note("command block cause %d on board %d", x % 3, bd.index());
        switch (x % 3) {
        case 0:
            (void)cb->raise_attention();
            break;
        case 1:
            (void)cb->raise_count();
            break;
        default:
            cb->set_status_fields(static_cast<uint16_t>(x << 4));
            break;
        }
    }
}

void Run::op_ticks(Input &in)
{
    static constexpr long kTicks[] = {1, 2, 10, 25, 100, 250, 1000, 100000};
    const uint8_t b = in.u8();
    const long n = b < 0xF0 ? kTicks[b % 8] : 1 + in.u16();
    note("ticks +%ld", n);
    tb::os::advance_ticks(n);
}

void Run::op_open(Input &in)
{
    const uint8_t b = in.u8();
    const int proc = b & 1;
    const int m = minor(in.u8());
    Kiv_Dev *d = devs_[static_cast<size_t>(m)];
    note("open pid %d minor %d", kPids[proc], m);
    if (!can_call(proc))
        return;
    opens_[{proc, m}] += 1;
    call(proc, [d] { (void)kiv_private_open(d); });
}

void Run::op_release(Input &in)
{
    if (opens_.empty())
        return;
    auto it = opens_.begin();
    std::advance(it, in.u8() % opens_.size());
    const auto [proc, m] = it->first;
    Kiv_Dev *d = devs_[static_cast<size_t>(m)];
    note("release pid %d minor %d", kPids[proc], m);
    if (!can_call(proc))
        return;
    if (--it->second == 0)
        opens_.erase(it);
    call(proc, [d] { (void)kiv_private_release(d); });
}

void Run::op_transfer(Input &in)
{
    static constexpr unsigned long kCounts[] = {0, 1, 3, 4, 64, 100, 4096, 4097, 8192, 12388};
    const uint8_t b = in.u8();
    const int proc = b & 1;
    const int kind = (b >> 1) % 3;
    const int m = minor(in.u8());
    const uint8_t c = in.u8();
    const unsigned long count = c < 0xF0 ? kCounts[c % 10] : in.u16();
    void *buf = address(in, proc, mem_[proc].data, kDataBytes);
    Kiv_Dev *d = devs_[static_cast<size_t>(m)];
    static const char *const kNames[] = {"read", "read_nodma", "write"};
    note("%s pid %d minor %d count %lu buf %p", kNames[kind], kPids[proc], m, count, buf);
    if (!can_call(proc))
        return;
    call(proc, [d, kind, buf, count] {
        long r;
        if (kind == 0)
            r = kiv_private_read(d, buf, count, nullptr);
        else if (kind == 1)
            r = kiv_private_read_nodma(d, buf, count, nullptr);
        else
            r = kiv_private_write(d, buf, count, nullptr);
        // Never more than asked for; a write may round up to the word.
        if (r > static_cast<long>(count + 3))
            tb::fail("%s of %lu bytes gave %ld", kNames[kind], count, r);
    });
}

void Run::op_signal(Input &in)
{
    const uint8_t b = in.u8();
    const kiv_pid_t pid = kPids[b & 1];
    note("signal pid %d %s", pid, (b & 2) ? "clear" : "send");
    if (b & 2)
        tb::os::clear_signal(pid);
    else
        tb::os::send_signal(pid);
}

void Run::op_alloc_fault(Input &in)
{
    const uint8_t b = in.u8();
    note("fail allocation %d (%s)", 1 + (b >> 1) % 16, (b & 1) ? "buffer mapping" : "memory");
    if (b & 1)
        tb::os::fail_nth_mem_map(1 + (b >> 1) % 16);
    else
        tb::os::fail_nth_alloc(1 + (b >> 1) % 16);
}

void Run::step(size_t n)
{
    Input &in = in_;
    const uint8_t op = in.u8();
    op_ = n;
    plain_delivery_ = false;
    if (!armed_.empty())
        for (Attention &a : attentions_)
            a.before = latch(a);
    switch (op % (wide_ ? kWideOps : kOps)) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
        op_ioctl(in);
        break;
    case 5:
        op_interrupt(in);
        break;
    case 6:
        op_engine(in, false);
        break;
    case 7:
        op_register(in);
        break;
    case 8:
        op_remote(in);
        break;
    case 9:
        op_ticks(in);
        break;
    case 10:
        op_open(in);
        break;
    case 11:
        op_release(in);
        break;
    case 12:
        op_transfer(in);
        break;
    case 13:
        op_signal(in);
        break;
    case 14:
        op_alloc_fault(in);
        break;
    case 16:
        op_cause_at(in);
        break;
    default:
        op_engine(in, true);
        break;
    }
}

// One of the board's causes raised right before the N-th register access
// the next operation makes to the board; not at all when it makes fewer.
void Run::op_cause_at(Input &in)
{
    namespace bo = tb::board;
    bo::Board &bd = *boards_[in.u8() % kNumBoards];
    std::vector<bo::Cause> causes = bo::causes_of(bd);
    // A brel count stands for data that has all moved (deliver() moves it
    // first); raised inside a call it would not have.
    std::erase(causes, bo::Cause::brel_count);
    // Mostly one of the first accesses, where an interrupt entry reads the
    // status and switches the board's interrupts; further ones less often.
    const uint8_t c = in.u8(), x = in.u8(), nb = in.u8();
    const uint64_t n = nb < 0x80 ? 1 + (nb & 7) : nb < 0xF0 ? 9 + (nb - 0x80) : 1 + in.u16();
    if (causes.empty())
        return;
    const bo::Cause cause = causes[c % causes.size()];
    int ch = 0;
    if (cause == bo::Cause::ruk_input)
        ch = 1 + x % 4;
    else if (auto cam = bo::camera::CameraBlock::of(bd);
             cam && (cause == bo::Cause::camera_acquire || cause == bo::Cause::camera_frame_valid ||
                     cause == bo::Cause::camera_strobe || cause == bo::Cause::camera_serial))
        ch = x % cam->blocks();
    else if (auto dma = sim::of(bd); dma && dma->channels() > 0)
        ch = x % dma->channels();
    note("raise %s channel %d on board %d at access %llu of the next call",
         bo::cause_name(cause), ch, bd.index(), static_cast<unsigned long long>(n));
    bo::raise_at(bd, cause, ch, n);
    if (std::find(armed_.begin(), armed_.end(), &bd) == armed_.end())
        armed_.push_back(&bd);
    armed_op_ = op_;
}

Run::Latch Run::latch(const Attention &a) const
{
    Latch l;
    l.pending = tb::board::fam::CommandBlock::of(*boards_[a.board])->attention_pending();
    kiv_start_critical_src(a.c0, kCheckTag);
    l.events = a.c0->m_EventCounters[a.event];
    l.refs = a.c0->m_EventRefs[a.event];
    kiv_end_critical_src(a.c0, kCheckTag);
    return l;
}

// Once the call the causes were armed for has settled: what did not fire is
// dropped. An attention that latched while a board's interrupt was
// delivered, with its event registered, has raised its event or is still
// latched: the interrupt path never clears a latch it has not taken.
bool Run::settle_armed_causes()
{
    if (armed_.empty() || op_ == armed_op_)
        return true;
    for (tb::board::Board *b : armed_)
        tb::board::disarm(*b);
    std::vector<std::vector<tb::board::Raised>> raised;
    for (const Attention &a : attentions_)
        raised.push_back(tb::board::take_raised(*boards_[a.board]));
    for (tb::board::Board *b : armed_)
        (void)tb::board::take_raised(*b);
    armed_.clear();
    if (!plain_delivery_)
        return true;
    for (size_t i = 0; i < std::size(attentions_); ++i) {
        const Attention &a = attentions_[i];
        if (!a.c0 || a.before.pending || a.before.refs == 0)
            continue;
        const Latch now = latch(a);
        if (now.refs == 0 || now.pending || now.events != a.before.events)
            continue;
        for (const tb::board::Raised &r : raised[i])
            if (r.cause == a.cause && r.latched)
                return failed("attention lost: %s latched, then cleared with no event",
                              tb::board::describe(r).c_str());
    }
    return true;
}

// ---- invariants ---------------------------------------------------------------------------

bool Run::check()
{
    std::string first;
    for (const std::string &f : tb::take_failures())
        if (first.empty())
            first = f;
    if (!first.empty())
        return failed("testbed check fired: %s", first.c_str());
    if (tb::os::held_lock_count() != 0)
        return failed("the harness thread holds %zu locks", tb::os::held_lock_count());

    for (size_t m = 0; m < devs_.size(); ++m) {
        Kiv_Dev *d = devs_[m];
        if (!d->m_kiv_device_ioctl)
            continue;
        kiv_start_critical_src(d, kCheckTag);
        const bufcnt_t done = d->m_Done, loaded = d->m_Loaded, todo = d->m_Todo;
        const bool freerun = d->m_Freerun != 0;
        // A time-out counts a buffer done (and loaded) whether or not one was
        // queued, so m_Done may run ahead of m_Loaded, and m_Loaded ahead of
        // m_Todo, by as many as the channel had.
        const bufcnt_t now = static_cast<bufcnt_t>(d->m_timeout);
        kiv_end_critical_src(d, kCheckTag);
        // A reset and a time-out never come in one operation: ticks and
        // KS_RESETCOUNT are operations of their own.
        if (now < timeouts_last_[m])
            timeouts_before_[m] += timeouts_last_[m];
        timeouts_last_[m] = now;
        const bufcnt_t timeouts = timeouts_before_[m] + now;
        // The counters run on past 2^32 (a program may set them anywhere).
        const auto ahead = [timeouts](bufcnt_t a, bufcnt_t b) {
            return kiv::ring_diff(a, b) > 0 && static_cast<bufcnt_t>(a - b) > timeouts;
        };
        const bool done_ok = !ahead(done, loaded);
        const bool loaded_ok = !ahead(loaded, todo);
        if (!freerun && !(done_ok && loaded_ok))
            return failed("minor %zu ring counters out of order: done %u loaded %u todo %u", m,
                          done, loaded, todo);
    }
    // The checks above took the critical section: nothing may have fired.
    for (const std::string &f : tb::take_failures())
        return failed("testbed check fired: %s", f.c_str());
    return true;
}

// A DMA wait that ignores signals and has no time limit ends only when a
// buffer completes or a program wakes it (a user wake-up, a stop): its
// buffer may never have been started, say. Called once signals, ticks, the
// engines and the interrupts have had their turn, so a sleeper still on a
// channel's DMA wait is one of those: the drain wakes it as an operator's
// tool would, through the control code.
void Run::wake_dma_waiters()
{
    uint8_t *&rec = tool_mem_.rec, *&arg = tool_mem_.in;
    for (size_t m = 0; m < devs_.size(); ++m) {
        Kiv_Dev *d = devs_[m];
        if (!d->m_kiv_device_ioctl || !d->os.wait || tb::os::sleepers(d->os.wait) == 0)
            continue;
        if (!rec) { // once a run: every drain round may get here
            rec = static_cast<uint8_t *>(tb::os::user_alloc(kToolPid, kRecBytes));
            arg = static_cast<uint8_t *>(tb::os::user_alloc(kToolPid, kArgBytes));
        }
        if (!rec || !arg) {
            tb::fail("user memory for pid %d not had", kToolPid);
            return;
        }
        const uint32_t wake = 1;
        std::memcpy(tb::os::user_view(kToolPid, arg, sizeof wake), &wake, sizeof wake);
        const auto a = reinterpret_cast<uintptr_t>(arg);
        auto r = tb::harness::record64(0, KS_USER_DMA_WAKEUP, sizeof wake, sizeof wake, 0, a, a);
        std::memcpy(tb::os::user_view(kToolPid, rec, r.size()), r.data(), r.size());
        note("user wake-up pid %d minor %zu", kToolPid, m);
        tb::os::PidScope as(kToolPid);
        const int rc = kiv_private_ioctl(d, KIV_IOCTL_CMD, rec, 0);
        if (rc != 0)
            tb::fail("user wake-up of minor %zu gave %d", m, rc);
    }
    settle();
}

// Wakes whatever still sleeps, closes what is open, stops the core.
bool Run::finish()
{
    if (!started_)
        return true;
    tb::os::clear_alloc_faults();
    tb::os::fail_nth_mem_map(0);
    for (tb::board::Board *b : boards_) // the drain is nobody's next call
        tb::board::disarm(*b);
    note("drain");
    const auto deadline = Clock::now() + kDrainLimit;
    while (calls_in_progress() != 0) {
        if (Clock::now() > deadline) {
            failed("a call into the core never returned");
            std::fprintf(stderr, "kivcore fuzz: %s\n", why_ ? why_->c_str() : "");
            __builtin_trap(); // a thread is stuck inside the core; it cannot be stopped
        }
        for (kiv_pid_t pid : kPids)
            tb::os::send_signal(pid);
        tb::os::advance_ticks(100000);
        for (auto &dma : dma_)
            for (int ch = 0; dma && ch < dma->channels(); ++ch)
                if (auto e = dma->engine(ch))
                    e->set_freeze(false), e->run_until_idle();
        for (tb::board::Board *b : boards_)
            (void)b->interrupt();
        settle();
        wake_dma_waiters();
    }
    for (kiv_pid_t pid : kPids)
        tb::os::clear_signal(pid);
    bool ok = check();
    note("release all");
    for (auto &[key, count] : opens_) {
        Kiv_Dev *d = devs_[static_cast<size_t>(key.second)];
        for (int i = 0; i < count; ++i)
            call(key.first, [d] { (void)kiv_private_release(d); }, false);
    }
    opens_.clear();
    ok = ok && check();

    note("stop");
    kiv_private_cleanup_module();
    started_ = false;
    const bool clean = tb::os::check_no_leaks() && tb::board::check_released();
    std::string first;
    for (const std::string &f : tb::take_failures())
        if (first.empty())
            first = f;
    if (ok && (!clean || !first.empty()))
        ok = failed("after stop: %s", first.empty() ? "resources left" : first.c_str());
    tb::reset_all();
    return ok;
}

} // namespace

bool run_one(const uint8_t *data, size_t size, std::string *why)
{
    std::string local;
    if (!why)
        why = &local;
    why->clear();
    // Before any call can hand the driving on: the stop hook runs under a
    // wait's or a lock's own mutex and must not be what starts the threads.
    (void)spares();
    Input in(data, size);
    Run run(why, in);
    run.start(in.u8());
    run.drive();
    return run.wait_end();
}

} // namespace kiv_fuzz

#ifndef KIV_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string why;
    if (!kiv_fuzz::run_one(data, size, &why)) {
        std::fprintf(stderr, "kivcore fuzz: %s\n", why.c_str());
        __builtin_trap();
    }
    return 0;
}
#endif
