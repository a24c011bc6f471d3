/*
 * Runs the GTK web view against pages from a loopback server and checks what reaches its delegate.
 * SetUp serves the pages, registers the handler "plain" and the replying handler "answer", and
 * puts the view in a presented window. A test loads a page, turns the main loop until a message, a
 * finish, a failure or a download event has been recorded, and then checks the records. Nothing
 * arrives unless the loop turns, and the records add up over a test unless it clears them.
 */
#include "platform/gtk/GtkWebView.h"
#include "../editor/LoopbackPages.h"

#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace zv;
using nlohmann::json;
using platform::Error;
using platform::Result;

// Turns the default main context until `done` holds, and gives false once the time is up. The
// condition is tested first, so one that already holds costs no turn. A condition that is never
// true makes it a plain wait, which the tests use to catch events that should not come.
bool pumpUntil(const std::function<bool()>& done, double seconds = 20)
{
    auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        // Does not block when nothing is pending, as a blocking turn could sleep past the limit.
        // The 1 ms pause keeps the idle loop from using a whole processor.
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(1000);
    }
    return true;
}

// --- Test pages --------------------------------------------------------------------------------

const std::map<std::string, std::string>& pages()
{
    // The pages report by posting to the handlers, and the tests recognise a report by its keys.
    // In "/frames" the closing script tag is written in two pieces, because the HTML parser would
    // otherwise end the outer script at it, even inside a string.
    static const std::map<std::string, std::string> kPages = {
        { "/post", R"(<!doctype html><script>
            window.webkit.messageHandlers.plain.postMessage({kind: "main", n: 1});
        </script>)" },
        { "/parent", R"(<!doctype html><iframe src="/child"></iframe>)" },
        { "/child", R"(<!doctype html><script>
            window.webkit.messageHandlers.plain.postMessage({kind: "child"});
            navigator.mediaDevices.getUserMedia({audio: true}).then(
                () => window.webkit.messageHandlers.plain.postMessage({media: "granted"}),
                (error) => window.webkit.messageHandlers.plain.postMessage({media: error.name}));
        </script>)" },
        { "/borrowing-parent", R"(<!doctype html><iframe src="/borrowing-child"></iframe>)" },
        { "/borrowing-child", R"(<!doctype html><script>
            // The main frame's function, called on this frame's own object.
            parent.MediaDevices.prototype.getUserMedia.call(navigator.mediaDevices, {audio: true}).then(
                () => parent.webkit.messageHandlers.plain.postMessage({borrowed: "granted"}),
                (error) => parent.webkit.messageHandlers.plain.postMessage({borrowed: error.name}));
        </script>)" },
        { "/values", R"(<!doctype html><script>
            const values = {date: new Date(0), boxed: new String("x"), missing: undefined, own: {toJSON: 1},
                fraction: 1.5, whole: 3, nan: NaN, list: [1, "x", null, undefined], yes: true, text: "t"};
            Object.defineProperty(values, "hidden", {value: "not enumerable"});
            window.webkit.messageHandlers.plain.postMessage(values);
        </script>)" },
        { "/frames", R"(<!doctype html><script>
            window.attempt = (name) => "window.webkit.messageHandlers.plain.postMessage({frame: '" + name + "'});"
                + "window.webkit.messageHandlers.answer.postMessage({frame: '" + name + "'});";
            const add = (set) => { const frame = document.createElement("iframe"); set(frame);
                                   document.body.appendChild(frame); };
            addEventListener("load", () => {
                add((frame) => frame.srcdoc = "<script>" + attempt("srcdoc") + "</scr" + "ipt>");
                add((frame) => frame.src = "data:text/html," + encodeURIComponent(
                    "<script>" + attempt("data") + "</scr" + "ipt>"));
                add((frame) => { frame.sandbox = "allow-scripts"; frame.src = "/attempt?sandboxed"; });
                add((frame) => frame.src = "http://localhost:" + location.port + "/attempt?cross-origin");
            });
        </script>)" },
        { "/attempt", R"(<!doctype html><script>
            const name = location.search.slice(1);
            window.webkit.messageHandlers.plain.postMessage({frame: name});
            window.webkit.messageHandlers.answer.postMessage({frame: name});
        </script>)" },
        { "/reply", R"(<!doctype html><script>
            const handlers = window.webkit.messageHandlers;
            (async () => {
                const out = {};
                out.resolved = await handlers.answer.postMessage({value: 42});
                try { await handlers.answer.postMessage({fail: "Nope"}); out.rejected = "resolved"; }
                catch (error) { out.rejected = error.message; out.isError = error instanceof Error; }
                try { await handlers.answer.postMessage({drop: true}); out.dropped = "resolved"; }
                catch (error) { out.dropped = error.message; }
                try { handlers.plain.postMessage(() => 1); out.clone = "sent"; }
                catch (error) { out.clone = error.name; }
                handlers.plain.postMessage(out);
            })();
        </script>)" },
        { "/dialogs", R"(<!doctype html><script>
            const confirmed = confirm("Sure?");
            const typed = prompt("Name?", "default");
            alert("Done");
            window.webkit.messageHandlers.plain.postMessage({confirmed, typed});
        </script>)" },
        { "/events", R"(<!doctype html><script>
            window.addEventListener("zv-test", (event) =>
                window.webkit.messageHandlers.plain.postMessage({event: event.detail}));
            window.somePromiseFn = () => new Promise((resolve) => setTimeout(() => resolve({processing: true}), 50));
        </script>)" },
    };
    return kPages;
}

