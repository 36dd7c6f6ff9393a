// Ring buffer memory: mapping for the DMA owner, the list bookkeeping, the
// releases, buffer modes, driver pages for mmap and the copy-mode transfers,
// over the stand-in OS layer's buffer memory and bus.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "harness/harness.h"
#include "dma/kiv_alloc.h"
#include "os/tb.h"
#include "os/tb_os.h"

using tb::harness::CoreTest;
using tb::harness::Process;

namespace {

constexpr size_t kPage = KIV_PAGE_SIZE;
constexpr int kCamera = 0x16; // one channel
constexpr int kBoard0 = 0;    // board id 0: output buffers end without the flag

size_t outstanding_with_tag(const char *tag)
{
    size_t n = 0;
    for (const auto &a : tb::os::outstanding_allocations())
        n += a.tag == tag;
    return n;
}

KivPCISg entry(Kiv_Dev *dev, rbuf *rb, int i)
{
    KivPCISg *e = kiv_get_sg_address_for_page(dev, rb, i);
    return e ? *e : KivPCISg{0xDEADBEEF, 0xDEADBEEF};
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 12));
    return v;
}

} // namespace

class Buffers : public CoreTest {
protected:
    Kiv_Dev *d = nullptr;

    void start_one(int id = kCamera)
    {
        ASSERT_EQ(start({id}), 0);
        d = dev(0);
        ASSERT_NE(d, nullptr);
    }
    rbuf &rb(int i) { return d->m_Rbufs[i]; }
    int map(Process &p, int buf, void *addr, kiv_u32 size, kiv_u32 dir)
    {
        int r = 0;
        p.run([&] { r = kiv_map_buffer(d, buf, addr, size, dir, nullptr); });
        return r;
    }
    int unmap(Process &p, int buf)
    {
        int r = 0;
        p.run([&] { r = kiv_unmap_buffer(d, (kiv_u32)buf); });
        return r;
    }
    int set_mode(Process &p, int mode)
    {
        int r = 0;
        p.run([&] { r = kiv_set_kernel_buffers(d, mode); });
        return r;
    }
    int alloc_kernel(Process &p, int buf, unsigned long size)
    {
        int r = 0;
        p.run([&] { r = kiv_alloc_kernel_buffer(d, buf, size); });
        return r;
    }
    // The host bytes of a buffer's data page.
    uint8_t *host_page(int buf, int page)
    {
        return static_cast<uint8_t *>(rb(buf).os.map.page_addresses[page]);
    }
};

// ---- entry lookup ------------------------------------------------------------------

TEST_F(Buffers, EntryLookupWalksTheSgPagesInOrder)
{
    start_one();
    Process p;
    // 612 data pages: one full SG page of 512 entries and one of 100.
    const size_t bytes = 612 * kPage;
    void *u = p.alloc(bytes);
    ASSERT_EQ(set_mode(p, 0), 2);
    ASSERT_EQ(map(p, 0, u, bytes, 0), 0);
    rbuf &r = rb(0);
    ASSERT_EQ(r.AllocatedEntries, 2u);
    ASSERT_EQ(r.m_nChunks, 2u);
    EXPECT_EQ(r.AllocatedSgList[0].size, 512u * 8);
    EXPECT_EQ(r.AllocatedSgList[1].size, 100u * 8);

    struct Case {
        int index;
        int range; // -1: not found
        int offset;
    };
    const Case cases[] = {{0, 0, 0},   {511, 0, 511}, {512, 1, 0}, {611, 1, 99},
                          {612, -1, 0}, {-1, -1, 0},   {100000, -1, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.index);
        KivPCISg *e = kiv_get_sg_address_for_page(d, &r, c.index);
        if (c.range < 0) {
            EXPECT_EQ(e, nullptr);
            continue;
        }
        EXPECT_EQ(e, r.AllocatedSgList[c.range].addr + c.offset);
        // Each entry names its own page of the user's buffer.
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(tb::os::bus_to_host(e->busaddr, kPage),
                  p.view(static_cast<char *>(u) + (size_t)c.index * kPage, kPage));
    }
    // A resize that keeps one chunk hides the entries of the other.
    r.m_nChunks = 1;
    EXPECT_NE(kiv_get_sg_address_for_page(d, &r, 511), nullptr);
    EXPECT_EQ(kiv_get_sg_address_for_page(d, &r, 512), nullptr);
    r.m_nChunks = 2;
    EXPECT_EQ(r.m_SglistSize, 612u * 8);
    EXPECT_EQ(r.SgEntries, 612u);
    EXPECT_EQ(entry(d, &r, 611).count, KIV_SG_END | kPage);
    EXPECT_EQ(entry(d, &r, 610).count, kPage);
}

