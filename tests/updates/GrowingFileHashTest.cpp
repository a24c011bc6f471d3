#include "updates/engine/GrowingFileHash.h"
#include "UpdateTestKeys.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using zv::updates::GrowingFileHash;
using zv::updates::testing::sha256Hex;

class GrowingFileHashTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zv-growing-hash-XXXXXX";
        m_root = mkdtemp(pattern);
        m_fd = ::open((m_root / "file.part").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(m_fd, 0);
    }
    void TearDown() override
    {
        ::close(m_fd);
        fs::remove_all(m_root);
    }

    fs::path m_root;
    int m_fd = -1;
};

std::string bytes(std::size_t size)
{
    std::string result(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        result[i] = static_cast<char>((i * 131 + i / 977) % 256);
    return result;
}

// Sizes around the hashing thread's wake-up step and read size, written in uneven pieces.
TEST_F(GrowingFileHashTest, DigestOfEverythingWrittenWhateverThePieces)
{
    const std::size_t mib = 1u << 20;
    for (std::size_t size : { std::size_t { 0 }, std::size_t { 1 }, mib - 1, mib, mib + 1, 5 * mib + 7 }) {
        SCOPED_TRACE(size);
        ASSERT_EQ(::ftruncate(m_fd, 0), 0);
        std::string content = bytes(size);
        GrowingFileHash hash(m_fd);
        std::size_t offset = 0;
        std::size_t piece = 1;
        while (offset < content.size()) {
            std::size_t count = std::min(piece, content.size() - offset);
            ASSERT_EQ(::pwrite(m_fd, content.data() + offset, count, static_cast<off_t>(offset)),
                static_cast<ssize_t>(count));
            offset += count;
            hash.written(offset);
            piece = piece * 3 + 1000;
        }
        EXPECT_EQ(hash.finish(), sha256Hex(content));
    }
}

// Only what is reported as written counts, even when the file holds more.
TEST_F(GrowingFileHashTest, HashesOnlyWhatWasReported)
{
    std::string content = bytes(3u << 20);
    ASSERT_EQ(::pwrite(m_fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
    GrowingFileHash hash(m_fd);
    hash.written(2'500'000);
    EXPECT_EQ(hash.finish(), sha256Hex(content.substr(0, 2'500'000)));
}

// A file that cannot be read back gives no digest rather than the digest of what could be read.
TEST_F(GrowingFileHashTest, UnreadableFileGivesNoDigest)
{
    std::string content = bytes(2u << 20);
    ASSERT_EQ(::pwrite(m_fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
    int writeOnly = ::open((m_root / "file.part").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writeOnly, 0);
    {
        GrowingFileHash hash(writeOnly);
        hash.written(content.size());
        EXPECT_EQ(hash.finish(), std::nullopt);
    }
    // Reported bytes past the end of the file are missing bytes, not an early end.
    GrowingFileHash hash(m_fd);
    hash.written(content.size() + 10);
    EXPECT_EQ(hash.finish(), std::nullopt);
    ::close(writeOnly);
}

// Dropped half-way (a cancelled download), it stops without waiting for bytes that never come.
TEST_F(GrowingFileHashTest, StopsWhenDroppedUnfinished)
{
    std::string content = bytes(4u << 20);
    ASSERT_EQ(::pwrite(m_fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
    auto started = std::chrono::steady_clock::now();
    for (int round = 0; round < 20; ++round) {
        GrowingFileHash hash(m_fd);
        hash.written(static_cast<std::uint64_t>(round) * 200'000);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

} // namespace
