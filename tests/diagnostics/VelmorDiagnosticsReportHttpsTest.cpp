/*
 * Follows a hand-made report from its creation to the service, once through the editor's action
 * messages and once through the report window. In both flows the report is composed first, and its
 * id is then given to the server as the one to accept. The tests go on to send it, wait for the
 * accepted status and check what the server received. The service host must therefore be set after
 * the report exists but before it is sent.
 */
#include "DiagnosticsFixture.h"
#include "HttpsServer.h"

#include "platform/gtk/GlibPump.h"
#include "platform/gtk/GtkHttpSession.h"

namespace zv::testing {

using nlohmann::json;

// Hand-made reports from the editor's actions and from the report window, delivered through the
// real libsoup client to a real HTTPS server on loopback; the clock and the dialogs are fake.
class VelmorDiagnosticsReportHttpsTest : public VelmorDiagnosticsTest {
protected:
    void SetUp() override
    {
        VelmorDiagnosticsTest::SetUp();
        platform.setHttpSessionFactory(
            [](const platform::HttpConfiguration& configuration) { return gtk::makeGtkHttpSession(configuration); });
        platform.fakeLoop().addPump([] { return gtk::iterateMainContext(false); });
        platform::HttpConfiguration configuration;
        // The server member is constructed before SetUp runs, so its certificate path is already
        // available here.
        configuration.trustedCertificates = server.certificate();
        diagnostics = std::make_unique<VelmorDiagnostics>(platform, root(), engineLog(), configuration);
    }

    // Waits in real time until the delivery status reads `status`.
    bool waitForStatus(const std::string& status)
    {
        // Waits for one exact text, so a passing intermediate status does not end the wait.
        // Returns false if the text has not appeared within the limit.
        return platform.fakeLoop().runUntil([&] { return diagnostics->lastStatus() == status; }, 20);
    }

    // A description that holds a secret, a path in the home folder and an e-mail address.
    std::string privateDescription() const
    {
        // The comma straight after the path is swallowed when the path is redacted, which is why
        // the expected text reads "for [redacted] reply to" with no comma.
        return "Export failed: Bearer abcdef0123456789 for " + folder.path()
            + "/Projects/film.zvp, reply to me@example.com";
    }

    HttpsServer server { folder.path() };
};

TEST_F(VelmorDiagnosticsReportHttpsTest, EditorPreviewThenSendReachesTheServiceAndStatusFollows)
{
    // The contact "me@" is not a complete address, so it is dropped from the report and does not
    // block the preview.
    json report = diagnostics->reportAction(
        { { "id", "1" }, { "action", "preview" }, { "description", privateDescription() }, { "contact", "me@" } });
    ASSERT_TRUE(report.contains("id"));
    std::string id = report["id"];
    EXPECT_EQ(report["description"], "Export failed: [redacted] for [redacted] reply to [redacted]");
    EXPECT_FALSE(report.contains("contact"));

    // The preview is what supplies the id; the server has a single answer prepared, for that id.
    diagnostics->setServiceHost(server.start(json::array({ HttpsServer::accepting(id) })));
    // The reply comes back before delivery has finished, so it only promises sending. The outcome
    // has to be read later through the status action.
    EXPECT_EQ(diagnostics->reportAction({ { "id", "2" }, { "action", "send" }, { "report_id", id } }),
        (json { { "message", "Report saved. Sending to support…" }, { "id", id } }));
    ASSERT_TRUE(waitForStatus("Report accepted by support: " + id));
    EXPECT_EQ(diagnostics->reportAction({ { "id", "3" }, { "action", "status" } }),
        (json { { "message", "Report accepted by support: " + id } }));

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    json sent = json::parse(seen[0]["body"].get<std::string>());
    EXPECT_EQ(sent["id"], id);
    EXPECT_EQ(sent["event"], "manual");
    // What the user saw in the preview is what goes out.
    EXPECT_EQ(sent["description"], report["description"]);
    EXPECT_TRUE(diagnostics->queued().empty());

    // Delivered: a second send queues nothing and sends nothing.
    EXPECT_EQ(diagnostics->reportAction({ { "action", "send" }, { "report_id", id } }),
        (json { { "message", "Report accepted by support. Thank you!" }, { "id", id } }));
    EXPECT_TRUE(diagnostics->queued().empty());
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(VelmorDiagnosticsReportHttpsTest, ReportWindowSendReachesTheServiceAndTheNextWindowShowsIt)
{
    auto& dialogs = platform.fakeDialogs();
    std::string id;
    // The hook runs while an alert is open, which is the only moment in this flow when the id is
    // known and nothing has been sent yet. Alerts other than the review are ignored.
    dialogs.setWhileModalAlert([&](const platform::AlertSpec& alert) {
        if (alert.message != "Review diagnostic report")
            return;
        // The server learns the report it will accept from the review.
        id = json::parse(std::get<platform::ReadOnlyText>(alert.accessory.at(0)).text)["id"];
        diagnostics->setServiceHost(server.start(json::array({ HttpsServer::accepting(id) })));
    });
    // Responses are used in the order queued: the filled-in form, then the review, then the
    // closing notice. The form's values are matched by position, so they must follow the order of
    // its controls.
    dialogs.queueAlertResponse(platform::kAlertFirstButton,
        { platform::Checkbox { "", false }, platform::TextArea { "", privateDescription(), 0, 0 },
            platform::TextField { "", "me@example.com" } });
    dialogs.queueAlertResponse(platform::kAlertFirstButton);
    dialogs.queueAlertResponse(platform::kAlertFirstButton);
    diagnostics->showReport();
    // Only the hook fills the id, so an empty one means that the review never appeared.
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(dialogs.alertsShown().back().message, "Report queued");
    ASSERT_TRUE(waitForStatus("Report accepted by support: " + id));

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    json sent = json::parse(seen[0]["body"].get<std::string>());
    EXPECT_EQ(sent["id"], id);
    // The address survives in the contact field, where the user gave it on purpose, while the same
    // address inside the description is redacted.
    EXPECT_EQ(sent["contact"], "me@example.com");
    EXPECT_EQ(sent["description"], "Export failed: [redacted] for [redacted] reply to [redacted]");

    dialogs.setWhileModalAlert({});
    // The window is opened again just to read its text, and the second button leaves it without
    // sending another report.
    dialogs.queueAlertResponse(platform::kAlertSecondButton);
    diagnostics->showReport();
    EXPECT_TRUE(dialogs.alertsShown().back().informativeText.ends_with("\n\nReport accepted by support: " + id));
}

} // namespace zv::testing
