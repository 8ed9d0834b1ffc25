// The Movie Toolbox calls of the own-format writer behind int handles, so that
// tests can put a recording double in their place.
#pragma once

#include "platform/quicktime/Movies.h"

// Movies, tracks and media are named by int tokens, 0 meaning that none was made. A recording runs
// createMovieFile, newMovieTrack, newTrackMedia, beginMediaEdits, addMediaSample2 per sample,
// endMediaEdits, insertMediaIntoTrack, addMovieResource, closeMovieFile and disposeMovie, in that
// order.
class QuicktimeInterface {
public:
    // The implementation over the movie layer.
    static QuicktimeInterface* create();

    // Virtual because the writer deletes whichever implementation it holds through this base.
    virtual ~QuicktimeInterface();
    // Returns the error code and gives the token through movie. The caller keeps resRefNum, which
    // addMovieResource and closeMovieFile need later.
    virtual int createMovieFile(const FSSpec* file, unsigned long creator, short scriptTag, long flags,
                                short* resRefNum, int* movie) = 0;
    virtual int addMovieResource(int movie, short resRefNum, short* resId, const unsigned char* name) = 0;
    virtual int closeMovieFile(short resRefNum) = 0;
    virtual int disposeMovie(int movie) = 0;
    virtual int setMovieBox(int movie, const Rect* box) = 0;
    // Width and height are 16.16 fixed point: 320 pixels are 320 << 16, or 20971520. The result is
    // a token and no error code, so ask getMoviesError right after it.
    virtual int newMovieTrack(int movie, long width, long height, short volume) = 0;
    virtual int getMoviesError() = 0;
    virtual int newTrackMedia(int track, unsigned long mediaType, long timeScale, char** dataRef,
                              unsigned long dataRefType) = 0;
    virtual int setTrackDimensions(int track, long width, long height) = 0;
    virtual int getMovieTimeScale(int movie) = 0;
    // trackStart counts in the movie's time scale, mediaTime and mediaDuration in the media's.
    // mediaRate is 16.16 fixed point, 0x10000 being normal speed.
    virtual int insertMediaIntoTrack(int track, long trackStart, long mediaTime, long mediaDuration,
                                     long mediaRate) = 0;
    virtual int beginMediaEdits(int media) = 0;
    // decodeDuration and displayOffset count in the media's time scale; decodeTime receives the
    // place the sample got.
    virtual int addMediaSample2(int media, const unsigned char* data, unsigned long size, long long decodeDuration,
                                long long displayOffset, SampleDescription** description, unsigned long sampleCount,
                                unsigned long sampleFlags, long long* decodeTime) = 0;
    // Makes the media end at decode time `end` (see SetMediaDecodeEnd).
    virtual int setMediaDecodeEnd(int media, long long end) = 0;
    virtual int endMediaEdits(int media) = 0;
    virtual int getTrackDuration(int track) = 0;
    virtual int getMediaDuration(int media) = 0;
    // The deref calls give the object behind a token, for toolbox calls this interface lacks, such
    // as GetTrackMatrix. The caller does not own it and must not keep it past disposeMovie.
    virtual Movie derefMovie(int movie) = 0;
    virtual Track derefTrack(int track) = 0;
    virtual Media derefMedia(int media) = 0;
};

// Holds the one movie, track and media it created last; every operation works
// on the held object of its kind whatever handle it is given (the handles it
// returns are small non-zero tokens).
class QuicktimeInterfaceImpl : public QuicktimeInterface {
public:
    int createMovieFile(const FSSpec* file, unsigned long creator, short scriptTag, long flags, short* resRefNum,
                        int* movie) override;
    int addMovieResource(int movie, short resRefNum, short* resId, const unsigned char* name) override;
    int closeMovieFile(short resRefNum) override;
    int disposeMovie(int movie) override;
    int setMovieBox(int movie, const Rect* box) override;
    int newMovieTrack(int movie, long width, long height, short volume) override;
    int getMoviesError() override;
    int newTrackMedia(int track, unsigned long mediaType, long timeScale, char** dataRef,
                      unsigned long dataRefType) override;
    int setTrackDimensions(int track, long width, long height) override;
    int getMovieTimeScale(int movie) override;
    int insertMediaIntoTrack(int track, long trackStart, long mediaTime, long mediaDuration, long mediaRate) override;
    int beginMediaEdits(int media) override;
    int addMediaSample2(int media, const unsigned char* data, unsigned long size, long long decodeDuration,
                        long long displayOffset, SampleDescription** description, unsigned long sampleCount,
                        unsigned long sampleFlags, long long* decodeTime) override;
    int setMediaDecodeEnd(int media, long long end) override;
    int endMediaEdits(int media) override;
    int getTrackDuration(int track) override;
    int getMediaDuration(int media) override;
    Movie derefMovie(int movie) override;
    Track derefTrack(int track) override;
    Media derefMedia(int media) override;

private:
    // Deleting this object does not dispose the movie; that takes disposeMovie.
    Movie m_movie = nullptr;
    Track m_track = nullptr;
    Media m_media = nullptr;
};
