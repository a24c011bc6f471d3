#include "app/AppHarness.h"
#include "editor/PageEvents.h"

namespace zv {
namespace {

using test::AppHarness;
using Access = VelmorAppTestAccess;

TEST(VelmorAppTest, SupportFolderFollowsTheEnvironmentAndDiagnosticsLivesBesideIt)
{
    AppHarness h;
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
    EXPECT_EQ(h.app->diagnostics().root(), h.temp.path() + "/data-home/ZORVANTI Diagnostics");
}

TEST(VelmorAppTest, CreatingTheObjectDoesNothingElse)
{
    AppHarness h;
    EXPECT_TRUE(h.platform.windows().empty());
    EXPECT_TRUE(h.platform.fakeProcesses().launchedSpecs().empty());
    EXPECT_FALSE(Access::diagnosticsCreated(*h.app));
    EXPECT_EQ(Access::buildLock(*h.app), -1);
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
    EXPECT_EQ(window->backgroundColor(), (platform::Color { 16.0 / 255, 17.0 / 255, 19.0 / 255, 1 }));
    EXPECT_TRUE(window->centred());
    EXPECT_EQ(window->autosaveName(), "PennakorMainWindow");
    EXPECT_TRUE(window->keyAndFront());
    EXPECT_TRUE(window->hasCloseHandler());
    EXPECT_EQ(h.statusTitle(), "The best way to create.");
    EXPECT_EQ(h.platform.fakeProcesses().launchedSpecs().size(), 1u);
    EXPECT_TRUE(VelmorAppTestAccess::poller(*h.app)->isValid());
    EXPECT_TRUE(Access::diagnosticsCreated(*h.app));

    auto menu = application.mainMenu();
    ASSERT_EQ(menu.menus.size(), 3u);
    EXPECT_EQ(menu.windowsMenu, 2u);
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
    EXPECT_EQ(menu.menus[1].items.at(1).keyEquivalent, "Z");
    EXPECT_EQ(menu.menus[2].items.at(0).title, "Minimize");
    EXPECT_EQ(menu.menus[2].items.at(1).keyEquivalent, "");
}

TEST(VelmorAppTest, WindowTitleNormalisesTheVersion)
{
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
    h.platform.fakeBundle().setInfoDictionary({ { "CFBundleShortVersionString", 3 } });
    h.launch();
    EXPECT_EQ(h.window()->title(), "ZORVANTI™ v (build dev)");
}

TEST(VelmorAppTest, SecondCopyActivatesTheFirstAndEndsUntouched)
{
    AppHarness h;
    h.storeConsentChoice = false;
    h.platform.fakeBundle().setIdentifier("com.pennakor.zorvanti");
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
    h.platform.fakeApplication().runningCopiesResult() = { { 4242 } };
    h.launch();
    EXPECT_TRUE(h.platform.fakeApplication().activatedCopies().empty());
    EXPECT_EQ(h.platform.windows().size(), 1u);
}

TEST(VelmorAppTest, TerminationTellsDiagnosticsTheRunStopped)
{
    AppHarness h;
    test::writeFile(h.diagnosticsRoot + "/consent.json", R"({"enabled": true})");
    h.launch();
    EXPECT_TRUE(std::filesystem::exists(h.diagnosticsRoot + "/running.json"));
    h.app->applicationWillTerminate();
    EXPECT_FALSE(std::filesystem::exists(h.diagnosticsRoot + "/running.json"));
}

TEST(VelmorAppTest, ClosingTheWindowRunsTheQuitProtocolAndReopenBringsItBack)
{
    AppHarness h;
    h.launch();
    EXPECT_FALSE(h.app->windowShouldClose());
    EXPECT_EQ(h.platform.fakeApplication().terminateRequests(), 1);
    EXPECT_TRUE(Access::quitting(*h.app));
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
    EXPECT_EQ(view->evaluatedScripts(), std::vector<std::string> { kWakeEventStatement });

    // Behind a status screen the page still hears it; a foreign page does not.
    view->failProvisionalNavigation({ platform::Error::kWebDomain, 39, "Could not connect." });
    h.platform.fakeWorkspace().fireWake();
    EXPECT_EQ(view->evaluatedScripts().size(), 2u);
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
    test::writeFile(h.diagnosticsRoot + "/consent.json", R"({"enabled": true})");
    auto onChange = h.app->updateChangeCallback();
    auto prepare = h.app->prepareForInstallCallback();

    onChange({ { "phase", "downloading" } });
    EXPECT_EQ(nlohmann::json::parse(test::readFile(h.diagnosticsRoot + "/running.json"))["updating"], true);
    onChange({ { "phase", "idle" } });
    EXPECT_EQ(nlohmann::json::parse(test::readFile(h.diagnosticsRoot + "/running.json"))["updating"], false);
    onChange({ { "phase", "error" }, { "errorCode", 7 } });
    EXPECT_EQ(h.latestEvent(), "update_failed");
    EXPECT_EQ(h.latestCode(), 7);
    onChange({ { "phase", 3 } });
    EXPECT_EQ(nlohmann::json::parse(test::readFile(h.diagnosticsRoot + "/running.json"))["updating"], false);

    std::vector<bool> answers;
    prepare([&](bool approved) { answers.push_back(approved); });
    EXPECT_EQ(answers, std::vector<bool> { false });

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
