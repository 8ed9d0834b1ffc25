// The statistics loader of recording folders: a project can name a whole
// recording folder (a folder holding "project.xml", as the recorder writes
// them) as a source. The loader parses that project, and fills the source's
// statistics from its timeline: the picture's rectangle, and one track record
// per media on its tracks (screen and camera videos, sound files); a screen
// video's record lists the metadata stream files beside it.
#pragma once

#include "NqMediaLib/src/parser/Parser.h"
#include "libraries/nqmedialib/MediaDispatcher.h"
#include "libraries/nqmedialib/MediaFileStats.h"

#include <string>

namespace NqMediaLib {

// Accepts every source file of a recording folder that changed since its
// project was written.
class ZelvorChangedFileHandler : public ChangedFileHandler {
public:
    bool handleChangedFile(std::string const& path, MediaFileStats const* recorded,
                           MediaFileStats const* current) override;
};

class ZelvorStatsLoader : public StatsLoader {
public:
    ZelvorStatsLoader();
    ~ZelvorStatsLoader() override;
    ZelvorStatsLoader(ZelvorStatsLoader const&) = delete;
    ZelvorStatsLoader& operator=(ZelvorStatsLoader const&) = delete;

    // True when path is a folder holding "project.xml".
    bool canOpenFile(std::string const& path) override;
    // Raises IOException for a path canOpenFile refuses, and for a folder
    // whose project names that folder again (itself, or through other
    // folders); the parser's errors and "Unexpected IMFile in Zelvor" (an
    // image on a track) propagate, the records made before it stay.
    void loadStats(std::string const& path, MediaFileStats& stats) override;

    static std::string zelvorExtension();
    // The last element of the path is "screen.mov", "screen.vydr" or
    // "ScreenCapture.mov".
    static bool validScreenVideoFilename(std::string const& name);
    // The name contains "audiotrack0.wav".
    static bool validSystemAudioFilename(std::string const& name);
    // The name contains "camera.mov" (the camera movie carries the microphone).
    static bool validMicrophoneAudioFilename(std::string const& name);
    static bool validCameraVideoFilename(std::string const& name);

private:
    ZelvorChangedFileHandler* m_changedFileHandler;
};

// Fills one track record from the media it is dispatched to.
class TrackStatsSetter : public ConstMediaDispatcher {
public:
    TrackStatsSetter(MediaFileStats::TrackStats* trackStats, MediaFileStats::Rational const* editRate);

    void dispatchMedia(boost::shared_ptr<VMFile const> media) override;
    void dispatchMedia(boost::shared_ptr<AMFile const> media) override;
    void dispatchMedia(boost::shared_ptr<IMFile const> media) override;
    void dispatchMedia(boost::shared_ptr<ImageTransition const> media) override;
    void dispatchMedia(boost::shared_ptr<TextBox const> media) override;
    void dispatchMedia(boost::shared_ptr<Callout const> media) override;
    void dispatchMedia(boost::shared_ptr<UnifiedMedia const> media) override;
    void dispatchMedia(boost::shared_ptr<Group const> media) override;
    void dispatchMedia(boost::shared_ptr<Caption const> media) override;

private:
    MediaFileStats::TrackStats* m_trackStats;
    MediaFileStats::Rational const* m_editRate;
};

}  // namespace NqMediaLib
