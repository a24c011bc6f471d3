#pragma once

#include <string>

namespace zv::posix {

// The folder holding `path`: trailing slashes are ignored, a bare name gives ".", and a path
// directly under the root gives "/".
std::string parentFolder(std::string path);

} // namespace zv::posix
