/*
 * Drives reports from the queue folder to an accepted upload against a fake platform. Tests write
 * reports as files, call flush(), and then answer the pending request by hand. A flush scans the
 * queue, deletes what can no longer go, holds back what is too fresh and starts at most one
 * upload. The answer takes effect once the loop has run, and shows in the remaining queue files,
 * "sent.json" and lastStatus(). Where consent matters it is set before the object is made, and
 * time passes only when a test moves the fake clock.
 */
#include "DiagnosticsFixture.h"

namespace zv::testing {

using nlohmann::json;
using platform::HttpResponse;

namespace {

// The one form of answer that counts as acceptance: status 202, "accepted" true and the id that
// was uploaded. The caller has to pass the id of the report in flight, since any other id counts
// as a failed delivery.
platform::Result<HttpResponse> accepted(const std::string& id)
{
    return HttpResponse { 202, json { { "accepted", true }, { "id", id } }.dump(), {} };
}

} // namespace

// Adds a view of the traffic that does not depend on which session carried it. Indexes run over
// the sessions in the order they are listed, so request 1 can be the first request of a second
// session, as happens after a cancelled upload.
class VelmorDiagnosticsDeliveryTest : public VelmorDiagnosticsTest {
protected:
    // The requests sent so far over every fake session.
    std::vector<platform::HttpRequest> requests() const
    {
        std::vector<platform::HttpRequest> all;
        for (const auto& session : platform.httpSessions())
            all.insert(all.end(), session->requests().begin(), session->requests().end());
        return all;
    }
    // at() throws when there is no such request, so a wrong index fails the test instead of
    // reading past the end.
    std::string sentId(std::size_t index) const { return json::parse(requests().at(index).body)["id"]; }

    // Flushes and answers the one upload that must have started.
    void flushAndAnswer(platform::Result<HttpResponse> answer)
    {
        // Counted afresh on each call, because a test may use this helper many times and earlier
        // requests stay in the list.
        auto before = requests().size();
        diagnostics->flush();
        // A failed ASSERT returns from this helper alone and the calling test goes on. It still
        // has to stand before the answer, as there would be no pending request to answer.
        ASSERT_EQ(requests().size(), before + 1);
        // Index 0 is enough because there is one upload at a time, and the newest session is the
        // one that carries it.
        platform.httpSessions().back()->answerPending(0, std::move(answer));
        // The result is handled on the loop, so the queue, the history and the status are looked
        // at only after this.
        platform.fakeLoop().runUntilIdle();
    }
};

// Follows one report the whole way: the exact request, then the emptied queue, the status and the
// history that acceptance leaves behind.
TEST_F(VelmorDiagnosticsDeliveryTest, UploadPostsTheSanitisedReport)
{
    setConsent(true);
    auto& diagnostics = make();
    json report = makeReport(uuid(1), "job_failed", now());
    // An unknown key has to disappear and a false "macos" has to give way to the real machine's
    // value. The comparison of the body with sanitized() below covers both.
    report["secret"] = "drop me";
    report["macos"] = "1.0.0";
    queue(report);
    diagnostics.flush();
    ASSERT_EQ(requests().size(), 1u);
    auto request = requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, "https://diagnostics.invalid/wp-json/zorvanti/v1/diagnostics");
    EXPECT_EQ(
        request.headers, (std::vector<std::pair<std::string, std::string>> { { "Content-Type", "application/json" } }));
    EXPECT_EQ(request.timeout, 15);
    EXPECT_FALSE(request.followRedirects);
    // Sanitising again here gives the same text because neither the clock nor the fake machine has
    // changed since the flush.
    EXPECT_EQ(request.body, diagnostics.sanitized(report)->dump());
    EXPECT_EQ(platform.httpConfigurations().size(), 1u);

