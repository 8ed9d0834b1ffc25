// How the sound a server hands on is laid out on the recording's clock, with
// blocks made up in the test: dated exactly or with jitter, late, in bursts,
// repeating what came before, after a stall, from a device whose clock runs
// 0.2% apart, with dates that step; how the blocks are dated from the server's timing answers; and
// how the outputs' sounds are spliced at a change of the default output.
// Each frame carries its own place (a ramp), so every frame laid out tells
// which frame of the played sound it is.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/audio/SoundDating.h"
#include "platform/audio/SoundSplice.h"
#include "platform/audio/SoundTimeline.h"

using PlatformAudio::ClockReading;
using PlatformAudio::SoundDating;
using PlatformAudio::SoundSplice;
using PlatformAudio::SoundTimeline;

namespace {

constexpr double kRate = 44100.0;
// The played sound: frame p of it is 0.5 + 0.4 p / kPeriod (p modulo
// kPeriod), never near silence.
constexpr double kPeriod = 1 << 20;

float played(double p)
{
    return static_cast<float>(0.5 + 0.4 * std::fmod(p, kPeriod) / kPeriod);
}

// A reading of the clock `seconds` after its origin.
ClockReading reading(double seconds)
{
    return static_cast<ClockReading>(std::llround(seconds * 1e9));
}

// The frames laid out: their values and the grid frame of the first.
struct LaidOut {
    std::vector<float> values;
    int64_t start = -1;
    std::vector<std::pair<double, double>> gaps;
    unsigned long madeUpFrames = 0;  // silence in place of sound that never came

    SoundTimeline::Output output()
    {
        return [this](const float* frames, unsigned long count, int64_t index, bool madeUp) {
            if (madeUp)
                madeUpFrames += count;
            if (start < 0)
                start = index;
            // Each piece follows the one before on the grid.
            EXPECT_EQ(index, start + static_cast<int64_t>(values.size()));
            values.insert(values.end(), frames, frames + count);
        };
    }
    SoundTimeline::GapReport gapReport()
    {
        return [this](double at, double seconds) { gaps.emplace_back(at, seconds); };
    }
    double timeOf(size_t i) const { return static_cast<double>(start + static_cast<int64_t>(i)) / kRate; }
};

// A device that plays frames 0, 1, 2... from time `t0` at `rate` frames a
// second: the blocks it hands on, each dated by when its first frame was
// played, with `jitter` seconds of error either way.
struct Device {
    double t0 = 100.0;
    double rate = kRate;
    double jitter = 0.0;
    std::mt19937 random{7};
    double next = 0.0;  // the next frame

    // The next `count` frames and the date the server gives them.
    std::pair<std::vector<float>, double> block(unsigned long count)
    {
        std::vector<float> frames(count);
        for (unsigned long i = 0; i < count; ++i)
            frames[i] = played(next + static_cast<double>(i));
        std::uniform_real_distribution<double> error(-jitter, jitter);
        const double date = t0 + next / rate + (jitter > 0.0 ? error(random) : 0.0);
        next += static_cast<double>(count);
        return {frames, date};
    }
    // Where the device plays frame p.
    double playedAt(double p) const { return t0 + p / rate; }
};

// Which frame of the played sound a value laid out is (modulo kPeriod); -1
// for silence.
double placeOf(float value)
{
    return value < 0.25f ? -1.0 : (static_cast<double>(value) - 0.5) / 0.4 * kPeriod;
}

// What a dating hands on, kept in `dated`: each block's frames and the time
// its first was played.
SoundDating::Dated keptIn(std::vector<std::pair<unsigned long, double>>& dated)
{
    return [&dated](const float*, unsigned long frames, double first, double) { dated.emplace_back(frames, first); };
}

}  // namespace

TEST(SoundTimeline, BlocksDatedExactlyAreHandedOnUnchangedOnTheirGrid)
{
    LaidOut out;
    SoundTimeline timeline(1, kRate, out.output(), out.gapReport());
    Device device;
    std::mt19937 sizes(3);
    std::vector<float> sent;
    for (int i = 0; i < 300; ++i) {
        auto [frames, date] = device.block(1 + sizes() % 3000);
        sent.insert(sent.end(), frames.begin(), frames.end());
        timeline.add(frames.data(), frames.size(), date);
    }
    ASSERT_GT(out.values.size(), sent.size() - SoundTimeline::kTaps);
    for (size_t i = 0; i < out.values.size(); ++i)
        ASSERT_EQ(out.values[i], sent[i]) << i;
    EXPECT_EQ(out.start, 100 * 44100);
    EXPECT_TRUE(out.gaps.empty());
}

// Dates off by up to 3 ms either way (the server's answers), and a device
// clock 0.2% slow or fast over 150 s: every frame lies within 20 ms of where
// it was played, nothing is silence and nothing repeats or is left out, and
// the sound laid out ends within 50 ms of where the played sound ends. A
// device clock 0.5% or 0.7% apart, which resampling at 0.3% cannot follow: a
// few milliseconds are left out or repeated now and then (said once), so
// that every frame lies within 35 ms of where it was played (a screen frame
// at 30 frames a second) and the end within 50 ms.
struct Drift {
    const char* name;
    double rate;
    double jitter;
    // The timeline leaves out or repeats a few milliseconds now and then.
    bool catchesUp = false;
};

