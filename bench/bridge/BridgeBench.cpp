// Figures for the script-message bridge against a real WebKit page on loopback, each beside its
// baseline in the same run: a bare WebKit view in the same process whose own script-message
// handlers answer the same page (the session request with the token at once, the rest ignored).
// The sides take turns over 5 rounds; each figure is given as min / median / max over the rounds:
// - the session request's round trip in microseconds (p50 and p99 of 1,000 trips, and the mean),
// - a burst of 1,000 messages, half of them refused by the shell's gate (none lost, none let
//   through wrongly),
// - the growth of the process's resident memory over 2,000 messages that pass, read as it is
//   (the heap is not trimmed first).
// Run under a display:
//   xvfb-run -a build/bench/bridge/BridgeBench
#include "app/AppHarness.h"
#include "app/RealWebViews.h"
#include "editor/LoopbackPages.h"
#include "platform/gtk/GlibPump.h"
#include "platform/gtk/GtkPlatform.h"
#include "platform/gtk/NativeView.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace {

using nlohmann::json;
using namespace zv;

constexpr const char* kPage = R"(<!doctype html><script>
    const handlers = () => window.webkit.messageHandlers;
    window.results = {};
    window.settle = () => handlers().pennakorSession.postMessage({});
    // Round trips in microseconds (performance.now() is coarsened by the engine to some µs).
    window.sessionTrips = async (count) => {
        const trips = [];
        const started = performance.now();
        for (let i = 0; i < count; ++i) {
            const before = performance.now();
            await handlers().pennakorSession.postMessage({});
            trips.push((performance.now() - before) * 1000);
        }
        const total = (performance.now() - started) * 1000;
        trips.sort((a, b) => a - b);
        results.session = {count, mean_us: total / count, p50_us: trips[Math.floor(count * 0.5)],
            p99_us: trips[Math.floor(count * 0.99)]};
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

// The work the application's fake loop holds (posted by the shell's handlers), run after every
// turn of GLib's loop.
std::function<void()> afterIteration = [] {};

// Runs GLib's loop, blocking in poll as the application's loop does, until `done` holds or two
// minutes have passed.
bool iterateUntil(const std::function<bool()>& done)
{
    auto limit = g_get_monotonic_time() + 120 * G_USEC_PER_SEC;
    while (!done() && g_get_monotonic_time() < limit) {
        g_main_context_iteration(nullptr, TRUE);
        afterIteration();
    }
    return done();
}

// One side of the comparison: runs page scripts in its WebKit view and waits for their results
// on GLib's loop, without polling the page meanwhile.
class Side {
public:
    explicit Side(WebKitWebView* view)
        : m_view(view)
    {
    }
    virtual ~Side() = default;

    // The JSON value of a script's last expression.
    std::optional<json> value(const std::string& script)
    {
        auto outcome = std::make_shared<Outcome>();
        webkit_web_view_evaluate_javascript(
            m_view, script.c_str(), -1, nullptr, nullptr, nullptr, evaluated, new std::shared_ptr<Outcome>(outcome));
        iterateUntil([&] { return outcome->done; });
        return outcome->value;
    }

    // Runs `expression` (a promise) to its end.
    bool run(const std::string& expression)
    {
        auto outcome = std::make_shared<Outcome>();
        std::string body = "await (" + expression + "); return true;";
        webkit_web_view_call_async_javascript_function(m_view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            called, new std::shared_ptr<Outcome>(outcome));
        iterateUntil([&] { return outcome->done; });
        return outcome->value == json(true);
    }

protected:
    WebKitWebView* m_view;

private:
    struct Outcome {
        bool done = false;
        std::optional<json> value;
    };
    // The outcome is shared with the call, so that an answer after a time-out finds it alive.
    static void settle(gpointer data, JSCValue* value)
    {
        std::unique_ptr<std::shared_ptr<Outcome>> held(static_cast<std::shared_ptr<Outcome>*>(data));
        Outcome& outcome = **held;
        if (value) {
            char* text = jsc_value_to_json(value, 0);
            if (text) {
                auto parsed = json::parse(text, nullptr, false);
                if (!parsed.is_discarded())
                    outcome.value = std::move(parsed);
            }
            g_free(text);
            g_object_unref(value);
        }
        outcome.done = true;
    }
    static void evaluated(GObject* view, GAsyncResult* result, gpointer data)
    {
        settle(data, webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr));
    }
    static void called(GObject* view, GAsyncResult* result, gpointer data)
    {
        settle(data, webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr));
    }
};

// The baseline: a bare WebKit view in its own window whose own script-message handlers answer the
// page: the session request with the token at once, every other message ignored.
class BareSide final : public Side {
public:
    explicit BareSide(const std::string& url)
        : Side(makeView())
    {
        m_window = GTK_WINDOW(gtk_window_new());
        gtk_window_set_default_size(m_window, 1380, 900);
        gtk_window_set_child(m_window, GTK_WIDGET(m_view));
        gtk_window_present(m_window);
        webkit_web_view_load_uri(m_view, url.c_str());
    }
    ~BareSide() override { gtk_window_destroy(m_window); }

private:
    static WebKitWebView* makeView()
    {
        WebKitUserContentManager* manager = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler_with_reply(manager, "pennakorSession", nullptr);
        webkit_user_content_manager_register_script_message_handler(manager, "pennakorReveal", nullptr);
        g_signal_connect(
            manager, "script-message-with-reply-received::pennakorSession", G_CALLBACK(answerSession), nullptr);
        g_signal_connect(manager, "script-message-received::pennakorReveal", G_CALLBACK(ignore), nullptr);
        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, nullptr));
        g_object_unref(manager);
        return view;
    }
    static gboolean answerSession(
        WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer)
    {
        JSCValue* token = jsc_value_new_string(jsc_value_get_context(message), "tok");
        webkit_script_message_reply_return_value(reply, token);
        g_object_unref(token);
        return TRUE;
    }
    static void ignore(WebKitUserContentManager*, JSCValue*, gpointer) { }

    ::GtkWindow* m_window = nullptr;
};

