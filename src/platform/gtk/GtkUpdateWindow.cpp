/*
 * Builds one window with its widgets up front, then refits those widgets to the content passed to
 * show(), hiding the parts that have nothing to display. Button clicks and close requests arrive
 * as GTK signals and are passed on to the onButton and onClose callbacks, either of which may be
 * unset. The pulsing bar is driven by a main-loop timer, which is stopped whenever the window is
 * updated, hidden, closed or destroyed. Closing leaves the widgets intact, so the same object can
 * be shown again later.
 */
#include "GtkUpdateWindow.h"

#include <gtk/gtk.h>

#include <vector>

namespace zv::gtk {

namespace {

using platform::UpdateButton;
using platform::UpdateWindowContent;

class GtkUpdateWindow final : public platform::UpdateWindow {
public:
    explicit GtkUpdateWindow(GtkApplication* application)
    {
        m_window = GTK_WINDOW(gtk_window_new());
        // Holds a reference of our own next to the one GTK keeps for a toplevel, so m_window stays
        // valid until the destructor releases it.
        g_object_ref_sink(m_window);
        if (application)
            gtk_window_set_application(m_window, application);
        gtk_window_set_title(m_window, "ZORVANTI™ Update");
        gtk_window_set_default_size(m_window, 520, -1);
        gtk_window_set_resizable(m_window, FALSE);
        gtk_window_set_hide_on_close(m_window, TRUE);
        g_signal_connect(m_window, "close-request", G_CALLBACK(&GtkUpdateWindow::onCloseRequest), this);

        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
        gtk_widget_set_margin_start(box, 20);
        gtk_widget_set_margin_end(box, 20);
        gtk_widget_set_margin_top(box, 20);
        gtk_widget_set_margin_bottom(box, 20);
        // With 20 pixels of margin on both sides, the 480 asked for here add up to the window's
        // 520.
        gtk_widget_set_size_request(box, 480, -1);

        m_message = gtk_label_new(nullptr);
        gtk_label_set_wrap(GTK_LABEL(m_message), TRUE);
        gtk_label_set_xalign(GTK_LABEL(m_message), 0);
        gtk_widget_add_css_class(m_message, "heading");
        gtk_box_append(GTK_BOX(box), m_message);

        m_detail = gtk_label_new(nullptr);
        gtk_label_set_wrap(GTK_LABEL(m_detail), TRUE);
        gtk_label_set_xalign(GTK_LABEL(m_detail), 0);
        gtk_box_append(GTK_BOX(box), m_detail);

        m_notesView = gtk_text_view_new();
        gtk_text_view_set_editable(GTK_TEXT_VIEW(m_notesView), FALSE);
        gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(m_notesView), FALSE);
        gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(m_notesView), GTK_WRAP_WORD_CHAR);
        gtk_text_view_set_left_margin(GTK_TEXT_VIEW(m_notesView), 8);
        gtk_text_view_set_right_margin(GTK_TEXT_VIEW(m_notesView), 8);
        gtk_text_view_set_top_margin(GTK_TEXT_VIEW(m_notesView), 6);
        m_notes = gtk_scrolled_window_new();
        gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(m_notes), m_notesView);
        // There is no sideways scrolling, so long lines have to wrap; the wrap mode set above also
        // breaks inside a word that is wider than the view.
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(m_notes), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
        gtk_scrolled_window_set_has_frame(GTK_SCROLLED_WINDOW(m_notes), TRUE);
        gtk_widget_set_size_request(m_notes, -1, 180);
        gtk_box_append(GTK_BOX(box), m_notes);

        m_bar = gtk_progress_bar_new();
        gtk_box_append(GTK_BOX(box), m_bar);

        m_buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        gtk_widget_set_halign(m_buttons, GTK_ALIGN_END);
        gtk_box_append(GTK_BOX(box), m_buttons);

