// Copy mode on a ring of output buffers: the caller's data is copied into
// the driver's pages before a start enters the critical section, once per
// queued slot, and the engine sends exactly those bytes; a free run copies
// nothing and sends what the pages hold.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/kiv_internal.h"
#include "dma/kiv_alloc.h"
#include "dma/kiv_dma.h"
#include "harness/harness.h"
#include "os/tb.h"
#include "os/tb_os.h"

using tb::harness::CoreTest;
using tb::harness::Process;
namespace sim = tb::board::sg;

namespace {

constexpr int kCamId = 0x16;

class CopyRing : public CoreTest {
protected:
    Kiv_Dev *d = nullptr;
    Process p;
    std::vector<uint8_t *> user;
    std::vector<size_t> sizes;

    // A ring of output buffers in copy mode, each mapped from its own user
    // buffer of the given size.
    void boot(std::vector<size_t> buffer_sizes)
    {
        ASSERT_EQ(start_dma({kCamId}), 0);
        d = dev(0);
        sizes = std::move(buffer_sizes);
        p.run([&] {
            ASSERT_EQ(kiv_set_kernel_buffers(d, 1), 2);
            kiv_start_critical_src(d, kiv::tag::kStartBuffers);
            d->m_Numbufs = d->m_ReportedNumbufs = (kiv_u32)sizes.size();
            kiv_SetVars(d, 0);
            kiv_end_critical_src(d, kiv::tag::kStartBuffers);
            for (size_t i = 0; i < sizes.size(); ++i) {
                user.push_back(static_cast<uint8_t *>(p.alloc(sizes[i])));
                ASSERT_EQ(kiv_map_buffer(d, (int)i, user[i], (kiv_u32)sizes[i], 1, nullptr), 0);
            }
        });
        d->m_ReadTimeout = d->m_WriteTimeout = 0;
    }

    std::vector<uint8_t> fill(size_t i, uint8_t seed)
    {
        std::vector<uint8_t> v(sizes[i]);
        for (size_t k = 0; k < v.size(); ++k)
            v[k] = (uint8_t)(seed + k * 7 + (k >> 12));
        p.write(user[i], v.data(), v.size());
        return v;
    }

    void start_buffers(kiv_u32 n)
    {
        p.run([&] { EXPECT_EQ(kiv_start_buffers(d, n), 0); });
    }

    // Sends until the engine has ended `buffers` output buffers in all.
    void send(unsigned buffers)
    {
        sim::Engine &eng = engine(0);
        EXPECT_TRUE(pump(0, [&] { return eng.snapshot().buffers_ended >= buffers; }))
            << "the engine ended " << eng.snapshot().buffers_ended << " of " << buffers
            << " buffers";
    }

    void release()
    {
        p.run([&] {
            kiv_abortdma(d);
            for (size_t i = 0; i < sizes.size(); ++i)
                EXPECT_EQ(kiv_unmap_buffer(d, (kiv_u32)i), 0) << "buffer " << i;
        });
    }
};

} // namespace

TEST_F(CopyRing, StartByCountSendsTheCallersBytesOfEveryQueuedSlot)
{
    // Three pages and a piece, one page, and less than one: entries end mid-page.
    boot({3 * 4096 + 100, 4096, 1000});
    const std::vector<uint8_t> data[] = {fill(0, 1), fill(1, 50), fill(2, 99)};
    start_buffers(4); // slot 0 goes twice
    send(4);
    EXPECT_EQ(d->m_Done, 4u);
    EXPECT_EQ(d->m_Prepared, 4u);
    std::vector<std::vector<uint8_t>> out = engine(0).output();
    ASSERT_EQ(out.size(), 4u);
    const size_t slot_of[] = {0, 1, 2, 0};
    for (size_t k = 0; k < out.size(); ++k)
        EXPECT_TRUE(out[k] == data[slot_of[k]]) << "buffer count " << k;

    // The next start copies the slot again: the caller's new bytes go out.
    const std::vector<uint8_t> again = fill(1, 200);
    engine(0).clear_output();
    start_buffers(2);
    send(6);
    out = engine(0).output();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[0] == again);
    EXPECT_TRUE(out[1] == data[2]);
    release();
}

TEST_F(CopyRing, FreeRunSendsWhatThePagesHoldWithoutCopying)
{
    boot({2 * 4096 + 8, 600});
    const std::vector<uint8_t> first[] = {fill(0, 3), fill(1, 33)};
    start_buffers(2);
    send(2);
    const size_t copies = tb::os::failed_user_copies();

    // New bytes in user memory: a free run does not copy them in.
    fill(0, 77);
    fill(1, 88);
    engine(0).clear_output();
    start_buffers(0);
    EXPECT_EQ(d->m_Freerun, 1u);
    send(2 + 5);
    std::vector<std::vector<uint8_t>> out = engine(0).output();
    ASSERT_GE(out.size(), 5u);
    for (size_t k = 0; k < 5; ++k)
        EXPECT_TRUE(out[k] == first[k % 2]) << "free-run buffer " << k;
    EXPECT_EQ(tb::os::failed_user_copies(), copies);
    release();
}
