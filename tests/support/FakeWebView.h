#pragma once

#include "platform/WebView.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zv::fake {

class FakeMainLoop;

// A web view without a page. Records what the application asks of it; the test plays the page:
// it answers script calls and injects messages and navigation events into the delegate.
// Answers to script calls run on the loop (call runUntilIdle() after answering); injected events
// call the delegate at once, as the real loop would.
class FakeWebView final : public platform::WebView, public std::enable_shared_from_this<FakeWebView> {
public:
    struct Load {
        std::string url;
        double timeout = 0;
    };
    struct AsyncCall {
        enum class Kind { Evaluate, CallAsync };
        Kind kind = Kind::Evaluate;
        std::string script; // the expression, or the async function's body
    };
    // The answer given to a message with reply; `replies` counts calls (it must end at 1).
    struct ScriptReply {
        int replies = 0;
        std::optional<nlohmann::json> value;
        std::optional<std::string> errorText;
        bool answered() const { return replies > 0; }
    };

    FakeWebView(FakeMainLoop& loop, platform::WebViewConfiguration configuration,
        std::weak_ptr<platform::WebViewDelegate> delegate);

    // platform::WebView
    void load(const std::string& url, double timeout) override;
    std::optional<std::string> url() const override;
    void evaluateJavaScript(const std::string& script) override;
    void evaluateJavaScript(
        const std::string& script, std::function<void(platform::Result<nlohmann::json>)> completion) override;
    void callAsyncJavaScript(
        const std::string& body, std::function<void(platform::Result<nlohmann::json>)> completion) override;
    void makeFirstResponder() override { m_firstResponder = true; }
    void performEditCommand(platform::EditCommand command) override { m_editCommands.push_back(command); }
    void setFileDropHandler(std::function<void(std::vector<std::string>)> handler) override;

    // Records.
    const std::vector<Load>& loads() const { return m_loads; }
    // Statements given to evaluateJavaScript(script) without completion.
    const std::vector<std::string>& evaluatedScripts() const { return m_evaluatedScripts; }
    // Calls with a completion that the test has not answered yet, oldest first.
    std::vector<AsyncCall> pendingAsyncCalls() const;
    const std::vector<platform::EditCommand>& performedEditCommands() const { return m_editCommands; }
    bool firstResponder() const { return m_firstResponder; }
    const platform::WebViewConfiguration& configuration() const { return m_configuration; }
    std::shared_ptr<platform::WebViewDelegate> delegate() const { return m_delegate.lock(); }
    bool hasFileDropHandler() const { return static_cast<bool>(m_fileDropHandler); }

    // The page.
    // Overrides url() (none = back to the last loaded URL).
    void setUrl(std::optional<std::string> url) { m_urlOverride = std::move(url); }
    // Answers pending call `index` (of pendingAsyncCalls()) and removes it.
    void answerAsyncCall(std::size_t index, platform::Result<nlohmann::json> result);
    // Forgets pending call `index` without answering (the page went away).
    void dropAsyncCall(std::size_t index);
    // window.webkit.messageHandlers.<handler>.postMessage(body); the frame defaults to the main
    // frame at the current URL.
    void postMessage(std::string handler, nlohmann::json body, std::optional<platform::FrameInfo> frame = {});
    // The same for a handler with reply; the returned record fills in once the reply is given.
    std::shared_ptr<const ScriptReply> postMessageWithReply(
        std::string handler, nlohmann::json body, std::optional<platform::FrameInfo> frame = {});
    void finishNavigation();
    void failProvisionalNavigation(platform::Error error);
    void terminateContentProcess();
    // Drops files on the view: the drop handler gets them (a test failure when none is set).
    void dropFiles(std::vector<std::string> paths);

private:
    struct PendingCall {
        AsyncCall call;
        std::function<void(platform::Result<nlohmann::json>)> completion;
    };

    platform::ScriptMessage message(std::string handler, nlohmann::json body, std::optional<platform::FrameInfo> frame);

    FakeMainLoop& m_loop;
    platform::WebViewConfiguration m_configuration;
    std::weak_ptr<platform::WebViewDelegate> m_delegate;
    std::vector<Load> m_loads;
    std::optional<std::string> m_urlOverride;
    std::vector<std::string> m_evaluatedScripts;
    std::vector<PendingCall> m_pendingCalls;
    std::vector<platform::EditCommand> m_editCommands;
    bool m_firstResponder = false;
    std::function<void(std::vector<std::string>)> m_fileDropHandler;
};

} // namespace zv::fake
