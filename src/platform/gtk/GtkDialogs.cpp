/*
 * Puts alerts, progress sheets and file choosers on screen with GTK. An alert builds and presents
 * its window in the constructor and is answered once through respond(), which reads the controls
 * back, destroys the window, deletes the object and then calls the completion. Choosers end in the
 * same order inside showChooser(): state is released first, the completion runs last. The modal
 * variants open the same windows and run the main loop until the completion has stored an answer.
 * The testing functions find the newest alert among GTK's toplevels, or the current chooser
 * through g_currentChooser.
 */
#include "GtkDialogs.h"

#include "GtkDialogsTesting.h"
#include "GtkMainLoop.h"
#include "GtkPlatformApplication.h"
#include "GtkPlatformWindow.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace zv::gtk {

namespace {

// Object data key under which an alert's window keeps its AlertWindow pointer. It marks a toplevel
// as an alert for the lookups below, and respond() clears it before the window is destroyed, so a
// lookup cannot reach an object that is going away.
constexpr const char* kAlertKey = "zv-alert";
constexpr int kProgressWidth = 460;
constexpr int kProgressHeight = 110;
// With these numbers the label covers x 24 to 444 of the 460 and y 40 to 64 of the 110, which
// leaves 16 pixels free at the right. A change to one of them has to keep the label inside the
// window.
constexpr int kProgressLabelX = 24;
constexpr int kProgressLabelY = 40;
constexpr int kProgressLabelWidth = 420;
constexpr int kProgressLabelHeight = 24;
// Titles that make a button the answer to Escape and to closing the window. They are compared byte
// for byte, so both spellings of "Not now" are listed, and "Don’t Allow" matches with the
// typographic apostrophe but not with a straight one.
constexpr std::array<const char*, 5> kCancelTitles = { "Cancel", "Keep Open", "Not Now", "Not now", "Don’t Allow" };

::GtkWindow* parentOf(platform::Window& window)
{
    // A window of another implementation gives null here; the dialog then opens without a parent
    // instead of failing.
    auto* gtkWindow = dynamic_cast<GtkPlatformWindow*>(&window);
    return gtkWindow ? gtkWindow->gtkWindow() : nullptr;
}

// Adds CSS to this one widget: a provider on a widget's own style context does not reach its
// children, so the selector has to name the widget's own node. The context takes its own
// reference, which is why the provider can be released at the end.
void addWidgetStyle(GtkWidget* widget, const char* css)
{
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1);
    gtk_style_context_add_provider(
        gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

std::string textOf(GtkTextView* view)
{
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    // FALSE leaves invisible text out. GTK returns a newly allocated copy, which has to be freed
    // after it is copied into the result.
    char* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::string result = text;
    g_free(text);
    return result;
}

// Rounds half up for sizes from zero: 12.4 gives 12 and 12.5 gives 13. The cast cuts toward zero,
// so negative values would not round the same way.
int pixels(double points)
{
    return static_cast<int>(points + 0.5);
}

// The tallest an alert's informative text gets before it scrolls.
constexpr int kInformativeMaxHeight = 320;

// Items of a pop-up of fixed width: one line each, ended with "…" where it does not fit, so no
// title widens the control or its list.
GtkListItemFactory* ellipsisingItems()
{
    GtkListItemFactory* factory = gtk_signal_list_item_factory_new();
    // "setup" builds the label of a row widget once; the row is then reused for different items,
    // so no item text may be set here.
    g_signal_connect(factory, "setup", G_CALLBACK(+[](GtkSignalListItemFactory*, GtkListItem* item) {
        GtkWidget* label = gtk_label_new(nullptr);
        gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
        gtk_label_set_single_line_mode(GTK_LABEL(label), TRUE);
        // One character as both the wanted and the largest width keeps the label's own request
        // tiny. The horizontal expansion below then stretches it over whatever width the control
        // has, and the ellipsis covers the rest.
        gtk_label_set_width_chars(GTK_LABEL(label), 1);
        gtk_label_set_max_width_chars(GTK_LABEL(label), 1);
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        gtk_widget_set_hexpand(label, TRUE);
        gtk_list_item_set_child(item, label);
    }),
        nullptr);
    // "bind" runs whenever a row gets an item, so it must overwrite the text left from the row's
    // previous item. The cast holds because the drop-down's model is a GtkStringList, whose items
    // are GtkStringObjects.
    g_signal_connect(factory, "bind", G_CALLBACK(+[](GtkSignalListItemFactory*, GtkListItem* item) {
        auto* text = GTK_STRING_OBJECT(gtk_list_item_get_item(item));
        gtk_label_set_text(GTK_LABEL(gtk_list_item_get_child(item)), gtk_string_object_get_string(text));
    }),
        nullptr);
    return factory;
}

// Frames a text widget in a scrolled window. A width or height of zero or less falls back to 300
// by 80; fractions are cut, not rounded, so 199.9 becomes 199.
GtkWidget* scrolledText(GtkWidget* view, double width, double height)
{
    GtkWidget* scrolled = gtk_scrolled_window_new();
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), view);
    gtk_scrolled_window_set_has_frame(GTK_SCROLLED_WINDOW(scrolled), TRUE);
    gtk_widget_set_size_request(
        scrolled, width > 0 ? static_cast<int>(width) : 300, height > 0 ? static_cast<int>(height) : 80);
    return scrolled;
}

