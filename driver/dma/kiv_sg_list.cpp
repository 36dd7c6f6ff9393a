// Scatter-gather lists as user programs see them. See kiv_sg_list.h for
// the locking; the list bookkeeping itself is kiv_lnx_alloc's.
#include "kiv_sg_list.h"

#include "kiv_alloc.h"

// The logical-list routines' messages follow the numeric debug level and
// carry no prefix: errors print from level 0, progress above its threshold.
#define KIV_SG_LEVEL_LOG(dev, threshold, ...)                                                  \
    do {                                                                                        \
        if (kiv::load_relaxed((dev)->m_DebugLevel) > (threshold))                               \
            kiv_printk(__VA_ARGS__);                                                            \
    } while (0)

namespace {

using kiv::load_relaxed;
using kiv::store_relaxed;
using kiv::store_release;

constexpr kiv_u32 kEntryBytes = sizeof(KivPCISg);
const char kLogListTag[] = "SetLogSgList";
const char kSegListTag[] = "modify_sg_list";
const char kResizeOffEnd[] = "kiv_resize_sglist: ran off end of SgChunksList\n";
// Entries copied to the user per call: a 256-byte stack batch.
constexpr kiv_u32 kReadBatch = 32;

rbuf *record_of(Kiv_Dev *dev, long long bufnum)
{
    if (!dev || !dev->m_Rbufs || bufnum < 0 || bufnum >= dev->m_MaxRbufs)
        return nullptr;
    return &dev->m_Rbufs[bufnum];
}

KivPCISg *entry_at(Kiv_Dev *dev, rbuf *rb, kiv_u32 i)
{
    // Lists hold at most 0xFFFF entries, so every index fits an int.
    return i > 0x7FFFFFFFu ? nullptr : kiv_get_sg_address_for_page(dev, rb, (int)i);
}

kiv_u32 length_of(const KivPCISg &e) { return e.count & KIV_SG_COUNT_MASK; }

// brel ends an output buffer without the flag, as at mapping.
kiv_u32 end_flag(const Kiv_Dev *dev, const rbuf *rb)
{
    return kiv::board_has(dev->devid, kiv::board::kOutputNoSgEnd) && rb->m_WriteFlag ? 0u : KIV_SG_END;
}

bool refuse_caller(Kiv_Dev *dev)
{
    if (kiv::dma_caller_may_change(dev))
        return false;
    KIV_LOG(dev, 2, KIV_DBG_BUFFERS, "sglist: caller does not own the channel's DMA\n");
    return true;
}

// ---- holding a list for a change --------------------------------------------

constexpr int kNoList = 1;

// The answer hold_list would give, before anything is allocated: 0 to go
// on, kNoList, or -22. hold_list decides again.
int precheck(Kiv_Dev *dev, rbuf *rb, kiv_u32 slot)
{
    if (refuse_caller(dev))
        return -22;
    kiv_start_critical_src(dev, kiv::tag::kSgListChange);
    const bool listed = load_relaxed(rb->m_SglistSize) != 0;
    const bool busy = listed && kiv_engine_may_use(dev, rb, slot);
    kiv_end_critical_src(dev, kiv::tag::kSgListChange);
    if (busy)
        KIV_LOG(dev, 2, KIV_DBG_BUFFERS, "sglist: buffer %u is in use by the engine\n",
                (unsigned)slot);
    return !listed ? kNoList : busy ? -22 : 0;
}

// Takes buffer slot's list out of the engine's reach and locks the
// buffer-mapping mutex: 0 with *size the list's bytes, kNoList, or -22.
// A 0 must be followed by put_back.
int hold_list(Kiv_Dev *dev, rbuf *rb, kiv_u32 slot, kiv_u32 *size)
{
    if (refuse_caller(dev))
        return -22;
    kiv_u32 was = 0;
    bool busy = false;
    kiv_start_critical_src(dev, kiv::tag::kSgListChange);
    was = load_relaxed(rb->m_SglistSize);
    if (was != 0) {
        busy = kiv_engine_may_use(dev, rb, slot);
        if (!busy)
            store_relaxed(rb->m_SglistSize, 0u);
    }
    kiv_end_critical_src(dev, kiv::tag::kSgListChange);
    if (was == 0)
        return kNoList;
    if (busy) {
        KIV_LOG(dev, 2, KIV_DBG_BUFFERS, "sglist: buffer %u is in use by the engine\n",
                (unsigned)slot);
        return -22;
    }

    kiv_map_buffer_mutex_lock();
    // A mapping or a release may have slipped in between; its list stands.
    // The owner is recorded under this mutex, so it is asked here again.
    const bool intact = load_relaxed(rb->m_SglistSize) == 0 && rb->SgChunksList &&
                        rb->SgEntries * kEntryBytes == was;
    const bool owner = kiv::dma_caller_may_change(dev);
    if (intact && owner) {
        *size = was;
        return 0;
    }
    if (intact)
        store_release(rb->m_SglistSize, was);
    kiv_map_buffer_mutex_unlock();
    KIV_LOG(dev, 2, KIV_DBG_BUFFERS, "sglist: buffer %u changed under the request\n",
            (unsigned)slot);
    return -22;
}

// The list is whole and consistent again: the engine may load it.
void put_back(rbuf *rb, kiv_u32 size)
{
    store_release(rb->m_SglistSize, size);
    kiv_map_buffer_mutex_unlock();
}

// Maps a hold result onto a routine's answer when it is not 0.
int hold_answer(int held, int no_list) { return held == kNoList ? no_list : held; }

// ---- installing and building ------------------------------------------------

// List held. Writes src[0..n-1] over the first entries, cut to the capacity
// and to the entries the lookup finds; m_SgUsed counts the ones written.
kiv_u32 install(Kiv_Dev *dev, rbuf *rb, kiv_u32 capacity, const KivPCISg *src, kiv_u32 n)
{
    if (n > capacity)
        n = capacity;
    kiv_u32 i = 0;
    for (; i < n; ++i) {
        KivPCISg *e = entry_at(dev, rb, i);
        if (!e)
            break;
        *e = src[i];
    }
    rb->m_SgUsed = i * kEntryBytes;
    // The loader tests the first address; keep it that of entry 0.
    if (i)
        rb->m_FirstAddr = src[0].busaddr;
    return i;
}

// A position in the source list: entry idx starts at byte start.
struct Cursor {
    kiv_u32 idx;
    kiv_u64 start;
};

// Moves c to the source entry that holds byte o: the first one whose end
// passes o. Entries before a cursor end at or before its start, so moving
// from the last segment's entry finds the same one as a walk from entry 0.
// False when o is at or past the end of the source.
bool seek(Kiv_Dev *dev, rbuf *rb, kiv_u32 entries, Cursor &c, kiv_u64 o)
{
    while (c.idx > 0 && c.start > o) {
        --c.idx;
        c.start -= length_of(*entry_at(dev, rb, c.idx));
    }
    for (; c.idx < entries; ++c.idx) {
        const kiv_u32 len = length_of(*entry_at(dev, rb, c.idx));
        if (c.start + len > o)
            return true;
        c.start += len;
    }
    return false;
}

// Source entries in use that the lookup finds (a resize hides the chunks it
// cut off).
kiv_u32 source_entries(Kiv_Dev *dev, rbuf *rb, kiv_u32 capacity)
{
    kiv_u32 n = rb->m_SgUsed / kEntryBytes;
    if (n > capacity)
        n = capacity;
    kiv_u32 i = 0;
    while (i < n && entry_at(dev, rb, i))
        ++i;
    return i;
}

struct Built {
    KivPCISg *list;
    kiv_u32 room;
    kiv_u32 n;
    bool append(kiv_u32 busaddr, kiv_u32 count)
    {
        list[n++] = KivPCISg{busaddr, count};
        return n < room;
    }
};

// List held. Builds into out the entries that the segments cover in the
// source list; gives their number.
kiv_u32 build_logical(Kiv_Dev *dev, rbuf *rb, kiv_u32 capacity, const KivLogSeg *segs,
                      kiv_u32 nsegs, KivPCISg *out, kiv_u32 room)
{
    const kiv_u32 entries = source_entries(dev, rb, capacity);
    Built b{out, room, 0};
    Cursor c{0, 0};
    kiv_u32 pos = 0;
    bool room_left = room > 0;
    for (kiv_u32 s = 0; s < nsegs && room_left; ++s) {
        const kiv_u64 o = (kiv_u32)segs[s].offset;
        kiv_u64 left = segs[s].length;
        if (!seek(dev, rb, entries, c, o)) {
            KIV_SG_LEVEL_LOG(dev, 0, "here0 cur_idx %x entrys %x\n", c.idx, entries);
            pos = c.idx;
            break;
        }
        pos = c.idx;
        if (left == 0)
            continue;
        const KivPCISg &first = *entry_at(dev, rb, c.idx);
        const kiv_u64 avail = c.start + length_of(first) - o;
        kiv_u64 piece = left < avail ? left : avail;
        room_left = b.append(first.busaddr + (kiv_u32)(o - c.start), (kiv_u32)piece);
        left -= piece;
        while (left > 0 && room_left) {
            if (pos + 1 >= entries) {
                KIV_SG_LEVEL_LOG(dev, 0, "here1 cur_idx %x entrys %x\n", pos, entries);
                break;
            }
            ++pos;
            const KivPCISg &e = *entry_at(dev, rb, pos);
            piece = left < length_of(e) ? left : length_of(e);
            room_left = b.append(e.busaddr, (kiv_u32)piece);
            left -= piece;
        }
    }
    if (b.n)
        out[b.n - 1].count |= KIV_SG_END;
    KIV_SG_LEVEL_LOG(dev, 0, "here2 new_entrys %d cur %d idx %d\n", (int)b.n, (int)entries,
                     (int)pos);
    return b.n;
}

// ---- cuts -------------------------------------------------------------------

// The cuts save what they overwrite. The first cut of a resize also saves
// the other half as it is, so an undo after a single cut restores nothing
// it did not change.
void cut_entry(Kiv_Dev *dev, rbuf *rb, kiv_u32 i, KivPCISg *e, kiv_u32 bytes)
{
    if (!rb->is_adjusted) {
        rb->SgArrayAdjustedChunk = 0;
        rb->SgArrayAdjustedSize = rb->SgChunksList[0].count;
    }
    rb->m_SgAdjustedEntry = i;
    rb->m_SgAdjustedSize = e->count;
    e->count = (bytes & KIV_SG_COUNT_MASK) | end_flag(dev, rb);
    rb->is_adjusted = 1;
}

void cut_chunk(Kiv_Dev *dev, rbuf *rb, kiv_u32 c, kiv_u32 bytes)
{
    if (!rb->is_adjusted) {
        const KivPCISg *e0 = entry_at(dev, rb, 0);
        rb->m_SgAdjustedEntry = 0;
        rb->m_SgAdjustedSize = e0 ? e0->count : 0;
    }
    rb->SgArrayAdjustedChunk = c;
    rb->SgArrayAdjustedSize = rb->SgChunksList[c].count;
    rb->SgChunksList[c].count = bytes;
    rb->m_nChunks = c + 1;
    rb->is_adjusted = 1;
}

// List held. The entry is found while m_nChunks still stops at the cut
// chunk, which holds it.
void undo_cut(Kiv_Dev *dev, rbuf *rb)
{
    if (rb->is_adjusted != 1)
        return;
    if (KivPCISg *e = entry_at(dev, rb, rb->m_SgAdjustedEntry))
        e->count = rb->m_SgAdjustedSize;
    if (rb->SgArrayAdjustedChunk < rb->InitialChunks)
        rb->SgChunksList[rb->SgArrayAdjustedChunk].count = rb->SgArrayAdjustedSize;
    rb->m_SgAdjustedSize = 0;
    rb->m_SgAdjustedEntry = 0;
    rb->SgArrayAdjustedChunk = 0;
    rb->SgArrayAdjustedSize = 0;
    rb->is_adjusted = 0;
    rb->m_nChunks = rb->InitialChunks;
}

// Bytes of the whole list as its entries count them.
kiv_u64 list_length(Kiv_Dev *dev, rbuf *rb)
{
    kiv_u64 sum = 0;
    for (kiv_u32 i = 0; i < rb->SgEntries; ++i) {
        const KivPCISg *e = entry_at(dev, rb, i);
        if (!e)
            break;
        sum += length_of(*e);
    }
    return sum;
}

// List held, no cut in force. The entry cut, then the chunk cut that stops
// the engine after the entries up to it: 0, or -12 with the list whole.
int cut_to(Kiv_Dev *dev, rbuf *rb, kiv_u32 newsize)
{
    kiv_u64 sum = 0;
    kiv_u32 i = 0;
    KivPCISg *e = nullptr;
    for (; i < rb->SgEntries; ++i) {
        e = entry_at(dev, rb, i);
        if (!e)
            break;
        if (newsize <= sum + length_of(*e))
            break;
        sum += length_of(*e);
    }
    if (!e || i == rb->SgEntries) {
        KIV_LOG(dev, 2, KIV_DBG_BUFFERS, "%s", kResizeOffEnd);
        rb->m_XferSize = (kiv_u32)sum;
        return -12;
    }
    cut_entry(dev, rb, i, e, (kiv_u32)(newsize - sum));

    const kiv_u64 bytes = (kiv_u64)kEntryBytes * (i + 1);
    kiv_u64 csum = 0;
    for (kiv_u32 c = 0; c < rb->m_nChunks; ++c) {
        const kiv_u32 count = rb->SgChunksList[c].count;
        if (bytes <= csum + count) {
            cut_chunk(dev, rb, c, (kiv_u32)(bytes - csum));
            rb->m_XferSize = newsize;
            return 0;
        }
        csum += count;
    }
    // The chunk table does not hold the entries: no half cut stays.
    KIV_LOG(dev, 2, KIV_DBG_BUFFERS, "%s", kResizeOffEnd);
    undo_cut(dev, rb);
    rb->m_XferSize = (kiv_u32)list_length(dev, rb);
    return -12;
}

// The record's slot in its channel's table, for the exported cuts.
bool slot_of_record(const Kiv_Dev *dev, const rbuf *rec, kiv_u32 *slot)
{
    if (!dev || !rec || !dev->m_Rbufs || dev->m_MaxRbufs <= 0 || rec < dev->m_Rbufs ||
        rec >= dev->m_Rbufs + dev->m_MaxRbufs)
        return false;
    *slot = (kiv_u32)(rec - dev->m_Rbufs);
    return true;
}

} // namespace

