// Rebuilding an own-format movie whose writer never wrote the movie's header
// (its recorder was killed): from the recovery file and the samples in the
// movie file, also when either was cut short while being written.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "VyrWriter/Source/DeltaRLEZlibStrategy.h"
#include "VyrWriter/Source/QuickTime/QTRecoveryWriterFile.h"
#include "VyrWriter/Source/VyDRQTWriter.h"
#include "VyrWriter/Source/VydrDecoder.h"
#include "platform/foundation/PixelFormats.h"
#include "tests/support/TempDir.h"
#include "tools/movie-recover/MovieRecovery.h"

namespace {

namespace fs = std::filesystem;
using OstrelTest::TempDir;

constexpr int kFrames = 12;

class MovieRecoveryTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_dir.path().empty());
        const std::string movie = m_dir.path() + "/screen.mov";
        const std::string recovery = m_dir.path() + "/screen.bif";
        tagVyrImageFormat format{24, 16, k32BGRAPixelFormat, 4};
        VyrImage frame(&format);
        QTRecoveryWriterFile* file = new QTRecoveryWriterFile(recovery.c_str(), 24, 16);
        file->retain();
        {
            VyDRQTWriter writer(file);
            writer.setCompressionStrategy(DeltaRLEZlibStrategy::create());
            writer.setKeyFrameRate(5);
            writer.openFile(movie);
            writer.writeHeader(&format);
            for (int n = 0; n < kFrames; ++n) {
                for (size_t i = 0; i < frame.byteCount(); ++i)
                    frame.pixels()[i] = uint8_t(i * 7 + size_t(n) * 13);
                CGRect whole = CGRectMake(0, 0, 24, 16);
                writer.writeFrame(1 + n % 2, 10.0f, &frame, 1, &whole, nullptr, CGRectZero, 0);
                m_frames.emplace_back(frame.pixels(), frame.pixels() + frame.byteCount());
            }
            // What a killed recorder leaves: the movie without its header.
            fs::copy_file(movie, killedMovie());
            fs::copy_file(recovery, killedRecovery());
            writer.closeFile();
        }
        file->release();
    }

    std::string killedMovie() const { return m_dir.path() + "/killed.mov"; }
    std::string killedRecovery() const { return m_dir.path() + "/killed.bif"; }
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
        expectFrames(kFrames - 1);
    }
}

TEST_F(MovieRecoveryTest, ASampleWhoseDataNeverReachedTheMovieIsLeftOut)
{
    fs::resize_file(killedMovie(), fs::file_size(killedMovie()) - 3);
    const MovieRecovery::Outcome outcome = MovieRecovery::rebuildMovie(killedRecovery(), killedMovie(), rebuilt());
    EXPECT_EQ(outcome.samples, uint64_t(kFrames - 1));
    EXPECT_EQ(outcome.missingSamples, 1u);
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
              "the rebuilt movie must not replace " + killedMovie());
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
