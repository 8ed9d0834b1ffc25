// The 'vyrc' bitstream: exact codes for the interesting cases, and round trips
// through the decoder for every depth.
#include "codec/VyrC.h"
#include "tests/codec/VyrCTestSupport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <string>

using namespace vyrctest;
using Bytes = std::vector<uint8_t>;

namespace {

// A frame given as rows listed bottom row first, each row as its stream pixels'
// source bytes; built into a top-down buffer (last row in memory = bottom).
Frame rowsBottomUp(const std::vector<Bytes>& rows, int bytesPerPixel)
{
    const int height = int(rows.size());
    // The width comes from the first row, so the rows must have equal length. An empty list gives
    // an empty frame.
    const int width = height == 0 ? 0 : int(rows[0].size()) / bytesPerPixel;
    Frame f = makeFrame(width, height, bytesPerPixel);
    for (int k = 0; k < height; ++k) {
        // Row k of the list lands in memory row height - 1 - k: of two rows, the first goes to y =
        // 1.
        std::copy(rows[size_t(k)].begin(), rows[size_t(k)].end(), f.pixel(0, height - 1 - k, bytesPerPixel));
    }
    return f;
}

Bytes repeat(const Bytes& pixel, int n)
{
    Bytes out;
    for (int i = 0; i < n; ++i) {
        out.insert(out.end(), pixel.begin(), pixel.end());
    }
    return out;
}

Bytes encode(const Layout& l, const Frame* prev, const Frame& cur, unsigned flags = 0, unsigned maxSize = 0,
             bool flipped = false)
{
    VyrCFrameParams p{l.srcDepth, cur.width, cur.height, int16_t(flipped ? 1 : 0), l.depth};
    // Twice the frame plus 64 bytes leaves room for codes that are longer than their pixels, which
    // matters most for tiny frames, where the end marks weigh more than the data.
    Bytes out(size_t(cur.rowBytes) * size_t(cur.height) * 2 + 64);
    // The layout's lossy bits travel in the same argument as the other flags. A null previous
    // frame asks for a key frame.
    const int n = VyrC_Encode(&p, prev ? prev->bytes.data() : nullptr, cur.bytes.data(), out.data(), flags | l.lossy,
                              maxSize, cur.rowBytes, l.argb ? 1 : 0, unsigned(out.size()));
    EXPECT_GT(n, 0);
    // A failed encode is reported by the expectation above but does not stop the function, so a
    // negative result is turned into an empty code here and not into a huge size.
    out.resize(size_t(std::max(n, 0)));
    return out;
}

// The frames are built and encoded inside the function, so the work happens while the case name is
// on the trace.
struct EdgeCase {
    std::string name;
    std::function<Bytes()> run;
    Bytes expected;
};

// The fields are source depth, stored depth, whether the 32-bit source has its bytes in ARGB
// order, and the lossy flags.
const Layout k8{8, 8, false, 0};
const Layout k16Lossy{16, 16, false, kVyrCLossy555x3};
const Layout k32{32, 32, false, 0};
const Layout k32Argb{32, 32, true, 0};

// The four bytes differ from each other, so a wrong byte order shows in the output. Z serves as
// the unchanged background in the difference cases.
const Bytes A{0xA1, 0xA2, 0xA3, 0xA4};
const Bytes B{0xB1, 0xB2, 0xB3, 0xB4};
const Bytes C{0xC1, 0xC2, 0xC3, 0xC4};
const Bytes D{0xD1, 0xD2, 0xD3, 0xD4};
const Bytes Z{0, 0, 0, 0};

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// How to read the expected bytes: a count from 1 to 255 and a pixel is a run; 00 00 ends a row and
// 00 01 the picture; 00 02 is followed by a step right and a step up; 00 and a count of 3 or more
// starts that many literal pixels. For 8-bit pixels an odd literal gets one zero byte of padding.
std::vector<EdgeCase> edgeCases()
{
    return {
        {"unchanged difference frame",
         [] {
             // Both rows match the previous frame, so neither rows nor skips are written and just
             // the end mark is left.
             Frame f = rowsBottomUp({{1, 2, 3, 4, 5, 6, 7, 8}, {9, 9, 9, 9, 1, 1, 1, 1}}, 1);
             return encode(k8, &f, f);
         },
         {0x00, 0x01}},
        {"eight equal 8-bit pixels",
         [] { return encode(k8, nullptr, rowsBottomUp({Bytes(8, 0x42)}, 1)); },
         {0x08, 0x42, 0x00, 0x01}},
        {"256 equal pixels",
         [] { return encode(k8, nullptr, rowsBottomUp({Bytes(256, 0x42)}, 1)); },
         {0xFF, 0x42, 0x01, 0x42, 0x00, 0x01}},
        {"two different pixels",
         [] {
             // Two pixels are too few for a literal, because 00 02 already means a skip. They
             // become two runs of length one.
             return encode(k8, nullptr, rowsBottomUp({{0x0A, 0x0B}}, 1));
         },
         {0x01, 0x0A, 0x01, 0x0B, 0x00, 0x01}},
        {"five different pixels",
         [] {
             // The first three pixels form a literal with a padding byte. The last two are too few
             // for another one, so they follow as runs of one.
             return encode(k8, nullptr, rowsBottomUp({{1, 2, 3, 4, 5}}, 1));
         },
         {0x00, 0x03, 1, 2, 3, 0x00, 0x01, 4, 0x01, 5, 0x00, 0x01}},
        {"six different pixels",
         [] {
             // Six pixels split into two literals of three, and each of these needs its own
             // padding byte.
             return encode(k8, nullptr, rowsBottomUp({{1, 2, 3, 4, 5, 6}}, 1));
         },
         {0x00, 0x03, 1, 2, 3, 0x00, 0x00, 0x03, 4, 5, 6, 0x00, 0x00, 0x01}},
        {"literal stops before four equal pixels",
         [] {
             // The four equal pixels are cheaper as a run of two bytes, so the literal ends before
             // them. Its count of four is even and needs no padding.
             return encode(k8, nullptr, rowsBottomUp({{1, 2, 3, 4, 9, 9, 9, 9, 5}}, 1));
         },
         {0x00, 0x04, 1, 2, 3, 4, 0x04, 9, 0x01, 5, 0x00, 0x01}},
        {"three unchanged pixels are coded with the changed ones",
         [] {
             // The gap of three between A and B is coded with its neighbours: a literal of A, Z,
             // Z, then one Z and one B as runs. The four unchanged pixels at the end are left out.
             Frame prev = rowsBottomUp({repeat(Z, 9)}, 4);
             Frame cur = rowsBottomUp({cat({A, Z, Z, Z, B, Z, Z, Z, Z})}, 4);
             return encode(k32, &prev, cur);
         },
         cat({{0x00, 0x03}, A, Z, Z, {0x01}, Z, {0x01}, B, {0x00, 0x01}})},
        {"four unchanged pixels are skipped",
         [] {
             // One more unchanged pixel than in the case before is enough for a skip: 00 02 04 00
             // moves four to the right and no rows up.
             Frame prev = rowsBottomUp({repeat(Z, 10)}, 4);
             Frame cur = rowsBottomUp({cat({A, Z, Z, Z, Z, B, Z, Z, Z, Z})}, 4);
             return encode(k32, &prev, cur);
         },
         cat({{0x01}, A, {0x00, 0x02, 0x04, 0x00}, {0x01}, B, {0x00, 0x01}})},
        {"skipping 300 pixels in a 32-bit row",
         [] {
             // A step holds at most 255 in its byte, so 300 is written as 255 (FF) and 45 (2D).
             Frame prev = rowsBottomUp({repeat(Z, 302)}, 4);
             Frame cur = rowsBottomUp({cat({A, repeat(Z, 300), B})}, 4);
             return encode(k32, &prev, cur);
         },
         cat({{0x01}, A, {0x00, 0x02, 0xFF, 0x00, 0x00, 0x02, 0x2D, 0x00}, {0x01}, B, {0x00, 0x01}})},
        {"32-bit change two rows up after an unchanged row",
         [] {
             // The end of the bottom row moves to the unchanged middle row. The skip then goes 10
             // right and 1 up, straight to the changed pixel, and the five unchanged pixels after
             // it are not written.
             Frame prev = rowsBottomUp({repeat(Z, 16), repeat(Z, 16), repeat(Z, 16)}, 4);
             Frame cur = rowsBottomUp({repeat(C, 16), repeat(Z, 16), cat({repeat(Z, 10), D, repeat(Z, 5)})}, 4);
             return encode(k32, &prev, cur);
         },
         cat({{0x10}, C, {0x00, 0x00, 0x00, 0x02, 0x0A, 0x01, 0x01}, D, {0x00, 0x01}})},
        {"8-bit change two rows up is reached in groups of four",
         [] {
             // The changed pixel is at x = 10, but the skip stops at 8. Pixels 8 and 9 are written
             // as a run of two zeros, then DD, then pixel 11 as a single zero that completes the
             // group from 8 to 11.
             Frame prev = rowsBottomUp({Bytes(16, 0), Bytes(16, 0), Bytes(16, 0)}, 1);
             Bytes top(16, 0);
             top[10] = 0xDD;
             Frame cur = rowsBottomUp({Bytes(16, 0xCC), Bytes(16, 0), top}, 1);
             return encode(k8, &prev, cur);
         },
         {0x10, 0xCC, 0x00, 0x00, 0x00, 0x02, 0x08, 0x01, 0x02, 0x00, 0x01, 0xDD, 0x01, 0x00, 0x00, 0x01}},
        {"lossy 16-bit keeps system colours",
         [] {
             // The first two values come through unmasked. The third, 0x1234, has components 4, 17
             // and 20; keeping the upper three of five bits gives 4, 16 and 20, which is 0x1214.
             // The source has the high byte first and the code the low byte first.
             return encode(k16Lossy, nullptr, rowsBottomUp({{0x7F, 0xFF, 0x7F, 0xFE, 0x12, 0x34}}, 2));
         },
         {0x00, 0x03, 0xFF, 0x7F, 0xFE, 0x7F, 0x14, 0x12, 0x00, 0x01}},
        {"swapped 32-bit pixel is reversed",
         [] {
             // The four source bytes come out in opposite order, with the first one last.
             return encode(k32Argb, nullptr, rowsBottomUp({{0xFF, 0x10, 0x20, 0x30}}, 4));
         },
         {0x01, 0x30, 0x20, 0x10, 0xFF, 0x00, 0x01}},
        {"literals only",
         [] { return encode(k8, nullptr, rowsBottomUp({Bytes(5, 7)}, 1), kVyrCLiteralsOnly); },
         {0x00, 0x03, 7, 7, 7, 0x00, 0x01, 7, 0x01, 7, 0x00, 0x01}},
        {"rows end with end of line, bottom row first",
         [] {
             // The row listed first is the bottom one and is coded first. After the last row the
             // end of the picture stands alone, without an end of line before it.
             return encode(k8, nullptr, rowsBottomUp({{1, 1}, {2, 2}}, 1));
         },
         {0x02, 1, 0x00, 0x00, 0x02, 2, 0x00, 0x01}},
        {"24-bit from 32-bit ARGB takes blue, green, red",
         [] {
             // The first of the four source bytes is dropped, and the other three are written in
             // reverse.
             return encode(Layout{32, 24, true, 0}, nullptr, rowsBottomUp({{0xFF, 0x10, 0x20, 0x30}}, 4));
         },
         {0x01, 0x30, 0x20, 0x10, 0x00, 0x01}},
    };
}

TEST(VyrCBitstream, EdgeCases)
{
    for (const auto& c : edgeCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(), c.expected);
    }
}

