/*
 * Runs the GTK application for a delegate: it brackets the GLib run, puts quit requests to the
 * delegate, builds the menu bar with its shortcuts, and finds and wakes a copy already running.
 * Menu commands and SIGTERM or SIGINT meet in terminate(), and quitNow() follows only a Now answer
 * or a later yes. The menu is kept as the description in m_menu and as the flat list
 * m_menuEntries, which installMenu() rebuilds from it. The copy that gets the instance lock holds
 * it and listens on a socket beside it; another remembers that socket, so runningCopies() must
 * come before activateCopy().
 */
#include "GtkPlatformApplication.h"

#include "GtkMainLoop.h"
#include "GtkPlatformWindow.h"
#include "WindowRenderer.h"
#include "platform/posix/UpdateReadiness.h"

#include <gio/gunixsocketaddress.h>
#include <glib-unix.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

namespace zv::gtk {

namespace {

// Limits each single send or receive on the activation socket, so that a running copy that hangs
// cannot hold up this one for good.
constexpr int kActivationTimeoutSeconds = 2;

// The suffix joins the identifier before the path is built: "/run/x", "org.example" and ".lock"
// give "/run/x/org.example.lock". The lock and the socket thus share one folder and name.
std::string pathIn(const std::string& folder, const std::string& bundleIdentifier, const char* suffix)
{
    char* path = g_build_filename(folder.c_str(), (bundleIdentifier + suffix).c_str(), nullptr);
    std::string result = path;
    g_free(path);
    return result;
}

// The lock file at `path` when another process holds it (this process's other descriptors count as
// another), open for reading its pid; -1 when nobody does. A missing file is held by nobody and is
// not made.
int lockHeldElsewhere(const std::string& path)
{
    // Any failure to open, including a symbolic link in the file's place, counts as not held.
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return -1;
    // Getting the lock proves that nobody had it, and closing the descriptor gives it back at
    // once. Otherwise the open descriptor passes to the caller, who must close it.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// "q" → "<Primary>q"; an upper-case letter adds Shift: "Z" → "<Primary><Shift>z"; "," → "<Primary>comma".
std::string acceleratorFor(const std::string& keyEquivalent)
{
    // g_utf8_get_char() needs valid UTF-8, so the text is checked first. An empty result means
    // that the entry gets no shortcut.
    if (keyEquivalent.empty() || !g_utf8_validate(keyEquivalent.c_str(), -1, nullptr))
        return {};
    // Only the first character counts; anything after it is ignored.
    gunichar character = g_utf8_get_char(keyEquivalent.c_str());
    std::string modifiers = "<Primary>";
    if (g_unichar_isupper(character)) {
        modifiers += "<Shift>";
        character = g_unichar_tolower(character);
    }
    const char* name = gdk_keyval_name(gdk_unicode_to_keyval(character));
    return name ? modifiers + name : std::string();
}

// A snapshot, because GTK's own list changes as windows come and go. The pointers carry no
// reference, so they are good only while the windows live.
std::vector<::GtkWindow*> applicationWindows(::GtkApplication* application)
{
    std::vector<::GtkWindow*> windows;
    for (GList* item = gtk_application_get_windows(application); item; item = item->next)
        windows.push_back(GTK_WINDOW(item->data));
    return windows;
}

// Commands that act on the focused window or text rather than on the application.
bool actsOnTheFocusedWindow(platform::StandardAction action)
{
    using platform::StandardAction;
    // runApplicationShortcut() passes over these, so that Copy pressed in the about panel stays
    // with the panel instead of reaching a window behind it.
    switch (action) {
    case StandardAction::Undo:
    case StandardAction::Redo:
    case StandardAction::Cut:
    case StandardAction::Copy:
    case StandardAction::Paste:
    case StandardAction::SelectAll:
    case StandardAction::Minimize:
    case StandardAction::Zoom:
        return true;
    default:
        return false;
    }
}

// Covers the text commands only. The other standard actions give no value; runMenuEntry() deals
// with them before it asks here.
std::optional<platform::EditCommand> editCommandFor(platform::StandardAction action)
{
    switch (action) {
    case platform::StandardAction::Undo:
        return platform::EditCommand::Undo;
    case platform::StandardAction::Redo:
        return platform::EditCommand::Redo;
    case platform::StandardAction::Cut:
        return platform::EditCommand::Cut;
    case platform::StandardAction::Copy:
        return platform::EditCommand::Copy;
    case platform::StandardAction::Paste:
        return platform::EditCommand::Paste;
    case platform::StandardAction::SelectAll:
        return platform::EditCommand::SelectAll;
    default:
        return std::nullopt;
    }
}

} // namespace

// One command of the menu bar. Its position in m_menuEntries is its identity, carried by both the
// action's name and its "zv-menu-index" data, so entries are only appended until the whole list is
// cleared.
struct GtkPlatformApplication::MenuEntry {
    std::string actionName; // without the "app." prefix
    std::string title;
    platform::MenuItem::Kind kind = platform::MenuItem::Kind::Action;
    // `action` runs only when this is None.
    platform::StandardAction standardAction = platform::StandardAction::None;
    std::function<void()> action;
    // Read for Toggle entries only; an empty function counts as off.
    std::function<bool()> state;
    ::GtkWindow* window = nullptr; // entries of the windows menu
    // Asked when the menu is built and again in validateMenuItems(); an entry without it stays
    // enabled.
    std::function<bool()> enabled;
};

GtkPlatformApplication::GtkPlatformApplication(std::string applicationId, GtkMainLoop& loop)
    : m_loop(loop)
{
    // GTK refuses an invalid identifier, but accepts null and then runs without one.
    const char* id = g_application_id_is_valid(applicationId.c_str()) ? applicationId.c_str() : nullptr;
    // GApplication's own search for a running instance on the session bus is off; runningCopies()
    // does that work with a lock file.
    m_application = gtk_application_new(id, G_APPLICATION_NON_UNIQUE);
    g_signal_connect(m_application, "startup", G_CALLBACK(+[](GApplication*, gpointer data) {
        auto* self = static_cast<GtkPlatformApplication*>(data);
        chooseWindowRenderer();
        // GTK is initialized by now, so a dark appearance asked for before the run takes effect
        // here. A menu set before the run was likewise only stored, and is installed next.
        self->applyAppearance();
        self->installMenu();
        // The display is open and the information dictionary was read with the platform: a build
        // started by an update tells its starter that it came up.
        posix::signalUpdateReadiness();
    }),
        this);
    // The windows menu lists the windows by title, so it follows them.
    g_signal_connect(m_application, "window-added",
        G_CALLBACK(+[](::GtkApplication*, ::GtkWindow* window, gpointer data) {
            // The data pointer is also the key by which this handler is found again and
            // disconnected, on removal and in the destructor.
            g_signal_connect_swapped(window, "notify::title",
                G_CALLBACK(+[](gpointer data) { static_cast<GtkPlatformApplication*>(data)->refreshWindowsMenu(); }),
                data);
            static_cast<GtkPlatformApplication*>(data)->refreshWindowsMenu();
        }),
        this);
    g_signal_connect(m_application, "window-removed",
        G_CALLBACK(+[](::GtkApplication*, ::GtkWindow* window, gpointer data) {
            // A window can outlive its place in the application; its title must not call back here
            // after that.
            g_signal_handlers_disconnect_by_data(window, data);
            static_cast<GtkPlatformApplication*>(data)->refreshWindowsMenu();
        }),
        this);
}

// Rebuilds the whole bar, since window entries share one index list with the commands. Before the
// first installMenu() there is nothing to do, as that call takes in the windows existing by then.
void GtkPlatformApplication::refreshWindowsMenu()
{
    // Windows still go after the run has ended (when their owners let go of them); the menu bar
    // belongs to the run and is not touched then.
    if (m_menuInstalled && m_menu.windowsMenu && isStarted())
        installMenu();
}

GtkPlatformApplication::~GtkPlatformApplication()
{
    // The socket goes while the lock is still held. Were the lock released first, a new copy could
    // already be listening at the same path, and unlink() would remove its socket.
    if (m_activationService) {
        g_socket_service_stop(m_activationService);
        g_socket_listener_close(G_SOCKET_LISTENER(m_activationService));
        g_signal_handlers_disconnect_by_data(m_activationService, this);
        g_object_unref(m_activationService);
        unlink(m_socketPath.c_str());
    }
    // Closing the descriptor releases the lock. The file stays behind, and the next holder
    // overwrites the pid in it.
    if (m_lockFd >= 0)
        close(m_lockFd);
    // Windows and the application object may live on through references held elsewhere, so every
    // handler that carries `this` is taken off.
    for (::GtkWindow* window : applicationWindows(m_application))
        g_signal_handlers_disconnect_by_data(window, this);
    g_signal_handlers_disconnect_by_data(m_application, this);
    g_object_unref(m_application);
}

bool GtkPlatformApplication::isStarted() const
{
    return g_application_get_is_registered(G_APPLICATION(m_application));
}

// Connects handlers for this run only, blocks until the application quits, then undoes everything
// so that run() could be entered afresh. The delegate must outlive the call and is forgotten at
// its end.
int GtkPlatformApplication::run(platform::ApplicationDelegate& delegate)
{
    m_delegate = &delegate;
    m_quitting = false;
    // Lives in this stack frame, so the handler that points to it has to be disconnected before
    // run() returns. It also keeps a repeated "activate" from taking a second hold that nothing
    // would release.
    bool held = false;
    gulong activateHandler
        = g_signal_connect(m_application, "activate", G_CALLBACK(+[](GApplication* application, gpointer data) {
              auto* held = static_cast<bool*>(data);
              if (*held)
                  return;
              // The application lives until it is told to quit, with or without windows.
              *held = true;
              g_application_hold(application);
          }),
            &held);
    // Connected to run after the handler above, so the hold is already taken when the delegate's
    // code starts. A launch that opens no window therefore does not end the run.
    gulong launchHandler
        = g_signal_connect_after(m_application, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
              auto* self = static_cast<GtkPlatformApplication*>(data);
              if (self->m_delegate && !self->m_quitting)
                  invokeGuarded([self] { self->m_delegate->applicationDidFinishLaunching(); });
          }),
            this);
    // The delegate hears of the end first, so changes it makes to the windows are still in the
    // frames saved afterwards.
    gulong shutdownHandler = g_signal_connect(m_application, "shutdown", G_CALLBACK(+[](GApplication*, gpointer data) {
        auto* self = static_cast<GtkPlatformApplication*>(data);
        if (self->m_delegate)
            invokeGuarded([self] { self->m_delegate->applicationWillTerminate(); });
        // The run is over: frames waiting for their delayed save are written now, and the menu
        // bar is left as it is.
        for (::GtkWindow* window : applicationWindows(self->m_application)) {
            if (auto* platformWindow = GtkPlatformWindow::fromGtkWindow(window))
                platformWindow->saveFrameNow();
        }
        self->m_menuInstalled = false;
    }),
        this);
    // GLib calls this from the main loop and not inside the signal handler itself, so ordinary
    // code may run here. The source stays installed because the delegate may refuse, and a later
    // signal must be able to ask again.
    auto onSignal = +[](gpointer data) -> gboolean {
        auto* self = static_cast<GtkPlatformApplication*>(data);
        // Nobody may be needed to close a dialog first: every application-modal alert and panel
        // gets its cancel answer, then the request goes on as any other.
        self->m_loop.endModalLoops();
        self->terminate();
        return G_SOURCE_CONTINUE;
    };
    guint terminateSource = g_unix_signal_add(SIGTERM, onSignal, this);
    guint interruptSource = g_unix_signal_add(SIGINT, onSignal, this);

