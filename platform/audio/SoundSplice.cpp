#include "platform/audio/SoundSplice.h"

#include <algorithm>
#include <cmath>

namespace PlatformAudio {

namespace {

// Frames handed on at once at most.
constexpr size_t kPieceFrames = 4096;

}  // namespace

SoundSplice::SoundSplice(unsigned channels, double rate, double origin, Output output)
    : m_channels(channels), m_rate(rate), m_origin(origin), m_output(std::move(output))
{
}

int64_t SoundSplice::indexOf(double time) const
{
    return static_cast<int64_t>(std::ceil((time - m_origin) * m_rate - 1e-6));
}

void SoundSplice::defaultChanged(const std::string& output, double at)
{
    if (m_changes.empty()) {
        // The sound begins where the first default output was known.
        m_next = std::max<int64_t>(indexOf(at), 0);
    }
    if (m_changes.empty() || m_changes.back().second != output) {
        m_changes.emplace_back(at, output);
    }
    m_held = false;
    handOn();
}

void SoundSplice::hold(double at)
{
    if (!m_held) {
        m_held = true;
        m_heldFrom = indexOf(at);
    }
}

void SoundSplice::release()
{
    m_held = false;
    handOn();
}

void SoundSplice::laidOut(const std::string& output, int64_t index, const float* frames, unsigned long count)
{
    Source& source = m_sources[output];
    // An output that came back plays again, after silence since it went.
    source.ended = false;
    if (source.first < 0) {
        source.first = index;
    }
    const int64_t end = source.first + static_cast<int64_t>(source.frames.size() / m_channels);
    if (index > end) {
        source.frames.insert(source.frames.end(), static_cast<size_t>(index - end) * m_channels, 0.0f);
    }
    const int64_t skip = std::max<int64_t>(0, end - index);
    if (skip < static_cast<int64_t>(count)) {
        source.frames.insert(source.frames.end(), frames + skip * m_channels, frames + count * m_channels);
    }
    handOn();
}

void SoundSplice::ended(const std::string& output)
{
    m_sources[output].ended = true;
    handOn();
}

void SoundSplice::silentUntil(const std::string& output, double time)
{
    Source& source = m_sources[output];
    source.silentBefore = std::max(source.silentBefore, indexOf(time));
    handOn();
}

const std::string& SoundSplice::defaultAt(double time) const
{
    static const std::string none;
    const std::string* found = m_changes.empty() ? &none : &m_changes.front().second;
    for (const auto& change : m_changes) {
        if (change.first <= time) {
            found = &change.second;
        }
    }
    return *found;
}

bool SoundSplice::add(const std::string& name, int64_t k, float* frame)
{
    auto it = m_sources.find(name);
    if (it == m_sources.end()) {
        return false;
    }
    const Source& source = it->second;
    if (source.first >= 0) {
        if (k < source.first) {
            return true;  // nothing came for this time
        }
        const int64_t at = k - source.first;
        if (at < static_cast<int64_t>(source.frames.size() / m_channels)) {
            const float* in = source.frames.data() + at * m_channels;
            for (unsigned c = 0; c < m_channels; ++c) {
                frame[c] += in[c];
            }
            return true;
        }
    }
    return k < source.silentBefore || source.ended;
}

void SoundSplice::handOn()
{
    if (m_changes.empty()) {
        return;
    }
    std::vector<float> frame(m_channels);
    while (!(m_held && m_next >= m_heldFrom)) {
        std::fill(frame.begin(), frame.end(), 0.0f);
        if (!add(defaultAt(timeOf(m_next)), m_next, frame.data())) {
            break;
        }
        m_piece.insert(m_piece.end(), frame.begin(), frame.end());
        ++m_next;
        if (m_piece.size() >= kPieceFrames * m_channels) {
            const unsigned long count = static_cast<unsigned long>(m_piece.size() / m_channels);
            m_output(m_piece.data(), count, timeOf(m_next - static_cast<int64_t>(count)));
            m_piece.clear();
        }
    }
    if (!m_piece.empty()) {
        const unsigned long count = static_cast<unsigned long>(m_piece.size() / m_channels);
        m_output(m_piece.data(), count, timeOf(m_next - static_cast<int64_t>(count)));
        m_piece.clear();
    }
    // What lies before the next frame is no longer read.
    for (auto& [name, source] : m_sources) {
        if (source.first < 0 || m_next - source.first < static_cast<int64_t>(kPieceFrames)) {
            continue;
        }
        const int64_t drop =
            std::min<int64_t>(m_next - source.first, static_cast<int64_t>(source.frames.size() / m_channels));
        source.frames.erase(source.frames.begin(), source.frames.begin() + drop * m_channels);
        source.first += drop;
    }
}

}  // namespace PlatformAudio
