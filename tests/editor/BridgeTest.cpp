/*
 * Plays the editor page towards the app: it posts messages to the fake web view of an
 * EditorHarness and checks what comes back. A message first has to pass a gate on its frame and
 * body, then goes to the handler with its name, and an answer is a script evaluated in the view.
 * Other effects show in the fake dialogs, the fake workspace or the latest report on disk. Answers
 * to dialogs have to be queued before the message that opens them, and the loop has to be run
 * where a panel or sheet completes later.
 */
#include "EditorFixture.h"

#include "editor/PageEvents.h"

namespace zv::test {
namespace {

using nlohmann::json;

// The session handler gives this one text for every refusal tested here, so the page is not told
// which condition failed.
constexpr const char* kUnavailable = "Local engine unavailable";

// The page's "connection_failed" action is the one message whose effect is a record on disk: it
// tells whether a message got through the gate.
bool gatePasses(EditorHarness& h, const json& body, const platform::FrameInfo& frame)
{
    // Without this, the record of an earlier message that passed would make a dropped one look
    // accepted.
    h.forgetLatestReport();
    h.view->postMessage("pennakorDiagnostics", body, frame);
    return h.latestEvent() == "connection_failed";
}

TEST(BridgeTest, GateDropsMessagesFromSubFramesOtherOriginsAndBodiesThatAreNotStringDictionariesWithAnId)
{
    // This message passes from the main frame. The refused cases change the frame or the body, one
    // thing at a time, so each refusal has a single cause.
    const json good = { { "id", "m1" }, { "action", "connection_failed" } };
    auto with = [&](const char* key, json value) {
        json body = good;
        body[key] = std::move(value);
        return body;
    };
    struct Case {
        const char* name;
        json body;
        platform::FrameInfo frame;
        bool passes;
    };
    const Case cases[] = {
        { "editor main frame", good, EditorHarness::mainFrame(), true },
        { "editor page with path and query", good, EditorHarness::mainFrame("http://127.0.0.1:48123/p?q=1#f"), true },
        { "extra string keys", with("__proto__", "x"), EditorHarness::mainFrame(), true },
        { "same-origin sub-frame", good, EditorHarness::subFrame(), false },
        { "cross-origin sub-frame", good, EditorHarness::subFrame("http://localhost:48123/"), false },
        { "about:blank sub-frame", good, EditorHarness::subFrame("about:blank"), false },
        { "frame without a URL", good, EditorHarness::mainFrame(""), false },
        { "localhost with the engine's port", good, EditorHarness::mainFrame("http://localhost:48123/"), false },
        { "loopback with another port", good, EditorHarness::mainFrame("http://127.0.0.1:48124/"), false },
        { "https on the engine's port", good, EditorHarness::mainFrame("https://127.0.0.1:48123/"), false },
        { "number value", with("n", 1), EditorHarness::mainFrame(), false },
        { "boolean value", with("b", true), EditorHarness::mainFrame(), false },
        { "null value", with("z", nullptr), EditorHarness::mainFrame(), false },
        { "array value", with("a", json::array({ "x" })), EditorHarness::mainFrame(), false },
        { "nested object", with("o", json { { "k", "v" } }), EditorHarness::mainFrame(), false },
        { "numeric id", with("id", 7), EditorHarness::mainFrame(), false },
        { "no id", json { { "action", "connection_failed" } }, EditorHarness::mainFrame(), false },
        { "array body", json::array({ "id", "connection_failed" }), EditorHarness::mainFrame(), false },
        { "string body", json("connection_failed"), EditorHarness::mainFrame(), false },
        { "null body", json(nullptr), EditorHarness::mainFrame(), false },
    };
    EditorHarness h;
    ASSERT_TRUE(h.view);
    // One view serves all the cases, so the empty script list is checked over everything sent so
    // far. It holds for the accepted messages too, as "connection_failed" answers nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gatePasses(h, c.body, c.frame), c.passes);
        // Nothing of a dropped message reaches the page or the user.
        EXPECT_TRUE(h.view->evaluatedScripts().empty());
        EXPECT_TRUE(h.platform.fakeDialogs().alertsShown().empty());
    }
}

TEST(BridgeTest, ReportActionsAnswerTheSendingViewWithTheCompactStatement)
{
    EditorHarness h;
    ASSERT_TRUE(h.view);
    // An action that is not known still goes to the report handler and gets an answer.
    const std::map<std::string, std::string> body = { { "id", "r1" }, { "action", "nonsense" } };
    // Asking the app directly keeps the wording of the result out of this test. It works because
    // the same body gives the same result again when the page sends it.
    auto expectedResult = h.app->diagnostics().reportAction(body);
    // The script is compared as text, so spacing counts: this event has no space after "detail:",
    // while the path and update events have one.
    const std::string expected = "window.dispatchEvent(new CustomEvent('pennakor-report-result',{detail:"
        + json { { "id", "r1" }, { "result", expectedResult } }.dump() + "}))";

    h.view->postMessage("pennakorDiagnostics", body);
    EXPECT_EQ(h.view->evaluatedScripts(), std::vector<std::string> { expected });

    // No action at all is a report action too.
    h.view->postMessage("pennakorDiagnostics", { { "id", "r1" } });
    EXPECT_EQ(h.view->evaluatedScripts().size(), 2u);

    // The answer needs no new origin test: it goes to the view that asked, current or not.
    h.view->setUrl("https://example.com/");
    // The frame passed here still has the editor's origin, so the message gets through the gate
    // although the view's own URL has changed.
    h.view->postMessage("pennakorDiagnostics", body, EditorHarness::mainFrame());
    EXPECT_EQ(h.view->evaluatedScripts().size(), 3u);
    // Retrying makes a new web view. The old one is then no longer current, yet the answer must go
    // to it and not to its successor.
    h.app->retryEngine();
    auto newer = h.platform.webViews().back();
    ASSERT_NE(newer, h.view);
    h.view->postMessage("pennakorDiagnostics", body, EditorHarness::mainFrame());
    EXPECT_EQ(h.view->evaluatedScripts().size(), 4u);
    EXPECT_EQ(h.view->evaluatedScripts().back(), expected);
    EXPECT_TRUE(newer->evaluatedScripts().empty());

    // "report" and "connection_failed" answer nothing.
    h.view->postMessage(
        "pennakorDiagnostics", { { "id", "r2" }, { "action", "connection_failed" } }, EditorHarness::mainFrame());
    ASSERT_EQ(h.latestEvent(), "connection_failed");
    EXPECT_EQ(h.latestCode(), 0);
    EXPECT_EQ(h.latestReport()["outcome"], "unknown");
    EXPECT_EQ(h.view->evaluatedScripts().size(), 4u);
}

// A download of the page; only its identity matters here.
class PageDownload final : public platform::Download {
public:
    // The address lies under the editor's origin, as that of a file exported by the page would.
    std::string originalUrl() const override { return std::string(EditorHarness::kOrigin) + "exports/mix.wav"; }
    platform::WebView* webView() const override { return nullptr; }
    void cancel() override { }
};

// A modal panel blocks the person's clicks but not the page's script messages: while a panel the
// page opened is on screen, a further request brings it forward, opens nothing, and is answered as
// a cancelled panel would be.
TEST(BridgeTest, APageRequestWhileAPagePanelIsOpenBringsItForwardAndOpensNothing)
{
    const json reportBody = { { "id", "r1" }, { "action", "report" } };
    // This is what the page gets from a cancelled picker: its own id and an empty list.
    const std::string noPaths = "window.dispatchEvent(new CustomEvent('pennakor-path-selection', {detail: "
                                "{\"id\":\"p2\",\"paths\":[]}}))";
    // Each request, made while the first panel is open; what the person sees afterwards is counted.
    struct Request {
        const char* name;
        std::function<void(EditorHarness&, int& answers)> make;
    };
    const Request requests[] = {
        { "report", [&](EditorHarness& h, int&) { h.view->postMessage("pennakorDiagnostics", reportBody); } },
        { "picker",
            [&](EditorHarness& h, int& answers) {
                auto before = h.view->evaluatedScripts().size();
                h.view->postMessage("pennakorPaths", { { "id", "p2" }, { "kind", "files" } });
                // The check comes right after the message, without turning the loop, so the
                // refusal has to be answered at once and by exactly one script.
                if (h.view->evaluatedScripts().size() == before + 1 && h.view->evaluatedScripts().back() == noPaths)
                    ++answers;
            } },
        { "file input",
            [&](EditorHarness& h, int& answers) {
                // A file input and an export are not page messages. They reach the app through
                // callbacks, where nullopt stands for a cancelled panel.
                h.app->runOpenPanel(*h.view, { true, false }, EditorHarness::mainFrame(),
                    [&answers](std::optional<std::vector<std::string>> chosen) {
                        if (!chosen)
                            ++answers;
                    });
            } },
        { "export",
            [&](EditorHarness& h, int& answers) {
                // Static storage lets the download outlive this call, since the app receives it by
                // reference.
                static PageDownload download;
                h.app->decideDownloadDestination(download, "mix.wav", [&answers](std::optional<std::string> chosen) {
                    if (!chosen)
                        ++answers;
                });
            } },
        { "report save",
            [&](EditorHarness& h, int& answers) {
                auto before = h.view->evaluatedScripts().size();
                h.view->postMessage("pennakorDiagnostics", { { "id", "s2" }, { "action", "save" } });
                // The rest of the result is not compared; the message is enough to tell a
                // cancelled save from other outcomes.
                if (h.view->evaluatedScripts().size() == before + 1
                    && h.view->evaluatedScripts().back().find(R"("message":"Save cancelled.")") != std::string::npos)
                    ++answers;
            } },
    };
    // The panel that is open first, and how it is opened and answered.
    for (const char* first : { "report window", "review", "picker", "export save panel" }) {
        for (const auto& request : requests) {
            SCOPED_TRACE(std::string(first) + ", then " + request.name);
            EditorHarness h;
            ASSERT_TRUE(h.view);
            auto& dialogs = h.platform.fakeDialogs();
            // Start-up work has to finish before the counts are taken, or its activations would be
            // added to those of the request.
            h.platform.fakeLoop().runUntilIdle();
            int activationsBefore = h.platform.fakeApplication().activations();
            int answers = 0;
            std::size_t alertsBefore = dialogs.alertsShown().size();
            std::string firstName = first;
            if (firstName == "report window" || firstName == "review") {
                bool made = false;
                // An alert holds up the call that shows it, so the request can only be made from
                // inside, while the alert is on screen. The flag limits it to one request, and for
                // "review" the test waits for the second alert.
                dialogs.setWhileModalAlert([&](const platform::AlertSpec& spec) {
                    bool target
                        = spec.message == (firstName == "review" ? "Review diagnostic report" : "Report a problem");
                    if (target && !made) {
                        made = true;
                        request.make(h, answers);
                    }
                });
                if (firstName == "review") {
                    // The first button of the report window leads on to the review, and the second
                    // button then closes the review. Both answers are queued now because the
                    // message below does not return until the alerts are done.
                    dialogs.queueAlertResponse(platform::kAlertFirstButton);
                    dialogs.queueAlertResponse(platform::kAlertSecondButton);
                } else {
                    dialogs.queueAlertResponse(platform::kAlertSecondButton);
                }
                h.view->postMessage("pennakorDiagnostics", reportBody);
                EXPECT_TRUE(made);
                // The review takes two alerts, as the report window comes before it; the report
                // window alone takes one. Any more would come from the request.
                EXPECT_EQ(dialogs.alertsShown().size(), alertsBefore + (firstName == "review" ? 2 : 1));
            } else if (firstName == "picker") {
                dialogs.queueOpenPanelResult(std::vector<std::string> { "/home/u/a.wav" });
                h.view->postMessage("pennakorPaths", { { "id", "p1" }, { "kind", "files" } });
                // The first panel's result is queued but not delivered until the loop runs, so the
                // request arrives while the picker still counts as open.
                request.make(h, answers);
                h.platform.fakeLoop().runUntilIdle();
                EXPECT_EQ(dialogs.openPanelsShown().size(), 1u);
                EXPECT_EQ(dialogs.alertsShown().size(), alertsBefore);
            } else {
                static PageDownload download;
                // The save panel ends cancelled, which is enough here: the test needs it open, not
                // a file.
                dialogs.queueSavePanelResult(std::nullopt);
                h.app->decideDownloadDestination(download, "mix.wav", [](std::optional<std::string>) {});
                request.make(h, answers);
                h.platform.fakeLoop().runUntilIdle();
                EXPECT_EQ(dialogs.savePanelsShown().size(), 1u);
                EXPECT_EQ(dialogs.alertsShown().size(), alertsBefore);
            }
            // Nothing new was opened, the open panel came forward, and the request had its answer.
            EXPECT_TRUE(dialogs.openPanelsShown().size() <= (firstName == "picker" ? 1u : 0u));
            EXPECT_TRUE(dialogs.savePanelsShown().size() <= (firstName == "export save panel" ? 1u : 0u));
            // One activation is expected over the opening, the request and the closing together:
            // that of bringing the panel forward.
            EXPECT_EQ(h.platform.fakeApplication().activations(), activationsBefore + 1);
            // A "report" request has no answer to count, so the activation is its only visible
            // effect.
            if (std::string(request.name) != "report") {
                EXPECT_EQ(answers, 1);
            }
            // The hook refers to variables of the block above that no longer exist. It has to be
            // removed before the next alert, which would call it.
            dialogs.setWhileModalAlert({});

            // Once the panel has closed, a request opens its panel again.
            dialogs.queueAlertResponse(platform::kAlertSecondButton);
            h.view->postMessage("pennakorDiagnostics", reportBody);
            EXPECT_EQ(dialogs.alertsShown().back().message, "Report a problem");
        }
    }
}

TEST(BridgeTest, UnknownHandlersAndActionsDoNothing)
{
    EditorHarness h;
    ASSERT_TRUE(h.view);
    // The list mixes known handlers given an action in the wrong case or one they do not have, a
    // paths message with no "kind", and a known action sent to an unknown handler.
    for (const auto& [handler, action] : std::vector<std::pair<std::string, std::string>> {
             { "pennakorBuilds", "History" }, { "pennakorBuilds", "restore" }, { "pennakorUpdates", "Status" },
             { "pennakorUpdates", "install" }, { "pennakorPaths", "files" }, { "pennakorSomething", "report" } }) {
        SCOPED_TRACE(handler + " " + action);
        h.view->postMessage(handler, { { "id", "u1" }, { "action", action } });
        h.platform.fakeLoop().runUntilIdle();
    }
    // Update actions compare exactly; "pennakorPaths" needs a "kind".
    EXPECT_TRUE(h.view->evaluatedScripts().empty());
    EXPECT_TRUE(h.platform.fakeDialogs().openPanelsShown().empty());
    EXPECT_TRUE(h.platform.fakeDialogs().alertsShown().empty());
    EXPECT_TRUE(h.platform.fakeWorkspace().revealedPaths().empty());
}

TEST(BridgeTest, UpdateStatusAndCheckReachTheUpdater)
{
    EditorHarness h;
    ASSERT_TRUE(h.view);
    // The development bundle has no update feed: "status" pushes the unavailable snapshot to the page.
    h.view->postMessage("pennakorUpdates", { { "id", "u1" }, { "action", "status" } }, EditorHarness::mainFrame());
    // Exactly one script is expected. Only its beginning and the phase are compared, which leaves
    // the other members of the snapshot free to change.
    auto scripts = h.view->evaluatedScripts();
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_TRUE(scripts[0].starts_with("window.dispatchEvent(new CustomEvent('pennakor-update-state', {detail: "))
        << scripts[0];
    EXPECT_NE(scripts[0].find(R"("phase":"unavailable")"), std::string::npos) << scripts[0];

    // "check" is the menu's check: here it explains that updates are not configured.
    h.platform.fakeDialogs().queueAlertResponse(platform::kAlertFirstButton);
    // The alert is answered from the queue while the message is handled, so it can be looked at
    // straight afterwards without turning the loop.
    h.view->postMessage("pennakorUpdates", { { "id", "u2" }, { "action", "check" } }, EditorHarness::mainFrame());
    auto alerts = h.platform.fakeDialogs().alertsShown();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, "Updates are not configured in this development build");
}

