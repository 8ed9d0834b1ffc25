// Movie tracks and the movie recovery file: records are walked from the file
// and checked against the bytes in the movie; movies are read with ffprobe.
#include "QtTestSupport.h"

#include "VyrWriter/Source/QuickTime/MovieWriter.h"
#include "VyrWriter/Source/QuickTime/QTAudioTrack.h"
#include "VyrWriter/Source/QuickTime/QTRecoverableWriter.h"
#include "VyrWriter/Source/QuickTime/QTRecoveryWriterFile.h"
#include "VyrWriter/Source/QuickTime/QTTextTrack.h"
#include "VyrWriter/Source/QuickTime/VyrQTTrack.h"
#include "foundation/SetupException.h"
#include "foundation/VyrException.h"
#include "platform/quicktime/CFStringData.h"
#include "tests/support/Held.h"
#include "tests/support/HeldHandle.h"
#include "tests/support/SmallDisk.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/resource.h>

using namespace qttest;
using OstrelTest::Held;

namespace {

// An open movie file with its movie.
class MovieFile {
public:
    // Creates the movie file at once, and createMovieFileDeleteCurFile lets it replace a file
    // already at the path. A failed creation is reported with EXPECT, which does not stop a
    // constructor, so the test then goes on with whatever m_movie holds.
    explicit MovieFile(const std::string& path) : m_path(path)
    {
        FSSpec fileSpec;
        NativePathNameToFSSpec(path.c_str(), &fileSpec, 0);
        EXPECT_EQ(noErr, CreateMovieFile(&fileSpec, FourCC("TVOD"), smCurrentScript, createMovieFileDeleteCurFile,
                                         &m_ref, &m_movie));
    }
    // Runs close() again even when the test has called it already. That is harmless because
    // close() does nothing once m_movie is null.
    ~MovieFile() { close(); }
    Movie movie() const { return m_movie; }
    // Writes the movie resource, which describes the tracks. It has to come after the media are
    // inserted into their tracks and before close(). Leaving it out gives a file with sample data
    // but no index, which is how a recording that was interrupted is imitated.
    void finish() { ASSERT_EQ(noErr, AddMovieResource(m_movie, m_ref, nullptr, nullptr)); }
    // Tests call this before they probe the movie with ffprobe. The null check on m_movie makes a
    // second call, from the test or the destructor, do nothing.
    void close()
    {
        if (m_movie) {
            CloseMovieFile(m_ref);
            DisposeMovie(m_movie);
            m_movie = nullptr;
        }
    }

private:
    std::string m_path;
    short m_ref = 0;
    Movie m_movie = nullptr;
};

// A video writer of the kind the own-format writer is: one video media, a
// record per sample with the sample's flags as payload.
class TestVideo : public QTRecoverable {
public:
    // Sets up one track, one media with 30000 units per second, and a cleared image description in
    // which just the fields needed here are filled. The recovery writer gets this object as its
    // QTRecoverable, the interface that supplies the media, the record label, the description and
    // the track header.
    TestVideo(Movie movie, QTRecoveryWriterFile* file, int width, int height) : m_width(width), m_height(height)
    {
        m_track = NewMovieTrack(movie, Long2Fix(width), Long2Fix(height), 0);
        m_media = NewTrackMedia(m_track, VideoMediaType, 30000, nullptr, 0);
        // NewHandleClear zeroes the block, so description fields that are not set below are 0 and
        // not random memory. The handle belongs to this object and is disposed of in the
        // destructor.
        m_desc = reinterpret_cast<ImageDescriptionHandle>(NewHandleClear(sizeof(ImageDescription)));
        (*m_desc)->idSize = sizeof(ImageDescription);
        (*m_desc)->cType = FourCC("VyDR");
        (*m_desc)->width = int16_t(width);
        (*m_desc)->height = int16_t(height);
        (*m_desc)->depth = 32;
        m_writer = new QTRecoverableWriter(file, this);
    }
    ~TestVideo() override
    {
        delete m_writer;
        DisposeHandle(reinterpret_cast<Handle>(m_desc));
    }
    // Stores the sample in the movie first and writes its recovery record second. The order
    // matters: the decode time in the record comes from AddMediaSample2, and if the sample is
    // refused the ASSERT leaves the function before a record is written.
    void write(const std::vector<uint8_t>& s, MediaSampleFlags flags)
    {
        TimeValue64 decodeTime = 0;
        ASSERT_EQ(noErr, AddMediaSample2(m_media, s.data(), s.size(), 1000, 0,
                                         reinterpret_cast<SampleDescriptionHandle>(m_desc), 1, flags, &decodeTime));
        // The flags are copied to a 32-bit variable because the walker expects exactly 4 payload
        // bytes after a video record. Another size would shift the start of the next record and
        // end the walk early.
        uint32_t payload = flags;
        // The sample's duration of 1000 is not passed here, yet the record is expected to hold it
        // in decodeDuration.
        m_writer->writeRecoveryData(decodeTime, 1, 0, {{&payload, 4}}, nullptr, 0, false);
    }
    // Appends the whole media to the track: a track start of -1 means the end of the track, 0 is
    // the media start, and fixed1 keeps normal speed. Without this call the samples are in the
    // media but the track plays nothing.
    void finalize() { InsertMediaIntoTrack(m_track, -1, 0, GetMediaDuration(m_media), fixed1); }
    Media media() const override { return m_media; }
    const char* sampleLabel() const override { return "QTVS"; }
    void writeSampleDescription(SampleDescription** d, FILE* f) override { writeDescriptionBlock(d, f); }
    // Writes the 62 bytes the walker expects for a QTVH block: 4 for the label, 20 for the five
    // values, 36 for the matrix and 2 for the layer. A change of the layout must be made in
    // walkRecovery as well.
    void writeRecoveryHeader(FILE* f) override
    {
        // The first value is the track number, 0, which the walker reads right after the label.
        // Width and height come last.
        uint32_t values[5] = {0, 0, 0, uint32_t(m_width), uint32_t(m_height)};
        MatrixRecord matrix;
        GetTrackMatrix(m_track, &matrix);
        int16_t layer = GetTrackLayer(m_track);
        std::fwrite("QTVH", 1, 4, f);
        std::fwrite(values, 4, 5, f);
        std::fwrite(&matrix, 36, 1, f);
        std::fwrite(&layer, 2, 1, f);
    }

private:
    int m_width, m_height;
    Track m_track;
    Media m_media;
    ImageDescriptionHandle m_desc;
    QTRecoverableWriter* m_writer;
};

// Describes interleaved 16-bit signed PCM with one frame per packet. For 2 channels a frame is 2 *
// 2 = 4 bytes, for 1 channel it is 2, and the tests derive their sample counts from that. The
// big-endian flag is not set, hence the "sowt" format expected in the movie. The caller owns the
// returned handle.
SoundDescriptionHandle pcmDescription(double rate, UInt32 channels)
{
    AudioStreamBasicDescription f{rate,
                                  kAudioFormatLinearPCM,
                                  kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked,
                                  2 * channels,
                                  1,
                                  2 * channels,
                                  channels,
                                  16,
                                  0};
    SoundDescriptionHandle sd = nullptr;
    EXPECT_EQ(noErr, QTSoundDescriptionCreate(&f, nullptr, 0, nullptr, 0,
                                              kQTSoundDescriptionKind_Movie_LowestPossibleVersion, &sd));
    return sd;
}

// Describes stereo AAC. The byte sizes are 0 because compressed packets vary in length, so
// framesPerPacket is what gives a packet its duration. The caller owns the returned handle.
SoundDescriptionHandle aacDescription(double rate, UInt32 framesPerPacket)
{
    const uint8_t asc[] = {0x12, 0x10};
    AudioStreamBasicDescription f{rate, kAudioFormatMPEG4AAC, 0, 0, framesPerPacket, 0, 2, 0, 0};
    SoundDescriptionHandle sd = nullptr;
    EXPECT_EQ(noErr,
              QTSoundDescriptionCreate(&f, nullptr, 0, asc, sizeof asc, kQTSoundDescriptionKind_Movie_AnyVersion, &sd));
    return sd;
}

// What one record should cover in the movie file.
struct Expected {
    std::string label;
    uint32_t track;
    // All the bytes the record covers, over all its samples together, so the length must equal the
    // record's size times its count.
    std::vector<uint8_t> bytes;
    uint32_t count;
};

// Compares records by position, so the expected list must be in the order in which the samples
// were written. The fatal checks leave this helper and not the calling test, which goes on with
// its own checks.
void expectRecordsMatch(const RecoveryFile& rf, const std::vector<Expected>& expected,
                        const std::vector<uint8_t>& movie)
{
    ASSERT_EQ(expected.size(), rf.records.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const RecoveryRecord& r = rf.records[i];
        const Expected& e = expected[i];
        SCOPED_TRACE("record " + std::to_string(i));
        EXPECT_EQ(e.label, r.label);
        EXPECT_EQ(e.track, r.track);
        EXPECT_EQ(e.count, r.count);
        // The size in a record is that of one sample. A stereo PCM buffer of 400 bytes is recorded
        // as size 4 and count 100, and 4 * 100 gives the 400 bytes back.
        ASSERT_EQ(e.bytes.size(), size_t(r.size) * r.count);
        // Has to be fatal: it keeps the memcmp below from reading past the end of the movie's
        // bytes when an offset or a size is wrong.
        ASSERT_LE(r.offset + int64_t(e.bytes.size()), int64_t(movie.size()));
        EXPECT_EQ(0, std::memcmp(movie.data() + r.offset, e.bytes.data(), e.bytes.size()));
    }
}

}  // namespace

