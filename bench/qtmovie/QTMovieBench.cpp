// Ordinary QuickTime movies: 1080p screen frames encoded through each video
// codec of the compression sessions, against ffmpeg's own command-line
// encoder with the same settings on the same frames in the same run; and a
// camera-sized stream (640x480 at 30 frames a second, 'mp4v', with a stereo
// microphone track in AAC) written through the movie handler, as the
// processing time per second of media (below 1.0 keeps up in real time; run
// it pinned to two cores with taskset -c 0,1).
#include "VyrCapture/Source/AudioInput.h"
#include "VyrCapture/Source/RealTimeQTCapture.h"
#include "VyrWriter/Source/QuickTime/QTICMVideoTrack.h"
#include "VyrWriter/Source/QuickTime/QTWriter.h"
#include "codec/VyrCCodec.h"
#include "platform/foundation/PixelFormats.h"
#include "platform/quicktime/ImageCompression.h"
#include "platform/quicktime/Sound.h"
#include "tests/support/IdleInput.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kW = 1920;
constexpr int kH = 1080;
// Ninety frames of 1920 x 1080 x 4 bytes are 746,496,000 bytes. They are held in memory, and
// encodeFfmpeg writes as much again to the temporary folder.
constexpr int kFrames = 90;

// An empty TMPDIR counts as unset. The result gets no slash added, so callers put one before the
// file name.
std::string folder()
{
    const char* t = std::getenv("TMPDIR");
    return std::string(t && *t ? t : "/tmp");
}

// Screen-like frames: a fixed desktop pattern with a window moving over it
// and a line of text-like noise changing in it.
const std::vector<std::vector<uint8_t>>& screenFrames()
{
    // Built on the first call and kept until the process ends, so both encoders read the same
    // bytes and later calls cost nothing.
    static std::vector<std::vector<uint8_t>> frames = [] {
        std::vector<std::vector<uint8_t>> out;
        std::vector<uint8_t> desktop(size_t(kW) * kH * 4);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                uint8_t* p = &desktop[(size_t(y) * kW + x) * 4];
                p[0] = uint8_t(((x / 64) + (y / 64)) % 2 ? 0xE0 : 0x30);
                p[1] = uint8_t(y * 255 / kH);
                p[2] = uint8_t(x * 255 / kW);
                p[3] = 0xFF;
            }
        // The fixed seed makes the noise the same from run to run. It is not reset between frames,
        // so the noise goes on changing from one frame to the next.
        unsigned seed = 1;
        for (int n = 0; n < kFrames; ++n) {
            std::vector<uint8_t> f = desktop;
            // The window moves 8 pixels right and 4 down per frame. At the last frame, n = 89, it
            // starts at (812, 456) and ends at (1412, 856), still inside the picture; the bounds
            // in the loops matter only if kFrames or the steps grow.
            int wx = 100 + 8 * n, wy = 100 + 4 * n;
            for (int y = wy; y < wy + 400 && y < kH; ++y)
                for (int x = wx; x < wx + 600 && x < kW; ++x) {
                    uint8_t* p = &f[(size_t(y) * kW + x) * 4];
                    // The noisy band starts 40 rows below the window's top and is 16 rows high at
                    // n = 0, 160 at n = 9, then 16 again. The generator advances only inside the
                    // band, because && stops early elsewhere, and about one pixel in five there
                    // turns dark.
                    bool text = y >= wy + 40 && y < wy + 40 + 16 * (1 + n % 10) &&
                                ((seed = seed * 1103515245 + 12345) >> 16) % 5 == 0;
                    p[0] = p[1] = p[2] = text ? 0x20 : 0xF4;
                }
            out.push_back(std::move(f));
        }
        return out;
    }();
    return frames;
}

// The buffer refers to the vector's bytes without copying them and has no release callback, so the
// vector must outlive it. The caller releases the returned buffer.
CVPixelBufferRef wrap(const std::vector<uint8_t>& f, int w, int h)
{
    CVPixelBufferRef b = nullptr;
    CVPixelBufferCreateWithBytes(nullptr, size_t(w), size_t(h), k32BGRAPixelFormat, const_cast<uint8_t*>(f.data()),
                                 size_t(w) * 4, nullptr, nullptr, nullptr, &b);
    return b;
}

struct Codec {
    const char* name;
    OSType type;
    // Pasted unquoted into a shell command, so the shell splits it into separate arguments.
    const char* ffmpegArgs;  // the same settings for ffmpeg's encoder
};

