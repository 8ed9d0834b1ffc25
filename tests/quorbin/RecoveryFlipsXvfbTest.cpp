// The recovery files of a recording killed with SIGKILL (the screen, the
// test-pattern camera and a microphone, under a private Xvfb and a private
// PulseAudio), each with one bit flipped, over and over: movie-recover either
// refuses the file (exit code 1, nothing written) or rebuilds a movie that
// ffprobe reads with every picture and sound packet in order inside the
// recorded time, at the recorded picture size and sample rate, without a
// display matrix; the intact files rebuild whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include "tests/support/ChildProcess.h"
#include "tests/support/Command.h"
#include "tests/support/Files.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/XvfbServer.h"
#include "tools/movie-recover/MovieRecovery.h"

namespace fs = std::filesystem;
using Child = OstrelTest::ChildProcess;

namespace {

// A movie as ffprobe reads it: per stream its fields ("codec_type", "width",
// "height", "sample_aspect_ratio", "sample_rate", "time_base", and
// "side_data" when it has any) and its packets' times in its time base, in
// the order they come.
struct Probe {
    std::map<int, std::map<std::string, std::string>> streams;
    std::map<int, std::vector<int64_t>> times;
    double duration = -1;
};

std::map<std::string, std::string> fieldsOf(const std::string& line)
{
    std::map<std::string, std::string> fields;
    std::istringstream in(line);
    std::string item;
    while (std::getline(in, item, '|')) {
        const std::string::size_type eq = item.find('=');
        if (eq != std::string::npos)
            fields[item.substr(0, eq)] = item.substr(eq + 1);
    }
    return fields;
}

Probe probe(const std::string& movie)
{
    const std::string out = OstrelTest::run(
        "ffprobe -v error -show_entries stream=index,codec_type,width,height,sample_aspect_ratio,sample_rate,"
        "time_base:stream_side_data=side_data_type:packet=stream_index,pts:format=duration -of compact " +
        OstrelTest::shellQuoted(movie) + " 2>/dev/null");
    Probe p;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::map<std::string, std::string> fields = fieldsOf(line);
        if (line.rfind("packet|", 0) == 0) {
            p.times[std::stoi(fields["stream_index"])].push_back(fields["pts"] == "N/A" ? INT64_MIN
                                                                                        : std::stoll(fields["pts"]));
        } else if (line.rfind("stream|", 0) == 0) {
            const int index = std::stoi(fields["index"]);
            fields.erase("index");
            if (line.find("|side_data|") != std::string::npos)
                fields["side_data"] = "yes";
            p.streams[index] = fields;
        } else if (line.rfind("format|", 0) == 0) {
            p.duration = std::stod(fields["duration"]);
        }
    }
    return p;
}

// A stream's fields with square pixels said one way, whether said or not.
std::map<std::string, std::string> squarePixels(std::map<std::string, std::string> fields)
{
    const auto aspect = fields.find("sample_aspect_ratio");
    if (aspect != fields.end() && (aspect->second == "N/A" || aspect->second == "0:1"))
        aspect->second = "1:1";
    return fields;
}

// Why a movie rebuilt from a damaged recovery file is not the recording's
// (`intact` the one rebuilt from the intact file), or a part of it when not
// `whole`; empty when it is.
std::string unlike(const Probe& rebuilt, const Probe& intact, bool whole = true)
{
    if (whole ? rebuilt.streams.size() != intact.streams.size() : rebuilt.streams.size() > intact.streams.size())
        return std::to_string(rebuilt.streams.size()) + " streams";
    for (const auto& [index, fields] : intact.streams) {
        const auto found = rebuilt.streams.find(index);
        if (found == rebuilt.streams.end() && !whole)
            continue;
        if (found == rebuilt.streams.end())
            return "no stream " + std::to_string(index);
        const std::map<std::string, std::string>& seen = found->second;
        if (squarePixels(seen) != squarePixels(fields)) {
            std::string text = "stream " + std::to_string(index) + ":";
            for (const auto& [key, value] : seen)
                text += " " + key + "=" + value;
            return text;
        }
        const std::string& base = fields.at("time_base");
        const double unit = 1.0 / std::stod(base.substr(base.find('/') + 1));
        const auto timesFound = rebuilt.times.find(index);
        if (timesFound == rebuilt.times.end())
            return "no packets in stream " + std::to_string(index);
        const std::vector<int64_t>& times = timesFound->second;
        for (size_t k = 0; k < times.size(); ++k) {
            if (times[k] < 0 || double(times[k]) * unit >= intact.duration)
                return "packet " + std::to_string(k) + " of stream " + std::to_string(index) + " at " +
                       std::to_string(double(times[k]) * unit) + " s, outside the recording's " +
                       std::to_string(intact.duration) + " s";
            if (k > 0 && times[k] <= times[k - 1])
                return "packet " + std::to_string(k) + " of stream " + std::to_string(index) + " at " +
                       std::to_string(double(times[k]) * unit) + " s, after one at " +
                       std::to_string(double(times[k - 1]) * unit) + " s";
        }
    }
    return std::string();
}

struct Ran {
    int exitCode;
    std::string err;
};

// movie-recover run on the files.
Ran recover(const std::string& recovery, const std::string& movie, const std::string& output)
{
    Ran r;
    r.exitCode = OstrelTest::runWithStatus(
        OstrelTest::builtProgram("movie-recover") + " " + OstrelTest::shellQuoted(recovery) + " " +
            OstrelTest::shellQuoted(movie) + " " + OstrelTest::shellQuoted(output) + " 2>&1 >/dev/null",
        &r.err);
    return r;
}

