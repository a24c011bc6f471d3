#pragma once

#include "platform/Error.h"
#include "platform/MainLoop.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zv::updates {

// What an armed install swaps in once the application has quit.
struct InstallPlan {
    std::string appFolder; // the running "<name>.app" folder
    std::string stagingFolder; // "<parent>/.<name>.app.update"
    std::string bundleName; // "<name>.app"
    std::string oldBuildId; // the running build, the saved build's id afterwards
    std::int64_t newBuild = 0; // the staged build
};

// Arms the install that finishInstallAtExit() carries out; a later call replaces the plan.
void armInstallAtExit(InstallPlan plan);
// Drops an armed install; the staged update stays on disk.
void disarmInstallAtExit();
// The armed plan, if any.
std::optional<InstallPlan> armedInstall();

// The staging folder of an app folder: "<parent>/.<name>.app.update".
std::string stagingFolderFor(const std::string& appFolder);

// Failure codes the install leaves for the next start.
inline constexpr std::int64_t kInstallFailedCode = 4051;
inline constexpr std::int64_t kNewBuildSilentCode = 4062;

// How long the new build may take to signal that it came up.
inline constexpr double kReadinessLimit = 60;

struct InstallOptions {
    double readinessLimit = kReadinessLimit;
    // Swaps two paths atomically (renameat2 with RENAME_EXCHANGE); returns 0 or sets errno. A file
    // system without the exchange answers EINVAL, which makes the install fall back to two renames.
    std::function<int(const std::string& from, const std::string& to)> exchange;
};

enum class InstallOutcome {
    NotArmed, // nothing to do
    Dropped, // a restore or uninstall script started in this quit; the staged update stays
    Installed, // the new build is in place and signalled that it came up
    OldBuildNotStarted, // the install was undone, but the old build could not be started again
};

// Runs after the main loop returned and the single-instance lock was released. With an armed plan
// and no maintenance script started in this quit: records the install in "install.json", swaps
// the staged build into the app folder, moves the replaced one to "old/<name>", and starts the new
// executable with `arguments` (the process's own, program path first), this environment and
// working folder, plus the readiness pipe. Returns once the new build signalled. When the swap
// fails the app folder is left as it was; when the new build does not come up within the limit it
// is killed and swapped back; in both cases the old build replaces this process (execv), and the
// failure waits in "install.json" for its next start. Returns only when there was nothing to do,
// on success, or when even that restart failed.
InstallOutcome finishInstallAtExit(
    const std::vector<std::string>& arguments, bool maintenanceScriptStarted, const InstallOptions& options = {});

// What an install at the previous exit left for this start.
struct InstallAtStart {
    // 4051 or 4062: the install failed and this build was kept; raised later as didAbort.
    std::optional<std::int64_t> failure;
    // This build is the one installed: the build it replaced waits in "old/<name>" to be saved
    // under this id.
    std::optional<std::string> replacedBuildId;
};

// Reads and settles "install.json" beside the app folder for the running build. A failure is
// reported once: the record is removed. A success removes the spent staged feed and tree at once
// and keeps the record until the replaced build was saved, so that a failed save is tried again
// at the next start.
InstallAtStart examineInstallAtStart(const std::string& appFolder, std::int64_t runningBuild);

// Moves "old/<name>" to `supportFolder`/builds/<id>/<name> (skipped when that exists; copied when
// the support folder is on another file system), then removes "old/", the record and the staging
// folder when nothing else is left in it. On a failure the record stays for the next start.
platform::Result<void> saveReplacedBuild(
    const std::string& appFolder, const std::string& supportFolder, const std::string& buildId);

// At start: examines the record, keeps its failure for takePendingInstallFailure(), and saves a
// replaced build on a background thread (`done`, when given, receives the result on the loop).
// Returns the failure as well.
std::optional<std::int64_t> settleInstallAtStart(platform::MainLoop& loop, const std::string& appFolder,
    const std::string& supportFolder, std::int64_t runningBuild, std::function<void(platform::Result<void>)> done = {});

// The install failure found at start and not yet taken; each failure is handed out once.
std::optional<std::int64_t> takePendingInstallFailure();

} // namespace zv::updates