// Quality 512 (normal): crf 26 for H.264, quantiser 5 for MPEG-4 and JPEG.
const Codec kCodecs[] = {
    {"avc1", kH264CodecType, "-c:v libx264 -preset veryfast -crf 26 -g 30 -pix_fmt yuv420p"},
    {"mp4v", kMPEG4VisualCodecType, "-c:v mpeg4 -qscale:v 5 -bf 0 -g 30 -pix_fmt yuv420p"},
    {"rle ", kAnimationCodecType, "-c:v qtrle -g 30 -pix_fmt argb"},
    {"jpeg", kJPEGCodecType, "-c:v mjpeg -qscale:v 5 -pix_fmt yuvj420p"},
    // No ffmpeg encoder for the screen codec: compared with the animation
    // codec, the other lossless screen codec.
    {"vyrc", kVyrCSubType, "-c:v qtrle -g 30 -pix_fmt argb"},
};

// Returns frames per second. The time covers creating the writer, compressing, and finishing and
// releasing the movie, but not deleting the file.
double encodeOurs(const Codec& c)
{
    std::string path = folder() + "/qtmovie-bench-" + std::to_string(getpid()) + ".mov";
    const auto& frames = screenFrames();  // made before the clock starts
    auto start = std::chrono::steady_clock::now();
    {
        QTWriter* writer = new QTWriter(path, kW, kH, false, nullptr);
        writer->retain();
        float identity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        auto* track = dynamic_cast<QTICMVideoTrack*>(
            writer->createVideoTrack(tagVyrRect{0, 0, kW, kH}, k32BGRAPixelFormat, 4, identity, c.type, 512, 30));
        writer->start();
        // The screen road: each grabbed image is handed on as it is.
        for (const auto& f : frames) {
            VyrImage* image = new VyrImage(kW, kH, k32BGRAPixelFormat, 4, const_cast<uint8_t*>(f.data()));
            image->retain();
            track->compressAndWriteVyrImage(image, 1000);
            image->release();
        }
        // Finishing stays inside the timed part, so work put off until the end is still counted.
        // The tracks are finalized before the movie that holds them.
        writer->flushTrackDataToDisk();
        writer->finalizeTracksWithShortestTrackMediaDuration();
        writer->finalizeMovie();
        writer->release();
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::unlink(path.c_str());
    return kFrames / seconds;
}

// Returns frames per second, or 0 if the command fails, for example when ffmpeg is not installed.
// The raw file is written and closed before the clock starts, but the time does include starting
// the process and reading that file. The null output means no movie is written on this side.
double encodeFfmpeg(const Codec& c)
{
    std::string raw = folder() + "/qtmovie-bench-" + std::to_string(getpid()) + ".raw";
    {
        std::ofstream out(raw, std::ios::binary);
        for (const auto& f : screenFrames())
            out.write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
    }
    std::string command = "ffmpeg -v error -nostdin -f rawvideo -pix_fmt bgra -s " + std::to_string(kW) + "x" +
                          std::to_string(kH) + " -r 30 -i '" + raw + "' " + c.ffmpegArgs + " -f null - 2>/dev/null";
    auto start = std::chrono::steady_clock::now();
    int rc = std::system(command.c_str());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::unlink(raw.c_str());
    return rc == 0 ? kFrames / seconds : 0.0;
}

void BM_ScreenCodec(benchmark::State& state)
{
    const Codec& c = kCodecs[state.range(0)];
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        ours = encodeOurs(c);
        theirs = encodeFfmpeg(c);
    }
    state.SetLabel(c.name);
    state.counters["fps"] = ours;
    state.counters["ffmpeg_fps"] = theirs;
    // Above 1 means the compression session was faster: 120 against 80 frames a second gives 1.5.
    // A failed ffmpeg run shows as 0 instead of dividing by zero.
    state.counters["ratio"] = theirs > 0 ? ours / theirs : 0.0;
}

class BenchAudio : public OstrelTest::IdleInput<VyrCapture::AudioInput> {
public:
    BenchAudio() : IdleInput("BenchAudio", 1, 2, 44100, 32, kAudioFormatLinearPCM) {}
};

// Describes the frames to the handler. The size, pixel format and rate must agree with the buffers
// and time stamps made in BM_CameraStreamWithMicrophone.
class BenchCamera : public VideoEventIssuer {
public:
    void getTranslationMatrix(float m[3][3]) override
    {
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                m[r][c] = r == c ? 1.0f : 0.0f;
    }
    tagVyrRect getRect() override { return tagVyrRect{0, 0, 640, 480}; }
    unsigned int getFrameRate() override { return 30; }
    unsigned long getPixelFormat() override { return k32BGRAPixelFormat; }
    unsigned int getBytesPerPixel() override { return 4; }
};

