// The picture of a clock that a recording can be read by: the monotonic clock
// in milliseconds (its low 30 bits) drawn as a row of 30 blocks, white for a
// set bit and black for a clear one, the highest bit first, with the inverted
// row beneath it. The clock-window program draws it; a test reads it back
// from each decoded frame of a screen movie. A frame grabbed while the
// picture was half drawn, or decoded from samples that do not fit together,
// shows no clock: some block is not one colour, or the rows do not mirror
// each other.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace OstrelTest {

struct ClockPicture {
    static constexpr int kBits = 30;
    static constexpr uint32_t kMask = (uint32_t(1) << kBits) - 1;
    static constexpr int kBlockWidth = 4;
    static constexpr int kBlockHeight = 4;
    static constexpr int kWidth = kBits * kBlockWidth;
    static constexpr int kHeight = 2 * kBlockHeight;

    // The monotonic clock in whole milliseconds.
    static int64_t nowMs()
    {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }

    // Whether block `bit` (0 the highest) of the top row is white.
    static bool white(uint32_t value, int bit) { return (value >> (kBits - 1 - bit)) & 1u; }

    // The clock a frame shows, drawn at the top-left corner of the frame;
    // none when the picture is torn. `pixelAt(x, y)` is the brightness (0 to
    // 255) of the frame's pixel x, y counted from the top-left corner.
    template <class PixelAt> static std::optional<uint32_t> read(PixelAt pixelAt)
    {
        uint32_t value = 0;
        for (int bit = 0; bit < kBits; ++bit) {
            std::optional<bool> top = blockColour(pixelAt, bit, 0);
            std::optional<bool> bottom = blockColour(pixelAt, bit, kBlockHeight);
            if (!top || !bottom || *top == *bottom)
                return std::nullopt;
            value = (value << 1) | (*top ? 1u : 0u);
        }
        return value;
    }

    // The full clock (as nowMs gives it) of a value read from a frame, taking
    // the one nearest `near` of all whose low 30 bits it is.
    static int64_t unwrap(uint32_t value, int64_t near)
    {
        const int64_t period = int64_t(1) << kBits;
        int64_t full = near - (near & int64_t(kMask)) + int64_t(value);
        if (full - near > period / 2)
            full -= period;
        else if (near - full > period / 2)
            full += period;
        return full;
    }

private:
    // White or black when every pixel of the block is clearly one of them.
    template <class PixelAt> static std::optional<bool> blockColour(PixelAt pixelAt, int bit, int top)
    {
        int whites = 0, blacks = 0;
        for (int y = top; y < top + kBlockHeight; ++y)
            for (int x = bit * kBlockWidth; x < (bit + 1) * kBlockWidth; ++x) {
                const int v = pixelAt(x, y);
                whites += v > 192;
                blacks += v < 64;
            }
        if (whites == kBlockWidth * kBlockHeight)
            return true;
        if (blacks == kBlockWidth * kBlockHeight)
            return false;
        return std::nullopt;
    }
};

}  // namespace OstrelTest
