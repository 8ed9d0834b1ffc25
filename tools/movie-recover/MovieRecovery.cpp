#include "tools/movie-recover/MovieRecovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>

#include "platform/quicktime/AtomWriter.h"
#include "platform/quicktime/ImageCompression.h"
#include "platform/quicktime/MacMemory.h"
#include "platform/quicktime/Movies.h"
#include "platform/quicktime/Sound.h"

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
    template <class T> T peek() const
    {
        T v;
        std::memcpy(&v, m_bytes.data() + m_at, sizeof v);
        return v;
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

// A track, its blocks and its records, for the messages.
std::string kindOf(const TrackRecord& t)
{
    return t.kind == TrackRecord::Kind::Video ? "picture" : "sound";
}

std::string headerPlace(const TrackRecord& t)
{
    return "the header of its " + kindOf(t) + " track " + std::to_string(t.number) + " (at byte " +
           std::to_string(t.headerAt) + ")";
}

std::string descriptionPlace(const TrackRecord& t)
{
    return "the sample description of its " + kindOf(t) + " track " + std::to_string(t.number) + " (at byte " +
           std::to_string(t.descriptionAt) + ")";
}

std::string recordPlace(const TrackRecord& t, const TrackRecord::Samples& s)
{
    return "its record at byte " + std::to_string(s.at) + " (of the " + kindOf(t) + " track " +
           std::to_string(t.number) + ")";
}

// Reads one sample record, which begins at byte `at` of the file, after its
// label; false when the file ends inside it. Throws std::runtime_error with
// the reason when the sizes its sample description block gives disagree:
// taken as they are, the rest of the file would pass for a record cut short.
bool readSamples(Cursor& in, TrackRecord& track, uint64_t record, size_t at, const std::string& path)
{
    if (track.description.empty()) {
        track.descriptionAt = in.at();
        if (!in.has(4))
            return false;
        const uint32_t size = in.value<uint32_t>();
        // The description begins with its own size, as the block does.
        if (in.has(4) && in.peek<uint32_t>() != size)
            throw std::runtime_error(path + " is damaged: " + descriptionPlace(track) + " gives its size as " +
                                     std::to_string(in.peek<uint32_t>()) + " bytes, where its block gives " +
                                     std::to_string(size) + "; nothing is written");
        if (!in.has(size))
            return false;
        const std::string bytes = in.take(size);
        track.description.assign(bytes.begin(), bytes.end());
    }
    const size_t payload = track.kind == TrackRecord::Kind::Video ? 4 : 0;
    if (!in.has(kSampleFields + payload))
        return false;
    TrackRecord::Samples s;
    s.record = record;
    s.at = at;
    s.offset = in.value<int64_t>();
    s.size = in.value<uint32_t>();
    s.decodeTime = in.value<uint32_t>();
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
    std::set<uint32_t> textTracks;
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
                t.headerAt = blockStart;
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
                t.headerAt = blockStart;
                t.number = in.value<uint32_t>();
                t.channels = in.value<uint32_t>();
                t.sampleRate = in.value<uint32_t>();
                t.bitsPerSample = in.value<uint32_t>();
                tracks[{t.kind, t.number}] = result.tracks.size();
                result.tracks.push_back(std::move(t));
            }
        } else if (code == "QTTH") {
            if ((whole = in.has(kTextHeader))) {
                textTracks.insert(in.value<uint32_t>());
                in.value<uint32_t>();
            }
        } else if (code == "QTTS") {
            // A text record's length says where the next block begins, so
            // one of no text track (a picture record's label with a bit
            // flipped, say) would have the rest of the file taken for a cut
            // record.
            if ((whole = in.has(4)) && textTracks.count(in.peek<uint32_t>()) == 0)
                throw std::runtime_error(path + " is damaged: its text record at byte " + std::to_string(blockStart) +
                                         " belongs to no text track described before it; nothing is written");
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
                if ((whole = readSamples(in, *t, result.records, blockStart, path)))
                    ++result.records;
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

// Where the movie's sample data lies: the payload of its 'mdat' atom. A
// movie whose recorder was killed has an 'mdat' that runs to the end of the
// file (size 0).
struct MovieData {
    int64_t begin = 0, end = 0;
    bool toEndOfFile = false;
};

uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

MovieData findMovieData(int fd, int64_t fileSize, const std::string& moviePath)
{
    int64_t at = 0;
    while (at + 8 <= fileSize) {
        uint8_t header[16];
        const ssize_t got = ::pread(fd, header, sizeof header, at);
        if (got < 8)
            break;
        int64_t size = qtfile::readBE32(header);
        int64_t headerSize = 8;
        if (size == 1) {
            if (got < 16)
                break;
            size = int64_t(uint64_t(qtfile::readBE32(header + 8)) << 32 | qtfile::readBE32(header + 12));
            headerSize = 16;
        }
        const bool toEnd = size == 0;
        if (toEnd)
            size = fileSize - at;
        if (size < headerSize)
            break;
        if (std::memcmp(header + 4, "mdat", 4) == 0)
            return MovieData{at + headerSize, std::min(at + size, fileSize), toEnd};
        at += size;
    }
    throw std::runtime_error(moviePath + " is not a movie with sample data");
}

bool isOwnFormat(const TrackRecord& t)
{
    SampleDescription d;
    std::memcpy(&d, t.description.data(), sizeof d);
    return t.kind == TrackRecord::Kind::Video && d.dataFormat == FourCC("VyDR");
}

// Sample header of the own frame format: "SMPL", a zero byte, the frame rate
// and count (four bytes each), the key-frame byte, the compression type and
// the number of rectangles (four bytes) that follow, 16 bytes each.
constexpr size_t kOwnHeader = 19;
constexpr uint8_t kOwnMagic[5] = {'S', 'M', 'P', 'L', 0};

// Why an own-format sample of `size` bytes at `offset` is not one of the
// movie's; empty when it is.
std::string checkOwnSample(int fd, const MovieData& data, const TrackRecord& t, const TrackRecord::Samples& s,
                           int64_t offset)
{
    std::vector<uint8_t> head(std::min<size_t>(s.size, kOwnHeader + 16));
    if (s.size < kOwnHeader || ::pread(fd, head.data(), head.size(), offset) != ssize_t(head.size()) ||
        std::memcmp(head.data(), kOwnMagic, sizeof kOwnMagic) != 0)
        return "does not begin where a sample of the movie begins";
    const bool key = head[13] != 0;
    if (key != ((s.flags & mediaSampleNotSync) == 0))
        return key ? "is a key frame in the movie and not in the recovery file"
                   : "is a key frame in the recovery file and not in the movie";
    const uint32_t rects = le32(head.data() + 15);
    if (rects > (s.size - kOwnHeader) / 16)
        return "does not begin where a sample of the movie begins";
    if (key) {
        // A key frame covers the whole frame: the movie's frame size.
        if (rects != 1)
            return "does not begin where a sample of the movie begins";
        const uint8_t* r = head.data() + kOwnHeader;
        const uint32_t width = le32(r + 8), height = le32(r + 12);
        if (le32(r) != 0 || le32(r + 4) != 0 || width != t.width || height != t.height)
            return "has frames of " + std::to_string(t.width) + " x " + std::to_string(t.height) +
                   " pixels where the movie's are " + std::to_string(width) + " x " + std::to_string(height);
    }
    // Samples are written one after the other: the next sample, or the end
    // of the data (or what the recorder wrote of it before it was killed),
    // follows.
    const int64_t end = offset + int64_t(s.size);
    const size_t follow = size_t(std::min<int64_t>(int64_t(sizeof kOwnMagic), data.end - end));
    uint8_t next[sizeof kOwnMagic];
    if (follow > 0 && (::pread(fd, next, follow, end) != ssize_t(follow) || std::memcmp(next, kOwnMagic, follow) != 0))
        return "does not end where a sample of the movie begins";
    return std::string();
}

// Video formats of the camera movie whose samples show where they begin
// (and, for some, where they end): other formats (sound, for one) are taken
// as the recovery file places them.
enum class Coding { Unmarked, Mpeg4, H264, Jpeg };

Coding codingOf(const TrackRecord& t)
{
    if (t.kind != TrackRecord::Kind::Video || t.description.size() < sizeof(SampleDescription))
        return Coding::Unmarked;
    SampleDescription d;
    std::memcpy(&d, t.description.data(), sizeof d);
    if (d.dataFormat == FourCC("mp4v"))
        return Coding::Mpeg4;
    if (d.dataFormat == FourCC("avc1"))
        return Coding::H264;
    if (d.dataFormat == FourCC("jpeg"))
        return Coding::Jpeg;
    return Coding::Unmarked;
}

// Why a sample of a marked format, `size` bytes at `offset`, is not one of
// the movie's; empty when it is.
// - MPEG-4 Visual: a sample begins with a start code (00 00 01), and its
//   picture (00 00 01 B6) is intra coded exactly when the sample is a key
//   frame;
// - H.264: the sample is a chain of units, each behind its 4-byte length,
//   that ends with the sample;
// - JPEG: the sample begins with the image's start marker and ends with its
//   end marker.
std::string checkCodedSample(int fd, Coding coding, int64_t offset, uint32_t size, uint32_t flags)
{
    const std::string notHere = "does not begin where a sample of the movie begins";
    const bool sync = (flags & mediaSampleNotSync) == 0;
    if (coding == Coding::Mpeg4) {
        std::vector<uint8_t> head(std::min<size_t>(size, 256));
        if (size < 4 || ::pread(fd, head.data(), head.size(), offset) != ssize_t(head.size()) || head[0] != 0 ||
            head[1] != 0 || head[2] != 1)
            return notHere;
        constexpr uint8_t kPicture[4] = {0, 0, 1, 0xB6};
        const auto picture = std::search(head.begin(), head.end(), std::begin(kPicture), std::end(kPicture));
        if (picture != head.end() && head.end() - picture > 4) {
            const bool intra = (picture[4] >> 6) == 0;
            if (intra != sync)
                return intra ? "is a key frame in the movie and not in the recovery file"
                             : "is a key frame in the recovery file and not in the movie";
        }
        return std::string();
    }
    if (coding == Coding::H264) {
        // Unit by unit: only the lengths and the units' first bytes are read.
        for (uint64_t at = 0; at < size;) {
            uint8_t unit[5];
            if (size - at < sizeof unit || ::pread(fd, unit, sizeof unit, offset + int64_t(at)) != ssize_t(sizeof unit))
                return notHere;
            const uint32_t length = qtfile::readBE32(unit);
            if (length == 0 || length > size - at - 4 || (unit[4] & 0x80) != 0)
                return notHere;
            at += 4 + uint64_t(length);
        }
        return std::string();
    }
    if (coding == Coding::Jpeg) {
        uint8_t first[2], last[2];
        if (size < 4 || ::pread(fd, first, 2, offset) != 2 || ::pread(fd, last, 2, offset + size - 2) != 2 ||
            first[0] != 0xFF || first[1] != 0xD8)
            return notHere;
        if (last[0] != 0xFF || last[1] != 0xD9)
            return "does not end where a sample of the movie ends";
        return std::string();
    }
    return std::string();
}

// The first sample record that does not belong to the movie and why, in
// `outcome`; its index (the file's record count when all belong).
uint64_t matchMovie(const RecoveryFile& recovery, int fd, const MovieData& data, Outcome* outcome)
{
    struct Entry {
        const TrackRecord* track;
        const TrackRecord::Samples* samples;
    };
    std::vector<Entry> order;
    for (const TrackRecord& t : recovery.tracks)
        if (t.description.size() >= sizeof(SampleDescription))
            for (const TrackRecord::Samples& s : t.samples)
                order.push_back({&t, &s});
    std::sort(order.begin(), order.end(),
              [](const Entry& a, const Entry& b) { return a.samples->record < b.samples->record; });
    // Where the recovery file places each record's samples: the recorder
    // writes them one after the other, so what follows a sample is the
    // record that begins where it ends.
    std::map<int64_t, const Entry*> starts;
    for (const Entry& e : order)
        starts.emplace(e.samples->offset, &e);
    // Whether the first sample of a marked format that the recovery file
    // places after `end` (past samples of unmarked formats, such as the
    // sound's) lies there in the movie. The samples of all tracks share the
    // movie's data, so a sample whose size is not the movie's is followed by
    // bytes that are no sample; unmarked samples alone cannot tell. The walk
    // is bounded: the camera's pictures come between a few sound packets
    // each, and a movie of sound alone has nothing to look for.
    const auto followedByItsNext = [&](int64_t end) {
        for (size_t steps = 0; steps < 64 && end < data.end; ++steps) {
            const auto next = starts.find(end);
            if (next == starts.end())
                return true;
            const TrackRecord::Samples& n = *next->second->samples;
            const uint64_t bytes = uint64_t(n.size) * n.count;
            if (bytes == 0 || bytes > uint64_t(data.end - end))
                return true;  // not all there: the movie was cut short
            const Coding coding = codingOf(*next->second->track);
            if (coding != Coding::Unmarked)
                return checkCodedSample(fd, coding, end, n.size, n.flags).empty();
            end += int64_t(bytes);
        }
        return true;
    };
    uint64_t number = 0;  // of the first sample of the record
    for (const Entry& e : order) {
        const TrackRecord::Samples& s = *e.samples;
        const uint64_t bytes = uint64_t(s.size) * s.count;
        // An offset before the data is refused before any sum with it: a
        // damaged one can be anything down to -2^63.
        const bool before = s.offset < data.begin;
        const bool pastTheEnd = !before && (s.offset > data.end || bytes > uint64_t(data.end - s.offset));
        std::string why;
        if (before || bytes == 0 || (pastTheEnd && !data.toEndOfFile)) {
            why = "lies outside the movie's data";
        } else if (!pastTheEnd) {
            // (Samples past the end of a movie whose data runs to the end of
            // the file never reached it: they are left out as missing. That
            // no two records overlap is checked with the records.)
            const int64_t end = s.offset + int64_t(bytes);
            for (uint32_t k = 0; why.empty() && isOwnFormat(*e.track) && k < s.count; ++k)
                why = checkOwnSample(fd, data, *e.track, s, s.offset + int64_t(k) * s.size);
            const Coding coding = codingOf(*e.track);
            for (uint32_t k = 0; why.empty() && coding != Coding::Unmarked && k < s.count; ++k)
                why = checkCodedSample(fd, coding, s.offset + int64_t(k) * s.size, s.size, s.flags);
            if (why.empty() && !isOwnFormat(*e.track) && !followedByItsNext(end))
                why = "does not end where the sample after it begins";
        }
        if (!why.empty()) {
            outcome->mismatch = "sample " + std::to_string(number + 1) + " (at byte " + std::to_string(s.offset) +
                                " of the movie) " + why;
            for (auto it = &e; it != order.data() + order.size(); ++it)
                outcome->unmatchedSamples += it->samples->count;
            return s.record;
        }
        number += s.count;
    }
    return recovery.records;
}

// The own frame format's writer gives its samples durations in 30000ths of a
// second: a picture that stands for `frames` frames at `rate` a second lasts
// frames * 30000 / rate, or less where the writer took time off it.
constexpr uint64_t kOwnTimeScale = 30000;

std::string secondsText(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6g s", seconds);
    return text;
}

// Where `bytes` bytes from `offset` end, at most INT64_MAX.
int64_t endOf(int64_t offset, uint64_t bytes)
{
    const uint64_t room = uint64_t(INT64_MAX) - uint64_t(std::max<int64_t>(offset, 0));
    return bytes > room ? INT64_MAX : offset + int64_t(bytes);
}

// Why the places and times of the recovery file's records cannot be those of
// a recording; empty when they can. A track's samples are added one after
// the other: each record's samples lie in the movie's data after those of
// the track's record before it, and begin in the track's media where those
// end (the record holds that time), so the record after a record vouches for
// its samples' durations and count. A track's last record has none after it
// and is held to what its kind tells:
// - the samples of a sound track are packets of one sound: all last the same;
// - an own-format picture lasts no longer than the frames its sample header
//   stands for;
// - a camera's pictures each last one period of its frame rate, so the last
//   lasts at most twice the longest before it, unless another track's
//   records show that the recording ran that long.
std::string checkRecords(const RecoveryFile& recovery, int fd, const MovieData& data, int32_t videoTimeScale)
{
    const auto scaleOf = [&](const TrackRecord& t) {
        return t.kind == TrackRecord::Kind::Video ? double(videoTimeScale) : double(t.sampleRate);
    };
    // Where each track's last record begins in its media, and the latest of
    // these in seconds.
    std::vector<uint64_t> lastStart(recovery.tracks.size());
    double vouched = 0;
    for (size_t i = 0; i < recovery.tracks.size(); ++i) {
        const TrackRecord& t = recovery.tracks[i];
        const double scale = scaleOf(t);
        if (t.samples.empty() || t.description.size() < sizeof(SampleDescription) || !(scale > 0))
            continue;
        uint64_t end = 0;               // in the media, of the samples before the record
        int64_t placedEnd = INT64_MIN;  // in the movie, of the samples before the record
        for (const TrackRecord::Samples& s : t.samples) {
            if (s.offset < placedEnd)
                return recordPlace(t, s) + " places its samples at byte " + std::to_string(s.offset) +
                       " of the movie, before the track's samples before them end (at byte " +
                       std::to_string(placedEnd) + ")";
            // The record holds the low 32 bits of its time.
            if (s.decodeTime != uint32_t(end))
                return recordPlace(t, s) + " begins its samples at " + secondsText(s.decodeTime / scale) +
                       " of the track, where the samples before them end at " + secondsText(double(end) / scale);
            const uint32_t first = t.samples.front().duration;
            if (t.kind == TrackRecord::Kind::Sound && s.duration != first)
                return recordPlace(t, s) + " has sound samples of " + secondsText(s.duration / scale) +
                       " each, where the track's first record has samples of " + secondsText(first / scale);
            lastStart[i] = end;
            end += uint64_t(s.count) * s.duration;
            placedEnd = endOf(s.offset, uint64_t(s.count) * s.size);
        }
        vouched = std::max(vouched, double(lastStart[i]) / scale);
    }
    // The tracks share the movie's data, each sample written once: no two
    // records place their samples over each other (a track's last record,
    // which no record of its own track follows, may still reach over those
    // of other tracks that came after it).
    struct Placed {
        int64_t begin, end;
        const TrackRecord* track;
        const TrackRecord::Samples* samples;
    };
    std::vector<Placed> placed;
    for (const TrackRecord& t : recovery.tracks)
        if (t.description.size() >= sizeof(SampleDescription))
            for (const TrackRecord::Samples& s : t.samples)
                if (uint64_t(s.count) * s.size > 0)
                    placed.push_back({s.offset, endOf(s.offset, uint64_t(s.count) * s.size), &t, &s});
    std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) { return a.begin < b.begin; });
    for (size_t k = 1; k < placed.size(); ++k) {
        const Placed &a = placed[k - 1], &b = placed[k];
        if (a.end > b.begin)
            return recordPlace(*a.track, *a.samples) + " and " + recordPlace(*b.track, *b.samples) +
                   " place their samples over each other in the movie (at bytes " + std::to_string(a.begin) + " to " +
                   std::to_string(a.end) + " and " + std::to_string(b.begin) + " to " + std::to_string(b.end) + ")";
    }
    for (size_t i = 0; i < recovery.tracks.size(); ++i) {
        const TrackRecord& t = recovery.tracks[i];
        if (t.kind != TrackRecord::Kind::Video || t.samples.empty() || t.description.size() < sizeof(SampleDescription))
            continue;
        const TrackRecord::Samples& last = t.samples.back();
        const double scale = scaleOf(t);
        if (isOwnFormat(t)) {
            // The sample header, where the picture lies in the movie's data
            // (else the match with the movie tells what is wrong).
            uint8_t head[13];
            if (last.offset < data.begin || last.size < sizeof head || last.offset > data.end - int64_t(sizeof head) ||
                ::pread(fd, head, sizeof head, last.offset) != ssize_t(sizeof head) ||
                std::memcmp(head, kOwnMagic, sizeof kOwnMagic) != 0)
                continue;
            const uint32_t rate = le32(head + 5), frames = le32(head + 9);
            if (rate > 0 && last.duration > uint64_t(frames) * kOwnTimeScale / rate)
                return recordPlace(t, last) + " has a picture of " + secondsText(last.duration / scale) +
                       ", where the picture stands for " + std::to_string(frames) + " frames at " +
                       std::to_string(rate) + " a second";
            continue;
        }
        if (t.samples.size() < 2)
            continue;  // nothing in the file to hold its one record to
        uint32_t longest = 0;
        for (size_t k = 0; k + 1 < t.samples.size(); ++k)
            longest = std::max(longest, t.samples[k].duration);
        const double start = double(lastStart[i]), count = double(last.count);
        if (start + count * last.duration > std::max(vouched * scale, start + count * 2.0 * longest))
            return recordPlace(t, last) + ", the track's last, has pictures of " + secondsText(last.duration / scale) +
                   " each, where those before it last at most " + secondsText(longest / scale) +
                   " and the file's records reach " + secondsText(vouched);
    }
    return std::string();
}

