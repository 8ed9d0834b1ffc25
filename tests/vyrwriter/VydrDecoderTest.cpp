// The decoder of own-format samples and movies, and the reader tool: corrupt
// input is reported and skipped, block-JPEG samples decode, the recovery
// records of the writer are in place.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <turbojpeg.h>
#include <unistd.h>

#include "VyrWriter/Source/BlockJPEGPayload.h"
#include "VyrWriter/Source/BlockJPEGWriterStrategy.h"
#include "VyrWriter/Source/BlockMatrix.h"
#include "VyrWriter/Source/DeltaRLEStrategy.h"
#include "VyrWriter/Source/JPEGHelper.h"
#include "VyrWriter/Source/QuickTime/QTRecoveryWriterFile.h"
#include "VyrWriter/Source/VyDRQTWriter.h"
#include "VyrWriter/Source/VydrDecoder.h"
#include "platform/foundation/PixelFormats.h"
#include "tests/support/Command.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

namespace {

using OstrelTest::TempDir;

using OstrelTest::readBytes;

// Writes a small movie of `frames` frames with changing rectangles and a cursor.
void writeMovie(const std::string& path, int frames, QTRecoveryWriterFile* recovery = nullptr,
                CompressionStrategy* strategy = nullptr)
{
    tagVyrImageFormat format{40, 30, k32BGRAPixelFormat, 4};
    VyrImage frame(&format);
    tagVyrImageFormat cf{2, 2, 32, 4};
    VyrImage cursor(&cf);
    std::memset(cursor.pixels(), 0x80, cursor.byteCount());
    std::mt19937 rng(5);
    VyDRQTWriter writer(recovery);
    if (strategy)
        writer.setCompressionStrategy(strategy);
    writer.openFile(path);
    writer.writeHeader(&format);
    for (int n = 0; n < frames; ++n) {
        CGRect rect = n == 0 ? CGRectMake(0, 0, 40, 30) : CGRectMake(float(rng() % 30), float(rng() % 20), 10, 10);
        for (int y = int(rect.origin.y); y < int(rect.origin.y + rect.size.height); ++y)
            for (int x = int(rect.origin.x); x < int(rect.origin.x + rect.size.width); ++x)
                frame.pixels()[(size_t(y) * 40 + size_t(x)) * 4 + size_t(rng() % 3)] = uint8_t(rng());
        writer.writeFrame(1, 10, &frame, 1, &rect, &cursor, CGRectMake(float(n), 3, 2, 2), n / 3);
    }
    writer.closeFile();
}

// The same scene as block-JPEG samples (type 5): a key frame of the whole
// padded frame, then delta frames of the changed 16 x 16 blocks.
void writeBlockJPEGMovie(const std::string& path, int frames)
{
    const int W = 40, H = 30, PW = 48, PH = 32;
    tagVyrImageFormat format{W, H, k32BGRAPixelFormat, 4};
    VyrImage frame(&format);
    std::vector<uint8_t> previous(size_t(PW) * PH * 4), current(previous.size());
    std::vector<uint8_t> blocks(BlockMatrix::blockImageBytes(6)), payload(size_t(PW) * PH * 4 * 4 + 64);
    std::mt19937 rng(5);
    VyDRQTWriter writer(nullptr);
    writer.setCompressionStrategy(BlockJPEGWriterStrategy::create());
    writer.openFile(path);
    writer.writeHeader(&format);
    for (int n = 0; n < frames; ++n) {
        const int x = int(rng() % 30), y = int(rng() % 20);
        for (int j = y; j < y + 10; ++j)
            for (int i = x; i < x + 10; ++i)
                frame.pixels()[(size_t(j) * W + size_t(i)) * 4 + rng() % 3] = uint8_t(rng());
        for (int j = 0; j < H; ++j)
            std::memcpy(&current[size_t(j) * PW * 4], frame.pixels() + size_t(j) * W * 4, W * 4);
        BlockMatrix m(PW / 16, PH / 16);
        const bool key = n == 0;
        int count = 6;
        if (key) {
            m.bits().setAllBits();
        } else {
            count =
                m.calculateFromImagesAndCreateTemporaryImage16x16(current.data(), previous.data(), PW, blocks.data());
        }
        const size_t header = BlockJPEGPayload::headerSize(key, m.bits());
        const int jpeg =
            JPEGHelper::compress(key ? current.data() : blocks.data(), key ? PW : 32, key ? PH : 16 * ((count + 1) / 2),
                                 7, payload.data() + header, int(payload.size() - header), 0, 100);
        const size_t size = BlockJPEGPayload::writeHeader(payload.data(), key, m.bits(), uint32_t(jpeg));
        CGRect whole = CGRectMake(0, 0, W, H);
        writer.writeCompressedFrame(1, 10, &frame, 1, &whole, nullptr, CGRectMake(0, 0, 0, 0), 0, int(size),
                                    payload.data(), key);
        previous = current;
    }
    writer.closeFile();
}

std::vector<std::vector<uint8_t>> samplesOf(const std::string& path)
{
    auto reader = vydr::MovieReader::open(path);
    std::vector<std::vector<uint8_t>> samples;
    vydr::MovieSample s;
    while (reader->next(&s))
        samples.push_back(s.data);
    return samples;
}

// Whatever the bytes of a sample, decoding stays inside the frame and the
// sample (the sanitizer build checks that), and a refused sample leaves the
// frame and cursor as they were; for delta run-length with zlib (type 3) and
// block-JPEG (type 5) samples.
TEST(VydrDecoder, CorruptSamplesAreRefusedWithoutChanges)
{
    TempDir dir;
    for (int type : {3, 5}) {
        const std::string path = dir.path() + "/screen" + std::to_string(type) + ".mov";
        if (type == 3)
            writeMovie(path, 6);
        else
            writeBlockJPEGMovie(path, 6);
        const auto samples = samplesOf(path);
        ASSERT_EQ(samples.size(), 6u);
        {
            // The movie decodes whole.
            vydr::FrameDecoder decoder(40, 30, k32BGRAPixelFormat);
            for (const auto& sample : samples) {
                vydr::SampleInfo info;
                ASSERT_EQ(decoder.decode(sample.data(), sample.size(), &info), "");
                ASSERT_EQ(info.compressionType, type);
            }
        }
        std::mt19937 rng(17);
        int refused = 0;
        for (int iter = 0; iter < 1500; ++iter) {
            vydr::FrameDecoder decoder(40, 30, k32BGRAPixelFormat);
            ASSERT_EQ(decoder.decode(samples[0].data(), samples[0].size()), "");
            const size_t which = iter % 4 == 3 ? 0 : 1 + rng() % 5;
            std::vector<uint8_t> bad = samples[which];
            switch (iter % 3) {
            case 0:
                bad.resize(rng() % bad.size());
                break;
            case 1:
                for (int k = 0; k < 3; ++k)
                    bad[rng() % bad.size()] = uint8_t(rng());
                break;
            default:
                // Lengths and counts: the header's rectangle count, the first
                // chunk's length, or (type 5) a count of the block matrix.
                std::memset(bad.data() + (rng() % 2                ? 15
                                          : type == 5 && which > 0 ? 50 + 4 * (rng() % 3)
                                                                   : 40),
                            0xFF, 4);
            }
            const auto before = decoder.frame();
            const auto cursorBefore = decoder.cursor().pixels;
            if (!decoder.decode(bad.data(), bad.size()).empty()) {
                ++refused;
                ASSERT_EQ(decoder.frame(), before);
                ASSERT_EQ(decoder.cursor().pixels, cursorBefore);
            }
        }
        EXPECT_GT(refused, 900) << "type " << type;
    }
    vydr::FrameDecoder decoder(40, 30, k32BGRAPixelFormat);
    EXPECT_NE(decoder.decode(nullptr, 0), "");
    const uint8_t junk[] = {'S', 'M', 'P', 'L', 0, 1, 2};
    EXPECT_NE(decoder.decode(junk, sizeof junk), "");
}

// A delta run-length sample (type 2) of the given rectangles and chunks.
std::vector<uint8_t> rectSample(const std::vector<vydr::Rect>& rects, const std::vector<std::vector<uint8_t>>& chunks)
{
    std::vector<uint8_t> s = {'S', 'M', 'P', 'L', 0};
    auto put = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            s.push_back(uint8_t(v >> (8 * i)));
    };
    put(10);
    put(1);
    s.push_back(0);
    s.push_back(2);
    put(uint32_t(rects.size()));
    for (const vydr::Rect& r : rects) {
        put(uint32_t(r.x));
        put(uint32_t(r.y));
        put(uint32_t(r.width));
        put(uint32_t(r.height));
    }
    for (const auto& c : chunks) {
        s.insert(s.end(), {'D', 'R', 'D', 'T', 0});
        put(uint32_t(c.size()));
        s.insert(s.end(), c.begin(), c.end());
    }
    return s;
}

