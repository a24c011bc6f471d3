/*
 * Runs the restart handshake in a real WebKit view, so that the script, its promise and the
 * conversion of its result are those of a live page and not hand-made answers. A loopback server
 * supplies small pages that each reply differently, while dialogs, clock and application services
 * stay fake. WebKitEditor launches the application, gives it the real view and loads one page; a
 * test then calls prepare() and checks the answers or the waiting sheet. GTK must be initialised
 * before the first WebKitEditor is built.
 */
#include "app/AppHarness.h"
#include "editor/LoopbackPages.h"
#include "platform/gtk/GtkWebView.h"

#include <gtk/gtk.h>

#include <map>

namespace zv {
namespace {

using nlohmann::json;
using test::AppHarness;
using Access = VelmorAppTestAccess;

// Editor pages, each answering the restart question its own way.
const std::map<std::string, std::string>& pages()
{
    // "/idle" answers only after a 100 ms timer and sets a flag just before, which proves that the
    // promise is awaited. "/throws" has the function but rejects, unlike "/missing", which never
    // defines it.
    static const std::map<std::string, std::string> kPages = {
        { "/idle", R"(<!doctype html><script>
            window.pennakorPrepareToQuit = async () => {
                await new Promise((resolve) => setTimeout(resolve, 100));
                window.savedBeforeRestart = true;
                return {processing: false};
            };
        </script>)" },
        { "/busy", R"(<!doctype html><script>
            window.pennakorPrepareToQuit = () => Promise.resolve({processing: true});
        </script>)" },
        { "/missing", R"(<!doctype html><p>An editor that never defined its function.</p>)" },
        { "/string", R"(<!doctype html><script>
            window.pennakorPrepareToQuit = async () => ({processing: "no"});
        </script>)" },
        { "/throws", R"(<!doctype html><script>
            window.pennakorPrepareToQuit = async () => { throw new Error("Save failed"); };
        </script>)" },
    };
    return kPages;
}

// The application on the fake platform, except for its editor: a real WebKit view in a real
// window, showing a page from a loopback server. Virtual time stands still; GLib's events run
// through a pump of the fake loop.
struct WebKitEditor {
    explicit WebKitEditor(const std::string& path)
    {
        // FALSE keeps the iteration from blocking when GLib has nothing to do, and the result
        // tells the fake loop whether an event was handled.
        h.platform.fakeLoop().addPump([] { return g_main_context_iteration(nullptr, FALSE) != 0; });
        h.launch();
        for (const auto& [pagePath, html] : pages())
            server.setPage(pagePath, html);
        // The server's port is part of the origin, so the application is told at run time which
        // origin counts as its local editor.
        Access::setOrigin(*h.app, origin());
        view = gtk::GtkWebView::create(platform::WebViewConfiguration {}, h.app);
        window = GTK_WINDOW(gtk_window_new());
        gtk_window_set_default_size(window, 800, 600);
        gtk_window_set_child(window, view->nativeWidget());
        gtk_window_present(window);
        view->load(origin() + path, 30);
        Access::setWebView(*h.app, view);
        // A constructor cannot use ASSERT macros, so the outcome is stored and each test asserts
        // `loaded` before going on. The condition runs the loop itself while it waits for the
        // page's reply.
        loaded = h.platform.fakeLoop().runUntil([&] { return pageComplete(origin() + path); }, 30);
    }
    // The application lets go of the view before the window holding its widget is destroyed.
    ~WebKitEditor()
    {
        Access::setWebView(*h.app, nullptr);
        gtk_window_destroy(window);
    }
    WebKitEditor(const WebKitEditor&) = delete;
    WebKitEditor& operator=(const WebKitEditor&) = delete;

    // The page at `url` has loaded (before that, the view shows an empty page).
    bool pageComplete(const std::string& url)
    {
        // Empty means no reply yet, which the wait below must tell apart from a reply of false. A
        // failed script, or none within the limit, counts as not loaded. Dumping the URL as JSON
        // yields a properly quoted JavaScript string.
        std::optional<bool> complete;
        view->evaluateJavaScript("location.href === " + json(url).dump() + " && document.readyState === 'complete'",
            [&](platform::Result<json> result) { complete = result && *result == json(true); });
        h.platform.fakeLoop().runUntil([&] { return complete.has_value(); }, 5);
        return complete.value_or(false);
    }

