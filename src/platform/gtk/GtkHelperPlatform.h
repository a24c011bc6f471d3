#pragma once

#include "platform/Platform.h"

#include <memory>
#include <string>

namespace zv::gtk {

// The platform of the diagnostics helper mode: the GLib main loop, HTTPS sessions, child
// processes, system facts and the bundle, with no application, window or display. Asking it for
// anything else is a programming error and throws std::logic_error.
std::unique_ptr<platform::Platform> makeGtkHelperPlatform(std::string executablePath);

} // namespace zv::gtk
