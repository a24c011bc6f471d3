/*
 * Keeps the engine's settings in a JSON file between runs. Loading starts from the defaults and
 * replaces just the values that have the expected type, while saving writes the whole set to a
 * temporary file and renames it over the old one.
 */
#include "UpdaterSettings.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace zv::updates {

UpdaterSettings loadUpdaterSettings(const std::string& path)
{
    UpdaterSettings settings;
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return settings;
    std::stringstream text;
    text << file.rdbuf();
    // With exceptions turned off, malformed text, including an empty file, gives a discarded value
    // instead of a throw.
    auto json = nlohmann::json::parse(text.str(), nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return settings;
    if (auto it = json.find("automatic_checks"); it != json.end() && it->is_boolean())
        settings.automaticChecks = it->get<bool>();
    if (auto it = json.find("last_check"); it != json.end() && it->is_number())
        settings.lastCheck = it->get<double>();
    if (auto it = json.find("sequences"); it != json.end() && it->is_object()) {
        for (const auto& [hash, value] : it->items()) {
            // Checked per entry: a 12.5 or "12" is skipped while its neighbours are kept.
            if (value.is_number_integer())
                settings.sequences[hash] = value.get<std::int64_t>();
        }
    }
    return settings;
}

bool saveUpdaterSettings(const std::string& path, const UpdaterSettings& settings)
{
    nlohmann::json json = { { "automatic_checks", settings.automaticChecks }, { "sequences", settings.sequences } };
    // An unset time leaves the key out, so loading gives an empty optional again.
    if (settings.lastCheck)
        json["last_check"] = *settings.lastCheck;
    std::string text = json.dump(2) + "\n";

    std::filesystem::path target(path);
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    ::chmod(target.parent_path().c_str(), 0700);

    // The process id keeps two processes from writing to the same temporary file. A leftover of
    // that name is removed first, because O_EXCL refuses an existing file.
    std::string temporary = path + ".tmp" + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const char* data = text.data();
    std::size_t left = text.size();
    bool ok = true;
    // write() may take fewer bytes than asked: after 100 of 250, the loop goes on with the
    // remaining 150.
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            ok = false;
            break;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    // The data is flushed before the rename, so the final name does not point to unwritten content
    // after a crash.
    ok = ok && ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
    // close() stands first so that the descriptor is released even after a failed write.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace zv::updates
