// The movie resource: the 'moov' atom with the movie header and, for every
// track with samples, its header, edits, references and media with the sample
// table that points into the data written so far. One function writes one
// atom, naming each field where it writes it.
#include "platform/quicktime/MovieRecords.h"

#include "platform/quicktime/AtomWriter.h"

#include <algorithm>
#include <cstring>
#include <ctime>

using qtfile::AtomWriter;

namespace qtmovie {

namespace {

constexpr int64_t kMacEpochOffset = 2082844800;  // 1904-01-01 to 1970-01-01

constexpr uint32_t kTrackEnabled = 0x1;
constexpr uint32_t kTrackInMovie = 0x2;
constexpr uint32_t kTrackInPreview = 0x4;
constexpr uint32_t kTrackInPoster = 0x8;
constexpr uint32_t kVideoNoLeanAhead = 0x1;  // the flag every video media header carries
constexpr uint32_t kDataInThisFile = 0x1;    // a data reference to the movie's own file

uint32_t clamp32(int64_t v)
{
    if (v < 0)
        return 0;
    return v > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(v);
}

void writeMatrix(AtomWriter& w, const MatrixRecord& m)
{
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            w.u32(uint32_t(m.matrix[r][c]));
}

void writeIdentityMatrix(AtomWriter& w)
{
    MatrixRecord identity;
    SetIdentityMatrix(&identity);
    writeMatrix(w, identity);
}

void writePascal(AtomWriter& w, const char* s)
{
    size_t n = std::strlen(s);
    w.u8(uint8_t(n));
    w.append(s, n);
}

// --- sample table -----------------------------------------------------------

// A run of equal values over consecutive samples.
template <typename T> struct ValueRun {
    uint32_t count;
    T value;
};

// Appends count samples of value to runs, joining it to the last run when
// their values are equal.
template <typename T> void addRun(std::vector<ValueRun<T>>& runs, uint32_t count, T value)
{
    if (!runs.empty() && runs.back().value == value)
        runs.back().count += count;
    else
        runs.push_back({count, value});
}

// Samples that follow each other in the file with one description.
struct Chunk {
    int64_t offset;
    uint32_t samples;
    uint32_t desc;
};

std::vector<Chunk> chunksOf(const MediaRecord* md)
{
    std::vector<Chunk> chunks;
    int64_t lastEnd = -1;
    for (const SampleRun& r : md->runs) {
        if (!chunks.empty() && lastEnd == r.offset && chunks.back().desc == r.descIndex)
            chunks.back().samples += r.count;
        else
            chunks.push_back({r.offset, r.count, r.descIndex});
        lastEnd = r.offset + int64_t(r.size) * r.count;
    }
    return chunks;
}

void writeStsd(AtomWriter& w, const MediaRecord* md)
{
    size_t a = w.beginFull("stsd", 0, 0);
    w.u32(uint32_t(md->descs.size()));  // number of entries
    for (const std::vector<uint8_t>& d : md->descs) {
        std::vector<uint8_t> f = qtfile::fileFormOfDescription(md->type, d.data(), d.size());
        qtfile::writeBE32(f.data(), uint32_t(f.size()));  // the entry's size, as in the file
        w.append(f);
    }
    w.end(a);
}

// Decode durations, run-length coded.
void writeStts(AtomWriter& w, const MediaRecord* md)
{
    std::vector<ValueRun<uint32_t>> runs;
    for (const SampleRun& r : md->runs)
        addRun(runs, r.count, clamp32(r.duration));
    size_t a = w.beginFull("stts", 0, 0);
    w.u32(uint32_t(runs.size()));  // number of entries
    for (const ValueRun<uint32_t>& e : runs) {
        w.u32(e.count);  // sample count
        w.u32(e.value);  // sample duration
    }
    w.end(a);
}

// Display offsets, run-length coded; only when a sample has one. Version 1
// when an offset is negative.
void writeCtts(AtomWriter& w, const MediaRecord* md)
{
    bool anyOffset = false, negativeOffset = false;
    for (const SampleRun& r : md->runs) {
        anyOffset |= r.displayOffset != 0;
        negativeOffset |= r.displayOffset < 0;
    }
    if (!anyOffset)
        return;
    std::vector<ValueRun<int64_t>> runs;
    for (const SampleRun& r : md->runs)
        addRun(runs, r.count, r.displayOffset);
    size_t a = w.beginFull("ctts", negativeOffset ? 1 : 0, 0);
    w.u32(uint32_t(runs.size()));  // number of entries
    for (const ValueRun<int64_t>& e : runs) {
        w.u32(e.count);                                                                // sample count
        w.u32(uint32_t(int32_t(std::clamp<int64_t>(e.value, INT32_MIN, INT32_MAX))));  // display offset
    }
    w.end(a);
}

// Numbers (from 1) of the key frames; only when a sample is not one.
void writeStss(AtomWriter& w, const MediaRecord* md)
{
    bool anyNotSync = false;
    for (const SampleRun& r : md->runs)
        anyNotSync |= (r.flags & mediaSampleNotSync) != 0;
    if (!anyNotSync)
        return;
    std::vector<uint32_t> sync;
    uint32_t n = 1;
    for (const SampleRun& r : md->runs) {
        for (uint32_t i = 0; i < r.count; ++i, ++n)
            if (!(r.flags & mediaSampleNotSync))
                sync.push_back(n);
    }
    size_t a = w.beginFull("stss", 0, 0);
    w.u32(uint32_t(sync.size()));  // number of entries
    for (uint32_t s : sync)
        w.u32(s);  // sample number
    w.end(a);
}

// Samples per chunk: one entry where the count or the description changes.
void writeStsc(AtomWriter& w, const std::vector<Chunk>& chunks)
{
    struct Entry {
        uint32_t firstChunk;  // from 1
        uint32_t samples;
        uint32_t desc;
    };
    std::vector<Entry> entries;
    for (size_t i = 0; i < chunks.size(); ++i) {
        if (!entries.empty() && entries.back().samples == chunks[i].samples && entries.back().desc == chunks[i].desc)
            continue;
        entries.push_back({uint32_t(i + 1), chunks[i].samples, chunks[i].desc});
    }
    size_t a = w.beginFull("stsc", 0, 0);
    w.u32(uint32_t(entries.size()));  // number of entries
    for (const Entry& e : entries) {
        w.u32(e.firstChunk);  // first chunk
        w.u32(e.samples);     // samples per chunk
        w.u32(e.desc);        // sample description index
    }
    w.end(a);
}

// Sample sizes: one size for all when they are equal, else one per sample.
void writeStsz(AtomWriter& w, const MediaRecord* md)
{
    bool constant = true;
    for (const SampleRun& r : md->runs)
        constant &= r.size == md->runs.front().size;
    size_t a = w.beginFull("stsz", 0, 0);
    if (constant && !md->runs.empty()) {
        w.u32(md->runs.front().size);      // sample size
        w.u32(uint32_t(md->sampleCount));  // number of samples
    } else {
        w.u32(0);                          // sample size: each its own
        w.u32(uint32_t(md->sampleCount));  // number of samples
        for (const SampleRun& r : md->runs)
            for (uint32_t i = 0; i < r.count; ++i)
                w.u32(r.size);  // size of one sample
    }
    w.end(a);
}

// Chunk offsets: 64-bit ('co64') once one lies past 4 GiB.
void writeStcoOrCo64(AtomWriter& w, const std::vector<Chunk>& chunks)
{
    bool wide = false;
    for (const Chunk& c : chunks)
        wide |= c.offset > int64_t(UINT32_MAX);
    size_t a = w.beginFull(wide ? "co64" : "stco", 0, 0);
    w.u32(uint32_t(chunks.size()));  // number of entries
    for (const Chunk& c : chunks) {
        if (wide)
            w.u64(uint64_t(c.offset));  // chunk offset
        else
            w.u32(uint32_t(c.offset));  // chunk offset
    }
    w.end(a);
}

void writeSampleTable(AtomWriter& w, const MediaRecord* md)
{
    const std::vector<Chunk> chunks = chunksOf(md);
    size_t stbl = w.begin("stbl");
    writeStsd(w, md);
    writeStts(w, md);
    writeCtts(w, md);
    writeStss(w, md);
    writeStsc(w, chunks);
    writeStsz(w, md);
    writeStcoOrCo64(w, chunks);
    w.end(stbl);
}

// --- media ------------------------------------------------------------------

void writeMdhd(AtomWriter& w, const MediaRecord* md, uint32_t now)
{
    bool wide = md->duration > int64_t(UINT32_MAX);
    size_t a = w.beginFull("mdhd", wide ? 1 : 0, 0);
    if (wide) {
        w.u64(now);                     // creation time
        w.u64(now);                     // modification time
        w.u32(uint32_t(md->scale));     // time scale
        w.u64(uint64_t(md->duration));  // duration
    } else {
        w.u32(now);                     // creation time
        w.u32(now);                     // modification time
        w.u32(uint32_t(md->scale));     // time scale
        w.u32(uint32_t(md->duration));  // duration
    }
    w.u16(uint16_t(md->language));  // language
    w.u16(0);                       // quality
    w.end(a);
}

// A handler reference: the media's handler ('mhlr') or the data's ('dhlr').
void writeHdlr(AtomWriter& w, const char* componentType, uint32_t componentSubtype, const char* name)
{
    size_t a = w.beginFull("hdlr", 0, 0);
    w.fourcc(componentType);  // component type
    w.u32(componentSubtype);  // component subtype
    w.u32(0);                 // component manufacturer
    w.u32(0);                 // component flags
    w.u32(0);                 // component flags mask
    writePascal(w, name);     // component name
    w.end(a);
}

const char* mediaHandlerName(OSType type)
{
    return type == VideoMediaType   ? "Video Media Handler"
           : type == SoundMediaType ? "Sound Media Handler"
           : type == TextMediaType  ? "Text Media Handler"
                                    : "Media Handler";
}

void writeVmhd(AtomWriter& w, const MediaRecord* md)
{
    size_t a = w.beginFull("vmhd", 0, kVideoNoLeanAhead);
    w.u16(md->graphicsMode);  // graphics mode
    w.u16(md->opColor.red);   // opcolor
    w.u16(md->opColor.green);
    w.u16(md->opColor.blue);
    w.end(a);
}

void writeSmhd(AtomWriter& w)
{
    size_t a = w.beginFull("smhd", 0, 0);
    w.u16(0);  // balance: centred
    w.u16(0);  // reserved
    w.end(a);
}

void writeGmin(AtomWriter& w)
{
    size_t a = w.beginFull("gmin", 0, 0);
    w.u16(0x40);    // graphics mode: dither copy
    w.u16(0x8000);  // opcolor
    w.u16(0x8000);
    w.u16(0x8000);
    w.u16(0);  // balance
    w.u16(0);  // reserved
    w.end(a);
}

// The text media's information: its matrix.
void writeTextInfo(AtomWriter& w)
{
    size_t a = w.begin("text");
    writeIdentityMatrix(w);  // matrix
    w.end(a);
}

// The base media information header of media that is neither video nor sound.
void writeGmhd(AtomWriter& w, const MediaRecord* md)
{
    size_t a = w.begin("gmhd");
    writeGmin(w);
    if (md->type == TextMediaType)
        writeTextInfo(w);
    w.end(a);
}

void writeMediaInformationHeader(AtomWriter& w, const MediaRecord* md)
{
    if (md->type == VideoMediaType)
        writeVmhd(w, md);
    else if (md->type == SoundMediaType)
        writeSmhd(w);
    else
        writeGmhd(w, md);
}

// One data reference: the data is in this file.
void writeDinf(AtomWriter& w)
{
    size_t dinf = w.begin("dinf");
    size_t dref = w.beginFull("dref", 0, 0);
    w.u32(1);  // number of entries
    size_t alis = w.beginFull("alis", 0, kDataInThisFile);
    w.end(alis);
    w.end(dref);
    w.end(dinf);
}

void writeMinf(AtomWriter& w, const MediaRecord* md)
{
    size_t a = w.begin("minf");
    writeMediaInformationHeader(w, md);
    writeHdlr(w, "dhlr", FourCC("alis"), "Alias Data Handler");
    writeDinf(w);
    writeSampleTable(w, md);
    w.end(a);
}

void writeMdia(AtomWriter& w, const MediaRecord* md, uint32_t now)
{
    size_t a = w.begin("mdia");
    writeMdhd(w, md, now);
    writeHdlr(w, "mhlr", md->type, mediaHandlerName(md->type));
    writeMinf(w, md);
    w.end(a);
}

// --- track ------------------------------------------------------------------

void writeTkhd(AtomWriter& w, const TrackRecord* t, uint32_t now)
{
    const uint32_t flags = (t->enabled ? kTrackEnabled : 0) | kTrackInMovie | kTrackInPreview | kTrackInPoster;
    size_t a = w.beginFull("tkhd", 0, flags);
    w.u32(now);                              // creation time
    w.u32(now);                              // modification time
    w.u32(t->id);                            // track ID
    w.u32(0);                                // reserved
    w.u32(clamp32(trackDurationLocked(t)));  // duration
    w.zeros(8);                              // reserved
    w.u16(uint16_t(t->layer));               // layer
    w.u16(0);                                // alternate group
    w.u16(uint16_t(t->volume));              // volume
    w.u16(0);                                // reserved
    writeMatrix(w, t->matrix);               // matrix
    w.u32(uint32_t(t->width));               // track width
    w.u32(uint32_t(t->height));              // track height
    w.end(a);
}

// Track references, one atom per reference type listing the tracks referred
// to; only when the track has any.
void writeTref(AtomWriter& w, const TrackRecord* t)
{
    if (t->references.empty())
        return;
    size_t tref = w.begin("tref");
    for (const auto& r : t->references) {
        size_t a = w.size();
        w.u32(0);        // size, filled in at the end
        w.u32(r.first);  // reference type
        for (uint32_t id : r.second)
            w.u32(id);  // track ID
        w.end(a);
    }
    w.end(tref);
}

// The edit list; version 1 when a duration or media time needs 64 bits.
void writeElst(AtomWriter& w, const TrackRecord* t)
{
    bool wide = false;
    for (const Edit& e : t->edits)
        wide |= e.trackDuration > int64_t(UINT32_MAX) || e.mediaTime > int64_t(INT32_MAX);
    size_t a = w.beginFull("elst", wide ? 1 : 0, 0);
    w.u32(uint32_t(t->edits.size()));  // number of entries
    for (const Edit& e : t->edits) {
        if (wide) {
            w.u64(uint64_t(e.trackDuration));  // track duration
            w.u64(uint64_t(e.mediaTime));      // media time (-1: empty)
        } else {
            w.u32(uint32_t(e.trackDuration));       // track duration
            w.u32(uint32_t(int32_t(e.mediaTime)));  // media time (-1: empty)
        }
        w.u32(uint32_t(e.rate));  // media rate
    }
    w.end(a);
}

void writeEdts(AtomWriter& w, const TrackRecord* t)
{
    if (t->edits.empty())
        return;
    size_t a = w.begin("edts");
    writeElst(w, t);
    w.end(a);
}

void writeTrack(AtomWriter& w, const TrackRecord* t, uint32_t now)
{
    size_t trak = w.begin("trak");
    writeTkhd(w, t, now);
    writeTref(w, t);
    writeEdts(w, t);
    writeMdia(w, t->media.get(), now);
    w.end(trak);
}

// --- movie ------------------------------------------------------------------

void writeMvhd(AtomWriter& w, const MovieRecord* m, uint32_t now, int64_t duration)
{
    size_t a = w.beginFull("mvhd", 0, 0);
    w.u32(now);                 // creation time
    w.u32(now);                 // modification time
    w.u32(uint32_t(m->scale));  // time scale
    w.u32(clamp32(duration));   // duration
    w.u32(fixed1);              // preferred rate
    w.u16(0x0100);              // preferred volume: full
    w.zeros(10);                // reserved
    writeIdentityMatrix(w);     // matrix
    w.zeros(24);                // preview, poster, selection and current times
    w.u32(m->nextTrackId);      // next track ID
    w.end(a);
}

// A track whose media never got a sample has nothing to describe; readers
// refuse a track without sample descriptions, so it is left out.
bool writtenInHeader(const TrackRecord* t)
{
    return t->media && !t->media->descs.empty();
}

}  // namespace

std::vector<uint8_t> buildMovieHeader(const MovieRecord* m)
{
    uint32_t now = uint32_t(uint64_t(std::time(nullptr)) + kMacEpochOffset);
    int64_t duration = 0;
    for (const auto& t : m->tracks)
        if (writtenInHeader(t.get()))
            duration = std::max(duration, trackDurationLocked(t.get()));
    AtomWriter w;
    size_t moov = w.begin("moov");
    writeMvhd(w, m, now, duration);
    for (const auto& t : m->tracks)
        if (writtenInHeader(t.get()))
            writeTrack(w, t.get(), now);
    w.end(moov);
    return std::move(w.bytes);
}

}  // namespace qtmovie
