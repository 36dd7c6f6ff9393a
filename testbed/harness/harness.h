// Fixtures for driving the core: load it with a list of boards, act as
// user processes, send ioctl requests as 64- and 32-bit callers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Kiv_Dev.h"
#include "board/board.h"
#include "board/sg_engine.h"

namespace tb::harness {

// ---- processes ---------------------------------------------------------------

// A user process: its own pid (2000 up, fresh for every test), its own
// user memory, and threads that act as it.
class Process {
public:
    Process();
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    kiv_pid_t pid() const { return pid_; }

    // Zero-filled user memory of this process (guarded on both sides).
    void *alloc(size_t bytes);
    // Below 4 GiB, where a 32-bit caller's pointers reach.
    void *alloc32(size_t bytes);
    // Test-side access to the process's memory (the core never gets an
    // accessible user address; see tb::os::user_view).
    void write(void *user_addr, const void *src, size_t n);
    void read(const void *user_addr, void *dst, size_t n) const;
    std::vector<uint8_t> read(const void *user_addr, size_t n) const;
    // The accessible view of [user_addr, user_addr+n); fails the test when
    // the range is not this process's.
    void *view(const void *user_addr, size_t n) const;
    void *put(const void *src, size_t n); // alloc and fill
    template <class T>
    T *put(const T &v)
    {
        return static_cast<T *>(put(&v, sizeof v));
    }

    // Runs fn on a thread acting as this process and waits for it; called
    // from such a thread, runs fn in place.
    void run(const std::function<void()> &fn);
    // The same without waiting; join() waits. One started thread at a time.
    void start(std::function<void()> fn);
    void join();

    // While it lives, the calling thread acts as the process and run()
    // from it runs in place: for a test that makes many short calls of one
    // process from its own thread, where a thread each costs more than the
    // calls. A call that sleeps holds up the test's thread.
    class Here {
    public:
        explicit Here(const Process &p);
        ~Here();
        Here(const Here &) = delete;
        Here &operator=(const Here &) = delete;

    private:
        kiv_pid_t saved_pid_, saved_acting_;
    };

private:
    kiv_pid_t pid_;
    std::thread thread_;
};

// ---- ioctl requests --------------------------------------------------------------

inline constexpr uint32_t kIoctlCmd = KIV_IOCTL_CMD;
inline constexpr uint32_t kIoctlCmd32 = KIV_IOCTL_CMD32;
inline constexpr uint8_t kOutFill = 0xA5; // output bytes the core did not write

// The request records byte for byte, as a user program lays them out.
std::array<uint8_t, 40> record64(uint32_t device, uint32_t code, uint32_t in_size,
                                 uint32_t out_size, uint32_t bytes_returned, uint64_t in_buffer,
                                 uint64_t out_buffer);
std::array<uint8_t, 28> record32(uint32_t device, uint32_t code, uint32_t in_size,
                                 uint32_t out_size, uint32_t bytes_returned, uint32_t in_buffer,
                                 uint32_t out_buffer);

struct Request {
    uint32_t code = 0;
    std::vector<uint8_t> in = {}; // argument bytes; empty: inSize 0, null inBuffer
    uint32_t out_size = 0;        // 0: null outBuffer
    bool is32 = false;            // 32-bit caller and record
    // Fields sent as given instead of derived: the command word (default:
    // the one for the record kind), inSize and outSize.
    std::optional<uint32_t> cmd = {};
    std::optional<uint32_t> in_size = {};
    std::optional<uint32_t> out_size_field = {};
    // Answer at inBuffer: inSize 0, inBuffer holds `in` (padded to
    // out_size), and outBuffer is still given so a test sees it untouched.
    bool in_place = false;
    uint32_t device = 0;

    template <class T>
    Request &arg(const T &v)
    {
        in.resize(sizeof v);
        std::memcpy(in.data(), &v, sizeof v);
        return *this;
    }
};

struct Reply {
    int result = 0;
    uint32_t bytes_returned = 0;   // as found in the caller's record afterwards
    std::vector<uint8_t> out;      // the out_size bytes of the result buffer
    std::vector<uint8_t> record;   // the caller's record afterwards
    std::vector<uint8_t> in_after; // the argument buffer afterwards

