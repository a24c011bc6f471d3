/*
 * Runs real child processes through a fake process service that also records launches and signals
 * and can script a failed launch. A launch returns a child or an error at once, while the end of a
 * child and its collected output arrive in callbacks run by the main loop. The tests therefore
 * wait with runUntil() for something the callback sets, and look at statuses and records after
 * that.
 */
#include "support/FakeProcesses.h"
#include "support/FakeMainLoop.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>

using zv::fake::FakeMainLoop;
using zv::fake::FakeProcesses;
using zv::platform::ExitStatus;
using zv::platform::ProcessSpec;

namespace {

// Builds a spec that runs the script with sh -c. The arguments leave out the program name, so the
// script is arguments[1]. The environment holds only a PATH, which the shell needs to find tools
// such as sleep and head.
ProcessSpec shell(std::string script)
{
    ProcessSpec spec;
    spec.executable = "/bin/sh";
    spec.arguments = { "-c", std::move(script) };
    spec.environment = { { "PATH", "/usr/bin:/bin" } };
    return spec;
}

} // namespace

TEST(FakeProcessesTest, RealChildEndingIsReportedOnTheLoopWithItsStatus)
{
    struct Case {
        const char* script;
        bool terminateIt;
        ExitStatus expected;
    };
    // With exec, sleep takes the place of the shell and keeps its pid, so SIGTERM reaches sleep
    // itself and no sleeping process is left behind.
    const Case cases[] = {
        { "exit 3", false, { ExitStatus::Reason::Exit, 3 } },
        { "exec sleep 30", true, { ExitStatus::Reason::UncaughtSignal, SIGTERM } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        FakeMainLoop loop;
        FakeProcesses processes(loop);
        std::optional<ExitStatus> reported;
        int callbacks = 0;
        auto child = processes.launch(shell(c.script), [&](zv::platform::ChildProcess& ended) {
            ++callbacks;
            reported = ended.exitStatus();
            // The child must already count as ended, with its status set, when the callback runs.
            EXPECT_FALSE(ended.isRunning());
        });
        ASSERT_TRUE(child.has_value()) << child.error().localizedDescription;
        // The "exit 3" script may be over by now, but the child has to count as running until the
        // loop reports its end.
        EXPECT_TRUE((*child)->isRunning());
        if (c.terminateIt)
            (*child)->terminate();

        ASSERT_TRUE(loop.runUntil([&] { return callbacks > 0; }));
        EXPECT_EQ(reported, c.expected);
        EXPECT_EQ((*child)->exitStatus(), c.expected);
        EXPECT_FALSE((*child)->isRunning());

        // Signals after the end reach nobody.
        (*child)->signal(SIGKILL);
        // Gives a wrongly repeated callback the chance to show up before the count is checked.
        loop.runUntilIdle();
        EXPECT_EQ(callbacks, 1);
        ASSERT_EQ(processes.launchedSpecs().size(), 1u);
        EXPECT_EQ(processes.launchedSpecs()[0].arguments[1], c.script);
        // The late SIGKILL is not recorded. The list holds just the SIGTERM sent while the child
        // ran, or nothing for "exit 3".
        const auto expectedSignals = c.terminateIt ? std::vector<std::pair<int, int>> { { (*child)->pid(), SIGTERM } }
                                                   : std::vector<std::pair<int, int>> {};
        EXPECT_EQ(processes.signalsSent(), expectedSignals);
    }
}

TEST(FakeProcessesTest, ProcessGroupSignalEndsTheChildAndIsRecorded)
{
    FakeMainLoop loop;
    FakeProcesses processes(loop);
    bool ended = false;
    // The command after sleep keeps the shell waiting as its parent, so the group has two
    // processes and a signal to the shell alone would leave sleep running.
    auto child = processes.launch(shell("sleep 30; exit 0"), [&](zv::platform::ChildProcess&) { ended = true; });
    ASSERT_TRUE(child.has_value());
    processes.signalProcessGroup((*child)->pid(), SIGKILL);
    ASSERT_TRUE(loop.runUntil([&] { return ended; }));
    EXPECT_EQ((*child)->exitStatus(), (ExitStatus { ExitStatus::Reason::UncaughtSignal, SIGKILL }));
    // A group signal is recorded under the negated pid, the form kill() takes for a group, which
    // sets it apart from a signal to the child alone.
    EXPECT_EQ(processes.signalsSent(), (std::vector<std::pair<int, int>> { { -(*child)->pid(), SIGKILL } }));
}

TEST(FakeProcessesTest, LaunchFailuresAreReturnedAtOnce)
{
    FakeMainLoop loop;
    FakeProcesses processes(loop);
    // Covers one launch only: the second launch below fails with the error for its missing file,
    // not with 12.
    processes.failNextLaunch({ "POSIX", 12, "Scripted failure." });
    auto scripted = processes.launch(shell("exit 0"), [](auto&) { FAIL() << "never started"; });
    // The loop has not run, so the error comes from launch() itself and not through a callback.
    ASSERT_FALSE(scripted.has_value());
    EXPECT_EQ(scripted.error().code, 12);

    ProcessSpec missing;
    missing.executable = "/nonexistent/engine";
    auto real = processes.launch(missing, [](auto&) { FAIL() << "never started"; });
    ASSERT_FALSE(real.has_value());
    EXPECT_EQ(real.error().code, zv::platform::Error::kNoSuchFile);
    // Failed launches are recorded too, the scripted one as well as the real one.
    EXPECT_EQ(processes.launchedSpecs().size(), 2u);
}

TEST(FakeProcessesTest, CollectedOutputKeepsBothStreamsAndTheExitCode)
{
    FakeMainLoop loop;
    FakeProcesses processes(loop);
    // The outer optional tells whether the callback ran, the inner Result whether collecting
    // worked.
    std::optional<zv::platform::Result<zv::platform::CollectedOutput>> result;
    // More than a pipe holds on each stream, so that reading one at a time would stall.
    processes.runCollectingOutput(shell("head -c 200000 /dev/zero | tr '\\0' o; "
                                        "head -c 200000 /dev/zero | tr '\\0' e >&2; exit 7"),
        1 << 20, [&](auto collected) { result = std::move(collected); });
    ASSERT_TRUE(loop.runUntil([&] { return result.has_value(); }));
    // A child that exits with 7 still counts as collected; the code is found in the status.
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->status, (ExitStatus { ExitStatus::Reason::Exit, 7 }));
    // The two streams hold 400000 bytes together, below the limit of 1 << 20 (1048576), so nothing
    // is cut.
    EXPECT_EQ((*result)->standardOutput, std::string(200000, 'o'));
    EXPECT_EQ((*result)->standardError, std::string(200000, 'e'));
}

