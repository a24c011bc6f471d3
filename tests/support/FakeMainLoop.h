#pragma once

#include "platform/MainLoop.h"

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zv::fake {

// A main loop on a virtual clock. Nothing runs by itself: the test drives it with advance(),
// runUntilIdle() or runUntil(). Timers fire in the order of their due times (ties in the order
// they were scheduled), and each sees its own due time as now().
class FakeMainLoop final : public platform::MainLoop {
public:
    static constexpr double kStartTime = 1'800'000'000.0;

    FakeMainLoop();
    ~FakeMainLoop() override;
    FakeMainLoop(const FakeMainLoop&) = delete;
    FakeMainLoop& operator=(const FakeMainLoop&) = delete;

    // platform::MainLoop
    void post(Task task) override;
    std::shared_ptr<platform::Timer> after(double seconds, Task task) override;
    std::shared_ptr<platform::Timer> every(
        double seconds, Task task, platform::TimerMode mode = platform::TimerMode::Default) override;
    // Nothing watches the file system: the test tells of a change with fileChanged().
    std::shared_ptr<platform::FileWatch> watchFile(const std::string& path, Task onChange) override;
    double now() const override;
    // The same as advance(seconds).
    void runFor(double seconds) override;
    // Runs `work` on a real thread; whatever it posts comes back through runUntilIdle()/runUntil().
    void runInBackground(Task work) override;
    int modalDepth() const override;

    // Runs everything that falls due within `seconds`, in time order, then sets the clock to the end.
    // Posted work and pumps run between timer firings (see runUntilIdle()).
    void advance(double seconds);
    // Runs posted work, timers already due and the pumps until none of them does anything.
    // Virtual time does not move.
    void runUntilIdle();
    // Moves the clock without running anything.
    void advanceClock(double seconds);
    // Posted tasks not yet run plus timers still scheduled.
    std::size_t pendingTaskCount() const;

    // A pump polls for real events (child processes, background results) and returns true when
    // it did something. Pumps must not block.
    void addPump(std::function<bool()> pump);
    // Runs posted work, due timers and pumps, without moving virtual time, until `condition`
    // holds or `realSeconds` of real time have passed. Returns the condition.
    bool runUntil(std::function<bool()> condition, double realSeconds = 10);

    void setModalDepth(int depth);

    // Tells the watches of `path` that it changed: each valid one runs its callback as posted
    // work (runUntilIdle() runs it; virtual time need not move).
    void fileChanged(const std::string& path);
    // The watches of `path` that are still valid.
    std::size_t fileWatchCount(const std::string& path) const;

private:
    struct TimerEntry;
    struct WatchEntry;

    std::shared_ptr<platform::Timer> schedule(double seconds, double interval, platform::TimerMode mode, Task task);
    bool runPosted();
    // Fires the earliest valid timer due at or before `limit`; false when there is none.
    bool fireNextTimer(double limit);
    bool runPumps();

    mutable std::mutex m_postMutex;
    std::deque<Task> m_posted;
    std::vector<std::shared_ptr<TimerEntry>> m_timers;
    std::vector<std::shared_ptr<WatchEntry>> m_watches;
    std::vector<std::function<bool()>> m_pumps;
    std::vector<std::thread> m_threads;
    double m_now = kStartTime;
    std::uint64_t m_nextSequence = 0;
    int m_modalDepth = 0;
};

} // namespace zv::fake