// ---- what the tracks' headers and sample descriptions say ----------------

std::string channelsText(uint32_t channels)
{
    return std::to_string(channels) + (channels == 1 ? " channel" : " channels");
}

std::string framesText(uint32_t frames)
{
    return std::to_string(frames) + (frames == 1 ? " frame" : " frames");
}

std::string sizeText(uint32_t width, uint32_t height)
{
    return std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

// The bits of a codec's settings, first bit first. Reading past the end
// gives zeros and marks the reader as overrun.
class Bits {
public:
    Bits(const uint8_t* bytes, size_t size) : m_bytes(bytes), m_size(size) {}
    uint32_t u(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            v <<= 1;
            if (m_at < m_size * 8)
                v |= (m_bytes[m_at / 8] >> (7 - m_at % 8)) & 1u;
            else
                m_overrun = true;
            ++m_at;
        }
        return v;
    }
    // Exp-Golomb codes; a code longer than 32 bits overruns.
    uint32_t ue()
    {
        int zeros = 0;
        while (u(1) == 0 && !m_overrun)
            if (++zeros > 31) {
                m_overrun = true;
                return 0;
            }
        return zeros == 0 ? 0 : uint32_t((uint64_t(1) << zeros) - 1 + u(zeros));
    }
    int32_t se()
    {
        const uint32_t k = ue();
        return (k & 1) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
    }
    bool overrun() const { return m_overrun; }
    size_t left() const { return m_at < m_size * 8 ? m_size * 8 - m_at : 0; }

private:
    const uint8_t* m_bytes;
    size_t m_size;
    size_t m_at = 0;
    bool m_overrun = false;
};

