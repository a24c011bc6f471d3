#pragma once

#include "platform/Error.h"

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zv::posix {

// An open folder descriptor, closed with the object. Everything the application deletes in or
// writes to inside its own folders goes through one of these, by name relative to it, so that a
// symbolic link planted in the folder tree can never lead a write or a delete elsewhere.
class Folder {
public:
    Folder() = default;
    explicit Folder(int descriptor)
        : m_descriptor(descriptor)
    {
    }
    ~Folder();
    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    int descriptor() const { return m_descriptor; }

private:
    int m_descriptor = -1;
};

// Opens the folder `relative` ("a/b", or "" for `base` itself) below `base`, one name at a time
// with O_NOFOLLOW | O_DIRECTORY. `base` itself is opened as given (a support folder the user
// moved elsewhere behind a link keeps working); below it a symbolic link in the place of a folder
// counts as a missing folder. With `create`, missing folders (and `base` with its parents) are
// made with mode 0700 and a link in a folder's place is replaced by a new folder, its target left
// untouched; folders that exist keep their mode. Fails with the file error of the first name that
// cannot be opened or made (ENOENT for a missing folder or a link, ENOTDIR for anything else that
// is not a folder).
platform::Result<Folder> openFolderBelow(const std::string& base, const std::string& relative, bool create);

// 0 when the file system of `folder` has at least `bytes` free for this user, ENOSPC when it has
// less, or the errno of a failed query. A file system that reports no size at all passes.
int checkFreeSpace(const Folder& folder, unsigned long long bytes);

// Whether `path`, named by XDG_RUNTIME_DIR, can hold the session's private files (the web view
// keeps its sockets there): it must exist, be a folder, belong to this user and be open to nobody
// else (mode 0700). Fails with an error that says which, for the status screen.
platform::Result<void> checkSessionRuntimeFolder(const std::string& path);

// The names in `folder` (without "." and ".."), unsorted; empty when it cannot be read.
std::vector<std::string> namesIn(const Folder& folder);

// Writes `bytes` to `name` in `folder` through a hidden file beside it (".<name>.XXXXXX", created
// exclusively with `mode`), renamed into place once complete and flushed to disk first when
// `sync`. Returns 0, or the errno of the step that failed, with nothing left behind.
int writeFileAtomicallyIn(
    const Folder& folder, const std::string& name, const std::string& bytes, mode_t mode, bool sync);

// Deletes `name` in `folder` when it is a regular file or a symbolic link (the link itself); a
// folder or anything else in its place stays. Returns 0, or the errno of the failure (EISDIR for a
// folder, ENOENT when there is nothing).
int removeFileIn(const Folder& folder, const std::string& name);

// Deletes the regular files in `folder` whose names `matches` accepts (links and folders stay).
// Returns how many went.
std::size_t removeFilesIn(const Folder& folder, const std::function<bool(const std::string&)>& matches);

// True when `name` is a temporary file that writeFileAtomicallyIn() makes for a file whose name
// `isOwn` accepts: "." + that name + "." + six letters or digits. One that is still there was left
// by a write that never finished (the process was killed, or the disk filled).
bool isAtomicWriteLeftover(const std::string& name, const std::function<bool(const std::string&)>& isOwn);

// A point where a test may stop the process to kill it there: when the environment variable
// ZV_TEST_STOP_AT is `step` + ":" + `detail` (or a prefix of it followed by "*"), the process
// stops itself with SIGSTOP. Nothing happens otherwise.
void reachStep(const std::string& step, const std::string& detail);

} // namespace zv::posix