// How far the process's peak resident memory rises while `f` runs (bytes), or
// -1 when the peak cannot be reset here.
long long peakGrowth(const std::function<void()>& f)
{
    auto field = [](const char* name) {
        std::ifstream in("/proc/self/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(name, 0) == 0)
                return std::atoll(line.c_str() + std::strlen(name)) * 1024;
        return -1LL;
    };
    const long long before = field("VmRSS:");
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5" << std::flush;
    if (!clear || before < 0)
        return -1;
    f();
    return field("VmHWM:") - before;
}

// The rectangle count comes from the file and rectangles may overlap: what a
// sample may change is backed up at most once per frame, so that a small
// sample of many whole-frame rectangles cannot make the decoder claim memory
// in proportion to its count, and a refused sample still leaves the frame as
// it was.
TEST(VydrDecoder, OverlappingRectanglesAreBackedUpOnce)
{
    const uint32_t W = 256, H = 256;
    const vydr::Rect whole{0, 0, int32_t(W), int32_t(H)};
    // 512 whole-frame rectangles and no chunks: 8 KB of sample, 128 MB if each
    // rectangle were backed up on its own.
    const auto many = rectSample(std::vector<vydr::Rect>(512, whole), {});
    vydr::FrameDecoder decoder(W, H, k32BGRAPixelFormat);
    std::string error;
    const long long growth = peakGrowth([&] { error = decoder.decode(many.data(), many.size()); });
    EXPECT_EQ(error, "chunk 0 missing");
    if (growth < 0)
        GTEST_SKIP() << "peak memory cannot be measured here";
    EXPECT_LT(growth, 32LL << 20);

    // Two whole-frame rectangles: the first chunk paints the frame, the second
    // is corrupt; the frame stays as it was.
    const std::vector<uint8_t> paint = {0, 2, 0, 0, 3, 9, 8, 7, 0, 1};  // skip nothing, 3 pixels, end
    const auto refused = rectSample({whole, whole}, {paint, {0, 7}});
    const auto before = decoder.frame();
    EXPECT_EQ(decoder.decode(refused.data(), refused.size()), "chunk 1 holds a corrupt run-length stream");
    EXPECT_EQ(decoder.frame(), before);
    auto accepted = rectSample({whole, whole}, {paint, paint});
    accepted.insert(accepted.end(), {'S', 'P', 'D', 'T', 0});
    accepted.insert(accepted.end(), 17, 0);  // cursor rectangle, unchanged
    EXPECT_EQ(decoder.decode(accepted.data(), accepted.size()), "");
    EXPECT_EQ(std::vector<uint8_t>(decoder.frame().begin(), decoder.frame().begin() + 4),
              (std::vector<uint8_t>{9, 8, 7, 0xFF}));
}

// A rectangle without pixels (the writer keeps a rectangle that clipping
// emptied) has nothing to back up or restore when its sample is refused.
TEST(VydrDecoder, RefusedSampleWithEmptyRectangle)
{
    vydr::FrameDecoder decoder(8, 8, k32BGRAPixelFormat);
    const auto s = rectSample({vydr::Rect{8, 2, 0, 3}}, {});
    EXPECT_EQ(decoder.decode(s.data(), s.size()), "chunk 0 missing");
    EXPECT_EQ(decoder.frame(), std::vector<uint8_t>(8 * 8 * 4, 0));
}

// Block-JPEG samples: a key frame of the padded frame, then a delta frame of
// three changed blocks packed two to a row.
TEST(VydrDecoder, BlockJPEGSamples)
{
    const uint32_t W = 40, H = 20, PW = 48, PH = 32;
    std::vector<uint8_t> padded(size_t(PW) * PH * 4);
    for (size_t i = 0; i < padded.size(); i += 4) {
        const size_t p = i / 4;
        padded[i] = uint8_t((p % PW) * 5);
        padded[i + 1] = uint8_t((p / PW) * 7);
        padded[i + 2] = 100;
        padded[i + 3] = 255;
    }
    auto jpeg = [](const std::vector<uint8_t>& px, int w, int h) {
        tjhandle tj = tjInitCompress();
        unsigned char* out = nullptr;
        unsigned long size = 0;
        tjCompress2(tj, px.data(), w, w * 4, h, TJPF_BGRA, &out, &size, TJSAMP_444, 100, 0);
        std::vector<uint8_t> bytes(out, out + size);
        tjFree(out);
        tjDestroy(tj);
        return bytes;
    };
    auto le = [](std::vector<uint8_t>& b, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b.push_back(uint8_t(v >> (8 * i)));
    };
    auto sample = [&](bool key, const std::vector<uint8_t>& chunkBody) {
        std::vector<uint8_t> s = {'S', 'M', 'P', 'L', 0};
        le(s, 10);
        le(s, 1);
        s.push_back(key);
        s.push_back(5);
        le(s, 1);
        for (uint32_t v : {0u, 0u, W, H})
            le(s, v);
        s.insert(s.end(), {'D', 'R', 'D', 'T', 0});
        le(s, uint32_t(chunkBody.size()));
        s.insert(s.end(), chunkBody.begin(), chunkBody.end());
        s.insert(s.end(), {'S', 'P', 'D', 'T', 0});
        for (int i = 0; i < 16; ++i)
            s.push_back(0);
        s.push_back(0);
        return s;
    };
    vydr::FrameDecoder decoder(W, H, k32BGRAPixelFormat);
    {
        const auto j = jpeg(padded, PW, PH);
        std::vector<uint8_t> body = {0};
        le(body, uint32_t(j.size()));
        body.insert(body.end(), j.begin(), j.end());
        const auto s = sample(true, body);
        ASSERT_EQ(decoder.decode(s.data(), s.size()), "");
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x)
                for (int c = 0; c < 3; ++c)
                    ASSERT_NEAR(decoder.frame()[(y * W + x) * 4 + c], padded[(y * PW + x) * 4 + c], 3);
    }
    {
        // Blocks 0, 2 (column 2 of row 0, cut at the frame's edge) and 3 (row 1, column 0).
        std::vector<uint8_t> blocks(32 * 32 * 4);
        for (size_t i = 0; i < blocks.size(); i += 4)
            blocks[i] = 200, blocks[i + 1] = 10, blocks[i + 2] = 10;
        const auto j = jpeg(blocks, 32, 32);
        std::vector<uint8_t> body = {1, 'B', 'M', 'T', 'X', 0};
        le(body, 3);
        le(body, 2);
        le(body, 1);
        body.push_back(0b00001101);
        le(body, uint32_t(j.size()));
        body.insert(body.end(), j.begin(), j.end());
        const auto s = sample(false, body);
        const auto before = decoder.frame();
        ASSERT_EQ(decoder.decode(s.data(), s.size()), "");
        auto px = [&](uint32_t x, uint32_t y) { return decoder.frame()[(y * W + x) * 4]; };
        EXPECT_NEAR(px(0, 0), 200, 3);
        EXPECT_NEAR(px(39, 15), 200, 3);
        EXPECT_NEAR(px(5, 19), 200, 3);
        EXPECT_EQ(px(20, 5), before[(5 * W + 20) * 4]);
        // A matrix that does not fit the frame is refused.
        auto wrong = body;
        wrong[6] = 4;
        const auto s2 = sample(false, wrong);
        EXPECT_NE(decoder.decode(s2.data(), s2.size()), "");
    }
}

