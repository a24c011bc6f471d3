/*
 * Follows an engine from its launch to the loaded editor. A launch starts a repeating timer and a
 * watch on the handshake file, and both lead to the same check: the start limit first, then the
 * file's form and pid. A valid handshake opens a web view on the local address and ends timer and
 * watch together, as do a passed limit, an engine's end and a quit. The parser is tested on its
 * own first, then the whole path with real child processes and a fake clock, including Try Again
 * after a failure.
 */
#include "app/AppHarness.h"
#include "supervisor/LaunchInfo.h"

#include <csignal>
#include <functional>

namespace zv {
namespace {

using test::AppHarness;

TEST(LaunchInfoTest, AcceptsOnlyACompleteObjectOfTheCurrentEngine)
{
    // The expected pid is 42 throughout. Unknown extra keys are allowed, but a wrong type, a
    // missing key or a text cut short gives an empty result. The last pid is 2^64 - 1, which no
    // signed 64-bit number can hold.
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        { R"({"pid": 42, "port": 8000, "token": "abc"})", true },
        { R"({"pid": 42, "port": 8000, "token": "abc", "extra": [1, 2]})", true },
        { R"({"pid": 43, "port": 8000, "token": "abc"})", false },
        { R"({"pid": "42", "port": 8000, "token": "abc"})", false },
        { R"({"pid": 42, "port": 8000.5, "token": "abc"})", false },
        { R"({"pid": 42, "port": "8000", "token": "abc"})", false },
        { R"({"pid": 42, "port": 8000, "token": 7})", false },
        { R"({"pid": 42, "port": 8000})", false },
        { R"({"pid": 42, "port": 8000, "tok)", false },
        { R"([42, 8000, "abc"])", false },
        { R"("launch")", false },
        { "", false },
        { R"({"pid": 18446744073709551615, "port": 8000, "token": "abc"})", false },
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.text);
        auto info = LaunchInfo::parse(entry.text, 42);
        EXPECT_EQ(info.has_value(), entry.valid);
    }
    // The token is kept as written, with its space and number sign unescaped, and the origin
    // leaves it out.
    auto info = LaunchInfo::parse(R"({"pid": 42, "port": 8000, "token": "a b#c"})", 42);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->token, "a b#c");
    EXPECT_EQ(info->origin(), "http://127.0.0.1:8000/");
}

TEST(LaunchInfoTest, GivesNoOriginForAPortNoAddressCanHold)
{
    // The port is held wider than 16 bits so that it can be tested before use. Cut to 16 bits,
    // 65536 and 2^40 would both become 0 and -1 would become 65535, and all would pass as ports.
    for (long long port : { -1LL, 65536LL, 1LL << 40 }) {
        SCOPED_TRACE(port);
        EXPECT_FALSE((LaunchInfo { 1, port, "t" }.origin()));
    }
    // Both ends of the range, 0 and 65535, still give an origin.
    EXPECT_EQ((LaunchInfo { 1, 0, "t" }.origin()), "http://127.0.0.1:0/");
    EXPECT_EQ((LaunchInfo { 1, 65535, "t" }.origin()), "http://127.0.0.1:65535/");
}

TEST(LaunchInfoTest, ReadsNeitherHugeNorDeeplyNestedFilesIntoAHandshake)
{
    test::TempFolder temp;
    auto path = temp.path() + "/launch.json";
    // Well formed and with the right pid, so only its size speaks against this file.
    test::writeFile(path, R"({"pid": 42, "port": 1, "token": ")" + std::string(200000, 'x') + "\"}");
    EXPECT_FALSE(LaunchInfo::read(path, 42, VelmorApp::kLargestHandshake));
    // 60,000 levels of nesting could exhaust the stack of a parser that calls itself for each
    // bracket. Here they must simply give an empty result.
    test::writeFile(path, std::string(60000, '[') + std::string(60000, ']'));
    EXPECT_FALSE(LaunchInfo::read(path, 42, VelmorApp::kLargestHandshake));
    // The counterpart: a small file at the same path is read, so the refusals above come from the
    // contents.
    test::writeFile(path, R"({"pid": 42, "port": 1, "token": "t"})");
    EXPECT_TRUE(LaunchInfo::read(path, 42, VelmorApp::kLargestHandshake));
    // A missing file and a folder in place of a file also give an empty result.
    EXPECT_FALSE(LaunchInfo::read(temp.path() + "/missing.json", 42, VelmorApp::kLargestHandshake));
    EXPECT_FALSE(LaunchInfo::read(temp.path(), 42, VelmorApp::kLargestHandshake));
}

