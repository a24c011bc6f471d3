/*
 * Runs a real GTK application on an X11 display and checks its about panel from launch to closing.
 * Timers on the main loop drive the steps: the launch callback opens a window and then the panel,
 * a later timer inspects both and covers them with a foreign X window, and a second application
 * object asks for the first to come forward. The reopen callback then compares stacking orders,
 * presses Escape and terminates. The callbacks leave their results in the test's local variables,
 * which are checked once the run has ended.
 */
#include "GtkTestSupport.h"
#include "platform/gtk/GtkMainLoop.h"
#include "platform/gtk/GtkPlatformApplication.h"
#include "platform/gtk/GtkPlatformWindow.h"

#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace zv;

namespace {

// Its own name, so that its instance lock and socket never meet those of other tests.
constexpr const char* kTestIdentifier = "com.pennakor.zorvanti.abouttests";

// Passes launch and reopen on to hooks the test sets before run(). An empty hook is skipped, and
// reopens are counted whether or not a hook is set.
class RecordingDelegate : public platform::ApplicationDelegate {
public:
    std::function<void()> onLaunch;
    std::function<void()> onReopen;
    int reopens = 0;

    void applicationDidFinishLaunching() override
    {
        if (onLaunch)
            onLaunch();
    }
    platform::TerminateReply applicationShouldTerminate() override { return platform::TerminateReply::Now; }
    void applicationWillTerminate() override { }
    void applicationShouldHandleReopen() override
    {
        ++reopens;
        if (onReopen)
            onReopen();
    }
};

} // namespace

namespace {

// Gives 0 while the window has no surface, which is the case before it is realized. The cast needs
// GDK to be running on its X11 backend.
Window xidOf(::GtkWindow* window)
{
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    return surface ? gdk_x11_surface_get_xid(surface) : 0;
}

// The position of `window` in the X server's stacking order (higher is nearer the top), or -1.
int stackingIndex(Display* display, Window window)
{
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    int index = -1;
    // XQueryTree lists the root's direct children from bottom to top, so the array index serves as
    // the height: with children A, B, C, window B gives 1. A window nested inside another one is
    // not found and stays at -1.
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
            if (children[i] == window)
                index = static_cast<int>(i);
        }
        XFree(children);
    }
    return index;
}

// Walks the tree depth first, parents before children. The collected pointers are borrowed, so
// they hold only while the widgets live.
void collectLabels(GtkWidget* widget, std::vector<GtkLabel*>& labels)
{
    if (GTK_IS_LABEL(widget))
        labels.push_back(GTK_LABEL(widget));
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child))
        collectLabels(child, labels);
}

// Returns the first match, depth first. An image that is unmapped or holds no paintable does not
// count, so a logo that failed to load is not mistaken for a shown one.
GtkWidget* findShownImage(GtkWidget* widget)
{
    if (GTK_IS_IMAGE(widget) && gtk_widget_get_mapped(widget) && gtk_image_get_paintable(GTK_IMAGE(widget)))
        return widget;
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
        if (GtkWidget* found = findShownImage(child))
            return found;
    }
    return nullptr;
}

// What a key press without modifiers does in `widget`: the action of the shortcut bound to the
// key in one of its shortcut controllers, run as the key handling runs it. False when none is.
bool pressKey(GtkWidget* widget, guint keyval)
{
    bool handled = false;
    // The list and every item taken from it come with a reference of their own, hence the unref at
    // the end of each pass, even the one that handled the key.
    GListModel* controllers = gtk_widget_observe_controllers(widget);
    for (guint i = 0; i < g_list_model_get_n_items(controllers) && !handled; ++i) {
        auto* controller = static_cast<GObject*>(g_list_model_get_item(controllers, i));
        if (GTK_IS_SHORTCUT_CONTROLLER(controller)) {
            GListModel* shortcuts = G_LIST_MODEL(controller);
            for (guint j = 0; j < g_list_model_get_n_items(shortcuts) && !handled; ++j) {
                auto* shortcut = static_cast<GtkShortcut*>(g_list_model_get_item(shortcuts, j));
                GtkShortcutTrigger* trigger = gtk_shortcut_get_trigger(shortcut);
                // Only a plain key trigger matches; one that combines alternatives is passed over.
                // If the action reports false, the search goes on to the next shortcut.
                if (GTK_IS_KEYVAL_TRIGGER(trigger)
                    && gtk_keyval_trigger_get_keyval(GTK_KEYVAL_TRIGGER(trigger)) == keyval
                    && gtk_keyval_trigger_get_modifiers(GTK_KEYVAL_TRIGGER(trigger)) == 0)
                    handled = gtk_shortcut_action_activate(
                        gtk_shortcut_get_action(shortcut), GTK_SHORTCUT_ACTION_EXCLUSIVE, widget, nullptr);
                g_object_unref(shortcut);
            }
        }
        g_object_unref(controller);
    }
    g_object_unref(controllers);
    return handled;
}

} // namespace

