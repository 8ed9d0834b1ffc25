// An SWF recording with sound: a private X server and a private sound server
// playing a 1 kHz tone, an engine recorder built from capture options with
// output format 1, and an audio input bound to its screen writer that records
// the sound server's output at 16-bit mono 22050 Hz, the format the writer
// streams. ffmpeg decodes the movie's pictures and its ADPCM sound.

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VyrCapture/Source/AudioInput.h"
#include "VyrCapture/Source/MonolithicHandler.h"
#include "VyrCapture/Source/Recorder.h"
#include "VyrCapture/Source/RecorderBuilder.h"
#include "foundation/Clock.h"
#include "tests/support/Held.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/Waiting.h"
#include "tests/support/XvfbDisplay.h"
#include "tests/swf/SwfTestSupport.h"
#include "tests/vyrcapture/SwfRecordingSupport.h"
// After the engine headers: it brings in the Xlib macros.
#include "tests/support/XTestWindow.h"

using namespace VyrCapture;
using namespace SwfTest;

namespace {

// A sine played by a client stream of this process (a tenth of a second
// ahead): the SWF sound path reads the sink's monitor in pieces of a tenth
// of a second and needs the sink mixed at that pace, which the server's own
// tone module does not ask for.
class ClientTone {
public:
    ClientTone(const OstrelTest::PulseAudioServer& server, const std::string& sink, double hertz, double amplitude)
    {
        const std::string address = server.address();
        m_thread = std::thread([this, address, sink, hertz, amplitude] {
            pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, 44100, 2};
            pa_buffer_attr attributes{};
            attributes.maxlength = static_cast<uint32_t>(-1);
            attributes.tlength = static_cast<uint32_t>(pa_usec_to_bytes(100000, &sampleFormat));
            attributes.prebuf = static_cast<uint32_t>(-1);
            attributes.minreq = static_cast<uint32_t>(-1);
            attributes.fragsize = static_cast<uint32_t>(-1);
            int error = 0;
            pa_simple* stream = pa_simple_new(address.c_str(), "ostrel-test", PA_STREAM_PLAYBACK, sink.c_str(), "sine",
                                              &sampleFormat, nullptr, &attributes, &error);
            if (stream == nullptr) {
                m_failed = true;
                return;
            }
            const int chunk = 441;  // 10 ms
            float samples[2 * chunk];
            long frame = 0;
            while (!m_stop) {
                for (int i = 0; i < chunk; ++i, ++frame) {
                    const float v = static_cast<float>(amplitude * std::sin(2.0 * M_PI * hertz * frame / 44100.0));
                    samples[2 * i] = v;
                    samples[2 * i + 1] = v;
                }
                if (pa_simple_write(stream, samples, sizeof samples, &error) < 0) {
                    m_failed = true;
                    break;
                }
                m_frames = frame;
            }
            pa_simple_free(stream);
        });
    }
    ~ClientTone()
    {
        m_stop = true;
        m_thread.join();
    }
    bool ok() const { return !m_failed; }
    long framesPlayed() const { return m_frames; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_failed{false};
    std::atomic<long> m_frames{0};
    std::thread m_thread;
};

constexpr int kX = 20, kY = 20, kW = 160, kH = 120;
constexpr int kRate = 22050;
constexpr int kPiece = 2205 * 2;  // 100 ms of 16-bit mono

// Records a source of the private sound server as 16-bit mono at 22050 Hz and
// hands it to its handler in pieces of 100 ms from a thread of its own.
class MonitorInput : public AudioInput {
public:
    explicit MonitorInput(std::string source) : AudioInput(1, kRate, 16, kAudioFormatLinearPCM), m_source(source) {}
    ~MonitorInput() override { stopCapture(); }

    void prepareCapture() override { m_state = 0; }
    void startCapture() override
    {
        m_running = true;
        m_thread = std::thread([this] { record(); });
        m_state = 1;
    }
    void pauseCapture() override
    {
        m_paused = true;
        m_state = 2;
    }
    void unpauseCapture() override
    {
        m_paused = false;
        m_state = 1;
    }
    void stopCapture() override
    {
        m_running = false;
        if (m_thread.joinable())
            m_thread.join();
        m_state = 3;
    }
    int state() const override { return m_state; }
    std::string name() const override { return "sound server monitor"; }
    bool failed() const { return m_failed; }

private:
    void record()
    {
        const pa_sample_spec sampleFormat{PA_SAMPLE_S16LE, kRate, 1};
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<uint32_t>(-1);
        attributes.fragsize = kPiece;
        int error = 0;
        pa_simple* stream = pa_simple_new(nullptr, "ostrel-swf-test", PA_STREAM_RECORD, m_source.c_str(), "swf",
                                          &sampleFormat, nullptr, &attributes, &error);
        if (stream == nullptr) {
            m_failed = true;
            return;
        }
        std::vector<short> piece(kPiece / 2);
        while (m_running) {
            if (pa_simple_read(stream, piece.data(), kPiece, &error) < 0) {
                m_failed = true;
                break;
            }
            if (!m_paused && captureHandler() != nullptr) {
                captureHandler()->audioEvent(this, piece.data(), kPiece, nullptr);
            }
        }
        pa_simple_free(stream);
    }

