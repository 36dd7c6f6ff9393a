/*
 * Buffer memory as the OS layer describes it to the core, and the
 * scatter-gather entry format the boards fetch by DMA.
 */
#ifndef KIV_MEM_MAPPING_H
#define KIV_MEM_MAPPING_H

#include "kiv_os_lnx.h"

/* Hardware scatter-gather entry; also the descriptor of one SG page. */
typedef struct KivPCISg {
    kiv_u32 busaddr;
    kiv_u32 count; /* bits 0-15 bytes, bit 16 KIV_SG_END */
} KivPCISg;

#define KIV_SG_END 0x00010000u
#define KIV_SG_COUNT_MASK 0x0000FFFFu

KIV_STATIC_ASSERT(sizeof(KivPCISg) == 8, "the engine fetches 8-byte entries");

/* One page of a buffer, as the OS layer keeps it. */
typedef struct KivMemList {
    struct KivMemList *prev;
    struct KivMemList *next;
    void *page;     /* OS page object */
    void *vaddr;    /* driver virtual address */
    kiv_u32 busaddr;
    kiv_u16 memsize;
    kiv_u16 size_used;
    kiv_u8 mapped;
} KivMemList;

/* One SG page of a buffer's list (the core's range table). */
typedef struct KivMemRange {
    KivPCISg *addr;   /* driver address of the page's first entry */
    kiv_u32 physaddr; /* bus address of the SG page */
    kiv_u32 size;     /* bytes of entries in the page */
} KivMemRange;

/* A buffer's memory; filled and released only by the OS layer. */
typedef struct KivMemMapping {
    unsigned long size;
    unsigned long user_addr;
    void **page_addresses;
    void *vma;
    kiv_u16 npages;
    kiv_u16 offset;
    kiv_u16 sg_entries_needed;
    kiv_u16 sg_pages_allocated;
    kiv_u8 user_mem;
    kiv_u8 own_pages;
    kiv_u8 is_mapped;
    kiv_u8 rw;
    kiv_u8 is_dma_mapped;
    void *os_sglist;
    int sglist_count;
    int pgsize;
    int sgsize;
    KivPciDev pci_dev;
    KivMemList **page_list_ptrs;
    KivMemList **sg_list_ptrs;
    KivPCISg *chunks;
    int nalloc_chunks;
    int nchunks;
} KivMemMapping;

#define KIV_PAGE_SIZE 4096u

#endif /* KIV_MEM_MAPPING_H */
