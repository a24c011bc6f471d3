#include "app/VelmorApp.h"

#include "diagnostics/VelmorDiagnostics.h"
#include "editor/PageEvents.h"
#include "platform/posix/Paths.h"

#include <unistd.h>

#include <filesystem>
#include <sstream>

namespace zv {

namespace {

constexpr const char* kSupportFolderName = "Pennakor Velmor";
constexpr const char* kDiagnosticsFolderName = "ZORVANTI Diagnostics";
constexpr platform::Color kWindowBackground { 16.0 / 255, 17.0 / 255, 19.0 / 255, 1 };

// "1..5.0." → "1.5.0": empty pieces between points are dropped.
std::string normalisedVersion(const std::string& version)
{
    std::string result;
    std::istringstream pieces(version);
    std::string piece;
    while (std::getline(pieces, piece, '.')) {
        if (piece.empty())
            continue;
        if (!result.empty())
            result += '.';
        result += piece;
    }
    return result;
}

// The integer in a snapshot's "errorCode", else 0.
long long snapshotErrorCode(const nlohmann::json& state)
{
    auto code = state.find("errorCode");
    if (code == state.end() || !code->is_number_integer())
        return 0;
    return code->get<long long>();
}

bool phaseIs(const nlohmann::json& state, const char* phase)
{
    if (!state.is_object())
        return false;
    auto value = state.find("phase");
    return value != state.end() && value->is_string() && value->get<std::string>() == phase;
}

} // namespace

VelmorApp::VelmorApp(platform::Platform& platform)
    : m_platform(platform)
    , m_startedAt(platform.loop().now())
    , m_files(platform.system())
{
}

VelmorApp::~VelmorApp()
{
    if (m_logHandle >= 0)
        ::close(m_logHandle);
    // The build lock is held until the process ends; an object that goes earlier (in tests)
    // hands it back.
    if (m_buildLock >= 0)
        ::close(m_buildLock);
}

const std::string& VelmorApp::support()
{
    if (!m_support) {
        std::string folder;
        if (auto overridden = m_files.environmentValue("PNK_APP_SUPPORT"))
            folder = *overridden;
        else
            folder = m_files.userDataDirectory() + "/" + kSupportFolderName;
        // A file path as a file URL takes it: relative to the working folder, no trailing slash.
        if (folder.empty() || folder.front() != '/') {
            std::error_code ignored;
            folder = (std::filesystem::current_path(ignored) / folder).string();
        }
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        m_support = folder;
    }
    return *m_support;
}

VelmorDiagnostics& VelmorApp::diagnostics()
{
    if (!m_diagnostics) {
        auto root = posix::parentFolder(support()) + "/" + kDiagnosticsFolderName;
        m_diagnostics = std::make_unique<VelmorDiagnostics>(m_platform, root, runtimeFolder() + "/engine.log");
    }
    return *m_diagnostics;
}

std::string VelmorApp::runtimeFolder()
{
    return support() + "/runtime";
}

void VelmorApp::applicationDidFinishLaunching()
{
    // 1. Only one copy runs: an earlier one is brought forward and this one ends untouched.
    if (auto identifier = m_platform.bundle().identifier()) {
        int ownPid = m_files.processIdentifier();
        for (const auto& copy : m_platform.application().runningCopies(*identifier)) {
            if (copy.pid == ownPid)
                continue;
            m_platform.application().activateCopy(copy);
            m_endedAsSecondCopy = true;
            m_platform.application().terminate();
            return;
        }
    }

    // 2. Dark appearance for the whole run.
    m_platform.application().setDarkAppearance();

    // 3. Consent (asked only while no choice is stored), then the diagnostics run. A quit request
    // that ended the question ends the launch: nothing is started.
    askConsent();
    if (m_platform.application().isTerminating())
        return;
    diagnostics().start();

    // 4 to 7. The updater with its two callbacks.
    startUpdates();

    // 8. Wake notifications, for the whole run.
    std::weak_ptr<VelmorApp> weak = weak_from_this();
    m_platform.workspace().setWakeHandler([weak] {
        if (auto self = weak.lock())
            self->didWake();
    });

    // Whatever the desktop cannot open is told to the user, as the desktop itself would.
    m_platform.workspace().setOpenFailureHandler([weak](const std::string& target, const platform::Error& error) {
        if (auto self = weak.lock())
            self->showOpenFailure(target, error);
    });

    // Downloads an earlier run left unfinished.
    removeDownloadLeftovers();

    // 9 to 11. Menus, the main window, the engine.
    m_platform.application().setMainMenu(buildMainMenu());
    createMainWindow();
    startEngine();
}

void VelmorApp::createMainWindow()
{
    m_window = m_platform.makeWindow();
    m_window->setContentSize({ 1380, 900 });
    const auto& bundle = m_platform.bundle();
    m_window->setTitle(
        windowTitle(bundle.infoString("CFBundleShortVersionString"), bundle.infoString("CFBundleVersion")));
    m_window->setMinSize({ 900, 650 });
    m_window->setBackgroundColor(kWindowBackground);
    std::weak_ptr<VelmorApp> weak = weak_from_this();
    m_window->setCloseHandler([weak] {
        if (auto self = weak.lock())
            self->windowShouldClose();
    });
    m_window->center();
    // After centring, so that a frame saved in an earlier run wins.
    m_window->setFrameAutosaveName(kWindowAutosaveName);
    m_window->makeKeyAndOrderFront();
    m_platform.application().activate();
}

std::string VelmorApp::windowTitle(const std::optional<std::string>& version, const std::optional<std::string>& build)
{
    return "ZORVANTI™ v" + normalisedVersion(version.value_or("")) + " (build " + build.value_or("dev") + ")";
}

void VelmorApp::applicationWillTerminate()
{
    // The loop does not run again: nothing scheduled may call into this object any more, and the
    // stop fallback lets go of it and of the engine.
    if (m_stopFallback)
        m_stopFallback->invalidate();
    m_stopFallback.reset();
    stopReadinessChecks();
    endBuildHistoryListing();
    // A second copy started no run and leaves the diagnostics folder alone.
    if (m_endedAsSecondCopy)
        return;
    if (handRunMarkerToInstall())
        return;
    diagnostics().stopped();
}

void VelmorApp::applicationShouldHandleReopen()
{
    if (m_window)
        m_window->makeKeyAndOrderFront();
}

bool VelmorApp::windowShouldClose()
{
    m_platform.application().terminate();
    return false;
}

void VelmorApp::didWake()
{
    if (!m_webView)
        return;
    auto url = m_webView->url();
    if (url && isLocal(*url))
        m_webView->evaluateJavaScript(kWakeEventStatement);
}

void VelmorApp::handleUpdateChange(const nlohmann::json& state)
{
    dispatchUpdateState(state);
    if (phaseIs(state, "error"))
        diagnostics().record("update_failed", snapshotErrorCode(state), false);
    bool updating = phaseIs(state, "downloading") || phaseIs(state, "verifying") || phaseIs(state, "ready")
        || phaseIs(state, "installing");
    diagnostics().markRunning(updating);
}

void VelmorApp::handlePrepareForInstall(std::function<void(bool)> completion)
{
    prepareUpdateRestart(std::move(completion));
}

std::function<void(const nlohmann::json&)> VelmorApp::updateChangeCallback()
{
    std::weak_ptr<VelmorApp> weak = weak_from_this();
    return [weak](const nlohmann::json& state) {
        if (auto self = weak.lock())
            self->handleUpdateChange(state);
    };
}

std::function<void(std::function<void(bool)>)> VelmorApp::prepareForInstallCallback()
{
    std::weak_ptr<VelmorApp> weak = weak_from_this();
    return [weak](std::function<void(bool)> completion) {
        if (auto self = weak.lock())
            self->handlePrepareForInstall(std::move(completion));
        else
            completion(false);
    };
}

void VelmorApp::recordUpdaterStartFailure(const nlohmann::json& snapshot)
{
    // The updater published its failed start before its change callback was installed.
    if (phaseIs(snapshot, "error"))
        diagnostics().record("update_failed", snapshotErrorCode(snapshot), false);
}

} // namespace zv
