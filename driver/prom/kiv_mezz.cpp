// Mezzanine FPGA loads: PROG_L handshake, then the file through the FIFO in
// the remote window, at most as many bytes as the FIFO has room for.
#include "kiv_fpga.h"

#include "regs/kiv_set.h"

using namespace kiv::fpga;

namespace {

constexpr const char *kMezzTag = "program_mezzanine";


// The interrupt path drives the same remote index and data bytes, so every
// access takes the critical section for itself alone; nothing sleeps in it.
kiv_u32 mezz_get(Kiv_Dev *dev, kiv_u32 reg)
{
    kiv_start_critical_src(dev, kiv::tag::kMezzanineLoad);
    const kiv_u32 v = kiv_get(dev, reg);
    kiv_end_critical_src(dev, kiv::tag::kMezzanineLoad);
    return v;
}

void mezz_set(Kiv_Dev *dev, kiv_u32 reg, kiv_u32 value)
{
    kiv_start_critical_src(dev, kiv::tag::kMezzanineLoad);
    kiv_set(dev, reg, value);
    kiv_end_critical_src(dev, kiv::tag::kMezzanineLoad);
}

template <kiv_u32 N> bool one_of(kiv_s32 id, const kiv_s32 (&ids)[N])
{
    for (kiv_s32 x : ids)
        if (x == id)
            return true;
    return false;
}

constexpr kiv_s32 kCallerControlIds[] = {6, 19, 21, 23, 33};
constexpr kiv_s32 kChannel1ControlIds[] = {4, 17, 18};
constexpr kiv_s32 kHighStatusIds[] = {6, 21, 23, 33}; // on channel 1: INIT 0x04, DONE 0x08

// Which channel's control bits drive the FPGA: the caller's for some
// mezzanines, a fixed one for others; -1 for an id this driver does not know.
int control_channel(kiv_s32 id, int channel)
{
    if (one_of(id, kCallerControlIds))
        return channel;
    if (id == 10 || id == 20 || (id >= 24 && id <= 31))
        return 0;
    if (one_of(id, kChannel1ControlIds))
        return 1;
    return -1;
}

struct Control {
    kiv_u32 keep;
    kiv_u32 start;
    kiv_u32 prog_l;
};

constexpr Control kChan0Control = {0x9C, 0x03, 0x02};
constexpr Control kOtherControl = {0x93, 0x0C, 0x08};

struct Status {
    kiv_u32 init;
    kiv_u32 done;
};

Status status_masks(kiv_s32 id, int channel)
{
    if (channel == 1 && one_of(id, kHighStatusIds))
        return {0x04, 0x08};
    return {0x01, 0x02};
}

// PROG_L low then high, checking INIT and DONE at each step; the control
// word as it stands after the release, or -1 (the message printed).
long handshake(Kiv_Dev *dev, const Control &c, const Status &s)
{
    kiv_u32 ctl = (mezz_get(dev, MEZZ_FPGA_CONTROL) & c.keep) | c.start;
    mezz_set(dev, MEZZ_FPGA_CONTROL, ctl);
    kiv_delay(100);
    kiv_u32 st = mezz_get(dev, MEZZ_FPGA_STATUS);
    if (st & s.init) {
        if (!quiet(dev))
            kiv_printk("Error, INIT still high when PROG_L to FPGA is asserted low (Status Reg. = %02x)\n", st);
        return -1;
    }
    st = mezz_get(dev, MEZZ_FPGA_STATUS);
    if (st & s.done) {
        if (!quiet(dev))
            kiv_printk("Error, DONE still high when PROG_L to FPGA is asserted low (Status Reg. = %02x)\n", st);
        return -1;
    }
    ctl &= ~c.prog_l;
    mezz_set(dev, MEZZ_FPGA_CONTROL, ctl);
    kiv_delay(100);
    st = mezz_get(dev, MEZZ_FPGA_STATUS);
    if (!(st & s.init)) {
        if (!quiet(dev))
            kiv_printk("Error, INIT still low after PROG_L to FPGA is high (Status Reg. = %02x)\n", st);
        return -1;
    }
    return (long)ctl;
}

struct Load {
    Kiv_Dev *dev;
    const kiv_u8 *user;
    kiv_u32 size;
    kiv_s32 id;
    Status status;
    kiv_u32 blocks; // blocks counted for the closing line
};

// Sends the file; 0 when DONE rose or the data ran out, 1 on a failure that
// already released the FPGA's PROG_L again.
int send_blocks(Load &l, kiv_u8 *work, kiv_u32 ctl, kiv_u32 prog_l)
{
    for (kiv_u32 off = 0; off < l.size; off += kBlockBytes) {
        const kiv_u32 n = l.size - off < kBlockBytes ? l.size - off : kBlockBytes;
        // A block the user copy cannot fetch fails the load: the work
        // buffer's old bytes never reach the FPGA.
        const int r = kiv_copy_from_user(work, l.user + off, n) != 0
                          ? -2
                          : kiv_program_mezzanine_chunk(l.dev, work, (int)n, l.status.init,
                                                        l.status.done);
        if (r == 1) {
            ++l.blocks;
            return 0;
        }
        if (r == 0 || (r == -1 && l.id == 30)) {
            ++l.blocks;
            continue;
        }
        if (r == -1 && above(l.dev, 2))
            kiv_printk("Failed on chunk %d (%d bytes) base=%d\n", (int)l.blocks,
                       (int)(l.blocks * kBlockBytes + n), (int)off);
        mezz_set(l.dev, MEZZ_FPGA_CONTROL, ctl | prog_l);
        return 1;
    }
    kiv_delay(100);
    const kiv_u32 st = mezz_get(l.dev, MEZZ_FPGA_STATUS);
    if (st & l.status.done)
        return 0;
    if (!quiet(l.dev))
        kiv_printk("Error, DONE is not high after configuration file was written (Status Reg. = %02x)\n", st);
    mezz_set(l.dev, MEZZ_FPGA_CONTROL, ctl | prog_l);
    return 1;
}

} // namespace

