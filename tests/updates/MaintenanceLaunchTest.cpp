/*
 * Tests how the application starts its two maintenance scripts, the install script that restores a
 * saved build and the uninstall script, and how the uninstall question leads to the latter. A
 * shell script stands in for the Python interpreter, so real child processes run and leave their
 * arguments, environment and working folder in files. Tests set a choice through the access class,
 * call the launch method or request a quit, and compare both the launch specification and what the
 * child recorded. Launch failures are checked for the error they give and for what remains of the
 * choice.
 */
#include "app/AppHarness.h"

#include <csignal>

namespace zv {
namespace {

using Access = VelmorAppTestAccess;
using test::AppHarness;
namespace fs = std::filesystem;

// An interpreter that runs the engine (sleeping) and records a maintenance script's start: its
// arguments, environment and working folder (one per line, next to the interpreter's resource
// folder), whether the uninstall marker existed when it started, and a line on each output stream.
constexpr const char* kRecordingInterpreter = R"(resources="${0%/python/bin/python3.11}"
case "$1" in
  */install_macos.py|*/uninstall.py)
    printf '%s\n' "$@" > "$resources/run-arguments.tmp"
    env > "$resources/run-environment"
    pwd > "$resources/run-folder"
    if [ -e "$PNK_DIAGNOSTICS_DIR/uninstall.json" ]; then echo yes; else echo no; fi > "$resources/run-marker"
    mv "$resources/run-arguments.tmp" "$resources/run-arguments"
    echo "out $1"
    echo "err $1" >&2
    exit 0 ;;
esac
exec sleep 300)";

// A final line break adds no empty entry: "a\nb\n" gives "a" and "b", while an empty line in the
// middle is kept. Empty text gives no lines.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

