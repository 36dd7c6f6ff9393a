// The information block next to each segment's ID string: the ID string
// itself, the "OSN:", "KSN:", "OPT:" and "MAC:" fields, and the "XTR:"
// block of typed parameter blocks; where they lie for each flash family,
// how they are read, and how they are written without losing the rest of
// the PROM.
#include "kiv_flash.h"

#include "libkiv.h"

using namespace kiv::flash;

namespace {

// Only kiv_program_extra compares a segment against this and swaps in the row's defaultseg;
// kiv_readinfo instead does that for any negative segment.
constexpr int kDefaultSegment = -6167; // kiv_program_extra: the type's default segment
constexpr kiv_u32 kIdBytes = 128;
constexpr kiv_u32 kOsnBytes = 32;
constexpr kiv_u32 kKsnBytes = 64;
constexpr kiv_u32 kOptBytes = 32;
// The MAC list is the largest field, so write_field's stack buffer is sized by it; no size passed
// there may exceed this.
constexpr kiv_u32 kMacBytes = 216;
constexpr kiv_u32 kTagBytes = 4;
// An extra block larger than this is neither read (kiv_flash_get_promaddrs ignores the size) nor
// written (write_extra returns).
constexpr kiv_u32 kExtraMax = 512;
// Each parameter block is this header, with a 4-byte type and a little-endian size at offset 4 as
// kiv_get_parms_block reads it, followed by size data bytes.
constexpr kiv_u32 kBlockHeader = sizeof(KivPromParmBlock);
constexpr kiv_u32 kIdPiece = 16;
// A power of two, so addr & ~(kSpiSector - 1) in put gives the start of the 64 KB sector holding
// addr.
constexpr kiv_u32 kSpiSector = 0x10000;
const char kSectorTag[] = "prom_sector";

// Keeps the caps used by copy_field and write_field equal to the record fields they read and fill.
static_assert(sizeof(KivPromData::id) == kIdBytes && sizeof(KivPromData::osn) == kOsnBytes &&
              sizeof(KivPromData::ksn) == kKsnBytes && sizeof(KivPromData::maclist) == kMacBytes &&
              sizeof(KivPromData::extra_buf) == kExtraMax);

bool log_on(const Kiv_Dev *dev) { return log_above(dev, -1); }

// These families count addresses in 16-bit words, so a byte count becomes half as many address
// units.
bool word_units(int ftype) { return ftype == FTYPE_F16 || ftype == FTYPE_F16A; }

// Stops at the first zero or at cap, so a field with no terminator is never read past cap.
kiv_u32 bounded_len(const char *s, kiv_u32 cap)
{
    kiv_u32 n = 0;
    while (n < cap && s[n])
        ++n;
    return n;
}

// Copies at most cap characters, up to the source's zero; zero-fills the rest.
void copy_field(char *dst, kiv_u32 cap, const char *src)
{
    // A null source gives n = 0 and the whole field is zeroed; a source of cap or more characters
    // fills it with no terminator.
    const kiv_u32 n = src ? bounded_len(src, cap) : 0;
    kiv_memcpy(dst, src, n);
    kiv_memset(dst + n, 0, cap - n);
}

// An empty prefix matches; s is read no further than cap, so a prefix longer than cap never
// matches.
bool starts_with(const char *s, kiv_u32 cap, const char *prefix)
{
    for (kiv_u32 i = 0; prefix[i]; ++i)
        if (i >= cap || s[i] != prefix[i])
            return false;
    return true;
}

// Host byte order does not matter: bytes 00 02 00 00 give 512. The top byte is widened first so
// the shift by 24 cannot overflow a signed int.
kiv_u32 le32(const kiv_u8 *b) { return b[0] | b[1] << 8 | b[2] << 16 | (kiv_u32)b[3] << 24; }

void put_le32(kiv_u8 *b, kiv_u32 v)
{
    for (int i = 0; i < 4; ++i)
        b[i] = (kiv_u8)(v >> (8 * i));
}

// kiv_get_prominfo maps an out-of-range promcode to row 0, so the result is never null.
const Kiv_prominfo *row_of(int promcode) { return kiv_get_prominfo(promcode); }

// Where the part ends, in its address units.
kiv_u64 part_end(const Kiv_prominfo *r)
{
    // Computed in 64 bits so a large part cannot wrap: 0x10000 * 512 * 2 gives 0x4000000.
    return (kiv_u64)r->sectorsize * r->sectsperseg * r->nsegments;
}

// ---- reading fields ----------------------------------------------------------------

// The field's value after its tag, or null when it does not carry the tag
// (or, without a tag, when it holds nothing printable). buf takes size + 1.
const char *read_field(Kiv_Dev *dev, kiv_u32 addr, char *buf, kiv_u32 size, int ftype, const char *tag)
{
    // kiv_flash_string_read writes buf[size], hence the extra byte, and returns the first
    // printable byte, so the tag is looked for after leading erased or control bytes:
    // "\xFF\xFFOSN:1234" yields "1234". left keeps the tag test inside the bytes read.
    const char *p = kiv_flash_string_read(dev, addr, buf, size, ftype);
    if (!p || !tag)
        return p;
    const kiv_u32 left = size - (kiv_u32)(p - buf);
    return starts_with(p, left, tag) ? p + kTagBytes : nullptr;
}

struct Ids {
    char *id, *ksn, *osn;
};

void read_ids(Kiv_Dev *dev, int ftype, const KivPromIdAddresses &a, const Ids &out)
{
    // One buffer serves all three fields; the ID, the largest, sets its size.
    char buf[kIdBytes + 1];
    copy_field(out.id, kIdBytes, read_field(dev, a.id_addr, buf, kIdBytes, ftype, nullptr));
    copy_field(out.osn, kOsnBytes, read_field(dev, a.osn_addr, buf, kOsnBytes, ftype, "OSN:"));
    const kiv_u32 n = bounded_len(out.osn, kOsnBytes);
    // A value ending in ':' loses it, so "1234:" comes back as "1234".
    if (n && out.osn[n - 1] == ':')
        out.osn[n - 1] = 0;
    copy_field(out.ksn, kKsnBytes, read_field(dev, a.ksn_addr, buf, kKsnBytes, ftype, "KSN:"));
}

// ---- writing -----------------------------------------------------------------------

// The writes of one information writer. Nothing goes past the end of the
// part. On SPI flash every program is an image write that erases the 64 KB
// sectors it touches, so the writes gather in a copy of the sector, read
// first, and go out whole when another sector is needed or at the end.
struct Writer {
    Kiv_Dev *dev;
    int ftype;
    kiv_u64 end; // address units
    // Allocated by load on first use, and only for SPI parts; freed by finish.
    kiv_u8 *img = nullptr;
    kiv_u32 base = 0;
    bool loaded = false;
    bool dirty = false;
    // Latches an allocation failure so its message is printed once per writer.
    bool failed = false;
};

bool fits(const Writer &w, kiv_u32 addr, kiv_u32 bytes)
{
    // Byte counts round up to whole words on word parts: 5 bytes take 3 units. The sum is taken in
    // 64 bits so addr + units cannot wrap.
    const kiv_u32 units = word_units(w.ftype) ? (bytes + 1) / 2 : bytes;
    if ((kiv_u64)addr + units <= w.end)
        return true;
    if (log_on(w.dev))
        kiv_printk("PROM field of %u bytes at 0x%x lies past the end of the part (0x%llx); not written\n",
                   bytes, addr, (unsigned long long)w.end);
    return false;
}

void flush(Writer &w)
{
    // The whole 64 KB copy is written back; the program's result is not checked and dirty is
    // cleared either way.
    if (w.dirty)
        (void)spi_block_program(w.dev, w.base, kSpiSector, w.img, 0);
    w.dirty = false;
}

bool load(Writer &w, kiv_u32 sector)
{
    if (w.loaded && w.base == sector)
        return true;
    // The previous sector goes out before the copy is reused, or its pending writes would be lost.
    flush(w);
    if (!w.img) {
        w.img = (kiv_u8 *)kiv_vmalloc(kSpiSector, kSectorTag);
        if (!w.img) {
            if (!w.failed && log_on(w.dev))
                kiv_printk("PROM: no memory for a sector copy; SPI fields not written\n");
            w.failed = true;
            return false;
        }
    }
    (void)spi_reset(w.dev);
    // The sector is read page by page into the copy, so bytes that put does not change are
    // programmed back as they were.
    for (kiv_u32 off = 0; off < kSpiSector; off += spi::kPage)
        spi_read(w.dev, sector + off, w.img + off, (int)spi::kPage);
    w.base = sector;
    w.loaded = true;
    return true;
}

void put(Writer &w, kiv_u32 addr, const kiv_u8 *data, kiv_u32 n)
{
    // An empty write or one running past the part does nothing.
    if (!n || !fits(w, addr, n))
        return;
    if (w.ftype != FTYPE_SPI) {
        // Parallel parts take the bytes in place; no sector copy is involved.
        kiv_flash_block_program(w.dev, addr, const_cast<kiv_u8 *>(data), n, w.ftype);
        return;
    }
    // Byte by byte so a write crossing a 64 KB boundary changes sectors midway: 4 bytes at 0xFFFE
    // put two in sector 0, then flush it and load sector 0x10000 for the other two.
    for (kiv_u32 i = 0; i < n; ++i) {
        const kiv_u32 a = addr + i;
        // On allocation failure the remaining bytes are dropped; bytes already placed in a loaded
        // copy still go out at finish.
        if (!load(w, a & ~(kSpiSector - 1)))
            return;
        w.img[a - w.base] = data[i];
        w.dirty = true;
    }
}

// Runs once after a writer's last put: it sends the pending sector and frees the copy.
void finish(Writer &w)
{
    flush(w);
    if (w.img)
        kiv_vfree(w.img, kSpiSector, kSectorTag);
    w.img = nullptr;
}

// A field: its tag, the value cut at size - 4 and zeros; "erase..." zeroes
// it; an empty value leaves it alone. The value is read no further than its
// record field (cap), which may hold no terminating zero.
void write_field(Writer &w, kiv_u32 addr, const char *value, kiv_u32 cap, const char *tag, kiv_u32 size)
{
    // A zero cap or an empty value leaves the field on the flash untouched.
    if (!cap || !value[0])
        return;
    // Only the first size bytes are zeroed and written, so size must lie between kTagBytes and
    // kMacBytes.
    kiv_u8 field[kMacBytes];
    kiv_memset(field, 0, size);
    // A value starting with "erase" writes the field as all zeros, tag included.
    if (!starts_with(value, cap, "erase")) {
        kiv_memcpy(field, tag, kTagBytes);
        kiv_u32 n = bounded_len(value, cap);
        // The value is cut to leave room for the tag: an OSN of 40 characters keeps its first 28.
        if (n > size - kTagBytes)
            n = size - kTagBytes;
        kiv_memcpy(field + kTagBytes, value, n);
    }
    put(w, addr, field, size);
}

void write_extra(Writer &w, const KivPromIdAddresses &a, const KivPromData *d)
{
    // A negative or oversized extra size writes nothing, not even the tag.
    if (d->extra_size < 0 || (kiv_u32)d->extra_size > kExtraMax)
        return;
    const kiv_u32 size = (kiv_u32)d->extra_size;
    // On SPI parts only the tag and size word are written; the data are also skipped when the size
    // is zero.
    const bool data = size && w.ftype != FTYPE_SPI;
    // The data end 4 below the size word; they must not run below address 0.
    if (data && (kiv_u64)a.extra_size_addr < kTagBytes + (kiv_u64)size) {
        if (log_on(w.dev))
            kiv_printk("PROM extra block of %u bytes does not fit below 0x%x; not written\n", size,
                       a.extra_size_addr);
        return;
    }
    // A size word at 0x1000 with 16 bytes of data places the data at 0xFEC through 0xFFB, 4 bytes
    // short of the size word.
    const kiv_u32 data_addr = a.extra_size_addr - kTagBytes - size;
    // Every piece is checked before the first put, so a block that does not fit leaves the old
    // tag, size and data in place.
    if (!fits(w, a.extra_tag_addr, kTagBytes) || !fits(w, a.extra_size_addr, 4) ||
        (data && !fits(w, data_addr, size)))
        return;
    kiv_u8 size_le[4];
    put_le32(size_le, size);
    // Tag, size, then data; kiv_flash_get_promaddrs reads them back in the same layout.
    put(w, a.extra_tag_addr, (const kiv_u8 *)"XTR:", kTagBytes);
    put(w, a.extra_size_addr, size_le, 4);
    if (data)
        put(w, data_addr, (const kiv_u8 *)d->extra_buf, size);
}

void progress(const Kiv_Dev *dev)
{
    if (log_on(dev))
        kiv_printk(".");
}

void addr_line(Kiv_Dev *dev, const char *who, int segment, const KivPromIdAddresses &a)
{
    if (log_above(dev, 1))
        kiv_printk("\n%s s%d addrs: maclist %x optsn %06x, xtrasize %06x, xtratag %06x,ksn %06x, osn %06x, id %06x\n",
                   who, segment, a.maclist_addr, a.optsn_addr, a.extra_size_addr, a.extra_tag_addr,
                   a.ksn_addr, a.osn_addr, a.id_addr);
}

// ---- configuration-file name ------------------------------------------------------------

// The ID string of the detected PROM's default segment, zero-terminated.
void default_id(Kiv_Dev *dev, char id[kIdBytes + 1])
{
    // The PROM is detected afresh on each call, and its row's default segment is used.
    const int pc = kiv_flash_prom_detect(dev, nullptr);
    const Kiv_prominfo *r = row_of(pc);
    char buf[kIdBytes + 1];
    copy_field(id, kIdBytes, read_field(dev, kiv_get_id_addr(pc, r->defaultseg), buf, kIdBytes, r->ftype, nullptr));
    // copy_field may fill all 128 bytes, so the terminator goes in the extra byte.
    id[kIdBytes] = 0;
}

char *last_of(char *s, char c)
{
    char *found = nullptr;
    for (; *s; ++s)
        if (*s == c)
            found = s;
    return found;
}

void cut_at_last(char *s, char c)
{
    if (char *p = last_of(s, c))
        *p = 0;
}

// The name and its zero: at most 129 bytes, never more than that.
void copy_name(char *name, const char *id)
{
    // name must hold 129 bytes: up to 128 characters and the zero.
    const kiv_u32 n = bounded_len(id, kIdBytes);
    kiv_memcpy(name, id, n);
    name[n] = 0;
}

} // namespace

