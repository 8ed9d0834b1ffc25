// Rebuilding an own-format movie whose writer never wrote the movie's header
// (its recorder was killed): from the recovery file and the samples in the
// movie file, also when either was cut short while being written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "VyrCapture/Source/AACEncoder.h"
#include "VyrWriter/Source/DeltaRLEZlibStrategy.h"
#include "VyrWriter/Source/QuickTime/QTAudioTrack.h"
#include "VyrWriter/Source/QuickTime/QTICMVideoTrack.h"
#include "VyrWriter/Source/QuickTime/QTRecoveryWriterFile.h"
#include "VyrWriter/Source/QuickTime/QTWriter.h"
#include "VyrWriter/Source/VyDRQTWriter.h"
#include "VyrWriter/Source/VydrDecoder.h"
#include "platform/foundation/PixelFormats.h"
#include "platform/quicktime/ImageCompression.h"
#include "tests/quicktime/VideoTestSupport.h"
#include "tests/support/Command.h"
#include "tests/support/Held.h"
#include "tests/support/HeldHandle.h"
#include "tests/support/MovieProbe.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TempDir.h"
#include "tools/movie-recover/MovieRecovery.h"

namespace {

namespace fs = std::filesystem;
using OstrelTest::TempDir;

constexpr int kFrames = 12;

// The pixel bytes of frame n of the test movie.
uint8_t testPixel(size_t i, int n)
{
    return uint8_t(i * 7 + size_t(n) * 13);
}

// Writes `frames` frames of width x height into name.mov with the recovery
// file name.bif, and keeps copies of both as a killed recorder leaves them
// (the movie without its header): killed-name.mov and killed-name.bif.
// pixel(i, n) gives byte i of frame n; the frames written are kept in `kept`
// when given.
void recordMovie(const std::string& dir, const std::string& name, uint32_t width, uint32_t height, int frames,
                 const std::function<uint8_t(size_t, int)>& pixel, std::vector<std::vector<uint8_t>>* kept = nullptr)
{
    const std::string movie = dir + "/" + name + ".mov";
    const std::string recovery = dir + "/" + name + ".bif";
    tagVyrImageFormat format{width, height, k32BGRAPixelFormat, 4};
    VyrImage frame(&format);
    QTRecoveryWriterFile* file = new QTRecoveryWriterFile(recovery.c_str(), width, height);
    file->retain();
    {
        VyDRQTWriter writer(file);
        writer.setCompressionStrategy(DeltaRLEZlibStrategy::create());
        writer.setKeyFrameRate(5);
        writer.openFile(movie);
        writer.writeHeader(&format);
        for (int n = 0; n < frames; ++n) {
            for (size_t i = 0; i < frame.byteCount(); ++i)
                frame.pixels()[i] = pixel(i, n);
            CGRect whole = CGRectMake(0, 0, CGFloat(width), CGFloat(height));
            writer.writeFrame(1 + n % 2, 10.0f, &frame, 1, &whole, nullptr, CGRectZero, 0);
            if (kept)
                kept->emplace_back(frame.pixels(), frame.pixels() + frame.byteCount());
        }
        fs::copy_file(movie, dir + "/killed-" + name + ".mov");
        fs::copy_file(recovery, dir + "/killed-" + name + ".bif");
        writer.closeFile();
    }
    file->release();
}

class MovieRecoveryTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_dir.path().empty());
        recordMovie(m_dir.path(), "screen", 24, 16, kFrames, testPixel, &m_frames);
    }

    std::string killedMovie() const { return m_dir.path() + "/killed-screen.mov"; }
    std::string killedRecovery() const { return m_dir.path() + "/killed-screen.bif"; }
    std::string rebuilt() const { return m_dir.path() + "/rebuilt.mov"; }

    // The rebuilt movie holds the first `count` samples of the movie as its
    // writer finished it, byte for byte with their durations and sync flags,
    // and each decodes to the frame written.
    void expectFrames(int count)
    {
        auto finished = vydr::MovieReader::open(m_dir.path() + "/screen.mov");
        auto reader = vydr::MovieReader::open(rebuilt());
        ASSERT_EQ(reader->width(), 24u);
        ASSERT_EQ(reader->timeScale(), finished->timeScale());
        vydr::FrameDecoder decoder(reader->width(), reader->height(), reader->pixelFormat());
        vydr::MovieSample sample, reference;
        int index = 0;
        while (reader->next(&sample)) {
            ASSERT_LT(index, count);
            ASSERT_TRUE(finished->next(&reference));
            EXPECT_EQ(sample.data, reference.data) << "sample " << index;
            EXPECT_EQ(sample.duration, reference.duration) << "sample " << index;
            EXPECT_EQ(sample.decodeTime, reference.decodeTime) << "sample " << index;
            EXPECT_EQ(sample.keyFrame, reference.keyFrame) << "sample " << index;
            ASSERT_EQ(decoder.decode(sample.data.data(), sample.data.size()), "") << "sample " << index;
            for (size_t p = 0; p < m_frames[size_t(index)].size(); p += 4)
                ASSERT_EQ(std::memcmp(decoder.frame().data() + p, m_frames[size_t(index)].data() + p, 3), 0)
                    << "sample " << index << " pixel " << p / 4;
            ++index;
        }
        EXPECT_EQ(index, count);
    }

    TempDir m_dir;
    std::vector<std::vector<uint8_t>> m_frames;
};

TEST_F(MovieRecoveryTest, EverySampleComesBack)
{
    const MovieRecovery::Outcome outcome = MovieRecovery::rebuildMovie(killedRecovery(), killedMovie(), rebuilt());
    EXPECT_EQ(outcome.tracks, 1u);
    EXPECT_EQ(outcome.samples, uint64_t(kFrames));
    EXPECT_EQ(outcome.missingSamples, 0u);
    EXPECT_TRUE(outcome.complete());
    expectFrames(kFrames);
}

