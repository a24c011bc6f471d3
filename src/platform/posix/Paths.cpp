/*
 * Finds parent folders, starts atomic file writes and creates private folder chains. A failed
 * write comes back as an errno, a failed folder creation as a platform error.
 */
#include "platform/posix/Paths.h"

#include "platform/posix/SafeFolders.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zv::posix {

std::string parentFolder(std::string path)
{
    // Stopping at one character keeps "/" intact; "/a/b//" is cut to "/a/b" and gives "/a".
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
    Folder folder(::open(parentFolder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.descriptor() < 0)
        return errno;
    auto slash = path.find_last_of('/');
    return writeFileAtomicallyIn(folder, path.substr(slash == std::string::npos ? 0 : slash + 1), bytes, mode, sync);
}

platform::Result<void> makePrivateFolders(const std::string& path)
{
    std::size_t position = 0;
    while (position != std::string::npos) {
        // Searching from position + 1 skips a leading slash: "/a/b" tries "/a", then the whole
        // path once find returns npos.
        position = path.find('/', position + 1);
        auto partial = path.substr(0, position);
        if (partial.empty() || ::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST)
            continue;
        return std::unexpected(platform::fileError(errno, partial));
    }
    // mkdir also reports EEXIST for a plain file, so the final path must still prove to be a
    // folder.
    struct stat status;
    if (::stat(path.c_str(), &status) != 0)
        return std::unexpected(platform::fileError(errno, path));
    if (!S_ISDIR(status.st_mode))
        return std::unexpected(platform::fileError(ENOTDIR, path));
    return {};
}

} // namespace zv::posix