class SoundTimelineDrift : public testing::TestWithParam<Drift> {};

TEST_P(SoundTimelineDrift, EachFrameStaysWhereItWasPlayed)
{
    LaidOut out;
    std::vector<std::pair<double, double>> skews;
    SoundTimeline timeline(1, kRate, out.output(), out.gapReport(),
                           [&](double at, double seconds) { skews.emplace_back(at, seconds); });
    Device device;
    device.rate = GetParam().rate;
    device.jitter = GetParam().jitter;
    std::mt19937 sizes(5);
    while (device.next < 150.0 * device.rate) {
        auto [frames, date] = device.block(256 + sizes() % 4000);
        timeline.add(frames.data(), frames.size(), date);
    }
    EXPECT_TRUE(out.gaps.empty());
    double worst = 0.0, previous = -1.0, largestStep = 0.0;
    size_t silent = 0, backwards = 0, skips = 0;
    for (size_t i = 0; i < out.values.size(); i += 7) {
        // Beside the ramp's wrap the resampling rings.
        const double expected = device.rate * (out.timeOf(i) - device.t0);
        const double place = std::fmod(expected, kPeriod);
        if (place < 2000.0 || place > kPeriod - 2000.0) {
            previous = -1.0;
            continue;
        }
        const double p = placeOf(out.values[i]);
        if (p < 0.0) {
            ++silent;
            continue;
        }
        // p is frame p of the sound modulo the period: the nearest in time.
        const double whole = p + kPeriod * std::round((expected - p) / kPeriod);
        worst = std::max(worst, std::fabs(device.playedAt(whole) - out.timeOf(i)));
        if (previous >= 0.0 && whole < previous)
            ++backwards;
        if (previous >= 0.0 && whole - previous > 7.0 * 1.02 + 2.0)
            ++skips;
        if (previous >= 0.0)
            largestStep = std::max(largestStep, std::fabs(whole - previous - 7.0 * device.rate / kRate));
        previous = whole;
    }
    EXPECT_EQ(silent, 0u);
    const double played = device.next / device.rate;
    EXPECT_NEAR(out.timeOf(out.values.size()) - device.t0, played, 0.05);
    if (!GetParam().catchesUp) {
        EXPECT_LT(worst, 0.02);
        EXPECT_EQ(backwards, 0u);
        EXPECT_EQ(skips, 0u);
        EXPECT_TRUE(skews.empty());
        return;
    }
    EXPECT_LT(worst, 0.035);
    // Each catching up leaves out or repeats less than 35 ms.
    EXPECT_LT(largestStep, 0.035 * kRate);
    ASSERT_EQ(skews.size(), 1u);
    EXPECT_EQ(skews[0].second > 0.0, device.rate > kRate);
}

INSTANTIATE_TEST_SUITE_P(Clocks, SoundTimelineDrift,
                         testing::Values(Drift{"Exact", kRate, 0.003}, Drift{"Slow", kRate * 0.998, 0.003},
                                         Drift{"Fast", kRate * 1.002, 0.003},
                                         Drift{"HalfAPercentSlow", kRate * 0.995, 0.003, true},
                                         Drift{"HalfAPercentFast", kRate * 1.005, 0.003, true},
                                         Drift{"SevenTenthsOfAPercentFast", kRate * 1.007, 0.003, true}),
                         [](const testing::TestParamInfo<Drift>& info) { return std::string(info.param.name); });

// What the server hands on late, twice, after a stall or misdated lies
// where it was played: a stall is silence, said once; a block of the past
// (a device's recent past, handed on when a stream joins it) and a lone
// misdated block take nothing away and repeat nothing.
TEST(SoundTimeline, AStallIsSilenceSaidOnceAndBlocksOfThePastOrMisdatedRepeatNothing)
{
    LaidOut out;
    SoundTimeline timeline(1, kRate, out.output(), out.gapReport());
    Device device;
    auto send = [&](unsigned long count, double shift = 0.0) {
        auto [frames, date] = device.block(count);
        timeline.add(frames.data(), frames.size(), date + shift);
    };
    for (int i = 0; i < 40; ++i)
        send(441);  // 0.4 s
    // 0.3 s of the past once more, as silence: left out.
    timeline.add(nullptr, 13230, device.playedAt(device.next) - 0.3);
    for (int i = 0; i < 40; ++i)
        send(441);  // to 0.8 s
    // One block dated 100 ms late, the next ones on time again.
    send(441, 0.1);
    for (int i = 0; i < 40; ++i)
        send(441);  // to 1.21 s
    // A stall of 1.5 s: nothing was played then.
    device.t0 += 1.5;
    for (int i = 0; i < 60; ++i)
        send(441);
    ASSERT_EQ(out.gaps.size(), 1u);
    EXPECT_NEAR(out.gaps[0].second, 1.5, 0.01);
    EXPECT_NEAR(out.gaps[0].first, 100.0 + 1.21, 0.01);
    // Every frame lies where it was played; the stall is silence.
    size_t silent = 0;
    double previous = -1.0;
    for (size_t i = 0; i < out.values.size(); ++i) {
        const double p = placeOf(out.values[i]);
        if (p < 0.0) {
            ++silent;
            continue;
        }
        const double playedAt = p < 1.21 * kRate - 0.5 ? 100.0 + p / kRate : device.playedAt(p);
        ASSERT_NEAR(playedAt, out.timeOf(i), 0.002) << i;
        ASSERT_GT(p, previous) << i;
        previous = p;
    }
    EXPECT_NEAR(static_cast<double>(silent) / kRate, 1.5, 0.01);
}

