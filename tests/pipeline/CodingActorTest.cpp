// The run-length actor, the zlib workers and their dispatcher, and the
// key-frame deciders: what each frame turns into, and frames leaving the
// dispatcher in the order they came in.

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "VyrCapture/Source/ActorCodes.h"
#include "VyrCapture/Source/KeyFrameDeterminer.h"
#include "VyrCapture/Source/RLEActor.h"
#include "VyrCapture/Source/ZLibActor.h"
#include "VyrWriter/Source/DeltaRLE.h"
#include "tests/pipeline/PipelineFakes.h"
#include "tests/support/SystemLogCapture.h"

using namespace VyrCapture;
using namespace pipelinetest;

namespace {

constexpr unsigned kMask = 0x00FFFFFF;

std::unique_ptr<CaptureBuffer> makeBuffer(tagVyrImageFormat* format, uint32_t seed)
{
    std::unique_ptr<CaptureBuffer> buffer(new CaptureBuffer(format, CaptureBuffer::kFramePart));
    uint32_t* p = reinterpret_cast<uint32_t*>(buffer->frameBuffer->pixels());
    for (uint32_t i = 0; i < format->width * format->height; ++i)
        p[i] = 0xFF000000u | (seed * 2654435761u + i * 40503u);
    return buffer;
}

CompressedCaptureBuffer* take(Vantrel::Receiver& receiver, int expectedCode)
{
    Vantrel::Message m;
    if (!receiver.poll(&m, 10.0))
        return nullptr;
    EXPECT_EQ(m.code, expectedCode);
    return m.data<CompressedCaptureBuffer>().release();
}

// makeBuffer's frame with runs of `colour` laid over it, one starting every
// `step` pixels and as long as its place modulo `lengths`, and the whole
// frame marked changed: pixels with runs and literals.
std::unique_ptr<CaptureBuffer> makeRunsFrame(tagVyrImageFormat* format, uint32_t seed, uint32_t step, uint32_t lengths,
                                             uint32_t colour)
{
    std::unique_ptr<CaptureBuffer> frame = makeBuffer(format, seed);
    uint32_t* p = reinterpret_cast<uint32_t*>(frame->frameBuffer->pixels());
    const uint32_t count = format->width * format->height;
    for (uint32_t i = 0; i < count; i += step)
        std::fill(p + i, p + std::min(i + (i % lengths), count), colour);
    const CGRect whole = CGRectMake(0, 0, CGFloat(format->width), CGFloat(format->height));
    frame->frameBuffer->setDirtyRects(&whole, 1);
    return frame;
}

// The run-length actor with a receiver on both of its outputs.
struct RLEFixture {
    explicit RLEFixture(tagVyrImageFormat f, long keyFrameRate = 60, float ratio = 20.0f)
        : format(f), actor(&format, keyFrameRate, ratio)
    {
        actor.addListener(rleRectCode, &out, rleRectCode);
        actor.addListener(rleFrameEndCode, &out, rleFrameEndCode);
        actor.start();
    }
    ~RLEFixture()
    {
        Vantrel::Message quit(quitCode);
        actor.receive(&quit);
        actor.join();
    }
    // Sends the frame; the coded rectangles and the frame end it gave.
    std::vector<std::unique_ptr<CompressedCaptureBuffer>> code(CaptureBuffer* buffer)
    {
        Vantrel::Message m(rleFrameCode, buffer);
        actor.receive(&m);
        actor.waitIdle();
        std::vector<std::unique_ptr<CompressedCaptureBuffer>> got;
        Vantrel::Message r;
        while (out.poll(&r, 0.0)) {
            got.emplace_back(r.data<CompressedCaptureBuffer>().release());
            if (r.code == rleFrameEndCode)
                got.back()->takeCaptureBuffer();  // the test owns the buffer
        }
        return got;
    }