        gtk_window_set_child(m_window, box);
    }

    // The order matters: the timer goes first because its callback uses the bar, then the
    // handlers, so nothing calls into this object while the widgets are torn down.
    // gtk_window_destroy drops GTK's reference and the last line drops ours.
    ~GtkUpdateWindow() override
    {
        stopPulse();
        g_signal_handlers_disconnect_by_data(m_window, this);
        for (GtkWidget* button : m_buttonWidgets)
            g_signal_handlers_disconnect_by_data(button, this);
        gtk_window_destroy(m_window);
        g_object_unref(m_window);
    }

    void show(const UpdateWindowContent& content, bool present) override
    {
        gtk_label_set_text(GTK_LABEL(m_message), content.message.c_str());
        gtk_label_set_text(GTK_LABEL(m_detail), content.detail.c_str());
        // A hidden child takes no room in the box, so an empty detail leaves no double gap.
        gtk_widget_set_visible(m_detail, !content.detail.empty());
        // Notes are plain text: a text buffer never interprets markup.
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(m_notesView)), content.notes.c_str(),
            static_cast<int>(content.notes.size()));
        gtk_widget_set_visible(m_notes, !content.notes.empty());

        // A timer from the previous content is removed first; otherwise two pulsing updates in a
        // row would leave two timers running and one id lost.
        stopPulse();
        gtk_widget_set_visible(m_bar, content.bar != UpdateWindowContent::Bar::None);
        if (content.bar == UpdateWindowContent::Bar::Fraction) {
            // A fraction outside the range is pinned to it, so 1.2 shows a full bar.
            gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(m_bar), std::clamp(content.fraction, 0.0, 1.0));
        } else if (content.bar == UpdateWindowContent::Bar::Pulsing) {
            // Moves the block at once instead of after the first 100 ms.
            gtk_progress_bar_pulse(GTK_PROGRESS_BAR(m_bar));
            m_pulse = g_timeout_add(100, &GtkUpdateWindow::onPulse, m_bar);
        }

        // Buttons are rebuilt when the list differs from the one on display. Repeated progress
        // updates with the same list keep the widgets, and with them the keyboard focus.
        if (content.buttons != m_shownButtons) {
            for (GtkWidget* button : m_buttonWidgets) {
                g_signal_handlers_disconnect_by_data(button, this);
                gtk_box_remove(GTK_BOX(m_buttons), button);
            }
            m_buttonWidgets.clear();
            m_shownButtons = content.buttons;
            // The default may have been one of the buttons just removed, and an empty new list
            // sets no other.
            gtk_window_set_default_widget(m_window, nullptr);
            for (std::size_t i = 0; i < content.buttons.size(); ++i) {
                GtkWidget* button = gtk_button_new_with_label(platform::updateButtonTitle(content.buttons[i]));
                // Stored plus one, because missing object data reads back as 0: an enum value of 0
                // is kept as 1 and turned back into 0 in onClicked.
                g_object_set_data(G_OBJECT(button), "zv-update-button", GINT_TO_POINTER(int(content.buttons[i]) + 1));
                g_signal_connect(button, "clicked", G_CALLBACK(&GtkUpdateWindow::onClicked), this);
                gtk_box_append(GTK_BOX(m_buttons), button);
                m_buttonWidgets.push_back(button);
                if (i + 1 == content.buttons.size()) {
                    gtk_widget_add_css_class(button, "suggested-action");
                    gtk_window_set_default_widget(m_window, button);
                }
            }
        }
        gtk_widget_set_visible(m_buttons, !content.buttons.empty());
        // Without present the content changes in place: a hidden window stays hidden and a visible
        // one is not raised.
        if (present)
            gtk_window_present(m_window);
    }

    void hide() override
    {
        stopPulse();
        gtk_widget_set_visible(GTK_WIDGET(m_window), FALSE);
    }

    bool isVisible() const override { return gtk_widget_get_visible(GTK_WIDGET(m_window)); }

private:
    // May be called with no timer running. Clearing the id keeps a second call from removing a
    // source that is already gone.
    void stopPulse()
    {
        if (m_pulse)
            g_source_remove(m_pulse);
        m_pulse = 0;
    }

    static gboolean onPulse(gpointer bar)
    {
        gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar));
        return G_SOURCE_CONTINUE;
    }

    static void onClicked(GtkButton* button, gpointer data)
    {
        auto* self = static_cast<GtkUpdateWindow*>(data);
        int tag = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "zv-update-button"));
        if (tag > 0 && self->onButton)
            self->onButton(static_cast<UpdateButton>(tag - 1));
    }

    // Hides the window before calling onClose, so isVisible() is already false in the callback.
    // Returning TRUE ends the signal there and GTK's own close handling does not run.
    static gboolean onCloseRequest(GtkWindow*, gpointer data)
    {
        auto* self = static_cast<GtkUpdateWindow*>(data);
        self->stopPulse();
        gtk_widget_set_visible(GTK_WIDGET(self->m_window), FALSE);
        if (self->onClose)
            self->onClose();
        return TRUE;
    }

    GtkWindow* m_window = nullptr;
    GtkWidget* m_message = nullptr;
    GtkWidget* m_detail = nullptr;
    GtkWidget* m_notes = nullptr;
    GtkWidget* m_notesView = nullptr;
    GtkWidget* m_bar = nullptr;
    GtkWidget* m_buttons = nullptr;
    // Borrowed pointers; the m_buttons box owns the widgets.
    std::vector<GtkWidget*> m_buttonWidgets;
    // The list the current widgets were built from, compared by show().
    std::vector<UpdateButton> m_shownButtons;
    // Source id of the pulse timer, 0 while none runs.
    guint m_pulse = 0;
};

} // namespace

std::shared_ptr<platform::UpdateWindow> makeGtkUpdateWindow(GtkApplication* application)
{
    return std::make_shared<GtkUpdateWindow>(application);
}

} // namespace zv::gtk
