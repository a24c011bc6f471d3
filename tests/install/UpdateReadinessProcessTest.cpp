// A build started by an update signals through its readiness pipe once its display is open.

#include "app/AppHarness.h"
#include "app/ProcessRunner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace zv {
namespace {

// Reads what arrives on `fd` until its end or `seconds`; nullopt when the time ran out first.
std::optional<std::string> readUntilEnd(int fd, double seconds)
{
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd watched { fd, POLLIN, 0 };
        if (poll(&watched, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[16];
        ssize_t length = read(fd, buffer, sizeof buffer);
        if (length <= 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(length));
    }
}

TEST(UpdateReadinessProcessTest, TheApplicationSignalsOnceItsDisplayIsOpenAndRunsOn)
{
    test::TempFolder temp;
    std::string support = temp.path() + "/support";
    // A stored consent choice, so start-up asks no question.
    test::writeFile(temp.path() + "/ZORVANTI Diagnostics/consent.json", R"({"enabled": false})", 0600);
    int fds[2];
    ASSERT_EQ(pipe2(fds, 0), 0);
    // The read end stays with the test; the write end is inherited as the starter hands it over.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    test::ProcessRunner app(std::vector<std::string> { test::bundleExecutable() },
        std::vector<std::string> { "PNK_APP_SUPPORT=" + support, "PNK_UPDATE_READY_FD=" + std::to_string(fds[1]) });
    close(fds[1]);

    // One byte, then the end of the pipe: the application closed its end after signalling.
    auto signalled = readUntilEnd(fds[0], 60);
    close(fds[0]);
    ASSERT_TRUE(signalled);
    EXPECT_EQ(*signalled, "1");
    EXPECT_FALSE(app.waitFor(0)) << "the application ended instead of running on";

    app.signal(SIGTERM);
    auto status = app.waitFor(30);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
}

} // namespace
} // namespace zv
