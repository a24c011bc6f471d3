#pragma once

#include "StatusScene.h"

#include <functional>
#include <memory>
#include <string>

namespace zv::platform {

class WebView;

// The application's main window. It never closes by itself: a close request only calls the
// close handler (which normally asks the application to terminate).
class Window {
public:
    virtual ~Window() = default;

    virtual void setTitle(const std::string& title) = 0;
    virtual void setContentSize(Size size) = 0;
    virtual void setMinSize(Size size) = 0;
    virtual void setBackgroundColor(Color color) = 0;
    virtual void center() = 0;
    // Restores the frame saved under this name (when there is one) and saves it from now on.
    virtual void setFrameAutosaveName(const std::string& name) = 0;
    virtual void makeKeyAndOrderFront() = 0;
    virtual void setCloseHandler(std::function<void()> handler) = 0;

    // Replaces the content. Whatever was shown leaves the window; a web view that leaves
    // stays alive with its page as long as someone holds it.
    virtual void showStatus(StatusScene scene) = 0;
    virtual void showWebView(std::shared_ptr<WebView> webView) = 0;
};

} // namespace zv::platform
