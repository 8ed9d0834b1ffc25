// Reading the media a scene names, one position at a time: pictures of
// movies, screen recordings (with their recorded cursor) and still images,
// and the samples of sound tracks. Every reader streams its file: it keeps the
// frame it shows and the next one, never a whole movie. A reader that meets
// damaged data goes on with what it can decode and keeps what went wrong
// for the export's report.
#pragma once

#include "libraries/nqrenderlib/Scene.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace NqRenderLib {

// A picture ready for drawing: rows of 4-byte pixels in the byte order blue,
// green, red, alpha, colours premultiplied by alpha. An opaque picture's alpha
// bytes are not looked at.
struct Picture {
    int width = 0;
    int height = 0;
    // Bytes from one row to the one below it; negative when the rows are
    // stored bottom row first (`pixels` still points at the top row).
    int stride = 0;
    bool opaque = true;
    const uint8_t* pixels = nullptr;
    uint64_t serial = 0;  // changes whenever the pixels change
};

// What went wrong while reading, each problem kept once.
class ProblemList {
public:
    virtual ~ProblemList();
    // The problems since the last call.
    std::vector<std::string> takeProblems();

protected:
    void problem(std::string const& text);

private:
    std::vector<std::string> m_problems;
    std::vector<std::string> m_told;
};

class VideoReader : public ProblemList {
public:
    virtual ~VideoReader();
    // The picture the source shows at the time (seconds from its start), or
    // null when nothing could be decoded there. The picture stays valid until
    // the next call.
    virtual Picture const* pictureAt(double seconds) = 0;
    virtual int width() const = 0;
    virtual int height() const = 0;
};

// Opens the picture of a source: a screen recording through the own frame
// decoder, any other movie or still image through libavformat, and a null
// source as black of its size. A file that cannot be opened gives a black
// reader of the size the scene knows (none when that size is unknown) and the
// reason in *problem.
std::unique_ptr<VideoReader> openVideoReader(MediaSource const& source, std::string* problem);

class AudioReader : public ProblemList {
public:
    virtual ~AudioReader();
    virtual int channels() const = 0;
    // Where each channel is heard, as libav's channel mask (AV_CH_*, one bit
    // a channel, in the channels' order); 0 when the source does not say.
    virtual uint64_t channelMask() const { return 0; }
    // Reading goes on from this source time (seconds).
    virtual void seek(double seconds) = 0;
    // Fills frames x channels() interleaved samples at the reader's rate;
    // past the end of the source (or of what decodes) they are silence.
    virtual void read(float* samples, int frames) = 0;
};

// Opens the sound of a source, resampled so that `speed` source seconds give
// one second at `rate` samples a second. A null source or a file without
// usable sound gives silence of `fallbackChannels` channels, with the reason
// in *problem for a file.
std::unique_ptr<AudioReader> openAudioReader(MediaSource const& source, int rate, double speed, int fallbackChannels,
                                             std::string* problem);

}  // namespace NqRenderLib
