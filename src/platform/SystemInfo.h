#pragma once

#include "Processes.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace zv::platform {

class SystemInfo {
public:
    virtual ~SystemInfo() = default;

    // The running system's version as three numbers (missing parts are 0). On Linux the
    // kernel release.
    virtual std::array<int, 3> osVersion() const = 0;
    // The processor's brand string; empty when unknown.
    virtual std::string cpuBrand() const = 0;
    virtual std::uint64_t physicalMemory() const = 0;
    // Space available to the user on the file system of the home folder; none when unknown.
    virtual std::optional<std::uint64_t> freeHomeSpace() const = 0;

    virtual std::string homeDirectory() const = 0;
    // The per-user data folder (macOS Application Support, XDG data home on Linux).
    virtual std::string userDataDirectory() const = 0;
    virtual std::string temporaryDirectory() const = 0;

    virtual int processIdentifier() const = 0;
    // The inherited environment.
    virtual Environment environment() const = 0;
    virtual std::optional<std::string> environmentValue(const std::string& key) const = 0;

    // A fresh random UUID, upper-case (8-4-4-4-12).
    virtual std::string makeUuid() const = 0;
};

} // namespace zv::platform