// The dates step by a few milliseconds for good (a sink that rewinds as a
// stream starts to play to it moves its monitor's count): the sound goes on
// without a break, its pitch within 0.3% of what was played throughout, and
// reaches its new place within a few seconds.
TEST(SoundTimeline, DatesThatStepAFewMillisecondsKeepThePitch)
{
    for (const double step : {-0.016, -0.008, 0.004, 0.008, 0.016}) {
        SCOPED_TRACE(step);
        LaidOut out;
        SoundTimeline timeline(1, kRate, out.output(), out.gapReport());
        Device device;
        std::mt19937 sizes(3);
        while (device.next < 10.0 * kRate) {
            if (device.next >= kRate && device.t0 == 100.0)
                device.t0 += step;
            auto [frames, date] = device.block(200 + sizes() % 1000);
            timeline.add(frames.data(), frames.size(), date);
        }
        EXPECT_TRUE(out.gaps.empty());
        // Each 10 ms laid out holds 10 ms of what was played, give or take
        // 0.3% (and a frame the window's ends may round).
        const size_t window = 441;
        double worst = 0.0;
        for (size_t i = 0; i + window < out.values.size(); i += window) {
            const double from = placeOf(out.values[i]), to = placeOf(out.values[i + window]);
            ASSERT_GE(from, 0.0) << i;
            ASSERT_GE(to, 0.0) << i;
            worst = std::max(worst, std::fabs((to - from) / window - 1.0));
        }
        EXPECT_LT(worst, 0.003 + 1.0 / window);
        // The last second lies where it was played.
        const size_t last = out.values.size() - 1;
        EXPECT_NEAR(device.playedAt(placeOf(out.values[last])), out.timeOf(last), 0.002);
    }
}

TEST(SoundDating, BlocksAreDatedByTheAnswerThatFollowsThemUnlessTheirArrivalSaysOtherwise)
{
    std::vector<std::pair<unsigned long, double>> dated;
    SoundDating dating(kRate, 1, 0, keptIn(dated));
    const std::vector<float> frames(4410, 0.5f);
    // Three blocks come at once at 10.0; the server says it had handed on
    // frame 13230 at 9.99 (played then).
    for (int i = 0; i < 3; ++i)
        dating.received(frames.data(), 4410, reading(10.0));
    EXPECT_TRUE(dating.holding());
    dating.asked(reading(10.0));
    SoundDating::Answer answer;
    answer.valid = true;
    answer.handedOn = 13230;
    answer.playedAt = reading(9.99);
    answer.nextRead = 13230;
    dating.answered(answer, reading(10.001));
    ASSERT_EQ(dated.size(), 3u);
    EXPECT_NEAR(dated[0].second, 9.69, 1e-9);
    EXPECT_NEAR(dated[2].second, 9.89, 1e-9);
    EXPECT_FALSE(dating.holding());
    // An answer whose count no longer matches (played 4 s after it
    // arrived): the block goes on from the one before.
    dating.received(frames.data(), 4410, reading(10.1));
    dating.asked(reading(10.1));
    answer.handedOn = 0;
    answer.nextRead = -1;
    dating.answered(answer, reading(10.101));
    ASSERT_EQ(dated.size(), 4u);
    EXPECT_NEAR(dated[3].second, 9.99, 1e-9);
    EXPECT_EQ(dating.heldUntil(), 0.0);
    // The reader's own thread was busy for a second: the block and the
    // answer, which the server made at once, are read late. No stall: the
    // block keeps the answer's date.
    dating.received(frames.data(), 4410, reading(11.15));
    dating.asked(reading(10.15));
    answer.handedOn = 4 * 4410;
    answer.nextRead = 4 * 4410;
    answer.playedAt = reading(10.19);
    answer.madeAtKnown = true;
    answer.madeAt = reading(10.151);
    dating.answered(answer, reading(11.2));
    ASSERT_EQ(dated.size(), 5u);
    EXPECT_NEAR(dated[4].second, 10.09, 1e-9);
    EXPECT_EQ(dating.heldUntil(), 0.0);
    dated.pop_back();
    // Three blocks read a moment apart, with no answer to date them: one
    // after the other, the last ending as it arrived less the usual delay
    // (10 ms, that of the blocks before).
    for (int i = 0; i < 3; ++i)
        dating.received(frames.data(), 4410, reading(10.3 + 0.0001 * i));
    dating.asked(reading(10.3002));
    dating.answered(SoundDating::Answer{}, reading(10.3003));
    ASSERT_EQ(dated.size(), 7u);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(dated[4 + i].second, 10.3002 - 0.01 - 0.1 * (3 - i), 1e-9) << i;
}

