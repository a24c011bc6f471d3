#pragma once

#include "platform/MainLoop.h"

#include <memory>

namespace zv::gtk {

// The GLib default main context as the application's main loop. Every callback runs on the
// thread that runs the default context. Timers of mode Default skip their ticks while
// modalDepth() > 0; the dialogs raise and lower that depth around their nested loops.
class GtkMainLoop final : public platform::MainLoop {
public:
    GtkMainLoop();
    ~GtkMainLoop() override;

    // MainLoop overrides.
    void post(Task task) override;
    std::shared_ptr<platform::Timer> after(double seconds, Task task) override;
    std::shared_ptr<platform::Timer> every(
        double seconds, Task task, platform::TimerMode mode = platform::TimerMode::Default) override;
    std::shared_ptr<platform::FileWatch> watchFile(const std::string& path, Task onChange) override;
    double now() const override;
    void runFor(double seconds) override;
    void runInBackground(Task work) override;
    int modalDepth() const override;

    // Runs the default context in a nested loop until `finished` returns true (checked after every
    // dispatch), counting it as an application-modal loop meanwhile. `cancel` gives the modal
    // dialog its cancel answer (so that `finished` turns true) when endModalLoops() asks.
    void runModalUntil(const std::function<bool()>& finished, const std::function<void()>& cancel = {});

    // Ends every nested modal loop running now with its cancel answer, innermost first: a
    // termination request must not wait for a person to close the dialogs. The loops return as
    // soon as the work on the stack above them has returned.
    void endModalLoops();

    // Drops every timer and posted task scheduled through this loop that has not run yet, and ends
    // every file watch, with whatever their tasks hold. Called when the application's run has ended: nothing scheduled
    // may call into an application that has finished. Main thread only.
    void cancelPending();

    // State the timers share with the loop (they may outlive it).
    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

// Runs a task, reporting (never propagating) an exception: nothing may unwind through a GLib callback.
void invokeGuarded(const std::function<void()>& task) noexcept;

} // namespace zv::gtk
