#pragma once

#include <filesystem>
#include <string>

namespace zv::test {

// The development engine's resource folder: the assembled bundle's when it exists, else one laid
// out like it from the sources and the system's Python 3.11 (under `scratch`).
inline std::string developmentEngineResources(const std::string& scratch)
{
    namespace fs = std::filesystem;
    std::string bundled = std::string(ZV_BUNDLE_DIR) + "/Contents/Resources";
    if (fs::exists(bundled + "/python/bin/python3.11") && fs::exists(bundled + "/engine/scripts/launch.py"))
        return bundled;
    auto resources = scratch + "/Resources";
    for (const char* folder : { "/python/bin", "/python/lib", "/bin", "/llama" })
        fs::create_directories(resources + folder);
    fs::create_symlink("/usr/bin/python3.11", resources + "/python/bin/python3.11");
    fs::create_symlink("/usr/lib/python3.11", resources + "/python/lib/python3.11");
    fs::create_symlink(std::string(ZV_SOURCE_DIR) + "/devtools/engine", resources + "/engine");
    return resources;
}

} // namespace zv::test