    platform.httpSessions()[0]->answerPending(0, accepted(uuid(1)));
    platform.fakeLoop().runUntilIdle();
    EXPECT_TRUE(diagnostics.queued().empty());
    EXPECT_EQ(diagnostics.lastStatus(), "Report accepted by support: " + uuid(1));
    json history = readJson(rootFile("sent.json"));
    // An automatic report leaves two entries, one under its id and one under its fingerprint, both
    // holding the time of acceptance. The first stops the same report, the second stops a like one
    // with another id.
    EXPECT_EQ(history.size(), 2u);
    EXPECT_EQ(history["id:" + uuid(1)], now());
    EXPECT_EQ(history[VelmorDiagnostics::fingerprint(*diagnostics.sanitized(report))], now());
    EXPECT_EQ(mode(rootFile("sent.json")), 0600u);
}

// Each file is unfit for a different reason, with consent on, so that a missing consent cannot be
// what deletes it. Of the two that remain, one is uploaded and the other waits for a later flush.
TEST_F(VelmorDiagnosticsDeliveryTest, ScanDeletesWhatCanNeverBeSent)
{
    setConsent(true);
    auto& diagnostics = make();
    writeText(queueFile("a-broken"), "{");
    writeText(queueFile("a-list"), "[]");
    writeText(queueFile("a-huge"), R"({"x":")" + std::string(40000, 'x') + R"("})");
    // The folder is not empty, so removing it would also lose what lies inside.
    std::filesystem::create_directories(queueFile("a-folder") + "/inside");
    queue(makeReport("a-not-a-uuid", "job_failed", now()));
    // Seven days are 7 * 86400 = 604800 seconds. A report of exactly that age is deleted, while
    // the one below, a second younger at 604799, is still sent.
    json expired = makeReport(uuid(1), "job_failed", now() - 604800);
    queue(expired);
    // As fresh as the "job_failed" report below and different from it only in id and event, so it
    // is the event that makes the scan delete it.
    json warning = makeReport(uuid(2), "update_failed", now());
    queue(warning);
    json young = makeReport(uuid(3), "job_failed", now() - 604799);
    queue(young);
    json later = makeReport(uuid(4), "job_failed", now());
    queue(later);

    diagnostics.flush();
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(sentId(0), uuid(3));
    // Only files go: a folder named like a report stays with what it holds.
    EXPECT_EQ(queuedNames(), (std::vector<std::string> { "a-folder.json", uuid(3) + ".json", uuid(4) + ".json" }));
    EXPECT_TRUE(exists(queueFile("a-folder") + "/inside"));
}

// Deep nesting alone must not cost the user a manual report. The nested member has an unknown key,
// so it is left out of the body, which equals that of the report without it.
TEST_F(VelmorDiagnosticsDeliveryTest, ADeepManualReportIsSentNotDeleted)
{
    auto& diagnostics = make();
    json report = makeReport(uuid(1), "manual", now());
    std::string text = report.dump();
    // Inserting at size() - 1 puts the member just before the closing brace, so it belongs to the
    // top level. The 500 brackets are all closed and the text stays valid JSON.
    text.insert(text.size() - 1, R"(,"extra":)" + std::string(500, '[') + std::string(500, ']'));
    writeText(queueFile(uuid(1)), text);
    // Here 16000 brackets are opened and none is closed, so the text cannot be parsed and the file
    // goes, although its event reads "manual".
    writeText(queueFile("a-hostile"), R"({"event":"manual","x":)" + std::string(16000, '[') + "}");

    diagnostics.flush();
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(sentId(0), uuid(1));
    EXPECT_EQ(requests()[0].body, diagnostics.sanitized(report)->dump());
    EXPECT_EQ(queuedNames(), (std::vector<std::string> { uuid(1) + ".json" }));
}

// An automatic report is deleted from the queue when there is no consent, not kept for a later
// change of mind. The manual one needs no consent and is uploaded by the same flush.
TEST_F(VelmorDiagnosticsDeliveryTest, WithoutConsentOnlyManualReportsAreSent)
{
    auto& diagnostics = make();
    queue(makeReport(uuid(1), "engine_failed", now() - 3600));
    queue(makeReport(uuid(2), "manual", now()));
    diagnostics.flush();
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(sentId(0), uuid(2));
    EXPECT_EQ(queuedNames(), (std::vector<std::string> { uuid(2) + ".json" }));
}