TEST(RecoveryFile, NewFileHoldsOnlyItsHeader)
{
    TempDir dir;
    std::string path = dir.file("screen.bif");
    {
        // The inner block gives up the file object before the file is read back. No track has
        // written, so the 12 bytes are the label, the width and the height, 4 bytes each.
        Held<QTRecoveryWriterFile> file(new QTRecoveryWriterFile(path.c_str(), 640, 480));
    }
    std::vector<uint8_t> bytes = readBytes(path);
    ASSERT_EQ(12u, bytes.size());
    EXPECT_EQ(0, std::memcmp(bytes.data(), "RCVR", 4));
    EXPECT_EQ(640u, le32(&bytes[4]));
    EXPECT_EQ(480u, le32(&bytes[8]));
}

TEST(RecoveryFile, BadPathsGiveTheErrorText)
{
    TempDir dir;
    std::string target = dir.file("target");
    {
        // The temporary stream is closed at the end of the statement, so the 4 bytes are in the
        // file before the link to it is tried.
        std::ofstream(target) << "keep";
    }
    ASSERT_EQ(0, ::symlink(target.c_str(), dir.file("link.bif").c_str()));
    std::string ro = dir.file("ro");
    // Mode 0555 lets the folder be entered and listed but not written to. The access check below
    // is needed because a privileged user may write there all the same.
    ASSERT_EQ(0, ::mkdir(ro.c_str(), 0555));
    if (::access(ro.c_str(), W_OK) == 0)
        ro = "/sys";  // privileged: a folder nobody may create files in
    // Four different reasons to fail: the folder does not exist, the folder may not be written to,
    // the path is a symbolic link, and a name of 1100 characters is longer than file systems
    // commonly allow.
    const std::string paths[] = {dir.file("missing/screen.bif"), ro + "/screen.bif", dir.file("link.bif"),
                                 dir.path() + "/" + std::string(1100, 'x')};
    for (const std::string& p : paths) {
        SCOPED_TRACE(p.substr(0, 80));
        try {
            QTRecoveryWriterFile file(p.c_str(), 1, 1);
            ADD_FAILURE() << "no exception";
        } catch (const VyrException& e) {
            // The file and the reason are named.
            const std::string text = e.what();
            // rfind with start position 0 can match only at the beginning, so this tests for a
            // prefix without searching the whole text.
            EXPECT_EQ(text.rfind("Error creating recovery file " + p + ": ", 0), 0u) << text;
            // The reason depends on the path and the system, so the test only asks that some text
            // follows the prefix.
            EXPECT_GT(text.size(), std::string("Error creating recovery file " + p + ": ").size()) << text;
        }
    }
    EXPECT_EQ(4u, readBytes(target).size());  // the link was not followed
}

// A file header that does not reach the disk whole is a failure to create
// the file, not a file that later records would follow without a header.
TEST(RecoveryFile, FullDiskWhileCreatingGivesTheErrorText)
{
    TempDir dir;
    // The header has 12 bytes. The three sizes stop it before its first byte, right after the
    // label, and one byte before its end.
    for (rlim_t room : {0, 4, 11}) {
        SCOPED_TRACE(room);
        // A name of its own for each size, so that a file left over from one round cannot affect
        // the next.
        std::string path = dir.file("full" + std::to_string(room) + ".bif");
        // Stays in force until the end of the round, so the failed constructor does its clean-up
        // under the same cap.
        FileSizeLimit limit(room);
        try {
            QTRecoveryWriterFile file(path.c_str(), 640, 480);
            ADD_FAILURE() << "no exception";
        } catch (const VyrException& e) {
            EXPECT_EQ(std::string(e.what()), "Error creating recovery file " + path + ": File too large");
        }
        EXPECT_FALSE(std::filesystem::exists(path)) << "a recovery file without its whole header stayed";
    }
}

