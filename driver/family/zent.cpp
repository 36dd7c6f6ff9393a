// zent family: the family's four routines.
#include "kiv_family.h"
#include "kiv_regs_family.h"

namespace reg = kiv::reg;

namespace {

// Codes of the family, by plain number or encoded form. None is served
// yet; each is logged and answered with its argument until its handler
// lands. Runs inside the board critical section.
bool run_code(Kiv_Dev *, kiv_u32, kiv::fam::Scalars &)
{
    return false;
}

void init_device(Kiv_Dev *dev)
{
    kiv_abortdma(dev);
    // Board interrupt enable off until an event asks for it.
    (void)kiv_clear(dev, reg::DMACFG16, reg::cmd16::kIntEnable);
}

// The engine is told to abort whatever its status shows, then the board
// interrupt enable goes off.
void remove_device(Kiv_Dev *dev)
{
    (void)kiv_set_sg_cnt(dev, kiv_get(dev, kiv::dma::KIV_SG_NXT_CNT) | kiv::dma::sg::kAbort);
    (void)kiv_clear(dev, reg::DMACFG16, reg::cmd16::kIntEnable);
}

} // namespace

extern "C" void zent_dep_init(Kiv_Dev *)
{
}

extern "C" int zent_DeviceInt(Kiv_Dev *)
{
    return 0;
}

extern "C" int zent_device_ioctl(Kiv_Dev *dev, kiv_u32 code, kiv_u32 in_size, kiv_u32 out_size,
                                 void *arg, kiv_u32 *bytes_returned, void *)
{
    return kiv::fam::plain_device_ioctl(dev, code, in_size, out_size, arg, bytes_returned, run_code);
}

extern "C" int zent_hwctl(int operation, void *context, Kiv_Dev *dev)
{
    static constexpr kiv::fam::PlainOps ops = {init_device, remove_device, init_device};
    return kiv::fam::plain_hwctl(operation, context, dev, ops);
}
