/*
 * Drives the update feed verifier and its helpers through tables of good and bad input. Most feed
 * cases start from a valid payload, change one thing, sign the result, and pass it to verifyFeed
 * with one public key and a fixed context, then compare the error code or the offersUpdate flag.
 * Time, running build, C library version and stored sequence are constants, so results don't
 * depend on the clock. The later tests call the building blocks directly: strict Base64, public
 * key form, UTC timestamps, dotted versions, the settings file on disk, and feed addresses.
 */
#include "updates/engine/FeedVerifier.h"
#include "UpdateTestKeys.h"
#include "platform/Url.h"
#include "updates/engine/UpdaterSettings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace zv::updates;
using namespace zv::updates::testing;

// Equals 2027-01-15T08:00:00Z, 16200 seconds before the 12:30 timestamp parsed in the Rfc3339
// test. Expiry cases are written relative to it.
constexpr double kNow = 1'800'000'000.0;

// Sits right at the edges of the default payload: that payload has build 2 against the running 1,
// and sequence 10 against the stored 10. A payload lowered by one in either field therefore
// crosses a limit. The context is rebuilt for each call, so no sequence carries over from one row
// to the next.
FeedContext context()
{
    FeedContext result;
    result.identifier = "com.pennakor.zorvanti";
    result.runningBuild = 1;
    result.arch = machineArch();
    result.glibcVersion = "2.36";
    result.now = kNow;
    result.highestSequence = 10;
    return result;
}

// One row of the verifier table. The body is a function, not a finished string, because the
// signing keys don't exist until the loop runs.
struct FeedCase {
    const char* name;
    // Verification is done with the public half of key, so a feed signed with other has to be
    // refused.
    std::function<std::string(const SigningKey& key, const SigningKey& other)> body;
    std::int64_t code; // 0: verified
    // Compared only when code is 0, so rows expecting an error leave it out.
    bool offersUpdate = false;
};

// Applies the change before signing, so the signature matches the altered payload. A refusal then
// comes from the rule about the field and not from the signature check.
std::string withPayload(const SigningKey& key, const std::function<void(nlohmann::json&)>& change)
{
    auto payload = defaultPayload(kNow);
    change(payload);
    return makeFeed(key, payload);
}

