#include "VelmorDiagnostics.h"

#include "DiagnosticsJson.h"
#include "platform/Platform.h"
#include "platform/posix/Paths.h"
#include "platform/posix/SafeFolders.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace zv {

using nlohmann::json;

namespace {

// "The distant past": earlier than any time the clock reports.
constexpr double kDistantPast = std::numeric_limits<double>::lowest();

bool hasJsonExtension(const std::string& name)
{
    auto dot = name.find_last_of('.');
    // A name that only starts with a dot (".json") has no extension.
    return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "json") == 0;
}

} // namespace

VelmorDiagnostics::VelmorDiagnostics(platform::Platform& platform, std::string root,
    std::optional<std::string> engineLog, platform::HttpConfiguration configuration, double recoveryGrace)
    : m_platform(platform)
    , m_root(std::move(root))
    , m_nextAttempt(kDistantPast)
    , m_recoveryGrace(recoveryGrace)
    , m_launchedAt(platform.loop().now())
    , m_serviceHost(ZV_DIAGNOSTICS_HOST)
    , m_engineLog(std::move(engineLog))
    , m_configuration(std::move(configuration))
{
    // The helper mode never calls start(), so the history is loaded here as well.
    loadHistory();
}

VelmorDiagnostics::~VelmorDiagnostics()
{
    if (m_timer)
        m_timer->invalidate();
}

std::string VelmorDiagnostics::file(const std::string& name) const
{
    return m_root + "/" + name;
}

std::string VelmorDiagnostics::pending() const
{
    return file("pending");
}

VelmorDiagnostics::Place VelmorDiagnostics::placeOf(const std::string& path) const
{
    std::string folder = posix::parentFolder(path);
    std::string name = path.substr(path.find_last_of('/') + 1);
    if (folder == m_root)
        return { m_root, "", name };
    if (folder.starts_with(m_root + "/"))
        return { m_root, folder.substr(m_root.size() + 1), name };
    return { folder, "", name };
}

void VelmorDiagnostics::removeFile(const std::string& path) const
{
    // Below the root no link is followed, and where a file is expected only a file (or a link)
    // goes: a folder of that name keeps its contents.
    auto place = placeOf(path);
    if (auto folder = posix::openFolderBelow(place.base, place.relative, false))
        posix::removeFileIn(*folder, place.name);
}

bool VelmorDiagnostics::write(const json& object, const std::string& path)
{
    auto failed = [this] {
        m_lastStatus = kSaveFailed;
        return false;
    };
    auto place = placeOf(path);
    auto folder = posix::openFolderBelow(place.base, place.relative, true);
    if (!folder)
        return failed();
    std::string text;
    try {
        text = object.dump();
    } catch (const json::exception&) {
        return failed();
    }
    // Atomic, beside the report; the temporary file's random ending keeps a queue listing from
    // taking it for a report.
    if (posix::writeFileAtomicallyIn(*folder, place.name, text, 0600, false) != 0)
        return failed();
    if (::fchmodat(folder->descriptor(), place.name.c_str(), 0600, 0) != 0)
        return failed();
    return true;
}

std::optional<json> VelmorDiagnostics::read(const std::string& path) const
{
    auto bytes = diagnostics::readSmallFile(path, kLargestFile);
    if (!bytes)
        return std::nullopt;
    return diagnostics::parseObject(*bytes);
}

bool VelmorDiagnostics::enabled() const
{
    auto consent = read(file("consent.json"));
    if (!consent)
        return false;
    auto value = consent->find("enabled");
    return value != consent->end() && value->is_boolean() && value->get<bool>();
}

void VelmorDiagnostics::setEnabled(bool value)
{
    bool before = enabled();
    write(json { { "enabled", value } }, file("consent.json"));
    if (value) {
        if (m_started && !before)
            markRunning(false);
        return;
    }
    removeFile(file("running.json"));
    removeFile(file("models.json"));
    removeFile(file("uninstall.json"));
    removeWriteLeftovers();
    // Only switching consent off withdraws an automatic report already on its way; a hand-made
    // report goes whatever the consent.
    if (before && m_sending && !m_sendingManual && m_session) {
        // The upload's completion still runs, with a cancelled error. A cancelled session may
        // refuse further requests, so the next upload makes a new one.
        m_session->invalidateAndCancel();
        m_session.reset();
    }
    for (const auto& path : queued()) {
        auto report = read(path);
        if (report && diagnostics::stringAt(*report, "event") == "manual")
            continue;
        removeFile(path);
    }
}