// A server held up for 30 s: its answer comes late, and it hands on at once
// what it played meanwhile, dated within the stall: left out, so the stall is
// silence; what it plays afterwards keeps its date.
TEST(SoundDating, WhatAHeldUpServerHandsOnAtOnceWhenItGoesOnIsLeftOut)
{
    std::vector<std::pair<unsigned long, double>> dated;
    SoundDating dating(kRate, 1, 0, keptIn(dated));
    const std::vector<float> frames(44100, 0.5f);
    dating.asked(reading(20.0));
    // 30 s later: 10 s of the backlog, dated before 50, then a second of
    // sound played from 50 on.
    for (int i = 0; i < 10; ++i)
        dating.received(frames.data(), 44100, reading(50.0));
    dating.received(frames.data(), 44100, reading(51.0));
    SoundDating::Answer answer;
    answer.valid = true;
    answer.handedOn = 11 * 44100;
    answer.playedAt = reading(51.0);
    answer.nextRead = 11 * 44100;
    dating.answered(answer, reading(51.0));
    EXPECT_DOUBLE_EQ(dating.heldUntil(), 50.0);
    ASSERT_EQ(dated.size(), 1u);
    EXPECT_EQ(dated[0].first, 44100u);
    EXPECT_NEAR(dated[0].second, 50.0, 1e-9);
}

// PipeWire's service held up for 30 s: when it goes on it hands on, within
// 0.4 s, the 26 s it would have played meanwhile, in single blocks and 0.4 s
// at a time, with answers that date each block 0.2 s before it arrived; from then on its answers' counts
// contradict each other (it says it handed on less than was read, which
// dates each block 0.2 s in the future). Only as much as can have been played
// since the stall ended is kept of the backlog, and what is played
// afterwards is dated by its arrival less the usual delay, as before the
// stall: the backlog's dates teach nothing.
TEST(SoundDating, ABacklogDatedAfterTheStallIsLeftOutAndAnswersThatContradictThemselvesDateNothing)
{
    std::vector<std::pair<unsigned long, double>> dated;
    SoundDating dating(kRate, 1, 0, keptIn(dated));
    const std::vector<float> frames(441, 0.5f);
    int64_t read = 0;
    SoundDating::Answer answer;
    answer.valid = true;
    // `count` blocks of 10 ms arriving at once, then an answer; `ahead`
    // frames read beyond what the answer says was handed on.
    const auto block = [&](double at, double playedAt, int64_t ahead, int count = 1) {
        for (int i = 0; i < count; ++i)
            dating.received(frames.data(), 441, reading(at));
        read += 441 * count;
        answer.handedOn = read - ahead;
        answer.nextRead = read;
        answer.playedAt = reading(playedAt);
        dating.answered(answer, reading(at));
        dating.asked(reading(at));
    };
    for (int i = 0; i < 1000; ++i)
        block(10.0 + i * 0.01, 10.0 + i * 0.01 - 0.005, 0);
    // Held up from 20 to 50 s.
    dating.asked(reading(20.0));
    dated.clear();
    // Block by block for 0.2 s, then 40 blocks at a time.
    for (int i = 0; i < 1300; ++i) {
        const double at = 50.0 + 0.2 * i / 1300;
        block(at, at - 0.2, 0);
    }
    for (int i = 0; i < 33; ++i) {
        const double at = 50.2 + 0.006 * i;
        block(at, at - 0.2, 0, 40);
    }
    EXPECT_DOUBLE_EQ(dating.heldUntil(), 50.0);
    unsigned long kept = 0;
    for (const auto& [count, first] : dated) {
        kept += count;
        EXPECT_GE(first, 50.0 - 1e-9);
    }
    EXPECT_LE(static_cast<double>(kept) / kRate, 0.05);
    dated.clear();
    for (int i = 1; i <= 300; ++i) {
        const double at = 50.4 + i * 0.01;
        block(at, at - 0.005, static_cast<int64_t>(0.2 * kRate));
        ASSERT_EQ(dated.size(), static_cast<size_t>(i));
        EXPECT_NEAR(dated.back().second, at - 0.01 - 0.005, 0.001) << "block " << i;
    }
}

