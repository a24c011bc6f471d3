#pragma once

#include "platform/HttpSession.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

namespace zv::fake {

class FakeMainLoop;

// Records requests and answers them from a queue, or keeps them pending for the test.
// Completions always run on the loop (call runUntilIdle() after answering).
class FakeHttpSession final : public platform::HttpSession {
public:
    using ResponseQueue = std::deque<platform::Result<platform::HttpResponse>>;

    // `sharedQueue` (optional) is consulted when this session's own queue is empty.
    FakeHttpSession(FakeMainLoop& loop, platform::HttpConfiguration configuration,
        std::shared_ptr<ResponseQueue> sharedQueue = nullptr);

    // platform::HttpSession
    void send(platform::HttpRequest request,
        std::function<void(platform::Result<platform::HttpResponse>)> completion) override;
    // Recorded and answered like send() (method "GET"): the answer's status and headers, then its
    // body in one piece, then the end; an error answer finishes the transfer with that error.
    std::shared_ptr<platform::HttpTransfer> stream(
        platform::HttpStreamRequest request, platform::HttpStreamCallbacks callbacks) override;
    // Every pending request completes with a cancelled error; later sends fail the same way.
    void invalidateAndCancel() override;

    // Test control.
    const platform::HttpConfiguration& configuration() const { return m_configuration; }
    // Every request sent, in order.
    const std::vector<platform::HttpRequest>& requests() const { return m_requests; }
    void queueResponse(platform::Result<platform::HttpResponse> response);
    std::size_t pendingCount() const { return m_pending.size(); }
    // The pending requests, oldest first.
    std::vector<platform::HttpRequest> pendingRequests() const;
    // Answers pending request `index` (of pendingRequests()) and removes it.
    void answerPending(std::size_t index, platform::Result<platform::HttpResponse> result);
    bool invalidated() const { return m_invalidated; }

private:
    struct Pending {
        platform::HttpRequest request;
        std::function<void(platform::Result<platform::HttpResponse>)> completion;
    };

    FakeMainLoop& m_loop;
    platform::HttpConfiguration m_configuration;
    std::shared_ptr<ResponseQueue> m_sharedQueue;
    ResponseQueue m_queue;
    std::vector<platform::HttpRequest> m_requests;
    std::vector<Pending> m_pending;
    bool m_invalidated = false;
};

} // namespace zv::fake
