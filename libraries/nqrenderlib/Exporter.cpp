#include "libraries/nqrenderlib/Exporter.h"

#include "libraries/nqrenderlib/AudioMix.h"
#include "libraries/nqrenderlib/Compositor.h"
#include "libraries/nqrenderlib/MovieEncoder.h"
#include "libraries/nqrenderlib/QTRVisualTrack.h"
#include "platform/foundation/SystemLog.h"

#include <expat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace NqRenderLib {

using PlatformFoundation::SystemLog;

namespace {

namespace fs = std::filesystem;

std::string systemError(const std::string& what, int error)
{
    return what + ": " + std::strerror(error);
}

// What a file-system node is, as a message names it.
std::string kindOf(mode_t mode)
{
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISLNK(mode))
        return "a symbolic link";
    return "a special file";
}

// What stands at an output path that the movie must not replace: empty when
// nothing is there or a regular file is (itself or behind symbolic links, as
// a rename replaces only the link).
std::string unreplaceableOutput(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode))
        return std::string();
    return kindOf(info.st_mode);
}

// What stands at a temporary path that the export must not write into or
// remove: empty when nothing is there or a regular file is. A symbolic link
// is refused whatever it leads to.
std::string unusableTemporary(const std::string& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode))
        return std::string();
    struct stat target {};
    if (S_ISLNK(info.st_mode) && ::stat(path.c_str(), &target) == 0 && !S_ISREG(target.st_mode))
        return kindOf(target.st_mode);
    return kindOf(info.st_mode);
}

std::runtime_error notRegular(const std::string& role, const std::string& path, const std::string& kind)
{
    return std::runtime_error(role + " " + path + " is " + kind + ", not a regular file; it is left as it is");
}

// Refuses an output path that holds anything but nothing or a regular file.
void refuseUnreplaceableOutput(const std::string& output)
{
    const std::string kind = unreplaceableOutput(output);
    if (!kind.empty())
        throw notRegular("the output file", output, kind);
}

// The movie file while it is written: a temporary file that becomes the
// output only when it is complete, and is removed otherwise. The temporary
// file is always one this export created; only that file is ever removed,
// and only a regular file is ever replaced by the movie.
class PendingMovie {
public:
    PendingMovie(const std::string& output, const std::string& temporary) : m_output(output)
    {
        const fs::path folder = fs::path(output).parent_path().empty() ? fs::path(".") : fs::path(output).parent_path();
        struct stat info {};
        if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            throw std::runtime_error("the output folder " + folder.string() + " does not exist");
        if (::access(folder.c_str(), W_OK) != 0)
            throw std::runtime_error(systemError("the output folder " + folder.string() + " cannot be written", errno));
        if (!temporary.empty()) {
            m_path = temporary;
            const auto create = [&] {
                return ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            };
            m_fd = create();
            // A regular file at the temporary path (one an earlier export
            // left, say) is replaced by a file of this export's own.
            if (m_fd < 0 && errno == EEXIST && unusableTemporary(temporary).empty() && ::unlink(temporary.c_str()) == 0)
                m_fd = create();
            if (m_fd < 0) {
                const int error = errno;
                m_path.clear();
                const std::string kind = error == EEXIST ? unusableTemporary(temporary) : std::string();
                if (!kind.empty())
                    throw notRegular("the temporary file", temporary, kind);
                throw std::runtime_error(systemError("the temporary file " + temporary + " cannot be written", error));
            }
        } else {
            m_fd = makeBeside(&m_path);
        }
        struct stat created {};
        ::fstat(m_fd, &created);
        m_device = created.st_dev;
        m_inode = created.st_ino;
    }

    ~PendingMovie() { discard(); }

    int fd() const { return m_fd; }

