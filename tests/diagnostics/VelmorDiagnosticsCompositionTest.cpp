/*
 * Checks how a diagnostics report is put together from three sources: facts about the machine,
 * clues taken from the engine log, and earlier reports on disk. The first tests cover metadata()
 * and logClues() separately, and the last two check how snapshot() merges their results with
 * models, breadcrumbs and related reports. Tests often change the fake platform or the log after
 * make(), which works because both are read at the time of the call.
 */
#include "DiagnosticsFixture.h"

#include <fcntl.h>
#include <unistd.h>

namespace zv::testing {

using nlohmann::json;

namespace {

std::string tracebackLine(const std::string& folder, const std::string& file, int line)
{
    return "  File \"/opt/app/" + folder + "/" + file + "\", line " + std::to_string(line) + ", in run\n";
}

} // namespace

// Sizes are whole units of 2^30 bytes, rounded down: one byte less than 32 units gives 31, and 5
// units plus 12345 bytes give 5. The whole object is compared, so an added key fails this test
// too.
TEST_F(VelmorDiagnosticsTest, MetadataTakesTheMachineFacts)
{
    auto& diagnostics = make();
    platform.fakeSystem().setPhysicalMemory((32ull << 30) - 1);
    platform.fakeSystem().setFreeHomeSpace((5ull << 30) + 12345);
    EXPECT_EQ(diagnostics.metadata(),
        (json {
            { "version", "1.5.0" },
            { "build", "150" },
            { "macos", "6.1.12" },
            { "chip", "Apple M2 Pro" },
            { "memory_gb", 31 },
            { "free_disk_gb", 5 },
            { "install_location", "applications" },
        }));
}

// The version is present but is a number, not text, and the build is missing; both become
// "unknown". An unknown amount of free space is reported as 0, and a patch number of 0 is still
// written out.
TEST_F(VelmorDiagnosticsTest, MetadataFallsBackWhenFactsAreMissing)
{
    auto& diagnostics = make();
    platform.fakeBundle().info() = { { "CFBundleShortVersionString", 15 } };
    platform.fakeSystem().setFreeHomeSpace(std::nullopt);
    platform.fakeSystem().setOsVersion({ 6, 1, 0 });
    json facts = diagnostics.metadata();
    EXPECT_EQ(facts["version"], "unknown");
    EXPECT_EQ(facts["build"], "unknown");
    EXPECT_EQ(facts["free_disk_gb"], 0);
    EXPECT_EQ(facts["macos"], "6.1.0");
}

// A brand that starts with "Apple", in that exact case, is kept up to 24 characters; the Intel and
// lower-case brands become "Mac CPU". Characters are counted as a reader sees them: in the
// accented case "Apple M" is 7, the letter with its extra combining accent is 1, and "a" to "p"
// are 16. The literals there are split because a hex escape would otherwise swallow the letters
// after it.
TEST_F(VelmorDiagnosticsTest, ChipAndInstallLocationRules)
{
    auto& diagnostics = make();
    struct Chip {
        const char* brand;
        const char* chip;
    } chips[] = {
        { "Apple M2 Pro", "Apple M2 Pro" },
        { "Apple M3 Max with a very long marketing name", "Apple M3 Max with a very" },
        { "Apple M\xc3\xa9\xcc\x81"
          "abcdefghijklmnopqrstuvwxyz",
            "Apple M\xc3\xa9\xcc\x81"
            "abcdefghijklmnop" },
        { "Intel(R) Core(TM) i7", "Mac CPU" },
        { "apple m2", "Mac CPU" },
        { "", "Mac CPU" },
    };
    for (const auto& c : chips) {
        SCOPED_TRACE(c.brand);
        platform.fakeSystem().setCpuBrand(c.brand);
        EXPECT_EQ(diagnostics.metadata()["chip"], c.chip);
    }
    // The prefix must stand at the start of the path, in the same case and with something after
    // it, so a home folder's "Applications" and the bare "/Applications" are both "other".
    struct Location {
        const char* path;
        const char* location;
    } locations[] = {
        { "/Applications/ZORVANTI.app", "applications" },
        { "/Volumes/ZORVANTI/ZORVANTI.app", "disk_image" },
        { "/home/tester/Applications/ZORVANTI.app", "other" },
        { "/applications/ZORVANTI.app", "other" },
        { "/Applications", "other" },
    };
    for (const auto& c : locations) {
        SCOPED_TRACE(c.path);
        platform.fakeBundle().setBundlePath(c.path);
        EXPECT_EQ(diagnostics.metadata()["install_location"], c.location);
    }
}

// With no log to read the clues are an empty object, without even the "frames" key.
TEST_F(VelmorDiagnosticsTest, LogCluesNeedALog)
{
    EXPECT_EQ(VelmorDiagnostics(platform, root(), std::nullopt).logClues(), json::object());
    // The log file does not exist yet.
    auto& diagnostics = make();
    EXPECT_EQ(diagnostics.logClues(), json::object());
    // A log that can be opened but not read gives no text. Whether the end of a folder can be
    // found depends on the file system; where it cannot, the clues are empty as for a missing log.
    std::filesystem::create_directories(engineLog());
    // Tries the same seek on the folder that decides the expected result, as a folder can be
    // opened for reading although its bytes cannot be read.
    int fd = ::open(engineLog().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    bool seekable = ::lseek(fd, 0, SEEK_END) >= 0;
    ::close(fd);
    json expected = seekable ? json { { "frames", json::array() } } : json::object();
    EXPECT_EQ(diagnostics.logClues(), expected);
}

// The order of the phrase table decides, not the order in the log: "timed out" comes first in the
// first case, yet the reason is "permission_denied". Letter case is ignored. One invalid byte
// makes the whole text unusable, even for a phrase that stands before it.
TEST_F(VelmorDiagnosticsTest, LogCluesFindTheFirstPhraseOfTheTable)
{
    auto& diagnostics = make();
    struct Case {
        const char* name;
        std::string log;
        std::optional<std::string> reason;
    } cases[] = {
        { "both phrases", "request timed out\nPermission denied\n", "permission_denied" },
        { "capital letters", "PERMISSION DENIED", "permission_denied" },
        { "library", "dyld: Library not loaded: @rpath/x", "missing_library" },
        { "module", "No module named 'torch'", "missing_module" },
        { "disk", "OSError: [Errno 28] No space left on device", "disk_full" },
        { "memory", "CUDA OUT OF MEMORY", "out_of_memory" },
        { "nothing", "all good", std::nullopt },
        { "invalid UTF-8", "Permission denied \xff", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(engineLog(), c.log);
        json clues = diagnostics.logClues();
        if (c.reason)
            EXPECT_EQ(clues["reason"], *c.reason);
        else
            EXPECT_FALSE(clues.contains("reason"));
        // The list of frames is present but empty when the log was read and held none.
        EXPECT_EQ(clues["frames"], json::array());
    }
}

// Frames from both backend/velmor and engine/scripts count. The file name "step2.py" with its
// digit, "Step.py" with its capital and "deep.py" in a subfolder are passed over and take no place
// among the twelve.
TEST_F(VelmorDiagnosticsTest, LogCluesKeepTheLastTwelveEngineFrames)
{
    auto& diagnostics = make();
    std::string log = "Traceback (most recent call last):\n";
    // File letters start at 'b' for i = 1, so i = 10 gives "step_k.py" and i = 20 gives
    // "step_u.py".
    for (int i = 1; i <= 20; ++i)
        log += tracebackLine(i % 2 ? "backend/velmor" : "engine/scripts", "step_" + std::string(1, 'a' + i) + ".py", i);
    log += tracebackLine("engine/scripts", "step2.py", 1);
    log += tracebackLine("engine/scripts", "Step.py", 1);
    log += tracebackLine("engine/scripts/sub", "deep.py", 1);
    log += tracebackLine("engine/scripts", "long_line.py", 1234567);
    writeText(engineLog(), log);
    json frames = diagnostics.logClues()["frames"];
    ASSERT_EQ(frames.size(), 12u);
    // Frames 10 to 20 are eleven, and long_line.py makes twelve, oldest first. Its line number
    // 1234567 is cut to the first five digits.
    EXPECT_EQ(frames[0], (json { { "file", "step_k.py" }, { "line", 10 } }));
    EXPECT_EQ(frames[10], (json { { "file", "step_u.py" }, { "line", 20 } }));
    EXPECT_EQ(frames[11], (json { { "file", "long_line.py" }, { "line", 12345 } }));
}

// The window is the last 32768 bytes of the log.
TEST_F(VelmorDiagnosticsTest, LogCluesReadOnlyTheLastWindow)
{
    auto& diagnostics = make();
    std::string early = "Permission denied\n" + tracebackLine("engine/scripts", "early.py", 1);
    std::string tail = tracebackLine("engine/scripts", "late.py", 2) + "timed out\n";
    // The padding makes the spaces and `tail` fill the window exactly, so `early` ends just before
    // it. Were it read, its phrase would win over "timed out" and early.py would appear as a
    // frame.
    std::string log = early + std::string(32768 - tail.size(), ' ') + tail;
    writeText(engineLog(), log);
    json clues = diagnostics.logClues();
    EXPECT_EQ(clues["reason"], "timeout");
    EXPECT_EQ(clues["frames"], (json::array({ { { "file", "late.py" }, { "line", 2 } } })));

    // A window that starts inside a two-byte character is not text.
    writeText(engineLog(), "\xc3\xa9" + std::string(32767, 'x'));
    clues = diagnostics.logClues();
    EXPECT_FALSE(clues.contains("reason"));
    EXPECT_EQ(clues["frames"], json::array());
}

// The report carries the event and code given to snapshot(), the reason and frames of the log, the
// "models" object from models.json and the machine facts.
TEST_F(VelmorDiagnosticsTest, SnapshotComposesTheReport)
{
    auto& diagnostics = make();
    writeText(engineLog(), "No module named x\n" + tracebackLine("engine/scripts", "launch.py", 7));
    writeText(rootFile("models.json"), R"({"models":{"anything":true}})");
    platform.fakeSystem().setCpuBrand("Apple M1");
    diagnostics.record("update_failed", 3);
    json report = diagnostics.snapshot("engine_failed", 9);
    EXPECT_EQ(report["schema"], 1);
    EXPECT_EQ(report["id"], "00000000-0000-4000-8000-000000000002");
    EXPECT_EQ(report["created"], static_cast<long long>(fake::FakeMainLoop::kStartTime));
    EXPECT_EQ(report["event"], "engine_failed");
    EXPECT_EQ(report["code"], 9);
    EXPECT_EQ(report["reason"], "missing_module");
    EXPECT_EQ(report["frames"], (json::array({ { { "file", "launch.py" }, { "line", 7 } } })));
    EXPECT_EQ(report["models"], (json { { "anything", true } }));
    // Only the event passed to record() is a breadcrumb; the snapshot's own event is not added.
    EXPECT_EQ(report["breadcrumbs"].size(), 1u);
    EXPECT_EQ(report["chip"], "Apple M1");
    EXPECT_FALSE(report.contains("related_event"));
}

// A manual report borrows its code, error type and frames from the newer of two stored reports.
// The codes 7 and 99 show which one was taken.
TEST_F(VelmorDiagnosticsTest, ManualSnapshotTakesTheNewestRelatedReport)
{
    auto& diagnostics = make();
    writeText(engineLog(), "timed out\n" + tracebackLine("engine/scripts", "launch.py", 7));
    json latest = makeReport(uuid(1), "job_failed", 1000);
    latest["error_type"] = "OSError";
    latest["frames"] = json::array();
    json native = makeReport(uuid(2), "engine_failed", 1000);
    native["code"] = 99;
    writeText(rootFile("latest.json"), latest.dump());
    writeText(rootFile("latest-native.json"), native.dump());

    // Equal "created": "latest.json" wins; its empty frames replace the log's, the log's reason stays.
    json report = diagnostics.snapshot("manual", 0);
    EXPECT_EQ(report["related_event"], "job_failed");
    EXPECT_EQ(report["related_created"], 1000);
    EXPECT_EQ(report["error_type"], "OSError");
    EXPECT_EQ(report["code"], 7);
    EXPECT_EQ(report["frames"], json::array());
    EXPECT_EQ(report["reason"], "timeout");
    EXPECT_EQ(report["event"], "manual");

    // A newer candidate that sanitising rejects gives no related facts at all.
    native["created"] = 2000;
    // The newest report is chosen before it is checked, so the valid but older latest.json is not
    // used instead.
    native["id"] = "not a uuid";
    writeText(rootFile("latest-native.json"), native.dump());
    report = diagnostics.snapshot("manual", 0);
    EXPECT_FALSE(report.contains("related_event"));
    EXPECT_FALSE(report.contains("related_created"));
    // The code is again the argument of snapshot(), and the single frame is launch.py from the
    // log.
    EXPECT_EQ(report["code"], 0);
    EXPECT_EQ(report["frames"].size(), 1u);
}

} // namespace zv::testing
