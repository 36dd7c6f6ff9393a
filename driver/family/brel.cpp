// brel family: the family's four routines.
#include "kiv_family.h"
#include "kiv_regs_family.h"

namespace reg = kiv::reg;
namespace cmd16 = kiv::reg::cmd16;

namespace {

// Codes of the family, by plain number or encoded form. None is served
// yet; each is logged and answered with its argument until its handler
// lands. Runs inside the board critical section.
bool run_code(Kiv_Dev *, kiv_u32, kiv::fam::Scalars &)
{
    return false;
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

} // namespace

extern "C" void brel_dep_init(Kiv_Dev *)
{
}

extern "C" int brel_DeviceInt(Kiv_Dev *)
{
    return 0;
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
