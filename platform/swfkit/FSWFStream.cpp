/*
 * Collects bytes in a vector while bit fields gather in a small side buffer that moves over
 * whenever eight bits are complete. Byte writes flush that buffer first, so bits and bytes keep
 * their order; runs of bit fields must not be interrupted by a byte write unless padding is wanted
 * there.
 */
#include "platform/swfkit/FSWFStream.h"

void nothing(...) {}

void FSWFStream::WriteByte(uint32_t value)
{
    FlushBits();
    m_bytes.push_back(static_cast<uint8_t>(value));
}

void FSWFStream::WriteWord(uint32_t value)
{
    FlushBits();
    m_bytes.push_back(static_cast<uint8_t>(value));
    m_bytes.push_back(static_cast<uint8_t>(value >> 8));
}

void FSWFStream::WriteDWord(uint32_t value)
{
    FlushBits();
    for (int i = 0; i < 4; ++i) {
        m_bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

void FSWFStream::WriteBytes(const void* data, size_t count)
{
    FlushBits();
    const uint8_t* p = static_cast<const uint8_t*>(data);
    m_bytes.insert(m_bytes.end(), p, p + count);
}

// Bits left over stay for the next call: writing 5 in 3 bits and then flushing gives 10100000, or
// 0xA0.
void FSWFStream::WriteBits(uint32_t value, int count)
{
    for (int i = count - 1; i >= 0; --i) {
        m_bitBuffer = (m_bitBuffer << 1) | ((value >> i) & 1u);
        if (++m_bitCount == 8) {
            m_bytes.push_back(static_cast<uint8_t>(m_bitBuffer));
            m_bitBuffer = 0;
            m_bitCount = 0;
        }
    }
}

void FSWFStream::FlushBits()
{
    if (m_bitCount > 0) {
        m_bytes.push_back(static_cast<uint8_t>(m_bitBuffer << (8 - m_bitCount)));
        m_bitBuffer = 0;
        m_bitCount = 0;
    }
}

void FSWFStream::Append(FSWFStream& other)
{
    const std::vector<uint8_t>& data = other.Memory();
    WriteBytes(data.data(), data.size());
}

void FSWFStream::AppendTag(uint16_t code, uint32_t length, FSWFStream* body, bool forceLongHeader)
{
    // A length field of 63 marks the long form, so 62 is the longest short body. For tag code 2,
    // length 62 gives BE 00, and length 63 gives BF 00 3F 00 00 00.
    if (length < 63 && !forceLongHeader) {
        WriteWord(static_cast<uint32_t>(code) * 64 + length);
    } else {
        WriteWord(static_cast<uint32_t>(code) * 64 + 63);
        WriteDWord(length);
    }
    if (body != nullptr) {
        Append(*body);
    }
}

const std::vector<uint8_t>& FSWFStream::Memory()
{
    FlushBits();
    return m_bytes;
}

void FSWFStream::Clear()
{
    m_bytes.clear();
    m_bitBuffer = 0;
    m_bitCount = 0;
}

int FSWFStream::UnsignedBits(uint32_t value)
{
    int n = 0;
    while (value != 0) {
        ++n;
        value >>= 1;
    }
    return n;
}

int FSWFStream::SignedBits(int32_t value)
{
    if (value == 0) {
        return 0;
    }
    // Negative values are inverted to count the bits that differ from the sign: 256 needs 10 bits,
    // -256 needs 9 and -1 needs 1.
    const uint32_t magnitude = value < 0 ? ~static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    return UnsignedBits(magnitude) + 1;
}
