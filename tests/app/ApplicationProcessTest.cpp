#include "app/AppHarness.h"
#include "app/ProcessRunner.h"
#include "app/WindowCloser.h"

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <thread>

namespace zv {
namespace {

// The application from the development bundle, with its support folder in a temporary folder.
struct RunningApplication {
    explicit RunningApplication(const nlohmann::json& engineSwitches = nlohmann::json::object(),
        const std::vector<std::string>& extraEnvironment = {}, bool consentStored = true)
    {
        support = temp.path() + "/support";
        // A stored consent choice: the consent question would wait for a person.
        if (consentStored)
            test::writeFile(temp.path() + "/ZORVANTI Diagnostics/consent.json", R"({"enabled": false})");
        if (!engineSwitches.empty())
            test::writeFile(support + "/runtime/dev-switches.json", engineSwitches.dump());
        // Any GTK or GLib critical ends the application with SIGTRAP and fails the test. Window
        // frames are kept in the test's own state folder.
        std::vector<std::string> environment { "PNK_APP_SUPPORT=" + support, "G_DEBUG=fatal-criticals",
            "XDG_STATE_HOME=" + temp.path() + "/state" };
        environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
        app = std::make_unique<test::ProcessRunner>(std::vector<std::string> { test::bundleExecutable() }, environment);
    }

    std::string log() const { return test::readFile(support + "/runtime/engine.log"); }

    // Waits until the editor page has loaded and checked its token with the engine.
    bool waitForEditor(double seconds = 60)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (log().find("GET /api/session -> 200") != std::string::npos)
                return true;
            if (app->waitFor(0.2))
                return false;
        }
        return false;
    }

    int enginePid() const
    {
        auto handshake = nlohmann::json::parse(test::readFile(support + "/runtime/launch.json"), nullptr, false);
        return handshake.is_object() ? handshake.value("pid", 0) : 0;
    }

    static bool gone(int pid) { return pid > 0 && ::kill(pid, 0) != 0; }

    // Waits up to five seconds for the process to disappear.
    static bool waitUntilGone(int pid)
    {
        for (int i = 0; i < 50 && !gone(pid); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return gone(pid);
    }

    test::TempFolder temp;
    std::string support;
    std::unique_ptr<test::ProcessRunner> app;
};

// Both ways a user quits: the page is asked, then the engine is stopped, then the application ends.
TEST(ApplicationProcessTest, EditorLoadsWithItsTokenAndAQuitStopsTheEngineFirst)
{
    struct Case {
        const char* name;
        std::function<bool(RunningApplication&)> quit;
    };
    const Case cases[] = {
        { "quit request",
            [](RunningApplication& running) {
                running.app->signal(SIGTERM);
                return true;
            } },
        // The test sends WM_DELETE_WINDOW as a window manager's close button does.
        { "window closed", [](RunningApplication& running) { return test::requestWindowClose(running.app->pid()); } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningApplication running;
        ASSERT_TRUE(running.waitForEditor()) << running.log();
        int engine = running.enginePid();
        ASSERT_GT(engine, 0);
        EXPECT_EQ(test::modeOf(running.support + "/runtime/engine.log"), 0600);

        ASSERT_TRUE(c.quit(running));
        auto status = running.app->waitFor(20);
        ASSERT_TRUE(status) << running.log();
        EXPECT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 0);
        EXPECT_NE(running.log().find("engine: SIGTERM received, exiting"), std::string::npos) << running.log();
        EXPECT_TRUE(RunningApplication::waitUntilGone(engine));
        // The run ended normally: no report of a failure.
        EXPECT_FALSE(std::filesystem::exists(running.temp.path() + "/ZORVANTI Diagnostics/latest-native.json"));
    }
}

// The engine ends by itself; a quit then has no engine to stop and the application ends at once.
TEST(ApplicationProcessTest, QuitWithoutARunningEngineEndsCleanlyAndQuickly)
{
    RunningApplication running(nlohmann::json { { "PNK_DEV_EXIT_AFTER", "0:3" } });
    // The engine's exit is noticed by the application, which writes the failure report.
    auto report = running.temp.path() + "/ZORVANTI Diagnostics/latest-native.json";
    for (int i = 0; i < 300 && !std::filesystem::exists(report); ++i)
        ASSERT_FALSE(running.app->waitFor(0.1)) << running.log();
    ASSERT_TRUE(std::filesystem::exists(report)) << running.log();

    auto asked = std::chrono::steady_clock::now();
    running.app->signal(SIGTERM);
    auto status = running.app->waitFor(20);
    ASSERT_TRUE(status);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    RecordProperty("exit_seconds", std::to_string(seconds));
    std::printf("quit without an engine took %.3f s\n", seconds);
}

// A quit request while the start-up consent question waits: the question gets its cancel answer
// and the application ends without starting the engine or anything else.
TEST(ApplicationProcessTest, QuitRequestDuringTheConsentQuestionEndsWithoutStartingTheEngine)
{
    RunningApplication running(nlohmann::json::object(), {}, /*consentStored=*/false);
    // The question is the first window on screen.
    bool asked = false;
    for (int i = 0; i < 300 && !asked; ++i) {
        asked = test::mappedWindowCount(running.app->pid()) > 0;
        if (!asked) {
            ASSERT_FALSE(running.app->waitFor(0.1)) << running.log();
        }
    }
    ASSERT_TRUE(asked);

    running.app->signal(SIGTERM);
    auto status = running.app->waitFor(10);
    ASSERT_TRUE(status) << "still running after the quit request";
    EXPECT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    // No engine was started.
    EXPECT_FALSE(std::filesystem::exists(running.support + "/runtime/launch.json"));
    EXPECT_FALSE(std::filesystem::exists(running.support + "/runtime/engine.log"));
}

TEST(ApplicationProcessTest, EngineThatIgnoresSigtermIsKilledAfterTheFallbackAndTheApplicationStillEnds)
{
    RunningApplication running(nlohmann::json { { "PNK_DEV_IGNORE_SIGTERM", "1" } });
    ASSERT_TRUE(running.waitForEditor()) << running.log();
    int engine = running.enginePid();
    ASSERT_GT(engine, 0);

    auto asked = std::chrono::steady_clock::now();
    running.app->signal(SIGTERM);
    EXPECT_FALSE(running.app->waitFor(18));
    auto status = running.app->waitFor(15);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count(), 19.5);
    EXPECT_TRUE(RunningApplication::waitUntilGone(engine));
    EXPECT_EQ(running.log().find("SIGTERM received"), std::string::npos);
}

