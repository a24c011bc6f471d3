/*
 * Runs posted tasks, timers, file-watch callbacks and pumps on the calling thread, against a clock
 * that moves only when told to. Each pass of runUntilIdle() or runUntil() drains the posted queue,
 * fires the timers already due and then polls the pumps. advance() does this around one timer at a
 * time, so work that a timer causes is finished before a later one fires. Handles and the loop
 * share their entries: cancelling only marks an entry, and the loop erases it later. Background
 * threads may use post(), which has a mutex; the timers, watches, pumps and clock belong to the
 * driving thread.
 */
#include "FakeMainLoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace zv::fake {

namespace {

// A guard against work that keeps re-posting itself: runUntilIdle() must end.
constexpr int kMaxIdlePasses = 1'000'000;
// Repeating timers fire at least this far apart, so that a zero interval cannot spin.
constexpr double kMinInterval = 0.001;

} // namespace

struct FakeMainLoop::TimerEntry {
    // An absolute time on the virtual clock, not a delay.
    double due = 0;
    double interval = 0; // 0 for a one-shot timer
    platform::TimerMode mode = platform::TimerMode::Common;
    Task task;
    std::uint64_t sequence = 0;
    bool valid = true;
};

struct FakeMainLoop::WatchEntry {
    std::string path;
    Task task;
    bool valid = true;
};

namespace {

// The handle on a timer or a watch the loop keeps: invalidating it drops the entry's task.
template <typename Handle, typename Entry> class EntryHandle final : public Handle {
public:
    explicit EntryHandle(std::shared_ptr<Entry> entry)
        : m_entry(std::move(entry))
    {
    }
    // The loop holds its own reference to the entry, so merely letting go of a handle cancels
    // nothing. Clearing the task also frees what it captured.
    void invalidate() override
    {
        m_entry->valid = false;
        m_entry->task = nullptr;
    }
    bool isValid() const override { return m_entry->valid; }

private:
    std::shared_ptr<Entry> m_entry;
};

} // namespace

FakeMainLoop::FakeMainLoop() = default;

FakeMainLoop::~FakeMainLoop()
{
    // Background work may still call post(), so the threads must end before the queue and its
    // mutex are destroyed. Work that never returns blocks here.
    for (auto& thread : m_threads)
        thread.join();
}

void FakeMainLoop::post(Task task)
{
    std::lock_guard lock(m_postMutex);
    m_posted.push_back(std::move(task));
}

std::shared_ptr<platform::Timer> FakeMainLoop::after(double seconds, Task task)
{
    return schedule(seconds, 0, platform::TimerMode::Common, std::move(task));
}

std::shared_ptr<platform::Timer> FakeMainLoop::every(double seconds, Task task, platform::TimerMode mode)
{
    // Only the repeat interval is raised: every(0) is due at once, then again 0.001 s later.
    return schedule(seconds, std::max(seconds, kMinInterval), mode, std::move(task));
}

std::shared_ptr<platform::Timer> FakeMainLoop::schedule(
    double seconds, double interval, platform::TimerMode mode, Task task)
{
    auto entry = std::make_shared<TimerEntry>();
    entry->due = m_now + std::max(seconds, 0.0);
    entry->interval = interval;
    entry->mode = mode;
    entry->task = std::move(task);
    entry->sequence = m_nextSequence++;
    m_timers.push_back(entry);
    return std::make_shared<EntryHandle<platform::Timer, TimerEntry>>(entry);
}

std::shared_ptr<platform::FileWatch> FakeMainLoop::watchFile(const std::string& path, Task onChange)
{
    auto entry = std::make_shared<WatchEntry>();
    entry->path = path;
    entry->task = std::move(onChange);
    m_watches.push_back(entry);
    return std::make_shared<EntryHandle<platform::FileWatch, WatchEntry>>(entry);
}

void FakeMainLoop::fileChanged(const std::string& path)
{
    std::erase_if(m_watches, [](const auto& entry) { return !entry->valid; });
    for (const auto& entry : m_watches) {
        if (entry->path != path)
            continue;
        // A watch ended before its turn comes tells nothing more.
        post([entry] {
            // A copy, because the callback may invalidate its own watch, which clears entry->task
            // while it runs.
            Task task = entry->task;
            if (entry->valid && task)
                task();
        });
    }
}

std::size_t FakeMainLoop::fileWatchCount(const std::string& path) const
{
    return static_cast<std::size_t>(std::count_if(m_watches.begin(), m_watches.end(),
        [&path](const auto& entry) { return entry->valid && entry->path == path; }));
}

