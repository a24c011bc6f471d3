#include "platform/posix/Paths.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zv::posix {

std::string parentFolder(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

int writeFileAtomically(const std::string& path, const std::string& bytes, mode_t mode, bool sync)
{
    // Beside the destination, so that the rename replaces it in one step; the random ending keeps
    // it from being taken for a file of the folder by anyone listing it.
    auto slash = path.find_last_of('/');
    std::string temporary
        = parentFolder(path) + "/." + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return errno;
    int failure = ::fchmod(fd, mode) == 0 ? 0 : errno;
    for (std::size_t done = 0; !failure && done < bytes.size();) {
        ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            failure = written < 0 ? errno : EIO;
        else
            done += static_cast<std::size_t>(written);
    }
    if (!failure && sync && ::fsync(fd) != 0)
        failure = errno;
    if (::close(fd) != 0 && !failure)
        failure = errno;
    if (!failure && ::rename(temporary.c_str(), path.c_str()) != 0)
        failure = errno;
    if (failure)
        ::unlink(temporary.c_str());
    return failure;
}

platform::Result<void> makePrivateFolders(const std::string& path)
{
    std::size_t position = 0;
    while (position != std::string::npos) {
        position = path.find('/', position + 1);
        auto partial = path.substr(0, position);
        if (partial.empty() || ::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST)
            continue;
        return std::unexpected(platform::fileError(errno, partial));
    }
    struct stat status;
    if (::stat(path.c_str(), &status) != 0)
        return std::unexpected(platform::fileError(errno, path));
    if (!S_ISDIR(status.st_mode))
        return std::unexpected(platform::fileError(ENOTDIR, path));
    return {};
}

} // namespace zv::posix
