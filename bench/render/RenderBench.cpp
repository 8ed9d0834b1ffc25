// Exporting a 30-second 1920x1080 screen recording (30 frames a second) to
// H.264 against encoding the same decoded frames with the same encoder and
// settings directly through libavcodec in the same run. The counter "ratio"
// is the export's time per frame over the direct encoder's: the renderer's
// own overhead (decoding the recording, drawing the cursor, compositing).
// "peakMB" is the export's peak resident memory, measured for a 10-second
// and for the 30-second export: it does not grow with the movie's length.
#include "VyrWriter/Source/VyDRQTWriter.h"
#include "VyrWriter/Source/VydrDecoder.h"
#include "libraries/nqrenderlib/Exporter.h"
#include "platform/foundation/PixelFormats.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Builds one synthetic recording per process and times two ways of turning its 900 frames into an
// H.264 movie. Workspace paints and writes the recording, then decodes its first second into
// memory; the direct encoder is fed from those decoded frames, while the export reads the
// recording file itself. Both benchmarks reach the workspace through one function static, so
// whichever runs first builds it, before its timed loop. Memory peaks are read from Linux's /proc
// around the export alone.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kRate = 30;
constexpr int kSeconds = 30;
constexpr int kLoop = 30;  // the scene repeats every second
// Where the frames change, in the rows as they are stored.
constexpr int kTextX = 150, kTextY = 150, kTextWidth = 400, kTextHeight = 300;
constexpr int kWindowWidth = 600, kWindowHeight = 400;
int windowX(int k)
{
    return 900 + 20 * k;
}
int windowY(int k)
{
    return 200 + 10 * k;
}

struct Workspace {
    Workspace()
    {
        // The process id keeps two runs at the same time out of each other's directory.
        dir = (fs::temp_directory_path() / ("render-bench-" + std::to_string(::getpid()))).string();
        fs::create_directories(dir);
        recording = dir + "/screen.mov";
        writeRecording();
        decodeLoop();
    }
    // Runs at program exit, as the workspace is a function static, and takes the movies written by
    // the benchmarks with it.
    ~Workspace() { fs::remove_all(dir); }

    // A desktop with a window moving across it, a changing area of small
    // "text" blocks and the cursor following the window.
    void writeRecording()
    {
        tagVyrImageFormat format{kWidth, kHeight, k32BGRAPixelFormat, 4};
        VyrImage frame(&format);
        tagVyrImageFormat cursorFormat{16, 16, 32, 4};
        VyrImage cursor(&cursorFormat);
        // Every byte is 0xFF, so the cursor is an opaque white square whatever the order of the
        // channels.
        for (size_t i = 0; i < cursor.byteCount(); i += 4) {
            cursor.pixels()[i] = cursor.pixels()[i + 1] = cursor.pixels()[i + 2] = 0xFF;
            cursor.pixels()[i + 3] = 0xFF;
        }
        VyDRQTWriter writer(nullptr);
        writer.openFile(recording);
        writer.writeHeader(&format);
        for (int n = 0; n < kRate * kSeconds; ++n) {
            const int k = n % kLoop;
            paint(frame.pixels(), k);
            // What changed: everything at first, then the text area and
            // the window's old and new places.
            std::vector<CGRect> rects;
            if (n == 0) {
                rects.push_back(CGRectMake(0, 0, kWidth, kHeight));
            } else {
                // Adding kLoop keeps the remainder from going negative: for k = 0 this is 29, the
                // scene shown just before the loop starts again.
                const int previous = (k + kLoop - 1) % kLoop;
                // One rectangle around both places. For k = 1 the corners are (900, 200) and (920,
                // 210), which gives 620 x 410 at (900, 200). Min and max are needed because the
                // window jumps back up and left when the loop restarts.
                const int x0 = std::min(windowX(k), windowX(previous)), y0 = std::min(windowY(k), windowY(previous));
                const int x1 = std::max(windowX(k), windowX(previous)) + kWindowWidth;
                const int y1 = std::max(windowY(k), windowY(previous)) + kWindowHeight;
                rects.push_back(CGRectMake(kTextX, kTextY, kTextWidth, kTextHeight));
                rects.push_back(CGRectMake(float(x0), float(y0), float(x1 - x0), float(y1 - y0)));
            }
            // The cursor is handed over beside the frame and never painted into it, which is why
            // decodeLoop has to ask for the frame with the cursor.
            writer.writeFrame(1, kRate, &frame, unsigned(rects.size()), rects.data(), &cursor,
                              CGRectMake(float(300 + 40 * k), 400, 16, 16), 0);
        }
        // The file has to be finished here, since decodeLoop opens it next.
        writer.closeFile();
    }

