// PCI and interrupt services of the OS layer, on the simulated boards,
// and delivery of a board's interrupt line.
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board/board_impl.h"
#include "kiv_lnx_kernel.h"
#include "os/tb.h"
#include "os/tb_os_internal.h"
#include "os/tb_sched.h"

namespace tb::board {

// The command register sits at config bytes 4-5, little endian. Every caller in this file holds
// the board mutex around this.
uint16_t config_command(const Board::Impl &b)
{
    return static_cast<uint16_t>(b.config[0x04] | (b.config[0x05] << 8));
}

void set_config_command(Board::Impl &b, uint16_t cmd)
{
    b.config[0x04] = static_cast<uint8_t>(cmd);
    b.config[0x05] = static_cast<uint8_t>(cmd >> 8);
}

namespace {

// When set, interrupt() runs the handler on the calling thread rather than on the board's
// interrupt thread.
std::atomic<bool> g_inline{false};

bool config_offset_ok(const Board &board, uint32_t offset, const char *what)
{
    // The offset must be dword aligned and inside the config space. On failure config_read answers
    // 0xFFFFFFFF and config_write does nothing.
    if (offset < kConfigBytes && (offset & 3u) == 0)
        return true;
    tb::fail("board %d: %s at config offset 0x%x: outside the 256 bytes or not a whole dword",
             board.index(), what, offset);
    return false;
}

// The ids and the base address registers are the device's, not the driver's.
bool config_read_only(uint32_t offset)
{
    // Writes to offset 0x00, 0x08 and 0x10-0x2F are dropped without a failure. The command
    // register at 0x04 stays writable.
    return offset == 0x00 || offset == 0x08 || (offset >= 0x10 && offset < 0x30);
}

} // namespace

bool Board::irq_registered() const
{
    std::lock_guard lk(impl_->mu);
    return impl_->irq_registered;
}

struct kivstr *Board::irq_record() const
{
    std::lock_guard lk(impl_->mu);
    return impl_->irq_record;
}

bool Board::bus_master() const
{
    std::lock_guard lk(impl_->mu);
    return config_command(*impl_) & kCmdMaster;
}

bool Board::enabled() const
{
    std::lock_guard lk(impl_->mu);
    return config_command(*impl_) & kCmdMemory;
}

uint32_t Board::config_read(uint32_t offset)
{
    if (!config_offset_ok(*this, offset, "config read"))
        return 0xFFFFFFFFu;
    std::lock_guard lk(impl_->mu);
    const uint8_t *p = impl_->config + offset;
    // p[3] is widened to uint32_t before the shift by 24. Otherwise it would be promoted to int,
    // and a top bit of 0x80 would overflow.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void Board::config_write(uint32_t offset, uint32_t value)
{
    if (!config_offset_ok(*this, offset, "config write") || config_read_only(offset))
        return;
    std::lock_guard lk(impl_->mu);
    for (int i = 0; i < 4; ++i)
        impl_->config[offset + static_cast<uint32_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

void Board::set_fail_mapping(bool on)
{
    std::lock_guard lk(impl_->mu);
    impl_->fail_mapping = on;
}

void Board::set_fail_irq(bool on)
{
    std::lock_guard lk(impl_->mu);
    impl_->fail_irq = on;
}

// The line is atomic and needs no board lock. A behaviour can therefore raise it, and the test
// delivers the interrupt afterwards.
void Board::set_line(bool asserted) { impl_->line.store(asserted); }

bool Board::line() const { return impl_->line.load(); }

uint64_t Board::interrupts_delivered() const { return impl_->delivered.load(); }

int Board::interrupt()
{
    if (in_behaviour()) {
        // The handler would need the board lock this thread holds.
        tb::fail("board %d: interrupt delivered from inside a register behaviour; raise the "
                 "line and let the test deliver it",
                 index_);
        return -1;
    }
    const char *held = nullptr;
    if (tb::os::detail::holds_atomic_lock(&held)) {
        // Interrupts are off on this CPU: the line would wait, and the
        // handler would spin on the lock this thread holds.
        tb::fail("board %d: interrupt delivered while the caller holds %s", index_, held);
        return -1;
    }
    // The delivery lock is held for the whole handler so that kiv_free_irq waits for it. The board
    // mutex is held only long enough to copy the record, because the handler needs that lock.
    std::lock_guard d(impl_->delivery);
    struct kivstr *record;
    {
        std::lock_guard lk(impl_->mu);
        if (!impl_->irq_registered)
            return -1;
        record = impl_->irq_record;
    }
    IntrEntry entry = intr_entry();
    // The inline path is skipped when already in interrupt context, so a nested delivery runs on
    // the interrupt thread instead.
    if (g_inline.load(std::memory_order_relaxed) && !tb::in_interrupt()) {
        tb::set_interrupt_context(true);
        const int result = entry(record);
        tb::set_interrupt_context(false);
        impl_->delivered.fetch_add(1);
        return result;
    }
    // The interrupt thread is taken lazily, on a board's first non-inline delivery, and reused
    // after that. run blocks until the handler returns.
    if (!impl_->intr_thread)
        impl_->intr_thread.reset(InterruptThread::take());
    const int result = impl_->intr_thread->run([entry, record] { return entry(record); });
    impl_->delivered.fetch_add(1);
    return result;
}

InterruptThread::InterruptThread() : thread_(&InterruptThread::loop, this) {}

void set_inline_interrupts(bool on) { g_inline.store(on); }

namespace {
std::mutex spare_mu;
// Never destroyed: the threads idle until the process ends.
auto *spare_threads = new std::vector<InterruptThread *>; // guarded by spare_mu
} // namespace

// Idle threads are reused last-in first-out. A new thread is created only when the spare list is
// empty.
InterruptThread *InterruptThread::take()
{
    {
        std::lock_guard<std::mutex> g(spare_mu);
        if (!spare_threads->empty()) {
            InterruptThread *t = spare_threads->back();
            spare_threads->pop_back();
            return t;
        }
    }
    return new InterruptThread;
}

// Returns the thread to the spare list instead of destroying it.
void InterruptThread::GiveBack::operator()(InterruptThread *t) const
{
    std::lock_guard<std::mutex> g(spare_mu);
    spare_threads->push_back(t);
}

InterruptThread::~InterruptThread()
{
    {
        std::lock_guard<std::mutex> g(m_);
        // stop_ is set under m_ so that loop's wait predicate sees it. join then waits for loop to
        // return.
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

int InterruptThread::run(const std::function<int()> &fn)
{
    std::unique_lock<std::mutex> l(m_);
    // job_ points at fn in the caller's frame. fn stays alive because run returns only once done_
    // is set.
    job_ = &fn;
    done_ = false;
    cv_.notify_all();
    cv_.wait(l, [&] { return done_; });
    return result_;
}

void InterruptThread::loop()
{
    tb::set_interrupt_context(true);
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
        // A job already posted is run before stop_ is honoured, because loop returns only when
        // job_ is empty.
        cv_.wait(l, [&] { return job_ || stop_; });
        if (!job_)
            return;
        const std::function<int()> *fn = job_;
        job_ = nullptr;
        // m_ is released while the job runs, so the handler never executes under m_.
        l.unlock();
        const int r = (*fn)();
        l.lock();
        result_ = r;
        done_ = true;
        cv_.notify_all();
    }
}

// Returns 0 without delivering when the line is low.
int Board::interrupt_if_asserted() { return line() ? interrupt() : 0; }

// Collects every window still mapped and every irq still registered, on all boards, into one
// failure message. Returns true only when none remain.
bool check_released()
{
    std::string left;
    for (int i = 0, n = count(); i < n; ++i) {
        Board &b = get(i);
        for (int w = 0; w < kWindows; ++w)
            if (b.mapped(w))
                left += " board " + std::to_string(i) + " window " + std::to_string(w) +
                        " mapped;";
        if (b.irq_registered())
            left += " board " + std::to_string(i) + " irq " + std::to_string(b.irq()) +
                    " registered;";
    }
    if (left.empty())
        return true;
    tb::fail("left after module stop:%s", left.c_str());
    return false;
}

} // namespace tb::board

using tb::board::Board;

extern "C" {

// Returns -19 for a device that is not a board, -22 for a null result pointer, -16 if already
// mapped, and the profile's map_error when failure is scripted. Success returns 0, fills every
// output and enables memory and master in the command register.
int kiv_map_pci_board(KivPciDev dev, kiv_u32 *irq, kiv_u8 **membase, kiv_u8 **mem2base,
                      unsigned long *memsize, unsigned long *mem2size,
                      kiv_phys_address_t *membase_phys, kiv_phys_address_t *mem2base_phys,
                      int unit)
{
    tb::sched::point(tb::sched::Point::service, "kiv_map_pci_board");
    tb::might_sleep("kiv_map_pci_board");
    Board *b = tb::board::from_pci(dev, "kiv_map_pci_board");
    if (!b)
        return -19;
    if (!irq || !membase || !mem2base || !memsize || !mem2size || !membase_phys ||
        !mem2base_phys) {
        tb::fail("kiv_map_pci_board(board %d, unit %d): null result pointer", b->index(), unit);
        return -22;
    }
    auto &impl = b->impl();
    std::lock_guard lk(impl.mu);
    // The board counts as mapped again if either window is still mapped.
    if (impl.win[0].mapped || impl.win[1].mapped) {
        tb::fail("kiv_map_pci_board: board %d mapped again without unmapping", b->index());
        return -16;
    }
    if (impl.fail_mapping) {
        *irq = 0;
        *membase = *mem2base = nullptr;
        *memsize = *mem2size = 0;
        *membase_phys = *mem2base_phys = 0;
        tb::event("map_board %d failed", b->index());
        return b->profile().map_error;
    }
    *irq = b->irq();
    *membase = b->window_base(0);
    *mem2base = b->window_base(1);
    *memsize = b->window_bytes(0);
    *mem2size = b->window_bytes(1);
    *membase_phys = b->window_phys(0);
    *mem2base_phys = b->window_phys(1);
    // Zero-sized windows stay unmapped, so check_released and unmap never expect them.
    for (int w = 0; w < tb::board::kWindows; ++w)
        impl.win[w].mapped = impl.win[w].bytes != 0;
    tb::board::set_config_command(impl, tb::board::config_command(impl) |
                                            tb::board::kCmdMemory | tb::board::kCmdMaster);
    tb::event("map_board %d", b->index());
    return 0;
}

void kiv_unmap_pci_memory(KivPciDev dev, kiv_u8 *base)
{
    tb::sched::point(tb::sched::Point::service, "kiv_unmap_pci_memory");
    tb::might_sleep("kiv_unmap_pci_memory");
    Board *b = tb::board::from_pci(dev, "kiv_unmap_pci_memory");
    if (!b)
        return;
    auto &impl = b->impl();
    std::lock_guard lk(impl.mu);
    for (int w = 0; w < tb::board::kWindows; ++w) {
        // A null base matches no window and falls through to the failure below.
        if (!base || base != b->window_base(w))
            continue;
        if (!impl.win[w].mapped) {
            tb::fail("kiv_unmap_pci_memory: board %d window %d is not mapped (unmapped twice?)",
                     b->index(), w);
            return;
        }
        impl.win[w].mapped = false;
        tb::event("unmap %d %d", b->index(), w);
        return;
    }
    tb::fail("kiv_unmap_pci_memory: %p is not a window of board %d", static_cast<void *>(base),
             b->index());
}

void kiv_pci_clear_master(KivPciDev dev)
{
    tb::sched::point(tb::sched::Point::service, "kiv_pci_clear_master");
    tb::might_sleep("kiv_pci_clear_master");
    Board *b = tb::board::from_pci(dev, "kiv_pci_clear_master");
    if (!b)
        return;
    auto &impl = b->impl();
    std::lock_guard lk(impl.mu);
    // Only the master bit is cleared; memory decoding stays enabled.
    tb::board::set_config_command(impl, tb::board::config_command(impl) &
                                            static_cast<uint16_t>(~tb::board::kCmdMaster));
    tb::event("clear_master %d", b->index());
}

void kiv_pci_disable_device(KivPciDev dev)
{
    tb::sched::point(tb::sched::Point::service, "kiv_pci_disable_device");
    tb::might_sleep("kiv_pci_disable_device");
    Board *b = tb::board::from_pci(dev, "kiv_pci_disable_device");
    if (!b)
        return;
    auto &impl = b->impl();
    std::lock_guard lk(impl.mu);
    tb::board::set_config_command(
        impl, tb::board::config_command(impl) &
                  static_cast<uint16_t>(~(tb::board::kCmdMemory | tb::board::kCmdMaster)));
    tb::event("disable_device %d", b->index());
}

int kiv_register_interrupt(kiv_u32 *irq, struct kivstr *dev, KivPciDev pdev, const char *name)
{
    tb::sched::point(tb::sched::Point::service, "kiv_register_interrupt");
    tb::might_sleep("kiv_register_interrupt");
    Board *b = tb::board::from_pci(pdev, "kiv_register_interrupt");
    if (!b)
        return -19;
    if (!irq || !dev || !name) {
        tb::fail("kiv_register_interrupt(board %d): null irq, record or name", b->index());
        return -22;
    }
    auto &impl = b->impl();
    std::lock_guard lk(impl.mu);
    // Double registration is checked before the scripted failure. So a second request fails even
    // when fail_irq is set.
    if (impl.irq_registered) {
        tb::fail("kiv_register_interrupt: board %d irq %u registered twice", b->index(), *irq);
        return -16;
    }
    if (impl.fail_irq) {
        tb::event("request_irq %u failed", *irq);
        return b->profile().irq_error;
    }
    // Only the line the mapping handed out exists; a board whose mapping
    // failed has none.
    if (*irq != b->irq() || !impl.win[0].mapped) {
        tb::event("request_irq %u failed", *irq);
        return -22;
    }
    impl.irq_registered = true;
    impl.irq_record = dev;
    tb::event("request_irq %u", *irq);
    return 0;
}

void kiv_free_irq(kiv_u32 irq, struct kivstr *dev, KivPciDev pdev)
{
    tb::sched::point(tb::sched::Point::service, "kiv_free_irq");
    tb::might_sleep("kiv_free_irq");
    Board *b = tb::board::from_pci(pdev, "kiv_free_irq");
    if (!b)
        return;
    auto &impl = b->impl();
    // The delivery lock is taken before the board mutex, the same order interrupt() uses, so the
    // two never wait on each other in reverse.
    std::lock_guard d(impl.delivery); // a running handler finishes first
    std::lock_guard lk(impl.mu);
    if (!impl.irq_registered) {
        tb::fail("kiv_free_irq: board %d irq %u is not registered", b->index(), irq);
        return;
    }
    // Both the irq number and the record must match the registration. On a mismatch the
    // registration stays in place.
    if (irq != b->irq() || dev != impl.irq_record) {
        tb::fail("kiv_free_irq: board %d freed irq %u with record %p; registered irq %u with "
                 "record %p",
                 b->index(), irq, static_cast<void *>(dev), b->irq(),
                 static_cast<void *>(impl.irq_record));
        return;
    }
    impl.irq_registered = false;
    impl.irq_record = nullptr;
    tb::event("free_irq %u", irq);
}

kiv_u32 kiv_pci_read_config(KivPciDev dev, kiv_u32 offset)
{
    tb::sched::point(tb::sched::Point::service, "kiv_pci_read_config");
    tb::might_sleep("kiv_pci_read_config");
    Board *b = tb::board::from_pci(dev, "kiv_pci_read_config");
    // A device that is not a board reads all ones.
    return b ? b->config_read(offset) : 0xFFFFFFFFu;
}

void kiv_pci_write_config(KivPciDev dev, kiv_u32 offset, kiv_u32 value)
{
    tb::sched::point(tb::sched::Point::service, "kiv_pci_write_config");
    tb::might_sleep("kiv_pci_write_config");
    Board *b = tb::board::from_pci(dev, "kiv_pci_write_config");
    if (b)
        b->config_write(offset, value);
}

} // extern "C"
