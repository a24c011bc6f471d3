/*
 * Keeps a bundle's identifier, information dictionary and paths in memory, so tests need no bundle
 * on disk. The setters may be called at any time, since the getters read the current values.
 */
#pragma once

#include "platform/Bundle.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace zv::fake {

// A bundle whose facts the test sets. The identifier defaults to the one in the information
// dictionary ("CFBundleIdentifier") unless set explicitly.
class FakeBundle final : public platform::Bundle {
public:
    // platform::Bundle
    std::optional<std::string> identifier() const override
    {
        if (m_identifier)
            return m_identifier;
        return infoString("CFBundleIdentifier");
    }
    const nlohmann::json& infoDictionary() const override { return m_info; }
    std::string bundlePath() const override { return m_bundlePath; }
    std::optional<std::string> resourcePath() const override { return m_resourcePath; }
    std::string executablePath() const override { return m_executablePath; }

    // Test control.
    void setIdentifier(std::optional<std::string> identifier) { m_identifier = std::move(identifier); }
    void setInfoDictionary(nlohmann::json info) { m_info = std::move(info); }
    // Lets a test edit single keys in place, while setInfoDictionary() replaces the whole
    // dictionary.
    nlohmann::json& info() { return m_info; }
    void setBundlePath(std::string path) { m_bundlePath = std::move(path); }
    void setResourcePath(std::optional<std::string> path) { m_resourcePath = std::move(path); }
    void setExecutablePath(std::string path) { m_executablePath = std::move(path); }

private:
    // No value means the dictionary decides, so setIdentifier(std::nullopt) goes back to that.
    std::optional<std::string> m_identifier;
    // An empty object and not null, because value() of nlohmann::json throws on a null.
    nlohmann::json m_info = nlohmann::json::object();
    std::string m_bundlePath = "/nonexistent/Zorvanti Local.app";
    // Without a value until a test sets one, unlike the two other paths.
    std::optional<std::string> m_resourcePath;
    std::string m_executablePath = "/nonexistent/Zorvanti Local.app/Contents/MacOS/Zorvanti";
};

} // namespace zv::fake
