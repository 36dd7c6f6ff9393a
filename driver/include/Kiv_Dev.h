/*
 * driver/include: the C-visible headers the OS layer and user programs
 * include: the channel record, the OS services, buffer memory mapping, the
 * records that cross the ioctl boundary and the control codes. They compile
 * as C for 64- and 32-bit callers and include nothing from the other parts.
 *
 * The channel record Kiv_Dev, its companions (ring buffer record, camera
 * serial record, board list entry) and the entry points the OS layer and
 * other kernel code call.
 *
 * Board-wide state lives in channel 0's record of a board (critical
 * section lock, interrupt configuration copy, events, mezzanine); the
 * register windows, interrupt number and register mutex are copied into
 * every channel.
 */
#ifndef KIV_DEV_H
#define KIV_DEV_H

#include "kiv_os_lnx.h"
#include "kiv_mem_mapping.h"
#include "kivdrvlnx.h"
#include "libkiv.h"

#define KIV_MAX_CHANNELS 34
#define KIV_DEBUG_LEVELS 11
#define KIV_IOCTL_BUF_BYTES 4096
#define KIV_SERIAL_RING 2048

/* One board as the OS layer hands it over at module start. */
typedef struct BoardValues {
    int boardtype; /* PCI device id */
    KivPciDev dev;
} BoardValues;

/* One ring buffer. */
typedef struct rbuf {
    Lnx_Rbuf os;
    kiv_u32 m_XferSize;
    kiv_u32 SgEntries;
    KivPCISg *SgChunksList;
    kiv_u32 m_nChunks;
    kiv_u32 InitialChunks;
    kiv_u32 AllocatedEntries;
    KivMemRange *AllocatedSgList;
    kiv_u32 m_SglistSize;
    kiv_u32 m_SgUsed;
    kiv_u32 m_Idx;
    void *m_user_address;
    kiv_timespec_t m_start_timeval;
    kiv_timespec_t m_end_timeval;
    kiv_u32 m_WriteFlag;
    kiv_u32 m_FirstAddr;
    kiv_u32 m_LinesXferred;
    kiv_u32 *m_SgVirtAddr;
    kiv_u32 is_adjusted;
    kiv_u32 m_SgAdjustedEntry;
    kiv_u32 m_SgAdjustedSize;
    kiv_u32 SgArrayAdjustedChunk;
    kiv_u32 SgArrayAdjustedSize;
    kiv_u32 m_Active;
} rbuf;

/* Camera serial link rings, one per channel. */
typedef struct kiv_serial {
    int m_Rd_producer;
    int m_Rd_consumer;
    int m_Wr_producer;
    int m_Wr_consumer;
    kiv_u16 m_Rd_buf[KIV_SERIAL_RING];
    kiv_u16 m_Wr_buf[KIV_SERIAL_RING];
    int m_Rd_count;
    int m_Wr_count;
    int m_Rd_wait;
    kiv_u32 m_WriteBusy;
    kiv_u32 m_DoingM;
    kiv_u32 m_SaveResp;
    kiv_u32 m_SaveThisResp;
    kiv_u32 m_WaitResp;
    kiv_u32 m_WaitRef;
    kiv_u32 m_LastSeq;
    kiv_u32 m_RcvInts;
    kiv_u32 m_LixStart;
    kiv_u32 m_LixCount;
    kiv_u32 m_LastLix;
    kiv_u32 m_Channel;
    int m_ISR_Rd_producer;
    int m_ISR_Rd_count;
    int m_ISR_Rd_consumer;
    kiv_u32 m_Respsave;
    kiv_u32 m_Respcur;
    kiv_u32 m_Resplast;
    kiv_u8 m_WaitForChar;
    kiv_u8 m_WaitChar;
    kiv_u16 m_HaveWaitChar;
} kiv_serial;

struct kivstr;
typedef struct kivstr Kiv_Dev;

/* The board family's four routines. */
typedef void (*kiv_dep_init_fn)(Kiv_Dev *dev);
typedef int (*kiv_device_int_fn)(Kiv_Dev *dev);
typedef int (*kiv_device_ioctl_fn)(Kiv_Dev *dev, kiv_u32 code, kiv_u32 in_size, kiv_u32 out_size,
                                   void *arg, kiv_u32 *bytes_returned, void *request);
typedef int (*kiv_hwctl_fn)(int operation, void *context, Kiv_Dev *dev);

struct kivstr {
    Lnx_Kiv_Dev os;

    /* identity */
    kiv_u32 devid;
    kiv_u32 m_DmaChannel;
    kiv_u32 m_Unitno;
    int m_chancnt;
    struct kivstr *chan_p[KIV_MAX_CHANNELS];
    struct kivstr *m_chan0_p;
    int m_IsOpen;
    kiv_pid_t dma_pid;

