// The install at exit, run for real: a child process calls finishInstallAtExit() on a temporary
// app folder whose builds are shell scripts that record how they were started.

#include "updates/engine/InstallAtExit.h"

#include "app/ZorvantiMain.h"
#include "support/ForwardingPlatform.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zv::updates {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBundleName = "Zorvanti Local.app";
constexpr std::int64_t kOldBuild = 57;
constexpr std::int64_t kNewBuild = 58;
constexpr const char* kOldId = "2.1.0-57";

std::string readFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::string& text,
    fs::perms perms = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, perms);
}

// How a test build behaves when started.
enum class Behaviour {
    Signals, // records its start, then writes the readiness byte
    Silent, // records its start, then sleeps without signalling
    EndsEarly, // records its start and exits without signalling
};

struct Launch {
    std::string tag;
    std::vector<std::string> arguments;
    std::string workingFolder;
    std::string readinessVariable;
    int pid = 0;
    bool platformGone = false;
};

class InstallAtExitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zv-install-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        apps = root / "Applications";
        app = apps / kBundleName;
        staging = apps / ("." + std::string(kBundleName) + ".update");
        support = root / "support";
        log = root / "launches.log";
        runMarker = root / "diagnostics" / "running.json";
        workingFolder = root / "work folder";
        fs::create_directories(workingFolder);
        fs::create_directories(support / "data");
        writeFile(support / "data" / "project.json", "{\"kept\": true}\n");
    }

    void TearDown() override
    {
        // A silent build may still sleep when a test failed before it was killed.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // An app bundle whose executable is a script recording its start in the shared log.
    void makeBuild(const fs::path& bundle, const std::string& tag, std::int64_t build, Behaviour behaviour)
    {
        writeFile(bundle / "Contents" / "Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
            "\t<key>CFBundleExecutable</key>\n\t<string>zorvanti</string>\n"
            "\t<key>CFBundleIdentifier</key>\n\t<string>com.pennakor.zorvanti</string>\n"
            "\t<key>CFBundleVersion</key>\n\t<string>"
                + std::to_string(build) + "</string>\n</dict>\n</plist>\n");
        writeFile(bundle / "Contents" / "Resources" / "marker.txt", tag + "\n");
        std::string script = "#!/bin/bash\n"
                             "{ printf '%s' '"
            + tag
            + "'; for a in \"$@\"; do printf '\\037%s' \"$a\"; done;"
              " printf '\\036%s\\036%s\\036%s' \"$PWD\" \"${PNK_UPDATE_READY_FD-none}\" \"$$\";"
              " if [ -e '"
            + (root / "platform-gone").string() + "' ]; then echo $'\\036gone'; else echo $'\\036present'; fi; } >> '"
            + log.string() + "'\n";
        // As the application does, a build that comes up records its readiness beside the journal
        // before it tells its starter.
        if (behaviour == Behaviour::Signals)
            script += "if [ -n \"${PNK_UPDATE_READY_FD-}\" ]; then : > '" + (staging / "ready").string()
                + "'; printf x >&\"$PNK_UPDATE_READY_FD\"; fi\n";
        else if (behaviour == Behaviour::Silent)
            script += "exec sleep 30\n";
        writeFile(bundle / "Contents" / "MacOS" / "zorvanti", script, fs::perms::owner_all);
    }

    // The running build in the app folder and a staged newer one.
    void prepare(Behaviour newBehaviour)
    {
        makeBuild(app, "old", kOldBuild, Behaviour::Signals);
        makeBuild(staging / "new" / kBundleName, "new", kNewBuild, newBehaviour);
        writeFile(staging / "staged.json", "{\"payload\": \"\", \"signature\": \"\"}\n");
    }

    InstallPlan plan() const
    {
        return InstallPlan { app.string(), staging.string(), kBundleName, kOldId, kNewBuild, runMarker.string() };
    }

    // Forks a child that arms the plan and runs the install as the process entry does at exit.
    // Returns the child's exit status: 10 + the outcome when finishInstallAtExit() returned, the
    // relaunched old build's own status when it replaced the child.
    int runInstall(InstallOptions options, bool scriptStarted = false, bool arm = true)
    {
        std::vector<std::string> arguments
            = { (app / "Contents/MacOS/zorvanti").string(), "--open", "two words", "", "ü·…" };
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(workingFolder.c_str()) != 0)
                _exit(90);
            if (arm)
                armInstallAtExit(plan());
            auto outcome = finishInstallAtExit(arguments, scriptStarted, options);
            _exit(10 + static_cast<int>(outcome));
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    }

    std::vector<Launch> launches() const
    {
        std::vector<Launch> result;
        std::istringstream lines(readFile(log));
        std::string line;
        while (std::getline(lines, line)) {
            Launch launch;
            auto fields = split(line, '\x1e');
            if (fields.size() != 5)
                continue;
            auto words = split(fields[0], '\x1f');
            launch.tag = words.front();
            launch.arguments.assign(words.begin() + 1, words.end());
            launch.workingFolder = fields[1];
            launch.readinessVariable = fields[2];
            launch.pid = std::atoi(fields[3].c_str());
            launch.platformGone = fields[4] == "gone";
            result.push_back(launch);
        }
        return result;
    }

    static std::vector<std::string> split(const std::string& text, char separator)
    {
        std::vector<std::string> parts(1);
        for (char c : text) {
            if (c == separator)
                parts.emplace_back();
            else
                parts.back() += c;
        }
        return parts;
    }

    // Kills the installing process after its step `killAt` (a name, or "#N" for the Nth step) and
    // waits until it and the new build it started have ended: the test adopts that build. A
    // silent build is killed; one that signals or ends early finishes on its own. Returns the
    // installing process's status as runInstall() does.
    int runInstallKilledAt(InstallOptions options, const std::string& killAt, Behaviour newBehaviour)
    {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        std::vector<std::string> arguments = { (app / "Contents/MacOS/zorvanti").string(), "--open" };
        pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            if (chdir(workingFolder.c_str()) != 0)
                _exit(90);
            armInstallAtExit(plan());
            options.afterStep = killerAt(killAt);
            auto outcome = finishInstallAtExit(arguments, false, options);
            _exit(10 + static_cast<int>(outcome));
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (newBehaviour == Behaviour::Silent)
            kill(-pid, SIGKILL);
        while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) { }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    }

    // The next start's settling in a child killed after its step `killAt` ("#N"; empty: never).
    // Returns the child's status: 1 when the app folder changed, 0 when not.
    int nextStartKilledAt(InstallOptions options, const std::string& killAt)
    {
        pid_t pid = fork();
        if (pid == 0) {
            options.afterStep = killerAt(killAt);
            _exit(reconcileInstallAtStart(app.string(), false, options) ? 1 : 0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    }

    static std::function<void(const std::string&)> killerAt(const std::string& killAt)
    {
        auto count = std::make_shared<int>(0);
        return [killAt, count](const std::string& step) {
            ++*count;
            if (step == killAt || killAt == "#" + std::to_string(*count))
                raise(SIGKILL);
        };
    }

    // A whole build: its information dictionary, its executable and its marker.
    void expectWholeBuild(const fs::path& bundle, const std::string& tag) const
    {
        EXPECT_EQ(marker(bundle), tag + "\n") << bundle;
        EXPECT_TRUE(fs::exists(bundle / "Contents/Info.plist")) << bundle;
        EXPECT_NE(fs::status(bundle / "Contents/MacOS/zorvanti").permissions() & fs::perms::owner_exec, fs::perms::none)
            << bundle;
    }

    // After the next start settled the install and the running build examined it: the new build
    // runs and the replaced one is saved, staging gone; or the old build runs, the new one waits
    // staged in new/ and its failure is reported once.
    void expectSettled(bool installed, std::optional<std::int64_t> failure)
    {
        auto found = examineInstallAtStart(app.string(), installed ? kNewBuild : kOldBuild);
        if (installed) {
            EXPECT_FALSE(found.failure);
            ASSERT_EQ(found.replacedBuildId, std::optional<std::string>(kOldId));
            ASSERT_TRUE(saveReplacedBuild(app.string(), support.string(), *found.replacedBuildId));
            expectWholeBuild(app, "new");
            expectWholeBuild(support / "builds" / kOldId / kBundleName, "old");
            EXPECT_FALSE(fs::exists(staging));
        } else {
            EXPECT_EQ(found.failure, failure);
            EXPECT_FALSE(found.replacedBuildId);
            expectWholeBuild(app, "old");
            expectWholeBuild(staging / "new" / kBundleName, "new");
            EXPECT_FALSE(fs::exists(staging / "old"));
            EXPECT_FALSE(fs::exists(staging / "install.json"));
            EXPECT_FALSE(fs::exists(staging / "ready"));
            EXPECT_FALSE(fs::exists(support / "builds"));
            // Nothing is left that would refuse the next install.
            EXPECT_FALSE(examineInstallAtStart(app.string(), kOldBuild).failure);
        }
        EXPECT_EQ(readFile(support / "data" / "project.json"), "{\"kept\": true}\n");
    }

    int runProcessEntry(bool arm, const std::string& appFolder);

    // A file system without an exchange: the install falls back to two renames.
    static int withoutExchange(const std::string&, const std::string&)
    {
        errno = EINVAL;
        return -1;
    }

    static std::vector<std::string> expectedArguments() { return { "--open", "two words", "", "ü·…" }; }

    std::string marker(const fs::path& bundle) const { return readFile(bundle / "Contents/Resources/marker.txt"); }

    nlohmann::json record() const { return nlohmann::json::parse(readFile(staging / "install.json")); }

    fs::path root, apps, app, staging, support, log, workingFolder, runMarker;
};

TEST_F(InstallAtExitTest, SwapsInTheNewBuildStartsItWithTheSameArgumentsAndSavesTheOldAtTheNextStart)
{
    // With and without an exchange on the file system.
    for (bool exchangeSupported : { true, false }) {
        SCOPED_TRACE(exchangeSupported ? "exchange" : "two renames");
        TearDown();
        SetUp();
        prepare(Behaviour::Signals);
        InstallOptions options;
        if (!exchangeSupported)
            options.exchange = withoutExchange;

        EXPECT_EQ(runInstall(options), 10 + static_cast<int>(InstallOutcome::Installed));

        EXPECT_EQ(marker(app), "new\n");
        EXPECT_EQ(marker(staging / "old" / kBundleName), "old\n");
        EXPECT_FALSE(fs::exists(staging / "new" / kBundleName));
        auto launched = launches();
        ASSERT_EQ(launched.size(), 1u);
        EXPECT_EQ(launched[0].tag, "new");
        EXPECT_EQ(launched[0].arguments, expectedArguments());
        EXPECT_EQ(launched[0].workingFolder, workingFolder.string());
        EXPECT_EQ(launched[0].readinessVariable, "3");
        EXPECT_EQ(record()["new_build"], kNewBuild);
        EXPECT_EQ(record()["old_build_id"], kOldId);
        EXPECT_FALSE(record().contains("failure"));
        EXPECT_EQ(fs::status(staging / "install.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

        // The next start of the new build saves the replaced one and clears the staging folder.
        auto found = examineInstallAtStart(app.string(), kNewBuild);
        EXPECT_FALSE(found.failure);
        ASSERT_EQ(found.replacedBuildId, std::optional<std::string>(kOldId));
        ASSERT_TRUE(saveReplacedBuild(app.string(), support.string(), *found.replacedBuildId));
        EXPECT_EQ(marker(support / "builds" / kOldId / kBundleName), "old\n");
        EXPECT_TRUE(fs::exists(support / "builds" / kOldId / kBundleName / "Contents/MacOS/zorvanti"));
        EXPECT_FALSE(fs::exists(staging));
        EXPECT_EQ(marker(app), "new\n");
        EXPECT_EQ(readFile(support / "data" / "project.json"), "{\"kept\": true}\n");
        EXPECT_FALSE(examineInstallAtStart(app.string(), kNewBuild).replacedBuildId);
    }
}

TEST_F(InstallAtExitTest, AFailedSwapLeavesTheAppAsItWasAndRestartsTheOldBuild)
{
    struct Case {
        const char* name;
        int exchangeError; // 0: the real exchange
        bool leftOverReplacedBuild; // old/<name> still holds a build an earlier start did not save
        bool stagedTreeMissing;
    };
    const Case cases[] = {
        { "exchange refused", EIO, false, false },
        { "replaced build still waiting", 0, true, false },
        { "staged tree gone", 0, false, true },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        prepare(Behaviour::Signals);
        if (row.leftOverReplacedBuild)
            makeBuild(staging / "old" / kBundleName, "older", 56, Behaviour::Signals);
        if (row.stagedTreeMissing)
            fs::remove_all(staging / "new");
        InstallOptions options;
        if (row.exchangeError)
            options.exchange = [error = row.exchangeError](const std::string&, const std::string&) {
                errno = error;
                return -1;
            };

        // The child became the old build: its status is the script's.
        EXPECT_EQ(runInstall(options), 0);

        EXPECT_EQ(marker(app), "old\n");
        if (!row.stagedTreeMissing) {
            EXPECT_EQ(marker(staging / "new" / kBundleName), "new\n");
        }
        if (row.leftOverReplacedBuild) {
            EXPECT_EQ(marker(staging / "old" / kBundleName), "older\n");
        }
        auto launched = launches();
        ASSERT_EQ(launched.size(), 1u);
        EXPECT_EQ(launched[0].tag, "old");
        EXPECT_EQ(launched[0].arguments, expectedArguments());
        EXPECT_EQ(launched[0].readinessVariable, "none");
        EXPECT_EQ(record()["failure"], kInstallFailedCode);

        // The old build's next start reports the failure once; the staged update stays.
        auto found = examineInstallAtStart(app.string(), kOldBuild);
        EXPECT_EQ(found.failure, std::optional<std::int64_t>(kInstallFailedCode));
        EXPECT_FALSE(found.replacedBuildId);
        EXPECT_FALSE(fs::exists(staging / "install.json"));
        EXPECT_TRUE(fs::exists(staging / "staged.json"));
        EXPECT_FALSE(examineInstallAtStart(app.string(), kOldBuild).failure);
    }
}

TEST_F(InstallAtExitTest, ANewBuildThatDoesNotComeUpIsKilledSwappedBackAndTheOldBuildStarted)
{
    struct Case {
        const char* name;
        Behaviour behaviour;
        bool exchangeSupported;
    };
    const Case cases[] = {
        { "silent", Behaviour::Silent, true },
        { "ends early", Behaviour::EndsEarly, true },
        { "silent, two renames", Behaviour::Silent, false },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto behaviour = row.behaviour;
        TearDown();
        SetUp();
        prepare(behaviour);
        InstallOptions options;
        options.readinessLimit = 1;
        if (!row.exchangeSupported)
            options.exchange = withoutExchange;

        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(runInstall(options), 0);
        auto took = std::chrono::steady_clock::now() - started;
        // The limit is waited only for a build that stays silent.
        if (behaviour == Behaviour::Silent) {
            EXPECT_GE(took, std::chrono::milliseconds(900));
        }
        EXPECT_LT(took, std::chrono::seconds(10));

        EXPECT_EQ(marker(app), "old\n");
        EXPECT_EQ(marker(staging / "new" / kBundleName), "new\n");
        EXPECT_FALSE(fs::exists(staging / "old" / kBundleName));
        auto launched = launches();
        ASSERT_EQ(launched.size(), 2u);
        EXPECT_EQ(launched[0].tag, "new");
        EXPECT_EQ(launched[1].tag, "old");
        EXPECT_EQ(launched[1].arguments, expectedArguments());
        EXPECT_EQ(launched[1].workingFolder, workingFolder.string());
        EXPECT_EQ(record()["failure"], kNewBuildSilentCode);
        // The failed build was killed and reaped before the old build took over.
        ASSERT_GT(launched[0].pid, 0);
        EXPECT_EQ(kill(launched[0].pid, 0), -1);
        EXPECT_EQ(errno, ESRCH);

        auto found = examineInstallAtStart(app.string(), kOldBuild);
        EXPECT_EQ(found.failure, std::optional<std::int64_t>(kNewBuildSilentCode));
        EXPECT_FALSE(found.replacedBuildId);
    }
}

// The fake platform it hands through, constructed before it.
struct OwnedFake {
    fake::FakePlatform owned;
};

// The platform of the application mode; leaves a mark when it is released.
class MarkingPlatform final : private OwnedFake, public fake::ForwardingPlatform {
public:
    MarkingPlatform(fs::path mark, const fs::path& support)
        : fake::ForwardingPlatform(owned)
        , m_mark(std::move(mark))
    {
        owned.fakeSystem().environmentMap()["PNK_APP_SUPPORT"] = support.string();
        owned.fakeBundle().setIdentifier("com.pennakor.zorvanti");
        // The application ends at once: another copy runs.
        owned.fakeApplication().runningCopiesResult() = { { 1 } };
    }
    ~MarkingPlatform() override { std::ofstream(m_mark) << "gone\n"; }

private:
    fs::path m_mark;
};

// The process entry as main() runs it, in a child, on a platform that marks its release; with
// `arm` an install is armed first, with `appFolder` the entry settles an install beside it.
// Returns the child's status: 20 when the entry returned 0 with no install left armed, 21 when
// it returned otherwise, or the status of the build that replaced the child.
int InstallAtExitTest::runProcessEntry(bool arm, const std::string& appFolder)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(workingFolder.c_str()) != 0)
            _exit(90);
        ZorvantiMain::Backends backends;
        backends.application = [this] { return std::make_unique<MarkingPlatform>(root / "platform-gone", support); };
        backends.helper = [] { return std::unique_ptr<platform::Platform>(); };
        backends.appFolder = appFolder;
        if (arm)
            armInstallAtExit(plan());
        std::vector<std::string> arguments = { (app / "Contents/MacOS/zorvanti").string(), "--open", "two words" };
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        int status = ZorvantiMain::main(static_cast<int>(argv.size()), argv.data(), backends);
        _exit(status == 0 && !armedInstall() ? 20 : 21);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_F(InstallAtExitTest, TheProcessEntryInstallsAnArmedUpdateOnlyAfterItsPlatformIsGone)
{
    prepare(Behaviour::Signals);
    EXPECT_EQ(runProcessEntry(true, ""), 20);

    EXPECT_EQ(marker(app), "new\n");
    auto launched = launches();
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(launched[0].tag, "new");
    EXPECT_EQ(launched[0].arguments, (std::vector<std::string> { "--open", "two words" }));
    EXPECT_TRUE(launched[0].platformGone);
}

TEST_F(InstallAtExitTest, NothingHappensWithoutAPlanOrWhenAMaintenanceScriptStarted)
{
    prepare(Behaviour::Signals);
    EXPECT_EQ(runInstall({}, false, false), 10 + static_cast<int>(InstallOutcome::NotArmed));
    EXPECT_EQ(runInstall({}, true, true), 10 + static_cast<int>(InstallOutcome::Dropped));
    EXPECT_EQ(marker(app), "old\n");
    EXPECT_EQ(marker(staging / "new" / kBundleName), "new\n");
    EXPECT_FALSE(fs::exists(staging / "install.json"));
    EXPECT_FALSE(fs::exists(log));

    armInstallAtExit(plan());
    ASSERT_TRUE(armedInstall());
    disarmInstallAtExit();
    EXPECT_FALSE(armedInstall());
    EXPECT_EQ(finishInstallAtExit({ "zorvanti" }, false), InstallOutcome::NotArmed);
}

TEST_F(InstallAtExitTest, AKillAfterAnyStepOfTheInstallIsSettledByTheNextStart)
{
    struct Case {
        const char* step;
        Behaviour behaviour;
        bool exchangeSupported;
        bool installed; // what the next start keeps
        std::int64_t failure; // when it puts the old build back
        bool restarts; // the next start changed the app folder, so it starts the build now there
    };
    const Case cases[] = {
        { "recorded", Behaviour::Signals, true, false, kInstallFailedCode, false },
        { "exchanged", Behaviour::Signals, true, false, kInstallFailedCode, true },
        { "swapped", Behaviour::Signals, true, false, kInstallFailedCode, true },
        { "trial", Behaviour::Signals, true, false, kNewBuildSilentCode, true },
        // The new build came up after its starter was killed: it recorded that itself.
        { "started", Behaviour::Signals, true, true, 0, false },
        { "ready", Behaviour::Signals, true, true, 0, false },
        // The starter was killed while it waited for a build that never comes up.
        { "started", Behaviour::Silent, true, false, kNewBuildSilentCode, true },
        { "started", Behaviour::EndsEarly, true, false, kNewBuildSilentCode, true },
        { "rollback", Behaviour::Silent, true, false, kNewBuildSilentCode, true },
        { "swapped-back", Behaviour::Silent, true, false, kNewBuildSilentCode, false },
        { "moved-back", Behaviour::Silent, true, false, kNewBuildSilentCode, false },
        { "failed", Behaviour::Silent, true, false, kNewBuildSilentCode, false },
        // Two renames where the file system has no exchange.
        { "exchanged", Behaviour::Signals, false, false, kInstallFailedCode, true },
        { "swapped", Behaviour::Signals, false, false, kInstallFailedCode, true },
        { "started", Behaviour::Signals, false, true, 0, false },
        { "rollback", Behaviour::Silent, false, false, kNewBuildSilentCode, true },
        { "swapped-back", Behaviour::Silent, false, false, kNewBuildSilentCode, true },
        { "moved-back", Behaviour::Silent, false, false, kNewBuildSilentCode, false },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string(row.step) + (row.exchangeSupported ? "" : ", two renames")
            + (row.behaviour == Behaviour::Silent           ? ", silent"
                    : row.behaviour == Behaviour::EndsEarly ? ", ends"
                                                            : ""));
        TearDown();
        SetUp();
        prepare(row.behaviour);
        writeFile(runMarker, R"({"updating":true})");
        InstallOptions options;
        options.readinessLimit = 0.2;
        if (!row.exchangeSupported)
            options.exchange = withoutExchange;

        EXPECT_EQ(runInstallKilledAt(options, row.step, row.behaviour), 100 + SIGKILL);
        // The journal tells of the install from before its first change, so the quit's run
        // marker is gone.
        EXPECT_TRUE(fs::exists(staging / "install.json"));
        EXPECT_FALSE(fs::exists(runMarker));

        EXPECT_EQ(reconcileInstallAtStart(app.string(), false, options), row.restarts);
        // Settled once, a second start changes nothing.
        EXPECT_FALSE(reconcileInstallAtStart(app.string(), false, options));
        expectSettled(row.installed, row.installed ? std::nullopt : std::optional<std::int64_t>(row.failure));
    }
}

TEST_F(InstallAtExitTest, RandomKillsOfTheInstallAndOfTheNextStartAlwaysEndInOneWholeRunningBuild)
{
    std::random_device device;
    const unsigned seed = device();
    std::mt19937 random(seed);
    const Behaviour behaviours[] = { Behaviour::Signals, Behaviour::Silent, Behaviour::EndsEarly };
    for (int run = 0; run < 40; ++run) {
        bool exchangeSupported = random() % 2 == 0;
        Behaviour behaviour = behaviours[random() % 3];
        // The install passes at most ten steps; a number past them lets it end on its own.
        std::string installKill = "#" + std::to_string(1 + random() % 12);
        std::string startKill = random() % 2 == 0 ? "" : "#" + std::to_string(1 + random() % 3);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", run " + std::to_string(run) + ": install killed at "
            + installKill + ", next start killed at " + (startKill.empty() ? "-" : startKill)
            + (exchangeSupported ? "" : ", two renames") + ", new build "
            + std::to_string(static_cast<int>(behaviour)));
        TearDown();
        SetUp();
        prepare(behaviour);
        InstallOptions options;
        options.readinessLimit = 0.2;
        if (!exchangeSupported)
            options.exchange = withoutExchange;

        runInstallKilledAt(options, installKill, behaviour);
        if (!startKill.empty())
            nextStartKilledAt(options, startKill);
        // The start that runs to its end settles what is left; a second one changes nothing.
        EXPECT_LE(nextStartKilledAt(options, ""), 1);
        EXPECT_EQ(nextStartKilledAt(options, ""), 0);

        bool installed = marker(app) == "new\n";
        std::optional<std::int64_t> failure;
        if (!installed) {
            failure = record()["failure"].get<std::int64_t>();
            EXPECT_TRUE(*failure == kInstallFailedCode || *failure == kNewBuildSilentCode) << *failure;
        }
        expectSettled(installed, failure);
        if (HasFailure())
            break;
    }
}

