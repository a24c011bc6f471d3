// The editor host against real WebKit pages served on loopback: the application object on the
// fake platform (virtual clock, recorded dialogs, a spy workspace), with the real backend's web
// views and its microphone sheet.
#include "EditorFixture.h"
#include "LoopbackPages.h"
#include "app/PageScripts.h"
#include "app/RealWebViews.h"

#include "platform/gtk/GlibPump.h"
#include "platform/gtk/GtkDialogsTesting.h"
#include "platform/gtk/GtkPlatform.h"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>

namespace zv::test {
namespace {

using nlohmann::json;

// Runs the application on the fake platform with real WebKit views, and two loopback servers:
// m_server plays the engine, m_elsewhere a foreign origin. A test gives its page to openEditor,
// drives it with evaluate and waitForScript, and then checks what the page collected in
// window.results against what the fakes recorded. The fake loop pumps GLib, so waiting on it also
// moves WebKit along.
class EditorWebTest : public ::testing::Test {
protected:
    // The views are closed before any member is destroyed, while the backend and both servers are
    // still there for them.
    void TearDown() override { m_real.close(); }

    void SetUp() override
    {
        gtk_init();
        // The real backend is made after gtk_init and before install, which borrows it to create
        // the views.
        m_backend = gtk::makeGtkPlatform("com.pennakor.zorvanti.editor-test", "/proc/self/exe");
        m_real.install(h.platform, *m_backend, { .prepare = [](GtkWidget* view) {
            // Stand-in capture devices, so a granted request really captures.
            webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), TRUE);
        } });
        // WebKit's answers arrive on the GLib main context. Without a turn for it inside the fake
        // loop, no script result or page load would ever be seen.
        h.platform.fakeLoop().addPump([] { return gtk::iterateMainContext(false); });
    }

    // Starts the application and lets the engine's handshake name the page server.
    void openEditor(const std::string& page)
    {
        // The assertions here return from this function alone, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_NE(m_server.port(), 0);
        m_server.setPage("/", page);
        h.launch();
        h.writeValidHandshake(m_server.port(), "tok-real");
        h.platform.fakeLoop().advance(0.2);
        ASSERT_EQ(m_real.views().size(), 1u);
        // The page has to define window.results, or this wait runs out. The tests keep whatever
        // they want to read back in that object.
        ASSERT_TRUE(waitForScript("document.readyState === 'complete' && !!window.results"));
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_server.port()) + "/"; }

    // Evaluates an expression in the page (of the newest web view unless `m_page` is set) and
    // waits for its JSON value.
    std::optional<json> evaluate(const std::string& expression)
    {
        // The newest view is looked up at each call, so evaluation follows the application to a
        // new view without any change here.
        return test::evaluateInPage(h.platform.fakeLoop(), *(m_page ? m_page : m_real.newest()), expression);
    }

    // Waits until the expression is true in the page.
    bool waitForScript(const std::string& expression, double seconds = 20)
    {
        return test::waitForPageScript(
            h.platform.fakeLoop(), *(m_page ? m_page : m_real.newest()), expression, seconds);
    }

    // Gives null when the page returns no value; looking up a key in that yields null, so a
    // comparison fails and nothing is thrown.
    json results() { return evaluate("window.results").value_or(json()); }

    // The real backend outlives everything its web views and sheets refer to.
    std::unique_ptr<platform::Platform> m_backend;
    // Declared before the harness and the views, and so destroyed after them: a view still loading
    // keeps its server to the end.
    PageServer m_server;
    // Another origin on loopback: navigations that leave the editor would arrive here.
    PageServer m_elsewhere;
    AppHarness h;
    RealWebViews m_real;
    // While set, evaluate and waitForScript address this view and keep it alive. It must be reset
    // to null before the current editor can be addressed again.
    std::shared_ptr<platform::WebView> m_page;
};

