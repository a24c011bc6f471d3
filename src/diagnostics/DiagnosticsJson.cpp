/*
 * Reads bounded files and turns their text into JSON values that callers can query without
 * exceptions. Text from readSmallFile can go to parseObject, whose builder counts nesting while
 * the parser runs and stops it at the depth limit. The lookup helpers then check types before
 * converting. Unusable input comes back as an empty optional, false or empty text.
 */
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
    // The check is made on the open descriptor, so the file examined is the one read even if the
    // path is replaced meanwhile.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        // Read one byte past the limit at most: the size on disk may change while we read.
        std::string bytes(limit, '\0');
        std::size_t size = 0;
        bool failed = false;
        while (size < limit) {
            // A read may return fewer bytes than asked for, hence the loop. An interrupted call is
            // retried, and zero marks the end of the file.
            ssize_t got = ::read(fd, bytes.data() + size, limit - size);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                failed = true;
            if (got <= 0)
                break;
            size += static_cast<std::size_t>(got);
        }
        // A full buffer means the file has reached the limit: with a limit of 4, three bytes are
        // accepted and four are refused.
        if (!failed && size < limit) {
            bytes.resize(size);
            result = std::move(bytes);
        }
    }
    ::close(fd);
    return result;
}

namespace {

// Builds the document like json::parse does, but stops at the first value nested deeper than
// kMaxDepth, before anything recursive touches it.
class DepthLimitedBuilder {
public:
    // The false argument makes the inner builder note a parse error instead of throwing it;
    // succeeded() reads that later.
    explicit DepthLimitedBuilder(json& result)
        : m_builder(result, false)
    {
    }

    bool null() { return m_builder.null(); }
    bool boolean(bool value) { return m_builder.boolean(value); }
    bool number_integer(json::number_integer_t value) { return m_builder.number_integer(value); }
    bool number_unsigned(json::number_unsigned_t value) { return m_builder.number_unsigned(value); }
    bool number_float(json::number_float_t value, const json::string_t& text)
    {
        return m_builder.number_float(value, text);
    }
    bool string(json::string_t& value) { return m_builder.string(value); }
    bool binary(json::binary_t& value) { return m_builder.binary(value); }
    // The depth is counted before the inner builder sees the container, so one that is too deep is
    // never created.
    bool start_object(std::size_t size) { return enter() && m_builder.start_object(size); }
    bool key(json::string_t& value) { return m_builder.key(value); }
    bool end_object()
    {
        // Leaving a container gives its level back, so siblings do not add up: "[[],[]]" never
        // goes beyond depth 2.
        --m_depth;
        return m_builder.end_object();
    }
    bool start_array(std::size_t size) { return enter() && m_builder.start_array(size); }
    bool end_array()
    {
        --m_depth;
        return m_builder.end_array();
    }
    bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& error)
    {
        return m_builder.parse_error(position, token, error);
    }

    bool succeeded() const { return !m_tooDeep && !m_builder.is_errored(); }

private:
    bool enter()
    {
        // Level 1000 still passes and level 1001 fails; returning false makes the parser stop.
        if (++m_depth <= kMaxDepth)
            return true;
        m_tooDeep = true;
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<json> m_builder;
    std::size_t m_depth = 0;
    bool m_tooDeep = false;
};

} // namespace

std::optional<json> parseObject(const std::string& text)
{
    json value;
    DepthLimitedBuilder builder(value);
    bool parsed = false;
    try {
        // The whole text must be one JSON value, so "{} x" does not parse.
        parsed = json::sax_parse(text, &builder);
    } catch (const json::exception&) {
        // Parse errors arrive through the builder, which was told not to throw; nothing else
        // should, but a document that cannot be read is simply not an object.
        return std::nullopt;
    }
    // A partly built document is dropped here; its destructor does not recurse.
    if (!parsed || !builder.succeeded() || !value.is_object())
        return std::nullopt;
    return value;
}

std::optional<std::int64_t> integer(const json& value)
{
    // Tested first because is_number_integer() is also true for unsigned values, and reading 2^63
    // as signed would turn it negative.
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
        // These tests must precede the cast, since converting a double outside the target range is
        // undefined.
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
    // find() leaves a missing key detectable; operator[] on a const object requires the key to
    // exist.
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
        // Successful output is never empty, as even an empty string is written with its quotes, so
        // callers can take empty text as failure.
        return value.dump();
    } catch (const json::exception&) {
        return {};
    }
}

} // namespace zv::diagnostics
