#pragma once

#include "updates/engine/FeedVerifier.h"

#include <nlohmann/json.hpp>

#include <string>

namespace zv::updates::testing {

// An Ed25519 key pair made for one test.
class SigningKey {
public:
    SigningKey();
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    PublicKey publicKey() const;
    std::string publicKeyBase64() const;
    std::string sign(const std::string& message) const;

private:
    void* m_key = nullptr;
};

// A feed payload with valid defaults for build 2 of "com.pennakor.zorvanti" on this processor.
nlohmann::json defaultPayload(double now);

// Signs the payload and wraps it in the feed envelope. `corrupt` changes one payload byte after
// signing.
std::string makeFeed(const SigningKey& key, const std::string& payloadBytes, bool corrupt = false);
std::string makeFeed(const SigningKey& key, const nlohmann::json& payload);

// "YYYY-MM-DDTHH:MM:SSZ" for `seconds` since 1970.
std::string rfc3339(double seconds);
std::string sha256Hex(const std::string& bytes);
std::string machineArch();

} // namespace zv::updates::testing
