#pragma once

#include "FakeApplication.h"
#include "FakeBundle.h"
#include "FakeDialogs.h"
#include "FakeHttpSession.h"
#include "FakeMainLoop.h"
#include "FakeProcesses.h"
#include "FakeSystemInfo.h"
#include "FakeUpdateWindow.h"
#include "FakeWebView.h"
#include "FakeWindow.h"
#include "FakeWorkspace.h"
#include "platform/Platform.h"

#include <functional>
#include <memory>
#include <vector>

namespace zv::fake {

// The whole fake platform. Owns every service; windows, web views and HTTP sessions it makes are
// kept (in creation order) for the test to inspect.
class FakePlatform final : public platform::Platform {
public:
    using WebViewFactory = std::function<std::shared_ptr<platform::WebView>(
        const platform::WebViewConfiguration&, std::weak_ptr<platform::WebViewDelegate>)>;
    using HttpSessionFactory
        = std::function<std::shared_ptr<platform::HttpSession>(const platform::HttpConfiguration&)>;

    FakePlatform();
    ~FakePlatform() override;

    // platform::Platform
    platform::MainLoop& loop() override { return m_loop; }
    platform::Application& application() override { return m_application; }
    platform::Dialogs& dialogs() override { return m_dialogs; }
    platform::Workspace& workspace() override { return m_workspace; }
    const platform::Bundle& bundle() override { return m_bundle; }
    platform::Processes& processes() override { return m_processes; }
    const platform::SystemInfo& system() override { return m_system; }
    std::shared_ptr<platform::Window> makeWindow() override;
    // A FakeWebView, or what the installed factory makes (a real web view in window tests).
    std::shared_ptr<platform::WebView> makeWebView(const platform::WebViewConfiguration& configuration,
        std::weak_ptr<platform::WebViewDelegate> delegate) override;
    // A FakeHttpSession, or what the installed factory makes.
    std::shared_ptr<platform::HttpSession> makeHttpSession(const platform::HttpConfiguration& configuration) override;
    std::shared_ptr<platform::UpdateWindow> makeUpdateWindow() override;

    // Typed access.
    FakeMainLoop& fakeLoop() { return m_loop; }
    FakeApplication& fakeApplication() { return m_application; }
    FakeDialogs& fakeDialogs() { return m_dialogs; }
    FakeWorkspace& fakeWorkspace() { return m_workspace; }
    FakeBundle& fakeBundle() { return m_bundle; }
    FakeProcesses& fakeProcesses() { return m_processes; }
    FakeSystemInfo& fakeSystem() { return m_system; }

    const std::vector<std::shared_ptr<FakeWindow>>& windows() const { return m_windows; }
    const std::vector<std::shared_ptr<FakeWebView>>& webViews() const { return m_webViews; }
    const std::vector<std::shared_ptr<FakeUpdateWindow>>& updateWindows() const { return m_updateWindows; }
    // Fake sessions made so far (none when a factory is installed).
    const std::vector<std::shared_ptr<FakeHttpSession>>& httpSessions() const { return m_httpSessions; }
    // Every configuration given to makeHttpSession(), in order.
    const std::vector<platform::HttpConfiguration>& httpConfigurations() const { return m_httpConfigurations; }
    void setHttpSessionFactory(HttpSessionFactory factory) { m_httpSessionFactory = std::move(factory); }
    // Web views made by the factory are not FakeWebViews and are not listed in webViews().
    void setWebViewFactory(WebViewFactory factory) { m_webViewFactory = std::move(factory); }
    // Answers for requests of fake sessions made now or later, used after a session's own queue.
    void queueHttpResponse(platform::Result<platform::HttpResponse> response);

private:
    // Declared first so that it goes last: everything else may hold on to it.
    FakeMainLoop m_loop;
    FakeApplication m_application;
    FakeDialogs m_dialogs;
    FakeWorkspace m_workspace;
    FakeBundle m_bundle;
    FakeSystemInfo m_system;
    FakeProcesses m_processes;
    std::vector<std::shared_ptr<FakeWindow>> m_windows;
    std::vector<std::shared_ptr<FakeWebView>> m_webViews;
    std::vector<std::shared_ptr<FakeUpdateWindow>> m_updateWindows;
    std::vector<std::shared_ptr<FakeHttpSession>> m_httpSessions;
    std::vector<platform::HttpConfiguration> m_httpConfigurations;
    HttpSessionFactory m_httpSessionFactory;
    WebViewFactory m_webViewFactory;
    std::shared_ptr<FakeHttpSession::ResponseQueue> m_sharedHttpQueue;
};

} // namespace zv::fake