// A loopback port: listening (the kernel accepts connections, nobody answers) or closed.
class RawPort {
public:
    explicit RawPort(bool listening)
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the address is still 0, so the kernel picks a free one; getsockname then
        // reads which.
        bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        if (listening) {
            // Clients can connect and send while nobody calls accept, so a request to this port
            // gets no answer and only the loader's own deadline ends it.
            listen(m_fd, 8);
        } else {
            // The number was read before closing. With no listener behind it, a connection to this
            // port is refused.
            close(m_fd);
            m_fd = -1;
        }
    }
    ~RawPort()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// --- A delegate that records what it is told ---------------------------------------------------

class RecordingDelegate final : public platform::WebViewDelegate {
public:
    void decidePolicyForNavigationAction(platform::WebView&, const platform::NavigationAction& action,
        std::function<void(platform::NavigationActionPolicy)> decision) override
    {
        // Recorded before the decision, so cancelled navigations are in the list as well.
        actions.push_back(action);
        // Every string starts with the empty string, so without the first test an unset prefix
        // would refuse all navigations.
        bool refused = !refusedPrefix.empty() && action.url.starts_with(refusedPrefix);
        decision(refused ? platform::NavigationActionPolicy::Cancel : platform::NavigationActionPolicy::Allow);
    }
    void decidePolicyForNavigationResponse(platform::WebView&, const platform::NavigationResponse& response,
        std::function<void(platform::NavigationResponsePolicy)> decision) override
    {
        responses.push_back(response);
        // An absent header counts as no attachment. "attachment; filename=..." matches by its
        // first word and turns the response into a download.
        bool attachment
            = response.contentDisposition && response.contentDisposition->find("attachment") != std::string::npos;
        decision(attachment ? platform::NavigationResponsePolicy::Download : platform::NavigationResponsePolicy::Allow);
    }
    void requestMediaCapturePermission(platform::WebView&, const platform::MediaCaptureRequest& request,
        std::function<void(platform::PermissionDecision)> decision) override
    {
        mediaRequests.push_back(request);
        // Answers with a denial, but records the request first, so a test can tell a refusal by
        // the delegate from one made without asking it.
        decision(platform::PermissionDecision::Deny);
    }
    void runOpenPanel(platform::WebView&, const platform::OpenPanelParameters&, const platform::FrameInfo&,
        std::function<void(std::optional<std::vector<std::string>>)> completion) override
    {
        completion(std::nullopt);
    }
    void runJavaScriptConfirmPanel(platform::WebView&, const std::string& message, const platform::FrameInfo&,
        std::function<void(bool)> completion) override
    {
        panels.push_back("confirm: " + message);
        completion(true);
    }
    void runJavaScriptAlertPanel(platform::WebView&, const std::string& message, const platform::FrameInfo&,
        std::function<void()> completion) override
    {
        panels.push_back("alert: " + message);
        // Answered later, as a sheet would be.
        g_timeout_add_once(
            50,
            [](gpointer data) {
                // Takes over the heap copy made below, so the completion is freed after its single
                // call.
                std::unique_ptr<std::function<void()>> pending(static_cast<std::function<void()>*>(data));
                (*pending)();
            },
            new std::function<void()>(std::move(completion)));
    }
    void didFinishNavigation(platform::WebView&) override { ++finished; }
    void didFailProvisionalNavigation(platform::WebView&, const Error& error) override { failures.push_back(error); }
    void webContentProcessDidTerminate(platform::WebView&) override { ++terminated; }
    void didReceiveScriptMessage(const platform::ScriptMessage& message) override { messages.push_back(message); }
    void didReceiveScriptMessageWithReply(const platform::ScriptMessage& message, platform::ReplyHandler reply) override
    {
        repliedTo.push_back(message);
        // Three outcomes: a body with "fail" is rejected with that text, one with "drop" lets
        // `reply` go out of scope uncalled, and all else is echoed, so {value: 42} comes back as
        // {"echo": {"value": 42}}.
        if (message.body.contains("fail"))
            reply(std::nullopt, message.body["fail"].get<std::string>());
        else if (!message.body.contains("drop"))
            reply(json { { "echo", message.body } }, std::nullopt);
    }
    void navigationDidBecomeDownload(platform::WebView& view, std::shared_ptr<platform::Download> download) override
    {
        downloadEvents.push_back("started " + download->originalUrl());
        EXPECT_EQ(download->webView(), &view);
        downloads.push_back(std::move(download));
    }
    void decideDownloadDestination(platform::Download&, const std::string& suggestedFilename,
        std::function<void(std::optional<std::string>)> completion) override
    {
        downloadEvents.push_back("destination " + suggestedFilename);
        // Without a destination the download is cancelled, which downloadDidFail then records.
        completion(downloadDestination);
    }
    void downloadDidFinish(platform::Download&) override { downloadEvents.push_back("finished"); }
    void downloadDidFail(platform::Download&, const Error& error) override
    {
        downloadEvents.push_back(error.isCancelled() ? "cancelled" : "failed");
    }

