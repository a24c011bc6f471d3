#pragma once

#include <nlohmann/json.hpp>

namespace zv {

// The application's updates: update state, checks and installs.
class VelmorUpdates {
public:
    // The update snapshot: "phase", "errorCode", "version", "message" and "configured".
    nlohmann::json snapshot() const;
    // A user check, as the menu item starts it.
    void checkForUpdates();
};

} // namespace zv