    template <class T>
    T as() const
    {
        T v{};
        if (!out.empty())
            std::memcpy(&v, out.data(), std::min(sizeof v, out.size()));
        return v;
    }
};

// A request laid out in the process's memory, ready for the call.
struct Laid {
    bool ok = false; // every piece of user memory was had
    bool is32 = false;
    uint32_t cmd = 0;
    void *record = nullptr;
    size_t record_bytes = 0;
    void *in = nullptr; // argument (and, in place, answer) buffer
    size_t in_bytes = 0;
    void *out = nullptr;
    uint32_t out_bytes = 0;
};
Laid lay_out(Process &p, const Request &r);
// Reads the caller's record and buffers back after the call.
Reply collect(const Process &p, const Laid &l, bool in_place, int result);

// Lays the request out, calls kiv_private_ioctl as the process and reads
// everything back.
Reply ioctl(Process &p, Kiv_Dev *dev, const Request &r);
// The bare call: a record the test laid out itself.
int ioctl_raw(Process &p, Kiv_Dev *dev, uint32_t cmd, void *record, bool is32);

// ---- the first named failure ----------------------------------------------------------

// Exit code of a test program ended at the testbed's first named failure.
inline constexpr int kFirstFailureExit = 3;

// For a program of testbed self-tests, each of which plants failures and
// takes them itself: failures are only recorded, as they were before the
// first-failure exit (the hook is dropped). Called from a static initialiser:
//   const bool kPlants = tb::harness::every_test_plants_failures();
bool every_test_plants_failures();

// ---- stress rounds -----------------------------------------------------------------------

// Rounds a stress loop runs: $KIV_STRESS_ROUNDS when set (the soak runs),
// else the loop's own count, which is what CI runs.
int stress_rounds(int ci_default);

// ---- log -------------------------------------------------------------------------------

// Captured kiv_printk lines that contain text.
std::vector<std::string> log_matching(const std::string &text);
size_t log_count(const std::string &text);

// ---- the core fixture ----------------------------------------------------------------

struct StartOptions {
    std::vector<int> fail_mapping = {}; // board positions in the start list
    std::vector<int> fail_irq = {};
    std::vector<board::Profile> profiles = {}; // by position; missing ones get the default
    unsigned memsize = 0;
    bool init_hw = true; // run kiv_init_board_specific_hw on every minor
};

class CoreTest : public ::testing::Test {
protected:
    // Makes the boards, starts the core, and on success runs the
    // board-specific initialisation of every minor. Returns the start's
    // result.
    int start(std::vector<int> board_ids, StartOptions opts = {});
    // The same with DMA boards: remote registers, one engine per channel,
    // KIV_STATUS and the interrupt line (board::dma_board_profile); the
    // first flush of a transfer is off, as a board without FIFO data has it.
    int start_dma(std::vector<int> board_ids, StartOptions opts = {});
    board::sg::Engine &engine(int board, int channel = 0);
    // Moves the board's engine and delivers its interrupt while the line is
    // up, until done() holds or nothing moves any more. True when done()
    // held. Call it only while no process thread runs in the core.
    bool pump(int board, const std::function<bool()> &done, int channel = 0,
              int max_rounds = 10000);
    // Moves the board's engine and delivers its interrupts until nothing
    // moves any more: a completion, or nothing while no transfer runs. True
    // when anything happened (a world step of the interleaving explorer).
    bool run_to_rest(int b = 0, int channel = 0, int max_rounds = 1000);
    // Delivers board b's interrupt while its line is up, each one claimed
    // by the handler, at most max times; fails when the line stays up.
    // The number delivered.
    int deliver_while_up(int b = 0, int max = 4200);
    // Stops the core, then checks that nothing was leaked, no window is
    // left mapped and no interrupt registered. True when all held.
    bool stop();
    void TearDown() override;

    bool started() const { return started_; }
    int start_result() const { return start_result_; }
    int minors() const { return static_cast<int>(devs_.size()); }
    Kiv_Dev *dev(int minor);
    board::Board &board(int i);
    // kiv_init_board_specific_hw's result per minor.
    const std::vector<int> &hw_results() const { return hw_results_; }

private:
    bool started_ = false;
    int start_result_ = 0;
    std::vector<BoardValues> values_;
    std::vector<int> board_index_;
    std::vector<Kiv_Dev *> devs_;
    std::vector<int> hw_results_;
};

// Failures recorded so far in the running test: how a replay tells that
// one of its runs failed.
size_t current_test_failures();

} // namespace tb::harness
