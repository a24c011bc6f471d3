/*
 * Runs the update engine end to end against a real HTTPS server on loopback, with real archives
 * and folders under /tmp, while the platform's loop, bundle and windows are fakes. The fixture
 * writes an installed build 5 and a saved build 4, serve() publishes a signed feed with its
 * archive, and engine() creates the engine on first use. Tests therefore arrange options, bundle
 * info and settings before that first use. Pressing the fake window's buttons then drives a
 * session while the loop is pumped. Results are read from the recorded delegate calls, the
 * window's contents, the server's request log and snapshots of the folders.
 */
#include "updates/engine/UpdateEngine.h"
#include "ArchiveBuilder.h"
#include "LoopbackServer.h"
#include "UpdateTestKeys.h"
#include "platform/gtk/GlibPump.h"
#include "platform/gtk/GtkHttpSession.h"
#include "support/ClosedPort.h"
#include "support/FakePlatform.h"
#include "updates/VelmorUpdates.h"
#include "updates/engine/ArchiveExtraction.h"
#include "updates/engine/UpdateEngineOptions.h"
#include "updates/engine/UpdaterSettings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace zv;
using namespace zv::updates;
using namespace zv::updates::testing;
using platform::UpdateButton;

// The space in the name runs through the app's path and the staging folder's path, so both are
// tested with one.
const std::string kName = "Zorvanti Local.app";
const std::string kIdentifier = "com.pennakor.zorvanti";

// A file that cannot be opened gives an empty string and no error, so callers must expect a
// missing file to look like an empty one.
std::string readFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Every entry under `root`: type, permission bits and content hash (or link target).
std::map<std::string, std::string> snapshot(const fs::path& root)
{
    std::map<std::string, std::string> entries;
    if (!fs::exists(root))
        return entries;
    for (auto& entry : fs::recursive_directory_iterator(root)) {
        // lstat describes a link itself and not its target, so a file swapped for a link to equal
        // content still shows up as a change. The mode holds the type and the permission bits in
        // one decimal number: a regular file with 0755 is octal 100755, stored as "33261" before
        // its hash.
        struct stat info { };
        lstat(entry.path().c_str(), &info);
        std::string value = std::to_string(info.st_mode);
        if (S_ISREG(info.st_mode))
            value += " " + sha256Hex(readFile(entry.path()));
        else if (S_ISLNK(info.st_mode))
            value += " -> " + fs::read_symlink(entry.path()).string();
        // Keys are relative to the root, and the map sorts them, so two snapshots compare equal
        // whatever order the folder is walked in.
        entries[fs::relative(entry.path(), root).string()] = value;
    }
    return entries;
}

// One object takes both delegate roles, so the calls of the updater and of the user driver land in
// one list and their order can be compared. Assigning a fresh RecordingDelegate clears the record
// in place; the object keeps its address, so an engine that is still running goes on reporting to
// it.
class RecordingDelegate final : public platform::UpdaterDelegate, public platform::UserDriverDelegate {
public:
    std::vector<std::string> calls;
    // Kept apart from the call list so that a wait can end on an abort with whatever code, and the
    // test can then check code and text.
    std::optional<platform::UpdateError> abortError;
    // With true, the relaunch waits until the test calls resume, which lets the state before
    // arming be checked.
    bool postpone = true;
    bool showScheduled = true;
    std::function<void()> resume;

    std::vector<std::string> allowedSystemProfileKeys() override { return {}; }
    void didFindValidUpdate(const platform::UpdateItem& item) override
    {
        // Version and build are part of the recorded text, for example "found 1.6.0 6", so a
        // comparison of the list also checks what was offered.
        calls.push_back("found " + item.displayVersion + " " + std::to_string(item.build));
    }
    void didNotFindUpdate(const platform::UpdateError&) override { calls.push_back("not found"); }
    void willDownloadUpdate(const platform::UpdateItem&) override { calls.push_back("will download"); }
    void didDownloadUpdate(const platform::UpdateItem&) override { calls.push_back("downloaded"); }
    void willExtractUpdate(const platform::UpdateItem&) override { calls.push_back("will extract"); }
    void didExtractUpdate(const platform::UpdateItem&) override { calls.push_back("extracted"); }
    void userDidCancelDownload() override { calls.push_back("cancelled"); }
    void didAbort(const platform::UpdateError& error) override
    {
        abortError = error;
        calls.push_back("abort " + std::to_string(error.code));
    }
    bool shouldPostponeRelaunch(const platform::UpdateItem&, std::function<void()> callback) override
    {
        calls.push_back("postpone?");
        // The callback is kept before the answer is given, and whatever the answer is, so that a
        // test can call it after the button press has returned.
        resume = std::move(callback);
        return postpone;
    }
    void willFinishUpdateSession() override { calls.push_back("session end"); }
    bool supportsGentleScheduledReminders() override { return true; }
    bool shouldHandleShowingScheduledUpdate(const platform::UpdateItem&, bool) override
    {
        calls.push_back("scheduled?");
        return showScheduled;
    }
    void willShowUpdate(const platform::UpdateItem&, bool) override { calls.push_back("will show"); }

    // Compares whole strings: "found" does not match "found 1.6.0 6". It looks through the entire
    // record, so a call from an earlier session counts until the record is cleared.
    bool saw(const std::string& call) const { return std::find(calls.begin(), calls.end(), call) != calls.end(); }
};

