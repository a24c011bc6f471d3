// Fault injection on the support and diagnostics folders: hostile files planted where the
// application's own folders and files belong, then a start (or the step that touches them), and
// what is on disk and on screen afterwards.
#include "app/AppHarness.h"

#include <fcntl.h>
#include <functional>
#include <map>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zv {
namespace {

using nlohmann::json;
using test::AppHarness;
namespace fs = std::filesystem;

// Every file, with its content, in `folder` and below it (links as "-> target").
std::map<std::string, std::string> contentsOf(const std::string& folder)
{
    std::map<std::string, std::string> contents;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        auto relative = fs::relative(it->path(), folder).string();
        if (it->is_symlink())
            contents[relative] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file())
            contents[relative] = test::readFile(it->path().string());
        else
            contents[relative] = "<folder>";
    }
    return contents;
}

bool isLink(const std::string& path)
{
    struct stat status { };
    return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

bool isFolder(const std::string& path)
{
    struct stat status { };
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The application on the fake platform with its editor on screen in a fake web view.
void showEditor(AppHarness& h)
{
    h.launch();
    h.writeValidHandshake(48123);
    h.platform.fakeLoop().advance(0.2);
}

// A single regular file dropped on the editor, the page answering that batch mode is off.
void dropOneFile(AppHarness& h)
{
    showEditor(h);
    ASSERT_FALSE(h.platform.webViews().empty());
    auto view = h.platform.webViews().back();
    auto dropped = h.temp.path() + "/dropped.wav";
    test::writeFile(dropped, "RIFF....WAVE");
    view->dropFiles({ dropped });
    view->answerAsyncCall(0, json(false));
    h.platform.fakeLoop().runUntilIdle();
}

void enableConsent(AppHarness& h)
{
    test::writeFile(h.diagnosticsRoot + "/consent.json", R"({"enabled": true})", 0600);
}

// A symbolic link in the place of each folder the application deletes in or writes to: nothing
// outside changes, and what the application writes lands in a real folder of its own.
TEST(SupportFolderFaultTest, ALinkInPlaceOfAnOwnFolderLeadsNothingOutside)
{
    struct Case {
        const char* name;
        // Below the temporary folder: the diagnostics root or the support folder.
        std::string linked;
        std::function<void(AppHarness&)> act;
        // After the act: a real folder holding this many entries, or the link left alone (-1).
        int entriesWritten;
    };
    const Case cases[] = {
        { "the queue, flushed at start", "ZORVANTI Diagnostics/pending", [](AppHarness& h) { h.launch(); }, -1 },
        { "the queue, consent switched off", "ZORVANTI Diagnostics/pending",
            [](AppHarness& h) {
                enableConsent(h);
                h.launch();
                h.app->diagnostics().setEnabled(false);
            },
            -1 },
        { "the queue, the engine recovered", "ZORVANTI Diagnostics/pending",
            [](AppHarness& h) {
                h.launch();
                h.app->diagnostics().engineRecovered();
            },
            -1 },
        { "the queue, a report queued", "ZORVANTI Diagnostics/pending",
            [](AppHarness& h) {
                enableConsent(h);
                h.launch();
                h.app->diagnostics().record("engine_failed", 9, true);
            },
            1 },
        { "the runtime folder, the engine log", "Pennakor Velmor/runtime", [](AppHarness& h) { h.launch(); }, 1 },
        { "the drops folder, a ticket", "Pennakor Velmor/runtime/drops", dropOneFile, 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppHarness h;
        auto outside = h.temp.path() + "/elsewhere";
        test::writeFile(outside + "/budget.json", R"({"total": 1200})");
        test::writeFile(outside + "/notes.json", R"({"event": "startup_failed", "id": "x"})");
        test::writeFile(outside + "/photo.jpg", "JFIF");
        test::writeFile(outside + "/engine.log", "someone else's log\n");
        test::writeFile(outside + "/engine.previous.log", "an older log\n");
        auto before = contentsOf(outside);
        auto linked = h.temp.path() + "/" + c.linked;
        fs::create_directories(fs::path(linked).parent_path());
        ASSERT_EQ(::symlink(outside.c_str(), linked.c_str()), 0);

        c.act(h);

        EXPECT_EQ(contentsOf(outside), before);
        if (c.entriesWritten < 0) {
            EXPECT_TRUE(isLink(linked));
        } else {
            EXPECT_TRUE(isFolder(linked));
            EXPECT_EQ(test::modeOf(linked), 0700);
            EXPECT_EQ(test::namesIn(linked).size(), std::size_t(c.entriesWritten));
        }
    }
}

// A folder where the diagnostics root expects a marker file stays, with what it holds, through a
// start, a quit and consent switched off; only files (and links) go where a file is expected.
TEST(SupportFolderFaultTest, AFolderNamedLikeAMarkerFileSurvivesWithItsContents)
{
    struct Case {
        const char* name;
        std::function<void(AppHarness&)> act;
    };
    const Case cases[] = {
        { "a start and a quit, with consent",
            [](AppHarness& h) {
                enableConsent(h);
                h.launch();
                h.app->applicationWillTerminate();
            } },
        { "consent switched off",
            [](AppHarness& h) {
                enableConsent(h);
                h.launch();
                h.app->diagnostics().setEnabled(false);
            } },
    };
    for (const auto& c : cases) {
        for (const char* marker : { "running.json", "uninstall.json", "models.json" }) {
            SCOPED_TRACE(std::string(c.name) + ": " + marker);
            AppHarness h;
            auto folder = h.diagnosticsRoot + "/" + marker;
            test::writeFile(folder + "/keep/notes.txt", "mine");

            c.act(h);

            EXPECT_TRUE(isFolder(folder));
            EXPECT_EQ(test::readFile(folder + "/keep/notes.txt"), "mine");
        }
    }
}

// What a write cut short by a kill leaves (the hidden temporary copy beside the file it was to
// become) goes at the next start, and the diagnostics ones also when consent is switched off;
// names that only look alike, and the folders' real files, stay.
TEST(SupportFolderFaultTest, LeftoversOfWritesCutShortGoAtTheNextStartAndWhenConsentIsSwitchedOff)
{
    const std::string report = R"({"event": "engine_failed", "reason": "secret /home/me/project"})";
    const std::vector<std::string> diagnosticsLeftovers { "ZORVANTI Diagnostics/.latest-native.json.Ab12Cd",
        "ZORVANTI Diagnostics/.running.json.Xy34Zw", "ZORVANTI Diagnostics/.consent.json.000000",
        "ZORVANTI Diagnostics/pending/.aaaaaaaa-bbbb-4ccc-8ddd-000000000001.json.Q1w2E3" };
    const std::vector<std::string> ticketLeftovers { "Pennakor Velmor/runtime/drops/"
                                                     ".aaaaaaaa-bbbb-4ccc-8ddd-000000000002.json.R4t5Y6" };
    const std::vector<std::string> others { "ZORVANTI Diagnostics/.latest.json.Ab12Cd",
        "ZORVANTI Diagnostics/.latest-native.json.Ab12C", "ZORVANTI Diagnostics/.latest-native.json.Ab-2Cd",
        "ZORVANTI Diagnostics/pending/.notes.txt.Ab12Cd", "ZORVANTI Diagnostics/pending/notes.txt",
        "Pennakor Velmor/runtime/drops/aaaaaaaa-bbbb-4ccc-8ddd-000000000003.json",
        "Pennakor Velmor/runtime/drops/.aaaaaaaa-bbbb-4ccc-8ddd-000000000004.json.Q1w2E3/inside" };
    auto plant = [&](AppHarness& h, const std::vector<std::string>& paths) {
        for (const auto& path : paths)
            test::writeFile(h.temp.path() + "/" + path, report, 0600);
    };

    struct Case {
        const char* name;
        bool ticketsGo;
        std::function<void(AppHarness&, const std::function<void()>&)> act;
    };
    const Case cases[] = {
        { "the next start", true,
            [](AppHarness& h, const std::function<void()>& plantAll) {
                plantAll();
                h.launch();
            } },
        { "consent switched off", false,
            [](AppHarness& h, const std::function<void()>& plantAll) {
                enableConsent(h);
                h.launch();
                plantAll();
                h.app->diagnostics().setEnabled(false);
            } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppHarness h;
        c.act(h, [&] {
            plant(h, diagnosticsLeftovers);
            plant(h, ticketLeftovers);
            plant(h, others);
        });
        for (const auto& path : diagnosticsLeftovers)
            EXPECT_EQ(test::modeOf(h.temp.path() + "/" + path), 0u) << path;
        for (const auto& path : ticketLeftovers)
            EXPECT_EQ(test::modeOf(h.temp.path() + "/" + path) == 0, c.ticketsGo) << path;
        for (const auto& path : others)
            EXPECT_EQ(test::readFile(h.temp.path() + "/" + path), report) << path;
    }
}

bool writeProcFile(const char* path, const std::string& text)
{
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    if (fd >= 0)
        ::close(fd);
    return written;
}

// Gives this process mounts of its own: a private mount namespace, inside a user namespace of its
// own where it may not make one otherwise. "" or why it could not.
std::string enterPrivateMounts()
{
    if (::unshare(CLONE_NEWNS) != 0) {
        uid_t uid = ::geteuid();
        gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return std::string("no mount namespace: ") + std::strerror(errno);
        if (!writeProcFile("/proc/self/setgroups", "deny")
            || !writeProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1")
            || !writeProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return "no identity in the user namespace";
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mounts not private: ") + std::strerror(errno);
    return "";
}

// Puts a 64 KiB file system at `folder` (made if missing), runs `before` on it and fills it to its
// last byte.
std::string mountAFullDisk(const std::string& folder, const std::function<void()>& before)
{
    fs::create_directories(folder);
    if (::mount("zv-full-disk", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") != 0)
        return std::string("no small file system: ") + std::strerror(errno);
    before();
    int fd = ::open((folder + "/.filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    std::string block(4096, 'x');
    while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) { }
    if (fd >= 0)
        ::close(fd);
    return "";
}

// Forks a child that runs `body` with the write end of a pipe and then ends; returns its pid and
// puts what the child wrote, up to its closing of the pipe, in `received`. -1 when it could not.
pid_t forkReporting(const std::function<void(int channel)>& body, std::string& received)
{
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0)
        return -1;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        body(channel[1]);
        ::_exit(0);
    }
    ::close(channel[1]);
    char buffer[4096];
    for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) > 0;)
        received.append(buffer, std::size_t(got));
    ::close(channel[0]);
    return child;
}

void writeText(int fd, const std::string& text)
{
    ssize_t ignored = ::write(fd, text.data(), text.size());
    (void)ignored;
}

// Runs `body` in a child process that has mounts of its own. `body` returns its failed checks,
// one a line ("" when all held); so does this, or "skip: " and why the mounts could not be made.
std::string inAChildWithItsOwnMounts(const std::function<std::string()>& body)
{
    std::string report;
    pid_t child = forkReporting(
        [&](int channel) {
            auto why = enterPrivateMounts();
            writeText(channel, why.empty() ? body() : "skip: " + why);
        },
        report);
    if (child < 0)
        return "no child";
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        report += "\nthe child ended abnormally";
    return report;
}

// The application in a child process, `act` run on it; `arm` names the step (ZV_TEST_STOP_AT) at
// which the child then stops itself. The child is killed there with SIGKILL. Returns the folder it
// ran in (left as the kill left it), or "" when it never reached the step.
std::string killAtStep(const std::function<void(AppHarness&, const std::function<void(const char*)>& arm)>& act)
{
    std::string folder;
    pid_t child = forkReporting(
        [&](int channel) {
            // An engine that ends soon after the killed application.
            AppHarness h("exec tail --pid=$PPID -f /dev/null");
            writeText(channel, h.temp.path());
            ::close(channel);
            act(h, [](const char* step) { ::setenv("ZV_TEST_STOP_AT", step, 1); });
            ::_exit(3);
        },
        folder);
    if (child < 0)
        return "";
    int status = 0;
    ::waitpid(child, &status, WUNTRACED);
    bool stopped = WIFSTOPPED(status);
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    if (!stopped) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        return "";
    }
    return folder;
}

// The hidden names (what an atomic write leaves before its rename) in `folder`.
std::vector<std::string> hiddenNamesIn(const std::string& folder)
{
    auto names = test::namesIn(folder);
    std::erase_if(names, [](const std::string& name) { return !name.starts_with("."); });
    return names;
}

// The application killed at a named step of a write, then started again on what it left: the
// killed write's hidden temporary file is there after the kill and gone after the next start.
TEST(SupportFolderFaultTest, AWriteKilledBeforeItsRenameLeavesNothingAfterTheNextStart)
{
    struct Case {
        const char* name;
        // Below the application's temporary folder.
        const char* folder;
        std::function<void(AppHarness&, const std::function<void(const char*)>&)> act;
    };
    const Case cases[] = {
        { "the latest report", "ZORVANTI Diagnostics",
            [](AppHarness& h, const std::function<void(const char*)>& arm) {
                enableConsent(h);
                h.launch();
                arm("before-rename:latest-native.json");
                h.app->diagnostics().record("engine_failed", 9, true);
            } },
        { "a queued report", "ZORVANTI Diagnostics/pending",
            [](AppHarness& h, const std::function<void(const char*)>& arm) {
                enableConsent(h);
                h.launch();
                // Reports are named by their identifier, a UUID.
                arm("before-rename:0*");
                h.app->diagnostics().record("engine_failed", 9, true);
            } },
        { "a drop ticket", "Pennakor Velmor/runtime/drops",
            [](AppHarness& h, const std::function<void(const char*)>& arm) {
                arm("before-rename:0*");
                dropOneFile(h);
            } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto killed = killAtStep(c.act);
        ASSERT_FALSE(killed.empty()) << "the application never reached the step";
        auto folder = killed + "/" + c.folder;
        EXPECT_EQ(hiddenNamesIn(folder).size(), 1u) << "the kill left no temporary file";

        AppHarness h;
        h.support = killed + "/Pennakor Velmor";
        h.diagnosticsRoot = killed + "/ZORVANTI Diagnostics";
        h.platform.fakeSystem().environmentMap()["PNK_APP_SUPPORT"] = h.support;
        h.launch();

        EXPECT_EQ(hiddenNamesIn(folder), std::vector<std::string> {});
        ASSERT_TRUE(h.engine());
        std::error_code ignored;
        fs::remove_all(killed, ignored);
    }
}

// A saved diagnostic report killed before its rename leaves ".<name>.XXXXXX" in the folder the
// person chose: the next save of that file removes it, and nothing that only looks alike.
TEST(SupportFolderFaultTest, TheNextSaveOfAReportRemovesWhatAKilledSaveLeft)
{
    AppHarness h;
    h.launch();
    auto folder = h.temp.path() + "/Desktop";
    const std::vector<std::string> leftovers { ".zorvanti-diagnostic.json.Ab12Cd" };
    const std::vector<std::string> lookAlikes { ".zorvanti-diagnostic.json.tmp", ".zorvanti-diagnostic.json.Ab12C",
        ".other.json.Ab12Cd", "zorvanti-diagnostic.json.Ab12Cd" };
    for (const auto& name : leftovers)
        test::writeFile(folder + "/" + name, "half a report");
    for (const auto& name : lookAlikes)
        test::writeFile(folder + "/" + name, "the user's");
    auto& diagnostics = h.app->diagnostics();
    auto preview = diagnostics.reportAction({ { "action", "preview" } });
    ASSERT_TRUE(preview.contains("id"));
    h.platform.fakeDialogs().queueSavePanelResult(folder + "/zorvanti-diagnostic.json");

    diagnostics.reportAction({ { "action", "save" }, { "report_id", preview["id"].get<std::string>() } });

    EXPECT_EQ(json::parse(test::readFile(folder + "/zorvanti-diagnostic.json")), preview);
    for (const auto& name : leftovers)
        EXPECT_EQ(test::modeOf(folder + "/" + name), 0u) << name;
    for (const auto& name : lookAlikes)
        EXPECT_EQ(test::readFile(folder + "/" + name), "the user's") << name;
}

// The session's runtime folder, where the web view keeps its sockets, is checked before an engine
// starts: unusable, it is a start failure that says why, instead of a web view that aborts later.
TEST(SupportFolderFaultTest, AnUnusableSessionRuntimeFolderIsAStartFailureThatSaysWhy)
{
    enum class Shape { Unset, Private, Missing, File, OpenToOthers, OtherOwner };
    struct Case {
        const char* name;
        Shape shape;
        long code; // 0: the engine starts
        const char* says;
    };
    std::vector<Case> cases {
        { "not set", Shape::Unset, 0, "" },
        { "a private folder", Shape::Private, 0, "" },
        { "missing", Shape::Missing, 4, "doesn’t exist." },
        { "a file", Shape::File, 4, "is not a folder." },
        { "open to others", Shape::OpenToOthers, 513,
            "is open to other users; it must be private to you (mode 0700)." },
    };
    // Only the superuser can give a folder away.
    if (::geteuid() == 0)
        cases.push_back({ "another user's", Shape::OtherOwner, 513, "belongs to another user." });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppHarness h;
        auto session = h.temp.path() + "/run-user";
        switch (c.shape) {
        case Shape::Unset:
        case Shape::Missing:
            break;
        case Shape::Private:
        case Shape::OpenToOthers:
        case Shape::OtherOwner:
            fs::create_directories(session);
            ::chmod(session.c_str(), c.shape == Shape::OpenToOthers ? 0755 : 0700);
            if (c.shape == Shape::OtherOwner) {
                ASSERT_EQ(::chown(session.c_str(), 65534, 65534), 0);
            }
            break;
        case Shape::File:
            test::writeFile(session, "", 0700);
            break;
        }
        if (c.shape != Shape::Unset)
            h.platform.fakeSystem().environmentMap()["XDG_RUNTIME_DIR"] = session;

        h.launch();

        if (c.code == 0) {
            EXPECT_EQ(h.platform.fakeProcesses().launchedSpecs().size(), 1u);
            EXPECT_EQ(h.statusTitle(), "The best way to create.");
            continue;
        }
        EXPECT_TRUE(h.platform.fakeProcesses().launchedSpecs().empty());
        auto labels = h.statusLabels();
        ASSERT_EQ(labels.size(), 2u);
        EXPECT_EQ(labels[0], "Couldn’t start ZORVANTI™");
        EXPECT_EQ(labels[1],
            "The session’s runtime folder “" + session + "” (XDG_RUNTIME_DIR) " + c.says
                + " Log out and back in, then try again.");
        EXPECT_EQ(h.statusButtons(), (std::vector<std::string> { "Try Again", "Open Engine Log" }));
        EXPECT_EQ(h.latestEvent(), "startup_failed");
        EXPECT_EQ(h.latestCode(), c.code);

        // Mended, "Try Again" starts the engine.
        fs::remove(session);
        fs::create_directories(session);
        ::chmod(session.c_str(), 0700);
        h.window()->pressButton("Try Again");
        EXPECT_EQ(h.platform.fakeProcesses().launchedSpecs().size(), 1u);
    }
}

// A start on a full support disk: the start failure with the standard text for a full disk, no
// engine, "startup_failed" recorded with its code, and an earlier log left where it was.
TEST(SupportFolderFaultTest, AFullSupportDiskIsAStartFailureWithTheStandardText)
{
    struct Case {
        const char* name;
        bool earlierRun;
    };
    const Case cases[] = { { "a first start", false }, { "a later start", true } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto report = inAChildWithItsOwnMounts([&]() -> std::string {
            std::string failures;
            auto check = [&](bool held, const std::string& what) {
                if (!held)
                    failures += what + "\n";
            };
            AppHarness h;
            auto earlierLog = h.support + "/runtime/engine.log";
            auto why = mountAFullDisk(h.support, [&] {
                if (c.earlierRun)
                    test::writeFile(earlierLog, "the last run's log\n", 0600);
            });
            if (!why.empty())
                return "skip: " + why;
            h.launch();
            auto labels = h.statusLabels();
            check(labels.size() >= 2 && labels[0] == "Couldn’t start ZORVANTI™", "the start failure is shown");
            check(labels.size() >= 2 && labels[1] == "The file couldn’t be saved because there isn’t enough space.",
                "the detail is the full-disk text: " + (labels.size() >= 2 ? labels[1] : std::string()));
            check(h.statusButtons() == std::vector<std::string> { "Try Again", "Open Engine Log" }, "the buttons");
            check(h.platform.fakeProcesses().launchedSpecs().empty(), "no engine was launched");
            check(h.latestEvent() == "startup_failed" && h.latestCode() == 640, "startup_failed 640 recorded");
            if (c.earlierRun) {
                check(test::readFile(earlierLog) == "the last run's log\n", "the earlier log stays readable");
                check(test::modeOf(h.support + "/runtime/engine.previous.log") == 0, "no log was moved aside");
            }
            ::umount2(h.support.c_str(), MNT_DETACH);
            return failures;
        });
        if (report.starts_with("skip: "))
            GTEST_SKIP() << report;
        EXPECT_EQ(report, "");
    }
}

} // namespace
} // namespace zv
