#pragma once

#include "platform/HttpSession.h"
#include "platform/MainLoop.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zv {

namespace platform {
class Platform;
}

// The application's diagnostics service: one object per process that owns the diagnostics root
// folder ("ZORVANTI Diagnostics") and everything stored in it. It records failures as reports,
// keeps the consent state and the run markers, and delivers queued reports to the diagnostics
// service over HTTPS, one per flush().
//
// Everything runs on the main loop; no member may be called from another thread. Time comes only
// from the platform's loop, so the fake clock drives grace, expiry, duplicate window and back-off.
// Every file in the root may have been written by another program (the engine, the uninstall
// script): readers treat anything unexpected as absent and never lose a queued "manual" report.
//
// Members are defined by concern: VelmorDiagnosticsStore.cpp (files, consent, markers, queue,
// lifecycle), VelmorDiagnosticsRecording.cpp (events, record, send policy, fingerprint),
// VelmorDiagnosticsComposition.cpp (machine facts, log clues, snapshot),
// VelmorDiagnosticsFormat.cpp (sanitising, redaction), VelmorDiagnosticsDelivery.cpp (flush,
// upload, history, back-off), VelmorDiagnosticsConsent.cpp (the consent question),
// VelmorDiagnosticsManualReport.cpp (hand-made reports), VelmorDiagnosticsReportWindow.cpp (the
// "Report a problem" window) and VelmorDiagnosticsReportActions.cpp (the editor's report actions).
class VelmorDiagnostics {
public:
    // Files of this size or larger are never parsed and count as absent.
    static constexpr std::size_t kLargestFile = 32768;
    // Interval of the delivery timer that start() schedules.
    static constexpr double kFlushInterval = 20;
    // How many breadcrumbs the trail keeps, and how many frames a report keeps.
    static constexpr std::size_t kTrailLength = 12;
    // record() queues a report only while the queue holds fewer files than this.
    static constexpr std::size_t kQueueLimit = 50;
    // Path of the upload address on the service host.
    static constexpr const char* kServicePath = "/wp-json/zorvanti/v1/diagnostics";

    // `root` is the diagnostics root folder; `engineLog` the engine's log, none in the helper
    // mode. The upload session is made from `configuration` on first use. Queued start-up and
    // engine failure reports wait `recoveryGrace` seconds after the later of their creation and
    // this object's creation. Loads the delivery history from "sent.json"; touches no other file.
    VelmorDiagnostics(platform::Platform& platform, std::string root, std::optional<std::string> engineLog,
        platform::HttpConfiguration configuration = {}, double recoveryGrace = 60);
    ~VelmorDiagnostics();
    VelmorDiagnostics(const VelmorDiagnostics&) = delete;
    VelmorDiagnostics& operator=(const VelmorDiagnostics&) = delete;

    // The eleven diagnostics event names; record() and sanitized() accept no other.
    static const std::set<std::string>& events();

    // The support e-mail address of this build, in lower case.
    static const std::string& supportAddress();

    // --- Store, consent and run markers ---

    const std::string& root() const { return m_root; }
    // True only when "consent.json" holds "enabled": true. Read anew at every call, never cached.
    bool enabled() const;
    // The queue folder: the root plus "pending".
    std::string pending() const;

    // Writes `object` as sorted-key compact JSON to `path`, atomically (a temporary file in the
    // same folder, then a rename), with mode 0600; missing folders are created with mode 0700.
    // On failure sets lastStatus() to the save-failure text and returns false.
    bool write(const nlohmann::json& object, const std::string& path);
    // The JSON object in `path`, or none when the file cannot be read, is not a regular file, holds
    // kLargestFile bytes or more, does not parse or is not an object.
    std::optional<nlohmann::json> read(const std::string& path) const;
    // The entries of the queue folder whose extension is exactly "json" (hidden ones included,
    // their kind untested), sorted by name in code-point order: the order of every queue visit.
    std::vector<std::string> queued() const;

    // Stores the consent choice. Turning it off deletes the markers and "models.json" and every
    // queued report except the "manual" ones; switching it from on to off also cancels an
    // automatic report's upload in flight (a "manual" one is never cancelled).
    void setEnabled(bool value);
    // Writes the run marker "running.json", only with consent.
    void markRunning(bool updating);
    // Start of a run, once per process: reports an uninstall that did not finish and an
    // interrupted run (with consent), writes the run marker, schedules the 20-second delivery
    // timer and flushes once, in the main loop's next turn.
    void start();
    // Normal end of a run: deletes the run marker.
    void stopped();
    // The run marker's path: a quit that installs an update leaves its removal to the install.
    std::string runMarkerPath() const { return file("running.json"); }
    // Writes the uninstall marker "uninstall.json", only with consent.
    void uninstallStarted();
    // The editor loaded again: withdraws queued "startup_failed" and "engine_failed" reports and
    // marks the latest own report of those events as recovered.
    void engineRecovered();

    // --- Recording and send policy ---

    // Adds a breadcrumb, composes the report, replaces "latest-native.json" (whatever the consent)
    // and, with consent and when shouldEmail() allows, queues it and calls flush(). Unknown names
    // and "manual" are ignored.
    void record(const std::string& event, long long code = 0, bool unrecovered = false);
    // The send policy: "manual" reports always; others only when unrecovered, critical and of a
    // sendable event.
    static bool shouldEmail(const nlohmann::json& report);
    // SHA-256 (64 lower-case hex digits) of the sorted-key compact JSON of the report's "event",
    // "code", "reason", "error_type" and the list of its frames' files. Never fails.
    static std::string fingerprint(const nlohmann::json& report);

    // --- Composition ---

