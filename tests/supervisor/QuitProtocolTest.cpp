/*
 * Plays out the quit negotiation with a fake platform around real child processes. A close or
 * terminate request first looks for a running engine. With the editor on screen it then asks the
 * page, and the answer leads either to the quit screen and a SIGTERM or to a sheet that leaves the
 * choice to the user. The termination stays pending until the engine ends, a fallback kills it or
 * the quit is cancelled. Tests answer the page by hand, move the time limits with the fake loop,
 * and wait separately for the real child.
 */
#include "app/AppHarness.h"

#include <csignal>

namespace zv {
namespace {

using test::AppHarness;
using Access = VelmorAppTestAccess;

// The application with the editor on screen.
struct EditorShown : AppHarness {
    // The order matters: the handshake is accepted only with the pid of the launched engine, so it
    // follows the launch, and the 0.2 seconds let one readiness tick take it. Only then is there a
    // web view for front() to return. With exec the sleep replaces the shell, so a signal to the
    // pid reaches it directly.
    explicit EditorShown(const std::string& engineScript = "exec sleep 300")
        : AppHarness(engineScript)
    {
        launch();
        writeValidHandshake();
        platform.fakeLoop().advance(0.2);
        view = platform.webViews().front();
    }

    fake::FakeApplication& application() { return platform.fakeApplication(); }
    // Looks for the exact pair, so a signal to the process and one to its group count separately.
    // As with kill, a negative pid names the group.
    bool signalled(int pid, int signalNumber)
    {
        auto sent = platform.fakeProcesses().signalsSent();
        return std::find(sent.begin(), sent.end(), std::pair { pid, signalNumber }) != sent.end();
    }

    std::shared_ptr<fake::FakeWebView> view;
};

TEST(QuitProtocolTest, WithoutARunningEngineTheApplicationTerminatesAtOnce)
{
    AppHarness h("exit 0");
    h.launch();
    ASSERT_TRUE(h.waitForEngineEnd());
    h.platform.fakeApplication().terminate();
    EXPECT_TRUE(h.platform.fakeApplication().terminated());
    EXPECT_TRUE(h.platform.fakeDialogs().alertsShown().empty());
    EXPECT_FALSE(Access::quitting(*h.app));
}

TEST(QuitProtocolTest, ScriptThatCannotStartWithoutAnEngineCancelsAndClearsTheChoices)
{
    AppHarness h("exit 0");
    h.launch();
    ASSERT_TRUE(h.waitForEngineEnd());
    // Both choices are set, and the failed preparation is reported under the uninstall's event
    // name.
    Access::setRestoreBuild(*h.app, h.temp.path() + "/builds/1.0-1/Zorvanti Local.app");
    Access::setUninstallChoice(*h.app, "everything");
    h.platform.fakeApplication().terminate();
    // Neither terminated nor pending means the request was answered with a no, not left open.
    EXPECT_FALSE(h.platform.fakeApplication().terminated());
    EXPECT_FALSE(h.platform.fakeApplication().pendingTermination());
    EXPECT_EQ(h.latestEvent(), "uninstall_failed");
    EXPECT_EQ(h.latestCode(), platform::Error::kNoSuchFile);
    EXPECT_FALSE(Access::restoreBuild(*h.app));
    EXPECT_FALSE(Access::uninstallChoice(*h.app));
    auto alerts = h.platform.fakeDialogs().alertsShown();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, "Could not prepare to close");
    EXPECT_TRUE(alerts[0].sheet);
}

TEST(QuitProtocolTest, PageWithNothingRunningLeadsToTheQuitScreenAndTheEngineStop)
{
    EditorShown h;
    auto child = h.engine();
    // Closing the window goes through the application's termination, which then waits for the
    // page's answer.
    h.window()->requestClose();
    EXPECT_TRUE(h.application().pendingTermination());
    EXPECT_TRUE(Access::confirmingQuit(*h.app));
    auto calls = h.view->pendingAsyncCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, fake::FakeWebView::AsyncCall::Kind::CallAsync);
    EXPECT_EQ(calls[0].script, VelmorApp::kQuitQuestion);