void VelmorDiagnostics::markRunning(bool updating)
{
    if (enabled())
        write(json { { "updating", updating } }, file("running.json"));
}

void VelmorDiagnostics::uninstallStarted()
{
    if (enabled())
        write(json { { "pending", true } }, file("uninstall.json"));
}

void VelmorDiagnostics::stopped()
{
    removeFile(file("running.json"));
}

std::vector<std::string> VelmorDiagnostics::queued() const
{
    // A link in the place of the queue folder leads elsewhere: no queue then.
    auto folder = posix::openFolderBelow(m_root, "pending", false);
    if (!folder)
        return {};
    auto names = posix::namesIn(*folder);
    std::erase_if(names, [](const std::string& name) { return !hasJsonExtension(name); });
    // Byte order of UTF-8 names is code-point order.
    std::stable_sort(names.begin(), names.end());
    std::vector<std::string> paths;
    paths.reserve(names.size());
    for (const auto& name : names)
        paths.push_back(pending() + "/" + name);
    return paths;
}

void VelmorDiagnostics::loadHistory()
{
    m_history.clear();
    auto stored = read(file("sent.json"));
    if (!stored)
        return;
    std::map<std::string, double> history;
    for (const auto& [key, value] : stored->items()) {
        if (!value.is_number())
            return;
        history[key] = value.get<double>();
    }
    m_history = std::move(history);
}

void VelmorDiagnostics::removeWriteLeftovers() const
{
    static const std::set<std::string> kOwnFiles { "consent.json", "running.json", "uninstall.json",
        "latest-native.json", "sent.json" };
    if (auto folder = posix::openFolderBelow(m_root, "", false)) {
        posix::removeFilesIn(*folder, [](const std::string& name) {
            return posix::isAtomicWriteLeftover(name, [](const std::string& own) { return kOwnFiles.contains(own); });
        });
    }
    if (auto folder = posix::openFolderBelow(m_root, "pending", false)) {
        posix::removeFilesIn(
            *folder, [](const std::string& name) { return posix::isAtomicWriteLeftover(name, hasJsonExtension); });
    }
}

void VelmorDiagnostics::start()
{
    removeWriteLeftovers();
    loadHistory();
    if (enabled() && ::access(file("uninstall.json").c_str(), F_OK) == 0) {
        record("uninstall_failed", 0, false);
        removeFile(file("uninstall.json"));
    }
    if (enabled()) {
        if (auto running = read(file("running.json"))) {
            auto updating = running->find("updating");
            bool wasUpdating = updating != running->end() && updating->is_boolean() && updating->get<bool>();
            record(wasUpdating ? "update_interrupted" : "app_interrupted", 0, false);
        }
    }
    m_started = true;
    markRunning(false);
    std::weak_ptr<int> alive = m_lifetime;
    m_timer = m_platform.loop().every(kFlushInterval, [this, alive] {
        if (alive.lock())
            flush();
    });
    // The first scan runs in the loop's next turn, so that the rest of the start-up (the engine's
    // launch among it) does not wait for the queue, however long it has grown.
    m_platform.loop().post([this, alive] {
        if (alive.lock())
            flush();
    });
}

void VelmorDiagnostics::engineRecovered()
{
    for (const auto& path : queued()) {
        auto report = read(path);
        if (!report)
            continue;
        auto event = diagnostics::stringAt(*report, "event");
        if (event == "startup_failed" || event == "engine_failed")
            removeFile(path);
    }
    auto latest = read(file("latest-native.json"));
    if (!latest)
        return;
    auto event = diagnostics::stringAt(*latest, "event");
    if (event == "startup_failed" || event == "engine_failed") {
        (*latest)["outcome"] = "recovered";
        write(*latest, file("latest-native.json"));
    }
}

} // namespace zv
