// Mixes a scene's audio media into blocks of the output's sound: each media
// read from its source, its channels selected and resampled to the mix's rate,
// scaled by its gain and keyframed volume, panned by its track's position.
#pragma once

#include "libraries/nqrenderlib/MediaReaders.h"
#include "libraries/nqrenderlib/Scene.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace NqRenderLib {

class AudioMix {
public:
    using ProblemSink = std::function<void(std::string const&)>;

    AudioMix(Scene const& scene, int rate, int channels, ProblemSink problems);
    ~AudioMix();

    int rate() const { return m_rate; }
    int channels() const { return m_channels; }

    // Mixes `frames` frames beginning at output frame `first` (counted from the
    // timeline's start) into `out`, interleaved, which it overwrites.
    void mix(int64_t first, int frames, float* out);

private:
    struct ItemState {
        std::unique_ptr<AudioReader> reader;
        int64_t next = -1;  // the output frame the reader is positioned at
        std::vector<int> channels;
        // How much of each used channel each output channel takes (output
        // by output, used channel by used channel); empty when the used
        // channels go to the output channels of their numbers.
        std::vector<double> matrix;
    };

    void mixItem(AudioItem const& item, ItemState& state, int64_t first, int frames, float* out);

    Scene const& m_scene;
    int m_rate;
    int m_channels;
    ProblemSink m_problems;
    std::map<AudioItem const*, ItemState> m_states;
    std::vector<float> m_read;
};

}  // namespace NqRenderLib