TEST_F(MovieRecoveryTest, ACutLastRecordIsLeftOut)
{
    // Each record of a later sample is 44 bytes; cut anywhere inside the last.
    const auto size = fs::file_size(killedRecovery());
    for (const uintmax_t cut : {1u, 4u, 20u, 39u}) {
        SCOPED_TRACE(cut);
        fs::copy_file(killedRecovery(), m_dir.path() + "/cut.bif", fs::copy_options::overwrite_existing);
        fs::resize_file(m_dir.path() + "/cut.bif", size - cut);
        EXPECT_TRUE(MovieRecovery::readRecoveryFile(m_dir.path() + "/cut.bif").cut);
        const MovieRecovery::Outcome outcome =
            MovieRecovery::rebuildMovie(m_dir.path() + "/cut.bif", killedMovie(), rebuilt());
        EXPECT_EQ(outcome.samples, uint64_t(kFrames - 1));
        // The one sample without its record is what a killed recorder leaves.
        EXPECT_TRUE(outcome.complete());
        expectFrames(kFrames - 1);
    }
}

TEST_F(MovieRecoveryTest, ASampleWhoseDataNeverReachedTheMovieIsLeftOut)
{
    fs::resize_file(killedMovie(), fs::file_size(killedMovie()) - 3);
    const MovieRecovery::Outcome outcome = MovieRecovery::rebuildMovie(killedRecovery(), killedMovie(), rebuilt());
    EXPECT_EQ(outcome.samples, uint64_t(kFrames - 1));
    EXPECT_EQ(outcome.missingSamples, 1u);
    EXPECT_FALSE(outcome.complete());
    expectFrames(kFrames - 1);
}

TEST_F(MovieRecoveryTest, FailuresAreClearErrors)
{
    auto message = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message([&] { MovieRecovery::rebuildMovie(killedMovie(), killedMovie(), rebuilt()); }),
              killedMovie() + " is not a movie recovery file");
    EXPECT_EQ(message([&] { MovieRecovery::rebuildMovie(killedRecovery(), killedMovie(), killedMovie()); }),
              "the rebuilt movie must not replace " + killedMovie() + " (it is " + killedMovie() + ")");
    EXPECT_NE(message([&] {
                  MovieRecovery::rebuildMovie(m_dir.path() + "/none.bif", killedMovie(), rebuilt());
              }).find("cannot open the recovery file"),
              std::string::npos);
    // A recovery file with its header only: nothing was recorded.
    fs::resize_file(killedRecovery(), 12);
    EXPECT_NE(message([&] {
                  MovieRecovery::rebuildMovie(killedRecovery(), killedMovie(), rebuilt());
              }).find("describes no sample"),
              std::string::npos);
}

// movie-recover itself with the recovery file of another movie: one of the
// same frame size, one of another, and one whose first five frames are those
// of the killed movie. It refuses a side file that does not belong to the
// movie and writes nothing; one that belongs up to a point gives the samples
// before that point, says how many, and exits with 3; the movie's own gives
// every sample back. The rebuilt movie has no corrupt sample.
TEST_F(MovieRecoveryTest, ARecoveryFileOfAnotherMovieIsRefused)
{
    const std::string dir = m_dir.path();
    recordMovie(dir, "other", 24, 16, kFrames, [](size_t, int n) { return uint8_t(40 * n); });
    recordMovie(dir, "wider", 32, 16, kFrames, testPixel);
    recordMovie(dir, "partly", 24, 16, kFrames,
                [](size_t i, int n) { return n < 5 ? testPixel(i, n) : uint8_t(40 * n); });
    struct Case {
        const char* recovery;
        int exitCode;
        std::string says;  // on standard error
        int samples;       // in the rebuilt movie; -1: none written
    };
    const Case cases[] = {
        {"killed-screen.bif", 0, "", kFrames},
        {"killed-other.bif", 1, "killed-other.bif does not belong to the movie " + killedMovie() + ": its sample 1",
         -1},
        {"killed-wider.bif", 1,
         "its sample 1 (at byte 36 of the movie) has frames of 32 x 16 pixels where the movie's are 24 x 16", -1},
        {"killed-partly.bif", 3,
         "killed-partly.bif belongs to " + killedMovie() + " only up to a point: its sample 6 (at byte", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recovery);
        fs::remove(rebuilt());
        const std::string command = OstrelTest::builtProgram("movie-recover") + " " +
                                    OstrelTest::shellQuoted(dir + "/" + c.recovery) + " " +
                                    OstrelTest::shellQuoted(killedMovie()) + " " + OstrelTest::shellQuoted(rebuilt());
        std::string said;
        EXPECT_EQ(OstrelTest::runWithStatus(command + " 2>&1", &said), c.exitCode) << said;
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        if (c.samples < 0) {
            EXPECT_FALSE(fs::exists(rebuilt())) << said;
            continue;
        }
        EXPECT_NE(said.find(std::to_string(c.samples) + " samples"), std::string::npos) << said;
        std::string decoded;
        EXPECT_EQ(OstrelTest::runWithStatus(OstrelTest::builtProgram("vydr-read") + " " +
                                                OstrelTest::shellQuoted(rebuilt()) + " --quiet 2>&1",
                                            &decoded),
                  0)
            << decoded;
        EXPECT_NE(decoded.find(std::to_string(c.samples) + " samples, 0 corrupt"), std::string::npos) << decoded;
        expectFrames(c.samples);
    }
}

std::string bytesOf(const std::string& path)
{
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            out.append(buffer, n);
        std::fclose(f);
    }
    return out;
}

void writeBytes(const std::string& path, const std::string& bytes)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size()) << path;
    std::fclose(f);
}

