// A web process that never comes up: the load it was asked for never starts, and the load's
// deadline, counted from the request, still ends it as a time-out. The extension folder
// (ZORVANTI_WEB_EXTENSION_DIR, set by the test's environment) holds only an extension whose
// initialisation blocks while a "hold" file lies beside it.
#include "../platform_gtk/GtkTestSupport.h"
#include "platform/gtk/GtkWebView.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace zv;
using platform::Error;

// Records the outcome of loads; every page request is refused.
class LoadRecorder final : public platform::WebViewDelegate {
public:
    std::vector<Error> failures;
    int finished = 0;

    void decidePolicyForNavigationAction(platform::WebView&, const platform::NavigationAction&,
        std::function<void(platform::NavigationActionPolicy)> decision) override
    {
        decision(platform::NavigationActionPolicy::Allow);
    }
    void decidePolicyForNavigationResponse(platform::WebView&, const platform::NavigationResponse&,
        std::function<void(platform::NavigationResponsePolicy)> decision) override
    {
        decision(platform::NavigationResponsePolicy::Allow);
    }
    void requestMediaCapturePermission(platform::WebView&, const platform::MediaCaptureRequest&,
        std::function<void(platform::PermissionDecision)> decision) override
    {
        decision(platform::PermissionDecision::Deny);
    }
    void runOpenPanel(platform::WebView&, const platform::OpenPanelParameters&, const platform::FrameInfo&,
        std::function<void(std::optional<std::vector<std::string>>)> completion) override
    {
        completion(std::nullopt);
    }
    void runJavaScriptConfirmPanel(platform::WebView&, const std::string&, const platform::FrameInfo&,
        std::function<void(bool)> completion) override
    {
        completion(false);
    }
    void runJavaScriptAlertPanel(
        platform::WebView&, const std::string&, const platform::FrameInfo&, std::function<void()> completion) override
    {
        completion();
    }
    void didFinishNavigation(platform::WebView&) override { ++finished; }
    void didFailProvisionalNavigation(platform::WebView&, const Error& error) override { failures.push_back(error); }
    void webContentProcessDidTerminate(platform::WebView&) override { }
    void didReceiveScriptMessage(const platform::ScriptMessage&) override { }
    void didReceiveScriptMessageWithReply(const platform::ScriptMessage&, platform::ReplyHandler) override { }
    void navigationDidBecomeDownload(platform::WebView&, std::shared_ptr<platform::Download>) override { }
    void decideDownloadDestination(
        platform::Download&, const std::string&, std::function<void(std::optional<std::string>)> completion) override
    {
        completion(std::nullopt);
    }
    void downloadDidFinish(platform::Download&) override { }
    void downloadDidFail(platform::Download&, const Error&) override { }
};

// Keeps the web process from coming up while it exists.
class HoldFile {
public:
    HoldFile()
        : m_path(std::string(g_getenv("ZORVANTI_WEB_EXTENSION_DIR")) + "/hold")
    {
        g_file_set_contents(m_path.c_str(), "", 0, nullptr);
    }
    ~HoldFile() { g_unlink(m_path.c_str()); }

private:
    std::string m_path;
};

TEST(StalledLoadTest, LoadThatNeverStartsTimesOutAtItsDeadline)
{
    gtk_init();
    HoldFile hold;
    auto recorder = std::make_shared<LoadRecorder>();
    auto view = gtk::makeGtkWebView(platform::WebViewConfiguration {}, recorder);
    auto started = std::chrono::steady_clock::now();

    view->load("http://127.0.0.1:9/", 1.0);

    ASSERT_TRUE(gtk::testing::runUntil([&] { return !recorder->failures.empty(); }, 20));
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(recorder->failures[0].code, Error::kTimedOut);
    EXPECT_GE(elapsed, 0.9);
    // Stopping the load that never started reports nothing more.
    gtk::testing::spin(0.5);
    EXPECT_EQ(recorder->failures.size(), 1u);
    EXPECT_EQ(recorder->finished, 0);
}

} // namespace
