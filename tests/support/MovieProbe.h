// A movie as ffprobe and ffmpeg read it: the outside view the tests check the
// files the system writes against.
#pragma once

#include <string>

#include "tests/support/Command.h"

namespace OstrelTest {

namespace detail {

inline double secondsOrMinusOne(const std::string& text)
{
    try {
        return std::stod(text);
    } catch (...) {
        return -1.0;
    }
}

}  // namespace detail

// The movie's duration in seconds, or -1 when ffprobe reads none.
inline double movieDuration(const std::string& path)
{
    return detail::secondsOrMinusOne(
        run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + shellQuoted(path) + " 2>/dev/null"));
}

// The duration of one stream ("v:0", "a:0") in seconds, or -1 when ffprobe
// reads none.
inline double streamDuration(const std::string& path, const std::string& stream)
{
    return detail::secondsOrMinusOne(run("ffprobe -v error -select_streams " + stream +
                                         " -show_entries stream=duration -of csv=p=0 " + shellQuoted(path) +
                                         " 2>/dev/null"));
}

// The frame the movie shows at `seconds`, decoded by ffmpeg, as rows of RGB
// bytes top row first; empty when nothing could be decoded.
inline std::string frameAt(const std::string& movie, double seconds)
{
    return run("ffmpeg -v error -ss " + std::to_string(seconds) + " -i " + shellQuoted(movie) +
               " -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
}

}  // namespace OstrelTest
