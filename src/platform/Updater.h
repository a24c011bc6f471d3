#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zv::platform {

// One update the feed offers.
struct UpdateItem {
    std::string displayVersion;
    std::int64_t build = 0;
    std::string releaseNotes; // plain text, never rendered as markup
    std::uint64_t size = 0; // archive bytes
};

// An update failure: a numeric code and one sentence ending in ".".
struct UpdateError {
    std::int64_t code = 0;
    std::string description;
};

// Callbacks of the updater's checks, downloads and installs. Every call arrives on the main loop.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    // Keys of the system profile sent with a feed request; empty sends only a User-Agent.
    virtual std::vector<std::string> allowedSystemProfileKeys() = 0;
    // A verified feed offers a higher build.
    virtual void didFindValidUpdate(const UpdateItem& item) = 0;
    // The feed's build is not higher, or needs a newer system.
    virtual void didNotFindUpdate(const UpdateError& error) = 0;
    virtual void willDownloadUpdate(const UpdateItem& item) = 0;
    virtual void didDownloadUpdate(const UpdateItem& item) = 0;
    virtual void willExtractUpdate(const UpdateItem& item) = 0;
    virtual void didExtractUpdate(const UpdateItem& item) = 0;
    // The user cancelled the download; no didAbort follows.
    virtual void userDidCancelDownload() = 0;
    virtual void didAbort(const UpdateError& error) = 0;
    // "Install and Restart" was chosen. Returning true postpones the relaunch: the updater keeps
    // waiting until `resume` runs, which arms the install and asks the application to terminate.
    // Returning false lets the updater go on at once.
    virtual bool shouldPostponeRelaunch(const UpdateItem& item, std::function<void()> resume) = 0;
    // One call per update session, not while a relaunch is postponed.
    virtual void willFinishUpdateSession() = 0;
};

// Callbacks of the updater's own window.
class UserDriverDelegate {
public:
    virtual ~UserDriverDelegate() = default;
    virtual bool supportsGentleScheduledReminders() = 0;
    // A background check found an update: true lets the window show it.
    virtual bool shouldHandleShowingScheduledUpdate(const UpdateItem& item, bool immediateFocus) = 0;
    virtual void willShowUpdate(const UpdateItem& item, bool handledByDelegate) = 0;
};

// The updater: checks in the background on its own schedule and on request.
class Updater {
public:
    virtual ~Updater() = default;
    // Starts the updater; fails with 4001 or 4003 (and feed or staging failures found at start
    // reach the delegate later as didAbort).
    virtual std::expected<void, UpdateError> start() = 0;
    virtual void checkInBackground() = 0;
    virtual bool automaticChecks() const = 0;
    virtual void setAutomaticChecks(bool value) = 0;
    // False during an update session.
    virtual bool canCheckForUpdates() const = 0;
    // Called when an update session begins or ends.
    std::function<void()> onSessionChanged;
};

// The controller, built unstarted with both delegates.
class UpdaterController {
public:
    virtual ~UpdaterController() = default;
    virtual Updater* updater() = 0;
    // A user check: shows the updater's window.
    virtual void checkForUpdates() = 0;
};

} // namespace zv::platform