    // No arguments are passed on, so GApplication parses no command line.
    int status = g_application_run(G_APPLICATION(m_application), 0, nullptr);
    // Work still scheduled would call into a delegate whose application has ended; it is dropped,
    // and with it what its tasks hold.
    m_loop.cancelPending();

    g_source_remove(terminateSource);
    g_source_remove(interruptSource);
    g_signal_handler_disconnect(m_application, activateHandler);
    g_signal_handler_disconnect(m_application, launchHandler);
    g_signal_handler_disconnect(m_application, shutdownHandler);
    // Matches the hold taken on "activate"; if the run ended before that, there is nothing to
    // release.
    if (held)
        g_application_release(G_APPLICATION(m_application));
    // An open request ends with its run: a reply that comes later finds nothing waiting and does
    // nothing.
    m_waitingForReply = false;
    m_earlyReply.reset();
    m_delegate = nullptr;
    return status;
}

// Now quits at once, Later leaves the request open until replyToApplicationShouldTerminate(), and
// Cancel refuses it. Nothing is asked outside a run or once quitting has begun.
void GtkPlatformApplication::terminate()
{
    if (!m_delegate || m_quitting)
        return;
    // A count and not a flag, since the delegate may run a nested loop in which a second request
    // arrives.
    ++m_delegateDepth;
    // The value that stands if the delegate throws: the application keeps running.
    platform::TerminateReply reply = platform::TerminateReply::Cancel;
    try {
        reply = m_delegate->applicationShouldTerminate();
    } catch (const std::exception& exception) {
        g_critical("applicationShouldTerminate threw: %s", exception.what());
    }
    --m_delegateDepth;
    if (reply == platform::TerminateReply::Now) {
        quitNow();
        return;
    }
    // Cancel leaves an earlier pending request pending.
    if (reply == platform::TerminateReply::Later)
        m_waitingForReply = true;
    else if (!m_waitingForReply)
        notifyTerminationRefused();
    // Applies a reply given while the delegate was still deciding. If it replies true and then
    // returns Later, the reply is stored at depth 1, the request is marked as waiting, and at
    // depth 0 the stored reply quits. A nested request that returns at depth 1 leaves the reply
    // for the outer one.
    if (m_earlyReply && m_delegateDepth == 0) {
        bool shouldTerminate = *m_earlyReply;
        m_earlyReply.reset();
        replyToApplicationShouldTerminate(shouldTerminate);
    }
}

