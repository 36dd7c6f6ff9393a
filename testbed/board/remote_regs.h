// The remote (interface) register file of a simulated board and the
// indirect registers behind it.
//
// Window 0 bytes 0xC4-0xC7 are the DMA configuration word (byte 0xC4 the
// remote index, 0xC5 the interrupt configuration); byte 0xCC carries the
// data of the remote register the index selects. Behind that pair:
//   - 256 remote registers, plain bytes unless a model or a test hook
//     claims the number;
//   - the indirect pair (0x02-0x09): address, data and a status register
//     with the width of the current address and a ready bit that appears
//     on the k-th status read (or never);
//   - class-1 registers at a movable base (address bytes, then data);
//   - the remote bus (0x44-0x4C): address, data and a control register
//     whose done bit appears on the k-th poll after a read (or never).
// Which numbers the models claim depends on the board id (layout_for).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "board/board.h"

namespace tb::board {

inline constexpr uint32_t kDmaCfgOffset = 0xC4;  // 32-bit DMA configuration
inline constexpr uint32_t kRemoteIndex = 0xC4;   // byte 0 of it
inline constexpr uint32_t kIntCfgOffset = 0xC5;  // byte 1 of it
inline constexpr uint32_t kRemoteData = 0xCC;
inline constexpr uint32_t kDmaCfgDoneBit = 1u << 20; // DMACFG: interface FPGA configured

// Remote register numbers of the models.
namespace remote {
inline constexpr uint8_t kIntfcCfg = 0x00;
inline constexpr uint8_t kInd2Addr2 = 0x02;
inline constexpr uint8_t kInd2Addr1 = 0x03;
inline constexpr uint8_t kInd2Addr0 = 0x04;
inline constexpr uint8_t kInd2Data0 = 0x05;
inline constexpr uint8_t kInd2Stat = 0x06;
inline constexpr uint8_t kInd2Data1 = 0x07;
inline constexpr uint8_t kInd2Data2 = 0x08;
inline constexpr uint8_t kInd2Data3 = 0x09;
inline constexpr uint8_t kRukReg06 = 0x06;
inline constexpr uint8_t kRukReg07 = 0x07;
inline constexpr uint8_t kClass7Addr = 0x44; // 4 bytes
inline constexpr uint8_t kClass7Data = 0x48; // 4 bytes
inline constexpr uint8_t kClass7Ctrl = 0x4C;
inline constexpr uint8_t kClass1Base = 0x60;
inline constexpr uint8_t kInd2Ready = 0x04;  // status bit
inline constexpr uint8_t kClass7Done = 0x04; // control bit
} // namespace remote

// What the shared remote numbers mean on a board id.
struct RemoteLayout {
    bool indirect_pair = true; // 0x02-0x09; ruk boards with direction drivers use 0x06/0x07
    bool remote_bus = true;    // 0x44-0x4C
    uint8_t class1_base = remote::kClass1Base;
};
RemoteLayout layout_for(int board_id);

// A model of DMACFG bits 16-21 (the FPGA configuration port): told of every
// write that reaches bytes 2-3, asked for bits 20-21 on every read of byte 2.
// Called with the board's and the remote model's locks held.
class DmaCfgPort {
public:
    virtual ~DmaCfgPort() = default;
    virtual void written(uint32_t word) = 0; // the whole register as now stored
    virtual int lines() = 0;                 // bits 20-21 to show, or -1: leave them
};

// One access to a remote register, through the data byte.
struct RemoteAccess {
    Dir dir;
    uint8_t reg;
    uint8_t value;
    bool operator==(const RemoteAccess &) const = default;
};

class RemoteRegs final : public Behaviour {
public:
    using ReadFn = std::function<uint8_t(uint8_t reg)>;
    using WriteFn = std::function<void(uint8_t reg, uint8_t value)>;

    explicit RemoteRegs(RemoteLayout layout) : layout_(layout) {}

    // Attaches the model to window 0 of the board (0xC4-0xC7 and 0xCC).
    static std::shared_ptr<RemoteRegs> install(Board &b, RemoteLayout layout);
    static std::shared_ptr<RemoteRegs> install(Board &b) { return install(b, layout_for(b.id())); }
    // The model installed on a board; null when none.
    static RemoteRegs *of(const Board &b);

