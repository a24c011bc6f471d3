#pragma once

#include "platform/Processes.h"

#include <sys/types.h>

namespace zv::posix {

// Starts a child with posix_spawn: exactly the given environment and working folder, standard
// output and error on spec.outputFd (when set), standard input inherited, the child leading its
// own process group (when asked), and no descriptor other than 0–2 reaching it. Signal mask and
// dispositions are reset to the defaults whatever the parent changed.
platform::Result<pid_t> spawn(const platform::ProcessSpec& spec);

struct SpawnedWithPipes {
    pid_t pid = -1;
    int stdoutFd = -1; // read ends, close-on-exec, owned by the caller
    int stderrFd = -1;
};

// Like spawn(), but standard output and error go to two fresh pipes (spec.outputFd is ignored).
platform::Result<SpawnedWithPipes> spawnWithPipes(const platform::ProcessSpec& spec);

// Turns a waitpid() status into an exit code or a signal number.
platform::ExitStatus decodeWaitStatus(int waitStatus);

// Reads a descriptor to its end (retrying on EINTR) and closes it.
std::string readToEndAndClose(int fd);

} // namespace zv::posix