// Fixture for the engine's tests. Several tests call SetUp and TearDown themselves for each row;
// this gives a new folder, server, bundle info and set of paths, but leaves m_delegate, m_platform
// and m_key as they are, so such tests reset the delegate on their own.
class UpdateEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X's, so it needs a writable array and not a
        // literal. It creates the folder with mode 0700, which the test of the try-out authority
        // relies on.
        char pattern[] = "/tmp/zv-engine-XXXXXX";
        m_root = mkdtemp(pattern);
        // The authority is made first, because the server is handed the same folder; its ca.pem is
        // what the options trust further down.
        makeAuthority(m_root);
        m_server = std::make_unique<LoopbackServer>(m_root);
        m_app = m_root / "Apps" / kName;
        m_builds = m_root / "support" / "builds";
        writeApp(m_app, "1.5.0", 5);
        // An older saved build in a folder named version-build, the same form as the plan's old
        // build id "1.5.0-5". Failing updates must leave it alone just as they leave the app.
        writeApp(m_builds / "1.4.0-4" / kName, "1.4.0", 4);

        auto& bundle = m_platform.fakeBundle();
        bundle.setBundlePath(m_app.string());
        bundle.setExecutablePath((m_app / "Contents/MacOS/Zorvanti").string());
        // Needs the running server, since the feed address contains its URL. The public half of
        // m_key is what feeds are checked against.
        bundle.setInfoDictionary({ { "CFBundleIdentifier", kIdentifier }, { "CFBundleShortVersionString", "1.5.0" },
            { "CFBundleVersion", "5" }, { "PNKUpdateFeedURL", m_server->url("/feed") },
            { "PNKUpdatePublicKey", m_key.publicKeyBase64() } });
        platform::HttpConfiguration trusted;
        // The HTTP session is the real GTK one, so TLS, redirects and timeouts are tested as they
        // happen on a connection.
        m_platform.setHttpSessionFactory([this](const platform::HttpConfiguration& configuration) {
            return gtk::makeGtkHttpSession(configuration);
        });
        // Real network traffic is handled in GLib's main context. Without this pump it would stand
        // still while a test waits in the fake loop.
        m_platform.fakeLoop().addPump([] { return gtk::iterateMainContext(false); });

        m_options.trustedCertificates = (m_root / "ca.pem").string();
        // Short limits, so that a server that stays silent ends the check well before waitFor
        // gives up.
        m_options.feedIdleTimeout = 1;
        m_options.feedTotalTimeout = 2;
        m_options.downloadIdleTimeout = 1;
        // Settings live inside the test folder, so a row can start without remembered feed
        // sequences by deleting "config".
        m_options.settingsPath = (m_root / "config" / "updater.json").string();
        // Arming just records the plan and disarming clears it, so m_armed shows at each moment
        // whether quitting would install something.
        m_options.armInstall = [this](const InstallPlan& plan) { m_armed = plan; };
        m_options.disarmInstall = [this] { m_armed.reset(); };
        // Taken last, when both apps are fully written; later comparisons look for a difference in
        // type, permissions, content or link target.
        m_before = snapshot(m_app);
        m_buildsBefore = snapshot(m_builds);
    }

    // The engine goes first, since it may still have a request open to the server, and the folder
    // goes last because both work in it. A second call does no harm: the pointers are already null
    // and remove_all accepts a missing folder. Tests that end their rows with TearDown rely on
    // this.
    void TearDown() override
    {
        m_engine.reset();
        m_server.reset();
        fs::remove_all(m_root);
    }

    static void writeApp(const fs::path& app, const std::string& version, int build)
    {
        fs::create_directories(app / "Contents/MacOS");
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the permissions and the snapshot follow.
        std::ofstream(app / "Contents/Info.plist") << infoPlist(kIdentifier, version, build, "Zorvanti");
        std::ofstream(app / "Contents/MacOS/Zorvanti") << "#!/bin/sh\nexit 0\n";
        fs::permissions(app / "Contents/MacOS/Zorvanti", fs::perms(0755));
    }

    // Creates and starts the engine on the first call and returns the same one afterwards.
    // Resetting m_engine and calling this again acts like a restart of the app: the new engine
    // finds the settings and the staging folder that the old one left on disk.
    platform::UpdaterController& engine()
    {
        if (!m_engine) {
            m_engine = makeUpdateEngine(m_platform, m_delegate, m_delegate, m_options);
            auto started = m_engine->updater()->start();
            EXPECT_TRUE(started.has_value());
        }
        return *m_engine;
    }

    // Serves a signed feed for an archive of `entries`; `change` edits the payload last.
    void serve(const std::vector<TarEntry>& entries, const std::function<void(nlohmann::json&)>& change = {},
        ServerAnswer::Mode archiveMode = ServerAnswer::Ranged)
    {
        // Tests may call serve() again for a second release, so the previous upload is removed
        // before the new archive is written.
        auto path = m_root / "upload.tar.zst";
        fs::remove(path);
        writeTarZst(path.string(), entries);
        // The bytes stay in memory because tests derive the part file's name from their hash and
        // build damaged answers from them.
        m_archive = readFile(path);
        // Dates are based on the fake loop's clock, so the feed stays valid however far a test has
        // advanced it.
        auto payload = defaultPayload(m_platform.fakeLoop().now());
        payload["build"] = 6;
        // Size and hash are those of the served bytes. The unpacked size of 1048576 bytes is a
        // ceiling and not an exact sum: the small test app passes under it, while a row that signs
        // 100 fails with 4042.
        payload["archive"] = { { "url", m_server->url("/app.tar.zst") }, { "size", m_archive.size() },
            { "unpacked_size", 1 << 20 }, { "sha256", sha256Hex(m_archive) } };
        // Runs before the feed is signed, so a changed value still carries a valid signature and
        // the failure comes from the value itself.
        if (change)
            change(payload);
        m_server->standing("/feed", { 200, makeFeed(m_key, payload) });
        m_server->standing("/app.tar.zst", { 200, m_archive, archiveMode });
    }

    // Version and build must equal those in the feed. An archive holding 1.6.1 under a feed for
    // 1.6.0 is refused with 4043.
    std::vector<TarEntry> goodApp() const { return appEntries(kName, kIdentifier, "1.6.0", 6); }

    fake::FakeUpdateWindow& window()
    {
        // Expects a window to exist, so a test that wants none asks updateWindows() directly.
        EXPECT_FALSE(m_platform.updateWindows().empty());
        return *m_platform.updateWindows().back();
    }

    // Returns false when the limit passes without the condition coming true, so callers assert the
    // result.
    bool waitFor(const std::function<bool()>& condition) { return m_platform.fakeLoop().runUntil(condition, 20); }
    bool waitForCall(const std::string& call)
    {
        return waitFor([&] { return m_delegate.saw(call); });
    }

    // A user check that installs whatever is offered; returns when the session settled.
    void checkAndInstall()
    {
        // The first wait has three ends: an offer, no update, or an abort. The last two return
        // without a button press and leave the judgement to the test. After an offer the wait
        // lasts until unpacking is done or fails. A failed ASSERT leaves only this helper; the
        // calling test goes on to its own checks.
        engine().checkForUpdates();
        ASSERT_TRUE(waitFor([&] {
            return m_delegate.saw("will show") || m_delegate.saw("not found") || m_delegate.abortError.has_value();
        }));
        if (!m_delegate.saw("will show"))
            return;
        ASSERT_TRUE(window().press(UpdateButton::InstallUpdate));
        ASSERT_TRUE(waitFor([&] { return m_delegate.saw("extracted") || m_delegate.abortError.has_value(); }));
    }

    // A hidden sibling of the app, here "Apps/.Zorvanti Local.app.update". It holds "download"
    // with part files named by hash, "new" with the unpacked app, and the record staged.json.
    fs::path stagingFolder() const { return m_root / "Apps" / ("." + kName + ".update"); }

    fs::path m_root;
    fs::path m_app;
    fs::path m_builds;
    std::unique_ptr<LoopbackServer> m_server;
    // Signs the feeds that serve() publishes. It outlives repeated SetUp calls, which put its
    // public half into the bundle again.
    SigningKey m_key;
    fake::FakePlatform m_platform;
    RecordingDelegate m_delegate;
    UpdateEngineOptions m_options;
    // Declared after the platform, the delegate and the options, so that it is destroyed before
    // them.
    std::unique_ptr<platform::UpdaterController> m_engine;
    std::optional<InstallPlan> m_armed;
    std::string m_archive;
    std::map<std::string, std::string> m_before;
    std::map<std::string, std::string> m_buildsBefore;
};