TEST(RecoveryFile, RecordsOfVideoAndTwoAudioTracksPointAtTheirSamples)
{
    // Runs the same recording twice. The recovery file must give the same records whether or not
    // the movie was completed, as it is needed most when the movie has no resource.
    for (bool finalized : {true, false}) {
        SCOPED_TRACE(finalized ? "finalized movie" : "movie interrupted before its movie resource");
        TempDir dir;
        std::string moviePath = dir.file("camera.mov");
        std::string recoveryPath = dir.file("camera.bif");
        MovieFile mf(moviePath);
        Held<QTRecoveryWriterFile> file(new QTRecoveryWriterFile(recoveryPath.c_str(), 320, 240));
        TestVideo video(mf.movie(), file.get(), 320, 240);
        Held<QTAudioTrack> mic(new QTAudioTrack(0, mf.movie(), 2, 8000, 16, 0, file.get()));
        Held<QTAudioTrack> aac(new QTAudioTrack(1, mf.movie(), 2, 44100, 16, 0, file.get()));
        const OstrelTest::HeldHandle<SoundDescriptionHandle> pcm(pcmDescription(8000, 2));
        const OstrelTest::HeldHandle<SoundDescriptionHandle> coded(aacDescription(44100, 1024));
        mic->startTrack();
        aac->startTrack();
        std::vector<Expected> expected;
        // Each pass writes one video sample, one PCM buffer and one AAC packet, in this order.
        // Record i therefore belongs to pass i / 3, and records 0, 1 and 2 are the first ones of
        // their tracks. The checks below rely on both.
        for (int i = 0; i < 12; ++i) {
            // The lengths grow with i (300, 337, 374 and so on) and the seeds differ, so a record
            // that points at a neighbouring sample or has a wrong size does not match by chance.
            std::vector<uint8_t> frame = pattern(300 + size_t(i) * 37, unsigned(i));
            // Passes 0, 5 and 10 write sync samples with flags 0. The others carry
            // mediaSampleNotSync, which is 1.
            MediaSampleFlags flags = i % 5 == 0 ? 0u : MediaSampleFlags(mediaSampleNotSync);
            video.write(frame, flags);
            expected.push_back({"QTVS", 0, frame, 1});
            std::vector<uint8_t> buffer = pattern(400 * size_t(i + 1), unsigned(50 + i));
            mic->writeBuffer(reinterpret_cast<short*>(buffer.data()), int(buffer.size()), pcm);
            // A stereo 16-bit frame has 4 bytes, so the first buffer of 400 bytes counts as 100
            // samples and the last one of 4800 bytes as 1200.
            expected.push_back({"QTAS", 0, buffer, uint32_t(buffer.size() / 4)});
            std::vector<uint8_t> packet = pattern(150 + size_t(i) * 11, unsigned(90 + i));
            aac->writeSample(packet.data(), long(packet.size()), 1024, coded, 1, nullptr);
            expected.push_back({"QTAS", 1, packet, 1});
        }
        // The media have to be inserted into their tracks before finish() writes the movie
        // resource, or the resource would describe tracks without content.
        if (finalized) {
            video.finalize();
            mic->insertMediaIntoTrackWithMediaDuration();
            aac->insertMediaIntoTrackWithMediaDuration();
            mf.finish();
        }
        mf.close();

        RecoveryFile rf = walkRecovery(readBytes(recoveryPath));
        EXPECT_TRUE(rf.complete);
        EXPECT_EQ(320u, rf.width);
        EXPECT_EQ(240u, rf.height);
        // The blocks are listed in file order. They match the order in which the tracks wrote
        // their first samples, with the track number after the label.
        EXPECT_EQ((std::vector<std::string>{"QTVH 0", "QTAH 0", "QTAH 1"}), rf.headers);
        EXPECT_EQ(58u + 4u, rf.headerBlocks[0].size());
        // An audio header is 20 bytes: label, track number, channels at byte 8, rate at byte 12
        // and bits at byte 16.
        EXPECT_EQ(2u, le32(&rf.headerBlocks[1][8]));      // channels
        EXPECT_EQ(8000u, le32(&rf.headerBlocks[1][12]));  // rate
        EXPECT_EQ(16u, le32(&rf.headerBlocks[1][16]));    // bits
        std::vector<uint8_t> movie = readBytes(moviePath);
        expectRecordsMatch(rf, expected, movie);
        for (size_t i = 0; i < rf.records.size(); ++i) {
            const RecoveryRecord& r = rf.records[i];
            EXPECT_EQ(i < 3, r.hadDescription) << i;  // only each track's first record
            if (r.label == "QTVS") {
                uint32_t flags = le32(r.payload.data());
                // Repeats the rule of the writing loop: record 15 is from pass 5, which is a sync
                // sample, so its flags are 0.
                EXPECT_EQ((i / 3) % 5 == 0 ? 0u : 1u, flags);
                EXPECT_EQ(1000u, r.decodeDuration);
                // Each video sample lasts 1000 units, so record 6, from pass 2, starts at 2000.
                EXPECT_EQ(uint32_t(i / 3 * 1000), r.decodeTime);
            }
        }
        // Descriptions are written as they lie in memory.
        ASSERT_GE(rf.records[0].description.size(), 8u);
        // A sample description begins with its own size, followed by the four-character type at
        // byte 4. Reading both as little-endian shows that the block kept its memory form, since
        // the movie file itself stores such fields big-endian.
        EXPECT_EQ(rf.records[0].description.size(), le32(rf.records[0].description.data()));
        EXPECT_EQ(FourCC("VyDR"), le32(rf.records[0].description.data() + 4));
        EXPECT_EQ(FourCC("sowt"), le32(rf.records[1].description.data() + 4));
        EXPECT_EQ(FourCC("mp4a"), le32(rf.records[2].description.data() + 4));

        auto streams = probeStreams(moviePath);
        if (finalized) {
            ASSERT_EQ(3u, streams.size());
            EXPECT_EQ("VyDR", streams[0]["codec_tag_string"]);
            EXPECT_EQ("12", streams[0]["nb_frames"]);
            EXPECT_EQ("sowt", streams[1]["codec_tag_string"]);
            EXPECT_EQ("mp4a", streams[2]["codec_tag_string"]);
            EXPECT_EQ("12", streams[2]["nb_frames"]);
        } else {
            // Without the movie resource ffprobe finds no streams, although the samples are in the
            // file, as the comparison with the records has just shown.
            EXPECT_TRUE(streams.empty());
        }
    }
}

