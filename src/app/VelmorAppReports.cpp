#include "app/VelmorApp.h"

#include "diagnostics/VelmorDiagnostics.h"

namespace zv {

// The shell's two ways into the diagnostics dialogs: the consent question at start-up and the
// "Report a problem…" menu command.

void VelmorApp::askConsent()
{
    diagnostics().askConsent();
}

void VelmorApp::reportProblem()
{
    diagnostics().showReport();
}

} // namespace zv