    /* register windows (channel 0's, copied to every channel) */
    kiv_u8 *m_MemBase;
    kiv_phys_address_t m_MemBasePhys;
    unsigned long m_MemSize;
    kiv_u8 *m_Mem2Base;
    kiv_phys_address_t m_Mem2BasePhys;
    unsigned long m_Mem2Size;
    /* the channel's DMA block offset in the first window, high bit set once
     * it is known (kiv_reg_bind_block) */
    kiv_u32 m_DmaBlockAt;

    /* interrupt switches */
    kiv_u32 ignore_intr;
    kiv_u32 nolocks;

    /* lifecycle: what the start made, so a stop after a partial start
     * releases exactly that */
    kiv_u8 m_irq_registered; /* channel 0: the board's interrupt is registered */
    kiv_u8 m_board_mapped;   /* channel 0: the board mapping succeeded */
    kiv_u8 m_initialized;    /* the record was filled completely */

    /* channel 0: the board's register lock, held across calls by one
     * process: its pid (0: free) and the channel it was taken through
     * (closing that channel releases it); nonzero m_RegLockBrief while
     * the hold is a register code's own, given back within that call.
     * Changed under register_lock. */
    kiv_pid_t m_RegLockHolder;
    kiv_u32 m_RegLockChannel;
    kiv_u32 m_RegLockBrief;

    /* statistics */
    kiv_u32 m_nInterrupts;
    kiv_u32 m_timeout;
    kiv_u32 m_Ints;
    kiv_u32 m_xfers;
    kiv_u32 m_Ioctls;
    kiv_u32 m_Overflow;
    kiv_u32 m_nLocks;
    kiv_u32 m_lock_array[KIV_LOCK_TAGS];
    kiv_u64 m_total_lock_time;
    kiv_u64 m_total_wait_time;
    kiv_u32 m_direct_reads[256];
    kiv_u32 m_direct_writes[256];
    kiv_u32 m_indirect_reads[256];
    kiv_u32 m_indirect_writes[256];
    kiv_u32 m_dma_reads[8];
    kiv_u32 m_dma_writes[8];

    /* trace and debug */
    kiv_u32 DebugMask[KIV_DEBUG_LEVELS];
    int m_DebugLevel;
    int m_TraceLevel;
    kiv_u32 m_TimeStampLevel;
    kiv_u32 *m_TraceBuf;
    kiv_u32 m_TraceBufSize;
    kiv_u32 m_TraceIdx;
    kiv_u32 m_TraceEntrys;
    /* lock-free writers announce themselves per epoch parity so a replaced
     * ring is freed only after every writer that may hold it is gone */
    kiv_u32 m_TraceEpoch;
    kiv_u32 m_TraceWriters[2];
    kiv_u32 m_TraceResizing;
    kiv_u32 *m_TraceRetired; /* a ring whose writers never drained */

    /* wait */
    kiv_u32 m_WaitIrp;
    kiv_u32 m_UserWakeup;
    kiv_u32 m_WaitStatus;
    kiv_u32 m_ReadTimeout;  /* ms, read as signed */
    kiv_u32 m_WriteTimeout; /* ms, read as signed */
    kiv_u32 m_ignore_user_signals;
    kiv_u32 m_needs_wakeup;
    kiv_u32 m_AbortDma_OnIntr;
    kiv_u32 m_AbortDma_OnIntr_errno;

    /* timeout */
    kiv_u32 m_timecount;
    kiv_u32 m_had_timeout;
    kiv_u32 m_TimeoutOK;
    kiv_u32 m_TimeoutAction;
    kiv_u32 m_TimeoutGoodBits;

    /* events (used in channel 0's record) */
    kiv_u16 m_event_flags[KIV_NUM_EVENTS];
    /* raised by every raise; a waiter sleeps until it moves from what it
     * saw, so every waiter of one raise wakes */
    kiv_u16 m_event_seq[KIV_NUM_EVENTS];
    kiv_u8 m_event_disable[KIV_NUM_EVENTS];
    kiv_u32 m_EventMode;
    kiv_u32 m_EventCounters[KIV_NUM_EVENTS];
    kiv_u32 m_EventWaitCount[KIV_NUM_EVENTS];
    kiv_u32 m_EventRefs[KIV_NUM_EVENTS];
    /* the board's registration mutex: a registration's count change and the
     * family's switch of its source happen under it, in process context;
     * created on channel 0, every channel holds the same pointer */
    KivMutex_t *m_EventLock;

