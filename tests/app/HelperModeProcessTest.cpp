/*
 * Runs the bundled executable as a real process with --send-diagnostics and judges it by its exit
 * status and measured lifetime, and in one case by the folder it left empty. Each test waits
 * before it reads the lifetime, which is set only once a wait has seen the end.
 */
#include "app/AppHarness.h"
#include "app/ProcessRunner.h"

namespace zv {
namespace {

TEST(HelperModeProcessTest, AnotherFolderNameEndsAtOnceHavingCreatedNothing)
{
    test::TempFolder temp;
    test::ProcessRunner helper({ test::bundleExecutable(), "--send-diagnostics", temp.path() + "/Diagnostics" });
    auto status = helper.waitFor(5);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_LT(helper.lifetime(), 3);
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

TEST(HelperModeProcessTest, DiagnosticsFolderKeepsTheHelperForSeventeenSecondsThenExitsWithZero)
{
    test::TempFolder temp;
    // No display is needed: the helper never makes an application or a window.
    test::ProcessRunner helper(
        { test::bundleExecutable(), "--send-diagnostics", temp.path() + "/ZORVANTI Diagnostics/" }, { "DISPLAY=" });
    // The two waits allow about 26 seconds in all, so the lifetime bounds below decide.
    EXPECT_FALSE(helper.waitFor(16));
    auto status = helper.waitFor(10);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_GE(helper.lifetime(), 17);
    EXPECT_LT(helper.lifetime(), 22);
}

} // namespace
} // namespace zv
