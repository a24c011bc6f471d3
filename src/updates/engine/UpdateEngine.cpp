/*
 * Checks a feed against a public key, downloads and unpacks the release it offers beside the app,
 * and arms an install for the app's exit. The engine runs one session at a time, and the session's
 * stage decides what the window shows and what its buttons and its close do. A session started by
 * the user or by the timer goes through fetchFeed, onFeed, startDownload, onDownloaded and
 * onExtracted, or from onFeed straight to ready when the release is already unpacked. It waits for
 * the user at the offer and again before the restart. Checks do nothing until start() has
 * succeeded.
 */
#include "UpdateEngine.h"

#include "ArchiveDownload.h"
#include "ArchiveExtraction.h"
#include "FeedVerifier.h"
#include "UpdateEngineOptions.h"
#include "UpdateErrors.h"
#include "UpdaterSettings.h"
#include "platform/Url.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gnu/libc-version.h>
#include <sstream>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace zv::updates {

namespace {

namespace fs = std::filesystem;
using platform::UpdateButton;
using platform::UpdateError;
using platform::UpdateItem;
using platform::UpdateWindowContent;

// Seconds between background checks, measured from the last check of either kind, user or
// background.
constexpr double kCheckInterval = 24 * 3600;
// The timer only asks whether a check is due; checkInBackground decides. A check can therefore
// start up to one tick late: after a check at 10:30, with ticks on the hour, the 10:00 tick next
// day is 23.5 hours on and passes, and the 11:00 tick starts it.
constexpr double kScheduleTick = 3600;
// Room asked for beyond the archive and its unpacked tree: 256 MiB, or 268,435,456 bytes.
constexpr std::uint64_t kSpareBytes = 256ULL << 20;

// Uses decimal megabytes rounded to the nearest whole one: 1,499,999 bytes give "1 MB", 1,500,000
// give "2 MB" and anything under half a megabyte gives "0 MB".
std::string megabytes(std::uint64_t bytes)
{
    return std::to_string(static_cast<std::uint64_t>(std::llround(static_cast<double>(bytes) / 1e6))) + " MB";
}

// Accepts plain decimal digits and nothing else: "210" gives 210 and "007" gives 7, while "1.2",
// "-3", " 5" and empty text give no value.
std::optional<std::int64_t> wholeNumber(const std::optional<std::string>& text)
{
    // Eighteen digits reach at most 999,999,999,999,999,999, which fits in 64 signed bits, so
    // stoll below cannot throw for range.
    if (!text || text->empty() || text->size() > 18)
        return std::nullopt;
    for (char c : *text) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    return std::stoll(*text);
}

std::string defaultArch()
{
    utsname name {};
    if (::uname(&name) != 0)
        return {};
    return name.machine;
}

// HTTP header names are case-insensitive, hence strcasecmp. The first match wins, and a missing
// header reads the same as an empty one.
std::string headerValue(const platform::HttpResponse& head, const char* name)
{
    for (const auto& [key, value] : head.headers) {
        if (strcasecmp(key.c_str(), name) == 0)
            return value;
    }
    return {};
}

// Writes a sibling temporary file and renames it over the target, so a reader finds the old text
// or the whole new text and never a half-written one. On failure the temporary is removed and the
// old file stays as it was.
bool writeFileAtomically(const std::string& path, const std::string& text)
{
    std::string temporary = path + ".tmp";
    ::unlink(temporary.c_str());
    // The unlink above clears a leftover from an earlier run, which O_EXCL would otherwise refuse.
    // O_EXCL and O_NOFOLLOW make sure the descriptor belongs to a file created here.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // A short write counts as a failure. The data is synced before the rename, so that the new
    // name does not come to stand for contents not yet on disk.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    // The close comes first in the expression so that the descriptor is released even when the
    // write has failed.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// No lock guards the members. The extraction handed to runInBackground works on copies and posts
// its result back to the main loop, and the rest of the work stays off that background task. Keep
// it so when adding steps. The platform and both delegates are held by reference and must outlive
// the engine.
class UpdateEngine final : public platform::UpdaterController, public platform::Updater {
public:
    UpdateEngine(platform::Platform& platform, platform::UpdaterDelegate& updaterDelegate,
        platform::UserDriverDelegate& userDriverDelegate, UpdateEngineOptions options)
        : m_platform(platform)
        , m_delegate(updaterDelegate)
        , m_driver(userDriverDelegate)
        , m_options(std::move(options))
        , m_alive(std::make_shared<bool>(true))
    {
        const auto& bundle = m_platform.bundle();
        // A feed address that is not HTTPS with a host is left unset. Nothing fails here; the next
        // check ends with kFeedUnreadable, as it does when the key is absent.
        if (auto url = bundle.infoString("PNKUpdateFeedURL"); url && isHttpsUrlWithHost(*url))
            m_feedUrl = *url;
        if (auto key = bundle.infoString("PNKUpdatePublicKey"))
            m_key = publicKeyFromBase64(*key);
        m_identifier = bundle.identifier().value_or("");
        m_version = bundle.infoString("CFBundleShortVersionString").value_or("");
        m_appFolder = bundle.bundlePath();
        m_bundleName = fs::path(m_appFolder).filename().string();
        // A hidden sibling of the app: "/opt/apps/Foo.app" stages in "/opt/apps/.Foo.app.update".
        m_staging = (fs::path(m_appFolder).parent_path() / ("." + m_bundleName + ".update")).string();
        if (!m_options.settingsPath) {
            // XDG_CONFIG_HOME counts only when it is an absolute path; unset, empty or relative
            // values fall back to ".config" in the home folder.
            auto config = m_platform.system().environmentValue("XDG_CONFIG_HOME");
            fs::path base = config && !config->empty() && config->front() == '/'
                ? fs::path(*config)
                : fs::path(m_platform.system().homeDirectory()) / ".config";
            m_options.settingsPath
                = (base / (m_identifier.empty() ? "zorvanti" : m_identifier) / "updater.json").string();
        }
        // From here on, each option the caller left empty gets the real system behaviour, and one
        // that was given is kept. Later code can dereference or call these options without
        // checking them.
        if (!m_options.arch)
            m_options.arch = defaultArch();
        if (!m_options.glibcVersion)
            m_options.glibcVersion = gnu_get_libc_version();
        if (!m_options.freeSpace) {
            m_options.freeSpace = [](const std::string& folder) -> std::optional<std::uint64_t> {
                struct statvfs info { };
                if (::statvfs(folder.c_str(), &info) != 0)
                    return std::nullopt;
                // f_bavail counts the blocks open to an unprivileged user, in units of f_frsize:
                // 1,000,000 blocks of 4096 bytes make 4,096,000,000 bytes.
                return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
            };
        }
        if (!m_options.writable)
            m_options.writable = [](const std::string& folder) { return ::access(folder.c_str(), W_OK) == 0; };
        if (!m_options.armInstall)
            m_options.armInstall = [](const InstallPlan& plan) { armInstallAtExit(plan); };
        if (!m_options.extract)
            m_options.extract = [](const ExtractPlan& plan) { return extractArchive(plan); };
        if (!m_options.disarmInstall)
            m_options.disarmInstall = [] { disarmInstallAtExit(); };
        // Comes after the settings path has been settled above, since it dereferences it.
        m_settings = loadUpdaterSettings(*m_options.settingsPath);
    }

    // Stops the timer and both transfers. The window is held by shared_ptr and may outlast the
    // engine, so its handlers are detached too.
    ~UpdateEngine() override
    {
        *m_alive = false;
        if (m_schedule)
            m_schedule->invalidate();
        if (m_feedTransfer)
            m_feedTransfer->cancel();
        if (m_download)
            m_download->cancel();
        if (m_window) {
            m_window->onButton = nullptr;
            m_window->onClose = nullptr;
        }
    }

    // UpdaterController
    platform::Updater* updater() override { return this; }

    // Does nothing before start(). With a session under way it raises that session's window and
    // starts no second one; a postponed restart is left alone, window and all.
    void checkForUpdates() override
    {
        if (!m_started)
            return;
        if (m_stage != Stage::Idle) {
            // A user check during a session shows where it stands.
            if (m_stage != Stage::Postponed)
                showWindow(true);
            return;
        }
        beginSession(true);
    }

    // Updater
    std::expected<void, UpdateError> start() override
    {
        // The build number is what the feed's offer is measured against, so a bundle without a
        // purely numeric one cannot be updated.
        auto build = wholeNumber(m_platform.bundle().infoString("CFBundleVersion"));
        if (!build)
            return std::unexpected(updateError(kNoNumericBuild));
        // Requires the layout "<name>.app/Contents/MacOS/<executable>", because the install works
        // on the whole app folder. The size test turns down a folder called just ".app", which has
        // the suffix but no name.
        fs::path executable(m_platform.bundle().executablePath());
        fs::path expected = fs::path(m_appFolder) / "Contents" / "MacOS" / executable.filename();
        if (!m_appFolder.ends_with(".app") || m_bundleName.size() <= 4 || executable.lexically_normal() != expected)
            return std::unexpected(updateError(kNotInAppFolder));
        m_build = *build;
        // A second successful call reads the build again but adds no second timer and no second
        // failure report.
        if (!m_started) {
            m_started = true;
            // An install that failed at the last exit is reported once, after start-up is done.
            if (auto failure = takePendingInstallFailure()) {
                std::int64_t code = *failure;
                std::weak_ptr<bool> alive = m_alive;
                m_platform.loop().post([this, alive, code] {
                    if (alive.lock())
                        m_delegate.didAbort(updateError(code));
                });
            }
            std::weak_ptr<bool> alive = m_alive;
            m_schedule = m_platform.loop().every(kScheduleTick, [this, alive] {
                if (alive.lock())
                    checkInBackground();
            });
        }
        return {};
    }

    void checkInBackground() override
    {
        if (!m_started || m_stage != Stage::Idle || !m_settings.automaticChecks)
            return;
        double now = m_platform.loop().now();
        // The last test covers a clock that was set back. With the last check at 1,000,000, a time
        // of 1,050,000 is too early and 1,086,400 is due; 999,000 lies before the last check and
        // is let through, or checks could stop until the clock caught up.
        if (m_settings.lastCheck && now - *m_settings.lastCheck < kCheckInterval && now >= *m_settings.lastCheck)
            return;
        beginSession(false);
    }

    bool automaticChecks() const override { return m_settings.automaticChecks; }

    // Takes effect at the next tick, because the timer keeps running and checkInBackground reads
    // the setting each time.
    void setAutomaticChecks(bool value) override
    {
        m_settings.automaticChecks = value;
        saveUpdaterSettings(*m_options.settingsPath, m_settings);
    }

    bool canCheckForUpdates() const override { return m_started && m_stage == Stage::Idle; }

private:
    // The usual path is Checking, Available, Downloading, Verifying, Preparing, Ready, Postponed.
    // NoUpdate and Error wait for the user to dismiss them. Postponed means a restart was asked
    // for and the app has not quit yet. A new session starts only from Idle.
    enum class Stage {
        Idle,
        Checking,
        NoUpdate,
        Available,
        Downloading,
        Verifying,
        Preparing,
        Ready,
        Error,
        Postponed
    };

    // Wraps a callback that outside code may hold longer than the engine lives. Once the token is
    // gone, the call is dropped and a default value is returned, which for the transfer callbacks
    // below is false. Use it for each callback that touches members.
    template <typename F> auto guarded(F function)
    {
        std::weak_ptr<bool> alive = m_alive;
        return [alive, function = std::move(function)](auto&&... arguments) {
            if (alive.lock())
                return function(std::forward<decltype(arguments)>(arguments)...);
            using Result = decltype(function(std::forward<decltype(arguments)>(arguments)...));
            if constexpr (!std::is_void_v<Result>)
                return Result {};
        };
    }

    void notifySessionChanged()
    {
        if (onSessionChanged)
            onSessionChanged();
    }

    // The stage leaves Idle before the listener is told, so a listener that asks
    // canCheckForUpdates already gets false, and one that calls for another check does not start a
    // second session.
    void beginSession(bool user)
    {
        m_userSession = user;
        m_stage = Stage::Checking;
        m_item = {};
        notifySessionChanged();
        if (user)
            showWindow(true);
        // Without a window nobody could answer it: the session runs as a background one.
        m_userSession = user && m_window;
        fetchFeed();
    }

    // Does nothing when the session is already over, so the delegate hears of the end once. The
    // stage is set to Idle before the window is hidden, so a close event caused by the hiding
    // finds nothing left to do.
    void endSession()
    {
        if (m_stage == Stage::Idle)
            return;
        m_stage = Stage::Idle;
        if (m_window)
            m_window->hide();
        m_delegate.willFinishUpdateSession();
        notifySessionChanged();
    }

    // Reports a failure and shows it when the window belongs to this session; `present` raises a
    // window that was put away.
    void abort(const UpdateError& error, bool present = false)
    {
        // Stored before the window is shown, because content() takes the error text from it.
        m_error = error;
        m_delegate.didAbort(error);
        // A background session counts as seen once its window is up. With no visible window and no
        // user waiting, the failure goes to the delegate alone and the session ends.
        if (m_userSession || (m_window && m_window->isVisible())) {
            m_stage = Stage::Error;
            showWindow(present);
        } else {
            endSession();
        }
    }

    std::string userAgent() const { return "Zorvanti/" + (m_version.empty() ? std::string("0") : m_version); }

    void fetchFeed()
    {
        m_checkStarted = m_platform.loop().now();
        // Saved before the outcome is known, so a failed check also holds off the next background
        // one for the full interval and a broken server is not asked again at each tick.
        m_settings.lastCheck = m_checkStarted;
        saveUpdaterSettings(*m_options.settingsPath, m_settings);
        if (!m_feedUrl || !m_key) {
            abort(updateError(kFeedUnreadable));
            return;
        }
        // Nothing of the system profile is sent, whatever keys the delegate allows.
        (void)m_delegate.allowedSystemProfileKeys();
        platform::HttpConfiguration configuration;
        configuration.timeout = m_options.feedTotalTimeout;
        configuration.trustedCertificates = m_options.trustedCertificates;
        m_http = m_platform.makeHttpSession(configuration);
        platform::HttpStreamRequest request;
        request.url = *m_feedUrl;
        request.headers.emplace_back("User-Agent", userAgent());
        request.idleTimeout = m_options.feedIdleTimeout;
        request.totalTimeout = m_options.feedTotalTimeout;
        m_feedBody.clear();
        m_feedFailure.reset();
        // Each fetch gets its own number, which its callbacks carry. Cancelling raises the
        // counter: if fetch 4 is cancelled the counter becomes 5, and a late callback still
        // holding 4 is ignored instead of touching the next session.
        unsigned generation = ++m_feedGeneration;
        platform::HttpStreamCallbacks callbacks;
        callbacks.onResponse = guarded([this, generation](const platform::HttpResponse& head) {
            if (generation != m_feedGeneration)
                return false;
            // Redirects are not followed: a 3xx answer fails as kFeedRedirected whether or not it
            // says where to go. Any other status but 200 fails with the status attached.
            if (head.status >= 300 && head.status < 400 && !headerValue(head, "Location").empty())
                m_feedFailure = updateError(kFeedRedirected);
            else if (head.status >= 300 && head.status < 400)
                m_feedFailure = updateError(kFeedRedirected);
            else if (head.status != 200)
                m_feedFailure = updateError(kBadStatus, head.status);
            return !m_feedFailure;
        });
        callbacks.onData = guarded([this, generation](std::string_view bytes) {
            if (generation != m_feedGeneration)
                return false;
            // Tested before the bytes are added, so the body held in memory never grows past
            // kMaxFeedBytes, whatever length the server announced.
            if (m_feedBody.size() + bytes.size() > kMaxFeedBytes) {
                m_feedFailure = updateError(kFeedTooLarge);
                return false;
            }
            m_feedBody.append(bytes);
            return true;
        });
        callbacks.onFinished = guarded([this, generation](platform::Result<void> result) {
            if (generation != m_feedGeneration)
                return;
            m_feedTransfer.reset();
            // A failure recorded by the callbacks above is looked at before the transport's own
            // result, since refusing the answer may also end the transfer with an error that says
            // less.
            if (m_feedFailure) {
                abort(*m_feedFailure);
                return;
            }
            if (!result) {
                // No session is ended here for a cancelled transfer; the Cancel button has done
                // that itself in onButton.
                if (result.error().isCancelled())
                    return;
                abort(updateError(transportFailureCode(result.error(), kConnectionLost)));
                return;
            }
            // Whatever goes wrong in reading the answer ends the session with an error, never
            // leaves it checking.
            try {
                onFeed();
            } catch (const std::exception&) {
                abort(updateError(kFeedUnreadable));
            }
        });
        m_feedTransfer = m_http->stream(std::move(request), std::move(callbacks));
    }

    void onFeed()
    {
        FeedContext context;
        context.identifier = m_identifier;
        context.runningBuild = m_build;
        context.arch = *m_options.arch;
        context.glibcVersion = *m_options.glibcVersion;
        context.now = m_checkStarted;
        // The highest sequence seen is kept per key, under the key's hash, so a change of key
        // starts a count of its own.
        std::string hash = keyHash(*m_key);
        if (auto it = m_settings.sequences.find(hash); it != m_settings.sequences.end())
            context.highestSequence = it->second;
        auto outcome = verifyFeed(m_feedBody, *m_key, context);
        if (!outcome) {
            abort(outcome.error());
            return;
        }
        // The stored number only grows and is saved only when it does: with 12 stored, a feed
        // numbered 12 writes nothing and one numbered 13 is saved. This happens even when the feed
        // offers no update.
        if (!context.highestSequence || outcome->feed.sequence > *context.highestSequence) {
            m_settings.sequences[hash] = outcome->feed.sequence;
            saveUpdaterSettings(*m_options.settingsPath, m_settings);
        }
        if (!outcome->offersUpdate) {
            pruneStaging(false);
            m_delegate.didNotFindUpdate(UpdateError { 0, "" });
            if (m_userSession) {
                m_stage = Stage::NoUpdate;
                showWindow(false);
            } else {
                endSession();
            }
            return;
        }
        // Has to come before pruneStaging(true), stagedMatches and partPath, which all read the
        // offered release from m_feed.
        m_feed = outcome->feed;
        m_item = UpdateItem { m_feed.version, m_feed.build, m_feed.releaseNotes, m_feed.archive.size };
        m_delegate.didFindValidUpdate(m_item);
        pruneStaging(true);
        // Asked after pruning, so it sees what is left. A match means this very release was
        // unpacked in an earlier session, and the download is skipped.
        bool reuse = stagedMatches();
        if (!m_userSession) {
            (void)m_driver.supportsGentleScheduledReminders();
            // The delegate may take over showing a scheduled update, or hold it back, by answering
            // false. The session then ends, but a tree already unpacked stays for a later check.
            // User sessions do not ask.
            if (!m_driver.shouldHandleShowingScheduledUpdate(m_item, true)) {
                endSession();
                return;
            }
        }
        m_driver.willShowUpdate(m_item, false);
        if (reuse) {
            m_delegate.didExtractUpdate(m_item);
            m_stage = Stage::Ready;
        } else {
            m_stage = Stage::Available;
        }
        showWindow(true);
        // An offer nobody can see could never be answered, and the session would block all later
        // checks.
        if (!m_window)
            endSession();
    }

    std::string stagedJsonPath() const { return m_staging + "/staged.json"; }
    std::string newFolder() const { return m_staging + "/new"; }
    // Named after the archive's hash, so partial files of different releases never mix and
    // pruneStaging can tell which one to keep.
    std::string partPath() const { return m_staging + "/download/" + m_feed.archive.sha256 + ".part"; }

    // True when the staging record names the offered release by hash, build and version and the
    // unpacked app is there. The record is written last and removed first, so its presence stands
    // for a finished tree.
    bool stagedMatches() const
    {
        std::ifstream file(stagedJsonPath(), std::ios::binary);
        if (!file)
            return false;
        std::stringstream text;
        text << file.rdbuf();
        // An unreadable record, or one of the wrong shape, is as good as none.
        auto json = nlohmann::json::parse(text.str(), nullptr, false);
        if (!json.is_object())
            return false;
        auto sha256 = json.find("sha256"), build = json.find("build"), version = json.find("version");
        if (sha256 == json.end() || !sha256->is_string() || build == json.end() || !build->is_number_integer()
            || version == json.end() || !version->is_string())
            return false;
        struct stat info { };
        // lstat does not follow links, so a symbolic link in the app's place is not taken for the
        // unpacked folder.
        return sha256->get<std::string>() == m_feed.archive.sha256 && build->get<std::int64_t>() == m_feed.build
            && version->get<std::string>() == m_feed.version
            && ::lstat((newFolder() + "/" + m_bundleName).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }

    // Removes the downloads and the unpacked tree of every release but the one the verified feed
    // offers (`keepOffered`; none otherwise), then the download folder and the staging folder once
    // empty. An install record means an install is being settled: its trees are left to it.
    void pruneStaging(bool keepOffered)
    {
        std::error_code ignored;
        std::string keep = keepOffered ? m_feed.archive.sha256 + ".part" : std::string();
        std::string download = m_staging + "/download";
        // With the error code passed, a missing download folder gives an empty loop and no
        // exception.
        for (const auto& entry : fs::directory_iterator(download, ignored)) {
            if (keep.empty() || entry.path().filename() != keep)
                fs::remove_all(entry.path(), ignored);
        }
        struct stat record { };
        bool installing = ::lstat((m_staging + "/install.json").c_str(), &record) == 0;
        // The order of the tests matters: when nothing is offered, stagedMatches is not asked, as
        // m_feed may still describe an earlier offer.
        if (!installing && (!keepOffered || !stagedMatches())) {
            fs::remove_all(stagedJsonPath(), ignored);
            fs::remove_all(newFolder(), ignored);
        }
        ::rmdir(download.c_str());
        ::rmdir(m_staging.c_str());
    }

    // The staging folder beside the app, on its file system, private to the user.
    std::optional<UpdateError> prepareStaging()
    {
        std::string parent = fs::path(m_appFolder).parent_path().string();
        if (!m_options.writable(parent))
            return updateError(kAppFolderNotChangeable);
        // An archive of 100,000,000 bytes that unpacks to 250,000,000 needs 618,435,456 bytes
        // free, because archive and tree exist side by side while unpacking.
        std::uint64_t needed = m_feed.archive.size + m_feed.archive.unpackedSize + kSpareBytes;
        auto free = m_options.freeSpace(parent);
        if (!free || *free < needed)
            return updateError(kNoDiskSpace);
        // A folder left by an earlier session is welcome, so EEXIST is no error; the tests below
        // then decide whether what stands there can be used.
        if (::mkdir(m_staging.c_str(), 0700) != 0 && errno != EEXIST)
            return updateError(kAppFolderNotChangeable);
        struct stat staging {
        }, app {};
        // Asks for a real folder and not a link, owned by this user and on the same device as the
        // app. A different device would rule out moving the new tree into place by a plain rename.
        if (::lstat(m_staging.c_str(), &staging) != 0 || !S_ISDIR(staging.st_mode) || staging.st_uid != ::geteuid()
            || ::stat(m_appFolder.c_str(), &app) != 0 || staging.st_dev != app.st_dev)
            return updateError(kAppFolderNotChangeable);
        ::chmod(m_staging.c_str(), 0700);
        std::string download = m_staging + "/download";
        struct stat folder { };
        // Whatever stands where the download folder belongs, in this private folder, is cleared.
        if (::lstat(download.c_str(), &folder) == 0 && !S_ISDIR(folder.st_mode))
            ::unlink(download.c_str());
        if ((::mkdir(download.c_str(), 0700) != 0 && errno != EEXIST) || ::lstat(download.c_str(), &folder) != 0
            || !S_ISDIR(folder.st_mode))
            return updateError(kAppFolderNotChangeable);
        return std::nullopt;
    }

    void startDownload()
    {
        // Nothing is fetched and the delegate hears of no download until the staging folder and
        // the disk space are in order.
        if (auto error = prepareStaging()) {
            abort(*error);
            return;
        }
        m_delegate.willDownloadUpdate(m_item);
        m_stage = Stage::Downloading;
        // Reset before the window is drawn, or the bar would open at the figure of the previous
        // download.
        m_received = 0;
        showWindow(false);
        DownloadPlan plan;
        plan.url = m_feed.archive.url;
        plan.size = m_feed.archive.size;
        plan.sha256 = m_feed.archive.sha256;
        plan.partPath = partPath();
        plan.idleTimeout = m_options.downloadIdleTimeout;
        plan.userAgent = userAgent();
        platform::HttpConfiguration configuration;
        // The session timeout is never below one second: 0.2 becomes 1, while 30 stays 30.
        configuration.timeout = std::max(m_options.downloadIdleTimeout, 1.0);
        configuration.trustedCertificates = m_options.trustedCertificates;
        m_downloadHttp = m_platform.makeHttpSession(configuration);
        m_download
            = ArchiveDownload::start(m_downloadHttp, plan, guarded([this](std::uint64_t received, std::uint64_t) {
                  m_received = received;
                  if (m_stage == Stage::Downloading)
                      showWindow(false);
              }),
                guarded([this](DownloadResult result) {
                    try {
                        onDownloaded(std::move(result));
                    } catch (const std::exception&) {
                        abort(updateError(kAppFolderNotChangeable));
                    }
                }));
    }

    void onDownloaded(DownloadResult result)
    {
        // Released first, so a button pressed from here on finds no transfer to cancel.
        m_download.reset();
        if (result.cancelled) {
            m_delegate.userDidCancelDownload();
            endSession();
            return;
        }
        if (!result.ok()) {
            abort(result.error);
            return;
        }
        m_delegate.didDownloadUpdate(m_item);
        m_stage = Stage::Verifying;
        showWindow(false);
        m_delegate.willExtractUpdate(m_item);
        m_stage = Stage::Preparing;
        showWindow(false);

        // Whatever is in the way of the unpacked tree and its record goes, folders included.
        std::error_code ignored;
        // The record goes before the tree it describes. If the app stops in between, no record is
        // left vouching for a tree that is half removed or half unpacked.
        fs::remove_all(stagedJsonPath(), ignored);
        fs::remove_all(stagedJsonPath() + ".tmp", ignored);
        fs::remove_all(newFolder(), ignored);
        if (::mkdir(newFolder().c_str(), 0700) != 0) {
            abort(updateError(kAppFolderNotChangeable));
            return;
        }
        ExtractPlan plan { partPath(), newFolder(), m_bundleName, m_feed.archive.unpackedSize };
        auto extract = m_options.extract;
        std::string app = newFolder() + "/" + m_bundleName;
        std::string identifier = m_identifier, version = m_feed.version;
        std::int64_t build = m_feed.build;
        std::weak_ptr<bool> alive = m_alive;
        platform::MainLoop& loop = m_platform.loop();
        // The background task uses copies and the main loop, never the engine's members, because
        // the engine may be destroyed meanwhile. `this` is touched only in the posted step, after
        // the token has been found alive. The loop itself has to outlive the task.
        loop.runInBackground([this, alive, &loop, plan, extract, app, identifier, version, build] {
            auto result = extract(plan);
            // The unpacked app is checked for identity, version and build only when extraction
            // succeeded; otherwise the extraction error is the one passed on.
            if (result)
                result = checkUnpackedApp(app, identifier, version, build);
            loop.post([this, alive, result] {
                if (alive.lock())
                    onExtracted(result);
            });
        });
    }

    void onExtracted(const std::expected<void, UpdateError>& result)
    {
        // A verified download is kept when the archive was fine but unpacking it could not finish
        // here (a full disk, a folder that cannot be written): the next try unpacks it again.
        bool archiveAtFault
            = !result && result.error().code != kNoDiskSpace && result.error().code != kAppFolderNotChangeable;
        if (result || archiveAtFault)
            ::unlink(partPath().c_str());
        if (!result) {
            std::error_code ignored;
            fs::remove_all(newFolder(), ignored);
            abort(result.error());
            return;
        }
        nlohmann::json staged = { { "sha256", m_feed.archive.sha256 }, { "version", m_feed.version },
            { "build", m_feed.build }, { "sequence", m_feed.sequence }, { "feed", m_feedBody } };
        // Written only after the tree has been unpacked and checked, since a later session trusts
        // the record to mean just that. If it cannot be written, the tree is removed too, as
        // nothing would vouch for it.
        if (!writeFileAtomically(stagedJsonPath(), staged.dump())) {
            std::error_code ignored;
            fs::remove_all(newFolder(), ignored);
            abort(updateError(kAppFolderNotChangeable));
            return;
        }
        m_delegate.didExtractUpdate(m_item);
        m_stage = Stage::Ready;
        showWindow(false);
    }

    void installAndRestart()
    {
        InstallPlan plan;
        plan.appFolder = m_appFolder;
        plan.stagingFolder = m_staging;
        plan.bundleName = m_bundleName;
        // Version and build joined by a hyphen: version "1.4" with build 210 gives "1.4-210".
        plan.oldBuildId = m_version + "-" + std::to_string(m_build);
        plan.newBuild = m_feed.build;
        // Set before the delegate is asked, so a check made while the restart is put off does not
        // begin a new session.
        m_stage = Stage::Postponed;
        if (m_window)
            m_window->hide();
        platform::Platform& platform = m_platform;
        auto arm = m_options.armInstall;
        std::weak_ptr<bool> alive = m_alive;
        // The delegate may keep this and call it much later, so it holds its own copies of the
        // plan and the arming function. The install is armed before the quit is requested, because
        // terminate() may not leave time afterwards.
        auto resume = [this, alive, plan, arm, &platform] {
            arm(plan);
            // A quit that ends with the application staying must not leave the install armed for
            // the next ordinary quit.
            platform.application().onTerminationRefused = [this, alive] {
                if (alive.lock())
                    onQuitRefused();
            };
            platform.application().terminate();
        };
        // True means the delegate will call `resume` when it is ready; false means the restart
        // goes ahead now.
        if (!m_delegate.shouldPostponeRelaunch(m_item, resume))
            resume();
    }

    void onQuitRefused()
    {
        // The handler is meant for this one quit, so it is taken off before anything else and does
        // not answer for a later refusal.
        m_platform.application().onTerminationRefused = nullptr;
        if (m_stage != Stage::Postponed)
            return;
        m_options.disarmInstall();
        // The window was put away for the restart; it comes back with the reason. The staged
        // update stays, and the next check offers it ready to install.
        abort(updateError(kQuitRefused), true);
    }

    // What a button does depends on the stage first. A press that arrives after the stage has
    // moved on is judged by the new stage, so a late Cancel during Preparing does nothing.
    void onButton(UpdateButton button)
    {
        switch (m_stage) {
        case Stage::Checking:
            if (button == UpdateButton::Cancel) {
                // Raised before the transfer is cancelled, so callbacks fired from within cancel()
                // already count as stale.
                ++m_feedGeneration;
                if (m_feedTransfer)
                    m_feedTransfer->cancel();
                m_feedTransfer.reset();
                endSession();
            }
            break;
        case Stage::NoUpdate:
        case Stage::Error:
            endSession();
            break;
        case Stage::Available:
            if (button == UpdateButton::InstallUpdate)
                startDownload();
            else
                endSession();
            break;
        case Stage::Downloading:
            // The session is not ended here. The cancelled result reaches onDownloaded, which
            // tells the delegate and then ends it.
            if (m_download)
                m_download->cancel();
            break;
        case Stage::Ready:
            if (button == UpdateButton::InstallAndRestart)
                installAndRestart();
            else
                endSession();
            break;
        case Stage::Verifying:
        case Stage::Preparing:
        case Stage::Postponed:
        case Stage::Idle:
            break;
        }
    }

    void onClose()
    {
        // Closing means Later or Cancel; while verifying or preparing the work goes on unseen.
        switch (m_stage) {
        case Stage::Checking:
            onButton(UpdateButton::Cancel);
            break;
        case Stage::Downloading:
            onButton(UpdateButton::Cancel);
            break;
        case Stage::NoUpdate:
        case Stage::Error:
            onButton(UpdateButton::Ok);
            break;
        case Stage::Available:
        case Stage::Ready:
            onButton(UpdateButton::Later);
            break;
        default:
            break;
        }
    }

    // Builds the whole window from the current stage each time, so no part of an earlier stage
    // lingers. Set the stage and the fields it shows before calling showWindow.
    UpdateWindowContent content() const
    {
        UpdateWindowContent content;
        std::string running = m_version + " (build " + std::to_string(m_build) + ")";
        switch (m_stage) {
        case Stage::Checking:
            content.message = "Checking for updates…";
            content.bar = UpdateWindowContent::Bar::Pulsing;
            content.buttons = { UpdateButton::Cancel };
            break;
        case Stage::NoUpdate:
            content.message = "You’re up to date.";
            content.detail = "ZORVANTI™ " + running;
            content.buttons = { UpdateButton::Ok };
            break;
        case Stage::Available:
            content.message = "ZORVANTI™ " + m_item.displayVersion + " (build " + std::to_string(m_item.build)
                + ") is available. You have " + running + ".";
            content.notes = m_item.releaseNotes;
            content.buttons = { UpdateButton::Later, UpdateButton::InstallUpdate };
            break;
        case Stage::Downloading:
            content.message = "Downloading… " + megabytes(m_received) + " of " + megabytes(m_feed.archive.size);
            content.bar = UpdateWindowContent::Bar::Fraction;
            // A size of zero gives an empty bar instead of a division by zero.
            content.fraction
                = m_feed.archive.size ? static_cast<double>(m_received) / static_cast<double>(m_feed.archive.size) : 0;
            content.buttons = { UpdateButton::Cancel };
            break;
        case Stage::Verifying:
            content.message = "Verifying…";
            content.bar = UpdateWindowContent::Bar::Pulsing;
            break;
        case Stage::Preparing:
            content.message = "Preparing…";
            content.bar = UpdateWindowContent::Bar::Pulsing;
            break;
        case Stage::Ready:
            content.message = "Version " + m_item.displayVersion + " is ready. The app saves your edits and restarts.";
            content.buttons = { UpdateButton::Later, UpdateButton::InstallAndRestart };
            break;
        case Stage::Error:
            content.message = m_error.description;
            content.buttons = { UpdateButton::Ok };
            break;
        case Stage::Idle:
        case Stage::Postponed:
            break;
        }
        return content;
    }

    // With `present` false this only refreshes a window that exists and never creates one, which
    // keeps background sessions out of sight until there is an offer. The window is made once and
    // reused, hidden between sessions. If the platform supplies none, the call has no effect.
    void showWindow(bool present)
    {
        if (!m_window) {
            if (!present)
                return;
            m_window = m_platform.makeUpdateWindow();
            if (!m_window)
                return;
            m_window->onButton = guarded([this](UpdateButton button) { onButton(button); });
            m_window->onClose = guarded([this] { onClose(); });
        }
        m_window->show(content(), present);
    }

    platform::Platform& m_platform;
    platform::UpdaterDelegate& m_delegate;
    platform::UserDriverDelegate& m_driver;
    UpdateEngineOptions m_options;
    // Callbacks hold weak references to this token. It must stay unshared, as another owner would
    // keep it alive past the engine and let their calls through.
    std::shared_ptr<bool> m_alive;

    std::optional<std::string> m_feedUrl;
    std::optional<PublicKey> m_key;
    std::string m_identifier;
    std::string m_version;
    std::int64_t m_build = 0;
    std::string m_appFolder;
    std::string m_bundleName;
    std::string m_staging;
    UpdaterSettings m_settings;

    bool m_started = false;
    // Also false for a user's check that could not get a window.
    bool m_userSession = false;
    Stage m_stage = Stage::Idle;
    std::shared_ptr<platform::Timer> m_schedule;
    std::shared_ptr<platform::UpdateWindow> m_window;

    // One clock reading serves both as the saved time of the last check and as the time the feed
    // is verified against.
    double m_checkStarted = 0;
    std::shared_ptr<platform::HttpSession> m_http;
    std::shared_ptr<platform::HttpTransfer> m_feedTransfer;
    // Kept after verification, because onExtracted copies the feed text into the staging record;
    // the next fetch clears it.
    std::string m_feedBody;
    std::optional<UpdateError> m_feedFailure;
    unsigned m_feedGeneration = 0;

    // Filled only from a verified feed that offers an update. It is not cleared at the end of a
    // session, so between sessions it can describe an earlier offer.
    Feed m_feed;
    UpdateItem m_item;
    UpdateError m_error;
    std::shared_ptr<platform::HttpSession> m_downloadHttp;
    std::shared_ptr<ArchiveDownload> m_download;
    std::uint64_t m_received = 0;
};

} // namespace

// The caller owns the result and must keep the platform and both delegates alive as long as it.
// Options left empty are filled in by the constructor.
std::unique_ptr<platform::UpdaterController> makeUpdateEngine(platform::Platform& platform,
    platform::UpdaterDelegate& updaterDelegate, platform::UserDriverDelegate& userDriverDelegate,
    UpdateEngineOptions options)
{
    return std::make_unique<UpdateEngine>(platform, updaterDelegate, userDriverDelegate, std::move(options));
}

namespace {

// The development-only key naming the loopback authority of a try-out copy. A try-out copy is
// told from any other bundle by where it stands: the try-out tool keeps, in one folder private
// to the user, the copy as "<try-out>/<folder>/<name>.app" and its authority as
// "<try-out>/tls/<file>". The key is honoured only for exactly that layout: an absolute, plain
// path (no "." or ".." parts) to a readable regular file in "tls/" beside the copy's folder, with
// the try-out folder owned by this user and closed to everyone else, and "tls/" owned by this user
// and writable by nobody else. A release installed anywhere else ignores the key, so a bundle that
// carried it by mistake never narrows its trust to a file outside its own private try-out.
std::optional<std::string> tryOutAuthority(const std::string& appFolder, const std::optional<std::string>& value)
{
    if (!value || value->empty() || value->front() != '/')
        return std::nullopt;
    fs::path path(*value);
    // A path that normalising would change, such as "/a/x/../b", is turned down and not repaired.
    if (path.lexically_normal() != path)
        return std::nullopt;
    for (const auto& part : path) {
        if (part == "." || part == "..")
            return std::nullopt;
    }
    // Two steps up from the app: "/home/u/try/copy/Foo.app" gives "/home/u/try", so the value must
    // name a file directly in "/home/u/try/tls". For "/apps/Foo.app" the result is the root, which
    // is refused.
    fs::path tryOut = fs::path(appFolder).lexically_normal().parent_path().parent_path();
    if (tryOut.empty() || tryOut == tryOut.root_path() || path.parent_path() != tryOut / "tls")
        return std::nullopt;
    // `closed` holds the permission bits that must be off. Mode 0700 passes 077 but 0750 does not;
    // mode 0755 passes 022 but 0775 does not. lstat keeps a link from standing in for the folder.
    auto privateFolder = [](const fs::path& folder, mode_t closed) {
        struct stat info { };
        return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()
            && (info.st_mode & closed) == 0;
    };
    if (!privateFolder(tryOut, 077) || !privateFolder(tryOut / "tls", 022))
        return std::nullopt;
    struct stat info { };
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(path.c_str(), R_OK) != 0)
        return std::nullopt;
    return *value;
}

} // namespace

// Only the trusted certificates are set here; the other options stay at their defaults and are
// completed by the engine's constructor.
std::unique_ptr<platform::UpdaterController> makeUpdaterController(platform::Platform& platform,
    platform::UpdaterDelegate& updaterDelegate, platform::UserDriverDelegate& userDriverDelegate)
{
    UpdateEngineOptions options;
    // A try-out copy names the loopback authority that signed its server's certificate, since the
    // TLS backend trusts only the system store; the HTTP session then trusts exactly that authority
    // instead of the system store. Any other bundle ignores the key (see tryOutAuthority).
    options.trustedCertificates
        = tryOutAuthority(platform.bundle().bundlePath(), platform.bundle().infoString("PNKUpdateTrustedCertificates"));
    return makeUpdateEngine(platform, updaterDelegate, userDriverDelegate, std::move(options));
}

} // namespace zv::updates
