/*
 * Checks how the diagnostics object keeps its state in small JSON files under root(), with reports
 * queued in the pending folder below it. The tests plant files directly, call a method, then look
 * at what is left on disk, at lastStatus() or at the HTTP sessions of a fake platform. Consent is
 * itself one of those files, so when it is planted relative to start() and the marker calls
 * decides the outcome. Work that start() defers runs when a test turns the fake loop, which lets
 * the state be seen before and after. The depth limit of the JSON parser is tested on its own,
 * without the fixture.
 */
#include "DiagnosticsFixture.h"

#include "diagnostics/DiagnosticsJson.h"

#include <fcntl.h>
#include <unistd.h>

namespace zv::testing {

using nlohmann::json;

TEST_F(VelmorDiagnosticsTest, WriteCreatesOwnerOnlyFoldersAndSortedCompactFile)
{
    // The target lies two folders below root(), so a single write has to make every missing level,
    // and give each one the owner-only mode.
    auto& diagnostics = make();
    std::string path = root() + "/pending/deeper/report.json";
    ASSERT_TRUE(diagnostics.write(json { { "b", 1 }, { "a", json { { "z", true }, { "c", "/x" } } } }, path));

    // The keys went in as b, a and z, c. Comparing the exact text proves the sorting at both
    // depths and the absence of spaces.
    EXPECT_EQ(readText(path), R"({"a":{"c":"/x","z":true},"b":1})");
    EXPECT_EQ(mode(path), 0600u);
    EXPECT_EQ(mode(root()), 0700u);
    EXPECT_EQ(mode(root() + "/pending"), 0700u);
    EXPECT_EQ(mode(root() + "/pending/deeper"), 0700u);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root() + "/pending/deeper"),
                  std::filesystem::directory_iterator {}),
        1);
    // A write that succeeds does not touch the status, which still has its opening text.
    EXPECT_EQ(diagnostics.lastStatus(), "No reports sent this session.");
}

TEST_F(VelmorDiagnosticsTest, WriteLeavesAnExistingFolderAndReplacesTheFile)
{
    // The modes are set with chmod after creation because the mode of a new folder or file depends
    // on the umask. The folder must keep its 0755, while the file goes from 0644 to 0600 along
    // with its new content.
    std::filesystem::create_directories(root());
    ::chmod(root().c_str(), 0755);
    writeText(rootFile("x.json"), "old");
    ::chmod(rootFile("x.json").c_str(), 0644);
    auto& diagnostics = make();

    ASSERT_TRUE(diagnostics.write(json { { "k", 2 } }, rootFile("x.json")));
    EXPECT_EQ(readText(rootFile("x.json")), R"({"k":2})");
    EXPECT_EQ(mode(rootFile("x.json")), 0600u);
    EXPECT_EQ(mode(root()), 0755u);
}

TEST_F(VelmorDiagnosticsTest, WriteThatFailsSetsTheSaveFailureStatus)
{
    // Each failure below uses a newly made object, so a status left by an earlier failure cannot
    // make a later check pass.
    auto& diagnostics = make();
    // A regular file where the folder should be.
    writeText(folder.path() + "/blocked", "x");
    EXPECT_FALSE(diagnostics.write(json { { "k", 1 } }, folder.path() + "/blocked/a.json"));
    EXPECT_EQ(diagnostics.lastStatus(), "Could not save a diagnostic report. You can try Save report.");

    // A folder where the file should be.
    auto& again = make();
    // The parent folder is usable this time. The failure comes from the target itself, since a
    // regular file cannot take the place of a directory.
    std::filesystem::create_directories(rootFile("taken.json"));
    EXPECT_FALSE(again.write(json { { "k", 1 } }, rootFile("taken.json")));
    EXPECT_EQ(again.lastStatus(), "Could not save a diagnostic report. You can try Save report.");

    // Text that is not UTF-8 cannot be serialised.
    auto& third = make();
    // The bytes ff and fe never occur in UTF-8. The failure must come back as false rather than as
    // an exception, and must not leave an empty or partial file behind.
    EXPECT_FALSE(third.write(json { { "k", std::string("\xff\xfe") } }, rootFile("bad.json")));
    EXPECT_FALSE(exists(rootFile("bad.json")));
}

