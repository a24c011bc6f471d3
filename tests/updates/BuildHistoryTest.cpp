/*
 * Plays the build history from the menu request to the restored build, with fakes for dialogs, web
 * view, event loop and application, while the listing itself is a shell script run as a real
 * process. A request starts the script, its JSON becomes a sheet with a pop-up, and the answer
 * opens the builds folder, does nothing, or starts a restore. A restore first asks the editor
 * page, through the updater's restart preparation, whether it may quit, then hands the chosen
 * bundle to the quit protocol. HistoryHarness sets this up; tests write the script, list, then
 * answer the sheets.
 */
#include "app/AppHarness.h"
#include "updates/VelmorUpdates.h"

#include <gmock/gmock.h>

#include <csignal>
#include <cstdlib>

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

// The first entry is the running build under the harness's default versions. The second carries an
// unknown key, which is ignored, and the third has no app_name, which is not needed to list it.
constexpr const char* kListing
    = R"([{"id":"2.4.1-77","version":"2.4.1","build":"77","app_name":"Zorvanti Local.app"},)"
      R"({"id":"2.4.0-70","version":"2.4.0","build":"70","app_name":"ZORVANTI™.app","extra":"ignored"},)"
      R"({"id":"2.3.9-64","version":"2.3.9","build":"64"}])";

// The version and build come from the running bundle's dictionary, not from the listing.
constexpr const char* kRunningText = "Running 2.4.1 (build 77). Choose a saved version to restore. The app saves and "
                                     "restarts; your projects and models stay in place. Use Restore a build.command in "
                                     "Saved builds to return from an older version.";

// Bundle path and PATH are set before launch(). Launching starts the engine as the first process,
// so a listing is the second entry among the launched processes.
struct HistoryHarness : AppHarness {
    HistoryHarness()
        : AppHarness(kInterpreter)
    {
        // Kept as a copy, since some tests point the bundle at another resource folder and later
        // need this one again.
        resources = *platform.fakeBundle().resourcePath();
        platform.fakeBundle().setBundlePath(temp.path() + "/Applications/Zorvanti Local.app");
        // The scripts call tools such as head, tr and yes, which are found through this PATH.
        platform.fakeSystem().environmentMap()["PATH"] = "/usr/bin:/bin";
        launch();
    }

    // The listing script prints `output` on standard output, after `before` has run.
    void setListing(const std::string& output, const std::string& before = "", int status = 0)
    {
        // The output is placed between single quotes in the shell script, so it must not contain
        // one itself. Nothing is appended to it, and the explicit exit makes the status
        // independent of how the commands before it ended.
        test::writeFile(resources + "/listing.sh",
            before + "\nprintf '%s' '" + output + "'\nexit " + std::to_string(status) + "\n");
    }

    // Asks for the build history and waits until the listing has been handled.
    bool list()
    {
        // Waits for one more alert than before and not for any alert, so it also works while
        // earlier sheets are still counted. An error alert satisfies it as well; tests check the
        // message themselves.
        auto before = platform.fakeDialogs().alertsShown().size();
        Access::showBuildHistory(*app);
        return test::settle(platform, [&] { return platform.fakeDialogs().alertsShown().size() > before; });
    }

    // The engine gets ready and the editor page loads in the (fake) web view, which the test plays.
    void loadEditor()
    {
        // The handshake file has to exist before the fake clock moves, because the web view
        // appears only once the engine is seen to be ready. Without finishNavigation the page
        // would not count as loaded.
        writeValidHandshake();
        platform.fakeLoop().advance(0.2);
        ASSERT_FALSE(platform.webViews().empty());
        view = platform.webViews().front();
        view->finishNavigation();
    }

    // Needs at least one alert to have been shown, so tests call it after list() has succeeded.
    fake::FakeDialogs::ShownAlert lastAlert() { return platform.fakeDialogs().alertsShown().back(); }

