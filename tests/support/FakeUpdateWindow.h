#pragma once

#include "platform/UpdateWindow.h"

#include <vector>

namespace zv::fake {

// Records what the updater shows; the test presses buttons or closes it.
class FakeUpdateWindow final : public platform::UpdateWindow {
public:
    void show(const platform::UpdateWindowContent& content, bool present) override
    {
        m_content = content;
        m_history.push_back(content);
        if (present) {
            m_visible = true;
            ++m_presentCount;
        }
    }
    void hide() override { m_visible = false; }
    bool isVisible() const override { return m_visible; }

    // Test control.
    const platform::UpdateWindowContent& content() const { return m_content; }
    const std::vector<platform::UpdateWindowContent>& history() const { return m_history; }
    int presentCount() const { return m_presentCount; }
    // Presses a button the window shows; false when it shows no such button.
    bool press(platform::UpdateButton button)
    {
        bool shown = false;
        for (auto candidate : m_content.buttons)
            shown = shown || candidate == button;
        if (!shown || !m_visible || !onButton)
            return false;
        onButton(button);
        return true;
    }
    void close()
    {
        m_visible = false;
        if (onClose)
            onClose();
    }

private:
    platform::UpdateWindowContent m_content;
    std::vector<platform::UpdateWindowContent> m_history;
    bool m_visible = false;
    int m_presentCount = 0;
};

} // namespace zv::fake
