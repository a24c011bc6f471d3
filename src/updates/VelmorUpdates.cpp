/*
 * Turns the updater's callbacks into one published state and holds a relaunch back until the
 * editor has saved. The constructor checks the bundle's feed address and key before it makes and
 * starts a controller. Later phase changes go through publish, which informs onChange and the
 * menu. When an install is ready, shouldPostponeRelaunch stores its continuation,
 * tryPendingInstall asks prepareForInstall, and finishPreparation runs the continuation or leaves
 * it for another attempt through checkForUpdates.
 */
#include "updates/VelmorUpdates.h"

#include "platform/Url.h"
#include "updates/engine/FeedVerifier.h"

#include <algorithm>
#include <array>

namespace zv {

namespace {

// The phases in which "Check for Updates…" stays enabled although the updater cannot start a check.
constexpr std::array<const char*, 4> kSessionPhases = { "available", "downloading", "verifying", "ready" };
// The phases from which a user check publishes "checking".
constexpr std::array<const char*, 3> kCheckablePhases = { "idle", "current", "error" };

template <std::size_t N> bool isOneOf(const std::string& phase, const std::array<const char*, N>& phases)
{
    return std::any_of(phases.begin(), phases.end(), [&](const char* candidate) { return phase == candidate; });
}

// A character that may stand in a URL as written: printable ASCII without blanks and without the
// characters a URL must escape. The platform's parser lets some of these through in a path.
bool urlCharacter(unsigned char c)
{
    // Rejects control characters and the blank, then DEL and the bytes of non-ASCII characters: "a
    // b" and "é" fail, while "a%20b" passes.
    if (c <= 0x20 || c >= 0x7f)
        return false;
    static constexpr std::string_view kExcluded = "\"<>\\^`{|}";
    return kExcluded.find(static_cast<char>(c)) == std::string_view::npos;
}

// The feed address test: an absolute URL of URL characters only that the platform's parser
// accepts, whose scheme exactly as written is "https" ("HTTPS" or "Https" is not accepted) and
// which has a host.
bool secureFeedAddress(const std::string& text)
{
    if (!std::all_of(text.begin(), text.end(), [](char c) { return urlCharacter(static_cast<unsigned char>(c)); }))
        return false;
    auto parts = platform::parseUrl(text);
    return parts && parts->scheme == "https" && parts->host;
}

} // namespace

bool VelmorUpdates::updatesConfigured(const nlohmann::json& info)
{
    if (!info.is_object())
        return false;
    auto feed = info.find(kFeedUrlKey);
    if (feed == info.end() || !feed->is_string() || !secureFeedAddress(feed->get<std::string>()))
        return false;
    auto key = info.find(kPublicKeyKey);
    if (key == info.end() || !key->is_string())
        return false;
    // Standard base64 in its one canonical spelling, 32 bytes, not all zero.
    return updates::publicKeyFromBase64(key->get<std::string>()).has_value();
}

VelmorUpdates::VelmorUpdates(platform::Platform& platform, ControllerFactory makeController)
    : m_platform(platform)
{
    // The gate only looks at the two values; the updater reads them itself.
    if (!updatesConfigured(m_platform.bundle().infoDictionary()))
        return;
    m_phase = "idle";
    m_detail = kIdleMessage;
    if (makeController)
        m_controller = makeController(*this, *this);
    // The callback captures a plain this because weak_from_this is still empty inside a
    // constructor. The destructor clears it, so the updater cannot call into a destroyed object.
    if (auto* current = updater()) {
        // Sessions change what the menu items allow.
        current->onSessionChanged = [this] { m_platform.application().validateMenuItems(); };
    }
    if (startUpdater() && updater()->automaticChecks())
        updater()->checkInBackground();
}

VelmorUpdates::~VelmorUpdates()
{
    if (auto* current = updater())
        current->onSessionChanged = nullptr;
}

platform::Updater* VelmorUpdates::updater() const
{
    return m_controller ? m_controller->updater() : nullptr;
}

nlohmann::json VelmorUpdates::snapshot() const
{
    return { { "phase", m_phase }, { "errorCode", m_errorCode }, { "version", m_version }, { "message", m_detail },
        { "configured", m_phase != "unavailable" } };
}

// Values that snapshot reports, such as m_version and m_errorCode, must be set before this call,
// because onChange gets the snapshot at once. The menu is validated last, when m_phase already
// holds the new value.
void VelmorUpdates::publish(const std::string& phase, const std::string& message)
{
    m_phase = phase;
    m_detail = message;
    if (onChange)
        onChange(snapshot());
    m_platform.application().validateMenuItems();
}

bool VelmorUpdates::startUpdater()
{
    auto* current = updater();
    if (!current)
        return false;
    auto started = current->start();
    if (started)
        return true;
    m_errorCode = started.error().code;
    m_platform.application().writeSystemLog("The app updater failed to start: " + started.error().description);
    publish("error", "App updater could not start: " + started.error().description);
    return false;
}

void VelmorUpdates::checkForUpdates()
{
    // An update that waits for its relaunch is retried rather than checked again.
    if (m_pendingInstall) {
        tryPendingInstall();
        return;
    }
    if (m_controller) {
        // Started again before each check the user asks for, so a check can recover from an
        // earlier failed start. On failure startUpdater has already published the error.
        if (!startUpdater())
            return;
        // During a session the phase stays as it is: a check in "downloading" still goes to the
        // controller, but the state does not fall back to "checking".
        if (isOneOf(m_phase, kCheckablePhases))
            publish("checking", "Checking for app updates…");
        m_controller->checkForUpdates();
        return;
    }
    if (onChange)
        onChange(snapshot());
    platform::AlertSpec notice;
    notice.message = "Updates are not configured in this development build";
    notice.informativeText
        = "The release needs a public signed update feed. Projects and local models are kept separately from the app.";
    notice.buttons = { "OK" };
    m_platform.dialogs().runModalAlert(std::move(notice));
}

void VelmorUpdates::tryPendingInstall()
{
    if (!m_pendingInstall || m_preparing)
        return;
    // Without a preparation the continuation stays stored, and a later checkForUpdates comes back
    // here.
    if (!prepareForInstall) {
        publish("deferred", "Update ready. Waiting for the editor to save before restarting.");
        return;
    }
    // Set before the preparation starts, since that may answer before the call returns. Setting it
    // afterwards would leave it true and block later retries.
    m_preparing = true;
    publish("preparing", "Saving edits before restarting…");
    std::weak_ptr<VelmorUpdates> weak = weak_from_this();
    prepareForInstall([weak](bool ok) {
        if (auto self = weak.lock())
            self->finishPreparation(ok);
    });
}

void VelmorUpdates::finishPreparation(bool ok)
{
    if (!m_pendingInstall)
        return;
    m_preparing = false;
    if (!ok) {
        publish("deferred", "Update ready. Select Update to retry when you are ready to restart.");
        return;
    }
    // The continuation is taken out before it runs, so it runs only once and checkForUpdates no
    // longer sees an install waiting. The explicit nullptr is needed because a moved-from
    // std::function has an unspecified value.
    auto resume = std::move(m_pendingInstall);
    m_pendingInstall = nullptr;
    publish("installing", "Installing the verified update and restarting…");
    resume();
}

void VelmorUpdates::toggleAutomaticChecks()
{
    auto* current = updater();
    if (!current)
        return;
    current->setAutomaticChecks(!current->automaticChecks());
    m_platform.application().validateMenuItems();
}

void VelmorUpdates::addMenuItems(platform::Menu& menu)
{
    std::weak_ptr<VelmorUpdates> weak = weak_from_this();
    platform::MenuItem check;
    check.title = "Check for Updates…";
    check.action = [weak] {
        if (auto self = weak.lock())
            self->checkForUpdates();
    };
    check.enabled = [weak] {
        bool state = false;
        auto self = weak.lock();
        return !self || self->validateMenuItem(MenuAction::CheckForUpdates, state);
    };
    menu.items.push_back(std::move(check));
    // Without a controller there are no automatic checks to switch, so the menu ends with the
    // check item.
    if (!m_controller)
        return;
    platform::MenuItem automatic;
    automatic.kind = platform::MenuItem::Kind::Toggle;
    automatic.title = "Automatically Check for Updates";
    automatic.action = [weak] {
        if (auto self = weak.lock())
            self->toggleAutomaticChecks();
    };
    automatic.state = [weak] {
        bool state = false;
        if (auto self = weak.lock())
            self->validateMenuItem(MenuAction::ToggleAutomaticChecks, state);
        return state;
    };
    automatic.enabled = [weak] {
        bool state = false;
        auto self = weak.lock();
        return !self || self->validateMenuItem(MenuAction::ToggleAutomaticChecks, state);
    };
    menu.items.push_back(std::move(automatic));
}

// The result says whether the item is enabled; state receives the tick mark and is written only
// for the toggle.
bool VelmorUpdates::validateMenuItem(MenuAction action, bool& state) const
{
    if (action == MenuAction::ToggleAutomaticChecks) {
        auto* current = updater();
        state = m_controller && current && current->automaticChecks();
        return true;
    }
    // The item also stays enabled when a click leads to something other than a new check: the
    // notice without a controller, the retry of a pending install, or another start after an
    // error. Controller and updater are tested before canCheckForUpdates, so a null updater is not
    // dereferenced. When no check can start, "checking" disables the item and "downloading" keeps
    // it enabled.
    if (!m_controller || !updater() || m_pendingInstall || m_phase == "error" || updater()->canCheckForUpdates())
        return true;
    return isOneOf(m_phase, kSessionPhases);
}

std::vector<std::string> VelmorUpdates::allowedSystemProfileKeys()
{
    return {};
}

void VelmorUpdates::didFindValidUpdate(const platform::UpdateItem& item)
{
    m_version = item.displayVersion;
    publish("available", "Version " + m_version + " is available.");
}

void VelmorUpdates::didNotFindUpdate(const platform::UpdateError&)
{
    // A version from an earlier find no longer applies, so snapshot must not go on reporting it.
    m_version.clear();
    publish("current", "You’re using the latest available version.");
}

void VelmorUpdates::willDownloadUpdate(const platform::UpdateItem&)
{
    publish("downloading", "Downloading update. The update window shows progress and lets you cancel.");
}

void VelmorUpdates::didDownloadUpdate(const platform::UpdateItem&)
{
    publish("verifying", "Verifying the signed download…");
}

void VelmorUpdates::willExtractUpdate(const platform::UpdateItem&)
{
    publish("verifying", "Preparing the verified update…");
}

void VelmorUpdates::didExtractUpdate(const platform::UpdateItem&)
{
    publish("ready", "Update downloaded. Open the update window to install and restart.");
}

void VelmorUpdates::userDidCancelDownload()
{
    publish("available", "Download cancelled. Select Update to try again.");
}

void VelmorUpdates::didAbort(const platform::UpdateError& error)
{
    // Stored before publish, because the listener reads it from the snapshot: "error" with code
    // 4060 makes withdrawRefusedRestart take back the restart approval.
    m_errorCode = error.code;
    // A finished check that found nothing keeps saying so.
    if (m_phase == "current")
        return;
    publish("error", "Update failed: " + error.description + " Check again to retry.");
}

// Answering true makes this object responsible for the relaunch, so resume is kept until
// finishPreparation calls it. A second request during a preparation replaces resume, and the
// answer to that preparation then applies to the newer one.
bool VelmorUpdates::shouldPostponeRelaunch(const platform::UpdateItem&, std::function<void()> resume)
{
    m_pendingInstall = std::move(resume);
    publish("deferred", "Saving edits and checking ongoing processing before restarting…");
    // The preparation runs on a later turn, after the updater has its answer.
    std::weak_ptr<VelmorUpdates> weak = weak_from_this();
    m_platform.loop().post([weak] {
        if (auto self = weak.lock())
            self->tryPendingInstall();
    });
    return true;
}

void VelmorUpdates::willFinishUpdateSession()
{
    // Phases such as "available", "current" or "error" are results and outlast the session.
    // "checking" is not, and would otherwise stay on show with no check running.
    if (m_phase == "checking")
        publish("idle", kIdleMessage);
}

bool VelmorUpdates::supportsGentleScheduledReminders()
{
    return true;
}

bool VelmorUpdates::shouldHandleShowingScheduledUpdate(const platform::UpdateItem&, bool)
{
    return true;
}

// Takes the version from the item being shown, so the published state matches it even without a
// didFindValidUpdate before.
void VelmorUpdates::willShowUpdate(const platform::UpdateItem& item, bool)
{
    m_version = item.displayVersion;
    publish("available",
        "Version " + m_version
            + " is available. Install the signed update to replace this app and restart. Your projects and models "
              "are kept.");
}

} // namespace zv
