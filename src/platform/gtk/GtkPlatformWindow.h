#pragma once

#include "platform/WebView.h"
#include "platform/Window.h"

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

namespace zv::gtk {

// The main window: a GtkApplicationWindow showing the application's menu bar. Closing it only
// calls the close handler. Its frame (size and maximised state, never the position: GTK 4 has
// none to give) is kept in a key file in `stateDirectory` under the autosave name.
class GtkPlatformWindow final : public platform::Window {
public:
    // The window joins `application` when it is registered (after its startup); otherwise it is a
    // plain window without menu bar, as in tests that never run the application.
    GtkPlatformWindow(::GtkApplication* application, std::string stateDirectory);
    ~GtkPlatformWindow() override;

    GtkPlatformWindow(const GtkPlatformWindow&) = delete;
    GtkPlatformWindow& operator=(const GtkPlatformWindow&) = delete;

    // Window overrides.
    void setTitle(const std::string& title) override;
    void setContentSize(platform::Size size) override;
    void setMinSize(platform::Size size) override;
    void setBackgroundColor(platform::Color color) override;
    // GTK 4 cannot place windows; the window manager decides, so this does nothing.
    void center() override;
    void setFrameAutosaveName(const std::string& name) override;
    void makeKeyAndOrderFront() override;
    void setCloseHandler(std::function<void()> handler) override;
    void showStatus(platform::StatusScene scene) override;
    void showWebView(std::shared_ptr<platform::WebView> webView) override;

    ::GtkWindow* gtkWindow() const { return m_window; }
    // The widget shown as content right now; null before the first content.
    GtkWidget* contentWidget() const;
    // The platform window a GTK window belongs to, if any.
    static GtkPlatformWindow* fromGtkWindow(::GtkWindow* window);

    // Sends an edit command to the focused content: the web view when the focus is inside it,
    // otherwise the focused text widget's own clipboard, selection and history actions.
    void performEditCommand(platform::EditCommand command);

    // Writes the frame now when a save is pending.
    void saveFrameNow();

private:
    void setContent(GtkWidget* widget);
    void scheduleFrameSave();
    std::string frameFilePath() const;

    ::GtkWindow* m_window = nullptr;
    std::string m_stateDirectory;
    std::string m_autosaveName;
    guint m_pendingSave = 0;
    GtkCssProvider* m_backgroundStyle = nullptr;
    std::function<void()> m_closeHandler;
    std::shared_ptr<platform::WebView> m_webView;
};

} // namespace zv::gtk
