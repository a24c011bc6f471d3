// The development editor page's "Report a problem" section end to end: the page's own files served
// on loopback in a real WebKit view, the application object on the fake platform (virtual clock,
// recorded dialogs), the page's real script messages and "pennakor-report-result" events, and
// delivery through the real libsoup client to a real HTTPS server on loopback.
#include "EditorFixture.h"
#include "app/PageScripts.h"
#include "app/RealWebViews.h"
#include "diagnostics/HttpsServer.h"
#include "editor/LoopbackPages.h"

#include "platform/gtk/GlibPump.h"
#include "platform/gtk/GtkHttpSession.h"
#include "platform/gtk/GtkPlatform.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>

#include <regex>
#include <set>

namespace zv::test {
namespace {

using nlohmann::json;

// Both ends of the fixture use this value: SetUp writes it into the handshake, and
// serveEditorFiles answers "/api/session" with 200 when the X-Pennakor-Token header carries it.
constexpr const char* kToken = "tok-report";

std::string editorFolder()
{
    return std::string(ZV_SOURCE_DIR) + "/devtools/engine/frontend/dist";
}

// Serves the files of the development editor page, as the development engine does: "/" is
// index.html, other names only when the page folder holds them; "/api/session" checks the token.
void serveEditorFiles(SoupServerMessage* message, std::string_view requested)
{
    if (requested == "/api/session") {
        const char* token
            = soup_message_headers_get_one(soup_server_message_get_request_headers(message), "X-Pennakor-Token");
        // A request without the header gives a null pointer, so the null test has to come before
        // the string_view is built. A missing token and a wrong one both end as 403.
        soup_server_message_set_status(message, token && std::string_view(token) == kToken ? 200 : 403, nullptr);
        return;
    }
    // The folder is listed once, at the first request for a file, and the list is kept for the
    // rest of the process. Entries are bare file names, so a requested name with a slash in it,
    // such as "../x", matches none of them and gets 404.
    static const std::set<std::string> names = [] {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(editorFolder()))
            found.insert(entry.path().filename().string());
        return found;
    }();
    // The leading slash is dropped to get a file name: "/page.js" becomes "page.js". The path must
    // not be empty, because substr(1) would throw on it.
    std::string name = requested == "/" ? "index.html" : std::string(requested.substr(1));
    if (!names.contains(name)) {
        soup_server_message_set_status(message, 404, nullptr);
        return;
    }
    std::string body = readFile(editorFolder() + "/" + name);
    static const std::map<std::string, std::string> types { { ".html", "text/html; charset=utf-8" },
        { ".js", "text/javascript; charset=utf-8" }, { ".css", "text/css; charset=utf-8" }, { ".png", "image/png" } };
    auto type = types.find(fs::path(name).extension().string());
    soup_server_message_set_status(message, 200, nullptr);
    // SOUP_MEMORY_COPY makes libsoup take its own copy of the bytes; `body` is a local that is
    // gone once this function returns. An extension outside the table goes out as
    // application/octet-stream.
    soup_server_message_set_response(message, type == types.end() ? "application/octet-stream" : type->second.c_str(),
        SOUP_MEMORY_COPY, body.data(), body.size());
}

// Joins the fake platform to the real web view, page server and HTTPS server. Tests drive the page
// through fill, press and postFromThePage, then compare what it shows with what m_https received
// and what the application's diagnostics still has queued.
class EditorReportWebTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gtk_init();
        m_backend = gtk::makeGtkPlatform("com.pennakor.zorvanti.report-test", "/proc/self/exe");
        // The real views and the HTTP session factory are put in place before launch(), so the
        // window and client the application sets up from then on use them.
        m_real.install(h.platform, *m_backend, { .width = 1000, .height = 800 });
        // The real client, trusting the loopback server's own certificate.
        h.platform.setHttpSessionFactory([this](const platform::HttpConfiguration& configuration) {
            // The application's configuration is copied and one field is replaced, so its other
            // settings reach the real client as they were given.
            auto trusting = configuration;
            trusting.trustedCertificates = m_https.certificate();
            return gtk::makeGtkHttpSession(trusting);
        });
        // WebKit and libsoup do their work on the GLib main context. Without this pump the fake
        // loop would turn without them, and every wait on the page or the server would run out.
        h.platform.fakeLoop().addPump([] { return gtk::iterateMainContext(false); });
        // With the temporary folder as home, the path in privateDescription lies under the user's
        // home folder, which the preview is expected to redact.
        h.platform.fakeSystem().setHomeDirectory(h.temp.path());

