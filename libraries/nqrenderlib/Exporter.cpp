#include "libraries/nqrenderlib/Exporter.h"

#include "libraries/nqrenderlib/AudioMix.h"
#include "libraries/nqrenderlib/Compositor.h"
#include "libraries/nqrenderlib/MovieEncoder.h"
#include "libraries/nqrenderlib/QTRVisualTrack.h"
#include "platform/foundation/SystemLog.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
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

// The movie file while it is written: a temporary file that becomes the
// output only when it is complete, and is removed otherwise.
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
            m_fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (m_fd < 0)
                throw std::runtime_error(systemError("the temporary file " + temporary + " cannot be written", errno));
        } else {
            m_fd = makeBeside(&m_path);
        }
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
        if (ok && ::rename(copy.c_str(), m_output.c_str()) != 0) {
            ok = false;
            error = errno;
        }
        if (!ok) {
            ::unlink(copy.c_str());
            throw std::runtime_error(systemError("the movie cannot be moved to " + m_output, error));
        }
        ::unlink(m_path.c_str());
        m_path.clear();
    }

    void discard()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        if (!m_path.empty())
            ::unlink(m_path.c_str());
        m_path.clear();
    }

private:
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

// Refuses an output or temporary path that would replace (or, on failure,
// remove) a file the export reads, or each other.
void refuseInputsAsOutputs(const std::string& output, const std::string& temporary,
                           const std::vector<std::string>& projectFiles, const std::vector<std::string>& sources)
{
    struct Written {
        const std::string& path;
        const char* role;
    };
    const Written written[] = {{output, "the output file"}, {temporary, "the temporary file"}};
    for (const Written& file : written) {
        if (file.path.empty())
            continue;
        for (const std::string& project : projectFiles)
            if (sameFile(file.path, project))
                throw std::runtime_error(std::string(file.role) + " " + file.path + " is the project file " + project +
                                         "; it is left as it is");
        for (const std::string& source : sources)
            if (sameFile(file.path, source))
                throw std::runtime_error(std::string(file.role) + " " + file.path + " is the project's source " +
                                         source + "; it is left as it is");
    }
    if (!temporary.empty() && sameFile(temporary, output))
        throw std::runtime_error("the temporary file " + temporary + " is the output file " + output +
                                 "; choose a temporary path of its own");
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
        refuseInputsAsOutputs(output, tempOutputFile, m_inputFiles, scene.inputs);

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
