// driver/regs: register access by descriptor and the interrupt
// configuration. Everything above reaches board registers only through
// kiv_set/kiv_get here.
//
// Register access by descriptor: direct, per-channel block, remote,
// indirect, second window and remote bus; register tracing; the
// interrupt-configuration byte, interrupt enables and the transfer
// direction.
//
// Descriptors come straight from user programs, so every bus access is
// checked against its window here, in one place.
#include "base/kiv_internal.h"
#include "kiv_io.h"
#include "kiv_regs.h"
#include "kiv_set.h"

using namespace kiv::reg;

namespace {

constexpr kiv_u32 kNoValue = 0xFFFFFFFFu; // a read that reached nothing

constexpr kiv_u32 kTraceRegWrite = 0x1042;
constexpr kiv_u32 kTraceRegRead = 0x1043;
constexpr kiv_u32 kTraceIntrEnable = 0x101B;
constexpr kiv_u32 kTraceIntrDisable = 0x1031;
constexpr int kTraceLevelIntrEn = 0x4;  // m_TraceLevel: interrupt on/off

constexpr int kTagBitPulse = 9;

constexpr unsigned long kTraceTableBytes = 256;
const char kTraceTableTag[] = "reg_trace_mask";
constexpr kiv_u32 kTraceTables = 4; // register types 0-3

// The indirect pair waits up to 100 status reads; the 101st read only
// tells a late device from a dead one in the log.
constexpr int kInd2StatusReads = 101;
constexpr int kInd2StatusGood = 100;
// Class-7 reads may run with interrupts off (interrupt path, critical
// section): 200 polls of a remote byte are a few hundred bus reads, well
// under a millisecond on any board that answers at all.
constexpr int kClass7Polls = 200;

constexpr kiv_u32 kTimingLoops = 1000000;

// Byte i of a value; bytes 4 and up of a 32-bit value are 0.
constexpr kiv_u32 byte_of(kiv_u32 v, kiv_u32 i) { return i < 4 ? (v >> (8 * i)) & 0xFF : 0; }
constexpr kiv_u32 put_byte(kiv_u32 acc, kiv_u32 i, kiv_u32 b)
{
    return i < 4 ? acc | (b & 0xFF) << (8 * i) : acc;
}

// Channel 0's record: follow m_chan0_p until channel 0. A null or
// self link, or a chain longer than a board has channels, ends the walk.
template <class F> Kiv_Dev *walk_to_chan0(Kiv_Dev *dev, F &&visit)
{
    Kiv_Dev *c = dev;
    for (int hops = 0; hops < KIV_MAX_CHANNELS; ++hops) {
        visit(c);
        if (c->m_DmaChannel == 0)
            break;
        Kiv_Dev *next = c->m_chan0_p;
        if (!next || next == c)
            break;
        c = next;
    }
    return c;
}

Kiv_Dev *board_chan0(Kiv_Dev *dev)
{
    return walk_to_chan0(dev, [](Kiv_Dev *) {});
}

// ---- windows ---------------------------------------------------------------

struct Window {
    kiv_u8 *base;
    unsigned long size;
};

Window first_window(const Kiv_Dev *dev) { return {dev->m_MemBase, dev->m_MemBase ? dev->m_MemSize : 0}; }
Window second_window(const Kiv_Dev *dev)
{
    return {dev->m_Mem2Base, dev->m_Mem2Base ? dev->m_Mem2Size : 0};
}

// An access is made only when all its bytes lie in the window and it is
// naturally aligned (AArch64 faults on unaligned device memory).
bool reachable(const Window &w, kiv_u32 off, kiv_u32 width)
{
    return w.base && width <= w.size && off <= w.size - width && (off & (width - 1)) == 0;
}

// false: refused, nothing on the bus.
bool win_write(const Window &w, kiv_u32 off, kiv_u32 width, kiv_u32 v)
{
    if (!reachable(w, off, width))
        return false;
    kiv_u8 *a = w.base + off;
    switch (width) {
    case 1:
        kiv::io::wr8((kiv_u8)v, a);
        break;
    case 2:
        kiv::io::wr16((kiv_u16)v, a);
        break;
    default:
        kiv::io::wr32(v, a);
        break;
    }
    return true;
}

bool win_read(const Window &w, kiv_u32 off, kiv_u32 width, kiv_u32 *v)
{
    if (!reachable(w, off, width))
        return false;
    const kiv_u8 *a = w.base + off;
    switch (width) {
    case 1:
        *v = kiv::io::rd8(a);
        break;
    case 2:
        *v = kiv::io::rd16(a);
        break;
    default:
        *v = kiv::io::rd32(a);
        break;
    }
    return true;
}

constexpr bool bus_width(kiv_u32 size) { return size == 1 || size == 2 || size == 4; }

// ---- register tracing -----------------------------------------------------

kiv_u8 *trace_table(Kiv_Dev *dev, kiv_u32 type)
{
    return type < kTraceTables ? kiv::load_acquire(dev->reg_trace_mask[type]) : nullptr;
}

bool reg_marked(Kiv_Dev *dev, kiv_u32 d)
{
    const kiv_u32 o = offset_of(d);
    kiv_u8 *t = trace_table(dev, type_of(d));
    return t && o < kTraceTableBytes && kiv::load_relaxed(t[o]) != 0;
}

void trace_access(Kiv_Dev *dev, kiv_u32 marker, kiv_u32 d, kiv_u32 v)
{
    if (!(kiv::load_relaxed(dev->m_TraceLevel) & kTraceLevelRegs) || !reg_marked(dev, d))
        return;
    KivTrace(dev, marker);
    KivTrace(dev, d);
    KivTrace(dev, v);
}

// The table of a type, made on first use. Zeroed before it is published:
// the interrupt path reads it without a lock.
kiv_u8 *trace_table_get_or_make(Kiv_Dev *dev, kiv_u32 type)
{
    kiv_u8 *t = trace_table(dev, type);
    if (t)
        return t;
    auto *fresh = static_cast<kiv_u8 *>(kiv_vmalloc(kTraceTableBytes, kTraceTableTag));
    if (!fresh)
        return nullptr;
    kiv_memset(fresh, 0, kTraceTableBytes);
    kiv_u8 *expected = nullptr;
    if (__atomic_compare_exchange_n(&dev->reg_trace_mask[type], &expected, fresh, false,
                                    __ATOMIC_RELEASE, __ATOMIC_ACQUIRE))
        return fresh;
    kiv_vfree(fresh, kTraceTableBytes, kTraceTableTag); // another caller won
    return expected;
}

// ---- interrupt-configuration copy -----------------------------------------

void note_intcfg(Kiv_Dev *dev, kiv_u32 d, kiv_u32 v, bool write)
{
    kiv_u8 cfg;
    if (d == DMACFG || d == DMACFG16)
        cfg = (kiv_u8)(v >> 8);
    else if (d == KIV_DMA_INTCFG)
        cfg = (kiv_u8)v;
    else
        return;
    kiv_reg_note_intcfg(dev, cfg, write ? 1 : 0);
}

// ---- the remote window ----------------------------------------------------------

// Does d reach its register through the remote index and data bytes?
constexpr bool through_remote_pair(kiv_u32 d)
{
    switch ((Class)class_of(d)) {
    case Class::window:
        return type_of(d) == (kiv_u32)Type::remote || type_of(d) == (kiv_u32)Type::remote_single;
    case Class::indirect:
    case Class::indirect32:
    case Class::remote_bus:
        return true;
    default:
        return false;
    }
}
static_assert(through_remote_pair(KIV_INTFC_CFG) && through_remote_pair(0x10000000) &&
              through_remote_pair(0x21000000) && through_remote_pair(0x70000000));
static_assert(!through_remote_pair(KIV_REMOTE_OFFSET) && !through_remote_pair(DMACFG16) &&
              !through_remote_pair(0x30000000));

bool has_remote_window(const Kiv_Dev *dev) { return kiv::board_has_remote_regs(dev->devid); }

// Every remote access passes here. Where the board has no remote registers
// the index and data bytes are registers of its own (the command word, the
// transfer count) that a running transfer depends on: a remote descriptor
// reaches nothing there, as a descriptor of an unused class does
// everywhere. A write is dropped, a read gives kNoValue.
bool remote_refused(const Kiv_Dev *dev, kiv_u32 d)
{
    return through_remote_pair(d) && !has_remote_window(dev);
}

// ---- class 0 -----------------------------------------------------------------

kiv_u32 direct_address(const Kiv_Dev *dev, kiv_u32 d)
{
    kiv_u32 a = offset_of(d);
    if (type_of(d) == (kiv_u32)Type::dma_block) {
        a += kDmaBlockStride * dev->m_DmaChannel;
        if (kiv::board_has(dev->devid, kiv::board::kDmaBlockHigh))
            a += kDmaBlockHighBase;
    }
    return a & kOffsetMask;
}

void direct_set(Kiv_Dev *dev, kiv_u32 d, kiv_u32 v)
{
    const Window w = first_window(dev);
    const kiv_u32 size = size_of(d);
    const kiv_u32 a = direct_address(dev, d);
    if (bus_width(size) && !win_write(w, a, size, v))
        return; // refused: no posting read either
    if (kiv::load_relaxed(dev->m_reg_readback)) {
        kiv_u32 ignored;
        (void)win_read(w, 0, 1, &ignored);
    }
    if (bus_width(size))
        note_intcfg(dev, d, v, true);
}

kiv_u32 direct_get(Kiv_Dev *dev, kiv_u32 d)
{
    const kiv_u32 size = size_of(d);
    kiv_u32 v = kNoValue;
    if (!bus_width(size) || !win_read(first_window(dev), direct_address(dev, d), size, &v))
        return kNoValue;
    note_intcfg(dev, d, v, false);
    return v;
}

// Remote register n (8 bits) through the index and data bytes.
void remote_select(Kiv_Dev *dev, kiv_u32 n, bool readback)
{
    kiv_set_recursive(dev, KIV_REMOTE_OFFSET, n & 0xFF);
    if (readback)
        (void)kiv_get(dev, KIV_REMOTE_OFFSET);
}

void remote_set(Kiv_Dev *dev, kiv_u32 d, kiv_u32 v)
{
    const kiv_u32 size = size_of(d);
    const kiv_u32 base = offset_of(d) + kiv::board_row(dev->devid).remote_stride * dev->m_DmaChannel;
    const bool own_readback = kiv::load_relaxed(dev->m_reg_readback) == 0;
    KIV_LOG(dev, 4, KIV_DBG_REGS, "Remote set %d\tat %x\n", (int)size, offset_of(d));
    for (kiv_u32 i = 0; i < size; ++i) {
        remote_select(dev, base + i, own_readback);
        kiv_set_recursive(dev, KIV_REMOTE_DATA, byte_of(v, i));
        if (own_readback)
            (void)kiv_get(dev, KIV_REMOTE_DATA);
    }
}

kiv_u32 remote_get(Kiv_Dev *dev, kiv_u32 d)
{
    const kiv_u32 size = size_of(d);
    const kiv_u32 base = offset_of(d) + kiv::board_row(dev->devid).remote_stride * dev->m_DmaChannel;
    const bool own_readback = kiv::load_relaxed(dev->m_reg_readback) == 0;
    KIV_LOG(dev, 4, KIV_DBG_REGS, "Remote get %d at\t%x\n", (int)size, offset_of(d));
    if (size == 0)
        return kNoValue;
    kiv_u32 v = 0;
    for (kiv_u32 i = 0; i < size; ++i) {
        remote_select(dev, base + i, own_readback);
        // Bytes past the fourth are read, as the board expects, and dropped.
        v = put_byte(v, i, kiv_get(dev, KIV_REMOTE_DATA));
    }
    KIV_LOG(dev, 4, KIV_DBG_REGS, "Remote value %x\n", v);
    return v;
}

void class0_set(Kiv_Dev *dev, kiv_u32 d, kiv_u32 v)
{
    switch ((Type)type_of(d)) {
    case Type::direct:
    case Type::direct_alt:
    case Type::dma_block:
        direct_set(dev, d, v);
        break;
    case Type::remote:
        remote_set(dev, d, v);
        break;
    case Type::remote_single:
        remote_select(dev, offset_of(d), true);
        kiv_set_recursive(dev, KIV_REMOTE_DATA, v & 0xFF);
        break;
    default:
        break;
    }
}

kiv_u32 class0_get(Kiv_Dev *dev, kiv_u32 d)
{
    switch ((Type)type_of(d)) {
    case Type::direct:
    case Type::direct_alt:
    case Type::dma_block:
        return direct_get(dev, d);
    case Type::remote:
        return remote_get(dev, d);
    case Type::remote_single:
        remote_select(dev, offset_of(d), true);
        return kiv_get(dev, KIV_REMOTE_DATA) & 0xFF;
    default:
        return kNoValue;
    }
}

// ---- class 1: four remote registers at m_IndRegBase ------------------------

kiv_u32 ind_reg(const Kiv_Dev *dev, kiv_u32 k)
{
    // The base is a user's value; keep the sum inside the offset field.
    return remote((kiv::load_relaxed(dev->m_IndRegBase) + k) & kOffsetMask);
}

void class1_address(Kiv_Dev *dev, kiv_u32 a)
{
    for (kiv_u32 k = 0; k < 3; ++k)
        kiv_set_recursive(dev, ind_reg(dev, k), byte_of(a, k));
}

void class1_set(Kiv_Dev *dev, kiv_u32 d, kiv_u32 v)
{
    const kiv_u32 size = size_of(d);
    KIV_LOG(dev, 4, KIV_DBG_REGS, "kiv_set: ir base %x reg %08x size %d val %08x\n",
            kiv::load_relaxed(dev->m_IndRegBase), d, (int)size, v);
    for (kiv_u32 i = 0; i < size; ++i) {
        class1_address(dev, d + i);
        kiv_set_recursive(dev, ind_reg(dev, kIndRegData), byte_of(v, i));
    }
}

kiv_u32 class1_get(Kiv_Dev *dev, kiv_u32 d)
{
    const kiv_u32 size = size_of(d);
    KIV_LOG(dev, 4, KIV_DBG_REGS, "kiv_get: ir base %x reg %08x size %d val %08x\n",
            kiv::load_relaxed(dev->m_IndRegBase), d, (int)size, 0u);
    kiv_u32 v = 0;
    for (kiv_u32 i = 0; i < size; ++i) {
        class1_address(dev, d + i);
        v = put_byte(v, i, kiv_get(dev, ind_reg(dev, kIndRegData)));
    }
    return v;
}

// ---- class 2 and the indirect pair -------------------------------------------

constexpr kiv_u32 kInd2Data[4] = {KIV_IND_2_DATA0, KIV_IND_2_DATA1, KIV_IND_2_DATA2,
                                  KIV_IND_2_DATA3};

void ind2_address(Kiv_Dev *dev, kiv_u32 a)
{
    kiv_set_recursive(dev, KIV_IND_2_ADDR0, byte_of(a, 0));
    kiv_set_recursive(dev, KIV_IND_2_ADDR1, byte_of(a, 1));
    kiv_set_recursive(dev, KIV_IND_2_ADDR2, byte_of(a, 2));
}

void class2_set(Kiv_Dev *dev, kiv_u32 d, kiv_u32 v)
{
    ind2_address(dev, d);
    for (int i = 3; i >= 0; --i)
        kiv_set_recursive(dev, kInd2Data[i], byte_of(v, (kiv_u32)i));
}

kiv_u32 class2_get(Kiv_Dev *dev, kiv_u32 d)
{
    ind2_address(dev, d);
    kiv_set_recursive(dev, KIV_IND_2_STAT, 0);
    kiv_u32 v = 0;
    for (int i = 3; i >= 0; --i)
        v = put_byte(v, (kiv_u32)i, kiv_get(dev, kInd2Data[i]));
    return v;
}

// A late or dead status is logged and the operation goes on: the data
// registers are all the caller can get either way.
void ind2_wait(Kiv_Dev *dev)
{
    for (int n = 1; n <= kInd2StatusReads; ++n) {
        if (kiv_get(dev, KIV_IND_2_STAT) & ind2_stat::kReady) {
            if (n <= kInd2StatusGood)
                return;
            break;
        }
    }
    KIV_LOG(dev, 2, KIV_DBG_REGS, "Indirect reg timeout on status\n");
}

kiv_u32 ind2_width(Kiv_Dev *dev, kiv_u32 *width)
{
    if (width && *width)
        return *width <= 3 ? *width : 4;
    const kiv_u32 w = kiv_get(dev, KIV_IND_2_STAT) & ind2_stat::kWidthMask;
    const kiv_u32 bytes = w ? w : 4;
    if (width)
        *width = bytes;
    return bytes;
}

kiv_u32 ind2_read_data(Kiv_Dev *dev, kiv_u32 w)
{
    kiv_u32 v = 0;
    for (kiv_u32 i = 0; i < w; ++i)
        v = put_byte(v, i, kiv_get(dev, kInd2Data[i]));
    return v;
}

// ---- class 3 and class 7 -------------------------------------------------------

void class3_set(Kiv_Dev *dev, kiv_u32 d, kiv_u32 v)
{
    const Window w = second_window(dev);
    const kiv_u32 off = d & kLongAddrMask;
    if (!win_write(w, off, 4, v))
        return;
    if (kiv::load_relaxed(dev->m_reg_readback)) {
        kiv_u32 ignored;
        (void)win_read(w, off, 4, &ignored);
    }
}

kiv_u32 class3_get(Kiv_Dev *dev, kiv_u32 d)
{
    kiv_u32 v = kNoValue;
    return win_read(second_window(dev), d & kLongAddrMask, 4, &v) ? v : kNoValue;
}

void class7_set(Kiv_Dev *dev, kiv_u32 d, kiv_u32 v)
{
    kiv_set_recursive(dev, KIV_CLASS7_CTRL, class7_ctrl::kIdle);
    kiv_set_recursive(dev, KIV_CLASS7_ADDR, d & kLongAddrMask);
    kiv_set_recursive(dev, KIV_CLASS7_DATA, v);
    kiv_set_recursive(dev, KIV_CLASS7_CTRL, class7_ctrl::kWrite);
    kiv_set_recursive(dev, KIV_CLASS7_CTRL, class7_ctrl::kIdle);
}

kiv_u32 class7_get(Kiv_Dev *dev, kiv_u32 d)
{
    kiv_set_recursive(dev, KIV_CLASS7_CTRL, class7_ctrl::kIdle);
    kiv_set_recursive(dev, KIV_CLASS7_ADDR, d & kLongAddrMask);
    kiv_set_recursive(dev, KIV_CLASS7_CTRL, class7_ctrl::kRead);
    bool done = false;
    for (int n = 0; n < kClass7Polls && !done; ++n)
        done = (kiv_get(dev, KIV_CLASS7_CTRL) & class7_ctrl::kDone) != 0;
    const kiv_u32 v = done ? kiv_get(dev, KIV_CLASS7_DATA) : kNoValue;
    kiv_set_recursive(dev, KIV_CLASS7_CTRL, class7_ctrl::kIdle);
    return v;
}

} // namespace

