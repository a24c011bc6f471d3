#include "updates/engine/InstallAtExit.h"

#include "platform/posix/Paths.h"
#include "platform/posix/PlistBundle.h"
#include "platform/posix/UpdateReadiness.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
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
    std::string temporary = path + ".tmp";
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

// The executable named by a bundle's information dictionary, when it is a plain name.
std::optional<std::string> bundleExecutable(const std::string& bundle)
{
    std::ifstream file(bundle + "/Contents/Info.plist", std::ios::binary);
    if (!file)
        return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    auto info = posix::propertyListToJson(text.str());
    auto name = info.find("CFBundleExecutable");
    if (name == info.end() || !name->is_string() || !isPlainName(name->get<std::string>()))
        return std::nullopt;
    return bundle + "/Contents/MacOS/" + name->get<std::string>();
}

struct Paths {
    std::string app;
    std::string staging;
    std::string newTree; // staging/new/<name>
    std::string oldFolder; // staging/old
    std::string oldTree; // staging/old/<name>
    std::string record; // staging/install.json
};

std::optional<Paths> pathsFor(const InstallPlan& plan)
{
    if (plan.appFolder.empty() || plan.appFolder.front() != '/' || plan.stagingFolder.empty()
        || plan.stagingFolder.front() != '/' || !isPlainName(plan.bundleName)
        || lastComponent(plan.appFolder) != plan.bundleName || !isPlainName(plan.oldBuildId) || plan.newBuild < 1)
        return std::nullopt;
    Paths paths;
    paths.app = plan.appFolder;
    while (paths.app.size() > 1 && paths.app.back() == '/')
        paths.app.pop_back();
    paths.staging = plan.stagingFolder;
    paths.newTree = paths.staging + "/new/" + plan.bundleName;
    paths.oldFolder = paths.staging + "/old";
    paths.oldTree = paths.oldFolder + "/" + plan.bundleName;
    paths.record = paths.staging + "/" + kRecordName;
    return paths;
}

nlohmann::json recordFor(const InstallPlan& plan)
{
    return { { "old_build_id", plan.oldBuildId }, { "new_build", plan.newBuild }, { "bundle", plan.bundleName } };
}

void recordFailure(const Paths& paths, const InstallPlan& plan, std::int64_t code)
{
    auto record = recordFor(plan);
    record["failure"] = code;
    writeRecord(paths.record, record);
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
        if (rename(paths.newTree.c_str(), paths.oldTree.c_str()) == 0) {
            syncFolder(posix::parentFolder(paths.app));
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
    if (rename(paths.newTree.c_str(), paths.app.c_str()) != 0) {
        rename(paths.oldTree.c_str(), paths.app.c_str());
        return false;
    }
    syncFolder(posix::parentFolder(paths.app));
    return true;
}

// Puts the replaced tree back into the app folder; the build that failed goes back to new/.
void swapBack(const Paths& paths, const InstallOptions& options)
{
    if (options.exchange(paths.oldTree, paths.app) == 0) {
        rename(paths.oldTree.c_str(), paths.newTree.c_str());
    } else {
        std::string failed = paths.newTree;
        if (rename(paths.app.c_str(), failed.c_str()) != 0) {
            failed = paths.staging + "/failed";
            std::error_code ignored;
            fs::remove_all(failed, ignored);
            rename(paths.app.c_str(), failed.c_str());
        }
        rename(paths.oldTree.c_str(), paths.app.c_str());
    }
    syncFolder(posix::parentFolder(paths.app));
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
bool startNewBuild(const std::string& executable, const std::vector<std::string>& arguments, double limit)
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
void restartOldBuild(const Paths& paths, const std::vector<std::string>& arguments)
{
    auto executable = bundleExecutable(paths.app);
    if (!executable)
        return;
    auto argv = argumentsFor(*executable, arguments);
    auto environment = environmentWith(std::nullopt);
    auto argvPointers = pointers(argv);
    auto environmentPointers = pointers(environment);
    execve(executable->c_str(), argvPointers.data(), environmentPointers.data());
}

// After an install this build finished: the staged feed and what is left of the staged tree are
// spent. Quick, so it runs before the engine's first check can stage anything new.
void clearSpentStaging(const std::string& staging)
{
    std::error_code ignored;
    fs::remove(staging + "/staged.json", ignored);
    fs::remove_all(staging + "/new", ignored);
}

// Once the replaced build is saved: its folder and the record go, then the staging folder when
// nothing else is in it. A download the engine may have begun meanwhile is left alone.
bool clearSavedStaging(const std::string& staging)
{
    std::error_code error;
    fs::remove_all(staging + "/old", error);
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
        Paths unchanged;
        unchanged.app = plan.appFolder;
        restartOldBuild(unchanged, arguments);
        return InstallOutcome::OldBuildNotStarted;
    }

    // The record comes first: whatever happens next, the next start finds out what was tried.
    if (!writeRecord(paths->record, recordFor(plan)) || !swapIn(*paths, options)) {
        recordFailure(*paths, plan, kInstallFailedCode);
        restartOldBuild(*paths, arguments);
        return InstallOutcome::OldBuildNotStarted;
    }

    auto executable = bundleExecutable(paths->app);
    if (executable && startNewBuild(*executable, arguments, options.readinessLimit))
        return InstallOutcome::Installed;

    swapBack(*paths, options);
    recordFailure(*paths, plan, kNewBuildSilentCode);
    restartOldBuild(*paths, arguments);
    return InstallOutcome::OldBuildNotStarted;
}

InstallAtStart examineInstallAtStart(const std::string& appFolder, std::int64_t runningBuild)
{
    InstallAtStart result;
    std::string recordPath = stagingFolderFor(appFolder) + "/" + kRecordName;
    auto record = readRecord(recordPath);
    if (!record)
        return result;

    auto newBuild = record->find("new_build");
    auto oldId = record->find("old_build_id");
    auto failure = record->find("failure");
    bool wellFormed = newBuild != record->end() && newBuild->is_number_integer() && oldId != record->end()
        && oldId->is_string() && isPlainName(oldId->get<std::string>());
    bool failed = failure != record->end();

    if (wellFormed && !failed && newBuild->get<std::int64_t>() == runningBuild) {
        clearSpentStaging(stagingFolderFor(appFolder));
        result.replacedBuildId = oldId->get<std::string>();
        return result;
    }
    // Anything else means the install did not finish with this build in place: the recorded
    // failure, or an install that ended before it could record one.
    std::int64_t code = kInstallFailedCode;
    if (failed && failure->is_number_integer()
        && (failure->get<std::int64_t>() == kInstallFailedCode || failure->get<std::int64_t>() == kNewBuildSilentCode))
        code = failure->get<std::int64_t>();
    unlink(recordPath.c_str());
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
