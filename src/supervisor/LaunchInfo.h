#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zv {

// The engine's handshake: the object in "launch.json" in the runtime folder, written by the
// engine once its editor server accepts connections. Only read, never written, cached or deleted.
struct LaunchInfo {
    std::int64_t pid = 0;
    std::int64_t port = 0;
    std::string token;

    // The handshake in `text` when it is a JSON object with an integer "pid" equal to `enginePid`,
    // an integer "port" and a string "token" (other keys ignored); none otherwise, never an
    // exception.
    static std::optional<LaunchInfo> parse(const std::string& text, std::int64_t enginePid);
    // The same for the file at `path`; none when it cannot be read or holds `largest` bytes or more.
    static std::optional<LaunchInfo> read(const std::string& path, std::int64_t enginePid, std::size_t largest);

    // The editor's base address, "http://127.0.0.1:<port>/"; none when the port cannot stand in an
    // address (outside 0...65535).
    std::optional<std::string> origin() const;
};

} // namespace zv
