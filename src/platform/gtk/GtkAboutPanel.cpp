#include "GtkAboutPanel.h"

namespace zv::gtk {

namespace {

// Labels of the panel keep their mouse selection but never take the keyboard focus: a focused
// selectable label selects its whole text and shows a caret.
void keepLabelsUnfocused(GtkWidget* widget)
{
    if (GTK_IS_LABEL(widget)) {
        gtk_widget_set_focusable(widget, FALSE);
        gtk_label_select_region(GTK_LABEL(widget), 0, 0);
    }
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child))
        keepLabelsUnfocused(child);
}

} // namespace

GtkAboutPanel::~GtkAboutPanel()
{
    if (m_window) {
        gtk_window_destroy(m_window);
        g_object_unref(m_window);
    }
}

void GtkAboutPanel::create()
{
    m_window = GTK_WINDOW(g_object_ref_sink(gtk_about_dialog_new()));
    gtk_window_set_modal(m_window, FALSE);
    gtk_window_set_hide_on_close(m_window, TRUE);

    GtkEventController* shortcuts = gtk_shortcut_controller_new();
    GtkShortcutAction* close = gtk_callback_action_new(
        [](GtkWidget* widget, GVariant*, gpointer) -> gboolean {
            gtk_window_close(GTK_WINDOW(widget));
            return TRUE;
        },
        nullptr, nullptr);
    gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(shortcuts),
        gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_Escape, GdkModifierType(0)), close));
    gtk_widget_add_controller(GTK_WIDGET(m_window), shortcuts);
}

void GtkAboutPanel::show(const platform::AboutInfo& info, ::GtkWindow* parent)
{
    if (!m_window)
        create();
    GdkTexture* logo = info.logoPath ? gdk_texture_new_from_filename(info.logoPath->c_str(), nullptr) : nullptr;
    // GTK's about dialog has no free-form credits; the comments line carries them.
    g_object_set(m_window, "program-name", info.applicationName.c_str(), "version", info.applicationVersion.c_str(),
        "comments", info.credits.c_str(), "logo", logo, nullptr);
    g_clear_object(&logo);
    gtk_window_set_transient_for(m_window, parent);
    keepLabelsUnfocused(GTK_WIDGET(m_window));
    gtk_window_set_focus(m_window, nullptr);
    gtk_window_present(m_window);
}

} // namespace zv::gtk
