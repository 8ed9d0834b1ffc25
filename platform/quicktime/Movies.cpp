// Our own QuickTime movie file writer behind the Movie Toolbox calls.
//
// File layout: 'ftyp' (qt), a 'wide' placeholder, then 'mdat' whose size is 0
// ("to the end of the file") until the movie resource is added. Samples are
// written straight to the file at the end of the data as they are added, so
// their offsets are final and survive a crash of the process; the 'moov' atom
// follows the data once AddMovieResource writes it. When the data outgrows 32
// bits, the 'wide' placeholder and the 'mdat' header become one 16-byte
// 'mdat' header with a 64-bit size.
#include "platform/quicktime/Movies.h"

#include "platform/quicktime/AtomWriter.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using qtfile::AtomWriter;

namespace {

thread_local OSErr tMoviesError = noErr;

OSErr setErr(OSErr e)
{
    tMoviesError = e;
    return e;
}

// Where the header placeholder and the data begin.
constexpr int64_t kWideOffset = 20;   // after 'ftyp'
constexpr int64_t kMdatOffset = 28;   // 8-byte 'mdat' header
constexpr int64_t kDataOffset = 36;   // first sample byte
constexpr int64_t kMacEpochOffset = 2082844800; // 1904-01-01 to 1970-01-01

struct SampleRun {
    int64_t offset;
    uint32_t size;     // bytes per sample
    uint32_t count;    // samples
    int64_t duration;  // decode duration per sample
    int64_t displayOffset;
    uint32_t flags;
    uint32_t descIndex; // from 1
    int64_t decodeTime; // of the first sample
};

struct Edit {
    int64_t trackDuration; // movie time scale
    int64_t mediaTime;     // media time scale; -1 for an empty edit
    int64_t mediaDuration; // media time scale
    Fixed rate;
};

OSErr errnoToErr(int e)
{
    switch (e) {
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
        return dskFulErr;
    case EACCES:
    case EPERM:
    case EROFS:
        return permErr;
    case ENOENT:
    case ENOTDIR:
        return dirNFErr;
    case EEXIST:
        return dupFNErr;
    case ELOOP:
        return permErr;
    case ENAMETOOLONG:
        return bdNamErr;
    default:
        return ioErr;
    }
}

OSErr writeAll(int fd, const void* buf, size_t n, int64_t offset)
{
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        ssize_t w = ::pwrite(fd, p, n, offset);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return errnoToErr(errno);
        }
        if (w == 0)
            return ioErr;
        p += w;
        n -= size_t(w);
        offset += w;
    }
    return noErr;
}

} // namespace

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
    std::vector<SampleRun> runs;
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
    std::vector<Edit> edits;
    std::vector<std::pair<OSType, std::vector<uint32_t>>> references;
};

struct MovieRecord {
    std::mutex mutex;  // guards the movie's file and its tracks
    int fd = -1;
    std::string path;
    short resRefNum = 0;
    int64_t dataEnd = kDataOffset;
    int64_t moovOffset = -1; // where the written movie header lies, -1 when none
    TimeScale scale = 600;
    Rect box{};
    std::vector<std::unique_ptr<TrackRecord>> tracks;
    uint32_t nextTrackId = 1;
};

