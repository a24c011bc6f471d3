#pragma once

#include <string>
#include <vector>

// Test hooks for the GTK dialogs; never used by the application.
namespace zv::gtk::testing {

// The visible alert windows' messages, oldest first.
std::vector<std::string> visibleAlertMessages();
// Presses the n-th button (0-based) of the newest visible alert; false when there is none.
bool pressAlertButton(int index);
// Sends a key press (e.g. "Return", "Escape") to the newest visible alert; false when there is none.
bool sendKeyToAlert(const std::string& keyName);

} // namespace zv::gtk::testing
