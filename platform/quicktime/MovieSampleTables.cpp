// Sample tables: a copy of a run of a media's sample references (offsets,
// sizes, durations, flags and descriptions) that stays valid while the media
// grows.
#include "platform/quicktime/MovieRecords.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

using namespace qtmovie;

// Copies part of a media's run list under the movie's lock and then answers per-sample questions
// from that copy without any lock. CopyMediaMutableSampleTable picks the runs, trims the first and
// last to the limits asked for, and stores each description they use under its index in the media.
// The getters turn a sample number, counted from 1, into an entry and a position inside it through
// find, while the description ID they report is the key for QTSampleTableCopySampleDescription.
// The caller owns the table until QTSampleTableRelease.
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
        // Numbers below 1 never match. With entries of 3 and 5 samples, n = 5 starts with left =
        // 4, passes the first entry with left = 1 and answers index 1 of the second.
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

// A limit of zero or less means no limit. On failure neither *out nor *tableStart is written.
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
    // Sample of the run that covers the time: for a run at 100 with duration 10, time 125 gives k
    // = 2. A run of zero duration starts at its first sample, which also avoids dividing by zero.
    int64_t k = it->duration > 0 ? (startDecodeTime - it->decodeTime) / it->duration : 0;
    if (k >= int64_t(it->count))
        return setErr(invalidTime);
    auto table = std::make_unique<QTSampleTableRecord>();
    int64_t remaining = maxNumberOfSamples > 0 ? maxNumberOfSamples : INT64_MAX;
    int64_t covered = 0;
    // Only the first run can be entered in its middle, so k goes back to 0 for the later ones.
    for (; it != md->runs.end() && remaining > 0; ++it, k = 0) {
        if (maxDecodeDuration > 0 && covered >= maxDecodeDuration)
            break;
        int64_t take = std::min<int64_t>(int64_t(it->count) - k, remaining);
        // Rounds up, so the sample that crosses the limit is included: a limit of 25 with samples
        // of 10 takes 3 and covers 30.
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
    // The loop has moved it and k on, so the first run is looked up again; the lock is still held,
    // so the result is the same. The start is rounded down to a sample boundary, 120 in the
    // example above.
    if (tableStart) {
        const SampleRun& first =
            *std::prev(std::upper_bound(md->runs.begin(), md->runs.end(), startDecodeTime,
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
template <typename Field> auto sampleTableField(QTSampleTableRef table, QTSampleTableSampleNum n, Field field)
{
    int64_t i = 0;
    const auto* e = table ? table->find(n, &i) : nullptr;
    // A zero decode duration can also belong to a real sample, so only the sample count tells the
    // two apart.
    return e ? field(*e, i) : decltype(field(*e, i))(0);
}

}  // namespace

SInt64 QTSampleTableGetDataOffset(QTSampleTableRef table, QTSampleTableSampleNum n)
{
    // Samples of an entry lie back to back: offset 1000, size 200 and index 2 give 1400.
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

QTSampleDescriptionID QTSampleTableGetSampleDescriptionID(QTSampleTableRef table, QTSampleTableSampleNum n)
{
    return sampleTableField(table, n, [](const auto& e, int64_t) { return QTSampleDescriptionID(e.descIndex); });
}

OSStatus QTSampleTableCopySampleDescription(QTSampleTableRef table, QTSampleDescriptionID id, long* indexOut,
                                            SampleDescriptionHandle* descOut)
{
    if (!table || !descOut)
        return paramErr;
    // Only descriptions used by the copied samples are found, under the media's numbering.
    auto it = table->descs.find(uint32_t(id));
    if (it == table->descs.end())
        return invalidSampleDescIndex;
    Handle h = nullptr;
    // The caller gets a new handle of its own, which outlives the table.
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