// Ten seconds of camera and microphone; reports the processing time per
// second of media.
void BM_CameraStreamWithMicrophone(benchmark::State& state)
{
    const int seconds = 10;
    std::vector<std::vector<uint8_t>> frames;
    for (int n = 0; n < 30; ++n) {
        std::vector<uint8_t> f(640 * 480 * 4);
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x) {
                uint8_t* p = &f[(size_t(y) * 640 + x) * 4];
                // The narrowing wraps at 256 on purpose: y = 0 at n = 1 gives -2, stored as 254.
                // Blue drifts 3 pixels left and green 2 rows down per frame, while red stands
                // still.
                p[0] = uint8_t(x + 3 * n);
                p[1] = uint8_t(y - 2 * n);
                p[2] = uint8_t((x * y) >> 8);
                p[3] = 0xFF;
            }
        frames.push_back(std::move(f));
    }
    // 44100 / 30 = 1470 stereo sample frames, exactly the sound of one video frame.
    std::vector<float> sound(1470 * 2);
    // A step of 0.0627 radians at 44100 Hz is a tone of about 440 Hz. The block holds about 14.7
    // cycles, so the wave jumps where it repeats.
    for (size_t i = 0; i < 1470; ++i)
        sound[2 * i] = sound[2 * i + 1] = float(0.3 * std::sin(i * 0.0627));
    // Interleaved stereo floats: two channels of 4 bytes make 8 bytes per frame, with one frame
    // per packet.
    AudioStreamBasicDescription f{44100, kAudioFormatLinearPCM, kAudioFormatFlagsNativeFloatPacked, 8, 1, 8, 2, 32, 0};
    SoundDescriptionHandle description = nullptr;
    QTSoundDescriptionCreate(&f, nullptr, 0, nullptr, 0, kQTSoundDescriptionKind_Movie_AnyVersion, &description);
    std::string path = folder() + "/qtmovie-camera-" + std::to_string(getpid()) + ".mov";
    double perSecond = 0;
    for (auto _ : state) {
        auto* camera = new BenchCamera;
        auto* mic = new BenchAudio;
        camera->retain();
        mic->retain();
        auto* handler =
            new VyrCapture::RealTimeQTCapture(path, 640, 480, kMPEG4VisualCodecType, 512, 24, 32, false, "");
        handler->retain();
        handler->addInput(static_cast<VideoEventIssuer*>(camera));
        handler->addInput(static_cast<VyrCapture::AudioInput*>(mic));
        auto start = std::chrono::steady_clock::now();
        handler->startCapture();
        // Nothing waits for real time here: 300 frames are handed over as fast as the handler
        // takes them.
        for (int i = 0; i < 30 * seconds; ++i) {
            CVPixelBufferRef b = wrap(frames[size_t(i % 30)], 640, 480);
            // In units of 1/30000 second, 1000 is one frame at 30 a second, so i = 299 starts at
            // 299000.
            handler->videoEvent(camera, b, i * 1000LL, 1000, 30000, 3, nullptr);
            CVPixelBufferRelease(b);
            // The cast only fits the parameter type; the samples remain floats, as the description
            // says. The size is in bytes: 2940 floats x 4 = 11760.
            handler->audioEvent(mic, reinterpret_cast<short*>(sound.data()), unsigned(sound.size() * 4), description);
        }
        handler->stopCapture();
        // Read after stopCapture, so finishing the movie counts too. Three seconds of work for ten
        // of media gives 0.3.
        perSecond = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / seconds;
        handler->release();
        mic->release();
        camera->release();
        ::unlink(path.c_str());
    }
    // Disposed only after the loop, since all iterations share the one description.
    DisposeHandle(reinterpret_cast<Handle>(description));
    state.counters["seconds_per_media_second"] = perSecond;
}

}  // namespace

// The range must cover the indexes of kCodecs, so it changes with the table. Real time is needed
// because ffmpeg works in a child process, whose CPU time would not show in this one's.
BENCHMARK(BM_ScreenCodec)->DenseRange(0, 4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CameraStreamWithMicrophone)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    // Registered before any benchmark runs, so that the encoder is there for the "vyrc" row.
    VyrCRegisterEncoderComponent();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
