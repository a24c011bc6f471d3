// The development editor page served by the real development engine (launch.py as the engine
// child), shown in the real GTK web view: its token, an export it serves saved over an existing file
// and into a new one, the reveal of that export, the paths picker and the batch-mode flag. Dialogs
// and the workspace are the fake platform's; everything else is real.
#include "app/AppHarness.h"
#include "app/DevelopmentEngine.h"
#include "app/PageScripts.h"
#include "app/RealWebViews.h"
#include "platform/gtk/GlibPump.h"
#include "platform/gtk/GtkPlatform.h"

#include <gtk/gtk.h>

#include <algorithm>

namespace zv {
namespace {

using nlohmann::json;

class DevelopmentEditorWebTest : public testing::Test {
protected:
    void SetUp() override
    {
        gtk_init();
        m_backend = gtk::makeGtkPlatform("com.pennakor.zorvanti.development-editor-test", "/proc/self/exe");
        exports = h.temp.path() + "/Exports";
        temporary = h.temp.path() + "/tmp";
        test::fs::create_directories(exports);
        test::fs::create_directories(temporary);
        h.platform.fakeSystem().setTemporaryDirectory(temporary);
        h.platform.fakeBundle().setResourcePath(test::developmentEngineResources(h.temp.path() + "/bundle"));
        m_real.install(h.platform, *m_backend, { .width = 1000, .height = 900 });
        h.platform.fakeLoop().addPump([] { return gtk::iterateMainContext(false); });

        h.launch();
        auto engine = h.engine();
        ASSERT_TRUE(engine && engine->isRunning());
        // The engine writes its handshake itself; the readiness poll runs on the virtual clock.
        ASSERT_TRUE(test::settle(
            h.platform, [&] { return test::modeOf(h.support + "/runtime/launch.json") != 0; }, 30))
            << test::readFile(h.support + "/runtime/engine.log");
        h.platform.fakeLoop().advance(0.2);
        view = m_real.newest();
        ASSERT_TRUE(view) << "no editor page was opened";
        // The page took its token from the address and the engine accepted it.
        ASSERT_TRUE(waitForScript("document.getElementById('session-state').dataset.state === 'ok'", 30))
            << evaluate("document.getElementById('session-state').textContent").value_or(json()).dump() << "\n"
            << test::readFile(h.support + "/runtime/engine.log");
    }

    void TearDown() override
    {
        m_real.close();
        view.reset();
        h.app.reset();
        h.platform.fakeLoop().runUntil([] { return false; }, 0.1);
    }

    std::optional<json> evaluate(const std::string& expression)
    {
        return test::evaluateInPage(h.platform.fakeLoop(), *view, expression);
    }

    bool waitForScript(const std::string& expression, double seconds = 20)
    {
        return test::waitForPageScript(h.platform.fakeLoop(), *view, expression, seconds);
    }

    // The page's event log entries with this name, oldest first.
    json logged(const std::string& name)
    {
        return evaluate("window.pennakorEventLog.filter((entry) => entry.event === " + json(name).dump() + ")")
            .value_or(json::array());
    }

    // Whether the list item the log shows for the newest entry of this name carries the same detail.
    bool shownInTheLog(const std::string& name)
    {
        return evaluate("(() => { const items = document.querySelectorAll('#event-log li[data-event=' + "
                   + json(name).dump()
                   + " + ']'); const entries = window.pennakorEventLog.filter((e) => e.event === " + json(name).dump()
                   + "); return items.length === entries.length && items.length > 0 && "
                     "items[items.length - 1].dataset.detail === "
                     "JSON.stringify(entries[entries.length - 1].detail); })()")
            == json(true);
    }