    h.view->answerAsyncCall(0, nlohmann::json { { "processing", false } });
    h.platform.fakeLoop().runUntilIdle();
    EXPECT_TRUE(Access::quitting(*h.app));
    EXPECT_EQ(h.statusTitle(), "See you soon.");
    EXPECT_TRUE(h.signalled(child->pid(), SIGTERM));
    // An ordinary quit signals the engine process alone. Only the approved restart further down
    // also sends SIGTERM to the group.
    EXPECT_FALSE(h.signalled(-child->pid(), SIGTERM));
    ASSERT_TRUE(h.waitForEngineEnd(child));
    EXPECT_TRUE(h.application().terminated());
    EXPECT_TRUE(Access::terminationReplied(*h.app));
    // Stopping for a quit records nothing.
    EXPECT_EQ(h.latestEvent(), "");
    // The fallback later finds the engine gone and answers nothing a second time.
    h.platform.fakeLoop().advance(20);
    EXPECT_FALSE(h.signalled(child->pid(), SIGKILL));
}

TEST(QuitProtocolTest, AnswersThatAreNotATrueProcessingFlagStopTheEngine)
{
    // Only an object whose "processing" is the boolean true counts as running work, so neither
    // "yes" nor 1 does. The JSON library turns a braced list of pairs that start with a string
    // into an object.
    const nlohmann::json answers[] = { nullptr, true, nlohmann::json::object(), { { "processing", "yes" } },
        { { "processing", 1 } }, nlohmann::json::array({ true }) };
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.dump());
        // An answer leaves its application quitting, so the next one needs a fresh harness.
        EditorShown h;
        h.window()->requestClose();
        h.view->answerAsyncCall(0, answer);
        h.platform.fakeLoop().runUntilIdle();
        EXPECT_TRUE(h.platform.fakeDialogs().alertsShown().empty());
        EXPECT_TRUE(Access::quitting(*h.app));
    }
}

TEST(QuitProtocolTest, QuestionsToTheUserFollowAFailedCallOrRunningProcessing)
{
    // The result holds either an error or JSON, so one table covers the failed call and the page
    // that reports work.
    const struct {
        platform::Result<nlohmann::json> answer;
        const char* message;
        const char* informative;
    } cases[] = {
        { platform::fail("Web", 699, "Error: Saving failed"), "Some edits may not be saved",
            "Return to the editor to review any save error, or quit anyway." },
        { nlohmann::json { { "processing", true } }, "Processing is still running",
            "Quitting stops the current work. Saved edits and completed clips are kept." },
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.message);
        EditorShown h;
        h.window()->requestClose();
        h.view->answerAsyncCall(0, entry.answer);
        h.platform.fakeLoop().runUntilIdle();
        auto alerts = h.platform.fakeDialogs().alertsShown();
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].message, entry.message);
        EXPECT_EQ(alerts[0].informativeText, entry.informative);
        // The order decides what a click means: the first button is Keep Open and the second is
        // Quit, which the later tests rely on when they answer the sheet.
        EXPECT_EQ(alerts[0].buttons, (std::vector<std::string> { "Keep Open", "Quit" }));
        EXPECT_TRUE(alerts[0].sheet);
        // Until the sheet is answered nothing has been decided, so the engine must still run.
        EXPECT_FALSE(Access::quitting(*h.app));
        EXPECT_TRUE(h.engine()->isRunning());
    }
}

TEST(QuitProtocolTest, KeepOpenCancelsTheQuitAndDropsPendingChoices)
{
    EditorShown h;
    h.window()->requestClose();
    // Set while the question is open, so that the cancel has something to drop.
    Access::setRestoreBuild(*h.app, "/saved/build.app");
    Access::setUninstallChoice(*h.app, "app");
    h.view->answerAsyncCall(0, platform::fail("Web", 699, "Error"));
    h.platform.fakeLoop().runUntilIdle();
    h.platform.fakeDialogs().answerPendingSheet(platform::kAlertFirstButton);
    h.platform.fakeLoop().runUntilIdle();
    EXPECT_FALSE(h.application().pendingTermination());
    EXPECT_FALSE(h.application().terminated());
    EXPECT_FALSE(Access::confirmingQuit(*h.app));
    EXPECT_FALSE(Access::restoreBuild(*h.app));
    EXPECT_FALSE(Access::uninstallChoice(*h.app));
    EXPECT_TRUE(h.engine()->isRunning());
    EXPECT_EQ(h.window()->webView(), h.view);

    // A later quit asks again.
    h.window()->requestClose();
    // The answered call has left the list, so the one pending call is the new question.
    EXPECT_EQ(h.view->pendingAsyncCalls().size(), 1u);
}

