#include "VyrCapture/Source/BinaryWrite.h"

namespace VyrCapture {

void makeBinaryFileHeader(double startTime, char header[kBinaryFileHeaderSize])
{
    // identifier with its zero byte, three fill bytes (zeros), version, start time
    std::memset(header, 0, kBinaryFileHeaderSize);
    std::memcpy(header, s_uniqueBinaryFileHeaderID, sizeof(s_uniqueBinaryFileHeaderID));
    const int32_t version = kBinaryFileVersion;
    std::memcpy(header + kBinaryFileVersionOffset, &version, sizeof(version));
    std::memcpy(header + kBinaryFileStartTimeOffset, &startTime, sizeof(startTime));
}

}  // namespace VyrCapture
