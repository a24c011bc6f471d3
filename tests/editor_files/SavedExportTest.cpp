/*
 * Drives the application through the platform's download callbacks and checks what ends up on
 * disk, in the record of saved exports, in alerts and in the page. ExportHarness launches the
 * application and plays the steps before the bytes arrive: a navigation becomes a download, the
 * save panel is answered, and the application names a temporary file. A test then writes that file
 * itself and reports the end with downloadDidFinish or downloadDidFail. Dialogs and main loop are
 * fakes, so a test decides when queued work runs. The last test instead plants files before the
 * launch.
 */
#include "app/AppHarness.h"

#include <functional>
#include <regex>
#include <sys/stat.h>

namespace zv {
namespace {

using nlohmann::json;
using test::AppHarness;

// The exact text that comes before the JSON in the script run in the page; `}))` closes it.
// savedEvents cuts the statement at these two places, so a change to the script's wording has to
// be made here too.
constexpr const char* kSavedPrefix = "window.dispatchEvent(new CustomEvent('pennakor-export-saved', {detail: ";

// A download as the platform hands it over; the test plays WebKit writing its bytes.
class FakeDownload final : public platform::Download {
public:
    // The view is borrowed: the harness's `view` has to outlive the download.
    explicit FakeDownload(platform::WebView* view)
        : m_view(view)
    {
    }
    // Uses the same port, 48123, as the handshake the harness writes.
    std::string originalUrl() const override { return "http://127.0.0.1:48123/exports/mix.wav"; }
    platform::WebView* webView() const override { return m_view; }
    void cancel() override { ++cancels; }
    int cancels = 0;

private:
    platform::WebView* m_view;
};

struct ExportHarness : AppHarness {
    // The order matters: the application is launched first, then finds the handshake when the fake
    // clock moves on by 0.2 s, and the web view is picked up after that. If no view was made,
    // `view` is null.
    ExportHarness()
    {
        launch();
        writeValidHandshake(48123);
        platform.fakeLoop().advance(0.2);
        view = platform.webViews().empty() ? nullptr : platform.webViews().back();
        // The folder where the tests expect the application to put unfinished downloads. It isn't
        // created here, so a test can put something else in its place first.
        temporaryFolder = support + "/runtime/downloads";
        exportsFolder = temp.path() + "/Exports";
        test::fs::create_directories(exportsFolder);
        // The shared temporary folder is not where downloads go.
        sharedTemporaryFolder = temp.path() + "/tmp";
        test::fs::create_directories(sharedTemporaryFolder);
        platform.fakeSystem().setTemporaryDirectory(sharedTemporaryFolder);
    }

    // Starts a download and answers the save panel with `chosen`; returns what the platform was told.
    std::optional<std::string> start(
        const std::shared_ptr<FakeDownload>& download, std::optional<std::string> chosen, std::string name = "mix.wav")
    {
        // The download is announced before its destination is asked for, as the platform does, and
        // the panel's answer is queued before the panel can open. An empty `chosen` stands for a
        // cancelled panel. The answer is read only after the loop has run dry, since it may come
        // from queued work.
        app->navigationDidBecomeDownload(*view, download);
        platform.fakeDialogs().queueSavePanelResult(std::move(chosen));
        std::optional<std::string> answer;
        int answers = 0;
        app->decideDownloadDestination(*download, name, [&](std::optional<std::string> path) {
            answer = std::move(path);
            ++answers;
        });
        platform.fakeLoop().runUntilIdle();
        // The platform must get one answer even when the panel is cancelled or the temporary
        // folder is refused. A missing answer and an empty one would otherwise look the same in
        // the returned value.
        EXPECT_EQ(answers, 1);
        return answer;
    }

