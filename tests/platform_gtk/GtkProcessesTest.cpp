/*
 * Launches real shell scripts and checks how their end and their output come back through the main
 * loop. Each test builds its own loop and a process launcher on top of it, starts a child, then
 * turns the loop until a callback has filled a local variable. Plain launches report an exit code
 * or a signal, while collecting runs also gather both output streams up to a byte limit. Failures
 * take two routes: launch returns the error directly, and the collecting call passes it to its
 * callback.
 */
#include "platform/gtk/GtkProcesses.h"
#include "GtkTestSupport.h"
#include "platform/gtk/GtkMainLoop.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

using namespace zv;
using zv::gtk::testing::runUntil;

namespace {

// The environment names only PATH, enough for the scripts to find tools such as head, tr and
// sleep. A test can add its own variables to the returned spec.
platform::ProcessSpec shell(const std::string& script)
{
    platform::ProcessSpec spec;
    spec.executable = "/bin/sh";
    spec.arguments = { "-c", script };
    spec.environment = { { "PATH", "/usr/bin:/bin" } };
    return spec;
}

// 4 << 20 is 4,194,304 bytes, well above the 1,048,576 that the largest script run under this
// limit writes, so these tests never reach it.
constexpr std::size_t kLimit = 4 << 20;

bool processGone(pid_t pid)
{
    // Signal 0 delivers nothing and only tests whether the process can be signalled. A zombie
    // still answers, so a killed process counts as gone only once it has been reaped.
    return ::kill(pid, 0) != 0;
}

} // namespace

TEST(GtkProcessesTest, TerminationCallbackReportsExitCodeOrSignal)
{
    struct Case {
        const char* name;
        const char* script;
        platform::ExitStatus expected;
    };
    // In the second script $$ is the shell's own process ID, so the shell ends itself by SIGTERM
    // rather than with an exit code.
    const Case cases[] = {
        { "exit code", "exit 3", { platform::ExitStatus::Reason::Exit, 3 } },
        { "signal", "kill -TERM $$; sleep 5", { platform::ExitStatus::Reason::UncaughtSignal, SIGTERM } },
    };
    gtk::GtkMainLoop loop;
    gtk::GtkProcesses processes(loop);
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        int calls = 0;
        std::optional<platform::ExitStatus> reported;
        // Starts as true so that the false expected later can only come from the callback.
        bool runningInCallback = true;
        auto child = processes.launch(shell(testCase.script), [&](platform::ChildProcess& process) {
            ++calls;
            reported = process.exitStatus();
            runningInCallback = process.isRunning();
        });
        ASSERT_TRUE(child.has_value());
        // The loop has not turned since the launch, so the child must still count as running even
        // if its script has already finished.
        EXPECT_TRUE((*child)->isRunning());
        ASSERT_TRUE(runUntil([&] { return calls > 0; }));
        // Keeps the loop turning after the first call, so that a repeated callback would be
        // counted.
        gtk::testing::spin(0.05);
        EXPECT_EQ(calls, 1);
        ASSERT_TRUE(reported.has_value());
        EXPECT_EQ(*reported, testCase.expected);
        EXPECT_FALSE(runningInCallback);
        EXPECT_FALSE((*child)->isRunning());
    }
}

TEST(GtkProcessesTest, CallbackRunsWhenTheHandleWasDropped)
{
    gtk::GtkMainLoop loop;
    gtk::GtkProcesses processes(loop);
    std::optional<platform::ExitStatus> reported;
    {
        // The returned handle dies at the end of this block, before the loop has turned. The
        // callback must therefore receive a process object that does not depend on the caller
        // keeping the handle.
        auto child = processes.launch(
            shell("exit 7"), [&](platform::ChildProcess& process) { reported = process.exitStatus(); });
        ASSERT_TRUE(child.has_value());
    }
    ASSERT_TRUE(runUntil([&] { return reported.has_value(); }));
    EXPECT_EQ(reported->status, 7);
}

