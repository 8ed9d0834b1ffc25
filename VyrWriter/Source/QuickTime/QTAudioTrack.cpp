/*
 * Feeds sound into QuickTime movies through two kinds of track. Both give their media the sample
 * rate as time scale, add samples between BeginMediaEdits and EndMediaEdits, and then insert a
 * stretch of media at the end of the track, which makes it part of the movie. QTAudioTrack
 * remembers where the current segment starts, so that recording can pause and resume, and logs
 * recovery records when a recovery file is there; QTRawAudioTrack inserts its media from the
 * start. The layout helpers turn channel layout tags into explicit channel descriptions for the
 * audio component.
 */
#include "VyrWriter/Source/QuickTime/QTAudioTrack.h"

#include "VyrWriter/Source/QuickTime/QTRecoverableWriter.h"
#include "foundation/SetupException.h"
#include "foundation/VyrException.h"
#include "platform/audio/AudioConverter.h"
#include "platform/quicktime/CFStringData.h"
#include "platform/quicktime/StandardCompression.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

unsigned int clampRate(double rate)
{
    // Written as a negation so that NaN also ends here; converting NaN or an out-of-range double
    // to an integer is undefined. Fractions are cut off below: 44100.9 gives 44100.
    if (!(rate > 0))
        return 0;
    if (rate >= 4294967295.0)
        return 4294967295u;
    return static_cast<unsigned int>(rate);
}

TimeRecord record(int64_t value, TimeScale scale)
{
    return TimeRecord{value, scale, nullptr};
}

// Ends the media's edits and inserts `duration` of it (in any time scale) from
// mediaStart at the end of the track; an empty duration inserts nothing.
void insertAudioMedia(Track track, Media media, TimeValue mediaStart, TimeRecord duration)
{
    // The edits end even when the duration turns out to be 0, so the caller has to begin new ones
    // before it adds more samples.
    if (EndMediaEdits(media) != noErr)
        throw VyrException("Problem ending media edits.");
    // InsertMediaIntoTrack wants the stretch in media units: 300 units at scale 600 become 22050
    // at scale 44100.
    ConvertTimeScale(&duration, GetMediaTimeScale(media));
    TimeValue value = TimeValue(uint32_t(uint64_t(duration.value)));
    if (value == 0)
        return;
    // The track position is in the movie's time scale, while mediaStart and value are in the
    // media's. fixed1 plays the media at normal speed.
    if (InsertMediaIntoTrack(track, GetTrackDuration(track), mediaStart, value, fixed1) != noErr)
        throw VyrException("Problem inserting media into audio track.");
}

// Channel layouts: a layout for a layout tag with its channels described one
// by one (allocated with malloc, freed by the caller), and a layout given by
// tag or bitmap turned into channel descriptions (a larger buffer replaces
// the caller's, which is freed, and size follows).
OSStatus getLayoutForTag(unsigned long tag, unsigned long* size, AudioChannelLayout** layout);
OSStatus expandChannelLayout(AudioChannelLayout** layout, unsigned long* size);

}  // namespace

// ---- QTAudioTrack ---------------------------------------------------------

QTAudioTrack::QTAudioTrack(unsigned int trackNumber, Movie movie, unsigned int channels, unsigned int sampleRate,
                           unsigned int bitsPerSample, unsigned long /*formatCode*/, QTRecoveryWriterFile* file)
    : AudioTrack(trackNumber, channels, sampleRate, bitsPerSample)
{
    // The recovery writer is created in any case; the writing methods ask it for file() before
    // they log anything.
    m_recoveryWriter = new QTRecoverableWriter(file, this);
    initializeQTTrack(movie, sampleRate);
}

