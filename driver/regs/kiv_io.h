// Memory-mapped register access: the one narrow door to the hardware.
//
// The AArch64 kernel flavour uses inline accesses with the barriers the
// kernel's readl/writel use; every other flavour (x86-64 kernel, host
// tests) calls the kernel's ioread*/iowrite*, which the testbed provides.
#ifndef KIV_IO_H
#define KIV_IO_H

#include "kiv_os_lnx.h"

#if defined(KIV_KERNEL) && defined(__aarch64__)

namespace kiv::io {

inline void rmb_io() { asm volatile("dmb oshld" ::: "memory"); }
inline void wmb_io() { asm volatile("dmb oshst" ::: "memory"); }

inline kiv_u8 rd8(const volatile void *a)
{
    kiv_u8 v;
    asm volatile("ldrb %w0, [%1]" : "=r"(v) : "r"(a));
    rmb_io();
    return v;
}
inline kiv_u16 rd16(const volatile void *a)
{
    kiv_u16 v;
    asm volatile("ldrh %w0, [%1]" : "=r"(v) : "r"(a));
    rmb_io();
    return v;
}
inline kiv_u32 rd32(const volatile void *a)
{
    kiv_u32 v;
    asm volatile("ldr %w0, [%1]" : "=r"(v) : "r"(a));
    rmb_io();
    return v;
}
inline void wr8(kiv_u8 v, volatile void *a)
{
    wmb_io();
    asm volatile("strb %w0, [%1]" : : "rZ"(v), "r"(a));
}
inline void wr16(kiv_u16 v, volatile void *a)
{
    wmb_io();
    asm volatile("strh %w0, [%1]" : : "rZ"(v), "r"(a));
}
inline void wr32(kiv_u32 v, volatile void *a)
{
    wmb_io();
    asm volatile("str %w0, [%1]" : : "rZ"(v), "r"(a));
}

} // namespace kiv::io

#else

extern "C" {
unsigned int ioread8(const void *addr);
unsigned int ioread16(const void *addr);
unsigned int ioread32(const void *addr);
void iowrite8(kiv_u8 value, void *addr);
void iowrite16(kiv_u16 value, void *addr);
void iowrite32(kiv_u32 value, void *addr);
}

namespace kiv::io {

inline kiv_u8 rd8(const volatile void *a) { return (kiv_u8)ioread8((const void *)a); }
inline kiv_u16 rd16(const volatile void *a) { return (kiv_u16)ioread16((const void *)a); }
inline kiv_u32 rd32(const volatile void *a) { return (kiv_u32)ioread32((const void *)a); }
inline void wr8(kiv_u8 v, volatile void *a) { iowrite8(v, (void *)a); }
inline void wr16(kiv_u16 v, volatile void *a) { iowrite16(v, (void *)a); }
inline void wr32(kiv_u32 v, volatile void *a) { iowrite32(v, (void *)a); }

} // namespace kiv::io

#endif

#endif // KIV_IO_H
