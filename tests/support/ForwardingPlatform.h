#pragma once

#include "support/FakePlatform.h"

namespace zv::fake {

// Hands every service of a fake platform through; a test derives from it to replace one of them.
class ForwardingPlatform : public platform::Platform {
public:
    // The fake must outlive this object; it need not be constructed yet (only its address is kept).
    explicit ForwardingPlatform(FakePlatform& fake)
        : m_fake(fake)
    {
    }
    platform::MainLoop& loop() override { return m_fake.loop(); }
    platform::Application& application() override { return m_fake.application(); }
    platform::Dialogs& dialogs() override { return m_fake.dialogs(); }
    platform::Workspace& workspace() override { return m_fake.workspace(); }
    const platform::Bundle& bundle() override { return m_fake.bundle(); }
    platform::Processes& processes() override { return m_fake.processes(); }
    const platform::SystemInfo& system() override { return m_fake.system(); }
    std::shared_ptr<platform::Window> makeWindow() override { return m_fake.makeWindow(); }
    std::shared_ptr<platform::WebView> makeWebView(
        const platform::WebViewConfiguration& configuration, std::weak_ptr<platform::WebViewDelegate> delegate) override
    {
        return m_fake.makeWebView(configuration, std::move(delegate));
    }
    std::shared_ptr<platform::HttpSession> makeHttpSession(const platform::HttpConfiguration& configuration) override
    {
        return m_fake.makeHttpSession(configuration);
    }
    std::shared_ptr<platform::UpdateWindow> makeUpdateWindow() override { return m_fake.makeUpdateWindow(); }

private:
    FakePlatform& m_fake;
};

} // namespace zv::fake
