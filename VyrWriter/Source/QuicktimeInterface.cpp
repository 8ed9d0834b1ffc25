/*
 * Forwards the calls of the interface to the Movie Toolbox, on the held movie, track and media
 * instead of the int handle passed in. createMovieFile fills m_movie, newMovieTrack works on it
 * and fills m_track, and newTrackMedia works on that and fills m_media, so they run in this order
 * before samples are added. Where the toolbox call returns an error it is passed on; the two calls
 * that make a track or media return a 1 or 0 token, and their error is asked for through
 * getMoviesError.
 */
#include "VyrWriter/Source/QuicktimeInterface.h"

QuicktimeInterface* QuicktimeInterface::create()
{
    // The caller owns the object and deletes it through the virtual destructor.
    return new QuicktimeInterfaceImpl();
}

QuicktimeInterface::~QuicktimeInterface() = default;

int QuicktimeInterfaceImpl::createMovieFile(const FSSpec* file, unsigned long creator, short scriptTag, long flags,
                                            short* resRefNum, int* movie)
{
    Movie m = nullptr;
    const OSErr err = CreateMovieFile(file, OSType(creator), ScriptCode(scriptTag), flags, resRefNum, &m);
    // A failed call leaves the movie held before in place; the token below tells of the new one,
    // m.
    if (err == noErr)
        m_movie = m;
    if (movie)
        *movie = m ? 1 : 0;
    return err;
}

int QuicktimeInterfaceImpl::addMovieResource(int, short resRefNum, short* resId, const unsigned char* name)
{
    return AddMovieResource(m_movie, resRefNum, resId, name);
}

int QuicktimeInterfaceImpl::closeMovieFile(short resRefNum)
{
    return CloseMovieFile(resRefNum);
}

int QuicktimeInterfaceImpl::disposeMovie(int)
{
    // The track and media go with their movie, so all three pointers are cleared together. A
    // second call finds null and just returns noErr.
    if (m_movie)
        DisposeMovie(m_movie);
    m_movie = nullptr;
    m_track = nullptr;
    m_media = nullptr;
    return noErr;
}

int QuicktimeInterfaceImpl::setMovieBox(int, const Rect* box)
{
    // SetMovieBox has no result of its own; its error has to be fetched before another toolbox
    // call replaces it.
    SetMovieBox(m_movie, box);
    return GetMoviesError();
}

int QuicktimeInterfaceImpl::newMovieTrack(int, long width, long height, short volume)
{
    // The casts do not scale: width and height must arrive as 16.16 fixed point already.
    m_track = NewMovieTrack(m_movie, Fixed(width), Fixed(height), volume);
    return m_track ? 1 : 0;
}

int QuicktimeInterfaceImpl::getMoviesError()
{
    return GetMoviesError();
}

int QuicktimeInterfaceImpl::newTrackMedia(int, unsigned long mediaType, long timeScale, char** dataRef,
                                          unsigned long dataRefType)
{
    m_media = NewTrackMedia(m_track, OSType(mediaType), TimeScale(timeScale), dataRef, OSType(dataRefType));
    return m_media ? 1 : 0;
}

int QuicktimeInterfaceImpl::setTrackDimensions(int, long width, long height)
{
    SetTrackDimensions(m_track, Fixed(width), Fixed(height));
    return GetMoviesError();
}

int QuicktimeInterfaceImpl::getMovieTimeScale(int)
{
    return GetMovieTimeScale(m_movie);
}

int QuicktimeInterfaceImpl::insertMediaIntoTrack(int, long trackStart, long mediaTime, long mediaDuration,
                                                 long mediaRate)
{
    return InsertMediaIntoTrack(m_track, TimeValue(trackStart), TimeValue(mediaTime), TimeValue(mediaDuration),
                                Fixed(mediaRate));
}

int QuicktimeInterfaceImpl::beginMediaEdits(int)
{
    return BeginMediaEdits(m_media);
}

int QuicktimeInterfaceImpl::addMediaSample2(int, const unsigned char* data, unsigned long size,
                                            long long decodeDuration, long long displayOffset,
                                            SampleDescription** description, unsigned long sampleCount,
                                            unsigned long sampleFlags, long long* decodeTime)
{
    // Starts at 0, so that the caller's decodeTime gets a defined value even if the call fails
    // without storing one.
    TimeValue64 t = 0;
    const OSErr err = AddMediaSample2(m_media, data, size, decodeDuration, displayOffset, description, sampleCount,
                                      MediaSampleFlags(sampleFlags), &t);
    if (decodeTime)
        *decodeTime = t;
    return err;
}

int QuicktimeInterfaceImpl::setMediaDecodeEnd(int, long long end)
{
    return SetMediaDecodeEnd(m_media, TimeValue64(end));
}

int QuicktimeInterfaceImpl::endMediaEdits(int)
{
    return EndMediaEdits(m_media);
}

int QuicktimeInterfaceImpl::getTrackDuration(int)
{
    return GetTrackDuration(m_track);
}

int QuicktimeInterfaceImpl::getMediaDuration(int)
{
    return GetMediaDuration(m_media);
}

Movie QuicktimeInterfaceImpl::derefMovie(int)
{
    return m_movie;
}

Track QuicktimeInterfaceImpl::derefTrack(int)
{
    return m_track;
}

Media QuicktimeInterfaceImpl::derefMedia(int)
{
    return m_media;
}
