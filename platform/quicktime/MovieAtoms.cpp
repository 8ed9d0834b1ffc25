// The movie resource: the 'moov' atom with the movie header and, for every
// track with samples, its header, edits, references and media with the sample
// table that points into the data written so far.
#include "platform/quicktime/MovieRecords.h"

#include "platform/quicktime/AtomWriter.h"

#include <algorithm>
#include <cstring>
#include <ctime>

using qtfile::AtomWriter;

namespace qtmovie {

namespace {

constexpr int64_t kMacEpochOffset = 2082844800;  // 1904-01-01 to 1970-01-01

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
    std::vector<Chunk> stsc;  // offset field holds the first chunk number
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
    size_t alis = w.beginFull("alis", 0, 1);  // the data is in this file
    w.end(alis);
    w.end(a);
    w.end(dinf);
    writeSampleTable(w, md);
    w.end(minf);
    w.end(mdia);
    w.end(trak);
    (void)m;
}

}  // namespace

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

}  // namespace qtmovie
