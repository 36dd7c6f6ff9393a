/*
 * The services the OS layer offers the core. Everything that touches the
 * kernel lives behind these; the core calls nothing else but register
 * access and the kernel string routines.
 *
 * Context rules the core keeps: services marked "may sleep" are never
 * called inside the board critical section, under a spin lock or from
 * the interrupt path.
 */
#ifndef KIV_LNX_KERNEL_H
#define KIV_LNX_KERNEL_H

#include "kiv_os_lnx.h"
#include "kiv_mem_mapping.h"

struct kivstr;

KIV_BEGIN_C

/* logging: printf-style, any context. A prefixed line comes as
 * kiv_printk_prepend("Kiv: [%d.%d]: ", unit, channel) immediately followed,
 * in the same context, by kiv_printk(message); the message carries the line's
 * newline. The OS layer makes one kernel line of the two: it keeps the
 * formatted prefix (it is short) for the calling context and prints it with
 * the message in a single printk, since two printk calls are two lines and a
 * KERN_CONT continuation can interleave with other CPUs' output. A
 * kiv_printk without a prefix before it is a line of its own. */
void kiv_printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void kiv_printk_prepend(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* waits: sleep while *flag == value. 0 woken, -4 signal (-EINTR), and
 * -110 (-ETIMEDOUT) when the limit ran out with the flag unchanged; a
 * limit of 0 ticks or less does not sleep. A time-out is a negative errno,
 * never a positive value: the DMA wait hands it on as a read's or write's
 * answer, where a positive value would count as bytes moved.
 * Opening may fail (nonzero); waking works from any context. */
int kiv_open_wait_handle(KivWaitHandle *h);
void kiv_close_wait_handle(KivWaitHandle *h);
int kiv_wait_event(KivWaitHandle h, volatile kiv_u16 *flag, kiv_u16 value);
int kiv_wait_event_timeout(KivWaitHandle h, volatile kiv_u16 *flag, kiv_u16 value, long ticks);
int kiv_wait_event_interruptible(KivWaitHandle h, volatile kiv_u16 *flag, kiv_u16 value);
int kiv_wait_event_interruptible_timeout(KivWaitHandle h, volatile kiv_u16 *flag, kiv_u16 value,
                                         long ticks);
void kiv_wake_up(KivWaitHandle h);
void kiv_wake_up_interruptible(KivWaitHandle h);
int kiv_HZ(void);

/* board critical section: channel 0's crit_lock_ptr with interrupts off
 * (no lock while nolocks is set); tag < 61 only counts.
 * The section's saved interrupt state is the layer's to keep, in its own
 * lock object (e.g. beside the spin lock in KivSpinLock_t), never in a
 * channel's os.cpu_flags: that word belongs to the channel's abort lock,
 * which the core takes inside the section on channel 0 too, and would
 * overwrite the section's state with "interrupts off". */
void kiv_start_critical_src(struct kivstr *dev, int tag);
void kiv_end_critical_src(struct kivstr *dev, int tag);

/* interrupt-disabling spin locks; any context.
 * Nesting: the core takes a channel's abort lock (kiv_start_intr_critical)
 * inside the board critical section, never the other way round, and never
 * two abort locks at once. Both locks come from kiv_create_spinlock, so a
 * layer that initialises every lock at one place gives them one lock class,
 * and a lock-debugging kernel (lockdep) reports the nested acquisition as
 * recursive locking and switches lock checking off. A layer built with lock
 * debugging marks the nesting: it takes the abort lock with a nesting
 * annotation (spin_lock_irqsave_nested with SINGLE_DEPTH_NESTING), or gives
 * the two roles a lock class each. */
KivSpinLock_t *kiv_create_spinlock(void);
void kiv_destroy_spinlock(KivSpinLock_t *lock);
void kiv_start_intr_critical(KivSpinLock_t *lock, unsigned long *flags);
void kiv_end_intr_critical(KivSpinLock_t *lock, unsigned long *flags);

/* mutexes: process context, may sleep. lock gives 0, or -4 when a signal
 * ended its wait (as mutex_lock_interruptible); the buffer-mapping mutex
 * always takes. trylock never sleeps and gives 0 when acquired */
KivMutex_t *kiv_create_mutex(void);
void kiv_destroy_mutex(KivMutex_t *m);
int kiv_lock_mutex(KivMutex_t *m);
void kiv_unlock_mutex(KivMutex_t *m);
int kiv_trylock_mutex(KivMutex_t *m);
void kiv_map_buffer_mutex_lock(void);
void kiv_map_buffer_mutex_unlock(void);

/* user memory: may sleep. Copies give the number of bytes NOT copied;
 * verifies give 0 or a negative errno. */
unsigned long kiv_copy_from_user(void *to, const void *from_user, unsigned long n);
unsigned long kiv_copy_to_user(void *to_user, const void *from, unsigned long n);
unsigned long kiv_copy_pages_to_user(void *to_user, void **page_addresses, unsigned long n);
unsigned long kiv_copy_pages_from_user(void **page_addresses, const void *from_user,
                                       unsigned long n);
int kiv_verify_area_read(const void *user_addr, unsigned long size);
int kiv_verify_area_write(void *user_addr, unsigned long size);

/* plain memory */
void *kiv_memcpy(void *to, const void *from, unsigned long n);
void *kiv_memset(void *to, int c, unsigned long n);

/* PCI and interrupts. Mapping fills the interrupt and both windows (null
 * base on failure) and gives 0 or an error; the handler registered calls
 * kiv_intr with the registered record. */
int kiv_map_pci_board(KivPciDev dev, kiv_u32 *irq, kiv_u8 **membase, kiv_u8 **mem2base,
                      unsigned long *memsize, unsigned long *mem2size,
                      kiv_phys_address_t *membase_phys, kiv_phys_address_t *mem2base_phys,
                      int unit);
void kiv_unmap_pci_memory(KivPciDev dev, kiv_u8 *base);
void kiv_pci_clear_master(KivPciDev dev);
void kiv_pci_disable_device(KivPciDev dev);
int kiv_register_interrupt(kiv_u32 *irq, struct kivstr *dev, KivPciDev pdev, const char *name);
void kiv_free_irq(kiv_u32 irq, struct kivstr *dev, KivPciDev pdev);
kiv_u32 kiv_pci_read_config(KivPciDev dev, kiv_u32 offset);
void kiv_pci_write_config(KivPciDev dev, kiv_u32 offset, kiv_u32 value);

/* buffer memory: may sleep. setup and alloc give 0 or a failure value. */
int kiv_mem_map_setup(KivMemMapping *map, unsigned long size);
void kiv_mem_map_release(KivMemMapping *map);
int kiv_mem_map_alloc_kernel(KivMemMapping *map, unsigned long size);
void kiv_mem_map_clear_sg(KivMemMapping *map);
void kiv_pci_unmap_sg(KivPciDev dev, KivMemMapping *map);
void *kiv_virt_to_page(void *addr);
int kiv_mmap_vmap_address(struct kivstr *dev, void *vma, kiv_phys_address_t mem0,
                          kiv_phys_address_t mem1);

/* allocation with size and tag: null on failure, may sleep; memory is not
 * zeroed; a block is freed with the size and tag it was taken with */
void *kiv_vmalloc(unsigned long size, const char *tag);
void kiv_vfree(void *p, unsigned long size, const char *tag);
void *kiv_get_kernel_mem(unsigned long size, const char *tag);
void kiv_free_kernel_mem(void *p, unsigned long size, const char *tag);
unsigned long kiv_get_kernel_alloc(kiv_u32 what);
void dump_cache_values(void);
void kiv_release_cache_list(void);

/* time: the abort pause may sleep; kiv_delay busy-waits in microseconds */
void kiv_do_gettimeofday(kiv_u64 *sec, kiv_u32 *usec);
void kiv_delay(kiv_u32 usec);
void kiv_set_abort_delay(kiv_u32 value);
void kiv_abort_dma_sleep(void);

/* the calling process, never 0 */
kiv_pid_t kiv_get_current_pid(void);

KIV_END_C

#endif /* KIV_LNX_KERNEL_H */