using Bytes = std::vector<uint8_t>;

// The body of the first atom of `type` among the atoms that fill `in`, and
// inside a "wave" atom among them; false when there is none or the atoms do
// not fill it.
bool findAtom(const uint8_t* in, size_t size, const char* type, Bytes* body)
{
    for (size_t at = 0; at + 8 <= size;) {
        const uint32_t length = qtfile::readBE32(in + at);
        if (length < 8 || length > size - at)
            return false;
        if (std::memcmp(in + at + 4, type, 4) == 0) {
            body->assign(in + at + 8, in + at + length);
            return true;
        }
        if (std::memcmp(in + at + 4, "wave", 4) == 0 && findAtom(in + at + 8, length - 8, type, body))
            return true;
        at += length;
    }
    return false;
}

// The stream's object type and decoder settings (the decoder-specific
// information descriptor) of an "esds" atom's body.
bool decoderSettings(const Bytes& esds, uint8_t* objectType, Bytes* settings)
{
    // A descriptor: its tag, then its length in up to four bytes of seven
    // bits each.
    size_t at = 4;  // version and flags
    const auto descriptor = [&](uint8_t tag, size_t* length) {
        if (at >= esds.size() || esds[at++] != tag)
            return false;
        *length = 0;
        for (int i = 0; i < 4; ++i) {
            if (at >= esds.size())
                return false;
            const uint8_t b = esds[at++];
            *length = *length << 7 | (b & 0x7Fu);
            if ((b & 0x80) == 0)
                return *length <= esds.size() - at;
        }
        return false;
    };
    size_t length = 0;
    if (!descriptor(0x03, &length) || length < 3)
        return false;
    const uint8_t flags = esds[at + 2];
    at += 3;
    if (flags & 0x80)  // depends on another stream
        at += 2;
    if ((flags & 0x40) && at < esds.size())  // a URL
        at += 1 + esds[at];
    if (flags & 0x20)  // a clock reference stream
        at += 2;
    if (!descriptor(0x04, &length) || length < 13)
        return false;
    *objectType = esds[at];
    at += 13;
    if (!descriptor(0x05, &length))
        return false;
    settings->assign(esds.begin() + long(at), esds.begin() + long(at + length));
    return true;
}