TEST(ReadinessTest, ValidHandshakeLoadsTheEditorInAFreshWebView)
{
    AppHarness h;
    h.launch();
    ASSERT_TRUE(h.engine() && h.engine()->isRunning());
    EXPECT_EQ(h.statusTitle(), "The best way to create.");

    // The slash, plus and equals signs would show up any escaping of the token in the address
    // below.
    h.writeValidHandshake(48123, "tok/en+=");
    h.platform.fakeLoop().advance(0.2);

    ASSERT_EQ(h.platform.webViews().size(), 1u);
    auto view = h.platform.webViews().front();
    EXPECT_EQ(h.window()->webView(), view);
    EXPECT_EQ(VelmorAppTestAccess::webView(*h.app), view);
    EXPECT_EQ(VelmorAppTestAccess::origin(*h.app), "http://127.0.0.1:48123/");
    ASSERT_EQ(view->loads().size(), 1u);
    // The token stands in the fragment, which a web view does not send to the server, and keeps
    // its characters unchanged.
    EXPECT_EQ(
        view->loads()[0].url, "http://127.0.0.1:48123/?launch=00000000-0000-4000-8000-000000000001#token=tok/en+=");
    EXPECT_EQ(view->loads()[0].timeout, 60);
    EXPECT_TRUE(view->firstResponder());
    EXPECT_TRUE(view->hasFileDropHandler());
    EXPECT_EQ(view->delegate(), h.app);
    const auto& configuration = view->configuration();
    EXPECT_FALSE(configuration.mediaPlaybackRequiresUserAction);
    EXPECT_FALSE(configuration.javaScriptCanOpenWindowsAutomatically);
    EXPECT_FALSE(configuration.allowsBackForwardNavigationGestures);
    // Handlers that send a reply are registered apart from those that only receive. Both lists are
    // compared in order.
    EXPECT_EQ(configuration.messageHandlersWithReply, std::vector<std::string> { "pennakorSession" });
    EXPECT_EQ(configuration.messageHandlers,
        (std::vector<std::string> {
            "pennakorDiagnostics", "pennakorPaths", "pennakorReveal", "pennakorUpdates", "pennakorBuilds" }));
    EXPECT_FALSE(VelmorAppTestAccess::poller(*h.app)->isValid());

    // The readiness timer has stopped: later ticks load nothing more.
    h.platform.fakeLoop().advance(5);
    EXPECT_EQ(h.platform.webViews().size(), 1u);
}

TEST(ReadinessTest, IncompleteOrForeignHandshakesAreIgnoredUntilAValidOneArrives)
{
    AppHarness h;
    h.launch();
    int pid = h.engine()->pid();
    // Built around the real pid, so that each text fails for its own reason: a foreign or quoted
    // pid, a fractional port, no token, a port above 65535, a text cut short, an array, and
    // 100,000 spaces before an empty object.
    const std::string bad[] = {
        R"({"pid": )" + std::to_string(pid + 1) + R"(, "port": 1234, "token": "t"})",
        R"({"pid": ")" + std::to_string(pid) + R"(", "port": 1234, "token": "t"})",
        R"({"pid": )" + std::to_string(pid) + R"(, "port": 12.5, "token": "t"})",
        R"({"pid": )" + std::to_string(pid) + R"(, "port": 1234})",
        R"({"pid": )" + std::to_string(pid) + R"(, "port": 70000, "token": "t"})",
        R"({"pid": )" + std::to_string(pid) + R"(, "port": 1234, "tok)",
        "[1, 2, 3]",
        std::string(100000, ' ') + "{}",
    };
    for (const auto& text : bad) {
        SCOPED_TRACE(text.substr(0, 80));
        test::writeFile(h.support + "/runtime/launch.json", text);
        // One second covers five ticks of 0.2 seconds, so the file is refused repeatedly and the
        // timer must survive it.
        h.platform.fakeLoop().advance(1);
        EXPECT_TRUE(h.platform.webViews().empty());
        EXPECT_TRUE(VelmorAppTestAccess::poller(*h.app)->isValid());
    }
    // The eight refused files used up 8 of the 45 seconds, so the start limit plays no part here.
    h.writeValidHandshake();
    h.platform.fakeLoop().advance(0.2);
    EXPECT_EQ(h.platform.webViews().size(), 1u);
}

