/*
 * Turns pixel buffers into compressed samples of a QuickTime video track through an ICM
 * compression session, and also accepts samples that are already compressed. Frames go into the
 * session under m_lock and come back through a C callback, which adds them to the media, notes
 * when they are shown and writes a recovery record if there is a recovery file. Media edits are
 * opened by startTrack or unpauseTrack; flushTrackDataToDisk then drains the encoder, and a pause
 * or insert call closes the edits and places the stretch that began at m_segmentStart at the
 * track's end. The callback cannot throw, so its failure is stored and raised by a later call on
 * the track.
 */
#include "VyrWriter/Source/QuickTime/QTICMVideoTrack.h"

#include "VyrWriter/Source/QuickTime/QTRecoverableWriter.h"
#include "codec/VyrCCodec.h"
#include "foundation/SetupException.h"
#include "foundation/VyrException.h"
#include "platform/foundation/PixelFormats.h"
#include "platform/foundation/SystemLog.h"
#include "platform/quicktime/CFURL.h"
#include "platform/quicktime/ComponentImageCodec.h"
#include "platform/quicktime/StandardCompression.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace {

// The null time base makes this a plain value in a scale, not a time tied to a running clock.
TimeRecord record(int64_t value, TimeScale scale)
{
    return TimeRecord{value, scale, nullptr};
}

// Clamps to the 32-bit range before the cast, since converting a double that is out of range to an
// integer is undefined in C++. Values within range are cut toward zero, not rounded.
Fixed saturate(double product)
{
    if (product >= 2147483648.0)
        return Fixed(0x7FFFFFFF);
    if (product < -2147483648.0)
        return Fixed(INT32_MIN);
    return Fixed(std::trunc(product));
}

// For setup steps: the exception carries the QuickTime code next to the message. Failures while
// recording are reported with VyrException instead.
void check(OSStatus err, const char* message)
{
    if (err != noErr)
        throw SetupException(message, int(err));
}

// Two-pass encoding through a temporary file in the user's temporary folder;
// nothing in the writer asks for it.
[[maybe_unused]] OSStatus enableMultiPassWithTemporaryFile(ICMCompressionSessionOptionsRef options,
                                                           ICMMultiPassStorageRef* storage)
{
    // On success the storage belongs to the caller, who releases it. If the options refuse it, it
    // is released here and the pointer is cleared, so a failed call leaves nothing to free.
    FSRef folder;
    OSStatus err = FSFindFolder(kUserDomain, kTemporaryFolderType, true, &folder);
    if (err != noErr)
        return err;
    err = ICMMultiPassStorageCreateWithTemporaryFile(nullptr, &folder, nullptr, 0, storage);
    if (err != noErr)
        return err;
    err = ICMCompressionSessionOptionsSetProperty(options, kQTPropertyClass_ICMCompressionSessionOptions,
                                                  kICMCompressionSessionOptionsPropertyID_MultiPassStorage,
                                                  sizeof *storage, storage);
    if (err != noErr) {
        ICMMultiPassStorageRelease(*storage);
        *storage = nullptr;
    }
    return err;
}

// A time from one scale in another; the low 32 bits of the result.
[[maybe_unused]] long convertTimeFromTimeScaleToTimeScale(long long value, long fromScale, long toScale)
{
    // The 32-bit result is signed: a converted value of 0x80000000 comes back as a negative
    // number.
    TimeRecord time{value, TimeScale(fromScale), nullptr};
    ConvertTimeScale(&time, TimeScale(toScale));
    return long(int32_t(uint32_t(uint64_t(time.value))));
}

}  // namespace

MatrixRecord QTICMVideoTrack::matrixFromFloats(const float m[3][3])
{
    MatrixRecord r;
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            r.matrix[row][col] = saturate(double(m[row][col]) * (row == 2 && col == 2 ? 1073741824.0 : 65536.0));
    return r;
}

// The matrix can be set only once createQTTrack has made the track. Float elements are converted
// to fixed point first; the next form takes a matrix that is already converted.
QTICMVideoTrack::QTICMVideoTrack(unsigned int trackNumber, tagVyrRect rect, float frameRate, unsigned long pixelFormat,
                                 unsigned int bytesPerPixel, Movie movie, unsigned long codecType,
                                 unsigned long quality, long keyFrameInterval, QTRecoveryWriterFile* file,
                                 float matrix[3][3])
    : VideoTrack(trackNumber, rect, frameRate, pixelFormat, bytesPerPixel)
{
    createQTTrack(movie, codecType, quality, keyFrameInterval, file);
    MatrixRecord m = matrixFromFloats(matrix);
    SetTrackMatrix(m_track, &m);
}

QTICMVideoTrack::QTICMVideoTrack(unsigned int trackNumber, tagVyrRect rect, float frameRate, unsigned long pixelFormat,
                                 unsigned int bytesPerPixel, Movie movie, unsigned long codecType,
                                 unsigned long quality, long keyFrameInterval, QTRecoveryWriterFile* file,
                                 MatrixRecord matrix)
    : VideoTrack(trackNumber, rect, frameRate, pixelFormat, bytesPerPixel)
{
    createQTTrack(movie, codecType, quality, keyFrameInterval, file);
    SetTrackMatrix(m_track, &matrix);
}

