#pragma once

#include <functional>
#include <optional>

namespace zv::posix {

// A freshly installed build tells the build that started it that it came up: the starter hands it
// the write end of a pipe whose number is in "PNK_UPDATE_READY_FD", and the new build writes one
// byte once it has opened the display and read its information dictionary.

inline constexpr const char* kUpdateReadyVariable = "PNK_UPDATE_READY_FD";

// Takes the readiness descriptor from the environment: removes the variable at once (so that no
// child process sees it), marks the descriptor close-on-exec and keeps it for
// signalUpdateReadiness(). A value that is not a plain decimal number naming an open pipe is
// dropped and its descriptor left alone. Returns the descriptor kept, if any.
std::optional<int> takeUpdateReadiness();

// Writes the one byte to the kept descriptor and closes it; does nothing without one, or the
// second time. The step set with setBeforeUpdateReadiness() runs first.
void signalUpdateReadiness();

// What a build on trial records before it tells its starter that it came up, so that the record
// holds even when the starter is gone by then.
void setBeforeUpdateReadiness(std::function<void()> step);

} // namespace zv::posix
