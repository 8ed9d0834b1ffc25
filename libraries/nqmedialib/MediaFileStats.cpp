/*
 * Builds the per-track statistics of a media file, either through a registered loader or by
 * opening the file with libavformat. The path-taking create asks the loaders in the order they
 * were added, and the first that accepts the path does all the work. If none accepts, probeFile
 * turns the file's video and audio streams into track records. The loader list is shared by the
 * whole process and guarded by one mutex, so a loader must be added before the create call that
 * needs it.
 */
#include "libraries/nqmedialib/MediaFileStats.h"

#include "libraries/nqmedialib/ParserException.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace NqMediaLib {

namespace {

// A function-local static is built on first use, so loaders can be added even while other static
// objects are still being constructed.
std::mutex& loaderMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Hold loaderMutex for as long as the returned reference is in use.
std::vector<StatsLoader*>& loaders()
{
    static std::vector<StatsLoader*> list;
    return list;
}

// A rational of 32-bit terms nearest to an FFmpeg rational; 0/1 when it has
// no sensible value.
MediaFileStats::Rational toRational(AVRational value)
{
    // Both terms must be positive before the casts to unsigned, and boost::rational throws on a
    // zero denominator. The fraction is stored reduced: 50/2 becomes 25/1.
    if (value.num <= 0 || value.den <= 0)
        return MediaFileStats::Rational(0, 1);
    return MediaFileStats::Rational(static_cast<std::uint32_t>(value.num), static_cast<std::uint32_t>(value.den));
}

// The length of a stream in ticks of the given rate (seconds times rate).
long long lengthInTicks(AVFormatContext const* format, AVStream const* stream, AVRational rate)
{
    if (rate.num <= 0 || rate.den <= 0)
        return 0;
    // The stream's own duration comes first, counted in its time base: 180000 units of 1/90000 s
    // at 30/1 give 60 ticks. The rate is inverted because av_rescale_q wants the length of one
    // tick.
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        return av_rescale_q(stream->duration, stream->time_base, av_inv_q(rate));
    // The container's duration, in AV_TIME_BASE units, stands in when the stream has none.
    if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
        return av_rescale_q(format->duration, AV_TIME_BASE_Q, av_inv_q(rate));
    return 0;
}

// A stream of the recorder's own screen frames ('VyDR' sample descriptions,
// whose tag libav stores first character lowest).
bool holdsOwnFormatFrames(AVFormatContext const& format)
{
    for (unsigned i = 0; i < format.nb_streams; ++i) {
        AVCodecParameters const* codec = format.streams[i]->codecpar;
        if (codec->codec_id == AV_CODEC_ID_NONE && codec->codec_tag == MKTAG('V', 'y', 'D', 'R'))
            return true;
    }
    return false;
}

class FormatContext {
public:
    FormatContext() = default;
    FormatContext(FormatContext const&) = delete;
    FormatContext& operator=(FormatContext const&) = delete;
    // Runs on each way out of probeFile, exceptions included. After a failed open the pointer is
    // null, which avformat_close_input accepts.
    ~FormatContext() { avformat_close_input(&context); }

