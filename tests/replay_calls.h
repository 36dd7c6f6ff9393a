// What the interleaving tests share. An injected action runs on a thread
// of its own, so another thread of the subject's process, or another
// process, makes its control code there (not through Process::run); a
// replay's check names the point the action came at.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/kiv_internal.h"
#include "dma/kiv_dma.h"
#include "harness/harness.h"
#include "harness/interleave.h"
#include "os/tb_os.h"

namespace replay {

using tb::harness::Process;

// A control code of `p` made on the calling thread: the argument laid out
// in p's memory, and the answer copied back into `answer` when given.
inline int code_on_this_thread(Process &p, Kiv_Dev *d, kiv_u32 code, const void *arg,
                               kiv_u32 bytes, void *answer = nullptr)
{
    void *in = p.alloc(bytes);
    p.write(in, arg, bytes);
    kiv_ioctl_struct rec{};
    rec.controlCode = code;
    rec.inSize = rec.outSize = bytes;
    rec.inBuffer = rec.outBuffer = (kiv_u64)(uintptr_t)in;
    void *record = p.put(rec);
    int rc = 0;
    {
        tb::os::PidScope as(p.pid());
        rc = kiv_private_ioctl(d, KIV_IOCTL_CMD, record, 0);
    }
    if (answer)
        p.read(in, answer, bytes);
    return rc;
}

// A scalar code: its result, the answer into *answer.
inline int scalar_code(Process &p, Kiv_Dev *d, kiv_u32 code, kiv_u32 value,
                       kiv_u32 *answer = nullptr)
{
    return code_on_this_thread(p, d, code, &value, sizeof value, answer);
}

// KS_BUF over p's memory at addr.
inline int map_code(Process &p, Kiv_Dev *d, kiv_u32 index, void *addr, kiv_u32 bytes,
                    bool write = false)
{
    buf_args a{};
    a.addr = (kiv_u64)(uintptr_t)addr;
    a.index = index;
    a.size = bytes;
    a.writeflag = write ? 1 : 0;
    return code_on_this_thread(p, d, KS_BUF, &a, sizeof a);
}

// who's ring stopped and its channel's DMA cleared, on who's thread.
inline void stop_and_clear(Process &who, Kiv_Dev *d)
{
    who.run([&] {
        (void)scalar_code(who, d, KS_STOPBUF, 0);
        (void)kiv_clear_dma(d);
    });
}

// The opener q's register lock stands: its KS_TEST_LOCK_ON 1 answered
// `held` 0, the board (lock_dev's record) names q the holder, and another
// process's try through d fails.
inline void expect_opener_keeps_lock(Kiv_Dev *d, Kiv_Dev *lock_dev, const Process &q, int held,
                                     const std::string &where)
{
    EXPECT_EQ(held, 0) << where;
    EXPECT_EQ(lock_dev->m_RegLockHolder, q.pid()) << where << ": the opener's lock was released";
    Process other;
    int taken = 0;
    other.run([&] { taken = kiv_trylock_registers(d); });
    EXPECT_NE(taken, 0) << where << ": another process took the opener's lock";
}

// Buffer b of the channel has a list in place.
inline bool listed(const Kiv_Dev *d, int b) { return d->m_Rbufs[b].m_SglistSize != 0; }

inline int listed_count(const Kiv_Dev *d)
{
    int k = 0;
    for (int b = 0; b < d->m_MaxRbufs; ++b)
        k += listed(d, b);
    return k;
}

// Buffer b is the mapping of the program's memory at addr.
inline bool user_mapping_of(const Kiv_Dev *d, int b, const void *addr)
{
    return listed(d, b) && d->m_Rbufs[b].os.map.user_mem && d->m_Rbufs[b].m_user_address == addr;
}

inline std::string where_of(const tb::sched::Outcome &o)
{
    return "action at point " + std::to_string(o.injected_at) + " (" + o.where + ")";
}

// One-buffer transfers: read and write of user memory, and a write through
// the driver's pages (which copies the caller's data in first).
struct OneBuffer {
    const char *name;
    bool write;
    bool driver_pages;
};
inline constexpr OneBuffer kOneBuffer[] = {
    {"read", false, false},
    {"write", true, false},
    {"write through driver pages", true, true},
};

// A fresh core per replay, and the channel's owner p and another process q.
class TwoProcessReplay : public tb::harness::CoreTest {
protected:
    Kiv_Dev *d = nullptr;
    std::unique_ptr<Process> p, q;

    // One replay's start: a DMA board of the given id, d its minor's
    // channel, two fresh processes. Gives p's pid.
    kiv_pid_t fresh_on(int id, int minor = 0)
    {
        EXPECT_EQ(start_dma({id}), 0);
        d = dev(minor);
        if (d)
            d->m_ReadTimeout = d->m_WriteTimeout = 0; // a lost wake-up must not time out
        p = std::make_unique<Process>();
        q = std::make_unique<Process>();
        return p->pid();
    }

    // The engine moves and its interrupts are delivered until nothing moves.
    bool complete() { return run_to_rest(); }
};

} // namespace replay
