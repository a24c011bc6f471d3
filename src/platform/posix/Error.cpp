#include "platform/Error.h"

#include <cerrno>
#include <cstring>

namespace zv::platform {

Error fileError(int errnoValue, const std::string& path)
{
    switch (errnoValue) {
    case EACCES:
    case EPERM:
    case ELOOP:
        return Error { Error::kFileDomain, Error::kNoPermissionToWrite,
            "You don’t have permission to write “" + path + "”." };
    case ENOENT:
        return Error { Error::kFileDomain, Error::kNoSuchFile, "The file “" + path + "” doesn’t exist." };
    default:
        return Error { Error::kPosixDomain, errnoValue,
            "The operation on “" + path + "” failed: " + std::strerror(errnoValue) + "." };
    }
}

} // namespace zv::platform
