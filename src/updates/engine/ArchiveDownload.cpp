/*
 * Downloads one archive over HTTP into a file that may already hold a prefix, hashing the file as
 * it grows, and reports the outcome once through m_done. begin opens the file and chooses between
 * resuming and starting at zero, request starts one transfer, and onResponse and onData either
 * accept what arrives or record why they stopped. onFinished acts on those records: it fails,
 * follows a redirect, starts again or checks the digest. The file offset, m_received and the hash
 * must agree, so going back to zero is done for all of them together in resetFile.
 */
#include "ArchiveDownload.h"

#include "FeedVerifier.h"
#include "GrowingFileHash.h"
#include "UpdateErrors.h"
#include "platform/Url.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zv::updates {

namespace {

// Compares names without regard to case, as HTTP header names require, and returns the first
// match. An absent header and an empty one look the same to the callers.
std::string headerValue(const platform::HttpResponse& head, const char* name)
{
    for (const auto& [key, value] : head.headers) {
        if (strcasecmp(key.c_str(), name) == 0)
            return value;
    }
    return {};
}

// Writes at the descriptor's current offset and carries on after short writes and EINTR. When it
// returns false, some of the bytes may already be in the file although m_received does not count
// them.
bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

} // namespace

std::shared_ptr<ArchiveDownload> ArchiveDownload::start(
    std::shared_ptr<platform::HttpSession> session, DownloadPlan plan, Progress progress, Done done)
{
    auto download
        = std::make_shared<ArchiveDownload>(std::move(session), std::move(plan), std::move(progress), std::move(done));
    // Kept out of the constructor because request uses weak_from_this, which works only once a
    // shared_ptr owns the object. A file that cannot be opened or is already complete makes `done`
    // run before start returns.
    download->begin(false);
    return download;
}

ArchiveDownload::ArchiveDownload(
    std::shared_ptr<platform::HttpSession> session, DownloadPlan plan, Progress progress, Done done)
    : m_session(std::move(session))
    , m_plan(std::move(plan))
    , m_progress(std::move(progress))
    , m_done(std::move(done))
{
}

// Destroying an unfinished download does not call m_done, and the ".part" file stays for a later
// resume. The transfer's callbacks hold this object weakly, so the caller has to keep the pointer
// from start.
ArchiveDownload::~ArchiveDownload()
{
    if (m_transfer)
        m_transfer->cancel();
    // The hash reads the file: it stops before the file closes.
    m_hash.reset();
    if (m_fd >= 0)
        ::close(m_fd);
}

void ArchiveDownload::cancel()
{
    if (m_finished || m_cancelled)
        return;
    // Set before the transfer is stopped, so that any callback running from here on sees it;
    // onFinished tests it ahead of every other outcome.
    m_cancelled = true;
    if (m_transfer)
        m_transfer->cancel();
}

bool ArchiveDownload::resetFile()
{
    m_received = 0;
    m_flushedTo = 0;
    // A new hash, and the old one stopped before the file shrinks under it.
    m_hash.reset();
    // ftruncate does not move the file offset. Without the seek, the next write would land at the
    // old position and leave a hole of zeros before it.
    bool emptied = ::ftruncate(m_fd, 0) == 0 && ::lseek(m_fd, 0, SEEK_SET) == 0;
    m_hash = std::make_unique<GrowingFileHash>(m_fd);
    return emptied;
}

void ArchiveDownload::begin(bool fresh)
{
    if (m_fd < 0) {
        // There is no O_TRUNC, so an earlier prefix survives, and the mode is read-write because
        // the hash reads through the same descriptor. A fresh try finds m_fd still open and skips
        // this.
        m_fd = ::open(m_plan.partPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_fd < 0) {
            fail(errno == ENOSPC ? kNoDiskSpace : kAppFolderNotChangeable, false);
            return;
        }
    }
    m_received = 0;
    struct stat info { };
    // A file longer than the signed size cannot be a prefix of the archive, so it is emptied
    // rather than resumed. This bound also keeps m_plan.size - m_received in onData from wrapping
    // below zero.
    if (fresh || ::fstat(m_fd, &info) != 0 || !S_ISREG(info.st_mode)
        || static_cast<std::uint64_t>(info.st_size) > m_plan.size) {
        if (!resetFile()) {
            fail(kAppFolderNotChangeable, true);
            return;
        }
    } else {
        // The prefix kept from an earlier attempt is hashed first, while the rest arrives.
        m_hash.reset();
        m_received = static_cast<std::uint64_t>(info.st_size);
        if (::lseek(m_fd, static_cast<off_t>(m_received), SEEK_SET) < 0) {
            fail(kAppFolderNotChangeable, false);
            return;
        }
        m_hash = std::make_unique<GrowingFileHash>(m_fd);
        m_hash->written(m_received);
    }
    m_resumed = m_received > 0;
    m_requestedFrom = m_received;
    m_flushedTo = m_received;
    m_redirects = 0;
    if (m_received == m_plan.size) {
        // Everything is here already: only the check is left.
        onFinished({});
        return;
    }
    request(m_plan.url);
}

