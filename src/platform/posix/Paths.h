#pragma once

#include "platform/Error.h"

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

// Creates `path` and any missing parent with mode 0700; folders that exist keep their mode. Fails
// with the file error of the first folder that cannot be made, or when `path` is not a folder.
platform::Result<void> makePrivateFolders(const std::string& path);

} // namespace zv::posix
