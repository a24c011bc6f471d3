#pragma once

#include "platform/SystemInfo.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace zv::fake {

// System facts the test sets. Paths default to folders that do not exist: tests that write
// files point them at a temporary folder. UUIDs count up: 00000000-0000-4000-8000-000000000001, …
class FakeSystemInfo final : public platform::SystemInfo {
public:
    FakeSystemInfo();

    // platform::SystemInfo
    std::array<int, 3> osVersion() const override { return m_osVersion; }
    std::string cpuBrand() const override { return m_cpuBrand; }
    std::uint64_t physicalMemory() const override
    {
        ++m_physicalMemoryReads;
        return m_physicalMemory;
    }
    std::optional<std::uint64_t> freeHomeSpace() const override { return m_freeHomeSpace; }
    std::string homeDirectory() const override { return m_homeDirectory; }
    std::string userDataDirectory() const override { return m_userDataDirectory; }
    std::string temporaryDirectory() const override { return m_temporaryDirectory; }
    int processIdentifier() const override { return m_processIdentifier; }
    platform::Environment environment() const override { return m_environment; }
    std::optional<std::string> environmentValue(const std::string& key) const override;
    std::string makeUuid() const override;

    // Test control.
    void setOsVersion(std::array<int, 3> version) { m_osVersion = version; }
    void setCpuBrand(std::string brand) { m_cpuBrand = std::move(brand); }
    void setPhysicalMemory(std::uint64_t bytes) { m_physicalMemory = bytes; }
    void setFreeHomeSpace(std::optional<std::uint64_t> bytes) { m_freeHomeSpace = bytes; }
    void setHomeDirectory(std::string path) { m_homeDirectory = std::move(path); }
    void setUserDataDirectory(std::string path) { m_userDataDirectory = std::move(path); }
    void setTemporaryDirectory(std::string path) { m_temporaryDirectory = std::move(path); }
    void setProcessIdentifier(int pid) { m_processIdentifier = pid; }
    void setEnvironment(platform::Environment environment) { m_environment = std::move(environment); }
    platform::Environment& environmentMap() { return m_environment; }
    // How many times physicalMemory() was asked so far: every report that is composed or sanitised
    // asks once.
    int physicalMemoryReads() const { return m_physicalMemoryReads; }
    // How many UUIDs were made so far.
    int uuidsMade() const { return m_uuidCount; }

private:
    std::array<int, 3> m_osVersion { 6, 1, 0 };
    std::string m_cpuBrand = "Fake CPU @ 3.00GHz";
    std::uint64_t m_physicalMemory = 16ull << 30;
    std::optional<std::uint64_t> m_freeHomeSpace = 100ull << 30;
    std::string m_homeDirectory = "/nonexistent/home/tester";
    std::string m_userDataDirectory = "/nonexistent/home/tester/.local/share";
    std::string m_temporaryDirectory = "/nonexistent/tmp";
    int m_processIdentifier;
    platform::Environment m_environment;
    mutable int m_uuidCount = 0;
    mutable int m_physicalMemoryReads = 0;
};

} // namespace zv::fake
