#pragma once

#include <optional>
#include <string>

namespace zv {

// The shell's one trust boundary: whether `url` has exactly the scheme, host and port of
// `origin`. Both are read with the platform's URL parser; the scheme compares as written, all
// three case-sensitively, an absent host or port equal only to an absent one. Path, query and
// fragment are ignored. Without an origin nothing is local, and neither is a text the parser
// does not accept as an absolute URL.
bool sameOrigin(const std::string& url, const std::optional<std::string>& origin);

// ASCII lower-casing: letters outside ASCII stay as they are, so no other character can turn into
// one of the address or header words the shell compares with.
std::string asciiLowercase(std::string text);

} // namespace zv
