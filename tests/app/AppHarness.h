#pragma once

#include "app/VelmorApp.h"
#include "diagnostics/VelmorDiagnostics.h"
#include "support/FakePlatform.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zv {

// Reaches the shared state of the application object, which the shell's other features read and
// write and which the tests set up and inspect.
class VelmorAppTestAccess {
public:
    static std::shared_ptr<platform::ChildProcess> engine(const VelmorApp& app) { return app.m_engine; }
    static std::shared_ptr<platform::WebView> webView(const VelmorApp& app) { return app.m_webView; }
    static std::shared_ptr<platform::Timer> poller(const VelmorApp& app) { return app.m_poller; }
    static std::optional<std::string> origin(const VelmorApp& app) { return app.m_origin; }
    static int buildLock(const VelmorApp& app) { return app.m_buildLock; }
    static int logHandle(const VelmorApp& app) { return app.m_logHandle; }
    static double startedAt(const VelmorApp& app) { return app.m_startedAt; }
    static bool quitting(const VelmorApp& app) { return app.m_quitting; }
    static bool confirmingQuit(const VelmorApp& app) { return app.m_confirmingQuit; }
    static bool terminationReplied(const VelmorApp& app) { return app.m_terminationReplied; }
    static bool startupFailureReported(const VelmorApp& app) { return app.m_startupFailureReported; }
    static bool diagnosticsCreated(const VelmorApp& app) { return app.m_diagnostics != nullptr; }
    static std::optional<std::string> restoreBuild(const VelmorApp& app) { return app.m_restoreBuild; }
    static std::optional<std::string> uninstallChoice(const VelmorApp& app) { return app.m_uninstallChoice; }
    static void setRestoreBuild(VelmorApp& app, std::string path) { app.m_restoreBuild = std::move(path); }
    static void setUninstallChoice(VelmorApp& app, std::string choice) { app.m_uninstallChoice = std::move(choice); }
    static void setUpdateRestartApproved(VelmorApp& app, bool value) { app.m_updateRestartApproved = value; }
    static std::map<std::string, std::string>& savedExports(VelmorApp& app) { return app.m_savedExports; }
    static std::size_t downloadCount(const VelmorApp& app) { return app.m_downloads.size(); }
    static std::size_t downloadDestinationCount(const VelmorApp& app) { return app.m_downloadDestinations.size(); }
    static bool updateRestartApproved(const VelmorApp& app) { return app.m_updateRestartApproved; }
    static bool historyBusy(const VelmorApp& app) { return app.m_historyBusy; }
    static bool uninstallLaunched(const VelmorApp& app) { return app.m_uninstallLaunched; }
    static void setQuitting(VelmorApp& app, bool value) { app.m_quitting = value; }
    static void setConfirmingQuit(VelmorApp& app, bool value) { app.m_confirmingQuit = value; }
    static void setHistoryBusy(VelmorApp& app, bool value) { app.m_historyBusy = value; }
    // The features' entry points, as the bridge, the menu and the quit protocol call them.
    static void showBuildHistory(VelmorApp& app) { app.showBuildHistory(); }
    static void answerBuildHistory(VelmorApp& app, int response) { app.answerBuildHistory(response, {}, {}); }
    static void uninstallApp(VelmorApp& app) { app.uninstallApp(); }
    static platform::Result<void> launchRestore(VelmorApp& app) { return app.launchRestore(); }
    static platform::Result<void> launchUninstall(VelmorApp& app) { return app.launchUninstall(); }
    static bool updateProgressShown(const VelmorApp& app) { return app.m_updateProgress != nullptr; }
    static std::shared_ptr<VelmorUpdates> updates(const VelmorApp& app) { return app.m_updates; }
    static void setUpdates(VelmorApp& app, std::shared_ptr<VelmorUpdates> updates)
    {
        app.m_updates = std::move(updates);
    }
    static void setWebView(VelmorApp& app, std::shared_ptr<platform::WebView> view) { app.m_webView = std::move(view); }
    static void setOrigin(VelmorApp& app, std::string origin) { app.m_origin = std::move(origin); }
};