// Opens a standard audio component and loads the settings into it; the component's basic
// description then gives the time scale. The channel count, rate and sample size in the base class
// stay 0, so writeBuffer throws on such a track and samples have to come in through writeSample or
// writeCompressedBuffer.
QTAudioTrack::QTAudioTrack(unsigned int trackNumber, Movie movie, QTAtomContainer settings)
    : AudioTrack(trackNumber, 0, 0, 0)
{
    if (OpenADefaultComponent(kStandardCompressionType, kStandardAudioSubType, &m_scAudio) != noErr || !m_scAudio) {
        m_scAudio = nullptr;
        throw SetupException("Unable to create StdAudio component", 0);
    }
    try {
        if (SCSetSettingsFromAtomContainer(m_scAudio, settings) != noErr)
            throw SetupException("Invalid AtomContainer passed in", 0);
        ByteCount used = 0;
        if (QTGetComponentProperty(m_scAudio, kQTPropertyClass_SCAudio, kQTSCAudioPropertyID_BasicDescription,
                                   sizeof m_scAudioFormat, &m_scAudioFormat, &used) != noErr)
            throw SetupException("Unable to get ASBD for StdAudio component", 0);
        initializeQTTrack(movie, clampRate(m_scAudioFormat.mSampleRate));
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the component has
        // to be closed here.
        CloseComponent(m_scAudio);
        m_scAudio = nullptr;
        throw;
    }
}

QTAudioTrack::~QTAudioTrack()
{
    if (m_scAudio)
        CloseComponent(m_scAudio);
    delete m_outputFormat;
    delete m_recoveryWriter;
    m_recoveryWriter = nullptr;
}

// Shared by both constructors. The time scale is the sample rate, so one media time unit is one
// audio frame, and the frame counts used elsewhere in the class are media times as well.
void QTAudioTrack::initializeQTTrack(Movie movie, unsigned int timeScale)
{
    m_outputFormat = nullptr;
    m_segmentStart = 0;
    m_track = NewMovieTrack(movie, 0, 0, kFullVolume);
    if (!m_track || GetMoviesError() != noErr)
        throw SetupException("Unable to create audio track.", 0);
    m_media = NewTrackMedia(m_track, SoundMediaType, TimeScale(timeScale), nullptr, 0);
    if (!m_media || GetMoviesError() != noErr)
        throw SetupException("Unable to create audio media.", 0);
}

void QTAudioTrack::startTrack()
{
    if (BeginMediaEdits(m_media) != noErr)
        throw SetupException("Unable to begin audio media edits.", 0);
    // In an empty media the segment starts behind the leading frames, which keeps them out of the
    // track: with 2000 leading frames and 10000 frames written, the segment is 2000 to 10000. A
    // media that already holds samples starts at 0.
    m_segmentStart = GetMediaDuration(m_media) == 0 ? m_leadingFrames : 0;
}

void QTAudioTrack::setLeadingFrames(TimeValue frames)
{
    // Lets the count arrive after startTrack as long as nothing has been written. The comparison
    // with the old count shows that the segment start still comes from it, so it must be made
    // before m_leadingFrames changes.
    if (GetMediaDuration(m_media) == 0 && m_segmentStart == m_leadingFrames)
        m_segmentStart = frames;
    m_leadingFrames = frames;
}

void QTAudioTrack::unpauseTrack()
{
    // The new segment starts where the media ends now, so that the insert after the next pause
    // does not repeat what is already in the track.
    m_segmentStart = GetMediaDuration(m_media);
    if (BeginMediaEdits(m_media) != noErr)
        throw SetupException("Unable to begin audio media edits.", 0);
}

void QTAudioTrack::unpauseTrackAt(TimeValue mediaStart)
{
    unpauseTrack();
    // Has to follow unpauseTrack, which sets the segment start to the media's end. A start beyond
    // that end is allowed; the segment counts as empty until the media grows past it.
    m_segmentStart = std::max<TimeValue>(mediaStart, 0);
}

void QTAudioTrack::insertMediaAt(TimeValue mediaStart, TimeValue mediaDuration)
{
    // Ends the media edits like the other inserts, but leaves m_segmentStart alone.
    insertAudioMedia(m_track, m_media, mediaStart, record(mediaDuration, GetMediaTimeScale(m_media)));
}

void QTAudioTrack::pauseTrackWithDuration(TimeRecord duration)
{
    // This also ends the media edits, so unpauseTrack must come before the next sample.
    insertMediaIntoTrackWithDuration(duration);
}

