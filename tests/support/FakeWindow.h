#pragma once

#include "platform/Window.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zv::fake {

// Records every call and the current content.
class FakeWindow final : public platform::Window {
public:
    // platform::Window
    void setTitle(const std::string& title) override { m_title = title; }
    void setContentSize(platform::Size size) override { m_contentSize = size; }
    void setMinSize(platform::Size size) override { m_minSize = size; }
    void setBackgroundColor(platform::Color color) override { m_backgroundColor = color; }
    void center() override { m_centred = true; }
    void setFrameAutosaveName(const std::string& name) override { m_autosaveName = name; }
    void makeKeyAndOrderFront() override { m_keyAndFront = true; }
    void setCloseHandler(std::function<void()> handler) override { m_closeHandler = std::move(handler); }
    void showStatus(platform::StatusScene scene) override;
    void showWebView(std::shared_ptr<platform::WebView> webView) override;

    // Test control.
    const std::string& title() const { return m_title; }
    std::optional<platform::Size> contentSize() const { return m_contentSize; }
    std::optional<platform::Size> minSize() const { return m_minSize; }
    std::optional<platform::Color> backgroundColor() const { return m_backgroundColor; }
    bool centred() const { return m_centred; }
    const std::string& autosaveName() const { return m_autosaveName; }
    bool keyAndFront() const { return m_keyAndFront; }
    bool hasCloseHandler() const { return static_cast<bool>(m_closeHandler); }

    // The status scene shown now, or null when the content is a web view or nothing.
    const platform::StatusScene* status() const { return m_status ? &*m_status : nullptr; }
    // The web view shown now, or null.
    std::shared_ptr<platform::WebView> webView() const { return m_webView; }
    // How many times the content was replaced.
    int contentChanges() const { return m_contentChanges; }
    // What the close button does: calls the close handler (the window itself stays).
    void requestClose();
    // Runs the action of the button with this title in the current status scene; a test failure
    // when there is no such button.
    void pressButton(const std::string& title);

private:
    std::string m_title;
    std::optional<platform::Size> m_contentSize;
    std::optional<platform::Size> m_minSize;
    std::optional<platform::Color> m_backgroundColor;
    bool m_centred = false;
    std::string m_autosaveName;
    bool m_keyAndFront = false;
    std::function<void()> m_closeHandler;
    std::optional<platform::StatusScene> m_status;
    std::shared_ptr<platform::WebView> m_webView;
    int m_contentChanges = 0;
};

} // namespace zv::fake
