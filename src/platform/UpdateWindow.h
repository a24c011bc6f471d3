#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zv::platform {

// The buttons the update window can show, each with its fixed title.
enum class UpdateButton {
    Ok, // "OK"
    Cancel, // "Cancel"
    Later, // "Later"
    InstallUpdate, // "Install Update"
    InstallAndRestart, // "Install and Restart"
};

inline const char* updateButtonTitle(UpdateButton button)
{
    switch (button) {
    case UpdateButton::Ok:
        return "OK";
    case UpdateButton::Cancel:
        return "Cancel";
    case UpdateButton::Later:
        return "Later";
    case UpdateButton::InstallUpdate:
        return "Install Update";
    case UpdateButton::InstallAndRestart:
        return "Install and Restart";
    }
    return "";
}

// What the window shows; the updater decides every text.
struct UpdateWindowContent {
    std::string message;
    std::string detail; // a second line; empty for none
    std::string notes; // plain text in a read-only scrolled view; empty hides the view
    // The bar: none, pulsing (busy without a measure) or a fraction in [0, 1].
    enum class Bar { None, Pulsing, Fraction } bar = Bar::None;
    double fraction = 0;
    std::vector<UpdateButton> buttons; // left to right; the last is the default
};

// The updater's own plain, non-modal window ("ZORVANTI™ Update", 520 wide).
class UpdateWindow {
public:
    virtual ~UpdateWindow() = default;
    // Replaces the content; shows and raises the window when `present` is true.
    virtual void show(const UpdateWindowContent& content, bool present) = 0;
    // Hides the window without calling onClose.
    virtual void hide() = 0;
    virtual bool isVisible() const = 0;

    // A button was chosen (the window stays as it is; the updater decides what comes next).
    std::function<void(UpdateButton)> onButton;
    // The user closed the window; it is hidden already.
    std::function<void()> onClose;
};

} // namespace zv::platform