// ---- mapping -------------------------------------------------------------------------

TEST_F(Buffers, EndFlagFollowsBoardIdAndDirection)
{
    struct Case {
        int id;
        kiv_u32 dir;
        bool flag;
    };
    const Case cases[] = {{kBoard0, 1, false}, {kBoard0, 0, true}, {kCamera, 1, true},
                          {kCamera, 0, true}};
    ASSERT_EQ(start({kBoard0, kCamera}), 0);
    Process p;
    for (const Case &c : cases) {
        SCOPED_TRACE("id " + std::to_string(c.id) + " dir " + std::to_string(c.dir));
        d = dev(c.id == kBoard0 ? 0 : 2);
        if (d->m_use_kernel_buffers) { // user buffers
            ASSERT_EQ(set_mode(p, 0), 2);
        }
        // An odd start and length: three pages, the first entry mid-page.
        void *u = static_cast<char *>(p.alloc(3 * kPage)) + 100;
        const kiv_u32 size = 2 * kPage + 50;
        ASSERT_EQ(map(p, 0, u, size, c.dir), 0);
        rbuf &r = rb(0);
        ASSERT_EQ(r.SgEntries, 3u);
        EXPECT_EQ(r.m_WriteFlag, c.dir);
        EXPECT_EQ(d->m_WriteFlag, c.dir);
        EXPECT_EQ(r.os.map.rw, c.dir);
        EXPECT_EQ(r.m_XferSize, size);
        EXPECT_EQ(entry(d, &r, 0).count, kPage - 100);
        EXPECT_EQ(entry(d, &r, 1).count, kPage);
        EXPECT_EQ(entry(d, &r, 2).count, (c.flag ? KIV_SG_END : 0u) | 150u);
        EXPECT_EQ(r.m_FirstAddr, entry(d, &r, 0).busaddr);
        EXPECT_EQ(tb::os::bus_to_host(r.m_FirstAddr, 1), p.view(u, 1));
        EXPECT_EQ(r.m_SgVirtAddr, reinterpret_cast<kiv_u32 *>(r.AllocatedSgList[0].addr));
        EXPECT_EQ(r.SgChunksList, r.os.map.chunks);
        EXPECT_EQ(r.m_SgUsed, 24u);
        EXPECT_EQ(r.m_Idx, 0u);
        EXPECT_EQ(r.is_adjusted, 0u);
        EXPECT_EQ(d->dma_pid, p.pid());
        EXPECT_EQ(unmap(p, 0), 0);
    }
}

TEST_F(Buffers, OneEntryBufferEndsOnItsOnlyEntry)
{
    start_one();
    Process p;
    void *u = p.alloc(kPage);
    ASSERT_EQ(set_mode(p, 0), 2);
    ASSERT_EQ(map(p, 0, u, 64, 0), 0);
    EXPECT_EQ(entry(d, &rb(0), 0).count, KIV_SG_END | 64u);
    EXPECT_EQ(tb::os::bus_to_host(rb(0).m_FirstAddr, 64), p.view(u, 64));
    EXPECT_EQ(kiv_get_sg_address_for_page(d, &rb(0), 1), nullptr);
}

TEST_F(Buffers, OwnerIsSetByTheFirstMappingAndGuardsTheChannel)
{
    start_one();
    Process owner, other;
    void *a = owner.alloc(2 * kPage);
    void *b = other.alloc(2 * kPage);
    ASSERT_EQ(set_mode(owner, 0), 2);

    // Refusals that change nothing: a bad number, size 0.
    EXPECT_EQ(map(owner, -1, a, kPage, 0), -22);
    EXPECT_EQ(map(owner, d->m_MaxRbufs, a, kPage, 0), -22);
    EXPECT_EQ(map(owner, 0, a, 0, 0), -22);
    EXPECT_EQ(d->dma_pid, 0);
    EXPECT_EQ(tb::os::live_mappings(), 0u);

    ASSERT_EQ(map(owner, 0, a, kPage, 0), 0);
    EXPECT_EQ(d->dma_pid, owner.pid());
    const KivMemMapping before = rb(0).os.map;
    const kiv_u32 list = rb(0).m_SglistSize;

    // Another process can neither map nor release nor switch modes.
    EXPECT_EQ(map(other, 0, b, kPage, 1), -22);
    EXPECT_EQ(map(other, 1, b, kPage, 1), -22);
    EXPECT_EQ(unmap(other, 0), -22);
    EXPECT_EQ(alloc_kernel(other, 0, kPage), -22);
    EXPECT_EQ(rb(0).m_SglistSize, list);
    EXPECT_EQ(rb(0).m_WriteFlag, 0u);
    EXPECT_EQ(rb(0).os.map.page_list_ptrs, before.page_list_ptrs);
    EXPECT_EQ(rb(1).m_SglistSize, 0u);
    EXPECT_EQ(d->dma_pid, owner.pid());
    EXPECT_EQ(tb::harness::log_count("DMA ID already set to something different"), 2u);

    // The owner maps more; unmapping keeps the ownership.
    EXPECT_EQ(map(owner, 1, a, kPage, 1), 0);
    EXPECT_EQ(unmap(owner, 0), 0);
    EXPECT_EQ(unmap(owner, 1), 0);
    EXPECT_EQ(d->dma_pid, owner.pid());
    EXPECT_EQ(map(other, 0, b, kPage, 0), -22);
}

