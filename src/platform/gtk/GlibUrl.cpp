#include "platform/Url.h"

#include <glib.h>

#include <memory>

namespace zv::platform {

std::optional<UrlParts> parseUrl(const std::string& url)
{
    // A URL with a NUL inside cannot be handed to the parser whole; it is not one we accept.
    if (url.find('\0') != std::string::npos)
        return std::nullopt;
    std::unique_ptr<GUri, decltype(&g_uri_unref)> uri(g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr), g_uri_unref);
    if (!uri)
        return std::nullopt;
    // g_uri_get_scheme() gives the scheme lower-cased; the origin test compares it as written.
    std::unique_ptr<char, decltype(&g_free)> scheme(g_uri_parse_scheme(url.c_str()), g_free);
    if (!scheme)
        return std::nullopt;
    UrlParts parts;
    parts.scheme = scheme.get();
    if (const char* host = g_uri_get_host(uri.get()); host && *host)
        parts.host = host;
    if (int port = g_uri_get_port(uri.get()); port >= 0)
        parts.port = port;
    if (const char* path = g_uri_get_path(uri.get()))
        parts.path = path;
    return parts;
}

std::optional<std::string> resolveUrl(const std::string& base, const std::string& reference)
{
    if (base.find('\0') != std::string::npos || reference.find('\0') != std::string::npos)
        return std::nullopt;
    std::unique_ptr<char, decltype(&g_free)> resolved(
        g_uri_resolve_relative(base.c_str(), reference.c_str(), G_URI_FLAGS_NONE, nullptr), g_free);
    if (!resolved)
        return std::nullopt;
    return std::string(resolved.get());
}

} // namespace zv::platform