// Most rows break a single rule. Two break or touch two rules at once, to pin down which check
// decides.
TEST(FeedVerifier, EveryRuleInItsOrder)
{
    const FeedCase cases[] = {
        { "valid", [](auto& k, auto&) { return withPayload(k, [](auto&) {}); }, 0, true },
        { "same sequence again", [](auto& k, auto&) { return withPayload(k, [](auto& p) { p["sequence"] = 10; }); }, 0,
            true },
        { "build equal to the running one",
            [](auto& k, auto&) { return withPayload(k, [](auto& p) { p["build"] = 1; }); }, 0, false },
        { "newer C library needed",
            [](auto& k, auto&) { return withPayload(k, [](auto& p) { p["minimum_glibc"] = "2.100"; }); }, 0, false },
        { "older C library is enough",
            [](auto& k, auto&) { return withPayload(k, [](auto& p) { p["minimum_glibc"] = "2.17"; }); }, 0, true },
        { "oversized body",
            [](auto& k, auto&) {
                // Base64 grows these 70000 characters to over 93000 in the envelope. The payload
                // is otherwise valid and signed, so the expected code shows that size is reported
                // separately from malformed content.
                return withPayload(k, [](auto& p) { p["release_notes"] = std::string(70000, 'x'); });
            },
            4014 },
        { "not JSON", [](auto&, auto&) { return std::string("<html>"); }, 4020 },
        { "no signature",
            [](auto& k, auto&) {
                // Envelope edits like this one come after signing, so they reparse the finished
                // feed.
                auto env = nlohmann::json::parse(withPayload(k, [](auto&) {}));
                env.erase("signature");
                return env.dump();
            },
            4020 },
        { "payload with a line break",
            [](auto& k, auto&) {
                auto env = nlohmann::json::parse(withPayload(k, [](auto&) {}));
                auto text = env["payload"].template get<std::string>();
                // Splits after 8 characters, a multiple of four, so the groups on both sides stay
                // whole. A decoder that skips line breaks would recover the signed bytes and
                // accept the feed.
                env["payload"] = text.substr(0, 8) + "\n" + text.substr(8);
                return env.dump();
            },
            4020 },
        { "padding inside",
            [](auto& k, auto&) {
                auto env = nlohmann::json::parse(withPayload(k, [](auto&) {}));
                auto text = env["signature"].template get<std::string>();
                // Swaps the first character instead of inserting one, so the length is unchanged
                // and a length check alone would not notice.
                env["signature"] = "=" + text.substr(1);
                return env.dump();
            },
            4020 },
        { "envelope with a repeated signature",
            [](auto& k, auto&) {
                // A reader that keeps the last one would verify it.
                auto text = makeFeed(k, defaultPayload(kNow));
                // Dropping the opening brace of the finished envelope lets the extra member go in
                // front of the real ones.
                return "{\"signature\": \"" + encodeBase64(std::string(64, 'x')) + "\", " + text.substr(1);
            },
            4020 },
        { "envelope with a repeated payload",
            [](auto& k, auto&) {
                auto text = makeFeed(k, defaultPayload(kNow));
                // The genuine payload still comes last, so a parser that silently keeps the last
                // duplicate would see a correctly signed feed.
                return "{\"payload\": \"e30=\", " + text.substr(1);
            },
            4020 },
        { "one payload byte changed", [](auto& k, auto&) { return makeFeed(k, defaultPayload(kNow).dump(), true); },
            4021 },
        { "signed by another key", [](auto&, auto& other) { return makeFeed(other, defaultPayload(kNow)); }, 4021 },
        { "signed without the prefix",
            [](auto& k, auto&) {
                // The right key signs the bare payload bytes, and the envelope is well formed.
                // Only the missing prefix can make the signature fail.
                std::string payload = defaultPayload(kNow).dump();
                nlohmann::json env
                    = { { "payload", encodeBase64(payload) }, { "signature", encodeBase64(k.sign(payload)) } };
                return env.dump();
            },
            4021 },
        { "schema 2", [](auto& k, auto&) { return withPayload(k, [](auto& p) { p["schema"] = 2; }); }, 4020 },
        { "payload with a repeated build",
            [](auto& k, auto&) { return makeFeed(k, "{\"build\":99," + defaultPayload(kNow).dump().substr(1)); },
            4020 },
        { "payload with a repeated version",
            [](auto& k, auto&) {
                auto payload = defaultPayload(kNow);
                // The duplicate has the same value as the original, so repetition itself must be
                // refused, not just conflicting values.
                return makeFeed(k, "{\"version\":" + payload["version"].dump() + "," + payload.dump().substr(1));
            },
            4020 },
        { "archive with a repeated checksum",
            [](auto& k, auto&) {
                auto text = defaultPayload(kNow).dump();
                // The searched text is 11 characters long, so the position lands just after the
                // brace of the nested object. This relies on dump() writing no spaces. The
                // duplicate sits one level down, so checking only top-level names would miss it.
                auto at = text.find("\"archive\":{") + 11;
                return makeFeed(
                    k, text.substr(0, at) + "\"sha256\":\"" + std::string(64, 'a') + "\"," + text.substr(at));
            },
            4020 },
        { "build as text", [](auto& k, auto&) { return withPayload(k, [](auto& p) { p["build"] = "2"; }); }, 4020 },
        { "build as a fraction", [](auto& k, auto&) { return withPayload(k, [](auto& p) { p["build"] = 2.5; }); },
            4020 },
        { "build zero", [](auto& k, auto&) { return withPayload(k, [](auto& p) { p["build"] = 0; }); }, 4020 },
        { "no release notes", [](auto& k, auto&) { return withPayload(k, [](auto& p) { p.erase("release_notes"); }); },
            4020 },
        { "expiry not UTC",
            [](auto& k, auto&) { return withPayload(k, [](auto& p) { p["expires"] = "2027-01-01T00:00:00+01:00"; }); },
            4020 },
        { "archive over 8 GiB",
            [](auto& k, auto&) { return withPayload(k, [](auto& p) { p["archive"]["size"] = (8LL << 30) + 1; }); },
            4020 },
        { "unpacked over 32 GiB",
            [](auto& k, auto&) {
                // One byte over the limit: 34359738368 + 1. The LL suffix matters, as 32 << 30
                // doesn't fit in a 32-bit int.
                return withPayload(k, [](auto& p) { p["archive"]["unpacked_size"] = (32LL << 30) + 1; });
            },
            4020 },
        { "checksum in capitals",
            [](auto& k, auto&) {
                // Right length and valid hex digits, so only the letter case is wrong.
                return withPayload(k, [](auto& p) { p["archive"]["sha256"] = std::string(64, 'A'); });
            },
            4020 },
        { "other product",
            [](auto& k, auto&) { return withPayload(k, [](auto& p) { p["product"] = "com.example.other"; }); }, 4020 },
        { "other processor",
            [](auto& k, auto&) {
                // Picks whichever name the test machine is not, so the row holds on both
                // processors.
                return withPayload(k, [](auto& p) { p["arch"] = machineArch() == "x86_64" ? "aarch64" : "x86_64"; });
            },
            4024 },
        { "unknown processor", [](auto& k, auto&) { return withPayload(k, [](auto& p) { p["arch"] = "riscv64"; }); },
            4024 },
        { "expired a second ago",
            [](auto& k, auto&) { return withPayload(k, [](auto& p) { p["expires"] = rfc3339(kNow - 1); }); }, 4022 },
        { "expires right now",
            [](auto& k, auto&) { return withPayload(k, [](auto& p) { p["expires"] = rfc3339(kNow); }); }, 4022 },
        { "expired and rolled back: expiry first",
            [](auto& k, auto&) {
                // Breaks expiry and sequence together; 4022 instead of 4023 shows that expiry is
                // checked first.
                return withPayload(k, [](auto& p) {
                    p["expires"] = rfc3339(kNow - 1);
                    p["sequence"] = 9;
                });
            },
            4022 },
        { "sequence below the stored one",
            [](auto& k, auto&) { return withPayload(k, [](auto& p) { p["sequence"] = 9; }); }, 4023 },
        { "rolled back downgrade: sequence first",
            [](auto& k, auto&) {
                // Build 1 alone would verify without an offer, as in the equal build row. With
                // sequence 9 below the stored 10, the feed must be refused instead.
                return withPayload(k, [](auto& p) {
                    p["sequence"] = 9;
                    p["build"] = 1;
                });
            },
            4023 },
    };
    SigningKey key, other;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto result = verifyFeed(row.body(key, other), key.publicKey(), context());
        if (row.code == 0) {
            // ASSERT leaves the whole test on failure, so later rows don't run; going on would
            // read a value that isn't there.
            ASSERT_TRUE(result.has_value()) << result.error().code;
            EXPECT_EQ(result->offersUpdate, row.offersUpdate);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().code, row.code);
        }
    }
}

