#pragma once

#include "platform/StatusScene.h"

#include <gtk/gtk.h>

namespace zv::gtk {

// Builds the widget tree that draws a status scene: the background and the radial glow in one
// custom widget, and over it a vertical stack of the scene's width centred both ways. The bars'
// waves are driven by the frame clock only while the view is mapped, and redraw only the
// indicator; a view that is taken out of its window costs nothing. A logo whose file is missing
// or does not decode is left out together with the space after it. Returns a floating reference.
GtkWidget* makeStatusView(const platform::StatusScene& scene);
// The first button of a view made by makeStatusView, if it has one.
GtkWidget* statusViewFirstButton(GtkWidget* view);

} // namespace zv::gtk