// ---- the rare parts of fixed-descriptor accesses ------------------------------------

extern "C" void kiv_reg_bind_block(Kiv_Dev *dev)
{
    kiv_u32 at = kDmaBlockStride * dev->m_DmaChannel;
    if (kiv::board_has(dev->devid, kiv::board::kDmaBlockHigh))
        at += kDmaBlockHighBase;
    dev->m_DmaBlockAt = kBlockBound | (at & kOffsetMask);
}

extern "C" void kiv_reg_log(Kiv_Dev *dev, int which, kiv_u32 d, kiv_u32 v)
{
    if (which == 0)
        KIV_LOG(dev, 4, KIV_DBG_REGS, "kiv_set: mem: %p reg %08x val %08x\n",
                (void *)dev->m_MemBase, d, v);
    else if (which == 1)
        KIV_LOG(dev, 4, KIV_DBG_REGS, "kiv_get mem:: %p at %x size %x type %d \n",
                (void *)dev->m_MemBase, offset_of(d), size_of(d), (int)type_of(d));
    else
        KIV_LOG(dev, 4, KIV_DBG_REGS, "kiv_get reg %08x val %08x\n", d, v);
}

extern "C" void kiv_reg_trace(Kiv_Dev *dev, int write, kiv_u32 d, kiv_u32 v)
{
    trace_access(dev, write ? kTraceRegWrite : kTraceRegRead, d, v);
}

