/*
 * Walks to a folder one name at a time, holding each level open by descriptor, and then lists,
 * writes and deletes files by name relative to that descriptor. openFolderBelow() produces the
 * Folder that the file functions take, and a Folder closes its descriptor when it goes. The
 * low-level functions report through errno values, while opening a folder and checking the
 * session's runtime folder return a platform error with a path or message. Files are replaced by
 * writing a hidden neighbour and renaming it, and isAtomicWriteLeftover() recognises such
 * neighbours by the same naming pattern.
 */
#include "platform/posix/SafeFolders.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace zv::posix {

namespace {

// O_NOFOLLOW covers only the last part of a path, which is why folders below the base are opened
// by single names.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names of `relative`, empty pieces dropped.
std::vector<std::string> namesOf(const std::string& relative)
{
    // "a//b/" gives "a" and "b", and an empty string gives no names, so the caller stays at its
    // base folder.
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= relative.size()) {
        auto slash = relative.find('/', start);
        auto end = slash == std::string::npos ? relative.size() : slash;
        if (end > start)
            names.push_back(relative.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// Opens `name` in `parent` as a folder without following a link; with `create`, makes it (or
// replaces a link in its place by it) first. -1 with errno set on failure.
int openChild(int parent, const std::string& name, bool create)
{
    int child = ::openat(parent, name.c_str(), kFolderFlags);
    if (child >= 0)
        return child;
    // Saved at once, because the fstatat below may overwrite errno.
    int failure = errno;
    struct stat status { };
    bool exists = ::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    bool isLink = exists && S_ISLNK(status.st_mode);
    if (exists && !isLink) {
        // The entry is there and is not a link, so the error of the open stands; only ELOOP, which
        // speaks of a link, is turned into ENOTDIR.
        errno = failure == ELOOP ? ENOTDIR : failure;
        return -1;
    }
    if (!create) {
        // A link where a folder belongs leads out of the application's folders: no folder here.
        errno = ENOENT;
        return -1;
    }
    // ENOENT here means that someone else removed the link in the meantime, which serves just as
    // well. unlinkat removes the link itself and leaves its target alone.
    if (isLink && ::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT)
        return -1;
    // EEXIST is accepted because another process may have made the folder first. The open below
    // uses the same flags again, so a link or a file that took the name still fails.
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
        return -1;
    return ::openat(parent, name.c_str(), kFolderFlags);
}

// Makes `path` and its missing parents with mode 0700, following links as any path does.
int makeFolders(const std::string& path)
{
    std::size_t position = 0;
    while (position != std::string::npos) {
        // Searching from position + 1 steps over a leading slash: "/a/b" makes "/a" and then, when
        // no slash is left, the whole path. EEXIST is also what an ordinary file in the way gives;
        // the caller's open with O_DIRECTORY catches that.
        position = path.find('/', position + 1);
        auto partial = path.substr(0, position);
        if (!partial.empty() && ::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return errno;
    }
    return 0;
}

char randomCharacter()
{
    static constexpr char kCharacters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char byte = 0;
    // Repeats until a byte arrives, since a signal can interrupt the call.
    while (::getrandom(&byte, 1, 0) != 1) { }
    // sizeof counts the terminating null, so one is taken off to leave the 62 usable characters.
    return kCharacters[byte % (sizeof kCharacters - 1)];
}

} // namespace

Folder::~Folder()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

// Ownership moves with the number: the source is set to -1 so that its destructor does not close
// the descriptor now held here.
Folder::Folder(Folder&& other) noexcept
    : m_descriptor(other.m_descriptor)
{
    other.m_descriptor = -1;
}

Folder& Folder::operator=(Folder&& other) noexcept
{
    // Without this test, moving a folder onto itself would close its descriptor and leave it
    // empty.
    if (this != &other) {
        if (m_descriptor >= 0)
            ::close(m_descriptor);
        m_descriptor = other.m_descriptor;
        other.m_descriptor = -1;
    }
    return *this;
}

platform::Result<Folder> openFolderBelow(const std::string& base, const std::string& relative, bool create)
{
    if (create) {
        if (int failure = makeFolders(base))
            return std::unexpected(platform::fileError(failure, base));
    }
    // O_NOFOLLOW is left out on purpose: the base may be reached through a link.
    Folder current(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (current.descriptor() < 0)
        return std::unexpected(platform::fileError(errno, base));
    std::string reached = base;
    for (const auto& name : namesOf(relative)) {
        reached += "/" + name;
        // Nothing between this call and the use of errno below may make another system call, or
        // the reported reason would change.
        Folder child(openChild(current.descriptor(), name, create));
        if (child.descriptor() < 0)
            return std::unexpected(platform::fileError(errno, reached));
        // The assignment closes the parent, so at most two levels are open at a time.
        current = std::move(child);
    }
    return current;
}

int checkFreeSpace(const Folder& folder, unsigned long long bytes)
{
    struct statvfs status { };
    if (::fstatvfs(folder.descriptor(), &status) != 0)
        return errno;
    if (status.f_blocks == 0)
        return 0;
    // With 1000 free blocks of 4096 bytes, a request for 4096000 bytes passes and one for 4096001
    // gives ENOSPC.
    auto available = static_cast<unsigned long long>(status.f_bavail) * status.f_frsize;
    return available < bytes ? ENOSPC : 0;
}

platform::Result<void> checkSessionRuntimeFolder(const std::string& path)
{
    const std::string named = "The session’s runtime folder “" + path + "” (XDG_RUNTIME_DIR) ";
    constexpr const char* kAdvice = " Log out and back in, then try again.";
    struct stat status { };
    // stat follows links, so the checks below judge the folder that the path leads to.
    if (::stat(path.c_str(), &status) != 0) {
        int failure = errno;
        if (failure == ENOENT || failure == ENOTDIR)
            return platform::fail(
                platform::Error::kFileDomain, platform::Error::kNoSuchFile, named + "doesn’t exist." + kAdvice);
        return std::unexpected(platform::fileError(failure, path));
    }
    if (!S_ISDIR(status.st_mode))
        return platform::fail(
            platform::Error::kFileDomain, platform::Error::kNoSuchFile, named + "is not a folder." + kAdvice);
    if (status.st_uid != ::geteuid())
        return platform::fail(platform::Error::kFileDomain, platform::Error::kNoPermissionToWrite,
            named + "belongs to another user." + kAdvice);
    // Only the nine permission bits are compared, and they must match exactly: 0755 and 0750 fail,
    // while a sticky bit on top of 0700 makes no difference.
    if ((status.st_mode & 0777) != 0700)
        return platform::fail(platform::Error::kFileDomain, platform::Error::kNoPermissionToWrite,
            named + "is open to other users; it must be private to you (mode 0700)." + kAdvice);
    return {};
}

std::vector<std::string> namesIn(const Folder& folder)
{
    std::vector<std::string> names;
    // The listing reads through its own descriptor, so the folder's stays where it is.
    int copy = ::openat(folder.descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0)
        return names;
    // On success the stream owns the descriptor and closedir releases it; only on failure must it
    // be closed by hand.
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        ::close(copy);
        return names;
    }
    while (const dirent* entry = ::readdir(listing)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(std::move(name));
    }
    ::closedir(listing);
    return names;
}

int writeFileAtomicallyIn(
    const Folder& folder, const std::string& name, const std::string& bytes, mode_t mode, bool sync)
{
    // Beside the destination, so that the rename replaces it in one step; the random ending keeps
    // it from being taken for a file of the folder by anyone listing it.
    int dir = folder.descriptor();
    std::string temporary;
    int fd = -1;
    // O_EXCL refuses a name that already exists, so a clash draws a new ending; any other error
    // ends the attempt at once.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = "." + name + ".";
        for (int i = 0; i < 6; ++i)
            temporary += randomCharacter();
        fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            return errno;
    }
    if (fd < 0)
        return EEXIST;
    // The file starts out as 0600 and gets its final mode here, before any content is written.
    // Unlike the mode given at creation, fchmod is not reduced by the umask.
    int failure = ::fchmod(fd, mode) == 0 ? 0 : errno;
    for (std::size_t done = 0; !failure && done < bytes.size();) {
        // write may take only part of the data, so the loop goes on from what is done; a result of
        // zero becomes EIO instead of looping forever.
        ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            failure = written < 0 ? errno : EIO;
        else
            done += static_cast<std::size_t>(written);
    }
    // Flushing has to come before the rename, so that after a crash the final name does not stand
    // for content that never reached the disk.
    if (!failure && sync && ::fsync(fd) != 0)
        failure = errno;
    // The file is closed even after an earlier failure, but the first error is the one kept.
    if (::close(fd) != 0 && !failure)
        failure = errno;
    if (!failure)
        reachStep("before-rename", name);
    if (!failure && ::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0)
        failure = errno;
    // The error was saved in a variable, so this clean-up cannot change what is returned.
    if (failure)
        ::unlinkat(dir, temporary.c_str(), 0);
    return failure;
}

int removeFileIn(const Folder& folder, const std::string& name)
{
    struct stat status { };
    // Looks at the entry itself rather than through a link, so a link to a folder is removed as a
    // link.
    if (::fstatat(folder.descriptor(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    // Where a file is expected only a file goes: a folder of that name keeps its contents.
    if (S_ISDIR(status.st_mode))
        return EISDIR;
    if (!S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode))
        return EPERM;
    return ::unlinkat(folder.descriptor(), name.c_str(), 0) == 0 ? 0 : errno;
}

std::size_t removeFilesIn(const Folder& folder, const std::function<bool(const std::string&)>& matches)
{
    std::size_t removed = 0;
    // The names are collected before the first deletion, so removing files does not disturb the
    // listing.
    for (const auto& name : namesIn(folder)) {
        struct stat status { };
        // The order matters: status is filled only once fstatat has succeeded. A file that
        // vanished in the meantime is passed over.
        if (!matches(name) || ::fstatat(folder.descriptor(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0
            || !S_ISREG(status.st_mode))
            continue;
        if (::unlinkat(folder.descriptor(), name.c_str(), 0) == 0)
            ++removed;
    }
    return removed;
}

bool isAtomicWriteLeftover(const std::string& name, const std::function<bool(const std::string&)>& isOwn)
{
    constexpr std::size_t kEnding = 7; // "." and six letters or digits
    // The shortest match has nine characters: a dot, a name of one character and the ending. In
    // ".config.aB3x9Z", 14 long, the second dot is at 7, characters 8 to 13 are checked, and isOwn
    // is asked about "config".
    if (name.size() < 1 + 1 + kEnding || name.front() != '.' || name[name.size() - kEnding] != '.')
        return false;
    for (std::size_t i = name.size() - kEnding + 1; i < name.size(); ++i) {
        char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
            return false;
    }
    return isOwn(name.substr(1, name.size() - 1 - kEnding));
}

void reachStep(const std::string& step, const std::string& detail)
{
    const char* wanted = std::getenv("ZV_TEST_STOP_AT");
    if (!wanted)
        return;
    std::string here = step + ":" + detail;
    std::string_view pattern = wanted;
    // "before-rename:*" stops at that step for whatever file is written, while a value without the
    // star must equal the whole text.
    bool matches = pattern.ends_with('*') ? here.starts_with(pattern.substr(0, pattern.size() - 1)) : here == pattern;
    // SIGSTOP cannot be caught, blocked or ignored; the process stays here until it is continued
    // or killed.
    if (matches)
        ::raise(SIGSTOP);
}

} // namespace zv::posix
