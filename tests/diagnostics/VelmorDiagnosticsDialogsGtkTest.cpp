#include "DiagnosticsFixture.h"
#include "HttpsServer.h"

#include "platform/gtk/GtkDialogsTesting.h"
#include "platform/gtk/GtkPlatform.h"
#include "platform_gtk/RealKeys.h"

#include <functional>
#include <map>

namespace zv::testing {

using nlohmann::json;
namespace hooks = gtk::testing;

// The consent question, the report window and the review alert on the real GTK backend, driven
// through its test hooks from a timer that keeps firing inside the nested modal loops, as a
// person would: the alerts, the save chooser and the HTTPS delivery are all real.
class VelmorDiagnosticsDialogsGtkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform = gtk::makeGtkPlatform(
            "com.pennakor.zorvanti.tests.reports", folder.path() + "/Zorvanti.app/Contents/MacOS/zorvanti");
        platform::HttpConfiguration configuration;
        configuration.trustedCertificates = server.certificate();
        diagnostics = std::make_unique<VelmorDiagnostics>(*platform, root(), std::nullopt, configuration);
        std::filesystem::create_directories(screenshots());
        driver = platform->loop().every(
            0.05, [this] { tick(); }, platform::TimerMode::Common);
    }

    void TearDown() override { driver->invalidate(); }

    std::string root() const { return folder.path() + "/ZORVANTI Diagnostics"; }
    static std::string screenshots() { return std::string(ZV_BINARY_DIR) + "/screenshots"; }

    // What the person does with the alert whose message is the key, once it has been on screen
    // for a few ticks (so that it is laid out and drawn). "save chooser" is the save chooser.
    std::map<std::string, std::function<void()>> actions;
    std::vector<std::string> seen;

    void tick()
    {
        auto messages = hooks::visibleAlertMessages();
        std::string current = hooks::saveChooserName() ? "save chooser" : messages.empty() ? "" : messages.back();
        if (current != m_current) {
            m_current = current;
            m_ticks = 0;
            return;
        }
        if (current.empty() || ++m_ticks != 6)
            return;
        seen.push_back(current);
        // The next alert may carry the same message: it is waited for afresh.
        m_current.clear();
        auto action = actions.find(current);
        if (action == actions.end()) {
            ADD_FAILURE() << "Nothing to do with \"" << current << "\"";
            hooks::pressAlertButton(0);
            return;
        }
        action->second();
    }

    // Runs the real loop until `done` holds or `seconds` pass.
    bool runUntil(const std::function<bool()>& done, double seconds)
    {
        for (double waited = 0; !done() && waited < seconds; waited += 0.05)
            platform->loop().runFor(0.05);
        return done();
    }

    // Real key presses into the newest alert through the X server; the focus decides where they go.
    void typeKeys(const std::vector<std::string>& keys)
    {
        ::GtkWindow* window = hooks::newestAlertWindow();
        ASSERT_NE(window, nullptr);
        EXPECT_TRUE(hooks::typeKeys(window, keys,
            [this](const std::function<bool()>& done, double seconds) { return runUntil(done, seconds); }));
    }

    // With the focus on the button titled `from`, Shift+Tab moves it to `to`, and Return follows.
    void shiftTabThenReturn(const std::string& from, const std::string& to)
    {
        EXPECT_EQ(hooks::alertFocusedTitle(), from);
        typeKeys({ "shift+Tab" });
        EXPECT_TRUE(runUntil([&] { return hooks::alertFocusedTitle() == to; }, 2));
        typeKeys({ "Return" });
    }

    void screenshot(const std::string& name)
    {
        std::string path = screenshots() + "/" + name;
        EXPECT_TRUE(hooks::saveAlertImage(path)) << path;
        EXPECT_GT(std::filesystem::file_size(path), 1000u) << path;
    }

    TemporaryFolder folder;
    HttpsServer server { folder.path() };
    std::unique_ptr<platform::Platform> platform;
    std::unique_ptr<VelmorDiagnostics> diagnostics;
    std::shared_ptr<platform::Timer> driver;

private:
    std::string m_current;
    int m_ticks = 0;
};

TEST_F(VelmorDiagnosticsDialogsGtkTest, ConsentQuestionOnScreenAndEscapeMeansNotNow)
{
    actions["Help improve ZORVANTI?"] = [] { EXPECT_TRUE(hooks::sendKeyToAlert("Escape")); };
    diagnostics->askConsent();
    EXPECT_EQ(seen, (std::vector<std::string> { "Help improve ZORVANTI?" }));
    EXPECT_FALSE(diagnostics->enabled());
    EXPECT_EQ(readJson(root() + "/consent.json"), (json { { "enabled", false } }));

    std::filesystem::remove(root() + "/consent.json");
    actions["Help improve ZORVANTI?"] = [this] {
        screenshot("consent-question.png");
        EXPECT_TRUE(hooks::pressAlertButton(1));
    };
    diagnostics->askConsent();
    EXPECT_TRUE(diagnostics->enabled());
    EXPECT_TRUE(hooks::visibleAlertMessages().empty());
}

