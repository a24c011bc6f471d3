/*
 * Gives the diagnostics tests a private folder, small file helpers and a fixture that joins them
 * to a fake platform. A test sets platform facts or writes files first or later, calls make() to
 * build the object under test, and then inspects its answers or the files on disk. Consent and
 * queued reports are written straight to disk, without going through the object.
 */
#pragma once

#include "diagnostics/VelmorDiagnostics.h"
#include "support/FakePlatform.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace zv::testing {

// A temporary folder removed with everything in it at the end of the test.
class TemporaryFolder {
public:
    TemporaryFolder()
    {
        // mkdtemp() replaces the six X characters in this buffer with the name it chose, so the
        // string must be writable and is the real path afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "zv-diagnostics-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TemporaryFolder()
    {
        // A test may have taken away the folder's permissions, and without them its content could
        // not be removed. Errors are ignored because a destructor must not throw.
        std::error_code ignored;
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(m_path, ignored);
    }
    // A copy would remove the same folder a second time, while the other owner may still use it.
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// Makes missing parent folders and replaces an existing file. Binary mode keeps the bytes as
// given, which the tests with invalid UTF-8 need.
inline void writeText(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A missing file reads as empty text.
inline std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Text that is missing or malformed gives a discarded value instead of an exception.
inline nlohmann::json readJson(const std::string& path)
{
    return nlohmann::json::parse(readText(path), nullptr, false);
}

// Uses lstat(), so a symbolic link counts even when its target is gone.
inline bool exists(const std::string& path)
{
    struct stat info { };
    return ::lstat(path.c_str(), &info) == 0;
}

// The permission bits with set-id and sticky bits but without the file type: 0100600 gives 0600.
// Links are followed, and 0 also stands for a missing file.
inline unsigned mode(const std::string& path)
{
    struct stat info { };
    if (::stat(path.c_str(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

// A report in the composed form, valid for sanitising; `created` in seconds since 1970.
inline nlohmann::json makeReport(const std::string& id, const std::string& event, double created)
{
    return nlohmann::json {
        { "schema", 1 },
        { "id", id },
        { "created", static_cast<long long>(created) },
        { "event", event },
        { "code", 7 },
        { "outcome", "unrecovered" },
        { "severity", "critical" },
    };
}

// A fresh lower-case UUID text numbered `n`.
inline std::string uuid(int n)
{
    // Room for 36 characters and the closing null; uuid(26) ends in "00000000001a".
    char text[37];
    std::snprintf(text, sizeof text, "aaaaaaaa-bbbb-4ccc-8ddd-%012x", n);
    return text;
}

// Every diagnostics test: a fake platform, a diagnostics root in a temporary folder and an
// engine log beside it.
class VelmorDiagnosticsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform.fakeBundle().info() = {
            { "CFBundleShortVersionString", "1.5.0" },
            { "CFBundleVersion", "150" },
        };
        platform.fakeBundle().setBundlePath("/Applications/ZORVANTI.app");
        platform.fakeSystem().setOsVersion({ 6, 1, 12 });
        platform.fakeSystem().setCpuBrand("Apple M2 Pro");
        platform.fakeSystem().setPhysicalMemory(32ull << 30);
        platform.fakeSystem().setFreeHomeSpace(200ull << 30);
        platform.fakeSystem().setHomeDirectory(folder.path());
    }

    // SetUp() does not create this folder; writeText() makes it when a test first stores something
    // there.
    std::string root() const { return folder.path() + "/ZORVANTI Diagnostics"; }
    std::string rootFile(const std::string& name) const { return root() + "/" + name; }
    std::string queueFile(const std::string& id) const { return root() + "/pending/" + id + ".json"; }
    std::string engineLog() const { return folder.path() + "/runtime/engine.log"; }
    double now() { return platform.loop().now(); }

    // A second call builds the new object before the old one is destroyed, and references from the
    // first call then dangle. Leaving out `log` means engineLog(), so an object without a log has
    // to be constructed directly.
    VelmorDiagnostics& make(double recoveryGrace = 60, std::optional<std::string> log = std::nullopt)
    {
        diagnostics = std::make_unique<VelmorDiagnostics>(
            platform, root(), log ? log : engineLog(), platform::HttpConfiguration {}, recoveryGrace);
        return *diagnostics;
    }

    void setConsent(bool enabled)
    {
        writeText(rootFile("consent.json"), nlohmann::json { { "enabled", enabled } }.dump());
    }

    // The file is named after the report's "id", which must be a string.
    void queue(const nlohmann::json& report) { writeText(queueFile(report["id"].get<std::string>()), report.dump()); }

    // File names without their folder, in the order queued() gives them; empty before make().
    std::vector<std::string> queuedNames() const
    {
        std::vector<std::string> names;
        if (diagnostics) {
            for (const auto& path : diagnostics->queued())
                names.push_back(std::filesystem::path(path).filename().string());
        }
        return names;
    }

    // Members are destroyed in reverse order: the diagnostics first, then the platform it was
    // built on, and the folder last.
    TemporaryFolder folder;
    fake::FakePlatform platform;
    std::unique_ptr<VelmorDiagnostics> diagnostics;
};

} // namespace zv::testing