// The cap is on the movie here, so AddMediaSample2 fails before there is a record to write. The
// test then shows that the recovery file is still whole and that the movie can be completed.
TEST(RecoveryFile, FullDiskFailsTheWriteAndKeepsEarlierRecordsReadable)
{
    TempDir dir;
    std::string moviePath = dir.file("full.mov");
    std::string recoveryPath = dir.file("full.bif");
    MovieFile mf(moviePath);
    Held<QTRecoveryWriterFile> file(new QTRecoveryWriterFile(recoveryPath.c_str(), 8, 8));
    Held<QTAudioTrack> track(new QTAudioTrack(0, mf.movie(), 1, 8000, 16, 0, file.get()));
    const OstrelTest::HeldHandle<SoundDescriptionHandle> pcm(pcmDescription(8000, 1));
    track->startTrack();
    std::vector<Expected> expected;
    for (int i = 0; i < 4; ++i) {
        std::vector<uint8_t> buffer = pattern(1000, unsigned(i));
        track->writeBuffer(reinterpret_cast<short*>(buffer.data()), int(buffer.size()), pcm);
        // Mono 16-bit frames have 2 bytes, so each buffer of 1000 bytes counts as 500 samples.
        expected.push_back({"QTAS", 0, buffer, 500});
    }
    // Measured while the movie is still open, so that the cap below can be set relative to what is
    // already on disk. Room for 500 bytes is too little for the buffer of 2000.
    size_t movieSize = readBytes(moviePath).size();
    {
        // The movie is full: the sample is refused with the error text.
        FileSizeLimit limit(movieSize + 500);
        std::vector<uint8_t> big = pattern(2000, 77);
        try {
            track->writeBuffer(reinterpret_cast<short*>(big.data()), int(big.size()), pcm);
            ADD_FAILURE() << "no exception";
        } catch (const VyrException& e) {
            std::string text = e.what();
            // -34 is the disk-full error of the Toolbox. The buffer's address follows this prefix
            // and changes from run to run, so the rest of the text is searched for separately.
            EXPECT_EQ(0u, text.find("The disk of the movie is full. Error -34 in QTAudioTrack::writeSample - "
                                    "AddMediaSample2, buffer = "))
                << text;
            EXPECT_NE(std::string::npos, text.find(", size = 2000, duration = 1\n")) << text;
        }
    }
    // The refused buffer must have left no record, which is why it was not added to the expected
    // list.
    RecoveryFile rf = walkRecovery(readBytes(recoveryPath));
    EXPECT_TRUE(rf.complete);
    expectRecordsMatch(rf, expected, readBytes(moviePath));
    // The movie can still be finished once there is room again.
    track->insertMediaIntoTrackWithMediaDuration();
    mf.finish();
    mf.close();
    auto streams = probeStreams(moviePath);
    ASSERT_EQ(1u, streams.size());
    // Four buffers of 500 samples give 2000 units of the 8000 Hz media. The refused buffer must
    // not add to the duration.
    EXPECT_EQ(std::to_string(4 * 500), streams[0]["duration_ts"]);
}

// The opposite case to a full movie: the sample reaches the movie, but its record does not fit in
// the recovery file. The part already written has to be removed, or the walk would end inside a
// broken record.
TEST(RecoveryFile, RecordThatDoesNotFitIsCutBackWhole)
{
    TempDir dir;
    std::string moviePath = dir.file("full.mov");
    std::string recoveryPath = dir.file("full.bif");
    MovieFile mf(moviePath);
    Held<QTRecoveryWriterFile> file(new QTRecoveryWriterFile(recoveryPath.c_str(), 8, 8));
    Held<QTAudioTrack> track(new QTAudioTrack(0, mf.movie(), 1, 8000, 16, 0, file.get()));
    const OstrelTest::HeldHandle<SoundDescriptionHandle> pcm(pcmDescription(8000, 1));
    track->startTrack();
    // Tiny samples with records larger than them: the recovery file fills
    // first.
    std::vector<Expected> expected;
    std::vector<uint8_t> tiny = pattern(2, 5);
    for (int i = 0; i < 50; ++i) {
        track->writeBuffer(reinterpret_cast<short*>(tiny.data()), 2, pcm);
        expected.push_back({"QTAS", 0, tiny, 1});
    }
    {
        // A PCM record after the track's first one takes 40 bytes: 8 for label and track, 32 for
        // the fields. With 50 bytes of room one more fits and the next finds only 10. The movie
        // has about 100 bytes of samples against some 2000 bytes of records, so it stays far below
        // the same cap.
        FileSizeLimit limit(readBytes(recoveryPath).size() + 50);
        track->writeBuffer(reinterpret_cast<short*>(tiny.data()), 2, pcm);
        expected.push_back({"QTAS", 0, tiny, 1});
        try {
            track->writeBuffer(reinterpret_cast<short*>(tiny.data()), 2, pcm);
            ADD_FAILURE() << "no exception";
        } catch (const VyrException& e) {
            // The cap shows up as EFBIG, so the message ends with the system's text for that
            // error.
            EXPECT_EQ("Error writing recovery file " + recoveryPath + ": " + std::strerror(EFBIG), e.what());
        }
    }
    // complete would be false if the 10 bytes that still fitted had stayed at the end of the file.
    RecoveryFile rf = walkRecovery(readBytes(recoveryPath));
    EXPECT_TRUE(rf.complete);
    expectRecordsMatch(rf, expected, readBytes(moviePath));
}

