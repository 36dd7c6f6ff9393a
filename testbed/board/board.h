// Simulated boards: register windows behind ioread*/iowrite*, the PCI
// services that hand them to the core, and the interrupt line.
//
// A test creates boards with add(); the core finds them through the
// KivPciDev handle (the board's address). Every register access is
// decoded to (board, window, offset), checked, logged and then served by
// the register's behaviour: plain little-endian memory unless a behaviour
// claims the offset range. Later models (scatter-gather engine, remote
// registers, flash chips, FPGA ports, serial link) are behaviours.
//
// The PCI services leave these tb::event lines (n = board index, the
// core's unit number): "map_board n" (or "map_board n failed"),
// "unmap n window", "clear_master n", "disable_device n",
// "request_irq irq" (or "request_irq irq failed"), "free_irq irq".
// Board n has irq 32+n and window w at bus address
// 0xF0000000 + n*0x200000 + w*0x100000.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kiv_os_lnx.h"

struct kivstr;

namespace tb::board {

class Board;

inline constexpr int kWindows = 2;
inline constexpr uint32_t kConfigBytes = 256;
inline constexpr uint32_t kIrqBase = 32;
inline constexpr uint64_t kPhysBase = 0xF0000000u;
inline constexpr uint64_t kPhysStride = 0x200000u; // per board
inline constexpr uint64_t kPhysWindow1 = 0x100000u; // window 1 within the stride
inline constexpr uint32_t kMaxWindowBytes = 0x100000u;

enum class Dir : uint8_t { read, write };

// One register access as the core made it.
struct Access {
    int board;  // index in creation order (the core's unit number)
    int window; // 0 or 1
    uint32_t offset;
    int width;  // bytes: 1, 2 or 4
    Dir dir;
    uint32_t value; // value read or written

    bool operator==(const Access &) const = default;
};

// Selects accesses; an empty field matches anything.
struct Filter {
    std::optional<int> board = {};
    std::optional<int> window = {};
    std::optional<uint32_t> offset = {};
    std::optional<int> width = {};
    std::optional<Dir> dir = {};

    bool matches(const Access &a) const;
};

// What a behaviour sees of the board while it runs. Behaviours run with
// the board's lock held, so they may use the board's memory freely but
// must never deliver the interrupt themselves: they raise the line and
// the test delivers it.
struct Context {
    Board &board;
    int window;

    uint32_t load(uint32_t offset, int width) const;
    void store(uint32_t offset, int width, uint32_t value) const;
};

// Behaviour of a range of registers. The defaults are plain memory, so a
// behaviour overrides only the side it models.
class Behaviour {
public:
    virtual ~Behaviour() = default;
    virtual uint32_t read(Context &c, uint32_t offset, int width);
    virtual void write(Context &c, uint32_t offset, int width, uint32_t value);
};

// A behaviour made of two functions; either may be empty (plain memory).
class Hooks final : public Behaviour {
public:
    using ReadFn = std::function<uint32_t(Context &, uint32_t offset, int width)>;
    using WriteFn = std::function<void(Context &, uint32_t offset, int width, uint32_t value)>;
    Hooks(ReadFn r, WriteFn w) : on_read_(std::move(r)), on_write_(std::move(w)) {}
    uint32_t read(Context &c, uint32_t offset, int width) override;
    void write(Context &c, uint32_t offset, int width, uint32_t value) override;

private:
    ReadFn on_read_;
    WriteFn on_write_;
};

struct Profile {
    uint32_t window0_bytes = 0x10000;
    uint32_t window1_bytes = 0; // 0: the board has no second window
    uint16_t vendor_id = 0x1C0A;
    bool fail_mapping = false;
    bool fail_irq = false;
    int map_error = -5;  // what a failed mapping returns
    int irq_error = -16; // what a refused interrupt registration returns
    // Run once the board exists: how a profile brings its register models.
    std::vector<std::function<void(Board &)>> install = {};
};

// Per-kind access counts; they keep counting while the log is off.
struct Counts {
    uint64_t reads[5] = {};  // by width, index 1, 2 or 4
    uint64_t writes[5] = {};
    uint64_t total_reads() const { return reads[1] + reads[2] + reads[4]; }
    uint64_t total_writes() const { return writes[1] + writes[2] + writes[4]; }
};

class Board {
public:
    Board(int index, int id, Profile profile);
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    int index() const { return index_; }
    int id() const { return id_; }
    const Profile &profile() const { return profile_; }
    KivPciDev pci() { return reinterpret_cast<KivPciDev>(this); }
    uint32_t irq() const { return kIrqBase + static_cast<uint32_t>(index_); }
    uint32_t window_bytes(int window) const;
    uint64_t window_phys(int window) const;
    uint8_t *window_base(int window) const; // host address, mapped or not

