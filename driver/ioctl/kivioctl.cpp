// driver/ioctl: the control dispatcher and one file per group of control
// codes; each group's table is one line of kGroups below.
//
// The common control dispatcher: decodes a staged request, counts it, runs
// the handler of a common code and hands every other code to the board
// family; then writes the scalar answer back into the stage.
#include "kivioctl.h"
#include "events.h"
#include "info.h"
#include "regs.h"
#include "settings.h"
#include "camera.h"
#include "fields.h"
#include "ring.h"
#include "run.h"
#include "prom.h"

using kiv::ioctl::ArgView;
using kiv::ioctl::CodeEntry;
using kiv::ioctl::Handler;
using kiv::ioctl::Request;

#ifndef KIV_BUILD_NUMBER
// The build can supply KIV_BUILD_NUMBER; without it the build id starts with this default,
// followed by the compile date and time.
#define KIV_BUILD_NUMBER "0001"
#endif

// The version is a fixed 128-byte array with C linkage, so it can be read by name. The bytes after
// the string are zero-filled.
extern "C" const char kiv_library_version[128] = "5.6.10.0 11/30/2026";
// The only value that differs between builds of the same sources.
extern "C" const char kiv_build_id[128] = KIV_BUILD_NUMBER " " __DATE__ " " __TIME__;

