/*
 * Checks how the fake application turns a delegate's answers to a quit request into a terminated,
 * refused or waiting state. A scripted delegate hands back one reply per request and counts its
 * calls. The table test starts the application, requests termination, may give a delayed answer
 * and compares counters with state; the second test plays one delayed answer through the main loop
 * to see that `run` returns.
 */
#include "support/FakeApplication.h"
#include "support/FakeMainLoop.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using zv::fake::FakeApplication;
using zv::fake::FakeMainLoop;
using zv::platform::TerminateReply;

namespace {

// Answers each request with the next scripted reply; `inside` runs within the call.
class ScriptedDelegate final : public zv::platform::ApplicationDelegate {
public:
    std::vector<TerminateReply> replies;
    std::function<void()> inside;
    int launched = 0;
    int asked = 0;
    int willTerminate = 0;

    void applicationDidFinishLaunching() override { ++launched; }
    TerminateReply applicationShouldTerminate() override
    {
        // Emptied before it runs, so it acts in the first request only, and a nested request from
        // within it wouldn't start it again.
        if (inside)
            std::exchange(inside, nullptr)();
        // `at` throws if the application asks more often than the script has replies.
        return replies.at(static_cast<std::size_t>(asked++));
    }
    void applicationWillTerminate() override { ++willTerminate; }
    void applicationShouldHandleReopen() override { }
};

} // namespace

TEST(FakeApplicationTest, TerminateFollowsTheDelegatesAnswers)
{
    struct Case {
        const char* name;
        std::vector<TerminateReply> replies; // one request per reply
        std::optional<bool> earlyAnswer; // given inside the first delegate call
        std::optional<bool> laterAnswer; // given after all requests
        bool terminated;
        bool pending;
    };
    // A Later reply leaves the request waiting, and one answer settles it even if two requests
    // were made. An answer given inside the delegate call comes before Later is returned, yet it
    // must still count. A later Cancel refuses its own request but leaves the earlier one waiting.
    const Case cases[] = {
        { "now", { TerminateReply::Now }, {}, {}, true, false },
        { "cancel", { TerminateReply::Cancel }, {}, {}, false, false },
        { "later", { TerminateReply::Later }, {}, {}, false, true },
        { "later then yes", { TerminateReply::Later }, {}, true, true, false },
        { "later then no", { TerminateReply::Later }, {}, false, false, false },
        { "early no inside the delegate", { TerminateReply::Later }, false, {}, false, false },
        { "early yes inside the delegate", { TerminateReply::Later }, true, {}, true, false },
        { "two requests, one reply", { TerminateReply::Later, TerminateReply::Later }, {}, true, true, false },
        { "cancel keeps a waiting request", { TerminateReply::Later, TerminateReply::Cancel }, {}, {}, false, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMainLoop loop;
        FakeApplication application(loop);
        ScriptedDelegate delegate;
        delegate.replies = c.replies;
        if (c.earlyAnswer)
            delegate.inside = [&] { application.replyToApplicationShouldTerminate(*c.earlyAnswer); };
        application.start(delegate);
        EXPECT_EQ(delegate.launched, 1);

        for (std::size_t i = 0; i < c.replies.size(); ++i)
            application.terminate();
        if (c.laterAnswer)
            application.replyToApplicationShouldTerminate(*c.laterAnswer);

        // Each request reaches the delegate, also while an earlier one is waiting.
        EXPECT_EQ(delegate.asked, static_cast<int>(c.replies.size()));
        EXPECT_EQ(application.terminateRequests(), static_cast<int>(c.replies.size()));
        EXPECT_EQ(application.terminated(), c.terminated);
        EXPECT_EQ(delegate.willTerminate, c.terminated ? 1 : 0);
        EXPECT_EQ(application.pendingTermination(), c.pending);

        // A stray reply once nothing waits changes nothing.
        if (!c.pending) {
            // Left out for waiting rows, where this reply would be a real answer and end the
            // application.
            application.replyToApplicationShouldTerminate(true);
            EXPECT_EQ(application.terminated(), c.terminated);
        }
    }
}

TEST(FakeApplicationTest, RunReturnsOnceTerminated)
{
    FakeMainLoop loop;
    FakeApplication application(loop);
    ScriptedDelegate delegate;
    delegate.replies = { TerminateReply::Later };
    // Both steps are queued before `run`, so they execute in its loop: the first leaves the
    // request waiting, the second grants it. If termination didn't stop the loop, `run` couldn't
    // return its 0.
    loop.post([&] { application.terminate(); });
    loop.post([&] { application.replyToApplicationShouldTerminate(true); });
    EXPECT_EQ(application.run(delegate), 0);
    EXPECT_TRUE(application.terminated());
    EXPECT_EQ(delegate.willTerminate, 1);
}
