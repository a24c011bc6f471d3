// The update engine's heavy paths against the system tools on the same files in the same run:
// downloading 200 MB from loopback with the incremental SHA-256 against `sha256sum`, and unpacking a
// tar.zst of 200 MB in 20,000 files against `tar --zstd -xf`. The download runs twice: with the TLS
// server on threads of this process (its encryption and copies then share the machine with the client,
// and its memory shows in ours), and with the server in a child process, so the figures are the client's.
// Each engine benchmark reports "peak_growth_MB": how far the resident set rose above where it stood
// when the iteration began (peak taken from VmHWM after resetting it through /proc/self/clear_refs).
#include "../../tests/updates/ArchiveBuilder.h"
#include "../../tests/updates/LoopbackServer.h"
#include "../../tests/updates/UpdateTestKeys.h"
#include "platform/gtk/GlibPump.h"
#include "platform/gtk/GtkHttpSession.h"
#include "updates/engine/ArchiveDownload.h"
#include "updates/engine/ArchiveExtraction.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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

// A "Vm..." line of /proc/self/status, in bytes.
std::int64_t statusBytes(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    std::size_t length = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':')
            return std::atoll(line.c_str() + length + 1) * 1024;
    }
    return -1;
}

// Measures how far the resident set grows above its level at construction.
class PeakGrowth {
public:
    PeakGrowth()
    {
        // "5" resets VmHWM to the current resident set.
        std::ofstream("/proc/self/clear_refs") << "5";
        m_base = statusBytes("VmRSS");
    }
    double megabytes() const { return double(statusBytes("VmHWM") - m_base) / double(1 << 20); }

private:
    std::int64_t m_base = 0;
};

// The loopback server with a standing answer for "/payload", in a child process that lives until
// this object goes.
class ServerProcess {
public:
    ServerProcess(const fs::path& root, const std::string& body)
    {
        int toChild[2];
        int toParent[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(toParent, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(toChild[1]);
            ::close(toParent[0]);
            // Never destroyed: the child leaves with _exit once the parent closes its end.
            auto* server = new LoopbackServer(root);
            server->standing("/payload", { 200, body });
            std::string address = server->url("/payload");
            if (::write(toParent[1], address.data(), address.size()) != static_cast<ssize_t>(address.size()))
                ::_exit(1);
            ::close(toParent[1]);
            char byte = 0;
            while (::read(toChild[0], &byte, 1) > 0) { }
            ::_exit(0);
        }
        ::close(toChild[0]);
        ::close(toParent[1]);
        m_stop = toChild[1];
        char buffer[256];
        ssize_t count = 0;
        while ((count = ::read(toParent[0], buffer, sizeof buffer)) > 0)
            m_url.append(buffer, static_cast<std::size_t>(count));
        ::close(toParent[0]);
    }
    ~ServerProcess()
    {
        if (m_stop >= 0)
            ::close(m_stop);
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
    }
    const std::string& url() const { return m_url; }

private:
    pid_t m_pid = -1;
    int m_stop = -1;
    std::string m_url;
};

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

void downloadFrom(benchmark::State& state, const std::string& url)
{
    auto& f = fixture();
    platform::HttpConfiguration configuration;
    configuration.timeout = 60;
    configuration.trustedCertificates = (f.root / "ca.pem").string();
    auto session = gtk::makeGtkHttpSession(configuration);
    DownloadPlan plan { url, f.payload.size(), sha256Hex(f.payload), (f.root / "payload.part").string(), 30, "bench" };
    double growth = 0;
    for (auto _ : state) {
        // The previous output goes outside the timed part, as for the tools compared.
        state.PauseTiming();
        fs::remove(plan.partPath);
        state.ResumeTiming();
        PeakGrowth peak;
        std::optional<DownloadResult> result;
        auto download = ArchiveDownload::start(session, plan, nullptr, [&](DownloadResult done) { result = done; });
        while (!result)
            gtk::iterateMainContext(true);
        growth = std::max(growth, peak.megabytes());
        if (!result->ok())
            state.SkipWithError(result->error.description.c_str());
    }
    state.counters["peak_growth_MB"] = growth;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.payload.size()));
}

// One server process for the whole run, forked by main() before anything has started threads in
// this process.
ServerProcess& serverProcess()
{
    static ServerProcess instance(fixture().root, fixture().payload);
    return instance;
}

void BM_DownloadWithHashServerApart(benchmark::State& state)
{
    auto& server = serverProcess();
    if (server.url().empty()) {
        state.SkipWithError("the server process did not start");
        return;
    }
    downloadFrom(state, server.url());
}

void BM_DownloadWithHash(benchmark::State& state)
{
    auto& f = fixture();
    LoopbackServer server(f.root);
    server.standing("/payload", { 200, f.payload });
    downloadFrom(state, server.url("/payload"));
}

void BM_TarExtract(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(f.root / "tar");
        fs::create_directories(f.root / "tar");
        state.ResumeTiming();
        runCommand(
            state, "tar --zstd -xf '" + (f.root / "app.tar.zst").string() + "' -C '" + (f.root / "tar").string() + "'");
    }
}

void BM_EngineExtract(benchmark::State& state)
{
    auto& f = fixture();
    double growth = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(f.root / "new");
        fs::create_directories(f.root / "new");
        state.ResumeTiming();
        PeakGrowth peak;
        auto result
            = extractArchive({ (f.root / "app.tar.zst").string(), (f.root / "new").string(), kName, 1ULL << 30 });
        growth = std::max(growth, peak.megabytes());
        if (!result)
            state.SkipWithError(result.error().description.c_str());
    }
    state.counters["peak_growth_MB"] = growth;
}

// Each figure is taken over 5 repetitions with min / median / max; the repetitions of all the
// benchmarks take turns in random order (see main()), so that each side and its baseline see the
// same load.
double smallest(const std::vector<double>& values)
{
    return *std::min_element(values.begin(), values.end());
}

double largest(const std::vector<double>& values)
{
    return *std::max_element(values.begin(), values.end());
}

void rounds(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->Repetitions(5)
        ->ComputeStatistics("min", smallest)
        ->ComputeStatistics("max", largest);
}

BENCHMARK(BM_Sha256sum)->Apply(rounds);
BENCHMARK(BM_DownloadWithHashServerApart)->Apply(rounds);
BENCHMARK(BM_DownloadWithHash)->Apply(rounds);
BENCHMARK(BM_TarExtract)->Apply(rounds);
BENCHMARK(BM_EngineExtract)->Apply(rounds);

} // namespace

int main(int argc, char** argv)
{
    fixture();
    serverProcess();
    std::string interleaving = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> arguments(argv, argv + argc);
    arguments.insert(arguments.begin() + 1, interleaving.data());
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
