/*
 * Stands in for an HTTP session without touching the network. send() records the request and picks
 * an answer: a cancelled error after invalidation, else the session's own queue, else the shared
 * one. With none of these, the request waits in m_pending for answerPending() or
 * invalidateAndCancel(). stream() goes through send() too and splits the single answer into the
 * transfer's callbacks.
 */
#include "FakeHttpSession.h"

#include "FakeMainLoop.h"

#include <gtest/gtest.h>

namespace zv::fake {

namespace {

platform::Result<platform::HttpResponse> cancelled()
{
    return platform::fail(platform::Error::kNetworkDomain, platform::Error::kCancelled, "The request was cancelled.");
}

} // namespace

FakeHttpSession::FakeHttpSession(
    FakeMainLoop& loop, platform::HttpConfiguration configuration, std::shared_ptr<ResponseQueue> sharedQueue)
    : m_loop(loop)
    , m_configuration(std::move(configuration))
    , m_sharedQueue(std::move(sharedQueue))
{
}

void FakeHttpSession::send(
    platform::HttpRequest request, std::function<void(platform::Result<platform::HttpResponse>)> completion)
{
    // A copy, because the request may move into m_pending below. Requests sent after invalidation
    // are recorded as well.
    m_requests.push_back(request);
    std::optional<platform::Result<platform::HttpResponse>> answer;
    if (m_invalidated) {
        answer = cancelled();
    } else if (!m_queue.empty()) {
        answer = std::move(m_queue.front());
        m_queue.pop_front();
    } else if (m_sharedQueue && !m_sharedQueue->empty()) {
        answer = std::move(m_sharedQueue->front());
        m_sharedQueue->pop_front();
    }
    if (!answer) {
        m_pending.push_back(Pending { std::move(request), std::move(completion) });
        return;
    }
    m_loop.post([completion = std::move(completion), answer = std::move(*answer)] { completion(answer); });
}

namespace {

class FakeTransfer final : public platform::HttpTransfer {
public:
    // Sets a flag and no more: the request stays pending, and onFinished reports the cancellation
    // once an answer arrives.
    void cancel() override { cancelled = true; }
    bool cancelled = false;
};

} // namespace

std::shared_ptr<platform::HttpTransfer> FakeHttpSession::stream(
    platform::HttpStreamRequest request, platform::HttpStreamCallbacks callbacks)
{
    auto transfer = std::make_shared<FakeTransfer>();
    platform::HttpRequest plain;
    plain.method = "GET";
    plain.url = std::move(request.url);
    plain.headers = std::move(request.headers);
    // A total timeout of 0 or less gives way to the idle one: 0 and 30 record 30, while 120 and 30
    // record 120.
    plain.timeout = request.totalTimeout > 0 ? request.totalTimeout : request.idleTimeout;
    // The lambda shares ownership of the transfer, so the flag can still be read if the caller has
    // dropped its pointer.
    send(std::move(plain),
        [transfer, callbacks = std::move(callbacks)](platform::Result<platform::HttpResponse> answer) {
            if (transfer->cancelled)
                answer = cancelled();
            if (!answer) {
                if (callbacks.onFinished)
                    callbacks.onFinished(std::unexpected(answer.error()));
                return;
            }
            platform::HttpResponse head = *answer;
            head.body.clear();
            // A missing onResponse counts as consent. If it returns false, onData is skipped and
            // the transfer ends as cancelled.
            bool goOn = !callbacks.onResponse || callbacks.onResponse(head);
            if (goOn && !answer->body.empty() && callbacks.onData)
                goOn = callbacks.onData(answer->body);
            // The flag is checked again because a callback may have called cancel() and still
            // returned true.
            if (!goOn || transfer->cancelled) {
                if (callbacks.onFinished)
                    callbacks.onFinished(std::unexpected(cancelled().error()));
                return;
            }
            if (callbacks.onFinished)
                callbacks.onFinished({});
        });
    return transfer;
}

void FakeHttpSession::invalidateAndCancel()
{
    m_invalidated = true;
    // Taken out first, so pendingCount() is 0 at once, although the completions run later on the
    // loop.
    auto pending = std::move(m_pending);
    m_pending.clear();
    for (auto& request : pending)
        m_loop.post([completion = std::move(request.completion)] { completion(cancelled()); });
}

void FakeHttpSession::queueResponse(platform::Result<platform::HttpResponse> response)
{
    // Serves later sends; a request that is already pending does not pick it up.
    m_queue.push_back(std::move(response));
}

std::vector<platform::HttpRequest> FakeHttpSession::pendingRequests() const
{
    std::vector<platform::HttpRequest> requests;
    for (const auto& pending : m_pending)
        requests.push_back(pending.request);
    return requests;
}

void FakeHttpSession::answerPending(std::size_t index, platform::Result<platform::HttpResponse> result)
{
    if (index >= m_pending.size()) {
        ADD_FAILURE() << "No pending request " << index << " (" << m_pending.size() << " pending)";
        return;
    }
    auto completion = std::move(m_pending[index].completion);
    // Later requests move down by one, so answering index 0 twice answers the two oldest. The
    // completion is moved out first because erasing destroys the entry.
    m_pending.erase(m_pending.begin() + static_cast<std::ptrdiff_t>(index));
    m_loop.post([completion = std::move(completion), result = std::move(result)] { completion(result); });
}

} // namespace zv::fake