// ---- reading ----------------------------------------------------------------

extern "C" kiv_u64 kiv_get_sginfo(Kiv_Dev *dev, kiv_u32 bufnum, kiv_u32 desc)
{
    if (!dev)
        return 0;
    if (!dev->m_Rbufs) {
        KIV_LOG(dev, 2, KIV_DBG_DMA, "Error - no rbufs allocated yet for sginfo\n");
        return 0;
    }
    rbuf *rb = record_of(dev, bufnum);
    if (!rb)
        return 0;
    store_relaxed(dev->m_CurInfo, bufnum);

    kiv_u64 v = 0;
    kiv_map_buffer_mutex_lock();
    if (load_relaxed(rb->m_SglistSize) != 0) {
        switch (desc) {
        case kiv::sg::kInfoUsedBytes:
            v = rb->m_SgUsed;
            break;
        case kiv::sg::kInfoFirstSgPage:
            v = (kiv_uptr)rb->m_SgVirtAddr;
            break;
        case kiv::sg::kInfoChunks:
            v = rb->m_nChunks;
            break;
        case kiv::sg::kInfoChunkTable:
            v = (kiv_uptr)rb->SgChunksList;
            break;
        case kiv::sg::kInfoFirstSgBus:
            v = rb->SgChunksList && rb->InitialChunks ? rb->SgChunksList[0].busaddr : 0;
            break;
        default:
            break;
        }
    }
    kiv_map_buffer_mutex_unlock();
    return v;
}

