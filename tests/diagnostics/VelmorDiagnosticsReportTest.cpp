/*
 * Drives the consent question, the report window and the editor's report actions of
 * VelmorDiagnostics against a fake platform, then checks the alerts shown, the files written and
 * the requests sent. A hand-made report has two roads to the same queue folder: showReport() leads
 * through a chain of modal alerts, while reportAction() takes a preview and then a send or save
 * that names the previewed id. Answers to alerts and save panels are queued before the call that
 * opens them, in the order they will appear, because the call works through them before it
 * returns. HTTP answers are given by hand with answerPending(), after which the tests run the fake
 * loop so that the answer is handled.
 */
#include "DiagnosticsFixture.h"

#include <variant>

namespace zv::testing {

using nlohmann::json;
using platform::AccessoryControl;
using platform::HttpResponse;

namespace {

// One text serves three places, and the tests compare it in each: the notice after a failed send,
// lastStatus(), and the "error" value that reportAction() returns.
constexpr const char* kSaveFailed = "Could not save a diagnostic report. You can try Save report.";
constexpr const char* kUnknown = "Unknown report action.";
constexpr const char* kReviewFirst = "Review your report before sending or saving.";

// Builds the answer with which support accepts a report: status 202 and a JSON body that repeats
// the id. Callers pass the id of the report in flight, so that the status line can be compared
// with that same id.
platform::Result<HttpResponse> accepted(const std::string& id)
{
    return HttpResponse { 202, json { { "accepted", true }, { "id", id } }.dump(), {} };
}

// The report window's three controls as a person leaves them.
std::vector<AccessoryControl> windowAnswer(bool consent, const std::string& description, const std::string& contact)
{
    // The order is that of the window's accessory list: checkbox, description, contact. Titles and
    // placeholders stay empty here, since an answer carries just the tick and the typed texts.
    return { platform::Checkbox { "", consent }, platform::TextArea { "", description, 0, 0 },
        platform::TextField { "", contact } };
}

} // namespace

class VelmorDiagnosticsReportTest : public VelmorDiagnosticsTest {
protected:
    fake::FakeDialogs& dialogs() { return platform.fakeDialogs(); }

    // Joins the requests of every session, session by session, into a copy. The result is a
    // snapshot: a test must call it again after a step that may send, and index 1 is the second
    // request counted across sessions.
    std::vector<platform::HttpRequest> requests() const
    {
        std::vector<platform::HttpRequest> all;
        for (const auto& session : platform.httpSessions())
            all.insert(all.end(), session->requests().begin(), session->requests().end());
        return all;
    }

    // A description that holds a secret, a path in the home folder and an e-mail address.
    std::string privateDescription() const
    {
        // The expected result is "It froze. [redacted] while opening [redacted] write to
        // [redacted]". The semicolon after the path vanishes with the path, so changing the
        // punctuation or spacing here also changes the texts that the tests expect.
        return "It froze. token=abc123DEF456 while opening " + folder.path()
            + "/Movies/holiday.mov; write to someone@example.org";
    }

    // The text of the review alert, the last modal alert with a read-only text.
    std::string reviewedText()
    {
        // The search runs from the oldest alert and stops at the first match. A test that opens a
        // second review has to read that one through alertsShown().back(), or it would check the
        // first report again.
        for (const auto& alert : platform.fakeDialogs().alertsShown()) {
            if (alert.message == "Review diagnostic report")
                return std::get<platform::ReadOnlyText>(alert.accessory.at(0)).text;
        }
        // ADD_FAILURE records the failure but lets the test run on. A caller that parses the
        // returned text then gets a parse exception from the JSON library, which ends the test as
        // well.
        ADD_FAILURE() << "No review alert was shown";
        return "";
    }

    // Review report, Send report, and the notice's button: the whole road of a hand-made report.
    void sendFromTheWindow(VelmorDiagnostics& diagnostics, const std::string& description)
    {
        // The three answers belong to the window, the review and the closing notice, in that
        // order. A failed send also ends in one notice, so the same three answers serve the tests
        // for success and for failure. The consent box is left unticked.
        dialogs().queueAlertResponse(platform::kAlertFirstButton, windowAnswer(false, description, ""));
        dialogs().queueAlertResponse(platform::kAlertFirstButton);
        dialogs().queueAlertResponse(platform::kAlertFirstButton);
        diagnostics.showReport();
    }

