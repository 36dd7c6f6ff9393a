// What the family tests share: a board with its family's causes, event
// registration through the control codes, and one input buffer in flight
// on channel 0 with a process sleeping on it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/kiv_internal.h"
#include "board/board_irq.h"
#include "board/family_blocks.h"
#include "dma/kiv_alloc.h"
#include "dma/kiv_dma.h"
#include "harness/harness.h"
#include "os/tb_os.h"

namespace family_tests {

using tb::harness::CoreTest;
using tb::harness::Process;

class FamilyBoardTest : public CoreTest {
protected:
    Kiv_Dev *d = nullptr;
    Process p;
    int rc = 1;          // the sleeping wait's result
    bool waiting = false;

    void boot(int id)
    {
        tb::harness::StartOptions o;
        o.profiles.push_back(tb::board::family_board_profile());
        ASSERT_EQ(start({id}, o), 0);
        d = dev(0);
        kiv_set_debug_mask(d, 10, KIV_DBG_ALL);
        tb::os::clear_log();
        tb::board::clear_accesses();
    }

    Kiv_Dev *c0() { return d->m_chan0_p; }

    tb::harness::Reply code(uint32_t c, std::vector<uint8_t> in, uint32_t out_size)
    {
        tb::harness::Request r;
        r.code = c;
        r.in = std::move(in);
        r.out_size = out_size;
        return tb::harness::ioctl(p, d, r);
    }

    static std::vector<uint8_t> u32(uint32_t v)
    {
        return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    }
    static std::vector<uint8_t> u16(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }

    // Registers an event as a user program does. Until the event codes
    // keep the registration themselves, the test records it.
    void add_event(uint32_t id)
    {
        const auto r = code(KS_ADD_EVENT_FUNC, u32(id), 4);
        ASSERT_EQ(r.result, 0);
        if (id < KIV_NUM_EVENTS && c0()->m_EventRefs[id] == 0)
            c0()->m_EventRefs[id] = 1;
    }
    void del_event(uint32_t id)
    {
        ASSERT_EQ(code(KS_DEL_EVENT_FUNC, u32(id), 4).result, 0);
        if (id < KIV_NUM_EVENTS)
            c0()->m_EventRefs[id] = 0;
    }

    kiv_u32 tag_count(int tag) { return c0()->m_lock_array[tag]; }

    // Delivers while the line is up (bounded); the number delivered.
    int drain()
    {
        int n = 0;
        while (board(0).line() && n < 8) {
            board(0).interrupt();
            ++n;
        }
        return n;
    }

    // The board's DMA interrupt enable, as a ring start sets it.
    void enable_dma()
    {
        kiv_start_critical_src(d, kiv::tag::kStartBuffers);
        kiv_enable_dma_interrupt(d);
        kiv_end_critical_src(d, kiv::tag::kStartBuffers);
    }

    // One input buffer started on channel 0, its first page taken by the
    // engine, the ready interrupt served: the buffer is in flight and
    // nothing is pending.
    void start_input_buffer()
    {
        const kiv_u32 size = 4096;
        p.run([&] {
            ASSERT_EQ(kiv_set_kernel_buffers(d, 0), 2);
            kiv_start_critical_src(d, kiv::tag::kStartBuffers);
            d->m_Numbufs = d->m_ReportedNumbufs = 2;
            kiv_SetVars(d, 0);
            kiv_end_critical_src(d, kiv::tag::kStartBuffers);
            void *user = p.alloc(size);
            ASSERT_EQ(kiv_map_buffer(d, 0, user, size, 0, nullptr), 0);
        });
        d->m_FirstFlush = d->m_DoFlush = 0;
        d->m_DoStartDma = d->m_DoReadStart = d->m_DoReadEnd = d->m_DoEndDma = 0;
        d->m_ReadTimeout = 0;
        p.run([&] { ASSERT_EQ(kiv_start_buffers(d, 1), 0); });
        drain();
        ASSERT_FALSE(board(0).line());
        ASSERT_EQ(d->m_Done, 0u);
    }

    // A process sleeps until buffer 1 is done.
    void sleep_on_buffer()
    {
        d->m_WaitIrp = 1;
        d->m_Wait = 1;
        rc = 1;
        p.start([this] { rc = kiv_waitdma(d); });
        waiting = true;
        ASSERT_TRUE(tb::os::wait_for_sleepers(d->os.wait, 1));
    }
    int wait_result()
    {
        if (waiting)
            p.join();
        waiting = false;
        return rc;
    }

    void TearDown() override
    {
        if (waiting) {
            kiv_wakeup_dma(d);
            p.join();
            waiting = false;
        }
        CoreTest::TearDown();
    }

    // Channel 0's trace values, oldest first.
    std::vector<kiv_u32> trace()
    {
        std::vector<kiv_u32> v;
        Kiv_Dev *t = c0();
        const kiv_u32 n = t->m_TraceEntrys / 2;
        for (kiv_u32 i = 0; i < n && 2 + 2 * i + 1 < t->m_TraceBufSize; ++i)
            v.push_back(t->m_TraceBuf[2 + 2 * i + 1]);
        return v;
    }
};

} // namespace family_tests
