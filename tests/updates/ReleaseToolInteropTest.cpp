/*
 * Packs a small fake app bundle with the Python release tool, signs a feed for it, then feeds the
 * results to the C++ engine. The helpers start the tool through a shell and hand its printed
 * output back as text. The test's steps form a chain: the key pair comes first, the archive next,
 * the signature over that archive after it, and the engine then verifies the feed before unpacking
 * with the size the feed states.
 */
#include "ArchiveBuilder.h"
#include "UpdateTestKeys.h"
#include "updates/engine/ArchiveExtraction.h"
#include "updates/engine/FeedVerifier.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace zv::updates;

const std::string kName = "Zorvanti Local.app";
const std::string kIdentifier = "com.pennakor.zorvanti";

// Runs the release tool as a real process; its standard output, or none when it failed.
std::optional<std::string> releaseTool(const std::string& arguments)
{
    // The arguments go through a shell, so paths must arrive already quoted. Error output is
    // dropped and never mixes with the result.
    std::string command = "python3 '" ZV_SOURCE_DIR "/tools/zorvanti_release.py' " + arguments + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return std::nullopt;
    std::string output;
    std::array<char, 4096> buffer {};
    // Reading to the end before closing keeps the tool from blocking on a full pipe. An output of
    // 5000 bytes arrives as 4096, then 904, then a zero that ends the loop.
    while (std::size_t count = std::fread(buffer.data(), 1, buffer.size(), pipe))
        output.append(buffer.data(), count);
    if (::pclose(pipe) != 0)
        return std::nullopt;
    // The printed public key is decoded as base64, so the trailing newline has to go.
    while (!output.empty() && (output.back() == '\n' || output.back() == ' '))
        output.pop_back();
    return output;
}

std::string readFile(const fs::path& path)
{
    // A file that cannot be opened reads as an empty string.
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string quoted(const fs::path& path)
{
    // The bundle name contains a space, which would otherwise split it into two shell arguments.
    return "'" + path.string() + "'";
}

// What the release tool signs and packs, the engine accepts and unpacks: both sides agree on the
// signed bytes, the fields and the archive.
TEST(ReleaseToolInterop, EngineAcceptsWhatTheReleaseToolPublishes)
{
    // mkdtemp writes the final name into this array, so it cannot be a constant.
    char pattern[] = "/tmp/zv-release-XXXXXX";
    fs::path root = mkdtemp(pattern);
    fs::path app = root / "bundle" / kName;
    fs::create_directories(app / "Contents/MacOS");
    fs::create_directories(app / "Contents/Resources");
    std::ofstream(app / "Contents/Info.plist") << zv::updates::testing::infoPlist(kIdentifier, "1.6.0", 6, "Zorvanti");
    std::ofstream(app / "Contents/MacOS/Zorvanti") << "#!/bin/sh\nexit 0\n";
    fs::permissions(app / "Contents/MacOS/Zorvanti", fs::perms(0755));
    std::ofstream(app / "Contents/Resources/notes.txt") << "resource";

    auto publicKey = releaseTool("keygen --private " + quoted(root / "key.pem"));
    ASSERT_TRUE(publicKey.has_value());
    auto key = publicKeyFromBase64(*publicKey);
    ASSERT_TRUE(key.has_value()) << *publicKey;
    ASSERT_TRUE(releaseTool("pack --bundle " + quoted(app) + " --output " + quoted(root / "app.tar.zst")).has_value());
    ASSERT_TRUE(releaseTool("sign --private " + quoted(root / "key.pem") + " --archive " + quoted(root / "app.tar.zst")
        + " --url https://updates.example.com/app.tar.zst --product " + kIdentifier
        + " --version 1.6.0 --build 6 --sequence 7 --output " + quoted(root / "feed.json"))
                    .has_value());

    utsname machine {};
    uname(&machine);
    // The 5 is one below the signed build 6, so an update is offered; the 7 equals the signed
    // sequence and is still accepted.
    FeedContext context { kIdentifier, 5, machine.machine, "2.36", static_cast<double>(std::time(nullptr)), 7 };
    auto feed = verifyFeed(readFile(root / "feed.json"), *key, context);
    ASSERT_TRUE(feed.has_value()) << feed.error().code;
    EXPECT_TRUE(feed->offersUpdate);
    // Size and hash are recomputed from the archive on disk, independently of the tool.
    EXPECT_EQ(feed->feed.archive.size, fs::file_size(root / "app.tar.zst"));
    EXPECT_EQ(feed->feed.archive.sha256, zv::updates::testing::sha256Hex(readFile(root / "app.tar.zst")));

    // Another key does not verify it.
    auto otherKey = releaseTool("keygen --private " + quoted(root / "other.pem"));
    ASSERT_TRUE(otherKey.has_value());
    // Feed and context are unchanged, so only the key can cause this rejection.
    auto rejected = verifyFeed(readFile(root / "feed.json"), *publicKeyFromBase64(*otherKey), context);
    ASSERT_FALSE(rejected.has_value());
    EXPECT_EQ(rejected.error().code, 4021);

    fs::create_directories(root / "stage" / "new");
    auto unpacked = extractArchive(
        { (root / "app.tar.zst").string(), (root / "stage" / "new").string(), kName, feed->feed.archive.unpackedSize });
    ASSERT_TRUE(unpacked.has_value()) << unpacked.error().code;
    EXPECT_TRUE(checkUnpackedApp((root / "stage" / "new" / kName).string(), kIdentifier, "1.6.0", 6).has_value());
    EXPECT_EQ(readFile(root / "stage" / "new" / kName / "Contents/Resources/notes.txt"), "resource");
    fs::remove_all(root);
}

} // namespace