// One alert window. It owns itself from creation until it is answered.
class AlertWindow {
public:
    // Builds, presents and focuses the window. The object must come from new, because respond()
    // ends its life with delete this; callers keep the pointer no longer than until the answer.
    AlertWindow(platform::AlertSpec spec, ::GtkWindow* parent, std::function<void(platform::AlertResult)> done)
        : m_spec(std::move(spec))
        , m_done(std::move(done))
    {
        static unsigned serial = 0;
        if (m_spec.buttons.empty())
            m_spec.buttons.push_back("OK");
        // A fourth button and those after it are dropped. Together with the "OK" added to an empty
        // list this keeps the count between 1 and 3, which the unchecked uses of m_buttons[0]
        // below rely on.
        if (m_spec.buttons.size() > 3)
            m_spec.buttons.resize(3);
        // Has to follow the two adjustments above, since the index refers to the final list. With
        // "Cancel" as the fourth title it is already cut off here, and the third button may become
        // the cancel answer instead.
        m_cancelIndex = cancelIndexFor(m_spec.buttons);

        m_window = GTK_WINDOW(gtk_window_new());
        g_object_set_data(G_OBJECT(m_window), kAlertKey, this);
        // Serials grow with each alert and start at 1, so newestAlert() can begin its search at 0
        // and still find the first one.
        g_object_set_data(G_OBJECT(m_window), "zv-alert-serial", GUINT_TO_POINTER(++serial));
        gtk_window_set_title(m_window, "");
        gtk_window_set_resizable(m_window, FALSE);
        gtk_window_set_modal(m_window, TRUE);
        if (parent)
            gtk_window_set_transient_for(m_window, parent);

        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
        gtk_widget_set_margin_top(box, 20);
        gtk_widget_set_margin_bottom(box, 20);
        gtk_widget_set_margin_start(box, 20);
        gtk_widget_set_margin_end(box, 20);
        gtk_window_set_child(m_window, box);

        GtkWidget* message = gtk_label_new(m_spec.message.c_str());
        configureText(message);
        addWidgetStyle(message, "label { font-weight: bold; }");
        gtk_box_append(GTK_BOX(box), message);
        if (!m_spec.informativeText.empty()) {
            GtkWidget* informative = gtk_label_new(m_spec.informativeText.c_str());
            configureText(informative);
            // A long text scrolls inside a view of bounded height, so the buttons stay on screen.
            GtkWidget* scrolled = gtk_scrolled_window_new();
            // The horizontal policy "never" makes the label wrap to the width it gets. The natural
            // height is passed on up to the maximum below, so a short text takes just the room it
            // needs and a scroll bar appears only beyond that.
            gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), informative);
            gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
            gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scrolled), TRUE);
            gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scrolled), TRUE);
            gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scrolled), kInformativeMaxHeight);
            gtk_box_append(GTK_BOX(box), scrolled);
        }

        GtkWidget* firstEditable = nullptr;
        const auto& layout = m_spec.layout;
        // Fixed placement needs a frame for every control; surplus frames are ignored. With fewer
        // frames than controls the layout is dropped entirely and the controls are stacked in the
        // branch below, so none is lost.
        if (layout && layout->frames.size() >= m_spec.accessory.size() && !m_spec.accessory.empty()) {
            // A plain view of the given size; frames count from its lower left corner.
            GtkWidget* view = gtk_fixed_new();
            gtk_widget_set_size_request(view, pixels(layout->width), pixels(layout->height));
            gtk_widget_set_halign(view, GTK_ALIGN_START);
            gtk_widget_set_overflow(view, GTK_OVERFLOW_HIDDEN);
            for (std::size_t i = 0; i < m_spec.accessory.size(); ++i) {
                const auto& frame = layout->frames[i];
                GtkWidget* widget = makeControl(m_spec.accessory[i], firstEditable);
                gtk_widget_set_size_request(widget, pixels(frame.width), pixels(frame.height));
                // GtkFixed counts y downward from the top, the frames count upward from the
                // bottom. In a view 100 high, a control with y 10 and height 20 goes to 100 - 10 -
                // 20 = 70.
                gtk_fixed_put(GTK_FIXED(view), widget, frame.x, layout->height - frame.y - frame.height);
            }
            gtk_box_append(GTK_BOX(box), view);
            m_accessoryView = view;
        } else {
            // Without a stack description the controls go straight into the content box and get
            // its full width. With one they go into a box of their own, where -1 leaves a
            // dimension that was not given to GTK's natural size.
            GtkWidget* accessoryBox = box;
            if (m_spec.accessoryStack && !m_spec.accessory.empty()) {
                const auto& stack = *m_spec.accessoryStack;
                accessoryBox = gtk_box_new(GTK_ORIENTATION_VERTICAL, static_cast<int>(stack.spacing));
                gtk_widget_set_halign(accessoryBox, GTK_ALIGN_START);
                gtk_widget_set_size_request(accessoryBox, stack.width > 0 ? static_cast<int>(stack.width) : -1,
                    stack.height > 0 ? static_cast<int>(stack.height) : -1);
                gtk_box_append(GTK_BOX(box), accessoryBox);
                m_accessoryView = accessoryBox;
            }
            for (const auto& control : m_spec.accessory) {
                GtkWidget* widget = makeControl(control, firstEditable);
                if (accessoryBox != box)
                    gtk_widget_set_halign(widget, GTK_ALIGN_START);
                gtk_box_append(GTK_BOX(accessoryBox), widget);
            }
        }

        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        gtk_widget_set_halign(row, GTK_ALIGN_END);
        gtk_widget_set_margin_top(row, 8);
        // Sized before the loop because the loop fills it from the highest index down. Three
        // buttons are appended as 2, 1, 0, while m_buttons[i] still belongs to m_spec.buttons[i].
        m_buttons.resize(m_spec.buttons.size());
        // The first button, the default one, sits at the right end.
        for (std::size_t i = m_spec.buttons.size(); i-- > 0;) {
            GtkWidget* button = gtk_button_new_with_label(m_spec.buttons[i].c_str());
            // The position travels on the button itself, so one handler serves all of them. It is
            // the index in the spec, not the place in the row.
            g_object_set_data(G_OBJECT(button), "zv-alert-index", GSIZE_TO_POINTER(i));
            g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton* button, gpointer data) {
                static_cast<AlertWindow*>(data)->respond(
                    static_cast<int>(GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(button), "zv-alert-index"))));
            }),
                this);
            gtk_box_append(GTK_BOX(row), button);
            m_buttons[i] = button;
        }
        gtk_box_append(GTK_BOX(box), row);
        gtk_widget_add_css_class(m_buttons[0], "suggested-action");
        gtk_window_set_default_widget(m_window, m_buttons[0]);

        GtkEventController* keys = gtk_event_controller_key_new();
        // The capture phase lets the window see a key before the focused widget does. Otherwise a
        // text field could consume Return or Escape before handleKey() decides about it.
        gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
        g_signal_connect(keys, "key-pressed",
            G_CALLBACK(
                +[](GtkEventControllerKey*, guint keyval, guint, GdkModifierType state, gpointer data) -> gboolean {
                    constexpr auto kModifiers = GDK_CONTROL_MASK | GDK_ALT_MASK | GDK_SUPER_MASK;
                    // Combinations with Control, Alt or Super pass on to GTK and the application's
                    // shortcuts. Shift is not in the mask, so Shift+Return counts as Return.
                    if (state & kModifiers)
                        return FALSE;
                    return static_cast<AlertWindow*>(data)->handleKey(keyval);
                }),
            this);
        gtk_widget_add_controller(GTK_WIDGET(m_window), keys);
        g_signal_connect(m_window, "close-request", G_CALLBACK(+[](::GtkWindow*, gpointer data) -> gboolean {
            auto* self = static_cast<AlertWindow*>(data);
            // The alert is deleted when this returns, so self must not be used afterwards. TRUE
            // keeps GTK from closing the window in its own way on top of that.
            self->respond(self->m_cancelIndex);
            return TRUE;
        }),
            this);

        gtk_window_present(m_window);
        // Typing can start at once: the first text field or text area in accessory order gets the
        // focus. Check boxes, pop-ups and read-only text do not count, so an alert with only those
        // starts on its first button.
        gtk_widget_grab_focus(firstEditable ? firstEditable : m_buttons[0]);
    }

    // Return activates the button or check box that has the focus, as Space does, and answers the
    // first button only when no button has the focus; a multi-line field keeps it for a line
    // break. Escape cancels.
    bool handleKey(guint keyval)
    {
        if (keyval == GDK_KEY_Escape) {
            // respond() deletes this object, so here and in the other branches that answer, a
            // constant is returned and no member is touched afterwards.
            respond(m_cancelIndex);
            return TRUE;
        }
        if (keyval == GDK_KEY_Return || keyval == GDK_KEY_KP_Enter || keyval == GDK_KEY_ISO_Enter) {
            // In a one-line field the focus is on the text widget inside the GtkEntry, which meets
            // none of the tests below, so Return there answers the first button. So does Return in
            // a read-only text view, as just editable ones are let through.
            GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(m_window));
            if (focus && GTK_IS_TEXT_VIEW(focus) && gtk_text_view_get_editable(GTK_TEXT_VIEW(focus)))
                return FALSE;
            // The alert's own buttons are answered directly, without waiting for a "clicked"
            // signal. They must be tested before the general button case further down, which they
            // would match as well.
            for (std::size_t i = 0; i < m_buttons.size(); ++i) {
                if (focus == m_buttons[i]) {
                    respond(static_cast<int>(i));
                    return TRUE;
                }
            }
            if (focus && (GTK_IS_BUTTON(focus) || GTK_IS_CHECK_BUTTON(focus))) {
                gtk_widget_activate(focus);
                return TRUE;
            }
            respond(0);
            return TRUE;
        }
        return FALSE;
    }

    // The title of the button or check box that has the focus; empty when another widget or none
    // has it.
    std::string focusedTitle() const
    {
        GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(m_window));
        if (focus && GTK_IS_BUTTON(focus)) {
            // A button built around a child widget instead of a text has no label, and GTK gives
            // null for it.
            const char* label = gtk_button_get_label(GTK_BUTTON(focus));
            return label ? label : "";
        }
        if (focus && GTK_IS_CHECK_BUTTON(focus)) {
            const char* label = gtk_check_button_get_label(GTK_CHECK_BUTTON(focus));
            return label ? label : "";
        }
        return {};
    }

    // The answer of Escape and of closing the window.
    void cancel() { respond(m_cancelIndex); }

    // The one way out of an alert, shared by buttons, keys, closing and cancel(). An index outside
    // the buttons is ignored and the alert stays open. A valid one gives kAlertFirstButton plus
    // the index, so the third button answers with kAlertFirstButton + 2. On return from a valid
    // answer the object no longer exists.
    void respond(int index)
    {
        if (m_answered || index < 0 || index >= static_cast<int>(m_buttons.size()))
            return;
        // Set before anything else happens, so that a signal raised during the teardown cannot
        // answer a second time.
        m_answered = true;
        platform::AlertResult result;
        result.response = platform::kAlertFirstButton + index;
        // Starts from the controls as they were given and overwrites what the user can change. The
        // result has the same order and kinds as the spec, and it must be filled while the widgets
        // still exist, before the window is destroyed.
        result.accessory = m_spec.accessory;
        for (std::size_t i = 0; i < result.accessory.size(); ++i)
            readControl(result.accessory[i], m_controls[i]);
        // The window's handlers carry this pointer as their data, so they are cut off before the
        // destruction below.
        g_signal_handlers_disconnect_by_data(m_window, this);
        g_object_set_data(G_OBJECT(m_window), kAlertKey, nullptr);
        gtk_window_destroy(m_window);
        // The completion is moved to a local because deleting this object destroys the member. It
        // runs last, when the window is gone and no state of this alert is in use, so it may open
        // another alert itself.
        auto done = std::move(m_done);
        delete this;
        invokeGuarded([&] { done(std::move(result)); });
    }

    // Clicks the n-th accessory control when it is a checkbox.
    bool clickCheckbox(int index)
    {
        if (index < 0 || static_cast<std::size_t>(index) >= m_controls.size())
            return false;
        GtkWidget* control = m_controls[static_cast<std::size_t>(index)];
        if (!control || !GTK_IS_CHECK_BUTTON(control))
            return false;
        // Activation toggles the box as a press of Space would; setAlertCheckbox() sets a given
        // state instead.
        gtk_widget_activate(control);
        return true;
    }

    // The pair -1, -1 stands for "no such widget". That differs from 0, 0, which GTK reports for a
    // widget that has not been laid out yet.
    static std::pair<int, int> sizeOf(GtkWidget* widget)
    {
        if (!widget)
            return { -1, -1 };
        return { gtk_widget_get_width(widget), gtk_widget_get_height(widget) };
    }
    // Measures the widget that holds the value. For a text area or read-only text that is the
    // inner view, not the scrolled frame around it; alertControlSize() measures the frame.
    std::pair<int, int> controlSize(int index) const
    {
        if (index < 0 || static_cast<std::size_t>(index) >= m_controls.size())
            return { -1, -1 };
        return sizeOf(m_controls[static_cast<std::size_t>(index)]);
    }
    std::pair<int, int> accessoryAreaSize() const { return sizeOf(m_accessoryView); }

    // Activates the n-th button as a click would.
    bool pressButton(int index)
    {
        if (index < 0 || index >= static_cast<int>(m_buttons.size()))
            return false;
        // The answer comes through the button's "clicked" handler and respond(). The return value
        // says just that the index was valid, not that the alert has been answered.
        gtk_widget_activate(m_buttons[static_cast<std::size_t>(index)]);
        return true;
    }

    // Test access to the window and its controls (by accessory index).
    ::GtkWindow* window() const { return m_window; }
    GtkWidget* accessoryView() const { return m_accessoryView; }
    GtkWidget* control(std::size_t index) const { return index < m_controls.size() ? m_controls[index] : nullptr; }
    GtkWidget* outerControl(std::size_t index) const { return index < m_outer.size() ? m_outer[index] : nullptr; }

