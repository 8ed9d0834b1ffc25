/*
 * Turns a finished recording folder into an XML project description and copies recorded metadata
 * streams beside the movies. Control runs from createProjectXML, which probes the files through
 * libavformat, to projectXml, which builds the text in memory, and then to writeFile, which puts
 * it on disk. No project text is built until the files asked for have been read, so an unreadable
 * movie leaves the folder's project file untouched. Durations are converted to kEditRate ticks
 * while probing, and the writers print them as they are. Failures travel upwards as a reason
 * string that the public functions wrap into a message for the user.
 */
#include "libraries/zelvor/Zelvor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

namespace Zelvor {

namespace {

const char* const kProjectFileName = "project.xml";
const char* const kSystemAudioFileName = "audiotrack0.wav";

// Works byte by byte on the input, so an ampersand produced by a replacement is not escaped a
// second time. Both kinds of quote are replaced, which lets the result stand in an attribute
// delimited by either. Bytes of multi-byte UTF-8 characters fall into the default case and pass
// through unchanged.
std::string escapeAttribute(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
            break;
        }
    }
    return out;
}

// Uses gmtime_r so that the text does not depend on the machine's time zone. A time of 0 gives
// "19700101T000000", 15 characters, well within the 32-byte buffer.
std::string lastModText(time_t t)
{
    struct tm utc;
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &utc);
    return text;
}

// Adds a slash only where one is needed: "/rec" and "/rec/" both give "/rec/a.mov" for "a.mov". An
// empty folder returns the name alone, which keeps it a relative path instead of moving it to the
// root.
std::string joinPath(const std::string& folder, const std::string& name)
{
    if (folder.empty() || folder.back() == '/') {
        return folder + name;
    }
    return folder + "/" + name;
}

// Takes a negative libav error code, not an errno value. The zeroed buffer keeps the text
// terminated whatever av_strerror writes.
std::string avError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Rescales from the stream's time base to kEditRate: 1001 units of 1/30000 s are 33.37 ms and
// become 33 ticks. av_rescale_q_rnd avoids the overflow that a plain multiplication could cause
// with long files.
int64_t toTicks(int64_t value, AVRational timeBase)
{
    // Rounded down so that a media never claims more than its file holds.
    return av_rescale_q_rnd(value, timeBase, AVRational{1, static_cast<int>(kEditRate)},
                            static_cast<AVRounding>(AV_ROUND_DOWN));
}

// Prints the fields that do not apply to a kind as the zeros MediaTrack starts with: a sound track
// gets an empty trackRect and a video track a sampleRate of 0. The type is 0 for video and 2 for
// sound.
void sourceTrack(std::ostringstream& out, const MediaTrack& track, const std::string& fileName)
{
    out << "      <SourceTrack range=\"(0," << track.durationTicks << ")\" type=\""
        << (track.kind == MediaTrack::Video ? 0 : 2) << "\" editRate=\"" << kEditRate << "/1\" trackRect=\"(0,0,"
        << track.width << ',' << track.height << ")\" sampleRate=\"" << track.sampleRate << "/1\" bitDepth=\""
        << track.bitDepth << "\" numChannels=\"" << track.channels << "\" filename=\"" << escapeAttribute(fileName)
        << "\"/>\n";
}

// The width and height come from the caller and not from the tracks, because the screen source
// takes the project's size while a sound file has none. The id is what the media elements on the
// timeline name in their src attribute.
void source(std::ostringstream& out, int id, const MediaFile& file, int width, int height)
{
    out << "    <Source id=\"" << id << "\" src=\"" << escapeAttribute(file.name) << "\" lastMod=\"" << file.lastMod
        << "\" rect=\"(0,0," << width << ',' << height << ")\">\n";
    // Every probed track is listed here, including those that no timeline track uses.
    for (const MediaTrack& track : file.tracks) {
        sourceTrack(out, track, file.name);
    }
    out << "    </Source>\n";
}

