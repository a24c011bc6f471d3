#include "app/VelmorApp.h"

#include "diagnostics/VelmorDiagnostics.h"
#include "editor/PageEvents.h"
#include "updates/VelmorUpdates.h"
#include "updates/engine/InstallAtExit.h"
#include "updates/engine/UpdateEngine.h"

namespace zv {

namespace {

// The code with which the updater withdraws an install whose quit did not happen.
constexpr std::int64_t kQuitRefusedCode = 4060;

} // namespace

void VelmorApp::startUpdates()
{
    // The application's own update engine unless another updater was set.
    auto factory = m_updaterFactory;
    if (!factory) {
        settleInstallAtStart();
        factory = [&platform = m_platform](
                      platform::UpdaterDelegate& updaterDelegate, platform::UserDriverDelegate& userDriverDelegate) {
            return updates::makeUpdaterController(platform, updaterDelegate, userDriverDelegate);
        };
    }
    m_updates = std::make_shared<VelmorUpdates>(m_platform, std::move(factory));
    std::weak_ptr<VelmorApp> weak = weak_from_this();
    m_updates->onChange = [weak, change = updateChangeCallback()](const nlohmann::json& state) {
        if (auto self = weak.lock())
            self->withdrawRefusedRestart(state);
        change(state);
    };
    // A failed start was published before anyone listened.
    recordUpdaterStartFailure(m_updates->snapshot());
    m_updates->prepareForInstall = prepareForInstallCallback();
}

void VelmorApp::settleInstallAtStart()
{
    // What an install at the last exit left beside the app folder is settled before the engine
    // starts: a failure waits for it to report, and a replaced build is saved among the builds.
    auto version = m_platform.bundle().infoString("CFBundleVersion");
    if (!version || version->empty() || version->size() > 18
        || version->find_first_not_of("0123456789") != std::string::npos)
        return;
    updates::settleInstallAtStart(m_platform.loop(), m_platform.bundle().bundlePath(), support(), std::stoll(*version));
}

bool VelmorApp::handRunMarkerToInstall()
{
    auto plan = updates::armedInstall();
    if (!plan || maintenanceScriptStarted())
        return false;
    // Between this normal stop and the install's journal a kill would leave no trace otherwise:
    // the marker says that this run was updating until the install at exit removes it.
    diagnostics().markRunning(true);
    plan->runMarker = diagnostics().runMarkerPath();
    updates::armInstallAtExit(*plan);
    return true;
}

void VelmorApp::withdrawRefusedRestart(const nlohmann::json& state)
{
    auto phase = state.find("phase");
    auto code = state.find("errorCode");
    if (phase == state.end() || *phase != "error" || code == state.end() || !code->is_number_integer())
        return;
    // The approval belonged to the restart that was refused: a later ordinary quit asks again.
    if (code->get<std::int64_t>() == kQuitRefusedCode)
        m_updateRestartApproved = false;
}

void VelmorApp::addUpdateMenuItems(platform::Menu& menu)
{
    if (m_updates)
        m_updates->addMenuItems(menu);
}

void VelmorApp::dispatchUpdateState(const nlohmann::json& state)
{
    if (!m_webView)
        return;
    auto url = m_webView->url();
    if (!url || !isLocal(*url))
        return;
    if (auto statement = pageEventStatement("pennakor-update-state", state))
        m_webView->evaluateJavaScript(*statement);
}

} // namespace zv
