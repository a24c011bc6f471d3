#include "updates/engine/InstallAtExit.h"

#include "platform/posix/Paths.h"
#include "platform/posix/PlistBundle.h"
#include "platform/posix/UpdateReadiness.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zv::updates {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRecordName = "install.json";
// Created by the build on trial once it came up, before it tells its starter.
constexpr const char* kReadyName = "ready";
// The descriptor number the new build finds its end of the readiness pipe under.
constexpr int kReadinessChildFd = 3;

std::optional<InstallPlan> g_plan;
std::optional<std::int64_t> g_pendingFailure;

// A single path component that names nothing but itself.
bool isPlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos
        && name.find('\0') == std::string::npos;
}

std::string lastComponent(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path.substr(path.find_last_of('/') + 1);
}

int exchangePaths(const std::string& from, const std::string& to)
{
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE);
}

// Makes the renames of a folder's entries durable.
void syncFolder(const std::string& folder)
{
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    fsync(fd);
    close(fd);
}

// Writes `value` as the whole content of `path`, readable by the user only, through a temporary
// file renamed into place.
bool writeRecord(const std::string& path, const nlohmann::json& value)
{
    // Named by the process: the installer and the build on trial may both write.
    std::string temporary = path + "." + std::to_string(getpid()) + ".tmp";
    unlink(temporary.c_str());
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::string text = value.dump() + "\n";
    std::size_t offset = 0;
    bool ok = true;
    while (offset < text.size()) {
        ssize_t written = write(fd, text.data() + offset, text.size() - offset);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            ok = false;
            break;
        }
        offset += static_cast<std::size_t>(written);
    }
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    syncFolder(posix::parentFolder(path));
    return true;
}

std::optional<nlohmann::json> readRecord(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    ssize_t length;
    while ((length = read(fd, buffer, sizeof buffer)) > 0 && text.size() < 65536)
        text.append(buffer, static_cast<std::size_t>(length));
    close(fd);
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return nlohmann::json::object();
    return value;
}

// A bundle's information dictionary; an empty object when it cannot be read.
nlohmann::json bundleInfo(const std::string& bundle)
{
    std::ifstream file(bundle + "/Contents/Info.plist", std::ios::binary);
    if (!file)
        return nlohmann::json::object();
    std::ostringstream text;
    text << file.rdbuf();
    return posix::propertyListToJson(text.str());
}

// The executable named by a bundle's information dictionary, when it is a plain name.
std::optional<std::string> bundleExecutable(const std::string& bundle)
{
    auto info = bundleInfo(bundle);
    auto name = info.find("CFBundleExecutable");
    if (name == info.end() || !name->is_string() || !isPlainName(name->get<std::string>()))
        return std::nullopt;
    return bundle + "/Contents/MacOS/" + name->get<std::string>();
}

// A whole number written in plain decimal digits.
std::optional<std::int64_t> wholeNumber(const std::string& digits)
{
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || digits.front() == '-' || error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

struct Paths {
    std::string app;
    std::string staging;
    std::string newTree; // staging/new/<name>
    std::string oldFolder; // staging/old
    std::string oldTree; // staging/old/<name>
    std::string record; // staging/install.json
    std::string ready; // staging/ready
};

Paths pathsForApp(std::string app, const std::string& staging)
{
    while (app.size() > 1 && app.back() == '/')
        app.pop_back();
    std::string name = lastComponent(app);
    Paths paths;
    paths.app = app;
    paths.staging = staging;
    paths.newTree = staging + "/new/" + name;
    paths.oldFolder = staging + "/old";
    paths.oldTree = paths.oldFolder + "/" + name;
    paths.record = staging + "/" + kRecordName;
    paths.ready = staging + "/" + kReadyName;
    return paths;
}

std::optional<Paths> pathsFor(const InstallPlan& plan)
{
    if (plan.appFolder.empty() || plan.appFolder.front() != '/' || plan.stagingFolder.empty()
        || plan.stagingFolder.front() != '/' || !isPlainName(plan.bundleName)
        || lastComponent(plan.appFolder) != plan.bundleName || !isPlainName(plan.oldBuildId) || plan.newBuild < 1)
        return std::nullopt;
    return pathsForApp(plan.appFolder, plan.stagingFolder);
}

nlohmann::json recordFor(const InstallPlan& plan)
{
    return { { "old_build_id", plan.oldBuildId }, { "new_build", plan.newBuild }, { "bundle", plan.bundleName } };
}

// The start time of a live process (field 22 of its stat line); none for a process that is gone
// or has ended and waits to be reaped.
std::optional<std::string> processStartTime(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(file, line))
        return std::nullopt;
    auto close = line.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::vector<std::string> values;
    std::string value;
    while (fields >> value)
        values.push_back(value);
    // The values start at field 3, the state.
    if (values.size() < 20 || values[0] == "Z" || values[0] == "X")
        return std::nullopt;
    return values[19];
}

