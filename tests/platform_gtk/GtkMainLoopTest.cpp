#include "platform/gtk/GtkMainLoop.h"
#include "GtkTestSupport.h"

#include <atomic>
#include <memory>
#include <thread>

using namespace zv;
using zv::gtk::testing::runUntil;

TEST(GtkMainLoopTest, PostFromAnotherThreadRunsOnTheMainThread)
{
    gtk::GtkMainLoop loop;
    std::thread::id ranOn;
    std::thread poster([&] { loop.post([&] { ranOn = std::this_thread::get_id(); }); });
    poster.join();
    ASSERT_TRUE(runUntil([&] { return ranOn != std::thread::id(); }));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(GtkMainLoopTest, OneShotFiresOnceAndThenIsInvalid)
{
    gtk::GtkMainLoop loop;
    int fired = 0;
    auto timer = loop.after(0.02, [&] { ++fired; });
    EXPECT_TRUE(timer->isValid());
    ASSERT_TRUE(runUntil([&] { return fired > 0; }));
    gtk::testing::spin(0.1);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(timer->isValid());
    timer->invalidate();
    timer->invalidate();
}

TEST(GtkMainLoopTest, InvalidatedTimersNeverFireEvenFromInsideTheirTask)
{
    gtk::GtkMainLoop loop;
    int oneShot = 0;
    auto cancelled = loop.after(0.02, [&] { ++oneShot; });
    cancelled->invalidate();
    EXPECT_FALSE(cancelled->isValid());

    int ticks = 0;
    std::shared_ptr<platform::Timer> repeating;
    repeating = loop.every(0.01, [&] {
        if (++ticks == 3)
            repeating->invalidate();
    });
    gtk::testing::spin(0.3);
    EXPECT_EQ(oneShot, 0);
    EXPECT_EQ(ticks, 3);
    EXPECT_FALSE(repeating->isValid());
}

TEST(GtkMainLoopTest, DroppingTheHandleKeepsTheTimer)
{
    gtk::GtkMainLoop loop;
    bool fired = false;
    loop.after(0.02, [&] { fired = true; });
    EXPECT_TRUE(runUntil([&] { return fired; }, 2));
}

TEST(GtkMainLoopTest, RunForReturnsAfterItsTimeAndRunsDueWork)
{
    gtk::GtkMainLoop loop;
    bool ran = false;
    auto timer = loop.after(0.05, [&] { ran = true; });
    gint64 start = g_get_monotonic_time();
    loop.runFor(0.2);
    double elapsed = static_cast<double>(g_get_monotonic_time() - start) / G_USEC_PER_SEC;
    EXPECT_TRUE(ran);
    EXPECT_GE(elapsed, 0.19);
    EXPECT_LT(elapsed, 1.0);
}

TEST(GtkMainLoopTest, BackgroundWorkRunsOffTheMainThreadAndPostsBack)
{
    gtk::GtkMainLoop loop;
    std::atomic<bool> offMain { false };
    bool delivered = false;
    auto mainThread = std::this_thread::get_id();
    loop.runInBackground([&] {
        offMain = std::this_thread::get_id() != mainThread;
        loop.post([&] { delivered = true; });
    });
    ASSERT_TRUE(runUntil([&] { return delivered; }));
    EXPECT_TRUE(offMain);
}

TEST(GtkMainLoopTest, NowIsTheWallClock)
{
    gtk::GtkMainLoop loop;
    EXPECT_NEAR(loop.now(), static_cast<double>(time(nullptr)), 2.0);
}

TEST(GtkMainLoopTest, CancelPendingDropsEveryScheduledTaskWithWhatItHoldsWhileOtherThreadsPost)
{
    gtk::GtkMainLoop loop;
    std::atomic<int> ran { 0 };
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> heldWeakly = held;
    auto timer = loop.after(0.05, [&ran, held] { ++ran; });
    loop.every(0.05, [&ran, held] { ++ran; });
    loop.post([&ran, held] { ++ran; });
    held.reset();

    // Posts arriving from another thread while the loop cancels: each is either dropped or runs,
    // and none trips GLib.
    std::atomic<bool> stop { false };
    std::atomic<int> posted { 0 };
    std::atomic<int> postedRan { 0 };
    std::thread poster([&] {
        while (!stop) {
            loop.post([&postedRan] { ++postedRan; });
            ++posted;
        }
    });
    while (posted < 500)
        loop.cancelPending();
    stop = true;
    poster.join();
    loop.cancelPending();

    EXPECT_TRUE(heldWeakly.expired());
    EXPECT_FALSE(timer->isValid());
    gtk::testing::spin(0.2);
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(postedRan, 0);
    // The loop keeps working afterwards.
    bool later = false;
    loop.post([&] { later = true; });
    EXPECT_TRUE(runUntil([&] { return later; }));
}