private:
    // Goes through the buttons in their order and takes the first whose title is in the list;
    // without a match the last button is the cancel answer. "Delete", "Keep Open", "Help" gives 1,
    // "Yes", "No" gives 1 and a lone "OK" gives 0. An empty list would give -1, which the
    // constructor rules out.
    static int cancelIndexFor(const std::vector<std::string>& buttons)
    {
        for (std::size_t i = 0; i < buttons.size(); ++i) {
            for (const char* title : kCancelTitles) {
                if (buttons[i] == title)
                    return static_cast<int>(i);
            }
        }
        return static_cast<int>(buttons.size()) - 1;
    }

    // Shared by the message and the informative text. The limit of 60 characters gives a long line
    // a natural width at which it starts to wrap.
    static void configureText(GtkWidget* label)
    {
        gtk_label_set_wrap(GTK_LABEL(label), TRUE);
        // Words longer than a line break too, so no text widens the window.
        gtk_label_set_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
        gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        gtk_label_set_selectable(GTK_LABEL(label), FALSE);
    }

    // Builds the widget for one accessory control and returns the outer widget, the one to place
    // in the alert. It must run once per control in the spec's order, because it appends to
    // m_controls and m_outer and respond() later matches them to the spec by index. firstEditable
    // is filled by the first editable field and then left alone.
    GtkWidget* makeControl(const platform::AccessoryControl& control, GtkWidget*& firstEditable)
    {
        GtkWidget* widget = nullptr;
        GtkWidget* store = nullptr;
        if (auto* checkbox = std::get_if<platform::Checkbox>(&control)) {
            widget = gtk_check_button_new_with_label(checkbox->title.c_str());
            gtk_check_button_set_active(GTK_CHECK_BUTTON(widget), checkbox->checked);
            store = widget;
        } else if (auto* field = std::get_if<platform::TextField>(&control)) {
            widget = gtk_entry_new();
            gtk_entry_set_placeholder_text(GTK_ENTRY(widget), field->placeholder.c_str());
            gtk_editable_set_text(GTK_EDITABLE(widget), field->text.c_str());
            gtk_entry_set_activates_default(GTK_ENTRY(widget), TRUE);
            store = widget;
            if (!firstEditable)
                firstEditable = widget;
        } else if (auto* area = std::get_if<platform::TextArea>(&control)) {
            GtkWidget* view = gtk_text_view_new();
            gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
            // Tab moves on to the next control, as in every other field of the alert.
            gtk_text_view_set_accepts_tab(GTK_TEXT_VIEW(view), FALSE);
            // The buffer belongs to the view. Its text is set before the "changed" handler is
            // connected, so that handler does not see the initial text.
            GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
            gtk_text_buffer_set_text(buffer, area->text.c_str(), -1);
            // GTK 4.8 text views have no placeholder: a dim label over the empty field.
            GtkWidget* placeholder = gtk_label_new(area->placeholder.c_str());
            gtk_widget_add_css_class(placeholder, "dim-label");
            gtk_widget_set_halign(placeholder, GTK_ALIGN_START);
            gtk_widget_set_valign(placeholder, GTK_ALIGN_START);
            gtk_widget_set_margin_start(placeholder, 4);
            // Clicks pass through the label to the text view below it; otherwise a click on the
            // hint would not put the caret in the field.
            gtk_widget_set_can_target(placeholder, FALSE);
            // The first state is set by hand, since the handler below reacts to later changes
            // alone.
            gtk_widget_set_visible(placeholder, area->text.empty());
            g_signal_connect(buffer, "changed", G_CALLBACK(+[](GtkTextBuffer* buffer, gpointer label) {
                gtk_widget_set_visible(GTK_WIDGET(label), gtk_text_buffer_get_char_count(buffer) == 0);
            }),
                placeholder);
            GtkWidget* overlay = gtk_overlay_new();
            gtk_overlay_set_child(GTK_OVERLAY(overlay), view);
            gtk_overlay_add_overlay(GTK_OVERLAY(overlay), placeholder);
            // Kept on the view for alertPlaceholder(), which gets the view and not the overlay.
            g_object_set_data(G_OBJECT(view), "zv-placeholder", placeholder);
            // The scrolled window holds the overlay, not the view itself. The view is stored
            // separately because the text is read from it.
            widget = scrolledText(overlay, area->width, area->height);
            store = view;
            if (!firstEditable)
                firstEditable = view;
        } else if (auto* text = std::get_if<platform::ReadOnlyText>(&control)) {
            GtkWidget* view = gtk_text_view_new();
            gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
            gtk_text_view_set_monospace(GTK_TEXT_VIEW(view), text->monospaced);
            if (text->fontSize > 0) {
                // The size is rounded to whole pixels: 11.5 becomes "12px". Zero or less adds no
                // rule and keeps the theme's size.
                std::string css = "textview { font-size: " + std::to_string(pixels(text->fontSize)) + "px; }";
                addWidgetStyle(view, css.c_str());
            }
            if (text->wraps)
                gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
            gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), text->text.c_str(), -1);
            widget = scrolledText(view, text->width, text->height);
            // Wrapped text scrolls up and down only. Without wrapping the default policy stays, so
            // that long lines can be reached by scrolling sideways.
            if (text->wraps)
                gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(widget), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
            store = view;
        } else if (auto* popUp = std::get_if<platform::PopUp>(&control)) {
            std::vector<const char*> items;
            for (const auto& item : popUp->items)
                items.push_back(item.c_str());
            // gtk_string_list_new() reads up to a null pointer and copies the strings, so the
            // pointers into the spec need to last just for the call.
            items.push_back(nullptr);
            widget = gtk_drop_down_new(G_LIST_MODEL(gtk_string_list_new(items.data())), nullptr);
            // Without a fixed width GTK's standard rows are kept and the control may grow with its
            // titles.
            if (popUp->width > 0) {
                GtkListItemFactory* factory = ellipsisingItems();
                gtk_drop_down_set_factory(GTK_DROP_DOWN(widget), factory);
                g_object_unref(factory);
            }
            // A position outside the list, -1 included, is not passed on and leaves GTK's own
            // initial selection.
            if (popUp->selected >= 0 && static_cast<std::size_t>(popUp->selected) < popUp->items.size())
                gtk_drop_down_set_selected(GTK_DROP_DOWN(widget), static_cast<guint>(popUp->selected));
            gtk_widget_set_halign(widget, GTK_ALIGN_START);
            gtk_widget_set_size_request(widget, popUp->width > 0 ? static_cast<int>(popUp->width) : -1,
                popUp->height > 0 ? static_cast<int>(popUp->height) : -1);
            // The theme's button is taller than a compact pop-up; a given height holds instead.
            GtkWidget* button = gtk_widget_get_first_child(widget);
            if (popUp->height > 0 && button && GTK_IS_BUTTON(button))
                addWidgetStyle(button, "button { min-height: 0; padding-top: 0; padding-bottom: 0; }");
            store = widget;
        }
        // Both lists grow together, one entry per control. m_controls gets the widget that holds
        // the value, m_outer the one that was placed.
        m_controls.push_back(store);
        m_outer.push_back(widget);
        return widget;
    }

    // Copies the widget's state back into the matching kind of control. The widget must be the
    // entry of m_controls for that control, since the casts depend on its kind. Read-only text has
    // no branch and is returned as it was given.
    static void readControl(platform::AccessoryControl& control, GtkWidget* widget)
    {
        if (auto* checkbox = std::get_if<platform::Checkbox>(&control))
            checkbox->checked = gtk_check_button_get_active(GTK_CHECK_BUTTON(widget));
        else if (auto* field = std::get_if<platform::TextField>(&control))
            field->text = gtk_editable_get_text(GTK_EDITABLE(widget));
        else if (auto* area = std::get_if<platform::TextArea>(&control))
            area->text = textOf(GTK_TEXT_VIEW(widget));
        else if (auto* popUp = std::get_if<platform::PopUp>(&control)) {
            // GTK reports an invalid position when nothing is selected, for example in an empty
            // list; the result then carries -1.
            guint selected = gtk_drop_down_get_selected(GTK_DROP_DOWN(widget));
            popUp->selected = selected == GTK_INVALID_LIST_POSITION ? -1 : static_cast<int>(selected);
        }
    }

    // The alert's own copy, with the button list already adjusted by the constructor. Its
    // accessory list is the template for the result.
    platform::AlertSpec m_spec;
    // Called once, from respond(), which moves it out first.
    std::function<void(platform::AlertResult)> m_done;
    ::GtkWindow* m_window = nullptr;
    // Indexed like m_spec.buttons, although the row shows them in reverse order. GTK owns the
    // widgets in these lists through the window, so the pointers end with it.
    std::vector<GtkWidget*> m_buttons;
    // Value widgets by accessory index: the check button, entry, text view or drop-down.
    std::vector<GtkWidget*> m_controls;
    // The placed widgets by the same index. They differ from m_controls where a scrolled frame
    // surrounds a text view.
    std::vector<GtkWidget*> m_outer;
    GtkWidget* m_accessoryView = nullptr; // the fixed view or the stack holding the controls, if any
    int m_cancelIndex = 0;
    bool m_answered = false;
};

