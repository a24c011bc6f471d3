/*
 * Checks the application object through construction, launch, editor display, failures, updates
 * and quitting, using fakes that record what they were asked to do. The launch shows a status
 * screen and starts the engine; a valid handshake followed by 0.2 of fake loop time then brings up
 * the web view, so tests that need the editor keep that order. Results are read from the fakes,
 * from files in the diagnostics folder and, for private state, through the test access class. An
 * armed install lives outside the harness, so the test that arms one must also disarm it.
 */
#include "app/AppHarness.h"
#include "editor/PageEvents.h"
#include "updates/engine/InstallAtExit.h"

namespace zv {
namespace {

using test::AppHarness;
using Access = VelmorAppTestAccess;

TEST(VelmorAppTest, SupportFolderFollowsTheEnvironmentAndDiagnosticsLivesBesideIt)
{
    AppHarness h;
    // The added slash must be gone from the result, since paths are later built by appending
    // "/data" and the like. The variable has to be set before the first support() call, which
    // fixes the folder for good.
    h.platform.fakeSystem().environmentMap()["PNK_APP_SUPPORT"] = h.support + "/";
    EXPECT_EQ(h.app->support(), h.support);
    EXPECT_EQ(h.app->diagnostics().root(), h.diagnosticsRoot);
    // Resolved once: later changes of the environment do not move it, and nothing was created.
    h.platform.fakeSystem().environmentMap()["PNK_APP_SUPPORT"] = "/elsewhere";
    EXPECT_EQ(h.app->support(), h.support);
    EXPECT_FALSE(std::filesystem::exists(h.support));
}

TEST(VelmorAppTest, SupportFolderDefaultsToTheUserDataFolder)
{
    AppHarness h;
    h.platform.fakeSystem().environmentMap().erase("PNK_APP_SUPPORT");
    EXPECT_EQ(h.app->support(), h.temp.path() + "/data-home/Pennakor Velmor");
    // Both folders share the parent data-home, so diagnostics sits next to the support folder and
    // not inside it.
    EXPECT_EQ(h.app->diagnostics().root(), h.temp.path() + "/data-home/ZORVANTI Diagnostics");
}

TEST(VelmorAppTest, CreatingTheObjectDoesNothingElse)
{
    AppHarness h;
    EXPECT_TRUE(h.platform.windows().empty());
    EXPECT_TRUE(h.platform.fakeProcesses().launchedSpecs().empty());
    // The diagnostics object is made on first use or during launch. Constructing the application
    // must not trigger it.
    EXPECT_FALSE(Access::diagnosticsCreated(*h.app));
    EXPECT_EQ(Access::buildLock(*h.app), -1);
    // The start time comes from the platform loop's clock. Fake time stands still until a test
    // advances it, so an exact comparison works.
    EXPECT_EQ(Access::startedAt(*h.app), h.platform.fakeLoop().now());
}

TEST(VelmorAppTest, StartUpMakesTheMainWindowAndStartsTheEngine)
{
    AppHarness h;
    h.launch();
    auto& application = h.platform.fakeApplication();
    EXPECT_TRUE(application.dark());
    EXPECT_TRUE(application.activated());
    ASSERT_EQ(h.platform.windows().size(), 1u);
    auto window = h.window();
    EXPECT_EQ(window->title(), "ZORVANTI™ v2.4.1 (build 77)");
    EXPECT_EQ(window->contentSize(), (platform::Size { 1380, 900 }));
    EXPECT_EQ(window->minSize(), (platform::Size { 900, 650 }));
    // Channels are fractions of 1, so the 8-bit values 16, 17 and 19 become about 0.063, 0.067 and
    // 0.075.
    EXPECT_EQ(window->backgroundColor(), (platform::Color { 16.0 / 255, 17.0 / 255, 19.0 / 255, 1 }));
    EXPECT_TRUE(window->centred());
    EXPECT_EQ(window->autosaveName(), "PennakorMainWindow");
    EXPECT_TRUE(window->keyAndFront());
    EXPECT_TRUE(window->hasCloseHandler());
    EXPECT_EQ(h.statusTitle(), "The best way to create.");
    // The engine is already launched here, yet the status title remains until a handshake arrives.
    EXPECT_EQ(h.platform.fakeProcesses().launchedSpecs().size(), 1u);
    EXPECT_TRUE(VelmorAppTestAccess::poller(*h.app)->isValid());
    EXPECT_TRUE(Access::diagnosticsCreated(*h.app));

    auto menu = application.mainMenu();
    ASSERT_EQ(menu.menus.size(), 3u);
    // The index counts from zero: 2 is the third menu, the one that begins with Minimize.
    EXPECT_EQ(menu.windowsMenu, 2u);
    // Separators are reduced to "-" so that one comparison covers titles, order and grouping.
    std::vector<std::string> titles;
    for (const auto& item : menu.menus[0].items)
        titles.push_back(item.kind == platform::MenuItem::Kind::Separator ? "-" : item.title);
    EXPECT_EQ(titles,
        (std::vector<std::string> { "About ZORVANTI™", "Check for Updates…", "-", "Show Project Library",
            "Show Model Library", "Report a problem…", "Show Engine Log", "-", "Uninstall ZORVANTI™…", "-",
            "Hide ZORVANTI™", "Quit ZORVANTI™" }));
    EXPECT_EQ(menu.menus[0].items.back().standardAction, platform::StandardAction::Terminate);
    EXPECT_EQ(menu.menus[0].items.back().keyEquivalent, "q");
    EXPECT_EQ(menu.menus[1].title, "Edit");
    EXPECT_EQ(menu.menus[1].items.at(1).title, "Redo");
    // Case matters: in AppKit a capital letter as key equivalent means Shift is held as well, so
    // this is Shift-Command-Z.
    EXPECT_EQ(menu.menus[1].items.at(1).keyEquivalent, "Z");
    EXPECT_EQ(menu.menus[2].items.at(0).title, "Minimize");
    EXPECT_EQ(menu.menus[2].items.at(1).keyEquivalent, "");
}

TEST(VelmorAppTest, EditItemsAreEnabledOnlyWhileTheEditorIsShown)
{
    AppHarness h;
    h.launch();
    auto& application = h.platform.fakeApplication();
    // An item without an enabled callback counts as enabled. The all-false result therefore also
    // proves that each Edit item has a callback.
    auto editItemsEnabled = [&] {
        std::vector<bool> states;
        auto menu = application.mainMenu();
        for (const auto& item : menu.menus.at(1).items)
            states.push_back(!item.enabled || item.enabled());
        return states;
    };
    // The comparison includes the length, so adding or removing an Edit item means changing both
    // sixes.
    const std::vector<bool> none(6, false);
    const std::vector<bool> all(6, true);
    // The start-up screen, the editor, a failure screen, and the editor again after Try Again.
    EXPECT_EQ(editItemsEnabled(), none);
    // A count taken before each change of screen shows that the change itself made the menu
    // validate again. Without that, items could keep a stale state although their callbacks answer
    // correctly.
    int validations = application.menuValidations();
    h.writeValidHandshake(48123);
    h.platform.fakeLoop().advance(0.2);
    EXPECT_EQ(editItemsEnabled(), all);
    EXPECT_GT(application.menuValidations(), validations);
    validations = application.menuValidations();
    // A failed page load replaces the editor with a failure screen while the engine is still
    // running.
    h.platform.webViews().back()->failProvisionalNavigation({ platform::Error::kWebDomain, 39, "Could not connect." });
    EXPECT_EQ(h.statusButtons(), (std::vector<std::string> { "Try Again", "Open Engine Log" }));
    EXPECT_EQ(editItemsEnabled(), none);
    EXPECT_GT(application.menuValidations(), validations);
    // The retry brings the editor back at once here, with no new handshake and no loop time.
    h.app->retryEngine();
    EXPECT_EQ(editItemsEnabled(), all);
    // Hide, Quit and the window commands do not depend on the screen.
    h.platform.webViews().back()->terminateContentProcess();
    EXPECT_EQ(editItemsEnabled(), none);
    auto menu = application.mainMenu();
    // Index -2 from the end is Hide, just before Quit. The pointers refer into the local menu,
    // which has to outlive the loop.
    for (const auto* item : { &menu.menus[0].items.end()[-2], &menu.menus[0].items.back(), &menu.menus[2].items[0] })
        EXPECT_TRUE(!item->enabled || item->enabled()) << item->title;
}

TEST(VelmorAppTest, WhatNoApplicationCanOpenIsToldInAnAlertWithTheSystemsReason)
{
    const std::string support = ZV_SUPPORT_ADDRESS;
    // Each request runs once the editor is up and opening has been made to fail; the message is
    // what the resulting alert must say.
    struct Case {
        const char* name;
        std::function<void(AppHarness&)> request;
        std::string expectedMessage;
    };
    // The address is captured by value because the request runs long after this call has returned.
    // The policy answer is ignored, as only the alert matters here.
    auto link = [](std::string url) {
        return [url](AppHarness& h) {
            platform::NavigationAction action { url, platform::NavigationType::LinkActivated };
            h.app->decidePolicyForNavigationAction(*h.platform.webViews().back(), action, [](auto) {});
        };
    };
    // Files and folders are named by their last path part, so support + "/data" becomes “data”,
    // while links are quoted in full.
    const Case cases[] = {
        { "project library", [](AppHarness& h) { h.app->showProjects(); }, "Couldn’t open “data”" },
        { "model library", [](AppHarness& h) { h.app->showModels(); }, "Couldn’t open “models”" },
        { "engine log from the menu", [](AppHarness& h) { h.app->showLog(); }, "Couldn’t open “engine.log”" },
        { "engine log from the failure screen",
            [](AppHarness& h) {
                // The third argument gives the screen its failure buttons. The loop then presses
                // the log button through its own action; if the button were missing, nothing would
                // run and the alert count below would fail.
                h.app->showStatus("The local engine stopped", "", true);
                for (const auto& item : h.status()->stack)
                    if (auto* button = std::get_if<platform::StatusScene::Button>(&item.element);
                        button && button->title == "Open Engine Log")
                        button->action();
            },
            "Couldn’t open “engine.log”" },
        { "saved builds", [](AppHarness& h) { Access::answerBuildHistory(*h.app, platform::kAlertThirdButton); },
            "Couldn’t open “builds”" },
        { "reveal of a saved export",
            [](AppHarness& h) {
                std::string file = h.temp.path() + "/dub.mp4";
                test::writeFile(file, "video", 0600);
                // The page sends only an id and the application looks up the path, so the entry
                // must exist before the message is posted.
                Access::savedExports(*h.app)["A-ID"] = file;
                h.platform.webViews().back()->postMessage("pennakorReveal", { { "id", "A-ID" } });
            },
            "Couldn’t open “dub.mp4”" },
        { "outside link", link("https://example.com/help"), "Couldn’t open “https://example.com/help”" },
        { "mail link", link("mailto:" + support), "Couldn’t open “mailto:" + support + "”" },
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A fresh harness for each case keeps earlier alerts out of the count of exactly one.
        AppHarness h;
        h.launch();
        h.writeValidHandshake(48123);
        h.platform.fakeLoop().advance(0.2);
        // Set only after the editor is up, so that the failure belongs to the request alone. Its
        // text must reach the alert unchanged.
        h.platform.fakeWorkspace().setOpenFailure(
            platform::Error { "g-io-error-quark", 15, "No application is registered as handling this file" });
        testCase.request(h);
        // Draining the loop also catches an alert that is shown from a queued task and not within
        // the request.
        h.platform.fakeLoop().runUntilIdle();
        auto alerts = h.platform.fakeDialogs().alertsShown();
        // Must stop the test on an empty list, because the next lines read the first element.
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].message, testCase.expectedMessage);
        EXPECT_EQ(alerts[0].informativeText, "No application is registered as handling this file");
        EXPECT_TRUE(alerts[0].sheet);
        EXPECT_EQ(alerts[0].window, h.window().get());
    }
    // A request that succeeds shows nothing.
    AppHarness h;
    h.launch();
    h.app->showLog();
    EXPECT_TRUE(h.platform.fakeDialogs().alertsShown().empty());
    // The absence of an alert would also fit a request that did nothing; the recorded path shows
    // that it reached the workspace.
    EXPECT_EQ(h.platform.fakeWorkspace().openedPaths().size(), 1u);
}