    tagVyrImageFormat format;
    RLEActor actor;
    Vantrel::Receiver out;
};

// Stops the dispatcher's workers from starting with it, so that a test can
// decide which worker runs when.
class ManualWorkersDispatcher : public ZLibSystemActor {
public:
    using ZLibSystemActor::ZLibSystemActor;
    void startHook() override {}
};

std::vector<unsigned char> inflateAll(const unsigned char* data, size_t size, size_t expected)
{
    std::vector<unsigned char> out(expected + 1);
    uLongf length = uLongf(out.size());
    EXPECT_EQ(uncompress(out.data(), &length, data, uLong(size)), Z_OK);
    out.resize(length);
    return out;
}

}  // namespace

TEST(RLEActor, FirstFrameIsOneWholeFrameRectangleCodedWithoutReference)
{
    RLEFixture rle(tagVyrImageFormat{16, 8, k32BGRAPixelFormat, 4});
    auto frame = makeBuffer(&rle.format, 1);
    const CGRect small = CGRectMake(2, 1, 3, 3);
    frame->frameBuffer->setDirtyRects(&small, 1);
    auto got = rle.code(frame.get());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->captureBuffer(), nullptr);
    EXPECT_TRUE(got[0]->isKeyFrame());
    EXPECT_TRUE(got[1]->isKeyFrame());
    EXPECT_EQ(got[1]->size(), 0u);
    // The stream rebuilds what the reference holds: the changed rectangle of
    // the frame over zeroed pixels.
    std::vector<uint32_t> decoded(16 * 8, 0);
    ASSERT_GT(DeltaRLE::decompress32(decoded.data(), got[0]->data(), got[0]->size(), 16, 8, 0, 0, 16, 8, kMask), 0);
    const uint32_t* pixels = reinterpret_cast<const uint32_t*>(frame->frameBuffer->pixels());
    const uint32_t* reference = reinterpret_cast<const uint32_t*>(rle.actor.referenceImage().pixels());
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) {
            const bool inside = x >= 2 && x < 5 && y >= 1 && y < 4;
            const uint32_t want = inside ? pixels[y * 16 + x] : 0u;
            EXPECT_EQ(reference[y * 16 + x], want);
            EXPECT_EQ(decoded[size_t(y * 16 + x)] & kMask, want & kMask);
        }
    // The frame's own rectangle list is left as captured.
    EXPECT_EQ(frame->frameBuffer->getDirtyRects().size(), 1u);
}

TEST(RLEActor, DeltaFramesCodeEachChangedRectangleAgainstTheReference)
{
    RLEFixture rle(tagVyrImageFormat{16, 8, k32BGRAPixelFormat, 4});
    auto first = makeBuffer(&rle.format, 1);
    const CGRect whole = CGRectMake(0, 0, 16, 8);
    first->frameBuffer->setDirtyRects(&whole, 1);
    rle.code(first.get());

    auto second = makeBuffer(&rle.format, 2);
    // The second rectangle reaches past the frame: it is coded clipped.
    const CGRect rects[2] = {CGRectMake(1, 1, 2, 2), CGRectMake(12.7f, 6, 10, 10)};
    second->frameBuffer->setDirtyRects(rects, 2);
    auto got = rle.code(second.get());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_FALSE(got[2]->isKeyFrame());
    std::vector<uint32_t> decoded(reinterpret_cast<const uint32_t*>(first->frameBuffer->pixels()),
                                  reinterpret_cast<const uint32_t*>(first->frameBuffer->pixels()) + 16 * 8);
    ASSERT_GT(DeltaRLE::decompress32(decoded.data(), got[0]->data(), got[0]->size(), 16, 8, 1, 1, 2, 2, kMask), 0);
    ASSERT_GT(DeltaRLE::decompress32(decoded.data(), got[1]->data(), got[1]->size(), 16, 8, 12, 6, 4, 2, kMask), 0);
    const uint32_t* reference = reinterpret_cast<const uint32_t*>(rle.actor.referenceImage().pixels());
    for (int i = 0; i < 16 * 8; ++i)
        EXPECT_EQ(decoded[size_t(i)] & kMask, reference[i] & kMask) << i;

    // Nothing changed: a frame end of size 0 and nothing else.
    auto third = makeBuffer(&rle.format, 3);
    third->frameBuffer->setDirtyRects(nullptr, 0);
    got = rle.code(third.get());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0]->isKeyFrame());
    EXPECT_EQ(got[0]->size(), 0u);
}