// A source that hands its sound on two seconds at a time (a virtual
// microphone of PulseAudio): the server is held up for six and a half
// seconds, then hands on at once what the source made up meanwhile, dated
// before the stall ended; two seconds later the next block comes, the
// reader's busy thread reading it in two parts 8 ms apart. That block was
// played after the stall and is kept whole, as is the one after it.
TEST(SoundDating, AfterAStallASourceThatHandsOnSecondsAtATimeKeepsAllItPlaysAlsoWhenABlockComesInParts)
{
    std::vector<std::pair<unsigned long, double>> dated;
    SoundDating dating(kRate, 1, 0, keptIn(dated));
    const std::vector<float> frames(static_cast<size_t>(8 * kRate), 0.5f);
    int64_t read = 0;
    // The frames played from `from` to `to` (the source plays frame 0 at
    // 100 s) arrive at `at`.
    const auto arrive = [&](double from, double to, double at) {
        const auto first = static_cast<int64_t>(std::llround((from - 100.0) * kRate));
        const auto end = static_cast<int64_t>(std::llround((to - 100.0) * kRate));
        ASSERT_EQ(first, read);
        dating.received(frames.data(), static_cast<unsigned long>(end - first), reading(at));
        read = end;
    };
    const auto answer = [&](double at) {
        SoundDating::Answer a;
        a.valid = true;
        a.handedOn = read;
        a.nextRead = read;
        a.playedAt = reading(100.0 + static_cast<double>(read) / kRate);
        a.madeAtKnown = true;
        a.madeAt = reading(at);
        dating.answered(a, reading(at));
    };
    for (double t = 102.0; t < 105.0; t += 2.0) {
        arrive(t - 2.0, t, t + 0.01);
        dating.asked(reading(t + 0.01));
        answer(t + 0.012);
    }
    // Held up from 104.5 to 111.003 s; what the source made up meanwhile
    // comes in parts.
    dating.asked(reading(104.5));
    for (int i = 0; i < 7; ++i)
        arrive(104.0 + i, 105.0 + i - (i == 6 ? 0.01 : 0.0), 111.01 + 0.004 * i);
    answer(111.003);
    EXPECT_DOUBLE_EQ(dating.heldUntil(), 111.003);
    dated.clear();
    arrive(110.99, 111.3, 112.993);
    dating.asked(reading(112.993));
    answer(112.994);
    arrive(111.3, 112.99, 113.001);
    dating.asked(reading(113.001));
    answer(113.002);
    arrive(112.99, 114.99, 114.993);
    dating.asked(reading(114.993));
    answer(114.994);
    ASSERT_FALSE(dated.empty());
    EXPECT_NEAR(dated.front().second, 111.003, 1.0 / kRate);
    double end = dated.front().second;
    for (const auto& [count, first] : dated) {
        EXPECT_NEAR(first, end, 1e-6);
        end = first + static_cast<double>(count) / kRate;
    }
    EXPECT_NEAR(end, 114.99, 1e-6);
}

TEST(SoundSplice, EachMomentHoldsTheOutputThatWasTheDefaultThenAndAChangeOnItsWayHoldsItBack)
{
    std::vector<float> out;
    int64_t first = -1;
    SoundSplice splice(1, [&](const float* frames, unsigned long count, int64_t at) {
        if (first < 0)
            first = at;
        out.insert(out.end(), frames, frames + count);
    });
    const std::vector<float> speakers(44100, 1.0f), headphones(44100, 2.0f);
    splice.defaultChanged("speakers", 0);
    // Nothing before the default output has laid its sound out.
    splice.laidOut("headphones", 0, headphones.data(), 44100);
    EXPECT_TRUE(out.empty());
    // A change heard at 0.5 s (frame 22050) holds back what lies from there on.
    splice.hold(22050);
    splice.laidOut("speakers", 0, speakers.data(), 44100);
    EXPECT_EQ(out.size(), 22050u);
    splice.defaultChanged("headphones", 22050);
    ASSERT_EQ(out.size(), 44100u);
    EXPECT_EQ(out[22049], 1.0f);
    EXPECT_EQ(out[22050], 2.0f);
    EXPECT_EQ(first, 0);
    // Headphones gone: silence after what it laid out; a suspended output
    // plays nothing.
    splice.hold(66150);
    splice.silentUntil("headphones", 70560);
    EXPECT_EQ(out.size(), 66150u);
    splice.defaultChanged("speakers", 66150);
    EXPECT_EQ(out.size(), 66150u);
    EXPECT_EQ(out[50000], 0.0f);
    splice.silentUntil("speakers", 88200);
    EXPECT_EQ(out.size(), 88200u);
    EXPECT_EQ(out[80000], 0.0f);
}

