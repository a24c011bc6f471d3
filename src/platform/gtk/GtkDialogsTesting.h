#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

typedef struct _GtkWindow GtkWindow;

// Test hooks for the GTK dialogs; never used by the application.
namespace zv::gtk::testing {

// The visible alert windows' messages, oldest first.
std::vector<std::string> visibleAlertMessages();
// The newest visible alert's window, for real key events; null when there is none.
::GtkWindow* newestAlertWindow();
// Presses the n-th button (0-based) of the newest visible alert; false when there is none.
bool pressAlertButton(int index);
// Sends a key press (e.g. "Return", "Escape") to the newest visible alert; false when there is none.
bool sendKeyToAlert(const std::string& keyName);
// The title of the button or check box that has the focus in the newest visible alert (empty when
// another widget has it); none when there is no alert.
std::optional<std::string> alertFocusedTitle();
// Clicks the n-th accessory control (0-based) of the newest visible alert when it is a checkbox.
bool clickAlertCheckbox(int controlIndex);
// The allocated width and height of the n-th accessory control of the newest visible alert, and of
// the area that holds the controls; {-1, -1} when there is none.
std::pair<int, int> alertControlAllocation(int controlIndex);
std::pair<int, int> alertAccessoryAreaSize();

// The accessory controls of the newest visible alert, by their index in the alert's spec. Each
// answers false or none when there is no alert or the control is of another kind.
struct WidgetSize {
    int width = 0;
    int height = 0;
};
bool setAlertCheckbox(std::size_t control, bool checked);
// A single-line field or an editable multi-line field.
bool setAlertText(std::size_t control, const std::string& text);
std::optional<std::string> alertText(std::size_t control);
// The placeholder shown right now: a field's placeholder text, or a multi-line field's overlaid
// label while its text is empty (empty while the label is hidden).
std::optional<std::string> alertPlaceholder(std::size_t control);
// Sizes on screen in logical pixels (border boxes): the control as placed, and the fixed accessory
// view.
std::optional<WidgetSize> alertControlSize(std::size_t control);
std::optional<WidgetSize> alertAccessorySize();
// The newest visible alert window's size.
std::optional<WidgetSize> alertWindowSize();
std::optional<bool> alertTextIsMonospaced(std::size_t control);
// The absolute font size of a control's text in pixels, when its style sets one.
std::optional<int> alertTextFontPixels(std::size_t control);
// Renders the newest visible alert window into a PNG file.
bool saveAlertImage(const std::string& path);

// The save chooser on screen: its proposed name, and an answer (a path accepts, none cancels;
// a path the chooser cannot be brought to cancels it and answers false).
std::optional<std::string> saveChooserName();
// The folder the save chooser on screen shows, and the size of GTK's chooser window on screen.
std::optional<std::string> saveChooserFolder();
std::optional<std::pair<int, int>> saveChooserWindowSize();
bool answerSaveChooser(const std::optional<std::string>& path);

} // namespace zv::gtk::testing
