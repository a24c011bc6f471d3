/*
 * Builds the raw report for a failure or for a hand-made report. snapshot() starts from
 * metadata(), merges what logClues() finds at the end of the engine log, adds the stored models,
 * and for "manual" borrows details of the newest stored failure. Its identity fields and the
 * breadcrumbs go in last, so nothing merged earlier can replace them. Nothing here writes a file,
 * and the result is not yet sanitised.
 */
#include "VelmorDiagnostics.h"

#include "DiagnosticsJson.h"
#include "DiagnosticsText.h"
#include "platform/Platform.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace zv {

using diagnostics::integerAt;
using diagnostics::stringAt;
using nlohmann::json;

namespace {

// How much of the end of the engine log is searched for clues.
constexpr off_t kLogWindow = 32768;
constexpr std::uint64_t kGibibyte = 1ull << 30;
constexpr std::size_t kChipLength = 24;

// A phrase found in the log enters a report only as its reason, never as log text.
struct Phrase {
    const char* text;
    const char* reason;
};

// Searched in this order; the first phrase found anywhere in the window gives the reason.
constexpr std::array<Phrase, 6> kPhrases { {
    { "Library not loaded:", "missing_library" },
    { "No module named", "missing_module" },
    { "No space left on device", "disk_full" },
    { "Permission denied", "permission_denied" },
    { "out of memory", "out_of_memory" },
    { "timed out", "timeout" },
} };

// A traceback line naming a file directly in one of the engine's source folders.
constexpr const char* kFramePattern = "(?:backend/velmor|engine/scripts)/([a-z_]{1,60}\\.py)\", line ([0-9]{1,5})";

const icu::RegexPattern& framePattern()
{
    static const auto compiled = diagnostics::compilePattern(kFramePattern);
    return *compiled;
}

bool startsWith(const std::string& text, const char* prefix)
{
    return text.starts_with(prefix);
}

// The last kLogWindow bytes of the file; none when it cannot be opened or its end not found. The
// open never blocks, so a pipe in place of the log cannot hang composition.
std::optional<std::string> logWindow(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    // A pipe has no end to seek to, so it gives none here. For a 40000-byte log the read starts at
    // 7232; a log shorter than the window is read from 0.
    off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) {
        ::close(fd);
        return std::nullopt;
    }
    ::lseek(fd, std::max<off_t>(0, end - kLogWindow), SEEK_SET);
    std::string bytes(static_cast<std::size_t>(kLogWindow), '\0');
    std::size_t size = 0;
    while (size < bytes.size()) {
        ssize_t got = ::read(fd, bytes.data() + size, bytes.size() - size);
        if (got < 0 && errno == EINTR)
            continue;
        // An error discards what was already read, so the result is empty text, never a partial
        // window.
        if (got < 0)
            size = 0;
        if (got <= 0)
            break;
        size += static_cast<std::size_t>(got);
    }
    ::close(fd);
    bytes.resize(size);
    return bytes;
}

} // namespace

json VelmorDiagnostics::metadata() const
{
    const auto& bundle = m_platform.bundle();
    const auto& system = m_platform.system();
    json facts = json::object();
    facts["version"] = bundle.infoString("CFBundleShortVersionString").value_or("unknown");
    facts["build"] = bundle.infoString("CFBundleVersion").value_or("unknown");

    auto version = system.osVersion();
    facts["macos"] = std::to_string(version[0]) + "." + std::to_string(version[1]) + "." + std::to_string(version[2]);

    std::string brand = system.cpuBrand();
    // Any other brand is replaced by a fixed text. firstGraphemes() may return an alias of the
    // temporary string, so toUtf8() has to copy it within the same expression.
    if (startsWith(brand, "Apple M"))
        facts["chip"]
            = diagnostics::toUtf8(diagnostics::firstGraphemes(icu::UnicodeString::fromUTF8(brand), kChipLength));
    else
        facts["chip"] = "Mac CPU";

    // The division drops the fraction, so 17179869184 bytes give 16.
    facts["memory_gb"] = static_cast<std::int64_t>(system.physicalMemory() / kGibibyte);
    facts["free_disk_gb"] = static_cast<std::int64_t>(system.freeHomeSpace().value_or(0) / kGibibyte);

    // Only the kind of place is reported, not the path. The closing slash matters: a folder named
    // "/Applications Old/" gives "other".
    std::string location = bundle.bundlePath();
    if (startsWith(location, "/Applications/"))
        facts["install_location"] = "applications";
    else if (startsWith(location, "/Volumes/"))
        facts["install_location"] = "disk_image";
    else
        facts["install_location"] = "other";
    return facts;
}

