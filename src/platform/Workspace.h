#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zv::platform {

class Workspace {
public:
    virtual ~Workspace() = default;

    // Opens a URL (https:, mailto:, file:) with the user's default application. The outcome
    // is not reported: a failure is silent.
    virtual void openUrl(const std::string& url) = 0;
    // Opens a file or folder with its default application; silent on failure.
    virtual void openPath(const std::string& path) = 0;
    // Shows the file browser with these files selected.
    virtual void revealPaths(const std::vector<std::string>& paths) = 0;
    // Called on the main loop each time the machine wakes from sleep.
    virtual void setWakeHandler(std::function<void()> handler) = 0;
    // The accessibility setting "reduce motion", read now.
    virtual bool reduceMotion() const = 0;
};

} // namespace zv::platform