// No samples are held back in this class: writeSample hands them straight to the media.
void QTAudioTrack::flushTrackDataToDisk() {}

void QTAudioTrack::insertMediaIntoTrackWithDuration(TimeRecord duration)
{
    insertAudioMedia(m_track, m_media, m_segmentStart, duration);
}

void QTAudioTrack::insertMediaIntoTrackWithMediaDuration()
{
    // The media from the current segment's start to its end: after an
    // unpause the whole media's length would reach past the media.
    insertMediaIntoTrackWithDuration(getTimeRecordForCurrentMediaSegment());
}

TimeRecord QTAudioTrack::getCurrentMediaSegmentTimeRecord()
{
    return getTimeRecordForCurrentMediaSegment();
}

TimeRecord QTAudioTrack::getTimeRecordForCurrentMediaSegment()
{
    // Nothing yet past the leading frames, or a stretch resumed past the
    // media's end: an empty segment.
    const TimeValue media = GetMediaDuration(m_media);
    // The comparison comes first because the subtraction is unsigned: a media of 50000 with a
    // start of 48000 gives 2000, while a start of 51000 would wrap to a huge length.
    uint32_t length = media > m_segmentStart ? uint32_t(media) - uint32_t(m_segmentStart) : 0;
    return record(length, GetMediaTimeScale(m_media));
}

TimeRecord QTAudioTrack::getTrackTimeRecordWithTime(long time)
{
    // Movie time scale here, unlike getMediaTimeRecordWithTime, which uses the media's; the same
    // number means a different length in each.
    return record(time, GetMovieTimeScale(GetTrackMovie(m_track)));
}

TimeRecord QTAudioTrack::getMediaTimeRecordWithTime(long time)
{
    return record(time, GetMediaTimeScale(m_media));
}

// Adds sampleCount samples of equal duration in one call and reports the decode time the media
// gave the first of them. Media edits must be open. The recovery record is written only after the
// media has accepted the data, so a failed add leaves no record.
void QTAudioTrack::writeSample(unsigned char* data, long size, long durationPerSample, SoundDescription** description,
                               int sampleCount, long long* decodeTimeOut)
{
    TimeValue64 decodeTime = 0;
    // A negative size or count is stopped before the casts to unsigned types, where it would
    // become a huge value.
    OSErr err = size < 0 || sampleCount <= 0 ? paramErr
                                             : AddMediaSample2(m_media, data, ByteCount(size), durationPerSample, 0,
                                                               reinterpret_cast<SampleDescriptionHandle>(description),
                                                               ItemCount(sampleCount), 0, &decodeTime);
    if (err != noErr) {
        std::ostringstream text;
        // A full disk is said as such: the recording stops on it.
        if (err == dskFulErr)
            text << "The disk of the movie is full. ";
        text << "Error " << err << " in QTAudioTrack::writeSample - AddMediaSample2, "
             << "buffer = " << static_cast<const void*>(data) << ", size = " << size
             << ", duration = " << durationPerSample << "\n";
        throw VyrException(text.str());
    }
    if (decodeTimeOut)
        *decodeTimeOut = decodeTime;
    if (m_recoveryWriter && m_recoveryWriter->file()) {
        bool flush = shouldFlush(2);
        // The movie data is flushed ahead of the record that describes it, and the same flag is
        // passed on to the recovery writer.
        if (flush)
            flushDataHandler();
        m_recoveryWriter->writeRecoveryData(decodeTime, sampleCount, m_trackNumber,
                                            reinterpret_cast<SampleDescription**>(description), 0, flush);
    }
}