json VelmorDiagnostics::logClues() const
{
    json clues = json::object();
    if (!m_engineLog)
        return clues;
    auto bytes = logWindow(*m_engineLog);
    if (!bytes)
        return clues;
    // A window that starts inside a multi-byte character is not text at all.
    icu::UnicodeString text;
    if (diagnostics::isValidUtf8(*bytes))
        text = icu::UnicodeString::fromUTF8(*bytes);

    // Both sides are case-folded, so "Out Of Memory" is found too. Folding works on a copy because
    // the frame search below needs the original case.
    icu::UnicodeString folded = text;
    folded.foldCase();
    for (const auto& phrase : kPhrases) {
        if (folded.indexOf(icu::UnicodeString::fromUTF8(phrase.text).foldCase()) >= 0) {
            clues["reason"] = phrase.reason;
            break;
        }
    }

    std::vector<json> frames;
    UErrorCode status = U_ZERO_ERROR;
    // The matcher refers to text without copying it, so text must stay alive and unchanged until
    // the loop ends.
    std::unique_ptr<icu::RegexMatcher> matcher(framePattern().matcher(text, status));
    while (U_SUCCESS(status) && matcher && matcher->find(status) && U_SUCCESS(status)) {
        std::string file = diagnostics::toUtf8(matcher->group(1, status));
        std::string line = diagnostics::toUtf8(matcher->group(2, status));
        frames.push_back(json { { "file", file }, { "line", std::stoll(line) } });
    }
    // The latest matches are kept: of 15 frames the first 3 go.
    if (frames.size() > kTrailLength)
        frames.erase(frames.begin(), frames.end() - kTrailLength);
    clues["frames"] = frames;
    return clues;
}

json VelmorDiagnostics::snapshot(const std::string& event, long long code) const
{
    json report = metadata();
    report.update(logClues());

    if (auto models = read(file("models.json")); models && models->contains("models"))
        report["models"] = models->at("models");

    std::optional<long long> relatedCode;
    if (event == "manual") {
        std::vector<json> candidates;
        for (const char* name : { "latest.json", "latest-native.json" }) {
            if (auto candidate = read(file(name)))
                candidates.push_back(std::move(*candidate));
        }
        // Newest first. A missing "created" counts as 0, and the stable sort keeps "latest.json"
        // ahead on a tie.
        std::stable_sort(candidates.begin(), candidates.end(), [](const json& a, const json& b) {
            return integerAt(a, "created").value_or(0) > integerAt(b, "created").value_or(0);
        });
        if (!candidates.empty()) {
            // Only the newest is tried; when sanitising rejects it, the older one does not take
            // its place.
            if (auto related = sanitized(candidates.front())) {
                report["related_event"] = (*related)["event"];
                report["related_created"] = (*related)["created"];
                // These replace the clues just read from the engine log, so that they describe the
                // related failure; a key it lacks keeps the log's value.
                for (const char* key : { "frames", "error_type", "code", "reason" }) {
                    if (related->contains(key))
                        report[key] = related->at(key);
                }
                if (related->contains("code"))
                    relatedCode = related->at("code").get<long long>();
            }
        }
    }

    report["schema"] = 1;
    std::string id = m_platform.system().makeUuid();
    std::transform(
        id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    report["id"] = id;
    // Whole seconds stored as an integer, since delivery reads "created" through integerAt() to
    // tell the report's age.
    report["created"] = static_cast<long long>(std::trunc(m_platform.loop().now()));
    report["event"] = event;
    // A related code wins over the argument, even when it is 0: code 0 with a related 137 gives
    // 137.
    report["code"] = relatedCode.value_or(code);
    report["breadcrumbs"] = m_breadcrumbs;
    return report;
}

} // namespace zv
