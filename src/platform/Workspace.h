#pragma once

#include "Error.h"

#include <functional>
#include <string>
#include <vector>

namespace zv::platform {

class Workspace {
public:
    virtual ~Workspace() = default;

    // Opens a URL (https:, mailto:, file:) with the user's default application. A failure (no
    // application for it, or one that could not start) goes to the open failure handler.
    virtual void openUrl(const std::string& url) = 0;
    // Opens a file or folder with its default application; a failure as for openUrl().
    virtual void openPath(const std::string& path) = 0;
    // Shows the file browser with these files selected; a failure as for openUrl().
    virtual void revealPaths(const std::vector<std::string>& paths) = 0;
    // Called on the main loop for every open or reveal request that failed, with what was to be
    // opened (the URL, or the path of the file or folder) and the system's error.
    virtual void setOpenFailureHandler(std::function<void(const std::string& target, const Error& error)> handler) = 0;
    // Called on the main loop each time the machine wakes from sleep.
    virtual void setWakeHandler(std::function<void()> handler) = 0;
    // The accessibility setting "reduce motion", read now.
    virtual bool reduceMotion() const = 0;
};

} // namespace zv::platform
