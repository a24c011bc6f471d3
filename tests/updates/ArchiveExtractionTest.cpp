/*
 * Checks the two steps between a downloaded archive and an installable app: extractArchive, which
 * unpacks into a staging folder, and checkUnpackedApp, which compares the result with the expected
 * identifier, version and build. Archives are built on the fly from entry lists, mostly a valid
 * app with one thing changed, so that a refusal can be traced to that change. The archive and the
 * staging folder share one temporary root, which lets the tests look for anything written outside
 * the staging folder. Error codes tell the causes apart: 4040 for a forbidden entry, 4041 for a
 * damaged archive, 4042 for too much data and 4043 for an app that does not match.
 */
#include "updates/engine/ArchiveExtraction.h"
#include "ArchiveBuilder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace zv::updates;
using namespace zv::updates::testing;

const std::string kName = "Zorvanti Local.app";
const std::string kIdentifier = "com.pennakor.zorvanti";

// Unpacking goes to stage/new. Tests that unpack more than once must empty it themselves, since a
// file that already exists is a conflict of its own.
class ArchiveExtraction : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zv-extract-XXXXXX";
        m_root = mkdtemp(pattern);
        fs::create_directories(m_root / "stage" / "new");
    }
    void TearDown() override { fs::remove_all(m_root); }

    // Builds a fresh archive on each call, so damage done to an earlier archive file would be
    // lost. The limit on unpacked bytes defaults to 1 MiB, well above the small app's 3000-byte
    // model file and its few short files.
    std::expected<void, zv::platform::UpdateError> extract(
        const std::vector<TarEntry>& entries, std::uint64_t unpacked = 1 << 20)
    {
        auto archive = (m_root / "a.tar.zst").string();
        fs::remove(archive);
        writeTarZst(archive, entries);
        return extractArchive({ archive, (m_root / "stage" / "new").string(), kName, unpacked });
    }

    // Every path under the temporary root outside the staging folder.
    std::vector<std::string> outside() const
    {
        // The walk does not follow folder links, so a link inside the staging folder cannot lead
        // it elsewhere. Paths are compared by the prefix "stage", which also covers everything
        // below that folder.
        std::vector<std::string> found;
        for (auto& entry : fs::recursive_directory_iterator(m_root)) {
            auto relative = fs::relative(entry.path(), m_root).string();
            if (relative.rfind("stage", 0) != 0 && relative != "a.tar.zst")
                found.push_back(relative);
        }
        return found;
    }

    fs::path m_root;
};