        // A fatal failure in SetUp keeps the test body from running, so a page server without a
        // port is reported here and not as a page that fails to load.
        ASSERT_NE(m_pages.port(), 0);
        h.launch();
        h.writeValidHandshake(m_pages.port(), kToken);
        h.platform.fakeLoop().advance(0.2);
        ASSERT_EQ(m_real.views().size(), 1u);
        ASSERT_TRUE(waitForScript("document.readyState === 'complete' && !!document.getElementById('report-result')"));
        // Every result event the page gets, including those of messages this test posts itself.
        ASSERT_EQ(evaluate("window.reportEvents = []; window.addEventListener('pennakor-report-result', "
                           "(event) => window.reportEvents.push(event.detail)); true"),
            json(true));
    }

    // The views are closed while the servers, the harness and the backend are still alive; the
    // members are destroyed after this returns.
    void TearDown() override { m_real.close(); }

    std::optional<json> evaluate(const std::string& expression)
    {
        return test::evaluateInPage(h.platform.fakeLoop(), *m_real.newest(), expression);
    }

    bool waitForScript(const std::string& expression, double seconds = 20)
    {
        return test::waitForPageScript(h.platform.fakeLoop(), *m_real.newest(), expression, seconds);
    }

    // Types into one of the section's fields as a person would leave it.
    void fill(const std::string& id, const std::string& text)
    {
        // json(...).dump() turns the id and the text into quoted JavaScript literals. The comma
        // expression assigns the value and then reads it back, so fill("report-contact", "me@")
        // must evaluate to "me@". Setting the value from a script fires no input or change event.
        EXPECT_EQ(evaluate("document.getElementById(" + json(id).dump() + ").value = " + json(text).dump()
                      + ", document.getElementById(" + json(id).dump() + ").value"),
            json(text));
    }

    // Clicks one of the section's buttons and waits for the answer it shows: {action, kind, result,
    // text}, or null when none came.
    json press(const std::string& id)
    {
        const std::string output = "document.getElementById('report-result')";
        // The old answer is removed first; otherwise the wait below would end at once on the
        // result of an earlier press. The trailing "true" gives the evaluation a value, since
        // removeAttribute returns undefined.
        evaluate(output + ".removeAttribute('data-result'); true");
        evaluate("document.getElementById(" + json(id).dump() + ").click(); true");
        if (!waitForScript(output + ".hasAttribute('data-result')"))
            return json();
        // data-result holds JSON text and is parsed in the page, so `result` arrives as a
        // structured value while `text` is what the section displays. On a timeout the null
        // returned above makes the caller's lookups give null, and its comparisons fail without a
        // throw.
        return evaluate("(() => { const o = " + output
            + "; return { action: o.dataset.action, kind: o.dataset.kind, result: "
              "JSON.parse(o.dataset.result), text: o.textContent }; })()")
            .value_or(json());
    }

    // Posts a body through the page's own message handler and waits for its result event.
    json postFromThePage(json body)
    {
        // The body must carry a string "id", or get throws. The id must also be new within the
        // test, because find() below returns the first event that has it.
        auto id = body["id"].get<std::string>();
        evaluate("window.webkit.messageHandlers.pennakorDiagnostics.postMessage(" + body.dump() + "); true");
        std::string find = "window.reportEvents.find((detail) => detail.id === " + json(id).dump() + ")";
        if (!waitForScript(find))
            return json();
        return evaluate(find + ".result").value_or(json());
    }

    // Holds three private pieces: a bearer token, a path under the home folder and an e-mail
    // address. The first test compares the redacted sentence word for word, so a change here needs
    // the same change there.
    std::string privateDescription() const
    {
        return "Export failed: Bearer abcdef0123456789 for " + h.temp.path()
            + "/Projects/film.zvp, reply to me@example.com";
    }

    // Members are destroyed in reverse order: the views, the harness, the page server, the
    // backend, the HTTPS server and last this folder, whose path m_https is built with.
    TempFolder m_serverFolder;
    zv::testing::HttpsServer m_https { m_serverFolder.path() };
    // The real backend outlives everything its web views refer to.
    std::unique_ptr<platform::Platform> m_backend;
    PageServer m_pages { &serveEditorFiles };
    AppHarness h;
    RealWebViews m_real;
};