extern "C" void kiv_reg_note_intcfg(Kiv_Dev *dev, kiv_u8 cfg, int write)
{
    kiv::store_relaxed(board_chan0(dev)->m_DmaIntCfg, cfg);
    if (write)
        KIV_LOG(dev, 3, KIV_DBG_INTCFG, "Setting intcfg to %02x\n", cfg);
}

// ---- descriptor entry points ------------------------------------------------------

extern "C" void kiv_set_recursive(Kiv_Dev *dev, kiv_u32 d, kiv_u32 v)
{
    if (remote_refused(dev, d))
        return;
    if (kiv::dbg_enabled(dev, 4, KIV_DBG_REGS))
        kiv_reg_log(dev, 0, d, v);
    switch ((Class)class_of(d)) {
    case Class::window:
        class0_set(dev, d, v);
        break;
    case Class::indirect:
        class1_set(dev, d, v);
        break;
    case Class::indirect32:
        class2_set(dev, d, v);
        break;
    case Class::window2:
        class3_set(dev, d, v);
        break;
    case Class::remote_bus:
        class7_set(dev, d, v);
        break;
    default:
        break;
    }
    trace_access(dev, kTraceRegWrite, d, v);
}

namespace {

kiv_u32 kiv_get_recursive(Kiv_Dev *dev, kiv_u32 d)
{
    if (remote_refused(dev, d))
        return kNoValue;
    if (kiv::dbg_enabled(dev, 4, KIV_DBG_REGS))
        kiv_reg_log(dev, 1, d, 0);
    kiv_u32 v;
    switch ((Class)class_of(d)) {
    case Class::window:
        v = class0_get(dev, d);
        break;
    case Class::indirect:
        v = class1_get(dev, d);
        break;
    case Class::indirect32:
        v = class2_get(dev, d);
        break;
    case Class::window2:
        v = class3_get(dev, d);
        break;
    case Class::remote_bus:
        v = class7_get(dev, d);
        break;
    default:
        v = kNoValue;
        break;
    }
    if (kiv::dbg_enabled(dev, 4, KIV_DBG_REGS))
        kiv_reg_log(dev, 2, d, v);
    trace_access(dev, kTraceRegRead, d, v);
    return v;
}

} // namespace