TEST(ReadinessTest, AHandshakeWrittenBetweenTicksIsTakenAsSoonAsTheWatchTellsOfIt)
{
    AppHarness h;
    h.launch();
    auto& loop = h.platform.fakeLoop();
    const auto path = h.support + "/runtime/launch.json";
    EXPECT_EQ(loop.fileWatchCount(path), 1u);

    // Half way between two ticks: a file still being written changes nothing, and the watch stays.
    loop.advance(0.1);
    test::writeFile(path, R"({"pid": )");
    // The fake loop is told of the change by hand, which separates the watch from the timer.
    loop.fileChanged(path);
    loop.runUntilIdle();
    EXPECT_TRUE(h.platform.webViews().empty());
    EXPECT_EQ(loop.fileWatchCount(path), 1u);

    // The whole handshake is taken at once, before the next tick, and checks stop with it.
    const double writtenAt = loop.now();
    h.writeValidHandshake(48123, "t");
    loop.fileChanged(path);
    loop.runUntilIdle();
    // The clock has not moved since the write, so no tick can have taken the handshake.
    EXPECT_EQ(loop.now(), writtenAt);
    ASSERT_EQ(h.platform.webViews().size(), 1u);
    // The first 31 characters end right after "?launch=", before the part that differs from load
    // to load.
    EXPECT_EQ(h.platform.webViews().front()->loads().at(0).url.substr(0, 31), "http://127.0.0.1:48123/?launch=");
    EXPECT_FALSE(VelmorAppTestAccess::poller(*h.app)->isValid());
    EXPECT_EQ(loop.fileWatchCount(path), 0u);
}

TEST(ReadinessTest, WhileAModalPanelRunsTheWatchWaitsForTheTimerLikeItsTicks)
{
    AppHarness h;
    h.launch();
    auto& loop = h.platform.fakeLoop();
    const auto path = h.support + "/runtime/launch.json";
    loop.setModalDepth(1);
    h.writeValidHandshake();
    loop.fileChanged(path);
    // Half a second would hold two ticks, and both have to wait along with the watch.
    loop.advance(0.5);
    EXPECT_TRUE(h.platform.webViews().empty());
    loop.setModalDepth(0);
    // The change is not told again: the next tick finds the file written during the panel.
    loop.advance(0.2);
    EXPECT_EQ(h.platform.webViews().size(), 1u);
}

TEST(ReadinessTest, TheWatchEndsWhereverTheReadinessTimerDoes)
{
    const struct {
        const char* name;
        // Returns void because GoogleTest's fatal assertions can stand only in functions that do.
        std::function<void(AppHarness&)> end;
    } cases[] = {
        { "valid handshake",
            [](AppHarness& h) {
                h.writeValidHandshake();
                h.platform.fakeLoop().advance(0.2);
            } },
        { "start limit",
            [](AppHarness& h) {
                // 46 seconds lie past the limit of 45, and the tick that follows notices it.
                h.platform.fakeLoop().advanceClock(46);
                h.platform.fakeLoop().advance(0.2);
            } },
        { "engine end",
            [](AppHarness& h) {
                ::kill(h.engine()->pid(), SIGKILL);
                ASSERT_TRUE(h.waitForEngineEnd());
            } },
        { "engine stop", [](AppHarness& h) { h.window()->requestClose(); } },
        { "termination", [](AppHarness& h) { h.app->applicationWillTerminate(); } },
    };
    // The stop by closing the window needs no answer from a page, because the start-up screen is
    // still shown.
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        AppHarness h;
        h.launch();
        auto& loop = h.platform.fakeLoop();
        const auto path = h.support + "/runtime/launch.json";
        ASSERT_EQ(loop.fileWatchCount(path), 1u);
        entry.end(h);
        EXPECT_FALSE(VelmorAppTestAccess::poller(*h.app)->isValid());
        EXPECT_EQ(loop.fileWatchCount(path), 0u);

        // A change told now reaches no check: no editor load, no report.
        const auto views = h.platform.webViews().size();
        // The start limit and the engine's end made reports of their own, which must not be taken
        // for a new one.
        h.forgetLatestReport();
        // Complete and valid, so a check that still ran would have something to act on.
        h.writeValidHandshake(48124);
        loop.fileChanged(path);
        loop.runUntilIdle();
        EXPECT_EQ(h.platform.webViews().size(), views);
        EXPECT_EQ(h.latestEvent(), "");

        // A quit under way completes once the engine has ended.
        if (VelmorAppTestAccess::quitting(*h.app)) {
            ASSERT_TRUE(h.waitForEngineEnd());
            EXPECT_TRUE(h.platform.fakeApplication().terminated());
        }
    }
}