TEST(FeedVerifier, KeepsTheSignedFields)
{
    SigningKey key;
    auto payload = defaultPayload(kNow);
    auto result = verifyFeed(makeFeed(key, payload), key.publicKey(), context());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->feed.version, "1.6.0");
    EXPECT_EQ(result->feed.build, 2);
    EXPECT_EQ(result->feed.sequence, 10);
    EXPECT_EQ(result->feed.archive.url, "https://127.0.0.1:1/app.tar.zst");
    EXPECT_EQ(result->feed.archive.size, 100u);
    EXPECT_EQ(result->feed.archive.unpackedSize, 1000u);
    // The tags come through as literal text, neither stripped nor escaped.
    EXPECT_EQ(result->feed.releaseNotes, "Faster dubbing.\n<b>not markup</b>");
    // 14 days are 1209600 seconds, giving 1801209600.
    EXPECT_DOUBLE_EQ(result->feed.expires, kNow + 14 * 86400);
}

TEST(FeedVerifier, ErrorsCarryTheirSentences)
{
    SigningKey key, other;
    auto result = verifyFeed(makeFeed(other, defaultPayload(kNow)), key.publicKey(), context());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().description, "The update feed’s signature is not valid.");
}

TEST(StrictBase64, RejectsWhatLenientDecodersSkip)
{
    struct Row {
        const char* text;
        std::optional<std::string> decoded;
    };
    // The last two rows have correct length and padding but non-zero leftover bits. In YR== the R
    // is 010001, and its low four bits belong to no byte; YQ== ends in 010000 and is the one
    // accepted spelling of "a". The rows with - and _ rule out the URL-safe alphabet.
    const Row rows[] = {
        { "", std::string() },
        { "YQ==", std::string("a") },
        { "YWI=", std::string("ab") },
        { "YWJj", std::string("abc") },
        { "YQ=", std::nullopt },
        { "YQ", std::nullopt },
        { "Y Q==", std::nullopt },
        { "YQ==\n", std::nullopt },
        { "Y-Q=", std::nullopt },
        { "Y_Q=", std::nullopt },
        { "=YQ=", std::nullopt },
        { "Y=Q=", std::nullopt },
        { "Y===", std::nullopt },
        { "YR==", std::nullopt },
        { "YWJ=", std::nullopt },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // Compares optionals, so a refusal and an empty result count as different outcomes.
        EXPECT_EQ(decodeBase64Strict(row.text), row.decoded);
    }
}

