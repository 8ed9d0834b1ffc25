// The records behind the movie writer's handles (movies, tracks, media and
// their handlers) and what the writer's files share: Movies.cpp (movie files,
// movies, tracks, media and their samples), MovieAtoms.cpp (the movie
// resource), MovieSampleTables.cpp (sample tables copied out of a media) and
// TextMedia.cpp (text samples). Private to the QuickTime layer.
#pragma once

#include "platform/quicktime/Movies.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qtmovie {

// Where the header placeholder and the data begin.
constexpr int64_t kWideOffset = 20;  // after 'ftyp'
constexpr int64_t kMdatOffset = 28;  // 8-byte 'mdat' header
constexpr int64_t kDataOffset = 36;  // first sample byte

struct SampleRun {
    int64_t offset;
    uint32_t size;     // bytes per sample
    uint32_t count;    // samples
    int64_t duration;  // decode duration per sample
    int64_t displayOffset;
    uint32_t flags;
    uint32_t descIndex;  // from 1
    int64_t decodeTime;  // of the first sample
};

struct Edit {
    int64_t trackDuration;  // movie time scale
    int64_t mediaTime;      // media time scale; -1 for an empty edit
    int64_t mediaDuration;  // media time scale
    Fixed rate;
};

}  // namespace qtmovie

struct MediaHandlerRecord {
    MediaRecord* media;
};

struct DataHandlerRecord {
    MediaRecord* media;
};

struct MediaRecord {
    TrackRecord* track = nullptr;
    OSType type = 0;
    TimeScale scale = 0;
    std::vector<qtmovie::SampleRun> runs;
    int64_t duration = 0;
    int64_t sampleCount = 0;
    std::vector<std::vector<uint8_t>> descs;
    uint32_t lastDesc = 0;
    bool editing = false;
    int16_t language = 0;
    MediaHandlerRecord handler{this};
    DataHandlerRecord dataHandler{this};
    bool hasTextEncoding = false;
    uint32_t textEncoding = 0;
    uint16_t graphicsMode = 0x40;
    RGBColor opColor{0x8000, 0x8000, 0x8000};
};

struct TrackRecord {
    MovieRecord* movie = nullptr;
    uint32_t id = 0;
    Fixed width = 0;
    Fixed height = 0;
    int16_t volume = 0;
    MatrixRecord matrix{};
    int16_t layer = 0;
    bool enabled = true;
    std::unique_ptr<MediaRecord> media;
    std::vector<qtmovie::Edit> edits;
    std::vector<std::pair<OSType, std::vector<uint32_t>>> references;
};

struct MovieRecord {
    std::mutex mutex;  // guards the movie's file and its tracks
    int fd = -1;
    std::string path;
    short resRefNum = 0;
    int64_t dataEnd = qtmovie::kDataOffset;
    int64_t moovOffset = -1;  // where the written movie header lies, -1 when none
    // Room for the movie header is kept allocated after the data while
    // samples are added, so that the header can still be written when the
    // disk fills up: the file's space is allocated up to reservedEnd (beyond
    // its size), and headerBound is at least the size of the header.
    int64_t reservedEnd = 0;
    int64_t headerBound = 4096;
    bool reserving = true;  // false on a file system without preallocation
    TimeScale scale = 600;
    Rect box{};
    std::vector<std::unique_ptr<TrackRecord>> tracks;
    uint32_t nextTrackId = 1;
};

namespace qtmovie {

// Sets the error GetMoviesError answers on this thread and returns it.
OSErr setErr(OSErr e);
// The layer's result code for an errno value.
OSErr errnoToErr(int e);
// Writes all n bytes at offset; the result code of the first failure.
OSErr writeAll(int fd, const void* buf, size_t n, int64_t offset);
// The sum of the track's edits, in the movie's time scale; the movie is locked.
int64_t trackDurationLocked(const TrackRecord* t);
// The low 32 bits of a 64-bit time value.
TimeValue low32(int64_t v);
// Removes a movie header written earlier so that new samples follow the data;
// the movie is locked.
OSErr dropMovieHeaderLocked(MovieRecord* m);
// The 'moov' atom of the movie as it is now; the movie is locked.
std::vector<uint8_t> buildMovieHeader(const MovieRecord* m);

}  // namespace qtmovie

// Answer ret with invalidTrack or invalidMedia for a null handle; otherwise
// hold the movie's lock for the rest of the scope.
#define LOCK_TRACK_OR(ret)                                                                                             \
    if (!t) {                                                                                                          \
        setErr(invalidTrack);                                                                                          \
        return ret;                                                                                                    \
    }                                                                                                                  \
    std::lock_guard<std::mutex> lock(t->movie->mutex)

#define LOCK_MEDIA_OR(ret)                                                                                             \
    if (!md) {                                                                                                         \
        setErr(invalidMedia);                                                                                          \
        return ret;                                                                                                    \
    }                                                                                                                  \
    std::lock_guard<std::mutex> lock(md->track->movie->mutex)