TEST_F(InstallAtExitTest, AnUnfinishedTrialIsLeftToItsProcessesAndRolledBackOnceTheyAreGone)
{
    prepare(Behaviour::Silent);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        close(fds[0]);
        armInstallAtExit(plan());
        InstallOptions options;
        options.readinessLimit = 60;
        // Tells the test when it waits for the new build.
        options.afterStep = [fd = fds[1]](const std::string& step) {
            if (step == "started" && write(fd, "s", 1) != 1)
                _exit(91);
        };
        finishInstallAtExit({ (app / "Contents/MacOS/zorvanti").string() }, false, options);
        _exit(92);
    }
    close(fds[1]);
    char byte = 0;
    ASSERT_EQ(read(fds[0], &byte, 1), 1);
    close(fds[0]);

    // Another start while the installer waits changes nothing and reports nothing.
    EXPECT_FALSE(reconcileInstallAtStart(app.string(), false));
    auto found = examineInstallAtStart(app.string(), kNewBuild);
    EXPECT_FALSE(found.failure);
    EXPECT_FALSE(found.replacedBuildId);
    expectWholeBuild(app, "new");
    EXPECT_EQ(record()["step"], "trial");

    // The installer and the silent build are killed.
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // The build on trial itself does not roll itself back at its entry: it may still come up.
    EXPECT_FALSE(reconcileInstallAtStart(app.string(), true));
    expectWholeBuild(app, "new");
    // Any other start does.
    EXPECT_TRUE(reconcileInstallAtStart(app.string(), false));
    expectSettled(false, kNewBuildSilentCode);
}