QTICMVideoTrack::QTICMVideoTrack(unsigned int trackNumber, tagVyrRect rect, float frameRate, unsigned long pixelFormat,
                                 unsigned int bytesPerPixel, Movie movie, unsigned long codecType,
                                 unsigned long quality, long keyFrameInterval, QTRecoveryWriterFile* file)
    : VideoTrack(trackNumber, rect, frameRate, pixelFormat, bytesPerPixel)
{
    createQTTrack(movie, codecType, quality, keyFrameInterval, file);
}

// The codec and its options come from the settings container instead of separate arguments. This
// form makes no recovery writer, so writeRecoveryData returns at once for its samples.
QTICMVideoTrack::QTICMVideoTrack(unsigned int trackNumber, tagVyrRect rect, float frameRate, unsigned long pixelFormat,
                                 unsigned int bytesPerPixel, Movie movie, QTAtomContainer settings)
    : VideoTrack(trackNumber, rect, frameRate, pixelFormat, bytesPerPixel)
{
    setupMovieTrack(movie, kMediaTimeScale);
    createCompressionSession(settings);
    ICMCompressionFrameOptionsCreate(nullptr, m_session, &m_keyFrameOptions);
    ICMCompressionFrameOptionsSetForceKeyFrame(m_keyFrameOptions, true);
}

// Frames still held by the encoder are not completed here; flushTrackDataToDisk has to run first
// if they are to reach the movie. The session's callback holds a raw pointer to this object, so
// the track must stay alive as long as the session delivers frames.
QTICMVideoTrack::~QTICMVideoTrack()
{
    delete m_recoveryWriter;
    m_recoveryWriter = nullptr;
    closeScreenCodec();
    ICMCompressionFrameOptionsRelease(m_keyFrameOptions);
    ICMCompressionSessionRelease(m_session);
}

// Clearing the pointer makes a second call harmless: a failed session setup closes the codec, and
// the destructor calls this as well.
void QTICMVideoTrack::closeScreenCodec()
{
    if (m_screenCodec)
        CloseComponent(m_screenCodec);
    m_screenCodec = nullptr;
}

// The order matters. The session takes its time scale from the media, so the track and media come
// first, and createCompressionSession reads the codec type, quality and key frame interval from
// the members set just before it. The key frame options are made for the session and so follow it.
void QTICMVideoTrack::createQTTrack(Movie movie, unsigned long codecType, unsigned long quality, long keyFrameInterval,
                                    QTRecoveryWriterFile* file)
{
    setupMovieTrack(movie, kMediaTimeScale);
    m_codecType = codecType;
    m_quality = quality;
    m_keyFrameInterval = keyFrameInterval;
    createCompressionSession();
    ICMCompressionFrameOptionsCreate(nullptr, m_session, &m_keyFrameOptions);
    ICMCompressionFrameOptionsSetForceKeyFrame(m_keyFrameOptions, true);
    delete m_recoveryWriter;
    // The writer is created even when file is null; writeRecoveryData checks for the file before
    // it records anything.
    m_recoveryWriter = new QTRecoverableWriter(file, this);
}

// Track dimensions are 16.16 fixed point, so a width of 640 is passed as 0x02800000. The media's
// time scale set here is the unit of the display times, durations and segment starts used in the
// rest of the class.
void QTICMVideoTrack::setupMovieTrack(Movie movie, long timeScale)
{
    m_track = NewMovieTrack(movie, Long2Fix(m_rect.width), Long2Fix(m_rect.height), kNoVolume);
    if (!m_track || GetMoviesError() != noErr)
        throw SetupException("Unable to create video track.", GetMoviesError());
    m_media = NewTrackMedia(m_track, VideoMediaType, TimeScale(timeScale), nullptr, 0);
    if (!m_media || GetMoviesError() != noErr)
        throw SetupException("Unable to create video media.", GetMoviesError());
    SetTrackDimensions(m_track, Long2Fix(m_rect.width), Long2Fix(m_rect.height));
}