// The recovery folder's disk fills up: the message names the recovery file
// and says that the disk that holds it is full.
TEST(RecoveryFile, AFullDiskIsNamedInTheMessage)
{
    TempDir dir;
    OstrelTest::SmallDisk disk(256 * 1024);
    // The small disk cannot be mounted everywhere, so the test is skipped with the reason instead
    // of failing.
    if (!disk.mounted())
        GTEST_SKIP() << disk.why();
    // The movie lies in the ordinary temporary folder, so only the recovery file runs out of room.
    MovieFile mf(dir.file("full.mov"));
    const std::string recoveryPath = disk.file("screen.bif");
    Held<QTRecoveryWriterFile> file(new QTRecoveryWriterFile(recoveryPath.c_str(), 8, 8));
    Held<QTAudioTrack> track(new QTAudioTrack(0, mf.movie(), 1, 8000, 16, 0, file.get()));
    const OstrelTest::HeldHandle<SoundDescriptionHandle> pcm(pcmDescription(8000, 1));
    track->startTrack();
    std::vector<uint8_t> tiny = pattern(2, 5);
    // Written while there is still room, so the track's header and description are in the file and
    // the later writes add plain records.
    track->writeBuffer(reinterpret_cast<short*>(tiny.data()), 2, pcm);
    {
        // Fills the disk in blocks of 4096 bytes until a write fails. The inner block closes the
        // stream before the track writes again.
        std::ofstream filler(disk.file("filler"), std::ios::binary);
        const std::vector<char> block(4096, 'f');
        while (filler.write(block.data(), std::streamsize(block.size())))
            ;
    }
    // The loop cannot run out without an error: 10000 records of 40 bytes are 400000 bytes, more
    // than the whole disk of 262144.
    try {
        // The page the file ends in may hold a few more records.
        for (int i = 0; i < 10000; ++i)
            track->writeBuffer(reinterpret_cast<short*>(tiny.data()), 2, pcm);
        ADD_FAILURE() << "no exception";
    } catch (const VyrException& e) {
        EXPECT_EQ("Error writing recovery file " + recoveryPath + ": the disk that holds " + disk.path() + "/ is full",
                  e.what());
    }
    // The record that hit the full disk must have been cut off again, as with the size cap.
    EXPECT_TRUE(walkRecovery(readBytes(recoveryPath)).complete);
}

// Both kinds of recoverable writer accept a null recovery file. The samples still have to reach
// the movie: 400 bytes of stereo 16-bit PCM are 100 samples.
TEST(RecoveryFile, WriterWithoutFileWritesNothing)
{
    TempDir dir;
    MovieFile mf(dir.file("m.mov"));
    TestVideo video(mf.movie(), nullptr, 8, 8);
    video.write(pattern(10, 1), 0);
    Held<QTAudioTrack> track(new QTAudioTrack(0, mf.movie(), 2, 8000, 16, 0, nullptr));
    const OstrelTest::HeldHandle<SoundDescriptionHandle> pcm(pcmDescription(8000, 2));
    std::vector<uint8_t> buffer = pattern(400, 1);
    track->writeBuffer(reinterpret_cast<short*>(buffer.data()), 400, pcm);
    EXPECT_EQ(100, GetMediaSampleCount(track->media()));
}

TEST(QTAudioTrack, WriteBufferAddsOneSamplePerFrameInOneRecord)
{
    TempDir dir;
    MovieFile mf(dir.file("m.mov"));
    std::string recoveryPath = dir.file("m.bif");
    Held<QTRecoveryWriterFile> file(new QTRecoveryWriterFile(recoveryPath.c_str(), 8, 8));
    Held<QTAudioTrack> track(new QTAudioTrack(0, mf.movie(), 2, 44100, 16, 0, file.get()));
    const OstrelTest::HeldHandle<SoundDescriptionHandle> pcm(pcmDescription(44100, 2));
    track->startTrack();
    // 4099 bytes hold 1024 frames of 4 bytes, with 3 bytes left over.
    std::vector<uint8_t> buffer = pattern(4096 + 3, 1);  // a trailing partial frame is not written
    track->writeBuffer(reinterpret_cast<short*>(buffer.data()), int(buffer.size()), pcm);
    EXPECT_EQ(1024, GetMediaSampleCount(track->media()));
    EXPECT_EQ(1024, GetMediaDuration(track->media()));
    RecoveryFile rf = walkRecovery(readBytes(recoveryPath));
    ASSERT_TRUE(rf.complete);
    ASSERT_EQ(1u, rf.records.size());
    // The 1024 samples share one record, with size and duration given per sample. A record for
    // each frame would make the recovery file larger than the sound it describes.
    EXPECT_EQ(1024u, rf.records[0].count);
    EXPECT_EQ(4u, rf.records[0].size);
    EXPECT_EQ(1u, rf.records[0].decodeDuration);
    EXPECT_EQ(0, rf.records[0].value);
}

TEST(QTAudioTrack, WriteCompressedBufferAddsOneSamplePerPacket)
{
    TempDir dir;
    MovieFile mf(dir.file("m.mov"));
    std::string recoveryPath = dir.file("m.bif");
    Held<QTRecoveryWriterFile> file(new QTRecoveryWriterFile(recoveryPath.c_str(), 8, 8));
    Held<QTAudioTrack> track(new QTAudioTrack(0, mf.movie(), 2, 44100, 16, 0, file.get()));
    const OstrelTest::HeldHandle<SoundDescriptionHandle> first(aacDescription(44100, 1024));
    // Differs from the first description in the frames per packet, to show which of the two sets
    // the durations in the second call.
    const OstrelTest::HeldHandle<SoundDescriptionHandle> other(aacDescription(44100, 2048));
    track->startTrack();
    std::vector<uint8_t> data = pattern(600, 3);
    // Each entry is start offset, variable frames and byte size. The three packets lie end to end,
    // 0 to 100, 100 to 350 and 350 to 600, and so cover the data exactly.
    AudioStreamPacketDescription packets[3] = {{0, 0, 100}, {100, 0, 250}, {350, 0, 250}};
    CFDataRef records = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(packets), sizeof packets);
    // The descriptions are passed as a plain array, 3 entries of 16 bytes each. The check makes
    // sure of that layout before the track reads it.
    ASSERT_EQ(48, CFDataGetLength(records));
    // The CFDataRef travels through a parameter of type long. The test keeps its reference and
    // releases it at the end.
    track->writeCompressedBuffer(reinterpret_cast<short*>(data.data()), 600, nullptr, long(records), 0, first);
    // The output format is read once: a later description does not change
    // the packets' duration.
    track->writeCompressedBuffer(reinterpret_cast<short*>(data.data()), 600, nullptr, long(records), 0, other);
    EXPECT_EQ(6, GetMediaSampleCount(track->media()));
    // If the second call had used the other description, the total would be 3 * 1024 + 3 * 2048 =
    // 9216 and not 6144.
    EXPECT_EQ(6 * 1024, GetMediaDuration(track->media()));
    RecoveryFile rf = walkRecovery(readBytes(recoveryPath));
    ASSERT_TRUE(rf.complete);
    ASSERT_EQ(6u, rf.records.size());
    std::vector<uint8_t> movie = readBytes(dir.file("m.mov"));
    for (size_t i = 0; i < 6; ++i) {
        // The same three packets were written twice, so record 4 is again packet 1, with 250 bytes
        // from offset 100.
        const AudioStreamPacketDescription& p = packets[i % 3];
        EXPECT_EQ(1u, rf.records[i].count);
        EXPECT_EQ(1024u, rf.records[i].decodeDuration);
        EXPECT_EQ(uint32_t(i * 1024), rf.records[i].decodeTime);
        ASSERT_EQ(p.mDataByteSize, rf.records[i].size);
        EXPECT_EQ(0, std::memcmp(movie.data() + rf.records[i].offset, data.data() + p.mStartOffset, p.mDataByteSize));
    }
    // A packet outside the data is refused.
    AudioStreamPacketDescription bad = {500, 0, 200};
    CFDataRef badRecords = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(&bad), sizeof bad);
    EXPECT_THROW(
        track->writeCompressedBuffer(reinterpret_cast<short*>(data.data()), 600, nullptr, long(badRecords), 0, first),
        VyrException);
    // The count is unchanged, so the refused packet added no sample.
    EXPECT_EQ(6, GetMediaSampleCount(track->media()));
    CFRelease(badRecords);
    CFRelease(records);

    // A description without a stream format fails the first call.
    Held<QTAudioTrack> second(new QTAudioTrack(1, mf.movie(), 2, 44100, 16, 0, nullptr));
    const OstrelTest::HeldHandle<SoundDescriptionHandle> junk(
        reinterpret_cast<SoundDescriptionHandle>(NewHandleClear(sizeof(SoundDescription))));
    (*junk)->descSize = sizeof(SoundDescription);
    (*junk)->dataFormat = FourCC("junk");
    // An empty packet list leaves the format as the one thing that can fail, and it must fail even
    // though there is nothing to write.
    CFDataRef none = CFDataCreate(nullptr, nullptr, 0);
    try {
        second->writeCompressedBuffer(nullptr, 0, nullptr, long(none), 0, junk);
        ADD_FAILURE() << "no exception";
    } catch (const SetupException& e) {
        EXPECT_EQ("Unable to get audio stream basic description", e.message());
        EXPECT_EQ(0, e.code());
    }
    CFRelease(none);
}

