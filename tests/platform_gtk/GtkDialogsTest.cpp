/*
 * Drives the dialogs from timers and checks what they report: modal alerts, sheets, a progress
 * sheet and save panels. A modal alert blocks its caller, so its answer is scheduled on the loop
 * beforehand; a sheet or save panel returns at once, and the test then turns the loop until the
 * callback has stored the result. The fixture's loop, application and dialogs are shared within
 * one test, while the folder settings written before the first test serve the whole binary.
 */
#include "platform/gtk/GtkDialogs.h"
#include "GtkTestSupport.h"
#include "platform/gtk/GtkDialogsTesting.h"
#include "platform/gtk/GtkMainLoop.h"
#include "platform/gtk/GtkPlatformApplication.h"
#include "platform/gtk/GtkPlatformWindow.h"

#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>

using namespace zv;
using zv::gtk::testing::runUntil;

namespace {

// The user's folders for the whole binary: XDG user dirs name a Downloads folder of its own. GLib
// reads them once, so they are set before anything asks.
class UserFoldersEnvironment : public ::testing::Environment {
public:
    // The folder exists before user-dirs.dirs names it, and the temporary stream closes the file
    // at the end of its statement, so the settings are complete when the variable points at them.
    void SetUp() override
    {
        std::filesystem::create_directories(downloads());
        std::filesystem::create_directories(m_folder.path() + "/config");
        std::ofstream(m_folder.path() + "/config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << downloads() << "\"\n";
        g_setenv("XDG_CONFIG_HOME", (m_folder.path() + "/config").c_str(), TRUE);
    }
    static std::string downloads() { return s_root + "/Downloads"; }

private:
    gtk::testing::TemporaryFolder m_folder;
    // Static so that downloads() needs no instance; the constructor fills it from m_folder, which
    // is built first.
    static inline std::string s_root;

public:
    UserFoldersEnvironment() { s_root = m_folder.path(); }
};

// GoogleTest takes ownership of the environment and calls its SetUp before the first test.
[[maybe_unused]] auto* const kUserFolders = ::testing::AddGlobalTestEnvironment(new UserFoldersEnvironment);

class GtkDialogsTest : public ::testing::Test {
protected:
    void SetUp() override { gtk_init(); }

