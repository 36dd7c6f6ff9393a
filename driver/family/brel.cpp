// brel family (board id 0): user space drives the command word, the user
// registers and their option fields through the family codes; the
// attention input raises an event and can end the running transfer, and
// the count interrupt ends the buffer in progress.
#include "kiv_family.h"
#include "kiv_regs_family.h"

namespace reg = kiv::reg;
namespace cmd16 = kiv::reg::cmd16;
using kiv::fam::Act;
using kiv::fam::CodeDir;

namespace {

constexpr CodeDir G = CodeDir::get;
constexpr CodeDir S = CodeDir::set;

constexpr kiv::fam::FamilyCode kCodes[] = {
    {KG_BREL_REG_CA, G, 2, Act::get_reg, 0, 0, reg::KIV_REG_CA, false},
    {KG_BREL_STATUS_4, G, 2, Act::get_field, 4, 7, reg::KIV_STATUS16, false},
    {KG_BREL_C6_5, G, 2, Act::get_field, 5, 3, reg::KIV_REG_C6, false},
    {KG_BREL_C6_3, G, 2, Act::get_field, 3, 3, reg::KIV_REG_C6, false},
    {KG_BREL_STATUS_8, G, 2, Act::get_field, 8, 7, reg::KIV_STATUS16, false},
    {KS_BREL_ATTN, S, 2, Act::attention, 0, 0, 0, false},
    {KS_BREL_ATTN_2, S, 2, Act::attention, 0, 0, 0, false},
    {KS_BREL_COMMAND, S, 2, Act::command, 0, (kiv_u16)cmd16::kCountEnable, reg::DMACFG16, false},
    {KG_BREL_COMMAND, G, 2, Act::get_reg, 0, 0, reg::DMACFG16, false},
    {KS_BREL_REG_C6, S, 2, Act::set_reg, 0, 0, reg::KIV_REG_C6, false},
    {KG_BREL_REG_C6, G, 2, Act::get_reg, 0, 0, reg::KIV_REG_C6, false},
    {KS_BREL_REG_CA, S, 2, Act::set_reg, 0, 0, reg::KIV_REG_CA, false},
    {KS_BREL_FUNCTION, S, 2, Act::set_field, cmd16::kFunctionShift, 7, reg::DMACFG16, false},
    {KS_BREL_C6_5, S, 2, Act::set_field, 5, 3, reg::KIV_REG_C6, false},
    {KS_BREL_C6_3, S, 2, Act::set_field, 3, 3, reg::KIV_REG_C6, false},
    // The brel DMA setup always merges its commands: no flag.
    {KS_BREL_READ_CMD, S, 2, Act::read_cmd, 0, 0, 0, false},
    {KS_BREL_WRITE_CMD, S, 2, Act::write_cmd, 0, 0, 0, false},
    {KG_BREL_STATUS, G, 2, Act::get_reg, 0, 0, reg::KIV_STATUS16, false},
    {KG_BREL_READ_CMD, G, 2, Act::get_read_cmd, 0, 0, 0, false},
    {KG_BREL_WRITE_CMD, G, 2, Act::get_write_cmd, 0, 0, 0, false},
    {KG_BREL_XFER_COUNT, G, 4, Act::get_reg, 0, 0, kiv::dma::BREL_XFER_COUNT, false},
    {KS_BREL_WTIMEOUT, S, 2, Act::write_timeout, 0, 0, 0, false},
    {KS_BREL_RTIMEOUT, S, 2, Act::read_timeout, 0, 0, 0, false},
    {KS_BREL_SG_CNT, S, 4, Act::set_sg_cnt, 0, 0, 0, false},
    {KG_BREL_SG_CNT, G, 4, Act::get_reg, 0, 0, kiv::dma::KIV_SG_NXT_CNT, false},
};
static_assert(kiv::fam::encoded_code(G, 2, KG_BREL_REG_CA) == KG_BREL_REG_CA_ENC);
static_assert(kiv::fam::encoded_code(G, 4, KG_BREL_XFER_COUNT) == KG_BREL_XFER_COUNT_ENC);
static_assert(kiv::fam::encoded_code(G, 4, KG_BREL_SG_CNT) == KG_BREL_SG_CNT_ENC);

constexpr kiv::fam::CmdEvent kEvents[] = {
    {kiv::fam::event::kBrelAttention, cmd16::kAttnEnable | cmd16::kIntEnable, cmd16::kAttnEnable},
    {kiv::fam::event::kBrelCount, cmd16::kCountEnable | cmd16::kIntEnable, cmd16::kCountEnable},
};

// Trace words of an attention with abort on interrupt armed.
constexpr kiv_u32 kTrAttnAbortArmed = 0xBBBB0001;
constexpr kiv_u32 kTrAttnAbort = 0xBBBB0002;
constexpr kiv_u32 kOnIntrErrno = 104;

bool run_code(Kiv_Dev *dev, kiv_u32 code, kiv::fam::Scalars &s)
{
    return kiv::fam::run_command_code(dev, code, s, kCodes, kEvents);
}

// Keeps the attention enable and bits 2-7 of the command word.
void keep_command_bits(Kiv_Dev *dev, kiv_u32 keep)
{
    kiv_set(dev, reg::DMACFG16, kiv_get(dev, reg::DMACFG16) & keep);
}

// Engine and command reset: the DMA setup merges these commands into every
// transfer, and bit 8 is pulsed once.
void init_device(Kiv_Dev *dev)
{
    (void)kiv_set_sg_cnt(dev, 0);
    dev->m_Read_Command = 0x10;
    dev->m_Write_Command = 0;
    kiv_set(dev, reg::DMACFG16, (kiv_get(dev, reg::DMACFG16) & cmd16::kBrelKeepReset) |
                                    cmd16::kBrelPulse);
    kiv_set(dev, reg::KIV_REG_C6, 0);
    keep_command_bits(dev, cmd16::kBrelKeepReset);
}

void remove_device(Kiv_Dev *dev)
{
    keep_command_bits(dev, cmd16::kBrelKeepRemove);
    kiv::fam::reset_channel(dev);
}

void last_close(Kiv_Dev *dev) { keep_command_bits(dev, cmd16::kBrelKeepReset); }

// Abort on interrupt: a transfer still outstanding ends now, and its wait
// answers -104. True when the time-out handling counted the buffer.
bool abort_on_attention(Kiv_Dev *dev)
{
    KivTrace(dev, kTrAttnAbortArmed);
    if (!kiv::dma::transfer_outstanding(dev))
        return false;
    KivTrace(dev, kTrAttnAbort);
    dev->m_AbortDma_OnIntr_errno = kOnIntrErrno;
    const bufcnt_t done = dev->m_Done;
    kiv_timeout_locked(dev);
    return dev->m_Done != done;
}

// The count ends the output transfer whose DMA setup armed it: the channel
// with an output buffer in progress; channel 0 when none has one.
Kiv_Dev *count_owner(Kiv_Dev *c0)
{
    const int n = c0->m_chancnt < KIV_MAX_CHANNELS ? c0->m_chancnt : KIV_MAX_CHANNELS;
    for (int i = 0; i < n; ++i) {
        Kiv_Dev *ch = c0->chan_p[i];
        if (ch && kiv::dma::output_in_progress(ch))
            return ch;
    }
    return c0;
}

} // namespace