    // Gives a copy of the first match in order of arrival, or nothing. Messages are not removed,
    // so a second search with the same condition finds the same one.
    std::optional<platform::ScriptMessage> messageWhere(const std::function<bool(const json&)>& matches) const
    {
        for (const auto& message : messages) {
            if (matches(message.body))
                return message;
        }
        return std::nullopt;
    }

    // Navigations to URLs that begin with this are cancelled; all others are allowed.
    std::string refusedPrefix;
    std::vector<platform::NavigationAction> actions;
    // Counts over the whole test, not for each load.
    int finished = 0;
    int terminated = 0;
    std::vector<Error> failures;
    std::vector<platform::ScriptMessage> messages;
    std::vector<platform::ScriptMessage> repliedTo;
    std::vector<platform::MediaCaptureRequest> mediaRequests;
    std::vector<platform::NavigationResponse> responses;
    std::vector<std::string> panels;
    std::vector<std::string> downloadEvents;
    std::vector<std::shared_ptr<platform::Download>> downloads;
    // Empty unless a test sets it, and then downloads are cancelled.
    std::optional<std::string> downloadDestination;
};

// Holds one server, delegate, view and window for each test. The delegate is shared with the view,
// so its records can still be read after the view has reported to it.
class GtkWebViewTest : public testing::Test {
protected:
    static void SetUpTestSuite() { gtk_init(); }

    void SetUp() override
    {
        // Without a port there is nothing to load from, so the set-up stops here.
        ASSERT_NE(m_server.port(), 0);
        for (const auto& [path, page] : pages())
            m_server.setPage(path, page);
        // Plain text could be shown in the view; it is the header that makes the delegate choose a
        // download.
        m_server.setPage("/attachment", "exported data", "text/plain",
            { { "Content-Disposition", "attachment; filename=\"export.txt\"" } });
        platform::WebViewConfiguration configuration;
        // These names become window.webkit.messageHandlers.plain and .answer in the pages, so they
        // must match the scripts above.
        configuration.messageHandlers = { "plain" };
        configuration.messageHandlersWithReply = { "answer" };
        m_delegate = std::make_shared<RecordingDelegate>();
        m_view = gtk::GtkWebView::create(configuration, m_delegate);
        m_window = GTK_WINDOW(gtk_window_new());
        gtk_window_set_default_size(m_window, 800, 600);
        gtk_window_set_child(m_window, m_view->nativeWidget());
        gtk_window_present(m_window);
    }

