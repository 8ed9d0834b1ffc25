// The audio layer against a private PulseAudio server: the device list with
// the server's devices, the loop-back device, the default output and the
// device events.
#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/audio/AudioHardware.h"
#include "platform/audio/PortAudio.h"
#include "platform/audio/SoundServer.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/Waiting.h"

using namespace PlatformAudio;

namespace {

struct Listed {
    AudioDeviceID id = kAudioDeviceUnknown;
    int index = -1;
    int inputs = 0;
    int outputs = 0;
    double rate = 0.0;
};

// The device of the list whose unique id is "ALSA:<name>".
Listed find(const std::string& name)
{
    Listed found;
    std::vector<AudioDeviceID> ids;
    if (!audioHardware().devices(&ids))
        return found;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (audioHardware().deviceUID(ids[i]) == "ALSA:" + name) {
            const PaDeviceInfo* info = portAudio().getDeviceInfo(static_cast<PaDeviceIndex>(i));
            found = Listed{ids[i], static_cast<int>(i), info->maxInputChannels, info->maxOutputChannels,
                           info->defaultSampleRate};
        }
    }
    return found;
}

// A player of silence to a sink that ends its stream as soon as the server
// moves it elsewhere, as a player that cannot follow the move does.
class PlayerThatEndsWhenMoved {
public:
    PlayerThatEndsWhenMoved(const OstrelTest::PulseAudioServer& server, const std::string& sink)
    {
        m_loop = pa_threaded_mainloop_new();
        pa_threaded_mainloop_start(m_loop);
        pa_threaded_mainloop_lock(m_loop);
        m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "player-that-ends-when-moved");
        pa_context_set_state_callback(m_context, signal, m_loop);
        pa_context_connect(m_context, server.address().c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr);
        while (PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)) &&
               pa_context_get_state(m_context) != PA_CONTEXT_READY)
            pa_threaded_mainloop_wait(m_loop);
        const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 44100, 2};
        m_stream = pa_stream_new(m_context, "ends when moved", &format, nullptr);
        if (m_stream != nullptr) {
            pa_stream_set_state_callback(m_stream, streamChanged, this);
            pa_stream_set_write_callback(m_stream, writeSilence, nullptr);
            pa_stream_set_moved_callback(m_stream, moved, nullptr);
            pa_stream_connect_playback(m_stream, sink.c_str(), nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr);
            while (PA_STREAM_IS_GOOD(pa_stream_get_state(m_stream)) && pa_stream_get_state(m_stream) != PA_STREAM_READY)
                pa_threaded_mainloop_wait(m_loop);
            m_ok = pa_stream_get_state(m_stream) == PA_STREAM_READY;
        }
        pa_threaded_mainloop_unlock(m_loop);
    }
    ~PlayerThatEndsWhenMoved()
    {
        pa_threaded_mainloop_stop(m_loop);
        if (m_stream != nullptr)
            pa_stream_unref(m_stream);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
        pa_threaded_mainloop_free(m_loop);
    }
    bool ok() const { return m_ok; }

private:
    static void signal(pa_context*, void* loop)
    {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }
    static void streamChanged(pa_stream*, void* self)
    {
        pa_threaded_mainloop_signal(static_cast<PlayerThatEndsWhenMoved*>(self)->m_loop, 0);
    }
    static void writeSilence(pa_stream* stream, size_t bytes, void*)
    {
        void* data = nullptr;
        if (pa_stream_begin_write(stream, &data, &bytes) == 0 && data != nullptr) {
            std::memset(data, 0, bytes);
            pa_stream_write(stream, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
        }
    }
    static void moved(pa_stream* stream, void*) { pa_stream_disconnect(stream); }

    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    pa_stream* m_stream = nullptr;
    bool m_ok = false;
};

bool fileExists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

class SoundServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = std::make_unique<OstrelTest::PulseAudioServer>(); }
    static void TearDownTestSuite() { server.reset(); }
    static std::unique_ptr<OstrelTest::PulseAudioServer> server;
};

std::unique_ptr<OstrelTest::PulseAudioServer> SoundServerTest::server;

}  // namespace

TEST_F(SoundServerTest, TheDeviceListHoldsTheServersDevicesWhilePortAudioIsInitialised)
{
    std::string file;
    {
        PortAudioUse use;
        ASSERT_TRUE(use.ok());
        Listed monitor = find("pulse_source_speakers_monitor");
        EXPECT_EQ(monitor.inputs, 2);
        EXPECT_EQ(monitor.outputs, 0);
        Listed speakers = find("pulse_sink_speakers");
        EXPECT_EQ(speakers.inputs, 0);
        EXPECT_GT(speakers.outputs, 0);
        EXPECT_EQ(find(kLoopbackDeviceName).id, kAudioDeviceUnknown);
        // A stable identifier: the same device keeps its number.
        EXPECT_EQ(find("pulse_sink_speakers").id, speakers.id);

        const char* path = std::getenv("ALSA_CONFIG_PATH");
        ASSERT_NE(path, nullptr);
        file = std::string(path).substr(std::string(path).rfind(':') + 1);
        EXPECT_TRUE(fileExists(file)) << file;
    }
    EXPECT_EQ(std::getenv("ALSA_CONFIG_PATH"), nullptr);
    EXPECT_FALSE(fileExists(file));
}