TEST_F(InstallAtExitTest, ARollBackAtStartEndsABuildOnTrialThatStillRuns)
{
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    prepare(Behaviour::Silent);
    pid_t pid = fork();
    if (pid == 0) {
        armInstallAtExit(plan());
        InstallOptions options;
        options.afterStep = killerAt("started");
        finishInstallAtExit({ (app / "Contents/MacOS/zorvanti").string() }, false, options);
        _exit(92);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    // The silent build still runs, adopted by the test.
    auto trial = record()["trial_pid"].get<pid_t>();
    ASSERT_EQ(kill(trial, 0), 0);

    EXPECT_TRUE(reconcileInstallAtStart(app.string(), false));
    ASSERT_EQ(waitpid(trial, &status, 0), trial);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    expectSettled(false, kNewBuildSilentCode);
}

TEST_F(InstallAtExitTest, ABuildOnTrialThatRecordedItsReadinessIsKept)
{
    // The starter was killed while it waited; the build it started came up on its own.
    prepare(Behaviour::Silent);
    EXPECT_EQ(runInstallKilledAt({}, "started", Behaviour::Silent), 100 + SIGKILL);
    recordTrialReadiness(app.string());
    EXPECT_TRUE(fs::exists(staging / "ready"));
    EXPECT_FALSE(reconcileInstallAtStart(app.string(), false));
    expectSettled(true, std::nullopt);

    // Only a trial is marked: an install that already failed is not.
    TearDown();
    SetUp();
    prepare(Behaviour::Silent);
    InstallOptions options;
    options.readinessLimit = 0.2;
    EXPECT_EQ(runInstallKilledAt(options, "failed", Behaviour::Silent), 100 + SIGKILL);
    recordTrialReadiness(app.string());
    EXPECT_FALSE(fs::exists(staging / "ready"));
    EXPECT_FALSE(reconcileInstallAtStart(app.string(), false));
    expectSettled(false, kNewBuildSilentCode);
}

TEST_F(InstallAtExitTest, TheProcessEntrySettlesAnUnfinishedInstallAndRunsTheBuildThenInTheAppFolder)
{
    prepare(Behaviour::Signals);
    EXPECT_EQ(runInstallKilledAt({}, "swapped", Behaviour::Signals), 100 + SIGKILL);
    ASSERT_EQ(marker(app), "new\n");

    // The entry became the old build before any platform was made.
    EXPECT_EQ(runProcessEntry(false, app.string()), 0);
    EXPECT_FALSE(fs::exists(root / "platform-gone"));
    auto launched = launches();
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(launched[0].tag, "old");
    EXPECT_EQ(launched[0].arguments, (std::vector<std::string> { "--open", "two words" }));
    EXPECT_EQ(launched[0].workingFolder, workingFolder.string());
    expectSettled(false, kInstallFailedCode);
}

TEST_F(InstallAtExitTest, TheReplacedBuildIsNeverClearedAwayAsSpentStaging)
{
    // A record from before the journal had steps, left by a kill after the exchange: new/ holds
    // the replaced build, and the running build finds itself recorded as installed.
    makeBuild(app, "new", kNewBuild, Behaviour::Signals);
    makeBuild(staging / "new" / kBundleName, "old", kOldBuild, Behaviour::Signals);
    writeFile(staging / "staged.json", "{}");
    writeFile(staging / "install.json", R"({"old_build_id":"2.1.0-57","new_build":58})");
    auto found = examineInstallAtStart(app.string(), kNewBuild);
    ASSERT_EQ(found.replacedBuildId, std::optional<std::string>(kOldId));
    ASSERT_TRUE(saveReplacedBuild(app.string(), support.string(), kOldId));
    expectWholeBuild(support / "builds" / kOldId / kBundleName, "old");
    EXPECT_FALSE(fs::exists(staging));

    // A replaced build an earlier start could not save keeps its record through a later install,
    // which changes nothing; the next start saves it.
    TearDown();
    SetUp();
    prepare(Behaviour::Signals);
    makeBuild(staging / "old" / kBundleName, "older", 56, Behaviour::Signals);
    writeFile(staging / "install.json", R"({"step":"installed","old_build_id":"2.0.0-56","new_build":57})");
    EXPECT_EQ(runInstall({}), 0);
    expectWholeBuild(app, "old");
    EXPECT_EQ(record()["old_build_id"], "2.0.0-56");
    found = examineInstallAtStart(app.string(), kOldBuild);
    ASSERT_EQ(found.replacedBuildId, std::optional<std::string>("2.0.0-56"));
    ASSERT_TRUE(saveReplacedBuild(app.string(), support.string(), "2.0.0-56"));
    expectWholeBuild(support / "builds" / "2.0.0-56" / kBundleName, "older");
    EXPECT_FALSE(fs::exists(staging / "old"));
}

TEST_F(InstallAtExitTest, StartUpSettlesTheRecord)
{
    fs::create_directories(staging);
    struct Case {
        const char* name;
        std::string record; // empty: no record
        std::int64_t runningBuild;
        std::optional<std::int64_t> failure;
        bool replaced;
    };
    const Case cases[] = {
        { "no record", "", kOldBuild, std::nullopt, false },
        { "this build installed", R"({"old_build_id":"2.1.0-57","new_build":58})", kNewBuild, std::nullopt, true },
        { "install ended before recording a result", R"({"old_build_id":"2.1.0-57","new_build":58})", kOldBuild,
            kInstallFailedCode, false },
        { "new build silent", R"({"old_build_id":"2.1.0-57","new_build":58,"failure":4062})", kOldBuild,
            kNewBuildSilentCode, false },
        { "unreadable record", "not json", kOldBuild, kInstallFailedCode, false },
        { "unsafe build id", R"({"old_build_id":"../../x","new_build":58})", kNewBuild, kInstallFailedCode, false },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        fs::remove(staging / "install.json");
        if (!row.record.empty())
            writeFile(staging / "install.json", row.record);
        auto found = examineInstallAtStart(app.string(), row.runningBuild);
        EXPECT_EQ(found.failure, row.failure);
        EXPECT_EQ(found.replacedBuildId.has_value(), row.replaced);
        // A failure is reported once; a success keeps the record until the old build is saved.
        EXPECT_EQ(fs::exists(staging / "install.json"), row.replaced);
    }

    // settleInstallAtStart keeps the failure for the engine, handed out once.
    writeFile(staging / "install.json", R"({"old_build_id":"2.1.0-57","new_build":58,"failure":4051})");
    fake::FakeMainLoop loop;
    EXPECT_EQ(settleInstallAtStart(loop, app.string(), support.string(), kOldBuild),
        std::optional<std::int64_t>(kInstallFailedCode));
    EXPECT_EQ(takePendingInstallFailure(), std::optional<std::int64_t>(kInstallFailedCode));
    EXPECT_FALSE(takePendingInstallFailure());
}

TEST_F(InstallAtExitTest, SavingTheReplacedBuildSkipsOneAlreadySavedAndKeepsTheRecordWhenItFails)
{
    makeBuild(staging / "old" / kBundleName, "old", kOldBuild, Behaviour::Signals);
    writeFile(staging / "install.json", R"({"old_build_id":"2.1.0-57","new_build":58})");

    // The builds folder cannot be made (a file stands in its way): the record stays for a retry.
    writeFile(support / "builds", "in the way");
    EXPECT_FALSE(saveReplacedBuild(app.string(), support.string(), kOldId));
    EXPECT_TRUE(fs::exists(staging / "install.json"));
    EXPECT_EQ(marker(staging / "old" / kBundleName), "old\n");

    // Next start: a build already saved under that id is left as it is.
    fs::remove(support / "builds");
    makeBuild(support / "builds" / kOldId / kBundleName, "saved before", kOldBuild, Behaviour::Signals);
    fake::FakeMainLoop loop;
    std::optional<platform::Result<void>> saved;
    EXPECT_FALSE(settleInstallAtStart(
        loop, app.string(), support.string(), kNewBuild, [&](platform::Result<void> result) { saved = result; }));
    for (int i = 0; i < 500 && !saved; ++i) {
        loop.runUntilIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->has_value());
    EXPECT_EQ(marker(support / "builds" / kOldId / kBundleName), "saved before\n");
    EXPECT_FALSE(fs::exists(staging));
}

TEST_F(InstallAtExitTest, SettlingASuccessLeavesADownloadTheEngineBeganAlone)
{
    makeBuild(staging / "old" / kBundleName, "old", kOldBuild, Behaviour::Signals);
    fs::create_directories(staging / "new");
    writeFile(staging / "staged.json", "{}");
    writeFile(staging / "install.json", R"({"old_build_id":"2.1.0-57","new_build":58})");

    auto found = examineInstallAtStart(app.string(), kNewBuild);
    ASSERT_TRUE(found.replacedBuildId);
    EXPECT_FALSE(fs::exists(staging / "staged.json"));
    EXPECT_FALSE(fs::exists(staging / "new"));
    // A check started right after start-up began a download before the save finished.
    writeFile(staging / "download" / "abc.part", "partial");
    ASSERT_TRUE(saveReplacedBuild(app.string(), support.string(), *found.replacedBuildId));
    EXPECT_EQ(readFile(staging / "download" / "abc.part"), "partial");
    EXPECT_FALSE(fs::exists(staging / "old"));
    EXPECT_FALSE(fs::exists(staging / "install.json"));
    EXPECT_EQ(marker(support / "builds" / kOldId / kBundleName), "old\n");
}

TEST_F(InstallAtExitTest, SavingAcrossFileSystemsCopiesTheWholeTree)
{
    fs::path otherSystem = "/dev/shm";
    struct stat here {
    }, there {};
    if (stat(root.c_str(), &here) != 0 || stat(otherSystem.c_str(), &there) != 0 || here.st_dev == there.st_dev)
        GTEST_SKIP() << "no second file system to save to";
    char pattern[] = "/dev/shm/zv-support-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    fs::path remoteSupport = pattern;

    makeBuild(staging / "old" / kBundleName, "old", kOldBuild, Behaviour::Signals);
    fs::create_symlink("Resources/marker.txt", staging / "old" / kBundleName / "Contents/link");
    writeFile(staging / "install.json", R"({"old_build_id":"2.1.0-57","new_build":58})");

    auto saved = saveReplacedBuild(app.string(), remoteSupport.string(), kOldId);
    ASSERT_TRUE(saved) << saved.error().localizedDescription;
    fs::path copy = remoteSupport / "builds" / kOldId / kBundleName;
    EXPECT_EQ(marker(copy), "old\n");
    EXPECT_TRUE(fs::is_symlink(copy / "Contents/link"));
    EXPECT_EQ(fs::read_symlink(copy / "Contents/link"), "Resources/marker.txt");
    EXPECT_NE(fs::status(copy / "Contents/MacOS/zorvanti").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_FALSE(fs::exists(remoteSupport / "builds" / kOldId / ("." + std::string(kBundleName) + ".saving")));
    EXPECT_FALSE(fs::exists(staging));
    fs::remove_all(remoteSupport);
}

TEST(StagingFolder, SitsBesideTheAppFolder)
{
    EXPECT_EQ(stagingFolderFor("/opt/Apps/Zorvanti Local.app"), "/opt/Apps/.Zorvanti Local.app.update");
    EXPECT_EQ(stagingFolderFor("/opt/Apps/Zorvanti Local.app/"), "/opt/Apps/.Zorvanti Local.app.update");
    EXPECT_EQ(stagingFolderFor("/Zorvanti Local.app"), "/.Zorvanti Local.app.update");
}

} // namespace
} // namespace zv::updates