void QTAudioTrack::writeBuffer(short* samples, int byteCount, SoundDescription** description)
{
    // Bytes of one frame over all channels: 16-bit stereo gives 2 * 2 = 4. It is 0 for a track
    // made from settings, and the check below keeps it from being a divisor.
    unsigned int frameBytes = (m_bitsPerSample / 8) * m_channels;
    if (frameBytes == 0)
        throw VyrException("QTAudioTrack::writeBuffer needs the channel count and sample size of the track");
    if (byteCount <= 0)
        return;
    // Only whole frames are written: 4098 bytes of 16-bit stereo make 1024 frames, and the last 2
    // bytes are left out.
    unsigned int frames = unsigned(byteCount) / frameBytes;
    if (frames == 0)
        return;
    // Each frame is a sample of duration 1, because the media's time scale is the sample rate.
    writeSample(reinterpret_cast<unsigned char*>(samples), long(frames) * frameBytes, 1, description, int(frames),
                nullptr);
}

// Adds compressed packets one by one, each as a sample of its own. packetDescriptions carries a
// CFDataRef in a long, and its bytes are an array of AudioStreamPacketDescription. An exception at
// one packet leaves the packets before it in the media.
void QTAudioTrack::writeCompressedBuffer(short* data, unsigned int dataSize, long* /*packetInfo*/,
                                         long packetDescriptions, long /*unused*/, SoundDescription** description)
{
    // The format is read from the first description and kept for the life of the track, so later
    // calls go on using its frames per packet.
    if (!m_outputFormat) {
        AudioStreamBasicDescription format;
        if (!description || QTSoundDescriptionGetProperty(description, kQTPropertyClass_SoundDescription,
                                                          kQTSoundDescriptionPropertyID_AudioStreamBasicDescription,
                                                          sizeof format, &format, nullptr) != noErr)
            throw SetupException("Unable to get audio stream basic description", 0);
        m_outputFormat = new AudioStreamBasicDescription(format);
    }
    CFDataRef packets = reinterpret_cast<CFDataRef>(packetDescriptions);
    long count = CFDataGetLength(packets) / long(sizeof(AudioStreamPacketDescription));
    const UInt8* records = CFDataGetBytePtr(packets);
    unsigned char* bytes = reinterpret_cast<unsigned char*>(data);
    for (long i = 0; i < count; ++i) {
        AudioStreamPacketDescription p;
        // Copied out because the byte buffer need not be aligned for the structure.
        std::memcpy(&p, records + i * long(sizeof p), sizeof p);
        // The sum is made in 64 bits so that it cannot wrap: offset 4294967290 plus size 10 is
        // 4294967300 here, but would be 4 in 32 bits and pass the check.
        if (!bytes || p.mStartOffset < 0 || uint64_t(p.mStartOffset) + p.mDataByteSize > dataSize)
            throw VyrException("Error in writeCompressedBuffer");
        TimeValue64 decodeTime = 0;
        // The duration is the packet's frame count, so a packet of 1024 frames moves the media on
        // by 1024 units.
        if (AddMediaSample2(m_media, bytes + p.mStartOffset, p.mDataByteSize, m_outputFormat->mFramesPerPacket, 0,
                            reinterpret_cast<SampleDescriptionHandle>(description), 1, 0, &decodeTime) != noErr)
            throw VyrException("Error in writeCompressedBuffer");
        if (m_recoveryWriter && m_recoveryWriter->file()) {
            bool flush = shouldFlush(2);
            if (flush)
                flushDataHandler();
            m_recoveryWriter->writeRecoveryData(decodeTime, 1, m_trackNumber,
                                                reinterpret_cast<SampleDescription**>(description), 0, flush);
        }
    }
}

void QTAudioTrack::writeRecoveryHeader(FILE* file)
{
    // With the four-character tag the header takes 20 bytes; the numbers are in the machine's own
    // byte order.
    uint32_t values[4] = {m_trackNumber, m_channels, m_sampleRate, m_bitsPerSample};
    std::fwrite("QTAH", 1, 4, file);
    std::fwrite(values, 4, 4, file);
}

const char* QTAudioTrack::sampleLabel() const
{
    return "QTAS";
}

void QTAudioTrack::writeSampleDescription(SampleDescription** description, FILE* file)
{
    writeDescriptionBlock(description, file);
}

