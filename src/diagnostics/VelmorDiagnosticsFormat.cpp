/*
 * Rebuilds a diagnostic report from scratch, taking over only values that pass a list, pattern,
 * type or range check, so unknown keys and malformed values are dropped instead of repaired.
 * sanitized() lays the checked fields over metadata() and passes each nested list to its own
 * helper. Text typed by the person survives only in "manual" reports, where the description goes
 * through redact() and the contact is kept as typed if it has the form of an address. Redaction
 * runs four patterns in sequence, and all patterns are shared through one static object.
 */
#include "VelmorDiagnostics.h"

#include "DiagnosticsJson.h"
#include "DiagnosticsRedaction.h"
#include "DiagnosticsText.h"

#include <array>
#include <cctype>

namespace zv {

using diagnostics::integer;
using diagnostics::integerAt;
using diagnostics::stringAt;
using nlohmann::json;

namespace {

// Frames and breadcrumbs keep the end of their list, models the start. The limits count entries
// looked at, so entries that fail their check leave the result shorter.
constexpr std::size_t kLastFrames = 12;
constexpr std::size_t kLastBreadcrumbs = 12;
constexpr std::size_t kFirstModels = 20;
// Counted in graphemes, so the UTF-8 form can take several times as many bytes. fittedToTheStore()
// handles the byte limit later.
constexpr std::size_t kDescriptionLength = 2000;
constexpr std::size_t kContactLength = 254;

// Values in these lists are matched exactly, including case. One that is missing here is silently
// left out of the sanitized report, so a new value has to be added here first.
constexpr std::array kSeverities { "critical", "warning" };
constexpr std::array kOutcomes { "unrecovered", "recovered", "unknown" };
constexpr std::array kReasons { "missing_library", "missing_module", "disk_full", "permission_denied", "out_of_memory",
    "timeout" };
constexpr std::array kErrorTypes { "ValueError", "RuntimeError", "OSError", "PermissionError", "FileNotFoundError",
    "TimeoutError", "ConnectionError", "MemoryError", "ImportError", "ModuleNotFoundError", "OtherError",
    "UnknownError" };
constexpr std::array kModelIds { "asr", "asr-refine", "translation", "preset", "clone", "chatterbox", "flow", "music",
    "yue2", "sheetsage2", "htdemucs_6stems", "seed_vc", "sdxs_cover", "musetalk", "latentsync" };

template <std::size_t N> bool contains(const std::array<const char*, N>& list, const std::string& value)
{
    for (const char* entry : list) {
        if (value == entry)
            return true;
    }
    return false;
}

// The string at `key` when it is one of `list`.
template <std::size_t N>
std::optional<std::string> allowed(const json& report, const char* key, const std::array<const char*, N>& list)
{
    auto value = stringAt(report, key);
    if (value && contains(list, *value))
        return value;
    return std::nullopt;
}

// Uses the same set as record(), so an event name added to events() is accepted in both places.
std::optional<std::string> eventAt(const json& object, const char* key)
{
    auto value = stringAt(object, key);
    if (value && VelmorDiagnostics::events().contains(*value))
        return value;
    return std::nullopt;
}

bool isHex(char c)
{
    // The cast matters: a negative char, such as a byte of a non-ASCII letter, is undefined input
    // for isxdigit().
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// The 36-character text form of a UUID: 8-4-4-4-12 hexadecimal digits of either case.
bool isUuidText(const std::string& text)
{
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The positions follow from the group lengths: 8, then 8+1+4 = 13, 13+1+4 = 18 and 18+1+4
        // = 23.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isHex(text[i]))
            return false;
    }
    return true;
}

// The pointers are dereferenced without a test, so each pattern must compile. `frameFile` accepts
// a bare name such as "run_job.py" but no folder, digit or capital, which keeps paths out of the
// frames.
struct Patterns {
    std::unique_ptr<icu::RegexPattern> version = diagnostics::compilePattern("^[0-9.]{1,24}$");
    std::unique_ptr<icu::RegexPattern> frameFile = diagnostics::compilePattern("^[a-z_]{1,60}\\.py$");
    std::unique_ptr<icu::RegexPattern> contact
        = diagnostics::compilePattern("^[A-Za-z0-9._%+\\-]+@[A-Za-z0-9.\\-]+\\.[A-Za-z]{2,}$");
    // Applied in this order, each to the result of the one before.
    std::array<std::unique_ptr<icu::RegexPattern>, 4> redactions {
        diagnostics::compilePattern("(?i)(?:bearer\\s+|(?:token|password|secret|api[_-]?key)\\s*[:=]\\s*)\\S+"),
        diagnostics::compilePattern("https?://[^\\s]+"),
        diagnostics::compilePattern("(?:/|[A-Z]:\\\\)[^\\s]+"),
        diagnostics::compilePattern("[A-Za-z0-9._%+\\-]+@[A-Za-z0-9.\\-]+\\.[A-Za-z]{2,}"),
    };
};

const Patterns& patterns()
{
    static const Patterns compiled;
    return compiled;
}

json sanitizedFrames(const json& frames)
{
    json result = json::array();
    // With 15 frames this starts at 3 and covers 3 to 14. With 5 it starts at 0, and the
    // comparison keeps the unsigned subtraction from wrapping around.
    std::size_t first = frames.size() > kLastFrames ? frames.size() - kLastFrames : 0;
    for (std::size_t i = first; i < frames.size(); ++i) {
        auto file = stringAt(frames[i], "file");
        auto line = integerAt(frames[i], "line");
        if (file && line && *line > 0 && *line < 100000 && diagnostics::matchesWhole(*patterns().frameFile, *file))
            result.push_back(json { { "file", *file }, { "line", *line } });
    }
    return result;
}

json sanitizedBreadcrumbs(const json& breadcrumbs)
{
    json result = json::array();
    std::size_t first = breadcrumbs.size() > kLastBreadcrumbs ? breadcrumbs.size() - kLastBreadcrumbs : 0;
    for (std::size_t i = first; i < breadcrumbs.size(); ++i) {
        auto event = eventAt(breadcrumbs[i], "event");
        auto time = integerAt(breadcrumbs[i], "time");
        // An entry needs a known event and a time. A missing code alone does not drop it but
        // becomes 0.
        if (event && time)
            result.push_back(json {
                { "event", *event }, { "time", *time }, { "code", integerAt(breadcrumbs[i], "code").value_or(0) } });
    }
    return result;
}

json sanitizedModels(const json& models)
{
    json result = json::array();
    for (std::size_t i = 0; i < models.size() && i < kFirstModels; ++i) {
        auto id = allowed(models[i], "id", kModelIds);
        // find() relies on the entry being an object, which the caller ensures with
        // isListOfObjects(). A number such as 1 does not count as installed: the entry is dropped.
        auto installed = models[i].find("installed");
        if (id && installed != models[i].end() && installed->is_boolean())
            result.push_back(json { { "id", *id }, { "installed", installed->get<bool>() } });
    }
    return result;
}

} // namespace

// Gives nothing unless the report is an object with a known event, a UUID id and an integer
// creation time. Any other bad field is just left out, and the rest of the report survives.
std::optional<json> VelmorDiagnostics::sanitized(const json& report) const
{
    if (!report.is_object())
        return std::nullopt;
    auto event = eventAt(report, "event");
    auto id = stringAt(report, "id");
    auto created = integerAt(report, "created");
    if (!event || !id || !isUuidText(*id) || !created)
        return std::nullopt;

    // This must come first, because the checked fields overwrite it. A report's version "1.2.3"
    // replaces the value from metadata(), while "1.2-beta" fails the pattern and leaves that value
    // standing.
    json result = metadata();
    for (const char* key : { "version", "build" }) {
        auto value = stringAt(report, key);
        if (value && diagnostics::matchesWhole(*patterns().version, *value))
            result[key] = *value;
    }
    result["schema"] = 1;
    result["id"] = *id;
    result["created"] = *created;
    result["event"] = *event;

    if (auto severity = allowed(report, "severity", kSeverities))
        result["severity"] = *severity;
    if (auto outcome = allowed(report, "outcome", kOutcomes))
        result["outcome"] = *outcome;
    if (auto code = integerAt(report, "code"))
        result["code"] = *code;
    if (auto reason = allowed(report, "reason", kReasons))
        result["reason"] = *reason;
    if (auto errorType = allowed(report, "error_type", kErrorTypes))
        result["error_type"] = *errorType;

    // A list whose entries all fail still gives an empty array. A value that is not a list of
    // objects adds no key here.
    auto frames = report.find("frames");
    if (frames != report.end() && diagnostics::isListOfObjects(*frames))
        result["frames"] = sanitizedFrames(*frames);
    auto breadcrumbs = report.find("breadcrumbs");
    if (breadcrumbs != report.end() && diagnostics::isListOfObjects(*breadcrumbs))
        result["breadcrumbs"] = sanitizedBreadcrumbs(*breadcrumbs);

    auto models = report.find("models");
    // The result has a "models" array in every case: from the report if it holds a usable list,
    // even an empty one, else from models.json, else empty. Stored entries pass the same checks as
    // reported ones.
    if (models != report.end() && diagnostics::isListOfObjects(*models)) {
        result["models"] = sanitizedModels(*models);
    } else {
        result["models"] = json::array();
        // contains() is false for anything but an object, so at() below cannot throw on a file
        // that holds some other JSON value.
        if (auto stored = read(file("models.json")); stored && stored->contains("models")) {
            const json& storedModels = stored->at("models");
            if (diagnostics::isListOfObjects(storedModels))
                result["models"] = sanitizedModels(storedModels);
        }
    }

    // A description or contact in an automatic report is dropped here, whatever it holds.
    if (*event != "manual")
        return result;

    auto relatedEvent = eventAt(report, "related_event");
    auto relatedCreated = integerAt(report, "related_created");
    // The two are kept as a pair; one without the other is dropped.
    if (relatedEvent && relatedCreated) {
        result["related_event"] = *relatedEvent;
        result["related_created"] = *relatedCreated;
    }
    icu::UnicodeString description = icu::UnicodeString::fromUTF8(stringAt(report, "description").value_or(""));
    // The limit applies to the typed text, before redaction. Since "/a" grows into "[redacted]",
    // the stored description can end up longer than the limit.
    result["description"] = redact(diagnostics::toUtf8(diagnostics::firstGraphemes(description, kDescriptionLength)));
    // Not redacted, since the last redaction pattern would blank the very address needed for a
    // reply. The contact pattern admits only ASCII, so graphemes equal bytes here.
    auto contact = stringAt(report, "contact").value_or("");
    if (diagnostics::matchesWhole(*patterns().contact, contact)
        && diagnostics::graphemeCount(contact) <= kContactLength)
        result["contact"] = contact;
    return result;
}

namespace {

// Cheap tests that rule a pattern out: a text that fails one cannot match the pattern, so it is
// skipped. The keyword test compares case-folded text, as the pattern's (?i) does.
bool mayHoldSecret(const icu::UnicodeString& text)
{
    icu::UnicodeString folded = text;
    folded.foldCase();
    // "api" covers "api_key", "api-key" and "apikey" at once.
    for (const char* word : { "bearer", "token", "password", "secret", "api" }) {
        if (folded.indexOf(icu::UnicodeString(word, -1, US_INV)) >= 0)
            return true;
    }
    return false;
}

// `pattern` is an index into Patterns::redactions, so a change of order there needs the same
// change here. A test may let through text that the pattern then does not match, which only costs
// time, but it must not reject text that would match.
bool mayHold(const icu::UnicodeString& text, std::size_t pattern)
{
    switch (pattern) {
    case 0:
        return mayHoldSecret(text);
    case 1:
        return text.indexOf(icu::UnicodeString("http", -1, US_INV)) >= 0;
    case 2:
        return text.indexOf(u'/') >= 0 || text.indexOf(icu::UnicodeString(":\\", -1, US_INV)) >= 0;
    default:
        return text.indexOf(u'@') >= 0;
    }
}

// The patterns applied in turn, each only where its cheap test allows a match when `prefilter`
// is set. When ICU fails, nothing of the text can be vouched for and all of it is blanked.
std::string redacted(const std::string& text, bool prefilter)
{
    static const icu::UnicodeString replacement = icu::UnicodeString::fromUTF8("[redacted]");
    icu::UnicodeString result = icu::UnicodeString::fromUTF8(text);
    const auto& redactions = patterns().redactions;
    for (std::size_t i = 0; i < redactions.size(); ++i) {
        if (prefilter && !mayHold(result, i))
            continue;
        auto replaced = diagnostics::replaceAll(*redactions[i], result, replacement);
        if (!replaced)
            return "[redacted]";
        result = std::move(*replaced);
    }
    return diagnostics::toUtf8(result);
}

} // namespace

std::string VelmorDiagnostics::redact(const std::string& text)
{
    return redacted(text, true);
}

// Must give the same text as redact() for every input; a difference means that a cheap test
// rejects something its pattern matches.
std::string diagnostics::redactEveryPattern(const std::string& text)
{
    return redacted(text, false);
}

} // namespace zv