TEST(FakeProcessesTest, CollectedOutputStopsAtTheLimitAndEndsTheChildsGroup)
{
    FakeMainLoop loop;
    FakeProcesses processes(loop);
    std::optional<zv::platform::Result<zv::platform::CollectedOutput>> result;
    // A grandchild holds the pipes open; only the output past the limit ends the group.
    int group = processes.runCollectingOutput(
        shell("(sleep 300 &); printf '[]'; yes >&2"), 65536, [&](auto collected) { result = std::move(collected); });
    // The group id is returned at once, before the loop has run.
    EXPECT_GT(group, 0);
    ASSERT_TRUE(loop.runUntil([&] { return result.has_value(); }));
    ASSERT_TRUE(result->has_value());
    // Going over the limit gives a result with a flag, not an error, so the output up to there is
    // kept.
    EXPECT_TRUE((*result)->overLimit);
    EXPECT_EQ((*result)->standardOutput, "[]");
    // Cut at exactly the limit although yes writes without end. The limit counts for each stream:
    // the two bytes of standard output are kept on top, 65538 in all.
    EXPECT_EQ((*result)->standardError.size(), 65536u);
    EXPECT_EQ((*result)->status, (ExitStatus { ExitStatus::Reason::UncaughtSignal, SIGKILL }));
}
