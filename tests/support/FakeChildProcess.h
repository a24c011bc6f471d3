#pragma once

#include "platform/Processes.h"

#include <functional>
#include <optional>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace zv::fake {

class FakeProcesses;

// A real child started by FakeProcesses. Signals go to the real process (and are recorded) until
// it has been reaped; after that they do nothing, so a reused pid is never hit.
class FakeChildProcess final : public platform::ChildProcess {
public:
    FakeChildProcess(FakeProcesses& owner, pid_t pid);

    // platform::ChildProcess
    int pid() const override { return m_pid; }
    bool isRunning() const override { return m_running; }
    void terminate() override;
    void signal(int signalNumber) override;
    std::optional<platform::ExitStatus> exitStatus() const override { return m_exitStatus; }

    // Test control: true once waitpid() has collected the child (the callback may still be queued).
    bool reaped() const { return m_reaped; }

private:
    friend class FakeProcesses;

    FakeProcesses& m_owner;
    pid_t m_pid;
    bool m_running = true;
    bool m_reaped = false;
    std::optional<platform::ExitStatus> m_exitStatus;
    std::function<void(platform::ChildProcess&)> m_onTermination;
};

} // namespace zv::fake