TEST(RLEActor, KeyFrameBandsJoinIntoTheWholeFrameStream)
{
    // Three bands of rows (the last one short), pixels with runs and literals.
    const uint32_t width = 1024;
    const int bandRows = RLEActor::keyFrameBandRows(width);
    const uint32_t height = uint32_t(2 * bandRows + 5);
    RLEFixture rle(tagVyrImageFormat{width, height, k32BGRAPixelFormat, 4});
    auto frame = makeRunsFrame(&rle.format, 4, 7, 5, 0xFF336699u);
    auto got = rle.code(frame.get());
    ASSERT_EQ(got.size(), 2u);

    std::vector<unsigned char> expected(DeltaRLE::maxStreamLength(int(width), int(height), 3));
    const int length = DeltaRLE::compress32(nullptr, frame->frameBuffer->pixels(), int(width), int(height), 0, 0,
                                            int(width), int(height), expected.data(), kMask);
    expected.resize(size_t(length));
    ASSERT_EQ(got[0]->size(), expected.size());
    EXPECT_EQ(std::memcmp(got[0]->data(), expected.data(), expected.size()), 0);
    // One piece per band, each after the first opening with its end of line.
    const std::vector<uint32_t>& pieces = got[0]->pieces();
    ASSERT_EQ(pieces.size(), 3u);
    size_t offset = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            EXPECT_EQ(expected[offset] | expected[offset + 1], 0) << i;
        }
        offset += pieces[i];
    }
    EXPECT_EQ(offset, expected.size());
}

TEST(KeyFrameDeterminer, DataThresholdDecider)
{
    struct Step {
        bool expectKey;
        int bytes;
    };
    struct Case {
        const char* name;
        int maxInterval;
        float ratio;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"first frame is a key frame, then deltas", 60, 20.0f, {{true, 100}, {false, 5}, {false, 0}}},
        {"equal to the threshold is not enough",
         60,
         2.0f,
         {{true, 100}, {false, 150}, {false, 50}, {false, 1}, {true, 10}}},
        {"interval reached with nothing changed", 3, 20.0f, {{true, 100}, {false, 0}, {false, 0}, {true, 0}}},
    };
    for (const Case& c : cases) {
        DataThresholdKeyFrameDeterminer decider(c.maxInterval, c.ratio, 16, 8);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(decider.nextFrameIsKeyFrame(nullptr, 0), c.steps[i].expectKey) << c.name << " step " << i;
            decider.encodedFrame(c.steps[i].expectKey, c.steps[i].bytes);
        }
    }
    DataThresholdKeyFrameDeterminer sixty(60, 20.0f, 16, 8);
    int keys = 0;
    for (int i = 0; i < 121; ++i) {
        const bool key = sixty.nextFrameIsKeyFrame(nullptr, 0);
        keys += key;
        EXPECT_EQ(key, i % 60 == 0) << i;
        sixty.encodedFrame(key, key ? 1000 : 0);
    }
    EXPECT_EQ(keys, 3);

    ConstantRateKeyFrameDeterminer constant(4, 16, 8);
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(constant.nextFrameIsKeyFrame(nullptr, 0), i % 4 == 0);
        constant.encodedFrame(false, 0);
    }
}

