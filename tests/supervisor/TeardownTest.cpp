#include "app/AppHarness.h"

#include <csignal>

namespace zv {
namespace {

using test::AppHarness;

// Once the application has terminated nothing scheduled calls into it, and it is released as soon
// as its owner lets go, whichever way the quit went.
TEST(TeardownTest, ApplicationObjectIsReleasedAndNothingRunsAfterTheApplicationTerminated)
{
    const struct {
        const char* name;
        const char* engineScript;
    } cases[] = {
        // The quit stops the engine, which ends on SIGTERM: the stop fallback is still scheduled.
        { "engine stopped by the quit", "exec sleep 300" },
        // The engine has ended before the quit: the application terminates at once.
        { "no engine running", "exit 0" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppHarness h(c.engineScript);
        h.launch();
        auto child = h.engine();
        ASSERT_TRUE(child);
        if (std::string(c.engineScript) == "exit 0") {
            ASSERT_TRUE(h.waitForEngineEnd(child));
        }
        h.platform.fakeApplication().terminate();
        ASSERT_TRUE(h.waitForEngineEnd(child));
        ASSERT_TRUE(h.platform.fakeApplication().terminated());

        auto signalsBefore = h.platform.fakeProcesses().signalsSent().size();
        std::weak_ptr<VelmorApp> weak = h.app;
        h.app.reset();
        EXPECT_TRUE(weak.expired());
        // Well past the stop fallback's delay: no kill, no second answer.
        h.platform.fakeLoop().advance(VelmorApp::kStopFallback + 5);
        EXPECT_EQ(h.platform.fakeProcesses().signalsSent().size(), signalsBefore);
        EXPECT_EQ(h.platform.fakeApplication().terminateRequests(), 1);
    }
}

} // namespace
} // namespace zv
