// Simulated configuration PROMs behind the PROM address (0x80) and data
// (0x84) registers of window 0, one model per access family:
//   - ParallelPort: a byte-wide NOR chip (AMD command set: unlock cycles,
//     program, sector erase, autoselect, data/toggle polling) reached
//     directly through address and data, and optionally through the boot
//     controller's command words in the data register;
//   - SpiFlash: an SPI flash clocked one bit per write of the 16-bit data
//     port (signature, status, write enable, page program, sector erase,
//     fast read);
//   - MicronFlash: an N25Q/MT25Q serial flash behind the byte bridge (JEDEC
//     id, 4-byte address mode, extended address register, flag status),
//     with the bridge's id and version registers;
//   - Bridge16: a 16-bit S29GL NOR chip (write buffer, sector erase)
//     behind the command bridge, in its F16 and F16A variants.
// Every model can fail the way the driver must cope with: never ready,
// program that does not take, write enable refused, silent signature.
//
// The models run inside the board's lock (they are behaviours) and count
// with plain integers: whole-chip programs make hundreds of millions of
// accesses, so a test that runs one turns the board's access log off and
// reads these counters instead.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/poll_watch.h"

namespace tb::board::flash {

inline constexpr uint32_t kAddrReg = 0x80;
inline constexpr uint32_t kDataReg = 0x84;
inline constexpr uint32_t kPortBytes = 8; // 0x80-0x87

// What a model does when it should work.
struct Faults {
    bool never_ready = false;        // an operation, once started, never ends
    bool no_program = false;         // programs and erases leave the cells alone
    bool refuse_write_enable = false; // serial flash: the latch never sets
};

// ---- byte-wide parallel NOR ----------------------------------------------------

struct NorPart {
    const char *name;
    uint32_t size;         // bytes, a power of two
    uint32_t sector;       // bytes
    uint32_t unlock1;      // first unlock address as the chip decodes it
    uint32_t unlock2;
    uint32_t unlock_mask;  // address bits the chip decodes for commands
    uint8_t manufacturer;
    uint8_t device;
};

inline constexpr NorPart kAm29F010{"Am29F010", 0x20000, 0x4000, 0x5555, 0x2AAA, 0x7FFF, 0x01, 0x20};
inline constexpr NorPart kAm29LV040B{"Am29LV040B", 0x80000, 0x10000, 0x555, 0x2AA, 0x7FF, 0x01, 0x4F};
inline constexpr NorPart kM29W040B{"M29W040B", 0x80000, 0x10000, 0x5555, 0x2AAA, 0x7FFF, 0x20, 0xE3};
// Byte mode of the S29GL family: 0xAAA/0x555.
inline constexpr NorPart kS29GL064N{"S29GL064N", 0x800000, 0x10000, 0xAAA, 0x555, 0xFFF, 0x01, 0x7E};

class NorChip {
public:
    explicit NorChip(const NorPart &part);

    uint8_t read(uint32_t addr);             // one bus read cycle
    void write(uint32_t addr, uint8_t v);    // one bus write cycle

    const NorPart &part() const { return part_; }
    std::vector<uint8_t> &mem() { return mem_; }
    Faults faults;
    // Status reads a program or an erase stays busy for.
    int program_busy_reads = 1;
    int erase_busy_reads = 3;

    // Counters since creation.
    uint64_t programs = 0;   // bytes programmed (or tried, with no_program)
    uint64_t erases = 0;     // sector erases started
    uint64_t status_reads = 0;
    uint64_t resets = 0;     // read-array commands
    std::vector<uint32_t> erased_sectors; // addresses of sector erases, in order

private:
    enum class State { read, unlock1, unlock2, program, erase_arm, erase_unlock1, erase_unlock2, autoselect };
    bool is(uint32_t addr, uint32_t unlock) const { return (addr & part_.unlock_mask) == unlock; }

    NorPart part_;
    std::vector<uint8_t> mem_;
    State state_ = State::read;
    bool autoselect_ = false;
    int busy_ = 0;          // status reads left; < 0 forever
    bool erasing_ = false;
    uint8_t busy_data_ = 0; // what a program in progress writes
    uint8_t toggle_ = 0;
    uint32_t last_read_ = 0;
    PollWatch poll_; // reads of one address with no bus write between
};

// The PROM registers of a board with a parallel flash: the direct
// interface always, and a boot controller when fitted.
class ParallelPort final : public Behaviour {
public:
    ParallelPort(const NorPart &part, bool boot_controller);
    static std::shared_ptr<ParallelPort> install(Board &b, const NorPart &part, bool boot_controller);