TEST(ZLibActor, RectanglesBecomeDeflatedChunksOfTheirFrame)
{
    ZLibSystemActor zlib(1);
    Vantrel::Receiver out;
    zlib.addListener(zlibFrameDoneCode, &out, compressedFrameCode);
    zlib.start();

    // An incompressible rectangle (its deflated form is larger than the
    // input) and a compressible one.
    std::vector<unsigned char> noise(5000), zeros(20000, 0);
    uint32_t x = 12345;
    for (auto& b : noise)
        b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
    for (const auto* block : {&noise, &zeros}) {
        unsigned char* copy = new unsigned char[block->size()];
        std::memcpy(copy, block->data(), block->size());
        Vantrel::Message m(zlibRectCode, new CompressedCaptureBuffer(nullptr, uint32_t(block->size()), copy, false));
        zlib.receive(&m);
    }
    tagVyrImageFormat format{4, 4, k32BGRAPixelFormat, 4};
    CaptureBuffer* buffer = new CaptureBuffer(&format, CaptureBuffer::kFramePart);
    Vantrel::Message end(zlibFrameEndCode, new CompressedCaptureBuffer(buffer, 0, nullptr, true));
    zlib.receive(&end);
    // A frame without rectangles goes on with size 0.
    CaptureBuffer* empty = new CaptureBuffer(&format, CaptureBuffer::kFramePart);
    Vantrel::Message emptyEnd(zlibFrameEndCode, new CompressedCaptureBuffer(empty, 0, nullptr, false));
    zlib.receive(&emptyEnd);

    std::unique_ptr<CompressedCaptureBuffer> frame(take(out, compressedFrameCode));
    std::unique_ptr<CompressedCaptureBuffer> second(take(out, compressedFrameCode));
    ASSERT_TRUE(frame && second);
    EXPECT_EQ(frame->captureBuffer(), buffer);
    EXPECT_TRUE(frame->isKeyFrame());
    EXPECT_EQ(second->size(), 0u);
    EXPECT_EQ(second->captureBuffer(), empty);

    size_t pos = 0;
    for (const auto* block : {&noise, &zeros}) {
        ASSERT_LE(pos + 9, frame->size());
        const unsigned char* p = frame->data() + pos;
        EXPECT_EQ(std::memcmp(p, "DRDT\0", 5), 0);
        const uint32_t length = p[5] | p[6] << 8 | p[7] << 16 | uint32_t(p[8]) << 24;
        ASSERT_LE(pos + 9 + length, frame->size());
        EXPECT_EQ(inflateAll(p + 9, length, block->size()), *block);
        pos += 9 + length;
    }
    EXPECT_EQ(pos, frame->size());

    Vantrel::Message quit(zlibStopWorkersCode);
    zlib.receive(&quit);
    zlib.join();
}

namespace {

// A zlib dispatcher with one worker, fed one rectangle per frame.
struct ZLibFixture {
    ZLibFixture()
    {
        zlib.addListener(zlibFrameDoneCode, &out, compressedFrameCode);
        zlib.start();
    }
    ~ZLibFixture()
    {
        Vantrel::Message quit(zlibStopWorkersCode);
        zlib.receive(&quit);
        zlib.join();
    }
    // Sends the pieces as one rectangle (with their lengths when `pieced`)
    // and checks that the frame's chunk inflates to their bytes.
    void send(const std::vector<std::vector<unsigned char>>& pieces, bool pieced = true)
    {
        std::vector<unsigned char> all;
        std::vector<uint32_t> lengths;
        for (const auto& piece : pieces) {
            all.insert(all.end(), piece.begin(), piece.end());
            lengths.push_back(uint32_t(piece.size()));
        }
        unsigned char* copy = new unsigned char[all.size()];
        if (!all.empty())
            std::memcpy(copy, all.data(), all.size());
        auto* rect = new CompressedCaptureBuffer(nullptr, uint32_t(all.size()), copy, true);
        if (pieced)
            rect->setPieces(lengths);
        Vantrel::Message m(zlibRectCode, rect);
        zlib.receive(&m);
        Vantrel::Message end(
            zlibFrameEndCode,
            new CompressedCaptureBuffer(new CaptureBuffer(&format, CaptureBuffer::kFramePart), 0, nullptr, true));
        zlib.receive(&end);
        std::unique_ptr<CompressedCaptureBuffer> frame(take(out, compressedFrameCode));
        ASSERT_TRUE(frame);
        ASSERT_GE(frame->size(), 9u);
        const unsigned char* p = frame->data();
        EXPECT_EQ(std::memcmp(p, "DRDT\0", 5), 0);
        const uint32_t length = p[5] | p[6] << 8 | p[7] << 16 | uint32_t(p[8]) << 24;
        ASSERT_EQ(9u + length, frame->size());
        // uncompress checks the Adler-32 at the end as well.
        EXPECT_EQ(inflateAll(p + 9, length, all.size()), all);
        zlib.waitIdle();
    }
    ZLibActor* worker() { return zlib.worker(0); }

