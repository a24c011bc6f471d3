#include "platform/posix/UpdateReadiness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace zv::posix {
namespace {

TEST(UpdateReadiness, TakesThePipeFromTheEnvironmentAndWritesOneByteOnce)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    setenv(kUpdateReadyVariable, std::to_string(fds[1]).c_str(), 1);

    EXPECT_EQ(takeUpdateReadiness(), std::optional<int>(fds[1]));
    // Gone from the environment at once, and no child inherits the descriptor.
    EXPECT_EQ(std::getenv(kUpdateReadyVariable), nullptr);
    EXPECT_NE(fcntl(fds[1], F_GETFD) & FD_CLOEXEC, 0);

    signalUpdateReadiness();
    signalUpdateReadiness();
    // The write end is closed after the byte: the reader sees it, then the end.
    char buffer[4];
    EXPECT_EQ(read(fds[0], buffer, sizeof buffer), 1);
    EXPECT_EQ(read(fds[0], buffer, sizeof buffer), 0);
    close(fds[0]);
}

TEST(UpdateReadiness, TheStepBeforeTheByteRunsOnceAndBeforeTheStarterCanSeeIt)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    setenv(kUpdateReadyVariable, std::to_string(fds[1]).c_str(), 1);
    ASSERT_TRUE(takeUpdateReadiness());
    int calls = 0;
    int pendingWhenCalled = -1;
    setBeforeUpdateReadiness([&] {
        ++calls;
        // Nothing has reached the starter yet.
        int flags = fcntl(fds[0], F_GETFL);
        fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
        char byte;
        pendingWhenCalled = static_cast<int>(read(fds[0], &byte, 1));
        fcntl(fds[0], F_SETFL, flags);
    });
    signalUpdateReadiness();
    signalUpdateReadiness();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(pendingWhenCalled, -1);
    char buffer[4];
    EXPECT_EQ(read(fds[0], buffer, sizeof buffer), 1);
    close(fds[0]);
}

TEST(UpdateReadiness, AStarterThatGaveUpDoesNotEndTheProcess)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    setenv(kUpdateReadyVariable, std::to_string(fds[1]).c_str(), 1);
    ASSERT_TRUE(takeUpdateReadiness());
    // Without the held-back SIGPIPE this would end the test process.
    signalUpdateReadiness();
    EXPECT_EQ(fcntl(fds[1], F_GETFD), -1);
}

TEST(UpdateReadiness, IgnoresValuesThatNameNoPipe)
{
    int file = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(file, 3);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string cases[] = { "", "abc", std::to_string(fds[1]) + "x", " " + std::to_string(fds[1]), "-1", "1",
        "99999", std::to_string(file) };
    for (const auto& value : cases) {
        SCOPED_TRACE(value);
        setenv(kUpdateReadyVariable, value.c_str(), 1);
        EXPECT_FALSE(takeUpdateReadiness());
        EXPECT_EQ(std::getenv(kUpdateReadyVariable), nullptr);
    }
    // Nothing was kept, so nothing is written anywhere.
    signalUpdateReadiness();
    EXPECT_EQ(fcntl(file, F_GETFD) >= 0, true);
    close(fds[1]);
    char buffer[1];
    EXPECT_EQ(read(fds[0], buffer, 1), 0);
    close(fds[0]);
    close(file);
}

} // namespace
} // namespace zv::posix