TEST(VyrCBitstream, SystemPalette)
{
    EXPECT_EQ(IsSysColor16(0x6B59), 1);
    EXPECT_EQ(IsSysColor16(0x7FFF), 1);
    EXPECT_EQ(IsSysColor16(0x1234), 0);
    // The comparison covers the full 16 bits: 0xFFFF differs from the accepted 0x7FFF in the top
    // bit alone and is refused.
    EXPECT_EQ(IsSysColor16(0xFFFF), 0);
}

TEST(VyrCBitstream, UnsupportedDepthsAndParameters)
{
    Frame f = makeFrame(4, 2, 4);
    Bytes out(256);
    struct Case {
        int srcDepth, depth, rowBytes;
    } cases[] = {{32, 12, 16}, {16, 24, 16}, {8, 24, 16}, {32, 64, 16}, {16, 32, 16}, {32, 32, 8}};
    for (const auto& c : cases) {
        VyrCFrameParams p{c.srcDepth, 4, 2, 0, uint16_t(c.depth)};
        // Unusable parameters give 0, which keeps them apart from the -1 for a result that grew
        // too large.
        EXPECT_EQ(VyrC_Encode(&p, nullptr, f.bytes.data(), out.data(), 0, 0, c.rowBytes, 0, unsigned(out.size())), 0)
            << c.srcDepth << " -> " << c.depth;
    }
}

