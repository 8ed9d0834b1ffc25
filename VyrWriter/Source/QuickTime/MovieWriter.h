// A movie writer: creates tracks and steers all of them at once.
#pragma once

#include "VyrWriter/Source/QuickTime/AudioTrackCreator.h"
#include "VyrWriter/Source/QuickTime/MovieTrack.h"
#include "foundation/LinkedList.h"
#include "foundation/Object.h"
#include "foundation/VyrImage.h"
#include "platform/quicktime/Movies.h"

#include <string>

class MovieWriter : public AudioTrackCreator, public virtual Object {
public:
    MovieWriter(std::string path, unsigned int width, unsigned int height);
    // Releases the track list and with it the writer's references on the
    // tracks.
    ~MovieWriter() override;

    AudioTrack* createAudioTrack(unsigned int channels, unsigned int sampleRate, unsigned int bitsPerSample,
                                 unsigned long formatCode) override = 0;
    virtual VideoTrack* createVideoTrack(tagVyrRect rect, unsigned long pixelFormat, unsigned int bytesPerPixel,
                                         float matrix[3][3], unsigned long codecType, unsigned long quality,
                                         long keyFrameInterval) = 0;
    virtual void start() = 0;
    virtual void pauseTracksWithDuration(TimeRecord duration) = 0;
    virtual void unpauseTracks() = 0;
    virtual void finalizeTracksWithDuration(TimeRecord duration) = 0;
    virtual void finalizeTracksWithTrackMediaDuration() = 0;
    virtual void finalizeMovie() = 0;

    const std::string& path() const { return m_path; }
    unsigned int width() const { return m_width; }
    unsigned int height() const { return m_height; }
    LinkedList* tracks() const { return m_tracks; }

protected:
    // Video tracks and all other tracks are numbered apart, each from 0.
    unsigned int takeVideoTrackNumber() { return m_nextVideoTrackNumber++; }
    unsigned int takeTrackNumber() { return m_nextTrackNumber++; }
    // Appends a track to the list (the list holds the reference).
    void addTrack(MovieTrack* track);

    std::string m_path;
    unsigned int m_width;
    unsigned int m_height;
    unsigned int m_nextVideoTrackNumber = 0;
    unsigned int m_nextTrackNumber = 0;
    LinkedList* m_tracks;
};