    std::vector<std::string> alertMessages()
    {
        // Titles come in the order of display, so comparing the whole list proves the order of the
        // alerts and also that no further alert appeared.
        std::vector<std::string> messages;
        for (const auto& alert : platform.fakeDialogs().alertsShown())
            messages.push_back(alert.message);
        return messages;
    }
};

// --- The consent question ---

TEST_F(VelmorDiagnosticsReportTest, ConsentQuestionIsAskedOnlyWithoutAStoredChoiceAndStoresEveryAnswer)
{
    // Each row pairs the file found at the start with the expected outcome. An empty object counts
    // as a stored choice of "off", while text that is not JSON, an array or an oversized file
    // counts as no choice. The oversized row has 27 bytes before the padding and 2 after it, 32797
    // in total; it holds a valid "off", yet the question is asked.
    struct Case {
        const char* name;
        std::optional<std::string> stored; // contents of "consent.json"; none: missing
        // Used in the rows that expect the question; the others carry 0 and queue nothing. The row
        // with the third button shows that any answer but "Enable automatic reports" is stored as
        // "off", even one for which the alert has no button.
        int answer;
        bool asked;
        bool enabledAfter;
    } cases[] = {
        { "missing, enable", std::nullopt, platform::kAlertSecondButton, true, true },
        { "missing, not now", std::nullopt, platform::kAlertFirstButton, true, false },
        { "missing, other answer", std::nullopt, platform::kAlertThirdButton, true, false },
        { "empty object", "{}", 0, false, false },
        { "enabled", R"({"enabled": true})", 0, false, true },
        { "disabled", R"({"enabled": false})", 0, false, false },
        { "not JSON", "enabled", platform::kAlertSecondButton, true, true },
        { "not an object", "[true]", platform::kAlertFirstButton, true, false },
        { "too large", R"({"enabled": false, "pad": ")" + std::string(32768, 'x') + "\"}", platform::kAlertSecondButton,
            true, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one root folder. Without this, the answer stored by one case would be
        // the stored choice of the next, and a "missing" row would no longer be missing.
        std::filesystem::remove_all(root());
        if (c.stored)
            writeText(rootFile("consent.json"), *c.stored);
        // A new platform for each case starts with no alerts shown, so the counts below are 0 or 1
        // and need no offset.
        fake::FakePlatform fresh;
        VelmorDiagnostics diagnostics(fresh, root(), std::nullopt);
        if (c.asked)
            fresh.fakeDialogs().queueAlertResponse(c.answer);
        diagnostics.askConsent();
        // When no question is expected, no answer was queued either, so the zero here also shows
        // that a stored choice is enough by itself.
        EXPECT_EQ(fresh.fakeDialogs().alertsShown().size(), c.asked ? 1u : 0u);
        EXPECT_EQ(diagnostics.enabled(), c.enabledAfter);
        if (c.asked) {
            // The answer replaced whatever was there.
            EXPECT_EQ(readJson(rootFile("consent.json")), (json { { "enabled", c.enabledAfter } }));
        } else {
            // The file must keep its exact text, not just its meaning: a stored choice is read and
            // not rewritten. Dereferencing is fine because each row that expects no question has
            // stored text.
            EXPECT_EQ(readText(rootFile("consent.json")), *c.stored);
        }
    }
}

TEST_F(VelmorDiagnosticsReportTest, ConsentQuestionTexts)
{
    auto& diagnostics = make();
    dialogs().queueAlertResponse(platform::kAlertFirstButton);
    diagnostics.askConsent();
    ASSERT_EQ(dialogs().alertsShown().size(), 1u);
    auto alert = dialogs().alertsShown()[0];
    // A sheet would hang on a window; the question has to be a free-standing modal alert.
    EXPECT_FALSE(alert.sheet);
    EXPECT_EQ(alert.message, "Help improve ZORVANTI?");
    EXPECT_EQ(alert.informativeText,
        "Automatically send crucial unrecovered error reports to ZORVANTI support ("
            + VelmorDiagnostics::supportAddress()
            + ")? Reports include app/build, Mac specifications, error codes and code locations. They exclude media, "
              "projects, raw logs, passwords, private paths and connection tokens. No device identifier is sent. "
              "Pending reports expire after 7 days. You can change this in Report a problem.");
    // "Not now" comes first, so kAlertFirstButton refuses and kAlertSecondButton enables. Swapping
    // the two would turn a refusal into consent.
    EXPECT_EQ(alert.buttons, (std::vector<std::string> { "Not now", "Enable automatic reports" }));
    EXPECT_TRUE(alert.accessory.empty());
    // Asked once: the stored "Not now" keeps it from coming again.
    diagnostics.askConsent();
    EXPECT_EQ(dialogs().alertsShown().size(), 1u);
}

// --- The "Report a problem" window ---

TEST_F(VelmorDiagnosticsReportTest, WindowShowsStatusAndControlsAndCloseStoresTheCheckbox)
{
    setConsent(true);
    auto& diagnostics = make();
    // The second button is "Close". The answer unticks the box and also fills in both text fields,
    // to show that closing stores the tick and does nothing with the typed text.
    dialogs().queueAlertResponse(platform::kAlertSecondButton, windowAnswer(false, "typed", "a@b.cd"));
    diagnostics.showReport();

    ASSERT_EQ(dialogs().alertsShown().size(), 1u);
    auto window = dialogs().alertsShown()[0];
    EXPECT_FALSE(window.sheet);
    EXPECT_EQ(window.message, "Report a problem");
    // The last paragraph is the delivery status. Later tests look for it with ends_with("\n\n" +
    // status), so it has to stay at the end, after a blank line.
    EXPECT_EQ(window.informativeText,
        "Send technical details to " + VelmorDiagnostics::supportAddress()
            + ". Describe what happened without including private project content. You can review everything "
              "before sending.\n\nNo reports sent this session.");
    EXPECT_EQ(window.buttons, (std::vector<std::string> { "Review report", "Close" }));
    ASSERT_EQ(window.accessory.size(), 3u);
    auto checkbox = std::get<platform::Checkbox>(window.accessory[0]);
    EXPECT_EQ(checkbox.title, "Automatically send crucial unrecovered error reports");
    // The box mirrors the consent that setConsent(true) stored above, not a fixed default.
    EXPECT_TRUE(checkbox.checked);
    auto description = std::get<platform::TextArea>(window.accessory[1]);
    EXPECT_EQ(description.placeholder, "What happened? What did you expect? (optional)");
    EXPECT_EQ(description.text, "");
    auto contact = std::get<platform::TextField>(window.accessory[2]);
    EXPECT_EQ(contact.placeholder, "Email for a reply (optional; included only in this report)");
    EXPECT_EQ(contact.text, "");
    ASSERT_TRUE(window.layout.has_value());
    EXPECT_EQ(window.layout->width, 500);
    EXPECT_EQ(window.layout->height, 170);
    ASSERT_EQ(window.layout->frames.size(), 3u);
    // Turns a frame into a plain list of x, y, width and height, so that one comparison covers the
    // four numbers and a mismatch prints them together.
    auto frame = [&](std::size_t i) {
        const auto& f = window.layout->frames[i];
        return std::vector<double> { f.x, f.y, f.width, f.height };
    };
    // The frames follow the order of the accessory list and do not overlap: the checkbox takes 136
    // to 160, the description 44 to 124 and the contact 8 to 34, within the height of 170.
    EXPECT_EQ(frame(0), (std::vector<double> { 0, 136, 500, 24 }));
    EXPECT_EQ(frame(1), (std::vector<double> { 0, 44, 500, 80 }));
    EXPECT_EQ(frame(2), (std::vector<double> { 0, 8, 500, 26 }));

    // "Close" with the box unticked switched consent off; nothing was composed or queued.
    EXPECT_FALSE(diagnostics.enabled());
    EXPECT_TRUE(diagnostics.queued().empty());

    // Ticking it and closing switches consent on; the box shows the stored state.
    dialogs().queueAlertResponse(platform::kAlertSecondButton, windowAnswer(true, "", ""));
    diagnostics.showReport();
    // Index 1 is the second window. Its box is unticked because the first window was closed that
    // way, although consent was on when the test began.
    EXPECT_FALSE(std::get<platform::Checkbox>(dialogs().alertsShown()[1].accessory[0]).checked);
    EXPECT_TRUE(diagnostics.enabled());
}

TEST_F(VelmorDiagnosticsReportTest, ReviewShowsTheWholeSanitisedReportAndCancelQueuesNothing)
{
    auto& diagnostics = make();
    // The contact starts with two blanks on purpose: the address would be valid without them, and
    // the report must drop it, not trim it.
    dialogs().queueAlertResponse(
        platform::kAlertFirstButton, windowAnswer(false, privateDescription(), "  reply@example.org"));
    // The second button of the review is "Cancel". No third answer is queued, since a cancelled
    // review ends without a notice.
    dialogs().queueAlertResponse(platform::kAlertSecondButton);
    diagnostics.showReport();

    EXPECT_EQ(alertMessages(), (std::vector<std::string> { "Report a problem", "Review diagnostic report" }));
    auto review = dialogs().alertsShown()[1];
    EXPECT_FALSE(review.sheet);
    EXPECT_EQ(review.informativeText,
        "This is the complete report. Send it to ZORVANTI support, or save a copy to share yourself. Automatic "
        "reports never contain your description or email.");
    EXPECT_EQ(review.buttons, (std::vector<std::string> { "Send report", "Cancel", "Save report…" }));
    ASSERT_EQ(review.accessory.size(), 1u);
    auto shown = std::get<platform::ReadOnlyText>(review.accessory[0]);
    EXPECT_TRUE(shown.monospaced);
    EXPECT_EQ(shown.width, 550);
    EXPECT_EQ(shown.height, 320);
    EXPECT_EQ(shown.fontSize, 11);
    EXPECT_TRUE(shown.wraps);

    json report = json::parse(shown.text);
    // nlohmann::json keeps object keys sorted, so parsing and dumping again gives the same text
    // only if the review used that key order and an indent of two.
    EXPECT_EQ(shown.text, report.dump(2)); // pretty-printed, keys sorted
    EXPECT_NE(shown.text.find("\n  \"build\""), std::string::npos);
    EXPECT_EQ(report["event"], "manual");
    EXPECT_EQ(report["code"], 0);
    // The secret, the path and the address each become one marker, and the semicolon goes with the
    // path. The words in between survive, so the report stays readable.
    EXPECT_EQ(report["description"], "It froze. [redacted] while opening [redacted] write to [redacted]");
    // A contact with a leading blank is not a valid address and is dropped.
    EXPECT_FALSE(report.contains("contact"));
    // Cleaning a cleaned report changes nothing. What the person reviews is therefore already in
    // its final form, and a later pass through sanitized() could not make the sent report differ
    // from it.
    EXPECT_EQ(report, *diagnostics.sanitized(report));

    // Cancel: nothing queued, nothing sent, consent stays off.
    EXPECT_TRUE(diagnostics.queued().empty());
    EXPECT_TRUE(requests().empty());
    EXPECT_FALSE(diagnostics.enabled());
}

TEST_F(VelmorDiagnosticsReportTest, EmptyFieldsGiveAnEmptyDescriptionAndNoContact)
{
    auto& diagnostics = make();
    dialogs().queueAlertResponse(platform::kAlertFirstButton, windowAnswer(false, "", ""));
    dialogs().queueAlertResponse(platform::kAlertSecondButton);
    diagnostics.showReport();
    // An empty description stays in the report as an empty string, whereas an empty contact leaves
    // no key at all.
    json report = json::parse(reviewedText());
    EXPECT_EQ(report["description"], "");
    EXPECT_FALSE(report.contains("contact"));

    // A valid address survives.
    dialogs().queueAlertResponse(platform::kAlertFirstButton, windowAnswer(false, "", "reply@example.org"));
    dialogs().queueAlertResponse(platform::kAlertSecondButton);
    diagnostics.showReport();
    // This is the second review of the test, so reviewedText() would return the first one. After
    // "Cancel" the review is the last alert, which makes back() the right one.
    auto shown = dialogs().alertsShown().back();
    EXPECT_EQ(json::parse(std::get<platform::ReadOnlyText>(shown.accessory[0]).text)["contact"], "reply@example.org");
}

TEST_F(VelmorDiagnosticsReportTest, SendQueuesWithoutConsentAndSendsAtOnceEvenDuringABackOff)
{
    auto& diagnostics = make();
    // A failed delivery of an older manual report starts a back-off.
    json older = makeReport(uuid(1), "manual", now());
    // The older report is a manual one, so flush() sends it although this test never switches
    // consent on.
    queue(older);
    diagnostics.flush();
    ASSERT_EQ(requests().size(), 1u);
    // A 500 answer is a failed delivery. It takes effect once the loop has run, which is why the
    // next line must come before any check.
    platform.httpSessions()[0]->answerPending(0, HttpResponse { 500, "", {} });
    platform.fakeLoop().runUntilIdle();
    // Removing the older file leaves the new report alone in the queue, which the exact list of
    // names further down relies on.
    std::filesystem::remove(queueFile(uuid(1)));
    diagnostics.flush();
    EXPECT_EQ(requests().size(), 1u); // backing off

    // The answers stand for "Review report", "Send report" and closing the notice.
    dialogs().queueAlertResponse(platform::kAlertFirstButton, windowAnswer(false, "It stopped.", "me@example.org"));
    dialogs().queueAlertResponse(platform::kAlertFirstButton);
    dialogs().queueAlertResponse(platform::kAlertFirstButton);
    diagnostics.showReport();

    json report = json::parse(reviewedText());
    std::string id = report["id"];
    // The box stayed unticked and consent is still off: sending a reviewed report by hand does not
    // need it and does not switch it on.
    EXPECT_FALSE(diagnostics.enabled());
    // The queue file holds the reviewed report as compact JSON with sorted keys.
    EXPECT_EQ(queuedNames(), (std::vector<std::string> { id + ".json" }));
    EXPECT_EQ(readText(queueFile(id)), report.dump());
    // It went out at once.
    ASSERT_EQ(requests().size(), 2u);
    EXPECT_EQ(json::parse(requests()[1].body)["id"], id);
    EXPECT_EQ(json::parse(requests()[1].body)["description"], "It stopped.");

    EXPECT_EQ(alertMessages(),
        (std::vector<std::string> { "Report a problem", "Review diagnostic report", "Report queued" }));
    auto notice = dialogs().alertsShown()[2];
    EXPECT_EQ(notice.informativeText,
        "Reference: " + id
            + "\nDelivery retries automatically if unavailable. Open Report a problem again to see delivery status.");
    // The alert names no buttons of its own, yet it still takes one queued answer to close it.
    EXPECT_TRUE(notice.buttons.empty());

    // The answer arrives later on the loop; the next window shows it.
    platform.httpSessions().back()->answerPending(0, accepted(id));
    platform.fakeLoop().runUntilIdle();
    EXPECT_TRUE(diagnostics.queued().empty());
    dialogs().queueAlertResponse(platform::kAlertSecondButton);
    diagnostics.showReport();
    // The window reads the status when it opens, so the acceptance that arrived after the notice
    // appears in the next window, not in the alerts already shown.
    EXPECT_TRUE(dialogs().alertsShown().back().informativeText.ends_with("\n\nReport accepted by support: " + id));
}

TEST_F(VelmorDiagnosticsReportTest, ReopeningAndClosingTheWindowWithoutConsentLeavesTheSendGoing)
{
    auto& diagnostics = make();
    sendFromTheWindow(diagnostics, "It stopped.");
    std::string id = json::parse(reviewedText())["id"];
    ASSERT_EQ(requests().size(), 1u);

    // As the notice suggests: open the window again to see the status, then close it.
    dialogs().queueAlertResponse(platform::kAlertSecondButton);
    diagnostics.showReport();
    // An invalidated session could no longer deliver the answer given below, and the report would
    // remain in the queue.
    EXPECT_FALSE(platform.httpSessions()[0]->invalidated());
    platform.httpSessions()[0]->answerPending(0, accepted(id));
    platform.fakeLoop().runUntilIdle();
    EXPECT_EQ(diagnostics.lastStatus(), "Report accepted by support: " + id);
    EXPECT_TRUE(diagnostics.queued().empty());
}

TEST_F(VelmorDiagnosticsReportTest, SendThatCannotBeQueuedSaysSoAndLosesNothing)
{
    auto& diagnostics = make();
    // A file where the queue folder should be: the write fails.
    writeText(root() + "/pending", "not a folder");
    // The plain file at the queue folder's path makes the write fail whatever rights the test runs
    // with, which removing write permission would not ensure.
    sendFromTheWindow(diagnostics, "It stopped.");

    EXPECT_EQ(alertMessages(),
        (std::vector<std::string> { "Report a problem", "Review diagnostic report", "Report could not be queued" }));
    EXPECT_EQ(dialogs().alertsShown()[2].informativeText, kSaveFailed);
    EXPECT_EQ(diagnostics.lastStatus(), kSaveFailed);
    // The obstacle is left as it was: a failed write must not delete or replace what stands in its
    // way.
    EXPECT_EQ(readText(root() + "/pending"), "not a folder");
    // Sending starts from the queue, so a report that could not be written there is not uploaded
    // by another route either.
    EXPECT_TRUE(requests().empty());
}

// Builds long texts from a unit of several bytes, which the fill constructor of std::string cannot
// do because it repeats a single char. Zero or fewer times gives an empty string.
std::string repeated(const std::string& text, int times)
{
    std::string result;
    for (int i = 0; i < times; ++i)
        result += text;
    return result;
}

// Descriptions whose 2000 characters take far more than the store's 32768 bytes: the queued report
// keeps as many whole characters as fit, so delivery reads and sends it instead of deleting it.
struct LongDescription {
    const char* name;
    // It is made of several code points, so a cut between code points, and not just one between
    // bytes, would break it.
    std::string unit; // one user-perceived character
};
// Sizes in UTF-8: the family is four emoji of 4 bytes and three joiners of 3 bytes, 25 in all; the
// accented letter is 1 + 12 * 2 = 25; the quote mark is 1 + 15 * 2 = 31, or 32 once JSON escapes
// it. Two thousand of them take 50000 or 64000 bytes, while at 25 bytes no more than 1310 could
// fit in 32768.
const LongDescription kLongDescriptions[] = {
    { "family emoji, 25 bytes each", "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466" },
    { "a letter with twelve accents", "e" + repeated("\u0301", 12) },
    { "a quote mark, escaped in JSON, with fifteen accents", "\"" + repeated("\u0308", 15) },
};

// True when `text` is whole copies of `unit`, at least one.
bool isWholeCopiesOf(const std::string& text, const std::string& unit)
{
    // An empty text is refused, or a report that lost its whole description would pass. The unit
    // must not be empty, since its size is the divisor. With a unit of 25 bytes, 60 bytes fail
    // here with a remainder of 10, while 50 go on to be compared at offsets 0 and 25.
    if (text.empty() || text.size() % unit.size() != 0)
        return false;
    for (std::size_t at = 0; at < text.size(); at += unit.size()) {
        if (text.compare(at, unit.size(), unit) != 0)
            return false;
    }
    return true;
}

TEST_F(VelmorDiagnosticsReportTest, AReportAnnouncedAsQueuedFitsTheStoreAndIsSent)
{
    for (const auto& c : kLongDescriptions) {
        SCOPED_TRACE(c.name);
        // The cases share the root folder, so the queue of the previous case has to go before the
        // next VelmorDiagnostics is made.
        std::filesystem::remove_all(root());
        fake::FakePlatform fresh;
        VelmorDiagnostics diagnostics(fresh, root(), std::nullopt);
        std::string typed = repeated(c.unit, 2000);
        fresh.fakeDialogs().queueAlertResponse(platform::kAlertFirstButton, windowAnswer(false, typed, ""));
        fresh.fakeDialogs().queueAlertResponse(platform::kAlertFirstButton);
        fresh.fakeDialogs().queueAlertResponse(platform::kAlertFirstButton);
        diagnostics.showReport();

        auto shown = fresh.fakeDialogs().alertsShown();
        ASSERT_EQ(shown.size(), 3u);
        EXPECT_EQ(shown[2].message, "Report queued");
        json reviewed = json::parse(std::get<platform::ReadOnlyText>(shown[1].accessory.at(0)).text);
        std::string id = reviewed["id"];
        // What was reviewed is what is queued, and the store reads it back.
        std::string stored = readText(queueFile(id));
        // The review already shows the shortened description. Shortening at the time of queueing
        // would send something other than what the person approved.
        EXPECT_EQ(stored, reviewed.dump());
        // The limit is exclusive: a file of exactly kLargestFile bytes would already be too large.
        EXPECT_LT(stored.size(), VelmorDiagnostics::kLargestFile);
        EXPECT_EQ(diagnostics.read(queueFile(id)), reviewed);
        // Whole characters only, and as many as fit: one more would not.
        std::string description = reviewed["description"];
        EXPECT_TRUE(isWholeCopiesOf(description, c.unit));
        json longer = reviewed;
        longer["description"] = description + c.unit;
        // Together with the check on the stored size this pins the cut to one character. For a
        // unit of 25 bytes and a limit of 32768, the file must have between 32743 and 32767 bytes.
        // Measuring the dumped JSON counts the backslash before each quote mark too.
        EXPECT_GE(longer.dump().size(), VelmorDiagnostics::kLargestFile);
        // Delivery sends it; switching consent off keeps it.
        ASSERT_EQ(fresh.httpSessions().size(), 1u);
        ASSERT_EQ(fresh.httpSessions()[0]->requests().size(), 1u);
        EXPECT_EQ(json::parse(fresh.httpSessions()[0]->requests()[0].body)["id"], id);
        // A report that a person chose to send does not depend on consent, so switching consent
        // off must leave its file in the queue.
        diagnostics.setEnabled(false);
        EXPECT_TRUE(exists(queueFile(id)));

        // The editor's flow prepares and queues the same way.
        json prepared = diagnostics.reportAction({ { "action", "preview" }, { "description", typed } });
        EXPECT_TRUE(isWholeCopiesOf(prepared["description"], c.unit));
        std::string preparedId = prepared["id"];
        EXPECT_EQ(diagnostics.reportAction({ { "action", "send" }, { "report_id", preparedId } }),
            (json { { "message", "Report saved. Sending to support…" }, { "id", preparedId } }));
        EXPECT_EQ(diagnostics.read(queueFile(preparedId)), prepared);
    }
}

TEST_F(VelmorDiagnosticsReportTest, AReportTooLargeForTheStoreEvenWithoutDescriptionIsNotQueued)
{
    // Machine facts alone beyond the store's limit.
    platform.fakeBundle().info()["CFBundleShortVersionString"] = std::string(VelmorDiagnostics::kLargestFile, '9');
    auto& diagnostics = make();
    sendFromTheWindow(diagnostics, "It stopped.");
    EXPECT_EQ(alertMessages(),
        (std::vector<std::string> { "Report a problem", "Review diagnostic report", "Report could not be queued" }));
    EXPECT_EQ(dialogs().alertsShown()[2].informativeText, kSaveFailed);
    // The report is refused before it leaves a file behind. One that was written but is too large
    // to be read back would be announced as queued and never delivered.
    EXPECT_TRUE(diagnostics.queued().empty());
    EXPECT_TRUE(requests().empty());

    // The preview still succeeds and hands out an id; the size is refused at the send. A caller
    // therefore has to look at the answer to "send" even after a good preview.
    json prepared = diagnostics.reportAction({ { "action", "preview" }, { "description", "It stopped." } });
    EXPECT_EQ(diagnostics.reportAction({ { "action", "send" }, { "report_id", prepared["id"] } }),
        (json { { "error", kSaveFailed } }));
    EXPECT_TRUE(diagnostics.queued().empty());
}

TEST_F(VelmorDiagnosticsReportTest, SaveWritesTheReviewedJsonAndAFailedSaveShowsInTheNextWindow)
{
    auto& diagnostics = make();
    std::string destination = folder.path() + "/out/zorvanti-diagnostic.json";
    std::filesystem::create_directories(folder.path() + "/out");
    // The destination exists already, so the test also covers replacing a file that the person
    // picked in the panel.
    writeText(destination, "an older file");
    dialogs().queueAlertResponse(platform::kAlertFirstButton, windowAnswer(false, "Saved copy", ""));
    // The third button of the review is "Save report…". The path is queued separately, because the
    // panel opens after the alert has closed.
    dialogs().queueAlertResponse(platform::kAlertThirdButton);
    dialogs().queueSavePanelResult(destination);
    diagnostics.showReport();

    ASSERT_EQ(dialogs().savePanelsShown().size(), 1u);
    EXPECT_FALSE(dialogs().savePanelsShown()[0].sheet);
    EXPECT_EQ(dialogs().savePanelsShown()[0].suggestedName, "zorvanti-diagnostic.json");
    // The saved file is the reviewed text byte for byte, with its indentation, unlike the compact
    // form used in the queue.
    EXPECT_EQ(readText(destination), reviewedText());
    EXPECT_EQ(std::filesystem::directory_iterator(folder.path() + "/out")->path(), destination); // no leftovers
    EXPECT_TRUE(diagnostics.queued().empty());
    // A successful save is not a delivery, so the status line stays as it was.
    EXPECT_EQ(diagnostics.lastStatus(), "No reports sent this session.");

    // A cancelled panel changes nothing.
    dialogs().queueAlertResponse(platform::kAlertFirstButton, windowAnswer(false, "", ""));
    dialogs().queueAlertResponse(platform::kAlertThirdButton);
    // An empty optional stands for a cancelled panel.
    dialogs().queueSavePanelResult(std::nullopt);
    diagnostics.showReport();
    EXPECT_EQ(diagnostics.lastStatus(), "No reports sent this session.");

    // A folder that does not exist: only the status changes, and the next window shows it.
    dialogs().queueAlertResponse(platform::kAlertFirstButton, windowAnswer(false, "", ""));
    dialogs().queueAlertResponse(platform::kAlertThirdButton);
    dialogs().queueSavePanelResult(folder.path() + "/missing/zorvanti-diagnostic.json");
    // The alert list grows over the whole test, so the count is taken here and compared as a
    // difference. Two more alerts are the window and the review; a third would be a notice.
    auto shownBefore = dialogs().alertsShown().size();
    diagnostics.showReport();
    EXPECT_EQ(dialogs().alertsShown().size(), shownBefore + 2); // no notice
    EXPECT_EQ(diagnostics.lastStatus(), "Could not save report.");
    dialogs().queueAlertResponse(platform::kAlertSecondButton);
    diagnostics.showReport();
    EXPECT_TRUE(dialogs().alertsShown().back().informativeText.ends_with("\n\nCould not save report."));
}

TEST_F(VelmorDiagnosticsReportTest, DeliveryAnswerArrivingWhileTheReviewIsOpenIsHandled)
{
    // With consent kept on, the window does not cancel the upload in flight.
    setConsent(true);
    auto& diagnostics = make();
    json older = makeReport(uuid(1), "manual", now());
    queue(older);
    diagnostics.flush();
    ASSERT_EQ(requests().size(), 1u);

    std::string statusWhileOpen;
    // The callback runs for every modal alert, including the window and the closing notice. The
    // title check limits it to the review, so the pending upload is answered once and at the
    // intended moment.
    dialogs().setWhileModalAlert([&](const platform::AlertSpec& alert) {
        if (alert.message != "Review diagnostic report")
            return;
        // The upload's answer comes in while the review alert waits for the person.
        platform.httpSessions()[0]->answerPending(0, accepted(uuid(1)));
        platform.fakeLoop().runUntilIdle();
        // Read inside the callback, this proves that the answer was handled while the alert was
        // still open. Reading it after showReport() could not tell that from handling it later.
        statusWhileOpen = diagnostics.lastStatus();
    });
    // The box stays ticked on purpose, because unticking it here would switch consent off while
    // the older upload is still waiting for its answer.
    dialogs().queueAlertResponse(platform::kAlertFirstButton, windowAnswer(true, "", ""));
    dialogs().queueAlertResponse(platform::kAlertFirstButton);
    dialogs().queueAlertResponse(platform::kAlertFirstButton);
    diagnostics.showReport();

    EXPECT_EQ(statusWhileOpen, "Report accepted by support: " + uuid(1));
    // Delivered reports are remembered in "sent.json" under the key "id:" followed by the report's
    // id, and that too happened while the review was open.
    EXPECT_TRUE(readJson(rootFile("sent.json")).contains("id:" + uuid(1)));
    // With the earlier upload finished, "Send report" sent the new report at once.
    std::string id = json::parse(reviewedText())["id"];
    ASSERT_EQ(requests().size(), 2u);
    EXPECT_EQ(json::parse(requests()[1].body)["id"], id);
    EXPECT_EQ(alertMessages().back(), "Report queued");
}

TEST_F(VelmorDiagnosticsReportTest, EditorActionsArrivingWhileTheReviewIsOpenAreAnswered)
{
    auto& diagnostics = make();
    // Both results live outside the callback so that they can be checked once showReport() has
    // returned.
    json preview;
    json sent;
    dialogs().setWhileModalAlert([&](const platform::AlertSpec& alert) {
        if (alert.message != "Review diagnostic report")
            return;
        // The editor runs its own flow meanwhile.
        preview = diagnostics.reportAction({ { "action", "preview" }, { "description", "from the page" } });
        // value() gives an empty id if the preview was refused. The send is then refused too and
        // the checks below fail plainly, with no exception thrown through the open alert.
        sent = diagnostics.reportAction({ { "action", "send" }, { "report_id", preview.value("id", "") } });
    });
    dialogs().queueAlertResponse(platform::kAlertFirstButton, windowAnswer(false, "from the window", ""));
    dialogs().queueAlertResponse(platform::kAlertFirstButton);
    dialogs().queueAlertResponse(platform::kAlertFirstButton);
    diagnostics.showReport();

    std::string pageId = preview["id"];
    std::string windowId = json::parse(reviewedText())["id"];
    // Two reports exist at the same time. Sharing one variable between window and editor would let
    // the page's preview replace the report that the person is still reading.
    EXPECT_NE(pageId, windowId);
    EXPECT_EQ(sent, (json { { "message", "Report saved. Sending to support…" }, { "id", pageId } }));
    // Both reports are queued, each as it was reviewed.
    EXPECT_EQ(readJson(queueFile(pageId))["description"], "from the page");
    // The window's report was composed before the page's preview and is sent after it, still with
    // its own text.
    EXPECT_EQ(readJson(queueFile(windowId))["description"], "from the window");
    EXPECT_EQ(alertMessages().back(), "Report queued");
    // The page's report stays the prepared one.
    EXPECT_EQ((*diagnostics.preparedReport())["id"], pageId);
}

// --- The editor's report actions ---

TEST_F(VelmorDiagnosticsReportTest, UnknownActionsAreRefused)
{
    auto& diagnostics = make();
    // Action names must match exactly: a missing or empty name, other upper or lower case, and a
    // trailing blank are refused alike. The "send " row carries a report id to show that the name
    // is judged first, since the error is not the one about reviewing.
    std::vector<std::map<std::string, std::string>> bodies = {
        {},
        { { "id", "7" } },
        { { "action", "Status" } },
        { { "action", "PREVIEW" } },
        { { "action", "" } },
        { { "action", "report" } },
        { { "action", "send " }, { "report_id", "x" } },
    };
    for (const auto& body : bodies)
        EXPECT_EQ(diagnostics.reportAction(body), (json { { "error", kUnknown } })) << json(body).dump();
    // Refusing has no side effects: no report gets prepared and no alert opens.
    EXPECT_FALSE(diagnostics.preparedReport());
    EXPECT_TRUE(dialogs().alertsShown().empty());
}

TEST_F(VelmorDiagnosticsReportTest, StatusGivesTheDeliveryStatus)
{
    auto& diagnostics = make();
    // The extra "id" in the request does not change the answer. It is not the report's id, which
    // travels as "report_id".
    EXPECT_EQ(diagnostics.reportAction({ { "action", "status" }, { "id", "1" } }),
        (json { { "message", "No reports sent this session." } }));
}

TEST_F(VelmorDiagnosticsReportTest, PreviewRedactsTheDescriptionDropsAnInvalidContactAndBecomesThePreparedReport)
{
    auto& diagnostics = make();
    // The invalid contact does not make the preview fail; the report comes back without it, just
    // as in the window.
    json first = diagnostics.reportAction(
        { { "action", "preview" }, { "description", privateDescription() }, { "contact", "not an address" } });
    ASSERT_TRUE(first.contains("id"));
    EXPECT_EQ(first["event"], "manual");
    EXPECT_EQ(first["description"], "It froze. [redacted] while opening [redacted] write to [redacted]");
    EXPECT_FALSE(first.contains("contact"));
    // The page gets the cleaned report, and the same one is kept as prepared, so a send or save
    // needs nothing but the id.
    EXPECT_EQ(first, *diagnostics.sanitized(first));
    EXPECT_EQ(diagnostics.preparedReport(), first);
    // Nothing is written by a preview.
    EXPECT_FALSE(exists(root()));

    // Missing keys count as empty fields: the description becomes an empty string and the contact
    // is left out.
    json bare = diagnostics.reportAction({ { "action", "preview" } });
    EXPECT_EQ(bare["description"], "");
    EXPECT_FALSE(bare.contains("contact"));
    // Each preview makes a new id and replaces the prepared report, which is what lets a later
    // send notice that an older preview is out of date.
    EXPECT_NE(bare["id"], first["id"]);
    EXPECT_EQ(diagnostics.preparedReport(), bare);

    json valid = diagnostics.reportAction({ { "action", "preview" }, { "contact", "reply@example.org" } });
    EXPECT_EQ(valid["contact"], "reply@example.org");
}

TEST_F(VelmorDiagnosticsReportTest, SendAndSaveTakeOnlyThePreparedReport)
{
    auto& diagnostics = make();
    // The same refusal covers a missing preview, an old id and a missing id, so the caller has one
    // remedy: preview again.
    json refused = { { "error", kReviewFirst } };
    // Before any preview.
    EXPECT_EQ(diagnostics.reportAction({ { "action", "send" }, { "report_id", uuid(1) } }), refused);
    EXPECT_EQ(diagnostics.reportAction({ { "action", "save" }, { "report_id", uuid(1) } }), refused);

    std::string first = diagnostics.reportAction({ { "action", "preview" } })["id"];
    // The second preview makes the first id stale, although that report was valid a moment ago.
    std::string second = diagnostics.reportAction({ { "action", "preview" } })["id"];
    // The altered id keeps the right length and differs in its first character, so a comparison by
    // length or by ending would not be enough. The last row passes the right value under "id",
    // which must not stand in for "report_id".
    struct Case {
        const char* name;
        std::map<std::string, std::string> body;
    } cases[] = {
        { "stale id", { { "action", "send" }, { "report_id", first } } },
        { "stale id, save", { { "action", "save" }, { "report_id", first } } },
        { "no id", { { "action", "send" } } },
        { "other case", { { "action", "send" }, { "report_id", "X" + second.substr(1) } } },
        { "bridge id instead", { { "action", "send" }, { "id", second } } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(diagnostics.reportAction(c.body), refused) << c.name;
    // The id is checked before anything else happens: a refused save opens no panel, and a refused
    // send does not even create the queue folder.
    EXPECT_TRUE(dialogs().savePanelsShown().empty());
    EXPECT_FALSE(exists(diagnostics.pending()));
}

TEST_F(VelmorDiagnosticsReportTest, SendQueuesThePreparedReportAndAnAcceptedReportIsNotQueuedAgain)
{
    auto& diagnostics = make();
    json report = diagnostics.reportAction({ { "action", "preview" }, { "description", "It stopped." } });
    std::string id = report["id"];

    json queuedAnswer = { { "message", "Report saved. Sending to support…" }, { "id", id } };
    EXPECT_EQ(diagnostics.reportAction({ { "action", "send" }, { "report_id", id } }), queuedAnswer);
    EXPECT_EQ(readText(queueFile(id)), report.dump());
    ASSERT_EQ(requests().size(), 1u);
    // The body sent equals the queued file byte for byte, so what went out can be compared with
    // what is on disk.
    EXPECT_EQ(requests()[0].body, report.dump());

    // A second send before the answer writes the same file again; the upload in flight is not doubled.
    EXPECT_EQ(diagnostics.reportAction({ { "action", "send" }, { "report_id", id } }), queuedAnswer);
    // The file name comes from the report's id, so repeating the send overwrites the one file and
    // cannot create a duplicate.
    EXPECT_EQ(queuedNames(), (std::vector<std::string> { id + ".json" }));
    EXPECT_EQ(requests().size(), 1u);

    platform.httpSessions()[0]->answerPending(0, accepted(id));
    platform.fakeLoop().runUntilIdle();
    EXPECT_EQ(diagnostics.reportAction({ { "action", "status" } }),
        (json { { "message", "Report accepted by support: " + id } }));

    // Delivered: nothing is queued again.
    EXPECT_EQ(diagnostics.reportAction({ { "action", "send" }, { "report_id", id } }),
        (json { { "message", "Report accepted by support. Thank you!" }, { "id", id } }));
    EXPECT_TRUE(diagnostics.queued().empty());
    // Once the report is accepted, a further send answers with thanks and neither writes a file
    // nor starts an upload. The prepared report is still there at that point, so it is the
    // remembered delivery that prevents a second copy.
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(VelmorDiagnosticsReportTest, SendThatCannotBeQueuedLeavesThePreparedReportForALaterTry)
{
    auto& diagnostics = make();
    writeText(root() + "/pending", "not a folder");
    json report = diagnostics.reportAction({ { "action", "preview" } });
    std::string id = report["id"];
    // Unlike the window, the editor gets the failure as an "error" value, and no alert is needed.
    // The same text also becomes the delivery status, as the next check shows.
    EXPECT_EQ(
        diagnostics.reportAction({ { "action", "send" }, { "report_id", id } }), (json { { "error", kSaveFailed } }));
    EXPECT_EQ(diagnostics.reportAction({ { "action", "status" } }), (json { { "message", kSaveFailed } }));
    EXPECT_EQ(readText(root() + "/pending"), "not a folder");
    EXPECT_TRUE(requests().empty());
    // A failed send keeps the prepared report with its id and content, so the page can try again
    // without a new review.
    EXPECT_EQ(diagnostics.preparedReport(), report);

    // Once the queue can be written, the same report goes.
    std::filesystem::remove(root() + "/pending");
    // Nothing was remembered as sent after the failure, so the second try with the same id takes
    // the normal road.
    EXPECT_EQ(diagnostics.reportAction({ { "action", "send" }, { "report_id", id } }),
        (json { { "message", "Report saved. Sending to support…" }, { "id", id } }));
    EXPECT_EQ(readText(queueFile(id)), report.dump());
}

TEST_F(VelmorDiagnosticsReportTest, SaveWritesThePreparedReportWhereThePersonChose)
{
    auto& diagnostics = make();
    json report = diagnostics.reportAction({ { "action", "preview" }, { "contact", "reply@example.org" } });
    std::string id = report["id"];
    std::string destination = folder.path() + "/zorvanti-diagnostic.json";

    dialogs().queueSavePanelResult(destination);
    EXPECT_EQ(diagnostics.reportAction({ { "action", "save" }, { "report_id", id } }),
        (json { { "message",
            "Report saved. You can attach it to an email to " + VelmorDiagnostics::supportAddress() + "." } }));
    ASSERT_EQ(dialogs().savePanelsShown().size(), 1u);
    EXPECT_EQ(dialogs().savePanelsShown()[0].suggestedName, "zorvanti-diagnostic.json");
    EXPECT_FALSE(dialogs().savePanelsShown()[0].sheet);
    EXPECT_EQ(readText(destination), report.dump(2));
    // The mask looks at the owner's read and write bits alone, because the remaining bits may
    // depend on the umask of the machine that runs the test.
    EXPECT_EQ(mode(destination) & 0600u, 0600u);

    // The queued copy of the same report is compact.
    EXPECT_EQ(diagnostics.reportAction({ { "action", "send" }, { "report_id", id } })["id"], id);
    // The two files differ in layout but hold the same report, so they are compared as parsed JSON
    // here and as text on the next line.
    EXPECT_EQ(json::parse(readText(queueFile(id))), json::parse(readText(destination)));
    EXPECT_EQ(readText(queueFile(id)), report.dump());

    // The status is kept to show that neither a cancelled nor a failed save from the editor
    // changes it.
    std::string status = diagnostics.lastStatus();
    dialogs().queueSavePanelResult(std::nullopt);
    EXPECT_EQ(diagnostics.reportAction({ { "action", "save" }, { "report_id", id } }),
        (json { { "message", "Save cancelled." } }));
    EXPECT_EQ(diagnostics.lastStatus(), status);

    dialogs().queueSavePanelResult(folder.path() + "/missing/zorvanti-diagnostic.json");
    // A failed save is an "error", while a cancelled panel is an ordinary "message". The editor
    // gets its own wording here, and the status stays as it was, whereas the window's failed save
    // does change the status.
    EXPECT_EQ(diagnostics.reportAction({ { "action", "save" }, { "report_id", id } }),
        (json { { "error", "Could not save the report. Please try another folder." } }));
    EXPECT_EQ(diagnostics.lastStatus(), status);

    // A preview that arrives while the panel is open replaces the prepared report but not the one
    // being saved.
    std::optional<json> later;
    // The callback runs while the save panel waits for an answer, the moment at which the prepared
    // report can change under a save that has already begun.
    dialogs().setWhileModalSavePanel([&] {
        later = diagnostics.reportAction({ { "action", "preview" }, { "description", "later" } });
    });
    // The first save left the same text at this path. Without removing it, the comparison below
    // would pass even if this save wrote nothing.
    std::filesystem::remove(destination);
    dialogs().queueSavePanelResult(destination);
    EXPECT_TRUE(diagnostics.reportAction({ { "action", "save" }, { "report_id", id } }).contains("message"));
    // Proves that the callback ran. Otherwise the two checks that follow would say nothing about a
    // preview arriving in the middle of a save.
    ASSERT_TRUE(later);
    EXPECT_EQ(readText(destination), report.dump(2));
    EXPECT_EQ(diagnostics.preparedReport(), later);
}

} // namespace zv::testing
