/*
 * Checks where typed keys end up: in the application's menu shortcuts, in the focused text field
 * or on the first button of a status screen. The shortcut test needs a running application, so its
 * steps run inside the delegate's launch callback and leave their results in locals that are
 * checked once run() has returned. The other two tests never call run(); typeKeys and runUntil
 * drive the main context for them.
 */
#include "KeyboardTest.h"
#include "platform/gtk/GtkDialogs.h"
#include "platform/gtk/GtkDialogsTesting.h"
#include "platform/gtk/GtkPlatformWindow.h"
#include "platform/gtk/GtkWebView.h"

#include <gtk/gtk.h>

#include <set>

using namespace zv;
using zv::gtk::testing::KeyboardTest;
using zv::gtk::testing::runUntil;

namespace {

// Answers every terminate request with "now", counting them.
class CountingDelegate : public platform::ApplicationDelegate {
public:
    std::function<void()> onLaunch;
    int terminateQuestions = 0;

    void applicationDidFinishLaunching() override
    {
        // Calling an empty std::function throws, so a delegate without launch steps skips the
        // call.
        if (onLaunch)
            onLaunch();
    }
    platform::TerminateReply applicationShouldTerminate() override
    {
        ++terminateQuestions;
        return platform::TerminateReply::Now;
    }
    void applicationWillTerminate() override { }
    void applicationShouldHandleReopen() override { }
};

// The buttons keep references to the counters, so both must still exist whenever a button can be
// pressed. Try Again comes before Open Engine Log in the stack, which makes it the button Return
// should press.
platform::StatusScene failureScene(int& tryAgain, int& openLog)
{
    platform::StatusScene scene;
    scene.width = 440;
    platform::StatusScene::Label title;
    title.text = "The local engine stopped";
    scene.stack.push_back({ title, {} });
    scene.stack.push_back({ platform::StatusScene::Button { "Try Again", [&tryAgain] { ++tryAgain; } }, {} });
    scene.stack.push_back({ platform::StatusScene::Button { "Open Engine Log", [&openLog] { ++openLog; } }, {} });
    return scene;
}

} // namespace

TEST_F(KeyboardTest, TheApplicationsShortcutsWorkFromTheAboutPanelAndFromSheets)
{
    int chosen = 0;
    int copies = 0;
    platform::MainMenu menu;
    platform::Menu app { "Zorvanti", {} };
    app.items.push_back(
        { platform::MenuItem::Kind::Action, "Do It", "d", platform::StandardAction::None, [&] { ++chosen; }, {} });
    app.items.push_back({ platform::MenuItem::Kind::Action, "Hide", "h", platform::StandardAction::Hide, {}, {} });
    app.items.push_back({ platform::MenuItem::Kind::Action, "Quit", "q", platform::StandardAction::Terminate, {}, {} });
    platform::Menu edit { "Edit", {} };
    // This action runs only if the menu takes Ctrl+C, so a count above 0 shows that the key was
    // kept from the focused text.
    edit.items.push_back(
        { platform::MenuItem::Kind::Action, "Copy", "c", platform::StandardAction::Copy, [&] { ++copies; }, {} });
    menu.menus = { app, edit };
    application.setMainMenu(menu);

    // Listening starts here, before run(), because the X server reports only messages sent after
    // the events were selected.
    gtk::testing::MinimiseRequests minimiseRequests;
    CountingDelegate delegate;
    std::unique_ptr<gtk::GtkPlatformWindow> window;
    std::set<unsigned long> minimised;
    std::set<unsigned long> expectedMinimised;
    // Stays -1 if a failed assertion leaves the launch callback early, so the later comparison
    // with 0 fails too.
    int terminateQuestionsBeforeQuit = -1;
    // A failed ASSERT_ returns only from this lambda, not from the test: the application then runs
    // on until the watchdog stops it.
    delegate.onLaunch = [&] {
        window = std::make_unique<gtk::GtkPlatformWindow>(application.gtkApplication(), state.path());
        window->makeKeyAndOrderFront();
        application.showAboutPanel({ "Zorvanti", "1.0", "Credits", std::nullopt });
        ::GtkWindow* about = application.aboutPanel();
        ASSERT_TRUE(runUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(about)); }));
        ASSERT_TRUE(gtk::testing::typeKeys(about, { "ctrl+d", "ctrl+c" }));
        // A sheet on the main window takes them too; its own keys stay its own.
        gtk::GtkDialogs dialogs { loop, application };
        std::optional<platform::AlertResult> sheetAnswer;
        platform::AlertSpec sheet;
        sheet.message = "Couldn’t save the export";
        dialogs.beginAlertSheet(*window, sheet, [&](platform::AlertResult result) { sheetAnswer = result; });
        ASSERT_TRUE(gtk::testing::typeKeys(gtk::testing::newestAlertWindow(), { "ctrl+d", "ctrl+c", "Escape" }));
        ASSERT_TRUE(runUntil([&] { return sheetAnswer.has_value(); }));
        ASSERT_TRUE(gtk::testing::typeKeys(about, { "ctrl+h" }));
        // Both ids are read while the windows still exist, since Ctrl+Q follows. As sets, the two
        // sides compare equal whatever order the windows were minimised in.
        expectedMinimised = { gtk::testing::windowXid(window->gtkWindow()), gtk::testing::windowXid(about) };
        minimised = minimiseRequests.windows();
        terminateQuestionsBeforeQuit = delegate.terminateQuestions;
        ASSERT_TRUE(gtk::testing::typeKeys(about, { "ctrl+q" }));
    };
    // Ctrl+Q ends the run; the watchdog ends one that goes on.
    bool watchdogFired = false;
    auto watchdog = loop.after(10, [&] {
        watchdogFired = true;
        g_application_quit(G_APPLICATION(application.gtkApplication()));
    });
    EXPECT_EQ(application.run(delegate), 0);
    // The callback refers to a local of this test, so it must not fire after the run.
    watchdog->invalidate();
    EXPECT_FALSE(watchdogFired);
    // One Ctrl+D was typed into the about panel and one into the sheet: 1 + 1 = 2.
    EXPECT_EQ(chosen, 2);
    // The text commands stay with the focused text of the panel.
    EXPECT_EQ(copies, 0);
    EXPECT_EQ(minimised, expectedMinimised);
    EXPECT_EQ(terminateQuestionsBeforeQuit, 0);
    EXPECT_EQ(delegate.terminateQuestions, 1);
}

