// SPDX-License-Identifier: GPL-2.0
/*
 * Link-check OS layer: every kiv_* service with a trivial kernel body, so
 * the module links against kivcore.o and kbuild, modpost and objtool see the
 * whole module. A test fixture, not an OS layer to ship: no board is probed.
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/spinlock.h>
#include <linux/mutex.h>
#include <linux/uaccess.h>
#include <linux/delay.h>
#include <linux/sched.h>
#include <linux/string.h>
#include <linux/timekeeping.h>
#include <linux/percpu.h>
#include <linux/preempt.h>
#include <linux/lockdep.h>

#include "kiv_lnx_kernel.h"
#include "Kiv_Dev.h"

struct kiv_os_spinlock {
	spinlock_t lock;
};

struct kiv_os_mutex {
	struct mutex m;
};

struct kiv_os_wait {
	wait_queue_head_t q;
};

static DEFINE_MUTEX(kiv_map_mutex);

/*
 * A prefixed line is two calls: the prefix is kept per CPU and per context
 * (task, softirq, hardirq, NMI) until the message that follows it, and both
 * go out in one printk. Preemption stays off from the prefix to its
 * message, so the task cannot move to another CPU in between.
 */
#define KIV_PREFIX_BYTES 32
#define KIV_CONTEXTS 4

struct kiv_prefix {
	char text[KIV_CONTEXTS][KIV_PREFIX_BYTES];
	bool held[KIV_CONTEXTS];
};

static DEFINE_PER_CPU(struct kiv_prefix, kiv_prefixes);

void kiv_printk_prepend(const char *fmt, ...)
{
	struct kiv_prefix *p;
	unsigned char ctx;
	va_list ap;

	preempt_disable();
	p = this_cpu_ptr(&kiv_prefixes);
	ctx = interrupt_context_level();
	if (p->held[ctx])
		preempt_enable(); /* a prefix without its message: replaced */
	va_start(ap, fmt);
	vsnprintf(p->text[ctx], KIV_PREFIX_BYTES, fmt, ap);
	va_end(ap);
	p->held[ctx] = true;
}

void kiv_printk(const char *fmt, ...)
{
	struct va_format vaf;
	struct kiv_prefix *p;
	unsigned char ctx;
	bool prefixed;
	va_list ap;

	preempt_disable();
	p = this_cpu_ptr(&kiv_prefixes);
	ctx = interrupt_context_level();
	prefixed = p->held[ctx];
	p->held[ctx] = false;
	va_start(ap, fmt);
	vaf.fmt = fmt;
	vaf.va = &ap;
	printk("%s%pV", prefixed ? p->text[ctx] : "", &vaf);
	va_end(ap);
	preempt_enable();
	if (prefixed)
		preempt_enable(); /* the prefix's */
}

int kiv_open_wait_handle(KivWaitHandle *h)
{
	*h = kmalloc(sizeof(**h), GFP_KERNEL);
	if (!*h)
		return -ENOMEM;
	init_waitqueue_head(&(*h)->q);
	return 0;
}

void kiv_close_wait_handle(KivWaitHandle *h)
{
	kfree(*h);
	*h = NULL;
}

int kiv_wait_event(KivWaitHandle h, volatile kiv_u16 *flag, kiv_u16 value)
{
	wait_event(h->q, *flag != value);
	return 0;
}

int kiv_wait_event_timeout(KivWaitHandle h, volatile kiv_u16 *flag, kiv_u16 value, long ticks)
{
	return wait_event_timeout(h->q, *flag != value, ticks) ? 0 : 1;
}

int kiv_wait_event_interruptible(KivWaitHandle h, volatile kiv_u16 *flag, kiv_u16 value)
{
	return wait_event_interruptible(h->q, *flag != value) ? -EINTR : 0;
}

int kiv_wait_event_interruptible_timeout(KivWaitHandle h, volatile kiv_u16 *flag, kiv_u16 value,
					 long ticks)
{
	long r = wait_event_interruptible_timeout(h->q, *flag != value, ticks);

	return r < 0 ? -EINTR : r == 0 ? 1 : 0;
}

