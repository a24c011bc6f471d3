/*
 * Puts a status screen in the window in place of the editor. Each call builds a new view, reading
 * the logo path and the motion setting afresh, and failures also get two buttons.
 */
#include "app/VelmorApp.h"
#include "ui/VelmorStatusView.h"

namespace zv {

std::optional<std::string> VelmorApp::logoPath() const
{
    if (auto resources = m_platform.bundle().resourcePath())
        return *resources + "/engine/frontend/dist/zorvanti-logo.png";
    return std::nullopt;
}

void VelmorApp::showStatus(const std::string& message, const std::string& detail, bool error)
{
    VelmorStatusView view(message, detail, logoPath(), error, m_platform.workspace().reduceMotion());
    if (error) {
        // The scene's buttons hold weak references, so a press after this object is gone does
        // nothing.
        std::weak_ptr<VelmorApp> weak = weak_from_this();
        view.addAction("Try Again", [weak] {
            if (auto self = weak.lock())
                self->retryEngine();
        });
        view.addAction("Open Engine Log", [weak] {
            if (auto self = weak.lock())
                self->showLog();
        });
    }
    // The editor's web view leaves the window but stays in m_webView with its page.
    m_window->showStatus(view.scene());
    setEditorShown(false);
}

void VelmorApp::setEditorShown(bool shown)
{
    // Stored before the menu items are validated; applicationShouldTerminate() also reads it to
    // decide whether to ask the page.
    m_editorShown = shown;
    m_platform.application().validateMenuItems();
}

} // namespace zv
