/*
 * Creates a movie file, builds its tracks and drives them as one. The factories number each new
 * track and pass it to the list through adopt(); the methods that start, pause, resume and
 * finalize then walk that list with forEachTrack(). The variants for the shortest track take two
 * walks, one to measure the segments and one to cut them. The calls run from creating the tracks
 * through start() and pairs of pause and unpause to a finalizeTracks method and last
 * finalizeMovie(). That one clears m_movie, which tells the destructor that nothing is left to
 * close.
 */
#include "VyrWriter/Source/QuickTime/QTWriter.h"

#include "VyrWriter/Source/QuickTime/QTRecoveryWriterFile.h"
#include "foundation/SetupException.h"
#include "foundation/VyrException.h"
#include "platform/foundation/PixelFormats.h"

#include <memory>

namespace {

}  // namespace

QTWriter::QTWriter(std::string path, unsigned int width, unsigned int height, bool recover, const char* recoveryPath)
    : MovieWriter(path, width, height)
{
    EnterMovies();
    FSSpec movieFile;
    OSErr err = NativePathNameToFSSpec(path.c_str(), &movieFile, 0);
    // A file that does not exist yet is no error here, since the next call creates it.
    if (err != noErr && err != fnfErr)
        throw SetupException("Unable to create file specifier.", 0);
    err = CreateMovieFile(&movieFile, FourCC("TVOD"), smCurrentScript, createMovieFileDeleteCurFile, &m_fileReference,
                          &m_movie);
    if (err != noErr || !m_movie)
        throw SetupException("Unable to create movie file.", 0);
    // The order is top, left, bottom, right, in 16 bits each: a movie of 1920 x 1080 gives {0, 0,
    // 1080, 1920}.
    Rect box{0, 0, int16_t(height), int16_t(width)};
    SetMovieBox(m_movie, &box);
    RgnHandle region = NewRgn();
    RectRgn(region, &box);
    SetMovieClipRgn(m_movie, region);
    DisposeRgn(region);
    if (recover) {
        // The destructor does not run when the constructor throws, so the movie made above is
        // closed and disposed of here before the recovery file's own exception goes on to the
        // caller.
        try {
            m_recoveryFile = new QTRecoveryWriterFile(recoveryPath ? recoveryPath : "", width, height);
            m_recoveryFile->retain();
        } catch (...) {
            CloseMovieFile(m_fileReference);
            DisposeMovie(m_movie);
            m_movie = nullptr;
            throw;
        }
    }
}

QTWriter::~QTWriter()
{
    if (m_movie) {
        // Never finalized: the samples stay in the file without a header.
        CloseMovieFile(m_fileReference);
        DisposeMovie(m_movie);
    }
    ExitMovies();
    // This gives up the writer's own reference; a text track holds another, which it releases in
    // its destructor.
    if (m_recoveryFile)
        m_recoveryFile->release();
}

// Returns the pointer in its concrete type, so that a factory can pass on a QTTextTrack or
// QTAudioTrack without a cast.
template <class T> T* QTWriter::adopt(T* track)
{
    // The list holds the track from here on.
    addTrack(track);
    return track;
}

VideoTrack* QTWriter::createVideoTrack(tagVyrRect rect, unsigned long pixelFormat, unsigned int bytesPerPixel,
                                       float matrix[3][3], unsigned long codecType, unsigned long quality,
                                       long keyFrameInterval)
{
    return adopt(new QTICMVideoTrack(takeVideoTrackNumber(), rect, 0.0f, pixelFormat, bytesPerPixel, m_movie, codecType,
                                     quality, keyFrameInterval, m_recoveryFile, matrix));
}

QTICMVideoTrack* QTWriter::createVideoTrack(tagVyrRect rect, unsigned long pixelFormat, unsigned int bytesPerPixel,
                                            unsigned long codecType, unsigned long quality, long keyFrameInterval)
{
    return adopt(new QTICMVideoTrack(takeVideoTrackNumber(), rect, 0.0f, pixelFormat, bytesPerPixel, m_movie, codecType,
                                     quality, keyFrameInterval, m_recoveryFile));
}