// What the settings of a picture codec give: the picture size, whether the
// pixels are square, and for H.264 the most pictures decoded before a picture
// that may be shown after it.
struct PictureSettings {
    uint32_t width = 0, height = 0;
    bool square = true;
    uint32_t reorder = 16;
};

// What the video object layer header among MPEG-4 Visual decoder settings
// gives; false when there is none or it is not whole.
bool mpeg4Settings(const Bytes& settings, PictureSettings* out)
{
    for (size_t at = 0; at + 4 <= settings.size(); ++at) {
        if (settings[at] != 0 || settings[at + 1] != 0 || settings[at + 2] != 1 || (settings[at + 3] & 0xF0) != 0x20)
            continue;
        Bits b(settings.data() + at + 4, settings.size() - at - 4);
        b.u(1);  // random accessible
        b.u(8);  // object type
        uint32_t verid = 1;
        if (b.u(1)) {
            verid = b.u(4);
            b.u(3);  // priority
        }
        const uint32_t aspect = b.u(4);
        if (aspect == 15) {
            const uint32_t pixelWidth = b.u(8), pixelHeight = b.u(8);
            out->square = pixelWidth != 0 && pixelWidth == pixelHeight;
        } else {
            out->square = aspect == 1;
        }
        if (b.u(1)) {  // control parameters
            b.u(3);    // chroma format, low delay
            if (b.u(1))
                b.u(79);  // buffer parameters with their markers
        }
        const uint32_t shape = b.u(2);
        if (shape == 3 && verid != 1)
            b.u(4);
        bool markers = b.u(1) == 1;
        const uint32_t resolution = b.u(16);
        markers = markers && b.u(1) == 1;
        if (b.u(1)) {  // a fixed rate: the increment in as many bits as the resolution needs
            int bits = 1;
            while (bits < 16 && (1u << bits) < resolution)
                ++bits;
            b.u(bits);
        }
        if (shape != 0)
            return false;  // not a rectangle of a given size
        markers = markers && b.u(1) == 1;
        out->width = b.u(13);
        markers = markers && b.u(1) == 1;
        out->height = b.u(13);
        markers = markers && b.u(1) == 1;
        return markers && !b.overrun();
    }
    return false;
}

// The bytes of an H.264 unit without its emulation prevention bytes (a 3
// after two zeros).
Bytes unescaped(const uint8_t* unit, size_t size)
{
    Bytes out;
    out.reserve(size);
    int zeros = 0;
    for (size_t i = 0; i < size; ++i) {
        if (zeros >= 2 && unit[i] == 3) {
            zeros = 0;
            continue;
        }
        out.push_back(unit[i]);
        zeros = unit[i] == 0 ? zeros + 1 : 0;
    }
    return out;
}

void skipHrd(Bits& b)
{
    const uint32_t count = b.ue() + 1;
    b.u(8);  // bit rate and buffer size scales
    for (uint32_t i = 0; i < count && i < 32 && !b.overrun(); ++i) {
        b.ue();
        b.ue();
        b.u(1);
    }
    b.u(20);
}

// What the first sequence parameter set of an "avcC" atom's body gives. The
// atom holds its parameter sets whole, at least one of each kind, and says
// that the samples' units lie behind 4-byte lengths, as the samples are
// matched with the movie; the profile and level it names are those of its
// first sequence parameter set.
bool h264Settings(const Bytes& avcC, PictureSettings* out)
{
    if (avcC.size() < 7 || avcC[0] != 1 || (avcC[4] & 3) != 3)
        return false;
    size_t at = 5;
    size_t first = 0, firstLength = 0;
    for (const uint8_t type : {7, 8}) {
        const size_t count = type == 7 ? avcC[at++] & 0x1Fu : at < avcC.size() ? avcC[at++] : 0;
        if (count == 0)
            return false;
        for (size_t i = 0; i < count; ++i) {
            if (at + 2 > avcC.size())
                return false;
            const size_t length = size_t(avcC[at]) << 8 | avcC[at + 1];
            at += 2;
            if (length < (type == 7 ? 4u : 2u) || length > avcC.size() - at || (avcC[at] & 0x1F) != type)
                return false;
            if (type == 7 && i == 0) {
                first = at;
                firstLength = length;
            }
            at += length;
        }
    }
    if (!std::equal(avcC.begin() + 1, avcC.begin() + 4, avcC.begin() + long(first) + 1))
        return false;
    const Bytes sps = unescaped(avcC.data() + first + 1, firstLength - 1);
    Bits b(sps.data(), sps.size());
    const uint32_t profile = b.u(8);
    b.u(16);  // constraints and level
    b.ue();   // its number
    uint32_t chroma = 1;
    bool separatePlanes = false;
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
        profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134 ||
        profile == 135) {
        chroma = b.ue();
        if (chroma == 3)
            separatePlanes = b.u(1) != 0;
        b.ue();  // bit depths
        b.ue();
        b.u(1);
        if (b.u(1)) {  // scaling matrices
            for (int i = 0; i < (chroma != 3 ? 8 : 12) && !b.overrun(); ++i) {
                if (!b.u(1))
                    continue;
                int last = 8, next = 8;
                for (int j = 0; j < (i < 6 ? 16 : 64) && !b.overrun(); ++j) {
                    if (next != 0)
                        next = (last + b.se() + 256) % 256;
                    last = next == 0 ? last : next;
                }
            }
        }
    }
    b.ue();  // frame number bits
    const uint32_t orderType = b.ue();
    if (orderType == 0) {
        b.ue();
    } else if (orderType == 1) {
        b.u(1);
        b.se();
        b.se();
        const uint32_t cycle = b.ue();
        for (uint32_t i = 0; i < cycle && i < 256 && !b.overrun(); ++i)
            b.se();
    }
    b.ue();  // reference frames
    b.u(1);
    const uint32_t widthInBlocks = b.ue() + 1, heightInUnits = b.ue() + 1;
    const uint32_t framesOnly = b.u(1);
    if (!framesOnly)
        b.u(1);
    b.u(1);
    uint32_t left = 0, right = 0, top = 0, bottom = 0;
    if (b.u(1)) {
        left = b.ue();
        right = b.ue();
        top = b.ue();
        bottom = b.ue();
    }
    const uint32_t chromaType = separatePlanes ? 0 : chroma;
    const uint32_t unitX = chromaType == 0 || chromaType == 3 ? 1 : 2;
    const uint32_t unitY = (chromaType == 1 ? 2 : 1) * (2 - framesOnly);
    const uint64_t width = uint64_t(widthInBlocks) * 16, height = uint64_t(heightInUnits) * 16 * (2 - framesOnly);
    const uint64_t cropX = uint64_t(unitX) * (uint64_t(left) + right),
                   cropY = uint64_t(unitY) * (uint64_t(top) + bottom);
    if (b.overrun() || cropX >= width || cropY >= height || width - cropX > 0xFFFF || height - cropY > 0xFFFF)
        return false;
    out->width = uint32_t(width - cropX);
    out->height = uint32_t(height - cropY);
    if (b.u(1)) {  // the stream's usability information
        if (b.u(1)) {
            const uint32_t aspect = b.u(8);
            if (aspect == 255) {
                const uint32_t pixelWidth = b.u(16), pixelHeight = b.u(16);
                out->square = pixelWidth != 0 && pixelWidth == pixelHeight;
            } else {
                out->square = aspect <= 1;  // unsaid, or square
            }
        }
        if (b.u(1))
            b.u(1);
        if (b.u(1)) {
            b.u(4);
            if (b.u(1))
                b.u(24);
        }
        if (b.u(1)) {
            b.ue();
            b.ue();
        }
        if (b.u(1))
            b.u(65);
        const bool nalHrd = b.u(1) != 0;
        if (nalHrd)
            skipHrd(b);
        const bool vclHrd = b.u(1) != 0;
        if (vclHrd)
            skipHrd(b);
        if (nalHrd || vclHrd)
            b.u(1);
        b.u(1);
        if (b.u(1)) {  // restrictions, the reordering among them
            b.u(1);
            for (int i = 0; i < 4; ++i)
                b.ue();
            const uint32_t reorder = b.ue();
            b.ue();
            if (!b.overrun())
                out->reorder = reorder;
        }
    }
    return true;
}

