// ruk family: the family's four routines.
#include "kiv_family.h"

namespace {

// Codes of the family, by number. None is served yet; each answers
// as unknown until its handler lands.
bool run_code(Kiv_Dev *, kiv_u32, kiv::fam::Scalars &)
{
    return false;
}

// Named after the code the family once shared this answer with.
constexpr kiv_u32 kDmaSyncForDev = 100;

} // namespace

extern "C" void ruk_dep_init(Kiv_Dev *)
{
}

extern "C" int ruk_DeviceInt(Kiv_Dev *)
{
    return 0;
}

extern "C" int ruk_device_ioctl(Kiv_Dev *dev, kiv_u32 code, kiv_u32 in_size, kiv_u32 out_size,
                                void *arg, kiv_u32 *bytes_returned, void *)
{
    const bool log = kiv::fam::plain_log_on(dev);
    kiv::fam::Scalars s = kiv::fam::decode(arg, in_size);
    if (!arg && log)
        KIV_LOG_ALWAYS("code %x in argBuf 0\n", code);
    *bytes_returned = out_size;

    if (!run_code(dev, code, s)) {
        if (log)
            KIV_LOG_ALWAYS("ruk : ioctl %x KS_DMASYNC_FORDEV %x", code, kDmaSyncForDev);
        *bytes_returned = 0;
        return 1;
    }

    if (arg)
        kiv::fam::write_back(arg, out_size, s);
    else if (log)
        KIV_LOG_ALWAYS("code %x out argBuf 0\n", code);
    return 0;
}

extern "C" int ruk_hwctl(int operation, void *context, Kiv_Dev *dev)
{
    switch (operation) {
    case INIT_DEVICE:
        if (dev)
            (void)kiv_InitializeBoard(dev);
        break;
    case LAST_CLOSE:
        if (dev) {
            if (kiv::load_relaxed(dev->m_DebugLevel) > 0)
                KIV_LOG_ALWAYS("last close abort");
            kiv::fam::ring_stop(dev, true);
        }
        break;
    case REMOVE_DEVICE:
    case RESET_DMA_CHANNEL:
    case DISABLE_DEVICE_INTR:
        break;
    default:
        if (!kiv::fam::hwctl_no_action(operation) && kiv::fam::plain_log_on(dev))
            KIV_LOG_ALWAYS("Unknown kiv_hwctl() operation 0x%x context 0x%p", (unsigned)operation,
                           context);
        break;
    }
    return 0;
}