    // Completes the file on the disk and moves it to the output path.
    void commit()
    {
        if (::fsync(m_fd) != 0)
            throw std::runtime_error(systemError("the movie cannot be written to the disk", errno));
        const int fd = m_fd;
        m_fd = -1;
        if (::close(fd) != 0)
            throw std::runtime_error(systemError("the movie cannot be written to the disk", errno));
        // The output path must still hold nothing or a regular file when
        // the movie is moved there.
        refuseUnreplaceableOutput(m_output);
        if (::rename(m_path.c_str(), m_output.c_str()) == 0) {
            m_path.clear();
            return;
        }
        if (errno != EXDEV)
            throw std::runtime_error(systemError("the movie cannot be moved to " + m_output, errno));
        // The temporary file is on another file system: it is copied beside
        // the output first, so that the output still appears whole at once.
        std::string copy;
        const int out = makeBeside(&copy);
        const int in = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        bool ok = in >= 0;
        int error = errno;
        char buffer[1 << 16];
        while (ok) {
            const ssize_t n = ::read(in, buffer, sizeof buffer);
            if (n == 0)
                break;
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                ok = false;
                error = errno;
                break;
            }
            for (ssize_t done = 0; ok && done < n;) {
                const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w < 0) {
                    ok = false;
                    error = errno;
                }
                done += std::max<ssize_t>(w, 0);
            }
        }
        if (ok && ::fsync(out) != 0) {
            ok = false;
            error = errno;
        }
        if (in >= 0)
            ::close(in);
        if (::close(out) != 0 && ok) {
            ok = false;
            error = errno;
        }
        std::string refusal;
        if (ok) {
            refusal = unreplaceableOutput(m_output);
            ok = refusal.empty();
        }
        if (ok && ::rename(copy.c_str(), m_output.c_str()) != 0) {
            ok = false;
            error = errno;
        }
        if (!ok) {
            ::unlink(copy.c_str());
            if (!refusal.empty())
                throw notRegular("the output file", m_output, refusal);
            throw std::runtime_error(systemError("the movie cannot be moved to " + m_output, error));
        }
        removeOwnFile();
    }

    void discard()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        removeOwnFile();
    }

private:
    // Removes the temporary file, if the path still names the file this
    // export created.
    void removeOwnFile()
    {
        struct stat info {};
        if (!m_path.empty() && ::lstat(m_path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            info.st_dev == m_device && info.st_ino == m_inode)
            ::unlink(m_path.c_str());
        m_path.clear();
    }

    int makeBeside(std::string* path) const
    {
        const fs::path output(m_output);
        std::string pattern = (output.parent_path().empty() ? fs::path(".") : output.parent_path()) /
                              ("." + output.filename().string() + ".XXXXXX");
        const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0)
            throw std::runtime_error(systemError("no temporary file can be made beside " + m_output, errno));
        ::fchmod(fd, 0644);
        *path = pattern;
        return fd;
    }

    std::string m_output;
    std::string m_path;
    int m_fd = -1;
    dev_t m_device = 0;
    ino_t m_inode = 0;
};

// Whether two paths name the same file: the same file on the disk when both
// exist (through links, "..", hard links), else the same resolved path.
bool sameFile(const std::string& a, const std::string& b)
{
    struct stat infoA {};
    struct stat infoB {};
    const bool existsA = ::stat(a.c_str(), &infoA) == 0;
    const bool existsB = ::stat(b.c_str(), &infoB) == 0;
    if (existsA && existsB)
        return infoA.st_dev == infoB.st_dev && infoA.st_ino == infoB.st_ino;
    if (existsA || existsB)
        return false;
    std::error_code errorA;
    std::error_code errorB;
    const fs::path resolvedA = fs::weakly_canonical(fs::absolute(a), errorA);
    const fs::path resolvedB = fs::weakly_canonical(fs::absolute(b), errorB);
    return !errorA && !errorB && resolvedA == resolvedB;
}