    tagVyrImageFormat format{4, 4, k32BGRAPixelFormat, 4};
    ZLibSystemActor zlib{1};
    Vantrel::Receiver out;
};

// Pieces of `size` bytes, text-like and noise in turn.
std::vector<std::vector<unsigned char>> makePieces(size_t count, size_t size)
{
    std::vector<std::vector<unsigned char>> pieces(count);
    uint32_t x = 99;
    for (size_t i = 0; i < count; ++i)
        for (size_t k = 0; k < size; ++k)
            pieces[i].push_back(i % 2 ? uint8_t((x = x * 1103515245u + 12345u) >> 24) : uint8_t("0 0 ab \xFF"[k % 9]));
    return pieces;
}

}  // namespace

TEST(ZLibActor, KeyFramePiecesMakeOneStreamAndUnchangedPiecesAreReused)
{
    // Small pieces (deflated by the worker alone) and large ones (shared with
    // its helper thread).
    for (const size_t size : {size_t(30000), size_t(200000)}) {
        SCOPED_TRACE(size);
        ZLibFixture zlib;
        std::vector<std::vector<unsigned char>> pieces = makePieces(4, size);
        zlib.send(pieces);
        EXPECT_EQ(zlib.worker()->piecesDeflated(), 4u);
        EXPECT_EQ(zlib.worker()->piecesReused(), 0u);

        // Piece 1 changes a byte, piece 2 changes its length: those two are
        // deflated again, pieces 0 and 3 are taken over.
        pieces[1][12345] ^= 0x5A;
        pieces[2].resize(size - 1000);
        zlib.send(pieces);
        EXPECT_EQ(zlib.worker()->piecesDeflated(), 6u);
        EXPECT_EQ(zlib.worker()->piecesReused(), 2u);
        // A large rectangle without pieces in between leaves the key frame's
        // pieces as they were: unchanged again, all four are reused.
        zlib.send({std::vector<unsigned char>(3 << 20, 7)}, false);
        zlib.send(pieces);
        EXPECT_EQ(zlib.worker()->piecesReused(), 6u);
    }
}

TEST(ZLibActor, PiecesOfAnySizeIncludingEmptyMakeOneStream)
{
    OstrelTest::SystemLogCapture log;
    {
        ZLibFixture zlib;
        std::vector<std::vector<unsigned char>> pieces;
        for (const size_t size : {0, 1, 0, 2, 3, 70000, 0, 9, 150001, 0})
            pieces.push_back(makePieces(2, size)[size % 2]);
        zlib.send(pieces);
        EXPECT_EQ(zlib.worker()->piecesDeflated(), pieces.size());
    }
    // Nothing went wrong on the way.
    EXPECT_EQ(log.count("zlib actor"), 0u);
}