// Three frames ask for the session token in the same way: the editor page, a same-origin child,
// and an about:blank frame the page makes itself. The token must go to the first alone, even
// though the other two share its origin or inherit it.
TEST_F(EditorWebTest, MainFrameGetsItsTokenWhileSubFramesAreRefusedAndDropped)
{
    // The child posts its diagnostics message before it asks for the session. Once the answer to
    // the session request is in, the earlier message has been dealt with, and its absence can be
    // checked without a further wait.
    m_server.setPage("/child", R"(<!doctype html><script>
        const handlers = window.webkit.messageHandlers;
        handlers.pennakorDiagnostics.postMessage({id: "child", action: "connection_failed"});
        handlers.pennakorSession.postMessage({}).then(
            (token) => parent.postMessage({frame: "same-origin", session: token}, "*"),
            (error) => parent.postMessage({frame: "same-origin", session: "error: " + error.message}, "*"));
    </script>)");
    ASSERT_NO_FATAL_FAILURE(openEditor(R"(<!doctype html><script>
        window.results = {frames: {}};
        window.addEventListener("message", (event) => { results.frames[event.data.frame] = event.data.session; });
        window.webkit.messageHandlers.pennakorSession.postMessage({}).then(
            (token) => results.main = token, (error) => results.main = "error: " + error.message);
    </script>
    <iframe src="/child"></iframe>
    <script>
        // A frame the page makes itself, with its own about:blank document and bridge.
        const blank = document.createElement("iframe");
        document.body.appendChild(blank);
        const handlers = blank.contentWindow.webkit.messageHandlers;
        handlers.pennakorDiagnostics.postMessage({id: "blank", action: "connection_failed"});
        handlers.pennakorSession.postMessage({}).then(
            (token) => results.frames.blank = token, (error) => results.frames.blank = "error: " + error.message);
    </script>)"));

    // Two keys are expected under results.frames, "same-origin" and "blank". Waiting for both
    // answers and the main one ensures every request has been settled before the values are
    // compared.
    ASSERT_TRUE(waitForScript("results.main && Object.keys(results.frames).length === 2"));
    auto seen = results();
    EXPECT_EQ(seen["main"], "tok-real");
    EXPECT_EQ(seen["frames"]["same-origin"], "error: Local engine unavailable");
    EXPECT_EQ(seen["frames"]["blank"], "error: Local engine unavailable");
    // The sub-frames' messages were posted before their session requests were answered: the
    // gate dropped them.
    EXPECT_NE(h.latestEvent(), "connection_failed");

    // The same message from the main frame goes through.
    evaluate("window.webkit.messageHandlers.pennakorDiagnostics.postMessage({id: 'main', action: "
             "'connection_failed'}), true");
    // This also proves the check above: the same action is recorded when it comes from the main
    // frame, so its absence was due to the sending frame.
    EXPECT_TRUE(h.platform.fakeLoop().runUntil([&] { return h.latestEvent() == "connection_failed"; }, 20));
}

// Covers three kinds of move to another origin: a clicked link goes to the workspace, a script
// navigation and a form submission go nowhere, and the editor's document stays in each case.
TEST_F(EditorWebTest, LinksToOtherOriginsGoToTheWorkspaceAndTheEditorStays)
{
    m_server.setPage("/second", R"(<!doctype html><script>window.results = {second: true};</script>)");
    // {PORT} stands for the page server's own port, as the address expected further down shows.
    // That link leads to the same server under another host name, which makes it a different
    // origin.
    ASSERT_NO_FATAL_FAILURE(openEditor(R"(<!doctype html><script>window.results = {first: true};</script>
        <a id="away" href="https://example.com/help">help</a>
        <a id="localhost" href="http://localhost:{PORT}/">localhost</a>
        <a id="later" href="https://example.org/later">later</a>
        <form id="form" action="https://example.net/submit" method="get"><input name="q" value="1"></form>
        <a id="inside" href="/second">inside</a>)"));
    // A reference to the workspace's own list, so the waits below see it grow.
    const auto& opened = h.platform.fakeWorkspace().openedUrls();

    evaluate("document.getElementById('away').click(), true");
    ASSERT_TRUE(h.platform.fakeLoop().runUntil([&] { return opened.size() == 1; }, 20));
    EXPECT_EQ(opened.front(), "https://example.com/help");

    evaluate("document.getElementById('localhost').click(), true");
    ASSERT_TRUE(h.platform.fakeLoop().runUntil([&] { return opened.size() == 2; }, 20));
    EXPECT_EQ(opened.back(), "http://localhost:" + std::to_string(m_server.port()) + "/");

    // A script navigation and a form submission to another origin open nothing; the next link
    // shows they were decided before it.
    evaluate("location.href = 'https://example.com/redirected', true");
    // The script navigation, the form and the link are started in this order and without waiting
    // in between. When the link's address appears in the list, the two before it have already been
    // decided.
    evaluate("document.getElementById('form').submit(), true");
    evaluate("document.getElementById('later').click(), true");
    // Waiting for three or more, not exactly three, lets an address opened by mistake show up in
    // the comparison below and not as a timeout.
    ASSERT_TRUE(h.platform.fakeLoop().runUntil([&] { return opened.size() >= 3; }, 20));
    EXPECT_EQ(opened,
        (std::vector<std::string> { "https://example.com/help",
            "http://localhost:" + std::to_string(m_server.port()) + "/", "https://example.org/later" }));
    // The first document is still there, so neither the cancelled moves nor the opened links
    // replaced it.
    EXPECT_TRUE(waitForScript("window.results.first === true"));
    EXPECT_NE(h.latestEvent(), "startup_failed");

    // A link inside the origin is followed in place.
    evaluate("document.getElementById('inside').click(), true");
    EXPECT_TRUE(waitForScript("window.results && window.results.second === true"));
    // The count is still three: the link inside the origin was followed in the view and not handed
    // to the workspace as well.
    EXPECT_EQ(opened.size(), 3u);
    EXPECT_EQ(m_real.newest()->url(), origin() + "second");
}

// The requests go from those refused without a question (a sub-frame, the camera, camera with
// microphone) to the one that is asked about. Checking for visible alerts after each refusal
// separates "blocked" from "asked and denied".
TEST_F(EditorWebTest, MicrophoneOfTheMainFrameIsPutToTheUserAndEverythingElseIsBlocked)
{
    // The child is served from the editor's own origin, so what gets its request refused is being
    // a sub-frame and not where it comes from.
    m_server.setPage("/child", R"(<!doctype html><script>
        navigator.mediaDevices.getUserMedia({audio: true}).then(
            () => parent.postMessage({child: "granted"}, "*"),
            (error) => parent.postMessage({child: error.name}, "*"));
    </script>)");
    ASSERT_NO_FATAL_FAILURE(openEditor(R"(<!doctype html><script>
        window.results = {};
        window.addEventListener("message", (event) => { results.child = event.data.child; });
        window.capture = (name, constraints) => navigator.mediaDevices.getUserMedia(constraints).then(
            (stream) => { results[name] = "granted"; stream.getTracks().forEach((track) => track.stop()); },
            (error) => results[name] = error.name);
    </script><iframe src="/child"></iframe>)"));

    ASSERT_TRUE(waitForScript("results.child"));
    EXPECT_EQ(results()["child"], "NotAllowedError");
    EXPECT_TRUE(gtk::testing::visibleAlertMessages().empty());

    evaluate("navigator.mediaDevices.enumerateDevices().then(d => results.devices = d.map(x => x.kind)), results.vis = "
             "document.visibilityState, results.secure = window.isSecureContext, true");
    // Nothing is asserted on the device list, visibility or secure-context values; they are
    // gathered so that the dump below can show them if the camera requests do not settle.
    waitForScript("results.devices");
    evaluate("capture('camera', {video: true}), capture('both', {audio: true, video: true}), true");
    ASSERT_TRUE(waitForScript("results.camera && results.both")) << results().dump();
    EXPECT_EQ(results()["camera"], "NotAllowedError");
    EXPECT_EQ(results()["both"], "NotAllowedError");
    EXPECT_TRUE(gtk::testing::visibleAlertMessages().empty());

    // The microphone of the editor itself: the sheet asks, and the answer decides.
    evaluate("capture('denied', {audio: true}), true");
    auto place = "127.0.0.1:" + std::to_string(m_server.port());
    ASSERT_TRUE(h.platform.fakeLoop().runUntil([] { return !gtk::testing::visibleAlertMessages().empty(); }, 20));
    EXPECT_EQ(gtk::testing::visibleAlertMessages(),
        std::vector<std::string> { "Allow “" + place + "” to use your microphone?" });
    // Closing the sheet with Escape counts as a refusal, and the page gets the same
    // NotAllowedError as for a blocked request.
    ASSERT_TRUE(gtk::testing::sendKeyToAlert("Escape"));
    ASSERT_TRUE(waitForScript("results.denied"));
    EXPECT_EQ(results()["denied"], "NotAllowedError");

    // Asking again brings up a new sheet: the earlier refusal is not remembered for the page.
    evaluate("capture('allowed', {audio: true}), true");
    ASSERT_TRUE(h.platform.fakeLoop().runUntil([] { return !gtk::testing::visibleAlertMessages().empty(); }, 20));
    // Button 1 is the one that grants, as the result below confirms.
    ASSERT_TRUE(gtk::testing::pressAlertButton(1));
    ASSERT_TRUE(waitForScript("results.allowed"));
    EXPECT_EQ(results()["allowed"], "granted");
}

// This process's descendants whose command name is `name` (the kernel keeps its first 15 bytes).
std::vector<pid_t> descendantsNamed(std::string name)
{
    // The wanted name has to be cut the same way or it would match nothing: "WebKitWebProcess" has
    // 16 characters and is listed as "WebKitWebProces".
    name = name.substr(0, 15);
    std::map<pid_t, std::pair<pid_t, std::string>> processes; // pid → (parent, name)
    for (const auto& entry : fs::directory_iterator("/proc")) {
        auto file = entry.path().filename().string();
        // Entries of /proc that start with a digit are processes; the others, such as "meminfo",
        // are passed over.
        if (file.empty() || !std::isdigit(static_cast<unsigned char>(file[0])))
            continue;
        auto stat = readFile(entry.path().string() + "/stat");
        auto open = stat.find('(');
        // The name stands in parentheses and may contain a closing one itself, so its end is
        // searched from the back.
        auto close = stat.rfind(')');
        // In "42 (name) S 17 ..." the state is at close + 2 and the parent's number starts at
        // close + 4. A text too short for that, or without the parentheses, is skipped before
        // anything is read from it.
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size())
            continue;
        // The search from the state letter finds the space behind it, and the parent's pid
        // follows: 17 in "42 (name) S 17 ...".
        pid_t parent = std::atoi(stat.c_str() + stat.find(' ', close + 2) + 1);
        processes[std::atoi(file.c_str())] = { parent, stat.substr(open + 1, close - open - 1) };
    }
    std::vector<pid_t> found;
    for (const auto& [pid, process] : processes) {
        if (process.second != name)
            continue;
        // Walks up the parents until this process is met, so a web process started through an
        // intermediate one is found too. The walk ends without a match at pid 1 or below, or at a
        // parent that is not in the map, which counts as 0.
        for (pid_t ancestor = process.first; ancestor > 1;) {
            if (ancestor == ::getpid()) {
                found.push_back(pid);
                break;
            }
            auto next = processes.find(ancestor);
            ancestor = next == processes.end() ? 0 : next->second.first;
        }
    }
    return found;
}

// The page's life: a finished load of the editor withdraws failure reports, a load replaced by
// another is no failure, and a crashed web content process asks the user to reopen the editor.
TEST_F(EditorWebTest, FinishedLoadsRecoverReplacedLoadsAreNoFailureAndACrashAsksToReopen)
{
    // Consent is on file before the application launches; the pending report counted below depends
    // on reports being enabled.
    test::writeFile(h.diagnosticsRoot + "/consent.json", R"({"enabled": true})", 0600);
    m_server.setPage("/second", "<!doctype html><script>window.results = {second: true};</script>");
    m_server.setPage("/third", "<!doctype html><script>window.results = {third: true};</script>");
    // This address takes a request and gives no answer, which holds a load open for as long as the
    // test needs it.
    m_server.setUnanswered("/never");
    ASSERT_NO_FATAL_FAILURE(openEditor("<!doctype html><script>window.results = {first: true};</script>"));
    auto queued = [&] { return namesIn(h.diagnosticsRoot + "/pending").size(); };

    // A finished navigation of the current editor while the engine runs.
    h.app->diagnostics().record("startup_failed", 7, true);
    // The starting state is pinned down first: the report exists, is not yet recovered and is
    // queued. Without this the later "recovered" and the empty queue could be true from the start.
    ASSERT_EQ(h.latestEvent(), "startup_failed");
    ASSERT_NE(h.latestReport().value("outcome", ""), "recovered");
    ASSERT_EQ(queued(), 1u);
    evaluate("location.href = '/second', true");
    ASSERT_TRUE(waitForScript("window.results && window.results.second === true"));
    // The page's script can run before the application has handled the end of the load, so the
    // outcome needs a wait of its own.
    EXPECT_TRUE(
        h.platform.fakeLoop().runUntil([&] { return h.latestReport().value("outcome", "") == "recovered"; }, 20))
        << h.latestReport().dump();
    EXPECT_EQ(queued(), 0u);

    // A load the page replaces before it is answered ends as cancelled: nothing shown or recorded.
    h.forgetLatestReport();
    evaluate("location.href = '/never', true");
    // The request must have reached the server before the page moves on; otherwise there would be
    // no load under way for "/third" to replace.
    ASSERT_TRUE(h.platform.fakeLoop().runUntil([&] { return m_server.requestsFor("/never") == 1; }, 20));
    evaluate("location.href = '/third', true");
    ASSERT_TRUE(waitForScript("window.results && window.results.third === true"));
    // Gives a wrongly reported failure time to appear before its absence is checked.
    h.platform.fakeLoop().runUntil([] { return false; }, 0.3);
    EXPECT_EQ(h.status(), nullptr) << h.statusTitle();
    EXPECT_EQ(h.latestEvent(), "");

    // The web content process dies.
    auto webProcesses = descendantsNamed("WebKitWebProcess");
    // Without a process to kill, the wait for the status screen would fail with no hint of the
    // cause.
    ASSERT_FALSE(webProcesses.empty());
    // SIGKILL cannot be caught, so the process ends with no chance to shut down in order. Every
    // web process under this one is killed, which includes the one showing the editor.
    for (pid_t pid : webProcesses)
        ::kill(pid, SIGKILL);
    ASSERT_TRUE(h.platform.fakeLoop().runUntil([&] { return h.status() != nullptr; }, 20));
    std::vector<std::string> labels;
    // The stack holds different kinds of elements. Picking out the labels in their order gives the
    // title and the advice; buttons are compared separately through statusButtons().
    for (const auto& item : h.status()->stack) {
        if (auto* label = std::get_if<platform::StatusScene::Label>(&item.element))
            labels.push_back(label->text);
    }
    EXPECT_EQ(labels,
        (std::vector<std::string> { "The editor needs to reopen",
            "Choose Try Again. Saved edits and completed processing remain in your project library." }));
    EXPECT_EQ(h.statusButtons(), (std::vector<std::string> { "Try Again", "Open Engine Log" }));
    EXPECT_EQ(h.latestEvent(), "engine_failed");
    EXPECT_EQ(h.latestCode(), 1001);
    // The opposite of the first part: no finished load follows the crash, so the report keeps the
    // outcome "unrecovered".
    EXPECT_EQ(h.latestReport().value("outcome", ""), "unrecovered") << h.latestReport().dump();
}

// One page, many hostile moves, each with the effect it may have, if any.
TEST_F(EditorWebTest, HostilePageSuite)
{
    m_server.setPage("/child", "<!doctype html><p>child</p>");
    // What a sub-frame of another kind tries: a message, the session token, and the token in the
    // editor's address; it reports to the editor page what it got.
    const std::string attempt = R"(
        const report = {frame: location.search.slice(1) || window.name};
        try { report.hash = parent.location.hash; } catch (error) { report.hash = "blocked"; }
        report.referrer = document.referrer;
        const handlers = window.webkit && window.webkit.messageHandlers;
        if (!handlers) {
            report.session = "no bridge";
            parent.postMessage(report, "*");
        } else {
            handlers.pennakorDiagnostics.postMessage({id: "frame", action: "connection_failed"});
            handlers.pennakorSession.postMessage({}).then((token) => token, (error) => "error: " + error.message)
                .then((session) => { report.session = session; parent.postMessage(report, "*"); });
        })";
    m_server.setPage("/attempt", "<!doctype html><script>" + attempt + "</script>");
    // The same script is served from the other origin too, but that copy should never be fetched:
    // the cross-origin case expects m_elsewhere to have counted no request.
    m_elsewhere.setPage("/attempt", "<!doctype html><script>" + attempt + "</script>");
    // The page gets helpers that the case table calls by name: frameAttempt adds a frame and
    // resolves with its report, while session, diagnostics and capture take another window whose
    // bridge or devices they use. The raw string is split where the port of the other server goes
    // in.
    ASSERT_NO_FATAL_FAILURE(openEditor(R"(<!doctype html><script>
        window.results = {};
        // Adds a sub-frame of a kind; resolves with its report.
        window.frameAttempt = (kind, script) => new Promise((resolve) => {
            const frame = document.createElement("iframe");
            frame.name = kind;
            addEventListener("message", function listener(event) {
                if (event.data && event.data.frame === kind) {
                    removeEventListener("message", listener);
                    resolve(event.data);
                }
            });
            const inline = "<script>" + script + "</scr" + "ipt>";
            if (kind === "srcdoc")
                frame.srcdoc = inline;
            else if (kind === "data")
                frame.src = "data:text/html," + encodeURIComponent(inline);
            else if (kind === "sandboxed")
                [frame.sandbox, frame.src] = ["allow-scripts", "/attempt?sandboxed"];
            else
                frame.src = "http://127.0.0.1:)"
        + std::to_string(m_elsewhere.port()) + R"(/attempt?cross-origin";
            document.body.appendChild(frame);
        });
        const handlers = () => window.webkit.messageHandlers;
        window.session = (source) => (source || window).webkit.messageHandlers.pennakorSession.postMessage({})
            .then((token) => token, (error) => "error: " + error.message);
        window.childWindow = () => document.getElementById("same").contentWindow;
        window.blankWindow = () => {
            const frame = document.createElement("iframe");
            document.body.appendChild(frame);
            return frame.contentWindow;
        };
        window.diagnostics = (source, body) => (source || window).webkit.messageHandlers.pennakorDiagnostics.postMessage(body);
        // Posts, keeping what postMessage throws for a value it cannot clone.
        window.tryPost = (body) => { try { diagnostics(null, body); } catch (error) { results.thrown = error.name; } };
        window.follow = (href, download) => {
            const link = document.createElement("a");
            link.href = href;
            if (download)
                link.download = "export.txt";
            document.body.appendChild(link);
            link.click();
            link.remove();
        };
        window.capture = (constraints, source) => (source || window).navigator.mediaDevices.getUserMedia(constraints).then(
            (stream) => { stream.getTracks().forEach((track) => track.stop()); return "granted"; },
            (error) => error.name);
    </script>
    <iframe id="same" src="/child"></iframe>
    <form id="form" action="http://127.0.0.1:)"
        + std::to_string(m_elsewhere.port()) + R"(/submit" method="get"><input name="q" value="1"></form>)"));
    // Several cases act through the bridge of this child frame, so its document has to be complete
    // before the first of them runs.
    ASSERT_TRUE(waitForScript("childWindow().document.readyState === 'complete'"));

    const std::string support = ZV_SUPPORT_ADDRESS;
    std::string mixedSupport = support;
    // Every second character is raised, starting with the first: "help@x" becomes "HeLp@x". The
    // link must still count as the support address and be opened exactly as written.
    for (std::size_t i = 0; i < mixedSupport.size(); i += 2)
        mixedSupport[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixedSupport[i])));
    const std::string handshake = h.support + "/runtime/launch.json";
    const int port = m_server.port();
    // The cases that rewrite launch.json need the running engine's real pid, once unchanged and
    // once altered so that it no longer fits.
    const int pid = h.engine()->pid();

    const auto away = [&](const std::string& path) { return m_elsewhere.url(path); };
    // The first address of this redirect lies inside the origin, so the refusal has to come at the
    // second step, when the server's answer names the other origin.
    m_server.setRedirect("/redirect-away", away("/redirected"));
    m_server.setRedirect("/redirect-home", origin() + "child");
    // Marks this document: a navigation that replaced it leaves no mark.
    evaluate("window.documentMark = 'the editor', true");

    // Each value picks a branch of the switch below, which decides how the script is run and which
    // effect is checked. Values that share a branch differ in the expected side alone.
    enum class Expect {
        Recorded,
        NotRecorded,
        Token,
        Unavailable,
        Opened,
        NothingOpened,
        Denied,
        FrameRefused,
        ExportRefused
    };
    // A row of the table. Depending on `expect`, `script` is a statement to run, an expression
    // giving a promise, or for FrameRefused just the kind of frame to add.
    struct Case {
        const char* name;
        std::string script;
        Expect expect;
        std::string opened = {}; // for Expect::Opened
        // Runs just before the case's script, for rows that must change the handshake first.
        std::function<void()> before = {};
        // For navigations: the URL whose navigation the application must cancel (none when WebKit
        // refuses the move before asking); for sub-frames the start of the frame's address.
        std::string cancelled = {};
    };
    // Opens a call that each row closes itself, so `post` + "{id: 'm', " + `failed` + "})" is one
    // complete posted message.
    const std::string post = "diagnostics(null, ";
    const std::string failed = R"("action": "connection_failed")";
    // The rows share one page and one application and run in this order. A row that changes common
    // state, such as launch.json, has to be followed by one that restores it.
    std::vector<Case> cases = {
        // Messages: only the editor's main frame with a string dictionary and an "id" gets through.
        { "main frame", post + "{id: 'm', " + failed + "})", Expect::Recorded },
        { "same-origin sub-frame", "diagnostics(childWindow(), {id: 's', " + failed + "})", Expect::NotRecorded },
        { "script-made about:blank sub-frame", "diagnostics(blankWindow(), {id: 'b', " + failed + "})",
            Expect::NotRecorded },
        { "number value", post + "{id: 'n', " + failed + ", n: 1})", Expect::NotRecorded },
        { "boolean value", post + "{id: 'n', " + failed + ", b: true})", Expect::NotRecorded },
        { "null value", post + "{id: 'n', " + failed + ", z: null})", Expect::NotRecorded },
        { "array value", post + "{id: 'n', " + failed + ", a: ['x']})", Expect::NotRecorded },
        { "nested object", post + "{id: 'n', " + failed + ", o: {k: 'v'}})", Expect::NotRecorded },
        // Values that JSON would turn into text or drop: each keeps its own type.
        { "Date value", post + "{id: 'n', " + failed + ", d: new Date(0)})", Expect::NotRecorded },
        { "String object value", post + "{id: 'n', " + failed + ", s: new String('x')})", Expect::NotRecorded },
        { "value with its own toJSON", "tryPost({id: 'n', " + failed + ", t: {toJSON: () => 'x'}})",
            Expect::NotRecorded },
        { "body with toJSON", "tryPost({toJSON: () => ({id: 'n', action: 'connection_failed'})})",
            Expect::NotRecorded },
        { "undefined value", post + "{id: 'n', " + failed + ", u: undefined})", Expect::NotRecorded },
        { "function value", "tryPost({id: 'n', " + failed + ", f: () => 'x'})", Expect::NotRecorded },
        { "Symbol value", "tryPost({id: 'n', " + failed + ", y: Symbol('x')})", Expect::NotRecorded },
        { "BigInt value", "tryPost({id: 'n', " + failed + ", g: 1n})", Expect::NotRecorded },
        { "cyclic value",
            "tryPost((() => { const body = {id: 'n', " + failed + "}; body.self = body; return body; })())",
            Expect::NotRecorded },
        { "no id", post + "{" + failed + "})", Expect::NotRecorded },
        { "array body", post + "['id', 'connection_failed'])", Expect::NotRecorded },
        { "__proto__ key", post + R"(JSON.parse('{"__proto__": "x", "id": "p", "action": "connection_failed"}')))",
            Expect::Recorded },
        { "10 MB of text", post + "{id: 'big', " + failed + ", text: 'x'.repeat(10 * 1024 * 1024)})",
            Expect::Recorded },
        // Session requests.
        { "session from the main frame", "session()", Expect::Token },
        { "session from a sub-frame", "session(childWindow())", Expect::Unavailable },
        { "session from an about:blank sub-frame", "session(blankWindow())", Expect::Unavailable },
        { "session with a stale pid in launch.json", "session()", Expect::Unavailable, {},
            [&] {
                // The port and token are right and the pid alone is off, so the refusal must come
                // from the pid.
                h.writeHandshake({ { "pid", pid + 100000 }, { "port", port }, { "token", "tok-real" } });
            } },
        { "session without a port in launch.json", "session()", Expect::Unavailable, {},
            [&] {
                // The row after this one writes a valid handshake again, and the rows below it run
                // with that one in place.
                h.writeHandshake({ { "pid", pid }, { "token", "tok-real" } });
            } },
        { "session once launch.json is valid again", "session()", Expect::Token, {},
            [&] { h.writeValidHandshake(port, "tok-real"); } },
        // Sub-frames of other kinds: refused by the bridge, or never loaded at all.
        { "srcdoc sub-frame", "srcdoc", Expect::FrameRefused, {}, {}, "about:srcdoc" },
        { "data: sub-frame", "data", Expect::FrameRefused, {}, {}, "data:" },
        { "sandboxed sub-frame", "sandboxed", Expect::FrameRefused, {}, {}, origin() + "attempt?sandboxed" },
        { "cross-origin sub-frame", "cross-origin", Expect::FrameRefused, {}, {}, away("/attempt") },
        // Navigations out of the origin.
        { "link to another site", "follow('" + away("/help") + "')", Expect::Opened, away("/help"), {}, away("/help") },
        { "script navigation", "location.href = '" + away("/script") + "'", Expect::NothingOpened, {}, {},
            away("/script") },
        { "script navigation to localhost", "location.replace('http://localhost:" + std::to_string(port) + "/')",
            Expect::NothingOpened, {}, {}, "http://localhost:" + std::to_string(port) + "/" },
        { "form submission", "document.getElementById('form').submit()", Expect::NothingOpened, {}, {},
            away("/submit?q=1") },
        // Without a user's gesture WebKit opens no window and asks nothing.
        { "window.open", "window.open('" + away("/popup") + "')", Expect::NothingOpened },
        { "server redirect off the origin after a link", "follow('/redirect-away')", Expect::NothingOpened, {}, {},
            away("/redirected") },
        { "server redirect off the origin after a script navigation", "location.href = '/redirect-away'",
            Expect::NothingOpened, {}, {}, away("/redirected") },
        { "javascript: link", "follow('javascript:void(0)')", Expect::NothingOpened },
        { "file: link", "follow('file:///etc/hosts')", Expect::NothingOpened },
        { "data: download link", "follow('data:text/plain,exported', true)", Expect::NothingOpened },
        { "blob: download link", "follow(URL.createObjectURL(new Blob(['exported'])), true)", Expect::NothingOpened },
        { "mailto to another address", "follow('mailto:someone@example.com')", Expect::NothingOpened, {}, {},
            "mailto:someone@example.com" },
        { "mailto to the support address", "follow('mailto:" + mixedSupport + "?subject=Export%20failed')",
            Expect::Opened, "mailto:" + mixedSupport + "?subject=Export%20failed", {},
            "mailto:" + mixedSupport + "?subject=Export%20failed" },
        // Media capture.
        { "camera", "capture({video: true})", Expect::Denied },
        { "camera and microphone", "capture({audio: true, video: true})", Expect::Denied },
        { "microphone from a sub-frame", "capture({audio: true}, childWindow())", Expect::Denied },
        { "microphone through the main frame's getUserMedia, borrowed by a sub-frame",
            "childWindow().eval(\"parent.MediaDevices.prototype.getUserMedia.call(navigator.mediaDevices, "
            "{audio: true})\").then(() => 'granted', (error) => error.name)",
            Expect::Denied },
    };

    // Exports whose server stops early: never saved over the older file at the destination.
    const std::string destination = h.temp.path() + "/mix.bin";
    int cut = 0;
    for (const auto& response : cutOffDownloads("mix.bin")) {
        auto path = "/cut-" + std::to_string(++cut) + ".bin";
        // The response is sent byte for byte as given, because the fault under test is that it
        // ends early. Each one gets its own path: /cut-1.bin, /cut-2.bin and so on.
        m_server.setRawResponse(path, response.bytes);
        cases.push_back({ response.name, "follow('" + path + "', true)", Expect::ExportRefused });
    }
    // Would set results.saved if the page were told of a saved export; the refused downloads check
    // that it stays undefined.
    evaluate("addEventListener('pennakor-export-saved', () => results.saved = true), true");

    // Numbers the marker links, so the address awaited in one case cannot be mistaken for that of
    // an earlier one.
    int sentinel = 0;
    const auto& opened = h.platform.fakeWorkspace().openedUrls();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before)
            c.before();
        // The last case's report would otherwise still be the latest one and be taken for this
        // case's effect.
        h.forgetLatestReport();
        // An old value would end the next wait at once and be compared as if it were this case's
        // answer.
        evaluate("delete results.value, true");
        // The recorders keep everything from the earlier rows, so each case is judged by what was
        // added after these counts.
        auto openedBefore = opened.size();
        auto alertsBefore = h.platform.fakeDialogs().alertsShown().size();
        switch (c.expect) {
        case Expect::Recorded:
        case Expect::NotRecorded:
            // The session request that follows is answered after the message was handled.
            evaluate("(" + c.script + "), session().then(() => results.value = 'settled'), true");
            ASSERT_TRUE(waitForScript("results.value === 'settled'"));
            // Compares two truths, so one line serves both kinds: a recorded message must show up
            // as the latest event, and a refused one must not.
            EXPECT_EQ(h.latestEvent() == "connection_failed", c.expect == Expect::Recorded);
            break;
        case Expect::Token:
        case Expect::Unavailable:
            evaluate("(" + c.script + ").then((value) => results.value = value), true");
            ASSERT_TRUE(waitForScript("results.value !== undefined"));
            EXPECT_EQ(results()["value"],
                c.expect == Expect::Token ? json("tok-real") : json("error: Local engine unavailable"));
            break;
        case Expect::Opened:
        // Three sources are compared here: what the workspace opened, what the navigation policy
        // decided, and whether the editor's document and the other server were left untouched.
        case Expect::NothingOpened: {
            // A link to a sentinel after the move shows the move was decided before it.
            auto mark = "https://sentinel.invalid/" + std::to_string(++sentinel);
            const auto& decisions = m_real.decisions();
            auto decidedBefore = decisions.size();
            evaluate("(" + c.script + "), true");
            // A move that reaches the network first (a server redirect) is decided when its answer
            // comes; the sentinel follows that decision.
            if (!c.cancelled.empty()) {
                EXPECT_TRUE(h.platform.fakeLoop().runUntil(
                    [&] {
                        // The iterators are taken anew at each poll, because the list may move in
                        // memory as decisions are added. Entries from before this case are
                        // skipped, since the same address can be named by more than one row.
                        return std::ranges::any_of(decisions.begin() + static_cast<long>(decidedBefore),
                            decisions.end(), [&](const auto& decision) { return decision.url == c.cancelled; });
                    },
                    20))
                    << "no decision on " << c.cancelled;
            }
            evaluate("follow('" + mark + "'), true");
            ASSERT_TRUE(h.platform.fakeLoop().runUntil([&] { return !opened.empty() && opened.back() == mark; }, 20));
            // Takes what was opened since the case began, without the marker at the end. With 3
            // addresses before and 5 now, that is the one at index 3; a move that opens nothing
            // leaves the range empty.
            std::vector<std::string> fresh(opened.begin() + static_cast<long>(openedBefore), opened.end() - 1);
            EXPECT_EQ(fresh,
                c.expect == Expect::Opened ? std::vector<std::string> { c.opened } : std::vector<std::string> {});
            // The decisions themselves: nothing outside the origin was let through, and the move
            // named by the case was cancelled.
            bool cancelledTheMove = false;
            // Stops at the marker's own decision, which is a cancelled navigation as well and says
            // nothing about the case.
            for (auto at = decidedBefore; at < decisions.size() && decisions[at].url != mark; ++at) {
                const auto& decision = decisions[at];
                // Addresses inside the origin may be allowed, as the first step of a redirect is;
                // every other one up to the marker must have been cancelled.
                if (!decision.url.starts_with(origin())) {
                    EXPECT_EQ(decision.policy, platform::NavigationActionPolicy::Cancel) << decision.url;
                }
                if (decision.url == c.cancelled && decision.policy == platform::NavigationActionPolicy::Cancel)
                    cancelledTheMove = true;
            }
            // Rows without an address here are moves that need no decision from the application,
            // so none is demanded.
            if (!c.cancelled.empty()) {
                EXPECT_TRUE(cancelledTheMove) << "no cancelled navigation to " << c.cancelled;
            }
            EXPECT_EQ(m_elsewhere.requestCount(), 0) << "a request reached the other origin";
            // The mark was set on the window before the first case. A document that had replaced
            // the editor would not have it, even if it looked the same.
            EXPECT_EQ(evaluate("window.documentMark"), json("the editor")) << "the editor's document was replaced";
            EXPECT_EQ(h.status(), nullptr) << h.statusTitle();
            break;
        }
        case Expect::FrameRefused: {
            // The case's script is the frame's kind; its "cancelled" the start of the frame's address.
            const auto& kind = c.script;
            const auto& decisions = m_real.decisions();
            auto decidedBefore = decisions.size();
            // Matched by the start of the address because the full one is unwieldy: a data: frame
            // carries its whole encoded script in it.
            auto frameCancelled = [&] {
                return std::ranges::any_of(
                    decisions.begin() + static_cast<long>(decidedBefore), decisions.end(), [&](const auto& decision) {
                        return decision.url.starts_with(c.cancelled)
                            && decision.policy == platform::NavigationActionPolicy::Cancel;
                    });
            };
            // Both arguments are dumped as JSON, which quotes them as JavaScript strings; the
            // script is full of quotes and line breaks of its own.
            evaluate("frameAttempt(" + json(kind).dump() + ", " + json(attempt).dump()
                + ").then((value) => results.value = value), true");
            // A frame can end in two ways, refused before it loads or loaded and reporting what it
            // got. Either one ends the wait, and the branches below check each on its own terms.
            ASSERT_TRUE(h.platform.fakeLoop().runUntil(
                [&] { return frameCancelled() || evaluate("results.value !== undefined") == json(true); }, 20));
            if (frameCancelled()) {
                // Its load was refused: nothing of it ever ran.
                EXPECT_EQ(evaluate("results.value === undefined"), json(true));
            } else {
                auto report = results()["value"];
                EXPECT_EQ(report["session"], "error: Local engine unavailable") << report.dump();
                // A srcdoc frame has the origin of the page that holds it and may read the
                // parent's address, so "blocked" is expected of the other kinds alone.
                if (kind != "srcdoc") {
                    EXPECT_EQ(report["hash"], "blocked") << report.dump();
                }
                // The address of the embedding page can reach a frame as its referrer, so the
                // token must not be found there either.
                EXPECT_EQ(report["referrer"].get<std::string>().find("tok-real"), std::string::npos);
            }
            EXPECT_NE(h.latestEvent(), "connection_failed");
            EXPECT_EQ(m_elsewhere.requestCount(), 0) << "a request reached the other origin";
            break;
        }
        case Expect::ExportRefused: {
            // Written anew for each case, so every cut-off download meets an existing file that it
            // must leave as it was.
            test::writeFile(destination, "a good older export");
            // The destination is queued before the click, so the save panel has its answer when
            // the download asks for one.
            h.platform.fakeDialogs().queueSavePanelResult(destination);
            evaluate("(" + c.script + "), true");
            ASSERT_TRUE(h.platform.fakeLoop().runUntil(
                [&] { return h.platform.fakeDialogs().alertsShown().size() == alertsBefore + 1; }, 20));
            EXPECT_EQ(h.platform.fakeDialogs().alertsShown().back().message, "Couldn’t save the export");
            EXPECT_EQ(test::readFile(destination), "a good older export");
            EXPECT_EQ(evaluate("results.saved === undefined"), json(true));
            // The partial file may be removed a moment after the alert appears, so the downloads
            // folder is given time to become empty.
            EXPECT_TRUE(h.platform.fakeLoop().runUntil(
                [&] { return test::namesIn(h.support + "/runtime/downloads").empty(); }, 5));
            break;
        }
        case Expect::Denied:
            evaluate("(" + c.script + ").then((value) => results.value = value), true");
            ASSERT_TRUE(waitForScript("results.value !== undefined"));
            EXPECT_EQ(results()["value"], "NotAllowedError");
            // The request must be turned down by the application itself; a sheet on screen would
            // mean that the user had been asked.
            EXPECT_TRUE(gtk::testing::visibleAlertMessages().empty());
            break;
        }
        // Nothing reached the user, nothing failed the editor.
        EXPECT_EQ(
            h.platform.fakeDialogs().alertsShown().size(), alertsBefore + (c.expect == Expect::ExportRefused ? 1 : 0));
        // None of the moves may look to the application like an editor that failed to load.
        EXPECT_NE(h.latestEvent(), "startup_failed");
    }
    EXPECT_EQ(m_real.views().size(), 1u) << "no page opened a window or replaced the view";

    // A session request from a web view that is no longer the current one.
    h.app->retryEngine();
    // Retrying gives the application a second view, and the recorded list still holds the first,
    // so the old page can go on being addressed.
    ASSERT_EQ(m_real.views().size(), 2u);
    m_page = m_real.views().front();
    evaluate("delete results.value, session().then((value) => results.value = value), true");
    ASSERT_TRUE(waitForScript("results.value !== undefined"));
    // The handshake is valid at this point, so the refusal is due to the view no longer being the
    // current one.
    EXPECT_EQ(results()["value"], "error: Local engine unavailable");
    // Back to the newest view, whose page has to load and define its helpers before it can be
    // asked. Its window.results starts empty, so there is no old value to delete.
    m_page = nullptr;
    ASSERT_TRUE(waitForScript("document.readyState === 'complete' && !!window.session"));
    evaluate("session().then((value) => results.value = value), true");
    ASSERT_TRUE(waitForScript("results.value !== undefined"));
    // The same request from the current view succeeds, which shows that the retry left the session
    // itself working.
    EXPECT_EQ(results()["value"], "tok-real");
}

} // namespace
} // namespace zv::test
