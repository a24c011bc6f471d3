#include "platform/posix/UpdateReadiness.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace zv::posix {

namespace {

int g_readinessFd = -1;
std::function<void()> g_beforeReadiness;

} // namespace

std::optional<int> takeUpdateReadiness()
{
    const char* value = std::getenv(kUpdateReadyVariable);
    if (!value)
        return std::nullopt;
    std::string text = value;
    unsetenv(kUpdateReadyVariable);

    int fd = -1;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || fd < 3)
        return std::nullopt;
    // Only a pipe the starter made is written to; a stray number naming some other open file
    // must never receive the byte.
    struct stat status { };
    if (fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode))
        return std::nullopt;
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
        return std::nullopt;
    if (g_readinessFd >= 0 && g_readinessFd != fd)
        close(g_readinessFd);
    g_readinessFd = fd;
    return fd;
}

void signalUpdateReadiness()
{
    if (g_readinessFd < 0)
        return;
    int fd = g_readinessFd;
    g_readinessFd = -1;
    if (auto before = std::move(g_beforeReadiness)) {
        g_beforeReadiness = nullptr;
        before();
    }
    // A starter that gave up has closed its end: the write then fails with EPIPE instead of
    // raising SIGPIPE, which is held back for the write and discarded if it came.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    const char byte = '1';
    ssize_t written;
    do
        written = write(fd, &byte, 1);
    while (written < 0 && errno == EINTR);
    if (written < 0 && errno == EPIPE && !sigismember(&previous, SIGPIPE)) {
        timespec none {};
        while (sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR) { }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    close(fd);
}

void setBeforeUpdateReadiness(std::function<void()> step)
{
    g_beforeReadiness = std::move(step);
}

} // namespace zv::posix