// Pulls source audio through inputProc and lets the component convert it into output. The
// component is opened only by the settings constructor. packetCount holds the room in packets on
// entry and the packets delivered on return.
OSStatus QTAudioTrack::compressAndWriteWithSCAudioFillBuffer(AudioConverterComplexInputDataProc inputProc, void* refCon,
                                                             unsigned long* packetCount, AudioBufferList* output,
                                                             AudioStreamPacketDescription* packets)
{
    if (!packetCount)
        return paramErr;
    // The component takes a pointer to a 32-bit count, and unsigned long may be wider, so the
    // value goes through a local.
    UInt32 count = UInt32(*packetCount);
    OSStatus err = SCAudioFillBuffer(m_scAudio, inputProc, refCon, &count, output, packets);
    *packetCount = count;
    return err;
}

OSStatus QTAudioTrack::setInputASBD(const AudioStreamBasicDescription& format)
{
    return QTSetComponentProperty(m_scAudio, kQTPropertyClass_SCAudio, kQTSCAudioPropertyID_InputBasicDescription,
                                  sizeof format, &format);
}

OSStatus QTAudioTrack::setInputLayoutWithTag(unsigned long tag)
{
    unsigned long size = 0;
    AudioChannelLayout* layout = nullptr;
    OSStatus err = getLayoutForTag(tag, &size, &layout);
    if (err == noErr)
        err = QTSetComponentProperty(m_scAudio, kQTPropertyClass_SCAudio, kQTSCAudioPropertyID_InputChannelLayout, size,
                                     layout);
    // Still null when getLayoutForTag failed, which free accepts.
    std::free(layout);
    return err;
}

// Uses a component of its own, apart from any track's m_scAudio. Null means that the component
// could not be opened, the dialog did not end with success, or the settings could not be read. A
// container that is returned belongs to the caller and suits the settings constructor.
QTAtomContainer QTAudioTrack::newSCAudioSettingsFromUserDialog()
{
    ComponentInstance standard = nullptr;
    if (OpenADefaultComponent(kStandardCompressionType, kStandardAudioSubType, &standard) != noErr || !standard)
        return nullptr;
    QTAtomContainer settings = nullptr;
    if (SCRequestImageSettings(standard) != noErr || SCGetSettingsAsAtomContainer(standard, &settings) != noErr)
        settings = nullptr;
    CloseComponent(standard);
    return settings;
}

// ---- channel layouts ------------------------------------------------------

