#pragma once

#include <string>

// Path pieces of saved builds and application bundles, on plain strings.
namespace zv::builds {

// The path without trailing slashes ("/" stays "/").
inline std::string withoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The folder that holds `path`: "/Applications" for "/Applications/Zorvanti Local.app/".
inline std::string containingFolder(const std::string& path)
{
    auto trimmed = withoutTrailingSlashes(path);
    auto slash = trimmed.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : trimmed.substr(0, slash);
}

// The last component of `path`: "Zorvanti Local.app" for "/Applications/Zorvanti Local.app/".
inline std::string lastComponent(const std::string& path)
{
    auto trimmed = withoutTrailingSlashes(path);
    auto slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// True for a name that stays one folder inside its parent: not empty, not "." or "..", without a
// slash or a NUL.
inline bool isSinglePathComponent(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos
        && name.find('\0') == std::string::npos;
}

} // namespace zv::builds