void GtkPlatformApplication::replyToApplicationShouldTerminate(bool shouldTerminate)
{
    if (m_delegateDepth > 0) {
        // Answered before the delegate returned Later: applied as soon as it returns.
        m_earlyReply = shouldTerminate;
        return;
    }
    // Only an open request can be answered, so a stray or second reply is dropped.
    if (!m_waitingForReply)
        return;
    // Cleared before acting, so that an observer that replies again from its callback finds
    // nothing open.
    m_waitingForReply = false;
    if (shouldTerminate)
        quitNow();
    else
        notifyTerminationRefused();
}

void GtkPlatformApplication::notifyTerminationRefused()
{
    // A copy: the observer may replace itself.
    if (auto refused = onTerminationRefused)
        refused();
}

void GtkPlatformApplication::quitNow()
{
    m_waitingForReply = false;
    // Set before the quit call, because g_application_quit() only asks the loop to end: code
    // already on the stack still runs, and a further terminate() from it must do nothing.
    m_quitting = true;
    g_application_quit(G_APPLICATION(m_application));
}

void GtkPlatformApplication::presentWindows(const std::string& startupToken)
{
    auto present = [&](::GtkWindow* window) {
        // The token has to be set before the window is presented, since presenting is what uses it
        // to ask for the focus.
        if (!startupToken.empty())
            gtk_window_set_startup_id(window, startupToken.c_str());
        gtk_window_present(window);
    };
    auto windows = applicationWindows(m_application);
    for (::GtkWindow* window : windows)
        present(window);
    // Panels and alerts on screen are not application windows; they come after, above their parent.
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        // Hidden toplevels are left out because presenting one would show it. Application windows
        // were handled above.
        if (gtk_widget_get_visible(GTK_WIDGET(window))
            && std::find(windows.begin(), windows.end(), window) == windows.end())
            present(window);
    }
    // Frees the list only; the windows in it are not owned here.
    g_list_free(toplevels);
}