// The writer's recovery records: the file header, then per sample a record
// whose first carries the "QTVH" header and the sample description.
TEST(VydrDecoder, WriterRecoveryRecords)
{
    TempDir dir;
    const std::string bif = dir.path() + "/screen.bif";
    auto* file = new QTRecoveryWriterFile(bif.c_str(), 40, 30);
    file->retain();
    writeMovie(dir.path() + "/screen.mov", 2, file);
    file->release();
    const auto b = readBytes(bif);
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    };
    // File header 12, "QTVH" block 62, first record 8 + 96 + 32 + 4, second record 8 + 32 + 4.
    ASSERT_EQ(b.size(), 12u + 62u + 140u + 44u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RCVR");
    EXPECT_EQ(u32(4), 40u);
    EXPECT_EQ(u32(8), 30u);
    EXPECT_EQ(std::string(b.begin() + 12, b.begin() + 16), "QTVH");
    EXPECT_EQ(u32(16), 0u);
    EXPECT_EQ(u32(28), 40u);
    EXPECT_EQ(u32(32), 30u);
    size_t p = 12 + 62;
    EXPECT_EQ(std::string(b.begin() + long(p), b.begin() + long(p) + 4), "QTVS");
    EXPECT_EQ(u32(p + 4), 0u);
    EXPECT_EQ(u32(p + 8), 92u);
    EXPECT_EQ(u32(p + 12), 92u);
    p += 8 + 4 + 92;
    EXPECT_EQ(u32(p + 28), 1u) << "one sample";
    EXPECT_EQ(u32(p + 32), 0u) << "key frame flags";
    p += 36;
    EXPECT_EQ(std::string(b.begin() + long(p), b.begin() + long(p) + 4), "QTVS");
    EXPECT_EQ(u32(p + 20), 3000u) << "decode time of the second sample";
    EXPECT_EQ(u32(p + 24), 3000u) << "its duration";
    EXPECT_EQ(u32(p + 40), 1u) << "delta frame flags";
}