TEST(PublicKeyForm, ExactlyThirtyTwoBytesNotAllZero)
{
    auto of = [](std::size_t size, char fill) { return encodeBase64(std::string(size, fill)); };
    EXPECT_TRUE(publicKeyFromBase64(of(32, '\x01')).has_value());
    EXPECT_FALSE(publicKeyFromBase64(of(31, '\x01')).has_value());
    EXPECT_FALSE(publicKeyFromBase64(of(33, '\x01')).has_value());
    EXPECT_FALSE(publicKeyFromBase64(of(32, '\0')).has_value());
    EXPECT_FALSE(publicKeyFromBase64(" " + of(32, '\x01')).has_value());
    std::string oneBit(32, '\0');
    // A single set bit in the last byte is enough, so the zero check has to look at all 32 bytes.
    oneBit[31] = 1;
    EXPECT_TRUE(publicKeyFromBase64(encodeBase64(oneBit)).has_value());
}

TEST(Rfc3339, UtcOnly)
{
    EXPECT_EQ(parseRfc3339Utc("1970-01-01T00:00:00Z"), 0.0);
    EXPECT_EQ(parseRfc3339Utc("2027-01-15T12:30:00Z"), 1800016200.0);
    EXPECT_EQ(parseRfc3339Utc("2027-01-15T12:30:00.5Z"), 1800016200.5);
    // 2028 is a leap year and 2027 is not, so the same day is accepted here and refused on the
    // next line.
    EXPECT_EQ(parseRfc3339Utc("2028-02-29T00:00:00Z").has_value(), true);
    EXPECT_FALSE(parseRfc3339Utc("2027-02-29T00:00:00Z").has_value());
    EXPECT_FALSE(parseRfc3339Utc("2027-01-15T12:30:00").has_value());
    EXPECT_FALSE(parseRfc3339Utc("2027-01-15 12:30:00Z").has_value());
    EXPECT_FALSE(parseRfc3339Utc("2027-13-15T12:30:00Z").has_value());
    EXPECT_FALSE(parseRfc3339Utc("2027-01-15T12:30:00.Z").has_value());
}