// Unlike the two factories above, this one does not hand the recovery file to the track.
QTICMVideoTrack* QTWriter::createVideoTrack(tagVyrRect rect, QTAtomContainer settings)
{
    return adopt(new QTICMVideoTrack(takeVideoTrackNumber(), rect, 0.0f, 0, 0, m_movie, settings));
}

// Null stands in place of the recovery file, as in the other recovery factories, even when this
// writer has one. The 80 takes the place of the key frame interval.
QTICMVideoTrack* QTWriter::createRecoveryVideoTrack(tagVyrRect rect, MatrixRecord matrix)
{
    return adopt(new QTICMVideoTrack(takeVideoTrackNumber(), rect, 0.0f, 0, 0, m_movie, kAnimationCodecType,
                                     codecLosslessQuality, 80, nullptr, matrix));
}

// The track gets the frame rate, where the other video factories pass 0. Its pixels are 32-bit
// ARGB, hence the 4 bytes per pixel.
QTICMVideoTrack* QTWriter::createCursorVideoTrack(tagVyrRect rect, unsigned int frameRate)
{
    MatrixRecord identity;
    SetIdentityMatrix(&identity);
    return adopt(new QTICMVideoTrack(takeVideoTrackNumber(), rect, float(frameRate), k32ARGBPixelFormat, 4, m_movie,
                                     kAnimationCodecType, codecLosslessQuality, 500, nullptr, identity));
}

AudioTrack* QTWriter::createAudioTrack(unsigned int channels, unsigned int sampleRate, unsigned int bitsPerSample,
                                       unsigned long formatCode)
{
    return adopt(
        new QTAudioTrack(takeTrackNumber(), m_movie, channels, sampleRate, bitsPerSample, formatCode, m_recoveryFile));
}

QTAudioTrack* QTWriter::createAudioTrack(QTAtomContainer settings)
{
    return adopt(new QTAudioTrack(takeTrackNumber(), m_movie, settings));
}

QTAudioTrack* QTWriter::createRecoveryAudioTrack(unsigned int channels, unsigned int sampleRate,
                                                 unsigned int bitsPerSample, unsigned long formatCode)
{
    return adopt(
        new QTAudioTrack(takeTrackNumber(), m_movie, channels, sampleRate, bitsPerSample, formatCode, nullptr));
}

QTRawAudioTrack* QTWriter::createRawAudioTrack(unsigned int channels, unsigned int sampleRate,
                                               unsigned int bitsPerSample, unsigned long formatID,
                                               unsigned long formatFlags)
{
    return adopt(
        new QTRawAudioTrack(takeTrackNumber(), m_movie, channels, sampleRate, bitsPerSample, formatID, formatFlags));
}

QTRawAudioTrack* QTWriter::createRawAudioTrack(AudioStreamBasicDescription format, AudioChannelLayout* layout,
                                               unsigned long layoutSize)
{
    return adopt(new QTRawAudioTrack(takeTrackNumber(), m_movie, format, layout, layoutSize));
}

QTTextTrack* QTWriter::createTextTrack()
{
    return adopt(new QTTextTrack(takeTrackNumber(), m_movie, m_recoveryFile));
}

// With a null recovery file the text track skips its header block and sample records.
QTTextTrack* QTWriter::createRecoveryTextTrack()
{
    return adopt(new QTTextTrack(takeTrackNumber(), m_movie, nullptr));
}

MovieTrack* QTWriter::createModifierTrack(Track)
{
    return nullptr;
}

// Calls f for the list's entries that are MovieTracks and passes over others. If f throws, the
// walk ends there: the iterator is freed, but the tracks after that one are not reached and stay
// in their former state.
template <class F> void QTWriter::forEachTrack(F f)
{
    std::unique_ptr<Iterator> it(m_tracks->newIterator());
    for (Object* o = it->value(); o; o = it->next()) {
        if (MovieTrack* track = dynamic_cast<MovieTrack*>(o))
            f(track);
    }
}

