/*
 * Checks how queued diagnostic reports fare against a TLS server that replies from a prepared list
 * of answers. Set-up makes a short-lived certificate and joins the real HTTP client to the fake
 * main loop. A typical test queues a report, starts the Python server as a child process, builds a
 * diagnostics object aimed at its port, flushes once, and then compares the status text, the queue
 * and the server's request log. The server starts before the object is built because its port
 * becomes part of the service host.
 */
#include "DiagnosticsFixture.h"

#include "platform/gtk/GlibPump.h"
#include "platform/gtk/GtkHttpSession.h"
#include "support/ClosedPort.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zv::testing {

using nlohmann::json;

namespace {

// Wrong answers, a timeout, a refused connection and an untrusted certificate are all expected to
// end in this same status.
constexpr const char* kRetryText
    = "Report saved on this Mac. Delivery will retry while the app is open or next time it starts.";

// Runs a program found through PATH, waits for it and returns its exit code. The child exits with
// 127 if the program cannot be started, so a missing tool shows up as a non-zero result.
int run(const std::vector<std::string>& arguments)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        // Both output streams go to /dev/null so that the tool's chatter stays out of the test
        // log.
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code; -1 keeps that case distinct from success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

// Delivery against a real HTTPS server on loopback, through the real libsoup client, with the
// fake clock for everything else.
class VelmorDiagnosticsHttpsTest : public VelmorDiagnosticsTest {
protected:
    void SetUp() override
    {
        VelmorDiagnosticsTest::SetUp();
        certificate = folder.path() + "/cert.pem";
        key = folder.path() + "/key.pem";
        // The self-signed certificate serves as the server's identity and also as the client's
        // trust anchor. The client connects by address, so the IP must be in subjectAltName for
        // the host check to pass. The key is left unencrypted, so loading it needs no passphrase.
        ASSERT_EQ(run({ "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-nodes", "-keyout", key, "-out", certificate, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                      "subjectAltName=IP:127.0.0.1" }),
            0);
        platform.setHttpSessionFactory(
            [](const platform::HttpConfiguration& configuration) { return gtk::makeGtkHttpSession(configuration); });
        // libsoup delivers its results through the GLib main context. Without this pump the fake
        // loop would never dispatch them and each wait would run into its limit.
        platform.fakeLoop().addPump([] { return gtk::iterateMainContext(false); });
    }

    void TearDown() override
    {
        // Only a positive pid may be signalled, as kill with -1 addresses every process the user
        // can reach. The waitpid call reaps the child so that no zombie is left.
        if (server > 0) {
            ::kill(server, SIGKILL);
            ::waitpid(server, nullptr, 0);
        }
    }

