#pragma once

#include <memory>
#include <set>
#include <string>

typedef struct _GtkWindow GtkWindow;

// Real X11 input for the GTK tests. Xlib stays inside RealKeys.cpp: its macros clash with names
// of the application's headers.
namespace zv::gtk::testing {

// Gives a shown window the X input focus and types keys into it: xdotool's names separated by
// spaces ("Return", "a Tab b", "ctrl+q"), as a person at the keyboard would. The keys go through
// the X server to whatever widget has the focus. Returns once GTK has handled them; false when
// xdotool failed or the window never became active.
bool typeKeys(::GtkWindow* window, const std::string& keys);

// The X window of a shown GTK window.
unsigned long windowXid(::GtkWindow* window);

// Plays the window manager's part for minimising: collects the requests windows send to the
// root window to be minimised (iconified), from its creation on.
class MinimiseRequests {
public:
    MinimiseRequests();
    ~MinimiseRequests();
    MinimiseRequests(const MinimiseRequests&) = delete;
    MinimiseRequests& operator=(const MinimiseRequests&) = delete;

    // The X windows that asked to be minimised so far.
    std::set<unsigned long> windows();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace zv::gtk::testing
