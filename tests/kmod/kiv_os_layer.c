// SPDX-License-Identifier: GPL-2.0
/*
 * The project's own OS layer for checks: every kiv_* service with a kernel
 * body, so the module links against kivcore.o and kbuild, modpost and
 * objtool see the whole module, and so the core can run in a debug kernel.
 * A test fixture, not an OS layer to ship: no PCI board is probed. A board
 * here is either none (the link check) or a memory board: two zeroed,
 * physically contiguous blocks of kernel memory standing in as its register
 * windows, and a timer standing in as its interrupt line. Buffer memory
 * (user pages, driver pages) is refused, so every transfer ends at its
 * mapping. Allocations go through a ledger by address, size and tag.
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
#include <linux/list.h>
#include <linux/atomic.h>
#include <linux/hrtimer.h>
#include <linux/mm.h>
#include <linux/io.h>

#include "kiv_lnx_kernel.h"
#include "Kiv_Dev.h"

/*
 * flags: the interrupt state saved by the board critical section, which is
 * the only user of a lock that keeps it here. The abort lock keeps its own
 * in the channel's os.cpu_flags; the core takes it inside the section on
 * the same channel, so the section must not share that word.
 */
struct kiv_os_spinlock {
	spinlock_t lock;
	unsigned long flags;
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
	/* the core's lines are informational; reports come from the kernel */
	printk(KERN_INFO "%s%pV", prefixed ? p->text[ctx] : "", &vaf);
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
	KivSpinLock_t *l = c0->os.crit_lock_ptr;
	unsigned long flags;

	(void)tag;
	if (!l)
		return;
	spin_lock_irqsave(&l->lock, flags);
	l->flags = flags;
}

void kiv_end_critical_src(struct kivstr *dev, int tag)
{
	Kiv_Dev *c0 = dev->m_chan0_p ? dev->m_chan0_p : dev;
	KivSpinLock_t *l = c0->os.crit_lock_ptr;

	(void)tag;
	if (l)
		spin_unlock_irqrestore(&l->lock, l->flags);
}

