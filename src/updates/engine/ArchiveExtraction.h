#pragma once

#include "platform/Updater.h"

#include <cstdint>
#include <expected>
#include <string>

namespace zv::updates {

inline constexpr std::size_t kMaxArchiveEntries = 200'000;

struct ExtractPlan {
    std::string archivePath; // the verified tar.zst
    std::string destination; // "<staging>/new", created empty by the caller
    std::string bundleName; // "<name>.app": every entry lies beneath it
    std::uint64_t unpackedSize = 0; // signed limit of the files' bytes
};

// Unpacks a tar.zst (libarchive reads; nothing else is accepted) into `destination` with our own
// writer: each parent is opened beneath `destination` without following links, each leaf made
// with O_EXCL/O_NOFOLLOW, mkdirat or symlinkat. Only files, folders and relative symlinks without
// ".." under "<bundleName>/" are allowed (else 4040); bytes past `unpackedSize` give 4042; a
// damaged archive 4041. Folders get 0755, files 0755 when any execute bit is set, else 0644;
// modification times are kept; owners, ACLs and extended attributes are not restored.
// Blocking: run it off the main loop.
std::expected<void, platform::UpdateError> extractArchive(const ExtractPlan& plan);

// Checks an unpacked app: Contents/Info.plist parses, its identifier, short version and build
// equal the expected ones, and CFBundleExecutable names an executable file in Contents/MacOS/.
// Else 4043.
std::expected<void, platform::UpdateError> checkUnpackedApp(
    const std::string& appFolder, const std::string& identifier, const std::string& version, std::int64_t build);

} // namespace zv::updates