namespace {

// Works in place where the buffer is large enough and otherwise swaps in a new one. On an error
// the caller still owns the buffer it passed in, and *size is unchanged.
OSStatus expandChannelLayout(AudioChannelLayout** layout, unsigned long* size)
{
    if (!layout || !*layout || !size)
        return paramErr;
    const UInt32 tag = (*layout)->mChannelLayoutTag;
    if (tag == kAudioChannelLayoutTag_UseChannelDescriptions)
        return noErr;
    // 32 bytes are the 12 bytes ahead of the descriptions plus one description of 20.
    if (tag == kAudioChannelLayoutTag_Mono) {
        // One description labelled mono, in a buffer of its own.
        auto* mono = static_cast<AudioChannelLayout*>(std::calloc(1, 32));
        if (!mono)
            return memFullErr;
        mono->mChannelLayoutTag = kAudioChannelLayoutTag_UseChannelDescriptions;
        mono->mNumberChannelDescriptions = 1;
        mono->mChannelDescriptions[0].mChannelLabel = kAudioChannelLabel_Mono;
        std::free(*layout);
        *layout = mono;
        *size = 32;
        return noErr;
    }
    const bool bitmap = tag == kAudioChannelLayoutTag_UseChannelBitmap;
    const AudioFormatPropertyID property =
        bitmap ? kAudioFormatProperty_ChannelLayoutForBitmap : kAudioFormatProperty_ChannelLayoutForTag;
    // The property call is keyed by the channel bitmap in one case and by the tag itself in the
    // other.
    const UInt32 specifier = bitmap ? (*layout)->mChannelBitmap : tag;
    UInt32 needed = 0;
    OSStatus err = AudioFormatGetPropertyInfo(property, sizeof specifier, &specifier, &needed);
    if (err != noErr)
        return err;
    AudioChannelLayout* target = *layout;
    bool fresh = false;
    // A buffer that is large enough is reused, and *size then keeps its old value even if fewer
    // bytes are needed.
    if (*size < needed) {
        target = static_cast<AudioChannelLayout*>(std::calloc(1, needed));
        if (!target)
            return memFullErr;
        fresh = true;
    }
    UInt32 got = needed;
    err = AudioFormatGetProperty(property, sizeof specifier, &specifier, &got, target);
    if (err != noErr) {
        if (fresh)
            std::free(target);
        return err;
    }
    // The layout now lists its channels, so its tag must say that the descriptions are the part to
    // read.
    if (!bitmap)
        target->mChannelLayoutTag = kAudioChannelLayoutTag_UseChannelDescriptions;
    // The old buffer is given up only now that the new one has been filled.
    if (fresh) {
        std::free(*layout);
        *layout = target;
        *size = needed;
    }
    return noErr;
}

OSStatus getLayoutForTag(unsigned long tag, unsigned long* size, AudioChannelLayout** layout)
{
    if (!layout)
        return paramErr;
    // The low 16 bits of a layout tag are its channel count, so a stereo tag gives 12 + 20 * 2 =
    // 52 bytes.
    unsigned long bytes = 12 + 20 * (tag & 0xFFFF);
    auto* made = static_cast<AudioChannelLayout*>(std::calloc(1, bytes));
    if (!made)
        return memFullErr;
    made->mChannelLayoutTag = UInt32(tag);
    // May replace made and bytes, so from here on only their current values may be freed or
    // returned.
    OSStatus err = expandChannelLayout(&made, &bytes);
    if (err != noErr) {
        std::free(made);
        if (size)
            *size = 0;
        return err;
    }
    *layout = made;
    if (size)
        *size = bytes;
    return noErr;
}

}  // namespace

// ---- QTRawAudioTrack ------------------------------------------------------

QTRawAudioTrack::QTRawAudioTrack(unsigned int trackNumber, Movie movie, unsigned int channels, unsigned int sampleRate,
                                 unsigned int bitsPerSample, unsigned long formatID, unsigned long formatFlags)
    : AudioTrack(trackNumber, channels, sampleRate, bitsPerSample)
{
    AudioStreamBasicDescription format{};
    format.mSampleRate = double(sampleRate);
    format.mFormatID = UInt32(formatID);
    format.mFormatFlags = UInt32(formatFlags);
    // Uncompressed sound has one frame per packet, so both sizes are equal: 16-bit stereo gives 4
    // bytes.
    format.mBytesPerPacket = (bitsPerSample / 8) * channels;
    format.mFramesPerPacket = 1;
    format.mBytesPerFrame = format.mBytesPerPacket;
    format.mChannelsPerFrame = channels;
    format.mBitsPerChannel = bitsPerSample;
    AudioChannelLayout layout{};
    // Settled before the track is created, so an unsupported channel count adds nothing to the
    // movie.
    if (channels == 1)
        layout.mChannelLayoutTag = kAudioChannelLayoutTag_Mono;
    else if (channels == 2)
        layout.mChannelLayoutTag = kAudioChannelLayoutTag_Stereo;
    else
        throw SetupException("Invalid number of channels!", 0);
    createTrackAndMedia(movie);
    // A layout given by tag alone needs only its first 12 bytes, without any channel description.
    if (QTSoundDescriptionCreate(&format, &layout, 12, nullptr, 0, kQTSoundDescriptionKind_Movie_LowestPossibleVersion,
                                 &m_soundDescription) != noErr)
        throw SetupException("Error creating sound description", 0);
}