TEST(ZLibActor, KeyFramesOfEveryBandShapeDecodeToTheFrame)
{
    // One band, one band and one row, one row alone, and several bands with
    // a short last one; the run-length actor's pieces through the zlib
    // actor, read back as the reader reads a key frame.
    OstrelTest::SystemLogCapture log;
    const uint32_t width = 1024;
    const uint32_t bandRows = uint32_t(RLEActor::keyFrameBandRows(width));
    for (const uint32_t height : {bandRows, bandRows + 1, 1u, 3 * bandRows + 5}) {
        SCOPED_TRACE(height);
        RLEFixture rle(tagVyrImageFormat{width, height, k32BGRAPixelFormat, 4});
        auto frame = makeRunsFrame(&rle.format, height, 11, 7, 0xFF102030u);
        const uint32_t* p = reinterpret_cast<const uint32_t*>(frame->frameBuffer->pixels());
        auto got = rle.code(frame.get());
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0]->pieces().size(), height > bandRows ? size_t((height + bandRows - 1) / bandRows) : 0u);

        ZLibSystemActor zlib(1);
        Vantrel::Receiver out;
        zlib.addListener(zlibFrameDoneCode, &out, compressedFrameCode);
        zlib.start();
        Vantrel::Message rect(zlibRectCode, got[0].release());
        zlib.receive(&rect);
        Vantrel::Message end(
            zlibFrameEndCode,
            new CompressedCaptureBuffer(new CaptureBuffer(&rle.format, CaptureBuffer::kFramePart), 0, nullptr, true));
        zlib.receive(&end);
        std::unique_ptr<CompressedCaptureBuffer> coded(take(out, compressedFrameCode));
        Vantrel::Message quit(zlibStopWorkersCode);
        zlib.receive(&quit);
        zlib.join();
        ASSERT_TRUE(coded);
        ASSERT_GE(coded->size(), 9u);
        const unsigned char* chunk = coded->data();
        const uint32_t length = chunk[5] | chunk[6] << 8 | chunk[7] << 16 | uint32_t(chunk[8]) << 24;
        ASSERT_EQ(9u + length, coded->size());
        const size_t rleBound = DeltaRLE::maxStreamLength(int(width), int(height), 3);
        const std::vector<unsigned char> stream = inflateAll(chunk + 9, length, rleBound);
        std::vector<uint32_t> decoded(size_t(width) * height, 0);
        DeltaRLE::decompress32(decoded.data(), stream.data(), stream.size(), int(width), int(height), 0, 0, int(width),
                               int(height), kMask);
        for (size_t i = 0; i < decoded.size(); ++i)
            ASSERT_EQ(decoded[i] & kMask, p[i] & kMask) << i;
    }
    EXPECT_EQ(log.count("zlib actor"), 0u);
}

TEST(ZLibActor, LargeRectanglesAreOneStreamWithoutPieces)
{
    // A large changed rectangle is deflated whole: it inflates to its bytes
    // and is no key frame piece.
    ZLibFixture zlib;
    std::vector<unsigned char> big;
    for (const auto& piece : makePieces(7, 150001))
        big.insert(big.end(), piece.begin(), piece.end());
    zlib.send({big}, false);
    zlib.send({std::vector<unsigned char>(big.begin(), big.begin() + 512 * 1024 - 1)}, false);
    // Noise that does not deflate (stored blocks, the largest output there
    // is) and nothing at all.
    zlib.send({makePieces(2, 3 * 65536 + 7)[1]}, false);
    zlib.send({std::vector<unsigned char>()}, false);
    EXPECT_EQ(zlib.worker()->piecesDeflated(), 0u);
}

TEST(CompressedCaptureBuffer, CloneCopiesBytesAndPieces)
{
    unsigned char* bytes = new unsigned char[6]{1, 2, 3, 4, 5, 6};
    CompressedCaptureBuffer original(nullptr, 6, bytes, true);
    original.setPieces({2, 4});
    std::unique_ptr<CompressedCaptureBuffer> copy(original.clone());
    ASSERT_EQ(copy->size(), 6u);
    EXPECT_NE(copy->data(), original.data());
    EXPECT_EQ(std::memcmp(copy->data(), bytes, 6), 0);
    EXPECT_EQ(copy->pieces(), (std::vector<uint32_t>{2, 4}));
    EXPECT_TRUE(copy->isKeyFrame());
}

