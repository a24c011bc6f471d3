#pragma once

#include "platform/Platform.h"

#include <memory>
#include <string>

namespace zv::gtk {

// The real backend: GTK 4, WebKitGTK 6.0 and GLib. Nothing needs a display until the first
// window, dialog or web view is made, so a windowless mode can use the loop, the processes and
// the system facts alone. The bundle is found from `executablePath`; window frames are kept in
// the user state folder (XDG_STATE_HOME/zorvanti).
std::unique_ptr<platform::Platform> makeGtkPlatform(std::string applicationId, std::string executablePath);

} // namespace zv::gtk