TEST(ReadinessTest, EveryLaunchWatchesAgainAndOnlyOnce)
{
    // The short sleep keeps the engine alive long enough for its launch to be set up before it
    // fails.
    AppHarness h("sleep 0.2; exit 1");
    h.launch();
    const auto path = h.support + "/runtime/launch.json";
    ASSERT_TRUE(h.waitForEngineEnd());
    EXPECT_EQ(h.platform.fakeLoop().fileWatchCount(path), 0u);
    h.window()->pressButton("Try Again");
    // A watch left over from the first launch would make this 2.
    EXPECT_EQ(h.platform.fakeLoop().fileWatchCount(path), 1u);
    ASSERT_TRUE(h.waitForEngineEnd());
    EXPECT_EQ(h.platform.fakeLoop().fileWatchCount(path), 0u);
}

TEST(ReadinessTest, StartLimitIsExceededOnlyAfterMoreThanFortyFiveSeconds)
{
    // The engine ends on SIGTERM only once the test lets it, so the screen before its end can be seen.
    AppHarness h(
        "trap 'while [ ! -e release ]; do sleep 0.05; done; kill $!; exit 0' TERM; : > trapped; sleep 300 & wait");
    // A shell puts off its trap until the foreground command ends, but a signal interrupts wait at
    // once. That is why the sleep runs in the background and the trap kills it by its pid.
    h.launch();
    auto child = h.engine();
    // Before the trap is set, SIGTERM would end the shell at once and the screen in between could
    // not be seen.
    ASSERT_TRUE(h.waitForEngineMark("trapped"));
    // Exactly 45 seconds after the start is still within the limit.
    h.platform.fakeLoop().advanceClock(45);
    // Called directly because a timer tick would move the clock past exactly 45 seconds.
    h.app->checkReady();
    EXPECT_TRUE(VelmorAppTestAccess::poller(*h.app)->isValid());
    EXPECT_FALSE(VelmorAppTestAccess::startupFailureReported(*h.app));
    EXPECT_EQ(h.latestEvent(), "");

    // The next tick of the timer is past it.
    h.platform.fakeLoop().advance(0.2);
    // The tick finds 45.2 seconds, which is more than 45.
    EXPECT_TRUE(VelmorAppTestAccess::startupFailureReported(*h.app));
    EXPECT_FALSE(VelmorAppTestAccess::poller(*h.app)->isValid());
    EXPECT_EQ(h.latestEvent(), "startup_failed");
    EXPECT_EQ(h.latestCode(), 408);
    auto signals = h.platform.fakeProcesses().signalsSent();
    EXPECT_NE(std::find(signals.begin(), signals.end(), std::pair { child->pid(), SIGTERM }), signals.end());
    // The start-up screen stays until the engine has ended; then the stopped screen, no second report.
    EXPECT_EQ(h.statusTitle(), "The best way to create.");
    // No button is offered while the old engine still runs, so a new launch cannot overlap it.
    EXPECT_TRUE(h.statusButtons().empty());
    h.forgetLatestReport();
    // The trap's loop waits for this file in the engine's working folder, then lets the shell
    // exit.
    test::writeFile(h.support + "/runtime/release", "");
    ASSERT_TRUE(h.waitForEngineEnd(child));
    EXPECT_EQ(h.statusTitle(), "The local engine stopped");
    EXPECT_EQ(h.statusButtons(), (std::vector<std::string> { "Try Again", "Open Engine Log" }));
    EXPECT_EQ(h.latestEvent(), "");
}

TEST(ReadinessTest, StartLimitIsTestedBeforeAValidHandshake)
{
    AppHarness h;
    h.launch();
    h.platform.fakeLoop().advanceClock(46);
    // The handshake is complete and would open the editor, but the limit is tested first and wins.
    h.writeValidHandshake();
    h.platform.fakeLoop().advance(0.2);
    EXPECT_TRUE(h.platform.webViews().empty());
    EXPECT_EQ(h.latestCode(), 408);
}