TEST_F(VelmorDiagnosticsTest, WriteReplacesASymbolicLinkInsteadOfFollowingIt)
{
    auto& diagnostics = make();
    writeText(folder.path() + "/elsewhere.json", "keep");
    std::filesystem::create_directories(root());
    // Opening this path for writing would follow the link and overwrite elsewhere.json. The write
    // has to replace the directory entry instead, so the link goes and its target keeps its text.
    std::filesystem::create_symlink(folder.path() + "/elsewhere.json", rootFile("consent.json"));
    ASSERT_TRUE(diagnostics.write(json { { "enabled", true } }, rootFile("consent.json")));
    EXPECT_EQ(readText(folder.path() + "/elsewhere.json"), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(rootFile("consent.json")));
}

TEST_F(VelmorDiagnosticsTest, ReadAcceptsOnlySmallJsonObjects)
{
    auto& diagnostics = make();
    // The text around the padding is 6 bytes in front and 2 behind, so subtracting 8 gives a file
    // of exactly 32767 bytes, the largest size read() accepts. One byte more is refused.
    std::string padded = R"({"a":")" + std::string(32767 - 8, 'x') + R"("})";
    ASSERT_EQ(padded.size(), 32767u);
    std::string tooLarge = R"({"a":")" + std::string(32768 - 8, 'x') + R"("})";
    ASSERT_EQ(tooLarge.size(), 32768u);
    // Deep but within the limit is a document like any other; deeper is refused.
    std::string deep = std::string(200, '[') + std::string(200, ']');
    // These lists sit inside an object that is a level of its own, so the document is kMaxDepth +
    // 1 levels deep, one too many.
    std::string tooDeep = std::string(diagnostics::kMaxDepth, '[') + std::string(diagnostics::kMaxDepth, ']');
    struct Case {
        const char* name;
        std::string content;
        bool accepted;
    } cases[] = {
        { "object", R"({"k":1})", true },
        { "32767 bytes", padded, true },
        { "32768 bytes", tooLarge, false },
        { "list", "[1,2]", false },
        { "string", R"("text")", false },
        { "number", "3", false },
        { "truncated", R"({"k":)", false },
        { "empty", "", false },
        { "not json", "hello", false },
        { "invalid UTF-8", "{\"k\":\"\xff\"}", false },
        { "deeply nested", "{\"k\":" + deep + "}", true },
        { "nested too deeply", "{\"k\":" + tooDeep + "}", false },
        { "unclosed brackets", "{\"k\":" + std::string(30000, '[') + "}", false },
    };
    // The cases share one object and one path, so a result kept from the previous file would show
    // up here as a wrong answer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(rootFile("file.json"), c.content);
        // A refused file and a missing one look the same to the caller: both give nullopt.
        EXPECT_EQ(diagnostics.read(rootFile("file.json")).has_value(), c.accepted);
    }
    EXPECT_EQ(diagnostics.read(rootFile("file.json.missing")), std::nullopt);
}

TEST_F(VelmorDiagnosticsTest, ReadRefusesFoldersAndPipesWithoutBlocking)
{
    auto& diagnostics = make();
    std::filesystem::create_directories(rootFile("folder.json"));
    EXPECT_EQ(diagnostics.read(rootFile("folder.json")), std::nullopt);
    // Opening a pipe for reading normally waits until someone opens it for writing. Nobody does
    // here, so a blocking open would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(rootFile("pipe.json").c_str(), 0600), 0);
    EXPECT_EQ(diagnostics.read(rootFile("pipe.json")), std::nullopt);
    // A link to a regular file is read like the file.
    writeText(folder.path() + "/target.json", R"({"k":1})");
    // Reading follows a link, whereas write() replaces it.
    std::filesystem::create_symlink(folder.path() + "/target.json", rootFile("link.json"));
    EXPECT_EQ(diagnostics.read(rootFile("link.json")), (json { { "k", 1 } }));
}

