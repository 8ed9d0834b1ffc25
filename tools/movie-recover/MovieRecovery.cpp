#include "tools/movie-recover/MovieRecovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>

#include "platform/quicktime/MacMemory.h"
#include "platform/quicktime/Movies.h"

namespace MovieRecovery {

namespace {

// Sizes of the blocks after their four-character code.
constexpr size_t kVideoHeader = 4 + 16 + 36 + 2;
constexpr size_t kSoundHeader = 16;
constexpr size_t kTextHeader = 8;
constexpr size_t kSampleFields = 8 + 4 + 4 + 4 + 8 + 4;

// A reader over the file's bytes that reports a cut instead of reading past
// the end.
class Cursor {
public:
    explicit Cursor(const std::string& bytes) : m_bytes(bytes) {}
    bool has(size_t n) const { return m_bytes.size() - m_at >= n; }
    bool atEnd() const { return m_at == m_bytes.size(); }
    size_t at() const { return m_at; }
    void seek(size_t at) { m_at = at; }
    std::string fourcc() { return take(4); }
    std::string take(size_t n)
    {
        std::string s = m_bytes.substr(m_at, n);
        m_at += n;
        return s;
    }
    template <class T> T value()
    {
        T v;
        std::memcpy(&v, m_bytes.data() + m_at, sizeof v);
        m_at += sizeof v;
        return v;
    }

private:
    const std::string& m_bytes;
    size_t m_at = 0;
};

using TrackKey = std::pair<TrackRecord::Kind, uint32_t>;

// Reads one sample record after its label; false when the file ends inside it.
bool readSamples(Cursor& in, TrackRecord& track)
{
    if (track.description.empty()) {
        if (!in.has(4))
            return false;
        const uint32_t size = in.value<uint32_t>();
        if (!in.has(size))
            return false;
        const std::string bytes = in.take(size);
        track.description.assign(bytes.begin(), bytes.end());
    }
    const size_t payload = track.kind == TrackRecord::Kind::Video ? 4 : 0;
    if (!in.has(kSampleFields + payload))
        return false;
    TrackRecord::Samples s;
    s.offset = in.value<int64_t>();
    s.size = in.value<uint32_t>();
    in.value<uint32_t>();  // the decode time: the samples follow each other
    s.duration = in.value<uint32_t>();
    const int64_t value = in.value<int64_t>();
    s.count = in.value<uint32_t>();
    if (track.kind == TrackRecord::Kind::Video) {
        s.displayOffset = value;
        s.flags = in.value<uint32_t>();
    }
    track.samples.push_back(s);
    return true;
}

}  // namespace

RecoveryFile readRecoveryFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot open the recovery file " + path + ": " + std::strerror(errno));
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    Cursor in(bytes);
    if (!in.has(12) || in.fourcc() != "RCVR")
        throw std::runtime_error(path + " is not a movie recovery file");
    RecoveryFile result;
    result.width = in.value<uint32_t>();
    result.height = in.value<uint32_t>();

    std::map<TrackKey, size_t> tracks;
    auto track = [&](TrackRecord::Kind kind, uint32_t number) -> TrackRecord* {
        auto it = tracks.find({kind, number});
        return it == tracks.end() ? nullptr : &result.tracks[it->second];
    };
    while (!in.atEnd()) {
        const size_t blockStart = in.at();
        if (!in.has(4)) {
            result.cut = true;
            break;
        }
        const std::string code = in.fourcc();
        bool whole = true;
        if (code == "QTVH") {
            if ((whole = in.has(kVideoHeader))) {
                TrackRecord t;
                t.kind = TrackRecord::Kind::Video;
                t.number = in.value<uint32_t>();
                in.value<uint32_t>();  // x and y of the track's rectangle
                in.value<uint32_t>();
                t.width = in.value<uint32_t>();
                t.height = in.value<uint32_t>();
                for (int32_t& m : t.matrix)
                    m = in.value<int32_t>();
                t.layer = in.value<int16_t>();
                tracks[{t.kind, t.number}] = result.tracks.size();
                result.tracks.push_back(std::move(t));
            }
        } else if (code == "QTAH") {
            if ((whole = in.has(kSoundHeader))) {
                TrackRecord t;
                t.kind = TrackRecord::Kind::Sound;
                t.number = in.value<uint32_t>();
                t.channels = in.value<uint32_t>();
                t.sampleRate = in.value<uint32_t>();
                t.bitsPerSample = in.value<uint32_t>();
                tracks[{t.kind, t.number}] = result.tracks.size();
                result.tracks.push_back(std::move(t));
            }
        } else if (code == "QTTH") {
            if ((whole = in.has(kTextHeader)))
                in.take(kTextHeader);
        } else if (code == "QTTS") {
            if ((whole = in.has(12))) {
                in.value<uint32_t>();
                const uint32_t length = in.value<uint32_t>();
                in.value<uint32_t>();
                if ((whole = in.has(size_t(length) + 8))) {
                    in.take(size_t(length) + 8);
                    ++result.skippedTextRecords;
                }
            }
        } else if (code == "QTVS" || code == "QTAS") {
            const TrackRecord::Kind kind = code == "QTVS" ? TrackRecord::Kind::Video : TrackRecord::Kind::Sound;
            if ((whole = in.has(4))) {
                const uint32_t number = in.value<uint32_t>();
                TrackRecord* t = track(kind, number);
                if (t == nullptr)
                    throw std::runtime_error(path + ": a sample record at byte " + std::to_string(blockStart) +
                                             " belongs to no track described before it");
                whole = readSamples(in, *t);
            }
        } else {
            throw std::runtime_error(path + ": unknown block \"" + code + "\" at byte " + std::to_string(blockStart));
        }
        if (!whole) {
            // The recorder was stopped while it wrote this block.
            in.seek(blockStart);
            result.cut = true;
            break;
        }
    }
    return result;
}