// Builds the session from the member settings. The options object is needed only until the session
// exists and is released on both the normal and the failing path.
void QTICMVideoTrack::createCompressionSession()
{
    ICMCompressionSessionOptionsRef options = nullptr;
    try {
        check(ICMCompressionSessionOptionsCreate(nullptr, &options), "ICMCompressionSessionOptionsCreate error");
        check(ICMCompressionSessionOptionsSetAllowTemporalCompression(options, true),
              "ICMCompressionSessionOptionsSetAllowTemporalCompression error");
        // With reordering, frames can leave the encoder in decode order, which differs from
        // display order. That is why samples carry a display offset and noteShownFrame sorts by
        // display time.
        if (m_codecType == kH264CodecType)
            check(ICMCompressionSessionOptionsSetAllowFrameReordering(options, true),
                  "ICMCompressionSessionOptionsSetAllowFrameReordering error");
        check(ICMCompressionSessionOptionsSetMaxKeyFrameInterval(options, SInt32(m_keyFrameInterval)),
              "ICMCompressionSessionOptionsSetMaxKeyFrameInterval error");
        // The encoder must keep the frame times it was given: the edit lengths and the forced key
        // frame times are worked out from them.
        check(ICMCompressionSessionOptionsSetAllowFrameTimeChanges(options, false),
              "ICMCompressionSessionOptionsSetAllowFrameTimeChanges error");
        // Asks for a duration on the encoded frames; noteShownFrame ignores a frame without a
        // positive one.
        check(ICMCompressionSessionOptionsSetDurationsNeeded(options, true),
              "ICMCompressionSessionOptionsSetDurationsNeeded error");
        CodecQ quality = CodecQ(m_quality);
        check(ICMCompressionSessionOptionsSetProperty(options, kQTPropertyClass_ICMCompressionSessionOptions,
                                                      kICMCompressionSessionOptionsPropertyID_Quality, sizeof quality,
                                                      &quality),
              "ICMCompressionSessionOptionsSetProperty error");
        SInt32 averageDataRate = 0;
        check(ICMCompressionSessionOptionsSetProperty(options, kQTPropertyClass_ICMCompressionSessionOptions,
                                                      kICMCompressionSessionOptionsPropertyID_AverageDataRate,
                                                      sizeof averageDataRate, &averageDataRate),
              "ICMCompressionSessionOptionsSetProperty error");
        // The encoder may finish a frame after the call that submitted it has returned, so the
        // callback can run during a later call. Its failures and frame notes therefore have
        // mutexes of their own.
        Boolean asyncOK = true;
        check(ICMCompressionSessionOptionsSetProperty(options, kQTPropertyClass_ICMCompressionSessionOptions,
                                                      kICMCompressionSessionOptionsPropertyID_AllowAsyncCompletion,
                                                      sizeof asyncOK, &asyncOK),
              "ICMCompressionSessionOptionsSetProperty error");
        if (m_codecType == kVyrCSubType) {
            // Open the screen codec here, so that it can be told the byte
            // order of the pixels before the session uses it.
            ComponentInstance instance = nullptr;
            OSStatus err = OpenADefaultComponent(compressorComponentType, kVyrCSubType, &instance);
            // A call that reports success but yields no instance is treated as a failure, so the
            // code below can rely on a valid component.
            if (err == noErr && !instance)
                err = invalidComponentID;
            check(err, "Error setting custom VyrC settings");
            m_screenCodec = instance;
            if (m_pixelFormat == k32BGRAPixelFormat) {
                check(VyrC_SetSrcEndianSwapped(m_screenCodec, 1), "Error setting custom VyrC settings");
                // Set only after the codec has accepted the swapped order;
                // compressAndWriteVyrImage reads it to choose the pixel format it asks for.
                m_sourceByteSwapped = true;
            }
            // Hands over the instance configured above. Otherwise the session would open one of
            // its own, which would not have the byte order setting.
            check(ICMCompressionSessionOptionsSetProperty(options, kQTPropertyClass_ICMCompressionSessionOptions,
                                                          kICMCompressionSessionOptionsPropertyID_CompressorComponent,
                                                          sizeof m_screenCodec, &m_screenCodec),
                  "Error setting custom VyrC settings");
        }
        SInt32 depth = 32;
        check(ICMCompressionSessionOptionsSetProperty(options, kQTPropertyClass_ICMCompressionSessionOptions,
                                                      kICMCompressionSessionOptionsPropertyID_Depth, sizeof depth,
                                                      &depth),
              "ICMCompressionSessionOptionsSetProperty error");
        {
            // The same lock guards encoding and completion, so the session is not replaced while
            // either is using it. The pointer is cleared before the create call, so a failure
            // there does not leave a released session behind.
            PthreadMutex::Lock lock(m_lock);
            ICMCompressionSessionRelease(m_session);
            m_session = nullptr;
            ICMEncodedFrameOutputRecord output{&QTICMVideoTrack::writeEncodedFrameToMovie, this, nullptr};
            check(ICMCompressionSessionCreate(nullptr, m_rect.width, m_rect.height, CodecType(m_codecType),
                                              GetMediaTimeScale(m_media), options, nullptr, &output, &m_session),
                  "ICMCompressionSessionCreate error");
        }
        ICMCompressionSessionOptionsRelease(options);
    } catch (...) {
        // Cleanup has to happen here because the destructor does not run for an object whose
        // constructor throws.
        ICMCompressionSessionOptionsRelease(options);
        closeScreenCodec();
        throw;
    }
}