TEST(DottedVersions, CompareNumerically)
{
    // As numbers 36 is below 100; compared as text, "36" would sort after "100".
    EXPECT_EQ(compareDottedVersions("2.36", "2.100"), -1);
    // Missing trailing parts count as zero.
    EXPECT_EQ(compareDottedVersions("2.36", "2.36.0"), 0);
    EXPECT_EQ(compareDottedVersions("3", "2.99"), 1);
    // An empty or non-numeric part yields no result at all, not an ordering.
    EXPECT_FALSE(compareDottedVersions("2..3", "2").has_value());
    EXPECT_FALSE(compareDottedVersions("2.3a", "2").has_value());
}

// Gives each test its own temporary folder, removed afterwards even when an assertion ends the
// test early.
class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the six X characters, so this must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/zv-settings-XXXXXX";
        m_folder = mkdtemp(pattern);
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }
    std::filesystem::path m_folder;
};

TEST_F(SettingsFile, RoundTripsPrivatelyAndAtomically)
{
    // The subfolder doesn't exist yet, so saving has to create it, and the load on the next line
    // shows that a missing file gives defaults.
    auto path = (m_folder / "com.pennakor.zorvanti" / "updater.json").string();
    EXPECT_TRUE(loadUpdaterSettings(path).automaticChecks);
    UpdaterSettings settings;
    // Differs from the default, so a load that fell back to defaults could not pass as a round
    // trip.
    settings.automaticChecks = false;
    // The quarter second is exact in binary, which allows the plain equality check after loading.
    settings.lastCheck = 1800000000.25;
    settings.sequences["abc"] = 42;
    ASSERT_TRUE(saveUpdaterSettings(path, settings));
    struct stat info { };
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((m_folder / "com.pennakor.zorvanti").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    auto loaded = loadUpdaterSettings(path);
    EXPECT_FALSE(loaded.automaticChecks);
    EXPECT_EQ(loaded.lastCheck, 1800000000.25);
    EXPECT_EQ(loaded.sequences.at("abc"), 42);
    // Only the file itself is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_folder / "com.pennakor.zorvanti"), {}), 1);
}

TEST_F(SettingsFile, UnreadableMeansDefaults)
{
    auto path = (m_folder / "updater.json").string();
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // load.
    std::ofstream(path) << "{not json";
    auto loaded = loadUpdaterSettings(path);
    EXPECT_TRUE(loaded.automaticChecks);
    EXPECT_FALSE(loaded.lastCheck.has_value());
    EXPECT_TRUE(loaded.sequences.empty());
    // Valid JSON with wrong types is handled entry by entry: the text "no" leaves automaticChecks
    // at its default, "k" is kept and "x" is dropped, hence a size of 1.
    std::ofstream(path, std::ios::trunc) << R"({"automatic_checks": "no", "sequences": {"k": 3, "x": "y"}})";
    loaded = loadUpdaterSettings(path);
    EXPECT_TRUE(loaded.automaticChecks);
    EXPECT_EQ(loaded.sequences.size(), 1u);
}

} // namespace

namespace {

TEST(FeedAddress, SchemeAsWrittenAndAHost)
{
    struct Row {
        const char* url;
        bool accepted;
    };
    // Upper-case schemes are refused although URL schemes normally ignore case, and an https
    // address without a host is refused too.
    const Row rows[] = {
        { "https://updates.example.com/feed.json", true },
        { "https://127.0.0.1:8443/feed", true },
        { "HTTPS://updates.example.com/feed.json", false },
        { "Https://updates.example.com/feed.json", false },
        { "http://updates.example.com/feed.json", false },
        { "https:///feed.json", false },
        { "https:feed.json", false },
        { "//updates.example.com/feed.json", false },
        { "updates.example.com/feed.json", false },
        { "", false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(zv::updates::isHttpsUrlWithHost(row.url), row.accepted);
    }
    // A target starting with a slash replaces the whole path, not just the last segment, and keeps
    // scheme and host. A full address, as on the next line, replaces everything, including the
    // host.
    EXPECT_EQ(zv::platform::resolveUrl("https://a.example/x/feed", "/hop"), "https://a.example/hop");
    EXPECT_EQ(zv::platform::resolveUrl("https://a.example/x/feed", "https://b.example/y"), "https://b.example/y");
}

} // namespace
