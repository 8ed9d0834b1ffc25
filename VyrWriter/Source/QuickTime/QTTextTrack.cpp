/*
 * Adds text samples to a QuickTime text media and places them in the movie segment by segment.
 * startTrack() or unpauseTrack() opens an edit session and notes in m_segmentStart where the
 * segment begins, writeTextSample() fills it, and pausing or finalizing closes the session and
 * inserts the segment at the track's end. With a recovery file, the start also writes a header
 * block and each sample a record, both through appendBlock().
 */
#include "VyrWriter/Source/QuickTime/QTTextTrack.h"

#include "VyrWriter/Source/QuickTime/QTRecoveryWriterFile.h"
#include "foundation/SetupException.h"
#include "foundation/VyrException.h"
#include "platform/foundation/SystemLog.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr TimeScale kTextTimeScale = 600;

// Releases a Core Foundation object at the end of a scope.
struct CFHolder {
    CFTypeRef ref;
    ~CFHolder()
    {
        if (ref)
            CFRelease(ref);
    }
};

}  // namespace

QTTextTrack::QTTextTrack(unsigned int trackNumber, Movie movie, QTRecoveryWriterFile* file) : MovieTrack(trackNumber)
{
    m_track = NewMovieTrack(movie, 0, 0, kNoVolume);
    if (!m_track || GetMoviesError() != noErr)
        throw SetupException("Unable to create text track.", 0);
    m_media = NewTrackMedia(m_track, TextMediaType, kTextTimeScale, nullptr, 0);
    if (!m_media || GetMoviesError() != noErr)
        throw SetupException("Unable to create text media.", 0);
    SetTrackEnabled(m_track, true);
    // The retain comes after the last throw: no destructor runs for a constructor that throws, so
    // an earlier retain would not be released.
    m_recoveryFile = file;
    if (m_recoveryFile)
        m_recoveryFile->retain();
}

QTTextTrack::~QTTextTrack()
{
    if (m_recoveryFile)
        m_recoveryFile->release();
}

void QTTextTrack::writeTextSample(CFStringRef text, long long duration)
{
    MediaHandler handler = GetMediaHandler(m_media);
    Rect box{0, 0, 100, 200};  // top, left, bottom, right
    TextEncoding encoding = kTextEncodingUnicodeDefault;
    if (TextMediaSetTextSampleData(handler, &encoding, FourCC("encd")) != noErr)
        throw VyrException("Error setting text sample data");
    SetMediaLanguage(m_media, 0);
    if (GetMoviesError() != noErr)
        throw VyrException("Error setting the media language.");
    CFDataRef utf8 = CFStringCreateExternalRepresentation(kCFAllocatorDefault, text, kCFStringEncodingUTF8, 0);
    if (!utf8)
        throw VyrException("Error creating text media sample's external representation!");
    CFHolder hold{utf8};
    TimeValue sampleDuration = TimeValue(uint32_t(uint64_t(duration)));
    if (TextMediaAddTextSample(handler, reinterpret_cast<Ptr>(const_cast<UInt8*>(CFDataGetBytePtr(utf8))),
                               (unsigned long)CFDataGetLength(utf8), 0, 0, 0, nullptr, nullptr, teCenter, &box,
                               dfClipToTextBox, 0, 0, 0, nullptr, sampleDuration, nullptr) != noErr)
        throw VyrException("Error adding text media sample");
    // The record follows the media's acceptance of the sample, so text that was refused leaves no
    // trace in the recovery file.
    if (m_recoveryFile)
        writeRecoveryData(utf8, duration);
}

// Writes one block through a second stream opened for it alone. Callers check m_recoveryFile
// first. The error text is fetched under the lock but thrown after closeFile(), so the shared
// stream is back in place for the other tracks even when the write failed.
void QTTextTrack::appendBlock(const void* bytes, size_t size)
{
    bool ok = false;
    std::string failure;
    {
        PthreadMutex::Lock held(m_recoveryFile->lock());
        m_recoveryFile->openFile();
        ok = m_recoveryFile->appendWhole(bytes, size);
        if (!ok)
            failure = m_recoveryFile->writeFailure();
        m_recoveryFile->closeFile();
    }
    if (!ok)
        throw VyrException(failure);
}

