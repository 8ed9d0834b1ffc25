#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The recording bundle: writes the project description "project.xml" of a
// finished recording folder, in the project file format that the exporter
// reads (its statistics loader reads it back).
namespace Zelvor {

// Writes outputPath + zelvorFileName + "project.xml", describing the screen
// movie screenFileName (when hasScreen), the camera movie cameraFileName (when
// hasCameraMovie: its video track when it has one, and its sound when it has
// one) and "audiotrack0.wav" when that file exists. The movies are probed for
// their size and duration. Returns "" on success, otherwise a message the
// user can act on. The text stays valid until the calling thread calls again.
const char* createProjectXML(std::string zelvorFileName, std::string outputPath, std::string screenFileName,
                             std::string cameraFileName, bool hasScreen, bool hasCameraMovie, bool bundleCameraAndMic);

// Copies the screen metadata streams of a recording ("dirtyrect.dat",
// "cursoraction.dat", "frontmost.dat", "cursorlocation.dat",
// "recordingregion.dat" and the three slide streams) from the folder they
// were recorded in into the recording folder, beside the screen movie, where
// the project's readers look for them. A stream that is not there is left
// out; a file of that name already in the recording folder is never written
// into. Returns one message for the user per stream that could not be put
// into the recording folder, naming it, why, and where its data still is;
// none on success.
std::vector<std::string> copyScreenMetaData(const std::string& metaDataFolder, const std::string& recordingFolder);

// Ticks per second of the project's edit rate ("1000/1").
const int64_t kEditRate = 1000;

// One track of a probed media file.
struct MediaTrack {
    enum Kind { Video, Audio };
    Kind kind = Video;
    int index = 0;              // the track's number inside its file
    int64_t durationTicks = 0;  // at kEditRate, rounded down
    int width = 0;
    int height = 0;
    int sampleRate = 0;
    int bitDepth = 0;
    int channels = 0;
};

// One file of the recording folder as the project describes it.
struct MediaFile {
    std::string name;     // file name inside the recording folder
    std::string lastMod;  // modification time, "YYYYMMDDTHHMMSS" UTC
    std::vector<MediaTrack> tracks;
};

// Reads the tracks of a movie or sound file. Returns nothing and a reason
// when it cannot be read.
std::optional<MediaFile> probeMediaFile(const std::string& folder, const std::string& name, std::string* reason);

// The project text for a recording of the given region size: the screen movie
// on the first visual track, the camera's video on the second (over a screen
// movie, scaled to a quarter of the region's width in its bottom right
// corner), every sound track (the system audio first) on its own audio track.
std::string projectXml(int width, int height, const std::optional<MediaFile>& screen,
                       const std::optional<MediaFile>& camera, const std::optional<MediaFile>& systemAudio);

}  // namespace Zelvor
