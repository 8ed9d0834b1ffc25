// Rebuilding a movie whose recorder was killed before it could write the
// movie's header. The samples of such a movie all lie in its file, and its
// recovery file (".bif") tells record by record where each one is and what it
// is: its track, offset, size, decode duration, sample flags and the track's
// sample description. A new movie is written from these records with the
// samples copied from the old file.
//
// Records are taken as long as they are whole and their samples lie within
// the old file: a recorder killed while writing leaves at most a cut record or
// a sample whose bytes are missing at the end, and these are left out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace MovieRecovery {

// One track as the recovery file describes it.
struct TrackRecord {
    enum class Kind { Video, Sound };
    Kind kind = Kind::Video;
    uint32_t number = 0;
    // Video: the track's rectangle, matrix (nine 32-bit values) and layer.
    uint32_t width = 0, height = 0;
    int32_t matrix[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
    int16_t layer = 0;
    // Sound: the sample rate (also the media's time scale).
    uint32_t channels = 0, sampleRate = 0, bitsPerSample = 0;
    // The sample description as the platform holds it in memory.
    std::vector<uint8_t> description;
    // The bytes of the file where the track's header block and its sample
    // description block begin.
    uint64_t headerAt = 0, descriptionAt = 0;
    struct Samples {
        int64_t offset = 0;
        uint32_t size = 0;  // of one sample
        // Where the first sample begins in the track's media (the low 32 bits
        // of it) and how long each lasts, in the media's time scale.
        uint32_t decodeTime = 0;
        uint32_t duration = 0;
        int64_t displayOffset = 0;
        uint32_t count = 0;
        uint32_t flags = 0;
        // The record's place among the sample records of the whole file, and
        // the byte of the file it begins at.
        uint64_t record = 0;
        uint64_t at = 0;
    };
    std::vector<Samples> samples;
};

struct RecoveryFile {
    uint32_t width = 0, height = 0;
    std::vector<TrackRecord> tracks;
    // Text records are skipped (the text track's samples are not in the
    // movie file); their number.
    uint32_t skippedTextRecords = 0;
    // True when the file ends inside a record (the writer was stopped while
    // writing it).
    bool cut = false;
    // Sample records read, of all tracks.
    uint64_t records = 0;
};

// Reads a recovery file. Throws std::runtime_error with the reason when the
// file cannot be read or is not a recovery file, or when a sample
// description's block and the description give it different sizes (read as
// the block says, the rest of the file would pass for a record cut short).
RecoveryFile readRecoveryFile(const std::string& path);

struct Outcome {
    uint32_t tracks = 0;
    // Samples in the rebuilt movie, of those the recovery file describes.
    uint64_t samples = 0;
    uint64_t describedSamples = 0;
    // Records left out because their samples lie beyond the end of the movie
    // file (written as the recorder was killed).
    uint64_t missingSamples = 0;
    // Samples the recovery file describes from the first one that does not
    // belong to the movie on (0 when all do), left out, and why that one
    // does not belong.
    uint64_t unmatchedSamples = 0;
    std::string mismatch;
    // Bytes of the movie's data after the last sample rebuilt when they hold
    // more than the one sample a killed recorder may have written without
    // its record (the recovery file was cut short, or is that of another
    // recording of the same picture); 0 otherwise.
    uint64_t dataAfter = 0;

    // Every sample of the recovery file is in the rebuilt movie and the
    // movie's data holds no more samples after them.
    bool complete() const { return unmatchedSamples == 0 && missingSamples == 0 && dataAfter == 0; }
};

// Writes a new movie at outputPath with the tracks of the recovery file and
// the samples copied from moviePath. Video media use videoTimeScale (the own
// frame format's writer uses 30000); sound media their sample rate. Throws
// std::runtime_error with the reason on failure. The output must be neither
// input (also through links). The movie is written to a new file beside the
// output and moved into its place only once it is complete: on failure
// nothing new is left and a file already at the output stays as it was.
// Files that earlier runs to the same output left there while they wrote
// (their process is gone: killed, say) are removed first. `whileWriting`, when
// given, is called with the new file's name once it exists.
//
// The recovery file's records must hang together: each record's samples lie
// in the movie after those of its track's record before it, over those of no
// other record, and begin in the track's time where those end; a text
// record belongs to a text track described before it; the samples of a sound
// track all last the same, and a track's last picture lasts no longer than
// its picture (own frame format) or the pictures before it and the file's
// other records allow.
// The tracks' headers and sample descriptions must agree with each other and
// with the movie's data: a picture is shown when it is decoded (H.264: within
// the track's time and the 16 pictures after it, no two at once, and
// overtaken by no more pictures decoded before it than its settings allow); a track's matrix is one the recorder
// writes; the file's header, the track's header, its sample description and
// its codec's settings (MPEG-4 Visual, H.264) or first picture (JPEG) give one
// picture size, with square pixels; a sound track's header, its sample
// description, its codec's settings (low-complexity AAC, Apple Lossless) and
// its records give one rate, channel count, sample size (uncompressed sound;
// Apple Lossless in 16 bits for 16-bit samples, else 24) and packet length. A file that fails either is refused:
// nothing is written and the error says which record or block and why.
//
// The recovery file must belong to the movie: every sample it describes lies
// inside the movie's data and does not overlap another, and a sample of the
// own frame format begins with a sample header whose frame size is the
// track's and is followed by the next sample or the end of the data; a
// sample of the camera's codecs (MPEG-4 Visual, H.264, JPEG) begins as one
// of its codec does, and the first such sample that the file places after a
// sample (past sound samples, which show nothing of where they begin) lies
// there in the movie too. Samples are taken in the order the file describes
// them up to the first one that does not belong (Outcome says which and
// why); when not even the first does, or no sample lies in the movie,
// nothing is written and the error says so.
Outcome rebuildMovie(const std::string& recoveryPath, const std::string& moviePath, const std::string& outputPath,
                     int32_t videoTimeScale = 30000,
                     const std::function<void(const std::string&)>& whileWriting = nullptr);

// From now on SIGINT, SIGTERM and SIGHUP remove the new movie that a rebuild
// is writing before they end the process as they would have (the process is
// killed by the signal, which its parent sees).
void removeUnfinishedMovieOnStopSignals();

}  // namespace MovieRecovery
