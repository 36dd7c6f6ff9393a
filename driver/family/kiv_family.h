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
