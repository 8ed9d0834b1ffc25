/*
 * Turns media files into pictures at a given time and into runs of sound samples. The two open
 * functions choose a reader, and fall back to black or silence when a constructor throws, so the
 * caller gets a reader in that case too. The movie readers keep a current frame and a pending
 * later one, step forward through the file, and seek when the asked time lies behind or far ahead.
 * Pixels are converted once for each newly shown frame, which serial numbers keep track of. Sound
 * passes from the decoder through a resampler into a buffer that read empties. Problems of the
 * input are passed on to the reader's own list.
 */
#include "libraries/nqrenderlib/MediaReaders.h"

#include "VyrWriter/Source/VydrDecoder.h"
#include "libraries/nqrenderlib/Libav.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace NqRenderLib {

namespace {

// Decoding further on is cheaper than seeking back to a key frame for gaps up
// to this many seconds.
constexpr double kDecodeAheadSeconds = 2.0;

// A black (or empty) picture of a fixed size.
class BlackVideo : public VideoReader {
public:
    // Negative sizes count as 0 here, so an unknown size gives an empty buffer. The pixels are all
    // zero, alpha included; they show as black because the picture keeps its default of opaque.
    BlackVideo(int width, int height) : m_pixels(static_cast<size_t>(std::max(width, 0)) * std::max(height, 0) * 4, 0)
    {
        m_picture.width = width;
        m_picture.height = height;
        m_picture.stride = width * 4;
        m_picture.pixels = m_pixels.data();
        m_picture.serial = 1;
    }
    Picture const* pictureAt(double) override { return m_picture.width > 0 ? &m_picture : nullptr; }
    int width() const override { return m_picture.width; }
    int height() const override { return m_picture.height; }

private:
    std::vector<uint8_t> m_pixels;
    Picture m_picture;
};

// Converts decoded frames to pictures with libswscale, premultiplying frames
// that carry alpha.
class FrameConverter {
public:
    ~FrameConverter() { sws_freeContext(m_sws); }

    // The picture points into m_pixels, so it holds until the next convert and no longer than this
    // converter.
    bool convert(AVFrame const* frame, Picture* picture)
    {
        const auto format = static_cast<AVPixelFormat>(frame->format);
        AVPixFmtDescriptor const* desc = av_pix_fmt_desc_get(format);
        if (!desc || frame->width <= 0 || frame->height <= 0)
            return false;
        // The cached context is reused while size and format stay the same and is rebuilt when a
        // stream changes them midway. Source and target sizes are equal, so this converts the
        // pixel format without scaling.
        m_sws = sws_getCachedContext(m_sws, frame->width, frame->height, format, frame->width, frame->height,
                                     AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!m_sws)
            return false;
        const int stride = frame->width * 4;
        m_pixels.resize(static_cast<size_t>(stride) * frame->height);
        uint8_t* dst[4] = {m_pixels.data(), nullptr, nullptr, nullptr};
        int dstStride[4] = {stride, 0, 0, 0};
        if (sws_scale(m_sws, frame->data, frame->linesize, 0, frame->height, dst, dstStride) != frame->height)
            return false;
        const bool alpha = (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
        if (alpha)
            premultiply();
        picture->width = frame->width;
        picture->height = frame->height;
        picture->stride = stride;
        picture->opaque = !alpha;
        picture->pixels = m_pixels.data();
        // The buffer often stays at the same address, so the serial is what tells a user of the
        // picture that its pixels changed.
        ++picture->serial;
        return true;
    }

private:
    void premultiply()
    {
        for (size_t i = 0; i + 3 < m_pixels.size(); i += 4) {
            const unsigned a = m_pixels[i + 3];
            if (a == 255)
                continue;
            // Adding 127 rounds to the nearest value: colour 200 at alpha 128 gives (25600 + 127)
            // / 255 = 100. Alpha 0 gives 0, and alpha 255 was passed over above since it changes
            // nothing.
            for (int c = 0; c < 3; ++c)
                m_pixels[i + c] = static_cast<uint8_t>((m_pixels[i + c] * a + 127) / 255);
        }
    }

    SwsContext* m_sws = nullptr;
    std::vector<uint8_t> m_pixels;
};

// Movies through libavformat and libavcodec, by time.
class LibavVideo : public VideoReader {
public:
    explicit LibavVideo(std::unique_ptr<LibavInput> input) : m_input(std::move(input))
    {
        m_current.reset(av_frame_alloc());
        m_pending.reset(av_frame_alloc());
        m_scratch.reset(av_frame_alloc());
        if (!m_current || !m_pending || !m_scratch)
            throw std::runtime_error("out of memory");
    }

