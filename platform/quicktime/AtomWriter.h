// Big-endian byte building for QuickTime atoms (internal to the layer).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qtfile {

class AtomWriter {
public:
    std::vector<uint8_t> bytes;

    void u8(uint8_t v) { bytes.push_back(v); }
    void u16(uint16_t v)
    {
        u8(uint8_t(v >> 8));
        u8(uint8_t(v));
    }
    void u32(uint32_t v)
    {
        u16(uint16_t(v >> 16));
        u16(uint16_t(v));
    }
    void u64(uint64_t v)
    {
        u32(uint32_t(v >> 32));
        u32(uint32_t(v));
    }
    void fourcc(const char* s) { append(s, 4); }
    void zeros(size_t n) { bytes.insert(bytes.end(), n, 0); }
    void append(const void* p, size_t n)
    {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + n);
    }
    void append(const std::vector<uint8_t>& v) { bytes.insert(bytes.end(), v.begin(), v.end()); }

    // Opens an atom: writes a size placeholder and the type; returns the
    // position to give to end().
    size_t begin(const char* type)
    {
        size_t pos = bytes.size();
        u32(0);
        fourcc(type);
        return pos;
    }
    // Opens a full atom (version and flags after the type).
    size_t beginFull(const char* type, uint8_t version, uint32_t flags)
    {
        size_t pos = begin(type);
        u32((uint32_t(version) << 24) | (flags & 0xFFFFFF));
        return pos;
    }
    void end(size_t pos) { put32(pos, uint32_t(bytes.size() - pos)); }
    void put32(size_t pos, uint32_t v)
    {
        bytes[pos] = uint8_t(v >> 24);
        bytes[pos + 1] = uint8_t(v >> 16);
        bytes[pos + 2] = uint8_t(v >> 8);
        bytes[pos + 3] = uint8_t(v);
    }
    size_t size() const { return bytes.size(); }
};

inline uint32_t readBE32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void writeBE16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

inline void writeBE32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// An MPEG-4 descriptor: tag, length in one to four 7-bit bytes, body.
inline void writeDescriptor(AtomWriter& w, uint8_t tag, const std::vector<uint8_t>& body)
{
    w.u8(tag);
    size_t n = body.size();
    if (n < 0x80) {
        w.u8(uint8_t(n));
    } else {
        w.u8(uint8_t(0x80 | ((n >> 21) & 0x7F)));
        w.u8(uint8_t(0x80 | ((n >> 14) & 0x7F)));
        w.u8(uint8_t(0x80 | ((n >> 7) & 0x7F)));
        w.u8(uint8_t(n & 0x7F));
    }
    w.append(body);
}

// The file form of a sample description held in memory form: the fixed
// fields of the description for the media type turned big-endian, the bytes
// after them (extension atoms, already big-endian) copied. Defined in
// SampleDescriptions.cpp.
std::vector<uint8_t> fileFormOfDescription(uint32_t mediaType, const uint8_t* desc, size_t size);

}  // namespace qtfile