// Returns a pointer into the file's own track vector, so it stays valid only while that MediaFile
// lives and its tracks are not changed. A missing file and a file without such a track both give
// null, which lets callers test for both at once.
const MediaTrack* firstTrack(const std::optional<MediaFile>& file, MediaTrack::Kind kind)
{
    if (!file) {
        return nullptr;
    }
    for (const MediaTrack& track : file->tracks) {
        if (track.kind == kind) {
            return &track;
        }
    }
    return nullptr;
}

// The indent is repeated before each line because the same block is written at two depths, for the
// timeline and for the visual mixer.
void sizeAttributes(std::ostringstream& out, const char* indent, int width, int height)
{
    out << indent << "<Attributes>\n"
        << indent << "  <Attribute id=\"1\" name=\"width\" value=\"" << width << "\"/>\n"
        << indent << "  <Attribute id=\"2\" name=\"height\" value=\"" << height << "\"/>\n"
        << indent << "</Attributes>\n";
}

// A picture's place on the canvas: scaled by `scale` about its centre, which
// moves by (dx, dy) from the canvas's centre (x to the right, y down).
struct Placement {
    double scale = 1.0;
    double dx = 0.0;
    double dy = 0.0;
};

// Takes three ids from the counter, one for the vector and one each for x and y. Starting at 100,
// "translation" uses 100 to 102 and "scale" 103 to 105. Each value has a single keyframe at time
// 0, so it does not change over the movie.
void vectorParam(std::ostringstream& out, int* nextParamId, const char* name, double x, double y)
{
    out << "              <VectorParam id=\"" << (*nextParamId)++ << "\" name=\"" << name << "\">\n";
    for (double value : {x, y}) {
        out << "                <InterpolatingParam id=\"" << (*nextParamId)++
            << "\"><Keyframes><Keyframe time=\"0\" value=\"" << value << "\"/></Keyframes></InterpolatingParam>\n";
    }
    out << "              </VectorParam>\n";
}

// Places the whole track once, from time 0 at normal speed, so the duration on the timeline equals
// the duration in the media. A placement requires a nextParamId that is not null, since
// vectorParam dereferences it; without a placement neither is used.
void visualTrack(std::ostringstream& out, int trackId, int mediaId, int sourceId, const char* ident,
                 const MediaTrack& track, const Placement* placement = nullptr, int* nextParamId = nullptr)
{
    out << "        <VisualTrack id=\"" << trackId << "\">\n"
        << "          <Attributes>\n"
        << "            <Attribute id=\"1\" name=\"ident\" value=\"" << ident << "\"/>\n"
        << "          </Attributes>\n"
        << "          <Medias>\n"
        << "            <VMFile id=\"" << mediaId << "\" start=\"0\" duration=\"" << track.durationTicks
        << "\" scalar=\"1\" mediaStart=\"0\" mediaDuration=\"" << track.durationTicks << "\" trackNumber=\""
        << track.index << "\" src=\"" << sourceId << '"';
    // Without a placement the element closes itself; with one it stays open to hold the
    // Transformer and needs its own end tag.
    if (placement == nullptr) {
        out << "/>\n";
    } else {
        out << ">\n"
            << "            <Transformer>\n";
        vectorParam(out, nextParamId, "translation", placement->dx, placement->dy);
        vectorParam(out, nextParamId, "scale", placement->scale, placement->scale);
        out << "            </Transformer>\n"
            << "            </VMFile>\n";
    }
    out << "          </Medias>\n"
        << "        </VisualTrack>\n";
}

// Counterpart of visualTrack for sound. The trackNumber is the stream's index in its file, so it
// stays right even when the file also holds streams that were skipped while probing.
void audioTrack(std::ostringstream& out, int trackId, int mediaId, int sourceId, const char* ident,
                const MediaTrack& track)
{
    std::string channels;
    // Lists every channel from 0, separated by blanks: two channels give "0 1", one gives "0", and
    // none gives an empty attribute.
    for (int c = 0; c < track.channels; ++c) {
        channels += (c == 0 ? "" : " ") + std::to_string(c);
    }
    out << "        <AudioTrack id=\"" << trackId << "\">\n"
        << "          <Attributes>\n"
        << "            <Attribute id=\"1\" name=\"ident\" value=\"" << ident << "\"/>\n"
        << "          </Attributes>\n"
        << "          <Medias>\n"
        << "            <AMFile id=\"" << mediaId << "\" start=\"0\" duration=\"" << track.durationTicks
        << "\" scalar=\"1\" mediaStart=\"0\" mediaDuration=\"" << track.durationTicks << "\" trackNumber=\""
        << track.index << "\" src=\"" << sourceId << "\" channelNumber=\"" << channels << "\"/>\n"
        << "          </Medias>\n"
        << "        </AudioTrack>\n";
}