    int width() const override { return m_input->codec()->width; }
    int height() const override { return m_input->codec()->height; }

    // Shows the last frame that starts at or before the asked time. With frames at 0, 0.04 and
    // 0.08 s, asking for 0.05 takes the first two in turn and leaves 0.08 pending, so 0.04 is
    // shown. Asking for 0.06 next finds the same frame current and neither decodes nor converts
    // again.
    Picture const* pictureAt(double seconds) override
    {
        // A file in which nothing decodes from some time on is not read
        // through again for every later frame.
        if (seconds >= m_nothingFrom)
            return nullptr;
        if (!m_haveCurrent || seconds < m_currentTime || seconds > m_currentTime + kDecodeAheadSeconds)
            restartAt(seconds);
        for (;;) {
            if (m_havePending) {
                // A later frame is held back only when there is already one to show. A stream
                // whose first decoded frame comes after the asked time therefore shows that frame
                // early instead of nothing.
                if (m_pendingTime > seconds && m_haveCurrent)
                    break;
                takePending();
                continue;
            }
            if (m_end || !readNext())
                break;
        }
        takeProblemsOfInput();
        // Having no current frame here means that the read from the seek point to the end gave
        // nothing. The limit moves down to this time, while earlier times are still tried.
        if (!m_haveCurrent) {
            if (m_end)
                m_nothingFrom = seconds;
            return nullptr;
        }
        if (m_convertedSerial != m_currentSerial) {
            // A failed conversion leaves m_convertedSerial behind, so the next call for this frame
            // tries again; the problem list keeps the repeated text once.
            if (!m_converter.convert(m_current.get(), &m_picture)) {
                problem("a frame of " + m_input->path() + " cannot be converted");
                return nullptr;
            }
            m_convertedSerial = m_currentSerial;
        }
        return &m_picture;
    }

private:
    void restartAt(double seconds)
    {
        m_input->seek(seconds);
        m_haveCurrent = m_havePending = m_end = false;
    }

    // Called while nothing is pending. The frame is decoded into m_scratch and then moved, so
    // reaching the end leaves the current frame alone and the last picture can go on being shown.
    bool readNext()
    {
        if (!m_input->nextFrame(m_scratch.get())) {
            m_end = true;
            return false;
        }
        // av_frame_move_ref overwrites its target without releasing it, so the old buffers must be
        // let go first or they would leak. takePending follows the same order.
        av_frame_unref(m_pending.get());
        av_frame_move_ref(m_pending.get(), m_scratch.get());
        m_pendingTime = m_input->frameTime(m_pending.get());
        m_havePending = true;
        return true;
    }

    void takePending()
    {
        av_frame_unref(m_current.get());
        av_frame_move_ref(m_current.get(), m_pending.get());
        m_currentTime = m_pendingTime;
        m_haveCurrent = true;
        m_havePending = false;
        ++m_currentSerial;
    }

    void takeProblemsOfInput()
    {
        for (std::string const& text : m_input->takeProblems())
            problem(text);
    }