// Loads the settings into a Standard Compression component and copies its session options out.
// Each step runs only if the ones before it succeeded, and the first error is returned. The
// options may already be set when the later codec query fails, so the caller releases them after
// an error too.
OSStatus QTICMVideoTrack::createICMCompressionSessionOptionsFromAtomContainer(QTAtomContainer settings,
                                                                              ICMCompressionSessionOptionsRef* options,
                                                                              unsigned long* codecType)
{
    ComponentInstance standard = nullptr;
    OSStatus err = OpenADefaultComponent(kStandardCompressionType, kStandardImageSubType, &standard);
    if (err == noErr && !standard)
        err = invalidComponentID;
    if (err == noErr) {
        // Set before the settings are loaded: the component has to be told that its client works
        // with compression sessions before it is asked for session options.
        long preferences = scAllowEncodingWithCompressionSession;
        err = SCSetInfo(standard, scPreferenceFlagsType, &preferences);
    }
    if (err == noErr)
        err = SCSetSettingsFromAtomContainer(standard, settings);
    if (err == noErr)
        err = SCCopyCompressionSessionOptions(standard, options);
    if (err == noErr) {
        SCSpatialSettings spatial{};
        err = SCGetInfo(standard, scSpatialSettingsType, &spatial);
        if (err == noErr && codecType)
            *codecType = spatial.codecType;
    }
    if (standard)
        CloseComponent(standard);
    return err;
}

// Null means that no component could be opened, the dialog was cancelled or a call failed; the
// caller cannot tell which. A container that is returned belongs to the caller.
QTAtomContainer QTICMVideoTrack::newSCVideoSettingsFromUserDialog()
{
    ComponentInstance standard = nullptr;
    if (OpenADefaultComponent(kStandardCompressionType, kStandardImageSubType, &standard) != noErr || !standard)
        return nullptr;
    QTAtomContainer settings = nullptr;
    long preferences = scAllowEncodingWithCompressionSession;
    if (SCSetInfo(standard, scPreferenceFlagsType, &preferences) != noErr ||
        SCRequestSequenceSettings(standard) != noErr || SCGetSettingsAsAtomContainer(standard, &settings) != noErr)
        settings = nullptr;
    CloseComponent(standard);
    return settings;
}

void QTICMVideoTrack::createCompressionSession(QTAtomContainer settings)
{
    ICMCompressionSessionOptionsRef options = nullptr;
    unsigned long codecType = 0;
    OSStatus err = createICMCompressionSessionOptionsFromAtomContainer(settings, &options, &codecType);
    if (err != noErr) {
        // The helper can fail after it has copied the options, so they are released on this path
        // as well.
        ICMCompressionSessionOptionsRelease(options);
        throw SetupException("Invalid QTAtomContainer specified!", int(err));
    }
    m_codecType = codecType;
    {
        PthreadMutex::Lock lock(m_lock);
        ICMCompressionSessionRelease(m_session);
        m_session = nullptr;
        ICMEncodedFrameOutputRecord output{&QTICMVideoTrack::writeEncodedFrameToMovie, this, nullptr};
        err = ICMCompressionSessionCreate(nullptr, m_rect.width, m_rect.height, CodecType(codecType),
                                          GetMediaTimeScale(m_media), options, nullptr, &output, &m_session);
    }
    // Released before the result is checked, so a failed session creation does not leak the
    // options when check throws.
    ICMCompressionSessionOptionsRelease(options);
    check(err, "ICMCompressionSessionCreate error");
}

// ---- track operations ------------------------------------------------------

void QTICMVideoTrack::startTrack()
{
    // A failure left by the encoder callback is raised before new work begins, not lost at the
    // start of a stretch.
    raiseKeptFailure();
    OSErr err = BeginMediaEdits(m_media);
    if (err != noErr)
        throw SetupException("Unable to begin video media edits.", err);
    // The first stretch begins at media time 0, and notes about frames shown before it must not
    // affect where it is cut.
    m_segmentStart = 0;
    {
        PthreadMutex::Lock shown(m_shownMutex);
        m_shown.clear();
        m_shownEarlier = 0;
    }
    PthreadMutex::Lock lock(m_lock);
    // Lets encode accept frames again; after a flush it discards them until this flag is cleared
    // here or in unpauseTrack.
    m_sessionCompleted = false;
}

void QTICMVideoTrack::unpauseTrack()
{
    raiseKeptFailure();
    // The new stretch starts where the media ends now. Frames of the previous stretch must have
    // been flushed by then, or they would land after this point and be counted as part of the new
    // one.
    m_segmentStart = GetMediaDuration(m_media);
    {
        PthreadMutex::Lock shown(m_shownMutex);
        m_shown.clear();
        m_shownEarlier = 0;
    }
    {
        PthreadMutex::Lock lock(m_lock);
        m_sessionCompleted = false;
    }
    OSErr err = BeginMediaEdits(m_media);
    if (err != noErr)
        throw SetupException("Unable to begin video media edits.", err);
}

// Ends the current stretch after the given duration, but moves the cut back if it would leave just
// a sliver of the last frame. The duration is relative to the stretch while frame times are media
// times, so m_segmentStart is added for the comparison and taken off again for the insert. The
// result is held at zero or more.
void QTICMVideoTrack::pauseTrackWithDuration(TimeRecord duration)
{
    TimeScale scale = GetMediaTimeScale(m_media);
    ConvertTimeScale(&duration, scale);
    long long end = (long long)(uint32_t(uint64_t(duration.value))) + (long long)(m_segmentStart);
    {
        PthreadMutex::Lock shown(m_shownMutex);
        end = pauseEditEnd(m_shown, end, m_shownEarlier);
    }
    insertMediaIntoTrackWithDuration(record(std::max<long long>(end - (long long)(m_segmentStart), 0), scale));
}