// Writes the whole text beside the final file and renames it into place, so
// that a reader never sees half a project.
bool writeFile(const std::string& path, const std::string& text, std::string* reason)
{
    std::string temporary = path + ".tmp";
    // A temporary file left by an interrupted run would make the O_EXCL open below fail, so it is
    // removed first. The result is ignored because normally there is nothing to remove.
    unlink(temporary.c_str());
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        *reason = std::strerror(errno);
        return false;
    }
    const char* data = text.data();
    std::size_t left = text.size();
    // write may take fewer bytes than offered, so the loop advances by what was really written. A
    // call interrupted by a signal wrote nothing and is simply repeated.
    while (left > 0) {
        ssize_t written = write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            *reason = std::strerror(errno);
            close(fd);
            unlink(temporary.c_str());
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    // The descriptor is closed also when the flush fails.
    int failure = fsync(fd) != 0 ? errno : 0;
    // The first error is kept: a failing close does not replace the reason the flush gave, which
    // is nearer to the cause.
    if (close(fd) != 0 && failure == 0) {
        failure = errno;
    }
    if (failure != 0) {
        *reason = std::strerror(failure);
        unlink(temporary.c_str());
        return false;
    }
    // The data has been flushed before this point, so the new name does not come to stand for text
    // the disk has not yet accepted. A rename within one folder replaces an older project file in
    // a single step.
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        *reason = std::strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Copies one file into a new file (never one that is there, nor through a
// link); a partial copy is removed. On failure `reason` says why and
// `readFailed` whether the source could not be read.
bool copyFile(const std::string& from, const std::string& to, std::string* reason, bool* readFailed)
{
    *readFailed = false;
    // The source is opened before the target is created, so an unreadable source leaves no empty
    // file behind.
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        *reason = std::strerror(errno);
        *readFailed = true;
        return false;
    }
    // O_EXCL makes an existing target an error. This exit does not unlink, because the file found
    // there is not ours; the unlink further down is reached only after this call created the file.
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        *reason = std::strerror(errno);
        close(in);
        return false;
    }
    char buffer[65536];
    int failure = 0;
    // Starts as true so that a failing read needs no extra step; the two places where writing
    // fails set it to false. It is looked at only when failure is not 0.
    bool failedReading = true;
    for (;;) {
        ssize_t got = read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero bytes mean the end of the file and leave failure at 0, while a negative count keeps
        // the errno of the read.
        if (got <= 0) {
            failure = got < 0 ? errno : 0;
            break;
        }
        const char* data = buffer;
        // Hands on the whole block before the next read, across short writes. An interrupted write
        // leaves data and got as they were and is tried again; any other error sets failure, which
        // ends this loop and then the outer one.
        while (got > 0 && failure == 0) {
            ssize_t written = write(out, data, static_cast<std::size_t>(got));
            if (written < 0) {
                if (errno != EINTR) {
                    failure = errno;
                    failedReading = false;
                }
                continue;
            }
            data += written;
            got -= written;
        }
        if (failure != 0) {
            break;
        }
    }
    close(in);
    // Some file systems report a failed write only on close, so this counts as a write failure,
    // unless an earlier error is already recorded.
    if (close(out) != 0 && failure == 0) {
        failure = errno;
        failedReading = false;
    }
    if (failure != 0) {
        *reason = std::strerror(failure);
        *readFailed = failedReading;
        unlink(to.c_str());
        return false;
    }
    return true;
}

