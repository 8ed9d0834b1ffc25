/*
 * Puts "%" before a word and writes both as one output line.
 */
#include "VyrCapture/Source/StatusLine.h"

#include "platform/foundation/StandardOutput.h"

namespace VyrCapture {

void printStatusLine(const std::string& word)
{
    PlatformFoundation::writeStandardOutputLine('%' + word);
}

}  // namespace VyrCapture