double FakeMainLoop::now() const
{
    return m_now;
}

void FakeMainLoop::runFor(double seconds)
{
    advance(seconds);
}

void FakeMainLoop::runInBackground(Task work)
{
    m_threads.emplace_back(std::move(work));
}

int FakeMainLoop::modalDepth() const
{
    return m_modalDepth;
}

void FakeMainLoop::setModalDepth(int depth)
{
    m_modalDepth = depth;
}

void FakeMainLoop::advance(double seconds)
{
    // The end is fixed first, so a task that moves the clock itself does not lengthen the span.
    const double end = m_now + std::max(seconds, 0.0);
    runUntilIdle();
    while (fireNextTimer(end))
        runUntilIdle();
    m_now = std::max(m_now, end);
    runUntilIdle();
}

void FakeMainLoop::advanceClock(double seconds)
{
    m_now += std::max(seconds, 0.0);
}

void FakeMainLoop::runUntilIdle()
{
    for (int pass = 0; pass < kMaxIdlePasses; ++pass) {
        bool didWork = runPosted();
        while (fireNextTimer(m_now))
            didWork = true;
        // runPumps() stands on the left so that || cannot skip it when earlier work was done.
        didWork = runPumps() || didWork;
        if (!didWork)
            return;
    }
    ADD_FAILURE() << "FakeMainLoop::runUntilIdle: the loop never became idle";
}

bool FakeMainLoop::runPosted()
{
    bool didWork = false;
    for (;;) {
        Task task;
        {
            // The lock covers only the removal. The task runs without it, since it may call
            // post(), which takes the same mutex.
            std::lock_guard lock(m_postMutex);
            if (m_posted.empty())
                return didWork;
            task = std::move(m_posted.front());
            m_posted.pop_front();
        }
        didWork = true;
        if (task)
            task();
    }
}

bool FakeMainLoop::fireNextTimer(double limit)
{
    std::erase_if(m_timers, [](const auto& entry) { return !entry->valid; });
    auto next = std::min_element(m_timers.begin(), m_timers.end(), [](const auto& a, const auto& b) {
        return a->due < b->due || (a->due == b->due && a->sequence < b->sequence);
    });
    if (next == m_timers.end() || (*next)->due > limit)
        return false;

    // Keeps the entry alive and reachable: the task may schedule timers, which can invalidate the
    // iterator.
    auto entry = *next;
    // Time never runs backwards: a timer left behind by advanceClock() fires at the current time.
    m_now = std::max(m_now, entry->due);
    // A skipped timer still uses up its turn: it is rescheduled or ended as usual and counts as
    // work.
    const bool skip = entry->mode == platform::TimerMode::Default && m_modalDepth > 0;
    // The task is copied and the entry updated before the call, so a task can invalidate its own
    // timer without destroying the function that is running.
    Task task = entry->task;
    if (entry->interval > 0) {
        // Like a real loop, a late repeating timer does not catch up on missed ticks.
        entry->due = m_now + entry->interval;
        // A new number puts it behind timers already waiting for the same time. With every(2) and
        // then after(4), both are due at 4, and the one-shot fires first.
        entry->sequence = m_nextSequence++;
    } else {
        entry->valid = false;
        entry->task = nullptr;
    }
    if (!skip && task)
        task();
    return true;
}

bool FakeMainLoop::runPumps()
{
    bool didWork = false;
    // Pumps may add pumps; iterate by index over a stable count.
    const std::size_t count = m_pumps.size();
    for (std::size_t i = 0; i < count; ++i)
        didWork = m_pumps[i]() || didWork;
    return didWork;
}

std::size_t FakeMainLoop::pendingTaskCount() const
{
    std::size_t count = 0;
    {
        std::lock_guard lock(m_postMutex);
        count = m_posted.size();
    }
    return count + static_cast<std::size_t>(std::count_if(m_timers.begin(), m_timers.end(), [](const auto& entry) {
        return entry->valid;
    }));
}

void FakeMainLoop::addPump(std::function<bool()> pump)
{
    m_pumps.push_back(std::move(pump));
}

bool FakeMainLoop::runUntil(std::function<bool()> condition, double realSeconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(realSeconds);
    for (;;) {
        // Checked before any work, so a condition that already holds runs nothing.
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        bool didWork = runPosted();
        while (fireNextTimer(m_now))
            didWork = true;
        didWork = runPumps() || didWork;
        if (!didWork)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace zv::fake
