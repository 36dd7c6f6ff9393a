// The control dispatcher's frame, driven through the ioctl entry point as
// user programs drive it.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.h"
#include "ioctl/kivioctl.h"
#include "os/tb_os.h"

using tb::harness::CoreTest;
using tb::harness::Process;
using tb::harness::Request;

namespace {

// name: KS_, KG_ or P_ then upper case, digits and underscores
bool is_code_name(const std::string &n)
{
    // Splits at the first underscore: the prefix must be exactly KS, KG or P and something must
    // follow it, then every character must be upper case, a digit or an underscore, so "KS_SYNC"
    // passes while "KS_" and "ks_SYNC" fail.
    const size_t us = n.find('_');
    const std::string pre = n.substr(0, us);
    if (us == std::string::npos || (pre != "KS" && pre != "KG" && pre != "P") || us + 1 == n.size())
        return false;
    for (char c : n)
        if (!(std::isupper((unsigned char)c) || std::isdigit((unsigned char)c) || c == '_'))
            return false;
    return true;
}

// "NNNN Mmm dd yyyy hh:mm:ss", the day blank-padded as the compiler writes it
bool is_build_id(const std::string &s)
{
    // Each character of the shape is a rule for the same position of the string: '9' a digit, 'A'
    // upper case, 'a' lower case, '_' a blank or a digit, anything else itself, so a day written "
    // 5" or "15" both fit the "_9" pair.
    const std::string shape = "9999 Aaa _9 9999 99:99:99";
    if (s.size() != shape.size())
        return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = s[i];
        switch (shape[i]) {
        case '9': if (!std::isdigit(c)) return false; break;
        case 'A': if (!std::isupper(c)) return false; break;
        case 'a': if (!std::islower(c)) return false; break;
        case '_': if (!(c == ' ' || std::isdigit(c))) return false; break;
        default: if (c != shape[i]) return false;
        }
    }
    return true;
}

// Records the last call the family handler received; irp starts non-null so the test can see the
// dispatcher passed a null one, and answer is what the probe returns.
struct FamilyCall {
    int calls = 0;
    Kiv_Dev *dev = nullptr;
    kiv_u32 code = 0, in = 0, out = 0;
    kiv_u32 bytes_on_entry = 0;
    void *irp = reinterpret_cast<void *>(1);
    int answer = 0;
};
// A global because the probe is installed as a plain function pointer with no context of its own;
// it is reset on boot and before each forwarded code.
FamilyCall g_family;

// Stores every argument, including the bytes-returned count as it arrived, then sets that count to
// 3 so the test can tell the family's own count reaches the caller.
int family_probe(Kiv_Dev *dev, kiv_u32 code, kiv_u32 in, kiv_u32 out, void *, kiv_u32 *br,
                 void *irp)
{
    g_family.calls++;
    g_family.dev = dev;
    g_family.code = code;
    g_family.in = in;
    g_family.out = out;
    g_family.bytes_on_entry = *br;
    g_family.irp = irp;
    *br = 3;
    return g_family.answer;
}

class Dispatcher : public CoreTest {
  protected:
    Kiv_Dev *d = nullptr;
    // The probe replaces the family handler only where the board has one, so a board without a
    // family handler keeps none and forwarded codes take the dispatcher's own answer.
    void boot(int id = 0x10)
    {
        ASSERT_EQ(start({id}), 0);
        d = dev(1);
        g_family = FamilyCall{};
        if (d->m_kiv_device_ioctl)
            d->m_kiv_device_ioctl = family_probe;
    }
};

} // namespace

