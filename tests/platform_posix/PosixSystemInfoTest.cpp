/*
 * Tests the parsers on fixed text, installedMemory on a made-up folder tree, and PosixSystemInfo
 * on the machine that runs the test. The last test joins the two: physicalMemory must equal what
 * installedMemory finds in the real tree, or the page count times the page size when it finds
 * nothing.
 */
#include "platform/posix/PosixSystemInfo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <unistd.h>

namespace {

TEST(PosixSystemInfoTest, ReleaseStringsGiveThreeNumbers)
{
    struct Case {
        const char* release;
        std::array<int, 3> expected;
    };
    const Case cases[] = {
        { "6.1.0-18-amd64", { 6, 1, 0 } },
        { "5.15.153.1-microsoft-standard-WSL2", { 5, 15, 153 } },
        { "6.8", { 6, 8, 0 } },
        { "7", { 7, 0, 0 } },
        { "", { 0, 0, 0 } },
        { "rc1", { 0, 0, 0 } },
        { "99999999999999.2.3", { 1000000, 2, 3 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.release);
        EXPECT_EQ(zv::posix::parseVersionNumbers(c.release), c.expected);
    }
}

TEST(PosixSystemInfoTest, CpuBrandIsTheFirstModelName)
{
    EXPECT_EQ(zv::posix::cpuBrandFromCpuinfo("processor\t: 0\nmodel name\t: AMD EPYC 7B13\nmodel name\t: Other\n"),
        "AMD EPYC 7B13");
    // Both a text without a model name line and a model name of blanks give an empty string.
    EXPECT_EQ(zv::posix::cpuBrandFromCpuinfo("processor\t: 0\nFeatures\t: fp asimd\n"), "");
    EXPECT_EQ(zv::posix::cpuBrandFromCpuinfo("model name\t:   \n"), "");
}

TEST(PosixSystemInfoTest, LiveFactsAreSensible)
{
    zv::posix::PosixSystemInfo info;
    EXPECT_GT(info.physicalMemory(), 64ull << 20);
    EXPECT_TRUE(info.freeHomeSpace().has_value());
    EXPECT_EQ(info.processIdentifier(), getpid());
    EXPECT_GT(info.osVersion()[0], 0);
    auto uuid = info.makeUuid();
    // The form of a random UUID in upper case: the third group starts with the version, 4, and the
    // fourth with 8, 9, A or B for the variant.
    EXPECT_TRUE(
        std::regex_match(uuid, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << uuid;
    EXPECT_NE(uuid, info.makeUuid());
    // The value holds an equals sign itself, so the entry "ZV_TEST_VALUE=x=y" must be split at the
    // first one only.
    setenv("ZV_TEST_VALUE", "x=y", 1);
    EXPECT_EQ(info.environment().at("ZV_TEST_VALUE"), "x=y");
    EXPECT_EQ(info.environmentValue("ZV_TEST_VALUE"), "x=y");
    EXPECT_FALSE(info.environmentValue("ZV_TEST_MISSING").has_value());
}

// A folder laid out like /sys/devices/system/memory: 128 MiB blocks, some online, some not.
TEST(PosixSystemInfoTest, InstalledMemoryCountsOnlineBlocks)
{
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "zv-memory-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    fs::path root = pattern;
    auto write = [](const fs::path& path, const std::string& text) { std::ofstream(path) << text; };
    // A null online makes the folder without its state file, which is a different case from a file
    // that says 0.
    auto block = [&](const std::string& name, const char* online) {
        fs::create_directories(root / name);
        if (online)
            write(root / name / "online", online);
    };

    // No block size yet: nothing to go by.
    block("memory0", "1\n");
    EXPECT_FALSE(zv::posix::installedMemory(root.string()).has_value());

    // The size is hexadecimal without a prefix: 8000000 is 134217728 bytes, or 128 MiB. Read as
    // decimal it would be under 8 MiB and the total below would be wrong.
    write(root / "block_size_bytes", "8000000\n");
    // Starts at 1 because memory0 exists already, which makes 192 blocks online.
    for (int i = 1; i < 192; ++i)
        block("memory" + std::to_string(i), "1\n");
    // 192 blocks of 128 MiB: the 24 GiB installed, where sysconf would say about 23.5.
    EXPECT_EQ(zv::posix::installedMemory(root.string()), 24ull << 30);

    // Offline blocks, blocks without a state and other entries do not count.
    block("memory192", "0\n");
    block("memory193", nullptr);
    // This name and the next say they are online but have no number after "memory", so they are
    // not blocks.
    block("memoryX", "1\n");
    block("memory", "1\n");
    write(root / "auto_online_blocks", "online\n");
    EXPECT_EQ(zv::posix::installedMemory(root.string()), 24ull << 30);

    // An unreadable block size falls back to sysconf.
    write(root / "block_size_bytes", "zz\n");
    EXPECT_FALSE(zv::posix::installedMemory(root.string()).has_value());
    EXPECT_FALSE(zv::posix::installedMemory((root / "absent").string()).has_value());
    fs::remove_all(root);
}

TEST(PosixSystemInfoTest, PhysicalMemoryIsTheInstalledSizeWhereKnown)
{
    zv::posix::PosixSystemInfo info;
    // This tree is the machine's own and may be absent or unreadable, so either branch below is a
    // valid outcome.
    auto installed = zv::posix::installedMemory("/sys/devices/system/memory");
    if (installed)
        EXPECT_EQ(info.physicalMemory(), *installed);
    else
        EXPECT_EQ(info.physicalMemory(),
            static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<std::uint64_t>(sysconf(_SC_PAGE_SIZE)));
}

} // namespace