TEST(VyrCBitstream, LimitAndCapacity)
{
    std::mt19937 rng(7);
    // Random 32-bit pixels hardly ever repeat, so the code is about as long as the 4096 bytes of
    // pixels.
    Frame f = makeFrame(64, 16, 4);
    for (auto& b : f.bytes) {
        b = uint8_t(rng());
    }
    VyrCFrameParams p{32, 64, 16, 0, 32};
    // One row holds 256 bytes of pixels, so the limit of 300 is passed by the second row at the
    // latest.
    Bytes out(f.bytes.size() * 2);
    // The limit is checked after whole rows.
    EXPECT_EQ(VyrC_Encode(&p, nullptr, f.bytes.data(), out.data(), 0, 300, f.rowBytes, 0, unsigned(out.size())), -1);
    const int full = VyrC_Encode(&p, nullptr, f.bytes.data(), out.data(), 0, 0, f.rowBytes, 0, unsigned(out.size()));
    ASSERT_GT(full, 0);
    // The capacity is never overstepped, whatever the limit says.
    for (unsigned cap : {0u, 1u, 2u, 100u, unsigned(full - 1)}) {
        // Sixteen guard bytes follow the stated capacity. They have to keep the value 0x5A even
        // though the encode fails.
        Bytes small(cap + 16, 0x5A);
        // A maximum size of 0 sets no limit, as the full encode above shows, so the failure here
        // comes from the capacity alone.
        EXPECT_EQ(VyrC_Encode(&p, nullptr, f.bytes.data(), small.data(), kVyrCLiteralsOnly, 0, f.rowBytes, 0, cap), -1);
        for (size_t i = cap; i < small.size(); ++i) {
            ASSERT_EQ(small[i], 0x5A) << "written past capacity " << cap;
        }
    }
    // A capacity of exactly the needed size is enough; one byte less failed in the loop.
    EXPECT_EQ(VyrC_Encode(&p, nullptr, f.bytes.data(), out.data(), 0, 0, f.rowBytes, 0, unsigned(full)), full);
}