// The picture size a JPEG image's frame header gives, from the image's first
// bytes.
bool jpegPictureSize(const Bytes& head, uint32_t* width, uint32_t* height)
{
    if (head.size() < 4 || head[0] != 0xFF || head[1] != 0xD8)
        return false;
    for (size_t at = 2; at + 4 <= head.size();) {
        if (head[at] != 0xFF)
            return false;
        const uint8_t marker = head[at + 1];
        if (marker == 0xFF) {
            ++at;  // fill
            continue;
        }
        const size_t length = size_t(head[at + 2]) << 8 | head[at + 3];
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (length < 8 || at + 9 > head.size())
                return false;
            *height = uint32_t(head[at + 5]) << 8 | head[at + 6];
            *width = uint32_t(head[at + 7]) << 8 | head[at + 8];
            return true;
        }
        if (marker == 0xDA || marker == 0xD9 || length < 2)
            return false;  // the picture's data, or its end, before its frame header
        at += 2 + length;
    }
    return false;
}

// The audio object type, rate, channels and frames a packet that AAC decoder
// settings give (for low-complexity AAC the rate of the added spectral band
// when its extension says it is present); false when they are not whole.
bool aacSettings(const Bytes& settings, uint32_t* type, uint32_t* rate, uint32_t* channels, uint32_t* frames)
{
    static const uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                        22050, 16000, 12000, 11025, 8000,  7350};
    static const uint32_t kChannels[8] = {0, 1, 2, 3, 4, 5, 6, 8};
    Bits b(settings.data(), settings.size());
    const auto objectType = [&b] {
        const uint32_t type = b.u(5);
        return type == 31 ? 32 + b.u(6) : type;
    };
    const auto sampleRate = [&b]() -> uint32_t {
        const uint32_t index = b.u(4);
        return index == 15 ? b.u(24) : index < 13 ? kRates[index] : 0;
    };
    *type = objectType();
    *rate = sampleRate();
    const uint32_t configuration = b.u(4);
    *channels = configuration < 8 ? kChannels[configuration] : 0;
    *frames = 0;
    if (*type == 2) {
        // The general settings (no extension of their own at this type),
        // then a signalled extension.
        *frames = b.u(1) ? 960 : 1024;
        if (b.u(1))
            b.u(14);
        if (b.u(1))
            return false;
        if (!b.overrun() && b.left() >= 16 && b.u(11) == 0x2B7 && objectType() == 5 && b.u(1))
            *rate = sampleRate();
    }
    return !b.overrun();
}

// What an Apple Lossless "alac" atom's body gives.
bool alacSettings(const Bytes& alac, uint32_t* rate, uint32_t* channels, uint32_t* frames, uint32_t* bits)
{
    if (alac.size() < 28)
        return false;
    *frames = qtfile::readBE32(alac.data() + 4);
    *bits = alac[9];
    *channels = alac[13];
    *rate = qtfile::readBE32(alac.data() + 24);
    return true;
}

std::string matrixText(const int32_t m[9])
{
    std::string text;
    for (int i = 0; i < 9; ++i) {
        char value[32];
        std::snprintf(value, sizeof value, "%.6g", m[i] / (i % 3 == 2 ? 1073741824.0 : 65536.0));
        text += std::string(i == 0 ? "" : i % 3 == 0 ? "; " : " ") + value;
    }
    return "[" + text + "]";
}

