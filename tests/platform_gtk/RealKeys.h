#pragma once

#include "support/ProgramRunner.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;

// Real X11 input for the GTK tests. Xlib stays inside RealKeys.cpp: its macros clash with names
// of the application's headers.
namespace zv::gtk::testing {

// Key presses as a keyboard makes them: the shown window is given the X input focus, then xdotool
// types `keys` (key names such as "Return", "a", "shift+Tab" or "ctrl+q") through the X server's
// test extension, so they reach whatever widget has the focus in that window. The toolkit ignores
// key events sent to a window directly, so the display's focus is taken: tests that type must not
// run beside other window tests (RUN_SERIAL). The loop keeps going meanwhile through `runUntil`
// (the default main context when none is given). Returns once GTK has handled the keys; false when
// xdotool failed or the window never became active.
bool typeKeys(::GtkWindow* window, const std::vector<std::string>& keys, const zv::test::RunUntil& runUntil = {});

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
