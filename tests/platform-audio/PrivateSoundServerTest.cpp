// The private sound servers the tests record from, of each kind that is
// installed (PulseAudio, PipeWire with pipewire-pulse): the null sinks and
// the default sink, a tone inside the server that follows the default sink, a
// microphone of the server's own, and an end that leaves none of the server's
// processes.
#include <gtest/gtest.h>
#include <pulse/simple.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/PulseAudioServer.h"
#include "tests/support/Waiting.h"

namespace {

using Kind = OstrelTest::PulseAudioServer::Kind;

constexpr double kRate = 44100.0;

std::string kindName(const ::testing::TestParamInfo<Kind>& info)
{
    return info.param == Kind::PipeWire ? "PipeWire" : "PulseAudio";
}

double rms(const std::vector<float>& samples)
{
    double sum = 0.0;
    for (float x : samples)
        sum += static_cast<double>(x) * x;
    return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// The frequency from the upward zero crossings.
double hertz(const std::vector<float>& samples)
{
    long crossings = 0;
    for (size_t i = 1; i < samples.size(); ++i)
        if (samples[i - 1] < 0.0f && samples[i] >= 0.0f)
            ++crossings;
    return samples.empty() ? 0.0 : static_cast<double>(crossings) * kRate / static_cast<double>(samples.size());
}

// The last `seconds` of what the listener has read, once it has that much.
std::vector<float> lastOf(const OstrelTest::SinkListener& listener, double seconds)
{
    const size_t count = static_cast<size_t>(seconds * kRate);
    const std::vector<float> samples = listener.samples();
    if (samples.size() < count)
        return {};
    return std::vector<float>(samples.end() - static_cast<long>(count), samples.end());
}

// Waits until the last 0.3 s the listener read hold the tone throughout (a
// sine of that amplitude and frequency), within 10 s.
bool hears(const OstrelTest::SinkListener& listener, double amplitude, double frequency)
{
    return OstrelTest::waitFor(
        [&] {
            const std::vector<float> tail = lastOf(listener, 0.3);
            return !tail.empty() && std::fabs(rms(tail) - amplitude / std::sqrt(2.0)) < 0.02 &&
                   std::fabs(hertz(tail) - frequency) < 10.0;
        },
        10.0, std::chrono::milliseconds(20));
}

// Waits until the last 0.3 s the listener read are silent, within 10 s.
bool hearsSilence(const OstrelTest::SinkListener& listener)
{
    return OstrelTest::waitFor(
        [&] {
            const std::vector<float> tail = lastOf(listener, 0.3);
            return !tail.empty() && rms(tail) < 0.005;
        },
        10.0, std::chrono::milliseconds(20));
}

// The last 0.3 s of one source read as one channel, once they hold a sine
// of `amplitude` and `frequency` throughout, or after 10 s of it; empty when
// it cannot be read. What the source makes in its first moments may be off
// while PipeWire's graph takes it in, and on a loaded machine for longer:
// the test judges the end, as the sinks' listeners do.
std::vector<float> sourceTail(const OstrelTest::PulseAudioServer& server, const std::string& source, double amplitude,
                              double frequency)
{
    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 44100, 1};
    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<uint32_t>(-1);
    attributes.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10000, &format));
    pa_simple* stream = pa_simple_new(server.address().c_str(), "private-sound-server-test", PA_STREAM_RECORD,
                                      source.c_str(), "source", &format, nullptr, &attributes, nullptr);
    if (stream == nullptr)
        return {};
    const size_t tail = static_cast<size_t>(0.3 * kRate), piece = static_cast<size_t>(0.1 * kRate);
    std::vector<float> samples;
    for (size_t read = 0; read < static_cast<size_t>(10.0 * kRate); read += piece) {
        samples.resize(samples.size() + piece);
        if (pa_simple_read(stream, samples.data() + samples.size() - piece, piece * sizeof(float), nullptr) != 0) {
            samples.clear();
            break;
        }
        if (samples.size() > tail)
            samples.erase(samples.begin(), samples.end() - static_cast<long>(tail));
        if (read >= static_cast<size_t>(1.0 * kRate) && std::fabs(rms(samples) - amplitude / std::sqrt(2.0)) < 0.02 &&
            std::fabs(hertz(samples) - frequency) < 10.0)
            break;
    }
    pa_simple_free(stream);
    return samples;
}

// The server's line for the source ("index name driver format state"),
// empty when it has none.
std::string sourceLine(const OstrelTest::PulseAudioServer& server, const std::string& name)
{
    std::istringstream lines(server.pactl("list short sources"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string index, listedName;
        fields >> index >> listedName;
        if (listedName == name)
            return line;
    }
    return "";
}

// A process that is there and has not ended (one that waits to be reaped
// has).
bool running(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

class PrivateSoundServerTest : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override
    {
        if (!OstrelTest::PulseAudioServer::available(GetParam()))
            GTEST_SKIP() << "this kind of sound server is not installed";
    }

    OstrelTest::PulseAudioServer::Options options() const
    {
        OstrelTest::PulseAudioServer::Options o;
        o.kind = GetParam();
        o.nullSinks = {"speakers", "headphones"};
        return o;
    }
};

}  // namespace