TEST_F(VelmorDiagnosticsDialogsGtkTest, ReturnOnAFocusedButtonAnswersThatButton)
{
    // The consent question: the focus moved to "Enable automatic reports", then Return.
    actions["Help improve ZORVANTI?"] = [this] { shiftTabThenReturn("Not now", "Enable automatic reports"); };
    diagnostics->askConsent();
    EXPECT_EQ(seen, (std::vector<std::string> { "Help improve ZORVANTI?" }));
    EXPECT_TRUE(diagnostics->enabled());

    // The review alert: the focus moved to "Cancel", then Return sends nothing.
    // Delivery, if anything were sent, goes to the loopback server.
    diagnostics->setServiceHost(server.start(json::array()));
    actions["Report a problem"] = [this] {
        EXPECT_TRUE(hooks::setAlertText(1, "It stopped."));
        EXPECT_TRUE(hooks::setAlertText(2, "me@example.org"));
        EXPECT_TRUE(hooks::pressAlertButton(0));
    };
    actions["Review diagnostic report"] = [this] { shiftTabThenReturn("Send report", "Cancel"); };
    diagnostics->showReport();
    EXPECT_EQ(
        seen, (std::vector<std::string> { "Help improve ZORVANTI?", "Report a problem", "Review diagnostic report" }));
    EXPECT_TRUE(diagnostics->queued().empty());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(VelmorDiagnosticsDialogsGtkTest, ReportWindowReviewAndSaveOnScreen)
{
    std::string description = "It froze. password=hunter22 in " + folder.path() + "/Movies/a.mov, mail a@b.cd";
    std::string reviewed;
    std::string saved = folder.path() + "/chosen.json";
    writeText(root() + "/consent.json", R"({"enabled": true})");

    actions["Report a problem"] = [&] {
        auto accessory = hooks::alertAccessorySize();
        ASSERT_TRUE(accessory);
        EXPECT_EQ(accessory->width, 500);
        EXPECT_EQ(accessory->height, 170);
        auto checkbox = hooks::alertControlSize(0);
        auto field = hooks::alertControlSize(1);
        auto contact = hooks::alertControlSize(2);
        ASSERT_TRUE(checkbox && field && contact);
        EXPECT_EQ(checkbox->width, 500);
        EXPECT_EQ(field->width, 500);
        EXPECT_EQ(field->height, 80);
        EXPECT_EQ(contact->width, 500);
        EXPECT_GE(contact->height, 26);
        // Both placeholders show on the empty fields.
        EXPECT_EQ(hooks::alertPlaceholder(1), "What happened? What did you expect? (optional)");
        EXPECT_EQ(hooks::alertPlaceholder(2), "Email for a reply (optional; included only in this report)");
        screenshot("report-window.png");

        EXPECT_TRUE(hooks::setAlertText(1, description));
        EXPECT_TRUE(hooks::setAlertText(2, "a@b.cd"));
        EXPECT_TRUE(hooks::setAlertCheckbox(0, false));
        EXPECT_EQ(hooks::alertPlaceholder(1), "");
        // The description field has the focus, and Return there is a line break, not an answer.
        EXPECT_FALSE(hooks::sendKeyToAlert("Return"));
        EXPECT_EQ(hooks::visibleAlertMessages(), std::vector<std::string> { "Report a problem" });
        EXPECT_TRUE(hooks::pressAlertButton(0));
    };
    actions["Review diagnostic report"] = [&] {
        reviewed = hooks::alertText(0).value_or("");
        EXPECT_EQ(hooks::alertTextIsMonospaced(0), true);
        EXPECT_EQ(hooks::alertTextFontPixels(0), 11);
        auto size = hooks::alertControlSize(0);
        ASSERT_TRUE(size);
        EXPECT_EQ(size->width, 550);
        EXPECT_EQ(size->height, 320);
        screenshot("review-alert.png");
        EXPECT_TRUE(hooks::pressAlertButton(2));
    };
    actions["save chooser"] = [&] {
        EXPECT_EQ(hooks::saveChooserName(), "zorvanti-diagnostic.json");
        EXPECT_TRUE(hooks::answerSaveChooser(saved));
    };
    diagnostics->showReport();

    EXPECT_EQ(seen, (std::vector<std::string> { "Report a problem", "Review diagnostic report", "save chooser" }));
    // The box was unticked: consent is off now.
    EXPECT_FALSE(diagnostics->enabled());
    json report = json::parse(reviewed);
    EXPECT_EQ(report.dump(2), reviewed);
    EXPECT_EQ(report["description"], "It froze. [redacted] in [redacted] mail [redacted]");
    EXPECT_EQ(report["contact"], "a@b.cd");
    EXPECT_EQ(readText(saved), reviewed);
    EXPECT_TRUE(diagnostics->queued().empty());
}

TEST_F(VelmorDiagnosticsDialogsGtkTest, ReportWindowSendReachesTheServiceOnScreen)
{
    std::string id;
    actions["Report a problem"] = [] { EXPECT_TRUE(hooks::pressAlertButton(0)); };
    actions["Review diagnostic report"] = [&] {
        id = json::parse(hooks::alertText(0).value_or("{}")).value("id", "");
        diagnostics->setServiceHost(server.start(json::array({ HttpsServer::accepting(id) })));
        EXPECT_TRUE(hooks::pressAlertButton(0));
    };
    actions["Report queued"] = [&] {
        screenshot("report-queued.png");
        EXPECT_TRUE(hooks::sendKeyToAlert("Return"));
    };
    diagnostics->showReport();
    EXPECT_EQ(seen, (std::vector<std::string> { "Report a problem", "Review diagnostic report", "Report queued" }));
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(runUntil([&] { return diagnostics->lastStatus() == "Report accepted by support: " + id; }, 20))
        << diagnostics->lastStatus();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(json::parse(server.requests()[0]["body"].get<std::string>())["id"], id);
}

} // namespace zv::testing
