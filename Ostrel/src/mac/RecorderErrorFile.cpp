/*
 * Saves a recorder error as an XML property list in the user's private temporary folder. The
 * overload without a path looks the path up and hands over to the one with a path, which adds just
 * the keys that have a value; failure of either step comes back as false.
 */
#include "Ostrel/src/mac/RecorderErrorFile.h"

#include "platform/foundation/Paths.h"
#include "platform/foundation/PropertyList.h"

namespace Ostrel {

std::string recorderErrorFilePath(std::string* reason)
{
    const std::string folder = PlatformFoundation::privateTemporaryDirectory(reason);
    return folder.empty() ? std::string() : PlatformFoundation::appendPathComponent(folder, "recorderError.txt");
}

bool writeRecorderErrorFile(const RecorderError& error, std::string* reason)
{
    const std::string path = recorderErrorFilePath(reason);
    // An empty path stops here, so nothing is written and the reason stays as the path lookup left
    // it.
    return !path.empty() && writeRecorderErrorFile(path, error, reason);
}

bool writeRecorderErrorFile(const std::string& path, const RecorderError& error, std::string* reason)
{
    using PlatformFoundation::PlistValue;
    PlistValue dictionary = PlistValue::dictionary();
    // Tests for presence, not for zero: an errorCode of 0 is written.
    if (error.errorCode) {
        dictionary.set("errorCode", PlistValue::integer(*error.errorCode));
    }
    if (error.localizedError) {
        dictionary.set("localizedError", PlistValue::string(*error.localizedError));
    }
    if (error.localizedRecovery) {
        dictionary.set("localizedRecovery", PlistValue::string(*error.localizedRecovery));
    }
    return PlatformFoundation::writePropertyListFile(path, dictionary, PlatformFoundation::PlistFormat::Xml, reason);
}

std::string localizedString(const std::string& key)
{
    return key;
}

}  // namespace Ostrel
