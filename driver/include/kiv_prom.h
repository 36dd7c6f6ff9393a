/*
 * The configuration PROM routines the core exports to other kernel code:
 * reading, programming and erasing the board's flash by flash type, and a
 * few small utilities. Nothing in the core calls them; user programs reach
 * the PROM only one location at a time through KS_FLASH and KG_FLASH.
 *
 * Contract: one PROM operation at a time in the whole module. The routines
 * take no lock and keep module-wide state (the byte-program loop maximum,
 * the SPI buffers, the Micron address mode), and a flash command is a
 * sequence of register accesses that nothing else may interleave with.
 * They run in process context and may busy-wait in kiv_delay.
 *
 * Addresses are in the flash type's own units: bytes, but 16-bit words for
 * FTYPE_F16 and FTYPE_F16A (kiv_flash_writesize); sizes are always bytes.
 */
#ifndef KIV_PROM_H
#define KIV_PROM_H

#include "kiv_os_lnx.h"

struct kivstr;

KIV_BEGIN_C

/* ---- access by flash type (ftype: FTYPE_X .. FTYPE_F16A of libkiv.h) ---- */

/* size bytes from addr into buf; gives buf. A type without access leaves
 * buf as it was; FTYPE_SPI reads 1 to 256 bytes per call. */
kiv_u8 *kiv_flash_block_read(struct kivstr *dev, kiv_u32 addr, kiv_u8 *buf, kiv_u32 size,
                             int ftype);
/* FTYPE_SPI: every block program is an image write that first erases the
 * 64 KB sectors it touches. FTYPE_F16/F16A: nbytes 0 programs the
 * NUL-terminated string in data. */
void kiv_flash_block_program(struct kivstr *dev, kiv_u32 addr, kiv_u8 *data, kiv_u32 nbytes,
                             int ftype);
void kiv_flash_byte_program(struct kivstr *dev, kiv_u32 addr, kiv_u8 data, int ftype);
kiv_u8 kiv_flash_read8(struct kivstr *dev, kiv_u32 addr, int ftype);
/* 0 done, -1 failed or not supported (FTYPE_BT2 cannot be erased here and
 * gives 0 without touching the board); the 16-bit bridge types give their
 * wait's result (0 or 1201). */
int kiv_sector_erase(struct kivstr *dev, kiv_u32 sector, kiv_u32 sec_size, int ftype);
void kiv_flash_reset(struct kivstr *dev, int ftype);
/* FTYPE_SPI only: compares and reports by message. */
void kiv_flash_verify(struct kivstr *dev, kiv_u32 addr, kiv_u8 *data, int nbytes, int ftype);
/* Bytes per address unit: 2 for FTYPE_F16 and FTYPE_F16A, else 1. */
kiv_u32 kiv_flash_writesize(int ftype);

/* ---- debug output ---- */
void kiv_flash_print16(struct kivstr *dev, kiv_u32 addr, int ftype);
void kiv_dump_flash(struct kivstr *dev, kiv_u32 addr, kiv_u32 size);

/* ---- flags for callers; no flash routine looks at them ---- */
int kiv_flash_get_debug_fast(void);
int kiv_flash_get_do_fast(void);
int kiv_flash_get_force_slow(void);
int kiv_flash_set_debug_fast(int val);
void kiv_flash_set_do_fast(int val);
void kiv_flash_set_force_slow(int val);

/* ---- small utilities ---- */
kiv_u32 swap32(kiv_u32 val);
int has_slashes(const char *name);
void kiv_zero(void *s, kiv_size_t n);
void mic_reset(struct kivstr *dev);

/* ---- PROM type (the detection lives with the PROM type table) ---- */
int kiv_flash_get_ftype(struct kivstr *dev);

KIV_END_C

#endif /* KIV_PROM_H */
