// Routines whose real bodies have not landed yet. Each keeps the record in
// the state the rest of the core expects, touches no register, and leaves
// this file as its subsystem arrives.
#include "kiv_internal.h"

// ---- camera family ----

// Camera family: continuous acquisition. Until it lands, a continuous start
// does nothing beyond the page the loader handed over.
extern "C" void fyndrv_step_continuous(Kiv_Dev *)
{
}

// ---- file operations and interrupt entry ----

extern "C" int kiv_private_open(Kiv_Dev *dev)
{
    __atomic_fetch_add(&dev->m_IsOpen, 1, __ATOMIC_RELAXED);
    return 0;
}

extern "C" int kiv_private_release(Kiv_Dev *dev)
{
    __atomic_fetch_sub(&dev->m_IsOpen, 1, __ATOMIC_RELAXED);
    return 0;
}

extern "C" long kiv_private_read(Kiv_Dev *, void *, unsigned long, long long *)
{
    return -22;
}

extern "C" long kiv_private_read_nodma(Kiv_Dev *, void *, unsigned long, long long *)
{
    return -22;
}

extern "C" long kiv_private_write(Kiv_Dev *, const void *, unsigned long, long long *)
{
    return -22;
}

extern "C" int kiv_private_mmap(Kiv_Dev *dev, void *vma)
{
    return kiv_mmap_vmap_address(dev, vma, dev->m_MemBasePhys, dev->m_Mem2BasePhys);
}

extern "C" int kiv_private_ioctl(Kiv_Dev *, unsigned int, void *, int)
{
    return -22;
}

extern "C" void kiv_clear_dma(Kiv_Dev *dev)
{
    dev->dma_pid = 0;
    kiv_SetVars(dev, 0);
    dev->m_ReportedNumbufs = 0;
}

extern "C" int kiv_intr(Kiv_Dev *)
{
    return 0;
}

extern "C" int kiv_intr_process(Kiv_Dev *)
{
    return 0;
}

// ---- board families ----

#define KIV_PENDING_FAMILY(fam)                                                                 \
    extern "C" void fam##_dep_init(Kiv_Dev *) {}                                                \
    extern "C" int fam##_DeviceInt(Kiv_Dev *) { return 0; }                                     \
    extern "C" int fam##_device_ioctl(Kiv_Dev *, kiv_u32, kiv_u32, kiv_u32, void *, kiv_u32 *,  \
                                      void *)                                                   \
    {                                                                                           \
        return -22;                                                                             \
    }                                                                                           \
    extern "C" int fam##_hwctl(int, void *, Kiv_Dev *) { return 0; }

KIV_PENDING_FAMILY(fyn)
KIV_PENDING_FAMILY(ruk)
KIV_PENDING_FAMILY(zent)
KIV_PENDING_FAMILY(brel)