    // Returns the `detail` object of each script run in the page. Any script that isn't a
    // saved-export event fails the expectation, so this also shows that nothing else was run.
    std::vector<json> savedEvents() const
    {
        std::vector<json> details;
        for (const auto& statement : view->evaluatedScripts()) {
            EXPECT_TRUE(statement.starts_with(kSavedPrefix) && statement.ends_with("}))")) << statement;
            // The 3 is the length of the closing `}))`. Parsing is told not to throw, so broken
            // JSON gives a discarded value that fails the later comparison instead of ending the
            // test.
            details.push_back(json::parse(statement.substr(std::string(kSavedPrefix).size(),
                                              statement.size() - std::string(kSavedPrefix).size() - 3),
                nullptr, false));
        }
        return details;
    }

    std::map<std::string, std::string> savedExports() const { return VelmorAppTestAccess::savedExports(*app); }

    std::shared_ptr<fake::FakeWebView> view;
    std::string temporaryFolder;
    std::string sharedTemporaryFolder;
    std::string exportsFolder;
};

// Matches upper-case hexadecimal only, in groups of 8, 4, 4, 4 and 12. With the four hyphens that
// makes 36 characters.
const std::regex kUpperUuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");

TEST(SavedExportTest, SaveIntoANewFileOrOverAnExistingOneGoesThroughAStagingFile)
{
    // Both rounds must end alike except for the file's mode, which tells a new file from a
    // replaced one.
    for (bool existing : { false, true }) {
        SCOPED_TRACE(existing ? "over an existing file" : "into a new file");
        ExportHarness h;
        auto destination = h.exportsFolder + "/mix.wav";
        if (existing)
            test::writeFile(destination, "older export", 0640);
        auto download = std::make_shared<FakeDownload>(h.view.get());

        auto temporary = h.start(download, destination);

        ASSERT_TRUE(temporary);
        auto name = test::fs::path(*temporary).filename().string();
        EXPECT_EQ(test::fs::path(*temporary).parent_path(), h.temporaryFolder);
        EXPECT_EQ(test::modeOf(h.temporaryFolder), 0700u);
        EXPECT_TRUE(name.starts_with(".pennakor-") && name.ends_with(".download")) << name;
        // `.pennakor-` is 10 characters long, so the UUID fills positions 10 to 45 and `.download`
        // follows it.
        EXPECT_TRUE(std::regex_match(name.substr(10, 36), kUpperUuid)) << name;
        auto panels = h.platform.fakeDialogs().savePanelsShown();
        ASSERT_EQ(panels.size(), 1u);
        EXPECT_TRUE(panels[0].sheet);
        EXPECT_EQ(panels[0].window, h.window().get());
        EXPECT_EQ(panels[0].suggestedName, "mix.wav");
        // Both counts are 1 while the download is under way and must be back at 0 after it
        // finishes, or entries would pile up with each export.
        EXPECT_EQ(VelmorAppTestAccess::downloadCount(*h.app), 1u);
        EXPECT_EQ(VelmorAppTestAccess::downloadDestinationCount(*h.app), 1u);

        test::writeFile(*temporary, "fresh export bytes");
        h.app->downloadDidFinish(*download);

        EXPECT_EQ(test::readFile(destination), "fresh export bytes");
        // A replaced file keeps its own 0640, while a new one gets 0644. Neither may take over the
        // privacy of the temporary folder the bytes came from.
        EXPECT_EQ(test::modeOf(destination), existing ? 0640u : 0644u);
        // One name in the folder means that the staging file used beside the destination is gone
        // too.
        EXPECT_EQ(test::namesIn(h.exportsFolder), std::vector<std::string> { "mix.wav" });
        EXPECT_TRUE(test::namesIn(h.temporaryFolder).empty());
        EXPECT_TRUE(test::namesIn(h.sharedTemporaryFolder).empty());
        auto saved = h.savedExports();
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_TRUE(std::regex_match(saved.begin()->first, kUpperUuid));
        EXPECT_EQ(saved.begin()->second, destination);
        // The page gets the same identifier that the application recorded, so it can later name
        // the export by `revealId`.
        EXPECT_EQ(h.savedEvents(),
            std::vector<json> { json({ { "revealId", saved.begin()->first }, { "path", destination } }) });
        EXPECT_TRUE(h.platform.fakeDialogs().alertsShown().empty());
        EXPECT_EQ(VelmorAppTestAccess::downloadCount(*h.app), 0u);
        EXPECT_EQ(VelmorAppTestAccess::downloadDestinationCount(*h.app), 0u);
    }
}

// A save killed between its staging copy and the rename leaves ".zorvanti-<UUID>.saving" beside
// the destination: the next save into that folder removes it, and nothing that only looks alike.
TEST(SavedExportTest, TheNextSaveIntoAFolderRemovesAStagingFileThatAKillLeft)
{
    ExportHarness h;
    const std::vector<std::string> leftovers { ".zorvanti-0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D.saving" };
    // Each name misses the pattern in one way: lower-case digits, no UUID, no leading dot, a
    // further extension, or an unrelated export. Matching more loosely would delete files that
    // belong to the user.
    const std::vector<std::string> lookAlikes { ".zorvanti-0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.saving",
        ".zorvanti-mix.saving", "zorvanti-0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D.saving",
        ".zorvanti-0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D.saving.wav", "mix.wav" };
    for (const auto& name : leftovers)
        test::writeFile(h.exportsFolder + "/" + name, "half an export");
    for (const auto& name : lookAlikes)
        test::writeFile(h.exportsFolder + "/" + name, "the user's");
    // A folder of that name is not a staging file.
    test::writeFile(h.exportsFolder + "/.zorvanti-FFFFFFFF-4E5F-4A6B-8C7D-9E0F1A2B3C4D.saving/inside", "the user's");
    auto download = std::make_shared<FakeDownload>(h.view.get());
    // The destination is none of the planted names, so a change to one of them can't come from the
    // save itself.
    auto temporary = h.start(download, h.exportsFolder + "/take.wav");
    ASSERT_TRUE(temporary);
    test::writeFile(*temporary, "fresh export bytes");

    h.app->downloadDidFinish(*download);

    EXPECT_EQ(test::readFile(h.exportsFolder + "/take.wav"), "fresh export bytes");
    for (const auto& name : leftovers)
        EXPECT_EQ(test::modeOf(h.exportsFolder + "/" + name), 0u) << name;
    // The content is compared, not just the presence, so a file that was emptied or replaced would
    // be noticed as well.
    for (const auto& name : lookAlikes)
        EXPECT_EQ(test::readFile(h.exportsFolder + "/" + name), "the user's") << name;
    EXPECT_EQ(test::readFile(h.exportsFolder + "/.zorvanti-FFFFFFFF-4E5F-4A6B-8C7D-9E0F1A2B3C4D.saving/inside"),
        "the user's");
}

// The record is keyed by an identifier for each save, not by path. Saving mix.wav twice therefore
// leaves two entries with the same path, and the page hears of both, though the disk holds only
// the second round's bytes.
TEST(SavedExportTest, TheSameFileSavedTwiceGetsTwoRevealIdentifiers)
{
    ExportHarness h;
    auto destination = h.exportsFolder + "/mix.wav";
    for (int round = 0; round < 2; ++round) {
        auto download = std::make_shared<FakeDownload>(h.view.get());
        auto temporary = h.start(download, destination);
        ASSERT_TRUE(temporary);
        test::writeFile(*temporary, "round " + std::to_string(round));
        h.app->downloadDidFinish(*download);
    }
    auto saved = h.savedExports();
    ASSERT_EQ(saved.size(), 2u);
    for (const auto& [revealId, path] : saved)
        EXPECT_EQ(path, destination) << revealId;
    EXPECT_EQ(test::readFile(destination), "round 1");
    EXPECT_EQ(h.savedEvents().size(), 2u);
}

TEST(SavedExportTest, ExportSavedWhileThePageIsNotTheEditorIsRecordedWithoutAnEvent)
{
    for (std::optional<std::string> page : { std::optional<std::string>("http://localhost:48123/"),
             std::optional<std::string>("https://127.0.0.1:48123/") }) {
        SCOPED_TRACE(*page);
        ExportHarness h;
        auto destination = h.exportsFolder + "/mix.wav";
        auto download = std::make_shared<FakeDownload>(h.view.get());
        auto temporary = h.start(download, destination);
        ASSERT_TRUE(temporary);
        test::writeFile(*temporary, "bytes");
        // The page changes after the destination was chosen, so what counts is the address at the
        // moment the download finishes.
        h.view->setUrl(page);

        h.app->downloadDidFinish(*download);

        EXPECT_EQ(test::readFile(destination), "bytes");
        EXPECT_EQ(h.savedExports().size(), 1u);
        EXPECT_TRUE(h.view->evaluatedScripts().empty());
    }
}

// Each row makes the last step fail in another way, and all must end alike: one alert sheet, the
// export folder as it was, no temporary file, no record and no event.
TEST(SavedExportTest, FailedSaveShowsTheAlertSheetKeepsTheDestinationAndCleansUp)
{
    struct Case {
        const char* name;
        std::function<std::string(ExportHarness&)> prepare; // makes the destination, returns it
        bool writeTemporary;
        // Null when the wording isn't fixed; the alert is then only checked for naming the
        // destination.
        std::string (*expectedDescription)(const std::string& destination, const std::string& temporary);
    };
    const Case cases[] = {
        { "the destination's folder is gone", [](ExportHarness& h) { return h.exportsFolder + "/gone/mix.wav"; }, true,
            [](const std::string&, const std::string&) -> std::string { return "The file doesn’t exist."; } },
        { "the destination is a folder",
            [](ExportHarness& h) {
                // A folder with a file in it can't be replaced by renaming a file over it, so the
                // save fails and the folder must survive.
                test::writeFile(h.exportsFolder + "/mix.wav/keep.txt", "keep");
                return h.exportsFolder + "/mix.wav";
            },
            true, nullptr },
        { "the platform wrote no file", [](ExportHarness& h) { return h.exportsFolder + "/mix.wav"; }, false,
            [](const std::string&, const std::string&) -> std::string { return "The file doesn’t exist."; } },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        ExportHarness h;
        auto destination = row.prepare(h);
        // Taken after `prepare`, so what the row itself created counts as the state to keep.
        auto before = test::namesIn(h.exportsFolder);
        auto download = std::make_shared<FakeDownload>(h.view.get());
        auto temporary = h.start(download, destination);
        ASSERT_TRUE(temporary);
        if (row.writeTemporary)
            test::writeFile(*temporary, "bytes");

        h.app->downloadDidFinish(*download);

        auto alerts = h.platform.fakeDialogs().alertsShown();
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].message, "Couldn’t save the export");
        EXPECT_TRUE(alerts[0].sheet);
        EXPECT_EQ(alerts[0].window, h.window().get());
        EXPECT_TRUE(alerts[0].buttons.empty());
        if (row.expectedDescription) {
            // A staging file has a new UUID in each run, so any such name in the text is replaced
            // by a fixed one before comparing.
            auto text = std::regex_replace(
                alerts[0].informativeText, std::regex("\\.zorvanti-[0-9A-F-]{36}\\.saving"), ".zorvanti-<uuid>.saving");
            EXPECT_EQ(text, row.expectedDescription(destination, *temporary));
        } else {
            EXPECT_NE(alerts[0].informativeText.find(destination), std::string::npos) << alerts[0].informativeText;
        }
        // Catches a staging file left beside the destination as well as a destination that was
        // lost.
        EXPECT_EQ(test::namesIn(h.exportsFolder), before);
        EXPECT_TRUE(test::namesIn(h.temporaryFolder).empty());
        EXPECT_TRUE(h.savedExports().empty());
        EXPECT_TRUE(h.view->evaluatedScripts().empty());
        EXPECT_EQ(VelmorAppTestAccess::downloadDestinationCount(*h.app), 0u);
    }
}