using OstrelTest::shellQuoted;

// The command line that runs one of the build's tools with the given
// arguments (shell words, quoted where needed).
std::string toolCommand(const char* name, const std::string& arguments)
{
    return shellQuoted(OstrelTest::builtProgram(name)) + " " + arguments;
}

// Runs one of the build's tools; what it writes on standard output goes to
// out when given. Returns its exit status.
int runTool(const char* name, const std::string& arguments, std::string* out = nullptr)
{
    return OstrelTest::runWithStatus(toolCommand(name, arguments), out);
}

// Recorded frames hold the picture's bottom row first: the PNG of a frame
// stands upright (its first row is the frame's last), and the comparison
// reads the PNG the same way.
TEST(VydrReadTool, PngRowsStandUpright)
{
    TempDir dir;
    const uint32_t w = 2, h = 3;
    // 'BGRA' pixels; row r (in memory) is all blue value 10 * (r + 1).
    std::vector<uint8_t> frame(size_t(w) * h * 4, 0);
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t x = 0; x < w; ++x)
            frame[(size_t(r) * w + x) * 4] = uint8_t(10 * (r + 1));
    const std::string png = dir.path() + "/f.png";
    vydr::writePNG(png, frame.data(), w, h, k32BGRAPixelFormat);
    uint32_t pw = 0, ph = 0;
    const std::vector<uint8_t> rgb = vydr::readPNGRGB(png, &pw, &ph);
    ASSERT_EQ(pw, w);
    ASSERT_EQ(ph, h);
    EXPECT_EQ(rgb[2], 30) << "top of the picture: the frame's last row";
    EXPECT_EQ(rgb[size_t(h - 1) * w * 3 + 2], 10) << "bottom of the picture: the frame's first row";
    EXPECT_EQ(vydr::countDifferentPixels(frame.data(), k32BGRAPixelFormat, rgb.data(), w, h, 0), 0u);
    frame[0] = 99;  // one pixel of the bottom row
    EXPECT_EQ(vydr::countDifferentPixels(frame.data(), k32BGRAPixelFormat, rgb.data(), w, h, 0), 1u);
}