// A path as a user would write it: without doubled slashes.
std::string shownPath(std::string path)
{
    // Searches from the start after each removal, so longer runs shrink too: "a///b" becomes
    // "a//b" and then "a/b". The loop ends because every pass shortens the text by one character.
    for (std::string::size_type at; (at = path.find("//")) != std::string::npos;) {
        path.erase(at, 1);
    }
    return path;
}

}  // namespace

// Treats each stream on its own: a failure adds one message and the loop goes on, so one bad
// stream does not keep the others from being copied.
std::vector<std::string> copyScreenMetaData(const std::string& metaDataFolder, const std::string& recordingFolder)
{
    std::vector<std::string> failures;
    for (const char* name : {"dirtyrect.dat", "cursoraction.dat", "frontmost.dat", "cursorlocation.dat",
                             "recordingregion.dat", "slideTitles.dat", "slideTexts.dat", "slideNotes.dat"}) {
        const std::string from = joinPath(metaDataFolder, name);
        struct stat info;
        // A recording need not have every stream, so one that stat cannot find is passed over
        // without a message.
        if (stat(from.c_str(), &info) != 0) {
            continue;
        }
        const std::string to = joinPath(recordingFolder, name);
        std::string reason;
        bool readFailed = false;
        if (!copyFile(from, to, &reason, &readFailed)) {
            // The side that failed decides the message: after a read failure the data cannot be
            // promised to the user, while after a write failure the source still holds it.
            if (readFailed) {
                failures.push_back("The metadata stream \"" + shownPath(from) + "\" could not be read (" + reason +
                                   "): it is missing from the recording folder \"" + shownPath(recordingFolder) +
                                   "\".");
            } else {
                failures.push_back("The metadata stream \"" + shownPath(to) + "\" could not be written (" + reason +
                                   "); its data is still in \"" + shownPath(from) + "\".");
            }
        }
    }
    return failures;
}

// Opens the file with libavformat and copies what the project needs into plain structs, so nothing
// of the libav context outlives the call. reason is written only on failure and must not be null.
std::optional<MediaFile> probeMediaFile(const std::string& folder, const std::string& name, std::string* reason)
{
    std::string path = joinPath(folder, name);
    struct stat info;
    // Supplies the modification time, and gives a missing file the system's own error text before
    // libav is asked.
    if (stat(path.c_str(), &info) != 0) {
        *reason = std::strerror(errno);
        return std::nullopt;
    }
    AVFormatContext* context = nullptr;
    // On failure avformat_open_input frees the context itself, so the early return has nothing to
    // close.
    int result = avformat_open_input(&context, path.c_str(), nullptr, nullptr);
    if (result < 0) {
        *reason = avError(result);
        return std::nullopt;
    }
    MediaFile file;
    file.name = name;
    file.lastMod = lastModText(info.st_mtime);
    // Looking into the streams costs time because packets have to be read. It is done only when
    // the header leaves a stream without a duration or a video without a width.
    bool needInfo = false;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream* stream = context->streams[i];
        if (stream->duration == AV_NOPTS_VALUE ||
            (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && stream->codecpar->width <= 0)) {
            needInfo = true;
        }
    }
    if (needInfo) {
        avformat_find_stream_info(context, nullptr);
    }
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        AVStream* stream = context->streams[i];
        AVCodecParameters* parameters = stream->codecpar;
        MediaTrack track;
        track.index = static_cast<int>(i);
        // The stream's own duration comes first, because streams of one file can differ in length.
        // The container's duration stands in for it, counted in AV_TIME_BASE units: 2500000 become
        // 2500 ticks. With neither known the track keeps 0.
        if (stream->duration != AV_NOPTS_VALUE) {
            track.durationTicks = toTicks(stream->duration, stream->time_base);
        } else if (context->duration != AV_NOPTS_VALUE) {
            track.durationTicks = toTicks(context->duration, AVRational{1, AV_TIME_BASE});
        }
        if (parameters->codec_type == AVMEDIA_TYPE_VIDEO) {
            track.kind = MediaTrack::Video;
            track.width = parameters->width;
            track.height = parameters->height;
            track.bitDepth = 32;
        } else if (parameters->codec_type == AVMEDIA_TYPE_AUDIO) {
            track.kind = MediaTrack::Audio;
            track.sampleRate = parameters->sample_rate;
            // Compressed formats often leave this field at 0; such tracks are described as 16 bit.
            track.bitDepth = parameters->bits_per_coded_sample > 0 ? parameters->bits_per_coded_sample : 16;
            track.channels = parameters->ch_layout.nb_channels;
        } else {
            // Subtitle, data and other streams are left out, but i still counts them: with a data
            // stream at 0 the video at 1 keeps index 1.
            continue;
        }
        file.tracks.push_back(track);
    }
    avformat_close_input(&context);
    return file;
}