TEST(QuitProtocolTest, QuitInTheSheetStopsTheEngineAndTerminates)
{
    EditorShown h;
    h.window()->requestClose();
    h.view->answerAsyncCall(0, nlohmann::json { { "processing", true } });
    h.platform.fakeLoop().runUntilIdle();
    h.platform.fakeDialogs().answerPendingSheet(platform::kAlertSecondButton);
    h.platform.fakeLoop().runUntilIdle();
    EXPECT_EQ(h.statusTitle(), "See you soon.");
    // After Quit the termination still waits for the engine's end, as it does when the page
    // reports no work.
    ASSERT_TRUE(h.waitForEngineEnd());
    EXPECT_TRUE(h.application().terminated());
}

TEST(QuitProtocolTest, APageThatNeverAnswersIsTreatedAsAFailedCallAfterFifteenSeconds)
{
    EditorShown h;
    h.window()->requestClose();
    // 14.9 seconds stay below the limit of 15, and the next 0.2 make it 15.1.
    h.platform.fakeLoop().advance(14.9);
    EXPECT_TRUE(h.platform.fakeDialogs().alertsShown().empty());
    h.platform.fakeLoop().advance(0.2);
    auto alerts = h.platform.fakeDialogs().alertsShown();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, "Some edits may not be saved");
    // A late answer changes nothing.
    h.view->answerAsyncCall(0, nlohmann::json { { "processing", false } });
    h.platform.fakeLoop().runUntilIdle();
    EXPECT_FALSE(Access::quitting(*h.app));
    EXPECT_EQ(h.platform.fakeDialogs().alertsShown().size(), 1u);
}

TEST(QuitProtocolTest, SecondRequestWhileAQuestionIsOpenIsCancelledAndOneDuringTheStopChangesNothing)
{
    // An engine that ignores SIGTERM keeps the stop open for as long as the test needs.
    EditorShown h("trap '' TERM; : > ignoring; exec sleep 300");
    ASSERT_TRUE(h.waitForEngineMark("ignoring"));
    h.window()->requestClose();
    // The page must not be asked twice, and cancelling this second request must leave the first
    // one pending.
    h.application().terminate();
    EXPECT_EQ(h.view->pendingAsyncCalls().size(), 1u);
    EXPECT_TRUE(h.application().pendingTermination());
    EXPECT_TRUE(Access::confirmingQuit(*h.app));

    h.view->answerAsyncCall(0, nlohmann::json { { "processing", false } });
    h.platform.fakeLoop().runUntilIdle();
    auto signalsBefore = h.platform.fakeProcesses().signalsSent().size();
    // The stop is already under way, so this request sends no further signal and does not cut the
    // wait short.
    h.application().terminate();
    EXPECT_EQ(h.platform.fakeProcesses().signalsSent().size(), signalsBefore);
    EXPECT_TRUE(h.application().pendingTermination());
    EXPECT_FALSE(h.application().terminated());
    h.platform.fakeLoop().advance(20.1);
    EXPECT_TRUE(h.application().terminated());
    ASSERT_TRUE(h.waitForEngineEnd());
}

TEST(QuitProtocolTest, WithAStatusScreenShownTheEngineStopsWithoutAQuestion)
{
    EditorShown h;
    // The failed load puts a status screen in place of the editor, so there is no page to ask.
    h.view->failProvisionalNavigation({ platform::Error::kWebDomain, 39, "Could not connect." });
    h.window()->requestClose();
    EXPECT_TRUE(h.view->pendingAsyncCalls().empty());
    EXPECT_TRUE(Access::quitting(*h.app));
    EXPECT_EQ(h.statusTitle(), "See you soon.");
    ASSERT_TRUE(h.waitForEngineEnd());
    EXPECT_TRUE(h.application().terminated());
}

