#pragma once

#include "GtkAboutPanel.h"
#include "platform/Application.h"

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <vector>

namespace zv::gtk {

class GtkMainLoop;

// The application object on a GtkApplication (non-unique: GLib's own uniqueness needs a session
// bus and fails silently without one, so this class keeps its own lock file and socket).
//
// Termination is a state machine GTK does not have: terminate() asks the delegate; Now quits,
// Cancel leaves things as they were, Later waits for replyToApplicationShouldTerminate(). Requests
// arriving while an answer is pending ask the delegate again, and one reply answers them all. A
// reply given from inside the delegate, before it returned, is kept and applied right after it
// returns. Quit comes from the Terminate menu command, the window's close handler, and SIGTERM and
// SIGINT while run() runs; a signal first ends every nested modal loop with its cancel answer.
//
// Single instance: runningCopies() takes `<runtime dir>/<bundle id>.lock` with flock or, where it
// cannot be opened there, `<cache dir>/<bundle id>.fallback.lock` (the folder GLib uses when
// XDG_RUNTIME_DIR is unset); a copy that can lock neither ends, and each copy also looks at the
// other name in the cache folder. The holder writes its pid into its lock and listens on the
// `.sock` beside it; a later copy finds a lock held, reads the pid,
// and activateCopy() sends it "activate <startup token>" and waits up to two seconds for "ok". The
// holder then asks its delegate to handle the reopen and presents all its windows: the application's
// windows, then every other window on screen (the About panel, alerts), which thus end on top.
class GtkPlatformApplication final : public platform::Application {
public:
    GtkPlatformApplication(std::string applicationId, GtkMainLoop& loop);
    ~GtkPlatformApplication() override;

    GtkPlatformApplication(const GtkPlatformApplication&) = delete;
    GtkPlatformApplication& operator=(const GtkPlatformApplication&) = delete;

    // Application overrides.
    int run(platform::ApplicationDelegate& delegate) override;
    void terminate() override;
    void replyToApplicationShouldTerminate(bool shouldTerminate) override;
    bool isTerminating() const override { return m_quitting; }
    void activate() override;
    void setDarkAppearance() override;
    void setMainMenu(platform::MainMenu menu) override;
    void validateMenuItems() override;
    // Linux has no hiding of a whole application: every window is minimised instead.
    void hide() override;
    void showAboutPanel(const platform::AboutInfo& info) override;
    std::vector<platform::RunningCopy> runningCopies(const std::string& bundleIdentifier) override;
    bool activateCopy(const platform::RunningCopy& copy) override;
    // syslog(3), which the journal collects.
    void writeSystemLog(const std::string& line) override;

    ::GtkApplication* gtkApplication() const { return m_application; }
    // True once the GtkApplication has started up (windows can join it from then on).
    bool isStarted() const;

    // Runs the menu item with this title as if chosen from the menu bar; false when there is none.
    bool activateMenuItem(const std::string& title);
    // The About panel's window once it has been shown; null before.
    ::GtkWindow* aboutPanel() const { return m_aboutPanel.window(); }
    // Lets a window that is not one of the application's (the About panel, alert sheets) take the
    // shortcuts of the application's own commands, which GTK gives only to application windows.
    // The text and window commands stay with the window's own widgets.
    void forwardApplicationShortcuts(::GtkWindow* window);

private:
    struct MenuEntry;

    void notifyTerminationRefused();
    void quitNow();
    void applyAppearance();
    void installMenu();
    void removeMenuActions();
    void runMenuEntry(std::size_t index);
    void refreshToggleStates();
    void refreshWindowsMenu();
    void presentWindows(const std::string& startupToken);
    void handleActivationRequest(const std::string& startupToken);
    void acceptActivationConnection(GSocketConnection* connection);
    bool runApplicationShortcut(guint keyval, GdkModifierType state);
    // The copy holding the lock `fd`, `name` + ".lock" in `folder` (closed here); none when it is
    // this process.
    std::vector<platform::RunningCopy> otherCopy(const std::string& folder, const std::string& name, int fd);

    GtkMainLoop& m_loop;
    ::GtkApplication* m_application = nullptr;
    platform::ApplicationDelegate* m_delegate = nullptr;

    int m_delegateDepth = 0;
    bool m_waitingForReply = false;
    std::optional<bool> m_earlyReply;
    bool m_quitting = false;

    bool m_darkAppearance = false;
    platform::MainMenu m_menu;
    std::vector<MenuEntry> m_menuEntries;
    bool m_menuInstalled = false;

    int m_lockFd = -1;
    std::string m_socketPath;
    std::string m_copySocketPath;
    GSocketService* m_activationService = nullptr;

    GtkAboutPanel m_aboutPanel;
};

} // namespace zv::gtk
