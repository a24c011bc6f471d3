#pragma once

#include "Error.h"
#include "StatusScene.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zv::platform {

class WebView;

// The frame that sent a script message or asked for something.
struct FrameInfo {
    bool isMainFrame = true;
    // The URL of the frame's current request, at the moment of the call.
    std::string requestUrl;
};

struct ScriptMessage {
    std::string name; // the handler name
    nlohmann::json body; // the posted value (structured clone, as JSON)
    FrameInfo frame;
    WebView* webView = nullptr; // the view whose page sent it
    // The same view, for an answer given after the view may have gone (empty when unknown).
    std::weak_ptr<WebView> sender;
};

// Answers a message of a handler with reply, exactly once: a value resolves the page's
// promise, an error text rejects it with an Error carrying that text.
using ReplyHandler = std::function<void(std::optional<nlohmann::json> value, std::optional<std::string> errorText)>;

struct WebViewConfiguration {
    bool mediaPlaybackRequiresUserAction = false;
    bool javaScriptCanOpenWindowsAutomatically = false;
    bool allowsBackForwardNavigationGestures = false;
    std::optional<Color> underPageBackgroundColor;
    // window.webkit.messageHandlers.<name>.postMessage(body) in every frame of the page.
    std::vector<std::string> messageHandlers;
    std::vector<std::string> messageHandlersWithReply;
};

enum class NavigationType { LinkActivated, FormSubmitted, BackForward, Reload, FormResubmitted, Other };

struct NavigationAction {
    std::string url;
    NavigationType navigationType = NavigationType::Other;
    bool targetsMainFrame = true;
    // The page asked for a download (an anchor with a download attribute).
    bool shouldPerformDownload = false;
};

struct NavigationResponse {
    std::string url;
    std::string mimeType;
    std::optional<std::string> contentDisposition;
    bool canShowMimeType = true;
    bool isForMainFrame = true;
};

enum class NavigationActionPolicy { Cancel, Allow, Download };
enum class NavigationResponsePolicy { Cancel, Allow, Download };

enum class MediaCaptureType { Camera, Microphone, CameraAndMicrophone };
enum class PermissionDecision { Prompt, Grant, Deny };

struct MediaCaptureRequest {
    // The requesting origin as scheme://host[:port]/.
    std::string origin;
    FrameInfo frame;
    MediaCaptureType type = MediaCaptureType::Microphone;
};

struct OpenPanelParameters {
    bool allowsMultipleSelection = false;
    bool allowsDirectories = false;
};

enum class EditCommand { Undo, Redo, Cut, Copy, Paste, SelectAll };

class Download {
public:
    virtual ~Download() = default;
    virtual std::string originalUrl() const = 0;
    virtual WebView* webView() const = 0;
    virtual void cancel() = 0;
};

// Implemented by whoever hosts pages. Every decision and completion handler must be called
// exactly once. All calls arrive on the main loop.
class WebViewDelegate {
public:
    virtual ~WebViewDelegate() = default;

    virtual void decidePolicyForNavigationAction(
        WebView& view, const NavigationAction& action, std::function<void(NavigationActionPolicy)> decision)
        = 0;
    virtual void decidePolicyForNavigationResponse(
        WebView& view, const NavigationResponse& response, std::function<void(NavigationResponsePolicy)> decision)
        = 0;
    virtual void requestMediaCapturePermission(
        WebView& view, const MediaCaptureRequest& request, std::function<void(PermissionDecision)> decision)
        = 0;
    virtual void runOpenPanel(WebView& view, const OpenPanelParameters& parameters, const FrameInfo& frame,
        std::function<void(std::optional<std::vector<std::string>>)> completion)
        = 0;
    virtual void runJavaScriptConfirmPanel(
        WebView& view, const std::string& message, const FrameInfo& frame, std::function<void(bool)> completion)
        = 0;
    virtual void runJavaScriptAlertPanel(
        WebView& view, const std::string& message, const FrameInfo& frame, std::function<void()> completion)
        = 0;

    // A navigation finished (never after a failure of the same navigation).
    virtual void didFinishNavigation(WebView& view) = 0;
    // A navigation failed before it committed: refused, cancelled (isCancelled()), timed out
    // (code Error::kTimedOut). Conversions to downloads are not reported.
    virtual void didFailProvisionalNavigation(WebView& view, const Error& error) = 0;
    // The page's content process ended without the application asking for it.
    virtual void webContentProcessDidTerminate(WebView& view) = 0;

    virtual void didReceiveScriptMessage(const ScriptMessage& message) = 0;
    virtual void didReceiveScriptMessageWithReply(const ScriptMessage& message, ReplyHandler reply) = 0;

    // Downloads: started → destination decided (or cancelled) → finished or failed.
    virtual void navigationDidBecomeDownload(WebView& view, std::shared_ptr<Download> download) = 0;
    virtual void decideDownloadDestination(Download& download, const std::string& suggestedFilename,
        std::function<void(std::optional<std::string>)> completion)
        = 0;
    virtual void downloadDidFinish(Download& download) = 0;
    virtual void downloadDidFail(Download& download, const Error& error) = 0;
};

class WebView {
public:
    virtual ~WebView() = default;

    // Loads a request ignoring any cached copy; a load that has not committed after
    // `timeout` seconds fails provisionally with Error::kTimedOut.
    virtual void load(const std::string& url, double timeout) = 0;
    // The current URL; none before the first load.
    virtual std::optional<std::string> url() const = 0;

    // Evaluates a statement in the page; no result is awaited.
    virtual void evaluateJavaScript(const std::string& script) = 0;
    // Evaluates an expression and hands back its JSON value (or the error).
    virtual void evaluateJavaScript(const std::string& script, std::function<void(Result<nlohmann::json>)> completion)
        = 0;
    // Runs `body` as the body of an async function in the page's world and awaits it.
    virtual void callAsyncJavaScript(const std::string& body, std::function<void(Result<nlohmann::json>)> completion)
        = 0;

    virtual void makeFirstResponder() = 0;
    virtual void performEditCommand(EditCommand command) = 0;

    // Drags carrying file URLs are taken before the page sees them; the handler receives
    // the dropped files' paths in drag order. Other drags keep the page's own handling.
    virtual void setFileDropHandler(std::function<void(std::vector<std::string>)> handler) = 0;
};

} // namespace zv::platform