// The reader tool writes PNG frames, compares against them, and reports a
// corrupt sample while it goes on with the rest.
TEST(VydrReadTool, PngRoundTripAndCorruptSample)
{
    TempDir dir;
    const std::string movie = dir.path() + "/screen.mov";
    writeMovie(movie, 5, nullptr, DeltaRLEStrategy::create());
    const std::string png = dir.path() + "/png";
    ASSERT_TRUE(std::filesystem::create_directory(png));
    ASSERT_EQ(runTool("vydr-read", shellQuoted(movie) + " --png " + shellQuoted(png) + " --quiet"), 0);
    EXPECT_EQ(runTool("vydr-read", shellQuoted(movie) + " --compare " + shellQuoted(png) + " --quiet"), 0);

    // Break the third sample's first chunk length in the file.
    auto bytes = readBytes(movie);
    size_t at = 0;
    for (int found = 0; found < 3; ++at)
        if (std::memcmp(bytes.data() + at, "SMPL", 4) == 0)
            ++found;
    --at;
    std::memset(bytes.data() + at + 5 + 14 + 16 + 5, 0x7F, 4);
    {
        std::ofstream out(movie, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    std::string s;
    EXPECT_EQ(runTool("vydr-read", shellQuoted(movie) + " --quiet", &s), 1);
    EXPECT_NE(s.find("sample 2: corrupt, skipped"), std::string::npos) << s;
    EXPECT_NE(s.find("5 samples, 1 corrupt"), std::string::npos) << s;
    EXPECT_EQ(runTool("vydr-read", "/nonexistent.mov 2>/dev/null"), 2);
}

// Numbers in options: the largest frame number is an ordinary choice (the
// range loop must not step past it; the movie has no such frame, which is
// said), and numbers that do not fit are refused as bad options instead of
// being cut to some other value.
TEST(VydrReadTool, OptionNumbersOutOfRange)
{
    TempDir dir;
    const std::string movie = dir.path() + "/screen.mov";
    writeMovie(movie, 2);
    const struct {
        const char* options;
        int status;
        const char* error;
    } cases[] = {
        {"--frames 9223372036854775807", 2, "has no frame 9223372036854775807 (it has 2 frames, 0 to 1)"},
        {"--frames 0,9223372036854775806-9223372036854775807", 2,
         "has no frames 9223372036854775806-9223372036854775807 (it has 2 frames, 0 to 1)"},
        {"--frames 99999999999999999999", 2, "bad number: 99999999999999999999"},
        {"--frames 1-99999999999999999999", 2, "bad number: 99999999999999999999"},
        {"--tolerance 4294967296", 2, "bad number: 4294967296"},
    };
    for (const auto& c : cases) {
        const std::string command = toolCommand("vydr-read", shellQuoted(movie) + " --quiet " + c.options);
        std::string errors;
        EXPECT_EQ(OstrelTest::runWithStatus("timeout 60 " + command + " 2>&1 >/dev/null", &errors), c.status)
            << c.options;
        EXPECT_NE(errors.find(c.error), std::string::npos) << c.options << "\n" << errors;
    }
}

// What a user asks of the reader's command line: help on standard output;
// frames the movie does not have are named with what it has, and are an
// error, while the frames it has are still written; a PNG folder that does
// not exist yet is made, with the folders above it.
TEST(VydrReadTool, HelpMissingFramesAndNewPngFolder)
{
    TempDir dir;
    const std::string movie = dir.path() + "/screen.mov";
    writeMovie(movie, 3);
    for (const char* option : {"--help", "-h"}) {
        std::string out;
        EXPECT_EQ(runTool("vydr-read", std::string(option) + " 2>&1", &out), 0) << option;
        EXPECT_EQ(out.rfind("usage: vydr-read MOVIE", 0), 0u) << out;
        EXPECT_NE(out.find("--frames LIST"), std::string::npos) << out;
    }

    const struct {
        const char* frames;
        const char* error;  // empty: every frame is there
    } cases[] = {
        {"1,99999", "has no frame 99999 (it has 3 frames, 0 to 2)"},
        {"1,3-5,7", "has no frames 3-5, 7 (it has 3 frames, 0 to 2)"},
        {"0-2", ""},
    };
    for (const auto& c : cases) {
        const std::string png = dir.path() + "/new/" + c.frames + "/png";
        std::string errors;
        const int status =
            OstrelTest::runWithStatus(toolCommand("vydr-read", shellQuoted(movie) + " --quiet --frames " + c.frames +
                                                                   " --png " + shellQuoted(png) + " 2>&1 >/dev/null"),
                                      &errors);
        if (*c.error == 0) {
            EXPECT_EQ(status, 0) << errors;
            EXPECT_EQ(errors, "");
        } else {
            EXPECT_EQ(status, 2) << c.frames;
            EXPECT_EQ(errors, "vydr-read: " + movie + " " + c.error + "\n");
        }
        EXPECT_TRUE(std::filesystem::exists(png + "/frame-00001.png")) << c.frames << "\n" << errors;
        EXPECT_FALSE(std::filesystem::exists(png + "/frame-00003.png")) << c.frames;
    }

    // A PNG folder that cannot be made is named with the reason, before any
    // frame is decoded.
    const std::string file = dir.path() + "/a-file";
    OstrelTest::writeFile(file, "x");
    std::string errors;
    EXPECT_EQ(OstrelTest::runWithStatus(toolCommand("vydr-read", shellQuoted(movie) + " --quiet --png " +
                                                                     shellQuoted(file + "/png") + " 2>&1 >/dev/null"),
                                        &errors),
              2);
    EXPECT_NE(errors.find("cannot make the folder " + file + "/png for the PNG frames: "), std::string::npos) << errors;
}

}  // namespace

namespace {

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A picture given top row first comes out of the encoder's movie upright, as
// the recorder's movies do: a red top half over a blue bottom half.
TEST(VydrEncodeTool, MovieStandsUpright)
{
    TempDir dir;
    const uint32_t w = 8, h = 6;
    std::vector<uint8_t> picture;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const bool top = y < h / 2;
            const uint8_t bgra[4] = {uint8_t(top ? 0 : 255), 0, uint8_t(top ? 255 : 0), 255};
            picture.insert(picture.end(), bgra, bgra + 4);
        }
    writeBytes(dir.path() + "/in.raw", picture);
    const std::string movie = dir.path() + "/out.mov";
    ASSERT_EQ(
        runTool("vydr-encode", "--quiet --size 8x6 " + shellQuoted(dir.file("in.raw")) + " " + shellQuoted(movie)), 0);
    ASSERT_EQ(runTool("vydr-read", "--quiet " + shellQuoted(movie) + " --png " + shellQuoted(dir.path())), 0);
    uint32_t pw = 0, ph = 0;
    const auto rgb = vydr::readPNGRGB(dir.path() + "/frame-00000.png", &pw, &ph);
    ASSERT_EQ(pw, w);
    ASSERT_EQ(ph, h);
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* p = &rgb[(size_t(y) * w) * 3];
        const bool top = y < h / 2;
        EXPECT_EQ(p[0], top ? 255 : 0) << "row " << y;
        EXPECT_EQ(p[2], top ? 0 : 255) << "row " << y;
    }
}

