// Opening the last block of one-call raw deflate streams, so that streams
// made apart follow one another as the blocks of one stream.
#include <gtest/gtest.h>

#include <libdeflate.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "VyrCapture/Source/DeflateBlocks.h"

using VyrCapture::openFinalBlock;

namespace {

// Inputs of the kinds key-frame pieces hold, from no byte to several blocks:
// text-like runs, noise (stored blocks), and the two mixed.
std::vector<std::vector<unsigned char>> inputs()
{
    std::vector<std::vector<unsigned char>> out;
    uint32_t x = 12345;
    auto noise = [&x] { return uint8_t((x = x * 1103515245u + 12345u) >> 24); };
    for (size_t size = 0; size < 40; ++size) {
        out.emplace_back();
        for (size_t i = 0; i < size; ++i)
            out.back().push_back(uint8_t("0 0 ab \xFF"[(i * 7 + size) % 9]));
    }
    for (const size_t size : {size_t(1000), size_t(70000), size_t(300000)}) {
        std::vector<unsigned char> text, random, mixed;
        for (size_t i = 0; i < size; ++i) {
            text.push_back(uint8_t("0 0 ab \xFF"[i % 9]));
            random.push_back(noise());
            mixed.push_back((i / 4096) % 2 ? noise() : uint8_t(i % 13 < 9 ? 0 : i % 251));
        }
        out.push_back(text);
        out.push_back(random);
        out.push_back(mixed);
    }
    return out;
}

std::vector<unsigned char> deflateRaw(const std::vector<unsigned char>& in, int level)
{
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
    std::vector<unsigned char> out(libdeflate_deflate_compress_bound(compressor, in.size()));
    out.resize(libdeflate_deflate_compress(compressor, in.data(), in.size(), out.data(), out.size()));
    libdeflate_free_compressor(compressor);
    return out;
}

// Inflates a raw stream that must end exactly at its last byte.
std::vector<unsigned char> inflateRaw(const std::vector<unsigned char>& stream, size_t expected)
{
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    std::vector<unsigned char> out(expected + 1);
    z.next_in = const_cast<unsigned char*>(stream.data());
    z.avail_in = uInt(stream.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u);
    out.resize(out.size() - z.avail_out);
    inflateEnd(&z);
    return out;
}

}  // namespace

TEST(OpenFinalBlock, OpenedStreamsFollowOneAnotherAsOneStream)
{
    const std::vector<std::vector<unsigned char>> pieces = inputs();
    // Level 0 makes stored blocks only, 1 the fastest codes, 2 the key frames' codes, 9 the closest
    // matching.
    for (const int level : {0, 1, 2, 9}) {
        SCOPED_TRACE(level);
        std::vector<unsigned char> joined, all;
        int headerInSpareBits = 0, headerInNewByte = 0;
        for (const std::vector<unsigned char>& piece : pieces) {
            const std::vector<unsigned char> closed = deflateRaw(piece, level);
            ASSERT_FALSE(closed.empty());
            std::vector<unsigned char> opened = closed;
            ASSERT_TRUE(openFinalBlock(opened)) << piece.size();
            // The blocks as they were, the final bit aside, then the empty
            // stored block.
            ASSERT_GE(opened.size(), closed.size() + 4);
            EXPECT_EQ(std::memcmp(opened.data() + opened.size() - 4, "\x00\x00\xFF\xFF", 4), 0);
            (opened.size() == closed.size() + 4 ? headerInSpareBits : headerInNewByte)++;
            // Alone, closed by an empty final block, it inflates to the piece.
            std::vector<unsigned char> alone = opened;
            alone.push_back(0x03);
            alone.push_back(0x00);
            EXPECT_EQ(inflateRaw(alone, piece.size()), piece) << piece.size();
            joined.insert(joined.end(), opened.begin(), opened.end());
            all.insert(all.end(), piece.begin(), piece.end());
        }
        joined.push_back(0x03);
        joined.push_back(0x00);
        EXPECT_EQ(inflateRaw(joined, all.size()), all);
        // Both ways of placing the empty block's header came up (a stored
        // last block always leaves no spare bits).
        EXPECT_GT(headerInNewByte, 0);
        if (level > 0) {
            EXPECT_GT(headerInSpareBits, 0);
        }
    }
}

TEST(OpenFinalBlock, BytesThatAreNotExactlyOneStreamAreLeftAlone)
{
    const std::vector<unsigned char> text = deflateRaw(inputs()[30], 1);
    // "a" in a fixed-code block: 18 bits, six spare bits.
    const std::vector<unsigned char> one = {0x4B, 0x04, 0x00};
    ASSERT_EQ(inflateRaw(one, 1), std::vector<unsigned char>{'a'});
    std::vector<unsigned char> opened = text;
    ASSERT_TRUE(openFinalBlock(opened));

    std::vector<std::vector<unsigned char>> bad = {
        {},
        std::vector<unsigned char>(text.begin(), text.end() - 1),  // cut short
        text,                                                      // a byte after it
        one,                                                       // a bit set after its end
        opened,                                                    // no final block
        {0x07},                                                    // a reserved block type
        {0x01, 0x05, 0x00, 0xFA, 0xFE, 1, 2, 3, 4, 5},             // a stored length and a wrong complement
        {0x01, 0x05, 0x00, 0xFA, 0xFF, 1, 2, 3, 4},                // a stored block cut short
    };
    bad[2].push_back(0x00);
    bad[3][2] |= 0x80;
    for (size_t i = 0; i < bad.size(); ++i) {
        std::vector<unsigned char> copy = bad[i];
        EXPECT_FALSE(openFinalBlock(copy)) << i;
        EXPECT_EQ(copy, bad[i]) << i;
    }
}
