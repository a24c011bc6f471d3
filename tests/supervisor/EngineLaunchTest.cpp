/*
 * Checks how the app prepares and starts its engine process: the environment it builds, the
 * folders, lock and log it creates, and what the window shows when a step fails. AppHarness
 * supplies the app with fake platform parts that record launches, while files, locks and child
 * processes are real. An attempt takes the install lock before it rotates the log and then
 * launches, so a failure at one step must leave the later ones untouched. Pressing "Try Again"
 * runs a new attempt in the same app, which several tests use to go from failure to success.
 */
#include "app/AppHarness.h"
#include "app/DevelopmentEngine.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/wait.h>

namespace zv {
namespace {

using test::AppHarness;
using Access = VelmorAppTestAccess;
namespace fs = std::filesystem;

// The filter matches the start of a name and respects case: PYTHON by itself is dropped, while
// pythonish, pnk_lower and XPYTHON pass. PATH and OPENSSL_CONF are replaced by fixed values, so
// the user's own folders and OpenSSL settings do not reach the engine.
TEST(EngineLaunchTest, EngineEnvironmentFiltersPrefixesAndSetsTheFixedKeys)
{
    platform::Environment inherited { { "HOME", "/home/u" }, { "PATH", "/home/u/bin:/usr/bin" }, { "PYTHONPATH", "/x" },
        { "PYTHON", "1" }, { "PNK_APP_SUPPORT", "/s" }, { "PNK_DEV_RECORD", "/r" }, { "DYLD_LIBRARY_PATH", "/d" },
        { "pythonish", "kept" }, { "pnk_lower", "kept" }, { "XPYTHON", "kept" }, { "OPENSSL_CONF", "/mine.cnf" } };
    auto environment = VelmorApp::engineEnvironment(inherited, "/R", "/S", "/D", std::nullopt, std::nullopt);
    // Without a version the fallback 1.5.0 is used, and without a build number the PNK_APP_BUILD
    // key is left out altogether. Comparing the whole map also catches a key that should not be
    // there.
    platform::Environment expected { { "HOME", "/home/u" }, { "pythonish", "kept" }, { "pnk_lower", "kept" },
        { "XPYTHON", "kept" }, { "PATH", "/R/bin:/usr/bin:/bin:/usr/sbin:/sbin" },
        { "OPENSSL_CONF", "/etc/ssl/openssl.cnf" }, { "PYTHONHOME", "/R/python" }, { "PNK_DIAGNOSTICS_DIR", "/D" },
        { "PNK_APP_VERSION", "1.5.0" }, { "PYTHONNOUSERSITE", "1" }, { "PYTHONDONTWRITEBYTECODE", "1" },
        { "PYTHONUNBUFFERED", "1" }, { "PNK_DATA_DIR", "/S/data" }, { "PNK_MODELS_DIR", "/S/models" },
        { "PNK_RUNTIME_DIR", "/S/runtime" }, { "PNK_LLAMA_DIR", "/R/llama" },
        { "SSL_CERT_FILE", "/R/python/lib/python3.11/site-packages/certifi/cacert.pem" } };
    EXPECT_EQ(environment, expected);

    auto versioned = VelmorApp::engineEnvironment(inherited, "/R", "/S", "/D", "3.0", "41");
    EXPECT_EQ(versioned["PNK_APP_VERSION"], "3.0");
    EXPECT_EQ(versioned["PNK_APP_BUILD"], "41");
}

// Unlike the engine's environment, this one lets PNK_ keys through and adds neither a PATH nor
// certificate settings. The inherited values are read from the system object, not passed in.
TEST(EngineLaunchTest, ScriptEnvironmentKeepsPnkKeysButNotPythonOrDyldOnes)
{
    AppHarness h;
    h.platform.fakeSystem().setEnvironment(
        { { "PNK_APP_SUPPORT", "/s" }, { "PYTHONPATH", "/x" }, { "DYLD_X", "1" }, { "HOME", "/h" } });
    auto environment = h.app->buildEnvironment("/Saved.app/Contents/Resources");
    platform::Environment expected { { "PNK_APP_SUPPORT", "/s" }, { "HOME", "/h" },
        { "PYTHONHOME", "/Saved.app/Contents/Resources/python" }, { "PYTHONNOUSERSITE", "1" },
        { "PYTHONDONTWRITEBYTECODE", "1" } };
    EXPECT_EQ(environment, expected);
}

TEST(EngineLaunchTest, LaunchCreatesOwnerOnlyFoldersLockAndLog)
{
    AppHarness h;
    // An existing folder keeps its mode.
    fs::create_directories(h.support + "/models");
    ::chmod((h.support + "/models").c_str(), 0755);
    h.launch();
    ASSERT_TRUE(h.engine());
    EXPECT_EQ(test::modeOf(h.support + "/data"), 0700);
    EXPECT_EQ(test::modeOf(h.support + "/runtime"), 0700);
    EXPECT_EQ(test::modeOf(h.support + "/models"), 0755);
    EXPECT_EQ(test::modeOf(h.support + "/build-install.lock"), 0600);
    EXPECT_EQ(test::modeOf(h.support + "/runtime/engine.log"), 0600);
    // A descriptor of 0 or more means the lock file is open and held; -1 stands for no lock, as
    // the refusal tests below check.
    int lock = Access::buildLock(*h.app);
    ASSERT_GE(lock, 0);
    // Without close-on-exec the engine would inherit the descriptor, and a lock of the flock kind
    // would stay held for as long as the engine ran, even after the app closed its own copy.
    EXPECT_TRUE(::fcntl(lock, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(Access::logHandle(*h.app), F_GETFD) & FD_CLOEXEC);

    const auto& spec = h.platform.fakeProcesses().launchedSpecs().at(0);
    auto resources = *h.platform.bundle().resourcePath();
    EXPECT_EQ(spec.executable, resources + "/python/bin/python3.11");
    // The app runs inside the test process, so the parent pid handed to the engine is the test's
    // own.
    EXPECT_EQ(spec.arguments,
        (std::vector<std::string> {
            resources + "/engine/scripts/launch.py", "--desktop", "--parent-pid", std::to_string(::getpid()) }));
    EXPECT_EQ(spec.workingDirectory, h.support + "/runtime");
    EXPECT_EQ(spec.outputFd, Access::logHandle(*h.app));
    EXPECT_EQ(spec.environment.at("PNK_APP_VERSION"), "2.4.1");
    EXPECT_EQ(spec.environment.at("PNK_APP_BUILD"), "77");
    EXPECT_EQ(spec.environment.at("PNK_DIAGNOSTICS_DIR"), h.diagnosticsRoot);
    EXPECT_EQ(spec.environment.count("PNK_APP_SUPPORT"), 0u);

    // A second attempt keeps the lock it holds.
    ::kill(h.engine()->pid(), SIGKILL);
    ASSERT_TRUE(h.waitForEngineEnd());
    h.window()->pressButton("Try Again");
    EXPECT_EQ(Access::buildLock(*h.app), lock);
}

TEST(EngineLaunchTest, EachAttemptRotatesTheLogOnce)
{
    // The script prints one word and ends, so the log is complete once the engine's end has been
    // seen.
    AppHarness h("echo run; exit 0");
    test::writeFile(h.support + "/runtime/engine.log", "first\n", 0644);
    test::writeFile(h.support + "/runtime/engine.previous.log", "zeroth\n");
    h.launch();
    ASSERT_TRUE(h.waitForEngineEnd());
    // Before the launch the two files hold "zeroth" and "first". The attempt drops "zeroth", moves
    // "first" to the previous log and starts a new log with "run"; the retry then moves "run"
    // along in the same way.
    EXPECT_EQ(test::readFile(h.support + "/runtime/engine.previous.log"), "first\n");
    EXPECT_EQ(test::readFile(h.support + "/runtime/engine.log"), "run\n");
    // The old log had mode 0644, so 0600 shows that a new file was created instead of the old one
    // being reused.
    EXPECT_EQ(test::modeOf(h.support + "/runtime/engine.log"), 0600);
    h.window()->pressButton("Try Again");
    ASSERT_TRUE(h.waitForEngineEnd());
    EXPECT_EQ(test::readFile(h.support + "/runtime/engine.previous.log"), "run\n");
}

TEST(EngineLaunchTest, RotationMovesOnlyAnExistingLogAndAFailedRenameEndsTheAttempt)
{
    const struct {
        const char* name;
        bool logPresent;
        bool previousIsFolder;
        bool launches;
    } cases[] = {
        // First run: nothing is deleted or moved.
        { "no log yet", false, false, true },
        // "engine.previous.log" cannot be deleted, so the rename fails and nothing is launched.
        { "previous log is a folder", true, true, false },
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        AppHarness h;
        auto log = h.support + "/runtime/engine.log";
        auto previous = h.support + "/runtime/engine.previous.log";
        if (entry.logPresent)
            test::writeFile(log, "first\n");
        // The file inside keeps the folder from being empty, so a plain delete cannot remove it
        // and the rename meets a folder.
        if (entry.previousIsFolder)
            test::writeFile(previous + "/kept", "zeroth\n");
        else
            test::writeFile(previous, "zeroth\n");

        h.launch();
        EXPECT_EQ(h.platform.fakeProcesses().launchedSpecs().size(), entry.launches ? 1u : 0u);
        if (entry.launches) {
            // With no log to move, the previous one must survive: deleting it first would lose the
            // last record and put nothing in its place.
            EXPECT_EQ(test::readFile(previous), "zeroth\n");
            EXPECT_TRUE(fs::is_regular_file(log));
            EXPECT_EQ(h.statusTitle(), "The best way to create.");
            continue;
        }
        EXPECT_EQ(test::readFile(log), "first\n");
        EXPECT_EQ(test::readFile(previous + "/kept"), "zeroth\n");
        EXPECT_EQ(h.statusTitle(), "Couldn’t start ZORVANTI™");
        EXPECT_EQ(h.latestEvent(), "startup_failed");
        // Renaming a regular file onto a folder fails with EISDIR, and that errno is passed on as
        // the reported code.
        EXPECT_EQ(h.latestCode(), EISDIR);
        EXPECT_EQ(h.latestReport().value("outcome", ""), "unrecovered");
        std::vector<std::string> labels;
        for (const auto& item : h.status()->stack)
            if (auto* label = std::get_if<platform::StatusScene::Label>(&item.element))
                labels.push_back(label->text);
        // The message names the log, which is the source of the rename, and not the folder that
        // stood in the way.
        EXPECT_EQ(labels,
            (std::vector<std::string> {
                "Couldn’t start ZORVANTI™", platform::fileError(EISDIR, log).localizedDescription }));
        // No engine was started, so there must be no poller waiting for one.
        EXPECT_FALSE(VelmorAppTestAccess::poller(*h.app));
    }
}

TEST(EngineLaunchTest, LockFileThatIsASymbolicLinkIsRefused)
{
    AppHarness h;
    fs::create_directories(h.support);
    test::writeFile(h.temp.path() + "/elsewhere", "");
    // The link points to an existing regular file, so a normal open would succeed and the refusal
    // must come from the link itself.
    fs::create_symlink(h.temp.path() + "/elsewhere", h.support + "/build-install.lock");
    h.launch();
    EXPECT_TRUE(h.platform.fakeProcesses().launchedSpecs().empty());
    EXPECT_EQ(h.statusTitle(), "Couldn’t start ZORVANTI™");
    EXPECT_EQ(h.statusButtons(), (std::vector<std::string> { "Try Again", "Open Engine Log" }));
    EXPECT_EQ(h.latestEvent(), "startup_failed");
    EXPECT_EQ(h.latestCode(), 513);
    // The code's standard text, without the lock file's path.
    EXPECT_EQ(h.statusLabels(),
        (std::vector<std::string> { "Couldn’t start ZORVANTI™", "You don’t have permission to save the file." }));
    EXPECT_EQ(Access::buildLock(*h.app), -1);
}

TEST(EngineLaunchTest, LockHeldExclusivelyByAnotherProcessStopsTheLaunchWithTheBuildMessage)
{
    AppHarness h;
    fs::create_directories(h.support + "/runtime");
    test::writeFile(h.support + "/runtime/engine.log", "kept\n");
    auto lockPath = h.support + "/build-install.lock";
    // An installer holding the exclusive lock, in a process of its own.
    int output[2];
    // The pipe carries the word that the lock is held. Launching before that would be a race, in
    // which the app could take the lock first.
    ASSERT_EQ(::pipe(output), 0);
    // The lock is taken in another process through its own open file, so it conflicts with the
    // app's attempt as a real installer's would.
    pid_t holder = ::fork();
    if (holder == 0) {
        ::dup2(output[1], 1);
        ::execlp("python3", "python3", "-c",
            "import fcntl,sys,time; f=open(sys.argv[1],'w'); fcntl.flock(f, fcntl.LOCK_EX); "
            "print('locked', flush=True); time.sleep(60)",
            lockPath.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(output[1]);
    // The line may come in more than one piece.
    std::string line;
    char piece[16];
    ssize_t got = 0;
    // If the holder ends early, for instance with 127 because python3 is not found, read returns 0
    // and the loop stops, so the assertion below fails instead of the test hanging. This relies on
    // the parent having closed its own write end.
    while (line.find('\n') == std::string::npos && (got = ::read(output[0], piece, sizeof piece)) > 0)
        line.append(piece, static_cast<size_t>(got));
    ::close(output[0]);
    ASSERT_EQ(line, "locked\n");

    h.launch();
    EXPECT_TRUE(h.platform.fakeProcesses().launchedSpecs().empty());
    EXPECT_EQ(h.statusTitle(), "Couldn’t start ZORVANTI™");
    auto* scene = h.status();
    ASSERT_TRUE(scene);
    // The message may stand at any place in the stack, so one matching label is enough.
    bool detailShown = false;
    for (const auto& item : scene->stack)
        if (auto* label = std::get_if<platform::StatusScene::Label>(&item.element))
            detailShown |= label->text
                == "A build is being installed. Close this window and reopen ZORVANTI™ after the install finishes.";
    EXPECT_TRUE(detailShown);
    EXPECT_EQ(h.latestCode(), 1);
    // The lock is tried before the log is rotated, so a blocked attempt keeps the last engine's
    // log where it was.
    EXPECT_EQ(test::readFile(h.support + "/runtime/engine.log"), "kept\n");
    EXPECT_FALSE(fs::exists(h.support + "/runtime/engine.previous.log"));
    EXPECT_EQ(Access::buildLock(*h.app), -1);

    // Once the installer is done, Try Again takes the lock and launches.
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // The holder has been reaped by now, so its descriptors are closed and the kernel has released
    // the lock.
    h.window()->pressButton("Try Again");
    EXPECT_GE(Access::buildLock(*h.app), 0);
    EXPECT_EQ(h.platform.fakeProcesses().launchedSpecs().size(), 1u);
}

TEST(EngineLaunchTest, MissingResourcesAndFailedLaunchesShowTheStartFailure)
{
    AppHarness h;
    h.platform.fakeBundle().setResourcePath(std::nullopt);
    h.launch();
    EXPECT_EQ(h.latestCode(), platform::Error::kNoSuchFile);
    EXPECT_EQ(h.statusLabels(), (std::vector<std::string> { "Couldn’t start ZORVANTI™", "The file doesn’t exist." }));

    // A resource folder without an interpreter: the launch itself fails and no engine runs.
    auto resources = h.temp.path() + "/empty/Resources";
    fs::create_directories(resources);
    h.platform.fakeBundle().setResourcePath(resources);
    h.window()->pressButton("Try Again");
    // The count is 1 after two attempts: without a resource path the first one did not get as far
    // as a launch, while the second was recorded although it failed.
    EXPECT_EQ(h.platform.fakeProcesses().launchedSpecs().size(), 1u);
    EXPECT_EQ(h.statusTitle(), "Couldn’t start ZORVANTI™");
    EXPECT_EQ(h.latestEvent(), "startup_failed");
    // Accepts both outcomes, no engine object at all or one that is not running.
    EXPECT_FALSE(h.engine() && h.engine()->isRunning());
    EXPECT_FALSE(VelmorAppTestAccess::poller(*h.app));

    // Fills the same resource folder with a script engine, so the next attempt succeeds without a
    // new path. With exec, sleep takes over the shell's pid and the engine stays a single process.
    test::makeScriptResources(h.temp.path() + "/empty", "exec sleep 300");
    h.window()->pressButton("Try Again");
    ASSERT_TRUE(h.engine());
    EXPECT_TRUE(h.engine()->isRunning());
    EXPECT_EQ(h.statusTitle(), "The best way to create.");
}

TEST(EngineLaunchTest, DevelopmentEngineReceivesExactlyTheCommandLineEnvironmentAndFolder)
{
    AppHarness h;
    auto resources = test::developmentEngineResources(h.temp.path() + "/dev");
    h.platform.fakeBundle().setResourcePath(resources);
    // HOME and LANG should pass the filter; the other four carry filtered prefixes and are looked
    // for again in what the engine received.
    h.platform.fakeSystem().setEnvironment(
        { { "HOME", h.temp.path() }, { "LANG", "C.UTF-8" }, { "PYTHONPATH", "/nowhere" },
            { "PNK_DEV_RECORD", "/ignored" }, { "DYLD_INSERT_LIBRARIES", "/x" }, { "PNK_APP_SUPPORT", h.support } });
    auto record = h.temp.path() + "/received.json";
    // The app strips PNK_DEV_RECORD from the environment, so the engine is told where to write its
    // record through this file in its runtime folder.
    test::writeFile(h.support + "/runtime/dev-switches.json", nlohmann::json { { "PNK_DEV_RECORD", record } }.dump());

    h.launch();
    ASSERT_TRUE(h.engine());
    // The engine is a real process that needs real time to start, hence up to 20 seconds; on
    // failure its log is printed as the reason.
    ASSERT_TRUE(test::settle(
        h.platform, [&] { return fs::exists(record); }, 20))
        << test::readFile(h.support + "/runtime/engine.log");
    auto received = nlohmann::json::parse(test::readFile(record));
    const auto& spec = h.platform.fakeProcesses().launchedSpecs().at(0);

    std::vector<std::string> argv = received["argv"];
    ASSERT_EQ(argv.size(), 4u);
    // Both sides are made canonical, because the temporary folder may be reached through a
    // symbolic link.
    EXPECT_EQ(fs::canonical(argv[0]), fs::canonical(resources + "/engine/scripts/launch.py"));
    EXPECT_EQ((std::vector<std::string>(argv.begin() + 1, argv.end())),
        (std::vector<std::string> { "--desktop", "--parent-pid", std::to_string(::getpid()) }));
    EXPECT_EQ(fs::canonical(received["cwd"].get<std::string>()), fs::canonical(h.support + "/runtime"));
    std::map<std::string, std::string> environment = received["env"];
    environment.erase("LC_CTYPE"); // Python's own locale coercion
    // Compares what the process really had with what the app asked for, so a variable added or
    // lost on the way shows up.
    EXPECT_EQ(environment, spec.environment);
    // The counts add up to 0 just when none of the four is present. The comparison above would not
    // notice one that was in the launch spec as well.
    EXPECT_EQ(environment.count("PYTHONPATH") + environment.count("PNK_DEV_RECORD")
            + environment.count("PNK_APP_SUPPORT") + environment.count("DYLD_INSERT_LIBRARIES"),
        0u);
    // Nothing but the standard streams reaches the engine.
    EXPECT_EQ(received["open_fds"], nlohmann::json::array({ 0, 1, 2 }));

    // Its handshake loads the editor from its real port; the token stays out of the log.
    ASSERT_TRUE(test::settle(
        h.platform,
        [&] {
            // The app's timers run on the fake loop, so its clock is moved by hand while the
            // engine starts up in real time.
            h.platform.fakeLoop().advance(0.2);
            return !h.platform.webViews().empty();
        },
        20));
    auto handshake = nlohmann::json::parse(test::readFile(h.support + "/runtime/launch.json"));
    auto url = h.platform.webViews().front()->loads().at(0).url;
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:" + std::to_string(handshake["port"].get<int>()) + "/?launch="));
    // The token stands in the fragment, the part after #, which a browser does not send to the
    // server with the request.
    EXPECT_TRUE(url.ends_with("#token=" + handshake["token"].get<std::string>()));
    EXPECT_EQ(test::readFile(h.support + "/runtime/engine.log").find(handshake["token"].get<std::string>()),
        std::string::npos);

    // SIGTERM ends it with status 0 and the quit completes.
    h.app->stopEngine();
    ASSERT_TRUE(h.waitForEngineEnd());
    // Exit with 0, not an uncaught SIGTERM, shows that the engine handled the signal and shut down
    // by itself.
    EXPECT_EQ(h.engine()->exitStatus(), (platform::ExitStatus { platform::ExitStatus::Reason::Exit, 0 }));
}

} // namespace
} // namespace zv
