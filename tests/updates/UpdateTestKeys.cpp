/*
 * Makes throwaway Ed25519 keys and signed update feeds for tests. A feed begins as a JSON payload,
 * is signed over a fixed prefix followed by the payload bytes, and is then wrapped with its
 * signature, both in Base64, in an outer JSON object. The key object gives out its public half, so
 * that a test can hand it to the code that checks the feed.
 */
#include "UpdateTestKeys.h"

#include <openssl/evp.h>

#include <ctime>
#include <stdexcept>
#include <sys/utsname.h>

namespace zv::updates::testing {

SigningKey::SigningKey()
    : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"))
{
    if (!m_key)
        throw std::runtime_error("no Ed25519 key");
}

SigningKey::~SigningKey()
{
    EVP_PKEY_free(static_cast<EVP_PKEY*>(m_key));
}

PublicKey SigningKey::publicKey() const
{
    PublicKey key {};
    // Goes in as the room in the buffer and comes back as the number of bytes written, 32 for
    // Ed25519.
    std::size_t length = key.size();
    EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(m_key), key.data(), &length);
    return key;
}

std::string SigningKey::publicKeyBase64() const
{
    auto key = publicKey();
    return encodeBase64(std::string(reinterpret_cast<const char*>(key.data()), key.size()));
}

std::string SigningKey::sign(const std::string& message) const
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    // The digest stays null because Ed25519 does its own hashing, and OpenSSL accepts it only
    // through the one-shot EVP_DigestSign, not in steps.
    EVP_DigestSignInit(context, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(m_key));
    EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
        reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(context);
    signature.resize(length);
    return signature;
}

std::string rfc3339(double seconds)
{
    auto time = static_cast<std::time_t>(seconds);
    std::tm parts {};
    gmtime_r(&time, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::string sha256Hex(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // The high four bits come first, so the byte 0x0A becomes "0a" and a SHA-256 digest gives
        // 64 digits.
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xF];
    }
    return hex;
}

std::string machineArch()
{
    utsname name {};
    uname(&name);
    return name.machine;
}

nlohmann::json defaultPayload(double now)
{
    return {
        { "schema", 1 },
        { "product", "com.pennakor.zorvanti" },
        { "sequence", 10 },
        { "published", rfc3339(now - 3600) },
        { "expires", rfc3339(now + 14 * 86400) },
        { "version", "1.6.0" },
        { "build", 2 },
        { "arch", machineArch() },
        { "archive",
            { { "url", "https://127.0.0.1:1/app.tar.zst" }, { "size", 100 }, { "unpacked_size", 1000 },
                { "sha256", std::string(64, 'a') } } },
        { "release_notes", "Faster dubbing.\n<b>not markup</b>" },
    };
}

std::string makeFeed(const SigningKey& key, const std::string& payloadBytes, bool corrupt)
{
    // The untouched payload is signed and the bit is flipped in a copy, so a corrupt feed carries
    // a real signature for other bytes. An empty payload has nothing to flip.
    std::string signature = key.sign(std::string(kFeedSignaturePrefix) + payloadBytes);
    std::string sent = payloadBytes;
    if (corrupt && !sent.empty())
        sent[sent.size() / 2] ^= 0x01;
    nlohmann::json envelope = { { "payload", encodeBase64(sent) }, { "signature", encodeBase64(signature) } };
    return envelope.dump();
}

std::string makeFeed(const SigningKey& key, const nlohmann::json& payload)
{
    return makeFeed(key, payload.dump());
}

} // namespace zv::updates::testing
