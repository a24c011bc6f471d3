// Figures for file drops: how long a real drag of 1,000 files takes from the release of the mouse
// button to the page's listener of the one batch event, against a drag of one file (batch mode on)
// in the same run. The drag starts in a second program (zv_drag_source) and xdotool moves the
// display's pointer; the application object runs on the fake platform with the real GTK web view and
// a page on loopback. Run under a display with nothing else on it:
//   xvfb-run -a -s "-screen 0 1600x1200x24" build/bench/drops/DropBench [rounds]
//
// The release is a separate xdotool process, so "from_release_command_ms" also holds that
// program's start-up. The same run times a do-nothing xdotool command (a move to where the pointer
// already is) and subtracts its median, which gives "estimated_ms" (slightly low, since the
// do-nothing run also holds the program's exit).
#include "app/AppHarness.h"
#include "app/PageScripts.h"
#include "app/RealWebViews.h"
#include "editor/LoopbackPages.h"
#include "editor_files/RealDrag.h"
#include "platform/gtk/GlibPump.h"
#include "platform/gtk/GtkPlatform.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

using nlohmann::json;
using namespace zv;

constexpr const char* kPage = R"(<!doctype html>
<html><body style="margin:0;background:#222;height:100vh"><script>
window.drops = [];
for (const name of ["pennakor-file-drop", "pennakor-batch-drop"])
    window.addEventListener(name, (event) => {
        const at = performance.timeOrigin + performance.now();
        const paths = event.detail && Array.isArray(event.detail.paths) ? event.detail.paths.length : -1;
        window.drops.push({name, at, paths});
    });
</script></body></html>)";

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    auto middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct Bench {
    Bench()
    {
        server.setPage("/", kPage);
        real.install(h.platform, *backend, { .decorated = false });
        h.platform.fakeLoop().addPump([] { return gtk::iterateMainContext(false); });
    }

    bool run(const std::function<bool()>& condition, double seconds)
    {
        return h.platform.fakeLoop().runUntil(condition, seconds);
    }

    std::optional<json> evaluate(const std::string& expression)
    {
        return test::evaluateInPage(h.platform.fakeLoop(), *view(), expression);
    }

    bool waitFor(const std::string& expression)
    {
        return test::waitForPageScript(h.platform.fakeLoop(), *view(), expression);
    }

    std::shared_ptr<platform::WebView> view() const { return real.newest(); }

    // Wall-clock milliseconds that a do-nothing xdotool command takes from its start to its end.
    static double xdotoolRunMilliseconds()
    {
        const char* argv[] = { "xdotool", "mousemove", "410", "310", nullptr };
        auto started = g_get_real_time();
        int status = -1;
        if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                nullptr, &status, nullptr))
            return -1;
        return double(g_get_real_time() - started) / 1000.0;
    }

    // Drags `paths` from the source program onto the web view. Returns the wall-clock time (µs)
    // just before the release command started, or 0 when the drag could not be made.
    gint64 drag(const std::vector<std::string>& paths)
    {
        auto made = test::dragFromSource(ZV_DRAG_SOURCE, paths,
            [this](const std::function<bool()>& condition, double seconds) { return run(condition, seconds); });
        if (!made.failure.empty()) {
            std::fprintf(stderr, "%s\n", made.failure.c_str());
            return 0;
        }
        return made.releasedAt;
    }

    // One measured drop: the page's listener time minus the release time, or nothing when the page
    // did not get exactly one event with every path.
    std::optional<double> measure(const std::vector<std::string>& paths, bool batchMode)
    {
        evaluate(
            std::string("window.drops = []; window.pennakorBatchMode = ") + (batchMode ? "true" : "false") + "; 0");
        auto releasedAt = drag(paths);
        if (releasedAt == 0 || !waitFor("window.drops.length >= 1"))
            return std::nullopt;
        run([] { return false; }, 0.2);
        auto drops = evaluate("window.drops").value_or(json());
        if (!drops.is_array() || drops.size() != 1 || drops[0]["name"] != "pennakor-batch-drop"
            || drops[0]["paths"] != paths.size()) {
            std::fprintf(stderr, "unexpected events: %s\n", drops.dump().substr(0, 300).c_str());
            return std::nullopt;
        }
        return drops[0]["at"].get<double>() - double(releasedAt) / 1000.0;
    }

    std::unique_ptr<platform::Platform> backend
        = (gtk_init(), gtk::makeGtkPlatform("com.pennakor.zorvanti.drop-bench", "/proc/self/exe"));
    test::PageServer server;
    test::AppHarness h;
    test::RealWebViews real;
};

} // namespace

int main(int argc, char** argv)
{
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    Bench bench;
    auto& h = bench.h;
    h.launch();
    h.writeValidHandshake(bench.server.port(), "tok");
    h.platform.fakeLoop().advance(0.2);
    if (!bench.view() || !bench.waitFor("document.readyState === 'complete' && Array.isArray(window.drops)")) {
        std::fprintf(stderr, "The editor page did not load.\n");
        return 1;
    }

    auto folder = h.temp.path() + "/Footage from the shoot";
    std::vector<std::string> thousand;
    for (int i = 0; i < 1000; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/Take %04d.wav", i);
        thousand.push_back(folder + name);
        test::writeFile(thousand.back(), "x");
    }
    std::vector<std::string> one { thousand.front() };

    // A first drag of each kind warms up the page, the drop target and the source program's code.
    if (!bench.measure(one, true) || !bench.measure(thousand, false)) {
        std::fprintf(stderr, "The warm-up drops did not reach the page.\n");
        return 1;
    }
    std::vector<double> thousandTimes, oneTimes, xdotoolTimes;
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < 3; ++i)
            xdotoolTimes.push_back(Bench::xdotoolRunMilliseconds());
        auto many = bench.measure(thousand, false);
        auto single = bench.measure(one, true);
        if (!many || !single) {
            std::fprintf(stderr, "A drop did not reach the page as one batch event.\n");
            return 1;
        }
        thousandTimes.push_back(*many);
        oneTimes.push_back(*single);
    }

    auto overhead = median(xdotoolTimes);
    auto figures = json {
        { "rounds", rounds },
        { "xdotool_run_ms", { { "median", overhead }, { "runs", xdotoolTimes } } },
        { "drop_1000_files",
            { { "from_release_command_ms", { { "median", median(thousandTimes) }, { "runs", thousandTimes } } },
                { "estimated_ms", median(thousandTimes) - overhead } } },
        { "drop_1_file_batch_mode",
            { { "from_release_command_ms", { { "median", median(oneTimes) }, { "runs", oneTimes } } },
                { "estimated_ms", median(oneTimes) - overhead } } },
        { "ratio_1000_to_1_from_release_command", median(oneTimes) > 0 ? median(thousandTimes) / median(oneTimes) : 0 },
        { "target_ms", 100 },
        { "within_target_from_release_command", median(thousandTimes) <= 100 },
    };
    std::printf("%s\n", figures.dump(2).c_str());
    bench.real.close();
    return 0;
}