TEST_F(Buffers, FailedMappingsLeaveNoOwnerAndNoList)
{
    start_one();
    Process p;
    void *u = p.alloc(4 * kPage);
    ASSERT_EQ(set_mode(p, 0), 2);

    // The OS layer's set-up fails: its value comes back.
    tb::os::fail_nth_mem_map(1);
    EXPECT_EQ(map(p, 0, u, 4 * kPage, 1), -12);
    EXPECT_EQ(d->dma_pid, 0);
    EXPECT_EQ(rb(0).m_SglistSize, 0u);
    EXPECT_EQ(rb(0).m_WriteFlag, 1u); // the direction is recorded first
    EXPECT_TRUE(tb::os::log_contains("Failed memory map setup: kiv_BuildSgList"));

    // The range table cannot be had: -1, no table, no list, no owner; the
    // OS layer's mapping stays until the buffer is released.
    tb::os::fail_alloc_tag("AllocatedSgList");
    EXPECT_EQ(map(p, 0, u, 4 * kPage, 1), -1);
    tb::os::clear_alloc_faults();
    EXPECT_EQ(d->dma_pid, 0);
    EXPECT_EQ(rb(0).m_SglistSize, 0u);
    EXPECT_EQ(rb(0).AllocatedSgList, nullptr);
    EXPECT_EQ(rb(0).AllocatedEntries, 0u);
    EXPECT_EQ(rb(0).SgChunksList, nullptr);
    EXPECT_TRUE(tb::os::log_contains(
        "Failed to allocate memory for scatter gather list: kiv_allocate_sglist"));
    EXPECT_GT(tb::os::live_mappings(), 0u);
    EXPECT_EQ(unmap(p, 0), 0);
    EXPECT_EQ(tb::os::live_mappings(), 0u);

    // And the buffer maps fine afterwards.
    EXPECT_EQ(map(p, 0, u, 4 * kPage, 1), 0);
    EXPECT_EQ(d->dma_pid, p.pid());
}

TEST_F(Buffers, PageCountsBeyondSixteenBitsAreRefused)
{
    start_one();
    Process p;
    void *u = p.alloc(kPage);
    ASSERT_EQ(set_mode(p, 0), 2);
    const kiv_u32 max = kiv::buf::kMaxPages * kPage;
    EXPECT_EQ(map(p, 0, u, max + 1, 0), -22);
    // Mid-page, the same length needs one page more.
    EXPECT_EQ(map(p, 0, static_cast<char *>(u) + 1, max, 0), -22);
    EXPECT_EQ(alloc_kernel(p, 0, (unsigned long)max + 1), -22);
    EXPECT_EQ(d->dma_pid, 0);
    EXPECT_EQ(tb::os::live_mappings(), 0u);
}

