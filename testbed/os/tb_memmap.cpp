// Buffer memory: data pages (the user's, pinned, or the driver's own), their
// scatter-gather pages and a bus of 32-bit addresses through which the
// simulated DMA engines reach them.
//
// Bus addresses are never the host address, and consecutive pages are never
// adjacent on the bus: an engine that runs past a page's end finds nothing.
//
// A ledger of DMA mappings stands for an IOMMU: a buffer's data pages are
// mapped for DMA from set-up until kiv_pci_unmap_sg, and releasing pages
// that are still mapped, or stopping the module with a list still mapped,
// fails the test (a real system would leak the mapping or lose the data).
// Nothing a DMA engine model still holds may be unmapped or released.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "os/tb.h"
#include "os/tb_os.h"
#include "os/tb_os_internal.h"
#include "os/tb_sched.h"

namespace tb::os {

namespace {

constexpr size_t page = KIV_PAGE_SIZE;
constexpr unsigned entries_per_sg_page = page / sizeof(KivPCISg);
constexpr size_t max_pages = 0xFFFF; // npages and the entry count are 16-bit
constexpr uint32_t bus_first = 0x40000000u;
constexpr uint32_t bus_end = 0xF0000000u;
constexpr uint32_t bus_stride = 2 * page; // one unmapped page between any two
constexpr unsigned char garbage = 0xA5;
constexpr int err_nomem = -12;
constexpr int err_fault = -14;
constexpr int err_inval = -22;

// The page object the core gets back from kiv_virt_to_page.
struct PageObj {
    uintptr_t host;
    int pins;
};

struct PageSet {
    std::vector<uintptr_t> hosts;
    std::vector<uint32_t> bus; // empty while not mapped on the bus
    std::vector<KivMemList> nodes;
    std::vector<KivMemList *> node_ptrs;
};

struct DataState {
    bool own; // driver pages, freed on release; otherwise pinned user pages
    bool dma_mapped = false; // the ledger's own record, whatever the mapping's flag says
    PageSet pages;
    std::vector<void *> addrs;
};

struct SgState {
    PageSet pages;
    std::vector<KivPCISg> chunks;
};

std::mutex mu;
std::map<uintptr_t, PageObj *> page_objs;        // guarded by mu
std::map<uint32_t, uintptr_t> bus_pages;         // guarded by mu
std::map<void **, DataState *> data_states;      // by page_addresses; guarded by mu
std::map<KivPCISg *, SgState *> sg_states;       // by chunks; guarded by mu
uint32_t next_bus = bus_first;                   // guarded by mu
std::set<uint32_t> program_bus;                  // named by programs; guarded by mu
constexpr uint64_t program_span = 0x10000;       // an entry's 16-bit count
unsigned map_fail_countdown = 0;                 // guarded by mu
std::atomic<size_t> driver_pages_limit{SIZE_MAX};

std::mutex holders_mu; // never held with mu: the engines take mu under their own locks
std::vector<BusHolder> holders; // guarded by holders_mu

// Under mu. Some bus address a program named reaches into the page.
bool program_reaches(uint32_t bus_page)
{
    const uint64_t lowest = bus_page >= program_span ? bus_page - program_span + 1 : 0;
    auto it = program_bus.lower_bound(static_cast<uint32_t>(lowest));
    return it != program_bus.end() && *it < uint64_t{bus_page} + page;
}

// Fails the test for every page of bus that a DMA engine model still holds.
// Called without mu.
void check_not_held(const std::vector<uint32_t> &bus, const char *svc)
{
    if (bus.empty()) // most releases: an entry never mapped
        return;
    std::vector<BusHolder> hs;
    {
        std::lock_guard<std::mutex> g(holders_mu);
        hs = holders;
    }
    // A program's own list may name a page the core mapped for another
    // buffer: an engine there is the program's doing.
    std::vector<uint32_t> core_pages;
    {
        std::lock_guard<std::mutex> g(mu);
        for (uint32_t b : bus)
            if (!program_reaches(b))
                core_pages.push_back(b);
    }
    for (uint32_t b : core_pages) {
        for (auto &h : hs) {
            std::string who;
            if (h(b, &who)) {
                tb::fail("%s: bus page 0x%08x is still held by %s", svc, b, who.c_str());
                return;
            }
        }
    }
}

// Bus pages of the mapping's data and list, for check_not_held.
std::vector<uint32_t> bus_of(KivMemMapping *m, bool data, bool sg)
{
    std::vector<uint32_t> out;
    std::lock_guard<std::mutex> g(mu);
    if (data && m->page_addresses) {
        auto it = data_states.find(m->page_addresses);
        if (it != data_states.end())
            out = it->second->pages.bus;
    }
    if (sg && m->chunks) {
        auto it = sg_states.find(m->chunks);
        if (it != sg_states.end())
            out.insert(out.end(), it->second->pages.bus.begin(), it->second->pages.bus.end());
    }
    return out;
}

bool injected_failure()
{
    std::lock_guard<std::mutex> g(mu);
    return map_fail_countdown != 0 && --map_fail_countdown == 0;
}

// Under mu.
PageObj *pin(uintptr_t host)
{
    PageObj *&o = page_objs[host];
    if (!o)
        o = new PageObj{host, 0};
    ++o->pins;
    return o;
}

void unpin(uintptr_t host)
{
    auto it = page_objs.find(host);
    if (it == page_objs.end())
        return;
    if (--it->second->pins == 0) {
        delete it->second;
        page_objs.erase(it);
    }
}

uint32_t bus_alloc(uintptr_t host)
{
    // Bounded: one lap over the bus window.
    for (uint32_t tries = (bus_end - bus_first) / bus_stride; tries != 0; --tries) {
        uint32_t b = next_bus;
        next_bus = next_bus + bus_stride >= bus_end ? bus_first : next_bus + bus_stride;
        if (b != static_cast<uint32_t>(host) && !bus_pages.count(b)) {
            bus_pages[b] = host;
            return b;
        }
    }
    tb::fail("bus address space exhausted");
    return 0;
}

void bus_map(PageSet &ps)
{
    if (!ps.bus.empty())
        return;
    for (size_t i = 0; i < ps.hosts.size(); ++i) {
        ps.bus.push_back(bus_alloc(ps.hosts[i]));
        ps.nodes[i].busaddr = ps.bus[i];
    }
}

void bus_unmap(PageSet &ps)
{
    for (uint32_t b : ps.bus)
        bus_pages.erase(b);
    ps.bus.clear();
}

uintptr_t page_alloc()
{
    void *p = aligned_alloc(page, page);
    if (!p)
        return 0;
    memset(p, garbage, page);
    return reinterpret_cast<uintptr_t>(p);
}

// Pins hosts, maps them on the bus and builds the linked page nodes.
void fill_pageset(PageSet &ps)
{
    size_t n = ps.hosts.size();
    ps.nodes.assign(n, KivMemList{});
    ps.node_ptrs.resize(n);
    for (size_t i = 0; i < n; ++i) {
        KivMemList &nd = ps.nodes[i];
        nd.prev = i ? &ps.nodes[i - 1] : nullptr;
        nd.next = i + 1 < n ? &ps.nodes[i + 1] : nullptr;
        nd.page = pin(ps.hosts[i]);
        nd.vaddr = reinterpret_cast<void *>(ps.hosts[i]);
        nd.memsize = static_cast<kiv_u16>(page);
        nd.size_used = 0;
        nd.mapped = 1;
        ps.node_ptrs[i] = &nd;
    }
    bus_map(ps);
}

void drop_pageset(PageSet &ps, bool free_memory)
{
    bus_unmap(ps);
    for (uintptr_t h : ps.hosts) {
        unpin(h);
        if (free_memory)
            free(reinterpret_cast<void *>(h));
    }
    ps.hosts.clear();
}

// Under mu. Takes the data pages off the mapping. by_core: the core gives
// them back (kiv_mem_map_release), which it may do only once their list is
// off the bus; the OS layer's own re-setup unmaps them itself.
void release_data(KivMemMapping *m, bool by_core = false)
{
    if (!m->page_addresses) {
        m->page_list_ptrs = nullptr;
        return;
    }
    auto it = data_states.find(m->page_addresses);
    if (it == data_states.end()) {
        tb::fail("buffer mapping %p holds pages the OS layer did not give it",
                 static_cast<void *>(m));
        return;
    }
    DataState *d = it->second;
    if (by_core && d->dma_mapped)
        tb::fail("kiv_mem_map_release of buffer mapping %p whose list is still mapped for DMA "
                 "(no kiv_pci_unmap_sg): the mapping leaks, bounce buffers lose the data",
                 static_cast<void *>(m));
    data_states.erase(it);
    drop_pageset(d->pages, d->own);
    delete d;
    m->page_addresses = nullptr;
    m->page_list_ptrs = nullptr;
    m->npages = 0;
    m->own_pages = 0;
    m->is_mapped = 0;
    m->is_dma_mapped = 0; // the list's DMA mapping goes with its pages
    m->offset = 0;
}

// Under mu.
void release_sg(KivMemMapping *m)
{
    if (m->chunks) {
        auto it = sg_states.find(m->chunks);
        if (it == sg_states.end()) {
            tb::fail("buffer mapping %p holds a scatter-gather list the OS layer did not give it",
                     static_cast<void *>(m));
            return;
        }
        SgState *s = it->second;
        sg_states.erase(it);
        drop_pageset(s->pages, true);
        delete s;
    }
    m->chunks = nullptr;
    m->sg_list_ptrs = nullptr;
    m->os_sglist = nullptr;
    m->nalloc_chunks = 0;
    m->nchunks = 0;
    m->sg_entries_needed = 0;
    m->sg_pages_allocated = 0;
    m->sglist_count = 0;
    m->sgsize = 0;
}

// Under mu. New data pages on the mapping: hosts already chosen.
DataState *install_data(KivMemMapping *m, std::vector<uintptr_t> hosts, bool own)
{
    auto *d = new DataState;
    d->own = own;
    d->pages.hosts = std::move(hosts);
    fill_pageset(d->pages);
    for (uintptr_t h : d->pages.hosts)
        d->addrs.push_back(reinterpret_cast<void *>(h));
    if (d->addrs.empty())
        d->addrs.push_back(nullptr); // a stable, non-null table for an empty buffer
    data_states[d->addrs.data()] = d;
    m->page_addresses = d->addrs.data();
    m->page_list_ptrs = d->pages.node_ptrs.data();
    m->npages = static_cast<kiv_u16>(d->pages.hosts.size());
    m->own_pages = own ? 1 : 0;
    m->pgsize = static_cast<int>(page);
    return d;
}

bool alloc_driver_pages(size_t n, std::vector<uintptr_t> *out)
{
    for (size_t i = 0; i < n; ++i) {
        uintptr_t p = page_alloc();
        if (!p) {
            for (uintptr_t q : *out)
                free(reinterpret_cast<void *>(q));
            out->clear();
            return false;
        }
        out->push_back(p);
    }
    return true;
}

// Under mu. One entry per data page covering size bytes from offset.
bool build_sg(KivMemMapping *m, DataState *d, size_t offset, size_t size)
{
    size_t entries = (offset + size + page - 1) / page;
    size_t nsg = (entries + entries_per_sg_page - 1) / entries_per_sg_page;
    std::vector<uintptr_t> hosts;
    if (!alloc_driver_pages(nsg, &hosts))
        return false;
    auto *s = new SgState;
    s->pages.hosts = std::move(hosts);
    fill_pageset(s->pages);
    bus_map(d->pages);
    size_t left = size;
    for (size_t e = 0; e < entries; ++e) {
        size_t off = e == 0 ? offset : 0;
        size_t bytes = left < page - off ? left : page - off;
        auto *sgp = reinterpret_cast<KivPCISg *>(s->pages.hosts[e / entries_per_sg_page]);
        KivPCISg &ent = sgp[e % entries_per_sg_page];
        ent.busaddr = d->pages.bus[e] + static_cast<uint32_t>(off);
        ent.count = static_cast<kiv_u32>(bytes);
        d->pages.nodes[e].size_used = static_cast<kiv_u16>(bytes);
        left -= bytes;
    }
    for (size_t i = 0; i < nsg; ++i) {
        size_t in_page = entries - i * entries_per_sg_page;
        if (in_page > entries_per_sg_page)
            in_page = entries_per_sg_page;
        s->chunks.push_back(KivPCISg{s->pages.bus[i],
                                     static_cast<kiv_u32>(in_page * sizeof(KivPCISg))});
        s->pages.nodes[i].size_used = static_cast<kiv_u16>(in_page * sizeof(KivPCISg));
    }
    sg_states[s->chunks.data()] = s;
    m->chunks = s->chunks.data();
    m->sg_list_ptrs = s->pages.node_ptrs.data();
    m->os_sglist = s;
    m->nalloc_chunks = static_cast<int>(nsg);
    m->nchunks = static_cast<int>(nsg);
    m->sg_pages_allocated = static_cast<kiv_u16>(nsg);
    m->sg_entries_needed = static_cast<kiv_u16>(entries);
    m->sglist_count = static_cast<int>(entries);
    m->sgsize = static_cast<int>(entries * sizeof(KivPCISg));
    return true;
}

int setup_user(KivMemMapping *m, unsigned long size)
{
    uintptr_t first = 0;
    bool ok = detail::user_pages(m->user_addr, size, &first);
    std::lock_guard<std::mutex> g(mu);
    release_sg(m);
    release_data(m);
    if (!ok)
        return err_fault;
    size_t offset = m->user_addr & (page - 1); // first is the view's page, not the user's
    size_t n = (offset + size + page - 1) / page;
    std::vector<uintptr_t> hosts;
    for (size_t i = 0; i < n; ++i)
        hosts.push_back(first + i * page);
    DataState *d = install_data(m, std::move(hosts), false);
    if (!build_sg(m, d, offset, size)) {
        release_data(m);
        return err_nomem;
    }
    m->offset = static_cast<kiv_u16>(offset);
    return 0;
}

int setup_driver(KivMemMapping *m, unsigned long size)
{
    size_t n = (size + page - 1) / page;
    std::lock_guard<std::mutex> g(mu);
    release_sg(m);
    DataState *d = nullptr;
    if (m->page_addresses) {
        auto it = data_states.find(m->page_addresses);
        // Driver pages that already hold the buffer stay (persistent buffers).
        if (it != data_states.end() && it->second->own && it->second->pages.hosts.size() >= n)
            d = it->second;
        else
            release_data(m);
    }
    if (!d) {
        std::vector<uintptr_t> hosts;
        if (!alloc_driver_pages(n, &hosts))
            return err_nomem;
        d = install_data(m, std::move(hosts), true);
    }
    if (!build_sg(m, d, 0, size))
        return err_nomem;
    m->offset = 0;
    return 0;
}

} // namespace

void *bus_to_host(uint32_t bus, size_t len)
{
    uint32_t base = bus & ~static_cast<uint32_t>(page - 1);
    size_t off = bus - base;
    if (len > page - off)
        return nullptr;
    std::lock_guard<std::mutex> g(mu);
    auto it = bus_pages.find(base);
    if (it == bus_pages.end())
        return nullptr;
    return reinterpret_cast<char *>(it->second) + off;
}

void set_driver_pages_limit(size_t bytes) { driver_pages_limit.store(bytes); }

void name_program_bus_address(uint32_t bus)
{
    std::lock_guard<std::mutex> g(mu);
    program_bus.insert(bus);
    // An engine's 32-bit address runs on from the top of the bus to 0.
    if (bus + program_span > (uint64_t{1} << 32))
        program_bus.insert(0);
}

bool is_program_bus_memory(uint32_t bus, size_t len)
{
    const uint64_t end = static_cast<uint64_t>(bus) + len;
    std::lock_guard<std::mutex> g(mu);
    // Some named start s with s <= bus and end <= s + span.
    const uint64_t lowest = end > program_span ? end - program_span : 0;
    auto it = program_bus.lower_bound(static_cast<uint32_t>(std::min<uint64_t>(lowest, bus)));
    return it != program_bus.end() && *it <= bus && end <= *it + program_span;
}

size_t live_mappings()
{
    std::lock_guard<std::mutex> g(mu);
    return data_states.size() + sg_states.size();
}

size_t dma_mapped_lists()
{
    std::lock_guard<std::mutex> g(mu);
    size_t n = 0;
    for (auto &[k, d] : data_states)
        n += d->dma_mapped ? 1 : 0;
    return n;
}

void add_bus_holder(BusHolder fn)
{
    std::lock_guard<std::mutex> g(holders_mu);
    holders.push_back(std::move(fn));
}

void *page_host(const void *page_object)
{
    std::lock_guard<std::mutex> g(mu);
    for (const auto &[host, obj] : page_objs)
        if (obj == page_object)
            return reinterpret_cast<void *>(obj->host);
    return nullptr;
}

size_t live_bus_pages()
{
    std::lock_guard<std::mutex> g(mu);
    return bus_pages.size();
}

void fail_nth_mem_map(unsigned n)
{
    std::lock_guard<std::mutex> g(mu);
    map_fail_countdown = n;
}

namespace detail {

bool is_known_page(const void *page_start)
{
    std::lock_guard<std::mutex> g(mu);
    return page_objs.count(reinterpret_cast<uintptr_t>(page_start)) != 0;
}

void reset_memmap()
{
    std::lock_guard<std::mutex> g(mu);
    for (auto &[k, d] : data_states) {
        if (d->own)
            for (uintptr_t h : d->pages.hosts)
                free(reinterpret_cast<void *>(h));
        delete d;
    }
    for (auto &[k, s] : sg_states) {
        for (uintptr_t h : s->pages.hosts)
            free(reinterpret_cast<void *>(h));
        delete s;
    }
    for (auto &[h, o] : page_objs)
        delete o;
    data_states.clear();
    sg_states.clear();
    page_objs.clear();
    bus_pages.clear();
    program_bus.clear();
    next_bus = bus_first;
    map_fail_countdown = 0;
    driver_pages_limit.store(SIZE_MAX);
    std::lock_guard<std::mutex> hg(holders_mu);
    holders.clear();
}

} // namespace detail

} // namespace tb::os

