#include "VelmorDiagnostics.h"

#include "DiagnosticsJson.h"
#include "DiagnosticsText.h"
#include "platform/posix/Paths.h"
#include "platform/posix/SafeFolders.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace zv {

using nlohmann::json;

namespace {

// Earlier than any time the clock reports: the next flush() may send at once.
constexpr double kDistantPast = std::numeric_limits<double>::lowest();

// The mode a newly created file gets under the process's file-creation mask.
mode_t userFileMode()
{
    mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

// True when the queue file of `report` stays below the size at which read() refuses a file.
bool fitsTheStore(const json& report)
{
    std::string text = diagnostics::compactText(report);
    return !text.empty() && text.size() < VelmorDiagnostics::kLargestFile;
}

// `report` with its description cut at a grapheme boundary, as little as needed for its queue file
// to fit the store; unchanged when it fits already or when no cut makes it fit.
json fittedToTheStore(json report)
{
    if (fitsTheStore(report))
        return report;
    icu::UnicodeString description
        = icu::UnicodeString::fromUTF8(diagnostics::stringAt(report, "description").value_or(""));
    auto withFirst = [&](std::size_t count) {
        json cut = report;
        cut["description"] = diagnostics::toUtf8(diagnostics::firstGraphemes(description, count));
        return cut;
    };
    // The largest number of leading graphemes that fits: fitting shrinks as the count grows.
    std::size_t low = 0;
    std::size_t high = diagnostics::graphemeCount(description);
    if (!fitsTheStore(withFirst(0)))
        return report;
    while (low < high) {
        std::size_t middle = low + (high - low + 1) / 2;
        if (fitsTheStore(withFirst(middle)))
            low = middle;
        else
            high = middle - 1;
    }
    return withFirst(low);
}

} // namespace

std::optional<json> VelmorDiagnostics::manualReport(const std::string& description, const std::string& contact) const
{
    json report = snapshot("manual", 0);
    report["description"] = description;
    report["contact"] = contact;
    // The person reviews exactly what is queued, so the cut happens before the review.
    auto clean = sanitized(report);
    if (!clean)
        return std::nullopt;
    return fittedToTheStore(std::move(*clean));
}

std::optional<std::string> VelmorDiagnostics::reviewText(const json& report)
{
    // nlohmann's objects keep their keys sorted; invalid UTF-8 makes dump() throw.
    try {
        return report.dump(2);
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

bool VelmorDiagnostics::saveCopy(const std::string& text, const std::string& path)
{
    // A save that a kill cut short left its hidden temporary copy beside the file (named after it);
    // the next save of that file removes it.
    auto name = path.substr(path.find_last_of('/') + 1);
    if (auto folder = posix::openFolderBelow(posix::parentFolder(path), "", false)) {
        posix::removeFilesIn(*folder, [&name](const std::string& entry) {
            return posix::isAtomicWriteLeftover(entry, [&name](const std::string& own) { return own == name; });
        });
    }
    // A reader never sees half a report, and a failed write leaves an earlier file untouched.
    return posix::writeFileAtomically(path, text, userFileMode(), true) == 0;
}

bool VelmorDiagnostics::queueManualReport(const json& report, const std::optional<std::string>& status)
{
    // A file the store cannot read would be deleted unsent by the next delivery pass.
    if (!fitsTheStore(report)) {
        m_lastStatus = kSaveFailed;
        return false;
    }
    if (!write(report, pending() + "/" + report["id"].get<std::string>() + ".json"))
        return false;
    if (status)
        m_lastStatus = *status;
    m_nextAttempt = kDistantPast;
    flush();
    return true;
}

} // namespace zv