    /* register settings */
    kiv_u32 m_reg_readback;
    kiv_u32 m_IndRegBase;
    kiv_u8 *reg_trace_mask[4];

    /* interrupt configuration (channel 0's record) */
    kiv_u8 m_DmaIntCfg;
    kiv_u8 m_DmaIntMask;
    /* any channel: the bits of channel 0's mask this channel's running
     * transfer put there and alone wants (kiv::reg::hold_in_mask) */
    kiv_u8 m_DmaIntHeld;

    /* buffer modes */
    kiv_u8 m_use_buffer_copy;
    kiv_u8 m_use_kernel_buffers;
    kiv_u8 m_mmap_buffers;
    kiv_u8 m_persistent_buffers;
    unsigned long m_write_buffer_lead;

    /* ring */
    int m_MaxRbufs;
    rbuf *m_Rbufs;
    kiv_u32 m_Numbufs;
    kiv_u32 m_ReportedNumbufs;
    bufcnt_t m_Todo;
    bufcnt_t m_Started;
    bufcnt_t m_Wait;
    bufcnt_t m_Done;
    bufcnt_t m_Loaded;
    bufcnt_t m_Prepared;
    kiv_u32 m_Curbuf;
    kiv_u32 m_Nxtbuf;
    kiv_u32 m_Freerun;
    kiv_u32 m_Abort;
    kiv_u32 m_DmaActive;
    rbuf *m_CurSg;
    kiv_u32 m_RingUsers; /* threads on buffer records outside the section */
    kiv_u8 m_MultiDone;
    kiv_u32 m_DpcPending;
    /* changes whenever the counters are set afresh or the DMA is cleared: a
       caller that slept acts on the ring only while it reads as it left it */
    kiv_u32 m_RingGen;
    /* operations that hold the ring's buffers against ring starts while
       they work on them outside the section: a one-buffer transfer, a
       clear, a buffer free */
    kiv_u32 m_RingHolds;
    /* the one-buffer transfer that holds the ring, from its claim until
       its mapping of buffer 0 stands: 0 none, 1 its caller owned the
       channel, 2 the channel is the transfer's and goes back should the
       mapping never stand (board critical section) */
    kiv_u8 m_SingleClaim;
    /* the counters are a one-buffer transfer's: from the section that set
       the ring afresh for it to its end, or to the ring's next renewal */
    kiv_u8 m_SingleBuf;
    /* what its owner last made of the ring: running, or stopped by its
       owner's abort and loading nothing until the owner starts it again
       (kiv::dma::RingState; board critical section) */
    kiv_u8 m_RingState;

    /* DMA actions */
    kiv_u32 m_DoStartDma;
    kiv_u32 m_StartDmaDesc;
    kiv_u32 m_StartDmaVal;
    kiv_u32 m_DoEndDma;
    kiv_u32 m_EndDmaDesc;
    kiv_u32 m_EndDmaVal;
    kiv_u32 m_DoReadStart;
    kiv_u32 m_ReadStartDesc;
    kiv_u32 m_ReadStartValue;
    kiv_u32 m_ReadStartDelay1;
    kiv_u32 m_ReadStartDelay2;
    kiv_u32 m_DoReadEnd;
    kiv_u32 m_ReadEndDesc;
    kiv_u32 m_ReadEndValue;
    kiv_u32 m_ReadEndDelay1;
    kiv_u32 m_ReadEndDelay2;
    kiv_u32 m_DoWriteStart;
    kiv_u32 m_WriteStartDesc;
    kiv_u32 m_WriteStartValue;
    kiv_u32 m_WriteStartDelay1;
    kiv_u32 m_WriteStartDelay2;
    kiv_u32 m_DoWriteEnd;
    kiv_u32 m_WriteEndDesc;
    kiv_u32 m_WriteEndValue;
    kiv_u32 m_WriteEndDelay1;
    kiv_u32 m_WriteEndDelay2;
    kiv_u32 m_DoFlush;
    kiv_u32 m_FirstFlush;
    kiv_u32 m_StartAction;
    kiv_u32 m_EndAction;
    kiv_u32 m_AutoDir;
    kiv_u32 m_WriteFlag;
    kiv_u32 m_UseBurstEn;
    kiv_u32 m_Pdma_Mode;
    kiv_u32 m_Read_Command;
    kiv_u32 m_Write_Command;
    kiv_u32 m_Do_Read_Command;
    kiv_u32 m_Do_Write_Command;

    /* completion state */
    kiv_u32 m_savestat;
    kiv_u32 m_LastCmd;
    kiv_u32 m_hadcnt;
    kiv_u32 m_Customer;