using namespace tb::os;

extern "C" {

int kiv_mem_map_setup(KivMemMapping *map, unsigned long size)
{
    tb::sched::point(tb::sched::Point::service, "kiv_mem_map_setup");
    tb::might_sleep("kiv_mem_map_setup");
    if (!map) {
        tb::fail("kiv_mem_map_setup without a mapping");
        return err_inval;
    }
    size_t reach = size + (map->user_mem ? map->user_addr % page : 0);
    if (size == 0 || (reach + page - 1) / page > max_pages)
        return err_inval;
    if (injected_failure() || (!map->user_mem && size > driver_pages_limit.load()))
        return err_nomem;
    int r = map->user_mem ? setup_user(map, size) : setup_driver(map, size);
    if (r == 0) {
        std::lock_guard<std::mutex> g(mu);
        auto it = data_states.find(map->page_addresses);
        if (it != data_states.end())
            it->second->dma_mapped = true;
        map->size = size;
        map->is_mapped = 1;
        map->is_dma_mapped = 1;
        tb::event("mem_map_setup %lu", size);
    }
    return r;
}

int kiv_mem_map_alloc_kernel(KivMemMapping *map, unsigned long size)
{
    tb::sched::point(tb::sched::Point::service, "kiv_mem_map_alloc_kernel");
    tb::might_sleep("kiv_mem_map_alloc_kernel");
    if (!map) {
        tb::fail("kiv_mem_map_alloc_kernel without a mapping");
        return err_inval;
    }
    size_t n = (size + page - 1) / page;
    if (n > max_pages)
        return err_inval;
    if (injected_failure())
        return err_nomem;
    std::lock_guard<std::mutex> g(mu);
    if (map->page_addresses) {
        // The core releases a buffer's pages before asking for new ones.
        tb::fail("kiv_mem_map_alloc_kernel on a mapping that still holds %u pages",
                 static_cast<unsigned>(map->npages));
        release_data(map);
    }
    if (n == 0)
        return 0;
    std::vector<uintptr_t> hosts;
    if (!alloc_driver_pages(n, &hosts))
        return err_nomem;
    install_data(map, std::move(hosts), true);
    map->size = size;
    map->user_mem = 0;
    tb::event("mem_map_alloc_kernel %lu", size);
    return 0;
}

void kiv_mem_map_release(KivMemMapping *map)
{
    tb::sched::point(tb::sched::Point::service, "kiv_mem_map_release");
    tb::might_sleep("kiv_mem_map_release");
    if (!map) {
        tb::fail("kiv_mem_map_release without a mapping");
        return;
    }
    check_not_held(bus_of(map, true, false), "kiv_mem_map_release");
    std::lock_guard<std::mutex> g(mu);
    release_data(map, true);
}

void kiv_mem_map_clear_sg(KivMemMapping *map)
{
    tb::sched::point(tb::sched::Point::service, "kiv_mem_map_clear_sg");
    tb::might_sleep("kiv_mem_map_clear_sg");
    if (!map) {
        tb::fail("kiv_mem_map_clear_sg without a mapping");
        return;
    }
    check_not_held(bus_of(map, false, true), "kiv_mem_map_clear_sg");
    std::lock_guard<std::mutex> g(mu);
    release_sg(map);
}

void kiv_pci_unmap_sg(KivPciDev dev, KivMemMapping *map)
{
    tb::sched::point(tb::sched::Point::service, "kiv_pci_unmap_sg");
    (void)dev;
    tb::might_sleep("kiv_pci_unmap_sg");
    if (!map) {
        tb::fail("kiv_pci_unmap_sg without a mapping");
        return;
    }
    if (!map->is_dma_mapped) {
        tb::fail("kiv_pci_unmap_sg of a list that is not mapped for DMA");
        return;
    }
    map->is_dma_mapped = 0;
    check_not_held(bus_of(map, true, true), "kiv_pci_unmap_sg");
    std::lock_guard<std::mutex> g(mu);
    if (map->page_addresses) {
        auto it = data_states.find(map->page_addresses);
        if (it != data_states.end()) {
            if (!it->second->dma_mapped)
                tb::fail("kiv_pci_unmap_sg of buffer mapping %p: its list was unmapped already",
                         static_cast<void *>(map));
            it->second->dma_mapped = false;
            bus_unmap(it->second->pages); // the engine no longer reaches the data
        }
    }
}

void *kiv_virt_to_page(void *addr)
{
    tb::sched::point(tb::sched::Point::service, "kiv_virt_to_page");
    uintptr_t base = reinterpret_cast<uintptr_t>(addr) & ~uintptr_t{page - 1};
    std::lock_guard<std::mutex> g(mu);
    auto it = page_objs.find(base);
    return it == page_objs.end() ? nullptr : it->second;
}

int kiv_mmap_vmap_address(struct kivstr *dev, void *vma, kiv_phys_address_t mem0,
                          kiv_phys_address_t mem1)
{
    tb::sched::point(tb::sched::Point::service, "kiv_mmap_vmap_address");
    tb::might_sleep("kiv_mmap_vmap_address");
    if (!vma) {
        tb::fail("kiv_mmap_vmap_address without a request");
        return err_inval;
    }
    auto *r = static_cast<MmapRequest *>(vma);
    ++r->calls;
    r->dev = dev;
    r->mem0 = mem0;
    r->mem1 = mem1;
    tb::event("mmap_vmap %#llx %#llx pgoff %lu length %lu",
              static_cast<unsigned long long>(mem0), static_cast<unsigned long long>(mem1),
              r->pgoff, r->length);
    return r->result;
}

} // extern "C"