extern "C" void kiv_set(Kiv_Dev *dev, kiv_u32 d, kiv_u32 v)
{
    kiv_set_recursive(dev, d, v);
}

extern "C" kiv_u32 kiv_get(Kiv_Dev *dev, kiv_u32 d)
{
    return kiv_get_recursive(dev, d);
}

extern "C" kiv_u32 kiv_and(Kiv_Dev *dev, kiv_u32 d, kiv_u32 x)
{
    const kiv_u32 v = kiv_get(dev, d) & x;
    kiv_set(dev, d, v);
    return v;
}

extern "C" kiv_u32 kiv_or(Kiv_Dev *dev, kiv_u32 d, kiv_u32 x)
{
    const kiv_u32 v = kiv_get(dev, d) | x;
    kiv_set(dev, d, v);
    return v;
}

extern "C" kiv_u32 kiv_clear(Kiv_Dev *dev, kiv_u32 d, kiv_u32 x)
{
    const kiv_u32 v = kiv_get(dev, d) & ~x;
    kiv_set(dev, d, v);
    return v;
}

extern "C" void kiv_reg_bit_setclear(Kiv_Dev *dev, kiv_u32 d, kiv_u32 mask)
{
    kiv_start_critical_src(dev, kTagBitPulse);
    const kiv_u32 v = kiv_get(dev, d);
    kiv_set(dev, d, v | mask);
    kiv_set(dev, d, v & ~mask);
    kiv_end_critical_src(dev, kTagBitPulse);
}