TEST(QuitProtocolTest, EngineThatIgnoresSigtermIsKilledAfterTwentySecondsAndTheApplicationEnds)
{
    EditorShown h("trap '' TERM; : > ignoring; exec sleep 300");
    auto child = h.engine();
    int pid = child->pid();
    // The script ignores SIGTERM once it has made its mark.
    ASSERT_TRUE(h.waitForEngineMark("ignoring"));
    h.window()->requestClose();
    h.view->answerAsyncCall(0, nlohmann::json { { "processing", false } });
    h.platform.fakeLoop().runUntilIdle();
    // Give the real child time to ignore the signal.
    EXPECT_FALSE(test::settle(
        h.platform, [&] { return !child->isRunning(); }, 0.5));
    // 19.9 seconds fall just short of the limit of 20, and the 0.2 below pass it.
    h.platform.fakeLoop().advance(19.9);
    EXPECT_FALSE(h.application().terminated());
    EXPECT_FALSE(h.signalled(pid, SIGKILL));
    h.platform.fakeLoop().advance(0.2);
    EXPECT_TRUE(h.signalled(-pid, SIGKILL));
    EXPECT_TRUE(h.signalled(pid, SIGKILL));
    // The fallback ends the application itself, without waiting to see the child gone.
    EXPECT_TRUE(h.application().terminated());
    // The engine's end afterwards answers nothing more.
    ASSERT_TRUE(h.waitForEngineEnd(child));
    EXPECT_EQ(h.latestEvent(), "");
}

TEST(QuitProtocolTest, ApprovedRestartSignalsTheGroupAndFallsBackAfterFiveSeconds)
{
    EditorShown h("trap '' TERM; : > ignoring; exec sleep 300");
    ASSERT_TRUE(h.waitForEngineMark("ignoring"));
    int pid = h.engine()->pid();
    // The approval stands in for the question: neither the page nor a sheet is consulted.
    Access::setUpdateRestartApproved(*h.app, true);
    h.application().terminate();
    EXPECT_TRUE(h.view->pendingAsyncCalls().empty());
    EXPECT_TRUE(h.platform.fakeDialogs().alertsShown().empty());
    EXPECT_EQ(h.statusTitle(), "Installing update…");
    auto sent = h.platform.fakeProcesses().signalsSent();
    auto group = std::find(sent.begin(), sent.end(), std::pair { -pid, SIGTERM });
    auto process = std::find(sent.begin(), sent.end(), std::pair { pid, SIGTERM });
    ASSERT_NE(group, sent.end());
    ASSERT_NE(process, sent.end());
    // Both iterators point into the same copy of the list, so their order is the order of sending:
    // group first, then process.
    EXPECT_LT(group, process);
    // The restart waits 5 seconds, not 20: nothing has ended at 4.9, and at 5.1 the engine is
    // killed.
    h.platform.fakeLoop().advance(4.9);
    EXPECT_FALSE(h.application().terminated());
    h.platform.fakeLoop().advance(0.2);
    EXPECT_TRUE(h.signalled(-pid, SIGKILL));
    EXPECT_TRUE(h.application().terminated());
}

TEST(QuitProtocolTest, EarlyNoFromInsideTheRequestEndsThePendingTermination)
{
    EditorShown h;
    Access::setUpdateRestartApproved(*h.app, true);
    Access::setRestoreBuild(*h.app, "/saved/build.app");
    // The refusal comes before terminate() returns, so the loop need not run before the checks.
    h.application().terminate();
    EXPECT_FALSE(h.application().pendingTermination());
    EXPECT_FALSE(h.application().terminated());
    EXPECT_FALSE(Access::quitting(*h.app));
    EXPECT_EQ(h.latestEvent(), "update_failed");
    EXPECT_TRUE(h.engine()->isRunning());
    EXPECT_EQ(h.platform.fakeDialogs().alertsShown().at(0).message, "Could not prepare to close");

    // The next request is asked afresh.
    Access::setUpdateRestartApproved(*h.app, false);
    h.application().terminate();
    EXPECT_TRUE(h.application().pendingTermination());
    EXPECT_EQ(h.view->pendingAsyncCalls().size(), 1u);
}

TEST(QuitProtocolTest, EngineEndingDuringTheQuestionTakesTheNoEngineRoadOnTheNextRequest)
{
    EditorShown h;
    h.window()->requestClose();
    ::kill(h.engine()->pid(), SIGKILL);
    ASSERT_TRUE(h.waitForEngineEnd());
    // The page never answered, but with no engine left there is nothing to ask about or stop.
    h.application().terminate();
    EXPECT_TRUE(h.application().terminated());
}

} // namespace
} // namespace zv
