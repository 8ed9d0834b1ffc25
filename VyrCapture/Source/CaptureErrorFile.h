#pragma once

#include <string>

namespace VyrCapture {

// The code of the error that tells of a device turned off or disconnected.
constexpr int kDeviceDisconnectedErrorCode = 1203;

// Writes the recorder error file "recorderError.txt" in the user's private
// temporary folder (PlatformFoundation::privateTemporaryDirectory; never
// through a symbolic link): "errorCode", "localizedError" and,
// when not empty, "localizedRecovery". False when it cannot be written (the
// reason is logged).
bool writeCaptureErrorFile(int code, const std::string& description, const std::string& recovery);

// The texts of a disconnected device, formatted with its display name.
std::string deviceDisconnectedDescription(const std::string& displayName);
std::string deviceDisconnectedRecovery(const std::string& displayName);

}  // namespace VyrCapture
