/*
 * Checks how the program picks its way of running from the command line and what each way then
 * does. The first test calls mode() alone with a table of argument lists. The others go through
 * Entry, whose run() calls main() with factories that count their calls and make fake platforms.
 * Afterwards a test reads which platform was made, how far its clock moved and whether an HTTP
 * session was asked for.
 */
#include "app/ZorvantiMain.h"
#include "app/AppHarness.h"

namespace zv {
namespace {

using Mode = ZorvantiMain::Mode;

// Helper needs exactly three arguments, the flag in its exact lower-case spelling and a path whose
// last part is "ZORVANTI Diagnostics"; a slash at the end is allowed and the path may be relative.
// With the right flag and count but another last part, as in "/x/ZORVANTI Diagnostics/pending",
// the answer is Ignore. A missing folder, a fourth argument or a misspelt flag gives Application.
TEST(ZorvantiMainTest, ChoosesTheModeFromTheCommandLineAlone)
{
    const struct {
        std::vector<std::string> arguments;
        Mode mode;
    } cases[] = {
        { { "zorvanti" }, Mode::Application },
        { { "zorvanti", "--send-diagnostics" }, Mode::Application },
        { { "zorvanti", "--send-diagnostics", "/x/ZORVANTI Diagnostics", "extra" }, Mode::Application },
        { { "zorvanti", "--send-diagnostic", "/x/ZORVANTI Diagnostics" }, Mode::Application },
        { { "zorvanti", "--SEND-DIAGNOSTICS", "/x/ZORVANTI Diagnostics" }, Mode::Application },
        { { "zorvanti", "--send-diagnostics", "/x/ZORVANTI Diagnostics" }, Mode::Helper },
        { { "zorvanti", "--send-diagnostics", "/x/ZORVANTI Diagnostics/" }, Mode::Helper },
        { { "zorvanti", "--send-diagnostics", "ZORVANTI Diagnostics" }, Mode::Helper },
        { { "zorvanti", "--send-diagnostics", "/x/zorvanti diagnostics" }, Mode::Ignore },
        { { "zorvanti", "--send-diagnostics", "/x/ZORVANTI Diagnostics/pending" }, Mode::Ignore },
        { { "zorvanti", "--send-diagnostics", "" }, Mode::Ignore },
    };
    for (const auto& entry : cases) {
        // Names the argument list in a failure message, since all entries fail on the same source
        // line.
        SCOPED_TRACE(::testing::PrintToString(entry.arguments));
        EXPECT_EQ(ZorvantiMain::mode(entry.arguments), entry.mode);
    }
}

// Runs main() with fake platforms, counting which ones it makes.
struct Entry {
    int run(std::vector<std::string> arguments)
    {
        // The pointers lead into the strings of `arguments`, which is taken by value so that the
        // buffers are writable and live until main() returns.
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        ZorvantiMain::Backends backends;
        backends.application = [this] {
            ++applications;
            auto platform = std::make_unique<fake::FakePlatform>();
            // Points the support folder into the temporary folder, away from that of the user who
            // runs the tests.
            platform->fakeSystem().environmentMap()["PNK_APP_SUPPORT"] = temp.path() + "/support";
            // The application ends at once: another copy runs.
            platform->fakeBundle().setIdentifier("com.pennakor.zorvanti");
            platform->fakeApplication().runningCopiesResult() = { { 1 } };
            return platform;
        };
        backends.helper = [this] {
            ++helpers;
            auto platform = std::make_unique<fake::FakePlatform>();
            // The loop and its time are noted before main() gets the platform, so `startTime` is
            // the clock before the loop has served anything.
            helperLoop = &platform->fakeLoop();
            startTime = platform->fakeLoop().now();
            platform->setHttpSessionFactory([this](const platform::HttpConfiguration&) {
                ++sessions;
                return std::shared_ptr<platform::HttpSession>();
            });
            // Entry keeps the fake and main() gets only a wrapper. The vector holds a pointer to
            // the fake, so `helperLoop` stays valid even if the vector grows.
            helperPlatforms.push_back(std::move(platform));
            return std::unique_ptr<platform::Platform>(new ForwardingPlatform(*helperPlatforms.back()));
        };
        return ZorvantiMain::main(static_cast<int>(argv.size()), argv.data(), backends);
    }

