/*
 * Launches the application beside a staging folder laid out by hand and checks what start-up makes
 * of it. The harness constructor prepares the bundle paths, the feed settings and a replaced build
 * under "old". Each test then adds its own install.json before calling launch(), because the
 * record has to be on disk when the application starts. Results are read from the file system and
 * the update engine's snapshot, polled through settle().
 */
#include "app/AppHarness.h"
#include "updates/VelmorUpdates.h"

#include <filesystem>

namespace zv {
namespace {

namespace fs = std::filesystem;
using test::AppHarness;
using test::readFile;
using test::writeFile;

const std::string kName = "Zorvanti Local.app";

// The application launched with its own update engine (no other updater set) from an app folder
// beside which an install at the last exit left its record.
struct SettleHarness : AppHarness {
    SettleHarness()
    {
        app_ = temp.path() + "/Apps/" + kName;
        // A hidden sibling of the bundle: "Apps/Zorvanti Local.app" gets "Apps/.Zorvanti
        // Local.app.update".
        staging = temp.path() + "/Apps/." + kName + ".update";
        writeFile(app_ + "/Contents/MacOS/zorvanti", "#!/bin/sh\n", 0755);
        platform.fakeBundle().setBundlePath(app_);
        platform.fakeBundle().setExecutablePath(app_ + "/Contents/MacOS/zorvanti");
        platform.fakeBundle().info()["PNKUpdateFeedURL"] = "https://updates.example.test/feed.json";
        platform.fakeBundle().info()["PNKUpdatePublicKey"] = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
        platform.fakeSystem().environmentMap()["XDG_CONFIG_HOME"] = temp.path() + "/config";
        writeFile(staging + "/old/" + kName + "/Contents/Info.plist", "old build");
        fs::create_directories(staging + "/download");
    }

    std::string app_;
    std::string staging;
};

TEST(InstallSettledAtStartTest, TheInstalledBuildSavesTheReplacedOneAndClearsTheStagingFolder)
{
    SettleHarness harness;
    writeFile(harness.staging + "/install.json",
        R"({"bundle":"Zorvanti Local.app","new_build":77,"old_build_id":"2.4.0-76"})");
    writeFile(harness.staging + "/staged.json", "{}");
    harness.launch();
    auto saved = harness.support + "/builds/2.4.0-76/" + kName + "/Contents/Info.plist";
    // The saved copy is read only after the staging folder has gone, when the move or copy out of
    // it must be over.
    ASSERT_TRUE(test::settle(harness.platform, [&] { return !fs::exists(harness.staging); }));
    EXPECT_EQ(readFile(saved), "old build");
}

TEST(InstallSettledAtStartTest, AnInstallThatFailedIsReportedOnceAndNothingIsSaved)
{
    SettleHarness harness;
    // The record names a build other than the running one: the install was undone.
    writeFile(harness.staging + "/install.json",
        R"({"bundle":"Zorvanti Local.app","new_build":78,"old_build_id":"2.4.1-77","failure":4062})");
    harness.launch();
    auto updates = VelmorAppTestAccess::updates(*harness.app);
    ASSERT_TRUE(updates);
    ASSERT_TRUE(test::settle(harness.platform, [&] { return updates->snapshot().value("errorCode", 0) == 4062; }));
    EXPECT_FALSE(fs::exists(harness.staging + "/install.json"));
    EXPECT_FALSE(fs::exists(harness.support + "/builds/2.4.1-77"));
    // Unlike after a successful install, the staging folder remains, with the replaced build still
    // in it.
    EXPECT_TRUE(fs::is_directory(harness.staging + "/old/" + kName));
}

} // namespace
} // namespace zv