    NorChip &chip() { return chip_; }
    bool boot_controller() const { return bt_; }
    uint8_t bt_status = 0;      // the controller's status byte (id bits 2-6)
    uint8_t direct_status = 0;  // bits 8-15 of the data register on the direct interface

    uint32_t read(Context &c, uint32_t offset, int width) override;
    void write(Context &c, uint32_t offset, int width, uint32_t value) override;

private:
    NorChip chip_;
    bool bt_;
    uint32_t addr_reg_ = 0;
    uint32_t data_latch_ = 0;
    bool direct_read_ = false; // the last address word asked for a read
    uint32_t bt_addr_ = 0;
    enum class BtMode { idle, flash, status, present } bt_mode_ = BtMode::idle;
    uint8_t bt_byte_ = 0;
    PollWatch poll_; // data reads with no write between
};

// ---- SPI flash ------------------------------------------------------------------------

struct SpiPart {
    const char *name;
    uint32_t size;
    uint8_t signature; // answer to 0xAB
};

inline constexpr SpiPart kW25P16{"W25P16", 0x200000, 0x14};

class SpiFlash final : public Behaviour {
public:
    explicit SpiFlash(const SpiPart &part);
    static std::shared_ptr<SpiFlash> install(Board &b, const SpiPart &part);

    std::vector<uint8_t> &mem() { return mem_; }
    Faults faults;
    uint8_t signature;
    // The board's PROM status byte (id bits 2-6), answered to the 32-bit
    // presence and status words the PROM detection writes.
    uint8_t id_status = 0x05 << 2;
    int silent_signatures = 0;  // the next n signature commands answer 0
    int program_busy_reads = 2; // status bytes a page program stays busy for
    int erase_busy_reads = 5;

    uint64_t page_programs = 0;
    uint64_t status_reads = 0;
    uint64_t protocol_errors = 0; // words without the clock bit
    std::vector<uint32_t> erased_sectors;
    std::vector<uint8_t> opcodes; // every command's opcode, in order

    uint32_t read(Context &c, uint32_t offset, int width) override;
    void write(Context &c, uint32_t offset, int width, uint32_t value) override;

private:
    void byte_in(uint8_t b);
    void finish();
    uint8_t next_out();
    void start_output();

    SpiPart part_;
    std::vector<uint8_t> mem_;
    uint32_t word_ = 0; // the last 32-bit word of the data register
    bool selected_ = false;
    uint8_t shift_ = 0;
    int bits_ = 0;
    std::vector<uint8_t> cmd_; // opcode and the bytes after it
    bool output_ = false;
    uint8_t out_byte_ = 0;
    int out_bit_ = 7;
    uint32_t out_addr_ = 0;
    bool wel_ = false;
    int busy_ = 0;
    PollWatch poll_; // data reads since a command other than READ STATUS
};

// ---- Micron serial flash behind the byte bridge -----------------------------------------

struct MicronPart {
    const char *name;
    uint32_t size;
    uint8_t capacity; // JEDEC capacity code
};

inline constexpr MicronPart kN25Q064A{"N25Q064A", 0x800000, 0x17};
inline constexpr MicronPart kN25Q128A{"N25Q128A", 0x1000000, 0x18};
inline constexpr MicronPart kN25Q256A{"N25Q256A", 0x2000000, 0x19};

class MicronFlash final : public Behaviour {
public:
    explicit MicronFlash(const MicronPart &part);
    static std::shared_ptr<MicronFlash> install(Board &b, const MicronPart &part);

    std::vector<uint8_t> &mem() { return mem_; }
    Faults faults;
    uint8_t manufacturer = 0x20;
    uint8_t capacity;
    uint8_t block_protect = 0; // status bits 2-4 and 6; any set protects the whole chip
    // N25Q/MT25Q parts keep the error bits of a refused program or erase in
    // their flag status register (0x70) until CLEAR FLAG STATUS (0x50);
    // false: a part without one, whose 0x70 answers nothing (0xFF).
    bool has_flag_status = true;
    uint16_t pal_id = 0;       // bridge register 8: the board's PROM id word
    uint16_t version = 0x0100; // bridge register 9
    int program_busy_reads = 2;
    int erase_busy_reads = 5;

