/*
 * Keeps the content a window was last given, so that a test can inspect it and act as the user. A
 * status scene and a web view exclude each other: showing one clears the other and raises the
 * change count.
 */
#include "FakeWindow.h"

#include <gtest/gtest.h>

#include <variant>

namespace zv::fake {

void FakeWindow::showStatus(platform::StatusScene scene)
{
    m_webView.reset();
    m_status = std::move(scene);
    ++m_contentChanges;
}

void FakeWindow::showWebView(std::shared_ptr<platform::WebView> webView)
{
    m_status.reset();
    m_webView = std::move(webView);
    ++m_contentChanges;
}

void FakeWindow::requestClose()
{
    if (m_closeHandler) {
        // The handler may replace itself.
        auto handler = m_closeHandler;
        handler();
    }
}

void FakeWindow::pressButton(const std::string& title)
{
    if (!m_status) {
        ADD_FAILURE() << "No status screen is shown; cannot press \"" << title << "\"";
        return;
    }
    // The first button with the title wins, and one without an action still counts as pressed, so
    // no failure is recorded.
    for (const auto& item : m_status->stack) {
        if (const auto* button = std::get_if<platform::StatusScene::Button>(&item.element);
            button && button->title == title) {
            // The action may replace the scene that owns it.
            auto action = button->action;
            if (action)
                action();
            return;
        }
    }
    ADD_FAILURE() << "The status screen has no button \"" << title << "\"";
}

} // namespace zv::fake
