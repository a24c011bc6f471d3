#include "platform/posix/PosixSystemInfo.h"

#include <gtest/gtest.h>

#include <regex>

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
    EXPECT_TRUE(
        std::regex_match(uuid, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << uuid;
    EXPECT_NE(uuid, info.makeUuid());
    setenv("ZV_TEST_VALUE", "x=y", 1);
    EXPECT_EQ(info.environment().at("ZV_TEST_VALUE"), "x=y");
    EXPECT_EQ(info.environmentValue("ZV_TEST_VALUE"), "x=y");
    EXPECT_FALSE(info.environmentValue("ZV_TEST_MISSING").has_value());
}

} // namespace