    void TearDown() override
    {
        // Destroying the window drops its hold on the view's widget before the view itself is
        // released. The short run of the loop afterwards lets pending work finish before the next
        // test.
        gtk_window_destroy(m_window);
        m_view.reset();
        pumpUntil([] { return false; }, 0.05);
    }

    // Loads a page and waits until it finished or failed.
    void loadAndSettle(const std::string& url, double timeout = 30)
    {
        m_view->load(url, timeout);
        // Looks at the totals of the test: once a load has finished or failed, another call
        // returns at once without waiting for its own page. Use it for the first load only.
        ASSERT_TRUE(pumpUntil([&] { return m_delegate->finished > 0 || !m_delegate->failures.empty(); }));
    }

    std::optional<platform::ScriptMessage> awaitMessage(const std::function<bool(const json&)>& matches)
    {
        // The result can be ignored: after a timeout the second search finds nothing either, and
        // the caller's ASSERT_TRUE fails.
        pumpUntil([&] { return m_delegate->messageWhere(matches).has_value(); });
        return m_delegate->messageWhere(matches);
    }

    test::PageServer m_server;
    std::shared_ptr<RecordingDelegate> m_delegate;
    std::shared_ptr<gtk::GtkWebView> m_view;
    // Not owned through a smart pointer; gtk_window_destroy in TearDown ends it.
    GtkWindow* m_window = nullptr;
};

TEST_F(GtkWebViewTest, PostWithoutReplyArrivesWithBodyAndMainFrameFacts)
{
    m_view->load(m_server.url("/post"), 30);

    // The default "" covers bodies without a "kind", which then do not match.
    auto message = awaitMessage([](const json& body) { return body.value("kind", "") == "main"; });

    ASSERT_TRUE(message);
    EXPECT_EQ(message->name, "plain");
    EXPECT_EQ(message->body, (json { { "kind", "main" }, { "n", 1 } }));
    EXPECT_TRUE(message->frame.isMainFrame);
    EXPECT_EQ(message->frame.requestUrl, m_server.url("/post"));
    EXPECT_EQ(message->webView, m_view.get());
}

TEST_F(GtkWebViewTest, GoodLoadFinishesOnceWithoutFailure)
{
    loadAndSettle(m_server.url("/post"));
    // Leaves time for a second finish or a late failure, which the count and the empty list below
    // would show.
    pumpUntil([] { return false; }, 0.3);

    EXPECT_EQ(m_delegate->finished, 1);
    EXPECT_TRUE(m_delegate->failures.empty());
    EXPECT_EQ(m_view->url(), m_server.url("/post"));
}

TEST_F(GtkWebViewTest, SameOriginFramePostIsMarkedAsSubFrameWithItsUrl)
{
    m_view->load(m_server.url("/parent"), 30);

    auto message = awaitMessage([](const json& body) { return body.value("kind", "") == "child"; });

    ASSERT_TRUE(message);
    EXPECT_FALSE(message->frame.isMainFrame);
    // The address is that of the frame that posted, not of the page around it.
    EXPECT_EQ(message->frame.requestUrl, m_server.url("/child"));
}

TEST_F(GtkWebViewTest, SubFramesOfEveryKindPostAsSubFrames)
{
    m_view->load(m_server.url("/frames"), 30);

    // The start of the address expected for each frame. For "data" the encoded script follows the
    // comma, so only the prefix is compared.
    const std::map<std::string, std::string> frames = { { "srcdoc", "about:srcdoc" }, { "data", "data:text/html," },
        { "sandboxed", m_server.url("/attempt?sandboxed") },
        { "cross-origin", "http://localhost:" + std::to_string(m_server.port()) + "/attempt?cross-origin" } };
    // Four frames each post once to either handler, which makes 4 messages and 4 messages with
    // reply. The counts are printed on failure to show which side fell short.
    ASSERT_TRUE(pumpUntil([&] { return m_delegate->messages.size() == 4 && m_delegate->repliedTo.size() == 4; }))
        << m_delegate->messages.size() << " " << m_delegate->repliedTo.size();
    // Both ways of posting must name the frame correctly, so the same checks run over both lists.
    for (const auto* received : { &m_delegate->messages, &m_delegate->repliedTo }) {
        for (const auto& message : *received) {
            auto name = message.body.value("frame", "");
            SCOPED_TRACE(name);
            ASSERT_TRUE(frames.contains(name));
            EXPECT_FALSE(message.frame.isMainFrame);
            EXPECT_TRUE(message.frame.requestUrl.starts_with(frames.at(name))) << message.frame.requestUrl;
        }
    }
}