TEST(BridgeTest, RevealShowsASavedExportOrSaysItMoved)
{
    EditorHarness h;
    ASSERT_TRUE(h.view);
    const std::string present = h.temp.path() + "/exports/dub.mp4";
    const std::string moved = h.temp.path() + "/exports/gone.mp4";
    writeFile(present, "video");
    // This is the app's own table from export id to path, taken by reference, so the entries added
    // here are the ones the handler looks up.
    auto& exports = VelmorAppTestAccess::savedExports(*h.app);
    exports["A-ID"] = present;
    exports["B-ID"] = moved;

    h.view->postMessage("pennakorReveal", { { "id", "A-ID" } });
    EXPECT_EQ(h.platform.fakeWorkspace().revealedPaths(), std::vector<std::string> { present });

    // An id that is not in the table is ignored without an alert. Ids are compared exactly, so
    // "a-id" does not find "A-ID".
    h.view->postMessage("pennakorReveal", { { "id", "unknown" } });
    h.view->postMessage("pennakorReveal", { { "id", "a-id" } });
    EXPECT_EQ(h.platform.fakeWorkspace().revealedPaths().size(), 1u);
    EXPECT_TRUE(h.platform.fakeDialogs().alertsShown().empty());

    // Two rounds show that a missing file does not cost the export its entry: the second request
    // gives the same alert again rather than the silence of an unknown id.
    for (int time = 1; time <= 2; ++time) {
        h.view->postMessage("pennakorReveal", { { "id", "B-ID" } });
        h.platform.fakeLoop().runUntilIdle();
        auto alerts = h.platform.fakeDialogs().alertsShown();
        ASSERT_EQ(alerts.size(), static_cast<std::size_t>(time));
        // A sheet stays open until it is answered, so each round has to answer its own before the
        // next one begins.
        EXPECT_TRUE(alerts.back().sheet);
        EXPECT_EQ(alerts.back().window, h.window().get());
        EXPECT_EQ(alerts.back().message, "The exported file has moved");
        EXPECT_EQ(alerts.back().informativeText, "The file is no longer at " + moved);
        EXPECT_TRUE(alerts.back().buttons.empty());
        h.platform.fakeDialogs().answerPendingSheet(platform::kAlertFirstButton);
        h.platform.fakeLoop().runUntilIdle();
    }
    EXPECT_EQ(exports.count("B-ID"), 1u);
    EXPECT_EQ(h.platform.fakeWorkspace().revealedPaths().size(), 1u);
}