    /* continuous acquisition */
    kiv_u32 m_Continuous;
    kiv_u32 m_ContState;
    kiv_u32 m_LastDone;
    kiv_u32 m_LastTodo;
    kiv_u32 m_SaveDpath;
    kiv_u8 m_DoneOnFval;
    kiv_u8 m_HasFvalDone;

    /* family table */
    kiv_dep_init_fn m_kiv_dep_init;
    kiv_device_ioctl_fn m_kiv_device_ioctl;
    kiv_device_int_fn m_kiv_DeviceInt;
    kiv_hwctl_fn m_kiv_hwctl;

    /* family data */
    kiv_serial *m_serial;
    kiv_u8 read_serial_fifo;
    int max_chars_read;
    kiv_u32 attn_err;
    kiv_u32 m_baudbits;

    /* configuration files */
    kiv_bitpath m_Bitpath;
    kiv_bitpath m_MezzBitpath;
    KivMezzDescriptor mezz;
    kiv_u8 m_read_back_xilinx;

    /* control */
    kiv_u8 m_IoctlBuf[KIV_IOCTL_BUF_BYTES];
    kiv_u32 m_IoctlBufBusy; /* a request holds m_IoctlBuf; others stage elsewhere */
    kiv_u8 m_Dependent[KIV_IOCTL_BUF_BYTES];
    kiv_merge_args m_MergeParms;
    kiv_u32 m_CurInfo;
    kiv_u32 m_PciData[16];
    kiv_u64 kiv_paddr;
    kiv_u32 m_DriverType;
    kiv_u32 m_timetype;
    kiv_u32 m_dma_mode;
    kiv_u32 m_solaris_dma_mode;
    kiv_u32 m_sync_interval;
};

/* Hardware-control operations of the family routine. */
enum kiv_hwctl_op {
    INIT_DEVICE = 1,
    REMOVE_DEVICE = 2,
    RESET_DMA_CHANNEL = 4,
    DISABLE_DEVICE_INTR = 10,
    CHECK_INTERRUPT = 11,
    SERVICE_INTERRUPT = 12,
    LAST_CLOSE = 28
};

/* Debug categories: bits of a DebugMask word. */
#define KIV_DBG_INIT 0x00000100u
#define KIV_DBG_OPEN 0x00001000u
#define KIV_DBG_IOCTL 0x00002000u
#define KIV_DBG_WRITE 0x00004000u
#define KIV_DBG_READ 0x00008000u
#define KIV_DBG_INTR 0x00010000u
#define KIV_DBG_INTR_ENABLE 0x00020000u
#define KIV_DBG_LOCK 0x00040000u
#define KIV_DBG_REGS 0x00200000u
#define KIV_DBG_DMA 0x00400000u
#define KIV_DBG_BUFFERS 0x00800000u
#define KIV_DBG_SERIAL 0x01000000u
#define KIV_DBG_FYN 0x02000000u
#define KIV_DBG_TRACEBUF 0x04000000u
#define KIV_DBG_MMAP 0x08000000u
#define KIV_DBG_TIMEOUT 0x20000000u
#define KIV_DBG_INTCFG 0x40000000u
#define KIV_DBG_ALL 0xFFFFFF00u

KIV_BEGIN_C

/* module start and stop, minor lookup */
int kiv_private_init_module(BoardValues *boards, int count, unsigned int memsize);
int kiv_init_board_specific_hw(Kiv_Dev *dev);
void kiv_private_cleanup_module(void);
Kiv_Dev *kiv_get_dev_from_minor(int minor);
int kiv_set_max_rbufs(Kiv_Dev *dev, int newmax);

/* board identification */
int kiv_get_type_from_id(int id);
int kiv_channels_from_type(int id);
int kiv_default_rbufs_from_type(int id);
int kiv_init_board_functions(Kiv_Dev *dev, int id);

/* file operations */
int kiv_private_open(Kiv_Dev *dev);
int kiv_private_release(Kiv_Dev *dev);
long kiv_private_read(Kiv_Dev *dev, void *user_buf, unsigned long count, long long *pos);
long kiv_private_read_nodma(Kiv_Dev *dev, void *user_buf, unsigned long count, long long *pos);
long kiv_private_write(Kiv_Dev *dev, const void *user_buf, unsigned long count, long long *pos);
int kiv_private_mmap(Kiv_Dev *dev, void *vma);
int kiv_private_ioctl(Kiv_Dev *dev, unsigned int cmd, void *user_arg, int is32);
int kiv_clear_dma(Kiv_Dev *dev);