namespace {

std::mutex gFilesMutex;
std::map<short, MovieRecord*> gFiles;
short gNextRefNum = 1;

int64_t trackDurationLocked(const TrackRecord* t)
{
    int64_t d = 0;
    for (const Edit& e : t->edits)
        d += e.trackDuration;
    return d;
}

uint32_t clamp32(int64_t v)
{
    if (v < 0)
        return 0;
    return v > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(v);
}

TimeValue low32(int64_t v)
{
    return TimeValue(uint32_t(uint64_t(v)));
}

void writeHeaderPlaceholder(AtomWriter& w)
{
    w.u32(8);
    w.fourcc("wide");
    w.u32(0); // 'mdat' to the end of the file
    w.fourcc("mdat");
}

// Removes a movie header written earlier so that new samples follow the data.
OSErr dropMovieHeaderLocked(MovieRecord* m)
{
    if (m->moovOffset < 0)
        return noErr;
    if (::ftruncate(m->fd, m->dataEnd) != 0)
        return errnoToErr(errno);
    AtomWriter w;
    writeHeaderPlaceholder(w);
    OSErr err = writeAll(m->fd, w.bytes.data(), w.size(), kWideOffset);
    if (err != noErr)
        return err;
    m->moovOffset = -1;
    return noErr;
}

uint32_t findOrAddDescription(MediaRecord* md, const uint8_t* bytes, size_t size, bool* added)
{
    *added = false;
    auto same = [&](uint32_t idx) {
        const std::vector<uint8_t>& d = md->descs[idx - 1];
        return d.size() == size && std::memcmp(d.data(), bytes, size) == 0;
    };
    if (md->lastDesc && same(md->lastDesc))
        return md->lastDesc;
    for (uint32_t i = 1; i <= md->descs.size(); ++i)
        if (same(i))
            return i;
    md->descs.emplace_back(bytes, bytes + size);
    *added = true;
    return uint32_t(md->descs.size());
}

void writeMatrix(AtomWriter& w, const MatrixRecord& m)
{
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            w.u32(uint32_t(m.matrix[r][c]));
}

void writePascal(AtomWriter& w, const char* s)
{
    size_t n = std::strlen(s);
    w.u8(uint8_t(n));
    w.append(s, n);
}

void writeSampleTable(AtomWriter& w, const MediaRecord* md)
{
    size_t stbl = w.begin("stbl");

    size_t stsd = w.beginFull("stsd", 0, 0);
    w.u32(uint32_t(md->descs.size()));
    for (const std::vector<uint8_t>& d : md->descs) {
        std::vector<uint8_t> f = qtfile::fileFormOfDescription(md->type, d.data(), d.size());
        qtfile::writeBE32(f.data(), uint32_t(f.size()));
        w.append(f);
    }
    w.end(stsd);

    // Decode durations, run-length coded.
    std::vector<std::pair<uint32_t, uint32_t>> stts;
    for (const SampleRun& r : md->runs) {
        uint32_t d = clamp32(r.duration);
        if (!stts.empty() && stts.back().second == d)
            stts.back().first += r.count;
        else
            stts.emplace_back(r.count, d);
    }
    size_t a = w.beginFull("stts", 0, 0);
    w.u32(uint32_t(stts.size()));
    for (auto& e : stts) {
        w.u32(e.first);
        w.u32(e.second);
    }
    w.end(a);

    bool anyOffset = false, negativeOffset = false, anyNotSync = false;
    for (const SampleRun& r : md->runs) {
        anyOffset |= r.displayOffset != 0;
        negativeOffset |= r.displayOffset < 0;
        anyNotSync |= (r.flags & mediaSampleNotSync) != 0;
    }
    if (anyOffset) {
        std::vector<std::pair<uint32_t, int64_t>> ctts;
        for (const SampleRun& r : md->runs) {
            if (!ctts.empty() && ctts.back().second == r.displayOffset)
                ctts.back().first += r.count;
            else
                ctts.emplace_back(r.count, r.displayOffset);
        }
        a = w.beginFull("ctts", negativeOffset ? 1 : 0, 0);
        w.u32(uint32_t(ctts.size()));
        for (auto& e : ctts) {
            w.u32(e.first);
            w.u32(uint32_t(int32_t(std::clamp<int64_t>(e.second, INT32_MIN, INT32_MAX))));
        }
        w.end(a);
    }
    if (anyNotSync) {
        std::vector<uint32_t> sync;
        uint32_t n = 1;
        for (const SampleRun& r : md->runs) {
            for (uint32_t i = 0; i < r.count; ++i, ++n)
                if (!(r.flags & mediaSampleNotSync))
                    sync.push_back(n);
        }
        a = w.beginFull("stss", 0, 0);
        w.u32(uint32_t(sync.size()));
        for (uint32_t s : sync)
            w.u32(s);
        w.end(a);
    }

    // Chunks: runs that follow each other in the file with one description.
    struct Chunk {
        int64_t offset;
        uint32_t samples;
        uint32_t desc;
    };
    std::vector<Chunk> chunks;
    int64_t lastEnd = -1;
    for (const SampleRun& r : md->runs) {
        if (!chunks.empty() && lastEnd == r.offset && chunks.back().desc == r.descIndex)
            chunks.back().samples += r.count;
        else
            chunks.push_back({r.offset, r.count, r.descIndex});
        lastEnd = r.offset + int64_t(r.size) * r.count;
    }
    std::vector<Chunk> stsc; // offset field holds the first chunk number
    for (size_t i = 0; i < chunks.size(); ++i) {
        if (!stsc.empty() && stsc.back().samples == chunks[i].samples && stsc.back().desc == chunks[i].desc)
            continue;
        stsc.push_back({int64_t(i + 1), chunks[i].samples, chunks[i].desc});
    }
    a = w.beginFull("stsc", 0, 0);
    w.u32(uint32_t(stsc.size()));
    for (const Chunk& c : stsc) {
        w.u32(uint32_t(c.offset));
        w.u32(c.samples);
        w.u32(c.desc);
    }
    w.end(a);

    bool constant = true;
    for (const SampleRun& r : md->runs)
        constant &= r.size == md->runs.front().size;
    a = w.beginFull("stsz", 0, 0);
    if (constant && !md->runs.empty()) {
        w.u32(md->runs.front().size);
        w.u32(uint32_t(md->sampleCount));
    } else {
        w.u32(0);
        w.u32(uint32_t(md->sampleCount));
        for (const SampleRun& r : md->runs)
            for (uint32_t i = 0; i < r.count; ++i)
                w.u32(r.size);
    }
    w.end(a);

    bool wide = false;
    for (const Chunk& c : chunks)
        wide |= c.offset > int64_t(UINT32_MAX);
    a = w.beginFull(wide ? "co64" : "stco", 0, 0);
    w.u32(uint32_t(chunks.size()));
    for (const Chunk& c : chunks) {
        if (wide)
            w.u64(uint64_t(c.offset));
        else
            w.u32(uint32_t(c.offset));
    }
    w.end(a);

    w.end(stbl);
}

void writeTrack(AtomWriter& w, const MovieRecord* m, const TrackRecord* t, uint32_t now)
{
    const MediaRecord* md = t->media.get();
    int64_t duration = trackDurationLocked(t);
    size_t trak = w.begin("trak");

    size_t a = w.beginFull("tkhd", 0, t->enabled ? 0xF : 0xE);
    w.u32(now);
    w.u32(now);
    w.u32(t->id);
    w.u32(0);
    w.u32(clamp32(duration));
    w.zeros(8);
    w.u16(uint16_t(t->layer));
    w.u16(0);
    w.u16(uint16_t(t->volume));
    w.u16(0);
    writeMatrix(w, t->matrix);
    w.u32(uint32_t(t->width));
    w.u32(uint32_t(t->height));
    w.end(a);

    if (!t->references.empty()) {
        size_t tref = w.begin("tref");
        for (const auto& r : t->references) {
            size_t ref = w.bytes.size();
            w.u32(0);
            w.u32(r.first);
            for (uint32_t id : r.second)
                w.u32(id);
            w.end(ref);
        }
        w.end(tref);
    }

    if (!t->edits.empty()) {
        bool big = false;
        for (const Edit& e : t->edits)
            big |= e.trackDuration > int64_t(UINT32_MAX) || e.mediaTime > int64_t(INT32_MAX);
        size_t edts = w.begin("edts");
        a = w.beginFull("elst", big ? 1 : 0, 0);
        w.u32(uint32_t(t->edits.size()));
        for (const Edit& e : t->edits) {
            if (big) {
                w.u64(uint64_t(e.trackDuration));
                w.u64(uint64_t(e.mediaTime));
            } else {
                w.u32(uint32_t(e.trackDuration));
                w.u32(uint32_t(int32_t(e.mediaTime)));
            }
            w.u32(uint32_t(e.rate));
        }
        w.end(a);
        w.end(edts);
    }

    size_t mdia = w.begin("mdia");
    bool bigMedia = md->duration > int64_t(UINT32_MAX);
    a = w.beginFull("mdhd", bigMedia ? 1 : 0, 0);
    if (bigMedia) {
        w.u64(now);
        w.u64(now);
        w.u32(uint32_t(md->scale));
        w.u64(uint64_t(md->duration));
    } else {
        w.u32(now);
        w.u32(now);
        w.u32(uint32_t(md->scale));
        w.u32(uint32_t(md->duration));
    }
    w.u16(uint16_t(md->language));
    w.u16(0);
    w.end(a);

    const char* handlerName = md->type == VideoMediaType   ? "Video Media Handler"
                              : md->type == SoundMediaType ? "Sound Media Handler"
                              : md->type == TextMediaType  ? "Text Media Handler"
                                                           : "Media Handler";
    a = w.beginFull("hdlr", 0, 0);
    w.fourcc("mhlr");
    w.u32(md->type);
    w.u32(0);
    w.u32(0);
    w.u32(0);
    writePascal(w, handlerName);
    w.end(a);

    size_t minf = w.begin("minf");
    if (md->type == VideoMediaType) {
        a = w.beginFull("vmhd", 0, 1);
        w.u16(md->graphicsMode);
        w.u16(md->opColor.red);
        w.u16(md->opColor.green);
        w.u16(md->opColor.blue);
        w.end(a);
    } else if (md->type == SoundMediaType) {
        a = w.beginFull("smhd", 0, 0);
        w.u16(0);
        w.u16(0);
        w.end(a);
    } else {
        size_t gmhd = w.begin("gmhd");
        a = w.beginFull("gmin", 0, 0);
        w.u16(0x40);
        w.u16(0x8000);
        w.u16(0x8000);
        w.u16(0x8000);
        w.u16(0);
        w.u16(0);
        w.end(a);
        if (md->type == TextMediaType) {
            a = w.begin("text");
            MatrixRecord identity;
            SetIdentityMatrix(&identity);
            writeMatrix(w, identity);
            w.end(a);
        }
        w.end(gmhd);
    }
    a = w.beginFull("hdlr", 0, 0);
    w.fourcc("dhlr");
    w.fourcc("alis");
    w.u32(0);
    w.u32(0);
    w.u32(0);
    writePascal(w, "Alias Data Handler");
    w.end(a);
    size_t dinf = w.begin("dinf");
    a = w.beginFull("dref", 0, 0);
    w.u32(1);
    size_t alis = w.beginFull("alis", 0, 1); // the data is in this file
    w.end(alis);
    w.end(a);
    w.end(dinf);
    writeSampleTable(w, md);
    w.end(minf);
    w.end(mdia);
    w.end(trak);
    (void)m;
}

std::vector<uint8_t> buildMovieHeader(const MovieRecord* m)
{
    uint32_t now = uint32_t(uint64_t(std::time(nullptr)) + kMacEpochOffset);
    int64_t duration = 0;
    for (const auto& t : m->tracks)
        if (t->media && !t->media->descs.empty())
            duration = std::max(duration, trackDurationLocked(t.get()));
    AtomWriter w;
    size_t moov = w.begin("moov");
    size_t a = w.beginFull("mvhd", 0, 0);
    w.u32(now);
    w.u32(now);
    w.u32(uint32_t(m->scale));
    w.u32(clamp32(duration));
    w.u32(0x00010000);
    w.u16(0x0100);
    w.zeros(10);
    MatrixRecord identity;
    SetIdentityMatrix(&identity);
    writeMatrix(w, identity);
    w.zeros(24);
    w.u32(m->nextTrackId);
    w.end(a);
    // A track whose media never got a sample has nothing to describe; readers
    // refuse a track without sample descriptions, so it is left out.
    for (const auto& t : m->tracks)
        if (t->media && !t->media->descs.empty())
            writeTrack(w, m, t.get(), now);
    w.end(moov);
    return std::move(w.bytes);
}

} // namespace

