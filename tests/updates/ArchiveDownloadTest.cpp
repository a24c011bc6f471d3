/*
 * Drives ArchiveDownload through a real HTTP session against a loopback server, checking what ends
 * up in the part file, which error code is reported and which requests were sent. The fixture
 * makes a temporary folder, a server and a test archive; plan() describes the download of that
 * archive and run() pumps the main loop until the result arrives. Tests script the server's
 * answers first, then run. The part file outlives a run, so a second run in the same test resumes
 * from it unless the test removes it.
 */
#include "updates/engine/ArchiveDownload.h"
#include "LoopbackServer.h"
#include "UpdateTestKeys.h"
#include "platform/gtk/GlibPump.h"
#include "platform/gtk/GtkHttpSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace zv;
using namespace zv::updates;
using namespace zv::updates::testing;

// A file that cannot be opened reads as an empty string, so a missing part shows up as a content
// mismatch.
std::string readFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class ArchiveDownloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zv-download-XXXXXX";
        m_root = mkdtemp(pattern);
        // The authority comes before the server and the session, since the session is told to
        // trust ca.pem in this same folder.
        makeAuthority(m_root);
        m_server = std::make_unique<LoopbackServer>(m_root);
        platform::HttpConfiguration configuration;
        // Far longer than the plan's idle timeout of 1 second and the 20 seconds run() waits, so a
        // silent server is ended by the plan's limit and not by this one.
        configuration.timeout = 60;
        configuration.trustedCertificates = (m_root / "ca.pem").string();
        m_session = gtk::makeGtkHttpSession(configuration);
        // Gives 200,000 reproducible bytes: 0, 138, 25 and so on, since 7919 % 251 is 138. The
        // pattern repeats every 251 bytes, an odd length, so a block written at a wrong
        // power-of-two offset changes the content. The largest product, about 1.58 billion, still
        // fits an int.
        for (int i = 0; i < 200'000; ++i)
            m_archive += static_cast<char>((i * 7919) % 251);
    }
    void TearDown() override
    {
        // The server works on files in the folder's care, so it goes before the folder is deleted.
        m_server.reset();
        fs::remove_all(m_root);
    }

    // Computed afresh from m_archive on each call. The part file is named after the hash, so two
    // calls agree on the path as long as m_archive is unchanged, and changing the archive points
    // to another part file.
    DownloadPlan plan(const std::string& path = "/app.tar.zst") const
    {
        DownloadPlan result;
        result.url = m_server->url(path);
        result.size = m_archive.size();
        result.sha256 = sha256Hex(m_archive);
        result.partPath = (m_root / (result.sha256 + ".part")).string();
        result.idleTimeout = 1;
        result.userAgent = "Zorvanti/1.5.0";
        return result;
    }

    // Callbacks arrive through the main loop, so nothing progresses unless this loop keeps turning
    // it. The wait is bounded to 20 seconds so that a lost callback fails the test and does not
    // hang it.
    DownloadResult run(const DownloadPlan& plan, std::shared_ptr<ArchiveDownload>* keep = nullptr)
    {
        std::optional<DownloadResult> result;
        auto download = ArchiveDownload::start(
            m_session, plan, [this](std::uint64_t received, std::uint64_t) { m_lastProgress = received; },
            [&](DownloadResult done) { result = done; });
        if (keep)
            *keep = download;
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!result && std::chrono::steady_clock::now() < limit) {
            // The call does not block; when it had nothing to dispatch, a millisecond's sleep
            // keeps the wait from spinning.
            if (!gtk::iterateMainContext(false))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(result.has_value()) << "the download never finished";
        // After a timeout the caller still gets a value, so its own checks can go on without
        // reading an empty optional.
        return result.value_or(DownloadResult { true, {} });
    }

    fs::path m_root;
    std::unique_ptr<LoopbackServer> m_server;
    std::shared_ptr<platform::HttpSession> m_session;
    std::string m_archive;
    std::uint64_t m_lastProgress = 0;
};

TEST_F(ArchiveDownloadTest, CompleteDownloadMatchesItsSignedHash)
{
    m_server->standing("/app.tar.zst", { 200, m_archive, ServerAnswer::Ranged });
    auto result = run(plan());
    EXPECT_TRUE(result.ok()) << result.error.description;
    EXPECT_EQ(readFile(plan().partPath), m_archive);
    EXPECT_EQ(m_lastProgress, m_archive.size());
    auto seen = m_server->requestsFor("/app.tar.zst");
    ASSERT_EQ(seen.size(), 1u);
    // With no part on disk the first request must ask for the whole file.
    EXPECT_EQ(seen[0].headers.count("range"), 0u);
    EXPECT_EQ(seen[0].headers["user-agent"], "Zorvanti/1.5.0");
}