TEST(VelmorAppTest, WindowTitleNormalisesTheVersion)
{
    // Empty parts between dots are dropped and the rest joined again: "1..5.0." gives 1.5.0 and
    // ".2.0" gives 2.0. A missing version leaves a bare "v", and a missing build becomes "dev".
    const struct {
        std::optional<std::string> version;
        std::optional<std::string> build;
        const char* title;
    } cases[] = {
        { "1..5.0.", "12", "ZORVANTI™ v1.5.0 (build 12)" },
        { ".2.0", "3", "ZORVANTI™ v2.0 (build 3)" },
        { std::nullopt, std::nullopt, "ZORVANTI™ v (build dev)" },
        { "1.0", std::nullopt, "ZORVANTI™ v1.0 (build dev)" },
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.title);
        EXPECT_EQ(VelmorApp::windowTitle(entry.version, entry.build), entry.title);
    }
    AppHarness h;
    // A version stored as a number is treated as missing, so the title shows "v" and not "v3". The
    // dictionary has to be replaced before launch, which sets the title.
    h.platform.fakeBundle().setInfoDictionary({ { "CFBundleShortVersionString", 3 } });
    h.launch();
    EXPECT_EQ(h.window()->title(), "ZORVANTI™ v (build dev)");
}

TEST(VelmorAppTest, SecondCopyActivatesTheFirstAndEndsUntouched)
{
    AppHarness h;
    // With no stored choice, a consent question would be due, so this also shows that the instance
    // check comes before it.
    h.storeConsentChoice = false;
    h.platform.fakeBundle().setIdentifier("com.pennakor.zorvanti");
    // The list contains this very process, which must be skipped. Of the other two the first,
    // 4242, is activated and 4343 is left alone.
    h.platform.fakeApplication().runningCopiesResult() = { { ::getpid() }, { 4242 }, { 4343 } };
    h.launch();
    auto activated = h.platform.fakeApplication().activatedCopies();
    ASSERT_EQ(activated.size(), 1u);
    EXPECT_EQ(activated[0].pid, 4242);
    EXPECT_TRUE(h.platform.fakeApplication().terminated());
    EXPECT_TRUE(h.platform.windows().empty());
    EXPECT_TRUE(h.platform.fakeProcesses().launchedSpecs().empty());
    EXPECT_FALSE(Access::diagnosticsCreated(*h.app));
    EXPECT_FALSE(std::filesystem::exists(h.diagnosticsRoot));
    EXPECT_FALSE(std::filesystem::exists(h.support));
}