// The number of reads of the physical memory size stands for the number of sanitisings, since each
// one looks up the machine facts again. Zero reads after the first flush show that these files
// were dropped by looking at their event alone.
TEST_F(VelmorDiagnosticsDeliveryTest, WithoutConsentReportsAboutToBeDeletedAreNotSanitised)
{
    auto& diagnostics = make();
    for (int i = 1; i <= 20; ++i)
        queue(makeReport(uuid(i), i % 2 ? "engine_failed" : "startup_failed", now() - 3600));
    json eventless = makeReport(uuid(21), "job_failed", now());
    eventless.erase("event");
    writeText(queueFile("a-no-event"), eventless.dump());
    writeText(queueFile("a-broken"), "{");
    // Only the top level counts, and of a repeated member the last one, as in a parse.
    json nested = makeReport(uuid(23), "job_failed", now());
    // A "manual" event inside a list must not pass for the report's own event, which is
    // "job_failed" here.
    nested["models"] = json::array({ json { { "event", "manual" } } });
    queue(nested);
    std::string overridden = makeReport(uuid(24), "manual", now()).dump();
    // The member goes in before the closing brace, so the text holds "event" twice: first
    // "manual", then "engine_failed". The last one counts, so the report is automatic and is
    // deleted.
    overridden.insert(overridden.size() - 1, R"(,"event":"engine_failed")");
    writeText(queueFile(uuid(24)), overridden);
    std::string listed = makeReport(uuid(25), "manual", now()).dump();
    // The last "event" is a list holding "manual" and not the string itself, so it does not make
    // the report manual.
    listed.insert(listed.size() - 1, R"(,"event":["manual"])");
    writeText(queueFile(uuid(25)), listed);
    // The event is "manual", but the extra brace after the object makes the file invalid JSON, and
    // it is deleted like the broken one.
    writeText(queueFile("a-trailing"), makeReport(uuid(26), "manual", now()).dump() + "}");
    diagnostics.flush();
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(queuedNames().empty());
    EXPECT_EQ(platform.fakeSystem().physicalMemoryReads(), 0);

    // A manual report is still sanitised (once for the scan, once for the upload).
    std::string manual = makeReport(uuid(22), "engine_failed", now()).dump();
    // The reverse of the overridden report above: "engine_failed" comes first and "manual" last,
    // so this one counts as manual and is sent without consent.
    manual.insert(manual.size() - 1, R"(,"event":"manual")");
    writeText(queueFile(uuid(22)), manual);
    diagnostics.flush();
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(sentId(0), uuid(22));
    EXPECT_EQ(platform.fakeSystem().physicalMemoryReads(), 2);
}

// Startup and engine failures wait 60 seconds, while other events such as "job_failed" go at once.
// The wait runs from the later of two times: the report's creation and the creation of the object.
TEST_F(VelmorDiagnosticsDeliveryTest, GraceHoldsStartupAndEngineFailures)
{
    setConsent(true);
    make();
    queue(makeReport(uuid(1), "startup_failed", now() - 10));
    queue(makeReport(uuid(2), "job_failed", now()));
    // Created long ago, but the object is new: the grace counts from its creation.
    queue(makeReport(uuid(3), "engine_failed", now() - 3600));
    flushAndAnswer(accepted(uuid(2)));
    EXPECT_EQ(queuedNames(), (std::vector<std::string> { uuid(1) + ".json", uuid(3) + ".json" }));

    // Both count from the object's creation, which is later than their own.
    platform.fakeLoop().advanceClock(59);
    // At 59 seconds both are still held. One second later the grace is over, and as a flush starts
    // one upload, two flushes are needed to send the two reports.
    diagnostics->flush();
    EXPECT_EQ(requests().size(), 1u);
    platform.fakeLoop().advanceClock(1);
    flushAndAnswer(accepted(uuid(1)));
    flushAndAnswer(accepted(uuid(3)));
    EXPECT_TRUE(diagnostics->queued().empty());
}