    // Runs the handshake until it answers or a sheet waits for the user.
    void prepare()
    {
        h.app->prepareForInstallCallback()([this](bool ok) { answers.push_back(ok); });
        // Both conditions are needed: "/idle" ends with an answer, whereas the other pages leave a
        // sheet open and `answers` empty until it is dismissed.
        h.platform.fakeLoop().runUntil(
            [&] { return !answers.empty() || !h.platform.fakeDialogs().pendingSheets().empty(); }, 20);
    }

    // A failed script gives the string "error" and a missing reply gives an empty optional, so
    // neither can pass for json(true).
    std::optional<json> evaluate(const std::string& expression)
    {
        std::optional<json> value;
        view->evaluateJavaScript(
            expression, [&](platform::Result<json> result) { value = result ? *result : json("error"); });
        h.platform.fakeLoop().runUntil([&] { return value.has_value(); }, 5);
        return value;
    }

    // Declared first and so destroyed last, after the application and the view that load from it.
    test::PageServer server;
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
    AppHarness h;
    std::shared_ptr<gtk::GtkWebView> view;
    GtkWindow* window = nullptr;
    bool loaded = false;
    std::vector<bool> answers;
};

class UpdateRestartWebKitTest : public testing::Test {
protected:
    // Runs once before the suite's first test, since no GTK widget may be created earlier.
    // gtk_init() ends the program if it cannot open a display, so these tests need one.
    static void SetUpTestSuite() { gtk_init(); }
};

TEST_F(UpdateRestartWebKitTest, PageThatSavesAndHasNothingRunningApprovesTheRestart)
{
    WebKitEditor editor("/idle");
    ASSERT_TRUE(editor.loaded);
    editor.prepare();
    EXPECT_EQ(editor.answers, std::vector<bool> { true });
    EXPECT_TRUE(Access::updateRestartApproved(*editor.h.app));
    EXPECT_TRUE(editor.h.platform.fakeDialogs().alertsShown().empty());
    // The page's own function ran to its end before the answer.
    EXPECT_EQ(editor.evaluate("window.savedBeforeRestart === true"), json(true));
}

TEST_F(UpdateRestartWebKitTest, ProcessingPageLeadsToTheQuestion)
{
    WebKitEditor editor("/busy");
    ASSERT_TRUE(editor.loaded);
    editor.prepare();
    ASSERT_EQ(editor.h.platform.fakeDialogs().pendingSheets().size(), 1U);
    EXPECT_EQ(editor.h.platform.fakeDialogs().pendingSheets()[0].message, "Stop processing and install the update?");
    // The second button is "Keep Working", so the preparation answers false and no approval is
    // left behind.
    editor.h.platform.fakeDialogs().answerPendingSheet(platform::kAlertSecondButton);
    editor.h.platform.fakeLoop().runUntilIdle();
    EXPECT_EQ(editor.answers, std::vector<bool> { false });
    EXPECT_FALSE(Access::updateRestartApproved(*editor.h.app));
}

TEST_F(UpdateRestartWebKitTest, MissingThrowingOrMisshapenAnswersShowTheNoticeWithoutWaiting)
{
    for (const char* path : { "/missing", "/throws", "/string" }) {
        SCOPED_TRACE(path);
        // A fresh application, server and view for each page, so that no sheet or answer carries
        // over from the page before.
        WebKitEditor editor(path);
        ASSERT_TRUE(editor.loaded);
        editor.prepare();
        auto sheets = editor.h.platform.fakeDialogs().pendingSheets();
        ASSERT_EQ(sheets.size(), 1U);
        EXPECT_EQ(sheets[0].message, "Restart could not be prepared");
        // No virtual time passed: the notice followed the page's answer, not the time-out.
        EXPECT_TRUE(editor.answers.empty());
        editor.h.platform.fakeDialogs().answerPendingSheet(platform::kAlertFirstButton);
        editor.h.platform.fakeLoop().runUntilIdle();
        EXPECT_EQ(editor.answers, std::vector<bool> { false });
        EXPECT_FALSE(Access::updateRestartApproved(*editor.h.app));
    }
}

} // namespace
} // namespace zv
