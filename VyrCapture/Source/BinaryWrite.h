// Value serialisers of the metadata stream files, laid out as
// BinaryFileFormat.h describes.
//
// Nothing is returned and the stream state is not tested here (the file
// buffer keeps write failures).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include "VyrCapture/Source/BinaryFileFormat.h"
#include "VyrCapture/Source/DirtyRectArray.h"
#include "platform/foundation/CGGeometry.h"

static_assert(std::endian::native == std::endian::little, "the stream files are written from little-endian memory");

namespace VyrCapture {

// Fills the 20 header bytes for a stream that started at startTime.
void makeBinaryFileHeader(double startTime, char header[kBinaryFileHeaderSize]);

namespace detail {
template <class Raw> inline void writeRaw(Raw raw, std::ostream* out)
{
    char bytes[sizeof(Raw)];
    std::memcpy(bytes, &raw, sizeof(Raw));
    out->write(bytes, sizeof(Raw));
}
}  // namespace detail

template <class T> void binaryWrite(const T& value, std::ostream* out);

template <> inline void binaryWrite<double>(const double& value, std::ostream* out)
{
    detail::writeRaw<double>(value, out);
}

template <> inline void binaryWrite<int>(const int& value, std::ostream* out)
{
    detail::writeRaw<int32_t>(static_cast<int32_t>(value), out);
}

template <> inline void binaryWrite<CGPoint>(const CGPoint& value, std::ostream* out)
{
    const float fields[2] = {static_cast<float>(value.x), static_cast<float>(value.y)};
    out->write(reinterpret_cast<const char*>(fields), sizeof(fields));
}

template <> inline void binaryWrite<CGRect>(const CGRect& value, std::ostream* out)
{
    const float fields[4] = {static_cast<float>(value.origin.x), static_cast<float>(value.origin.y),
                             static_cast<float>(value.size.width), static_cast<float>(value.size.height)};
    out->write(reinterpret_cast<const char*>(fields), sizeof(fields));
}

template <> inline void binaryWrite<std::string>(const std::string& value, std::ostream* out)
{
    // A longer text than a count can hold is cut, so that the record stays
    // readable.
    std::size_t size = value.size();
    if (size > kBinaryFileMaxCount) {
        size = kBinaryFileMaxCount;
    }
    detail::writeRaw<int32_t>(static_cast<int32_t>(size), out);
    if (size > 0) {
        out->write(value.data(), static_cast<std::streamsize>(size));
    }
}

template <> inline void binaryWrite<DirtyRectArray>(const DirtyRectArray& value, std::ostream* out)
{
    detail::writeRaw<uint32_t>(value.count(), out);
    // The rectangles are four floats each, packed as the payload lays them out.
    static_assert(sizeof(CGRect) == 16 && sizeof(CGFloat) == 4, "CGRect is four packed floats");
    if (value.count() > 0) {
        out->write(reinterpret_cast<const char*>(value.rects()), static_cast<std::streamsize>(value.count()) * 16);
    }
}

}  // namespace VyrCapture
