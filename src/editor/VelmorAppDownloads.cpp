#include "app/VelmorApp.h"

#include "editor/PageEvents.h"
#include "platform/posix/Paths.h"
#include "platform/posix/SafeFolders.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zv {

namespace {

constexpr const char* kSaveFailedMessage = "Couldn’t save the export";
// The temporary file of a download: prefix, UUID, suffix; WebKit writes it under the same name
// plus its own suffix until the download is complete.
constexpr const char* kTemporaryPrefix = ".pennakor-";
constexpr const char* kTemporarySuffix = ".download";
constexpr const char* kWebKitPartSuffix = ".wkdownload";
constexpr std::string_view kStagingPrefix = ".zorvanti-";
constexpr std::string_view kStagingSuffix = ".saving";

// ".zorvanti-" + an upper-case UUID + ".saving": a staging file this application makes, and only that.
bool isStagingName(std::string_view name)
{
    if (!name.starts_with(kStagingPrefix) || !name.ends_with(kStagingSuffix))
        return false;
    auto uuid = name.substr(kStagingPrefix.size(), name.size() - kStagingPrefix.size() - kStagingSuffix.size());
    if (uuid.size() != 36)
        return false;
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        char c = uuid[i];
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

// A save that a kill cut short left its staging file beside its destination; the next save into
// the same folder removes it. Saves run one at a time on the main loop, so none of ours is in
// progress here.
void removeStagingLeftovers(const std::string& folder)
{
    if (auto opened = posix::openFolderBelow(folder, "", false))
        posix::removeFilesIn(*opened, [](const std::string& name) { return isStagingName(name); });
}

// Copies `source` to the new file `target` (never an existing one, never through a link) with the
// source's permission bits. A partial copy is removed.
platform::Result<void> copyFile(const std::string& source, const std::string& target)
{
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return std::unexpected(platform::fileError(errno, source));
    struct stat status;
    if (::fstat(in, &status) != 0) {
        int failure = errno;
        ::close(in);
        return std::unexpected(platform::fileError(failure, source));
    }
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, status.st_mode & 0777);
    if (out < 0) {
        int failure = errno;
        ::close(in);
        return std::unexpected(platform::fileError(failure, target));
    }
    int failure = 0;
    std::string failedPath = target;
    char buffer[1 << 16];
    for (;;) {
        auto count = ::read(in, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            failure = errno;
            failedPath = source;
            break;
        }
        if (count == 0)
            break;
        for (ssize_t done = 0; done < count && !failure;) {
            auto written = ::write(out, buffer + done, std::size_t(count - done));
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                failure = written < 0 ? errno : EIO;
            else
                done += written;
        }
        if (failure)
            break;
    }
    if (!failure && ::fsync(out) != 0)
        failure = errno;
    if (::close(out) != 0 && !failure)
        failure = errno;
    ::close(in);
    if (failure) {
        ::unlink(target.c_str());
        return std::unexpected(platform::fileError(failure, failedPath));
    }
    return {};
}

// Puts the staged file at `destination`: over the file that is there (which keeps its permission
// bits), or as a new file when there is none. A name that appears in between is not overwritten.
platform::Result<void> placeFile(const std::string& staging, const std::string& destination)
{
    struct stat existing;
    if (::lstat(destination.c_str(), &existing) == 0) {
        if (S_ISREG(existing.st_mode))
            ::chmod(staging.c_str(), existing.st_mode & 07777);
        if (::rename(staging.c_str(), destination.c_str()) != 0)
            return std::unexpected(platform::fileError(errno, destination));
        return {};
    }
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0)
        return std::unexpected(platform::fileError(errno, destination));
    return {};
}

