// The 'vyrc' screen codec at 1920 x 1080, 32 bits, reported as ratios to a
// memcpy of the same frame measured in the same run (counter "x_memcpy").
//
//   EncodeKeyFrame         run-length code of a whole screen-like frame
//   EncodeDifferenceFrame  the same frame with a few changed rectangles
//   DecodeKeyFrame         the key frame's code back into ARGB pixels
//   ComponentFrame         one difference frame through the component:
//                          code, deflate and keep the previous frame
#include "codec/VyrC.h"
#include "codec/VyrCCodec.h"
#include "platform/quicktime/MacMemory.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Builds two synthetic desktop frames once, then times the run-length coder, its decoder and the
// whole compressor component on them. main() measures one frame's memcpy before it runs any
// benchmark, because reportRatio() reads that time from a global. Three benchmarks call the coder
// functions directly on the shared const frames. ComponentFrame goes through the component calls
// instead, with a scratch HOME folder that it creates and deletes.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kRowBytes = kWidth * 4;
// 7680 bytes a row times 1080 rows gives 8294400 bytes; rows have no padding, so the row stride
// passed to the coder is exactly kRowBytes.
constexpr size_t kFrameBytes = size_t(kRowBytes) * kHeight;

double memcpySecondsPerFrame = 0.0;