TEST_F(EditorReportWebTest, PreviewThenSendReachTheServiceAndStatusShowsTheAcceptance)
{
    fill("report-description", privateDescription());
    // "me@" has no domain, so the preview must leave the contact out altogether.
    fill("report-contact", "me@");

    auto preview = press("report-preview");
    ASSERT_EQ(preview["action"], "preview") << preview.dump();
    ASSERT_EQ(preview["kind"], "report") << preview.dump();
    auto report = preview["result"];
    ASSERT_TRUE(report["id"].is_string()) << report.dump();
    std::string id = report["id"];
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"))) << id;
    EXPECT_EQ(report["event"], "manual");
    EXPECT_EQ(report["description"], "Export failed: [redacted] for [redacted] reply to [redacted]");
    EXPECT_FALSE(report.contains("contact")) << report.dump();
    // What the section shows is the report itself, with nothing private left in it.
    EXPECT_EQ(json::parse(preview["text"].get<std::string>()), report);
    for (const auto& secret : { std::string("abcdef0123456789"), h.temp.path(), std::string("me@example.com") })
        EXPECT_EQ(preview["text"].get<std::string>().find(secret), std::string::npos) << secret;

    // The server's one scripted answer has to name the report's id, which is known only after the
    // preview. The host is set before "Send" so that the delivery goes to loopback.
    h.app->diagnostics().setServiceHost(m_https.start(json::array({ zv::testing::HttpsServer::accepting(id) })));
    auto send = press("report-send");
    EXPECT_EQ(send["action"], "send");
    EXPECT_EQ(send["result"], (json { { "message", "Report saved. Sending to support…" }, { "id", id } }));
    EXPECT_EQ(send["text"], "Report saved. Sending to support…");

    // The delivery runs on: "Status" shows the acceptance once the server has taken the report.
    json status;
    // The limit is taken from the real monotonic clock, in microseconds (20 * 1,000,000), because
    // the TLS exchange takes real time while the fake loop's clock is virtual.
    auto limit = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (g_get_monotonic_time() < limit) {
        status = press("report-status");
        if (status["text"] == "Report accepted by support: " + id)
            break;
        // The predicate stays false, so the loop runs for the whole 0.1 and gives the delivery
        // time to progress before "Status" is pressed again.
        h.platform.fakeLoop().runUntil([] { return false; }, 0.1);
    }
    EXPECT_EQ(status["action"], "status");
    EXPECT_EQ(status["kind"], "message");
    EXPECT_EQ(status["result"], (json { { "message", "Report accepted by support: " + id } }));

    auto seen = m_https.requests();
    // This is fatal because the next line reads seen[0]. The count also shows that the repeated
    // "Status" presses sent nothing themselves.
    ASSERT_EQ(seen.size(), 1u);
    json sent = json::parse(seen[0]["body"].get<std::string>());
    EXPECT_EQ(sent["id"], id);
    EXPECT_EQ(sent["event"], "manual");
    EXPECT_EQ(sent["description"], report["description"]);
    EXPECT_FALSE(sent.contains("contact"));
    EXPECT_EQ(seen[0]["body"].get<std::string>().find("abcdef0123456789"), std::string::npos);
    EXPECT_TRUE(h.app->diagnostics().queued().empty());

    // Sent already: a second "Send" of the same report says so and sends nothing.
    EXPECT_EQ(press("report-send")["text"], "Report accepted by support. Thank you!");
    // A request that should not come can only be waited out, so the loop runs a little longer
    // before the count is compared.
    h.platform.fakeLoop().runUntil([] { return false; }, 0.5);
    EXPECT_EQ(m_https.requests().size(), 1u);
}

