// Drops and saved exports through a real WebKit page on a display: the application object on the
// fake platform (virtual clock, scripted dialogs, spy workspace) with the real GTK web view, a page
// served on loopback, real files, and real drags started by a second program.
#include "app/AppHarness.h"
#include "editor/LoopbackPages.h"
#include "editor_files/RealDrag.h"
#include "platform/gtk/GtkWebView.h"
#include "support/ForwardingPlatform.h"

#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <regex>

namespace zv {
namespace {

using nlohmann::json;

// The text area covers the whole view, so a drop lands on something editable wherever it is let
// go. `receivedAt` holds the page's clock in milliseconds at the same index as the event in
// `received`. After a drop, `pageDrops` is 0 when the application took it and 1 when the page was
// left to handle it.
constexpr const char* kPage = R"(<!doctype html>
<html><body style="margin:0;background:#222">
<textarea id="text" style="position:absolute;left:0;top:0;width:100%;height:100%;box-sizing:border-box"></textarea>
<a id="export" href="/export.bin" download="export.bin">export</a>
<script>
window.received = [];
window.receivedAt = [];
for (const name of ["pennakor-file-drop", "pennakor-batch-drop", "pennakor-export-saved"])
    window.addEventListener(name, (event) => {
        window.received.push({name, detail: event.detail});
        window.receivedAt.push(Date.now());
    });
window.pageDrops = 0;
document.addEventListener("drop", () => { window.pageDrops += 1; });
</script></body></html>)";
constexpr const char* kExport = "exported bytes from the engine";

// The fake platform with the real web view.
class RealWebViewPlatform final : public fake::ForwardingPlatform {
public:
    using fake::ForwardingPlatform::ForwardingPlatform;
    // Replaces one factory and leaves the rest to the forwarding base, which is built over the
    // fake. Dialogs, clock and folders thus stay under the test's control while the view is a live
    // GTK one.
    std::shared_ptr<platform::WebView> makeWebView(
        const platform::WebViewConfiguration& configuration, std::weak_ptr<platform::WebViewDelegate> delegate) override
    {
        return gtk::makeGtkWebView(configuration, std::move(delegate));
    }
};

// Each test gets its own folder, page server, application object and window. SetUp brings the page
// up step by step; a test then drags or clicks and waits with settle() for what reaches the page,
// the disk or the fake dialogs.
class EditorFilesWebTest : public testing::Test {
protected:
    static void SetUpTestSuite() { gtk_init(); }

