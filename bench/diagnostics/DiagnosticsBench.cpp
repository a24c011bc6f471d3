// Figures for the diagnostics hot paths, on real files in a temporary folder and the fake clock.
#include "diagnostics/VelmorDiagnostics.h"
#include "support/FakePlatform.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace {

using nlohmann::json;

struct Scene {
    Scene()
    {
        char pattern[] = "/tmp/zv-bench-XXXXXX";
        folder = ::mkdtemp(pattern);
        root = folder + "/ZORVANTI Diagnostics";
        log = folder + "/engine.log";
        platform.fakeBundle().info() = { { "CFBundleShortVersionString", "1.5.0" }, { "CFBundleVersion", "150" } };
        platform.fakeSystem().setCpuBrand("Apple M2 Pro");
        std::filesystem::create_directories(root + "/pending");
        write(root + "/consent.json", R"({"enabled":true})");
    }
    ~Scene() { std::filesystem::remove_all(folder); }

    static void write(const std::string& path, const std::string& text)
    {
        std::ofstream(path, std::ios::binary) << text;
    }

    // A log of 32 KB with tracebacks spread through it.
    void writeLog()
    {
        std::string text;
        int line = 0;
        while (text.size() < 32768) {
            text += "INFO worker step " + std::to_string(line) + " finished in 0.25 s\n";
            if (++line % 10 == 0)
                text += "  File \"/opt/engine/scripts/launch.py\", line " + std::to_string(line) + ", in main\n";
        }
        text += "OSError: [Errno 28] No space left on device\n";
        write(log, text);
    }

    // `count` queued engine failures, created now, so the recovery grace holds every one back.
    void queueHeldReports(int count)
    {
        for (int i = 0; i < count; ++i) {
            char id[37];
            std::snprintf(id, sizeof id, "aaaaaaaa-bbbb-4ccc-8ddd-%012x", i);
            // The composed form that record() queues: no hand-made fields.
            json report = fullReport(id, "engine_failed");
            for (const char* key : { "description", "contact", "related_event", "related_created" })
                report.erase(key);
            write(root + "/pending/" + id + ".json", report.dump());
        }
    }

    json fullReport(const std::string& id, const std::string& event)
    {
        json frames = json::array();
        json breadcrumbs = json::array();
        json models = json::array();
        for (int i = 0; i < 12; ++i) {
            frames.push_back({ { "file", "launch.py" }, { "line", 100 + i } });
            breadcrumbs.push_back({ { "event", "engine_failed" }, { "code", i }, { "time", 1800000000 + i } });
        }
        for (const char* model : { "asr", "asr-refine", "translation", "preset", "clone", "chatterbox", "flow", "music",
                 "yue2", "sheetsage2", "htdemucs_6stems", "seed_vc", "sdxs_cover", "musetalk", "latentsync" })
            models.push_back({ { "id", model }, { "installed", true } });
        std::string description;
        while (description.size() < 1900)
            description += "The export stopped at 42% while dubbing; see C:\\logs or https://x.example/y token=abc. ";
        return json {
            { "schema", 1 },
            { "id", id },
            { "created", static_cast<long long>(platform.loop().now()) },
            { "event", event },
            { "code", 1 },
            { "severity", "critical" },
            { "outcome", "unrecovered" },
            { "reason", "disk_full" },
            { "error_type", "OSError" },
            { "frames", frames },
            { "breadcrumbs", breadcrumbs },
            { "models", models },
            { "version", "1.5.0" },
            { "build", "150" },
            { "macos", "14.4.1" },
            { "chip", "Apple M2 Pro" },
            { "memory_gb", 32 },
            { "free_disk_gb", 100 },
            { "install_location", "applications" },
            { "related_event", "engine_failed" },
            { "related_created", 1800000000 },
            { "description", description },
            { "contact", "someone@example.org" },
        };
    }

    std::string folder;
    std::string root;
    std::string log;
    zv::fake::FakePlatform platform;
};