// Writes the journal: `record` at `step`, naming this process as the one that carries it out.
bool writeStep(const std::string& path, nlohmann::json record, const std::string& step,
    std::optional<std::int64_t> failure = std::nullopt)
{
    record["step"] = step;
    record["installer_pid"] = static_cast<std::int64_t>(getpid());
    record["installer_start"] = processStartTime(getpid()).value_or("");
    if (failure)
        record["failure"] = *failure;
    else
        record.erase("failure");
    return writeRecord(path, record);
}

// The process the journal names under `key` ("installer" or "trial"), when it still runs and is
// another one than this (a build started with execve keeps its starter's process).
std::optional<pid_t> runningProcess(const nlohmann::json& record, const std::string& key)
{
    auto pid = record.find(key + "_pid");
    auto start = record.find(key + "_start");
    if (pid == record.end() || !pid->is_number_integer() || start == record.end() || !start->is_string())
        return std::nullopt;
    auto number = pid->get<std::int64_t>();
    if (number <= 0 || number > std::numeric_limits<pid_t>::max() || number == getpid())
        return std::nullopt;
    auto now = processStartTime(static_cast<pid_t>(number));
    if (!now || now->empty() || *now != start->get<std::string>())
        return std::nullopt;
    return static_cast<pid_t>(number);
}

void removeFile(const std::string& path)
{
    if (unlink(path.c_str()) == 0)
        syncFolder(posix::parentFolder(path));
}

// The build number in a tree's Info.plist.
std::optional<std::int64_t> treeBuild(const std::string& tree)
{
    auto info = bundleInfo(tree);
    auto version = info.find("CFBundleVersion");
    if (version == info.end() || !version->is_string())
        return std::nullopt;
    return wholeNumber(version->get<std::string>());
}

// What a place in the install holds: nothing, the staged build, or another one.
enum class Tree { Missing, New, Other };

Tree treeAt(const std::string& path, std::int64_t newBuild)
{
    struct stat status { };
    if (lstat(path.c_str(), &status) != 0)
        return Tree::Missing;
    return S_ISDIR(status.st_mode) && treeBuild(path) == newBuild ? Tree::New : Tree::Other;
}

void step(const InstallOptions& options, const std::string& name)
{
    if (options.afterStep)
        options.afterStep(name);
}

