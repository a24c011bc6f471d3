#include "app/VelmorApp.h"
#include "ui/VelmorStatusView.h"

namespace zv {

void VelmorApp::showStatus(const std::string& message, const std::string& detail, bool error)
{
    std::optional<std::string> logo;
    if (auto resources = m_platform.bundle().resourcePath())
        logo = *resources + "/engine/frontend/dist/zorvanti-logo.png";

    VelmorStatusView view(message, detail, logo, error, m_platform.workspace().reduceMotion());
    if (error) {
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
    m_editorShown = false;
}

} // namespace zv