TEST_F(KeyboardTest, TabInAMultiLineFieldMovesOnToTheNextField)
{
    gtk::GtkDialogs dialogs { loop, application };
    gtk::GtkPlatformWindow window(nullptr, state.path());
    window.makeKeyAndOrderFront();
    platform::AlertSpec spec;
    spec.message = "Report a problem";
    spec.buttons = { "Review report", "Close" };
    spec.accessory = { platform::TextArea { "What happened?", "", 500, 80 }, platform::TextField { "Email", "" } };
    std::optional<platform::AlertResult> result;
    dialogs.beginAlertSheet(window, spec, [&](platform::AlertResult answer) { result = std::move(answer); });
    ASSERT_NE(gtk::testing::newestAlertWindow(), nullptr);
    // The description field has the focus first; Tab leaves it, and what follows goes to the contact field.
    ASSERT_TRUE(gtk::testing::typeKeys(gtk::testing::newestAlertWindow(), { "a", "Tab", "b" }));
    // Had Tab been typed into the description as text, field 0 would hold a, a tab and b, and
    // field 1 would be empty.
    EXPECT_EQ(gtk::testing::alertText(0), "a");
    EXPECT_EQ(gtk::testing::alertText(1), "b");
    EXPECT_TRUE(gtk::testing::pressAlertButton(1));
    // The answer callback writes to a local, so the test waits for it before that local goes out
    // of scope.
    EXPECT_TRUE(runUntil([&] { return result.has_value(); }));
}

TEST_F(KeyboardTest, ReturnOnAFailureScreenPressesItsFirstButtonWhateverWasShownBefore)
{
    struct Case {
        const char* before;
        // The second parameter lets a case hand its web view to the test, which keeps it alive
        // after show returns.
        std::function<void(gtk::GtkPlatformWindow&, std::shared_ptr<platform::WebView>&)> show;
    };
    const Case cases[] = {
        { "nothing", [](auto&, auto&) {} },
        { "the start-up screen",
            [](gtk::GtkPlatformWindow& window, auto&) {
                platform::StatusScene starting;
                starting.width = 440;
                platform::StatusScene::Label label;
                label.text = "The best way to create.";
                starting.stack.push_back({ label, {} });
                window.showStatus(starting);
            } },
        { "the focused editor",
            [](gtk::GtkPlatformWindow& window, std::shared_ptr<platform::WebView>& webView) {
                webView = gtk::makeGtkWebView(platform::WebViewConfiguration {}, {});
                window.showWebView(webView);
                webView->makeFirstResponder();
            } },
        { "an earlier failure screen",
            [](gtk::GtkPlatformWindow& window, auto&) {
                // The buttons hold a reference to this counter after the lambda returns, so it is
                // static; nothing reads it.
                static int ignored = 0;
                window.showStatus(failureScene(ignored, ignored));
            } },
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.before);
        gtk::GtkPlatformWindow window(nullptr, state.path());
        window.setContentSize({ 900, 650 });
        std::shared_ptr<platform::WebView> webView;
        window.makeKeyAndOrderFront();
        testCase.show(window, webView);
        int tryAgain = 0;
        int openLog = 0;
        window.showStatus(failureScene(tryAgain, openLog));
        ASSERT_TRUE(gtk::testing::typeKeys(window.gtkWindow(), { "Return" }));
        EXPECT_TRUE(runUntil([&] { return tryAgain == 1; }));
        EXPECT_EQ(openLog, 0);
    }
}
