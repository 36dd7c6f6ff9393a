// Register access codes. Every access through the remote index and data
// bytes is made inside the board critical section, which the interrupt
// path shares; the register lock keeps one process's sequence of accesses
// whole against other processes.
#include "regs.h"

#include "dma/kiv_dma.h"
#include "regs/kiv_regs.h"
#include "regs/kiv_set.h"

namespace kiv::ioctl {

namespace {

using kiv::reg::Class;
using kiv::reg::Type;

constexpr int kTagAccess = 1;
constexpr int kTagGetReg = 2;
constexpr int kTagRegOr = 3;
constexpr int kTagRegAnd = 4; // also the indirect pair
constexpr int kTagInterruptMask = 29;
constexpr int kTagDirection = 50;

const char kBusyIntfc[] = "Set Intfc locked\n";
const char kBusyOr[] = "Set Reg OR locked\n";
const char kBusyAnd[] = "Set Reg AND locked\n";
const char kBusySetInd2[] = "Set IND 2  locked\n";
const char kBusyGetInd2[] = "Get IND 2 locked\n";

constexpr kiv_u32 kShortcutMask = 0xFF;
constexpr kiv_u32 kIndirectAddrMask = 0x00FFFFFF;

// kiv_sized_buffer: a byte count, then at most 1023 data words.
constexpr kiv_u32 kPioSize = 0;
constexpr kiv_u32 kPioData = 4;
constexpr kiv_u32 kPioMaxWords = 1023;

// Interface register n: one byte through the remote index and data bytes.
kiv_u32 intfc_desc(kiv_u32 d) { return kiv::reg::remote(d & kShortcutMask); }
// Long register: four bytes at that offset of the first window.
kiv_u32 long_desc(kiv_u32 d)
{
    return kiv::reg::make(Class::window, 4, Type::direct, d & kShortcutMask);
}
static_assert(kiv::reg::remote(0x12) == 0x01010012);
static_assert(kiv::reg::make(Class::window, 4, Type::direct, 0x34) == 0x04000034);

kiv_u32 desc_of(const Request &r) { return r.arg.rd(kivbuf::kDesc, 4); }
kiv_u32 value_of(const Request &r) { return r.arg.rd(kivbuf::kValue, 4); }
// A register value goes back zero-extended into all 64 bits.
void put_value(const Request &r, kiv_u32 v) { r.arg.wr64(kivbuf::kValue, v); }

} // namespace

int ks_intfc(Request &r)
{
    const kiv_u32 d = intfc_desc(desc_of(r));
    const kiv_u32 v = value_of(r);
    return with_register_lock(r.dev, kBusyIntfc, kTagAccess, [&] { kiv_set(r.dev, d, v); });
}

// Only the record's value receives the register: an output size of 4
// returns the caller's own first word.
int kg_intfc(Request &r)
{
    const kiv_u32 d = intfc_desc(desc_of(r));
    kiv_u32 v = 0;
    const int rc = with_register_lock(r.dev, kBusyIntfc, kTagAccess, [&] { v = kiv_get(r.dev, d); });
    if (rc == 0)
        put_value(r, v);
    return rc;
}

int ks_reg(Request &r)
{
    const kiv_u32 d = desc_of(r);
    const kiv_u32 v = value_of(r);
    return with_register_lock(r.dev, kBusyIntfc, kTagAccess, [&] { kiv_set(r.dev, d, v); });
}

int kg_reg(Request &r)
{
    const kiv_u32 d = desc_of(r);
    kiv_u32 v = 0;
    const int rc = with_register_lock(r.dev, kBusyIntfc, kTagGetReg, [&] { v = kiv_get(r.dev, d); });
    if (rc == 0) {
        put_value(r, v);
        r.scalar = v;
    }
    return rc;
}

int ks_reg_or(Request &r)
{
    const kiv_u32 d = desc_of(r);
    kiv_u32 v = value_of(r);
    const int rc = with_register_lock(r.dev, kBusyOr, kTagRegOr, [&] { v = kiv_or(r.dev, d, v); });
    if (rc == 0)
        put_value(r, v);
    return rc;
}

int ks_reg_and(Request &r)
{
    const kiv_u32 d = desc_of(r);
    kiv_u32 v = value_of(r);
    const int rc = with_register_lock(r.dev, kBusyAnd, kTagRegAnd, [&] { v = kiv_and(r.dev, d, v); });
    if (rc == 0)
        put_value(r, v);
    return rc;
}

// The record's flags carry the width in and out (0: the board tells).
int ks_ind_2_reg(Request &r)
{
    const kiv_u32 addr = desc_of(r) & kIndirectAddrMask;
    kiv_u32 v = value_of(r);
    kiv_u32 width = r.arg.rd(kivbuf::kFlags, 4);
    const int rc = with_register_lock(r.dev, kBusySetInd2, kTagRegAnd,
                                      [&] { v = kiv_set_indirect_2(r.dev, addr, v, &width); });
    if (rc == 0) {
        r.arg.wr(kivbuf::kFlags, 4, width);
        put_value(r, v);
        r.scalar = v;
    }
    return rc;
}

int kg_ind_2_reg(Request &r)
{
    const kiv_u32 addr = desc_of(r) & kIndirectAddrMask;
    kiv_u32 v = 0;
    kiv_u32 width = r.arg.rd(kivbuf::kFlags, 4);
    const int rc = with_register_lock(r.dev, kBusyGetInd2, kTagRegAnd,
                                      [&] { v = kiv_get_indirect_2(r.dev, addr, &width); });
    if (rc == 0) {
        r.arg.wr(kivbuf::kFlags, 4, width);
        put_value(r, v);
        r.scalar = v;
    }
    return rc;
}

int kg_long(Request &r)
{
    const kiv_u32 d = long_desc(desc_of(r));
    kiv_start_critical_src(r.dev, kTagAccess);
    const kiv_u32 v = kiv_get(r.dev, d);
    kiv_end_critical_src(r.dev, kTagAccess);
    put_value(r, v);
    return 0;
}

int ks_long(Request &r)
{
    const kiv_u32 d = long_desc(desc_of(r));
    const kiv_u32 v = value_of(r);
    kiv_start_critical_src(r.dev, kTagAccess);
    kiv_set(r.dev, d, v);
    kiv_end_critical_src(r.dev, kTagAccess);
    return 0;
}

int ks_reg_bit_clearset(Request &r)
{
    kiv_reg_bit_clearset(r.dev, desc_of(r), value_of(r));
    return 0;
}

int ks_reg_bit_setclear(Request &r)
{
    kiv_reg_bit_setclear(r.dev, desc_of(r), value_of(r));
    return 0;
}

// The count is cut to the record, to the words the caller sent and to the
// stage, and never wraps.
int ks_write_pio(Request &r)
{
    kiv_u32 n = r.arg.rd(kPioSize, 4) / 4;
    const kiv_u32 sent = r.in_size > kPioData ? (r.in_size - kPioData) / 4 : 0;
    const kiv_u32 staged = r.arg.capacity() > kPioData ? (r.arg.capacity() - kPioData) / 4 : 0;
    if (n > kPioMaxWords)
        n = kPioMaxWords;
    if (n > sent)
        n = sent;
    if (n > staged)
        n = staged;
    for (kiv_u32 i = 0; i < n; ++i)
        kiv_set(r.dev, kiv::reg::KIV_PIO_DATA, r.arg.rd(kPioData + 4 * i, 4));
    return 0;
}

int ks_ind_reg_base(Request &r)
{
    kiv::store_relaxed(r.dev->m_IndRegBase, r.scalar ? r.scalar : kiv::reg::kIndRegBaseDefault);
    return 0;
}

int ks_interrupt_mask(Request &r)
{
    kiv_start_critical_src(r.dev, kTagInterruptMask);
    // A transfer ends only through the DMA interrupt: while the engine of
    // any channel may hold a buffer the enable stays on the board. The mask
    // keeps what the program wrote, and the board gets it as written at the
    // next mask write with nothing running. Bits a running transfer holds
    // (a brel output's count) are that transfer's until it ends: they stay
    // in the mask, or the next mask write would disarm its only end.
    kiv_u8 held = 0;
    kiv::reg::for_board_channels(kiv::chan0(r.dev),
                                 [&held](Kiv_Dev *ch) { held |= ch->m_DmaIntHeld; });
    const kiv_u32 keep = kiv::dma::board_engine_may_hold(r.dev) ? kiv::reg::intcfg::kDmaIntr : 0u;
    kiv_set_interrupt_mask(r.dev, r.scalar | keep | held);
    kiv::store_relaxed(kiv::chan0(r.dev)->m_DmaIntMask, (kiv_u8)(r.scalar | held));
    kiv_end_critical_src(r.dev, kTagInterruptMask);
    return 0;
}

int kg_interrupt_mask(Request &r)
{
    r.scalar = kiv_get_interrupt_mask(r.dev);
    return 0;
}

int ks_direction(Request &r)
{
    kiv_start_critical_src(r.dev, kTagDirection);
    kivdrv_set_direction(r.dev, (int)r.scalar);
    kiv_end_critical_src(r.dev, kTagDirection);
    return 0;
}

// Nonzero takes the board's register lock and keeps it after the call (a
// holder asking again changes nothing); 0 releases it, and only its holder
// may (-22 for anyone else, the lock stays). A signal that ends either's
// wait answers -4 and changes nothing.
int ks_test_lock_on(Request &r)
{
    return r.scalar ? kiv_lock_registers_through(r.dev, r.file) : kiv_unlock_registers(r.dev);
}

} // namespace kiv::ioctl