// record() of a sendable event with a 32 KB engine log and 49 reports already queued.
void recordWithFullLogAndQueue(benchmark::State& state)
{
    Scene scene;
    scene.writeLog();
    scene.queueHeldReports(49);
    zv::VelmorDiagnostics diagnostics(scene.platform, scene.root, scene.log);
    for (auto _ : state) {
        diagnostics.record("engine_failed", 1, true);
        state.PauseTiming();
        // Keep the queue at 49 files for the next round.
        for (const auto& path : diagnostics.queued()) {
            if (path.find("aaaaaaaa-") == std::string::npos)
                std::filesystem::remove(path);
        }
        state.ResumeTiming();
    }
}
BENCHMARK(recordWithFullLogAndQueue)->Unit(benchmark::kMillisecond);

// One flush() scan over 50 queued reports, none of which may be sent yet.
void flushScanOverFiftyHeldReports(benchmark::State& state)
{
    Scene scene;
    scene.queueHeldReports(50);
    zv::VelmorDiagnostics diagnostics(scene.platform, scene.root, std::nullopt);
    for (auto _ : state)
        diagnostics.flush();
    if (diagnostics.queued().size() != 50)
        state.SkipWithError("the scan changed the queue");
}
BENCHMARK(flushScanOverFiftyHeldReports)->Unit(benchmark::kMillisecond);

// The first scan of a process, nothing known of the queued files yet, over `count` queued engine
// failures. With consent the recovery grace holds every one back; without, the scan deletes them
// all, and they are queued again before each round.
void firstFlushScan(benchmark::State& state, int count, bool consent)
{
    Scene scene;
    if (!consent)
        Scene::write(scene.root + "/consent.json", R"({"enabled":false})");
    scene.queueHeldReports(count);
    for (auto _ : state) {
        state.PauseTiming();
        if (!consent)
            scene.queueHeldReports(count);
        auto diagnostics = std::make_unique<zv::VelmorDiagnostics>(scene.platform, scene.root, std::nullopt);
        state.ResumeTiming();
        diagnostics->flush();
        state.PauseTiming();
        if (diagnostics->queued().size() != (consent ? static_cast<std::size_t>(count) : 0))
            state.SkipWithError("the scan did not leave the queue as expected");
        diagnostics.reset();
        state.ResumeTiming();
    }
}

void firstFlushScanOverFiftyHeldReports(benchmark::State& state)
{
    firstFlushScan(state, 50, true);
}
BENCHMARK(firstFlushScanOverFiftyHeldReports)->Unit(benchmark::kMillisecond);

// What a start after a long run of failures does.
void firstFlushOverThousandHeldReports(benchmark::State& state)
{
    firstFlushScan(state, 1000, true);
}
BENCHMARK(firstFlushOverThousandHeldReports)->Unit(benchmark::kMillisecond);

void firstFlushWithoutConsentOverThousandReports(benchmark::State& state)
{
    firstFlushScan(state, 1000, false);
}
BENCHMARK(firstFlushWithoutConsentOverThousandReports)->Unit(benchmark::kMillisecond);

// sanitized() of a full manual report (every key, 12 frames and breadcrumbs, 15 models, a long
// description to redact).
void sanitizeFullReport(benchmark::State& state)
{
    Scene scene;
    zv::VelmorDiagnostics diagnostics(scene.platform, scene.root, std::nullopt);
    json report = scene.fullReport("aaaaaaaa-bbbb-4ccc-8ddd-000000000001", "manual");
    for (auto _ : state)
        benchmark::DoNotOptimize(diagnostics.sanitized(report));
}
BENCHMARK(sanitizeFullReport)->Unit(benchmark::kMicrosecond);

// The editor's "preview" with 50 queued reports and a 32 KB engine log: compose a manual report
// (log clues, the newest related report) and sanitise it with a long description to redact.
void reportActionPreview(benchmark::State& state)
{
    Scene scene;
    scene.writeLog();
    scene.queueHeldReports(50);
    zv::VelmorDiagnostics diagnostics(scene.platform, scene.root, scene.log);
    std::string description;
    while (description.size() < 1900)
        description += "The export stopped at 42% while dubbing; see /home/me/film.mov or https://x.example/y "
                       "token=abc, mail me@example.org. ";
    std::map<std::string, std::string> body
        = { { "id", "7" }, { "action", "preview" }, { "description", description }, { "contact", "me@example.org" } };
    for (auto _ : state)
        benchmark::DoNotOptimize(diagnostics.reportAction(body));
    if (!diagnostics.preparedReport() || !diagnostics.preparedReport()->contains("contact"))
        state.SkipWithError("the preview failed");
}
BENCHMARK(reportActionPreview)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