extern "C" int kiv_read_sg_list(Kiv_Dev *dev, kiv_u32 bufnum, void *target, kiv_u32 targetsize)
{
    rbuf *rb = record_of(dev, bufnum);
    if (!rb)
        return 0;
    KivPCISg batch[kReadBatch];
    int r = 0;
    kiv_map_buffer_mutex_lock();
    const kiv_u32 capacity = load_relaxed(rb->m_SglistSize) / kEntryBytes;
    const kiv_u32 want = targetsize / kEntryBytes;
    const kiv_u32 n = want < capacity ? want : capacity;
    // The whole capacity, also past the entries in use: a program reads
    // back what it wrote and what the mapping left beyond it.
    bool found = true;
    for (kiv_u32 i = 0; i < n && found && r == 0;) {
        kiv_u32 k = 0;
        for (; k < kReadBatch && i + k < n; ++k) {
            const KivPCISg *e = entry_at(dev, rb, i + k);
            if (!e) {
                found = false;
                break;
            }
            batch[k] = *e;
        }
        if (k && kiv_copy_to_user(static_cast<char *>(target) + (unsigned long)i * kEntryBytes,
                                  batch, (unsigned long)k * kEntryBytes) != 0)
            r = -14;
        i += k;
    }
    kiv_map_buffer_mutex_unlock();
    if (r)
        KIV_LOG(dev, 2, KIV_DBG_BUFFERS, "kiv_read_sg_list: copy to user failed\n");
    return r;
}