TEST_F(GtkWebViewTest, SubFrameGetUserMediaIsDeniedWithoutAskingTheDelegate)
{
    // Mock devices make a microphone available on any machine, so that a missing device cannot be
    // what makes the call fail.
    webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(m_view->webKitView()), TRUE);
    struct Case {
        const char* name;
        const char* page;
        const char* key; // of the frame's report
    };
    // The second page calls the function of its parent on its own mediaDevices object, so the
    // denial must also hold when the call does not go through the sub-frame's own function. Both
    // rows share one delegate; their different keys keep the first report from matching in the
    // second row.
    for (const auto& row : { Case { "the sub-frame's own getUserMedia", "/parent", "media" },
             Case { "the main frame's getUserMedia, borrowed by the sub-frame", "/borrowing-parent", "borrowed" } }) {
        SCOPED_TRACE(row.name);
        m_view->load(m_server.url(row.page), 30);

        auto message = awaitMessage([&](const json& body) { return body.contains(row.key); });

        ASSERT_TRUE(message);
        EXPECT_EQ(message->body[row.key], "NotAllowedError");
        // The page was denied, yet the delegate, which records each request, was not asked.
        EXPECT_TRUE(m_delegate->mediaRequests.empty());
    }
}

TEST_F(GtkWebViewTest, PostedValuesKeepTheirOwnTypes)
{
    m_view->load(m_server.url("/values"), 30);

    // The property "hidden" is not enumerable and so is missing from the expected body.
    auto message = awaitMessage([](const json& body) { return body.contains("text"); });

    ASSERT_TRUE(message);
    // Objects go by their enumerable properties, never through toJSON: a Date or a String object
    // is no text; undefined and a number that is not finite become null.
    EXPECT_EQ(message->body,
        json::parse(R"({"date": {}, "boxed": {"0": "x"}, "missing": null, "own": {"toJSON": 1}, "fraction": 1.5,
            "whole": 3, "nan": null, "list": [1, "x", null, null], "yes": true, "text": "t"})"));
}

TEST_F(GtkWebViewTest, ReplyResolvesThePromiseAndErrorTextRejectsIt)
{
    m_view->load(m_server.url("/reply"), 30);

    // Only the final report has "resolved" at its top level; the page posts it after all its
    // attempts have settled.
    auto report = awaitMessage([](const json& body) { return body.contains("resolved"); });

    ASSERT_TRUE(report);
    EXPECT_EQ(report->body["resolved"], (json { { "echo", { { "value", 42 } } } }));
    EXPECT_EQ(report->body["rejected"], "Nope");
    EXPECT_EQ(report->body["isError"], true);
    // A reply handler dropped without an answer still settles the page's promise.
    EXPECT_EQ(report->body["dropped"], "The message was not answered.");
    // A value that cannot be cloned throws in the page and reaches nobody.
    EXPECT_EQ(report->body["clone"], "DataCloneError");
    // One call each for the answered, the failed and the dropped case.
    ASSERT_EQ(m_delegate->repliedTo.size(), 3u);
    EXPECT_TRUE(m_delegate->repliedTo[0].frame.isMainFrame);
    EXPECT_EQ(m_delegate->repliedTo[0].frame.requestUrl, m_server.url("/reply"));
    // Just the report itself: posting the function threw before anything was sent.
    EXPECT_EQ(m_delegate->messages.size(), 1u);
}

TEST_F(GtkWebViewTest, EvaluatedStatementDispatchesAnEventToThePage)
{
    // The page must have loaded first, as its listener has to be in place before the event is
    // dispatched.
    loadAndSettle(m_server.url("/events"));

    m_view->evaluateJavaScript("window.dispatchEvent(new CustomEvent('zv-test', {detail: {n: 7}}))");

    auto message = awaitMessage([](const json& body) { return body.contains("event"); });
    ASSERT_TRUE(message);
    EXPECT_EQ(message->body["event"], (json { { "n", 7 } }));
}

