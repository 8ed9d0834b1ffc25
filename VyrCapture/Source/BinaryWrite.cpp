#include "VyrCapture/Source/BinaryWrite.h"

namespace VyrCapture {

const char s_uniqueBinaryFileHeaderID[5] = {'b', 'n', 'f', 'h', '\0'};

void makeBinaryFileHeader(double startTime, char header[kBinaryFileHeaderSize]) {
    // identifier with its zero byte, three fill bytes (zeros), version, start time
    std::memset(header, 0, kBinaryFileHeaderSize);
    std::memcpy(header, s_uniqueBinaryFileHeaderID, sizeof(s_uniqueBinaryFileHeaderID));
    const int32_t version = kBinaryFileVersion;
    std::memcpy(header + 8, &version, sizeof(version));
    std::memcpy(header + 12, &startTime, sizeof(startTime));
}

}  // namespace VyrCapture
