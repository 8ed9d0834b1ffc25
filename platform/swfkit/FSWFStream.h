// A growing byte buffer that SWF structures are written into: bytes and
// little-endian numbers, and bit fields packed most significant bit first as
// the SWF format lays them out. A byte operation first completes a partial
// byte of bit fields with zero bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class FSWFStream {
public:
    FSWFStream() = default;

    void WriteByte(uint32_t value);
    void WriteWord(uint32_t value);   // 16 bits, little-endian
    void WriteDWord(uint32_t value);  // 32 bits, little-endian
    void WriteBytes(const void* data, size_t count);
    // The low `count` bits of value, most significant first (count 0..32).
    void WriteBits(uint32_t value, int count);
    // Completes a partial byte with zero bits.
    void FlushBits();

    // Appends the whole of another stream (its partial byte completed).
    void Append(FSWFStream& other);
    // Appends one tag: a short header (code x 64 + length) when the length is
    // below 63 and no long header is asked for, else code x 64 + 63 and a
    // 32-bit length; then the body's bytes.
    void AppendTag(uint16_t code, uint32_t length, FSWFStream* body, bool forceLongHeader = false);

    // Bytes written so far, a partial byte counted as one.
    size_t Size() const { return m_bytes.size() + (m_bitCount > 0 ? 1 : 0); }
    // The bytes, a partial byte completed first.
    const std::vector<uint8_t>& Memory();
    void Clear();

    // Bits a field needs: unsigned, or signed in two's complement.
    static int UnsignedBits(uint32_t value);
    static int SignedBits(int32_t value);

private:
    std::vector<uint8_t> m_bytes;
    uint32_t m_bitBuffer = 0;
    int m_bitCount = 0;
};

// The empty variadic function: stands where a check would otherwise stop the
// program, and does nothing.
void nothing(...);
