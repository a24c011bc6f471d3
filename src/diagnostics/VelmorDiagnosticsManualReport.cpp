#include "VelmorDiagnostics.h"

#include "DiagnosticsText.h"
#include "platform/posix/Paths.h"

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

bool writeAll(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

// The mode a newly created file gets under the process's file-creation mask.
mode_t userFileMode()
{
    mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

} // namespace

std::optional<json> VelmorDiagnostics::manualReport(const std::string& description, const std::string& contact) const
{
    json report = snapshot("manual", 0);
    report["description"] = description;
    report["contact"] = contact;
    return sanitized(report);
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
    // The temporary file lies beside the destination so that the rename replaces it in one step;
    // a reader never sees half a report, and a failed write leaves an earlier file untouched.
    std::string folder = posix::parentFolder(path);
    auto slash = path.find_last_of('/');
    std::string temporary = folder + "/." + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    bool written = ::fchmod(fd, userFileMode()) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool VelmorDiagnostics::queueManualReport(const json& report, const std::optional<std::string>& status)
{
    if (!write(report, pending() + "/" + report["id"].get<std::string>() + ".json"))
        return false;
    if (status)
        m_lastStatus = *status;
    m_nextAttempt = kDistantPast;
    flush();
    return true;
}

} // namespace zv
