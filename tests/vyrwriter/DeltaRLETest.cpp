/*
 * Checks the delta run-length coders and their decoders. A table of exact streams pins the byte
 * format, and random frames then go through a coder and back through the decoder, compared only in
 * the bytes the mask selects. A plain coder written here produces the expected streams for the
 * faster ones, on each code path that can be selected. Other tests feed the decoder damaged
 * streams and watch the pixels around the rectangle. Random tests use fixed seeds, so a failure
 * repeats; the selected code path is shared by all tests and has to be put back after a change.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "VyrWriter/Source/DeltaRLE.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A frame of 4-byte pixels; pixel values are written as 32-bit words.
struct Frame {
    int width, height;
    std::vector<uint32_t> px;
    // A width of 0 is allowed and gives an empty frame; the narrow-rectangle test uses it.
    Frame(int w, int h, uint32_t fill = 0x00102030) : width(w), height(h), px(size_t(w) * h, fill) {}
    // No bounds check: x past the width silently lands in the next row.
    uint32_t& at(int x, int y) { return px[size_t(y) * width + x]; }
    uint32_t at(int x, int y) const { return px[size_t(y) * width + x]; }
};

// The stream form of a pixel under mask 0x00FFFFFF: lowest byte first, byte 3 dropped. 0x00ABCDEF
// becomes EF CD AB.
Bytes value3(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)};
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Codes one rectangle and returns just the bytes written. A null previous asks for a key stream,
// which codes each pixel instead of the differences. The buffer is sized by the coder's own bound
// for the mask, so the tests also depend on that bound being large enough.
Bytes code(Frame* previous, Frame& current, int x, int y, int w, int h, unsigned mask)
{
    Bytes out(DeltaRLE::maxStreamLength(w, h, DeltaRLE::valueBytes(mask)));
    const int n = DeltaRLE::compress32(previous ? previous->px.data() : nullptr, current.px.data(), current.width,
                                       current.height, x, y, w, h, out.data(), mask);
    out.resize(size_t(n));
    return out;
}

// One row of the table. Both frames start filled with the same colour, change then edits them, and
// expected is the complete stream. change is a plain function pointer, so the lambdas in the table
// cannot capture anything.
struct EdgeCase {
    const char* name;
    int width, height;
    unsigned mask;
    bool key;
    void (*change)(Frame& previous, Frame& current);
    Bytes expected;
};

// These differ in the lowest byte only, the least that makes pixels distinct under mask
// 0x00FFFFFF.
constexpr uint32_t A = 0x000000A1, B = 0x000000B2, C = 0x000000C3, D = 0x000000D4;
constexpr uint32_t kFill = 0x00102030, kNew = 0x00ABCDEF;

// How to read the streams: n followed by a value is a run of n pixels; 0 n with n of 3 or more is
// followed by n separate values; 0 2 dx dy moves ahead by columns and rows; 0 0 ends the line and
// 0 1 the picture. Counts are single bytes, so longer runs and moves are split at 255.
const EdgeCase kCases[] = {
    {"IdenticalFramesGiveEndOfPicture", 10, 10, 0x00FFFFFF, false, [](Frame&, Frame&) {}, {0, 1}},
    {"OneChangedPixelIsSkipThenRunOfOne", 10, 10, 0x00FFFFFF, false, [](Frame&, Frame& c) { c.at(5, 3) = kNew; },
     cat({{0, 2, 5, 3, 1}, value3(kNew), {0, 1}})},
    {"ThreeUnchangedPixelsAreCodedWithTheChange", 10, 1, 0x00FFFFFF, false,
     [](Frame&, Frame& c) {
         // Pixels 1 to 3 are unchanged, one short of a skip, so all five are coded together: a
         // literal of three and then, as two are too few for a literal, two runs of one.
         c.at(0, 0) = kNew;
         c.at(4, 0) = kNew;
     },
     cat({{0, 3}, value3(kNew), value3(kFill), value3(kFill), {1}, value3(kFill), {1}, value3(kNew), {0, 1}})},
    {"FourUnchangedPixelsBecomeASkip", 10, 1, 0x00FFFFFF, false,
     [](Frame&, Frame& c) {
         // One more unchanged pixel than in the case before: pixels 1 to 4 now become the move 0 2
         // 4 0, and the stream resumes at column 5.
         c.at(0, 0) = kNew;
         c.at(5, 0) = kNew;
     },
     cat({{1}, value3(kNew), {0, 2, 4, 0, 1}, value3(kNew), {0, 1}})},
    {"SkipPast255IsSplit", 400, 3, 0x00FFFFFF, false, [](Frame&, Frame& c) { c.at(300, 2) = kNew; },
     cat({{0, 2, 255, 2, 0, 2, 45, 0, 1}, value3(kNew), {0, 1}})},
    {"KeyRunPast255IsSplit", 256, 1, 0x00FFFFFF, true, [](Frame&, Frame&) {},
     cat({{255}, value3(kFill), {1}, value3(kFill), {0, 1}})},
    {"KeyLiteralThenRun", 7, 1, 0x00FFFFFF, true,
     [](Frame&, Frame& c) {
         // The literal ends where four equal pixels begin, so D is coded as a run of 4 instead of
         // being drawn into the literal.
         const uint32_t row[] = {A, B, C, D, D, D, D};
         for (int i = 0; i < 7; ++i)
             c.at(i, 0) = row[i];
     },
     cat({{0, 3}, value3(A), value3(B), value3(C), {4}, value3(D), {0, 1}})},
    {"AlphaOnlyChangeIsUnchangedUnderMask",
     4,
     1,
     0xFFFFFF00,
     false,
     [](Frame&, Frame& c) { c.at(1, 0) = (kFill & 0xFFFFFF00u) | 0x77; },
     {0, 1}},
    {"AlphaFirstValuesAreBytesOneToThree",
     2,
     1,
     0xFFFFFF00,
     true,
     [](Frame&, Frame& c) {
         // Byte 0, here 0x11, is outside the mask and does not reach the stream; the two equal
         // pixels make one run.
         c.at(0, 0) = 0x44332211;
         c.at(1, 0) = 0x44332211;
     },
     {2, 0x22, 0x33, 0x44, 0, 1}},
    {"FullMaskValuesAreFourBytes",
     1,
     2,
     0xFFFFFFFF,
     true,
     [](Frame&, Frame& c) {
         // Equal columns on different rows do not join: each row is coded by itself, with 0 0
         // between them.
         c.at(0, 0) = 0x44332211;
         c.at(0, 1) = 0x88776655;
     },
     {1, 0x11, 0x22, 0x33, 0x44, 0, 0, 1, 0x55, 0x66, 0x77, 0x88, 0, 1}},
    {"ChangeOnALaterRowEndsTheLineFirst", 10, 2, 0x00FFFFFF, false,
     [](Frame&, Frame& c) {
         // The single unchanged pixel at column 9 is coded along with column 8, because it is too
         // short for a skip. The position then stands at the row's end, so 0 0 comes before the
         // second row, whose unchanged column 0 is coded for the same reason.
         c.at(8, 0) = kNew;
         c.at(1, 1) = kNew;
     },
     cat({{0, 2, 8, 0, 1}, value3(kNew), {1}, value3(kFill), {0, 0, 1}, value3(kFill), {1}, value3(kNew), {0, 1}})},
};

class DeltaRLEEdgeCases : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(DeltaRLEEdgeCases, CodesExactStreamAndDecodesBack)
{
    const EdgeCase& tc = GetParam();
    Frame previous(tc.width, tc.height, kFill), current(tc.width, tc.height, kFill);
    tc.change(previous, current);
    const Bytes stream = code(tc.key ? nullptr : &previous, current, 0, 0, tc.width, tc.height, tc.mask);
    EXPECT_EQ(stream, tc.expected);

    // A key stream is decoded over zeros, so that a pixel it misses shows; a delta stream needs
    // the previous frame under it.
    Frame decoded = tc.key ? Frame(tc.width, tc.height, 0) : previous;
    // The return value is the number of bytes consumed, so bytes left over after the end of
    // picture would fail too.
    ASSERT_EQ(DeltaRLE::decompress32(decoded.px.data(), stream.data(), stream.size(), tc.width, tc.height, 0, 0,
                                     tc.width, tc.height, tc.mask),
              int(stream.size()));
    // For the three masks in the table this is the mask itself.
    const uint32_t m = tc.mask == 0xFFFFFFFFu ? 0xFFFFFFFFu : tc.mask == 0xFFFFFF00u ? 0xFFFFFF00u : 0x00FFFFFFu;
    for (size_t i = 0; i < current.px.size(); ++i) {
        ASSERT_EQ(decoded.px[i] & m, current.px[i] & m) << "pixel " << i;
        if (tc.key) {
            // Setting the masked bytes leaves only the others to be tested: they must all be 0xFF.
            // Under the full mask nothing is left over and the check holds by itself.
            ASSERT_EQ(decoded.px[i] | m, 0xFFFFFFFFu) << "key-frame pixels are opaque";
        }
    }
}

// Google Test accepts only unique names of letters, digits and underscores here, which binds the
// name column of the table.
INSTANTIATE_TEST_SUITE_P(Table, DeltaRLEEdgeCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeltaRLE, DecodedAlphaIsOpaqueUnderAlphaFirstMask)
{
    // The alpha byte is 0 in the source, so the 0xFF expected below can only come from the
    // decoder.
    Frame current(1, 1, 0x44332200);
    const Bytes stream = code(nullptr, current, 0, 0, 1, 1, 0xFFFFFF00);
    Frame decoded(1, 1, 0);
    ASSERT_GT(DeltaRLE::decompress32(decoded.px.data(), stream.data(), stream.size(), 1, 1, 0, 0, 1, 1, 0xFFFFFF00), 0);
    EXPECT_EQ(decoded.px[0], 0x443322FFu);
}

// Random frames with random changed rectangles round-trip through coder and
// reader for each mask, and never exceed the stated bound.
TEST(DeltaRLE, RandomRectanglesRoundTrip)
{
    std::mt19937 rng(1234);
    for (unsigned mask : {0x00FFFFFFu, 0xFFFFFF00u, 0xFFFFFFFFu}) {
        for (int iter = 0; iter < 200; ++iter) {
            const int W = 1 + int(rng() % 40), H = 1 + int(rng() % 20);
            Frame previous(W, H), current(W, H);
            // Screen-like content: few colours so that runs, literals and skips all occur.
            for (auto& p : previous.px)
                p = 0x00010101u * (rng() % 3) | (rng() % 2 ? 0xFF000000u : 0);
            current = previous;
            // The size is drawn from what is left of the frame, so the rectangle has at least one
            // pixel and ends inside it. With x = W - 1 the width can only be 1.
            const int x = int(rng() % W), y = int(rng() % H);
            const int w = 1 + int(rng() % (W - x)), h = 1 + int(rng() % (H - y));
            // About a third of the pixels are redrawn, some with the colour they had, or with only
            // the high byte new, which counts as a change under some masks and not under others.
            for (int yy = y; yy < y + h; ++yy)
                for (int xx = x; xx < x + w; ++xx)
                    if (rng() % 3 == 0)
                        current.at(xx, yy) = 0x00010101u * (rng() % 4) | (rng() % 256) << 24;
            const bool key = rng() % 4 == 0;
            // Key streams are taken of the whole frame, delta streams of the changed rectangle.
            const int cx = key ? 0 : x, cy = key ? 0 : y, cw = key ? W : w, ch = key ? H : h;
            const Bytes stream = code(key ? nullptr : &previous, current, cx, cy, cw, ch, mask);
            ASSERT_LE(stream.size(), DeltaRLE::maxStreamLength(cw, ch, DeltaRLE::valueBytes(mask)));
            Frame decoded = previous;
            ASSERT_EQ(
                DeltaRLE::decompress32(decoded.px.data(), stream.data(), stream.size(), W, H, cx, cy, cw, ch, mask),
                int(stream.size()));
            // The whole frame is compared, not just the rectangle: outside it both frames are
            // equal, so a stray write by the decoder shows.
            for (size_t i = 0; i < current.px.size(); ++i) {
                const uint32_t keep = mask == 0xFFFFFF00u ? 0xFFFFFF00u : 0x00FFFFFFu;
                const uint32_t m = mask == 0xFFFFFFFFu ? 0xFFFFFFFFu : keep;
                ASSERT_EQ(decoded.px[i] & m, current.px[i] & m) << "mask " << mask << " iter " << iter;
            }
        }
    }
}

// The coder that brings the previous frame up to date gives the same stream,
// and afterwards the previous frame equals the current one under the mask
// inside the rectangle; outside it nothing is written, and inside it only the
// coded stretches are (a long unchanged stretch keeps its bytes outside the
// mask).
TEST(DeltaRLE, UpdatingCoderGivesTheSameStreamAndUpdatesThePreviousFrame)
{
    std::mt19937 rng(99);
    for (unsigned mask : {0x00FFFFFFu, 0xFFFFFF00u, 0xFFFFFFFFu}) {
        // Written out as a table of the masks in use; it equals the mask for each of the three.
        const uint32_t m = mask == 0xFFFFFFFFu ? 0xFFFFFFFFu : mask == 0xFFFFFF00u ? 0xFFFFFF00u : 0x00FFFFFFu;
        for (int iter = 0; iter < 200; ++iter) {
            const int W = 1 + int(rng() % 70), H = 1 + int(rng() % 20);
            Frame previous(W, H);
            for (auto& p : previous.px)
                p = 0x00010101u * (rng() % 3) | (rng() % 2 ? 0xFF000000u : 0);
            Frame current = previous;
            // Bytes outside the mask differ everywhere in the current frame.
            for (auto& p : current.px)
                p = (p & m) | (~p & ~m);
            const int x = int(rng() % W), y = int(rng() % H);
            const int w = 1 + int(rng() % (W - x)), h = 1 + int(rng() % (H - y));
            for (int yy = y; yy < y + h; ++yy)
                for (int xx = x; xx < x + w; ++xx)
                    if (rng() % 5 == 0)
                        current.at(xx, yy) = 0x00010101u * (rng() % 4) | (rng() % 256) << 24;
            const Bytes expected = code(&previous, current, x, y, w, h, mask);
            // A copy, because the updating coder writes to its first argument and the original is
            // needed for the comparison below.
            Frame updated = previous;
            Bytes stream(DeltaRLE::maxStreamLength(w, h, DeltaRLE::valueBytes(mask)));
            const int length =
                DeltaRLE::compress32Updating(updated.px.data(), current.px.data(), W, x, y, w, h, stream.data(), mask);
            stream.resize(size_t(length));
            ASSERT_EQ(stream, expected) << "mask " << mask << " iter " << iter;
            // Outside the rectangle whole words are compared, as nothing may be written there;
            // inside, only the bytes under the mask have to agree.
            for (int yy = 0; yy < H; ++yy)
                for (int xx = 0; xx < W; ++xx) {
                    const uint32_t got = updated.at(xx, yy);
                    if (xx < x || xx >= x + w || yy < y || yy >= y + h)
                        ASSERT_EQ(got, previous.at(xx, yy)) << "outside, iter " << iter;
                    else
                        ASSERT_EQ(got & m, current.at(xx, yy) & m) << "inside, iter " << iter;
                }
        }
        // One changed pixel in a long row: the unchanged pixels around it
        // are not written.
        Frame previous(64, 1, 0x00203040), current(64, 1, (0x00203040 & m) | (~0x00203040u & ~m));
        // Changes the pixel under the mask and leaves its other bytes as they are in the current
        // frame.
        current.at(40, 0) = (0x00FFFFFF & m) | (current.at(40, 0) & ~m);
        Frame updated = previous;
        Bytes stream(DeltaRLE::maxStreamLength(64, 1, DeltaRLE::valueBytes(mask)));
        DeltaRLE::compress32Updating(updated.px.data(), current.px.data(), 64, 0, 0, 64, 1, stream.data(), mask);
        // A coded pixel is copied whole, bytes outside the mask included, hence the comparison
        // without a mask.
        EXPECT_EQ(updated.at(40, 0), current.at(40, 0));
        // The current frame has other bytes outside the mask here, so equality with the old value
        // shows that the skipped pixels were not touched. Under the full mask there are no such
        // bytes and the frames agree anyway.
        EXPECT_EQ(updated.at(5, 0), previous.at(5, 0));
        EXPECT_EQ(updated.at(60, 0), previous.at(60, 0));
    }
}

// The current frame read from rows kept apart, in either order (a grabbed
// image stored top-down has a negative pitch) and with bytes outside the mask
// that mean nothing: the stream and the updated previous frame are the same
// as with the frame itself, for rectangles whose changed stretches run over
// row ends.
TEST(DeltaRLE, CoderReadingRowsKeptApartGivesTheSameStream)
{
    std::mt19937 rng(7);
    for (unsigned mask : {0x00FFFFFFu, 0xFFFFFFFFu}) {
        for (int iter = 0; iter < 150; ++iter) {
            const int W = 1 + int(rng() % 90), H = 1 + int(rng() % 25);
            Frame previous(W, H);
            for (auto& p : previous.px)
                p = 0x00010101u * (rng() % 3) | 0xFF000000u;
            Frame current = previous;
            const int x = int(rng() % W), y = int(rng() % H);
            const int w = 1 + int(rng() % (W - x)), h = 1 + int(rng() % (H - y));
            // Changes in stretches that begin near a row's end and go on in
            // the next row.
            for (int k = 0; k < 6; ++k) {
                // A position in the frame counted row by row, so a stretch that starts near a
                // row's end runs on into the next row. The new colours use factors 3 to 5 and the
                // old ones 0 to 2, so each of these pixels really changes.
                int at = int(rng() % size_t(W * H));
                for (int n = int(rng() % 12); n > 0 && at < W * H; --n, ++at)
                    current.px[size_t(at)] = 0x00010101u * (3 + rng() % 3) | 0xFF000000u;
            }
            const Bytes expected = code(&previous, current, x, y, w, h, mask);
            for (bool upsideDown : {false, true}) {
                // The rows elsewhere, with a gap after each, byte 3 scrambled
                // where the mask ignores it.
                const int pitchWords = W + 3;
                // The three extra words after each row hold a value that is not in the frame; a
                // coder that read across a row's end would pick it up and give another stream.
                std::vector<uint32_t> apart(size_t(pitchWords) * H, 0xDEADBEEF);
                for (int row = 0; row < H; ++row)
                    for (int col = 0; col < W; ++col) {
                        // Upside down, frame row 0 is stored last: with H = 3, rows 0, 1, 2 go to
                        // places 2, 1, 0.
                        const int place = upsideDown ? H - 1 - row : row;
                        uint32_t v = current.at(col, row);
                        if (mask == 0x00FFFFFFu)
                            v = (v & 0x00FFFFFFu) | uint32_t(rng() % 256) << 24;
                        apart[size_t(place) * pitchWords + col] = v;
                    }
                const ptrdiff_t pitch = ptrdiff_t(pitchWords) * 4 * (upsideDown ? -1 : 1);
                // Points at frame row 0 whichever way the rows lie. With W = 5 and H = 3 a row
                // takes 8 words, so upside down this is byte 2 * 8 * 4 = 64 and the pitch is -32.
                const uint8_t* rows =
                    reinterpret_cast<const uint8_t*>(apart.data()) + (upsideDown ? size_t(H - 1) * pitchWords * 4 : 0);
                Frame updated = previous;
                Bytes stream(DeltaRLE::maxStreamLength(w, h, DeltaRLE::valueBytes(mask)));
                // Takes the address of the first row and a signed distance in bytes to the next;
                // the previous frame is still passed as one packed block of width W.
                const int length = DeltaRLE::compress32UpdatingFrom(updated.px.data(), rows, pitch, W, x, y, w, h,
                                                                    stream.data(), mask);
                stream.resize(size_t(length));
                ASSERT_EQ(stream, expected) << "mask " << mask << " iter " << iter << " upside down " << upsideDown;
                // Decoding the stream over the previous frame gives the current one.
                Frame decoded = previous;
                ASSERT_EQ(
                    DeltaRLE::decompress32(decoded.px.data(), stream.data(), stream.size(), W, H, x, y, w, h, mask),
                    length);
                for (int yy = y; yy < y + h; ++yy)
                    for (int xx = x; xx < x + w; ++xx) {
                        ASSERT_EQ(decoded.at(xx, yy) & mask, current.at(xx, yy) & mask) << "iter " << iter;
                        ASSERT_EQ(updated.at(xx, yy) & mask, current.at(xx, yy) & mask) << "iter " << iter;
                    }
            }
        }
    }
}

// The worst case of the coder: alternating pixels in a narrow rectangle. The
// bound covers it although it passes width x height x 4, and covers the ends
// of line of a rectangle whose rows hold no pixels.
TEST(DeltaRLE, NarrowKeyFrameStaysWithinBound)
{
    for (int w = 0; w <= 6; ++w) {
        Frame f(w, 50);
        // Neighbouring pixels differ, so no runs form and the stream gets as long as it can.
        for (size_t i = 0; i < f.px.size(); ++i)
            f.px[i] = uint32_t(i * 0x010203u);
        const Bytes stream = code(nullptr, f, 0, 0, w, 50, 0xFFFFFFFFu);
        EXPECT_LE(stream.size(), DeltaRLE::maxStreamLength(w, 50, 4));
        // With 4-byte values and w = 1, a row takes 5 bytes for a run of one and 2 for its end, 7
        // against 4 raw. With w = 0 only the 50 ends remain, 100 bytes against none.
        if (w < 3) {
            EXPECT_GT(stream.size(), size_t(w) * 50 * 4) << "w " << w;
        }
    }
}

TEST(DeltaRLE, CorruptStreamsNeverLeaveTheRectangle)
{
    std::mt19937 rng(99);
    Frame src(16, 8);
    for (auto& p : src.px)
        p = rng() % 5;
    // The stream codes 16 x 8 pixels but is decoded into 6 x 4, so even its undamaged parts run
    // over the target's edges.
    const Bytes good = code(nullptr, src, 0, 0, 16, 8, 0x00FFFFFF);
    // Destination with a guard band around the 6 x 4 rectangle at (5, 2).
    for (int iter = 0; iter < 3000; ++iter) {
        Bytes bad = good;
        // One round in five uses short streams made only of the values 0 to 3, which are rich in
        // line ends, moves and short runs; the other rounds damage the real stream.
        if (iter % 5 == 0) {
            bad.assign(rng() % 40, 0);
            for (auto& b : bad)
                b = uint8_t(rng() % 4);
        } else {
            if (iter % 3 == 0)
                bad.resize(rng() % bad.size());
            // A cut stream may be empty, and the check keeps rng() % 0 from being evaluated.
            for (int k = 0; k < 4 && !bad.empty(); ++k)
                bad[rng() % bad.size()] = uint8_t(rng());
        }
        Frame dst(16, 8, 0xDEADBEEF);
        // The result is not looked at, since a damaged stream may still decode; only where it
        // writes matters.
        DeltaRLE::decompress32(dst.px.data(), bad.data(), bad.size(), 16, 8, 5, 2, 6, 4, 0x00FFFFFF);
        // The rectangle covers columns 5 to 10 and rows 2 to 5; all other pixels must keep their
        // filling.
        for (int yy = 0; yy < 8; ++yy)
            for (int xx = 0; xx < 16; ++xx)
                if (xx < 5 || xx >= 11 || yy < 2 || yy >= 6) {
                    ASSERT_EQ(dst.at(xx, yy), 0xDEADBEEFu);
                }
    }
}

TEST(DeltaRLE, RejectsTruncatedAndMisplacedStreams)
{
    Frame dst(4, 4);
    // A run of three whose value has two of its three bytes.
    const uint8_t truncated[] = {3, 1, 2};
    EXPECT_EQ(DeltaRLE::decompress32(dst.px.data(), truncated, sizeof truncated, 4, 4, 0, 0, 4, 4, 0x00FFFFFF), -1);
    // The pixel is complete, but the end of picture is missing; reaching the end of the input does
    // not count as one.
    const uint8_t noEnd[] = {1, 1, 2, 3};
    EXPECT_EQ(DeltaRLE::decompress32(dst.px.data(), noEnd, sizeof noEnd, 4, 4, 0, 0, 4, 4, 0x00FFFFFF), -1);
    // A run of five does not fit a row of four and must not go on in the next row.
    const uint8_t runTooLong[] = {5, 1, 2, 3, 0, 1};
    EXPECT_EQ(DeltaRLE::decompress32(dst.px.data(), runTooLong, sizeof runTooLong, 4, 4, 0, 0, 4, 4, 0x00FFFFFF), -1);
    const uint8_t endOnly[] = {0, 1};
    // The rectangle would end at column 5 of 4. It is refused although this stream would not write
    // a pixel.
    EXPECT_EQ(DeltaRLE::decompress32(dst.px.data(), endOnly, 2, 4, 4, 2, 2, 3, 3, 0x00FFFFFF), -1)
        << "rectangle outside the frame";
    EXPECT_EQ(DeltaRLE::decompress32(dst.px.data(), endOnly, 2, 4, 4, 0, 0, 4, 4, 0x00FFFFFF), 2);
}

TEST(DeltaRLE, EightBitCoderHonoursTolerance)
{
    const uint8_t previous[8] = {10, 10, 10, 10, 10, 10, 10, 10};
    const uint8_t current[8] = {12, 10, 10, 10, 10, 10, 10, 30};
    uint8_t out[64];
    // The argument before the output is the tolerance. With 2, the first pixel (12 against 10)
    // counts as unchanged, so seven pixels are skipped and only the 30 is coded.
    const int n = DeltaRLE::compress8((void*)previous, (void*)current, 8, 1, 0, 0, 8, 1, 2, out);
    const Bytes stream(out, out + n);
    EXPECT_EQ(stream, (Bytes{0, 2, 7, 0, 1, 30, 0, 1}));
    uint8_t decoded[8];
    std::memcpy(decoded, previous, 8);
    EXPECT_EQ(DeltaRLE::decompress8(decoded, out, size_t(n), 8, 1, 0, 0, 8, 1), n);
    EXPECT_EQ(decoded[7], 30);
    // The decoded value stays 10 and not 12: a difference within the tolerance does not reach the
    // receiver.
    EXPECT_EQ(decoded[0], 10);
}

TEST(DeltaRLE, FragmentHelpers)
{
    const uint16_t values[] = {7, 7, 7, 9, 8, 6, 5};
    uint8_t out[64];
    int consumed = 0, written = 0;
    DeltaRLE::encodeFragment16(values, 7, out, &consumed, &written);
    // Counted in bytes, 7 values of 2 bytes, while the run length and the decoder's result below
    // count values.
    EXPECT_EQ(consumed, 14);
    EXPECT_EQ(DeltaRLE::getRunLength16(values, 7), 3);
    uint16_t back[7] = {};
    EXPECT_EQ(DeltaRLE::decodeFragment16(out, written, back, 7), 7);
    EXPECT_EQ(std::memcmp(back, values, sizeof values), 0);
    EXPECT_EQ(DeltaRLE::decodeFragment16(out, written, back, 6), -1) << "capacity is respected";

    const uint32_t prev[] = {1, 1, 1, 1, 1, 1, 1, 1};
    const uint32_t cur[] = {2, 1, 1, 2, 1, 1, 1, 1};
    int diff = 0, run = 0;
    DeltaRLE::findDiffLengthAndRunLength32(prev, cur, 8, &diff, &run, 0xFFFFFFFF);
    // Values 0 and 3 differ, and the two equal ones between them are too few to split the stretch,
    // so it is 4 long. The four equal values behind it are the run.
    EXPECT_EQ(diff, 4);
    EXPECT_EQ(run, 4);
}

// A plain coder, pixel by pixel, that the word-at-a-time change scan of the
// real coder must match byte for byte. `same` compares two pixels of the
// current frame, `unchanged` a pixel of both frames, `put` writes a value.
struct ReferenceCoder {
    std::function<bool(int, int, int)> same;    // row, column a, column b
    std::function<bool(int, int)> unchanged;    // row, column
    std::function<void(Bytes&, int, int)> put;  // row, column

    // Codes count pixels of one row, starting at column c, with no skips. Each round takes the
    // longest run if there is one of at least two pixels, otherwise a literal, and goes on behind
    // it.
    void fragment(Bytes& o, int row, int c, int count) const
    {
        int r = count;
        while (r > 0) {
            // The count has to fit one byte, so a round looks at no more than 255 pixels.
            const int m = std::min(r, 255);
            int k = 1;
            while (k < m && same(row, c, c + k))
                ++k;
            if (k >= 2) {
                o.push_back(uint8_t(k));
                put(o, row, c);
                c += k;
                r -= k;
            } else if (m <= 2) {
                // One or two pixels left go out as runs of one, because 0 1 and 0 2 already mean
                // end of picture and move and cannot start a literal.
                for (; r > 0; --r, ++c) {
                    o.push_back(1);
                    put(o, row, c);
                }
            } else {
                // The literal grows until four equal pixels follow or no more than three pixels
                // remain, which are left to the next round. For A B C D D D D it stops at 3; five
                // different pixels become a literal of three and two runs of one. The check m - L
                // > 3 also keeps the look-ahead inside the stretch.
                int L = 3;
                while (m - L > 3 &&
                       !(same(row, c + L, c + L + 1) && same(row, c + L, c + L + 2) && same(row, c + L, c + L + 3)))
                    ++L;
                o.push_back(0);
                o.push_back(uint8_t(L));
                for (int j = 0; j < L; ++j)
                    put(o, row, c + j);
                c += L;
                r -= L;
            }
        }
    }

    // Codes a rectangle of w x h pixels against the previous frame. sx and sy hold the move still
    // owed since the last coded pixel; it is written only when another changed part follows.
    // rowLower is what a row end takes off sx: the row's width, or the column where the row ends
    // in the frame for the whole-pixel coder.
    Bytes delta(int w, int h, long rowLower) const
    {
        Bytes o;
        long sx = 0, sy = 0;
        for (int row = 0; row < h; ++row) {
            int c = 0;
            while (c < w) {
                // Changed part: up to the first stretch of four unchanged pixels.
                int end = c, u = 0;
                for (;;) {
                    while (end < w && !unchanged(row, end))
                        ++end;
                    int k = end;
                    while (k < w && unchanged(row, k))
                        ++k;
                    // Fewer than four unchanged pixels join the changed part, also at the end of a
                    // row. A rectangle less than four pixels wide is therefore coded in full, even
                    // where nothing changed.
                    if (k - end >= 4 || end == w) {
                        u = k - end;
                        break;
                    }
                    end = k;
                }
                // No changed part starts here: the stretch of at least four unchanged pixels is
                // added to the owed move and nothing is written yet.
                if (end == c) {
                    sx += u;
                    c += u;
                    continue;
                }
                // A negative column means that the target lies left of the current position, and a
                // move can only go forward. The line end goes back to column 0 and down one row,
                // so one row less is owed and the columns are counted anew from the start of the
                // row.
                if (sx < 0) {
                    o.insert(o.end(), {0, 0});
                    --sy;
                    sx = c;
                }
                // Both parts are single bytes, so a long move is split: 300 columns and 2 rows
                // become 0 2 255 2 and 0 2 45 0.
                while (sx + sy != 0) {
                    const long dx = std::min(sx, 255L), dy = std::min(sy, 255L);
                    o.insert(o.end(), {0, 2, uint8_t(dx), uint8_t(dy)});
                    sx -= dx;
                    sy -= dy;
                }
                fragment(o, row, c, end - c);
                c = end;
            }
            // With rowLower equal to w, a fully unchanged row adds w and takes it off again, so
            // just one row down is owed.
            sx -= rowLower;
            sy += 1;
        }
        // A move still owed at the end is dropped; identical frames give just 0 1.
        o.insert(o.end(), {0, 1});
        return o;
    }
};

// The plain coder of the rectangle from (x, y) of `current` against
// `previous`, 4-byte pixels compared and stored under `mask`. The frames are
// read when the coder runs.
ReferenceCoder referenceCoder32(const Frame& previous, const Frame& current, int x, int y, unsigned mask)
{
    ReferenceCoder ref;
    // The functions outlive this call, so x, y, the mask and this lambda are captured by value.
    // The frames are held by reference and must exist for as long as the coder is used.
    auto value = [&current, x, y](int row, int col) { return current.at(x + col, y + row); };
    ref.same = [value, mask](int row, int a, int b) { return ((value(row, a) ^ value(row, b)) & mask) == 0; };
    ref.unchanged = [&previous, value, x, y, mask](int row, int col) {
        return ((previous.at(x + col, y + row) ^ value(row, col)) & mask) == 0;
    };
    ref.put = [value, mask](Bytes& o, int row, int col) {
        const uint32_t v = value(row, col);
        // Under mask 0xFFFFFF00 the stored bytes are 1 to 3; otherwise they start at byte 0.
        const int first = mask == 0xFFFFFF00u ? 1 : 0;
        for (int b = first; b < first + DeltaRLE::valueBytes(mask); ++b)
            o.push_back(uint8_t(v >> (8 * b)));
    };
    return ref;
}

// Rows of changed and unchanged stretches of every length around the scan's
// word sizes, with changes hidden under the mask, in rectangles whose widths
// straddle 16 and 64 pixels: the coder's output equals the plain coder's.
TEST(DeltaRLE, WordScanMatchesPixelByPixelCoder)
{
    std::mt19937 rng(77);
    // Widths on both sides of 4, 16 and 64, and some above 255, where runs and moves have to be
    // split.
    const int widths[] = {1, 3, 4, 5, 15, 16, 17, 63, 64, 65, 130, 300, 600};
    for (unsigned mask : {0x00FFFFFFu, 0xFFFFFF00u, 0xFFFFFFFFu}) {
        for (int width : widths) {
            for (int iter = 0; iter < 6; ++iter) {
                const int W = width + int(rng() % 5), H = 1 + int(rng() % 9);
                Frame previous(W, H), current(W, H);
                for (auto& p : previous.px)
                    p = 0x00010101u * (rng() % 3) | 0xFF000000u;
                current = previous;
                for (int y = 0; y < H; ++y) {
                    int x = 0;
                    while (x < W) {
                        // Stretch lengths cluster around the four-pixel rule.
                        const int len = rng() % 4 == 0 ? 1 + int(rng() % 90) : 1 + int(rng() % 6);
                        // Kind 0 leaves the stretch unchanged, 1 gives mixed colours, 2 one colour
                        // that forms a run, and 3 flips only byte 3 or byte 0, which one of the
                        // masks hides.
                        const int kind = int(rng() % 4);
                        for (int k = x; k < std::min(W, x + len); ++k) {
                            if (kind == 1)
                                current.at(k, y) = 0xFF000000u | 0x00010101u * (3 + rng() % 3);
                            if (kind == 2)
                                current.at(k, y) = 0xFF000000u | 0x00070707u;
                            if (kind == 3)
                                current.at(k, y) ^= uint32_t(rng() % 2 ? 0xFF000000u : 0x000000FFu);
                        }
                        x += len;
                    }
                }
                // The rectangle has the exact width under test and lies anywhere in a frame up to
                // four pixels wider, so its start is not always aligned.
                const int x = int(rng() % (W - width + 1)), y = int(rng() % H);
                const int h = 1 + int(rng() % (H - y));
                const Bytes stream = code(&previous, current, x, y, width, h, mask);
                ReferenceCoder ref = referenceCoder32(previous, current, x, y, mask);
                ASSERT_EQ(stream, ref.delta(width, h, width)) << "mask " << mask << " width " << width;

                Bytes full(DeltaRLE::maxStreamLength(width, h, 4));
                // Has no mask argument and works on all four bytes, so its buffer is sized for
                // 4-byte values whatever mask the round uses.
                full.resize(size_t(DeltaRLE::compress32to32(previous.px.data(), current.px.data(), W, H, x, y, width, h,
                                                            full.data())));
                // Whole pixels: every byte compared and stored.
                ref = referenceCoder32(previous, current, x, y, 0xFFFFFFFFu);
                // Here a row end takes off x + width. For x above 0 the owed column therefore goes
                // negative even after unchanged rows, and line ends appear where the masked coder
                // writes a move.
                ASSERT_EQ(full, ref.delta(width, h, long(x) + width)) << "whole pixels, width " << width;
            }
        }
    }
    // One-byte pixels with a tolerance go through the same scan.
    for (int width : widths) {
        std::vector<uint8_t> previous(size_t(width) * 3), current(previous.size());
        for (size_t i = 0; i < previous.size(); ++i) {
            previous[i] = uint8_t(rng() % 4);
            // Differences run from 0 to 6, on both sides of the tolerance of 2, and the largest
            // value is 9, so nothing wraps.
            current[i] = uint8_t(previous[i] + (rng() % 3 == 0 ? int(rng() % 7) : 0));
        }
        Bytes out(DeltaRLE::maxStreamLength(width, 3, 1));
        out.resize(
            size_t(DeltaRLE::compress8(previous.data(), current.data(), width, 3, 0, 0, width, 3, 2, out.data())));
        ReferenceCoder ref;
        auto at = [&](const std::vector<uint8_t>& f, int row, int col) { return int(f[size_t(row) * width + col]); };
        // Runs need equal values; the tolerance applies only between the frames.
        ref.same = [&](int row, int a, int b) { return at(current, row, a) == at(current, row, b); };
        ref.unchanged = [&](int row, int col) { return std::abs(at(previous, row, col) - at(current, row, col)) <= 2; };
        ref.put = [&](Bytes& o, int row, int col) { o.push_back(uint8_t(at(current, row, col))); };
        ASSERT_EQ(out, ref.delta(width, 3, width)) << "one-byte pixels, width " << width;
    }
}

// Rows of changed stretches of every length from 0 to 300 at every
// alignment to the vector widths, in frames whose widths are no multiple of
// them, with pixel bytes outside the mask changed at random: every way the
// 4-byte coders can run makes the plain coder's streams, the updating coder
// reading rows either way up included, and leaves the reference equal to the
// frame.
TEST(DeltaRLE, EveryPathMakesThePlainCodersStreams)
{
    std::mt19937 rng(4242);
    // The path is a setting of the whole coder, so the one in use is kept and put back at the end.
    const DeltaRLE::Path before = DeltaRLE::path();
    const uint32_t palette[] = {0x00101010u, 0x0060E060u, 0x00C0C0C0u, 0x00303080u};
    struct Shape {
        int width, height;
        bool sweep;  // row n: n changed pixels from column 7n mod 41
    };
    // The sweep starts at column 40 at most and changes 300 pixels at most, so 341 columns hold
    // each row. Row 300, for example, covers columns 2100 % 41 = 9 to 308.
    std::vector<Shape> shapes = {{341, 301, true}};
    for (int width : {1, 2, 3, 5, 7, 9, 15, 17, 31, 33, 63, 65, 100, 127, 129, 255, 257, 513, 777})
        shapes.push_back({width, 1 + int(rng() % 7), false});
    for (unsigned mask : {0x00FFFFFFu, 0xFFFFFF00u, 0xFFFFFFFFu}) {
        const uint32_t ignored = ~mask;
        // Keeps the bytes under the mask and randomises the rest, which must not influence any
        // stream.
        auto junk = [&](uint32_t v) { return (v & mask) | (uint32_t(rng()) & ignored); };
        // Palette values (runs and literals next to each other), values of
        // their own, or the old value with only the bytes outside the mask new.
        auto changed = [&](int kind, uint32_t old) {
            // Moved up by one byte for the mask that ignores byte 0, so that all three colour
            // bytes stay under the mask.
            const uint32_t v = mask == 0xFFFFFF00u ? palette[rng() % 4] << 8 : palette[rng() % 4];
            return kind == 0 ? junk(v) : kind == 1 ? junk(uint32_t(rng())) : ignored ? junk(old) : old;
        };
        for (const Shape& shape : shapes) {
            const int W = shape.width, H = shape.height;
            Frame previous(W, H);
            for (auto& p : previous.px)
                p = junk(mask == 0xFFFFFF00u ? palette[rng() % 4] << 8 : palette[rng() % 4]);
            Frame current = previous;
            for (int y = 0; y < H; ++y) {
                if (shape.sweep) {
                    for (int x = 7 * y % 41; x < 7 * y % 41 + y; ++x)
                        current.at(x, y) = changed(rng() % 4 == 0 ? 1 : 0, current.at(x, y));
                    continue;
                }
                // Alternates gaps and changed stretches. Either may be 0 long, and a gap may pass
                // the row's end, in which case the inner loop does not run.
                for (int x = 0; x < W;) {
                    auto length = [&] { return rng() % 3 == 0 ? int(rng() % 301) : int(rng() % 9); };
                    x += length();
                    // Yields 0, 1, 2 or 0 again, so palette colours come up twice as often as the
                    // other two kinds.
                    const int kind = int(rng() % 4) % 3;
                    for (int end = std::min(W, x + length()); x < end; ++x)
                        current.at(x, y) = changed(kind, current.at(x, y));
                }
            }
            const int x = shape.sweep ? 0 : int(rng() % W), y = shape.sweep ? 0 : int(rng() % H);
            const int w = shape.sweep ? W : 1 + int(rng() % (W - x)), h = shape.sweep ? H : 1 + int(rng() % (H - y));

            // The expected streams are made once, before the paths are tried, so all paths are
            // held to the same bytes.
            const ReferenceCoder ref = referenceCoder32(previous, current, x, y, mask);
            const Bytes delta = ref.delta(w, h, w);
            // A key stream is each row coded in full with 0 0 between rows and 0 1 at the end;
            // runs stop at the row's end even if the next row begins with the same colour.
            Bytes key;
            for (int row = 0; row < h; ++row) {
                if (row > 0)
                    key.insert(key.end(), {0, 0});
                ref.fragment(key, row, 0, w);
            }
            key.insert(key.end(), {0, 1});
            // The whole-pixel coder's rows end at the frame's column x + w.
            const Bytes whole = mask == 0xFFFFFFFFu ? ref.delta(w, h, long(x) + w) : Bytes();

            for (DeltaRLE::Path path :
                 {DeltaRLE::Path::Scalar, DeltaRLE::Path::SSE2, DeltaRLE::Path::AVX2, DeltaRLE::Path::AVX512}) {
                DeltaRLE::usePath(path);
                // Names the path in force after the request, as the coder reports it, rather than
                // the one asked for.
                const std::string where = "mask " + std::to_string(mask) + " width " + std::to_string(W) + " path " +
                                          std::to_string(int(DeltaRLE::path()));
                ASSERT_EQ(code(&previous, current, x, y, w, h, mask), delta) << where;
                ASSERT_EQ(code(nullptr, current, x, y, w, h, mask), key) << where;
                // The whole-pixel coder has no mask, so it can be compared only when the mask
                // covers all bytes.
                if (mask == 0xFFFFFFFFu) {
                    Bytes out(DeltaRLE::maxStreamLength(w, h, 4));
                    out.resize(size_t(
                        DeltaRLE::compress32to32(previous.px.data(), current.px.data(), W, H, x, y, w, h, out.data())));
                    ASSERT_EQ(out, whole) << where;
                }
                for (bool upsideDown : {false, true}) {
                    // The frame's rows the other way up, with new bytes
                    // outside the mask and a gap after each row.
                    const int pitchWords = W + 5;
                    std::vector<uint32_t> rows(size_t(pitchWords) * H, 0xDEADBEEF);
                    for (int row = 0; row < H; ++row)
                        for (int col = 0; col < W; ++col)
                            rows[size_t(upsideDown ? H - 1 - row : row) * pitchWords + col] =
                                junk(current.at(col, row));
                    const ptrdiff_t pitch = ptrdiff_t(pitchWords) * 4 * (upsideDown ? -1 : 1);
                    // Frame row 0, which is the last stored row when the rows lie upside down; the
                    // negative pitch then leads back through the buffer.
                    const uint8_t* first = reinterpret_cast<const uint8_t*>(rows.data()) +
                                           (upsideDown ? size_t(H - 1) * pitchWords * 4 : 0);
                    // Each run starts from a fresh copy, since the coder brings it up to date as
                    // it goes.
                    Frame updated = previous;
                    Bytes stream(DeltaRLE::maxStreamLength(w, h, DeltaRLE::valueBytes(mask)));
                    const int length = DeltaRLE::compress32UpdatingFrom(updated.px.data(), first, pitch, W, x, y, w, h,
                                                                        stream.data(), mask);
                    stream.resize(size_t(length));
                    ASSERT_EQ(stream, delta) << where << " upside down " << upsideDown;
                    Frame decoded = previous;
                    ASSERT_EQ(
                        DeltaRLE::decompress32(decoded.px.data(), stream.data(), stream.size(), W, H, x, y, w, h, mask),
                        length)
                        << where;
                    for (int yy = y; yy < y + h; ++yy)
                        for (int xx = x; xx < x + w; ++xx) {
                            ASSERT_EQ(decoded.at(xx, yy) & mask, current.at(xx, yy) & mask) << where;
                            ASSERT_EQ(updated.at(xx, yy) & mask, current.at(xx, yy) & mask) << where;
                        }
                }
            }
        }
    }
    DeltaRLE::usePath(before);
}

TEST(DeltaRLE, ByteRunLength)
{
    unsigned char in[] = {5, 5, 5, 1, 2, 2};
    unsigned char out[16];
    // Output is pairs of count and value, with single bytes as pairs too: three 5s, one 1 and two
    // 2s make 6 bytes.
    EXPECT_EQ(rleCompress(in, 6, out, 16), 6);
    EXPECT_EQ(Bytes(out, out + 6), (Bytes{3, 5, 1, 1, 2, 2}));
    // Three bytes hold only one whole pair, so the call reports -1 instead of a shortened result.
    EXPECT_EQ(rleCompress(in, 6, out, 3), -1);
}

}  // namespace