namespace test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempFolder {
public:
    TempFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "zv-app-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
    }
    ~TempFolder()
    {
        std::error_code ignored;
        fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(m_path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    fs::create_directories(fs::path(path).parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    ::chmod(path.c_str(), mode);
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline mode_t modeOf(const std::string& path)
{
    struct stat status { };
    if (::lstat(path.c_str(), &status) != 0)
        return 0;
    return status.st_mode & 07777;
}

// The names in a folder, sorted; none when it cannot be read.
inline std::vector<std::string> namesIn(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A resource folder whose "interpreter" is a shell script with this body (the engine's
// arguments are ignored). The script runs in the runtime folder.
inline std::string makeScriptResources(const std::string& folder, const std::string& body)
{
    auto resources = folder + "/Resources";
    writeFile(resources + "/python/bin/python3.11", "#!/bin/sh\n" + body + "\n", 0755);
    writeFile(resources + "/engine/scripts/launch.py", "# not read\n");
    return resources;
}

// Runs the loop's ready work and real events until `condition` holds (at most 10 real seconds).
inline bool settle(fake::FakePlatform& platform, const std::function<bool()>& condition, double seconds = 10)
{
    return platform.fakeLoop().runUntil(condition, seconds);
}

// One application object on the fake platform with its support folder in a temporary folder.
struct AppHarness {
    explicit AppHarness(const std::string& engineScript = "exec sleep 300")
    {
        support = temp.path() + "/Pennakor Velmor";
        diagnosticsRoot = temp.path() + "/ZORVANTI Diagnostics";
        platform.fakeSystem().environmentMap()["PNK_APP_SUPPORT"] = support;
        platform.fakeSystem().setUserDataDirectory(temp.path() + "/data-home");
        platform.fakeBundle().setResourcePath(makeScriptResources(temp.path() + "/bundle", engineScript));
        platform.fakeBundle().setInfoDictionary(
            { { "CFBundleShortVersionString", "2.4.1" }, { "CFBundleVersion", "77" } });
        app = std::make_shared<VelmorApp>(platform);
    }

    ~AppHarness()
    {
        // Children still running are stopped by the fake's processes when it goes.
        app.reset();
    }

    // Start-up asks for consent while none is stored. Unless a test turns `storeConsentChoice` off
    // (to see the question, or to keep the diagnostics folder untouched), a stored "off" keeps
    // the question away.
    void launch()
    {
        if (storeConsentChoice && !fs::exists(diagnosticsRoot + "/consent.json"))
            writeFile(diagnosticsRoot + "/consent.json", R"({"enabled": false})", 0600);
        platform.fakeApplication().start(*app);
    }
    bool storeConsentChoice = true;

    std::shared_ptr<fake::FakeWindow> window() const
    {
        return platform.windows().empty() ? nullptr : platform.windows().front();
    }
    const platform::StatusScene* status() const { return window() ? window()->status() : nullptr; }

    // The title label of the status screen shown now, or "".
    std::string statusTitle() const
    {
        auto* scene = status();
        if (!scene)
            return "";
        for (const auto& item : scene->stack)
            if (auto* label = std::get_if<platform::StatusScene::Label>(&item.element))
                return label->text;
        return "";
    }

    // One text of each element of one kind on the status screen shown now, top to bottom.
    template <typename Element> std::vector<std::string> statusTexts(std::string Element::*text) const
    {
        std::vector<std::string> texts;
        if (auto* scene = status()) {
            for (const auto& item : scene->stack)
                if (auto* element = std::get_if<Element>(&item.element))
                    texts.push_back(element->*text);
        }
        return texts;
    }

    // The texts of the status screen shown now, top to bottom.
    std::vector<std::string> statusLabels() const { return statusTexts(&platform::StatusScene::Label::text); }

    // The titles of the buttons of the status screen shown now.
    std::vector<std::string> statusButtons() const { return statusTexts(&platform::StatusScene::Button::title); }

    std::shared_ptr<platform::ChildProcess> engine() const { return VelmorAppTestAccess::engine(*app); }

    // Writes a handshake into the runtime folder.
    void writeHandshake(const nlohmann::json& value) const
    {
        writeFile(support + "/runtime/launch.json", value.dump(), 0600);
    }
    void writeValidHandshake(long long port = 48123, const std::string& token = "s3cret-token") const
    {
        writeHandshake({ { "pid", engine()->pid() }, { "port", port }, { "token", token } });
    }

    // The report diagnostics built last, or null.
    nlohmann::json latestReport() const
    {
        auto text = readFile(diagnosticsRoot + "/latest-native.json");
        auto value = nlohmann::json::parse(text, nullptr, false);
        return value.is_discarded() ? nlohmann::json() : value;
    }
    std::string latestEvent() const
    {
        auto report = latestReport();
        return report.is_object() && report.contains("event") ? report["event"].get<std::string>() : "";
    }
    long long latestCode() const
    {
        auto report = latestReport();
        return report.is_object() && report.contains("code") && report["code"].is_number_integer()
            ? report["code"].get<long long>()
            : -1;
    }
    void forgetLatestReport() const { ::unlink((diagnosticsRoot + "/latest-native.json").c_str()); }

    // Waits (in real time, the virtual clock standing still) until the engine script has made the
    // file `name` in its working folder; a script that traps a signal makes one once the trap is set.
    bool waitForEngineMark(const std::string& name)
    {
        return settle(platform, [&] { return modeOf(support + "/runtime/" + name) != 0; });
    }

    // Waits (in real time, the virtual clock standing still) until the engine child has ended
    // and its end has been handled.
    bool waitForEngineEnd(std::shared_ptr<platform::ChildProcess> child = nullptr)
    {
        if (!child)
            child = engine();
        return settle(platform, [&] { return !child || !child->isRunning(); })
            && (platform.fakeLoop().runUntilIdle(), true);
    }

    TempFolder temp;
    fake::FakePlatform platform;
    std::string support;
    std::string diagnosticsRoot;
    std::shared_ptr<VelmorApp> app;
};

} // namespace test
} // namespace zv
