/*
 * Checks parentFolder on text alone and writeFileAtomically on a real folder under /tmp. The write
 * test stays in that one folder from the successful writes to the failing ones, so its last
 * listing covers what any of them left behind.
 */
#include "platform/posix/Paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <vector>

namespace {

TEST(PathsTest, ParentFolderOfEveryShapeOfPath)
{
    struct Case {
        const char* path;
        const char* parent;
    };
    // Trailing slashes do not count as a name, so "/home/me/support///" gives "/home/me". The root
    // is its own parent, and a bare name gives ".".
    const Case cases[] = {
        { "/home/me/.local/share/Pennakor Velmor", "/home/me/.local/share" },
        { "/home/me/support/", "/home/me" },
        { "/home/me/support///", "/home/me" },
        { "/top", "/" },
        { "/", "/" },
        { "name", "." },
        { "relative/name", "relative" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(zv::posix::parentFolder(c.path), c.parent);
    }
}

TEST(PathsTest, AtomicWriteReplacesWithTheGivenModeAndLeavesNothingBehindOnFailure)
{
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/zv-paths-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    std::string folder = pattern;
    std::string path = folder + "/ticket.json";
    {
        // The old text has 24 characters and the new one 13, so writing over it without cutting it
        // short would leave a tail.
        std::ofstream(path) << "an older and longer text";
    }

    // The second round replaces a file of mode 0600 with one of 0644, so the mode has to come from
    // the argument and not from the old file.
    for (mode_t mode : { mode_t(0600), mode_t(0644) }) {
        ASSERT_EQ(zv::posix::writeFileAtomically(path, "{\"path\":\"/x\"}", mode, true), 0);
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), "{\"path\":\"/x\"}");
        struct stat status { };
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, mode);
    }

    // A folder that is gone: its errno, and the folder still holds only the one file.
    EXPECT_EQ(zv::posix::writeFileAtomically(folder + "/gone/ticket.json", "x", 0600, false), ENOENT);
    // A destination that is a folder: the rename fails and the temporary file is removed.
    fs::create_directory(folder + "/taken");
    EXPECT_NE(zv::posix::writeFileAtomically(folder + "/taken", "x", 0600, false), 0);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> { "taken", "ticket.json" }));
    fs::remove_all(folder);
}

} // namespace