// An echoing code returns the caller's own scalar of the width the output
// asks for; what it sees depends on the input size alone.
TEST_F(Dispatcher, ScalarsDecodeByInputSizeAndWriteBackByOutputSize)
{
    boot();
    Process p;
    const uint8_t arg[] = {0x11, 0x22, 0x33, 0x44, 0x55};
    // Covers input and output sizes 0 to 5 in both the 32-bit and 64-bit record layouts; only
    // sizes 1, 2 and 4 decode or write back a scalar.
    for (bool is32 : {false, true}) {
        for (uint32_t in = 0; in <= 5; ++in) {
            for (uint32_t out = 0; out <= 5; ++out) {
                SCOPED_TRACE(testing::Message() << "is32 " << is32 << " in " << in << " out " << out);
                Request r;
                r.code = KS_EODMA_SIG;
                r.is32 = is32;
                r.in.assign(arg, arg + in);
                r.out_size = out;
                const auto reply = tb::harness::ioctl(p, d, r);
                ASSERT_EQ(reply.result, 0);
                EXPECT_EQ(reply.bytes_returned, out);
                uint32_t scalar = 0;
                uint8_t byte = 0;
                uint16_t s16 = 0;
                // The scalar is decoded by input size alone: with in 4 and out 1 only scalar is
                // set, so the one output byte is 0, not 0x11.
                if (in == 1)
                    byte = 0x11, s16 = 0x11, scalar = 0x11;
                if (in == 2)
                    s16 = 0x2211, scalar = 0x2211;
                if (in == 4)
                    scalar = 0x44332211;
                // Starts from the harness fill so any byte the dispatcher leaves unwritten shows
                // up as a mismatch.
                std::vector<uint8_t> want(out, tb::harness::kOutFill);
                if (out == 1)
                    want[0] = byte;
                if (out == 2)
                    std::memcpy(want.data(), &s16, 2);
                if (out == 4)
                    std::memcpy(want.data(), &scalar, 4);
                if (out == 3 || out == 5) {
                    // no scalar write-back: the stage goes back as staged
                    for (uint32_t i = 0; i < out; ++i)
                        want[i] = i < in ? arg[i] : 0;
                }
                EXPECT_EQ(reply.out, want);
            }
        }
    }
    // KS_EODMA_SIG is handled in common code and never reaches the family handler.
    EXPECT_EQ(g_family.calls, 0);
}

TEST_F(Dispatcher, CodesWithoutCommonHandlerGoToTheFamilyUnchanged)
{
    boot();
    Process p;
    // below the common range, above it (plain and encoded family codes),
    // a gap inside it, and named codes the dispatcher leaves to the family
    const uint32_t codes[] = {0,  1,   9,   222, 0x020008CA, 0xFFFFFFFF, 18, 199,
                              66, 75,  86,  92,  95,         123,        127, 128, 129};
    for (uint32_t code : codes) {
        SCOPED_TRACE(code);
        g_family = FamilyCall{};
        // Gives each code a different result from -3 to 4, so negative, zero and positive answers
        // must all pass through unchanged; code 9 gives 9 & 7 = 1, so -2.
        g_family.answer = (int)(code & 7) - 3;
        const kiv_u32 before = d->m_Ioctls;
        Request r;
        r.code = code;
        // A four-byte input with an eight-byte output, so the family must see sizes 4 and 8.
        r.arg(uint32_t{0xCAFEF00D});
        r.out_size = 8;
        const auto reply = tb::harness::ioctl(p, d, r);
        EXPECT_EQ(reply.result, g_family.answer);
        EXPECT_EQ(g_family.calls, 1);
        EXPECT_EQ(g_family.dev, d);
        EXPECT_EQ(g_family.code, code);
        EXPECT_EQ(g_family.in, 4u);
        EXPECT_EQ(g_family.out, 8u);
        EXPECT_EQ(g_family.bytes_on_entry, 8u) << "bytes returned is the output size first";
        EXPECT_EQ(g_family.irp, nullptr);
        EXPECT_EQ(reply.bytes_returned, 3u) << "the family's own count";
        EXPECT_EQ(d->m_Ioctls, before + 1);
    }
}

TEST_F(Dispatcher, ABoardWithoutFamilyAnswersForwardedCodesWithMinus22)
{
    // Board id 0x20 has no family handler: a forwarded code gets -22 and no bytes back, yet is
    // still counted in m_Ioctls.
    boot(0x20);
    Process p;
    Request r;
    r.code = 0x1234;
    r.arg(uint32_t{5});
    r.out_size = 4;
    const auto reply = tb::harness::ioctl(p, d, r);
    EXPECT_EQ(reply.result, -22);
    EXPECT_EQ(reply.bytes_returned, 0u);
    EXPECT_EQ(d->m_Ioctls, 1u);
    // a common code still works there
    r.code = KS_ABORT_BP;
    EXPECT_EQ(tb::harness::ioctl(p, d, r).result, 0);
}

TEST_F(Dispatcher, CodesWithoutEffectEchoAndUserFunctionAnswersNothing)
{
    boot();
    Process p;
    // Each of these codes must echo its four-byte input as its output with result 0.
    for (uint32_t code : {23u, 24u, 57u, 99u, 100u, 101u, 112u, 117u, 155u}) {
        Request r;
        r.code = code;
        r.arg(uint32_t{0x01020304});
        r.out_size = 4;
        const auto reply = tb::harness::ioctl(p, d, r);
        EXPECT_EQ(reply.result, 0) << code;
        EXPECT_EQ(reply.as<uint32_t>(), 0x01020304u) << code;
    }
    Request r;
    r.code = KS_USER_FUNCTION;
    // Six input bytes and a four-byte output: the staged bytes come back cut to the output size.
    r.in = {9, 8, 7, 6, 5, 4};
    r.out_size = 4;
    const auto reply = tb::harness::ioctl(p, d, r);
    EXPECT_EQ(reply.result, 0);
    EXPECT_EQ(reply.bytes_returned, 4u);
    EXPECT_EQ(reply.out, (std::vector<uint8_t>{9, 8, 7, 6})) << "the stage as staged";
    EXPECT_EQ(g_family.calls, 0);
}