TEST_F(SoundServerTest, TheDefaultInputIsTheDeviceOfTheServersDefaultSource)
{
    const int module = server->loadNullSink("usb");
    ASSERT_GE(module, 0);
    {
        PortAudioUse use;
        EXPECT_EQ(portAudio().getDefaultInputDevice(), find("pulse_source_speakers_monitor").index);
        server->pactl("set-default-source usb.monitor");
        EXPECT_EQ(portAudio().getDefaultInputDevice(), find("pulse_source_usb_monitor").index);
        EXPECT_EQ(portAudio().getDeviceInfo(portAudio().getDefaultInputDevice())->maxInputChannels, 2);
    }
    server->pactl("set-default-source speakers.monitor");
    server->unloadModule(module);
}

// The loop-back device is the default output's monitor: retaining it makes
// nothing in the server.
TEST_F(SoundServerTest, TheLoopbackExistsFromRetainToReleaseWithTwoInputsAndTwoOutputs)
{
    const std::string sinks = server->pactl("list short sinks");
    const std::string modules = server->pactl("list short modules");
    std::string reason;
    ASSERT_TRUE(audioHardware().retainLoopback(&reason)) << reason;
    EXPECT_EQ(server->pactl("list short sinks"), sinks);
    EXPECT_EQ(server->pactl("list short modules"), modules);
    {
        PortAudioUse use;
        Listed loopback = find(kLoopbackDeviceName);
        EXPECT_EQ(loopback.inputs, 2);
        EXPECT_EQ(loopback.outputs, 2);
        EXPECT_EQ(loopback.rate, 44100.0);
    }
    audioHardware().releaseLoopback();
    {
        PortAudioUse use;
        EXPECT_EQ(find(kLoopbackDeviceName).id, kAudioDeviceUnknown);
    }
}

// Making the loop-back device the default output stays inside the process:
// the server's default output is the user's, before, during and after.
TEST_F(SoundServerTest, TheLoopbackIsTheDefaultOutputInsideTheProcessOnly)
{
    const int module = server->loadNullSink("headphones");
    ASSERT_GE(module, 0);
    std::string reason;
    ASSERT_TRUE(audioHardware().retainLoopback(&reason)) << reason;
    {
        PortAudioUse use;
        AudioHardware& hw = audioHardware();
        Listed speakers = find("pulse_sink_speakers");
        Listed loopback = find(kLoopbackDeviceName);
        ASSERT_NE(loopback.id, kAudioDeviceUnknown);
        EXPECT_EQ(hw.defaultOutputDevice(), speakers.id);

        std::atomic<int> changes{0};
        AudioHardware::ListenerToken token = hw.addDefaultOutputListener([&] { ++changes; });
        ASSERT_NE(token, 0u);
        ASSERT_TRUE(hw.setDefaultOutputDevice(loopback.id));
        EXPECT_EQ(hw.defaultOutputDevice(), loopback.id);
        EXPECT_TRUE(loopbackIsDefaultOutput());
        EXPECT_EQ(server->defaultSink(), "speakers");

        // The user chooses another output meanwhile: that is told, and the
        // giving back of the default leaves the user's choice.
        server->pactl("set-default-sink headphones");
        EXPECT_TRUE(OstrelTest::waitFor([&] { return changes.load() == 1; }));
        ASSERT_TRUE(hw.setDefaultOutputDevice(speakers.id));
        EXPECT_FALSE(loopbackIsDefaultOutput());
        EXPECT_EQ(server->defaultSink(), "headphones");
        EXPECT_EQ(hw.defaultOutputDevice(), find("pulse_sink_headphones").id);
        hw.removeListener(token);
        EXPECT_EQ(changes.load(), 1);

        // A device that is no sink cannot be the default output.
        EXPECT_FALSE(hw.setDefaultOutputDevice(find("pulse_source_speakers_monitor").id));
        EXPECT_FALSE(hw.setDefaultOutputDevice(kAudioDeviceUnknown));
    }
    audioHardware().releaseLoopback();
    server->pactl("set-default-sink speakers");
    server->unloadModule(module);
}

