// The editor host against real WebKit pages served on loopback: the application object on the
// fake platform (virtual clock, recorded dialogs, a spy workspace), with the real backend's web
// views and its microphone sheet.
#include "EditorFixture.h"

#include "platform/gtk/GlibPump.h"
#include "platform/gtk/GtkDialogsTesting.h"
#include "platform/gtk/GtkPlatform.h"
#include "platform/gtk/NativeView.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit/webkit.h>

#include <map>

namespace zv::test {
namespace {

using nlohmann::json;

// Serves the test's pages on 127.0.0.1; "{PORT}" in a page stands for the server's port.
class PageServer {
public:
    PageServer()
    {
        m_server = soup_server_new(nullptr, nullptr);
        soup_server_add_handler(m_server, nullptr, &PageServer::handle, this, nullptr);
        GError* error = nullptr;
        EXPECT_TRUE(soup_server_listen_local(m_server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error))
            << (error ? error->message : "");
        g_clear_error(&error);
        GSList* uris = soup_server_get_uris(m_server);
        m_port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    ~PageServer()
    {
        soup_server_disconnect(m_server);
        g_object_unref(m_server);
    }
    int port() const { return m_port; }
    void setPage(const std::string& path, std::string html) { m_pages[path] = std::move(html); }

private:
    static void handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data)
    {
        auto* self = static_cast<PageServer*>(data);
        auto page = self->m_pages.find(path);
        if (page == self->m_pages.end()) {
            soup_server_message_set_status(message, 404, nullptr);
            return;
        }
        std::string body = page->second;
        for (auto at = body.find("{PORT}"); at != std::string::npos; at = body.find("{PORT}"))
            body.replace(at, 6, std::to_string(self->m_port));
        soup_server_message_set_status(message, 200, nullptr);
        soup_server_message_set_response(message, "text/html", SOUP_MEMORY_COPY, body.data(), body.size());
    }

    SoupServer* m_server = nullptr;
    int m_port = 0;
    std::map<std::string, std::string> m_pages;
};

class EditorWebTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (::GtkWindow* window : m_windows)
            gtk_window_destroy(window);
    }

    void SetUp() override
    {
        gtk_init();
        m_backend = gtk::makeGtkPlatform("com.pennakor.zorvanti.editor-test", "/proc/self/exe");
        h.platform.setWebViewFactory([this](const platform::WebViewConfiguration& configuration,
                                         std::weak_ptr<platform::WebViewDelegate> delegate) {
            auto view = m_backend->makeWebView(configuration, std::move(delegate));
            if (auto* real = dynamic_cast<gtk::NativeView*>(view.get())) {
                // Stand-in capture devices, so a granted request really captures.
                webkit_settings_set_enable_mock_capture_devices(
                    webkit_web_view_get_settings(WEBKIT_WEB_VIEW(real->nativeWidget())), TRUE);
                // On screen in a window of its own: WebKit holds media requests of hidden pages.
                ::GtkWindow* window = GTK_WINDOW(gtk_window_new());
                gtk_window_set_default_size(window, 800, 600);
                gtk_window_set_child(window, real->nativeWidget());
                gtk_window_present(window);
                m_windows.push_back(window);
            } else {
                ADD_FAILURE() << "The backend made a web view without a widget.";
            }
            m_views.push_back(view);
            return view;
        });
        h.platform.fakeLoop().addPump([] { return gtk::iterateMainContext(false); });
    }

    // Starts the application and lets the engine's handshake name the page server.
    void openEditor(const std::string& page)
    {
        m_server.setPage("/", page);
        h.launch();
        h.writeValidHandshake(m_server.port(), "tok-real");
        h.platform.fakeLoop().advance(0.2);
        ASSERT_EQ(m_views.size(), 1u);
        ASSERT_TRUE(waitForScript("document.readyState === 'complete' && !!window.results"));
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_server.port()) + "/"; }

    // Evaluates an expression in the current page and waits for its JSON value.
    std::optional<json> evaluate(const std::string& expression)
    {
        std::optional<json> value;
        bool done = false;
        m_views.back()->evaluateJavaScript(expression, [&](platform::Result<json> result) {
            if (result)
                value = *result;
            done = true;
        });
        if (!h.platform.fakeLoop().runUntil([&] { return done; }, 20))
            return std::nullopt;
        return value;
    }

    // Waits until the expression is true in the page.
    bool waitForScript(const std::string& expression, double seconds = 20)
    {
        auto limit = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
        while (g_get_monotonic_time() < limit) {
            auto value = evaluate("!!(" + expression + ")");
            if (value == json(true))
                return true;
            h.platform.fakeLoop().runUntil([] { return false; }, 0.05);
        }
        return false;
    }

    json results() { return evaluate("window.results").value_or(json()); }

    // The real backend outlives everything its web views and sheets refer to.
    std::unique_ptr<platform::Platform> m_backend;
    PageServer m_server;
    AppHarness h;
    std::vector<std::shared_ptr<platform::WebView>> m_views;
    std::vector<::GtkWindow*> m_windows;
};

TEST_F(EditorWebTest, MainFrameGetsItsTokenWhileSubFramesAreRefusedAndDropped)
{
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
    EXPECT_TRUE(h.platform.fakeLoop().runUntil([&] { return h.latestEvent() == "connection_failed"; }, 20));
}

TEST_F(EditorWebTest, LinksToOtherOriginsGoToTheWorkspaceAndTheEditorStays)
{
    m_server.setPage("/second", R"(<!doctype html><script>window.results = {second: true};</script>)");
    ASSERT_NO_FATAL_FAILURE(openEditor(R"(<!doctype html><script>window.results = {first: true};</script>
        <a id="away" href="https://example.com/help">help</a>
        <a id="localhost" href="http://localhost:{PORT}/">localhost</a>
        <a id="later" href="https://example.org/later">later</a>
        <form id="form" action="https://example.net/submit" method="get"><input name="q" value="1"></form>
        <a id="inside" href="/second">inside</a>)"));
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
    evaluate("document.getElementById('form').submit(), true");
    evaluate("document.getElementById('later').click(), true");
    ASSERT_TRUE(h.platform.fakeLoop().runUntil([&] { return opened.size() >= 3; }, 20));
    EXPECT_EQ(opened,
        (std::vector<std::string> { "https://example.com/help",
            "http://localhost:" + std::to_string(m_server.port()) + "/", "https://example.org/later" }));
    EXPECT_TRUE(waitForScript("window.results.first === true"));
    EXPECT_NE(h.latestEvent(), "startup_failed");

    // A link inside the origin is followed in place.
    evaluate("document.getElementById('inside').click(), true");
    EXPECT_TRUE(waitForScript("window.results && window.results.second === true"));
    EXPECT_EQ(opened.size(), 3u);
    EXPECT_EQ(m_views.back()->url(), origin() + "second");
}

TEST_F(EditorWebTest, MicrophoneOfTheMainFrameIsPutToTheUserAndEverythingElseIsBlocked)
{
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
    ASSERT_TRUE(gtk::testing::sendKeyToAlert("Escape"));
    ASSERT_TRUE(waitForScript("results.denied"));
    EXPECT_EQ(results()["denied"], "NotAllowedError");

    evaluate("capture('allowed', {audio: true}), true");
    ASSERT_TRUE(h.platform.fakeLoop().runUntil([] { return !gtk::testing::visibleAlertMessages().empty(); }, 20));
    ASSERT_TRUE(gtk::testing::pressAlertButton(1));
    ASSERT_TRUE(waitForScript("results.allowed"));
    EXPECT_EQ(results()["allowed"], "granted");
}

} // namespace
} // namespace zv::test