QTRawAudioTrack::QTRawAudioTrack(unsigned int trackNumber, Movie movie, AudioStreamBasicDescription format,
                                 AudioChannelLayout* layout, unsigned long layoutSize)
    : AudioTrack(trackNumber, format.mChannelsPerFrame, clampRate(format.mSampleRate), format.mBitsPerChannel)
{
    createTrackAndMedia(movie);
    if (QTSoundDescriptionCreate(&format, layout, layoutSize, nullptr, 0,
                                 kQTSoundDescriptionKind_Movie_LowestPossibleVersion, &m_soundDescription) != noErr)
        throw SetupException("Error creating sound description", 0);
    // Takes over the malloc block only on success; when the constructor throws, layout is still
    // the caller's.
    std::free(layout);
}

QTRawAudioTrack::~QTRawAudioTrack()
{
    if (m_soundDescription)
        DisposeHandle(reinterpret_cast<Handle>(m_soundDescription));
}

void QTRawAudioTrack::createTrackAndMedia(Movie movie)
{
    m_track = NewMovieTrack(movie, 0, 0, kFullVolume);
    if (!m_track || GetMoviesError() != noErr)
        throw SetupException("Unable to create audio track.", 0);
    // Relies on m_sampleRate, which the AudioTrack constructor has set before either constructor
    // body runs.
    m_media = NewTrackMedia(m_track, SoundMediaType, TimeScale(m_sampleRate), nullptr, 0);
    if (!m_media || GetMoviesError() != noErr)
        throw SetupException("Unable to create audio media.", 0);
}

// Uses the description built in the constructor, so all samples share one format. No recovery
// record is written here.
void QTRawAudioTrack::writeSample(unsigned char* data, long size, long durationPerSample, int sampleCount,
                                  long long* decodeTimeOut)
{
    TimeValue64 decodeTime = 0;
    OSErr err = size < 0 || sampleCount <= 0
                    ? paramErr
                    : AddMediaSample2(m_media, data, ByteCount(size), durationPerSample, 0,
                                      reinterpret_cast<SampleDescriptionHandle>(m_soundDescription),
                                      ItemCount(sampleCount), 0, &decodeTime);
    if (err != noErr)
        throw VyrException("Error in QTRawAudioTrack::writeSample - AddMediaSample2");
    if (decodeTimeOut)
        *decodeTimeOut = decodeTime;
}

void QTRawAudioTrack::startTrack()
{
    if (BeginMediaEdits(m_media) != noErr)
        throw SetupException("Unable to begin audio media edits.", 0);
}

// A pause leaves the edits open and inserts nothing; the media goes into the track when one of the
// insert methods or finalizeTrack is called.
void QTRawAudioTrack::pauseTrackWithDuration(TimeRecord) {}

void QTRawAudioTrack::unpauseTrack() {}

void QTRawAudioTrack::flushTrackDataToDisk() {}

// Writes nothing: samples reach this track through its writeSample.
void QTRawAudioTrack::writeBuffer(short*, int, SoundDescription**) {}

TimeRecord QTRawAudioTrack::getCurrentMediaSegmentTimeRecord()
{
    // There are no separate segments here, so the current one is the whole media.
    return record(uint32_t(GetMediaDuration(m_media)), GetMediaTimeScale(m_media));
}

void QTRawAudioTrack::insertMediaIntoTrackWithDuration(TimeRecord duration)
{
    // Starts at media time 0 on each call, so calling it twice puts the same opening stretch into
    // the track twice.
    insertAudioMedia(m_track, m_media, 0, duration);
}

void QTRawAudioTrack::insertMediaIntoTrackWithMediaDuration()
{
    insertMediaIntoTrackWithDuration(record(GetMediaDuration(m_media), GetMediaTimeScale(m_media)));
}

// Ends the edits and appends the whole media. Both durations are read after the edits have ended,
// and unlike insertAudioMedia an empty media is still passed to InsertMediaIntoTrack.
void QTRawAudioTrack::finalizeTrack()
{
    if (EndMediaEdits(m_media) != noErr)
        throw VyrException("Problem ending media edits.");
    if (InsertMediaIntoTrack(m_track, GetTrackDuration(m_track), 0, GetMediaDuration(m_media), fixed1) != noErr)
        throw VyrException("Error in InsertMediaIntoTrack");
}
