// Our own QuickTime movie file writer behind the Movie Toolbox calls.
//
// While samples are added, the space the movie header will take is kept
// allocated after the data (preallocated without changing the file's size): a
// sample that would eat into it fails with dskFulErr before anything is
// written, so a movie on a disk that fills up can always be finished.
//
// File layout: 'ftyp' (qt), a 'wide' placeholder, then 'mdat' whose size is 0
// ("to the end of the file") until the movie resource is added. Samples are
// written straight to the file at the end of the data as they are added, so
// their offsets are final and survive a crash of the process; the 'moov' atom
// follows the data once AddMovieResource writes it. When the data outgrows 32
// bits, the 'wide' placeholder and the 'mdat' header become one 16-byte
// 'mdat' header with a 64-bit size.
#include "platform/quicktime/Movies.h"

#include "platform/quicktime/MovieRecords.h"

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

using namespace qtmovie;

namespace {

thread_local OSErr tMoviesError = noErr;

std::mutex gFilesMutex;  // guards gFiles and gNextRefNum
std::map<short, MovieRecord*> gFiles;
short gNextRefNum = 1;

// The file type: a QuickTime movie.
void writeFtyp(AtomWriter& w)
{
    size_t a = w.begin("ftyp");
    w.fourcc("qt  ");   // major brand
    w.u32(0x20050300);  // minor version
    w.fourcc("qt  ");   // compatible brand
    w.end(a);
}

// The 'wide' atom that a 64-bit 'mdat' header takes the place of, and the
// 'mdat' header that runs to the end of the file while samples are added.
void writeHeaderPlaceholder(AtomWriter& w)
{
    w.u32(8);
    w.fourcc("wide");
    w.u32(0);  // 'mdat' to the end of the file
    w.fourcc("mdat");
}

// Header bytes a run of samples may add at most: one entry in each of the
// time-to-sample, composition-offset, sample-to-chunk, chunk-offset and edit
// tables, and a size and a sync entry per sample.
constexpr int64_t kHeaderBytesPerRun = 64;
constexpr int64_t kHeaderBytesPerSample = 8;
// The fixed atoms of one track and its media.
constexpr int64_t kHeaderBytesPerTrack = 4096;
// Space is allocated this far ahead, so that most samples need no call.
constexpr int64_t kReserveStep = 1 << 20;

// Lets go of the space allocated after `end`.
void releaseReservationLocked(MovieRecord* m, int64_t end)
{
    if (m->reservedEnd > end)
        (void)::fallocate(m->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, end, m->reservedEnd - end);
    m->reservedEnd = end;
}

// Makes sure the file's space is allocated up to `end`. dskFulErr when the
// disk has no room for it; a file system that cannot preallocate is written
// without reservation.
OSErr reserveLocked(MovieRecord* m, int64_t end)
{
    if (!m->reserving || end <= m->reservedEnd)
        return noErr;
    const int64_t from = m->dataEnd;
    if (::fallocate(m->fd, FALLOC_FL_KEEP_SIZE, from, end + kReserveStep - from) == 0) {
        m->reservedEnd = end + kReserveStep;
        return noErr;
    }
    int error = errno;
    if (error == ENOSPC || error == EDQUOT || error == EFBIG) {
        // No room for the step ahead: exactly what is needed.
        if (::fallocate(m->fd, FALLOC_FL_KEEP_SIZE, from, end - from) == 0) {
            m->reservedEnd = end;
            return noErr;
        }
        error = errno;
        if (error == ENOSPC || error == EDQUOT || error == EFBIG)
            return dskFulErr;
    }
    m->reserving = false;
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

}  // namespace

namespace qtmovie {

OSErr setErr(OSErr e)
{
    tMoviesError = e;
    return e;
}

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

int64_t trackDurationLocked(const TrackRecord* t)
{
    int64_t d = 0;
    for (const Edit& e : t->edits)
        d += e.trackDuration;
    return d;
}

TimeValue low32(int64_t v)
{
    return TimeValue(uint32_t(uint64_t(v)));
}

OSErr dropMovieHeaderLocked(MovieRecord* m)
{
    if (m->moovOffset < 0)
        return noErr;
    if (::ftruncate(m->fd, m->dataEnd) != 0)
        return errnoToErr(errno);
    // The truncation let go of any space allocated beyond.
    m->reservedEnd = m->dataEnd;
    AtomWriter w;
    writeHeaderPlaceholder(w);
    OSErr err = writeAll(m->fd, w.bytes.data(), w.size(), kWideOffset);
    if (err != noErr)
        return err;
    m->moovOffset = -1;
    return noErr;
}

}  // namespace qtmovie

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
    writeFtyp(w);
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
    // Nothing may follow the header: not a sample cut short, not an earlier
    // and longer header.
    if (err == noErr && ::ftruncate(m->fd, m->dataEnd + int64_t(moov.size())) != 0)
        err = errnoToErr(errno);
    if (err != noErr) {
        // Leave the file as it was before: data only, readable through the
        // recovery file.
        if (::ftruncate(m->fd, m->dataEnd) == 0)
            (void)dropMovieHeaderLocked(m);
        m->moovOffset = -1;
        m->reservedEnd = m->dataEnd;
        return setErr(err);
    }
    releaseReservationLocked(m, m->dataEnd + int64_t(moov.size()));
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
    struct stat info;
    if (m->fd >= 0 && m->reservedEnd > 0 && ::fstat(m->fd, &info) == 0)
        releaseReservationLocked(m, info.st_size);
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

TimeValue GetTrackDuration(Track t)
{
    LOCK_TRACK_OR(0);
    setErr(noErr);
    return low32(trackDurationLocked(t));
}

OSErr InsertMediaIntoTrack(Track t, TimeValue trackStart, TimeValue mediaTime, TimeValue mediaDuration, Fixed mediaRate)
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
        return setErr(noErr);  // shorter than one unit of the movie's time scale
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
    auto it =
        std::find_if(t->references.begin(), t->references.end(), [&](const auto& r) { return r.first == refType; });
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

Track GetMediaTrack(Media md)
{
    setErr(md ? OSErr(noErr) : invalidMedia);
    return md ? md->track : nullptr;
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
    // The header grows with the sample: its room is taken before the sample
    // is written, or the sample is refused.
    const int64_t headerBound = m->headerBound + kHeaderBytesPerRun + kHeaderBytesPerSample * int64_t(numberOfSamples) +
                                (md->runs.empty() ? kHeaderBytesPerTrack : 0) + int64_t(descSize);
    err = reserveLocked(m, m->dataEnd + int64_t(size) + headerBound);
    if (err != noErr)
        return setErr(err);
    err = writeAll(m->fd, dataIn, size, m->dataEnd);
    if (err != noErr) {
        // Nothing of this sample stays in the file (nor the space kept).
        (void)::ftruncate(m->fd, m->dataEnd);
        m->reservedEnd = m->dataEnd;
        return setErr(err);
    }
    m->headerBound = headerBound;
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
    SampleRun run{m->dataEnd,
                  uint32_t(size / numberOfSamples),
                  uint32_t(numberOfSamples),
                  decodeDurationPerSample,
                  displayOffset,
                  sampleFlags,
                  descIndex,
                  md->duration};
    md->runs.push_back(run);
    if (sampleDecodeTimeOut)
        *sampleDecodeTimeOut = md->duration;
    md->duration += decodeDurationPerSample * int64_t(numberOfSamples);
    md->sampleCount += int64_t(numberOfSamples);
    m->dataEnd += int64_t(size);
    return setErr(noErr);
}

OSErr SetMediaDecodeEnd(Media md, TimeValue64 end)
{
    if (!md)
        return setErr(invalidMedia);
    if (end < 1)
        return setErr(paramErr);
    MovieRecord* m = md->track->movie;
    std::lock_guard<std::mutex> lock(m->mutex);
    if (m->fd < 0)
        return setErr(invalidMovie);
    if (md->runs.empty())
        return setErr(paramErr);
    // The samples that change, counted from the last.
    size_t touched = 0;
    if (end > md->duration) {
        touched = 1;
    } else {
        int64_t excess = md->duration - end;
        for (auto run = md->runs.rbegin(); run != md->runs.rend() && excess > 0; ++run) {
            for (uint32_t i = 0; i < run->count && excess > 0; ++i) {
                ++touched;
                excess -= std::max<int64_t>(run->duration - 1, 0);
            }
        }
    }
    if (touched == 0)
        return setErr(noErr);
    OSErr err = dropMovieHeaderLocked(m);
    if (err != noErr)
        return setErr(err);
    // Each changed sample becomes a run of its own, whose room in the header
    // is taken first.
    const int64_t headerBound = m->headerBound + kHeaderBytesPerRun * int64_t(touched);
    err = reserveLocked(m, m->dataEnd + headerBound);
    if (err != noErr)
        return setErr(err);
    m->headerBound = headerBound;
    std::vector<SampleRun> singles;  // the last sample first
    for (size_t i = 0; i < touched; ++i) {
        SampleRun& run = md->runs.back();
        SampleRun single = run;
        single.count = 1;
        single.offset = run.offset + int64_t(run.size) * int64_t(run.count - 1);
        single.decodeTime = run.decodeTime + run.duration * int64_t(run.count - 1);
        if (--run.count == 0)
            md->runs.pop_back();
        singles.push_back(single);
    }
    int64_t excess = md->duration - end;
    if (excess < 0) {
        singles.front().duration -= excess;
    } else {
        for (SampleRun& single : singles) {
            const int64_t taken = std::min(excess, std::max<int64_t>(single.duration - 1, 0));
            single.duration -= taken;
            excess -= taken;
        }
    }
    int64_t time = 0;
    if (!md->runs.empty())
        time = md->runs.back().decodeTime + md->runs.back().duration * int64_t(md->runs.back().count);
    for (auto single = singles.rbegin(); single != singles.rend(); ++single) {
        single->decodeTime = time;
        time += single->duration;
        md->runs.push_back(*single);
    }
    md->duration = time;
    return setErr(noErr);
}

TimeValue64 ConvertTimeValue64(TimeValue64 value, TimeScale fromScale, TimeScale toScale)
{
    if (fromScale == toScale)
        return value;
    if (fromScale <= 0 || toScale <= 0)
        return 0;
    __int128 v = static_cast<__int128>(value) * toScale / fromScale;  // truncates toward zero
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
