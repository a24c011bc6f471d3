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
    // The diagnostics run marker the quit left in place; removed once the journal holds the
    // install, so that a kill before that point is found as an interrupted update.
    std::string runMarker;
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
    // Called after each file-system step with its name (see kInstallSteps); tests stop the process
    // there.
    std::function<void(const std::string& step)> afterStep;
};

// The named steps, in the order an install that rolls back passes them: the journal records the
// intent ("recorded"), the app folder and the staged tree are exchanged, the replaced tree moved to
// old/ ("swapped"), the trial recorded, the new build started; then either its readiness recorded
// ("ready"), or the roll-back recorded, the exchange undone, the new build moved back to new/ and
// the failure recorded. Settling at start names its own steps with the prefix "start-".
inline constexpr const char* kInstallSteps[] = { "recorded", "exchanged", "swapped", "trial", "started", "ready",
    "rollback", "swapped-back", "moved-back", "failed" };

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

// Settles, at the process entry of the build in `appFolder`, what an install that did not end left
// in the folders: from the journal and the build number in each tree's Info.plist it puts the build
// the journal's outcome calls for into the app folder (the new one only when it signalled
// readiness), the replaced build into old/<name> to be saved and a failed one back into
// new/<name>, and records the outcome. An install whose installing process still runs is left
// alone, and so is an unfinished trial when `trialProcess` (this process is the build on trial).
// Every step is a rename, so a kill anywhere is settled again by the next start. Returns true when
// the app folder now holds another build than the one this process was started from.
bool reconcileInstallAtStart(const std::string& appFolder, bool trialProcess, const InstallOptions& options = {});

// Replaces this process with the build in `appFolder`, started with `arguments` (program path
// first); returns only when that fails.
void restartAppBuild(const std::string& appFolder, const std::vector<std::string>& arguments);

// The build on trial came up: records its readiness beside the journal, before it tells its
// starter, so that a starter killed while waiting does not make the next start roll it back.
void recordTrialReadiness(const std::string& appFolder);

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
// (a tree in new/ that holds another build goes to old/<name> to be saved) and keeps the record
// until the replaced build was saved, so that a failed save is tried again at the next start. An
// install still under way (its installer or its build on trial still running) is left alone.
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
