#pragma once

#include <string>
#include <utility>
#include <vector>

// Test hooks for the GTK dialogs; never used by the application.
namespace zv::gtk::testing {

// The visible alert windows' messages, oldest first.
std::vector<std::string> visibleAlertMessages();
// Presses the n-th button (0-based) of the newest visible alert; false when there is none.
bool pressAlertButton(int index);
// Sends a key press (e.g. "Return", "Escape") to the newest visible alert; false when there is none.
bool sendKeyToAlert(const std::string& keyName);
// Clicks the n-th accessory control (0-based) of the newest visible alert when it is a checkbox.
bool clickAlertCheckbox(int controlIndex);
// The allocated width and height of the n-th accessory control of the newest visible alert, and of
// the area that holds the controls; {-1, -1} when there is none.
std::pair<int, int> alertControlSize(int controlIndex);
std::pair<int, int> alertAccessoryAreaSize();

} // namespace zv::gtk::testing
