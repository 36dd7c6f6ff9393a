/*
 * Records shared with user programs: the ioctl request, the argument
 * records of the control codes, the channel information record, the
 * configuration PROM records and the version strings.
 *
 * Every layout is fixed byte for byte and is the same for 64-bit and
 * 32-bit callers (explicit padding; 64-bit fields sit at 8-byte offsets),
 * except the request record itself, which has a 32-bit form.
 *
 * What each control code answers, and the errors any code may give, are
 * written next to the codes in kiv_ioctl_codes.h.
 */
#ifndef LIBKIV_H
#define LIBKIV_H

#include "kiv_os_lnx.h"
#include "kiv_ioctl_codes.h"

#define KIV_IOC_MAGIC 'k'
#define KIV_IOC_NR 1
#define IOC_MAXNR 2
/* The 14 bits from bit 16 up hold the request record's size, as the asserts below check:
   0xC0286B01 gives 0x28 = 40 and 0xC01C6B01 gives 0x1C = 28, the sizes of the 64-bit and 32-bit
   records. */
#define KIV_IOCTL_CMD 0xC0286B01u   /* 64-bit request record */
#define KIV_IOCTL_CMD32 0xC01C6B01u /* 32-bit request record */
#define KIV_IOCTL_MAX_BYTES 4096u

/* Five 32-bit words plus pad put inBuffer at 24, so both 64-bit addresses are 8-byte aligned and
   the record is 40 bytes. */
typedef struct kiv_ioctl_struct {
    kiv_u32 device;
    kiv_u32 controlCode;
    kiv_u32 inSize;
    kiv_u32 outSize;
    kiv_u32 bytesReturned;
    kiv_u32 pad;
    kiv_u64 inBuffer;
    kiv_u64 outBuffer;
} kiv_ioctl_struct;

/* The 32-bit form has no pad and holds the buffers as 32-bit words: seven words, 28 bytes, with
   inBuffer at 20. */
typedef struct kiv_ioctl_struct32 {
    kiv_u32 device;
    kiv_u32 controlCode;
    kiv_u32 inSize;
    kiv_u32 outSize;
    kiv_u32 bytesReturned;
    kiv_u32 inBuffer;
    kiv_u32 outBuffer;
} kiv_ioctl_struct32;

/* register, value and flag codes */
typedef struct kiv_buf {
    /* The handlers read this record by offset: value at 0, desc at 8, flags at 12. KS_SERIALWAIT
       takes its milliseconds from desc and its count from value, then writes the count held back
       into value. */
    kiv_u64 value;
    kiv_u32 desc;
    kiv_u32 flags;
} kiv_buf;

/* buffer, scatter-gather list, trace-range and FPGA-load codes */
typedef struct buf_args {
    /* index sits at 8 and size at 12; KG_TRACE_RANGE reads both there and divides size by 4. pad
       brings the record to 24 bytes, so addr stays 8-byte aligned in arrays. */
    kiv_u64 addr;
    kiv_u32 index;
    kiv_u32 size;
    kiv_u32 writeflag;
    kiv_u32 pad;
} buf_args;

#define KIV_SER_BUF_BYTES 2048
/* A 16-byte header comes before the data, so the record is 2064 bytes. KS_SERIAL sends the
   smallest of size, the ring size and the input bytes after the header; an input of 100 bytes
   sends at most 84. */
typedef struct ser_buf {
    kiv_u32 unit;
    kiv_u32 size;
    kiv_u32 misc;
    kiv_u32 flags;
    char buf[KIV_SER_BUF_BYTES];
} ser_buf;

typedef struct kiv_sized_buffer {
    kiv_u32 size;
    /* One size word and 1023 data words make exactly 4096 bytes. */
    kiv_u32 data[1023];
} kiv_sized_buffer;

typedef struct kiv_merge_args {
    kiv_u32 line_size;
    kiv_s32 line_span;
    kiv_u32 line_offset;
    kiv_u32 line_count;
} kiv_merge_args;

/* The version codes copy at most 128 bytes of these strings, cut further to the output size. */
typedef char kiv_version_string[128];
typedef char kiv_bitpath[128];

#define KIV_MEZZ_EXTENDED_WORDS 32
#define KIV_MEZZ_NONE 0xFFFF
typedef struct KivMezzDescriptor {
    kiv_s32 id;
    kiv_s32 n_extended_words;
    kiv_s32 extended_rev;
    kiv_u32 extended_data[KIV_MEZZ_EXTENDED_WORDS];
} KivMezzDescriptor;

#define KIV_LOCK_TAGS 61
/* The offsets come from the layout: 24 bytes of counters and pad0, then two 64-bit times,
   lock_array at 40, direct_reads at 40 + 61*4 = 284, dma_reads at 284 + 4096 = 4380,
   active_list_size at 4444, and pad1 ends the record at 4456. */
typedef struct kiv_dma_info {
    kiv_u32 used_dma;
    kiv_u32 alloc_dma;
    kiv_u32 active_dma;
    kiv_u32 interrupts;
    kiv_u32 locks;
    kiv_u32 pad0;
    kiv_u64 wait_time;
    kiv_u64 lock_time;
    kiv_u32 lock_array[KIV_LOCK_TAGS];
    kiv_u32 direct_reads[256];
    kiv_u32 direct_writes[256];
    kiv_u32 indirect_reads[256];
    kiv_u32 indirect_writes[256];
    kiv_u32 dma_reads[8];
    kiv_u32 dma_writes[8];
    kiv_u32 active_list_size;
    kiv_u32 free_list_size;
    kiv_u32 pad1;
} kiv_dma_info;

