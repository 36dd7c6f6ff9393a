// SPDX-License-Identifier: GPL-2.0
/*
 * Module glue of the kernel check: starts the core on memory boards of the
 * OS layer (zeroed kernel memory as register windows, a timer as the
 * interrupt line) and gives every channel a character device, /dev/kivN
 * for minor N. At unload it reports the OS layer's allocation ledger, which
 * must be empty once the core has stopped.
 */
#include <linux/module.h>
#include <linux/init.h>
#include <linux/fs.h>
#include <linux/cdev.h>
#include <linux/device.h>
#include <linux/slab.h>
#include <linux/compat.h>
#include <linux/mm.h>
#include <linux/version.h>
#include <linux/rcupdate.h>

#include "Kiv_Dev.h"

struct kiv_os_pcidev *kiv_os_memory_board(unsigned long window_bytes, unsigned int line_us);
void kiv_os_memory_board_free(struct kiv_os_pcidev *b);
unsigned long kiv_os_memory_board_calls(struct kiv_os_pcidev *b);
void kiv_os_ledger(unsigned long *blocks, unsigned long *bytes, unsigned long *mismatches);
void kiv_os_memory_drain(void);
bool kiv_os_driver_page(struct page *pg);

#define KIV_CHECK_MAX_BOARDS 16
#define KIV_CHECK_WINDOW (64 * 1024)

/* fyn 0x10 0x34, ruk 0x11 0xA5, zent 0x01, brel 0x00 */
static int ids[KIV_CHECK_MAX_BOARDS] = { 0x10, 0x34, 0x11, 0xA5, 0x01, 0x00 };
static int nids = 6;
module_param_array(ids, int, &nids, 0444);
MODULE_PARM_DESC(ids, "board ids, one memory board each");

static unsigned int line_us = 1000;
module_param(line_us, uint, 0444);
MODULE_PARM_DESC(line_us, "interrupt line poll period in microseconds (0: no line)");

static BoardValues boards[KIV_CHECK_MAX_BOARDS];
static int minors;
static dev_t kiv_devt;
static struct cdev kiv_cdev;
static struct class *kiv_class;
static bool core_started;

static Kiv_Dev *dev_of(struct file *f)
{
	return f->private_data;
}

static int kiv_fop_open(struct inode *inode, struct file *f)
{
	Kiv_Dev *dev = kiv_get_dev_from_minor(iminor(inode));

	if (!dev)
		return -ENODEV;
	f->private_data = dev;
	return kiv_private_open(dev);
}

static int kiv_fop_release(struct inode *inode, struct file *f)
{
	(void)inode;
	return kiv_private_release_file(dev_of(f), f);
}

static ssize_t kiv_fop_read(struct file *f, char __user *buf, size_t n, loff_t *pos)
{
	return kiv_private_read(dev_of(f), (void __force *)buf, n, pos);
}

static ssize_t kiv_fop_write(struct file *f, const char __user *buf, size_t n, loff_t *pos)
{
	return kiv_private_write(dev_of(f), (const void __force *)buf, n, pos);
}

static long kiv_fop_ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
	return kiv_private_ioctl_file(dev_of(f), f, cmd, (void __force *)(void __user *)arg, 0);
}

#ifdef CONFIG_COMPAT
static long kiv_fop_compat_ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
	return kiv_private_ioctl_file(dev_of(f), f, cmd, (void __force *)compat_ptr(arg), 1);
}
#endif

/*
 * From 1 GiB on, the file maps the channel's driver buffers, page by page
 * as they are touched: the core looks the page up, and the layer frees a
 * released page only after a grace period, so a reference taken under RCU
 * right after the lookup holds a live page. A page the ring does not have
 * (another mode, not mapped, released) is a bus error.
 */
#define KIV_CHECK_DMA_PGOFF ((1UL << 30) >> PAGE_SHIFT)

static atomic_long_t foreign_pages;

static vm_fault_t kiv_dma_fault(struct vm_fault *vmf)
{
	Kiv_Dev *dev = vmf->vma->vm_private_data;
	struct page *pg;

	rcu_read_lock();
	pg = kiv_get_dmamem_page(dev, vmf->pgoff - KIV_CHECK_DMA_PGOFF);
	if (pg && !get_page_unless_zero(pg))
		pg = NULL;
	rcu_read_unlock();
	/* a ring mapped with a process's own pages keeps them when the mode
	 * changes to driver buffers: the lookup must never hand those out,
	 * and one that does is reported (and refused here) */
	if (pg && !kiv_os_driver_page(pg)) {
		if (!atomic_long_read(&foreign_pages))
			pr_info("kivcheck: the page lookup gave a page that is no driver page\n");
		atomic_long_inc(&foreign_pages);
		put_page(pg);
		pg = NULL;
	}
	if (!pg)
		return VM_FAULT_SIGBUS;
	vmf->page = pg;
	return 0;
}

