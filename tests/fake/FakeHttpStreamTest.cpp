/*
 * Checks how a fake HTTP session delivers a streamed reply to its callbacks. A test queues a
 * reply, or answers a transfer left pending, and then runs the loop; the callbacks write what they
 * get into a struct held by reference. Success, a refused head, a cancel and a queued error all
 * end in the finished callback, which is where a caller learns the outcome.
 */
#include "support/FakeHttpSession.h"
#include "support/FakeMainLoop.h"

#include <gtest/gtest.h>

namespace {

using namespace zv;

// What one transfer reported. The callbacks keep a reference to it, so it must outlive every loop
// run that may still call them.
struct Seen {
    int status = 0;
    std::string body;
    // Unset until onFinished runs; the inner Result then tells success from error.
    std::optional<platform::Result<void>> finished;
};

// With acceptHead false, onResponse still notes the status and then refuses the rest of the reply.
platform::HttpStreamCallbacks record(Seen& seen, bool acceptHead = true)
{
    platform::HttpStreamCallbacks callbacks;
    callbacks.onResponse = [&seen, acceptHead](const platform::HttpResponse& head) {
        seen.status = head.status;
        return acceptHead;
    };
    callbacks.onData = [&seen](std::string_view bytes) {
        seen.body.append(bytes);
        return true;
    };
    callbacks.onFinished = [&seen](platform::Result<void> result) { seen.finished = result; };
    return callbacks;
}

TEST(FakeHttpStream, AnswersFromTheQueueOnTheLoop)
{
    fake::FakeMainLoop loop;
    fake::FakeHttpSession session(loop, {});
    session.queueResponse(platform::HttpResponse { 206, "tail", { { "Content-Range", "bytes 4-7/8" } } });
    Seen seen;
    platform::HttpStreamRequest request;
    request.url = "https://example.invalid/a";
    request.headers = { { "Range", "bytes=4-" } };
    session.stream(request, record(seen));
    // Even with a reply already queued, nothing may finish before the loop runs.
    EXPECT_FALSE(seen.finished.has_value());
    loop.runUntilIdle();
    ASSERT_TRUE(seen.finished.has_value());
    EXPECT_TRUE(seen.finished->has_value());
    EXPECT_EQ(seen.status, 206);
    EXPECT_EQ(seen.body, "tail");
    ASSERT_EQ(session.requests().size(), 1u);
    // The request set no method, so it is recorded as GET.
    EXPECT_EQ(session.requests()[0].method, "GET");
    EXPECT_EQ(session.requests()[0].headers[0].second, "bytes=4-");
}

TEST(FakeHttpStream, StopCancelAndErrorsFinishWithAnError)
{
    fake::FakeMainLoop loop;
    fake::FakeHttpSession session(loop, {});
    session.queueResponse(platform::HttpResponse { 302, "", {} });
    Seen stopped;
    session.stream({}, record(stopped, false));
    loop.runUntilIdle();
    ASSERT_TRUE(stopped.finished.has_value());
    ASSERT_FALSE(stopped.finished->has_value());
    EXPECT_TRUE(stopped.finished->error().isCancelled());
    EXPECT_TRUE(stopped.body.empty());

    Seen cancelled;
    // The transfer above used up the queue, so this one waits for answerPending().
    auto transfer = session.stream({}, record(cancelled));
    EXPECT_EQ(session.pendingCount(), 1u);
    transfer->cancel();
    // The reply comes after the cancel, so its 200 must not reach onResponse and status keeps its
    // initial 0.
    session.answerPending(0, platform::HttpResponse { 200, "late", {} });
    loop.runUntilIdle();
    ASSERT_TRUE(cancelled.finished.has_value());
    EXPECT_TRUE(cancelled.finished->error().isCancelled());
    EXPECT_EQ(cancelled.status, 0);

    session.queueResponse(platform::fail(platform::Error::kNetworkDomain, platform::Error::kTimedOut, "late"));
    Seen failed;
    session.stream({}, record(failed));
    loop.runUntilIdle();
    ASSERT_TRUE(failed.finished.has_value());
    // A queued error arrives with its own code, unlike the two cancellations above.
    EXPECT_EQ(failed.finished->error().code, platform::Error::kTimedOut);
}

} // namespace
