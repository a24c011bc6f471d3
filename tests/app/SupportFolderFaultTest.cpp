// Fault injection on the support and diagnostics folders: hostile files planted where the
// application's own folders and files belong, then a start (or the step that touches them), and
// what is on disk and on screen afterwards.
#include "app/AppHarness.h"

#include <functional>
#include <map>
#include <sys/stat.h>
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

} // namespace
} // namespace zv
