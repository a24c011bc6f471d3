/*
 * Types keys into a GTK window with xdotool and collects the minimise requests that windows send.
 * typeKeys works in a fixed order: focus, wait, type, then dispatch what arrived. MinimiseRequests
 * reads from an X connection of its own, so it takes no events from GDK.
 */
#include "RealKeys.h"

#include "GtkTestSupport.h"

#include <gdk/x11/gdkx.h>
#include <glib.h>
#include <gtk/gtk.h>

#include <functional>
#include <vector>

namespace zv::gtk::testing {

// Returns 0 for a null window, for one without a surface yet and for a surface of a backend other
// than X11; typeKeys fails on 0.
unsigned long windowXid(::GtkWindow* window)
{
    GdkSurface* surface = window ? gtk_native_get_surface(GTK_NATIVE(window)) : nullptr;
    return surface && GDK_IS_X11_SURFACE(surface) ? gdk_x11_surface_get_xid(surface) : 0;
}

bool typeKeys(::GtkWindow* window, const std::vector<std::string>& keys, const zv::test::RunUntil& pump)
{
    zv::test::RunUntil runLoopUntil = pump
        ? pump
        : zv::test::RunUntil([](const std::function<bool()>& done, double seconds) { return runUntil(done, seconds); });
    unsigned long xid = windowXid(window);
    if (!xid)
        return false;
    // The keys may close the window while the loop runs: nothing of it is used once they are typed.
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    if (!zv::test::runPumping({ "xdotool", "windowfocus", "--sync", std::to_string(xid) }, runLoopUntil))
        return false;
    // GTK learns of the focus change from an event, so the loop has to run until the window counts
    // as active before keys are sent.
    if (!runLoopUntil([window] { return gtk_window_is_active(window); }, 5))
        return false;
    std::vector<std::string> typing { "xdotool", "key", "--delay", "40" };
    typing.insert(typing.end(), keys.begin(), keys.end());
    if (!zv::test::runPumping(std::move(typing), runLoopUntil))
        return false;
    // The server has handled the keys once this connection's round trip returns; their events then
    // wait in GDK's queue and are dispatched before the loop runs dry.
    XSync(gdk_x11_display_get_xdisplay(display), False);
    while (g_main_context_pending(nullptr))
        g_main_context_iteration(nullptr, FALSE);
    return true;
}

struct MinimiseRequests::State {
    Display* display = nullptr;
    Atom changeState = 0;
};

MinimiseRequests::MinimiseRequests()
    : m_state(std::make_unique<State>())
{
    m_state->display = XOpenDisplay(nullptr);
    if (!m_state->display)
        return;
    // Minimise requests go to the root window as client messages, and this mask makes the server
    // pass them to this connection too.
    XSelectInput(m_state->display, DefaultRootWindow(m_state->display), SubstructureNotifyMask);
    m_state->changeState = XInternAtom(m_state->display, "WM_CHANGE_STATE", False);
    XSync(m_state->display, False);
}

MinimiseRequests::~MinimiseRequests()
{
    if (m_state->display)
        XCloseDisplay(m_state->display);
}

// Empties the queue, so a call returns only the windows that asked since the previous one, each
// once however often it asked. Other events are dropped.
std::set<unsigned long> MinimiseRequests::windows()
{
    std::set<unsigned long> windows;
    if (!m_state->display)
        return windows;
    XSync(m_state->display, False);
    while (XPending(m_state->display)) {
        XEvent event;
        XNextEvent(m_state->display, &event);
        if (event.type == ClientMessage && event.xclient.message_type == m_state->changeState
            && event.xclient.data.l[0] == IconicState)
            windows.insert(event.xclient.window);
    }
    return windows;
}

} // namespace zv::gtk::testing