    void SetUp() override
    {
        ASSERT_NE(server.port(), 0);
        server.setPage("/", kPage);
        server.setPage("/export.bin", kExport, "application/octet-stream");
        // The space in this name travels through each path derived from it. `downloads` lies below
        // it and is left out of the loop that creates folders, so the mode checked after an export
        // is the application's doing.
        support = temp.path() + "/Pennakor Velmor";
        files = temp.path() + "/files";
        exports = temp.path() + "/Exports";
        temporary = temp.path() + "/tmp";
        downloads = support + "/runtime/downloads";
        for (const auto& folder : { files, exports, temporary })
            test::fs::create_directories(folder);
        fake.fakeSystem().environmentMap()["PNK_APP_SUPPORT"] = support;
        fake.fakeSystem().setUserDataDirectory(temp.path() + "/data-home");
        fake.fakeSystem().setTemporaryDirectory(temporary);
        // The engine's script does nothing but stay alive. `exec` puts sleep in the shell's place,
        // so the process id belongs to the long-lived process itself.
        fake.fakeBundle().setResourcePath(test::makeScriptResources(temp.path() + "/bundle", "exec sleep 300"));
        // Lets the fake loop turn GLib's main context too, one pass at a time without blocking;
        // the result says whether something was dispatched. Without it GTK and WebKit would get no
        // turn while settle() waits.
        fake.fakeLoop().addPump([] { return g_main_context_iteration(nullptr, FALSE) != FALSE; });
        // A stored consent choice, so start-up asks no question.
        test::writeFile(temp.path() + "/ZORVANTI Diagnostics/consent.json", R"({"enabled": false})", 0600);
        app = std::make_shared<VelmorApp>(real);
        fake.fakeApplication().start(*app);

        auto engine = VelmorAppTestAccess::engine(*app);
        ASSERT_TRUE(engine && engine->isRunning());
        // The handshake carries the process id of the engine just started, so it can't be written
        // earlier. Its port is that of the page server, which is how the view comes to load kPage
        // although the engine serves nothing.
        test::writeFile(support + "/runtime/launch.json",
            json({ { "pid", engine->pid() }, { "port", server.port() }, { "token", "t0ken" } }).dump(), 0600);
        fake.fakeLoop().advance(0.2);
        view = std::dynamic_pointer_cast<gtk::GtkWebView>(VelmorAppTestAccess::webView(*app));
        ASSERT_TRUE(view);
        window = GTK_WINDOW(gtk_window_new());
        // Without decorations the view fills the window from its corner. With the window at the
        // screen's top left, 800 by 600 takes in the point (410, 310) where the drag lets go.
        gtk_window_set_decorated(window, FALSE);
        gtk_window_set_default_size(window, 800, 600);
        gtk_window_set_child(window, view->nativeWidget());
        gtk_window_present(window);
        // The page's script sets `received`, so `typeof` gives "undefined" until it has run and
        // "object" for the array afterwards. A test that began earlier could act before the
        // listeners exist.
        ASSERT_TRUE(settle([&] { return pageValue("typeof window.received") == "object"; }, 30));
    }

    void TearDown() override
    {
        // Null when SetUp stopped at an earlier assertion, since TearDown runs then too. The
        // window goes while its view is still referenced here; the view and the application object
        // follow, and a last short turn of the loop runs what they left queued.
        if (window)
            gtk_window_destroy(window);
        view.reset();
        app.reset();
        settle([] { return false; }, 0.1);
    }

    bool settle(const std::function<bool()>& condition, double seconds = 15)
    {
        // Says whether the condition came true in time. A condition that is always false makes
        // this a plain wait, as in TearDown. Conditions may call pageValue(), so one wait can run
        // inside another.
        return fake.fakeLoop().runUntil(condition, seconds);
    }

    // The JSON value of an expression in the page, or null.
    json pageValue(const std::string& expression)
    {
        std::optional<platform::Result<json>> answer;
        view->evaluateJavaScript(expression, [&](platform::Result<json> result) { answer = std::move(result); });
        settle([&] { return answer.has_value(); }, 10);
        // No answer in time and a failed script both end as null, so a comparison with an expected
        // value fails without a crash. Scripts run for their effect end in `0`, which gives them a
        // plain value to answer with.
        return answer && *answer ? **answer : json();
    }

    json received() { return pageValue("window.received"); }

    // Drags what the source program offers from its window at the top left onto the web view;
    // returns what the program said.
    std::string dragOntoTheView(std::vector<std::string> sourceArguments)
    {
        // Hands settle() over as the way to wait: the view is the drop target in this very process
        // and must keep handling events while the other program drags.
        auto drag = test::dragFromSource(ZV_DRAG_SOURCE, std::move(sourceArguments),
            [this](const std::function<bool()>& condition, double seconds) { return settle(condition, seconds); });
        EXPECT_EQ(drag.failure, "");
        releasedAt = drag.releasedAt;
        return drag.said;
    }