// The opposite order to the test above: the object is 100 seconds old when the report is created,
// so the report's own time is the later one.
TEST_F(VelmorDiagnosticsDeliveryTest, GraceCountsFromCreationWhenThatIsLater)
{
    setConsent(true);
    make();
    platform.fakeLoop().advanceClock(100);
    queue(makeReport(uuid(1), "engine_failed", now()));
    platform.fakeLoop().advanceClock(59);
    // The object is 159 seconds old by now but the report only 59, so counting from the object
    // alone would send it too early.
    diagnostics->flush();
    EXPECT_EQ(requests().size(), 0u);
    platform.fakeLoop().advanceClock(1);
    diagnostics->flush();
    EXPECT_EQ(requests().size(), 1u);
}

// The second and third reports differ from the first in id and creation time, and still share its
// fingerprint. A suppressed duplicate is deleted, not kept until the day is over.
TEST_F(VelmorDiagnosticsDeliveryTest, DuplicatesAreSuppressedForOneDay)
{
    setConsent(true);
    make();
    json first = makeReport(uuid(1), "job_failed", now());
    queue(first);
    flushAndAnswer(accepted(uuid(1)));

    platform.fakeLoop().advanceClock(86399);
    queue(makeReport(uuid(2), "job_failed", now()));
    diagnostics->flush();
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_TRUE(diagnostics->queued().empty());

    // Now 86400 seconds have passed since the acceptance. The third report goes out, which also
    // shows that the suppressed one did not restart the day.
    platform.fakeLoop().advanceClock(1);
    queue(makeReport(uuid(3), "job_failed", now()));
    diagnostics->flush();
    ASSERT_EQ(requests().size(), 2u);
    EXPECT_EQ(sentId(1), uuid(3));
}

// Two manual reports with the same content can both matter to the user, so acceptance records the
// id and no fingerprint. That is why the history has one entry here, against two for an automatic
// report.
TEST_F(VelmorDiagnosticsDeliveryTest, ManualReportsAreNeverSuppressedByFingerprint)
{
    make();
    queue(makeReport(uuid(1), "manual", now()));
    flushAndAnswer(accepted(uuid(1)));
    json history = readJson(rootFile("sent.json"));
    EXPECT_EQ(history.size(), 1u);
    EXPECT_TRUE(history.contains("id:" + uuid(1)));
    queue(makeReport(uuid(2), "manual", now()));
    diagnostics->flush();
    EXPECT_EQ(requests().size(), 2u);
}

// Each answer misses acceptance in one way or another, and all must end alike: the report stays
// queued, nothing enters the history and the status promises another try. The id is compared
// exactly, so even a change of case fails.
TEST_F(VelmorDiagnosticsDeliveryTest, AcceptanceNeedsStatus202AndTheSameId)
{
    struct Case {
        const char* name;
        platform::Result<HttpResponse> answer;
    } cases[] = {
        { "status 200", HttpResponse { 200, json { { "accepted", true }, { "id", uuid(1) } }.dump(), {} } },
        { "id in other case",
            HttpResponse { 202, json { { "accepted", true }, { "id", "AAAAAAAA" + uuid(1).substr(8) } }.dump(), {} } },
        { "accepted not true", HttpResponse { 202, json { { "accepted", 1 }, { "id", uuid(1) } }.dump(), {} } },
        { "no body", HttpResponse { 202, "", {} } },
        { "redirect", HttpResponse { 301, "", { { "Location", "https://elsewhere/" } } } },
        { "transport error", platform::fail(platform::Error::kNetworkDomain, platform::Error::kTimedOut, "timed out") },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder and a new object give each case an empty queue and no history or back-off
        // from the case before. The fake platform is kept, which is why flushAndAnswer() counts
        // relative to the earlier requests.
        std::filesystem::remove_all(root());
        make();
        queue(makeReport(uuid(1), "manual", now()));
        flushAndAnswer(c.answer);
        EXPECT_EQ(diagnostics->lastStatus(),
            "Report saved on this Mac. Delivery will retry while the app is open or next time it starts.");
        EXPECT_EQ(queuedNames(), (std::vector<std::string> { uuid(1) + ".json" }));
        EXPECT_FALSE(exists(rootFile("sent.json")));
    }
}

