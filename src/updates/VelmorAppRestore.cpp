#include "app/VelmorApp.h"

#include "updates/BuildPaths.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace zv {

platform::Result<void> VelmorApp::launchRestore()
{
    if (!m_restoreBuild)
        return {};

    // The install script runs from the saved copy of the running build, so that replacing the
    // running bundle cannot pull the script out from under itself.
    const auto& bundle = m_platform.bundle();
    auto runningId
        = runningBuildId(bundle.infoString("CFBundleShortVersionString"), bundle.infoString("CFBundleVersion"));
    auto savedResources
        = support() + "/builds/" + runningId + "/" + builds::lastComponent(bundle.bundlePath()) + "/Contents/Resources";

    platform::ProcessSpec spec;
    spec.executable = savedResources + "/python/bin/python3.11";
    spec.arguments = { savedResources + "/engine/scripts/install_macos.py", "--app", *m_restoreBuild, "--applications",
        builds::containingFolder(bundle.bundlePath()), "--support", support(), "--wait-pid",
        std::to_string(m_files.processIdentifier()), "--relaunch" };
    spec.environment = buildEnvironment(savedResources);

    // Every install appends to one log, which the script's two output streams share.
    auto logPath = support() + "/builds/install.log";
    int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (log < 0)
        return std::unexpected(platform::fileError(errno, logPath));
    spec.outputFd = log;

    // The script waits for this process to end; nobody waits for the script.
    auto launched = m_platform.processes().launch(spec, [](platform::ChildProcess&) {});
    ::close(log);
    if (!launched)
        return std::unexpected(launched.error());
    m_restoreBuild.reset();
    return {};
}

} // namespace zv