namespace {

void check(bool ok, const std::string& what)
{
    if (!ok)
        throw std::runtime_error(what + " (error " + std::to_string(GetMoviesError()) + ")");
}

struct MovieFile {
    short refNum = 0;
    Movie movie = nullptr;
    ~MovieFile()
    {
        if (movie != nullptr)
            DisposeMovie(movie);
    }
};

}  // namespace

Outcome rebuildMovie(const std::string& recoveryPath, const std::string& moviePath, const std::string& outputPath,
                     int32_t videoTimeScale)
{
    const RecoveryFile recovery = readRecoveryFile(recoveryPath);
    const int source = ::open(moviePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0)
        throw std::runtime_error("cannot open the movie " + moviePath + ": " + std::strerror(errno));
    std::unique_ptr<int, void (*)(int*)> closeSource(new int(source), [](int* fd) {
        ::close(*fd);
        delete fd;
    });
    struct stat info;
    struct stat outInfo;
    if (::fstat(source, &info) != 0)
        throw std::runtime_error("cannot read the movie " + moviePath + ": " + std::strerror(errno));
    if (::stat(outputPath.c_str(), &outInfo) == 0 && outInfo.st_dev == info.st_dev && outInfo.st_ino == info.st_ino)
        throw std::runtime_error("the rebuilt movie must not replace " + moviePath);
    const int64_t movieSize = info.st_size;

    EnterMovies();
    FSSpec movieFile{};
    const OSErr movieFileErr = NativePathNameToFSSpec(outputPath.c_str(), &movieFile, 0);
    if (movieFileErr != noErr && movieFileErr != fnfErr)
        throw std::runtime_error("cannot write the movie " + outputPath + " (error " + std::to_string(movieFileErr) +
                                 ")");
    MovieFile out;
    check(CreateMovieFile(&movieFile, FourCC("TVOD"), smSystemScript, createMovieFileDeleteCurFile, &out.refNum,
                          &out.movie) == noErr,
          "cannot create the movie " + outputPath);
    if (recovery.width > 0 && recovery.height > 0) {
        const Rect box{0, 0, int16_t(recovery.height), int16_t(recovery.width)};
        SetMovieBox(out.movie, &box);
    }

    Outcome outcome;
    std::vector<uint8_t> data;
    for (const TrackRecord& t : recovery.tracks) {
        if (t.samples.empty() || t.description.size() < sizeof(SampleDescription))
            continue;
        const bool video = t.kind == TrackRecord::Kind::Video;
        Track track = video ? NewMovieTrack(out.movie, Fixed(t.width << 16), Fixed(t.height << 16), 0)
                            : NewMovieTrack(out.movie, 0, 0, kFullVolume);
        check(track != nullptr, "cannot add a track");
        if (video) {
            MatrixRecord matrix;
            std::memcpy(matrix.matrix, t.matrix, sizeof matrix.matrix);
            SetTrackMatrix(track, &matrix);
            SetTrackLayer(track, t.layer);
        }
        Media media = NewTrackMedia(track, video ? VideoMediaType : SoundMediaType,
                                    video ? videoTimeScale : TimeScale(t.sampleRate), nullptr, 0);
        check(media != nullptr, "cannot add a track's media");
        Handle description = nullptr;
        check(PtrToHand(t.description.data(), &description, long(t.description.size())) == noErr,
              "cannot copy a sample description");
        check(BeginMediaEdits(media) == noErr, "cannot add samples");
        bool first = true;
        for (const TrackRecord::Samples& s : t.samples) {
            const uint64_t bytes = uint64_t(s.size) * s.count;
            if (s.offset < 0 || bytes == 0 || uint64_t(s.offset) + bytes > uint64_t(movieSize)) {
                outcome.missingSamples += s.count;
                continue;
            }
            data.resize(bytes);
            if (::pread(source, data.data(), bytes, s.offset) != ssize_t(bytes))
                throw std::runtime_error("cannot read the movie " + moviePath + ": " + std::strerror(errno));
            TimeValue64 decodeTime = 0;
            const OSErr err = AddMediaSample2(media, data.data(), bytes, s.duration, s.displayOffset,
                                              first ? reinterpret_cast<SampleDescriptionHandle>(description) : nullptr,
                                              s.count, s.flags, &decodeTime);
            if (err != noErr) {
                DisposeHandle(description);
                throw std::runtime_error("cannot write the movie " + outputPath + " (error " + std::to_string(err) +
                                         ")");
            }
            first = false;
            outcome.samples += s.count;
        }
        DisposeHandle(description);
        check(EndMediaEdits(media) == noErr, "cannot end the media's samples");
        const TimeValue duration = GetMediaDuration(media);
        if (duration > 0)
            check(InsertMediaIntoTrack(track, 0, 0, duration, fixed1) == noErr, "cannot place the media in its track");
        ++outcome.tracks;
    }
    if (outcome.tracks == 0)
        throw std::runtime_error(recoveryPath + " describes no sample that lies in " + moviePath);
    short resId = movieInDataForkResID;
    check(AddMovieResource(out.movie, out.refNum, &resId, nullptr) == noErr, "cannot write the movie's header");
    check(CloseMovieFile(out.refNum) == noErr, "cannot close the movie " + outputPath);
    return outcome;
}

}  // namespace MovieRecovery