// The counterpart of the "me@" case: a complete address stays in the report, with its capitals as
// typed.
TEST_F(EditorReportWebTest, AValidContactIsKeptInThePreviewAndTheSentReport)
{
    fill("report-description", "The timeline froze.");
    fill("report-contact", "Me@Example.com");

    auto preview = press("report-preview");
    ASSERT_TRUE(preview["result"]["id"].is_string()) << preview.dump();
    std::string id = preview["result"]["id"];
    EXPECT_EQ(preview["result"]["description"], "The timeline froze.");
    EXPECT_EQ(preview["result"]["contact"], "Me@Example.com");

    h.app->diagnostics().setServiceHost(m_https.start(json::array({ zv::testing::HttpsServer::accepting(id) })));
    EXPECT_EQ(press("report-send")["text"], "Report saved. Sending to support…");
    ASSERT_TRUE(h.platform.fakeLoop().runUntil([&] { return m_https.requests().size() == 1; }, 20));
    EXPECT_EQ(json::parse(m_https.requests()[0]["body"].get<std::string>())["contact"], "Me@Example.com");
}

// A second preview replaces the first, so the first id is stale from then on. The rows post
// straight to the message handler, because the section's own buttons offer no way to send a wrong
// action or an old id.
TEST_F(EditorReportWebTest, WrongActionsAndStaleReportsGetTheirTextsAndSendNothing)
{
    fill("report-description", "First try.");
    auto first = press("report-preview")["result"];
    ASSERT_TRUE(first["id"].is_string()) << first.dump();
    fill("report-description", "Second try.");
    auto second = press("report-preview")["result"];
    ASSERT_TRUE(second["id"].is_string()) << second.dump();
    ASSERT_NE(first["id"], second["id"]);
    // The server runs with no scripted answers, so a delivery started by mistake has a host to
    // reach and would show up in requests().
    h.app->diagnostics().setServiceHost(m_https.start(json::array()));

    const json unknown { { "error", "Unknown report action." } };
    const json review { { "error", "Review your report before sending or saving." } };
    struct Case {
        const char* name;
        json body;
        json expected;
    };
    for (const auto& row :
        { Case { "an action in the wrong case", { { "id", "bad-1" }, { "action", "Status" } }, unknown },
            Case { "no action", { { "id", "bad-2" }, { "description", "x" } }, unknown },
            Case { "a send of the earlier preview",
                { { "id", "bad-3" }, { "action", "send" }, { "report_id", first["id"] } }, review },
            Case { "a save of the earlier preview",
                { { "id", "bad-4" }, { "action", "save" }, { "report_id", first["id"] } }, review },
            Case { "a send without a report", { { "id", "bad-5" }, { "action", "send" } }, review } }) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(postFromThePage(row.body), row.expected);
    }
    // Answers to messages the section did not post leave what it shows alone.
    auto shown = evaluate("document.getElementById('report-result').textContent");
    ASSERT_TRUE(shown && shown->is_string());
    // Parsing with exceptions off gives a discarded value for text that is not JSON. If an error
    // text had replaced the second preview, this would fail as a comparison and not as a throw.
    EXPECT_EQ(json::parse(shown->get<std::string>(), nullptr, false), second);

    h.platform.fakeLoop().runUntil([] { return false; }, 0.5);
    EXPECT_TRUE(m_https.requests().empty());
    EXPECT_TRUE(h.app->diagnostics().queued().empty());
    EXPECT_TRUE(h.platform.fakeDialogs().savePanelsShown().empty());
}

// With no preview made, both buttons must stop at the review text: no save panel appears and
// nothing is queued.
TEST_F(EditorReportWebTest, SendBeforeAnyPreviewShowsTheReviewText)
{
    auto send = press("report-send");
    EXPECT_EQ(send["kind"], "error");
    EXPECT_EQ(send["text"], "Review your report before sending or saving.");
    auto save = press("report-save");
    EXPECT_EQ(save["text"], "Review your report before sending or saving.");
    EXPECT_TRUE(h.platform.fakeDialogs().savePanelsShown().empty());
    EXPECT_TRUE(h.app->diagnostics().queued().empty());
}

TEST_F(EditorReportWebTest, ReportButtonOpensTheReportWindow)
{
    // The alert's answer is queued before the click that brings the alert up.
    h.platform.fakeDialogs().queueAlertResponse(platform::kAlertSecondButton);

    evaluate("document.getElementById('report-window').click(); true");

    // The click reaches the application as a script message from another process, so the alert has
    // to be waited for.
    ASSERT_TRUE(h.platform.fakeLoop().runUntil([&] { return !h.platform.fakeDialogs().alertsShown().empty(); }, 20));
    EXPECT_EQ(h.platform.fakeDialogs().alertsShown().back().message, "Report a problem");
}

} // namespace
} // namespace zv::test
