// main() of every test program: GoogleTest with the testbed's checks run
// after each test. Whatever a stand-in reported through tb::fail becomes
// a failure of the test that caused it, then the testbed starts clean.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "os/tb.h"
#include "os/tb_os.h"

namespace {

class TestbedChecks : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo &) override
    {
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
    return RUN_ALL_TESTS();
}
