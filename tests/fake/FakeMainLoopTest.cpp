/*
 * Pins down the order and timing of work on a fake main loop whose clock the tests move by hand.
 * advance() moves the time and runs timers and posted work on the way, runUntilIdle() runs what is
 * already due, and advanceClock() moves the time without running anything. Work done on a
 * background thread comes back through post() and runs when the main thread drives the loop.
 */
#include "support/FakeMainLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

using zv::fake::FakeMainLoop;
using zv::platform::TimerMode;

namespace {

// One run of a callback, with the time since the test began. The defaulted equality compares the
// times exactly and lets whole vectors be compared.
struct Firing {
    std::string name;
    double at;
    bool operator==(const Firing&) const = default;
};

} // namespace

TEST(FakeMainLoopTest, AdvanceRunsTimersInDueOrderAtTheirDueTimes)
{
    FakeMainLoop loop;
    const double start = loop.now();
    std::vector<Firing> firings;
    // The returned callback copies name, since the parameter is gone by the time a timer fires.
    auto record = [&](std::string name) {
        return [&firings, &loop, start, name] { firings.push_back({ name, loop.now() - start }); };
    };

    auto tick = loop.every(1.0, record("tick"), TimerMode::Common);
    // The handles of the one-shot timers are dropped here, and the timers still fire.
    loop.after(2.5, record("once"));
    loop.after(1.0, record("tie")); // same due time as the first tick, scheduled later
    loop.post(record("posted"));

    loop.advance(3.2);

    // At 1 the tick comes before the tie because it was scheduled first. 2.5 falls between two
    // ticks, and the tick due at 4 lies past 3.2.
    const std::vector<Firing> expected { { "posted", 0 }, { "tick", 1 }, { "tie", 1 }, { "tick", 2 }, { "once", 2.5 },
        { "tick", 3 } };
    EXPECT_EQ(firings, expected);
    EXPECT_NEAR(loop.now() - start, 3.2, 1e-6);
    EXPECT_TRUE(tick->isValid());
    // The repeating timer is the one task left.
    EXPECT_EQ(loop.pendingTaskCount(), 1u);
}

TEST(FakeMainLoopTest, WorkScheduledByATimerRunsWithinTheSameAdvance)
{
    FakeMainLoop loop;
    const double start = loop.now();
    std::vector<double> times;
    loop.after(1, [&] {
        loop.post([&] { times.push_back(loop.now() - start); });
        loop.after(0.5, [&] { times.push_back(loop.now() - start); });
    });
    loop.advance(2);
    // The posted work runs at 1, the time of the timer that posted it. The inner delay counts from
    // there, not from the end of the advance: 1 + 0.5 = 1.5.
    EXPECT_EQ(times, (std::vector<double> { 1, 1.5 }));
}

TEST(FakeMainLoopTest, DefaultTimersSkipTicksWhileModalCommonOnesDoNot)
{
    FakeMainLoop loop;
    int defaultTicks = 0;
    int commonTicks = 0;
    int onceRuns = 0;
    auto defaultTimer = loop.every(1, [&] { ++defaultTicks; });
    auto commonTimer = loop.every(
        1, [&] { ++commonTicks; }, TimerMode::Common);

    loop.setModalDepth(1);
    loop.after(0.5, [&] { ++onceRuns; });
    loop.advance(2);
    EXPECT_EQ(defaultTicks, 0);
    EXPECT_EQ(commonTicks, 2);
    // A one-shot timer set without a mode runs at modal depth 1, where the default repeating timer
    // does not.
    EXPECT_EQ(onceRuns, 1);

    loop.setModalDepth(0);
    loop.advance(1);
    // The ticks missed at 1 and 2 are dropped, not saved up, so the third second adds just one.
    EXPECT_EQ(defaultTicks, 1);
    EXPECT_EQ(commonTicks, 3);
}

TEST(FakeMainLoopTest, InvalidatedTimersNeverFireAgain)
{
    FakeMainLoop loop;
    int repeats = 0;
    int onceRuns = 0;
    // Declared before it is assigned because the callback refers to it, to stop its own timer from
    // within a run.
    std::shared_ptr<zv::platform::Timer> repeating;
    repeating = loop.every(1, [&] {
        if (++repeats == 2)
            repeating->invalidate();
    });
    auto once = loop.after(1, [&] { ++onceRuns; });
    once->invalidate();
    // A second call must change nothing.
    once->invalidate();

    loop.advance(10);
    EXPECT_EQ(repeats, 2);
    EXPECT_EQ(onceRuns, 0);
    EXPECT_FALSE(repeating->isValid());
    EXPECT_FALSE(once->isValid());
    EXPECT_EQ(loop.pendingTaskCount(), 0u);

    auto fired = loop.after(1, [] {});
    loop.advance(1);
    // A one-shot timer becomes invalid by firing, without a call to invalidate().
    EXPECT_FALSE(fired->isValid());
}

TEST(FakeMainLoopTest, RunUntilIdleAndAdvanceClockDoNotRunFutureWork)
{
    FakeMainLoop loop;
    int runs = 0;
    loop.after(5, [&] { ++runs; });
    loop.runUntilIdle();
    loop.advanceClock(10);
    // The clock is now past the due time of 5, but the timer waits for the next run of the loop.
    EXPECT_EQ(runs, 0);
    loop.runUntilIdle();
    EXPECT_EQ(runs, 1);
}

TEST(FakeMainLoopTest, BackgroundResultsComeBackThroughPost)
{
    FakeMainLoop loop;
    const auto mainThread = std::this_thread::get_id();
    std::thread::id workThread;
    std::thread::id resultThread;
    // Set by the posted work rather than the background work, so the wait ends only once the
    // result is back.
    bool done = false;
    loop.runInBackground([&] {
        workThread = std::this_thread::get_id();
        loop.post([&] {
            resultThread = std::this_thread::get_id();
            done = true;
        });
    });
    const double before = loop.now();
    ASSERT_TRUE(loop.runUntil([&] { return done; }));
    EXPECT_NE(workThread, mainThread);
    EXPECT_EQ(resultThread, mainThread);
    // Waiting for a real thread leaves the fake clock where it was.
    EXPECT_EQ(loop.now(), before);
}