    std::string m_source;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_failed{false};
    std::atomic<int> m_state{3};
};

struct Decoded {
    int bitmaps = 0;
    std::vector<int16_t> sound;
};

Decoded decode(const std::string& path)
{
    Decoded out;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) != 0)
        return out;
    avformat_find_stream_info(format, nullptr);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ADPCM_SWF);
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            avcodec_parameters_to_context(decoder, format->streams[i]->codecpar);
        }
    }
    avcodec_open2(decoder, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    while (av_read_frame(format, packet) >= 0) {
        const AVMediaType type = format->streams[packet->stream_index]->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO) {
            ++out.bitmaps;
        } else if (type == AVMEDIA_TYPE_AUDIO && avcodec_send_packet(decoder, packet) == 0) {
            while (avcodec_receive_frame(decoder, frame) == 0) {
                // A block holds the 2205 samples of the stream head; the
                // decoder also turns the padding bits of a 3-bit block into one
                // more sample.
                const int16_t* s = reinterpret_cast<const int16_t*>(frame->data[0]);
                out.sound.insert(out.sound.end(), s, s + std::min(frame->nb_samples, 2205));
            }
        }
        av_packet_unref(packet);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
    return out;
}

}  // namespace

TEST(SwfSoundX11, AnSwfRecordingCarriesTheSoundOfItsAudioInput)
{
    if (!OstrelTest::XvfbServer::available() || !OstrelTest::PulseAudioServer::available())
        GTEST_SKIP() << "no Xvfb or no pulseaudio";
    OstrelTest::XvfbDisplay display(320, 240);
    OstrelTest::PulseAudioServer sound;
    ClientTone tone(sound, "speakers", 1000.0, 0.5);
    // Half a second of the tone reached the server before the recording.
    ASSERT_TRUE(OstrelTest::waitFor([&] { return tone.framesPlayed() > 22050; }, 10.0));
    ASSERT_TRUE(tone.ok());
    const OstrelTest::TempDir dir("swf-sound-x11");
    const std::string movie = dir.file("screen.swf");

    OstrelTest::XTestWindow background(display.displayName(), 0, 0, 320, 240);
    background.fill(0x305070);
    OstrelTest::XTestWindow mover(display.displayName(), kX + 40, kY + 30, 30, 20);
    mover.fill(0xF0C000);
    mover.sync();
    background.warpPointer(300, 220);

    const RecorderBuilder::CaptureOptions options = swfCaptureOptions(kX, kY, kW, kH, movie, dir.path());
    int32_t written = 0;
    {
        std::unique_ptr<Recorder> engine = sleepingRecorder();
        Recorder& recorder = *engine;
        MonolithicHandler* screen = nullptr;
        RecorderBuilder::build(&recorder, options, &screen);
        OstrelTest::Held<MonitorInput> input(new MonitorInput("speakers.monitor"));
        recorder.addInput<AudioInput, AudioCaptureHandler>(input.get(), screen);
        recorder.prepareRecording();
        recorder.startRecording();
        for (int step = 1; step <= 10; ++step) {
            mover.move(kX + 40 + step * 5, kY + 30);
            mover.sync();
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        recorder.stopRecording();
        written = screen->getNumScreenFramesWritten();
        screen->release();
        ASSERT_FALSE(input.get()->failed());
    }
    ASSERT_GT(written, 0);

    const Movie parsed = readMovie(movie);
    ASSERT_FALSE(parsed.tags.empty());
    // Picture and sound together: one sound block per frame period, and at
    // least half a second of them in the 1.5 s recorded (a frame that waited
    // for its sound stands for several periods).
    EXPECT_EQ(count(parsed, kTagSoundStreamBlock), count(parsed, kTagShowFrame));
    EXPECT_GE(count(parsed, kTagShowFrame), 5);

    const Decoded decoded = decode(movie);
    EXPECT_GE(decoded.bitmaps, 2);
    ASSERT_GE(decoded.sound.size(), static_cast<size_t>(count(parsed, kTagShowFrame)) * 2205);
    // The tone: the windows of 100 ms from half a second on (the sound
    // server's stream starts with silence) to the last one (the stop's last
    // block may be cut short) are the 1 kHz sine at about the level it was
    // played with. One window may be off: the player of a loaded machine can
    // fall behind the sound server for a moment.
    int windows = 0, toneWindows = 0;
    for (size_t at = kRate / 2; at + 2 * 2205 <= decoded.sound.size(); at += 2205, ++windows) {
        double s = 0, c = 0, power = 0;
        for (size_t i = 0; i < 2205; ++i) {
            const double x = decoded.sound[at + i];
            const double phase = 2 * M_PI * 1000.0 * double(i) / kRate;
            s += x * std::sin(phase);
            c += x * std::cos(phase);
            power += x * x;
        }
        const double amplitude = 2.0 / 2205 * std::sqrt(s * s + c * c);
        const double rms = std::sqrt(power / 2205);
        const bool tone = rms > 0 && amplitude / (rms * std::sqrt(2.0)) > 0.8 && amplitude > 0.25 * 32767;
        toneWindows += tone ? 1 : 0;
    }
    EXPECT_GT(windows, 3);
    EXPECT_GE(toneWindows, windows - 1) << toneWindows << " of " << windows << " windows hold the tone";
}