TEST_F(Buffers, RemapReleasesTheOldListAndReusesTheRangeTable)
{
    start_one();
    Process p;
    // 1100 pages need three SG pages.
    void *big = p.alloc(1100 * kPage);
    void *small = p.alloc(kPage);
    ASSERT_EQ(set_mode(p, 0), 2);
    d->m_Numbufs = 2;
    ASSERT_EQ(map(p, 0, big, 1100 * kPage, 0), 0);
    ASSERT_EQ(map(p, 1, small, kPage, 0), 0);
    KivMemRange *table = rb(0).AllocatedSgList;
    ASSERT_EQ(rb(0).AllocatedEntries, 3u);
    EXPECT_EQ(outstanding_with_tag("AllocatedSgList"), 2u);
    const size_t mappings = tb::os::live_mappings();
    const unsigned long attempts = tb::os::allocation_attempts();

    // Remapped smaller without a release in between: the old pages go
    // first, the table stays, its surplus records name nothing.
    ASSERT_EQ(map(p, 0, small, kPage, 0), 0);
    EXPECT_EQ(tb::os::live_mappings(), mappings);
    EXPECT_EQ(tb::os::allocation_attempts(), attempts);
    EXPECT_EQ(rb(0).AllocatedSgList, table);
    EXPECT_EQ(rb(0).AllocatedEntries, 3u);
    EXPECT_EQ(rb(0).m_nChunks, 1u);
    EXPECT_EQ(table[1].addr, nullptr);
    EXPECT_EQ(table[2].addr, nullptr);

    // SG pages count the table's full length: 0 is buffer 0's, 1 and 2 are
    // beyond its mapping, 3 is buffer 1's, 4 is past the ring.
    EXPECT_EQ(kiv_get_sglistmem_page(d, 0), kiv_virt_to_page(table[0].addr));
    EXPECT_EQ(kiv_get_sglistmem_page(d, 1), nullptr);
    EXPECT_EQ(kiv_get_sglistmem_page(d, 2), nullptr);
    EXPECT_EQ(kiv_get_sglistmem_page(d, 3), kiv_virt_to_page(rb(1).AllocatedSgList[0].addr));
    EXPECT_NE(kiv_get_sglistmem_page(d, 3), nullptr);
    EXPECT_EQ(kiv_get_sglistmem_page(d, 4), nullptr);

    // Growing again replaces the table.
    ASSERT_EQ(map(p, 0, big, 1100 * kPage, 0), 0);
    EXPECT_EQ(rb(0).AllocatedEntries, 3u);
    EXPECT_EQ(outstanding_with_tag("AllocatedSgList"), 2u);
}

// ---- releasing ------------------------------------------------------------------------

TEST_F(Buffers, UnmapClearsTheListButKeepsTableAndOwner)
{
    start_one();
    Process p;
    void *u = p.alloc(3 * kPage);
    ASSERT_EQ(set_mode(p, 0), 2);
    ASSERT_EQ(map(p, 0, u, 3 * kPage, 1), 0);
    KivMemRange *table = rb(0).AllocatedSgList;
    ASSERT_NE(table, nullptr);

    ASSERT_EQ(unmap(p, 0), 0);
    const rbuf &r = rb(0);
    EXPECT_EQ(r.m_SglistSize, 0u);
    EXPECT_EQ(r.SgEntries, 0u);
    EXPECT_EQ(r.SgChunksList, nullptr);
    EXPECT_EQ(r.m_nChunks, 0u);
    EXPECT_EQ(r.InitialChunks, 0u);
    EXPECT_EQ(r.m_FirstAddr, 0u);
    EXPECT_EQ(r.m_SgVirtAddr, nullptr);
    EXPECT_EQ(r.AllocatedSgList, table);
    EXPECT_EQ(table[0].addr, nullptr);
    EXPECT_EQ(r.os.map.page_list_ptrs, nullptr);
    EXPECT_EQ(r.os.map.chunks, nullptr);
    EXPECT_EQ(tb::os::live_mappings(), 0u);
    EXPECT_EQ(kiv_get_sg_address_for_page(d, &rb(0), 0), nullptr);
    EXPECT_EQ(d->dma_pid, p.pid());
    // Nothing to release, and numbers outside the table, are no errors.
    EXPECT_EQ(unmap(p, 0), 0);
    EXPECT_EQ(unmap(p, d->m_MaxRbufs), 0);
}

TEST_F(Buffers, BuffersTheEngineMayUseAreNeitherRemappedNorReleased)
{
    start_one();
    Process p;
    void *u = p.alloc(kPage);
    ASSERT_EQ(set_mode(p, 0), 2);
    d->m_Numbufs = 4;
    for (int b = 0; b < 4; ++b)
        ASSERT_EQ(map(p, b, u, kPage, 0), 0);

    // Active, or the buffer whose pages are being loaded.
    rb(2).m_Active = 1;
    EXPECT_EQ(map(p, 2, u, kPage, 0), -22);
    EXPECT_EQ(unmap(p, 2), -22);
    rb(2).m_Active = 0;
    d->m_CurSg = &rb(3);
    EXPECT_EQ(unmap(p, 3), -22);
    d->m_CurSg = nullptr;

    // Queued on an active channel: counts 5 and 6 are slots 1 and 2.
    d->m_DmaActive = 1;
    d->m_Done = 5;
    d->m_Todo = 7;
    const int busy[] = {0, 1, 1, 0};
    for (int b = 0; b < 4; ++b)
        EXPECT_EQ(unmap(p, b), busy[b] ? -22 : 0) << "buffer " << b;
    EXPECT_NE(rb(1).m_SglistSize, 0u);
    EXPECT_EQ(rb(0).m_SglistSize, 0u);
    // A free run holds every buffer; the mode switch is refused whole.
    d->m_Freerun = 1;
    EXPECT_EQ(map(p, 0, u, kPage, 0), -22);
    d->m_Freerun = 0;
    d->m_DmaActive = 0;
    // An idle channel releases them.
    EXPECT_EQ(unmap(p, 1), 0);
    EXPECT_EQ(unmap(p, 2), 0);
    EXPECT_EQ(tb::os::live_mappings(), 0u);
}