    // The pop-up of the newest alert.
    platform::PopUp popUp()
    {
        // Returns a copy. A test can change its selection and pass it back with the answer, the
        // way a user's choice would arrive.
        auto alert = lastAlert();
        EXPECT_EQ(alert.accessory.size(), 1u);
        auto* found = alert.accessory.empty() ? nullptr : std::get_if<platform::PopUp>(&alert.accessory.front());
        // A missing pop-up fails the expectation above and then yields a default one, which keeps
        // the remaining checks from reading through a null pointer.
        return found ? *found : platform::PopUp {};
    }

    std::string resources;
    std::shared_ptr<fake::FakeWebView> view;
};

TEST(BuildHistoryTest, ListingScriptGetsItsCommandLineAndTheScriptsEnvironment)
{
    HistoryHarness h;
    // These are set after the launch and still count, because the environment is collected when
    // the listing starts. Two of them would change what the interpreter loads and must be removed;
    // the third shows that other variables pass through.
    h.platform.fakeSystem().environmentMap()["PYTHONPATH"] = "/elsewhere";
    h.platform.fakeSystem().environmentMap()["DYLD_INSERT_LIBRARIES"] = "/x.dylib";
    h.platform.fakeSystem().environmentMap()["PNK_KEEP"] = "kept";
    h.setListing(kListing);
    ASSERT_TRUE(h.list());

    auto specs = h.platform.fakeProcesses().launchedSpecs();
    ASSERT_EQ(specs.size(), 2u); // the engine, then the listing
    const auto& spec = specs[1];
    EXPECT_EQ(spec.executable, h.resources + "/python/bin/python3.11");
    // The applications folder is the parent of the running bundle, here below the temporary
    // folder.
    std::vector<std::string> arguments { h.resources + "/engine/scripts/build_history.py", "list", "--current",
        h.temp.path() + "/Applications/Zorvanti Local.app", "--support", h.support, "--applications",
        h.temp.path() + "/Applications" };
    EXPECT_EQ(spec.arguments, arguments);
    // Compared with the application's own builder, so the listing runs in the same environment as
    // the app's other scripts.
    EXPECT_EQ(spec.environment, h.app->buildEnvironment(h.resources));
    EXPECT_EQ(spec.environment.count("PYTHONPATH"), 0u);
    EXPECT_EQ(spec.environment.count("DYLD_INSERT_LIBRARIES"), 0u);
    EXPECT_EQ(spec.environment.at("PNK_KEEP"), "kept");
    EXPECT_FALSE(spec.workingDirectory.has_value());
    // What the script itself received.
    std::string expected;
    // The fake interpreter prints its arguments one per line, so this also proves that a path with
    // a space, as in "Zorvanti Local.app", arrives as one argument.
    for (const auto& argument : arguments)
        expected += argument + "\n";
    EXPECT_EQ(test::readFile(h.resources + "/listing-arguments"), expected);
}

TEST(BuildHistoryTest, SheetListsTheBuildsAndPreselectsTheFirstOtherOne)
{
    HistoryHarness h;
    h.setListing(kListing);
    ASSERT_TRUE(h.list());
    // The busy mark is already cleared when the sheet appears, so an open sheet does not block a
    // new request.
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
    // Index 0 is the running build 2.4.1-77, so the first entry with another id is 2.4.0-70 at
    // index 1.
    EXPECT_EQ(popUp.selected, 1);
    EXPECT_EQ(popUp.width, 360);
    EXPECT_EQ(popUp.height, 28);
}