    // Built in this order and destroyed in reverse: dialogs is given loop and application, so both
    // must exist before it and outlast it.
    gtk::GtkMainLoop loop;
    gtk::GtkPlatformApplication application { "com.pennakor.zorvanti.tests", loop };
    gtk::GtkDialogs dialogs { loop, application };
};

platform::AlertSpec alertWithButtons(std::vector<std::string> buttons)
{
    platform::AlertSpec spec;
    spec.message = "Quit Zorvanti?";
    spec.informativeText = "The engine is still working.";
    spec.buttons = std::move(buttons);
    return spec;
}

// Counts every toplevel GTK knows, not just the visible ones; the list belongs to GTK and is not
// released here.
int countToplevels()
{
    return static_cast<int>(g_list_model_get_n_items(gtk_window_get_toplevels()));
}

} // namespace

TEST_F(GtkDialogsTest, ModalAlertBlocksWhileCommonTimersKeepFiring)
{
    int commonTicks = 0;
    int defaultTicks = 0;
    // Starts at -1, so a timer that stayed silent cannot pass for depth 0.
    int depthInside = -1;
    // The common timer answers the alert itself, which it can only do if it fires inside the modal loop.
    auto common = loop.every(
        0.02,
        [&] {
            // Acts on the fifth tick alone, after about 0.1 s; ticks before and after it return
            // here, so the alert is pressed once.
            if (++commonTicks != 5)
                return;
            depthInside = loop.modalDepth();
            EXPECT_EQ(gtk::testing::visibleAlertMessages(), std::vector<std::string> { "Quit Zorvanti?" });
            EXPECT_TRUE(gtk::testing::pressAlertButton(1));
        },
        platform::TimerMode::Common);
    auto paused = loop.every(
        0.02, [&] { ++defaultTicks; }, platform::TimerMode::Default);
    // Presses the first button where the test expects the second, so a run that needed rescuing
    // fails the response check.
    auto watchdog = loop.after(10, [] { gtk::testing::pressAlertButton(0); });

    auto result = dialogs.runModalAlert(alertWithButtons({ "Quit", "Keep Open" }));
    // Taken before the loop turns again, because the default-mode timer resumes as soon as it
    // does.
    int defaultTicksInside = defaultTicks;
    common->invalidate();
    watchdog->invalidate();

    EXPECT_EQ(result.response, platform::kAlertSecondButton);
    EXPECT_EQ(depthInside, 1);
    EXPECT_EQ(loop.modalDepth(), 0);
    EXPECT_GE(commonTicks, 5);
    EXPECT_EQ(defaultTicksInside, 0);
    EXPECT_TRUE(gtk::testing::visibleAlertMessages().empty());
    // Out of the modal loop the default-mode timer ticks again.
    EXPECT_TRUE(runUntil([&] { return defaultTicks > 0; }, 2));
    paused->invalidate();
}

TEST_F(GtkDialogsTest, ReturnAnswersTheFirstButtonAndEscapeTheCancelButton)
{
    struct Case {
        const char* name;
        std::vector<std::string> buttons;
        const char* key;
        int expected;
    };
    // Escape goes by the title before the position: Cancel is found in the middle of three and Not
    // Now in first place, while Send, Later, Never offers no such title and the last button
    // answers. With an empty list the answer is reported as the first button.
    const Case cases[] = {
        { "return", { "Quit", "Keep Open" }, "Return", platform::kAlertFirstButton },
        { "escape keep open", { "Quit", "Keep Open" }, "Escape", platform::kAlertSecondButton },
        { "escape cancel in the middle", { "Delete", "Cancel", "Show" }, "Escape", platform::kAlertSecondButton },
        { "escape not now first", { "Not Now", "Install" }, "Escape", platform::kAlertFirstButton },
        { "escape don’t allow", { "Allow", "Don’t Allow" }, "Escape", platform::kAlertSecondButton },
        { "escape without a cancel title", { "Send", "Later", "Never" }, "Escape", platform::kAlertThirdButton },
        { "no buttons means OK", {}, "Escape", platform::kAlertFirstButton },
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        bool sent = false;
        // Scheduled first, as runModalAlert does not return before the alert is answered.
        auto key = loop.after(0.05, [&] { sent = gtk::testing::sendKeyToAlert(testCase.key); });
        auto result = dialogs.runModalAlert(alertWithButtons(testCase.buttons));
        EXPECT_TRUE(sent);
        EXPECT_EQ(result.response, testCase.expected);
    }
}

TEST_F(GtkDialogsTest, AccessoryControlsComeBackInOrder)
{
    platform::AlertSpec spec = alertWithButtons({ "Send", "Cancel" });
    spec.accessory
        = { platform::Checkbox { "Include logs", true }, platform::TextField { "E-mail", "a@example.invalid" },
              platform::TextArea { "What happened?", "It stopped.", 300, 100 },
              platform::ReadOnlyText { "{\"a\": 1}", true, 550, 320 }, platform::PopUp { { "One", "Two" }, 1 } };
    auto press = loop.after(0.05, [] { gtk::testing::pressAlertButton(0); });
    auto result = dialogs.runModalAlert(spec);
    EXPECT_EQ(result.response, platform::kAlertFirstButton);
    // The entries are indexed below, so the count must hold first; std::get throws if an entry has
    // another type than its place in the request.
    ASSERT_EQ(result.accessory.size(), 5u);
    EXPECT_TRUE(std::get<platform::Checkbox>(result.accessory[0]).checked);
    EXPECT_EQ(std::get<platform::TextField>(result.accessory[1]).text, "a@example.invalid");
    EXPECT_EQ(std::get<platform::TextArea>(result.accessory[2]).text, "It stopped.");
    EXPECT_EQ(std::get<platform::ReadOnlyText>(result.accessory[3]).text, "{\"a\": 1}");
    EXPECT_EQ(std::get<platform::PopUp>(result.accessory[4]).selected, 1);
}

TEST_F(GtkDialogsTest, SheetCompletesAsynchronouslyOnce)
{
    gtk::testing::TemporaryFolder state;
    gtk::GtkPlatformWindow window(nullptr, state.path());
    window.makeKeyAndOrderFront();
    int calls = 0;
    int response = 0;
    dialogs.beginAlertSheet(window, alertWithButtons({ "Quit", "Cancel" }), [&](platform::AlertResult result) {
        ++calls;
        response = result.response;
    });
    // beginAlertSheet has returned with the sheet still open: no answer yet and no modal loop
    // entered.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(loop.modalDepth(), 0);
    ASSERT_EQ(gtk::testing::visibleAlertMessages().size(), 1u);
    gtk::testing::spin(0.1);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(gtk::testing::sendKeyToAlert("Escape"));
    gtk::testing::spin(0.05);
    // The answered sheet is gone, so there is no button left to press and the callback stays at
    // one call.
    EXPECT_FALSE(gtk::testing::pressAlertButton(0));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(response, platform::kAlertSecondButton);
}

TEST_F(GtkDialogsTest, ProgressSheetStaysUntilClosed)
{
    gtk::testing::TemporaryFolder state;
    gtk::GtkPlatformWindow window(nullptr, state.path());
    window.makeKeyAndOrderFront();
    // Includes the parent window already shown, so the sheet accounts for the one extra toplevel
    // counted below.
    int before = countToplevels();
    // A text longer than the frame keeps the frame.
    const std::string text = "Saving your edits. The app will restart shortly… " + std::string(80, 'x');
    auto sheet = dialogs.beginTitledProgressSheet(window, "Preparing to Restart", text);
    gtk::testing::spin(0.1);
    EXPECT_EQ(countToplevels(), before + 1);
    GtkWindow* sheetWindow = nullptr;
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        // The model hands out a new reference, dropped at the end of each turn; the pointer kept
        // in sheetWindow stays good because GTK itself holds an open toplevel.
        auto* candidate = GTK_WINDOW(g_list_model_get_item(toplevels, i));
        if (gtk_window_get_transient_for(candidate) == window.gtkWindow())
            sheetWindow = candidate;
        g_object_unref(candidate);
    }
    ASSERT_NE(sheetWindow, nullptr);
    EXPECT_FALSE(gtk_window_get_deletable(sheetWindow));
    EXPECT_STREQ(gtk_window_get_title(sheetWindow), "Preparing to Restart");
    int width = 0;
    int height = 0;
    gtk_window_get_default_size(sheetWindow, &width, &height);
    EXPECT_EQ(width, 460);
    EXPECT_EQ(height, 110);
    // A plain one-line label at x 24, y 40, 420 by 24 in the content.
    GtkWidget* content = gtk_window_get_child(sheetWindow);
    ASSERT_NE(content, nullptr);
    GtkWidget* label = gtk_widget_get_first_child(content);
    ASSERT_TRUE(label && GTK_IS_LABEL(label));
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(label)), text);
    EXPECT_FALSE(gtk_label_get_wrap(GTK_LABEL(label)));
    EXPECT_EQ(gtk_widget_get_next_sibling(label), nullptr);
    graphene_rect_t frame;
    // Bounds are relative to content and exist only after layout, for which the loop was spun
    // above.
    ASSERT_TRUE(gtk_widget_compute_bounds(label, content, &frame));
    EXPECT_EQ(frame.origin.x, 24);
    EXPECT_EQ(frame.origin.y, 40);
    EXPECT_EQ(frame.size.width, 420);
    EXPECT_EQ(frame.size.height, 24);
    // Asking it to close does nothing; only the handle ends it.
    gtk_window_close(sheetWindow);
    gtk::testing::spin(0.05);
    EXPECT_EQ(countToplevels(), before + 1);
    sheet.reset();
    gtk::testing::spin(0.05);
    EXPECT_EQ(countToplevels(), before);
}