void ArchiveDownload::request(const std::string& url)
{
    m_currentUrl = url;
    platform::HttpStreamRequest request;
    request.url = url;
    request.idleTimeout = m_plan.idleTimeout;
    if (!m_plan.userAgent.empty())
        request.headers.emplace_back("User-Agent", m_plan.userAgent);
    if (m_requestedFrom > 0)
        request.headers.emplace_back("Range", "bytes=" + std::to_string(m_requestedFrom) + "-");
    m_pendingCode = 0;
    m_redirectTo.clear();
    m_restartFromZero = false;
    // Each request gets its own number, and callbacks carrying an older one are ignored, so a late
    // call from a replaced transfer cannot write into the file or end the current one.
    unsigned generation = ++m_generation;
    std::weak_ptr<ArchiveDownload> weak = weak_from_this();
    platform::HttpStreamCallbacks callbacks;
    callbacks.onResponse = [weak, generation](const platform::HttpResponse& head) {
        auto self = weak.lock();
        return self && self->m_generation == generation && self->onResponse(head);
    };
    callbacks.onData = [weak, generation](std::string_view bytes) {
        auto self = weak.lock();
        return self && self->m_generation == generation && self->onData(bytes);
    };
    callbacks.onFinished = [weak, generation](platform::Result<void> result) {
        auto self = weak.lock();
        if (self && self->m_generation == generation)
            self->onFinished(std::move(result));
    };
    m_transfer = m_session->stream(std::move(request), std::move(callbacks));
}

bool ArchiveDownload::onResponse(const platform::HttpResponse& head)
{
    if (m_cancelled)
        return false;
    if (head.status >= 300 && head.status < 400) {
        auto location = headerValue(head, "Location");
        if (location.empty()) {
            m_pendingCode = kBadStatus;
            m_pendingStatus = head.status;
            return false;
        }
        // Only https with a host, at most five times.
        auto target = platform::resolveUrl(m_currentUrl, location);
        // The count rises only for targets that pass the first two tests, and the sixth redirect
        // is refused. begin resets it, but a restart from zero inside onFinished does not.
        if (!target || !isHttpsUrlWithHost(*target) || ++m_redirects > 5) {
            m_pendingCode = kDownloadRedirectRefused;
            return false;
        }
        m_redirectTo = *target;
        return false;
    }
    if (head.status == 200) {
        // A 200 carries the whole archive even though a range was asked for, so the kept prefix
        // has to go first or the body would be appended to it.
        if (m_requestedFrom > 0 && !resetFile()) {
            m_pendingCode = kAppFolderNotChangeable;
            return false;
        }
        m_requestedFrom = 0;
        m_resumed = false;
        return true;
    }
    if (head.status == 206 && m_requestedFrom > 0) {
        // The trailing dash makes the number match in full: for a request from 4096, "bytes
        // 4096-9999/10000" is accepted, while "bytes 40960-" is not.
        std::string expected = "bytes " + std::to_string(m_requestedFrom) + "-";
        if (headerValue(head, "Content-Range").rfind(expected, 0) == 0)
            return true;
        m_restartFromZero = true;
        return false;
    }
    if (head.status == 416 && m_requestedFrom > 0) {
        m_restartFromZero = true;
        return false;
    }
    m_pendingCode = kBadStatus;
    m_pendingStatus = head.status;
    return false;
}

