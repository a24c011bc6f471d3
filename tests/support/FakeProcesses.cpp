/*
 * Starts real child processes and brings their results back to the loop's thread. A launched child
 * is tracked in a list that a pump polls, and its end is delivered as a posted task. A child whose
 * output is collected is handled by a background thread instead, which reads, reaps and then posts
 * the completion. Each child is reaped in one place only, and signals depend on that: a pid is
 * certain to be the child's just until it is reaped.
 */
#include "FakeProcesses.h"

#include "FakeMainLoop.h"
#include "platform/posix/Spawn.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zv::fake {

namespace {

// Reads both pipes to their end at the same time (a child filling one pipe must not stall), at
// most `limit` bytes each; false when one went past it (reading stops there).
bool readBoth(int outFd, int errFd, std::string& out, std::string& err, std::size_t limit)
{
    // Takes over both descriptors: they are closed on every way out, whether at end of file, on an
    // error or past the limit.
    bool withinLimit = true;
    pollfd fds[2] = { { outFd, POLLIN, 0 }, { errFd, POLLIN, 0 } };
    std::string* sinks[2] = { &out, &err };
    int open = 2;
    char buffer[16384];
    while (open > 0 && withinLimit) {
        // Waits without a timeout; a signal that interrupts the wait only starts it again.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                // Room is what the sink may still take. With a limit of 10 and 8 bytes held, a
                // read of 5 appends 2 and ends the reading; a read of 2 fills it exactly and is
                // still within the limit.
                auto room = limit - std::min(limit, sinks[i]->size());
                sinks[i]->append(buffer, std::min(static_cast<std::size_t>(n), room));
                withinLimit = withinLimit && static_cast<std::size_t>(n) <= room;
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll() ignores a negative descriptor, so the other pipe can go on alone.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0)
            ::close(fd.fd);
    }
    return withinLimit;
}

} // namespace

FakeProcesses::FakeProcesses(FakeMainLoop& loop)
    : m_loop(loop)
{
    // The pump captures this object and stays in the loop, so the loop must not run its pumps once
    // this object is gone.
    m_loop.addPump([this] { return reapChildren(); });
}

FakeProcesses::~FakeProcesses()
{
    // Leave no child behind a test.
    for (auto& child : m_children) {
        if (child->m_reaped)
            continue;
        // Not reaped yet, so the pid (and a group it leads) is still this child's.
        ::killpg(child->m_pid, SIGKILL);
        ::kill(child->m_pid, SIGKILL);
        int status = 0;
        // Blocks until the killed child is collected, trying again when a signal interrupts the
        // wait.
        while (::waitpid(child->m_pid, &status, 0) < 0 && errno == EINTR) { }
        child->m_reaped = true;
    }
}

platform::Result<std::shared_ptr<platform::ChildProcess>> FakeProcesses::launch(
    const platform::ProcessSpec& spec, std::function<void(platform::ChildProcess&)> onTermination)
{
    m_launchedSpecs.push_back(spec);
    if (m_nextFailure) {
        auto error = std::move(*m_nextFailure);
        m_nextFailure.reset();
        return std::unexpected(std::move(error));
    }
    auto pid = posix::spawn(spec);
    if (!pid)
        return std::unexpected(pid.error());
    auto child = std::make_shared<FakeChildProcess>(*this, *pid);
    child->m_onTermination = std::move(onTermination);
    m_children.push_back(child);
    return child;
}

bool FakeProcesses::reapChildren()
{
    bool didWork = false;
    for (auto& child : m_children) {
        if (child->m_reaped)
            continue;
        int status = 0;
        // Asks for this pid alone: waiting for any child would steal the status of one that a
        // runCollectingOutput() thread is waiting for.
        pid_t result = ::waitpid(child->m_pid, &status, WNOHANG);
        if (result != child->m_pid)
            continue;
        // Set at once, so no signal goes to a freed pid, while m_running and the exit status
        // change only when the posted task runs.
        child->m_reaped = true;
        didWork = true;
        const auto exitStatus = posix::decodeWaitStatus(status);
        m_loop.post([child, exitStatus] {
            child->m_exitStatus = exitStatus;
            child->m_running = false;
            // Moved out first, so the callback runs at most once and what it captured is released
            // afterwards.
            auto callback = std::move(child->m_onTermination);
            child->m_onTermination = nullptr;
            if (callback)
                callback(*child);
        });
    }
    return didWork;
}

void FakeProcesses::sendSignal(FakeChildProcess& child, int signalNumber)
{
    m_signalsSent.emplace_back(child.m_pid, signalNumber);
    // Once reaped the pid may belong to someone else.
    if (!child.m_reaped)
        ::kill(child.m_pid, signalNumber);
}

// Returns the id of the new process group for signalProcessGroup(), or -1 when there is none or
// the start failed. Failures also reach the completion through the loop, never from inside this
// call.
int FakeProcesses::runCollectingOutput(const platform::ProcessSpec& spec, std::size_t limit,
    std::function<void(platform::Result<platform::CollectedOutput>)> completion)
{
    m_launchedSpecs.push_back(spec);
    if (m_nextFailure) {
        platform::Error error = std::move(*m_nextFailure);
        m_nextFailure.reset();
        m_loop.post(
            [completion = std::move(completion), error = std::move(error)] { completion(std::unexpected(error)); });
        return -1;
    }
    auto spawned = posix::spawnWithPipes(spec);
    if (!spawned) {
        m_loop.post(
            [completion = std::move(completion), error = spawned.error()] { completion(std::unexpected(error)); });
        return -1;
    }
    // The thread captures the loop, not this object, because it may outlast this object; the loop
    // joins it before going away.
    auto& loop = m_loop;
    bool leadsGroup = spec.newProcessGroup;
    m_loop.runInBackground(
        [&loop, spawned = *spawned, limit, leadsGroup, completion = std::move(completion)]() mutable {
            platform::CollectedOutput output;
            output.overLimit
                = !readBoth(spawned.stdoutFd, spawned.stderrFd, output.standardOutput, output.standardError, limit);
            // Past the limit the output is unusable: the child and its group end (not reaped yet, so
            // the pid is still this child's).
            if (output.overLimit) {
                if (leadsGroup)
                    ::killpg(spawned.pid, SIGKILL);
                ::kill(spawned.pid, SIGKILL);
            }
            int status = 0;
            // Reaped only after reading: a child blocked on a full pipe would never exit if the
            // wait came first.
            while (::waitpid(spawned.pid, &status, 0) < 0 && errno == EINTR) { }
            output.status = posix::decodeWaitStatus(status);
            loop.post([completion = std::move(completion), output = std::move(output)]() mutable {
                completion(std::move(output));
            });
        });
    return leadsGroup ? spawned->pid : -1;
}

void FakeProcesses::signalProcessGroup(int processGroup, int signalNumber)
{
    m_signalsSent.emplace_back(-processGroup, signalNumber);
    if (processGroup > 1)
        ::killpg(processGroup, signalNumber);
}

} // namespace zv::fake
