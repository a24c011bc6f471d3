#pragma once

#include "platform/UpdateWindow.h"

#include <memory>

typedef struct _GtkApplication GtkApplication;

namespace zv::gtk {

// The updater's window: a plain, non-modal GtkWindow "ZORVANTI™ Update", 520 pixels wide, with
// the message, an optional detail line, the release notes in a read-only scrolled text view, a
// progress bar (pulsing or a fraction) and the buttons, the last one the default. Closing it only
// hides it. `application` may be null (tests without a GtkApplication).
std::shared_ptr<platform::UpdateWindow> makeGtkUpdateWindow(GtkApplication* application);

} // namespace zv::gtk