    static void paint(uint8_t* pixels, int k)
    {
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                uint8_t* p = pixels + (size_t(y) * kWidth + size_t(x)) * 4;
                // Neither gradient wraps around a byte: this one ends at 80 + 134 = 214, the next
                // at 60 + 119 = 179.
                p[0] = uint8_t(80 + y / 8);
                p[1] = uint8_t(60 + x / 16);
                p[2] = 40;
                p[3] = 0xFF;
            }
        // Seeding with k makes the scene depend on k alone, so frame 31 gets the same blocks as
        // frame 1.
        std::mt19937 rng{static_cast<unsigned>(k)};
        for (int block = 0; block < 400; ++block) {
            // The remainders keep a 6 x 8 block inside the text area: bx is at most 150 + 393, so
            // its last column is 548, short of the area's end at 550.
            const int bx = kTextX + int(rng() % (kTextWidth - 6)), by = kTextY + int(rng() % (kTextHeight - 8));
            const uint8_t shade = uint8_t(rng() % 200);
            for (int y = by; y < by + 8; ++y)
                for (int x = bx; x < bx + 6; ++x)
                    std::memset(pixels + (size_t(y) * kWidth + size_t(x)) * 4, shade, 3);
        }
        const int wx = windowX(k), wy = windowY(k);
        for (int y = wy; y < wy + kWindowHeight; ++y)
            for (int x = wx; x < wx + kWindowWidth; ++x) {
                uint8_t* p = pixels + (size_t(y) * kWidth + size_t(x)) * 4;
                p[0] = p[1] = p[2] = uint8_t(y == wy || x == wx ? 30 : 235);
            }
    }

    // The first second's frames as the decoder gives them (with the
    // cursor), upright, in the renderer's pixel layout.
    void decodeLoop()
    {
        auto reader = vydr::MovieReader::open(recording);
        vydr::FrameDecoder decoder(reader->width(), reader->height(), reader->pixelFormat());
        vydr::MovieSample sample;
        std::vector<uint8_t> pixels;
        // One decoder takes the samples in file order, as later frames were written with changed
        // rectangles and may build on the picture before. encodeDirectly indexes kLoop entries, so
        // that many must be collected here.
        for (int k = 0; k < kLoop && reader->next(&sample); ++k) {
            decoder.decode(sample.data.data(), sample.data.size());
            decoder.frameWithCursor(&pixels);
            std::vector<uint8_t> upright(pixels.size());
            const size_t row = size_t(kWidth) * 4;
            // Row 0 is taken from stored row 1079 and so on; the scaler is later given the top row
            // first.
            for (int y = 0; y < kHeight; ++y)
                std::memcpy(upright.data() + size_t(y) * row, pixels.data() + size_t(kHeight - 1 - y) * row, row);
            loop.push_back(std::move(upright));
        }
    }

    std::string dir;
    std::string recording;
    // About 8.3 MB a frame, 249 MB in all, held until exit. exportRecording subtracts it along
    // with everything else resident before the export.
    std::vector<std::vector<uint8_t>> loop;
};

Workspace& workspace()
{
    static Workspace w;
    return w;
}

void check(int rc, const char* what)
{
    // The libav calls report errors as negative numbers; avformat_write_header may return a
    // positive one on success.
    if (rc < 0)
        throw std::runtime_error(what);
}