// Finds the visible alert that was created last by the highest serial, because the order of GTK's
// toplevel list is not relied on. Null when no alert is open. The pointer is good until that alert
// is answered, so it must not be kept across a turn of the main loop.
AlertWindow* newestAlert()
{
    AlertWindow* newest = nullptr;
    guint newestSerial = 0;
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        auto* window = static_cast<GObject*>(g_list_model_get_item(toplevels, i));
        auto* alert = static_cast<AlertWindow*>(g_object_get_data(window, kAlertKey));
        guint serial = GPOINTER_TO_UINT(g_object_get_data(window, "zv-alert-serial"));
        if (alert && gtk_widget_get_visible(GTK_WIDGET(window)) && serial > newestSerial) {
            newest = alert;
            newestSerial = serial;
        }
        // g_list_model_get_item() returns a new reference, which is given back for every window,
        // whether it matched or not.
        g_object_unref(window);
    }
    return newest;
}

// A progress window tied to the life of this object: the constructor shows it, and close() or the
// destructor removes it. This differs from an alert, which owns itself.
class GtkProgressSheet final : public platform::ProgressSheet {
public:
    GtkProgressSheet(::GtkWindow* parent, const std::string& text, const std::string& title = {})
    {
        m_window = GTK_WINDOW(gtk_window_new());
        if (!title.empty())
            gtk_window_set_title(m_window, title.c_str());
        gtk_window_set_modal(m_window, TRUE);
        if (parent)
            gtk_window_set_transient_for(m_window, parent);
        // Removes the close button from the title bar. A close request can still come another way,
        // for instance from the window manager, and the handler below swallows it.
        gtk_window_set_deletable(m_window, FALSE);
        gtk_window_set_resizable(m_window, FALSE);
        gtk_window_set_default_size(m_window, kProgressWidth, kProgressHeight);
        // The default size is just a wish; the size request makes the same numbers the minimum as
        // well.
        gtk_widget_set_size_request(GTK_WIDGET(m_window), kProgressWidth, kProgressHeight);
        // A plain one-line label in a fixed frame of the content.
        GtkWidget* content = gtk_fixed_new();
        GtkWidget* label = gtk_label_new(text.c_str());
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        // Ellipsized, and asking for no more width than the frame, so that a long text keeps it.
        gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
        gtk_label_set_max_width_chars(GTK_LABEL(label), 1);
        gtk_widget_set_size_request(label, kProgressLabelWidth, kProgressLabelHeight);
        gtk_fixed_put(GTK_FIXED(content), label, kProgressLabelX, kProgressLabelY);
        gtk_window_set_child(m_window, content);
        // Not dismissable: only close() ends it.
        g_signal_connect(
            m_window, "close-request", G_CALLBACK(+[](::GtkWindow*) -> gboolean { return TRUE; }), nullptr);
        gtk_window_present(m_window);
    }
    ~GtkProgressSheet() override { close(); }

