/*
 * Drives the whole application against fake platform services to check when the diagnostics
 * consent question appears and how the problem report windows behave. Answers are queued before
 * the call that raises an alert, because the alert is answered while that call is still running.
 * The tests then read back the alerts shown, the files in the diagnostics folder and the status
 * screen.
 */
#include "app/AppHarness.h"

#include <csignal>

namespace zv {
namespace {

using test::AppHarness;

// Messages keep the order in which the alerts were shown, so comparing the whole list also proves
// that no other alert appeared.
std::vector<std::string> alertMessages(AppHarness& h)
{
    std::vector<std::string> messages;
    for (const auto& alert : h.platform.fakeDialogs().alertsShown())
        messages.push_back(alert.message);
    return messages;
}

// The menu must already be set, as at(0) throws on an empty list. A missing item gives an empty
// function, which callers must test before calling.
std::function<void()> reportMenuAction(AppHarness& h)
{
    auto menu = h.platform.fakeApplication().mainMenu();
    for (const auto& item : menu.menus.at(0).items) {
        if (item.title == "Report a problem…")
            return item.action;
    }
    return {};
}

TEST(VelmorAppReportTest, ConsentIsAskedBeforeTheRunStartsAndTheAnswerDecidesTheRunMarker)
{
    for (bool enable : { true, false }) {
        SCOPED_TRACE(enable);
        AppHarness h;
        h.storeConsentChoice = false;
        h.platform.fakeDialogs().queueAlertResponse(
            enable ? platform::kAlertSecondButton : platform::kAlertFirstButton);
        h.launch();
        EXPECT_EQ(alertMessages(h), (std::vector<std::string> { "Help improve ZORVANTI?" }));
        EXPECT_EQ(h.app->diagnostics().enabled(), enable);
        // The run started after the answer: its marker is written only with consent.
        EXPECT_EQ(std::filesystem::exists(h.diagnosticsRoot + "/running.json"), enable);
        EXPECT_EQ(h.platform.windows().size(), 1u);
    }
}

TEST(VelmorAppReportTest, StoredChoiceMeansNoQuestion)
{
    AppHarness h;
    h.storeConsentChoice = false;
    // An object without an "enabled" entry still counts as a stored choice: it silences the
    // question but reads as no consent.
    test::writeFile(h.diagnosticsRoot + "/consent.json", "{}");
    h.launch();
    EXPECT_TRUE(h.platform.fakeDialogs().alertsShown().empty());
    EXPECT_FALSE(h.app->diagnostics().enabled());
}

TEST(VelmorAppReportTest, MenuItemOpensTheReportWindow)
{
    AppHarness h;
    h.launch();
    auto action = reportMenuAction(h);
    ASSERT_TRUE(action);
    // The second button closes the report window without going on to the review, so one message is
    // expected.
    h.platform.fakeDialogs().queueAlertResponse(platform::kAlertSecondButton);
    action();
    EXPECT_EQ(alertMessages(h), (std::vector<std::string> { "Report a problem" }));
}

TEST(VelmorAppReportTest, EngineThatExitsWhileTheReportWindowIsOpenIsHandledUnderneath)
{
    AppHarness h;
    h.launch();
    h.writeValidHandshake();
    h.platform.fakeLoop().advance(0.2);
    ASSERT_TRUE(VelmorAppTestAccess::webView(*h.app));

    std::string titleWhileOpen;
    std::string eventWhileOpen;
    // Stays at -1 if the hook never sees the report window, so the later check for 1 cannot pass
    // by accident.
    int depthWhileOpen = -1;
    h.platform.fakeDialogs().setWhileModalAlert([&](const platform::AlertSpec& alert) {
        if (alert.message != "Report a problem")
            return;
        depthWhileOpen = h.platform.loop().modalDepth();
        ::kill(h.engine()->pid(), SIGKILL);
        // A failed assertion here leaves only the lambda; the strings then stay empty and the
        // checks after the report fail too.
        ASSERT_TRUE(h.waitForEngineEnd());
        titleWhileOpen = h.statusTitle();
        eventWhileOpen = h.latestEvent();
    });
    // Answers are used in order: the first button moves from the report to the review, and the
    // second answer closes the review.
    h.platform.fakeDialogs().queueAlertResponse(platform::kAlertFirstButton,
        { platform::Checkbox { "", false }, platform::TextArea { "", "The engine went away.", 0, 0 },
            platform::TextField { "", "" } });
    h.platform.fakeDialogs().queueAlertResponse(platform::kAlertSecondButton);
    h.app->reportProblem();

    EXPECT_EQ(depthWhileOpen, 1);
    EXPECT_EQ(titleWhileOpen, "The local engine stopped");
    EXPECT_EQ(eventWhileOpen, "engine_failed");
    // The window carried on to the review afterwards, and the screen stays.
    EXPECT_EQ(alertMessages(h), (std::vector<std::string> { "Report a problem", "Review diagnostic report" }));
    EXPECT_EQ(h.statusTitle(), "The local engine stopped");
    EXPECT_EQ(h.platform.loop().modalDepth(), 0);
}

} // namespace
} // namespace zv