// ---- replacing --------------------------------------------------------------

extern "C" int kiv_set_sglist(Kiv_Dev *dev, kiv_u32 bufnum, const KivPCISg *source,
                              kiv_u32 new_entrys)
{
    rbuf *rb = record_of(dev, bufnum);
    if (!rb)
        return 0;
    if (new_entrys && !source)
        return -22;
    kiv_u32 size = 0;
    const int held = hold_list(dev, rb, bufnum, &size);
    if (held)
        return hold_answer(held, 0);
    (void)install(dev, rb, size / kEntryBytes, source, new_entrys);
    put_back(rb, size);
    return 0;
}

extern "C" int kiv_SetLogSgList(Kiv_Dev *dev, int bufnum, const KivLogSeg *log_list,
                                kiv_u32 log_entrys)
{
    rbuf *rb = record_of(dev, bufnum);
    if (!rb || (log_entrys && !log_list))
        return -22;
    for (kiv_u32 i = 0; i < log_entrys; ++i)
        if (log_list[i].offset < 0)
            return -22;
    const int pre = precheck(dev, rb, (kiv_u32)bufnum);
    if (pre)
        return hold_answer(pre, 0);

    // Built aside: the source is the list itself.
    const kiv_u32 room = load_relaxed(rb->m_SglistSize) / kEntryBytes;
    if (room == 0)
        return 0;
    const unsigned long bytes = (unsigned long)room * kEntryBytes;
    auto *work = static_cast<KivPCISg *>(kiv_vmalloc(bytes, kLogListTag));
    if (!work)
        return -12;

    kiv_u32 size = 0;
    int r = hold_list(dev, rb, (kiv_u32)bufnum, &size);
    if (r == 0) {
        const kiv_u32 capacity = size / kEntryBytes;
        const kiv_u32 n = build_logical(dev, rb, capacity, log_list, log_entrys, work,
                                        room < capacity ? room : capacity);
        (void)install(dev, rb, capacity, work, n);
        put_back(rb, size);
    } else {
        r = hold_answer(r, 0);
    }
    kiv_vfree(work, bytes, kLogListTag);
    return r;
}