// Names for the ioctl debug line, in no particular order; {0, null} ends it.
extern "C" const KivIoctlName kiv_ioctl_names[] = {
    {KS_DEBUG, "KS_DEBUG"},
    {KG_DEBUG, "KG_DEBUG"},
    {KS_INTFC, "KS_INTFC"},
    {KG_INTFC, "KG_INTFC"},
    {KS_REG, "KS_REG"},
    {KG_REG, "KG_REG"},
    {KS_FLASH, "KS_FLASH"},
    {KG_FLASH, "KG_FLASH"},
    {KS_PROG, "KS_PROG"},
    {KG_PROG, "KG_PROG"},
    {KS_DEBUG_MASK, "KS_DEBUG_MASK"},
    {KG_DEBUG_MASK, "KG_DEBUG_MASK"},
    {KS_SERIAL, "KS_SERIAL"},
    {KG_SERIAL, "KG_SERIAL"},
    {KS_DEPENDENT, "KS_DEPENDENT"},
    {KG_DEPENDENT, "KG_DEPENDENT"},
    {KG_DEVID, "KG_DEVID"},
    {KS_RTIMEOUT, "KS_RTIMEOUT"},
    {KS_WTIMEOUT, "KS_WTIMEOUT"},
    {KG_BUFDONE, "KG_BUFDONE"},
    {KS_NUMBUFS, "KS_NUMBUFS"},
    {KS_BUF, "KS_BUF"},
    {KS_STARTBUF, "KS_STARTBUF"},
    {KS_WAITBUF, "KS_WAITBUF"},
    {KS_FREEBUF, "KS_FREEBUF"},
    {KS_STOPBUF, "KS_STOPBUF"},
    {KG_BYTECOUNT, "KG_BYTECOUNT"},
    {KS_SETBUF, "KS_SETBUF"},
    {KG_TIMEOUTS, "KG_TIMEOUTS"},
    {KG_TRACEBUF, "KG_TRACEBUF"},
    {KS_STARTDMA, "KS_STARTDMA"},
    {KS_ENDDMA, "KS_ENDDMA"},
    {KG_RTIMEOUT, "KG_RTIMEOUT"},
    {KG_WTIMEOUT, "KG_WTIMEOUT"},
    {KS_EODMA_SIG, "KS_EODMA_SIG"},
    {KS_SERIALWAIT, "KS_SERIALWAIT"},
    {KS_EVENT_SIG, "KS_EVENT_SIG"},
    {KG_OVERFLOW, "KG_OVERFLOW"},
    {KS_AUTODIR, "KS_AUTODIR"},
    {KS_FIRSTFLUSH, "KS_FIRSTFLUSH"},
    {KG_CONFIG, "KG_CONFIG"},
    {KS_CONFIG, "KS_CONFIG"},
    {P_REGTEST, "P_REGTEST"},
    {KG_LONG, "KG_LONG"},
    {KS_LONG, "KS_LONG"},
    {KG_SGTODO, "KG_SGTODO"},
    {KG_SGLIST, "KG_SGLIST"},
    {KS_SGLIST, "KS_SGLIST"},
    {KG_SGINFO, "KG_SGINFO"},
    {KG_TIMECOUNT, "KG_TIMECOUNT"},
    {KS_SYNC, "KS_SYNC"},
    {KS_WAITN, "KS_WAITN"},
    {KS_STARTACT, "KS_STARTACT"},
    {KS_ENDACT, "KS_ENDACT"},
    {KS_RESETCOUNT, "KS_RESETCOUNT"},
    {KS_RESETSERIAL, "KS_RESETSERIAL"},
    {KS_CLR_EVENT, "KS_CLR_EVENT"},
    {KS_ADD_EVENT_FUNC, "KS_ADD_EVENT_FUNC"},
    {KS_DEL_EVENT_FUNC, "KS_DEL_EVENT_FUNC"},
    {KS_WAIT_EVENT_ONCE, "KS_WAIT_EVENT_ONCE"},
    {KS_WAIT_EVENT, "KS_WAIT_EVENT"},
    {KS_CLEAR_WAIT_EVENT, "KS_CLEAR_WAIT_EVENT"},
    {KG_TMSTAMP, "KG_TMSTAMP"},
    {KS_TIMEOUT_ACTION, "KS_TIMEOUT_ACTION"},
    {KG_TIMEOUT_GOODBITS, "KG_TIMEOUT_GOODBITS"},
    {KS_BAUDBITS, "KS_BAUDBITS"},
    {KG_REFTIME, "KG_REFTIME"},
    {KS_REFTIME, "KS_REFTIME"},
    {KS_REG_OR, "KS_REG_OR"},
    {KS_REG_AND, "KS_REG_AND"},
    {KG_GOODBITS, "KG_GOODBITS"},
    {KS_BURST_EN, "KS_BURST_EN"},
    {KG_BURST_EN, "KG_BURST_EN"},
    {KG_FIRSTFLUSH, "KG_FIRSTFLUSH"},
    {KS_ABORT_BP, "KS_ABORT_BP"},
    {KS_DMASYNC_FORDEV, "KS_DMASYNC_FORDEV"},
    {KS_DMASYNC_FORCPU, "KS_DMASYNC_FORCPU"},
    {KG_BUFBYTECOUNT, "KG_BUFBYTECOUNT"},
    {KS_DOTIMEOUT, "KS_DOTIMEOUT"},
    {KS_REFTMSTAMP, "KS_REFTMSTAMP"},
    {KS_FYNCONT, "KS_FYNCONT"},
    {KS_FYNDPATH, "KS_FYNDPATH"},
    {KS_RESET_EVENT_COUNTER, "KS_RESET_EVENT_COUNTER"},
    {KS_DUMP_SGLIST, "KS_DUMP_SGLIST"},
    {KG_TODO, "KG_TODO"},
    {KS_RESUME, "KS_RESUME"},
    {KS_TIMETYPE, "KS_TIMETYPE"},
    {KS_EVENT_HNDL, "KS_EVENT_HNDL"},
    {KS_MAX_BUFFERS, "KS_MAX_BUFFERS"},
    {KG_MAX_BUFFERS, "KG_MAX_BUFFERS"},
    {KS_WRITE_PIO, "KS_WRITE_PIO"},
    {KS_PROG_XILINX, "KS_PROG_XILINX"},
    {KS_MAPMEM, "KS_MAPMEM"},
    {KG_DRIVER_TYPE, "KG_DRIVER_TYPE"},
    {KS_DRIVER_TYPE, "KS_DRIVER_TYPE"},
    {KS_DRV_BUFFER, "KS_DRV_BUFFER"},
    {KS_ABORTINTR, "KS_ABORTINTR"},
    {KS_CUSTOMER, "KS_CUSTOMER"},
    {KS_SOLARIS_DMA_MODE, "KS_SOLARIS_DMA_MODE"},
    {KS_UMEM_LOCK, "KS_UMEM_LOCK"},
    {KG_UMEM_LOCK, "KG_UMEM_LOCK"},
    {KS_TAV_CHAN, "KS_TAV_CHAN"},
    {KG_TAV_CHAN, "KG_TAV_CHAN"},
    {KS_BITPATH, "KS_BITPATH"},
    {KG_BITPATH, "KG_BITPATH"},
    {KG_VERSION, "KG_VERSION"},
    {KG_BUILDID, "KG_BUILDID"},
    {KS_WAITCHAR, "KS_WAITCHAR"},
    {KS_PDMA_MODE, "KS_PDMA_MODE"},
    {KG_MEMSIZE, "KG_MEMSIZE"},
    {KS_MERGEPARMS, "KS_MERGEPARMS"},
    {KS_ABORTDMA_ONINTR, "KS_ABORTDMA_ONINTR"},
    {KS_FVAL_DONE, "KS_FVAL_DONE"},
    {KG_FVAL_DONE, "KG_FVAL_DONE"},
    {KG_LINES_XFERRED, "KG_LINES_XFERRED"},
    {KS_PROCESS_ISR, "KS_PROCESS_ISR"},
    {KS_CLEAR_DMAID, "KS_CLEAR_DMAID"},
    {KS_DRV_BUFFER_LEAD, "KS_DRV_BUFFER_LEAD"},
    {KG_SERIAL_WRITE_AVAIL, "KG_SERIAL_WRITE_AVAIL"},
    {KS_USER_DMA_WAKEUP, "KS_USER_DMA_WAKEUP"},
    {KG_USER_DMA_WAKEUP, "KG_USER_DMA_WAKEUP"},
    {KG_WAIT_STATUS, "KG_WAIT_STATUS"},
    {KS_WAIT_STATUS, "KS_WAIT_STATUS"},
    {KS_TIMEOUT_OK, "KS_TIMEOUT_OK"},
    {KG_TIMEOUT_OK, "KG_TIMEOUT_OK"},
    {KS_MULTI_DONE, "KS_MULTI_DONE"},
    {KG_MULTI_DONE, "KG_MULTI_DONE"},
    {KS_TEST_LOCK_ON, "KS_TEST_LOCK_ON"},
    {KG_FVAL_LOW, "KG_FVAL_LOW"},
    {KS_IND_2_REG, "KS_IND_2_REG"},
    {KG_IND_2_REG, "KG_IND_2_REG"},
    {KS_DMA_MODE, "KS_DMA_MODE"},
    {KG_DMA_MODE, "KG_DMA_MODE"},
    {KS_INCTIMEOUT, "KS_INCTIMEOUT"},
    {KG_MAXCHAN, "KG_MAXCHAN"},
    {0, nullptr},
};

