/*
 * Answers questions about URI text through GLib's parser and copies each result into a std::string
 * before GLib's memory is released. isHttpsUriWithHost() joins the two readers: the spelling of
 * the scheme comes from the raw text, the host from the parsed form.
 */
#include "platform/Uri.h"

#include <glib.h>

namespace zv::platform {

std::optional<std::string> uriSchemeAsWritten(const std::string& text)
{
    // g_uri_parse_scheme() lower-cases; g_uri_peek_scheme() too. Take the validated length and
    // copy the characters as they were written.
    char* scheme = g_uri_parse_scheme(text.c_str());
    if (!scheme)
        return std::nullopt;
    std::size_t length = std::char_traits<char>::length(scheme);
    g_free(scheme);
    if (text.size() < length)
        return std::nullopt;
    return text.substr(0, length);
}

std::optional<UriParts> parseUri(const std::string& text)
{
    // c_str() ends at the first NUL, so GLib would judge just the front part; such text is refused
    // whole.
    if (text.find('\0') != std::string::npos)
        return std::nullopt;
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri)
        return std::nullopt;
    UriParts parts;
    if (const char* scheme = g_uri_get_scheme(uri))
        parts.scheme = scheme;
    if (const char* host = g_uri_get_host(uri))
        parts.host = host;
    g_uri_unref(uri);
    return parts;
}

bool isHttpsUriWithHost(const std::string& text)
{
    auto scheme = uriSchemeAsWritten(text);
    if (!scheme || *scheme != "https")
        return false;
    auto parts = parseUri(text);
    return parts && !parts->host.empty();
}

std::optional<std::string> resolveUri(const std::string& base, const std::string& reference)
{
    if (base.find('\0') != std::string::npos || reference.find('\0') != std::string::npos)
        return std::nullopt;
    char* resolved = g_uri_resolve_relative(base.c_str(), reference.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!resolved)
        return std::nullopt;
    std::string result(resolved);
    g_free(resolved);
    return result;
}

} // namespace zv::platform