TEST_F(Dispatcher, DebugLineNamesTheCode)
{
    boot();
    Process p;
    // Turns on ioctl logging for dev(1) only; its lines carry the "[0.1]" prefix checked below.
    kiv_set_debug_mask(d, 5, KIV_DBG_IOCTL);
    tb::os::clear_log();
    Request r;
    r.code = KS_EODMA_SIG;
    r.arg(uint32_t{77});
    (void)tb::harness::ioctl(p, d, r);
    // 21 is logged as "code 15", so the code is printed in hex.
    r.code = 21; // handled later, but nameless
    (void)tb::harness::ioctl(p, d, r);
    EXPECT_EQ(tb::harness::log_count("Kiv: [0.1]: ioctl size 4 code 39 name KS_EODMA_SIG arg 77"), 1u);
    EXPECT_EQ(tb::harness::log_count("ioctl size 4 code 15 name unknown arg 77"), 1u);
}

TEST(IoctlNames, EveryNamedCodeOnceWithItsOwnName)
{
// Stringizing pairs each code with the spelling of its own macro name.
#define KIV_NAME(c) {c, #c}
    const KivIoctlName expected[] = {
        KIV_NAME(KS_DEBUG), KIV_NAME(KG_DEBUG),
        KIV_NAME(KS_EODMA_SIG), KIV_NAME(P_REGTEST), KIV_NAME(KS_SYNC),
        KIV_NAME(KS_CLEAR_WAIT_EVENT), KIV_NAME(KS_REFTIME), KIV_NAME(KG_GOODBITS),
        KIV_NAME(KS_ABORTINTR), KIV_NAME(KS_UMEM_LOCK), KIV_NAME(KG_UMEM_LOCK),
        KIV_NAME(KS_TAV_CHAN), KIV_NAME(KS_SERIAL),
    };
#undef KIV_NAME
    for (const auto &e : expected)
        EXPECT_STREQ(get_ioctl_name(e.code), e.name);

    std::set<uint32_t> codes;
    size_t n = 0;
    // Walks the table until the entry with a null name, counting entries and requiring each code
    // to be new and each name well formed.
    for (const KivIoctlName *p = kiv_ioctl_names; p->name; ++p, ++n) {
        EXPECT_TRUE(codes.insert(p->code).second) << "code twice: " << p->code;
        EXPECT_TRUE(is_code_name(p->name)) << p->name;
    }
    EXPECT_EQ(n, 135u);
    // Entry 135 is the terminator: code 0 and a null name.
    EXPECT_EQ(kiv_ioctl_names[135].code, 0u);
    EXPECT_EQ(kiv_ioctl_names[135].name, nullptr);
    // in(a, b) is an inclusive range; the fifteen ranges hold 8+2+2+14+2+4+8+10+43+5+5+7+19+4+2 =
    // 135 codes, exactly the table's count.
    auto in = [](int a, int b) { std::vector<uint32_t> v; for (int c = a; c <= b; ++c) v.push_back(c); return v; };
    std::set<uint32_t> want;
    for (auto r : {in(10, 17), in(19, 20), in(25, 26), in(29, 42), in(44, 45), in(47, 50),
                   in(55, 62), in(64, 73), in(75, 117), in(120, 124), in(126, 130), in(140, 146),
                   in(150, 168), in(212, 215), in(220, 221)})
        want.insert(r.begin(), r.end());
    EXPECT_EQ(codes, want);
    // Codes outside every range, 0 (the terminator's code) among them, must be named "unknown".
    for (uint32_t c : {0u, 21u, 46u, 173u, 200u, 0x1234u})
        EXPECT_STREQ(get_ioctl_name(c), "unknown") << c;
}

TEST(Versions, LibraryVersionAndBuildId)
{
    EXPECT_STREQ(kiv_library_version, "5.6.10.0 11/30/2026");
    EXPECT_TRUE(is_build_id(kiv_build_id)) << kiv_build_id;
    // Every byte from the end of the string up to 128 must be zero, so the array is at least 128
    // bytes and zero-padded.
    for (size_t i = std::strlen(kiv_library_version); i < 128; ++i)
        ASSERT_EQ(kiv_library_version[i], 0) << "NUL-padded";
}

