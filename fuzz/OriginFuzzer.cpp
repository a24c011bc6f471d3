// The origin test is the shell's trust boundary. Two texts (the trusted origin, a newline, the
// URL; without a newline the URL against the editor's usual origin) go through the shell's URL
// reading and origin test, and every answer is checked against GLib's parser read directly.
#include "editor/Origin.h"
#include "platform/Url.h"

#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

struct Reference {
    std::string scheme; // as written
    std::optional<std::string> host;
    std::optional<int> port;
};

std::optional<Reference> reference(const std::string& text)
{
    if (text.find('\0') != std::string::npos)
        return std::nullopt;
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri)
        return std::nullopt;
    Reference parts;
    // The scheme as written is the text before the first colon.
    parts.scheme = text.substr(0, text.find(':'));
    char* lowered = g_ascii_strdown(parts.scheme.c_str(), -1);
    if (g_strcmp0(lowered, g_uri_get_scheme(uri)) != 0)
        std::abort();
    g_free(lowered);
    if (const char* host = g_uri_get_host(uri); host && *host)
        parts.host = host;
    if (g_uri_get_port(uri) >= 0)
        parts.port = g_uri_get_port(uri);
    g_uri_unref(uri);
    return parts;
}

void check(const std::string& origin, const std::string& url)
{
    auto mine = zv::platform::parseUrl(url);
    auto theirs = reference(url);
    if (mine.has_value() != theirs.has_value())
        std::abort();
    if (mine && (mine->scheme != theirs->scheme || mine->host != theirs->host || mine->port != theirs->port))
        std::abort();

    auto trusted = reference(origin);
    bool expected = trusted && theirs && trusted->scheme == theirs->scheme && trusted->host == theirs->host
        && trusted->port == theirs->port;
    if (zv::sameOrigin(url, origin) != expected)
        std::abort();
    // Reflexive for every URL the parser accepts; nothing is local without an origin.
    if (zv::sameOrigin(url, url) != theirs.has_value())
        std::abort();
    if (zv::sameOrigin(url, std::nullopt))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string input(reinterpret_cast<const char*>(data), size);
    auto newline = input.find('\n');
    if (newline == std::string::npos)
        check("http://127.0.0.1:48123/", input);
    else
        check(input.substr(0, newline), input.substr(newline + 1));
    return 0;
}
