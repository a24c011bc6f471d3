/*
 * Checks the main loop's timers, posted tasks, background work and file watches against real time,
 * threads and files. Tasks run only while the loop is turned, so a test schedules its work, then
 * turns the loop with runUntil, spin or runFor, and afterwards reads what the tasks stored in its
 * locals. Values that a second thread writes are atomic; the rest stay on the main thread. The
 * file watch tests record the file's content at each notice and compare that record with what was
 * written.
 */
#include "platform/gtk/GtkMainLoop.h"
#include "GtkTestSupport.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace zv;
using zv::gtk::testing::runUntil;

TEST(GtkMainLoopTest, PostFromAnotherThreadRunsOnTheMainThread)
{
    gtk::GtkMainLoop loop;
    std::thread::id ranOn;
    std::thread poster([&] { loop.post([&] { ranOn = std::this_thread::get_id(); }); });
    // The post is complete before the loop turns; until the task runs, ranOn keeps the default id,
    // which stands for no thread.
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
    // Five times the delay, room for a second firing if there were one.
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
    // Declared ahead of its task, which captures it by reference to end the timer from inside; it
    // is assigned before the loop first turns. In 0.3 s a 0.01 s timer could tick many more times
    // than 3.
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
    // Monotonic microseconds, so a clock change does not matter: 200000 becomes 0.2, and 0.19
    // leaves a little slack.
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
    // time() counts whole seconds and can lag by almost 1, which the tolerance of 2 covers.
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
    // From here only the scheduled tasks keep the value alive, so its expiry shows that their
    // closures were destroyed, including that of the repeating timer whose handle was dropped.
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
    // The poster has to be finished before the last cancel; a post made after it could run in the
    // spin below.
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

namespace {

// What the file held each time its watch told of a change ("-" while missing).
struct Sightings {
    explicit Sightings(std::string path)
        : path(std::move(path))
    {
    }
    void see()
    {
        std::ifstream in(path);
        seen.push_back(in ? std::string(std::istreambuf_iterator<char>(in), {}) : "-");
    }
    // Searches the whole record, since one write may be told of more than once.
    bool saw(const std::string& content) const { return std::find(seen.begin(), seen.end(), content) != seen.end(); }

    std::string path;
    std::vector<std::string> seen;
};

void writePlainly(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::trunc) << content;
}

void writeAtomically(const std::string& path, const std::string& content)
{
    // A rename within one folder replaces the target in a single step, so no reader meets a
    // half-written file under the final name.
    writePlainly(path + ".tmp", content);
    ASSERT_EQ(std::rename((path + ".tmp").c_str(), path.c_str()), 0);
}

} // namespace

TEST(GtkMainLoopTest, FileWatchTellsOfAFileWrittenInPlaceOrRenamedIntoIt)
{
    gtk::GtkMainLoop loop;
    gtk::testing::TemporaryFolder folder;
    const auto path = folder.path() + "/launch.json";
    Sightings sightings(path);
    auto watch = loop.watchFile(path, [&] { sightings.see(); });
    EXPECT_TRUE(watch->isValid());

    // Other files of the folder, the temporary copy among them, tell nothing: the first sighting
    // finds the file in place.
    writePlainly(folder.path() + "/engine.log", "started");
    writeAtomically(path, "renamed in");
    ASSERT_TRUE(runUntil([&] { return sightings.saw("renamed in"); }));
    EXPECT_EQ(sightings.seen.front(), "renamed in");
    // Each change is awaited before the next: the content is read when the notice arrives, and a
    // later write would hide an earlier one.
    writePlainly(path, "written");
    ASSERT_TRUE(runUntil([&] { return sightings.saw("written"); }));
    ASSERT_EQ(std::remove(path.c_str()), 0);
    ASSERT_TRUE(runUntil([&] { return sightings.saw("-"); }));
    writePlainly(path, "created");
    ASSERT_TRUE(runUntil([&] { return sightings.saw("created"); }));
    writeAtomically(path, "replaced");
    ASSERT_TRUE(runUntil([&] { return sightings.saw("replaced"); }));

    watch->invalidate();
    watch->invalidate();
    EXPECT_FALSE(watch->isValid());
}

TEST(GtkMainLoopTest, AnEndedFileWatchTellsNothingMoreEvenWhenItEndsItselfOrTheLoopCancels)
{
    gtk::GtkMainLoop loop;
    gtk::testing::TemporaryFolder folder;
    const auto path = folder.path() + "/launch.json";
    // A second watch tells when a change has arrived.
    Sightings witness(path);
    auto witnessWatch = loop.watchFile(path, [&] { witness.see(); });

    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> heldWeakly = held;
    int selfEnding = 0;
    std::shared_ptr<platform::FileWatch> ending;
    ending = loop.watchFile(path, [&, held] {
        ++selfEnding;
        ending->invalidate();
    });
    int dropped = 0;
    loop.watchFile(path, [&dropped, held] { ++dropped; });
    held.reset();

    writePlainly(path, "first");
    // Both are awaited because nothing fixes which watch is told first.
    ASSERT_TRUE(runUntil([&] { return witness.saw("first") && dropped > 0; }));
    EXPECT_EQ(selfEnding, 1);
    EXPECT_FALSE(ending->isValid());

    // Dropping the handle kept that watch until the loop cancelled everything pending.
    loop.cancelPending();
    EXPECT_TRUE(heldWeakly.expired());
    EXPECT_FALSE(witnessWatch->isValid());
    const int droppedBefore = dropped;
    // The cancel ended the first witness too, so a new one is needed to show that the second
    // change arrived.
    witnessWatch = loop.watchFile(path, [&] { witness.see(); });
    writeAtomically(path, "second");
    ASSERT_TRUE(runUntil([&] { return witness.saw("second"); }));
    gtk::testing::spin(0.1);
    EXPECT_EQ(selfEnding, 1);
    EXPECT_EQ(dropped, droppedBefore);
}
