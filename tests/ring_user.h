// A user program's side of the ring codes: control requests on one open
// channel, as 64- or 32-bit caller, and the mapping of driver buffers
// the way the OS layer's mmap serves them.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "harness/harness.h"
#include "os/tb_os.h"

namespace ringtest {

using tb::harness::Process;
using tb::harness::Reply;
using tb::harness::Request;

inline std::vector<uint8_t> le32(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

inline std::vector<uint8_t> buf_args_bytes(uint64_t addr, uint32_t index, uint32_t size,
                                           uint32_t writeflag = 0)
{
    buf_args a{};
    a.addr = addr;
    a.index = index;
    a.size = size;
    a.writeflag = writeflag;
    std::vector<uint8_t> v(sizeof a);
    std::memcpy(v.data(), &a, sizeof a);
    return v;
}

inline uint32_t word(const std::vector<uint8_t> &b, size_t i)
{
    uint32_t v = 0;
    if (b.size() >= 4 * (i + 1))
        std::memcpy(&v, b.data() + 4 * i, 4);
    return v;
}

class Channel {
public:
    Channel(Process &p, Kiv_Dev *d, bool is32 = false) : p_(p), d_(d), is32_(is32) {}

    Process &process() { return p_; }
    Kiv_Dev *dev() { return d_; }
    bool is32() const { return is32_; }

    Reply call(uint32_t code, std::vector<uint8_t> in, uint32_t out)
    {
        Request r;
        r.code = code;
        r.in = std::move(in);
        r.out_size = out;
        r.is32 = is32_;
        return tb::harness::ioctl(p_, d_, r);
    }
    // A scalar request: the call's result.
    int set(uint32_t code, uint32_t v = 0) { return call(code, le32(v), 4).result; }
    // A scalar request that answers: the answer (the call must succeed).
    uint32_t get(uint32_t code, uint32_t v = 0)
    {
        const Reply r = call(code, le32(v), 4);
        EXPECT_EQ(r.result, 0) << "code " << code;
        return r.as<uint32_t>();
    }
    Reply buf(uint32_t code, uint64_t addr, uint32_t index, uint32_t size, uint32_t writeflag = 0)
    {
        return call(code, buf_args_bytes(addr, index, size, writeflag), sizeof(buf_args));
    }
    int map(uint32_t index, const void *addr, uint32_t size, uint32_t writeflag = 0)
    {
        return buf(KS_BUF, reinterpret_cast<uintptr_t>(addr), index, size, writeflag).result;
    }
    // User memory the caller's pointers reach.
    uint8_t *alloc(size_t n)
    {
        return static_cast<uint8_t *>(is32_ ? p_.alloc32(n) : p_.alloc(n));
    }

private:
    Process &p_;
    Kiv_Dev *d_;
    bool is32_;
};

// What a process sees after mmap of the channel's driver buffers: page k of
// the mapping is whatever the OS layer's fault handler finds at offset k.
inline std::vector<uint8_t *> mmap_ring(Kiv_Dev *d, size_t pages)
{
    std::vector<uint8_t *> v;
    for (size_t k = 0; k < pages; ++k)
        v.push_back(static_cast<uint8_t *>(tb::os::page_host(kiv_get_dmamem_page(d, k))));
    return v;
}

} // namespace ringtest