// Builds the text from its arguments alone and touches no files. Each absent file simply leaves
// out its source and tracks, so with no files at all the result is still a complete document with
// empty lists.
std::string projectXml(int width, int height, const std::optional<MediaFile>& screen,
                       const std::optional<MediaFile>& camera, const std::optional<MediaFile>& systemAudio)
{
    // The source ids are fixed and do not move up when a file is absent. The tracks below can
    // therefore name their source without knowing which others were written.
    const int screenSource = 1;
    const int cameraSource = 2;
    const int audioSource = 3;
    std::ostringstream out;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<Project editRate=\"" << kEditRate << "/1\" version=\"2.0\" id=\"0\">\n"
        << "  <SourceBin>\n";
    if (screen) {
        source(out, screenSource, *screen, width, height);
    }
    if (camera) {
        const MediaTrack* video = firstTrack(camera, MediaTrack::Video);
        source(out, cameraSource, *camera, video ? video->width : 0, video ? video->height : 0);
    }
    if (systemAudio) {
        source(out, audioSource, *systemAudio, 0, 0);
    }
    out << "  </SourceBin>\n"
        << "  <Timeline>\n";
    sizeAttributes(out, "    ", width, height);
    out << "    <VisualMixer id=\"1\">\n";
    sizeAttributes(out, "      ", width, height);
    out << "      <Tracks>\n";
    // One counter numbers tracks and their media alike and runs on from the visual into the audio
    // mixer. With screen, camera, system audio and one microphone track the ids are 1, 2, 3 and 4.
    int nextId = 1;
    if (const MediaTrack* video = firstTrack(screen, MediaTrack::Video)) {
        visualTrack(out, nextId, nextId, screenSource, "Screen", *video);
        ++nextId;
    }
    if (const MediaTrack* video = firstTrack(camera, MediaTrack::Video)) {
        // The size check also protects the division by the camera's width below. A camera without
        // a screen movie fills the canvas on its own and needs no placement.
        if (firstTrack(screen, MediaTrack::Video) != nullptr && video->width > 0 && video->height > 0) {
            // Over the screen the camera would hide it: it goes into the
            // bottom right corner, a quarter of the screen's width wide.
            Placement corner;
            // For a 1920x1080 screen and a 1280x720 camera the scale is 480 / 1280 = 0.375. The
            // picture is then 480x270, and its centre moves by 960 - 240 = 720 to the right and
            // 540 - 135 = 405 down, so its edges meet the canvas's edges. The quarter is a whole
            // number of pixels, because width / 4 is an integer division.
            corner.scale = (width / 4) / static_cast<double>(video->width);
            corner.dx = width / 2.0 - video->width * corner.scale / 2.0;
            corner.dy = height / 2.0 - video->height * corner.scale / 2.0;
            int nextParamId = 100;
            visualTrack(out, nextId, nextId, cameraSource, "Camera", *video, &corner, &nextParamId);
        } else {
            visualTrack(out, nextId, nextId, cameraSource, "Camera", *video);
        }
        ++nextId;
    }
    out << "      </Tracks>\n"
        << "    </VisualMixer>\n"
        << "    <AudioMixer id=\"2\">\n"
        << "      <Attributes>\n"
        << "        <Attribute id=\"1\" name=\"sampleRate\" value=\"44100\"/>\n"
        << "        <Attribute id=\"2\" name=\"bitDepth\" value=\"16\"/>\n"
        << "        <Attribute id=\"3\" name=\"numChannels\" value=\"2\"/>\n"
        << "      </Attributes>\n"
        << "      <Tracks>\n";
    if (const MediaTrack* sound = firstTrack(systemAudio, MediaTrack::Audio)) {
        audioTrack(out, nextId, nextId, audioSource, "System Audio", *sound);
        ++nextId;
    }
    if (camera) {
        // A camera movie may carry several sound tracks, and each gets an audio track of its own,
        // in file order.
        for (const MediaTrack& track : camera->tracks) {
            if (track.kind == MediaTrack::Audio) {
                audioTrack(out, nextId, nextId, cameraSource, "Microphone", track);
                ++nextId;
            }
        }
    }
    out << "      </Tracks>\n"
        << "    </AudioMixer>\n"
        << "  </Timeline>\n"
        << "</Project>\n";
    return out.str();
}