    std::unique_ptr<LibavInput> m_input;
    FramePtr m_current, m_pending, m_scratch;
    double m_currentTime = 0.0, m_pendingTime = 0.0;
    // Later than any real time, which means that no such limit has been found yet.
    double m_nothingFrom = 1e300;
    bool m_haveCurrent = false, m_havePending = false, m_end = false;
    uint64_t m_currentSerial = 0, m_convertedSerial = 0;
    FrameConverter m_converter;
    Picture m_picture;
};

// A still image: its first frame, decoded once.
class StillVideo : public VideoReader {
public:
    // The input is borrowed for the constructor alone: the converted pixels belong to m_converter,
    // so the file can be closed afterwards. A failure throws, and openVideoReader then answers
    // with black.
    explicit StillVideo(LibavInput& input)
    {
        FramePtr frame(av_frame_alloc());
        if (!frame)
            throw std::runtime_error("out of memory");
        if (!input.nextFrame(frame.get()) || !m_converter.convert(frame.get(), &m_picture))
            throw std::runtime_error("no picture can be decoded from " + input.path());
    }
    Picture const* pictureAt(double) override { return &m_picture; }
    int width() const override { return m_picture.width; }
    int height() const override { return m_picture.height; }

private:
    FrameConverter m_converter;
    Picture m_picture;
};

// Screen recordings in the own frame format, through the project's frame
// decoder, with the recorded cursor drawn where it was.
class ScreenRecordingVideo : public VideoReader {
public:
    explicit ScreenRecordingVideo(std::string const& path) : m_path(path)
    {
        m_reader = vydr::MovieReader::open(path);
        m_timeScale = m_reader->timeScale() > 0 ? m_reader->timeScale() : 600;
        m_picture.width = static_cast<int>(m_reader->width());
        m_picture.height = static_cast<int>(m_reader->height());
        restart(false, 0);
    }

    int width() const override { return m_picture.width; }
    int height() const override { return m_picture.height; }

    Picture const* pictureAt(double seconds) override
    {
        if (seconds >= m_nothingFrom)
            return nullptr;
        // The small addition makes up for rounding in the product: 0.29 s at a time scale of 100
        // comes out as 28.999999999999996, which floor alone would turn into tick 28 instead of
        // 29.
        const auto target = static_cast<int64_t>(std::floor(seconds * m_timeScale + 1e-6));
        if (!m_applied || target < m_appliedTime || target > m_appliedTime + kDecodeAheadSeconds * m_timeScale)
            restart(true, target);
        for (;;) {
            if (!m_havePending && !readNext())
                break;
            // A sample later than the target waits for a later call. Those up to the target all go
            // through the decoder in order, though just the last result is shown, and the first
            // one is applied even when it is late.
            if (m_pending.decodeTime > target && m_applied)
                break;
            apply();
        }
        if (!m_applied) {
            m_nothingFrom = seconds;
            return nullptr;
        }
        if (m_convertedSerial != m_appliedSerial) {
            convert();
            m_convertedSerial = m_appliedSerial;
        }
        return &m_picture;
    }

private:
    void restart(bool seek, int64_t target)
    {
        if (seek && !m_reader->seek(target)) {
            // Without a seekable index the movie is read again from its start.
            m_reader = vydr::MovieReader::open(m_path);
        }
        // A new decoder starts without the picture from before the jump. It is made after the
        // reader, which may just have been replaced, and takes its size and pixel format from it.
        m_decoder =
            std::make_unique<vydr::FrameDecoder>(m_reader->width(), m_reader->height(), m_reader->pixelFormat());
        m_applied = m_havePending = m_end = false;
    }

    bool readNext()
    {
        if (m_end)
            return false;
        try {
            if (m_reader->next(&m_pending)) {
                m_havePending = true;
                return true;
            }
        } catch (std::exception const& e) {
            problem(m_path + ": " + e.what() + "; the rest of the recording is not shown");
        }
        // Set after an error as well as at the real end, so the reader is not asked again until a
        // restart clears it.
        m_end = true;
        return false;
    }

    void apply()
    {
        const std::string error = m_decoder->decode(m_pending.data.data(), m_pending.data.size());
        if (!error.empty())
            problem(m_path + ": a damaged frame was left out (" + error + ")");
        // A damaged frame counts as applied too: the time moves on, so the loop in pictureAt goes
        // forward, and what the decoder then holds is shown.
        m_appliedTime = m_pending.decodeTime;
        m_applied = true;
        m_havePending = false;
        ++m_appliedSerial;
    }