    void close() override
    {
        // Makes a second call do nothing, which the destructor needs after an explicit close().
        if (!m_window)
            return;
        gtk_window_destroy(m_window);
        m_window = nullptr;
    }

private:
    ::GtkWindow* m_window = nullptr;
};

// The file chooser on screen, for the test hooks.
GtkFileChooserNative* g_currentChooser = nullptr;

// Shows a chooser and reports its answer once, as "accepted" plus the local paths. It takes over
// the caller's reference to the chooser and releases it in the response handler, before the
// completion runs. After that the pointer must not be used.
template <typename Completion> void showChooser(GtkFileChooserNative* chooser, Completion completion)
{
    // The completion lives on the heap for as long as the signal connection. The destroy callback
    // passed to the connection deletes it, so no other code may.
    auto* data = new Completion(std::move(completion));
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
            std::vector<std::string> paths;
            // Only an explicit accept counts; Escape and closing give other responses.
            if (response == GTK_RESPONSE_ACCEPT) {
                GListModel* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
                for (guint i = 0; i < g_list_model_get_n_items(files); ++i) {
                    auto* file = static_cast<GFile*>(g_list_model_get_item(files, i));
                    // A location without a local path, such as a remote one, gives null and is
                    // left out. An accepted answer can therefore come with fewer paths than files
                    // chosen, or with none.
                    if (char* path = g_file_get_path(file)) {
                        paths.emplace_back(path);
                        g_free(path);
                    }
                    g_object_unref(file);
                }
                g_object_unref(files);
            }
            // Moved to a local first, because the disconnect below gives up the heap copy that
            // data points to.
            auto completion = std::move(*static_cast<Completion*>(data));
            // Cleared before the completion runs, so a chooser opened from the completion is not
            // overwritten. The comparison leaves the pointer alone when a newer chooser has taken
            // its place.
            if (g_currentChooser == GTK_FILE_CHOOSER_NATIVE(dialog))
                g_currentChooser = nullptr;
            g_signal_handlers_disconnect_matched(dialog, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, data);
            gtk_native_dialog_destroy(dialog);
            // Gives back the reference from the chooser's creation; destroying the dialog alone
            // does not do that.
            g_object_unref(dialog);
            invokeGuarded([&] { completion(response == GTK_RESPONSE_ACCEPT, std::move(paths)); });
        }),
        data, [](gpointer data, GClosure*) { delete static_cast<Completion*>(data); }, GConnectFlags {});
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    g_currentChooser = chooser;
}

// The kind of file a save panel is for: the proposed name's extension, lower-cased.
std::string fileKindOf(const std::string& name)
{
    // "Report.PDF" gives "pdf" and "a.tar.gz" gives "gz". "notes" has no dot and ".profile" has it
    // in front, so both give an empty kind, which serves as a key of its own in lastSaveFolders().
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return {};
    char* kind = g_ascii_strdown(name.c_str() + dot + 1, -1);
    std::string result = kind;
    g_free(kind);
    return result;
}