TEST_F(Buffers, PersistentDriverBuffersSurviveUnmapping)
{
    start_one();
    Process p;
    void *u = p.alloc(2 * kPage);
    ASSERT_EQ(set_mode(p, 2 | 4), 2);
    ASSERT_EQ(map(p, 0, u, 2 * kPage, 0), 0);
    ASSERT_EQ(rb(0).os.map.user_mem, 0u); // driver pages
    EXPECT_EQ(rb(0).os.map.user_addr, (unsigned long)u);
    void *page0 = rb(0).os.map.page_addresses[0];
    std::memset(page0, 0x3C, kPage);
    const kiv_u32 list = rb(0).m_SglistSize;

    ASSERT_EQ(unmap(p, 0), 0);
    EXPECT_EQ(rb(0).m_SglistSize, list);
    EXPECT_EQ(rb(0).os.map.user_addr, 0u);
    EXPECT_EQ(rb(0).os.map.page_addresses[0], page0);
    EXPECT_NE(kiv_get_sglistmem_page(d, 0), nullptr);
    EXPECT_NE(kiv_get_dmamem_page(d, 1), nullptr);

    // Mapped again: the same pages, with their data.
    ASSERT_EQ(map(p, 0, u, 2 * kPage, 1), 0);
    EXPECT_EQ(rb(0).os.map.page_addresses[0], page0);
    EXPECT_EQ(static_cast<uint8_t *>(page0)[kPage - 1], 0x3C);

    // Without the persistent bit the next unmap releases them.
    ASSERT_EQ(set_mode(p, 2), 2 | 4);
    ASSERT_EQ(unmap(p, 0), 0);
    EXPECT_EQ(rb(0).m_SglistSize, 0u);
    EXPECT_EQ(tb::os::live_mappings(), 0u);
}

TEST_F(Buffers, DroppedRecordsReleaseEverything)
{
    start_one();
    Process p;
    void *u = p.alloc(kPage);
    ASSERT_EQ(set_mode(p, 0), 2);
    for (int b = 0; b < 3; ++b)
        ASSERT_EQ(map(p, b, u, kPage, 0), 0);
    ASSERT_EQ(outstanding_with_tag("AllocatedSgList"), 3u);
    ASSERT_EQ(kiv_set_max_rbufs(d, 1), 0);
    EXPECT_EQ(outstanding_with_tag("AllocatedSgList"), 1u);
    EXPECT_EQ(tb::os::live_mappings(), 2u); // buffer 0's pages and list
    EXPECT_NE(rb(0).m_SglistSize, 0u);
}

// ---- buffer modes ----------------------------------------------------------------------

