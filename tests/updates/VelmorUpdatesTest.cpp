/*
 * Checks how VelmorUpdates turns updater callbacks and user actions into snapshots, menu state and
 * calls on the updater. Apart from the decoder test, the tests build a harness whose info
 * dictionary decides whether the gate passes; if it does, a fake updater is made and the test
 * plays its part by emitting callbacks. Where whole snapshots are compared, an error code or
 * version left over from an earlier step is part of the expected result. Installing is the longest
 * path: a postponed relaunch is prepared on a later turn of the fake loop, and the updater resumes
 * only after a positive answer.
 */
#include "updates/VelmorUpdates.h"

#include "support/FakePlatform.h"
#include "support/FakeUpdater.h"
#include "updates/engine/FeedVerifier.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zv {
namespace {

using nlohmann::json;
using platform::UpdateError;
using platform::UpdateItem;

constexpr const char* kFeed = "https://updates.example.test/zorvanti/feed.json";
// 32 bytes 0x01...0x20.
constexpr const char* kKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";

const UpdateItem kItem { "2.5.0", 80, "Faster exports.", 1024 };

// One VelmorUpdates on the fake platform, with a fake updater when the gate passes, and every
// snapshot it publishes.
struct UpdatesHarness {
    // The default dictionary passes the gate. `prepare` lets a test set up the fake updater before
    // VelmorUpdates uses it, which is the only chance to influence the start and the background
    // check made at creation.
    explicit UpdatesHarness(
        json info = { { VelmorUpdates::kFeedUrlKey, kFeed }, { VelmorUpdates::kPublicKeyKey, kKey } },
        std::function<void(fake::FakeUpdater&)> prepare = {})
    {
        // Has to come before VelmorUpdates is made, because the gate has already decided by the
        // time the constructor returns.
        platform.fakeBundle().setInfoDictionary(std::move(info));
        updates = std::make_shared<VelmorUpdates>(platform, fake::FakeUpdater::factory(updater, std::move(prepare)));
        // Attached after construction, so `published` holds nothing from creation. Tests read the
        // state at creation through snapshot() instead. A test that sets its own onChange replaces
        // this one and must fill `published` itself.
        updates->onChange = [this](const json& state) { published.push_back(state); };
    }

    fake::FakeApplication& application() { return platform.fakeApplication(); }

    // The items addMenuItems() appends to an empty menu.
    std::vector<platform::MenuItem> menuItems()
    {
        platform::Menu menu { "ZORVANTI™", {} };
        updates->addMenuItems(menu);
        return menu.items;
    }
    bool checkEnabled()
    {
        // The call needs a variable for the toggle state, but only the returned enabled flag
        // matters for the check item.
        bool state = false;
        return updates->validateMenuItem(VelmorUpdates::MenuAction::CheckForUpdates, state);
    }
    std::string phase() const { return updates->snapshot()["phase"].get<std::string>(); }
    std::string message() const { return updates->snapshot()["message"].get<std::string>(); }
    // Moves the updates into the phase "ready" through the callbacks of one install.
    void reachReady()
    {
        // Publishes five times: available, downloading, verifying twice, then ready. Only the
        // first callback puts the version 2.5.0 into the snapshot; the later ones leave the
        // version as it is.
        updater->emitValidUpdate(kItem);
        updater->emitWillDownload(kItem);
        updater->emitDidDownload(kItem);
        updater->emitWillExtract(kItem);
        updater->emitDidExtract(kItem);
    }

