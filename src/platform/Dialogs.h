#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zv::platform {

class Window;

// Buttons answer in order: the first 1000, the second 1001, the third 1002.
constexpr int kAlertFirstButton = 1000;
constexpr int kAlertSecondButton = 1001;
constexpr int kAlertThirdButton = 1002;

struct Checkbox {
    std::string title;
    bool checked = false;
};
struct TextField {
    std::string placeholder;
    std::string text;
};
// A multi-line editable field.
struct TextArea {
    std::string placeholder;
    std::string text;
    double width = 0, height = 0;
};
// A scrollable read-only text, optionally monospaced. `fontSize` in points (one point is one
// logical pixel; 0 keeps the theme's size); `wraps` breaks long lines at the view's width, so only
// a vertical scroller is needed.
struct ReadOnlyText {
    std::string text;
    bool monospaced = true;
    double width = 0, height = 0;
    double fontSize = 0;
    bool wraps = false;
};
struct PopUp {
    std::vector<std::string> items;
    int selected = 0;
    double width = 0, height = 0; // 0: the control's natural size
};
using AccessoryControl = std::variant<Checkbox, TextField, TextArea, ReadOnlyText, PopUp>;

enum class AlertStyle { Informational, Warning, Critical };

// How the accessory controls are laid out: stacked vertically, leading-aligned, with this spacing
// between them, in an area of this size (0: the natural size).
struct AccessoryStack {
    double width = 0, height = 0;
    double spacing = 0;
};

// A fixed layout for the accessory controls: a plain view of `width` × `height` points holding
// control i at frames[i] (x, y, width, height; origin at the view's lower left corner).
struct AccessoryFrame {
    double x = 0, y = 0, width = 0, height = 0;
};
struct AccessoryLayout {
    double width = 0, height = 0;
    std::vector<AccessoryFrame> frames {};
};

struct AlertSpec {
    std::string message;
    std::string informativeText;
    std::vector<std::string> buttons; // 1 to 3; none means a single "OK"
    std::vector<AccessoryControl> accessory;
    // Without a stack the controls follow the text with the alert's own spacing.
    std::optional<AccessoryStack> accessoryStack {};
    AlertStyle style = AlertStyle::Warning;
    // Without a layout (or with fewer frames than controls) the controls stack top to bottom.
    std::optional<AccessoryLayout> layout {};
};

// The answer and the final state of the accessory controls, in the order given.
struct AlertResult {
    int response = kAlertFirstButton;
    std::vector<AccessoryControl> accessory;
};

struct OpenPanelSpec {
    bool canChooseFiles = true;
    bool canChooseDirectories = false;
    bool allowsMultipleSelection = false;
    bool canCreateDirectories = false;
    std::string prompt;
    std::string message;
};

struct SavePanelSpec {
    std::string suggestedName;
    std::optional<std::string> directory;
    std::string message;
};

// A small non-dismissable sheet with one line of text, ended by dropping the handle or close().
class ProgressSheet {
public:
    virtual ~ProgressSheet() = default;
    virtual void close() = 0;
};

class Dialogs {
public:
    virtual ~Dialogs() = default;

    // Sheets: attached to the window, asynchronous; the completion runs once on the main loop.
    virtual void beginAlertSheet(Window& window, AlertSpec spec, std::function<void(AlertResult)> completion) = 0;
    virtual void beginOpenPanel(
        Window& window, OpenPanelSpec spec, std::function<void(std::optional<std::vector<std::string>>)> completion)
        = 0;
    virtual void beginSavePanel(
        Window& window, SavePanelSpec spec, std::function<void(std::optional<std::string>)> completion)
        = 0;
    virtual std::unique_ptr<ProgressSheet> beginProgressSheet(Window& window, const std::string& text) = 0;
    // The same with a title bar showing `title` (and no other window controls).
    virtual std::unique_ptr<ProgressSheet> beginTitledProgressSheet(
        Window& window, const std::string& title, const std::string& text)
        = 0;

    // Application-modal: run a nested loop until answered (modalDepth() is raised meanwhile).
    virtual AlertResult runModalAlert(AlertSpec spec) = 0;
    virtual std::optional<std::string> runModalSavePanel(SavePanelSpec spec) = 0;
};

} // namespace zv::platform
