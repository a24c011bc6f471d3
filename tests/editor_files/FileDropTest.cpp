/*
 * Checks how the application object decides what to do with dropped files, with a fake web view in
 * place of a page. A drop makes the application ask the page one question; the test plays the page
 * and gives the answer, and after that the application sends an event statement, shows an alert or
 * does nothing. A single file also leaves a ticket file on disk, whose name the event repeats. A
 * test therefore drops first, answers next and then reads the statements, the drops folder and the
 * alerts. DropHarness holds that shared state and cuts the JSON out of the statements.
 */
#include "app/AppHarness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <variant>

namespace zv {
namespace {

using nlohmann::json;
using test::AppHarness;

constexpr const char* kQuestion = "window.pennakorBatchMode === true";
constexpr const char* kFileDropPrefix = "window.dispatchEvent(new CustomEvent('pennakor-file-drop', {detail: ";
constexpr const char* kBatchDropPrefix = "window.dispatchEvent(new CustomEvent('pennakor-batch-drop', {detail: ";
// Closes the object literal and the two calls that a prefix opens. A whole statement is prefix,
// JSON and these three characters, so a batch of one ends in `["/x/a.wav"]}}))`, where the first
// brace still belongs to the JSON.
constexpr const char* kStatementEnd = "}))";

// An application whose editor is on screen in a fake web view at the engine's origin.
struct DropHarness : AppHarness {
    // The view exists once the handshake is written and the clock has moved on; if it doesn't,
    // `view` stays null. Port 48123 becomes the editor's origin, against which a test can set
    // another address.
    DropHarness()
    {
        launch();
        writeValidHandshake(48123);
        platform.fakeLoop().advance(0.2);
        view = platform.webViews().empty() ? nullptr : platform.webViews().back();
        files = temp.path() + "/dropped";
        test::fs::create_directories(files);
    }

    std::string dropsFolder() const { return support + "/runtime/drops"; }

    std::vector<std::string> tickets() const { return test::namesIn(dropsFolder()); }

    // Answers the oldest pending script call and runs what follows.
    void answer(platform::Result<json> result)
    {
        // Index 0 is the oldest call still waiting. Running the loop until it is idle lets the
        // work that follows the answer finish, so checks can come straight after.
        view->answerAsyncCall(0, std::move(result));
        platform.fakeLoop().runUntilIdle();
    }

    // The detail of the only statement sent with `prefix`, or null.
    json detailOf(const char* prefix) const
    {
        json found;
        for (const auto& statement : view->evaluatedScripts()) {
            // Both ends must match, so other statements are passed over. When nothing matches the
            // result stays null, which tests use as proof that this kind of event was not sent.
            if (!statement.starts_with(prefix) || !statement.ends_with(kStatementEnd))
                continue;
            EXPECT_TRUE(found.is_null()) << "sent twice: " << statement;
            auto body = statement.substr(std::string(prefix).size(),
                statement.size() - std::string(prefix).size() - std::string(kStatementEnd).size());
            // Parsing with exceptions off turns broken JSON into a discarded value, which is
            // neither null nor an object, so a damaged statement doesn't pass for one that was not
            // sent.
            found = json::parse(body, nullptr, false);
        }
        return found;
    }