TEST(VelmorAppTest, AQuitRequestThatEndsTheConsentQuestionEndsTheLaunch)
{
    AppHarness h;
    h.storeConsentChoice = false;
    // The request arrives while the question is on screen, which then gets its cancel answer.
    h.platform.fakeDialogs().setWhileModalAlert(
        [&](const platform::AlertSpec&) { h.platform.fakeApplication().terminate(); });
    // The same button also declines consent, and a plain refusal lets the launch go on to open a
    // window. The answer alone cannot tell the two apart, so the launch has to notice the
    // termination request after the alert returns.
    h.platform.fakeDialogs().queueAlertResponse(platform::kAlertFirstButton);
    h.launch();
    EXPECT_TRUE(h.platform.fakeApplication().terminated());
    EXPECT_EQ(h.platform.fakeDialogs().alertsShown().size(), 1u);
    // Nothing was started: no window, no engine, no diagnostics run.
    EXPECT_TRUE(h.platform.windows().empty());
    EXPECT_TRUE(h.platform.fakeProcesses().launchedSpecs().empty());
    EXPECT_FALSE(std::filesystem::exists(h.diagnosticsRoot + "/running.json"));
}

TEST(VelmorAppTest, WithoutABundleIdentifierTheSingleInstanceCheckIsSkipped)
{
    AppHarness h;
    // The listed process would count as another copy if the bundle had an identifier. Without one
    // the list is not acted on and start-up goes ahead.
    h.platform.fakeApplication().runningCopiesResult() = { { 4242 } };
    h.launch();
    EXPECT_TRUE(h.platform.fakeApplication().activatedCopies().empty());
    EXPECT_EQ(h.platform.windows().size(), 1u);
}

