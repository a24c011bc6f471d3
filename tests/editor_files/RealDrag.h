#pragma once

// A real drag on the display: the drag-source program (DragSource.cpp) offers what its arguments
// say from its window at the top left, and xdotool drags it onto the point (410, 310) of the
// screen, while the caller's main loop keeps running (the drop target lives in the caller).

#include "support/ProgramRunner.h"

#include <glib.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace zv::test {

struct RealDrag {
    std::string failure; // what went wrong first; empty when every step worked
    std::string said; // what the source program wrote
    gint64 releasedAt = 0; // wall clock (µs) just before the release command started
};

// Makes the drag: every step is tried even after one failed, so that the source program ends.
inline RealDrag dragFromSource(
    const std::string& program, std::vector<std::string> sourceArguments, const RunUntil& runUntil)
{
    RealDrag drag;
    auto failed = [&](const std::string& what) {
        if (drag.failure.empty())
            drag.failure = what;
    };
    sourceArguments.insert(sourceArguments.begin(), program);
    std::vector<char*> argv;
    for (auto& argument : sourceArguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    GPid pid = 0;
    int out = -1;
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid,
            nullptr, &out, nullptr, nullptr)) {
        failed("the drag source did not start");
        return drag;
    }
    auto readSome = [&] {
        char buffer[64];
        pollfd poll { out, POLLIN, 0 };
        while (::poll(&poll, 1, 0) == 1) {
            auto count = ::read(out, buffer, sizeof buffer);
            if (count <= 0)
                break;
            drag.said.append(buffer, std::size_t(count));
        }
    };
    if (!runUntil(
            [&] {
                readSome();
                return drag.said.find("ready") != std::string::npos;
            },
            15))
        failed("the drag source did not come up");

    for (const auto& step : std::vector<std::vector<std::string>> { { "mousemove", "80", "80" }, { "mousedown", "1" },
             { "mousemove", "90", "90" }, { "mousemove", "120", "120" }, { "mousemove", "300", "250" },
             { "mousemove", "400", "300" }, { "mousemove", "410", "310" }, { "mouseup", "1" } }) {
        std::vector<std::string> command { "xdotool" };
        command.insert(command.end(), step.begin(), step.end());
        if (step[0] == "mouseup")
            drag.releasedAt = g_get_real_time();
        if (!runPumping(command, runUntil))
            failed("xdotool " + step[0] + " failed");
        runUntil([] { return false; }, 0.15);
    }
    int status = 0;
    if (!runUntil(
            [&] {
                readSome();
                return ::waitpid(pid, &status, WNOHANG) == pid;
            },
            35))
        failed("the drag source did not end");
    readSome();
    ::close(out);
    return drag;
}

} // namespace zv::test