// The folder the last confirmed save panel of each kind of file chose, for this run.
std::map<std::string, std::string>& lastSaveFolders()
{
    static std::map<std::string, std::string> folders;
    return folders;
}

bool isFolder(const std::string& path)
{
    return !path.empty() && g_file_test(path.c_str(), G_FILE_TEST_IS_DIR);
}

// Where a save panel opens: the folder the caller asks for, else the one last used for this kind
// of file, else the user's Downloads folder (XDG user dirs), else the home folder; never the
// process's working folder.
std::string saveFolderFor(const platform::SavePanelSpec& spec)
{
    // Each candidate is tested on disk at this moment. A requested folder that does not exist, or
    // a remembered one deleted since, falls through to the next choice instead of leaving the
    // chooser without a folder.
    if (spec.directory && isFolder(*spec.directory))
        return *spec.directory;
    auto last = lastSaveFolders().find(fileKindOf(spec.suggestedName));
    if (last != lastSaveFolders().end() && isFolder(last->second))
        return last->second;
    const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (downloads && isFolder(downloads))
        return downloads;
    return g_get_home_dir();
}

// The key comes from the proposed name, not from the one the user typed. A panel proposing
// "chat.md" and saved as "/home/u/notes/x.txt" stores "/home/u/notes" under "md", where the next
// ".md" proposal looks for it.
void rememberSaveFolder(const platform::SavePanelSpec& spec, const std::string& chosen)
{
    char* folder = g_path_get_dirname(chosen.c_str());
    lastSaveFolders()[fileKindOf(spec.suggestedName)] = folder;
    g_free(folder);
}

// GTK's own chooser (used where no desktop portal is) opens too small to show its whole sidebar.
constexpr int kSavePanelWidth = 900;
constexpr int kSavePanelHeight = 620;

// Widens the dialog GTK itself has just opened for this parent. Where another chooser is used, no
// GtkFileChooserDialog is among the toplevels and nothing changes. The search runs from the end of
// the list and stops at the first match.
void enlargeShownChooserDialog(::GtkWindow* parent)
{
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = g_list_model_get_n_items(toplevels); i-- > 0;) {
        auto* window = static_cast<::GtkWindow*>(g_list_model_get_item(toplevels, i));
        bool ours = GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window))
            && gtk_window_get_transient_for(window) == parent;
        if (ours) {
            // Each side is raised separately: a stored 700 by 700 becomes 900 by 700, and an unset
            // size becomes 900 by 620.
            int width = 0;
            int height = 0;
            gtk_window_get_default_size(window, &width, &height);
            // A size the user gave the chooser earlier (GTK keeps it) is kept when it is larger.
            gtk_window_set_default_size(window, std::max(width, kSavePanelWidth), std::max(height, kSavePanelHeight));
        }
        g_object_unref(window);
        if (ours)
            break;
    }
}

// Prepares the chooser without showing it. The caller gets the only reference and passes it on to
// showChooser(), which releases it after the answer.
GtkFileChooserNative* makeSaveChooser(const platform::SavePanelSpec& spec, ::GtkWindow* parent)
{
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        spec.message.empty() ? "Save" : spec.message.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), spec.suggestedName.c_str());
    GFile* folder = g_file_new_for_path(saveFolderFor(spec).c_str());
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder, nullptr);
    g_object_unref(folder);
    return chooser;
}

// Shows a save chooser made by makeSaveChooser(); a confirmed location is remembered for its kind
// of file before the completion hears of it. The chooser stays valid until it has answered.
GtkFileChooserNative* showSaveChooser(const platform::SavePanelSpec& spec, ::GtkWindow* parent,
    std::function<void(std::optional<std::string>)> completion)
{
    GtkFileChooserNative* chooser = makeSaveChooser(spec, parent);
    // The spec is captured by value because the answer usually comes long after this function has
    // returned. An accepted answer without a local path counts as cancelled and leaves the
    // remembered folder as it was.
    showChooser(chooser, [spec, completion = std::move(completion)](bool accepted, std::vector<std::string> paths) {
        if (!accepted || paths.empty()) {
            completion(std::nullopt);
            return;
        }
        rememberSaveFolder(spec, paths.front());
        completion(paths.front());
    });
    // Has to come after the chooser is shown, because the search looks for a visible dialog.
    enlargeShownChooserDialog(parent);
    return chooser;
}

} // namespace

GtkDialogs::GtkDialogs(GtkMainLoop& loop, GtkPlatformApplication& application)
    : m_loop(loop)
    , m_application(application)
{
}

void GtkDialogs::beginAlertSheet(
    platform::Window& window, platform::AlertSpec spec, std::function<void(platform::AlertResult)> completion)
{
    beginAlertSheetOn(parentOf(window), std::move(spec), std::move(completion));
}

// Returns as soon as the alert is on screen; the completion brings the answer later. The pointer
// is not kept, since the alert deletes itself, and a null parent is allowed.
void GtkDialogs::beginAlertSheetOn(
    ::GtkWindow* parent, platform::AlertSpec spec, std::function<void(platform::AlertResult)> completion)
{
    // gtk_init() does nothing once GTK is initialised, so each entry point can call it without
    // knowing which one runs first.
    gtk_init();
    auto* alert = new AlertWindow(std::move(spec), parent, std::move(completion));
    // A sheet leaves the rest of the application usable, its shortcuts included; an
    // application-modal alert does not.
    m_application.forwardApplicationShortcuts(alert->window());
}

// Blocks the caller, not the application: the main loop keeps running inside runModalUntil(). The
// completion writes to a local by reference, so this function must not return before the alert is
// answered.
platform::AlertResult GtkDialogs::runModalAlert(platform::AlertSpec spec)
{
    gtk_init();
    std::optional<platform::AlertResult> answer;
    auto* alert = new AlertWindow(std::move(spec), gtk_application_get_active_window(m_application.gtkApplication()),
        [&answer](platform::AlertResult result) { answer = std::move(result); });
    // The alert deletes itself once answered, so it is there as long as there is no answer.
    m_loop.runModalUntil([&answer] { return answer.has_value(); },
        [&answer, alert] {
            if (!answer)
                alert->cancel();
        });
    // Needs an answer to be present: the loop has to go on until the predicate holds. cancel()
    // meets that at once, as respond() calls the completion before it returns.
    return std::move(*answer);
}

void GtkDialogs::beginOpenPanel(platform::Window& window, platform::OpenPanelSpec spec,
    std::function<void(std::optional<std::vector<std::string>>)> completion)
{
    gtk_init();
    // Folder mode needs directories allowed and files not allowed. When the spec allows both, the
    // chooser runs in file mode.
    bool folders = spec.canChooseDirectories && !spec.canChooseFiles;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(spec.message.empty() ? "Open" : spec.message.c_str(),
        parentOf(window), folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        spec.prompt.empty() ? nullptr : spec.prompt.c_str(), nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), spec.allowsMultipleSelection);
    if (folders)
        gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), spec.canCreateDirectories);
    // An accepted answer is passed on even when the list of paths is empty, and only a refusal
    // gives nullopt. The save panel differs: it turns an empty list into nullopt.
    showChooser(chooser, [completion = std::move(completion)](bool accepted, std::vector<std::string> paths) {
        if (accepted)
            completion(std::move(paths));
        else
            completion(std::nullopt);
    });
}