TEST(GtkProcessesTest, TerminateEndsARunningChildWithSigterm)
{
    gtk::GtkMainLoop loop;
    gtk::GtkProcesses processes(loop);
    std::optional<platform::ExitStatus> reported;
    // With exec, sleep takes over the shell's process, so the signal hits sleep itself and no
    // orphan lingers for 30 seconds.
    auto child = processes.launch(
        shell("exec sleep 30"), [&](platform::ChildProcess& process) { reported = process.exitStatus(); });
    ASSERT_TRUE(child.has_value());
    (*child)->terminate();
    ASSERT_TRUE(runUntil([&] { return reported.has_value(); }));
    EXPECT_EQ(*reported, (platform::ExitStatus { platform::ExitStatus::Reason::UncaughtSignal, SIGTERM }));
}

TEST(GtkProcessesTest, SignalProcessGroupReachesTheChildsGroup)
{
    gtk::GtkMainLoop loop;
    gtk::GtkProcesses processes(loop);
    std::optional<platform::ExitStatus> reported;
    // Without exec, the shell waits for sleep as a separate process. If only sleep were killed,
    // the shell would go on to exit 0 and the status check would fail.
    auto child = processes.launch(
        shell("sleep 30; exit 0"), [&](platform::ChildProcess& process) { reported = process.exitStatus(); });
    ASSERT_TRUE(child.has_value());
    // The child's pid serves as the group ID, which holds only if the child was launched as the
    // leader of its own group.
    processes.signalProcessGroup((*child)->pid(), SIGKILL);
    ASSERT_TRUE(runUntil([&] { return reported.has_value(); }));
    EXPECT_EQ(*reported, (platform::ExitStatus { platform::ExitStatus::Reason::UncaughtSignal, SIGKILL }));
}

TEST(GtkProcessesTest, LaunchFailureIsReturnedAtOnce)
{
    gtk::GtkMainLoop loop;
    gtk::GtkProcesses processes(loop);
    platform::ProcessSpec spec;
    spec.executable = "/nonexistent/zv-no-such-program";
    bool called = false;
    auto child = processes.launch(spec, [&](platform::ChildProcess&) { called = true; });
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().code, platform::Error::kNoSuchFile);
    // The error has already been returned; turning the loop shows that the callback does not
    // report it a second time.
    gtk::testing::spin(0.05);
    EXPECT_FALSE(called);
}

TEST(GtkProcessesTest, RunCollectingOutputReadsBothStreamsOnTheLoop)
{
    gtk::GtkMainLoop loop;
    gtk::GtkProcesses processes(loop);
    // The outer optional tells whether the callback has run, the inner result whether the launch
    // succeeded.
    std::optional<platform::Result<platform::CollectedOutput>> result;
    // More than a pipe buffer on standard output, so a reader that waits for the exit would hang.
    processes.runCollectingOutput(shell("head -c 200000 /dev/zero | tr '\\0' x; echo problem >&2; exit 2"), kLimit,
        [&](platform::Result<platform::CollectedOutput> output) { result = output; });
    // The callback must not run inside the call itself, so nothing may be set before the loop
    // turns.
    EXPECT_FALSE(result.has_value());
    ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
    ASSERT_TRUE(result->has_value());
    const auto& output = **result;
    EXPECT_EQ(output.status, (platform::ExitStatus { platform::ExitStatus::Reason::Exit, 2 }));
    EXPECT_EQ(output.standardOutput, std::string(200000, 'x'));
    EXPECT_EQ(output.standardError, "problem\n");
}

TEST(GtkProcessesTest, RunCollectingOutputDrainsStandardErrorWhileStandardOutputStaysOpen)
{
    gtk::GtkMainLoop loop;
    gtk::GtkProcesses processes(loop);
    std::optional<platform::Result<platform::CollectedOutput>> result;
    // A megabyte on standard error before anything reaches standard output: a reader that drained
    // standard output to its end first would leave the child blocked on the full error pipe.
    processes.runCollectingOutput(shell("head -c 1048576 /dev/zero | tr '\\0' e >&2; printf '[]'"), kLimit,
        [&](platform::Result<platform::CollectedOutput> output) { result = output; });
    ASSERT_TRUE(runUntil([&] { return result.has_value(); }, 20));
    ASSERT_TRUE(result->has_value());
    const auto& output = **result;
    EXPECT_EQ(output.status, (platform::ExitStatus { platform::ExitStatus::Reason::Exit, 0 }));
    EXPECT_EQ(output.standardOutput, "[]");
    EXPECT_EQ(output.standardError, std::string(1048576, 'e'));
}

