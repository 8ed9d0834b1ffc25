/*
 * Checks the bytes and the order of movie calls that the writer produces, without creating a
 * movie. A fake movie layer stores each accepted sample and most of the calls in a shared
 * recording, which the tests then read at fixed byte offsets or feed to the decoder. The fixture
 * installs the fake first, then the strategy, then opens the file and writes the header, so a test
 * can start writing frames at once. Refused samples are simulated by choosing the index of the add
 * call that fails.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "VyrWriter/Source/DeltaRLEStrategy.h"
#include "VyrWriter/Source/VyDRQTWriter.h"
#include "VyrWriter/Source/VydrDecoder.h"
#include "foundation/VyrException.h"
#include "platform/foundation/PixelFormats.h"

namespace {

// One accepted sample. `flags` is 0 for a key frame and 1 for a frame that depends on earlier
// ones.
struct Sample {
    std::vector<uint8_t> bytes;
    long long duration;
    unsigned long flags;
};

// Records what the writer asks of the movie layer.
struct Recording {
    std::vector<Sample> samples;
    std::vector<std::string> calls;
    int failSample = -1;  // index of the addMediaSample2 call that fails
    // Counts attempts, refused ones included, so after a failure at index 1 the next attempt has
    // index 2 and succeeds. The default `failSample` of -1 matches no attempt.
    int addCalls = 0;
    // Stays -1 until media is inserted into the track, which lets a test prove that no insertion
    // took place.
    int insertDuration = -1;
    std::vector<uint8_t> description;
};

// Answers with success and fixed small handles. The recording belongs to the test and must outlive
// this object.
class FakeQuicktime : public QuicktimeInterface {
public:
    explicit FakeQuicktime(Recording* r) : m_r(r) {}
    int createMovieFile(const FSSpec*, unsigned long, short, long, short* ref, int* movie) override
    {
        m_r->calls.push_back("createMovieFile");
        *ref = 7;
        *movie = 1;
        return 0;
    }
    int addMovieResource(int, short, short* resId, const unsigned char*) override
    {
        // Records the resource id as it comes in, which is how a test sees the writer's initial
        // -1.
        m_r->calls.push_back("addMovieResource " + std::to_string(*resId));
        return 0;
    }
    int closeMovieFile(short) override
    {
        m_r->calls.push_back("closeMovieFile");
        return 0;
    }
    int disposeMovie(int) override
    {
        m_r->calls.push_back("disposeMovie");
        return 0;
    }
    int setMovieBox(int, const Rect*) override { return 0; }
    int newMovieTrack(int, long, long, short) override { return 2; }
    int getMoviesError() override { return 0; }
    int newTrackMedia(int, unsigned long, long timeScale, char**, unsigned long) override
    {
        m_r->calls.push_back("newTrackMedia " + std::to_string(timeScale));
        return 3;
    }
    int setTrackDimensions(int, long, long) override { return 0; }
    // The movie counts 600 units per second while the media uses the 30000 passed to
    // `newTrackMedia`.
    int getMovieTimeScale(int) override { return 600; }
    int insertMediaIntoTrack(int, long, long, long duration, long) override
    {
        m_r->insertDuration = int(duration);
        m_r->calls.push_back("insertMediaIntoTrack");
        return 0;
    }
    int beginMediaEdits(int) override { return 0; }
    int addMediaSample2(int, const unsigned char* data, unsigned long size, long long duration, long long,
                        SampleDescription** desc, unsigned long, unsigned long flags, long long* decodeTime) override
    {
        // A refused call returns before anything is stored, so neither the sample list nor the
        // media time moves. The writer reports -34 as a full disk.
        if (m_r->addCalls++ == m_r->failSample)
            return -34;
        // The description arrives as a handle, hence the double dereference. Its 92 bytes are
        // copied with the first accepted sample, so a test has to write a frame before looking at
        // them.
        if (m_r->description.empty()) {
            const uint8_t* d = reinterpret_cast<const uint8_t*>(*desc);
            m_r->description.assign(d, d + 92);
        }
        *decodeTime = m_media;
        // The decode time handed back is the total before this sample: durations of 2000 and 1000
        // start at 0 and 2000.
        m_media += duration;
        // The bytes are copied, so the recording does not depend on the writer's buffer after the
        // call.
        m_r->samples.push_back({std::vector<uint8_t>(data, data + size), duration, flags});
        return 0;
    }
    int setMediaDecodeEnd(int, long long end) override
    {
        m_r->calls.push_back("setMediaDecodeEnd " + std::to_string(end));
        return 0;
    }
    int endMediaEdits(int) override { return 0; }
    int getTrackDuration(int) override { return 0; }
    int getMediaDuration(int) override { return int(m_media); }
    Movie derefMovie(int) override { return nullptr; }
    Track derefTrack(int) override { return nullptr; }
    Media derefMedia(int) override { return nullptr; }

private:
    Recording* m_r;
    long long m_media = 0;
};

// A strategy whose payload is exactly `size` bytes per sample.
class FixedSizeStrategy : public CompressionStrategy {
public:
    explicit FixedSizeStrategy(size_t size) : m_size(size) {}
    // Keeps the pointer, not a copy, so the format must live as long as the strategy is used.
    void setup(const tagVyrImageFormat* f) override { m_format = f; }
    const tagVyrImageFormat* imageFormat() override { return m_format; }
    int compressionType() override { return 2; }
    // Follows the output convention of a strategy: write at `*out`, move it past the last byte
    // written, and return the number of rectangles. The filler is not meant to be decoded; the key
    // frame tests need just its size.
    unsigned int compress(VyrImage*, VyrImage*, unsigned int count, CGRect*, bool, unsigned char** out) override
    {
        std::memset(*out, 0xAB, m_size);
        *out += m_size;
        return count;
    }
    // This bound must be no smaller than what `compress` writes; here the two are equal.
    size_t maxPayloadLength(unsigned int, const CGRect*, unsigned, unsigned) override { return m_size; }

private:
    size_t m_size;
    const tagVyrImageFormat* m_format = nullptr;
};

// Reads a little-endian value without a bounds check, so `at + 4` must not exceed the size. Each
// byte is widened before the shift, as a byte of 0x80 or more shifted by 24 would overflow a
// signed int.
uint32_t le32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Member order matters. The recording and format are built before the writer and frame that refer
// to them, and are destroyed after them.
struct Fixture {
    Recording rec;
    tagVyrImageFormat format{16, 8, k32BGRAPixelFormat, 4};
    std::unique_ptr<VyDRQTWriter> writer = std::make_unique<VyDRQTWriter>(nullptr);
    VyrImage frame{&format};
    explicit Fixture(CompressionStrategy* strategy = nullptr)
    {
        // The fake has to be in place before the file is opened and the header written, since
        // those steps create the movie and its media.
        writer->setQuicktimeInterface(new FakeQuicktime(&rec));
        if (strategy)
            writer->setCompressionStrategy(strategy);
        writer->openFile("/tmp/vydr-fake-movie-never-created.mov");
        writer->writeHeader(&format);
    }
    // The defaults of one tick at rate 30 give a duration of 1000. The rectangles are taken by
    // value so that the writer gets a mutable array.
    void write(std::vector<CGRect> rects, int seed = 0, VyrImage* cursor = nullptr, CGRect cursorRect = CGRectZero,
               unsigned long ticks = 1, float rate = 30)
    {
        writer->writeFrame(ticks, rate, &frame, unsigned(rects.size()), rects.data(), cursor, cursorRect, seed);
    }
    // Byte offset of the sprite block of a sample.
    static size_t spriteOffset(const Sample& s)
    {
        // The shortest sprite block is 22 bytes, so the search starts there and goes backwards,
        // past a possible cursor image. The index is unsigned, so the loop must leave at 0 before
        // the decrement wraps round.
        for (size_t i = s.bytes.size() >= 22 ? s.bytes.size() - 22 : 0; i + 4 <= s.bytes.size(); --i) {
            if (std::memcmp(s.bytes.data() + i, "SPDT", 4) == 0)
                return i;
            if (i == 0)
                break;
        }
        return std::string::npos;
    }
};

// The two small rectangles passed in are replaced by one of 0, 0, 16, 8. The fixed part of a
// sample takes 19 bytes and each rectangle 16, so the compressed data starts at 19 + 16 = 35.
TEST(VyDRQTWriter, FirstFrameIsKeyWithTheWholeFrameRectangle)
{
    Fixture f;
    f.write({CGRectMake(2, 2, 3, 3), CGRectMake(5, 1, 1, 1)});
    ASSERT_EQ(f.rec.samples.size(), 1u);
    const auto& b = f.rec.samples[0].bytes;
    // The length of 5 includes the zero byte after the tag.
    EXPECT_EQ(std::memcmp(b.data(), "SMPL\0", 5), 0);
    EXPECT_EQ(le32(b, 5), 30u);  // rate
    EXPECT_EQ(le32(b, 9), 1u);   // frame count
    EXPECT_EQ(b[13], 1);         // key
    EXPECT_EQ(b[14], 3);         // default strategy: run-length with zlib
    EXPECT_EQ(le32(b, 15), 1u);  // one rectangle
    EXPECT_EQ(le32(b, 19), 0u);
    EXPECT_EQ(le32(b, 23), 0u);
    EXPECT_EQ(le32(b, 27), 16u);
    EXPECT_EQ(le32(b, 31), 8u);
    EXPECT_EQ(f.rec.samples[0].flags, 0u);
    EXPECT_EQ(std::memcmp(b.data() + 35, "DRDT\0", 5), 0);
}

// Which frames are key frames, for sample sizes below and above the byte limit.
struct KeyCase {
    const char* name;
    size_t payload;
    int frames;
    std::vector<int> keys;
};

class VyDRQTWriterKeyFrames : public ::testing::TestWithParam<KeyCase> {};

TEST_P(VyDRQTWriterKeyFrames, FollowTheRule)
{
    const KeyCase& tc = GetParam();
    Fixture f(new FixedSizeStrategy(tc.payload));
    for (int i = 0; i < tc.frames; ++i)
        f.write({CGRectMake(0, 0, 1, 1)}, 0);
    // Key frames are read from byte 13 of the sample and then compared with the flags given to the
    // movie layer, as both must tell the same story.
    std::vector<int> keys;
    for (size_t i = 0; i < f.rec.samples.size(); ++i)
        if (f.rec.samples[i].bytes[13])
            keys.push_back(int(i));
    EXPECT_EQ(keys, tc.keys);
    for (int k : keys)
        EXPECT_EQ(f.rec.samples[size_t(k)].flags, 0u);
    // Frame 1 is a delta frame in both rows of the table, so it serves as the counterpart with the
    // flag set.
    EXPECT_EQ(f.rec.samples[1].flags, 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, VyDRQTWriterKeyFrames,
                         ::testing::Values(KeyCase{"SmallSamplesEvery90", 10, 181, {0, 90, 180}},
                                           KeyCase{"LargeSamplesAfter30", 100000, 61, {0, 30, 60}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VyDRQTWriter, DurationIsFrameCountTimes30000OverRate)
{
    Fixture f;
    f.write({}, 0, nullptr, CGRectZero, 2, 30);
    f.write({}, 0, nullptr, CGRectZero, 3, 29.97f);
    EXPECT_EQ(f.rec.samples[0].duration, 2000);
    // The rate is cut to 29 and the product is formed before the division: 90000 / 29 = 3103,
    // whereas dividing first would give 3 * 1034 = 3102.
    EXPECT_EQ(f.rec.samples[1].duration, 3 * 30000 / 29);
    // A rate of 0.5 is cut to 0 and cannot be a divisor. The writer throws, and the sample count
    // below shows that nothing was added.
    EXPECT_THROW(f.write({}, 0, nullptr, CGRectZero, 1, 0.5f), VyrException);
    EXPECT_EQ(f.rec.samples.size(), 2u);
}

// A block has 22 fixed bytes with the changed flag at offset 21. When the flag is set, 9 more
// bytes and the image follow: format at 22, image length at 27, pixels at 31. A 2 x 2 cursor
// therefore makes 31 + 16 = 47 bytes.
TEST(VyDRQTWriter, SpriteBlock)
{
    Fixture f;
    tagVyrImageFormat cf{2, 2, 32, 4};
    VyrImage cursor(&cf);
    for (size_t i = 0; i < 16; ++i)
        cursor.pixels()[i] = uint8_t(i + 1);
    const CGRect where = CGRectMake(3.7f, 4.2f, 2, 2);
    f.write({}, 5, &cursor, where);       // key: image
    f.write({}, 5, &cursor, where);       // same seed: 22 bytes
    f.write({}, 6, nullptr, CGRectZero);  // changed, no cursor: 1 x 1 substitute
    const Sample& s0 = f.rec.samples[0];
    const size_t o0 = Fixture::spriteOffset(s0);
    ASSERT_NE(o0, std::string::npos);
    // The cursor position loses its fraction: 3.7 and 4.2 are stored as 3 and 4.
    EXPECT_EQ(le32(s0.bytes, o0 + 5), 3u);
    EXPECT_EQ(le32(s0.bytes, o0 + 9), 4u);
    EXPECT_EQ(s0.bytes[o0 + 21], 1);
    EXPECT_EQ(le32(s0.bytes, o0 + 22), 32u);
    EXPECT_EQ(le32(s0.bytes, o0 + 27), 16u);
    EXPECT_EQ(std::vector<uint8_t>(s0.bytes.begin() + long(o0) + 31, s0.bytes.end()),
              std::vector<uint8_t>(cursor.pixels(), cursor.pixels() + 16));
    const Sample& s1 = f.rec.samples[1];
    EXPECT_EQ(s1.bytes.size() - Fixture::spriteOffset(s1), 22u);
    EXPECT_EQ(s1.bytes.back(), 0);
    const Sample& s2 = f.rec.samples[2];
    const size_t o2 = Fixture::spriteOffset(s2);
    // Seen from offset 5, the zeros cover the position and the fields after it, then come the
    // changed flag 1, format 32, image length 4 and one zero pixel.
    EXPECT_EQ(std::vector<uint8_t>(s2.bytes.begin() + long(o2) + 5, s2.bytes.end()),
              (std::vector<uint8_t>{0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                    0, 1, 32, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}));
    // A key frame repeats the cursor image even with an unchanged seed.
    f.writer->setKeyFrameRate(0);
    // The limit of 30 turns a key frame that does not come into a failed assertion instead of an
    // endless loop. The samples are reached through `back()` because adding to the vector may
    // invalidate the references taken above.
    for (int i = 0; i < 30 && f.rec.samples.back().bytes[13] == 0; ++i)
        f.write({}, 6, &cursor, where);
    ASSERT_EQ(f.rec.samples.back().bytes[13], 1);
    EXPECT_EQ(f.rec.samples.back().bytes.size() - Fixture::spriteOffset(f.rec.samples.back()), 47u);
}

TEST(VyDRQTWriter, ImageDescription)
{
    Fixture f;
    f.write({});
    const auto& d = f.rec.description;
    ASSERT_EQ(d.size(), 92u);
    uint32_t size, type;
    std::memcpy(&size, d.data(), 4);
    std::memcpy(&type, d.data() + 4, 4);
    EXPECT_EQ(size, 92u);
    EXPECT_EQ(type, FourCC("VyDR"));
    // The depth and colour table id end at byte 86. The remaining 6 bytes are two zeros and the
    // four characters of the pixel format.
    EXPECT_EQ(d[86], 0);
    EXPECT_EQ(d[87], 0);
    EXPECT_EQ(std::string(d.begin() + 88, d.end()), "BGRA");
    int16_t depth, clut;
    std::memcpy(&depth, d.data() + 82, 2);
    std::memcpy(&clut, d.data() + 84, 2);
    EXPECT_EQ(depth, 32);
    EXPECT_EQ(clut, -1);
}

TEST(VyDRQTWriter, CloseWithoutFramesStillWritesTheMovieResource)
{
    Fixture f;
    f.writer->closeFile();
    // With no samples there is no media to insert, yet the resource must still be added before the
    // file is closed and the movie disposed of.
    EXPECT_EQ(f.rec.insertDuration, -1);
    EXPECT_EQ(f.rec.calls, (std::vector<std::string>{"createMovieFile", "newTrackMedia 30000", "addMovieResource -1",
                                                     "closeMovieFile", "disposeMovie"}));
}

// A refused sample: the exception text, no counts advanced, the frame in the
// reference image, and a key frame next so that the movie catches up.
TEST(VyDRQTWriter, RefusedSampleForcesAKeyFrame)
{
    Fixture f(DeltaRLEStrategy::create());
    f.write({});
    // The first write used add call 0, so the next one is refused and the one after it goes
    // through.
    f.rec.failSample = 1;
    std::memset(f.frame.pixels(), 0x11, 4 * 4);  // first four pixels change
    try {
        f.write({CGRectMake(0, 0, 4, 1)});
        FAIL() << "no exception";
    } catch (const VyrException& e) {
        EXPECT_STREQ(e.what(), ("The disk of the screen movie is full. Error -34 in QTICMVideoTrack::writeSample - "
                                "AddMediaSample2, buffer = SMPL, size = " +
                                std::to_string(19 + 16 + 9 + 4 + 2 + 22) + ", duration = 1000\n")
                                   .c_str());
    }
    EXPECT_EQ(f.writer->frameCount(), 1);
    // The reference image already holds the change that the movie lacks. A delta against it would
    // leave the four pixels out for good, so the next sample has to be a key frame.
    EXPECT_EQ(std::memcmp(f.writer->referenceImage()->pixels(), f.frame.pixels(), f.frame.byteCount()), 0);
    f.write({});
    ASSERT_EQ(f.rec.samples.size(), 2u);
    EXPECT_EQ(f.rec.samples[1].bytes[13], 1);
    vydr::FrameDecoder decoder(16, 8, k32BGRAPixelFormat);
    for (const auto& s : f.rec.samples)
        ASSERT_EQ(decoder.decode(s.bytes.data(), s.bytes.size()), "");
    // Compares blue, green and red and leaves out the alpha byte.
    for (size_t i = 0; i < f.frame.byteCount(); i += 4)
        ASSERT_EQ(std::memcmp(decoder.frame().data() + i, f.frame.pixels() + i, 3), 0);
}

// A compressed frame that could not be added did not carry its new cursor
// image into the movie: the next sample with that seed carries it.
TEST(VyDRQTWriter, RefusedCompressedFrameKeepsItsCursorImagePending)
{
    Fixture f;
    tagVyrImageFormat cf{2, 2, 32, 4};
    VyrImage cursor(&cf);
    std::memset(cursor.pixels(), 0x5A, cursor.byteCount());
    const CGRect where = CGRectMake(1, 1, 2, 2);
    // The first frame carries the cursor with seed 1. Seed 2 is refused and then sent again; had
    // the writer noted seed 2 at the refusal, the last block would be 22 bytes with no image.
    f.writer->writeCompressedFrame(1, 10, &f.frame, 0, nullptr, &cursor, where, 1, 0, nullptr, true);
    f.rec.failSample = 1;
    EXPECT_THROW(f.writer->writeCompressedFrame(1, 10, &f.frame, 0, nullptr, &cursor, where, 2, 0, nullptr, false),
                 VyrException);
    f.writer->writeCompressedFrame(1, 10, &f.frame, 0, nullptr, &cursor, where, 2, 0, nullptr, false);
    ASSERT_EQ(f.rec.samples.size(), 2u);
    const Sample& s = f.rec.samples[1];
    const size_t o = Fixture::spriteOffset(s);
    ASSERT_NE(o, std::string::npos);
    EXPECT_EQ(s.bytes[o + 21], 1) << "cursor changed";
    EXPECT_EQ(s.bytes.size() - o, 47u) << "with its 2 x 2 image";
}

TEST(VyDRQTWriter, CompressedFramePassesThePayload)
{
    Fixture f;
    // A complete data block: the tag with its zero byte, a little-endian length of 1, and one byte
    // of content. It must appear unchanged at offset 35, after one rectangle.
    uint8_t payload[] = {'D', 'R', 'D', 'T', 0, 1, 0, 0, 0, 42};
    CGRect rect = CGRectMake(1, 1, 2, 2);
    f.writer->writeCompressedFrame(1, 10, &f.frame, 1, &rect, nullptr, CGRectZero, 0, sizeof payload, payload, false);
    // For ready-made data the caller's flag decides: the first sample stays a delta frame although
    // it opens the movie. This key frame comes with no rectangles and gets the whole frame, hence
    // the width of 16 at offset 27.
    f.writer->writeCompressedFrame(1, 10, &f.frame, 0, nullptr, nullptr, CGRectZero, 0, 0, nullptr, true);
    const auto& b = f.rec.samples[0].bytes;
    EXPECT_EQ(b[13], 0);
    EXPECT_EQ(le32(b, 19), 1u);
    EXPECT_EQ(std::memcmp(b.data() + 35, payload, sizeof payload), 0);
    EXPECT_EQ(f.rec.samples[0].duration, 3000);
    EXPECT_EQ(le32(f.rec.samples[1].bytes, 27), 16u);
    EXPECT_EQ(f.rec.samples[1].flags, 0u);
}

}  // namespace