// The recorder's track matrices: the identity, and for a screen stored bottom
// row first the flip of the track's height.
bool isRecordersMatrix(const TrackRecord& t)
{
    const int32_t identity[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
    int32_t flip[9] = {0x10000, 0, 0, 0, -0x10000, 0, 0, 0, 0x40000000};
    flip[7] = t.height <= 0x7FFF ? int32_t(t.height << 16) : 0;
    return std::equal(t.matrix, t.matrix + 9, identity) ||
           (t.height <= 0x7FFF && std::equal(t.matrix, t.matrix + 9, flip));
}

// Why the times at which a video track shows its pictures cannot be a
// recording's; empty when they can. The records hang together (checkRecords):
// the decode times follow from their durations. A picture is shown when it
// is decoded, but for H.264, whose pictures are shown within the track's time
// (and up to 16 pictures after it), no two at once, and each overtaken by no
// more pictures decoded before it than its settings say.
std::string checkDisplayTimes(const TrackRecord& t, bool reorders, uint32_t reorder, double scale)
{
    // Times as far as 64 bits go: a damaged offset may reach any of them.
    const auto plus = [](int64_t a, int64_t b) {
        int64_t sum;
        return __builtin_add_overflow(a, b, &sum) ? (b < 0 ? INT64_MIN : INT64_MAX) : sum;
    };
    struct Shown {
        int64_t at;
        size_t record;
    };
    std::vector<Shown> shown;
    int64_t decode = 0;
    for (const TrackRecord::Samples& s : t.samples) {
        if (!reorders && s.displayOffset != 0)
            return recordPlace(t, s) + " shows its picture at " +
                   secondsText(double(plus(decode, s.displayOffset)) / scale) + ", where it is decoded at " +
                   secondsText(double(decode) / scale) + ": pictures of its format are shown as they are decoded";
        shown.push_back({plus(decode, s.displayOffset), shown.size()});
        decode = plus(decode, int64_t(uint64_t(s.count) * s.duration));
    }
    if (!reorders)
        return std::string();
    // The pictures the encoder still held when the recorder was killed are
    // decoded after the last in the file, and a picture in the file may be
    // shown after them: at most 16 (all an H.264 decoder keeps).
    uint32_t longest = 0;
    for (const TrackRecord::Samples& s : t.samples)
        longest = std::max(longest, s.duration);
    const int64_t end = plus(decode, 16 * int64_t(longest));
    for (size_t k = 0; k < t.samples.size(); ++k) {
        const TrackRecord::Samples& s = t.samples[k];
        const int64_t last = plus(shown[k].at, int64_t(std::max<uint32_t>(s.count, 1) - 1) * int64_t(s.duration));
        if (shown[k].at < 0 || last >= end)
            return recordPlace(t, s) + " shows its picture at " + secondsText(double(shown[k].at) / scale) +
                   ", outside the track's time (from 0 s to " + secondsText(double(decode) / scale) +
                   ", and 16 pictures after it)";
    }
    std::vector<Shown> inOrder = shown;
    std::sort(inOrder.begin(), inOrder.end(),
              [](const Shown& a, const Shown& b) { return a.at < b.at || (a.at == b.at && a.record < b.record); });
    for (size_t i = 1; i < inOrder.size(); ++i)
        if (inOrder[i].at == inOrder[i - 1].at)
            return recordPlace(t, t.samples[inOrder[i].record]) + " shows its picture at " +
                   secondsText(double(inOrder[i].at) / scale) + ", as " +
                   recordPlace(t, t.samples[inOrder[i - 1].record]) + " does";
    // For each picture, those decoded before it that are shown after it:
    // counted over a tree of the places in showing order.
    std::vector<size_t> rank(shown.size());
    for (size_t i = 0; i < inOrder.size(); ++i)
        rank[inOrder[i].record] = i;
    std::vector<uint32_t> tree(shown.size() + 1);
    for (size_t k = 0; k < shown.size(); ++k) {
        uint64_t before = 0;  // of the pictures decoded before it, those shown before it
        for (size_t i = rank[k]; i > 0; i -= i & (~i + 1))
            before += tree[i];
        const uint64_t overtaking = k - before;
        if (overtaking > reorder)
            return recordPlace(t, t.samples[k]) + " shows its picture at " + secondsText(double(shown[k].at) / scale) +
                   ", before " + std::to_string(overtaking) +
                   " pictures decoded before it, where the track's H.264 settings let at most " +
                   std::to_string(reorder) + " overtake a picture";
        for (size_t i = rank[k] + 1; i <= shown.size(); i += i & (~i + 1))
            ++tree[i];
    }
    return std::string();
}

// Why a video track's header and sample description cannot be a recording's;
// empty when they can. Its matrix is one the recorder writes, and the picture
// size is the same in the file's header, the track's header, its sample
// description and its codec's settings (MPEG-4 Visual, H.264) or first
// picture (JPEG); the own format's pictures are held to the track's size as
// the movie is matched.
std::string checkPictureTrack(const RecoveryFile& recovery, const TrackRecord& t, int fd, const MovieData& data,
                              int32_t videoTimeScale)
{
    if (t.description.size() < sizeof(ImageDescription))
        return descriptionPlace(t) + " is " + std::to_string(t.description.size()) +
               " bytes long, too short for a picture's";
    ImageDescription d;
    std::memcpy(&d, t.description.data(), sizeof d);
    if (!isRecordersMatrix(t))
        return headerPlace(t) + " gives the track the matrix " + matrixText(t.matrix) +
               ", which the recorder does not write";
    const std::string trackSize = ", where the track is " + sizeText(t.width, t.height);
    if (recovery.width != t.width || recovery.height != t.height)
        return "its header gives the movie pictures of " + sizeText(recovery.width, recovery.height) + ", where " +
               headerPlace(t) + " gives " + sizeText(t.width, t.height);
    if (uint32_t(uint16_t(d.width)) != t.width || uint32_t(uint16_t(d.height)) != t.height)
        return descriptionPlace(t) + " has pictures of " + sizeText(uint16_t(d.width), uint16_t(d.height)) + trackSize;
    const Coding coding = codingOf(t);
    const uint8_t* extensions = t.description.data() + sizeof d;
    const size_t extensionSize = t.description.size() - sizeof d;
    PictureSettings settings;
    std::string codec;
    if (coding == Coding::Mpeg4) {
        codec = "MPEG-4 Visual";
        Bytes esds, decoder;
        uint8_t objectType = 0;
        if (!findAtom(extensions, extensionSize, "esds", &esds) || !decoderSettings(esds, &objectType, &decoder) ||
            objectType != 0x20 || !mpeg4Settings(decoder, &settings))
            return descriptionPlace(t) + " holds no whole MPEG-4 Visual settings (a video object layer header)";
    } else if (coding == Coding::H264) {
        codec = "H.264";
        Bytes avcC;
        if (!findAtom(extensions, extensionSize, "avcC", &avcC) || !h264Settings(avcC, &settings))
            return descriptionPlace(t) + " holds no whole H.264 settings (parameter sets)";
    } else if (coding == Coding::Jpeg && !t.samples.empty()) {
        // The first picture's frame header, where the picture lies in the
        // movie's data (else the match with the movie tells what is wrong).
        const TrackRecord::Samples& first = t.samples.front();
        Bytes head(std::min<uint32_t>(first.size, 4096));
        uint32_t width = 0, height = 0;
        if (first.offset >= data.begin && first.offset <= data.end - int64_t(head.size()) &&
            ::pread(fd, head.data(), head.size(), first.offset) == ssize_t(head.size()) &&
            jpegPictureSize(head, &width, &height) && (width != t.width || height != t.height))
            return "the first picture of its picture track " + std::to_string(t.number) + " (at byte " +
                   std::to_string(first.offset) + " of the movie) is a JPEG image of " + sizeText(width, height) +
                   trackSize;
    }
    if (!codec.empty() && (settings.width != t.width || settings.height != t.height))
        return "the " + codec + " settings in " + descriptionPlace(t) + " give pictures of " +
               sizeText(settings.width, settings.height) + trackSize;
    if (!codec.empty() && !settings.square)
        return "the " + codec + " settings in " + descriptionPlace(t) +
               " give pictures whose pixels are not square, where the recorder's are";
    return checkDisplayTimes(t, coding == Coding::H264, settings.reorder, double(videoTimeScale));
}

// Why a sound track's header and sample description cannot be a recording's;
// empty when they can. The rate and channels of the track's header are those
// of its sample description and of its codec's settings (low-complexity AAC,
// Apple Lossless, which name the format first); uncompressed sound has the
// header's sample size and samples of the size its records give, Apple
// Lossless the depth the recorder's encoder gives that size, and packets last
// as long as the records say.
std::string checkSoundTrack(const TrackRecord& t)
{
    const size_t size = t.description.size();
    SoundDescription d{};
    if (size >= sizeof d)
        std::memcpy(&d, t.description.data(), sizeof d);
    const size_t fixed = d.version == 0   ? sizeof(SoundDescription)
                         : d.version == 1 ? sizeof(SoundDescriptionV1)
                         : d.version == 2 ? sizeof(SoundDescriptionV2)
                                          : SIZE_MAX;
    if (size < sizeof d || size < fixed)
        return descriptionPlace(t) + " is not a sound description of its version " + std::to_string(d.version);
    const bool pcm = d.dataFormat == kAudioFormatLinearPCM || d.dataFormat == FourCC("twos") ||
                     d.dataFormat == FourCC("sowt") || d.dataFormat == FourCC("raw ");
    double rate = 0;
    uint32_t channels = 0, bits = 0, framesPerPacket = 0, bytesPerPacket = 0;
    if (d.version == 2) {
        SoundDescriptionV2 v2;
        std::memcpy(&v2, t.description.data(), sizeof v2);
        rate = v2.audioSampleRate;
        channels = v2.numAudioChannels;
        bits = v2.constBitsPerChannel;
        framesPerPacket = v2.constLPCMFramesPerAudioPacket;
        bytesPerPacket = v2.constBytesPerAudioPacket;
    } else {
        rate = d.sampleRate / 65536.0;
        channels = uint32_t(uint16_t(d.numChannels));
        if (d.version == 1) {
            SoundDescriptionV1 v1;
            std::memcpy(&v1, t.description.data(), sizeof v1);
            framesPerPacket = v1.samplesPerPacket;
        } else {
            bits = uint32_t(uint16_t(d.sampleSize));
            framesPerPacket = 1;
            bytesPerPacket = bits / 8 * channels;
        }
    }
    const std::string header = ", where " + headerPlace(t) + " gives ";
    char rateText[32];
    std::snprintf(rateText, sizeof rateText, "%.10g Hz", rate);
    if (rate != double(t.sampleRate))
        return descriptionPlace(t) + " has sound of " + rateText + header + std::to_string(t.sampleRate) + " Hz";
    if (channels != t.channels)
        return descriptionPlace(t) + " has sound of " + channelsText(channels) + header + channelsText(t.channels);
    const std::string packets = t.samples.empty() ? std::string() : std::to_string(t.samples.front().duration);
    if (pcm) {
        if (bits != t.bitsPerSample)
            return descriptionPlace(t) + " has samples of " + std::to_string(bits) + " bits" + header +
                   std::to_string(t.bitsPerSample) + " bits";
        if (framesPerPacket != 1 || bytesPerPacket != bits / 8 * channels)
            return descriptionPlace(t) + " has packets of " + framesText(framesPerPacket) + " of " +
                   std::to_string(bytesPerPacket) + " bytes, where uncompressed sound has packets of one frame of " +
                   std::to_string(bits / 8 * channels) + " bytes";
        for (const TrackRecord::Samples& s : t.samples)
            if (s.size != bytesPerPacket || s.duration != 1)
                return recordPlace(t, s) + " has frames of " + std::to_string(s.size) + " bytes lasting " +
                       std::to_string(s.duration) + " each, where " + descriptionPlace(t) + " gives frames of " +
                       std::to_string(bytesPerPacket) + " bytes";
        return std::string();
    }
    if (d.version != 0 && !t.samples.empty() && framesPerPacket != t.samples.front().duration)
        return descriptionPlace(t) + " has packets of " + framesText(framesPerPacket) +
               ", where its records' packets are " + packets + " frames long";
    const uint8_t* extensions = t.description.data() + fixed;
    const size_t extensionSize = size - fixed;
    // Codec settings in a "wave" atom follow an atom that names the format.
    Bytes wave;
    if (findAtom(extensions, extensionSize, "wave", &wave) &&
        (wave.size() < 12 || qtfile::readBE32(wave.data()) != 12 || std::memcmp(wave.data() + 4, "frma", 4) != 0 ||
         qtfile::readBE32(wave.data() + 8) != d.dataFormat))
        return "the codec settings in " + descriptionPlace(t) + " do not begin by naming its format";
    uint32_t codecRate = 0, codecChannels = 0;
    std::string codec;
    if (d.dataFormat == FourCC("mp4a")) {
        codec = "AAC";
        Bytes esds, settings;
        uint8_t objectType = 0;
        uint32_t audioType = 0, frames = 0;
        if (!findAtom(extensions, extensionSize, "esds", &esds) || !decoderSettings(esds, &objectType, &settings) ||
            objectType != 0x40 || !aacSettings(settings, &audioType, &codecRate, &codecChannels, &frames))
            return descriptionPlace(t) + " holds no whole AAC settings";
        if (audioType != 2)
            return "the AAC settings in " + descriptionPlace(t) + " are of audio object type " +
                   std::to_string(audioType) + ", where the recorder's AAC is of type 2 (low complexity)";
        if (!t.samples.empty() && frames != t.samples.front().duration)
            return "the AAC settings in " + descriptionPlace(t) + " give packets of " + framesText(frames) +
                   ", where its records' packets are " + packets + " frames long";
    } else if (d.dataFormat == kAudioFormatAppleLossless) {
        codec = "Apple Lossless";
        Bytes alac;
        uint32_t frames = 0, sampleBits = 0;
        if (!findAtom(extensions, extensionSize, "alac", &alac) ||
            !alacSettings(alac, &codecRate, &codecChannels, &frames, &sampleBits))
            return descriptionPlace(t) + " holds no whole Apple Lossless settings";
        if (!t.samples.empty() && frames != t.samples.front().duration)
            return "the Apple Lossless settings in " + descriptionPlace(t) + " give packets of " + framesText(frames) +
                   ", where its records' packets are " + packets + " frames long";
        // The recorder's encoder keeps 16-bit samples in 16 bits, deeper
        // ones in 24.
        const uint32_t depth = t.bitsPerSample > 16 ? 24 : 16;
        if (sampleBits != depth)
            return "the Apple Lossless settings in " + descriptionPlace(t) + " give samples of " +
                   std::to_string(sampleBits) + " bits, where the recorder stores " + std::to_string(t.bitsPerSample) +
                   "-bit samples in " + std::to_string(depth);
    } else {
        return std::string();
    }
    if (codecRate != t.sampleRate)
        return "the " + codec + " settings in " + descriptionPlace(t) + " give sound of " + std::to_string(codecRate) +
               " Hz" + header + std::to_string(t.sampleRate) + " Hz";
    if (codecChannels != t.channels)
        return "the " + codec + " settings in " + descriptionPlace(t) + " give sound of " +
               channelsText(codecChannels) + header + channelsText(t.channels);
    return std::string();
}

// Why the tracks' headers and sample descriptions cannot be those of a
// recording; empty when they can.
std::string checkTracks(const RecoveryFile& recovery, int fd, const MovieData& data, int32_t videoTimeScale)
{
    for (const TrackRecord& t : recovery.tracks) {
        if (t.description.size() < sizeof(SampleDescription))
            continue;
        const std::string why = t.kind == TrackRecord::Kind::Video
                                    ? checkPictureTrack(recovery, t, fd, data, videoTimeScale)
                                    : checkSoundTrack(t);
        if (!why.empty())
            return why;
    }
    return std::string();
}

}  // namespace