TEST(SavedExportTest, CancelledPanelAndFailedDownloadsAlertOnlyForRealFailures)
{
    struct Case {
        const char* name;
        bool chooseDestination;
        platform::Error error;
        bool alert;
    };
    // The error's code decides about the alert, not its domain or whether a destination had been
    // chosen. The cancel code stays quiet even under POSIX, while code 400 is reported although
    // the panel was cancelled.
    const Case cases[] = {
        { "panel cancelled, then the cancel code", false, { "Web", platform::Error::kCancelled, "cancelled" }, false },
        { "destination chosen, then cancelled", true, { "Web", platform::Error::kCancelled, "cancelled" }, false },
        { "destination chosen, then a network failure", true, { "Network", 34, "Connection terminated" }, true },
        { "panel cancelled, then another failure", false, { "Web", 400, "Something else" }, true },
        { "the cancel code in any domain", true, { "POSIX", platform::Error::kCancelled, "odd" }, false },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        ExportHarness h;
        auto destination = h.exportsFolder + "/mix.wav";
        auto download = std::make_shared<FakeDownload>(h.view.get());
        auto temporary = h.start(download, row.chooseDestination ? std::optional(destination) : std::nullopt);
        EXPECT_EQ(temporary.has_value(), row.chooseDestination);
        // A cancelled panel records no destination, but the download itself may still report a
        // failure afterwards.
        EXPECT_EQ(VelmorAppTestAccess::downloadDestinationCount(*h.app), row.chooseDestination ? 1u : 0u);
        if (temporary)
            test::writeFile(*temporary, "partial");

        h.app->downloadDidFail(*download, row.error);

        // The partial file written above has to go whether the failure was a cancellation or a
        // real one.
        EXPECT_TRUE(test::namesIn(h.temporaryFolder).empty());
        EXPECT_TRUE(test::namesIn(h.exportsFolder).empty());
        EXPECT_EQ(VelmorAppTestAccess::downloadCount(*h.app), 0u);
        EXPECT_EQ(VelmorAppTestAccess::downloadDestinationCount(*h.app), 0u);
        EXPECT_TRUE(h.view->evaluatedScripts().empty());
        auto alerts = h.platform.fakeDialogs().alertsShown();
        if (row.alert) {
            ASSERT_EQ(alerts.size(), 1u);
            EXPECT_EQ(alerts[0].message, "Couldn’t save the export");
            // The alert passes on the error's own description without changing it.
            EXPECT_EQ(alerts[0].informativeText, row.error.localizedDescription);
            EXPECT_TRUE(alerts[0].sheet);
        } else {
            EXPECT_TRUE(alerts.empty());
        }
    }
}

