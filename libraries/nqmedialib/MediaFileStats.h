#pragma once

#include "NqMediaLib/src/model/Range.h"
#include "NqMediaLib/src/model/Rect.h"
#include "libraries/nqmedialib/NqObject.h"

#include <boost/rational.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace NqMediaLib {

class MediaFileStats;

// Fills the statistics of files of a kind it recognises (a recording folder,
// for example). Registered loaders are asked before the file is probed.
class StatsLoader {
public:
    virtual ~StatsLoader() = default;
    virtual bool canOpenFile(std::string const& path) = 0;
    virtual void loadStats(std::string const& path, MediaFileStats& stats) = 0;
};

// What is known about a source file: its file name, its frame rectangle and one
// record per track.
class MediaFileStats : public NqObject {
public:
    typedef boost::rational<std::uint32_t> Rational;

    // The kind of a track: 0 video, 1 image, 2 audio, -1 none (a record for
    // something that is not a media file, such as a caption); other numbers
    // are kept as they are read.
    enum TrackType : int { None = -1, Video = 0, Image = 1, Audio = 2 };

    struct TrackStats {
        TrackStats();

        Range<long long> range;
        Rational editRate;
        TrackType type;
        Rect<int> trackRect;
        Rational sampleRate;
        int bitDepth;
        int numChannels;
        std::string filename;
        std::vector<std::string> metaData;
    };

    // Empty statistics: no file name, a zero rectangle, no tracks.
    static boost::shared_ptr<MediaFileStats> create();
    // The statistics of the file at path: from the first registered loader
    // that can open it, otherwise by probing the file's streams. Raises
    // IOException when the file cannot be read as media.
    static boost::shared_ptr<MediaFileStats> create(std::string const& path);

    // Loaders are kept, not owned, for the rest of the process.
    static void addStatsLoader(StatsLoader* loader);
    static void removeStatsLoader(StatsLoader* loader);

    ~MediaFileStats() override;

    void setFilename(std::string const& filename) { m_filename = filename; }
    std::string const& filename() const { return m_filename; }
    void setRect(Rect<int> const& rect) { m_rect = rect; }
    Rect<int> const& rect() const { return m_rect; }
    void addTrackStats(TrackStats const& track) { m_tracks.push_back(track); }
    std::vector<TrackStats> const& trackStats() const { return m_tracks; }

private:
    MediaFileStats();

    std::string m_filename;
    Rect<int> m_rect;
    std::vector<TrackStats> m_tracks;
};

}  // namespace NqMediaLib