namespace {

// A platform error number in words, for the messages.
std::string inWords(OSErr err)
{
    switch (err) {
    case dskFulErr:
        return "the disk is full";
    case permErr:
    case wrPermErr:
        return "permission denied";
    case dirNFErr:
        return "no such folder";
    case fnfErr:
        return "no such file";
    case bdNamErr:
        return "the name is not a file name";
    case memFullErr:
        return "out of memory";
    case ioErr:
        return "input/output error";
    default:
        return "error " + std::to_string(err);
    }
}

void check(OSErr err, const std::string& what)
{
    if (err != noErr)
        throw std::runtime_error(what + ": " + inWords(err));
}

std::string folderOf(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Why a file could not be made in the folder, in words: a folder on a
// file system mounted read-only is refused as any unwritable one is, and is
// named as what it is.
std::string whyNotMade(OSErr err, const std::string& folder)
{
    struct statvfs disk;
    if (err == permErr && ::statvfs(folder.c_str(), &disk) == 0 && (disk.f_flag & ST_RDONLY) != 0)
        return "read-only file system";
    return inWords(err);
}

// The movie being written, for a stop signal's handler, which removes it
// (unlink may be called there).
char g_unfinished[PATH_MAX];
volatile sig_atomic_t g_haveUnfinished = 0;

void setUnfinished(const std::string& path)
{
    g_haveUnfinished = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (path.empty() || path.size() >= sizeof g_unfinished)
        return;
    std::memcpy(g_unfinished, path.c_str(), path.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_haveUnfinished = 1;
}

extern "C" void endOnStopSignal(int signal)
{
    if (g_haveUnfinished)
        ::unlink(g_unfinished);
    // The handler was reset to the default action on entry: the process ends
    // by the signal, as it would have without the handler.
    ::raise(signal);
}

// Whether `name` is "PREFIX<pid>-<n>"; the pid when it is.
pid_t temporaryOwner(const std::string& name, const std::string& prefix)
{
    if (name.compare(0, prefix.size(), prefix) != 0)
        return 0;
    const std::string rest = name.substr(prefix.size());
    const std::string::size_type dash = rest.find('-');
    const auto digits = [](const std::string& s) {
        return !s.empty() && s.size() <= 9 && s.find_first_not_of("0123456789") == std::string::npos;
    };
    if (dash == std::string::npos || !digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1)))
        return 0;
    return pid_t(std::stol(rest.substr(0, dash)));
}

// Removes this user's temporaries of earlier runs to the same output whose
// process is gone (killed, or a machine that went down): the process id in
// the name tells. A temporary of a run that still goes on stays; one with
// this process's own id is an earlier process's, as this one has made none
// yet.
void removeLeftTemporaries(const std::string& folder, const std::string& prefix)
{
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        const pid_t owner = temporaryOwner(name, prefix);
        if (owner <= 0)
            continue;
        const bool gone = owner == ::getpid() || (::kill(owner, 0) != 0 && errno == ESRCH);
        const std::string path = folder + "/" + name;
        struct stat info;
        if (!gone || ::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
            continue;
        if (::unlink(path.c_str()) == 0)
            std::fprintf(stderr, "movie-recover: removed %s, left by an earlier run (process %d) that was stopped\n",
                         path.c_str(), int(owner));
    }
    ::closedir(dir);
}

// The new movie while it is written: a file of its own beside the output,
// removed unless it was moved into the output's place, also when a stop
// signal ends the process.
class TemporaryMovie {
public:
    explicit TemporaryMovie(const std::string& outputPath) : m_output(outputPath)
    {
        const std::string folder = folderOf(outputPath);
        struct stat info;
        if (::stat(folder.c_str(), &info) != 0)
            throw std::runtime_error("cannot write the movie " + outputPath + ": its folder " + folder + ": " +
                                     std::strerror(errno));
        if (!S_ISDIR(info.st_mode))
            throw std::runtime_error("cannot write the movie " + outputPath + ": " + folder + " is not a folder");
        const std::string name = outputPath.substr(outputPath.rfind('/') + 1);
        if (name.empty() || name == "." || name == "..")
            throw std::runtime_error("cannot write the movie " + outputPath + ": it names a folder, not a file");
        // A name that no other file has: the movie file is made with O_EXCL.
        const std::string prefix = "." + name.substr(0, 200) + ".rebuilding-";
        removeLeftTemporaries(folder, prefix);
        const std::string base = folder + "/" + prefix + std::to_string(::getpid());
        for (int n = 0; movie == nullptr; ++n) {
            const std::string path = base + "-" + std::to_string(n);
            FSSpec fileSpec{};
            OSErr err = NativePathNameToFSSpec(path.c_str(), &fileSpec, 0);
            if (err == noErr) {
                continue;  // taken
            }
            // Named for a stop signal before it exists: a signal while it is
            // made removes it too.
            setUnfinished(path);
            if (err == fnfErr)
                err = CreateMovieFile(&fileSpec, FourCC("TVOD"), smSystemScript, 0, &refNum, &movie);
            if (err == noErr) {
                m_path = path;
            } else {
                setUnfinished(std::string());
                if (err != dupFNErr || n > 1000)
                    throw std::runtime_error("cannot write the movie " + outputPath + " in " + folder + ": " +
                                             whyNotMade(err, folder));
            }
        }
    }
    ~TemporaryMovie()
    {
        if (movie != nullptr)
            DisposeMovie(movie);
        if (!m_path.empty())
            ::unlink(m_path.c_str());
        setUnfinished(std::string());
    }
    TemporaryMovie(const TemporaryMovie&) = delete;
    TemporaryMovie& operator=(const TemporaryMovie&) = delete;

    // Writes the header, closes the file, makes sure it is on the disk and
    // moves it into the output's place.
    void finish()
    {
        short resId = movieInDataForkResID;
        check(AddMovieResource(movie, refNum, &resId, nullptr), "cannot write the header of the movie " + m_output);
        check(CloseMovieFile(refNum), "cannot write the movie " + m_output);
        const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0) {
            const int error = errno;
            if (fd >= 0)
                ::close(fd);
            throw std::runtime_error("cannot write the movie " + m_output + ": " + std::strerror(error));
        }
        ::close(fd);
        if (::rename(m_path.c_str(), m_output.c_str()) != 0)
            throw std::runtime_error("cannot put the rebuilt movie at " + m_output + ": " + std::strerror(errno));
        setUnfinished(std::string());
        m_path.clear();
    }

