// Feeds arbitrary bytes through the update feed's reader and verifier: the first 32 bytes are the
// public key, the rest the feed body. Any input must give a verdict or an engine error with its
// sentence, never a crash or a hang; a verified feed must carry fields within their limits.
#include "updates/engine/FeedVerifier.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace zv::updates;
    if (size < 32)
        return 0;
    PublicKey key {};
    std::copy(data, data + 32, key.begin());
    std::string_view body(reinterpret_cast<const char*>(data + 32), size - 32);

    FeedContext context;
    context.identifier = "com.pennakor.zorvanti";
    context.runningBuild = 5;
    context.arch = "x86_64";
    context.glibcVersion = "2.36";
    context.now = 1'800'000'000;
    context.highestSequence = 3;
    auto result = verifyFeed(body, key, context);
    if (!result && (result.error().code < 4000 || result.error().description.empty()))
        std::abort();
    if (result && (result->feed.archive.size > kMaxArchiveBytes || result->feed.build < 1))
        std::abort();

    // The readers the verifier is built from, on the raw text.
    if (auto decoded = decodeBase64Strict(body); decoded && encodeBase64(*decoded) != body)
        std::abort();
    (void)parseRfc3339Utc(body);
    (void)compareDottedVersions(body, "2.36");
    return 0;
}