    bool four_byte() const { return four_byte_; }
    uint8_t ext_addr() const { return ext_; }
    bool write_enabled() const { return wel_; }
    uint8_t flag_status() const;

    uint64_t page_programs = 0;
    uint64_t words = 0; // flash words the bridge took
    uint64_t status_reads = 0;
    std::vector<uint32_t> erased_sectors;
    std::vector<uint8_t> opcodes;
    std::vector<uint32_t> program_addrs; // start address of every page program

    uint32_t read(Context &c, uint32_t offset, int width) override;
    void write(Context &c, uint32_t offset, int width, uint32_t value) override;

private:
    uint8_t shift(uint8_t out);
    void deselect();
    uint32_t address_bytes() const { return four_byte_ ? 4 : 3; }
    uint32_t full_address() const;
    uint8_t status();

    MicronPart part_;
    std::vector<uint8_t> mem_;
    uint32_t latch_ = 0;
    uint32_t last_toggle_ = 0;
    bool selected_ = false;
    std::vector<uint8_t> cmd_;
    uint32_t addr_ = 0;
    uint32_t pos_ = 0; // output bytes so far
    bool wel_ = false;
    bool four_byte_ = false;
    uint8_t ext_ = 0;
    int busy_ = 0;
    bool protection_error_ = false;
    bool erase_error_ = false;
    bool program_error_ = false;
    uint8_t page_[256];
    uint32_t page_bytes_ = 0;
    PollWatch poll_; // data reads outside data commands, since the last one
};

// ---- 16-bit flash behind the command bridge ----------------------------------------------

struct Nor16Part {
    const char *name;
    uint32_t words;        // size in 16-bit words
    uint32_t sector_words; // 64K words (128 KB)
};

inline constexpr Nor16Part kS29GL256S{"S29GL256S", 0x1000000, 0x10000};
inline constexpr Nor16Part kS29GL512S{"S29GL512S", 0x2000000, 0x10000};
inline constexpr Nor16Part kS29GL01GS{"S29GL01GS", 0x4000000, 0x10000};

class Bridge16 final : public Behaviour {
public:
    Bridge16(const Nor16Part &part, bool variant_a);
    static std::shared_ptr<Bridge16> install(Board &b, const Nor16Part &part, bool variant_a);

    std::vector<uint16_t> &mem() { return mem_; }
    Faults faults;
    uint16_t id_word = 0;      // status word bits: id in 2-6, extended id in 8-15, bit 0 unprotected
    uint16_t version = 0x0200; // bridge register 9
    int program_busy_polls = 2; // status evaluations a buffer program stays busy for
    int erase_busy_polls = 10;

    uint32_t control() const { return control_; }
    uint64_t buffer_programs = 0;
    uint64_t words_programmed = 0;
    uint64_t aborts = 0;  // write-buffer sequences the chip refused
    uint64_t resets = 0;  // control-register reset pulses
    uint64_t status_polls = 0;
    std::vector<uint32_t> erased_sectors; // word addresses
    std::vector<std::pair<uint32_t, uint32_t>> buffers; // (start, words) of each confirmed buffer

    uint32_t read(Context &c, uint32_t offset, int width) override;
    void write(Context &c, uint32_t offset, int width, uint32_t value) override;

private:
    void execute(uint32_t code, uint32_t val);
    void cycle(uint32_t addr, uint32_t v);
    bool busy_poll();
    uint16_t read_word(uint32_t addr);
    void abort_buffer();

    enum class State { read, unlock1, unlock2, buffer_count, buffer_load, erase_arm, erase_unlock1, erase_unlock2 };
    Nor16Part part_;
    bool variant_a_;
    std::vector<uint16_t> mem_;
    uint32_t pending_ = 0;
    uint32_t latch_ = 0;
    uint32_t addr_ = 0;
    uint32_t control_ = 0;
    State state_ = State::read;
    int busy_ = 0;
    uint32_t buf_start_ = 0;
    uint32_t buf_count_ = 0;
    std::vector<uint16_t> buf_;
    PollWatch poll_; // data reads since the last command the bridge executed
};

} // namespace tb::board::flash
