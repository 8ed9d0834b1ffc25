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
#include <stdexcept>
#include <utility>

#include "platform/quicktime/AtomWriter.h"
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

// Reads one sample record, which begins at byte `at` of the file, after its
// label; false when the file ends inside it.
bool readSamples(Cursor& in, TrackRecord& track, uint64_t record, size_t at)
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
                if ((whole = readSamples(in, *t, result.records, blockStart)))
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
    std::map<int64_t, int64_t> taken;  // begin to end of the samples that belong
    uint64_t number = 0;               // of the first sample of the record
    for (const Entry& e : order) {
        const TrackRecord::Samples& s = *e.samples;
        const uint64_t bytes = uint64_t(s.size) * s.count;
        const bool pastTheEnd = s.offset > data.end || bytes > uint64_t(data.end - s.offset);
        std::string why;
        if (s.offset < data.begin || bytes == 0 || (pastTheEnd && !data.toEndOfFile)) {
            why = "lies outside the movie's data";
        } else if (!pastTheEnd) {
            // (Samples past the end of a movie whose data runs to the end of
            // the file never reached it: they are left out as missing.)
            const int64_t end = s.offset + int64_t(bytes);
            auto after = taken.lower_bound(s.offset);
            if ((after != taken.end() && after->first < end) ||
                (after != taken.begin() && std::prev(after)->second > s.offset))
                why = "overlaps another sample";
            for (uint32_t k = 0; why.empty() && isOwnFormat(*e.track) && k < s.count; ++k)
                why = checkOwnSample(fd, data, *e.track, s, s.offset + int64_t(k) * s.size);
            const Coding coding = codingOf(*e.track);
            for (uint32_t k = 0; why.empty() && coding != Coding::Unmarked && k < s.count; ++k)
                why = checkCodedSample(fd, coding, s.offset + int64_t(k) * s.size, s.size, s.flags);
            if (why.empty() && !isOwnFormat(*e.track) && !followedByItsNext(end))
                why = "does not end where the sample after it begins";
            if (why.empty())
                taken[s.offset] = end;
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
    const auto where = [](const TrackRecord& t, const TrackRecord::Samples& s) {
        return "its record at byte " + std::to_string(s.at) + " (of the " +
               (t.kind == TrackRecord::Kind::Video ? "picture" : "sound") + " track " + std::to_string(t.number) + ")";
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
                return where(t, s) + " places its samples at byte " + std::to_string(s.offset) +
                       " of the movie, before the track's samples before them end (at byte " +
                       std::to_string(placedEnd) + ")";
            // The record holds the low 32 bits of its time.
            if (s.decodeTime != uint32_t(end))
                return where(t, s) + " begins its samples at " + secondsText(s.decodeTime / scale) +
                       " of the track, where the samples before them end at " + secondsText(double(end) / scale);
            const uint32_t first = t.samples.front().duration;
            if (t.kind == TrackRecord::Kind::Sound && s.duration != first)
                return where(t, s) + " has sound samples of " + secondsText(s.duration / scale) +
                       " each, where the track's first record has samples of " + secondsText(first / scale);
            lastStart[i] = end;
            end += uint64_t(s.count) * s.duration;
            placedEnd = endOf(s.offset, uint64_t(s.count) * s.size);
        }
        vouched = std::max(vouched, double(lastStart[i]) / scale);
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
                return where(t, last) + " has a picture of " + secondsText(last.duration / scale) +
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
            return where(t, last) + ", the track's last, has pictures of " + secondsText(last.duration / scale) +
                   " each, where those before it last at most " + secondsText(longest / scale) +
                   " and the file's records reach " + secondsText(vouched);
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
    const std::string damage = checkRecords(recovery, source, movieData, videoTimeScale);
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