extern "C" void brel_dep_init(Kiv_Dev *)
{
}

// Channel 0's record, in the interrupt path. The status is the one the
// interrupt test saved; a cause that latched since stays latched (its
// enable is left alone) and interrupts again.
extern "C" int brel_DeviceInt(Kiv_Dev *dev)
{
    const kiv_u32 status = kiv::load_relaxed(dev->m_savestat) & 0xFFFF;
    kiv_u32 cmd = kiv_get(dev, reg::DMACFG16);
    int handled = 0;
    bool counted = false;
    if (status & reg::stat16::kAttention) {
        cmd &= ~cmd16::kAttnEnable;
        kiv_set(dev, reg::DMACFG16, cmd);
        cmd |= cmd16::kAttnEnable;
        kiv_set(dev, reg::DMACFG16, cmd);
        if (kiv::load_relaxed(dev->m_AbortDma_OnIntr))
            counted = abort_on_attention(dev);
        kiv_broadcast_event(dev, kiv::fam::event::kBrelAttention);
        handled = 1;
    }
    if (status & reg::stat16::kCount) {
        // The time-out handling already counted channel 0's buffer; with
        // none in progress (an aborted one left its counts for a resume)
        // there is nothing to end. The completion serves the channel whose
        // end is latched here.
        Kiv_Dev *owner = count_owner(dev);
        if (!(counted && owner == dev) && kiv::ring_diff(owner->m_Loaded, owner->m_Done) > 0 &&
            kiv::dma::engine_may_hold(owner))
            owner->m_hadcnt = 1;
        // Disarmed until re-enabled: the next ring start's mask write must
        // not set it again.
        kiv::fam::keep_in_mask(dev, reg::intcfg_of(cmd16::kCountEnable), false);
        kiv_set(dev, reg::DMACFG16, cmd & ~cmd16::kCountEnable);
        handled = 1;
    }
    return handled;
}

extern "C" kiv_u32 brel_family_codes(kiv_u32 *out, kiv_u32 room)
{
    return kiv::fam::list_codes(kCodes, out, room);
}

extern "C" int brel_device_ioctl(Kiv_Dev *dev, kiv_u32 code, kiv_u32 in_size, kiv_u32 out_size,
                                 void *arg, kiv_u32 *bytes_returned, void *)
{
    return kiv::fam::plain_device_ioctl(dev, code, in_size, out_size, arg, bytes_returned, run_code);
}

extern "C" int brel_hwctl(int operation, void *context, Kiv_Dev *dev)
{
    static constexpr kiv::fam::PlainOps ops = {init_device, remove_device, last_close};
    return kiv::fam::plain_hwctl(operation, context, dev, ops);
}
