// Reads the frame number back from a picture of the test-pattern camera.
//
// The camera draws frame n as diagonal colour bands: the pixel x, y (from the
// top-left corner, at the camera's own size) lies in band
// b = (x + y + 4n) / 32, and has red (29b + x), green (97b + y) and blue 53b,
// each modulo 256 (and a white block crossing the middle rows once a second).
// Each pixel's colour tells its band, so the band edges tell n modulo 2048
// frames: every pixel whose band can be told votes for the numbers that put
// it in that band, and the number most pixels agree on is the frame's (one
// frame more or less moves the edges by 4 pixels, and loses the votes of the
// pixels between). Colours a codec blurred (at band edges) give no vote or a
// stray one.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace OstrelTest {

struct TestPatternPicture {
    // The numbers the picture tells apart: a frame and the one 2048 frames
    // later look alike.
    static constexpr int kPeriod = 2048;

    // The frame number modulo kPeriod that a picture shows, or none when too
    // few pixels agree on one. `rgbAt(x, y, rgb)` gives the red, green and
    // blue (0 to 255) of the picture's pixel x, y; the rows 0 to `height`,
    // columns 0 to `width` are read (keep away from the white block's rows,
    // from height/2 - 16 of the camera's picture on).
    template <class RgbAt> static std::optional<int> read(RgbAt rgbAt, int width, int height)
    {
        std::array<int, kPeriod> votes{};
        int voters = 0;
        for (int y = 1; y < height; y += 3) {
            for (int x = 1; x < width; x += 3) {
                int rgb[3];
                rgbAt(x, y, rgb);
                const std::optional<int> band = bandOf(x, y, rgb);
                if (!band)
                    continue;
                ++voters;
                // (x + y + 4n) / 32 == band (modulo 256): n from
                // (32 band - x - y) / 4 up, 8 numbers.
                const int low = 32 * *band - x - y;
                for (int v = low; v < low + 32; ++v) {
                    if (((v % 4) + 4) % 4 != 0)
                        continue;
                    const int n = ((v / 4) % kPeriod + kPeriod) % kPeriod;
                    ++votes[size_t(n)];
                }
            }
        }
        const auto best = std::max_element(votes.begin(), votes.end());
        // Most pixels that tell a band agree: the neighbouring numbers have
        // seven in eight of them.
        if (voters < 100 || *best * 10 < voters * 9)
            return std::nullopt;
        // The best one clearly: blur at the edges must not make it a tie.
        int second = 0;
        for (int n = 0; n < kPeriod; ++n)
            if (n != int(best - votes.begin()))
                second = std::max(second, votes[size_t(n)]);
        if (*best - second < voters / 50)
            return std::nullopt;
        return int(best - votes.begin());
    }

    // The full frame number of one read modulo kPeriod, taking the one
    // nearest `near`.
    static int64_t unwrap(int value, int64_t near)
    {
        int64_t full = near - (((near % kPeriod) + kPeriod) % kPeriod) + value;
        if (full - near > kPeriod / 2)
            full -= kPeriod;
        else if (near - full > kPeriod / 2)
            full += kPeriod;
        return full;
    }

private:
    static int circular(int a, int b)
    {
        const int d = std::abs(a - b) % 256;
        return std::min(d, 256 - d);
    }

    // A codec moves a colour by a few steps; more is a blurred edge.
    static constexpr int kMostError = 24;

    // The band (0 to 255) whose colour at x, y is nearest, when it is near.
    // Blue alone names the band (53 times 29 is 1 modulo 256): the bands whose
    // blue is near are tried.
    static std::optional<int> bandOf(int x, int y, const int rgb[3])
    {
        int best = -1, bestError = 1 << 30, bestWorst = 0;
        for (int blue = rgb[2] - kMostError; blue <= rgb[2] + kMostError; ++blue) {
            const int b = (29 * (blue & 255)) & 255;
            const int r = circular((29 * b + x) & 255, rgb[0]);
            const int g = circular((97 * b + y) & 255, rgb[1]);
            const int bl = circular((53 * b) & 255, rgb[2]);
            const int error = r * r + g * g + bl * bl;
            if (error < bestError) {
                bestError = error;
                best = b;
                bestWorst = std::max({r, g, bl});
            }
        }
        if (bestWorst > kMostError)
            return std::nullopt;
        return best;
    }
};

}  // namespace OstrelTest