TEST_F(GtkWebViewTest, EvaluationWithCompletionReturnsTheValueOrTheError)
{
    loadAndSettle(m_server.url("/events"));
    std::vector<Result<json>> results;

    // The object stands in parentheses because a statement that begins with a brace would be read
    // as a block.
    m_view->evaluateJavaScript("({sum: 1 + 2, text: 'x'})", [&](Result<json> result) { results.push_back(result); });
    m_view->evaluateJavaScript("undefinedFunction()", [&](Result<json> result) { results.push_back(result); });

    // Both completions must have come. The checks below take results[0] for the first call, so
    // they also need the completions in the order of the calls.
    ASSERT_TRUE(pumpUntil([&] { return results.size() == 2; }));
    ASSERT_TRUE(results[0].has_value());
    EXPECT_EQ(*results[0], (json { { "sum", 3 }, { "text", "x" } }));
    ASSERT_FALSE(results[1].has_value());
    EXPECT_EQ(results[1].error().domain, Error::kWebDomain);
}

TEST_F(GtkWebViewTest, CallAsyncJavaScriptAwaitsThePagePromiseOrReportsTheThrownError)
{
    loadAndSettle(m_server.url("/events"));
    // The outer optional tells whether the completion has run, the Result inside whether it
    // brought a value or an error. That is why the value is reached with two stars below.
    std::optional<Result<json>> awaited;
    std::optional<Result<json>> thrown;

    // The page's promise resolves only after 50 ms, so the object arrives only if the call waits
    // for it; a promise passed on as it stands would not compare equal.
    m_view->callAsyncJavaScript("return await window.somePromiseFn()", [&](Result<json> result) { awaited = result; });
    m_view->callAsyncJavaScript("throw new Error('Editor not ready')", [&](Result<json> result) { thrown = result; });

    ASSERT_TRUE(pumpUntil([&] { return awaited && thrown; }));
    ASSERT_TRUE(awaited->has_value()) << awaited->error().localizedDescription;
    EXPECT_EQ(**awaited, (json { { "processing", true } }));
    ASSERT_FALSE(thrown->has_value());
    // Searched for rather than compared, as the description may carry more than the thrown text.
    EXPECT_NE(thrown->error().localizedDescription.find("Editor not ready"), std::string::npos);
}

TEST_F(GtkWebViewTest, LoadOfAClosedPortFailsProvisionallyWithoutFinishing)
{
    RawPort closed(false);

    loadAndSettle(closed.url());
    // A load that failed must not be followed by a finish or a second failure.
    pumpUntil([] { return false; }, 0.3);

    ASSERT_EQ(m_delegate->failures.size(), 1u);
    EXPECT_FALSE(m_delegate->failures[0].isCancelled());
    // A refused connection is neither a cancellation nor a timeout; the load has 30 s and should
    // fail well before.
    EXPECT_NE(m_delegate->failures[0].code, Error::kTimedOut);
    EXPECT_EQ(m_delegate->finished, 0);
}

TEST_F(GtkWebViewTest, ServerThatNeverAnswersTimesOutAtTheLoadDeadline)
{
    RawPort silent(true);
    auto started = std::chrono::steady_clock::now();

    // The deadline of 1.5 s is the only thing that can end this load, since the port accepts the
    // connection but sends nothing.
    loadAndSettle(silent.url(), 1.5);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    pumpUntil([] { return false; }, 0.3);

    ASSERT_EQ(m_delegate->failures.size(), 1u);
    EXPECT_EQ(m_delegate->failures[0].code, Error::kTimedOut);
    EXPECT_FALSE(m_delegate->failures[0].isCancelled());
    // A little less than the deadline allows for timer differences. The upper bound stays below
    // the 20 s after which pumpUntil would give up by itself.
    EXPECT_GE(elapsed, 1.4);
    EXPECT_LT(elapsed, 10.0);
    EXPECT_EQ(m_delegate->finished, 0);
}

