// The metadata stream files: the one description of their layout, which the
// writer (BinaryWrite.h, BinaryWriter.h) and the reader (BinaryReader.h) both
// follow.
//
// A stream file is a 20-byte header followed by records of one value type until
// the end of the file; no count, terminator or record length. Every field is
// little-endian (i32 two's complement, u32 unsigned, f32 and f64 IEEE 754):
//
//   header  offset 0   char[5] "bnfh" and a zero byte
//           offset 5   3 fill bytes (written as zeros, ignored when read)
//           offset 8   i32 version, 1 (ignored when read)
//           offset 12  f64 start time (absolute-time seconds at the writer's start)
//   record  f64 time (seconds, on the start time's clock), then one payload:
//             int             i32
//             CGPoint         f32 x, f32 y
//             CGRect          f32 x, f32 y, f32 width, f32 height
//             std::string     count n, then n bytes (no terminator)
//             DirtyRectArray  count n, then n CGRect payloads
//
// A count is 32 bits from 0 to kBinaryFileMaxCount, so it reads the same as
// an i32 or a u32: the writer never writes more (a longer text is cut), and
// the reader takes a larger count, or one that runs past the end of the data,
// as the end of the stream.
//
// The reader also takes a file without the header (the recording-region file
// has none): it starts with its first record, whose time is then the start time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace VyrCapture {

// The identifier at the start of every stream file, with its zero byte.
inline constexpr char s_uniqueBinaryFileHeaderID[5] = {'b', 'n', 'f', 'h', '\0'};

inline constexpr int32_t kBinaryFileVersion = 1;
inline constexpr std::size_t kBinaryFileHeaderSize = 20;
inline constexpr std::size_t kBinaryFileVersionOffset = 8;
inline constexpr std::size_t kBinaryFileStartTimeOffset = 12;
inline constexpr uint32_t kBinaryFileMaxCount = 0x7fffffffu;

}  // namespace VyrCapture