// movie-recover's rebuild in this process (a program started for each of a
// few hundred files would take most of the test's time under the
// sanitizers), with the exit code and message the program gives: 1 and the
// reason when it refuses, 3 when the movie holds less than the file
// describes, else 0.
Ran rebuild(const std::string& recovery, const std::string& movie, const std::string& output)
{
    try {
        return {MovieRecovery::rebuildMovie(recovery, movie, output).complete() ? 0 : 3, ""};
    } catch (const std::exception& e) {
        return {1, std::string("movie-recover: ") + e.what()};
    }
}

// Sample records of each kind (pictures, sound) in a recovery file, as far as
// it can be read.
std::pair<size_t, size_t> recordsIn(const std::string& path)
{
    std::pair<size_t, size_t> counts{0, 0};
    try {
        for (const MovieRecovery::TrackRecord& t : MovieRecovery::readRecoveryFile(path).tracks)
            (t.kind == MovieRecovery::TrackRecord::Kind::Video ? counts.first : counts.second) += t.samples.size();
    } catch (const std::exception&) {
    }
    return counts;
}

}  // namespace

TEST(RecoveryFlipsXvfb, AKilledRecordingsRecoveryFileWithAFlippedBitIsRefusedOrRebuildsTheRecording)
{
    if (!OstrelTest::XvfbServer::available() || !OstrelTest::PulseAudioServer::available())
        GTEST_SKIP() << "no Xvfb or no PulseAudio";
    OstrelTest::PulseAudioServer sound;
    OstrelTest::SineSource microphone(sound, "mic", 1000.0, 0.5);
    ASSERT_TRUE(microphone.ok());
    OstrelTest::XvfbServer display(320, 240);
    const OstrelTest::TempDir dir;
    const std::string recovery = dir.file("recovery"), out = dir.file("out");
    fs::create_directories(recovery);
    fs::create_directories(out);
    // A small screen region and the camera at ten pictures a second keep
    // the movies small; the microphone at 44100 Hz is stored as AAC.
    Child child({OstrelTest::builtProgram("quorbin"),
                 "--screen",
                 "-w",
                 "64",
                 "-h",
                 "48",
                 "-F",
                 "10",
                 "-f",
                 out,
                 "-n",
                 "rec",
                 "--recoveryDirectoryPath",
                 recovery,
                 "--videoDeviceName",
                 "test-pattern:10",
                 "--audioDeviceName",
                 "ALSA:pulse_source_mic",
                 "--audioSampleRate",
                 "44100"},
                {"DISPLAY=" + display.displayName(), "TMPDIR=" + dir.path()});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.send("prepare\nstart\n"));
    ASSERT_TRUE(child.waitForLine("%running")) << child.output();
    // Killed once both recovery files describe a second or so of pictures,
    // and the camera's some sound too.
    const std::string screenSide = recovery + "/screen.bif", cameraSide = recovery + "/camera.bif";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (
        (recordsIn(screenSide).first < 10 || recordsIn(cameraSide).first < 10 || recordsIn(cameraSide).second < 10) &&
        std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(kill(child.pid(), SIGKILL), 0);
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
    ASSERT_GE(recordsIn(cameraSide).second, 10u) << "the camera movie has no sound records";

    std::mt19937 seeded(20261217);
    for (const std::string name : {"screen", "camera"}) {
        SCOPED_TRACE(name);
        const std::string side = recovery + "/" + name + ".bif", movie = out + "/rec/" + name + ".mov";
        const std::string rebuilt = dir.file(name + "-rebuilt.mov"), damaged = dir.file(name + "-damaged.bif");
        const Ran whole = recover(side, movie, rebuilt);
        ASSERT_EQ(whole.exitCode, 0) << whole.err;
        const Probe intact = probe(rebuilt);
        ASSERT_EQ(intact.streams.size(), name == "screen" ? 1u : 2u);
        ASSERT_EQ(unlike(intact, intact), "");
        const std::string bytes = OstrelTest::readFile(side);
        int refused = 0, rebuiltWhole = 0;
        for (int n = 0; n < 150; ++n) {
            const size_t bit = seeded() % (bytes.size() * 8);
            SCOPED_TRACE("byte " + std::to_string(bit / 8) + " bit " + std::to_string(bit % 8));
            std::string flipped = bytes;
            flipped[bit / 8] = char(flipped[bit / 8] ^ (1 << (bit % 8)));
            OstrelTest::writeFile(damaged, flipped);
            fs::remove(rebuilt);
            const Ran r = rebuild(damaged, movie, rebuilt);
            if (r.exitCode == 1) {
                ++refused;
                EXPECT_EQ(r.err.rfind("movie-recover: " + damaged, 0), 0u) << r.err;
                EXPECT_FALSE(fs::exists(rebuilt)) << r.err;
                continue;
            }
            rebuiltWhole += r.exitCode == 0;
            EXPECT_EQ(unlike(probe(rebuilt), intact, r.exitCode == 0), "")
                << "exit code " << r.exitCode << " " << r.err;
        }
        // Flips that no check can see (in bytes that the rebuild does not
        // use, or low bits of times and sizes that still fit) rebuild; most
        // are refused.
        EXPECT_GT(refused, 0);
        EXPECT_GT(rebuiltWhole, 0);
    }
}