// Each round fails one upload, shows that a flush one second before the delay is up sends nothing,
// and then moves to the exact end of the delay, where the next round must be able to start.
TEST_F(VelmorDiagnosticsDeliveryTest, FailedAttemptsBackOffUpToAnHour)
{
    make();
    queue(makeReport(uuid(1), "manual", now()));
    // The delay doubles from 30 seconds with each failure and is capped at 3600. The seventh
    // failure gives 30 * 64 = 1920, and the eighth would give 3840, so the cap applies from there
    // on.
    const double delays[] = { 30, 60, 120, 240, 480, 960, 1920, 3600, 3600, 3600, 3600 };
    for (double delay : delays) {
        SCOPED_TRACE(delay);
        flushAndAnswer(HttpResponse { 500, "", {} });
        platform.fakeLoop().advanceClock(delay - 1);
        auto before = requests().size();
        diagnostics->flush();
        EXPECT_EQ(requests().size(), before);
        platform.fakeLoop().advanceClock(1);
    }
    // Failures stop at 10, so the eleventh failure waits 3600 seconds as well.
    EXPECT_EQ(VelmorDiagnostics::backoffDelay(10), 3600);
    EXPECT_EQ(VelmorDiagnostics::backoffDelay(7), 1920);
    // An acceptance resets the back-off.
    flushAndAnswer(accepted(uuid(1)));
    queue(makeReport(uuid(2), "manual", now()));
    diagnostics->flush();
    // Eleven failures, one acceptance and this last request make 13. The clock did not move after
    // the acceptance, so any delay left over would have held the last one back.
    EXPECT_EQ(requests().size(), 13u);
}

TEST_F(VelmorDiagnosticsDeliveryTest, OneUploadAtATimeAndHistoryIsTrimmed)
{
    // Written before the object is made. Nine days are 777600 seconds: the entry of exactly that
    // age has to go, while the one a second younger stays and still marks its id as sent. So the
    // report with uuid(1) is passed over and uuid(2) is uploaded first.
    writeText(rootFile("sent.json"),
        json { { "id:old", fake::FakeMainLoop::kStartTime - 777600 },
            { "id:" + uuid(1), fake::FakeMainLoop::kStartTime - 777599 } }
            .dump());
    make();
    queue(makeReport(uuid(1), "manual", now()));
    queue(makeReport(uuid(2), "manual", now()));
    diagnostics->flush();
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(sentId(0), uuid(2));
    // A flush during an upload returns at once.
    platform.fakeLoop().advanceClock(10);
    diagnostics->flush();
    EXPECT_EQ(requests().size(), 1u);
    platform.httpSessions().back()->answerPending(0, accepted(uuid(2)));
    platform.fakeLoop().runUntilIdle();
    json history = readJson(rootFile("sent.json"));
    EXPECT_FALSE(history.contains("id:old"));
    EXPECT_TRUE(history.contains("id:" + uuid(1)));
    EXPECT_TRUE(history.contains("id:" + uuid(2)));
}

// The answer has to repeat the id as it was sent, in upper case, but the history key is in lower
// case. Both spellings of one id thus lead to the same entry.
TEST_F(VelmorDiagnosticsDeliveryTest, UppercaseIdIsRecordedUnderItsLowerCaseKey)
{
    make();
    std::string upper = "AAAAAAAA" + uuid(1).substr(8);
    queue(makeReport(upper, "manual", now()));
    flushAndAnswer(accepted(upper));
    EXPECT_TRUE(readJson(rootFile("sent.json")).contains("id:" + uuid(1)));
}