// The count includes the terminator: 135 named codes plus {0, null}. Adding or removing a name
// without changing this number fails the build.
static_assert(sizeof(kiv_ioctl_names) / sizeof(kiv_ioctl_names[0]) == 136);

// Searches linearly in table order and stops at the terminator's null name, so the first match
// wins. Code 0 always answers "unknown", because the loop ends before it compares the terminator's
// code.
extern "C" const char *get_ioctl_name(kiv_u32 code)
{
    for (const KivIoctlName *n = kiv_ioctl_names; n->name; ++n)
        if (n->code == code)
            return n->name;
    return "unknown";
}

namespace {

// The common range is 10 to 221 inclusive. The index has kLastCommonCode + 1 slots so that a code
// can be its own subscript.
constexpr kiv_u32 kFirstCommonCode = 10;
constexpr kiv_u32 kLastCommonCode = 221;
constexpr int kNoTag = -1;

// Accepted and without effect: the caller's scalar is echoed.
int no_effect(Request &)
{
    return 0;
}

// Also without effect, but answers nothing: bytes returned stays the
// output size and the stage goes back as the handler left it.
int no_effect_no_writeback(Request &r)
{
    r.writeback = false;
    return 0;
}

// The frame's own codes: accepted without effect.
constexpr CodeEntry kFrameCodes[] = {
    {23, no_effect, kNoTag},
    {24, no_effect, kNoTag},
    {KS_EODMA_SIG, no_effect, kNoTag},
    {KS_ABORT_BP, no_effect, kNoTag},
    {KS_DMASYNC_FORDEV, no_effect, kNoTag},
    {KS_DMASYNC_FORCPU, no_effect, kNoTag},
    {KS_EVENT_HNDL, no_effect, kNoTag},
    {KS_MAPMEM, no_effect, kNoTag},
    {KS_PROCESS_ISR, no_effect, kNoTag},
    {KS_USER_FUNCTION, no_effect_no_writeback, kNoTag},
};

// One group's table as a pointer and a length. group() takes the length from the array bound, so
// adding an entry to a group needs no count written by hand.
struct CodeGroup {
    const CodeEntry *codes;
    kiv_size_t count;
};

template <kiv_size_t N> constexpr CodeGroup group(const CodeEntry (&codes)[N])
{
    return {codes, N};
}

// Every group of common codes, one line each. A code without an entry in
// any group goes to the board family.
constexpr CodeGroup kGroups[] = {
    group(kFrameCodes),
    group(kiv::ioctl::kRingCodes),
    group(kiv::ioctl::kRunCodes),
    group(kiv::ioctl::kFieldCodes),
    group(kiv::ioctl::kEventCodes),
    group(kiv::ioctl::kInfoCodes),
    group(kiv::ioctl::kRegCodes),
    group(kiv::ioctl::kSettingsCodes),
    group(kiv::ioctl::kPromCodes),
    group(kiv::ioctl::kCameraCodes),
};

// Direct lookup by code, built at compile time; a code claimed twice, or
// outside the common range, does not compile.
struct CodeIndex {
    // slot[c] points at the entry for code c, or is null. Slots below 10 stay null and are never
    // read, because find_code checks the range first.
    const CodeEntry *slot[kLastCommonCode + 1];
    // Set false once any entry falls outside the range or lands on a slot that is already filled.
    // The static_assert below turns that into a build error.
    bool sound;
};

// Walks the groups in kGroups order. A rejected entry is skipped, not stored, so the earlier group
// keeps a contested slot. For example, if two groups both listed code 30, the second would only
// clear sound.
constexpr CodeIndex make_index()
{
    CodeIndex ix{};
    ix.sound = true;
    for (const CodeGroup &g : kGroups)
        for (kiv_size_t i = 0; i < g.count; ++i) {
            const kiv_u32 c = g.codes[i].code;
            if (c < kFirstCommonCode || c > kLastCommonCode || ix.slot[c]) {
                ix.sound = false;
                continue;
            }
            ix.slot[c] = &g.codes[i];
        }
    return ix;
}

constexpr CodeIndex kIndex = make_index();
static_assert(kIndex.sound, "a control code outside the common range or claimed twice");

// Null means the code is not common: either it is outside 10..221 or its slot inside the range is
// empty. The dispatcher then hands it to the board family.
const CodeEntry *find_code(kiv_u32 code)
{
    if (code < kFirstCommonCode || code > kLastCommonCode)
        return nullptr;
    return kIndex.slot[code];
}

// Reads the first in_size bytes little-endian through ArgView, so bytes missing from a short stage
// read as 0. Narrow inputs are zero-extended into the wider scalars: with in_size 1 and byte 0x80,
// all three hold 0x80. With in_size 4 the two narrow scalars stay 0, and any other size leaves all
// three at 0.
void decode_scalars(Request &r)
{
    r.byte_scalar = 0;
    r.scalar16 = 0;
    r.scalar = 0;
    switch (r.in_size) {
    case 1:
        r.byte_scalar = (kiv_u8)r.arg.rd(0, 1);
        r.scalar16 = r.byte_scalar;
        r.scalar = r.byte_scalar;
        break;
    case 2:
        r.scalar16 = (kiv_u16)r.arg.rd(0, 2);
        r.scalar = r.scalar16;
        break;
    case 4:
        r.scalar = r.arg.rd(0, 4);
        break;
    default:
        break;
    }
}

// Only the scalar matching out_size goes back. With out_size 2, scalar16 is written whatever the
// handler put into scalar. Other sizes write nothing, and ArgView drops any bytes past the stage.
void write_back(const Request &r)
{
    switch (r.out_size) {
    case 1:
        r.arg.wr(0, 1, r.byte_scalar);
        break;
    case 2:
        r.arg.wr(0, 2, r.scalar16);
        break;
    case 4:
        r.arg.wr(0, 4, r.scalar);
        break;
    default:
        break;
    }
}

// Passes the raw stage and the caller's sizes to the family handler, whose return value and
// bytes_returned become the caller's. The decoded scalars and writeback play no part here.
int forward_to_family(Kiv_Dev *dev, Request &r)
{
    // Without a family handler the code is refused, and bytes_returned is set to 0 so nothing is
    // copied back.
    if (!dev->m_kiv_device_ioctl) {
        *r.bytes_returned = 0;
        return -22; // a board without family is not driven
    }
    return dev->m_kiv_device_ioctl(dev, r.code, r.in_size, r.out_size, r.arg.bytes(),
                                   r.bytes_returned, r.irp);
}

} // namespace