platform::Environment environmentOf(const std::string& text)
{
    platform::Environment environment;
    for (const auto& line : lines(text)) {
        // Splits at the first equals sign, so a value may contain more of them. Lines without one
        // are skipped.
        auto equals = line.find('=');
        if (equals != std::string::npos)
            environment[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return environment;
}

// Prepares paths and environment but does not call launch(): tests that need a running engine or a
// window do so themselves, after adjusting the bundle or the environment.
struct ScriptHarness : AppHarness {
    ScriptHarness()
        : AppHarness(kRecordingInterpreter)
    {
        resources = *platform.fakeBundle().resourcePath();
        bundlePath = temp.path() + "/Applications/Zorvanti Local.app";
        platform.fakeBundle().setBundlePath(bundlePath);
        platform.fakeBundle().setExecutablePath(bundlePath + "/Contents/MacOS/zorvanti");
        temporary = temp.path() + "/tmp";
        fs::create_directories(temporary);
        platform.fakeSystem().setTemporaryDirectory(temporary);
        // The recording script finds commands such as env, mv and sleep through this path.
        platform.fakeSystem().environmentMap()["PATH"] = "/usr/bin:/bin";
    }

    // The saved copy of the running build (2.4.1-77), with the recording interpreter.
    std::string makeSavedResources()
    {
        auto saved = support + "/builds/2.4.1-77/Zorvanti Local.app/Contents/Resources";
        test::writeFile(
            saved + "/python/bin/python3.11", std::string("#!/bin/sh\n") + kRecordingInterpreter + "\n", 0755);
        return saved;
    }

    // Waits until the script recorded by the interpreter of `folder` has finished recording.
    bool waitForRun(const std::string& folder)
    {
        // The script writes its arguments under a temporary name and renames the file after the
        // other records are written, so once it exists they are all complete. The lines on the
        // output streams come later and need a wait of their own. A mode of 0 means that there is
        // no file yet.
        return test::settle(platform, [&] { return test::modeOf(folder + "/run-arguments") != 0; });
    }

    std::string resources;
    std::string bundlePath;
    std::string temporary;
};

TEST(RestoreLaunchTest, InstallScriptStartsFromTheSavedRunningBuildWithItsLog)
{
    ScriptHarness h;
    auto saved = h.makeSavedResources();
    // One variable that must not reach the script and one that must, both checked below in the
    // child's own environment.
    h.platform.fakeSystem().environmentMap()["PYTHONPATH"] = "/elsewhere";
    h.platform.fakeSystem().environmentMap()["PNK_KEEP"] = "kept";
    auto restore = h.support + "/builds/2.4.0-70/ZORVANTI™.app";
    Access::setRestoreBuild(*h.app, restore);

    ASSERT_TRUE(Access::launchRestore(*h.app));
    // A successful launch uses up the choice.
    EXPECT_FALSE(Access::restoreBuild(*h.app).has_value());
    auto spec = h.platform.fakeProcesses().launchedSpecs().back();
    // The interpreter comes from the saved copy of the running build, while "--app" names the
    // build to restore. The process to wait for is this one, since the application object lives in
    // the test process.
    std::vector<std::string> arguments { saved + "/engine/scripts/install_macos.py", "--app", restore, "--applications",
        h.temp.path() + "/Applications", "--support", h.support, "--wait-pid", std::to_string(::getpid()),
        "--relaunch" };
    EXPECT_EQ(spec.executable, saved + "/python/bin/python3.11");
    EXPECT_EQ(spec.arguments, arguments);
    EXPECT_EQ(spec.environment, h.app->buildEnvironment(saved));
    EXPECT_FALSE(spec.workingDirectory.has_value());

    ASSERT_TRUE(h.waitForRun(saved));
    // The script records "$@", which leaves out the interpreter itself, so the lines equal the
    // argument list of the specification.
    EXPECT_EQ(lines(test::readFile(saved + "/run-arguments")), arguments);
    auto environment = environmentOf(test::readFile(saved + "/run-environment"));
    EXPECT_EQ(environment["PYTHONHOME"], saved + "/python");
    EXPECT_EQ(environment["PYTHONNOUSERSITE"], "1");
    EXPECT_EQ(environment["PYTHONDONTWRITEBYTECODE"], "1");
    EXPECT_EQ(environment.count("PYTHONPATH"), 0u);
    EXPECT_EQ(environment["PNK_KEEP"], "kept");
    // No working folder of its own: the application's.
    EXPECT_EQ(test::readFile(saved + "/run-folder"), fs::current_path().string() + "\n");

    // Both output streams go to the install log, created for the first install.
    auto log = h.support + "/builds/install.log";
    auto once = "out " + arguments[0] + "\nerr " + arguments[0] + "\n";
    // Waits for the whole text, because the script prints these lines only after the record that
    // waitForRun() looks for.
    ASSERT_TRUE(test::settle(h.platform, [&] { return test::readFile(log) == once; })) << test::readFile(log);
    EXPECT_EQ(test::modeOf(log), 0600);
}

TEST(RestoreLaunchTest, InstallLogIsAppendedToByEveryRestore)
{
    ScriptHarness h;
    auto saved = h.makeSavedResources();
    auto log = h.support + "/builds/install.log";
    // The log exists beforehand with mode 0644, so the final check shows that appending leaves the
    // mode alone, whereas a log newly created by a launch gets 0600.
    test::writeFile(log, "earlier install\n", 0644);
    auto once
        = "out " + saved + "/engine/scripts/install_macos.py\nerr " + saved + "/engine/scripts/install_macos.py\n";
    for (int run = 1; run <= 2; ++run) {
        // Set again in each round, because the launch before it cleared the choice.
        Access::setRestoreBuild(*h.app, h.support + "/builds/2.4.0-70/Zorvanti Local.app");
        ASSERT_TRUE(Access::launchRestore(*h.app));
        // Round 1 expects the earlier text and one pair of lines, round 2 the same text and two
        // pairs. Waiting for the exact text also ensures that the first script has finished
        // printing before the second starts.
        std::string expected = "earlier install\n";
        for (int i = 0; i < run; ++i)
            expected += once;
        ASSERT_TRUE(test::settle(h.platform, [&] { return test::readFile(log) == expected; })) << test::readFile(log);
    }
    EXPECT_EQ(test::modeOf(log), 0644);
}

TEST(RestoreLaunchTest, FailuresKeepTheChosenBuildForTheQuitProtocol)
{
    struct Case {
        const char* name;
        bool buildsFolder;
        bool savedCopy;
        std::string failingPath; // below the support folder
    };
    // The first case lacks the saved copy as well, yet the error names the log: the log is dealt
    // with before the interpreter. The second case has the builds folder, so the launch gets as
    // far as the missing interpreter.
    const Case cases[] = {
        { "no builds folder for the log", false, false, "/builds/install.log" },
        { "no saved copy of the running build", true, false,
            "/builds/2.4.1-77/Zorvanti Local.app/Contents/Resources/python/bin/python3.11" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptHarness h;
        if (c.buildsFolder)
            fs::create_directories(h.support + "/builds");
        auto restore = h.support + "/builds/2.4.0-70/Zorvanti Local.app";
        Access::setRestoreBuild(*h.app, restore);
        auto launched = Access::launchRestore(*h.app);
        ASSERT_FALSE(launched);
        EXPECT_EQ(launched.error().code, platform::Error::kNoSuchFile);
        EXPECT_EQ(launched.error().localizedDescription,
            platform::fileError(ENOENT, h.support + c.failingPath).localizedDescription);
        // In contrast to a successful launch, the choice is still there for the caller to deal
        // with.
        EXPECT_EQ(Access::restoreBuild(*h.app), restore);
    }

    // With no build chosen, the launch succeeds without starting a process. The list is empty
    // because this harness never called launch(), so there is no engine in it either.
    ScriptHarness idle;
    EXPECT_TRUE(Access::launchRestore(*idle.app));
    EXPECT_TRUE(idle.platform.fakeProcesses().launchedSpecs().empty());
}

TEST(RestoreLaunchTest, ScriptThatCannotStartLeavesTheApplicationOpenWithoutTheApproval)
{
    ScriptHarness h;
    // The engine has to be running first, so that the test can show that it survives the refused
    // quit. No saved copy is made, which is why the restore script cannot start.
    h.launch();
    auto restore = h.support + "/builds/2.4.0-70/Zorvanti Local.app";
    Access::setRestoreBuild(*h.app, restore);
    Access::setUpdateRestartApproved(*h.app, true);
    h.platform.fakeApplication().terminate();
    EXPECT_FALSE(h.platform.fakeApplication().terminated());
    EXPECT_TRUE(h.engine()->isRunning());
    // A direct call to launchRestore() keeps the choice on failure; going through the quit request
    // drops it, together with the restart approval.
    EXPECT_FALSE(Access::restoreBuild(*h.app).has_value());
    EXPECT_FALSE(Access::updateRestartApproved(*h.app));
    EXPECT_EQ(h.latestEvent(), "update_failed");
    EXPECT_EQ(h.platform.fakeDialogs().alertsShown().back().message, "Could not prepare to close");
}

TEST(UninstallLaunchTest, EnvironmentDropsPythonKeysAndSetsOrRemovesTheFixedOnes)
{
    // Covers the edges of the prefix rule: "PYTHON" alone is dropped, while "pythonish" and
    // "XPYTHON" stay, so the match is case-sensitive and applies only at the start of the name.
    // PYTHONHOME is both dropped and set anew, from "/old" to "/R/python".
    platform::Environment inherited { { "PATH", "/usr/bin" }, { "PYTHONPATH", "/x" }, { "PYTHONHOME", "/old" },
        { "PYTHON", "1" }, { "PYTHONSTARTUP", "/s.py" }, { "pythonish", "kept" }, { "XPYTHON", "kept" },
        { "DYLD_LIBRARY_PATH", "/d" }, { "PNK_APP_SUPPORT", "/support" }, { "PNK_APP_BUILD", "inherited" },
        { "PNK_APP_VERSION", "inherited" }, { "PNK_DIAGNOSTICS_HELPER", "/inherited" },
        { "PNK_DIAGNOSTICS_DIR", "/inherited" } };
    auto full
        = VelmorApp::uninstallEnvironment(inherited, "/R", "/D", "/App.app/Contents/MacOS/zorvanti", "2.4.1", "77");
    platform::Environment expected { { "PATH", "/usr/bin" }, { "pythonish", "kept" }, { "XPYTHON", "kept" },
        { "DYLD_LIBRARY_PATH", "/d" }, { "PNK_APP_SUPPORT", "/support" }, { "PYTHONHOME", "/R/python" },
        { "PYTHONDONTWRITEBYTECODE", "1" }, { "PNK_DIAGNOSTICS_DIR", "/D" },
        { "PNK_DIAGNOSTICS_HELPER", "/App.app/Contents/MacOS/zorvanti" }, { "PNK_APP_VERSION", "2.4.1" },
        { "PNK_APP_BUILD", "77" } };
    EXPECT_EQ(full, expected);

    // A missing value removes the inherited variable instead of letting it through, so the script
    // cannot mistake "inherited" for the application's own version, build or helper.
    auto bare = VelmorApp::uninstallEnvironment(inherited, "/R", "/D", std::nullopt, std::nullopt, std::nullopt);
    expected.erase("PNK_DIAGNOSTICS_HELPER");
    expected.erase("PNK_APP_VERSION");
    expected.erase("PNK_APP_BUILD");
    EXPECT_EQ(bare, expected);
}

TEST(UninstallLaunchTest, ScriptWaitsForTheApplicationAndARunningEngine)
{
    for (bool engineRunning : { true, false }) {
        SCOPED_TRACE(engineRunning ? "engine running" : "engine stopped");
        ScriptHarness h;
        test::writeFile(h.diagnosticsRoot + "/consent.json", R"({"enabled":true})", 0600);
        h.platform.fakeSystem().environmentMap()["PYTHONPATH"] = "/elsewhere";
        h.platform.fakeSystem().environmentMap()["DYLD_INSERT_LIBRARIES"] = "/x.dylib";
        h.platform.fakeSystem().environmentMap()["PNK_APP_BUILD"] = "inherited";
        // The bundle has a version but no build number, so the inherited PNK_APP_BUILD set above
        // must disappear rather than be replaced.
        h.platform.fakeBundle().setInfoDictionary({ { "CFBundleShortVersionString", "2.4.1" } });
        h.launch();
        auto engine = h.engine();
        ASSERT_TRUE(engine);
        if (!engineRunning) {
            ::kill(engine->pid(), SIGKILL);
            // The application has to notice the end of the engine first; otherwise it could still
            // count it as running and pass its process id.
            ASSERT_TRUE(h.waitForEngineEnd());
        }
        Access::setUninstallChoice(*h.app, "models");
        ASSERT_TRUE(Access::launchUninstall(*h.app));
        EXPECT_TRUE(Access::uninstallLaunched(*h.app));

        auto spec = h.platform.fakeProcesses().launchedSpecs().back();
        std::vector<std::string> arguments { h.resources + "/engine/scripts/uninstall.py", "--support", h.support,
            "--choice", "models", "--app", h.bundlePath, "--wait-pid", std::to_string(::getpid()) };
        // A running engine adds a second "--wait-pid" after the application's own; a stopped one
        // leaves only the first.
        if (engineRunning) {
            arguments.push_back("--wait-pid");
            arguments.push_back(std::to_string(engine->pid()));
        }
        EXPECT_EQ(spec.executable, h.resources + "/python/bin/python3.11");
        EXPECT_EQ(spec.arguments, arguments);
        // The uninstall script gets the temporary folder as its working folder, unlike the install
        // script, which is given none.
        EXPECT_EQ(spec.workingDirectory, h.temporary);
        EXPECT_EQ(spec.outputFd, -1);

        ASSERT_TRUE(h.waitForRun(h.resources));
        EXPECT_EQ(lines(test::readFile(h.resources + "/run-arguments")), arguments);
        EXPECT_EQ(test::readFile(h.resources + "/run-folder"), h.temporary + "\n");
        // The marker was on disk before the script started.
        EXPECT_EQ(test::readFile(h.resources + "/run-marker"), "yes\n");
        auto environment = environmentOf(test::readFile(h.resources + "/run-environment"));
        // Checks the environment the child really had, so that any other key with the prefix is
        // caught, PYTHONPATH in particular. It runs before the lookups below, because operator[]
        // adds keys that are missing.
        for (const auto& [key, value] : environment) {
            if (key.starts_with("PYTHON")) {
                EXPECT_TRUE(key == "PYTHONHOME" || key == "PYTHONDONTWRITEBYTECODE") << key;
            }
        }
        EXPECT_EQ(environment["PYTHONHOME"], h.resources + "/python");
        EXPECT_EQ(environment["PYTHONDONTWRITEBYTECODE"], "1");
        EXPECT_EQ(environment["DYLD_INSERT_LIBRARIES"], "/x.dylib");
        EXPECT_EQ(environment["PNK_APP_SUPPORT"], h.support);
        EXPECT_EQ(environment["PNK_DIAGNOSTICS_DIR"], h.diagnosticsRoot);
        EXPECT_EQ(environment["PNK_DIAGNOSTICS_HELPER"], h.bundlePath + "/Contents/MacOS/zorvanti");
        EXPECT_EQ(environment["PNK_APP_VERSION"], "2.4.1");
        EXPECT_EQ(environment.count("PNK_APP_BUILD"), 0u);

        // Started once per run.
        auto count = h.platform.fakeProcesses().launchedSpecs().size();
        // Even a different choice starts nothing more once the script has been launched; the call
        // still reports success.
        Access::setUninstallChoice(*h.app, "all");
        EXPECT_TRUE(Access::launchUninstall(*h.app));
        EXPECT_EQ(h.platform.fakeProcesses().launchedSpecs().size(), count);
    }
}

TEST(UninstallLaunchTest, FailuresAndTheMarker)
{
    // No choice: nothing at all.
    {
        ScriptHarness h;
        EXPECT_TRUE(Access::launchUninstall(*h.app));
        EXPECT_TRUE(h.platform.fakeProcesses().launchedSpecs().empty());
        EXPECT_FALSE(Access::diagnosticsCreated(*h.app));
    }
    // No resource folder: the missing-file error, before the marker.
    {
        ScriptHarness h;
        test::writeFile(h.diagnosticsRoot + "/consent.json", R"({"enabled":true})", 0600);
        // The choice is set, so the call gets past the first check and fails only for want of a
        // resource folder. The mode of 0 below shows that no marker was written.
        h.platform.fakeBundle().setResourcePath(std::nullopt);
        Access::setUninstallChoice(*h.app, "keep");
        auto launched = Access::launchUninstall(*h.app);
        ASSERT_FALSE(launched);
        EXPECT_EQ(launched.error().code, platform::Error::kNoSuchFile);
        EXPECT_EQ(test::modeOf(h.diagnosticsRoot + "/uninstall.json"), 0);
        EXPECT_FALSE(Access::uninstallLaunched(*h.app));
    }
    // The script cannot start: the marker stays for the next start to report.
    {
        ScriptHarness h;
        test::writeFile(h.diagnosticsRoot + "/consent.json", R"({"enabled":true})", 0600);
        // A resource path that is set but holds no interpreter: the launch gets past the marker
        // and fails when the process is started.
        h.platform.fakeBundle().setResourcePath(h.temp.path() + "/empty/Resources");
        Access::setUninstallChoice(*h.app, "keep");
        auto launched = Access::launchUninstall(*h.app);
        ASSERT_FALSE(launched);
        EXPECT_EQ(launched.error().localizedDescription,
            platform::fileError(ENOENT, h.temp.path() + "/empty/Resources/python/bin/python3.11").localizedDescription);
        EXPECT_EQ(test::readFile(h.diagnosticsRoot + "/uninstall.json"), R"({"pending":true})");
        EXPECT_FALSE(Access::uninstallLaunched(*h.app));
        // The choice survives the failure, and since the script does not count as launched,
        // another attempt remains possible.
        EXPECT_EQ(Access::uninstallChoice(*h.app), "keep");
    }
}

TEST(UninstallQuestionTest, SheetAndTheChoiceEachAnswerGives)
{
    struct Case {
        const char* name;
        int response;
        bool models;
        bool everything;
        std::optional<std::string> choice;
    };
    // Deleting everything includes the models, so with both boxes ticked the result is "all".
    // Cancelling gives no choice even with both boxes ticked.
    const Case cases[] = {
        { "nothing ticked", platform::kAlertSecondButton, false, false, "keep" },
        { "models ticked", platform::kAlertSecondButton, true, false, "models" },
        { "everything ticked", platform::kAlertSecondButton, false, true, "all" },
        { "both ticked", platform::kAlertSecondButton, true, true, "all" },
        { "cancel", platform::kAlertFirstButton, true, true, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptHarness h;
        h.launch();
        Access::uninstallApp(*h.app);
        auto alerts = h.platform.fakeDialogs().alertsShown();
        ASSERT_EQ(alerts.size(), 1u);
        const auto& alert = alerts[0];
        EXPECT_TRUE(alert.sheet);
        EXPECT_EQ(alert.window, h.window().get());
        EXPECT_EQ(alert.message, "Uninstall ZORVANTI™?");
        EXPECT_EQ(alert.informativeText,
            "The app will move to the Trash after it closes. Choose what to keep for a future install. Selected data "
            "is permanently deleted. Originals and exports outside project storage are kept.");
        EXPECT_EQ(alert.buttons, (std::vector<std::string> { "Cancel", "Uninstall" }));
        ASSERT_EQ(alert.accessory.size(), 2u);
        auto* models = std::get_if<platform::Checkbox>(&alert.accessory[0]);
        auto* everything = std::get_if<platform::Checkbox>(&alert.accessory[1]);
        ASSERT_TRUE(models && everything);
        EXPECT_EQ(models->title, "Delete downloaded models");
        EXPECT_EQ(everything->title, "Delete all app data, projects, models and caches");
        EXPECT_FALSE(models->checked);
        EXPECT_FALSE(everything->checked);
        ASSERT_TRUE(alert.accessoryStack.has_value());
        EXPECT_EQ(alert.accessoryStack->width, 420);
        EXPECT_EQ(alert.accessoryStack->height, 64);
        EXPECT_EQ(alert.accessoryStack->spacing, 12);

        // The answer carries the boxes in the order in which they were shown, with the state
        // chosen by the user. The loop then has to run for the application to act on it.
        h.platform.fakeDialogs().answerPendingSheet(c.response,
            { platform::Checkbox { models->title, c.models }, platform::Checkbox { everything->title, c.everything } });
        h.platform.fakeLoop().runUntilIdle();
        EXPECT_EQ(Access::uninstallChoice(*h.app), c.choice);
        // Only a real choice leads to a request to quit, and exactly one.
        EXPECT_EQ(h.platform.fakeApplication().terminateRequests(), c.choice ? 1 : 0);
        if (c.choice) {
            // The quit request started the script with the choice (the editor is not on screen).
            auto spec = h.platform.fakeProcesses().launchedSpecs().back();
            // The arguments begin with the script, "--support", its folder and "--choice", so the
            // value is at index 4. The size is checked first because reading past the end would be
            // undefined.
            ASSERT_GE(spec.arguments.size(), 5u);
            EXPECT_EQ(spec.arguments[4], *c.choice);
            EXPECT_TRUE(Access::uninstallLaunched(*h.app));
        } else {
            // The single process is the engine started by launch().
            EXPECT_EQ(h.platform.fakeProcesses().launchedSpecs().size(), 1u);
        }
    }
}

TEST(UninstallQuestionTest, RefusedWhileQuittingConfirmingOrListing)
{
    // Each case holds the setter of one flag, so the same steps can switch that flag on and off
    // again.
    struct Case {
        const char* name;
        void (*set)(VelmorApp&, bool);
    };
    const Case cases[] = {
        { "quitting", &Access::setQuitting },
        { "confirming a quit", &Access::setConfirmingQuit },
        { "listing builds", &Access::setHistoryBusy },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptHarness h;
        h.launch();
        c.set(*h.app, true);
        Access::uninstallApp(*h.app);
        h.platform.fakeLoop().runUntilIdle();
        EXPECT_TRUE(h.platform.fakeDialogs().alertsShown().empty());
        // Asking again with the flag cleared must show the sheet; this proves that the flag alone
        // caused the refusal, and that the refused attempt left nothing behind that blocks the
        // next one.
        c.set(*h.app, false);
        Access::uninstallApp(*h.app);
        EXPECT_EQ(h.platform.fakeDialogs().alertsShown().size(), 1u);
    }
}

TEST(UninstallQuestionTest, AnswerAfterTheApplicationObjectIsGoneDoesNothing)
{
    ScriptHarness h;
    h.launch();
    Access::uninstallApp(*h.app);
    // The sheet is still open here, and its answer is held by the fake platform, which outlives
    // the application object. The late "Uninstall" must neither reach the destroyed object nor
    // request a quit.
    h.app.reset();
    h.platform.fakeDialogs().answerPendingSheet(platform::kAlertSecondButton);
    h.platform.fakeLoop().runUntilIdle();
    EXPECT_EQ(h.platform.fakeApplication().terminateRequests(), 0);
}

} // namespace
} // namespace zv