TEST_F(VelmorDiagnosticsTest, ConsentStateIsReadAnewAtEveryQuery)
{
    auto& diagnostics = make();
    // Consent needs a JSON object whose "enabled" is the boolean true. The text "true", the number
    // 1 and a missing key all count as no consent.
    struct Case {
        const char* name;
        std::optional<std::string> content;
        bool enabled;
    } cases[] = {
        { "missing", std::nullopt, false },
        { "enabled", R"({"enabled":true})", true },
        { "disabled", R"({"enabled":false})", false },
        { "string", R"({"enabled":"true"})", false },
        { "number", R"({"enabled":1})", false },
        { "list", R"([true])", false },
        { "no key", R"({})", false },
    };
    // One object serves all the cases. A value cached at the first query would stay false and fail
    // the "enabled" case that comes next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(rootFile("consent.json"));
        if (c.content)
            writeText(rootFile("consent.json"), *c.content);
        EXPECT_EQ(diagnostics.enabled(), c.enabled);
    }
}

// An object holding `levels` nested lists around an empty one.
std::string nested(std::size_t levels)
{
    // The innermost pair adds a level: nested(2) gives [[[]]], three lists deep. Inside an object,
    // nested(n) therefore makes a document of n + 2 levels.
    return std::string(levels, '[') + "[]" + std::string(levels, ']');
}

TEST(DiagnosticsJsonTest, ParsingStopsAtTheDepthLimitWithoutExhaustingTheStack)
{
    // kMaxDepth - 2 around the empty list makes kMaxDepth - 1 lists, and the object brings the
    // total to exactly kMaxDepth, which is still accepted.
    auto kept = diagnostics::parseObject("{\"k\":" + nested(diagnostics::kMaxDepth - 2) + "}");
    ASSERT_TRUE(kept.has_value());
    // What callers do with a document: copy, compare, write and destroy it.
    json copy = *kept;
    EXPECT_EQ(copy, *kept);
    // Five characters open the object and its key, one closes it, and kMaxDepth - 1 lists take two
    // each: 5 + 1 + 2 * (kMaxDepth - 1) = 2 * kMaxDepth + 4.
    EXPECT_EQ(diagnostics::compactText(copy).size(), 2 * diagnostics::kMaxDepth + 4);

    // One more list puts the document at kMaxDepth + 1, the first depth that is refused.
    EXPECT_FALSE(diagnostics::parseObject("{\"k\":" + nested(diagnostics::kMaxDepth - 1) + "}").has_value());
    // A million levels, closed or not, and mixed objects.
    EXPECT_FALSE(diagnostics::parseObject("{\"k\":" + nested(1000000) + "}").has_value());
    // This text is invalid in any case. What matters is that the parser gives up at the limit
    // rather than descending a million levels before it finds the end missing.
    EXPECT_FALSE(diagnostics::parseObject(std::string(1000000, '[')).has_value());
    // Objects get their own input because a limit that counted only lists would let them through.
    std::string objects;
    for (int i = 0; i < 1000000; ++i)
        objects += "{\"a\":";
    EXPECT_FALSE(diagnostics::parseObject(objects + "1" + std::string(1000000, '}')).has_value());
}

TEST_F(VelmorDiagnosticsTest, DeepButValidFilesAreHonoured)
{
    auto& diagnostics = make();
    // This is 502 levels with the object and the innermost list, so kMaxDepth must not be lowered
    // below that without losing consent files like this one.
    writeText(rootFile("consent.json"), R"({"enabled":true,"note":)" + nested(500) + "}");
    EXPECT_TRUE(diagnostics.enabled());
    // A hostile file of brackets is no choice, and reading it does not crash.
    writeText(rootFile("consent.json"), R"({"enabled":true,"note":)" + nested(16000) + "}");
    // The file has 23 + 2 * 16001 + 1 = 32026 bytes, which is within the size limit, so the depth
    // is what refuses it. The "enabled":true at its front then counts for nothing.
    EXPECT_FALSE(diagnostics.enabled());
}

