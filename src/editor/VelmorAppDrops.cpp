/*
 * Routes files dropped on the editor. A drop of several paths, of a folder first, or made while
 * the page reports batch mode goes to dispatchPaths; a single other path goes to receiveDrop.
 * There the full path is written to a ticket file in the support folder, and the page is told only
 * the ticket, the last path component and the size. The routing waits for the page's answer, so
 * receiveDrop checks the web view again.
 */
#include "app/VelmorApp.h"

#include "editor/PageEvents.h"
#include "platform/posix/SafeFolders.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zv {

namespace {

constexpr const char* kBatchModeQuestion = "window.pennakorBatchMode === true";
constexpr const char* kUnreadableDropMessage = "Could not read the dropped file";
// Paths are bytes on this system; the page and the ticket carry text.
constexpr const char* kNameNotText = "The file’s name or folder is not valid UTF-8 text.";

bool isDirectory(const std::string& path)
{
    // lstat makes a link to a folder count as no folder; a failed lookup also gives false.
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string lowerCased(std::string text)
{
    // Taking unsigned char matters: tolower is undefined for negative values, which bytes above
    // 127 can be as plain char.
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

std::string lastPathComponent(std::string path)
{
    // "/a/b//" is cut to "/a/b" and yields "b"; the size test keeps "/" whole instead of emptying
    // it.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    auto slash = path.find_last_of('/');
    return slash == std::string::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

// Writes `text` as `name` in `folder` atomically, owner-only from the start; nothing is left behind
// on failure.
platform::Result<void> writeAtomically(
    const posix::Folder& folder, const std::string& path, const std::string& name, const std::string& text)
{
    // The write goes through the open folder; `path` only serves the error.
    if (int failure = posix::writeFileAtomicallyIn(folder, name, text, 0600, true))
        return std::unexpected(platform::fileError(failure, path));
    return {};
}

} // namespace

void VelmorApp::handleFileDrop(std::vector<std::string> paths)
{
    if (!m_webView)
        return;
    // Must run before `paths` is moved into the callback below.
    bool folderFirst = !paths.empty() && isDirectory(paths.front());
    // The page's answer holds the application object: the decision must be made even if every
    // other owner lets go meanwhile.
    auto self = shared_from_this();
    m_webView->evaluateJavaScript(
        kBatchModeQuestion, [self, paths = std::move(paths), folderFirst](platform::Result<nlohmann::json> answer) {
            // An error or a non-boolean answer counts as no batch mode.
            bool batchMode = answer && answer->is_boolean() && answer->get<bool>();
            if (paths.size() >= 2 || folderFirst || batchMode)
                self->dispatchPaths(paths, "pennakor-batch-drop", std::nullopt);
            else if (!paths.empty())
                self->receiveDrop(paths.front());
        });
}

void VelmorApp::receiveDrop(const std::string& path)
{
    if (!m_webView)
        return;
    // The drop is announced only to a page of the editor's own origin.
    auto url = m_webView->url();
    if (!url || !isLocal(*url))
        return;

    // Three outcomes: an error raises the alert, an empty optional ends silently, a statement is
    // run in the page.
    auto attempt = [&]() -> platform::Result<std::optional<std::string>> {
        // A symbolic link is looked at, not followed: only a regular file gets a ticket.
        struct stat status;
        if (::lstat(path.c_str(), &status) != 0)
            return std::unexpected(platform::fileError(errno, path));
        if (!S_ISREG(status.st_mode))
            return std::optional<std::string>();

        auto ticket = lowerCased(m_files.makeUuid());
        auto folderPath = support() + "/runtime/drops";
        // Tickets never follow a link out of the support folder.
        auto folder = posix::openFolderBelow(support(), "runtime/drops", true);
        if (!folder)
            return std::unexpected(folder.error());
        // Encoded before anything is written, so a path that is not text leaves no ticket file.
        auto content = compactJson({ { "path", path } });
        if (!content)
            return platform::fail(platform::Error::kFileDomain, EILSEQ, kNameNotText);
        auto fileName = ticket + ".json";
        auto filePath = folderPath + "/" + fileName;
        if (auto written = writeAtomically(*folder, filePath, fileName, *content); !written)
            return std::unexpected(written.error());
        if (::fchmodat(folder->descriptor(), fileName.c_str(), 0600, 0) != 0)
            return std::unexpected(platform::fileError(errno, filePath));

        nlohmann::json detail
            = { { "ticket", ticket }, { "name", lastPathComponent(path) }, { "size", (long long)status.st_size } };
        auto statement = pageEventStatement("pennakor-file-drop", detail);
        if (!statement)
            return platform::fail(platform::Error::kFileDomain, EILSEQ, kNameNotText);
        return statement;
    };

    auto outcome = attempt();
    if (!outcome) {
        platform::AlertSpec alert;
        alert.message = kUnreadableDropMessage;
        alert.informativeText = outcome.error().localizedDescription;
        m_platform.dialogs().runModalAlert(std::move(alert));
        return;
    }
    // The first dereference opens the Result, the second the optional.
    if (*outcome)
        m_webView->evaluateJavaScript(**outcome);
}

} // namespace zv
