#include "VyrCapture/Source/RealTimeQTCapture.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>

#include "VyrCapture/Source/AudioInput.h"
#include "VyrCapture/Source/CaptureBuffer.h"
#include "VyrCapture/Source/CursorBuffer.h"
#include "VyrCapture/Source/CursorInput.h"
#include "VyrCapture/Source/CursorWriter.h"
#include "VyrCapture/Source/FrameBuffer.h"
#include "VyrCapture/Source/Settings.h"
#include "foundation/FirstFailure.h"
#include "foundation/VyrException.h"
#include "platform/foundation/SystemLog.h"
#include "platform/quicktime/MacMemory.h"

namespace VyrCapture {

namespace {

// The frame's rows in reverse order, in `held` (made or remade to the frame's
// format as needed). The frame itself stays as it is: the capture goes on
// drawing into it.
VyrImage* uprightCopy(VyrImage* frame, VyrImage*& held)
{
    if (!held || held->width() != frame->width() || held->height() != frame->height() ||
        held->pixelFormat() != frame->pixelFormat() || held->bytesPerPixel() != frame->bytesPerPixel()) {
        tagVyrImageFormat format{};
        frame->getFormat(&format);
        VyrImage* made = new VyrImage(&format);
        made->retain();
        if (held)
            held->release();
        held = made;
    }
    const size_t row = frame->bytesPerRow();
    const uint32_t height = frame->height();
    for (uint32_t r = 0; r < height; ++r)
        std::memcpy(held->pixels() + size_t(r) * row, frame->pixels() + size_t(height - 1 - r) * row, row);
    return held;
}

// ceil that does not count rounding noise of the seconds counters as a
// whole further unit.
double ceilOfCount(double units)
{
    return std::ceil(units - 1e-6);
}

// Writes each encoded packet as one sample of an audio track.
class AACWriter : public AACEncoderOutput {
public:
    explicit AACWriter(QTAudioTrack* track) : m_track(track) {}
    void aacOutput(void* data, unsigned int size, const AudioStreamBasicDescription& outputFormat,
                   const AudioStreamPacketDescription&, SoundDescription** description) override
    {
        m_track->writeSample(static_cast<unsigned char*>(data), long(size), long(outputFormat.mFramesPerPacket),
                             description, 1, nullptr);
    }

private:
    QTAudioTrack* m_track;
};

AudioStreamBasicDescription formatOf(SoundDescription** description)
{
    AudioStreamBasicDescription format{};
    if (QTSoundDescriptionGetProperty(description, kQTPropertyClass_SoundDescription,
                                      kQTSoundDescriptionPropertyID_AudioStreamBasicDescription, sizeof format, &format,
                                      nullptr) != noErr)
        throw VyrException("RealTimeQTCapture: the sound has no stream description");
    return format;
}

// Seconds of whole frames in bytes of that format.
double secondsOf(unsigned int bytes, const AudioStreamBasicDescription& format)
{
    if (format.mBytesPerFrame == 0 || !(format.mSampleRate > 0))
        return 0.0;
    return std::floor(double(bytes) / double(format.mBytesPerFrame)) / format.mSampleRate;
}

// The sound of more than two channels as one channel, in the same sample
// format: each frame's samples averaged (a sum would clip a sound that did not
// clip). Integer samples of 16, 24 or 32 bits or 32-bit float, interleaved
// and little-endian, as the inputs give them.
std::vector<char> mixedIntoOne(const AudioStreamBasicDescription& format, const void* samples, unsigned int bytes)
{
    const UInt32 channels = format.mChannelsPerFrame;
    const UInt32 size = format.mBitsPerChannel / 8;
    const bool isFloat = (format.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
    if (channels == 0 || format.mBitsPerChannel % 8 != 0 || size < 2 || size > 4 || (isFloat && size != 4) ||
        format.mBytesPerFrame != channels * size ||
        (format.mFormatFlags & (kAudioFormatFlagIsBigEndian | kAudioFormatFlagIsNonInterleaved)) != 0)
        throw VyrException("RealTimeQTCapture: sound of " + std::to_string(channels) + " channels in " +
                           std::to_string(format.mBitsPerChannel) + "-bit samples cannot be mixed into one channel");
    const size_t frames = bytes / format.mBytesPerFrame;
    std::vector<char> mixed(frames * size);
    const unsigned char* in = static_cast<const unsigned char*>(samples);
    for (size_t f = 0; f < frames; ++f) {
        const unsigned char* frame = in + f * format.mBytesPerFrame;
        char* out = mixed.data() + f * size;
        if (isFloat) {
            double sum = 0.0;
            for (UInt32 c = 0; c < channels; ++c) {
                float v;
                std::memcpy(&v, frame + c * 4, 4);
                sum += v;
            }
            const float mean = float(sum / channels);
            std::memcpy(out, &mean, 4);
            continue;
        }
        const int shift = int(32 - 8 * size);
        int64_t sum = 0;
        for (UInt32 c = 0; c < channels; ++c) {
            uint32_t value = 0;
            for (UInt32 b = 0; b < size; ++b)
                value |= uint32_t(frame[c * size + b]) << (8 * b);
            sum += int32_t(value << shift) >> shift;  // sign-extended
        }
        const int64_t n = channels;
        const int64_t mean = sum >= 0 ? (sum + n / 2) / n : -((-sum + n / 2) / n);
        for (UInt32 b = 0; b < size; ++b)
            out[b] = char(uint64_t(mean) >> (8 * b));
    }
    return mixed;
}

}  // namespace

void RealTimeQTCapture::DisposeDescription::operator()(SoundDescription** description) const
{
    DisposeHandle(reinterpret_cast<Handle>(description));
}

RealTimeQTCapture::VideoEventInfo::~VideoEventInfo()
{
    CVPixelBufferRelease(buffer);
    ICMCompressionFrameOptionsRelease(options);
}

RealTimeQTCapture::AudioEventInfo::~AudioEventInfo()
{
    std::free(samples);
    if (description)
        DisposeHandle(reinterpret_cast<Handle>(description));
}

RealTimeQTCapture::RealTimeQTCapture(std::string path, unsigned int width, unsigned int height, unsigned long codecType,
                                     unsigned long codecQuality, long keyFrameInterval, unsigned long /*depth*/,
                                     bool useRecovery, std::string recoveryPath)
    : m_path(path), m_codecType(codecType), m_codecQuality(codecQuality), m_keyFrameInterval(keyFrameInterval)
{
    m_writer = new QTWriter(path, width, height, useRecovery, recoveryPath.c_str());
    m_writer->retain();
    m_encoderFactory = [](const AudioStreamBasicDescription& input, unsigned int formatId) {
        return new AACEncoder(input, formatId);
    };
}

RealTimeQTCapture::~RealTimeQTCapture()
{
    clearQueues();
    m_audio.clear();
    for (auto& upright : m_uprightImages)
        if (upright.second)
            upright.second->release();
    if (m_cursorWriter)
        m_cursorWriter->release();
    m_writer->release();
}

void RealTimeQTCapture::setEncoderFactory(EncoderFactory factory)
{
    PthreadMutex::Lock lock(m_lock);
    m_encoderFactory = std::move(factory);
}

// ---- inputs ----------------------------------------------------------------

void RealTimeQTCapture::addInput(VideoEventIssuer* issuer)
{
    float matrix[3][3] = {{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}};
    issuer->getTranslationMatrix(matrix);
    // A source that stores its frames bottom row first asks for a vertical
    // flip. Many readers take only rotations from a track matrix, so the
    // frames are turned upright before they are compressed instead and the
    // track keeps the identity matrix: the movie is upright in every reader.
    const bool bottomRowFirst = matrix[1][1] < 0.0f;
    if (bottomRowFirst) {
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                matrix[r][c] = r == c ? 1.0f : 0.0f;
    }
    VideoTrack* created =
        m_writer->createVideoTrack(issuer->getRect(), issuer->getPixelFormat(), issuer->getBytesPerPixel(), matrix,
                                   m_codecType, m_codecQuality, m_keyFrameInterval);
    QTICMVideoTrack* track = dynamic_cast<QTICMVideoTrack*>(created);
    m_framesWritten[issuer] = 0;
    if (bottomRowFirst)
        m_uprightImages.emplace(issuer, nullptr);
    track->setTrackLayer(0);
    m_mainIssuer = issuer;
    m_videoTracks[issuer] = track;
}

void RealTimeQTCapture::addInput(AudioInput* input)
{
    // More than two channels are stored mixed into one, encoded or not.
    const unsigned int channels = input->channels() > 2 ? 1 : input->channels();
    AudioTrack* created =
        m_writer->createAudioTrack(channels, input->sampleRate(), input->bitsPerChannel(), input->formatCode());
    PthreadMutex::Lock lock(m_lock);
    AudioState& state = m_audio[input];
    state.track = dynamic_cast<QTAudioTrack*>(created);
    state.compress = m_compressAudio;
}

void RealTimeQTCapture::addInput(CursorInput* input)
{
    m_cursorPath = m_path + ".crsr";
    tagVyrRect rect = m_mainIssuer ? m_mainIssuer->getRect() : tagVyrRect{0, 0, 0, 0};
    CursorWriter* writer = new CursorWriter(m_cursorPath.c_str(), input, rect);
    writer->retain();
    if (m_cursorWriter)
        m_cursorWriter->release();
    m_cursorWriter = writer;
}

QTICMVideoTrack* RealTimeQTCapture::videoTrack(VideoEventIssuer* issuer) const
{
    auto it = m_videoTracks.find(issuer);
    return it == m_videoTracks.end() ? nullptr : it->second;
}

QTAudioTrack* RealTimeQTCapture::audioTrack(AudioInput* input) const
{
    PthreadMutex::Lock lock(m_lock);
    auto it = m_audio.find(input);
    return it == m_audio.end() ? nullptr : it->second.track;
}

RealTimeQTCapture::AudioState* RealTimeQTCapture::stateOf(AudioInput* input)
{
    auto it = m_audio.find(input);
    if (it == m_audio.end() || !it->second.track)
        throw VyrException("RealTimeQTCapture: audio from an input that was not added");
    return &it->second;
}

// ---- life cycle ------------------------------------------------------------

void RealTimeQTCapture::startCapture()
{
    m_tracksActive = true;
    m_writer->start();
    if (m_cursorWriter)
        m_cursorWriter->start();
}

void RealTimeQTCapture::stopCapture()
{
    if (m_cursorWriter) {
        m_cursorWriter->finalize();
        m_cursorWriter->release();
        m_cursorWriter = nullptr;
    }
    // Every step runs, so that the movie is finished with what reached its
    // file also when a step fails (a full disk); the first failure is raised
    // afterwards.
    FirstFailure steps;
    steps.attempt([this] {
        PthreadMutex::Lock lock(m_lock);
        if (m_pausing)
            writeQueued();
    });
    bool writeFailed = false;
    steps.attempt([this, &writeFailed] {
        // Also when stopped while paused: the sound the encoders still held
        // at the pause is completed and shown.
        PthreadMutex::Lock lock(m_lock);
        writeFailed = m_writeFailed;
        if (!writeFailed) {
            completeEncodedAudio();
            insertPendingAudio();
        }
    });
    if (m_tracksActive) {
        m_tracksActive = false;
        steps.attempt([this] { m_writer->flushTrackDataToDisk(); });
        // A track whose writing failed (its disk filled) ends where its
        // media does; the others keep all they have: cutting them to the
        // failed one would lose what reached the file.
        steps.attempt([this, writeFailed] {
            if (writeFailed)
                m_writer->finalizeTracksWithTrackMediaDuration();
            else
                m_writer->finalizeTracksWithShortestTrackMediaDuration();
        });
    }
    steps.attempt([this] { m_writer->finalizeMovie(); });
    steps.rethrow();
}

double RealTimeQTCapture::pausingCapture(double)
{
    {
        PthreadMutex::Lock lock(m_lock);
        m_pausing = true;
    }
    return maxSecondsRecorded();
}

void RealTimeQTCapture::pauseCapture(double t)
{
    PthreadMutex::Lock lock(m_lock);
    m_tracksActive = false;
    try {
        // Video up to t: the frame that crosses t is cut there, later ones
        // are dropped.
        for (VideoEventInfo* e : m_videoQueue) {
            if (!(t > m_videoSeconds))
                break;
            double scale = double(e->timeScale);
            if (scale > 0 && m_videoSeconds + double(e->duration) / scale > t)
                e->duration = (long long)(ceilOfCount(scale * (t - m_videoSeconds)));
            // t lies within rounding noise of the video written (the audio
            // that answered t ends where the video does): a frame cut to no
            // time would not be shown, and the encoder refuses it.
            if (e->duration <= 0)
                break;
            writeVideo(e->issuer, e->buffer, e->time, e->duration, e->timeScale, e->flags, e->options);
        }
        // Each input's audio up to t, in whole frames.
        for (AudioEventInfo* e : m_audioQueue) {
            AudioState* state = stateOf(e->input);
            if (!(t > state->seconds))
                continue;
            AudioStreamBasicDescription format = formatOf(e->description);
            unsigned int bytes = e->bytes;
            if (state->seconds + secondsOf(bytes, format) > t) {
                double cut = ceilOfCount(format.mSampleRate * (t - state->seconds)) * double(format.mBytesPerFrame);
                bytes = unsigned(std::clamp(cut, 0.0, 4294967295.0));
                bytes = std::min(bytes, e->bytes);
            }
            writeAudio(*state, static_cast<short*>(e->samples), bytes, e->description);
        }
        // A pause goes ahead when an input's sound does not reach t within
        // the recorder's time-out (a sound server that stalled; the recorder
        // says so): the stretch is made up with silence, so that every track
        // reaches t, the recording's later stretches stay with the recorded
        // time and the later pauses find their sound there.
        for (auto& entry : m_audio)
            writeSilenceUpTo(entry.second, t);
    } catch (...) {
        clearQueues();
        m_pausing = false;
        throw;
    }
    clearQueues();
    m_pausing = false;
    pauseTracks(t);
}

void RealTimeQTCapture::unpauseCapture()
{
    {
        PthreadMutex::Lock lock(m_lock);
        if (m_pausing) {
            // The pause was given up before it completed: the tracks were
            // never paused, and what was queued meanwhile is written now.
            writeQueued();
            return;
        }
    }
    m_tracksActive = true;
    m_writer->unpauseTracks();
    PthreadMutex::Lock lock(m_lock);
    for (auto& entry : m_audio) {
        AudioState& state = entry.second;
        if (state.track)
            state.track->unpauseTrackAt(TimeValue(state.resumeAt));
        state.stretchFrames = 0;
    }
}

void RealTimeQTCapture::pauseTracks(double t)
{
    m_writer->flushTrackDataToDisk();
    for (auto& entry : m_audio)
        showPendingAudio(entry.second, false);
    // The stretch ends where its shortest track does, in the movie's time
    // scale as the writer counts: the video by its media, the audio by the
    // sound written (its encoder may still hold some of it); and at the
    // pause time at most. Each is measured against the recorded time, not
    // from where the last stretch ended, so that what a cut rounds off, or a
    // frame that ran past the last pause, does not add up over the pauses.
    TimeScale movieScale = 0;
    for (const auto& entry : m_videoTracks)
        movieScale = GetMovieTimeScale(GetTrackMovie(entry.second->track()));
    for (const auto& entry : m_audio)
        if (entry.second.track)
            movieScale = GetMovieTimeScale(GetTrackMovie(entry.second.track->track()));
    if (movieScale <= 0)
        return;
    const int64_t pauseEnd = std::max<int64_t>(std::llround(t * double(movieScale)), 0);
    int64_t reach = pauseEnd;
    for (const auto& entry : m_videoTracks) {
        TimeRecord segment = entry.second->getCurrentMediaSegmentTimeRecord();
        ConvertTimeScale(&segment, movieScale);
        const int64_t length = int64_t(uint32_t(uint64_t(segment.value)));
        if (length > 0)
            reach = std::min(reach, int64_t(GetTrackDuration(entry.second->track())) + length);
    }
    for (const auto& entry : m_audio)
        if (entry.second.track && entry.second.seconds > 0.0)
            reach = std::min(reach, int64_t(std::floor(entry.second.seconds * double(movieScale) + 1e-6)));

    // The video tracks end there (a track with nothing in it gets nothing).
    int64_t videoEnd = -1;
    for (const auto& entry : m_videoTracks) {
        QTICMVideoTrack* track = entry.second;
        const bool empty = track->getCurrentMediaSegmentTimeRecord().value == 0;
        const int64_t length = empty ? 0 : std::max<int64_t>(reach - int64_t(GetTrackDuration(track->track())), 0);
        track->pauseTrackWithDuration(TimeRecord{length, movieScale, nullptr});
        const int64_t end = GetTrackDuration(track->track());
        videoEnd = videoEnd < 0 ? end : std::min(videoEnd, end);
    }
    // The video counts from where its tracks end: media written past it
    // (the rest of a frame that crossed the pause time) is not shown, and
    // the next stretch's video is written up to its pause time from there.
    if (videoEnd >= 0)
        m_videoSeconds = double(videoEnd) / double(movieScale);
    // Each audio track shows the stretch's sound whole, up to the pause time
    // (the picture may end up to half a frame before: a frame cut short is
    // not shown), and the resumed sound goes on from where this stretch's
    // sound ended in the media: without silence in between, which readers
    // that cannot end an edit inside a packet would play.
    for (auto& entry : m_audio) {
        AudioState& state = entry.second;
        if (!state.track)
            continue;
        const TimeScale scale = GetMediaTimeScale(state.track->media());
        const int64_t start = state.track->segmentStart();
        const int64_t soundEnd = start + state.carried + state.stretchFrames;
        // Sound written past the pause time before the pause was asked for
        // is left out: it belongs to no stretch, and the next pause counts
        // from where this one is.
        int64_t excess = 0;
        if (scale > 0 && state.seconds > t)
            excess =
                std::min<int64_t>(int64_t(std::floor((state.seconds - t) * double(scale) + 1e-6)), state.stretchFrames);
        if (excess > 0) {
            state.seconds -= double(excess) / double(scale);
            state.skipped += double(excess) / double(scale);
        }
        // The stretch's own sound ends here in the media.
        const int64_t ownEnd = soundEnd - excess;
        if (ownEnd > start && pauseEnd > state.shownTrackEnd())
            state.pending.push_back(PendingEdit{start, ownEnd, pauseEnd});
        // The resumed edit begins where the resumed sound does, unless what
        // was left out reaches into a later packet: a reader that cannot
        // begin an edit inside a packet leaves out the packet the edit
        // begins in (it plays the whole packet a previous edit ends in), and
        // would lose sound there that the track says it has. The edit then
        // begins at that later packet's start: the resumed sound comes after
        // the last of the sound left out (less than what was left out).
        const int64_t packet =
            state.compress && state.encoder ? std::max<int64_t>(state.encoder->outputASBD().mFramesPerPacket, 1) : 1;
        const int64_t packetStart = soundEnd - soundEnd % packet;
        state.resumeAt = soundEnd;
        if (ownEnd < soundEnd && packetStart > ownEnd)
            state.resumeAt = packetStart;
        state.carried = soundEnd - state.resumeAt;
        showPendingAudio(state, false);
    }
}

int64_t RealTimeQTCapture::AudioState::shownTrackEnd() const
{
    return pending.empty() ? int64_t(GetTrackDuration(track->track())) : pending.back().trackEnd;
}

void RealTimeQTCapture::showPendingAudio(AudioState& state, bool complete)
{
    if (!state.track)
        return;
    Track track = state.track->track();
    Media media = state.track->media();
    const TimeScale movieScale = GetMovieTimeScale(GetTrackMovie(track));
    const TimeScale scale = GetMediaTimeScale(media);
    if (movieScale <= 0 || scale <= 0) {
        state.pending.clear();
        return;
    }
    // Each stretch's edit goes in whole, once the media holds its sound
    // (the encoder goes on across a pause and may hold the stretch's last
    // packets), and in order: two edits that meet inside a stretch would
    // each be rounded to the movie's units, and readers that cannot end or
    // begin an edit inside a packet would skip or repeat sound where they
    // meet.
    while (!state.pending.empty()) {
        const PendingEdit& edit = state.pending.front();
        const int64_t missing = edit.trackEnd - int64_t(GetTrackDuration(track));
        // Rounded up: the track's edits count whole units of the movie's
        // time scale (a shorter piece would fall a unit short), so the piece
        // may reach less than a unit into the resumed sound.
        const int64_t unit = (scale + movieScale - 1) / movieScale;
        int64_t wanted = std::min((missing * scale + movieScale - 1) / movieScale, edit.mediaEnd + unit - edit.start);
        const int64_t held = int64_t(GetMediaDuration(media)) - edit.start;
        if (held < wanted) {
            if (!complete)
                return;
            // At the end the media holds all there is.
            wanted = held;
        }
        if (missing > 0 && wanted > 0)
            state.track->insertMediaAt(TimeValue(edit.start), TimeValue(wanted));
        state.pending.pop_front();
    }
}

void RealTimeQTCapture::insertPendingAudio()
{
    for (auto& entry : m_audio)
        showPendingAudio(entry.second, true);
}

void RealTimeQTCapture::writeQueued()
{
    std::list<VideoEventInfo*> video;
    std::list<AudioEventInfo*> audio;
    video.swap(m_videoQueue);
    audio.swap(m_audioQueue);
    m_pausing = false;
    struct Clear {
        std::list<VideoEventInfo*>& v;
        std::list<AudioEventInfo*>& a;
        ~Clear()
        {
            for (auto* e : v)
                delete e;
            for (auto* e : a)
                delete e;
        }
    } clear{video, audio};
    for (VideoEventInfo* e : video)
        writeVideo(e->issuer, e->buffer, e->time, e->duration, e->timeScale, e->flags, e->options);
    for (AudioEventInfo* e : audio)
        writeAudio(*stateOf(e->input), static_cast<short*>(e->samples), e->bytes, e->description);
}

void RealTimeQTCapture::clearQueues()
{
    for (VideoEventInfo* e : m_videoQueue)
        delete e;
    m_videoQueue.clear();
    for (AudioEventInfo* e : m_audioQueue)
        delete e;
    m_audioQueue.clear();
}

// ---- counters --------------------------------------------------------------

int32_t RealTimeQTCapture::getNumScreenFramesWritten()
{
    auto it = m_framesWritten.find(m_mainIssuer);
    return it == m_framesWritten.end() ? 0 : it->second;
}

double RealTimeQTCapture::maxSecondsRecorded() const
{
    PthreadMutex::Lock lock(m_lock);
    double most = m_videoSeconds;
    for (const auto& entry : m_audio)
        most = std::max(most, entry.second.seconds);
    return most;
}

double RealTimeQTCapture::minSecondsRecorded() const
{
    PthreadMutex::Lock lock(m_lock);
    // Every stream counts, also a microphone whose first sound has not come
    // yet: a pause waits for the sound captured before it, and for the
    // camera's frames up to it, with sound or without.
    double least = m_videoTracks.empty() ? std::numeric_limits<double>::infinity() : m_videoSeconds;
    for (const auto& entry : m_audio)
        if (entry.second.track)
            least = std::min(least, entry.second.seconds);
    return std::isinf(least) ? 0.0 : least;
}

double RealTimeQTCapture::pauseBufferLength()
{
    PthreadMutex::Lock lock(m_lock);
    // Each stream reaches as far as it was written plus what it holds; the
    // queued length is how far every stream reaches past the shortest one
    // written. Sound that came in a block may be written past the pause
    // time and hold nothing: it does not wait for its next block.
    const double none = std::numeric_limits<double>::infinity();
    double reach = none, written = none;
    if (!m_videoTracks.empty()) {
        double video = m_videoSeconds;
        for (VideoEventInfo* e : m_videoQueue) {
            QTICMVideoTrack* track = videoTrack(e->issuer);
            TimeScale scale = track ? GetMediaTimeScale(track->media()) : 0;
            if (scale > 0)
                video += double(e->duration) / double(scale);
        }
        reach = video;
        written = m_videoSeconds;
    }
    std::map<AudioInput*, double> audio;
    for (const auto& entry : m_audio)
        if (entry.second.track)
            audio[entry.first] = entry.second.seconds;
    for (AudioEventInfo* e : m_audioQueue) {
        auto it = audio.find(e->input);
        if (it != audio.end())
            it->second += secondsOf(e->bytes, formatOf(e->description));
    }
    if (audio.empty())
        return m_videoTracks.empty() ? 0.0 : std::max(0.0, reach - written);
    for (const auto& entry : audio) {
        reach = std::min(reach, entry.second);
        written = std::min(written, m_audio.at(entry.first).seconds);
    }
    return std::max(0.0, reach - written);
}

double RealTimeQTCapture::audioSeconds(AudioInput* input) const
{
    PthreadMutex::Lock lock(m_lock);
    auto it = m_audio.find(input);
    return it == m_audio.end() ? 0.0 : it->second.seconds;
}

double RealTimeQTCapture::videoSeconds() const
{
    PthreadMutex::Lock lock(m_lock);
    return m_videoSeconds;
}

bool RealTimeQTCapture::compressesAudio(AudioInput* input) const
{
    PthreadMutex::Lock lock(m_lock);
    auto it = m_audio.find(input);
    return it != m_audio.end() && it->second.compress;
}

double RealTimeQTCapture::videoDuration(VideoEventIssuer* issuer) const
{
    QTICMVideoTrack* track = issuer ? videoTrack(issuer) : nullptr;
    return track ? double(GetMediaDuration(track->media())) : 0.0;
}

void RealTimeQTCapture::setIsCompressed(bool compressed)
{
    PthreadMutex::Lock lock(m_lock);
    m_compressAudio = compressed;
    for (auto& entry : m_audio)
        if (!entry.second.encoder)
            entry.second.compress = compressed;
}

// ---- video -----------------------------------------------------------------

void RealTimeQTCapture::videoEvent(VideoEventIssuer* issuer, CVPixelBufferRef buffer, long long time,
                                   long long duration, long timeScale, unsigned long flags,
                                   ICMCompressionFrameOptionsRef options)
{
    PthreadMutex::Lock lock(m_lock);
    if (m_pausing) {
        auto* e = new VideoEventInfo;
        e->issuer = issuer;
        e->buffer = CVPixelBufferRetain(buffer);
        e->time = time;
        e->duration = duration;
        e->timeScale = timeScale;
        e->flags = flags;
        e->options = ICMCompressionFrameOptionsRetain(options);
        m_videoQueue.push_back(e);
        return;
    }
    writeVideo(issuer, buffer, time, duration, timeScale, flags, options);
}

void RealTimeQTCapture::writeVideo(VideoEventIssuer* issuer, CVPixelBufferRef buffer, long long time,
                                   long long duration, long timeScale, unsigned long flags,
                                   ICMCompressionFrameOptionsRef options)
{
    QTICMVideoTrack* track = videoTrack(issuer);
    if (!track)
        throw VyrException("RealTimeQTCapture: a frame from a source that was not added");
    try {
        track->writeICMFrame(buffer, time, duration, timeScale, flags, options);
    } catch (...) {
        m_writeFailed = true;
        throw;
    }
    m_videoSeconds += double(duration) / double(GetMediaTimeScale(track->media()));
}

void RealTimeQTCapture::videoEvent(VideoEventIssuer* issuer, CaptureBuffer* buffer)
{
    QTICMVideoTrack* track = videoTrack(issuer);
    if (!track || !buffer || !buffer->frameBuffer)
        throw VyrException("RealTimeQTCapture: a frame from a source that was not added");
    CursorBuffer* cursor = buffer->cursorBuffer;
    if (cursor && cursor->pixels() && cursor->width() > 0 && cursor->height() > 0) {
        tagVyrRect at{int32_t(float(cursor->position.x) - float(cursor->hotSpot.x)),
                      int32_t(float(cursor->position.y) - float(cursor->hotSpot.y)), int32_t(cursor->width()),
                      int32_t(cursor->height())};
        buffer->frameBuffer->alphaBlit(cursor, &at);
    }
    float rate = buffer->rate > 0.0f ? buffer->rate : float(issuer->getFrameRate());
    long duration = long(float(buffer->ticks) * (float(GetMediaTimeScale(track->media())) / rate));
    VyrImage* image = buffer->frameBuffer;
    auto upright = m_uprightImages.find(issuer);
    if (upright != m_uprightImages.end())
        image = uprightCopy(image, upright->second);
    track->compressAndWriteVyrImage(image, duration);
    m_framesWritten[issuer] += 1;
}

void RealTimeQTCapture::videoEvent(VideoEventIssuer* issuer, unsigned char* data, long size, long duration,
                                   ImageDescription** description)
{
    QTICMVideoTrack* track = videoTrack(issuer);
    if (!track)
        throw VyrException("RealTimeQTCapture: a sample from a source that was not added");
    track->writeSample(data, size, duration, description, 0, 0);
}

void RealTimeQTCapture::cursorEvent(CursorInput*, CaptureBuffer* buffer)
{
    if (m_cursorWriter)
        m_cursorWriter->writeCursorBuffer(buffer);
}

// ---- audio -----------------------------------------------------------------

void RealTimeQTCapture::audioEvent(AudioInput* input, short* samples, unsigned int bytes,
                                   SoundDescription** description)
{
    PthreadMutex::Lock lock(m_lock);
    AudioState* state = stateOf(input);
    if (state->compress && !state->encoderTried)
        chooseEncoder(*state, description);
    if (m_pausing) {
        auto* e = new AudioEventInfo;
        e->input = input;
        e->bytes = bytes;
        e->samples = std::malloc(bytes ? bytes : 1);
        Handle copy = nullptr;
        Handle original = reinterpret_cast<Handle>(description);
        if (!e->samples || PtrToHand(*original, &copy, GetHandleSize(original)) != noErr) {
            delete e;
            throw std::bad_alloc();
        }
        std::memcpy(e->samples, samples, bytes);
        e->description = reinterpret_cast<SoundDescription**>(copy);
        m_audioQueue.push_back(e);
        return;
    }
    writeAudio(*state, samples, bytes, description);
}

void RealTimeQTCapture::writeAudio(AudioState& state, short* samples, unsigned int bytes,
                                   SoundDescription** description)
{
    AudioStreamBasicDescription format = formatOf(description);
    try {
        if (state.compress && state.encoder) {
            AACWriter writer(state.track);
            state.encoder->setEncoderOutput(&writer);
            struct Detach {
                AACEncoder* encoder;
                ~Detach() { encoder->setEncoderOutput(nullptr); }
            } detach{state.encoder.get()};
            state.encoder->encode(samples, bytes);
        } else if (format.mChannelsPerFrame > 2) {
            std::vector<char> mixed = mixedIntoOne(format, samples, bytes);
            if (!state.mixedDescription) {
                AudioStreamBasicDescription one = format;
                one.mChannelsPerFrame = 1;
                one.mBytesPerFrame = format.mBitsPerChannel / 8;
                one.mBytesPerPacket = one.mBytesPerFrame * one.mFramesPerPacket;
                SoundDescriptionHandle made = nullptr;
                if (QTSoundDescriptionCreate(&one, nullptr, 0, nullptr, 0, kQTSoundDescriptionKind_Movie_AnyVersion,
                                             &made) != noErr)
                    throw VyrException("RealTimeQTCapture: the mixed sound cannot be described");
                state.mixedDescription.reset(made);
            }
            state.track->writeBuffer(reinterpret_cast<short*>(mixed.data()),
                                     int(std::min<size_t>(mixed.size(), 0x7FFFFFFF)), state.mixedDescription.get());
        } else {
            state.track->writeBuffer(samples, int(std::min<unsigned int>(bytes, 0x7FFFFFFF)), description);
        }
    } catch (...) {
        m_writeFailed = true;
        throw;
    }
    state.seconds += secondsOf(bytes, format);
    if (format.mBytesPerFrame > 0)
        state.stretchFrames += int64_t(bytes / format.mBytesPerFrame);
    if (state.description.empty()) {
        const Handle handle = reinterpret_cast<Handle>(description);
        state.description.assign(*handle, *handle + GetHandleSize(handle));
    }
}

void RealTimeQTCapture::writeSilenceUpTo(AudioState& state, double t)
{
    if (!state.track || state.description.empty() || !(state.seconds > 0.0))
        return;
    Handle copy = nullptr;
    if (PtrToHand(state.description.data(), &copy, long(state.description.size())) != noErr)
        throw std::bad_alloc();
    struct Dispose {
        Handle handle;
        ~Dispose() { DisposeHandle(handle); }
    } dispose{copy};
    SoundDescription** description = reinterpret_cast<SoundDescription**>(copy);
    const AudioStreamBasicDescription format = formatOf(description);
    if (format.mBytesPerFrame == 0 || !(format.mSampleRate > 0.0))
        return;
    // Whole frames up to t; less than one is rounding.
    const double missing = std::floor(format.mSampleRate * (t - state.seconds) + 1e-6);
    if (!(missing >= 1.0))
        return;
    // A second of silence at a time: a stall may have lasted long.
    const double second = std::max(1.0, std::floor(format.mSampleRate));
    std::vector<char> zeros(size_t(std::min(missing, second)) * format.mBytesPerFrame, 0);
    for (double left = missing; left >= 1.0;) {
        const double frames = std::min(left, second);
        writeAudio(state, reinterpret_cast<short*>(zeros.data()), unsigned(frames) * format.mBytesPerFrame,
                   description);
        left -= frames;
    }
}

void RealTimeQTCapture::completeEncodedAudio()
{
    // An encoder holds back up to a packet waiting for more input and the
    // packets of its look-ahead: without them the track would end that much
    // before the sound written, and the cut to the shortest track would cut
    // every track there. Silence completes them; the cut at the end leaves
    // it out.
    for (auto& entry : m_audio) {
        AudioState& state = entry.second;
        if (!state.compress || !state.encoder || !state.track || state.seconds <= 0.0)
            continue;
        const TimeScale scale = GetMediaTimeScale(state.track->media());
        if (scale <= 0)
            continue;
        AACWriter writer(state.track);
        state.encoder->setEncoderOutput(&writer);
        try {
            // Two packets of look-ahead and a part packet at most. The
            // priming the media begins with is not sound written.
            auto covered = [&] {
                return double(GetMediaDuration(state.track->media()) - state.track->leadingFrames()) / double(scale) -
                       state.skipped;
            };
            for (int i = 0; i < 4 && covered() < state.seconds; ++i)
                state.encoder->encodeSilencePacket();
        } catch (...) {
            state.encoder->setEncoderOutput(nullptr);
            throw;
        }
        state.encoder->setEncoderOutput(nullptr);
    }
}

void RealTimeQTCapture::chooseEncoder(AudioState& state, SoundDescription** description)
{
    state.encoderTried = true;
    AudioStreamBasicDescription input = formatOf(description);
    for (unsigned int formatId : {unsigned(kAudioFormatMPEG4AAC), unsigned(kAudioFormatAppleLossless)}) {
        try {
            std::unique_ptr<AACEncoder> encoder(m_encoderFactory(input, formatId));
            encoder->setQuality(Settings::instance()->value("RealtimeQTCapture::micQuality", 64));
            // The track's edit starts after the encoder's priming, so that
            // the sound starts with the picture.
            state.track->setLeadingFrames(TimeValue(encoder->primingFrames()));
            state.encoder = std::move(encoder);
            // AAC takes only some rates (not 44000 Hz, say): Apple Lossless
            // in its place is the documented choice, said once as a note.
            if (formatId != kAudioFormatMPEG4AAC)
                PlatformFoundation::SystemLog("The sound at %g Hz in %s is stored as Apple Lossless: AAC does not "
                                              "take that rate",
                                              input.mSampleRate, m_path.c_str());
            noteMixedChannels(input);
            return;
        } catch (const std::exception&) {
            // The next format is tried; what is chosen in the end is said.
        }
    }
    // Neither encoder: this input's audio is stored as PCM. The encoders
    // here take 16- and 32-bit integer and 32-bit float samples, Apple
    // Lossless at any rate: other samples (24-bit ones) are the cause when
    // they are given, else the encoders failed.
    const bool isFloat = (input.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
    if (!isFloat && input.mBitsPerChannel != 16 && input.mBitsPerChannel != 32)
        PlatformFoundation::SystemLog("The sound in %u-bit samples in %s is stored uncompressed: the AAC and Apple "
                                      "Lossless encoders here take 16- and 32-bit samples, not %u-bit ones",
                                      unsigned(input.mBitsPerChannel), m_path.c_str(), unsigned(input.mBitsPerChannel));
    else
        PlatformFoundation::SystemLog("The sound at %g Hz in %s is stored uncompressed: neither an AAC nor an Apple "
                                      "Lossless encoder could be made for it",
                                      input.mSampleRate, m_path.c_str());
    noteMixedChannels(input);
    state.compress = false;
}

void RealTimeQTCapture::noteMixedChannels(const AudioStreamBasicDescription& input) const
{
    // The movie's sound has one or two channels: more are mixed into one.
    if (input.mChannelsPerFrame > 2)
        PlatformFoundation::SystemLog("The sound of %u channels in %s is stored mixed down to one channel, their "
                                      "average: the movie's sound has one or two channels",
                                      unsigned(input.mChannelsPerFrame), m_path.c_str());
}

void RealTimeQTCapture::audioEvent(AudioInput* input, short* data, unsigned int size, long* packetInfo,
                                   long packetDescriptions, long unused, SoundDescription** description)
{
    QTAudioTrack* track = audioTrack(input);
    if (!track)
        throw VyrException("RealTimeQTCapture: audio from an input that was not added");
    track->writeCompressedBuffer(data, size, packetInfo, packetDescriptions, unused, description);
}

}  // namespace VyrCapture