// Moves the end back to the start of the last visible frame if that frame would show for less than
// half a usual frame. With 20-unit frames at 1000 to 1080, an end of 1085 shows the last one for 5
// units; 10 is less than 20, so the edit ends at 1080. An end of 1095 shows it for 15 units and
// stays.
long long QTICMVideoTrack::pauseEditEnd(const std::map<long long, long long>& frames, long long end, long long earlier)
{
    // The last frame the edit shows: the one that begins before its end.
    auto last = frames.lower_bound(end);
    // No frame begins before the end, or none was noted, so there is nothing to trim.
    if (last == frames.begin())
        return end;
    --last;
    // The usual length is the shortest one among the frames before the last, including those
    // already dropped from the map, so one frame held for long does not raise the threshold. The
    // last frame's own length is used only when there is no other to go by.
    long long period = earlier > 0 ? earlier : last == frames.begin() ? last->second : frames.begin()->second;
    for (auto it = frames.begin(); it != last; ++it)
        period = std::min(period, it->second);
    // A frame may finish before the end, in which case it shows for its own duration and not up to
    // the cut.
    long long showing = std::min(end, last->first + last->second) - last->first;
    return showing * 2 < period ? last->first : end;
}

// Records a frame by its display time in media units; a second frame at the same time replaces the
// first.
void QTICMVideoTrack::noteShownFrame(long long displayTime, long long duration)
{
    // A zero length would become the shortest period in pauseEditEnd, and then no last frame could
    // count as cut short.
    if (duration <= 0)
        return;
    PthreadMutex::Lock shown(m_shownMutex);
    m_shown[displayTime] = duration;
    // Only the last frames can be the one a pause cuts (frames come in
    // decode order, a few apart from display order); the others leave
    // their length behind.
    while (m_shown.size() > kShownFramesKept) {
        long long length = m_shown.begin()->second;
        // Zero stands for no dropped frame yet. It cannot be mistaken for a length, since only
        // positive durations get this far.
        m_shownEarlier = m_shownEarlier > 0 ? std::min(m_shownEarlier, length) : length;
        m_shown.erase(m_shown.begin());
    }
}

// Makes the encoder deliver the frames it still holds. Call it while media edits are open and
// before the stretch is inserted, because the delivered frames are added to the media during this
// call.
void QTICMVideoTrack::flushTrackDataToDisk()
{
    {
        PthreadMutex::Lock lock(m_lock);
        // The callback can run inside this call while m_lock is held. It takes the mutexes for
        // shown frames and failures; code added to it must not wait for m_lock.
        if (ICMCompressionSessionCompleteFrames(m_session, true, 0, 0) != noErr)
            throw VyrException("Problem calling ICMCompressionSessionCompleteFrames");
        m_sessionCompleted = true;
    }
    // The last frames may have failed during completion, and this reports it now instead of at the
    // track's next call.
    raiseKeptFailure();
}

TimeRecord QTICMVideoTrack::getCurrentMediaSegmentTimeRecord()
{
    return getTimeRecordForCurrentMediaSegment();
}

TimeRecord QTICMVideoTrack::getTimeRecordForCurrentMediaSegment()
{
    // Length of the media since the stretch began: a duration of 5000 with a start of 3000 gives
    // 2000. Frames still in the encoder are not included until they are flushed.
    uint32_t length = uint32_t(GetMediaDuration(m_media)) - uint32_t(m_segmentStart);
    return record(length, GetMediaTimeScale(m_media));
}

// Closes the media edits and appends the stretch to the track at normal speed. After this,
// unpauseTrack has to open the edits again before more samples are added.
void QTICMVideoTrack::insertMediaIntoTrackWithDuration(TimeRecord duration)
{
    raiseKeptFailure();
    if (EndMediaEdits(m_media) != noErr)
        throw VyrException("Problem ending media edits.");
    ConvertTimeScale(&duration, GetMediaTimeScale(m_media));
    TimeValue value = TimeValue(uint32_t(uint64_t(duration.value)));
    // An empty stretch adds nothing to the track, but its media edits have already been closed
    // above.
    if (value == 0)
        return;
    // The two positions use different units: the track's duration is in the movie's time scale,
    // while the segment start and length are in the media's.
    OSErr err = InsertMediaIntoTrack(m_track, GetTrackDuration(m_track), m_segmentStart, value, fixed1);
    // A refused length is tried again a little shorter, a bounded number of
    // times: a length far past the media is not walked down to it.
    for (int retries = 0; err != noErr && value > 0 && retries < kMaxInsertRetries; ++retries) {
        // Each retry gives up 10 media units. If a length of 25 is refused, 15 and then 5 are
        // tried; the next step gives -5, which ends the loop with the last error still set, so the
        // function throws.
        value -= 10;
        PlatformFoundation::SystemLog(
            "Error inserting media into track in QTICMVideoTrack, trying again with durationToInsert = %d", int(value));
        PlatformFoundation::SystemLog("mediaduration = %d", int(GetMediaDuration(m_media)));
        PlatformFoundation::SystemLog("trackduration = %d", int(GetTrackDuration(m_track)));
        PlatformFoundation::SystemLog("m_timeMediaAtStart = %d", int(m_segmentStart));
        PlatformFoundation::SystemLog("durationToInsert = %d", int(value));
        if (value <= 0)
            break;
        err = InsertMediaIntoTrack(m_track, GetTrackDuration(m_track), m_segmentStart, value, fixed1);
        if (err == noErr)
            PlatformFoundation::SystemLog("SUCCESS with durationToInsert = %d", int(value));
    }
    if (err != noErr)
        throw VyrException("Problem inserting media into video track.");
}