// Listings that are not a usable list of saved builds, and what the sheet says about them.
TEST(BuildHistoryTest, UnusableListingsShowTheScriptsErrorText)
{
    // The expected informative text is what the script wrote on standard error, whether it failed
    // or merely listed nothing usable.
    struct Case {
        const char* name;
        std::string output;
        std::string before;
        int status;
        std::string informative;
    };
    // One non-string value spoils the whole listing; the good entries are not salvaged. An empty
    // error text stays empty, while one that is not UTF-8 is replaced by a general sentence. In
    // the row over the cap, 1,048,577 spaces precede a valid list; JSON allows leading spaces, so
    // the cap alone can reject it. For standard error, reading stops within the run of "e", so the
    // text shown ends there and "never shown" is absent.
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
        // Past a mebibyte on either stream the listing is not read on, whatever it says.
        { "listing over the cap", kListing, "head -c 1048577 /dev/zero | tr '\\0' ' '", 0, "" },
        { "error text over the cap", kListing,
            "printf 'start' >&2; head -c 1048576 /dev/zero | tr '\\0' 'e' >&2; printf 'never shown' >&2", 0,
            "…" + std::string(4096, 'e') },
        // Only the end of a long error text is shown, from a character's first byte on.
        { "long error text", "[]", "yes 'é' | head -n 5000 | tr -d '\\n' >&2; printf '!' >&2", 0,
            [] {
                // The script writes 5000 two-byte letters and "!", 10,001 bytes in all. The last
                // 4096 bytes are "!", 2047 whole letters (4094 bytes) and the second half of
                // another. That half is dropped, as the text must start on a character's first
                // byte.
                std::string end = "…";
                for (int i = 0; i < 2047; ++i)
                    end += "é";
                return end + "!";
            }() },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness per case keeps alerts and launched processes from adding up across cases.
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

// The flood is 1,048,576 bytes, exactly the cap and not beyond it, so it must not cost the listing
// that follows on standard output.
TEST(BuildHistoryTest, ScriptThatFloodsStandardErrorBeforeItsListStillCompletes)
{
    HistoryHarness h;
    // A megabyte on standard error before standard output is written and closed: with one pipe read
    // after the other, the script would block on the full pipe forever.
    h.setListing(kListing, "head -c 1048576 /dev/zero | tr '\\0' 'e' >&2");
    ASSERT_TRUE(h.list());
    EXPECT_EQ(h.lastAlert().message, "Build history");
    EXPECT_EQ(h.popUp().items.size(), 3u);

    // The same flood with a failing script is read whole; the sheet shows its end.
    h.setListing("", "head -c 1048576 /dev/zero | tr '\\0' 'e' >&2", 1);
    // The failing script prints no list at all. Of its full mebibyte of error text the sheet shows
    // the last 4096 bytes behind an ellipsis.
    ASSERT_TRUE(h.list());
    EXPECT_EQ(h.lastAlert().message, "Could not verify saved builds");
    EXPECT_EQ(h.lastAlert().informativeText, "…" + std::string(4096, 'e'));
}

TEST(BuildHistoryTest, ListingThatNeverEndsIsEndedWithItsGroupWhenTheApplicationQuits)
{
    HistoryHarness h;
    // The script leaves a process behind in its group that holds both pipes, and never ends itself.
    auto grandchildFile = h.temp.path() + "/grandchild";
    // The subshell starts a background sleep and records its process id, then exec turns the
    // script itself into a second sleep. Both inherit the pipes, so ending the script alone would
    // leave them open and the reader waiting.
    h.setListing("[]", "(sleep 300 & echo $! > '" + grandchildFile + "'); exec sleep 300");
    Access::showBuildHistory(*h.app);
    // More than one byte means a digit and at least one further character have arrived; reading on
    // mere existence could catch an empty file.
    ASSERT_TRUE(test::settle(h.platform, [&] { return test::readFile(grandchildFile).size() > 1; }));
    int grandchild = std::atoi(test::readFile(grandchildFile).c_str());
    // Zero must be ruled out because kill() takes it as the caller's own process group.
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(Access::historyBusy(*h.app));
    // Signals sent so far are counted first, so that the check below sees one caused by quitting.
    auto listing = h.platform.fakeProcesses().signalsSent().size();

    h.app->applicationWillTerminate();
    const auto& signals = h.platform.fakeProcesses().signalsSent();
    ASSERT_GT(signals.size(), listing);
    // A negative process id addresses the whole group, which is how the sleep left behind is
    // reached together with the script.
    EXPECT_LT(signals.back().first, 0);
    EXPECT_EQ(signals.back().second, SIGKILL);
    // Both the script and what it left behind are gone: the reader sees the pipes close.
    EXPECT_TRUE(test::settle(h.platform, [&] { return !Access::historyBusy(*h.app); }));
    // Signal 0 delivers nothing and merely tests whether the process exists. The check is repeated
    // because a killed process remains visible until it has been reaped.
    EXPECT_TRUE(test::settle(h.platform, [&] { return ::kill(grandchild, 0) != 0; }));
}

TEST(BuildHistoryTest, ScriptThatCannotStartShowsWhyAndFreesTheNextRequest)
{
    HistoryHarness h;
    // The folder does not exist, so the interpreter cannot be started and no script ever runs.
    auto missing = h.temp.path() + "/moved/Resources";
    h.platform.fakeBundle().setResourcePath(missing);
    ASSERT_TRUE(h.list());
    // A failed start must clear the busy mark too. If it stayed set, the second list() below would
    // be ignored as a request made during a running listing.
    EXPECT_FALSE(Access::historyBusy(*h.app));
    auto alert = h.lastAlert();
    EXPECT_EQ(alert.message, "Build history unavailable");
    // The text is the system's own reason, naming the interpreter and not the script.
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
    // The engine is always the first launched process, so it is subtracted.
    auto listings = [&] { return h.platform.fakeProcesses().launchedSpecs().size() - 1; };
    // The half second keeps the first listing running while the second request is made.
    h.setListing(kListing, "sleep 0.5");
    Access::showBuildHistory(*h.app);
    EXPECT_TRUE(Access::historyBusy(*h.app));
    // A request made meanwhile is dropped and not queued: one process was started, and one alert
    // follows even after the listing ends.
    Access::showBuildHistory(*h.app);
    EXPECT_EQ(listings(), 1u);
    ASSERT_TRUE(test::settle(h.platform, [&] { return !h.platform.fakeDialogs().alertsShown().empty(); }));
    EXPECT_EQ(h.platform.fakeDialogs().alertsShown().size(), 1u);

    // With the sheet still open, a new request lists again.
    EXPECT_EQ(h.platform.fakeDialogs().pendingSheets().size(), 1u);
    h.setListing(kListing);
    // The open sheet does not count as a running listing, so the request starts another process
    // and shows a second alert.
    ASSERT_TRUE(h.list());
    EXPECT_EQ(listings(), 2u);

    // Without a resource folder there is no interpreter path to build. The request ends silently,
    // with neither a process nor an alert, and leaves the busy mark clear.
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
    // The info dictionary describes the running app and the listing what is saved; the two are
    // matched by id.
    struct Case {
        const char* name;
        nlohmann::json info;
        std::string listing;
        std::vector<std::string> items;
        int selected;
        std::string informativeStart;
    };
    // The running id is the short version, a hyphen and the build, so 2.4.1 and 77 give
    // "2.4.1-77". A missing short version gives "-57", and values that are not strings count as
    // empty, which gives "-". Missing fields of an entry leave gaps in its title. An entry without
    // an id matches no running build, so it can be preselected; if all entries match, index 0
    // stays selected.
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
        // The dictionary is read when the history is shown, so replacing it after the launch is
        // early enough.
        h.platform.fakeBundle().setInfoDictionary(c.info);
        h.setListing(c.listing);
        ASSERT_TRUE(h.list());
        auto popUp = h.popUp();
        EXPECT_EQ(popUp.items, c.items);
        EXPECT_EQ(popUp.selected, c.selected);
        // The rest of the sentence is fixed and is compared in full by another test.
        EXPECT_TRUE(h.lastAlert().informativeText.starts_with(c.informativeStart)) << h.lastAlert().informativeText;
    }
}