    const std::string& path() const { return m_path; }

    short refNum = 0;
    Movie movie = nullptr;

private:
    std::string m_output;
    std::string m_path;
};

// Whether the movie's data after the last sample rebuilt (`after` bytes from
// `from` on) holds more than one sample. A killed recorder writes a sample's
// data before its record, so one sample, whole or cut, may lie there without
// a record; more means that records are missing (a cut or foreign recovery
// file). Own-format samples each begin with their sample header, so these are
// counted; for other formats one sample of each track is allowed, as each
// track writes from a thread of its own: as many bytes as each track's largest
// record.
bool moreThanOneSampleAfter(int fd, const RecoveryFile& recovery, int64_t from, int64_t after)
{
    if (after <= 0)
        return false;
    bool ownFormat = false;
    uint64_t bound = 0;
    for (const TrackRecord& t : recovery.tracks) {
        if (t.description.size() < sizeof(SampleDescription))
            continue;
        ownFormat = ownFormat || isOwnFormat(t);
        uint64_t largest = 0;
        for (const TrackRecord::Samples& s : t.samples)
            largest = std::max(largest, uint64_t(s.size) * s.count);
        bound += largest;
    }
    if (!ownFormat)
        return uint64_t(after) > bound;
    // A second sample header in what follows.
    std::vector<uint8_t> chunk(1 << 20);
    const size_t keep = sizeof kOwnMagic - 1;
    for (int64_t at = from + 1; at < from + after;) {
        const size_t want = size_t(std::min<int64_t>(int64_t(chunk.size()), from + after - at));
        const ssize_t got = ::pread(fd, chunk.data(), want, at);
        if (got <= 0)
            return true;
        const auto end = chunk.begin() + got;
        if (std::search(chunk.begin(), end, std::begin(kOwnMagic), std::end(kOwnMagic)) != end)
            return true;
        at += got > ssize_t(keep) ? got - ssize_t(keep) : got;
        if (got < ssize_t(want) || at + int64_t(keep) >= from + after)
            break;
    }
    return false;
}

}  // namespace

void removeUnfinishedMovieOnStopSignals()
{
    struct sigaction action {};
    action.sa_handler = endOnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

Outcome rebuildMovie(const std::string& recoveryPath, const std::string& moviePath, const std::string& outputPath,
                     int32_t videoTimeScale, const std::function<void(const std::string&)>& whileWriting)
{
    // The output must not be one of the inputs, whatever names or links
    // lead to them: writing it would destroy what is to be rebuilt.
    struct stat outInfo;
    if (::stat(outputPath.c_str(), &outInfo) == 0) {
        struct stat inInfo;
        for (const std::string& input : {recoveryPath, moviePath})
            if (::stat(input.c_str(), &inInfo) == 0 && sameFile(inInfo, outInfo))
                throw std::runtime_error("the rebuilt movie must not replace " + input + " (it is " + outputPath + ")");
    }
    const RecoveryFile recovery = readRecoveryFile(recoveryPath);
    const int source = ::open(moviePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0)
        throw std::runtime_error("cannot open the movie " + moviePath + ": " + std::strerror(errno));
    std::unique_ptr<int, void (*)(int*)> closeSource(new int(source), [](int* fd) {
        ::close(*fd);
        delete fd;
    });
    struct stat info;
    if (::fstat(source, &info) != 0)
        throw std::runtime_error("cannot read the movie " + moviePath + ": " + std::strerror(errno));
    const int64_t movieSize = info.st_size;
    const MovieData movieData = findMovieData(source, movieSize, moviePath);
    Outcome outcome;
    for (const TrackRecord& t : recovery.tracks)
        if (t.description.size() >= sizeof(SampleDescription))
            for (const TrackRecord::Samples& s : t.samples)
                outcome.describedSamples += s.count;
    std::string damage = checkRecords(recovery, source, movieData, videoTimeScale);
    if (damage.empty())
        damage = checkTracks(recovery, source, movieData, videoTimeScale);
    if (!damage.empty())
        throw std::runtime_error(recoveryPath + " is damaged: " + damage + "; nothing is written");
    const uint64_t firstUnmatched = matchMovie(recovery, source, movieData, &outcome);
    if (firstUnmatched == 0 && recovery.records > 0)
        throw std::runtime_error(recoveryPath + " does not belong to the movie " + moviePath + ": its " +
                                 outcome.mismatch);

    EnterMovies();
    TemporaryMovie out(outputPath);
    if (whileWriting)
        whileWriting(out.path());
    if (recovery.width > 0 && recovery.height > 0) {
        const Rect box{0, 0, int16_t(recovery.height), int16_t(recovery.width)};
        SetMovieBox(out.movie, &box);
    }

    std::vector<uint8_t> data;
    int64_t lastEnd = movieData.begin;  // of the samples rebuilt
    for (const TrackRecord& t : recovery.tracks) {
        if (t.samples.empty() || t.samples.front().record >= firstUnmatched ||
            t.description.size() < sizeof(SampleDescription))
            continue;
        const bool video = t.kind == TrackRecord::Kind::Video;
        Track track = video ? NewMovieTrack(out.movie, Fixed(t.width << 16), Fixed(t.height << 16), 0)
                            : NewMovieTrack(out.movie, 0, 0, kFullVolume);
        if (track == nullptr)
            check(GetMoviesError(), "cannot add a track to the movie " + outputPath);
        if (video) {
            MatrixRecord matrix;
            std::memcpy(matrix.matrix, t.matrix, sizeof matrix.matrix);
            SetTrackMatrix(track, &matrix);
            SetTrackLayer(track, t.layer);
        }
        Media media = NewTrackMedia(track, video ? VideoMediaType : SoundMediaType,
                                    video ? videoTimeScale : TimeScale(t.sampleRate), nullptr, 0);
        if (media == nullptr)
            check(GetMoviesError(), "cannot add a track's media to the movie " + outputPath);
        Handle description = nullptr;
        check(PtrToHand(t.description.data(), &description, long(t.description.size())),
              "cannot copy a sample description");
        std::unique_ptr<Handle, void (*)(Handle*)> disposeDescription(&description,
                                                                      [](Handle* h) { DisposeHandle(*h); });
        check(BeginMediaEdits(media), "cannot add samples to the movie " + outputPath);
        bool first = true;
        for (const TrackRecord::Samples& s : t.samples) {
            if (s.record >= firstUnmatched)
                break;
            const uint64_t bytes = uint64_t(s.size) * s.count;
            if (s.offset < 0 || bytes == 0 || uint64_t(s.offset) + bytes > uint64_t(movieData.end)) {
                outcome.missingSamples += s.count;
                continue;
            }
            data.resize(bytes);
            if (::pread(source, data.data(), bytes, s.offset) != ssize_t(bytes))
                throw std::runtime_error("cannot read the movie " + moviePath + ": " + std::strerror(errno));
            TimeValue64 decodeTime = 0;
            check(AddMediaSample2(media, data.data(), bytes, s.duration, s.displayOffset,
                                  first ? reinterpret_cast<SampleDescriptionHandle>(description) : nullptr, s.count,
                                  s.flags, &decodeTime),
                  "cannot write the movie " + outputPath);
            first = false;
            outcome.samples += s.count;
            lastEnd = std::max(lastEnd, s.offset + int64_t(bytes));
        }
        check(EndMediaEdits(media), "cannot write the movie " + outputPath);
        const TimeValue duration = GetMediaDuration(media);
        if (duration > 0)
            check(InsertMediaIntoTrack(track, 0, 0, duration, fixed1),
                  "cannot place the media in its track in the movie " + outputPath);
        ++outcome.tracks;
    }
    if (outcome.tracks == 0 || outcome.samples == 0)
        throw std::runtime_error(recoveryPath + " describes no sample that lies in " + moviePath +
                                 "; nothing is written");
    if (outcome.unmatchedSamples == 0 && outcome.missingSamples == 0 &&
        moreThanOneSampleAfter(source, recovery, lastEnd, movieData.end - lastEnd))
        outcome.dataAfter = uint64_t(movieData.end - lastEnd);
    out.finish();
    return outcome;
}

}  // namespace MovieRecovery
