#pragma once

#include <functional>
#include <memory>
#include <string>

namespace zv::platform {

// A scheduled piece of work on the main loop. Dropping the handle does not cancel it;
// invalidate() does. Invalidating twice, or after a one-shot fired, does nothing.
class Timer {
public:
    virtual ~Timer() = default;
    virtual void invalidate() = 0;
    virtual bool isValid() const = 0;
};

// A watch on one file (see MainLoop::watchFile). Like a timer, dropping the handle does not end
// the watch; invalidate() does. Invalidating twice does nothing.
class FileWatch {
public:
    virtual ~FileWatch() = default;
    virtual void invalidate() = 0;
    virtual bool isValid() const = 0;
};

enum class TimerMode {
    // Like a default-mode run-loop timer: ticks are skipped while an application-modal
    // alert or panel runs a nested loop (modalDepth() > 0).
    Default,
    // Keeps firing inside nested modal loops.
    Common,
};

// The one main loop everything runs on. All callbacks are delivered on the main thread.
class MainLoop {
public:
    using Task = std::function<void()>;

    virtual ~MainLoop() = default;

    // Runs the task on the main loop soon. The only member that may be called from any thread.
    virtual void post(Task task) = 0;

    // Delayed work: runs once after `seconds`. Not paused by modal loops.
    virtual std::shared_ptr<Timer> after(double seconds, Task task) = 0;

    // A repeating timer, first firing `seconds` from now.
    virtual std::shared_ptr<Timer> every(double seconds, Task task, TimerMode mode = TimerMode::Default) = 0;

    // Runs `onChange` on the main loop soon after the file at `path` may have changed: created,
    // renamed or moved into place, written to, or removed. Its folder must exist. A change may be
    // told more than once, or with the file still half written; the callback reads the file
    // itself. Where the platform cannot watch the folder, the watch never fires.
    virtual std::shared_ptr<FileWatch> watchFile(const std::string& path, Task onChange) = 0;

    // Wall-clock time in seconds since 1970-01-01 UTC. On the fake it is the virtual clock.
    virtual double now() const = 0;

    // Runs the loop for `seconds` and returns (the helper mode's linger).
    virtual void runFor(double seconds) = 0;

    // Runs `work` on a background thread; its result must be handed back with post().
    virtual void runInBackground(Task work) = 0;

    // How many application-modal loops are running right now.
    virtual int modalDepth() const = 0;
};

} // namespace zv::platform
