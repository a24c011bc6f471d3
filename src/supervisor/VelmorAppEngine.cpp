#include "app/VelmorApp.h"

#include "diagnostics/VelmorDiagnostics.h"
#include "platform/posix/Paths.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zv {

namespace {

// Free space the engine needs at the least for its log and handshake; less counts as a full disk.
constexpr unsigned long long kEngineSpaceReserve = 1024 * 1024;

constexpr const char* kBuildInstallMessage
    = "A build is being installed. Close this window and reopen ZORVANTI™ after the install finishes.";

bool hasPrefix(const std::string& key, const char* prefix)
{
    return key.starts_with(prefix);
}

} // namespace

void VelmorApp::startEngine()
{
    m_startupFailureReported = false;
    showStatus("The best way to create.", "Getting everything ready.", false);

    auto attempt = [&]() -> platform::Result<void> {
        if (auto folders = prepareSupportFolders(); !folders)
            return folders;
        if (m_buildLock < 0) {
            if (auto lock = takeBuildLock(); !lock)
                return lock;
        }
        auto resources = m_platform.bundle().resourcePath();
        if (!resources)
            return std::unexpected(
                platform::fileError(ENOENT, m_platform.bundle().bundlePath() + "/Contents/Resources"));
        // The editor's web view keeps its sockets in the session's runtime folder and cannot start
        // without a usable one; that is said here, before an engine runs for an editor that could
        // never show.
        if (auto session = m_files.environmentValue("XDG_RUNTIME_DIR"); session && !session->empty()) {
            if (auto usable = posix::checkSessionRuntimeFolder(*session); !usable)
                return usable;
        }
        auto runtime = openRuntimeFolder();
        if (!runtime)
            return std::unexpected(runtime.error());
        removeTicketLeftovers();
        // An engine started on a full disk dies at its first write, leaving an empty log and no
        // clue; the disk is checked first (before the old log is moved aside, so it stays readable).
        if (int full = posix::checkFreeSpace(*runtime, kEngineSpaceReserve))
            return std::unexpected(platform::fileError(full, runtimeFolder()));
        if (auto rotated = rotateEngineLog(*runtime); !rotated)
            return rotated;
        if (auto opened = openEngineLog(*runtime); !opened)
            return opened;

        const auto& bundle = m_platform.bundle();
        platform::ProcessSpec spec;
        spec.executable = *resources + "/python/bin/python3.11";
        spec.arguments = { *resources + "/engine/scripts/launch.py", "--desktop", "--parent-pid",
            std::to_string(m_files.processIdentifier()) };
        spec.environment = engineEnvironment(m_files.environment(), *resources, support(), diagnostics().root(),
            bundle.infoString("CFBundleShortVersionString"), bundle.infoString("CFBundleVersion"));
        spec.workingDirectory = runtimeFolder();
        spec.outputFd = m_logHandle;
        // The engine leads its own process group, so that the stop fallback's group signal also
        // reaches whatever the engine started.
        spec.newProcessGroup = true;

        // The previous child is released before the launch: after a failed launch no engine runs.
        m_engine.reset();
        std::weak_ptr<VelmorApp> weak = weak_from_this();
        auto& loop = m_platform.loop();
        auto launched = m_platform.processes().launch(spec, [weak, &loop](platform::ChildProcess& child) {
            // Whatever the platform's thread, the rest runs on the main loop.
            loop.post([weak, status = child.exitStatus()] {
                if (auto self = weak.lock())
                    self->engineEnded(status);
            });
        });
        if (!launched)
            return std::unexpected(launched.error());
        m_engine = *launched;
        return {};
    };

    if (auto launched = attempt(); !launched) {
        diagnostics().record("startup_failed", launched.error().code, true);
        showStatus("Couldn’t start ZORVANTI™", launched.error().localizedDescription, true);
        return;
    }

    m_startedAt = m_platform.loop().now();
    startReadinessChecks();
}

void VelmorApp::startReadinessChecks()
{
    stopReadinessChecks();
    std::weak_ptr<VelmorApp> weak = weak_from_this();
    auto& loop = m_platform.loop();
    m_poller = loop.every(
        kReadinessInterval,
        [weak] {
            if (auto self = weak.lock())
                self->checkReady();
        },
        platform::TimerMode::Default);
    // The handshake may be taken the moment it is written; like the timer's ticks, not while a
    // modal panel runs (the next tick after it takes it).
    m_handshakeWatch = loop.watchFile(runtimeFolder() + "/launch.json", [weak, &loop] {
        auto self = weak.lock();
        if (self && loop.modalDepth() == 0)
            self->checkReady();
    });
}

void VelmorApp::stopReadinessChecks()
{
    if (m_poller)
        m_poller->invalidate();
    if (m_handshakeWatch)
        m_handshakeWatch->invalidate();
}

