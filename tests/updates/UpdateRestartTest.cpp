/*
 * Exercises the handshake that runs before an update is installed, using a fake web view, fake
 * dialogs and a virtual clock. A typical test launches the application, loads the editor, starts a
 * preparation through prepareForInstallCallback(), answers the pending script call by hand and
 * runs the loop so that queued work is carried out. It then checks the answer given to the
 * preparation's callback, the approval flag kept in the application and the sheets shown on the
 * way. Other tests send events through the fake updater and look at the snapshot, the menu or the
 * scripts sent to the page.
 */
#include "app/AppHarness.h"
#include "support/FakeUpdater.h"
#include "updates/VelmorUpdates.h"

namespace zv {
namespace {

using nlohmann::json;
using test::AppHarness;
using Access = VelmorAppTestAccess;

// Compared as a whole string in handshakeCall(), so a change to the application's script has to be
// repeated here. A page without the function makes the script throw, which turns the call into an
// error instead of a value; the "missing function" case below feeds in such an error by hand.
constexpr const char* kStatement = "if (!window.pennakorPrepareToQuit) throw new Error('Editor not ready'); return "
                                   "await window.pennakorPrepareToQuit()";
// The same text is expected for every failed preparation, including those reported at once, so its
// "15 seconds" does not mean that the time-out has run.
constexpr const char* kNoticeText = "Saving or checking the editor did not finish within 15 seconds. The app has "
                                    "stayed open to protect your edits. Review any save error, then select Update to "
                                    "retry.";
// The version reappears in the event text that UpdateStateReachesOnlyTheLocalEditorPage compares,
// so the two must change together.
const platform::UpdateItem kItem { "2.5.0", 80, "", 1024 };

// The application launched with its editor page loaded in a fake web view; its updater is a
// FakeUpdater when `configured`.
struct EditorHarness : AppHarness {
    // The bundle entries and the updater factory are put in place here, before a test calls
    // launch(). `prepare` lets a test adjust the fake updater, for instance to make its start
    // fail.
    explicit EditorHarness(bool configured = true, std::function<void(fake::FakeUpdater&)> prepare = {})
    {
        if (configured) {
            platform.fakeBundle().info()["PNKUpdateFeedURL"] = "https://updates.example.test/feed.json";
            platform.fakeBundle().info()["PNKUpdatePublicKey"] = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
        }
        app->setUpdaterFactory(fake::FakeUpdater::factory(updater, std::move(prepare)));
    }

    // The order matters: launch() alone creates no web view. The handshake has to be written and
    // the clock moved by 0.2 s before webViews() has a first entry to take; finishNavigation()
    // then reports the page as loaded.
    void launchWithEditor()
    {
        launch();
        writeValidHandshake();
        platform.fakeLoop().advance(0.2);
        view = platform.webViews().front();
        view->finishNavigation();
    }

    // Starts the restart handshake as the updater's preparation callback does; answers are counted.
    void prepare()
    {
        // The lambda keeps a pointer to this harness, so the harness must stay alive and in place
        // for as long as an answer may still come.
        app->prepareForInstallCallback()([this](bool ok) { answers.push_back(ok); });
    }
    // The index of the one pending handshake call, checking its statement.
    std::size_t handshakeCall() const
    {
        // ASSERT macros cannot be used in a function that returns a value, and EXPECT does not
        // stop it. The early return is therefore what keeps calls[0] from being read when the list
        // is empty.
        auto calls = view->pendingAsyncCalls();
        EXPECT_EQ(calls.size(), 1U);
        if (calls.size() != 1)
            return 0;
        EXPECT_EQ(calls[0].kind, fake::FakeWebView::AsyncCall::Kind::CallAsync);
        EXPECT_EQ(calls[0].script, kStatement);
        return 0;
    }
    std::vector<fake::FakeDialogs::ShownAlert> alerts() { return platform.fakeDialogs().alertsShown(); }
    std::vector<std::string> updateEvents() const
    {
        // Only scripts that contain the quoted event name are kept, in the order they were
        // evaluated. The list grows over the whole test, so callers compare its size before and
        // after an event.
        std::vector<std::string> events;
        for (const auto& script : view->evaluatedScripts())
            if (script.find("'pennakor-update-state'") != std::string::npos)
                events.push_back(script);
        return events;
    }
    bool approved() const { return Access::updateRestartApproved(*app); }

