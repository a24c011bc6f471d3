#pragma once

#include "diagnostics/VelmorDiagnostics.h"
#include "support/FakePlatform.h"

#include <cstdlib>
#include <string>

namespace zv::fuzz {

// One fake platform and one diagnostics object for the whole run, rooted in a fresh temporary
// folder so that sanitising finds no "models.json" of the machine.
struct Fixture {
    Fixture()
    {
        char pattern[] = "/tmp/zv-fuzz-XXXXXX";
        folder = ::mkdtemp(pattern) ? pattern : "/tmp";
        platform.fakeBundle().info() = { { "CFBundleShortVersionString", "1.5.0" }, { "CFBundleVersion", "150" } };
        platform.fakeSystem().setCpuBrand("Apple M2 Pro");
    }

    std::string folder;
    fake::FakePlatform platform;
    VelmorDiagnostics diagnostics { platform, folder + "/ZORVANTI Diagnostics", std::nullopt };
};

inline Fixture& fixture()
{
    static Fixture* shared = new Fixture;
    return *shared;
}

} // namespace zv::fuzz