TEST(BridgeTest, PathsPanelFollowsTheKindAndAnswersWithPathSelection)
{
    EditorHarness h;
    ASSERT_TRUE(h.view);
    auto& dialogs = h.platform.fakeDialogs();
    // For each kind, files says which of the two choices the panel offers, chosen is what the
    // person picks, with nullopt for cancelling, and detail is the exact JSON the page receives.
    struct Case {
        const char* kind;
        bool files;
        std::optional<std::vector<std::string>> chosen;
        std::string detail;
    };
    // Spaces and letters outside ASCII go to the page as they are, without escapes. Cancelling is
    // answered too, with an empty list, so the page hears back either way.
    const Case cases[] = {
        { "files", true, std::vector<std::string> { "/home/u/a b.wav", "/home/u/ü.wav" },
            R"({"id":"p1","paths":["/home/u/a b.wav","/home/u/ü.wav"]})" },
        { "folder", false, std::vector<std::string> { "/home/u/Projects" },
            R"({"id":"p1","paths":["/home/u/Projects"]})" },
        { "files", true, std::nullopt, R"({"id":"p1","paths":[]})" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // The result must be waiting before the message opens the panel; it is delivered when the
        // loop runs.
        dialogs.queueOpenPanelResult(c.chosen);
        h.view->postMessage("pennakorPaths", { { "id", "p1" }, { "kind", c.kind } });
        h.platform.fakeLoop().runUntilIdle();
        auto panel = dialogs.openPanelsShown().back();
        EXPECT_EQ(panel.window, h.window().get());
        EXPECT_EQ(panel.canChooseFiles, c.files);
        EXPECT_EQ(panel.canChooseDirectories, !c.files);
        // "files" allows several choices at once and "folder" allows one.
        EXPECT_EQ(panel.allowsMultipleSelection, c.files);
        EXPECT_TRUE(panel.canCreateDirectories);
        ASSERT_FALSE(h.view->evaluatedScripts().empty());
        EXPECT_EQ(h.view->evaluatedScripts().back(),
            "window.dispatchEvent(new CustomEvent('pennakor-path-selection', {detail: " + c.detail + "}))");
    }
    const auto shown = dialogs.openPanelsShown().size();
    // The count is taken before the unknown kinds are sent, so the last check of this test covers
    // them as well: they get no answer, not even an empty one.
    const auto sent = h.view->evaluatedScripts().size();

    // Kinds are compared exactly. Another case, the plural of "folder" and an empty text open no
    // panel.
    for (const char* kind : { "Files", "folders", "" }) {
        h.view->postMessage("pennakorPaths", { { "id", "p2" }, { "kind", kind } });
        h.platform.fakeLoop().runUntilIdle();
    }
    EXPECT_EQ(dialogs.openPanelsShown().size(), shown);

    // The page left the origin while the panel was open: no answer.
    dialogs.queueOpenPanelResult(std::vector<std::string> { "/home/u/a.wav" });
    h.view->postMessage("pennakorPaths", { { "id", "p3" }, { "kind", "files" } });
    // The message passed the gate on the editor's page, so the origin has to be tested a second
    // time when the panel closes. Otherwise paths from this machine would go to whatever page is
    // loaded by then.
    h.view->setUrl("https://example.com/");
    h.platform.fakeLoop().runUntilIdle();
    // The panel did open, which shows that the answer was held back and the request not refused.
    EXPECT_EQ(dialogs.openPanelsShown().size(), shown + 1);
    EXPECT_EQ(h.view->evaluatedScripts().size(), sent);
}

TEST(BridgeTest, DispatchPathsSendsOnlyToALocalPageAndAddsTheIdWhenGiven)
{
    EditorHarness h;
    ASSERT_TRUE(h.view);
    // Without an id the detail has no "id" member at all, rather than a null one. An empty list of
    // paths is still sent.
    h.app->dispatchPaths({ "/a", "/b" }, "pennakor-batch-drop", std::nullopt);
    h.app->dispatchPaths({}, "pennakor-path-selection", std::string("x"));
    EXPECT_EQ(h.view->evaluatedScripts(),
        (std::vector<std::string> {
            R"(window.dispatchEvent(new CustomEvent('pennakor-batch-drop', {detail: {"paths":["/a","/b"]}})))",
            R"(window.dispatchEvent(new CustomEvent('pennakor-path-selection', {detail: {"id":"x","paths":[]}})))" }));
    // A path that is not valid UTF-8 cannot be serialised: nothing is sent.
    h.app->dispatchPaths({ "/bad\xff" }, "pennakor-batch-drop", std::nullopt);
    // No frame is involved in this call, so the view's own URL decides, and localhost does not
    // count as the editor's origin.
    h.view->setUrl("http://localhost:48123/");
    h.app->dispatchPaths({ "/a" }, "pennakor-batch-drop", std::nullopt);
    // The total is still the two scripts from above, so neither the bad path nor the foreign page
    // added one.
    EXPECT_EQ(h.view->evaluatedScripts().size(), 2u);
}

TEST(BridgeTest, SessionReplyGivesTheTokenOnlyWhenEveryConditionHolds)
{
    EditorHarness h;
    ASSERT_TRUE(h.view);
    // The handshake must name the engine that is running now, so the valid one is built from its
    // pid.
    const int pid = h.engine()->pid();
    // The query and the fragment are there to show that they do not disturb the origin test.
    const std::string page = "http://127.0.0.1:48123/?launch=L#token=t";
    struct Case {
        const char* name;
        std::string handler;
        platform::FrameInfo frame;
        std::optional<json> handshake; // none: no file
        std::string rawHandshake; // used when handshake is none and this is not empty
        std::optional<std::string> token;
    };
    const json valid = { { "pid", pid }, { "port", 48123 }, { "token", "tok-1" } };
    // Each variation changes one key of the valid handshake, so a refusal can be traced to that
    // key.
    auto with = [&](const char* key, json value) {
        json handshake = valid;
        // A discarded value marks a key to be removed. A null would not do, as it would be stored
        // as the value.
        if (value.is_discarded())
            handshake.erase(key);
        else
            handshake[key] = std::move(value);
        return handshake;
    };
    const json remove = json::value_t::discarded;
    // The pid and the port must be numbers equal to those of the running engine, and the token
    // must be text. A fractional pid must not be rounded into a match: 1234.5 is not process 1234.
    // In the last case the padding alone is kLargestHandshake bytes long, so the whole file is
    // larger than that.
    const Case cases[] = {
        { "valid", "pennakorSession", { true, page }, valid, "", "tok-1" },
        { "fresh read", "pennakorSession", { true, page }, with("token", "tok-2"), "", "tok-2" },
        { "other handler", "pennakorSessions", { true, page }, valid, "", std::nullopt },
        { "sub-frame", "pennakorSession", { false, page }, valid, "", std::nullopt },
        { "frame without URL", "pennakorSession", { true, "" }, valid, "", std::nullopt },
        { "frame on localhost", "pennakorSession", { true, "http://localhost:48123/" }, valid, "", std::nullopt },
        { "frame on another port", "pennakorSession", { true, "http://127.0.0.1:1/" }, valid, "", std::nullopt },
        { "no handshake file", "pennakorSession", { true, page }, std::nullopt, "", std::nullopt },
        { "not JSON", "pennakorSession", { true, page }, std::nullopt, "{pid:", std::nullopt },
        { "not an object", "pennakorSession", { true, page }, std::nullopt, "[1,2]", std::nullopt },
        { "no pid", "pennakorSession", { true, page }, with("pid", remove), "", std::nullopt },
        { "pid as text", "pennakorSession", { true, page }, with("pid", std::to_string(pid)), "", std::nullopt },
        { "stale pid", "pennakorSession", { true, page }, with("pid", pid + 100000), "", std::nullopt },
        { "fractional pid", "pennakorSession", { true, page }, with("pid", pid + 0.5), "", std::nullopt },
        { "another port", "pennakorSession", { true, page }, with("port", 48124), "", std::nullopt },
        { "no port", "pennakorSession", { true, page }, with("port", remove), "", std::nullopt },
        { "port as text", "pennakorSession", { true, page }, with("port", "48123"), "", std::nullopt },
        { "no token", "pennakorSession", { true, page }, with("token", remove), "", std::nullopt },
        { "numeric token", "pennakorSession", { true, page }, with("token", 5), "", std::nullopt },
        { "huge handshake", "pennakorSession", { true, page },
            with("padding", std::string(VelmorApp::kLargestHandshake, 'x')), "", std::nullopt },
    };
    const std::string path = h.support + "/runtime/launch.json";
    // The file of the previous case is removed first; otherwise "no handshake file" would find an
    // old one. The second case has a new token, which fails if the first was remembered.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(path.c_str());
        if (c.handshake)
            h.writeHandshake(*c.handshake);
        else if (!c.rawHandshake.empty())
            writeFile(path, c.rawHandshake, 0600);
        auto reply = h.view->postMessageWithReply(c.handler, json::object(), c.frame);
        // The page must get exactly one reply whatever the outcome, since without one it would go
        // on waiting.
        ASSERT_EQ(reply->replies, 1);
        if (c.token) {
            EXPECT_EQ(reply->value, json(*c.token));
            EXPECT_FALSE(reply->errorText);
        } else {
            // A refusal has an error and no value, and a token comes without an error, so the two
            // cannot be confused.
            EXPECT_FALSE(reply->value);
            EXPECT_EQ(reply->errorText, kUnavailable);
        }
    }

    // Only the current web view is answered.
    h.writeHandshake(valid);
    // The handshake still names the running engine, and the new view gets the token from it. The
    // refusal of the old view is therefore due to the view alone.
    h.app->retryEngine();
    auto newer = h.platform.webViews().back();
    ASSERT_NE(newer, h.view);
    EXPECT_EQ(
        h.view->postMessageWithReply("pennakorSession", json::object(), platform::FrameInfo { true, page })->errorText,
        kUnavailable);
    EXPECT_EQ(newer->postMessageWithReply("pennakorSession", json::object(), platform::FrameInfo { true, page })->value,
        json("tok-1"));

    // Nor once the engine stopped.
    auto engine = h.engine();
    // Ending a process takes time. Asking before it has ended could still find the engine running,
    // so the test waits first.
    engine->terminate();
    ASSERT_TRUE(h.waitForEngineEnd(engine));
    EXPECT_EQ(
        newer->postMessageWithReply("pennakorSession", json::object(), platform::FrameInfo { true, page })->errorText,
        kUnavailable);
}

} // namespace
} // namespace zv::test