TEST(ZLibSystemActor, FramesPassThroughWithoutTheDispatchersThread)
{
    // Only the worker runs: rectangles and frame ends reach it, and its
    // finished frames leave, in the threads that bring them.
    ZLibSystemActor zlib(1);
    Vantrel::Receiver out;
    zlib.addListener(zlibFrameDoneCode, &out, compressedFrameCode);
    zlib.worker(0)->start();
    tagVyrImageFormat format{4, 4, k32BGRAPixelFormat, 4};
    for (int i = 0; i < 3; ++i) {
        unsigned char* bytes = new unsigned char[64];
        std::memset(bytes, i, 64);
        Vantrel::Message rect(zlibRectCode, new CompressedCaptureBuffer(nullptr, 64, bytes, false));
        zlib.receive(&rect);
        Vantrel::Message end(
            zlibFrameEndCode,
            new CompressedCaptureBuffer(new CaptureBuffer(&format, CaptureBuffer::kFramePart), 0, nullptr, false));
        zlib.receive(&end);
    }
    for (int i = 0; i < 3; ++i) {
        std::unique_ptr<CompressedCaptureBuffer> frame(take(out, compressedFrameCode));
        ASSERT_TRUE(frame) << i;
        const unsigned char* p = frame->data();
        ASSERT_GE(frame->size(), 9u);
        const uint32_t length = p[5] | p[6] << 8 | p[7] << 16 | uint32_t(p[8]) << 24;
        EXPECT_EQ(inflateAll(p + 9, length, 64), std::vector<unsigned char>(64, uint8_t(i))) << i;
    }
    // The stop goes through the dispatcher's own thread.
    zlib.start();
    Vantrel::Message stop(zlibStopWorkersCode);
    zlib.receive(&stop);
    zlib.join();
}

TEST(ZLibSystemActor, FramesFinishedOutOfOrderLeaveInInputOrder)
{
    ManualWorkersDispatcher zlib(2);
    Vantrel::Receiver out;
    zlib.addListener(zlibFrameDoneCode, &out, compressedFrameCode);
    zlib.addListener(quitCode, &out, quitCode);
    zlib.start();

    tagVyrImageFormat format{4, 4, k32BGRAPixelFormat, 4};
    std::vector<CaptureBuffer*> buffers;
    for (int i = 0; i < 4; ++i) {
        buffers.push_back(new CaptureBuffer(&format, CaptureBuffer::kFramePart));
        unsigned char* bytes = new unsigned char[64];
        std::memset(bytes, i, 64);
        Vantrel::Message rect(zlibRectCode, new CompressedCaptureBuffer(nullptr, 64, bytes, false));
        zlib.receive(&rect);
        Vantrel::Message end(zlibFrameEndCode, new CompressedCaptureBuffer(buffers.back(), 0, nullptr, false));
        zlib.receive(&end);
    }
    zlib.waitIdle();
    // Frames 0 and 2 went to worker 0, frames 1 and 3 to worker 1. Worker 1
    // finishes first: its frames wait for worker 0's.
    zlib.worker(1)->start();
    ASSERT_TRUE(waitFor([&] {
        zlib.waitIdle();
        return zlib.waitingCount() == 2;
    }));
    Vantrel::Message m;
    EXPECT_FALSE(out.poll(&m, 0.0));
    zlib.worker(0)->start();
    for (int i = 0; i < 4; ++i) {
        std::unique_ptr<CompressedCaptureBuffer> frame(take(out, compressedFrameCode));
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->captureBuffer(), buffers[size_t(i)]) << i;
        ASSERT_GE(frame->size(), 9u);
        const unsigned char* p = frame->data();
        const uint32_t length = p[5] | p[6] << 8 | p[7] << 16 | uint32_t(p[8]) << 24;
        EXPECT_EQ(inflateAll(p + 9, length, 64), std::vector<unsigned char>(64, uint8_t(i)));
    }
    // The stop: workers quit, then the dispatcher, which passes "quit" on.
    Vantrel::Message stop(zlibStopWorkersCode);
    zlib.receive(&stop);
    zlib.join();
    ASSERT_TRUE(out.poll(&m, 5.0));
    EXPECT_EQ(m.code, quitCode);
}
