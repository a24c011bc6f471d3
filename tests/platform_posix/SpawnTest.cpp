/*
 * Starts real child processes through the POSIX spawn functions and checks what the child sees and
 * how its end is reported. A test fills a ProcessSpec, spawns it and reaps the child with waitFor,
 * then compares the decoded status with the expected reason and number. Output comes back through
 * a log file in a temporary folder or through two pipes.
 */
#include "platform/posix/Spawn.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using zv::platform::ExitStatus;
using zv::platform::ProcessSpec;

class TempDir {
public:
    TempDir()
    {
        // mkdtemp replaces the X characters in place and returns the same buffer, so the pattern
        // must be writable; m_path takes a copy before the string is destroyed.
        std::string pattern = (fs::temp_directory_path() / "zv-spawn-XXXXXX").string();
        m_path = mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(m_path); }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

std::string slurp(const fs::path& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

ExitStatus waitFor(pid_t pid)
{
    int status = 0;
    // A signal that interrupts the wait gives EINTR with the child still unreaped, so the call is
    // repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return zv::posix::decodeWaitStatus(status);
}

TEST(SpawnTest, ChildGetsExactlyItsArgumentsEnvironmentFolderAndOutput)
{
    TempDir dir;
    auto logPath = dir.path() / "out.log";
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(log, 0);
    // A descriptor the parent leaves inheritable must still not reach the child.
    int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);

    ProcessSpec spec;
    spec.executable = "/bin/sh";
    // The word after the script becomes $0, so "a b" is $1 and shows that an argument with a space
    // arrives whole. HOME is left out of the environment below and must print as nothing.
    spec.arguments = { "-c", "echo \"$1|$ONLY|$HOME|$(pwd)\"; echo err >&2; ls /proc/self/fd", "sh", "a b" };
    spec.environment = { { "ONLY", "value" }, { "PATH", "/usr/bin:/bin" } };
    spec.workingDirectory = dir.path().string();
    spec.outputFd = log;
    auto pid = zv::posix::spawn(spec);
    close(log);
    close(leaked);
    ASSERT_TRUE(pid.has_value()) << pid.error().localizedDescription;
    EXPECT_EQ(waitFor(*pid), (ExitStatus { ExitStatus::Reason::Exit, 0 }));

    std::istringstream lines(slurp(logPath));
    std::string first;
    std::getline(lines, first);
    // The line reads a b|value||folder, where the empty field is the unset HOME. The folder is
    // canonical because pwd can print it with symbolic links resolved.
    EXPECT_EQ(first, "a b|value||" + fs::canonical(dir.path()).string());
    std::string rest((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
    EXPECT_NE(rest.find("err"), std::string::npos);
    // ls lists its own descriptors: 0, 1, 2 and the one it opened for the listing.
    std::istringstream fds(rest.substr(rest.find("err") + 4));
    int count = 0;
    for (std::string fd; fds >> fd;)
        ++count;
    EXPECT_EQ(count, 4);
}

TEST(SpawnTest, ChildLeadsItsOwnProcessGroup)
{
    ProcessSpec spec;
    spec.executable = "/bin/sleep";
    spec.arguments = { "30" };
    auto pid = zv::posix::spawn(spec);
    ASSERT_TRUE(pid.has_value());
    // The group has to exist once spawn returns, since killpg addresses it by the child's pid.
    EXPECT_EQ(getpgid(*pid), *pid);
    ASSERT_EQ(killpg(*pid, SIGTERM), 0);
    EXPECT_EQ(waitFor(*pid), (ExitStatus { ExitStatus::Reason::UncaughtSignal, SIGTERM }));
}

TEST(SpawnTest, ExitCodeAndSignalAreDecoded)
{
    struct Case {
        const char* script;
        ExitStatus expected;
    };
    // $$ is the shell's own pid, so in the kill cases the shell itself dies and the number is the
    // signal, not an exit code.
    const Case cases[] = {
        { "exit 3", { ExitStatus::Reason::Exit, 3 } },
        { "exit 0", { ExitStatus::Reason::Exit, 0 } },
        { "kill -KILL $$", { ExitStatus::Reason::UncaughtSignal, SIGKILL } },
        { "kill -TERM $$", { ExitStatus::Reason::UncaughtSignal, SIGTERM } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        ProcessSpec spec;
        spec.executable = "/bin/sh";
        spec.arguments = { "-c", c.script };
        auto pid = zv::posix::spawn(spec);
        ASSERT_TRUE(pid.has_value());
        EXPECT_EQ(waitFor(*pid), c.expected);
    }
}

TEST(SpawnTest, SignalsBlockedInTheParentAreNotBlockedInTheChild)
{
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    // A signal mask survives exec, so without a reset in the child SIGTERM would stay pending
    // until sleep ended by itself.
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    ProcessSpec spec;
    spec.executable = "/bin/sleep";
    spec.arguments = { "30" };
    auto pid = zv::posix::spawn(spec);
    // Restored before the assertion, so a failed spawn does not leave SIGTERM blocked for later
    // tests.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_TRUE(pid.has_value());
    kill(*pid, SIGTERM);
    EXPECT_EQ(waitFor(*pid), (ExitStatus { ExitStatus::Reason::UncaughtSignal, SIGTERM }));
}

TEST(SpawnTest, MissingExecutableIsANoSuchFileError)
{
    ProcessSpec spec;
    spec.executable = "/nonexistent/python3.11";
    auto pid = zv::posix::spawn(spec);
    ASSERT_FALSE(pid.has_value());
    EXPECT_EQ(pid.error().code, zv::platform::Error::kNoSuchFile);
}

TEST(SpawnTest, PipesCarryBothStreamsSeparately)
{
    ProcessSpec spec;
    spec.executable = "/bin/sh";
    spec.arguments = { "-c", "printf out; printf err >&2; exit 5" };
    auto child = zv::posix::spawnWithPipes(spec);
    ASSERT_TRUE(child.has_value());
    // Reading one pipe to its end before the other works because the script writes three bytes to
    // each; a child that filled the stderr pipe first would block both sides.
    EXPECT_EQ(zv::posix::readToEndAndClose(child->stdoutFd), "out");
    EXPECT_EQ(zv::posix::readToEndAndClose(child->stderrFd), "err");
    EXPECT_EQ(waitFor(child->pid), (ExitStatus { ExitStatus::Reason::Exit, 5 }));
}

} // namespace