TEST_F(Buffers, ModeSwitchesReportThePreviousBits)
{
    start_one();
    Process p;
    void *u = p.alloc(kPage);
    EXPECT_EQ(set_mode(p, -1), 2); // a query changes nothing
    EXPECT_EQ(d->m_mmap_buffers, 1u);
    EXPECT_EQ(d->m_use_kernel_buffers, 1u);

    d->m_Numbufs = 2;
    ASSERT_EQ(map(p, 0, u, kPage, 1), 0);
    ASSERT_EQ(map(p, 1, u, kPage, 1), 0);
    ASSERT_EQ(rb(0).os.map.user_mem, 0u);

    // Copy mode keeps driver buffers: nothing is released.
    EXPECT_EQ(set_mode(p, 1), 2);
    EXPECT_EQ(d->m_use_buffer_copy, 1u);
    EXPECT_EQ(d->m_mmap_buffers, 0u);
    EXPECT_EQ(d->m_use_kernel_buffers, 1u);
    EXPECT_NE(rb(1).m_SglistSize, 0u);

    // Another process may not leave the driver-buffer modes.
    Process other;
    EXPECT_EQ(set_mode(other, 0), -22);
    EXPECT_EQ(d->m_use_kernel_buffers, 1u);
    EXPECT_NE(rb(0).m_SglistSize, 0u);

    // Leaving them releases buffers 0..m_Numbufs-1.
    EXPECT_EQ(set_mode(p, 0), 1);
    EXPECT_EQ(d->m_use_kernel_buffers, 0u);
    EXPECT_EQ(d->m_use_buffer_copy, 0u);
    EXPECT_EQ(rb(0).m_SglistSize, 0u);
    EXPECT_EQ(rb(1).m_SglistSize, 0u);
    EXPECT_EQ(tb::os::live_mappings(), 0u);

    EXPECT_EQ(set_mode(p, 7 | 0x100), 0);
    EXPECT_EQ(d->m_use_buffer_copy, 1u);
    EXPECT_EQ(d->m_mmap_buffers, 1u);
    EXPECT_EQ(d->m_persistent_buffers, 1u);
    EXPECT_EQ(set_mode(p, 4), 7); // persistent alone: no driver buffers
    EXPECT_EQ(d->m_use_kernel_buffers, 0u);
}

TEST_F(Buffers, ModeSwitchIsRefusedWhileTheEngineHoldsABuffer)
{
    start_one();
    Process p;
    void *u = p.alloc(kPage);
    ASSERT_EQ(map(p, 0, u, kPage, 0), 0);
    rb(0).m_Active = 1;
    EXPECT_EQ(set_mode(p, 0), -22);
    EXPECT_EQ(d->m_use_kernel_buffers, 1u);
    EXPECT_NE(rb(0).m_SglistSize, 0u);
    rb(0).m_Active = 0;
    EXPECT_EQ(set_mode(p, 0), 2);
    EXPECT_EQ(tb::os::live_mappings(), 0u);
}

// ---- driver pages for mmap ----------------------------------------------------------------