    // Declared first so that it is destroyed last, after the VelmorUpdates that was built on it.
    fake::FakePlatform platform;
    // Filled in by the factory and not owned here. It stays null when the gate refuses the
    // configuration, so a test has to be sure of the gate before using it.
    fake::FakeUpdater* updater = nullptr;
    // Held by a shared pointer that a test can reset while answers and posted tasks are still
    // outstanding.
    std::shared_ptr<VelmorUpdates> updates;
    std::vector<json> published;
};

// Builds the complete snapshot, so comparing with it also catches a missing or an extra field.
// `configured` is derived from the phase: it is false for "unavailable" and true for every other
// phase.
json snapshotOf(const std::string& phase, long long code, const std::string& version, const std::string& message)
{
    return { { "phase", phase }, { "errorCode", code }, { "version", version }, { "message", message },
        { "configured", phase != "unavailable" } };
}

TEST(VelmorUpdatesTest, GateAcceptsOnlyAnHttpsFeedWithAHostAndAStrictNonZeroThirtyTwoByteKey)
{
    struct Case {
        const char* name;
        json info;
        bool configured;
    };
    // Apart from the first two, each case spoils one thing and keeps the other setting valid or
    // absent. Keys of 31, 32 and 33 bytes all take 11 groups of 4, or 44 characters, in Base64, so
    // the length of the text cannot tell them apart and the decoded size has to be checked. The
    // scheme must be in lower case, and user information alone does not count as a host.
    const Case cases[] = {
        { "valid", { { "PNKUpdateFeedURL", kFeed }, { "PNKUpdatePublicKey", kKey } }, true },
        { "port and IPv6 host",
            { { "PNKUpdateFeedURL", "https://[::1]:8443/feed.json" }, { "PNKUpdatePublicKey", kKey } }, true },
        { "plain http",
            { { "PNKUpdateFeedURL", "http://updates.example.test/feed.json" }, { "PNKUpdatePublicKey", kKey } },
            false },
        { "upper-case scheme",
            { { "PNKUpdateFeedURL", "HTTPS://updates.example.test/f" }, { "PNKUpdatePublicKey", kKey } }, false },
        { "mixed-case scheme",
            { { "PNKUpdateFeedURL", "Https://updates.example.test/f" }, { "PNKUpdatePublicKey", kKey } }, false },
        { "no host", { { "PNKUpdateFeedURL", "https:///feed.json" }, { "PNKUpdatePublicKey", kKey } }, false },
        { "no authority", { { "PNKUpdateFeedURL", "https:feed.json" }, { "PNKUpdatePublicKey", kKey } }, false },
        { "only user info", { { "PNKUpdateFeedURL", "https://user@/feed" }, { "PNKUpdatePublicKey", kKey } }, false },
        { "no scheme", { { "PNKUpdateFeedURL", "updates.example.test/feed.json" }, { "PNKUpdatePublicKey", kKey } },
            false },
        { "blank in address",
            { { "PNKUpdateFeedURL", "https://updates.example.test/a b" }, { "PNKUpdatePublicKey", kKey } }, false },
        { "feed missing", { { "PNKUpdatePublicKey", kKey } }, false },
        { "feed not a string", { { "PNKUpdateFeedURL", 42 }, { "PNKUpdatePublicKey", kKey } }, false },
        { "key missing", { { "PNKUpdateFeedURL", kFeed } }, false },
        { "key not a string", { { "PNKUpdateFeedURL", kFeed }, { "PNKUpdatePublicKey", json::array({ 1, 2 }) } },
            false },
        { "key of 31 bytes",
            { { "PNKUpdateFeedURL", kFeed }, { "PNKUpdatePublicKey", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw==" } },
            false },
        { "key of 33 bytes",
            { { "PNKUpdateFeedURL", kFeed }, { "PNKUpdatePublicKey", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAh" } },
            false },
        { "key of 32 zero bytes",
            { { "PNKUpdateFeedURL", kFeed }, { "PNKUpdatePublicKey", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=" } },
            false },
        { "key with a line break",
            { { "PNKUpdateFeedURL", kFeed },
                { "PNKUpdatePublicKey", "AQIDBAUGBwgJCgsMDQ4PEBESExQV\nFhcYGRobHB0eHyA=" } },
            false },
        { "key with a character outside the alphabet",
            { { "PNKUpdateFeedURL", kFeed }, { "PNKUpdatePublicKey", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHy*=" } },
            false },
        { "key without padding",
            { { "PNKUpdateFeedURL", kFeed }, { "PNKUpdatePublicKey", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA" } },
            false },
        { "key with non-zero unused bits",
            { { "PNKUpdateFeedURL", kFeed }, { "PNKUpdatePublicKey", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyB=" } },
            false },
        { "padding inside the key",
            { { "PNKUpdateFeedURL", kFeed }, { "PNKUpdatePublicKey", "AQ==BAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=" } },
            false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness for each case, since the gate is decided once, at creation.
        UpdatesHarness h(c.info);
        auto snapshot = h.updates->snapshot();
        EXPECT_EQ(snapshot["configured"], c.configured);
        auto items = h.menuItems();
        ASSERT_FALSE(items.empty());
        EXPECT_EQ(items[0].title, "Check for Updates…");
        EXPECT_EQ(items[0].keyEquivalent, "");
        if (c.configured) {
            EXPECT_EQ(snapshot, snapshotOf("idle", 0, "", "Check for a signed ZORVANTI™ update."));
            // Stops the test here if the gate wrongly refused, because the next line goes through
            // the pointer.
            ASSERT_NE(h.updater, nullptr);
            // Creation itself starts the updater, exactly once, before any check is asked for.
            EXPECT_EQ(h.updater->starts(), 1);
            ASSERT_EQ(items.size(), 2U);
            EXPECT_EQ(items[1].title, "Automatically Check for Updates");
            EXPECT_EQ(items[1].kind, platform::MenuItem::Kind::Toggle);
        } else {
            EXPECT_EQ(snapshot,
                snapshotOf("unavailable", 0, "", "Signed app updates are not configured in this development build."));
            EXPECT_EQ(h.updater, nullptr);
            EXPECT_EQ(items.size(), 1U);
            // The check item stays usable without a configuration, because choosing it is what
            // brings up the notice that updates are not configured.
            EXPECT_TRUE(items[0].enabled());
        }
        // Nothing is logged or published by the gate itself.
        EXPECT_TRUE(h.application().systemLog().empty());
    }
}

TEST(VelmorUpdatesTest, StrictBase64DecodesPaddedTextAndRefusesEverythingElse)
{
    // The gate and the updater read the key with this one decoder.
    EXPECT_EQ(updates::decodeBase64Strict("Zm9vYg=="), std::optional<std::string>("foob"));
    EXPECT_EQ(updates::decodeBase64Strict("Zm9vYmE="), std::optional<std::string>("fooba"));
    EXPECT_EQ(updates::decodeBase64Strict("Zm9vYmFy"), std::optional<std::string>("foobar"));
    // The last two look well formed but have bits set that no byte uses. In "Yg==" the "g" is 32,
    // or 100000, and its low four bits are unused; "h" is 33 and sets the lowest of them. In
    // "YmE=" the "E" is 4, or 000100, with two unused bits, and "F" is 5. Accepting these would
    // give several texts for the same bytes. The others have a wrong length, blanks, misplaced
    // padding or characters of the URL alphabet.
    for (const char* bad :
        { "Zm9vYg=", "Zm9v Yg==", " Zm9vYg==", "Zm9vYg===", "Zm=vYg==", "Zm9vYg-_", "====", "Zm9vYh==", "Zm9vYmF=" }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(updates::decodeBase64Strict(bad).has_value());
    }
}

TEST(VelmorUpdatesTest, BackgroundCheckAtCreationOnlyWithAutomaticChecksOn)
{
    for (bool automatic : { false, true }) {
        SCOPED_TRACE(automatic);
        // The setting has to be made in `prepare`, since the background check is decided during
        // construction and a later change would come too late for it.
        UpdatesHarness h({ { "PNKUpdateFeedURL", kFeed }, { "PNKUpdatePublicKey", kKey } },
            [automatic](fake::FakeUpdater& updater) { updater.setAutomaticChecks(automatic); });
        EXPECT_EQ(h.updater->backgroundChecks(), automatic ? 1 : 0);
        EXPECT_EQ(h.updater->userChecks(), 0);
        // A background check publishes nothing itself.
        EXPECT_EQ(h.phase(), "idle");
    }
}

TEST(VelmorUpdatesTest, UpdaterThatCannotStartLogsAndReportsErrorAtCreationAndAtEveryCheck)
{
    UpdatesHarness h({ { "PNKUpdateFeedURL", kFeed }, { "PNKUpdatePublicKey", kKey } }, [](fake::FakeUpdater& updater) {
        // Automatic checks are on so that the missing background check below can only come from
        // the failed start.
        updater.setAutomaticChecks(true);
        updater.setStartFailure(UpdateError { 4001, "This build has no numeric build number." });
    });
    EXPECT_EQ(h.updates->snapshot(),
        snapshotOf("error", 4001, "", "App updater could not start: This build has no numeric build number."));
    EXPECT_EQ(h.updater->backgroundChecks(), 0);
    // Each failed start adds one line to the log, and a successful one adds none, so the count
    // goes 1, 2 and then stays at 2.
    ASSERT_EQ(h.application().systemLog().size(), 1U);
    EXPECT_NE(h.application().systemLog()[0].find("This build has no numeric build number."), std::string::npos);
    auto items = h.menuItems();
    ASSERT_EQ(items.size(), 2U);
    EXPECT_TRUE(items[0].enabled());

    // A different code and text show that the check really tries to start again and does not
    // repeat the stored failure.
    h.updater->setStartFailure(UpdateError { 4003, "The app is not running from its app folder." });
    h.updates->checkForUpdates();
    EXPECT_EQ(h.updater->starts(), 2);
    EXPECT_EQ(h.updater->userChecks(), 0);
    // One publication only: the failure at creation came before onChange was attached.
    ASSERT_EQ(h.published.size(), 1U);
    EXPECT_EQ(h.published[0],
        snapshotOf("error", 4003, "", "App updater could not start: The app is not running from its app folder."));
    EXPECT_EQ(h.application().systemLog().size(), 2U);

    // Once it starts, a check runs from the phase "error".
    h.updater->setStartFailure(std::nullopt);
    h.updates->checkForUpdates();
    EXPECT_EQ(h.updater->userChecks(), 1);
    // The phase and message move on but the code 4003 stays. Starting successfully does not clear
    // the code of an earlier failure.
    EXPECT_EQ(h.published.back(), snapshotOf("checking", 4003, "", "Checking for app updates…"));
    EXPECT_EQ(h.application().systemLog().size(), 2U);
}

TEST(VelmorUpdatesTest, EachCallbackPublishesItsPhaseAndMessage)
{
    UpdatesHarness h;
    // Differs from kItem in its version, so the steps show which callbacks take the version from
    // their item and which ignore it.
    const UpdateItem other { "2.6.0-beta", 81, "", 0 };
    const std::string shown = "Version 2.6.0-beta is available. Install the signed update to replace this app and "
                              "restart. Your projects and models are kept.";
    struct Step {
        const char* name;
        std::function<void()> emit;
        json expected;
    };
    // The steps run in this order on one harness, and each builds on the state left by the one
    // before. "will show update" sets the version to 2.6.0-beta, and the later callbacks keep it
    // although they are given kItem with 2.5.0. The abort sets 4033, which is still there after
    // "no update", while the version is cleared. Moving or removing a step changes what the
    // following ones must expect.
    const Step steps[] = {
        { "valid update", [&] { h.updater->emitValidUpdate(kItem); },
            snapshotOf("available", 0, "2.5.0", "Version 2.5.0 is available.") },
        { "will show update", [&] { h.updater->emitWillShowUpdate(other); },
            snapshotOf("available", 0, "2.6.0-beta", shown) },
        { "will download", [&] { h.updater->emitWillDownload(kItem); },
            snapshotOf("downloading", 0, "2.6.0-beta",
                "Downloading update. The update window shows progress and lets you cancel.") },
        { "download cancelled", [&] { h.updater->emitDownloadCancelled(); },
            snapshotOf("available", 0, "2.6.0-beta", "Download cancelled. Select Update to try again.") },
        { "downloaded", [&] { h.updater->emitDidDownload(kItem); },
            snapshotOf("verifying", 0, "2.6.0-beta", "Verifying the signed download…") },
        { "will extract", [&] { h.updater->emitWillExtract(kItem); },
            snapshotOf("verifying", 0, "2.6.0-beta", "Preparing the verified update…") },
        { "extracted", [&] { h.updater->emitDidExtract(kItem); },
            snapshotOf("ready", 0, "2.6.0-beta", "Update downloaded. Open the update window to install and restart.") },
        { "aborted",
            [&] {
                h.updater->emitAbort({ 4033, "The download does not match its signed checksum." });
            },
            snapshotOf("error", 4033, "2.6.0-beta",
                "Update failed: The download does not match its signed checksum. Check again to retry.") },
        { "no update", [&] { h.updater->emitNoUpdate(); },
            snapshotOf("current", 4033, "", "You’re using the latest available version.") },
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        auto before = h.published.size();
        // Taken before the step so that the later comparison counts only validations caused by
        // this callback.
        auto validations = h.application().menuValidations();
        step.emit();
        // Exactly one publication for each callback, so listeners never see a half-changed state
        // in between.
        ASSERT_EQ(h.published.size(), before + 1);
        EXPECT_EQ(h.published.back(), step.expected);
        EXPECT_EQ(h.updates->snapshot(), step.expected);
        // Menus are validated again after every publication.
        EXPECT_GT(h.application().menuValidations(), validations);
    }
    // These calls ask for an answer instead of reporting progress: no profile keys are allowed,
    // and the other two are answered with true.
    EXPECT_TRUE(h.updater->emitAllowedSystemProfileKeys().empty());
    EXPECT_TRUE(h.updater->emitSupportsGentleReminders());
    EXPECT_TRUE(h.updater->emitShouldHandleScheduledUpdate(kItem, false));
}

TEST(VelmorUpdatesTest, AbortAfterACurrentResultKeepsThePhaseButTakesTheCode)
{
    UpdatesHarness h;
    h.updater->emitNoUpdate();
    auto published = h.published.size();
    // The abort changes the code from 0 to 4011 without publishing. A listener therefore learns
    // the new code only with the next published snapshot, while snapshot() shows it at once.
    h.updater->emitAbort({ 4011, "The update server stopped answering." });
    EXPECT_EQ(h.published.size(), published);
    EXPECT_EQ(h.updates->snapshot(), snapshotOf("current", 4011, "", "You’re using the latest available version."));
    // A later successful check still reports the old code.
    h.updates->checkForUpdates();
    h.updater->emitNoUpdate();
    EXPECT_EQ(h.published.back(), snapshotOf("current", 4011, "", "You’re using the latest available version."));
}

TEST(VelmorUpdatesTest, EndOfSessionReturnsOnlyCheckingToIdle)
{
    UpdatesHarness h;
    h.updates->checkForUpdates();
    ASSERT_EQ(h.phase(), "checking");
    h.updater->emitSessionWillFinish();
    // Going back to idle also restores the first message, so nothing is left saying that a check
    // is running.
    EXPECT_EQ(h.published.back(), snapshotOf("idle", 0, "", "Check for a signed ZORVANTI™ update."));

    // Once an update has been found, the end of a session must not change the phase, or the result
    // would vanish before the user acts on it. The two phases tested are "available" and "ready".
    h.updater->emitValidUpdate(kItem);
    auto published = h.published.size();
    h.updater->emitSessionWillFinish();
    EXPECT_EQ(h.published.size(), published);
    EXPECT_EQ(h.phase(), "available");
    h.reachReady();
    published = h.published.size();
    h.updater->emitSessionWillFinish();
    EXPECT_EQ(h.published.size(), published);
    EXPECT_EQ(h.phase(), "ready");
}

TEST(VelmorUpdatesTest, UserCheckPublishesCheckingOnlyFromIdleCurrentOrErrorButAlwaysAsksTheUpdater)
{
    struct Case {
        const char* name;
        std::function<void(UpdatesHarness&)> reach;
        bool publishesChecking;
    };
    // The name is also the phase that `reach` must lead to, which is asserted before the check.
    // The callbacks set their phase whatever came before, so "downloading" and "verifying" are
    // reached from idle with a single call.
    const Case cases[] = {
        { "idle", [](UpdatesHarness&) {}, true },
        { "current", [](UpdatesHarness& h) { h.updater->emitNoUpdate(); }, true },
        { "error",
            [](UpdatesHarness& h) {
                h.updater->emitAbort({ 4012, "The update server answered with status 500." });
            },
            true },
        { "checking", [](UpdatesHarness& h) { h.updates->checkForUpdates(); }, false },
        { "available", [](UpdatesHarness& h) { h.updater->emitValidUpdate(kItem); }, false },
        { "downloading", [](UpdatesHarness& h) { h.updater->emitWillDownload(kItem); }, false },
        { "verifying", [](UpdatesHarness& h) { h.updater->emitDidDownload(kItem); }, false },
        { "ready", [](UpdatesHarness& h) { h.reachReady(); }, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdatesHarness h;
        c.reach(h);
        ASSERT_EQ(h.phase(), c.name);
        auto phaseBefore = h.phase();
        auto published = h.published.size();
        auto checks = h.updater->userChecks();
        h.updates->checkForUpdates();
        EXPECT_EQ(h.updater->userChecks(), checks + 1);
        // One start at creation and one for the check give 2. The "checking" case ran a check of
        // its own to get there, which makes 3. The name is turned into a std::string because
        // comparing two character pointers would compare addresses.
        EXPECT_EQ(h.updater->starts(), 2 + (std::string(c.name) == "checking" ? 1 : 0));
        if (c.publishesChecking) {
            ASSERT_EQ(h.published.size(), published + 1);
            EXPECT_EQ(h.published.back()["phase"], "checking");
            EXPECT_EQ(h.published.back()["message"], "Checking for app updates…");
        } else {
            // In the middle of an update the check still reaches the updater, but the phase must
            // not fall back to "checking" and hide the progress.
            EXPECT_EQ(h.published.size(), published);
            EXPECT_EQ(h.phase(), phaseBefore);
        }
    }
}

TEST(VelmorUpdatesTest, ControllerWithoutAnUpdaterNeitherStartsNorChecks)
{
    // The gate passes here, so this is not the unconfigured case: there is a controller, but it
    // reports that it has no updater.
    UpdatesHarness h({ { "PNKUpdateFeedURL", kFeed }, { "PNKUpdatePublicKey", kKey } },
        [](fake::FakeUpdater& updater) { updater.setHasUpdater(false); });
    EXPECT_EQ(h.updater->starts(), 0);
    // The lack of an updater is not treated as a failed start, so the phase is "idle" and not
    // "error", and a check brings neither a publication nor an alert.
    EXPECT_EQ(h.phase(), "idle");
    h.updates->checkForUpdates();
    EXPECT_EQ(h.updater->userChecks(), 0);
    EXPECT_TRUE(h.published.empty());
    EXPECT_TRUE(h.checkEnabled());
    EXPECT_TRUE(h.platform.fakeDialogs().alertsShown().empty());
}

TEST(VelmorUpdatesTest, UnconfiguredCheckSendsTheUnchangedSnapshotThenTheModalNotice)
{
    UpdatesHarness h(json::object());
    // Starts at a number that cannot be mistaken for the expected 0, so the test also fails if
    // onChange is never called.
    std::size_t alertsAtSnapshot = 99;
    // Replaces the harness's callback, so it has to record the snapshot itself. The number of
    // alerts at this moment shows that the snapshot goes out before the notice.
    h.updates->onChange = [&](const json& state) {
        h.published.push_back(state);
        alertsAtSnapshot = h.platform.fakeDialogs().alertsShown().size();
    };
    // Queued in advance because the notice is modal and needs its answer while checkForUpdates()
    // is still running.
    h.platform.fakeDialogs().queueAlertResponse(platform::kAlertFirstButton);
    h.updates->checkForUpdates();
    ASSERT_EQ(h.published.size(), 1U);
    EXPECT_EQ(h.published[0],
        snapshotOf("unavailable", 0, "", "Signed app updates are not configured in this development build."));
    EXPECT_EQ(alertsAtSnapshot, 0U);
    auto alerts = h.platform.fakeDialogs().alertsShown();
    ASSERT_EQ(alerts.size(), 1U);
    EXPECT_FALSE(alerts[0].sheet);
    EXPECT_EQ(alerts[0].message, "Updates are not configured in this development build");
    EXPECT_EQ(alerts[0].informativeText,
        "The release needs a public signed update feed. Projects and local models are kept separately from the app.");
    EXPECT_EQ(alerts[0].buttons, std::vector<std::string> { "OK" });
    EXPECT_EQ(h.phase(), "unavailable");
}

TEST(VelmorUpdatesTest, CheckItemFollowsControllerPendingInstallErrorAndTheUpdatersOwnAnswer)
{
    struct Case {
        const char* name;
        std::function<void(UpdatesHarness&)> reach;
        bool enabled;
    };
    // `enabled` is the result when the updater says that it cannot check. The item then stays on
    // only where choosing it still has a use: after an error, from a found update up to "ready",
    // and while an install is pending or being prepared.
    const Case cases[] = {
        { "idle", [](UpdatesHarness&) {}, false },
        { "checking", [](UpdatesHarness& h) { h.updates->checkForUpdates(); }, false },
        { "current", [](UpdatesHarness& h) { h.updater->emitNoUpdate(); }, false },
        { "error",
            [](UpdatesHarness& h) {
                h.updater->emitAbort({ 4021, "The update feed’s signature is not valid." });
            },
            true },
        { "available", [](UpdatesHarness& h) { h.updater->emitValidUpdate(kItem); }, true },
        { "downloading", [](UpdatesHarness& h) { h.updater->emitWillDownload(kItem); }, true },
        { "verifying", [](UpdatesHarness& h) { h.updater->emitWillExtract(kItem); }, true },
        { "ready", [](UpdatesHarness& h) { h.reachReady(); }, true },
        { "deferred, pending install", [](UpdatesHarness& h) { h.updater->emitPostponeRelaunch(kItem); }, true },
        { "preparing",
            [](UpdatesHarness& h) {
                // Never answers, which holds the phase at "preparing". The loop must run as well,
                // since the preparation begins only on a later turn; the case before this one
                // leaves the loop alone and so stays at "deferred".
                h.updates->prepareForInstall = [](VelmorUpdates::Completion) {};
                h.updater->emitPostponeRelaunch(kItem);
                h.platform.fakeLoop().runUntilIdle();
            },
            true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdatesHarness h;
        c.reach(h);
        // Set to false first so that the phase alone decides. With true, as below, every case
        // would be enabled and the table would prove nothing.
        h.updater->setCanCheckForUpdates(false);
        EXPECT_EQ(h.checkEnabled(), c.enabled);
        EXPECT_EQ(h.menuItems()[0].enabled(), c.enabled);
        // The updater's own answer wins in every phase.
        h.updater->setCanCheckForUpdates(true);
        EXPECT_TRUE(h.checkEnabled());
    }
}

TEST(VelmorUpdatesTest, AutomaticCheckItemShowsAndFlipsTheUpdatersSetting)
{
    UpdatesHarness h;
    auto items = h.menuItems();
    ASSERT_EQ(items.size(), 2U);
    // The same item is used throughout. Its state is asked from the updater each time, so it
    // follows a change without the menu being built again.
    auto& automatic = items[1];
    EXPECT_FALSE(automatic.state());
    EXPECT_TRUE(automatic.enabled());
    auto validations = h.application().menuValidations();
    automatic.action();
    EXPECT_TRUE(h.updater->automaticChecks());
    EXPECT_TRUE(automatic.state());
    EXPECT_GT(h.application().menuValidations(), validations);
    automatic.action();
    EXPECT_FALSE(h.updater->automaticChecks());
    // The check item runs a check.
    items[0].action();
    EXPECT_EQ(h.updater->userChecks(), 1);
}

TEST(VelmorUpdatesTest, SessionChangesRevalidateTheMenu)
{
    UpdatesHarness h;
    auto validations = h.application().menuValidations();
    h.updater->emitSessionChanged();
    // Exactly one validation, where other tests only require that the number grows.
    EXPECT_EQ(h.application().menuValidations(), validations + 1);
}

TEST(VelmorUpdatesTest, PostponedRelaunchPreparesOnALaterTurnAndResumesAfterInstallingIsPublished)
{
    UpdatesHarness h;
    h.reachReady();
    // Keeps the completions so that the test chooses when, how and how often each preparation is
    // answered.
    std::vector<VelmorUpdates::Completion> preparations;
    h.updates->prepareForInstall
        = [&](VelmorUpdates::Completion completion) { preparations.push_back(std::move(completion)); };
    // Stays at -1 if "installing" is never published, which the later comparison with 0 would
    // catch.
    int resumesAtInstalling = -1;
    h.updates->onChange = [&](const json& state) {
        h.published.push_back(state);
        if (state["phase"] == "installing")
            resumesAtInstalling = h.updater->resumes();
    };

    // True tells the updater to hold the relaunch until it is resumed.
    EXPECT_TRUE(h.updater->emitPostponeRelaunch(kItem));
    EXPECT_EQ(h.published.back(),
        snapshotOf("deferred", 0, "2.5.0", "Saving edits and checking ongoing processing before restarting…"));
    // The callback only publishes "deferred" and posts a task. The editor is not asked to save
    // while the updater is still inside its own call.
    EXPECT_TRUE(preparations.empty());
    h.platform.fakeLoop().runUntilIdle();
    ASSERT_EQ(preparations.size(), 1U);
    EXPECT_EQ(h.published.back(), snapshotOf("preparing", 0, "2.5.0", "Saving edits before restarting…"));

    // While preparing, a check does nothing.
    auto published = h.published.size();
    h.updates->checkForUpdates();
    EXPECT_EQ(preparations.size(), 1U);
    EXPECT_EQ(h.published.size(), published);
    EXPECT_EQ(h.updater->userChecks(), 0);

    preparations[0](true);
    EXPECT_EQ(
        h.published.back(), snapshotOf("installing", 0, "2.5.0", "Installing the verified update and restarting…"));
    // No resume had happened yet when "installing" was published, and one had by the time the
    // completion returned. Listeners must hear of the install first, because resuming lets the
    // relaunch go ahead.
    EXPECT_EQ(resumesAtInstalling, 0);
    EXPECT_EQ(h.updater->resumes(), 1);
    // A second answer finds nothing pending.
    preparations[0](true);
    EXPECT_EQ(h.updater->resumes(), 1);
    // The install is no longer pending: the next check is an ordinary one.
    h.updates->checkForUpdates();
    EXPECT_EQ(h.updater->userChecks(), 1);
}

TEST(VelmorUpdatesTest, RefusedPreparationKeepsTheInstallPendingUntilTheNextCheck)
{
    UpdatesHarness h;
    h.reachReady();
    std::vector<VelmorUpdates::Completion> preparations;
    h.updates->prepareForInstall
        = [&](VelmorUpdates::Completion completion) { preparations.push_back(std::move(completion)); };
    h.updater->emitPostponeRelaunch(kItem);
    h.platform.fakeLoop().runUntilIdle();
    ASSERT_EQ(preparations.size(), 1U);
    // A refusal returns the phase to "deferred" with a message about retrying. The resume is kept
    // and not called, so the install can still be finished later.
    preparations[0](false);
    EXPECT_EQ(h.published.back(),
        snapshotOf("deferred", 0, "2.5.0", "Update ready. Select Update to retry when you are ready to restart."));
    EXPECT_EQ(h.updater->resumes(), 0);
    // With the updater refusing checks, only the pending install can keep the item enabled.
    // Without that the user would have no way to retry from the menu.
    h.updater->setCanCheckForUpdates(false);
    EXPECT_TRUE(h.checkEnabled());

    // The next check (menu or editor) prepares again instead of checking.
    h.updates->checkForUpdates();
    EXPECT_EQ(h.updater->userChecks(), 0);
    // The loop has not run again: a retry prepares directly inside checkForUpdates(), unlike the
    // first attempt, which waits for a later turn.
    ASSERT_EQ(preparations.size(), 2U);
    EXPECT_EQ(h.phase(), "preparing");
    preparations[1](true);
    EXPECT_EQ(h.updater->resumes(), 1);
}

TEST(VelmorUpdatesTest, WithoutAPreparationCallbackTheInstallWaits)
{
    UpdatesHarness h;
    // Sent from idle with no update found before, so the version in the expected snapshot is
    // empty: this callback does not take it from its item.
    h.updater->emitPostponeRelaunch(kItem);
    h.platform.fakeLoop().runUntilIdle();
    EXPECT_EQ(h.published.back(),
        snapshotOf("deferred", 0, "", "Update ready. Waiting for the editor to save before restarting."));
    EXPECT_EQ(h.updater->resumes(), 0);
    // Installed later, the callback is used at the next check.
    bool asked = false;
    h.updates->prepareForInstall = [&](VelmorUpdates::Completion completion) {
        asked = true;
        // Answers before the callback has returned. The preparation must already be in a state to
        // accept an answer when it calls out, or the install would hang.
        completion(true);
    };
    h.updates->checkForUpdates();
    EXPECT_TRUE(asked);
    EXPECT_EQ(h.updater->resumes(), 1);
    EXPECT_EQ(h.phase(), "installing");
}

TEST(VelmorUpdatesTest, LaterPostponeReplacesTheEarlierResume)
{
    UpdatesHarness h;
    std::vector<VelmorUpdates::Completion> preparations;
    h.updates->prepareForInstall
        = [&](VelmorUpdates::Completion completion) { preparations.push_back(std::move(completion)); };
    // Both calls come before the loop runs, so two tasks are queued when it does.
    h.updater->emitPostponeRelaunch(kItem);
    h.updater->emitPostponeRelaunch(kItem);
    h.platform.fakeLoop().runUntilIdle();
    // Two postponed tasks ran, but only one preparation started.
    ASSERT_EQ(preparations.size(), 1U);
    preparations[0](true);
    // One and not two: the second postponement takes the place of the first, so a single answer
    // must not resume both.
    EXPECT_EQ(h.updater->resumes(), 1);
}

TEST(VelmorUpdatesTest, AnswersAndPostponedTasksForAGoneObjectAreDropped)
{
    UpdatesHarness h;
    VelmorUpdates::Completion kept;
    // Moves the completion out of the callback, so that it outlives the object that issued it.
    h.updates->prepareForInstall = [&](VelmorUpdates::Completion completion) { kept = std::move(completion); };
    h.updater->emitPostponeRelaunch(kItem);
    h.platform.fakeLoop().runUntilIdle();
    ASSERT_TRUE(kept);
    // Fetched before the reset and read afterwards in place of the updater, which is not touched
    // again once the object is gone.
    auto resumes = h.updater->resumeCounter();
    h.updates.reset();
    // The late answer must notice that its object no longer exists and do nothing; reaching into
    // it would use freed memory.
    kept(true);
    EXPECT_EQ(*resumes, 0);

    UpdatesHarness second;
    bool asked = false;
    second.updates->prepareForInstall = [&](VelmorUpdates::Completion) { asked = true; };
    second.updater->emitPostponeRelaunch(kItem);
    // This time the object goes while its task is still waiting in the queue. The platform lives
    // on in the harness, so the loop really runs the task, which must then end without asking for
    // a preparation.
    second.updates.reset();
    second.platform.fakeLoop().runUntilIdle();
    EXPECT_FALSE(asked);
}

} // namespace
} // namespace zv