TEST_F(GtkWebViewTest, ReplacedLoadIsReportedAsCancelled)
{
    // Replaced once its request has arrived, so that it has surely begun.
    m_server.setUnanswered("/never");
    m_view->load(m_server.url("/never"), 30);
    ASSERT_TRUE(pumpUntil([&] { return m_server.requestsFor("/never") == 1; }));

    m_view->load(m_server.url("/post"), 30);

    // The one finish belongs to "/post"; the replaced load must leave exactly one failure, marked
    // as cancelled.
    ASSERT_TRUE(pumpUntil([&] { return m_delegate->finished == 1; }));
    ASSERT_EQ(m_delegate->failures.size(), 1u);
    EXPECT_TRUE(m_delegate->failures[0].isCancelled());
}

TEST_F(GtkWebViewTest, RedirectTheDelegateCancelsIsNeitherAFailureNorALinkActivation)
{
    // A second server has another port and so another address prefix, which lets the delegate
    // refuse the redirect's target while "/away" itself stays allowed.
    test::PageServer elsewhere;
    elsewhere.setPage("/landing", "<!doctype html><p>elsewhere</p>");
    m_server.setRedirect("/away", elsewhere.url("/landing"));
    m_server.setPage("/links", R"(<!doctype html><a id="away" href="/away">away</a>)");
    m_delegate->refusedPrefix = elsewhere.url("/");
    loadAndSettle(m_server.url("/links"));
    ASSERT_EQ(m_delegate->finished, 1);
    // Drops the load of "/links", so that actions[0] is the click and actions[1] the redirect.
    m_delegate->actions.clear();

    m_view->evaluateJavaScript("document.getElementById('away').click()");

    ASSERT_TRUE(pumpUntil([&] { return m_delegate->actions.size() == 2; }));
    // Time for a failure, a finish or a request to the second server to show up, none of which may
    // happen.
    pumpUntil([] { return false; }, 0.5);
    EXPECT_EQ(m_delegate->actions[0].url, m_server.url("/away"));
    EXPECT_EQ(m_delegate->actions[0].navigationType, platform::NavigationType::LinkActivated);
    // The server's redirect is the server's doing, not the user's.
    EXPECT_EQ(m_delegate->actions[1].url, elsewhere.url("/landing"));
    EXPECT_EQ(m_delegate->actions[1].navigationType, platform::NavigationType::Other);
    // The delegate is asked before the redirect is followed, so the target gets no request at all.
    EXPECT_EQ(elsewhere.requestsFor("/landing"), 0);
    EXPECT_TRUE(m_delegate->failures.empty());
    EXPECT_EQ(m_delegate->finished, 1);
    // After the cancelled navigation the view still names the page it shows.
    EXPECT_EQ(m_view->url(), m_server.url("/links"));
}

TEST_F(GtkWebViewTest, ScriptDialogsAreAnsweredByTheDelegateAndPromptGetsNoText)
{
    m_view->load(m_server.url("/dialogs"), 30);

    // The alert is answered 50 ms late and holds up the page's script until then, so this message
    // also shows that the page went on after it.
    auto message = awaitMessage([](const json& body) { return body.contains("confirmed"); });

    ASSERT_TRUE(message);
    EXPECT_EQ(message->body["confirmed"], true);
    // The prompt offers "default" as its text, but the page must get null, as if it had been
    // dismissed; no panel is recorded for it.
    EXPECT_TRUE(message->body["typed"].is_null());
    EXPECT_EQ(m_delegate->panels, (std::vector<std::string> { "confirm: Sure?", "alert: Done" }));
}

