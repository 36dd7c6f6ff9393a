/*
 * The OS parts of the core's records: what the OS layer owns inside a
 * channel record and inside a ring buffer record.
 */
#ifndef KIVDRVLNX_H
#define KIVDRVLNX_H

#include "kiv_os_lnx.h"
#include "kiv_mem_mapping.h"

#define KIV_NUM_EVENTS 20

/* OS part of a channel record; first member of Kiv_Dev. */
typedef struct Lnx_Kiv_Dev {
    KivWaitHandle serial_wait;
    KivWaitHandle wait;
    kiv_u16 m_wait_done;        /* DMA wake-up flag */
    kiv_u16 m_serial_wait_done; /* serial wake-up flag */
    KivWaitHandle event_wait[KIV_NUM_EVENTS]; /* used in channel 0 */
    unsigned long cpu_flags;    /* saved while abort_lock is held */
    kiv_u32 irq;
    KivSpinLock_t *crit_lock;     /* channel 0 only */
    KivSpinLock_t *crit_lock_ptr; /* what the critical section takes; channel 0 only */
    KivSpinLock_t *abort_lock;
    KivMutex_t *register_lock;    /* the board's; guards the register-lock holder */
    KivWaitHandle reglock_wait;   /* channel 0: waiters for the register lock */
    kiv_u16 m_reglock_free;       /* channel 0: 0 while a waiter must sleep */
    KivPciDev m_pci_dev;
    kiv_pid_t register_locker;    /* took register_lock through this channel */
} Lnx_Kiv_Dev;

/* OS part of a ring buffer record. */
typedef struct Lnx_Rbuf {
    void *m_MemP;
    KivMemMapping map;
} Lnx_Rbuf;

#endif /* KIVDRVLNX_H */