TEST(VyrCBitstream, DeflateStep)
{
    Bytes src(5000);
    for (size_t i = 0; i < src.size(); ++i) {
        src[i] = uint8_t(i % 17);
    }
    Bytes dst(6000);
    // The length goes in as the capacity of the output and comes back as the size written.
    int len = int(dst.size());
    ASSERT_EQ(compressVyr(dst.data(), &len, src.data(), int(src.size()), 6, Z_FILTERED), Z_OK);
    Bytes back(src.size());
    uLongf backLen = uLongf(back.size());
    ASSERT_EQ(uncompress(back.data(), &backLen, dst.data(), uLong(len)), Z_OK);
    EXPECT_EQ(back, src);
    // Output that does not fit is reported, not truncated silently.
    len = 8;
    EXPECT_EQ(compressVyr(dst.data(), &len, src.data(), int(src.size()), 6, Z_DEFAULT_STRATEGY), Z_BUF_ERROR);
    // The length has to be set again, since the call before used it as its capacity of 8.
    len = int(dst.size());
    // zlib takes levels from 0 to 9 and -1 for its default, so level 42 is refused as a parameter
    // and not as a lack of room.
    EXPECT_EQ(compressVyr(dst.data(), &len, src.data(), int(src.size()), 42, 0), Z_STREAM_ERROR);
}