// The files the recorder writes into a recording folder: its project, its
// movies and sound, and its metadata streams.
const char* const kRecordingFiles[] = {
    "project.xml",         "screen.mov",      "screen.vydr",      "ScreenCapture.mov", "camera.mov",
    "audiotrack0.wav",     "dirtyrect.dat",   "cursoraction.dat", "frontmost.dat",     "cursorlocation.dat",
    "recordingregion.dat", "slideTitles.dat", "slideTexts.dat",   "slideNotes.dat"};

struct RecordingFolder {
    std::string folder;
    std::vector<std::string> files;
    // The folder on the disk (device and inode), and the names of its files
    // that belong to the recording, present or not.
    std::pair<dev_t, ino_t> id;
    std::set<std::string> names;
};

// Whether `name` is one of `names` or a side file of one (the name, a point
// and more: "screen.mov.crsr" beside "screen.mov").
bool belongsTo(const std::set<std::string>& names, const std::string& name)
{
    if (names.count(name))
        return true;
    for (const std::string& file : names)
        if (name.size() > file.size() + 1 && name.compare(0, file.size() + 1, file + ".") == 0)
            return true;
    return false;
}

// The recorder's movies. A recorder that is killed leaves them without their
// index, and writes no "project.xml": they wait to be rebuilt from their
// recovery files with movie-recover, which reads the movie itself.
const char* const kRecordingMovies[] = {"screen.mov", "screen.vydr", "ScreenCapture.mov", "camera.mov"};

// Whether the file starts as a QuickTime movie and none of its top-level
// boxes is its index ("moov"): the last one runs to the end of the file (the
// recorder's media data until the index is written), past it or is broken.
bool isMovieWithoutIndex(const std::string& path)
{
    std::ifstream in(path, std::ios::in | std::ios::binary);
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    if (!in || end < 8)
        return false;
    const auto bigEndian = [](const unsigned char* bytes, int count) {
        uint64_t value = 0;
        for (int i = 0; i < count; ++i)
            value = value << 8 | bytes[i];
        return value;
    };
    std::streamoff at = 0;
    for (bool first = true; end - at >= 8; first = false) {
        unsigned char head[16] = {};
        in.seekg(at);
        if (!in.read(reinterpret_cast<char*>(head), 8))
            return false;
        const std::string type(reinterpret_cast<const char*>(head) + 4, 4);
        if (first && type != "ftyp" && type != "wide" && type != "mdat" && type != "free" && type != "skip")
            return false;
        if (type == "moov")
            return false;
        uint64_t size = bigEndian(head, 4);
        if (size == 1 && end - at >= 16 && in.read(reinterpret_cast<char*>(head) + 8, 8))
            size = bigEndian(head + 8, 8);
        if (size < 8 || size >= static_cast<uint64_t>(end - at))
            break;
        at += static_cast<std::streamoff>(size);
    }
    return true;
}

// A movie of the recorder's without its index in a folder that holds no
// "project.xml": the folder of a recording whose recorder was killed, which
// has no project description yet. Empty for any other folder.
std::string movieAwaitingRebuild(const std::string& folder)
{
    struct stat info {};
    if (::stat((fs::path(folder) / "project.xml").c_str(), &info) == 0 && S_ISREG(info.st_mode))
        return std::string();
    for (const char* name : kRecordingMovies) {
        const std::string movie = (fs::path(folder) / name).string();
        if (::stat(movie.c_str(), &info) == 0 && S_ISREG(info.st_mode) && isMovieWithoutIndex(movie))
            return movie;
    }
    return std::string();
}

// A folder the export reads from or looks into, and the name of the file in
// it that it reads (empty: none).
struct Place {
    std::string folder;
    std::string name;
};