TEST(BuildHistoryTest, AnswersOfTheSheet)
{
    // An empty followingSheet means that the history sheet stays the last alert of the case.
    struct Case {
        const char* name;
        int response;
        int selected;
        std::optional<std::string> followingSheet; // the sheet the answer ends with
        std::string followingText;
        std::vector<std::string> openedPaths;
    };
    // Opening the saved builds and cancelling both ignore the selection. Choosing the running
    // build is answered before any preparation starts. An unknown response is treated like a
    // cancel.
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
        // The changed copy goes back with the answer, since the choice is read from the accessory
        // returned there.
        popUp.selected = c.selected;
        h.platform.fakeDialogs().answerPendingSheet(c.response, { popUp });
        h.platform.fakeLoop().runUntilIdle();
        // Notices of the restart preparation itself, if it shows any, are acknowledged.
        for (int notices = 0; notices < 3; ++notices) {
            // Stops when no sheet is open or the expected one has arrived, which must remain
            // unanswered to be checked. Three rounds bound the loop should a sheet keep coming
            // back.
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
        // The expected paths are given relative to the support folder, whose location differs per
        // harness.
        for (const auto& path : c.openedPaths)
            opened.push_back(h.support + path);
        EXPECT_EQ(h.platform.fakeWorkspace().openedPaths(), opened);
        // Whatever the answer, no chosen build may be left over: a later ordinary quit would
        // otherwise find a restore it was not asked for.
        EXPECT_FALSE(Access::restoreBuild(*h.app).has_value());
        EXPECT_EQ(h.platform.fakeApplication().terminateRequests(), 0);
    }
}

