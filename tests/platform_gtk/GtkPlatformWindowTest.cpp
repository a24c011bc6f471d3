/*
 * Drives real GTK windows through the platform window class and checks what outlives a change: a
 * saved size across window objects, a window after a close request, and content widgets after
 * others replace them. The fixture initialises GTK before each test and supplies a temporary
 * folder that the windows take as their state path. After showing a window, the tests spin the
 * main loop so that GTK can handle pending work before the checks.
 */
#include "platform/gtk/GtkPlatformWindow.h"
#include "GtkTestSupport.h"
#include "platform/gtk/GtkWebView.h"
#include "platform/gtk/NativeView.h"

#include <gtk/gtk.h>

using namespace zv;

namespace {

class GtkPlatformWindowTest : public ::testing::Test {
protected:
    void SetUp() override { gtk_init(); }

    gtk::testing::TemporaryFolder state;
};

std::pair<int, int> defaultSize(const gtk::GtkPlatformWindow& window)
{
    int width = 0;
    int height = 0;
    gtk_window_get_default_size(window.gtkWindow(), &width, &height);
    return { width, height };
}

} // namespace

TEST_F(GtkPlatformWindowTest, FrameAutosaveRestoresTheSavedSize)
{
    {
        gtk::GtkPlatformWindow window(nullptr, state.path());
        window.setContentSize({ 500, 400 });
        // Nothing is saved under this name yet, so the 500 × 400 set just before must stand.
        window.setFrameAutosaveName("Main");
        EXPECT_EQ(defaultSize(window), std::make_pair(500, 400));
        window.makeKeyAndOrderFront();
        gtk::testing::spin(0.1);
        gtk_window_set_default_size(window.gtkWindow(), 1000, 700);
        gtk::testing::spin(0.5);
    }
    struct Case {
        const char* name;
        std::pair<int, int> expected;
    };
    // Main was left at 1000 × 700, which must win over the size set first; Other was never saved
    // and keeps 500 × 400.
    for (const Case& testCase : { Case { "Main", { 1000, 700 } }, Case { "Other", { 500, 400 } } }) {
        SCOPED_TRACE(testCase.name);
        gtk::GtkPlatformWindow window(nullptr, state.path());
        window.setContentSize({ 500, 400 });
        window.setFrameAutosaveName(testCase.name);
        EXPECT_EQ(defaultSize(window), testCase.expected);
    }
}

TEST_F(GtkPlatformWindowTest, CloseRequestCallsTheHandlerAndKeepsTheWindow)
{
    gtk::GtkPlatformWindow window(nullptr, state.path());
    int closeRequests = 0;
    window.setCloseHandler([&] { ++closeRequests; });
    window.makeKeyAndOrderFront();
    gtk::testing::spin(0.05);
    gtk_window_close(window.gtkWindow());
    gtk::testing::spin(0.05);
    EXPECT_EQ(closeRequests, 1);
    // By default GTK destroys a window on a close request, so a window still visible shows that
    // the request was stopped and left to the handler.
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window.gtkWindow())));
}

TEST_F(GtkPlatformWindowTest, NewContentReplacesAndReleasesTheOldStatusView)
{
    gtk::GtkPlatformWindow window(nullptr, state.path());
    platform::StatusScene scene;
    scene.width = 440;
    platform::StatusScene::Label label;
    label.text = "Starting";
    scene.stack.push_back({ label, {} });
    window.showStatus(scene);
    window.makeKeyAndOrderFront();
    gtk::testing::spin(0.05);
    GtkWidget* first = window.contentWidget();
    ASSERT_NE(first, nullptr);
    // GLib nulls this pointer when the widget is disposed of, so a null after the second
    // showStatus proves the window let the old view go.
    g_object_add_weak_pointer(G_OBJECT(first), reinterpret_cast<gpointer*>(&first));
    window.showStatus(scene);
    EXPECT_EQ(first, nullptr);
    EXPECT_NE(window.contentWidget(), nullptr);
}

TEST_F(GtkPlatformWindowTest, WebViewThatLeavesTheWindowStaysAliveWhileHeld)
{
    gtk::GtkPlatformWindow window(nullptr, state.path());
    auto webView = gtk::makeGtkWebView(platform::WebViewConfiguration {}, {});
    auto* native = dynamic_cast<gtk::NativeView*>(webView.get());
    ASSERT_NE(native, nullptr);
    GtkWidget* widget = native->nativeWidget();
    g_object_add_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer*>(&widget));

    window.showWebView(webView);
    window.makeKeyAndOrderFront();
    gtk::testing::spin(0.05);
    EXPECT_EQ(window.contentWidget(), widget);

    window.showStatus(platform::StatusScene {});
    EXPECT_NE(window.contentWidget(), widget);
    ASSERT_NE(widget, nullptr);
    // The test still holds webView, so its widget must be detached from the window, with no
    // parent, yet still alive.
    EXPECT_EQ(gtk_widget_get_parent(widget), nullptr);

    // Shown again, it comes back as it was.
    window.showWebView(webView);
    EXPECT_EQ(window.contentWidget(), widget);
    window.showStatus(platform::StatusScene {});
    // The weak pointer refers to a local, while webView is destroyed after that local's scope
    // ends. Without unregistering it, GLib would write to a dead stack slot.
    if (widget)
        g_object_remove_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer*>(&widget));
}