TEST_F(SoundServerTest, CountAndAliveListenersFollowDevicesThatComeAndGo)
{
    const int module = server->loadNullSink("headset");
    ASSERT_GE(module, 0);
    AudioHardware& hw = audioHardware();
    PortAudioUse use;
    Listed headset = find("pulse_source_headset_monitor");
    Listed speakers = find("pulse_source_speakers_monitor");
    ASSERT_NE(headset.id, kAudioDeviceUnknown);
    // Two sinks; their monitors are not counted. The count follows the
    // server a moment after a change (the sink of an earlier test).
    ASSERT_TRUE(OstrelTest::waitFor([&] { return hw.deviceCount() == 2u; }));
    const unsigned before = hw.deviceCount();

    std::atomic<int> counts{0}, headsetGone{0}, speakersGone{0};
    std::vector<AudioHardware::ListenerToken> tokens = {
        hw.addDeviceCountListener([&] { ++counts; }),
        hw.addDeviceAliveListener(headset.id, [&] { ++headsetGone; }),
        hw.addDeviceAliveListener(speakers.id, [&] { ++speakersGone; }),
    };
    for (auto token : tokens)
        ASSERT_NE(token, 0u);

    ASSERT_TRUE(server->unloadModule(module));
    EXPECT_TRUE(OstrelTest::waitFor([&] { return headsetGone.load() == 1 && counts.load() == 1; }));
    EXPECT_EQ(hw.deviceCount(), before - 1);

    const int again = server->loadNullSink("headset2");
    EXPECT_TRUE(OstrelTest::waitFor([&] { return counts.load() == 2; }));
    EXPECT_EQ(hw.deviceCount(), before);
    for (auto token : tokens)
        hw.removeListener(token);
    server->unloadModule(again);
    // Removed listeners hear nothing more; the other device never went.
    EXPECT_TRUE(OstrelTest::waitFor([&] { return hw.deviceCount() == before - 1; }));
    EXPECT_EQ(counts.load(), 2);
    EXPECT_EQ(headsetGone.load(), 1);
    EXPECT_EQ(speakersGone.load(), 0);
}

TEST_F(SoundServerTest, AListenerMayRemoveItselfWhileItRuns)
{
    AudioHardware& hw = audioHardware();
    std::atomic<int> calls{0};
    std::atomic<AudioHardware::ListenerToken> self{0};
    self = hw.addDeviceCountListener([&] {
        ++calls;
        hw.removeListener(self.load());
    });
    ASSERT_NE(self.load(), 0u);
    const int a = server->loadNullSink("one");
    EXPECT_TRUE(OstrelTest::waitFor([&] { return calls.load() == 1; }));
    const int b = server->loadNullSink("two");
    server->unloadModule(a);
    server->unloadModule(b);
    EXPECT_TRUE(OstrelTest::waitFor([&] { return hw.deviceCount() == 1; }));
    EXPECT_EQ(calls.load(), 1);
}

// The clean-up after a recorder of an earlier version that no longer runs
// (its loop-back null sink made the default output) gives the default output
// back and removes the sink, and says what became of the streams that played
// to it, as the server has them a moment later, not what it asked for: one
// plays on, the other ended on the move. None is tied to an output: the one
// that plays on follows the default output the user chooses afterwards.
TEST_F(SoundServerTest, TheCleanUpSaysWhatBecameOfTheStreamsAndLeavesThemFollowingTheDefault)
{
    // The loop-back device of a process that no client of the server has,
    // made the default output as such a recorder did.
    const std::string leftover = "ostrel_loopback_999999_1";
    const int module = std::atoi(server
                                     ->pactl("load-module module-null-sink sink_name=" + leftover +
                                             " sink_properties=ostrel.previous_output=speakers")
                                     .c_str());
    ASSERT_GT(module, 0);
    const int headphones = server->loadNullSink("headphones");
    ASSERT_GE(headphones, 0);
    server->pactl("set-default-sink " + leftover);
    // Played to the default output, as the programs' streams that such a
    // recorder found on it were.
    OstrelTest::SinePlayer playsOn(*server, "", 440.0, 0.1);
    ASSERT_TRUE(playsOn.ok());
    PlayerThatEndsWhenMoved endsWhenMoved(*server, leftover);
    ASSERT_TRUE(endsWhenMoved.ok());

    OstrelTest::SystemLogCapture log;
    std::string reason;
    EXPECT_TRUE(putBackLeftovers(kAnswerSeconds, &reason)) << reason;
    std::string said;
    for (const std::string& line : log.lines())
        said += line + "\n";
    EXPECT_NE(said.find("the default output is \"speakers\" again; of the 2 streams that played to it, 1 "
                        "plays to \"speakers\" and 1 has ended; the loop-back device is removed"),
              std::string::npos)
        << said;
    EXPECT_EQ(server->defaultSink(), "speakers");
    EXPECT_EQ(server->pactl("list short sinks").find(leftover), std::string::npos);

    // The stream that plays on follows the user's next choice of output (the
    // sink's name is the second column of the sinks, the sink's index the
    // second column of the streams).
    server->pactl("set-default-sink headphones");
    const std::string index = server->pactl("list short sinks | awk '$2 == \"headphones\" {print $1}'");
    EXPECT_TRUE(OstrelTest::waitFor([&] {
        return server->pactl("list short sink-inputs | awk '$4 == \"module-sine.c\" {print $2}'") == index;
    })) << server->pactl("list short sink-inputs");
    server->pactl("set-default-sink speakers");
    server->unloadModule(headphones);
}