TEST(BuildHistoryTest, ReaderAndSheetKeepTheApplicationObject)
{
    HistoryHarness h;
    // The delay leaves time to drop the application object while the script is still running.
    h.setListing(kListing, "sleep 0.3");
    Access::showBuildHistory(*h.app);
    std::weak_ptr<VelmorApp> weak = h.app;
    // The harness gives up its reference here, so what keeps the object alive is the pending
    // listing. From this point h.app is null and must not be used.
    h.app.reset();
    EXPECT_FALSE(weak.expired());
    ASSERT_TRUE(test::settle(h.platform, [&] { return !h.platform.fakeDialogs().alertsShown().empty(); }));
    EXPECT_EQ(h.lastAlert().message, "Build history");
    // The listing has ended by now, so the open sheet must hold the object itself.
    EXPECT_FALSE(weak.expired());

    // The answer still needs the application, here to open the builds folder below its support
    // folder.
    h.platform.fakeDialogs().answerPendingSheet(platform::kAlertThirdButton);
    h.platform.fakeLoop().runUntilIdle();
    EXPECT_EQ(h.platform.fakeWorkspace().openedPaths(), std::vector<std::string> { h.support + "/builds" });
}

TEST(BuildHistoryTest, EntryWithoutAnIdAnswersAlreadyRunning)
{
    HistoryHarness h;
    // With a single entry the selection is 0 in any case. Its missing id leaves nothing that could
    // name a folder in "builds", so the answer is the same as for the running build.
    h.setListing(R"([{"version":"2.0","build":"9"}])");
    ASSERT_TRUE(h.list());
    EXPECT_EQ(h.popUp().selected, 0);
    h.platform.fakeDialogs().answerPendingSheet(platform::kAlertFirstButton);
    h.platform.fakeLoop().runUntilIdle();
    EXPECT_EQ(h.lastAlert().message, "Already running this build");
}

