#pragma once

#include "platform/Platform.h"
#include "platform/Updater.h"

#include <memory>

namespace zv::updates {

// The application's own update engine: a signed feed, a checked download and unpacking beside the
// app folder, and the install at exit. Built unstarted; reads its feed address and public key from
// the bundle's information dictionary itself.
std::unique_ptr<platform::UpdaterController> makeUpdaterController(platform::Platform& platform,
    platform::UpdaterDelegate& updaterDelegate, platform::UserDriverDelegate& userDriverDelegate);

} // namespace zv::updates
