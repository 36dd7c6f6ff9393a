// main() of every test program: GoogleTest with the testbed's checks run
// after each test. Whatever a stand-in reported through tb::fail becomes
// a failure of the test that caused it, then the testbed starts clean.
//
// A failure named while a test runs ends the program at once (exit code
// kFirstFailureExit): whatever the test does next, a wait that nothing
// will wake or a lock left held, would only wait out a hang limit. Each
// test runs as its own program under ctest, so only that test ends. The
// checks after the test report as before and let the next test run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#include "harness/harness.h"
#include "os/tb.h"
#include "os/tb_os.h"

namespace {

void first_failure(const std::string &failure)
{
    const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!t)
        return; // between tests: reported by the checks at the next test's end
    std::fprintf(stderr, "testbed: first named failure in %s.%s: %s\n", t->test_suite_name(),
                 t->name(), failure.c_str());
    const std::string context = tb::failure_context();
    if (!context.empty())
        std::fprintf(stderr, "testbed: while %s\n", context.c_str());
    std::fprintf(stderr, "[  FAILED  ] %s.%s (ended at the testbed's first named failure)\n",
                 t->test_suite_name(), t->name());
    std::fflush(stderr);
    std::fflush(stdout);
    _exit(tb::harness::kFirstFailureExit);
}

class TestbedChecks : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo &) override
    {
        // Reported here, not ended on: the test is over.
        tb::FailuresExpected reporting;
        // Reports through tb::fail, so it comes before the failures are taken.
        tb::os::assert_no_locks_held();
        for (const std::string &f : tb::take_failures())
            ADD_FAILURE() << "testbed: " << f;
        tb::reset_all();
    }
};

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleMock(&argc, argv);
    // Appended after the result printer, and OnTestEnd runs listeners in
    // reverse order: the failures land before the test's verdict is printed.
    ::testing::UnitTest::GetInstance()->listeners().Append(new TestbedChecks);
    tb::set_failure_hook(&first_failure);
    return RUN_ALL_TESTS();
}