namespace {

// Two outputs' monitors read, dated, laid out and spliced as a recording
// stream does it, with the clock reading `base` seconds at the stream's
// origin: each output plays its own sound (frame p of it is played at
// 0.1 + p / 44100 s), handed on in blocks of 12 ms that arrive 5 to 15 ms
// late, each followed by the server's timing answer; the default output
// changes from the speakers to the headphones at 1 s. The frames handed on
// and the grid frame of the first.
std::pair<std::vector<float>, int64_t> spliceTwoOutputs(double base)
{
    const ClockReading origin = static_cast<ClockReading>(std::llround(base * 1e9));
    const auto clock = [&](double seconds) { return origin + reading(seconds); };
    std::vector<float> handedOn;
    int64_t first = -1;
    SoundSplice splice(1, [&](const float* frames, unsigned long count, int64_t index) {
        if (first < 0)
            first = index;
        EXPECT_EQ(index, first + static_cast<int64_t>(handedOn.size()));
        handedOn.insert(handedOn.end(), frames, frames + count);
    });
    splice.defaultChanged("speakers", 0);
    struct Output {
        std::string name;
        double offset;  // of its sound's values
        std::unique_ptr<SoundDating> dating;
        std::unique_ptr<SoundTimeline> timeline;
        int64_t next = 0;
    };
    std::vector<Output> outputs(2);
    outputs[0].name = "speakers";
    outputs[1].name = "headphones";
    outputs[1].offset = kPeriod / 2;
    for (Output& output : outputs) {
        Output* o = &output;
        o->timeline = std::make_unique<SoundTimeline>(
            1, kRate, [&splice, o](const float* frames, unsigned long count, int64_t index, bool madeUp) {
                splice.laidOut(o->name, index, frames, count, madeUp);
            });
        o->dating = std::make_unique<SoundDating>(
            kRate, 1, origin, [o](const float* samples, unsigned long frames, double at, double waited) {
                o->timeline->add(samples, frames, at, waited);
            });
    }
    std::mt19937 random(11);
    std::uniform_real_distribution<double> late(0.005, 0.015);
    const unsigned long block = 529;
    for (int i = 0; i < 250; ++i) {
        for (Output& o : outputs) {
            std::vector<float> frames(block);
            for (unsigned long j = 0; j < block; ++j)
                frames[j] = played(o.offset + static_cast<double>(o.next + static_cast<int64_t>(j)));
            const double playedAt = 0.1 + static_cast<double>(o.next) / kRate;
            const double arrived = playedAt + static_cast<double>(block) / kRate + late(random);
            o.dating->received(frames.data(), block, clock(arrived));
            o.next += static_cast<int64_t>(block);
            o.dating->asked(clock(arrived));
            SoundDating::Answer answer;
            answer.valid = true;
            answer.handedOn = o.next;
            answer.nextRead = o.next;
            answer.playedAt = clock(0.1 + static_cast<double>(o.next) / kRate);
            answer.madeAtKnown = true;
            answer.madeAt = clock(arrived + 0.0005);
            o.dating->answered(answer, clock(arrived + 0.001));
        }
        if (i == 80)
            splice.hold(PlatformAudio::frameAtOrAfter(0.99, kRate));
        if (i == 85)
            splice.defaultChanged("headphones", PlatformAudio::frameAtOrAfter(1.0, kRate));
    }
    return {handedOn, first};
}

}  // namespace

// However long the machine has been up (the monotonic clock reads from
// nothing to three years at the stream's start), the same frames are laid
// out and spliced, each at the same place: every frame of each output in
// turn, none twice and none left out.
TEST(SoundLayoutClock, TheFramesDoNotDependOnWhereTheClockStands)
{
    const auto [reference, first] = spliceTwoOutputs(0.0);
    ASSERT_GT(reference.size(), static_cast<size_t>(2.5 * kRate));
    // After the silence before the first sound, each frame goes on from
    // the one before (a float tells a frame's place to a fraction of a
    // frame), but at the switch.
    size_t switches = 0, silent = 0;
    for (size_t i = 1; i < reference.size(); ++i) {
        if (placeOf(reference[i]) < 0.0) {
            ++silent;
            continue;
        }
        const double step = placeOf(reference[i]) - placeOf(reference[i - 1]);
        if (placeOf(reference[i - 1]) >= 0.0 && std::fabs(step - 1.0) > 0.5)
            ++switches;
    }
    EXPECT_EQ(switches, 1u);
    EXPECT_LE(silent, static_cast<size_t>(0.1 * kRate));
    for (const double base : {1e5, 1e6, 1e7, 1e8}) {
        SCOPED_TRACE(base);
        const auto [frames, start] = spliceTwoOutputs(base);
        EXPECT_EQ(start, first);
        ASSERT_EQ(frames.size(), reference.size());
        size_t differ = 0;
        for (size_t i = 0; i < frames.size(); ++i)
            differ += frames[i] != reference[i] ? 1 : 0;
        EXPECT_EQ(differ, 0u);
    }
}

