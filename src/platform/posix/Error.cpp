#include "platform/Error.h"

#include <cerrno>
#include <cstring>

namespace zv::platform {

namespace {

// The standard texts of the two file errors with fixed numbers. They name no file: the error is
// shown on the status screen and in alerts, where a path from the user's folders does not belong.
constexpr const char* kNoPermissionToWriteText = "You don’t have permission to save the file.";
constexpr const char* kNoSuchFileText = "The file doesn’t exist.";
constexpr const char* kOutOfSpaceText = "The file couldn’t be saved because there isn’t enough space.";

} // namespace

Error fileError(int errnoValue, const std::string& path)
{
    switch (errnoValue) {
    case EACCES:
    case EPERM:
    case ELOOP:
        return Error { Error::kFileDomain, Error::kNoPermissionToWrite, kNoPermissionToWriteText };
    case ENOENT:
        return Error { Error::kFileDomain, Error::kNoSuchFile, kNoSuchFileText };
    case ENOSPC:
    case EDQUOT:
        return Error { Error::kFileDomain, Error::kOutOfSpace, kOutOfSpaceText };
    default:
        return Error { Error::kPosixDomain, errnoValue,
            "The operation on “" + path + "” failed: " + std::strerror(errnoValue) + "." };
    }
}

} // namespace zv::platform
