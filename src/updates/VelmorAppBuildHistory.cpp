#include "app/VelmorApp.h"

#include "diagnostics/DiagnosticsText.h"
#include "platform/posix/SafeFolders.h"
#include "updates/BuildPaths.h"
#include "updates/VelmorUpdates.h"

#include <algorithm>
#include <array>
#include <csignal>

namespace zv {

namespace {

constexpr double kPopUpWidth = 360;
constexpr double kPopUpHeight = 28;
constexpr const char* kDefaultAppName = "Zorvanti Local.app";
constexpr std::array<const char*, 3> kRestorableAppNames
    = { "ZORVANTI™.app", "Zorvanti Local.app", "Pennakor Velmor.app" };
// A listing of saved builds is a few hundred bytes per build; more than this on either stream is
// not a listing, and reading on would only fill memory.
constexpr std::size_t kListingLimit = 1 << 20;
// The end of the listing's error text that a sheet shows; its last lines say what went wrong.
constexpr std::size_t kShownErrorBytes = 4096;

bool isContinuationByte(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The last `limit` bytes of `text` at most, starting on a character boundary and led by "…" when
// something was left out. With `cutAtEnd` (reading stopped there) a character cut off at the very
// end goes too.
std::string endOfText(const std::string& text, std::size_t limit, bool cutAtEnd)
{
    auto end = text.size();
    auto lead = end;
    while (lead > 0 && end - lead < 4 && isContinuationByte(text[lead - 1]))
        --lead;
    if (cutAtEnd && lead > 0) {
        auto first = static_cast<unsigned char>(text[lead - 1]);
        auto length = first >= 0xF0 ? 4u : first >= 0xE0 ? 3u : first >= 0xC0 ? 2u : 1u;
        if (end - (lead - 1) < length)
            end = lead - 1;
    }
    if (end <= limit)
        return text.substr(0, end);
    auto start = end - limit;
    while (start < end && isContinuationByte(text[start]))
        ++start;
    return "…" + text.substr(start, end - start);
}

// A listing is usable when it is a non-empty JSON array of objects whose values are all strings.
std::optional<nlohmann::json> parseListing(const std::string& text)
{
    auto listing = nlohmann::json::parse(text, nullptr, false);
    if (listing.is_discarded() || !listing.is_array() || listing.empty())
        return std::nullopt;
    for (const auto& entry : listing) {
        if (!entry.is_object())
            return std::nullopt;
        for (const auto& [key, value] : entry.items()) {
            if (!value.is_string())
                return std::nullopt;
        }
    }
    return listing;
}

std::string stringOr(const nlohmann::json& entry, const char* key, const std::string& fallback)
{
    auto found = entry.find(key);
    return found != entry.end() && found->is_string() ? found->get<std::string>() : fallback;
}

// A sheet on the window with the platform's single button and no completion; nothing without a
// window.
void showNotice(platform::Platform& platform, const std::shared_ptr<platform::Window>& window, std::string message,
    std::string informativeText)
{
    if (!window)
        return;
    platform::AlertSpec alert;
    alert.message = std::move(message);
    alert.informativeText = std::move(informativeText);
    platform.dialogs().beginAlertSheet(*window, alert, [](platform::AlertResult) {});
}

bool isRunningBuild(const nlohmann::json& entry, const std::string& runningId)
{
    auto id = entry.find("id");
    return id != entry.end() && id->is_string() && id->get<std::string>() == runningId;
}

} // namespace

std::string VelmorApp::runningBuildId(
    const std::optional<std::string>& version, const std::optional<std::string>& build)
{
    return version.value_or("") + "-" + build.value_or("");
}

void VelmorApp::showBuildHistory()
{
    if (m_historyBusy)
        return;
    const auto& bundle = m_platform.bundle();
    auto resources = bundle.resourcePath();
    if (!resources)
        return;

    m_historyBusy = true;
    platform::ProcessSpec spec;
    spec.executable = *resources + "/python/bin/python3.11";
    spec.arguments = { *resources + "/engine/scripts/build_history.py", "list", "--current", bundle.bundlePath(),
        "--support", support(), "--applications", builds::containingFolder(bundle.bundlePath()) };
    spec.environment = buildEnvironment(*resources);

    // The reader keeps this object alive until the listing has been read and the script has ended.
    auto self = shared_from_this();
    m_listingGroup = m_platform.processes().runCollectingOutput(spec, kListingLimit,
        [self](platform::Result<platform::CollectedOutput> listing) { self->showBuildHistoryResult(listing); });
}

void VelmorApp::endBuildHistoryListing()
{
    // A listing that never ends (or left something behind that holds its pipes) must not outlive
    // the application.
    if (m_historyBusy && m_listingGroup > 0)
        m_platform.processes().signalProcessGroup(m_listingGroup, SIGKILL);
    m_listingGroup = -1;
}

void VelmorApp::showBuildHistoryResult(const platform::Result<platform::CollectedOutput>& listing)
{
    m_historyBusy = false;
    m_listingGroup = -1;
    if (!m_window)
        return;

    if (!listing) {
        showNotice(m_platform, m_window, "Build history unavailable", listing.error().localizedDescription);
        return;
    }

    const bool exitedCleanly = listing->status == platform::ExitStatus { platform::ExitStatus::Reason::Exit, 0 };
    auto entries = exitedCleanly && !listing->overLimit ? parseListing(listing->standardOutput) : std::nullopt;
    if (!entries) {
        // Only the end of a long error text is shown: laying out all of it would hold up the
        // application.
        auto shown = endOfText(listing->standardError, kShownErrorBytes, listing->overLimit);
        showNotice(m_platform, m_window, "Could not verify saved builds",
            diagnostics::isValidUtf8(shown) ? shown : "Try again after the current update finishes.");
        return;
    }

    const auto& bundle = m_platform.bundle();
    auto version = bundle.infoString("CFBundleShortVersionString");
    auto build = bundle.infoString("CFBundleVersion");
    auto runningId = runningBuildId(version, build);

    platform::PopUp popUp;
    popUp.width = kPopUpWidth;
    popUp.height = kPopUpHeight;
    popUp.selected = -1;
    for (std::size_t index = 0; index < entries->size(); ++index) {
        const auto& entry = (*entries)[index];
        bool current = isRunningBuild(entry, runningId);
        popUp.items.push_back("Version " + stringOr(entry, "version", "") + " · build " + stringOr(entry, "build", "")
            + (current ? " (current)" : ""));
        if (!current && popUp.selected < 0)
            popUp.selected = static_cast<int>(index);
    }
    if (popUp.selected < 0)
        popUp.selected = 0;

    platform::AlertSpec alert;
    alert.message = "Build history";
    alert.informativeText = "Running " + version.value_or("") + " (build " + build.value_or("")
        + "). Choose a saved version to restore. The app saves and restarts; your projects and models stay in place. "
          "Use Restore a build.command in Saved builds to return from an older version.";
    alert.accessory.push_back(std::move(popUp));
    alert.buttons = { "Restore & restart", "Cancel", "Saved builds" };

    // The answer keeps this object, the listing and the running build's id until it arrives.
    auto self = shared_from_this();
    m_platform.dialogs().beginAlertSheet(
        *m_window, alert, [self, entries = std::move(*entries), runningId](platform::AlertResult result) {
            int selected = -1;
            if (!result.accessory.empty()) {
                if (auto* chosen = std::get_if<platform::PopUp>(&result.accessory.front()))
                    selected = chosen->selected;
            }
            nlohmann::json entry;
            if (selected >= 0 && static_cast<std::size_t>(selected) < entries.size())
                entry = entries[static_cast<std::size_t>(selected)];
            self->answerBuildHistory(result.response, entry, runningId);
        });
}

void VelmorApp::answerBuildHistory(int response, const nlohmann::json& entry, const std::string& runningId)
{
    if (response == platform::kAlertThirdButton) {
        m_platform.workspace().openPath(support() + "/builds");
        return;
    }
    if (response != platform::kAlertFirstButton || !entry.is_object())
        return;

    if (!entry.contains("id") || isRunningBuild(entry, runningId)) {
        showNotice(m_platform, m_window, "Already running this build", "Choose a different saved version to restore.");
        return;
    }

    // The editor saves first through the updater's restart preparation, exactly as before an update
    // installs; without an updater or its preparation there is no safe way to restart. The decision
    // keeps this object and the chosen entry.
    if (!m_updates || !m_updates->prepareForInstall)
        return;
    auto prepare = m_updates->prepareForInstall;
    auto self = shared_from_this();
    prepare([self, entry](bool approved) { self->decideRestore(approved, entry); });
}

void VelmorApp::decideRestore(bool approved, const nlohmann::json& entry)
{
    if (!approved) {
        showNotice(m_platform, m_window, "Finish processing before restoring",
            "Wait for current work to finish and resolve any save errors, then open Build history again.");
        return;
    }

    auto appName = stringOr(entry, "app_name", kDefaultAppName);
    auto id = stringOr(entry, "id", "");
    bool allowedName = std::ranges::any_of(kRestorableAppNames, [&](const char* name) { return appName == name; });
    // The id names one folder inside "builds"; anything that would reach outside it is not a build.
    if (!allowedName || !builds::isSinglePathComponent(id)) {
        // No restart follows, so the next ordinary quit asks the editor and the user again.
        m_updateRestartApproved = false;
        return;
    }

    // The build must still be there, as a folder of "builds" and not a link to somewhere else,
    // before the application closes for it: the install script would refuse it after the quit.
    if (!posix::openFolderBelow(support(), "builds/" + id + "/" + appName, false)) {
        m_updateRestartApproved = false;
        showNotice(m_platform, m_window, "Saved build not found",
            "It was moved or deleted. Open Build history again to choose another saved version.");
        return;
    }

    m_restoreBuild = support() + "/builds/" + id + "/" + appName;
    m_platform.application().terminate();
}

} // namespace zv
