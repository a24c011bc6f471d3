/*
 * Exercises the composing side of diagnostics: which events are recorded, how breadcrumbs
 * accumulate, when a report enters the queue, and how the send policy and the fingerprint treat
 * odd input. Recording writes the latest report to disk, may add a copy to the queue and then
 * flushes, so the tests look at the files and at the fake HTTP sessions. The policy and
 * fingerprint tests call static functions on hand-built JSON and need no diagnostics object.
 */
#include "DiagnosticsFixture.h"

#include <openssl/evp.h>

namespace zv::testing {

using nlohmann::json;

namespace {

// Computes the expected digest directly with OpenSSL, so the fingerprint tests compare against the
// canonical text and not against the code under test.
std::string sha256Hex(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    // Room for two hex digits and the terminating null. The zero padding matters: byte 10 must
    // give "0a", or the result would be shorter than 64 characters.
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

} // namespace

TEST_F(VelmorDiagnosticsTest, RecordIgnoresManualAndUnknownEvents)
{
    auto& diagnostics = make();
    diagnostics.record("manual", 1, true);
    diagnostics.record("disk_exploded", 1, true);
    EXPECT_FALSE(exists(rootFile("latest-native.json")));
    // A single breadcrumb afterwards shows that the two ignored events left no trace in memory
    // either, not just no file.
    diagnostics.record("update_failed", 5);
    EXPECT_EQ(readJson(rootFile("latest-native.json"))["breadcrumbs"].size(), 1u);
}

TEST_F(VelmorDiagnosticsTest, RecordKeepsTheLastTwelveBreadcrumbs)
{
    auto& diagnostics = make();
    // Thirteen events are one more than the limit, so code 1 drops out and codes 2 to 13 remain,
    // oldest first.
    for (int i = 1; i <= 13; ++i) {
        diagnostics.record("update_failed", i);
        platform.fakeLoop().advanceClock(1.75);
    }
    json latest = readJson(rootFile("latest-native.json"));
    ASSERT_EQ(latest["breadcrumbs"].size(), 12u);
    EXPECT_EQ(latest["breadcrumbs"][0]["code"], 2);
    // The whole object is compared, so an extra field would fail too. The thirteenth event is
    // recorded after twelve advances of 1.75, which is 21 seconds past the start; the last advance
    // comes after it and does not count. Times are stored as whole seconds.
    EXPECT_EQ(latest["breadcrumbs"][11],
        (json { { "event", "update_failed" }, { "code", 13 },
            { "time", static_cast<long long>(fake::FakeMainLoop::kStartTime + 12 * 1.75) } }));
    EXPECT_EQ(latest["code"], 13);
}

TEST_F(VelmorDiagnosticsTest, RecordSetsOutcomeSeverityAndQueuesOnlySendableReportsWithConsent)
{
    // The flag alone decides the outcome: true gives "unrecovered" and false gives "unknown".
    // Severity follows from the event. In these cases a report is queued only when consent is
    // given, the flag is true and the severity is critical; lacking one of the three is enough to
    // keep it out.
    struct Case {
        const char* name;
        bool consent;
        const char* event;
        bool unrecovered;
        const char* outcome;
        const char* severity;
        bool queued;
    } cases[] = {
        { "no consent", false, "startup_failed", true, "unrecovered", "critical", false },
        { "recovered startup", true, "startup_failed", false, "unknown", "critical", false },
        { "unrecovered engine", true, "engine_failed", true, "unrecovered", "critical", true },
        { "warning event", true, "connection_failed", true, "unrecovered", "warning", false },
        { "critical, not sendable by record", true, "uninstall_failed", false, "unknown", "critical", false },
        { "uninstall unrecovered", true, "uninstall_failed", true, "unrecovered", "critical", true },
        { "interrupted run", true, "app_interrupted", true, "unrecovered", "warning", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the files of the previous case, so both the latest report and the queue count
        // belong to the current one.
        std::filesystem::remove_all(root());
        setConsent(c.consent);
        auto& diagnostics = make();
        diagnostics.record(c.event, 42, c.unrecovered);
        json latest = readJson(rootFile("latest-native.json"));
        EXPECT_EQ(latest["event"], c.event);
        EXPECT_EQ(latest["outcome"], c.outcome);
        EXPECT_EQ(latest["severity"], c.severity);
        // The report is readable and writable by its owner only, because at this stage it has not
        // been sanitised.
        EXPECT_EQ(mode(rootFile("latest-native.json")), 0600u);
        auto names = queuedNames();
        EXPECT_EQ(names.size(), c.queued ? 1u : 0u);
        if (c.queued) {
            // The queue file is named after the report id, which ties it to the latest report.
            EXPECT_EQ(names[0], latest["id"].get<std::string>() + ".json");
            // Stored as composed, unsanitised.
            EXPECT_EQ(readJson(queueFile(latest["id"])), latest);
        }
    }
}

TEST_F(VelmorDiagnosticsTest, RecordQueuesUpToFiftyFiles)
{
    setConsent(true);
    auto& diagnostics = make();
    // Held back by the recovery grace, so the flush after recording leaves them queued.
    for (int i = 0; i < 49; ++i)
        queue(makeReport(uuid(100 + i), "startup_failed", now()));
    // With the 49 reports already there, this one takes the last free place.
    diagnostics.record("engine_failed", 1, true);
    EXPECT_EQ(diagnostics.queued().size(), 50u);
    json first = readJson(rootFile("latest-native.json"));

    // At the limit the new report is still written as the latest one, under its own id, but gets
    // no queue file. The older entries are kept; none is pushed out to make room.
    diagnostics.record("engine_failed", 2, true);
    EXPECT_EQ(diagnostics.queued().size(), 50u);
    json second = readJson(rootFile("latest-native.json"));
    EXPECT_NE(first["id"], second["id"]);
    EXPECT_FALSE(exists(queueFile(second["id"])));
}

TEST_F(VelmorDiagnosticsTest, RecordCallsFlushAfterQueueing)
{
    setConsent(true);
    // The 0 takes away the grace period that holds reports back in the test above, so the flush
    // inside record sends at once and its request can be seen.
    auto& diagnostics = make(0);
    diagnostics.record("engine_failed", 1, true);
    ASSERT_EQ(platform.httpSessions().size(), 1u);
    EXPECT_EQ(platform.httpSessions()[0]->requests().size(), 1u);
}

TEST_F(VelmorDiagnosticsTest, ShouldEmailFollowsTheSendPolicy)
{
    // A manual report passes without outcome or severity. Other events must be of a sendable kind
    // and also be unrecovered and critical: "job_failed" passes with both, while "update_failed"
    // is refused even then. Missing fields, wrong types and non-objects yield false and do not
    // throw.
    struct Case {
        const char* name;
        json report;
        bool send;
    } cases[] = {
        { "manual without outcome", { { "event", "manual" } }, true },
        { "job failed critical",
            { { "event", "job_failed" }, { "outcome", "unrecovered" }, { "severity", "critical" } }, true },
        { "job failed warning", { { "event", "job_failed" }, { "outcome", "unrecovered" }, { "severity", "warning" } },
            false },
        { "update failed", { { "event", "update_failed" }, { "outcome", "unrecovered" }, { "severity", "critical" } },
            false },
        { "recovered", { { "event", "engine_failed" }, { "outcome", "recovered" }, { "severity", "critical" } },
            false },
        { "missing severity", { { "event", "engine_failed" }, { "outcome", "unrecovered" } }, false },
        { "event not a string", { { "event", 1 }, { "outcome", "unrecovered" }, { "severity", "critical" } }, false },
        { "not an object", json::array(), false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VelmorDiagnostics::shouldEmail(c.report), c.send);
    }
}

TEST_F(VelmorDiagnosticsTest, FingerprintHashesTheCanonicalText)
{
    // The id and the line numbers must not reach the digest. The middle frame has no file and is
    // skipped, which leaves b.py and a.py in their original order.
    json report = {
        { "event", "engine_failed" },
        { "code", -3 },
        { "reason", "timeout" },
        { "error_type", "OSError" },
        { "frames",
            { { { "file", "b.py" }, { "line", 3 } }, { { "line", 4 } }, { { "file", "a.py" }, { "line", 9 } } } },
        { "id", uuid(1) },
    };
    // The canonical text is compact JSON with its keys in alphabetical order. Changing key order,
    // spacing or the order of files would change every fingerprint.
    EXPECT_EQ(VelmorDiagnostics::fingerprint(report),
        sha256Hex(R"({"code":-3,"error_type":"OSError","event":"engine_failed","files":["b.py","a.py"],)"
                  R"("reason":"timeout"})"));
    // Absent fields such as the reason are left out of the text, whereas the file list is always
    // there, even when empty.
    EXPECT_EQ(VelmorDiagnostics::fingerprint(json { { "event", "manual" }, { "code", 0 } }),
        sha256Hex(R"({"code":0,"event":"manual","files":[]})"));
    // Frames that are not a list of objects give an empty list.
    EXPECT_EQ(VelmorDiagnostics::fingerprint(json { { "event", "manual" }, { "code", 0 }, { "frames", { 1 } } }),
        sha256Hex(R"({"code":0,"event":"manual","files":[]})"));
}

TEST_F(VelmorDiagnosticsTest, FingerprintIgnoresIdentityTimeLinesAndBreadcrumbs)
{
    json a = makeReport(uuid(1), "engine_failed", 1000);
    a["frames"] = { { { "file", "a.py" }, { "line", 1 } }, { { "file", "b.py" }, { "line", 2 } } };
    a["breadcrumbs"] = json::array();
    json b = a;
    // From here the copy differs from the first report only in id, creation time, a line number
    // and breadcrumbs, so the two must still share a fingerprint.
    b["id"] = uuid(2);
    b["created"] = 2000;
    b["frames"][0]["line"] = 77;
    b["breadcrumbs"] = { { { "event", "manual" } } };
    EXPECT_EQ(VelmorDiagnostics::fingerprint(a), VelmorDiagnostics::fingerprint(b));
    json c = a;
    // The same files in another order count as a different failure, since the list follows the
    // stack and is not sorted.
    std::swap(c["frames"][0], c["frames"][1]);
    EXPECT_NE(VelmorDiagnostics::fingerprint(a), VelmorDiagnostics::fingerprint(c));
    // The byte 0xff is not valid UTF-8, so the JSON library refuses to serialise it. Even that
    // report and a null one must yield 64 lower-case hex digits, the length of a SHA-256 digest.
    for (const auto& report : { a, c, json(nullptr), json { { "event", std::string("\xff") } } }) {
        std::string print = VelmorDiagnostics::fingerprint(report);
        EXPECT_EQ(print.size(), 64u);
        EXPECT_EQ(print.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    // Text that cannot be serialised gives the digest of empty input.
    EXPECT_EQ(VelmorDiagnostics::fingerprint(json { { "event", std::string("\xff") } }), sha256Hex(""));
}

} // namespace zv::testing
