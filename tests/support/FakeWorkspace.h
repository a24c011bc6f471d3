#pragma once

#include "platform/Workspace.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zv::fake {

class FakeWorkspace final : public platform::Workspace {
public:
    // platform::Workspace
    void openUrl(const std::string& url) override
    {
        m_openedUrls.push_back(url);
        reportFailure(url);
    }
    void openPath(const std::string& path) override
    {
        m_openedPaths.push_back(path);
        reportFailure(path);
    }
    void revealPaths(const std::vector<std::string>& paths) override
    {
        m_revealedPaths.insert(m_revealedPaths.end(), paths.begin(), paths.end());
        if (!paths.empty())
            reportFailure(paths.front());
    }
    void setOpenFailureHandler(
        std::function<void(const std::string& target, const platform::Error& error)> handler) override
    {
        m_openFailureHandler = std::move(handler);
    }
    void setWakeHandler(std::function<void()> handler) override { m_wakeHandler = std::move(handler); }
    bool reduceMotion() const override { return m_reduceMotion; }

    // Test control.
    const std::vector<std::string>& openedUrls() const { return m_openedUrls; }
    const std::vector<std::string>& openedPaths() const { return m_openedPaths; }
    // Every path of every revealPaths() call, in order.
    const std::vector<std::string>& revealedPaths() const { return m_revealedPaths; }
    void setReduceMotion(bool reduceMotion) { m_reduceMotion = reduceMotion; }
    // From now on every open and reveal request fails with this error (none: they succeed); the
    // failure handler hears of it at once.
    void setOpenFailure(std::optional<platform::Error> error) { m_openFailure = std::move(error); }
    // The machine woke up: calls the wake handler, when one is set.
    void fireWake()
    {
        if (m_wakeHandler)
            m_wakeHandler();
    }

private:
    void reportFailure(const std::string& target)
    {
        if (m_openFailure && m_openFailureHandler)
            m_openFailureHandler(target, *m_openFailure);
    }

    std::vector<std::string> m_openedUrls;
    std::vector<std::string> m_openedPaths;
    std::vector<std::string> m_revealedPaths;
    std::function<void()> m_wakeHandler;
    bool m_reduceMotion = false;
    std::optional<platform::Error> m_openFailure;
    std::function<void(const std::string&, const platform::Error&)> m_openFailureHandler;
};

} // namespace zv::fake