// The application runs in a home of its own; then the uninstall script deletes all app data. Every
// folder the application made in the user's folders is one the bundle's shared list names, and
// none is left behind.
TEST(ApplicationProcessTest, DeletingAllAppDataLeavesNothingTheApplicationCreated)
{
    test::TempFolder home;
    const std::vector<std::pair<std::string, std::string>> places
        = { { "XDG_CACHE_HOME", home.path() + "/cache" }, { "XDG_DATA_HOME", home.path() + "/data" },
              { "XDG_STATE_HOME", home.path() + "/state" }, { "XDG_CONFIG_HOME", home.path() + "/config" } };
    // The runtime folder (locks, sockets) goes with the session; the graphics driver's shader cache
    // is shared by every program that draws with it. Neither is the application's to delete.
    auto runtime = home.path() + "/run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    std::vector<std::string> environment { "HOME=" + home.path(), "XDG_RUNTIME_DIR=" + runtime,
        "MESA_SHADER_CACHE_DISABLE=true" };
    for (const auto& [key, folder] : places)
        environment.push_back(key + "=" + folder);
    // The folders the list names, by user folder.
    auto listed = nlohmann::json::parse(
        test::readFile(std::string(ZV_BUNDLE_DIR) + "/Contents/Resources/app-folders.json"), nullptr, false);
    ASSERT_TRUE(listed.is_object());
    std::map<std::string, std::set<std::string>> names;
    for (const auto& entry : listed["folders"])
        names[entry.value("under", "")].insert(entry.value("name", ""));
    auto namesIn = [](const std::string& folder) {
        std::set<std::string> found;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
            found.insert(entry.path().filename().string());
        return found;
    };

    RunningApplication running(nlohmann::json::object(), environment);
    ASSERT_TRUE(running.waitForEditor()) << running.log();
    running.app->signal(SIGTERM);
    ASSERT_TRUE(running.app->waitFor(20));
    std::size_t made = 0;
    for (const auto& [key, folder] : places) {
        SCOPED_TRACE(key);
        for (const auto& name : namesIn(folder)) {
            EXPECT_TRUE(names[key].contains(name)) << folder << "/" << name << " is not in app-folders.json";
            ++made;
        }
    }
    // The web view's cache and storage and the window's state at least.
    EXPECT_GE(made, 3u);

    // The uninstall script, as the application starts it for "all", on a bundle of its own.
    auto bundle = running.temp.path() + "/Applications/Zorvanti Local.app";
    std::filesystem::create_directories(bundle + "/Contents/Resources");
    std::filesystem::copy_file(std::string(ZV_BUNDLE_DIR) + "/Contents/Info.plist", bundle + "/Contents/Info.plist");
    std::filesystem::copy_file(std::string(ZV_BUNDLE_DIR) + "/Contents/Resources/app-folders.json",
        bundle + "/Contents/Resources/app-folders.json");
    auto resources = std::string(ZV_BUNDLE_DIR) + "/Contents/Resources";
    auto diagnostics = running.temp.path() + "/ZORVANTI Diagnostics";
    environment.push_back("PYTHONHOME=" + resources + "/python");
    environment.push_back("PNK_DIAGNOSTICS_DIR=" + diagnostics);
    test::ProcessRunner uninstall({ resources + "/python/bin/python3.11", resources + "/engine/scripts/uninstall.py",
                                      "--support", running.support, "--choice", "all", "--app", bundle },
        environment);
    auto status = uninstall.waitFor(60);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_FALSE(std::filesystem::exists(running.support));
    EXPECT_FALSE(std::filesystem::exists(diagnostics));
    EXPECT_FALSE(std::filesystem::exists(bundle));
    for (const auto& [key, folder] : places) {
        SCOPED_TRACE(key);
        auto left = namesIn(folder);
        left.erase("Trash"); // where the bundle went
        EXPECT_TRUE(left.empty()) << folder << " still holds " << *left.begin();
    }
}

} // namespace
} // namespace zv