std::vector<std::string> namesIn(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs movie-recover; its standard output and standard error apart.
struct Ran {
    int exitCode;
    std::string out, err;
};
Ran recover(const std::string& recovery, const std::string& movie, const std::string& output)
{
    const TempDir spare("movie-recover-err");
    Ran r;
    r.exitCode =
        OstrelTest::runWithStatus(OstrelTest::builtProgram("movie-recover") + " " + OstrelTest::shellQuoted(recovery) +
                                      " " + OstrelTest::shellQuoted(movie) + " " + OstrelTest::shellQuoted(output) +
                                      " 2>" + OstrelTest::shellQuoted(spare.file("err")),
                                  &r.out);
    r.err = bytesOf(spare.file("err"));
    return r;
}

// A recovery file whose last picture lasts longer than the frames its sample
// header stands for (a high bit of its duration flipped) is refused with the
// reason, and nothing is written.
TEST_F(MovieRecoveryTest, ALastPictureLongerThanItsFramesIsRefused)
{
    // Each record after the first is 44 bytes; its duration is its bytes 24
    // to 27.
    std::string bytes = bytesOf(killedRecovery());
    const size_t last = bytes.size() - 44;
    bytes[last + 27] = char(bytes[last + 27] ^ 0x10);
    const std::string damaged = m_dir.path() + "/damaged.bif";
    writeBytes(damaged, bytes);
    const Ran r = recover(damaged, killedMovie(), rebuilt());
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find(damaged + " is damaged: its record at byte " + std::to_string(last) +
                         " (of the picture track 0) has a picture of 8948"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(rebuilt()));
}

// An output that is one of the inputs (by its name, a symbolic link or a hard
// link) is refused before anything is written: both inputs stay as they were.
// A rebuild that fails (a recovery file without a sample, as a recording
// killed right after it was prepared leaves; an output folder that does not
// exist) leaves nothing new, and a file already at the output as it was.
TEST_F(MovieRecoveryTest, TheOutputIsNeverAnInputAndAFailureLeavesItAsItWas)
{
    const std::string dir = m_dir.path();
    const std::string movieBytes = bytesOf(killedMovie()), recoveryBytes = bytesOf(killedRecovery());
    fs::create_symlink(killedMovie(), dir + "/link.mov");
    fs::create_hard_link(killedRecovery(), dir + "/hard.bif");
    for (const std::string& output :
         {killedRecovery(), killedMovie(), dir + "/link.mov", dir + "/hard.bif", dir + "/./killed-screen.bif"}) {
        SCOPED_TRACE(output);
        const std::vector<std::string> before = namesIn(dir);
        const Ran r = recover(killedRecovery(), killedMovie(), output);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find("must not replace"), std::string::npos) << r.err;
        EXPECT_TRUE(bytesOf(killedMovie()) == movieBytes) << "the movie was changed";
        EXPECT_TRUE(bytesOf(killedRecovery()) == recoveryBytes) << "the recovery file was changed";
        EXPECT_EQ(namesIn(dir), before);
    }

    // A recovery file with its header only.
    const std::string empty = dir + "/empty.bif";
    fs::copy_file(killedRecovery(), empty);
    fs::resize_file(empty, 12);
    {
        std::FILE* f = std::fopen(rebuilt().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("an earlier movie", f);
        std::fclose(f);
    }
    const std::vector<std::string> before = namesIn(dir);
    Ran r = recover(empty, killedMovie(), rebuilt());
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("describes no sample"), std::string::npos) << r.err;
    EXPECT_TRUE(bytesOf(rebuilt()) == "an earlier movie") << "the output was replaced";
    EXPECT_EQ(namesIn(dir), before);

    // A folder that is not there: named, with the cause in words.
    r = recover(killedRecovery(), killedMovie(), dir + "/missing/rebuilt.mov");
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find(dir + "/missing: No such file or directory"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("(error"), std::string::npos) << r.err;
    EXPECT_EQ(namesIn(dir), before);
}

// A disk that fills up while the movie is rebuilt: the error says so, and the
// disk holds the earlier file at the output as it was and nothing else.
TEST(MovieRecoveryFullDisk, AFullDiskLeavesTheEarlierOutputAsItWas)
{
    OstrelTest::SmallDisk disk(256 * 1024, "movie-recover-disk");
    if (!disk.mounted())
        GTEST_SKIP() << disk.why();
    const TempDir dir("movie-recover-full");
    // Frames that do not compress: the movie is larger than the disk.
    recordMovie(dir.path(), "big", 160, 120, 8, [](size_t i, int n) {
        uint32_t x = uint32_t(i) * 2654435761u ^ uint32_t(n + 1) * 40503u;
        x ^= x >> 15;
        x *= 0x2c1b3c6du;
        x ^= x >> 12;
        return uint8_t(x);
    });
    ASSERT_GT(fs::file_size(dir.file("killed-big.mov")), 256u * 1024u);
    const std::string output = disk.file("rebuilt.mov");
    {
        std::FILE* f = std::fopen(output.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("an earlier movie", f);
        std::fclose(f);
    }
    const Ran r = recover(dir.file("killed-big.bif"), dir.file("killed-big.mov"), output);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("the disk is full"), std::string::npos) << r.err;
    EXPECT_TRUE(bytesOf(output) == "an earlier movie") << "the output was replaced";
    EXPECT_EQ(namesIn(disk.path()), std::vector<std::string>{"rebuilt.mov"});
}

// A rebuild stopped by SIGINT or SIGTERM while it writes removes the new
// movie it was writing and ends by the signal, as the shell sees it; nothing
// is left beside the output.
TEST_F(MovieRecoveryTest, AStopSignalRemovesTheUnfinishedMovieAndEndsTheProcessByIt)
{
    const std::vector<std::string> before = namesIn(m_dir.path());
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        EXPECT_EXIT(
            {
                MovieRecovery::removeUnfinishedMovieOnStopSignals();
                MovieRecovery::rebuildMovie(killedRecovery(), killedMovie(), rebuilt(), 30000,
                                            [signal](const std::string& unfinished) {
                                                if (fs::exists(unfinished))
                                                    ::raise(signal);
                                            });
                std::_Exit(0);
            },
            testing::KilledBySignal(signal), "");
        EXPECT_EQ(namesIn(m_dir.path()), before);
    }
}

// What runs to the same output left when they were killed (the hidden files
// they wrote under their process's id) is removed by the next run once their
// process is gone; another run's that still goes on, and another output's,
// stay.
TEST_F(MovieRecoveryTest, TheNextRunRemovesWhatKilledRunsLeft)
{
    const std::string dir = m_dir.path();
    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0)
        ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string left = ".rebuilt.mov.rebuilding-" + std::to_string(gone);
    const std::string running = ".rebuilt.mov.rebuilding-" + std::to_string(::getpid()) + "-0";
    const std::string otherOutput = ".other.mov.rebuilding-" + std::to_string(gone) + "-0";
    for (const std::string& name : {left + "-0", left + "-1", running, otherOutput}) {
        std::FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("a movie being written", f);
        std::fclose(f);
    }
    std::vector<std::string> after = namesIn(dir);
    after.erase(std::remove(after.begin(), after.end(), left + "-0"), after.end());
    after.erase(std::remove(after.begin(), after.end(), left + "-1"), after.end());
    after.push_back("rebuilt.mov");
    std::sort(after.begin(), after.end());
    const Ran r = recover(killedRecovery(), killedMovie(), rebuilt());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(namesIn(dir), after) << r.err;
    EXPECT_NE(r.err.find("removed " + dir + "/" + left + "-0"), std::string::npos) << r.err;
    EXPECT_TRUE(bytesOf(dir + "/" + running) == "a movie being written");
    expectFrames(kFrames);
}

