#pragma once

#include "platform/Workspace.h"

#include <memory>

namespace zv::gtk {

// Desktop services. Opening goes through the default-application machinery (and the OpenURI
// portal inside a sandbox); a failure goes to the open failure handler with GIO's message. Revealing asks the file
// manager over the session bus (org.freedesktop.FileManager1.ShowItems) and, when nobody answers, opens the containing
// folders instead. Wake events come from logind's PrepareForSleep(false) on the system bus; without a system bus or
// logind none arrive.
class GtkWorkspace final : public platform::Workspace {
public:
    GtkWorkspace();
    ~GtkWorkspace() override;

    // Workspace overrides.
    void openUrl(const std::string& url) override;
    void openPath(const std::string& path) override;
    void revealPaths(const std::vector<std::string>& paths) override;
    void setOpenFailureHandler(
        std::function<void(const std::string& target, const platform::Error& error)> handler) override;
    void setWakeHandler(std::function<void()> handler) override;
    bool reduceMotion() const override;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace zv::gtk