void QTICMVideoTrack::insertMediaIntoTrackWithMediaDuration()
{
    insertMediaIntoTrackWithDuration(getTimeRecordForCurrentMediaSegment());
}

// ---- writing ---------------------------------------------------------------

ICMCompressionFrameOptionsRef QTICMVideoTrack::frameOptionsFor(long long displayTime) const
{
    // The match is exact, so a forced time must equal the frame's display time in media units.
    // Null leaves the choice of key frames to the session's own settings. The set is read without
    // locking here because encode already holds m_lock.
    return m_forcedKeyFrameTimes.count(displayTime) ? m_keyFrameOptions : nullptr;
}

// Common path for both ways of submitting pixel buffers. The buffer is also passed as the frame's
// reference value, and track decides whether the session reports back on its use of the source
// pixels.
void QTICMVideoTrack::encode(CVPixelBufferRef buffer, long long displayTime, long long duration,
                             unsigned long validTimeFlags, bool track)
{
    {
        PthreadMutex::Lock lock(m_lock);
        if (m_sessionCompleted) {
            PlatformFoundation::SystemLog(
                "*** m_compressionSessionCompleted, discarding encode frame so we don't crash");
        } else {
            ICMSourceTrackingCallbackRecord tracking{&QTICMVideoTrack::sourceTrackingProc, this};
            OSStatus err = ICMCompressionSessionEncodeFrame(
                m_session, buffer, displayTime, duration, ICMValidTimeFlags(validTimeFlags),
                frameOptionsFor(displayTime), track ? &tracking : nullptr, buffer);
            if (err != noErr)
                throw VyrException("ICMCompressionSessionEncodeFrame error");
        }
    }
    // The running time advances even when the frame was discarded after a flush, so later frames
    // keep their place in time. It does not advance if the session refused the frame, since that
    // throws above.
    m_nextDisplayTime += duration;
    // A frame encoded during the call may already have failed in the callback; this raises it at
    // once, outside m_lock.
    raiseKeptFailure();
}

void QTICMVideoTrack::compressAndWriteCVPixelBuffer(CVPixelBufferRef buffer, long duration)
{
    raiseKeptFailure();
    // The gamma is attached before encoding so that it travels with the buffer into the session.
    if (m_gammaSet)
        CVPixelBufferSetGammaAttachment(buffer, m_gamma);
    // Frames follow one another without gaps: each starts at the sum of the durations submitted
    // before it.
    encode(buffer, m_nextDisplayTime, duration,
           kICMValidTime_DisplayTimeStampIsValid | kICMValidTime_DisplayDurationIsValid, true);
}

void QTICMVideoTrack::compressAndWriteVyrImage(VyrImage* image, long duration)
{
    // BGRA is requested only for a BGRA track whose codec was not switched to swapped input; in
    // the other cases the image is asked for ARGB pixels.
    unsigned long format =
        (m_pixelFormat == k32BGRAPixelFormat && !m_sourceByteSwapped) ? k32BGRAPixelFormat : k32ARGBPixelFormat;
    compressAndWriteCVPixelBuffer(image->getCVPixelBufferWithPixelFormat(format), duration);
}

// For callers that supply their own times. The frame options argument is ignored; a key frame is
// forced through addTimeToForceKeyFrame, with the time in the media's scale.
void QTICMVideoTrack::writeICMFrame(CVPixelBufferRef buffer, long long displayTime, long long duration, long timeScale,
                                    unsigned long validTimeFlags, ICMCompressionFrameOptionsRef)
{
    raiseKeptFailure();
    TimeScale mediaScale = GetMediaTimeScale(m_media);
    // With a media scale of 600, time 3 in scale 30 becomes 60. Time and duration are converted
    // separately, so if the scales do not divide evenly, the end of one frame may miss the start
    // of the next by a rounding step.
    if (timeScale != mediaScale) {
        PlatformFoundation::SystemLog(
            "WARNING: Converting time scale from %d to %d in QTICMVideotrack, may have incorrect time values",
            int(timeScale), int(mediaScale));
        TimeRecord t = record(displayTime, TimeScale(timeScale));
        ConvertTimeScale(&t, mediaScale);
        displayTime = TimeValue(uint32_t(uint64_t(t.value)));
        TimeRecord d = record(duration, TimeScale(timeScale));
        ConvertTimeScale(&d, mediaScale);
        duration = TimeValue(uint32_t(uint64_t(d.value)));
    }
    encode(buffer, displayTime, duration, validTimeFlags, false);
}

