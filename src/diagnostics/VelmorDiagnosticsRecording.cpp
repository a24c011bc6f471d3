/*
 * Turns a failure event into a breadcrumb, a local report file and, if sending is enabled and the
 * report is serious enough, a queued file that flush() tries to deliver. The local file is written
 * before the consent check, so it exists even when sending is off. The event set here is also what
 * sanitized() checks against. fingerprint() reduces a report to a hash of the fields that describe
 * the kind of failure.
 */
#include "VelmorDiagnostics.h"

#include "DiagnosticsJson.h"
#include "platform/Platform.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

namespace zv {

using diagnostics::stringAt;
using nlohmann::json;

namespace {

constexpr std::array kCriticalEvents { "startup_failed", "engine_failed", "uninstall_failed" };
// record() gives the last three the severity "warning", so shouldEmail() turns them down unless a
// report from elsewhere marks them "critical".
constexpr std::array kSendableEvents { "startup_failed", "engine_failed", "uninstall_failed", "job_failed",
    "model_install_failed", "api_failed" };

template <std::size_t N> bool contains(const std::array<const char*, N>& list, const std::string& value)
{
    return std::any_of(list.begin(), list.end(), [&](const char* entry) { return value == entry; });
}

} // namespace

const std::set<std::string>& VelmorDiagnostics::events()
{
    static const std::set<std::string> names {
        "engine_failed",
        "startup_failed",
        "app_interrupted",
        "update_failed",
        "update_interrupted",
        "connection_failed",
        "model_install_failed",
        "uninstall_failed",
        "job_failed",
        "api_failed",
        "manual",
    };
    return names;
}

const std::string& VelmorDiagnostics::supportAddress()
{
    // The lambda runs once, on first use, and the returned reference stays valid from then on.
    static const std::string address = [] {
        std::string text = ZV_SUPPORT_ADDRESS;
        std::transform(
            text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return text;
    }();
    return address;
}

void VelmorDiagnostics::record(const std::string& event, long long code, bool unrecovered)
{
    // Manual reports go through queueManualReport() after the person has reviewed them, so they
    // are refused here.
    if (!events().contains(event) || event == "manual")
        return;
    auto now = static_cast<long long>(std::trunc(m_platform.loop().now()));
    m_breadcrumbs.push_back(json { { "event", event }, { "code", code }, { "time", now } });
    // Drops the oldest entries from the front, leaving exactly kTrailLength.
    if (m_breadcrumbs.size() > kTrailLength)
        m_breadcrumbs.erase(m_breadcrumbs.begin(), m_breadcrumbs.end() - kTrailLength);

    json report = snapshot(event, code);
    report["outcome"] = unrecovered ? "unrecovered" : "unknown";
    report["severity"] = contains(kCriticalEvents, event) ? "critical" : "warning";
    write(report, file("latest-native.json"));

    if (!enabled() || !shouldEmail(report))
        return;
    // A full queue drops the new report and keeps the waiting ones.
    if (queued().size() >= kQueueLimit)
        return;
    if (auto id = stringAt(report, "id"))
        write(report, pending() + "/" + *id + ".json");
    flush();
}

// A manual report passes regardless of outcome and severity. For others a missing field compares
// unequal, so it counts as a no.
bool VelmorDiagnostics::shouldEmail(const json& report)
{
    auto event = stringAt(report, "event");
    if (event == "manual")
        return true;
    return stringAt(report, "outcome") == "unrecovered" && stringAt(report, "severity") == "critical" && event
        && contains(kSendableEvents, *event);
}

// Id, time and line numbers stay out, so two reports of the same failure get the same value even
// if a line has moved. File names keep their frame order, and a different order gives a different
// value.
std::string VelmorDiagnostics::fingerprint(const json& report)
{
    json canonical = json::object();
    json files = json::array();
    if (report.is_object()) {
        for (const char* key : { "event", "code", "reason", "error_type" }) {
            auto value = report.find(key);
            if (value != report.end())
                canonical[key] = *value;
        }
        auto frames = report.find("frames");
        if (frames != report.end() && diagnostics::isListOfObjects(*frames)) {
            for (const auto& frame : *frames) {
                if (auto file = stringAt(frame, "file"))
                    files.push_back(*file);
            }
        }
    }
    canonical["files"] = std::move(files);
    std::string text = diagnostics::compactText(canonical);

    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned int length = 0;
    // A failed digest leaves the length at 0, and the function returns an empty string.
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        length = 0;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string result;
    result.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xA7 becomes "a7", and the 32 bytes of SHA-256 become 64
        // characters.
        result.push_back(kHex[digest[i] >> 4]);
        result.push_back(kHex[digest[i] & 0x0F]);
    }
    return result;
}

} // namespace zv
