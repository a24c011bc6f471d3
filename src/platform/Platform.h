#pragma once

#include "Application.h"
#include "Bundle.h"
#include "Dialogs.h"
#include "HttpSession.h"
#include "MainLoop.h"
#include "Processes.h"
#include "SystemInfo.h"
#include "UpdateWindow.h"
#include "WebView.h"
#include "Window.h"
#include "Workspace.h"

#include <memory>

namespace zv::platform {

// Hands out the platform's services. Built once by the entry point (the real backend) or by
// a test (the fake), and passed by reference; nothing looks it up globally.
class Platform {
public:
    virtual ~Platform() = default;

    virtual MainLoop& loop() = 0;
    virtual Application& application() = 0;
    virtual Dialogs& dialogs() = 0;
    virtual Workspace& workspace() = 0;
    virtual const Bundle& bundle() = 0;
    virtual Processes& processes() = 0;
    virtual const SystemInfo& system() = 0;

    virtual std::shared_ptr<Window> makeWindow() = 0;
    virtual std::shared_ptr<WebView> makeWebView(
        const WebViewConfiguration& configuration, std::weak_ptr<WebViewDelegate> delegate)
        = 0;
    virtual std::shared_ptr<HttpSession> makeHttpSession(const HttpConfiguration& configuration) = 0;
    // The updater's window, hidden until shown; none where the platform has no windows.
    virtual std::shared_ptr<UpdateWindow> makeUpdateWindow() { return nullptr; }
};

} // namespace zv::platform
