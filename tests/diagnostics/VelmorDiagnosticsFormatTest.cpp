/*
 * Checks what a report looks like after sanitising and what redaction leaves of free text; nothing
 * is queued or sent here. sanitized() gives no value for a report without a valid identity, and
 * otherwise builds a new one from allowed fields, facts about the machine and redacted text. Most
 * tests run a table of cases, each changing one field of a valid report. The redaction tests
 * compare exact output, and the last one makes ICU fail to show that text is then blanked as a
 * whole.
 */
#include "DiagnosticsFixture.h"

#include "diagnostics/DiagnosticsRedaction.h"
#include "diagnostics/DiagnosticsText.h"

namespace zv::testing {

using nlohmann::json;

namespace {

// Both parameters are json so that the tables can also pass wrong types, such as a line given as
// "3" or 2.0.
json frame(const json& file, const json& line)
{
    return json { { "file", file }, { "line", line } };
}

// Builds entries that pass the filter unchanged, so an expected list can be made the same way.
// Their pattern depends on the index: entry 0 is "flow" and installed, entry 5 is "asr" and not
// installed. A list cut at the wrong end would therefore differ.
json models(int count)
{
    json list = json::array();
    for (int i = 0; i < count; ++i)
        list.push_back(json { { "id", i % 2 ? "asr" : "flow" }, { "installed", i % 3 == 0 } });
    return list;
}

} // namespace

// A report needs a valid "id", "created" and "event"; a fault in any of them rejects the whole
// report, whereas a bad optional field is merely left out.
TEST_F(VelmorDiagnosticsTest, SanitizedRejectsReportsWithoutAValidIdentity)
{
    auto& diagnostics = make();
    json valid = makeReport(uuid(1), "engine_failed", 1000);
    ASSERT_TRUE(diagnostics.sanitized(valid));
    // A null value stands for a missing key. The numbers lie at the edges of a signed 64-bit
    // integer: 9223372036854775808.0 is one above the largest and is rejected, while the smallest
    // is accepted. A boolean does not pass for a number.
    struct Case {
        const char* name;
        const char* key;
        json value;
        bool accepted;
    } cases[] = {
        { "created missing", "created", nullptr, false },
        { "created string", "created", "1000", false },
        { "created fraction", "created", 1000.5, false },
        { "created whole float", "created", 1000.0, true },
        { "created boolean", "created", true, false },
        { "created too large", "created", 9223372036854775808.0, false },
        { "created unsigned too large", "created", 18446744073709551615ull, false },
        { "created most negative", "created", -9223372036854775807LL - 1, true },
        { "id not uuid", "id", "not-a-uuid", false },
        { "id without dashes", "id", "aaaaaaaabbbb4ccc8ddd000000000001aaaa", false },
        { "id upper case", "id", "AAAAAAAA-BBBB-4CCC-8DDD-00000000000F", true },
        { "id number", "id", 12, false },
        { "event unknown", "event", "crash", false },
        { "event wrong case", "event", "Engine_failed", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json report = valid;
        if (c.value.is_null())
            report.erase(c.key);
        else
            report[c.key] = c.value;
        auto result = diagnostics.sanitized(report);
        ASSERT_EQ(result.has_value(), c.accepted);
        if (c.accepted) {
            // An upper-case id comes back as written. For 1000.0 this comparison cannot tell a
            // float from an integer, as json holds equal numbers of both kinds to be equal; the
            // comparison of texts below can.
            EXPECT_EQ((*result)[c.key], c.value);
        }
    }
    EXPECT_FALSE(diagnostics.sanitized(json::array()));

    // Whole numbers written with a fraction are stored as integers, so the sent text and the
    // fingerprint read as for plain integers.
    json whole = valid;
    // The three places where a whole number may arrive as a float: the creation time, the code and
    // a frame's line. The plain report has the same values as integers, its code 7 coming from
    // makeReport().
    whole["created"] = 1000.0;
    whole["code"] = 7.0;
    whole["frames"] = json::array({ { { "file", "a.py" }, { "line", 2.0 } } });
    json plain = valid;
    plain["frames"] = json::array({ { { "file", "a.py" }, { "line", 2 } } });
    EXPECT_EQ(diagnostics.sanitized(whole)->dump(), diagnostics.sanitized(plain)->dump());
    EXPECT_EQ(VelmorDiagnostics::fingerprint(*diagnostics.sanitized(whole)),
        VelmorDiagnostics::fingerprint(*diagnostics.sanitized(plain)));
}

// Shows which values a report may bring along and which are taken from the machine whatever it
// says.
TEST_F(VelmorDiagnosticsTest, SanitizedRebuildsTheMachineFactsAndDropsUnknownKeys)
{
    auto& diagnostics = make();
    json report = makeReport(uuid(1), "engine_failed", 1000);
    report.update(json {
        { "schema", 2 },
        { "version", "1.4.2" },
        { "build", "unknown" },
        { "macos", "14.1.0" },
        { "chip", "Apple M9" },
        { "memory_gb", 512 },
        { "free_disk_gb", 1 },
        { "install_location", "other" },
        { "reason", "timeout" },
        { "error_type", "OSError" },
        { "description", "secret" },
        { "contact", "a@b.cd" },
        { "related_event", "manual" },
        { "related_created", 5 },
        { "path", "/Users/x" },
    });
    auto result = diagnostics.sanitized(report);
    ASSERT_TRUE(result);
    // Comparing the whole object also proves what is absent. The valid version "1.4.2" stays and
    // the build "unknown" becomes the app's "150". System, chip, memory, disk and location are
    // replaced, and "schema" is set to 1. The description, contact and related fields go because
    // this is not a manual report, and "path" because it is unknown.
    EXPECT_EQ(*result,
        (json {
            { "schema", 1 },
            { "id", uuid(1) },
            { "created", 1000 },
            { "event", "engine_failed" },
            { "code", 7 },
            { "outcome", "unrecovered" },
            { "severity", "critical" },
            { "reason", "timeout" },
            { "error_type", "OSError" },
            { "models", json::array() },
            { "version", "1.4.2" },
            { "build", "150" },
            { "macos", "6.1.12" },
            { "chip", "Apple M2 Pro" },
            { "memory_gb", 32 },
            { "free_disk_gb", 200 },
            { "install_location", "applications" },
        }));
}

// Optional fields are checked one at a time, and a value that fails costs the report that field
// and nothing else.
TEST_F(VelmorDiagnosticsTest, SanitizedKeepsOnlyAllowlistedValues)
{
    // The version may have up to 24 characters, so 24 digits are kept and 25 are not. A trailing
    // line break must fail too, although a pattern ending in "$" can match just before one.
    auto& diagnostics = make();
    struct Case {
        const char* name;
        const char* key;
        json value;
        bool kept;
    } cases[] = {
        { "severity capital", "severity", "Critical", false },
        { "severity warning", "severity", "warning", true },
        { "outcome recovered", "outcome", "recovered", true },
        { "outcome other", "outcome", "fine", false },
        { "code float whole", "code", 3.0, true },
        { "code fraction", "code", 3.5, false },
        { "code boolean", "code", true, false },
        { "code negative", "code", -1001, true },
        { "reason unknown", "reason", "bad_luck", false },
        { "error type", "error_type", "ModuleNotFoundError", true },
        { "error type other", "error_type", "KeyError", false },
        { "version pattern", "version", "1.2.3", true },
        { "version letters", "version", "1.2b", false },
        { "version trailing line break", "version", "1.2\n", false },
        { "version too long", "version", std::string(25, '1'), false },
        { "version 24", "version", std::string(24, '1'), true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json report = makeReport(uuid(1), "engine_failed", 1000);
        // makeReport() fills these in. Without removing them, a case about one field would run
        // with valid values in the others.
        report.erase("severity");
        report.erase("outcome");
        report.erase("code");
        report[c.key] = c.value;
        auto result = diagnostics.sanitized(report);
        ASSERT_TRUE(result);
        // The version is the exception: a bad one is replaced by the app's own "1.5.0" instead of
        // being left out. Making a std::string of the name compares the characters and not two
        // pointers.
        if (c.key == std::string("version"))
            EXPECT_EQ((*result)["version"], c.kept ? c.value : json("1.5.0"));
        else if (c.kept)
            EXPECT_EQ((*result)[c.key], c.value);
        else
            EXPECT_FALSE(result->contains(c.key));
    }
}

// The order of the two steps matters: first the list is cut to its last twelve frames, then the
// unfit ones are removed.
TEST_F(VelmorDiagnosticsTest, SanitizedFramesTakeTheLastTwelveThenFilter)
{
    auto& diagnostics = make();
    // No expected value means that "frames" must be missing altogether. That happens when the
    // value is not a list or when one element is not an object. A frame that is an object but has
    // a bad file or line is dropped alone, and the list stays, even if empty. Lines run from 1 to
    // 99999, and 2.0 becomes 2.
    struct Case {
        const char* name;
        json frames;
        std::optional<json> expected;
    } cases[] = {
        { "valid", json::array({ frame("a.py", 1), frame("b_c.py", 99999) }),
            json::array({ frame("a.py", 1), frame("b_c.py", 99999) }) },
        { "line limits",
            json::array({ frame("a.py", 0), frame("a.py", 100000), frame("a.py", 2.0), frame("a.py", "3") }),
            json::array({ frame("a.py", 2) }) },
        { "file rules", json::array({ frame("A.py", 1), frame("a1.py", 1), frame("dir/a.py", 1), frame("a.py\n", 1) }),
            json::array() },
        { "element not an object", json::array({ frame("a.py", 1), 3 }), std::nullopt },
        { "not a list", json { { "file", "a.py" } }, std::nullopt },
        { "empty", json::array(), json::array() },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json report = makeReport(uuid(1), "engine_failed", 1000);
        report["frames"] = c.frames;
        auto result = diagnostics.sanitized(report);
        ASSERT_TRUE(result);
        if (c.expected)
            EXPECT_EQ((*result)["frames"], *c.expected);
        else
            EXPECT_FALSE(result->contains("frames"));
    }
    // Three good frames come before twelve bad ones. The last twelve are all bad, so nothing is
    // left; filtering first would have kept the three good ones.
    json fifteen = json::array();
    for (int i = 0; i < 3; ++i)
        fifteen.push_back(frame("good.py", 1));
    for (int i = 0; i < 12; ++i)
        fifteen.push_back(frame("Bad.py", 1));
    json report = makeReport(uuid(1), "engine_failed", 1000);
    report["frames"] = fifteen;
    EXPECT_EQ((*diagnostics.sanitized(report))["frames"], json::array());
}

// Both lists are filtered entry by entry, and each entry is rebuilt from its known keys, so
// "extra" and "size" vanish while the entry stays.
TEST_F(VelmorDiagnosticsTest, SanitizedBreadcrumbsAndModels)
{
    auto& diagnostics = make();
    json report = makeReport(uuid(1), "engine_failed", 1000);
    // An unknown event or a time with a fraction drops the breadcrumb. A code that is missing or
    // not a number does not: it becomes 0, as in the first and fourth entries.
    report["breadcrumbs"] = json::array({
        { { "event", "update_failed" }, { "time", 5 } },
        { { "event", "nonsense" }, { "time", 5 }, { "code", 1 } },
        { { "event", "engine_failed" }, { "time", 6.5 } },
        { { "event", "engine_failed" }, { "time", 7 }, { "code", "x" }, { "extra", 1 } },
        { { "event", "startup_failed" }, { "time", 8 }, { "code", -2 } },
    });
    // "gpt" is not an allowed id, and an "installed" of 1 is not a boolean, so the second and
    // third entries are dropped.
    report["models"] = json::array({
        { { "id", "asr" }, { "installed", true }, { "size", 3 } },
        { { "id", "gpt" }, { "installed", true } },
        { { "id", "flow" }, { "installed", 1 } },
        { { "id", "seed_vc" }, { "installed", false } },
    });
    auto result = diagnostics.sanitized(report);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["breadcrumbs"],
        (json::array({
            { { "event", "update_failed" }, { "time", 5 }, { "code", 0 } },
            { { "event", "engine_failed" }, { "time", 7 }, { "code", 0 } },
            { { "event", "startup_failed" }, { "time", 8 }, { "code", -2 } },
        })));
    EXPECT_EQ((*result)["models"],
        (json::array({
            { { "id", "asr" }, { "installed", true } },
            { { "id", "seed_vc" }, { "installed", false } },
        })));

    // Of 25 usable models the first 20 are kept, the opposite end from the frames.
    report["models"] = models(25);
    EXPECT_EQ((*diagnostics.sanitized(report))["models"], models(20));

    // Without a usable list of its own, the report takes "models.json" as it is now.
    report["models"] = "none";
    // There is no "models.json" yet, so the list is empty but still present.
    EXPECT_EQ((*diagnostics.sanitized(report))["models"], json::array());
    writeText(rootFile("models.json"), json { { "models", models(3) } }.dump());
    // The same object sees the file as soon as it is written, so the list is read at each
    // sanitising and not once at the start.
    EXPECT_EQ((*diagnostics.sanitized(report))["models"], models(3));
    report.erase("models");
    EXPECT_EQ((*diagnostics.sanitized(report))["models"], models(3));
}

// Contact, description and the related event belong to manual reports. The contact is kept as
// typed, since the user gave it for a reply, but the description goes through redaction.
TEST_F(VelmorDiagnosticsTest, SanitizedManualReportFields)
{
    auto& diagnostics = make();
    json report = makeReport(uuid(1), "manual", 1000);
    report["related_event"] = "engine_failed";
    report["related_created"] = 900;
    report["contact"] = "Someone.Else+x@Example.co";
    report["description"] = "It broke at /Users/me/file with password: hunter2";
    auto result = diagnostics.sanitized(report);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["related_event"], "engine_failed");
    EXPECT_EQ((*result)["related_created"], 900);
    EXPECT_EQ((*result)["contact"], "Someone.Else+x@Example.co");
    EXPECT_EQ((*result)["description"], "It broke at [redacted] with [redacted]");

    // The related event and its time are kept or dropped together. The contact may have up to 254
    // characters: "@example.de" has 11, so 243 letters before it just fit and 244 are one too
    // many.
    struct Case {
        const char* name;
        json related;
        json contact;
        bool relatedKept;
        bool contactKept;
    } cases[] = {
        { "related without created", nullptr, "a@b.cd", false, true },
        { "contact with white space", 900, "a b@c.de", true, false },
        { "contact trailing line break", 900, "a@b.cd\n", true, false },
        { "contact 254 characters", 900, std::string(243, 'a') + "@example.de", true, true },
        { "contact 255 characters", 900, std::string(244, 'a') + "@example.de", true, false },
        { "contact not a string", 900, 5, true, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json input = makeReport(uuid(1), "manual", 1000);
        input["related_event"] = "engine_failed";
        if (!c.related.is_null())
            input["related_created"] = c.related;
        input["contact"] = c.contact;
        auto out = diagnostics.sanitized(input);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->contains("related_event"), c.relatedKept);
        EXPECT_EQ(out->contains("related_created"), c.relatedKept);
        EXPECT_EQ(out->contains("contact"), c.contactKept);
        // These reports have no description, and a manual report then carries an empty one instead
        // of leaving the key out.
        EXPECT_EQ((*out)["description"], "");
    }
}

// The description is cut to 2000 characters and redacted after that, so the result may be longer
// than the limit: 1998 characters and the ten of "[redacted]" here. In the other order the cut
// would leave "[r" at the end.
TEST_F(VelmorDiagnosticsTest, SanitizedCutsTheDescriptionBeforeRedaction)
{
    auto& diagnostics = make();
    json report = makeReport(uuid(1), "manual", 1000);
    // 1998 characters, then a path of which "/a" remains.
    std::string accented = "e\xcc\x81";
    // Each round adds an "e" with a combining accent, three bytes that count as one character. The
    // text has 5994 bytes, so a limit counted in bytes or code points would cut it far too early.
    std::string text;
    for (int i = 0; i < 1998; ++i)
        text += accented;
    report["description"] = text + "/abc";
    auto result = diagnostics.sanitized(report);
    ASSERT_TRUE(result);
    EXPECT_TRUE((*result)["description"] == text + "[redacted]");
}

// Covers keywords with a value, bearer tokens, web addresses and paths, and mail addresses,
// together with near misses that stay as they are.
TEST_F(VelmorDiagnosticsTest, RedactAppliesTheFourPatternsInOrder)
{
    // A value runs up to the next white space, so "abc;def" goes as a whole. White space includes
    // the no-break space and the em space. Some results look odd but are fixed here: the
    // upper-case "HTTPS:" stays while the rest goes as a path, "1/2" loses "/2", and a lower-case
    // drive letter is not taken for a path.
    struct Case {
        const char* input;
        const char* output;
    } cases[] = {
        { "password: hunter2 rest", "[redacted] rest" },
        { "my Token=abc;def next", "my [redacted] next" },
        { "API-KEY = 123", "[redacted]" },
        { "apikey:1 api_key:2", "[redacted] [redacted]" },
        { "Authorization: BeArEr abc.def", "Authorization: [redacted]" },
        { "see https://example.com/x?y=1 now", "see [redacted] now" },
        { "HTTPS://Example.com/path", "HTTPS:[redacted]" },
        { "half is 1/2", "half is 1[redacted]" },
        { "C:\\Users\\me\\file.txt", "[redacted]" },
        { "c:\\users", "c:\\users" },
        { "write to Me.Too@Mail.example.org today", "write to [redacted] today" },
        { "secret\xc2\xa0:\xe2\x80\x83value", "[redacted]" },
        { "nothing to hide", "nothing to hide" },
        { "", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(VelmorDiagnostics::redact(c.input), c.output);
    }
}

// The cheap tests that skip a pattern must never skip one that matches, also where case folding
// maps other letters onto the keywords: long s (ſ), the Kelvin sign (K), sharp s (ß) and dotted
// capital I (İ).
TEST_F(VelmorDiagnosticsTest, RedactEqualsEveryPatternAppliedDirectly)
{
    struct Case {
        const char* input;
        const char* output;
    } cases[] = {
        { "\xc5\xbf"
          "ecret=abc rest",
            "[redacted] rest" },
        { "to\xe2\x84\xaa"
          "en: abc rest",
            "[redacted] rest" },
        { "SECRET=x \xc5\xbf"
          "ECRET=y",
            "[redacted] [redacted]" },
        { "pa\xc3\x9f"
          "word=abc rest",
            "[redacted] rest" },
        { "PASSWORD=abc", "[redacted]" },
        { "ap\xc4\xb0"
          "_key=abc rest",
            "ap\xc4\xb0"
            "_key=abc rest" },
        { "api_\xe2\x84\xaa"
          "ey=abc rest",
            "[redacted] rest" },
        { "bearer\xe2\x80\xa8x", "[redacted]" },
        { "tokens: abc", "tokens: abc" },
        { "mail a@b.cc or /tmp/x or http://h", "mail [redacted] or [redacted] or [redacted]" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // This one applies every pattern without the cheap tests, so it gives the measure that
        // redact() must equal on the next line.
        EXPECT_EQ(diagnostics::redactEveryPattern(c.input), c.output);
        EXPECT_EQ(VelmorDiagnostics::redact(c.input), c.output);
    }
}

// Sets an ICU failure for one scope.
class InjectedRegexFault {
public:
    // The setting stays in force for every redaction until it is changed again, so it must not
    // outlive the test that needs it.
    explicit InjectedRegexFault(diagnostics::RegexFault fault) { diagnostics::injectRegexFault(fault); }
    // Runs on every way out of the scope, also when a failed ASSERT returns early, so later tests
    // find redaction working.
    ~InjectedRegexFault() { diagnostics::injectRegexFault(diagnostics::RegexFault::none); }
    // A copy would switch the failure off when it is destroyed, while the first object is still in
    // use.
    InjectedRegexFault(const InjectedRegexFault&) = delete;
    InjectedRegexFault& operator=(const InjectedRegexFault&) = delete;
};

// If a pattern cannot be applied, nobody knows what the text still holds, so all of it is
// replaced. Losing a harmless description is preferred to sending a private one.
TEST_F(VelmorDiagnosticsTest, RedactBlanksEverythingWhenIcuFails)
{
    auto& diagnostics = make();
    json report = makeReport(uuid(1), "manual", 1000);
    report["description"] = "It broke at /home/me/secret.mov, mail me at me@example.org";
    // ICU can fail at two points, when the matcher is made and when the text is replaced, and both
    // must end the same way.
    for (auto fault : { diagnostics::RegexFault::makingMatcher, diagnostics::RegexFault::replacing }) {
        SCOPED_TRACE(static_cast<int>(fault));
        InjectedRegexFault injected(fault);
        EXPECT_EQ(VelmorDiagnostics::redact("password: hunter2 rest"), "[redacted]");
        EXPECT_EQ(VelmorDiagnostics::redact("see https://example.com/x"), "[redacted]");
        // No pattern matches this text, so the blanking can only come from the failure.
        EXPECT_EQ(diagnostics::redactEveryPattern("nothing to hide"), "[redacted]");
        auto result = diagnostics.sanitized(report);
        // The report itself is still valid and can be sent; only its description is blanked.
        ASSERT_TRUE(result);
        EXPECT_EQ((*result)["description"], "[redacted]");
    }
    // Once ICU works again, so does redaction.
    EXPECT_EQ(VelmorDiagnostics::redact("password: hunter2 rest"), "[redacted] rest");
    // The comma after the path is gone as well, because a path runs up to the next white space.
    EXPECT_EQ((*diagnostics.sanitized(report))["description"], "It broke at [redacted] mail me at [redacted]");
}

} // namespace zv::testing