TEST(QTAudioTrack, PausesInsertSegmentsAndUnpausesStartNewOnes)
{
    TempDir dir;
    std::string path = dir.file("m.mov");
    MovieFile mf(path);
    Held<QTAudioTrack> track(new QTAudioTrack(0, mf.movie(), 1, 8000, 16, 0, nullptr));
    const OstrelTest::HeldHandle<SoundDescriptionHandle> pcm(pcmDescription(8000, 1));
    // At 8000 Hz, mono and 16 bits, 16000 bytes last one second.
    std::vector<uint8_t> second = pattern(16000, 1);
    track->startTrack();
    track->writeBuffer(reinterpret_cast<short*>(second.data()), 16000, pcm);  // 1 s
    TimeRecord segment = track->getCurrentMediaSegmentTimeRecord();
    EXPECT_EQ(8000, segment.value);
    EXPECT_EQ(8000, segment.scale);
    // 600 units at a scale of 600 are one second, so the pause inserts the full first segment into
    // the track.
    track->pauseTrackWithDuration(TimeRecord{600, 600, nullptr});
    track->unpauseTrack();
    // After the pause the segment starts at the current end of the media, so its length counts
    // from 0 again while the media keeps its 8000 units.
    EXPECT_EQ(0, track->getCurrentMediaSegmentTimeRecord().value);
    track->writeBuffer(reinterpret_cast<short*>(second.data()), 8000, pcm);  // 0.5 s
    EXPECT_EQ(4000, track->getCurrentMediaSegmentTimeRecord().value);
    // A duration that converts to 0 in the media's scale inserts nothing.
    track->insertMediaIntoTrackWithDuration(TimeRecord{1, 44100, nullptr});
    // 1/44100 s is 0.18 units at 8000 Hz and becomes 0. The track keeps just the edit made by the
    // pause.
    EXPECT_EQ(1, GetTrackEditCount(track->track()));
    track->insertMediaIntoTrackWithMediaDuration();  // the media from the segment start
    mf.finish();
    mf.close();
    auto edits = probeEditLists(path);
    ASSERT_EQ(1u, edits.size());
    // Durations are in the movie's scale of 600 and start times in the media's scale of 8000. The
    // first second is (600, 0), and the half second after it is (300, 8000).
    EXPECT_EQ((std::vector<std::pair<int64_t, int64_t>>{{600, 0}, {300, 8000}}), edits[0]);
}

TEST(VyrQTTrack, FlushesAtMostEveryTwoSeconds)
{
    // Static so that the lambda can read it without a capture, and changing it moves the clock
    // without waiting.
    static time_t fakeNow = 1000;
    VyrQTTrack::setTimeSource([] { return fakeNow; });
    TempDir dir;
    MovieFile mf(dir.file("m.mov"));
    Held<QTAudioTrack> track(new QTAudioTrack(0, mf.movie(), 1, 8000, 16, 0, nullptr));
    EXPECT_TRUE(track->shouldFlush(2));  // never flushed
    track->flushDataHandler();
    EXPECT_FALSE(track->shouldFlush(2));
    fakeNow = 1001;
    EXPECT_FALSE(track->shouldFlush(2));
    // Exactly two seconds after the flush at 1000 is already enough, and one second is not.
    fakeNow = 1002;
    EXPECT_TRUE(track->shouldFlush(2));
    // This form takes the time of the last flush as an argument: with the clock at 1002, 1000 is
    // two seconds ago and 1001 only one.
    EXPECT_TRUE(VyrQTTrack::shouldFlush(1000, 2));
    EXPECT_FALSE(VyrQTTrack::shouldFlush(1001, 2));
    // The time source is shared by all tracks, so it is cleared here to keep the fake clock out of
    // later tests.
    VyrQTTrack::setTimeSource(nullptr);
}