static const struct vm_operations_struct kiv_dma_vm_ops = {
	.fault = kiv_dma_fault,
};

static int kiv_fop_mmap(struct file *f, struct vm_area_struct *vma)
{
	if (vma->vm_pgoff >= KIV_CHECK_DMA_PGOFF) {
		if (vma->vm_flags & VM_WRITE)
			return -EINVAL;
		vma->vm_ops = &kiv_dma_vm_ops;
		vma->vm_private_data = dev_of(f);
		return 0;
	}
	return kiv_private_mmap(dev_of(f), vma);
}

static const struct file_operations kiv_fops = {
	.owner = THIS_MODULE,
	.open = kiv_fop_open,
	.release = kiv_fop_release,
	.read = kiv_fop_read,
	.write = kiv_fop_write,
	.unlocked_ioctl = kiv_fop_ioctl,
#ifdef CONFIG_COMPAT
	.compat_ioctl = kiv_fop_compat_ioctl,
#endif
	.mmap = kiv_fop_mmap,
	.llseek = noop_llseek,
};

static void free_boards(void)
{
	int i;

	for (i = 0; i < nids; i++) {
		kiv_os_memory_board_free(boards[i].dev);
		boards[i].dev = NULL;
	}
}

static void remove_nodes(int made)
{
	int i;

	for (i = 0; i < made; i++)
		device_destroy(kiv_class, MKDEV(MAJOR(kiv_devt), i));
}

static int __init kiv_check_init(void)
{
	int i, rc, made = 0;

	for (i = 0; i < nids; i++) {
		boards[i].boardtype = ids[i];
		boards[i].dev = kiv_os_memory_board(KIV_CHECK_WINDOW, line_us);
		if (!boards[i].dev) {
			free_boards();
			return -ENOMEM;
		}
		minors += kiv_channels_from_type(ids[i]);
	}
	rc = kiv_private_init_module(boards, nids, 0);
	if (rc) {
		free_boards();
		return rc;
	}
	core_started = true;
	rc = alloc_chrdev_region(&kiv_devt, 0, minors, "kiv");
	if (rc)
		goto stop_core;
	cdev_init(&kiv_cdev, &kiv_fops);
	kiv_cdev.owner = THIS_MODULE;
	rc = cdev_add(&kiv_cdev, kiv_devt, minors);
	if (rc)
		goto free_region;
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 4, 0)
	kiv_class = class_create("kiv");
#else
	kiv_class = class_create(THIS_MODULE, "kiv");
#endif
	if (IS_ERR(kiv_class)) {
		rc = PTR_ERR(kiv_class);
		goto del_cdev;
	}
	for (made = 0; made < minors; made++) {
		struct device *d = device_create(kiv_class, NULL, MKDEV(MAJOR(kiv_devt), made), NULL,
						 "kiv%d", made);

		if (IS_ERR(d)) {
			rc = PTR_ERR(d);
			goto destroy_nodes;
		}
	}
	pr_info("kivcheck: %d boards, %d channels, line %u us\n", nids, minors, line_us);
	return 0;

destroy_nodes:
	remove_nodes(made);
	class_destroy(kiv_class);
del_cdev:
	cdev_del(&kiv_cdev);
free_region:
	unregister_chrdev_region(kiv_devt, minors);
stop_core:
	kiv_private_cleanup_module();
	free_boards();
	return rc;
}

static void __exit kiv_check_exit(void)
{
	unsigned long blocks, bytes, mismatches, calls = 0;
	int i;

	remove_nodes(minors);
	class_destroy(kiv_class);
	cdev_del(&kiv_cdev);
	unregister_chrdev_region(kiv_devt, minors);
	if (core_started)
		kiv_private_cleanup_module();
	for (i = 0; i < nids; i++)
		calls += kiv_os_memory_board_calls(boards[i].dev);
	free_boards();
	kiv_os_memory_drain();
	kiv_os_ledger(&blocks, &bytes, &mismatches);
	if (blocks || bytes || mismatches)
		pr_err("kivcheck: LEDGER NOT EMPTY at unload: %lu blocks, %lu bytes, %lu mismatched frees\n",
		       blocks, bytes, mismatches);
	pr_info("kivcheck: ledger at unload: %lu blocks, %lu bytes, %lu mismatched frees; %lu line interrupts; %ld foreign pages refused to a map\n",
		blocks, bytes, mismatches, calls, atomic_long_read(&foreign_pages));
}

module_init(kiv_check_init);
module_exit(kiv_check_exit);
MODULE_DESCRIPTION("kivcore kernel check");
MODULE_LICENSE("GPL");