// Round trips: a key frame, then difference frames (unchanged and changed),
// each decoded onto the previous picture.
struct RoundTrip {
    Layout layout;
    bool flipped;
    unsigned flags;
};

// Used for the failure trace and, after cleaning, for the name of the test instance.
std::string describe(const RoundTrip& r)
{
    return std::to_string(r.layout.srcDepth) + "->" + std::to_string(r.layout.depth) + (r.layout.argb ? " argb" : "") +
           (r.layout.lossy ? " lossy" + std::to_string(r.layout.lossy) : "") + (r.flipped ? " flipped" : "") +
           (r.flags ? " literals" : "");
}

class VyrCRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(VyrCRoundTrip, DecodesWhatWasEncoded)
{
    const RoundTrip& rt = GetParam();
    const Layout& l = rt.layout;
    // The seed depends on the layout alone, so a failing case repeats with the same sizes and
    // pixels.
    std::mt19937 rng(1234 + l.depth + l.srcDepth + l.lossy);
    for (int trial = 0; trial < 6; ++trial) {
        const int width = std::uniform_int_distribution<int>(1, 90)(rng);
        const int height = std::uniform_int_distribution<int>(1, 24)(rng);
        // Odd trials add three bytes to the source rows, so the encoder has to step by the row
        // size and not by the width.
        const int padding = trial % 2 == 0 ? 0 : 3;
        Frame frame = makeFrame(width, height, l.srcBytes(), padding);
        paint(frame, l.srcBytes(), rng);

        Frame picture = makeFrame(width, height, l.dstBytes(), 5);
        // The marker value fills the padding of the picture too, where a write beyond the pixels
        // of a row becomes visible. The pixels themselves are replaced by the first frame, which
        // is a key frame.
        std::fill(picture.bytes.begin(), picture.bytes.end(), 0xEE);
        Frame prev;
        // Step 0 is the key frame and step 2 an unchanged difference frame. Steps 1, 3 and 4
        // change the frame a little more each time, with 3, 7 and 9 passed to touch.
        for (int step = 0; step < 5; ++step) {
            SCOPED_TRACE(describe(rt) + " trial " + std::to_string(trial) + " step " + std::to_string(step));
            if (step == 2) {
                // unchanged frame
            } else if (step > 0) {
                touch(frame, l.srcBytes(), rng, 1 + step * 2);
            }
            // The previous frame is the earlier source and not the decoded picture, also for the
            // lossy layouts.
            Bytes code = encode(l, step == 0 ? nullptr : &prev, frame, rt.flags, 0, rt.flipped);
            ASSERT_FALSE(code.empty());
            ASSERT_EQ(code[code.size() - 2], 0x00);
            ASSERT_EQ(code[code.size() - 1], 0x01);
            // An unchanged stretch shorter than four pixels is coded with its neighbours, so a
            // narrower frame may not shrink to the bare end mark.
            if (step == 2 && width >= 4) {
                EXPECT_EQ(code, (Bytes{0x00, 0x01}));
            }
            VyrCDecodeParams dp{int(code.size()), width, height, 0, l.depth};
            // The picture is kept from step to step, because a difference frame leaves the skipped
            // pixels to what was decoded before.
            ASSERT_EQ(VyrC_Decode(&dp, picture.bytes.data(), code.data(), picture.rowBytes, unsigned(code.size())),
                      kVyrCDecodeDone);
            // The expected picture is derived from the source frame and not from the code, so an
            // error made by both the encoder and the decoder does not cancel out.
            const Frame want = expectedPicture(l, frame, rt.flipped);
            for (int y = 0; y < height; ++y) {
                ASSERT_TRUE(std::equal(want.pixel(0, y, l.dstBytes()),
                                       want.pixel(0, y, l.dstBytes()) + width * l.dstBytes(),
                                       picture.pixel(0, y, l.dstBytes())))
                    << "row " << y;
                // Bytes beyond the row's pixels are untouched.
                for (int b = width * l.dstBytes(); b < picture.rowBytes; ++b) {
                    ASSERT_EQ(picture.bytes[size_t(y * picture.rowBytes + b)], 0xEE);
                }
            }
            prev = frame;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    AllDepths, VyrCRoundTrip,
    ::testing::Values(RoundTrip{{8, 8, false, 0}, false, 0}, RoundTrip{{8, 8, false, 0}, true, 0},
                      RoundTrip{{8, 8, false, 0}, false, kVyrCLiteralsOnly}, RoundTrip{{16, 16, false, 0}, false, 0},
                      RoundTrip{{16, 16, false, 0}, true, kVyrCLiteralsOnly},
                      RoundTrip{{16, 16, false, kVyrCLossy555x3}, false, 0},
                      RoundTrip{{16, 16, false, kVyrCLossy555x4}, false, 0},
                      RoundTrip{{16, 16, false, kVyrCLossy555x3 | kVyrCLossy555x4}, true, 0},
                      RoundTrip{{24, 24, false, 0}, false, 0}, RoundTrip{{24, 24, false, 0}, true, kVyrCLiteralsOnly},
                      RoundTrip{{32, 24, false, 0}, false, 0}, RoundTrip{{32, 24, true, 0}, true, 0},
                      RoundTrip{{32, 32, false, 0}, false, 0}, RoundTrip{{32, 32, true, 0}, false, 0},
                      RoundTrip{{32, 32, true, 0}, true, kVyrCLiteralsOnly}),
    [](const ::testing::TestParamInfo<RoundTrip>& info) {
        std::string s = describe(info.param);
        // Test names in GoogleTest may hold letters, digits and underscores, so "8->8 flipped"
        // becomes "8__8_flipped". The index appended below keeps names unique after the
        // replacement.
        for (char& c : s) {
            if (!isalnum(static_cast<unsigned char>(c))) {
                c = '_';
            }
        }
        return s + "_" + std::to_string(info.index);
    });

TEST(VyrCBitstream, LossyModeWinsWithThreeBits)
{
    // 0x0C63 keeps 0x0000 under the 3-bit mask and 0x0842 under the 4-bit mask;
    // flag 4 wins when both are set.
    Frame f = rowsBottomUp({{0x0C, 0x63}}, 2);
    EXPECT_EQ(encode(Layout{16, 16, false, kVyrCLossy555x3 | kVyrCLossy555x4}, nullptr, f),
              (Bytes{0x01, 0x00, 0x00, 0x00, 0x01}));
    // Each component of 0x0C63 is 3, binary 00011. Four kept bits leave 2, which gives 0x0842;
    // three kept bits leave 0, as in the check above.
    EXPECT_EQ(encode(Layout{16, 16, false, kVyrCLossy555x4}, nullptr, f), (Bytes{0x01, 0x42, 0x08, 0x00, 0x01}));
    EXPECT_EQ(encode(Layout{16, 16, false, 0}, nullptr, f), (Bytes{0x01, 0x63, 0x0C, 0x00, 0x01}));
}

}  // namespace