TEST(SavedExportTest, PanelAnsweredAfterTheApplicationWentStillGivesATemporaryFileButRecordsNothing)
{
    ExportHarness h;
    auto download = std::make_shared<FakeDownload>(h.view.get());
    h.app->navigationDidBecomeDownload(*h.view, download);
    h.platform.fakeDialogs().queueSavePanelResult(h.exportsFolder + "/mix.wav");
    std::optional<std::string> answer;
    h.app->decideDownloadDestination(*download, "mix.wav", [&](std::optional<std::string> path) { answer = path; });
    // The harness must hold the last reference: if the open panel's callback kept the application
    // alive, `expired` would be false and the test would stop here.
    std::weak_ptr<VelmorApp> weak = h.app;
    h.app.reset();
    ASSERT_TRUE(weak.expired());

    // The application is gone when the loop runs, yet the platform still waits for a path and has
    // to be answered.
    h.platform.fakeLoop().runUntilIdle();

    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with(h.temporaryFolder + "/.pennakor-")) << *answer;
}

TEST(SavedExportTest, TemporaryFilesGoIntoAFolderOfTheUsersOwnThatIsNeitherALinkNorOpenToOthers)
{
    struct Case {
        const char* name;
        std::function<void(const std::string& folder, const std::string& elsewhere)> prepare;
        bool saves;
    };
    // The folder is prepared after the launch, so it is the check made for a download that is
    // tested here, not one made at start.
    for (const auto& row : {
             Case { "a folder others can read becomes private",
                 [](const std::string&folder, const std::string&) {
                     test::fs::create_directories(folder);
                     ::chmod(folder.c_str(), 0755);
                 },
                 true },
             Case { "a link in the folder's place is refused",
                 [](const std::string&folder, const std::string&elsewhere) {
                     // Leaves `elsewhere` with the default mode, 0755 under the usual umask, so a
                     // chmod that followed the link would show.
                     test::fs::create_directories(elsewhere);
                     test::fs::create_directory_symlink(elsewhere, folder);
                 },
                 false },
             Case { "a file in the folder's place is refused",
                 [](const std::string&folder, const std::string&) { test::writeFile(folder, "not a folder"); }, false },
         }) {
        SCOPED_TRACE(row.name);
        ExportHarness h;
        auto elsewhere = h.temp.path() + "/elsewhere";
        row.prepare(h.temporaryFolder, elsewhere);
        auto download = std::make_shared<FakeDownload>(h.view.get());

        auto temporary = h.start(download, h.exportsFolder + "/mix.wav");

        EXPECT_EQ(temporary.has_value(), row.saves);
        auto alerts = h.platform.fakeDialogs().alertsShown();
        if (row.saves) {
            EXPECT_EQ(test::modeOf(h.temporaryFolder), 0700u);
            EXPECT_TRUE(alerts.empty());
        } else {
            ASSERT_EQ(alerts.size(), 1u);
            EXPECT_EQ(alerts[0].message, "Couldn’t save the export");
            EXPECT_TRUE(alerts[0].sheet);
            // A refusal comes before any destination is recorded, so nothing is left to clean up.
            EXPECT_EQ(VelmorAppTestAccess::downloadDestinationCount(*h.app), 0u);
            // Only the link row creates this folder. Its mode and emptiness show that the
            // application neither made it private nor wrote through the link.
            if (test::fs::exists(elsewhere)) {
                EXPECT_EQ(test::modeOf(elsewhere), 0755u);
                EXPECT_TRUE(test::namesIn(elsewhere).empty());
            }
        }
    }
}