    // The order matters: `real` is built on `fake`, and members go in reverse, so an application
    // object or view still held at the end is let go before the server, the platforms and the
    // folder.
    test::TempFolder temp;
    fake::FakePlatform fake;
    RealWebViewPlatform real { fake };
    test::PageServer server;
    // The shared temporary folder, which downloads never use, and the folder they use.
    std::string support, files, exports, temporary, downloads;
    std::shared_ptr<VelmorApp> app;
    std::shared_ptr<gtk::GtkWebView> view;
    GtkWindow* window = nullptr;
    // When the last drag's button was released (wall clock, microseconds).
    gint64 releasedAt = 0;
};

TEST_F(EditorFilesWebTest, DraggedFileBecomesATicketAndThePageGetsItsEvent)
{
    auto file = files + "/Take one.wav";
    test::writeFile(file, std::string(4321, 'w'));

    auto said = dragOntoTheView({ file });

    ASSERT_TRUE(settle([&] { return received().size() == 1; })) << received().dump();
    // The file browser was told the files were copied.
    EXPECT_NE(said.find("ended copy"), std::string::npos) << said;
    auto event = received()[0];
    EXPECT_EQ(event["name"], "pennakor-file-drop");
    EXPECT_EQ(event["detail"]["name"], "Take one.wav");
    EXPECT_EQ(event["detail"]["size"], 4321);
    auto ticket = event["detail"]["ticket"].get<std::string>();
    // The ticket is a lower-case UUID of 8-4-4-4-12 hex digits. The same text names the one file
    // in the drops folder, and that file holds the full path.
    EXPECT_TRUE(std::regex_match(ticket, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
    auto drops = support + "/runtime/drops";
    EXPECT_EQ(test::namesIn(drops), std::vector<std::string> { ticket + ".json" });
    EXPECT_EQ(json::parse(test::readFile(drops + "/" + ticket + ".json"), nullptr, false), json({ { "path", file } }));
    EXPECT_EQ(test::modeOf(drops + "/" + ticket + ".json"), 0600u);
    EXPECT_EQ(test::modeOf(drops), 0700u);
    EXPECT_EQ(pageValue("window.pageDrops"), 0);
}

TEST_F(EditorFilesWebTest, TwoFilesAFolderOrBatchModeReachThePageAsOnePathList)
{
    auto first = files + "/b.wav";
    auto second = files + "/a.wav";
    auto folder = files + "/takes";
    test::writeFile(first, "b");
    test::writeFile(second, "a");
    test::fs::create_directories(folder);
    struct Case {
        const char* name;
        std::vector<std::string> dragged;
        bool batchMode;
    };
    for (const auto& row : { Case { "two files", { first, second }, false }, Case { "a folder", { folder }, false },
             Case { "one file in batch mode", { second }, true } }) {
        SCOPED_TRACE(row.name);
        // The rows share one page. An event left from the row before would make the size 2 and the
        // wait below would run out; the batch flag is set both ways for the same reason.
        pageValue(std::string("window.received = []; window.pennakorBatchMode = ") + (row.batchMode ? "true" : "false")
            + "; 0");

        dragOntoTheView(row.dragged);

        ASSERT_TRUE(settle([&] { return received().size() == 1; })) << received().dump();
        EXPECT_EQ(
            received()[0], json({ { "name", "pennakor-batch-drop" }, { "detail", { { "paths", row.dragged } } } }));
        EXPECT_FALSE(test::fs::exists(support + "/runtime/drops"));
    }
}

TEST_F(EditorFilesWebTest, AThousandFilesReachThePageAsOneBatchEventInDragOrder)
{
    std::vector<std::string> dragged;
    // Counts down from take-999 to take-0, an order that sorting by name would upset.
    for (int i = 999; i >= 0; --i) {
        dragged.push_back(files + "/take-" + std::to_string(i) + ".wav");
        test::writeFile(dragged.back(), "x");
    }

    dragOntoTheView(dragged);

    ASSERT_TRUE(settle([&] { return received().size() == 1; })) << received().dump().substr(0, 200);
    EXPECT_EQ(received()[0], json({ { "name", "pennakor-batch-drop" }, { "detail", { { "paths", dragged } } } }));
    EXPECT_FALSE(test::fs::exists(support + "/runtime/drops"));
    // From the button's release (including starting the program that releases it) to the page's
    // listener; recorded for the figures, not judged here.
    auto arrivedAt = pageValue("window.receivedAt[0]");
    ASSERT_TRUE(arrivedAt.is_number());
    // Both times are wall clock, the page's in milliseconds and `releasedAt` in microseconds:
    // 2,600 ms against 2,500,000 µs gives 2,600 - 2,500 = 100 ms.
    auto milliseconds = arrivedAt.get<double>() - double(releasedAt) / 1000.0;
    RecordProperty("drop_to_page_ms", std::to_string(milliseconds));
    std::printf("1000-file drop reached the page %.1f ms after the button was released\n", milliseconds);
}

TEST_F(EditorFilesWebTest, DraggedTextIsLeftToThePage)
{
    pageValue("document.getElementById('text').focus(); 0");

    dragOntoTheView({ "--text", "plain words" });

    // The count shows that the drop got through to the document, and the text area then holds the
    // words. The application must send no event and write no ticket for it.
    EXPECT_TRUE(settle([&] { return pageValue("window.pageDrops") == 1; })) << pageValue("window.pageDrops");
    EXPECT_EQ(pageValue("document.getElementById('text').value"), "plain words");
    EXPECT_EQ(received(), json::array());
    EXPECT_FALSE(test::fs::exists(support + "/runtime/drops"));
}

TEST_F(EditorFilesWebTest, DraggedLinkIsLeftToThePage)
{
    pageValue("document.getElementById('text').focus(); 0");

    dragOntoTheView({ "--link", "https://example.com/page" });

    EXPECT_TRUE(settle([&] { return pageValue("window.pageDrops") == 1; })) << pageValue("window.pageDrops");
    EXPECT_EQ(received(), json::array());
    EXPECT_FALSE(test::fs::exists(support + "/runtime/drops"));
}

TEST_F(EditorFilesWebTest, ExportDownloadIsSavedWhereTheUserChoseAndThePageIsTold)
{
    auto destination = exports + "/mix.bin";
    for (bool existing : { false, true }) {
        SCOPED_TRACE(existing ? "over an existing file" : "into a new file");
        if (existing)
            test::writeFile(destination, "an older export");
        pageValue("window.received = []; 0");
        fake.fakeDialogs().queueSavePanelResult(destination);

        pageValue("document.getElementById('export').click(); 0");

        ASSERT_TRUE(settle([&] { return received().size() == 1; })) << received().dump();
        auto event = received()[0];
        EXPECT_EQ(event["name"], "pennakor-export-saved");
        EXPECT_EQ(event["detail"]["path"], destination);
        auto saved = VelmorAppTestAccess::savedExports(*app);
        ASSERT_TRUE(saved.contains(event["detail"]["revealId"].get<std::string>()));
        EXPECT_EQ(saved[event["detail"]["revealId"].get<std::string>()], destination);
        EXPECT_EQ(test::readFile(destination), kExport);
        EXPECT_EQ(test::namesIn(exports), std::vector<std::string> { "mix.bin" });
        // The page may be told before the download's own folder is cleared, so its emptiness is
        // waited for.
        EXPECT_TRUE(settle([&] { return test::namesIn(downloads).empty(); }, 5))
            << testing::PrintToString(test::namesIn(downloads));
        EXPECT_EQ(test::modeOf(downloads), 0700u);
        EXPECT_TRUE(test::namesIn(temporary).empty());
        EXPECT_EQ(fake.fakeDialogs().savePanelsShown().back().suggestedName, "export.bin");
        EXPECT_TRUE(fake.fakeDialogs().alertsShown().empty());
    }
    // Both rounds saved to the same path, yet each save keeps an entry under its own id, so there
    // are two.
    EXPECT_EQ(VelmorAppTestAccess::savedExports(*app).size(), 2u);
    EXPECT_EQ(VelmorAppTestAccess::downloadCount(*app), 0u);
}

TEST_F(EditorFilesWebTest, ExportCutOffByTheServerKeepsTheOlderFileAndTellsTheUser)
{
    auto destination = exports + "/mix.bin";
    test::writeFile(destination, "a good older export");
    for (const auto& row : test::cutOffDownloads("mix.bin")) {
        SCOPED_TRACE(row.name);
        server.setRawResponse("/cut.bin", row.bytes);
        // Alerts pile up in the fake from row to row, so each row waits for one more than it
        // found.
        auto alertsBefore = fake.fakeDialogs().alertsShown().size();
        pageValue("window.received = []; 0");
        fake.fakeDialogs().queueSavePanelResult(destination);

        // The braces keep `link` inside a block. As a top-level const it would stay declared in
        // the page, and the next row's script would fail on declaring it again.
        pageValue("{ const link = document.createElement('a'); link.href = '/cut.bin'; link.download = 'mix.bin';"
                  "document.body.appendChild(link); link.click(); link.remove(); } 0");

        ASSERT_TRUE(settle([&] { return fake.fakeDialogs().alertsShown().size() == alertsBefore + 1; }));
        auto alert = fake.fakeDialogs().alertsShown().back();
        EXPECT_EQ(alert.message, "Couldn’t save the export");
        EXPECT_FALSE(alert.informativeText.empty());
        EXPECT_EQ(test::readFile(destination), "a good older export");
        EXPECT_EQ(test::namesIn(exports), std::vector<std::string> { "mix.bin" });
        EXPECT_EQ(received(), json::array());
        EXPECT_TRUE(settle([&] { return test::namesIn(downloads).empty(); }, 5))
            << testing::PrintToString(test::namesIn(downloads));
        EXPECT_EQ(VelmorAppTestAccess::downloadCount(*app), 0u);
        EXPECT_EQ(VelmorAppTestAccess::downloadDestinationCount(*app), 0u);
    }
    EXPECT_TRUE(VelmorAppTestAccess::savedExports(*app).empty());
}

TEST_F(EditorFilesWebTest, FailedSavesLeaveNoTemporaryOrStagingFiles)
{
    struct Case {
        const char* name;
        bool downloadsFolderBlocked; // a file stands where the downloads' folder belongs
        std::string destination;
    };
    // The order counts: the blocked row needs the downloads path still free to put a file there,
    // and removes that file afterwards so that the second row's download can get as far as its
    // destination.
    for (const auto& row : { Case { "the downloads' folder cannot be made", true, exports + "/a.bin" },
             Case { "the destination's folder is gone", false, exports + "/gone/a.bin" } }) {
        SCOPED_TRACE(row.name);
        auto alertsBefore = fake.fakeDialogs().alertsShown().size();
        if (row.downloadsFolderBlocked)
            test::writeFile(downloads, "in the way");
        pageValue("window.received = []; 0");
        fake.fakeDialogs().queueSavePanelResult(row.destination);

        pageValue("document.getElementById('export').click(); 0");

        ASSERT_TRUE(settle([&] { return fake.fakeDialogs().alertsShown().size() == alertsBefore + 1; }));
        auto alert = fake.fakeDialogs().alertsShown().back();
        EXPECT_EQ(alert.message, "Couldn’t save the export");
        EXPECT_FALSE(alert.informativeText.empty());
        EXPECT_TRUE(alert.sheet);
        // The checks below are about things that must not happen, so a late event or a left-over
        // file gets half a second to show itself.
        settle([] { return false; }, 0.5);
        if (row.downloadsFolderBlocked) {
            EXPECT_EQ(test::readFile(downloads), "in the way");
            test::fs::remove(downloads);
        }
        EXPECT_TRUE(test::namesIn(downloads).empty()) << testing::PrintToString(test::namesIn(downloads));
        EXPECT_TRUE(test::namesIn(temporary).empty()) << testing::PrintToString(test::namesIn(temporary));
        EXPECT_TRUE(test::namesIn(exports).empty()) << testing::PrintToString(test::namesIn(exports));
        EXPECT_EQ(received(), json::array());
        EXPECT_EQ(VelmorAppTestAccess::downloadCount(*app), 0u);
        EXPECT_EQ(VelmorAppTestAccess::downloadDestinationCount(*app), 0u);
    }
    EXPECT_TRUE(VelmorAppTestAccess::savedExports(*app).empty());
}

} // namespace
} // namespace zv