// The restore of a chosen entry, decided by the restart preparation as the editor page answers
// it: the page's answer (none: the page never answers), the user's answer to the processing
// question when the page is busy, and what follows.
TEST(BuildHistoryTest, RestoreDecision)
{
    // restoreBuild is empty when nothing may be restored, and sheets lists the messages in the
    // order in which they must appear.
    struct Case {
        const char* name;
        nlohmann::json entry;
        // Three outcomes are told apart: a JSON answer, an error from the script, and no answer at
        // all.
        std::optional<platform::Result<nlohmann::json>> page;
        int question; // the answer to "Stop processing and install the update?" when it is asked
        std::optional<std::string> restoreBuild; // below the support folder
        std::vector<std::string> sheets; // after the build history sheet
        bool approvedAfter;
        // How the chosen build "2.4.0-70" lies in "builds" when the case restores nothing: not at all,
        // or reached through a link to a folder outside.
        enum class Saved { Absent, LinkedBundle, LinkedBuildFolder } saved = Saved::Absent;
    };
    using Saved = Case::Saved;
    const std::string gone = "Saved build not found";
    const nlohmann::json idle = { { "processing", false } };
    const nlohmann::json busy = { { "processing", true } };
    const auto stop = platform::kAlertFirstButton;
    const auto keep = platform::kAlertSecondButton;
    const std::string question = "Stop processing and install the update?";
    const std::string notice = "Restart could not be prepared";
    const std::string refused = "Finish processing before restoring";
    // An entry without app_name falls back to "Zorvanti Local.app". Names outside the accepted
    // ones and ids that leave "builds", such as "../../Applications", are dropped without a sheet.
    // A page that fails, answers in another shape or stays silent leads to a notice and then the
    // refusal. When the user chooses to keep working, the refusal follows directly. A missing or
    // linked build is reported as not found, and in these cases the approval is withdrawn again.
    const Case cases[] = {
        { "approved", { { "id", "2.4.0-70" }, { "app_name", "ZORVANTI™.app" } }, idle, 0,
            "/builds/2.4.0-70/ZORVANTI™.app", {}, true },
        { "approved, no name", { { "id", "2.4.0-70" } }, idle, 0, "/builds/2.4.0-70/Zorvanti Local.app", {}, true },
        { "approved, old name", { { "id", "1.0-1" }, { "app_name", "Pennakor Velmor.app" } }, idle, 0,
            "/builds/1.0-1/Pennakor Velmor.app", {}, true },
        { "busy, user stops the processing", { { "id", "2.4.0-70" } }, busy, stop,
            "/builds/2.4.0-70/Zorvanti Local.app", { question }, true },
        { "name not allowed", { { "id", "2.4.0-70" }, { "app_name", "Other.app" } }, idle, 0, std::nullopt, {}, false },
        { "name with a folder", { { "id", "2.4.0-70" }, { "app_name", "../Zorvanti Local.app" } }, idle, 0,
            std::nullopt, {}, false },
        { "id reaching outside the builds", { { "id", "../../Applications" } }, idle, 0, std::nullopt, {}, false },
        { "id of the builds folder itself", { { "id", ".." } }, idle, 0, std::nullopt, {}, false },
        { "busy, user keeps working", { { "id", "2.4.0-70" } }, busy, keep, std::nullopt, { question, refused },
            false },
        { "page without its function", { { "id", "2.4.0-70" } },
            platform::fail(platform::Error::kWebDomain, 4, "Error: Editor not ready"), 0, std::nullopt,
            { notice, refused }, false },
        { "page answers in another shape", { { "id", "2.4.0-70" } }, nlohmann::json { { "processing", "no" } }, 0,
            std::nullopt, { notice, refused }, false },
        { "page never answers", { { "id", "2.4.0-70" } }, std::nullopt, 0, std::nullopt, { notice, refused }, false },
        { "saved build gone", { { "id", "2.4.0-70" } }, idle, 0, std::nullopt, { gone }, false, Saved::Absent },
        { "saved bundle is a link", { { "id", "2.4.0-70" } }, idle, 0, std::nullopt, { gone }, false,
            Saved::LinkedBundle },
        { "saved build's folder is a link", { { "id", "2.4.0-70" } }, idle, 0, std::nullopt, { gone }, false,
            Saved::LinkedBuildFolder },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HistoryHarness h;
        // The preparation asks the page, so without a loaded page each case would end in the
        // refusal before its answer mattered.
        h.loadEditor();
        // The saved copy of the running build, whose install script the quit protocol starts.
        test::writeFile(h.support + "/builds/2.4.1-77/Zorvanti Local.app/Contents/Resources/python/bin/python3.11",
            "#!/bin/sh\nexit 0\n", 0755);
        // The chosen build as it lies on disk.
        auto outside = h.temp.path() + "/outside/2.4.0-70";
        if (c.restoreBuild) {
            // A bundle folder with "Contents" is enough for the build to count as present; its
            // content is not looked at before the script takes over.
            std::filesystem::create_directories(h.support + *c.restoreBuild + "/Contents");
        } else if (c.saved == Saved::LinkedBundle) {
            // The link leads to a complete bundle, so the refusal is due to the link and not to a
            // missing target. The next case does the same one level higher, with the build's
            // folder as the link.
            std::filesystem::create_directories(outside + "/Zorvanti Local.app/Contents");
            std::filesystem::create_directories(h.support + "/builds/2.4.0-70");
            std::filesystem::create_directory_symlink(
                outside + "/Zorvanti Local.app", h.support + "/builds/2.4.0-70/Zorvanti Local.app");
        } else if (c.saved == Saved::LinkedBuildFolder) {
            std::filesystem::create_directories(outside + "/Zorvanti Local.app/Contents");
            std::filesystem::create_directory_symlink(outside, h.support + "/builds/2.4.0-70");
        }
        // The restore asks through the updater's restart preparation, which stays what it was.
        auto updates = Access::updates(*h.app);
        ASSERT_TRUE(updates && updates->prepareForInstall);
        int preparations = 0;
        // The capture copies the existing preparation before the assignment replaces it. The
        // wrapper counts the call and passes the completion on, so the behaviour stays the same.
        updates->prepareForInstall
            = [&preparations, prepare = updates->prepareForInstall](VelmorUpdates::Completion completion) {
                  ++preparations;
                  prepare(std::move(completion));
              };
        // The running build comes first and the case's entry second, which makes the latter the
        // preselected one at index 1. The answer can therefore go without a pop-up of its own.
        h.setListing(nlohmann::json::array({ { { "id", "2.4.1-77" } }, c.entry }).dump());
        ASSERT_TRUE(h.list());
        ASSERT_EQ(h.popUp().selected, 1);
        h.platform.fakeDialogs().answerPendingSheet(platform::kAlertFirstButton);
        h.platform.fakeLoop().runUntilIdle();
        // Once, and also for names and ids that will be refused: those checks come after the
        // preparation.
        EXPECT_EQ(preparations, 1);

        // The handshake asks the page, with its progress sheet up meanwhile.
        auto progress = h.platform.fakeDialogs().progressSheets();
        ASSERT_EQ(progress.size(), 1u);
        EXPECT_EQ(progress[0].title, "Preparing to Restart ZORVANTI™");
        EXPECT_TRUE(progress[0].open);
        auto calls = h.view->pendingAsyncCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].kind, fake::FakeWebView::AsyncCall::Kind::CallAsync);
        EXPECT_EQ(calls[0].script,
            "if (!window.pennakorPrepareToQuit) throw new Error('Editor not ready'); return await "
            "window.pennakorPrepareToQuit()");
        // Without an answer the fake clock is moved by 15.1 seconds, which must be enough for the
        // preparation to give up waiting. No real time passes.
        if (c.page)
            h.view->answerAsyncCall(0, *c.page);
        else
            h.platform.fakeLoop().advance(15.1);
        h.platform.fakeLoop().runUntilIdle();
        // The progress sheet must close on either path, since a sheet left open would cover the
        // ones that follow.
        EXPECT_FALSE(h.platform.fakeDialogs().progressSheets()[0].open);

        // The sheets that follow: the question gets the case's answer, any notice its one button.
        for (std::size_t answered = 0; answered < 3; ++answered) {
            // At most two sheets are expected after the history sheet, so three rounds are enough
            // and a sheet that keeps returning cannot hang the test.
            auto pending = h.platform.fakeDialogs().pendingSheets();
            if (pending.empty())
                break;
            h.platform.fakeDialogs().answerPendingSheet(
                pending.front().message == question ? c.question : platform::kAlertFirstButton);
            h.platform.fakeLoop().runUntilIdle();
        }
        auto shown = h.platform.fakeDialogs().alertsShown();
        std::vector<std::string> sheets;
        // Index 0 is the build history sheet itself, so the comparison starts behind it.
        for (std::size_t index = 1; index < shown.size(); ++index)
            sheets.push_back(shown[index].message);
        EXPECT_EQ(sheets, c.sheets);
        if (!sheets.empty() && sheets.back() == refused) {
            EXPECT_EQ(shown.back().informativeText,
                "Wait for current work to finish and resolve any save errors, then open Build history again.");
            EXPECT_TRUE(shown.back().buttons.empty());
        }
        // The approval lasts only when the quit really goes ahead. A refused restore must clear
        // it, or the next quit would skip its questions.
        EXPECT_EQ(Access::updateRestartApproved(*h.app), c.approvedAfter);

        auto specs = h.platform.fakeProcesses().launchedSpecs();
        if (c.restoreBuild) {
            // The quit protocol took over and started the install script with the chosen bundle.
            EXPECT_EQ(h.platform.fakeApplication().terminateRequests(), 1);
            EXPECT_TRUE(Access::quitting(*h.app));
            ASSERT_EQ(specs.size(), 3u); // the engine, the listing, the install script
            // The argument at index 2 is the bundle the script is to install, here the chosen
            // saved build and not the running one.
            EXPECT_EQ(specs[2].arguments.at(2), h.support + *c.restoreBuild);
            // The choice has been handed to the script by now and is cleared, so it cannot be used
            // twice.
            EXPECT_FALSE(Access::restoreBuild(*h.app).has_value());
        } else {
            EXPECT_EQ(h.platform.fakeApplication().terminateRequests(), 0);
            EXPECT_FALSE(Access::quitting(*h.app));
            // The engine and the listing are the sole processes: no install script was started.
            EXPECT_EQ(specs.size(), 2u);
            EXPECT_FALSE(Access::restoreBuild(*h.app).has_value());
        }
    }
}