// Blocks of 12 ms that come 12 ms apart, until the dates jump 60 ms later
// for good: when the blocks also came that much later (the server handed
// nothing on meanwhile), 60 ms of silence stand in place of sound that never
// came; when they came as soon as the ones before, the dates are wrong (sound
// that goes on from other sound cannot have been played after a silence
// longer than the wait for it), and the sound goes on without a break.
TEST(SoundTimeline, DatesThatJumpLaterSilenceOnlyWhatTheServerHeldBack)
{
    for (const bool heldBack : {true, false}) {
        SCOPED_TRACE(heldBack ? "held back" : "misdated");
        LaidOut out;
        SoundTimeline timeline(1, kRate, out.output(), out.gapReport());
        Device device;
        const unsigned long block = 529;
        for (int i = 0; i < 400; ++i) {
            if (i == 200)
                device.t0 += 0.06;
            auto [frames, date] = device.block(block);
            const double waited = static_cast<double>(block) / kRate + (i == 200 && heldBack ? 0.06 : 0.0);
            timeline.add(frames.data(), frames.size(), date, waited);
        }
        EXPECT_NEAR(static_cast<double>(out.madeUpFrames) / kRate, heldBack ? 0.06 : 0.0, 0.002);
        // Each frame goes on from the one before (within what a float tells
        // of a frame's place, resampled), but for the silence.
        size_t silent = 0, breaks = 0;
        double previous = -1.0;
        for (size_t i = 0; i < out.values.size(); ++i) {
            const double p = placeOf(out.values[i]);
            if (p < 0.0) {
                ++silent;
                continue;
            }
            if (previous >= 0.0 && std::fabs(p - previous - 1.0) > 2.0)
                ++breaks;
            previous = p;
        }
        EXPECT_EQ(breaks, 0u);
        EXPECT_NEAR(static_cast<double>(silent) / kRate, heldBack ? 0.06 : 0.0, 0.002);
    }
}

// After a stall, the first blocks of the sound are dated 0.2 s too early (a
// server that has just gone on), the blocks after them right, each coming as
// soon as the one before: the run begun after the stall lay early, and the
// sound moves to where the right dates say within a quarter of a second of
// sound. The same jump in a run that has held its place for seconds is the
// dates' fault (see above).
TEST(SoundTimeline, ARunBegunAfterAStallThatTheBlocksAfterItsFirstSayLiesEarlyMoves)
{
    LaidOut out;
    SoundTimeline timeline(1, kRate, out.output(), out.gapReport());
    Device device;
    const unsigned long block = 529;
    const double blockSeconds = static_cast<double>(block) / kRate;
    for (int i = 0; i < 400; ++i) {
        if (i == 100)
            device.t0 += 30.0;
        auto [frames, date] = device.block(block);
        const bool early = i >= 100 && i < 112;
        timeline.add(frames.data(), frames.size(), early ? date - 0.2 : date, i == 100 ? 30.0 : blockSeconds);
    }
    const size_t from = static_cast<size_t>((device.playedAt(100 * block) - out.timeOf(0) + 0.4) * kRate);
    ASSERT_GT(out.values.size(), from + static_cast<size_t>(3 * kRate));
    for (size_t i = from; i < out.values.size(); i += static_cast<size_t>(0.1 * kRate)) {
        const double p = placeOf(out.values[i]);
        ASSERT_GE(p, 0.0) << out.timeOf(i);
        EXPECT_NEAR(device.playedAt(p), out.timeOf(i), 0.002) << out.timeOf(i);
    }
}

// A stream that hands its sound on in short pieces (an output's monitor) and
// then nothing for a second, though its answers come on time, was held up:
// what it hands on at once when it goes on, dated before then, was never
// heard and is left out; what it plays afterwards keeps its date.
TEST(SoundDating, AMonitorThatHandsNothingOnForASecondWasHeldUp)
{
    std::vector<std::pair<unsigned long, double>> dated;
    SoundDating dating(kRate, 1, 0, keptIn(dated), true);
    const std::vector<float> frames(441, 0.5f);
    int64_t read = 0;
    const auto block = [&](double at, double playedAt) {
        dating.received(frames.data(), 441, reading(at));
        read += 441;
        SoundDating::Answer answer;
        answer.valid = true;
        answer.handedOn = read;
        answer.nextRead = read;
        answer.playedAt = reading(playedAt);
        dating.asked(reading(at));
        dating.answered(answer, reading(at + 0.0005));
    };
    for (int i = 1; i <= 100; ++i)
        block(10.0 + 0.01 * i, 10.0 + 0.01 * i - 0.002);
    dated.clear();
    // Nothing from 11.0 to 12.0; then 0.3 s at once, dated as if played
    // before 12.0, then on as before.
    for (int i = 1; i <= 30; ++i)
        block(12.0, 11.7 + 0.01 * i - 0.002);
    for (int i = 1; i <= 10; ++i)
        block(12.0 + 0.01 * i, 12.0 + 0.01 * i - 0.002);
    EXPECT_NEAR(dating.heldUntil(), 12.0, 1e-9);
    double kept = 0.0;
    for (const auto& [count, first] : dated) {
        EXPECT_GE(first, 12.0 - 0.0021);
        kept += static_cast<double>(count) / kRate;
    }
    EXPECT_NEAR(kept, 0.1, 0.011);
}

