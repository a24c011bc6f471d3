#include "updates/VelmorUpdates.h"

namespace zv {

// Updates arrive with their feature: until then no updater is created, and these are never reached.

nlohmann::json VelmorUpdates::snapshot() const
{
    return { { "phase", "unavailable" }, { "errorCode", 0 }, { "version", "" }, { "message", "" },
        { "configured", false } };
}

void VelmorUpdates::checkForUpdates()
{
}

} // namespace zv