TEST_F(VelmorDiagnosticsTest, SetEnabledFalseKeepsADeepManualReport)
{
    setConsent(true);
    auto& diagnostics = make();
    json report = makeReport(uuid(1), "manual", now());
    std::string text = report.dump();
    // Inserting before the last character, the closing brace, adds a member while the report stays
    // valid JSON.
    text.insert(text.size() - 1, R"(,"extra":)" + nested(500));
    writeText(queueFile(uuid(1)), text);
    writeText(queueFile("hostile"), R"({"event":"manual","x":)" + nested(16000) + "}");

    diagnostics.setEnabled(false);
    // hostile.json also names the event "manual", but it is too deep to parse, so it cannot be
    // recognised as a manual report and is deleted.
    EXPECT_EQ(queuedNames(), (std::vector<std::string> { uuid(1) + ".json" }));
    EXPECT_EQ(readText(queueFile(uuid(1))), text);
}

TEST_F(VelmorDiagnosticsTest, QueuedListsJsonEntriesInCodePointOrder)
{
    auto& diagnostics = make();
    EXPECT_TRUE(diagnostics.queued().empty());

    // Names are compared by their bytes, without folding case: the dot (2e) comes before B (42), B
    // before b (62), and the two-byte letter (c3 a9) last. The endings .JSON and .txt and the bare
    // name .json are left out, but a folder with the right ending is listed.
    writeText(queueFile("b"), "{}");
    writeText(queueFile("B"), "{}");
    writeText(queueFile(".hidden"), "{}");
    writeText(queueFile("\xc3\xa9"), "{}");
    writeText(root() + "/pending/a.JSON", "{}");
    writeText(root() + "/pending/a.txt", "{}");
    writeText(root() + "/pending/.json", "{}");
    std::filesystem::create_directories(root() + "/pending/folder.json");
    EXPECT_EQ(queuedNames(),
        (std::vector<std::string> { ".hidden.json", "B.json", "b.json", "folder.json", "\xc3\xa9.json" }));
    EXPECT_EQ(diagnostics.pending(), root() + "/pending");
}

TEST_F(VelmorDiagnosticsTest, SetEnabledTrueWritesConsentAndMarksARunningRunOnce)
{
    auto& diagnostics = make();
    diagnostics.setEnabled(true);
    EXPECT_EQ(readJson(rootFile("consent.json")), (json { { "enabled", true } }));
    EXPECT_EQ(mode(rootFile("consent.json")), 0600u);
    // Not started yet: no run marker.
    EXPECT_FALSE(exists(rootFile("running.json")));

    diagnostics.setEnabled(false);
    // Starting without consent writes no run marker, so granting consent to a run already started
    // has to write it.
    diagnostics.start();
    EXPECT_FALSE(exists(rootFile("running.json")));
    diagnostics.setEnabled(true);
    EXPECT_EQ(readJson(rootFile("running.json")), (json { { "updating", false } }));

    // Already enabled: the marker is not written again.
    diagnostics.markRunning(true);
    // Writing the marker again would put "updating" back to false, and the next start would then
    // take an interrupted update for an ordinary interruption.
    diagnostics.setEnabled(true);
    EXPECT_EQ(readJson(rootFile("running.json")), (json { { "updating", true } }));
}

