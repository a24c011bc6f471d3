/*
 * Turns the raw bytes of an update feed into either an error code or a Feed with a flag that says
 * whether to offer it. verifyFeed drives the work: it parses the outer JSON envelope, decodes its
 * two base64 strings, checks the signature over the decoded payload and hands those same bytes to
 * parsePayload. The resulting values are then compared with the caller's FeedContext. A wrong
 * product, processor, expiry or sequence is an error, while a build that is not higher or a C
 * library that is too old merely clears the flag. No state is kept between calls, so the highest
 * sequence seen has to come from the caller.
 */
#include "FeedVerifier.h"

#include "UpdateErrors.h"
#include "diagnostics/DiagnosticsText.h"
#include "platform/Url.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <memory>
#include <set>
#include <vector>

namespace zv::updates {

namespace {

using platform::UpdateError;

std::unexpected<UpdateError> failWith(std::int64_t code)
{
    return std::unexpected(updateError(code));
}

bool isBase64Character(char c)
{
    // "=" is left out on purpose: decodeBase64Strict strips the padding it accepts first, so a "="
    // found by this test is misplaced.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool isLowerHex(std::string_view text)
{
    // True for an empty text as well, so the caller has to check the length itself.
    return std::all_of(
        text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A JSON integer (not a float, not a boolean) in [minimum, maximum].
std::optional<std::int64_t> integerField(
    const nlohmann::json& object, const char* key, std::int64_t minimum, std::int64_t maximum)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        return std::nullopt;
    std::int64_t value = 0;
    // The library stores non-negative literals as unsigned. One above INT64_MAX would turn
    // negative in the cast, so it is refused before the range check.
    if (it->is_number_unsigned()) {
        auto unsignedValue = it->get<std::uint64_t>();
        if (unsignedValue > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        value = static_cast<std::int64_t>(unsignedValue);
    } else {
        value = it->get<std::int64_t>();
    }
    if (value < minimum || value > maximum)
        return std::nullopt;
    return value;
}

std::optional<std::string> stringField(const nlohmann::json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// Parses JSON and refuses an object that names a key twice (discarded): readers differ in which
// of the values they keep, so a signed text must not leave that open.
nlohmann::json parseWithoutRepeatedKeys(std::string_view text)
{
    // One set of keys for each object still open, the innermost last. {"a":{"a":1}} is therefore
    // accepted, while {"a":1,"a":2} is not.
    std::vector<std::set<std::string>> objects;
    bool repeated = false;
    auto json = nlohmann::json::parse(
        text,
        [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
            switch (event) {
            case nlohmann::json::parse_event_t::object_start:
                objects.emplace_back();
                break;
            case nlohmann::json::parse_event_t::object_end:
                if (!objects.empty())
                    objects.pop_back();
                break;
            case nlohmann::json::parse_event_t::key:
                if (!objects.empty() && parsed.is_string() && !objects.back().insert(parsed.get<std::string>()).second)
                    repeated = true;
                break;
            default:
                break;
            }
            // Nothing is filtered out while parsing; a repeat is only noted here and judged once
            // the parser has finished.
            return true;
        },
        false);
    // A repeated key looks like a syntax error to the callers, so their one is_discarded() test
    // covers both.
    if (repeated)
        return nlohmann::json(nlohmann::json::value_t::discarded);
    return json;
}

// Parses the fields of a verified payload; none when any is missing, mistyped or out of range.
std::optional<Feed> parsePayload(std::string_view payload)
{
    if (!diagnostics::isValidUtf8(std::string(payload)))
        return std::nullopt;
    auto json = parseWithoutRepeatedKeys(payload);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    // A missing or mistyped schema gives an empty optional, which also differs from 1 and is
    // refused here.
    if (integerField(json, "schema", 1, 1) != 1)
        return std::nullopt;
    Feed feed;
    auto product = stringField(json, "product");
    auto sequence = integerField(json, "sequence", 0, INT64_MAX);
    auto published = stringField(json, "published");
    auto expires = stringField(json, "expires");
    auto version = stringField(json, "version");
    auto build = integerField(json, "build", 1, INT64_MAX);
    auto arch = stringField(json, "arch");
    auto notes = stringField(json, "release_notes");
    if (!product || !sequence || !published || !expires || !version || version->empty() || !build || !arch || !notes)
        return std::nullopt;
    auto publishedTime = parseRfc3339Utc(*published);
    auto expiresTime = parseRfc3339Utc(*expires);
    if (!publishedTime || !expiresTime)
        return std::nullopt;
    // The field may be absent, but one that is present and malformed refuses the whole payload
    // instead of being ignored, which would drop the requirement.
    if (json.contains("minimum_glibc")) {
        auto glibc = stringField(json, "minimum_glibc");
        // Comparing the text with itself is only a syntax check: the result is empty unless the
        // text is a dotted number.
        if (!glibc || !compareDottedVersions(*glibc, *glibc))
            return std::nullopt;
        feed.minimumGlibc = *glibc;
    }
    auto archive = json.find("archive");
    if (archive == json.end() || !archive->is_object())
        return std::nullopt;
    auto url = stringField(*archive, "url");
    auto size = integerField(*archive, "size", 1, static_cast<std::int64_t>(kMaxArchiveBytes));
    auto unpacked = integerField(*archive, "unpacked_size", 1, static_cast<std::int64_t>(kMaxUnpackedBytes));
    auto sha256 = stringField(*archive, "sha256");
    if (!url || !isHttpsUrlWithHost(*url) || !size || !unpacked || !sha256 || sha256->size() != 64
        || !isLowerHex(*sha256))
        return std::nullopt;
    feed.product = *product;
    feed.sequence = *sequence;
    feed.published = *publishedTime;
    feed.expires = *expiresTime;
    feed.version = *version;
    feed.build = *build;
    feed.arch = *arch;
    feed.releaseNotes = *notes;
    feed.archive
        = FeedArchive { *url, static_cast<std::uint64_t>(*size), static_cast<std::uint64_t>(*unpacked), *sha256 };
    return feed;
}

} // namespace

// Works by decoding, then encoding the result again and comparing. "TQ==" and "TR==" both decode
// to "M", but "M" encodes to "TQ==", so the second is refused.
std::optional<std::string> decodeBase64Strict(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    // Counting stops at two. In "A===" the third "=" from the end is left for the alphabet check
    // below, which refuses it.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        if (!isBase64Character(text[i]))
            return std::nullopt;
    }
    if (text.empty())
        return std::string();
    // EVP_DecodeBlock writes three bytes for every four characters and counts padding as zero
    // bytes. "TQ==" gives 3 bytes, of which the resize below keeps 3 - 2 = 1.
    std::string out(text.size() / 4 * 3, '\0');
    int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (written < 0 || static_cast<std::size_t>(written) != out.size())
        return std::nullopt;
    out.resize(out.size() - padding);
    // Unused low bits must be zero: one text per byte string, so no second spelling verifies.
    if (encodeBase64(out) != text)
        return std::nullopt;
    return out;
}

std::string encodeBase64(std::string_view bytes)
{
    // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte. For 32 bytes this
    // reserves 4 * 11 + 1 = 45, and the resize then cuts the text to the 44 characters reported.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(std::max(written, 0)));
    return out;
}

std::optional<PublicKey> publicKeyFromBase64(std::string_view text)
{
    auto bytes = decodeBase64Strict(text);
    if (!bytes || bytes->size() != 32)
        return std::nullopt;
    if (std::all_of(bytes->begin(), bytes->end(), [](char c) { return c == 0; }))
        return std::nullopt;
    PublicKey key {};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

std::string keyHash(const PublicKey& key)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xF];
    }
    return hex;
}

bool isHttpsUrlWithHost(const std::string& url)
{
    auto parts = platform::parseUrl(url);
    return parts && parts->scheme == "https" && parts->host && !parts->host->empty();
}

bool verifyEd25519(const PublicKey& key, std::string_view message, std::string_view signature)
{
    // An Ed25519 signature is 64 bytes long, so another length is refused before OpenSSL is asked.
    if (signature.size() != 64)
        return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
    if (!pkey)
        return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest argument stays null because Ed25519 does its own hashing; OpenSSL accepts the
    // message only in one call, not in pieces.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    // Only 1 means a valid signature. Errors can be negative, so testing for non-zero would accept
    // them.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
               reinterpret_cast<const unsigned char*>(message.data()), message.size())
        == 1;
}

std::optional<double> parseRfc3339Utc(std::string_view text)
{
    // YYYY-MM-DDTHH:MM:SS then an optional fraction, then "Z".
    if (text.size() < 20 || text.back() != 'Z')
        return std::nullopt;
    // Reads a fixed number of digits and accepts no sign or space. The length check above keeps
    // all positions used below inside the text.
    auto number = [&](std::size_t at, std::size_t digits) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = at; i < at + digits; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
    auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    if (!year || !month || !day || !hour || !minute || !second)
        return std::nullopt;
    double fraction = 0;
    // What lies between the seconds and the final "Z". For "2024-05-01T12:00:00.25Z", 23
    // characters long, this is the 3 characters ".25", which add 0.2 + 0.05.
    std::string_view rest = text.substr(19, text.size() - 20);
    if (!rest.empty()) {
        // The size includes the dot, so one to nine digits are accepted and a lone dot is refused.
        if (rest[0] != '.' || rest.size() < 2 || rest.size() > 10)
            return std::nullopt;
        double scale = 0.1;
        for (char c : rest.substr(1)) {
            if (c < '0' || c > '9')
                return std::nullopt;
            fraction += (c - '0') * scale;
            scale /= 10;
        }
    }
    // February has 29 here; the leap year test below lowers it to 28 for other years.
    static constexpr int kDays[] = { 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    // The month is tested before it indexes the table, so this order matters. A leap second,
    // written as 60, is refused.
    if (*month < 1 || *month > 12 || *day < 1 || *day > kDays[*month - 1] || (*month == 2 && !leap && *day > 28)
        || *hour > 23 || *minute > 59 || *second > 59)
        return std::nullopt;
    // tm counts years from 1900 and months from 0. timegm reads the fields as UTC, so the
    // machine's time zone has no influence.
    std::tm time {};
    time.tm_year = *year - 1900;
    time.tm_mon = *month - 1;
    time.tm_mday = *day;
    time.tm_hour = *hour;
    time.tm_min = *minute;
    time.tm_sec = *second;
    return static_cast<double>(timegm(&time)) + fraction;
}

std::optional<int> compareDottedVersions(std::string_view a, std::string_view b)
{
    auto split = [](std::string_view text) -> std::optional<std::vector<std::uint64_t>> {
        std::vector<std::uint64_t> parts;
        std::size_t start = 0;
        while (true) {
            std::size_t end = text.find('.', start);
            std::string_view part = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
            // An empty part refuses "2." and "2..3". Nine digits at most keep each value far from
            // overflow.
            if (part.empty() || part.size() > 9)
                return std::nullopt;
            std::uint64_t value = 0;
            auto [ptr, error] = std::from_chars(part.data(), part.data() + part.size(), value);
            if (error != std::errc() || ptr != part.data() + part.size())
                return std::nullopt;
            parts.push_back(value);
            if (end == std::string_view::npos)
                return parts;
            start = end + 1;
        }
    };
    auto left = split(a), right = split(b);
    if (!left || !right)
        return std::nullopt;
    // The shorter number is filled up with zeros, so "2.36" equals "2.36.0".
    std::size_t count = std::max(left->size(), right->size());
    left->resize(count, 0);
    right->resize(count, 0);
    // Vectors compare part by part as numbers: {2, 36} is below {2, 100}, although the texts would
    // sort the other way.
    if (*left < *right)
        return -1;
    return *left == *right ? 0 : 1;
}

std::expected<FeedOutcome, platform::UpdateError> verifyFeed(
    std::string_view body, const PublicKey& key, const FeedContext& context)
{
    // Comes first so that an oversized body is never parsed.
    if (body.size() > kMaxFeedBytes)
        return failWith(kFeedTooLarge);
    auto envelope = parseWithoutRepeatedKeys(body);
    if (envelope.is_discarded() || !envelope.is_object())
        return failWith(kFeedUnreadable);
    auto payloadText = stringField(envelope, "payload");
    auto signatureText = stringField(envelope, "signature");
    if (!payloadText || !signatureText)
        return failWith(kFeedUnreadable);
    auto payload = decodeBase64Strict(*payloadText);
    auto signature = decodeBase64Strict(*signatureText);
    if (!payload || !signature)
        return failWith(kFeedUnreadable);
    // The signature covers the prefix and the decoded bytes, not the base64 text. A signature over
    // the payload alone does not verify.
    std::string message(kFeedSignaturePrefix);
    message += *payload;
    if (!verifyEd25519(key, message, *signature))
        return failWith(kBadSignature);

    auto feed = parsePayload(*payload);
    if (!feed)
        return failWith(kFeedUnreadable);
    if (feed->product != context.identifier)
        return failWith(kFeedUnreadable);
    // The first half refuses a processor name outside these two even if the context carries the
    // same name.
    if ((feed->arch != "x86_64" && feed->arch != "aarch64") || feed->arch != context.arch)
        return failWith(kOtherProcessor);
    // A feed is already expired at the exact second it names. Written as a negation, the test also
    // refuses a time that is not a number.
    if (!(context.now < feed->expires))
        return failWith(kFeedExpired);
    // An equal sequence passes, so the same feed can be checked again: with 7 as the highest seen,
    // 7 is accepted and 6 is refused. Without a stored value there is nothing to compare.
    if (context.highestSequence && feed->sequence < *context.highestSequence)
        return failWith(kFeedRolledBack);

    FeedOutcome outcome { std::move(*feed), true };
    if (outcome.feed.build <= context.runningBuild)
        outcome.offersUpdate = false;
    else if (outcome.feed.minimumGlibc) {
        // When the running C library's version cannot be read as a number, the update is not
        // offered, as if the library were too old.
        auto order = compareDottedVersions(context.glibcVersion, *outcome.feed.minimumGlibc);
        if (!order || *order < 0)
            outcome.offersUpdate = false;
    }
    return outcome;
}

} // namespace zv::updates
