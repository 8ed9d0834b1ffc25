/*
 * Turns queued pictures and sound into a movie written through a file descriptor. The constructor
 * opens the container and encoders on the caller's thread, then starts one worker. addFrame and
 * addAudio put jobs in a shared queue, which the worker empties in order: pixels are converted,
 * sound is cut into encoder-sized frames, and the resulting packets go to the muxer. A mutex and
 * one condition variable cover the queue, the spare buffers and the stop flags; the codec state is
 * left to the worker once it runs. finish lets the queue run dry and completes the file, while
 * abandon drops what still waits.
 */
#include "libraries/nqrenderlib/MovieEncoder.h"

#include "libraries/nqrenderlib/Libav.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <variant>

extern "C" {
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace NqRenderLib {

namespace {

// Frames that wait between drawing and encoding.
constexpr size_t kQueuedFrames = 3;
constexpr int kIoBufferSize = 1 << 16;

// libavformat calls this when its buffer is to be emptied. A write may take fewer bytes than
// asked, so the loop goes on from where the last one ended; a write interrupted by a signal is
// repeated.
int writeToFd(void* opaque, uint8_t* data, int size)
{
    const int fd = *static_cast<int*>(opaque);
    int done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, static_cast<size_t>(size - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return AVERROR(errno);
        }
        done += static_cast<int>(n);
    }
    return size;
}

// The muxer needs to seek, for example to go back and fill in a size that it learns after the data
// is written.
int64_t seekFd(void* opaque, int64_t offset, int whence)
{
    const int fd = *static_cast<int*>(opaque);
    // A question for the file's size, not a move: the position is saved, the end is looked up, and
    // the position is put back so that the next write lands where it would have.
    if (whence == AVSEEK_SIZE) {
        const off_t here = ::lseek(fd, 0, SEEK_CUR);
        const off_t end = ::lseek(fd, 0, SEEK_END);
        ::lseek(fd, here, SEEK_SET);
        return end;
    }
    // AVSEEK_FORCE is a libavformat flag mixed into whence; lseek knows nothing of it, so it is
    // masked out.
    const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
}

// libav calls report failure as a negative code. This turns one into an exception, which reaches
// the constructor's caller during set-up and the catch in run() afterwards.
void check(int rc, std::string const& what)
{
    if (rc < 0)
        throw std::runtime_error(what + ": " + libavError(rc));
}

}  // namespace

struct MovieEncoder::Impl {
    EncodeOptions options;
    // Its address is handed to the I/O callbacks, so this object must stay in place while format
    // is in use.
    int fd;
    AVFormatContext* format = nullptr;
    AVIOContext* io = nullptr;
    CodecContextPtr video, audio;
    // Both streams belong to format and are freed with it.
    AVStream* videoStream = nullptr;
    AVStream* audioStream = nullptr;
    SwsContext* sws = nullptr;
    FramePtr videoFrame, audioFrame;
    PacketPtr packet;
    // The next time stamps, counted in frames for video and in samples per channel for sound, to
    // match the time bases of the encoders.
    int64_t videoPts = 0, audioPts = 0;
    std::vector<float> audioPending;  // interleaved, not yet a whole encoder frame
    bool headerWritten = false;

    using Job = std::variant<std::vector<uint8_t>, std::vector<float>>;
    std::mutex mutex;  // guards jobs and freeFrames, with changed
    std::condition_variable changed;
    std::deque<Job> jobs;
    std::vector<std::vector<uint8_t>> freeFrames;
    // The two flags and failure are shared between threads and need the mutex too. closing ends
    // the worker after the queue is empty; stopped ends it before the next job and makes queue()
    // refuse more.
    bool closing = false;
    bool stopped = false;
    std::string failure;
    std::thread worker;

    Impl(EncodeOptions const& o, int f) : options(o), fd(f) {}

    // Must not run while the worker does; abandon() joins it first. Also cleans up after a setUp()
    // that threw halfway, hence the tests for null.
    ~Impl()
    {
        sws_freeContext(sws);
        video.reset();
        audio.reset();
        if (format) {
            if (format->pb) {
                // libavformat may have replaced the buffer given to avio_alloc_context, so the one
                // to free is read from the context. avformat_free_context leaves a caller's own
                // I/O context alone, so it is freed here, before format.
                av_freep(&format->pb->buffer);
                avio_context_free(&format->pb);
            }
            avformat_free_context(format);
        }
    }

    // The order matters: the container comes first because the encoders ask it for its flags, and
    // the header comes last because it describes the streams that the other steps add.
    void setUp()
    {
        check(avformat_alloc_output_context2(&format, nullptr, options.container.c_str(), nullptr),
              "the container " + options.container + " cannot be written");
        auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
        if (!buffer)
            throw std::runtime_error("out of memory");
        io = avio_alloc_context(buffer, kIoBufferSize, 1, &fd, nullptr, writeToFd, seekFd);
        if (!io) {
            // No context has taken the buffer over yet, so the destructor would not find it.
            av_free(buffer);
            throw std::runtime_error("out of memory");
        }
        format->pb = io;
        setUpVideo();
        if (options.audio)
            setUpAudio();
        packet.reset(av_packet_alloc());
        if (!packet)
            throw std::runtime_error("out of memory");
        check(avformat_write_header(format, nullptr), "the movie header cannot be written");
        headerWritten = true;
    }

    void setUpVideo()
    {
        const char* name = "libx264";
        AVPixelFormat pixelFormat = AV_PIX_FMT_YUV420P;
        if (options.videoCodec == EncodeOptions::QuickTimeAnimation) {
            name = "qtrle";
            pixelFormat = AV_PIX_FMT_RGB24;
        } else if (options.videoCodec == EncodeOptions::Png) {
            name = "png";
            pixelFormat = AV_PIX_FMT_RGB24;
        }
        AVCodec const* codec = avcodec_find_encoder_by_name(name);
        if (!codec)
            throw std::runtime_error(std::string("the video encoder ") + name + " is not available");
        video.reset(avcodec_alloc_context3(codec));
        if (!video)
            throw std::runtime_error("out of memory");
        video->width = options.width;
        video->height = options.height;
        video->pix_fmt = pixelFormat;
        // One tick is one frame, so a time stamp is just the frame's number: at 30/1 the time base
        // is 1/30 and frame 45 is shown at 1.5 seconds.
        video->time_base = av_inv_q(options.frameRate);
        video->framerate = options.frameRate;
        const bool yuv = pixelFormat == AV_PIX_FMT_YUV420P;
        if (yuv) {
            // How the frames are converted below, told in the stream, so that
            // a player converts back with the same matrix and range whatever
            // the frame size (untagged, it guesses from the size).
            video->colorspace = AVCOL_SPC_SMPTE170M;
            video->color_range = AVCOL_RANGE_MPEG;
            video->chroma_sample_location = AVCHROMA_LOC_CENTER;
        }
        if (options.videoCodec == EncodeOptions::H264) {
            // x264's scale runs backwards, with lower numbers for better pictures. Quality 0 gives
            // 51, quality 1 gives 10, and the default 0.7 gives 51 - 28.7 = 22.3, rounded to 22.
            const int crf = static_cast<int>(std::lround(51.0 - 41.0 * std::clamp(options.quality, 0.0, 1.0)));
            av_opt_set(video->priv_data, "preset", "fast", 0);
            av_opt_set_int(video->priv_data, "crf", crf, 0);
            // At most ten seconds between key frames, 300 frames at 30 a second, which bounds how
            // far a player must decode after a seek.
            video->gop_size = static_cast<int>(std::lround(av_q2d(options.frameRate) * 10));
        }
        // Such containers keep the codec's parameters in the file header instead of in the
        // packets. The flag has to be set before the encoder is opened.
        if (format->oformat->flags & AVFMT_GLOBALHEADER)
            video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        check(avcodec_open2(video.get(), codec, nullptr), std::string("the video encoder ") + name + " refused");
        videoStream = avformat_new_stream(format, nullptr);
        if (!videoStream)
            throw std::runtime_error("out of memory");
        // A wish only: writing the header may choose another time base, which is why drain()
        // rescales each packet.
        videoStream->time_base = video->time_base;
        videoStream->avg_frame_rate = options.frameRate;
        check(avcodec_parameters_from_context(videoStream->codecpar, video.get()), "video stream");
        // The frame keeps its size, so only the chroma planes are filtered:
        // each 2x2 block's colour is taken with a bicubic filter and
        // libswscale's usual rounding, exactly as ffmpeg converts by default
        // (its flags are plain "bicubic"), not bilinearly, which smears
        // coloured text on a coloured ground. Accurate rounding measured no
        // closer to the source and, unlike ffmpeg's, a few tenths of a
        // decibel further from its own conversion. The matrix is BT.601,
        // from full-range RGB into limited-range YUV, as the stream is tagged.
        sws = sws_getContext(options.width, options.height, AV_PIX_FMT_BGR0, options.width, options.height, pixelFormat,
                             SWS_BICUBIC, nullptr, nullptr, nullptr);
        videoFrame.reset(av_frame_alloc());
        if (!sws || !videoFrame)
            throw std::runtime_error("out of memory");
        if (yuv) {
            const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
            // Source range 1 is full and target range 0 is limited. Brightness stays at 0, and
            // contrast and saturation are 16.16 fixed point, so 1 << 16 is 1.0, no change.
            if (sws_setColorspaceDetails(sws, bt601, 1, bt601, 0, 0, 1 << 16, 1 << 16) < 0)
                throw std::runtime_error("the colour conversion cannot be set up");
        }
        videoFrame->format = pixelFormat;
        videoFrame->width = options.width;
        videoFrame->height = options.height;
        // Uses the format and size set just above; this one frame is then reused for every
        // picture.
        check(av_frame_get_buffer(videoFrame.get(), 0), "video frame");
    }

    void setUpAudio()
    {
        const bool aac = options.audioCodec == EncodeOptions::Aac;
        AVCodec const* codec = avcodec_find_encoder(aac ? AV_CODEC_ID_AAC : AV_CODEC_ID_PCM_S16LE);
        if (!codec)
            throw std::runtime_error("the audio encoder is not available");
        audio.reset(avcodec_alloc_context3(codec));
        if (!audio)
            throw std::runtime_error("out of memory");
        // AAC takes floats with a plane for each channel, PCM takes interleaved 16-bit integers.
        // encodeAudioFrame() fills the frame according to this choice.
        audio->sample_fmt = aac ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_S16;
        audio->sample_rate = options.audioRate;
        av_channel_layout_default(&audio->ch_layout, options.audioChannels);
        // One tick is one sample, so time stamps can be counted in samples.
        audio->time_base = AVRational{1, options.audioRate};
        // 64 kbit/s for each channel, so 128 kbit/s for stereo.
        if (aac)
            audio->bit_rate = 64000 * options.audioChannels;
        if (format->oformat->flags & AVFMT_GLOBALHEADER)
            audio->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        check(avcodec_open2(audio.get(), codec, nullptr), "the audio encoder refused");
        audioStream = avformat_new_stream(format, nullptr);
        if (!audioStream)
            throw std::runtime_error("out of memory");
        audioStream->time_base = audio->time_base;
        check(avcodec_parameters_from_context(audioStream->codecpar, audio.get()), "audio stream");
        audioFrame.reset(av_frame_alloc());
        if (!audioFrame)
            throw std::runtime_error("out of memory");
    }

    // Fetches the packets an encoder has ready and writes them. It is called after each frame
    // sent, since an encoder with untaken output may refuse more input. One frame in may give no
    // packet or several.
    void drain(AVCodecContext* codec, AVStream* stream)
    {
        for (;;) {
            const int rc = avcodec_receive_packet(codec, packet.get());
            // EAGAIN means that the encoder wants more input first, EOF that it has been flushed
            // completely. Neither is a failure.
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                return;
            check(rc, "encoding");
            // From encoder ticks to the stream's: with bases of 1/30 and 1/15360, time stamp 45
            // becomes 45 * 512 = 23040.
            av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            // Takes over the packet's data and leaves the packet blank, ready for the next turn.
            // The muxer may hold packets back to put sound and video in time order.
            check(av_interleaved_write_frame(format, packet.get()), "writing the movie");
            // Output is buffered, so a failed write can show up in the I/O context rather than in
            // the return value.
            if (format->pb->error < 0)
                check(format->pb->error, "writing the movie");
        }
    }

    void encodeVideo(std::vector<uint8_t> const& pixels)
    {
        // The encoder may still hold a reference to the last picture; in that case the frame gets
        // a new buffer instead of being overwritten.
        check(av_frame_make_writable(videoFrame.get()), "video frame");
        // The pixels are packed in a single plane, so the other three are empty. The vector must
        // hold width * height * 4 bytes, the size takeFrameBuffer() gives it.
        uint8_t const* src[4] = {pixels.data(), nullptr, nullptr, nullptr};
        int srcStride[4] = {options.width * 4, 0, 0, 0};
        sws_scale(sws, src, srcStride, 0, options.height, videoFrame->data, videoFrame->linesize);
        videoFrame->pts = videoPts++;
        check(avcodec_send_frame(video.get(), videoFrame.get()), "encoding a frame");
        drain(video.get(), videoStream);
    }

    // Encodes the first samples of audioPending and removes them. The count is per channel, and
    // audioPending must hold at least that many times the channel count.
    void encodeAudioFrame(size_t frames)
    {
        const int channels = options.audioChannels;
        audioFrame->nb_samples = static_cast<int>(frames);
        audioFrame->format = audio->sample_fmt;
        audioFrame->sample_rate = audio->sample_rate;
        check(av_channel_layout_copy(&audioFrame->ch_layout, &audio->ch_layout), "audio frame");
        check(av_frame_get_buffer(audioFrame.get(), 0), "audio frame");
        for (size_t i = 0; i < frames; ++i) {
            for (int c = 0; c < channels; ++c) {
                // Sound mixed beyond full scale is cut off here; unclamped, it would not fit the
                // 16-bit range below.
                const float v = std::clamp(audioPending[i * channels + c], -1.0f, 1.0f);
                if (audio->sample_fmt == AV_SAMPLE_FMT_FLTP)
                    reinterpret_cast<float*>(audioFrame->data[c])[i] = v;
                else
                    reinterpret_cast<int16_t*>(audioFrame->data[0])[i * channels + c] =
                        static_cast<int16_t>(std::lround(v * 32767.0f));
            }
        }
        audioFrame->pts = audioPts;
        audioPts += static_cast<int64_t>(frames);
        audioPending.erase(audioPending.begin(), audioPending.begin() + static_cast<std::ptrdiff_t>(frames * channels));
        const int rc = avcodec_send_frame(audio.get(), audioFrame.get());
        // The encoder holds its own reference if it needs the data. The frame is emptied before
        // the result is checked, so it is blank for the next av_frame_get_buffer() whatever
        // happened.
        av_frame_unref(audioFrame.get());
        check(rc, "encoding sound");
        drain(audio.get(), audioStream);
    }

    // PCM has no fixed frame size and reports 0; 1024 samples are then used as a convenient block.
    size_t audioFrameSize() const { return audio->frame_size > 0 ? static_cast<size_t>(audio->frame_size) : 1024; }

    // Blocks of any length may come in; the remainder waits for the next call. With stereo and a
    // frame size of 1024, 3000 floats are 1500 samples per channel: one frame is encoded and 476
    // samples stay.
    void encodeAudio(std::vector<float> const& samples)
    {
        audioPending.insert(audioPending.end(), samples.begin(), samples.end());
        const size_t size = audioFrameSize();
        while (audioPending.size() / options.audioChannels >= size)
            encodeAudioFrame(size);
    }

    // Ends the movie once no job is left. Each encoder is flushed before the trailer, because
    // frames it still holds back would otherwise be missing from the file.
    void complete()
    {
        if (audio) {
            // Less than one encoder frame, as encodeAudio() has used up the whole ones. The resize
            // below can thus only add silence: 476 samples become 1024.
            const size_t left = audioPending.size() / options.audioChannels;
            if (left > 0) {
                // The last frame may be short only where the encoder allows it.
                if (!(audio->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) &&
                    !(audio->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE))
                    audioPending.resize(audioFrameSize() * options.audioChannels, 0.0f);
                encodeAudioFrame(audioPending.size() / options.audioChannels);
            }
            // A null frame tells the encoder that no more input follows, so that drain() gets
            // everything up to EOF.
            check(avcodec_send_frame(audio.get(), nullptr), "encoding sound");
            drain(audio.get(), audioStream);
        }
        check(avcodec_send_frame(video.get(), nullptr), "encoding");
        drain(video.get(), videoStream);
        check(av_write_trailer(format), "completing the movie");
        // Pushes out the last buffered bytes, so that a failure to write them is still noticed.
        avio_flush(format->pb);
        if (format->pb->error < 0)
            check(format->pb->error, "writing the movie");
    }

    // The worker's body. It holds the mutex while taking a job but not while encoding, so the
    // caller can queue the next frame meanwhile.
    void run()
    {
        try {
            for (;;) {
                Job job;
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    changed.wait(lock, [&] { return !jobs.empty() || closing || stopped; });
                    // Tested before the queue, so abandon() leaves waiting jobs unencoded. closing
                    // has no such test: the loop ends for it only when the queue is empty.
                    if (stopped)
                        return;
                    if (jobs.empty())
                        break;
                    job = std::move(jobs.front());
                    jobs.pop_front();
                }
                // There is room now for a caller waiting in queue().
                changed.notify_all();
                if (auto* frame = std::get_if<std::vector<uint8_t>>(&job)) {
                    encodeVideo(*frame);
                    std::lock_guard<std::mutex> lock(mutex);
                    freeFrames.push_back(std::move(*frame));
                } else {
                    encodeAudio(std::get<std::vector<float>>(job));
                }
            }
            complete();
        } catch (std::exception const& e) {
            // An exception must not leave the thread, which would end the process. It is kept as
            // text for error(), and stopped makes later calls return false.
            std::lock_guard<std::mutex> lock(mutex);
            failure = e.what();
            stopped = true;
        }
        // Wakes a caller that waits for room, which would otherwise sleep on after a failure.
        changed.notify_all();
    }

    // Frames wait for room, which keeps a fast renderer from piling up pictures in memory. Sound
    // does not wait, but its jobs count towards the limit that frames wait for.
    bool queue(Job job, bool frame)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (frame)
            changed.wait(lock, [&] { return stopped || jobs.size() < kQueuedFrames; });
        if (stopped)
            return false;
        jobs.push_back(std::move(job));
        lock.unlock();
        // Worker and callers share one condition variable, so all are woken and each tests its own
        // condition.
        changed.notify_all();
        return true;
    }
};

