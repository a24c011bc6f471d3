#pragma once

#include "platform/HttpSession.h"
#include "platform/Updater.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zv::updates {

class GrowingFileHash;

struct DownloadPlan {
    std::string url; // https with a host; checked again for every redirect
    std::uint64_t size = 0; // signed archive size
    std::string sha256; // signed, lower-case hex
    std::string partPath; // "<staging>/download/<sha256>.part"
    double idleTimeout = 30;
    std::string userAgent;
};

// How a download ended: the archive is complete and matches (error 0), the user cancelled
// (cancelled), or it failed with an engine error.
struct DownloadResult {
    bool cancelled = false;
    platform::UpdateError error;
    bool ok() const { return !cancelled && error.code == 0; }
};

// Fetches the signed archive into its ".part" file. An existing ".part" of the same release is
// resumed with a Range request (a 200 answer or a Content-Range not starting where the file ends
// starts over). The hash is computed while the bytes arrive, the existing prefix first. Bytes past
// the signed size stop at once (4032); an early end keeps a non-empty file (4031); a mismatch deletes it
// (4033), after one fresh try when the download had resumed. At most 5 redirects, each to https
// with a host.
class ArchiveDownload : public std::enable_shared_from_this<ArchiveDownload> {
public:
    using Progress = std::function<void(std::uint64_t received, std::uint64_t total)>;
    using Done = std::function<void(DownloadResult)>;

    static std::shared_ptr<ArchiveDownload> start(
        std::shared_ptr<platform::HttpSession> session, DownloadPlan plan, Progress progress, Done done);
    ~ArchiveDownload();

    // Stops the transfer; `done` then reports a cancellation. The ".part" file stays.
    void cancel();

    // Public for make_shared; use start().
    ArchiveDownload(std::shared_ptr<platform::HttpSession> session, DownloadPlan plan, Progress progress, Done done);

private:
    void begin(bool fresh);
    void request(const std::string& url);
    bool onResponse(const platform::HttpResponse& head);
    bool onData(std::string_view bytes);
    void onFinished(platform::Result<void> result);
    void finish(DownloadResult result);
    void fail(std::int64_t code, bool removePart, int status = 0);
    bool resetFile();
    void startWriteBack();

    std::shared_ptr<platform::HttpSession> m_session;
    DownloadPlan m_plan;
    Progress m_progress;
    Done m_done;
    std::shared_ptr<platform::HttpTransfer> m_transfer;
    int m_fd = -1;
    std::unique_ptr<GrowingFileHash> m_hash;
    std::uint64_t m_received = 0;
    std::uint64_t m_requestedFrom = 0;
    std::uint64_t m_flushedTo = 0; // handed to the kernel for writing back up to here
    static constexpr std::uint64_t kWriteBackStep = 8u << 20;
    int m_redirects = 0;
    bool m_resumed = false;
    bool m_freshTried = false;
    bool m_restartFromZero = false;
    bool m_cancelled = false;
    bool m_finished = false;
    std::int64_t m_pendingCode = 0;
    int m_pendingStatus = 0;
    bool m_pendingRemove = false;
    std::string m_redirectTo;
    // The address of the request in flight: a relative Location is resolved against it.
    std::string m_currentUrl;
    unsigned m_generation = 0;
};

} // namespace zv::updates
