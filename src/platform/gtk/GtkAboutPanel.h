#pragma once

#include "platform/Application.h"

#include <gtk/gtk.h>

namespace zv::gtk {

// The application's About panel: GTK's about dialog kept above the main window without blocking
// it, showing the logo, with nothing selected when it opens, closed by Escape and by its close
// button. Closing hides it; the next show reuses it with the texts given then.
class GtkAboutPanel {
public:
    GtkAboutPanel() = default;
    ~GtkAboutPanel();

    GtkAboutPanel(const GtkAboutPanel&) = delete;
    GtkAboutPanel& operator=(const GtkAboutPanel&) = delete;

    // Fills in the panel and brings it forward above `parent` (which may be null).
    void show(const platform::AboutInfo& info, ::GtkWindow* parent);

    // The panel's window once it has been shown; null before.
    ::GtkWindow* window() const { return m_window; }

private:
    void create();

    ::GtkWindow* m_window = nullptr;
};

} // namespace zv::gtk
