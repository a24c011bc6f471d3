#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zv::updates {

// What an armed install swaps in once the application has quit.
struct InstallPlan {
    std::string appFolder; // the running "<name>.app" folder
    std::string stagingFolder; // "<parent>/.<name>.app.update"
    std::string bundleName; // "<name>.app"
    std::string oldBuildId; // the running build, the saved build's id afterwards
    std::int64_t newBuild = 0; // the staged build
};

// Arms the install that finishInstallAtExit() carries out; a later call replaces the plan.
void armInstallAtExit(InstallPlan plan);
// Drops an armed install; the staged update stays on disk.
void disarmInstallAtExit();
// The armed plan, if any.
std::optional<InstallPlan> armedInstall();

} // namespace zv::updates
