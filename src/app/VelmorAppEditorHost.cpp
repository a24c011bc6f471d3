/*
 * Decides where the editor page may navigate and answers the web view's other requests. The URL of
 * a navigation goes through originOf, and isLocal matches its scheme, host and port against those
 * of m_origin. Handlers that receive a callback call it once before they return, so no request
 * stays pending. Load events go to diagnostics: a failed load or an ended page process is
 * recorded, then shown as a status.
 */
#include "app/VelmorApp.h"

#include "diagnostics/VelmorDiagnostics.h"

#include <cctype>

namespace zv {

namespace {

// The parts of a URL that decide its origin; each may be absent.
struct UrlOrigin {
    std::optional<std::string> scheme;
    std::optional<std::string> host;
    std::optional<std::string> port;
};

UrlOrigin originOf(const std::string& url)
{
    UrlOrigin result;
    auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
        return result;
    for (std::size_t i = 1; i < colon; ++i) {
        char c = url[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return result;
    }
    result.scheme = url.substr(0, colon);
    if (url.compare(colon + 1, 2, "//") != 0)
        return result;
    // The match on "//" guarantees that this index is at most the length of the URL, so the
    // searches from here stay in range.
    auto start = colon + 3;
    auto end = url.find_first_of("/?#", start);
    auto authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Everything up to the last "@" is user information, not host: "a@b:90" must compare as host
    // "b", or a page could pass off "a" as its host.
    if (auto at = authority.rfind('@'); at != std::string::npos)
        authority.erase(0, at + 1);
    std::size_t portColon = std::string::npos;
    // Colons inside brackets belong to the host. For "[x:y]:90" the bracket closes at 4 and the
    // port colon is at 5, giving host "[x:y]" and port "90".
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close != std::string::npos && close + 1 < authority.size() && authority[close + 1] == ':')
            portColon = close + 1;
    } else {
        portColon = authority.rfind(':');
    }
    auto host = authority.substr(0, portColon);
    if (!host.empty())
        result.host = host;
    // A colon with nothing after it leaves the port absent, so "h:" and "h" compare equal.
    if (portColon != std::string::npos && portColon + 1 < authority.size())
        result.port = authority.substr(portColon + 1);
    return result;
}

} // namespace

bool VelmorApp::isLocal(const std::string& url) const
{
    auto candidate = originOf(url);
    // With no origin to match, only a URL without a scheme counts as local.
    if (!m_origin)
        return !candidate.scheme && !candidate.host && !candidate.port;
    auto origin = originOf(*m_origin);
    return candidate.scheme == origin.scheme && candidate.host == origin.host && candidate.port == origin.port;
}

// The editor host's page policy is deliberately narrow until its full rules arrive: the page may
// navigate within its own origin only, never gets the microphone or camera, and page panels and
// bridge messages are declined.

void VelmorApp::decidePolicyForNavigationAction(platform::WebView&, const platform::NavigationAction& action,
    std::function<void(platform::NavigationActionPolicy)> decision)
{
    decision(isLocal(action.url) ? platform::NavigationActionPolicy::Allow : platform::NavigationActionPolicy::Cancel);
}

void VelmorApp::decidePolicyForNavigationResponse(platform::WebView&, const platform::NavigationResponse&,
    std::function<void(platform::NavigationResponsePolicy)> decision)
{
    decision(platform::NavigationResponsePolicy::Allow);
}

void VelmorApp::requestMediaCapturePermission(platform::WebView&, const platform::MediaCaptureRequest&,
    std::function<void(platform::PermissionDecision)> decision)
{
    decision(platform::PermissionDecision::Deny);
}

void VelmorApp::runOpenPanel(platform::WebView&, const platform::OpenPanelParameters&, const platform::FrameInfo&,
    std::function<void(std::optional<std::vector<std::string>>)> completion)
{
    completion(std::nullopt);
}

void VelmorApp::runJavaScriptConfirmPanel(
    platform::WebView&, const std::string&, const platform::FrameInfo&, std::function<void(bool)> completion)
{
    completion(false);
}

void VelmorApp::runJavaScriptAlertPanel(
    platform::WebView&, const std::string&, const platform::FrameInfo&, std::function<void()> completion)
{
    completion();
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
    // A cancelled load is no failure, so it neither records a report nor replaces what is on
    // screen.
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

void VelmorApp::didReceiveScriptMessage(const platform::ScriptMessage&)
{
}

void VelmorApp::didReceiveScriptMessageWithReply(const platform::ScriptMessage&, platform::ReplyHandler reply)
{
    reply(std::nullopt, "Unsupported request");
}

} // namespace zv
