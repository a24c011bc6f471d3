// Figures for the script-message bridge against a real WebKit page on loopback: the session
// request's round trip, a burst of gated messages (none lost, none let through wrongly), and the
// shell's resident memory over many messages. Run under a display:
//   xvfb-run -a build/bench/bridge/BridgeBench
#include "app/AppHarness.h"
#include "app/PageScripts.h"
#include "app/RealWebViews.h"
#include "editor/LoopbackPages.h"
#include "platform/gtk/GlibPump.h"
#include "platform/gtk/GtkPlatform.h"

#include <gtk/gtk.h>
#include <malloc.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <fstream>

namespace {

using nlohmann::json;
using namespace zv;

constexpr const char* kPage = R"(<!doctype html><script>
    const handlers = () => window.webkit.messageHandlers;
    window.results = {};
    window.settle = () => handlers().pennakorSession.postMessage({});
    window.sessionTrips = async (count) => {
        const trips = [];
        const started = performance.now();
        for (let i = 0; i < count; ++i) {
            const before = performance.now();
            await handlers().pennakorSession.postMessage({});
            trips.push(performance.now() - before);
        }
        const total = performance.now() - started;
        trips.sort((a, b) => a - b);
        results.session = {count, mean: total / count, median: trips[Math.floor(count / 2)],
            p95: trips[Math.floor(count * 0.95)]};
    };
    // Half of the burst passes the gate; the other half is refused for one reason or another.
    window.burst = async (count) => {
        const child = document.getElementById("child").contentWindow.webkit.messageHandlers;
        for (let i = 0; i < count; ++i) {
            switch (i % 8) {
            case 1: child.pennakorReveal.postMessage({id: "X"}); break;
            case 3: handlers().pennakorReveal.postMessage({id: "X", n: i}); break;
            case 5: handlers().pennakorReveal.postMessage({action: "X"}); break;
            case 7: handlers().pennakorReveal.postMessage(["X"]); break;
            default: handlers().pennakorReveal.postMessage({id: "X"});
            }
        }
        await settle();
        results.burst = true;
    };
    window.many = async (count) => {
        for (let i = 0; i < count; ++i)
            handlers().pennakorReveal.postMessage({id: "not-saved", action: "reveal"});
        await settle();
        results.many = (results.many || 0) + count;
    };
</script><iframe id="child" src="/child"></iframe>)";

long residentKilobytes()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Bench {
    Bench()
    {
        server.setPage("/", kPage);
        server.setPage("/child", "<!doctype html><p>child</p>");
        real.install(h.platform, *backend);
        h.platform.fakeLoop().addPump([] { return gtk::iterateMainContext(false); });
    }

    std::optional<json> evaluate(const std::string& expression)
    {
        return test::evaluateInPage(h.platform.fakeLoop(), *view(), expression, 60);
    }

    std::shared_ptr<platform::WebView> view() const { return real.newest(); }

    // Runs `expression` (which starts page work) and waits on GLib's own loop, blocking in poll as
    // the application's loop does, until the page sets `flag`. Nothing of the fake loop's
    // posted work is needed on this path: the session reply is given inside the message's signal.
    bool runBlocking(const std::string& expression, const std::string& flag)
    {
        bool done = false;
        view()->evaluateJavaScript(
            expression + ".then(() => window." + flag + " = true)", [](platform::Result<json>) {});
        auto limit = g_get_monotonic_time() + 120 * G_USEC_PER_SEC;
        while (!done && g_get_monotonic_time() < limit) {
            g_main_context_iteration(nullptr, TRUE);
            bool checked = false;
            view()->evaluateJavaScript("window." + flag + " === true", [&](platform::Result<json> result) {
                done = result && *result == json(true);
                checked = true;
            });
            while (!checked)
                g_main_context_iteration(nullptr, TRUE);
        }
        return done;
    }

    bool waitFor(const std::string& expression)
    {
        return test::waitForPageScript(h.platform.fakeLoop(), *view(), expression, 120);
    }

    std::unique_ptr<platform::Platform> backend
        = (gtk_init(), gtk::makeGtkPlatform("com.pennakor.zorvanti.bridge-bench", "/proc/self/exe"));
    test::PageServer server;
    test::AppHarness h;
    test::RealWebViews real;
};

} // namespace

int main()
{
    Bench bench;
    auto& h = bench.h;
    h.launch();
    h.writeValidHandshake(bench.server.port(), "tok");
    h.platform.fakeLoop().advance(0.2);
    if (!bench.view()
        || !bench.waitFor("document.readyState === 'complete' && "
                          "document.getElementById('child').contentDocument.readyState === 'complete'")) {
        std::fprintf(stderr, "The editor page did not load.\n");
        return 1;
    }
    const std::string exported = h.temp.path() + "/export.txt";
    test::writeFile(exported, "saved");
    VelmorAppTestAccess::savedExports(*h.app)["X"] = exported;
    json figures;

    // Session round trips, after a short warm-up.
    bench.evaluate("sessionTrips(50), true");
    bench.waitFor("results.session");
    if (!bench.runBlocking("(delete results.session, sessionTrips(1000))", "tripsDone"))
        return 1;
    figures["session_round_trip_ms"] = *bench.evaluate("results.session");

    // A burst of 1,000 messages, half of them refused by the gate.
    const auto& revealed = h.platform.fakeWorkspace().revealedPaths();
    const std::size_t count = 1000;
    auto before = revealed.size();
    auto started = g_get_monotonic_time();
    bench.evaluate("burst(" + std::to_string(count) + "), true");
    if (!bench.waitFor("results.burst"))
        return 1;
    const std::size_t accepted = revealed.size() - before;
    const std::size_t shouldPass = count / 2;
    figures["burst"] = { { "messages", count }, { "should_pass", shouldPass }, { "accepted", accepted },
        { "lost", accepted < shouldPass ? shouldPass - accepted : 0 },
        { "accepted_wrongly", accepted > shouldPass ? accepted - shouldPass : 0 },
        { "milliseconds", (g_get_monotonic_time() - started) / 1000.0 } };

    // Resident memory over 10,000 messages that pass the gate, after 1,000 to warm up; freed
    // memory is handed back to the system before each reading.
    bench.evaluate("many(1000), true");
    bench.waitFor("results.many === 1000");
    malloc_trim(0);
    auto rssBefore = residentKilobytes();
    for (int round = 1; round <= 10; ++round) {
        bench.evaluate("many(1000), true");
        if (!bench.waitFor("results.many === " + std::to_string(1000 + round * 1000)))
            return 1;
    }
    malloc_trim(0);
    auto rssAfter = residentKilobytes();
    figures["rss_over_10000_messages_kb"]
        = { { "before", rssBefore }, { "after", rssAfter }, { "growth", rssAfter - rssBefore } };

    std::printf("%s\n", figures.dump(2).c_str());
    bench.real.close();
    return 0;
}