void GtkDialogs::beginSavePanel(
    platform::Window& window, platform::SavePanelSpec spec, std::function<void(std::optional<std::string>)> completion)
{
    gtk_init();
    showSaveChooser(spec, parentOf(window), std::move(completion));
}

std::optional<std::string> GtkDialogs::runModalSavePanel(platform::SavePanelSpec spec)
{
    gtk_init();
    // A flag of its own is needed because a cancelled panel also leaves the answer empty; waiting
    // for a value would then go on forever.
    bool finished = false;
    std::optional<std::string> answer;
    GtkFileChooserNative* chooser = showSaveChooser(spec,
        gtk_application_get_active_window(m_application.gtkApplication()), [&](std::optional<std::string> chosen) {
            answer = std::move(chosen);
            finished = true;
        });
    // The chooser is released once it has answered, so it is there as long as nothing finished.
    m_loop.runModalUntil([&finished] { return finished; },
        [&finished, chooser] {
            // The emission runs the handler from showChooser() at once. It reports the
            // cancellation, sets finished and releases the chooser, so the pointer is dead
            // afterwards.
            if (!finished)
                g_signal_emit_by_name(chooser, "response", GTK_RESPONSE_CANCEL);
        });
    return answer;
}

std::unique_ptr<platform::ProgressSheet> GtkDialogs::beginProgressSheet(
    platform::Window& window, const std::string& text)
{
    gtk_init();
    return std::make_unique<GtkProgressSheet>(parentOf(window), text);
}

std::unique_ptr<platform::ProgressSheet> GtkDialogs::beginTitledProgressSheet(
    platform::Window& window, const std::string& title, const std::string& text)
{
    gtk_init();
    // The constructor takes the text before the title, the reverse of this method's parameters.
    // Both are strings, so the compiler would not notice a swap.
    return std::make_unique<GtkProgressSheet>(parentOf(window), text, title);
}

namespace testing {

// Lists messages in the order of GTK's toplevels, which need not be the order of creation. An
// answered alert is left out, because respond() has removed its key.
std::vector<std::string> visibleAlertMessages()
{
    std::vector<std::string> messages;
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        auto* window = static_cast<GObject*>(g_list_model_get_item(toplevels, i));
        if (g_object_get_data(window, kAlertKey) && gtk_widget_get_visible(GTK_WIDGET(window))) {
            // The message is the first label of the content box.
            GtkWidget* box = gtk_window_get_child(GTK_WINDOW(window));
            GtkWidget* label = box ? gtk_widget_get_first_child(box) : nullptr;
            if (label && GTK_IS_LABEL(label))
                messages.emplace_back(gtk_label_get_text(GTK_LABEL(label)));
        }
        g_object_unref(window);
    }
    return messages;
}

::GtkWindow* newestAlertWindow()
{
    AlertWindow* alert = newestAlert();
    return alert ? alert->window() : nullptr;
}

bool pressAlertButton(int index)
{
    AlertWindow* alert = newestAlert();
    if (!alert)
        return false;
    return alert->pressButton(index);
}

// Hands the key straight to handleKey(), past the event controller and its test for modifiers.
// False can mean no alert, an unknown key name or a key the alert leaves to its widgets, such as
// Return in a text area.
bool sendKeyToAlert(const std::string& keyName)
{
    AlertWindow* alert = newestAlert();
    guint keyval = gdk_keyval_from_name(keyName.c_str());
    if (!alert || keyval == GDK_KEY_VoidSymbol)
        return false;
    return alert->handleKey(keyval);
}

// No value means that no alert is open; an empty string means that the focus is not on a button or
// check box with a title.
std::optional<std::string> alertFocusedTitle()
{
    AlertWindow* alert = newestAlert();
    if (!alert)
        return std::nullopt;
    return alert->focusedTitle();
}

bool clickAlertCheckbox(int controlIndex)
{
    AlertWindow* alert = newestAlert();
    return alert && alert->clickCheckbox(controlIndex);
}

std::pair<int, int> alertControlAllocation(int controlIndex)
{
    AlertWindow* alert = newestAlert();
    return alert ? alert->controlSize(controlIndex) : std::pair { -1, -1 };
}

std::pair<int, int> alertAccessoryAreaSize()
{
    AlertWindow* alert = newestAlert();
    return alert ? alert->accessoryAreaSize() : std::pair { -1, -1 };
}

namespace {

GtkWidget* newestControl(std::size_t index)
{
    AlertWindow* alert = newestAlert();
    return alert ? alert->control(index) : nullptr;
}

std::optional<WidgetSize> sizeOf(GtkWidget* widget)
{
    // The border box: the size a control takes on screen, its margins left out.
    graphene_rect_t bounds;
    if (!widget || !gtk_widget_compute_bounds(widget, widget, &bounds))
        return std::nullopt;
    // Adding a half before the cast rounds to the nearest pixel: 119.6 becomes 120.
    return WidgetSize { static_cast<int>(graphene_rect_get_width(&bounds) + 0.5f),
        static_cast<int>(graphene_rect_get_height(&bounds) + 0.5f) };
}

} // namespace

bool setAlertCheckbox(std::size_t control, bool checked)
{
    GtkWidget* widget = newestControl(control);
    if (!widget || !GTK_IS_CHECK_BUTTON(widget))
        return false;
    // Sets the state outright, so repeating a call changes nothing, whereas clickAlertCheckbox()
    // toggles each time.
    gtk_check_button_set_active(GTK_CHECK_BUTTON(widget), checked);
    return true;
}

bool setAlertText(std::size_t control, const std::string& text)
{
    GtkWidget* widget = newestControl(control);
    if (widget && GTK_IS_ENTRY(widget)) {
        gtk_editable_set_text(GTK_EDITABLE(widget), text.c_str());
        return true;
    }
    if (widget && GTK_IS_TEXT_VIEW(widget) && gtk_text_view_get_editable(GTK_TEXT_VIEW(widget))) {
        // The change raises the buffer's "changed" signal, so the placeholder is hidden or shown
        // just as it is when a user types. A read-only view is refused by the test above, though
        // alertText() can read one.
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget)), text.c_str(), -1);
        return true;
    }
    return false;
}

std::optional<std::string> alertText(std::size_t control)
{
    GtkWidget* widget = newestControl(control);
    if (widget && GTK_IS_ENTRY(widget))
        return std::string(gtk_editable_get_text(GTK_EDITABLE(widget)));
    if (widget && GTK_IS_TEXT_VIEW(widget))
        return textOf(GTK_TEXT_VIEW(widget));
    return std::nullopt;
}