struct Bench {
    Bench()
    {
        // Isolated from other origins, so that the page's clock reads finer than milliseconds.
        const std::vector<std::pair<std::string, std::string>> isolated
            = { { "Cross-Origin-Opener-Policy", "same-origin" }, { "Cross-Origin-Embedder-Policy", "require-corp" } };
        server.setPage("/", kPage, "text/html", isolated);
        server.setPage("/child", "<!doctype html><p>child</p>", "text/html", isolated);
        real.install(h.platform, *backend);
        h.platform.fakeLoop().addPump([] { return gtk::iterateMainContext(false); });
    }

    std::shared_ptr<platform::WebView> view() const { return real.newest(); }

    std::unique_ptr<platform::Platform> backend
        = (gtk_init(), gtk::makeGtkPlatform("com.pennakor.zorvanti.bridge-bench", "/proc/self/exe"));
    test::PageServer server;
    test::AppHarness h;
    test::RealWebViews real;
};

constexpr int kRounds = 5;
constexpr const char* kLoaded = "document.readyState === 'complete' && "
                                "document.getElementById('child').contentDocument.readyState === 'complete'";

// min / median / max of one figure over the rounds.
json spread(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return { { "min", values.front() }, { "median", values[values.size() / 2] }, { "max", values.back() } };
}

} // namespace

int main()
{
    Bench bench;
    auto& h = bench.h;
    h.launch();
    h.writeValidHandshake(bench.server.port(), "tok");
    h.platform.fakeLoop().advance(0.2);
    if (!bench.view()) {
        std::fprintf(stderr, "The editor page did not load.\n");
        return 1;
    }
    afterIteration = [&h] { h.platform.fakeLoop().runUntilIdle(); };
    // The shell: the application's own web view on the real platform, with its bridge and gate.
    auto* native = dynamic_cast<gtk::NativeView*>(bench.view().get());
    if (!native) {
        std::fprintf(stderr, "The shell's web view has no widget.\n");
        return 1;
    }
    Side shell(WEBKIT_WEB_VIEW(native->nativeWidget()));
    BareSide bare("http://127.0.0.1:" + std::to_string(bench.server.port()) + "/");
    std::vector<std::pair<std::string, Side*>> sides = { { "shell", &shell }, { "bare", &bare } };
    for (auto& [name, side] : sides) {
        if (!iterateUntil([&, side = side] { return side->value("!!(" + std::string(kLoaded) + ")") == json(true); })) {
            std::fprintf(stderr, "The %s page did not load.\n", name.c_str());
            return 1;
        }
    }
    const std::string exported = h.temp.path() + "/export.txt";
    test::writeFile(exported, "saved");
    VelmorAppTestAccess::savedExports(*h.app)["X"] = exported;

    // A warm-up for both: a few trips and a few messages that pass.
    for (auto& [name, side] : sides) {
        if (!side->run("sessionTrips(50)") || !side->run("many(1000)"))
            return 1;
    }

    const auto& revealed = h.platform.fakeWorkspace().revealedPaths();
    const std::size_t count = 1000;
    std::map<std::string, std::map<std::string, std::vector<double>>> samples;
    json gate = json::array();
    for (int round = 0; round < kRounds; ++round) {
        for (auto& [name, side] : sides) {
            auto& figures = samples[name];
            if (!side->run("sessionTrips(1000)"))
                return 1;
            auto trips = side->value("results.session");
            if (!trips)
                return 1;
            for (const char* key : { "p50_us", "p99_us", "mean_us" })
                figures[key].push_back((*trips)[key].get<double>());

            auto before = revealed.size();
            auto started = g_get_monotonic_time();
            if (!side->run("burst(" + std::to_string(count) + ")"))
                return 1;
            figures["burst_ms"].push_back(static_cast<double>(g_get_monotonic_time() - started) / 1000.0);
            if (side == &shell) {
                const std::size_t accepted = revealed.size() - before;
                const std::size_t shouldPass = count / 2;
                gate.push_back({ { "messages", count }, { "should_pass", shouldPass }, { "accepted", accepted },
                    { "lost", accepted < shouldPass ? shouldPass - accepted : 0 },
                    { "accepted_wrongly", accepted > shouldPass ? accepted - shouldPass : 0 } });
            }

            // Resident memory over 2,000 messages that pass the gate, as it is (no trimming).
            auto rssBefore = residentKilobytes();
            if (!side->run("many(2000)"))
                return 1;
            figures["rss_growth_kb_per_2000_messages"].push_back(static_cast<double>(residentKilobytes() - rssBefore));
        }
    }

    json report;
    for (const auto& [name, figures] : samples) {
        for (const auto& [key, values] : figures)
            report[name][key] = spread(values);
    }
    report["shell_gate"] = gate;
    report["rss_kb_at_end"] = residentKilobytes();
    json ratios;
    for (const char* key : { "p50_us", "p99_us", "mean_us", "burst_ms" })
        ratios[key] = report["shell"][key]["median"].get<double>() / report["bare"][key]["median"].get<double>();
    report["shell_over_bare_medians"] = ratios;
    std::printf("%s\n", report.dump(2).c_str());
    bench.real.close();
    return 0;
}