// An output on a disk mounted read-only is refused as such, not as a lack
// of permission, and nothing is written.
TEST(MovieRecoveryReadOnlyDisk, TheCauseIsAReadOnlyFileSystem)
{
    OstrelTest::SmallDisk disk(256 * 1024, "movie-recover-ro");
    if (!disk.mounted())
        GTEST_SKIP() << disk.why();
    ASSERT_EQ(::mount("tmpfs", disk.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    const TempDir dir("movie-recover-ro-input");
    recordMovie(dir.path(), "screen", 24, 16, 3, testPixel);
    const Ran r = recover(dir.file("killed-screen.bif"), dir.file("killed-screen.mov"), disk.file("rebuilt.mov"));
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("cannot write the movie " + disk.file("rebuilt.mov") + " in " + disk.path() +
                         ": read-only file system"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("permission"), std::string::npos) << r.err;
    EXPECT_TRUE(namesIn(disk.path()).empty());
}

// Success only when every sample comes back: a recovery file cut short (at a
// record's end), the recovery file of a shorter recording of the same still
// picture, and a movie cut short each give what could be rebuilt, exit 3 and
// what was kept and left out on standard error (nothing of it on standard
// output).
TEST_F(MovieRecoveryTest, APartialRebuildIsNotASuccess)
{
    const std::string dir = m_dir.path();
    constexpr int kStillFrames = 30;
    const auto still = [](size_t i, int) { return uint8_t(i % 251); };
    recordMovie(dir, "still", 24, 16, kStillFrames, still);
    recordMovie(dir, "still-short", 24, 16, 7, still);
    // The records after the first (whole) ones are 44 bytes each.
    fs::copy_file(dir + "/killed-still.bif", dir + "/cut-still.bif");
    fs::resize_file(dir + "/cut-still.bif", fs::file_size(dir + "/killed-still.bif") - 20 * 44);
    fs::copy_file(killedMovie(), dir + "/short.mov");
    fs::resize_file(dir + "/short.mov", fs::file_size(killedMovie()) - 3);
    struct Case {
        std::string recovery, movie;
        int samples;
        std::string says;
    };
    const Case cases[] = {
        {dir + "/killed-still.bif", dir + "/killed-still.mov", kStillFrames, ""},
        {dir + "/cut-still.bif", dir + "/killed-still.mov", kStillFrames - 20,
         "holds " + std::to_string(kStillFrames - 20) + " of the " + std::to_string(kStillFrames - 20) +
             " samples that " + dir + "/cut-still.bif describes, and " + dir + "/killed-still.mov holds"},
        {dir + "/killed-still-short.bif", dir + "/killed-still.mov", 7, "is cut short or is another recording's"},
        {killedRecovery(), dir + "/short.mov", kFrames - 1,
         "1 samples are left out: their data never reached " + dir + "/short.mov"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recovery + " " + c.movie);
        fs::remove(rebuilt());
        const Ran r = recover(c.recovery, c.movie, rebuilt());
        EXPECT_EQ(r.exitCode, c.says.empty() ? 0 : 3) << r.err;
        EXPECT_NE(r.out.find(std::to_string(c.samples) + " samples"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("left out"), std::string::npos) << r.out;
        if (c.says.empty())
            EXPECT_EQ(r.err, "");
        else
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        std::string decoded;
        EXPECT_EQ(OstrelTest::runWithStatus(OstrelTest::builtProgram("vydr-read") + " " +
                                                OstrelTest::shellQuoted(rebuilt()) + " --quiet 2>&1",
                                            &decoded),
                  0)
            << decoded;
        EXPECT_NE(decoded.find(std::to_string(c.samples) + " samples, 0 corrupt"), std::string::npos) << decoded;
    }
}

// The sound of a camera movie, stored as the recorder stores a microphone's:
// 16-bit samples at 8000 Hz, one channel; 24-bit samples at 48000 Hz, two
// channels, uncompressed; 32-bit float samples at 44100 Hz (AAC) or at
// 44000 Hz (Apple Lossless), two channels.
enum class Sound { Pcm16, Pcm24, Aac, AppleLossless };

// Writes each packet an encoder makes as one sample of the track.
class PacketWriter : public VyrCapture::AACEncoderOutput {
public:
    explicit PacketWriter(QTAudioTrack* track) : m_track(track) {}
    void aacOutput(void* data, unsigned int size, const AudioStreamBasicDescription& format,
                   const AudioStreamPacketDescription&, SoundDescription** description) override
    {
        m_track->writeSample(static_cast<unsigned char*>(data), long(size), long(format.mFramesPerPacket), description,
                             1, nullptr);
    }

private:
    QTAudioTrack* m_track;
};

// Writes a camera movie as the recorder writes one: `frames` pictures in
// the camera codec (none when `codec` is 0), from test picture
// `firstPicture` on, each followed by a block of sound (of the same sizes in
// every movie), into name.mov with its recovery file name.bif, and keeps
// copies of both as a killed recorder leaves them: killed-name.mov and
// killed-name.bif (the pictures the encoder still holds are not in them).
void recordCameraMovie(const std::string& dir, const std::string& name, unsigned long codec, int frames,
                       int firstPicture, Sound kind = Sound::Pcm16)
{
    constexpr int kW = 64, kH = 48;
    const std::string movie = dir + "/" + name + ".mov";
    OstrelTest::Held<QTWriter> writer(new QTWriter(movie, kW, kH, true, (dir + "/" + name + ".bif").c_str()));
    float identity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    QTICMVideoTrack* video = nullptr;
    if (codec != 0) {
        video = dynamic_cast<QTICMVideoTrack*>(writer->createVideoTrack(tagVyrRect{0, 0, kW, kH}, k32BGRAPixelFormat, 4,
                                                                        identity, codec, codecNormalQuality, 5));
        ASSERT_NE(video, nullptr);
    }
    const bool pcm16 = kind == Sound::Pcm16, pcm24 = kind == Sound::Pcm24;
    const UInt32 channels = pcm16 ? 1 : 2, bits = pcm16 ? 16 : pcm24 ? 24 : 32;
    const double rate = pcm16 ? 8000 : pcm24 ? 48000 : kind == Sound::Aac ? 44100 : 44000;
    QTAudioTrack* sound =
        dynamic_cast<QTAudioTrack*>(writer->createAudioTrack(channels, unsigned(rate), bits, kAudioFormatLinearPCM));
    ASSERT_NE(sound, nullptr);
    AudioStreamBasicDescription format{rate,
                                       kAudioFormatLinearPCM,
                                       pcm16 || pcm24 ? kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked
                                                      : kAudioFormatFlagsNativeFloatPacked,
                                       channels * bits / 8,
                                       1,
                                       channels * bits / 8,
                                       channels,
                                       bits,
                                       0};
    SoundDescriptionHandle description = nullptr;
    ASSERT_EQ(noErr, QTSoundDescriptionCreate(&format, nullptr, 0, nullptr, 0,
                                              kQTSoundDescriptionKind_Movie_LowestPossibleVersion, &description));
    const OstrelTest::HeldHandle<SoundDescriptionHandle> held(description);
    std::unique_ptr<VyrCapture::AACEncoder> encoder;
    if (!pcm16 && !pcm24)
        encoder = std::make_unique<VyrCapture::AACEncoder>(
            format, kind == Sound::Aac ? unsigned(kAudioFormatMPEG4AAC) : unsigned(kAudioFormatAppleLossless));
    PacketWriter packets(sound);
    if (encoder)
        encoder->setEncoderOutput(&packets);
    writer->start();
    for (int n = 0; n < frames; ++n) {
        if (video) {
            std::unique_ptr<CVPixelBuffer, void (*)(CVPixelBufferRef)> picture(
                qttest::pixelBuffer(qttest::testFrame(kW, kH, firstPicture + n), kW, kH, k32BGRAPixelFormat),
                CVPixelBufferRelease);
            video->compressAndWriteCVPixelBuffer(picture.get(), 1000);
        }
        // About a picture's length of sound: 266 samples of 100 * n at
        // 8000 Hz, else a little noise (floats of about 1/128).
        std::vector<uint8_t> samples((pcm16 ? 266 : size_t(rate) / 30) * channels * bits / 8);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = uint8_t(pcm16 ? (100 * n) >> (8 * (i % 2)) : !pcm24 && i % 4 == 3 ? 0x3C : i * 7 % 5);
        if (encoder)
            encoder->encode(samples.data(), unsigned(samples.size()));
        else
            sound->writeBuffer(reinterpret_cast<short*>(samples.data()), int(samples.size()), description);
    }
    if (encoder)
        encoder->setEncoderOutput(nullptr);
    writer->flushTrackDataToDisk();
    fs::copy_file(movie, dir + "/killed-" + name + ".mov");
    fs::copy_file(dir + "/" + name + ".bif", dir + "/killed-" + name + ".bif");
    writer->finalizeTracksWithShortestTrackMediaDuration();
    writer->finalizeMovie();
}

// A camera movie's recovery file of another recording (other pictures, more
// or fewer of them, the sound the same) is refused with the reason, and
// nothing is written, in each camera codec; the movie's own gives every
// picture back, which ffmpeg decodes without an error.
TEST(CameraMovieRecovery, ARecoveryFileOfAnotherRecordingIsRefused)
{
    const TempDir dir;
    const std::string rebuilt = dir.file("rebuilt.mov");
    const struct {
        unsigned long codec;
        std::string name;
    } codecs[] = {{kMPEG4VisualCodecType, "mp4v"}, {kH264CodecType, "avc1"}, {kJPEGCodecType, "jpeg"}};
    for (const auto& [codec, name] : codecs) {
        SCOPED_TRACE(name);
        // Enough pictures that the H.264 encoder, which holds some back,
        // has given out a few.
        recordCameraMovie(dir.path(), name + "-a", codec, 40, 0);
        recordCameraMovie(dir.path(), name + "-b", codec, 30, 7);
        recordCameraMovie(dir.path(), name + "-c", codec, 50, 3);
        const std::string movie = dir.file("killed-" + name + "-a.mov");
        for (const char* other : {"-b", "-c"}) {
            SCOPED_TRACE(other);
            const std::string recovery = dir.file("killed-" + name + other + ".bif");
            const Ran r = recover(recovery, movie, rebuilt);
            EXPECT_EQ(r.exitCode, 1) << r.err;
            EXPECT_NE(r.err.find(recovery + " does not belong to the movie " + movie + ": its sample 1 (at byte"),
                      std::string::npos)
                << r.err;
            EXPECT_FALSE(fs::exists(rebuilt)) << r.err;
        }
        const Ran own = recover(dir.file("killed-" + name + "-a.bif"), movie, rebuilt);
        ASSERT_EQ(own.exitCode, 0) << own.err;
        const auto streams = qttest::probeStreams(rebuilt);
        ASSERT_EQ(streams.size(), 2u);
        // The tracks come in the order their first records do.
        EXPECT_EQ(streams[streams[0].at("codec_type") == "video" ? 0 : 1].at("codec_tag_string"), name);
        EXPECT_EQ(qttest::run("ffmpeg -v error -i " + OstrelTest::shellQuoted(rebuilt) + " -f null - 2>&1"), "");
        EXPECT_FALSE(qttest::decodeFrames(rebuilt, 64, 48).empty());
        fs::remove(rebuilt);
    }
}

// A camera movie's recovery file with one bit of its sample records flipped
// (a time, duration, size, count, offset or flag): movie-recover refuses it
// with the reason and writes nothing, or rebuilds tracks no longer than the
// intact file's by more than one picture (the most a last picture may gain
// without being refused). The intact file, also cut inside its last record,
// is rebuilt whole.
TEST(CameraMovieRecovery, ARecoveryFileWithAFlippedBitIsRefusedOrKeepsTheRecordingsLength)
{
    const TempDir dir;
    recordCameraMovie(dir.path(), "camera", kMPEG4VisualCodecType, 20, 0);
    const std::string movie = dir.file("killed-camera.mov"), rebuilt = dir.file("rebuilt.mov");
    const std::string side = dir.file("side.bif"), intact = bytesOf(dir.file("killed-camera.bif"));
    // The records end in pairs: a picture's (44 bytes) and a sound's (40);
    // a record's duration is its bytes 24 to 27.
    const size_t size = intact.size(), lastPicture = size - 84, lastSound = size - 40;
    ASSERT_EQ(intact.substr(lastPicture, 4), "QTVS");
    ASSERT_EQ(intact.substr(lastSound, 4), "QTAS");
    double picture = 0, sound = 0;
    for (const size_t cut : {0, 30}) {
        writeBytes(side, intact.substr(0, size - cut));
        fs::remove(rebuilt);
        const Ran r = recover(side, movie, rebuilt);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        if (cut == 0) {
            picture = OstrelTest::streamDuration(rebuilt, "v:0");
            sound = OstrelTest::streamDuration(rebuilt, "a:0");
        }
    }
    ASSERT_GT(picture, 0.6);
    ASSERT_GT(sound, 0.6);

    struct Flip {
        size_t at;
        uint8_t mask;
    };
    // Bit 4 of the high byte of the last picture's duration and of one
    // before it, and of the high and low bytes of the last sound's.
    std::vector<Flip> flips = {
        {lastPicture + 27, 0x10}, {lastPicture - 4 * 84 + 27, 0x10}, {lastSound + 27, 0x10}, {lastSound + 24, 0x10}};
    // Then bits anywhere in the last ten pairs of records.
    std::mt19937 seeded(20240611);
    for (int n = 0; n < 24; ++n) {
        const size_t at = size - 840 + seeded() % 840;
        flips.push_back({at, uint8_t(1u << (seeded() % 8))});
    }
    const double onePicture = 1.0 / 30;
    for (const Flip& f : flips) {
        SCOPED_TRACE("byte " + std::to_string(f.at) + " xor " + std::to_string(f.mask));
        std::string bytes = intact;
        bytes[f.at] = char(uint8_t(bytes[f.at]) ^ f.mask);
        writeBytes(side, bytes);
        fs::remove(rebuilt);
        const Ran r = recover(side, movie, rebuilt);
        if (r.exitCode == 1) {
            EXPECT_EQ(r.err.rfind("movie-recover: " + side, 0), 0u) << r.err;
            EXPECT_FALSE(fs::exists(rebuilt)) << r.err;
            continue;
        }
        EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 3) << r.exitCode << " " << r.err;
        EXPECT_LE(OstrelTest::streamDuration(rebuilt, "v:0"), picture + onePicture + 1e-3) << r.err;
        EXPECT_LE(OstrelTest::streamDuration(rebuilt, "a:0"), sound + onePicture + 1e-3) << r.err;
    }
}

// Where the fields of a recovery file lie: its tracks' header blocks, sample
// descriptions and records as movie-recover reads them.
class Layout {
public:
    explicit Layout(const std::string& path) : m_file(MovieRecovery::readRecoveryFile(path)), m_bytes(bytesOf(path)) {}
    const std::string& bytes() const { return m_bytes; }
    const MovieRecovery::TrackRecord& track(MovieRecovery::TrackRecord::Kind kind) const
    {
        for (const MovieRecovery::TrackRecord& t : m_file.tracks)
            if (t.kind == kind)
                return t;
        throw std::runtime_error("no such track");
    }
    // Byte `field` of the track's header block, from its four-character code.
    size_t header(MovieRecovery::TrackRecord::Kind kind, size_t field) const { return track(kind).headerAt + field; }
    // Byte `field` of the track's sample description.
    size_t description(MovieRecovery::TrackRecord::Kind kind, size_t field) const
    {
        return track(kind).descriptionAt + 4 + field;
    }
    // Byte `field` from where `text` first is in the track's sample
    // description.
    size_t at(MovieRecovery::TrackRecord::Kind kind, const std::string& text, size_t field) const
    {
        const size_t at = m_bytes.find(text, track(kind).descriptionAt);
        if (at == std::string::npos)
            throw std::runtime_error("no such text");
        return at + field;
    }
    // Byte `field` of the value (a picture's display offset) of the track's
    // record `record`, one of the records after its first.
    size_t value(MovieRecovery::TrackRecord::Kind kind, size_t record, size_t field) const
    {
        return this->record(kind, record, 28 + field);
    }
    // Byte `field` of the track's record `record`, one of the records after
    // its first, from its label.
    size_t record(MovieRecovery::TrackRecord::Kind kind, size_t record, size_t field) const
    {
        return track(kind).samples.at(record).at + field;
    }

private:
    MovieRecovery::RecoveryFile m_file;
    std::string m_bytes;
};

// A recovery file with a bit flipped in a field that the movie's data or the
// rest of the file confirms (a picture's display time, a track's matrix, the
// picture size in the file's header, a track's header, its sample description
// or its codec's settings, a sound track's rate, channels and sample size):
// movie-recover refuses it with exit code 1 and the reason, and writes
// nothing. The intact files, of a screen movie and of camera movies in each
// camera codec with sound in each format (a microphone alone as well), are
// rebuilt whole.
TEST(RecoveryFileFields, AFieldThatDisagreesWithTheMovieOrTheFileIsRefused)
{
    using Kind = MovieRecovery::TrackRecord::Kind;
    const Kind video = Kind::Video, sound = Kind::Sound;
    const TempDir dir;
    recordMovie(dir.path(), "screen", 24, 16, kFrames, testPixel);
    recordCameraMovie(dir.path(), "mp4v", kMPEG4VisualCodecType, 12, 0);
    recordCameraMovie(dir.path(), "avc1", kH264CodecType, 40, 0);
    recordCameraMovie(dir.path(), "jpeg", kJPEGCodecType, 12, 0);
    recordCameraMovie(dir.path(), "aac", kMPEG4VisualCodecType, 12, 0, Sound::Aac);
    recordCameraMovie(dir.path(), "alac", kMPEG4VisualCodecType, 12, 0, Sound::AppleLossless);
    recordCameraMovie(dir.path(), "pcm24", kMPEG4VisualCodecType, 12, 0, Sound::Pcm24);
    recordCameraMovie(dir.path(), "microphone", 0, 12, 0, Sound::Aac);
    const std::string rebuilt = dir.file("rebuilt.mov");
    for (const char* name : {"screen", "mp4v", "avc1", "jpeg", "aac", "alac", "pcm24", "microphone"}) {
        SCOPED_TRACE(name);
        const std::string side = dir.file("killed-" + std::string(name) + ".bif");
        const std::string movie = dir.file("killed-" + std::string(name) + ".mov");
        fs::remove(rebuilt);
        const Ran r = recover(side, movie, rebuilt);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // Killed after any of its records (an H.264 picture that is shown
        // after pictures the encoder still held, say), it is no damaged file.
        const Layout layout(side);
        for (const MovieRecovery::TrackRecord& t : MovieRecovery::readRecoveryFile(side).tracks)
            for (size_t k = 1; k < t.samples.size(); ++k) {
                const std::string cut = dir.file("cut.bif");
                writeBytes(cut, layout.bytes().substr(0, t.samples[k].at));
                try {
                    MovieRecovery::rebuildMovie(cut, movie, rebuilt);
                } catch (const std::runtime_error& e) {
                    ADD_FAILURE() << "cut at byte " << t.samples[k].at << ": " << e.what();
                }
            }
    }

    struct Flip {
        std::function<size_t(const Layout&)> at;
        uint8_t mask;
    };
    struct Case {
        const char* recording;
        std::vector<Flip> flips;
        std::string says;
        // How much of the file is kept (all when not given).
        std::function<size_t(const Layout&)> keep = nullptr;
        // How the answer begins after the file's name.
        const char* verdict = " is damaged: ";
    };
    // The last sound record before the last picture record, and the first
    // after it (none: the end of the file); a file cut there ends with a
    // picture after its last sound.
    const auto soundBeforeLastPicture = [&](const Layout& l) {
        const uint64_t last = l.track(video).samples.back().record;
        const auto& samples = l.track(sound).samples;
        size_t k = 0;
        while (k + 1 < samples.size() && samples[k + 1].record < last)
            ++k;
        return k;
    };
    const auto soundAfterLastPicture = [&](const Layout& l) {
        const size_t k = soundBeforeLastPicture(l) + 1;
        return k < l.track(sound).samples.size() ? l.track(sound).samples[k].at : l.bytes().size();
    };
    // An Apple Lossless settings atom: its size and four-character code.
    const std::string alacAtom("\0\0\0\x24"
                               "alac",
                               8);
    // The own format's records, after the first, are 44 bytes; the camera's
    // pictures come at 30000 a second, one each 1000. In a sample
    // description, a picture's width and height are its bytes 32 to 35 (16
    // bits each), a sound's rate is bytes 32 to 35 (16.16 fixed point) up to
    // version 1 and bytes 40 to 47 (a double) in version 2.
    const Case cases[] = {
        // A picture shown out of its place: 2^23 / 30000 s after it is
        // decoded, 2^31 / 30000 s, or 2^15 / 30000 s.
        {"screen",
         {{[&](const Layout& l) { return l.value(video, 3, 2); }, 0x80}},
         "its record at byte 302 (of the picture track 0) shows its picture at 280.02 s, where it is decoded at "
         "0.4 s: pictures of its format are shown as they are decoded"},
        {"screen", {{[&](const Layout& l) { return l.value(video, 5, 3); }, 0x80}}, "shows its picture at 71583"},
        {"mp4v",
         {{[&](const Layout& l) { return l.value(video, 4, 1); }, 0x80}},
         "shows its picture at 1.2256 s, where it is decoded at 0.133333 s"},
        {"avc1",
         {{[&](const Layout& l) { return l.value(video, 10, 2); }, 0x10}},
         "shows its picture at 35.2859 s, outside the track's time (from 0 s to 1.33333 s, and 16 pictures after it)"},
        // An H.264 picture shown 4096 / 30000 s earlier, before more of the
        // pictures decoded before it than its settings let overtake it.
        {"avc1",
         {{[&](const Layout& l) {
               size_t k = 6;
               while (l.track(video).samples.at(k).displayOffset >= 0)
                   ++k;
               return l.value(video, k, 1);
           },
           0x10}},
         "pictures decoded before it, where the track's H.264 settings let at most"},
        // The sign bit of the sample offset of a track's first record (its
        // first 8 bytes after the sample description, least significant
        // first): far before the movie's data.
        {"screen",
         {{[&](const Layout& l) { return l.description(video, l.track(video).description.size() + 7); }, 0x80}},
         "lies outside the movie's data",
         nullptr,
         " does not belong to the movie "},
        // A matrix that is not the recorder's: degenerate, sheared.
        {"screen",
         {{[&](const Layout& l) { return l.header(video, 24 + 4 * 4 + 2); }, 0x01}},
         "the header of its picture track 0 (at byte 12) gives the track the matrix [1 0 0; 0 0 0; 0 0 1], which the "
         "recorder does not write"},
        {"mp4v",
         {{[&](const Layout& l) { return l.header(video, 24 + 4 * 1 + 2); }, 0x01}},
         "gives the track the matrix [1 1 0; 0 1 0; 0 0 1]"},
        // Picture sizes that disagree: the file's header, the track's header,
        // the sample description, the codec's settings.
        {"screen", {{[&](const Layout&) { return 4; }, 0x01}}, "its header gives the movie pictures of 25 x 16 pixels"},
        {"screen",
         {{[&](const Layout& l) { return l.description(video, 32); }, 0x08}},
         "has pictures of 16 x 16 pixels, where the track is 24 x 16 pixels"},
        {"mp4v",
         {{[&](const Layout& l) { return l.header(video, 16); }, 0x01}},
         "its header gives the movie pictures of 64 x 48 pixels, where the header of its picture track 0 (at byte 12) "
         "gives 65 x 48 pixels"},
        {"mp4v", {{[&](const Layout& l) { return l.header(video, 20); }, 0x01}}, "gives 64 x 49 pixels"},
        {"mp4v",
         {{[&](const Layout& l) { return l.description(video, 32); }, 0x20}},
         "has pictures of 96 x 48 pixels, where the track is 64 x 48 pixels"},
        {"mp4v", {{[&](const Layout& l) { return l.description(video, 0); }, 0x01}}, "gives its size as"},
        // The video object layer header: its width 48 bits in.
        {"mp4v",
         {{[&](const Layout& l) { return l.at(video, std::string("\0\0\1\x20", 4), 10); }, 0x01}},
         "the MPEG-4 Visual settings in the sample description of its picture track 0 (at byte 82) give pictures of 96 "
         "x 48 pixels, where the track is 64 x 48 pixels"},
        // The H.264 sequence parameter set made another kind of unit.
        {"avc1", {{[&](const Layout& l) { return l.at(video, "avcC", 12); }, 0x01}}, "holds no whole H.264 settings"},
        // The JPEG images' size is not the one the file gives everywhere.
        {"jpeg",
         {{[&](const Layout&) { return 4; }, 0x01},
          {[&](const Layout& l) { return l.header(video, 16); }, 0x01},
          {[&](const Layout& l) { return l.description(video, 32); }, 0x01}},
         "the first picture of its picture track 0 (at byte 36 of the movie) is a JPEG image of 64 x 48 pixels, where "
         "the track is 65 x 48 pixels"},
        // A sound track's rate, channels and sample size: its header, its
        // sample description, its codec's settings.
        {"mp4v",
         {{[&](const Layout& l) { return l.header(sound, 13); }, 0x40}},
         "has sound of 8000 Hz, where the header of its sound track 0"},
        {"mp4v", {{[&](const Layout& l) { return l.description(sound, 34); }, 0x08}}, "has sound of 8008 Hz"},
        {"mp4v", {{[&](const Layout& l) { return l.header(sound, 8); }, 0x02}}, "has sound of 1 channel, where"},
        {"mp4v", {{[&](const Layout& l) { return l.header(sound, 16); }, 0x08}}, "has samples of 16 bits, where"},
        {"aac",
         {{[&](const Layout& l) { return l.header(sound, 13); }, 0x40}},
         "has sound of 44100 Hz, where the header of its sound track 0"},
        {"aac", {{[&](const Layout& l) { return l.description(sound, 36); }, 0x01}}, "has packets of 1025 frames"},
        {"aac",
         {{[&](const Layout& l) { return l.at(sound, "\x12\x10", 1); }, 0x80}},
         "the AAC settings in the sample description of its sound track 0"},
        {"alac",
         {{[&](const Layout& l) { return l.at(sound, alacAtom, 35); }, 0x01}},
         "the Apple Lossless settings in the sample description of its sound track 0"},
        {"aac",
         {{[&](const Layout& l) { return l.at(sound, "\x12\x10", 1); }, 0x04}},
         "the AAC settings in the sample description of its sound track 0 (at byte 364) give packets of 960 frames, "
         "where its records' packets are 1024 frames long"},
        {"alac",
         {{[&](const Layout& l) { return l.at(sound, alacAtom, 17); }, 0x10}},
         "give samples of 8 bits, where the recorder stores 32-bit samples in 24"},
        {"alac", {{[&](const Layout& l) { return l.description(sound, 34); }, 0x01}}, "has sound of 44001 Hz"},
        {"alac",
         {{[&](const Layout& l) { return l.at(sound, "frma", 7); }, 0x02}},
         "the codec settings in the sample description of its sound track 0 (at byte 408) do not begin by naming its "
         "format"},
        {"pcm24", {{[&](const Layout& l) { return l.description(sound, 45); }, 0x01}}, "has sound of 480"},
        {"pcm24", {{[&](const Layout& l) { return l.description(sound, 56); }, 0x08}}, "has samples of 16 bits"},
        {"pcm24", {{[&](const Layout& l) { return l.description(sound, 64); }, 0x01}}, "has packets of 1 frame of 7"},
        {"microphone", {{[&](const Layout& l) { return l.header(sound, 12); }, 0x01}}, "has sound of 44100 Hz"},
        // A picture record's label made a text record's ("QTVS" to "QTTS"),
        // whose length would have the rest of the file taken for a cut
        // record.
        {"mp4v", {{[&](const Layout& l) { return l.record(video, 3, 2); }, 0x02}}, "its text record at byte"},
        // The count of a sound record that a picture follows (the track's
        // last: no sound record follows it), 1 packet made 3.
        {"aac",
         {{[&](const Layout& l) { return l.record(sound, soundBeforeLastPicture(l), 36); }, 0x02}},
         "place their samples over each other in the movie",
         soundAfterLastPicture},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recording + (": " + c.says));
        const Layout layout(dir.file("killed-" + std::string(c.recording) + ".bif"));
        std::string bytes = layout.bytes().substr(0, c.keep ? c.keep(layout) : std::string::npos);
        for (const Flip& f : c.flips) {
            const size_t at = f.at(layout);
            ASSERT_LT(at, bytes.size());
            bytes[at] = char(bytes[at] ^ f.mask);
        }
        const std::string damaged = dir.file("damaged.bif");
        writeBytes(damaged, bytes);
        fs::remove(rebuilt);
        const Ran r = recover(damaged, dir.file("killed-" + std::string(c.recording) + ".mov"), rebuilt);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(r.err.rfind("movie-recover: " + damaged + c.verdict, 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        if (std::string(c.verdict) == " is damaged: ") {
            EXPECT_NE(r.err.find("; nothing is written"), std::string::npos) << r.err;
        }
        EXPECT_FALSE(fs::exists(rebuilt));
    }
}

}  // namespace

namespace {

std::string fileText(const std::string& path)
{
    std::vector<char> bytes(fs::file_size(path));
    FILE* f = std::fopen(path.c_str(), "rb");
    const size_t got = f ? std::fread(bytes.data(), 1, bytes.size(), f) : 0;
    if (f)
        std::fclose(f);
    return std::string(bytes.data(), got);
}

}  // namespace

// Blocks of the recovery file follow each other at its end, also after a
// second stream of the file appended between them: nothing already written
// is overwritten.
TEST(RecoveryFileBlocks, EachBlockGoesAtTheEndOfWhatWasWritten)
{
    const TempDir dir("ostrel-recovery-blocks");
    const std::string path = dir.path() + "/screen.bif";
    QTRecoveryWriterFile* file = new QTRecoveryWriterFile(path.c_str(), 8, 4);
    file->retain();
    EXPECT_TRUE(file->appendWhole("AAAA", 4));
    EXPECT_TRUE(file->appendWhole("BBBB", 4));
    file->openFile();
    EXPECT_TRUE(file->appendWhole("CCCC", 4));
    file->closeFile();
    EXPECT_TRUE(file->appendWhole("DDDD", 4));
    {
        PthreadMutex::Lock held(file->lock());
        file->beginBlock();
        std::fwrite("EE", 1, 2, file->file());
        std::fwrite("EE", 1, 2, file->file());
        EXPECT_TRUE(file->endBlock());
    }
    EXPECT_TRUE(file->appendWhole("FFFF", 4));
    file->release();
    const std::string text = fileText(path);
    ASSERT_EQ(text.size(), 12u + 24u);
    EXPECT_EQ(text.substr(0, 4), "RCVR");
    EXPECT_EQ(text.substr(12), "AAAABBBBCCCCDDDDEEEEFFFF");
}