namespace kiv::flash {

// Reads size raw bytes, terminates at buf[size] and skips leading bytes outside 0x20..0x7E; null
// when all of them are unprintable. Bytes after the first printable one are not checked.
const char *kiv_flash_string_read(Kiv_Dev *dev, kiv_u32 addr, char *buf, kiv_u32 size, int ftype)
{
    kiv_flash_block_read(dev, addr, (kiv_u8 *)buf, size, ftype);
    buf[size] = 0;
    for (kiv_u32 i = 0; i < size; ++i)
        if (buf[i] >= 0x20 && buf[i] <= 0x7E)
            return buf + i;
    return nullptr;
}

} // namespace kiv::flash

extern "C" {

kiv_u32 kiv_flash_get_promaddrs(Kiv_Dev *dev, int promcode, int segment, KivPromIdAddresses *a)
{
    const int ftype = row_of(promcode)->ftype;
    const kiv_u32 id = kiv_get_id_addr(promcode, segment);
    // Zeroing leaves extra_size at 0, meaning no extra block, unless a valid one is found below;
    // on SPI parts optsn_addr and maclist_addr also stay 0.
    kiv_zero(a, sizeof *a);
    a->id_addr = id;
    // SPI and Micron families keep their fields after the ID block, the others before it: a
    // default-family ID at 0x3FFF80 puts OSN at 0x3FFF60, KSN at 0x3FFF20 and the XTR tag at
    // 0x3FFF1C.
    switch (ftype) {
    case FTYPE_SPI:
        a->osn_addr = id + 0x80;
        a->ksn_addr = id + 0xA0;
        a->extra_tag_addr = id + 0xE0;
        a->extra_size_addr = id + 0xE4;
        break;
    case FTYPE_MIC:
        a->osn_addr = id + 0x80;
        a->ksn_addr = id + 0xA0;
        a->optsn_addr = id + 0xE0;
        a->maclist_addr = id + 0x10C;
        a->extra_tag_addr = id + 0x100;
        a->extra_size_addr = id + 0x104;
        break;
    default:
        a->osn_addr = id - 0x20;
        a->ksn_addr = id - 0x60;
        a->optsn_addr = id - 0x84;
        a->maclist_addr = id - 0x15C;
        a->extra_tag_addr = id - 0x64;
        a->extra_size_addr = id - 0x68;
        break;
    }
    kiv_u8 b[4] = {};
    kiv_flash_block_read(dev, a->extra_tag_addr, b, 4, ftype);
    if (!starts_with((const char *)b, 4, "XTR:"))
        return id;
    kiv_memset(b, 0, 4);
    kiv_flash_block_read(dev, a->extra_size_addr, b, 4, ftype);
    const kiv_u32 size = le32(b);
    // A size is accepted only on byte-addressed parallel families and only from 1 to 512;
    // otherwise extra_size stays 0.
    if (ftype == FTYPE_SPI || word_units(ftype) || size == 0 || size > kExtraMax)
        return id;
    a->extra_size = size;
    a->extra_data_addr = a->extra_size_addr - kTagBytes - size;
    return id;
}

void kiv_read_prom_data(Kiv_Dev *dev, int promcode, int segment, KivPromData *d)
{
    // Fields not read (OPT and MAC on SPI, extra without a valid block) stay zeroed.
    kiv_zero(d, sizeof *d);
    const int ftype = row_of(promcode)->ftype;
    KivPromIdAddresses a;
    (void)kiv_flash_get_promaddrs(dev, promcode, segment, &a);
    addr_line(dev, "kiv_read_prom_data", segment, a);
    read_ids(dev, ftype, a, {d->id, d->ksn, d->osn});
    // extra_size is nonzero only when kiv_flash_get_promaddrs accepted the block, so at most 512
    // bytes reach extra_buf.
    if (a.extra_size) {
        kiv_flash_block_read(dev, a.extra_data_addr, (kiv_u8 *)d->extra_buf, a.extra_size, ftype);
        d->extra_size = (int)a.extra_size;
    }
    if (ftype == FTYPE_SPI)
        return;
    // Sized for the largest field, the MAC list, plus the terminator read_field needs.
    char buf[kMacBytes + 1];
    copy_field(d->optsn, sizeof d->optsn, read_field(dev, a.optsn_addr, buf, kOptBytes, ftype, "OPT:"));
    copy_field(d->maclist, kMacBytes, read_field(dev, a.maclist_addr, buf, kMacBytes, ftype, "MAC:"));
}

void kiv_readinfo(Kiv_Dev *dev, int promcode, int segment, char *id, char *ksn, char *osn)
{
    const Kiv_prominfo *r = row_of(promcode);
    if (segment < 0)
        segment = r->defaultseg;
    KivPromIdAddresses a;
    (void)kiv_flash_get_promaddrs(dev, promcode, segment, &a);
    read_ids(dev, r->ftype, a, {id, ksn, osn});
}

void kiv_program_extra(Kiv_Dev *dev, int promcode, const KivPromData *d, int segment)
{
    const Kiv_prominfo *r = row_of(promcode);
    if (segment == kDefaultSegment)
        segment = r->defaultseg;
    KivPromIdAddresses a;
    // kiv_get_id_addr gives 1 for a row with sector size 0, such as the unknown row; nothing is
    // then written.
    if (kiv_flash_get_promaddrs(dev, promcode, segment, &a) == 1) {
        if (log_on(dev))
            kiv_printk("invalid device; no ID info\n");
        return;
    }
    // Writes are bounded by the whole part: sector size times sectors per segment times segments.
    Writer w{dev, r->ftype, part_end(r)};
    write_extra(w, a, d);
    finish(w);
}

void kiv_flash_program_prominfo(Kiv_Dev *dev, int promcode, int segment, const KivPromData *d)
{
    const Kiv_prominfo *r = row_of(promcode);
    // The reset precedes the reads kiv_flash_get_promaddrs makes for the XTR tag and size.
    kiv_flash_reset(dev, r->ftype);
    KivPromIdAddresses a;
    (void)kiv_flash_get_promaddrs(dev, promcode, segment, &a);
    addr_line(dev, "kiv_flash_program_prominfo", segment, a);
    // For a row with no ID information kiv_program_extra sees the same 1, prints its message and
    // writes nothing.
    if (a.id_addr == 1) {
        kiv_program_extra(dev, promcode, d, segment);
        return;
    }
    const bool spi = r->ftype == FTYPE_SPI;
    Writer w{dev, r->ftype, part_end(r)};
    // Fields go out as OSN, KSN, OPT, XTR, MAC; on SPI parts they gather in the sector copy and
    // reach the flash at finish. A field with an empty value keeps what the flash holds.
    write_field(w, a.osn_addr, d->osn, kOsnBytes, "OSN:", kOsnBytes);
    progress(dev);
    write_field(w, a.ksn_addr, d->ksn, kKsnBytes, "KSN:", kKsnBytes);
    progress(dev);
    if (!spi) {
        write_field(w, a.optsn_addr, d->optsn, sizeof d->optsn, "OPT:", kOptBytes);
        progress(dev);
    }
    write_extra(w, a, d);
    progress(dev);
    if (!spi) {
        write_field(w, a.maclist_addr, d->maclist, kMacBytes, "MAC:", kMacBytes);
        progress(dev);
    }
    finish(w);
}

void kiv_program_flashid(Kiv_Dev *dev, kiv_u32 addr, const kiv_u8 *id, int count, int ftype, int verbose)
{
    if (!id)
        return;
    if (verbose) {
        kiv_flash_print16(dev, addr, ftype);
        if (log_on(dev))
            kiv_printk("  id string %.*s size %d\n", count > 0 ? (int)bounded_len((const char *)id, (kiv_u32)count) : 0,
                       (const char *)id, count);
    }
    // No part end is known here, so the writer's end check never refuses.
    Writer w{dev, ftype, ~0ull};
    for (int off = 0; off < count; off += (int)kIdPiece) {
        const kiv_u32 piece = count - off < (int)kIdPiece ? (kiv_u32)(count - off) : kIdPiece;
        put(w, addr, id + off, piece);
        // The address advances in units: a 16-byte piece moves 8 words on a word part.
        addr += word_units(ftype) ? piece / 2 : piece;
    }
    finish(w);
}

// ---- parameter blocks ----

KivPromParmBlock *kiv_get_parms_block(KivPromData *d, const char *type)
{
    const kiv_u8 *buf = (const kiv_u8 *)d->extra_buf;
    const kiv_u64 extra = d->extra_size < 0 ? 0 : (kiv_u64)d->extra_size;
    // When the first block's size word exceeds the whole extra size the result is the all-ones
    // pointer value rather than null; kiv_add_parmblock treats it, like a found block, as a reason
    // to refuse.
    if (le32(buf + 4) > (kiv_u32)d->extra_size)
        return (KivPromParmBlock *)(kiv_uptr)0xFFFFFFFFu;
    // Each block is its header then size data bytes, so with an H-byte header the second block
    // starts at H + size0. The walk stays inside both extra_size and the 512-byte buffer.
    for (kiv_u64 off = 0; off < extra && off + kBlockHeader <= kExtraMax;) {
        const kiv_u64 size = le32(buf + off + 4);
        // A zero size or a block running past either limit ends the search with null.
        if (!size || off + kBlockHeader + size > extra || off + kBlockHeader + size > kExtraMax)
            return nullptr;
        // At most 4 bytes are compared and a zero in type ends the compare, so "AB" matches a
        // block typed "AB" padded with zeros but not one typed "ABCD".
        if (!__builtin_strncmp((const char *)buf + off, type, 4))
            return (KivPromParmBlock *)(d->extra_buf + off);
        off += kBlockHeader + size;
    }
    return nullptr;
}

KivPromParmBlock *kiv_add_parmblock(KivPromData *d, const char *type, int size)
{
    // The check reserves header room: current size plus the new data must leave space for one more
    // header within 512 bytes.
    if (size < 0 || d->extra_size < 0 || (kiv_u64)d->extra_size + (kiv_u64)size > kExtraMax - kBlockHeader)
        return nullptr;
    const KivPromParmBlock *found = kiv_get_parms_block(d, type);
    if (found)
        return nullptr; // the type is there, or the blocks are not to be trusted
    // The header goes at the current end; the type is zero-padded to 4 bytes and the data bytes
    // are left for the caller to fill through the returned block.
    kiv_u8 *hdr = (kiv_u8 *)d->extra_buf + d->extra_size;
    const kiv_u32 n = bounded_len(type, 4);
    kiv_memset(hdr, 0, 4);
    kiv_memcpy(hdr, type, n);
    put_le32(hdr + 4, (kiv_u32)size);
    // extra_size grows by data and header, so the next add starts after this block.
    d->extra_size += size + (int)kBlockHeader;
    return (KivPromParmBlock *)hdr;
}

// ---- names and serial numbers ----

int kiv_flash_get_fname(Kiv_Dev *dev, char *name)
{
    // Strips the extension, then a "_3v" or "_5v" marker with all that follows it, then everything
    // from the last '-': "abc_3v-r2.bit" gives "abc", "board-a.bit" gives "board".
    char id[kIdBytes + 1];
    default_id(dev, id);
    cut_at_last(id, '.');
    char *u = last_of(id, '_');
    if (u && (u[1] == '5' || u[1] == '3') && u[2] == 'v')
        *u = 0;
    cut_at_last(id, '-');
    copy_name(name, id);
    return 0;
}

// Unlike kiv_flash_get_fname, the voltage marker goes only where it ends the name, and only if a
// '.' was found: "abc_3v-r2.bit" gives "abc_3v".
int kiv_flash_get_fname_auto(Kiv_Dev *dev, char *name)
{
    char id[kIdBytes + 1];
    default_id(dev, id);
    if (char *dot = last_of(id, '.')) {
        *dot = 0;
        const kiv_u32 n = bounded_len(id, kIdBytes);
        if (n > 3 && (starts_with(id + n - 3, 3, "_3v") || starts_with(id + n - 3, 3, "_5v")))
            id[n - 3] = 0;
    }
    cut_at_last(id, '-');
    copy_name(name, id);
    return 0;
}

void kiv_get_sns_sector(Kiv_Dev *dev, char *ksn, char *osn, int segment)
{
    const int pc = kiv_flash_prom_detect(dev, nullptr);
    // The unknown row (promcode 0) or a code beyond the table gives empty serial numbers.
    if (pc == 0 || pc > kiv_get_max_promcode()) {
        ksn[0] = 0;
        osn[0] = 0;
        return;
    }
    KivPromIdAddresses a;
    (void)kiv_flash_get_promaddrs(dev, pc, segment, &a);
    // Receives the ID string, which is not returned.
    char id[kIdBytes];
    read_ids(dev, row_of(pc)->ftype, a, {id, ksn, osn});
}

void kiv_get_sns(Kiv_Dev *dev, char *ksn, char *osn)
{
    const int pc = kiv_flash_prom_detect(dev, nullptr);
    // An undetected part maps to row 0, whose default segment is -1.
    kiv_get_sns_sector(dev, ksn, osn, row_of(pc)->defaultseg);
}

void kiv_get_ksn(Kiv_Dev *dev, char *ksn)
{
    // Takes the OSN, which is discarded; 256 bytes exceed its 32.
    char scratch[256];
    kiv_get_sns(dev, ksn, scratch);
}

void kiv_get_osn(Kiv_Dev *dev, char *osn)
{
    // Takes the KSN, which is discarded; 256 bytes exceed its 64.
    char scratch[256];
    kiv_get_sns(dev, scratch, osn);
}

} // extern "C"