// Without the updater, or without its restart preparation, nothing can save the editor first, so
// choosing a build does nothing.
TEST(BuildHistoryTest, RestoreNeedsTheUpdatersRestartPreparation)
{
    // The two variants differ in what is missing, the function on the updater or the updater
    // itself, and both must end in the same silence.
    for (bool withUpdates : { true, false }) {
        SCOPED_TRACE(withUpdates ? "no preparation" : "no updater");
        HistoryHarness h;
        h.loadEditor();
        // This is done after the editor has loaded, so the page could have answered and its
        // absence is not the reason for the outcome.
        if (withUpdates)
            Access::updates(*h.app)->prepareForInstall = nullptr;
        else
            Access::setUpdates(*h.app, nullptr);
        h.setListing(kListing);
        ASSERT_TRUE(h.list());
        h.platform.fakeDialogs().answerPendingSheet(platform::kAlertFirstButton);
        h.platform.fakeLoop().runUntilIdle();
        // 16 seconds is past the 15.1 after which a silent page is given up on, so a preparation
        // started by mistake would have shown its notice by now.
        h.platform.fakeLoop().advance(16);
        EXPECT_TRUE(h.platform.fakeDialogs().progressSheets().empty());
        EXPECT_TRUE(h.view->pendingAsyncCalls().empty());
        EXPECT_TRUE(h.platform.fakeDialogs().pendingSheets().empty());
        // The one alert is the history sheet, already answered. The choice leaves neither a
        // refusal sheet nor a pending restore behind.
        EXPECT_EQ(h.platform.fakeDialogs().alertsShown().size(), 1u);
        EXPECT_EQ(h.platform.fakeApplication().terminateRequests(), 0);
        EXPECT_FALSE(Access::restoreBuild(*h.app).has_value());
        EXPECT_FALSE(Access::updateRestartApproved(*h.app));
    }
}

} // namespace
} // namespace zv
