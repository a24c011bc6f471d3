/*
 * Drives the real update window through its platform interface and inspects the GTK widgets that
 * result. The fixture makes the window and records its button and close callbacks; each test shows
 * a content, finds the toplevel by its title, waits until it is mapped and has a size, and then
 * reads labels, text, progress bar and buttons from the widget tree. Screenshots are saved on the
 * way. The lookup goes by title, so a window must be gone before the next test starts.
 */
#include "platform/gtk/GtkUpdateWindow.h"
#include "../platform_gtk/GtkTestSupport.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace zv;
using gtk::testing::runUntil;
using platform::UpdateButton;
using platform::UpdateWindowContent;

// Finds the window among the toplevels of the process by its exact title, as the tests hold only
// the platform interface. Gives null when there is none, which TearDown uses to see that the
// window is gone.
GtkWindow* updateWindow()
{
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        auto* window = GTK_WINDOW(g_list_model_get_item(toplevels, i));
        // The list hands out a reference of its own. GTK keeps another one for a toplevel until it
        // is destroyed, so the pointer stays usable after this one is dropped.
        g_object_unref(window);
        const char* title = gtk_window_get_title(window);
        if (title && std::string(title) == "ZORVANTI™ Update")
            return window;
    }
    return nullptr;
}

// Walks the tree depth first, a parent before its children and siblings in order, so the widgets
// found come in tree order. buttonTitles depends on this when the tests compare whole lists.
void collect(GtkWidget* root, GType type, std::vector<GtkWidget*>& found)
{
    // gtk_widget_is_visible also looks at the ancestors, so a widget inside a hidden box is left
    // out. The walk still goes on below it.
    if (G_TYPE_CHECK_INSTANCE_TYPE(root, type) && gtk_widget_is_visible(root))
        found.push_back(root);
    for (GtkWidget* child = gtk_widget_get_first_child(root); child; child = gtk_widget_get_next_sibling(child))
        collect(child, type, found);
}

std::vector<GtkWidget*> visible(GtkWindow* window, GType type)
{
    std::vector<GtkWidget*> found;
    collect(GTK_WIDGET(window), type, found);
    return found;
}

std::vector<std::string> buttonTitles(GtkWindow* window)
{
    std::vector<std::string> titles;
    for (GtkWidget* button : visible(window, GTK_TYPE_BUTTON)) {
        // The label is null for a button that has an icon or another child instead of text; such
        // buttons are skipped.
        if (const char* label = gtk_button_get_label(GTK_BUTTON(button)))
            titles.push_back(label);
    }
    return titles;
}

// Renders the window as it is on screen into a PNG.
bool savePng(GtkWindow* window, const std::string& path)
{
    GdkTexture* texture = gtk::testing::renderedTexture(GTK_WIDGET(window));
    bool saved = gdk_texture_save_to_png(texture, path.c_str());
    g_object_unref(texture);
    return saved;
}

// ZV_SCREENSHOT_DIR decides where the images go, otherwise a folder below the build directory
// does. The folder is created when it is missing; one that exists is no error.
std::string screenshotFolder()
{
    const char* folder = std::getenv("ZV_SCREENSHOT_DIR");
    std::string path = folder ? folder : std::string(ZV_BINARY_DIR) + "/screenshots";
    std::filesystem::create_directories(path);
    return path;
}

// Each test gets a fresh window with no parent. The callbacks write into the fixture's own fields,
// so the window is released in TearDown while those fields still exist.
class GtkUpdateWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gtk_init();
        m_window = gtk::makeGtkUpdateWindow(nullptr);
        m_window->onButton = [this](UpdateButton button) { m_pressed.push_back(button); };
        m_window->onClose = [this] { ++m_closed; };
    }
    void TearDown() override
    {
        m_window.reset();
        // Gives the loop up to 2 seconds to remove the toplevel; a leftover with the same title
        // could be what updateWindow() finds in the next test.
        runUntil([] { return updateWindow() == nullptr; }, 2);
    }

    std::shared_ptr<platform::UpdateWindow> m_window;
    std::vector<UpdateButton> m_pressed;
    int m_closed = 0;
};

