/*
 * Locates an application bundle around an executable and reads its Info.plist through libplist.
 * The constructor works out the folders from the path alone and, inside a bundle, converts the
 * property list to JSON once; the lookups then use those stored results. Conversion walks the
 * libplist tree recursively and copies the values, so the tree can be freed straight afterwards.
 */
#include "platform/posix/PlistBundle.h"

#include <plist/plist.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zv::posix {

namespace {

nlohmann::json toJson(plist_t node, int depth)
{
    // Anything nested more than 64 levels below the root becomes null, which bounds the recursion.
    if (!node || depth > 64)
        return nullptr;
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return value != 0;
    }
    case PLIST_UINT: {
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        return value;
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return value;
    }
    case PLIST_STRING: {
        char* value = nullptr;
        plist_get_string_val(node, &value);
        nlohmann::json result = value ? std::string(value) : std::string();
        // libplist allocates the string for the caller, so it is freed once copied into the JSON
        // value.
        free(value);
        return result;
    }
    case PLIST_ARRAY: {
        nlohmann::json result = nlohmann::json::array();
        uint32_t size = plist_array_get_size(node);
        for (uint32_t i = 0; i < size; ++i)
            result.push_back(toJson(plist_array_get_item(node, i), depth + 1));
        return result;
    }
    case PLIST_DICT: {
        nlohmann::json result = nlohmann::json::object();
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            // A null key marks the end of the dictionary. Keys and the iterator are freed here,
            // but the values still belong to the tree.
            if (!key)
                break;
            result[key] = toJson(value, depth + 1);
            free(key);
        }
        free(it);
        return result;
    }
    // Node types without a case above, such as dates and raw data, become null while their key or
    // array position stays.
    default:
        return nullptr;
    }
}

} // namespace

nlohmann::json propertyListToJson(const std::string& data)
{
    plist_t root = nullptr;
    if (data.size() >= 8 && data.compare(0, 6, "bplist") == 0)
        plist_from_bin(data.data(), static_cast<uint32_t>(data.size()), &root);
    else
        plist_from_xml(data.data(), static_cast<uint32_t>(data.size()), &root);
    if (!root)
        return nlohmann::json::object();
    // A root that is not a dictionary gives an empty object, as unparsable data does, so callers
    // get an object either way.
    nlohmann::json result = plist_get_node_type(root) == PLIST_DICT ? toJson(root, 0) : nlohmann::json::object();
    plist_free(root);
    return result;
}

PlistBundle::PlistBundle(std::string executablePath)
    : m_executablePath(std::move(executablePath))
{
    namespace fs = std::filesystem;
    fs::path exe(m_executablePath);
    fs::path macos = exe.parent_path();
    fs::path contents = macos.parent_path();
    // For "/opt/A.app/Contents/MacOS/a" the contents path is "/opt/A.app/Contents" and the bundle
    // path "/opt/A.app". Any other layout uses the executable's own folder and leaves the contents
    // path empty, which makes resourcePath() return nothing.
    if (macos.filename() == "MacOS" && contents.filename() == "Contents") {
        m_contentsPath = contents.string();
        m_bundlePath = contents.parent_path().string();
        std::ifstream file(contents / "Info.plist", std::ios::binary);
        if (file) {
            std::stringstream text;
            text << file.rdbuf();
            m_info = propertyListToJson(text.str());
        }
    } else {
        m_bundlePath = macos.string();
    }
}

std::optional<std::string> PlistBundle::identifier() const
{
    return infoString("CFBundleIdentifier");
}

std::optional<std::string> PlistBundle::resourcePath() const
{
    if (m_contentsPath.empty())
        return std::nullopt;
    std::error_code error;
    auto path = std::filesystem::path(m_contentsPath) / "Resources";
    // The error_code overload reports a missing or unreadable folder as false instead of throwing.
    if (!std::filesystem::is_directory(path, error))
        return std::nullopt;
    return path.string();
}

std::string PlistBundle::currentExecutablePath()
{
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.string();
}

} // namespace zv::posix
