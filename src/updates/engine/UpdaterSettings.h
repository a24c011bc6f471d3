#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace zv::updates {

// The engine's own settings: the automatic-check toggle, the time of the last check and the
// highest feed sequence seen per signing key (by key hash).
struct UpdaterSettings {
    bool automaticChecks = true;
    std::optional<double> lastCheck;
    std::map<std::string, std::int64_t> sequences;
};

// Reads the settings file; a missing, unreadable or malformed file gives the defaults, and a
// malformed value the default of that value.
UpdaterSettings loadUpdaterSettings(const std::string& path);
// Writes the file atomically (a temporary file in the same folder, then rename) with mode 0600,
// creating its folder (0700) when needed. False when it could not be written.
bool saveUpdaterSettings(const std::string& path, const UpdaterSettings& settings);

} // namespace zv::updates
