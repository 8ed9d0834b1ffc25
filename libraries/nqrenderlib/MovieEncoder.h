// Encodes rendered frames and mixed sound into a movie file with libavcodec
// and libavformat. Encoding runs on a thread of its own, so that the next
// frame is drawn while the last one is encoded; a few frames at most wait
// between the two.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

namespace NqRenderLib {

struct EncodeOptions {
    enum VideoCodec { H264, QuickTimeAnimation, Png };
    enum AudioCodec { Aac, Pcm };

    std::string container = "mov";  // "mov" or "mp4"
    VideoCodec videoCodec = H264;
    double quality = 0.7;  // 0 (smallest) to 1 (best); H.264 only
    AVRational frameRate{30, 1};
    int width = 0;
    int height = 0;
    bool audio = false;
    AudioCodec audioCodec = Aac;
    int audioRate = 44100;
    int audioChannels = 2;
};

class MovieEncoder {
public:
    // Writes to the open file descriptor, which it does not close. Throws
    // std::runtime_error when the encoders or the container cannot be set up.
    MovieEncoder(EncodeOptions const& options, int fd);
    ~MovieEncoder();
    MovieEncoder(MovieEncoder const&) = delete;
    MovieEncoder& operator=(MovieEncoder const&) = delete;

    // A buffer for one frame: width x height pixels of 4 bytes (blue, green,
    // red, unused), rows width * 4 bytes apart. Buffers are reused.
    std::vector<uint8_t> takeFrameBuffer();
    // Queues the next frame, waiting while the queue is full. False once
    // encoding has failed (error() says why).
    bool addFrame(std::vector<uint8_t> frame);
    // Queues interleaved sound samples of the options' rate and channels.
    bool addAudio(std::vector<float> samples);
    // Encodes what is queued and completes the file. False on failure.
    bool finish();
    // Stops at once; the file is left incomplete.
    void abandon();

    std::string error() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace NqRenderLib
