/*
 * Drives a fake dialog service on a fake main loop and checks when alert answers arrive. Answers
 * are queued before an alert opens. A sheet returns at once and its completion waits until the
 * loop runs, while a modal alert hands its answer back as the return value. A sheet without a
 * queued answer stays pending until the test answers it.
 */
#include "support/FakeDialogs.h"
#include "support/FakeMainLoop.h"
#include "support/FakeWindow.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <optional>

using zv::fake::FakeDialogs;
using zv::fake::FakeMainLoop;
using zv::fake::FakeWindow;
using zv::platform::AlertResult;
using zv::platform::AlertSpec;
using zv::platform::Checkbox;

TEST(FakeDialogsTest, ScriptedSheetAnswersOnTheLoopAndUnscriptedOnesWait)
{
    FakeMainLoop loop;
    FakeDialogs dialogs(loop);
    FakeWindow window;
    dialogs.queueAlertResponse(zv::platform::kAlertSecondButton, { Checkbox { "Remember", true } });

    std::vector<AlertResult> answers;
    dialogs.beginAlertSheet(window, AlertSpec { "First", "", { "OK", "Cancel" }, { Checkbox { "Remember" } } },
        [&](AlertResult result) { answers.push_back(result); });
    // The first sheet took the single queued answer, so this one finds none and stays pending.
    dialogs.beginAlertSheet(
        window, AlertSpec { "Second", "", {}, {} }, [&](AlertResult result) { answers.push_back(result); });
    EXPECT_TRUE(answers.empty()) << "completions never run inside the call";

    loop.runUntilIdle();
    // ASSERT rather than EXPECT, because a wrong size must end the test before answers[0] reads
    // past the end.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].response, zv::platform::kAlertSecondButton);
    ASSERT_EQ(answers[0].accessory.size(), 1u);
    // The alert gave no state for this checkbox; the queued accessory did, with true.
    EXPECT_TRUE(std::get<Checkbox>(answers[0].accessory[0]).checked);

    ASSERT_EQ(dialogs.pendingSheets().size(), 1u);
    EXPECT_EQ(dialogs.pendingSheets()[0].message, "Second");
    dialogs.answerPendingSheet(zv::platform::kAlertFirstButton);
    loop.runUntilIdle();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].response, zv::platform::kAlertFirstButton);
    EXPECT_TRUE(dialogs.pendingSheets().empty());

    const auto shown = dialogs.alertsShown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_TRUE(shown[0].sheet);
    EXPECT_EQ(shown[0].window, &window);
    EXPECT_EQ(shown[1].message, "Second");
}

TEST(FakeDialogsTest, ModalAlertRunsReadyWorkWithDefaultTimersPaused)
{
    FakeMainLoop loop;
    FakeDialogs dialogs(loop);
    int defaultTicks = 0;
    // Optional, so that work that never ran is not mistaken for work that ran at depth 0.
    std::optional<int> depthSeenByPostedWork;
    auto timer = loop.every(1, [&] { ++defaultTicks; });
    loop.advanceClock(1); // the tick is due when the alert opens
    loop.post([&] { depthSeenByPostedWork = loop.modalDepth(); });
    dialogs.queueAlertResponse(zv::platform::kAlertThirdButton);

    const auto result = dialogs.runModalAlert(AlertSpec { "Quit?", "", { "A", "B", "C" }, {} });

    EXPECT_EQ(result.response, zv::platform::kAlertThirdButton);
    EXPECT_EQ(depthSeenByPostedWork, 1);
    EXPECT_EQ(defaultTicks, 0);
    EXPECT_EQ(loop.modalDepth(), 0);
    ASSERT_EQ(dialogs.alertsShown().size(), 1u);
    EXPECT_FALSE(dialogs.alertsShown()[0].sheet);
    // The tick due at 1 is not made up later: moving on to 2 gives one tick in all, not two.
    loop.advance(1);
    EXPECT_EQ(defaultTicks, 1);
}

TEST(FakeDialogsTest, UnscriptedModalAlertFailsTheTestInsteadOfHanging)
{
    FakeMainLoop loop;
    FakeDialogs dialogs(loop);
    AlertResult result;
    // Passes only if the call raises exactly one non-fatal failure containing these words. Being
    // non-fatal, it lets the call return, so the result can be checked below.
    EXPECT_NONFATAL_FAILURE(
        result = dialogs.runModalAlert(AlertSpec { "Unexpected", "", {}, {} }), "without a scripted answer");
    EXPECT_EQ(result.response, zv::platform::kAlertFirstButton);
}