// Raw frames through the encoder tool and back through the reader tool, with
// changed rows found by the encoder and with a rectangles file.
TEST(VydrEncodeTool, RawFramesRoundTrip)
{
    TempDir dir;
    const size_t frameBytes = 24 * 10 * 4;
    std::vector<uint8_t> raw;
    std::mt19937 rng(3);
    std::vector<uint8_t> frame(frameBytes);
    for (auto& b : frame)
        b = uint8_t(rng());
    for (int n = 0; n < 4; ++n) {
        if (n > 0)
            for (size_t i = 4 * 24 * 2 * size_t(n); i < 4 * 24 * (2 * size_t(n) + 1); ++i)
                frame[i] = uint8_t(rng());
        raw.insert(raw.end(), frame.begin(), frame.end());
    }
    writeBytes(dir.path() + "/in.raw", raw);
    {
        const std::string rects = "0,0,24,10\n0,2,24,1\n0,4,24,1\n0,6,24,1\n";
        writeBytes(dir.path() + "/rects.txt", std::vector<uint8_t>(rects.begin(), rects.end()));
    }
    for (const std::string& extra : {std::string(), " --type 2 --rects " + shellQuoted(dir.file("rects.txt"))}) {
        const std::string movie = dir.path() + "/out.mov", back = dir.path() + "/back.raw";
        ASSERT_EQ(runTool("vydr-encode", "--quiet --size 24x10 --rate 5" + extra + " " +
                                             shellQuoted(dir.file("in.raw")) + " " + shellQuoted(movie)),
                  0)
            << extra;
        ASSERT_EQ(runTool("vydr-read", "--quiet " + shellQuoted(movie) + " --raw " + shellQuoted(back)), 0);
        // The reader's raw frames are as the movie stores them, bottom row first.
        const auto decoded = readBytes(back);
        ASSERT_EQ(decoded.size(), raw.size());
        const size_t pitch = 24 * 4;
        for (size_t i = 0; i < raw.size(); ++i) {
            const size_t frameStart = i / frameBytes * frameBytes, row = (i - frameStart) / pitch;
            const size_t stored = frameStart + (10 - 1 - row) * pitch + (i - frameStart) % pitch;
            if (i % 4 != 3) {
                ASSERT_EQ(decoded[stored], raw[i]) << "byte " << i << extra;
            }
        }
    }
    // A partial last frame is reported and dropped; an unknown option is refused.
    raw.resize(raw.size() - 5);
    writeBytes(dir.path() + "/in.raw", raw);
    const std::string err = dir.path() + "/err.txt";
    ASSERT_EQ(runTool("vydr-encode", "--quiet --size 24x10 " + shellQuoted(dir.file("in.raw")) + " " +
                                         shellQuoted(dir.file("p.mov")) + " 2>" + shellQuoted(err)),
              0);
    const auto text = readBytes(err);
    EXPECT_NE(std::string(text.begin(), text.end()).find("partial frame is dropped"), std::string::npos);
    EXPECT_EQ(runTool("vydr-encode", "--bogus 2>/dev/null"), 2);
}

}  // namespace