void GtkPlatformApplication::activate()
{
    presentWindows({});
}

// May be called before the display is open: the wish is remembered, and the startup handler
// applies it.
void GtkPlatformApplication::setDarkAppearance()
{
    m_darkAppearance = true;
    applyAppearance();
}

void GtkPlatformApplication::applyAppearance()
{
    if (!m_darkAppearance || !gtk_is_initialized())
        return;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
}

void GtkPlatformApplication::hide()
{
    for (::GtkWindow* window : applicationWindows(m_application))
        gtk_window_minimize(window);
    // The about panel is not among the application's windows, so the loop above does not reach it.
    if (::GtkWindow* about = m_aboutPanel.window(); about && gtk_widget_get_visible(GTK_WIDGET(about)))
        gtk_window_minimize(about);
}

// The panel goes over the active window, else over the first application window, else it stands
// alone.
void GtkPlatformApplication::showAboutPanel(const platform::AboutInfo& info)
{
    ::GtkWindow* parent = gtk_application_get_active_window(m_application);
    if (!parent) {
        auto windows = applicationWindows(m_application);
        parent = windows.empty() ? nullptr : windows.front();
    }
    // Asked before show(), which may create the window. The key controller is added only on that
    // occasion; adding one at each show would make a single key press run its command several
    // times.
    bool created = !m_aboutPanel.window();
    m_aboutPanel.show(info, parent);
    if (created)
        forwardApplicationShortcuts(m_aboutPanel.window());
}

void GtkPlatformApplication::forwardApplicationShortcuts(::GtkWindow* window)
{
    // The panel joining the application would take the shortcuts too, but also a place in the
    // windows menu and the text commands' keys; only the application's own commands are wanted.
    GtkEventController* keys = gtk_event_controller_key_new();
    // In the capture phase the window sees the key before the widget inside it that has the focus.
    gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
    g_signal_connect(keys, "key-pressed",
        G_CALLBACK(+[](GtkEventControllerKey*, guint keyval, guint, GdkModifierType state, gpointer data) -> gboolean {
            return static_cast<GtkPlatformApplication*>(data)->runApplicationShortcut(keyval, state);
        }),
        this);
    // The window takes ownership of the controller, so it is not released here.
    gtk_widget_add_controller(GTK_WIDGET(window), keys);
}