// After a stall a monitor hands its pieces on as they are played again, then,
// a moment later, half a second at once (a backlog the server still held),
// with no answer that dates it. The whole flood is left out: its first
// pieces, which came before it brought more than the time allows, would
// otherwise be dated back from its end, on top of sound already placed.
TEST(SoundDating, AFloodAfterAStallIsLeftOutFromItsFirstPiece)
{
    std::vector<std::pair<unsigned long, double>> dated;
    SoundDating dating(kRate, 1, 0, keptIn(dated), true);
    const std::vector<float> frames(441, 0.5f);
    int64_t read = 0;
    const auto answer = [&](double at, double playedAt, bool valid) {
        SoundDating::Answer said;
        said.valid = valid;
        said.handedOn = read;
        said.nextRead = read;
        said.playedAt = reading(playedAt);
        dating.asked(reading(at));
        dating.answered(said, reading(at + 0.0005));
    };
    const auto block = [&](double at) {
        dating.received(frames.data(), 441, reading(at));
        read += 441;
        answer(at, at - 0.002, true);
    };
    for (int i = 1; i <= 100; ++i)
        block(10.0 + 0.01 * i);
    dated.clear();
    // Nothing from 11.0 to 12.0; then on as before, and at 12.6 a flood of
    // 48 pieces within a millisecond, dated by nothing.
    for (int i = 0; i < 60; ++i)
        block(12.0 + 0.01 * i);
    for (int i = 0; i < 48; ++i) {
        dating.received(frames.data(), 441, reading(12.6 + 0.00002 * i));
        read += 441;
    }
    answer(12.601, 0.0, false);
    for (int i = 1; i <= 20; ++i)
        block(12.601 + 0.01 * i);
    ASSERT_NEAR(dating.heldUntil(), 12.0, 1e-9);
    double kept = 0.0, end = 0.0;
    for (const auto& [count, first] : dated) {
        EXPECT_GE(first, end - 0.002) << "a piece placed on top of the one before it";
        end = first + static_cast<double>(count) / kRate;
        kept += static_cast<double>(count) / kRate;
    }
    // All but the flood, less what the first piece after the stall brought
    // from before its end.
    EXPECT_NEAR(kept, 0.8 - 0.012, 0.002);
}

// Silence the default output's timeline laid out in place of sound that never
// came is said once, with its length, as it is handed on; silence an output
// handed on itself, or that of an output that is not the default, is not.
TEST(SoundSplice, SilenceInPlaceOfSoundThatNeverCameIsSaidOnceWithItsLength)
{
    std::vector<std::pair<int64_t, int64_t>> said;
    unsigned long handedOn = 0;
    SoundSplice splice(
        1, [&](const float*, unsigned long count, int64_t) { handedOn += count; },
        [&](int64_t index, int64_t frames) { said.emplace_back(index, frames); }, 22050);
    splice.defaultChanged("speakers", 0);
    const std::vector<float> sound(44100, 0.5f), silence(44100, 0.0f);
    splice.laidOut("headphones", 0, silence.data(), 44100, true);
    splice.laidOut("speakers", 0, sound.data(), 44100);
    splice.laidOut("speakers", 44100, silence.data(), 44100);        // the output's own
    splice.laidOut("speakers", 88200, silence.data(), 30000, true);  // 0.68 s
    splice.laidOut("speakers", 118200, silence.data(), 10000, true);
    EXPECT_TRUE(said.empty());  // told once it has ended
    splice.laidOut("speakers", 128200, sound.data(), 1000);
    splice.laidOut("speakers", 129200, silence.data(), 20000, true);  // too short to say
    splice.laidOut("speakers", 149200, sound.data(), 1000);
    EXPECT_EQ(handedOn, 150200u);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], std::make_pair(int64_t{88200}, int64_t{40000}));
}

// The server tells of a change of the default output a tenth of a second
// after the sound moved from the speakers to the headphones: the change
// counts from where the speakers went silent, as the headphones had the
// sound since, so nothing of it is lost; when the speakers played on (another
// program's sound), it counts from where it was told.
TEST(SoundSplice, AChangeToldLateCountsFromWhereTheSoundMoved)
{
    for (const bool speakersPlayOn : {false, true}) {
        SCOPED_TRACE(speakersPlayOn ? "the speakers play on" : "the sound moved");
        std::vector<float> out;
        SoundSplice splice(1, [&](const float* frames, unsigned long count, int64_t) {
            out.insert(out.end(), frames, frames + count);
        });
        splice.defaultChanged("speakers", 0);
        // What came in the 0.15 s before the change was told is not handed
        // on yet.
        splice.setHorizon(22050 - 6615);
        std::vector<float> speakers(44100, 0.5f), headphones(44100, 0.0f);
        for (size_t i = 17640; i < 44100; ++i) {
            speakers[i] = speakersPlayOn ? 0.25f : 0.0f;
            headphones[i] = 0.75f;
        }
        splice.laidOut("speakers", 0, speakers.data(), 44100);
        splice.laidOut("headphones", 0, headphones.data(), 44100);
        splice.hold(22050);
        splice.defaultChanged("headphones", 22050);
        splice.setHorizon(44100);
        ASSERT_EQ(out.size(), 44100u);
        const size_t moved = speakersPlayOn ? 22050 : 17640;
        EXPECT_EQ(out[moved - 1], speakersPlayOn ? 0.25f : 0.5f);
        EXPECT_EQ(out[moved], 0.75f);
    }
}