TEST_F(ArchiveDownloadTest, EarlyEndKeepsThePartAndTheNextTryResumesWithRange)
{
    // A queued answer serves one request, while a standing one keeps serving, so the interrupted
    // answer is gone when the second run asks.
    m_server->queue("/app.tar.zst", { 200, m_archive, ServerAnswer::CloseAtHalf });
    auto first = run(plan());
    EXPECT_EQ(first.error.code, 4031);
    EXPECT_EQ(first.error.description, "The download ended early.");
    auto kept = fs::file_size(plan().partPath);
    // Strictly between nothing and everything: otherwise the second run would have nothing to
    // resume or nothing left to fetch.
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, m_archive.size());

    m_server->standing("/app.tar.zst", { 200, m_archive, ServerAnswer::Ranged });
    auto second = run(plan());
    EXPECT_TRUE(second.ok()) << second.error.description;
    auto seen = m_server->requestsFor("/app.tar.zst");
    ASSERT_EQ(seen.size(), 2u);
    // The range starts at the first missing byte, which is the kept length: 100000 kept bytes
    // would give "bytes=100000-".
    EXPECT_EQ(seen[1].headers["range"], "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(readFile(plan().partPath), m_archive);
}

// Megabytes, so that the kept prefix and the rest each span many reads, and the hash of the prefix
// is still running when the rest arrives.
TEST_F(ArchiveDownloadTest, LargeArchiveResumedAfterAnEarlyEndMatches)
{
    // Replaced before the first plan() call, because hash, size and part path all follow from it.
    m_archive.clear();
    // 5,243,213 bytes, each taken from bits 13 to 20 of the product. The sequence repeats only
    // after 2 MiB, so misplaced blocks are far easier to notice than with the 251-byte pattern.
    for (std::size_t i = 0; i < (5u << 20) + 333; ++i)
        m_archive += static_cast<char>((i * 2654435761u) >> 13);
    m_server->queue("/app.tar.zst", { 200, m_archive, ServerAnswer::CloseAtHalf });
    EXPECT_EQ(run(plan()).error.code, 4031);
    EXPECT_GT(fs::file_size(plan().partPath), 1u << 20);

    m_server->standing("/app.tar.zst", { 200, m_archive, ServerAnswer::Ranged });
    auto second = run(plan());
    EXPECT_TRUE(second.ok()) << second.error.description;
    EXPECT_EQ(readFile(plan().partPath), m_archive);
    EXPECT_EQ(m_lastProgress, m_archive.size());
    EXPECT_EQ(m_server->requestsFor("/app.tar.zst").size(), 2u);

    // One changed byte in the kept part is caught, and one fresh try mends it.
    std::string damaged = readFile(plan().partPath).substr(0, 3u << 20);
    // The index lies inside the 3 MiB prefix that is kept. Flipping one bit leaves the length
    // alone, so the resumed download looks normal until the hash is compared.
    damaged[2'000'000] ^= 1;
    std::ofstream(plan().partPath, std::ios::binary | std::ios::trunc) << damaged;
    auto third = run(plan());
    EXPECT_TRUE(third.ok()) << third.error.description;
    EXPECT_EQ(readFile(plan().partPath), m_archive);
}

// Every row starts without a part file and ends after one request with no part left. The single
// retry is for a wrong kept prefix, so a bad fresh download must not be repeated.
TEST_F(ArchiveDownloadTest, OutcomesOfHostileAnswers)
{
    std::string other = m_archive;
    // XOR with a non-zero value is certain to change the byte while the size stays right, which
    // leaves the hash as the only thing that can tell.
    other[100] ^= 0x55;
    struct Row {
        const char* name;
        std::vector<ServerAnswer> answers;
        std::int64_t code;
        bool partKept;
        std::size_t requests;
    };
    // The oversized answer has 200,010 bytes where the plan allows 200,000. The held answer sends
    // nothing and runs into the idle timeout of 1 second.
    const Row rows[] = {
        { "other bytes of the same size", { { 200, other } }, 4033, false, 1 },
        { "bytes past the signed size", { { 200, m_archive + "0123456789" } }, 4032, false, 1 },
        { "not found", { { 404, "gone" } }, 4012, false, 1 },
        { "silent server", { { 200, "", ServerAnswer::Hold } }, 4011, false, 1 },
        { "redirect to plain http", { { 302, "", ServerAnswer::Whole, { { "Location", "http://127.0.0.1:1/x" } } } },
            4035, false, 1 },
        { "redirect without a host", { { 302, "", ServerAnswer::Whole, { { "Location", "https:///x" } } } }, 4035,
            false, 1 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(plan().partPath);
        // The server's request log grows across rows, so a row counts its own requests by
        // difference.
        auto before = m_server->requestsFor("/app.tar.zst").size();
        for (const auto& answer : row.answers)
            m_server->queue("/app.tar.zst", answer);
        auto result = run(plan());
        EXPECT_FALSE(result.cancelled);
        EXPECT_EQ(result.error.code, row.code) << result.error.description;
        EXPECT_EQ(fs::exists(plan().partPath), row.partKept);
        EXPECT_EQ(m_server->requestsFor("/app.tar.zst").size() - before, row.requests);
    }
}

TEST_F(ArchiveDownloadTest, StatusSentenceNamesTheStatus)
{
    m_server->queue("/app.tar.zst", { 404, "gone" });
    EXPECT_EQ(run(plan()).error.description, "The update server answered with status 404.");
}

TEST_F(ArchiveDownloadTest, WrongKeptPrefixGetsOneFreshTry)
{
    // The first request resumes at byte 5000 and completes the file with the right length but a
    // wrong hash. The retry must drop the prefix and ask without a range, or the same bad byte
    // would return.
    std::string wrongPrefix = m_archive.substr(0, 5000);
    wrongPrefix[10] ^= 0x01;
    std::ofstream(plan().partPath, std::ios::binary) << wrongPrefix;
    m_server->standing("/app.tar.zst", { 200, m_archive, ServerAnswer::Ranged });
    auto result = run(plan());
    EXPECT_TRUE(result.ok()) << result.error.description;
    auto seen = m_server->requestsFor("/app.tar.zst");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].headers["range"], "bytes=5000-");
    EXPECT_EQ(seen[1].headers.count("range"), 0u);
    EXPECT_EQ(readFile(plan().partPath), m_archive);
}

