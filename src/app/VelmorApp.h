#pragma once

#include "platform/Platform.h"
#include "platform/Updater.h"
#include "platform/posix/SafeFolders.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zv {

class VelmorDiagnostics;
class VelmorUpdates;
class VelmorAppTestAccess;

// The application object: delegate of the application, of the main window and of the editor's
// web view, and owner of the state every part of the shell shares. One instance per process,
// always owned by a std::shared_ptr (callbacks hold it weakly or strongly as each one needs), and
// touched only on the main loop.
//
// Members are defined by concern: VelmorApp.cpp (object, start-up, main window, application and
// window callbacks, update callbacks), VelmorAppMenus.cpp (menus and their commands),
// VelmorAppStatus.cpp (status screen), VelmorAppEngine.cpp (engine launch and its environment),
// VelmorAppReadiness.cpp (readiness, editor loading, engine exit, retry), VelmorAppQuit.cpp (quit
// protocol and engine stop); in src/editor: VelmorAppPolicy.cpp (origin test, page policy, panels,
// page life), VelmorAppBridge.cpp (script messages, page events), VelmorAppDrops.cpp (file drops and
// drop tickets) and VelmorAppDownloads.cpp (downloads and saved exports); in src/updates:
// VelmorAppBuildHistory.cpp (saved builds and the restore decision), VelmorAppRestore.cpp (the
// restore script), VelmorAppUninstall.cpp (the uninstall question and script), VelmorAppUpdates.cpp
// (the updater, its menu items and its page event) and VelmorAppRestart.cpp (the restart handshake
// with the editor); and VelmorAppReports.cpp (the consent question and the report window).
class VelmorApp final : public platform::ApplicationDelegate,
                        public platform::WebViewDelegate,
                        public std::enable_shared_from_this<VelmorApp> {
public:
    // Readiness timer interval and start limit, in seconds; the start limit's report code.
    static constexpr double kReadinessInterval = 0.2;
    static constexpr double kStartLimit = 45;
    static constexpr long long kStartLimitCode = 408;
    // Time-out of the editor request.
    static constexpr double kEditorRequestTimeout = 60;
    // Delay before the stop fallback kills the engine: ordinary quit and approved restart.
    static constexpr double kStopFallback = 20;
    static constexpr double kRestartStopFallback = 5;
    // How long a quit waits for the page's answer before asking the user instead.
    static constexpr double kQuitQuestionLimit = 15;
    // A handshake file at least this large is never read: it cannot be a valid handshake.
    static constexpr std::size_t kLargestHandshake = 65536;

    static constexpr const char* kWindowAutosaveName = "PennakorMainWindow";
    static constexpr const char* kQuitQuestion
        = "return window.pennakorPrepareToQuit ? await window.pennakorPrepareToQuit() : {processing:false}";

    // Makes the updater's controller, unstarted, with the given delegates.
    using UpdaterFactory = std::function<std::unique_ptr<platform::UpdaterController>(
        platform::UpdaterDelegate& updaterDelegate, platform::UserDriverDelegate& userDriverDelegate)>;

    explicit VelmorApp(platform::Platform& platform);
    ~VelmorApp() override;
    VelmorApp(const VelmorApp&) = delete;
    VelmorApp& operator=(const VelmorApp&) = delete;

    // The support folder: "PNK_APP_SUPPORT" when set, else the user's data folder plus
    // "Pennakor Velmor". Resolved once, on first use; creates nothing.
    const std::string& support();
    // The diagnostics object, created on first use with the root "ZORVANTI Diagnostics" beside the
    // support folder and the engine log of the runtime folder.
    VelmorDiagnostics& diagnostics();

    // --- platform::ApplicationDelegate ---
    void applicationDidFinishLaunching() override;
    platform::TerminateReply applicationShouldTerminate() override;
    void applicationWillTerminate() override;
    void applicationShouldHandleReopen() override;

    // The main window's close button: asks the application to terminate; the window stays.
    bool windowShouldClose();
    // The machine woke from sleep: tells a local editor page.
    void didWake();

    // --- Update callbacks (installed into the updater; both hold this object weakly) ---
    void handleUpdateChange(const nlohmann::json& state);
    void handlePrepareForInstall(std::function<void(bool)> completion);
    // The two callbacks as the updater receives them: they do nothing (or answer false) once the
    // application object is gone.
    std::function<void(const nlohmann::json&)> updateChangeCallback();
    std::function<void(std::function<void(bool)>)> prepareForInstallCallback();
    // The updater's controller factory used at start-up; set before the application runs.
    void setUpdaterFactory(UpdaterFactory factory) { m_updaterFactory = std::move(factory); }

    // --- Menus and their commands ---
    platform::MainMenu buildMainMenu();
    void showAbout();
    void reportProblem();
    void showProjects();
    void showModels();
    void showLog();
    // The alert for a file, folder or link that no application could open, with the system's
    // reason: "Couldn’t open “<file or folder name, or the link>”".
    void showOpenFailure(const std::string& target, const platform::Error& error);

    // --- Status screen ---
    void showStatus(const std::string& message, const std::string& detail, bool error);
    // Records whether the editor is the window's content and brings the menu's states up to date.
    void setEditorShown(bool shown);
    // The product logo in the bundle's resources ("engine/frontend/dist/zorvanti-logo.png"); none
    // when the bundle has no resource folder.
    std::optional<std::string> logoPath() const;

    // --- Engine ---
    void startEngine();
    // The environment of the build-history and restore scripts for a resource folder.
    platform::Environment buildEnvironment(const std::string& resourceFolder);
    // The engine's environment, from an inherited one (a pure function).
    static platform::Environment engineEnvironment(const platform::Environment& inherited, const std::string& resources,
        const std::string& support, const std::string& diagnosticsRoot, const std::optional<std::string>& version,
        const std::optional<std::string>& build);
    // The uninstall script's environment, from an inherited one (a pure function): no key that
    // begins with "PYTHON", then the fixed keys; a missing helper, version or build removes its key.
    static platform::Environment uninstallEnvironment(const platform::Environment& inherited,
        const std::string& resources, const std::string& diagnosticsRoot, const std::optional<std::string>& helper,
        const std::optional<std::string>& version, const std::optional<std::string>& build);
    // The running build's id: the short version, "-" and the build number ("" for a missing one).
    static std::string runningBuildId(
        const std::optional<std::string>& version, const std::optional<std::string>& build);
    // The main window's title for these information-dictionary values.
    static std::string windowTitle(const std::optional<std::string>& version, const std::optional<std::string>& build);

    // --- Readiness, editor loading, exit and retry ---
    void checkReady();
    void retryEngine();

    // --- Quit protocol ---
    void confirmStop(const std::string& message, const std::string& informative);
    void stopEngine();
    // Whether a restore or uninstall script was started by this run's quit; an update armed to
    // install at exit then stays uninstalled.
    bool maintenanceScriptStarted() const { return m_restoreLaunched || m_uninstallLaunched; }

    // --- Editor host (platform::WebViewDelegate) ---
    bool isLocal(const std::string& url) const;
    void decidePolicyForNavigationAction(platform::WebView& view, const platform::NavigationAction& action,
        std::function<void(platform::NavigationActionPolicy)> decision) override;
    void decidePolicyForNavigationResponse(platform::WebView& view, const platform::NavigationResponse& response,
        std::function<void(platform::NavigationResponsePolicy)> decision) override;
    void requestMediaCapturePermission(platform::WebView& view, const platform::MediaCaptureRequest& request,
        std::function<void(platform::PermissionDecision)> decision) override;
    void runOpenPanel(platform::WebView& view, const platform::OpenPanelParameters& parameters,
        const platform::FrameInfo& frame,
        std::function<void(std::optional<std::vector<std::string>>)> completion) override;
    void runJavaScriptConfirmPanel(platform::WebView& view, const std::string& message,
        const platform::FrameInfo& frame, std::function<void(bool)> completion) override;
    void runJavaScriptAlertPanel(platform::WebView& view, const std::string& message, const platform::FrameInfo& frame,
        std::function<void()> completion) override;
    void didFinishNavigation(platform::WebView& view) override;
    void didFailProvisionalNavigation(platform::WebView& view, const platform::Error& error) override;
    void webContentProcessDidTerminate(platform::WebView& view) override;
    void didReceiveScriptMessage(const platform::ScriptMessage& message) override;
    void didReceiveScriptMessageWithReply(
        const platform::ScriptMessage& message, platform::ReplyHandler reply) override;
    // Sends `event` with the detail {"paths": paths} (plus "id" when given) to the current web view,
    // only while its page is the local editor.
    void dispatchPaths(
        const std::vector<std::string>& paths, const std::string& event, const std::optional<std::string>& id);
    void navigationDidBecomeDownload(platform::WebView& view, std::shared_ptr<platform::Download> download) override;
    void decideDownloadDestination(platform::Download& download, const std::string& suggestedFilename,
        std::function<void(std::optional<std::string>)> completion) override;
    void downloadDidFinish(platform::Download& download) override;
    void downloadDidFail(platform::Download& download, const platform::Error& error) override;

private:
    friend class VelmorAppTestAccess;

    struct DownloadDestination {
        std::string temporary;
        std::string destination;
    };

    // Start-up pieces.
    void createMainWindow();
    void askConsent();
    void startUpdates();
    // Settles what an install at the last exit left; before the application's own engine starts.
    void settleInstallAtStart();
    // At the end of a quit that installs an update: keeps the run marker, as an updating run's,
    // for the install at exit to remove once its journal holds the install. False when no install
    // is armed for this quit.
    bool handRunMarkerToInstall();
    void addUpdateMenuItems(platform::Menu& menu);
    void recordUpdaterStartFailure(const nlohmann::json& snapshot);
    // An install whose quit was refused withdraws the restart approval it had.
    void withdrawRefusedRestart(const nlohmann::json& state);
    // Ends one restart handshake with the page's answer (none when there is none).
    void finishUpdateRestart(const std::optional<nlohmann::json>& answer, std::function<void(bool)> completion);

    // Engine launch steps that can fail.
    platform::Result<void> prepareSupportFolders();
    platform::Result<void> takeBuildLock();
    platform::Result<void> rotateEngineLog(const posix::Folder& runtime);
    platform::Result<void> openEngineLog(const posix::Folder& runtime);
    void engineEnded(std::optional<platform::ExitStatus> status);
    // Starts the readiness checks of a new engine: the timer, and a watch on the handshake file
    // that checks at once when the engine writes it, between two ticks.
    void startReadinessChecks();
    // Ends both; every place that ends the readiness timer ends the watch with it.
    void stopReadinessChecks();
    std::string runtimeFolder();
    // The runtime folder, opened without following a link below the support folder and made (with
    // the support folder) when missing; a link in its place is replaced by a new folder.
    platform::Result<posix::Folder> openRuntimeFolder();
    // Deletes the temporary files that ticket writes cut short left in the drops folder.
    void removeTicketLeftovers();

    // Quit pieces.
    void askPageToQuit();
    void quitAnswer(const platform::Result<nlohmann::json>& answer);
    void failToClose(const platform::Error& error);
    platform::Result<void> launchPendingScripts();
    // Answers the deferred termination yes, once per process.
    void terminateOnce();

    // Downloads: the folder of their temporary files (the user's own, in the runtime folder), and
    // the removal of temporary files an earlier run left there.
    std::string downloadsFolder();
    void removeDownloadLeftovers();

    // File drops: routes the dropped paths (in drag order) to a batch event or a drop ticket, after
    // asking the page whether it is in batch mode; writes the ticket of one regular file.
    void handleFileDrop(std::vector<std::string> paths);
    void receiveDrop(const std::string& path);

    // Calls the editor host, the updater and the maintenance scripts answer.
    void dispatchUpdateState(const nlohmann::json& state);
    void prepareUpdateRestart(std::function<void(bool)> completion);
    platform::Result<void> launchRestore();
    platform::Result<void> launchUninstall();
    void uninstallApp();
    void showBuildHistory();
    // Ends a listing that still runs, with everything in its process group.
    void endBuildHistoryListing();
    // Build history pieces: the listing's outcome, the sheet's answer and the restore decision.
    void showBuildHistoryResult(const platform::Result<platform::CollectedOutput>& listing);
    void answerBuildHistory(int response, const nlohmann::json& entry, const std::string& runningId);
    void decideRestore(bool approved, const nlohmann::json& entry);

    // Bridge pieces: the "pennakorReveal" and "pennakorPaths" messages, and the session token a
    // "pennakorSession" message may have (none when any of its tests fails).
    void revealSavedExport(const std::string& revealId);
    void choosePaths(const std::optional<std::string>& kind, const std::string& id);

    // Panels the page opens (the report window and its review, a report's or an export's save
    // panel, the pickers) one at a time: a modal panel blocks the person's clicks but not the
    // page's script messages. True when one is still on screen, which is then brought forward;
    // the caller opens nothing and answers as if its panel had been cancelled.
    bool pagePanelIsOpen();
    // Counts a page panel as open until the returned handle goes: held across a modal panel's run,
    // or by a sheet's completion, which lets go of it when it runs.
    std::shared_ptr<void> pagePanelOpened();
    void pagePanelClosed();
    std::optional<std::string> sessionToken(const platform::ScriptMessage& message);

    platform::Platform& m_platform;

    // The shared state, in this order.
    std::unique_ptr<VelmorDiagnostics> m_diagnostics; // created on first use
    std::shared_ptr<platform::Window> m_window;
    std::shared_ptr<platform::WebView> m_webView;
    std::shared_ptr<platform::ChildProcess> m_engine;
    int m_logHandle = -1; // writable descriptor on "engine.log"; -1 while none
    std::shared_ptr<platform::Timer> m_poller;
    std::shared_ptr<platform::FileWatch> m_handshakeWatch; // lives and ends with m_poller
    double m_startedAt;
    bool m_startupFailureReported = false;
    std::optional<std::string> m_origin;
    bool m_quitting = false;
    bool m_confirmingQuit = false;
    bool m_terminationReplied = false;
    bool m_updateRestartApproved = false;
    std::unique_ptr<platform::ProgressSheet> m_updateProgress;
    std::set<std::shared_ptr<platform::Download>> m_downloads;
    std::map<platform::Download*, DownloadDestination> m_downloadDestinations;
    std::map<std::string, std::string> m_savedExports;
    std::shared_ptr<VelmorUpdates> m_updates;
    int m_buildLock = -1; // descriptor holding the shared lock on "build-install.lock"; -1 while not held
    bool m_historyBusy = false;
    int m_listingGroup = -1; // the running listing's process group; -1 while none
    std::optional<std::string> m_uninstallChoice;
    bool m_uninstallLaunched = false;
    std::optional<std::string> m_restoreBuild; // the saved build's bundle path
    const platform::SystemInfo& m_files; // the user's folders and the inherited environment
    std::optional<std::string> m_support; // resolved on first use

    // Kept beside the shared state: whether the editor's web view is the window's content right
    // now, whether this copy ended at the single-instance check, and the stop fallback.
    bool m_editorShown = false;
    bool m_endedAsSecondCopy = false;
    // Whether the restore script was started (restoreBuild is cleared once it is).
    bool m_restoreLaunched = false;
    // How many panels the page opened are on screen (see pagePanelIsOpen()).
    int m_pagePanels = 0;
    UpdaterFactory m_updaterFactory;
    // The engine stop's fallback while it is scheduled; cancelled when the application terminates.
    std::shared_ptr<platform::Timer> m_stopFallback;
};

} // namespace zv
