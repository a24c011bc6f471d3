#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <vector>

namespace zv::test {

// Plays the window manager's part of a click on a window's close button: finds the mapped
// top-level window of process `pid` on $DISPLAY and sends it WM_DELETE_WINDOW. False when no
// such window exists (yet).
inline bool requestWindowClose(int pid)
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    Atom pidAtom = XInternAtom(display, "_NET_WM_PID", True);
    Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    bool sent = false;
    Window root = DefaultRootWindow(display);
    Window rootReturn = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (pidAtom != None && XQueryTree(display, root, &rootReturn, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !sent; ++i) {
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
                && static_cast<int>(*reinterpret_cast<unsigned long*>(data)) == pid) {
                XEvent event {};
                event.xclient.type = ClientMessage;
                event.xclient.window = children[i];
                event.xclient.message_type = protocols;
                event.xclient.format = 32;
                event.xclient.data.l[0] = static_cast<long>(deleteWindow);
                event.xclient.data.l[1] = CurrentTime;
                XSendEvent(display, children[i], False, NoEventMask, &event);
                sent = true;
            }
            if (data)
                XFree(data);
        }
    }
    if (children)
        XFree(children);
    XFlush(display);
    XCloseDisplay(display);
    return sent;
}

} // namespace zv::test
