/*
 * Demuxes and decodes one stream of a media file with libav, and sends libav's own messages to the
 * system log. The constructor routes the messages, opens the file, picks the stream and opens its
 * decoder. After that nextFrame alternates between taking frames from the decoder and feeding it
 * packets, and seek moves both to another place. Times handed out count in seconds from the
 * stream's start, while libav works in ticks of the stream's time base. Trouble in opening is
 * thrown; trouble in decoding is gathered as text until takeProblems fetches it.
 */
#include "libraries/nqrenderlib/Libav.h"

#include "VyrWriter/Source/VydrDecoder.h"
#include "platform/foundation/SystemLog.h"

#include <cmath>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>

namespace NqRenderLib {

std::string libavError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

namespace {

// libav writes a message in pieces that make up one line; each thread keeps
// its unfinished line until the line end arrives.
void libavMessage(void* context, int level, const char* format, va_list args)
{
    if (level > AV_LOG_WARNING)
        return;
    thread_local int printPrefix = 1;
    thread_local std::string pending;
    char piece[1024];
    av_log_format_line2(context, level, format, args, piece, sizeof piece, &printPrefix);
    pending += piece;
    for (std::string::size_type end; (end = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (line.empty())
            continue;
        // A damaged stream repeats the same complaint for every frame: each
        // line is told once, whichever object of libav it comes from.
        static std::mutex toldMutex;  // guards told
        static std::set<std::string> told;
        static const std::regex address(" @ 0x[0-9a-fA-F]+\\]");
        {
            std::lock_guard<std::mutex> lock(toldMutex);
            // The address is cut from the remembered key alone: "[aac @ 0x5f10] bad data" is kept
            // as "[aac] bad data", so the same complaint from a second decoder is held back, while
            // the logged line still shows its address.
            if (!told.insert(std::regex_replace(line, address, "]")).second)
                continue;
        }
        PlatformFoundation::SystemLog("%s", line.c_str());
    }
}

}  // namespace

void routeLibavMessages()
{
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_WARNING);
        av_log_set_callback(libavMessage);
    });
}

bool isScreenRecording(std::string const& path)
{
    return vydr::readVyDRPixelFormat(path) != 0;
}

LibavInput::LibavInput(std::string const& path, AVMediaType type, int stream) : m_path(path)
{
    routeLibavMessages();
    // A failed open frees the context itself, so this path has nothing to close. The later
    // failures close m_format by hand, because a destructor does not run when its constructor
    // throws.
    int rc = avformat_open_input(&m_format, path.c_str(), nullptr, nullptr);
    if (rc < 0)
        throw std::runtime_error("cannot open " + path + ": " + libavError(rc));
    // The QuickTime reader lays a movie's edits out itself and gives every
    // packet its times from the index; where two edits meet inside a frame
    // (a recording's pause) the next edit's first frame starts a little
    // before the last one ends, and libav's guessing of missing times would
    // say so on standard error. Nothing is missing to guess: the times are
    // taken as the index gives them and made to increase in nextFrame.
    if (std::strncmp(m_format->iformat->name, "mov", 3) == 0)
        m_format->flags |= AVFMT_FLAG_NOFILLIN;
    rc = avformat_find_stream_info(m_format, nullptr);
    if (rc < 0) {
        avformat_close_input(&m_format);
        throw std::runtime_error("cannot read the streams of " + path + ": " + libavError(rc));
    }
    if (stream >= 0 && static_cast<unsigned>(stream) < m_format->nb_streams &&
        m_format->streams[stream]->codecpar->codec_type == type) {
        m_stream = stream;
    } else {
        m_stream = av_find_best_stream(m_format, type, -1, -1, nullptr, 0);
    }
    const char* kind = type == AVMEDIA_TYPE_VIDEO ? "picture" : "sound";
    if (m_stream < 0) {
        avformat_close_input(&m_format);
        throw std::runtime_error(path + " has no " + kind);
    }
    AVStream* st = m_format->streams[m_stream];
    for (unsigned i = 0; i < m_format->nb_streams; ++i)
        m_format->streams[i]->discard = static_cast<int>(i) == m_stream ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    AVCodec const* decoder = avcodec_find_decoder(st->codecpar->codec_id);
    m_codec.reset(decoder ? avcodec_alloc_context3(decoder) : nullptr);
    if (!decoder || !m_codec || avcodec_parameters_to_context(m_codec.get(), st->codecpar) < 0 ||
        avcodec_open2(m_codec.get(), decoder, nullptr) < 0) {
        avformat_close_input(&m_format);
        throw std::runtime_error("the " + std::string(kind) + " of " + path + " cannot be decoded here");
    }
    m_packet.reset(av_packet_alloc());
    if (!m_packet) {
        avformat_close_input(&m_format);
        throw std::runtime_error("out of memory");
    }
    // frameTime subtracts this and seek adds it, so a stream that starts at tick 1024 still begins
    // at 0 seconds.
    m_startTime = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
}