TEST(VelmorAppTest, TerminationTellsDiagnosticsTheRunStopped)
{
    AppHarness h;
    // Consent must be on disk before launch, since the marker is written only with it. Otherwise
    // the last check would pass with nothing ever removed.
    test::writeFile(h.diagnosticsRoot + "/consent.json", R"({"enabled": true})");
    h.launch();
    EXPECT_TRUE(std::filesystem::exists(h.diagnosticsRoot + "/running.json"));
    h.app->applicationWillTerminate();
    EXPECT_FALSE(std::filesystem::exists(h.diagnosticsRoot + "/running.json"));
}

TEST(VelmorAppTest, AQuitThatInstallsAnUpdateLeavesTheRunMarkerToTheInstall)
{
    AppHarness h;
    test::writeFile(h.diagnosticsRoot + "/consent.json", R"({"enabled": true})");
    h.launch();
    // Has to be armed before termination, which then marks the run as updating, keeps running.json
    // and passes its path to the plan.
    updates::armInstallAtExit({ "/opt/Apps/Zorvanti Local.app", "/opt/Apps/.Zorvanti Local.app.update",
        "Zorvanti Local.app", "2.1.0-57", 58, "" });
    h.app->applicationWillTerminate();
    // A kill before the install's journal is written is found by the next start as an
    // interrupted update; the install removes the marker once its journal holds the install.
    auto plan = updates::armedInstall();
    // Disarmed before the first check that can end the test early, so that no install stays armed
    // for later tests or for the exit of the test process. The plan is fetched first because
    // disarming ends it.
    updates::disarmInstallAtExit();
    EXPECT_EQ(nlohmann::json::parse(test::readFile(h.diagnosticsRoot + "/running.json"))["updating"], true);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->runMarker, h.diagnosticsRoot + "/running.json");
    EXPECT_EQ(plan->newBuild, 58);
}