// Adds one sample that is already compressed, bypassing the session. Media edits must be open.
void QTICMVideoTrack::writeSample(unsigned char* data, long size, long duration, ImageDescription** description,
                                  unsigned long sampleFlags, long long displayOffset)
{
    raiseKeptFailure();
    TimeValue64 decodeTime = 0;
    // A negative size is turned into an error before the cast to the unsigned byte count, where it
    // would become a huge length.
    OSErr err = size < 0 ? paramErr
                         : AddMediaSample2(m_media, data, ByteCount(size), duration, displayOffset,
                                           reinterpret_cast<SampleDescriptionHandle>(description), 1,
                                           MediaSampleFlags(sampleFlags), &decodeTime);
    if (err != noErr) {
        std::ostringstream text;
        // A full disk is said as such: the recording stops on it.
        if (err == dskFulErr)
            text << "The disk of the movie is full. ";
        text << "Error " << err << " in QTICMVideoTrack::writeSample - AddMediaSample2, "
             << "buffer = " << static_cast<const void*>(data) << ", size = " << size << ", duration = " << duration
             << "\n";
        throw VyrException(text.str());
    }
    // The media returns the decode time; adding the offset gives the display time that
    // pauseEditEnd compares with the cut.
    noteShownFrame(decodeTime + displayOffset, duration);
    writeRecoveryData(decodeTime, 1, sampleFlags, displayOffset);
}

void QTICMVideoTrack::writeRecoveryData(long long decodeTime, long sampleCount, unsigned long sampleFlags,
                                        long long displayOffset)
{
    if (!m_recoveryWriter || !m_recoveryWriter->file())
        return;
    // When a flush is due, the sample data is flushed before the record that describes it is
    // written.
    bool flush = shouldFlush(2);
    if (flush)
        flushDataHandler();
    // Kept in a member because a pointer to it is handed to the writer; a local variable would be
    // gone once this function returns.
    m_recoveryPayload = uint32_t(sampleFlags);
    m_recoveryWriter->writeRecoveryData(decodeTime, sampleCount, m_trackNumber, {{&m_recoveryPayload, 4}}, nullptr,
                                        displayOffset, flush);
}

// Must be called before the frame with this display time is submitted. Entries are not removed
// after use, and adding the same time twice has no further effect.
void QTICMVideoTrack::addTimeToForceKeyFrame(long long displayTime)
{
    PthreadMutex::Lock lock(m_lock);
    m_forcedKeyFrameTimes.insert(displayTime);
}

void QTICMVideoTrack::setInputCVPixelBufferGamma(float gamma)
{
    m_gammaSet = true;
    m_gamma = gamma;
}

void QTICMVideoTrack::repeatLastFrame(unsigned int)
{
    throw VyrException("repeat last frame not implemented");
}

void QTICMVideoTrack::setInputMap(QTModifierTrack*) {}

// ---- callbacks -------------------------------------------------------------

OSStatus QTICMVideoTrack::writeEncodedFrameToMovie(void* refCon, ICMCompressionSessionRef, OSStatus error,
                                                   ICMEncodedFrameRef frame, void*)
{
    // Without a track there is nowhere to store the frame, so the session gets its own status
    // back.
    if (!refCon)
        return error;
    return static_cast<QTICMVideoTrack*>(refCon)->encodedFrame(error, frame);
}

OSStatus QTICMVideoTrack::encodedFrame(OSStatus error, ICMEncodedFrameRef frame)
{
    // Runs inside the session: nothing may be thrown from here. A failure is
    // kept and raised by the track's next call.
    try {
        if (error != noErr) {
            keepFailure("writeEncodedFrameToMovieCallback returned error = " + std::to_string(error) + "\n");
            return error;
        }
        TimeValue64 decodeTime = 0;
        // The encoded frame carries its own timing, flags and description, so only the resulting
        // decode time has to be fetched for the notes and the recovery record.
        OSErr err = AddMediaSampleFromEncodedFrame(m_media, frame, &decodeTime);
        if (err != noErr) {
            // The kept failure is raised by the track's next call; the frame's
            // times go with it.
            std::string failure = "AddMediaSampleFromEncodedFrame err = " + std::to_string(err);
            if (frame) {
                failure += " (displayTimeStamp " + std::to_string(int64_t(ICMEncodedFrameGetDisplayTimeStamp(frame))) +
                           ", displayDuration " + std::to_string(int64_t(ICMEncodedFrameGetDisplayDuration(frame))) +
                           ", decodeDuration " + std::to_string(int64_t(ICMEncodedFrameGetDecodeDuration(frame))) +
                           ", dataSize " + std::to_string(ICMEncodedFrameGetDataSize(frame)) + ")";
            }
            keepFailure(failure);
            return err;
        }
        noteShownFrame(decodeTime + ICMEncodedFrameGetDisplayOffset(frame), ICMEncodedFrameGetDisplayDuration(frame));
        writeRecoveryData(decodeTime, 1, ICMEncodedFrameGetMediaSampleFlags(frame),
                          ICMEncodedFrameGetDisplayOffset(frame));
        return noErr;
    } catch (const std::exception& e) {
        keepFailure(e.what());
    } catch (...) {
        keepFailure("writeEncodedFrameToMovieCallback failed");
    }
    // Reached after an exception, which must not cross the C callback. If it came from writing the
    // recovery record, the sample is already in the media, yet the track still reports the
    // failure.
    return codecErr;
}

