/*
 * Answers questions about the machine and the process from the kernel, the C library and the
 * environment, turning raw text into numbers and strings. Parsing sits in free functions that take
 * their text or folder as an argument, while the member functions supply the real sources. Facts
 * read once live in function-local statics, whose initialisation C++ makes thread-safe. The home
 * folder feeds both the free space query and the fallback for user data. Failures come back as
 * zeros, empty strings, empty optionals or default paths, except in makeUuid(), which ends the
 * process.
 */
#include "platform/posix/PosixSystemInfo.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace zv::posix {

// Reads up to three numbers separated by dots and stops at the first character that fits neither.
// "6.1.0-18-amd64" ends at the dash, "5.15" leaves the third part 0, and text starting with a
// letter gives three zeros.
std::array<int, 3> parseVersionNumbers(const std::string& release)
{
    std::array<int, 3> parts { 0, 0, 0 };
    std::size_t index = 0;
    std::size_t i = 0;
    // std::isdigit is undefined for negative values, which a plain char may hold, hence the casts.
    while (index < parts.size() && i < release.size() && std::isdigit(static_cast<unsigned char>(release[i]))) {
        long value = 0;
        while (i < release.size() && std::isdigit(static_cast<unsigned char>(release[i]))) {
            // Absurdly long numbers are clamped rather than overflowing.
            value = std::min(value * 10 + (release[i] - '0'), 1'000'000L);
            ++i;
        }
        parts[index++] = static_cast<int>(value);
        if (i < release.size() && release[i] == '.')
            ++i;
        else
            break;
    }
    return parts;
}

std::string cpuBrandFromCpuinfo(const std::string& cpuinfo)
{
    std::istringstream lines(cpuinfo);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("model name", 0) != 0)
            continue;
        auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        auto value = line.substr(colon + 1);
        auto first = value.find_first_not_of(" \t");
        auto last = value.find_last_not_of(" \t\r");
        // A blank value ends the search with an empty result; later processors are not tried.
        if (first == std::string::npos)
            return {};
        // Both positions are inclusive, hence the plus one: for " Foo" they are 1 and 3, so three
        // characters are taken.
        return value.substr(first, last - first + 1);
    }
    return {};
}

std::array<int, 3> PosixSystemInfo::osVersion() const
{
    // The running kernel's release does not change while we run.
    static const std::array<int, 3> version = [] {
        utsname names {};
        if (uname(&names) != 0)
            return std::array<int, 3> { 0, 0, 0 };
        return parseVersionNumbers(names.release);
    }();
    return version;
}

std::string PosixSystemInfo::cpuBrand() const
{
    // The kernel builds /proc/cpuinfo anew for every read, one block per core; the brand does not
    // change while we run, so it is read once.
    static const std::string brand = [] {
        std::ifstream file("/proc/cpuinfo");
        std::stringstream text;
        text << file.rdbuf();
        return cpuBrandFromCpuinfo(text.str());
    }();
    return brand;
}

namespace {

// The first line of a small sysfs file, without its line break.
std::optional<std::string> firstLine(const std::filesystem::path& path)
{
    std::ifstream file(path);
    std::string line;
    if (!file || !std::getline(file, line))
        return std::nullopt;
    return line;
}

} // namespace

std::optional<std::uint64_t> installedMemory(const std::string& folder)
{
    auto sizeText = firstLine(std::filesystem::path(folder) / "block_size_bytes");
    // Sixteen hexadecimal digits are the most that fit in 64 bits. Checking the length and the
    // characters first keeps std::stoull from throwing.
    if (!sizeText || sizeText->empty() || sizeText->size() > 16
        || sizeText->find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return std::nullopt;
    std::uint64_t blockSize = std::stoull(*sizeText, nullptr, 16);
    std::uint64_t online = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::string name = entry.path().filename().string();
        // Six is the length of "memory": "memory12" passes, while the bare word and names such as
        // "memory_x" are skipped.
        if (name.size() <= 6 || name.rfind("memory", 0) != 0
            || name.find_first_not_of("0123456789", 6) != std::string::npos)
            continue;
        // A file that cannot be read gives an empty optional, which does not equal "1", so its
        // block is not counted.
        if (firstLine(entry.path() / "online") == "1")
            ++online;
    }
    // The zero test has to come before the division, which checks for overflow without causing it.
    // A block size of "8000000" (134217728 bytes) with 64 blocks online gives 8589934592 bytes.
    if (error || blockSize == 0 || online == 0 || online > UINT64_MAX / blockSize)
        return std::nullopt;
    return blockSize * online;
}

std::uint64_t PosixSystemInfo::physicalMemory() const
{
    // Listing the memory blocks opens one sysfs file per block (hundreds on a large machine), and
    // every diagnostics report asks; what is installed does not change while we run, so it is
    // read once.
    static const std::uint64_t memory = [] {
        // sysconf counts the memory the kernel manages, a little less than what is installed.
        if (auto installed = installedMemory("/sys/devices/system/memory"))
            return *installed;
        long pages = sysconf(_SC_PHYS_PAGES);
        long pageSize = sysconf(_SC_PAGE_SIZE);
        if (pages <= 0 || pageSize <= 0)
            return std::uint64_t { 0 };
        return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
    }();
    return memory;
}

std::optional<std::uint64_t> PosixSystemInfo::freeHomeSpace() const
{
    struct statvfs info { };
    if (statvfs(homeDirectory().c_str(), &info) != 0)
        return std::nullopt;
    // f_bavail counts the blocks an unprivileged user may still take, in units of f_frsize rather
    // than f_bsize.
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

std::string PosixSystemInfo::homeDirectory() const
{
    // An empty HOME counts as unset; the user database is asked next.
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir)
        return entry->pw_dir;
    return "/";
}

std::string PosixSystemInfo::userDataDirectory() const
{
    // The XDG rules call for an absolute path here, so a relative value is ignored like a missing
    // one.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/')
        return data;
    return homeDirectory() + "/.local/share";
}

std::string PosixSystemInfo::temporaryDirectory() const
{
    if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp == '/')
        return tmp;
    return "/tmp";
}

int PosixSystemInfo::processIdentifier() const
{
    return static_cast<int>(getpid());
}

platform::Environment PosixSystemInfo::environment() const
{
    platform::Environment result;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string pair(*entry);
        auto equals = pair.find('=');
        // Entries without "=" or with nothing before it are skipped. Only the first "=" splits, so
        // "A=b=c" gives the name "A" and the value "b=c".
        if (equals == std::string::npos || equals == 0)
            continue;
        result.emplace(pair.substr(0, equals), pair.substr(equals + 1));
    }
    return result;
}

std::optional<std::string> PosixSystemInfo::environmentValue(const std::string& key) const
{
    // A variable that is set but empty gives an empty string, which callers can tell from one that
    // is not set.
    if (const char* value = std::getenv(key.c_str()))
        return std::string(value);
    return std::nullopt;
}

std::string PosixSystemInfo::makeUuid() const
{
    unsigned char bytes[16];
    // Without random bytes the identifier could repeat, so the process ends instead of returning
    // one.
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        std::abort();
    // The high four bits become 4, the version of a random UUID, and the top two bits of byte 8
    // become binary 10, its variant. A byte 6 of 0xAB turns into 0x4B.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    // 32 hexadecimal digits, four dashes and the terminating null.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
        bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10], bytes[11],
        bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

} // namespace zv::posix