TEST(VelmorAppTest, ClosingTheWindowRunsTheQuitProtocolAndReopenBringsItBack)
{
    AppHarness h;
    h.launch();
    // False keeps the window open for now: closing is turned into a single termination request,
    // and the quit protocol decides what follows.
    EXPECT_FALSE(h.app->windowShouldClose());
    EXPECT_EQ(h.platform.fakeApplication().terminateRequests(), 1);
    EXPECT_TRUE(Access::quitting(*h.app));
    // The window still exists while the quit is under way, so reopening can bring the same one to
    // the front.
    h.app->applicationShouldHandleReopen();
    EXPECT_TRUE(h.window()->keyAndFront());
}

TEST(VelmorAppTest, WakeIsSentOnlyToALocalPage)
{
    AppHarness h;
    h.launch();
    h.platform.fakeWorkspace().fireWake(); // no web view yet: nothing
    h.writeValidHandshake(48123);
    h.platform.fakeLoop().advance(0.2);
    auto view = h.platform.webViews().front();
    h.platform.fakeWorkspace().fireWake();
    // Exactly one script also shows that the earlier wake, which had no page to go to, was not
    // kept and delivered late.
    EXPECT_EQ(view->evaluatedScripts(), std::vector<std::string> { kWakeEventStatement });

    // Behind a status screen the page still hears it; a foreign page does not.
    view->failProvisionalNavigation({ platform::Error::kWebDomain, 39, "Could not connect." });
    h.platform.fakeWorkspace().fireWake();
    // The count goes from one to two here and must stay at two for the foreign addresses below.
    EXPECT_EQ(view->evaluatedScripts().size(), 2u);
    // Each address differs from the engine's page in one part: host, port or scheme. The match is
    // on all three, so even localhost does not stand in for 127.0.0.1.
    for (const char* foreign : { "http://localhost:48123/", "http://127.0.0.1:48124/", "https://127.0.0.1:48123/" }) {
        SCOPED_TRACE(foreign);
        view->setUrl(foreign);
        h.platform.fakeWorkspace().fireWake();
        EXPECT_EQ(view->evaluatedScripts().size(), 2u);
    }
}

