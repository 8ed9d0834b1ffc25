// Sample write: one compressed 1920x1080 frame's worth of bytes appended to a
// movie (with and without its recovery record), against a plain pwrite of the
// same bytes to a file in the same folder, measured in the same run.
#include "VyrWriter/Source/QuickTime/QTRecoverable.h"
#include "VyrWriter/Source/QuickTime/QTRecoverableWriter.h"
#include "VyrWriter/Source/QuickTime/QTRecoveryWriterFile.h"
#include "platform/quicktime/Movies.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A compressed delta frame of a 1080p screen is typically a few hundred KB.
constexpr size_t kSampleBytes = 256 * 1024;
// Files are started anew after this many bytes so the runs stay small on
// disk.
constexpr size_t kRestartBytes = size_t(256) << 20;

std::string folder()
{
    const char* t = std::getenv("TMPDIR");
    return std::string(t && *t ? t : "/tmp");
}

class Video : public QTRecoverable {
public:
    explicit Video(const std::string& path, bool recovery) : m_path(path)
    {
        if (recovery) {
            m_file = new QTRecoveryWriterFile((path + ".bif").c_str(), 1920, 1080);
            m_file->retain();
        }
        open();
    }
    ~Video() override
    {
        close();
        if (m_file)
            m_file->release();
        ::unlink(m_path.c_str());
        ::unlink((m_path + ".bif").c_str());
    }
    void write(const std::vector<uint8_t>& s)
    {
        if (m_written >= kRestartBytes) {
            // A new movie in a new file (replacing a file by truncation makes
            // some file systems write it out at close).
            close();
            ::unlink(m_path.c_str());
            open();
        }
        TimeValue64 t = 0;
        AddMediaSample2(m_media, s.data(), s.size(), 1000, 0, reinterpret_cast<SampleDescriptionHandle>(m_desc), 1,
                        mediaSampleNotSync, &t);
        if (m_writer) {
            uint32_t flags = mediaSampleNotSync;
            m_writer->writeRecoveryData(t, 1, 0, {{&flags, 4}}, nullptr, 0, false);
        }
        m_written += s.size();
    }
    Media media() const override { return m_media; }
    const char* sampleLabel() const override { return "QTVS"; }
    void writeSampleDescription(SampleDescription** d, FILE* f) override { writeDescriptionBlock(d, f); }
    void writeRecoveryHeader(FILE* f) override { std::fwrite("QTVH", 1, 4, f); }

private:
    void open()
    {
        FSSpec fileSpec;
        NativePathNameToFSSpec(m_path.c_str(), &fileSpec, 0);
        CreateMovieFile(&fileSpec, 0, 0, createMovieFileDeleteCurFile, &m_ref, &m_movie);
        Track t = NewMovieTrack(m_movie, Long2Fix(1920), Long2Fix(1080), 0);
        m_media = NewTrackMedia(t, VideoMediaType, 30000, nullptr, 0);
        m_desc = reinterpret_cast<ImageDescriptionHandle>(NewHandleClear(sizeof(ImageDescription)));
        (*m_desc)->idSize = sizeof(ImageDescription);
        (*m_desc)->cType = FourCC("VyDR");
        if (m_file)
            m_writer = new QTRecoverableWriter(m_file, this);
        m_written = 0;
    }
    void close()
    {
        delete m_writer;
        m_writer = nullptr;
        CloseMovieFile(m_ref);
        DisposeMovie(m_movie);
        DisposeHandle(reinterpret_cast<Handle>(m_desc));
    }

    std::string m_path;
    QTRecoveryWriterFile* m_file = nullptr;
    QTRecoverableWriter* m_writer = nullptr;
    short m_ref = 0;
    Movie m_movie = nullptr;
    Media m_media = nullptr;
    ImageDescriptionHandle m_desc = nullptr;
    size_t m_written = 0;
};

void BM_Baseline_pwrite(benchmark::State& state)
{
    std::vector<uint8_t> s(kSampleBytes, 0x5A);
    std::string path = folder() + "/ostrel-bench-baseline";
    const off_t start = off_t(state.range(0));
    int fd = -1;
    off_t at = off_t(kRestartBytes);
    for (auto _ : state) {
        if (size_t(at) >= kRestartBytes) {
            // A new file, as the movie writer starts a new movie.
            if (fd >= 0)
                ::close(fd);
            ::unlink(path.c_str());
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            at = start;
        }
        if (::pwrite(fd, s.data(), s.size(), at) != ssize_t(s.size()))
            state.SkipWithError("pwrite");
        at += off_t(s.size());
    }
    ::close(fd);
    ::unlink(path.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSampleBytes));
}

void BM_AddMediaSample(benchmark::State& state)
{
    std::vector<uint8_t> s(kSampleBytes, 0x5A);
    Video v(folder() + "/ostrel-bench-movie.mov", state.range(0) != 0);
    for (auto _ : state)
        v.write(s);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSampleBytes));
}

}  // namespace

BENCHMARK(BM_Baseline_pwrite)->Arg(0)->Arg(36)->ArgName("start");
BENCHMARK(BM_AddMediaSample)->Arg(0)->Arg(1)->ArgName("recovery");
BENCHMARK_MAIN();
