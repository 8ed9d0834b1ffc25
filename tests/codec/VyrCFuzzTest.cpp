// Untrusted input: random and mutated codes never make the decoder touch memory
// outside the picture, and a rejected code leaves the picture as it was. The
// encoder never writes past the capacity it is given. Buffers are sized exactly
// so that AddressSanitizer sees any stray access.
#include "codec/VyrC.h"
#include "tests/codec/VyrCTestSupport.h"

#include <gtest/gtest.h>

#include <memory>

using namespace vyrctest;
using Bytes = std::vector<uint8_t>;

namespace {

// The tests index this table with rng() % 4, so the modulus has to follow any change in its
// length.
const uint16_t kDepths[] = {8, 16, 24, 32};

// Bytes per pixel in the decoded picture. Depth 24 falls through to 4, so a 24-bit code is decoded
// into four-byte pixels, not three.
int dstBytesFor(uint16_t depth)
{
    return depth <= 8 ? 1 : depth == 16 ? 2 : 4;
}

// Tally of decode results over a whole test. The tests require both counts to be high, so a run in
// which nearly every code met the same fate fails instead of passing without proving much.
struct Outcomes {
    int done = 0;
    int rejected = 0;
};

// Decodes into an exactly sized picture; checks the outcome's promises.
void decodeChecked(Outcomes& seen, const Bytes& code, int width, int height, uint16_t depth, std::mt19937& rng)
{
    // Zero to two spare bytes per row, so the pitch need not be a multiple of the pixel size:
    // width 5 at depth 24 gives 20, 21 or 22.
    const int rowBytes = width * dstBytesFor(depth) + int(rng() % 3);
    const size_t size = size_t(rowBytes) * size_t(height);
    std::unique_ptr<uint8_t[]> picture(new uint8_t[size == 0 ? 1 : size]);
    // The known pattern covers the row padding as well as the pixels, so the check after a
    // rejection notices a write to either.
    std::fill(picture.get(), picture.get() + size, 0x77);
    // The code itself sits in an exact heap block too.
    std::unique_ptr<uint8_t[]> data(new uint8_t[code.empty() ? 1 : code.size()]);
    std::copy(code.begin(), code.end(), data.get());

    VyrCDecodeParams p{int(code.size()), width, height, 0, depth};
    const int r = VyrC_Decode(&p, picture.get(), data.get(), rowBytes, unsigned(code.size()));
    // A failed ASSERT returns from this helper only, which is why callers test HasFatalFailure()
    // after each call.
    ASSERT_TRUE(r == kVyrCDecodeDone || r == kVyrCDecodeRejected);
    ++(r == kVyrCDecodeRejected ? seen.rejected : seen.done);
    if (r == kVyrCDecodeRejected) {
        for (size_t i = 0; i < size; ++i) {
            ASSERT_EQ(picture[i], 0x77) << "a rejected code wrote into the picture";
        }
    }
}

// Encodes cur, against prev when it is given. The buffer is trimmed to the returned length, and a
// negative result is clamped to zero, so a failed encode comes back as an empty vector.
Bytes encodeFrame(const Layout& l, const Frame* prev, const Frame& cur)
{
    VyrCFrameParams p{l.srcDepth, cur.width, cur.height, 0, l.depth};
    Bytes out(size_t(cur.rowBytes) * size_t(cur.height) * 2 + 64);
    const int n = VyrC_Encode(&p, prev ? prev->bytes.data() : nullptr, cur.bytes.data(), out.data(), 0, 0, cur.rowBytes,
                              0, unsigned(out.size()));
    out.resize(size_t(std::max(n, 0)));
    return out;
}

// Applies one to four random edits in place. An earlier edit may empty the code, so each case
// checks for that before taking a remainder by its size.
void mutate(Bytes& code, std::mt19937& rng)
{
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) {
        switch (rng() % 5) {
        case 0:
            if (!code.empty()) {
                code[rng() % code.size()] = uint8_t(rng());
            }
            break;
        case 1:
            if (!code.empty()) {
                // The new length is always shorter than the old: 10 bytes become 0 to 9.
                code.resize(rng() % code.size());
            }
            break;
        case 2:
            code.insert(code.begin() + long(code.empty() ? 0 : rng() % code.size()), uint8_t(rng()));
            break;
        case 3:
            if (!code.empty()) {
                code.erase(code.begin() + long(rng() % code.size()));
            }
            break;
        default: {
            // A plausible but hostile code: long runs, far moves, big literals.
            static const Bytes hostile[] = {{0xFF, 1, 2, 3, 4}, {0, 2, 0xFF, 0xFF}, {0, 0xFF}, {0, 0, 0, 0, 0, 0}};
            const Bytes& h = hostile[rng() % 4];
            code.insert(code.begin() + long(code.empty() ? 0 : rng() % code.size()), h.begin(), h.end());
            break;
        }
        }
    }
}