platform::Result<void> VelmorApp::prepareSupportFolders()
{
    // The engine's data and models may live elsewhere behind a link the user made; the runtime
    // folder, where the application itself writes and deletes, may not.
    for (const char* name : { "data", "models" }) {
        if (auto made = posix::makePrivateFolders(support() + "/" + name); !made)
            return made;
    }
    if (auto runtime = openRuntimeFolder(); !runtime)
        return std::unexpected(runtime.error());
    return {};
}

void VelmorApp::removeTicketLeftovers()
{
    // A ticket write cut short by a kill leaves its hidden temporary copy; no engine runs now to
    // read the folder, and no drop is being written.
    auto drops = posix::openFolderBelow(support(), "runtime/drops", false);
    if (!drops)
        return;
    posix::removeFilesIn(*drops, [](const std::string& name) {
        return posix::isAtomicWriteLeftover(name, [](const std::string& own) { return own.ends_with(".json"); });
    });
}

platform::Result<posix::Folder> VelmorApp::openRuntimeFolder()
{
    return posix::openFolderBelow(support(), "runtime", true);
}

platform::Result<void> VelmorApp::takeBuildLock()
{
    auto path = support() + "/build-install.lock";
    int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0)
        return std::unexpected(platform::fileError(EACCES, path));
    if (::flock(descriptor, LOCK_SH | LOCK_NB) != 0) {
        ::close(descriptor);
        return platform::fail("Pennakor", 1, kBuildInstallMessage);
    }
    // Neither the engine nor any script may inherit the descriptor (and so keep the lock alive).
    ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
    m_buildLock = descriptor;
    return {};
}

platform::Result<void> VelmorApp::rotateEngineLog(const posix::Folder& runtime)
{
    int folder = runtime.descriptor();
    struct stat status;
    if (::fstatat(folder, "engine.log", &status, AT_SYMLINK_NOFOLLOW) != 0)
        return {};
    posix::removeFileIn(runtime, "engine.previous.log");
    if (::renameat(folder, "engine.log", folder, "engine.previous.log") != 0)
        return std::unexpected(platform::fileError(errno, runtimeFolder() + "/engine.log"));
    return {};
}

platform::Result<void> VelmorApp::openEngineLog(const posix::Folder& runtime)
{
    int descriptor
        = ::openat(runtime.descriptor(), "engine.log", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0)
        return std::unexpected(platform::fileError(errno, runtimeFolder() + "/engine.log"));
    // A file left in place keeps its old mode through O_CREAT; the log is the owner's alone.
    ::fchmod(descriptor, 0600);
    if (m_logHandle >= 0)
        ::close(m_logHandle);
    m_logHandle = descriptor;
    return {};
}

platform::Environment VelmorApp::engineEnvironment(const platform::Environment& inherited, const std::string& resources,
    const std::string& support, const std::string& diagnosticsRoot, const std::optional<std::string>& version,
    const std::optional<std::string>& build)
{
    platform::Environment environment;
    for (const auto& [key, value] : inherited) {
        if (hasPrefix(key, "PYTHON") || hasPrefix(key, "PNK_") || hasPrefix(key, "DYLD_"))
            continue;
        environment[key] = value;
    }
    environment["PATH"] = resources + "/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    environment["OPENSSL_CONF"] = "/etc/ssl/openssl.cnf";
    environment["PYTHONHOME"] = resources + "/python";
    environment["PNK_DIAGNOSTICS_DIR"] = diagnosticsRoot;
    if (build)
        environment["PNK_APP_BUILD"] = *build;
    environment["PNK_APP_VERSION"] = version.value_or("1.5.0");
    environment["PYTHONNOUSERSITE"] = "1";
    environment["PYTHONDONTWRITEBYTECODE"] = "1";
    environment["PYTHONUNBUFFERED"] = "1";
    environment["PNK_DATA_DIR"] = support + "/data";
    environment["PNK_MODELS_DIR"] = support + "/models";
    environment["PNK_RUNTIME_DIR"] = support + "/runtime";
    environment["PNK_LLAMA_DIR"] = resources + "/llama";
    environment["SSL_CERT_FILE"] = resources + "/python/lib/python3.11/site-packages/certifi/cacert.pem";
    return environment;
}

platform::Environment VelmorApp::buildEnvironment(const std::string& resourceFolder)
{
    platform::Environment environment;
    for (const auto& [key, value] : m_files.environment()) {
        if (hasPrefix(key, "PYTHON") || hasPrefix(key, "DYLD_"))
            continue;
        environment[key] = value;
    }
    environment["PYTHONHOME"] = resourceFolder + "/python";
    environment["PYTHONNOUSERSITE"] = "1";
    environment["PYTHONDONTWRITEBYTECODE"] = "1";
    return environment;
}

} // namespace zv