TEST_F(GtkDialogsTest, SavePanelsOpenInTheFolderLastUsedForTheKindElseInDownloadsAndAreLargeEnough)
{
    gtk::testing::TemporaryFolder state;
    gtk::testing::TemporaryFolder elsewhere;
    gtk::GtkPlatformWindow window(nullptr, state.path());
    window.makeKeyAndOrderFront();
    struct Step {
        const char* name;
        std::string expectedFolder;
        std::optional<std::string> choose; // none cancels
    };
    // The order matters. Saving mix.wav stores elsewhere for that kind; take 2.WAV finds it
    // despite the capitals and is cancelled; the json file has no folder yet and gets Downloads;
    // take 3.wav still finds elsewhere, so neither cancel changed it.
    const Step steps[] = {
        { "mix.wav", UserFoldersEnvironment::downloads(), elsewhere.path() + "/mix.wav" },
        { "take 2.WAV", elsewhere.path(), std::nullopt },
        { "zorvanti-diagnostic.json", UserFoldersEnvironment::downloads(), std::nullopt },
        { "take 3.wav", elsewhere.path(), std::nullopt },
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Two layers: the outer one is empty until the callback has run, the inner one is empty
        // when the panel was cancelled.
        std::optional<std::optional<std::string>> answer;
        dialogs.beginSavePanel(window, platform::SavePanelSpec { step.name, {}, {} },
            [&answer](std::optional<std::string> path) { answer = std::move(path); });
        // The chooser changes folder asynchronously.
        EXPECT_TRUE(runUntil([&] { return gtk::testing::saveChooserFolder() == step.expectedFolder; }))
            << gtk::testing::saveChooserFolder().value_or("(none)");
        EXPECT_EQ(gtk::testing::saveChooserName(), step.name);
        // GTK's own chooser shows its whole sidebar, "Other Locations" included.
        ASSERT_TRUE(runUntil([] { return gtk::testing::saveChooserWindowSize().has_value(); }));
        EXPECT_TRUE(runUntil([] {
            auto size = gtk::testing::saveChooserWindowSize();
            return size && size->first >= 900 && size->second >= 620;
        }));
        EXPECT_TRUE(gtk::testing::answerSaveChooser(step.choose));
        ASSERT_TRUE(runUntil([&] { return answer.has_value(); }));
        EXPECT_EQ(*answer, step.choose);
    }
}
