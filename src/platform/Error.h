#pragma once

#include <expected>
#include <string>
#include <utility>

namespace zv::platform {

// An error as the application sees it: a domain, a numeric code and a sentence for the user.
// The backends map their own failures onto this; where a meaning has a fixed number the same
// number is used by every backend (see the constants below), otherwise the platform's own code
// (errno for files, the WebKit/GIO code for loads) is kept.
struct Error {
    std::string domain;
    long code = 0;
    std::string localizedDescription;

    bool isCancelled() const { return code == kCancelled; }

    // A load or download the application (or the user) cancelled.
    static constexpr long kCancelled = -999;
    // A file could not be written for lack of permission (EACCES, EPERM, ELOOP on O_NOFOLLOW).
    static constexpr long kNoPermissionToWrite = 513;
    // A file or folder that should exist does not (ENOENT).
    static constexpr long kNoSuchFile = 4;
    // A file could not be written because its disk is full (ENOSPC, EDQUOT).
    static constexpr long kOutOfSpace = 640;
    // A request that got no answer in time.
    static constexpr long kTimedOut = -1001;
    // No connection could be made: refused, no such host, or no route to it.
    static constexpr long kCannotConnect = -1004;
    // The secure connection failed: an untrusted or invalid certificate, or a failed handshake.
    static constexpr long kSecureConnectionFailed = -1200;
    // A transfer ended because one of the caller's own callbacks failed (threw).
    static constexpr long kCallbackFailed = -1;

    static constexpr const char* kFileDomain = "File";
    static constexpr const char* kPosixDomain = "POSIX";
    static constexpr const char* kNetworkDomain = "Network";
    static constexpr const char* kWebDomain = "Web";
};

template <typename T> using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string domain, long code, std::string description)
{
    return std::unexpected<Error>(Error { std::move(domain), code, std::move(description) });
}

// The error for a failed file operation, from its errno. EACCES, EPERM and ELOOP become
// kNoPermissionToWrite, ENOENT kNoSuchFile and ENOSPC and EDQUOT kOutOfSpace, each with its code's
// standard text and without the path; anything else keeps errno in the POSIX domain and names the
// path.
Error fileError(int errnoValue, const std::string& path);

} // namespace zv::platform