// The two kinds of field answer differently. An entry reports its hint even while it holds text, a
// text area only while the hint is showing. Read-only text has no hint label and gives an empty
// string, and other controls give no value.
std::optional<std::string> alertPlaceholder(std::size_t control)
{
    GtkWidget* widget = newestControl(control);
    if (widget && GTK_IS_ENTRY(widget)) {
        const char* placeholder = gtk_entry_get_placeholder_text(GTK_ENTRY(widget));
        return std::string(placeholder ? placeholder : "");
    }
    if (widget && GTK_IS_TEXT_VIEW(widget)) {
        auto* label = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(widget), "zv-placeholder"));
        if (label && gtk_widget_get_visible(label))
            return std::string(gtk_label_get_text(GTK_LABEL(label)));
        return std::string();
    }
    return std::nullopt;
}

// Uses the outer widget, so a text area is measured with its scrolled frame.
// alertControlAllocation() measures the inner view instead.
std::optional<WidgetSize> alertControlSize(std::size_t control)
{
    AlertWindow* alert = newestAlert();
    return sizeOf(alert ? alert->outerControl(control) : nullptr);
}

std::optional<WidgetSize> alertWindowSize()
{
    AlertWindow* alert = newestAlert();
    return alert ? sizeOf(GTK_WIDGET(alert->window())) : std::nullopt;
}

std::optional<WidgetSize> alertAccessorySize()
{
    AlertWindow* alert = newestAlert();
    return sizeOf(alert ? alert->accessoryView() : nullptr);
}

std::optional<bool> alertTextIsMonospaced(std::size_t control)
{
    GtkWidget* widget = newestControl(control);
    if (!widget || !GTK_IS_TEXT_VIEW(widget))
        return std::nullopt;
    return static_cast<bool>(gtk_text_view_get_monospace(GTK_TEXT_VIEW(widget)));
}

std::optional<int> alertTextFontPixels(std::size_t control)
{
    GtkWidget* widget = newestControl(control);
    if (!widget)
        return std::nullopt;
    PangoContext* context = gtk_widget_get_pango_context(widget);
    PangoFontDescription* font = pango_context_get_font_description(context);
    if (!font)
        return std::nullopt;
    int size = pango_font_description_get_size(font);
    // A size in points depends on the screen's resolution and is not converted; the result is then
    // empty. An absolute size is in Pango units, 1024 to the pixel, so 12288 gives 12.
    if (!pango_font_description_get_size_is_absolute(font))
        return std::nullopt;
    return size / PANGO_SCALE;
}

// Draws the newest alert into a PNG with the window's own renderer. The window must already have a
// size, so a call straight after creation can return false. False also comes back when there is
// nothing to draw or the file cannot be written.
bool saveAlertImage(const std::string& path)
{
    AlertWindow* alert = newestAlert();
    if (!alert)
        return false;
    GtkWidget* widget = GTK_WIDGET(alert->window());
    int width = gtk_widget_get_width(widget);
    int height = gtk_widget_get_height(widget);
    GtkNative* native = gtk_widget_get_native(widget);
    if (width <= 0 || height <= 0 || !native)
        return false;
    GdkPaintable* paintable = gtk_widget_paintable_new(widget);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, snapshot, width, height);
    // This call also consumes the snapshot, so just the node, the texture and the paintable are
    // released below.
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    bool saved = false;
    if (node) {
        graphene_rect_t area = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
        GdkTexture* texture = gsk_renderer_render_texture(gtk_native_get_renderer(native), node, &area);
        saved = gdk_texture_save_to_png(texture, path.c_str());
        g_object_unref(texture);
        gsk_render_node_unref(node);
    }
    g_object_unref(paintable);
    return saved;
}

std::optional<std::string> saveChooserName()
{
    if (!g_currentChooser)
        return std::nullopt;
    char* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(g_currentChooser));
    std::string result = name ? name : "";
    g_free(name);
    return result;
}

std::optional<std::string> saveChooserFolder()
{
    if (!g_currentChooser)
        return std::nullopt;
    GFile* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(g_currentChooser));
    // A folder without a local path gives null and leaves the result empty. Both the folder and
    // the path belong to this function and are released below.
    char* path = folder ? g_file_get_path(folder) : nullptr;
    std::optional<std::string> result;
    if (path)
        result = path;
    g_free(path);
    g_clear_object(&folder);
    return result;
}

// Sees only GTK's own chooser dialog once it is mapped; otherwise there is no value. If several
// are open, the last in the list is reported.
std::optional<std::pair<int, int>> saveChooserWindowSize()
{
    GListModel* toplevels = gtk_window_get_toplevels();
    std::optional<std::pair<int, int>> size;
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        auto* window = static_cast<::GtkWindow*>(g_list_model_get_item(toplevels, i));
        if (GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_widget_get_mapped(GTK_WIDGET(window)))
            size = std::pair { gtk_widget_get_width(GTK_WIDGET(window)), gtk_widget_get_height(GTK_WIDGET(window)) };
        g_object_unref(window);
    }
    return size;
}

// Answers the current chooser: a path is entered and accepted, no value cancels. The chooser is
// released during the answer, so a local copy of the pointer is used and nothing reads it after
// the signal.
bool answerSaveChooser(const std::optional<std::string>& path)
{
    GtkFileChooserNative* chooser = g_currentChooser;
    if (!chooser)
        return false;
    bool chosen = false;
    if (path) {
        // As a person would: open the folder, then type the name. The chooser changes folder
        // asynchronously, so wait for it before typing.
        GFile* wanted = g_file_new_for_path(path->c_str());
        GFile* folder = g_file_get_parent(wanted);
        char* name = g_file_get_basename(wanted);
        if (folder && gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder, nullptr)) {
            // The wait ends after 3 seconds at the latest. Running out of time is no error here,
            // because the comparison with the wanted file further down decides whether to accept.
            gint64 deadline = g_get_monotonic_time() + 3 * G_USEC_PER_SEC;
            for (;;) {
                GFile* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
                bool there = current && g_file_equal(current, folder);
                if (current)
                    g_object_unref(current);
                if (there || g_get_monotonic_time() > deadline)
                    break;
                // Does not block, so the deadline is tested again even when the main context has
                // nothing to do.
                g_main_context_iteration(nullptr, FALSE);
            }
            gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), name);
            GFile* result = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(chooser));
            // Reads back what the chooser would return. With "/tmp/a/x.txt" wanted, a chooser
            // still in another folder gives a different file, and chosen stays false.
            chosen = result && g_file_equal(result, wanted);
            if (result)
                g_object_unref(result);
        }
        g_free(name);
        if (folder)
            g_object_unref(folder);
        g_object_unref(wanted);
    }
    // A location other than the one asked for is never accepted: the chooser is cancelled instead.
    g_signal_emit_by_name(chooser, "response", chosen ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    // True when the request was carried out: the path was accepted, or a cancellation was asked
    // for. A path that could not be entered gives false, and the chooser is closed by then too.
    return chosen || !path;
}

} // namespace testing

} // namespace zv::gtk
