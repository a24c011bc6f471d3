// Sanitises arbitrary JSON objects. Sanitising is not idempotent (redaction can lengthen a
// description that a second pass would cut), so the result is checked for what sanitising does
// promise: only known keys, only allowed values and characters, every limit held, and a report
// that serialises and fingerprints.
#include "FuzzSupport.h"

#include "diagnostics/DiagnosticsJson.h"
#include "diagnostics/DiagnosticsText.h"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

namespace {

using nlohmann::json;

// Aborts instead of using assert, so a broken promise still stops the run when NDEBUG is defined,
// and libFuzzer keeps the input that caused it.
void check(bool holds)
{
    if (!holds)
        std::abort();
}

// The characters form a set, not a sequence, and the length is counted in bytes with the limit
// included. An empty string fails.
bool onlyOf(const json& value, const char* characters, std::size_t longest)
{
    // Must come first: get_ref throws when the value is not a string.
    if (!value.is_string())
        return false;
    const auto& text = value.get_ref<const std::string&>();
    return !text.empty() && text.size() <= longest && text.find_first_not_of(characters) == std::string::npos;
}

bool oneOf(const json& value, const std::set<std::string>& allowed)
{
    return value.is_string() && allowed.contains(value.get<std::string>());
}

// A size of 2 together with an at() call for each of the two names proves that a frame has no
// other key; at() throws when one is missing, which also ends the run.
void checkFrames(const json& frames)
{
    check(frames.is_array() && frames.size() <= 12);
    for (const auto& frame : frames) {
        check(frame.is_object() && frame.size() == 2);
        const auto& file = frame.at("file");
        check(onlyOf(file, "abcdefghijklmnopqrstuvwxyz_.", 63));
        const auto& name = file.get_ref<const std::string&>();
        // The first point must be the one of the ending. "a.py" has 4 characters and its point at
        // 1, so it passes; "a.b.py" has 6 and its first point at 1 instead of 3, so it fails, as
        // does a bare ".py".
        check(name.size() > 3 && name.ends_with(".py") && name.find('.') == name.size() - 3);
        auto line = zv::diagnostics::integer(frame.at("line"));
        check(line && *line > 0 && *line < 100000);
    }
}

void checkBreadcrumbs(const json& breadcrumbs)
{
    check(breadcrumbs.is_array() && breadcrumbs.size() <= 12);
    for (const auto& crumb : breadcrumbs) {
        check(crumb.is_object() && crumb.size() == 3);
        check(oneOf(crumb.at("event"), zv::VelmorDiagnostics::events()));
        // Only the presence of an integer is tested, so a time or code of 0 passes.
        check(zv::diagnostics::integer(crumb.at("time")) && zv::diagnostics::integer(crumb.at("code")));
    }
}

void checkModels(const json& models)
{
    // Written out here, so an id newly allowed by sanitising has to be added here too, or the run
    // aborts on it.
    static const std::set<std::string> ids { "asr", "asr-refine", "translation", "preset", "clone", "chatterbox",
        "flow", "music", "yue2", "sheetsage2", "htdemucs_6stems", "seed_vc", "sdxs_cover", "musetalk", "latentsync" };
    // An empty list passes, and repeated ids are not looked for.
    check(models.is_array() && models.size() <= 20);
    for (const auto& model : models) {
        check(model.is_object() && model.size() == 2);
        check(oneOf(model.at("id"), ids) && model.at("installed").is_boolean());
    }
}

void checkDescription(const json& input, const json& description)
{
    check(description.is_string());
    // The user's text is cut to 2000 characters first, then redacted; what comes out holds
    // nothing that redaction would still blank.
    icu::UnicodeString given
        = icu::UnicodeString::fromUTF8(zv::diagnostics::stringAt(input, "description").value_or(""));
    std::string cut = zv::diagnostics::toUtf8(zv::diagnostics::firstGraphemes(given, 2000));
    // Measured on the cut text, not on the result, because redaction may lengthen it past the
    // limit.
    check(zv::diagnostics::graphemeCount(cut) <= 2000);
    const auto& text = description.get_ref<const std::string&>();
    check(text == zv::VelmorDiagnostics::redact(cut));
    check(zv::VelmorDiagnostics::redact(text) == text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto report = zv::diagnostics::parseObject(std::string(reinterpret_cast<const char*>(data), size));
    if (!report)
        return 0;
    // The fixture is shared by all inputs of the run. A refused report is a valid outcome and ends
    // this input without a check.
    auto clean = zv::fuzz::fixture().diagnostics.sanitized(*report);
    if (!clean)
        return 0;

    static const std::set<std::string> known { "schema", "id", "created", "event", "version", "build", "macos", "chip",
        "memory_gb", "free_disk_gb", "install_location", "severity", "outcome", "code", "reason", "error_type",
        "frames", "breadcrumbs", "models", "related_event", "related_created", "description", "contact" };
    check(clean->is_object());
    for (const auto& [key, value] : clean->items())
        check(known.contains(key));

    // The identity is the input's own.
    check(clean->at("schema") == 1);
    check(clean->at("id") == report->at("id") && clean->at("event") == report->at("event"));
    check(zv::diagnostics::integerAt(*clean, "created") == zv::diagnostics::integerAt(*report, "created"));
    // Equality shows that the given value was kept, and only then is its form tested. A given
    // "1.5-beta" that was replaced by "1.5.0" differs and is skipped.
    for (const char* key : { "version", "build" }) {
        // Given ones must be short version numbers; the application's own stand otherwise.
        if (report->contains(key) && clean->at(key) == report->at(key))
            check(onlyOf(clean->at(key), "0123456789.", 24));
    }
    if (clean->contains("severity"))
        check(oneOf(clean->at("severity"), { "critical", "warning" }));
    if (clean->contains("outcome"))
        check(oneOf(clean->at("outcome"), { "unrecovered", "recovered", "unknown" }));
    if (clean->contains("code"))
        check(zv::diagnostics::integer(clean->at("code")).has_value());
    if (clean->contains("frames"))
        checkFrames(clean->at("frames"));
    if (clean->contains("breadcrumbs"))
        checkBreadcrumbs(clean->at("breadcrumbs"));
    checkModels(clean->at("models"));

    bool manual = clean->at("event") == "manual";
    // Comparing the two truth values tests both directions: a manual report must have a
    // description, and no other report may.
    check(manual == clean->contains("description"));
    if (manual) {
        checkDescription(*report, clean->at("description"));
        if (clean->contains("contact")) {
            const auto& contact = clean->at("contact");
            // A contact is kept exactly as given or dropped, never rewritten. The next test covers
            // its characters and length, not its shape: a lone "@" would pass.
            check(contact == report->at("contact"));
            check(onlyOf(contact, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._%+-@", 254));
        }
        if (clean->contains("related_event"))
            check(oneOf(clean->at("related_event"), zv::VelmorDiagnostics::events()));
    } else {
        check(!clean->contains("contact") && !clean->contains("related_event"));
    }

    check(!zv::diagnostics::compactText(*clean).empty());
    check(zv::VelmorDiagnostics::fingerprint(*clean).size() == 64);
    // Either answer is acceptable, so the result is dropped; the call only has to return without
    // crashing or throwing.
    zv::VelmorDiagnostics::shouldEmail(*clean);
    return 0;
}