// The same frames straight into libx264 with the renderer's settings (preset
// fast, quality 0.7 = CRF 22, a key frame every 10 seconds), muxed into a
// QuickTime movie.
double encodeDirectly(const std::string& path)
{
    // Fetched before the clock starts, because the first call writes and decodes the recording.
    Workspace& w = workspace();
    const auto start = std::chrono::steady_clock::now();
    AVFormatContext* format = nullptr;
    check(avformat_alloc_output_context2(&format, nullptr, "mov", path.c_str()), "mov");
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = kWidth;
    ctx->height = kHeight;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    // With ticks of 1/30 s the frame number serves as the timestamp: frame 45 is shown at 1.5 s.
    ctx->time_base = AVRational{1, kRate};
    ctx->framerate = AVRational{kRate, 1};
    ctx->gop_size = kRate * 10;
    // The encoder's private options and the flags below only count if set before avcodec_open2.
    av_opt_set(ctx->priv_data, "preset", "fast", 0);
    av_opt_set_int(ctx->priv_data, "crf", 22, 0);
    if (format->oformat->flags & AVFMT_GLOBALHEADER)
        ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(ctx, codec, nullptr), "libx264");
    AVStream* stream = avformat_new_stream(format, nullptr);
    stream->time_base = ctx->time_base;
    // Copied after opening, when the encoder has filled in the global headers the movie's header
    // needs.
    avcodec_parameters_from_context(stream->codecpar, ctx);
    check(avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE), "open");
    check(avformat_write_header(format, nullptr), "header");
    SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGR0, kWidth, kHeight, AV_PIX_FMT_YUV420P,
                                     SWS_BILINEAR, nullptr, nullptr, nullptr);
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = kWidth;
    frame->height = kHeight;
    av_frame_get_buffer(frame, 0);
    AVPacket* packet = av_packet_alloc();
    // One frame sent may yield no packet or several, as the encoder holds frames back; the loop
    // ends when it wants more input or is finished.
    auto drain = [&] {
        while (avcodec_receive_packet(ctx, packet) == 0) {
            // The muxer may replace the stream's time base while writing the header, so the
            // encoder's ticks are converted.
            av_packet_rescale_ts(packet, ctx->time_base, stream->time_base);
            packet->stream_index = 0;
            // Takes over the packet's data and leaves it blank for the next round.
            av_interleaved_write_frame(format, packet);
        }
    };
    for (int n = 0; n < kRate * kSeconds; ++n) {
        // The encoder may still refer to the last picture's buffers; this gives the frame new ones
        // in that case.
        av_frame_make_writable(frame);
        const uint8_t* src[4] = {w.loop[size_t(n % kLoop)].data(), nullptr, nullptr, nullptr};
        int srcStride[4] = {kWidth * 4, 0, 0, 0};
        sws_scale(sws, src, srcStride, 0, kHeight, frame->data, frame->linesize);
        frame->pts = n;
        avcodec_send_frame(ctx, frame);
        drain();
    }
    // A null frame ends the input, so the drain fetches all packets held back. They must be
    // written before the trailer, and the trailer before the file is closed.
    avcodec_send_frame(ctx, nullptr);
    drain();
    av_write_trailer(format);
    avio_closep(&format->pb);
    av_packet_free(&packet);
    av_frame_free(&frame);
    sws_freeContext(sws);
    avcodec_free_context(&ctx);
    avformat_free_context(format);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Peak resident memory since the last reset, in megabytes.
void resetPeakMemory()
{
    // The temporary stream is destroyed at the end of the statement, so the reset has reached the
    // kernel before the caller reads the peak.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The kernel gives the figure in kB: a line with 204800 kB returns 200. Without such a line the
// result is 0.
double peakMegabytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0.0;
}

// Exports the first `seconds` of the recording; returns the time taken.
double exportRecording(int seconds, double* peak)
{
    Workspace& w = workspace();
    NqRenderLib::Scene scene;
    scene.canvasWidth = kWidth;
    scene.canvasHeight = kHeight;
    scene.defaultFrameRate = kRate;
    scene.tracks.resize(1);
    NqRenderLib::VisualItem item;
    item.source.path = w.recording;
    item.duration = seconds;
    scene.tracks[0].items.push_back(item);
    auto exporter = NqRenderLib::Exporter::create(NqRenderLib::RenderableTimeline::create(scene), nullptr);
    auto settings = boost::shared_ptr<NqRenderLib::QTExporterSettings>(new NqRenderLib::QTExporterSettings);
    resetPeakMemory();
    // Right after the reset the peak equals the current resident size, so subtracting it leaves
    // what the export added: 300 before and 420 after gives 120.
    const double before = peakMegabytes();
    const auto start = std::chrono::steady_clock::now();
    if (!exporter->runExport(w.dir + "/export.mov", "", settings))
        throw std::runtime_error(exporter->lastError());
    // The clock is stopped before /proc is read.
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    *peak = peakMegabytes() - before;
    return took;
}

void BM_EncodeDirectly(benchmark::State& state)
{
    Workspace& w = workspace();
    double total = 0.0;
    for (auto _ : state)
        total += encodeDirectly(w.dir + "/direct.mov");
    // Seconds per run spread over 900 frames: 18 s makes 20 ms.
    state.counters["msPerFrame"] = 1000.0 * total / static_cast<double>(state.iterations()) / (kRate * kSeconds);
}
BENCHMARK(BM_EncodeDirectly)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_ExportScreenRecording(benchmark::State& state)
{
    Workspace& w = workspace();
    // Measured here again, so the ratio does not depend on the other benchmark having run, and
    // outside the loop, so it is not part of the reported time.
    const double direct = encodeDirectly(w.dir + "/direct.mov");
    double total = 0.0, peak = 0.0, shortPeak = 0.0;
    for (auto _ : state) {
        // Only the peak is kept. This export's time still counts in the benchmark's own figure,
        // but not in msPerFrame or the ratio.
        exportRecording(10, &shortPeak);
        total += exportRecording(kSeconds, &peak);
    }
    const double perFrame = total / static_cast<double>(state.iterations()) / (kRate * kSeconds);
    state.counters["msPerFrame"] = perFrame * 1000.0;
    // An export of 45 s against 36 s of direct encoding gives 1.25.
    state.counters["ratio"] = perFrame / (direct / (kRate * kSeconds));
    state.counters["peakMB"] = peak;
    state.counters["peakMB10s"] = shortPeak;
}
BENCHMARK(BM_ExportScreenRecording)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