// Looks the key up among the shortcuts registered for the menu actions. True means that the key is
// used up, which includes the shortcut of a disabled command.
bool GtkPlatformApplication::runApplicationShortcut(guint keyval, GdkModifierType state)
{
    // Drops Caps Lock, mouse buttons and the like, which would spoil the exact comparison below.
    GdkModifierType modifiers = GdkModifierType(state & gtk_accelerator_get_default_mod_mask());
    // Plain keys, with or without Shift, stay with the panel.
    if (!(modifiers & (GDK_CONTROL_MASK | GDK_ALT_MASK | GDK_SUPER_MASK)))
        return false;
    // Both sides are compared in lower case, and Shift is told by the modifiers. Control+Shift+Z
    // arrives as "Z" and becomes "z", which matches "<Primary><Shift>z" but not "<Primary>z".
    keyval = gdk_keyval_to_lower(keyval);
    for (const auto& entry : m_menuEntries) {
        if (entry.window || actsOnTheFocusedWindow(entry.standardAction))
            continue;
        std::string detailed = "app." + entry.actionName;
        char** accels = gtk_application_get_accels_for_action(m_application, detailed.c_str());
        bool matches = false;
        for (char** accel = accels; accel && *accel && !matches; ++accel) {
            guint key = 0;
            GdkModifierType mods {};
            if (gtk_accelerator_parse(*accel, &key, &mods))
                matches = gdk_keyval_to_lower(key) == keyval && mods == modifiers;
        }
        g_strfreev(accels);
        if (!matches)
            continue;
        // A copy: the command may replace the menu.
        std::string name = entry.actionName;
        auto* group = G_ACTION_GROUP(m_application);
        if (g_action_group_get_action_enabled(group, name.c_str()))
            g_action_group_activate_action(group, name.c_str(), nullptr);
        // The loop must not go on from here: the command may have rebuilt m_menuEntries, which it
        // walks.
        return true;
    }
    return false;
}

void GtkPlatformApplication::setMainMenu(platform::MainMenu menu)
{
    m_menu = std::move(menu);
    // Before the start the menu is only kept; the startup handler installs it.
    if (isStarted())
        installMenu();
}

void GtkPlatformApplication::removeMenuActions()
{
    for (const auto& entry : m_menuEntries) {
        std::string detailed = "app." + entry.actionName;
        const char* none[] = { nullptr };
        // GTK keeps shortcuts by action name, apart from the action itself. Names are used again
        // by the next menu, so a shortcut left behind could run a different command there.
        gtk_application_set_accels_for_action(m_application, detailed.c_str(), none);
        g_action_map_remove_action(G_ACTION_MAP(m_application), entry.actionName.c_str());
    }
    m_menuEntries.clear();
}

// Builds the bar from nothing each time. A menu of A, a separator and B becomes two sections, with
// the actions "zv-menu-0" and "zv-menu-1"; window entries take the next numbers.
void GtkPlatformApplication::installMenu()
{
    removeMenuActions();
    GMenu* bar = g_menu_new();
    auto addEntry = [this](MenuEntry entry, GMenu* section, const std::string& keyEquivalent) {
        // The index that push_back() at the end of this function will give the entry; nothing may
        // be added to the list in between.
        std::size_t index = m_menuEntries.size();
        entry.actionName = "zv-menu-" + std::to_string(index);
        // A boolean state is what makes the menu draw a check mark. The action takes over the new
        // variant, so it is not released here.
        GSimpleAction* action = entry.kind == platform::MenuItem::Kind::Toggle
            ? g_simple_action_new_stateful(
                entry.actionName.c_str(), nullptr, g_variant_new_boolean(entry.state && entry.state()))
            : g_simple_action_new(entry.actionName.c_str(), nullptr);
        // Index 0 is stored as a null pointer and reads back as 0, so the first entry needs no
        // special case.
        g_object_set_data(G_OBJECT(action), "zv-menu-index", GSIZE_TO_POINTER(index));
        if (entry.enabled)
            g_simple_action_set_enabled(action, entry.enabled());
        g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction* action, GVariant*, gpointer data) {
            auto* self = static_cast<GtkPlatformApplication*>(data);
            self->runMenuEntry(GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(action), "zv-menu-index")));
        }),
            this);
        g_action_map_add_action(G_ACTION_MAP(m_application), G_ACTION(action));
        // The action map holds its own reference.
        g_object_unref(action);
        std::string detailed = "app." + entry.actionName;
        g_menu_append(section, entry.title.c_str(), detailed.c_str());
        std::string accelerator = acceleratorFor(keyEquivalent);
        if (!accelerator.empty()) {
            const char* accels[] = { accelerator.c_str(), nullptr };
            gtk_application_set_accels_for_action(m_application, detailed.c_str(), accels);
        }
        // Comes last, because the move empties the title and name used above.
        m_menuEntries.push_back(std::move(entry));
    };

    for (std::size_t menuIndex = 0; menuIndex < m_menu.menus.size(); ++menuIndex) {
        const auto& menu = m_menu.menus[menuIndex];
        GMenu* submenu = g_menu_new();
        GMenu* section = g_menu_new();
        for (const auto& item : menu.items) {
            if (item.kind == platform::MenuItem::Kind::Separator) {
                // GTK sets sections apart with a line, so a separator closes the current section
                // and starts a new one. The submenu keeps its own reference to the closed one.
                g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
                g_object_unref(section);
                section = g_menu_new();
                continue;
            }
            addEntry(MenuEntry { {}, item.title, item.kind, item.standardAction, item.action, item.state, nullptr,
                         item.enabled },
                section, item.keyEquivalent);
        }
        // The last section has no separator after it and is added here.
        g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
        g_object_unref(section);
        if (m_menu.windowsMenu && *m_menu.windowsMenu == menuIndex) {
            // The windows existing now; the application has a single main window.
            GMenu* windows = g_menu_new();
            for (::GtkWindow* window : applicationWindows(m_application)) {
                const char* title = gtk_window_get_title(window);
                addEntry(MenuEntry { {}, title ? title : "", platform::MenuItem::Kind::Action,
                             platform::StandardAction::None, {}, {}, window, {} },
                    windows, {});
            }
            g_menu_append_section(submenu, nullptr, G_MENU_MODEL(windows));
            g_object_unref(windows);
        }
        g_menu_append_submenu(bar, menu.title.c_str(), G_MENU_MODEL(submenu));
        g_object_unref(submenu);
    }
    gtk_application_set_menubar(m_application, G_MENU_MODEL(bar));
    g_object_unref(bar);
    m_menuInstalled = true;
}

