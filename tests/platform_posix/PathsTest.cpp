#include "platform/posix/Paths.h"

#include <gtest/gtest.h>

namespace {

TEST(PathsTest, ParentFolderOfEveryShapeOfPath)
{
    struct Case {
        const char* path;
        const char* parent;
    };
    const Case cases[] = {
        { "/home/me/.local/share/Pennakor Velmor", "/home/me/.local/share" },
        { "/home/me/support/", "/home/me" },
        { "/home/me/support///", "/home/me" },
        { "/top", "/" },
        { "/", "/" },
        { "name", "." },
        { "relative/name", "relative" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(zv::posix::parentFolder(c.path), c.parent);
    }
}

} // namespace
