#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace zv::platform {

// The application bundle: <name>.app/Contents/{MacOS/<executable>, Resources/, Info.plist}.
class Bundle {
public:
    virtual ~Bundle() = default;

    // CFBundleIdentifier when present and a string.
    virtual std::optional<std::string> identifier() const = 0;
    // Contents/Info.plist as JSON (strings, numbers, booleans, arrays, objects); an empty
    // object when the file is missing or unreadable.
    virtual const nlohmann::json& infoDictionary() const = 0;
    // The .app folder.
    virtual std::string bundlePath() const = 0;
    // Contents/Resources when it exists.
    virtual std::optional<std::string> resourcePath() const = 0;
    virtual std::string executablePath() const = 0;

    // The information-dictionary value for `key` when present and a string.
    std::optional<std::string> infoString(const std::string& key) const
    {
        const auto& info = infoDictionary();
        auto it = info.find(key);
        if (it == info.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    }
};

} // namespace zv::platform
