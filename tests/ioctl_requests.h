// Control requests as user programs send them: a 32-bit scalar, or a
// kiv_buf record (value, descriptor, flags).
#pragma once

#include <algorithm>
#include <cstring>

#include "harness/harness.h"

// Builds a request with one 32-bit argument; out defaults to 4, the bytes a scalar answer fills.
inline tb::harness::Request scalar_req(uint32_t code, uint32_t v, bool is32 = false,
                                       uint32_t out = 4)
{
    tb::harness::Request r;
    r.code = code;
    r.arg(v);
    r.out_size = out;
    r.is32 = is32;
    return r;
}

inline tb::harness::Request buf_req(uint32_t code, uint64_t value, uint32_t desc,
                                    uint32_t flags = 0, bool is32 = false,
                                    uint32_t out = sizeof(kiv_buf))
{
    // Zero-initialised, so any record field besides value, desc and flags is sent as zero.
    kiv_buf b{};
    b.value = value;
    b.desc = desc;
    b.flags = flags;
    tb::harness::Request r;
    r.code = code;
    r.arg(b);
    r.out_size = out;
    r.is32 = is32;
    return r;
}

inline kiv_buf record_of(const tb::harness::Reply &reply)
{
    kiv_buf b{};
    // Copies at most sizeof b bytes, so a shorter reply, such as a 4-byte one, leaves the
    // remaining fields zero.
    std::memcpy(&b, reply.out.data(), std::min(sizeof b, reply.out.size()));
    return b;
}
