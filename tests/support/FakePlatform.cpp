/*
 * Builds the fake services around one shared loop and hands out windows, web views and HTTP
 * sessions, keeping a reference to each fake it makes. An installed factory replaces the fake web
 * view or session, and its products are not kept.
 */
#include "FakePlatform.h"

namespace zv::fake {

FakePlatform::FakePlatform()
    : m_application(m_loop)
    , m_dialogs(m_loop)
    , m_processes(m_loop)
    , m_sharedHttpQueue(std::make_shared<FakeHttpSession::ResponseQueue>())
{
}

FakePlatform::~FakePlatform() = default;

std::shared_ptr<platform::Window> FakePlatform::makeWindow()
{
    auto window = std::make_shared<FakeWindow>();
    m_windows.push_back(window);
    return window;
}

std::shared_ptr<platform::UpdateWindow> FakePlatform::makeUpdateWindow()
{
    auto window = std::make_shared<FakeUpdateWindow>();
    m_updateWindows.push_back(window);
    return window;
}

std::shared_ptr<platform::WebView> FakePlatform::makeWebView(
    const platform::WebViewConfiguration& configuration, std::weak_ptr<platform::WebViewDelegate> delegate)
{
    if (m_webViewFactory)
        return m_webViewFactory(configuration, std::move(delegate));
    auto view = std::make_shared<FakeWebView>(m_loop, configuration, std::move(delegate));
    m_webViews.push_back(view);
    return view;
}

std::shared_ptr<platform::HttpSession> FakePlatform::makeHttpSession(const platform::HttpConfiguration& configuration)
{
    // Recorded before the factory is consulted, so configurations of factory-made sessions are
    // listed too.
    m_httpConfigurations.push_back(configuration);
    if (m_httpSessionFactory)
        return m_httpSessionFactory(configuration);
    // Every fake session gets the same queue object, which is how queueHttpResponse() reaches
    // sessions that already exist.
    auto session = std::make_shared<FakeHttpSession>(m_loop, configuration, m_sharedHttpQueue);
    m_httpSessions.push_back(session);
    return session;
}

void FakePlatform::queueHttpResponse(platform::Result<platform::HttpResponse> response)
{
    m_sharedHttpQueue->push_back(std::move(response));
}

} // namespace zv::fake