    // The seven application and machine facts, queried afresh.
    nlohmann::json metadata() const;
    // "reason" and "frames" from the last 32768 bytes of the engine log, each only when found.
    nlohmann::json logClues() const;
    // The composed, unsanitised report for `event` ("manual" for a hand-made report).
    nlohmann::json snapshot(const std::string& event, long long code) const;

    // --- Format ---

    // The report rebuilt from allowlists with fresh machine facts, or none when its identity
    // ("event", "id", "created") is invalid. Changes no file and no state.
    std::optional<nlohmann::json> sanitized(const nlohmann::json& report) const;
    // Blanks secrets, web addresses, paths and e-mail addresses with "[redacted]".
    static std::string redact(const std::string& text);

    // --- Consent question, report window and the editor's report actions ---

    // Asks once whether critical unrecovered failures may be reported automatically, unless
    // "consent.json" already holds a choice, and stores the answer either way.
    void askConsent();
    // Opens the "Report a problem" window; returns when its last dialog has closed.
    void showReport();
    // Answers one editor report action (the whole message body) with its result dictionary.
    nlohmann::json reportAction(const std::map<std::string, std::string>& body);
    // The report of the last successful "preview" of this run, the only one "send" and "save" use.
    const std::optional<nlohmann::json>& preparedReport() const { return m_preparedReport; }

    // --- Delivery ---

    // Sends at most one queued report and returns at once; the answer arrives later on the loop.
    void flush();
    // The one-line delivery status shown to the user.
    const std::string& lastStatus() const { return m_lastStatus; }
    // "https://" + serviceHost() + kServicePath.
    std::string endpoint() const;
    // Host (and optional ":port") of the diagnostics service; the build setting unless a test
    // points delivery elsewhere (for instance "127.0.0.1:PORT").
    const std::string& serviceHost() const { return m_serviceHost; }
    void setServiceHost(std::string host) { m_serviceHost = std::move(host); }

    // The delay before the next upload after `failures` consecutive failed attempts.
    static double backoffDelay(int failures);

private:
    std::string file(const std::string& name) const;
    // Where a file path lies: below the root (`base` = the root, `relative` = the folders between),
    // or, for a path elsewhere, directly in its own folder.
    struct Place {
        std::string base;
        std::string relative;
        std::string name;
    };
    Place placeOf(const std::string& path) const;
    // Deletes the file (or link) at `path`; never a folder, never through a link below the root.
    void removeFile(const std::string& path) const;
    void loadHistory();
    // Deletes what writes cut short (by a kill or a full disk) left in the root and the queue: the
    // hidden temporary copies of the root's own files and of queued reports, which were never
    // sanitised.
    void removeWriteLeftovers() const;
    void upload(const nlohmann::json& report, const std::string& fingerprint, const std::string& idKey,
        const std::string& queueFile);
    void finishUpload(const platform::Result<platform::HttpResponse>& result, const nlohmann::json& report,
        const std::string& fingerprint, const std::string& idKey, const std::string& queueFile);

    // The status a failed write of a diagnostics file leaves.
    static constexpr const char* kSaveFailed = "Could not save a diagnostic report. You can try Save report.";

    // Hand-made reports (VelmorDiagnosticsManualReport.cpp). The sanitised "manual" report with
    // the user's description and contact, or none when sanitising rejects it. The description is
    // cut further, at a grapheme boundary, as far as its queue file needs to stay readable.
    std::optional<nlohmann::json> manualReport(const std::string& description, const std::string& contact) const;
    // Pretty-printed JSON with sorted keys; none when the report cannot be serialised.
    static std::optional<std::string> reviewText(const nlohmann::json& report);
    // Writes `text` to `path` atomically (a temporary file beside it, then a rename).
    static bool saveCopy(const std::string& text, const std::string& path);
    // Queues `report` under its "id" whatever the consent and the queue's size, sets lastStatus()
    // to `status` when one is given, and sends at once; false (with lastStatus() telling why) when
    // it could not be written or would be too large for read().
    bool queueManualReport(const nlohmann::json& report, const std::optional<std::string>& status = std::nullopt);

    // What a scan learnt of one queue file: its bytes and their sanitised report. Every decision of
    // a scan depends only on the bytes (the machine facts, the application's version and
    // "models.json" only fill the sent copy), so while a file holds the same bytes the next scan
    // reuses the result instead of parsing it again; the report that is sent is sanitised afresh.
    struct ScannedFile {
        std::string bytes;
        nlohmann::json report;
    };
    // Null for a file that cannot be read, is too large, is not a JSON object, or is rejected by
    // sanitising; nothing is kept of such a file.
    const ScannedFile* scannedFile(const std::string& path);
    // True when the queue file holds a JSON object whose "event" is "manual"; read without sanitising.
    bool holdsManualReport(const std::string& path) const;

    platform::Platform& m_platform;
    const std::string m_root;
    std::shared_ptr<platform::Timer> m_timer;
    bool m_sending = false;
    bool m_sendingManual = false; // the upload in flight carries a "manual" report
    bool m_started = false;
    double m_nextAttempt;
    int m_failures = 0;
    double m_recoveryGrace;
    double m_launchedAt;
    std::map<std::string, double> m_history;
    std::vector<nlohmann::json> m_breadcrumbs;
    std::string m_lastStatus = "No reports sent this session.";
    std::string m_serviceHost;
    std::optional<std::string> m_engineLog;
    platform::HttpConfiguration m_configuration;
    std::shared_ptr<platform::HttpSession> m_session;
    std::optional<nlohmann::json> m_preparedReport;
    std::map<std::string, ScannedFile> m_scanned;
    // Callbacks (the delivery timer, upload completions) hold this weakly and do nothing once the
    // object is gone.
    std::shared_ptr<int> m_lifetime = std::make_shared<int>(0);
};

} // namespace zv
