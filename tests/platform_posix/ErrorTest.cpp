/*
 * Passes errno values and one path to fileError and compares the domain, code and text of each
 * result with a table. Several errno values can share one outcome, while a value with no fixed
 * number keeps its errno as the code, in the POSIX domain.
 */
#include "platform/Error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zv::platform {
namespace {

TEST(ErrorTest, FileErrorsWithFixedNumbersCarryTheirStandardTextAndNoPath)
{
    const std::string path = "/home/someone/Pennakor Velmor/build-install.lock";
    const struct {
        int errnoValue;
        const char* domain;
        long code;
        // A std::string and not a literal, because the last row's text is put together at run time
        // from path and strerror.
        std::string text;
    } cases[] = {
        { EACCES, Error::kFileDomain, 513, "You don’t have permission to save the file." },
        { EPERM, Error::kFileDomain, 513, "You don’t have permission to save the file." },
        { ELOOP, Error::kFileDomain, 513, "You don’t have permission to save the file." },
        { ENOENT, Error::kFileDomain, 4, "The file doesn’t exist." },
        { ENOSPC, Error::kFileDomain, 640, "The file couldn’t be saved because there isn’t enough space." },
        { EDQUOT, Error::kFileDomain, 640, "The file couldn’t be saved because there isn’t enough space." },
        // Other failures keep their own number and say which file they concern.
        { EISDIR, Error::kPosixDomain, EISDIR,
            "The operation on “" + path + "” failed: " + std::strerror(EISDIR) + "." },
    };
    for (const auto& c : cases) {
        // The rows share the expectations below, so the errno has to appear in a failure message
        // to tell them apart.
        SCOPED_TRACE(c.errnoValue);
        auto error = fileError(c.errnoValue, path);
        EXPECT_EQ(error.domain, c.domain);
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.localizedDescription, c.text);
    }
}

} // namespace
} // namespace zv::platform
