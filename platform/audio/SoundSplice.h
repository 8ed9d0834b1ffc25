// The sound of the output the user listens to, made of the sound of every
// output: at each moment that of the output that was the default then.
//
// Each output's sound is laid out on one grid of frames (see SoundTimeline),
// and every place here is a frame of that grid. A change of the default output takes
// effect where it was heard: from then on the new output's sound is handed
// on. While a change may be on its way (the server said something changed
// and has not yet said what), nothing from then on is handed on.
// Frames are handed on in order as soon as the output heard at their time has
// laid them out, or is known to play nothing then (its device suspended or
// gone, said up to when, or its sound laid out only from later on).
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace PlatformAudio {

class SoundSplice {
public:
    // Frames (interleaved floats), the first at grid frame `index`.
    using Output = std::function<void(const float* frames, unsigned long count, int64_t index)>;
    // Silence of `frames` frames from grid frame `index` on, in place of
    // sound the output heard then never handed on (see laidOut), handed on
    // whole: said once for each such silence of at least `saidFrames`.
    using GapReport = std::function<void(int64_t index, int64_t frames)>;

    SoundSplice(unsigned channels, Output output, GapReport gaps = nullptr, int64_t saidFrames = 0);

    // The default output is `output` from grid frame `at` on (the first
    // call: from the start of the sound on); an empty name is no output at
    // all, which plays nothing up to where silentUntil says. Ends a hold.
    void defaultChanged(const std::string& output, int64_t at);
    // A change of the default output may have come at grid frame `at`:
    // nothing from then on is handed on until defaultChanged or release.
    void hold(int64_t at);
    void release();
    // Frames the output laid out, the first at grid frame `index`;
    // `madeUp`: silence in place of sound that never came.
    void laidOut(const std::string& output, int64_t index, const float* frames, unsigned long count,
                 bool madeUp = false);
    // The output plays nothing before grid frame `end` beyond what it laid
    // out (its device is suspended).
    void silentUntil(const std::string& output, int64_t end);
    // The output is gone: it plays nothing after what it laid out (until it
    // lays out more).
    void ended(const std::string& output);

    // Nothing from grid frame `index` on is handed on yet, so that a change
    // of the default output told late can still count from where the sound
    // moved (see movedAt); no horizon at first.
    void setHorizon(int64_t index);

private:
    struct Source {
        std::vector<float> frames;  // from grid frame `first` on
        std::vector<char> madeUp;   // for each frame: silence in place of sound that never came
        int64_t first = -1;         // -1 before the first frame
        int64_t silentBefore = 0;   // grid frames before this that nothing was laid out for are silence
        bool ended = false;
    };
    // The index of the change in force at grid frame `index` (the first
    // before any).
    size_t changeAt(int64_t index) const;
    // Where a change from output `from` to `to` told at grid frame `at`
    // takes effect.
    int64_t movedAt(const std::string& from, const std::string& to, int64_t at) const;
    // Hands on every frame known, from m_next on.
    void handOn();
    // Hands on the frames gathered.
    void flush();
    // The frames handed on next, from m_next on, are (or are not) silence
    // in place of sound that never came.
    void tally(bool madeUp, int64_t frames);

    unsigned m_channels;
    Output m_output;
    GapReport m_gaps;
    int64_t m_saidFrames;
    // The silence in place of sound that never came handed on last: from
    // where, how long so far.
    int64_t m_gapFrom = 0;
    int64_t m_gapFrames = 0;
    std::map<std::string, Source> m_sources;
    std::vector<std::pair<int64_t, std::string>> m_changes;  // in order
    bool m_held = false;
    int64_t m_heldFrom = 0;
    int64_t m_horizon = std::numeric_limits<int64_t>::max();
    int64_t m_next = 0;  // the next grid frame to hand on
    std::vector<float> m_piece;
};

}  // namespace PlatformAudio