KivSpinLock_t *kiv_create_spinlock(void)
{
	KivSpinLock_t *l = kzalloc(sizeof(*l), GFP_KERNEL);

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

/*
 * A memory board. The glue that starts the core makes one per board and
 * frees it after the core has stopped; these are not kiv_* services.
 */
struct kiv_os_pcidev {
	void *win[2];
	unsigned long bytes;
	struct hrtimer line;
	struct kivstr *line_dev;
	ktime_t line_period;
	bool line_on;
	atomic_long_t line_calls;
};

struct kiv_os_pcidev *kiv_os_memory_board(unsigned long window_bytes, unsigned int line_us);
void kiv_os_memory_board_free(struct kiv_os_pcidev *b);
unsigned long kiv_os_memory_board_calls(struct kiv_os_pcidev *b);
void kiv_os_ledger(unsigned long *blocks, unsigned long *bytes, unsigned long *mismatches);

struct kiv_os_pcidev *kiv_os_memory_board(unsigned long window_bytes, unsigned int line_us)
{
	struct kiv_os_pcidev *b = kzalloc(sizeof(*b), GFP_KERNEL);

	if (!b)
		return NULL;
	b->bytes = PAGE_ALIGN(window_bytes);
	b->win[0] = alloc_pages_exact(b->bytes, GFP_KERNEL | __GFP_ZERO);
	b->win[1] = alloc_pages_exact(b->bytes, GFP_KERNEL | __GFP_ZERO);
	if (!b->win[0] || !b->win[1]) {
		kiv_os_memory_board_free(b);
		return NULL;
	}
	b->line_period = ns_to_ktime((u64)line_us * NSEC_PER_USEC);
	atomic_long_set(&b->line_calls, 0);
	return b;
}

void kiv_os_memory_board_free(struct kiv_os_pcidev *b)
{
	if (!b)
		return;
	if (b->win[0])
		free_pages_exact(b->win[0], b->bytes);
	if (b->win[1])
		free_pages_exact(b->win[1], b->bytes);
	kfree(b);
}

unsigned long kiv_os_memory_board_calls(struct kiv_os_pcidev *b)
{
	return b ? atomic_long_read(&b->line_calls) : 0;
}

int kiv_map_pci_board(KivPciDev dev, kiv_u32 *irq, kiv_u8 **membase, kiv_u8 **mem2base,
		      unsigned long *memsize, unsigned long *mem2size,
		      kiv_phys_address_t *membase_phys, kiv_phys_address_t *mem2base_phys, int unit)
{
	(void)unit;
	*irq = 0;
	*membase = NULL;
	*mem2base = NULL;
	*memsize = 0;
	*mem2size = 0;
	*membase_phys = 0;
	*mem2base_phys = 0;
	if (!dev)
		return -ENODEV;
	*membase = dev->win[0];
	*mem2base = dev->win[1];
	*memsize = dev->bytes;
	*mem2size = dev->bytes;
	*membase_phys = virt_to_phys(dev->win[0]);
	*mem2base_phys = virt_to_phys(dev->win[1]);
	return 0;
}

/* The windows belong to the memory board; they go when it is freed. */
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

/* The line is polled: the core is asked in hard interrupt context, as a
 * shared line would ask it, whether its board interrupted. */
static enum hrtimer_restart kiv_line_fire(struct hrtimer *t)
{
	struct kiv_os_pcidev *b = container_of(t, struct kiv_os_pcidev, line);

	(void)kiv_intr(b->line_dev);
	atomic_long_inc(&b->line_calls);
	hrtimer_forward_now(t, b->line_period);
	return HRTIMER_RESTART;
}

int kiv_register_interrupt(kiv_u32 *irq, struct kivstr *dev, KivPciDev pdev, const char *name)
{
	(void)irq;
	(void)name;
	if (!pdev || !ktime_to_ns(pdev->line_period))
		return -ENODEV;
	pdev->line_dev = dev;
	hrtimer_init(&pdev->line, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	pdev->line.function = kiv_line_fire;
	pdev->line_on = true;
	hrtimer_start(&pdev->line, pdev->line_period, HRTIMER_MODE_REL_HARD);
	return 0;
}

void kiv_free_irq(kiv_u32 irq, struct kivstr *dev, KivPciDev pdev)
{
	(void)irq;
	(void)dev;
	if (pdev && pdev->line_on) {
		hrtimer_cancel(&pdev->line);
		pdev->line_on = false;
	}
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

/*
 * The first window at offset 0, the second right after it. The windows are
 * ordinary cached memory, so the mapping keeps the normal page protection:
 * an uncached alias of RAM would conflict with the kernel's own mapping.
 */
int kiv_mmap_vmap_address(struct kivstr *dev, void *vma, kiv_phys_address_t mem0,
			  kiv_phys_address_t mem1)
{
	struct vm_area_struct *v = vma;
	unsigned long len = v->vm_end - v->vm_start;
	unsigned long off = v->vm_pgoff << PAGE_SHIFT;
	unsigned long size0 = dev->m_MemBase ? dev->m_MemSize : 0;
	unsigned long size1 = dev->m_Mem2Base ? dev->m_Mem2Size : 0;
	kiv_phys_address_t at;

	if (v->vm_pgoff > (ULONG_MAX >> PAGE_SHIFT))
		return -EINVAL;
	if (mem0 && off < size0 && len <= size0 - off)
		at = mem0 + off;
	else if (mem1 && off >= size0 && off - size0 < size1 && len <= size1 - (off - size0))
		at = mem1 + (off - size0);
	else
		return -EINVAL;
	return remap_pfn_range(v, v->vm_start, at >> PAGE_SHIFT, len, v->vm_page_prot);
}

/*
 * The ledger: every block the core holds, with the size and tag it was
 * taken with. A free must name the same; what is left when the core has
 * stopped is a leak. Neither is fatal here: both are counted for the glue
 * to report.
 */
struct kiv_ledger_entry {
	struct list_head node;
	const void *p;
	unsigned long size;
	const char *tag;
	bool virt;
};

static LIST_HEAD(kiv_ledger);
static DEFINE_SPINLOCK(kiv_ledger_lock);
static unsigned long kiv_ledger_blocks;
static unsigned long kiv_ledger_bytes;
static unsigned long kiv_ledger_mismatches;

static bool kiv_ledger_add(const void *p, unsigned long size, const char *tag, bool virt)
{
	struct kiv_ledger_entry *e = kmalloc(sizeof(*e), GFP_KERNEL);

	if (!e)
		return false;
	e->p = p;
	e->size = size;
	e->tag = tag;
	e->virt = virt;
	spin_lock(&kiv_ledger_lock);
	list_add(&e->node, &kiv_ledger);
	kiv_ledger_blocks++;
	kiv_ledger_bytes += size;
	spin_unlock(&kiv_ledger_lock);
	return true;
}

/* true when the block may be freed: the ledger holds it as that kind */
static bool kiv_ledger_remove(const void *p, unsigned long size, const char *tag, bool virt)
{
	struct kiv_ledger_entry *e, *found = NULL;
	bool same;

	spin_lock(&kiv_ledger_lock);
	list_for_each_entry(e, &kiv_ledger, node) {
		if (e->p == p && e->virt == virt) {
			found = e;
			break;
		}
	}
	same = found && found->size == size && tag && found->tag && !strcmp(found->tag, tag);
	if (found) {
		list_del(&found->node);
		kiv_ledger_blocks--;
		kiv_ledger_bytes -= found->size;
	}
	if (!same)
		kiv_ledger_mismatches++;
	spin_unlock(&kiv_ledger_lock);
	if (!same)
		pr_err("kiv ledger: free of %px (%lu bytes, tag %s) does not match %s\n", p, size,
		       tag ? tag : "(none)", found ? found->tag : "any block held");
	kfree(found);
	return found != NULL;
}

void kiv_os_ledger(unsigned long *blocks, unsigned long *bytes, unsigned long *mismatches)
{
	struct kiv_ledger_entry *e;

	spin_lock(&kiv_ledger_lock);
	*blocks = kiv_ledger_blocks;
	*bytes = kiv_ledger_bytes;
	*mismatches = kiv_ledger_mismatches;
	list_for_each_entry(e, &kiv_ledger, node)
		pr_err("kiv ledger: held %px %lu bytes tag %s\n", e->p, e->size, e->tag);
	spin_unlock(&kiv_ledger_lock);
}

void *kiv_vmalloc(unsigned long size, const char *tag)
{
	void *p = vmalloc(size);

	if (p && !kiv_ledger_add(p, size, tag, true)) {
		vfree(p);
		p = NULL;
	}
	return p;
}

void kiv_vfree(void *p, unsigned long size, const char *tag)
{
	if (p && kiv_ledger_remove(p, size, tag, true))
		vfree(p);
}

void *kiv_get_kernel_mem(unsigned long size, const char *tag)
{
	void *p = kmalloc(size, GFP_KERNEL);

	if (p && !kiv_ledger_add(p, size, tag, false)) {
		kfree(p);
		p = NULL;
	}
	return p;
}

void kiv_free_kernel_mem(void *p, unsigned long size, const char *tag)
{
	if (p && kiv_ledger_remove(p, size, tag, false))
		kfree(p);
}

unsigned long kiv_get_kernel_alloc(kiv_u32 what)
{
	unsigned long bytes;

	(void)what;
	spin_lock(&kiv_ledger_lock);
	bytes = kiv_ledger_bytes;
	spin_unlock(&kiv_ledger_lock);
	return bytes;
}

void dump_cache_values(void)
{
	unsigned long blocks, bytes, mismatches;

	spin_lock(&kiv_ledger_lock);
	blocks = kiv_ledger_blocks;
	bytes = kiv_ledger_bytes;
	mismatches = kiv_ledger_mismatches;
	spin_unlock(&kiv_ledger_lock);
	pr_info("kiv cache: %lu blocks, %lu bytes outstanding, %lu mismatched frees\n", blocks,
		bytes, mismatches);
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