    // The decoder's frame holds the bottom row first. In the blue-green-red
    // order it is shown as it is, bottom up; the other order is turned
    // upright while its bytes are swapped.
    void convert()
    {
        m_decoder->frameWithCursor(&m_withCursor);
        const int rowBytes = m_picture.width * 4;
        const auto rows = static_cast<size_t>(m_picture.height);
        if (m_decoder->pixelFormat() != k32ARGBPixelFormat) {
            // The top row is the last one stored. With 3 rows of 8 bytes the picture starts at
            // offset 16 and its stride of -8 leads to 8 and then 0, so nothing has to be copied.
            m_picture.pixels = m_withCursor.data() + (rows - 1) * static_cast<size_t>(rowBytes);
            m_picture.stride = -rowBytes;
            ++m_picture.serial;
            return;
        }
        m_pixels.resize(m_withCursor.size());
        for (size_t y = 0; y < rows; ++y) {
            uint8_t const* src = m_withCursor.data() + (rows - 1 - y) * static_cast<size_t>(rowBytes);
            uint8_t* dst = m_pixels.data() + y * static_cast<size_t>(rowBytes);
            for (int x = 0; x < rowBytes; x += 4) {
                // Reversing the four bytes turns alpha, red, green, blue into blue, green, red,
                // alpha. The picture stays marked opaque, so the alpha byte is carried along but
                // not used.
                dst[x] = src[x + 3];
                dst[x + 1] = src[x + 2];
                dst[x + 2] = src[x + 1];
                dst[x + 3] = src[x];
            }
        }
        m_picture.pixels = m_pixels.data();
        m_picture.stride = rowBytes;
        ++m_picture.serial;
    }

    std::string m_path;
    std::unique_ptr<vydr::MovieReader> m_reader;
    std::unique_ptr<vydr::FrameDecoder> m_decoder;
    int64_t m_timeScale = 600;
    double m_nothingFrom = 1e300;
    vydr::MovieSample m_pending;
    bool m_havePending = false, m_applied = false, m_end = false;
    int64_t m_appliedTime = 0;
    uint64_t m_appliedSerial = 0, m_convertedSerial = 0;
    std::vector<uint8_t> m_withCursor;
    std::vector<uint8_t> m_pixels;
    Picture m_picture;
};

// Silence of a number of channels.
class SilentAudio : public AudioReader {
public:
    explicit SilentAudio(int channels) : m_channels(std::max(channels, 1)) {}
    int channels() const override { return m_channels; }
    void seek(double) override {}
    void read(float* samples, int frames) override
    {
        std::fill(samples, samples + static_cast<size_t>(frames) * m_channels, 0.0f);
    }

private:
    int m_channels;
};

// Sound through libavformat and libavcodec, resampled with libswresample to
// interleaved floats of the source's own channels, in their places when the
// source names them.
class LibavAudio : public AudioReader {
public:
    LibavAudio(std::unique_ptr<LibavInput> input, int rate, double speed) : m_input(std::move(input))
    {
        AVCodecContext const* codec = m_input->codec();
        m_channels = codec->ch_layout.nb_channels;
        if (m_channels <= 0 || codec->sample_rate <= 0)
            throw std::runtime_error("the sound of " + m_input->path() + " has no usable format");
        // Just the native order describes its channels by a mask. For other orders the mask stays
        // 0, which tells the caller that the places are not known.
        if (codec->ch_layout.order == AV_CHANNEL_ORDER_NATIVE)
            m_mask = codec->ch_layout.u.mask;
        // Declaring the output slower by the speed makes the source play
        // faster by it.
        m_outRate = std::max(1, static_cast<int>(std::lround(rate / std::max(speed, 1e-3))));
        m_frame.reset(av_frame_alloc());
        if (!m_frame)
            throw std::runtime_error("out of memory");
    }
    ~LibavAudio() override { swr_free(&m_swr); }

