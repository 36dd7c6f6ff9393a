// SPDX-License-Identifier: GPL-2.0
/*
 * The project's own OS layer for checks: every kiv_* service with a kernel
 * body, so the module links against kivcore.o and kbuild, modpost and
 * objtool see the whole module, and so the core can run in a debug kernel.
 * A test fixture, not an OS layer to ship: no PCI board is probed. A board
 * here is either none (the link check) or a memory board: two zeroed,
 * physically contiguous blocks of kernel memory standing in as its register
 * windows, and a timer standing in as its interrupt line. Buffers are
 * real memory (the caller's pages pinned, or pages of the driver's own)
 * with real scatter-gather lists, but no transfer ever completes: the
 * windows never answer one, so each ends by its time-out, a signal or an
 * abort. Allocations go through a ledger by address, size and tag.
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
#include <linux/rcupdate.h>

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

/* A time-out is -ETIMEDOUT: the DMA wait hands it on to read() and
 * write(), where a positive value would read as bytes moved. A limit of 0
 * or less only looks at the flag (the kernel's sleep complains of a
 * negative one). */
int kiv_wait_event_timeout(KivWaitHandle h, volatile kiv_u16 *flag, kiv_u16 value, long ticks)
{
	return wait_event_timeout(h->q, *flag != value, max(ticks, 0L)) ? 0 : -ETIMEDOUT;
}

int kiv_wait_event_interruptible(KivWaitHandle h, volatile kiv_u16 *flag, kiv_u16 value)
{
	return wait_event_interruptible(h->q, *flag != value) ? -EINTR : 0;
}