    // ---- the plain register file ----
    uint8_t reg(uint8_t n) const;
    void set_reg(uint8_t n, uint8_t v);
    // A hook claims one number before any model; either side may be empty
    // (that side stays plain).
    void on_register(uint8_t n, ReadFn r, WriteFn w = {});

    // Remote accesses through the data byte, oldest first.
    std::vector<RemoteAccess> log() const;
    std::vector<uint8_t> writes_to(uint8_t n) const;
    size_t reads_of(uint8_t n) const;
    void clear_log();

    // ---- locking contract ----
    // While on, an access that touches the remote index or data byte from
    // a thread that does not hold the board critical section fails the
    // test; with intcfg also the interrupt-configuration byte.
    void require_critical_section(bool on, bool intcfg = false);
    size_t unlocked_accesses() const;

    // ---- board-level wiring ----
    // The interrupt-configuration byte as last written through the model
    // (0 at install); lock-free, for the board's interrupt line.
    uint8_t intcfg() const { return intcfg_.load(); }
    // Runs after every write that reaches byte 0xC5, with the new byte, the
    // board's and the model's locks held: it may only touch atomics.
    void set_intcfg_listener(std::function<void(uint8_t)> fn);
    // While set, DMACFG bit 20 reads from this source instead of memory.
    // Called under the same locks as the listener.
    void set_done_source(std::function<bool()> fn);
    // The FPGA configuration port; it comes before the done source.
    void set_config_port(std::shared_ptr<DmaCfgPort> port);

    // ---- indirect pair (0x02-0x09) ----
    uint32_t ind2_word(uint32_t addr) const;
    void set_ind2_word(uint32_t addr, uint32_t v);
    // Status bits 0-1 (the width: 1-3, 0 = 4 bytes).
    void set_ind2_width_bits(uint8_t bits);
    // Ready shows from the k-th status read after the last address or
    // status write; nullopt: never.
    void set_ind2_ready_after(std::optional<int> k);
    size_t ind2_status_reads() const;

    // ---- class 1 ----
    void set_class1_base(uint8_t base);
    uint8_t class1_byte(uint32_t addr) const;
    void set_class1_byte(uint32_t addr, uint8_t v);

    // ---- remote bus (class 7) ----
    uint32_t class7_word(uint32_t addr) const;
    void set_class7_word(uint32_t addr, uint32_t v);
    // Done shows on the k-th control read after a read command; nullopt: never.
    void set_class7_done_after(std::optional<int> k);
    size_t class7_polls() const; // control reads since the last read command

    // Behaviour
    uint32_t read(Context &c, uint32_t offset, int width) override;
    void write(Context &c, uint32_t offset, int width, uint32_t value) override;

private:
    uint8_t remote_read(uint8_t n);
    void remote_write(uint8_t n, uint8_t v);
    bool model_read(uint8_t n, uint8_t *v);
    bool model_write(uint8_t n, uint8_t v);
    void check_lock(Context &c, uint32_t offset, int width, Dir dir);
    uint32_t ind2_addr() const;
    uint32_t le32(uint8_t first) const;

    mutable std::recursive_mutex mu_;
    RemoteLayout layout_;
    uint8_t regs_[256] = {};
    std::map<uint8_t, std::pair<ReadFn, WriteFn>> hooks_;
    std::vector<RemoteAccess> log_;
    std::atomic<uint8_t> intcfg_{0};
    std::function<void(uint8_t)> intcfg_listener_;
    std::function<bool()> done_source_;
    std::shared_ptr<DmaCfgPort> port_;
    bool require_lock_ = false;
    bool require_lock_intcfg_ = false;
    size_t unlocked_ = 0;

    std::map<uint32_t, uint32_t> ind2_mem_;
    uint8_t ind2_latch_[4] = {};
    uint8_t ind2_width_bits_ = 0;
    std::optional<int> ind2_ready_after_ = 1;
    size_t ind2_reads_ = 0;

    std::map<uint32_t, uint8_t> class1_mem_;

    std::map<uint32_t, uint32_t> class7_mem_;
    std::optional<int> class7_done_after_ = 1;
    bool class7_reading_ = false;
    size_t class7_polls_ = 0;
};

// A board profile that installs the remote model of the board's id (and,
// when window1_bytes is given, a second window of that size).
Profile remote_profile(uint32_t window1_bytes = 0, Profile base = {});

} // namespace tb::board
