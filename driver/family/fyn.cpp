// Camera family (fyn): the family's four routines. The serial link they
// reset lives in kiv_serial.cpp.
#include "fyn.h"
#include "kiv_family.h"

namespace {

// Codes of the family, by number. None is served yet; each answers
// as unknown until its handler lands.
bool run_code(Kiv_Dev *, kiv_u32, kiv::fam::Scalars &)
{
    return false;
}

} // namespace

extern "C" void fyn_dep_init(Kiv_Dev *dev)
{
    (void)fyndrv_serial_init(dev);
    KIV_LOG(dev, 4, KIV_DBG_SERIAL, "serial init done\n");
}

extern "C" int fyn_DeviceInt(Kiv_Dev *)
{
    return 0;
}

extern "C" int fyn_device_ioctl(Kiv_Dev *dev, kiv_u32 code, kiv_u32 in_size, kiv_u32 out_size,
                                void *arg, kiv_u32 *bytes_returned, void *)
{
    kiv::fam::Scalars s = kiv::fam::decode(arg, in_size);
    if (!arg)
        KIV_LOG(dev, 2, KIV_DBG_FYN, "code %x in argBuf 0", code);
    *bytes_returned = out_size;

    if (!run_code(dev, code, s)) {
        KIV_LOG(dev, 2, KIV_DBG_FYN, "fyn_device_ioctl:  unimplemented ioctl %x", code);
        *bytes_returned = 0;
        return 1;
    }

    if (arg)
        kiv::fam::write_back(arg, out_size, s);
    else
        KIV_LOG(dev, 2, KIV_DBG_FYN, "code %x out argBuf 0", code);
    return 0;
}

extern "C" int fyn_hwctl(int operation, void *context, Kiv_Dev *dev)
{
    switch (operation) {
    case INIT_DEVICE:
        if (dev)
            (void)kiv_InitializeBoard(dev);
        break;
    case LAST_CLOSE:
        if (dev) {
            if (kiv::load_relaxed(dev->m_DebugLevel) != 0)
                KIV_LOG(dev, 5, KIV_DBG_FYN, "fyn LAST CLOSE\n");
            kiv::fam::ring_stop(dev, false);
        }
        break;
    case REMOVE_DEVICE:
    case RESET_DMA_CHANNEL:
    case DISABLE_DEVICE_INTR:
    case 30:
        break;
    default:
        if (!kiv::fam::hwctl_no_action(operation))
            KIV_LOG(dev, 2, KIV_DBG_FYN, "Unknown kiv_hwctl() operation 0x%x context 0x%p",
                    (unsigned)operation, context);
        break;
    }
    return 0;
}
