// The update engine's heavy paths against the system tools on the same files in the same run:
// downloading 200 MB from loopback with the incremental SHA-256 against `sha256sum`, and unpacking a
// tar.zst of 200 MB in 20,000 files against `tar --zstd -xf`.
#include "../../tests/updates/ArchiveBuilder.h"
#include "../../tests/updates/LoopbackServer.h"
#include "../../tests/updates/UpdateTestKeys.h"
#include "platform/gtk/GlibPump.h"
#include "platform/gtk/GtkHttpSession.h"
#include "updates/engine/ArchiveDownload.h"
#include "updates/engine/ArchiveExtraction.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace zv;
using namespace zv::updates;
using namespace zv::updates::testing;

constexpr std::size_t kTotalBytes = 200u << 20;
constexpr int kFiles = 20'000;
const std::string kName = "Zorvanti Local.app";

struct Fixture {
    Fixture()
    {
        char pattern[] = "/tmp/zv-update-bench-XXXXXX";
        root = mkdtemp(pattern);
        std::mt19937_64 random(7);
        // Incompressible bytes, as an app bundle mostly is.
        payload.resize(kTotalBytes);
        for (std::size_t i = 0; i + 8 <= payload.size(); i += 8) {
            auto value = random();
            std::memcpy(&payload[i], &value, 8);
        }
        std::ofstream(root / "payload.bin", std::ios::binary)
            .write(payload.data(), static_cast<std::streamsize>(payload.size()));
        std::vector<TarEntry> entries = appEntries(kName, "com.pennakor.zorvanti", "1.6.0", 6);
        std::size_t each = kTotalBytes / kFiles;
        for (int i = 0; i < kFiles; ++i)
            entries.push_back(
                fileEntry(kName + "/Contents/Resources/d" + std::to_string(i % 100) + "/f" + std::to_string(i),
                    payload.substr(static_cast<std::size_t>(i) * each, each)));
        writeTarZst((root / "app.tar.zst").string(), entries);
        makeAuthority(root);
    }
    ~Fixture() { fs::remove_all(root); }
    fs::path root;
    std::string payload;
};

Fixture& fixture()
{
    static Fixture instance;
    return instance;
}

void runCommand(benchmark::State& state, const std::string& command)
{
    if (std::system(command.c_str()) != 0)
        state.SkipWithError(("failed: " + command).c_str());
}

void BM_Sha256sum(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state)
        runCommand(state, "sha256sum '" + (f.root / "payload.bin").string() + "' > /dev/null");
}

void BM_DownloadWithHash(benchmark::State& state)
{
    auto& f = fixture();
    LoopbackServer server(f.root);
    server.standing("/payload", { 200, f.payload });
    platform::HttpConfiguration configuration;
    configuration.timeout = 60;
    configuration.trustedCertificates = (f.root / "ca.pem").string();
    auto session = gtk::makeGtkHttpSession(configuration);
    DownloadPlan plan { server.url("/payload"), f.payload.size(), sha256Hex(f.payload),
        (f.root / "payload.part").string(), 30, "bench" };
    for (auto _ : state) {
        fs::remove(plan.partPath);
        std::optional<DownloadResult> result;
        auto download = ArchiveDownload::start(session, plan, nullptr, [&](DownloadResult done) { result = done; });
        while (!result)
            gtk::iterateMainContext(true);
        if (!result->ok())
            state.SkipWithError(result->error.description.c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.payload.size()));
}

void BM_TarExtract(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        fs::remove_all(f.root / "tar");
        fs::create_directories(f.root / "tar");
        runCommand(
            state, "tar --zstd -xf '" + (f.root / "app.tar.zst").string() + "' -C '" + (f.root / "tar").string() + "'");
    }
}

void BM_EngineExtract(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        fs::remove_all(f.root / "new");
        fs::create_directories(f.root / "new");
        auto result
            = extractArchive({ (f.root / "app.tar.zst").string(), (f.root / "new").string(), kName, 1ULL << 30 });
        if (!result)
            state.SkipWithError(result.error().description.c_str());
    }
}

BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DownloadWithHash)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TarExtract)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EngineExtract)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