    std::unique_ptr<platform::Platform> m_backend;
    test::AppHarness h;
    test::RealWebViews m_real;
    std::shared_ptr<platform::WebView> view;
    std::string exports, temporary;
};

TEST_F(DevelopmentEditorWebTest, EngineExportIsSavedOverAnExistingFileAndIntoANewOneThenRevealed)
{
    struct Case {
        const char* name;
        std::string destination;
        bool existing;
    };
    std::vector<std::string> revealIds;
    for (const auto& row : { Case { "over an existing file", exports + "/mix.txt", true },
             Case { "into a new file", exports + "/new mix.txt", false } }) {
        SCOPED_TRACE(row.name);
        if (row.existing)
            test::writeFile(row.destination,
                "an older export that is longer than the new one\n"
                "and has a second line");
        ASSERT_EQ(test::fs::exists(row.destination), row.existing);
        auto before = logged("pennakor-export-saved").size();
        h.platform.fakeDialogs().queueSavePanelResult(row.destination);

        evaluate("document.getElementById('export-link').click(), true");

        ASSERT_TRUE(waitForScript("window.pennakorEventLog.filter((e) => e.event === 'pennakor-export-saved').length > "
            + std::to_string(before)))
            << test::readFile(h.support + "/runtime/engine.log");
        auto detail = logged("pennakor-export-saved").back()["detail"];
        EXPECT_EQ(detail["path"], row.destination);
        ASSERT_TRUE(detail["revealId"].is_string());
        revealIds.push_back(detail["revealId"].get<std::string>());
        EXPECT_TRUE(shownInTheLog("pennakor-export-saved"));
        // What the engine served, byte for byte apart from its time stamp, and nothing else.
        auto saved = test::readFile(row.destination);
        EXPECT_TRUE(saved.starts_with("Zorvanti sample export\nmade ")) << saved;
        EXPECT_TRUE(saved.ends_with("\n")) << saved;
        EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 2) << saved;
        EXPECT_EQ(VelmorAppTestAccess::savedExports(*h.app)[revealIds.back()], row.destination);
        EXPECT_EQ(h.platform.fakeDialogs().savePanelsShown().back().suggestedName, "zorvanti-sample.txt");
        EXPECT_TRUE(h.platform.fakeDialogs().alertsShown().empty());
        // No staging or temporary file is left beside the export or in the temporary folder.
        EXPECT_TRUE(test::settle(
            h.platform, [&] { return test::namesIn(temporary).empty(); }, 5))
            << testing::PrintToString(test::namesIn(temporary));

        // The page's reveal button sends the newest reveal id; the file browser shows the file.
        auto revealedBefore = h.platform.fakeWorkspace().revealedPaths().size();
        ASSERT_TRUE(waitForScript("!document.getElementById('reveal').disabled"));
        evaluate("document.getElementById('reveal').click(), true");
        ASSERT_TRUE(test::settle(
            h.platform, [&] { return h.platform.fakeWorkspace().revealedPaths().size() == revealedBefore + 1; }));
        EXPECT_EQ(h.platform.fakeWorkspace().revealedPaths().back(), row.destination);
    }
    EXPECT_EQ(test::namesIn(exports), (std::vector<std::string> { "mix.txt", "new mix.txt" }));
    ASSERT_EQ(revealIds.size(), 2u);
    EXPECT_NE(revealIds[0], revealIds[1]);
    EXPECT_EQ(VelmorAppTestAccess::downloadCount(*h.app), 0u);
    EXPECT_EQ(VelmorAppTestAccess::downloadDestinationCount(*h.app), 0u);
}

TEST_F(DevelopmentEditorWebTest, PageAsksForPathsAndSetsBatchModeAndShowsWhatItGets)
{
    auto chosen = std::vector<std::string> { h.temp.path() + "/a take.wav", h.temp.path() + "/b take.wav" };
    h.platform.fakeDialogs().queueOpenPanelResult(chosen);
    h.platform.fakeDialogs().queueOpenPanelResult(std::nullopt);

    evaluate("document.querySelector('button[data-kind=files]').click(), true");
    ASSERT_TRUE(waitForScript("window.pennakorEventLog.some((e) => e.event === 'pennakor-path-selection')"));
    evaluate("document.querySelector('button[data-kind=folder]').click(), true");
    ASSERT_TRUE(
        waitForScript("window.pennakorEventLog.filter((e) => e.event === 'pennakor-path-selection').length === 2"));

    auto selections = logged("pennakor-path-selection");
    auto posted = logged("posted");
    ASSERT_EQ(posted.size(), 2u);
    ASSERT_EQ(h.platform.fakeDialogs().openPanelsShown().size(), 2u);
    EXPECT_TRUE(h.platform.fakeDialogs().openPanelsShown()[0].canChooseFiles);
    EXPECT_TRUE(h.platform.fakeDialogs().openPanelsShown()[1].canChooseDirectories);
    // Each answer carries the id of the message that asked.
    EXPECT_EQ(selections[0]["detail"], json({ { "paths", chosen }, { "id", posted[0]["detail"]["body"]["id"] } }));
    EXPECT_EQ(
        selections[1]["detail"], json({ { "paths", json::array() }, { "id", posted[1]["detail"]["body"]["id"] } }));
    EXPECT_TRUE(shownInTheLog("pennakor-path-selection"));

    EXPECT_EQ(evaluate("window.pennakorBatchMode"), json(false));
    evaluate("document.getElementById('batch-mode').click(), true");
    EXPECT_EQ(evaluate("window.pennakorBatchMode"), json(true));
    evaluate("document.getElementById('batch-mode').click(), true");
    EXPECT_EQ(evaluate("window.pennakorBatchMode"), json(false));
}

TEST_F(DevelopmentEditorWebTest, PrepareToQuitSavesAndTellsWhetherWorkRunsOrThrowsWhenSavingFails)
{
    struct Case {
        const char* name;
        bool processing;
        bool savingFails;
        std::optional<json> answer; // none: the call fails
    };
    for (const auto& row : { Case { "idle", false, false, json({ { "processing", false } }) },
             Case { "processing", true, false, json({ { "processing", true } }) },
             Case { "saving fails", false, true, std::nullopt } }) {
        SCOPED_TRACE(row.name);
        evaluate(std::string("document.getElementById('processing').checked = ") + (row.processing ? "true" : "false")
            + "; document.getElementById('saving-fails').checked = " + (row.savingFails ? "true" : "false") + "; 0");
        auto before = logged("prepare-to-quit").size();
        std::optional<platform::Result<json>> answer;

        // The statement the shell awaits before it quits.
        view->callAsyncJavaScript(VelmorApp::kQuitQuestion, [&](platform::Result<json> result) { answer = result; });

        ASSERT_TRUE(test::settle(h.platform, [&] { return answer.has_value(); }));
        EXPECT_EQ(bool(*answer), row.answer.has_value());
        if (row.answer && *answer) {
            EXPECT_EQ(**answer, *row.answer);
        }
        auto entries = logged("prepare-to-quit");
        ASSERT_EQ(entries.size(), before + 1);
        EXPECT_EQ(entries.back()["detail"]["saved"], !row.savingFails);
        EXPECT_TRUE(shownInTheLog("prepare-to-quit"));
        auto saveState = evaluate("document.getElementById('save-state').textContent").value_or(json()).dump();
        EXPECT_NE(saveState.find(row.savingFails ? "Saving failed." : "Saved at "), std::string::npos) << saveState;
    }
}

} // namespace
} // namespace zv