TEST(VelmorAppTest, UpdateCallbacksRecordFailuresAndMarkTheRunAndLetGoOfAGoneApplication)
{
    AppHarness h;
    // There is no launch in this test. The first callback brings diagnostics into being, so the
    // consent file must be there before it.
    test::writeFile(h.diagnosticsRoot + "/consent.json", R"({"enabled": true})");
    auto onChange = h.app->updateChangeCallback();
    auto prepare = h.app->prepareForInstallCallback();

    // Downloading sets the updating flag in the run marker, and a return to idle clears it, so the
    // flag follows the phase in both directions.
    onChange({ { "phase", "downloading" } });
    EXPECT_EQ(nlohmann::json::parse(test::readFile(h.diagnosticsRoot + "/running.json"))["updating"], true);
    onChange({ { "phase", "idle" } });
    EXPECT_EQ(nlohmann::json::parse(test::readFile(h.diagnosticsRoot + "/running.json"))["updating"], false);
    // An error is recorded as an event that carries the updater's own code, here 7.
    onChange({ { "phase", "error" }, { "errorCode", 7 } });
    EXPECT_EQ(h.latestEvent(), "update_failed");
    EXPECT_EQ(h.latestCode(), 7);
    // A phase that is not a string must be tolerated: nothing throws and the flag stays false.
    onChange({ { "phase", 3 } });
    EXPECT_EQ(nlohmann::json::parse(test::readFile(h.diagnosticsRoot + "/running.json"))["updating"], false);

    std::vector<bool> answers;
    // Called without a launch, the callback refuses, and it does so before returning, which is why
    // the answer can be checked on the next line.
    prepare([&](bool approved) { answers.push_back(approved); });
    EXPECT_EQ(answers, std::vector<bool> { false });

    // Both callbacks outlive the application here. A late change must then write nothing, while a
    // prepare request must still be answered with false so that its caller is not left waiting.
    // The event file is deleted first, so finding it again would prove a write.
    h.app.reset();
    ::unlink((h.diagnosticsRoot + "/latest-native.json").c_str());
    onChange({ { "phase", "error" }, { "errorCode", 9 } });
    EXPECT_FALSE(std::filesystem::exists(h.diagnosticsRoot + "/latest-native.json"));
    prepare([&](bool approved) { answers.push_back(approved); });
    EXPECT_EQ(answers, (std::vector<bool> { false, false }));
}

TEST(VelmorAppTest, MenuCommandsOpenTheLibrariesTheLogAndTheAboutPanel)
{
    AppHarness h;
    h.launch();
    h.app->showProjects();
    h.app->showModels();
    h.app->showLog();
    // The list is compared in call order, and all three paths lie under the support folder.
    EXPECT_EQ(h.platform.fakeWorkspace().openedPaths(),
        (std::vector<std::string> { h.support + "/data", h.support + "/models", h.support + "/runtime/engine.log" }));
    h.app->showAbout();
    auto about = h.platform.fakeApplication().aboutShown();
    ASSERT_TRUE(about);
    EXPECT_EQ(about->applicationName, "ZORVANTI™");
    EXPECT_EQ(about->applicationVersion, "2.4.1 (build 77) · Local processing");
    EXPECT_EQ(
        about->credits, "Dubbing, voice cloning and editing on your Mac.\nVisual lip-sync remains in development.");
    EXPECT_EQ(about->logoPath, *h.platform.bundle().resourcePath() + "/engine/frontend/dist/zorvanti-logo.png");

    // Bundle details are read on each call, so a change after launch shows up. Without a version
    // the panel says "Development", where the window title would show only "v".
    h.platform.fakeBundle().setInfoDictionary(nlohmann::json::object());
    h.app->showAbout();
    EXPECT_EQ(
        h.platform.fakeApplication().aboutShown()->applicationVersion, "Development (build dev) · Local processing");
    // A bundle without resources has no logo to show.
    h.platform.fakeBundle().setResourcePath(std::nullopt);
    h.app->showAbout();
    EXPECT_FALSE(h.platform.fakeApplication().aboutShown()->logoPath);
}

} // namespace
} // namespace zv
