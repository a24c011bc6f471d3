#pragma once

#include <optional>
#include <string>

namespace zv::platform {

// The parts of an absolute URL as the platform's URL parser reads them. The scheme is kept as
// written (the parser itself lower-cases it); the host is percent-decoded and has no brackets
// (an IPv6 literal is bare); the port is present only when the URL names one.
struct UrlParts {
    std::string scheme;
    std::optional<std::string> host; // absent when the URL has no authority or an empty host
    std::optional<int> port;
    std::string path; // decoded, without query and fragment
};

// Parses `url` with the platform's URL parser (GLib's). None when it is not an absolute URL the
// parser accepts.
std::optional<UrlParts> parseUrl(const std::string& url);

// Resolves `reference` (absolute, or relative like a redirect's Location) against the absolute
// `base`; none when either does not parse.
std::optional<std::string> resolveUrl(const std::string& base, const std::string& reference);

} // namespace zv::platform
