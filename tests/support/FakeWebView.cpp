/*
 * Stands in for a web view by writing down what the application asks of it and letting a test act
 * as the page. Script calls with a completion wait in m_pendingCalls until a test answers or drops
 * them by index; an answer is posted to the loop, so the completion runs only when the loop does.
 * Messages and navigation events go the other way: they lock the weak delegate and call it before
 * returning, or do nothing once it is gone.
 */
#include "FakeWebView.h"

#include "FakeMainLoop.h"

#include <gtest/gtest.h>

namespace zv::fake {

FakeWebView::FakeWebView(
    FakeMainLoop& loop, platform::WebViewConfiguration configuration, std::weak_ptr<platform::WebViewDelegate> delegate)
    : m_loop(loop)
    , m_configuration(std::move(configuration))
    , m_delegate(std::move(delegate))
{
}

void FakeWebView::load(const std::string& url, double timeout)
{
    m_loads.push_back(Load { url, timeout });
}

std::optional<std::string> FakeWebView::url() const
{
    // The override outlasts later loads, since load() leaves it alone: after setUrl("a") and
    // load("b") this still returns "a".
    if (m_urlOverride)
        return m_urlOverride;
    if (m_loads.empty())
        return std::nullopt;
    return m_loads.back().url;
}

void FakeWebView::evaluateJavaScript(const std::string& script)
{
    m_evaluatedScripts.push_back(script);
}

void FakeWebView::evaluateJavaScript(
    const std::string& script, std::function<void(platform::Result<nlohmann::json>)> completion)
{
    // Only calls with a completion wait here; the overload without one records its script in
    // m_evaluatedScripts and expects no answer.
    m_pendingCalls.push_back(PendingCall { AsyncCall { AsyncCall::Kind::Evaluate, script }, std::move(completion) });
}

void FakeWebView::callAsyncJavaScript(
    const std::string& body, std::function<void(platform::Result<nlohmann::json>)> completion)
{
    m_pendingCalls.push_back(PendingCall { AsyncCall { AsyncCall::Kind::CallAsync, body }, std::move(completion) });
}

void FakeWebView::setFileDropHandler(std::function<void(std::vector<std::string>)> handler)
{
    m_fileDropHandler = std::move(handler);
}

std::vector<FakeWebView::AsyncCall> FakeWebView::pendingAsyncCalls() const
{
    std::vector<AsyncCall> calls;
    for (const auto& pending : m_pendingCalls)
        calls.push_back(pending.call);
    return calls;
}

void FakeWebView::answerAsyncCall(std::size_t index, platform::Result<nlohmann::json> result)
{
    if (index >= m_pendingCalls.size()) {
        ADD_FAILURE() << "No pending script call " << index << " (" << m_pendingCalls.size() << " pending)";
        return;
    }
    // The completion is moved out first because the erase destroys its entry. Later calls then
    // shift down: with three pending, answering 0 turns the old 1 into the new 0.
    auto completion = std::move(m_pendingCalls[index].completion);
    m_pendingCalls.erase(m_pendingCalls.begin() + static_cast<std::ptrdiff_t>(index));
    // The task holds the completion and result but not the view, so the answer still arrives if
    // the view is destroyed before the loop runs.
    m_loop.post([completion = std::move(completion), result = std::move(result)] { completion(result); });
}

void FakeWebView::dropAsyncCall(std::size_t index)
{
    if (index >= m_pendingCalls.size()) {
        ADD_FAILURE() << "No pending script call " << index << " (" << m_pendingCalls.size() << " pending)";
        return;
    }
    m_pendingCalls.erase(m_pendingCalls.begin() + static_cast<std::ptrdiff_t>(index));
}

platform::ScriptMessage FakeWebView::message(
    std::string handler, nlohmann::json body, std::optional<platform::FrameInfo> frame)
{
    platform::ScriptMessage message;
    message.name = std::move(handler);
    message.body = std::move(body);
    // Before any load or override, url() is empty and the default main frame gets an empty URL.
    message.frame = frame ? std::move(*frame) : platform::FrameInfo { true, url().value_or("") };
    message.webView = this;
    // This is an empty pointer unless a shared_ptr owns the view.
    message.sender = weak_from_this();
    return message;
}

void FakeWebView::postMessage(std::string handler, nlohmann::json body, std::optional<platform::FrameInfo> frame)
{
    auto delegate = m_delegate.lock();
    if (!delegate)
        return;
    delegate->didReceiveScriptMessage(message(std::move(handler), std::move(body), std::move(frame)));
}

std::shared_ptr<const FakeWebView::ScriptReply> FakeWebView::postMessageWithReply(
    std::string handler, nlohmann::json body, std::optional<platform::FrameInfo> frame)
{
    // The reply callback shares this record, so a late answer has somewhere to go even if the test
    // let go of it. Without a delegate it stays unanswered.
    auto reply = std::make_shared<ScriptReply>();
    auto delegate = m_delegate.lock();
    if (!delegate)
        return reply;
    // Copied before the handler name is moved into the message, for the failure text below.
    auto name = handler;
    delegate->didReceiveScriptMessageWithReply(message(std::move(handler), std::move(body), std::move(frame)),
        [reply, name](std::optional<nlohmann::json> value, std::optional<std::string> errorText) {
            // The first answer is kept; a second one only raises the count and fails the test.
            if (++reply->replies > 1) {
                ADD_FAILURE() << "The message to \"" << name << "\" was answered " << reply->replies << " times";
                return;
            }
            reply->value = std::move(value);
            reply->errorText = std::move(errorText);
        });
    return reply;
}

void FakeWebView::finishNavigation()
{
    if (auto delegate = m_delegate.lock())
        delegate->didFinishNavigation(*this);
}

void FakeWebView::failProvisionalNavigation(platform::Error error)
{
    if (auto delegate = m_delegate.lock())
        delegate->didFailProvisionalNavigation(*this, error);
}

void FakeWebView::terminateContentProcess()
{
    if (auto delegate = m_delegate.lock())
        delegate->webContentProcessDidTerminate(*this);
}

void FakeWebView::dropFiles(std::vector<std::string> paths)
{
    if (!m_fileDropHandler) {
        ADD_FAILURE() << "Files were dropped on a web view without a drop handler";
        return;
    }
    // A copy runs, so a handler that calls setFileDropHandler() does not destroy itself midway.
    auto handler = m_fileDropHandler;
    handler(std::move(paths));
}

} // namespace zv::fake
