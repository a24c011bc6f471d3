#include "VelmorDiagnostics.h"

#include "DiagnosticsJson.h"
#include "platform/Platform.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

namespace zv {

using diagnostics::integerAt;
using diagnostics::stringAt;
using nlohmann::json;

namespace {

// Entries of the delivery history older than this are forgotten.
constexpr double kHistoryLifetime = 777600;
// Reports older than this are never sent.
constexpr double kReportLifetime = 604800;
// A report of the same failure is not sent twice within this window.
constexpr double kDuplicateWindow = 86400;
constexpr double kUploadTimeout = 15;
constexpr double kFirstBackoff = 15;
constexpr double kLongestBackoff = 3600;
constexpr int kFailureCap = 10;
constexpr int kAcceptedStatus = 202;

constexpr const char* kRetryText
    = "Report saved on this Mac. Delivery will retry while the app is open or next time it starts.";

bool isGraceEvent(const std::string& event)
{
    return event == "startup_failed" || event == "engine_failed";
}

std::string lowerCased(std::string text)
{
    std::transform(
        text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Reads a JSON text without building it: true when the text is an object whose top-level "event"
// member (the last one, as a parse keeps it) is the string "manual". Telling a report that
// consent lets stay from one that goes so costs a fraction of a parse.
class ManualEventFinder final : public nlohmann::json_sax<json> {
public:
    bool manual() const { return m_objectAtTop && m_manual; }

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool string(string_t& text) override
    {
        bool isEvent = m_depth == 1 && m_atEvent;
        bool accepted = value();
        if (isEvent)
            m_manual = text == "manual";
        return accepted;
    }
    bool key(string_t& name) override
    {
        m_atEvent = m_depth == 1 && name == "event";
        return true;
    }
    bool start_object(std::size_t) override
    {
        if (m_depth == 0)
            m_objectAtTop = true;
        return open();
    }
    bool start_array(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override
    {
        m_objectAtTop = false;
        return false;
    }

private:
    // Any value of the top-level "event" other than a string replaces an earlier one.
    bool value()
    {
        if (m_depth == 1 && m_atEvent)
            m_manual = false;
        m_atEvent = false;
        return true;
    }
    bool open()
    {
        value();
        ++m_depth;
        return true;
    }
    bool close()
    {
        --m_depth;
        return true;
    }

    int m_depth = 0;
    bool m_atEvent = false;
    bool m_objectAtTop = false;
    bool m_manual = false;
};

} // namespace

const VelmorDiagnostics::ScannedFile* VelmorDiagnostics::scannedFile(const std::string& path)
{
    // The same rules as read(): regular files under the size limit only.
    auto bytes = diagnostics::readSmallFile(path, kLargestFile);
    auto known = m_scanned.find(path);
    if (bytes && known != m_scanned.end() && known->second.bytes == *bytes)
        return &known->second;
    auto stored = bytes ? diagnostics::parseObject(*bytes) : std::nullopt;
    auto report = stored ? sanitized(*stored) : std::nullopt;
    if (!report) {
        m_scanned.erase(path);
        return nullptr;
    }
    return &(m_scanned[path] = ScannedFile { std::move(*bytes), std::move(*report) });
}

bool VelmorDiagnostics::holdsManualReport(const std::string& path) const
{
    auto bytes = diagnostics::readSmallFile(path, kLargestFile);
    if (!bytes)
        return false;
    ManualEventFinder finder;
    try {
        if (!json::sax_parse(*bytes, &finder))
            return false;
    } catch (const json::exception&) {
        return false;
    }
    return finder.manual();
}

std::string VelmorDiagnostics::endpoint() const
{
    return "https://" + m_serviceHost + kServicePath;
}

double VelmorDiagnostics::backoffDelay(int failures)
{
    return std::min(kFirstBackoff * std::pow(2.0, failures), kLongestBackoff);
}

void VelmorDiagnostics::flush()
{
    if (m_sending)
        return;
    double now = m_platform.loop().now();
    if (now < m_nextAttempt)
        return;
    std::erase_if(m_history, [now](const auto& entry) { return now - entry.second >= kHistoryLifetime; });

    auto queue = queued();
    std::erase_if(m_scanned,
        [&queue](const auto& entry) { return !std::binary_search(queue.begin(), queue.end(), entry.first); });
    for (const auto& path : queue) {
        // Without consent only a "manual" report may leave; any other file goes whatever the
        // tests before the consent test find, so it goes before it costs a sanitising.
        const bool consented = enabled();
        if (!consented && !holdsManualReport(path)) {
            removeFile(path);
            continue;
        }
        // Unreadable, too large, not JSON, not an object, or rejected by sanitising.
        const ScannedFile* scanned = scannedFile(path);
        if (!scanned) {
            removeFile(path);
            continue;
        }
        const json& report = scanned->report;
        auto created = integerAt(report, "created");
        if (!created || now - static_cast<double>(*created) >= kReportLifetime) {
            removeFile(path);
            continue;
        }
        std::string event = stringAt(report, "event").value_or("");
        if (event != "manual" && !consented) {
            removeFile(path);
            continue;
        }
        if (!shouldEmail(report)) {
            removeFile(path);
            continue;
        }
        if (isGraceEvent(event) && now - std::max(static_cast<double>(*created), m_launchedAt) < m_recoveryGrace)
            continue;
        std::string print = fingerprint(report);
        std::string idKey = "id:" + lowerCased(stringAt(report, "id").value_or(""));
        if (m_history.contains(idKey)) {
            removeFile(path);
            continue;
        }
        if (event != "manual") {
            auto delivered = m_history.find(print);
            if (delivered != m_history.end() && now - delivered->second < kDuplicateWindow) {
                removeFile(path);
                continue;
            }
        }
        // What the scan decided depends only on the file's bytes; the report that leaves is
        // sanitised again from them, so it carries the machine facts, the application's version
        // where the report has none of its own, and "models.json" as they are now.
        auto parsed = diagnostics::parseObject(scanned->bytes);
        auto outgoing = parsed ? sanitized(*parsed) : std::nullopt;
        upload(outgoing ? *outgoing : report, print, idKey, path);
        return;
    }
}

void VelmorDiagnostics::upload(
    const json& report, const std::string& fingerprint, const std::string& idKey, const std::string& queueFile)
{
    platform::HttpRequest request;
    request.method = "POST";
    request.url = endpoint();
    request.headers = { { "Content-Type", "application/json" } };
    request.body = diagnostics::compactText(report);
    request.timeout = kUploadTimeout;
    request.followRedirects = false;

    m_sending = true;
    m_sendingManual = stringAt(report, "event") == "manual";
    if (!m_session)
        m_session = m_platform.makeHttpSession(m_configuration);
    std::weak_ptr<int> alive = m_lifetime;
    platform::MainLoop& loop = m_platform.loop();
    m_session->send(std::move(request),
        [this, alive, &loop, report, fingerprint, idKey, queueFile](platform::Result<platform::HttpResponse> result) {
            if (!alive.lock())
                return;
            // The answer is handled in a later turn of the loop, never inside the session's callback.
            loop.post([this, alive, result = std::move(result), report, fingerprint, idKey, queueFile] {
                if (alive.lock())
                    finishUpload(result, report, fingerprint, idKey, queueFile);
            });
        });
}

void VelmorDiagnostics::finishUpload(const platform::Result<platform::HttpResponse>& result, const json& report,
    const std::string& fingerprint, const std::string& idKey, const std::string& queueFile)
{
    m_sending = false;
    bool accepted = false;
    std::string id = stringAt(report, "id").value_or("");
    if (result && result->status == kAcceptedStatus) {
        auto answer = diagnostics::parseObject(result->body);
        if (answer) {
            auto flag = answer->find("accepted");
            accepted
                = flag != answer->end() && flag->is_boolean() && flag->get<bool>() && stringAt(*answer, "id") == id;
        }
    }
    double now = m_platform.loop().now();
    if (accepted) {
        if (stringAt(report, "event") != "manual")
            m_history[fingerprint] = now;
        m_history[idKey] = now;
        write(json(m_history), file("sent.json"));
        removeFile(queueFile);
        m_lastStatus = "Report accepted by support: " + id;
        m_failures = 0;
        m_nextAttempt = std::numeric_limits<double>::lowest();
        return;
    }
    m_failures = std::min(m_failures + 1, kFailureCap);
    m_nextAttempt = now + backoffDelay(m_failures);
    m_lastStatus = kRetryText;
}

} // namespace zv
