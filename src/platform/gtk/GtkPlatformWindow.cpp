/*
 * Wraps one GTK application window that shows either a status screen or a web view, swapping one
 * widget in and out as its single child. Edit commands go to the web view when the focus is inside
 * it, otherwise to the focused widget's own actions. Once an autosave name is set, the stored size
 * and maximized state are restored; later changes are written to a key file after a short delay,
 * and again on destruction. GTK callbacks receive the raw object pointer, so the destructor has to
 * cancel the timer and disconnect the signals before the window goes.
 */
#include "GtkPlatformWindow.h"

#include "GtkMainLoop.h"
#include "GtkStatusView.h"
#include "NativeView.h"

#include <glib/gstdio.h>

#include <cmath>

namespace zv::gtk {

namespace {

constexpr const char* kWindowKey = "zv-platform-window";
constexpr const char* kFrameFileName = "window-frames.ini";
constexpr guint kFrameSaveDelayMs = 300;

// Rounds to the nearest pixel, halves away from zero: 799.5 becomes 800, where a plain cast would
// give 799.
int toPixels(double points)
{
    return static_cast<int>(std::lround(points));
}

} // namespace

GtkPlatformWindow::GtkPlatformWindow(::GtkApplication* application, std::string stateDirectory)
    : m_stateDirectory(std::move(stateDirectory))
{
    // Returns at once when GTK is already initialised, so each window may call it.
    gtk_init();
    // GTK accepts windows into an application only after it has registered and started up. Before
    // that, or with no application, the same window type is created unattached and without a menu
    // bar.
    bool joins = application && g_application_get_is_registered(G_APPLICATION(application));
    GtkWidget* widget = joins ? gtk_application_window_new(application)
                              : GTK_WIDGET(g_object_new(GTK_TYPE_APPLICATION_WINDOW, nullptr));
    // GTK keeps its own reference to a toplevel until it is destroyed. This extra one keeps
    // m_window valid through gtk_window_destroy(), until the destructor drops it.
    m_window = GTK_WINDOW(g_object_ref_sink(widget));
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(m_window), joins);
    g_object_set_data(G_OBJECT(m_window), kWindowKey, this);

    g_signal_connect(m_window, "close-request", G_CALLBACK(+[](::GtkWindow*, gpointer data) -> gboolean {
        auto* self = static_cast<GtkPlatformWindow*>(data);
        // The handler is copied because it may replace itself through setCloseHandler() or delete
        // this window while running; self is not touched afterwards.
        auto handler = self->m_closeHandler;
        invokeGuarded(handler);
        // TRUE stops GTK from destroying the window itself, so closing is left to the handler.
        return TRUE;
    }),
        this);
    auto frameChanged = G_CALLBACK(
        +[](GObject*, GParamSpec*, gpointer data) { static_cast<GtkPlatformWindow*>(data)->scheduleFrameSave(); });
    g_signal_connect(m_window, "notify::default-width", frameChanged, this);
    g_signal_connect(m_window, "notify::default-height", frameChanged, this);
    g_signal_connect(m_window, "notify::maximized", frameChanged, this);
}

GtkPlatformWindow::~GtkPlatformWindow()
{
    // Has to come first: it reads the size from the live window and cancels a pending timer that
    // would otherwise fire with a dangling pointer.
    saveFrameNow();
    g_signal_handlers_disconnect_by_data(m_window, this);
    g_object_set_data(G_OBJECT(m_window), kWindowKey, nullptr);
    gtk_window_set_child(m_window, nullptr);
    gtk_window_destroy(m_window);
    g_object_unref(m_window);
    g_clear_object(&m_backgroundStyle);
}

// Gives null for a null window, for one not created by this class, and for one whose wrapper has
// been destroyed.
GtkPlatformWindow* GtkPlatformWindow::fromGtkWindow(::GtkWindow* window)
{
    return window ? static_cast<GtkPlatformWindow*>(g_object_get_data(G_OBJECT(window), kWindowKey)) : nullptr;
}

void GtkPlatformWindow::setTitle(const std::string& title)
{
    gtk_window_set_title(m_window, title.c_str());
}