extern "C" int kiv_modify_sglist(Kiv_Dev *dev, int bufnum)
{
    if (!dev)
        return -22;
    const kiv_u32 line_size = load_relaxed(dev->m_MergeParms.line_size);
    const kiv_s32 line_span = load_relaxed(dev->m_MergeParms.line_span);
    const kiv_u32 line_offset = load_relaxed(dev->m_MergeParms.line_offset);
    const kiv_u32 line_count = load_relaxed(dev->m_MergeParms.line_count);
    if (line_size == 0)
        return 0;
    rbuf *rb = record_of(dev, bufnum);
    if (!rb)
        return -22;
    const int pre = precheck(dev, rb, (kiv_u32)bufnum);
    if (pre)
        return hold_answer(pre, 0);

    // Each segment of a nonzero line adds an entry or ends the building,
    // so the capacity bounds the segments worth making.
    const kiv_u32 capacity = load_relaxed(rb->m_SglistSize) / kEntryBytes;
    if (capacity == 0)
        return 0;
    const kiv_u32 room = line_count < capacity ? line_count : capacity;
    const unsigned long bytes = ((unsigned long)room + 1) * sizeof(KivLogSeg);
    auto *segs = static_cast<KivLogSeg *>(kiv_vmalloc(bytes, kSegListTag));
    if (!segs) {
        KIV_SG_LEVEL_LOG(dev, -1, "log_list allocated NULL\n");
        return -12;
    }
    KIV_SG_LEVEL_LOG(dev, 0, "log_list allocated %p\n", (void *)segs);
    KIV_SG_LEVEL_LOG(dev, 0, "modify with line %x span %x count %x\n", line_size,
                     (unsigned)line_span, line_count);

    // 32-bit offsets, as the lines are laid out; a negative span lists them
    // from the highest offset down.
    const kiv_u32 end = line_offset + (kiv_u32)line_span * line_count;
    kiv_u32 n = 0;
    for (kiv_u32 a = line_offset; a != end && n < room; a += (kiv_u32)line_span)
        segs[n++] = KivLogSeg{(kiv_s32)a, line_size};
    const int r = kiv_SetLogSgList(dev, bufnum, segs, n);
    kiv_vfree(segs, bytes, kSegListTag);
    return r;
}

