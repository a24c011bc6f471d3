/*
 * Lays out real files, folders, links and pipes in a scratch folder, opens folders with
 * openFolderBelow and then works through the handle it returns. writeFileAtomicallyIn,
 * removeFileIn and namesIn take that handle, so the open has to succeed first. The cases pin down
 * how links are treated: below the base a link is not followed, and with create it gives way to a
 * real folder, while the base itself may be a link. Besides the returned result, the tests check
 * that files a link points to stay as they were.
 */
#include "platform/posix/SafeFolders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using zv::posix::Folder;

// Owns one new folder and removes it with all its contents when it leaves scope, also when a
// failed ASSERT returns early from the test.
struct Scratch {
    Scratch()
    {
        char pattern[] = "/tmp/zv-folders-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~Scratch()
    {
        // With an error code the removal reports failure instead of throwing, and an exception
        // leaving a destructor would end the whole test program.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    std::string path;
};

void writeText(const std::string& path, const std::string& text)
{
    // The temporary stream closes at the end of the statement, so the text can be read back at
    // once.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be opened gives an empty string, so a missing file shows up as a mismatch
// with the expected text.
std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Uses lstat, so a link is reported as a link: S_ISDIR is false for a link to a folder, which is
// how the tests tell a real folder from a link left in place.
struct stat statusOf(const std::string& path)
{
    struct stat status { };
    ::lstat(path.c_str(), &status);
    return status;
}

// Each shape a folder below the base can have, opened with and without `create`.
TEST(SafeFoldersTest, OpensFoldersBelowTheBaseWithoutFollowingALink)
{
    enum class Shape { Folder, Missing, LinkToFolder, LinkInTheMiddle, File, DanglingLink };
    // Opened and Made both succeed and differ only in the mode expected of the folder.
    enum class Outcome { Opened, Made, Missing, NotAFolder };
    struct Case {
        const char* name;
        Shape shape;
        bool create;
        Outcome outcome;
    };
    // Each shape comes twice. Without create a link counts as missing, with create it is replaced,
    // and a regular file is refused both ways and keeps its contents.
    const Case cases[] = {
        { "a folder", Shape::Folder, false, Outcome::Opened },
        { "a folder, create", Shape::Folder, true, Outcome::Opened },
        { "missing", Shape::Missing, false, Outcome::Missing },
        { "missing, create", Shape::Missing, true, Outcome::Made },
        { "a link to a folder", Shape::LinkToFolder, false, Outcome::Missing },
        { "a link to a folder, create", Shape::LinkToFolder, true, Outcome::Made },
        { "a link one level up", Shape::LinkInTheMiddle, false, Outcome::Missing },
        { "a link one level up, create", Shape::LinkInTheMiddle, true, Outcome::Made },
        { "a dangling link", Shape::DanglingLink, false, Outcome::Missing },
        { "a dangling link, create", Shape::DanglingLink, true, Outcome::Made },
        { "a regular file", Shape::File, false, Outcome::NotAFolder },
        { "a regular file, create", Shape::File, true, Outcome::NotAFolder },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each row, since the rows build different things under the same names.
        Scratch scratch;
        auto base = scratch.path + "/base";
        auto outside = scratch.path + "/outside";
        fs::create_directories(base);
        fs::create_directories(outside + "/inner");
        // Lies where both kinds of working link lead, so following one would put this file within
        // reach.
        writeText(outside + "/inner/victim.json", "{}");
        auto target = base + "/runtime/drops";
        switch (c.shape) {
        case Shape::Folder:
            // The mode set next, 0755, differs from the 0700 of a folder that create makes, so the
            // check below can tell a folder left alone from one made anew.
            fs::create_directories(target);
            ::chmod(target.c_str(), 0755);
            break;
        case Shape::Missing:
            break;
        case Shape::LinkToFolder:
            fs::create_directories(base + "/runtime");
            fs::create_directory_symlink(outside + "/inner", target);
            break;
        case Shape::LinkInTheMiddle:
            // The link's target has a drops folder of its own, so following the link would find
            // and open it. A missing result therefore shows that the link was refused, not that
            // the name was absent.
            fs::create_directories(outside + "/inner/drops");
            fs::create_directory_symlink(outside + "/inner", base + "/runtime");
            break;
        case Shape::DanglingLink:
            fs::create_directories(base + "/runtime");
            // The target does not exist, so only the link itself stands in the way of the new
            // folder.
            fs::create_symlink(outside + "/nowhere", target);
            break;
        case Shape::File:
            fs::create_directories(base + "/runtime");
            writeText(target, "a file");
            break;
        }

        auto opened = zv::posix::openFolderBelow(base, "runtime/drops", c.create);

        switch (c.outcome) {
        case Outcome::Opened:
        case Outcome::Made:
            ASSERT_TRUE(opened) << opened.error().localizedDescription;
            // Both levels are checked, because the link may have been at runtime or at drops, and
            // after create neither may still be one.
            EXPECT_TRUE(S_ISDIR(statusOf(target).st_mode));
            EXPECT_TRUE(S_ISDIR(statusOf(base + "/runtime").st_mode));
            EXPECT_EQ(statusOf(target).st_mode & 07777, c.outcome == Outcome::Made ? 0700u : 0755u);
            // The descriptor is that folder.
            ASSERT_EQ(zv::posix::writeFileAtomicallyIn(*opened, "t.json", "{}", 0600, false), 0);
            EXPECT_EQ(readText(target + "/t.json"), "{}");
            break;
        case Outcome::Missing:
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().code, zv::platform::Error::kNoSuchFile);
            break;
        case Outcome::NotAFolder:
            ASSERT_FALSE(opened);
            // ENOTDIR is reported under its own number, unlike a missing folder, which has the
            // fixed code checked above.
            EXPECT_EQ(opened.error().code, ENOTDIR);
            EXPECT_EQ(readText(target), "a file");
            break;
        }
        // Nothing outside was touched; a link that was replaced leaves its target as it was.
        EXPECT_EQ(readText(outside + "/inner/victim.json"), "{}");
        // Had a link been followed, t.json would have landed here for a link at drops, or in
        // inner/drops for a link at runtime.
        EXPECT_FALSE(fs::exists(outside + "/inner/t.json"));
        EXPECT_FALSE(fs::exists(outside + "/inner/drops/t.json"));
    }
}

TEST(SafeFoldersTest, TheBaseItselfIsFollowedAndMadeWhenMissing)
{
    Scratch scratch;
    fs::create_directories(scratch.path + "/real");
    fs::create_directory_symlink(scratch.path + "/real", scratch.path + "/moved");
    // The base is given through the link "moved", and the new folder has to appear in "real". One
    // level further down, the same link would have been replaced.
    auto opened = zv::posix::openFolderBelow(scratch.path + "/moved", "runtime", true);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(fs::is_directory(scratch.path + "/real/runtime"));

    // An empty relative path opens the base itself. Both "new" and "support" are missing, and each
    // is made with mode 0700, not just the last one.
    auto made = zv::posix::openFolderBelow(scratch.path + "/new/support", "", true);
    ASSERT_TRUE(made);
    EXPECT_EQ(statusOf(scratch.path + "/new").st_mode & 07777, 0700u);
    EXPECT_EQ(statusOf(scratch.path + "/new/support").st_mode & 07777, 0700u);

    auto missing = zv::posix::openFolderBelow(scratch.path + "/absent", "", false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, zv::platform::Error::kNoSuchFile);
}

TEST(SafeFoldersTest, RemovesOnlyFilesAndLinksWhereAFileIsExpected)
{
    enum class Shape { File, Link, Folder, Fifo, Missing };
    struct Case {
        const char* name;
        Shape shape;
        int result;
        bool gone;
    };
    // The result is 0 or an errno, and gone says whether the name is absent afterwards. The last
    // row has both ENOENT and gone, because the name was never there.
    const Case cases[] = {
        { "a regular file", Shape::File, 0, true },
        { "a link (the link goes, its target stays)", Shape::Link, 0, true },
        { "a folder with contents", Shape::Folder, EISDIR, false },
        { "a named pipe", Shape::Fifo, EPERM, false },
        { "nothing", Shape::Missing, ENOENT, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        auto name = scratch.path + "/running.json";
        // Made for every shape, not just the link, so the check at the end of the round holds for
        // all rows.
        writeText(scratch.path + "/target.json", "kept");
        switch (c.shape) {
        case Shape::File:
            writeText(name, "{}");
            break;
        case Shape::Link:
            fs::create_symlink(scratch.path + "/target.json", name);
            break;
        case Shape::Folder:
            fs::create_directories(name);
            // Gives the folder contents, so the round can also show that nothing inside it was
            // removed.
            writeText(name + "/inside.json", "kept");
            break;
        case Shape::Fifo:
            ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
            break;
        case Shape::Missing:
            break;
        }
        auto folder = zv::posix::openFolderBelow(scratch.path, "", false);
        ASSERT_TRUE(folder);
        EXPECT_EQ(zv::posix::removeFileIn(*folder, "running.json"), c.result);
        struct stat status { };
        // lstat fails only when the name itself cannot be found, so a link still in place would
        // count as not gone whatever its target.
        EXPECT_EQ(::lstat(name.c_str(), &status) != 0, c.gone);
        EXPECT_EQ(readText(scratch.path + "/target.json"), "kept");
        if (c.shape == Shape::Folder) {
            EXPECT_EQ(readText(name + "/inside.json"), "kept");
        }
    }
}

TEST(SafeFoldersTest, AtomicWriteInAFolderReplacesALinkNotItsTarget)
{
    Scratch scratch;
    writeText(scratch.path + "/target.json", "theirs");
    fs::create_symlink(scratch.path + "/target.json", scratch.path + "/ticket.json");
    auto folder = zv::posix::openFolderBelow(scratch.path, "", false);
    ASSERT_TRUE(folder);
    ASSERT_EQ(zv::posix::writeFileAtomicallyIn(*folder, "ticket.json", "ours", 0600, true), 0);
    EXPECT_EQ(readText(scratch.path + "/target.json"), "theirs");
    // Reading the text alone would not prove this, since it could also be read through a link. The
    // lstat mode shows that the name is now a regular file.
    EXPECT_TRUE(S_ISREG(statusOf(scratch.path + "/ticket.json").st_mode));
    EXPECT_EQ(readText(scratch.path + "/ticket.json"), "ours");
    EXPECT_EQ(statusOf(scratch.path + "/ticket.json").st_mode & 07777, 0600u);
    auto names = zv::posix::namesIn(*folder);
    std::sort(names.begin(), names.end());
    // The listing holds just the two names, without "." and ".." and without a temporary file left
    // from the write.
    EXPECT_EQ(names, (std::vector<std::string> { "target.json", "ticket.json" }));
}

} // namespace