    // A reference of the harness's own, which keeps the view usable after the application object
    // has been let go.
    std::shared_ptr<fake::FakeWebView> view;
    std::string files;
};

// A failed answer in place of a value. In the routing table it leads to the same outcome as a
// plain false.
platform::Result<json> pageError()
{
    return platform::fail(platform::Error::kWebDomain, 699, "ReferenceError: page gone");
}

// The rules behind the table: several items, a folder among them or the answer true make a batch.
// Otherwise one regular file gets a ticket, a link or a pipe is passed over, and a missing file
// brings the alert. Just the JSON value true counts, so "true" and 1 still end in a ticket.
TEST(FileDropTest, RoutesEachDropByCountFolderAndThePageAnswer)
{
    enum class Outcome { Ticket, Batch, Nothing, Alert };
    struct Case {
        const char* name;
        std::vector<std::string> items; // "f:" a regular file, "d:" a folder, "l:" a link, "p:" a pipe, "m:" missing
        platform::Result<json> answer;
        Outcome outcome;
    };
    const Case cases[] = {
        { "one file, batch mode off", { "f:a.wav" }, json(false), Outcome::Ticket },
        { "one file, batch mode on", { "f:a.wav" }, json(true), Outcome::Batch },
        { "one file, flag is the string true", { "f:a.wav" }, json("true"), Outcome::Ticket },
        { "one file, flag is the number 1", { "f:a.wav" }, json(1), Outcome::Ticket },
        { "one file, the question failed", { "f:a.wav" }, pageError(), Outcome::Ticket },
        { "one file, no answer value", { "f:a.wav" }, json(nullptr), Outcome::Ticket },
        { "two files, batch mode off", { "f:b.wav", "f:a.wav" }, json(false), Outcome::Batch },
        { "two files, the question failed", { "f:b.wav", "f:a.wav" }, pageError(), Outcome::Batch },
        { "a folder", { "d:takes" }, json(false), Outcome::Batch },
        { "a folder first, then a file", { "d:takes", "f:a.wav" }, json(false), Outcome::Batch },
        { "a file first, then a folder", { "f:a.wav", "d:takes" }, json(false), Outcome::Batch },
        { "a symbolic link to a file", { "l:a.wav" }, json(false), Outcome::Nothing },
        { "a named pipe", { "p:fifo" }, json(false), Outcome::Nothing },
        { "a symbolic link in batch mode", { "l:a.wav" }, json(true), Outcome::Batch },
        { "a file that is gone", { "m:gone.wav" }, json(false), Outcome::Alert },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        DropHarness h;
        ASSERT_TRUE(h.view);
        std::vector<std::string> paths;
        for (const auto& item : row.items) {
            auto path = h.files + "/" + item.substr(2);
            // The letter picks what is put on disk, and substr(2) drops the letter and colon:
            // "f:a.wav" gives a.wav. "m:" has no case, so its path stays missing.
            switch (item[0]) {
            case 'f':
                test::writeFile(path, "RIFF....WAVE");
                break;
            case 'd':
                test::fs::create_directories(path);
                break;
            case 'l':
                // The target exists and is a regular file, so the drop is passed over for being a
                // link and not for leading nowhere.
                test::writeFile(h.files + "/target.wav", "data");
                ASSERT_EQ(::symlink((h.files + "/target.wav").c_str(), path.c_str()), 0);
                break;
            case 'p':
                // No one writes to this pipe, so opening it for a blocking read would hang. The
                // row passes when the kind of file is settled without that.
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
                break;
            }
            paths.push_back(path);
        }

        if (row.outcome == Outcome::Alert)
            h.platform.fakeDialogs().queueAlertResponse(platform::kAlertFirstButton);
        h.view->dropFiles(paths);

        // The page is asked every time, and nothing happens before it answers.
        auto pending = h.view->pendingAsyncCalls();
        ASSERT_EQ(pending.size(), 1u);
        EXPECT_EQ(pending[0].kind, fake::FakeWebView::AsyncCall::Kind::Evaluate);
        EXPECT_EQ(pending[0].script, kQuestion);
        EXPECT_TRUE(h.view->evaluatedScripts().empty());

        h.answer(row.answer);

        auto batch = h.detailOf(kBatchDropPrefix);
        auto single = h.detailOf(kFileDropPrefix);
        auto alerts = h.platform.fakeDialogs().alertsShown();
        switch (row.outcome) {
        case Outcome::Batch:
            EXPECT_EQ(batch, json({ { "paths", paths } }));
            EXPECT_TRUE(single.is_null());
            EXPECT_TRUE(h.tickets().empty());
            EXPECT_TRUE(alerts.empty());
            break;
        case Outcome::Ticket:
            EXPECT_TRUE(batch.is_null());
            ASSERT_TRUE(single.is_object());
            // One ticket file, named after the id in the event; that shared name is the link
            // between the two.
            EXPECT_EQ(h.tickets(), std::vector<std::string> { single["ticket"].get<std::string>() + ".json" });
            EXPECT_TRUE(alerts.empty());
            break;
        case Outcome::Nothing:
            EXPECT_TRUE(h.view->evaluatedScripts().empty());
            EXPECT_TRUE(h.tickets().empty());
            EXPECT_TRUE(alerts.empty());
            break;
        case Outcome::Alert:
            EXPECT_TRUE(h.view->evaluatedScripts().empty());
            EXPECT_TRUE(h.tickets().empty());
            ASSERT_EQ(alerts.size(), 1u);
            EXPECT_EQ(alerts[0].message, "Could not read the dropped file");
            EXPECT_EQ(alerts[0].informativeText, "The file doesn’t exist.");
            EXPECT_FALSE(alerts[0].sheet);
            EXPECT_TRUE(alerts[0].buttons.empty());
            break;
        }
    }
}

TEST(FileDropTest, OneFileLeavesAnOwnerOnlyTicketWithItsPathAndTellsThePageItsNameAndSize)
{
    DropHarness h;
    // The fake makes its UUIDs from a counter; the tenth is the first with a letter in it.
    while (h.platform.fakeSystem().uuidsMade() < 9)
        h.platform.fakeSystem().makeUuid();
    auto file = h.files + "/Take “one”.wav";
    test::writeFile(file, std::string(1234, 'x'));
    // With the folder absent beforehand, the 0700 checked below is the mode the application gave
    // it.
    ASSERT_FALSE(test::fs::exists(h.dropsFolder()));

    h.view->dropFiles({ file });
    h.answer(json(false));

    // Ten is `a` in hex, so this id also shows that the letters stay lower case in the file name
    // and in the event.
    const std::string ticket = "00000000-0000-4000-8000-00000000000a";
    auto ticketPath = h.dropsFolder() + "/" + ticket + ".json";
    EXPECT_EQ(h.tickets(), std::vector<std::string> { ticket + ".json" });
    EXPECT_EQ(test::readFile(ticketPath), json({ { "path", file } }).dump());
    EXPECT_EQ(test::modeOf(ticketPath), 0600u);
    EXPECT_EQ(test::modeOf(h.dropsFolder()), 0700u);
    ASSERT_EQ(h.view->evaluatedScripts().size(), 1u);
    const auto& statement = h.view->evaluatedScripts()[0];
    EXPECT_TRUE(statement.starts_with(kFileDropPrefix)) << statement;
    EXPECT_TRUE(statement.ends_with(kStatementEnd)) << statement;
    EXPECT_EQ(
        h.detailOf(kFileDropPrefix), json({ { "ticket", ticket }, { "name", "Take “one”.wav" }, { "size", 1234 } }));

    // A second drop of the same file makes a second ticket; the first stays.
    h.view->dropFiles({ file });
    h.answer(json(false));
    EXPECT_EQ(h.tickets().size(), 2u);
    EXPECT_TRUE(test::fs::exists(ticketPath));
}

TEST(FileDropTest, EmptyFileGetsSizeZeroAndAnExistingDropsFolderKeepsItsMode)
{
    DropHarness h;
    // Made beforehand with a wider mode than the application would give, to show that an existing
    // folder is used as it stands while the ticket in it is still 0600.
    test::fs::create_directories(h.dropsFolder());
    ::chmod(h.dropsFolder().c_str(), 0755);
    auto file = h.files + "/empty.txt";
    test::writeFile(file, "");

    h.view->dropFiles({ file });
    h.answer(json(false));

    auto detail = h.detailOf(kFileDropPrefix);
    ASSERT_TRUE(detail.is_object());
    EXPECT_EQ(detail["size"], 0);
    // The JSON library holds 0 and 0.0 equal, so the kind of number needs a check of its own.
    EXPECT_TRUE(detail["size"].is_number_integer());
    EXPECT_EQ(test::modeOf(h.dropsFolder()), 0755u);
    EXPECT_EQ(test::modeOf(h.dropsFolder() + "/" + detail["ticket"].get<std::string>() + ".json"), 0600u);
}

TEST(FileDropTest, DropsFolderThatCannotBeMadeShowsTheAlertAndSendsNothing)
{
    DropHarness h;
    // A file where the folder should be: creating the folder fails whoever runs the test.
    test::writeFile(h.dropsFolder(), "in the way");
    auto file = h.files + "/a.wav";
    test::writeFile(file, "data");
    h.platform.fakeDialogs().queueAlertResponse(platform::kAlertFirstButton);

    h.view->dropFiles({ file });
    h.answer(json(false));

    EXPECT_TRUE(h.view->evaluatedScripts().empty());
    auto alerts = h.platform.fakeDialogs().alertsShown();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, "Could not read the dropped file");
    EXPECT_NE(alerts[0].informativeText.find(h.dropsFolder()), std::string::npos) << alerts[0].informativeText;
    EXPECT_FALSE(alerts[0].sheet);
    EXPECT_EQ(test::readFile(h.dropsFolder()), "in the way");
}

TEST(FileDropTest, PageThatIsNotTheEditorIsStillAskedButGetsNothing)
{
    for (std::size_t count : { 1u, 2u }) {
        SCOPED_TRACE(count);
        DropHarness h;
        // The same host on another port is another origin, so the page no longer counts as the
        // editor. One file and two files cover the ticket route and the batch route.
        h.view->setUrl("http://127.0.0.1:48124/");
        std::vector<std::string> paths;
        for (std::size_t i = 0; i < count; ++i) {
            paths.push_back(h.files + "/f" + std::to_string(i));
            test::writeFile(paths.back(), "data");
        }

        h.view->dropFiles(paths);
        ASSERT_EQ(h.view->pendingAsyncCalls().size(), 1u);
        EXPECT_EQ(h.view->pendingAsyncCalls()[0].script, kQuestion);
        h.answer(json(false));

        EXPECT_TRUE(h.view->evaluatedScripts().empty());
        // No ticket is left behind either: a page that would not be told of it must not cause one
        // to be written.
        EXPECT_FALSE(test::fs::exists(h.dropsFolder()));
        EXPECT_TRUE(h.platform.fakeDialogs().alertsShown().empty());
    }
}

TEST(FileDropTest, DropsAreDecidedEachOnItsOwnAnswerInTheOrderTheAnswersCome)
{
    DropHarness h;
    auto first = h.files + "/first.wav";
    auto second = h.files + "/second.wav";
    test::writeFile(first, "1");
    test::writeFile(second, "22");

    h.view->dropFiles({ first });
    h.view->dropFiles({ second });
    ASSERT_EQ(h.view->pendingAsyncCalls().size(), 2u);

    // The second drop's answer comes first and puts that drop in batch mode only.
    h.view->answerAsyncCall(1, json(true));
    h.platform.fakeLoop().runUntilIdle();
    ASSERT_EQ(h.view->evaluatedScripts().size(), 1u);
    EXPECT_EQ(h.detailOf(kBatchDropPrefix), json({ { "paths", { second } } }));

    // The second call has been answered, so index 0 is the first drop. It must still become a
    // ticket: the true given to the other drop may not carry over. Sizes 1 and 2 tell the files
    // apart.
    h.answer(json(false));
    auto detail = h.detailOf(kFileDropPrefix);
    EXPECT_EQ(detail["name"], "first.wav");
    EXPECT_EQ(detail["size"], 1);
}

TEST(FileDropTest, TheAnswerKeepsTheApplicationObjectButTheDropCallbackDoesNot)
{
    DropHarness h;
    auto a = h.files + "/a.wav";
    auto b = h.files + "/b.wav";
    test::writeFile(a, "a");
    test::writeFile(b, "b");
    h.view->dropFiles({ a, b });
    std::weak_ptr<VelmorApp> weak = h.app;

    h.app.reset();
    // The pending answer still holds the application object.
    ASSERT_FALSE(weak.expired());
    // Giving the answer uses up the callback and with it the last reference, so the batch event is
    // still sent and the application object ends right after.
    h.answer(json(false));
    EXPECT_EQ(h.detailOf(kBatchDropPrefix), json({ { "paths", { a, b } } }));
    EXPECT_TRUE(weak.expired());

    // Once the application object is gone, a drop does nothing at all.
    h.view->dropFiles({ a });
    EXPECT_TRUE(h.view->pendingAsyncCalls().empty());
    EXPECT_EQ(h.view->evaluatedScripts().size(), 1u);
}

} // namespace
} // namespace zv
