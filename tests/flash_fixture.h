// Shared by the flash and PROM suites: a core with one board, a simulated
// PROM behind its PROM registers, and the PROM register traffic as a list.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "board/flash_chips.h"
#include "harness/harness.h"
#include "libkiv.h"
#include "os/tb_os.h"
#include "prom/kiv_flash.h"

namespace flashtest {

namespace fl = tb::board::flash;
using tb::board::Dir;

// One access to the PROM registers; a read's value may be left open.
struct Bus {
    Dir dir;
    uint32_t offset;
    int width;
    std::optional<uint32_t> value;
};

inline Bus W(uint32_t off, uint32_t v, int width = 4) { return {Dir::write, off, width, v}; }
inline Bus R(uint32_t off, std::optional<uint32_t> v = std::nullopt, int width = 4)
{
    return {Dir::read, off, width, v};
}
inline Bus WA(uint32_t v) { return W(fl::kAddrReg, v); }
inline Bus WD(uint32_t v) { return W(fl::kDataReg, v); }
inline Bus RA() { return R(fl::kAddrReg); }
inline Bus RD(std::optional<uint32_t> v = std::nullopt) { return R(fl::kDataReg, v); }
inline Bus WD16(uint32_t v) { return W(fl::kDataReg, v, 2); }
inline Bus RD16() { return R(fl::kDataReg, std::nullopt, 2); }

// The PROM register accesses of board 0 since the last clear (the posting
// reads of other registers left out).
inline std::vector<tb::board::Access> prom_bus(int board = 0)
{
    std::vector<tb::board::Access> out;
    for (const auto &a : tb::board::accesses(tb::board::Filter{board}))
        if (a.offset >= fl::kAddrReg && a.offset < fl::kAddrReg + fl::kPortBytes)
            out.push_back(a);
    return out;
}

inline std::string show(const std::vector<tb::board::Access> &log, size_t from = 0)
{
    std::string s;
    for (size_t i = from; i < log.size() && i < from + 60; ++i)
        s += "  " + tb::board::describe(log[i]) + "\n";
    return s;
}

inline ::testing::AssertionResult bus_is(const std::vector<Bus> &want)
{
    const auto got = prom_bus();
    for (size_t i = 0; i < want.size() && i < got.size(); ++i) {
        const Bus &w = want[i];
        const auto &a = got[i];
        if (a.dir != w.dir || a.offset != w.offset || a.width != w.width ||
            (w.value && *w.value != a.value))
            return ::testing::AssertionFailure()
                   << "access " << i << " differs; from there the bus was\n" << show(got, i);
    }
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << got.size() << " accesses, expected " << want.size()
                                             << "; the bus was\n" << show(got);
    return ::testing::AssertionSuccess();
}

inline std::vector<uint32_t> data_writes()
{
    std::vector<uint32_t> v;
    for (const auto &a : prom_bus())
        if (a.dir == Dir::write && a.offset == fl::kDataReg)
            v.push_back(a.value);
    return v;
}

inline size_t prom_reads(uint32_t offset, int width = 4)
{
    size_t n = 0;
    for (const auto &a : prom_bus())
        n += a.dir == Dir::read && a.offset == offset && a.width == width;
    return n;
}

inline std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

class FlashTest : public tb::harness::CoreTest {
protected:
    // Starts the core with one board of this id and leaves the bus log and
    // the kernel log empty.
    Kiv_Dev *boot(int id, int boards = 1)
    {
        EXPECT_EQ(start(std::vector<int>(size_t(boards), id)), 0);
        kiv::flash::micron_4byte_addressing = 0;
        kiv::flash::maxloops = 0;
        tb::board::clear_accesses();
        tb::os::clear_log();
        return dev(0);
    }
    void clear()
    {
        tb::board::clear_accesses();
        tb::os::clear_log();
    }
};

} // namespace flashtest