    // Starts the server with its queue of answers and returns its port.
    int startServer(const json& answers)
    {
        std::string portFile = folder.path() + "/port";
        std::vector<std::string> arguments
            = { "python3", std::string(ZV_SOURCE_DIR) + "/tests/fixtures/https_server.py", "--cert", certificate,
                  "--key", key, "--port-file", portFile, "--log", log(), "--answers", answers.dump() };
        server = ::fork();
        if (server == 0) {
            std::vector<char*> argv;
            for (const auto& argument : arguments)
                argv.push_back(const_cast<char*>(argument.c_str()));
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        // The port file is the sign that the server is ready. The wait ends after 200 rounds of 50
        // ms, about 10 seconds; if there is still no number to read, stoi throws and the test
        // fails.
        for (int i = 0; i < 200 && !exists(portFile); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return std::stoi(readText(portFile));
    }

    std::string log() const { return folder.path() + "/requests.log"; }

    // Parses the log as one JSON object per line, in the order in which the server wrote them.
    std::vector<json> requestsSeen() const
    {
        std::vector<json> requests;
        std::istringstream lines(readText(log()));
        for (std::string line; std::getline(lines, line);)
            requests.push_back(json::parse(line));
        return requests;
    }

    // Replaces any earlier diagnostics object with one that trusts the test certificate. The
    // default timeout of 15 is below the limit of 20 in deliver, so a silent server is reported as
    // a timeout before the wait gives up.
    VelmorDiagnostics& makeFor(int port, double timeout = 15)
    {
        platform::HttpConfiguration configuration;
        configuration.timeout = timeout;
        configuration.trustedCertificates = certificate;
        diagnostics = std::make_unique<VelmorDiagnostics>(platform, root(), std::nullopt, configuration);
        diagnostics->setServiceHost("127.0.0.1:" + std::to_string(port));
        return *diagnostics;
    }

    // Flushes once and waits (in real time) for the answer.
    void deliver()
    {
        // Read before the flush so that a change made during the call itself also counts. The wait
        // ends on any change, so callers must still check which status was reached.
        std::string before = diagnostics->lastStatus();
        diagnostics->flush();
        ASSERT_TRUE(platform.fakeLoop().runUntil([&] { return diagnostics->lastStatus() != before; }, 20));
    }

    std::string certificate;
    std::string key;
    // Stays -1 until startServer forks, which makes TearDown do nothing in tests that start no
    // server.
    pid_t server = -1;
};

TEST_F(VelmorDiagnosticsHttpsTest, AcceptedReportIsRecordedAndRemoved)
{
    json report = makeReport(uuid(1), "manual", now());
    report["description"] = "mail me at a@b.cd";
    queue(report);
    int port = startServer(
        json::array({ { { "status", 202 }, { "body", json { { "accepted", true }, { "id", uuid(1) } }.dump() } } }));
    auto& diagnostics = makeFor(port);
    deliver();

    EXPECT_EQ(diagnostics.lastStatus(), "Report accepted by support: " + uuid(1));
    EXPECT_TRUE(diagnostics.queued().empty());
    EXPECT_TRUE(readJson(rootFile("sent.json")).contains("id:" + uuid(1)));
    auto seen = requestsSeen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["path"], "/wp-json/zorvanti/v1/diagnostics");
    EXPECT_EQ(seen[0]["headers"]["Content-Type"], "application/json");
    // The stored report still holds the address, so this shows that sanitising happens on the way
    // out and that the body is exactly the sanitised dump.
    EXPECT_EQ(seen[0]["body"], diagnostics.sanitized(report)->dump());
    EXPECT_EQ(json::parse(seen[0]["body"].get<std::string>())["description"], "mail me at [redacted]");
}

TEST_F(VelmorDiagnosticsHttpsTest, WrongAnswersAreFailedAttempts)
{
    // Each answer breaks one condition of acceptance: the status must be 202, the returned id must
    // match the report sent, and a redirect does not count as an answer from the service.
    struct Case {
        const char* name;
        json answer;
    } cases[] = {
        { "200 instead of 202",
            { { "status", 200 }, { "body", json { { "accepted", true }, { "id", uuid(1) } }.dump() } } },
        { "wrong id", { { "status", 202 }, { "body", json { { "accepted", true }, { "id", uuid(2) } }.dump() } } },
        { "redirect not followed",
            { { "status", 301 }, { "body", "" },
                { "headers", { { "Location", "/wp-json/zorvanti/v1/elsewhere" } } } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stops the previous case's server before starting another; in the first round there is
        // none. A leftover port file would make startServer return the old port at once, and a
        // leftover log would spoil the request count.
        TearDown();
        std::filesystem::remove(log());
        std::filesystem::remove(folder.path() + "/port");
        std::filesystem::remove_all(root());
        queue(makeReport(uuid(1), "manual", now()));
        // A second answer would accept a followed redirect.
        int port = startServer(json::array(
            { c.answer, { { "status", 202 }, { "body", json { { "accepted", true }, { "id", uuid(1) } }.dump() } } }));
        auto& diagnostics = makeFor(port);
        deliver();
        EXPECT_EQ(diagnostics.lastStatus(), kRetryText);
        EXPECT_EQ(queuedNames(), (std::vector<std::string> { uuid(1) + ".json" }));
        // A followed redirect would show up here as a second request.
        EXPECT_EQ(requestsSeen().size(), 1u);
        EXPECT_FALSE(exists(rootFile("sent.json")));
    }
}

TEST_F(VelmorDiagnosticsHttpsTest, ServerThatNeverAnswersTimesOut)
{
    queue(makeReport(uuid(1), "manual", now()));
    int port = startServer(json::array({ { { "hang", true } } }));
    auto& diagnostics = makeFor(port, 1);
    // Measured with the real clock, since the fake one says nothing about time spent on the
    // network. The bound of 10 seconds lies between the timeout of 1 set here and the default of
    // 15, so it proves that the configured value is used.
    auto started = std::chrono::steady_clock::now();
    deliver();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(diagnostics.lastStatus(), kRetryText);
    EXPECT_EQ(diagnostics.queued().size(), 1u);
}

TEST_F(VelmorDiagnosticsHttpsTest, RefusedConnectionIsAFailedAttemptThatBacksOff)
{
    queue(makeReport(uuid(1), "manual", now()));
    auto& diagnostics = makeFor(fake::closedLoopbackPort());
    deliver();
    EXPECT_EQ(diagnostics.lastStatus(), kRetryText);
    EXPECT_EQ(diagnostics.queued().size(), 1u);
    // Inside the back-off no new attempt starts.
    platform.fakeLoop().advanceClock(29);
    diagnostics.flush();
    platform.fakeLoop().runUntilIdle();
    // One configuration was recorded by the first attempt; a second attempt would have asked for
    // another session and made this 2.
    EXPECT_EQ(platform.httpConfigurations().size(), 1u);
}

TEST_F(VelmorDiagnosticsHttpsTest, UntrustedCertificateFails)
{
    queue(makeReport(uuid(1), "manual", now()));
    int port = startServer(
        json::array({ { { "status", 202 }, { "body", json { { "accepted", true }, { "id", uuid(1) } }.dump() } } }));
    // Built without a configuration, so the test certificate is not trusted. The server's answer
    // is one that would otherwise be accepted, which leaves the TLS check as the reason for
    // failure.
    diagnostics = std::make_unique<VelmorDiagnostics>(platform, root(), std::nullopt);
    diagnostics->setServiceHost("127.0.0.1:" + std::to_string(port));
    deliver();
    EXPECT_EQ(diagnostics->lastStatus(), kRetryText);
    EXPECT_EQ(diagnostics->queued().size(), 1u);
}

} // namespace zv::testing
