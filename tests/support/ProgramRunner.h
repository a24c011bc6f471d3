#pragma once

// Runs a helper program (xdotool and the like) to its end while the caller's main loop keeps going,
// so that windows of the caller go on answering the X server meanwhile. Keys are typed with
// zv::gtk::testing::typeKeys (tests/platform_gtk/RealKeys.h), which runs xdotool this way.

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace zv::test {

// Runs the caller's main loop until the condition holds or the seconds have passed; whether it held.
using RunUntil = std::function<bool(const std::function<bool()>& condition, double seconds)>;

// Runs a program to its end while the loop keeps going; whether it ended with status 0.
inline bool runPumping(std::vector<std::string> arguments, const RunUntil& runUntil)
{
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    // A loop that reaps children of its own may take the status first: the program has ended then,
    // and only what it did tells whether it worked.
    int status = -1;
    bool reapedElsewhere = false;
    bool ended = runUntil(
        [&] {
            pid_t reaped = ::waitpid(pid, &status, WNOHANG);
            reapedElsewhere = reaped < 0 && errno == ECHILD;
            return reaped == pid || reapedElsewhere;
        },
        10);
    return ended && (reapedElsewhere || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
}

} // namespace zv::test