// ---- resizing ---------------------------------------------------------------

extern "C" int kiv_resize_sglist(Kiv_Dev *dev, kiv_u32 bufnum, kiv_u32 newsize, int writeflag)
{
    if (!dev)
        return 14;
    if ((long long)bufnum >= dev->m_MaxRbufs) {
        KIV_LOG(dev, 3, KIV_DBG_BUFFERS, "kiv_resize_sglist: Bad buf index\n");
        return 14;
    }
    if (!dev->m_Rbufs) {
        KIV_LOG(dev, 3, KIV_DBG_BUFFERS, "kiv_resize_sglist: NULL ptr\n");
        return 14;
    }
    rbuf *rb = &dev->m_Rbufs[bufnum];
    if (refuse_caller(dev))
        return -22;

    kiv_map_buffer_mutex_lock();
    const bool same = newsize == rb->m_XferSize && (kiv_u32)writeflag == rb->m_WriteFlag;
    const bool listed = load_relaxed(rb->m_SglistSize) != 0;
    // Pages without a list: another thread's mapping, cut or release has
    // the list out, which is no "no list" to report.
    const bool changing = !listed && load_relaxed(rb->os.map.npages) != 0;
    kiv_map_buffer_mutex_unlock();
    if (same)
        return 0;
    if (changing)
        return -22;
    kiv_u32 size = 0;
    const int held = listed ? hold_list(dev, rb, bufnum, &size) : kNoList;
    if (held == kNoList && listed)
        return -22; // taken out since, as above
    if (held == kNoList)
        KIV_LOG(dev, 2, KIV_DBG_BUFFERS, "%s", kResizeOffEnd);
    if (held)
        return hold_answer(held, -12);

    // The cut follows the buffer's own direction; writeflag only tells a
    // repeated request from a new one.
    undo_cut(dev, rb);
    const int r = cut_to(dev, rb, newsize);
    put_back(rb, size);
    return r;
}

