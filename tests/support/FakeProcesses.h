#pragma once

#include "FakeChildProcess.h"
#include "platform/Processes.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace zv::fake {

class FakeMainLoop;

// Starts real children through the POSIX spawner and records what was asked. Ends are found by a
// pump on the loop (waitpid without blocking), so run the loop with runUntil() to see them.
// Children still running when this object goes away are killed (their group) and reaped.
class FakeProcesses final : public platform::Processes {
public:
    explicit FakeProcesses(FakeMainLoop& loop);
    ~FakeProcesses() override;
    FakeProcesses(const FakeProcesses&) = delete;
    FakeProcesses& operator=(const FakeProcesses&) = delete;

    // platform::Processes
    platform::Result<std::shared_ptr<platform::ChildProcess>> launch(
        const platform::ProcessSpec& spec, std::function<void(platform::ChildProcess&)> onTermination) override;
    int runCollectingOutput(const platform::ProcessSpec& spec, std::size_t limit,
        std::function<void(platform::Result<platform::CollectedOutput>)> completion) override;
    // killpg, recorded as (-processGroup, signal). Groups 0 and 1 are never signalled (they would
    // hit the test runner or everything): only recorded.
    void signalProcessGroup(int processGroup, int signalNumber) override;

    // Test control.
    // Every ProcessSpec given to launch() and runCollectingOutput(), in order, failed ones included.
    const std::vector<platform::ProcessSpec>& launchedSpecs() const { return m_launchedSpecs; }
    // The next launch() or runCollectingOutput() fails with this error instead of starting.
    void failNextLaunch(platform::Error error) { m_nextFailure = std::move(error); }
    // Every signal sent: (pid, signal) for a child, (-group, signal) for a group.
    const std::vector<std::pair<int, int>>& signalsSent() const { return m_signalsSent; }
    // The children launched, in order.
    const std::vector<std::shared_ptr<FakeChildProcess>>& children() const { return m_children; }

private:
    friend class FakeChildProcess;

    void sendSignal(FakeChildProcess& child, int signalNumber);
    bool reapChildren();

    FakeMainLoop& m_loop;
    std::vector<platform::ProcessSpec> m_launchedSpecs;
    std::optional<platform::Error> m_nextFailure;
    std::vector<std::pair<int, int>> m_signalsSent;
    std::vector<std::shared_ptr<FakeChildProcess>> m_children;
};

} // namespace zv::fake
