/*
 * Claims the path, opens the file, writes the time and the rectangle, then closes it. A refused
 * claim throws before the open, while a failed open skips the writes and still reaches close(),
 * whose result decides about the second exception.
 */
#include "VyrCapture/Source/RecordingRegionFile.h"

#include <cerrno>
#include <cstring>
#include <ostream>

#include "VyrCapture/Source/BinaryWrite.h"
#include "VyrCapture/Source/StreamFile.h"
#include "foundation/VyrException.h"

namespace VyrCapture {

void writeRecordingRegionFile(const std::string& path, double x, double y, uint32_t width, uint32_t height,
                              ClaimedFiles* claims)
{
    StreamFileBuf file;
    std::ostream out(&file);
    // Claimed first: a file of another user is never written into.
    std::string reason;
    if (!file.claim(path, &reason, claims)) {
        throw VyrException(reason);
    }
    if (file.open(path)) {
        binaryWrite<double>(0.0, &out);
        // The doubles and integers are narrowed to f32 here: four of them make 16 bytes, which
        // with the 8-byte time give the 24 of kRecordingRegionFileSize.
        CGRect region;
        region.origin.x = static_cast<float>(x);
        region.origin.y = static_cast<float>(y);
        region.size.width = static_cast<float>(width);
        region.size.height = static_cast<float>(height);
        binaryWrite<CGRect>(region, &out);
    }
    if (!file.close()) {
        throw VyrException("Could not write the recording region file " + path + ": " + std::strerror(file.error()));
    }
}

}  // namespace VyrCapture
