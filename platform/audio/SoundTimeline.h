// Lays the sound a stream hands on out on the recording's clock.
//
// A sound server hands a stream's sound on in blocks, each dated by when its
// first frame was played (or captured). The blocks come late and in bursts;
// some repeat what came before (a stream that moves to another device is
// handed that device's recent past), some follow a stretch that never came
// (a switch of device, a server that was held up); and the device's clock
// may run a little faster or slower than the recording's. The timeline makes
// of them one even stream of frames at the nominal rate on the recording's
// clock, on a grid of frames at k / rate (the times are seconds since the
// stream's origin, see SoundClock.h; the frames are handed on by their grid
// frame k, so that no frame's place is ever worked out again from a time):
// - a block dated within kJumpSeconds of where the sound before it ends goes
//   on from it. The small differences (the dates' jitter, a device clock
//   that runs apart) are evened out by resampling, never more than
//   kMostStretch faster or slower, so that the sound keeps its place without
//   a click and without silence made up; a device clock that runs further
//   apart than that is followed by leaving out or repeating a few
//   milliseconds of its sound now and then (kMostBehind), cross-faded where
//   the sound is quiet, so that the sound keeps its place however long it
//   lasts;
// - a block dated further off starts a run of its own, laid out where the
//   middle of the dates of its first few blocks says (a single block's date
//   may be off): after a stretch of silence when that is later, and with
//   what lies before the sound laid out so far left out when it is earlier.
//   A block dated later than the sound before it ends, though it came as
//   soon as the ones before (nothing was held up for that long), is
//   misdated: sound that follows on from other sound cannot have been
//   played after a silence that took longer than the wait for it;
// - blocks whose dates jump while the block after them goes on from the
//   sound before them are taken for misdated ones and go on from that sound
//   too.
// Frames are laid out as soon as the few frames after them that the
// resampling needs are known, or the block after them shows that nothing
// else came for them.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace PlatformAudio {

class SoundTimeline {
public:
    // Frames laid out (interleaved floats), the first at grid frame `index`;
    // `madeUp`: silence that stands for sound that never came (else sound
    // handed on, or the silence before a stream's first sound).
    using Output = std::function<void(const float* frames, unsigned long count, int64_t index, bool madeUp)>;
    // Silence of `seconds` (at least kSaidGapSeconds) stands from `at` on in
    // place of sound that never came.
    using GapReport = std::function<void(double at, double seconds)>;
    // The sound's clock runs too far apart from the recording's to be
    // evened out by resampling: a few milliseconds (`seconds`; below zero:
    // repeated) are left out at `at`. Told at the first time only.
    using SkewReport = std::function<void(double at, double seconds)>;

    // A block dated this far from where the sound before it ends starts a
    // run of its own.
    static constexpr double kJumpSeconds = 0.02;
    // The most the resampling runs faster or slower than the nominal rate:
    // a pitch 0.3% off is not heard, and it keeps up with a device clock
    // many times further off than a sound card's. Dates that step by a few
    // milliseconds (a sink that rewinds as a stream starts to play to it)
    // are evened out within seconds.
    static constexpr double kMostStretch = 0.003;
    // How quickly the laying out follows the dates: a difference is halved
    // in this many seconds of sound.
    static constexpr double kFollowSeconds = 0.7;
    // A run starts at the middle of the dates of its first blocks, as many
    // as hold this much sound.
    static constexpr double kSettlingSeconds = 0.12;
    // A run begun after a stall that holds less sound than this is young:
    // blocks that say it lies elsewhere may move it (see add).
    static constexpr double kYoungRunSeconds = 1.0;
    // A block that comes after this long with nothing ends a stall.
    static constexpr double kStallSeconds = 0.5;
    // The laying out moves towards where the dates say with this time
    // constant (and never quicker than kMostStretch).
    static constexpr double kEvenSeconds = 0.5;
    // Silence this long or longer in place of sound is reported.
    static constexpr double kSaidGapSeconds = 0.5;
    // How far the laying out may lag behind where the dates say (a device
    // clock that runs further apart than kMostStretch) before it catches up
    // by leaving out or repeating the difference: at a quiet moment from
    // kQuietBehind on, anywhere from kMostBehind on. Dates that step by a
    // few milliseconds stay below it and are evened out.
    static constexpr double kQuietBehind = 0.012;
    static constexpr double kMostBehind = 0.02;
    // The cross-fade of such a catching up.
    static constexpr double kCatchUpFadeSeconds = 0.01;
    // Only a lag that grew by kDriftGrowth in every second for this long (a
    // clock at least 0.05% further apart than the resampling follows) is
    // caught up with.
    static constexpr double kDriftSeconds = 4.0;
    static constexpr double kDriftGrowth = 0.0005;
    // The frames the resampling reads on either side of a position.
    static constexpr int kTaps = 16;