void kiv_wake_up(KivWaitHandle h)
{
	wake_up(&h->q);
}

void kiv_wake_up_interruptible(KivWaitHandle h)
{
	wake_up_interruptible(&h->q);
}

int kiv_HZ(void)
{
	return HZ;
}

void kiv_start_critical_src(struct kivstr *dev, int tag)
{
	Kiv_Dev *c0 = dev->m_chan0_p ? dev->m_chan0_p : dev;

	(void)tag;
	if (c0->os.crit_lock_ptr)
		spin_lock_irqsave(&c0->os.crit_lock_ptr->lock, c0->os.cpu_flags);
}

void kiv_end_critical_src(struct kivstr *dev, int tag)
{
	Kiv_Dev *c0 = dev->m_chan0_p ? dev->m_chan0_p : dev;

	(void)tag;
	if (c0->os.crit_lock_ptr)
		spin_unlock_irqrestore(&c0->os.crit_lock_ptr->lock, c0->os.cpu_flags);
}

KivSpinLock_t *kiv_create_spinlock(void)
{
	KivSpinLock_t *l = kmalloc(sizeof(*l), GFP_KERNEL);

	if (l)
		spin_lock_init(&l->lock);
	return l;
}

void kiv_destroy_spinlock(KivSpinLock_t *lock)
{
	kfree(lock);
}

/*
 * Every lock here is initialised at one place and so shares one lock class;
 * the abort lock is only ever taken inside the board critical section, so
 * lockdep is told it nests one level deep rather than recurses.
 */
void kiv_start_intr_critical(KivSpinLock_t *lock, unsigned long *flags)
{
	spin_lock_irqsave_nested(&lock->lock, *flags, SINGLE_DEPTH_NESTING);
}

void kiv_end_intr_critical(KivSpinLock_t *lock, unsigned long *flags)
{
	spin_unlock_irqrestore(&lock->lock, *flags);
}

KivMutex_t *kiv_create_mutex(void)
{
	KivMutex_t *m = kmalloc(sizeof(*m), GFP_KERNEL);

	if (m)
		mutex_init(&m->m);
	return m;
}

void kiv_destroy_mutex(KivMutex_t *m)
{
	kfree(m);
}

int kiv_lock_mutex(KivMutex_t *m)
{
	return mutex_lock_interruptible(&m->m);
}

void kiv_unlock_mutex(KivMutex_t *m)
{
	mutex_unlock(&m->m);
}

int kiv_trylock_mutex(KivMutex_t *m)
{
	return mutex_trylock(&m->m) ? 0 : 1;
}

void kiv_map_buffer_mutex_lock(void)
{
	mutex_lock(&kiv_map_mutex);
}

void kiv_map_buffer_mutex_unlock(void)
{
	mutex_unlock(&kiv_map_mutex);
}

unsigned long kiv_copy_from_user(void *to, const void *from_user, unsigned long n)
{
	return copy_from_user(to, (const void __user *)from_user, n);
}

unsigned long kiv_copy_to_user(void *to_user, const void *from, unsigned long n)
{
	return copy_to_user((void __user *)to_user, from, n);
}

unsigned long kiv_copy_pages_to_user(void *to_user, void **page_addresses, unsigned long n)
{
	(void)to_user;
	(void)page_addresses;
	return n;
}

unsigned long kiv_copy_pages_from_user(void **page_addresses, const void *from_user,
				       unsigned long n)
{
	(void)page_addresses;
	(void)from_user;
	return n;
}

int kiv_verify_area_read(const void *user_addr, unsigned long size)
{
	return access_ok((const void __user *)user_addr, size) ? 0 : -EFAULT;
}

int kiv_verify_area_write(void *user_addr, unsigned long size)
{
	return access_ok((void __user *)user_addr, size) ? 0 : -EFAULT;
}

void *kiv_memcpy(void *to, const void *from, unsigned long n)
{
	return memcpy(to, from, n);
}

void *kiv_memset(void *to, int c, unsigned long n)
{
	return memset(to, c, n);
}

