#include "VyrCapture/Source/DeflateBlocks.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace VyrCapture {

namespace {

// The stream's bits, least significant bit of each byte first, through a
// 64-bit buffer. Reads past the end give zero bits; the walk checks its
// position against the length.
class BitReader {
public:
    BitReader(const unsigned char* data, size_t size) : m_data(data), m_size(size) {}

    // At least 32 bits in the buffer.
    void fill()
    {
        if (m_count >= 32)
            return;
        if (m_size - std::min(m_index, m_size) >= 8) {
            // Whole bytes up to 56 bits or more; the bits of the next byte
            // that come in too are read again, the same, later.
            uint64_t word;
            std::memcpy(&word, m_data + m_index, 8);
            m_buffer |= word << m_count;
            m_index += (63 - m_count) >> 3;
            m_count |= 56;
            return;
        }
        while (m_count <= 56) {
            const uint64_t byte = m_index < m_size ? m_data[m_index] : 0;
            m_buffer |= byte << m_count;
            ++m_index;
            m_count += 8;
        }
    }
    // The buffered bits after fill().
    uint64_t buffer() const { return m_buffer; }
    // Drops bits after fill() (at most 32).
    void drop(unsigned count)
    {
        m_buffer >>= count;
        m_count -= count;
    }
    uint32_t take(unsigned count)
    {
        fill();
        const uint32_t value = uint32_t(m_buffer & ((uint64_t(1) << count) - 1));
        drop(count);
        return value;
    }
    void alignToByte() { drop(m_count & 7); }
    // Steps over whole bytes from a byte boundary.
    void skipBytes(size_t count)
    {
        m_index = size_t(position() / 8) + count;
        m_buffer = 0;
        m_count = 0;
    }
    uint64_t position() const { return uint64_t(m_index) * 8 - m_count; }
    bool overran() const { return position() > uint64_t(m_size) * 8; }

private:
    const unsigned char* m_data;
    size_t m_size;
    size_t m_index = 0;  // the next byte to buffer
    uint64_t m_buffer = 0;
    unsigned m_count = 0;  // bits in the buffer
};

constexpr unsigned kMaxBits = 15;
constexpr unsigned kFastBits = 10;

// A canonical Huffman code: a table of the codes of up to kFastBits bits by
// their next bits in the stream, and the counts and symbols in code order
// for the longer ones.
class HuffmanCode {
public:
    // False for a code with more codes than its lengths allow.
    bool build(const uint8_t* lengths, unsigned count)
    {
        uint16_t perLength[kMaxBits + 1] = {};
        for (unsigned s = 0; s < count; ++s)
            ++perLength[lengths[s]];
        perLength[0] = 0;
        int left = 1;
        for (unsigned len = 1; len <= kMaxBits; ++len) {
            left = 2 * left - perLength[len];
            if (left < 0)
                return false;
        }
        uint16_t offsets[kMaxBits + 2] = {};
        for (unsigned len = 1; len <= kMaxBits; ++len)
            offsets[len + 1] = uint16_t(offsets[len] + perLength[len]);
        for (unsigned s = 0; s < count; ++s)
            if (lengths[s])
                m_symbols[offsets[lengths[s]]++] = uint16_t(s);
        std::memcpy(m_count, perLength, sizeof m_count);

        // The fast table, filled code by code in canonical order; an entry of
        // 0 sends the decoder to the long codes (or marks no code at all).
        std::memset(m_fast, 0, sizeof m_fast);
        uint32_t code = 0;
        unsigned index = 0;
        for (unsigned len = 1; len <= kFastBits; ++len) {
            for (unsigned n = 0; n < m_count[len]; ++n, ++code, ++index) {
                uint32_t reversed = 0;
                for (unsigned b = 0; b < len; ++b)
                    reversed |= ((code >> b) & 1) << (len - 1 - b);
                const uint16_t entry = uint16_t(m_symbols[index] << 4 | len);
                for (uint32_t i = reversed; i < (1u << kFastBits); i += 1u << len)
                    m_fast[i] = entry;
            }
            code <<= 1;
        }
        return true;
    }