    int channels() const override { return m_channels; }
    uint64_t channelMask() const override { return m_mask; }

    // The input lands at or before the asked time, so m_skipUntil makes decodeMore drop what comes
    // too early. The resampler is thrown away because it still holds samples of the old position;
    // the next decoded frame builds a new one.
    void seek(double seconds) override
    {
        m_input->seek(seconds);
        swr_free(&m_swr);
        m_buffer.clear();
        m_bufferStart = 0;
        m_skipUntil = seconds;
        m_end = false;
    }

    void read(float* samples, int frames) override
    {
        const size_t wanted = static_cast<size_t>(frames) * m_channels;
        // One round may add nothing, for instance when a whole frame lies before the seek time, so
        // this goes on until there is enough or the end is reached. Sizes here count single
        // floats, not frames of all channels.
        while (m_buffer.size() - m_bufferStart < wanted && !m_end)
            decodeMore();
        const size_t have = std::min(wanted, m_buffer.size() - m_bufferStart);
        std::copy_n(m_buffer.data() + m_bufferStart, have, samples);
        std::fill(samples + have, samples + wanted, 0.0f);
        m_bufferStart += have;
        // Samples already read are erased once more than 65536 floats have piled up. Erasing at
        // each read would move the rest of the buffer every time.
        if (m_bufferStart > (1u << 16)) {
            m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_bufferStart));
            m_bufferStart = 0;
        }
        for (std::string const& text : m_input->takeProblems())
            problem(text);
    }

private:
    // Built from the first decoded frame after the start or a seek, since that frame tells the
    // real sample format, and then kept. A failed set-up leaves m_swr null, and decodeMore ends
    // the sound.
    bool ensureResampler(AVFrame const* frame)
    {
        if (m_swr)
            return true;
        AVChannelLayout out{};
        // When the source names no places, or its mask is refused, libav's usual layout for that
        // number of channels is used.
        if (m_mask == 0 || av_channel_layout_from_mask(&out, m_mask) < 0)
            av_channel_layout_default(&out, m_channels);
        AVChannelLayout in{};
        av_channel_layout_copy(&in, &frame->ch_layout);
        const int rc = swr_alloc_set_opts2(&m_swr, &out, AV_SAMPLE_FMT_FLT, m_outRate, &in,
                                           static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&out);
        av_channel_layout_uninit(&in);
        if (rc < 0 || swr_init(m_swr) < 0) {
            swr_free(&m_swr);
            return false;
        }
        return true;
    }

    void decodeMore()
    {
        if (!m_input->nextFrame(m_frame.get())) {
            // The resampler holds back a few samples for its filter; they are fetched before m_end
            // stops the reading, or the tail of the sound would be lost.
            flushResampler();
            m_end = true;
            return;
        }
        if (m_frame->ch_layout.nb_channels != m_channels || !ensureResampler(m_frame.get())) {
            problem("the sound of " + m_input->path() + " changes its format; the rest is silent");
            m_end = true;
            return;
        }
        const double frameTime = m_input->frameTime(m_frame.get());
        const size_t before = m_buffer.size();
        convert(const_cast<uint8_t const**>(m_frame->extended_data), m_frame->nb_samples);
        av_frame_unref(m_frame.get());
        // After a seek, the samples before the asked time are dropped.
        if (m_skipUntil > frameTime) {
            // Example: with 1.0 s asked, a stereo frame at 0.98 s and an output rate of 48000,
            // 0.02 s is 960 samples, or 1920 floats. If the frame gave 2048 floats, the last 128
            // stay and the skipping ends. If it gave fewer than 1920, all of them go and the next
            // frame is checked too.
            const auto drop = static_cast<size_t>(std::lround((m_skipUntil - frameTime) * m_outRate)) * m_channels;
            const size_t got = m_buffer.size() - before;
            m_buffer.erase(m_buffer.begin() + static_cast<std::ptrdiff_t>(before),
                           m_buffer.begin() + static_cast<std::ptrdiff_t>(before + std::min(drop, got)));
            if (drop < got)
                m_skipUntil = -1.0;
        } else {
            m_skipUntil = -1.0;
        }
    }

