#pragma once

#include "platform/Dialogs.h"

typedef struct _GtkWindow GtkWindow;

namespace zv::gtk {

class GtkMainLoop;
class GtkPlatformApplication;

// Alerts are our own windows (GTK 4.8 has no alert dialog that answers Return and Escape the
// way the application expects): the message in bold, the informative text, the accessory
// controls, and a row of buttons answering 1000, 1001 and 1002. Return activates the button or
// check box that has the focus, like Space, and otherwise answers the first button (except inside
// a multi-line field, where it breaks the line); Escape and closing the window answer the cancel button:
// the one titled "Cancel", "Keep Open", "Not Now", "Not now" or "Don’t Allow", else the last one.
// Sheets are modal windows kept above their parent, completing on the main loop; application-
// modal alerts and panels run a nested loop counted by GtkMainLoop::modalDepth(). Alert windows
// do not join the GtkApplication, so the menu's text accelerators do not reach them and Ctrl+V
// keeps working in their fields; sheets take the application's own shortcuts (Quit, Hide) through
// GtkPlatformApplication::forwardApplicationShortcuts().
class GtkDialogs final : public platform::Dialogs {
public:
    GtkDialogs(GtkMainLoop& loop, GtkPlatformApplication& application);

    // Dialogs overrides.
    void beginAlertSheet(platform::Window& window, platform::AlertSpec spec,
        std::function<void(platform::AlertResult)> completion) override;
    void beginOpenPanel(platform::Window& window, platform::OpenPanelSpec spec,
        std::function<void(std::optional<std::vector<std::string>>)> completion) override;
    void beginSavePanel(platform::Window& window, platform::SavePanelSpec spec,
        std::function<void(std::optional<std::string>)> completion) override;
    std::unique_ptr<platform::ProgressSheet> beginProgressSheet(
        platform::Window& window, const std::string& text) override;
    std::unique_ptr<platform::ProgressSheet> beginTitledProgressSheet(
        platform::Window& window, const std::string& title, const std::string& text) override;
    platform::AlertResult runModalAlert(platform::AlertSpec spec) override;
    // An alert sheet on a toolkit window that has no platform::Window (for example the window a
    // web view sits in); with no parent it is a modal window of its own.
    void beginAlertSheetOn(
        ::GtkWindow* parent, platform::AlertSpec spec, std::function<void(platform::AlertResult)> completion);
    std::optional<std::string> runModalSavePanel(platform::SavePanelSpec spec) override;

private:
    GtkMainLoop& m_loop;
    GtkPlatformApplication& m_application;
};

} // namespace zv::gtk