    // Null until the factory has made the updater, so tests use it only after launch().
    fake::FakeUpdater* updater = nullptr;
    // Stays null until launchWithEditor() or the test itself sets it;
    // WithoutTheLocalEditorTheNoticeComesAtOnce uses this to tell its two cases apart.
    std::shared_ptr<fake::FakeWebView> view;
    // A list instead of a single flag, so that a handshake answering twice shows up as two
    // entries.
    std::vector<bool> answers;
};

// Its checks do not stop the test, and it takes an existing alert, so callers first assert that
// there is exactly one.
void expectFailureNotice(const fake::FakeDialogs::ShownAlert& alert)
{
    EXPECT_TRUE(alert.sheet);
    EXPECT_EQ(alert.message, "Restart could not be prepared");
    EXPECT_EQ(alert.informativeText, kNoticeText);
    EXPECT_EQ(alert.buttons, std::vector<std::string> { "Keep Open" });
}

TEST(UpdateRestartTest, PageWithNothingProcessingApprovesAtOnce)
{
    EditorHarness h;
    h.launchWithEditor();
    h.prepare();
    // The loop has not run since prepare(), so the panel must already be up when the preparation
    // callback returns.
    auto sheets = h.platform.fakeDialogs().progressSheets();
    ASSERT_EQ(sheets.size(), 1U);
    EXPECT_EQ(sheets[0].title, "Preparing to Restart ZORVANTI™");
    EXPECT_EQ(sheets[0].text, "Saving your edits. The app will restart shortly…");
    EXPECT_TRUE(sheets[0].open);
    EXPECT_TRUE(Access::updateProgressShown(*h.app));
    EXPECT_TRUE(h.platform.fakeApplication().activated());

    h.view->answerAsyncCall(h.handshakeCall(), json { { "processing", false } });
    h.platform.fakeLoop().runUntilIdle();
    EXPECT_EQ(h.answers, std::vector<bool> { true });
    EXPECT_TRUE(h.approved());
    // Fetched again because `sheets` is a copy made while the panel was still open.
    EXPECT_FALSE(h.platform.fakeDialogs().progressSheets()[0].open);
    EXPECT_FALSE(Access::updateProgressShown(*h.app));
    EXPECT_TRUE(h.alerts().empty());
    // The time-out later finds the handshake finished.
    h.platform.fakeLoop().advance(15.1);
    EXPECT_EQ(h.answers.size(), 1U);
    EXPECT_TRUE(h.alerts().empty());
}

TEST(UpdateRestartTest, ProcessingPageAsksTheUserWhoseAnswerSetsTheApproval)
{
    struct Case {
        int response;
        bool approved;
    };
    for (auto c : { Case { platform::kAlertFirstButton, true }, Case { platform::kAlertSecondButton, false } }) {
        SCOPED_TRACE(c.response);
        EditorHarness h;
        h.launchWithEditor();
        // The flag starts as the opposite of the expected result: false before the first button,
        // true before the second. The check at the end therefore proves that the user's answer
        // writes it both ways, and that a refusal clears an older approval.
        Access::setUpdateRestartApproved(*h.app, !c.approved);
        h.prepare();
        h.view->answerAsyncCall(h.handshakeCall(), json { { "processing", true }, { "saved", true } });
        h.platform.fakeLoop().runUntilIdle();
        EXPECT_FALSE(h.platform.fakeDialogs().progressSheets()[0].open);
        ASSERT_EQ(h.alerts().size(), 1U);
        auto question = h.alerts()[0];
        EXPECT_TRUE(question.sheet);
        EXPECT_EQ(question.message, "Stop processing and install the update?");
        EXPECT_EQ(question.informativeText,
            "Restarting stops unfinished processing. Saved edits, completed results and installed models are kept.");
        EXPECT_EQ(question.buttons, (std::vector<std::string> { "Stop Processing and Restart", "Keep Working" }));
        // The updater gets no answer while the question is open; the page's reply alone does not
        // decide.
        EXPECT_TRUE(h.answers.empty());
        h.platform.fakeDialogs().answerPendingSheet(c.response);
        h.platform.fakeLoop().runUntilIdle();
        EXPECT_EQ(h.answers, std::vector<bool> { c.approved });
        EXPECT_EQ(h.approved(), c.approved);
    }
}

// Approval without a question needs an object whose `processing` is a real boolean false. Near
// misses such as the string "no", a bare false or an array holding false must count as failures,
// since guessing wrongly could end unfinished work.
TEST(UpdateRestartTest, PageAnswersThatCannotApproveShowTheNoticeAndAnswerFalse)
{
    struct Case {
        const char* name;
        platform::Result<json> answer;
    };
    const Case cases[] = {
        { "missing function",
            platform::fail(
                platform::Error::kWebDomain, 4, "A JavaScript exception occurred: Error: Editor not ready") },
        { "processing as a string", json { { "processing", "no" } } },
        { "bare boolean", json(false) },
        { "no value", json(nullptr) },
        { "array", json::array({ false }) },
        { "object without processing", json { { "saved", true } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EditorHarness h;
        h.launchWithEditor();
        h.prepare();
        h.view->answerAsyncCall(h.handshakeCall(), c.answer);
        h.platform.fakeLoop().runUntilIdle();
        // Shown as soon as the answer arrived, long before the time-out.
        ASSERT_EQ(h.alerts().size(), 1U);
        expectFailureNotice(h.alerts()[0]);
        EXPECT_FALSE(h.platform.fakeDialogs().progressSheets()[0].open);
        // The false answer is held back until the user dismisses the notice, so the updater hears
        // nothing while the sheet is open.
        EXPECT_TRUE(h.answers.empty());
        h.platform.fakeDialogs().answerPendingSheet(platform::kAlertFirstButton);
        h.platform.fakeLoop().runUntilIdle();
        EXPECT_EQ(h.answers, std::vector<bool> { false });
        EXPECT_FALSE(h.approved());
    }
}

TEST(UpdateRestartTest, PageThatAnswersAfterFifteenSecondsChangesNothing)
{
    EditorHarness h;
    h.launchWithEditor();
    h.prepare();
    auto call = h.handshakeCall();
    // The two steps straddle the limit: at 14.9 s the panel is still open and no notice exists,
    // and at 14.9 + 0.2 = 15.1 s the time-out has fired.
    h.platform.fakeLoop().advance(14.9);
    EXPECT_TRUE(h.alerts().empty());
    EXPECT_TRUE(h.platform.fakeDialogs().progressSheets()[0].open);
    h.platform.fakeLoop().advance(0.2);
    ASSERT_EQ(h.alerts().size(), 1U);
    expectFailureNotice(h.alerts()[0]);
    EXPECT_FALSE(h.platform.fakeDialogs().progressSheets()[0].open);

    // This reply would have approved the restart had it come in time. After the time-out it must
    // neither set the approval nor add an alert, although the notice is still waiting for its
    // button.
    h.view->answerAsyncCall(call, json { { "processing", false } });
    h.platform.fakeLoop().runUntilIdle();
    EXPECT_FALSE(h.approved());
    EXPECT_EQ(h.alerts().size(), 1U);
    h.platform.fakeDialogs().answerPendingSheet(platform::kAlertFirstButton);
    h.platform.fakeLoop().runUntilIdle();
    EXPECT_EQ(h.answers, std::vector<bool> { false });
}

TEST(UpdateRestartTest, WithoutTheLocalEditorTheNoticeComesAtOnce)
{
    struct Case {
        const char* name;
        bool loadEditor;
        std::optional<std::string> url;
    };
    const Case cases[] = {
        { "status screen before the first load", false, std::nullopt },
        { "page of another origin", true, "https://elsewhere.example.test/" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EditorHarness h;
        if (c.loadEditor) {
            // The editor loads normally first and only then is its URL replaced, so the foreign
            // origin is the one difference from the approving case.
            h.launchWithEditor();
            h.view->setUrl(c.url);
        } else {
            h.launch();
            EXPECT_TRUE(h.platform.webViews().empty());
        }
        h.prepare();
        if (h.view) {
            // The script must not be sent to a page of another origin, not even to find out
            // whether it would answer.
            EXPECT_TRUE(h.view->pendingAsyncCalls().empty());
        }
        ASSERT_EQ(h.alerts().size(), 1U);
        expectFailureNotice(h.alerts()[0]);
        h.platform.fakeDialogs().answerPendingSheet(platform::kAlertFirstButton);
        h.platform.fakeLoop().runUntilIdle();
        EXPECT_EQ(h.answers, std::vector<bool> { false });
        // Passing the 15-second mark shows that no time-out is left behind to put up a second
        // notice.
        h.platform.fakeLoop().advance(15.1);
        EXPECT_EQ(h.alerts().size(), 1U);
    }
}

// Each handshake has to keep its own callback and time-out, while the progress panel is shared
// between them.
TEST(UpdateRestartTest, OverlappingHandshakesEachEndOnceWithTheirOwnAnswer)
{
    EditorHarness h;
    h.launchWithEditor();
    std::vector<bool> first;
    std::vector<bool> second;
    h.app->prepareForInstallCallback()([&](bool ok) { first.push_back(ok); });
    // The first handshake starts at 0 s and the second at 5 s, so their limits fall at 15 s and 20
    // s. The later steps of 10.1 s and 5 s stop at 15.1 s and 20.1 s, just past each limit.
    h.platform.fakeLoop().advance(5);
    h.app->prepareForInstallCallback()([&](bool ok) { second.push_back(ok); });
    auto calls = h.view->pendingAsyncCalls();
    ASSERT_EQ(calls.size(), 2U);
    // The later panel replaced the earlier one; the first handshake to end takes it down.
    auto sheets = h.platform.fakeDialogs().progressSheets();
    ASSERT_EQ(sheets.size(), 2U);
    EXPECT_FALSE(sheets[0].open);
    EXPECT_TRUE(sheets[1].open);
    // Index 0 is the earlier call. handshakeCall() is of no use here because it expects a single
    // pending call.
    h.view->answerAsyncCall(0, json { { "processing", false } });
    h.platform.fakeLoop().runUntilIdle();
    EXPECT_EQ(first, std::vector<bool> { true });
    EXPECT_FALSE(h.platform.fakeDialogs().progressSheets()[1].open);
    EXPECT_FALSE(Access::updateProgressShown(*h.app));

    // The first time-out finds its handshake finished; the second one's ends the later call.
    h.platform.fakeLoop().advance(10.1);
    EXPECT_TRUE(h.alerts().empty());
    h.platform.fakeLoop().advance(5);
    ASSERT_EQ(h.alerts().size(), 1U);
    expectFailureNotice(h.alerts()[0]);
    h.platform.fakeDialogs().answerPendingSheet(platform::kAlertFirstButton);
    h.platform.fakeLoop().runUntilIdle();
    EXPECT_EQ(second, std::vector<bool> { false });
    EXPECT_EQ(first, std::vector<bool> { true });
    // The approval given by the first stays: a failed preparation does not touch it.
    EXPECT_TRUE(h.approved());
}

TEST(UpdateRestartTest, ApprovedInstallResumesTheUpdaterAndTheQuitTakesTheRestartRoad)
{
    EditorHarness h;
    h.launchWithEditor();
    h.updater->emitValidUpdate(kItem);
    h.updater->emitWillDownload(kItem);
    h.updater->emitDidDownload(kItem);
    h.updater->emitWillExtract(kItem);
    h.updater->emitDidExtract(kItem);
    // True means that the relaunch is put off. The application then runs the handshake and must
    // resume the updater itself once the restart is approved.
    EXPECT_TRUE(h.updater->emitPostponeRelaunch(kItem));
    h.platform.fakeLoop().runUntilIdle();
    EXPECT_EQ(Access::updates(*h.app)->snapshot()["phase"], "preparing");
    h.view->answerAsyncCall(h.handshakeCall(), json { { "processing", false } });
    h.platform.fakeLoop().runUntilIdle();
    // Exactly one resume: none would leave the update waiting, and a second would repeat the
    // installation step.
    EXPECT_EQ(h.updater->resumes(), 1);
    EXPECT_EQ(Access::updates(*h.app)->snapshot()["phase"], "installing");

    // The updater's resume asks the application to terminate: no question, the restart texts.
    h.platform.fakeApplication().terminate();
    // The page was already asked and has approved, so quitting must not start another script call.
    EXPECT_TRUE(h.view->pendingAsyncCalls().empty());
    EXPECT_EQ(h.statusTitle(), "Installing update…");
}

TEST(UpdateRestartTest, RefusedQuitAfterApprovalWithdrawsIt)
{
    EditorHarness h;
    h.launchWithEditor();
    // The download and extraction events are left out here, as the handshake does not depend on
    // them.
    h.updater->emitPostponeRelaunch(kItem);
    h.platform.fakeLoop().runUntilIdle();
    h.view->answerAsyncCall(h.handshakeCall(), json { { "processing", false } });
    h.platform.fakeLoop().runUntilIdle();
    ASSERT_TRUE(h.approved());
    // Another failure keeps the approval; the refused quit's code withdraws it.
    h.updater->emitAbort({ 4033, "The download does not match its signed checksum." });
    EXPECT_TRUE(h.approved());
    h.updater->emitAbort({ 4060, "The app did not close, so the update was not installed." });
    EXPECT_FALSE(h.approved());
    EXPECT_EQ(h.latestEvent(), "update_failed");
    EXPECT_EQ(h.latestCode(), 4060);
}

// The callback is fetched first and outlives the application, so it has to notice that the
// application is gone and still answer, or the updater would wait without end.
TEST(UpdateRestartTest, GoneApplicationAnswersFalseAtOnce)
{
    EditorHarness h;
    auto callback = h.app->prepareForInstallCallback();
    h.app.reset();
    std::vector<bool> answers;
    callback([&](bool ok) { answers.push_back(ok); });
    EXPECT_EQ(answers, std::vector<bool> { false });
}

TEST(UpdateRestartTest, StartUpRecordsAFailedUpdaterStartOnceAndLogsIt)
{
    // The updater starts during launch(), so the failure has to be planted through the harness's
    // `prepare` argument; afterwards would be too late.
    EditorHarness h(true, [](fake::FakeUpdater& updater) {
        updater.setStartFailure(platform::UpdateError { 4003, "The app is not running from its app folder." });
    });
    h.launch();
    EXPECT_EQ(h.latestEvent(), "update_failed");
    EXPECT_EQ(h.latestCode(), 4003);
    auto log = h.platform.fakeApplication().systemLog();
    ASSERT_EQ(log.size(), 1U);
    EXPECT_NE(log[0].find("The app is not running from its app folder."), std::string::npos);
    EXPECT_EQ(Access::updates(*h.app)->snapshot()["phase"], "error");
}

TEST(UpdateRestartTest, MenuCarriesTheUpdateItemsRightAfterAbout)
{
    for (bool configured : { false, true }) {
        SCOPED_TRACE(configured);
        EditorHarness h(configured);
        h.launch();
        auto items = h.platform.fakeApplication().mainMenu().menus.at(0).items;
        ASSERT_GE(items.size(), 3U);
        EXPECT_EQ(items[0].title, "About ZORVANTI™");
        EXPECT_EQ(items[1].title, "Check for Updates…");
        // `enabled` is a callable that can be empty, so its presence is asserted before the next
        // line calls it.
        ASSERT_TRUE(items[1].enabled);
        EXPECT_TRUE(items[1].enabled());
        // Without a configuration the automatic item is left out and the separator moves up from
        // index 3 to index 2, while the manual check stays enabled.
        if (configured) {
            EXPECT_EQ(items[2].title, "Automatically Check for Updates");
            EXPECT_EQ(items[3].kind, platform::MenuItem::Kind::Separator);
        } else {
            EXPECT_EQ(items[2].kind, platform::MenuItem::Kind::Separator);
        }
    }
}

TEST(UpdateRestartTest, UpdateStateReachesOnlyTheLocalEditorPage)
{
    EditorHarness h;
    h.launch();
    // No web view yet: nothing to send to, and nothing breaks.
    h.updater->emitNoUpdate();
    h.writeValidHandshake();
    h.platform.fakeLoop().advance(0.2);
    h.view = h.platform.webViews().front();
    h.updater->emitValidUpdate(kItem);
    auto events = h.updateEvents();
    // A count of one also shows that the earlier emitNoUpdate() was not stored and sent once a
    // view existed.
    ASSERT_EQ(events.size(), 1U);
    // The text can be compared exactly because nlohmann::json keeps object keys in alphabetical
    // order.
    EXPECT_EQ(events[0],
        "window.dispatchEvent(new CustomEvent('pennakor-update-state', {detail: "
        "{\"configured\":true,\"errorCode\":0,\"message\":\"Version 2.5.0 is available.\",\"phase\":\"available\","
        "\"version\":\"2.5.0\"}}))");
    h.updater->emitWillDownload(kItem);
    EXPECT_EQ(h.updateEvents().size(), 2U);

    h.view->setUrl("https://elsewhere.example.test/");
    h.updater->emitDidDownload(kItem);
    EXPECT_EQ(h.updateEvents().size(), 2U);
}

TEST(UpdateRestartTest, UnconfiguredCheckSendsTheSnapshotToThePageThenTheNotice)
{
    EditorHarness h(false);
    h.launchWithEditor();
    // The response is queued in advance because this alert is not a sheet, so there is no pending
    // sheet to answer afterwards.
    h.platform.fakeDialogs().queueAlertResponse(platform::kAlertFirstButton);
    Access::updates(*h.app)->checkForUpdates();
    auto events = h.updateEvents();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_NE(events[0].find("\"configured\":false"), std::string::npos);
    ASSERT_EQ(h.alerts().size(), 1U);
    EXPECT_FALSE(h.alerts()[0].sheet);
    EXPECT_EQ(h.alerts()[0].message, "Updates are not configured in this development build");
}

} // namespace
} // namespace zv