TEST_F(GtkUpdateWindowTest, AvailableShowsNotesAsPlainTextAndDefaultsToInstall)
{
    UpdateWindowContent content;
    content.message = "ZORVANTI™ 1.6.0 (build 6) is available. You have 1.5.0 (build 5).";
    content.notes = "What’s new\n• Faster dubbing of long videos.\n• Voices keep their pitch across clips.\n"
                    "<b>Markup stays text.</b>";
    content.buttons = { UpdateButton::Later, UpdateButton::InstallUpdate };
    m_window->show(content, true);
    GtkWindow* window = updateWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(runUntil(
        [&] { return gtk_widget_get_mapped(GTK_WIDGET(window)) && gtk_widget_get_width(GTK_WIDGET(window)) > 0; }));
    // The condition is never true, so this just runs the loop for 0.3 s and lets layout and
    // drawing settle before sizes are read and the picture is taken.
    runUntil([] { return false; }, 0.3);
    EXPECT_TRUE(m_window->isVisible());
    EXPECT_FALSE(gtk_window_get_modal(window));
    EXPECT_EQ(gtk_widget_get_width(GTK_WIDGET(window)), 520);

    auto labels = visible(window, GTK_TYPE_LABEL);
    std::vector<std::string> texts;
    for (GtkWidget* label : labels)
        texts.push_back(gtk_label_get_text(GTK_LABEL(label)));
    // The message may stand in any label, as the window can hold others such as its title.
    EXPECT_NE(std::find(texts.begin(), texts.end(), content.message), texts.end());
    auto views = visible(window, GTK_TYPE_TEXT_VIEW);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_FALSE(gtk_text_view_get_editable(GTK_TEXT_VIEW(views[0])));
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(views[0]));
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    // The text is a new allocation that the caller frees. It must equal the notes character for
    // character, so "<b>" has to come back as typed.
    char* notes = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    EXPECT_EQ(std::string(notes), content.notes);
    g_free(notes);
    EXPECT_TRUE(visible(window, GTK_TYPE_PROGRESS_BAR).empty());
    EXPECT_EQ(buttonTitles(window), (std::vector<std::string> { "Later", "Install Update" }));
    GtkWidget* defaultWidget = gtk_window_get_default_widget(window);
    ASSERT_NE(defaultWidget, nullptr);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(defaultWidget)), "Install Update");
    EXPECT_TRUE(savePng(window, screenshotFolder() + "/update-window-available.png"));

    // Emitting the signal runs the handlers before it returns, so the press is already recorded on
    // the next line.
    g_signal_emit_by_name(defaultWidget, "clicked");
    EXPECT_EQ(m_pressed, std::vector { UpdateButton::InstallUpdate });
    // Closing goes the way of the user's close button: onClose must have run once by the next
    // line, without another turn of the loop.
    gtk_window_close(window);
    EXPECT_EQ(m_closed, 1);
    EXPECT_FALSE(m_window->isVisible());
}

TEST_F(GtkUpdateWindowTest, DownloadingShowsARealProgressBar)
{
    UpdateWindowContent content;
    content.message = "Downloading… 120 MB of 450 MB";
    content.bar = UpdateWindowContent::Bar::Fraction;
    // About 0.267. The bar must carry this very fraction, not a rounded percentage, hence the
    // tolerance of 1e-9 below.
    content.fraction = 120.0 / 450.0;
    content.buttons = { UpdateButton::Cancel };
    m_window->show(content, true);
    GtkWindow* window = updateWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(runUntil(
        [&] { return gtk_widget_get_mapped(GTK_WIDGET(window)) && gtk_widget_get_width(GTK_WIDGET(window)) > 0; }));
    runUntil([] { return false; }, 0.3);
    auto bars = visible(window, GTK_TYPE_PROGRESS_BAR);
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_NEAR(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(bars[0])), 120.0 / 450.0, 1e-9);
    EXPECT_TRUE(visible(window, GTK_TYPE_TEXT_VIEW).empty());
    EXPECT_EQ(buttonTitles(window), std::vector<std::string> { "Cancel" });
    EXPECT_TRUE(savePng(window, screenshotFolder() + "/update-window-downloading.png"));

    // A later state replaces the buttons; the window is not raised again unless asked.
    content.message = "Version 1.6.0 is ready. The app saves your edits and restarts.";
    content.bar = UpdateWindowContent::Bar::None;
    content.buttons = { UpdateButton::Later, UpdateButton::InstallAndRestart };
    // The same GtkWindow is reused, and the checks follow without running the loop, so show() has
    // to replace the widgets before it returns.
    m_window->show(content, false);
    EXPECT_TRUE(visible(window, GTK_TYPE_PROGRESS_BAR).empty());
    EXPECT_EQ(buttonTitles(window), (std::vector<std::string> { "Later", "Install and Restart" }));
    // Hiding from the program is not a close by the user, so m_closed stays 0.
    m_window->hide();
    EXPECT_FALSE(m_window->isVisible());
    EXPECT_EQ(m_closed, 0);
}

} // namespace