// The places of a path: its folder as named and, when that differs, the
// folder where it really lies (symbolic links, "." and ".." resolved), each
// with the file's name there when `named`.
std::vector<Place> placesOf(const std::string& path, bool named)
{
    const fs::path given(path);
    const fs::path parent = given.parent_path();
    std::vector<Place> places{
        {parent.empty() ? std::string(".") : parent.string(), named ? given.filename().string() : std::string()}};
    std::error_code error;
    const fs::path real = fs::canonical(given, error);
    if (!error) {
        places.push_back({real.parent_path().string(), named ? real.filename().string() : std::string()});
    } else {
        const fs::path folder = fs::canonical(parent.empty() ? fs::path(".") : parent, error);
        if (!error)
            places.push_back({folder.string(), std::string()});
    }
    return places;
}

// The files a project file names as its sources, as written: each source's
// path and each of its tracks' file and metadata streams. A file that cannot
// be read names none, and one that breaks off names those before the break.
std::vector<std::string> namedSources(const std::string& projectFile)
{
    std::ifstream in(projectFile, std::ios::in | std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> names;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser)
        return names;
    XML_SetUserData(parser, &names);
    XML_SetStartElementHandler(parser, [](void* data, const XML_Char* element, const XML_Char** attributes) {
        auto& found = *static_cast<std::vector<std::string>*>(data);
        const bool source = std::strcmp(element, "Source") == 0;
        const bool track = std::strcmp(element, "SourceTrack") == 0;
        for (int i = 0; (source || track) && attributes[i]; i += 2) {
            const std::string name = attributes[i];
            if ((source && name == "src") || (track && name == "filename")) {
                found.push_back(attributes[i + 1]);
            } else if (track && name == "metaData") {
                std::istringstream streams(attributes[i + 1]);
                for (std::string stream; std::getline(streams, stream, ';');)
                    if (!stream.empty())
                        found.push_back(stream);
            }
        }
    });
    XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE);
    XML_ParserFree(parser);
    return names;
}

// The recording folders (folders holding a "project.xml") among the places
// the export reads from, looks into or writes to. Each one's files are the
// recorder's files (present or not, as writing a missing stream adds one to
// the recording), the files its "project.xml" names as sources, the files
// read from it, and the side files beside any of these (the cursor file
// "screen.mov.crsr", for example).
std::vector<RecordingFolder> recordingFolders(const std::vector<Place>& places)
{
    const auto identity = [](const std::string& path, std::pair<dev_t, ino_t>* id) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0)
            return false;
        *id = {info.st_dev, info.st_ino};
        return true;
    };
    std::vector<RecordingFolder> folders;
    std::set<std::pair<dev_t, ino_t>> seen;
    for (const Place& place : places) {
        const std::string& folder = place.folder;
        struct stat project {};
        std::pair<dev_t, ino_t> id;
        if (::stat((fs::path(folder) / "project.xml").c_str(), &project) != 0 || !S_ISREG(project.st_mode) ||
            !identity(folder, &id) || !seen.insert(id).second)
            continue;
        std::set<std::string> names(std::begin(kRecordingFiles), std::end(kRecordingFiles));
        for (const Place& other : places) {
            std::pair<dev_t, ino_t> otherId;
            if (!other.name.empty() && identity(other.folder, &otherId) && otherId == id)
                names.insert(other.name);
        }
        std::vector<std::string> sideFiles;
        std::error_code error;
        for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
            const std::string name = entry->path().filename().string();
            if (belongsTo(names, name))
                sideFiles.push_back(name);
        }
        RecordingFolder recording{folder, {}, id, names};
        names.insert(sideFiles.begin(), sideFiles.end());
        for (const std::string& name : names)
            recording.files.push_back((fs::path(folder) / name).string());
        // A source is looked for below the project's folder (an absolute
        // path too), and an absolute one then as written.
        for (const std::string& named : namedSources((fs::path(folder) / "project.xml").string())) {
            const bool absolute = !named.empty() && named.front() == '/';
            recording.files.push_back(folder + (absolute ? "" : "/") + named);
            if (absolute)
                recording.files.push_back(named);
        }
        folders.push_back(std::move(recording));
    }
    return folders;
}