    // Attach a behaviour to [offset, offset + bytes) of a window. Ranges
    // must not overlap (tb::fail otherwise). Returns the behaviour so a
    // test can query the model it attached.
    template <class B, class... Args>
    std::shared_ptr<B> attach(int window, uint32_t offset, uint32_t bytes, Args &&...args)
    {
        auto b = std::make_shared<B>(std::forward<Args>(args)...);
        attach_behaviour(window, offset, bytes, b);
        return b;
    }
    void attach_behaviour(int window, uint32_t offset, uint32_t bytes,
                          std::shared_ptr<Behaviour> b);
    void on(int window, uint32_t offset, uint32_t bytes, Hooks::ReadFn r,
            Hooks::WriteFn w = {});

    // Register memory without behaviours and without logging: how a test
    // presets or inspects a register.
    uint32_t peek(int window, uint32_t offset, int width = 4);
    void poke(int window, uint32_t offset, uint32_t value, int width = 4);

    // PCI state.
    bool mapped(int window) const;
    bool any_mapped() const;
    bool irq_registered() const;
    struct kivstr *irq_record() const;
    bool bus_master() const;
    bool enabled() const;
    uint32_t config_read(uint32_t offset);
    void config_write(uint32_t offset, uint32_t value);
    void set_fail_mapping(bool on);
    void set_fail_irq(bool on);

    // Interrupt line. interrupt() runs the registered handler on an
    // interrupt thread, waits for it and returns its result; -1 when no
    // handler is registered. It does not look at the line: a test may
    // deliver a spurious interrupt on purpose.
    void set_line(bool asserted);
    bool line() const;
    int interrupt();
    // Delivers only while the line is asserted; 0 otherwise.
    int interrupt_if_asserted();
    uint64_t interrupts_delivered() const;

    Counts counts() const;

    // Used by the stand-ins; not for tests.
    struct Impl;
    Impl &impl() { return *impl_; }

private:
    int index_;
    int id_;
    Profile profile_;
    std::unique_ptr<Impl> impl_;
};

// Boards live until the testbed is reset.
Board &add(int board_id, Profile profile = {});
Board &get(int index);
int count();
// Board behind a handle the core passed; tb::fail and null when unknown.
Board *from_pci(KivPciDev dev, const char *what);

// Interrupt entry the boards deliver to; kiv_intr unless a self-test
// installs a fake. Back to kiv_intr at reset.
using IntrEntry = int (*)(struct kivstr *);
void set_intr_entry(IntrEntry fn);
// The handler runs on the delivering thread itself, in interrupt context
// for the call, as a kernel takes an interrupt on the current task's CPU.
// For a caller that delivers between its own steps and holds nothing (the
// fuzz target): it saves two thread switches per delivery. Off at reset.
void set_inline_interrupts(bool on);

// Access log over all boards, in the order the accesses happened.
std::vector<Access> accesses(const Filter &f = {});
size_t count_accesses(const Filter &f);
// Values written to one register, oldest first.
std::vector<uint32_t> writes_to(int board, int window, uint32_t offset);
std::vector<uint32_t> reads_of(int board, int window, uint32_t offset);
void clear_accesses();
// Stress tests turn the log off; counts go on.
void set_access_logging(bool on);
// A real board ignores a write to a read-only register, and answers an
// access that covers only part of a modelled register. The models report
// either as the core's fault, unless accesses user programs ask for by
// register descriptor are being exercised (the fuzzer): then they are only
// counted. Strict again at every reset.
void set_program_accesses_tolerated(bool on);
// For the models: true when such an access is to be reported.
bool program_access_is_fault();
size_t program_accesses_tolerated();
Counts counts();

// At module stop: every window unmapped, no interrupt registered. Reports
// what is left through tb::fail and returns false.
bool check_released();

// Printable form of an access, for failure messages.
std::string describe(const Access &a);

} // namespace tb::board