void GtkPlatformWindow::setContentSize(platform::Size size)
{
    gtk_window_set_default_size(m_window, toPixels(size.width), toPixels(size.height));
}

void GtkPlatformWindow::setMinSize(platform::Size size)
{
    gtk_widget_set_size_request(GTK_WIDGET(m_window), toPixels(size.width), toPixels(size.height));
}

void GtkPlatformWindow::setBackgroundColor(platform::Color color)
{
    GtkStyleContext* context = gtk_widget_get_style_context(GTK_WIDGET(m_window));
    // One provider is reused for the window's lifetime, so a new colour replaces the last instead
    // of piling up. Opaque red, for example, loads as "window { background-color: rgb(255,0,0);
    // }".
    if (m_backgroundStyle)
        gtk_style_context_remove_provider(context, GTK_STYLE_PROVIDER(m_backgroundStyle));
    else
        m_backgroundStyle = gtk_css_provider_new();
    GdkRGBA rgba { static_cast<float>(color.red), static_cast<float>(color.green), static_cast<float>(color.blue),
        static_cast<float>(color.alpha) };
    char* text = gdk_rgba_to_string(&rgba);
    std::string css = std::string("window { background-color: ") + text + "; }";
    g_free(text);
    gtk_css_provider_load_from_data(m_backgroundStyle, css.c_str(), static_cast<gssize>(css.size()));
    gtk_style_context_add_provider(
        context, GTK_STYLE_PROVIDER(m_backgroundStyle), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void GtkPlatformWindow::center()
{
}

std::string GtkPlatformWindow::frameFilePath() const
{
    char* path = g_build_filename(m_stateDirectory.c_str(), kFrameFileName, nullptr);
    std::string result = path;
    g_free(path);
    return result;
}

// Restores the frame stored under this name, replacing an earlier setContentSize(); a later call
// to that overrides the restored size in turn. An empty name turns saving off. With no file or no
// such group, the window stays as it is.
void GtkPlatformWindow::setFrameAutosaveName(const std::string& name)
{
    m_autosaveName = name;
    if (name.empty())
        return;
    GKeyFile* file = g_key_file_new();
    if (g_key_file_load_from_file(file, frameFilePath().c_str(), G_KEY_FILE_NONE, nullptr)) {
        // A missing or malformed number reads as 0, and a GError must be null on entry, so each
        // key gets its own. The size is applied only when both are valid and positive: 800 by 0 is
        // ignored.
        GError* widthError = nullptr;
        GError* heightError = nullptr;
        int width = g_key_file_get_integer(file, name.c_str(), "width", &widthError);
        int height = g_key_file_get_integer(file, name.c_str(), "height", &heightError);
        if (!widthError && !heightError && width > 0 && height > 0)
            gtk_window_set_default_size(m_window, width, height);
        g_clear_error(&widthError);
        g_clear_error(&heightError);
        if (g_key_file_get_boolean(file, name.c_str(), "maximized", nullptr))
            gtk_window_maximize(m_window);
    }
    g_key_file_free(file);
}

void GtkPlatformWindow::scheduleFrameSave()
{
    // A running timer is not restarted: changes at 0, 100 and 250 ms share the save at 300 ms. The
    // size is read when the timer fires, so the latest one is written.
    if (m_autosaveName.empty() || m_pendingSave)
        return;
    // Interactive resizing changes the size many times a second; write once it settles.
    m_pendingSave = g_timeout_add(
        kFrameSaveDelayMs,
        [](gpointer data) -> gboolean {
            auto* self = static_cast<GtkPlatformWindow*>(data);
            // Cleared first so that saveFrameNow() does not remove the source being dispatched,
            // and the next change can start a new timer.
            self->m_pendingSave = 0;
            self->saveFrameNow();
            return G_SOURCE_REMOVE;
        },
        this);
}

void GtkPlatformWindow::saveFrameNow()
{
    if (m_pendingSave) {
        g_source_remove(m_pendingSave);
        m_pendingSave = 0;
    }
    if (m_autosaveName.empty())
        return;
    int width = 0;
    int height = 0;
    gtk_window_get_default_size(m_window, &width, &height);
    if (width <= 0 || height <= 0)
        return;
    g_mkdir_with_parents(m_stateDirectory.c_str(), 0700);
    GKeyFile* file = g_key_file_new();
    std::string path = frameFilePath();
    // Loading the existing file first preserves the groups of other autosave names. If it cannot
    // be read, the key file stays empty and a new one is written.
    g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
    g_key_file_set_integer(file, m_autosaveName.c_str(), "width", width);
    g_key_file_set_integer(file, m_autosaveName.c_str(), "height", height);
    g_key_file_set_boolean(file, m_autosaveName.c_str(), "maximized", gtk_window_is_maximized(m_window));
    g_key_file_save_to_file(file, path.c_str(), nullptr);
    g_key_file_free(file);
}

void GtkPlatformWindow::makeKeyAndOrderFront()
{
    gtk_window_present(m_window);
}

void GtkPlatformWindow::setCloseHandler(std::function<void()> handler)
{
    m_closeHandler = std::move(handler);
}

GtkWidget* GtkPlatformWindow::contentWidget() const
{
    return gtk_window_get_child(m_window);
}

// Callers need their own reference to a widget that already has a parent, since detaching it drops
// the parent's.
void GtkPlatformWindow::setContent(GtkWidget* widget)
{
    // Showing the current child again must not detach it, which would lose its focus.
    if (gtk_window_get_child(m_window) == widget)
        return;
    if (GtkWidget* parent = gtk_widget_get_parent(widget)) {
        // Shown elsewhere before: take it from there first.
        if (GTK_IS_WINDOW(parent))
            gtk_window_set_child(GTK_WINDOW(parent), nullptr);
        else
            gtk_widget_unparent(widget);
    }
    gtk_window_set_child(m_window, widget);
}

void GtkPlatformWindow::showStatus(platform::StatusScene scene)
{
    GtkWidget* view = makeStatusView(scene);
    setContent(view);
    // Released only after its widget has left the window. The focus is set last, as a widget can
    // take it only once it is inside a window.
    m_webView.reset();
    // Whatever had the focus before (the editor, an earlier screen's button, nothing at all), a
    // screen with buttons starts with its first one focused, so that Return presses it.
    if (GtkWidget* button = statusViewFirstButton(view))
        gtk_widget_grab_focus(button);
    else
        gtk_window_set_focus(m_window, nullptr);
}

void GtkPlatformWindow::showWebView(std::shared_ptr<platform::WebView> webView)
{
    auto* native = dynamic_cast<NativeView*>(webView.get());
    // Also catches a null web view. The current content and m_webView stay untouched.
    if (!native || !native->nativeWidget()) {
        g_warning("showWebView: the web view has no widget to show");
        return;
    }
    setContent(native->nativeWidget());
    m_webView = std::move(webView);
}

void GtkPlatformWindow::performEditCommand(platform::EditCommand command)
{
    GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(m_window));
    if (!focus)
        return;
    if (auto* native = dynamic_cast<NativeView*>(m_webView.get())) {
        GtkWidget* view = native->nativeWidget();
        // The focus may sit on a widget nested within the web view, so descendants count too.
        if (view && (focus == view || gtk_widget_is_ancestor(focus, view))) {
            m_webView->performEditCommand(command);
            return;
        }
    }
    const char* action = nullptr;
    switch (command) {
    case platform::EditCommand::Undo:
        action = "text.undo";
        break;
    case platform::EditCommand::Redo:
        action = "text.redo";
        break;
    case platform::EditCommand::Cut:
        action = "clipboard.cut";
        break;
    case platform::EditCommand::Copy:
        action = "clipboard.copy";
        break;
    case platform::EditCommand::Paste:
        action = "clipboard.paste";
        break;
    case platform::EditCommand::SelectAll:
        action = "selection.select-all";
        break;
    }
    // GTK looks the action up from the focused widget through its ancestors; when none of them has
    // it, nothing happens.
    gtk_widget_activate_action(focus, action, nullptr);
}

} // namespace zv::gtk
