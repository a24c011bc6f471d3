#include "DiagnosticsJson.h"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace zv::diagnostics {

using nlohmann::json;

std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    struct stat info { };
    std::optional<std::string> result;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        // Read one byte past the limit at most: the size on disk may change while we read.
        std::string bytes(limit, '\0');
        std::size_t size = 0;
        bool failed = false;
        while (size < limit) {
            ssize_t got = ::read(fd, bytes.data() + size, limit - size);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                failed = true;
            if (got <= 0)
                break;
            size += static_cast<std::size_t>(got);
        }
        if (!failed && size < limit) {
            bytes.resize(size);
            result = std::move(bytes);
        }
    }
    ::close(fd);
    return result;
}

namespace {

bool nestedTooDeeply(const std::string& text)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

} // namespace

std::optional<json> parseObject(const std::string& text)
{
    if (nestedTooDeeply(text))
        return std::nullopt;
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return std::nullopt;
    return value;
}

std::optional<std::int64_t> integer(const json& value)
{
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number_float()) {
        double number = value.get<double>();
        // 2^63 is exactly representable; every double below it and at or above -2^63 fits.
        constexpr double kLimit = 9223372036854775808.0;
        if (!std::isfinite(number) || std::trunc(number) != number || number < -kLimit || number >= kLimit)
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

std::optional<std::int64_t> integerAt(const json& object, const std::string& key)
{
    if (!object.is_object())
        return std::nullopt;
    auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    return integer(*it);
}

std::optional<std::string> stringAt(const json& object, const std::string& key)
{
    if (!object.is_object())
        return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

bool isListOfObjects(const json& value)
{
    if (!value.is_array())
        return false;
    for (const auto& element : value) {
        if (!element.is_object())
            return false;
    }
    return true;
}

std::string compactText(const json& value)
{
    try {
        return value.dump();
    } catch (const json::exception&) {
        return {};
    }
}

} // namespace zv::diagnostics