bool ArchiveDownload::onData(std::string_view bytes)
{
    if (m_cancelled)
        return false;
    // Checked before writing, so the file never grows past the signed size. With a size of 1000
    // and 900 received, 100 more bytes are taken and 101 are refused as a whole.
    if (bytes.size() > m_plan.size - m_received) {
        m_pendingCode = kDownloadTooLarge;
        m_pendingRemove = true;
        return false;
    }
    if (!writeAll(m_fd, bytes)) {
        m_pendingCode = errno == ENOSPC ? kNoDiskSpace : kAppFolderNotChangeable;
        return false;
    }
    m_received += bytes.size();
    // Announced only after the bytes are in the file, since the hash reads them from there.
    m_hash->written(m_received);
    startWriteBack();
    if (m_progress)
        m_progress(m_received, m_plan.size);
    return true;
}

void ArchiveDownload::onFinished(platform::Result<void> result)
{
    m_transfer.reset();
    if (m_cancelled) {
        finish(DownloadResult { true, {} });
        return;
    }
    // The reasons recorded by the callbacks come before `result`, so that a refusal is reported
    // with its own code and not as a transport failure.
    if (m_pendingCode != 0) {
        fail(m_pendingCode, m_pendingRemove, m_pendingStatus);
        return;
    }
    if (!m_redirectTo.empty()) {
        std::string target = std::move(m_redirectTo);
        m_redirectTo.clear();
        request(target);
        return;
    }
    if (m_restartFromZero) {
        if (!resetFile()) {
            fail(kAppFolderNotChangeable, true);
            return;
        }
        // With m_resumed cleared, a later mismatch fails at once: the file then holds no bytes
        // from an earlier attempt that a fresh try could replace.
        m_requestedFrom = 0;
        m_resumed = false;
        request(m_plan.url);
        return;
    }
    if (!result) {
        fail(transportFailureCode(result.error(), kDownloadEndedEarly), false);
        return;
    }
    if (m_received < m_plan.size) {
        fail(kDownloadEndedEarly, false);
        return;
    }
    // Unreadable is as bad as different: the bytes cannot be vouched for.
    auto digest = m_hash->finish();
    // The fsync comes before success is reported, so a finished archive has been handed to the
    // disk. If it fails, the download takes the same path as a wrong digest.
    if (digest == m_plan.sha256 && ::fsync(m_fd) == 0) {
        finish(DownloadResult {});
        return;
    }
    if (m_resumed && !m_freshTried) {
        // The kept prefix may be what is wrong: one fresh try from zero.
        m_freshTried = true;
        begin(true);
        return;
    }
    fail(kChecksumMismatch, true);
}

// Acts once 8 MiB (8388608 bytes) or more have arrived since the last step. If m_received goes
// from 0 to 9000000, all of that is handed over and the next step waits for 17388608.
void ArchiveDownload::startWriteBack()
{
    // Has the kernel write what arrived while the rest downloads, so that the closing fsync finds
    // little left to do. Only a hint: a failure shows in that fsync.
    if (m_received < m_flushedTo + kWriteBackStep)
        return;
    ::sync_file_range(
        m_fd, static_cast<off_t>(m_flushedTo), static_cast<off_t>(m_received - m_flushedTo), SYNC_FILE_RANGE_WRITE);
    m_flushedTo = m_received;
}

// Removes the file when asked to or when nothing was received, except that kAppFolderNotChangeable
// alone leaves an empty one. The unlink works while m_fd is still open; finish closes it
// afterwards.
void ArchiveDownload::fail(std::int64_t code, bool removePart, int status)
{
    // An empty ".part" holds nothing worth resuming.
    if (removePart || (m_received == 0 && code != kAppFolderNotChangeable))
        ::unlink(m_plan.partPath.c_str());
    finish(DownloadResult { false, updateError(code, status) });
}

void ArchiveDownload::finish(DownloadResult result)
{
    if (m_finished)
        return;
    // Set before the transfer is cancelled and `done` is called, so a nested call to finish or
    // cancel returns at once.
    m_finished = true;
    if (m_transfer) {
        m_transfer->cancel();
        m_transfer.reset();
    }
    m_hash.reset();
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    // Moved to a local so that the function and what it captured stay alive during the call, even
    // if the receiver drops its pointer to this download. The file is already closed by then.
    auto done = std::move(m_done);
    m_done = nullptr;
    if (done)
        done(std::move(result));
}

} // namespace zv::updates
