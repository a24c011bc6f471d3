#pragma once

#include "platform/Error.h"
#include "platform/Updater.h"

#include <cstdint>

namespace zv::updates {

// The engine's failure codes. Each has one fixed sentence (see updateError()).
enum UpdateCode : std::int64_t {
    kNoNumericBuild = 4001,
    kNotInAppFolder = 4003,
    kServerSilent = 4011,
    kBadStatus = 4012,
    kFeedRedirected = 4013,
    kFeedTooLarge = 4014,
    kSecureConnectionFailed = 4015,
    kServerUnreachable = 4016,
    kConnectionLost = 4017,
    kFeedUnreadable = 4020,
    kBadSignature = 4021,
    kFeedExpired = 4022,
    kFeedRolledBack = 4023,
    kOtherProcessor = 4024,
    kDownloadEndedEarly = 4031,
    kDownloadTooLarge = 4032,
    kChecksumMismatch = 4033,
    kNoDiskSpace = 4034,
    kDownloadRedirectRefused = 4035,
    kEntryNotAllowed = 4040,
    kArchiveDamaged = 4041,
    kUnpackedTooLarge = 4042,
    kNotAValidApp = 4043,
    kAppFolderNotChangeable = 4050,
    kInstallFailed = 4051,
    kQuitRefused = 4060,
    kNewBuildDidNotStart = 4062,
};

// The error for `code`; `status` fills in the HTTP status of kBadStatus.
platform::UpdateError updateError(std::int64_t code, int status = 0);

// The code of a transfer that failed with `error`: the time-outs, a failed secure connection and a
// server that cannot be reached have their own; anything else is `otherwise`.
std::int64_t transportFailureCode(const platform::Error& error, std::int64_t otherwise);

} // namespace zv::updates