int kiv_wait_event_interruptible_timeout(KivWaitHandle h, volatile kiv_u16 *flag, kiv_u16 value,
					 long ticks)
{
	long r = wait_event_interruptible_timeout(h->q, *flag != value, max(ticks, 0L));

	return r < 0 ? -EINTR : r == 0 ? -ETIMEDOUT : 0;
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

/*
 * Buffer memory: a buffer's data pages (the caller's, pinned, or pages of
 * the driver's own) and the scatter-gather pages that describe them. No
 * device stands behind a memory board, so an entry's bus address is the
 * page's physical address and nothing is mapped for DMA: the engine of a
 * memory board never moves data. Every block, page and pin is in the
 * ledger, so a buffer the core forgets shows at unload.
 */
#define KIV_SG_PER_PAGE (KIV_PAGE_SIZE / sizeof(KivPCISg))
#define KIV_MAX_BUFFER_PAGES 0xFFFFUL /* npages and an entry count are 16-bit */

static const char kiv_tag_pages[] = "kiv buffer pages";
static const char kiv_tag_list[] = "kiv sg list";
static const char kiv_tag_driver_page[] = "kiv driver page";
static const char kiv_tag_user_page[] = "kiv user page";
static const char kiv_tag_sg_page[] = "kiv sg page";

/*
 * page_addresses points at addrs, so the copies find the page count.
 * Driver pages may be looked up for a user's mapping (kiv_get_dmamem_page)
 * by a fault that takes its reference only after the lookup, under RCU:
 * they are freed a grace period after their release.
 */
struct kiv_pages {
	struct rcu_head rcu;
	unsigned long bytes;
	unsigned int n;
	bool own;
	bool dirty;
	struct page **pg;
	KivMemList *nodes;
	KivMemList **node_ptrs;
	void *addrs[];
};

struct kiv_sg {
	unsigned long bytes;
	unsigned int n;
	struct page **pg;
	KivMemList *nodes;
	KivMemList **node_ptrs;
	KivPCISg chunks[];
};

static struct kiv_pages *kiv_pages_of(void **addrs)
{
	return container_of(addrs, struct kiv_pages, addrs[0]);
}

static void *kiv_block(unsigned long bytes, const char *tag)
{
	void *p = kvzalloc(bytes, GFP_KERNEL);

	if (p && !kiv_ledger_add(p, bytes, tag, false)) {
		kvfree(p);
		p = NULL;
	}
	return p;
}

static void kiv_block_free(void *p, unsigned long bytes, const char *tag)
{
	if (kiv_ledger_remove(p, bytes, tag, false))
		kvfree(p);
}

static struct page *kiv_page_new(const char *tag)
{
	struct page *pg = alloc_page(GFP_KERNEL | __GFP_ZERO);

	if (pg && !kiv_ledger_add(page_address(pg), PAGE_SIZE, tag, false)) {
		__free_page(pg);
		pg = NULL;
	}
	return pg;
}

static void kiv_page_free(struct page *pg, const char *tag)
{
	if (kiv_ledger_remove(page_address(pg), PAGE_SIZE, tag, false))
		__free_page(pg);
}

/* One list node per page, linked, with the page's bus address. */
static void kiv_nodes_fill(KivMemList *nodes, KivMemList **ptrs, struct page **pg,
			   unsigned int n)
{
	unsigned int i;

	for (i = 0; i < n; i++) {
		KivMemList *nd = &nodes[i];

		nd->prev = i ? &nodes[i - 1] : NULL;
		nd->next = i + 1 < n ? &nodes[i + 1] : NULL;
		nd->page = pg[i];
		nd->vaddr = page_address(pg[i]);
		nd->busaddr = (kiv_u32)page_to_phys(pg[i]);
		nd->memsize = KIV_PAGE_SIZE;
		nd->size_used = 0;
		nd->mapped = 1;
		ptrs[i] = nd;
	}
}

static struct kiv_pages *kiv_pages_new(unsigned int n, bool own)
{
	unsigned long bytes = sizeof(struct kiv_pages) +
			      (unsigned long)(n ? n : 1) *
				      (sizeof(void *) + sizeof(struct page *) +
				       sizeof(KivMemList) + sizeof(KivMemList *));
	struct kiv_pages *d = kiv_block(bytes, kiv_tag_pages);
	void *tail;

	if (!d)
		return NULL;
	d->bytes = bytes;
	d->own = own;
	tail = &d->addrs[n ? n : 1];
	d->pg = tail;
	d->nodes = (KivMemList *)(d->pg + (n ? n : 1));
	d->node_ptrs = (KivMemList **)(d->nodes + (n ? n : 1));
	return d;
}

static void kiv_pages_free_late(struct rcu_head *h)
{
	struct kiv_pages *d = container_of(h, struct kiv_pages, rcu);
	unsigned int i;

	for (i = 0; i < d->n; i++) {
		if (d->pg[i]) {
			set_page_private(d->pg[i], 0);
			__free_page(d->pg[i]);
		}
	}
	kvfree(d);
}

static void kiv_pages_free(struct kiv_pages *d)
{
	unsigned int i;

	for (i = 0; i < d->n; i++) {
		if (d->own) {
			if (!kiv_ledger_remove(page_address(d->pg[i]), PAGE_SIZE,
					       kiv_tag_driver_page, false))
				d->pg[i] = NULL;
		} else if (kiv_ledger_remove(page_address(d->pg[i]), PAGE_SIZE, kiv_tag_user_page,
					     false)) {
			unpin_user_pages_dirty_lock(&d->pg[i], 1, d->dirty);
		}
	}
	if (!d->own) {
		kiv_block_free(d, d->bytes, kiv_tag_pages);
	} else if (kiv_ledger_remove(d, d->bytes, kiv_tag_pages, false)) {
		call_rcu(&d->rcu, kiv_pages_free_late);
	}
}

/* The module's exit: every late free has run before its code goes. */
void kiv_os_memory_drain(void);
void kiv_os_memory_drain(void)
{
	rcu_barrier();
}

/* Marks the driver's own data pages: only those may go into a user's map. */
static int kiv_pages_alloc(struct kiv_pages *d, unsigned int n)
{
	while (d->n < n) {
		struct page *pg = kiv_page_new(kiv_tag_driver_page);

		if (!pg)
			return -ENOMEM;
		set_page_private(pg, (unsigned long)kiv_tag_driver_page);
		d->pg[d->n++] = pg;
	}
	return 0;
}

bool kiv_os_driver_page(struct page *pg);
bool kiv_os_driver_page(struct page *pg)
{
	return page_private(pg) == (unsigned long)kiv_tag_driver_page;
}

/* Pins for writing when the board would write into the pages (a read). */
static int kiv_pages_pin(struct kiv_pages *d, unsigned long uaddr, unsigned int n, bool input)
{
	int got = pin_user_pages_fast(uaddr & PAGE_MASK, n, input ? FOLL_WRITE : 0, d->pg);
	int i;

	if (got < 0)
		return got;
	d->dirty = input;
	for (i = 0; i < got; i++) {
		if (!kiv_ledger_add(page_address(d->pg[i]), PAGE_SIZE, kiv_tag_user_page, false)) {
			unpin_user_pages(&d->pg[i], got - i);
			return -ENOMEM;
		}
		d->n++;
	}
	return d->n == n ? 0 : -EFAULT;
}

static void kiv_pages_install(KivMemMapping *map, struct kiv_pages *d)
{
	unsigned int i;

	kiv_nodes_fill(d->nodes, d->node_ptrs, d->pg, d->n);
	for (i = 0; i < d->n; i++)
		d->addrs[i] = page_address(d->pg[i]);
	map->page_addresses = d->addrs;
	map->page_list_ptrs = d->node_ptrs;
	map->npages = d->n;
	map->own_pages = d->own;
	map->pgsize = KIV_PAGE_SIZE;
}

/* n fresh driver pages installed in map, in *out */
static int kiv_pages_driver(KivMemMapping *map, unsigned long n, struct kiv_pages **out)
{
	struct kiv_pages *d = kiv_pages_new(n, true);
	int r;

	if (!d)
		return -ENOMEM;
	r = kiv_pages_alloc(d, n);
	if (r) {
		kiv_pages_free(d);
		return r;
	}
	kiv_pages_install(map, d);
	*out = d;
	return 0;
}

static void kiv_release_data(KivMemMapping *map)
{
	if (map->page_addresses)
		kiv_pages_free(kiv_pages_of(map->page_addresses));
	map->page_addresses = NULL;
	map->page_list_ptrs = NULL;
	map->npages = 0;
	map->own_pages = 0;
	map->is_mapped = 0;
	map->is_dma_mapped = 0;
	map->offset = 0;
}

static void kiv_release_sg(KivMemMapping *map)
{
	struct kiv_sg *s = map->os_sglist;

	if (s) {
		unsigned int i;

		for (i = 0; i < s->n; i++)
			kiv_page_free(s->pg[i], kiv_tag_sg_page);
		kiv_block_free(s, s->bytes, kiv_tag_list);
	}
	map->os_sglist = NULL;
	map->chunks = NULL;
	map->sg_list_ptrs = NULL;
	map->nalloc_chunks = 0;
	map->nchunks = 0;
	map->sg_entries_needed = 0;
	map->sg_pages_allocated = 0;
	map->sglist_count = 0;
	map->sgsize = 0;
}

/* One entry per data page, covering size bytes from offset; the end flag
 * is the core's to set. */
static int kiv_build_sg(KivMemMapping *map, struct kiv_pages *d, unsigned long offset,
			unsigned long size)
{
	unsigned long entries = DIV_ROUND_UP(offset + size, KIV_PAGE_SIZE);
	unsigned int nsg = DIV_ROUND_UP(entries, KIV_SG_PER_PAGE);
	unsigned long bytes = sizeof(struct kiv_sg) +
			      (unsigned long)nsg * (sizeof(KivPCISg) + sizeof(struct page *) +
						    sizeof(KivMemList) + sizeof(KivMemList *));
	unsigned long left = size, e;
	struct kiv_sg *s;
	unsigned int i;

	if (entries > d->n)
		return -EINVAL;
	s = kiv_block(bytes, kiv_tag_list);
	if (!s)
		return -ENOMEM;
	s->bytes = bytes;
	s->pg = (struct page **)&s->chunks[nsg];
	s->nodes = (KivMemList *)(s->pg + nsg);
	s->node_ptrs = (KivMemList **)(s->nodes + nsg);
	map->os_sglist = s;
	while (s->n < nsg) {
		struct page *pg = kiv_page_new(kiv_tag_sg_page);

		if (!pg) {
			kiv_release_sg(map);
			return -ENOMEM;
		}
		s->pg[s->n++] = pg;
	}
	kiv_nodes_fill(s->nodes, s->node_ptrs, s->pg, nsg);
	for (e = 0; e < entries; e++) {
		unsigned long off = e == 0 ? offset : 0;
		unsigned long n = min_t(unsigned long, left, KIV_PAGE_SIZE - off);
		KivPCISg *ent = (KivPCISg *)page_address(s->pg[e / KIV_SG_PER_PAGE]) +
				e % KIV_SG_PER_PAGE;

		ent->busaddr = d->nodes[e].busaddr + (kiv_u32)off;
		ent->count = (kiv_u32)n;
		d->nodes[e].size_used = (kiv_u16)n;
		left -= n;
	}
	for (i = 0; i < nsg; i++) {
		unsigned long in_page = min_t(unsigned long, entries - (unsigned long)i *
								     KIV_SG_PER_PAGE,
					      KIV_SG_PER_PAGE);

		s->chunks[i].busaddr = s->nodes[i].busaddr;
		s->chunks[i].count = (kiv_u32)(in_page * sizeof(KivPCISg));
		s->nodes[i].size_used = (kiv_u16)(in_page * sizeof(KivPCISg));
	}
	map->chunks = s->chunks;
	map->sg_list_ptrs = s->node_ptrs;
	map->nalloc_chunks = nsg;
	map->nchunks = nsg;
	map->sg_pages_allocated = nsg;
	map->sg_entries_needed = entries;
	map->sglist_count = entries;
	map->sgsize = entries * sizeof(KivPCISg);
	return 0;
}

static int kiv_setup_user(KivMemMapping *map, unsigned long size)
{
	unsigned long offset = map->user_addr & (KIV_PAGE_SIZE - 1);
	unsigned int n = DIV_ROUND_UP(offset + size, KIV_PAGE_SIZE);
	struct kiv_pages *d;
	int r;

	kiv_release_sg(map);
	kiv_release_data(map);
	d = kiv_pages_new(n, false);
	if (!d)
		return -ENOMEM;
	r = kiv_pages_pin(d, map->user_addr, n, !map->rw);
	if (r) {
		kiv_pages_free(d);
		return r;
	}
	kiv_pages_install(map, d);
	r = kiv_build_sg(map, d, offset, size);
	if (r) {
		kiv_release_data(map);
		return r;
	}
	map->offset = offset;
	return 0;
}

static int kiv_setup_driver(KivMemMapping *map, unsigned long size)
{
	unsigned int n = DIV_ROUND_UP(size, KIV_PAGE_SIZE);
	struct kiv_pages *d = NULL;
	int r;

	kiv_release_sg(map);
	if (map->page_addresses) {
		d = kiv_pages_of(map->page_addresses);
		/* driver pages that already hold the buffer stay (persistent buffers) */
		if (!d->own || d->n < n) {
			kiv_release_data(map);
			d = NULL;
		}
	}
	if (!d) {
		r = kiv_pages_driver(map, n, &d);
		if (r)
			return r;
	}
	r = kiv_build_sg(map, d, 0, size);
	if (r)
		return r;
	map->offset = 0;
	return 0;
}

int kiv_mem_map_setup(KivMemMapping *map, unsigned long size)
{
	unsigned long reach = size + (map->user_mem ? map->user_addr % KIV_PAGE_SIZE : 0);
	int r;

	if (PAGE_SIZE != KIV_PAGE_SIZE)
		return -ENOMEM;
	if (size == 0 || DIV_ROUND_UP(reach, KIV_PAGE_SIZE) > KIV_MAX_BUFFER_PAGES)
		return -EINVAL;
	r = map->user_mem ? kiv_setup_user(map, size) : kiv_setup_driver(map, size);
	if (r == 0) {
		map->size = size;
		map->is_mapped = 1;
		map->is_dma_mapped = 1;
	}
	return r;
}

int kiv_mem_map_alloc_kernel(KivMemMapping *map, unsigned long size)
{
	unsigned long n = DIV_ROUND_UP(size, KIV_PAGE_SIZE);
	struct kiv_pages *d;
	int r;

	if (PAGE_SIZE != KIV_PAGE_SIZE)
		return -ENOMEM;
	if (n > KIV_MAX_BUFFER_PAGES)
		return -EINVAL;
	/* the core gives the old pages back first; should it not, they go */
	kiv_release_data(map);
	if (n == 0)
		return 0;
	r = kiv_pages_driver(map, n, &d);
	if (r)
		return r;
	map->size = size;
	map->user_mem = 0;
	return 0;
}

void kiv_mem_map_release(KivMemMapping *map)
{
	kiv_release_data(map);
}

void kiv_mem_map_clear_sg(KivMemMapping *map)
{
	kiv_release_sg(map);
}

/* Nothing was mapped for a device: the flag is all there is to undo. */
void kiv_pci_unmap_sg(KivPciDev dev, KivMemMapping *map)
{
	(void)dev;
	map->is_dma_mapped = 0;
}

/* Asked inside the board critical section: a lookup, never a sleep. */
void *kiv_virt_to_page(void *addr)
{
	if (!addr || !virt_addr_valid(addr))
		return NULL;
	return virt_to_page(addr);
}

/* Copies between a buffer's pages and user memory, page by page; the
 * bytes not copied, as copy_to_user/copy_from_user count them. */
static unsigned long kiv_copy_pages(void **page_addresses, char __user *user, unsigned long n,
				    bool to_user)
{
	unsigned long done = 0;
	struct kiv_pages *d;

	if (!page_addresses)
		return n;
	d = kiv_pages_of(page_addresses);
	while (done < n && done / KIV_PAGE_SIZE < d->n) {
		unsigned long chunk = min_t(unsigned long, n - done, KIV_PAGE_SIZE);
		void *page = page_addresses[done / KIV_PAGE_SIZE];

		if (to_user ? copy_to_user(user + done, page, chunk)
			    : copy_from_user(page, user + done, chunk))
			break;
		done += chunk;
	}
	return n - done;
}

unsigned long kiv_copy_pages_to_user(void *to_user, void **page_addresses, unsigned long n)
{
	return kiv_copy_pages(page_addresses, (char __user *)to_user, n, true);
}

unsigned long kiv_copy_pages_from_user(void **page_addresses, const void *from_user,
				       unsigned long n)
{
	return kiv_copy_pages(page_addresses, (char __user *)from_user, n, false);
}
