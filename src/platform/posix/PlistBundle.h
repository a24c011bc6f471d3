#pragma once

#include "platform/Bundle.h"

namespace zv::posix {

// A bundle found from the running executable: <Name>.app/Contents/MacOS/<executable>.
// When the executable does not sit in such a tree the bundle path is its folder, and there is
// neither an information dictionary nor a resource folder.
class PlistBundle final : public platform::Bundle {
public:
    explicit PlistBundle(std::string executablePath);

    std::optional<std::string> identifier() const override;
    const nlohmann::json& infoDictionary() const override { return m_info; }
    std::string bundlePath() const override { return m_bundlePath; }
    std::optional<std::string> resourcePath() const override;
    std::string executablePath() const override { return m_executablePath; }

    // The path of the running executable (/proc/self/exe).
    static std::string currentExecutablePath();

private:
    std::string m_executablePath;
    std::string m_bundlePath;
    std::string m_contentsPath;
    nlohmann::json m_info = nlohmann::json::object();
};

// Converts an XML or binary property list to JSON; an empty object when it is not a dictionary.
nlohmann::json propertyListToJson(const std::string& data);

} // namespace zv::posix