    // The next symbol, or -1 for bits that are no code.
    [[gnu::always_inline]] int decode(BitReader& bits) const
    {
        bits.fill();
        const uint16_t entry = m_fast[bits.buffer() & ((1u << kFastBits) - 1)];
        if (entry) {
            bits.drop(entry & 15);
            return entry >> 4;
        }
        return decodeLong(bits);
    }

private:
    // Bit by bit through the counts of each length.
    [[gnu::noinline]] int decodeLong(BitReader& bits) const
    {
        const uint64_t next = bits.buffer();
        int code = 0, first = 0, index = 0;
        for (unsigned len = 1; len <= kMaxBits; ++len) {
            code |= int((next >> (len - 1)) & 1);
            const int count = m_count[len];
            if (code - count < first) {
                bits.drop(len);
                return m_symbols[index + (code - first)];
            }
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        return -1;
    }

    uint16_t m_fast[1u << kFastBits];
    uint16_t m_count[kMaxBits + 1];
    uint16_t m_symbols[288];
};

// Extra bits of the length symbols 257..285 and of the distance symbols.
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Steps over the symbols of a Huffman-coded block up to its end code (on a
// copy of the reader, which the compiler keeps in registers).
bool skipCodedBlock(BitReader& reader, const HuffmanCode& literals, const HuffmanCode& distances)
{
    BitReader bits = reader;
    for (;;) {
        // Bits past the end read as zeros, which could decode for ever.
        if (bits.overran())
            return false;
        const int symbol = literals.decode(bits);
        if (symbol < 0 || symbol > 285)
            return false;
        if (symbol < 256)
            continue;
        if (symbol == 256)
            break;
        bits.take(kLengthExtra[symbol - 257]);
        const int distance = distances.decode(bits);
        if (distance < 0 || distance > 29)
            return false;
        bits.take(kDistanceExtra[distance]);
    }
    reader = bits;
    return true;
}

// Reads a dynamic block's code lengths and builds its two codes.
bool readDynamicCodes(BitReader& bits, HuffmanCode& literals, HuffmanCode& distances)
{
    static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    const unsigned literalCount = bits.take(5) + 257;
    const unsigned distanceCount = bits.take(5) + 1;
    const unsigned lengthCodeCount = bits.take(4) + 4;
    if (literalCount > 286 || distanceCount > 30)
        return false;
    uint8_t lengthCodeLengths[19] = {};
    for (unsigned i = 0; i < lengthCodeCount; ++i)
        lengthCodeLengths[kOrder[i]] = uint8_t(bits.take(3));
    HuffmanCode lengthCode;
    if (!lengthCode.build(lengthCodeLengths, 19))
        return false;
    uint8_t lengths[286 + 30] = {};
    const unsigned total = literalCount + distanceCount;
    for (unsigned i = 0; i < total;) {
        const int symbol = lengthCode.decode(bits);
        if (symbol < 0)
            return false;
        if (symbol < 16) {
            lengths[i++] = uint8_t(symbol);
            continue;
        }
        unsigned repeat = 0;
        uint8_t value = 0;
        if (symbol == 16) {
            if (i == 0)
                return false;
            value = lengths[i - 1];
            repeat = 3 + bits.take(2);
        } else if (symbol == 17) {
            repeat = 3 + bits.take(3);
        } else {
            repeat = 11 + bits.take(7);
        }
        if (i + repeat > total)
            return false;
        while (repeat--)
            lengths[i++] = value;
    }
    if (lengths[256] == 0 || bits.overran())
        return false;
    return literals.build(lengths, literalCount) && distances.build(lengths + literalCount, distanceCount);
}

struct FixedCodes {
    HuffmanCode literals, distances;
    FixedCodes()
    {
        uint8_t lengths[288];
        for (unsigned s = 0; s < 288; ++s)
            lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        literals.build(lengths, 288);
        uint8_t distanceLengths[30];
        std::memset(distanceLengths, 5, sizeof distanceLengths);
        distances.build(distanceLengths, 30);
    }
};

}  // namespace

bool openFinalBlock(std::vector<unsigned char>& stream)
{
    static const FixedCodes fixed;
    BitReader bits(stream.data(), stream.size());
    HuffmanCode literals, distances;
    uint64_t lastHeader = 0;
    for (bool final = false; !final;) {
        lastHeader = bits.position();
        final = bits.take(1) != 0;
        const uint32_t type = bits.take(2);
        if (type == 0) {
            bits.alignToByte();
            const uint32_t length = bits.take(16);
            if ((length ^ bits.take(16)) != 0xFFFF)
                return false;
            bits.skipBytes(length);
        } else if (type == 1) {
            if (!skipCodedBlock(bits, fixed.literals, fixed.distances))
                return false;
        } else if (type == 2) {
            if (!readDynamicCodes(bits, literals, distances) || !skipCodedBlock(bits, literals, distances))
                return false;
        } else {
            return false;
        }
        if (bits.overran())
            return false;
    }
    // The stream must end in its last byte, the bits after its end zero.
    const uint64_t end = bits.position();
    if ((end + 7) / 8 != stream.size())
        return false;
    const unsigned spare = unsigned((8 - end % 8) % 8);
    if (spare && (stream.back() >> (8 - spare)) != 0)
        return false;

    stream[size_t(lastHeader / 8)] &= uint8_t(~(1u << (lastHeader % 8)));
    // An empty stored block: its three header bits are zero (not final,
    // stored), then zero bits to the byte boundary and the length 0 with its
    // complement. The header fits in the spare bits when there are three.
    if (spare < 3)
        stream.push_back(0x00);
    for (const unsigned char b : {0x00, 0x00, 0xFF, 0xFF})
        stream.push_back(b);
    return true;
}

}  // namespace VyrCapture