    // The frames lie at k / rate, the first where the first block begins (or
    // just after).
    SoundTimeline(unsigned channels, double rate, Output output, GapReport gaps = nullptr, SkewReport skew = nullptr);

    // A block of `count` frames, their samples interleaved (null: silence),
    // the first dated `first`, that came `waited` seconds after the block
    // before it (below zero: unknown). Lays out what is ready.
    void add(const float* samples, unsigned long count, double first, double waited = -1.0);

    bool started() const { return m_started; }
    // The grid frame of the first frame laid out.
    int64_t start() const { return m_start; }
    // The grid frame just past the last frame laid out.
    int64_t end() const { return m_start + m_laidOut; }

private:
    // Input frames that follow each other: input frame i of it lies at
    // a + (i - origin) / rate. `target` is where the dates say it lies, `a`
    // where it is laid out, evened towards `target`.
    struct Run {
        int64_t origin = 0;
        int64_t end = 0;  // past its last input frame
        double a = 0.0;
        double target = 0.0;
        // It began after a stall (its first block came after kStallSeconds
        // with nothing), and its place rests on the dates of its first
        // blocks alone.
        bool afterStall = false;
    };

    double dateOf(const Run& run, int64_t index) const
    {
        return run.target + static_cast<double>(index - run.origin) / m_rate;
    }
    bool near(double date, double expected) const;
    // Starts a run of the frames from `origin` on, the first dated `first`;
    // says the silence before it when long.
    void startRun(int64_t origin, double first, bool afterStall = false);
    // Moves the current run's dates `error` towards where a block of
    // `count` frames says it lies.
    void follow(double error, unsigned long count);
    // Starts a run of the blocks in doubt once enough of them came.
    void settle();
    // Lays out every frame that can be laid out now.
    void layOut();
    // One frame of the run at input position x, into `frame`.
    void interpolate(const Run& run, double x, float* frame) const;
    // Whether the current run may catch up with its dates at output frame
    // time `t` (both places' input is there), and does so.
    bool catchUp(Run& run, double t, float level);
    void flushPiece();
    void trimInput();

    // The time of a grid frame.
    double timeOf(int64_t index) const { return static_cast<double>(index) / m_rate; }

    unsigned m_channels;
    double m_rate;
    Output m_output;
    GapReport m_gaps;
    SkewReport m_skew;
    bool m_skewSaid = false;
    // A catching up under way: where the run was laid out before it (a
    // seconds later than now), and the frames of its cross-fade left.
    double m_fadeShift = 0.0;
    int64_t m_fadeLeft = 0;
    std::vector<float> m_fadeFrame;
    // The sound's level lately (mean magnitude), over a few milliseconds and
    // over half a second.
    float m_levelNow = 0.0f;
    float m_levelLately = 0.0f;

    bool m_started = false;
    int64_t m_start = 0;    // the grid frame of the first output frame
    int64_t m_laidOut = 0;  // output frames so far

    // The input frames kept, the first being input frame m_inputBase.
    std::vector<float> m_input;
    int64_t m_inputBase = 0;
    int64_t m_inputEnd = 0;  // past the last input frame added

    // The runs whose frames may still be laid out, oldest first; the last
    // one is the current run.
    std::vector<Run> m_runs;
    // Blocks that do not go on from the current run (or came before the
    // first one), waiting for enough of them to settle where the run they
    // start lies; a block that goes on from the current run takes them back
    // into it as misdated.
    struct Pending {
        int64_t index;
        double first;
        unsigned long count;
        double waited;
    };
    std::vector<Pending> m_pending;
    // The blocks in a row taken for misdated: how much sound, and where the
    // first of them puts the input's first frame.
    double m_misdatedSeconds = 0.0;
    double m_misdatedPlace = 0.0;

    // The current run's last differences between the blocks' dates and
    // where the run lays them, with the blocks' lengths in seconds.
    std::deque<std::pair<double, double>> m_errors;
    double m_errorSeconds = 0.0;

    std::vector<float> m_piece;  // frames laid out, not yet handed on
    int64_t m_pieceFirst = 0;    // the output frame of its first
    bool m_pieceMadeUp = false;  // it is silence in place of sound that never came
    // The current run's lag behind its dates lately, a sample every half
    // second: when, and how much.
    std::deque<std::pair<double, double>> m_behind;
};

}  // namespace PlatformAudio