TEST_F(ArchiveExtraction, UnpacksAnAppWithSafeModesAndKeptTimes)
{
    // The modes do not depend on the umask of whoever unpacks.
    for (mode_t mask : { 022, 077 }) {
        SCOPED_TRACE(mask);
        // The second umask must create every file anew; leftovers would carry the modes of the
        // first pass.
        fs::remove_all(m_root / "stage" / "new" / kName);
        mode_t previous = ::umask(mask);
        auto extracted = extract(appEntries(kName, kIdentifier, "1.6.0", 2));
        ::umask(previous);
        // The umask belongs to the whole process. It is put back before this assertion, which
        // leaves the test at once on failure and would otherwise pass the mask on to later tests.
        ASSERT_TRUE(extracted.has_value());
        auto app = m_root / "stage" / "new" / kName;
        struct Row {
            const char* path;
            mode_t type;
            unsigned mode;
            std::int64_t mtime;
        };
        // Modes come down to two values: 0700 becomes 0755 for a folder, 0600 and 0640 become 0644
        // for files, and an executable ends as 0755. The folder times also test an order: creating
        // a child updates its folder's time, so "Contents" can show 1'700'000'200 only if folder
        // times are set after the contents are written.
        const Row rows[] = {
            { "", S_IFDIR, 0755, 1'700'000'100 },
            { "Contents", S_IFDIR, 0755, 1'700'000'200 },
            { "Contents/Info.plist", S_IFREG, 0644, 1'700'000'300 },
            { "Contents/MacOS/Zorvanti", S_IFREG, 0755, 1'700'000'500 }, // setuid dropped
            { "Contents/Resources/engine/model.bin", S_IFREG, 0644, 1'700'000'600 },
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.path);
            struct stat info { };
            // lstat looks at the entry itself, so a link in the last position of a path is not
            // mistaken for the file it points to.
            ASSERT_EQ(lstat((app / row.path).c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & S_IFMT, row.type);
            EXPECT_EQ(info.st_mode & 07777, row.mode);
            EXPECT_EQ(info.st_mtim.tv_sec, row.mtime);
        }
        EXPECT_EQ(fs::read_symlink(app / "Contents/Resources/current"), "engine");
        EXPECT_EQ(fs::file_size(app / "Contents/Resources/engine/model.bin"), 3000u);
        EXPECT_TRUE(checkUnpackedApp(app.string(), kIdentifier, "1.6.0", 2).has_value());
        // Folders made only as some entry's parent get the same mode.
        for (const char* folder : { "Contents/MacOS", "Contents/Resources", "Contents/Resources/engine" }) {
            SCOPED_TRACE(folder);
            struct stat info { };
            ASSERT_EQ(lstat((app / folder).c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0755u);
        }
    }
}

TEST_F(ArchiveExtraction, HostileEntriesAreRefused)
{
    // The extra entries come after a complete valid app, so the refusal is owed to them and has to
    // work while files are already being unpacked.
    auto base = [] { return appEntries(kName, kIdentifier, "1.6.0", 2); };
    auto with = [&](std::vector<TarEntry> extra) {
        auto entries = base();
        entries.insert(entries.end(), extra.begin(), extra.end());
        return entries;
    };
    struct Row {
        const char* name;
        std::vector<TarEntry> entries;
        std::int64_t code;
        std::uint64_t unpacked = 1 << 20;
    };
    // The absolute path points into the temporary root, where outside() would find it. A link is
    // refused for a target outside the bundle, and writing through a link is refused even when its
    // target is inside. The overlong row splits its literal before "b" because the hex escape
    // would otherwise swallow that letter. The last row unpacks the valid app under a limit of
    // 1000 bytes, which the 3000-byte model file exceeds.
    const Row rows[] = {
        { "path traversal", with({ fileEntry(kName + "/../../x", "pwned") }), 4040 },
        { "absolute path", with({ fileEntry((m_root / "abs").string(), "pwned") }), 4040 },
        { "outside the bundle", with({ fileEntry("Other.app/x", "pwned") }), 4040 },
        { "dot component", with({ fileEntry(kName + "/./x", "x") }), 4040 },
        { "empty component", with({ fileEntry(kName + "//x", "x") }), 4040 },
        { "not UTF-8", with({ fileEntry(kName + "/\xff\xfe", "x") }), 4040 },
        { "overlong slash", with({ fileEntry(kName + "/a\xc0\xaf" + "b", "x") }), 4040 },
        { "encoded surrogate", with({ fileEntry(kName + "/\xed\xa0\x80", "x") }), 4040 },
        { "link up then through it", with({ linkEntry(kName + "/a", "../.."), fileEntry(kName + "/a/x", "pwned") }),
            4040 },
        { "link to /etc", with({ linkEntry(kName + "/etc", "/etc") }), 4040 },
        { "write through an inner link", with({ linkEntry(kName + "/c", "Contents"), fileEntry(kName + "/c/x", "x") }),
            4040 },
        { "character device", with({ specialEntry(TarEntry::CharDevice, kName + "/null") }), 4040 },
        { "fifo", with({ specialEntry(TarEntry::Fifo, kName + "/pipe") }), 4040 },
        { "hard link", with({ hardlinkEntry(kName + "/h", kName + "/Contents/Info.plist") }), 4040 },
        { "duplicate file", with({ fileEntry(kName + "/Contents/Info.plist", "again") }), 4040 },
        { "file over a link", with({ fileEntry(kName + "/Contents/Resources/current", "x") }), 4040 },
        { "past the unpacked size", base(), 4042, 1000 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A refused archive may leave the entries that came before the bad one, and these must not
        // become duplicates in the next row.
        fs::remove_all(m_root / "stage" / "new");
        fs::create_directories(m_root / "stage" / "new");
        auto result = extract(row.entries, row.unpacked);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code, row.code);
        EXPECT_EQ(outside(), std::vector<std::string>());
        EXPECT_FALSE(fs::exists("/etc/Zorvanti Local.app"));
    }
}

TEST_F(ArchiveExtraction, DamagedArchivesAreNotValidApps)
{
    auto archive = m_root / "a.tar.zst";
    writeTarZst(archive.string(), appEntries(kName, kIdentifier, "1.6.0", 2));
    // The archive is written once up front to learn its compressed size, which the first row
    // halves.
    auto size = fs::file_size(archive);
    struct Row {
        const char* name;
        std::function<void()> damage;
    };
    const Row rows[] = {
        { "cut in half", [&] { fs::resize_file(archive, size / 2); } },
        { "not compressed", [&] { std::ofstream(archive, std::ios::trunc) << std::string(1024, 'x'); } },
        { "empty", [&] { std::ofstream(archive, std::ios::trunc); } },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row damages an intact archive. The damage is applied right before unpacking, and
        // extractArchive is called directly because extract() would write a good archive over it.
        writeTarZst(archive.string(), appEntries(kName, kIdentifier, "1.6.0", 2));
        fs::remove_all(m_root / "stage" / "new");
        fs::create_directories(m_root / "stage" / "new");
        row.damage();
        auto result = extractArchive({ archive.string(), (m_root / "stage" / "new").string(), kName, 1 << 20 });
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code, 4041);
        EXPECT_EQ(result.error().description, "The update archive is not a valid app.");
    }
}

TEST_F(ArchiveExtraction, UnpackedAppMustMatchTheFeed)
{
    struct Row {
        const char* name;
        std::vector<TarEntry> entries;
        bool valid;
    };
    auto noExecBit = appEntries(kName, kIdentifier, "1.6.0", 2);
    // Index 4 is the executable in the list appEntries returns; without any execute bit the app
    // could not be started.
    noExecBit[4].mode = 0644;
    auto linkedExe = appEntries(kName, kIdentifier, "1.6.0", 2);
    // The link's target is a real file with mode 0755 in the same folder, so being a link is the
    // only thing wrong with this executable.
    linkedExe[4] = linkEntry(kName + "/Contents/MacOS/Zorvanti", "Zorvanti-real");
    linkedExe.push_back(fileEntry(kName + "/Contents/MacOS/Zorvanti-real", "#!/bin/sh\n", 0755));
    auto noPlist = appEntries(kName, kIdentifier, "1.6.0", 2);
    // Removes Info.plist at index 2; the entries after it move up by one, so no index may be used
    // afterwards.
    noPlist.erase(noPlist.begin() + 2);
    const Row rows[] = {
        { "matching", appEntries(kName, kIdentifier, "1.6.0", 2), true },
        { "other identifier", appEntries(kName, "com.example.other", "1.6.0", 2), false },
        { "other version", appEntries(kName, kIdentifier, "1.6.1", 2), false },
        { "other build", appEntries(kName, kIdentifier, "1.6.0", 3), false },
        { "executable not executable", noExecBit, false },
        { "executable is a link", linkedExe, false },
        { "no Info.plist", noPlist, false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(m_root / "stage" / "new");
        fs::create_directories(m_root / "stage" / "new");
        // Unpacking succeeds for every row, because it does not compare the app with the feed.
        // That is left to checkUnpackedApp, which gets the same expected values each time while
        // the archive varies.
        ASSERT_TRUE(extract(row.entries).has_value());
        auto result = checkUnpackedApp((m_root / "stage" / "new" / kName).string(), kIdentifier, "1.6.0", 2);
        EXPECT_EQ(result.has_value(), row.valid);
        if (!row.valid) {
            EXPECT_EQ(result.error().code, 4043);
        }
    }
}

} // namespace