// What the export reads, and where it looked for what it reads.
struct Inputs {
    const std::vector<std::string>& projectFiles;
    const std::vector<std::string>& settingsFiles;
    const std::vector<std::string>& sources;
    const std::vector<std::string>& sourceLocations;
};

// Refuses an output or temporary path that would replace (or, on failure,
// remove) a file the export reads, a file of a recording folder it reads
// from, looked for a source in or writes to, or each other. The folders
// written to count however the export reached them (a hard link or a bind
// mount of a recording's project elsewhere reaches none of its files), and
// so does the folder of a recording whose recorder was killed, which has no
// project yet.
void refuseInputsAsOutputs(const std::string& output, const std::string& temporary, const Inputs& inputs)
{
    struct Written {
        const std::string& path;
        const char* role;
    };
    std::vector<Place> places;
    for (const auto* files : {&inputs.projectFiles, &inputs.sources})
        for (const std::string& file : *files)
            for (Place& place : placesOf(file, true))
                places.push_back(std::move(place));
    for (const std::string& location : inputs.sourceLocations)
        for (Place& place : placesOf(location, false))
            places.push_back(std::move(place));
    for (const std::string& written : {output, temporary})
        if (!written.empty())
            for (Place& place : placesOf(written, false))
                places.push_back(std::move(place));
    const std::vector<RecordingFolder> recordings = recordingFolders(places);
    const Written written[] = {{output, "the output file"}, {temporary, "the temporary file"}};
    const struct {
        const std::vector<std::string>& files;
        const char* role;
    } read[] = {{inputs.projectFiles, "the project file"},
                {inputs.settingsFiles, "the settings file"},
                {inputs.sources, "the project's source"}};
    for (const Written& file : written) {
        if (file.path.empty())
            continue;
        for (const auto& kind : read)
            for (const std::string& input : kind.files)
                if (sameFile(file.path, input))
                    throw std::runtime_error(std::string(file.role) + " " + file.path + " is " + kind.role + " " +
                                             input + "; it is left as it is");
        for (const RecordingFolder& recording : recordings)
            for (const std::string& recorded : recording.files)
                if (sameFile(file.path, recorded))
                    throw std::runtime_error(std::string(file.role) + " " + file.path +
                                             " is a file of the recording folder " + recording.folder + " (" +
                                             recorded + "); it is left as it is");
        // A name of the recording's in its folder, by the folder on the disk:
        // so a file the recording lacks yet (a metadata stream, a side file)
        // is refused too, however the folder is reached (a symbolic link, a
        // bind mount of it elsewhere).
        const fs::path given(file.path);
        const std::string name = given.filename().string();
        struct stat folder {};
        if (::stat((given.parent_path().empty() ? fs::path(".") : given.parent_path()).c_str(), &folder) == 0)
            for (const RecordingFolder& recording : recordings)
                if (std::make_pair(folder.st_dev, folder.st_ino) == recording.id && belongsTo(recording.names, name))
                    throw std::runtime_error(std::string(file.role) + " " + file.path +
                                             " is a file of the recording folder " + recording.folder + " (" +
                                             (fs::path(recording.folder) / name).string() + "); it is left as it is");
        // A recording whose recorder was killed has no project to tell its
        // files, and its movies still hold the only copy of what was
        // recorded: every file the recorder writes is refused in its folder,
        // as named and where the path really leads.
        const std::set<std::string> recorded(std::begin(kRecordingFiles), std::end(kRecordingFiles));
        for (const Place& place : placesOf(file.path, true)) {
            if (!belongsTo(recorded, place.name))
                continue;
            const std::string movie = movieAwaitingRebuild(place.folder);
            if (!movie.empty())
                throw std::runtime_error(
                    std::string(file.role) + " " + file.path + " is a file of the recording folder " + place.folder +
                    ", which has no project description yet: its movie " + movie +
                    " has no index and waits to be rebuilt with movie-recover; it is left as it is");
        }
    }
    if (!temporary.empty() && sameFile(temporary, output))
        throw std::runtime_error("the temporary file " + temporary + " is the output file " + output +
                                 "; choose a temporary path of its own");
    // Only a regular file is ever replaced by the movie, and only a file the
    // export made itself is ever written as its temporary file.
    refuseUnreplaceableOutput(output);
    const std::string temporaryKind = temporary.empty() ? std::string() : unusableTemporary(temporary);
    if (!temporaryKind.empty())
        throw notRegular("the temporary file", temporary, temporaryKind);
}