TEST(VyrCFuzz, RandomCodes)
{
    // The fixed seed repeats the same number sequence on each run, so a failure can be reproduced.
    std::mt19937 rng(20261214);
    Outcomes seen;
    for (int i = 0; i < 30000; ++i) {
        const uint16_t depth = kDepths[rng() % 4];
        // Widths run from 0 to 39 and heights from 0 to 11, so empty pictures are covered too.
        const int width = int(rng() % 40);
        const int height = int(rng() % 12);
        Bytes code(rng() % 300);
        for (auto& b : code) {
            // Small values make structure (codes 0..3) likely.
            b = (rng() % 3 == 0) ? uint8_t(rng() % 4) : uint8_t(rng());
        }
        decodeChecked(seen, code, width, height, depth, rng);
        if (HasFatalFailure()) {
            return;
        }
    }
    EXPECT_GT(seen.done, 1000);
    EXPECT_GT(seen.rejected, 1000);
}

TEST(VyrCFuzz, MutatedCodes)
{
    std::mt19937 rng(4242);
    const Layout layouts[] = {{8, 8, false, 0}, {16, 16, false, 0}, {24, 24, false, 0}, {32, 32, false, 0}};
    Outcomes seen;
    for (int i = 0; i < 3000; ++i) {
        const Layout& l = layouts[rng() % 4];
        const int width = 1 + int(rng() % 48);
        const int height = 1 + int(rng() % 10);
        Frame prev = makeFrame(width, height, l.srcBytes());
        paint(prev, l.srcBytes(), rng);
        Frame cur = prev;
        touch(cur, l.srcBytes(), rng, 3);
        // Odd rounds encode against the previous frame, even rounds without one. The decode target
        // holds only the fill pattern, never prev, so this test checks memory bounds and results,
        // not pixel values.
        const Bytes base = encodeFrame(l, (i % 2) ? &prev : nullptr, cur);
        ASSERT_FALSE(base.empty());
        for (int m = 0; m < 4; ++m) {
            // Each of the four variants starts again from the intact code, so edits don't pile up
            // between them.
            Bytes code = base;
            mutate(code, rng);
            // Sometimes decode into a picture of the wrong size.
            const int w = (m == 3) ? std::max(0, width - 1 - int(rng() % 4)) : width;
            // Only the last variant shrinks the picture, by one to four columns and up to two
            // rows. Clamping keeps small sizes from going negative: width 3 less 4 becomes 0.
            const int h = (m == 3) ? std::max(0, height - int(rng() % 3)) : height;
            decodeChecked(seen, code, w, h, l.depth, rng);
            if (HasFatalFailure()) {
                return;
            }
        }
    }
    EXPECT_GT(seen.done, 1000);
    EXPECT_GT(seen.rejected, 1000);
}

TEST(VyrCFuzz, EncoderStaysWithinCapacity)
{
    std::mt19937 rng(99);
    const Layout layouts[] = {
        {8, 8, false, 0}, {16, 16, false, kVyrCLossy555x4}, {24, 24, false, 0}, {32, 24, true, 0}, {32, 32, true, 0}};
    for (int i = 0; i < 800; ++i) {
        const Layout& l = layouts[rng() % 5];
        const int width = int(rng() % 30);
        const int height = int(rng() % 8);
        Frame prev = makeFrame(width, height, l.srcBytes());
        paint(prev, l.srcBytes(), rng);
        Frame cur = prev;
        touch(cur, l.srcBytes(), rng, 2);
        // Ranges from no room at all to about twice the raw frame: 20-byte rows and height 3 give
        // 0 to 159. The added 40 also keeps the divisor above zero when the frame is empty.
        const unsigned capacity = unsigned(rng() % (size_t(cur.rowBytes) * size_t(height) * 2 + 40));
        std::unique_ptr<uint8_t[]> out(new uint8_t[capacity == 0 ? 1 : capacity]);
        VyrCFrameParams p{l.srcDepth, width, height, int16_t(rng() % 2), l.depth};
        const unsigned flags = l.lossy | ((rng() % 3 == 0) ? kVyrCLiteralsOnly : 0u);
        const int n = VyrC_Encode(&p, (i % 2) ? prev.bytes.data() : nullptr, cur.bytes.data(), out.get(), flags,
                                  unsigned(rng() % 200), cur.rowBytes, l.argb, capacity);
        // A result of -1 is the only negative value accepted; otherwise the length must fit the
        // capacity.
        ASSERT_GE(n, -1);
        ASSERT_LE(n, int(capacity));
    }
}

}  // namespace
