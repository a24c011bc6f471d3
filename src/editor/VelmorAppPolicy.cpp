// What the editor page may do: the origin test, navigation and response decisions, media
// capture, the page's panels and the page's life.
#include "app/VelmorApp.h"

#include "diagnostics/VelmorDiagnostics.h"
#include "editor/Origin.h"
#include "platform/Url.h"

namespace zv {

namespace {

// The maker's support address, held in lower case; the only mail address a link may open.
constexpr const char* kSupportAddress = ZV_SUPPORT_ADDRESS;

} // namespace

bool VelmorApp::isLocal(const std::string& url) const
{
    return sameOrigin(url, m_origin);
}

void VelmorApp::decidePolicyForNavigationAction(platform::WebView&, const platform::NavigationAction& action,
    std::function<void(platform::NavigationActionPolicy)> decision)
{
    using Policy = platform::NavigationActionPolicy;
    if (action.url.empty()) {
        decision(Policy::Cancel);
        return;
    }
    // Every frame may load pages of the editor's own origin.
    if (isLocal(action.url)) {
        decision(action.shouldPerformDownload ? Policy::Download : Policy::Allow);
        return;
    }
    // Leaving the origin is only ever the user's doing: a link the user activated.
    if (action.navigationType != platform::NavigationType::LinkActivated) {
        decision(Policy::Cancel);
        return;
    }
    auto parts = platform::parseUrl(action.url);
    std::string scheme = parts ? parts->scheme : "";
    if (scheme == "https" || scheme == "http") {
        m_platform.workspace().openUrl(action.url);
    } else if (scheme == "mailto" && asciiLowercase(parts->path) == kSupportAddress) {
        m_platform.workspace().openUrl(action.url);
    }
    // The web view stays on the editor in every case.
    decision(Policy::Cancel);
}

void VelmorApp::decidePolicyForNavigationResponse(platform::WebView&, const platform::NavigationResponse& response,
    std::function<void(platform::NavigationResponsePolicy)> decision)
{
    auto disposition = asciiLowercase(response.contentDisposition.value_or(""));
    if (disposition.find("attachment") != std::string::npos) {
        decision(platform::NavigationResponsePolicy::Download);
        return;
    }
    decision(response.canShowMimeType ? platform::NavigationResponsePolicy::Allow
                                      : platform::NavigationResponsePolicy::Download);
}

void VelmorApp::requestMediaCapturePermission(platform::WebView& view, const platform::MediaCaptureRequest& request,
    std::function<void(platform::PermissionDecision)> decision)
{
    // The application never grants by itself: at most the user is asked, and only for the
    // microphone of the editor's own main frame.
    auto deny = [&] { decision(platform::PermissionDecision::Deny); };
    auto pageUrl = view.url();
    if (!pageUrl || !isLocal(*pageUrl))
        return deny();
    if (!request.frame.isMainFrame)
        return deny();
    auto page = platform::parseUrl(*pageUrl);
    auto requester = platform::parseUrl(request.origin);
    if (!page || !requester || !page->host || requester->host != page->host)
        return deny();
    if (!page->port || requester->port != page->port)
        return deny();
    if (requester->scheme != page->scheme)
        return deny();
    if (request.type != platform::MediaCaptureType::Microphone)
        return deny();
    decision(platform::PermissionDecision::Prompt);
}

void VelmorApp::runOpenPanel(platform::WebView&, const platform::OpenPanelParameters& parameters,
    const platform::FrameInfo&, std::function<void(std::optional<std::vector<std::string>>)> completion)
{
    if (!m_window || pagePanelIsOpen()) {
        completion(std::nullopt);
        return;
    }
    // Files only, whatever the page asks about folders.
    platform::OpenPanelSpec spec;
    spec.canChooseFiles = true;
    spec.canChooseDirectories = false;
    spec.allowsMultipleSelection = parameters.allowsMultipleSelection;
    m_platform.dialogs().beginOpenPanel(*m_window, spec,
        [open = pagePanelOpened(), completion = std::move(completion)](
            std::optional<std::vector<std::string>> chosen) mutable {
            open.reset();
            completion(std::move(chosen));
        });
}

void VelmorApp::runJavaScriptConfirmPanel(
    platform::WebView&, const std::string& message, const platform::FrameInfo&, std::function<void(bool)> completion)
{
    if (!m_window) {
        completion(false);
        return;
    }
    platform::AlertSpec spec;
    spec.message = message;
    spec.buttons = { "Continue", "Cancel" };
    m_platform.dialogs().beginAlertSheet(
        *m_window, spec, [completion = std::move(completion)](platform::AlertResult result) {
            completion(result.response == platform::kAlertFirstButton);
        });
}

void VelmorApp::runJavaScriptAlertPanel(
    platform::WebView&, const std::string& message, const platform::FrameInfo&, std::function<void()> completion)
{
    if (!m_window) {
        completion();
        return;
    }
    platform::AlertSpec spec;
    spec.message = message;
    m_platform.dialogs().beginAlertSheet(
        *m_window, spec, [completion = std::move(completion)](platform::AlertResult) { completion(); });
}

void VelmorApp::didFinishNavigation(platform::WebView& view)
{
    // A finished load of the current editor while the engine runs withdraws start-up and engine
    // failure reports.
    if (m_webView.get() == &view && m_engine && m_engine->isRunning())
        diagnostics().engineRecovered();
}

void VelmorApp::didFailProvisionalNavigation(platform::WebView&, const platform::Error& error)
{
    if (error.isCancelled())
        return;
    diagnostics().record("startup_failed", error.code, true);
    showStatus("Couldn’t open the editor", error.localizedDescription, true);
}

void VelmorApp::webContentProcessDidTerminate(platform::WebView&)
{
    diagnostics().record("engine_failed", 1001, true);
    showStatus("The editor needs to reopen",
        "Choose Try Again. Saved edits and completed processing remain in your project library.", true);
}

} // namespace zv