LibavInput::~LibavInput()
{
    m_codec.reset();
    avformat_close_input(&m_format);
}

bool LibavInput::isStillImage() const
{
    const std::string name = m_format->iformat->name;
    return name.find("_pipe") != std::string::npos || name == "image2" ||
           (stream()->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
}

void LibavInput::seek(double seconds)
{
    AVStream const* st = stream();
    // Example: 2.5 s in a time base of 1/512 is 1280 ticks, and with a start time of 1024 the
    // target is 2304. If that seek fails, the stream's start is tried, then the first byte of the
    // file.
    const int64_t target =
        m_startTime + static_cast<int64_t>(std::floor(std::max(seconds, 0.0) / av_q2d(st->time_base)));
    if (av_seek_frame(m_format, m_stream, target, AVSEEK_FLAG_BACKWARD) < 0 &&
        av_seek_frame(m_format, m_stream, m_startTime, AVSEEK_FLAG_BACKWARD) < 0)
        avformat_seek_file(m_format, -1, INT64_MIN, 0, 0, AVSEEK_FLAG_BYTE);
    // The decoder may still hold frames from the old position or be drained already; without the
    // flush it would hand those out or refuse new packets.
    avcodec_flush_buffers(m_codec.get());
    m_flushed = false;
    // Times may go back after a seek; a kept value would make nextFrame push the packets forward.
    m_lastDts = AV_NOPTS_VALUE;
}

bool LibavInput::nextFrame(AVFrame* frame)
{
    for (;;) {
        // Frames are asked for before a packet is sent, so the decoder has been emptied and has
        // room for the packet below.
        int rc = avcodec_receive_frame(m_codec.get(), frame);
        if (rc >= 0)
            return true;
        if (rc == AVERROR_EOF)
            return false;
        if (rc != AVERROR(EAGAIN)) {
            problem(m_path + ": damaged data was skipped (" + libavError(rc) + ")");
            // Once the drain has begun no further packet is sent to get past the error, so going
            // on could loop for ever.
            if (m_flushed)
                return false;
        }
        if (m_flushed)
            return false;
        rc = av_read_frame(m_format, m_packet.get());
        if (rc < 0) {
            if (rc != AVERROR_EOF)
                problem(m_path + " cannot be read to its end (" + libavError(rc) + ")");
            // A null packet starts the drain: frames the decoder held back for reordering still
            // come out through this loop, until it reports the end.
            avcodec_send_packet(m_codec.get(), nullptr);
            m_flushed = true;
            continue;
        }
        if (m_packet->stream_index == m_stream) {
            AVPacket& packet = *m_packet;
            if (packet.dts != AV_NOPTS_VALUE) {
                if (m_lastDts != AV_NOPTS_VALUE && packet.dts <= m_lastDts) {
                    // Example: after a packet at 100, one with decoding time 98 and showing time
                    // 102 is shifted by 3, to 101 and 105. Both move together, so the distance
                    // between them stays.
                    const int64_t shift = m_lastDts + 1 - packet.dts;
                    packet.dts += shift;
                    if (packet.pts != AV_NOPTS_VALUE)
                        packet.pts += shift;
                }
                m_lastDts = packet.dts;
            }
            rc = avcodec_send_packet(m_codec.get(), m_packet.get());
            if (rc < 0 && rc != AVERROR(EAGAIN))
                problem(m_path + ": damaged data was skipped (" + libavError(rc) + ")");
        }
        av_packet_unref(m_packet.get());
    }
}

double LibavInput::frameTime(AVFrame const* frame) const
{
    int64_t pts = frame->best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE)
        pts = frame->pts;
    if (pts == AV_NOPTS_VALUE)
        return 0.0;
    return static_cast<double>(pts - m_startTime) * av_q2d(stream()->time_base);
}

std::vector<std::string> LibavInput::takeProblems()
{
    std::vector<std::string> out;
    out.swap(m_problems);
    return out;
}

void LibavInput::problem(std::string const& text)
{
    if (m_problems.empty() || m_problems.back() != text)
        m_problems.push_back(text);
}

}  // namespace NqRenderLib