// Switching consent off during an automatic upload cancels it at once and deletes that report,
// while the manual report in the queue survives. The cancelled upload counts as a failed attempt,
// so the back-off of 30 seconds applies before the next one.
TEST_F(VelmorDiagnosticsDeliveryTest, OptingOutCancelsAnAutomaticUploadAndKeepsManualReports)
{
    setConsent(true);
    auto& diagnostics = make();
    queue(makeReport(uuid(1), "job_failed", now()));
    queue(makeReport(uuid(2), "manual", now()));
    diagnostics.flush();
    ASSERT_EQ(platform.httpSessions().size(), 1u);
    EXPECT_EQ(sentId(0), uuid(1));
    diagnostics.setEnabled(false);
    EXPECT_TRUE(platform.httpSessions()[0]->invalidated());
    platform.fakeLoop().runUntilIdle();
    EXPECT_EQ(diagnostics.lastStatus(),
        "Report saved on this Mac. Delivery will retry while the app is open or next time it starts.");
    EXPECT_EQ(queuedNames(), (std::vector<std::string> { uuid(2) + ".json" }));
    // After the back-off a new session sends the manual report.
    platform.fakeLoop().advanceClock(30);
    diagnostics.flush();
    // The invalidated session is not used again; the manual report goes out over a second one.
    ASSERT_EQ(platform.httpSessions().size(), 2u);
    EXPECT_EQ(platform.httpSessions()[1]->requests().size(), 1u);
    EXPECT_EQ(sentId(1), uuid(2));
}

// Storing any choice, whether it changes anything or not, must leave a manual upload alone, since
// it does not rest on consent.
TEST_F(VelmorDiagnosticsDeliveryTest, AManualUploadIsNeverCancelledByTheConsentChoice)
{
    struct Case {
        const char* name;
        std::optional<bool> consent; // none: no choice stored
        bool storedAfterwards;
    } cases[] = {
        { "consent switched off", true, false },
        { "consent off stored again", false, false },
        { "no choice, off stored", std::nullopt, false },
        { "consent on stored again", true, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root());
        if (c.consent)
            setConsent(*c.consent);
        // A platform of its own makes session 0 the session of this case. The report is therefore
        // dated by the clock of that platform and not by now().
        fake::FakePlatform fresh;
        VelmorDiagnostics diagnostics(fresh, root(), std::nullopt);
        queue(makeReport(uuid(1), "manual", fresh.loop().now()));
        diagnostics.flush();
        ASSERT_EQ(fresh.httpSessions().size(), 1u);
        diagnostics.setEnabled(c.storedAfterwards);
        EXPECT_FALSE(fresh.httpSessions()[0]->invalidated());
        // The upload goes on and its answer is taken.
        fresh.httpSessions()[0]->answerPending(0, accepted(uuid(1)));
        fresh.fakeLoop().runUntilIdle();
        EXPECT_EQ(diagnostics.lastStatus(), "Report accepted by support: " + uuid(1));
        EXPECT_TRUE(diagnostics.queued().empty());
    }
}

// The copy of the session outlives the object, so an answer can arrive for an owner that is gone.
// It must be ignored: the report stays queued for the next start and no history is written.
TEST_F(VelmorDiagnosticsDeliveryTest, AnswerAfterTheObjectIsGoneChangesNothing)
{
    make();
    queue(makeReport(uuid(1), "manual", now()));
    diagnostics->flush();
    auto session = platform.httpSessions()[0];
    diagnostics.reset();
    session->answerPending(0, accepted(uuid(1)));
    platform.fakeLoop().runUntilIdle();
    EXPECT_TRUE(exists(queueFile(uuid(1))));
    EXPECT_FALSE(exists(rootFile("sent.json")));
}

// The object is made here without make(), after the reports are queued. The engine failure is two
// hours old but the object is new, so its grace has only begun, while "uninstall_failed" has none.
// Seventeen seconds on the loop are still short of 60, and the failure stays queued.
TEST_F(VelmorDiagnosticsDeliveryTest, HelperModeHoldsBackFreshFailuresAndSendsOthers)
{
    setConsent(true);
    queue(makeReport(uuid(1), "engine_failed", now() - 7200));
    queue(makeReport(uuid(2), "uninstall_failed", now() - 7200));
    VelmorDiagnostics helper(platform, root(), std::nullopt);
    helper.setServiceHost("127.0.0.1:9");
    helper.flush();
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(sentId(0), uuid(2));
    EXPECT_EQ(requests()[0].url, "https://127.0.0.1:9/wp-json/zorvanti/v1/diagnostics");
    platform.httpSessions()[0]->answerPending(0, accepted(uuid(2)));
    platform.fakeLoop().runFor(17);
    EXPECT_EQ(helper.queued().size(), 1u);
}

