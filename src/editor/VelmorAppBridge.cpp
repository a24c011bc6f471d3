// The script-message bridge: the gate for the page's messages, their routing to the shell's
// features, the session token reply and the path-list event.
#include "app/VelmorApp.h"

#include "diagnostics/VelmorDiagnostics.h"
#include "editor/PageEvents.h"
#include "platform/Url.h"
#include "updates/VelmorUpdates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

namespace zv {

namespace {

using StringBody = std::map<std::string, std::string>;

// The one error text of a refused token reply, whichever test in sessionToken failed.
constexpr const char* kEngineUnavailable = "Local engine unavailable";

// The body of a message without reply when every test of the gate passes, in this order: posted
// by the main frame, whose request has a URL of the editor's origin; a plain object of strings
// only; with an "id".
std::optional<StringBody> gatedBody(const platform::ScriptMessage& message, const VelmorApp& app)
{
    if (!message.frame.isMainFrame)
        return std::nullopt;
    if (message.frame.requestUrl.empty())
        return std::nullopt;
    if (!app.isLocal(message.frame.requestUrl))
        return std::nullopt;
    if (!message.body.is_object())
        return std::nullopt;
    StringBody body;
    for (const auto& [key, value] : message.body.items()) {
        // A single number, null or nested value refuses the whole message: {"id": "7", "n": 1}
        // gives no body, not one without "n".
        if (!value.is_string())
            return std::nullopt;
        body.emplace(key, value.get<std::string>());
    }
    if (!body.contains("id"))
        return std::nullopt;
    return body;
}

std::optional<std::string> valueOf(const StringBody& body, const std::string& key)
{
    auto found = body.find(key);
    if (found == body.end())
        return std::nullopt;
    return found->second;
}

// The handshake file's text, read afresh; none when it cannot be read or is too large to be a
// handshake.
std::optional<std::string> readHandshakeText(const std::string& path, std::size_t largest)
{
    // Without O_NONBLOCK, opening a FIFO left under this name would wait for a writer and hold up
    // the caller.
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0)
        return std::nullopt;
    std::string text;
    char buffer[8192];
    for (;;) {
        auto count = ::read(descriptor, buffer, sizeof buffer);
        // The failed read is tested first, so that its -1 is never added as a huge unsigned size.
        // Reaching `largest` already refuses the text: with a limit of 100, 99 bytes pass and 100
        // do not.
        if (count < 0 || text.size() + static_cast<std::size_t>(count) >= largest) {
            ::close(descriptor);
            return std::nullopt;
        }
        if (count == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(descriptor);
    return text;
}

} // namespace

// Handles the messages that get no direct reply. Once gatedBody has accepted the body, the message
// name picks the feature and the body's strings its work; a name not listed here is ignored.
// Answers, where there are any, travel back as page events.
void VelmorApp::didReceiveScriptMessage(const platform::ScriptMessage& message)
{
    auto body = gatedBody(message, *this);
    if (!body)
        return;
    // The gate has made sure of "id", so at() finds it. An absent action stays empty and compares
    // unequal to every name below, which in the diagnostics branch leads to reportAction.
    const std::string id = body->at("id");
    const auto action = valueOf(*body, "action");

    if (message.name == "pennakorDiagnostics") {
        if (action == "report") {
            reportProblem();
        } else if (action == "connection_failed") {
            diagnostics().record("connection_failed", 0, false);
        } else {
            // The answer goes to the view that asked, whatever page it shows by now; a view gone
            // meanwhile (a report action can run a modal panel) gets nothing. "save" runs a save
            // panel, one page panel at a time.
            nlohmann::json result;
            if (action == "save" && pagePanelIsOpen()) {
                result = { { "message", "Save cancelled." } };
            } else {
                // Held until the end of this block, so that the save panel counts as open while
                // reportAction runs. Other actions hold nothing.
                auto open = action == "save" ? pagePanelOpened() : nullptr;
                result = diagnostics().reportAction(*body);
            }
            auto sender = message.sender.lock();
            if (!sender)
                return;
            if (auto statement = reportResultStatement({ { "id", id }, { "result", result } }))
                sender->evaluateJavaScript(*statement);
        }
    } else if (message.name == "pennakorBuilds") {
        if (action == "history")
            showBuildHistory();
    } else if (message.name == "pennakorUpdates") {
        if (!m_updates)
            return;
        if (action == "status")
            dispatchUpdateState(m_updates->snapshot());
        else if (action == "check")
            m_updates->checkForUpdates();
    } else if (message.name == "pennakorReveal") {
        // Here the id is not a request number but the revealId that downloadDidFinish sent to the
        // page with the saved export.
        revealSavedExport(id);
    } else if (message.name == "pennakorPaths") {
        choosePaths(valueOf(*body, "kind"), id);
    }
}

// Shows a finished export by its reveal id. The page names only the id and the path comes from
// m_savedExports, so an id that was never handed out does nothing. The entry stays, and the same
// export can be revealed again.
void VelmorApp::revealSavedExport(const std::string& revealId)
{
    auto entry = m_savedExports.find(revealId);
    if (entry == m_savedExports.end())
        return;
    const std::string path = entry->second;
    struct stat status { };
    // stat follows links, so a link whose target is gone counts as moved too.
    if (::stat(path.c_str(), &status) == 0) {
        m_platform.workspace().revealPaths({ path });
        return;
    }
    if (!m_window)
        return;
    platform::AlertSpec spec;
    spec.message = "The exported file has moved";
    spec.informativeText = "The file is no longer at " + path;
    m_platform.dialogs().beginAlertSheet(*m_window, spec, [](platform::AlertResult) {});
}

// Asks for files or one folder and answers with a path event carrying the request's id. A
// cancelled panel, or one refused because another is open, still answers with an empty list; an
// unknown kind or a missing window gives no event.
void VelmorApp::choosePaths(const std::optional<std::string>& kind, const std::string& id)
{
    if (kind != "files" && kind != "folder")
        return;
    if (!m_window)
        return;
    if (pagePanelIsOpen()) {
        dispatchPaths({}, "pennakor-path-selection", id);
        return;
    }
    const bool files = kind == "files";
    platform::OpenPanelSpec spec;
    spec.canChooseFiles = files;
    spec.canChooseDirectories = !files;
    spec.allowsMultipleSelection = files;
    spec.canCreateDirectories = true;
    auto open = pagePanelOpened();
    m_platform.dialogs().beginOpenPanel(
        *m_window, spec, [weak = weak_from_this(), open, id](std::optional<std::vector<std::string>> chosen) mutable {
            // Released before the answer goes out, and even when the application object is already
            // gone, so the panel no longer counts as open.
            open.reset();
            if (auto self = weak.lock())
                self->dispatchPaths(chosen.value_or(std::vector<std::string> {}), "pennakor-path-selection", id);
        });
}

void VelmorApp::didReceiveScriptMessageWithReply(const platform::ScriptMessage& message, platform::ReplyHandler reply)
{
    auto token = sessionToken(message);
    if (token)
        reply(nlohmann::json(*token), std::nullopt);
    else
        reply(std::nullopt, std::string(kEngineUnavailable));
}

// Gives the engine's token only to the editor's own main frame, and only when the handshake file
// belongs to the engine running now. The tests of the message and the engine come first, so a
// refused message never causes a file read. Nothing is cached: each request reads the file again.
std::optional<std::string> VelmorApp::sessionToken(const platform::ScriptMessage& message)
{
    if (message.name != "pennakorSession")
        return std::nullopt;
    if (!m_webView || message.webView != m_webView.get())
        return std::nullopt;
    if (!message.frame.isMainFrame || message.frame.requestUrl.empty() || !isLocal(message.frame.requestUrl))
        return std::nullopt;
    if (!m_engine || !m_engine->isRunning())
        return std::nullopt;

    auto text = readHandshakeText(runtimeFolder() + "/launch.json", kLargestHandshake);
    if (!text)
        return std::nullopt;
    // With exceptions switched off, malformed text gives a discarded value, as a half-written file
    // would.
    auto handshake = nlohmann::json::parse(*text, nullptr, false);
    if (handshake.is_discarded() || !handshake.is_object())
        return std::nullopt;

    auto pid = handshake.find("pid");
    if (pid == handshake.end() || !pid->is_number_integer())
        return std::nullopt;
    // A file left by an earlier engine process carries another pid and is refused. The parser
    // stores non-negative integers as unsigned and negative ones as signed, so each is compared in
    // its own type and -1 cannot wrap into a large pid.
    if (pid->is_number_unsigned() ? pid->get<std::uint64_t>() != static_cast<std::uint64_t>(m_engine->pid())
                                  : pid->get<std::int64_t>() != static_cast<std::int64_t>(m_engine->pid()))
        return std::nullopt;

    auto frameUrl = platform::parseUrl(message.frame.requestUrl);
    if (!frameUrl)
        return std::nullopt;
    auto port = handshake.find("port");
    // The ports must agree, or be absent on both sides. With 8123 in the handshake, a frame URL
    // with port 8123 passes, while 8124 or no port is refused. A port that is not an integer
    // counts as absent.
    if (port != handshake.end() && port->is_number_integer()) {
        if (!frameUrl->port)
            return std::nullopt;
        bool equal = port->is_number_unsigned()
            ? port->get<std::uint64_t>() == static_cast<std::uint64_t>(*frameUrl->port)
            : port->get<std::int64_t>() == *frameUrl->port;
        if (!equal)
            return std::nullopt;
    } else if (frameUrl->port) {
        return std::nullopt;
    }

    auto token = handshake.find("token");
    if (token == handshake.end() || !token->is_string())
        return std::nullopt;
    return token->get<std::string>();
}

// Sends a path list to the page as the named event, with "id" only when one is given.
void VelmorApp::dispatchPaths(
    const std::vector<std::string>& paths, const std::string& event, const std::optional<std::string>& id)
{
    if (!m_webView)
        return;
    auto url = m_webView->url();
    // Tested again at this point because the view may have moved to another page while the panel
    // was open, and local paths must not reach a foreign origin.
    if (!url || !isLocal(*url))
        return;
    // Starting from an empty array keeps "paths" an array even when nothing was chosen.
    nlohmann::json detail = { { "paths", nlohmann::json::array() } };
    for (const auto& path : paths)
        detail["paths"].push_back(path);
    if (id)
        detail["id"] = *id;
    if (auto statement = pageEventStatement(event, detail))
        m_webView->evaluateJavaScript(*statement);
}

} // namespace zv