// Said after a movie that could not be read: without it the recording folder
// gets no project description.
static std::string notWritten(const std::string& folder)
{
    return " The project file \"" + joinPath(folder, kProjectFileName) +
           "\" was not written: it can only describe movies that can be read.";
}

// Stops at the first file that cannot be read and returns its message; only when all are read does
// it write the project. The parameters are taken by value, so the caller's strings may change or
// go away afterwards.
const char* createProjectXML(std::string zelvorFileName, std::string outputPath, std::string screenFileName,
                             std::string cameraFileName, bool hasScreen, bool hasCameraMovie, bool bundleCameraAndMic)
{
    // The returned pointer points into this string, so it has to outlive the call; being
    // thread_local, it is not overwritten by a call on another thread. Cleared here, it stays
    // empty, meaning success, unless a step below fails.
    thread_local std::string result;
    result.clear();
    (void)bundleCameraAndMic;  // the camera movie's own tracks tell what it holds

    std::string folder = joinPath(outputPath, zelvorFileName);
    std::string reason;
    std::optional<MediaFile> screen;
    std::optional<MediaFile> camera;
    std::optional<MediaFile> systemAudio;

    if (hasScreen) {
        screen = probeMediaFile(folder, screenFileName, &reason);
        if (!screen) {
            result = "The screen recording \"" + joinPath(folder, screenFileName) + "\" could not be read (" + reason +
                     "). Check that the disk is not full and record again." + notWritten(folder);
            return result.c_str();
        }
    }
    if (hasCameraMovie) {
        camera = probeMediaFile(folder, cameraFileName, &reason);
        if (!camera) {
            result = "The camera recording \"" + joinPath(folder, cameraFileName) + "\" could not be read (" + reason +
                     "). Check that the disk is not full and that the camera and microphone work, and record again." +
                     notWritten(folder);
            return result.c_str();
        }
    }
    struct stat info;
    // No parameter announces system audio, so the presence of the file decides. Absence is normal,
    // but a file that is there and cannot be probed is an error like the movies above.
    if (stat(joinPath(folder, kSystemAudioFileName).c_str(), &info) == 0) {
        systemAudio = probeMediaFile(folder, kSystemAudioFileName, &reason);
        if (!systemAudio) {
            result = "The system audio recording \"" + joinPath(folder, kSystemAudioFileName) +
                     "\" could not be read (" + reason + ")." + notWritten(folder);
            return result.c_str();
        }
    }

    // Used when neither movie has a video track, as in a recording of sound alone. Otherwise the
    // screen's size decides, and the camera's only when there is no screen video.
    int width = 640;
    int height = 480;
    if (const MediaTrack* video = firstTrack(screen, MediaTrack::Video)) {
        width = video->width;
        height = video->height;
    } else if (const MediaTrack* cameraVideo = firstTrack(camera, MediaTrack::Video)) {
        width = cameraVideo->width;
        height = cameraVideo->height;
    }

    std::string text = projectXml(width, height, screen, camera, systemAudio);
    if (!writeFile(joinPath(folder, kProjectFileName), text, &reason)) {
        result = "The project file \"" + joinPath(folder, kProjectFileName) + "\" could not be written (" + reason +
                 "). Check your permissions for the recording folder and the free disk space.";
    }
    return result.c_str();
}

}  // namespace Zelvor
