#pragma once

#include <string>
#include <sys/types.h>

namespace zv::posix {

// The folder holding `path`: trailing slashes are ignored, a bare name gives ".", and a path
// directly under the root gives "/".
std::string parentFolder(std::string path);

// Writes `bytes` to `path` through a hidden file beside it, created exclusively, given `mode` and
// renamed into place once complete (flushed to disk first when `sync`): a reader sees the old
// file or the new one, never half of one. Returns 0, or the errno of the step that failed, with
// nothing left behind.
int writeFileAtomically(const std::string& path, const std::string& bytes, mode_t mode, bool sync);

} // namespace zv::posix
