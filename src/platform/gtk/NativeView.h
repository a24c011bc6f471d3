#pragma once

#include <gtk/gtk.h>

namespace zv::gtk {

// Implemented by platform objects that are shown as a widget (the web view). The window puts
// nativeWidget() in as its content and unparents it when other content replaces it, so the
// implementer must own a strong reference on the widget for its whole life (g_object_ref_sink at
// creation); a widget that leaves the window then survives with its state.
class NativeView {
public:
    virtual ~NativeView() = default;
    virtual GtkWidget* nativeWidget() = 0;
};

} // namespace zv::gtk
