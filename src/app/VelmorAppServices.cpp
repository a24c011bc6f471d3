#include "app/VelmorApp.h"

#include <cerrno>

namespace zv {

// Calls the shell makes into the consent question, the updater, the report window and the
// maintenance scripts. Each keeps its place in the shell's sequences; the work behind it arrives
// with those features, and until then each does the least that lets the shell run: nothing, or
// an honest refusal.

void VelmorApp::askConsent()
{
    // The consent question, asked only while no choice is stored, is not part of this build yet.
}

void VelmorApp::startUpdates()
{
    // The updater is created here, stored in m_updates, given updateChangeCallback() as its change
    // callback, checked with recordUpdaterStartFailure(snapshot), and given
    // prepareForInstallCallback(). This build has no updater, so m_updates stays empty.
}

void VelmorApp::addUpdateMenuItems(platform::Menu&)
{
    // The updater adds "Check for Updates…" (and its automatic-check toggle) here.
}

void VelmorApp::reportProblem()
{
    // The "Report a problem" window opens here.
}

void VelmorApp::uninstallApp()
{
    // The uninstall question starts here.
}

void VelmorApp::showBuildHistory()
{
    // The build history sheet opens here.
}

void VelmorApp::dispatchUpdateState(const nlohmann::json&)
{
    // The page event "pennakor-update-state" is sent here.
}

void VelmorApp::prepareUpdateRestart(std::function<void(bool)> completion)
{
    // Without the restart handshake the editor cannot be asked to save: never approve.
    completion(false);
}

platform::Result<void> VelmorApp::launchRestore()
{
    if (!m_restoreBuild)
        return {};
    return std::unexpected(
        platform::fileError(ENOENT, *m_restoreBuild + "/Contents/Resources/engine/scripts/install_macos.py"));
}

platform::Result<void> VelmorApp::launchUninstall()
{
    if (!m_uninstallChoice)
        return {};
    auto resources = m_platform.bundle().resourcePath().value_or(m_platform.bundle().bundlePath());
    return std::unexpected(platform::fileError(ENOENT, resources + "/engine/scripts/uninstall.py"));
}

} // namespace zv