TEST_F(Buffers, AllocKernelBufferKeepsOrReplacesPagesByCount)
{
    start_one();
    Process p;
    ASSERT_EQ(alloc_kernel(p, 0, 2 * kPage), 0);
    ASSERT_EQ(rb(0).os.map.npages, 2u);
    void **pages = rb(0).os.map.page_addresses;

    struct Case {
        unsigned long size;
        int npages;
        bool same;
    };
    const Case cases[] = {{2 * kPage, 2, true}, {kPage + 1, 2, true}, {3 * kPage, 3, false},
                          {0, 0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(alloc_kernel(p, 0, c.size), 0);
        EXPECT_EQ(rb(0).os.map.npages, c.npages);
        if (c.same) {
            EXPECT_EQ(rb(0).os.map.page_addresses, pages);
        }
        pages = rb(0).os.map.page_addresses;
    }
    EXPECT_EQ(rb(0).os.map.page_addresses, nullptr);
    EXPECT_EQ(alloc_kernel(p, -1, kPage), -22);
    EXPECT_EQ(alloc_kernel(p, d->m_MaxRbufs, kPage), -22);
    // The OS layer's failure comes back; the old pages went first.
    ASSERT_EQ(alloc_kernel(p, 0, kPage), 0);
    tb::os::fail_nth_mem_map(1);
    EXPECT_EQ(alloc_kernel(p, 0, 2 * kPage), -12);
    EXPECT_EQ(rb(0).os.map.page_addresses, nullptr);
    EXPECT_EQ(tb::os::live_mappings(), 0u);
}

// A ring mapped over a process's own memory, then switched to the
// driver-buffer modes (which keeps the ring): the page lookup behind the
// driver-buffer mmap hands out driver pages only, never the owner's pinned
// pages to whoever maps the channel. The driver pages of the same ring
// still map.
TEST_F(Buffers, DataPageLookupsNeverHandOutAProcesssOwnPages)
{
    start_one();
    Process owner;
    void *u = owner.alloc(2 * kPage);
    ASSERT_EQ(set_mode(owner, 0), 2);
    d->m_Numbufs = 2;
    ASSERT_EQ(map(owner, 0, u, 2 * kPage, 0), 0);
    ASSERT_NE(rb(0).os.map.npages, 0u);
    for (int mode : {2, 1, 6}) {
        SCOPED_TRACE(mode);
        ASSERT_GE(set_mode(owner, mode), 0);
        ASSERT_NE(rb(0).m_SglistSize, 0u) << "the switch kept the ring";
        EXPECT_EQ(kiv_get_dmamem_page(d, 0), nullptr) << "the owner's own page handed out";
        EXPECT_EQ(kiv_get_dmamem_page(d, 1), nullptr);
    }
    ASSERT_EQ(alloc_kernel(owner, 1, kPage), 0);
    const unsigned long first = rb(0).os.map.npages;
    void *got = kiv_get_dmamem_page(d, first);
    EXPECT_NE(got, nullptr);
    EXPECT_EQ(got, rb(1).os.map.page_list_ptrs[0]->page);
}

TEST_F(Buffers, DataPageLookupsNumberTheRingsPages)
{
    start_one();
    Process p;
    d->m_Numbufs = 3;
    ASSERT_EQ(alloc_kernel(p, 0, 3 * kPage), 0);
    ASSERT_EQ(alloc_kernel(p, 1, 2 * kPage), 0);
    // Buffer 2 holds none; buffer 3 is outside the ring.
    ASSERT_EQ(alloc_kernel(p, 3, kPage), 0);

    const struct {
        unsigned long page;
        int buf;
        int k;
    } cases[] = {{0, 0, 0}, {2, 0, 2}, {3, 1, 0}, {4, 1, 1}, {5, -1, 0}, {1000, -1, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.page);
        void *got = kiv_get_dmamem_page(d, c.page);
        if (c.buf < 0) {
            EXPECT_EQ(got, nullptr);
        } else {
            EXPECT_NE(got, nullptr);
            EXPECT_EQ(got, rb(c.buf).os.map.page_list_ptrs[c.k]->page);
        }
    }
    EXPECT_EQ(kiv_get_dmamem_page(nullptr, 0), nullptr);

    // A buffer whose pages are hidden (being replaced) gives nothing.
    KivMemList **saved = rb(1).os.map.page_list_ptrs;
    rb(1).os.map.page_list_ptrs = nullptr;
    EXPECT_EQ(kiv_get_dmamem_page(d, 3), nullptr);
    EXPECT_TRUE(tb::os::log_contains("kiv_get_dmamem_page: Error pages not mapped"));
    rb(1).os.map.page_list_ptrs = saved;

    // Without driver buffers there is nothing to map.
    ASSERT_EQ(set_mode(p, 0), 2);
    EXPECT_EQ(kiv_get_dmamem_page(d, 0), nullptr);
    EXPECT_TRUE(tb::os::log_contains("get_dmamem_page called w/o kernel buffers"));
}

TEST_F(Buffers, SgPageLookupsWorkInEveryMode)
{
    start_one();
    Process p;
    void *u = p.alloc(600 * kPage);
    ASSERT_EQ(set_mode(p, 0), 2);
    d->m_Numbufs = 2;
    ASSERT_EQ(map(p, 0, u, 600 * kPage, 0), 0); // two SG pages
    ASSERT_EQ(map(p, 1, u, kPage, 0), 0);        // one
    for (unsigned long pg = 0; pg < 3; ++pg) {
        const rbuf &r = rb(pg < 2 ? 0 : 1);
        const kiv_u32 k = pg < 2 ? pg : 0;
        EXPECT_EQ(kiv_get_sglistmem_page(d, pg), kiv_virt_to_page(r.AllocatedSgList[k].addr))
            << pg;
    }
    EXPECT_EQ(kiv_get_sglistmem_page(d, 3), nullptr);
    // Unmapped: the table still counts, the pages are gone.
    ASSERT_EQ(unmap(p, 0), 0);
    EXPECT_EQ(kiv_get_sglistmem_page(d, 0), nullptr);
    EXPECT_NE(kiv_get_sglistmem_page(d, 2), nullptr);
    EXPECT_EQ(kiv_get_sglistmem_page(nullptr, 0), nullptr);
}

// ---- copy mode ------------------------------------------------------------------------------

TEST_F(Buffers, CopyModePreparesQueuedOutputBuffersOncePerSlot)
{
    start_one();
    Process p;
    ASSERT_EQ(set_mode(p, 1), 2);
    d->m_Numbufs = 4;
    const kiv_u32 size = kPage + 904; // two pages, the second partly used
    std::vector<void *> user(4);
    for (int b = 0; b < 4; ++b) {
        user[b] = p.alloc(2 * kPage);
        p.write(user[b], pattern(2 * kPage, (uint8_t)(b * 40)).data(), 2 * kPage);
        // Buffer 3 is an input buffer: never copied in.
        ASSERT_EQ(map(p, b, user[b], size, b == 3 ? 0 : 1), 0);
        ASSERT_EQ(rb(b).m_user_address, user[b]);
    }
    std::vector<uint8_t> untouched(host_page(1, 0), host_page(1, 0) + kPage);

    // Counts 2, 3, 4: slots 2, 3 and 0.
    d->m_Prepared = 2;
    d->m_Todo = 5;
    p.run([&] { kiv_prepare_dma_buffers(d); });
    EXPECT_EQ(d->m_Prepared, 5u);
    for (int b : {0, 2}) {
        SCOPED_TRACE(b);
        const auto want = pattern(2 * kPage, (uint8_t)(b * 40));
        EXPECT_EQ(std::memcmp(host_page(b, 0), want.data(), kPage), 0);
        EXPECT_EQ(std::memcmp(host_page(b, 1), want.data() + kPage, size - kPage), 0);
        // Nothing past the caller's count is read.
        EXPECT_EQ(host_page(b, 1)[size - kPage], 0xA5);
        EXPECT_EQ(host_page(b, 1)[kPage - 1], 0xA5);
    }
    EXPECT_EQ(std::memcmp(host_page(1, 0), untouched.data(), kPage), 0);
    EXPECT_EQ(host_page(3, 0)[0], 0xA5);

    // A count ahead by more than the ring copies each slot once.
    d->m_Prepared = 5;
    d->m_Todo = 5 + 9;
    p.run([&] { kiv_prepare_dma_buffers(d); });
    EXPECT_EQ(d->m_Prepared, 14u);
    EXPECT_EQ(host_page(1, 0)[0], pattern(1, 40)[0]);

    // Free run, or nothing ahead: no copy, m_Prepared kept or moved to the end.
    std::memset(host_page(0, 0), 0x11, kPage);
    d->m_Freerun = 1;
    d->m_Todo = 20;
    p.run([&] { kiv_prepare_dma_buffers(d); });
    EXPECT_EQ(d->m_Prepared, 14u);
    d->m_Freerun = 0;
    p.run([&] { kiv_prepare_dma_buffers_to(d, 14); });
    EXPECT_EQ(host_page(0, 0)[0], 0x11);
    EXPECT_EQ(d->m_Prepared, 14u);
}

TEST_F(Buffers, CopyModeCopiesACompletedBufferOutExactly)
{
    start_one();
    Process p;
    ASSERT_EQ(set_mode(p, 1), 2);
    d->m_Numbufs = 3;
    const kiv_u32 size = 2 * kPage + 12;
    void *u = p.alloc(3 * kPage);
    void *other = p.alloc(3 * kPage);
    ASSERT_EQ(map(p, 2, u, size, 0), 0);
    ASSERT_EQ(map(p, 1, other, size, 0), 0);
    const auto data = pattern(3 * kPage, 9);
    for (int pg = 0; pg < 3; ++pg)
        std::memcpy(host_page(2, pg), data.data() + pg * kPage, kPage);

    p.run([&] { kiv_copy_ring_buffer_to_user(d, 5); }); // count 5: slot 2
    const auto got = p.read(u, 3 * kPage);
    EXPECT_EQ(std::memcmp(got.data(), data.data(), size), 0);
    for (size_t i = size; i < 3 * kPage; ++i)
        ASSERT_EQ(got[i], 0) << "byte " << i << " past the transfer size";
    EXPECT_EQ(p.read(other, 1)[0], 0);

    // An empty ring names no buffer.
    d->m_Numbufs = 0;
    EXPECT_EQ(kiv_safe_bufnum(d, 5), 0);
    std::vector<uint8_t> zero(16, 0);
    p.write(u, zero.data(), zero.size());
    p.run([&] { kiv_copy_ring_buffer_to_user(d, 0); });
    EXPECT_EQ(p.read(u, 1)[0], 0);
    d->m_Numbufs = 3;
}

TEST(BufferSlots, SafeBufnumWrapsUnsignedCounts)
{
    Kiv_Dev *d = static_cast<Kiv_Dev *>(calloc(1, sizeof(Kiv_Dev)));
    ASSERT_NE(d, nullptr);
    struct Case {
        kiv_u32 n;
        kiv_u32 count;
        int slot;
    } cases[] = {{0, 7, 0}, {4, 7, 3}, {4, 0x80000001u, 1}, {3, 0xFFFFFFFFu, 0}, {1, 12345, 0}};
    for (const Case &c : cases) {
        d->m_Numbufs = c.n;
        EXPECT_EQ(kiv_safe_bufnum(d, (int)c.count), c.slot) << c.n << " " << c.count;
    }
    free(d);
}