extern "C" void kiv_reg_bit_clearset(Kiv_Dev *dev, kiv_u32 d, kiv_u32 mask)
{
    kiv_start_critical_src(dev, kTagBitPulse);
    const kiv_u32 v = kiv_get(dev, d);
    kiv_set(dev, d, v & ~mask);
    kiv_set(dev, d, v | mask);
    kiv_end_critical_src(dev, kTagBitPulse);
}

// A nonzero *width is the caller's choice, as for the read below.
extern "C" kiv_u32 kiv_set_indirect_2(Kiv_Dev *dev, kiv_u32 addr, kiv_u32 value, kiv_u32 *width)
{
    // No pair to wait on: its status polls would read nothing.
    if (!has_remote_window(dev))
        return kNoValue;
    ind2_address(dev, addr);
    const kiv_u32 w = ind2_width(dev, width);
    for (kiv_u32 i = 0; i < w; ++i)
        kiv_set(dev, kInd2Data[i], byte_of(value, i));
    ind2_wait(dev);
    kiv_set(dev, KIV_IND_2_STAT, 0);
    ind2_wait(dev);
    return ind2_read_data(dev, w);
}

extern "C" kiv_u32 kiv_get_indirect_2(Kiv_Dev *dev, kiv_u32 addr, kiv_u32 *width)
{
    if (!has_remote_window(dev))
        return kNoValue;
    ind2_address(dev, addr);
    const kiv_u32 w = ind2_width(dev, width);
    kiv_set(dev, KIV_IND_2_STAT, 0);
    ind2_wait(dev);
    const kiv_u32 v = ind2_read_data(dev, w);
    ind2_wait(dev);
    return v;
}

