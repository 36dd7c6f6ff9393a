// Allocation with size and tag: every block is recorded with its allocator,
// size and tag, and must come back the same way.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "os/tb.h"
#include "os/tb_os.h"
#include "os/tb_os_internal.h"
#include "os/tb_sched.h"

#if defined(__SANITIZE_ADDRESS__)
#define TB_ALLOC_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TB_ALLOC_ASAN 1
#endif
#endif
#ifdef TB_ALLOC_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace tb::os {

namespace {

enum class Kind { vmalloc, kernel_mem, object };

const char *kind_name(Kind k)
{
    switch (k) {
    case Kind::vmalloc: return "kiv_vmalloc";
    case Kind::kernel_mem: return "kiv_get_kernel_mem";
    case Kind::object: return "an OS object";
    }
    return "?";
}

struct Block {
    size_t size;
    std::string tag;
    Kind kind;
    void (*dtor)(void *);
    size_t room = 0; // bytes the memory has: more than size for a reused large block
};

// kmalloc refuses larger blocks; a core asking for more must use vmalloc.
constexpr size_t kernel_mem_limit = 4u << 20;
// Beyond any buffer the core keeps; protects the host from garbage sizes.
constexpr size_t default_vmalloc_limit = 1u << 30;
std::atomic<size_t> vmalloc_limit{default_vmalloc_limit};
constexpr unsigned char garbage = 0xA5;

// Open addressing on the address, linear probing, deletion by shifting
// back: a module start records thousands of blocks, and a tree node per
// block cost about as much as the block.
class BlockTable {
public:
    Block *find(void *p)
    {
        if (slots_.empty())
            return nullptr;
        for (size_t i = home(p);; i = next(i)) {
            if (slots_[i].key == p)
                return &slots_[i].b;
            if (!slots_[i].key)
                return nullptr;
        }
    }
    void insert(void *p, Block b)
    {
        if ((count_ + 1) * 2 > slots_.size())
            grow();
        size_t i = home(p);
        while (slots_[i].key && slots_[i].key != p)
            i = next(i);
        if (!slots_[i].key)
            ++count_;
        slots_[i].key = p;
        slots_[i].b = std::move(b);
    }
    bool take(void *p, Block *out)
    {
        if (slots_.empty())
            return false;
        size_t i = home(p);
        while (slots_[i].key != p) {
            if (!slots_[i].key)
                return false;
            i = next(i);
        }
        *out = std::move(slots_[i].b);
        // Pull later entries of the run back so no probe meets a hole.
        for (size_t j = next(i);; j = next(j)) {
            if (!slots_[j].key)
                break;
            const size_t h = home(slots_[j].key);
            // j's home lies cyclically in (i, j]: it stays.
            if (i <= j ? (i < h && h <= j) : (i < h || h <= j))
                continue;
            slots_[i] = std::move(slots_[j]);
            i = j;
        }
        slots_[i] = Slot{};
        --count_;
        return true;
    }
    // In address order, as reports list them.
    std::vector<std::pair<void *, Block>> sorted() const
    {
        std::vector<std::pair<void *, Block>> out;
        if (count_ == 0)
            return out;
        out.reserve(count_);
        for (const Slot &s : slots_)
            if (s.key)
                out.emplace_back(s.key, s.b);
        std::sort(out.begin(), out.end(),
                  [](const auto &a, const auto &b) { return a.first < b.first; });
        return out;
    }
    // Empties the table but keeps its room: the next test fills it again.
    void clear()
    {
        for (size_t i = 0; count_ != 0 && i < slots_.size(); ++i)
            if (slots_[i].key) {
                slots_[i] = Slot{};
                --count_;
            }
    }
private:
    struct Slot {
        void *key = nullptr;
        Block b{};
    };
    size_t home(const void *p) const
    {
        // The product's top bits: blocks of one size class lie at a fixed stride.
        const auto k = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
        return static_cast<size_t>((k * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    size_t next(size_t i) const { return (i + 1) & (slots_.size() - 1); }
    void grow()
    {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.resize(old.empty() ? 1024 : old.size() * 2);
        shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(slots_.size()));
        count_ = 0;
        for (Slot &s : old)
            if (s.key)
                insert(s.key, std::move(s.b));
    }
    std::vector<Slot> slots_; // size a power of two
    unsigned shift_ = 64;      // 64 - log2(size)
    size_t count_ = 0;
};

#ifdef TB_ALLOC_ASAN
// AddressSanitizer maps every block past its largest size class fresh and
// unmaps it at free, so each large table or ring a program asks for costs a
// page fault per page. Freed large blocks wait here instead, poisoned, so a
// use after free is still reported, and are handed out again.
class LargeCache {
public:
    static constexpr size_t min_bytes = 128u << 10;
    // A block of at least size bytes, [size, *room) poisoned; or null.
    void *take(size_t size, size_t *room)
    {
        size_t best = n_;
        for (size_t i = 0; i < n_; ++i)
            if (e_[i].room >= size && e_[i].room / 2 <= size &&
                (best == n_ || e_[i].room < e_[best].room))
                best = i;
        if (best == n_)
            return nullptr;
        Entry e = e_[best];
        e_[best] = e_[--n_];
        bytes_ -= e.room;
        ASAN_UNPOISON_MEMORY_REGION(e.p, size);
        *room = e.room;
        return e.p;
    }
    // False when full: the caller frees the block.
    bool put(void *p, size_t room)
    {
        if (n_ == max_entries || bytes_ + room > max_bytes)
            return false;
        ASAN_POISON_MEMORY_REGION(p, room);
        e_[n_++] = Entry{p, room};
        bytes_ += room;
        return true;
    }

private:
    static constexpr size_t max_entries = 8;
    static constexpr size_t max_bytes = 64u << 20;
    struct Entry {
        void *p;
        size_t room;
    };
    Entry e_[max_entries] = {};
    size_t n_ = 0;
    size_t bytes_ = 0;
};
#else
// Without AddressSanitizer each block gets red zones, as the kernel's slab
// debugging gives them, and a freed block waits a while poisoned: a write
// past either end is reported at its free, a write after the free when it
// leaves the wait, at the latest at the run's leak check.
constexpr size_t red_bytes = 16; // keeps malloc's 16-byte alignment
constexpr unsigned char red = 0xBB, poison = 0x6B;

void *with_red_zones(size_t size)
{
    auto *base = static_cast<unsigned char *>(malloc(size + 2 * red_bytes));
    if (!base)
        return nullptr;
    memset(base, red, red_bytes);
    memset(base + red_bytes + size, red, red_bytes);
    return base + red_bytes;
}

// The first byte of [p, p + n) that is not v, or n. Compared a chunk at a
// time against a filled one: a byte loop would cost more than the fuzzing.
size_t first_not(const void *p, size_t n, unsigned char v)
{
    static constexpr size_t chunk = 4096;
    static const auto *filled = [] {
        static unsigned char f[2][chunk];
        memset(f[0], red, chunk);
        memset(f[1], poison, chunk);
        return f;
    }();
    const unsigned char *want = filled[v == red ? 0 : 1];
    const auto *b = static_cast<const unsigned char *>(p);
    for (size_t at = 0; at < n; at += chunk) {
        const size_t len = n - at < chunk ? n - at : chunk;
        if (memcmp(b + at, want, len) == 0)
            continue;
        for (size_t i = at;; ++i)
            if (b[i] != v)
                return i;
    }
    return n;
}

bool red_zones_whole(void *p, const Block &b)
{
    const auto *u = static_cast<const unsigned char *>(p);
    bool whole = true;
    if (first_not(u - red_bytes, red_bytes, red) != red_bytes) {
        tb::fail("block %p (tag %s) of %zu bytes: written before its start", p, b.tag.c_str(),
                 b.size);
        whole = false;
    }
    if (size_t i = first_not(u + b.size, red_bytes, red); i != red_bytes) {
        tb::fail("block %p (tag %s) of %zu bytes: written %zu byte(s) past its end", p,
                 b.tag.c_str(), b.size, i + 1);
        whole = false;
    }
    return whole;
}

class Quarantine {
public:
    // Blocks larger than this are freed at once: poisoning them would cost
    // a second fill, and the core's large tables are few.
    static constexpr size_t max_block = 64u << 10;
    // Takes the block, already poisoned; may hand back one that waited.
    bool put(void *p, Block &b, std::pair<void *, Block> *out)
    {
        if (b.size > max_block)
            return false;
        bool evicted = false;
        if (n_ == max_entries || bytes_ + b.size > max_bytes) {
            *out = std::move(e_[head_]);
            bytes_ -= out->second.size;
            head_ = (head_ + 1) % max_entries;
            --n_;
            evicted = true;
        }
        bytes_ += b.size;
        e_[(head_ + n_++) % max_entries] = {p, std::move(b)};
        return evicted;
    }
    std::vector<std::pair<void *, Block>> drain()
    {
        std::vector<std::pair<void *, Block>> out;
        out.reserve(n_);
        for (; n_ != 0; --n_, head_ = (head_ + 1) % max_entries)
            out.push_back(std::move(e_[head_]));
        bytes_ = 0;
        return out;
    }

private:
    static constexpr size_t max_entries = 1024;
    static constexpr size_t max_bytes = 4u << 20;
    std::pair<void *, Block> e_[max_entries];
    size_t head_ = 0, n_ = 0, bytes_ = 0;
};

// A block leaving the wait: still poisoned, red zones whole; then freed.
void leave_quarantine(void *p, const Block &b)
{
    if (size_t i = first_not(p, b.size, poison); i != b.size)
        tb::fail("block %p (tag %s) of %zu bytes: byte %zu written after the block was freed", p,
                 b.tag.c_str(), b.size, i);
    else
        (void)red_zones_whole(p, b);
    free(static_cast<unsigned char *>(p) - red_bytes);
}
#endif

std::mutex mu;
BlockTable blocks;                       // guarded by mu
#ifdef TB_ALLOC_ASAN
LargeCache large;                        // guarded by mu
#else
Quarantine freed;                        // guarded by mu
#endif
size_t bytes_out = 0;                    // guarded by mu
unsigned long attempts = 0;              // guarded by mu
unsigned fail_countdown = 0;             // guarded by mu
std::set<std::string> failing_tags;      // guarded by mu

const char *tag_or_null(const char *tag) { return tag ? tag : "(null)"; }

// Decides under mu whether this attempt is made to fail.
bool injected_failure(const char *tag)
{
    ++attempts;
    if (fail_countdown != 0 && --fail_countdown == 0)
        return true;
    return failing_tags.count(tag) != 0;
}

// A block out of the ledger goes back: checked and poisoned first where
// AddressSanitizer does not watch it.
void give_back(void *p, Block &b)
{
#ifdef TB_ALLOC_ASAN
    if (b.room >= LargeCache::min_bytes) {
        std::lock_guard<std::mutex> g(mu);
        if (large.put(p, b.room))
            return;
    }
    ASAN_UNPOISON_MEMORY_REGION(p, b.room);
    free(p);
#else
    // A block reported once is not kept to be reported again.
    if (!red_zones_whole(p, b) || b.size > Quarantine::max_block) {
        free(static_cast<unsigned char *>(p) - red_bytes);
        return;
    }
    memset(p, poison, b.size);
    std::pair<void *, Block> out;
    bool evicted;
    {
        std::lock_guard<std::mutex> g(mu);
        evicted = freed.put(p, b, &out);
    }
    if (evicted)
        leave_quarantine(out.first, out.second);
#endif
}

// Every block still waiting leaves the wait now, so a write after a free is
// reported in the run that made it.
void drain_quarantine()
{
#ifndef TB_ALLOC_ASAN
    std::vector<std::pair<void *, Block>> all;
    {
        std::lock_guard<std::mutex> g(mu);
        all = freed.drain();
    }
    for (auto &[p, b] : all)
        leave_quarantine(p, b);
#endif
}

void *alloc(Kind kind, size_t size, const char *tag, void (*dtor)(void *))
{
    tag = tag_or_null(tag);
    size_t limit = kind == Kind::kernel_mem ? kernel_mem_limit : vmalloc_limit.load();
    bool fails;
    void *p = nullptr;
    size_t room = 0;
    {
        std::lock_guard<std::mutex> g(mu);
        fails = injected_failure(tag) || size > limit;
#ifdef TB_ALLOC_ASAN
        if (!fails && size >= LargeCache::min_bytes)
            p = large.take(size, &room);
#endif
    }
    if (fails) {
        tb::event("alloc_failed %s %zu", tag, size);
        return nullptr;
    }
    if (!p) {
#ifdef TB_ALLOC_ASAN
        p = malloc(size ? size : 1);
#else
        p = with_red_zones(size);
#endif
        room = size;
    }
    if (!p) {
        tb::event("alloc_failed %s %zu", tag, size);
        return nullptr;
    }
    memset(p, garbage, size);
    {
        std::lock_guard<std::mutex> g(mu);
        blocks.insert(p, Block{size, tag, kind, dtor, room});
        bytes_out += size;
    }
    tb::event("alloc %s %zu", tag, size);
    return p;
}

void release(Kind kind, void *p, size_t size, const char *tag)
{
    if (!p)
        return; // as kfree/vfree of null
    tag = tag_or_null(tag);
    Block b;
    {
        std::lock_guard<std::mutex> g(mu);
        if (!blocks.take(p, &b)) {
            tb::fail("free of %p (tag %s, size %zu): double free or never allocated", p, tag,
                     size);
            return;
        }
        bytes_out -= b.size;
    }
    if (b.kind != kind)
        tb::fail("block %p (tag %s) from %s freed as %s", p, b.tag.c_str(), kind_name(b.kind),
                 kind_name(kind));
    if (b.size != size)
        tb::fail("block %p (tag %s) of %zu bytes freed with size %zu", p, b.tag.c_str(), b.size,
                 size);
    if (b.tag != tag)
        tb::fail("block %p (tag %s) freed with tag %s", p, b.tag.c_str(), tag);
    tb::event("free %s %zu", tag, size);
    give_back(p, b);
}

} // namespace

std::vector<Allocation> outstanding_allocations()
{
    std::lock_guard<std::mutex> g(mu);
    std::vector<Allocation> out;
    for (auto &[p, b] : blocks.sorted())
        out.push_back(Allocation{p, b.size, b.tag,
                                 b.kind == Kind::vmalloc ? Allocator::vmalloc
                                                         : Allocator::kernel_mem});
    return out;
}

size_t outstanding_bytes()
{
    std::lock_guard<std::mutex> g(mu);
    return bytes_out;
}

bool check_no_leaks()
{
    drain_quarantine();
    bool clean = true;
    for (auto &a : outstanding_allocations()) {
        tb::fail("leak: %s %zu bytes (tag %s) at %p",
                 a.allocator == Allocator::vmalloc ? "vmalloc" : "kernel mem", a.size,
                 a.tag.c_str(), a.ptr);
        clean = false;
    }
    if (size_t n = dma_mapped_lists()) {
        tb::fail("%zu buffer list(s) still mapped for DMA at the end (no kiv_pci_unmap_sg)", n);
        clean = false;
    }
    if (size_t n = live_mappings()) {
        tb::fail("leak: %zu buffer mapping record(s) still hold pages or lists", n);
        clean = false;
    }
    if (size_t n = live_bus_pages()) {
        tb::fail("leak: %zu page(s) still mapped on the bus", n);
        clean = false;
    }
    return clean;
}

void fail_nth_alloc(unsigned n)
{
    std::lock_guard<std::mutex> g(mu);
    fail_countdown = n;
}

void fail_alloc_tag(const std::string &tag)
{
    std::lock_guard<std::mutex> g(mu);
    failing_tags.insert(tag);
}

void set_vmalloc_limit(size_t bytes) { vmalloc_limit.store(bytes); }

void clear_alloc_faults()
{
    std::lock_guard<std::mutex> g(mu);
    fail_countdown = 0;
    failing_tags.clear();
}

bool alloc_fault_pending()
{
    std::lock_guard<std::mutex> g(mu);
    return fail_countdown != 0;
}

unsigned long allocation_attempts()
{
    std::lock_guard<std::mutex> g(mu);
    return attempts;
}

namespace detail {

void *ledger_alloc(size_t size, const char *tag, void (*dtor)(void *))
{
    return alloc(Kind::object, size, tag, dtor);
}

void ledger_free(void *p, size_t size, const char *tag) { release(Kind::object, p, size, tag); }

void reset_alloc()
{
    std::vector<std::pair<void *, Block>> old;
    {
        std::lock_guard<std::mutex> g(mu);
        old = blocks.sorted();
        blocks.clear();
        bytes_out = 0;
        attempts = 0;
        fail_countdown = 0;
        failing_tags.clear();
    }
    vmalloc_limit.store(default_vmalloc_limit);
    // In address order, so what a destructor reports comes in a fixed order.
    for (auto &[p, b] : old) {
        if (b.dtor)
            b.dtor(p);
        give_back(p, b);
    }
    drain_quarantine();
}

} // namespace detail

} // namespace tb::os

using tb::os::Kind;

extern "C" {

void *kiv_vmalloc(unsigned long size, const char *tag)
{
    tb::sched::point(tb::sched::Point::service, "kiv_vmalloc");
    tb::might_sleep("kiv_vmalloc");
    return tb::os::alloc(Kind::vmalloc, size, tag, nullptr);
}

void kiv_vfree(void *p, unsigned long size, const char *tag)
{
    tb::sched::point(tb::sched::Point::service, "kiv_vfree");
    // vfree defers the work in interrupt context but may sleep elsewhere.
    if (!tb::in_interrupt())
        tb::might_sleep("kiv_vfree");
    tb::os::release(Kind::vmalloc, p, size, tag);
}

void *kiv_get_kernel_mem(unsigned long size, const char *tag)
{
    tb::sched::point(tb::sched::Point::service, "kiv_get_kernel_mem");
    tb::might_sleep("kiv_get_kernel_mem");
    return tb::os::alloc(Kind::kernel_mem, size, tag, nullptr);
}

void kiv_free_kernel_mem(void *p, unsigned long size, const char *tag)
{
    tb::sched::point(tb::sched::Point::service, "kiv_free_kernel_mem");
    tb::os::release(Kind::kernel_mem, p, size, tag);
}

unsigned long kiv_get_kernel_alloc(kiv_u32 what)
{
    tb::sched::point(tb::sched::Point::service, "kiv_get_kernel_alloc");
    (void)what;
    return tb::os::outstanding_bytes();
}

void dump_cache_values(void)
{
    tb::sched::point(tb::sched::Point::service, "dump_cache_values");
    auto all = tb::os::outstanding_allocations();
    kiv_printk("kiv cache: %zu blocks, %zu bytes outstanding\n", all.size(),
               tb::os::outstanding_bytes());
}

void kiv_release_cache_list(void)
{
    tb::sched::point(tb::sched::Point::service, "kiv_release_cache_list");
    tb::event("release_cache_list");
}

} // extern "C"
