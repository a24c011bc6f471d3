#pragma once

// Runs a helper program (xdotool and the like) to its end while the caller's main loop keeps going,
// so that windows of the caller go on answering the X server meanwhile.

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

// Key presses as a keyboard makes them: the X window `window` is given the input focus, then
// xdotool types `keys` (key names such as "Return", "space" or "shift+Tab") through the X
// server's test extension, so they reach whatever widget has the focus in that window. The toolkit
// ignores key events sent to a window directly, so the display's focus is taken: tests that type
// must not run beside other window tests (RUN_SERIAL). Whether xdotool did it; the keys may still
// wait in the caller's event queue when this returns.
inline bool typeKeys(unsigned long window, const std::vector<std::string>& keys, const RunUntil& runUntil)
{
    std::vector<std::string> command { "xdotool", "windowfocus", "--sync", std::to_string(window), "key", "--delay",
        "40" };
    command.insert(command.end(), keys.begin(), keys.end());
    return runPumping(std::move(command), runUntil);
}

} // namespace zv::test