TEST_F(GtkWebViewTest, AttachmentBecomesADownloadWithoutFailingTheNavigation)
{
    // mkdtemp writes the unique name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char folder[] = "/tmp/zv-download-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string destination = std::string(folder) + "/export.txt";
    struct Case {
        const char* name;
        std::optional<std::string> destination;
        std::vector<std::string> events;
    };
    std::string url = m_server.url("/attachment");
    // The same file is loaded twice. Only the destination differs, and with it the last event:
    // "finished" with a path, "cancelled" without one.
    for (const Case& row : { Case { "saved", destination, { "started " + url, "destination export.txt", "finished" } },
             Case { "cancelled", std::nullopt, { "started " + url, "destination export.txt", "cancelled" } } }) {
        SCOPED_TRACE(row.name);
        // The whole list is compared for each row, so events of the row before must go.
        m_delegate->downloadEvents.clear();
        m_delegate->downloadDestination = row.destination;

        m_view->load(url, 30);

        ASSERT_TRUE(pumpUntil([&] { return m_delegate->downloadEvents.size() >= 3; }));
        // Waits for a fourth event, such as a failure after the finish, which the comparison would
        // then show.
        pumpUntil([] { return false; }, 0.5);
        EXPECT_EQ(m_delegate->downloadEvents, row.events);
        EXPECT_TRUE(m_delegate->failures.empty());
        // Handing the response over to a download is neither a finished nor a failed navigation.
        EXPECT_EQ(m_delegate->finished, 0);
        ASSERT_FALSE(m_delegate->responses.empty());
        EXPECT_EQ(m_delegate->responses.back().contentDisposition, "attachment; filename=\"export.txt\"");
    }
    gchar* contents = nullptr;
    // Read after both rows, so it also shows that the cancelled download left the saved file as it
    // was.
    EXPECT_TRUE(g_file_get_contents(destination.c_str(), &contents, nullptr, nullptr));
    EXPECT_STREQ(contents, "exported data");
    g_free(contents);
    g_unlink(destination.c_str());
    // Only an empty folder can be removed, so the file goes first.
    g_rmdir(folder);
}

// A server that answers one request with fixed bytes and then closes the connection.
class BrokenDownloadServer {
public:
    explicit BrokenDownloadServer(std::string response)
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_portNumber = ntohs(address.sin_port);
        listen(m_fd, 4);
        // The thread gets its own copy of the descriptor and the response and does not touch the
        // object, so it needs no lock.
        m_thread = std::thread([fd = m_fd, response = std::move(response)] {
            int connection = accept(fd, nullptr, nullptr);
            // The destructor's shutdown ends a waiting accept with an error, which leads here when
            // no client ever came.
            if (connection < 0)
                return;
            char request[4096];
            (void)!read(connection, request, sizeof request);
            // One write may take only part of the bytes. If 6000 of 10000 go out first, the next
            // one starts at byte 6000 with the remaining 4000.
            for (std::size_t sent = 0; sent < response.size();) {
                auto written = write(connection, response.data() + sent, response.size() - sent);
                if (written <= 0)
                    break;
                sent += std::size_t(written);
            }
            // Ends the response here, even if its headers promised more.
            close(connection);
        });
    }
    ~BrokenDownloadServer()
    {
        // The order matters: shutdown wakes a thread that still waits in accept, and only then can
        // join return. Without the join, destroying a running std::thread would end the program.
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
        m_thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_portNumber) + "/broken.bin"; }

private:
    int m_fd = -1;
    int m_portNumber = 0;
    std::thread m_thread;
};

TEST_F(GtkWebViewTest, DownloadCutOffByTheServerFailsOnceAndNeverFinishes)
{
    // Each row is a response that breaks off in its own way. It gets a new folder and a new
    // server, as a server answers only one connection.
    for (const auto& row : test::cutOffDownloads("broken.bin")) {
        SCOPED_TRACE(row.name);
        char folder[] = "/tmp/zv-download-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        std::string destination = std::string(folder) + "/broken.bin";
        BrokenDownloadServer server(row.bytes);
        m_delegate->downloadEvents.clear();
        m_delegate->downloadDestination = destination;

        m_view->load(server.url(), 30);

        // Start, destination and failure make three events; the wait after them would reveal a
        // second failure or a finish.
        ASSERT_TRUE(pumpUntil([&] { return m_delegate->downloadEvents.size() >= 3; }));
        pumpUntil([] { return false; }, 0.5);
        EXPECT_EQ(m_delegate->downloadEvents,
            (std::vector<std::string> { "started " + server.url(), "destination broken.bin", "failed" }));
        // The failure belongs to the download alone; the navigation that led to it reports neither
        // a failure nor a finish.
        EXPECT_TRUE(m_delegate->failures.empty());
        EXPECT_EQ(m_delegate->finished, 0);
        g_unlink(destination.c_str());
        // An unfinished download may leave its data under this name, and the folder can only be
        // removed when it is empty. Unlinking a file that is not there does no harm.
        g_unlink((destination + ".wkdownload").c_str());
        g_rmdir(folder);
    }
}

} // namespace
