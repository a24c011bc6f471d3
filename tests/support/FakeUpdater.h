#pragma once

#include "platform/Updater.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zv::fake {

// An updater controller and its updater in one, driven by the test: the start can be scripted to
// fail, every delegate callback is raised by an emit call, the postponed relaunch's `resume` is
// kept for the test, and checks are counted.
class FakeUpdater final : public platform::UpdaterController, public platform::Updater {
public:
    FakeUpdater(platform::UpdaterDelegate& updaterDelegate, platform::UserDriverDelegate& userDriverDelegate);

    // A factory for VelmorUpdates that stores the made updater in `made` (which the test keeps).
    // `prepare` runs on the new updater before it is handed over (to script its start).
    static std::function<std::unique_ptr<platform::UpdaterController>(
        platform::UpdaterDelegate&, platform::UserDriverDelegate&)>
    factory(FakeUpdater*& made, std::function<void(FakeUpdater&)> prepare = {});

    // platform::UpdaterController
    platform::Updater* updater() override { return m_hasUpdater ? this : nullptr; }
    void checkForUpdates() override { ++m_userChecks; }

    // platform::Updater
    std::expected<void, platform::UpdateError> start() override;
    void checkInBackground() override { ++m_backgroundChecks; }
    bool automaticChecks() const override { return m_automaticChecks; }
    void setAutomaticChecks(bool value) override { m_automaticChecks = value; }
    bool canCheckForUpdates() const override { return m_canCheck; }

    // Script.
    // Every start() fails with this error until cleared.
    void setStartFailure(std::optional<platform::UpdateError> error) { m_startFailure = std::move(error); }
    void setHasUpdater(bool value) { m_hasUpdater = value; }
    void setCanCheckForUpdates(bool value) { m_canCheck = value; }

    // Records.
    int starts() const { return m_starts; }
    int userChecks() const { return m_userChecks; }
    int backgroundChecks() const { return m_backgroundChecks; }
    // How often the resume callbacks handed out by emitPostponeRelaunch() ran.
    int resumes() const { return *m_resumes; }
    // The same count, readable after this updater is gone.
    std::shared_ptr<const int> resumeCounter() const { return m_resumes; }

    // The callbacks, as the updater raises them.
    std::vector<std::string> emitAllowedSystemProfileKeys() { return m_updaterDelegate.allowedSystemProfileKeys(); }
    void emitValidUpdate(const platform::UpdateItem& item) { m_updaterDelegate.didFindValidUpdate(item); }
    void emitNoUpdate(const platform::UpdateError& error = {}) { m_updaterDelegate.didNotFindUpdate(error); }
    void emitWillDownload(const platform::UpdateItem& item) { m_updaterDelegate.willDownloadUpdate(item); }
    void emitDidDownload(const platform::UpdateItem& item) { m_updaterDelegate.didDownloadUpdate(item); }
    void emitWillExtract(const platform::UpdateItem& item) { m_updaterDelegate.willExtractUpdate(item); }
    void emitDidExtract(const platform::UpdateItem& item) { m_updaterDelegate.didExtractUpdate(item); }
    void emitDownloadCancelled() { m_updaterDelegate.userDidCancelDownload(); }
    void emitAbort(const platform::UpdateError& error) { m_updaterDelegate.didAbort(error); }
    // Raises the postpone-relaunch callback with a resume that counts its calls; returns the answer.
    bool emitPostponeRelaunch(const platform::UpdateItem& item);
    void emitSessionWillFinish() { m_updaterDelegate.willFinishUpdateSession(); }
    bool emitSupportsGentleReminders() { return m_userDriverDelegate.supportsGentleScheduledReminders(); }
    bool emitShouldHandleScheduledUpdate(const platform::UpdateItem& item, bool immediateFocus)
    {
        return m_userDriverDelegate.shouldHandleShowingScheduledUpdate(item, immediateFocus);
    }
    void emitWillShowUpdate(const platform::UpdateItem& item, bool handled = false)
    {
        m_userDriverDelegate.willShowUpdate(item, handled);
    }
    // An update session began or ended.
    void emitSessionChanged()
    {
        if (onSessionChanged)
            onSessionChanged();
    }

private:
    platform::UpdaterDelegate& m_updaterDelegate;
    platform::UserDriverDelegate& m_userDriverDelegate;
    std::optional<platform::UpdateError> m_startFailure;
    bool m_hasUpdater = true;
    bool m_canCheck = true;
    bool m_automaticChecks = false;
    int m_starts = 0;
    int m_userChecks = 0;
    int m_backgroundChecks = 0;
    std::shared_ptr<int> m_resumes = std::make_shared<int>(0);
};

} // namespace zv::fake