TEST(QTRawAudioTrack, WritesPcmAndInsertsTheWholeMediaFromZero)
{
    TempDir dir;
    std::string path = dir.file("raw.mov");
    MovieFile mf(path);
    try {
        // Six channels are refused by the constructor that builds its own layout.
        QTRawAudioTrack bad(0, mf.movie(), 6, 44100, 16, kAudioFormatLinearPCM,
                            kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked);
        ADD_FAILURE() << "no exception";
    } catch (const SetupException& e) {
        EXPECT_EQ("Invalid number of channels!", e.message());
    }
    Held<QTRawAudioTrack> track(new QTRawAudioTrack(0, mf.movie(), 2, 48000, 16, kAudioFormatLinearPCM,
                                                    kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked));
    // The second form takes over a layout allocated with malloc.
    AudioStreamBasicDescription f{48000, kAudioFormatLinearPCM, kAudioFormatFlagsNativeFloatPacked, 4, 1, 4, 1, 32, 0};
    // Must come from the malloc family because the track takes ownership, so the test does not
    // free it. The 12 passed below covers the three 32-bit fields that precede the channel
    // descriptions.
    auto* layout = static_cast<AudioChannelLayout*>(std::calloc(1, sizeof(AudioChannelLayout)));
    layout->mChannelLayoutTag = kAudioChannelLayoutTag_Mono;
    Held<QTRawAudioTrack> mono(new QTRawAudioTrack(1, mf.movie(), f, layout, 12));
    EXPECT_EQ(1u, mono->channels());
    EXPECT_EQ(48000u, mono->sampleRate());

    std::vector<uint8_t> pcm = pattern(48000 * 4, 1);
    track->startTrack();
    track->writeSample(pcm.data(), 48000 * 4, 1, 48000, nullptr);
    // The track has one second of media when it is paused with half a second. Unlike in
    // QTAudioTrack, the pause must not cut the media, as the single edit at the end shows.
    track->pauseTrackWithDuration(TimeRecord{300, 600, nullptr});
    track->unpauseTrack();
    long long decodeTime = -1;
    track->writeSample(pcm.data(), 24000 * 4, 1, 24000, &decodeTime);
    // The second sample starts where the first ended, after 48000 units, so the pause left no gap
    // in the media.
    EXPECT_EQ(48000, decodeTime);
    track->finalizeTrack();
    mono->startTrack();
    mono->writeSample(pcm.data(), 4800 * 4, 1, 4800, nullptr);
    mono->finalizeTrack();
    mf.finish();
    mf.close();
    auto edits = probeEditLists(path);
    ASSERT_EQ(2u, edits.size());
    // 48000 + 24000 units are 1.5 seconds, or 900 in the movie's scale of 600, in one edit from
    // media time 0.
    EXPECT_EQ((std::vector<std::pair<int64_t, int64_t>>{{900, 0}}), edits[0]);
    auto streams = probeStreams(path);
    ASSERT_EQ(2u, streams.size());
    EXPECT_EQ("pcm_s16le", streams[0]["codec_name"]);
    EXPECT_EQ("pcm_f32le", streams[1]["codec_name"]);
    EXPECT_EQ("1", streams[1]["channels"]);
}

TEST(QTTextTrack, SamplesAndRecordsShareTheRecoveryFileWithOtherTracks)
{
    TempDir dir;
    std::string moviePath = dir.file("t.mov");
    std::string recoveryPath = dir.file("t.bif");
    MovieFile mf(moviePath);
    Held<QTRecoveryWriterFile> file(new QTRecoveryWriterFile(recoveryPath.c_str(), 8, 8));
    Held<QTAudioTrack> audio(new QTAudioTrack(0, mf.movie(), 1, 8000, 16, 0, file.get()));
    Held<QTTextTrack> text(new QTTextTrack(1, mf.movie(), file.get()));
    const OstrelTest::HeldHandle<SoundDescriptionHandle> pcm(pcmDescription(8000, 1));
    std::vector<uint8_t> buffer = pattern(800, 2);
    audio->startTrack();
    text->startTrack();
    audio->writeBuffer(reinterpret_cast<short*>(buffer.data()), 800, pcm);
    CFStringRef abc = CFStringCreateWithCString(nullptr, "abc", kCFStringEncodingUTF8);
    // One character that takes two bytes in UTF-8, to tell a length in bytes from a length in
    // characters.
    CFStringRef accent = CFStringCreateWithCString(nullptr, "\xC3\xA9", kCFStringEncodingUTF8);
    text->writeTextSample(abc, 600);
    audio->writeBuffer(reinterpret_cast<short*>(buffer.data()), 800, pcm);
    text->writeTextSample(accent, 300);
    audio->writeBuffer(reinterpret_cast<short*>(buffer.data()), 800, pcm);
    CFRelease(abc);
    CFRelease(accent);
    EXPECT_EQ(900, GetMediaDuration(text->media()));
    // More than the media: the whole media.
    text->insertMediaIntoTrackWithDuration(TimeRecord{5000, 600, nullptr});
    // The request for 5000 is limited to the 900 units the media has. The movie and the text media
    // use the same scale of 600, so the numbers can be compared directly.
    EXPECT_EQ(900, GetTrackDuration(text->track()));
    mf.finish();
    mf.close();

    std::vector<uint8_t> bytes = readBytes(recoveryPath);
    RecoveryFile rf = walkRecovery(bytes);
    ASSERT_TRUE(rf.complete);
    // The text track's header comes first although the audio track wrote the first sample. An
    // audio header goes into the file with the track's first record, while the text header is
    // there before that.
    EXPECT_EQ((std::vector<std::string>{"QTTH 1", "QTAH 0"}), rf.headers);
    EXPECT_EQ(0u, le32(&rf.headerBlocks[0][8]));
    std::vector<std::string> labels;
    for (auto& r : rf.records)
        labels.push_back(r.label);
    EXPECT_EQ((std::vector<std::string>{"QTAS", "QTTS", "QTAS", "QTTS", "QTAS"}), labels);
    // The first text record byte for byte.
    const uint8_t expected[] = {'Q',  'T',  'T', 'S', 1,   0,    0,    0, 3, 0, 0, 0, 0x00, 0x01,
                                0x00, 0x08, 'a', 'b', 'c', 0x58, 0x02, 0, 0, 0, 0, 0, 0};
    std::string all(bytes.begin(), bytes.end());
    // The first match is a record, since the text track's header block has the label QTTH.
    size_t at = all.find("QTTS");
    ASSERT_NE(std::string::npos, at);
    EXPECT_EQ(0, std::memcmp(bytes.data() + at, expected, sizeof expected));
    EXPECT_EQ(2u, rf.records[3].payload.size());
    EXPECT_EQ(300, rf.records[3].textDuration);

    auto streams = probeStreams(moviePath);
    ASSERT_EQ(2u, streams.size());
    EXPECT_EQ("text", streams[1]["codec_tag_string"]);
    EXPECT_EQ("2", streams[1]["nb_frames"]);
}