void SetIdentityMatrix(MatrixRecord* m)
{
    if (!m)
        return;
    std::memset(m, 0, sizeof(*m));
    m->matrix[0][0] = fixed1;
    m->matrix[1][1] = fixed1;
    m->matrix[2][2] = 0x40000000;
}

OSErr EnterMovies()
{
    return setErr(noErr);
}

void ExitMovies()
{
    setErr(noErr);
}

OSErr GetMoviesError()
{
    return tMoviesError;
}

OSErr NativePathNameToFSSpec(const char* path, FSSpec* fileSpec, long /*flags*/)
{
    if (!path || !fileSpec || !*path)
        return setErr(bdNamErr);
    size_t n = std::strlen(path);
    if (n >= sizeof(fileSpec->path))
        return setErr(bdNamErr);
    std::string p(path);
    if (p.back() == '/')
        return setErr(bdNamErr);
    std::string dir = ".";
    size_t slash = p.rfind('/');
    if (slash != std::string::npos)
        dir = slash == 0 ? "/" : p.substr(0, slash);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return setErr(dirNFErr);
    std::memcpy(fileSpec->path, path, n + 1);
    if (::lstat(path, &st) != 0)
        return setErr(fnfErr);
    return setErr(noErr);
}

OSErr CreateMovieFile(const FSSpec* fileSpec, OSType /*creator*/, ScriptCode /*scriptTag*/, long flags,
                      short* resRefNum, Movie* newMovie)
{
    if (!fileSpec || !newMovie || !fileSpec->path[0])
        return setErr(paramErr);
    int oflags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    oflags |= (uint32_t(flags) & uint32_t(createMovieFileDeleteCurFile)) ? O_TRUNC : O_EXCL;
    int fd = ::open(fileSpec->path, oflags, 0644);
    if (fd < 0)
        return setErr(errnoToErr(errno));
    AtomWriter w;
    w.u32(20);
    w.fourcc("ftyp");
    w.fourcc("qt  ");
    w.u32(0x20050300);
    w.fourcc("qt  ");
    writeHeaderPlaceholder(w);
    OSErr err = writeAll(fd, w.bytes.data(), w.size(), 0);
    if (err != noErr) {
        ::close(fd);
        ::unlink(fileSpec->path);
        return setErr(err);
    }
    auto m = std::make_unique<MovieRecord>();
    m->fd = fd;
    m->path = fileSpec->path;
    {
        std::lock_guard<std::mutex> lock(gFilesMutex);
        short ref = gNextRefNum;
        while (gFiles.count(ref) || ref <= 0)
            ref = ref >= SHRT_MAX ? 1 : short(ref + 1);
        gNextRefNum = ref >= SHRT_MAX ? 1 : short(ref + 1);
        m->resRefNum = ref;
        gFiles[ref] = m.get();
    }
    if (resRefNum)
        *resRefNum = m->resRefNum;
    *newMovie = m.release();
    return setErr(noErr);
}

