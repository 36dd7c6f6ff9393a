// The simulated PROMs: parallel NOR with the boot controller, SPI flash,
// Micron serial flash behind the byte bridge, 16-bit NOR behind the
// command bridge.
#include "board/flash_chips.h"

#include <algorithm>

#include "os/tb.h"

namespace tb::board::flash {

namespace {

// Every port model here is attached through this helper: it passes window 0, kAddrReg and
// kPortBytes to Board::attach with the model's constructor arguments, so all models share the same
// address/data register pair.
template <class M, class... Args> std::shared_ptr<M> attach_port(Board &b, Args &&...args)
{
    return b.attach<M>(0, kAddrReg, kPortBytes, std::forward<Args>(args)...);
}

// Only kDataReg counts as the data register. Every other offset in the port is treated as the
// address register or handed to the Behaviour base.
bool is_data(uint32_t offset) { return offset == kDataReg; }

// Busy countdown: > 0 reads left, < 0 forever, 0 idle. Gives true while busy.
bool count_down(int &busy)
{
    // A negative count is never decremented, so a never_ready fault stays busy for good. Callers
    // differ on when they sample it: NorChip checks busy_ before calling, so busy 2 gives two
    // status reads, while SpiFlash takes the result, so busy 2 gives one busy status byte and then
    // idle.
    if (busy > 0)
        --busy;
    return busy != 0;
}

// A never_ready fault gives -1 (busy forever). A negative n is clamped to 0, so the operation
// completes at once.
int busy_for(const Faults &f, int n) { return f.never_ready ? -1 : std::max(n, 0); }

} // namespace

// ---- byte-wide NOR ----------------------------------------------------------------

NorChip::NorChip(const NorPart &part) : part_(part), mem_(part.size, 0xFF) {}

uint8_t NorChip::read(uint32_t addr)
{
    // Masking wraps the address into the part, which needs part_.size to be a power of two, e.g.
    // size 0x80000 maps 0x80010 to 0x10.
    addr &= part_.size - 1;
    // poll_ is told about a move only when the read address changes, so repeated reads of one
    // address are not reported as moves.
    if (addr != last_read_) {
        poll_.moved();
        last_read_ = addr;
    }
    poll_.read(part_.name);
    // While an embedded operation runs, reads return status instead of data. Each one counts in
    // status_reads and runs the countdown.
    if (busy_) {
        ++status_reads;
        count_down(busy_);
        // Data polling: bit 7 inverted (0 while erasing), bit 6 toggling.
        toggle_ ^= 0x40;
        // Bit 6 flips on every busy read. Bit 7 is the inverse of the programmed byte's bit 7 and
        // is 0 throughout an erase. For example, after programming 0x80 the reads alternate 0x40,
        // 0x00, 0x40.
        return static_cast<uint8_t>((erasing_ ? 0 : (~busy_data_ & 0x80)) | toggle_);
    }
    // Autoselect answers the manufacturer at even addresses and the device at odd ones, whatever
    // the memory holds, until a 0xF0 reset.
    if (autoselect_)
        return (addr & 1) ? part_.device : part_.manufacturer;
    return mem_[addr];
}

void NorChip::write(uint32_t addr, uint8_t v)
{
    addr &= part_.size - 1;
    poll_.moved();
    // While busy every bus write is dropped without changing state, 0xF0 resets included.
    if (busy_)
        return; // an embedded operation ignores the bus
    // In the program state 0xF0 is the data byte to program, so it is not taken as a reset there.
    if (v == 0xF0 && state_ != State::program) {
        state_ = State::read;
        autoselect_ = false;
        ++resets;
        return;
    }
    switch (state_) {
    case State::read:
    case State::autoselect:
        // A command starts only with 0xAA at unlock1. Any other write falls back to read, so a
        // bare data write is silently ignored.
        state_ = is(addr, part_.unlock1) && v == 0xAA ? State::unlock1 : State::read;
        break;
    case State::unlock1:
        state_ = is(addr, part_.unlock2) && v == 0x55 ? State::unlock2 : State::read;
        break;
    case State::unlock2:
        state_ = State::read;
        // The third cycle must also hit unlock1. 0x90 sets only the autoselect flag and leaves the
        // state at read.
        if (!is(addr, part_.unlock1))
            break;
        if (v == 0xA0)
            state_ = State::program;
        else if (v == 0x80)
            state_ = State::erase_arm;
        else if (v == 0x90)
            autoselect_ = true;
        break;
    // Programming ANDs into memory and can only clear bits, e.g. 0xF3 over 0x0F leaves 0x03. Under
    // no_program the count, busy time and polling data still happen.
    case State::program:
        state_ = State::read;
        ++programs;
        if (!faults.no_program)
            mem_[addr] &= v;
        busy_data_ = v;
        erasing_ = false;
        busy_ = busy_for(faults, program_busy_reads);
        break;
    case State::erase_arm:
        state_ = is(addr, part_.unlock1) && v == 0xAA ? State::erase_unlock1 : State::read;
        break;
    case State::erase_unlock1:
        state_ = is(addr, part_.unlock2) && v == 0x55 ? State::erase_unlock2 : State::read;
        break;
    case State::erase_unlock2:
        state_ = State::read;
        if (v != 0x30)
            break;
        {
            // The sector start comes from masking, which needs a power-of-two sector, e.g. sector
            // 0x10000 and address 0x12345 give 0x10000.
            const uint32_t start = addr & ~(part_.sector - 1);
            ++erases;
            erased_sectors.push_back(start);
            if (!faults.no_program)
                std::fill_n(mem_.begin() + start, part_.sector, 0xFF);
            erasing_ = true;
            busy_ = busy_for(faults, erase_busy_reads);
        }
        break;
    }
}

// ---- parallel port and boot controller ----------------------------------------------

ParallelPort::ParallelPort(const NorPart &part, bool boot_controller)
    : chip_(part), bt_(boot_controller)
{
}

std::shared_ptr<ParallelPort> ParallelPort::install(Board &b, const NorPart &part, bool boot_controller)
{
    return attach_port<ParallelPort>(b, part, boot_controller);
}

uint32_t ParallelPort::read(Context &, uint32_t offset, int)
{
    // The address register reads back the last value written to it.
    if (!is_data(offset))
        return addr_reg_;
    poll_.read("parallel PROM port");
    // With the boot controller present its mode decides the answer. Flash mode reads the chip at
    // bt_addr_ and keeps the byte for later idle reads, and present mode always gives 0x0800.
    if (bt_) {
        switch (bt_mode_) {
        case BtMode::flash:
            bt_byte_ = chip_.read(bt_addr_);
            return bt_byte_;
        case BtMode::status:
            return bt_status;
        case BtMode::present:
            return 0x0800;
        case BtMode::idle:
            break;
        }
        if (!direct_read_)
            return bt_byte_;
    }
    // A direct read uses the low 23 bits of the address register. Otherwise the low byte of the
    // data latch is returned, with direct_status above it from bit 8.
    const uint32_t byte = direct_read_ ? chip_.read(addr_reg_ & 0x7FFFFF) : (data_latch_ & 0xFF);
    return uint32_t{direct_status} << 8 | byte;
}

void ParallelPort::write(Context &, uint32_t offset, int, uint32_t value)
{
    poll_.moved();
    if (!is_data(offset)) {
        addr_reg_ = value;
        // Bit 23 asks for direct reads and bit 24 strobes the data latch's low byte into the chip,
        // cancelling direct read. The data must therefore be written first, e.g. data 0x5A, then
        // address 0x01000010, programs 0x5A at 0x10.
        direct_read_ = (value & 0x00800000) && !(value & 0x01000000);
        if (value & 0x01000000)
            chip_.write(value & 0x7FFFFF, static_cast<uint8_t>(data_latch_));
        return;
    }
    data_latch_ = value;
    if (!bt_)
        return;
    // The high byte of the data word is the command and the low byte its operand. 0x02, 0x0A and
    // 0x12 fill bt_addr_ bytes 0-2, so 0x0212, 0x0A34, 0x1256 give 0x563412, and 0x1A writes the
    // operand to the chip there.
    const uint32_t op = value & 0xFF;
    switch ((value >> 8) & 0xFF) {
    case 0x00:
        bt_mode_ = BtMode::idle;
        break;
    case 0x02:
        bt_addr_ = (bt_addr_ & ~0xFFu) | op;
        break;
    case 0x0A:
        bt_addr_ = (bt_addr_ & ~0xFF00u) | op << 8;
        break;
    case 0x12:
        bt_addr_ = (bt_addr_ & ~0xFF0000u) | op << 16;
        break;
    case 0x1A:
        chip_.write(bt_addr_, static_cast<uint8_t>(op));
        break;
    case 0x99:
        bt_mode_ = BtMode::flash;
        break;
    case 0x81:
        bt_mode_ = BtMode::status;
        break;
    case 0x08:
        bt_mode_ = BtMode::present;
        break;
    default:
        // An unknown command word fails the test rather than being ignored.
        tb::fail("boot controller: unknown command word 0x%04x", value & 0xFFFF);
        break;
    }
}

// ---- SPI flash ------------------------------------------------------------------------

SpiFlash::SpiFlash(const SpiPart &part)
    : signature(part.signature), part_(part), mem_(part.size, 0xFF)
{
}

std::shared_ptr<SpiFlash> SpiFlash::install(Board &b, const SpiPart &part)
{
    return attach_port<SpiFlash>(b, part);
}

uint32_t SpiFlash::read(Context &c, uint32_t offset, int width)
{
    if (!is_data(offset))
        return Behaviour::read(c, offset, width);
    poll_.read("SPI flash");
    // A 32-bit data read returns the last word written, except that word 0x8100 makes it return
    // id_status.
    if (width == 4)
        return word_ == 0x8100 ? id_status : word_;
    // A 16-bit read gives the current output bit in bit 9, most significant bit first. It is 0
    // outside the output phase.
    return output_ && (out_byte_ >> out_bit_) & 1 ? 0x0200 : 0;
}

void SpiFlash::write(Context &c, uint32_t offset, int width, uint32_t value)
{
    // A 32-bit data write only stores the word for the 32-bit read above and never clocks the
    // serial interface.
    if (is_data(offset) && width == 4) {
        word_ = value;
        poll_.moved();
        return;
    }
    if (!is_data(offset) || width != 2) {
        Behaviour::write(c, offset, width, value);
        return;
    }
    // Each clock word must have bit 15 set. Without it the word is counted as a protocol error and
    // nothing shifts.
    if (!(value & 0x8000)) {
        ++protocol_errors;
        return;
    }
    // Bit 13 deselects, which is when erase, program and write-enable take effect.
    if (value & 0x2000) {
        finish();
        return;
    }
    if (!selected_) {
        selected_ = true;
        cmd_.clear();
        bits_ = 0;
        output_ = false;
    }
    // In the output phase a clock only advances the output bit, and the input bit is ignored.
    // After bit 0 the next byte is loaded at bit 7.
    if (output_) {
        if (--out_bit_ < 0) {
            out_byte_ = next_out();
            out_bit_ = 7;
        }
        return;
    }
    // Bit 12 is the input bit, shifted in most significant bit first. Every 8 clocks one byte is
    // handed to byte_in.
    shift_ = static_cast<uint8_t>(shift_ << 1 | ((value >> 12) & 1));
    if (++bits_ == 8) {
        bits_ = 0;
        byte_in(shift_);
    }
}

void SpiFlash::byte_in(uint8_t b)
{
    // Only a command's first byte is logged as an opcode, and status reads (0x05) do not report a
    // move.
    if (cmd_.empty()) {
        opcodes.push_back(b);
        if (b != 0x05)
            poll_.moved();
    }
    // The buffer keeps at most an opcode, three address bytes and one 256-byte page. Any further
    // bytes are dropped.
    if (cmd_.size() < 4 + 256)
        cmd_.push_back(b);
    const uint8_t op = cmd_[0];
    const size_t n = cmd_.size();
    // Output begins after the 0x05 opcode alone, after 0xAB plus three dummy bytes, or after 0x0B
    // plus three address bytes and one dummy byte.
    if ((op == 0x05 && n == 1) || (op == 0xAB && n == 4) || (op == 0x0B && n == 5))
        start_output();
}

void SpiFlash::start_output()
{
    output_ = true;
    // The fast-read address is the 24-bit big-endian value after the opcode, wrapped into the
    // part.
    if (cmd_[0] == 0x0B)
        out_addr_ = (uint32_t{cmd_[1]} << 16 | uint32_t{cmd_[2]} << 8 | cmd_[3]) & (part_.size - 1);
    out_byte_ = next_out();
    out_bit_ = 7;
}

uint8_t SpiFlash::next_out()
{
    switch (cmd_[0]) {
    case 0x05:
        ++status_reads;
        // Each status byte runs the busy countdown. Bit 0 is busy and bit 1 is the write-enable
        // latch.
        return static_cast<uint8_t>((count_down(busy_) ? 1 : 0) | (wel_ ? 2 : 0));
    case 0xAB:
        if (busy_)
            return 0xFF;
        // While silent_signatures is above zero each signature read returns 0 and uses up one.
        if (silent_signatures > 0) {
            --silent_signatures;
            return 0;
        }
        return signature;
    case 0x0B: {
        const uint8_t v = busy_ ? 0xFF : mem_[out_addr_];
        // Fast read continues past the part's end by wrapping to address 0.
        out_addr_ = (out_addr_ + 1) & (part_.size - 1);
        return v;
    }
    default:
        return 0xFF;
    }
}

// Deselect: write commands take effect now.
void SpiFlash::finish()
{
    const bool was = selected_;
    selected_ = false;
    output_ = false;
    // A command is dropped without effect if the chip was not selected, the buffer is empty, or an
    // operation is still busy.
    if (!was || cmd_.empty() || busy_)
        return;
    const uint8_t op = cmd_[0];
    const uint32_t addr =
        cmd_.size() >= 4 ? (uint32_t{cmd_[1]} << 16 | uint32_t{cmd_[2]} << 8 | cmd_[3]) & (part_.size - 1) : 0;
    if (op == 0x06) {
        wel_ = !faults.refuse_write_enable;
        return;
    }
    // Block erase needs exactly opcode plus address and a prior write enable. It clears 64 KiB
    // aligned down, clipped to the part's end, and consumes the enable.
    if (op == 0xD8 && cmd_.size() == 4 && wel_) {
        wel_ = false;
        const uint32_t start = addr & ~0xFFFFu;
        erased_sectors.push_back(start);
        if (!faults.no_program)
            std::fill_n(mem_.begin() + start, std::min<uint32_t>(0x10000, part_.size - start), 0xFF);
        busy_ = busy_for(faults, erase_busy_reads);
        return;
    }
    if (op == 0x02 && cmd_.size() > 4 && wel_) {
        wel_ = false;
        ++page_programs;
        // Data past the page's end wraps to its start, as the part does.
        const uint32_t page = addr & ~0xFFu;
        for (size_t i = 4; i < cmd_.size(); ++i) {
            // For example, 32 bytes at 0x1F0 fill 0x1F0-0x1FF and then 0x100-0x10F. Each byte is
            // ANDed in.
            const uint32_t a = page | ((addr + static_cast<uint32_t>(i - 4)) & 0xFF);
            if (!faults.no_program)
                mem_[a] &= cmd_[i];
        }
        busy_ = busy_for(faults, program_busy_reads);
    }
}

// ---- Micron ----------------------------------------------------------------------------

MicronFlash::MicronFlash(const MicronPart &part)
    : capacity(part.capacity), part_(part), mem_(part.size, 0xFF)
{
}

std::shared_ptr<MicronFlash> MicronFlash::install(Board &b, const MicronPart &part)
{
    return attach_port<MicronFlash>(b, part);
}

uint8_t MicronFlash::flag_status() const
{
    // Bit 7 is ready (the inverse of busy), bits 5, 4 and 1 are the erase, program and protection
    // errors, and bit 0 shows 4-byte address mode.
    return static_cast<uint8_t>((busy_ ? 0 : 0x80) | (erase_error_ ? 0x20 : 0) |
                                (program_error_ ? 0x10 : 0) | (protection_error_ ? 0x02 : 0) |
                                (four_byte_ ? 0x01 : 0));
}

uint8_t MicronFlash::status()
{
    ++status_reads;
    // Each status read runs the countdown. Only bits 0x5C of block_protect are reported, alongside
    // busy and the write-enable latch.
    const bool busy = count_down(busy_);
    return static_cast<uint8_t>((busy ? 1 : 0) | (wel_ ? 2 : 0) | (block_protect & 0x5C));
}

uint32_t MicronFlash::full_address() const
{
    uint32_t a = 0;
    // The address bytes follow the opcode big-endian. In 3-byte mode bit 0 of the extended address
    // register supplies bit 24, e.g. ext 1 with 12 34 56 gives 0x1123456 before masking.
    for (uint32_t i = 1; i <= address_bytes(); ++i)
        a = a << 8 | cmd_[i];
    if (!four_byte_)
        a |= static_cast<uint32_t>(ext_ & 1) << 24;
    return a & (part_.size - 1);
}

uint32_t MicronFlash::read(Context &c, uint32_t offset, int width)
{
    if (!is_data(offset))
        return Behaviour::read(c, offset, width);
    // A data read is reported as a poll only when deselected, before an opcode, or during a status
    // or flag-status read.
    if (!selected_ || cmd_.empty() || cmd_[0] == 0x05 || cmd_[0] == 0x70)
        poll_.read("Micron flash");
    return latch_;
}

void MicronFlash::write(Context &c, uint32_t offset, int width, uint32_t value)
{
    if (!is_data(offset)) {
        Behaviour::write(c, offset, width, value);
        return;
    }
    // Any bit in 16-23 makes the word a bridge register access. Codes 8 and 9 load the latch,
    // other codes leave it, and the toggle is updated in every case.
    if (value & 0xFF0000) {
        // A bridge register: the next read of the data register answers it.
        const uint32_t code = (value >> 16) & 0xFF;
        if (code == 8)
            latch_ = pal_id;
        else if (code == 9)
            latch_ = version;
        last_toggle_ = value & 0x2000;
        return;
    }
    // A byte is shifted only when bit 13 differs from the previous word's. Writing the same word
    // twice therefore exchanges one byte.
    const uint32_t toggle = value & 0x2000;
    if (!(value & 0x8000)) {
        last_toggle_ = toggle;
        deselect();
        return;
    }
    ++words;
    if (!selected_) {
        selected_ = true;
        cmd_.clear();
        pos_ = 0;
        page_bytes_ = 0;
    }
    if (toggle != last_toggle_)
        latch_ = shift(static_cast<uint8_t>(value & 0xFF));
    last_toggle_ = toggle;
    // Bit 14 deselects after this word's byte has been shifted, so the last byte and the deselect
    // can share one word.
    if (value & 0x4000)
        deselect();
}

// One byte each way while selected.
uint8_t MicronFlash::shift(uint8_t out)
{
    // The first byte after selection is the opcode and returns 0xFF.
    if (cmd_.empty()) {
        if (out != 0x05 && out != 0x70)
            poll_.moved();
        opcodes.push_back(out);
        cmd_.push_back(out);
        return 0xFF;
    }
    const uint8_t op = cmd_[0];
    // While busy only status (0x05) and flag status (0x70) answer, and everything else reads 0xFF.
    if (busy_ && op != 0x05 && op != 0x70)
        return 0xFF;
    switch (op) {
    case 0x05:
        return status();
    case 0x70:
        return has_flag_status ? flag_status() : 0xFF;
    case 0x9E:
    case 0x9F: {
        const uint8_t id[4] = {manufacturer, 0xBA, capacity, 0x10};
        const uint32_t i = pos_++;
        // The four ID bytes come in order, and zeros follow them.
        return i < 4 ? id[i] : 0;
    }
    case 0xC8:
        return ext_;
    case 0x03:
        // Read collects the address bytes first, then returns memory bytes, wrapping at the part's
        // end.
        if (cmd_.size() <= address_bytes()) {
            cmd_.push_back(out);
            if (cmd_.size() == address_bytes() + 1)
                addr_ = full_address();
            return 0xFF;
        }
        {
            const uint8_t v = mem_[addr_];
            addr_ = (addr_ + 1) & (part_.size - 1);
            return v;
        }
    case 0x02:
        if (cmd_.size() <= address_bytes()) {
            cmd_.push_back(out);
            if (cmd_.size() == address_bytes() + 1)
                addr_ = full_address();
            return 0xFF;
        }
        // The page buffer wraps at 256 bytes, as the part's does.
        page_[(addr_ + page_bytes_) & 0xFF] = out;
        if (page_bytes_ < 256)
            ++page_bytes_;
        return 0xFF;
    default:
        // Other commands keep up to 8 bytes, enough for an operand such as 0xC5's.
        if (cmd_.size() < 8)
            cmd_.push_back(out);
        return 0xFF;
    }
}

void MicronFlash::deselect()
{
    if (!selected_)
        return;
    selected_ = false;
    // A deselect while busy discards the command.
    if (cmd_.empty() || busy_)
        return;
    const uint8_t op = cmd_[0];
    // Any reported protect bit blocks every program and erase, whatever the address.
    const bool protected_chip = (block_protect & 0x5C) != 0;
    switch (op) {
    case 0x06:
        wel_ = !faults.refuse_write_enable;
        return;
    case 0x04:
        wel_ = false;
        return;
    case 0x50:
        if (has_flag_status)
            erase_error_ = program_error_ = protection_error_ = false;
        return;
    case 0xB7:
    case 0xE9:
        // 0xB7 enters and 0xE9 leaves 4-byte mode, only after a write enable. The enable is
        // consumed either way.
        if (wel_)
            four_byte_ = op == 0xB7;
        wel_ = false;
        return;
    case 0xC5:
        if (wel_ && cmd_.size() >= 2)
            ext_ = cmd_[1];
        wel_ = false;
        return;
    case 0x02:
        if (!wel_ || cmd_.size() <= address_bytes())
            return;
        wel_ = false;
        // On a protected chip the error flags are set only on parts with flag status. Nothing is
        // written and no busy time starts.
        if (protected_chip) {
            protection_error_ = program_error_ = has_flag_status;
            return;
        }
        ++page_programs;
        program_addrs.push_back(addr_);
        for (uint32_t i = 0; i < page_bytes_; ++i) {
            // Each address wraps within the page exactly as page_ was indexed, so a & 0xFF selects
            // the byte shifted in for it.
            const uint32_t a = (addr_ & ~0xFFu) | ((addr_ + i) & 0xFF);
            if (!faults.no_program)
                mem_[a] &= page_[a & 0xFF];
        }
        busy_ = busy_for(faults, program_busy_reads);
        return;
    case 0xD8:
    case 0x20: {
        if (!wel_ || cmd_.size() < address_bytes() + 1)
            return;
        wel_ = false;
        if (protected_chip) {
            protection_error_ = erase_error_ = has_flag_status;
            return;
        }
        const uint32_t bytes = op == 0xD8 ? 0x10000 : 0x1000;
        // The address is recomputed from the command bytes because addr_ is set only by read and
        // program. The start is aligned to 64 KiB for 0xD8 or 4 KiB for 0x20.
        const uint32_t start = full_address() & ~(bytes - 1);
        erased_sectors.push_back(start);
        if (!faults.no_program)
            std::fill_n(mem_.begin() + start, bytes, 0xFF);
        busy_ = busy_for(faults, erase_busy_reads);
        return;
    }
    default:
        return;
    }
}

// ---- 16-bit NOR behind the command bridge -------------------------------------------------

Bridge16::Bridge16(const Nor16Part &part, bool variant_a)
    : part_(part), variant_a_(variant_a), mem_(part.words, 0xFFFF)
{
}

std::shared_ptr<Bridge16> Bridge16::install(Board &b, const Nor16Part &part, bool variant_a)
{
    return attach_port<Bridge16>(b, part, variant_a);
}

uint32_t Bridge16::read(Context &c, uint32_t offset, int width)
{
    if (!is_data(offset))
        return Behaviour::read(c, offset, width);
    poll_.read("16-bit bridge");
    // Reads return the latch, loaded by the last code select or by strobe 13.
    return latch_;
}

bool Bridge16::busy_poll()
{
    ++status_polls;
    return count_down(busy_);
}

void Bridge16::write(Context &c, uint32_t offset, int width, uint32_t value)
{
    if (!is_data(offset) || width != 4) {
        Behaviour::write(c, offset, width, value);
        return;
    }
    const uint32_t code = (value >> 16) & 0xFF;
    const uint32_t val = value & 0xFFFF;
    switch (code) {
    // Code 0xFF strobes the previously selected code with this value. Since it does not replace
    // pending_, one code can be strobed repeatedly.
    case 0xFF:
        poll_.moved();
        execute(pending_, val);
        return;
    case 8:
        // The ID read also runs the busy countdown, with bit 7 set once the part is ready.
        latch_ = id_word | (busy_poll() ? 0 : 0x80);
        break;
    case 9:
        latch_ = version;
        break;
    case 12:
        latch_ = control_;
        break;
    case 0x0F:
        // F16A's status word; F16's idle word.
        if (variant_a_)
            latch_ = busy_poll() ? 0x04 : 0;
        break;
    default:
        break;
    }
    // Selecting a code stores it for the next 0xFF strobe.
    pending_ = code;
}

uint16_t Bridge16::read_word(uint32_t addr)
{
    if (busy_)
        return static_cast<uint16_t>(busy_poll() ? 0x0040 : mem_[addr % part_.words]);
    return mem_[addr % part_.words];
}

void Bridge16::abort_buffer()
{
    ++aborts;
    state_ = State::read;
}

void Bridge16::execute(uint32_t code, uint32_t val)
{
    switch (code) {
    case 1:
        // Codes 1 and 3 set the high and low halves of the 32-bit address, e.g. 1 with 0x0001 and
        // 3 with 0x2345 give 0x12345.
        addr_ = (addr_ & 0xFFFF) | val << 16;
        break;
    case 2:
        // A rising edge of control bit 7 resets the command state and cancels any busy time.
        if ((val & 0x80) && !(control_ & 0x80)) {
            ++resets;
            state_ = State::read;
            busy_ = 0;
        }
        control_ = val;
        break;
    case 3:
        addr_ = (addr_ & 0xFFFF0000u) | val;
        break;
    case 4:
        // Codes 4 and 5 issue unlock cycles at fixed addresses with the low byte. Code 6 uses
        // addr_ and the full 16-bit value.
        cycle(0x2AA, val & 0xFF);
        break;
    case 5:
        cycle(0x555, val & 0xFF);
        break;
    case 6:
        cycle(addr_, val);
        break;
    case 7:
        // A buffer word outside the load phase, or past the announced count, aborts the buffered
        // write.
        if (state_ != State::buffer_load || buf_.size() >= buf_count_) {
            abort_buffer();
            break;
        }
        buf_.push_back(static_cast<uint16_t>(val));
        break;
    case 13:
        latch_ = read_word(addr_);
        break;
    default:
        tb::fail("16-bit bridge: strobe of code 0x%x", code);
        break;
    }
}

void Bridge16::cycle(uint32_t addr, uint32_t v)
{
    if (busy_)
        return;
    const uint32_t sector = part_.sector_words;
    const uint8_t b = static_cast<uint8_t>(v);
    // 0xF0 resets except while the count is awaited, where it is the count itself.
    if (b == 0xF0 && state_ != State::buffer_count) {
        state_ = State::read;
        return;
    }
    switch (state_) {
    case State::read:
        state_ = addr == 0x555 && b == 0xAA ? State::unlock1 : State::read;
        break;
    case State::unlock1:
        state_ = addr == 0x2AA && b == 0x55 ? State::unlock2 : State::read;
        break;
    case State::unlock2:
        state_ = State::read;
        // 0x25 is accepted at any address, unlike erase's 0x555, and that address becomes the
        // buffer start.
        if (b == 0x25) {
            buf_start_ = addr % part_.words;
            state_ = State::buffer_count;
        } else if (addr == 0x555 && b == 0x80) {
            state_ = State::erase_arm;
        }
        break;
    case State::buffer_count:
        // The written count is one less than the word count, e.g. 0x0F means 16 words. Starting at
        // 0x1F8, 16 words would end at 0x207 and cross a page, so the buffer aborts.
        buf_count_ = (v & 0xFFFF) + 1;
        buf_.clear();
        // A buffer never crosses a 256-word page.
        if ((addr % part_.words) / sector != buf_start_ / sector || buf_count_ > 256 ||
            (buf_start_ & ~0xFFu) != ((buf_start_ + buf_count_ - 1) & ~0xFFu)) {
            abort_buffer();
            break;
        }
        state_ = State::buffer_load;
        break;
    case State::buffer_load:
        // Confirmation needs 0x29 in the start's sector after exactly the announced number of
        // words. The words are then ANDed in from the start.
        if (b != 0x29 || buf_.size() != buf_count_ || (addr % part_.words) / sector != buf_start_ / sector) {
            abort_buffer();
            break;
        }
        state_ = State::read;
        ++buffer_programs;
        words_programmed += buf_count_;
        buffers.emplace_back(buf_start_, buf_count_);
        if (!faults.no_program)
            for (uint32_t i = 0; i < buf_count_; ++i)
                mem_[buf_start_ + i] &= buf_[i];
        busy_ = busy_for(faults, program_busy_polls);
        break;
    case State::erase_arm:
        state_ = addr == 0x555 && b == 0xAA ? State::erase_unlock1 : State::read;
        break;
    case State::erase_unlock1:
        state_ = addr == 0x2AA && b == 0x55 ? State::erase_unlock2 : State::read;
        break;
    case State::erase_unlock2:
        state_ = State::read;
        if (b == 0x30) {
            // The erased sector is aligned by masking, which needs sector_words to be a power of
            // two.
            const uint32_t start = (addr % part_.words) & ~(sector - 1);
            erased_sectors.push_back(start);
            if (!faults.no_program)
                std::fill_n(mem_.begin() + start, sector, 0xFFFF);
            busy_ = busy_for(faults, erase_busy_polls);
        }
        break;
    }
}

} // namespace tb::board::flash
