/*
 * Takes the application from a started engine to a loaded editor, and to a status screen when the
 * engine ends. The timer and the file watch both call checkReady(), which changes nothing until
 * launch.json names the running engine; then it ends the checks and loads the page. Past the start
 * limit it terminates the engine instead, and engineEnded() shows the screen.
 */
#include "app/VelmorApp.h"

#include "diagnostics/VelmorDiagnostics.h"
#include "supervisor/LaunchInfo.h"

namespace zv {

void VelmorApp::checkReady()
{
    // The start limit comes first: exactly 45 seconds is still within it.
    if (m_platform.loop().now() - m_startedAt > kStartLimit) {
        stopReadinessChecks();
        // Set before the terminate, so that engineEnded() does not record the same failure again
        // as "engine_failed".
        m_startupFailureReported = true;
        diagnostics().record("startup_failed", kStartLimitCode, true);
        // The stopped screen follows the engine's end, without a second report.
        if (m_engine)
            m_engine->terminate();
        return;
    }
    if (!m_engine || !m_engine->isRunning())
        return;

    auto info = LaunchInfo::read(runtimeFolder() + "/launch.json", m_engine->pid(), kLargestHandshake);
    if (!info)
        return;
    auto origin = info->origin();
    if (!origin)
        return;

    // Both triggers stop before the web view is built, so one handshake does not load the editor
    // twice.
    stopReadinessChecks();
    m_origin = *origin;

    platform::WebViewConfiguration configuration;
    configuration.mediaPlaybackRequiresUserAction = false;
    configuration.javaScriptCanOpenWindowsAutomatically = false;
    configuration.allowsBackForwardNavigationGestures = false;
    configuration.underPageBackgroundColor = platform::Color { 16.0 / 255, 17.0 / 255, 19.0 / 255, 1 };
    configuration.messageHandlersWithReply = { "pennakorSession" };
    configuration.messageHandlers
        = { "pennakorDiagnostics", "pennakorPaths", "pennakorReveal", "pennakorUpdates", "pennakorBuilds" };

    std::weak_ptr<VelmorApp> weak = weak_from_this();
    // The web view gets weak references only, for its delegate and its drop handler, so it does
    // not keep this object alive.
    auto webView = m_platform.makeWebView(configuration, std::weak_ptr<platform::WebViewDelegate>(weak.lock()));
    webView->setFileDropHandler([weak](std::vector<std::string> paths) {
        if (auto self = weak.lock())
            self->handleFileDrop(std::move(paths));
    });
    // The previous web view goes with this assignment.
    m_webView = webView;
    m_window->showWebView(webView);
    setEditorShown(true);

    // The token travels only in the fragment, which never reaches the server.
    webView->load(*origin + "?launch=" + m_files.makeUuid() + "#token=" + info->token, kEditorRequestTimeout);
    webView->makeFirstResponder();
}

void VelmorApp::retryEngine()
{
    if (!m_engine || !m_engine->isRunning()) {
        startEngine();
        return;
    }
    // A running engine is kept and its start limit counts afresh; without this, checkReady() could
    // find the old limit passed and terminate it.
    m_startedAt = m_platform.loop().now();
    checkReady();
}

void VelmorApp::engineEnded(std::optional<platform::ExitStatus> status)
{
    stopReadinessChecks();
    // During a quit this end is the one stopEngine() waits for. The stop fallback may answer as
    // well; terminateOnce() lets one reply through.
    if (m_quitting) {
        terminateOnce();
        return;
    }
    if (!m_startupFailureReported)
        diagnostics().record("engine_failed", status ? status->status : 0, true);
    showStatus("The local engine stopped",
        "Your saved projects are still on this Mac. Open the engine log for details, then try again.", true);
}

} // namespace zv