// Sets each state directly on its action, which updates the check mark without running the
// command.
void GtkPlatformApplication::refreshToggleStates()
{
    for (const auto& entry : m_menuEntries) {
        if (entry.kind != platform::MenuItem::Kind::Toggle || !entry.state)
            continue;
        GAction* action = g_action_map_lookup_action(G_ACTION_MAP(m_application), entry.actionName.c_str());
        if (action)
            g_simple_action_set_state(G_SIMPLE_ACTION(action), g_variant_new_boolean(entry.state()));
    }
}

// Asks every `enabled` function again, then brings the check marks up to date.
void GtkPlatformApplication::validateMenuItems()
{
    for (const auto& entry : m_menuEntries) {
        if (!entry.enabled)
            continue;
        GAction* action = g_action_map_lookup_action(G_ACTION_MAP(m_application), entry.actionName.c_str());
        if (action)
            g_simple_action_set_enabled(G_SIMPLE_ACTION(action), entry.enabled());
    }
    refreshToggleStates();
}

void GtkPlatformApplication::writeSystemLog(const std::string& line)
{
    ::syslog(LOG_USER | LOG_ERR, "%s", line.c_str());
}

// Every menu action ends here, whether it came from a click, a shortcut or activateMenuItem().
void GtkPlatformApplication::runMenuEntry(std::size_t index)
{
    if (index >= m_menuEntries.size())
        return;
    // A copy: the action may replace the menu.
    MenuEntry entry = m_menuEntries[index];
    ::GtkWindow* active = gtk_application_get_active_window(m_application);
    // Window entries only bring their window forward; they have no command to run.
    if (entry.window) {
        gtk_window_present(entry.window);
        return;
    }
    // A `return` inside leaves only this function, and an exception is caught around it, so the
    // toggle states below are refreshed in either case.
    invokeGuarded([&] {
        using platform::StandardAction;
        switch (entry.standardAction) {
        case StandardAction::Terminate:
            terminate();
            return;
        case StandardAction::Hide:
            hide();
            return;
        case StandardAction::Minimize:
            if (active)
                gtk_window_minimize(active);
            return;
        case StandardAction::Zoom:
            if (active) {
                if (gtk_window_is_maximized(active))
                    gtk_window_unmaximize(active);
                else
                    gtk_window_maximize(active);
            }
            return;
        case StandardAction::None:
            if (entry.action)
                entry.action();
            return;
        default:
            break;
        }
        if (auto command = editCommandFor(entry.standardAction)) {
            if (auto* window = GtkPlatformWindow::fromGtkWindow(active))
                window->performEditCommand(*command);
        }
    });
    // GMenu has no "about to show" hook; states are brought up to date after every command.
    refreshToggleStates();
}

