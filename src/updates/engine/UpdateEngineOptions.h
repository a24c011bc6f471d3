#pragma once

#include "ArchiveExtraction.h"
#include "InstallAtExit.h"
#include "platform/Platform.h"
#include "platform/Updater.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zv::updates {

// What the engine takes from its surroundings; every member has a working default. Tests inject
// their authority, short time-outs and file-system faults here.
struct UpdateEngineOptions {
    std::optional<std::string> trustedCertificates; // a PEM file of authorities instead of the system's
    double feedIdleTimeout = 30;
    double feedTotalTimeout = 60;
    double downloadIdleTimeout = 30;
    // Default: $XDG_CONFIG_HOME (else ~/.config) / <bundle id> / updater.json.
    std::optional<std::string> settingsPath;
    std::optional<std::string> arch; // default: uname
    std::optional<std::string> glibcVersion; // default: the running C library's
    // Free bytes for an unprivileged user on the folder's file system; default statvfs.
    std::function<std::optional<std::uint64_t>(const std::string& folder)> freeSpace;
    // Whether entries may be made in the folder; default access(W_OK).
    std::function<bool(const std::string& folder)> writable;
    // Arms the install at exit; default armInstallAtExit().
    std::function<void(const InstallPlan&)> armInstall;
    // Unpacks the verified archive; default extractArchive(). Runs on a worker thread.
    std::function<std::expected<void, platform::UpdateError>(const ExtractPlan& plan)> extract;
    // Drops the armed install when the quit it asked for was refused; default disarmInstallAtExit().
    std::function<void()> disarmInstall;
};

std::unique_ptr<platform::UpdaterController> makeUpdateEngine(platform::Platform& platform,
    platform::UpdaterDelegate& updaterDelegate, platform::UserDriverDelegate& userDriverDelegate,
    UpdateEngineOptions options);

} // namespace zv::updates