// A scan keeps what it learnt of a queue file only while the file stays the same.
TEST_F(VelmorDiagnosticsDeliveryTest, AQueueFileChangedBetweenScansIsReadAgain)
{
    setConsent(true);
    make();
    queue(makeReport(uuid(1), "engine_failed", now()));
    queue(makeReport(uuid(2), "engine_failed", now()));
    // This flush reads both reports and holds them back, so anything remembered about them dates
    // from before the changes below.
    diagnostics->flush();
    EXPECT_EQ(queuedNames().size(), 2u);

    // Rewritten in place with the same length but broken, and replaced by a report that may go now.
    std::string text = readText(queueFile(uuid(1)));
    // With the length unchanged, a comparison of sizes alone would miss this. The file has to be
    // read again and then deleted as broken.
    writeText(queueFile(uuid(1)), std::string(text.size(), 'x'));
    auto sendable = makeReport(uuid(2), "job_failed", now());
    std::filesystem::remove(queueFile(uuid(2)));
    queue(sendable);

    flushAndAnswer(accepted(uuid(2)));
    EXPECT_EQ(sentId(0), uuid(2));
    EXPECT_TRUE(diagnostics->queued().empty());
}

TEST_F(VelmorDiagnosticsDeliveryTest, AHeldReportLeavesAsAFreshSanitisingGivesItAtUpload)
{
    // Each report is scanned while held back, then sent after the machine and "models.json" changed:
    // the body is what sanitising the queue file gives at the moment of the upload.
    struct Case {
        const char* name;
        json version;
        json build;
        std::optional<json> models;
    } cases[] = {
        { "own version and build kept", "0.9.1", "91", std::nullopt },
        { "unknown version replaced", "unknown", "unknown", std::nullopt },
        { "own model list kept", "1.5.0", "150", json::array({ { { "id", "clone" }, { "installed", true } } }) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root());
        setConsent(true);
        // Set back in every case, because the case before leaves 7 GB and version "2.0" behind on
        // the shared fake platform.
        platform.fakeSystem().setFreeHomeSpace(200ull << 30);
        platform.fakeBundle().info()["CFBundleShortVersionString"] = "1.5.0";
        auto before = requests().size();
        make();
        json report = makeReport(uuid(1), "engine_failed", now());
        report["version"] = c.version;
        report["build"] = c.build;
        if (c.models)
            report["models"] = *c.models;
        queue(report);
        // Within the grace this scans the report without sending it. Whatever is remembered from
        // now on was learnt with 200 GB free, version "1.5.0" and no "models.json".
        diagnostics->flush();
        EXPECT_EQ(requests().size(), before);

        platform.fakeSystem().setFreeHomeSpace(7ull << 30);
        platform.fakeBundle().info()["CFBundleShortVersionString"] = "2.0";
        writeText(
            rootFile("models.json"), json { { "models", { { { "id", "asr" }, { "installed", true } } } } }.dump());
        platform.fakeLoop().advanceClock(60);
        flushAndAnswer(accepted(uuid(1)));
        json sent = json::parse(requests().back().body);
        EXPECT_EQ(requests().back().body, diagnostics->sanitized(report)->dump());
        EXPECT_EQ(sent["free_disk_gb"], 7);
        // A version of its own is kept even when the app has moved on, while "unknown" takes the
        // version at upload, "2.0", and not the "1.5.0" of the scan.
        EXPECT_EQ(sent["version"], c.version == "unknown" ? json("2.0") : c.version);
        // One model in each case, from two sources: the file written after the scan in the first
        // two, the report's own list in the third. A result kept from the scan would have no
        // models in the first two.
        EXPECT_EQ(sent["models"].size(), 1u);
    }
}

} // namespace zv::testing
