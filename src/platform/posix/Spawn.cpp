/*
 * Starts child processes with posix_spawn and gathers what they leave behind. spawn() and
 * spawnWithPipes() differ only in where the output goes; both hand their descriptors to
 * spawnWith(), which prepares the child's descriptors, signals, arguments and environment. A
 * caller using pipes reads each end with readToEndAndClose(), waits for the child itself and
 * passes the status to decodeWaitStatus().
 */
#include "platform/posix/Spawn.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace zv::posix {

namespace {

platform::Error spawnError(int code, const std::string& executable)
{
    if (code == ENOENT)
        return platform::fileError(code, executable);
    return platform::Error { platform::Error::kPosixDomain, code,
        "Couldn’t start “" + executable + "”: " + std::strerror(code) + "." };
}

// posix_spawn's file actions and attributes, released on every path.
class SpawnSetup {
public:
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    // A copy would release the same actions and attributes a second time.
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

platform::Result<pid_t> spawnWith(const platform::ProcessSpec& spec, int outFd, int errFd)
{
    SpawnSetup setup;
    // A negative descriptor leaves the child with the parent's stream. The duplicate made by dup2
    // does not carry close-on-exec, so it survives the start of the program.
    if (outFd >= 0)
        posix_spawn_file_actions_adddup2(&setup.actions, outFd, STDOUT_FILENO);
    if (errFd >= 0)
        posix_spawn_file_actions_adddup2(&setup.actions, errFd, STDERR_FILENO);
    if (spec.workingDirectory)
        posix_spawn_file_actions_addchdir_np(&setup.actions, spec.workingDirectory->c_str());
    // File actions run in the order they are added, so this must stay after the dup2 calls, whose
    // sources it closes in the child.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&setup.attributes, &empty);
    sigset_t all;
    sigfillset(&all);
    // The handling of these two signals cannot be changed, so they are left out of the set.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    if (spec.newProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Zero makes the child's own pid the group number, so a signal sent to the negative pid
        // reaches the whole group.
        posix_spawnattr_setpgroup(&setup.attributes, 0);
    }
    // The attributes set above take effect only when their flags are given here.
    posix_spawnattr_setflags(&setup.attributes, flags);

    std::vector<std::string> argvStrings;
    argvStrings.push_back(spec.executable);
    argvStrings.insert(argvStrings.end(), spec.arguments.begin(), spec.arguments.end());
    std::vector<char*> argv;
    // Pointers are taken only once the list of strings is complete; adding more could move the
    // strings and leave the pointers dangling.
    for (auto& s : argvStrings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStrings;
    for (const auto& [key, value] : spec.environment)
        envStrings.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns the error number rather than setting errno, and it does not search PATH.
    int rc = posix_spawn(&pid, spec.executable.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
    if (rc != 0)
        return std::unexpected(spawnError(rc, spec.executable));
    return pid;
}

} // namespace

platform::Result<pid_t> spawn(const platform::ProcessSpec& spec)
{
    return spawnWith(spec, spec.outputFd, spec.outputFd);
}

platform::Result<SpawnedWithPipes> spawnWithPipes(const platform::ProcessSpec& spec)
{
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return std::unexpected(spawnError(errno, spec.executable));
    if (pipe2(err, O_CLOEXEC) != 0) {
        // Saved because close may overwrite errno.
        int saved = errno;
        close(out[0]);
        close(out[1]);
        return std::unexpected(spawnError(saved, spec.executable));
    }
    auto pid = spawnWith(spec, out[1], err[1]);
    // The parent has to give up its write ends, or reading would never reach the end after the
    // child exits.
    close(out[1]);
    close(err[1]);
    if (!pid) {
        close(out[0]);
        close(err[0]);
        return std::unexpected(pid.error());
    }
    return SpawnedWithPipes { *pid, out[0], err[0] };
}

platform::ExitStatus decodeWaitStatus(int waitStatus)
{
    // On Linux a raw status of 9 means killed by signal 9, and 256 means exit code 1.
    if (WIFSIGNALED(waitStatus))
        return { platform::ExitStatus::Reason::UncaughtSignal, WTERMSIG(waitStatus) };
    return { platform::ExitStatus::Reason::Exit, WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 0 };
}

std::string readToEndAndClose(int fd)
{
    std::string data;
    char buffer[16384];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            data.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // The end of the data and a read error both stop here, and whatever was read so far is
        // returned. The end comes only when every holder of the write end has closed it, including
        // processes the child started.
        break;
    }
    close(fd);
    return data;
}

} // namespace zv::posix