// Makes the folder of the downloads' temporary files ready: a real folder (not a link), owned by
// this user and open to nobody else, whatever an earlier run or anyone else left there.
platform::Result<void> preparePrivateFolder(const std::string& folder)
{
    if (auto made = posix::makePrivateFolders(folder); !made)
        return made;
    struct stat status;
    if (::lstat(folder.c_str(), &status) != 0)
        return std::unexpected(platform::fileError(errno, folder));
    if (!S_ISDIR(status.st_mode))
        return std::unexpected(platform::fileError(ENOTDIR, folder));
    if (status.st_uid != ::geteuid())
        return std::unexpected(platform::fileError(EACCES, folder));
    if ((status.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
        return std::unexpected(platform::fileError(errno, folder));
    return {};
}

bool isDownloadTemporary(std::string_view name)
{
    return name.starts_with(kTemporaryPrefix)
        && (name.ends_with(kTemporarySuffix) || name.ends_with(std::string(kTemporarySuffix) + kWebKitPartSuffix));
}

} // namespace

std::string VelmorApp::downloadsFolder()
{
    return runtimeFolder() + "/downloads";
}

void VelmorApp::removeDownloadLeftovers()
{
    // The folder is opened without following a link; only the downloads' own names are removed.
    int folder = ::open(downloadsFolder().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return;
    DIR* entries = ::fdopendir(folder);
    if (!entries) {
        ::close(folder);
        return;
    }
    std::vector<std::string> leftovers;
    while (const dirent* entry = ::readdir(entries)) {
        if (isDownloadTemporary(entry->d_name))
            leftovers.emplace_back(entry->d_name);
    }
    for (const auto& name : leftovers)
        ::unlinkat(::dirfd(entries), name.c_str(), 0);
    ::closedir(entries);
}

void VelmorApp::navigationDidBecomeDownload(platform::WebView&, std::shared_ptr<platform::Download> download)
{
    if (download)
        m_downloads.insert(std::move(download));
}

void VelmorApp::decideDownloadDestination(platform::Download& download, const std::string& suggestedFilename,
    std::function<void(std::optional<std::string>)> completion)
{
    if (!m_window || pagePanelIsOpen()) {
        completion(std::nullopt);
        return;
    }
    platform::SavePanelSpec panel;
    panel.suggestedName = suggestedFilename;
    std::weak_ptr<VelmorApp> weak = weak_from_this();
    const platform::SystemInfo* files = &m_files; // the platform's, which outlives this object
    platform::Download* key = &download;
    m_platform.dialogs().beginSavePanel(*m_window, std::move(panel),
        [weak, files, key, open = pagePanelOpened(), folder = downloadsFolder(), completion = std::move(completion)](
            std::optional<std::string> chosen) mutable {
            open.reset();
            if (!chosen) {
                completion(std::nullopt);
                return;
            }
            auto self = weak.lock();
            // The bytes arrive in a folder of the user's own, not in the shared temporary folder.
            if (auto prepared = preparePrivateFolder(folder); !prepared) {
                completion(std::nullopt);
                if (self && self->m_window) {
                    platform::AlertSpec alert;
                    alert.message = kSaveFailedMessage;
                    alert.informativeText = prepared.error().localizedDescription;
                    self->m_platform.dialogs().beginAlertSheet(
                        *self->m_window, std::move(alert), [](platform::AlertResult) {});
                }
                return;
            }
            auto temporary = folder + "/" + kTemporaryPrefix + files->makeUuid() + kTemporarySuffix;
            // A download that already ended is no longer followed; recording it would leave an
            // entry nothing removes.
            if (self
                && std::ranges::any_of(self->m_downloads, [key](const auto& tracked) { return tracked.get() == key; }))
                self->m_downloadDestinations[key] = DownloadDestination { temporary, *chosen };
            completion(temporary);
        });
}

void VelmorApp::downloadDidFinish(platform::Download& download)
{
    std::erase_if(m_downloads, [&](const auto& tracked) { return tracked.get() == &download; });
    auto entry = m_downloadDestinations.find(&download);
    if (entry == m_downloadDestinations.end())
        return;
    auto [temporary, destination] = entry->second;
    m_downloadDestinations.erase(entry);

    removeStagingLeftovers(posix::parentFolder(destination));
    auto staging = posix::parentFolder(destination) + "/" + std::string(kStagingPrefix) + m_files.makeUuid()
        + std::string(kStagingSuffix);
    auto saved = copyFile(temporary, staging);
    if (saved)
        saved = placeFile(staging, destination);
    if (saved) {
        auto revealId = m_files.makeUuid();
        m_savedExports[revealId] = destination;
        if (m_webView) {
            auto url = m_webView->url();
            if (url && isLocal(*url)) {
                if (auto statement = pageEventStatement(
                        "pennakor-export-saved", { { "revealId", revealId }, { "path", destination } }))
                    m_webView->evaluateJavaScript(*statement);
            }
        }
    } else {
        ::unlink(temporary.c_str());
        if (m_window) {
            platform::AlertSpec alert;
            alert.message = kSaveFailedMessage;
            alert.informativeText = saved.error().localizedDescription;
            m_platform.dialogs().beginAlertSheet(*m_window, std::move(alert), [](platform::AlertResult) {});
        }
    }
    ::unlink(temporary.c_str());
    ::unlink(staging.c_str());
}

void VelmorApp::downloadDidFail(platform::Download& download, const platform::Error& error)
{
    std::erase_if(m_downloads, [&](const auto& tracked) { return tracked.get() == &download; });
    if (auto entry = m_downloadDestinations.find(&download); entry != m_downloadDestinations.end()) {
        ::unlink(entry->second.temporary.c_str());
        m_downloadDestinations.erase(entry);
    }
    if (error.code == platform::Error::kCancelled || !m_window)
        return;
    platform::AlertSpec alert;
    alert.message = kSaveFailedMessage;
    alert.informativeText = error.localizedDescription;
    m_platform.dialogs().beginAlertSheet(*m_window, std::move(alert), [](platform::AlertResult) {});
}

} // namespace zv
