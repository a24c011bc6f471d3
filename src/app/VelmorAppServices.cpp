#include "app/VelmorApp.h"

namespace zv {

// Calls the shell makes into the consent question and the report window. Each keeps its place in
// the shell's sequences; the work behind it arrives with those features, and until then each does
// the least that lets the shell run.

void VelmorApp::askConsent()
{
    // The consent question, asked only while no choice is stored, is not part of this build yet.
}

void VelmorApp::reportProblem()
{
    // The "Report a problem" window opens here.
}

} // namespace zv
