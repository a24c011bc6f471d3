#include "app/AppHarness.h"

#include <gmock/gmock.h>

namespace zv {
namespace {

using Access = VelmorAppTestAccess;
using test::AppHarness;

// The bundle's interpreter runs the engine, and for the listing script the shell script
// "listing.sh" beside it in the resource folder (rewritten by each test).
constexpr const char* kInterpreter = R"(resources="${0%/python/bin/python3.11}"
case "$1" in
  */build_history.py) printf '%s\n' "$@" > "$resources/listing-arguments"; exec /bin/sh "$resources/listing.sh" ;;
esac
exec sleep 300)";

constexpr const char* kListing
    = R"([{"id":"2.4.1-77","version":"2.4.1","build":"77","app_name":"Zorvanti Local.app"},)"
      R"({"id":"2.4.0-70","version":"2.4.0","build":"70","app_name":"ZORVANTI™.app","extra":"ignored"},)"
      R"({"id":"2.3.9-64","version":"2.3.9","build":"64"}])";

constexpr const char* kRunningText = "Running 2.4.1 (build 77). Choose a saved version to restore. The app saves and "
                                     "restarts; your projects and models stay in place. Use Restore a build.command in "
                                     "Saved builds to return from an older version.";

struct HistoryHarness : AppHarness {
    HistoryHarness()
        : AppHarness(kInterpreter)
    {
        resources = *platform.fakeBundle().resourcePath();
        platform.fakeBundle().setBundlePath(temp.path() + "/Applications/Zorvanti Local.app");
        platform.fakeSystem().environmentMap()["PATH"] = "/usr/bin:/bin";
        launch();
    }

    // The listing script prints `output` on standard output, after `before` has run.
    void setListing(const std::string& output, const std::string& before = "", int status = 0)
    {
        test::writeFile(resources + "/listing.sh",
            before + "\nprintf '%s' '" + output + "'\nexit " + std::to_string(status) + "\n");
    }

    // Asks for the build history and waits until the listing has been handled.
    bool list()
    {
        auto before = platform.fakeDialogs().alertsShown().size();
        Access::showBuildHistory(*app);
        return test::settle(platform, [&] { return platform.fakeDialogs().alertsShown().size() > before; });
    }

    fake::FakeDialogs::ShownAlert lastAlert() { return platform.fakeDialogs().alertsShown().back(); }

    // The pop-up of the newest alert.
    platform::PopUp popUp()
    {
        auto alert = lastAlert();
        EXPECT_EQ(alert.accessory.size(), 1u);
        auto* found = alert.accessory.empty() ? nullptr : std::get_if<platform::PopUp>(&alert.accessory.front());
        return found ? *found : platform::PopUp {};
    }

    std::string resources;
};

TEST(BuildHistoryTest, ListingScriptGetsItsCommandLineAndTheScriptsEnvironment)
{
    HistoryHarness h;
    h.platform.fakeSystem().environmentMap()["PYTHONPATH"] = "/elsewhere";
    h.platform.fakeSystem().environmentMap()["DYLD_INSERT_LIBRARIES"] = "/x.dylib";
    h.platform.fakeSystem().environmentMap()["PNK_KEEP"] = "kept";
    h.setListing(kListing);
    ASSERT_TRUE(h.list());

    auto specs = h.platform.fakeProcesses().launchedSpecs();
    ASSERT_EQ(specs.size(), 2u); // the engine, then the listing
    const auto& spec = specs[1];
    EXPECT_EQ(spec.executable, h.resources + "/python/bin/python3.11");
    std::vector<std::string> arguments { h.resources + "/engine/scripts/build_history.py", "list", "--current",
        h.temp.path() + "/Applications/Zorvanti Local.app", "--support", h.support, "--applications",
        h.temp.path() + "/Applications" };
    EXPECT_EQ(spec.arguments, arguments);
    EXPECT_EQ(spec.environment, h.app->buildEnvironment(h.resources));
    EXPECT_EQ(spec.environment.count("PYTHONPATH"), 0u);
    EXPECT_EQ(spec.environment.count("DYLD_INSERT_LIBRARIES"), 0u);
    EXPECT_EQ(spec.environment.at("PNK_KEEP"), "kept");
    EXPECT_FALSE(spec.workingDirectory.has_value());
    // What the script itself received.
    std::string expected;
    for (const auto& argument : arguments)
        expected += argument + "\n";
    EXPECT_EQ(test::readFile(h.resources + "/listing-arguments"), expected);
}