extern "C" int kiv_clear_sglist_resize(Kiv_Dev *dev, int bufnum)
{
    rbuf *rb = record_of(dev, bufnum);
    if (!rb)
        return 0;
    kiv_u32 size = 0;
    const int held = hold_list(dev, rb, (kiv_u32)bufnum, &size);
    if (held)
        return hold_answer(held, 0);
    undo_cut(dev, rb);
    put_back(rb, size);
    return 0;
}

extern "C" int kiv_set_adjusted_sg_size(Kiv_Dev *dev, rbuf *rec, int foundentry, KivPCISg *sgPtr,
                                        int newpagesize)
{
    kiv_u32 slot = 0;
    if (!slot_of_record(dev, rec, &slot))
        return -22;
    kiv_u32 size = 0;
    const int held = hold_list(dev, rec, slot, &size);
    if (held)
        return hold_answer(held, -22);
    const bool ok = !rec->is_adjusted && foundentry >= 0 &&
                    (kiv_u32)foundentry < rec->SgEntries && sgPtr &&
                    entry_at(dev, rec, (kiv_u32)foundentry) == sgPtr;
    if (ok)
        cut_entry(dev, rec, (kiv_u32)foundentry, sgPtr, (kiv_u32)newpagesize);
    put_back(rec, size);
    if (!ok)
        KIV_LOG(dev, 2, KIV_DBG_BUFFERS, "kiv_set_adjusted_sg_size: refused entry %d\n",
                foundentry);
    return ok ? 0 : -22;
}

extern "C" int kiv_set_adjusted_sg_array(Kiv_Dev *dev, rbuf *rec, int chunk, int newchunksize)
{
    kiv_u32 slot = 0;
    if (!slot_of_record(dev, rec, &slot))
        return -22;
    kiv_u32 size = 0;
    const int held = hold_list(dev, rec, slot, &size);
    if (held)
        return hold_answer(held, -22);
    const bool ok = !rec->is_adjusted && chunk >= 0 && (kiv_u32)chunk < rec->m_nChunks &&
                    newchunksize >= 0;
    if (ok)
        cut_chunk(dev, rec, (kiv_u32)chunk, (kiv_u32)newchunksize);
    put_back(rec, size);
    if (!ok)
        KIV_LOG(dev, 2, KIV_DBG_BUFFERS, "kiv_set_adjusted_sg_array: refused chunk %d\n", chunk);
    return ok ? 0 : -22;
}

// ---- one bus address --------------------------------------------------------

extern "C" int kiv_set_ringbuf_physical_addr(Kiv_Dev *dev, kiv_u32 bufnum, kiv_u64 phyaddr)
{
    rbuf *rb = record_of(dev, bufnum);
    if (!rb)
        return 0;
    kiv_u32 size = 0;
    const int held = hold_list(dev, rb, bufnum, &size);
    if (held)
        return hold_answer(held, 0);
    const kiv_u32 bus = (kiv_u32)phyaddr;
    kiv_u32 i = 0;
    for (; i < rb->SgEntries; ++i) {
        KivPCISg *e = entry_at(dev, rb, i);
        if (!e)
            break;
        e->busaddr = bus;
    }
    if (i)
        rb->m_FirstAddr = bus;
    put_back(rb, size);
    return 0;
}
