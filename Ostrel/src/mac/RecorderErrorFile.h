#pragma once

#include <optional>
#include <string>

namespace Ostrel {

// The error that the supervising application shows: written as the property
// list "recorderError.txt" in the temporary folder of this user alone (see
// PlatformFoundation::privateTemporaryDirectory), so that no other user's file
// stands in its way. Absent keys are not written.
struct RecorderError {
    std::optional<int> errorCode;                  // "errorCode"
    std::optional<std::string> localizedError;     // "localizedError"
    std::optional<std::string> localizedRecovery;  // "localizedRecovery"
};

// The "errorCode" of the errors about a disk without enough free space.
constexpr int kNoFreeSpaceErrorCode = 1;

// The user's private temporary folder with "recorderError.txt" appended;
// empty, with the reason, when that folder cannot be had.
std::string recorderErrorFilePath(std::string* reason = nullptr);

// Writes the error as an XML property-list dictionary, replacing an earlier
// file. The file is never written through a symbolic link. Returns false with
// a reason when it cannot be written.
bool writeRecorderErrorFile(const RecorderError& error, std::string* reason = nullptr);
// The same at the given path.
bool writeRecorderErrorFile(const std::string& path, const RecorderError& error, std::string* reason = nullptr);

// The text for a message key; without a translation the key itself.
std::string localizedString(const std::string& key);

}  // namespace Ostrel