    // Lets the test look at the fake after main() has released its platform.
    struct ForwardingPlatform final : platform::Platform {
        explicit ForwardingPlatform(fake::FakePlatform& target)
            : target(target)
        {
        }
        platform::MainLoop& loop() override { return target.loop(); }
        platform::Application& application() override { return target.application(); }
        platform::Dialogs& dialogs() override { return target.dialogs(); }
        platform::Workspace& workspace() override { return target.workspace(); }
        const platform::Bundle& bundle() override { return target.bundle(); }
        platform::Processes& processes() override { return target.processes(); }
        const platform::SystemInfo& system() override { return target.system(); }
        std::shared_ptr<platform::Window> makeWindow() override { return target.makeWindow(); }
        std::shared_ptr<platform::WebView> makeWebView(const platform::WebViewConfiguration& configuration,
            std::weak_ptr<platform::WebViewDelegate> delegate) override
        {
            return target.makeWebView(configuration, std::move(delegate));
        }
        std::shared_ptr<platform::HttpSession> makeHttpSession(
            const platform::HttpConfiguration& configuration) override
        {
            return target.makeHttpSession(configuration);
        }
        std::shared_ptr<platform::UpdateWindow> makeUpdateWindow() override { return target.makeUpdateWindow(); }
        // Not owned: the fake must outlive this wrapper.
        fake::FakePlatform& target;
    };

    test::TempFolder temp;
    int applications = 0;
    int helpers = 0;
    int sessions = 0;
    fake::FakeMainLoop* helperLoop = nullptr;
    double startTime = 0;
    // The session factory inside these fakes holds `this`, so an Entry must not be copied or moved
    // after run().
    std::vector<std::unique_ptr<fake::FakePlatform>> helperPlatforms;
};

TEST(ZorvantiMainTest, HelperModeServesTheLoopForSeventeenSecondsAndCreatesNothing)
{
    Entry entry;
    auto folder = entry.temp.path() + "/ZORVANTI Diagnostics";
    EXPECT_EQ(entry.run({ "zorvanti", "--send-diagnostics", folder }), 0);
    EXPECT_EQ(entry.helpers, 1);
    EXPECT_EQ(entry.applications, 0);
    // Stops here if no helper platform was made, as the next check reads through this pointer.
    ASSERT_TRUE(entry.helperLoop);
    EXPECT_EQ(entry.helperLoop->now() - entry.startTime, ZorvantiMain::kHelperLinger);
    // An empty queue: no upload, and no folder or file was made.
    EXPECT_EQ(entry.sessions, 0);
    EXPECT_FALSE(std::filesystem::exists(folder));
}

// The lower-case folder name selects Ignore: main() still returns 0 but calls neither factory.
TEST(ZorvantiMainTest, HelperLineWithAnotherFolderNameEndsAtOnceWithoutAnyPlatform)
{
    Entry entry;
    EXPECT_EQ(entry.run({ "zorvanti", "--send-diagnostics", entry.temp.path() + "/zorvanti diagnostics" }), 0);
    EXPECT_EQ(entry.helpers, 0);
    EXPECT_EQ(entry.applications, 0);
    EXPECT_TRUE(std::filesystem::is_empty(entry.temp.path()));
}

// The flag without a folder makes two arguments, not three, so this is an ordinary start.
TEST(ZorvantiMainTest, AnyOtherCommandLineRunsTheApplication)
{
    Entry entry;
    EXPECT_EQ(entry.run({ "zorvanti", "--send-diagnostics" }), 0);
    EXPECT_EQ(entry.applications, 1);
    EXPECT_EQ(entry.helpers, 0);
}

} // namespace
} // namespace zv
