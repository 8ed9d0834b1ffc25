#include "platform/audio/SoundDating.h"

#include <algorithm>
#include <cmath>

namespace PlatformAudio {

namespace {

// How fast the least delay seen forgets: it may grow by this much per second
// without a block that arrives sooner.
constexpr double kDelayForgetting = 0.05;

}  // namespace

SoundDating::SoundDating(double rate, unsigned channels, Dated dated)
    : m_rate(rate), m_channels(channels), m_dated(std::move(dated))
{
}

void SoundDating::received(const float* samples, unsigned long frames, double arrived)
{
    if (frames == 0)
        return;
    m_blocks.push_back(Block{m_read, frames, arrived, samples == nullptr, m_samples.size()});
    if (samples != nullptr)
        m_samples.insert(m_samples.end(), samples, samples + static_cast<size_t>(frames) * m_channels);
    m_read += static_cast<int64_t>(frames);
}

void SoundDating::passed(unsigned long frames)
{
    m_read += static_cast<int64_t>(frames);
}

void SoundDating::asked(double at)
{
    m_askedAt = at;
}

void SoundDating::restart()
{
    m_blocks.clear();
    m_samples.clear();
}

void SoundDating::answered(const Answer& answer, double at)
{
    const double asked = m_askedAt;
    m_askedAt = -1.0;
    if (asked >= 0.0 && at - asked > kHeldSeconds) {
        // Nothing came from the server for that long: it was held up. What
        // arrives from then on and is dated before it went on again was
        // made at once when it did, and never heard.
        m_stallArrivals = asked + kHeldSeconds;
        double ended = at;
        for (const Block& block : m_blocks)
            if (block.arrived >= m_stallArrivals)
                ended = std::min(ended, block.arrived);
        m_heldUntil = std::max(m_heldUntil, ended);
    }
    if (answer.valid && answer.nextRead >= 0)
        m_offset = answer.nextRead - m_read;
    // The blocks' dates by the answer, and whether their arrival allows
    // them.
    std::vector<double> dates(m_blocks.size(), 0.0);
    std::vector<char> byServer(m_blocks.size(), 0);
    for (size_t b = 0; b < m_blocks.size(); ++b) {
        const Block& block = m_blocks[b];
        if (!answer.valid)
            continue;
        const double length = static_cast<double>(block.frames) / m_rate;
        dates[b] = answer.playedAt + static_cast<double>(block.position + m_offset - answer.handedOn) / m_rate;
        const double late = block.arrived - (dates[b] + length);
        byServer[b] = late >= -kMostAhead && late <= kMostLate;
        if (byServer[b] && (m_delay < 0.0 || late < m_delay + (block.arrived - m_delayAt) * kDelayForgetting)) {
            m_delay = late;
            m_delayAt = block.arrived;
        }
    }
    // The others by their arrival less the usual delay, those that came
    // together one after another, the last ending where its arrival says.
    for (size_t b = m_blocks.size(); b-- > 0;) {
        if (byServer[b])
            continue;
        const Block& block = m_blocks[b];
        const double length = static_cast<double>(block.frames) / m_rate;
        const bool beforeNext = b + 1 < m_blocks.size() && !byServer[b + 1] && m_blocks[b + 1].arrived == block.arrived;
        dates[b] = (beforeNext ? dates[b + 1] : block.arrived - std::max(m_delay, 0.0)) - length;
    }
    for (size_t b = 0; b < m_blocks.size(); ++b) {
        const Block& block = m_blocks[b];
        double first = dates[b];
        unsigned long frames = block.frames;
        const float* samples = block.silent ? nullptr : m_samples.data() + block.offset;
        if (m_heldUntil > 0.0 && block.arrived >= m_stallArrivals && first < m_heldUntil) {
            const double before = std::ceil((m_heldUntil - first) * m_rate - 1e-6);
            const unsigned long skipped =
                before >= static_cast<double>(frames) ? frames : static_cast<unsigned long>(before);
            frames -= skipped;
            first += static_cast<double>(skipped) / m_rate;
            if (samples != nullptr)
                samples += static_cast<size_t>(skipped) * m_channels;
        }
        if (frames == 0)
            continue;
        m_dated(samples, frames, first);
    }
    m_blocks.clear();
    m_samples.clear();
}

}  // namespace PlatformAudio