// One row of a failure table: how to arrange it, and the code (0: no update found) and sentence
// it must end with.
struct FailureRow {
    const char* name;
    // Runs after the row's reset and before the engine exists, so it can change settings, options
    // and bundle info as well as the server's answers.
    std::function<void()> arrange;
    std::int64_t code;
    std::string description;
};

// Follows one successful session from the check to the armed plan, and checks at each stage what
// exists on disk and what the window shows.
TEST_F(UpdateEngineTest, UserCheckDownloadsUnpacksAndHandsOverTheInstall)
{
    serve(goodApp());
    engine().checkForUpdates();
    // A session is open from here on, so another check is not offered until it ends.
    EXPECT_FALSE(engine().updater()->canCheckForUpdates());
    EXPECT_EQ(window().content().message, "Checking for updates…");
    ASSERT_TRUE(waitForCall("will show"));
    EXPECT_EQ(window().content().message, "ZORVANTI™ 1.6.0 (build 6) is available. You have 1.5.0 (build 5).");
    // Release notes are shown as literal text, so the markup in them arrives unchanged.
    EXPECT_EQ(window().content().notes, "Faster dubbing.\n<b>not markup</b>");
    EXPECT_EQ(window().content().buttons, (std::vector { UpdateButton::Later, UpdateButton::InstallUpdate }));

    ASSERT_TRUE(window().press(UpdateButton::InstallUpdate));
    ASSERT_TRUE(waitForCall("extracted"));
    // The exact list also shows what is absent: no "scheduled?", because the user asked for this
    // check, and no "session end", because the session now waits for the restart.
    EXPECT_EQ(m_delegate.calls,
        (std::vector<std::string> {
            "found 1.6.0 6", "will show", "will download", "downloaded", "will extract", "extracted" }));
    // The progress text has been replaced by the time unpacking is done, so it is looked for in
    // the window's history. A match of rfind at position 0 means the message starts with that
    // text.
    bool sawDownloading = false;
    for (const auto& content : window().history())
        sawDownloading = sawDownloading || content.message.rfind("Downloading… ", 0) == 0;
    EXPECT_TRUE(sawDownloading);
    EXPECT_EQ(window().content().message, "Version 1.6.0 is ready. The app saves your edits and restarts.");
    EXPECT_TRUE(fs::is_directory(stagingFolder() / "new" / kName / "Contents/MacOS"));
    EXPECT_TRUE(fs::exists(stagingFolder() / "staged.json"));
    // Once the tree is unpacked, the download has served its purpose and is gone.
    EXPECT_FALSE(fs::exists(stagingFolder() / "download" / (sha256Hex(m_archive) + ".part")));
    // The mask drops bits outside the usual nine; what remains must be 0700, access for the owner
    // alone.
    EXPECT_EQ(fs::status(stagingFolder()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(snapshot(m_app), m_before);

    ASSERT_TRUE(window().press(UpdateButton::InstallAndRestart));
    // The button press just asks the delegate. As the delegate postpones, nothing is armed yet and
    // the session stays open.
    EXPECT_EQ(m_delegate.calls.back(), "postpone?");
    EXPECT_FALSE(m_armed.has_value());
    EXPECT_FALSE(engine().updater()->canCheckForUpdates());
    ASSERT_TRUE(m_delegate.resume);
    // Arms the plan and asks the app to quit within this call; the loop does not have to run in
    // between.
    m_delegate.resume();
    ASSERT_TRUE(m_armed.has_value());
    EXPECT_EQ(m_armed->appFolder, m_app.string());
    EXPECT_EQ(m_armed->stagingFolder, stagingFolder().string());
    EXPECT_EQ(m_armed->bundleName, kName);
    EXPECT_EQ(m_armed->oldBuildId, "1.5.0-5");
    EXPECT_EQ(m_armed->newBuild, 6);
    EXPECT_EQ(m_platform.fakeApplication().terminateRequests(), 1);
    EXPECT_FALSE(m_delegate.saw("session end"));
    auto request = m_server->requestsFor("/feed").at(0);
    EXPECT_EQ(request.headers["user-agent"], "Zorvanti/1.5.0");
}

// Runs each bad feed or archive through a full check and then compares the app, the saved builds
// and the staging folder with what they were. Rows with code 0 are no errors: builds 4 and 5 are
// not above the installed 5, so the check ends with "not found".
TEST_F(UpdateEngineTest, HostileCasesLeaveTheAppAndSavedBuildsUntouched)
{
    SigningKey otherKey;
    auto base = [this] { return goodApp(); };
    // Puts the bad entries behind a complete, valid app, so the refusal comes from the extra
    // entry, and comes after good entries have gone before it.
    auto with = [&](std::vector<TarEntry> extra) {
        auto entries = base();
        entries.insert(entries.end(), extra.begin(), extra.end());
        return entries;
    };
    const FailureRow rows[] = {
        { "bad signature",
            [&] {
                serve(base());
                m_server->standing(
                    "/feed", { 200, makeFeed(m_key, defaultPayload(m_platform.fakeLoop().now()).dump(), true) });
            },
            4021, "The update feed’s signature is not valid." },
        { "wrong key",
            [&] {
                serve(base());
                // Right in form and signed, but with a key the bundle does not name. The build is
                // 6, so the refusal cannot come from the version.
                auto payload = defaultPayload(m_platform.fakeLoop().now());
                payload["build"] = 6;
                m_server->standing("/feed", { 200, makeFeed(otherKey, payload) });
            },
            4021, "The update feed’s signature is not valid." },
        { "downgrade", [&] { serve(base(), [](auto& p) { p["build"] = 4; }); }, 0, "" },
        { "same version", [&] { serve(base(), [](auto& p) { p["build"] = 5; }); }, 0, "" },
        { "hash mismatch",
            [&] {
                serve(base());
                // Flips one bit in the middle byte and keeps the length, so the size check passes
                // and the checksum has to catch it.
                std::string other = m_archive;
                other[other.size() / 2] ^= 0x20;
                m_server->standing("/app.tar.zst", { 200, other });
            },
            4033, "The download does not match its signed checksum." },
        { "path traversal", [&] { serve(with({ fileEntry(kName + "/../../x", "pwned") })); }, 4040,
            "The update archive holds an entry that is not allowed." },
        { "symlink escape",
            [&] {
                // The link comes first, so that the file entry after it would be written through
                // the link and out of the app's folder.
                serve(with({ linkEntry(kName + "/a", "../.."), fileEntry(kName + "/a/x", "pwned") }));
            },
            4040, "The update archive holds an entry that is not allowed." },
        { "link to /etc", [&] { serve(with({ linkEntry(kName + "/etc", "/etc") })); }, 4040,
            "The update archive holds an entry that is not allowed." },
        { "device", [&] { serve(with({ specialEntry(TarEntry::CharDevice, kName + "/null") })); }, 4040,
            "The update archive holds an entry that is not allowed." },
        { "bytes past size",
            [&] {
                serve(base());
                // The signed size still is that of the plain archive, so the eight extra bytes
                // exceed it and the download fails by size.
                m_server->standing("/app.tar.zst", { 200, m_archive + "trailing" });
            },
            4032, "The update is larger than its signed size." },
        { "entries past unpacked size", [&] { serve(base(), [](auto& p) { p["archive"]["unpacked_size"] = 100; }); },
            4042, "The update is larger than its signed size." },
        { "not the app of the feed", [&] { serve(appEntries(kName, kIdentifier, "1.6.1", 6)); }, 4043,
            "The update archive is not a valid app." },
        { "feed redirect",
            [&] {
                serve(base());
                // A feed may not be redirected even to the same server. Archives are judged by the
                // address they are sent to, as the transport test shows.
                m_server->standing(
                    "/feed", { 302, "", ServerAnswer::Whole, { { "Location", m_server->url("/other-feed") } } });
            },
            4013, "The update feed was redirected." },
        { "expired feed",
            [&] { serve(base(), [&](auto& p) { p["expires"] = rfc3339(m_platform.fakeLoop().now() - 1); }); }, 4022,
            "The update feed has expired." },
        { "feed rollback",
            [&] {
                // Remembers sequence 11 for this key, which is above the one in the served feed.
                // It must be on disk before the engine is created; the memory is kept per key
                // hash.
                UpdaterSettings settings;
                settings.sequences[keyHash(m_key.publicKey())] = 11;
                saveUpdaterSettings(*m_options.settingsPath, settings);
                serve(base());
            },
            4023, "The update feed is older than one already seen." },
        { "server silent",
            [&] {
                serve(base());
                // The request is accepted but gets no answer, so the idle limit set in SetUp ends
                // the check.
                m_server->standing("/feed", { 200, "", ServerAnswer::Hold });
            },
            4011, "The update server stopped answering." },
        { "feed status",
            [&] {
                m_server->standing("/feed", { 503, "busy" });
            },
            4012, "The update server answered with status 503." },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Rows share one fixture. Staged files, remembered sequences, the engine and the record of
        // the row before must go, or they would decide this row's result.
        fs::remove_all(stagingFolder());
        fs::remove_all(m_root / "config");
        m_engine.reset();
        m_delegate = RecordingDelegate();
        row.arrange();
        checkAndInstall();
        if (row.code == 0) {
            EXPECT_TRUE(m_delegate.saw("not found"));
            EXPECT_FALSE(m_delegate.abortError.has_value());
            EXPECT_EQ(window().content().message, "You’re up to date.");
        } else {
            ASSERT_TRUE(m_delegate.abortError.has_value());
            EXPECT_EQ(m_delegate.abortError->code, row.code);
            EXPECT_EQ(m_delegate.abortError->description, row.description);
            EXPECT_EQ(window().content().message, row.description);
            EXPECT_EQ(window().content().buttons, std::vector { UpdateButton::Ok });
        }
        EXPECT_EQ(snapshot(m_app), m_before);
        EXPECT_EQ(snapshot(m_builds), m_buildsBefore);
        // Also holds for rows that fail in the middle of unpacking: no half-written tree may stay
        // that a later check could take for a staged update.
        EXPECT_FALSE(fs::exists(stagingFolder() / "new"));
        EXPECT_FALSE(fs::exists(m_root / "x"));
        EXPECT_FALSE(m_armed.has_value());
        // The message stays until the user confirms it; the session ends with that press, and
        // checks are possible again.
        ASSERT_TRUE(window().press(UpdateButton::Ok));
        EXPECT_EQ(m_delegate.calls.back(), "session end");
        EXPECT_TRUE(engine().updater()->canCheckForUpdates());
    }
}

// Covers failures below the feed's content: trust, connection and redirects, each with its own
// code, so that users and logs can tell them apart.
TEST_F(UpdateEngineTest, TransportFailuresNameTheirCause)
{
    // A loopback port on which nothing listens, so the connection is refused at once and no
    // timeout is needed.
    std::string refused = "https://127.0.0.1:" + std::to_string(fake::closedLoopbackPort());
    const FailureRow rows[] = {
        { "feed from an untrusted server", [&] { m_options.trustedCertificates.reset(); }, 4015,
            "A secure connection to the update server could not be made." },
        { "feed connection refused", [&] { m_platform.fakeBundle().info()["PNKUpdateFeedURL"] = refused + "/feed"; },
            4016, "The update server could not be reached." },
        { "archive connection refused",
            [&] { serve(goodApp(), [&](auto& p) { p["archive"]["url"] = refused + "/app.tar.zst"; }); }, 4016,
            "The update server could not be reached." },
        { "archive redirected to http",
            [&] {
                // The result is 4035 and not 4016, the code of an unreachable server: the plain
                // http address is refused for what it is.
                m_server->standing("/app.tar.zst",
                    { 302, "", ServerAnswer::Whole, { { "Location", "http://127.0.0.1:1/app.tar.zst" } } });
            },
            4035, "The download was redirected to an address that is not allowed." },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Rows change the options and the bundle's info, and SetUp writes both anew. TearDown
        // comes first because the fixture has already been set up once.
        TearDown();
        SetUp();
        m_delegate = RecordingDelegate();
        // Publishes a good update first, so that the row then breaks exactly one thing in it.
        serve(goodApp());
        row.arrange();
        checkAndInstall();
        ASSERT_TRUE(m_delegate.abortError.has_value());
        EXPECT_EQ(m_delegate.abortError->code, row.code);
        EXPECT_EQ(m_delegate.abortError->description, row.description);
        EXPECT_EQ(window().content().message, row.description);
        EXPECT_EQ(snapshot(m_app), m_before);
        EXPECT_FALSE(fs::exists(stagingFolder() / "new"));
    }
}

TEST_F(UpdateEngineTest, TruncatedDownloadKeepsItsPartAndTheNextCheckResumesWithRange)
{
    // The server closes the connection after half of the archive.
    serve(goodApp(), {}, ServerAnswer::CloseAtHalf);
    checkAndInstall();
    ASSERT_TRUE(m_delegate.abortError.has_value());
    EXPECT_EQ(m_delegate.abortError->code, 4031);
    EXPECT_EQ(m_delegate.abortError->description, "The download ended early.");
    // The part is named after the signed hash, so what was kept can be matched to the same archive
    // later.
    auto part = stagingFolder() / "download" / (sha256Hex(m_archive) + ".part");
    ASSERT_TRUE(fs::exists(part));
    // Read now, because the second check goes on writing to this file and removes it in the end.
    auto kept = fs::file_size(part);
    EXPECT_FALSE(fs::exists(stagingFolder() / "new"));
    // Ends the failed session; the same engine then runs the second check.
    ASSERT_TRUE(window().press(UpdateButton::Ok));

    m_delegate = RecordingDelegate();
    m_server->standing("/app.tar.zst", { 200, m_archive, ServerAnswer::Ranged });
    checkAndInstall();
    EXPECT_TRUE(m_delegate.saw("extracted"));
    auto requests = m_server->requestsFor("/app.tar.zst");
    ASSERT_EQ(requests.size(), 2u);
    // The range starts at the first missing byte and is open at the end: with 500 bytes kept, the
    // request reads "bytes=500-".
    EXPECT_EQ(requests[1].headers["range"], "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(snapshot(m_app), m_before);
}

// An unpacked update survives the choice of Later. The next check compares hashes and goes
// straight to ready.
TEST_F(UpdateEngineTest, ALaterFeedWithTheSameHashReusesTheUnpackedUpdate)
{
    serve(goodApp());
    checkAndInstall();
    ASSERT_TRUE(m_delegate.saw("extracted"));
    ASSERT_TRUE(window().press(UpdateButton::Later));
    EXPECT_EQ(m_delegate.calls.back(), "session end");

    m_delegate = RecordingDelegate();
    engine().checkForUpdates();
    // Reaches this state without a button press, as nothing has to be downloaded or unpacked
    // again.
    ASSERT_TRUE(waitForCall("extracted"));
    // The three steps between showing and extracted are absent, which proves that the tree was
    // reused.
    EXPECT_EQ(m_delegate.calls, (std::vector<std::string> { "found 1.6.0 6", "will show", "extracted" }));
    EXPECT_EQ(window().content().message, "Version 1.6.0 is ready. The app saves your edits and restarts.");
    EXPECT_EQ(m_server->requestsFor("/app.tar.zst").size(), 1u);
}

TEST_F(UpdateEngineTest, AnUnreadableStagedRecordCountsAsNothingStaged)
{
    // A wrong type, fields with swapped types, an array in place of an object, and text that is
    // not JSON. Each must read as no record and must not break off the check.
    const std::string rows[]
        = { R"({"sha256": 1})", R"({"sha256": "x", "build": "6", "version": 6})", "[1, 2]", "not json" };
    serve(goodApp());
    for (const auto& text : rows) {
        SCOPED_TRACE(text);
        m_engine.reset();
        m_delegate = RecordingDelegate();
        fs::remove_all(stagingFolder());
        // The unpacked folder exists, so the record alone decides whether something counts as
        // staged.
        fs::create_directories(stagingFolder() / "new" / kName);
        std::ofstream(stagingFolder() / "staged.json") << text;
        // Twice: the first check must end, so that a second one can run.
        for (int round = 0; round < 2; ++round) {
            engine().checkForUpdates();
            ASSERT_TRUE(waitForCall("will show"));
            EXPECT_FALSE(m_delegate.saw("extracted"));
            EXPECT_EQ(window().content().buttons, (std::vector { UpdateButton::Later, UpdateButton::InstallUpdate }));
            ASSERT_TRUE(window().press(UpdateButton::Later));
            EXPECT_EQ(m_delegate.calls.back(), "session end");
            EXPECT_TRUE(engine().updater()->canCheckForUpdates());
            // Without this, the wait in the second round would find "will show" from the first and
            // return at once.
            m_delegate.calls.clear();
        }
    }
}

// Answers every quit request as told: at once, or later with a reply.
class QuitAnswer final : public platform::ApplicationDelegate {
public:
    QuitAnswer(platform::Application& application, platform::TerminateReply reply)
        : m_application(application)
        , m_reply(reply)
    {
    }
    void applicationDidFinishLaunching() override { }
    platform::TerminateReply applicationShouldTerminate() override
    {
        ++asked;
        // The refusal is given before Later is returned, so the application receives its reply
        // while it is still asking.
        if (m_reply == platform::TerminateReply::Later)
            m_application.replyToApplicationShouldTerminate(false);
        return m_reply;
    }
    void applicationWillTerminate() override { }
    void applicationShouldHandleReopen() override { }
    // Tests wait for this count to rise, once for each attempt to install.
    int asked = 0;

private:
    platform::Application& m_application;
    platform::TerminateReply m_reply;
};

// Puts VelmorUpdates between the engine and the test, so it is the delegate here and m_delegate
// stays unused. The app refuses to quit after the install was armed; the plan must then be
// withdrawn, or a later ordinary quit would install it.
TEST_F(UpdateEngineTest, ARefusedApprovedQuitDisarmsTheInstallAndReportsIt)
{
    for (auto reply : { platform::TerminateReply::Cancel, platform::TerminateReply::Later }) {
        SCOPED_TRACE(reply == platform::TerminateReply::Cancel ? "cancel" : "later no");
        TearDown();
        SetUp();
        serve(goodApp());
        // A user check from the start, so that its window shows the failure.
        UpdaterSettings settings;
        settings.automaticChecks = false;
        saveUpdaterSettings(*m_options.settingsPath, settings);
        // Created before the updates object and outlives it, since the application calls it during
        // each quit request.
        QuitAnswer answer(m_platform.application(), reply);
        m_platform.fakeApplication().start(answer);
        auto updates = std::make_shared<VelmorUpdates>(m_platform,
            [this](platform::UpdaterDelegate& updaterDelegate, platform::UserDriverDelegate& userDriverDelegate) {
                return makeUpdateEngine(m_platform, updaterDelegate, userDriverDelegate, m_options);
            });
        // "installing" has passed by the time the test looks, so published states are collected
        // and searched afterwards.
        std::vector<nlohmann::json> published;
        updates->onChange = [&](const nlohmann::json& state) { published.push_back(state); };
        // Stands for an app that has nothing left to save and agrees at once.
        updates->prepareForInstall = [](VelmorUpdates::Completion done) { done(true); };
        auto validCheck = [&] {
            bool state = false;
            return updates->validateMenuItem(VelmorUpdates::MenuAction::CheckForUpdates, state);
        };

        updates->checkForUpdates();
        ASSERT_TRUE(waitFor([&] { return updates->snapshot()["phase"] == "available"; }));
        ASSERT_TRUE(window().press(UpdateButton::InstallUpdate));
        ASSERT_TRUE(waitFor([&] { return updates->snapshot()["phase"] == "ready"; }));
        ASSERT_TRUE(window().press(UpdateButton::InstallAndRestart));
        ASSERT_TRUE(waitFor([&] { return answer.asked > 0; }));
        // Lets queued work finish, so that the refusal has reached the engine and the published
        // state before the checks.
        m_platform.fakeLoop().runUntilIdle();

        EXPECT_FALSE(m_platform.fakeApplication().terminated());
        EXPECT_FALSE(m_armed.has_value());
        auto installing = std::find_if(
            published.begin(), published.end(), [](const auto& state) { return state["phase"] == "installing"; });
        ASSERT_NE(installing, published.end());
        EXPECT_EQ(updates->snapshot(),
            (nlohmann::json { { "phase", "error" }, { "errorCode", 4060 }, { "version", "1.6.0" },
                { "message",
                    "Update failed: The app did not close, so the update was not installed. Check again to retry." },
                { "configured", true } }));
        EXPECT_TRUE(validCheck());
        EXPECT_EQ(window().content().message, "The app did not close, so the update was not installed.");

        // The staged update is kept: the next check offers it ready at once, and installing it
        // arms again.
        ASSERT_TRUE(window().press(UpdateButton::Ok));
        updates->checkForUpdates();
        // The new check replaces the error at once, before the loop has run.
        EXPECT_EQ(updates->snapshot()["phase"], "checking");
        ASSERT_TRUE(waitFor([&] { return updates->snapshot()["phase"] == "ready"; }));
        EXPECT_EQ(m_server->requestsFor("/app.tar.zst").size(), 1u);
        ASSERT_TRUE(window().press(UpdateButton::InstallAndRestart));
        ASSERT_TRUE(waitFor([&] { return answer.asked > 1; }));
        // The second refusal ends in the same state as the first, so the user can retry again.
        EXPECT_EQ(updates->snapshot()["errorCode"], 4060);
        EXPECT_FALSE(m_armed.has_value());
        // This object owns the engine here, so TearDown would not release it. It must go before
        // the server and the folder do.
        updates.reset();
    }
}

// A download that passed its checks must not be lost because unpacking failed for lack of room.
TEST_F(UpdateEngineTest, AFullDiskWhileUnpackingKeepsTheVerifiedDownload)
{
    serve(goodApp());
    bool full = true;
    // Replaces the extraction step. The flag is captured by reference, so the test can end the
    // shortage later without building a new engine.
    m_options.extract = [&full](const ExtractPlan& plan) -> std::expected<void, platform::UpdateError> {
        if (full)
            return std::unexpected(platform::UpdateError { 4034, "There is not enough free disk space." });
        return extractArchive(plan);
    };
    checkAndInstall();
    ASSERT_TRUE(m_delegate.abortError.has_value());
    EXPECT_EQ(m_delegate.abortError->code, 4034);
    EXPECT_TRUE(fs::exists(stagingFolder() / "download" / (sha256Hex(m_archive) + ".part")));
    EXPECT_FALSE(fs::exists(stagingFolder() / "new"));
    ASSERT_TRUE(window().press(UpdateButton::Ok));

    // With room again, the kept download is checked and unpacked without fetching it again.
    full = false;
    m_delegate = RecordingDelegate();
    // The same engine tries again: it starts from the kept part and now reaches the real
    // extraction.
    checkAndInstall();
    EXPECT_TRUE(m_delegate.saw("extracted"));
    EXPECT_EQ(m_server->requestsFor("/app.tar.zst").size(), 1u);
    EXPECT_FALSE(fs::exists(stagingFolder() / "download" / (sha256Hex(m_archive) + ".part")));
}

// Puts the wrong kind of thing at three places that staging writes to: folders where the record
// and its temporary file belong, and a file where the download folder belongs.
TEST_F(UpdateEngineTest, WhatStandsWhereStagingWritesIsCleared)
{
    serve(goodApp());
    // Not empty on purpose, since removing a single path fails on a folder with content. This also
    // creates the staging folder, which the stream below needs.
    fs::create_directories(stagingFolder() / "staged.json" / "inner");
    fs::create_directories(stagingFolder() / "staged.json.tmp");
    std::ofstream(stagingFolder() / "download") << "not a folder";
    checkAndInstall();
    // The text after the check is evaluated only when the check fails, so reading the error there
    // is valid.
    EXPECT_FALSE(m_delegate.abortError.has_value()) << m_delegate.abortError->description;
    EXPECT_TRUE(m_delegate.saw("extracted"));
    EXPECT_TRUE(fs::is_regular_file(stagingFolder() / "staged.json"));
    EXPECT_TRUE(fs::is_directory(stagingFolder() / "new" / kName));
}

// Staging keeps files of the offered release only; when nothing is offered, the whole folder goes.
TEST_F(UpdateEngineTest, DownloadsAndTreesOfOtherReleasesAreRemoved)
{
    // An abandoned release: its download ended early, and an older one is still unpacked.
    auto stale = [&] {
        fs::create_directories(stagingFolder() / "download");
        std::ofstream(stagingFolder() / "download" / (std::string(64, 'a') + ".part")) << "abandoned";
        fs::create_directories(stagingFolder() / "new" / kName / "Contents");
        std::ofstream(stagingFolder() / "staged.json")
            << R"({"sha256":")" << std::string(64, 'b') << R"(","version":"1.5.5","build":5})";
    };
    stale();
    // Stops at half, so that the current release leaves a part of its own. The folder must then
    // hold that one file, which shows that the stale one was removed and the new one kept.
    serve(goodApp(), {}, ServerAnswer::CloseAtHalf);
    checkAndInstall();
    ASSERT_TRUE(m_delegate.abortError.has_value());
    EXPECT_EQ(m_delegate.abortError->code, 4031);
    EXPECT_EQ(fs::directory_iterator(stagingFolder() / "download")->path().filename(), sha256Hex(m_archive) + ".part");
    EXPECT_EQ(std::distance(fs::directory_iterator(stagingFolder() / "download"), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists(stagingFolder() / "new"));
    EXPECT_FALSE(fs::exists(stagingFolder() / "staged.json"));
    ASSERT_TRUE(window().press(UpdateButton::Ok));

    // A feed with nothing newer leaves nothing staged, and no staging folder.
    m_delegate = RecordingDelegate();
    serve(goodApp(), [](auto& p) { p["build"] = 5; });
    // Puts the old files back next to the part of the first round, so there is something to clear.
    stale();
    checkAndInstall();
    EXPECT_TRUE(m_delegate.saw("not found"));
    EXPECT_FALSE(fs::exists(stagingFolder()));
    EXPECT_EQ(snapshot(m_app), m_before);
}

TEST_F(UpdateEngineTest, CancelWhileDownloadingEndsWithoutAbort)
{
    serve(goodApp());
    // Replaces the archive's answer, so the download starts but stays open.
    m_server->standing("/app.tar.zst", { 200, "", ServerAnswer::Hold });
    engine().checkForUpdates();
    ASSERT_TRUE(waitForCall("will show"));
    ASSERT_TRUE(window().press(UpdateButton::InstallUpdate));
    // Waits until the request has reached the server, so that Cancel meets a running transfer; it
    // is then pressed before the idle limit can end the download with an error.
    ASSERT_TRUE(waitFor([&] { return !m_server->requestsFor("/app.tar.zst").empty(); }));
    ASSERT_TRUE(window().press(UpdateButton::Cancel));
    ASSERT_TRUE(waitForCall("session end"));
    // A cancel is no failure: the record has "cancelled" and the end of the session, but no abort.
    EXPECT_EQ(m_delegate.calls,
        (std::vector<std::string> { "found 1.6.0 6", "will show", "will download", "cancelled", "session end" }));
    EXPECT_FALSE(window().isVisible());
}

// Room and write access are checked after the user agrees but before a byte is fetched, so a
// hopeless update costs no traffic.
TEST_F(UpdateEngineTest, DiskFaultsComeBeforeAnyDownload)
{
    struct Row {
        const char* name;
        std::function<void()> fault;
        std::int64_t code;
    };
    const Row rows[] = {
        { "read-only parent", [&] { m_options.writable = [](const std::string&) { return false; }; }, 4050 },
        { "too little room",
            [&] {
                // Offers exactly the archive's size plus the signed unpacked size: for an archive
                // of 2000 bytes that is 1050576. This still counts as too little, so the engine
                // wants a margin beyond the plain sum.
                m_options.freeSpace = [this](const std::string&) -> std::optional<std::uint64_t> {
                    return m_archive.size() + (1 << 20);
                };
            },
            4034 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        m_engine.reset();
        m_delegate = RecordingDelegate();
        fs::remove_all(m_root / "config");
        // Clears the hook of the row before, so that each row meets one fault.
        m_options.writable = nullptr;
        m_options.freeSpace = nullptr;
        serve(goodApp());
        row.fault();
        checkAndInstall();
        ASSERT_TRUE(m_delegate.abortError.has_value());
        EXPECT_EQ(m_delegate.abortError->code, row.code);
        EXPECT_FALSE(m_delegate.saw("will download"));
        EXPECT_TRUE(m_server->requestsFor("/app.tar.zst").empty());
        EXPECT_EQ(snapshot(m_app), m_before);
    }
}

// Drives the schedule with the fake clock and counts the feed requests to see when a check really
// ran.
TEST_F(UpdateEngineTest, BackgroundChecksRunDailyAndShowOnlyAnUpdate)
{
    serve(goodApp(), [](auto& p) { p["build"] = 5; });
    engine().updater()->checkInBackground();
    ASSERT_TRUE(waitForCall("session end"));
    EXPECT_EQ(m_delegate.calls, (std::vector<std::string> { "not found", "session end" }));
    // A scheduled check without a result stays silent; no window is even created.
    EXPECT_TRUE(m_platform.updateWindows().empty());
    // The time of the last check is stored, and the daily interval counts from it.
    EXPECT_TRUE(loadUpdaterSettings(*m_options.settingsPath).lastCheck.has_value());

    // Within a day nothing is asked; after it the hourly tick checks again.
    engine().updater()->checkInBackground();
    // 23 hours are 82800 seconds, less than a day, so the ticks in between ask nothing.
    m_platform.fakeLoop().advance(23 * 3600);
    m_platform.fakeLoop().runUntilIdle();
    EXPECT_EQ(m_server->requestsFor("/feed").size(), 1u);

    m_delegate = RecordingDelegate();
    serve(goodApp());
    // The 24th hour completes the 86400 seconds, so this tick checks.
    m_platform.fakeLoop().advance(3600);
    ASSERT_TRUE(waitForCall("will show"));
    EXPECT_EQ(m_server->requestsFor("/feed").size(), 2u);
    // Unlike a user's check, a scheduled one asks the delegate first whether the window may be
    // shown.
    EXPECT_EQ(m_delegate.calls, (std::vector<std::string> { "found 1.6.0 6", "scheduled?", "will show" }));
    EXPECT_TRUE(window().isVisible());

    // Turned off, the schedule asks nothing, and the setting is kept.
    ASSERT_TRUE(window().press(UpdateButton::Later));
    engine().updater()->setAutomaticChecks(false);
    EXPECT_FALSE(loadUpdaterSettings(*m_options.settingsPath).automaticChecks);
    // Two days would be enough for further checks if the schedule were still on.
    m_platform.fakeLoop().advance(2 * 86400);
    m_platform.fakeLoop().runUntilIdle();
    EXPECT_EQ(m_server->requestsFor("/feed").size(), 2u);
}

// A bad feed address or key is refused when a check begins, before a connection is made.
TEST_F(UpdateEngineTest, MalformedConfigurationNeverReachesTheNetwork)
{
    struct Row {
        const char* name;
        const char* key;
        std::string value;
    };
    // The rules are strict: a scheme in capitals is refused although URLs allow it, and so are a
    // key of 31 bytes and a key text with a leading space.
    const Row rows[] = {
        { "plain http", "PNKUpdateFeedURL", "http://127.0.0.1/feed" },
        { "scheme in capitals", "PNKUpdateFeedURL", "HTTPS://127.0.0.1/feed" },
        { "no host", "PNKUpdateFeedURL", "https:///feed" },
        { "short key", "PNKUpdatePublicKey", encodeBase64(std::string(31, '\x01')) },
        { "zero key", "PNKUpdatePublicKey", encodeBase64(std::string(32, '\0')) },
        { "lenient base64", "PNKUpdatePublicKey", " " + encodeBase64(std::string(32, '\x01')) },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        serve(goodApp());
        // Changed after SetUp has written good values and before the engine is created.
        m_platform.fakeBundle().info()[row.key] = row.value;
        m_delegate = RecordingDelegate();
        engine().checkForUpdates();
        // No wait is needed: the abort arrives within the call that starts the check.
        ASSERT_TRUE(m_delegate.abortError.has_value());
        EXPECT_EQ(m_delegate.abortError->code, 4020);
        EXPECT_TRUE(m_server->requests().empty());
        TearDown();
    }
}

// The failure is written down by one run of the app and told to the user by the next, once.
TEST_F(UpdateEngineTest, AnInstallThatFailedAtTheLastExitIsReportedOnceAfterStart)
{
    fs::create_directories(stagingFolder());
    std::ofstream(stagingFolder() / "install.json") << R"({"old_build_id":"1.5.0-5","new_build":6,"failure":4062})";
    // Must run before the engine starts. The running build is 5, the old one in the record, so the
    // new version did not take over and the noted failure is returned.
    ASSERT_EQ(settleInstallAtStart(m_platform.fakeLoop(), m_app.string(), (m_root / "support").string(), 5),
        std::optional<std::int64_t>(4062));
    engine();
    // Nothing is reported from inside the start; the report waits for the loop's next turn.
    EXPECT_FALSE(m_delegate.abortError.has_value());
    m_platform.fakeLoop().runUntilIdle();
    ASSERT_TRUE(m_delegate.abortError.has_value());
    EXPECT_EQ(m_delegate.abortError->code, 4062);
    EXPECT_EQ(m_delegate.abortError->description, "The new version did not start, so this version was kept.");
    // The report does not hold a session open, so the user can check again directly.
    EXPECT_TRUE(engine().updater()->canCheckForUpdates());

    m_engine.reset();
    m_delegate = RecordingDelegate();
    // A further start finds nothing left to report.
    engine();
    m_platform.fakeLoop().runUntilIdle();
    EXPECT_FALSE(m_delegate.abortError.has_value());
}

TEST_F(UpdateEngineTest, ClosingTheWindowMeansLaterAndACheckDuringASessionPresentsIt)
{
    serve(goodApp());
    engine().checkForUpdates();
    ASSERT_TRUE(waitForCall("will show"));
    // Presented once for the check and once more when the update was found.
    EXPECT_EQ(window().presentCount(), 2);
    window().close();
    EXPECT_EQ(m_delegate.calls.back(), "session end");
    EXPECT_TRUE(engine().updater()->canCheckForUpdates());

    // Held feed: the session stays in its check; another user check only raises the window.
    m_delegate = RecordingDelegate();
    m_server->standing("/feed", { 200, "", ServerAnswer::Hold });
    // Raised from 1, so that the idle limit does not end the held check while the test works with
    // it. The engine is rebuilt so that it starts with the new value.
    m_options.feedIdleTimeout = 30;
    m_engine.reset();
    engine().checkForUpdates();
    // The count includes the request of the first session above.
    ASSERT_TRUE(waitFor([&] { return m_server->requestsFor("/feed").size() == 2; }));
    int presented = window().presentCount();
    engine().checkForUpdates();
    EXPECT_EQ(window().presentCount(), presented + 1);
    EXPECT_EQ(window().content().message, "Checking for updates…");
    EXPECT_EQ(m_server->requestsFor("/feed").size(), 2u);
    window().close();
    EXPECT_EQ(m_delegate.calls, std::vector<std::string> { "session end" });
    // The condition is never true, so the loop runs for the full time. This gives a late error
    // from the dropped request the chance to show up, which it must not.
    m_platform.fakeLoop().runUntil([] { return false; }, 0.3);
    EXPECT_FALSE(m_delegate.abortError.has_value());
}

// Without a whole build number, releases cannot be compared, and without the app's folder there is
// nothing to replace, so start() itself fails and checks stay unavailable.
TEST_F(UpdateEngineTest, StartNeedsANumericBuildAndTheAppFolder)
{
    const FailureRow rows[] = {
        { "dotted build", [&] { m_platform.fakeBundle().info()["CFBundleVersion"] = "5.1"; }, 4001,
            "This build has no numeric build number." },
        { "no build", [&] { m_platform.fakeBundle().info().erase("CFBundleVersion"); }, 4001,
            "This build has no numeric build number." },
        { "executable elsewhere", [&] { m_platform.fakeBundle().setExecutablePath("/usr/bin/zorvanti"); }, 4003,
            "The app is not running from its app folder." },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        row.arrange();
        // Created directly, since engine() expects a successful start.
        auto engine = makeUpdateEngine(m_platform, m_delegate, m_delegate, m_options);
        auto started = engine->updater()->start();
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error().code, row.code);
        EXPECT_EQ(started.error().description, row.description);
        EXPECT_FALSE(engine->updater()->canCheckForUpdates());
        TearDown();
    }
}

TEST_F(UpdateEngineTest, TheAppsOwnControllerTrustsTheAuthorityItsInfoNames)
{
    // Without the authority the loopback certificate is unknown, so the handshake fails before any
    // request reaches the server. Only a try-out copy is heard: the authority in "tls/" of the
    // private folder that holds the copy's folder (here m_root, holding "Apps/<name>.app").
    struct Row {
        const char* name;
        std::function<std::optional<std::string>()> value;
        bool trusted;
    };
    // Builds the one layout that is accepted: a folder "tls" with mode 0700 inside the private
    // test folder, with a copy of the authority in it.
    auto tryOutAuthority = [&] {
        fs::create_directories(m_root / "tls");
        fs::permissions(m_root / "tls", fs::perms::owner_all);
        fs::copy_file(m_root / "ca.pem", m_root / "tls/authority.pem");
        return (m_root / "tls/authority.pem").string();
    };
    const Row rows[] = {
        { "the try-out's authority", tryOutAuthority, true },
        { "a link to it in the try-out's folder",
            [&] {
                tryOutAuthority();
                // The link's target is the same file that is refused when it is named directly in
                // the next row, so the place of the named path counts and not where the link
                // leads.
                fs::create_symlink(m_root / "ca.pem", m_root / "tls/ca-link.pem");
                return (m_root / "tls/ca-link.pem").string();
            },
            true },
        { "an authority outside the copy's try-out folder", [&] { return (m_root / "ca.pem").string(); }, false },
        { "a try-out folder others can enter",
            [&] {
                auto path = tryOutAuthority();
                // Opens the folder to mode 0755. The authority is unchanged, but a folder that
                // others can enter no longer counts as private.
                fs::permissions(m_root,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read
                        | fs::perms::others_exec);
                return path;
            },
            false },
        { "an authority folder others can write",
            [&] {
                auto path = tryOutAuthority();
                fs::permissions(m_root / "tls", fs::perms::all);
                return path;
            },
            false },
        { "a path that climbs out",
            [&] {
                tryOutAuthority();
                // Begins with the right folder but leads out of it to a real authority, so
                // comparing the beginning of the path would not be enough.
                return (m_root / "tls/../ca.pem").string();
            },
            false },
        { "no key", [] { return std::nullopt; }, false },
        { "a missing file", [&] { return (m_root / "tls/missing.pem").string(); }, false },
        { "a folder",
            [&] {
                tryOutAuthority();
                fs::create_directories(m_root / "tls/folder.pem");
                return (m_root / "tls/folder.pem").string();
            },
            false },
        { "a relative path",
            [&] {
                fs::create_directories(m_root / "relative");
                fs::copy_file(m_root / "ca.pem", m_root / "relative/ca.pem");
                // With this current folder "ca.pem" names a real authority, so the refusal comes
                // from the path being relative and not from a missing file.
                fs::current_path(m_root / "relative");
                return std::string("ca.pem");
            },
            false },
    };
    auto previous = fs::current_path();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        serve(goodApp());
        // This controller is made without m_options, so its config folder is pointed at the test
        // folder through the environment.
        m_platform.fakeSystem().environmentMap()["XDG_CONFIG_HOME"] = (m_root / "config").string();
        if (auto value = row.value())
            m_platform.fakeBundle().info()["PNKUpdateTrustedCertificates"] = *value;
        else
            m_platform.fakeBundle().info().erase("PNKUpdateTrustedCertificates");
        m_delegate = RecordingDelegate();
        // Uses the app's own way of building the controller, so the trusted authority has to come
        // from the bundle's info.
        m_engine = makeUpdaterController(m_platform, m_delegate, m_delegate);
        ASSERT_TRUE(m_engine->updater()->start().has_value());
        m_engine->checkForUpdates();
        ASSERT_TRUE(waitFor([&] { return m_delegate.saw("will show") || m_delegate.abortError.has_value(); }));
        EXPECT_EQ(m_delegate.saw("will show"), row.trusted);
        EXPECT_EQ(m_server->requestsFor("/feed").size(), row.trusted ? 1u : 0u);
        // Restored before TearDown, because one row has moved into the folder that is deleted
        // there.
        fs::current_path(previous);
        TearDown();
    }
}

} // namespace