/* interrupt entry */
int kiv_intr(Kiv_Dev *dev);
int kiv_intr_process(Kiv_Dev *dev);

/* driver buffers for mmap */
void *kiv_get_dmamem_page(Kiv_Dev *dev, unsigned long offset);
void *kiv_get_sglistmem_page(Kiv_Dev *dev, unsigned long offset);
int kiv_alloc_kernel_buffer(Kiv_Dev *dev, int bufnum, unsigned long size);

/* trace ring and debug masks */
void KivTrace(Kiv_Dev *dev, kiv_u32 value);
void KivTraceTimeStamp(Kiv_Dev *dev, kiv_timespec_t *ts, kiv_u32 level);
void kiv_set_rbuf_endtime(Kiv_Dev *dev, rbuf *rb);
int kiv_set_tracebuf_size(Kiv_Dev *dev, kiv_u32 words);
void kiv_clear_tracebuf(Kiv_Dev *dev);
void kiv_free_tracebuf(Kiv_Dev *dev);
int kiv_get_tracebuf(Kiv_Dev *dev, void *user_addr, kiv_u32 start, kiv_u32 count);
void kiv_set_debug_mask(Kiv_Dev *dev, kiv_u32 level, kiv_u32 mask);
kiv_u32 kiv_get_debug_mask(Kiv_Dev *dev, kiv_u32 level);
int kiv_idle(Kiv_Dev *dev);
char *kiv_strrchr(const char *s, int ch);

/* accessors for other kernel code */
int kiv_get_done(Kiv_Dev *dev);
int kiv_get_curbuf(Kiv_Dev *dev);
/* camera serial link: camera-family records only, 0 / nothing elsewhere;
 * unit is not used */
void kiv_serial_write(Kiv_Dev *dev, const void *buf, int size, int unit, int flags);
kiv_u32 kiv_serial_read(Kiv_Dev *dev, void *buf, int size, int unit);
int kiv_serial_wait(Kiv_Dev *dev, int ms, int count);
int kiv_serial_init(Kiv_Dev *dev, int unit);
void kiv_set_ignore_intr(Kiv_Dev *dev, int state);
int kiv_get_ignore_intr(Kiv_Dev *dev);
int kiv_get_register(Kiv_Dev *dev, kiv_u32 desc);
void kiv_trace(Kiv_Dev *dev, kiv_u32 value);
/* act on channel 0's record; never while the critical section is held */
void kiv_enable_linux_spinlocks(Kiv_Dev *dev);
void kiv_disable_linux_spinlocks(Kiv_Dev *dev);
void kiv_take_over_lock(Kiv_Dev *dev, KivSpinLock_t *lock);
void kiv_restore_lock(Kiv_Dev *dev);
/* range 0: the first window, any other: the second */
kiv_phys_address_t kiv_get_membase(Kiv_Dev *dev, int range);
int kiv_set_debuglevel(Kiv_Dev *dev, int level);
unsigned kiv_get_devid(Kiv_Dev *dev);
void kiv_get_hres_time(Kiv_Dev *dev, kiv_timespec_t *ts);
/* the channel's abort lock, any context; interrupts off while held */
void kiv_lock_abort(Kiv_Dev *dev);
void kiv_unlock_abort(Kiv_Dev *dev);
/* the board's register lock, held by one process across calls (not
 * counted: one unlock releases it). trylock gives 0 when taken or already
 * the caller's and never sleeps; lock may sleep and gives 0, or -4 when a
 * signal ended the wait; unlock gives 0, -4 when a signal ended the wait
 * for its guard, or -22 to a caller that does not hold it (the lock stays
 * held on both errors). A register code's own brief hold counts as another
 * holder's, also for the other threads of its process */
int kiv_trylock_registers(Kiv_Dev *dev);
int kiv_lock_registers(Kiv_Dev *dev);
int kiv_unlock_registers(Kiv_Dev *dev);
int kiv_registers_held_by_caller(Kiv_Dev *dev); /* 1: the caller holds the board's lock */
/* a close of dev: releases the lock taken through dev when the caller
 * holds it to keep, or any hold through dev when any_holder is set (the
 * channel's last close), a signal pending or not; 1: released */
int kiv_release_registers_of_channel(Kiv_Dev *dev, int any_holder);
/* hooks that do nothing */
void kivdrv_sync_rbuf_to_cpu(Kiv_Dev *dev, rbuf *rb);
void kivdrv_sync_rbuf_to_cpu_partial(Kiv_Dev *dev, rbuf *rb, unsigned long offset,
                                     unsigned long size);
void kivdrv_clear_timeout(Kiv_Dev *dev);

KIV_END_C

#endif /* KIV_DEV_H */