bool isUsualRate(double fps)
{
    static const double rates[] = {10, 12, 15, 24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 48, 50, 60000.0 / 1001, 60};
    return std::any_of(std::begin(rates), std::end(rates), [&](double r) { return std::fabs(r - fps) < 1e-3; });
}

}  // namespace

Exporter::Exporter(boost::shared_ptr<RenderableTimeline const> timeline, ExporterProgressHandler* handler)
    : m_timeline(std::move(timeline)), m_handler(handler)
{
}

Exporter::~Exporter() = default;

boost::shared_ptr<Exporter> Exporter::create(boost::shared_ptr<RenderableTimeline const> timeline,
                                             ExporterProgressHandler* handler)
{
    return boost::shared_ptr<Exporter>(new Exporter(std::move(timeline), handler));
}

void Exporter::report(bool finished, double fraction, const std::string& message)
{
    if (m_handler)
        m_handler->exporterProgressUpdate(finished, fraction, message);
}

void Exporter::problem(const std::string& text)
{
    if (std::find(m_problems.begin(), m_problems.end(), text) != m_problems.end())
        return;
    m_problems.push_back(text);
    SystemLog("Export: %s", text.c_str());
}

int32_t Exporter::runExport(const std::string& outputFile, const std::string& tempOutputFile,
                            boost::shared_ptr<ExporterSettings const> settingsIn)
{
    m_lastError.clear();
    m_problems.clear();
    m_outputPath.clear();
    double done = 0.0;
    try {
        if (!m_timeline)
            throw std::runtime_error("there is no timeline to export");
        const Scene& scene = m_timeline->scene();
        for (const std::string& note : scene.notes)
            problem(note);
        QTExporterSettings defaults;
        auto settings = boost::dynamic_pointer_cast<QTExporterSettings const>(settingsIn);
        const QTExporterSettings& use = settings ? *settings : defaults;

        const double duration = scene.duration();
        if (!(duration > 0.0))
            throw std::runtime_error("the project's timeline holds nothing to export");
        if (outputFile.empty())
            throw std::runtime_error("no output file is given");

        EncodeOptions options;
        options.container = use.container();
        options.videoCodec = static_cast<EncodeOptions::VideoCodec>(use.videoCodec());
        options.audioCodec = static_cast<EncodeOptions::AudioCodec>(use.audioCodec());
        options.quality = use.quality();
        if (options.container == "mp4" &&
            (options.videoCodec != EncodeOptions::H264 || options.audioCodec != EncodeOptions::Aac)) {
            problem("the chosen codecs cannot be stored in mp4; the movie is a QuickTime movie (mov)");
            options.container = "mov";
        }
        // A side under 2 pixels makes no movie (H.264 halves the colour
        // planes); one over 16384 is more than the encoders take.
        const auto unusable = [](int width, int height) {
            return width < 2 || height < 2 || width > 16384 || height > 16384;
        };
        if (unusable(scene.canvasWidth, scene.canvasHeight))
            throw std::runtime_error("the project's frame size " + std::to_string(scene.canvasWidth) + "x" +
                                     std::to_string(scene.canvasHeight) +
                                     " cannot be exported; each side must be 2 to 16384 pixels");
        options.width = use.width() > 0 ? use.width() : scene.canvasWidth;
        options.height = use.height() > 0 ? use.height() : scene.canvasHeight;
        if (unusable(options.width, options.height))
            throw std::runtime_error("the frame size " + std::to_string(options.width) + "x" +
                                     std::to_string(options.height) +
                                     " cannot be exported; each side must be 2 to 16384 pixels");
        if (options.videoCodec == EncodeOptions::H264 && (options.width % 2 || options.height % 2)) {
            // H.264 in 4:2:0 needs an even frame size.
            options.width = std::max(2, options.width & ~1);
            options.height = std::max(2, options.height & ~1);
            problem("H.264 needs an even frame size; the movie is " + std::to_string(options.width) + "x" +
                    std::to_string(options.height));
        }
        double fps = use.frameRate();
        if (!(fps > 0.0))
            fps = isUsualRate(scene.defaultFrameRate) ? scene.defaultFrameRate : 30.0;
        options.frameRate = av_d2q(fps, 1001000);
        fps = av_q2d(options.frameRate);
        options.audio = !scene.audio.empty();
        options.audioRate = use.audioSampleRate() > 0                                          ? use.audioSampleRate()
                            : scene.audioSampleRate >= 8000 && scene.audioSampleRate <= 192000 ? scene.audioSampleRate
                                                                                               : 44100;
        options.audioChannels = std::clamp(scene.audioChannels, 1, 8);

        if (!QTRVisualTrack::fragmentShader().file.empty())
            problem("shader programs are not applied (this renderer has no OpenGL path); the export goes on "
                    "without them");

        std::string output = outputFile;
        struct stat info {};
        if (::stat(output.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            output = (fs::path(output) / (scene.name + "." + options.container)).string();
        m_outputPath = output;
        refuseInputsAsOutputs(output, tempOutputFile,
                              Inputs{m_inputFiles, m_settingsFiles, scene.inputs, m_sourceLocations});

        PendingMovie movie(output, tempOutputFile);
        MovieEncoder encoder(options, movie.fd());
        auto sink = [this](const std::string& text) { problem(text); };
        Compositor compositor(scene, options.width, options.height, sink);
        AudioMix mix(scene, options.audioRate, options.audioChannels, sink);

        const int64_t frames = std::max<int64_t>(1, std::llround(duration * fps));
        auto audioPosition = [&](int64_t frame) {
            return static_cast<int64_t>(std::llround(static_cast<double>(frame) * options.audioRate / fps));
        };
        const auto stopped = [this] { return m_stopFlag && m_stopFlag->load() != 0; };
        for (int64_t n = 0; n < frames; ++n) {
            if (stopped())
                throw std::runtime_error("the export was stopped");
            std::vector<uint8_t> frame = encoder.takeFrameBuffer();
            compositor.render(static_cast<double>(n) / fps, frame.data(), options.width * 4);
            bool ok = encoder.addFrame(std::move(frame));
            if (ok && options.audio) {
                const int64_t first = audioPosition(n);
                const auto count = static_cast<int>(audioPosition(n + 1) - first);
                std::vector<float> samples(static_cast<size_t>(count) * options.audioChannels);
                mix.mix(first, count, samples.data());
                ok = encoder.addAudio(std::move(samples));
            }
            if (!ok)
                throw std::runtime_error("the movie cannot be written: " + encoder.error());
            done = static_cast<double>(n + 1) / static_cast<double>(frames);
            report(false, done, std::string());
        }
        if (!encoder.finish())
            throw std::runtime_error("the movie cannot be written: " + encoder.error());
        if (stopped())
            throw std::runtime_error("the export was stopped");
        movie.commit();
        report(true, 1.0, std::string());
        if (!m_problems.empty())
            SystemLog("Export to %s finished; %zu problem(s) above", output.c_str(), m_problems.size());
        return 1;
    } catch (const std::exception& e) {
        m_lastError = e.what();
    }
    SystemLog("Export failed: %s", m_lastError.c_str());
    report(true, done, m_lastError);
    return 0;
}

}  // namespace NqRenderLib
