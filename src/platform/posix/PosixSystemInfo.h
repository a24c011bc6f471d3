#pragma once

#include "platform/SystemInfo.h"

namespace zv::posix {

// Machine facts from the running Linux system: uname, /proc/cpuinfo, the memory blocks in sysfs,
// sysconf, statvfs and the XDG base folders. The facts that cannot change while the process runs
// (the kernel's version, the processor, the installed memory) are read once, at the first call;
// the free space and the environment are the process's own, read at each call.
class PosixSystemInfo final : public platform::SystemInfo {
public:
    std::array<int, 3> osVersion() const override;
    std::string cpuBrand() const override;
    std::uint64_t physicalMemory() const override;
    std::optional<std::uint64_t> freeHomeSpace() const override;
    std::string homeDirectory() const override;
    std::string userDataDirectory() const override;
    std::string temporaryDirectory() const override;
    int processIdentifier() const override;
    platform::Environment environment() const override;
    std::optional<std::string> environmentValue(const std::string& key) const override;
    std::string makeUuid() const override;
};

// The leading numbers of a release string such as "6.1.0-18-amd64" → {6, 1, 0}; missing parts 0.
std::array<int, 3> parseVersionNumbers(const std::string& release);

// The first "model name" value of a /proc/cpuinfo text; empty when there is none.
std::string cpuBrandFromCpuinfo(const std::string& cpuinfo);

// The installed memory as the kernel's memory blocks describe it under `folder` (normally
// /sys/devices/system/memory): "block_size_bytes" (hexadecimal) times the number of "memoryN"
// blocks whose "online" reads 1. None when the folder, the block size or every online block is
// missing. Unlike sysconf's page count, this includes what the kernel keeps for itself.
std::optional<std::uint64_t> installedMemory(const std::string& folder);

} // namespace zv::posix
