/*
 * Compares two URLs by scheme, host and port, and lower-cases ASCII text by plain range tests,
 * independent of the locale.
 */
#include "editor/Origin.h"

#include "platform/Url.h"

namespace zv {

bool sameOrigin(const std::string& url, const std::optional<std::string>& origin)
{
    if (!origin)
        return false;
    auto candidate = platform::parseUrl(url);
    auto trusted = platform::parseUrl(*origin);
    // Two texts that both fail to parse do not count as equal.
    if (!candidate || !trusted)
        return false;
    return candidate->scheme == trusted->scheme && candidate->host == trusted->host && candidate->port == trusted->port;
}

std::string asciiLowercase(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

} // namespace zv