    // Makes room for the most samples that can come out, then cuts the buffer back to what did; an
    // error counts as 0. A null input with count 0 drains the resampler.
    void convert(uint8_t const** input, int count)
    {
        const int room = swr_get_out_samples(m_swr, count);
        if (room <= 0)
            return;
        const size_t before = m_buffer.size();
        m_buffer.resize(before + static_cast<size_t>(room) * m_channels);
        auto* out = reinterpret_cast<uint8_t*>(m_buffer.data() + before);
        const int got = swr_convert(m_swr, &out, room, input, count);
        m_buffer.resize(before + static_cast<size_t>(std::max(got, 0)) * m_channels);
    }

    void flushResampler()
    {
        if (m_swr)
            convert(nullptr, 0);
    }

    std::unique_ptr<LibavInput> m_input;
    int m_channels = 0;
    uint64_t m_mask = 0;
    // The source is resampled to this rate, but its samples are played at the asked one. At 48000
    // and speed 2 it is 24000, so 2 source seconds give 48000 samples, which last one second.
    int m_outRate = 0;
    SwrContext* m_swr = nullptr;
    FramePtr m_frame;
    std::vector<float> m_buffer;
    // Index of the first unread float in m_buffer; it must go back to 0 whenever the front of the
    // buffer is removed.
    size_t m_bufferStart = 0;
    double m_skipUntil = -1.0;
    bool m_end = false;
};

}  // namespace

ProblemList::~ProblemList() = default;

std::vector<std::string> ProblemList::takeProblems()
{
    // The swap empties the list of new problems but leaves m_told, so a text already handed out is
    // not reported a second time.
    std::vector<std::string> out;
    out.swap(m_problems);
    return out;
}

void ProblemList::problem(std::string const& text)
{
    if (std::find(m_told.begin(), m_told.end(), text) != m_told.end())
        return;
    m_told.push_back(text);
    m_problems.push_back(text);
}

VideoReader::~VideoReader() = default;
AudioReader::~AudioReader() = default;

std::unique_ptr<VideoReader> openVideoReader(MediaSource const& source, std::string* problem)
{
    if (source.kind == MediaSource::Null)
        return std::make_unique<BlackVideo>(source.width, source.height);
    try {
        // Asked before libavformat opens the file, so that recordings reach their own decoder. The
        // check and the constructors sit inside the try, so what they throw ends as a black reader
        // with the reason in *problem, which is not written on success.
        if (isScreenRecording(source.path))
            return std::make_unique<ScreenRecordingVideo>(source.path);
        auto input = std::make_unique<LibavInput>(source.path, AVMEDIA_TYPE_VIDEO, source.stream);
        if (input->isStillImage())
            return std::make_unique<StillVideo>(*input);
        return std::make_unique<LibavVideo>(std::move(input));
    } catch (std::exception const& e) {
        if (problem)
            *problem = e.what();
        return std::make_unique<BlackVideo>(source.width, source.height);
    }
}

std::unique_ptr<AudioReader> openAudioReader(MediaSource const& source, int rate, double speed, int fallbackChannels,
                                             std::string* problem)
{
    if (source.kind == MediaSource::Null)
        return std::make_unique<SilentAudio>(fallbackChannels);
    try {
        // Sound has no separate path for screen recordings; their sound tracks are opened through
        // libavformat like any others.
        auto input = std::make_unique<LibavInput>(source.path, AVMEDIA_TYPE_AUDIO, source.stream);
        return std::make_unique<LibavAudio>(std::move(input), rate, speed);
    } catch (std::exception const& e) {
        if (problem)
            *problem = e.what();
        return std::make_unique<SilentAudio>(fallbackChannels);
    }
}

}  // namespace NqRenderLib