// Runs the first entry whose title matches exactly, window entries included. True means that the
// title was found; a disabled action is still not run.
bool GtkPlatformApplication::activateMenuItem(const std::string& title)
{
    for (std::size_t i = 0; i < m_menuEntries.size(); ++i) {
        if (m_menuEntries[i].title == title) {
            g_action_group_activate_action(G_ACTION_GROUP(m_application), m_menuEntries[i].actionName.c_str(), nullptr);
            return true;
        }
    }
    return false;
}

std::vector<platform::RunningCopy> GtkPlatformApplication::runningCopies(const std::string& bundleIdentifier)
{
    // This object already holds the lock. A new descriptor on the same file would conflict with
    // its own lock, so the answer is given without trying.
    if (m_lockFd >= 0)
        return {};
    // The lock belongs in the runtime folder. Where it cannot be opened there (XDG_RUNTIME_DIR names
    // a folder that is missing or not the user's), it goes to the folder the unset case uses (the
    // cache folder), under a name of its own, so that copies whose runtime folders differ on
    // purpose stay apart; each copy then also looks at the other name there, so that a copy that
    // fell back and one that did not (the missing folder may appear meanwhile) still meet.
    const std::string runtime = g_get_user_runtime_dir();
    const std::string cache = g_get_user_cache_dir();
    const std::string fallbackName = bundleIdentifier + ".fallback";
    std::string folder = runtime;
    std::string name = bundleIdentifier;
    int fd = open(pathIn(folder, name, ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        g_warning("Cannot open the instance lock in %s: %s", folder.c_str(), g_strerror(errno));
        // Where both folders are the same, a second attempt would meet the same obstacle and is
        // left out.
        if (cache != runtime) {
            g_mkdir_with_parents(cache.c_str(), 0700);
            folder = cache;
            name = fallbackName;
            fd = open(pathIn(folder, name, ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        }
        if (fd < 0) {
            // Without a lock this copy cannot know whether another runs on the same support
            // folder: it ends as a second copy would, rather than start a second engine there.
            g_warning("No place for the instance lock; this copy ends");
            // The pid 0 stands for a copy whose process is not known.
            return { platform::RunningCopy { 0 } };
        }
    }
    // The kernel drops the lock when its holder ends, even by a crash, so a leftover lock file
    // blocks nobody. On failure otherCopy() takes over the descriptor.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        return otherCopy(folder, name, fd);
    // A copy holding the plain name looks for the ".fallback" lock in the cache folder, and the
    // other way round. Each takes its own lock before looking, so of two copies starting together
    // at least one sees the other.
    const std::string otherName = name == fallbackName ? bundleIdentifier : fallbackName;
    if (int held = lockHeldElsewhere(pathIn(cache, otherName, ".lock")); held >= 0) {
        // This copy gives way, so its own lock must not stand in the way of later ones.
        close(fd);
        return otherCopy(cache, otherName, held);
    }
    // The first copy: record our pid and listen for activation requests beside the lock.
    std::string pid = std::to_string(getpid()) + "\n";
    // Truncating first leaves nothing of a longer earlier pid. Between the two calls the file is
    // empty, which otherCopy() waits out. Failure only warns, because the lock and not the pid
    // marks the first copy.
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        g_warning("Cannot write the instance lock in %s", folder.c_str());
    m_lockFd = fd;
    m_socketPath = pathIn(folder, name, ".sock");
    // Only the lock holder may remove a socket left by a copy that crashed.
    unlink(m_socketPath.c_str());
    // Connections are accepted from the main loop, so a request that comes before run() waits
    // until the loop turns.
    m_activationService = g_socket_service_new();
    GSocketAddress* address = g_unix_socket_address_new(m_socketPath.c_str());
    GError* error = nullptr;
    if (!g_socket_listener_add_address(G_SOCKET_LISTENER(m_activationService), address, G_SOCKET_TYPE_STREAM,
            G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error)) {
        g_warning("Cannot listen on %s: %s", m_socketPath.c_str(), error->message);
        g_clear_error(&error);
    }
    g_object_unref(address);
    g_signal_connect(m_activationService, "incoming",
        G_CALLBACK(+[](GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
            static_cast<GtkPlatformApplication*>(data)->acceptActivationConnection(connection);
            return TRUE;
        }),
        this);
    g_socket_service_start(m_activationService);
    return {};
}

// Takes ownership of `fd` and closes it. Keeps the path of the holder's socket for activateCopy().
std::vector<platform::RunningCopy> GtkPlatformApplication::otherCopy(
    const std::string& folder, const std::string& name, int fd)
{
    // Another copy holds the lock; it writes its pid right after taking it and listens beside it.
    int pid = 0;
    // Reads up to 20 times with 10 ms after each miss, so it gives up after about 200 ms.
    for (int attempt = 0; attempt < 20 && pid <= 0; ++attempt) {
        // The read leaves the last byte zero, which ends the string for atoi().
        char buffer[32] = {};
        ssize_t length = pread(fd, buffer, sizeof buffer - 1, 0);
        if (length > 0)
            pid = std::atoi(buffer);
        if (pid <= 0)
            g_usleep(10 * 1000);
    }
    close(fd);
    m_copySocketPath = pathIn(folder, name, ".sock");
    // The lock is held through another descriptor of this same process, which is no other copy.
    if (pid == getpid())
        return {};
    // A holder that never wrote its pid still holds the lock.
    return { platform::RunningCopy { pid > 0 ? pid : 0 } };
}

// Sends "activate", a space, the startup token if there is one, and a newline; only the reply "ok"
// with a newline counts as success. The argument is not used, since runningCopies() has stored the
// socket's path.
bool GtkPlatformApplication::activateCopy(const platform::RunningCopy&)
{
    if (m_copySocketPath.empty())
        return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    timeval timeout { kActivationTimeoutSeconds, 0 };
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The path and its closing zero must fit. With the 108 bytes Linux gives, 107 characters pass
    // and 108 are refused, since a shortened path would name another socket.
    if (m_copySocketPath.size() >= sizeof address.sun_path) {
        close(fd);
        return false;
    }
    std::memcpy(address.sun_path, m_copySocketPath.c_str(), m_copySocketPath.size() + 1);
    bool answered = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // The token of this launch, under its Wayland name or else its X11 name, goes to the
        // running copy so that it may take the focus in this one's place.
        const char* token = g_getenv("XDG_ACTIVATION_TOKEN");
        if (!token)
            token = g_getenv("DESKTOP_STARTUP_ID");
        std::string request = std::string("activate ") + (token ? token : "") + "\n";
        // MSG_NOSIGNAL turns a connection closed by the other side into an error instead of a
        // SIGPIPE that would end this process.
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            std::string reply;
            char buffer[16];
            ssize_t length;
            // The reply may come in pieces, so reading goes on until a newline, the end of the
            // stream, an error or the timeout.
            while (reply.find('\n') == std::string::npos && (length = recv(fd, buffer, sizeof buffer, 0)) > 0)
                reply.append(buffer, static_cast<std::size_t>(length));
            answered = reply.rfind("ok\n", 0) == 0;
        }
    }
    close(fd);
    return answered;
}

// Reads one request line without blocking, so a client that connects and stays silent does not
// stop the main loop.
void GtkPlatformApplication::acceptActivationConnection(GSocketConnection* connection)
{
    GInputStream* input = g_io_stream_get_input_stream(G_IO_STREAM(connection));
    GDataInputStream* lines = g_data_input_stream_new(input);
    // Ties the connection's life to the reader, which is released at the end of the callback;
    // without this the connection could close before its line arrives.
    g_object_set_data_full(G_OBJECT(lines), "zv-connection", g_object_ref(connection), g_object_unref);
    g_data_input_stream_read_line_async(
        lines, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* lines = G_DATA_INPUT_STREAM(source);
            auto* connection = G_SOCKET_CONNECTION(g_object_get_data(source, "zv-connection"));
            char* line = g_data_input_stream_read_line_finish_utf8(lines, result, nullptr, nullptr);
            // A read error or an end without data becomes an empty request, which matches nothing
            // and is closed unanswered.
            std::string request = line ? line : "";
            g_free(line);
            if (request == "activate" || request.rfind("activate ", 0) == 0) {
                GOutputStream* output = g_io_stream_get_output_stream(G_IO_STREAM(connection));
                // Answered before the windows are touched, so that the asking copy does not wait
                // on the delegate's work.
                g_output_stream_write_all(output, "ok\n", 3, nullptr, nullptr, nullptr);
                // "activate " has 9 characters: "activate abc" gives "abc", while 9 characters or
                // fewer give no token.
                std::string token = request.size() > 9 ? request.substr(9) : std::string();
                static_cast<GtkPlatformApplication*>(data)->handleActivationRequest(token);
            }
            g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
            g_object_unref(lines);
        },
        this);
}

// The delegate goes first, so a window it opens in answer is presented with the others. Outside a
// run there is no delegate, and only the windows are presented.
void GtkPlatformApplication::handleActivationRequest(const std::string& startupToken)
{
    if (m_delegate)
        invokeGuarded([this] { m_delegate->applicationShouldHandleReopen(); });
    presentWindows(startupToken);
}

} // namespace zv::gtk
