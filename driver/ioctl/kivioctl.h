// The control dispatcher's frame as the code handlers see it: the staged
// argument as a bounded view, the decoded scalars, and the handler table
// entry. Handlers of each code group plug into the table in kivioctl.cpp.
#ifndef KIVIOCTL_H
#define KIVIOCTL_H

#include "base/kiv_internal.h"

namespace kiv::ioctl {

// The staged argument. A field read beyond the stage reads 0, a write
// beyond it is not made: no handler can reach past the stage, whatever
// sizes the caller claimed.
class ArgView {
  public:
    ArgView(kiv_u8 *bytes, kiv_u32 capacity) : bytes_(bytes), capacity_(capacity) {}

    kiv_u32 capacity() const { return capacity_; }
    kiv_u8 *bytes() const { return bytes_; }

    kiv_u32 rd(kiv_u32 off, kiv_u32 width) const
    {
        kiv_u32 v = 0;
        for (kiv_u32 i = 0; i < width && i < 4; ++i)
            if (off + i >= off && off + i < capacity_)
                v |= (kiv_u32)bytes_[off + i] << (8 * i);
        return v;
    }
    kiv_u64 rd64(kiv_u32 off) const { return rd(off, 4) | (kiv_u64)rd(off + 4, 4) << 32; }
    void wr(kiv_u32 off, kiv_u32 width, kiv_u32 v) const
    {
        for (kiv_u32 i = 0; i < width && i < 4; ++i)
            if (off + i >= off && off + i < capacity_)
                bytes_[off + i] = (kiv_u8)(v >> (8 * i));
    }
    void wr64(kiv_u32 off, kiv_u64 v) const
    {
        wr(off, 4, (kiv_u32)v);
        wr(off + 4, 4, (kiv_u32)(v >> 32));
    }
    // Copies at most n bytes of src to offset off, cut to the stage; the
    // bytes actually copied.
    kiv_u32 put(kiv_u32 off, const void *src, kiv_u32 n) const
    {
        if (off >= capacity_)
            return 0;
        const kiv_u32 room = capacity_ - off;
        const kiv_u32 m = n < room ? n : room;
        kiv_memcpy(bytes_ + off, src, m);
        return m;
    }

  private:
    kiv_u8 *bytes_;
    kiv_u32 capacity_;
};

// One request as the handlers see it.
struct Request {
    Kiv_Dev *dev;
    kiv_u32 code;
    kiv_u32 in_size;
    kiv_u32 out_size;
    ArgView arg;
    kiv_u8 byte_scalar;
    kiv_u16 scalar16;
    kiv_u32 scalar;
    kiv_u32 *bytes_returned;
    void *irp;
    bool writeback; // the scalar write-back runs after the handler
    const void *file; // the open file it came through, null when not named
};

// 0: done, write-back follows. Nonzero: returned at once with bytes
// returned 0 and no write-back.
using Handler = int (*)(Request &);

struct CodeEntry {
    kiv_u32 code;
    Handler handler;
    kiv_s8 tag; // critical-section tag of the code's own section, -1 none
};

// The register-lock pattern of the register codes: the access runs under
// the board's register lock and inside the critical section with the
// code's tag. A process that holds the lock to keep (on any channel of the
// board) runs it under that hold, which stays; otherwise the code holds
// the lock briefly, for its access only. 0, or the wait's error when a
// signal ended the wait for the lock (nothing was accessed then).
template <class Access>
[[nodiscard]] int with_register_lock(Kiv_Dev *dev, const char *busy_message, int tag,
                                     Access &&access)
{
    int took = kiv_take_registers_briefly(dev, 0);
    if (took == kiv::kRegLockBusy) {
        if (kiv::dbg_enabled(dev, 4, KIV_DBG_IOCTL)) {
            kiv::dbg_prefix(dev);
            kiv_printk("%s", busy_message);
        }
        took = kiv_take_registers_briefly(dev, 1);
    }
    // Anything but a hold (a wait's error) ends the code without the access.
    if (took != 0 && took != 1)
        return took < 0 ? took : -4;
    kiv_start_critical_src(dev, tag);
    access();
    kiv_end_critical_src(dev, tag);
    if (took == 1)
        kiv_drop_registers_briefly(dev);
    return 0;
}

} // namespace kiv::ioctl

struct KivIoctlName {
    kiv_u32 code;
    const char *name;
};

extern "C" {
extern const KivIoctlName kiv_ioctl_names[];
extern const char kiv_library_version[128];
extern const char kiv_build_id[128];
const char *get_ioctl_name(kiv_u32 code);
// The codes of the dispatcher's groups, in table order, at most room of
// them into out; how many there are. For tools that must reach every code.
kiv_u32 kiv_ioctl_common_codes(kiv_u32 *out, kiv_u32 room);
}

#endif // KIVIOCTL_H
