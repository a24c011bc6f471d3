#pragma once

#include "platform/Platform.h"
#include "platform/Updater.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zv {

// The application's updates: decides once whether signed updates are configured, turns the
// updater's callbacks into one update phase with a user message, hands every change to the shell
// through onChange, holds the updater's relaunch back until the editor has saved
// (prepareForInstall), and provides the two update menu items.
//
// One instance per process, always owned by a std::shared_ptr: the postponed install and the
// answer of prepareForInstall hold it weakly. Everything runs on the main loop.
class VelmorUpdates final : public platform::UpdaterDelegate,
                            public platform::UserDriverDelegate,
                            public std::enable_shared_from_this<VelmorUpdates> {
public:
    // Makes the updater's controller, unstarted, with this object as both delegates.
    using ControllerFactory = std::function<std::unique_ptr<platform::UpdaterController>(
        platform::UpdaterDelegate& updaterDelegate, platform::UserDriverDelegate& userDriverDelegate)>;
    using Completion = std::function<void(bool)>;

    // The menu items this object validates.
    enum class MenuAction { CheckForUpdates, ToggleAutomaticChecks };

    // Information-dictionary keys of the feed address and of the public signing key (standard
    // base64 of the raw 32-byte Ed25519 key).
    static constexpr const char* kFeedUrlKey = "PNKUpdateFeedURL";
    static constexpr const char* kPublicKeyKey = "PNKUpdatePublicKey";

    static constexpr const char* kUnavailableMessage
        = "Signed app updates are not configured in this development build.";
    static constexpr const char* kIdleMessage = "Check for a signed ZORVANTI™ update.";

    // Runs the configuration gate on the bundle's information dictionary; when it passes, makes
    // the controller with `makeController` (none when no factory is given) and starts the updater.
    VelmorUpdates(platform::Platform& platform, ControllerFactory makeController);
    ~VelmorUpdates() override;
    VelmorUpdates(const VelmorUpdates&) = delete;
    VelmorUpdates& operator=(const VelmorUpdates&) = delete;

    // Receives the snapshot after every change of the update state.
    std::function<void(const nlohmann::json&)> onChange;
    // Prepares the restart of an install; must call its completion exactly once, true when the
    // restart may go ahead.
    std::function<void(Completion)> prepareForInstall;

    // The update snapshot: "phase", "errorCode", "version", "message" and "configured".
    nlohmann::json snapshot() const;
    // Appends "Check for Updates…" and, when updates are configured, "Automatically Check for
    // Updates".
    void addMenuItems(platform::Menu& menu);
    // A user check, as the menu item and the editor start it.
    void checkForUpdates();
    // Whether the item of `action` can be chosen now; for the automatic-check item `state` is set
    // to whether automatic checks are on.
    bool validateMenuItem(MenuAction action, bool& state) const;

    // The configuration gate on an information dictionary. The key is read as the updater reads
    // it, so the gate never passes a key the updater cannot use.
    static bool updatesConfigured(const nlohmann::json& info);

    // --- platform::UpdaterDelegate ---
    std::vector<std::string> allowedSystemProfileKeys() override;
    void didFindValidUpdate(const platform::UpdateItem& item) override;
    void didNotFindUpdate(const platform::UpdateError& error) override;
    void willDownloadUpdate(const platform::UpdateItem& item) override;
    void didDownloadUpdate(const platform::UpdateItem& item) override;
    void willExtractUpdate(const platform::UpdateItem& item) override;
    void didExtractUpdate(const platform::UpdateItem& item) override;
    void userDidCancelDownload() override;
    void didAbort(const platform::UpdateError& error) override;
    bool shouldPostponeRelaunch(const platform::UpdateItem& item, std::function<void()> resume) override;
    void willFinishUpdateSession() override;

    // --- platform::UserDriverDelegate ---
    bool supportsGentleScheduledReminders() override;
    bool shouldHandleShowingScheduledUpdate(const platform::UpdateItem& item, bool immediateFocus) override;
    void willShowUpdate(const platform::UpdateItem& item, bool handledByDelegate) override;

private:
    void publish(const std::string& phase, const std::string& message);
    bool startUpdater();
    void tryPendingInstall();
    void toggleAutomaticChecks();
    void finishPreparation(bool ok);
    platform::Updater* updater() const;

    platform::Platform& m_platform;

    // The update state, in this order.
    std::int64_t m_errorCode = 0;
    std::string m_phase = "unavailable";
    std::string m_version;
    std::string m_detail = kUnavailableMessage;
    std::function<void()> m_pendingInstall;
    bool m_preparing = false;
    std::unique_ptr<platform::UpdaterController> m_controller;
};

} // namespace zv
