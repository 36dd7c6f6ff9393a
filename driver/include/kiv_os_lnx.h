/*
 * Basic types shared by the core, the OS layer and user programs.
 *
 * No system header is included: the OS layer builds this inside a kernel
 * tree (-nostdinc) and user programs build it against their own libc, so
 * every width comes from the compiler's predefined type macros.
 */
#ifndef KIV_OS_LNX_H
#define KIV_OS_LNX_H

typedef __UINT8_TYPE__ kiv_u8;
typedef __UINT16_TYPE__ kiv_u16;
typedef __UINT32_TYPE__ kiv_u32;
typedef __UINT64_TYPE__ kiv_u64;
typedef __INT8_TYPE__ kiv_s8;
typedef __INT16_TYPE__ kiv_s16;
typedef __INT32_TYPE__ kiv_s32;
typedef __INT64_TYPE__ kiv_s64;
typedef __UINTPTR_TYPE__ kiv_uptr;
typedef __SIZE_TYPE__ kiv_size_t;

/* Absolute buffer count: a slot is count % m_Numbufs. */
typedef kiv_u32 bufcnt_t;

/* Physical/bus address of a register window. */
typedef kiv_u64 kiv_phys_address_t;

/* Process id as the OS layer reports it (never 0 for a real caller). */
typedef int kiv_pid_t;

/* Opaque OS objects; the core only stores and passes them. */
typedef struct kiv_os_wait *KivWaitHandle;
typedef struct kiv_os_spinlock KivSpinLock_t;
typedef struct kiv_os_mutex KivMutex_t;
typedef struct kiv_os_pcidev *KivPciDev;

/* 32-bit seconds and nanoseconds, as buffer and trace time stamps carry them. */
typedef struct kiv_timespec {
    kiv_u32 tv_sec;
    kiv_u32 tv_nsec;
} kiv_timespec_t;

#ifdef __cplusplus
#define KIV_EXTERN_C extern "C"
#define KIV_BEGIN_C extern "C" {
#define KIV_END_C }
#else
#define KIV_EXTERN_C extern
#define KIV_BEGIN_C
#define KIV_END_C
#endif

#if defined(__cplusplus)
#define KIV_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define KIV_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

KIV_STATIC_ASSERT(sizeof(kiv_timespec_t) == 8, "kiv_timespec_t crosses the ioctl boundary");

#endif /* KIV_OS_LNX_H */