OSErr AddMovieResource(Movie m, short /*resRefNum*/, short* /*resId*/, ConstStr255Param /*resName*/)
{
    if (!m)
        return setErr(invalidMovie);
    std::lock_guard<std::mutex> lock(m->mutex);
    if (m->fd < 0)
        return setErr(invalidMovie);
    std::vector<uint8_t> moov = buildMovieHeader(m);
    OSErr err = writeAll(m->fd, moov.data(), moov.size(), m->dataEnd);
    if (err == noErr && m->moovOffset >= 0 && ::ftruncate(m->fd, m->dataEnd + int64_t(moov.size())) != 0)
        err = errnoToErr(errno);
    if (err != noErr) {
        // Leave the file as it was before: data only, readable through the
        // recovery file.
        if (::ftruncate(m->fd, m->dataEnd) == 0)
            (void)dropMovieHeaderLocked(m);
        m->moovOffset = -1;
        return setErr(err);
    }
    m->moovOffset = m->dataEnd;
    AtomWriter h;
    int64_t mdatSize = m->dataEnd - kMdatOffset;
    if (mdatSize > int64_t(UINT32_MAX)) {
        h.u32(1);
        h.fourcc("mdat");
        h.u64(uint64_t(m->dataEnd - kWideOffset));
    } else {
        writeHeaderPlaceholder(h);
        qtfile::writeBE32(h.bytes.data() + 8, uint32_t(mdatSize));
    }
    err = writeAll(m->fd, h.bytes.data(), h.size(), kWideOffset);
    return setErr(err);
}

OSErr CloseMovieFile(short resRefNum)
{
    MovieRecord* m = nullptr;
    {
        std::lock_guard<std::mutex> lock(gFilesMutex);
        auto it = gFiles.find(resRefNum);
        if (it == gFiles.end())
            return setErr(paramErr);
        m = it->second;
        gFiles.erase(it);
    }
    std::lock_guard<std::mutex> lock(m->mutex);
    OSErr err = noErr;
    if (m->fd >= 0 && ::close(m->fd) != 0)
        err = ioErr;
    m->fd = -1;
    return setErr(err);
}

void DisposeMovie(Movie m)
{
    if (!m) {
        setErr(invalidMovie);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(gFilesMutex);
        auto it = gFiles.find(m->resRefNum);
        if (it != gFiles.end() && it->second == m)
            gFiles.erase(it);
    }
    if (m->fd >= 0)
        ::close(m->fd);
    delete m;
    setErr(noErr);
}

void SetMovieBox(Movie m, const Rect* box)
{
    if (!m || !box) {
        setErr(!m ? invalidMovie : paramErr);
        return;
    }
    std::lock_guard<std::mutex> lock(m->mutex);
    m->box = *box;
    setErr(noErr);
}

void GetMovieBox(Movie m, Rect* box)
{
    if (!m || !box) {
        setErr(!m ? invalidMovie : paramErr);
        return;
    }
    std::lock_guard<std::mutex> lock(m->mutex);
    *box = m->box;
    setErr(noErr);
}

RgnHandle NewRgn()
{
    Handle h = NewHandleClear(long(sizeof(Rect)));
    setErr(h ? OSErr(noErr) : memFullErr);
    return h;
}

void RectRgn(RgnHandle region, const Rect* r)
{
    if (!region || !r || GetHandleSize(region) < long(sizeof(Rect))) {
        setErr(paramErr);
        return;
    }
    std::memcpy(*region, r, sizeof(Rect));
    setErr(noErr);
}

void DisposeRgn(RgnHandle region)
{
    if (region)
        DisposeHandle(region);
    setErr(noErr);
}

void SetMovieClipRgn(Movie m, RgnHandle /*region*/)
{
    // The clip region only affects playback; the file keeps the movie box.
    setErr(m ? OSErr(noErr) : invalidMovie);
}

TimeScale GetMovieTimeScale(Movie m)
{
    if (!m) {
        setErr(invalidMovie);
        return 0;
    }
    std::lock_guard<std::mutex> lock(m->mutex);
    setErr(noErr);
    return m->scale;
}

void SetMovieTimeScale(Movie m, TimeScale scale)
{
    if (!m || scale <= 0) {
        setErr(!m ? invalidMovie : paramErr);
        return;
    }
    std::lock_guard<std::mutex> lock(m->mutex);
    // Edits keep their length in seconds.
    for (auto& t : m->tracks)
        for (Edit& e : t->edits)
            e.trackDuration = ConvertTimeValue64(e.trackDuration, m->scale, scale);
    m->scale = scale;
    setErr(noErr);
}

TimeValue GetMovieDuration(Movie m)
{
    if (!m) {
        setErr(invalidMovie);
        return 0;
    }
    std::lock_guard<std::mutex> lock(m->mutex);
    int64_t d = 0;
    for (auto& t : m->tracks)
        d = std::max(d, trackDurationLocked(t.get()));
    setErr(noErr);
    return low32(d);
}

long GetMovieTrackCount(Movie m)
{
    if (!m) {
        setErr(invalidMovie);
        return 0;
    }
    std::lock_guard<std::mutex> lock(m->mutex);
    setErr(noErr);
    return long(m->tracks.size());
}