/* Configuration PROM records. */
typedef enum kiv_ftype {
    FTYPE_X = 0,
    FTYPE_BT = 1,
    FTYPE_LTX = 2,
    FTYPE_SPI = 3,
    FTYPE_BT2 = 4,
    FTYPE_F16 = 5,
    FTYPE_MIC = 6,
    FTYPE_F16A = 7
} kiv_ftype;

typedef enum kiv_fpga_magic {
    UnknownMagic = 0,
    XilinxMagic = 1,
    AlteraMagic = 2,
    Altera2Magic = 3
} kiv_fpga_magic;

/* Declared only so that id_addr can take a pointer to it without its definition. */
struct kivstr;

typedef struct Kiv_prominfo {
    char fpga[32];
    char promdesc[32];
    kiv_u16 stat;
    kiv_u16 statx;
    char busdesc[8];
    int ftype;
    int magic;
    kiv_u32 sectorsize;
    kiv_u32 sectsperseg;
    kiv_u32 nsegments;
    int defaultseg;
    kiv_u32 (*id_addr)(struct kivstr *dev, int segment);
    int load_seg0;
    int load_seg1;
} Kiv_prominfo;

#define KIV_PROM_ROWS 64

/* Embedded-board information; reserved, nothing fills it. */
typedef struct Kiv_embinfo {
    kiv_u32 words[16];
} Kiv_embinfo;

typedef struct KivPromData {
    char id[128];
    char ksn[64];
    char osn[32];
    int extra_size;
    int nblocks;
    char extra_buf[512];
    Kiv_embinfo ei;
    char optsn[64];
    char maclist[216];
} KivPromData;

typedef struct KivPromIdAddresses {
    kiv_u32 id_addr;
    kiv_u32 ksn_addr;
    kiv_u32 osn_addr;
    kiv_u32 extra_data_addr;
    kiv_u32 extra_tag_addr;
    kiv_u32 extra_size_addr;
    kiv_u32 extra_size;
    kiv_u32 optsn_addr;
    kiv_u32 maclist_addr;
} KivPromIdAddresses;

typedef struct KivPromParmBlock {
    char type[4];
    kiv_u32 size;
} KivPromParmBlock;

/* Layouts user programs depend on. */
#define KIV_OFFSETOF(t, f) __builtin_offsetof(t, f)
/* A layout change fails the build here rather than mismatching records that user programs already
   send. */
KIV_STATIC_ASSERT(sizeof(kiv_ioctl_struct) == 40, "64-bit request record");
KIV_STATIC_ASSERT(KIV_OFFSETOF(kiv_ioctl_struct, inBuffer) == 24, "64-bit inBuffer");
KIV_STATIC_ASSERT(KIV_OFFSETOF(kiv_ioctl_struct, outBuffer) == 32, "64-bit outBuffer");
KIV_STATIC_ASSERT(sizeof(kiv_ioctl_struct32) == 28, "32-bit request record");
KIV_STATIC_ASSERT(KIV_OFFSETOF(kiv_ioctl_struct32, inBuffer) == 20, "32-bit inBuffer");
KIV_STATIC_ASSERT(KIV_OFFSETOF(kiv_ioctl_struct32, outBuffer) == 24, "32-bit outBuffer");
/* Keeps each command code in step with its record: the size bits must equal sizeof. */
KIV_STATIC_ASSERT(((KIV_IOCTL_CMD >> 16) & 0x3FFF) == sizeof(kiv_ioctl_struct), "cmd size");
KIV_STATIC_ASSERT(((KIV_IOCTL_CMD32 >> 16) & 0x3FFF) == sizeof(kiv_ioctl_struct32), "cmd32 size");
KIV_STATIC_ASSERT(sizeof(kiv_buf) == 16, "kiv_buf");
KIV_STATIC_ASSERT(KIV_OFFSETOF(kiv_buf, desc) == 8 && KIV_OFFSETOF(kiv_buf, flags) == 12, "kiv_buf");
KIV_STATIC_ASSERT(sizeof(buf_args) == 24, "buf_args");
KIV_STATIC_ASSERT(KIV_OFFSETOF(buf_args, index) == 8 && KIV_OFFSETOF(buf_args, writeflag) == 16,
                  "buf_args");
KIV_STATIC_ASSERT(sizeof(ser_buf) == 2064 && KIV_OFFSETOF(ser_buf, buf) == 16, "ser_buf");
KIV_STATIC_ASSERT(sizeof(kiv_sized_buffer) == 4096, "kiv_sized_buffer");
KIV_STATIC_ASSERT(sizeof(kiv_merge_args) == 16, "kiv_merge_args");
KIV_STATIC_ASSERT(sizeof(KivMezzDescriptor) == 140, "KivMezzDescriptor");
KIV_STATIC_ASSERT(sizeof(kiv_dma_info) == 4456, "kiv_dma_info");
KIV_STATIC_ASSERT(KIV_OFFSETOF(kiv_dma_info, wait_time) == 24, "kiv_dma_info.wait_time");
KIV_STATIC_ASSERT(KIV_OFFSETOF(kiv_dma_info, lock_array) == 40, "kiv_dma_info.lock_array");
KIV_STATIC_ASSERT(KIV_OFFSETOF(kiv_dma_info, direct_reads) == 284, "kiv_dma_info.direct_reads");
KIV_STATIC_ASSERT(KIV_OFFSETOF(kiv_dma_info, dma_reads) == 4380, "kiv_dma_info.dma_reads");
KIV_STATIC_ASSERT(KIV_OFFSETOF(kiv_dma_info, active_list_size) == 4444, "kiv_dma_info.active");
KIV_STATIC_ASSERT(sizeof(KivPromParmBlock) == 8, "KivPromParmBlock");
KIV_STATIC_ASSERT(sizeof(KivPromIdAddresses) == 36, "KivPromIdAddresses");

#endif /* LIBKIV_H */
