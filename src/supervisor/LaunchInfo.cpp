/*
 * Turns the engine's handshake file into a checked pid, port and token. read() gathers the file's
 * bytes under a size limit and hands them to parse(), which matches the pid with the engine the
 * caller is running. origin() judges the port range later, so a parsed handshake may still have no
 * address.
 */
#include "supervisor/LaunchInfo.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

namespace zv {

std::optional<LaunchInfo> LaunchInfo::parse(const std::string& text, std::int64_t enginePid)
{
    // The `false` turns exceptions off: broken text, such as a half-written file, comes back as a
    // discarded value.
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return std::nullopt;
    auto pid = value.find("pid");
    auto port = value.find("port");
    auto token = value.find("token");
    if (pid == value.end() || port == value.end() || token == value.end())
        return std::nullopt;
    if (!pid->is_number_integer() || !port->is_number_integer() || !token->is_string())
        return std::nullopt;
    // An unsigned value beyond the signed range can be no process and no port.
    if (pid->is_number_unsigned() && pid->get<std::uint64_t>() > INT64_MAX)
        return std::nullopt;
    if (port->is_number_unsigned() && port->get<std::uint64_t>() > INT64_MAX)
        return std::nullopt;
    LaunchInfo info { pid->get<std::int64_t>(), port->get<std::int64_t>(), token->get<std::string>() };
    // A handshake of another process was left by an earlier engine.
    if (info.pid != enginePid)
        return std::nullopt;
    return info;
}

std::optional<LaunchInfo> LaunchInfo::read(const std::string& path, std::int64_t enginePid, std::size_t largest)
{
    // O_NONBLOCK keeps the open from hanging when a FIFO without a writer stands at the path.
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0)
        return std::nullopt;
    std::string text;
    char buffer[8192];
    bool tooLarge = false;
    for (;;) {
        auto count = ::read(descriptor, buffer, sizeof buffer);
        if (count < 0) {
            ::close(descriptor);
            return std::nullopt;
        }
        if (count == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(count));
        // Checked after each append, so the text outgrows the limit by less than one buffer.
        if (text.size() >= largest) {
            tooLarge = true;
            break;
        }
    }
    ::close(descriptor);
    if (tooLarge)
        return std::nullopt;
    return parse(text, enginePid);
}

std::optional<std::string> LaunchInfo::origin() const
{
    // parse() accepts numbers such as -1 or 70000; they end here, while 0 passes.
    if (port < 0 || port > 65535)
        return std::nullopt;
    return "http://127.0.0.1:" + std::to_string(port) + "/";
}

} // namespace zv