TEST(GtkProcessesTest, RunCollectingOutputReportsALaunchFailureOnTheLoop)
{
    gtk::GtkMainLoop loop;
    gtk::GtkProcesses processes(loop);
    platform::ProcessSpec spec;
    spec.executable = "/nonexistent/zv-no-such-program";
    std::optional<platform::Result<platform::CollectedOutput>> result;
    processes.runCollectingOutput(
        spec, kLimit, [&](platform::Result<platform::CollectedOutput> output) { result = output; });
    // Even a launch that fails at once must wait for the loop, so callers see the same order of
    // events on success and failure.
    EXPECT_FALSE(result.has_value());
    ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().code, platform::Error::kNoSuchFile);
}

TEST(GtkProcessesTest, RunCollectingOutputStopsAtTheLimitAndEndsTheChildsGroup)
{
    struct Case {
        const char* name;
        const char* script;
        // The limit applies to each stream by itself: the first case writes 65,536 + 1,000 bytes,
        // more than the limit in total, yet neither stream passes it and the flag stays false.
        bool overLimit;
        // Sizes are those kept after the cut. In the last case, standard output holds the 2 bytes
        // of [] while the endless error stream stops at 65,536.
        std::size_t outputSize;
        std::size_t errorSize;
    };
    // A grandchild in the child's group holds both pipes open for five minutes; only the output past
    // the limit ends it, and with it the group.
    const Case cases[] = {
        { "exactly the limit", "head -c 65536 /dev/zero; head -c 1000 /dev/zero >&2", false, 65536, 1000 },
        { "endless output", "(sleep 300 & echo $! > \"$PIDFILE\"); yes", true, 65536, 0 },
        { "endless error", "(sleep 300 & echo $! > \"$PIDFILE\"); printf '[]'; yes >&2", true, 2, 65536 },
    };
    gtk::GtkMainLoop loop;
    gtk::GtkProcesses processes(loop);
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/zv-collect-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto pidFile = std::string(folder) + "/grandchild";
        ::unlink(pidFile.c_str());
        auto spec = shell(testCase.script);
        // The script stores the process ID of its background sleep here, which lets the test look
        // for that grandchild after the group is killed.
        spec.environment["PIDFILE"] = pidFile;
        std::optional<platform::Result<platform::CollectedOutput>> result;
        int group = processes.runCollectingOutput(
            spec, 65536, [&](platform::Result<platform::CollectedOutput> output) { result = output; });
        EXPECT_GT(group, 0);
        ASSERT_TRUE(runUntil([&] { return result.has_value(); }, 20));
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ((*result)->overLimit, testCase.overLimit);
        EXPECT_EQ((*result)->standardOutput.size(), testCase.outputSize);
        EXPECT_EQ((*result)->standardError.size(), testCase.errorSize);
        if (testCase.overLimit) {
            // The yes command does not stop by itself, so a SIGKILL status shows that passing the
            // limit ended the child.
            EXPECT_EQ(
                (*result)->status, (platform::ExitStatus { platform::ExitStatus::Reason::UncaughtSignal, SIGKILL }));
            // The file is already written: the script records the ID before it starts yes, and
            // only the output of yes can pass the limit.
            FILE* file = std::fopen(pidFile.c_str(), "r");
            ASSERT_NE(file, nullptr);
            int grandchild = 0;
            EXPECT_EQ(std::fscanf(file, "%d", &grandchild), 1);
            std::fclose(file);
            ASSERT_GT(grandchild, 0);
            // The killed grandchild is reaped by init; it is gone once it no longer answers.
            EXPECT_TRUE(runUntil([&] { return processGone(grandchild); }, 10));
        }
        ::unlink(pidFile.c_str());
    }
    ::rmdir(folder);
}
