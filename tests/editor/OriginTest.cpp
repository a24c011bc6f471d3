#include "editor/Origin.h"
#include "platform/Url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using zv::platform::parseUrl;

TEST(OriginTest, ParserReadsSchemeAsWrittenHostDecodedAndPortOnlyWhenNamed)
{
    struct Case {
        const char* url;
        const char* scheme;
        std::optional<std::string> host;
        std::optional<int> port;
        const char* path;
    };
    const Case cases[] = {
        { "http://127.0.0.1:48123/a?b#c", "http", "127.0.0.1", 48123, "/a" },
        { "HTTP://127.0.0.1:48123/", "HTTP", "127.0.0.1", 48123, "/" },
        { "http://127.0.0.1/", "http", "127.0.0.1", std::nullopt, "/" },
        { "http://127.0.0.1:/", "http", "127.0.0.1", std::nullopt, "/" },
        { "http://[::1]:8/", "http", "::1", 8, "/" },
        { "http://user:pw@LocalHost:9/", "http", "LocalHost", 9, "/" },
        { "http://%6cocal%68ost:5/", "http", "localhost", 5, "/" },
        { "file:///etc/hosts", "file", std::nullopt, std::nullopt, "/etc/hosts" },
        { "mailto:Someone@Example.com?subject=Hi", "mailto", std::nullopt, std::nullopt, "Someone@Example.com" },
        { "blob:http://127.0.0.1:5/id", "blob", std::nullopt, std::nullopt, "http://127.0.0.1:5/id" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto parts = parseUrl(c.url);
        ASSERT_TRUE(parts);
        EXPECT_EQ(parts->scheme, c.scheme);
        EXPECT_EQ(parts->host, c.host);
        EXPECT_EQ(parts->port, c.port);
        EXPECT_EQ(parts->path, c.path);
    }
    for (const char* rejected :
        { "", "no scheme", "/relative/path", "http://h:99999/", "http://h:-1/", "1http://h/" }) {
        SCOPED_TRACE(rejected);
        EXPECT_FALSE(parseUrl(rejected));
    }
    EXPECT_FALSE(parseUrl(std::string("http://127.0.0.1:5/\0x", 21)));
}

TEST(OriginTest, OnlyTheSameSchemeHostAndPortAreLocal)
{
    const std::string origin = "http://127.0.0.1:48123/";
    struct Case {
        const char* url;
        bool local;
    };
    const Case cases[] = {
        { "http://127.0.0.1:48123/", true },
        { "http://127.0.0.1:48123", true },
        { "http://127.0.0.1:48123/editor/page?x=1#token=abc", true },
        { "http://user:pw@127.0.0.1:48123/", true },
        { "http://127.0.0.1:048123/", true },
        { "http://localhost:48123/", false },
        { "http://127.0.0.1:48124/", false },
        { "http://127.0.0.1/", false },
        { "http://127.0.0.1:80/", false },
        { "https://127.0.0.1:48123/", false },
        { "HTTP://127.0.0.1:48123/", false },
        { "http://127.0.0.1.:48123/", false },
        { "http://[::1]:48123/", false },
        { "http://127.0.0.1:48123@evil.example/", false },
        { "http://evil.example#@127.0.0.1:48123/", false },
        { "blob:http://127.0.0.1:48123/id", false },
        { "about:blank", false },
        { "", false },
        { "127.0.0.1:48123", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(zv::sameOrigin(c.url, origin), c.local);
    }
}

TEST(OriginTest, WithoutAnOriginNothingIsLocal)
{
    EXPECT_FALSE(zv::sameOrigin("http://127.0.0.1:48123/", std::nullopt));
    EXPECT_FALSE(zv::sameOrigin("about:blank", std::nullopt));
    EXPECT_FALSE(zv::sameOrigin("", std::nullopt));
}

TEST(OriginTest, LowercasingTouchesAsciiLettersOnly)
{
    EXPECT_EQ(zv::asciiLowercase("SuPPort@Example.INVALID"), "support@example.invalid");
    // The Kelvin sign is not a "k": it must not turn into one.
    EXPECT_EQ(zv::asciiLowercase("\xE2\x84\xAA"), "\xE2\x84\xAA");
    EXPECT_EQ(zv::asciiLowercase("ATTACHMENT; filename=X"), "attachment; filename=x");
}

} // namespace
