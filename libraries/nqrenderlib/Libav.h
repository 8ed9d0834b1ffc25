// Small owners of libavformat and libavcodec objects, and the demuxing and
// decoding of one stream of a media file that the readers share.
#pragma once

#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

namespace NqRenderLib {

struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

struct CodecContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;

// The text of a libav error code.
std::string libavError(int code);

// Sends libav's messages (and those of the codecs it wraps) of warning level
// and above to the system log, each distinct line once; the rest is dropped.
// Safe to call more than once; readers and encoders call it before they use
// libav.
void routeLibavMessages();

// True when the file is a movie whose video track holds own-format ('VyDR')
// screen frames.
bool isScreenRecording(std::string const& path);

// One stream of a media file, demuxed and decoded in order. A damaged packet
// is skipped and kept as a problem; a read error ends the stream.
class LibavInput {
public:
    // Opens the stream of that kind: the given stream number when it is of
    // that kind, else the file's first stream of the kind. Throws
    // std::runtime_error with the reason.
    LibavInput(std::string const& path, AVMediaType type, int stream);
    ~LibavInput();
    LibavInput(LibavInput const&) = delete;
    LibavInput& operator=(LibavInput const&) = delete;

    std::string const& path() const { return m_path; }
    AVCodecContext const* codec() const { return m_codec.get(); }
    AVStream const* stream() const { return m_format->streams[m_stream]; }
    // A picture file (PNG, JPEG, ...) rather than a movie.
    bool isStillImage() const;

    // Goes back to the key frame at or before the time (seconds from the
    // stream's start).
    void seek(double seconds);
    // The next decoded frame; false at the end of the stream. The packets'
    // times only increase, also where two edits of a movie meet inside a
    // frame (a recording's pause): a packet that would go back is moved to
    // just after the one before it.
    bool nextFrame(AVFrame* frame);
    // A frame's time in seconds from the stream's start.
    double frameTime(AVFrame const* frame) const;

    std::vector<std::string> takeProblems();

private:
    void problem(std::string const& text);

    std::string m_path;
    AVFormatContext* m_format = nullptr;
    int m_stream = -1;
    CodecContextPtr m_codec;
    PacketPtr m_packet;
    bool m_flushed = false;
    int64_t m_startTime = 0;
    // The decoding time of the last packet of the stream since the last seek.
    int64_t m_lastDts = AV_NOPTS_VALUE;
    std::vector<std::string> m_problems;
};

}  // namespace NqRenderLib
