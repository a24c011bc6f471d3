#pragma once

#include "Error.h"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zv::platform {

// How a child ended: its exit status, or the signal that ended it.
struct ExitStatus {
    enum class Reason { Exit, UncaughtSignal };
    Reason reason = Reason::Exit;
    int status = 0; // exit code, or signal number

    bool operator==(const ExitStatus&) const = default;
};

using Environment = std::map<std::string, std::string>;

struct ProcessSpec {
    std::string executable;
    std::vector<std::string> arguments; // without argv[0]
    Environment environment; // exactly this environment, nothing inherited
    std::optional<std::string> workingDirectory;
    // Standard output and standard error both go to this descriptor; -1 keeps the parent's.
    // Standard input is never redirected. No other descriptor reaches the child.
    int outputFd = -1;
    // The child leads a process group whose id is its pid.
    bool newProcessGroup = true;
};

class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    virtual int pid() const = 0;
    // True until the termination callback has been called.
    virtual bool isRunning() const = 0;
    // SIGTERM to the child; nothing once it has ended.
    virtual void terminate() = 0;
    // Any signal to the child; nothing once it has ended.
    virtual void signal(int signalNumber) = 0;
    // The exit status once it has ended.
    virtual std::optional<ExitStatus> exitStatus() const = 0;
};

struct CollectedOutput {
    ExitStatus status;
    std::string standardOutput;
    std::string standardError;
    // One stream went past the limit: reading stopped there, the child (and the group it leads)
    // was killed, and each stream holds at most the limit.
    bool overLimit = false;
};

class Processes {
public:
    virtual ~Processes() = default;

    // Starts a child. The termination callback runs once on the main loop when it ends.
    // A launch failure is returned at once (the platform's error, errno as the code).
    virtual Result<std::shared_ptr<ChildProcess>> launch(
        const ProcessSpec& spec, std::function<void(ChildProcess&)> onTermination)
        = 0;

    // Starts a child with both output streams on pipes, reads them to their end (at most `limit`
    // bytes each) without blocking the main loop, and hands the result to `completion` on the main
    // loop. Returns the process group the child leads, to end it early; -1 when it leads none or did
    // not start.
    virtual int runCollectingOutput(
        const ProcessSpec& spec, std::size_t limit, std::function<void(Result<CollectedOutput>)> completion)
        = 0;

    // Signals a whole process group (killpg); errors are ignored.
    virtual void signalProcessGroup(int processGroup, int signalNumber) = 0;
};

} // namespace zv::platform