// The worker starts last, when all it uses is ready. If setUp() throws, no thread exists and
// m_impl frees what was made so far.
MovieEncoder::MovieEncoder(EncodeOptions const& options, int fd) : m_impl(new Impl(options, fd))
{
    routeLibavMessages();
    m_impl->setUp();
    m_impl->worker = std::thread([this] { m_impl->run(); });
}

MovieEncoder::~MovieEncoder()
{
    // After finish() the worker is already joined, and this changes nothing in the file.
    abandon();
}

std::vector<uint8_t> MovieEncoder::takeFrameBuffer()
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    std::vector<uint8_t> frame;
    if (!m_impl->freeFrames.empty()) {
        frame = std::move(m_impl->freeFrames.back());
        m_impl->freeFrames.pop_back();
    }
    // A new buffer is filled with zeros, a reused one still holds an old picture, so the caller
    // must draw every pixel. The cast comes first to keep the product out of int range; 1920 x
    // 1080 needs 8294400 bytes.
    frame.resize(static_cast<size_t>(m_impl->options.width) * m_impl->options.height * 4);
    return frame;
}

bool MovieEncoder::addFrame(std::vector<uint8_t> frame)
{
    return m_impl->queue(std::move(frame), true);
}

bool MovieEncoder::addAudio(std::vector<float> samples)
{
    // A movie without sound accepts samples and drops them. The pointer is fixed before the worker
    // starts, so it is read without the mutex.
    if (!m_impl->audio)
        return true;
    return m_impl->queue(std::move(samples), false);
}

bool MovieEncoder::finish()
{
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        // Set under the mutex so that the worker cannot miss it between testing its condition and
        // going to sleep.
        m_impl->closing = true;
    }
    m_impl->changed.notify_all();
    if (m_impl->worker.joinable())
        m_impl->worker.join();
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->failure.empty();
}

// A job already being encoded is still completed, so this can wait for one frame. No failure text
// is set.
void MovieEncoder::abandon()
{
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        m_impl->stopped = true;
    }
    m_impl->changed.notify_all();
    if (m_impl->worker.joinable())
        m_impl->worker.join();
}

std::string MovieEncoder::error() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->failure;
}

}  // namespace NqRenderLib
