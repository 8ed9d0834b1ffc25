#include "libraries/nqrenderlib/AudioMix.h"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace NqRenderLib {

namespace {

// How the used channels of a source (the `used` of its channels, in that
// order) are heard on `outputs` output channels, output by output: empty
// when each goes to the output of its number. Channels in known places are
// mixed by libswresample's standard matrix (a centre and the surrounds at
// -3 dB, the low-frequency channel left out) from their places to the
// output's; more channels than outputs without places are shared out in
// turn, each output taking the mean of its share. Either way no output takes
// more than the whole of one channel's level, so a sound that did not clip
// never clips.
std::vector<double> channelMatrix(uint64_t mask, std::vector<int> const& used, int outputs)
{
    const auto count = static_cast<int>(used.size());
    // The places of the used channels, when the source names them and they
    // are used in their order (as a channel mask lists them).
    uint64_t places = 0;
    uint64_t last = 0;
    for (int c : used) {
        uint64_t rest = mask;
        for (int k = 0; k < c && rest != 0; ++k)
            rest &= rest - 1;
        const uint64_t place = rest & (~rest + 1);  // the mask's bit of channel c
        if (place <= last) {
            places = 0;
            break;
        }
        places |= place;
        last = place;
    }
    std::vector<double> matrix;
    AVChannelLayout in{};
    AVChannelLayout out{};
    if (places != 0 && av_channel_layout_from_mask(&in, places) == 0) {
        av_channel_layout_default(&out, outputs);
        // libswresample walks its whole 64 x 64 table.
        constexpr int kTable = 64;
        std::vector<double> table(kTable * kTable, 0.0);
        if (swr_build_matrix2(&in, &out, M_SQRT1_2, M_SQRT1_2, 0.0, 1.0, 1.0, table.data(), kTable,
                              AV_MATRIX_ENCODING_NONE, nullptr) == 0) {
            for (int o = 0; o < outputs; ++o)
                for (int i = 0; i < count; ++i)
                    matrix.push_back(table[static_cast<size_t>(o) * kTable + i]);
        }
        av_channel_layout_uninit(&out);
    }
    av_channel_layout_uninit(&in);
    if (matrix.empty() && count > outputs) {
        matrix.assign(static_cast<size_t>(outputs) * count, 0.0);
        for (int o = 0; o < outputs; ++o) {
            const int share = (count - o + outputs - 1) / outputs;
            for (int i = o; i < count; i += outputs)
                matrix[static_cast<size_t>(o) * count + i] = 1.0 / share;
        }
    }
    return matrix;
}

}  // namespace

AudioMix::AudioMix(Scene const& scene, int rate, int channels, ProblemSink problems)
    : m_scene(scene), m_rate(std::max(rate, 1)), m_channels(std::max(channels, 1)), m_problems(std::move(problems))
{
}

AudioMix::~AudioMix() = default;

void AudioMix::mix(int64_t first, int frames, float* out)
{
    std::fill(out, out + static_cast<size_t>(frames) * m_channels, 0.0f);
    const int64_t end = first + frames;
    for (AudioItem const& item : m_scene.audio) {
        const auto itemBegin = static_cast<int64_t>(std::llround(item.start * m_rate));
        const auto itemEnd = static_cast<int64_t>(std::llround((item.start + item.duration) * m_rate));
        auto found = m_states.find(&item);
        if (itemEnd <= first || itemBegin >= end) {
            // Done with it (or not begun): it holds no reader meanwhile.
            if (found != m_states.end())
                m_states.erase(found);
            continue;
        }
        const int64_t from = std::max(first, itemBegin);
        const int64_t to = std::min(end, itemEnd);
        ItemState& state = m_states[&item];
        mixItem(item, state, from, static_cast<int>(to - from), out + (from - first) * m_channels);
    }
}

void AudioMix::mixItem(AudioItem const& item, ItemState& state, int64_t first, int frames, float* out)
{
    if (!state.reader) {
        std::string problem;
        state.reader = openAudioReader(item.source, m_rate, item.speed, m_channels, &problem);
        if (!problem.empty())
            m_problems(problem + "; played as silence");
        const int have = state.reader->channels();
        for (int c : item.channels)
            if (c >= 0 && c < have)
                state.channels.push_back(c);
        if (state.channels.empty())
            for (int c = 0; c < have; ++c)
                state.channels.push_back(c);
        if (state.channels.size() > 1 && m_channels > 1)
            state.matrix = channelMatrix(state.reader->channelMask(), state.channels, m_channels);
    }
    AudioReader& reader = *state.reader;
    if (state.next != first) {
        const double timelineTime = static_cast<double>(first) / m_rate;
        reader.seek(std::max(0.0, item.mediaStart + (timelineTime - item.start) * item.speed));
    }
    const int have = reader.channels();
    m_read.resize(static_cast<size_t>(frames) * have);
    reader.read(m_read.data(), frames);
    state.next = first + frames;
    for (std::string const& text : reader.takeProblems())
        m_problems(text);

    // The volume is taken at both ends of the block and ramps between them.
    EdgeContext edges;
    edges.start = item.start;
    edges.duration = item.duration;
    edges.canvasWidth = m_scene.canvasWidth;
    edges.canvasHeight = m_scene.canvasHeight;
    const double t0 = static_cast<double>(first) / m_rate;
    const double t1 = static_cast<double>(first + frames) / m_rate;
    const double v0 = item.gain * std::max(0.0, item.volume.at(t0, edges));
    const double v1 = item.gain * std::max(0.0, item.volume.at(t1, edges));
    const double pan = std::clamp(item.pan.at(t0), -1.0, 1.0);
    std::vector<double> channelGain(static_cast<size_t>(m_channels), 1.0);
    if (m_channels >= 2) {
        channelGain[0] = std::min(1.0, 1.0 - pan);
        channelGain[1] = std::min(1.0, 1.0 + pan);
    }

    const auto used = static_cast<int>(state.channels.size());
    for (int i = 0; i < frames; ++i) {
        const double volume = v0 + (v1 - v0) * (frames > 1 ? static_cast<double>(i) / frames : 0.0);
        float const* in = m_read.data() + static_cast<size_t>(i) * have;
        float* o = out + static_cast<size_t>(i) * m_channels;
        if (used == 1) {
            // One channel is heard on every output channel.
            for (int c = 0; c < m_channels; ++c)
                o[c] += static_cast<float>(in[state.channels[0]] * volume * channelGain[c]);
        } else if (m_channels == 1) {
            double sum = 0.0;
            for (int c : state.channels)
                sum += in[c];
            o[0] += static_cast<float>(sum / used * volume);
        } else if (!state.matrix.empty()) {
            double const* share = state.matrix.data();
            for (int c = 0; c < m_channels; ++c) {
                double sum = 0.0;
                for (int j = 0; j < used; ++j)
                    sum += *share++ * in[state.channels[j]];
                o[c] += static_cast<float>(sum * volume * channelGain[c]);
            }
        } else {
            for (int j = 0; j < used; ++j) {
                const int c = j % m_channels;
                o[c] += static_cast<float>(in[state.channels[j]] * volume * channelGain[c]);
            }
        }
    }
}

}  // namespace NqRenderLib