extern "C" void kiv_reg_set_trace_mask(Kiv_Dev *dev, kiv_u32 d)
{
    const kiv_u8 state = (d & kTraceOn) ? 1 : 0;
    if (state)
        kiv::store_relaxed(dev->m_TraceLevel, kTraceLevelRegs);
    const kiv_u32 type = type_of(d);
    if (type >= kTraceTables) {
        KIV_LOG(dev, 2, KIV_DBG_REGS, "Can only trace regs w/ type <= 3\n");
        return;
    }
    kiv_u8 *t = trace_table_get_or_make(dev, type);
    if (!t)
        return;
    const kiv_u32 o = offset_of(d);
    if (o == kOffsetMask) {
        for (kiv_u32 i = 0; i < kTraceTableBytes; ++i)
            kiv::store_relaxed(t[i], state);
        // The remote pair carries every remote access; tracing it by the
        // wildcard would bury the registers asked for.
        if (type == (kiv_u32)Type::direct) {
            kiv::store_relaxed(t[kRemoteIndexByte], (kiv_u8)0);
            kiv::store_relaxed(t[kRemoteDataByte], (kiv_u8)0);
        }
        return;
    }
    const kiv_u32 size = size_of(d);
    for (kiv_u32 i = o; i < o + size && i < kTraceTableBytes; ++i)
        kiv::store_relaxed(t[i], state);
}

extern "C" int kiv_reg_tracable(Kiv_Dev *dev, kiv_u32 d)
{
    return reg_marked(dev, d) ? 1 : 0;
}

extern "C" void kiv_time_reg_access(Kiv_Dev *dev)
{
    const Window w = first_window(dev);
    const kiv_u32 cfg_off = offset_of(DMACFG);
    kiv_u32 v = 0;
    KivTraceTimeStamp(dev, nullptr, 0);
    for (kiv_u32 i = 0; i < kTimingLoops; ++i)
        (void)win_read(w, cfg_off, 4, &v);
    KivTraceTimeStamp(dev, nullptr, 0);
    for (kiv_u32 i = 0; i < kTimingLoops; ++i)
        (void)win_write(w, cfg_off, 4, v);
    const kiv_u32 descs[] = {DMACFG, KIV_DMA_INTCFG, KIV_INTFC_CFG};
    for (kiv_u32 d : descs) {
        KivTraceTimeStamp(dev, nullptr, 0);
        for (kiv_u32 i = 0; i < kTimingLoops; ++i)
            v = kiv_get(dev, d);
        KivTraceTimeStamp(dev, nullptr, 0);
        for (kiv_u32 i = 0; i < kTimingLoops; ++i)
            kiv_set(dev, d, v);
    }
    KivTraceTimeStamp(dev, nullptr, 0);
}

extern "C" void get_and_clear_reg_stats(kiv_u32 *, kiv_u32 *)
{
}

// ---- interrupt configuration ------------------------------------------------------
//
// Channel 0's m_DmaIntCfg mirrors the board's byte. Every change is a
// read-modify-write of the copy followed by a register write, so process
// context does it inside the board critical section, as the interrupt path
// does.

