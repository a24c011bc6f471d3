#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zv::updates::testing {

// One tar entry, hostile ones included.
struct TarEntry {
    enum Kind { File, Folder, Symlink, Hardlink, CharDevice, Fifo };
    Kind kind = File;
    std::string path;
    std::string content; // file bytes
    unsigned mode = 0644;
    std::string target; // symlink or hard-link target
    std::int64_t mtime = 1'700'000'000;
};

TarEntry fileEntry(std::string path, std::string content, unsigned mode = 0644);
TarEntry linkEntry(std::string path, std::string target);
TarEntry hardlinkEntry(std::string path, std::string target);
TarEntry specialEntry(TarEntry::Kind kind, std::string path);

// Writes the entries as a tar compressed with zstd (libarchive's writer).
void writeTarZst(const std::string& path, const std::vector<TarEntry>& entries);

// The entries of a small app "<bundleName>/Contents/{Info.plist, MacOS/<exe>, Resources/…}".
std::vector<TarEntry> appEntries(const std::string& bundleName, const std::string& identifier,
    const std::string& version, std::int64_t build, const std::string& executable = "Zorvanti");

std::string infoPlist(
    const std::string& identifier, const std::string& version, std::int64_t build, const std::string& executable);

} // namespace zv::updates::testing
