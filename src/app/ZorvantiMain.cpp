#include "app/ZorvantiMain.h"

#include "app/VelmorApp.h"
#include "diagnostics/VelmorDiagnostics.h"
#include "platform/posix/UpdateReadiness.h"
#include "updates/engine/InstallAtExit.h"

#include <filesystem>

namespace zv {

std::string ZorvantiMain::helperFolder(const std::string& argument)
{
    std::string folder = argument;
    if (folder.empty() || folder.front() != '/') {
        std::error_code ignored;
        folder = (std::filesystem::current_path(ignored) / folder).string();
    }
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

ZorvantiMain::Mode ZorvantiMain::mode(const std::vector<std::string>& arguments)
{
    if (arguments.size() != 3 || arguments[1] != kHelperSwitch)
        return Mode::Application;
    auto folder = helperFolder(arguments[2]);
    auto last = folder.substr(folder.find_last_of('/') + 1);
    return last == kDiagnosticsFolderName ? Mode::Helper : Mode::Ignore;
}

int ZorvantiMain::main(int argc, char** argv, const Backends& backends)
{
    std::vector<std::string> arguments(argv, argv + argc);
    switch (mode(arguments)) {
    case Mode::Ignore:
        return 0;
    case Mode::Helper: {
        auto platform = backends.helper();
        {
            VelmorDiagnostics diagnostics(*platform, helperFolder(arguments[2]), std::nullopt);
            diagnostics.flush();
            // The full linger whatever the flush did; an upload still under way is abandoned.
            platform->loop().runFor(kHelperLinger);
        }
        return 0;
    }
    case Mode::Application:
        break;
    }
    // A build started by an update keeps the readiness pipe from its environment before anything
    // reads or passes on that environment; the platform signals it once the display is open.
    bool onTrial = posix::takeUpdateReadiness().has_value();
    if (!backends.appFolder.empty()) {
        // An install the last exit left unfinished is settled from its journal before anything
        // reads the bundle; when that put another build into the app folder, that build runs.
        if (updates::reconcileInstallAtStart(backends.appFolder, onTrial))
            updates::restartAppBuild(backends.appFolder, arguments);
        // A build on trial records that it came up before it tells its starter.
        if (onTrial)
            posix::setBeforeUpdateReadiness([folder = backends.appFolder] { updates::recordTrialReadiness(folder); });
    }
    auto platform = backends.application();
    // The application holds its delegate only by reference: this keeps it alive while the loop runs.
    auto app = std::make_shared<VelmorApp>(*platform);
    platform->application().run(*app);
    bool scriptStarted = app->maintenanceScriptStarted();
    // The application and then the platform go, which releases the single-instance lock, before
    // an update armed during the quit is installed and the new build started.
    app.reset();
    platform.reset();
    updates::finishInstallAtExit(arguments, scriptStarted);
    return 0;
}

} // namespace zv