double measureMemcpy()
{
    std::vector<uint8_t> source(kFrameBytes, 0x5A), target(kFrameBytes);
    // One untimed copy first, so that cold caches do not count in the rounds.
    std::memcpy(target.data(), source.data(), kFrameBytes);
    const int rounds = 50;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        // Changing a source byte each round, together with the two barriers below, keeps the
        // compiler from merging or dropping the repeated copies.
        source[size_t(i)] = uint8_t(i);
        std::memcpy(target.data(), source.data(), kFrameBytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / rounds;
}

void reportRatio(benchmark::State& state)
{
    // kIsRate divides the value by the elapsed seconds and kInvert turns the result over, which
    // leaves elapsed / (iterations x memcpy time). With 100 iterations in 2 s and a memcpy of
    // 0.002 s that is 2 / 0.2 = 10.
    state.counters["x_memcpy"] = benchmark::Counter(double(state.iterations()) * memcpySecondsPerFrame,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A desktop-like frame: flat window areas, text-like noise strips.
struct Frames {
    std::vector<uint8_t> previous = std::vector<uint8_t>(kFrameBytes);
    std::vector<uint8_t> current;
    Frames()
    {
        // The fixed seed makes the same frames in every run, so "code_bytes" can be compared
        // between runs.
        std::mt19937 rng(1);
        for (int y = 0; y < kHeight; ++y) {
            uint32_t* row = reinterpret_cast<uint32_t*>(previous.data() + size_t(y) * kRowBytes);
            // Bands of 200 rows alternate: rows 0 to 199 get the blue background, rows 200 to 399
            // the light grey one.
            const uint32_t background = (y / 200) % 2 ? 0xFFEEEEEEu : 0xFF3366AAu;
            for (int x = 0; x < kWidth; ++x) {
                // Noise falls only in the upper 10 of each 16 rows and in every other 300-pixel
                // column, on about a third of the pixels there. The tests short-circuit, so their
                // order decides how many random numbers are drawn; swapping them changes the whole
                // frame.
                const bool text = (y % 16) < 10 && (x / 300) % 2 == 0 && rng() % 3 == 0;
                row[x] = text ? 0xFF000000u | (rng() & 0x00FFFFFFu) : background;
            }
        }
        current = previous;
        for (int r = 0; r < 6; ++r) {
            // x0 is at most 1719 and y0 at most 1039, so a 180 x 30 rectangle ends at column 1898
            // and row 1068 at the latest, inside the frame.
            const int x0 = int(rng() % (kWidth - 200)), y0 = int(rng() % (kHeight - 40));
            for (int y = y0; y < y0 + 30; ++y) {
                for (int x = x0; x < x0 + 180; ++x) {
                    // The mask leaves alpha alone. Xor undoes itself, so pixels covered by two
                    // rectangles would equal the previous frame again.
                    reinterpret_cast<uint32_t*>(current.data() + size_t(y) * kRowBytes)[x] ^= 0x00A0A0A0u;
                }
            }
        }
    }
};

const Frames& frames()
{
    // Built on the first call and shared from then on; the benchmarks call this before their timed
    // loops, so the building is not measured.
    static const Frames f;
    return f;
}

void EncodeKeyFrame(benchmark::State& state)
{
    const Frames& f = frames();
    std::vector<uint8_t> out(kFrameBytes * 2);
    VyrCFrameParams p{32, kWidth, kHeight, 0, 32};
    int n = 0;
    for (auto _ : state) {
        // No previous frame is passed, which makes this a key frame; the return value is the
        // code's length in bytes.
        n = VyrC_Encode(&p, nullptr, f.current.data(), out.data(), 0, 0, kRowBytes, 1, unsigned(out.size()));
        benchmark::DoNotOptimize(n);
    }
    state.counters["code_bytes"] = n;
    reportRatio(state);
}

void EncodeDifferenceFrame(benchmark::State& state)
{
    const Frames& f = frames();
    std::vector<uint8_t> out(kFrameBytes * 2);
    VyrCFrameParams p{32, kWidth, kHeight, 0, 32};
    int n = 0;
    for (auto _ : state) {
        n = VyrC_Encode(&p, f.previous.data(), f.current.data(), out.data(), 0, 0, kRowBytes, 1, unsigned(out.size()));
        benchmark::DoNotOptimize(n);
    }
    state.counters["code_bytes"] = n;
    reportRatio(state);
}

void DecodeKeyFrame(benchmark::State& state)
{
    const Frames& f = frames();
    std::vector<uint8_t> code(kFrameBytes * 2);
    VyrCFrameParams p{32, kWidth, kHeight, 0, 32};
    // The buffer is cut to the length the encoder returned, because code.size() is the input
    // length given to the decoder below, both in its parameters and in the call. Filling d before
    // this step would give it the full 16588800 bytes.
    code.resize(
        size_t(VyrC_Encode(&p, nullptr, f.current.data(), code.data(), 0, 0, kRowBytes, 1, unsigned(code.size()))));
    std::vector<uint8_t> picture(kFrameBytes);
    VyrCDecodeParams d{int(code.size()), kWidth, kHeight, 0, 32};
    for (auto _ : state) {
        benchmark::DoNotOptimize(VyrC_Decode(&d, picture.data(), code.data(), kRowBytes, unsigned(code.size())));
        benchmark::ClobberMemory();
    }
    reportRatio(state);
}

void ComponentFrame(benchmark::State& state)
{
    // The component reads its level file under $HOME: keep it away from the user's.
    char home[] = "/tmp/codec-bench-XXXXXX";
    // mkdtemp writes the final name over the X characters, so home has to be a writable array and
    // not a pointer to a literal.
    if (mkdtemp(home) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    setenv("HOME", home, 1);
    const Frames& f = frames();
    VyrCRegisterEncoderComponent();
    // The lookup goes by type and subtype, so the encoder has to be registered first.
    ComponentInstance ci = OpenDefaultComponent(compressorComponentType, kVyrCSubType);
    Handle desc = NewHandleClear(sizeof(ImageDescription));
    // d points into the handle's block and is usable only until DisposeHandle; the size counter is
    // therefore read before the clean-up.
    auto* d = reinterpret_cast<ImageDescription*>(*desc);
    d->width = kWidth;
    d->height = kHeight;
    d->depth = 32;
    CodecCapabilities caps{};
    CodecCompressParams p{};
    p.imageDescription = reinterpret_cast<ImageDescriptionHandle>(desc);
    p.capabilities = &caps;
    ImageCodecPreCompress(ci, &p);
    std::vector<uint8_t> sample(kFrameBytes);
    p.data = reinterpret_cast<Ptr>(sample.data());
    p.conditionFlags = 3;
    p.temporalQuality = codecNormalQuality;
    p.srcPixMap.rowBytes = kRowBytes;
    p.srcPixMap.pixelSize = 32;
    int frame = 0;
    for (auto _ : state) {
        // Alternate the two frames so that every call codes a change.
        p.srcPixMap.baseAddr =
            reinterpret_cast<Ptr>(const_cast<uint8_t*>(frame % 2 ? f.current.data() : f.previous.data()));
        // The increment comes after the picture was chosen from the same count: call 0 codes the
        // previous frame, call 1 the current one, and so on in turn.
        p.frameNumber = frame++;
        if (ImageCodecBandCompress(ci, &p) != noErr) {
            state.SkipWithError("BandCompress failed");
            break;
        }
    }
    state.counters["sample_bytes"] = d->dataSize;
    reportRatio(state);
    DisposeHandle(desc);
    CloseComponent(ci);
    std::system((std::string("rm -rf '") + home + "'").c_str());
}

}  // namespace

BENCHMARK(EncodeKeyFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(EncodeDifferenceFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeKeyFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(ComponentFrame)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    // Must precede the benchmarks: with the global still 0, the inverted rate would divide by
    // zero.
    memcpySecondsPerFrame = measureMemcpy();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
