// The register lock kept after KS_TEST_LOCK_ON belongs to the open file it
// was taken through: released by whichever process drops that file (a child
// that inherited it), it ends, and another process's register code runs.
// A release of any other file by another process leaves it.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "board/remote_regs.h"
#include "harness/harness.h"
#include "ioctl_requests.h"
#include "os/tb.h"
#include "os/tb_os.h"

using tb::harness::CoreTest;
using tb::harness::Process;
using tb::harness::Reply;
using tb::harness::Request;
using tb::harness::StartOptions;

namespace {

constexpr int kCam3 = 0x34; // three channels
constexpr uint32_t kScratch = 0x40;
constexpr uint32_t kScratchDesc = 0x04000000 | kScratch;

// An open file as the OS layer knows it: one object per open.
struct File {
    int minor;
};

class RegLockOwner : public CoreTest {
protected:
    std::vector<kiv_pid_t> writers; // who held the lock at each scratch write

    void boot()
    {
        writers.clear();
        StartOptions o;
        o.profiles.push_back(tb::board::remote_profile());
        ASSERT_EQ(start({kCam3}, o), 0);
        Kiv_Dev *c0 = dev(0);
        board(0).on(0, kScratch, 4, {}, [this, c0](tb::board::Context &, uint32_t, int, uint32_t) {
            writers.push_back(__atomic_load_n(&c0->m_RegLockHolder, __ATOMIC_RELAXED));
        });
    }
    kiv_pid_t holder() { return __atomic_load_n(&dev(0)->m_RegLockHolder, __ATOMIC_RELAXED); }

    void open(Process &p, const File &f)
    {
        p.run([&] { ASSERT_EQ(kiv_private_open(dev(f.minor)), 0); });
    }
    void release(Process &p, const File &f)
    {
        p.run([&] { EXPECT_EQ(kiv_private_release_file(dev(f.minor), &f), 0); });
    }
    Reply call(Process &p, const File &f, const Request &r)
    {
        const tb::harness::Laid l = tb::harness::lay_out(p, r);
        EXPECT_TRUE(l.ok);
        int rc = 0;
        p.run([&] { rc = kiv_private_ioctl_file(dev(f.minor), &f, l.cmd, l.record, l.is32); });
        return tb::harness::collect(p, l, r.in_place, rc);
    }
    // Another process's register code through its own file, waiting for
    // the lock; true when it ran (a signal ends a wait that would not end).
    bool others_code_runs(Process &c, const File &g, bool waits)
    {
        Reply got;
        c.start([&] { got = call(c, g, buf_req(KS_REG, 0x33, kScratchDesc)); });
        if (waits) {
            EXPECT_TRUE(tb::os::wait_for_sleepers(dev(0)->os.reglock_wait, 1));
        }
        return finish(c, got);
    }
    bool finish(Process &c, Reply &got)
    {
        if (holder() != 0 && holder() != c.pid())
            tb::os::send_signal(c.pid());
        c.join();
        tb::os::clear_signal(c.pid());
        return got.result == 0 && !writers.empty() && writers.back() == c.pid();
    }
};

} // namespace

// a takes the lock through its file F and ends; F lives on in its child,
// whose release of F ends the hold while c's file G stays open. The holder's
// own release of F ends it alike.
TEST_F(RegLockOwner, TheHoldEndsWithTheFileWhoeverReleasesIt)
{
    for (bool by_child : {true, false}) {
        SCOPED_TRACE(by_child ? "released by the child" : "released by the holder");
        boot();
        Process a, child, c;
        const File f{1}, g{1};
        open(a, f);
        open(c, g);
        ASSERT_EQ(call(a, f, scalar_req(KS_TEST_LOCK_ON, 1)).result, 0);
        ASSERT_EQ(holder(), a.pid());

        Reply got;
        c.start([&] { got = call(c, g, buf_req(KS_REG, 0x33, kScratchDesc)); });
        ASSERT_TRUE(tb::os::wait_for_sleepers(dev(0)->os.reglock_wait, 1));
        release(by_child ? child : a, f);
        EXPECT_NE(holder(), a.pid()) << "the hold outlived the file it was taken through";
        EXPECT_TRUE(finish(c, got)) << "c's register code never ran: " << got.result;
        EXPECT_EQ(holder(), 0);

        release(c, g);
        EXPECT_TRUE(stop());
        tb::reset_all();
    }
}

// Another process's release of a file the hold was not taken through
// (another open of the same channel, or of another channel) leaves it; so
// does a child's release of a file its parent opened but took nothing
// through.
TEST_F(RegLockOwner, AReleaseOfAnotherFileLeavesTheHold)
{
    boot();
    Process a, child, c;
    const File f{1}, f2{1}, other_channel{2}, g{1}, g2{1};
    for (const File *x : {&f, &f2, &other_channel})
        open(a, *x);
    open(c, g);
    open(c, g2);
    ASSERT_EQ(call(a, f, scalar_req(KS_TEST_LOCK_ON, 1)).result, 0);

    release(c, g2);
    EXPECT_EQ(holder(), a.pid());
    release(child, other_channel);
    EXPECT_EQ(holder(), a.pid());
    release(child, f2);
    EXPECT_EQ(holder(), a.pid());
    EXPECT_FALSE(others_code_runs(c, g, true)) << "the hold is a's until F goes";

    release(child, f);
    EXPECT_EQ(holder(), 0);
    EXPECT_TRUE(others_code_runs(c, g, false));
    release(c, g);
    EXPECT_TRUE(stop());
}

// A hold that ended otherwise (its holder's unlock, its holder's close of
// another file of the channel it was taken through) is the file's no more:
// a later hold of c, taken through G, stays when the child drops F.
TEST_F(RegLockOwner, AHoldEndedOtherwiseIsTheFilesNoMore)
{
    enum class End { unlock, holders_close };
    for (End end : {End::unlock, End::holders_close}) {
        SCOPED_TRACE(end == End::unlock ? "unlock" : "the holder's close of another file");
        boot();
        Process a, child, c;
        const File f{1}, f2{1}, g{1};
        open(a, f);
        open(a, f2);
        open(c, g);
        ASSERT_EQ(call(a, f, scalar_req(KS_TEST_LOCK_ON, 1)).result, 0);
        if (end == End::unlock)
            EXPECT_EQ(call(a, f, scalar_req(KS_TEST_LOCK_ON, 0)).result, 0);
        else
            release(a, f2);
        EXPECT_EQ(holder(), 0);

        ASSERT_EQ(call(c, g, scalar_req(KS_TEST_LOCK_ON, 1)).result, 0);
        release(child, f);
        EXPECT_EQ(holder(), c.pid()) << "c's hold ended with a file it was not taken through";
        EXPECT_EQ(call(c, g, scalar_req(KS_TEST_LOCK_ON, 0)).result, 0);
        if (end == End::unlock)
            release(a, f2);
        release(c, g);
        EXPECT_TRUE(stop());
        tb::reset_all();
    }
}