int kiv_map_pci_board(KivPciDev dev, kiv_u32 *irq, kiv_u8 **membase, kiv_u8 **mem2base,
		      unsigned long *memsize, unsigned long *mem2size,
		      kiv_phys_address_t *membase_phys, kiv_phys_address_t *mem2base_phys, int unit)
{
	(void)dev;
	(void)unit;
	*irq = 0;
	*membase = NULL;
	*mem2base = NULL;
	*memsize = 0;
	*mem2size = 0;
	*membase_phys = 0;
	*mem2base_phys = 0;
	return -ENODEV;
}

void kiv_unmap_pci_memory(KivPciDev dev, kiv_u8 *base)
{
	(void)dev;
	(void)base;
}

void kiv_pci_clear_master(KivPciDev dev)
{
	(void)dev;
}

void kiv_pci_disable_device(KivPciDev dev)
{
	(void)dev;
}

int kiv_register_interrupt(kiv_u32 *irq, struct kivstr *dev, KivPciDev pdev, const char *name)
{
	(void)irq;
	(void)dev;
	(void)pdev;
	(void)name;
	return -ENODEV;
}

void kiv_free_irq(kiv_u32 irq, struct kivstr *dev, KivPciDev pdev)
{
	(void)irq;
	(void)dev;
	(void)pdev;
}

kiv_u32 kiv_pci_read_config(KivPciDev dev, kiv_u32 offset)
{
	(void)dev;
	(void)offset;
	return 0xFFFFFFFF;
}

void kiv_pci_write_config(KivPciDev dev, kiv_u32 offset, kiv_u32 value)
{
	(void)dev;
	(void)offset;
	(void)value;
}

int kiv_mem_map_setup(KivMemMapping *map, unsigned long size)
{
	(void)map;
	(void)size;
	return -ENOMEM;
}

void kiv_mem_map_release(KivMemMapping *map)
{
	(void)map;
}

int kiv_mem_map_alloc_kernel(KivMemMapping *map, unsigned long size)
{
	(void)map;
	(void)size;
	return -ENOMEM;
}

void kiv_mem_map_clear_sg(KivMemMapping *map)
{
	(void)map;
}

void kiv_pci_unmap_sg(KivPciDev dev, KivMemMapping *map)
{
	(void)dev;
	(void)map;
}

void *kiv_virt_to_page(void *addr)
{
	(void)addr;
	return NULL;
}

int kiv_mmap_vmap_address(struct kivstr *dev, void *vma, kiv_phys_address_t mem0,
			  kiv_phys_address_t mem1)
{
	(void)dev;
	(void)vma;
	(void)mem0;
	(void)mem1;
	return -EINVAL;
}

void *kiv_vmalloc(unsigned long size, const char *tag)
{
	(void)tag;
	return vmalloc(size);
}

void kiv_vfree(void *p, unsigned long size, const char *tag)
{
	(void)size;
	(void)tag;
	vfree(p);
}

void *kiv_get_kernel_mem(unsigned long size, const char *tag)
{
	(void)tag;
	return kmalloc(size, GFP_KERNEL);
}

void kiv_free_kernel_mem(void *p, unsigned long size, const char *tag)
{
	(void)size;
	(void)tag;
	kfree(p);
}

unsigned long kiv_get_kernel_alloc(kiv_u32 what)
{
	(void)what;
	return 0;
}

void dump_cache_values(void)
{
}

void kiv_release_cache_list(void)
{
}

void kiv_do_gettimeofday(kiv_u64 *sec, kiv_u32 *usec)
{
	struct timespec64 ts;

	ktime_get_real_ts64(&ts);
	*sec = ts.tv_sec;
	*usec = ts.tv_nsec / 1000;
}

void kiv_delay(kiv_u32 usec)
{
	udelay(usec);
}

static kiv_u32 kiv_abort_delay_ms = 1;

void kiv_set_abort_delay(kiv_u32 value)
{
	kiv_abort_delay_ms = value;
}

void kiv_abort_dma_sleep(void)
{
	msleep(kiv_abort_delay_ms);
}

kiv_pid_t kiv_get_current_pid(void)
{
	return task_tgid_nr(current);
}
