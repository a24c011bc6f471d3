// Stands in for the install at exit in the engine's tests: it only keeps the armed plan.
#include "updates/engine/InstallAtExit.h"

namespace zv::updates {

namespace {
std::optional<InstallPlan> g_armed;
}

void armInstallAtExit(InstallPlan plan)
{
    g_armed = std::move(plan);
}
void disarmInstallAtExit()
{
    g_armed.reset();
}
std::optional<InstallPlan> armedInstall()
{
    return g_armed;
}

} // namespace zv::updates