void QTWriter::start()
{
    forEachTrack([](MovieTrack* t) { t->startTrack(); });
}

void QTWriter::pauseTracksWithDuration(TimeRecord duration)
{
    // Each track gets its own copy of the duration, so one that converts it to its media's scale
    // does not change it for the next.
    forEachTrack([&](MovieTrack* t) { t->pauseTrackWithDuration(duration); });
}

void QTWriter::unpauseTracks()
{
    forEachTrack([](MovieTrack* t) { t->unpauseTrack(); });
}

void QTWriter::flushTrackDataToDisk()
{
    forEachTrack([](MovieTrack* t) { t->flushTrackDataToDisk(); });
}

void QTWriter::finalizeTracksWithDuration(TimeRecord duration)
{
    forEachTrack([&](MovieTrack* t) { t->insertMediaIntoTrackWithDuration(duration); });
}

void QTWriter::finalizeTracksWithTrackMediaDuration()
{
    // No common limit applies here, so the tracks may end at different times.
    forEachTrack([](MovieTrack* t) { t->insertMediaIntoTrackWithMediaDuration(); });
}

TimeRecord QTWriter::getShortestTrackTimeRecord()
{
    TimeScale scale = GetMovieTimeScale(m_movie);
    bool anyTrack = false;
    // Starts as the largest positive 32-bit time, so the first segment with data replaces it.
    uint32_t shortest = 0x7FFFFFFF;
    bool anyData = false;
    forEachTrack([&](MovieTrack* t) {
        anyTrack = true;
        TimeRecord r = t->getCurrentMediaSegmentTimeRecord();
        // Segments come in their tracks' own scales and can be compared only after conversion. In
        // a movie of scale 600, 96000 at scale 48000 becomes 1200; beside a text segment of 900
        // the result is 900.
        ConvertTimeScale(&r, scale);
        uint32_t value = uint32_t(uint64_t(r.value));
        if (value == 0)
            return;
        anyData = true;
        if (value < shortest)
            shortest = value;
    });
    // Tracks exist but none has data: the starting value must not pass for a real length.
    if (anyTrack && !anyData)
        shortest = 0;
    return TimeRecord{int64_t(shortest), scale, nullptr};
}

// A track whose segment is empty gets nothing inserted (its media has
// nothing to give); every other one gets the shortest segment.
TimeRecord QTWriter::durationFor(MovieTrack* track, TimeRecord shortest)
{
    // Tested in the track's own scale, before any conversion. For a text track the 0 still closes
    // the edit session, but inserts nothing.
    TimeRecord segment = track->getCurrentMediaSegmentTimeRecord();
    if (segment.value == 0)
        return TimeRecord{0, shortest.scale, nullptr};
    return shortest;
}

void QTWriter::pauseTracksWithShortestTrackMediaDuration()
{
    // The shortest length has to be known before the first track is paused; in a single walk,
    // early tracks would be inserted before a shorter one further on was seen.
    TimeRecord shortest = getShortestTrackTimeRecord();
    forEachTrack([&](MovieTrack* t) { t->pauseTrackWithDuration(durationFor(t, shortest)); });
}

void QTWriter::finalizeTracksWithShortestTrackMediaDuration()
{
    TimeRecord shortest = getShortestTrackTimeRecord();
    forEachTrack([&](MovieTrack* t) { t->insertMediaIntoTrackWithDuration(durationFor(t, shortest)); });
}

void QTWriter::finalizeMovie()
{
    // A second call after success does nothing.
    if (!m_movie)
        return;
    // On failure m_movie keeps its value, so the destructor still closes the file and disposes of
    // the movie.
    if (AddMovieResource(m_movie, m_fileReference, nullptr, nullptr) != noErr)
        throw VyrException("Problem adding movie resource.");
    CloseMovieFile(m_fileReference);
    DisposeMovie(m_movie);
    // The tracks stay in the list, but their Track and Media handles went with the movie, so the
    // methods that steer the tracks must not be called after this.
    m_movie = nullptr;
}