void QTTextTrack::writeRecoveryHeader()
{
    if (!m_recoveryFile)
        return;
    uint8_t block[12];
    uint32_t values[2] = {m_trackNumber, m_headerValue};
    std::memcpy(block, "QTTH", 4);
    std::memcpy(block + 4, values, 8);
    appendBlock(block, sizeof block);
}

void QTTextTrack::writeRecoveryData(CFDataRef utf8, long long duration)
{
    if (!m_recoveryFile)
        return;
    uint32_t length = uint32_t(CFDataGetLength(utf8));
    uint32_t fields[3] = {m_trackNumber, length, kTextEncodingUTF8};
    int64_t duration64 = duration;
    // Tag 4, fields 12, text, duration 8: five bytes of text make a block of 29 with the duration
    // at offset 21, and an empty text makes one of 24.
    std::vector<uint8_t> block(4 + sizeof fields + length + 8);
    std::memcpy(block.data(), "QTTS", 4);
    std::memcpy(block.data() + 4, fields, sizeof fields);
    if (length)
        std::memcpy(block.data() + 16, CFDataGetBytePtr(utf8), length);
    std::memcpy(block.data() + 16 + length, &duration64, 8);
    appendBlock(block.data(), block.size());
}

void QTTextTrack::startTrack()
{
    if (BeginMediaEdits(m_media) != noErr)
        throw SetupException("Unable to begin text media edits.", 0);
    m_segmentStart = 0;
    if (m_recoveryFile)
        writeRecoveryHeader();
}

void QTTextTrack::unpauseTrack()
{
    // Samples inserted by earlier pauses lie before this point and stay out of the new segment.
    m_segmentStart = GetMediaDuration(m_media);
    if (BeginMediaEdits(m_media) != noErr)
        throw SetupException("Unable to begin text media edits.", 0);
}

void QTTextTrack::pauseTrackWithDuration(TimeRecord duration)
{
    insertMediaIntoTrackWithDuration(duration);
}

void QTTextTrack::flushTrackDataToDisk() {}

TimeRecord QTTextTrack::getCurrentMediaSegmentTimeRecord()
{
    // In units of 1/600 s: a media of 1500 with the segment begun at 600 gives 900, or 1.5 s.
    uint32_t length = uint32_t(GetMediaDuration(m_media)) - uint32_t(m_segmentStart);
    return TimeRecord{length, kTextTimeScale, nullptr};
}

void QTTextTrack::insertMediaIntoTrackWithDuration(TimeRecord duration)
{
    // Pausing and finalizing both come through here. The edit session is closed first, even when
    // nothing is inserted afterwards.
    if (EndMediaEdits(m_media) != noErr)
        throw VyrException("Error in QTTextTrack::finalizeTrack");
    // A duration without a scale is taken to be in 1/600 s already. One of 2000 at scale 1000
    // becomes 1200, and is then cut to 900 if the segment holds no more.
    if (duration.scale > 0)
        ConvertTimeScale(&duration, kTextTimeScale);
    uint32_t available = uint32_t(GetMediaDuration(m_media)) - uint32_t(m_segmentStart);
    uint32_t value = uint32_t(uint64_t(duration.value));
    if (value > available)
        value = available;
    if (value == 0)
        return;
    // The insertion point is in the movie's time scale, while the segment's start and length are
    // in the media's.
    if (InsertMediaIntoTrack(m_track, GetTrackDuration(m_track), m_segmentStart, TimeValue(value), fixed1) != noErr) {
        throw VyrException("Error in QTTextTrack::finalizeTrack (TextTrack m_Media duration = " +
                           std::to_string(int(GetMediaDuration(m_media))) + ")");
    }
}

void QTTextTrack::insertMediaIntoTrackWithMediaDuration()
{
    // The whole media's duration is longer than the segment once there has been a pause; the limit
    // in the called method brings it down to the segment.
    insertMediaIntoTrackWithDuration(TimeRecord{GetMediaDuration(m_media), kTextTimeScale, nullptr});
}