TEST(GtkAboutPanelTest, AboutPanelShowsTheLogoSelectsNothingLeavesTheWindowFreeAndClosesOnEscape)
{
    gtk::GtkMainLoop loop;
    gtk::GtkPlatformApplication application { kTestIdentifier, loop };
    RecordingDelegate delegate;
    bool watchdogFired = false;
    // Ends run() after 10 seconds if a step never happens, so the test fails instead of hanging.
    // The planned delays add up to 0.8 + 0.5 + 0.1 = 1.4 seconds.
    auto watchdog = loop.after(10, [&] {
        watchdogFired = true;
        g_application_quit(G_APPLICATION(application.gtkApplication()));
    });
    EXPECT_TRUE(application.runningCopies(kTestIdentifier).empty());
    gtk::GtkPlatformApplication second(kTestIdentifier, loop);
    EXPECT_TRUE(second.runningCopies(kTestIdentifier).empty());
    // A connection separate from GTK's, so the covering window belongs to another X client.
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);

    gtk::testing::TemporaryFolder folder;
    std::string logo = folder.path() + "/logo.png";
    {
        // 32 by 8 pixels of 4 bytes make 1024 bytes, with 128 per row; zero-filled, they are fully
        // transparent.
        GdkTexture* texture = gdk_memory_texture_new(
            32, 8, GDK_MEMORY_R8G8B8A8, g_bytes_new_take(g_malloc0(32 * 8 * 4), 32 * 8 * 4), 32 * 4);
        ASSERT_TRUE(gdk_texture_save_to_png(texture, logo.c_str()));
        g_object_unref(texture);
    }

    // These locals are captured by reference and used by timers that fire after onLaunch has
    // returned, so they must outlive run().
    std::unique_ptr<gtk::GtkPlatformWindow> window;
    ::GtkWindow* about = nullptr;
    Window other = 0;
    std::thread requester;
    // -1 means no answer yet, 0 refused, 1 accepted. Atomic because the requester thread writes
    // it.
    std::atomic<int> answered { -1 };
    bool closedByEscape = false;
    int mainAboveOther = -1;
    int aboutAboveOther = -1;

    delegate.onLaunch = [&] {
        window = std::make_unique<gtk::GtkPlatformWindow>(application.gtkApplication(), folder.path());
        window->setTitle("Zorvanti Main");
        window->setContentSize({ 600, 400 });
        window->makeKeyAndOrderFront();
        // Both delays count from launch, which leaves the panel half a second to appear before it
        // is inspected.
        loop.after(0.3, [&] {
            application.showAboutPanel(
                platform::AboutInfo { "ZORVANTI™", "1.5.0 (build 7) · Local processing", "Two\nlines", logo });
        });
        loop.after(0.8, [&] {
            about = application.aboutPanel();
            // A failed assertion here leaves only this callback. The second launch is then never
            // requested, and the watchdog ends the run.
            ASSERT_NE(about, nullptr);
            EXPECT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(about)));
            // Above the main window, without blocking it.
            EXPECT_FALSE(gtk_window_get_modal(about));
            EXPECT_EQ(gtk_window_get_transient_for(about), window->gtkWindow());
            EXPECT_NE(findShownImage(GTK_WIDGET(about)), nullptr);
            std::vector<GtkLabel*> labels;
            collectLabels(GTK_WIDGET(about), labels);
            EXPECT_FALSE(labels.empty());
            for (GtkLabel* label : labels) {
                int start = 0;
                int end = 0;
                EXPECT_FALSE(gtk_label_get_selection_bounds(label, &start, &end)) << gtk_label_get_text(label);
            }
            GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(about));
            EXPECT_FALSE(focus && GTK_IS_LABEL(focus));

            // Another application's window goes on top of both (a tiny one out of sight, so that
            // tests sharing the display are not covered); then a second launch asks this copy forward.
            other = XCreateSimpleWindow(display, DefaultRootWindow(display), -20, -20, 1, 1, 0, 0, 0);
            XMapRaised(display, other);
            // Waits until the server has processed the mapping, so the stacking order read next
            // includes the new window.
            XSync(display, False);
            int coveringIndex = stackingIndex(display, other);
            EXPECT_GT(coveringIndex, stackingIndex(display, xidOf(window->gtkWindow())));
            EXPECT_GT(coveringIndex, stackingIndex(display, xidOf(about)));
            // Runs on its own thread so that the main loop stays free to handle the request while
            // the call is under way.
            requester
                = std::thread([&] { answered = second.activateCopy(platform::RunningCopy { getpid() }) ? 1 : 0; });
        });
    };
    delegate.onReopen = [&] {
        loop.after(0.5, [&] {
            // Were this -1, any window found at all would count as above it, so the comparisons
            // below need a real index.
            int otherIndex = stackingIndex(display, other);
            EXPECT_GE(otherIndex, 0);
            mainAboveOther = stackingIndex(display, xidOf(window->gtkWindow())) > otherIndex ? 1 : 0;
            aboutAboveOther = stackingIndex(display, xidOf(about)) > otherIndex ? 1 : 0;
            // Escape in the panel. (Pressed through its key handling rather than the X server's
            // keyboard, which tests running beside this one on the display share.)
            closedByEscape = pressKey(GTK_WIDGET(about), GDK_KEY_Escape);
            loop.after(0.1, [&] {
                gtk::testing::runUntil([&] { return !gtk_widget_get_visible(GTK_WIDGET(about)); }, 3);
                closedByEscape = closedByEscape && !gtk_widget_get_visible(GTK_WIDGET(about));
                application.terminate();
            });
        });
    };
    EXPECT_EQ(application.run(delegate), 0);
    watchdog->invalidate();
    // The thread is joinable only if the inspection got that far. It has to be joined before
    // `answered` is read, and destroying it unjoined would abort the process.
    if (requester.joinable())
        requester.join();
    EXPECT_FALSE(watchdogFired);
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(delegate.reopens, 1);
    EXPECT_EQ(mainAboveOther, 1);
    EXPECT_EQ(aboutAboveOther, 1);
    EXPECT_TRUE(closedByEscape);
    if (other)
        XDestroyWindow(display, other);
    XCloseDisplay(display);
}