TEST(SavedExportTest, TemporaryFilesAnEarlierRunLeftAreRemovedAtStart)
{
    // Uses the plain harness because ExportHarness launches in its constructor, and the leftovers
    // have to be there before the launch.
    AppHarness h;
    auto folder = h.support + "/runtime/downloads";
    test::fs::create_directories(folder);
    const std::string uuid = "0F4C2A9E-1B7D-4E21-9C3A-5D6E7F809A1B";
    test::writeFile(folder + "/.pennakor-" + uuid + ".download", "finished but never saved");
    // The cleanup must also catch names that carry a further suffix after `.download`.
    test::writeFile(folder + "/.pennakor-" + uuid + ".download.wkdownload", "half a download");
    test::writeFile(folder + "/notes.txt", "not a download");
    // A link among them is removed itself; what it points at stays.
    auto outside = h.temp.path() + "/outside.txt";
    test::writeFile(outside, "outside");
    test::fs::create_symlink(outside, folder + "/.pennakor-link.download");

    h.launch();

    // notes.txt stays, so the cleanup goes by name and doesn't empty the folder.
    EXPECT_EQ(test::namesIn(folder), std::vector<std::string> { "notes.txt" });
    EXPECT_EQ(test::readFile(outside), "outside");
}

} // namespace
} // namespace zv
