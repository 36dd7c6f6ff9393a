// driver/family: the family frame, the camera serial link and the four
// board families (fyn, ruk, zent, brel), reached from below only through
// the family table in each record.
//
// What the four board families share: the scalar argument frame of their
// ioctl handlers, the encoded form of the family codes, the
// hardware-control operations every family takes without acting, and the
// ring stop of the last close. C++-only.
#ifndef KIV_FAMILY_H
#define KIV_FAMILY_H

#include "dma/kiv_dma.h"
#include "base/kiv_internal.h"
#include "kiv_ioctl_codes.h"
#include "kiv_regs_family.h"
#include "regs/kiv_set.h"

namespace kiv::fam {

// Critical-section tags of the family code.
namespace tag {
constexpr int kSerialWrite = 12;
constexpr int kSerialWaitArm = 14;
constexpr int kSerialWaitDisarm = 15;
constexpr int kFamilyIoctl = 40;
constexpr int kHwctl = 38;
} // namespace tag

// ---- ioctl frame ----------------------------------------------------------------

// The scalar argument of a family code. Only the scalar whose size came in
// is set: a 1- or 2-byte argument never reaches arg32.
struct Scalars {
    kiv_u8 arg8 = 0;
    kiv_u16 arg16 = 0;
    kiv_u32 arg32 = 0;
};

// The dispatcher stages every argument in a buffer of at least 64 bytes,
// so the four bytes read or written here are always inside it.
inline Scalars decode(const void *arg, kiv_u32 in_size)
{
    Scalars s;
    if (!arg)
        return s;
    switch (in_size) {
    case 1:
        __builtin_memcpy(&s.arg8, arg, 1);
        break;
    case 2:
        __builtin_memcpy(&s.arg16, arg, 2);
        break;
    case 4:
        __builtin_memcpy(&s.arg32, arg, 4);
        break;
    default:
        break;
    }
    return s;
}

// A code's value goes back only with the output size of its scalar.
inline void write_back(void *arg, kiv_u32 out_size, const Scalars &s)
{
    if (!arg)
        return;
    switch (out_size) {
    case 1:
        __builtin_memcpy(arg, &s.arg8, 1);
        break;
    case 2:
        __builtin_memcpy(arg, &s.arg16, 2);
        break;
    case 4:
        __builtin_memcpy(arg, &s.arg32, 4);
        break;
    default:
        break;
    }
}

// zent and brel codes also arrive as (direction << 24) | (bytes << 10) | n.
enum class CodeDir : kiv_u32 { get = 1, set = 2 };
constexpr kiv_u32 encoded_code(CodeDir dir, kiv_u32 bytes, kiv_u32 n)
{
    return (kiv_u32)dir << 24 | bytes << 10 | n;
}
static_assert(encoded_code(CodeDir::get, 2, 201) == 0x010008C9);
static_assert(encoded_code(CodeDir::set, 4, 218) == 0x020010DA);

// Board events the ruk, zent and brel families raise (ids into channel 0's
// event tables).
namespace event {
constexpr int kZentAttention = 4;
constexpr int kBrelAttention = 5;
constexpr int kBrelCount = 6;
constexpr int kRukInput1 = 8; // inputs 1-4: ids 8-11
constexpr int kRukInput4 = 11;
constexpr int kTemperature = 19;
} // namespace event

// Families that log whenever the channel's debug level is not negative.
inline bool plain_log_on(const Kiv_Dev *dev)
{
    return !dev || load_relaxed(dev->m_DebugLevel) >= 0;
}

// ---- hardware control -----------------------------------------------------------

// Operations every family accepts and leaves alone.
constexpr bool hwctl_no_action(int op)
{
    switch (op) {
    case 7:
    case CHECK_INTERRUPT:
    case SERVICE_INTERRUPT:
    case 14:
    case 18:
    case 19:
    case 20:
    case 21:
    case 23:
    case 24:
    case 27:
        return true;
    default:
        return false;
    }
}

// The command that stops a channel's engine: burst and direction kept,
// abort set.
inline kiv_u32 abort_command(kiv_u32 status)
{
    return (status & (kiv::dma::sg::kBurstEn | kiv::dma::sg::kWrite)) | kiv::dma::sg::kAbort;
}

// Last close on the fyn and ruk families: whatever was loaded counts as
// done and the engine is told to stop. The counters are the interrupt
// path's too, so the stop runs in the section.
inline void ring_stop(Kiv_Dev *dev, bool drop_cursor)
{
    kiv_start_critical_src(dev, tag::kHwctl);
    const kiv_u32 status = kiv_get(dev, kiv::dma::KIV_SG_NXT_CNT);
    dev->m_Freerun = 0;
    store_relaxed(dev->m_DmaActive, 0u);
    if (drop_cursor)
        dev->m_CurSg = nullptr;
    dev->m_Done = dev->m_Loaded;
    dev->m_Todo = dev->m_Loaded;
    // The slot goes with the count.
    store_relaxed(dev->m_Curbuf, dev->m_Nxtbuf);
    (void)kiv_set_sg_cnt(dev, abort_command(status));
    kiv_end_critical_src(dev, tag::kHwctl);
}

// An operation after set-up: the engine, the ring and the command word are
// the interrupt path's too. (INIT_DEVICE runs at set-up, before the board's
// interrupts reach the channel, and takes no lock.)
inline void in_section(Kiv_Dev *dev, void (*op)(Kiv_Dev *))
{
    kiv_start_critical_src(dev, tag::kHwctl);
    op(dev);
    kiv_end_critical_src(dev, tag::kHwctl);
}

// zent and brel: stop the channel's engine, keeping burst and direction.
// Static: the operation table takes its address, which must not export it.
static inline void reset_channel(Kiv_Dev *dev)
{
    (void)kiv_set_sg_cnt(dev, abort_command(kiv_get(dev, kiv::dma::KIV_SG_NXT_CNT)));
}

// zent and brel: attention and board interrupt enables off.
// Static for the same reason.
static inline void disable_device_intr(Kiv_Dev *dev)
{
    using namespace kiv::reg;
    (void)kiv_clear(dev, DMACFG16, cmd16::kAttnEnable | cmd16::kIntEnable);
}

// ---- interrupt mask ---------------------------------------------------------------

// Family enables in bits 5 and 6 of the interrupt-configuration byte ride
// in the board's interrupt mask as well (kiv::reg::keep_in_mask).
static inline void keep_in_mask(Kiv_Dev *dev, kiv_u8 bits, bool on)
{
    kiv::reg::keep_in_mask(dev, bits, on);
}

// ---- zent and brel control codes -----------------------------------------------------

// What a code of the zent or brel table does. Register values travel in
// arg16, except the 32-bit counts (rows of 4 bytes), which use arg32.
enum class Act : kiv_u8 {
    nop,
    get_reg,      // the scalar = reg
    set_reg,      // reg = the scalar
    get_field,    // arg16 = (reg >> shift) & mask
    set_field,    // reg's field = arg16 & mask; arg16 = the field in place
    set_function, // reg's function bits = arg16's, already in place
    set_sg_cnt,   // the channel's engine command, verified
    write_timeout,
    read_timeout,
    read_cmd,     // the command the DMA setup merges; zent also sets its flag
    write_cmd,
    get_read_cmd,
    get_write_cmd,
    attention,    // brel: attention on or off, the argument kept
    command,      // reg = arg16; the mask keeps the enables in `mask` as written
};

struct FamilyCode {
    kiv_u16 n;      // plain number
    CodeDir dir;    // and the encoded form's direction
    kiv_u8 bytes;   // and size
    Act act;
    kiv_u8 shift;
    kiv_u16 mask;
    kiv_u32 desc;   // register descriptor
    bool flag;      // read_cmd/write_cmd: the DMA setup needs the flag
};

// Both forms of a code name its row.
static inline bool matches(const FamilyCode &c, kiv_u32 code)
{
    return code == c.n || code == encoded_code(c.dir, c.bytes, c.n);
}

template <kiv_size_t N>
static inline const FamilyCode *find_code(const FamilyCode (&table)[N], kiv_u32 code)
{
    for (const FamilyCode &c : table)
        if (matches(c, code))
            return &c;
    return nullptr;
}

// The table's plain numbers, at most room of them into out; its length.
template <kiv_size_t N>
static inline kiv_u32 list_codes(const FamilyCode (&table)[N], kiv_u32 *out, kiv_u32 room)
{
    kiv_u32 n = 0;
    for (const FamilyCode &c : table) {
        if (out && n < room)
            out[n] = c.n;
        ++n;
    }
    return n;
}

// Time-outs arrive in 10 ms units.
constexpr kiv_u32 kTimeoutUnitMs = 10;

// Attention on: its enable and the board interrupt enable; off: the
// attention enable only. Critical section held.
static inline void set_attention(Kiv_Dev *dev, bool on)
{
    using namespace kiv::reg;
    const kiv_u32 v = kiv_get(dev, DMACFG16);
    keep_in_mask(dev, intcfg_of(cmd16::kAttnEnable), on);
    kiv_set(dev, DMACFG16, on ? v | cmd16::kAttnEnable | cmd16::kIntEnable
                              : v & ~cmd16::kAttnEnable);
}

// Runs one row; critical section held. The helpers here are static: an
// inline copy left out of line must not become an export of the object.
static inline void run_row(Kiv_Dev *dev, const FamilyCode &c, Scalars &s)
{
    switch (c.act) {
    case Act::nop:
        break;
    case Act::get_reg:
        if (c.bytes == 4)
            s.arg32 = kiv_get(dev, c.desc);
        else
            s.arg16 = (kiv_u16)kiv_get(dev, c.desc);
        break;
    case Act::set_reg:
        kiv_set(dev, c.desc, s.arg16);
        break;
    case Act::get_field:
        s.arg16 = (kiv_u16)((kiv_get(dev, c.desc) >> c.shift) & c.mask);
        break;
    case Act::set_field: {
        const kiv_u32 f = (s.arg16 & c.mask) << c.shift;
        kiv_set(dev, c.desc, (kiv_get(dev, c.desc) & (0xFFFF & ~((kiv_u32)c.mask << c.shift))) | f);
        s.arg16 = (kiv_u16)f;
        break;
    }
    case Act::set_function: {
        const kiv_u32 m = (kiv_u32)c.mask << c.shift;
        kiv_set(dev, c.desc, (kiv_get(dev, c.desc) & (0xFFFF & ~m)) | (s.arg16 & m));
        break;
    }
    case Act::set_sg_cnt:
        (void)kiv_set_sg_cnt(dev, s.arg32);
        break;
    case Act::write_timeout:
        dev->m_WriteTimeout = s.arg16 * kTimeoutUnitMs;
        break;
    case Act::read_timeout:
        dev->m_ReadTimeout = s.arg16 * kTimeoutUnitMs;
        break;
    case Act::read_cmd:
        if (c.flag)
            dev->m_Do_Read_Command = 1;
        dev->m_Read_Command = s.arg16;
        break;
    case Act::write_cmd:
        if (c.flag)
            dev->m_Do_Write_Command = 1;
        dev->m_Write_Command = s.arg16;
        break;
    case Act::get_read_cmd:
        s.arg16 = (kiv_u16)dev->m_Read_Command;
        break;
    case Act::get_write_cmd:
        s.arg16 = (kiv_u16)dev->m_Write_Command;
        break;
    case Act::attention:
        dev->attn_err = s.arg16;
        set_attention(dev, s.arg16 != 0);
        break;
    case Act::command:
        // An enable the program writes on stays on past the next ring
        // start's mask write; one it writes off stays off.
        keep_in_mask(dev, kiv::reg::intcfg_of(c.mask), (s.arg16 & c.mask) != 0);
        kiv_set(dev, c.desc, s.arg16);
        break;
    }
}

// An event source behind the command word: registering sets `enable`,
// unregistering clears `disable` (bit 15 stays).
struct CmdEvent {
    kiv_u32 id;
    kiv_u32 enable;
    kiv_u32 disable;
};

// Codes 81-83 on the zent and brel families; false for any other code.
// Critical section held.
template <kiv_size_t N>
static inline bool run_event_code(Kiv_Dev *dev, kiv_u32 code, kiv_u32 id, const CmdEvent (&events)[N])
{
    using namespace kiv::reg;
    if (code != KS_CLR_EVENT && code != KS_ADD_EVENT_FUNC && code != KS_DEL_EVENT_FUNC)
        return false;
    if (code == KS_CLR_EVENT)
        return true;
    for (const CmdEvent &e : events) {
        if (e.id != id)
            continue;
        const bool add = code == KS_ADD_EVENT_FUNC;
        keep_in_mask(dev, intcfg_of(e.disable), add);
        const kiv_u32 v = kiv_get(dev, DMACFG16);
        kiv_set(dev, DMACFG16, add ? v | e.enable : v & ~e.disable);
    }
    return true;
}

// Code table and event sources of one of the zent and brel families.
template <kiv_size_t N, kiv_size_t E>
static inline bool run_command_code(Kiv_Dev *dev, kiv_u32 code, Scalars &s, const FamilyCode (&table)[N],
                      const CmdEvent (&events)[E])
{
    if (run_event_code(dev, code, s.arg32, events))
        return true;
    const FamilyCode *c = find_code(table, code);
    if (!c)
        return false;
    run_row(dev, *c, s);
    return true;
}

// The control-code frame the zent and brel families share: decode, run the
// family's code inside the section, write the answer back. A code the
// family does not know is answered with the caller's own scalar and 0.
inline int plain_device_ioctl(Kiv_Dev *dev, kiv_u32 code, kiv_u32 in_size, kiv_u32 out_size,
                              void *arg, kiv_u32 *bytes_returned,
                              bool (*run_code)(Kiv_Dev *, kiv_u32, Scalars &))
{
    const bool log = plain_log_on(dev);
    Scalars s = decode(arg, in_size);
    if (!arg && log)
        KIV_LOG_ALWAYS("code %x in argBuf 0\n", code);
    *bytes_returned = out_size;

    kiv_start_critical_src(dev, tag::kFamilyIoctl);
    const bool known = run_code(dev, code, s);
    kiv_end_critical_src(dev, tag::kFamilyIoctl);
    if (!known && log)
        KIV_LOG_ALWAYS("ioctl %x", code);

    if (arg)
        write_back(arg, out_size, s);
    else if (log)
        KIV_LOG_ALWAYS("code %x out argBuf 0\n", code);
    return 0;
}

// The hardware-control operations of the zent and brel families. Only the
// set-up runs outside the critical section: every later operation changes
// what the interrupt path also touches.
struct PlainOps {
    void (*init_device)(Kiv_Dev *);
    void (*remove_device)(Kiv_Dev *);
    void (*last_close)(Kiv_Dev *);
};

inline int plain_hwctl(int operation, void *context, Kiv_Dev *dev, const PlainOps &ops)
{
    void (*op)(Kiv_Dev *) = nullptr;
    switch (operation) {
    case INIT_DEVICE:
        if (dev)
            ops.init_device(dev);
        return 0;
    case REMOVE_DEVICE:
        op = ops.remove_device;
        break;
    case RESET_DMA_CHANNEL:
        op = reset_channel;
        break;
    case DISABLE_DEVICE_INTR:
        op = disable_device_intr;
        break;
    case LAST_CLOSE:
        op = ops.last_close;
        break;
    default:
        if (!hwctl_no_action(operation) && plain_log_on(dev))
            KIV_LOG_ALWAYS("Unknown kiv_hwctl() operation 0x%x context 0x%x", (unsigned)operation,
                           (unsigned)(kiv_uptr)context);
        return 0;
    }
    if (dev)
        in_section(dev, op);
    return 0;
}

} // namespace kiv::fam

#endif // KIV_FAMILY_H