TEST(QTTextTrack, WithoutRecoveryFileWritesNoBlocksAndPausesKeepEachSegment)
{
    TempDir dir;
    std::string path = dir.file("t.mov");
    MovieFile mf(path);
    Held<QTTextTrack> text(new QTTextTrack(0, mf.movie(), nullptr));
    CFStringRef one = CFStringCreateWithCString(nullptr, "one", kCFStringEncodingUTF8);
    CFStringRef two = CFStringCreateWithCString(nullptr, "two", kCFStringEncodingUTF8);
    text->startTrack();
    text->writeTextSample(one, 600);
    // Passing the current segment's own length inserts exactly what was written since the start,
    // 600 units.
    text->pauseTrackWithDuration(text->getCurrentMediaSegmentTimeRecord());
    text->unpauseTrack();
    text->writeTextSample(two, 1200);
    // Counts the new segment alone. The whole media is 1800 units long by now.
    EXPECT_EQ(1200, text->getCurrentMediaSegmentTimeRecord().value);
    text->insertMediaIntoTrackWithMediaDuration();
    CFRelease(one);
    CFRelease(two);
    mf.finish();
    mf.close();
    auto edits = probeEditLists(path);
    ASSERT_EQ(1u, edits.size());
    // The second edit starts at media time 600, where the first one ended. Both numbers use a
    // scale of 600 here.
    EXPECT_EQ((std::vector<std::pair<int64_t, int64_t>>{{600, 0}, {1200, 600}}), edits[0]);
}

namespace {

// The smallest writer: numbers its tracks as a movie writer does.
class NumberingWriter : public MovieWriter {
public:
    NumberingWriter(Movie movie) : MovieWriter("x.mov", 8, 8), m_movie(movie) {}
    // Returns a pointer the caller does not own: addTrack takes over the reference that new
    // created, so there is no release here.
    AudioTrack* createAudioTrack(unsigned int c, unsigned int r, unsigned int b, unsigned long f) override
    {
        auto* t = new QTAudioTrack(takeTrackNumber(), m_movie, c, r, b, f, nullptr);
        addTrack(t);
        return t;
    }
    // Makes no track and only records the number it was given, which is enough to test the
    // numbering.
    VideoTrack* createVideoTrack(tagVyrRect, unsigned long, unsigned int, float[3][3], unsigned long, unsigned long,
                                 long) override
    {
        m_videoNumbers.push_back(takeVideoTrackNumber());
        return nullptr;
    }
    void start() override {}
    void pauseTracksWithDuration(TimeRecord) override {}
    void unpauseTracks() override {}
    void finalizeTracksWithDuration(TimeRecord) override {}
    void finalizeTracksWithTrackMediaDuration() override {}
    void finalizeMovie() override {}
    std::vector<unsigned int> m_videoNumbers;

private:
    Movie m_movie;
};

}  // namespace

TEST(MovieWriter, NumbersVideoAndOtherTracksApartAndOwnsThem)
{
    TempDir dir;
    MovieFile mf(dir.file("m.mov"));
    Held<NumberingWriter> writer(new NumberingWriter(mf.movie()));
    float matrix[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // Video and audio calls are mixed on purpose. With one shared counter the second video track
    // would get 3 and not 1.
    writer->createVideoTrack({0, 0, 8, 8}, 32, 4, matrix, 0, 0, 0);
    AudioTrack* a0 = writer->createAudioTrack(1, 8000, 16, 0);
    AudioTrack* a1 = writer->createAudioTrack(1, 8000, 16, 0);
    writer->createVideoTrack({0, 0, 8, 8}, 32, 4, matrix, 0, 0, 0);
    EXPECT_EQ(0u, a0->trackNumber());
    EXPECT_EQ(1u, a1->trackNumber());
    EXPECT_EQ((std::vector<unsigned int>{0, 1}), writer->m_videoNumbers);
    EXPECT_EQ(1, a0->retainCount());  // the list's reference
}

#include <thread>

// Both tracks write to the same movie and the same recovery file at once. A record must not be
// split by one of the other track, and its offset must point at its own sample.
TEST(RecoveryFile, TracksWrittenFromTwoThreadsKeepTheirRecordsWhole)
{
    TempDir dir;
    std::string moviePath = dir.file("m.mov");
    std::string recoveryPath = dir.file("m.bif");
    MovieFile mf(moviePath);
    Held<QTRecoveryWriterFile> file(new QTRecoveryWriterFile(recoveryPath.c_str(), 8, 8));
    Held<QTAudioTrack> a(new QTAudioTrack(0, mf.movie(), 1, 8000, 16, 0, file.get()));
    Held<QTAudioTrack> b(new QTAudioTrack(1, mf.movie(), 1, 8000, 16, 0, file.get()));
    const OstrelTest::HeldHandle<SoundDescriptionHandle> pcm(pcmDescription(8000, 1));
    const int n = 200;
    // Writes buffers of 2 to 100 bytes, which is 1 to 50 mono frames. Size and content follow from
    // the seed and i alone, so the checks can rebuild them without sharing data between the
    // threads.
    auto writer = [&](QTAudioTrack* track, unsigned seed) {
        for (int i = 0; i < n; ++i) {
            std::vector<uint8_t> buffer = pattern(2 * size_t(1 + i % 50), seed + unsigned(i));
            track->writeBuffer(reinterpret_cast<short*>(buffer.data()), int(buffer.size()), pcm);
        }
    };
    // The seeds start 1000 apart and each thread uses 200 of them, so the two tracks never use the
    // same seed.
    std::thread t1(writer, a.get(), 0u), t2(writer, b.get(), 1000u);
    t1.join();
    t2.join();
    RecoveryFile rf = walkRecovery(readBytes(recoveryPath));
    ASSERT_TRUE(rf.complete);
    ASSERT_EQ(size_t(2 * n), rf.records.size());
    std::vector<uint8_t> movie = readBytes(moviePath);
    // Index of the next buffer expected from each track. The tracks may alternate in any order,
    // but the records of one track must follow its own writing order.
    int seen[2] = {0, 0};
    for (const RecoveryRecord& r : rf.records) {
        // Fatal because the track number is used as an index into seen.
        ASSERT_LT(r.track, 2u);
        int i = seen[r.track]++;
        std::vector<uint8_t> buffer = pattern(2 * size_t(1 + i % 50), (r.track ? 1000u : 0u) + unsigned(i));
        ASSERT_EQ(buffer.size(), size_t(r.size) * r.count);
        EXPECT_EQ(0, std::memcmp(movie.data() + r.offset, buffer.data(), buffer.size()));
    }
    EXPECT_EQ(n, seen[0]);
    EXPECT_EQ(n, seen[1]);
}