TEST_F(VelmorDiagnosticsTest, SetEnabledFalseKeepsOnlyManualReports)
{
    setConsent(true);
    auto& diagnostics = make();
    writeText(rootFile("running.json"), R"({"updating":false})");
    writeText(rootFile("uninstall.json"), R"({"pending":true})");
    writeText(rootFile("models.json"), R"({"models":[]})");
    writeText(rootFile("latest.json"), "{}");
    writeText(rootFile("latest-native.json"), "{}");
    writeText(rootFile("sent.json"), "{}");
    queue(makeReport(uuid(1), "manual", now()));
    queue(makeReport(uuid(2), "engine_failed", now()));
    // The next five files cannot be read as an object whose "event" is the text "manual": the key
    // is missing, it is a number, the brace is not closed, the object sits in a list, or the file
    // exceeds 32767 bytes. Withdrawing consent deletes them, as anything not known to be manual
    // goes.
    writeText(queueFile("no-event"), R"({"id":"x"})");
    writeText(queueFile("event-number"), R"({"event":3})");
    writeText(queueFile("broken"), R"({"event":"manual")");
    writeText(queueFile("list"), R"([{"event":"manual"}])");
    writeText(queueFile("huge"), R"({"event":"manual","x":")" + std::string(40000, 'x') + R"("})");
    std::filesystem::create_directories(queueFile("folder"));
    writeText(queueFile("folder") + "/inside.txt", "kept");

    diagnostics.setEnabled(false);
    EXPECT_EQ(readJson(rootFile("consent.json")), (json { { "enabled", false } }));
    // Only files go: a folder named like a report stays with what it holds.
    EXPECT_EQ(queuedNames(), (std::vector<std::string> { uuid(1) + ".json", "folder.json" }));
    EXPECT_EQ(readText(queueFile("folder") + "/inside.txt"), "kept");
    // The markers and the model list go with consent, while the latest reports and the sending
    // history stay.
    for (const char* gone : { "running.json", "uninstall.json", "models.json" })
        EXPECT_FALSE(exists(rootFile(gone))) << gone;
    for (const char* kept : { "latest.json", "latest-native.json", "sent.json" })
        EXPECT_TRUE(exists(rootFile(kept))) << kept;
}

TEST_F(VelmorDiagnosticsTest, MarkersAreWrittenOnlyWithConsent)
{
    auto& diagnostics = make();
    diagnostics.markRunning(true);
    diagnostics.uninstallStarted();
    EXPECT_FALSE(exists(rootFile("running.json")));
    EXPECT_FALSE(exists(rootFile("uninstall.json")));

    // Consent is granted on the same object, so both calls must look it up when they run and not
    // when the object is made.
    setConsent(true);
    diagnostics.markRunning(true);
    diagnostics.uninstallStarted();
    EXPECT_EQ(readJson(rootFile("running.json")), (json { { "updating", true } }));
    EXPECT_EQ(readJson(rootFile("uninstall.json")), (json { { "pending", true } }));
    EXPECT_EQ(mode(rootFile("running.json")), 0600u);

    // Stopping deletes the run marker without a consent test.
    setConsent(false);
    diagnostics.stopped();
    EXPECT_FALSE(exists(rootFile("running.json")));
    // stopped() ends the run only. A pending uninstall has to survive it, because the next start
    // reports an uninstall that did not finish.
    EXPECT_TRUE(exists(rootFile("uninstall.json")));
}

TEST_F(VelmorDiagnosticsTest, FailedMarkerWriteSetsTheSaveFailureStatus)
{
    setConsent(true);
    auto& diagnostics = make();
    // A folder in the marker's place makes the write fail. markRunning() returns no result here,
    // so the status is where the failure shows.
    std::filesystem::create_directories(rootFile("running.json"));
    diagnostics.markRunning(false);
    EXPECT_EQ(diagnostics.lastStatus(), "Could not save a diagnostic report. You can try Save report.");
}