// A 200 answer to a range request carries the file from byte 0. Appending it to the 7000 kept
// bytes would give 207,000, so the part is restarted within the same request.
TEST_F(ArchiveDownloadTest, WholeAnswerToARangeStartsOver)
{
    std::ofstream(plan().partPath, std::ios::binary) << m_archive.substr(0, 7000);
    m_server->standing("/app.tar.zst", { 200, m_archive });
    auto result = run(plan());
    EXPECT_TRUE(result.ok()) << result.error.description;
    EXPECT_EQ(m_server->requestsFor("/app.tar.zst").size(), 1u);
    EXPECT_EQ(readFile(plan().partPath), m_archive);
}

// From /hop0 there are five redirects before /hop5 delivers the archive. Starting at /hopA adds
// one more, and the sixth is refused with 4035.
TEST_F(ArchiveDownloadTest, HttpsRedirectsAreFollowedUpToFive)
{
    for (int i = 0; i < 5; ++i)
        m_server->standing("/hop" + std::to_string(i),
            { 302, "", ServerAnswer::Whole, { { "Location", "/hop" + std::to_string(i + 1) } } });
    m_server->standing("/hop5", { 200, m_archive });
    m_server->standing("/hopA", { 302, "", ServerAnswer::Whole, { { "Location", m_server->url("/hop0") } } });
    EXPECT_TRUE(run(plan("/hop0")).ok());
    // Both plans share a hash and therefore a part path; without this the second run would begin
    // with the finished file.
    fs::remove(plan().partPath);
    auto tooMany = run(plan("/hopA"));
    EXPECT_EQ(tooMany.error.code, 4035);
    EXPECT_EQ(tooMany.error.description, "The download was redirected to an address that is not allowed.");
}

TEST_F(ArchiveDownloadTest, ARelativeRedirectResolvesAgainstTheAddressThatGaveIt)
{
    // "second" is given by /b/first and so means /b/second. Resolving it against the address the
    // download started from would ask for /a/second, which must see no request.
    m_server->standing("/a/x", { 302, "", ServerAnswer::Whole, { { "Location", m_server->url("/b/first") } } });
    m_server->standing("/b/first", { 302, "", ServerAnswer::Whole, { { "Location", "second" } } });
    m_server->standing("/b/second", { 200, m_archive });
    auto result = run(plan("/a/x"));
    EXPECT_TRUE(result.ok()) << result.error.description;
    EXPECT_EQ(m_server->requestsFor("/b/second").size(), 1u);
    EXPECT_TRUE(m_server->requestsFor("/a/second").empty());
}

TEST_F(ArchiveDownloadTest, CancelKeepsThePart)
{
    m_server->queue("/app.tar.zst", { 200, "", ServerAnswer::Hold });
    std::shared_ptr<ArchiveDownload> download;
    std::optional<DownloadResult> result;
    // A null progress callback is accepted. The loop is pumped by hand here, since cancel() has to
    // come in the middle of the download.
    download = ArchiveDownload::start(m_session, plan(), nullptr, [&](DownloadResult done) { result = done; });
    // Fifty non-blocking turns give the request a chance to get under way before it is cancelled.
    for (int i = 0; i < 50; ++i)
        gtk::iterateMainContext(false);
    download->cancel();
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!result && std::chrono::steady_clock::now() < limit) {
        if (!gtk::iterateMainContext(false))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(result.has_value());
    // Cancelling still reports through the completion callback. The part stays even though the
    // held answer delivered no bytes, unlike the idle timeout, which removes it.
    EXPECT_TRUE(result->cancelled);
    EXPECT_TRUE(fs::exists(plan().partPath));
}

} // namespace