namespace {

kiv_u8 intcfg_copy(Kiv_Dev *c0) { return kiv::load_relaxed(c0->m_DmaIntCfg); }
void set_intcfg_copy(Kiv_Dev *c0, kiv_u32 v) { kiv::store_relaxed(c0->m_DmaIntCfg, (kiv_u8)v); }

void write_intcfg_copy(Kiv_Dev *c0) { kiv::reg::set<KIV_DMA_INTCFG>(c0, intcfg_copy(c0)); }

// Sets or clears the mask's bits in channel 0's copy and writes the byte
// (kiv_set_intcfg_bits, kiv_clear_intcfg_bits); inlined into the interrupt
// entry's switch of its enable.
[[gnu::always_inline]] inline void change_intcfg_bits(Kiv_Dev *dev, kiv_u32 mask, bool set)
{
    Kiv_Dev *c0 = board_chan0(dev);
    if (set) {
        KIV_LOG(dev, 4, KIV_DBG_INTCFG, "set_intcfg_bits %x\n", mask);
        set_intcfg_copy(c0, intcfg_copy(c0) | mask);
    } else {
        KIV_LOG(dev, 4, KIV_DBG_INTCFG, "clear_intcfg_bits %x\n", mask);
        set_intcfg_copy(c0, intcfg_copy(c0) & ~mask);
    }
    kiv::reg::set<KIV_DMA_INTCFG>(c0, intcfg_copy(c0));
}

// One pass of the interrupt on/off routines over one record, on the bits
// of its mask in `which`. Inlined: the interrupt entry makes two passes in
// every interrupt.
[[gnu::always_inline]] inline void intr_switch(Kiv_Dev *r, bool enable, kiv_u8 which = 0xFF)
{
    const kiv_u8 mask = kiv::load_relaxed(r->m_DmaIntMask) & which;
    if (kiv::load_relaxed(r->m_TraceLevel) & kTraceLevelIntrEn)
        KivTrace(r, enable ? kTraceIntrEnable : kTraceIntrDisable);
    if (enable) {
        KIV_LOG(r, 4, KIV_DBG_INTCFG, "enable interrupts %x\n", mask);
        change_intcfg_bits(r, mask, true);
    } else {
        KIV_LOG(r, 4, KIV_DBG_INTCFG, "disable_interrupts %x\n", mask);
        change_intcfg_bits(r, mask, false);
    }
    // Reading DMACFG also brings channel 0's copy in line with the board.
    const kiv_u32 cfg = kiv::reg::get<DMACFG>(r);
    if (enable)
        KIV_LOG(r, 4, KIV_DBG_INTR_ENABLE, "<-- kiv_enable_interrupts %08x\n", cfg);
    else
        KIV_LOG(r, 4, KIV_DBG_INTR_ENABLE, "<-- kiv_disable_interrupts %08x\n", cfg & 0xFF);
}

// Channel 0 first with its mask; then the record itself, whose own mask
// is 0 on any other channel (the byte is rewritten unchanged).
[[gnu::always_inline]] inline void intr_switch_board(Kiv_Dev *r, bool enable,
                                                    kiv_u8 which = 0xFF)
{
    Kiv_Dev *c0 = board_chan0(r);
    if (c0 != r)
        intr_switch(c0, enable, which);
    intr_switch(r, enable, which);
}

} // namespace

extern "C" void kiv_update_intcfg(Kiv_Dev *dev)
{
    Kiv_Dev *c0 = board_chan0(dev);
    KIV_LOG(dev, 4, KIV_DBG_INTCFG, "update intcfg %x\n", intcfg_copy(c0));
    write_intcfg_copy(c0);
}

extern "C" void kiv_refresh_intcfg(Kiv_Dev *dev)
{
    Kiv_Dev *c0 = board_chan0(dev);
    set_intcfg_copy(c0, kiv_get(c0, KIV_DMA_INTCFG));
    KIV_LOG(dev, 4, KIV_DBG_INTCFG, "refresh intcfg %x\n", intcfg_copy(c0));
}

extern "C" void kiv_set_intcfg(Kiv_Dev *dev, kiv_u32 cfg)
{
    Kiv_Dev *c0 = board_chan0(dev);
    KIV_LOG(dev, 4, KIV_DBG_INTCFG, "set_intcfg %x\n", cfg);
    set_intcfg_copy(c0, cfg);
    kiv_set(c0, KIV_DMA_INTCFG, cfg);
}

extern "C" kiv_u32 kiv_get_intcfg(Kiv_Dev *dev)
{
    Kiv_Dev *c0 = board_chan0(dev);
    const kiv_u32 v = kiv_get(c0, KIV_DMA_INTCFG) & 0xFF;
    set_intcfg_copy(c0, v);
    return v;
}

extern "C" void kiv_set_intcfg_bits(Kiv_Dev *dev, kiv_u32 mask)
{
    change_intcfg_bits(dev, mask, true);
}

extern "C" void kiv_clear_intcfg_bits(Kiv_Dev *dev, kiv_u32 mask)
{
    change_intcfg_bits(dev, mask, false);
}

extern "C" void kiv_enable_interrupts(Kiv_Dev *dev)
{
    intr_switch_board(dev, true);
}

extern "C" void kiv_disable_interrupts(Kiv_Dev *dev)
{
    intr_switch_board(dev, false);
}

