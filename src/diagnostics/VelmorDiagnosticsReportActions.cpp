#include "diagnostics/VelmorDiagnostics.h"

namespace zv {

// The report window and the editor's report actions arrive with their feature; until then the
// window does not open and every action is refused as unknown.

void VelmorDiagnostics::showReport()
{
}

nlohmann::json VelmorDiagnostics::reportAction(const std::map<std::string, std::string>&)
{
    return { { "error", "Unknown report action." } };
}

} // namespace zv
