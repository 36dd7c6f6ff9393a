// SPDX-License-Identifier: GPL-2.0
/*
 * Link-check module glue: starts and stops the core with no boards, so the
 * entry points are referenced as a real OS layer references them.
 */
#include <linux/module.h>
#include <linux/init.h>

#include "Kiv_Dev.h"

static int __init kiv_check_init(void)
{
	return kiv_private_init_module(NULL, 0, 0);
}

static void __exit kiv_check_exit(void)
{
	kiv_private_cleanup_module();
}

module_init(kiv_check_init);
module_exit(kiv_check_exit);
MODULE_DESCRIPTION("kivcore link check");
MODULE_LICENSE("GPL");
