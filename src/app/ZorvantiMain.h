#pragma once

#include "platform/Platform.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zv {

// The process entry. From the command line alone it chooses between the windowless diagnostics
// helper mode and the application; it keeps no state, and touches no file itself except to settle
// an unfinished install beside the app folder.
class ZorvantiMain {
public:
    using PlatformFactory = std::function<std::unique_ptr<platform::Platform>()>;

    // How the platform is made: the whole application, or only what the helper mode needs (a main
    // loop, an HTTP session, system facts and the bundle; no application, window or display).
    struct Backends {
        PlatformFactory application;
        PlatformFactory helper;
        // The running "<name>.app" folder, when the executable runs from one: an install the last
        // exit left unfinished beside it is settled before the platform starts.
        std::string appFolder;
    };

    static constexpr const char* kHelperSwitch = "--send-diagnostics";
    static constexpr const char* kDiagnosticsFolderName = "ZORVANTI Diagnostics";
    // How long the helper mode serves the loop after its one delivery attempt.
    static constexpr double kHelperLinger = 17;

    enum class Mode { Application, Helper, Ignore };

    // The mode for an argument list (the program path first). Only the second and third elements
    // are read: exactly the switch and a folder whose last component is the diagnostics folder's
    // name make the helper mode; the switch with any other folder is ignored.
    static Mode mode(const std::vector<std::string>& arguments);
    // The helper's folder as an absolute path without trailing slashes.
    static std::string helperFolder(const std::string& argument);

    // Runs the chosen mode and returns the process's exit status, always 0.
    static int main(int argc, char** argv, const Backends& backends);
};

} // namespace zv
