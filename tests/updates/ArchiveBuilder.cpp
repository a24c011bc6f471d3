/*
 * Turns plain entry descriptions into zstd-compressed tar files, so that tests can feed an
 * unpacker ordinary app bundles as well as entries it has to refuse. The small helpers and
 * appEntries produce TarEntry values, tests reorder, replace or extend them, and writeTarZst
 * stores the list exactly in the given order. Paths, modes and link targets are not checked on the
 * way, because a hostile entry must reach the archive unchanged.
 */
#include "ArchiveBuilder.h"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace zv::updates::testing {

TarEntry fileEntry(std::string path, std::string content, unsigned mode)
{
    return { TarEntry::File, std::move(path), std::move(content), mode, "", 1'700'000'000 };
}

TarEntry linkEntry(std::string path, std::string target)
{
    return { TarEntry::Symlink, std::move(path), "", 0777, std::move(target), 1'700'000'000 };
}

TarEntry hardlinkEntry(std::string path, std::string target)
{
    // The target is the path of another archive entry, counted from the archive's root, whereas a
    // symlink's target is resolved from the link's own folder.
    return { TarEntry::Hardlink, std::move(path), "", 0644, std::move(target), 1'700'000'000 };
}

TarEntry specialEntry(TarEntry::Kind kind, std::string path)
{
    return { kind, std::move(path), "", 0644, "", 1'700'000'000 };
}

// Duplicates stay in the archive and order is preserved, which cases such as a link followed by a
// file written through it depend on. A file that cannot be opened throws.
void writeTarZst(const std::string& path, const std::vector<TarEntry>& entries)
{
    archive* writer = archive_write_new();
    archive_write_set_format_pax_restricted(writer);
    archive_write_add_filter_zstd(writer);
    if (archive_write_open_filename(writer, path.c_str()) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(writer));
    for (const auto& item : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.path.c_str());
        archive_entry_set_mtime(entry, item.mtime, 0);
        archive_entry_set_perm(entry, item.mode);
        switch (item.kind) {
        case TarEntry::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            // Tar stores the length in the header ahead of the data, so the size must be known
            // before archive_write_header runs.
            archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
            break;
        case TarEntry::Folder:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case TarEntry::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, item.target.c_str());
            break;
        case TarEntry::Hardlink:
            // A hard link is a regular file with a link target. It carries no data of its own, so
            // content is ignored for this kind.
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, item.target.c_str());
            break;
        case TarEntry::CharDevice:
            archive_entry_set_filetype(entry, AE_IFCHR);
            // The device number goes into the header alone; no device node is made on the machine
            // that writes the archive.
            archive_entry_set_rdev(entry, makedev(1, 3));
            break;
        case TarEntry::Fifo:
            archive_entry_set_filetype(entry, AE_IFIFO);
            break;
        }
        archive_write_header(writer, entry);
        if (item.kind == TarEntry::File && !item.content.empty())
            archive_write_data(writer, item.content.data(), item.content.size());
        archive_entry_free(entry);
    }
    // Closing writes the end of the tar and flushes the zstd stream; a reader would find a
    // truncated file before this.
    archive_write_close(writer);
    archive_write_free(writer);
}

std::string infoPlist(
    const std::string& identifier, const std::string& version, std::int64_t build, const std::string& executable)
{
    // The values are inserted without XML escaping, so callers must pass text free of characters
    // such as & and <.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\"><dict>\n"
           "<key>CFBundleIdentifier</key><string>"
        + identifier + "</string>\n<key>CFBundleShortVersionString</key><string>" + version
        + "</string>\n<key>CFBundleVersion</key><string>" + std::to_string(build)
        + "</string>\n<key>CFBundleExecutable</key><string>" + executable + "</string>\n</dict></plist>\n";
}

std::vector<TarEntry> appEntries(const std::string& bundleName, const std::string& identifier,
    const std::string& version, std::int64_t build, const std::string& executable)
{
    // Tests change entries by position: index 2 is Info.plist and index 4 the executable.
    // Resources and engine have no folder entries, so an unpacker must create them as parents. The
    // odd modes (0700, 0600, 04755, 0640) and the distinct times make it visible which ones
    // survive unpacking.
    return {
        { TarEntry::Folder, bundleName + "/", "", 0755, "", 1'700'000'100 },
        { TarEntry::Folder, bundleName + "/Contents/", "", 0700, "", 1'700'000'200 },
        { TarEntry::File, bundleName + "/Contents/Info.plist", infoPlist(identifier, version, build, executable), 0600,
            "", 1'700'000'300 },
        { TarEntry::Folder, bundleName + "/Contents/MacOS/", "", 0755, "", 1'700'000'400 },
        { TarEntry::File, bundleName + "/Contents/MacOS/" + executable, "#!/bin/sh\necho \"$@\" > \"$0.args\"\n", 04755,
            "", 1'700'000'500 },
        { TarEntry::File, bundleName + "/Contents/Resources/engine/model.bin", std::string(3000, 'm'), 0640, "",
            1'700'000'600 },
        { TarEntry::Symlink, bundleName + "/Contents/Resources/current", "", 0777, "engine", 1'700'000'700 },
    };
}

} // namespace zv::updates::testing
