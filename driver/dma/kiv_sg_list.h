//
// A buffer's scatter-gather list as user programs reach it: facts about it,
// reading it, replacing its entries, building it from logical segments or
// the merge parameters, cutting it to a shorter transfer and undoing that,
// and one bus address for every entry. C++-only; the control codes call it.
//
// Every routine runs in process context with no lock held. Reads take the
// buffer-mapping mutex. A change first takes the list out of the engine's
// reach inside the board critical section (refused with -22 for a caller
// that may not change the channel's DMA, or while the engine may use the
// buffer), then changes it under the mutex and puts it back. A list is
// never rebuilt in place: a new list is built aside and then written over
// the old entries. The list's capacity is what the OS layer built at
// mapping; nothing here adds SG pages.
#ifndef KIV_SG_LIST_H
#define KIV_SG_LIST_H

#include "base/kiv_internal.h"

namespace kiv::tag {
constexpr int kSgListChange = 47;
} // namespace kiv::tag

// One logical segment of a buffer's data, as KS_SGLIST passes them.
struct KivLogSeg {
    kiv_s32 offset; // from the start of the buffer's data; never negative
    kiv_u32 length;
};
static_assert(sizeof(KivLogSeg) == 8, "user programs pass 8-byte segments");

namespace kiv::sg {
// Items of kiv_get_sginfo.
constexpr kiv_u32 kInfoUsedBytes = 1;
constexpr kiv_u32 kInfoFirstSgPage = 2; // driver address
constexpr kiv_u32 kInfoChunks = 4;
constexpr kiv_u32 kInfoChunkTable = 5; // driver address
constexpr kiv_u32 kInfoFirstSgBus = 6;
} // namespace kiv::sg

extern "C" {

// One fact about buffer bufnum's list (items above), 0 for other items or
// without a list. Records bufnum in m_CurInfo when it names a buffer.
kiv_u64 kiv_get_sginfo(Kiv_Dev *dev, kiv_u32 bufnum, kiv_u32 desc);

// Copies the list's entries, up to its capacity and targetsize / 8, to the
// user address target. 0; -14 when the copy to the user fails.
int kiv_read_sg_list(Kiv_Dev *dev, kiv_u32 bufnum, void *target, kiv_u32 targetsize);

// Overwrites the first entries with source (a driver copy), as given, cut
// to the capacity; m_SgUsed counts those written. 0, or -22.
int kiv_set_sglist(Kiv_Dev *dev, kiv_u32 bufnum, const KivPCISg *source, kiv_u32 new_entrys);

// Builds the list from logical segments of the entries in use, with the
// end flag on its last entry, and installs it. 0; -22 for a bad buffer
// number, a negative offset or a refused change; -12 without memory.
int kiv_SetLogSgList(Kiv_Dev *dev, int bufnum, const KivLogSeg *log_list, kiv_u32 log_entrys);

// kiv_SetLogSgList over the segments of the channel's merge parameters:
// 0 with line size 0; otherwise its result, or -12 without memory.
int kiv_modify_sglist(Kiv_Dev *dev, int bufnum);

// Cuts the list to newsize bytes, undoing an earlier cut first. 0; 14 for
// a bad buffer number or no buffer table; -12 without a list or past its
// end (the list left whole); -22 for a refused change.
int kiv_resize_sglist(Kiv_Dev *dev, kiv_u32 bufnum, kiv_u32 newsize, int writeflag);

// Undoes a cut in force. 0, or -22 for a refused change.
int kiv_clear_sglist_resize(Kiv_Dev *dev, int bufnum);

// The two cuts of a resize, one at a time: 0, or -22 for a refused change,
// an index outside the list or the chunk table, or while a cut is in force.
int kiv_set_adjusted_sg_size(Kiv_Dev *dev, rbuf *rec, int foundentry, KivPCISg *sgPtr,
                             int newpagesize);
int kiv_set_adjusted_sg_array(Kiv_Dev *dev, rbuf *rec, int chunk, int newchunksize);

// Every entry gets the low 32 bits of phyaddr; the counts stay. 0, or -22.
int kiv_set_ringbuf_physical_addr(Kiv_Dev *dev, kiv_u32 bufnum, kiv_u64 phyaddr);

} // extern "C"

#endif // KIV_SG_LIST_H