// Keeps the first failure, which is usually closest to the cause, until it is raised. An empty
// text is replaced because an empty m_failure means that nothing went wrong.
void QTICMVideoTrack::keepFailure(const std::string& text)
{
    PthreadMutex::Lock lock(m_failureMutex);
    if (m_failure.empty())
        m_failure = text.empty() ? std::string("video track failure") : text;
}

void QTICMVideoTrack::raiseKeptFailure()
{
    std::string failure;
    {
        PthreadMutex::Lock lock(m_failureMutex);
        // Swapping takes the text and clears the member in one locked step, so a failure is raised
        // once and the next one can be stored.
        failure.swap(m_failure);
    }
    if (!failure.empty())
        throw VyrException(failure);
}

void QTICMVideoTrack::sourceTrackingProc(void* refCon, ICMSourceTrackingFlags flags, void*, void*)
{
    if (refCon)
        static_cast<QTICMVideoTrack*>(refCon)->sourceTrackingCallback(flags);
}

void QTICMVideoTrack::sourceTrackingCallback(unsigned long flags)
{
    // A copied buffer means the session could not use the source pixels directly. A call that also
    // reports the buffer's release gives no warning.
    if ((flags & kICMSourceTracking_CopiedPixelBuffer) && !(flags & kICMSourceTracking_ReleasedPixelBuffer))
        PlatformFoundation::SystemLog("WARNING: losing performance because quicktime is converting the pixel buffer!");
}

// ---- recovery and queries --------------------------------------------------

void QTICMVideoTrack::writeRecoveryHeader(FILE* file)
{
    // The header is packed as a 4-byte tag, five 32-bit integers, nine 32-bit matrix elements and
    // a 16-bit layer: 4 + 20 + 36 + 2 = 62 bytes in the machine's byte order. Anything that reads
    // it depends on this order and these sizes.
    int32_t values[5] = {int32_t(m_trackNumber), m_rect.x, m_rect.y, m_rect.width, m_rect.height};
    MatrixRecord matrix;
    // Matrix and layer are read from the track as it stands now, so changes made after the header
    // is written do not appear in it.
    GetTrackMatrix(m_track, &matrix);
    int16_t layer = GetTrackLayer(m_track);
    std::fwrite("QTVH", 1, 4, file);
    std::fwrite(values, 4, 5, file);
    std::fwrite(&matrix, sizeof matrix, 1, file);
    std::fwrite(&layer, 2, 1, file);
}

const char* QTICMVideoTrack::sampleLabel() const
{
    return "QTVS";
}

void QTICMVideoTrack::writeSampleDescription(SampleDescription** description, FILE* file)
{
    writeDescriptionBlock(description, file);
}

// Rounds 16.16 fixed point to whole pixels by adding one half: 639.5 is 0x027F8000, plus 0x8000
// gives 0x02800000, which is 640. Either pointer may be null if that dimension is not wanted.
void QTICMVideoTrack::getTrackDimensions(unsigned int* width, unsigned int* height)
{
    Fixed w = 0, h = 0;
    GetTrackDimensions(m_track, &w, &h);
    if (width)
        *width = unsigned(uint32_t(w) + 0x8000) >> 16;
    if (height)
        *height = unsigned(uint32_t(h) + 0x8000) >> 16;
}

// Uses the movie's time scale, while getMediaTimeRecordWithTime uses the media's, so the same
// number can mean different lengths of time in the two.
TimeRecord QTICMVideoTrack::getTrackTimeRecordWithTime(long time) const
{
    return record(time, GetMovieTimeScale(GetTrackMovie(m_track)));
}

TimeRecord QTICMVideoTrack::getMediaTimeRecordWithTime(long time) const
{
    return record(time, GetMediaTimeScale(m_media));
}

double QTICMVideoTrack::getMediaDurationInSeconds() const
{
    TimeScale scale = GetMediaTimeScale(m_media);
    // Avoids dividing by zero when the media reports no time scale.
    if (scale == 0)
        return 0.0;
    return double(GetMediaDuration(m_media) / scale);
}

void QTICMVideoTrack::addTrackReference(Track other, unsigned long referenceType)
{
    AddTrackReference(m_track, other, OSType(referenceType), nullptr);
}

void QTICMVideoTrack::setMediaGraphicsMode(long mode, const RGBColor* opColor)
{
    MediaSetGraphicsMode(GetMediaHandler(m_media), mode, opColor);
}

// Lower layer numbers are drawn in front. Set the layer before the recovery header is written if
// the header is to carry it.
void QTICMVideoTrack::setTrackLayer(short layer)
{
    SetTrackLayer(m_track, layer);
}