// The DMA interrupt enable alone: it holds the board's line whatever
// source asks. An event source's enable stays as it is, for an edge of it
// re-arms (clears) the source's latch, and a cause latched meanwhile would
// be lost.
extern "C" void kiv_intr_entry_disable(Kiv_Dev *dev)
{
    intr_switch_board(dev, false, intcfg::kDmaIntr);
}

extern "C" void kiv_intr_entry_enable(Kiv_Dev *dev)
{
    intr_switch_board(dev, true, intcfg::kDmaIntr);
}

extern "C" kiv_u32 kiv_get_rfifo(Kiv_Dev *dev)
{
    return intcfg_copy(board_chan0(dev)) & intcfg::kRfifo;
}

extern "C" void kiv_set_rfifo(Kiv_Dev *dev, int value)
{
    Kiv_Dev *c0 = walk_to_chan0(dev, [value](Kiv_Dev *r) {
        KIV_LOG(r, 4, KIV_DBG_INTCFG, "==> set_rfifo %d\n", value);
    });
    KIV_LOG(c0, 4, KIV_DBG_INTCFG, "set rfifo %d\n", value);
    const kiv_u8 cfg = intcfg_copy(c0);
    set_intcfg_copy(c0, value ? (cfg | intcfg::kRfifo) : (cfg & ~intcfg::kRfifo));
    write_intcfg_copy(c0);
    KIV_LOG(c0, 4, KIV_DBG_INTCFG, "<== set_rfifo\n");
}

extern "C" void kiv_set_interrupt_mask(Kiv_Dev *dev, kiv_u32 mask)
{
    Kiv_Dev *c0 = walk_to_chan0(dev, [mask](Kiv_Dev *r) {
        KIV_LOG(r, 4, KIV_DBG_INTCFG, "Set interrupt mask %x\n", mask);
    });
    kiv::store_relaxed(c0->m_DmaIntMask, (kiv_u8)mask);
    set_intcfg_copy(c0, (intcfg_copy(c0) & intcfg::kKeepMask) | mask);
    write_intcfg_copy(c0);
}

extern "C" kiv_u32 kiv_get_interrupt_mask(Kiv_Dev *dev)
{
    const kiv_u32 mask = kiv::load_relaxed(board_chan0(dev)->m_DmaIntMask);
    KIV_LOG(dev, 4, KIV_DBG_INTCFG, "Get interrupt mask %x\n", mask);
    return mask;
}

extern "C" void kiv_enable_remote_interrupt(Kiv_Dev *dev)
{
    KIV_LOG(dev, 4, KIV_DBG_INTCFG, "enable remote interrupt\n");
    // The remote interrupt reaches the host only through the DMA enable.
    kiv_set_interrupt_mask(dev, kiv_get_interrupt_mask(dev) | intcfg::kRemoteIntr |
                                    intcfg::kDmaIntr);
}

extern "C" void kiv_disable_remote_interrupt(Kiv_Dev *dev)
{
    KIV_LOG(dev, 4, KIV_DBG_INTCFG, "disable remote interrupt\n");
    kiv_set_interrupt_mask(dev, kiv_get_interrupt_mask(dev) & ~(kiv_u32)intcfg::kRemoteIntr);
}

extern "C" void kiv_enable_dma_interrupt(Kiv_Dev *dev)
{
    KIV_LOG(dev, 4, KIV_DBG_INTCFG, "enable dma interrupt\n");
    kiv_set_interrupt_mask(dev, kiv_get_interrupt_mask(dev) | intcfg::kDmaIntr);
}

extern "C" void kiv_disable_dma_interrupt(Kiv_Dev *dev)
{
    KIV_LOG(dev, 4, KIV_DBG_INTCFG, "disable dma interrupt\n");
    kiv_set_interrupt_mask(dev, kiv_get_interrupt_mask(dev) & ~(kiv_u32)intcfg::kDmaIntr);
}

// ---- transfer direction ------------------------------------------------------------

extern "C" void kivdrv_set_direction(Kiv_Dev *dev, int direction)
{
    KIV_LOG(dev, 4, KIV_DBG_BUFFERS, "--> kivdrv_set_direction %d\n", direction);
    const KivBoardRow &board = kiv::board_row(dev->devid);
    if (!(board.traits & kiv::board::kDirection))
        return;
    kiv_u32 v = kiv_get(dev, KIV_INTFC_CFG);
    if (board.traits & kiv::board::kRukDirDrivers) {
        kiv_set(dev, RUK_REG_06, direction ? kRukDirNonzero : kRukDirZero);
        kiv_set(dev, RUK_REG_07, kRukReg07Value);
    }
    if (board.traits & kiv::board::kDirectionBit)
        v = direction ? (v & ~(kiv_u32)intfc_cfg::kDirection) : (v | intfc_cfg::kDirection);
    dev->m_AutoDir = 0;
    kiv_set(dev, KIV_INTFC_CFG, (v | intfc_cfg::kEnable) & 0xFF);
}
