/*
 * Unpacks a zstd-compressed tar into an existing folder and, separately, checks that an unpacked
 * app is the expected one. extractArchive tests each entry's path, type and size before creating
 * anything for it, then works through folder descriptors opened without following links, so no
 * entry can redirect a later one. The first failure returns an error code and leaves what was
 * already written in place. checkUnpackedApp walks the app the same way and compares its
 * Info.plist with the identifier, version and build it is given.
 */
#include "ArchiveExtraction.h"

#include "UpdateErrors.h"
#include "diagnostics/DiagnosticsText.h"
#include "platform/posix/PlistBundle.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <memory>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace zv::updates {

namespace {

using platform::UpdateError;

std::unexpected<UpdateError> failWith(std::int64_t code)
{
    return std::unexpected(updateError(code));
}

// Owns one descriptor and closes it on destruction, which lets the many early returns below leak
// nothing. It can be moved but not copied, so no descriptor is closed twice.
class Fd {
public:
    explicit Fd(int fd = -1)
        : m_fd(fd)
    {
    }
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(Fd&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    Fd& operator=(Fd&& other) noexcept
    {
        // Without this test, moving an object onto itself would close its own descriptor and then
        // keep the stale number.
        if (this != &other) {
            if (m_fd >= 0)
                ::close(m_fd);
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    int get() const { return m_fd; }
    // Descriptor 0 counts as open; only negative values mean none.
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd;
};

// Splits a relative path into components; none when it is absolute or has an empty, "." or ".."
// component. One trailing "/" (folders) is allowed.
std::optional<std::vector<std::string>> components(std::string_view path, bool allowTrailingSlash)
{
    if (path.empty() || path.front() == '/')
        return std::nullopt;
    // Only one slash is dropped: "A/B/" gives "A" and "B", while "A//" becomes "A/", whose empty
    // last component is refused below.
    if (allowTrailingSlash && path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t end = path.find('/', start);
        std::string_view part = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
        if (part.empty() || part == "." || part == "..")
            return std::nullopt;
        parts.emplace_back(part);
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

// Makes the folder `name` in `parent` with the mode 0755 whatever the umask; EEXIST is left to
// the caller. The folder is opened without following a link before its mode is set.
bool makeFolder(int parent, const std::string& name)
{
    if (::mkdirat(parent, name.c_str(), 0755) != 0)
        return false;
    // mkdirat applies the umask: with 0077 the folder would come out as 0700. fchmod is not
    // subject to it.
    Fd made(::openat(parent, name.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!made || ::fchmod(made.get(), 0755) != 0) {
        // Replaces whatever errno was left, so that callers, which accept EEXIST as an existing
        // folder, cannot mistake this failure for one.
        errno = EACCES;
        return false;
    }
    return true;
}

// Opens the folder `parts` beneath `root` without following any link. openat2 refuses links
// and escapes in one call; where it is missing (or a folder does not exist yet) each component
// is opened with O_NOFOLLOW, creating missing folders.
Fd openFolderBeneath(int root, const std::vector<std::string>& parts, bool create)
{
    // The parent of a top-level entry is the root itself. It is duplicated because the returned Fd
    // closes what it holds.
    if (parts.empty())
        return Fd(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    std::string joined;
    for (const auto& part : parts)
        joined += (joined.empty() ? "" : "/") + part;
    open_how how {};
    how.flags = O_DIRECTORY | O_RDONLY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, root, joined.c_str(), &how, sizeof how);
    if (fd >= 0)
        return Fd(static_cast<int>(fd));
    // These three go on to the walk below: no such system call, a folder not there yet, or a call
    // denied, as sandbox filters may do. Other errors, such as ELOOP for a link in the path, are
    // final.
    if (errno != ENOSYS && errno != ENOENT && errno != EPERM)
        return Fd();
    Fd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    for (const auto& part : parts) {
        int next = ::openat(current.get(), part.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            // An existing name is accepted here only provisionally: the open that follows still
            // fails if it is a link or not a folder.
            if (!makeFolder(current.get(), part) && errno != EEXIST)
                return Fd();
            next = ::openat(current.get(), part.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0)
            return Fd();
        // The assignment closes the level above, so a deep path does not pile up open descriptors.
        current = Fd(next);
    }
    return current;
}

// Writes at an explicit offset, because archive blocks carry their own position and may leave gaps
// between them.
bool writeAllAt(int fd, const char* data, std::size_t size, off_t offset)
{
    while (size > 0) {
        ssize_t written = ::pwrite(fd, data, size, offset);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<std::size_t>(written);
        offset += written;
    }
    return true;
}

struct ArchiveFree {
    void operator()(archive* reader) const { archive_read_free(reader); }
};

// The modification time of a folder entry, kept until all entries are unpacked.
struct FolderTime {
    std::vector<std::string> parts;
    timespec mtime;
};

} // namespace

// The destination must already exist and must not itself be a link. Cleaning up after a failure is
// left to the caller.
std::expected<void, UpdateError> extractArchive(const ExtractPlan& plan)
{
    Fd root(::open(plan.destination.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!root)
        return failWith(kAppFolderNotChangeable);

    // Only these two readers are enabled, so a zip or a gzip-compressed tar ends as a damaged
    // archive.
    std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
    archive_read_support_format_tar(reader.get());
    archive_read_support_filter_zstd(reader.get());
    if (archive_read_open_filename(reader.get(), plan.archivePath.c_str(), 1 << 16) != ARCHIVE_OK)
        return failWith(kArchiveDamaged);

    std::uint64_t unpacked = 0;
    std::size_t count = 0;
    std::vector<FolderTime> folderTimes;
    std::vector<char> buffer;
    while (true) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        // Even a libarchive warning stops the unpacking; only a header read without complaint is
        // used.
        if (status != ARCHIVE_OK)
            return failWith(kArchiveDamaged);
        if (++count > kMaxArchiveEntries)
            return failWith(kEntryNotAllowed);

        const char* rawPath = archive_entry_pathname(entry);
        if (!rawPath || !diagnostics::isValidUtf8(std::string(rawPath)))
            return failWith(kEntryNotAllowed);
        auto type = archive_entry_filetype(entry);
        // Tested apart from the type, since a hard link in a tar can present itself as a regular
        // file.
        if (archive_entry_hardlink(entry) != nullptr)
            return failWith(kEntryNotAllowed);
        bool isFolder = type == AE_IFDIR, isFile = type == AE_IFREG, isLink = type == AE_IFLNK;
        if (!isFolder && !isFile && !isLink)
            return failWith(kEntryNotAllowed);
        auto parts = components(rawPath, isFolder);
        // Everything has to lie under the one bundle folder: with the bundle name "X.app",
        // "X.app/Contents/a" passes and "Y/a" does not.
        if (!parts || parts->front() != plan.bundleName)
            return failWith(kEntryNotAllowed);
        std::string leaf = parts->back();
        std::vector<std::string> parentParts(parts->begin(), parts->end() - 1);

        std::string linkTarget;
        // The target follows the same rules as a path, so a link can name only something in its
        // own folder or below: "Versions/A" passes, "../B" and "/usr" do not.
        if (isLink) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !diagnostics::isValidUtf8(std::string(target)) || !components(target, true))
                return failWith(kEntryNotAllowed);
            linkTarget = target;
        }
        if (isFile) {
            if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0)
                return failWith(kArchiveDamaged);
            // Adds the declared size before any data is written. With a limit of 100, files of 60
            // and 40 pass and one more byte is refused. Folders and links do not count.
            unpacked += static_cast<std::uint64_t>(archive_entry_size(entry));
            if (unpacked > plan.unpackedSize)
                return failWith(kUnpackedTooLarge);
        }

        // Creates absent parents, so the archive need not list a folder before its contents, or at
        // all.
        Fd parent = openFolderBeneath(root.get(), parentParts, true);
        if (!parent)
            return failWith(kEntryNotAllowed);
        timespec mtime { archive_entry_mtime(entry), archive_entry_mtime_nsec(entry) };
        if (isFolder) {
            if (!makeFolder(parent.get(), leaf)) {
                struct stat info { };
                // A folder made earlier as some entry's parent is fine; anything else is a clash.
                if (errno != EEXIST || ::fstatat(parent.get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0
                    || !S_ISDIR(info.st_mode))
                    return failWith(kEntryNotAllowed);
            }
            folderTimes.push_back(FolderTime { *parts, mtime });
            continue;
        }
        if (isLink) {
            // symlinkat does not replace an existing name, so a path that occurs twice is an
            // error. Setting the link's own time afterwards is best effort.
            if (::symlinkat(linkTarget.c_str(), parent.get(), leaf.c_str()) != 0)
                return failWith(errno == EEXIST ? kEntryNotAllowed : kAppFolderNotChangeable);
            timespec times[2] = { mtime, mtime };
            ::utimensat(parent.get(), leaf.c_str(), times, AT_SYMLINK_NOFOLLOW);
            continue;
        }
        // O_EXCL refuses a name that already exists, so no entry overwrites another. The file
        // stays private to its owner until its contents are complete.
        Fd file(::openat(parent.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file)
            return failWith(errno == EEXIST || errno == ELOOP ? kEntryNotAllowed : kAppFolderNotChangeable);
        std::uint64_t written = 0;
        while (true) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            int result = archive_read_data_block(reader.get(), &block, &size, &offset);
            if (result == ARCHIVE_EOF)
                break;
            if (result != ARCHIVE_OK || offset < 0)
                return failWith(kArchiveDamaged);
            // Holds the data to the declared size, on which the total above relies: for a size of
            // 10, blocks of 8 and 3 bytes make 11 and stop the extraction.
            written += size;
            if (written > static_cast<std::uint64_t>(archive_entry_size(entry)))
                return failWith(kUnpackedTooLarge);
            if (!writeAllAt(file.get(), static_cast<const char*>(block), size, static_cast<off_t>(offset)))
                return failWith(errno == ENOSPC ? kNoDiskSpace : kAppFolderNotChangeable);
        }
        // Brings the file to its declared length when it ends in a gap: with 8192 declared and
        // data only for the first 4096, the rest reads as zeros.
        if (::ftruncate(file.get(), archive_entry_size(entry)) != 0)
            return failWith(kAppFolderNotChangeable);
        // Only the presence of an execute bit is kept: 0700 becomes 0755, 0600 becomes 0644, and
        // 04755 loses its set-user-ID bit.
        mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
        timespec times[2] = { mtime, mtime };
        // The times are set after the last write, which would otherwise replace them with the
        // current time.
        if (::fchmod(file.get(), mode) != 0 || ::futimens(file.get(), times) != 0)
            return failWith(kAppFolderNotChangeable);
    }
    // Folder times last: adding their entries changed them.
    for (auto it = folderTimes.rbegin(); it != folderTimes.rend(); ++it) {
        // Nothing is created here, and a folder that cannot be opened just keeps its present time.
        Fd folder = openFolderBeneath(root.get(), it->parts, false);
        timespec times[2] = { it->mtime, it->mtime };
        if (folder)
            ::futimens(folder.get(), times);
    }
    // A readable archive without a single entry is an error too, not an empty success.
    if (count == 0)
        return failWith(kArchiveDamaged);
    return {};
}

// Any deviation gives the same code, kNotAValidApp, whether a file is absent, unreadable or
// different.
std::expected<void, UpdateError> checkUnpackedApp(
    const std::string& appFolder, const std::string& identifier, const std::string& version, std::int64_t build)
{
    Fd app(::open(appFolder.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!app)
        return failWith(kNotAValidApp);
    Fd contents = openFolderBeneath(app.get(), { "Contents" }, false);
    if (!contents)
        return failWith(kNotAValidApp);
    Fd plist(::openat(contents.get(), "Info.plist", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info { };
    // An Info.plist of exactly 1 MiB is still accepted. The limit bounds the buffer allocated
    // next.
    if (!plist || ::fstat(plist.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > (1 << 20))
        return failWith(kNotAValidApp);
    std::string data(static_cast<std::size_t>(info.st_size), '\0');
    // One read has to deliver the whole file; a short read is treated as a failure.
    if (::read(plist.get(), data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        return failWith(kNotAValidApp);
    auto dictionary = posix::propertyListToJson(data);
    // An absent key and a value that is not a string both become an empty string, which spares the
    // comparisons a separate case.
    auto text = [&](const char* key) -> std::string {
        auto it = dictionary.find(key);
        return it != dictionary.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // The build is compared as decimal text, so 42 matches "42" but neither "042" nor "42.0".
    if (text("CFBundleIdentifier") != identifier || text("CFBundleShortVersionString") != version
        || text("CFBundleVersion") != std::to_string(build))
        return failWith(kNotAValidApp);
    std::string executable = text("CFBundleExecutable");
    // The name has to be a single path component, because fstatat below would otherwise look
    // outside the MacOS folder.
    if (executable.empty() || executable.find('/') != std::string::npos || executable == "." || executable == "..")
        return failWith(kNotAValidApp);
    Fd macos = openFolderBeneath(contents.get(), { "MacOS" }, false);
    // The entry is examined without following a link, so a link to a program does not pass. One
    // execute bit, for whichever class of user, is enough.
    if (!macos || ::fstatat(macos.get(), executable.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)
        || (info.st_mode & 0111) == 0)
        return failWith(kNotAValidApp);
    return {};
}

} // namespace zv::updates
