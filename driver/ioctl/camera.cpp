// Camera codes (see camera.h). The serial rings and the continuous state
// are the interrupt path's too: every access to them runs inside the board
// critical section, here or in the family routine called.
#include "camera.h"

#include "family/fyn.h"
#include "regs/kiv_regs.h"
#include "regs/kiv_set.h"

namespace kiv::ioctl::camera {

namespace {

// ser_buf and kiv_buf fields, by offset in the staged record.
constexpr kiv_u32 kSerSize = 4;
constexpr kiv_u32 kSerFlags = 12;
constexpr kiv_u32 kSerBytes = 16;
constexpr kiv_u32 kSerMaxBytes = KIV_SERIAL_RING;
constexpr kiv_u32 kBufValue = 0;
constexpr kiv_u32 kBufDesc = 8;

// Room in the transmit ring as KG_SERIAL_WRITE_AVAIL reports it.
constexpr int kTxRoom = 0x7FF;
constexpr kiv_u32 kTxFull = 0x800;

bool is_camera(const Kiv_Dev *dev)
{
    return kiv::board_family(dev->devid) == kiv::family::kFyn;
}

kiv_u32 min_u32(kiv_u32 a, kiv_u32 b)
{
    return a < b ? a : b;
}

void log_dmacfg(Kiv_Dev *dev, unsigned level)
{
    if (!kiv::dbg_enabled(dev, level, KIV_DBG_IOCTL))
        return;
    kiv::dbg_prefix(dev);
    kiv_printk("KS_SERIAL: DMACFG %08x\n", kiv_get(dev, kiv::reg::DMACFG));
}

void enable_remote(Kiv_Dev *dev, int tag)
{
    kiv_start_critical_src(dev, tag);
    kiv_enable_remote_interrupt(dev);
    kiv_end_critical_src(dev, tag);
}

} // namespace

void send(Request &r)
{
    Kiv_Dev *dev = r.dev;
    const bool camera = is_camera(dev);
    if (camera)
        log_dmacfg(dev, 5);
    kiv::fetch_add_relaxed(dev->m_Ioctls, 1u);
    *r.bytes_returned = r.out_size;
    if (!camera)
        return;
    log_dmacfg(dev, 4);

    // The bytes to send: what the caller asked, cut to the ring and to what
    // the input holds after the header.
    const kiv_u32 in = min_u32(r.in_size, r.arg.capacity());
    const kiv_u32 held = in > kSerBytes ? in - kSerBytes : 0;
    const kiv_u32 size = min_u32(min_u32(r.arg.rd(kSerSize, 4), kSerMaxBytes), held);
    fyndrv_serial_write(dev, r.arg.bytes() + kSerBytes, (int)size, (int)r.arg.rd(kSerFlags, 4));
    enable_remote(dev, kTagSend);
}

int read(Request &r)
{
    Kiv_Dev *dev = r.dev;
    if (!is_camera(dev))
        return 0;
    r.writeback = false;
    // The bytes land over the record, never past what goes back.
    const kiv_u32 want = min_u32(min_u32(r.arg.rd(kSerSize, 4), r.out_size), r.arg.capacity());
    kiv_start_critical_src(dev, kTagRead);
    kiv_enable_remote_interrupt(dev);
    const kiv_u32 n = fyndrv_serial_read(dev, r.arg.bytes(), (int)want);
    kiv_end_critical_src(dev, kTagRead);
    *r.bytes_returned = n;
    return 0;
}

int wait(Request &r)
{
    Kiv_Dev *dev = r.dev;
    if (!is_camera(dev))
        return 0;
    // A negative time is no wait, not a timeout the kernel refuses.
    int ms = (int)r.arg.rd(kBufDesc, 4);
    if (ms < 0)
        ms = 0;
    const int count = (int)r.arg.rd(kBufValue, 4);
    enable_remote(dev, kTagWait);
    const int held = fyndrv_serial_wait(dev, ms, count);
    r.arg.wr64(kBufValue, (kiv_u64)(kiv_s64)held);
    return 0;
}

int reset(Request &r)
{
    Kiv_Dev *dev = r.dev;
    if (!is_camera(dev))
        return 0;
    kiv_start_critical_src(dev, kTagReset);
    if (fyndrv_serial_init(dev) == 0) {
        KIV_LOG(dev, 4, KIV_DBG_SERIAL, "Reset serial\n");
        kiv_enable_remote_interrupt(dev);
    }
    kiv_end_critical_src(dev, kTagReset);
    return 0;
}

int wait_char(Request &r)
{
    Kiv_Dev *dev = r.dev;
    kiv_serial *s = dev->m_serial;
    if (!is_camera(dev) || !s)
        return 0;
    const bool on = r.arg.rd(kBufDesc, 4) != 0;
    const kiv_u8 ch = (kiv_u8)r.arg.rd(kBufValue, 1);
    // The receive side compares them in the interrupt path.
    kiv_start_critical_src(dev, kTagWaitChar);
    s->m_WaitForChar = on ? 1 : 0;
    s->m_WaitChar = on ? ch : 0;
    kiv_end_critical_src(dev, kTagWaitChar);
    return 0;
}

int write_avail(Request &r)
{
    Kiv_Dev *dev = r.dev;
    kiv_serial *s = dev->m_serial;
    if (!is_camera(dev) || !s)
        return 0;
    kiv_start_critical_src(dev, kTagWriteAvail);
    const int n = s->m_Wr_count;
    if (n < 0) {
        // A count the ring cannot have: repaired where the interrupt path
        // cannot see it half done.
        s->m_Wr_count = 0;
        r.scalar = (kiv_u32)kTxRoom;
    } else if (n <= kTxRoom) {
        r.scalar = (kiv_u32)(kTxRoom - n);
    } else {
        r.scalar = kTxFull;
    }
    kiv_end_critical_src(dev, kTagWriteAvail);
    if (n < 0)
        KIV_LOG(dev, 2, KIV_DBG_IOCTL, "ser_p-<m_Wr_count = %d\n", n);
    return 0;
}

int tav_chan(Request &r)
{
    Kiv_Dev *dev = r.dev;
    if (is_camera(dev) && !dev->m_serial)
        KIV_LOG(dev, 4, KIV_DBG_IOCTL, "TAV_CHAN serial_p not set\n");
    return 0;
}

int set_read_fifo(Request &r)
{
    if (is_camera(r.dev))
        kiv::store_relaxed(r.dev->read_serial_fifo, (kiv_u8)r.scalar);
    return 0;
}

int get_read_fifo(Request &r)
{
    const Kiv_Dev *dev = r.dev;
    if (is_camera(dev))
        r.scalar = (kiv_u32)kiv::load_relaxed(dev->max_chars_read) << 8 |
                   kiv::load_relaxed(dev->read_serial_fifo);
    return 0;
}

int set_baudbits(Request &r)
{
    if (is_camera(r.dev))
        r.dev->m_baudbits = r.scalar;
    return 0;
}

int set_continuous(Request &r)
{
    return is_camera(r.dev) ? kivdrv_fyn_set_continuous(r.dev, (int)r.scalar) : 0;
}

int set_data_path(Request &r)
{
    if (is_camera(r.dev))
        kiv::store_relaxed(r.dev->m_SaveDpath, r.scalar);
    return 0;
}

// Only a 1-byte argument carries the switch: any other size switches it off.
int set_fval_done(Request &r)
{
    if (is_camera(r.dev))
        fyndrv_set_fval_done(r.dev, r.byte_scalar);
    return 0;
}

// Answers through the byte scalar: it reaches the caller with an output
// size of 1 only.
int get_fval_done(Request &r)
{
    if (is_camera(r.dev))
        r.byte_scalar = kiv::load_relaxed(r.dev->m_DoneOnFval);
    return 0;
}

int get_fval_low(Request &r)
{
    if (is_camera(r.dev))
        r.scalar = 0;
    return 0;
}

} // namespace kiv::ioctl::camera