TEST_P(PrivateSoundServerTest, TonesFollowTheDefaultSinkAndTheMicrophoneReadsBackAndNothingIsLeft)
{
    OstrelTest::Watchdog watchdog(120, "private sound server");
    OstrelTest::PulseAudioServer server(options());
    EXPECT_EQ(server.kind(), GetParam());
    EXPECT_EQ(server.defaultSink(), "speakers");
    EXPECT_EQ(server.pactl("get-default-source"), "speakers.monitor");
    const std::vector<pid_t> processes = server.serverProcesses();
    ASSERT_EQ(processes.size(), GetParam() == Kind::PipeWire ? 3u : 1u);
    EXPECT_NE(std::find(processes.begin(), processes.end(), server.pid()), processes.end());

    // A tone to the default output, heard on the speakers at its level and
    // frequency.
    OstrelTest::SinePlayer tone(server, "", 1000.0, 0.5);
    ASSERT_TRUE(tone.ok());
    ASSERT_GE(tone.sinkInput(), 0);
    OstrelTest::SinkListener speakers(server, "speakers", true);
    ASSERT_TRUE(speakers.ok());
    EXPECT_TRUE(hears(speakers, 0.5, 1000.0))
        << "rms " << rms(lastOf(speakers, 0.3)) << ", " << hertz(lastOf(speakers, 0.3)) << " Hz";
    EXPECT_GT(tone.framesPlayed(), 0.3 * kRate);

    // The default output becomes the headphones: the tone goes with it.
    OstrelTest::SinkListener headphones(server, "headphones", true);
    ASSERT_TRUE(headphones.ok());
    ASSERT_TRUE(OstrelTest::waitFor(
        [&] {
            server.pactl("set-default-sink headphones");
            return server.defaultSink() == "headphones";
        },
        10.0, std::chrono::milliseconds(20)));
    EXPECT_TRUE(hears(headphones, 0.5, 1000.0))
        << "rms " << rms(lastOf(headphones, 0.3)) << ", " << hertz(lastOf(headphones, 0.3)) << " Hz";
    EXPECT_TRUE(hearsSilence(speakers)) << "rms " << rms(lastOf(speakers, 0.3));
    // Its stream is the one on the headphones (the sink's index is the first
    // column of the sinks, the stream's sink the second of the streams).
    EXPECT_EQ(server.pactl("list short sink-inputs | awk '$1 == " + std::to_string(tone.sinkInput()) + " {print $2}'"),
              server.pactl("list short sinks | awk '$2 == \"headphones\" {print $1}'"));
    tone.stop();
    EXPECT_TRUE(hearsSilence(headphones)) << "rms " << rms(lastOf(headphones, 0.3));
    speakers.stop();
    headphones.stop();

    // A microphone of the server's own: one channel at 44100 Hz among its
    // sources, read back at its level and frequency.
    OstrelTest::SineSource microphone(server, "mic", 500.0, 0.25);
    ASSERT_TRUE(microphone.ok());
    EXPECT_NE(sourceLine(server, "mic").find("float32le 1ch 44100Hz"), std::string::npos)
        << server.pactl("list short sources");
    const std::vector<float> tail = sourceTail(server, "mic", 0.25, 500.0);
    ASSERT_FALSE(tail.empty());
    EXPECT_NEAR(rms(tail), 0.25 / std::sqrt(2.0), 0.02);
    EXPECT_NEAR(hertz(tail), 500.0, 10.0);
    microphone.stop();
    EXPECT_EQ(sourceLine(server, "mic"), "");

    server.stop();
    for (pid_t pid : processes)
        EXPECT_FALSE(running(pid)) << "process " << pid;
    EXPECT_TRUE(server.serverProcesses().empty());
}

// The process pid() names ends the whole server when it is killed, as a
// crash of the sound server does.
TEST_P(PrivateSoundServerTest, KillingItsProcessEndsTheServer)
{
    OstrelTest::Watchdog watchdog(60, "killed sound server");
    OstrelTest::PulseAudioServer server(options());
    const std::vector<pid_t> processes = server.serverProcesses();
    ASSERT_FALSE(processes.empty());
    ASSERT_EQ(kill(server.pid(), SIGKILL), 0);
    EXPECT_TRUE(OstrelTest::waitFor(
        [&] {
            for (pid_t pid : processes)
                if (running(pid))
                    return false;
            return true;
        },
        10.0, std::chrono::milliseconds(10)));
    EXPECT_EQ(server.pactl("info"), "");  // nothing answers
    server.stop();
}

INSTANTIATE_TEST_SUITE_P(Kinds, PrivateSoundServerTest, ::testing::Values(Kind::PulseAudio, Kind::PipeWire), kindName);
