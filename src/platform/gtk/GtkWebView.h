#pragma once

#include "NativeView.h"
#include "platform/WebView.h"

#include <webkit/webkit.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zv::gtk {

// Puts a media-capture request the delegate answered with "prompt" to the user and reports the
// answer, exactly once. Given the requesting origin and what it wants to capture.
using MediaCapturePrompt = std::function<void(
    const std::string& origin, platform::MediaCaptureType type, std::function<void(bool allow)> answer)>;

// A WebKitGTK web view. All views share one WebKitWebContext, whose web processes load the bridge
// extension (window.webkit.messageHandlers with frame facts; getUserMedia denied in sub-frames).
//
// Events reach the delegate normalised: a navigation that failed never reports didFinish; loads
// interrupted by the delegate's own decision (a cancelled redirect, a response turned into a
// download) are not reported as failures; a server redirect is never LinkActivated; failures
// after commit are ignored; a load cancelled by WebKit has code Error::kCancelled and one that
// hit the load's deadline Error::kTimedOut; a download whose body is shorter or longer than its
// announced length fails, also when WebKit calls it finished. Every decision and completion
// handed to the delegate is answered exactly once: a handler dropped unanswered gives the safe
// answer (cancel, deny, no files, not confirmed), and while the delegate is gone WebKit gets
// those answers directly.
//
// WebKit does not say which frame asks for a navigation, a permission, a file or a dialog: those
// requests carry the main frame with the view's current URL (navigation actions for a new window
// have targetsMainFrame false). shouldPerformDownload is never set; WebKit downloads such links
// itself once the action is allowed.
class GtkWebView final : public platform::WebView, public NativeView, public std::enable_shared_from_this<GtkWebView> {
public:
    static std::shared_ptr<GtkWebView> create(
        const platform::WebViewConfiguration& configuration, std::weak_ptr<platform::WebViewDelegate> delegate);
    ~GtkWebView() override;

    GtkWebView(const GtkWebView&) = delete;
    GtkWebView& operator=(const GtkWebView&) = delete;

    // WebView overrides.
    void load(const std::string& url, double timeout) override;
    std::optional<std::string> url() const override;
    void evaluateJavaScript(const std::string& script) override;
    void evaluateJavaScript(
        const std::string& script, std::function<void(platform::Result<nlohmann::json>)> completion) override;
    void callAsyncJavaScript(
        const std::string& body, std::function<void(platform::Result<nlohmann::json>)> completion) override;
    void makeFirstResponder() override;
    void performEditCommand(platform::EditCommand command) override;
    void setFileDropHandler(std::function<void(std::vector<std::string>)> handler) override;

    // NativeView overrides.
    GtkWidget* nativeWidget() override;

    // How a "prompt" answer to a media-capture request is put to the user. Without one, such a
    // request is denied.
    void setMediaCapturePrompt(MediaCapturePrompt prompt);

    WebKitWebView* webKitView() const { return m_view; }

private:
    struct Token { };

public:
    GtkWebView(
        Token, const platform::WebViewConfiguration& configuration, std::weak_ptr<platform::WebViewDelegate> delegate);

private:
    void connectSignals();

    void loadChanged(WebKitLoadEvent event);
    bool loadFailed(WebKitLoadEvent event, const GError* error);
    void armLoadDeadline(double seconds);
    void disarmLoadDeadline();
    bool decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    bool permissionRequested(WebKitPermissionRequest* request);
    bool fileChooserRequested(WebKitFileChooserRequest* request);
    bool scriptDialog(WebKitScriptDialog* dialog);
    void processTerminated(WebKitWebProcessTerminationReason reason);
    bool userMessageReceived(WebKitUserMessage* message);
    void downloadStarted(WebKitDownload* download);
    bool filesDropped(const GValue* value);

    platform::FrameInfo mainFrame() const;

    platform::WebViewConfiguration m_configuration;
    std::weak_ptr<platform::WebViewDelegate> m_delegate;
    WebKitWebView* m_view = nullptr;
    WebKitNetworkSession* m_networkSession = nullptr;
    GtkDropTarget* m_dropTarget = nullptr;
    std::function<void(std::vector<std::string>)> m_dropHandler;
    MediaCapturePrompt m_mediaCapturePrompt;

    // The load adapter's state for the navigation in progress. The deadline of a requested load
    // runs from load() on; until WebKit reports that load started (which needs a web process),
    // failures are those of the load it replaces.
    guint m_loadDeadline = 0;
    bool m_requestedLoadStarted = true;
    bool m_loadTimedOut = false;
    // The time-out was reported before the load started; nothing more of that load is reported.
    bool m_timeoutReported = false;
    bool m_navigationFailed = false;
    // The delegate cancelled a navigation or turned one into a download since the load started.
    bool m_interruptedByPolicy = false;
};

// Creates a view for the platform. See GtkWebView for the behaviour.
std::shared_ptr<platform::WebView> makeGtkWebView(
    const platform::WebViewConfiguration& configuration, std::weak_ptr<platform::WebViewDelegate> delegate);

} // namespace zv::gtk
