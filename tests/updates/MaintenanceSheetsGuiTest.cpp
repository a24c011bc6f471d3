// Saved builds and uninstall end to end: the real GTK sheets, a real editor page in WebKit that
// answers the restart preparation, the development bundle's real maintenance scripts, a relaunch of
// the restored application. The rest of the platform is the fake one (virtual clock, recorded
// processes), so the test plays the application's process: a stand-in process whose identifier the
// scripts wait for, ended when the application would end.

#include "app/AppHarness.h"
#include "editor/LoopbackPages.h"
#include "platform/gtk/GtkDialogs.h"
#include "platform/gtk/GtkDialogsTesting.h"
#include "platform/gtk/GtkMainLoop.h"
#include "platform/gtk/GtkPlatformApplication.h"
#include "platform/gtk/GtkWebView.h"
#include "support/ForwardingPlatform.h"

#include <gtk/gtk.h>

#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace zv {
namespace {

using Access = VelmorAppTestAccess;
namespace fs = std::filesystem;
namespace gtktest = gtk::testing;

// The fake platform with GTK's alert sheets in place of the scripted ones.
class FakePlatformWithGtkSheets final : public fake::ForwardingPlatform {
public:
    FakePlatformWithGtkSheets(fake::FakePlatform& fake, platform::Dialogs& sheets)
        : fake::ForwardingPlatform(fake)
        , m_sheets(sheets)
    {
    }
    platform::Dialogs& dialogs() override { return m_sheets; }

private:
    platform::Dialogs& m_sheets;
};

// Runs a command, returning its exit status.
int run(const std::string& command)
{
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string shellQuoted(const std::string& text)
{
    std::string result = "'";
    for (char c : text)
        result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

bool processGone(int pid)
{
    if (::kill(pid, 0) != 0)
        return true;
    // A zombie (ended, not reaped by its new parent yet) counts as gone.
    auto stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

bool waitReal(const std::function<bool()>& condition, double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

struct GuiHarness {
    GuiHarness()
    {
        gtk_init();
        h.platform.fakeLoop().addPump([] {
            bool didWork = false;
            while (g_main_context_iteration(nullptr, FALSE))
                didWork = true;
            return didWork;
        });
        h.app = std::make_shared<VelmorApp>(platform);

        // The scripts and the relaunched application get this process's environment.
        platform::Environment environment;
        for (char** entry = environ; *entry; ++entry) {
            std::string text = *entry;
            auto equals = text.find('=');
            if (equals != std::string::npos)
                environment[text.substr(0, equals)] = text.substr(equals + 1);
        }
        environment["PNK_APP_SUPPORT"] = h.support;
        // A runtime folder of its own keeps the relaunched copy apart from any other running one.
        auto runtime = h.temp.path() + "/xdg-runtime";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        environment["XDG_RUNTIME_DIR"] = runtime;
        h.platform.fakeSystem().setEnvironment(environment);
        temporary = h.temp.path() + "/tmp";
        fs::create_directories(temporary);
        h.platform.fakeSystem().setTemporaryDirectory(temporary);

        // The application starts with a stand-in engine, then runs from a copy of the bundle.
        h.launch();
        applications = h.temp.path() + "/Applications";
        bundle = applications + "/Zorvanti Local.app";
        fs::create_directories(applications);
        fs::copy(ZV_BUNDLE_DIR, bundle, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        h.platform.fakeBundle().setBundlePath(bundle);
        h.platform.fakeBundle().setResourcePath(bundle + "/Contents/Resources");
        h.platform.fakeBundle().setExecutablePath(bundle + "/Contents/MacOS/zorvanti");

        // The application's process, as far as the scripts can tell.
        standIn = ::fork();
        if (standIn == 0) {
            ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        h.platform.fakeSystem().setProcessIdentifier(standIn);
    }

    ~GuiHarness()
    {
        while (gtktest::pressAlertButton(0)) { }
        h.app.reset();
        endStandIn();
    }

    // The application's process ends: the object goes (handing back the build lock) and the
    // stand-in exits.
    void endApplication()
    {
        // The stop fallback's timer still holds the object; its time comes first.
        h.platform.fakeLoop().advance(VelmorApp::kStopFallback + 1);
        EXPECT_EQ(h.app.use_count(), 1);
        h.app.reset();
        endStandIn();
    }

    void endStandIn()
    {
        if (standIn <= 0)
            return;
        ::kill(standIn, SIGKILL);
        int status = 0;
        ::waitpid(standIn, &status, 0);
        standIn = -1;
    }

    bool waitForAlerts(const std::vector<std::string>& messages)
    {
        return test::settle(h.platform, [&] { return gtktest::visibleAlertMessages() == messages; });
    }

    // Lets GTK draw, then saves the screen when screenshots were asked for (ZV_SCREENSHOT_DIR).
    void screenshot(const std::string& name)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
        test::settle(h.platform, [&] { return std::chrono::steady_clock::now() > until; });
        const char* folder = std::getenv("ZV_SCREENSHOT_DIR");
        if (!folder || !*folder)
            return;
        fs::create_directories(folder);
        EXPECT_EQ(run("import -window root " + shellQuoted(std::string(folder) + "/" + name + ".png")), 0);
    }

    // Sets the copied bundle's version and build in its Info.plist.
    void setVersion(const std::string& version, const std::string& build)
    {
        auto script = "import plistlib,sys\n"
                      "p=sys.argv[1]\n"
                      "d=plistlib.load(open(p,'rb'))\n"
                      "d['CFBundleShortVersionString']=sys.argv[2]\n"
                      "d['CFBundleVersion']=sys.argv[3]\n"
                      "plistlib.dump(d,open(p,'wb'))\n";
        ASSERT_EQ(
            run("/usr/bin/python3.11 -c " + shellQuoted(script) + " " + shellQuoted(bundle + "/Contents/Info.plist")
                + " " + shellQuoted(version) + " " + shellQuoted(build)),
            0);
        h.platform.fakeBundle().setInfoDictionary(
            { { "CFBundleShortVersionString", version }, { "CFBundleVersion", build } });
    }

    // Saves the copied bundle as a build with the development bundle's own command.
    void saveBuild()
    {
        auto resources = bundle + "/Contents/Resources";
        ASSERT_EQ(run(shellQuoted(resources + "/python/bin/python3.11") + " -B "
                      + shellQuoted(resources + "/engine/scripts/build_history.py") + " save --current "
                      + shellQuoted(bundle) + " --support " + shellQuoted(h.support) + " >/dev/null"),
            0);
    }

    test::AppHarness h;
    gtk::GtkMainLoop gtkLoop;
    gtk::GtkPlatformApplication gtkApplication { "com.pennakor.zorvanti.tests.sheets", gtkLoop };
    gtk::GtkDialogs sheets { gtkLoop, gtkApplication };
    FakePlatformWithGtkSheets platform { h.platform, sheets };
    std::string temporary;
    std::string applications;
    std::string bundle;
    pid_t standIn = -1;
};

// The editor: a real WebKit view in a window of its own, showing a page of the application's
// origin from a loopback server. The page reports processing while `window.editorBusy` is true and
// counts the restart preparations it was asked for.
struct EditorPage {
    explicit EditorPage(test::AppHarness& harness)
        : h(harness)
    {
        server.setPage("/", R"(<!doctype html><script>
            window.editorBusy = true;
            window.preparations = 0;
            window.pennakorPrepareToQuit = async () => {
                window.preparations += 1;
                await new Promise((resolve) => setTimeout(resolve, 50));
                window.savedBeforeRestart = !window.editorBusy;
                return {processing: window.editorBusy};
            };
        </script>)");
        auto origin = "http://127.0.0.1:" + std::to_string(server.port());
        Access::setOrigin(*h.app, origin);
        view = gtk::GtkWebView::create(platform::WebViewConfiguration {}, h.app);
        window = GTK_WINDOW(gtk_window_new());
        gtk_window_set_default_size(window, 800, 600);
        gtk_window_set_child(window, view->nativeWidget());
        gtk_window_present(window);
        view->load(origin + "/", 30);
        Access::setWebView(*h.app, view);
        loaded = h.platform.fakeLoop().runUntil(
            [&] { return evaluate("document.readyState") == nlohmann::json("complete"); }, 30);
    }
    ~EditorPage()
    {
        if (h.app)
            Access::setWebView(*h.app, nullptr);
        gtk_window_destroy(window);
    }
    EditorPage(const EditorPage&) = delete;
    EditorPage& operator=(const EditorPage&) = delete;

    // The value of `expression` in the page; "error" when the page could not evaluate it.
    std::optional<nlohmann::json> evaluate(const std::string& expression)
    {
        std::optional<nlohmann::json> value;
        view->evaluateJavaScript(expression,
            [&](platform::Result<nlohmann::json> result) { value = result ? *result : nlohmann::json("error"); });
        h.platform.fakeLoop().runUntil([&] { return value.has_value(); }, 5);
        return value;
    }

    test::AppHarness& h;
    test::PageServer server;
    std::shared_ptr<gtk::GtkWebView> view;
    GtkWindow* window = nullptr;
    bool loaded = false;
};

TEST(MaintenanceSheetsGuiTest, SavedBuildIsRestoredThroughTheSheetAndRelaunched)
{
    GuiHarness g;
    auto& h = g.h;
    g.setVersion("2.0.0", "20");
    g.saveBuild();
    g.setVersion("2.1.0", "21");
    g.saveBuild();

    Access::showBuildHistory(*h.app);
    ASSERT_TRUE(g.waitForAlerts({ "Build history" }));
    g.screenshot("build-history");
    auto [width, height] = gtktest::alertControlAllocation(0);
    EXPECT_EQ(width, 360);
    EXPECT_EQ(height, 28);

    // Return answers "Restore & restart" for the preselected older build. The restart preparation
    // runs and, with no editor page to save, refuses.
    ASSERT_TRUE(gtktest::sendKeyToAlert("Return"));
    ASSERT_TRUE(test::settle(h.platform, [&] {
        auto shown = gtktest::visibleAlertMessages();
        if (shown.size() == 1 && shown.front() != "Finish processing before restoring"
            && shown.front() != "Build history")
            gtktest::pressAlertButton(0); // a notice of the restart preparation itself
        return shown == std::vector<std::string> { "Finish processing before restoring" };
    }));
    g.screenshot("build-history-not-prepared");
    ASSERT_TRUE(gtktest::pressAlertButton(0));
    ASSERT_TRUE(g.waitForAlerts({}));
    EXPECT_FALSE(Access::restoreBuild(*h.app).has_value());

    // The editor page answers the restart preparation itself. While it reports processing, the
    // user is asked, and "Keep Working" leaves the application as it was.
    EditorPage editor(h);
    ASSERT_TRUE(editor.loaded);
    Access::showBuildHistory(*h.app);
    ASSERT_TRUE(g.waitForAlerts({ "Build history" }));
    ASSERT_TRUE(gtktest::sendKeyToAlert("Return"));
    ASSERT_TRUE(g.waitForAlerts({ "Stop processing and install the update?" }));
    g.screenshot("restore-processing-question");
    ASSERT_TRUE(gtktest::pressAlertButton(1));
    ASSERT_TRUE(g.waitForAlerts({ "Finish processing before restoring" }));
    ASSERT_TRUE(gtktest::pressAlertButton(0));
    ASSERT_TRUE(g.waitForAlerts({}));
    EXPECT_FALSE(Access::restoreBuild(*h.app).has_value());
    EXPECT_FALSE(Access::updateRestartApproved(*h.app));
    EXPECT_EQ(h.platform.fakeApplication().terminateRequests(), 0);
    EXPECT_EQ(editor.evaluate("window.preparations"), nlohmann::json(1));

    // Once nothing is processing, the page saves and approves, and the build is restored: the quit
    // starts the install script from the saved copy of the running build, which waits for the
    // application to end.
    test::writeFile(h.support + "/runtime/dev-switches.json",
        nlohmann::json { { "PNK_DEV_RECORD", h.temp.path() + "/relaunched-engine.json" } }.dump());
    ASSERT_EQ(editor.evaluate("window.editorBusy = false"), nlohmann::json(false));
    Access::showBuildHistory(*h.app);
    ASSERT_TRUE(g.waitForAlerts({ "Build history" }));
    ASSERT_TRUE(gtktest::sendKeyToAlert("Return"));
    ASSERT_TRUE(test::settle(h.platform, [&] { return h.platform.fakeApplication().terminated(); }));
    EXPECT_TRUE(gtktest::visibleAlertMessages().empty());
    EXPECT_TRUE(Access::updateRestartApproved(*h.app));
    EXPECT_EQ(editor.evaluate("window.preparations"), nlohmann::json(2));
    EXPECT_EQ(editor.evaluate("window.savedBeforeRestart === true"), nlohmann::json(true));
    auto log = h.support + "/builds/install.log";
    ASSERT_TRUE(waitReal([&] { return test::readFile(log).find("waiting for process") != std::string::npos; }, 20))
        << test::readFile(log);
    EXPECT_EQ(test::readFile(log).find("replaced"), std::string::npos);
    g.endApplication();

    // The older build replaces the bundle and starts; its engine runs as version 2.0.0, build 20.
    std::string marker = "relaunched " + g.bundle + " as process ";
    ASSERT_TRUE(waitReal([&] { return test::readFile(log).find(marker) != std::string::npos; }, 60))
        << test::readFile(log);
    auto text = test::readFile(log);
    int relaunched = std::atoi(text.c_str() + text.find(marker) + marker.size());
    ASSERT_GT(relaunched, 0);
    auto record = h.temp.path() + "/relaunched-engine.json";
    bool engineStarted = waitReal([&] { return test::modeOf(record) != 0; }, 60);
    std::error_code ignored;
    auto executable = fs::read_symlink("/proc/" + std::to_string(relaunched) + "/exe", ignored);

    // The relaunched application is asked to quit, and its engine with it.
    ::kill(relaunched, SIGTERM);
    bool quit = waitReal([&] { return processGone(relaunched); }, 40);
    if (!quit)
        ::kill(relaunched, SIGKILL);
    auto handshake = nlohmann::json::parse(test::readFile(h.support + "/runtime/launch.json"), nullptr, false);
    if (handshake.is_object() && handshake.value("pid", 0) > 0) {
        int engine = handshake.value("pid", 0);
        if (!waitReal([&] { return processGone(engine); }, 25))
            ::kill(engine, SIGKILL);
    }

    ASSERT_TRUE(engineStarted) << test::readFile(log);
    EXPECT_TRUE(quit);
    EXPECT_EQ(executable, fs::path(g.bundle + "/Contents/MacOS/zorvanti"));
    auto started = nlohmann::json::parse(test::readFile(record), nullptr, false);
    ASSERT_TRUE(started.is_object());
    EXPECT_EQ(started["env"].value("PNK_APP_VERSION", ""), "2.0.0");
    EXPECT_EQ(started["env"].value("PNK_APP_BUILD", ""), "20");
    EXPECT_NE(test::readFile(g.bundle + "/Contents/Info.plist").find("<string>2.0.0</string>"), std::string::npos);
    // The saved builds stay as they were.
    EXPECT_TRUE(fs::exists(h.support + "/builds/2.0.0-20/Zorvanti Local.app/Contents/Info.plist"));
    EXPECT_TRUE(fs::exists(h.support + "/builds/2.1.0-21/Zorvanti Local.app/Contents/Info.plist"));
    EXPECT_EQ(fs::directory_entry(g.applications).exists()
            ? std::distance(fs::directory_iterator(g.applications), fs::directory_iterator {})
            : -1,
        1);
}

// Listing scripts that say too much: the sheet still fits on a small screen, at once, with its
// buttons in reach.
TEST(MaintenanceSheetsGuiTest, SheetsOfHostileListingsStayOnScreen)
{
    struct Case {
        const char* name;
        const char* script;
        const char* message;
    };
    const Case cases[] = {
        { "a hundred error lines",
            "sys.stderr.write(''.join('The saved build %d could not be read.\\n' % i for i in range(100)))\n"
            "sys.exit(1)",
            "Could not verify saved builds" },
        { "600 KB of error text in one word", "sys.stderr.write('x' * 600000)\nsys.exit(1)",
            "Could not verify saved builds" },
        { "a 3,000-character version",
            "print(json.dumps([{'id': '9-9', 'version': '9' * 3000, 'build': '9'},"
            " {'id': '1-1', 'version': '1', 'build': '1'}]))",
            "Build history" },
    };
    GuiHarness g;
    auto& h = g.h;
    auto script = g.bundle + "/Contents/Resources/engine/scripts/build_history.py";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeFile(script, std::string("import json, sys\n") + c.script + "\n");
        auto asked = std::chrono::steady_clock::now();
        Access::showBuildHistory(*h.app);
        ASSERT_TRUE(g.waitForAlerts({ c.message }));
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
        // Let the window take its size.
        ASSERT_TRUE(test::settle(h.platform, [] {
            auto size = gtktest::alertWindowSize();
            return size && size->width > 0;
        }));
        g.screenshot(std::string("hostile-listing-") + c.name);
        auto window = gtktest::alertWindowSize();
        ASSERT_TRUE(window.has_value());
        EXPECT_LE(window->width, 640);
        EXPECT_LE(window->height, 600);
        if (std::string(c.message) == "Build history") {
            auto popUp = gtktest::alertControlSize(0);
            ASSERT_TRUE(popUp.has_value());
            EXPECT_EQ(popUp->width, 360);
        }
        ASSERT_TRUE(gtktest::pressAlertButton(std::string(c.message) == "Build history" ? 1 : 0));
        ASSERT_TRUE(g.waitForAlerts({}));
    }
}

TEST(MaintenanceSheetsGuiTest, UninstallThroughTheSheetLeavesWhatEachChoiceKeeps)
{
    struct Case {
        const char* name;
        std::vector<int> ticked;
        bool modelsKept;
        bool supportKept;
    };
    const Case cases[] = {
        { "keep", {}, true, true },
        { "models", { 0 }, false, true },
        { "all", { 1 }, false, false },
    };
    bool first = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GuiHarness g;
        auto& h = g.h;
        auto home = h.temp.path() + "/home";
        fs::create_directories(home);
        auto environment = h.platform.fakeSystem().environment();
        environment["HOME"] = home;
        // "all" deletes the application's folders in each of these: never the user's own.
        environment["XDG_DATA_HOME"] = home + "/.local/share";
        environment["XDG_CACHE_HOME"] = home + "/.cache";
        environment["XDG_STATE_HOME"] = home + "/.local/state";
        environment["XDG_CONFIG_HOME"] = home + "/.config";
        h.platform.fakeSystem().setEnvironment(environment);
        test::writeFile(h.support + "/models/voice.bin", "model");
        test::writeFile(h.support + "/data/project.json", "{}");

        Access::uninstallApp(*h.app);
        ASSERT_TRUE(g.waitForAlerts({ "Uninstall ZORVANTI™?" }));
        if (first) {
            g.screenshot("uninstall");
            auto [width, height] = gtktest::alertAccessoryAreaSize();
            EXPECT_EQ(width, 420);
            EXPECT_EQ(height, 64);
        }
        // Return answers "Cancel", even with a box ticked.
        ASSERT_TRUE(gtktest::clickAlertCheckbox(1));
        ASSERT_TRUE(gtktest::sendKeyToAlert("Return"));
        ASSERT_TRUE(g.waitForAlerts({}));
        EXPECT_FALSE(Access::uninstallChoice(*h.app).has_value());
        EXPECT_EQ(h.platform.fakeApplication().terminateRequests(), 0);

        Access::uninstallApp(*h.app);
        ASSERT_TRUE(g.waitForAlerts({ "Uninstall ZORVANTI™?" }));
        for (int index : c.ticked)
            ASSERT_TRUE(gtktest::clickAlertCheckbox(index));
        if (c.ticked.size() == 1 && c.ticked.front() == 0)
            g.screenshot("uninstall-models-ticked");
        first = false;
        ASSERT_TRUE(gtktest::pressAlertButton(1));
        ASSERT_TRUE(test::settle(h.platform, [&] { return h.platform.fakeApplication().terminated(); }));
        EXPECT_EQ(Access::uninstallChoice(*h.app), c.name);
        EXPECT_TRUE(Access::uninstallLaunched(*h.app));

        // The script waits for the application to end; then the bundle goes to the trash.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_TRUE(fs::exists(g.bundle + "/Contents/Info.plist"));
        g.endApplication();
        auto trashed = home + "/.local/share/Trash/files/Zorvanti Local.app";
        ASSERT_TRUE(waitReal([&] { return fs::exists(trashed + "/Contents/Info.plist"); }, 30));
        EXPECT_TRUE(waitReal([&] { return !fs::exists(g.bundle); }, 5));
        EXPECT_TRUE(fs::exists(home + "/.local/share/Trash/info/Zorvanti Local.app.trashinfo"));
        // Deleting follows the move to the trash; give the script its moment.
        waitReal([&] { return fs::exists(h.support + "/models") != !c.modelsKept; }, 10);
        waitReal([&] { return fs::exists(h.support) == c.supportKept; }, 10);
        EXPECT_EQ(fs::exists(h.support + "/models/voice.bin"), c.modelsKept);
        EXPECT_EQ(fs::exists(h.support + "/data/project.json"), c.supportKept);
        EXPECT_EQ(fs::exists(h.support), c.supportKept);
    }
}

} // namespace
} // namespace zv
