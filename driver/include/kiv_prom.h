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
#include "libkiv.h"

struct kivstr;

KIV_BEGIN_C

/* ---- access by flash type (ftype: FTYPE_X .. FTYPE_F16A of libkiv.h) ---- */

/* size bytes from addr into buf; gives buf. A type without access leaves
 * buf as it was; FTYPE_SPI reads 1 to 256 bytes per call. */
kiv_u8 *kiv_flash_block_read(struct kivstr *dev, kiv_u32 addr, kiv_u8 *buf, kiv_u32 size,
                             int ftype);
/* FTYPE_SPI: every block program is an image write that first erases the
 * 64 KB sectors it touches. FTYPE_F16/F16A: nbytes 0 programs the
 * NUL-terminated string in data. A null data programs nothing. */
void kiv_flash_block_program(struct kivstr *dev, kiv_u32 addr, kiv_u8 *data, kiv_u32 nbytes,
                             int ftype);
void kiv_flash_byte_program(struct kivstr *dev, kiv_u32 addr, kiv_u8 data, int ftype);
kiv_u8 kiv_flash_read8(struct kivstr *dev, kiv_u32 addr, int ftype);
/* 0 done, -1 failed or not supported (FTYPE_BT2 cannot be erased here and
 * gives 0 without touching the board); the 16-bit bridge types give their
 * wait's result (0 or 1201). FTYPE_MIC: -1 also when the part's flag status
 * shows the erase refused (a protected sector). */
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

/* ---- PROM type table and detection ---- */
/* The row of promcode; row 0 ("unknown") for a promcode outside the table. */
const Kiv_prominfo *kiv_get_prominfo(int promcode);
int kiv_get_max_promcode(void);
/* The board's promcode (0: not recognised); the status word through stat. */
int kiv_flash_prom_detect(struct kivstr *dev, kiv_u16 *stat);
int mic_get_manufacturer_info(struct kivstr *dev);
/* Flash address of a segment's ID block; 1 for a row without geometry. */
kiv_u32 kiv_get_id_addr(int promcode, int segment);
/* One segment: sector size x sectors per segment. */
kiv_u32 kiv_get_flashsize(int promcode);
kiv_u32 kiv_get_fpga_sectorsize(struct kivstr *dev, const Kiv_prominfo *row);
/* These three run the detection, with its register traffic, every call. */
int kiv_flash_get_ftype(struct kivstr *dev);
const char *kiv_get_fpga_mfg(struct kivstr *dev);
int kiv_flash_is_protected(struct kivstr *dev);
const char *kiv_flash_type_string(int ftype);
/* The id-address rules of the table's id_addr column. */
kiv_u32 ida_4013e(struct kivstr *dev, int segment);
kiv_u32 ida_4013xla(struct kivstr *dev, int segment);
kiv_u32 ida_4028xla(struct kivstr *dev, int segment);
kiv_u32 ida_xc2s100(struct kivstr *dev, int segment);
kiv_u32 ida_xc3s1200e(struct kivstr *dev, int segment);
kiv_u32 ida_bt8(struct kivstr *dev, int segment);
kiv_u32 ida_f16(struct kivstr *dev, int segment);
kiv_u32 ida_micron(struct kivstr *dev, int segment);

/* ---- PROM information blocks ---- */
/* A segment's field addresses; gives the ID address. */
kiv_u32 kiv_flash_get_promaddrs(struct kivstr *dev, int promcode, int segment,
                                KivPromIdAddresses *addrs);
void kiv_read_prom_data(struct kivstr *dev, int promcode, int segment, KivPromData *data);
/* segment < 0: the type's default segment. id: 128 bytes, ksn: 64, osn: 32. */
void kiv_readinfo(struct kivstr *dev, int promcode, int segment, char *id, char *ksn, char *osn);
/* Writers: fields past the end of the part are refused; on SPI flash the
 * rest of every 64 KB sector written is kept. */
void kiv_flash_program_prominfo(struct kivstr *dev, int promcode, int segment,
                                const KivPromData *data);
/* segment -6167: the type's default segment; extra_size 0 to 512. */
void kiv_program_extra(struct kivstr *dev, int promcode, const KivPromData *data, int segment);
void kiv_program_flashid(struct kivstr *dev, kiv_u32 addr, const kiv_u8 *id, int count, int ftype,
                         int verbose);
/* Parameter blocks in data->extra_buf: the block, null, or the pointer value
 * 0xFFFFFFFF when the first block's size exceeds extra_size. */
KivPromParmBlock *kiv_get_parms_block(KivPromData *data, const char *type);
KivPromParmBlock *kiv_add_parmblock(KivPromData *data, const char *type, int size);
/* Base name of the configuration file: name takes 129 bytes. Give 0. */
int kiv_flash_get_fname(struct kivstr *dev, char *name);
int kiv_flash_get_fname_auto(struct kivstr *dev, char *name);
/* ksn: 64 bytes, osn: 32. */
void kiv_get_sns_sector(struct kivstr *dev, char *ksn, char *osn, int segment);
void kiv_get_sns(struct kivstr *dev, char *ksn, char *osn);
void kiv_get_ksn(struct kivstr *dev, char *ksn);
void kiv_get_osn(struct kivstr *dev, char *osn);

KIV_END_C

#endif /* KIV_PROM_H */