    AVFormatContext* context = nullptr;
};

void probeFile(std::string const& path, MediaFileStats& stats)
{
    // Only regular files are probed: the prober's open of a named pipe would
    // wait for a writer, and a device never ends.
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        throw IOException("unable to read media statistics of \"" + path + "\".");
    FormatContext file;
    if (avformat_open_input(&file.context, path.c_str(), nullptr, nullptr) < 0)
        throw IOException("unable to read media statistics of \"" + path + "\".");
    // The recorder's own screen frames are a codec libav does not know: a
    // probe of their stream could only fail (and say so on standard error).
    // The movie's header already tells every statistic of such a file.
    if (!holdsOwnFormatFrames(*file.context) && avformat_find_stream_info(file.context, nullptr) < 0)
        throw IOException("unable to read media statistics of \"" + path + "\".");

    // The first video stream gives the file's rectangle; later ones set only their own trackRect.
    bool rectSet = false;
    for (unsigned i = 0; i < file.context->nb_streams; ++i) {
        AVStream const* stream = file.context->streams[i];
        AVCodecParameters const* codec = stream->codecpar;
        MediaFileStats::TrackStats track;
        track.filename = path;
        if (codec->codec_type == AVMEDIA_TYPE_VIDEO) {
            // The average rate may be unknown (a zero term); the stream's base rate is then used
            // for both editRate and the frame count.
            AVRational rate = stream->avg_frame_rate;
            if (rate.num <= 0 || rate.den <= 0)
                rate = stream->r_frame_rate;
            track.type = MediaFileStats::Video;
            track.editRate = toRational(rate);
            // nb_frames is 0 when the container doesn't tell it, so the count is then worked out
            // from the duration.
            long long const frames =
                stream->nb_frames > 0 ? stream->nb_frames : lengthInTicks(file.context, stream, rate);
            track.range = Range<long long>(0, frames);
            track.trackRect = Rect<int>(0, 0, codec->width, codec->height);
            if (!rectSet) {
                stats.setRect(track.trackRect);
                rectSet = true;
            }
        } else if (codec->codec_type == AVMEDIA_TYPE_AUDIO) {
            track.type = MediaFileStats::Audio;
            // Audio ticks are samples: two seconds at 48000 Hz give the range (0, 96000). Without
            // a sample rate the track keeps the 0/1 rates and empty range of its constructor.
            if (codec->sample_rate > 0) {
                track.sampleRate = MediaFileStats::Rational(static_cast<std::uint32_t>(codec->sample_rate), 1);
                track.editRate = track.sampleRate;
                track.range =
                    Range<long long>(0, lengthInTicks(file.context, stream, AVRational{codec->sample_rate, 1}));
            }
            // Takes the first positive of three depths: raw sample, coded sample, then the size of
            // the sample format. Four-byte float samples thus report 32 when the first two are 0.
            int bits = codec->bits_per_raw_sample;
            if (bits <= 0)
                bits = codec->bits_per_coded_sample;
            if (bits <= 0)
                bits = av_get_bytes_per_sample(static_cast<AVSampleFormat>(codec->format)) * 8;
            track.bitDepth = std::max(bits, 0);
            track.numChannels = codec->ch_layout.nb_channels;
        } else {
            // Other streams leave no record, so an index into trackStats need not be the stream
            // index: with video, data and audio, the audio is record 1.
            continue;
        }
        stats.addTrackStats(track);
    }
}

}  // namespace

MediaFileStats::TrackStats::TrackStats()
    : range(0, 0), editRate(0, 1), type(Video), trackRect(0, 0, 0, 0), sampleRate(0, 1), bitDepth(0), numChannels(0)
{
}

MediaFileStats::MediaFileStats() : m_rect(0, 0, 0, 0) {}

MediaFileStats::~MediaFileStats() = default;

boost::shared_ptr<MediaFileStats> MediaFileStats::create()
{
    return boost::shared_ptr<MediaFileStats>(new MediaFileStats());
}

boost::shared_ptr<MediaFileStats> MediaFileStats::create(std::string const& path)
{
    boost::shared_ptr<MediaFileStats> stats(new MediaFileStats());
    std::vector<StatsLoader*> registered;
    {
        // The list is copied so that no lock is held while loaders run. A loader may therefore
        // call create or addStatsLoader itself without blocking on this mutex, which isn't
        // recursive.
        std::lock_guard<std::mutex> lock(loaderMutex());
        registered = loaders();
    }
    for (StatsLoader* loader : registered) {
        if (loader->canOpenFile(path)) {
            // The file name isn't set on this path; a loader that wants one recorded has to set
            // it. An exception from the loader ends create without asking the next.
            loader->loadStats(path, *stats);
            return stats;
        }
    }
    probeFile(path, *stats);
    stats->setFilename(path);
    return stats;
}

void MediaFileStats::addStatsLoader(StatsLoader* loader)
{
    if (!loader)
        return;
    // Duplicates aren't filtered: a loader added twice is stored twice.
    std::lock_guard<std::mutex> lock(loaderMutex());
    loaders().push_back(loader);
}

void MediaFileStats::removeStatsLoader(StatsLoader* loader)
{
    std::lock_guard<std::mutex> lock(loaderMutex());
    auto& list = loaders();
    // Drops each entry equal to the pointer, so one call undoes repeated adds. An unknown pointer
    // changes nothing, and the loader itself isn't deleted.
    list.erase(std::remove(list.begin(), list.end(), loader), list.end());
}

}  // namespace NqMediaLib