Track GetMovieIndTrack(Movie m, long index)
{
    if (!m) {
        setErr(invalidMovie);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(m->mutex);
    if (index < 1 || size_t(index) > m->tracks.size()) {
        setErr(paramErr);
        return nullptr;
    }
    setErr(noErr);
    return m->tracks[size_t(index - 1)].get();
}

Track NewMovieTrack(Movie m, Fixed width, Fixed height, short volume)
{
    if (!m) {
        setErr(invalidMovie);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(m->mutex);
    auto t = std::make_unique<TrackRecord>();
    t->movie = m;
    t->id = m->nextTrackId++;
    t->width = width;
    t->height = height;
    t->volume = volume;
    SetIdentityMatrix(&t->matrix);
    m->tracks.push_back(std::move(t));
    setErr(noErr);
    return m->tracks.back().get();
}

Movie GetTrackMovie(Track t)
{
    setErr(t ? OSErr(noErr) : invalidTrack);
    return t ? t->movie : nullptr;
}

#define LOCK_TRACK_OR(ret)                                                                                         \
    if (!t) {                                                                                                      \
        setErr(invalidTrack);                                                                                      \
        return ret;                                                                                                \
    }                                                                                                              \
    std::lock_guard<std::mutex> lock(t->movie->mutex)

#define LOCK_MEDIA_OR(ret)                                                                                         \
    if (!md) {                                                                                                     \
        setErr(invalidMedia);                                                                                      \
        return ret;                                                                                                \
    }                                                                                                              \
    std::lock_guard<std::mutex> lock(md->track->movie->mutex)

void SetTrackDimensions(Track t, Fixed width, Fixed height)
{
    LOCK_TRACK_OR();
    t->width = width;
    t->height = height;
    setErr(noErr);
}

void GetTrackDimensions(Track t, Fixed* width, Fixed* height)
{
    LOCK_TRACK_OR();
    if (width)
        *width = t->width;
    if (height)
        *height = t->height;
    setErr(noErr);
}

void SetTrackMatrix(Track t, const MatrixRecord* matrix)
{
    LOCK_TRACK_OR();
    if (matrix)
        t->matrix = *matrix;
    else
        SetIdentityMatrix(&t->matrix);
    setErr(noErr);
}

void GetTrackMatrix(Track t, MatrixRecord* matrix)
{
    LOCK_TRACK_OR();
    if (!matrix) {
        setErr(paramErr);
        return;
    }
    *matrix = t->matrix;
    setErr(noErr);
}

void SetTrackLayer(Track t, short layer)
{
    LOCK_TRACK_OR();
    t->layer = layer;
    setErr(noErr);
}

short GetTrackLayer(Track t)
{
    LOCK_TRACK_OR(0);
    setErr(noErr);
    return t->layer;
}

void SetTrackEnabled(Track t, Boolean isEnabled)
{
    LOCK_TRACK_OR();
    t->enabled = isEnabled != 0;
    setErr(noErr);
}

Boolean GetTrackEnabled(Track t)
{
    LOCK_TRACK_OR(0);
    setErr(noErr);
    return t->enabled ? 1 : 0;
}

TimeValue GetTrackDuration(Track t)
{
    LOCK_TRACK_OR(0);
    setErr(noErr);
    return low32(trackDurationLocked(t));
}

OSErr InsertMediaIntoTrack(Track t, TimeValue trackStart, TimeValue mediaTime, TimeValue mediaDuration,
                           Fixed mediaRate)
{
    LOCK_TRACK_OR(invalidTrack);
    MediaRecord* md = t->media.get();
    if (!md)
        return setErr(invalidMedia);
    if (mediaRate <= 0)
        return setErr(paramErr);
    if (mediaTime < 0)
        return setErr(invalidTime);
    if (mediaDuration < 0 || int64_t(mediaTime) + mediaDuration > md->duration)
        return setErr(invalidDuration);
    if (mediaDuration == 0)
        return setErr(noErr);
    MovieRecord* m = t->movie;
    int64_t editDuration = ConvertTimeValue64(mediaDuration, md->scale, m->scale);
    if (mediaRate != fixed1)
        editDuration = editDuration * fixed1 / mediaRate;
    if (editDuration <= 0)
        return setErr(noErr); // shorter than one unit of the movie's time scale
    Edit edit{editDuration, mediaTime, mediaDuration, mediaRate};
    int64_t current = trackDurationLocked(t);
    int64_t start = trackStart < 0 ? current : trackStart;
    if (start >= current) {
        if (start > current)
            t->edits.push_back({start - current, -1, 0, fixed1});
        t->edits.push_back(edit);
        return setErr(noErr);
    }
    // Split the edit that holds the start and put the new one between.
    int64_t at = 0;
    for (size_t i = 0; i < t->edits.size(); ++i) {
        Edit& e = t->edits[i];
        if (start == at) {
            t->edits.insert(t->edits.begin() + long(i), edit);
            return setErr(noErr);
        }
        if (start < at + e.trackDuration) {
            int64_t firstPart = start - at;
            Edit second = e;
            int64_t mediaPart = 0;
            if (e.mediaTime >= 0) {
                mediaPart = ConvertTimeValue64(firstPart, m->scale, md->scale) * e.rate / fixed1;
                mediaPart = std::min(mediaPart, e.mediaDuration);
                second.mediaTime = e.mediaTime + mediaPart;
                second.mediaDuration = e.mediaDuration - mediaPart;
            }
            second.trackDuration = e.trackDuration - firstPart;
            e.trackDuration = firstPart;
            e.mediaDuration = mediaPart;
            t->edits.insert(t->edits.begin() + long(i + 1), edit);
            t->edits.insert(t->edits.begin() + long(i + 2), second);
            return setErr(noErr);
        }
        at += e.trackDuration;
    }
    t->edits.push_back(edit);
    return setErr(noErr);
}

long GetTrackID(Track t)
{
    LOCK_TRACK_OR(0);
    setErr(noErr);
    return long(t->id);
}

OSErr AddTrackReference(Track t, Track refTrack, OSType refType, long* addedIndex)
{
    if (!refTrack)
        return setErr(invalidTrack);
    LOCK_TRACK_OR(invalidTrack);
    if (refTrack->movie != t->movie || refTrack == t)
        return setErr(paramErr);
    auto it = std::find_if(t->references.begin(), t->references.end(),
                           [&](const auto& r) { return r.first == refType; });
    if (it == t->references.end()) {
        t->references.push_back({refType, {}});
        it = std::prev(t->references.end());
    }
    it->second.push_back(refTrack->id);
    if (addedIndex)
        *addedIndex = long(it->second.size());
    return setErr(noErr);
}

long GetTrackEditCount(Track t)
{
    LOCK_TRACK_OR(0);
    setErr(noErr);
    return long(t->edits.size());
}

OSErr GetTrackEdit(Track t, long index, TimeValue64* trackDuration, TimeValue64* mediaTime, Fixed* rate)
{
    LOCK_TRACK_OR(invalidTrack);
    if (index < 1 || size_t(index) > t->edits.size())
        return setErr(paramErr);
    const Edit& e = t->edits[size_t(index - 1)];
    if (trackDuration)
        *trackDuration = e.trackDuration;
    if (mediaTime)
        *mediaTime = e.mediaTime;
    if (rate)
        *rate = e.rate;
    return setErr(noErr);
}

Media NewTrackMedia(Track t, OSType mediaType, TimeScale timeScale, Handle /*dataRef*/, OSType /*dataRefType*/)
{
    LOCK_TRACK_OR(nullptr);
    if (t->media || timeScale <= 0) {
        setErr(paramErr);
        return nullptr;
    }
    t->media = std::make_unique<MediaRecord>();
    t->media->track = t;
    t->media->type = mediaType;
    t->media->scale = timeScale;
    setErr(noErr);
    return t->media.get();
}

Media GetTrackMedia(Track t)
{
    LOCK_TRACK_OR(nullptr);
    setErr(t->media ? OSErr(noErr) : invalidMedia);
    return t->media.get();
}

Track GetMediaTrack(Media md)
{
    setErr(md ? OSErr(noErr) : invalidMedia);
    return md ? md->track : nullptr;
}

OSType GetMediaType(Media md)
{
    setErr(md ? OSErr(noErr) : invalidMedia);
    return md ? md->type : 0;
}

TimeScale GetMediaTimeScale(Media md)
{
    setErr(md ? OSErr(noErr) : invalidMedia);
    return md ? md->scale : 0;
}

TimeValue GetMediaDuration(Media md)
{
    LOCK_MEDIA_OR(0);
    setErr(noErr);
    return low32(md->duration);
}

TimeValue64 GetMediaDecodeDuration(Media md)
{
    LOCK_MEDIA_OR(0);
    setErr(noErr);
    return md->duration;
}

long GetMediaSampleCount(Media md)
{
    LOCK_MEDIA_OR(0);
    setErr(noErr);
    return long(md->sampleCount);
}

void SetMediaLanguage(Media md, short language)
{
    LOCK_MEDIA_OR();
    md->language = language;
    setErr(noErr);
}

short GetMediaLanguage(Media md)
{
    LOCK_MEDIA_OR(0);
    setErr(noErr);
    return md->language;
}

OSErr BeginMediaEdits(Media md)
{
    LOCK_MEDIA_OR(invalidMedia);
    md->editing = true;
    return setErr(noErr);
}

OSErr EndMediaEdits(Media md)
{
    LOCK_MEDIA_OR(invalidMedia);
    md->editing = false;
    return setErr(noErr);
}

OSErr AddMediaSample2(Media md, const UInt8* dataIn, ByteCount size, TimeValue64 decodeDurationPerSample,
                      TimeValue64 displayOffset, SampleDescriptionHandle descH, ItemCount numberOfSamples,
                      MediaSampleFlags sampleFlags, TimeValue64* sampleDecodeTimeOut)
{
    if (!md)
        return setErr(invalidMedia);
    if (numberOfSamples == 0 || (size > 0 && !dataIn) || size % numberOfSamples != 0 ||
        size / numberOfSamples > UINT32_MAX || numberOfSamples > UINT32_MAX || decodeDurationPerSample < 0)
        return setErr(paramErr);
    const uint8_t* descBytes = nullptr;
    size_t descSize = 0;
    if (descH) {
        if (!*descH)
            return setErr(invalidSampleDescription);
        long handleSize = GetHandleSize(reinterpret_cast<Handle>(descH));
        int32_t declared = (*descH)->descSize;
        if (handleSize < long(sizeof(SampleDescription)) || declared < int32_t(sizeof(SampleDescription)) ||
            declared > handleSize)
            return setErr(invalidSampleDescription);
        descBytes = reinterpret_cast<const uint8_t*>(*descH);
        descSize = size_t(declared);
    }
    MovieRecord* m = md->track->movie;
    std::lock_guard<std::mutex> lock(m->mutex);
    if (m->fd < 0)
        return setErr(invalidMovie);
    if (!descBytes && md->lastDesc == 0)
        return setErr(invalidSampleDescription);
    OSErr err = dropMovieHeaderLocked(m);
    if (err != noErr)
        return setErr(err);
    err = writeAll(m->fd, dataIn, size, m->dataEnd);
    if (err != noErr) {
        // Nothing of this sample stays in the file.
        (void)::ftruncate(m->fd, m->dataEnd);
        return setErr(err);
    }
    uint32_t descIndex = md->lastDesc;
    if (descBytes) {
        // The stored copy refers to the movie file's own data (reference 1).
        std::vector<uint8_t> copy(descBytes, descBytes + descSize);
        SampleDescription* sd = reinterpret_cast<SampleDescription*>(copy.data());
        if (sd->dataRefIndex == 0)
            sd->dataRefIndex = 1;
        bool added = false;
        descIndex = findOrAddDescription(md, copy.data(), copy.size(), &added);
    }
    md->lastDesc = descIndex;
    SampleRun run{m->dataEnd,        uint32_t(size / numberOfSamples), uint32_t(numberOfSamples),
                  decodeDurationPerSample, displayOffset,                 sampleFlags,
                  descIndex,        md->duration};
    md->runs.push_back(run);
    if (sampleDecodeTimeOut)
        *sampleDecodeTimeOut = md->duration;
    md->duration += decodeDurationPerSample * int64_t(numberOfSamples);
    md->sampleCount += int64_t(numberOfSamples);
    m->dataEnd += int64_t(size);
    return setErr(noErr);
}

long GetMediaSampleDescriptionCount(Media md)
{
    LOCK_MEDIA_OR(0);
    setErr(noErr);
    return long(md->descs.size());
}

void GetMediaSampleDescription(Media md, long index, SampleDescriptionHandle descH)
{
    LOCK_MEDIA_OR();
    if (!descH || index < 1 || size_t(index) > md->descs.size()) {
        setErr(paramErr);
        return;
    }
    const std::vector<uint8_t>& d = md->descs[size_t(index - 1)];
    Handle h = reinterpret_cast<Handle>(descH);
    SetHandleSize(h, long(d.size()));
    if (MemError() != noErr) {
        setErr(MemError());
        return;
    }
    std::memcpy(*h, d.data(), d.size());
    setErr(noErr);
}

TimeValue64 ConvertTimeValue64(TimeValue64 value, TimeScale fromScale, TimeScale toScale)
{
    if (fromScale == toScale)
        return value;
    if (fromScale <= 0 || toScale <= 0)
        return 0;
    __int128 v = static_cast<__int128>(value) * toScale / fromScale; // truncates toward zero
    if (v > INT64_MAX)
        return INT64_MAX;
    if (v < INT64_MIN)
        return INT64_MIN;
    return TimeValue64(v);
}

void ConvertTimeScale(TimeRecord* theTime, TimeScale newScale)
{
    if (!theTime || newScale <= 0) {
        setErr(paramErr);
        return;
    }
    theTime->value = ConvertTimeValue64(theTime->value, theTime->scale, newScale);
    theTime->scale = newScale;
    setErr(noErr);
}

DataHandler GetMediaDataHandler(Media md, short /*index*/)
{
    setErr(md ? OSErr(noErr) : invalidMedia);
    return md ? &md->dataHandler : nullptr;
}

OSErr DataHFlushData(DataHandler dh)
{
    if (!dh)
        return setErr(paramErr);
    MovieRecord* m = dh->media->track->movie;
    int fd;
    {
        // The sync runs on a duplicate outside the movie's lock, so the other
        // tracks go on adding samples meanwhile.
        std::lock_guard<std::mutex> lock(m->mutex);
        if (m->fd < 0)
            return setErr(invalidMovie);
        fd = ::fcntl(m->fd, F_DUPFD_CLOEXEC, 0);
    }
    if (fd < 0)
        return setErr(errnoToErr(errno));
    int rc = ::fdatasync(fd);
    int e = errno;
    ::close(fd);
    return setErr(rc == 0 ? OSErr(noErr) : errnoToErr(e));
}

MediaHandler GetMediaHandler(Media md)
{
    setErr(md ? OSErr(noErr) : invalidMedia);
    return md ? &md->handler : nullptr;
}

OSErr MediaSetGraphicsMode(MediaHandler mh, long graphicsMode, const RGBColor* opColor)
{
    if (!mh)
        return setErr(paramErr);
    MediaRecord* md = mh->media;
    std::lock_guard<std::mutex> lock(md->track->movie->mutex);
    md->graphicsMode = uint16_t(graphicsMode);
    if (opColor)
        md->opColor = *opColor;
    return setErr(noErr);
}

OSErr MediaGetGraphicsMode(MediaHandler mh, long* graphicsMode, RGBColor* opColor)
{
    if (!mh)
        return setErr(paramErr);
    MediaRecord* md = mh->media;
    std::lock_guard<std::mutex> lock(md->track->movie->mutex);
    if (graphicsMode)
        *graphicsMode = md->graphicsMode;
    if (opColor)
        *opColor = md->opColor;
    return setErr(noErr);
}

// ---- Sample tables --------------------------------------------------------

struct QTSampleTableRecord {
    struct Entry {
        int64_t offset;
        uint32_t size;
        uint32_t count;
        int64_t duration;
        int64_t displayOffset;
        uint32_t flags;
        uint32_t descIndex;
    };
    std::vector<Entry> entries;
    std::map<uint32_t, std::vector<uint8_t>> descs;

    const Entry* find(QTSampleTableSampleNum n, int64_t* indexInEntry) const
    {
        if (n < 1)
            return nullptr;
        int64_t left = n - 1;
        for (const Entry& e : entries) {
            if (left < int64_t(e.count)) {
                *indexInEntry = left;
                return &e;
            }
            left -= e.count;
        }
        return nullptr;
    }
};

OSErr CopyMediaMutableSampleTable(Media md, TimeValue64 startDecodeTime, TimeValue64* tableStart,
                                  SInt64 maxNumberOfSamples, TimeValue64 maxDecodeDuration,
                                  QTMutableSampleTableRef* out)
{
    if (!out)
        return setErr(paramErr);
    LOCK_MEDIA_OR(invalidMedia);
    if (md->runs.empty() || startDecodeTime < 0)
        return setErr(invalidTime);
    // The last run that starts at or before the time.
    auto it = std::upper_bound(md->runs.begin(), md->runs.end(), startDecodeTime,
                               [](TimeValue64 t, const SampleRun& r) { return t < r.decodeTime; });
    if (it == md->runs.begin())
        return setErr(invalidTime);
    --it;
    int64_t k = it->duration > 0 ? (startDecodeTime - it->decodeTime) / it->duration : 0;
    if (k >= int64_t(it->count))
        return setErr(invalidTime);
    auto table = std::make_unique<QTSampleTableRecord>();
    int64_t remaining = maxNumberOfSamples > 0 ? maxNumberOfSamples : INT64_MAX;
    int64_t covered = 0;
    for (; it != md->runs.end() && remaining > 0; ++it, k = 0) {
        if (maxDecodeDuration > 0 && covered >= maxDecodeDuration)
            break;
        int64_t take = std::min<int64_t>(int64_t(it->count) - k, remaining);
        if (maxDecodeDuration > 0 && it->duration > 0)
            take = std::min<int64_t>(take, (maxDecodeDuration - covered + it->duration - 1) / it->duration);
        if (take <= 0)
            break;
        table->entries.push_back({it->offset + k * int64_t(it->size), it->size, uint32_t(take), it->duration,
                                  it->displayOffset, it->flags, it->descIndex});
        if (!table->descs.count(it->descIndex))
            table->descs[it->descIndex] = md->descs[it->descIndex - 1];
        remaining -= take;
        covered += take * it->duration;
    }
    if (tableStart) {
        const SampleRun& first = *std::prev(std::upper_bound(
            md->runs.begin(), md->runs.end(), startDecodeTime,
            [](TimeValue64 t, const SampleRun& r) { return t < r.decodeTime; }));
        int64_t k0 = first.duration > 0 ? (startDecodeTime - first.decodeTime) / first.duration : 0;
        *tableStart = first.decodeTime + k0 * first.duration;
    }
    *out = table.release();
    return setErr(noErr);
}

SInt64 QTSampleTableGetNumberOfSamples(QTSampleTableRef table)
{
    if (!table)
        return 0;
    SInt64 n = 0;
    for (const auto& e : table->entries)
        n += e.count;
    return n;
}

namespace {

// One field of the sample-table entry that holds sample n (the entry and n's
// index inside it go to `field`); 0 when there is no such sample.
template <typename Field>
auto sampleTableField(QTSampleTableRef table, QTSampleTableSampleNum n, Field field)
{
    int64_t i = 0;
    const auto* e = table ? table->find(n, &i) : nullptr;
    return e ? field(*e, i) : decltype(field(*e, i))(0);
}

}  // namespace

SInt64 QTSampleTableGetDataOffset(QTSampleTableRef table, QTSampleTableSampleNum n)
{
    return sampleTableField(table, n, [](const auto& e, int64_t i) { return SInt64(e.offset + i * int64_t(e.size)); });
}

ByteCount QTSampleTableGetDataSizePerSample(QTSampleTableRef table, QTSampleTableSampleNum n)
{
    return sampleTableField(table, n, [](const auto& e, int64_t) { return ByteCount(e.size); });
}

TimeValue64 QTSampleTableGetDecodeDuration(QTSampleTableRef table, QTSampleTableSampleNum n)
{
    return sampleTableField(table, n, [](const auto& e, int64_t) { return TimeValue64(e.duration); });
}

TimeValue64 QTSampleTableGetDisplayOffset(QTSampleTableRef table, QTSampleTableSampleNum n)
{
    return sampleTableField(table, n, [](const auto& e, int64_t) { return TimeValue64(e.displayOffset); });
}

MediaSampleFlags QTSampleTableGetSampleFlags(QTSampleTableRef table, QTSampleTableSampleNum n)
{
    return sampleTableField(table, n, [](const auto& e, int64_t) { return MediaSampleFlags(e.flags); });
}

QTSampleDescriptionID QTSampleTableGetSampleDescriptionID(QTSampleTableRef table, QTSampleTableSampleNum n)
{
    return sampleTableField(table, n, [](const auto& e, int64_t) { return QTSampleDescriptionID(e.descIndex); });
}

OSStatus QTSampleTableCopySampleDescription(QTSampleTableRef table, QTSampleDescriptionID id, long* indexOut,
                                            SampleDescriptionHandle* descOut)
{
    if (!table || !descOut)
        return paramErr;
    auto it = table->descs.find(uint32_t(id));
    if (it == table->descs.end())
        return invalidSampleDescIndex;
    Handle h = nullptr;
    OSErr err = PtrToHand(it->second.data(), &h, long(it->second.size()));
    if (err != noErr)
        return err;
    *descOut = reinterpret_cast<SampleDescriptionHandle>(h);
    if (indexOut)
        *indexOut = long(id);
    return noErr;
}

void QTSampleTableRelease(QTSampleTableRef table)
{
    delete table;
}

// ---- Text media -----------------------------------------------------------

OSErr TextMediaSetTextSampleData(MediaHandler mh, void* data, OSType dataType)
{
    if (!mh || !data)
        return setErr(paramErr);
    if (dataType != FourCC("encd"))
        return setErr(paramErr);
    MediaRecord* md = mh->media;
    std::lock_guard<std::mutex> lock(md->track->movie->mutex);
    std::memcpy(&md->textEncoding, data, sizeof(md->textEncoding));
    md->hasTextEncoding = true;
    return setErr(noErr);
}

OSErr TextMediaAddTextSample(MediaHandler mh, Ptr text, unsigned long size, short fontNumber, short fontSize,
                             uint8_t textFace, RGBColor* textColor, RGBColor* backColor, short textJustification,
                             Rect* textBox, long displayFlags, TimeValue /*scrollDelay*/, short /*hiliteStart*/,
                             short /*hiliteEnd*/, RGBColor* /*rgbHiliteColor*/, TimeValue duration,
                             TimeValue* sampleTime)
{
    if (!mh || (!text && size > 0) || size > 0xFFFF || duration < 0)
        return setErr(paramErr);
    MediaRecord* md = mh->media;
    if (md->type != TextMediaType)
        return setErr(invalidMedia);
    bool hasEncoding;
    uint32_t encoding;
    {
        std::lock_guard<std::mutex> lock(md->track->movie->mutex);
        hasEncoding = md->hasTextEncoding;
        encoding = md->textEncoding;
    }
    Handle h = NewHandleClear(long(sizeof(TextDescription)));
    if (!h)
        return setErr(memFullErr);
    TextDescription* d = reinterpret_cast<TextDescription*>(*h);
    d->descSize = int32_t(sizeof(TextDescription));
    d->dataFormat = TextMediaType;
    d->dataRefIndex = 1;
    d->displayFlags = int32_t(displayFlags);
    d->textJustification = textJustification;
    d->bgColor = backColor ? *backColor : RGBColor{0xFFFF, 0xFFFF, 0xFFFF};
    if (textBox)
        d->defaultTextBox = *textBox;
    d->defaultStyle.scrpFont = fontNumber;
    d->defaultStyle.scrpFace = textFace;
    d->defaultStyle.scrpSize = fontSize;
    d->defaultStyle.scrpColor = textColor ? *textColor : RGBColor{0, 0, 0};

    AtomWriter sample;
    sample.u16(uint16_t(size));
    if (size > 0)
        sample.append(text, size);
    if (hasEncoding) {
        sample.u32(12);
        sample.fourcc("encd");
        sample.u32(encoding);
    }
    TimeValue64 decodeTime = 0;
    OSErr err = AddMediaSample2(md, sample.bytes.data(), sample.size(), duration, 0,
                                reinterpret_cast<SampleDescriptionHandle>(h), 1, 0, &decodeTime);
    DisposeHandle(h);
    if (err == noErr && sampleTime)
        *sampleTime = low32(decodeTime);
    return setErr(err);
}

// ---- Test hook ------------------------------------------------------------

#include "platform/quicktime/MovieFileTesting.h"

OSErr QTMovieSkipDataForTesting(Movie m, int64_t bytes)
{
    if (!m || bytes < 0)
        return setErr(paramErr);
    std::lock_guard<std::mutex> lock(m->mutex);
    OSErr err = dropMovieHeaderLocked(m);
    if (err != noErr)
        return setErr(err);
    m->dataEnd += bytes;
    return setErr(noErr);
}
