// Inside of a simulated board, shared by the register decoder and the PCI
// services. Not for tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "board/board.h"
#include "board/cause_at.h"

namespace tb::board {

struct Range {
    uint32_t end; // one past the last byte
    std::shared_ptr<Behaviour> behaviour;
};

struct Window {
    std::unique_ptr<uint8_t[]> mem;
    uint32_t bytes = 0;
    bool mapped = false;
    std::map<uint32_t, Range> ranges; // by first byte
    // The range that served the last access (a hot register is hit over
    // and over); dropped whenever ranges change.
    uint32_t hot_start = 0, hot_end = 0;
    Behaviour *hot = nullptr;
    // Likewise the stretch of plain memory (no range) of the last miss.
    uint32_t plain_start = 0, plain_end = 0;
};

// The board's interrupt context: one thread, taken at the first delivery
// and held until the board goes, runs each handler call it is handed and
// hands back the result. A thread per delivery would cost more than the
// handler; a thread per board too, where a test makes boards by the
// thousand (the fuzz target), so a board that goes hands its thread to
// the next board instead of ending it.
class InterruptThread {
public:
    InterruptThread();
    ~InterruptThread();
    InterruptThread(const InterruptThread &) = delete;
    InterruptThread &operator=(const InterruptThread &) = delete;

    // An idle thread: one a board gave back, or a new one.
    static InterruptThread *take();
    // Gives t back; it must be idle (the board's deliveries have returned).
    struct GiveBack {
        void operator()(InterruptThread *t) const;
    };

    // Runs fn in interrupt context and waits for it.
    int run(const std::function<int()> &fn);

private:
    void loop();

    std::mutex m_;
    std::condition_variable cv_;
    const std::function<int()> *job_ = nullptr; // guarded by m_
    int result_ = 0;
    bool done_ = false;
    bool stop_ = false;
    std::thread thread_;
};

struct Board::Impl {
    // Recursive so that a behaviour may peek and poke its own board.
    mutable std::recursive_mutex mu;
    Window win[kWindows];
    uint8_t config[kConfigBytes] = {};
    bool fail_mapping = false;
    bool fail_irq = false;
    bool irq_registered = false;
    struct kivstr *irq_record = nullptr;
    Counts counts;
    // Causes raised at an access (cause_at.h), all under mu.
    struct ArmedCause {
        Cause cause;
        int channel;
        uint64_t nth;
        uint64_t at; // the value of `accesses` that fires it
    };
    uint64_t accesses = 0;
    std::vector<ArmedCause> armed;
    std::vector<Raised> raised;

    std::atomic<bool> line{false};
    // One handler run at a time per board, and kiv_free_irq waits for a
    // running one, as the kernel's free_irq does.
    std::mutex delivery;
    std::atomic<uint64_t> delivered{0};
    std::unique_ptr<InterruptThread, InterruptThread::GiveBack> intr_thread; // guarded by delivery
};

// PCI command register bits the services keep up to date.
inline constexpr uint16_t kCmdMemory = 0x0002;
inline constexpr uint16_t kCmdMaster = 0x0004;

uint16_t config_command(const Board::Impl &b);
void set_config_command(Board::Impl &b, uint16_t cmd);

IntrEntry intr_entry();
// True while the calling thread runs a behaviour, i.e. holds a board lock.
bool in_behaviour();

// Raises what is armed for the access just counted; with mu held.
void raise_armed(Board &b, int window, uint32_t offset, int width, Dir dir, uint32_t value);

// Counts the access and raises what is armed for it; with mu held, before
// the access is served. Inline, and the rare part out of line, because it
// runs on every access (an SPI sector rewrite clocks millions).
inline void cause_at_access(Board &b, int window, uint32_t offset, int width, Dir dir,
                            uint32_t value)
{
    Board::Impl &im = b.impl();
    ++im.accesses;
    if (!im.armed.empty())
        raise_armed(b, window, offset, width, dir, value);
}

// Registered once, on the first board: testbed reset drops every board.
void ensure_reset_hook();

} // namespace tb::board
