#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <vector>

namespace zv::test {

// The mapped top-level windows of process `pid` on `display`. Other programs on the display (tests
// running beside this one) may destroy a listed window before it is asked about: such an error
// only drops that window, where Xlib's default handler would end the process.
inline std::vector<Window> mappedWindowsOf(Display* display, int pid)
{
    XSync(display, False);
    auto* previousHandler = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    std::vector<Window> found;
    Atom pidAtom = XInternAtom(display, "_NET_WM_PID", True);
    Window root = DefaultRootWindow(display);
    Window rootReturn = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (pidAtom != None && XQueryTree(display, root, &rootReturn, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes {};
            if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable)
                continue;
            Atom type = None;
            int format = 0;
            unsigned long items = 0;
            unsigned long remaining = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(
                    display, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &remaining, &data)
                    == Success
                && data && items == 1 && format == 32
                && static_cast<int>(*reinterpret_cast<unsigned long*>(data)) == pid)
                found.push_back(children[i]);
            if (data)
                XFree(data);
        }
    }
    if (children)
        XFree(children);
    XSync(display, False);
    XSetErrorHandler(previousHandler);
    return found;
}

// How many mapped top-level windows process `pid` shows on $DISPLAY; -1 without a display.
inline int mappedWindowCount(int pid)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return -1;
    int count = static_cast<int>(mappedWindowsOf(display, pid).size());
    XCloseDisplay(display);
    return count;
}

// Plays the window manager's part of a click on a window's close button: finds the mapped
// top-level window of process `pid` on $DISPLAY and sends it WM_DELETE_WINDOW. False when no
// such window exists (yet).
inline bool requestWindowClose(int pid)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    auto windows = mappedWindowsOf(display, pid);
    if (!windows.empty()) {
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = windows.front();
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(deleteWindow);
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, windows.front(), False, NoEventMask, &event);
    }
    XFlush(display);
    XCloseDisplay(display);
    return !windows.empty();
}

} // namespace zv::test
