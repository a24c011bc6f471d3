/*
 * Uninstalls the application through a script that finishes after the application has closed.
 * uninstallApp asks what to delete, stores the answer in m_uninstallChoice and requests the quit;
 * launchUninstall then starts the script with the process ids it has to wait for. Without a stored
 * choice launchUninstall does nothing and reports success, so an ordinary quit is unaffected by
 * it.
 */
#include "app/VelmorApp.h"

#include "diagnostics/VelmorDiagnostics.h"

#include <cerrno>

namespace zv {

namespace {

constexpr double kChoicesWidth = 420;
constexpr double kChoicesHeight = 64;
constexpr double kChoicesSpacing = 12;

// A missing control, or one that is not a checkbox, counts as unchecked, so an incomplete answer
// leads to the choice that deletes less.
bool checked(const std::vector<platform::AccessoryControl>& controls, std::size_t index)
{
    if (index >= controls.size())
        return false;
    auto* checkbox = std::get_if<platform::Checkbox>(&controls[index]);
    return checkbox && checkbox->checked;
}

} // namespace

void VelmorApp::uninstallApp()
{
    if (m_quitting || m_confirmingQuit || m_historyBusy || !m_window)
        return;

    platform::AlertSpec alert;
    alert.message = "Uninstall ZORVANTI™?";
    alert.informativeText = "The app will move to the Trash after it closes. Choose what to keep for a future install. "
                            "Selected data is permanently deleted. Originals and exports outside project storage are "
                            "kept.";
    // "Cancel" comes first, so it is the default button: Return keeps the application.
    alert.buttons = { "Cancel", "Uninstall" };
    // The answer is read by position, 0 for the models and 1 for all data, so the order must stay.
    alert.accessory = { platform::Checkbox { "Delete downloaded models", false },
        platform::Checkbox { "Delete all app data, projects, models and caches", false } };
    alert.accessoryStack = platform::AccessoryStack { kChoicesWidth, kChoicesHeight, kChoicesSpacing };

    // An open sheet does not keep the application object alive; an answer that comes after its end
    // does nothing.
    std::weak_ptr<VelmorApp> weak = weak_from_this();
    m_platform.dialogs().beginAlertSheet(*m_window, alert, [weak](platform::AlertResult result) {
        auto self = weak.lock();
        if (!self || result.response != platform::kAlertSecondButton)
            return;
        // All data includes the models, so this box is tested first: with both ticked the choice
        // is "all", with only the other one "models".
        if (checked(result.accessory, 1))
            self->m_uninstallChoice = "all";
        else if (checked(result.accessory, 0))
            self->m_uninstallChoice = "models";
        else
            self->m_uninstallChoice = "keep";
        self->m_platform.application().terminate();
    });
}

// Inherited PYTHON variables could steer the bundled interpreter, so they are dropped before its
// own are set: of PYTHONPATH=/x and PATH=/bin only PATH comes through. An absent helper, version
// or build also erases an inherited value, so the script cannot take it for this application's.
platform::Environment VelmorApp::uninstallEnvironment(const platform::Environment& inherited,
    const std::string& resources, const std::string& diagnosticsRoot, const std::optional<std::string>& helper,
    const std::optional<std::string>& version, const std::optional<std::string>& build)
{
    platform::Environment environment;
    for (const auto& [key, value] : inherited) {
        if (!key.starts_with("PYTHON"))
            environment[key] = value;
    }
    environment["PYTHONHOME"] = resources + "/python";
    environment["PYTHONDONTWRITEBYTECODE"] = "1";
    environment["PNK_DIAGNOSTICS_DIR"] = diagnosticsRoot;
    auto setOrRemove = [&](const char* key, const std::optional<std::string>& value) {
        if (value)
            environment[key] = *value;
        else
            environment.erase(key);
    };
    setOrRemove("PNK_DIAGNOSTICS_HELPER", helper);
    setOrRemove("PNK_APP_VERSION", version);
    setOrRemove("PNK_APP_BUILD", build);
    return environment;
}

platform::Result<void> VelmorApp::launchUninstall()
{
    if (!m_uninstallChoice || m_uninstallLaunched)
        return {};
    const auto& bundle = m_platform.bundle();
    auto resources = bundle.resourcePath();
    if (!resources)
        return std::unexpected(platform::fileError(ENOENT, bundle.bundlePath() + "/Contents/Resources"));

    platform::ProcessSpec spec;
    spec.executable = *resources + "/python/bin/python3.11";
    spec.arguments = { *resources + "/engine/scripts/uninstall.py", "--support", support(), "--choice",
        *m_uninstallChoice, "--app", bundle.bundlePath(), "--wait-pid", std::to_string(m_files.processIdentifier()) };
    // A running engine is a second process to wait for, so its id follows as another --wait-pid.
    if (m_engine && m_engine->isRunning()) {
        spec.arguments.push_back("--wait-pid");
        spec.arguments.push_back(std::to_string(m_engine->pid()));
    }
    auto executable = bundle.executablePath();
    spec.environment = uninstallEnvironment(m_files.environment(), *resources, diagnostics().root(),
        executable.empty() ? std::nullopt : std::optional<std::string>(executable),
        bundle.infoString("CFBundleShortVersionString"), bundle.infoString("CFBundleVersion"));
    spec.workingDirectory = m_files.temporaryDirectory();
    // Standard input, output and error stay the application's.
    spec.outputFd = -1;

    // Written before the launch: a launch that fails leaves the marker for the next start to report.
    diagnostics().uninstallStarted();
    auto launched = m_platform.processes().launch(spec, [](platform::ChildProcess&) {});
    if (!launched)
        return std::unexpected(launched.error());
    // Set only after success, so a failed launch can be tried again with the same choice.
    m_uninstallLaunched = true;
    return {};
}

} // namespace zv
