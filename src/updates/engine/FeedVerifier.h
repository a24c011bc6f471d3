#pragma once

#include "platform/Updater.h"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zv::updates {

using PublicKey = std::array<unsigned char, 32>;

// The largest feed body read.
inline constexpr std::size_t kMaxFeedBytes = 64 * 1024;
inline constexpr std::uint64_t kMaxArchiveBytes = 8ULL << 30;
inline constexpr std::uint64_t kMaxUnpackedBytes = 32ULL << 30;
// What the signature covers before the payload bytes.
inline constexpr std::string_view kFeedSignaturePrefix = "ZORVANTI-UPDATE-FEED-1\n";

struct FeedArchive {
    std::string url;
    std::uint64_t size = 0;
    std::uint64_t unpackedSize = 0;
    std::string sha256; // 64 lower-case hex digits
};

// A verified payload.
struct Feed {
    std::string product;
    std::int64_t sequence = 0;
    double published = 0;
    double expires = 0;
    std::string version;
    std::int64_t build = 0;
    std::string arch;
    std::optional<std::string> minimumGlibc;
    FeedArchive archive;
    std::string releaseNotes;
};

// What the running copy compares a feed with.
struct FeedContext {
    std::string identifier; // CFBundleIdentifier
    std::int64_t runningBuild = 0;
    std::string arch; // "x86_64" or "aarch64"
    std::string glibcVersion; // e.g. "2.36"
    double now = 0; // the check's start time, seconds since 1970 (UTC)
    std::optional<std::int64_t> highestSequence; // highest seen for this key
};

struct FeedOutcome {
    Feed feed;
    // False when the feed is valid but offers nothing for this copy (build not higher, or a newer
    // C library needed).
    bool offersUpdate = false;
};

// Checks a feed body in this order: size, envelope, strict base64, signature (Ed25519 over the
// prefix and the payload bytes), fields, product and processor, expiry, sequence, build and
// C library. Only a verified payload is parsed.
std::expected<FeedOutcome, platform::UpdateError> verifyFeed(
    std::string_view body, const PublicKey& key, const FeedContext& context);

// Standard base64 without leniency: a length that is a multiple of 4, the alphabet only and at
// most two "=" at the very end, and unused bits zero (the canonical spelling only).
std::optional<std::string> decodeBase64Strict(std::string_view text);
std::string encodeBase64(std::string_view bytes);

// The public key from its information-dictionary form: strict base64 of exactly 32 bytes, not
// all zero.
std::optional<PublicKey> publicKeyFromBase64(std::string_view text);
// Where trusted sequences are stored: the lower-case hex SHA-256 of the raw key.
std::string keyHash(const PublicKey& key);

// A feed or archive address: the scheme written exactly "https" and a host.
bool isHttpsUrlWithHost(const std::string& url);

bool verifyEd25519(const PublicKey& key, std::string_view message, std::string_view signature);

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z" as seconds since 1970; none for anything else.
std::optional<double> parseRfc3339Utc(std::string_view text);
// Compares dotted version numbers ("2.36" < "2.100"); none when either is not digits and dots.
std::optional<int> compareDottedVersions(std::string_view a, std::string_view b);

} // namespace zv::updates
