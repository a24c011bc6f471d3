#pragma once

#include <optional>
#include <string>

namespace zv::platform {

// The parts of an absolute URI that callers check.
struct UriParts {
    std::string scheme; // lower-cased by the parser
    std::string host; // empty when the URI has none
};

// The scheme exactly as written (not lower-cased); none when the text has no valid scheme.
std::optional<std::string> uriSchemeAsWritten(const std::string& text);
// Parses an absolute URI; none when it does not parse.
std::optional<UriParts> parseUri(const std::string& text);
// True when the scheme is written "https" and the URI parses with a non-empty host.
bool isHttpsUriWithHost(const std::string& text);
// Resolves `reference` (absolute or relative) against the absolute `base`.
std::optional<std::string> resolveUri(const std::string& base, const std::string& reference);

} // namespace zv::platform