// ---- the register-lock pattern -------------------------------------------------------------

class RegisterLock : public CoreTest {
  protected:
    void SetUp() override { ASSERT_EQ(start({0x34}), 0); } // three channels
    // Counts dev(0)'s entries into the critical section of the given tag; 3 is the tag
    // with_register_lock is given below.
    kiv_u32 locks(int tag) { return dev(0)->m_lock_array[tag]; }
};

TEST_F(RegisterLock, AHolderRunsThroughAnyChannelUnderItsOwnHold)
{
    Process a;
    a.run([&] {
        ASSERT_EQ(kiv_lock_registers(dev(1)), 0);
        // The hold belongs to the caller, not to a channel: taken through dev(1), it shows through
        // dev(2) and dev(0).
        EXPECT_EQ(kiv_registers_held_by_caller(dev(2)), 1);
        const kiv_u32 before = locks(3);
        // through another channel: no second lock, no deadlock
        kiv_u32 v = 0;
        // Since the caller already holds the registers, the body runs at once instead of waiting
        // on the mutex, yet the section with tag 3 is still entered once.
        EXPECT_EQ(kiv::ioctl::with_register_lock(dev(2), "busy\n", 3, [&] { v = 7u; }), 0);
        EXPECT_EQ(v, 7u);
        EXPECT_EQ(locks(3), before + 1) << "the section with the code's tag";
        EXPECT_EQ(kiv_registers_held_by_caller(dev(0)), 1) << "the hold stays";
        EXPECT_EQ(kiv_unlock_registers(dev(0)), 0);
        EXPECT_EQ(kiv_registers_held_by_caller(dev(0)), 0);
        EXPECT_EQ(dev(1)->os.register_locker, 0);
    });
}

TEST_F(RegisterLock, ABusyMutexIsWaitedForAfterOneMessage)
{
    Process holder, other;
    std::atomic<bool> holding{false}, release{false};
    holder.start([&] {
        ASSERT_EQ(kiv_lock_registers(dev(0)), 0);
        holding = true;
        // Keeps the registers held until the main thread has seen the other thread block on them.
        while (!release)
            std::this_thread::yield();
        EXPECT_EQ(kiv_unlock_registers(dev(0)), 0);
    });
    while (!holding)
        std::this_thread::yield();
    kiv_set_debug_mask(dev(1), 4, KIV_DBG_IOCTL);
    tb::os::clear_log();
    std::atomic<bool> done{false};
    other.start([&] {
        // not the holder: cannot release it
        EXPECT_EQ(kiv_unlock_registers(dev(1)), -22);
        EXPECT_EQ(kiv::ioctl::with_register_lock(dev(1), "Set Reg OR locked\n", 3, [&] {
                      EXPECT_TRUE(release.load()) << "ran only after the holder let go";
                  }),
                  0);
        done = true;
    });
    // Yields a bounded number of times until the busy message is logged, so a lock that never
    // waits cannot hang the test.
    for (int i = 0; i < 2000000 && tb::harness::log_count("Set Reg OR locked") == 0; ++i)
        std::this_thread::yield();
    EXPECT_EQ(tb::harness::log_count("Kiv: [0.1]: Set Reg OR locked"), 1u);
    EXPECT_FALSE(done.load());
    release = true;
    holder.join();
    other.join();
    EXPECT_TRUE(done.load());
    // Still one message after the wait ends: the busy message is printed once, not on each retry.
    EXPECT_EQ(tb::harness::log_count("Set Reg OR locked"), 1u);
}

TEST_F(RegisterLock, ClosingTheTakingChannelReleases)
{
    Process a;
    a.run([&] {
        ASSERT_EQ(kiv_private_open(dev(2)), 0);
        ASSERT_EQ(kiv_private_open(dev(0)), 0);
        // Taken through dev(2), so only closing that channel releases the hold; closing dev(0)
        // leaves it.
        ASSERT_EQ(kiv_trylock_registers(dev(2)), 0);
        EXPECT_EQ(kiv_private_release(dev(0)), 0);
        EXPECT_EQ(kiv_registers_held_by_caller(dev(1)), 1) << "another channel's close keeps it";
        EXPECT_EQ(kiv_private_release(dev(2)), 0);
        EXPECT_EQ(kiv_registers_held_by_caller(dev(1)), 0);
    });
    Process b;
    b.run([&] {
        // A new caller can take the registers without waiting once the taking channel was closed.
        ASSERT_EQ(kiv_trylock_registers(dev(1)), 0) << "free again";
        EXPECT_EQ(kiv_unlock_registers(dev(1)), 0);
    });
}