// Counts every entry even when out is null or full. A caller can pass null to learn the total,
// then call again with that much room. Codes beyond room are counted but not stored.
extern "C" kiv_u32 kiv_ioctl_common_codes(kiv_u32 *out, kiv_u32 room)
{
    kiv_u32 n = 0;
    for (const CodeGroup &g : kGroups)
        for (kiv_size_t i = 0; i < g.count; ++i, ++n)
            if (out && n < room)
                out[n] = g.codes[i].code;
    return n;
}

// Same as KivIoctlCommonFile with no open file, so a handler that reads r.file sees null.
extern "C" int KivIoctlCommon(Kiv_Dev *dev, kiv_u32 code, kiv_u8 *stage, kiv_u32 capacity,
                              kiv_u32 in_size, kiv_u32 out_size, kiv_u32 *bytes_returned)
{
    return KivIoctlCommonFile(dev, nullptr, code, stage, capacity, in_size, out_size,
                              bytes_returned);
}

// The order of steps matters. Scalars are decoded before the debug line so it can print the
// argument. KS_SERIAL is handled before the ioctl counter because its handler counts itself.
// bytes_returned is preset to out_size, so a handler that succeeds without touching it reports the
// full output size.
extern "C" int KivIoctlCommonFile(Kiv_Dev *dev, const void *file, kiv_u32 code, kiv_u8 *stage,
                                  kiv_u32 capacity, kiv_u32 in_size, kiv_u32 out_size,
                                  kiv_u32 *bytes_returned)
{
    Request r{dev, code, in_size, out_size, ArgView(stage, capacity), 0, 0, 0, bytes_returned,
              nullptr, true, file};
    decode_scalars(r);
    // Printed at debug level 5 under the IOCTL mask. The argument shown is the decoded 32-bit
    // scalar, which is 0 when in_size is not 1, 2 or 4.
    if (kiv::dbg_enabled(dev, 5, KIV_DBG_IOCTL)) {
        kiv::dbg_prefix(dev);
        kiv_printk("ioctl size %d code %x name %s arg %d\n", (int)in_size, code,
                   get_ioctl_name(code), (int)r.scalar);
    }
    // KS_SERIAL bypasses the code table and always returns 0. bytes_returned is not set on this
    // path, so whatever the handler stored stands.
    if (code == KS_SERIAL) {
        // Counted by its handler, between its two debug lines.
        kiv::ioctl::camera::send(r);
        write_back(r);
        return 0;
    }
    // Relaxed ordering is enough because the count orders nothing else. Codes forwarded to the
    // family are counted too.
    kiv::fetch_add_relaxed(dev->m_Ioctls, 1u);
    *bytes_returned = out_size;

    const CodeEntry *e = find_code(code);
    if (!e)
        return forward_to_family(dev, r);
    // The dispatcher does not enter the entry's tagged section; it calls the handler directly.
    const int rc = e->handler(r);
    // On failure bytes_returned goes to 0 and write_back is skipped, even when writeback is still
    // true.
    if (rc != 0) {
        *bytes_returned = 0;
        return rc;
    }
    // Handlers that answer a block themselves clear writeback, so the scalar does not overwrite
    // the first bytes of their answer.
    if (r.writeback)
        write_back(r);
    return 0;
}
