/*
 * Records a recording error as a small property list in the user's private temporary folder and
 * builds the message texts for a disconnected device. The dictionary is filled first, then the
 * folder is looked up, then the file is written; a failure in either of the last two steps is
 * logged with its reason and ends in false.
 */
#include "VyrCapture/Source/CaptureErrorFile.h"

#include "platform/foundation/Paths.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/SystemLog.h"

namespace VyrCapture {

bool writeCaptureErrorFile(int code, const std::string& description, const std::string& recovery)
{
    using PlatformFoundation::PlistValue;
    PlistValue dictionary = PlistValue::dictionary();
    dictionary.set("errorCode", PlistValue::integer(code));
    dictionary.set("localizedError", PlistValue::string(description));
    // An empty recovery leaves the key out altogether, so a reader must allow for its absence.
    if (!recovery.empty())
        dictionary.set("localizedRecovery", PlistValue::string(recovery));
    // In the user's own temporary folder, where no other user's file is in
    // the way (the recording API writes it there too).
    std::string reason;
    const std::string folder = PlatformFoundation::privateTemporaryDirectory(&reason);
    if (folder.empty()) {
        PlatformFoundation::SystemLog("the recorder error file cannot be written: %s", reason.c_str());
        return false;
    }
    const std::string path = PlatformFoundation::appendPathComponent(folder, "recorderError.txt");
    // The content is an XML property list despite the .txt name.
    if (PlatformFoundation::writePropertyListFile(path, dictionary, PlatformFoundation::PlistFormat::Xml, &reason))
        return true;
    PlatformFoundation::SystemLog("the recorder error file %s cannot be written: %s", path.c_str(), reason.c_str());
    return false;
}

std::string deviceDisconnectedDescription(const std::string& displayName)
{
    return "Recording stopped because the device \"" + displayName + "\" was turned off or disconnected.";
}

std::string deviceDisconnectedRecovery(const std::string& displayName)
{
    return "Try turning on or reconnecting the device \"" + displayName + "\" and try recording again.";
}

}  // namespace VyrCapture