TEST(BuildHistoryTest, SheetListsTheBuildsAndPreselectsTheFirstOtherOne)
{
    HistoryHarness h;
    h.setListing(kListing);
    ASSERT_TRUE(h.list());
    EXPECT_FALSE(Access::historyBusy(*h.app));

    auto alert = h.lastAlert();
    EXPECT_TRUE(alert.sheet);
    EXPECT_EQ(alert.window, h.window().get());
    EXPECT_EQ(alert.message, "Build history");
    EXPECT_EQ(alert.informativeText, kRunningText);
    EXPECT_EQ(alert.buttons, (std::vector<std::string> { "Restore & restart", "Cancel", "Saved builds" }));
    auto popUp = h.popUp();
    EXPECT_EQ(popUp.items,
        (std::vector<std::string> {
            "Version 2.4.1 · build 77 (current)", "Version 2.4.0 · build 70", "Version 2.3.9 · build 64" }));
    EXPECT_EQ(popUp.selected, 1);
    EXPECT_EQ(popUp.width, 360);
    EXPECT_EQ(popUp.height, 28);
}

// Listings that are not a usable list of saved builds, and what the sheet says about them.
TEST(BuildHistoryTest, UnusableListingsShowTheScriptsErrorText)
{
    struct Case {
        const char* name;
        std::string output;
        std::string before;
        int status;
        std::string informative;
    };
    const Case cases[] = {
        { "empty list", "[]", "printf 'No saved builds were found.\\n' >&2", 0, "No saved builds were found.\n" },
        { "empty list, silent", "[]", "", 0, "" },
        { "numeric value", R"([{"id":"2.4.0-70","version":"2.4.0","build":70}])", "printf 'odd' >&2", 0, "odd" },
        { "nested value", R"([{"id":"2.4.0-70","version":{"major":2}}])", "", 0, "" },
        { "element not an object", R"(["2.4.0-70"])", "", 0, "" },
        { "not an array", R"({"id":"2.4.0-70"})", "", 0, "" },
        { "not JSON", "saved builds: 2", "", 0, "" },
        { "failed script", kListing, "printf 'The builds folder is locked.' >&2", 3, "The builds folder is locked." },
        { "error text not UTF-8", "[]", "printf 'bad \\377 byte' >&2", 0,
            "Try again after the current update finishes." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HistoryHarness h;
        h.setListing(c.output, c.before, c.status);
        ASSERT_TRUE(h.list());
        EXPECT_FALSE(Access::historyBusy(*h.app));
        auto alert = h.lastAlert();
        EXPECT_TRUE(alert.sheet);
        EXPECT_EQ(alert.message, "Could not verify saved builds");
        EXPECT_EQ(alert.informativeText, c.informative);
        EXPECT_TRUE(alert.buttons.empty());
        EXPECT_TRUE(alert.accessory.empty());
    }
}

TEST(BuildHistoryTest, ScriptThatFloodsStandardErrorBeforeItsListStillCompletes)
{
    HistoryHarness h;
    // A megabyte on standard error before standard output is written and closed: with one pipe read
    // after the other, the script would block on the full pipe forever.
    h.setListing(kListing, "head -c 1048576 /dev/zero | tr '\\0' 'e' >&2");
    ASSERT_TRUE(h.list());
    EXPECT_EQ(h.lastAlert().message, "Build history");
    EXPECT_EQ(h.popUp().items.size(), 3u);

    // The same flood with a failing script reaches the sheet whole.
    h.setListing("", "head -c 1048576 /dev/zero | tr '\\0' 'e' >&2", 1);
    ASSERT_TRUE(h.list());
    EXPECT_EQ(h.lastAlert().message, "Could not verify saved builds");
    EXPECT_EQ(h.lastAlert().informativeText, std::string(1048576, 'e'));
}

TEST(BuildHistoryTest, ScriptThatCannotStartShowsWhyAndFreesTheNextRequest)
{
    HistoryHarness h;
    auto missing = h.temp.path() + "/moved/Resources";
    h.platform.fakeBundle().setResourcePath(missing);
    ASSERT_TRUE(h.list());
    EXPECT_FALSE(Access::historyBusy(*h.app));
    auto alert = h.lastAlert();
    EXPECT_EQ(alert.message, "Build history unavailable");
    EXPECT_EQ(
        alert.informativeText, platform::fileError(ENOENT, missing + "/python/bin/python3.11").localizedDescription);

    h.platform.fakeBundle().setResourcePath(h.resources);
    h.setListing(kListing);
    ASSERT_TRUE(h.list());
    EXPECT_EQ(h.lastAlert().message, "Build history");
}

TEST(BuildHistoryTest, OneListingAtATimeAndNoneWithoutAResourceFolder)
{
    HistoryHarness h;
    auto listings = [&] { return h.platform.fakeProcesses().launchedSpecs().size() - 1; };
    h.setListing(kListing, "sleep 0.5");
    Access::showBuildHistory(*h.app);
    EXPECT_TRUE(Access::historyBusy(*h.app));
    Access::showBuildHistory(*h.app);
    EXPECT_EQ(listings(), 1u);
    ASSERT_TRUE(test::settle(h.platform, [&] { return !h.platform.fakeDialogs().alertsShown().empty(); }));
    EXPECT_EQ(h.platform.fakeDialogs().alertsShown().size(), 1u);

    // With the sheet still open, a new request lists again.
    EXPECT_EQ(h.platform.fakeDialogs().pendingSheets().size(), 1u);
    h.setListing(kListing);
    ASSERT_TRUE(h.list());
    EXPECT_EQ(listings(), 2u);

    h.platform.fakeBundle().setResourcePath(std::nullopt);
    Access::showBuildHistory(*h.app);
    EXPECT_FALSE(Access::historyBusy(*h.app));
    h.platform.fakeLoop().runUntilIdle();
    EXPECT_EQ(listings(), 2u);
    EXPECT_EQ(h.platform.fakeDialogs().alertsShown().size(), 2u);
}

// How the pop-up is titled and what it preselects, for listings and running versions.
TEST(BuildHistoryTest, TitlesAndPreselection)
{
    struct Case {
        const char* name;
        nlohmann::json info;
        std::string listing;
        std::vector<std::string> items;
        int selected;
        std::string informativeStart;
    };
    const Case cases[] = {
        { "every entry is the running build",
            { { "CFBundleShortVersionString", "2.4.1" }, { "CFBundleVersion", "77" } },
            R"([{"id":"2.4.1-77","version":"2.4.1","build":"77"},{"id":"2.4.1-77"}])",
            { "Version 2.4.1 · build 77 (current)", "Version  · build  (current)" }, 0, "Running 2.4.1 (build 77)." },
        { "an entry without an id is preselected",
            { { "CFBundleShortVersionString", "2.4.1" }, { "CFBundleVersion", "77" } },
            R"([{"id":"2.4.1-77","version":"2.4.1","build":"77"},{"version":"2.0"}])",
            { "Version 2.4.1 · build 77 (current)", "Version 2.0 · build " }, 1, "Running 2.4.1 (build 77)." },
        { "no short version", { { "CFBundleVersion", "57" } },
            R"([{"id":"-57","version":"","build":"57"},{"id":"2.4.0-70","version":"2.4.0","build":"70"}])",
            { "Version  · build 57 (current)", "Version 2.4.0 · build 70" }, 1, "Running  (build 57)." },
        { "numbers in the dictionary are not strings",
            { { "CFBundleShortVersionString", 2 }, { "CFBundleVersion", 77 } }, R"([{"id":"-","build":"1"}])",
            { "Version  · build 1 (current)" }, 0, "Running  (build )." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HistoryHarness h;
        h.platform.fakeBundle().setInfoDictionary(c.info);
        h.setListing(c.listing);
        ASSERT_TRUE(h.list());
        auto popUp = h.popUp();
        EXPECT_EQ(popUp.items, c.items);
        EXPECT_EQ(popUp.selected, c.selected);
        EXPECT_TRUE(h.lastAlert().informativeText.starts_with(c.informativeStart)) << h.lastAlert().informativeText;
    }
}

TEST(BuildHistoryTest, AnswersOfTheSheet)
{
    struct Case {
        const char* name;
        int response;
        int selected;
        std::optional<std::string> followingSheet; // the sheet the answer ends with
        std::string followingText;
        std::vector<std::string> openedPaths;
    };
    const Case cases[] = {
        { "cancel", platform::kAlertSecondButton, 1, std::nullopt, "", {} },
        { "saved builds", platform::kAlertThirdButton, 1, std::nullopt, "", { "/builds" } },
        { "restore the running build", platform::kAlertFirstButton, 0, "Already running this build",
            "Choose a different saved version to restore.", {} },
        // The restart preparation runs; with no editor page on screen it cannot approve.
        { "restore another build", platform::kAlertFirstButton, 2, "Finish processing before restoring",
            "Wait for current work to finish and resolve any save errors, then open Build history again.", {} },
        { "answer from outside the buttons", 1003, 2, std::nullopt, "", {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HistoryHarness h;
        h.setListing(kListing);
        ASSERT_TRUE(h.list());
        auto popUp = h.popUp();
        popUp.selected = c.selected;
        h.platform.fakeDialogs().answerPendingSheet(c.response, { popUp });
        h.platform.fakeLoop().runUntilIdle();
        // Notices of the restart preparation itself, if it shows any, are acknowledged.
        for (int notices = 0; notices < 3; ++notices) {
            auto pending = h.platform.fakeDialogs().pendingSheets();
            if (pending.empty() || (c.followingSheet && pending.back().message == *c.followingSheet))
                break;
            h.platform.fakeDialogs().answerPendingSheet(platform::kAlertFirstButton);
            h.platform.fakeLoop().runUntilIdle();
        }

        auto alerts = h.platform.fakeDialogs().alertsShown();
        if (c.followingSheet) {
            ASSERT_GT(alerts.size(), 1u);
            EXPECT_EQ(alerts.back().message, *c.followingSheet);
            EXPECT_EQ(alerts.back().informativeText, c.followingText);
            EXPECT_TRUE(alerts.back().sheet);
            EXPECT_TRUE(alerts.back().buttons.empty());
        } else {
            EXPECT_EQ(alerts.size(), 1u);
        }
        std::vector<std::string> opened;
        for (const auto& path : c.openedPaths)
            opened.push_back(h.support + path);
        EXPECT_EQ(h.platform.fakeWorkspace().openedPaths(), opened);
        EXPECT_FALSE(Access::restoreBuild(*h.app).has_value());
        EXPECT_EQ(h.platform.fakeApplication().terminateRequests(), 0);
    }
}

TEST(BuildHistoryTest, ReaderAndSheetKeepTheApplicationObject)
{
    HistoryHarness h;
    h.setListing(kListing, "sleep 0.3");
    Access::showBuildHistory(*h.app);
    std::weak_ptr<VelmorApp> weak = h.app;
    h.app.reset();
    EXPECT_FALSE(weak.expired());
    ASSERT_TRUE(test::settle(h.platform, [&] { return !h.platform.fakeDialogs().alertsShown().empty(); }));
    EXPECT_EQ(h.lastAlert().message, "Build history");
    EXPECT_FALSE(weak.expired());

    h.platform.fakeDialogs().answerPendingSheet(platform::kAlertThirdButton);
    h.platform.fakeLoop().runUntilIdle();
    EXPECT_EQ(h.platform.fakeWorkspace().openedPaths(), std::vector<std::string> { h.support + "/builds" });
}

TEST(BuildHistoryTest, EntryWithoutAnIdAnswersAlreadyRunning)
{
    HistoryHarness h;
    h.setListing(R"([{"version":"2.0","build":"9"}])");
    ASSERT_TRUE(h.list());
    EXPECT_EQ(h.popUp().selected, 0);
    h.platform.fakeDialogs().answerPendingSheet(platform::kAlertFirstButton);
    h.platform.fakeLoop().runUntilIdle();
    EXPECT_EQ(h.lastAlert().message, "Already running this build");
}

// What an approved (or refused) restart preparation leads to.
TEST(BuildHistoryTest, RestoreDecision)
{
    struct Case {
        const char* name;
        bool approved;
        nlohmann::json entry;
        std::optional<std::string> restoreBuild; // below the support folder
        std::vector<std::string> alerts;
    };
    const Case cases[] = {
        { "approved", true, { { "id", "2.4.0-70" }, { "app_name", "ZORVANTI™.app" } }, "/builds/2.4.0-70/ZORVANTI™.app",
            {} },
        { "approved, no name", true, { { "id", "2.4.0-70" } }, "/builds/2.4.0-70/Zorvanti Local.app", {} },
        { "approved, old name", true, { { "id", "1.0-1" }, { "app_name", "Pennakor Velmor.app" } },
            "/builds/1.0-1/Pennakor Velmor.app", {} },
        { "name not allowed", true, { { "id", "2.4.0-70" }, { "app_name", "Other.app" } }, std::nullopt, {} },
        { "name with a folder", true, { { "id", "2.4.0-70" }, { "app_name", "../Zorvanti Local.app" } }, std::nullopt,
            {} },
        { "id reaching outside the builds", true, { { "id", "../../Applications" } }, std::nullopt, {} },
        { "id of the builds folder itself", true, { { "id", ".." } }, std::nullopt, {} },
        { "not approved", false, { { "id", "2.4.0-70" } }, std::nullopt, { "Finish processing before restoring" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HistoryHarness h;
        // The saved copy of the running build, whose install script the quit protocol starts.
        test::writeFile(h.support + "/builds/2.4.1-77/Zorvanti Local.app/Contents/Resources/python/bin/python3.11",
            "#!/bin/sh\nexit 0\n", 0755);
        Access::setUpdateRestartApproved(*h.app, c.approved);
        Access::decideRestore(*h.app, c.approved, c.entry);
        h.platform.fakeLoop().runUntilIdle();

        std::vector<std::string> alerts;
        for (const auto& alert : h.platform.fakeDialogs().alertsShown())
            alerts.push_back(alert.message);
        if (c.restoreBuild) {
            // The quit protocol took over and started the install script with the chosen bundle.
            EXPECT_EQ(h.platform.fakeApplication().terminateRequests(), 1);
            EXPECT_TRUE(Access::quitting(*h.app));
            EXPECT_TRUE(alerts.empty());
            auto specs = h.platform.fakeProcesses().launchedSpecs();
            ASSERT_EQ(specs.size(), 2u);
            EXPECT_EQ(specs[1].arguments.at(2), h.support + *c.restoreBuild);
            EXPECT_FALSE(Access::restoreBuild(*h.app).has_value());
        } else {
            EXPECT_EQ(h.platform.fakeApplication().terminateRequests(), 0);
            EXPECT_FALSE(Access::restoreBuild(*h.app).has_value());
            // No restart follows, so the next quit asks again.
            EXPECT_FALSE(Access::updateRestartApproved(*h.app));
            EXPECT_EQ(alerts, c.alerts);
        }
    }
}

} // namespace
} // namespace zv