// Swaps the staged tree in; the replaced tree ends in old/<name>. On failure the app folder holds
// what it held before.
bool swapIn(const Paths& paths, const InstallOptions& options)
{
    if (mkdir(paths.oldFolder.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    // A replaced build that an earlier start could not save yet is never overwritten.
    struct stat status { };
    if (lstat(paths.oldTree.c_str(), &status) == 0 || errno != ENOENT)
        return false;
    if (lstat(paths.newTree.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return false;

    if (options.exchange(paths.newTree, paths.app) == 0) {
        syncFolder(posix::parentFolder(paths.app));
        step(options, "exchanged");
        if (rename(paths.newTree.c_str(), paths.oldTree.c_str()) == 0) {
            syncFolder(paths.oldFolder);
            step(options, "swapped");
            return true;
        }
        // The replaced tree cannot leave new/: swap back, so that nothing changed.
        options.exchange(paths.newTree, paths.app);
        return false;
    }
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // No exchange on this file system: two renames, the first undone when the second fails.
    if (rename(paths.app.c_str(), paths.oldTree.c_str()) != 0)
        return false;
    syncFolder(paths.oldFolder);
    step(options, "exchanged");
    if (rename(paths.newTree.c_str(), paths.app.c_str()) != 0) {
        rename(paths.oldTree.c_str(), paths.app.c_str());
        return false;
    }
    syncFolder(posix::parentFolder(paths.app));
    step(options, "swapped");
    return true;
}

// Puts the replaced tree back into the app folder; the build that failed goes back to new/.
void swapBack(const Paths& paths, const InstallOptions& options)
{
    if (options.exchange(paths.oldTree, paths.app) == 0) {
        syncFolder(posix::parentFolder(paths.app));
        step(options, "swapped-back");
        rename(paths.oldTree.c_str(), paths.newTree.c_str());
        syncFolder(posix::parentFolder(paths.newTree));
        step(options, "moved-back");
    } else {
        std::string failed = paths.newTree;
        if (rename(paths.app.c_str(), failed.c_str()) != 0) {
            failed = paths.staging + "/failed";
            std::error_code ignored;
            fs::remove_all(failed, ignored);
            rename(paths.app.c_str(), failed.c_str());
        }
        syncFolder(posix::parentFolder(failed));
        step(options, "swapped-back");
        rename(paths.oldTree.c_str(), paths.app.c_str());
        syncFolder(posix::parentFolder(paths.app));
        step(options, "moved-back");
    }
    rmdir(paths.oldFolder.c_str());
}

std::vector<std::string> environmentWith(const std::optional<std::string>& readiness)
{
    std::vector<std::string> entries;
    std::string prefix = std::string(posix::kUpdateReadyVariable) + "=";
    for (char** entry = environ; entry && *entry; ++entry) {
        if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0)
            entries.emplace_back(*entry);
    }
    if (readiness)
        entries.push_back(prefix + *readiness);
    return entries;
}

std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> result;
    for (auto& text : strings)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

std::vector<std::string> argumentsFor(const std::string& executable, const std::vector<std::string>& arguments)
{
    std::vector<std::string> result { executable };
    if (arguments.size() > 1)
        result.insert(result.end(), arguments.begin() + 1, arguments.end());
    return result;
}

// Starts the new build with the write end of the readiness pipe as descriptor 3 and waits for its
// byte. The child is killed and reaped when it stays silent or ends without signalling.
bool startNewBuild(const std::string& executable, const std::vector<std::string>& arguments, double limit,
    const std::function<void(pid_t)>& started)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return false;
    // Both ends above the child's descriptor number, so that dup2 always clears close-on-exec.
    int readFd = fcntl(pipeFds[0], F_DUPFD_CLOEXEC, 10);
    int writeFd = fcntl(pipeFds[1], F_DUPFD_CLOEXEC, 10);
    close(pipeFds[0]);
    close(pipeFds[1]);
    if (readFd < 0 || writeFd < 0) {
        if (readFd >= 0)
            close(readFd);
        if (writeFd >= 0)
            close(writeFd);
        return false;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, writeFd, kReadinessChildFd);
    posix_spawn_file_actions_addclosefrom_np(&actions, kReadinessChildFd + 1);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attributes, &empty);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    auto argv = argumentsFor(executable, arguments);
    auto environment = environmentWith(std::to_string(kReadinessChildFd));
    auto argvPointers = pointers(argv);
    auto environmentPointers = pointers(environment);
    pid_t pid = -1;
    int spawned
        = posix_spawn(&pid, executable.c_str(), &actions, &attributes, argvPointers.data(), environmentPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(writeFd);
    if (spawned != 0) {
        close(readFd);
        return false;
    }
    started(pid);

    bool ready = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd watched { readFd, POLLIN, 0 };
        int polled = poll(&watched, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled < 0)
            break;
        if (polled == 0)
            continue;
        char byte;
        ssize_t length = read(readFd, &byte, 1);
        if (length < 0 && errno == EINTR)
            continue;
        // One byte means it came up; the end of the pipe without one means it ended first.
        ready = length == 1;
        break;
    }
    close(readFd);
    if (!ready) {
        kill(pid, SIGKILL);
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    }
    return ready;
}

// Replaces this process with the build in the app folder; returns only when that fails.
void restartBuild(const std::string& app, const std::vector<std::string>& arguments)
{
    auto executable = bundleExecutable(app);
    if (!executable)
        return;
    auto argv = argumentsFor(*executable, arguments);
    auto environment = environmentWith(std::nullopt);
    auto argvPointers = pointers(argv);
    auto environmentPointers = pointers(environment);
    execve(executable->c_str(), argvPointers.data(), environmentPointers.data());
}

// The build number a build id ("<version>-<build>") ends in.
std::optional<std::int64_t> buildOfId(const std::string& id)
{
    auto dash = id.rfind('-');
    if (dash == std::string::npos)
        return std::nullopt;
    return wholeNumber(id.substr(dash + 1));
}

// After an install this build finished: the staged feed and what is left of the staged tree are
// spent. Quick, so it runs before the engine's first check can stage anything new. A tree in new/
// that holds the replaced build, left there by a kill between the exchange and its move, goes to
// old/ to be saved, never away.
void clearSpentStaging(const Paths& paths, const std::string& oldBuildId)
{
    std::error_code ignored;
    fs::remove(paths.staging + "/staged.json", ignored);
    if (auto replaced = buildOfId(oldBuildId); replaced && treeBuild(paths.newTree) == replaced) {
        if (mkdir(paths.oldFolder.c_str(), 0700) != 0 && errno != EEXIST)
            return;
        struct stat status { };
        if (lstat(paths.oldTree.c_str(), &status) == 0 || rename(paths.newTree.c_str(), paths.oldTree.c_str()) != 0)
            return;
        syncFolder(paths.oldFolder);
    }
    fs::remove_all(paths.staging + "/new", ignored);
}

// Once the replaced build is saved: its folder, the record and the readiness mark go, then the
// staging folder when nothing else is in it. A download the engine may have begun meanwhile is
// left alone.
bool clearSavedStaging(const std::string& staging)
{
    std::error_code error;
    fs::remove_all(staging + "/old", error);
    if (error)
        return false;
    fs::remove(staging + "/" + kReadyName, error);
    if (error)
        return false;
    fs::remove(staging + "/" + kRecordName, error);
    if (error)
        return false;
    // The download folder the finished download emptied goes too; a non-empty one stays.
    rmdir((staging + "/download").c_str());
    rmdir(staging.c_str());
    return true;
}

// The failure a record names: 4051 or 4062; anything else counts as 4051.
std::int64_t recordedFailure(const nlohmann::json& record)
{
    auto failure = record.find("failure");
    if (failure != record.end() && failure->is_number_integer()
        && (failure->get<std::int64_t>() == kInstallFailedCode || failure->get<std::int64_t>() == kNewBuildSilentCode))
        return failure->get<std::int64_t>();
    return kInstallFailedCode;
}

std::optional<std::string> recordedStep(const nlohmann::json& record)
{
    auto found = record.find("step");
    if (found == record.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// What the next start makes of an install: leave it to the process still carrying it out, keep
// the new build, or put the replaced one back with a failure to report.
struct Outcome {
    enum class Kind { Leave, Installed, RolledBack } kind = Kind::Leave;
    std::int64_t failure = 0;
};

Outcome outcomeAtStart(const nlohmann::json& record, const Paths& paths, std::int64_t newBuild, bool trialProcess)
{
    using Kind = Outcome::Kind;
    auto stepName = recordedStep(record);
    bool ready = access(paths.ready.c_str(), F_OK) == 0;
    if (!stepName) {
        // A record without steps names only the intent and, after a failure, its code.
        if (record.contains("failure"))
            return { Kind::RolledBack, recordedFailure(record) };
        if (treeAt(paths.app, newBuild) == Tree::New)
            return { Kind::Installed };
        return { Kind::RolledBack, kInstallFailedCode };
    }
    if (*stepName == "installed")
        return { Kind::Installed };
    if (*stepName == "failed")
        return { Kind::RolledBack, recordedFailure(record) };
    // The build on trial came up: whatever became of its starter, it stays.
    if (*stepName == "trial" && ready)
        return { Kind::Installed };
    if (runningProcess(record, "installer") || (*stepName == "trial" && trialProcess))
        return {};
    // The installer ended before the new build proved that it comes up.
    if (*stepName == "trial")
        return { Kind::RolledBack, kNewBuildSilentCode };
    if (*stepName == "rollback")
        return { Kind::RolledBack, recordedFailure(record) };
    return { Kind::RolledBack, kInstallFailedCode };
}

// Moves `from` to `to` and makes the move durable.
bool moveTree(const std::string& from, const std::string& to)
{
    if (rename(from.c_str(), to.c_str()) != 0)
        return false;
    syncFolder(posix::parentFolder(to));
    if (posix::parentFolder(to) != posix::parentFolder(from))
        syncFolder(posix::parentFolder(from));
    return true;
}

// Puts the replaced build back into the app folder and the new one into new/<name>, wherever a
// kill left them. Returns whether the app folder changed, or nothing when it could not be done.
std::optional<bool> putReplacedBuildBack(const Paths& paths, std::int64_t newBuild, const InstallOptions& options)
{
    bool changed = false;
    std::error_code ignored;
    fs::create_directories(posix::parentFolder(paths.newTree), ignored);
    auto replacedPlace = [&]() -> std::optional<std::string> {
        if (treeAt(paths.newTree, newBuild) == Tree::Other)
            return paths.newTree;
        if (treeAt(paths.oldTree, newBuild) == Tree::Other)
            return paths.oldTree;
        return std::nullopt;
    };
    if (treeAt(paths.app, newBuild) == Tree::New) {
        auto replaced = replacedPlace();
        if (!replaced)
            return std::nullopt;
        if (options.exchange(*replaced, paths.app) == 0) {
            syncFolder(posix::parentFolder(paths.app));
        } else if (errno == EINVAL || errno == ENOSYS) {
            std::string free
                = treeAt(paths.newTree, newBuild) == Tree::Missing ? paths.newTree : paths.staging + "/failed";
            if (free != paths.newTree)
                fs::remove_all(free, ignored);
            if (!moveTree(paths.app, free))
                return std::nullopt;
        } else {
            return std::nullopt;
        }
        changed = true;
        step(options, "start-swapped-back");
    }
    if (treeAt(paths.app, newBuild) == Tree::Missing) {
        auto replaced = replacedPlace();
        if (!replaced || !moveTree(*replaced, paths.app))
            return std::nullopt;
        changed = true;
        step(options, "start-swapped-back");
    }
    // The new build goes back to where it was staged; a second copy of it is dropped.
    if (treeAt(paths.oldTree, newBuild) == Tree::New) {
        if (treeAt(paths.newTree, newBuild) == Tree::Missing) {
            if (!moveTree(paths.oldTree, paths.newTree))
                return std::nullopt;
        } else {
            std::error_code error;
            fs::remove_all(paths.oldTree, error);
            if (error)
                return std::nullopt;
        }
        step(options, "start-moved-back");
    }
    // Nothing waits to be saved after a roll-back.
    rmdir(paths.oldFolder.c_str());
    return changed;
}

// Leaves the replaced build where it is saved from: old/<name>.
bool keepInstalledBuild(const Paths& paths, std::int64_t newBuild, const InstallOptions& options)
{
    if (treeAt(paths.app, newBuild) != Tree::New)
        return false;
    if (treeAt(paths.newTree, newBuild) == Tree::Other && treeAt(paths.oldTree, newBuild) == Tree::Missing) {
        if ((mkdir(paths.oldFolder.c_str(), 0700) != 0 && errno != EEXIST) || !moveTree(paths.newTree, paths.oldTree))
            return false;
        step(options, "start-swapped");
    }
    return true;
}

platform::Result<void> copyTree(const std::string& from, const std::string& to)
{
    std::error_code error;
    fs::remove_all(to, error);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    if (error) {
        std::error_code ignored;
        fs::remove_all(to, ignored);
        return std::unexpected(platform::fileError(error.value(), to));
    }
    return {};
}

} // namespace

void armInstallAtExit(InstallPlan plan)
{
    g_plan = std::move(plan);
}

void disarmInstallAtExit()
{
    g_plan.reset();
}

std::optional<InstallPlan> armedInstall()
{
    return g_plan;
}

std::string stagingFolderFor(const std::string& appFolder)
{
    std::string folder = appFolder;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    std::string parent = posix::parentFolder(folder);
    return (parent == "/" ? std::string() : parent) + "/." + lastComponent(folder) + ".update";
}

InstallOutcome finishInstallAtExit(
    const std::vector<std::string>& arguments, bool maintenanceScriptStarted, const InstallOptions& given)
{
    if (!g_plan)
        return InstallOutcome::NotArmed;
    InstallPlan plan = *g_plan;
    g_plan.reset();
    if (maintenanceScriptStarted)
        return InstallOutcome::Dropped;

    InstallOptions options = given;
    if (!options.exchange)
        options.exchange = exchangePaths;

    auto paths = pathsFor(plan);
    if (!paths) {
        // A plan that names no safe place changes nothing; the build in the app folder restarts.
        restartBuild(plan.appFolder, arguments);
        return InstallOutcome::OldBuildNotStarted;
    }

    // A replaced build that an earlier start could not save yet keeps the record that names it:
    // nothing changes, and the next start tries to save it again.
    auto record = recordFor(plan);
    struct stat status { };
    if (lstat(paths->oldTree.c_str(), &status) == 0 && readRecord(paths->record)) {
        restartBuild(paths->app, arguments);
        return InstallOutcome::OldBuildNotStarted;
    }

    // The journal comes first: whatever happens next, the next start finds out what was tried and
    // settles it from there. A readiness mark of an earlier trial must not count for this one.
    std::error_code ignored;
    fs::remove(paths->ready, ignored);
    if (!writeStep(paths->record, record, "recorded")) {
        writeStep(paths->record, record, "failed", kInstallFailedCode);
        restartBuild(paths->app, arguments);
        return InstallOutcome::OldBuildNotStarted;
    }
    // From here on the journal tells of this install: the quit's run marker is no longer needed.
    if (!plan.runMarker.empty())
        removeFile(plan.runMarker);
    step(options, "recorded");

    if (!swapIn(*paths, options)) {
        writeStep(paths->record, record, "failed", kInstallFailedCode);
        step(options, "failed");
        restartBuild(paths->app, arguments);
        return InstallOutcome::OldBuildNotStarted;
    }

    // The trial: until the new build records that it came up, any start after this process ended
    // puts the replaced build back.
    bool trialRecorded = writeStep(paths->record, record, "trial");
    if (trialRecorded) {
        step(options, "trial");
        auto executable = bundleExecutable(paths->app);
        if (executable && startNewBuild(*executable, arguments, options.readinessLimit, [&](pid_t trial) {
                // The trial names its build, so that a start that rolls it back can end it.
                auto withTrial = record;
                withTrial["trial_pid"] = static_cast<std::int64_t>(trial);
                withTrial["trial_start"] = processStartTime(trial).value_or("");
                writeStep(paths->record, withTrial, "trial");
                step(options, "started");
            })) {
            step(options, "ready");
            return InstallOutcome::Installed;
        }
    }

    std::int64_t failure = trialRecorded ? kNewBuildSilentCode : kInstallFailedCode;
    writeStep(paths->record, record, "rollback", failure);
    fs::remove(paths->ready, ignored);
    step(options, "rollback");
    swapBack(*paths, options);
    writeStep(paths->record, record, "failed", failure);
    step(options, "failed");
    restartBuild(paths->app, arguments);
    return InstallOutcome::OldBuildNotStarted;
}

bool reconcileInstallAtStart(const std::string& appFolder, bool trialProcess, const InstallOptions& given)
{
    InstallOptions options = given;
    if (!options.exchange)
        options.exchange = exchangePaths;
    auto paths = pathsForApp(appFolder, stagingFolderFor(appFolder));
    auto record = readRecord(paths.record);
    if (!record)
        return false;
    auto newBuildField = record->find("new_build");
    if (newBuildField == record->end() || !newBuildField->is_number_integer())
        return false;
    std::int64_t newBuild = newBuildField->get<std::int64_t>();

    auto outcome = outcomeAtStart(*record, paths, newBuild, trialProcess);
    std::error_code ignored;
    switch (outcome.kind) {
    case Outcome::Kind::Leave:
        return false;
    case Outcome::Kind::Installed:
        if (keepInstalledBuild(paths, newBuild, options)) {
            if (recordedStep(*record) != "installed") {
                writeStep(paths.record, *record, "installed");
                step(options, "start-installed");
            }
            return false;
        }
        // Not in the app folder after all: put back what it replaced.
        outcome.failure = kInstallFailedCode;
        break;
    case Outcome::Kind::RolledBack:
        // A build on trial that never came up and still runs is ended before its tree moves.
        if (auto trial = runningProcess(*record, "trial"))
            kill(*trial, SIGKILL);
        break;
    }
    auto changed = putReplacedBuildBack(paths, newBuild, options);
    // When the builds cannot be put in place the journal stays as it is, for the next start.
    if (!changed)
        return false;
    fs::remove(paths.ready, ignored);
    if (recordedStep(*record) != "failed" || recordedFailure(*record) != outcome.failure) {
        writeStep(paths.record, *record, "failed", outcome.failure);
        step(options, "start-failed");
    }
    return *changed;
}

void restartAppBuild(const std::string& appFolder, const std::vector<std::string>& arguments)
{
    restartBuild(appFolder, arguments);
}

void recordTrialReadiness(const std::string& appFolder)
{
    auto paths = pathsForApp(appFolder, stagingFolderFor(appFolder));
    auto record = readRecord(paths.record);
    if (!record || recordedStep(*record) != "trial")
        return;
    int fd = open(paths.ready.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    fsync(fd);
    close(fd);
    syncFolder(paths.staging);
}

InstallAtStart examineInstallAtStart(const std::string& appFolder, std::int64_t runningBuild)
{
    InstallAtStart result;
    auto paths = pathsForApp(appFolder, stagingFolderFor(appFolder));
    auto record = readRecord(paths.record);
    if (!record)
        return result;

    auto newBuild = record->find("new_build");
    auto oldId = record->find("old_build_id");
    bool wellFormed = newBuild != record->end() && newBuild->is_number_integer() && oldId != record->end()
        && oldId->is_string() && isPlainName(oldId->get<std::string>());
    auto stepName = recordedStep(*record);
    bool installed = !stepName && !record->contains("failure");
    if (stepName) {
        if (*stepName == "trial" && access(paths.ready.c_str(), F_OK) == 0)
            installed = true;
        else if (*stepName == "installed")
            installed = true;
        else if (*stepName != "failed")
            return result; // still under way in another process
    }

    if (wellFormed && installed && newBuild->get<std::int64_t>() == runningBuild) {
        if (stepName != "installed")
            writeStep(paths.record, *record, "installed");
        clearSpentStaging(paths, oldId->get<std::string>());
        result.replacedBuildId = oldId->get<std::string>();
        return result;
    }
    // Anything else means the install did not finish with this build in place: the recorded
    // failure, or an install that ended before it could record one.
    std::int64_t code = installed ? kInstallFailedCode : recordedFailure(*record);
    unlink(paths.record.c_str());
    unlink(paths.ready.c_str());
    result.failure = code;
    return result;
}

platform::Result<void> saveReplacedBuild(
    const std::string& appFolder, const std::string& supportFolder, const std::string& buildId)
{
    std::string name = lastComponent(appFolder);
    std::string staging = stagingFolderFor(appFolder);
    if (!isPlainName(name) || !isPlainName(buildId))
        return std::unexpected(platform::fileError(EINVAL, staging));
    std::string source = staging + "/old/" + name;
    std::string folder = supportFolder + "/builds/" + buildId;
    std::string destination = folder + "/" + name;

    struct stat status { };
    bool sourceThere = lstat(source.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    bool saved = lstat(destination.c_str(), &status) == 0;
    if (sourceThere && !saved) {
        std::error_code error;
        fs::create_directories(folder, error);
        if (error)
            return std::unexpected(platform::fileError(error.value(), folder));
        if (rename(source.c_str(), destination.c_str()) != 0) {
            if (errno != EXDEV)
                return std::unexpected(platform::fileError(errno, destination));
            // Another file system: a complete copy under a temporary name, then renamed into place.
            std::string partial = folder + "/." + name + ".saving";
            if (auto copied = copyTree(source, partial); !copied)
                return copied;
            if (rename(partial.c_str(), destination.c_str()) != 0) {
                int code = errno;
                fs::remove_all(partial, error);
                return std::unexpected(platform::fileError(code, destination));
            }
        }
        syncFolder(folder);
    }
    if (!clearSavedStaging(staging))
        return std::unexpected(platform::fileError(EIO, staging));
    return {};
}

std::optional<std::int64_t> settleInstallAtStart(platform::MainLoop& loop, const std::string& appFolder,
    const std::string& supportFolder, std::int64_t runningBuild, std::function<void(platform::Result<void>)> done)
{
    auto found = examineInstallAtStart(appFolder, runningBuild);
    g_pendingFailure = found.failure;
    if (found.replacedBuildId) {
        loop.runInBackground([&loop, appFolder, supportFolder, id = *found.replacedBuildId, done] {
            auto result = saveReplacedBuild(appFolder, supportFolder, id);
            if (done)
                loop.post([done, result] { done(result); });
        });
    }
    return found.failure;
}

std::optional<std::int64_t> takePendingInstallFailure()
{
    auto failure = g_pendingFailure;
    g_pendingFailure.reset();
    return failure;
}

} // namespace zv::updates