TEST_F(VelmorDiagnosticsTest, StartReportsUninstallBeforeInterruptedRun)
{
    // The uninstall marker counts by being there, even when it cannot be parsed. The run marker
    // must parse: "updating" being the boolean true gives update_interrupted, any other value seen
    // here gives app_interrupted, and broken text gives no event.
    struct Case {
        const char* name;
        std::optional<std::string> uninstall;
        std::optional<std::string> running;
        std::vector<std::string> events;
    } cases[] = {
        { "both markers", "", R"({"updating":true})", { "uninstall_failed", "update_interrupted" } },
        { "unparsable uninstall marker", "garbage", std::nullopt, { "uninstall_failed" } },
        { "running not updating", std::nullopt, R"({"updating":false})", { "app_interrupted" } },
        { "updating not a boolean", std::nullopt, R"({"updating":"yes"})", { "app_interrupted" } },
        { "running unparsable", std::nullopt, "{", {} },
        { "no markers", std::nullopt, std::nullopt, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case left a latest report and a run marker under root(). They would be
        // counted in this case, so everything goes first, and consent is written again because it
        // lives there too.
        std::filesystem::remove_all(root());
        setConsent(true);
        if (c.uninstall)
            writeText(rootFile("uninstall.json"), *c.uninstall);
        if (c.running)
            writeText(rootFile("running.json"), *c.running);
        auto& diagnostics = make();
        diagnostics.start();

        EXPECT_FALSE(exists(rootFile("uninstall.json")));
        // Whatever was found, start() consumes the old markers and leaves a fresh one for the run
        // that now begins.
        EXPECT_EQ(readJson(rootFile("running.json")), (json { { "updating", false } }));
        std::vector<std::string> recorded;
        // The file holds one report, but its breadcrumbs list the events in the order they were
        // recorded, so they show that the uninstall came first.
        if (exists(rootFile("latest-native.json"))) {
            json latest = readJson(rootFile("latest-native.json"));
            for (const auto& crumb : latest["breadcrumbs"])
                recorded.push_back(crumb["event"]);
        }
        EXPECT_EQ(recorded, c.events);
    }
}

TEST_F(VelmorDiagnosticsTest, StartWithoutConsentLeavesTheMarkers)
{
    writeText(rootFile("uninstall.json"), R"({"pending":true})");
    writeText(rootFile("running.json"), R"({"updating":true})");
    auto& diagnostics = make();
    // Without consent the old markers are neither reported nor consumed, and the run marker keeps
    // its "updating" value.
    diagnostics.start();
    EXPECT_TRUE(exists(rootFile("uninstall.json")));
    EXPECT_EQ(readJson(rootFile("running.json")), (json { { "updating", true } }));
    EXPECT_FALSE(exists(rootFile("latest-native.json")));
}

TEST_F(VelmorDiagnosticsTest, StartSchedulesAFlushEveryTwentySeconds)
{
    setConsent(true);
    auto& diagnostics = make(0);
    diagnostics.start();
    // This lets the scan that start() defers run on an empty queue. The report is queued
    // afterwards, so only the timer can send it.
    platform.fakeLoop().runUntilIdle();
    auto report = makeReport(uuid(1), "engine_failed", now());
    queue(report);
    // 19.9 seconds is just short of the interval, and the 0.1 that follows completes the 20.
    platform.fakeLoop().advance(19.9);
    EXPECT_TRUE(platform.httpSessions().empty());
    platform.fakeLoop().advance(0.1);
    ASSERT_EQ(platform.httpSessions().size(), 1u);
    EXPECT_EQ(platform.httpSessions()[0]->requests().size(), 1u);
}

TEST_F(VelmorDiagnosticsTest, StartScansTheQueueInTheLoopsNextTurn)
{
    setConsent(true);
    queue(makeReport(uuid(1), "job_failed", now()));
    make(0).start();
    // Whatever follows start() in the same turn (the engine's launch) does not wait for the scan.
    EXPECT_TRUE(platform.httpSessions().empty());
    // No query of the machine's memory may have run in this turn either.
    EXPECT_EQ(platform.fakeSystem().physicalMemoryReads(), 0);
    platform.fakeLoop().runUntilIdle();
    ASSERT_EQ(platform.httpSessions().size(), 1u);
    EXPECT_EQ(platform.httpSessions()[0]->requests().size(), 1u);

    // Gone before its turn: nothing is scanned.
    make(0).start();
    // The scan is already waiting in the loop when its object is destroyed, so the waiting
    // callback must notice that and not use it.
    diagnostics.reset();
    platform.fakeLoop().runUntilIdle();
    EXPECT_EQ(platform.httpSessions().size(), 1u);
}

TEST_F(VelmorDiagnosticsTest, TimerDoesNothingOnceTheObjectIsGone)
{
    setConsent(true);
    make(0).start();
    diagnostics.reset();
    queue(makeReport(uuid(1), "engine_failed", now()));
    // Sixty seconds covers the deferred scan and three timer intervals, with a report waiting that
    // a live object would send.
    platform.fakeLoop().advance(60);
    EXPECT_TRUE(platform.httpSessions().empty());
}

TEST_F(VelmorDiagnosticsTest, EngineRecoveredWithdrawsStartupAndEngineFailures)
{
    auto& diagnostics = make();
    queue(makeReport(uuid(1), "manual", now()));
    queue(makeReport(uuid(2), "job_failed", now()));
    queue(makeReport(uuid(3), "startup_failed", now()));
    queue(makeReport(uuid(4), "engine_failed", now()));
    writeText(queueFile("broken"), "{");
    auto latest = makeReport(uuid(5), "engine_failed", now());
    writeText(rootFile("latest-native.json"), latest.dump());

    // No consent is given in this test: withdrawing failures that no longer apply does not depend
    // on it. The unparsable file stays, unlike in setEnabled(false), since its event cannot be
    // known.
    diagnostics.engineRecovered();
    EXPECT_EQ(queuedNames(), (std::vector<std::string> { uuid(1) + ".json", uuid(2) + ".json", "broken.json" }));
    // Only the outcome changes; the rest of the latest report must come through as it was.
    latest["outcome"] = "recovered";
    EXPECT_EQ(readJson(rootFile("latest-native.json")), latest);
    EXPECT_EQ(mode(rootFile("latest-native.json")), 0600u);
}

TEST_F(VelmorDiagnosticsTest, EngineRecoveredLeavesOtherLatestReportsUntouched)
{
    auto& diagnostics = make();
    // The text is indented on purpose. Rewriting the file in compact form would change its bytes
    // even with the same content, so the comparison catches any write at all.
    std::string text = makeReport(uuid(5), "update_failed", now()).dump(2);
    writeText(rootFile("latest-native.json"), text);
    diagnostics.engineRecovered();
    EXPECT_EQ(readText(rootFile("latest-native.json")), text);
}

TEST_F(VelmorDiagnosticsTest, HistoryIsLoadedOnlyWhenEveryValueIsANumber)
{
    writeText(rootFile("sent.json"), R"({"id:a":1800000000.5,"ff":1800000000})");
    setConsent(true);
    // The queued id begins with a capital A, while the history key is "id:" followed by the
    // lower-case id, so the two match only if case is folded first.
    queue(makeReport("A" + uuid(1).substr(1), "manual", now()));
    writeText(rootFile("sent.json"), R"({"id:)" + uuid(1) + R"(":1800000000.5})");
    auto& diagnostics = make();
    diagnostics.flush();
    // Delivered before, under its lower-case id: deleted, nothing sent.
    EXPECT_TRUE(diagnostics.queued().empty());
    EXPECT_TRUE(platform.httpSessions().empty());

    // The entry for this report is valid, but the text value beside it voids the whole history.
    // The report therefore counts as unsent and goes out.
    writeText(rootFile("sent.json"), R"({"id:)" + uuid(2) + R"(":1800000000.5,"bad":"x"})");
    queue(makeReport(uuid(2), "manual", now()));
    auto& again = make();
    again.flush();
    EXPECT_EQ(platform.httpSessions().size(), 1u);
}

} // namespace zv::testing