extern "C" int kiv_mezzload_lock_regs(Kiv_Dev *, int) { return 0; }

extern "C" int kiv_program_mezzanine_chunk(Kiv_Dev *dev, const kiv_u8 *bytes, int count,
                                           kiv_u32 init_mask, kiv_u32 done_mask)
{
    int sent = 0;
    kiv_u32 full = 0;
    while (sent < count) {
        const kiv_u32 s = mezz_get(dev, MEZZ_FPGA_STATUS);
        if (s & done_mask)
            return 1;
        if (!(s & init_mask)) {
            const kiv_u32 s2 = mezz_get(dev, MEZZ_FPGA_STATUS);
            if (s2 != s && !quiet(dev))
                kiv_printk("status_reg changed %d != %d\n", (int)s2, (int)s);
            if (kiv::load_relaxed(dev->m_DebugLevel) >= 1) {
                kiv_printk("Error, INIT went low during FPGA programming (Status Reg. = %02x\n", s);
                kiv_printk("(After %d bytes of %d total were transferred)\n", sent, count);
            }
            return -1;
        }
        const kiv_u32 fill = (mezz_get(dev, MEZZ_FPGA_STATUS) >> mezz::kFillShift) & mezz::kFillMask;
        kiv_u32 room = mezz::kFifoBytes - fill;
        if (room == 0) {
            if (++full == mezz::kFullPolls)
                return -1;
            continue;
        }
        full = 0;
        if (room > (kiv_u32)(count - sent))
            room = (kiv_u32)(count - sent);
        for (kiv_u32 i = 0; i < room; ++i)
            mezz_set(dev, MEZZ_FPGA_DATA, bytes[sent + (int)i]);
        sent += (int)room;
    }
    return 0;
}

extern "C" int kiv_program_mezzanine(Kiv_Dev *dev, const kiv_u8 *user, int size, int channel)
{
    const kiv_s32 id = kiv::load_relaxed(kiv::chan0(dev)->mezz.id);
    Load l{dev, user, size > 0 ? (kiv_u32)size : 0, id, status_masks(id, channel), 0};
    if (above(dev, 1))
        kiv_printk("kiv_program_mezzanine %p (%d bytes) channel = %d\n", (const void *)user, size,
                   channel);
    kiv_u8 *work = take_work_buffer(dev, kMezzTag);
    if (!work)
        return kNoWorkBuffer;
    const int cc = control_channel(l.id, channel);
    if (cc < 0) {
        if (!quiet(dev))
            kiv_printk("Err, unsupported Mezzanine board.\n");
        drop_work_buffer(work, kMezzTag);
        return kFailed;
    }
    const Control &c = cc == 0 ? kChan0Control : kOtherControl;
    if (l.id == 23 || l.id == 31)
        mezz_set(dev, MEZZ_AUX_CONTROL, 1);
    if (l.id == 17)
        mezz_set(dev, MEZZ_FPGA_CONTROL, 0);

    const long released = handshake(dev, c, l.status);
    if (released < 0) {
        drop_work_buffer(work, kMezzTag);
        return kFailed;
    }
    kiv_u32 ctl = (kiv_u32)released;
    ctl = cc != 0 ? ctl | mezz::kDataPhase
                  : (ctl & ~mezz::kDataPhaseChan0Clear) | mezz::kDataPhaseChan0Set;
    mezz_set(dev, MEZZ_FPGA_CONTROL, ctl);
    if (above(dev, 1))
        kiv_printk("Starting loops\n");

    const int result = send_blocks(l, work, ctl, c.prog_l) == 0 ? kLoaded : kFailed;
    if (result == kLoaded && l.id == 17) {
        const kiv_u32 v = mezz_get(dev, MEZZ_FPGA_CONTROL);
        mezz_set(dev, MEZZ_FPGA_CONTROL, v & ~mezz::kStrobe17);
        mezz_set(dev, MEZZ_FPGA_CONTROL, (v | mezz::kStrobe17) & 0xFF);
    }
    if (l.id == 23)
        mezz_set(dev, MEZZ_AUX_CONTROL, 0);
    if (above(dev, 1))
        kiv_printk("%d loops %d bytes \n", (int)l.blocks, size);
    drop_work_buffer(work, kMezzTag);
    kiv_delay(10);
    return result;
}