TEST(ReadinessTest, EngineThatEndsWhileStartingIsReportedWithItsExitStatus)
{
    AppHarness h("sleep 0.2; exit 3");
    h.launch();
    ASSERT_TRUE(h.waitForEngineEnd());
    EXPECT_EQ(h.latestEvent(), "engine_failed");
    // For an engine that exits by itself the code is its exit status.
    EXPECT_EQ(h.latestCode(), 3);
    EXPECT_EQ(h.statusTitle(), "The local engine stopped");
    EXPECT_FALSE(VelmorAppTestAccess::poller(*h.app)->isValid());
}

TEST(ReadinessTest, EngineKilledBySignalWhileEditorIsShownShowsTheStoppedScreen)
{
    AppHarness h;
    h.launch();
    h.writeValidHandshake();
    h.platform.fakeLoop().advance(0.2);
    auto view = VelmorAppTestAccess::webView(*h.app);
    ASSERT_TRUE(view);
    ::kill(h.engine()->pid(), SIGKILL);
    ASSERT_TRUE(h.waitForEngineEnd());
    EXPECT_EQ(h.latestEvent(), "engine_failed");
    // After a signal the code is the bare signal number, 9 for SIGKILL, not the 137 a shell would
    // give.
    EXPECT_EQ(h.latestCode(), SIGKILL);
    EXPECT_EQ(h.statusTitle(), "The local engine stopped");
    // The old web view stays behind the screen.
    EXPECT_EQ(VelmorAppTestAccess::webView(*h.app), view);
    // The window no longer shows the view, though the application still holds it.
    EXPECT_EQ(h.window()->webView(), nullptr);
}

TEST(ReadinessTest, TryAgainAfterTheEngineStoppedLaunchesANewEngineAndRotatesTheLog)
{
    AppHarness h("echo started; sleep 0.2; exit 1");
    h.launch();
    ASSERT_TRUE(h.waitForEngineEnd());
    auto first = h.engine();
    h.window()->pressButton("Try Again");
    EXPECT_EQ(h.platform.fakeProcesses().launchedSpecs().size(), 2u);
    EXPECT_NE(h.engine(), first);
    EXPECT_EQ(h.statusTitle(), "The best way to create.");
    // Exactly one line: the second launch moved the first engine's log aside before writing its
    // own.
    EXPECT_EQ(test::readFile(h.support + "/runtime/engine.previous.log"), "started\n");
    ASSERT_TRUE(h.waitForEngineEnd());
}

TEST(ReadinessTest, TryAgainWithARunningEngineChecksOnceAndReloadsTheEditor)
{
    AppHarness h;
    h.launch();
    h.writeValidHandshake();
    h.platform.fakeLoop().advance(0.2);
    auto first = h.platform.webViews().front();
    // Only the page failed to load. The engine still runs, so Try Again has no need to launch
    // another.
    first->failProvisionalNavigation({ platform::Error::kWebDomain, 39, "Could not connect." });
    EXPECT_EQ(h.statusTitle(), "Couldn’t open the editor");

    // Without a valid handshake at that moment nothing changes.
    ::unlink((h.support + "/runtime/launch.json").c_str());
    // Far past the start limit, yet no failure follows, because Try Again counts the time anew
    // from the moment of the press.
    h.platform.fakeLoop().advanceClock(100);
    h.window()->pressButton("Try Again");
    EXPECT_EQ(h.platform.webViews().size(), 1u);
    EXPECT_EQ(h.statusTitle(), "Couldn’t open the editor");
    EXPECT_EQ(h.platform.fakeProcesses().launchedSpecs().size(), 1u);
    EXPECT_EQ(VelmorAppTestAccess::startedAt(*h.app), h.platform.fakeLoop().now());

    h.writeValidHandshake();
    // The press itself makes the check, so the new view is there without moving the loop.
    h.window()->pressButton("Try Again");
    ASSERT_EQ(h.platform.webViews().size(), 2u);
    auto second = h.platform.webViews().back();
    EXPECT_EQ(h.window()->webView(), second);
    EXPECT_EQ(VelmorAppTestAccess::webView(*h.app), second);
    // Both handshakes are written with the same defaults, so the addresses differ in their launch
    // value.
    EXPECT_NE(first->loads()[0].url, second->loads()[0].url);
    // Still the first engine: only the view was replaced.
    EXPECT_EQ(h.platform.fakeProcesses().launchedSpecs().size(), 1u);
}

} // namespace
} // namespace zv
