// The trace ring under concurrent lock-free writers (process and interrupt
// context) while another thread keeps replacing it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "harness/harness.h"
#include "dma/kiv_alloc.h"
#include "os/tb.h"
#include "os/tb_os.h"

using tb::harness::CoreTest;

class TraceStress : public CoreTest {};

TEST_F(TraceStress, WritersAndResizerNeverMeetAFreedRing)
{
    ASSERT_EQ(start({0x9C}), 0);
    // Channel 5 of the board: the tag word of every pair it writes is later expected to carry 5 in
    // its top four bits.
    Kiv_Dev *d = dev(5);
    std::atomic<bool> done{false};
    std::atomic<long> appended{0};

    // Each writer sets its own context flag and tags entries with its id in bits 16 and up and a
    // wrapping 16-bit count below, so the third writer's 70000th entry is 0x30000 | 0x116F.
    auto writer = [&](bool interrupt, kiv_u32 tag) {
        tb::set_interrupt_context(interrupt);
        kiv_u32 n = 0;
        while (!done.load(std::memory_order_relaxed)) {
            KivTrace(d, tag | (n++ & 0xFFFF));
            appended.fetch_add(1, std::memory_order_relaxed);
        }
        tb::set_interrupt_context(false);
    };
    std::vector<std::thread> writers;
    writers.emplace_back(writer, false, 0x10000);
    writers.emplace_back(writer, true, 0x20000);
    writers.emplace_back(writer, true, 0x30000);

    const kiv_u32 sizes[] = {1024, 2048, 1500, 4096, 1024};
    int resized = 0;
    const int rounds = tb::harness::stress_rounds(60);
    for (int round = 0; round < rounds; ++round) {
        // Odd rounds add one to the size, so round 1 asks for 2049 and round 2 for 1500, and odd
        // sizes are exercised too.
        const int rc = kiv_set_tracebuf_size(d, sizes[round % 5] + (round & 1));
        EXPECT_EQ(rc, 0);
        resized += rc == 0;
    }
    // let writers run a little on the last ring
    const long seen = appended.load();
    // Waits for a thousand more appends after the last resize.
    while (appended.load() < seen + 1000)
        std::this_thread::yield();
    done = true;
    for (auto &t : writers)
        t.join();

    EXPECT_EQ(resized, rounds);
    const kiv_u32 size = d->m_TraceBufSize;
    ASSERT_GE(size, 1024u);
    // Entries are pairs starting at index 2, so the write index stays even and leaves room for one
    // more pair.
    EXPECT_GE(d->m_TraceIdx, 2u);
    EXPECT_LE(d->m_TraceIdx + 2, size);
    EXPECT_EQ(d->m_TraceIdx % 2, 0u);
    // every written pair carries channel 5's nibble
    for (kiv_u32 i = 2; i + 1 < size; i += 2) {
        const kiv_u32 tagw = d->m_TraceBuf[i];
        // An all-zero pair was not written since the last resize, so it is skipped.
        if (tagw == 0 && d->m_TraceBuf[i + 1] == 0)
            continue;
        EXPECT_EQ(tagw >> 28, 5u) << i;
    }
    EXPECT_TRUE(stop());
}

// Lowering the buffer table lowers the ring size, which process context
// reads lock-free (slot numbers) while the resize runs.
TEST_F(TraceStress, TableResizeLowersTheRingSizeAtomically)
{
    ASSERT_EQ(start({0x10}), 0);
    Kiv_Dev *d = dev(1);
    // The ring holds 128 buffers while the table is lowered to 64, so the reader's clamping
    // depends on the size the resize writes.
    __atomic_store_n(&d->m_Numbufs, 128u, __ATOMIC_RELAXED);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load(std::memory_order_relaxed)) {
            const int slot = kiv_safe_bufnum(d, 99);
            // Buffer 99 maps to itself while the size is 128 and to 99 % 64 = 35 once it is 64.
            // Any other slot would mean a torn size.
            EXPECT_TRUE(slot == 99 || slot == 99 % 64) << slot;
        }
    });
    const int rounds = tb::harness::stress_rounds(200);
    for (int round = 0; round < rounds; ++round) {
        // Restored each round: lowering the table to 64 leaves m_Numbufs at 64, and raising it to
        // 256 does not raise it back, as the final check shows.
        __atomic_store_n(&d->m_Numbufs, 128u, __ATOMIC_RELAXED);
        ASSERT_EQ(kiv_set_max_rbufs(d, 64), 0);
        ASSERT_EQ(kiv_set_max_rbufs(d, 256), 0);
    }
    done = true;
    reader.join();
    EXPECT_EQ(__atomic_load_n(&d->m_Numbufs, __ATOMIC_RELAXED), 64u);
    __atomic_store_n(&d->m_Numbufs, 1u, __ATOMIC_RELAXED);
    EXPECT_TRUE(stop());
}
