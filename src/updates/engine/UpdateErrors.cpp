/*
 * Maps the engine's failure codes to the fixed sentences that go into an error, and transport
 * errors to those codes. A failed transfer first passes through transportFailureCode() to get a
 * code, and updateError() then pairs that code with its text from describe(). Nothing here keeps
 * state, so the calls do not depend on each other.
 */
#include "UpdateErrors.h"

#include <string>

namespace zv::updates {

namespace {

// Several codes may share one sentence, so the numeric code, not the text, tells such failures
// apart. Only kBadStatus reads `status`.
std::string describe(std::int64_t code, int status)
{
    switch (code) {
    case kNoNumericBuild:
        return "This build has no numeric build number.";
    case kNotInAppFolder:
        return "The app is not running from its app folder.";
    case kServerSilent:
        return "The update server stopped answering.";
    case kBadStatus:
        return "The update server answered with status " + std::to_string(status) + ".";
    case kSecureConnectionFailed:
        return "A secure connection to the update server could not be made.";
    case kServerUnreachable:
        return "The update server could not be reached.";
    case kConnectionLost:
        return "The connection to the update server was lost.";
    case kFeedRedirected:
        return "The update feed was redirected.";
    case kFeedTooLarge:
    case kFeedUnreadable:
        return "The update feed could not be read.";
    case kBadSignature:
        return "The update feed’s signature is not valid.";
    case kFeedExpired:
        return "The update feed has expired.";
    case kFeedRolledBack:
        return "The update feed is older than one already seen.";
    case kOtherProcessor:
        return "The update is for another processor.";
    case kDownloadEndedEarly:
        return "The download ended early.";
    case kDownloadTooLarge:
    case kUnpackedTooLarge:
        return "The update is larger than its signed size.";
    case kChecksumMismatch:
        return "The download does not match its signed checksum.";
    case kNoDiskSpace:
        return "There is not enough free disk space.";
    case kDownloadRedirectRefused:
        return "The download was redirected to an address that is not allowed.";
    case kEntryNotAllowed:
        return "The update archive holds an entry that is not allowed.";
    case kArchiveDamaged:
    case kNotAValidApp:
        return "The update archive is not a valid app.";
    case kAppFolderNotChangeable:
        return "The app folder cannot be changed here.";
    case kInstallFailed:
        return "The update could not be installed.";
    case kQuitRefused:
        return "The app did not close, so the update was not installed.";
    case kNewBuildDidNotStart:
        return "The new version did not start, so this version was kept.";
    // `code` is a plain integer, not the enum, so the compiler does not warn about a code that has
    // no case; it gets this general sentence.
    default:
        return "The update failed.";
    }
}

} // namespace

// updateError(kBadStatus, 503) ends in "status 503."; with the argument left out, the same code
// would read "status 0.".
platform::UpdateError updateError(std::int64_t code, int status)
{
    return platform::UpdateError { code, describe(code, status) };
}

std::int64_t transportFailureCode(const platform::Error& error, std::int64_t otherwise)
{
    switch (error.code) {
    case platform::Error::kTimedOut:
        return kServerSilent;
    case platform::Error::kSecureConnectionFailed:
        return kSecureConnectionFailed;
    case platform::Error::kCannotConnect:
        return kServerUnreachable;
    // The caller's own code comes back unchanged: with `otherwise` as kConnectionLost, a time-out
    // still gives kServerSilent, but an unlisted error gives kConnectionLost.
    default:
        return otherwise;
    }
}

} // namespace zv::updates
